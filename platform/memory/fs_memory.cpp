// The file-system layer over an in-memory disk (see memfs.hpp), for tests
// and fuzzing: the same contract as the POSIX layer, with every state a
// power loss could leave within reach of a test.
//
// Names live in one table from absolute path to node; a node is shared by its
// name, by open handles and by the journal of unflushed namespace changes,
// so a deleted or renamed file keeps its bytes for as long as any of them
// still needs it.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/memory/memfs.hpp"
#include "platform/retry.hpp"

namespace pelquor::platform {

namespace {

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
std::size_t common_prefix(const std::string& a, const std::string& b, std::size_t n) {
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

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && common_prefix(s, prefix, prefix.size()) == prefix.size();
}

struct SamePath {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() == b.size() && common_prefix(a, b, a.size()) == a.size();
    }
};
using Names = std::unordered_map<std::string, Node, std::hash<std::string>, SamePath>;

// Paths in the order of their bytes, as std::string orders them.
bool path_less(const std::string& a, const std::string& b) {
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

Disk& disk() {
    static Disk d;
    return d;
}

std::string_view parent_view(std::string_view abs) {
    std::size_t slash = abs.rfind('/');
    return slash == 0 ? "/" : abs.substr(0, slash);
}

std::string parent_of(const std::string& abs) { return std::string(parent_view(abs)); }

std::string child(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// A path taken apart: its absolute form, and whether it ended with '/'
// (then it can only name a directory).
struct Path {
    std::string abs;
    bool trailing_slash = false;
};

// Resolves a path against the current directory, lexically. Fails with
// not_found for the empty path or when a directory on the way is missing or
// is a file, and with too_long as the system would.
Errc resolve(const std::string& path, Path& out) {
    if (path.empty()) return Errc::not_found;
    if (path.size() > kMaxPath) return Errc::too_long;
    const Names& names = disk().names;
    std::string& abs = out.abs;
    abs.clear();
    // Appends the parts of p to abs ("" stands for the root).
    auto walk = [&](const std::string& p, bool check) -> Errc {
        std::size_t i = 0;
        while (i < p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            std::size_t len = j - i;
            if (len > kMaxComponent) return Errc::too_long;
            if (len == 2 && p[i] == '.' && p[i + 1] == '.') {
                abs.resize(abs.empty() ? 0 : abs.rfind('/'));
            } else if (len > 0 && !(len == 1 && p[i] == '.')) {
                // What lies on the way must be a directory.
                if (check && !abs.empty()) {
                    auto it = names.find(abs);
                    if (it == names.end() || !it->second->dir) return Errc::not_found;
                }
                abs += '/';
                abs.append(p, i, len);
            }
            i = j + 1;
        }
        return Errc::ok;
    };
    if (path[0] != '/') {
        Errc e = walk(disk().cwd, false);
        if (e != Errc::ok) return e;
    }
    Errc e = walk(path, true);
    if (e != Errc::ok) return e;
    if (abs.empty()) abs = "/";
    out.trailing_slash = path.back() == '/' || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0);
    return Errc::ok;
}

Node find(const std::string& abs) {
    auto it = disk().names.find(abs);
    return it == disk().names.end() ? nullptr : it->second;
}

// A namespace change is made by taking a number and setting its names
// one after another: each applies at once and stays in the journal until a
// flush of its directory makes the whole change durable.
std::uint64_t begin_change() { return disk().next_change++; }

void set_name(std::uint64_t change, const std::string& path, Node node) {
    Disk& d = disk();
    ++d.generation;
    if (node)
        d.names[path] = node;
    else
        d.names.erase(path);
    d.pending.push_back(Edit{path, std::move(node), change});
}

// The names at and below a path with their nodes (a directory moves with
// everything in it).
std::vector<std::pair<std::string, Node>> subtree(const std::string& abs) {
    std::vector<std::pair<std::string, Node>> out;
    const Names& names = disk().names;
    auto it = names.find(abs);
    if (it == names.end()) return out;
    out.emplace_back(*it);
    std::string prefix = abs == "/" ? "/" : abs + "/";
    for (const auto& entry : names)
        if (entry.first != abs && starts_with(entry.first, prefix)) out.emplace_back(entry);
    std::sort(out.begin() + 1, out.end(), [](const auto& x, const auto& y) { return path_less(x.first, y.first); });
    return out;
}

// The names directly inside a directory, in the order of their bytes.
std::vector<std::string> children(const std::string& dir) {
    std::vector<std::string> out;
    const Names& names = disk().names;
    std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const auto& entry : names) {
        if (entry.first == "/" || !starts_with(entry.first, prefix)) continue;
        std::string rest = entry.first.substr(prefix.size());
        if (rest.find('/') == std::string::npos) out.push_back(rest);
    }
    std::sort(out.begin(), out.end(), path_less);
    return out;
}

void mark_written(Inode& f, std::int64_t offset, std::size_t n) {
    if (n == 0) return;
    auto first = static_cast<std::size_t>(offset) / memfs::kSector;
    auto last = (static_cast<std::size_t>(offset) + n - 1) / memfs::kSector;
    for (std::size_t s = first; s <= last; ++s) {
        // Writes mostly go on where the last one ended: the sector is then
        // the last one marked or one after it, and goes at the end.
        if (!f.dirty.empty() && f.dirty.back() >= s) {
            auto at = std::lower_bound(f.dirty.begin(), f.dirty.end(), s);
            if (*at != s) f.dirty.insert(at, s);
        } else {
            f.dirty.push_back(s);
        }
    }
}

// A write of nothing changes nothing, not even the length, as on POSIX.
void put_bytes(Inode& f, std::int64_t offset, const void* buf, std::size_t n) {
    if (n == 0) return;
    auto at = static_cast<std::size_t>(offset);
    if (f.data.size() < at + n) f.data.resize(at + n, '\0');
    std::copy_n(static_cast<const char*>(buf), n, f.data.begin() + static_cast<std::ptrdiff_t>(at));
    mark_written(f, offset, n);
}

Node handle_node(Handle h) {
    for (const auto& [handle, node] : disk().handles)
        if (handle == h) return node;
    return nullptr;
}

Handle open_handle(const Node& n, OpenInfo& info) {
    n->open = true;
    ++disk().generation;
    Handle h = disk().next_handle++;
    disk().handles.emplace_back(h, n);
    info.size = static_cast<std::int64_t>(n->data.size());
    info.id = FileId{1, n->ino};
    return h;
}

Errc openable(const Node& n, bool trailing_slash) {
    if (n->dir) return Errc::is_directory;
    if (trailing_slash) return Errc::not_found;
    if (n->read_only) return Errc::read_only;
    if (n->open || n->held) return Errc::locked;
    return Errc::ok;
}

struct ListState {
    bool open = false;  // the directory was there
    std::vector<std::string> names;
    std::size_t next = 0;
    std::string pattern;
};

}  // namespace

