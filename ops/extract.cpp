// Writing stored files back to disk. The archive is only read; directories
// are never created. An output that replaces a file is written under a new
// name of its own beside it and takes the name only when complete, so a call
// that fails leaves every existing file as it was, and a link found under an
// output's name is replaced, never written through.
#include <optional>

#include "archive/channel.hpp"
#include "archive/format.hpp"
#include "archive/records.hpp"

namespace pelquor {

namespace {

// A stored name that would lead an output file out of its directory on any
// system, or whose NUL byte would end the path early (two such names would
// then write the same file): the exports refuse these everywhere, so that a
// host's archive extracts alike on every system.
bool unsafe_name(const std::string& name) {
    return name.find_first_of(std::string("\\/:\0", 4)) != std::string::npos || name == "." || name == "..";
}

std::string output_path(const std::string& prefix, const std::string& name, std::int32_t index) {
    if (export_rules() ? unsafe_name(name) : !is_file_name(name))
        fail(ErrorKind::refused, prefix + name,
             "entry " + std::to_string(index) + " has a name that cannot be a file's name here");
    // Stored under another name, the output could land on another entry's
    // file, and the count written would not be the count of files.
    if (!platform::keeps_name(name))
        fail(ErrorKind::refused, prefix + name,
             "entry " + std::to_string(index) + " has a name that the system would store as another");
    return prefix + name;
}

// The k-th name tried for a new file beside an output, in the output's
// directory `dir`. The path stays within the longest the call may use:
// where the usual name would pass it, a shorter one no longer than the
// output's own name is taken, and where none fits, the result is empty.
// Neither kind ends in "1", so neither is ever an archive's work file.
std::string temp_name(const std::string& dir, std::size_t output_length, int k) {
    std::string usual = dir + ".pelquor-" + std::to_string(k) + ".part";
    if (usual.size() <= longest_path()) return usual;
    std::string shorter = dir + std::to_string(k) + "~";
    return shorter.size() <= output_length ? shorter : std::string();
}

// The directory part of a path, "." when it has none.
std::string directory_of(const std::string& path) {
    std::string dir = path.substr(0, path.size() - file_part(path).size());
    return dir.empty() ? "." : dir;
}

// The files an output must never replace: the archive, and a work file left
// beside it, which may hold the archive's only complete copy. Nor may an
// output take the work file's name where there is none: every change of the
// archive would then be refused, and the advice for a left-over work file
// would put the output over the archive.
struct Protected {
    platform::FileId archive;
    std::optional<platform::FileId> work;
    std::string work_path;
    // Whether the outputs go into the directory that holds the work file's
    // name, under whatever path reaches it; unless both directories are
    // known to differ, it is taken that they may.
    bool beside_work = true;

    Protected(const Reader& r, const Archive& a, const std::string& out_dir)
        : archive(r.id()), work_path(a.work_file()) {
        platform::OpenInfo info;
        if (platform::identity_of(work_path, info) == platform::Errc::ok) work = info.id;
        platform::OpenInfo here, there;
        if (platform::identity_of(directory_of(work_path), here) == platform::Errc::ok &&
            platform::identity_of(out_dir, there) == platform::Errc::ok)
            beside_work = here.id == there.id;
    }

    // Whether a file just created new is the one the work file's name
    // reaches: asked by identity, so that any spelling of the name that the
    // file system takes for it (another case, on Windows) is caught.
    bool is_work_file(const Writer& created) const {
        platform::OpenInfo info;
        return beside_work && platform::identity_of(work_path, info) == platform::Errc::ok &&
               info.id == created.id();
    }
};

// One output file on its way to its name. Where a file (or a link) has the
// name, the bytes go to a new file beside it, created under a name nobody
// uses, and finish() moves that file onto the output's name in one step:
// until then the name keeps what it held. Where nothing has the name, the
// output is created under it directly, and only ever new, so that nothing
// that appears there meanwhile is written. An output dropped unfinished
// leaves nothing of itself behind.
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

