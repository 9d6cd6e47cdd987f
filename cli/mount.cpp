// pelquor mount: an archive shown as a read-only folder through FUSE (the
// low-level interface of libfuse 3), one regular file per entry.
//
// The archive is walked when the folder is mounted, and again only when it
// has changed: every look into the folder first compares the archive's
// identity, size and times with those it had when it was walked. A walk
// keeps a descriptor of the file it walked, with no lock on it, and reads
// go straight to an entry's bytes through it; so a file opened in the folder
// reads the archive as it was walked, and nothing another program does to
// the archive waits for the folder. Each walk numbers its files anew, so the
// kernel never takes what it cached of an earlier walk's file for a new one,
// and may keep a file's bytes as long as it likes.
//
// Requests are served one at a time, in one thread.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <unordered_map>

#include "commands.hpp"
#include "pelquor.hpp"
#include "terminal.hpp"

namespace pelquor::cli {

namespace {

namespace fs = std::filesystem;

// What the archive path held when it was walked.
struct Stamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool operator==(const Stamp& a, const Stamp& b) {
    if (a.present != b.present) return false;
    return !a.present || (a.device == b.device && a.inode == b.inode && a.size == b.size &&
                          same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime));
}

Stamp stamp_of(const struct stat& st) {
    Stamp s;
    s.present = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

Stamp stamp_of_path(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? stamp_of(st) : Stamp{};
}

// An entry shown as a file.
struct Shown {
    std::string name;
    std::int32_t index = 0;  // its index in the archive
    off_t data = 0;          // where its bytes start in the archive
    off_t size = 0;
};

// One walk of the archive: the files it shows and the descriptor their
// bytes are read through. A missing archive shows an empty folder.
struct View {
    Stamp stamp;
    std::uint64_t walk = 0;  // counts the walks of this mount
    int fd = -1;
    fuse_ino_t first = 0;  // the node number of files[0]; the others follow
    std::vector<Shown> files;
    std::unordered_map<std::string, std::size_t> by_name;
    uid_t owner = 0;
    gid_t group = 0;
    timespec mtime{};

    View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() {
        if (fd >= 0) ::close(fd);
    }

    const Shown* file(fuse_ino_t node) const {
        return node >= first && node - first < files.size() ? &files[node - first] : nullptr;
    }
};

// The archive behind the folder, and its latest walk.
class Folder {
public:
    explicit Folder(std::string archive) : archive_(std::move(archive)) {}

    // The walk made when mounting; throws what the walk meets.
    void walk_first() { view_ = walk(); }

    // The walk that matches the archive as it is now: the last one, or a new
    // one when the archive has changed since. An archive that cannot be
    // walked now (damaged, or held by a change that takes longer than the
    // library waits) is shown as it was last walked, and the next look tries
    // again.
    std::shared_ptr<const View> current() {
        if (stamp_of_path(archive_) == view_->stamp) return view_;
        try {
            view_ = walk();
        } catch (const Error& e) {
            tell(std::string(e.what()) + "; the folder shows the archive as it was before");
        }
        return view_;
    }

    // Whether what the kernel keeps of the listing from an earlier opening
    // of the folder still holds for this one; notes this opening's walk.
    bool listing_unchanged(const View& v) {
        bool same = v.walk == listed_;
        listed_ = v.walk;
        return same;
    }

private:
    std::shared_ptr<const View> walk();
    // Whether the archive can be opened, after waiting (as the library
    // does) for another program's change that has it under its work file.
    bool archive_there() const;
    void show(View& v, const std::vector<Entry>& list, off_t file_size);

    // Says something about the archive on stderr, once.
    void tell(const std::string& text) {
        if (told_.insert(text).second) complain(text);
    }

    std::string archive_;
    std::shared_ptr<const View> view_;
    std::uint64_t walks_ = 0;
    std::uint64_t listed_ = 0;
    fuse_ino_t next_node_ = FUSE_ROOT_ID + 1;
    std::set<std::string> told_;
};

bool Folder::archive_there() const {
    try {
        (void)Archive(archive_).count();
        return true;
    } catch (const Error&) {
        return false;
    }
}

std::shared_ptr<const View> Folder::walk() {
    // The archive may be replaced or changed while it is walked. A walk
    // holds only when the file the descriptor reads is the one at the path
    // after the walk, unchanged since before it.
    for (int attempt = 1;; ++attempt) {
        auto v = std::make_shared<View>();
        v->walk = ++walks_;
        v->first = next_node_;
        v->fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC);
        if (v->fd < 0) {
            if (errno != ENOENT) throw Error(ErrorKind::open, archive_, std::strerror(errno));
            // Another program's change has the archive under its work file
            // for a moment: the library waits for it, and the walk is made
            // again on what it left. Only an archive that is really missing
            // shows as an empty folder.
            if (attempt < 3 && archive_there()) continue;
            v->owner = ::getuid();
            v->group = ::getgid();
            ::clock_gettime(CLOCK_REALTIME, &v->mtime);
            return v;
        }
        struct stat before {}, after {};
        ::fstat(v->fd, &before);
        std::vector<Entry> list = Archive(archive_).entries();
        ::fstat(v->fd, &after);
        v->stamp = stamp_of(after);
        if (!(stamp_of(before) == v->stamp && stamp_of_path(archive_) == v->stamp)) {
            if (attempt == 3) throw Error(ErrorKind::read, archive_, "it changed each time it was read");
            continue;
        }
        v->owner = after.st_uid;
        v->group = after.st_gid;
        v->mtime = after.st_mtim;
        show(*v, list, after.st_size);
        next_node_ += v->files.size();
        return v;
    }
}

// The files of a walk: every entry under its stored name, but for those
// whose names cannot be file names and those with a name already shown (the
// first entry of a name is the one a search by name finds), which are left
// out and told once.
void Folder::show(View& v, const std::vector<Entry>& list, off_t file_size) {
    for (std::size_t k = 0; k < list.size(); ++k) {
        const Entry& e = list[k];
        Shown f{e.name, static_cast<std::int32_t>(k),
                static_cast<off_t>(e.offset + 1 + static_cast<std::int64_t>(e.name.size()) + 4), e.size};
        std::string why;
        auto same_name = v.by_name.find(e.name);
        if (!is_file_name(e.name))
            why = "its name cannot be a file's name";
        else if (same_name != v.by_name.end())
            why = "entry " + std::to_string(v.files[same_name->second].index) + " has the same name";
        else if (f.size < 0 || f.data + f.size > file_size)
            why = "its data runs past the end of the archive";
        if (!why.empty()) {
            tell(archive_ + ": entry " + std::to_string(k) + " (" + printable(e.name) + ") is left out: " + why);
            continue;
        }
        v.by_name.emplace(e.name, v.files.size());
        v.files.push_back(std::move(f));
    }
}

// ---- the file system ----

// A node's attributes never change (a changed archive brings new nodes), so
// the kernel may keep them; the folder's own change with the archive.
constexpr double kForever = 365.0 * 24 * 3600;

Folder& folder_of(fuse_req_t req) { return *static_cast<Folder*>(fuse_req_userdata(req)); }

struct stat folder_attributes(const View& v) {
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0555;
    st.st_nlink = 2;
    st.st_uid = v.owner;
    st.st_gid = v.group;
    st.st_atim = st.st_mtim = st.st_ctim = v.mtime;
    return st;
}

struct stat file_attributes(const View& v, const Shown& f) {
    struct stat st {};
    st.st_ino = v.first + static_cast<fuse_ino_t>(&f - v.files.data());
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    st.st_size = f.size;
    st.st_blocks = (f.size + 511) / 512;
    st.st_uid = v.owner;
    st.st_gid = v.group;
    st.st_atim = st.st_mtim = st.st_ctim = v.mtime;
    return st;
}

// An open file: the walk it was opened in, which keeps its descriptor.
struct OpenFile {
    std::shared_ptr<const View> view;
    const Shown* file;
};

OpenFile& open_file(const fuse_file_info* fi) { return *reinterpret_cast<OpenFile*>(fi->fh); }
const View& open_listing(const fuse_file_info* fi) {
    return **reinterpret_cast<std::shared_ptr<const View>*>(fi->fh);
}

// Every request is answered exactly once; one that fails for want of memory
// is answered with EIO.
template <class Work>
void answer(fuse_req_t req, Work&& work) {
    try {
        work();
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

void on_init(void*, fuse_conn_info* conn) {
    // A node's bytes never change: the kernel need not ask before each read
    // whether the file changed.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
}

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    answer(req, [&] {
        std::shared_ptr<const View> v = folder_of(req).current();
        auto at = v->by_name.find(name);
        if (parent != FUSE_ROOT_ID || at == v->by_name.end()) return (void)fuse_reply_err(req, ENOENT);
        fuse_entry_param e{};
        e.attr = file_attributes(*v, v->files[at->second]);
        e.ino = e.attr.st_ino;
        e.attr_timeout = kForever;
        e.entry_timeout = 0;  // a name is looked up again at each use, so changes show at once
        fuse_reply_entry(req, &e);
    });
}

void on_getattr(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    answer(req, [&] {
        if (node == FUSE_ROOT_ID) {
            struct stat st = folder_attributes(*folder_of(req).current());
            return (void)fuse_reply_attr(req, &st, 0);
        }
        std::shared_ptr<const View> v = fi != nullptr ? open_file(fi).view : folder_of(req).current();
        const Shown* f = v->file(node);
        // A file of an earlier walk: the kernel looks its name up anew.
        if (f == nullptr) return (void)fuse_reply_err(req, ESTALE);
        struct stat st = file_attributes(*v, *f);
        fuse_reply_attr(req, &st, kForever);
    });
}

void on_opendir(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    answer(req, [&] {
        if (node != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
        Folder& folder = folder_of(req);
        auto listing = std::make_unique<std::shared_ptr<const View>>(folder.current());
        // The kernel keeps the listing and drops it when the archive changed.
        fi->cache_readdir = 1;
        fi->keep_cache = folder.listing_unchanged(**listing) ? 1 : 0;
        fi->fh = reinterpret_cast<std::uint64_t>(listing.get());
        if (fuse_reply_open(req, fi) == 0) listing.release();
    });
}

void on_readdir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    answer(req, [&] {
        const View& v = open_listing(fi);
        std::vector<char> buf(size);
        std::size_t used = 0;
        // Offsets 0 and 1 are "." and "..", then the files in archive order.
        for (auto k = static_cast<std::size_t>(offset); k < v.files.size() + 2; ++k) {
            struct stat st {};
            st.st_mode = k < 2 ? S_IFDIR : S_IFREG;
            st.st_ino = k < 2 ? FUSE_ROOT_ID : v.first + (k - 2);
            const char* name = k == 0 ? "." : k == 1 ? ".." : v.files[k - 2].name.c_str();
            std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st,
                                                 static_cast<off_t>(k + 1));
            if (need > size - used) break;
            used += need;
        }
        fuse_reply_buf(req, buf.data(), used);
    });
}

void on_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<std::shared_ptr<const View>*>(fi->fh);
    fuse_reply_err(req, 0);
}

