// Writing stored files back to disk. The archive is only read; output files
// are created or replaced, directories never created.
#include <optional>

#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"

namespace pelquor {

namespace {

// A stored name that would lead an output file out of its directory.
bool unsafe_name(const std::string& name) {
    return name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..";
}

std::string output_path(const std::string& prefix, const std::string& name, std::int32_t index) {
    if (unsafe_name(name))
        fail(ErrorKind::refused, prefix + name,
             "entry " + std::to_string(index) + " has a name that leads out of the directory");
    return cut_name(prefix + name);
}

// The files an output must never replace: the archive, and a work file left
// beside it, which may hold the archive's only complete copy.
struct Protected {
    platform::FileId archive;
    std::optional<platform::FileId> work;

    Protected(const Reader& r, const std::string& archive_path) : archive(r.id()) {
        platform::OpenInfo info;
        if (platform::identity_of(work_file_of(archive_path), info) == platform::Errc::ok) work = info.id;
    }
};

// Creates an output file, refusing an empty path and, whatever path reaches
// them, the protected files, before the output is opened.
Writer create_output(const std::string& path, const Protected& keep) {
    if (path.empty()) fail(ErrorKind::refused, path, "the output path is empty");
    platform::OpenInfo info;
    if (platform::identity_of(path, info) == platform::Errc::ok) {
        if (info.id == keep.archive) fail(ErrorKind::refused, path, "this is the archive itself");
        if (keep.work && info.id == *keep.work)
            fail(ErrorKind::refused, path, "this is the archive's work file");
    }
    return Writer::create(path);
}

}  // namespace

std::string Archive::fetch(std::string_view target, std::int32_t index) const {
    Reader r = open_archive(path_);
    r.seek(kHeaderSize);
    skip_entries(r, index);
    std::string name = r.read_name();

    std::string t(target);
    std::string path = file_part(t).empty() ? output_path(t, name, index) : cut_name(t);
    Writer w = create_output(path, Protected(r, path_));
    copy_bytes(r, w, r.read_int32());
    w.close();
    r.close();
    return name;
}

std::int32_t Archive::extract(std::string_view directory,
                              const std::function<void(const std::string&)>& written) const {
    Reader r = open_archive(path_);
    Protected keep(r, path_);
    std::string dir(directory);
    std::int32_t n = r.read_int32();
    for (std::int32_t k = 0; k < n; ++k) {
        std::string path = output_path(dir, r.read_name(), k);
        Writer w = create_output(path, keep);
        copy_bytes(r, w, r.read_int32());
        w.close();
        if (written) written(path);
    }
    r.close();
    return n > 0 ? n : 0;
}

}  // namespace pelquor
