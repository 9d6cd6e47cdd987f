// The fault seam: one place through which a test decides the fate of every
// call of the file-system layer. With no hook installed every call runs
// normally; the check costs one load and one branch.
#pragma once

#include <cstddef>

namespace pelquor::platform {

enum class Call {
    open_existing,
    create,
    read,
    write,
    copy,
    sync,
    sync_dir,
    close,
    rename,
    remove,
    exists,
    identity,
    list_open,
    list_next,
    probe,
    pause,
    lock,  // the lock taken on a file just made, where that is a step of its own
};

const char* call_name(Call c);

enum class Fault {
    none,       // run the call normally
    fail,       // report Errc::injected (a close still releases the handle)
    short_io,   // a read, write or copy moves only part of what was asked
    busy,       // an open, create, rename, remove or probe finds the file in
                // use elsewhere (Errc::locked), and is tried again like a
                // real one
};

using FaultHook = Fault (*)(Call call, void* context);

// Installs a hook (nullptr removes it). Meant for tests; not thread-safe.
void set_fault_hook(FaultHook hook, void* context);

// Asked by every platform function before it does anything; by a call that
// waits for a file in use, once per try. A pause that is made to fail
// returns at once without sleeping, so a test can count the tries of a
// call without waiting for them.
Fault fault_for(Call call);

// The length a short read, write or copy uses instead of n: half of it, but
// never nothing, so a caller that loops correctly still makes progress.
inline std::size_t shortened(std::size_t n) { return n > 1 ? n / 2 : n; }

}  // namespace pelquor::platform
