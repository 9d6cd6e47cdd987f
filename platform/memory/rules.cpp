// The rule sets of the memory disk (see memfs::Personality): the few
// places where the POSIX and the Windows layer meet their systems
// differently, and where the POSIX layer meets a network share whose locks
// stay with each machine, each as the layer's own steps.
#include "platform/fault.hpp"
#include "platform/memory/model.hpp"

namespace pelquor::platform::model {

memfs::Personality g_personality = memfs::Personality::posix;

bool windows() { return g_personality == memfs::Personality::windows; }

bool share() { return g_personality == memfs::Personality::share; }

namespace {

thread_local unsigned t_machine = 0;

// Whether the calling machine sees a lock of `owner`: on a local disk
// every program sees every other's; on the share only its own machine's.
bool seen_by_caller(unsigned owner) { return !share() || owner == t_machine; }

bool open_here(const Node& n) {
    for (const OpenFile& o : disk().handles)
        if (o.node == n && seen_by_caller(o.machine)) return true;
    return false;
}

}  // namespace

unsigned machine() { return t_machine; }
void set_machine(unsigned m) { t_machine = m; }

bool in_use(const Node& n) { return open_here(n) || (n->held && seen_by_caller(n->holder)); }

// Whether another program's open keeps the file from being renamed or
// deleted, or replaced by a rename: on Windows, every open that does not
// share deletion (the layer's own opens share it); on POSIX, none.
bool pinned(const Node& n) { return windows() && n->held; }

// Whether a look at the file (probe) finds it held: an exclusive lock or,
// on Windows, any open of another program that refuses to share writing;
// on the share only those of the calling machine.
bool seen_held(const Node& n) {
    return open_here(n) ||
           (n->held && seen_by_caller(n->holder) && (windows() || n->share == memfs::Share::nothing));
}

std::uint64_t number_of(const std::string& abs, const Node& n) {
    if (!share()) return n->ino;
    Disk& d = disk();
    auto [it, fresh] = d.numbers.try_emplace({t_machine, abs}, d.next_ino);
    if (fresh) ++d.next_ino;
    return it->second;
}

void forget_number(const std::string& abs) {
    if (share()) disk().numbers.erase({t_machine, abs});
}

Errc rename_claimed(Handle h, const std::string& from, const std::string& to, bool put_back) {
    Path a, b;
    Errc e = resolve(from, a);
    if (e != Errc::ok) return e;
    e = resolve(to, b);
    if (e != Errc::ok) return e;
    // The claim: an exclusive create, which the server decides.
    if (fault_for(Call::create) == Fault::fail) return Errc::injected;
    Node parent = find(parent_of(b.abs));
    if (!parent || !parent->dir) return Errc::not_found;
    if (find(b.abs)) return Errc::exists;
    set_name(begin_change(), b.abs, disk().fresh(false));
    // The rename over the claim: a plain one, which replaces whatever has
    // the name by then; on failure the name goes again, whatever it holds.
    e = fault_for(Call::rename) == Fault::fail ? Errc::injected : rename_to(a.abs, b.abs, true);
    if (e != Errc::ok) {
        if (find(b.abs)) set_name(begin_change(), b.abs, nullptr);
        return e;
    }
    // A fresh open of the name. Should it fail, the handle keeps the file
    // it had: the layer lends its own file a write bit for the open, but
    // another file without one refuses it. A file of the same size counts
    // as the same version: the share's times are whole seconds, and this
    // disk keeps none.
    if (fault_for(Call::open_existing) == Fault::fail) return Errc::ok;
    Node named = find(b.abs);
    OpenFile* held = open_file(h);
    if (!named || named->dir || !held || (named != held->node && named->read_only)) return Errc::ok;
    if (named != held->node && named->data.size() != held->node->data.size()) {
        // Another version. It stays under the target where it was not the
        // file renamed but came after it.
        if (!put_back) return Errc::exists;
        e = fault_for(Call::rename) == Fault::fail ? Errc::injected : rename_to(b.abs, a.abs, true);
        return e == Errc::ok ? Errc::not_found : e;
    }
    held->node = named;
    held->number = number_of(b.abs, named);
    ++disk().generation;
    return Errc::ok;
}

namespace {

// POSIX: a new file under the name `abs`, held from before it has that name,
// as the POSIX layer makes it: an unnamed file, locked, then linked to the
// name; where the disk offers no unnamed files, a file under a name of its
// own beside it, locked in a step of its own (a look may come first and is
// waited out), then renamed to the name. exists when the name is taken;
// nothing stays behind when it fails.
Errc make_held(const std::string& abs, Handle& out, OpenInfo& info) {
    Node n = disk().fresh(false);
    n->read_only = disk().new_files_read_only;
    if (disk().unnamed_files && !share()) {
        if (find(abs)) return Errc::exists;
        set_name(begin_change(), abs, n);
        out = open_handle(n, abs, info);
        return Errc::ok;
    }
    std::string temp;
    for (unsigned k = 0;; ++k) {
        temp = abs + ".pelquor-" + std::to_string(k) + ".new";
        if (!find(temp)) break;
    }
    set_name(begin_change(), temp, n);
    // On the share the name goes whatever it leads to by then, as the
    // layer deletes it there by name.
    auto give_up = [&](Errc why) {
        Node there = find(temp);
        if (there && (there == n || share())) set_name(begin_change(), temp, nullptr);
        return why;
    };
    Patience patience;
    for (;;) {
        Fault f = fault_for(Call::lock);
        if (f == Fault::fail) return give_up(Errc::injected);
        if (f != Fault::busy && !in_use(n)) break;
        if (!patience.wait()) return give_up(Errc::locked);
    }
    out = open_handle(n, temp, info);
    Errc e;
    if (share()) {
        e = rename_claimed(out, temp, abs, false);
    } else {
        Fault f = fault_for(Call::rename);
        e = f == Fault::fail ? Errc::injected : rename_to(temp, abs, false);
    }
    if (e != Errc::ok) {
        close(out);
        out = kNoHandle;
        return give_up(e);
    }
    // The handle may now be a fresh open under the name (rename_claimed).
    const OpenFile* o = open_file(out);
    info.id = FileId{1, o->number};
    info.size = static_cast<std::int64_t>(o->node->data.size());
    return Errc::ok;
}
}  // namespace

Errc make_new(const std::string& abs, Handle& out, OpenInfo& info) {
    if (windows()) {
        // Created and held in one step, sharing nothing but deletion.
        if (find(abs)) return Errc::exists;
        Node n = disk().fresh(false);
        set_name(begin_change(), abs, n);
        out = open_handle(n, abs, info);
        return Errc::ok;
    }
    return make_held(abs, out, info);
}

}  // namespace pelquor::platform::model
