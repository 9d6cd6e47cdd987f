// The two rule sets of the memory disk (see memfs::Personality): the few
// places where the POSIX and the Windows layer meet their systems
// differently, each as the layer's own steps.
#include "platform/fault.hpp"
#include "platform/memory/model.hpp"

namespace pelquor::platform::model {

memfs::Personality g_personality = memfs::Personality::posix;

bool windows() { return g_personality == memfs::Personality::windows; }

// Whether another program's open keeps the file from being renamed or
// deleted, or replaced by a rename: on Windows, every open that does not
// share deletion (the layer's own opens share it); on POSIX, none.
bool pinned(const Node& n) { return windows() && n->held; }

// Whether a look at the file (probe) finds it held: an exclusive lock or,
// on Windows, any open of another program that refuses to share writing.
bool seen_held(const Node& n) { return n->open || (n->held && (windows() || n->share == memfs::Share::nothing)); }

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
    if (disk().unnamed_files) {
        if (find(abs)) return Errc::exists;
        set_name(begin_change(), abs, n);
        out = open_handle(n, info);
        return Errc::ok;
    }
    std::string temp;
    for (unsigned k = 0;; ++k) {
        temp = abs + ".pelquor-" + std::to_string(k) + ".new";
        if (!find(temp)) break;
    }
    set_name(begin_change(), temp, n);
    auto give_up = [&](Errc why) {
        if (find(temp) == n) set_name(begin_change(), temp, nullptr);
        return why;
    };
    Patience patience;
    for (;;) {
        Fault f = fault_for(Call::lock);
        if (f == Fault::fail) return give_up(Errc::injected);
        if (f != Fault::busy && !n->open && !n->held) break;
        if (!patience.wait()) return give_up(Errc::locked);
    }
    out = open_handle(n, info);
    Fault f = fault_for(Call::rename);
    Errc e = f == Fault::fail ? Errc::injected : rename_to(temp, abs, false);
    if (e != Errc::ok) {
        close(out);
        out = kNoHandle;
        return give_up(e);
    }
    return Errc::ok;
}
}  // namespace

Errc make_new(const std::string& abs, Handle& out, OpenInfo& info) {
    if (windows()) {
        // Created and held in one step, sharing nothing but deletion.
        if (find(abs)) return Errc::exists;
        Node n = disk().fresh(false);
        set_name(begin_change(), abs, n);
        out = open_handle(n, info);
        return Errc::ok;
    }
    return make_held(abs, out, info);
}

}  // namespace pelquor::platform::model
