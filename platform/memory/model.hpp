// The model behind the memory disk, and how its files meet:
//
//   disk.cpp        names, the journal of unflushed namespace changes, the
//                   bytes of files and the handles open on them
//   rules.cpp       the rule sets (memfs::Personality): where the POSIX
//                   and the Windows layer meet their systems differently,
//                   and where a network share whose locks stay with each
//                   machine differs from a local disk
//   fs_memory.cpp   the file-system layer (platform/fs.hpp) over the model,
//                   one function per call, asking the rules where they differ
//   memfs.cpp       the test-facing side (memfs.hpp)
//   power_loss.cpp  the disks a power loss could leave
//
// Names live in one table from absolute path to node; a node is shared by its
// name, by open handles and by the journal of unflushed namespace changes,
// so a deleted or renamed file keeps its bytes for as long as any of them
// still needs it. Only the files of platform/memory/ include this header.
//
// Under the share rules several machines reach the one disk: its names and
// bytes are the server's, shared by all, while the locks and the numbers
// that identify files are each machine's own. A handle belongs to the
// machine that opened it; a lock is seen only by that machine (in_use);
// and a machine numbers a file by the name it reached it through, a number
// that stays with the name on that machine until that machine itself
// renames or deletes the name (number_of), as a FUSE mount does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/memory/memfs.hpp"

namespace pelquor::platform::model {

constexpr std::size_t kMaxComponent = 255;
constexpr std::size_t kMaxPath = 4095;

struct Inode {
    bool dir = false;
    std::string data;                // the bytes as written
    std::string flushed;             // the bytes at the last sync
    std::vector<std::size_t> dirty;  // sectors written since the last sync, ascending
    bool read_only = false;
    bool held = false;               // held by another program
    unsigned holder = 0;             // on this machine (memfs::set_machine)
    memfs::Share share = memfs::Share::nothing;  // how that program's open shares the file
    std::uint64_t ino = 0;

    bool unflushed() const { return !dirty.empty() || data.size() != flushed.size(); }
};
using Node = std::shared_ptr<Inode>;
// Paths are looked up by hash, and compared here rather than by memcmp:
// the fuzzer takes every memcmp of the process as a hint of values to try,
// and the disk's own lookups are nothing it should try (they would also
// cost it time on every call).

// How many bytes a and b have in common at the start, up to n: eight at a
// time while they agree, since paths share long beginnings.
inline std::size_t common_prefix(const std::string& a, const std::string& b, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) break;
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

inline bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && common_prefix(s, prefix, prefix.size()) == prefix.size();
}

struct SamePath {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() == b.size() && common_prefix(a, b, a.size()) == a.size();
    }
};
using Names = std::unordered_map<std::string, Node, std::hash<std::string>, SamePath>;

