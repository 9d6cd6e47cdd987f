// The versions of the archive that the folder shows, and how a new one is
// judged and walked.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "../terminal.hpp"
#include "mount.hpp"

namespace pelquor::cli::mount {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// How long a request waits for the watcher's judgement of a change it
// found, at most; past it the request is answered from the last version.
constexpr auto kJudgementWait = std::chrono::milliseconds(200);

// A walk that finds the archive changing under it is tried again this often
// in a round; the next round tries again.
constexpr int kWalkTries = 3;

// The archive's own length when its entries are all there and nothing
// follows them.
std::int64_t end_of(const std::vector<Entry>& list) {
    if (list.empty()) return 4;
    const Entry& last = list.back();
    return last.offset + 1 + static_cast<std::int64_t>(last.name.size()) + 4 + last.size;
}

}  // namespace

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

Version::~Version() {
    if (fd >= 0) ::close(fd);
}

bool Version::intact() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // The change time is left out: moving the file to the work file name
    // and deleting it there, as the library's changes do, sets it.
    return st.st_dev == stamp.device && st.st_ino == stamp.inode && st.st_size == stamp.size &&
           same_time(st.st_mtim, stamp.mtime);
}

Folder::Folder(std::string archive, std::function<void(const std::string&)> say)
    : archive_(std::move(archive)), say_(std::move(say)) {
    asked_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (asked_fd_ < 0) throw Error(ErrorKind::open, "eventfd", std::strerror(errno));
}

Folder::~Folder() { ::close(asked_fd_); }

void Folder::walk_first() {
    std::shared_ptr<const Version> v = walk();
    if (v == nullptr) throw Error(ErrorKind::read, archive_, "it changed each time it was read");
    if (!fault_.empty()) throw Error(ErrorKind::read, archive_, fault_);
    std::lock_guard<std::mutex> hold(mutex_);
    latest_ = v;
    judged_stamp_ = v->stamp;
}

Look Folder::look(bool fresh) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (fresh) {
        hold.unlock();
        Stamp now = stamp_of_path(archive_);
        hold.lock();
        if (now != judged_stamp_) {
            // A judgement under way may have looked before this change.
            std::uint64_t wanted = begun_ + 1;
            std::uint64_t one = 1;
            (void)!::write(asked_fd_, &one, sizeof one);
            judged_cv_.wait_for(hold, kJudgementWait, [&] { return done_ >= wanted; });
        }
    }
    return Look(latest_);
}

void Folder::judged() {
    std::lock_guard<std::mutex> hold(mutex_);
    done_ = begun_;
    judged_cv_.notify_all();
}

bool Folder::listing_unchanged(const Version& v) {
    std::lock_guard<std::mutex> hold(mutex_);
    bool same = v.walk == listed_;
    listed_ = v.walk;
    return same;
}

std::shared_ptr<const Version> Folder::judge() {
    std::shared_ptr<const Version> latest;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++begun_;
        latest = latest_;
    }
    Stamp now = stamp_of_path(archive_);
    under_way_ = now != latest->stamp && work_file_held(archive_);
    if (now == latest->stamp || under_way_) {
        std::lock_guard<std::mutex> hold(mutex_);
        judged_stamp_ = now;
        return nullptr;
    }
    std::shared_ptr<const Version> v = walk();
    if (v == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        latest_ = v;
        judged_stamp_ = v->stamp;
    }
    // A request that took the old version before the swap may still give
    // the kernel names from it; they are taken back only after it is done.
    while (latest->looks.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return latest;
}

std::shared_ptr<Version> Folder::empty_version(const Stamp& s) {
    auto v = std::make_shared<Version>();
    v->stamp = s;
    v->walk = ++walks_;
    v->first = next_node_;
    v->owner = ::getuid();
    v->group = ::getgid();
    ::clock_gettime(CLOCK_REALTIME, &v->mtime);
    return v;
}

std::shared_ptr<const Version> Folder::walk() {
    // The archive may be replaced or changed while it is walked. A walk
    // holds only when the file the descriptor reads is the one at the path
    // after the walk, unchanged since before it. The open never waits: a
    // FIFO or a device put in the archive's place is refused, not read.
    for (int attempt = 1; attempt <= kWalkTries; ++attempt) {
        int fd = ::open(archive_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) {
                // Another program's change may have begun since it was
                // judged not under way: it has the archive under its work
                // file now.
                under_way_ = work_file_held(archive_);
                if (under_way_) return nullptr;
                fault(archive_ + ": cannot open: no such file");
                return empty_version(Stamp{});
            }
            fault(archive_ + ": cannot open: " + std::strerror(errno));
            return empty_version(stamp_of_path(archive_));
        }
        auto v = empty_version(Stamp{});
        v->fd = fd;
        struct stat before {}, after {};
        ::fstat(fd, &before);
        if (!S_ISREG(before.st_mode)) {
            v->stamp = stamp_of(before);
            fault(archive_ + ": not a regular file");
            return v;
        }
        std::vector<Entry> list;
        std::string why;
        try {
            list = entries_of_open(fd, before.st_size, archive_);
            if (end_of(list) != before.st_size) why = archive_ + ": bytes follow the last entry";
        } catch (const Error& e) {
            why = e.what();
        }
        ::fstat(fd, &after);
        v->stamp = stamp_of(after);
        if (stamp_of(before) != v->stamp || stamp_of_path(archive_) != v->stamp) continue;
        if (!why.empty()) {
            // The new archive of a change under way is not complete yet.
            under_way_ = work_file_held(archive_);
            if (under_way_) return nullptr;
            fault(why + " (see 'pelquor check')");
            return v;
        }
        fault_.clear();
        v->owner = after.st_uid;
        v->group = after.st_gid;
        v->mtime = after.st_mtim;
        show(*v, list);
        next_node_ += v->files.size();
        return v;
    }
    return nullptr;
}

// The files of a walk: every entry under its stored name, but for those
// whose names cannot be file names and those with a name already shown (the
// first entry of a name is the one a search by name finds), which are left
// out and told once.
void Folder::show(Version& v, const std::vector<Entry>& list) {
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
        if (!why.empty()) {
            tell(archive_ + ": entry " + std::to_string(k) + " (" + printable(e.name) + ") is left out: " + why);
            continue;
        }
        v.by_name.emplace(e.name, v.files.size());
        v.files.push_back(std::move(f));
    }
    v.given.reset(new std::atomic<bool>[v.files.size()]());
}

void Folder::tell(const std::string& text) {
    if (told_.insert(text).second) say_(text);
}

void Folder::fault(const std::string& text) {
    if (text == fault_) return;
    fault_ = text;
    say_(text + "; the folder is empty until it can be read");
}

}  // namespace pelquor::cli::mount
