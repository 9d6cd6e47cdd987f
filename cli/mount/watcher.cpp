// The watcher: sees the archive change, has the Folder judge it, and takes
// back from the kernel what it was given of a version that is gone.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "mount.hpp"

namespace pelquor::cli::mount {

namespace {

// The archive is judged at least this often, whatever inotify says: it
// says nothing of a change made on another machine (a share), or of a file
// reached through a symbolic link from elsewhere.
constexpr int kRoundMs = 500;
// While another program's change is under way, the rounds come this often.
constexpr int kUnderWayRoundMs = 20;
// After inotify tells of a change, the watcher waits until the archive has
// been quiet this long (a program writing it in place sends many), but
// never longer than kMostQuietMs in all.
constexpr int kQuietMs = 20;
constexpr int kMostQuietMs = 200;

void drain(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

// Whether the waiting events name the archive or its work file.
bool about_archive(int inotify, const std::string& name, const std::string& work_name) {
    alignas(inotify_event) char buf[16384];
    bool hit = false;
    ssize_t n;
    while ((n = ::read(inotify, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            std::string what = ev->len > 0 ? ev->name : "";
            if (what == name || what == work_name || (ev->mask & IN_Q_OVERFLOW) != 0) hit = true;
            p += sizeof(inotify_event) + ev->len;
        }
    }
    return hit;
}

}  // namespace

Watcher::Watcher(Folder& folder, fuse_session* se) : folder_(folder), se_(se) {
    namespace fs = std::filesystem;
    fs::path archive = fs::absolute(folder.archive());
    name_ = archive.filename().string();
    work_name_ = file_part(work_file_of(name_));
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Without inotify the rounds alone see changes, within kRoundMs.
    if (inotify_ >= 0 &&
        ::inotify_add_watch(inotify_, archive.parent_path().c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                IN_ATTRIB | IN_ONLYDIR) < 0) {
        ::close(inotify_);
        inotify_ = -1;
    }
    letting_go_ = std::thread([this] { let_go(); });
    thread_ = std::thread([this] { run(); });
}

Watcher::~Watcher() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    {
        std::lock_guard<std::mutex> hold(gone_mutex_);
        stopping_ = true;
    }
    gone_cv_.notify_one();
    letting_go_.join();
    if (inotify_ >= 0) ::close(inotify_);
    ::close(stop_);
}

void Watcher::run() {
    pollfd fds[3] = {{stop_, POLLIN, 0}, {folder_.asked_fd(), POLLIN, 0}, {inotify_, POLLIN, 0}};
    const nfds_t count = inotify_ >= 0 ? 3 : 2;
    for (;;) {
        int ready = ::poll(fds, count, folder_.change_under_way() ? kUnderWayRoundMs : kRoundMs);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        bool asked = fds[1].revents != 0;
        if (asked) drain(folder_.asked_fd());
        bool told = count == 3 && fds[2].revents != 0 && about_archive(inotify_, name_, work_name_);
        if (told && !asked) {
            // Let a program that writes the archive in place finish first.
            auto start = std::chrono::steady_clock::now();
            pollfd quiet[2] = {{inotify_, POLLIN, 0}, {folder_.asked_fd(), POLLIN, 0}};
            while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kMostQuietMs) &&
                   ::poll(quiet, 2, kQuietMs) > 0 && quiet[1].revents == 0)
                about_archive(inotify_, name_, work_name_);
        }
        std::shared_ptr<const Version> gone = folder_.judge();
        folder_.judged();
        if (gone == nullptr) continue;
        take_back(*gone);
        std::lock_guard<std::mutex> hold(gone_mutex_);
        gone_.push_back(std::move(gone));
        gone_cv_.notify_one();
    }
}

void Watcher::let_go() {
    std::unique_lock<std::mutex> hold(gone_mutex_);
    for (;;) {
        gone_cv_.wait(hold, [&] { return stopping_ || !gone_.empty(); });
        std::vector<std::shared_ptr<const Version>> now;
        now.swap(gone_);
        hold.unlock();
        now.clear();
        hold.lock();
        if (stopping_ && gone_.empty()) return;
    }
}

// Names the kernel was given from the version that went are looked up
// again, and the folder's own attributes and listing are asked for anew.
// The files of a new version have new node numbers, so nothing the kernel
// keeps of an old file's bytes is ever taken for a new file's.
void Watcher::take_back(const Version& gone) {
    for (std::size_t k = 0; k < gone.files.size(); ++k) {
        if (!gone.given[k].load()) continue;
        const std::string& name = gone.files[k].name;
        fuse_lowlevel_notify_inval_entry(se_, FUSE_ROOT_ID, name.c_str(), name.size());
    }
    fuse_lowlevel_notify_inval_inode(se_, FUSE_ROOT_ID, 0, 0);
}

}  // namespace pelquor::cli::mount
