// The model behind the memory disk, and how its files meet:
//
//   disk.cpp        names, the journal of unflushed namespace changes, the
//                   bytes of files and the handles open on them
//   rules.cpp       the two rule sets (memfs::Personality): where the POSIX
//                   and the Windows layer meet their systems differently
//   fs_memory.cpp   the file-system layer (platform/fs.hpp) over the model,
//                   one function per call, asking the rules where they differ
//   memfs.cpp       the test-facing side (memfs.hpp)
//   power_loss.cpp  the disks a power loss could leave
//
// Names live in one table from absolute path to node; a node is shared by its
// name, by open handles and by the journal of unflushed namespace changes,
// so a deleted or renamed file keeps its bytes for as long as any of them
// still needs it. Only the files of platform/memory/ include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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
    bool open = false;               // held by a handle of this process
    bool held = false;               // held by another program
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

struct Disk {
    Names names;                // as the running system sees them
    Names durable;              // as a power loss would leave them before `pending`
    std::vector<Edit> pending;  // the unflushed changes, in order
    std::uint64_t next_change = 0;
    std::vector<std::pair<Handle, Node>> handles;  // the open ones, a few at a time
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
Handle open_handle(const Node& n, OpenInfo& info);
// Whether the layer's exclusive open of an existing node may go ahead; a
// file marked read-only may still be opened for reading.
Errc openable(const Node& n, bool trailing_slash, bool for_writing = true);

// ---- the two rule sets (rules.cpp) ----

extern memfs::Personality g_personality;
bool windows();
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
