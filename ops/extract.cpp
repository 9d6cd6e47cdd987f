// Writing stored files back to disk. The archive is only read; directories
// are never created. Each output is written under a new name of its own
// beside its final one and takes that name only when complete, so a call
// that fails leaves every existing file as it was, and a link found under an
// output's name is replaced, never written through.
#include <optional>

#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"

namespace pelquor {

namespace {

// A stored name that would lead an output file out of its directory, or
// whose NUL byte would end the path early (two such names would then write
// the same file).
bool unsafe_name(const std::string& name) {
    return name.find_first_of(std::string("\\/:\0", 4)) != std::string::npos || name == "." || name == "..";
}

std::string output_path(const std::string& prefix, const std::string& name, std::int32_t index) {
    if (unsafe_name(name))
        fail(ErrorKind::refused, prefix + name,
             "entry " + std::to_string(index) + " has a name that leads out of the directory");
    return prefix + name;
}

// The files an output must never replace: the archive, and a work file left
// beside it, which may hold the archive's only complete copy.
struct Protected {
    platform::FileId archive;
    std::optional<platform::FileId> work;

    Protected(const Reader& r, const Archive& a) : archive(r.id()) {
        platform::OpenInfo info;
        if (platform::identity_of(a.work_file(), info) == platform::Errc::ok) work = info.id;
    }
};

// One output file on its way to its name. The bytes go to a new file beside
// it, created under a name nobody uses; finish() moves that file onto the
// output's name in one step. Until then the name keeps what it held, and an
// output dropped unfinished leaves nothing of itself behind.
class Output {
public:
    // Refuses, before anything is written: an empty or too long path, a
    // path that reaches the archive or its work file, and an existing file
    // that must not be replaced (read-only, open elsewhere, a directory or
    // device).
    Output(const std::string& path, const Protected& keep) : path_(path) {
        if (path.empty()) fail(ErrorKind::refused, path, "the output path is empty");
        refuse_long_path(path);
        platform::FileId there;
        platform::Errc e = platform::replaceable(path, there);
        if (there == keep.archive) fail(ErrorKind::refused, path, "this is the archive itself");
        if (keep.work && there == *keep.work) fail(ErrorKind::refused, path, "this is the archive's work file");
        if (e == platform::Errc::locked) {
            // Held for a moment (a scanner, another call): waited out within
            // the budget for files in use, then asked again.
            platform::Patience patience;
            if (platform::wait_while_held(path, patience) != platform::Errc::locked)
                e = platform::replaceable(path, there);
        }
        if (e != platform::Errc::ok) fail(ErrorKind::create, path, e);
        replacing_ = there != platform::FileId{};

        const std::string dir = path.substr(0, path.size() - file_part(path).size());
        for (int k = 0; !temp_; ++k) {
            if (k == kTempNames) fail(ErrorKind::create, path, "no free name for the new file beside it");
            std::string temp = dir + ".pelquor-" + std::to_string(k) + ".part";
            temp_ = Writer::create_new(temp);
            if (temp_) temp_path_ = temp;
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    ~Output() {
        if (!temp_path_.empty()) {
            temp_.reset();
            (void)platform::remove(temp_path_);
        }
    }

    Writer& file() { return *temp_; }

    void finish() {
        temp_->close();
        // Where nothing was there, the rename that never replaces is the
        // cheaper one; should a file have come meanwhile, it is replaced.
        platform::Errc e = platform::Errc::exists;
        if (!replacing_) e = platform::rename_noreplace(temp_path_, path_);
        if (e == platform::Errc::exists) e = platform::rename_replace(temp_path_, path_);
        if (e != platform::Errc::ok) fail(ErrorKind::create, path_, e);
        temp_path_.clear();
    }

private:
    // New names are tried in turn; this many taken ones means something
    // else is wrong.
    static constexpr int kTempNames = 1000;

    std::string path_;
    bool replacing_ = false;  // a file (or a link to one) had the name
    std::string temp_path_;
    std::optional<Writer> temp_;
};

}  // namespace

std::string Archive::fetch(std::string_view target, std::int32_t index) const {
    Reader r = open_archive(path_);
    require_entry(r, r.read_int32(), index);
    skip_entries(r, index);
    std::string name = r.read_name();

    std::string t(target);
    std::string path = file_part(t).empty() ? output_path(t, name, index) : t;
    Output out(path, Protected(r, *this));
    copy_bytes(r, out.file(), r.read_int32());
    out.finish();
    r.close();
    return name;
}

std::int32_t Archive::extract(std::string_view directory,
                              const std::function<void(const std::string&)>& written) const {
    Reader r = open_archive(path_);
    Protected keep(r, *this);
    std::string dir(directory);
    std::int32_t n = r.read_int32();
    for (std::int32_t k = 0; k < n; ++k) {
        std::string path = output_path(dir, r.read_name(), k);
        Output out(path, keep);
        copy_bytes(r, out.file(), r.read_int32());
        out.finish();
        if (written) written(path);
    }
    r.close();
    return n > 0 ? n : 0;
}

}  // namespace pelquor
