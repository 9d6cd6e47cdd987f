// The file-system layer on POSIX (Linux).
//
// Exclusive opens come from flock(LOCK_EX | LOCK_NB), taken before anything
// else happens to the file. A file whose mode has no write bit at all is
// read-only for everyone, root included: the bits are tested, not access().
// Paths are used exactly as given; only '/' separates directories. A new
// file is locked before it is given its name. No descriptor kept open here
// is 0, 1 or 2, so a host that closed its standard streams never writes
// its output into a file of the library.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/retry.hpp"

namespace pelquor::platform {

namespace {

Errc from_errno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR: return Errc::not_found;
        case EISDIR: return Errc::is_directory;
        case EROFS: return Errc::read_only;
        case EWOULDBLOCK: return Errc::locked;
        case EEXIST:
        case ENOTEMPTY: return Errc::exists;
        case EACCES:
        case EPERM: return Errc::denied;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return Errc::no_space;
        case ENAMETOOLONG: return Errc::too_long;
        default: return Errc::io;
    }
}

int fd_of(Handle h) { return static_cast<int>(h); }

bool has_write_bit(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

FileId id_of(const struct stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Moves a descriptor that landed on 0, 1 or 2 (free because the program
// closed its standard streams) above them: whatever the program then writes
// to its standard output or error would otherwise go into the file. Closes
// the descriptor and returns -1 when it cannot be moved.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int why = errno;
    ::close(fd);
    errno = why;
    return moved;
}

// fstat with the attributes asked of the file system itself, not taken from
// the kernel's cache. A network share keeps a file's size in that cache for
// a moment: another machine's change may have made the file longer since,
// and reads would stop at the old end.
// One call gives both: a struct stat is filled from what statx answered,
// and fstat or stat is asked only where statx is missing or refused (an
// old kernel, a filter of system calls) or leaves attributes out.
int fresh_stat_at(int dir, const char* path, int flags, struct stat& st) {
    struct statx sx;
    const int got = ::statx(dir, path, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx);
    if (got != 0 && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) return got;
    if (got != 0 || (sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS)
        return (flags & AT_EMPTY_PATH) != 0 ? ::fstat(dir, &st) : ::stat(path, &st);
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return 0;
}

int fresh_fstat(int fd, struct stat& st) { return fresh_stat_at(fd, "", AT_EMPTY_PATH, st); }

// Takes the exclusive lock on a freshly opened descriptor and checks that it
// is a regular file, and writable unless it is opened only for reading.
// Closes the descriptor on any failure.
Errc lock_and_check(int fd, OpenInfo& info, struct stat& st, bool for_writing = true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Errc e = errno == EWOULDBLOCK ? Errc::locked : from_errno(errno);
        ::close(fd);
        return e;
    }
    if (fresh_fstat(fd, st) != 0) {
        Errc e = from_errno(errno);
        ::close(fd);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Errc::is_directory;
    }
    if (for_writing && !has_write_bit(st.st_mode)) {
        ::close(fd);
        return Errc::read_only;
    }
    info.size = static_cast<std::int64_t>(st.st_size);
    info.id = id_of(st);
    return Errc::ok;
}

// O_NONBLOCK keeps the open of an existing FIFO from hanging; an exclusive
// create only ever makes a new regular file and goes without it.
int open_with(const std::string& path, int access, int extra_flags) {
    int nonblock = (extra_flags & O_EXCL) != 0 ? 0 : O_NONBLOCK;
    int fd;
    do {
        fd = ::open(path.c_str(), access | O_CLOEXEC | O_NOCTTY | nonblock | extra_flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return above_standard(fd);
}

int open_rw(const std::string& path, int extra_flags) { return open_with(path, O_RDWR, extra_flags); }

// Reads and writes must block like any disk file's; O_NONBLOCK only kept the
// open itself from hanging on a FIFO. It is the only flag set at the open
// that F_SETFL can change, so setting none clears it in one call.
void clear_nonblock(int fd) { ::fcntl(fd, F_SETFL, 0); }

bool has_wildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

struct ListState {
    DIR* dir = nullptr;
    std::string pattern;
};

// Why an open for reading and writing failed. A read-only file refuses it to
// ordinary users with EACCES; tell that apart from a directory that refuses
// access.
Errc open_failure(const std::string& path, int e) {
    struct stat st;
    if (e == EACCES && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !has_write_bit(st.st_mode))
        return Errc::read_only;
    return from_errno(e);
}

// Why an exclusive create failed. Some shares answer a create that meets a
// taken name with a plain refusal instead of EEXIST (an SFTP server has no
// other word for it); a name that is there after all is taken.
Errc exclusive_failure(const std::string& path, int e) {
    struct stat st;
    if ((e == EPERM || e == EACCES) && ::lstat(path.c_str(), &st) == 0) return Errc::exists;
    return from_errno(e);
}

// Here a file is in use elsewhere only when another open holds its lock;
// renames and deletions never meet one, but go through the same tries so
// that every build behaves alike under the fault seam.
template <class Try>
Errc patiently(Call call, Try&& try_once) {
    return retry_while_locked(call, std::forward<Try>(try_once));
}

// One try of each call that may meet a file in use; the exported functions
// below wrap them in the tries.

// flock needs no write access, so a file opened only for reading is held
// against every other open of this layer all the same.
Errc open_existing_once(const std::string& path, Handle& out, OpenInfo& info, bool for_writing) {
    if (path.empty()) return Errc::not_found;
    int fd = open_with(path, for_writing ? O_RDWR : O_RDONLY, 0);
    if (fd < 0) return for_writing ? open_failure(path, errno) : from_errno(errno);
    struct stat st;
    Errc e = lock_and_check(fd, info, st, for_writing);
    if (e != Errc::ok) return e;
    // Between the open and the lock, the program that held the file may
    // have moved it away and put another under its name (a change it
    // finished meanwhile): the lock is then on a file the name no longer
    // leads to, and the open is tried again like one that met a file in use.
    struct stat named;
    if (::stat(path.c_str(), &named) != 0 || id_of(named) != id_of(st)) {
        ::close(fd);
        return Errc::locked;
    }
    clear_nonblock(fd);
    out = fd;
    return Errc::ok;
}

// The exclusive lock on a file this call has just made, which nobody else
// can reach by its name yet. Only a look at it could refuse the lock, and
// that is waited out within the call's budget.
Errc lock_own(int fd) {
    Patience patience;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Errc::ok;
        if (errno != EWOULDBLOCK) return from_errno(errno);
        if (!patience.wait()) return Errc::locked;
    }
}

// Checks a file this call has just made and locked. Its write bits are not
// asked: the descriptor was opened for writing when the file was made, and
// a umask or a file system that shows new files without write bits must
// not make the library refuse (and strand) its own new file.
Errc check_own(int fd, OpenInfo& info) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return from_errno(errno);
    if (!S_ISREG(st.st_mode)) return Errc::is_directory;
    info.size = static_cast<std::int64_t>(st.st_size);
    info.id = id_of(st);
    return Errc::ok;
}

std::string directory_part(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the system cannot make a file without a name (an old kernel, a file
// system without O_TMPFILE, no /proc to name it through): the `unnamed`
// result of make_unnamed.
constexpr int kNoUnnamed = -2;

// An unnamed file in the directory of `path`, locked: nobody can open it
// until it is given a name. kNoUnnamed where the system offers none.
int make_unnamed(const std::string& path, Errc& e) {
#ifdef O_TMPFILE
    int fd;
    do {
        fd = ::open(directory_part(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return kNoUnnamed;
        e = from_errno(errno);
        return -1;
    }
    fd = above_standard(fd);
    if (fd < 0) {
        e = from_errno(errno);
        return -1;
    }
    return fd;
#else
    (void)path;
    (void)e;
    return kNoUnnamed;
#endif
}

// Gives an unnamed file the name `path`, never replacing one: exists when
// the name is taken. kNoUnnamed when the system cannot name it (no /proc,
// and no right to link a descriptor).
int name_unnamed(int fd, const std::string& path) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno == ENOENT || errno == EPERM || errno == EACCES || errno == EINVAL ? kNoUnnamed : errno;
}

Errc rename_noreplace_once(Handle h, const std::string& from, const std::string& to, bool put_back);

// Makes a file under `path`, held from before it has that name, so that
// no other program can open it first: an unnamed file, locked, then
// linked to the name; where the system cannot, a file under a name of its
// own beside the path, which no program of the library opens, locked, then
// renamed to the path. Fails with exists when the name is taken, and
// leaves nothing behind whenever it fails.
Errc make_held(const std::string& path, Handle& out, OpenInfo& info) {
    Errc e = Errc::ok;
    int fd = make_unnamed(path, e);
    if (fd >= 0) {
        e = lock_own(fd);
        if (e == Errc::ok) e = check_own(fd, info);
        if (e != Errc::ok) {
            ::close(fd);
            return e;
        }
        int r = name_unnamed(fd, path);
        if (r == 0) {
            out = fd;
            return Errc::ok;
        }
        ::close(fd);
        if (r != kNoUnnamed) return from_errno(r);
    } else if (fd != kNoUnnamed) {
        return e;
    }

    // A name of the library's own beside the path; it never ends in "1", so
    // it is never taken for an archive's work file.
    std::string temp;
    for (unsigned k = 0;; ++k) {
        if (k == 1000) return Errc::exists;
        temp = path + ".pelquor-" + std::to_string(::getpid()) + "-" + std::to_string(k) + ".new";
        fd = open_rw(temp, O_CREAT | O_EXCL);
        if (fd >= 0) break;
        e = exclusive_failure(temp, errno);
        if (e != Errc::exists) return e;
    }
    e = lock_own(fd);
    if (e == Errc::ok) e = check_own(fd, info);
    if (e == Errc::ok) e = rename_noreplace_once(fd, temp, path, false);
    if (e != Errc::ok) {
        ::unlink(temp.c_str());
        ::close(fd);
        return e;
    }
    // On a share the descriptor may now be a fresh open of the file under
    // its new name (see hold_named), whose identity is the one to keep.
    OpenInfo named;
    if (check_own(fd, named) == Errc::ok) info = named;
    out = fd;
    return Errc::ok;
}

Errc create_once(const std::string& path, Handle& out, OpenInfo& info) {
    if (path.empty()) return Errc::not_found;
    Errc made = make_held(path, out, info);
    if (made != Errc::exists) return made;
    // The name is taken: that file is emptied, once it is held here.
    int fd = open_rw(path, 0);
    if (fd < 0) {
        // Gone again meanwhile: tried again like a file in use.
        if (errno == ENOENT) return Errc::locked;
        return open_failure(path, errno);
    }
    struct stat st;
    Errc e = lock_and_check(fd, info, st);
    if (e != Errc::ok) return e;
    clear_nonblock(fd);
    if (st.st_size != 0) {
        if (::ftruncate(fd, 0) != 0) {
            Errc te = from_errno(errno);
            ::close(fd);
            return te;
        }
        info.size = 0;
    }
    out = fd;
    return Errc::ok;
}

Errc create_new_once(const std::string& path, Handle& out, OpenInfo& info) {
    if (path.empty()) return Errc::not_found;
    return make_held(path, out, info);
}

}  // namespace

Errc read_at(Handle h, std::int64_t offset, void* buf, std::size_t n, std::size_t& got) {
    got = 0;
    Fault f = fault_for(Call::read);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    for (;;) {
        ssize_t r = ::pread(fd_of(h), buf, n, static_cast<off_t>(offset));
        if (r >= 0) {
            got = static_cast<std::size_t>(r);
            return Errc::ok;
        }
        if (errno != EINTR) return from_errno(errno);
    }
}

Errc write_at(Handle h, std::int64_t offset, const void* buf, std::size_t n, std::size_t& put) {
    put = 0;
    Fault f = fault_for(Call::write);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    for (;;) {
        ssize_t r = ::pwrite(fd_of(h), buf, n, static_cast<off_t>(offset));
        if (r >= 0) {
            put = static_cast<std::size_t>(r);
            return Errc::ok;
        }
        if (errno != EINTR) return from_errno(errno);
    }
}

Errc copy_range(Handle from, std::int64_t from_offset, Handle to, std::int64_t to_offset,
                std::size_t n, std::size_t& copied) {
    copied = 0;
    Fault f = fault_for(Call::copy);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    loff_t in = from_offset;
    loff_t out = to_offset;
    for (;;) {
        ssize_t r = ::copy_file_range(fd_of(from), &in, fd_of(to), &out, n, 0);
        if (r >= 0) {
            copied = static_cast<std::size_t>(r);
            return Errc::ok;
        }
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
            errno != EPERM)
            return from_errno(errno);
        break;
    }
    // The kernel cannot copy between these files: move the bytes through a
    // buffer instead, as one read and one write.
    std::vector<unsigned char> buf(n < (std::size_t{1} << 20) ? n : (std::size_t{1} << 20));
    ssize_t r;
    do {
        r = ::pread(fd_of(from), buf.data(), buf.size(), static_cast<off_t>(from_offset));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return from_errno(errno);
    std::size_t have = static_cast<std::size_t>(r);
    std::size_t done = 0;
    while (done < have) {
        ssize_t w = ::pwrite(fd_of(to), buf.data() + done, have - done,
                             static_cast<off_t>(to_offset + static_cast<std::int64_t>(done)));
        if (w < 0) {
            if (errno == EINTR) continue;
            return from_errno(errno);
        }
        if (w == 0) return Errc::no_space;
        done += static_cast<std::size_t>(w);
    }
    copied = have;
    return Errc::ok;
}

Errc keep_permissions(Handle from, Handle to) {
    struct stat st;
    if (::fstat(fd_of(from), &st) != 0) return from_errno(errno);
    if (::fchmod(fd_of(to), st.st_mode & 07777) != 0) return from_errno(errno);
    return Errc::ok;
}

Errc sync(Handle h) {
    if (fault_for(Call::sync) == Fault::fail) return Errc::injected;
    while (::fsync(fd_of(h)) != 0) {
        if (errno != EINTR) return from_errno(errno);
    }
    return Errc::ok;
}

Errc close(Handle h) {
    Fault f = fault_for(Call::close);
    // close() releases the descriptor even when it reports an error, and
    // must not be retried.
    int r = ::close(fd_of(h));
    if (f == Fault::fail) return Errc::injected;
    return r == 0 || errno == EINTR ? Errc::ok : from_errno(errno);
}

namespace {

bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// An open of a file by name for reading and writing.
int open_named(const std::string& to) {
    int fd;
    do {
        fd = ::open(to.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// After the rename of the file held under h to `to` on a file system whose
// locks other machines may not see: points h at a fresh open of the file
// now named `to`, locked again, so that the handle and the name look like
// one file from here on (some shares give a file the identity of the name
// it was opened under). False when the file now named `to` is another
// version than the one held: another machine's change came and went under
// the name since it was opened. Should the fresh open fail, h keeps the
// file it had, which the rename has just moved.
bool hold_named(Handle h, const std::string& to) {
    int fd = open_named(to);
    struct stat mine;
    if (fd < 0 && errno == EACCES && ::fstat(fd_of(h), &mine) == 0 && !has_write_bit(mine.st_mode) &&
        ::fchmod(fd_of(h), (mine.st_mode & 07777) | S_IWUSR) == 0) {
        // A file of the library's own without write bits (a umask of 0222)
        // refuses the open: it is lent the owner's bit for that instant, so
        // that its handle follows its name all the same. A file of another
        // version still refuses it.
        fd = open_named(to);
        (void)::fchmod(fd_of(h), mine.st_mode & 07777);
    }
    if (fd < 0) return true;
    struct stat held, named;
    if (fresh_fstat(fd_of(h), held) != 0 || fresh_fstat(fd, named) != 0) {
        ::close(fd);
        return true;
    }
    if (!same_version(held, named)) {
        ::close(fd);
        return false;
    }
    // The lock taken under the old open goes with it: another program of
    // this machine meeting the file in this instant rides it out as it
    // rides out any look.
    // dup3 keeps the descriptor closed on exec, which dup2 would clear.
    int r = ::dup3(fd, fd_of(h), O_CLOEXEC);
    ::close(fd);
    if (r < 0) return true;
    Patience patience;
    while (::flock(fd_of(h), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK && patience.look(1)) {
    }
    return true;
}

// Renames from to to, never replacing. Where the system has no rename that
// refuses a taken name (network shares, FUSE), the target's name is claimed
// by an exclusive create, which the server decides on its own, and the file
// is then renamed over that empty claim: only the program that made the
// claim renames onto the name. A link would refuse a taken name as well,
// but shares give the linked name a file identity of its own, and may show
// a name that another machine has deleted for many seconds, so that links
// are refused long after the name is free.
Errc rename_noreplace_once(Handle h, const std::string& from, const std::string& to, bool put_back) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1 /* RENAME_NOREPLACE */) == 0)
        return Errc::ok;
    if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return from_errno(errno);
#endif
    int claim;
    do {
        claim = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    } while (claim < 0 && errno == EINTR);
    if (claim < 0) return exclusive_failure(to, errno);
    ::close(claim);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        Errc e = from_errno(errno);
        ::unlink(to.c_str());
        return e;
    }
    if (hold_named(h, to)) return Errc::ok;
    // Another version. Where `from` is a name that only this call uses
    // (a new file's own name), the file renamed was the one held, and the
    // other came after it: it is another program's, and stays (exists).
    if (!put_back) return Errc::exists;
    // Otherwise the file renamed was the one `from` led to by then: it goes
    // back under its name, which nobody else gives to a file while the
    // claim on `to` stands, and the name no longer leads to the file held.
    if (::rename(to.c_str(), from.c_str()) != 0) return from_errno(errno);
    return Errc::not_found;
}

Errc rename_replace_once(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
    // Swapping the two names and then deleting the old file under the
    // source's name is the same single step for anyone looking at the
    // target, but ext4 does not force the new file's data out to disk the
    // way it does when a rename drops the file it replaces.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 2 /* RENAME_EXCHANGE */) == 0) {
        ::unlink(from.c_str());
        return Errc::ok;
    }
    if (errno != ENOENT && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return from_errno(errno);
#endif
    if (::rename(from.c_str(), to.c_str()) != 0) return from_errno(errno);
    return Errc::ok;
}

Errc remove_once(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return from_errno(errno);
    return Errc::ok;
}

// Whether a name (not followed, if it is a link) leads to the file open
// under h.
Errc names_held(Handle h, const std::string& path) {
    struct stat held, named;
    if (::fstat(fd_of(h), &held) != 0) return from_errno(errno);
    if (::lstat(path.c_str(), &named) != 0) return from_errno(errno);
    return id_of(held) == id_of(named) ? Errc::ok : Errc::not_found;
}

}  // namespace

Errc open_existing(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    return patiently(Call::open_existing, [&] { return open_existing_once(path, out, info, true); });
}

Errc open_read(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    return patiently(Call::open_existing, [&] { return open_existing_once(path, out, info, false); });
}

Errc create(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    return patiently(Call::create, [&] { return create_once(path, out, info); });
}

Errc create_new(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    return patiently(Call::create, [&] { return create_new_once(path, out, info); });
}

Errc rename_replace(const std::string& from, const std::string& to) {
    return patiently(Call::rename, [&] { return rename_replace_once(from, to); });
}

Errc remove(const std::string& path) {
    return patiently(Call::remove, [&] { return remove_once(path); });
}

Errc rename_held(Handle h, const std::string& from, const std::string& to) {
    return patiently(Call::rename, [&] {
        Errc e = names_held(h, from);
        return e == Errc::ok ? rename_noreplace_once(h, from, to, true) : e;
    });
}

Errc remove_held(Handle h, const std::string& path) {
    return patiently(Call::remove, [&] {
        Errc e = names_held(h, path);
        return e == Errc::ok ? remove_once(path) : e;
    });
}

Errc probe(const std::string& path) {
    Fault f = fault_for(Call::probe);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::busy) return Errc::locked;
    if (path.empty()) return Errc::not_found;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return from_errno(errno);
    // A shared lock is refused while an exclusive one is held, and the close
    // gives it back at once.
    Errc e = Errc::ok;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) e = errno == EWOULDBLOCK ? Errc::locked : from_errno(errno);
    ::close(fd);
    return e;
}

bool locks_seen_by_all(const std::string& path) {
    std::string dir, last;
    split_pattern(path, dir, last);
    struct statfs fs;
    if (::statfs(dir.c_str(), &fs) != 0) return true;
    // The kinds of file system whose files other machines reach as well:
    // their locks cross only where a server keeps them for everyone, which
    // cannot be seen from here.
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x65735546UL:  // FUSE (sshfs and others)
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x01021997UL:  // 9P
        case 0x00C36400UL:  // Ceph
        case 0x5346414FUL:  // AFS
        case 0x73757245UL:  // Coda
            return false;
        default:
            return true;
    }
}

Errc replaceable(const std::string& path, FileId& present) {
    present = FileId{};
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Errc::ok : from_errno(errno);
    if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) == 0) present = id_of(st);
        return Errc::ok;
    }
    present = id_of(st);
    if (!S_ISREG(st.st_mode)) return Errc::is_directory;
    if (!has_write_bit(st.st_mode)) return Errc::read_only;
    // The lock is only tried, never kept: a file held by another open here
    // refuses it. O_NOFOLLOW: a link put there meanwhile is no file to ask.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno == ELOOP || errno == ENOENT ? Errc::ok : from_errno(errno);
    int r = ::flock(fd, LOCK_EX | LOCK_NB);
    int e = errno;
    ::close(fd);
    if (r != 0) return e == EWOULDBLOCK ? Errc::locked : from_errno(e);
    return Errc::ok;
}