namespace {

// Each try of a call that may meet a file in use goes through the same
// retry policy as on a real disk, so that every build behaves alike under
// the fault seam.
template <class Try>
Errc patiently(Call call, Try&& try_once) {
    return retry_while_locked(call, std::forward<Try>(try_once));
}

Errc open_existing_once(const std::string& path, Handle& out, OpenInfo& info) {
    Path p;
    Errc e = resolve(path, p);
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (!n) return Errc::not_found;
    e = openable(n, p.trailing_slash);
    if (e != Errc::ok) return e;
    out = open_handle(n, info);
    return Errc::ok;
}

// Creates a file, or with `fresh_only` refuses any name already taken.
Errc create_once(const std::string& path, Handle& out, OpenInfo& info, bool fresh_only) {
    Path p;
    Errc e = resolve(path, p);
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (n) {
        if (fresh_only) return Errc::exists;
        e = openable(n, p.trailing_slash);
        if (e != Errc::ok) return e;
        if (!n->data.empty()) n->data.clear();
        out = open_handle(n, info);
        return Errc::ok;
    }
    if (p.trailing_slash) return Errc::is_directory;
    Node parent = find(parent_of(p.abs));
    if (!parent || !parent->dir) return Errc::not_found;
    n = disk().fresh(false);
    set_name(begin_change(), p.abs, n);
    out = open_handle(n, info);
    return Errc::ok;
}

}  // namespace