void on_open(fuse_req_t req, fuse_ino_t node, fuse_file_info* fi) {
    answer(req, [&] {
        if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
        std::shared_ptr<const View> v = folder_of(req).current();
        const Shown* f = v->file(node);
        if (f == nullptr) return (void)fuse_reply_err(req, ESTALE);
        auto handle = std::make_unique<OpenFile>(OpenFile{std::move(v), f});
        fi->keep_cache = 1;
        fi->noflush = 1;
        fi->fh = reinterpret_cast<std::uint64_t>(handle.get());
        if (fuse_reply_open(req, fi) == 0) handle.release();
    });
}

// A positioned read of the entry's bytes in the archive, handed to the
// kernel without a copy of the whole entry (by splice where the kernel
// offers it). The bytes are copied, never taken out of the archive's cache.
void on_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi) {
    const OpenFile& h = open_file(fi);
    off_t left = offset < h.file->size ? h.file->size - offset : 0;
    if (left == 0 || size == 0) return (void)fuse_reply_buf(req, nullptr, 0);
    fuse_bufvec bytes{};
    bytes.count = 1;
    bytes.buf[0].size = std::min(size, static_cast<std::size_t>(left));
    bytes.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bytes.buf[0].fd = h.view->fd;
    bytes.buf[0].pos = h.file->data + offset;
    fuse_reply_data(req, &bytes, static_cast<fuse_buf_copy_flags>(0));
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete &open_file(fi);
    fuse_reply_err(req, 0);
}

