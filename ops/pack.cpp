// Packing every item of a directory listing into the archive in one call.
#include <optional>

#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"
#include "archive/rewrite.hpp"

namespace pelquor {

std::int32_t Archive::pack(std::string_view prefix_arg, const std::function<void(const std::string&)>& added,
                           const std::function<void(const std::string&, const std::string&)>& skipped) {
    platform::CallBudget budget;
    std::string prefix(prefix_arg);
    std::string pattern = prefix + "*";
    refuse_long_path(pattern);
    Rewrite rw(path_, Rewrite::Mode::add);
    Reader& old = rw.old();
    Writer& out = rw.out();

    // The old archive, header included, goes over unchanged; the count is
    // fixed at the end, once the listing has been read.
    std::int32_t old_count = read_count_to_change(old);
    old.seek(0);
    copy_bytes(old, out, old.size());

    platform::Listing listing;
    platform::Errc e = listing.open(pattern);
    if (e != platform::Errc::ok) fail(ErrorKind::list, prefix, e);
    std::int32_t count = 0;
    for (;;) {
        std::string item;
        bool done;
        e = listing.next(item, done);
        if (e != platform::Errc::ok) fail(ErrorKind::list, prefix, e);
        if (done) break;

        std::string path = prefix + item;
        refuse_long_path(path);
        platform::OpenInfo kind;
        if (platform::identity_of(path, kind) == platform::Errc::ok && !kind.regular) {
            if (!skipped) fail(ErrorKind::open, path, platform::Errc::is_directory);
            skipped(item, "not a regular file (an archive holds only files, no folders)");
            continue;
        }
        std::optional<Reader> src;
        try {
            src.emplace(Reader::open(path));
        } catch (const Error& err) {
            // The archive and its work file are in the listing when the
            // archive's own directory is packed; both are held open here.
            platform::OpenInfo info;
            if (platform::identity_of(path, info) == platform::Errc::ok &&
                (info.id == out.id() || info.id == old.id()))
                fail(ErrorKind::refused, path, "this is the archive itself");
            if (!skipped) throw;
            // A link that leads nowhere, a file this user may not read, or
            // one held open elsewhere.
            skipped(item, err.reason());
            continue;
        }
        store_entry(out, *src, item);
        ++count;
        if (added) added(item);
    }

    unsigned char header[4];
    encode_int32(count_after_adding(path_, old_count, count), header);
    out.write_at(0, header, 4);
    rw.commit();
    return count;
}

}  // namespace pelquor