Errc open_existing(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    info = OpenInfo{};
    return patiently(Call::open_existing, [&] { return open_existing_once(path, out, info); });
}

Errc create(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    info = OpenInfo{};
    return patiently(Call::create, [&] { return create_once(path, out, info, false); });
}

Errc create_new(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    info = OpenInfo{};
    return patiently(Call::create, [&] { return create_once(path, out, info, true); });
}

Errc read_at(Handle h, std::int64_t offset, void* buf, std::size_t n, std::size_t& got) {
    got = 0;
    Fault f = fault_for(Call::read);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    Node node = handle_node(h);
    if (!node || offset < 0) return Errc::io;
    auto at = static_cast<std::size_t>(offset);
    if (at >= node->data.size()) return Errc::ok;
    got = std::min(n, node->data.size() - at);
    std::copy_n(node->data.begin() + static_cast<std::ptrdiff_t>(at), got, static_cast<char*>(buf));
    return Errc::ok;
}

Errc write_at(Handle h, std::int64_t offset, const void* buf, std::size_t n, std::size_t& put) {
    put = 0;
    Fault f = fault_for(Call::write);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    Node node = handle_node(h);
    if (!node || offset < 0) return Errc::io;
    put_bytes(*node, offset, buf, n);
    put = n;
    return Errc::ok;
}

Errc copy_range(Handle from, std::int64_t from_offset, Handle to, std::int64_t to_offset, std::size_t n,
                std::size_t& copied) {
    copied = 0;
    Fault f = fault_for(Call::copy);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::short_io) n = shortened(n);
    Node src = handle_node(from);
    Node dst = handle_node(to);
    if (!src || !dst || from_offset < 0 || to_offset < 0) return Errc::io;
    auto at = static_cast<std::size_t>(from_offset);
    if (at >= src->data.size()) return Errc::ok;
    std::size_t k = std::min(n, src->data.size() - at);
    if (src != dst) {
        put_bytes(*dst, to_offset, src->data.data() + at, k);
    } else {
        // Through a copy: the write may move the bytes it reads.
        std::string bytes = src->data.substr(at, k);
        put_bytes(*dst, to_offset, bytes.data(), k);
    }
    copied = k;
    return Errc::ok;
}

Errc sync(Handle h) {
    if (fault_for(Call::sync) == Fault::fail) return Errc::injected;
    Node node = handle_node(h);
    if (!node) return Errc::io;
    node->flushed = node->data;
    node->dirty.clear();
    return Errc::ok;
}

Errc close(Handle h) {
    Fault f = fault_for(Call::close);
    Node node = handle_node(h);
    if (!node) return Errc::io;
    node->open = false;
    ++disk().generation;
    auto& handles = disk().handles;
    handles.erase(std::find_if(handles.begin(), handles.end(), [&](const auto& o) { return o.first == h; }));
    return f == Fault::fail ? Errc::injected : Errc::ok;
}

namespace {

Errc rename_to(const std::string& from, const std::string& to, bool replace) {
    Path a, b;
    Errc e = resolve(from, a);
    if (e != Errc::ok) return e;
    e = resolve(to, b);
    if (e != Errc::ok) return e;
    Node n = find(a.abs);
    if (!n || (a.trailing_slash && !n->dir)) return Errc::not_found;
    Node parent = find(parent_of(b.abs));
    if (!parent || !parent->dir) return Errc::not_found;
    if (a.abs == b.abs) return replace ? Errc::ok : Errc::exists;
    if (n->dir && b.abs.compare(0, a.abs.size() + 1, a.abs + "/") == 0) return Errc::denied;
    Node target = find(b.abs);
    if (target) {
        if (!replace) return Errc::exists;
        if (target->dir && !n->dir) return Errc::is_directory;
        if (!target->dir && n->dir) return Errc::not_found;
        if (target->dir && !children(b.abs).empty()) return Errc::exists;
    }
    // The old names go first, so that no removal undoes a name just set.
    std::vector<std::pair<std::string, Node>> moved = subtree(a.abs);
    std::uint64_t change = begin_change();
    for (const auto& [old, node] : moved) set_name(change, old, nullptr);
    for (const auto& [old, node] : moved) set_name(change, b.abs + old.substr(a.abs.size()), node);
    return Errc::ok;
}

}  // namespace

