// pelquor mount: an archive shown as a read-only folder through FUSE (the
// low-level interface of libfuse 3), one regular file per entry.
//
// How the parts meet:
//
// - versions.cpp: a Version is one complete walk of the archive, with the
//   descriptor of the file it walked. The Folder holds the latest Version.
//   Only the watcher makes a new one; a request takes the latest as it is
//   (a Look), so no request ever waits for a walk, a lock or another
//   program's change.
// - watcher.cpp: one thread that sees the archive change (inotify on its
//   folder, and a look at its identity, size and times twice a second, for
//   file systems that tell nothing), walks it again, and tells the kernel
//   which names and attributes it may no longer keep.
// - operations.cpp: the FUSE requests, served by several threads at once.
//   A file opened in the folder keeps the Version it was opened in; its
//   reads give that Version's bytes or fail with EIO, never another's.
// - mount.cpp: the command: checks, mounting, the session.
#pragma once
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pelquor.hpp"

namespace pelquor::cli::mount {

// What a path or a descriptor held at one moment. Two files with equal
// stamps are taken for the same bytes.
struct Stamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};
bool operator==(const Stamp& a, const Stamp& b);
inline bool operator!=(const Stamp& a, const Stamp& b) { return !(a == b); }
Stamp stamp_of(const struct stat& st);
// A stat of the path: never opens it, so a FIFO there cannot block.
Stamp stamp_of_path(const std::string& path);

// An entry shown as a file.
struct Shown {
    std::string name;
    std::int32_t index = 0;  // its index in the archive
    off_t data = 0;          // where its bytes start in the archive
    off_t size = 0;
};

// One complete walk of the archive: the files it shows and the descriptor
// their bytes are read through. An archive that is missing or cannot be
// read shows an empty folder.
struct Version {
    Stamp stamp;
    int fd = -1;
    std::uint64_t walk = 0;  // counts the walks of this mount
    fuse_ino_t first = 0;    // the node number of files[0]; the others follow
    std::vector<Shown> files;
    std::unordered_map<std::string, std::size_t> by_name;
    uid_t owner = 0;
    gid_t group = 0;
    timespec mtime{};
    // Which files the kernel was given to keep (name and attributes until
    // told otherwise), so that only those are taken back when it goes.
    std::unique_ptr<std::atomic<bool>[]> given;
    // Requests that are answering from this version right now.
    mutable std::atomic<int> looks{0};

    Version() = default;
    Version(const Version&) = delete;
    Version& operator=(const Version&) = delete;
    ~Version();

    const Shown* file(fuse_ino_t node) const {
        return node >= first && node - first < files.size() ? &files[node - first] : nullptr;
    }
    fuse_ino_t node_of(const Shown& f) const { return first + static_cast<fuse_ino_t>(&f - files.data()); }
    void give(const Shown& f) const { given[&f - files.data()].store(true, std::memory_order_relaxed); }
    // Whether the file this version was read from still holds its bytes:
    // the same file, of the same size and modification time. A change
    // through the library moves the file away whole and leaves it so; a
    // program that writes into it, or cuts it, changes them.
    bool intact() const;
};

// A request's hold on the latest version: while it lasts, the watcher does
// not take back what the kernel was given from it.
class Look {
public:
    explicit Look(std::shared_ptr<const Version> v) : v_(std::move(v)) { ++v_->looks; }
    ~Look() { --v_->looks; }
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;
    const Version& operator*() const { return *v_; }
    const Version* operator->() const { return v_.get(); }
    const std::shared_ptr<const Version>& shared() const { return v_; }

private:
    std::shared_ptr<const Version> v_;
};

// The archive behind the folder and its latest complete version.
class Folder {
public:
    // say: where the folder's remarks about the archive go (stderr, or the
    // system log once in the background).
    Folder(std::string archive, std::function<void(const std::string&)> say);
    ~Folder();

    // The walk made when mounting; throws what it meets.
    void walk_first();

    // The latest version. With fresh, a request that finds the archive's
    // stamp other than the one the watcher last judged first asks the
    // watcher to judge it and waits a moment for that, never longer, so a
    // change made just before shows at once.
    Look look(bool fresh);

    // For the watcher: judges the archive as it is now. A new complete
    // version replaces the latest, and the one it replaced is returned once
    // no request answers from it any more; nothing when the latest still
    // holds, when another program's change is under way (its work file is
    // held: the last complete version is served meanwhile, also when the
    // change began during the walk) or when the archive changed while it
    // was walked (judged again on the next round).
    std::shared_ptr<const Version> judge();

    // Whether the last judgement found another program's change under
    // way: the watcher then judges again soon, so that the new version
    // shows as soon as the change is done.
    bool change_under_way() const { return under_way_; }

    // Whether what the kernel keeps of the listing from an earlier opening
    // of the folder still holds for this one; notes this opening's walk.
    bool listing_unchanged(const Version& v);

    // A descriptor that becomes readable when a request asks for a judgement.
    int asked_fd() const { return asked_fd_; }
    // The watcher has finished the judgement it last began, and told the
    // requests waiting for it.
    void judged();

    const std::string& archive() const { return archive_; }

private:
    std::shared_ptr<const Version> walk();
    std::shared_ptr<Version> empty_version(const Stamp& s);
    void show(Version& v, const std::vector<Entry>& list);
    // Says a remark once.
    void tell(const std::string& text);
    // Says why the archive shows as an empty folder, once each time it
    // starts to.
    void fault(const std::string& text);

    const std::string archive_;
    const std::function<void(const std::string&)> say_;

    std::mutex mutex_;  // guards what follows
    std::shared_ptr<const Version> latest_;
    Stamp judged_stamp_;
    std::uint64_t begun_ = 0;  // judgements begun, and finished
    std::uint64_t done_ = 0;
    std::uint64_t listed_ = 0;
    std::condition_variable judged_cv_;

    // The watcher's own.
    std::uint64_t walks_ = 0;
    fuse_ino_t next_node_ = FUSE_ROOT_ID + 1;
    std::set<std::string> told_;
    std::string fault_;
    bool under_way_ = false;
    int asked_fd_ = -1;
};

// Watches the archive from its own thread until destroyed, and tells the
// session's kernel what a new version takes back.
class Watcher {
public:
    Watcher(Folder& folder, fuse_session* se);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    void run();
    void take_back(const Version& gone);
    // Lets go of versions from a thread of its own: closing the last
    // descriptor of an archive that a change deleted frees its blocks, which
    // can take a large part of a second, and the watcher must not wait.
    void let_go();

    Folder& folder_;
    fuse_session* se_;
    int inotify_ = -1;
    int stop_ = -1;
    std::string name_, work_name_;  // the archive's and its work file's names in the watched folder

    std::mutex gone_mutex_;  // guards what follows
    std::condition_variable gone_cv_;
    std::vector<std::shared_ptr<const Version>> gone_;
    bool stopping_ = false;

    std::thread thread_;
    std::thread letting_go_;
};

// The FUSE requests, on the Folder given as the session's user data.
fuse_lowlevel_ops operations();

}  // namespace pelquor::cli::mount
