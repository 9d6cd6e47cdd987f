// The memory disk's names, journal, bytes and handles (see model.hpp).
#include <algorithm>
#include <cctype>

#include "platform/memory/model.hpp"

namespace pelquor::platform::model {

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

// Resolves a path against the current directory, lexically. Fails with
// not_found for the empty path or when a directory on the way is missing or
// is a file, and with too_long as the system would.
namespace {

bool same_letters(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Windows compares names without regard to case, and keeps the spelling a
// name was given: a path whose last part names something under another
// spelling takes that spelling, so that it reaches the same node.
void spell_as_stored(std::string& abs) {
    const Names& names = disk().names;
    if (names.count(abs)) return;
    for (const auto& entry : names)
        if (same_letters(entry.first, abs)) {
            abs = entry.first;
            return;
        }
}

}  // namespace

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
                if (windows()) spell_as_stored(abs);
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
    forget_number(path);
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

namespace {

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

}  // namespace

// A write of nothing changes nothing, not even the length, as on POSIX.
void put_bytes(Inode& f, std::int64_t offset, const void* buf, std::size_t n) {
    if (n == 0) return;
    auto at = static_cast<std::size_t>(offset);
    if (f.data.size() < at + n) f.data.resize(at + n, '\0');
    std::copy_n(static_cast<const char*>(buf), n, f.data.begin() + static_cast<std::ptrdiff_t>(at));
    mark_written(f, offset, n);
}

OpenFile* open_file(Handle h) {
    for (OpenFile& o : disk().handles)
        if (o.handle == h) return &o;
    return nullptr;
}

Node handle_node(Handle h) {
    OpenFile* o = open_file(h);
    return o ? o->node : nullptr;
}

Handle open_handle(const Node& n, const std::string& abs, OpenInfo& info) {
    ++disk().generation;
    Handle h = disk().next_handle++;
    std::uint64_t number = number_of(abs, n);
    disk().handles.push_back(OpenFile{h, n, machine(), number});
    info.size = static_cast<std::int64_t>(n->data.size());
    info.id = FileId{1, number};
    return h;
}

Errc openable(const Node& n, bool trailing_slash, bool for_writing) {
    if (n->dir) return Errc::is_directory;
    if (trailing_slash) return Errc::not_found;
    if (for_writing && n->read_only) return Errc::read_only;
    if (in_use(n)) return Errc::locked;
    return Errc::ok;
}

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
    if (pinned(n)) return Errc::locked;
    Node target = find(b.abs);
    if (target) {
        if (!replace) return Errc::exists;
        if (pinned(target)) return Errc::locked;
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

}  // namespace pelquor::platform::model