namespace {

// Whether a name leads to the file held open under h.
bool names_held(Handle h, const std::string& path) {
    Path p;
    if (resolve(path, p) != Errc::ok) return false;
    Node n = find(p.abs);
    return n && n == handle_node(h);
}

}  // namespace

Errc rename_held(Handle h, const std::string& from, const std::string& to) {
    return patiently(Call::rename, [&] { return names_held(h, from) ? rename_to(from, to, false) : Errc::not_found; });
}

Errc rename_replace(const std::string& from, const std::string& to) {
    return patiently(Call::rename, [&] { return rename_to(from, to, true); });
}

namespace {

Errc remove_once(const std::string& path) {
    Path p;
    Errc e = resolve(path, p);
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (!n) return Errc::not_found;
    if (n->dir) return Errc::is_directory;
    if (p.trailing_slash) return Errc::not_found;
    set_name(begin_change(), p.abs, nullptr);
    return Errc::ok;
}

}  // namespace

Errc remove(const std::string& path) {
    return patiently(Call::remove, [&] { return remove_once(path); });
}

Errc remove_held(Handle h, const std::string& path) {
    return patiently(Call::remove, [&] { return names_held(h, path) ? remove_once(path) : Errc::not_found; });
}

namespace {
bool g_locks_seen_by_all = true;
}  // namespace

bool locks_seen_by_all(const std::string&) { return g_locks_seen_by_all; }

Errc probe(const std::string& path) {
    Fault f = fault_for(Call::probe);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::busy) return Errc::locked;
    Path p;
    Errc e = resolve(path, p);
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (!n) return Errc::not_found;
    return n->open || n->held ? Errc::locked : Errc::ok;
}

namespace {
void (*g_pause_handler)(unsigned milliseconds) = nullptr;
}  // namespace

// Nothing on the memory disk changes while the process waits (another
// program's hold ends only when a test releases it), so a pause takes no
// time: a call that meets a held file runs through its tries at once. A
// test that plays several programs on one disk takes the pause over and
// lets the others run meanwhile, in time of its own.
Errc pause(unsigned milliseconds) {
    if (fault_for(Call::pause) == Fault::fail) return Errc::injected;
    if (g_pause_handler) g_pause_handler(milliseconds);
    return Errc::ok;
}

Errc sync_directory_of(const std::string& path) {
    if (fault_for(Call::sync_dir) == Fault::fail) return Errc::injected;
    std::string dir, last;
    split_pattern(path, dir, last);
    Path p;
    Errc e = resolve(dir, p);
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (!n) return Errc::not_found;
    if (!n->dir) return Errc::not_found;
    // Every change that touched the directory becomes durable, in order;
    // the others stay in the journal, in their order.
    Disk& d = disk();
    std::vector<Edit>& journal = d.pending;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < journal.size();) {
        std::size_t end = i;
        bool touches = false;
        for (; end < journal.size() && journal[end].change == journal[i].change; ++end)
            touches = touches || parent_view(journal[end].path) == p.abs;
        for (; i < end; ++i) {
            Edit& edit = journal[i];
            if (!touches) {
                if (kept != i) journal[kept] = std::move(edit);
                ++kept;
            } else if (edit.node) {
                d.durable[edit.path] = edit.node;
            } else {
                d.durable.erase(edit.path);
            }
        }
    }
    journal.resize(kept);
    return Errc::ok;
}

Errc exists(const std::string& path, bool& found) {
    found = false;
    if (fault_for(Call::exists) == Fault::fail) return Errc::injected;
    if (path.empty() || path.back() == '/') return Errc::ok;
    std::string dir, last;
    split_pattern(path, dir, last);
    Path p;
    if (last.find_first_of("*?") == std::string::npos) {
        if (resolve(path, p) != Errc::ok) return Errc::ok;
        Node n = find(p.abs);
        found = n && (n->dir || !p.trailing_slash);
        return Errc::ok;
    }
    // A wildcard lookup finds whatever the directory holds that matches,
    // "." and ".." included, as a directory search does.
    if (resolve(dir, p) != Errc::ok) return Errc::ok;
    Node d = find(p.abs);
    if (!d || !d->dir) return Errc::ok;
    std::vector<std::string> names = children(p.abs);
    names.push_back(".");
    names.push_back("..");
    for (const std::string& n : names)
        if (wildcard_match(last.c_str(), n.c_str())) {
            found = true;
            break;
        }
    return Errc::ok;
}

