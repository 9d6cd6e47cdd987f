// The file-system layer: the only code that talks to the operating system.
//
// Every function here is implemented once per platform (platform/posix/,
// platform/win32/, and platform/memory/ for tests and fuzzing); the build
// picks one. Each starts by asking the fault seam
// (platform/fault.hpp) whether a test wants it to fail, so a test can make
// any chosen call fail, come up short, or end the process.
//
// Files are opened exclusively: while a file is open here, every other open
// of it fails with Errc::locked, whether it comes from this process or from
// another one. That is what keeps a file from being emptied while it is read.
//
// A file in use elsewhere is usually so only for a moment (another call's
// rewrite, a virus scanner or indexer looking at a fresh file). An open,
// create, rename or remove that fails only for that reason is tried again
// on a fixed schedule of pauses, about 1.5 s in all, before it reports
// Errc::locked (or, on Windows, the reason it reports today). Every other
// failure is reported at once. Nothing here starts a thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelquor::platform {

enum class Errc {
    ok = 0,
    not_found,     // no such file or directory
    is_directory,  // a directory (or other non-file) where a file is needed
    read_only,     // the file is marked read-only
    locked,        // the file is open elsewhere
    exists,        // the target name is taken
    denied,        // the system refused access
    no_space,      // the disk is full
    too_long,      // the path is longer than the system allows
    io,            // any other failure of the system
    injected,      // a test made this call fail
};

// A short human text for a reason: "read-only", "no such file", ...
const char* describe(Errc e);

using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Identifies a file independent of the path used to reach it.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId& a, const FileId& b) {
        return a.device == b.device && a.inode == b.inode;
    }
    friend bool operator!=(const FileId& a, const FileId& b) { return !(a == b); }
};

// What an open learns about the file, so callers need no second query.
struct OpenInfo {
    std::int64_t size = 0;
    FileId id;
    // A plain file on disk: not a directory, device, pipe or socket.
    bool regular = true;
};

// Opens an existing regular file for reading and writing, exclusively.
// Fails with not_found, is_directory, read_only (no write permission bit
// for anyone, whoever the caller is), locked, denied or io. Never creates.
Errc open_existing(const std::string& path, Handle& out, OpenInfo& info);

// Opens an existing regular file for reading only, as exclusively as
// open_existing: no other open of this layer gets the file while it is
// held, so nobody changes it under the reader. A read-only
// file, one on read-only media, a running program and another user's
// readable file can be opened, and nothing is told the file was opened for
// writing. Writes through the handle fail. Fails with not_found,
// is_directory, locked, denied or io. The fault seam sees it as an open.
Errc open_read(const std::string& path, Handle& out, OpenInfo& info);

// Creates a file, or empties an existing one, for reading and writing,
// exclusively. The lock is taken before an existing file is emptied, so a
// file that is open elsewhere keeps its contents. A new file is held before
// it has its name, so no other program ever opens it first; its write bits
// are not asked (a umask may give it none: it is still the caller's to
// write); and a create that fails leaves nothing of it. Fails with
// is_directory, read_only (an existing file), locked, not_found (missing
// directory), denied, too_long or io.
Errc create(const std::string& path, Handle& out, OpenInfo& info);

// Creates a file that is not there yet, for reading and writing,
// exclusively. Fails with exists when the name is taken by anything, so a
// file that someone else has just created is never emptied. Otherwise as
// create.
Errc create_new(const std::string& path, Handle& out, OpenInfo& info);

// Reads up to n bytes at offset. got < n means the end of the file was
// reached (or, under a test, a short read): got == 0 only at the end.
Errc read_at(Handle h, std::int64_t offset, void* buf, std::size_t n, std::size_t& got);

// Writes up to n bytes at offset; put may be less than n (the caller loops).
Errc write_at(Handle h, std::int64_t offset, const void* buf, std::size_t n, std::size_t& put);

// Copies up to n bytes from one file to another at the given offsets, in the
// kernel where the system can. copied < n is allowed; 0 means the source
// ended.
Errc copy_range(Handle from, std::int64_t from_offset, Handle to, std::int64_t to_offset,
                std::size_t n, std::size_t& copied);

// Gives the file held under `to` the permission bits of the file held
// under `from`, so that a file written anew in place of another keeps who
// may read and write it (whatever the process's umask). Where the system
// has no such bits, or they cannot be changed, it does nothing.
Errc keep_permissions(Handle from, Handle to);

// Flushes the file's data to stable storage.
Errc sync(Handle h);

// Closes the handle and releases its lock. The handle is gone even when this
// reports a failure.
Errc close(Handle h);

// Renames the file held open under h, which the name `from` leads to, to
// `to`, never replacing: exists when `to` is taken, not_found when `from`
// no longer leads to that file. Only the holder of a file moves it, so
// nobody else can have moved or replaced it meanwhile; where other machines
// do not see the hold (locks_seen_by_all), a file found under `from` after
// the move that is another version than the one held goes back, nothing
// moved, and the answer is not_found. Afterwards h reads the file that `to`
// names.
Errc rename_held(Handle h, const std::string& from, const std::string& to);

// Deletes the name `path` of the file held open under h (the file itself
// goes once it is closed); not_found when the name no longer leads to it.
Errc remove_held(Handle h, const std::string& path);

// Renames a file over an existing target in one step. The target is
// replaced as a name: a link there goes, and the file it leads to (or a
// hard-linked twin) is not touched.
Errc rename_replace(const std::string& from, const std::string& to);

