// The file-system layer over an in-memory disk (see memfs.hpp), for tests
// and fuzzing: the same contract as the POSIX and the Windows layer, with
// every state a power loss could leave within reach of a test. The model it
// works on, and where the two systems' rules differ, are in model.hpp.
#include <algorithm>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/memory/model.hpp"
#include "platform/retry.hpp"

namespace pelquor::platform {

using namespace model;

namespace {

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

Errc open_existing_once(const std::string& path, Handle& out, OpenInfo& info, bool for_writing) {
    Path p;
    Errc e = resolve(path, p);
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (!n) return Errc::not_found;
    e = openable(n, p.trailing_slash, for_writing);
    if (e != Errc::ok) return e;
    out = open_handle(n, p.abs, info);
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
        out = open_handle(n, p.abs, info);
        return Errc::ok;
    }
    if (p.trailing_slash) return Errc::is_directory;
    Node parent = find(parent_of(p.abs));
    if (!parent || !parent->dir) return Errc::not_found;
    e = make_new(p.abs, out, info);
    // Taken meanwhile: the next try opens what is there.
    return e == Errc::exists && !fresh_only ? Errc::locked : e;
}

}  // namespace

Errc open_existing(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    info = OpenInfo{};
    return patiently(Call::open_existing, [&] { return open_existing_once(path, out, info, true); });
}

Errc open_read(const std::string& path, Handle& out, OpenInfo& info) {
    out = kNoHandle;
    info = OpenInfo{};
    return patiently(Call::open_existing, [&] { return open_existing_once(path, out, info, false); });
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

Errc keep_permissions(Handle from, Handle to) {
    Node a = handle_node(from);
    Node b = handle_node(to);
    if (!a || !b) return Errc::io;
    b->read_only = a->read_only;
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
    ++disk().generation;
    auto& handles = disk().handles;
    handles.erase(std::find_if(handles.begin(), handles.end(), [&](const OpenFile& o) { return o.handle == h; }));
    return f == Fault::fail ? Errc::injected : Errc::ok;
}

namespace {


}  // namespace

namespace {

// Whether a name leads to the file held open under h, as the layer tells:
// by the numbers the calling machine knows the name and the handle by.
bool names_held(Handle h, const std::string& path) {
    Path p;
    if (resolve(path, p) != Errc::ok) return false;
    Node n = find(p.abs);
    const OpenFile* o = open_file(h);
    return n && o && number_of(p.abs, n) == o->number;
}

}  // namespace

Errc rename_held(Handle h, const std::string& from, const std::string& to) {
    return patiently(Call::rename, [&] {
        if (!names_held(h, from)) return Errc::not_found;
        return share() ? rename_claimed(h, from, to, true) : rename_to(from, to, false);
    });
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
    if (pinned(n)) return Errc::locked;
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

bool model::g_locks_seen_by_all = true;

bool locks_seen_by_all(const std::string&) { return g_locks_seen_by_all && !share(); }

Errc probe(const std::string& path) {
    Fault f = fault_for(Call::probe);
    if (f == Fault::fail) return Errc::injected;
    if (f == Fault::busy) return Errc::locked;
    Path p;
    Errc e = resolve(path, p);
    if (e != Errc::ok) return e;
    Node n = find(p.abs);
    if (!n) return Errc::not_found;
    return seen_held(n) ? Errc::locked : Errc::ok;
}


void (*model::g_pause_handler)(unsigned milliseconds) = nullptr;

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
    info.id = FileId{1, number_of(p.abs, n)};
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
    present = FileId{1, number_of(p.abs, n)};
    if (n->dir) return Errc::is_directory;
    if (n->read_only) return Errc::read_only;
    if (in_use(n)) return Errc::locked;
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

const char* separators() { return "/"; }

}  // namespace pelquor::platform