fuse_lowlevel_ops operations() {
    fuse_lowlevel_ops ops{};
    ops.init = on_init;
    ops.lookup = on_lookup;
    ops.getattr = on_getattr;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.releasedir = on_releasedir;
    ops.open = on_open;
    ops.read = on_read;
    ops.release = on_release;
    return ops;
}

// ---- mounting ----

// What libfuse said last: before the folder is mounted it is kept for the
// one line that says why mounting failed; after, it goes to stderr.
std::string fuse_said;
bool fuse_mounted = false;

void keep_fuse_message(fuse_log_level, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("fuse: ", 0) == 0) line.erase(0, 6);
    if (fuse_mounted)
        complain(line);
    else
        fuse_said = line;
}

// A mount option's value, with the characters libfuse reads as separators
// taken as they are.
std::string option_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Refuses a mount point that is not an empty directory.
bool require_empty_directory(const std::string& dir) {
    std::error_code ec;
    std::string why;
    if (!fs::exists(dir, ec))
        why = "no such directory";
    else if (!fs::is_directory(dir, ec))
        why = "not a directory";
    else if (!fs::is_empty(dir, ec))
        why = ec ? ec.message() : "not empty";
    if (why.empty()) return true;
    complain(dir + ": cannot mount on: " + why);
    return false;
}