// Whether what a path names may be replaced by a rename onto it, asked
// before a new file is written for that name: ok when nothing is there or a
// link is (a link is replaced as a name, never followed); read_only for a
// file marked read-only, locked for a file open elsewhere, is_directory for
// a directory, device, pipe or socket. present is the identity of the file
// under the name (for a link, of the file the link leads to), whatever the
// answer, and all zero when there is none. The file is not changed.
Errc replaceable(const std::string& path, FileId& present);

// The file a path leads to when its last part is a symbolic link, followed
// link by link (a relative link is taken from the link's own directory);
// the path itself when it is no link, or when the system has none. The
// target need not exist. Fails with io on a loop of links.
Errc resolve_link(const std::string& path, std::string& target);

Errc remove(const std::string& path);

// Flushes the directory that holds the path's last part, so that the names
// created, renamed and deleted in it so far survive a power loss. Only the
// directory's own entries are flushed, not the files' bytes (see sync).
Errc sync_directory_of(const std::string& path);

// Whether a lookup of the path finds anything: a file, a directory, or for a
// path whose last part holds '*' or '?', any matching item. False for the
// empty path and for a path that ends in a separator.
Errc exists(const std::string& path, bool& found);

// Identity, size and kind of what a path names (a link is followed),
// without opening it for reading or writing. not_found when nothing is
// there.
Errc identity_of(const std::string& path, OpenInfo& info);

// Lists the directory part of a pattern whose last part may hold '*' and '?'
// (the only wildcards). Every item comes back, hidden ones and directories
// included, except "." and "..", in the order the system yields them.
class Listing {
public:
    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing();

    // Starts the listing. A directory that does not exist lists nothing.
    Errc open(const std::string& pattern);
    // The next matching name; done is set when there is none left.
    Errc next(std::string& name, bool& done);

private:
    void* state_ = nullptr;
};

// Whether the file is held open by anyone who would keep this layer's
// exclusive open out (its own exclusive opens, and on Windows any handle
// that reads or writes the file, a scanner's look that shares reading
// included): locked when it is, ok when nobody holds it, not_found when there
// is no file. Looks once and never waits. The look itself holds the file for
// an instant, which an exclusive open meeting it rides out by trying again.
Errc probe(const std::string& path);

// Whether the locks of this layer on files beside path are seen by every
// program that can reach those files. False on file systems that other
// machines reach too without seeing this machine's locks (network shares,
// FUSE): a file that nobody here holds may be in use there all the same.
bool locks_seen_by_all(const std::string& path);

// Sleeps for the given time. Used only between tries of a call that met a
// file in use.
Errc pause(unsigned milliseconds);

// The budget of waiting for files in use: the same fixed schedule of
// pauses, about 1.5 s in all, in every build. One call of the library has
// one budget however many held files it meets (see CallBudget); the time is
// the sum of the pauses asked for, so that a test that makes pauses return
// at once still sees the budget run out after the same tries.
class Patience {
public:
    struct Budget {
        unsigned step = 0;
        unsigned spent_ms = 0;
    };

    // Draws on the budget of the call running on this thread, or, outside
    // any call, on a budget of its own.
    Patience();
    Patience(const Patience&) = delete;
    Patience& operator=(const Patience&) = delete;

    // Sleeps the next pause of the schedule and returns true; returns false
    // at once when the budget is spent.
    bool wait();
    // Sleeps this long, out of the same budget, before another look at a
    // file; false at once when the budget is spent.
    bool look(unsigned ms);

private:
    Budget own_;
    Budget* budget_;
};

// Marks one call of the library on this thread: every Patience made while it
// lives draws on one budget. A CallBudget made within another adds nothing
// (the outer call's budget goes on), unless it is `fresh`: a roll-back gets
// a whole budget of its own, so that putting the archive back never fails
// for a budget that the call itself spent.
class CallBudget {
public:
    explicit CallBudget(bool fresh = false);
    CallBudget(const CallBudget&) = delete;
    CallBudget& operator=(const CallBudget&) = delete;
    ~CallBudget();

private:
    Patience::Budget budget_;
    Patience::Budget* outer_;
    bool active_;
};

// Waits, within the budget, while someone holds the file open. not_found:
// there is no file (or it went away while waiting); ok: the file is there
// and nobody holds it, also after a few short looks (tens of milliseconds,
// out of the budget while it lasts), so a holder caught between two steps
// is not mistaken for none; locked: still held when the budget ran out.
Errc wait_while_held(const std::string& path, Patience& patience);

// The library-wide lock that makes calls of the exports run one after
// another when a host calls them from several threads at once. It needs no
// set-up: nothing runs when the library is loaded, and no thread is
// started.
void lock_calls();
void unlock_calls();

// Splits a '/'-separated path or pattern into the directory to open ("."
// when there is none) and its last component.
void split_pattern(const std::string& pattern, std::string& dir, std::string& last);

// Whether a name matches a pattern in which only '*' and '?' are wildcards.
bool wildcard_match(const char* pattern, const char* name);

// Whether the system stores a file under exactly this name (no directory
// part): false for a name it would store as another, so that two names
// would reach one file (on Windows, a name that ends in a dot or a space,
// which the system drops).
bool keeps_name(const std::string& name);

// The characters that end a file's name in a path on this system: "/" on
// POSIX; on Windows also '\\' and ':' (a drive, or a stream of a file).
const char* separators();

}  // namespace pelquor::platform
