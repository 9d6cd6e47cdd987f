#include "archive/records.hpp"

#include "archive/format.hpp"

namespace pelquor {

platform::Errc wait_while_there(const std::string& path, platform::Patience& patience) {
    for (;;) {
        platform::Errc e = platform::probe(path);
        if (e != platform::Errc::ok && e != platform::Errc::locked) return e;
        if (!patience.wait()) return platform::Errc::locked;
    }
}

std::optional<Reader> open_archive_if_there(const std::string& path, const std::string& work,
                                           platform::Patience& patience, platform::Errc& why, Purpose purpose) {
    // Another program's change has the archive under its work file for a
    // moment (between moving it there and creating the new archive, or while
    // putting it back), and holds the work file all that time. Both names
    // found empty is the archive missing, unless it came back in between:
    // that takes two looks at each in a row.
    //
    // The new archive such a change creates under the archive's name is
    // empty until the change holds it: an open that comes in between finds
    // an empty file beside a held work file. That is no archive yet; it is
    // let go, and the change waited for, as when the name is empty.
    //
    // On a share whose locks other machines do not see, their change shows
    // no hold: a work file there at all is taken for one under way, and the
    // archive opened beside it may be that change's unfinished new archive.
    // It is waited for within the budget; a work file that outlasts the
    // budget is left to the changing calls to judge, and readers go on.
    // That new archive may also refuse the open as read-only for a moment,
    // under a umask that gives new files no write bits, until its change
    // gives it the old archive's bits: beside a work file that is waited
    // for the same way.
    const bool seen = platform::locks_seen_by_all(work);
    bool waited_out = false;
    bool absent_once = false;
    auto wait_for_change = [&] {
        do {
            if (!patience.wait()) {
                why = platform::Errc::locked;
                return false;
            }
        } while (platform::probe(work) == platform::Errc::locked);
        return true;
    };
    for (;;) {
        std::optional<Reader> r = Reader::open_if_there(path, why, purpose);
        if (r) {
            if (seen) {
                if (r->size() == 0 && platform::probe(work) == platform::Errc::locked) {
                    r.reset();
                    if (!wait_for_change()) return std::nullopt;
                    continue;
                }
                return r;
            }
            if (waited_out) return r;
            if (platform::probe(work) == platform::Errc::not_found) {
                // The open may have come before the end of a change that
                // was gone by the look: the file then holds that change's
                // new archive, grown since the size was taken. It is opened
                // again, while the budget lasts: a share whose sizes never
                // agree is read as it is then.
                platform::OpenInfo now;
                if (platform::identity_of(path, now) == platform::Errc::ok && now.size != r->size()) {
                    r.reset();
                    waited_out = !patience.wait();
                    continue;
                }
                return r;
            }
            r.reset();
            waited_out = wait_while_there(work, patience) != platform::Errc::not_found;
            continue;
        }
        if (why == platform::Errc::read_only && !seen && !waited_out &&
            platform::probe(work) != platform::Errc::not_found) {
            waited_out = wait_while_there(work, patience) != platform::Errc::not_found;
            continue;
        }
        if (why != platform::Errc::not_found) return r;
        platform::Errc w = platform::probe(work);
        if (w == platform::Errc::locked || (w == platform::Errc::ok && !seen)) {
            absent_once = false;
            if (!seen) {
                if (waited_out) {
                    why = w == platform::Errc::locked ? w : platform::Errc::not_found;
                    return std::nullopt;
                }
                waited_out = wait_while_there(work, patience) != platform::Errc::not_found;
                continue;
            }
            if (!wait_for_change()) return std::nullopt;
            continue;
        }
        if (w != platform::Errc::not_found || absent_once) return std::nullopt;
        absent_once = true;
    }
}

Reader open_archive(const std::string& path) {
    if (path.empty()) fail(ErrorKind::open, path, platform::Errc::not_found);
    std::string file;
    if (platform::resolve_link(path, file) != platform::Errc::ok) file = path;
    platform::Patience patience;
    platform::Errc e;
    std::optional<Reader> r = open_archive_if_there(path, work_file_of(file), patience, e, Purpose::read);
    if (!r) fail(ErrorKind::open, path, e);
    return std::move(*r);
}

namespace {

std::string bytes(std::int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string entries_text(std::int64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

}  // namespace

CheckReport walk_to_end(Reader& r) {
    CheckReport rep;
    rep.file_size = r.size();
    const std::int64_t end = r.size();

    auto fault = [&](std::int32_t entry, std::int64_t offset, std::string what) {
        rep.sound = false;
        rep.entry = entry;
        rep.offset = offset;
        rep.fault = std::move(what);
        return rep;
    };

    if (end < kHeaderSize)
        return fault(-1, 0, "the file is " + bytes(end) + " long, too short for the 4-byte entry count");
    r.seek(0);
    rep.count = r.read_int32();
    if (rep.count < 0) return fault(-1, 0, "the entry count is negative (" + std::to_string(rep.count) + ")");

    // Every entry takes at least 5 bytes, so the walk ends at the end of the
    // file long before a huge count could make it slow.
    for (std::int32_t k = 0; k < rep.count; ++k) {
        const std::int64_t at = r.position();
        if (at == end)
            return fault(k, at,
                         "the entry count says " + entries_text(rep.count) + " but the file ends after " +
                             entries_text(k));
        const std::int64_t name_length = r.read_byte();
        if (at + 1 + name_length > end)
            return fault(k, at,
                         "the name (" + bytes(name_length) + ") runs " + bytes(at + 1 + name_length - end) +
                             " past the end of the file");
        r.skip_bytes(name_length);
        const std::int64_t size_at = r.position();
        if (size_at + 4 > end)
            return fault(k, size_at,
                         "the data size field runs " + bytes(size_at + 4 - end) + " past the end of the file");
        const std::int32_t data_size = r.read_int32();
        if (data_size < 0)
            return fault(k, size_at, "the data size is negative (" + std::to_string(data_size) + ")");
        const std::int64_t data_at = r.position();
        if (data_at + data_size > end)
            return fault(k, data_at,
                         "the data (" + bytes(data_size) + ") runs " + bytes(data_at + data_size - end) +
                             " past the end of the file");
        r.skip_bytes(data_size);
    }
    if (r.position() < end)
        return fault(rep.count, r.position(), bytes(end - r.position()) + " follow the last entry");
    return rep;
}

void pass_data(Reader& r, std::int32_t data_size) {
    if (data_size < 0)
        fail(ErrorKind::malformed, r.path(),
             "an entry before offset " + std::to_string(r.position()) + " has a negative size");
    if (r.position() + data_size > r.size())
        fail(ErrorKind::truncated, r.path(),
             "the data of an entry at offset " + std::to_string(r.position()) + " runs past the end of the file");
    r.skip_bytes(data_size);
}

std::int32_t read_count_to_change(Reader& r) {
    std::int32_t count = r.read_int32();
    if (count < 0) fail(ErrorKind::malformed, r.path(), "the entry count is negative (" + std::to_string(count) + ")");
    return count;
}

std::int32_t count_after_adding(const std::string& path, std::int32_t count, std::int64_t added) {
    if (count + added > kCountLimit)
        fail(ErrorKind::too_large, path,
             "the archive would hold more than " + std::to_string(kCountLimit) + " entries");
    return static_cast<std::int32_t>(count + added);
}

void require_entry(const Reader& r, std::int32_t count, std::int32_t index) {
    if (count <= 0 || index >= count)
        fail(ErrorKind::no_entry, r.path(),
             "no entry " + std::to_string(index) + ": the archive holds " + std::to_string(count < 0 ? 0 : count) +
                 (count == 1 ? " entry" : " entries"));
}

void skip_entries(Reader& r, std::int32_t n) {
    for (std::int32_t k = 0; k < n; ++k) {
        r.skip_bytes(r.read_byte());
        pass_data(r, r.read_int32());
    }
}

std::int32_t store_entry(Writer& out, Reader& src, const std::string& name) {
    std::string stored = cut_name(name);
    if (src.size() >= kSizeLimit) fail(ErrorKind::too_large, src.path(), "a stored file must stay under 2 GiB");
    if (out.position() + entry_overhead(stored.size()) + src.size() >= kSizeLimit)
        fail(ErrorKind::too_large, out.path(), "the archive would reach 2 GiB");
    auto size = static_cast<std::int32_t>(src.size());
    out.write_name(stored);
    out.write_int32(size);
    copy_bytes(src, out, size);
    src.close();
    return size;
}

}  // namespace pelquor