// The session, unmounted and ended however the command leaves.
struct Session {
    fuse_session* se = nullptr;
    bool signals = false;
    bool mounted = false;
    ~Session() {
        if (se == nullptr) return;
        if (mounted) fuse_session_unmount(se);
        if (signals) fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
    }
};

}  // namespace

int run_mount(const Request& rq) {
    // The archive first, by the name it was given: the errors name it so.
    CheckReport rep = Archive(rq.archive).check();
    if (!rep.sound) {
        complain(rq.archive + ": damaged archive: " + rep.fault + " (see 'pelquor check')");
        return kFailed;
    }
    if (!require_empty_directory(rq.directory)) return kFailed;
    struct stat device {};
    bool found = ::stat("/dev/fuse", &device) == 0;
    if (!found || !S_ISCHR(device.st_mode)) {
        std::string why = !found && errno != ENOENT ? std::strerror(errno) : "no such device";
        complain("/dev/fuse: cannot mount: " + why + " (this system offers no FUSE)");
        return kFailed;
    }

    Folder folder(rq.archive);
    folder.walk_first();

    fuse_set_log_func(keep_fuse_message);
    std::string options = "ro,default_permissions,fsname=" + option_value(rq.archive) + ",subtype=pelquor";
    const char* argv[] = {"pelquor", "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    const fuse_lowlevel_ops ops = operations();
    Session s;
    s.se = fuse_session_new(&args, &ops, sizeof ops, &folder);
    fuse_opt_free_args(&args);
    if (s.se == nullptr) {
        complain(rq.directory + ": cannot mount: " + fuse_said);
        return kFailed;
    }
    s.signals = fuse_set_signal_handlers(s.se) == 0;
    if (fuse_session_mount(s.se, rq.directory.c_str()) != 0) {
        complain(rq.directory + ": cannot mount: " + fuse_said);
        return kFailed;
    }
    s.mounted = fuse_mounted = true;

    // libfuse leaves the working directory for "/" (in the background, the
    // command's own process returns once the folder is mounted); the
    // archive's path is taken from where the command started.
    int start = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::fflush(stdout);
    std::fflush(stderr);
    if (fuse_daemonize(rq.foreground ? 1 : 0) != 0 || start < 0 || ::fchdir(start) != 0) {
        complain(rq.directory + ": cannot go on in the background");
        if (start >= 0) ::close(start);
        return kFailed;
    }
    ::close(start);
    int status = fuse_session_loop(s.se);
    return status >= 0 ? kDone : kFailed;
}

}  // namespace pelquor::cli
