// Checking an archive's structure: one walk from the start that measures
// every record against the bytes the file really has, so that the first
// fault is reported with its place instead of failing a read.
#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"

namespace pelquor {

namespace {

std::string bytes(std::int64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string entries_text(std::int64_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

}  // namespace

CheckReport Archive::check() const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    CheckReport rep;
    rep.file_size = r.size();
    const std::int64_t end = r.size();

    auto fault = [&](std::int32_t entry, std::int64_t offset, std::string what) {
        rep.sound = false;
        rep.entry = entry;
        rep.offset = offset;
        rep.fault = std::move(what);
        r.close();
        return rep;
    };

    if (end < kHeaderSize)
        return fault(-1, 0, "the file is " + bytes(end) + " long, too short for the 4-byte entry count");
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
    r.close();
    return rep;
}

Leftover judge_work_file(const std::string& archive_path) {
    Leftover l;
    // The work file is the one a change of this path would use: beside the
    // file a symbolic link leads to, named as that file with "1" appended.
    l.work = Archive(archive_path).work_file();
    l.archive = l.work.substr(0, l.work.size() - 1);
    bool found = false;
    if (platform::exists(l.work, found) != platform::Errc::ok || !found) return l;
    platform::Errc e = platform::exists(l.archive, found);
    if (e != platform::Errc::ok) {
        l.state = Leftover::unknown;
        l.detail = platform::describe(e);
        return l;
    }
    if (!found) {
        l.state = Leftover::missing;
        return l;
    }
    try {
        CheckReport rep = Archive(l.archive).check();
        l.state = rep.sound ? Leftover::sound : Leftover::damaged;
        l.detail = rep.fault;
    } catch (const Error& err) {
        l.state = Leftover::unknown;
        l.detail = err.reason();
    }
    return l;
}

bool work_file_held(const std::string& archive_path) {
    return platform::probe(Archive(archive_path).work_file()) == platform::Errc::locked;
}

}  // namespace pelquor
