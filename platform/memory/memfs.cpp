// The test-facing side of the memory disk (memfs.hpp).
#include <stdexcept>

#include "platform/memory/model.hpp"

namespace pelquor::memfs {

namespace model = platform::model;

namespace {

using platform::Errc;
using model::Node;

// Every setup call whose path does not fit ends here, with the call's own words and the path in
// the message, so the call never returns normally.
[[noreturn]] void refuse(const std::string& what, const std::string& path) {
    throw std::runtime_error("memory disk: " + what + ": " + path);
}

// The model's resolve fails on an empty path, on a missing or non-directory part on the way, and
// on a path that is too long; each of these throws here instead of returning a code.
std::string must_resolve(const std::string& path) {
    model::Path p;
    if (model::resolve(path, p) != Errc::ok) refuse("no such directory on the way", path);
    return p.abs;
}

// What a path names now, or nothing.
Node node_at(const std::string& path) {
    // Any resolve failure counts as absence, so the lookups below answer false or nothing instead
    // of throwing.
    model::Path p;
    if (model::resolve(path, p) != Errc::ok) return nullptr;
    return model::find(p.abs);
}

// Sets a name now and durably, as if its directory had been flushed.
void set_durable(const std::string& abs, Node n) {
    // Writes the live and the durable map together and adds no journal edit, so no crash state can
    // lose the change; unlike set_name it leaves the generation as it is.
    auto& d = model::disk();
    if (n) {
        d.names[abs] = n;
        d.durable[abs] = n;
    } else {
        d.names.erase(abs);
        d.durable.erase(abs);
    }
}

}  // namespace

// The personality is kept in g_personality, outside the Disk, which is why a reset keeps it.
void reset() { model::disk() = model::Disk(); }

void make_dirs(const std::string& path) {
    std::string abs;
    {
        // Resolve lexically without requiring the directories on the way.
        std::string full = path.empty() || path[0] == '/' ? path : model::disk().cwd + "/" + path;
        std::vector<std::string> parts;
        std::size_t i = 0;
        // The test uses <= so that the part after the last slash is read: "a/b" yields "a" then
        // "b", and "a/" yields "a" then an empty part, which is skipped.
        while (i <= full.size()) {
            std::size_t j = full.find('/', i);
            if (j == std::string::npos) j = full.size();
            std::string part = full.substr(i, j - i);
            // A ".." at the root is dropped, so "/../x" becomes "/x".
            if (part == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = j + 1;
        }
        // Walks down from the root one part at a time: directories already there are kept, and
        // each missing one is made at once and durably.
        abs = "/";
        for (const std::string& part : parts) {
            abs = model::child(abs, part);
            Node n = model::find(abs);
            if (n && !n->dir) refuse("a file is in the way", abs);
            if (!n) set_durable(abs, model::disk().fresh(true));
        }
    }
}

void write_file(const std::string& path, const std::string& bytes) {
    std::string abs = must_resolve(path);
    // must_resolve checked only the directories above the parent, so the parent itself is checked
    // here.
    Node parent = model::find(model::parent_of(abs));
    if (!parent || !parent->dir) refuse("no such directory", path);
    Node n = model::find(abs);
    if (n && n->dir) refuse("a directory is in the way", path);
    // An existing file keeps its node, so a handle already open on it reads the new bytes.
    if (!n) {
        n = model::disk().fresh(false);
        set_durable(abs, n);
    }
    n->data = bytes;
    // Setting the flushed bytes and clearing the dirty sectors leaves no crash state that tears or
    // loses the file.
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
    // Checking first makes a missing directory give an empty list instead of the throw in
    // must_resolve.
    if (!is_dir(dir)) return {};
    return model::children(must_resolve(dir));
}

void remove_all(const std::string& path) {
    model::Path p;
    if (model::resolve(path, p) != Errc::ok) return;
    if (p.abs == "/") refuse("the root cannot be removed", path);
    // subtree yields the name itself and every name below it, so a directory goes with everything
    // in it.
    for (const auto& [name, node] : model::subtree(p.abs)) set_durable(name, nullptr);
}

void set_read_only(const std::string& path, bool read_only) {
    model::Path p;
    if (model::resolve(path, p) != Errc::ok) refuse("no such file", path);
    Node n = model::find(p.abs);
    if (!n) refuse("no such file", path);
    n->read_only = read_only;
}

void set_cwd(const std::string& dir) {
    if (!is_dir(dir)) refuse("no such directory", dir);
    model::disk().cwd = must_resolve(dir);
}

std::string cwd() { return model::disk().cwd; }

void set_personality(Personality p) { model::g_personality = p; }
Personality personality() { return model::g_personality; }
void set_unnamed_files(bool offered) { model::disk().unnamed_files = offered; }
void set_new_files_read_only(bool read_only) { model::disk().new_files_read_only = read_only; }

bool hold(const std::string& path, Share share) {
    model::Path p;
    if (model::resolve(path, p) != Errc::ok) return false;
    Node n = model::find(p.abs);
    // Refused when the file is already held or is open through the layer.
    if (!n || n->dir || n->held || model::in_use(n)) return false;
    n->held = true;
    // Under the share rules, only this machine sees the hold.
    n->holder = model::machine();
    n->share = share;
    ++model::disk().generation;
    return true;
}

void release(const std::string& path) {
    model::Path p;
    if (model::resolve(path, p) != Errc::ok) return;
    if (Node n = model::find(p.abs)) {
        n->held = false;
        ++model::disk().generation;
    }
}

std::size_t open_handles() { return model::disk().handles.size(); }

void set_pause_handler(void (*handler)(unsigned milliseconds)) { model::g_pause_handler = handler; }

void set_locks_seen_by_all(bool seen) { model::g_locks_seen_by_all = seen; }

void set_machine(unsigned m) { model::set_machine(m); }

std::uint64_t generation() { return model::disk().generation; }

void flush_all() {
    auto& d = model::disk();
    // The files are flushed first; the names are then copied whole, and the journal is emptied,
    // because nothing is left pending.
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
    // Takes the live bytes, not the flushed ones.
    for (const auto& [name, n] : model::disk().names)
        img.items[name] = n->dir ? std::nullopt : std::optional<std::string>(n->data);
    return img;
}

void load(const Image& img) {
    reset();
    for (const auto& [name, bytes] : img.items) {
        // The root is skipped here because the reset above has made it already.
        if (name == "/") continue;
        // A nullopt entry stands for a directory, so fresh gets true exactly when no bytes are
        // given.
        Node n = model::disk().fresh(!bytes.has_value());
        if (bytes) {
            n->data = *bytes;
            n->flushed = *bytes;
        }
        set_durable(name, n);
    }
}


}  // namespace pelquor::memfs