Errc identity_of(const std::string& path, OpenInfo& info) {
    info = OpenInfo{};
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    Path p;
    Errc e = resolve(path, p);
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (!n || (p.trailing_slash && !n->dir)) return Errc::not_found;
    info.id = FileId{1, n->ino};
    info.size = static_cast<std::int64_t>(n->data.size());
    info.regular = !n->dir;
    return Errc::ok;
}

Errc replaceable(const std::string& path, FileId& present) {
    present = FileId{};
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    Path p;
    Errc e = resolve(path, p);
    if (e == Errc::not_found) return Errc::ok;
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (!n) return Errc::ok;
    present = FileId{1, n->ino};
    if (n->dir) return Errc::is_directory;
    if (n->read_only) return Errc::read_only;
    if (n->open || n->held) return Errc::locked;
    return Errc::ok;
}

// The memory disk has no links: every path leads to itself.
Errc resolve_link(const std::string& path, std::string& target) {
    target = path;
    if (fault_for(Call::identity) == Fault::fail) return Errc::injected;
    return Errc::ok;
}

Listing::~Listing() { delete static_cast<ListState*>(state_); }

Errc Listing::open(const std::string& pattern) {
    if (fault_for(Call::list_open) == Fault::fail) return Errc::injected;
    auto* s = new ListState;
    state_ = s;
    std::string dir;
    split_pattern(pattern, dir, s->pattern);
    Path p;
    Errc e = resolve(dir, p);
    // A directory that is not there simply lists nothing.
    if (e == Errc::not_found) return Errc::ok;
    if (e != Errc::ok) return e;
    Node d = find(p.abs);
    if (!d || !d->dir) return Errc::ok;
    s->open = true;
    s->names = children(p.abs);
    return Errc::ok;
}

Errc Listing::next(std::string& name, bool& done) {
    done = true;
    auto* s = static_cast<ListState*>(state_);
    if (!s || !s->open) return Errc::ok;
    if (fault_for(Call::list_next) == Fault::fail) return Errc::injected;
    while (s->next < s->names.size()) {
        const std::string& n = s->names[s->next++];
        if (!wildcard_match(s->pattern.c_str(), n.c_str())) continue;
        name = n;
        done = false;
        return Errc::ok;
    }
    return Errc::ok;
}

// Names are kept as they are, as on POSIX systems.
bool keeps_name(const std::string&) { return true; }

}  // namespace pelquor::platform

// ---- the test-facing side ----

