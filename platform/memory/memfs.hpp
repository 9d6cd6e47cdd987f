// The in-memory file system behind the memory build of the file-system
// layer (platform/memory/, whose files model.hpp introduces), and what
// tests and the fuzz target do with it directly: set up files and
// directories, look at what the library left, play another program that
// holds a file open, and ask which states a power loss could leave on the
// disk.
//
// '/' separates directories, a relative path starts at the current
// directory, and a read-only file refuses every open for writing. The rest
// follows one of two rule sets, the steps of the POSIX and of the Windows
// layer on their systems (see Personality): under the POSIX rules a file
// can be deleted or renamed while it is open anywhere, and a file is
// created and then locked, in two steps another program may run between;
// under the Windows rules a file is created and held in one step, and
// another program's open decides whether it may be renamed or deleted.
//
// The disk keeps two things apart. Each file's bytes as they were at its
// last flush (sync), and the writes made since. And the names in the
// directories as they were when each directory was last flushed, and the
// list of creations, renames and deletions made since. Only what was flushed
// is sure to survive a power loss; see crash_states().
//
// Not thread-safe: one thread at a time drives it. A test may play several
// programs on threads of their own, so long as it hands the disk from one
// to the next (under a lock) and only one runs at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelquor::memfs {

// ---- setting up and looking ----
// These calls change the disk at once and durably (as if flushed), never go
// through the fault seam, and throw std::runtime_error when the path does
// not fit (a missing directory, a file where a directory is needed).

// An empty disk: only the root directory, which is also the current one.
void reset();

// Creates a directory and any missing directory above it.
void make_dirs(const std::string& path);
// Creates or replaces a file with these bytes.
void write_file(const std::string& path, const std::string& bytes);
// The bytes of a file; nullopt when no file is there.
std::optional<std::string> read_file(const std::string& path);
// The same into `bytes`, reusing its memory (for a caller that reads many
// files one after another); false, and `bytes` empty, when no file is there.
bool read_file(const std::string& path, std::string& bytes);
bool is_file(const std::string& path);
bool is_dir(const std::string& path);
// The names in a directory, sorted; empty when it is not there.
std::vector<std::string> list(const std::string& dir);
// Removes a file, or a directory with everything below it; nothing when
// nothing is there.
void remove_all(const std::string& path);
void set_read_only(const std::string& path, bool read_only);

// The directory that relative paths start from.
void set_cwd(const std::string& dir);
std::string cwd();

// Which system's rules the disk follows (see the top of this file). A
// reset keeps the personality: it is the system's, not the disk's.
enum class Personality {
    posix,    // names as given; a holder's lock keeps other locks off, not renames or deletions
    windows,  // sharing per open; a held file is neither renamed nor deleted by others
    // The POSIX layer on a network share whose locks stay with each
    // machine (as sshfs is): the names and bytes are the server's and
    // shared by all; a lock or hold is seen only by the machine that took
    // it (set_machine); no rename refuses a taken name, so the layer claims
    // it by an exclusive create and renames over the claim, in steps of
    // their own; no file can be made without a name; a machine numbers a
    // file by the name it reached it through, and keeps that number for the
    // name whatever another machine puts under it; and the layer answers
    // that its locks are not seen by all.
    share,
};
void set_personality(Personality p);
Personality personality();

// What the disk offers and shows, until the next reset.
// POSIX: whether a file can be made without a name and named once it is
// held (on by default); without it, a fresh file's name is visible before
// its lock is taken.
void set_unnamed_files(bool offered);
// POSIX: whether new files come without any write bit (a umask of 0222, or
// a file system that shows them so).
void set_new_files_read_only(bool read_only);

// How another program's open of a file shares it.
enum class Share {
    nothing,  // POSIX: an exclusive lock; Windows: an open that shares nothing
    reading,  // POSIX: a shared lock; Windows: read access sharing reading only
              // (what virus scanners and indexers hold)
};

// Marks a file as held open by another program: every open of it through
// the layer fails as locked until it is released; under the Windows rules
// it is neither renamed nor deleted, nor replaced by a rename. A look
// (probe) sees the holder, except a shared lock under the POSIX rules.
bool hold(const std::string& path, Share share = Share::nothing);
void release(const std::string& path);

// Whether the layer tells the library that every program sees its holds
// (true, the default: one disk of one machine). False plays a network
// share as one machine sees it: the holds it knows of are its own, and a
// file nobody here holds may be in use on another machine.
void set_locks_seen_by_all(bool seen);

// The machine whose calls and holds follow on the calling thread (0 until
// set): under the share rules each machine sees only its own locks and
// holds, and numbers files by names of its own. A thread keeps its machine
// across resets.
void set_machine(unsigned machine);

// Files opened through the layer and not closed yet.
std::size_t open_handles();

// Called by every pause of the layer that the fault seam lets through, with
// its length, instead of taking no time (nullptr: no time at all). A test
// that plays several programs on one disk, one at a time, uses it to let
// the others run while one waits.
void set_pause_handler(void (*handler)(unsigned milliseconds));

// Grows with every change one program could see of another's work: a name
// created, renamed or deleted, a file opened, closed, held or released.
// Reads and writes of an open file do not count: nobody else can open it.
std::uint64_t generation();

// Flushes every file and every directory: what is there now is what a
// power loss leaves.
void flush_all();

// ---- power loss ----

// A whole disk: every name and every file's bytes.
struct Image {
    // Absolute path -> bytes of a file, or nullopt for a directory.
    std::map<std::string, std::optional<std::string>> items;
};

// The disk as it is now (open files and flush state aside).
Image image();
// Replaces the disk with an image: every file closed and flushed, the
// current directory back at the root.
void load(const Image& image);

struct CrashLimits {
    // A file with more unflushed sectors than this gets sampled subsets of
    // them instead of all of them.
    std::size_t sectors_enumerated = 6;
    // How many subsets a sampled file gets beside keeping all and none.
    std::size_t samples = 64;
    // The seed of the sampling, so that a run can be repeated.
    std::uint32_t seed = 1;
};

// Every disk a power loss at this moment could leave: any prefix of the
// namespace changes made since their directory was last flushed, kept in
// order; and for every file that is still named, its unflushed writes kept,
// lost, or torn at 512-byte sectors (any subset of the sectors they touched),
// its length as flushed or as written. Files whose states multiply are
// combined by pairing the i-th state of each, so the count grows with the
// largest file, not with the product. Duplicates are dropped.
std::vector<Image> crash_states(const CrashLimits& limits = {});

// Whether every disk a power loss could leave now has exactly these bytes
// at path: its name is flushed and no unflushed change touches it, and the
// file has no unflushed writes. Much cheaper than crash_states().
bool durably_holds(const std::string& path, const std::string& bytes);

inline constexpr std::size_t kSector = 512;

}  // namespace pelquor::memfs