Errc resolve_link(const std::string& path, std::string& target) {
    target = path;
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    // As many links as the system itself follows before it calls it a loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (target.empty() || ::lstat(target.c_str(), &st) != 0) return Errc::ok;
        if (!S_ISLNK(st.st_mode)) return Errc::ok;
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = ::readlink(target.c_str(), buf.data(), buf.size());
        if (n < 0) return from_errno(errno);
        if (static_cast<std::size_t>(n) >= buf.size()) return Errc::io;  // changed while read
        std::string link(buf.data(), static_cast<std::size_t>(n));
        std::size_t slash = target.rfind('/');
        if (link.empty() || link[0] == '/' || slash == std::string::npos)
            target = link;
        else
            target = target.substr(0, slash + 1) + link;
    }
    return Errc::io;
}

Errc pause(unsigned milliseconds) {
    if (fault_for(Call::pause) == Fault::fail) return Errc::injected;
    struct timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0) {
        if (errno != EINTR) return from_errno(errno);
    }
    return Errc::ok;
}

Errc sync_directory_of(const std::string& path) {
    if (fault_for(Call::sync_dir) == Fault::fail) return Errc::injected;
    std::string dir, last;
    split_pattern(path, dir, last);
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return from_errno(errno);
    Errc e = Errc::ok;
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        // A file system that cannot flush a directory keeps its names
        // some other way; only a real failure is reported.
        if (errno != EINVAL && errno != EROFS) e = from_errno(errno);
        break;
    }
    ::close(fd);
    return e;
}