namespace pelquor::memfs {

namespace {

using platform::Errc;
using platform::Node;

[[noreturn]] void refuse(const std::string& what, const std::string& path) {
    throw std::runtime_error("memory disk: " + what + ": " + path);
}

std::string must_resolve(const std::string& path) {
    platform::Path p;
    if (platform::resolve(path, p) != Errc::ok) refuse("no such directory on the way", path);
    return p.abs;
}

// What a path names now, or nothing.
Node node_at(const std::string& path) {
    platform::Path p;
    if (platform::resolve(path, p) != Errc::ok) return nullptr;
    return platform::find(p.abs);
}

// Sets a name now and durably, as if its directory had been flushed.
void set_durable(const std::string& abs, Node n) {
    auto& d = platform::disk();
    if (n) {
        d.names[abs] = n;
        d.durable[abs] = n;
    } else {
        d.names.erase(abs);
        d.durable.erase(abs);
    }
}

}  // namespace

void reset() { platform::disk() = platform::Disk(); }

void make_dirs(const std::string& path) {
    std::string abs;
    {
        // Resolve lexically without requiring the directories on the way.
        std::string full = path.empty() || path[0] == '/' ? path : platform::disk().cwd + "/" + path;
        std::vector<std::string> parts;
        std::size_t i = 0;
        while (i <= full.size()) {
            std::size_t j = full.find('/', i);
            if (j == std::string::npos) j = full.size();
            std::string part = full.substr(i, j - i);
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = j + 1;
        }
        abs = "/";
        for (const std::string& part : parts) {
            abs = platform::child(abs, part);
            Node n = platform::find(abs);
            if (n && !n->dir) refuse("a file is in the way", abs);
            if (!n) set_durable(abs, platform::disk().fresh(true));
        }
    }
}

void write_file(const std::string& path, const std::string& bytes) {
    std::string abs = must_resolve(path);
    Node parent = platform::find(platform::parent_of(abs));
    if (!parent || !parent->dir) refuse("no such directory", path);
    Node n = platform::find(abs);
    if (n && n->dir) refuse("a directory is in the way", path);
    if (!n) {
        n = platform::disk().fresh(false);
        set_durable(abs, n);
    }
    n->data = bytes;
    n->flushed = bytes;
    n->dirty.clear();
}

bool read_file(const std::string& path, std::string& bytes) {
    bytes.clear();
    Node n = node_at(path);
    if (!n || n->dir) return false;
    bytes.assign(n->data);
    return true;
}

std::optional<std::string> read_file(const std::string& path) {
    std::string bytes;
    if (!read_file(path, bytes)) return std::nullopt;
    return bytes;
}

bool is_file(const std::string& path) {
    Node n = node_at(path);
    return n && !n->dir;
}

bool is_dir(const std::string& path) {
    Node n = node_at(path);
    return n && n->dir;
}

std::vector<std::string> list(const std::string& dir) {
    if (!is_dir(dir)) return {};
    return platform::children(must_resolve(dir));
}

void remove_all(const std::string& path) {
    platform::Path p;
    if (platform::resolve(path, p) != Errc::ok) return;
    if (p.abs == "/") refuse("the root cannot be removed", path);
    for (const auto& [name, node] : platform::subtree(p.abs)) set_durable(name, nullptr);
}

void set_read_only(const std::string& path, bool read_only) {
    platform::Path p;
    if (platform::resolve(path, p) != Errc::ok) refuse("no such file", path);
    Node n = platform::find(p.abs);
    if (!n) refuse("no such file", path);
    n->read_only = read_only;
}

void set_cwd(const std::string& dir) {
    if (!is_dir(dir)) refuse("no such directory", dir);
    platform::disk().cwd = must_resolve(dir);
}

std::string cwd() { return platform::disk().cwd; }

bool hold(const std::string& path) {
    platform::Path p;
    if (platform::resolve(path, p) != Errc::ok) return false;
    Node n = platform::find(p.abs);
    if (!n || n->dir || n->open || n->held) return false;
    n->held = true;
    ++platform::disk().generation;
    return true;
}

void release(const std::string& path) {
    platform::Path p;
    if (platform::resolve(path, p) != Errc::ok) return;
    if (Node n = platform::find(p.abs)) {
        n->held = false;
        ++platform::disk().generation;
    }
}

std::size_t open_handles() { return platform::disk().handles.size(); }

void set_pause_handler(void (*handler)(unsigned milliseconds)) { platform::g_pause_handler = handler; }

void set_locks_seen_by_all(bool seen) { platform::g_locks_seen_by_all = seen; }

std::uint64_t generation() { return platform::disk().generation; }

void flush_all() {
    auto& d = platform::disk();
    for (auto& [name, n] : d.names) {
        // A file with no unflushed write holds its flushed bytes already.
        if (!n->unflushed()) continue;
        n->flushed = n->data;
        n->dirty.clear();
    }
    d.durable = d.names;
    d.pending.clear();
}

Image image() {
    Image img;
    for (const auto& [name, n] : platform::disk().names)
        img.items[name] = n->dir ? std::nullopt : std::optional<std::string>(n->data);
    return img;
}

void load(const Image& img) {
    reset();
    for (const auto& [name, bytes] : img.items) {
        if (name == "/") continue;
        Node n = platform::disk().fresh(!bytes.has_value());
        if (bytes) {
            n->data = *bytes;
            n->flushed = *bytes;
        }
        set_durable(name, n);
    }
}

namespace {

// The bytes a power loss could leave of one file: its length as flushed or
// as written, and of the sectors written since the flush, those in `kept`.
std::string survivor(const platform::Inode& f, std::size_t length, const std::vector<std::size_t>& kept) {
    std::string out = f.flushed;
    out.resize(length, '\0');
    for (std::size_t s : kept) {
        std::size_t begin = s * kSector;
        std::size_t end = std::min((s + 1) * kSector, length);
        for (std::size_t i = begin; i < end; ++i) out[i] = i < f.data.size() ? f.data[i] : '\0';
    }
    return out;
}

std::vector<std::string> file_states(const platform::Inode& f, const CrashLimits& limits, std::mt19937& rng) {
    if (!f.unflushed()) return {f.data};
    std::vector<std::size_t> sectors(f.dirty.begin(), f.dirty.end());
    std::vector<std::vector<std::size_t>> subsets;
    auto pick = [&](const std::vector<bool>& mask) {
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < sectors.size(); ++i)
            if (mask[i]) kept.push_back(sectors[i]);
        subsets.push_back(std::move(kept));
    };
    if (sectors.size() <= limits.sectors_enumerated) {
        for (std::size_t m = 0; m < (std::size_t{1} << sectors.size()); ++m) {
            std::vector<bool> mask(sectors.size());
            for (std::size_t i = 0; i < sectors.size(); ++i) mask[i] = ((m >> i) & 1) != 0;
            pick(mask);
        }
    } else {
        pick(std::vector<bool>(sectors.size(), false));
        pick(std::vector<bool>(sectors.size(), true));
        std::bernoulli_distribution coin(0.5);
        for (std::size_t k = 0; k < limits.samples; ++k) {
            std::vector<bool> mask(sectors.size());
            for (std::size_t i = 0; i < sectors.size(); ++i) mask[i] = coin(rng);
            pick(mask);
        }
    }
    std::set<std::string> seen;
    std::vector<std::string> out;
    for (std::size_t length : {f.flushed.size(), f.data.size()})
        for (const auto& kept : subsets) {
            std::string s = survivor(f, length, kept);
            if (seen.insert(s).second) out.push_back(std::move(s));
        }
    return out;
}

}  // namespace