        if (there == platform::FileId{}) {
            // Taken by nothing but perhaps a link that leads nowhere, which
            // the exclusive creation does not follow: then a new file beside.
            file_ = Writer::create_new(path);
            if (file_ && keep.is_work_file(*file_)) {
                file_.reset();
                (void)platform::remove(path);
                fail(ErrorKind::refused, path, "this is the name of the archive's work file");
            }
            if (file_) {
                written_ = path;
                return;
            }
        }
        const std::string dir = path.substr(0, path.size() - file_part(path).size());
        for (int k = 0; !file_; ++k) {
            if (k == kTempNames) fail(ErrorKind::create, path, "no free name for the new file beside it");
            std::string temp = temp_name(dir, path.size(), k);
            if (temp.empty())
                fail(ErrorKind::create, path,
                     "no free name for the new file beside it fits in " + std::to_string(longest_path()) +
                         " characters");
            file_ = Writer::create_new(temp);
            if (file_) written_ = temp;
        }
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // An unfinished file loses its name while still held: once let go, a
    // virus scanner or an indexer may open it at once, sharing no deletion,
    // and keep it from being deleted after the call has spent its wait.
    ~Output() {
        if (written_.empty()) return;
        bool gone = file_ && file_->is_open() &&
                    platform::remove_held(file_->handle(), written_) == platform::Errc::ok;
        file_.reset();
        if (!gone) (void)platform::remove(written_);
    }

    Writer& file() { return *file_; }

    void finish() {
        if (written_ == path_) {
            file_->close();
            written_.clear();
            return;
        }
        // The new file takes the output's name while still held, for the
        // same reason: a scanner's look between the close and the rename
        // would keep it from its name. Its bytes are all written first, so
        // the close that follows can lose none of them; the old output is
        // gone by then, and a failing close does not fail the call.
        file_->flush();
        platform::Errc e = platform::rename_replace(written_, path_);
        if (e != platform::Errc::ok) fail(ErrorKind::create, path_, e);
        written_.clear();
        try {
            file_->close();
        } catch (const Error&) {
        }
    }

private:
    // New names are tried in turn; this many taken ones means something
    // else is wrong.
    static constexpr int kTempNames = 1000;

    std::string path_;
    std::string written_;  // the file being written: the output's name or a new one beside it
    std::optional<Writer> file_;
};

}  // namespace

bool is_file_name(std::string_view name) {
    const std::string n(name);
    return !n.empty() && n != "." && n != ".." && n.find('\0') == std::string::npos &&
           n.find_first_of(platform::separators()) == std::string::npos && platform::keeps_name(n);
}

std::string Archive::fetch(std::string_view target, std::int32_t index) const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    require_entry(r, r.read_int32(), index);
    skip_entries(r, index);
    std::string name = r.read_name();

    std::string t(target);
    std::string path = file_part(t).empty() ? output_path(t, name, index) : t;
    Output out(path, Protected(r, *this, directory_of(path)));
    copy_bytes(r, out.file(), r.read_int32());
    out.finish();
    r.close();
    return name;
}

std::int32_t Archive::extract(std::string_view directory, const std::function<void(const std::string&)>& written,
                              const std::function<bool(const std::string&)>& wanted) const {
    platform::CallBudget budget;
    Reader r = open_archive(path_);
    std::string dir(directory);
    Protected keep(r, *this, directory_of(dir));
    std::int32_t n = r.read_int32();
    std::int32_t done = 0;
    for (std::int32_t k = 0; k < n; ++k) {
        std::string name = r.read_name();
        if (wanted && !wanted(name)) {
            pass_data(r, r.read_int32());
            continue;
        }
        std::string path = output_path(dir, name, k);
        Output out(path, keep);
        copy_bytes(r, out.file(), r.read_int32());
        out.finish();
        ++done;
        if (written) written(path);
    }
    r.close();
    return done;
}

}  // namespace pelquor