// Paths in the order of their bytes, as std::string orders them.
inline bool path_less(const std::string& a, const std::string& b) {
    std::size_t n = std::min(a.size(), b.size());
    std::size_t i = common_prefix(a, b, n);
    if (i < n) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

// One name that a namespace change set (a null node removes the name). A
// change (a create, a rename, a delete) is one edit or several in a row with
// the same number; it touches the directories its names are in.
struct Edit {
    std::string path;
    Node node;
    std::uint64_t change;
};

// A file open through the layer, by the machine that opened it, and the
// number that machine knew the file by at the open.
struct OpenFile {
    Handle handle;
    Node node;
    unsigned machine;
    std::uint64_t number;
};

struct Disk {
    Names names;                // as the running system sees them
    Names durable;              // as a power loss would leave them before `pending`
    std::vector<Edit> pending;  // the unflushed changes, in order
    std::uint64_t next_change = 0;
    std::vector<OpenFile> handles;  // the open ones, a few at a time
    // Under the share rules: the number each machine gives each name it
    // has looked up.
    std::map<std::pair<unsigned, std::string>, std::uint64_t> numbers;
    std::string cwd = "/";
    Handle next_handle = 3;
    std::uint64_t next_ino = 1;
    // Counts every change another program could see: a name set or
    // removed, a file opened, closed, held or released.
    std::uint64_t generation = 0;
    bool unnamed_files = true;
    bool new_files_read_only = false;

    Disk() {
        Node root = fresh(true);
        names["/"] = root;
        durable["/"] = root;
    }

    Node fresh(bool directory) {
        auto n = std::make_shared<Inode>();
        n->dir = directory;
        n->ino = next_ino++;
        return n;
    }
};

Disk& disk();

// ---- names and bytes (disk.cpp) ----

std::string_view parent_view(std::string_view abs);
std::string parent_of(const std::string& abs);
std::string child(const std::string& dir, const std::string& name);

// A path taken apart: its absolute form, and whether it ended with '/'
// (then it can only name a directory).
struct Path {
    std::string abs;
    bool trailing_slash = false;
};

// Resolves a path against the current directory, lexically. Fails with
// not_found for the empty path or when a directory on the way is missing or
// is a file, and with too_long as the system would.
Errc resolve(const std::string& path, Path& out);
Node find(const std::string& abs);

// A namespace change is made by taking a number and setting its names
// one after another: each applies at once and stays in the journal until a
// flush of its directory makes the whole change durable.
std::uint64_t begin_change();
void set_name(std::uint64_t change, const std::string& path, Node node);
// The names at and below a path with their nodes (a directory moves with
// everything in it).
std::vector<std::pair<std::string, Node>> subtree(const std::string& abs);
// The names directly inside a directory, in the order of their bytes.
std::vector<std::string> children(const std::string& dir);
// Renames, never replacing unless `replace`; another program's open may
// refuse it (pinned).
Errc rename_to(const std::string& from, const std::string& to, bool replace);

// A write of nothing changes nothing, not even the length, as on POSIX.
void put_bytes(Inode& f, std::int64_t offset, const void* buf, std::size_t n);
Node handle_node(Handle h);
OpenFile* open_file(Handle h);
// Opens the node reached through the name `abs` for the calling machine.
Handle open_handle(const Node& n, const std::string& abs, OpenInfo& info);
// Whether the layer's exclusive open of an existing node may go ahead; a
// file marked read-only may still be opened for reading.
Errc openable(const Node& n, bool trailing_slash, bool for_writing = true);

// ---- the rule sets (rules.cpp) ----

extern memfs::Personality g_personality;
bool windows();
// The share rules: locks and file numbers are each machine's own.
bool share();
// The machine the calling thread plays (memfs::set_machine).
unsigned machine();
void set_machine(unsigned m);
// Whether an open of the layer or another program's hold is on the file,
// as the calling machine sees it: every one on a local disk, only its own
// under the share rules.
bool in_use(const Node& n);
// The number the calling machine knows the file under `abs` by: the file's
// own on a local disk; under the share rules the name's on that machine,
// given at its first lookup and kept until that machine renames or deletes
// the name, whatever file another machine puts under it meanwhile.
std::uint64_t number_of(const std::string& abs, const Node& n);
// The calling machine forgets the number of a name it changes.
void forget_number(const std::string& abs);
// Under the share rules: the layer's rename that refuses a taken name,
// made of the steps it takes there: the target claimed by an exclusive
// create, the file renamed over the claim, then the handle pointed at a
// fresh open of the target, unless that finds another version than the
// one held (its size differs). With `put_back` that version is the file
// that `from` led to when it was renamed, and goes back there: not_found.
// Without, `from` led only to the held file (a name nobody else uses), so
// another version came after the rename and stays: exists.
Errc rename_claimed(Handle h, const std::string& from, const std::string& to, bool put_back);
// Whether another program's open keeps the file from being renamed or
// deleted, or replaced by a rename.
bool pinned(const Node& n);
// Whether a look at the file (probe) finds it held.
bool seen_held(const Node& n);
// A new file under the name `abs` (whose directory is there), held by the
// caller as the system's layer makes it; exists when the name is taken.
Errc make_new(const std::string& abs, Handle& out, OpenInfo& info);

// ---- the layer (fs_memory.cpp) ----

// What every pause of the layer calls (memfs::set_pause_handler).
extern void (*g_pause_handler)(unsigned milliseconds);
// What the layer answers to locks_seen_by_all (memfs::set_locks_seen_by_all).
extern bool g_locks_seen_by_all;

}  // namespace pelquor::platform::model