bool durably_holds(const std::string& path, const std::string& bytes) {
    platform::Path p;
    if (platform::resolve(path, p) != Errc::ok) return false;
    const auto& d = platform::disk();
    auto it = d.durable.find(p.abs);
    if (it == d.durable.end() || it->second != platform::find(p.abs)) return false;
    for (const auto& edit : d.pending)
        if (edit.path == p.abs) return false;
    const platform::Inode& f = *it->second;
    return !f.dir && !f.unflushed() && f.data == bytes;
}

std::vector<Image> crash_states(const CrashLimits& limits) {
    const auto& d = platform::disk();
    std::mt19937 rng(limits.seed);
    std::set<std::map<std::string, std::optional<std::string>>> seen;
    std::vector<Image> out;
    // In the order of their paths, so that the sampling takes its subsets
    // in the same order on every run.
    std::map<std::string, platform::Node> names(d.durable.begin(), d.durable.end());
    // The names as the first k changes of the journal leave them, for
    // every k from none to all.
    for (std::size_t next = 0;;) {
        // Each named file's possible bytes; the states of several files
        // are paired, the i-th with the i-th.
        std::map<std::string, std::vector<std::string>> choices;
        std::size_t widest = 1;
        Image base;
        for (const auto& [name, n] : names) {
            if (n->dir) {
                base.items[name] = std::nullopt;
                continue;
            }
            choices[name] = file_states(*n, limits, rng);
            widest = std::max(widest, choices[name].size());
        }
        for (std::size_t i = 0; i < widest; ++i) {
            Image img = base;
            for (const auto& [name, states] : choices) img.items[name] = states[i % states.size()];
            if (seen.insert(img.items).second) out.push_back(std::move(img));
        }
        if (next == d.pending.size()) break;
        const std::uint64_t change = d.pending[next].change;
        for (; next < d.pending.size() && d.pending[next].change == change; ++next) {
            const platform::Edit& e = d.pending[next];
            if (e.node)
                names[e.path] = e.node;
            else
                names.erase(e.path);
        }
    }
    return out;
}

}  // namespace pelquor::memfs
