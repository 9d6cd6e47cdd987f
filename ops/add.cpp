// Storing files from disk as new entries: appended after the last entry, or
// inserted before a given one.
#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"
#include "archive/rewrite.hpp"

namespace pelquor {

namespace {

// The lookup takes the whole path, so a missing file is missing whatever
// its length; one that is there but longer than a path may be is refused,
// since only its cut form could be opened, and that names another file.
bool file_exists(const std::string& path) {
    bool found;
    platform::Errc e = platform::exists(path, found);
    if (e != platform::Errc::ok) fail(ErrorKind::open, path, e);
    if (found) refuse_long_path(path);
    return found;
}

// Refuses, before the rewrite starts, what cannot be stored: the archive
// itself (under any path that reaches it), anything but a regular file (a
// device is never opened, let alone for writing), and files or a new
// archive of 2 GiB or more. The checks are repeated on the opened files, which are the
// ones that count; these only spare the work of a rewrite bound to fail.
void check_sources(const std::string& archive, const std::vector<std::string>& files) {
    platform::OpenInfo arch;
    bool have_archive = platform::identity_of(archive, arch) == platform::Errc::ok;
    std::int64_t total = have_archive ? arch.size : kHeaderSize;
    for (const std::string& f : files) {
        platform::OpenInfo info;
        const std::string& path = f;
        if (platform::identity_of(path, info) != platform::Errc::ok) continue;  // the open will tell
        if (!info.regular) fail(ErrorKind::open, path, platform::Errc::is_directory);
        if (have_archive && info.id == arch.id) fail(ErrorKind::refused, path, "this is the archive itself");
        if (info.size >= kSizeLimit) fail(ErrorKind::too_large, path, "a stored file must stay under 2 GiB");
        total += entry_overhead(cut_name(file_part(f)).size()) + info.size;
        if (total >= kSizeLimit) fail(ErrorKind::too_large, archive, "the archive would reach 2 GiB");
    }
}

// Opens a file to add and writes it as an entry at the writer's position.
std::int32_t write_entry(Writer& out, const Reader& work, const std::string& file) {
    Reader src = Reader::open(file);
    if (src.id() == work.id() || src.id() == out.id())
        fail(ErrorKind::refused, src.path(), "this is the archive itself");
    return store_entry(out, src, file_part(file));
}

}  // namespace

std::optional<std::int32_t> Archive::add(std::string_view file) {
    auto sizes = add_all({std::string(file)});
    if (!sizes) return std::nullopt;
    return sizes->front();
}

std::optional<std::vector<std::int32_t>> Archive::add_all(const std::vector<std::string>& files,
                                                          const std::function<void(std::size_t)>& progress) {
    platform::CallBudget budget;
    for (const std::string& f : files)
        if (!file_exists(f)) return std::nullopt;
    check_rewritable(path_);
    check_sources(path_, files);

    Rewrite rw(path_, Rewrite::Mode::add);
    std::int32_t old_count = read_count_to_change(rw.old());
    rw.out().write_int32(count_after_adding(path_, old_count, static_cast<std::int64_t>(files.size())));
    copy_bytes(rw.old(), rw.out(), rw.old().size() - rw.old().position());

    std::vector<std::int32_t> sizes;
    sizes.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        sizes.push_back(write_entry(rw.out(), rw.old(), files[i]));
        if (progress) progress(i + 1);
    }
    rw.commit();
    return sizes;
}

std::optional<std::int32_t> Archive::insert(std::string_view file, std::int32_t index) {
    platform::CallBudget budget;
    std::string f(file);
    if (!file_exists(f)) return std::nullopt;
    check_rewritable(path_);
    check_sources(path_, {f});

    Rewrite rw(path_, Rewrite::Mode::add);
    Reader& old = rw.old();
    std::int32_t old_count = read_count_to_change(old);
    // The count itself is a position: the end.
    if (index > old_count)
        fail(ErrorKind::no_entry, path_,
             "no position " + std::to_string(index) + ": the archive holds " + std::to_string(old_count));
    rw.out().write_int32(count_after_adding(path_, old_count, 1));
    skip_entries(old, index);
    std::int64_t insertion_point = old.position();
    old.seek(kHeaderSize);
    copy_bytes(old, rw.out(), insertion_point - kHeaderSize);

    std::int32_t size = write_entry(rw.out(), old, f);

    copy_bytes(old, rw.out(), old.size() - insertion_point);
    if (rw.out().position() >= kSizeLimit) fail(ErrorKind::too_large, path_, "the archive would reach 2 GiB");
    rw.commit();
    return size;
}

}  // namespace pelquor