Errc exists(const std::string& path, bool& found) {
    found = false;
    if (fault_for(Call::exists) == Fault::fail) return Errc::injected;
    if (path.empty() || path.back() == '/') return Errc::ok;
    std::string dir, last;
    split_pattern(path, dir, last);
    if (!has_wildcard(last)) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) {
            found = true;
            return Errc::ok;
        }
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
            case ENAMETOOLONG:
            case ELOOP:
            case EACCES: return Errc::ok;
            default: return from_errno(errno);
        }
    }
    // A wildcard lookup finds whatever the directory holds that matches,
    // "." and ".." included, as a directory search does.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Errc::ok;
    while (struct dirent* ent = ::readdir(d)) {
        if (wildcard_match(last.c_str(), ent->d_name)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return Errc::ok;
}

Errc identity_of(const std::string& path, OpenInfo& info) {
    info = OpenInfo{};
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    if (path.empty()) return Errc::not_found;
    // Asked of the file system itself, as after an open (see fresh_fstat).
    struct stat st;
    if (fresh_stat_at(AT_FDCWD, path.c_str(), 0, st) != 0) return from_errno(errno);
    info.id = id_of(st);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.regular = S_ISREG(st.st_mode);
    return Errc::ok;
}

Listing::~Listing() {
    auto* s = static_cast<ListState*>(state_);
    if (!s) return;
    if (s->dir) ::closedir(s->dir);
    delete s;
}

Errc Listing::open(const std::string& pattern) {
    if (fault_for(Call::list_open) == Fault::fail) return Errc::injected;
    auto* s = new ListState;
    state_ = s;
    std::string dir;
    split_pattern(pattern, dir, s->pattern);
    s->dir = ::opendir(dir.c_str());
    if (!s->dir) {
        // A directory that is not there simply lists nothing.
        if (errno == ENOENT || errno == ENOTDIR) return Errc::ok;
        return from_errno(errno);
    }
    return Errc::ok;
}

Errc Listing::next(std::string& name, bool& done) {
    done = true;
    auto* s = static_cast<ListState*>(state_);
    if (!s || !s->dir) return Errc::ok;
    if (fault_for(Call::list_next) == Fault::fail) return Errc::injected;
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(s->dir);
        if (!ent) return errno == 0 ? Errc::ok : from_errno(errno);
        const char* n = ent->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        if (!wildcard_match(s->pattern.c_str(), n)) continue;
        name = n;
        done = false;
        return Errc::ok;
    }
}

// Every byte but '/' and NUL is kept as it is.
bool keeps_name(const std::string&) { return true; }

const char* separators() { return "/"; }

}  // namespace pelquor::platform
