// Platform-independent parts of the file-system layer: the fault seam, the
// texts of the reasons and the wildcard matcher.
#include "platform/fault.hpp"
#include "platform/fs.hpp"

namespace pelquor::platform {

namespace {
FaultHook g_hook = nullptr;
void* g_context = nullptr;
}  // namespace

void set_fault_hook(FaultHook hook, void* context) {
    g_hook = hook;
    g_context = context;
}

Fault fault_for(Call call) { return g_hook ? g_hook(call, g_context) : Fault::none; }

const char* call_name(Call c) {
    switch (c) {
        case Call::open_existing: return "open";
        case Call::create: return "create";
        case Call::read: return "read";
        case Call::write: return "write";
        case Call::copy: return "copy";
        case Call::sync: return "sync";
        case Call::sync_dir: return "sync-dir";
        case Call::close: return "close";
        case Call::rename: return "rename";
        case Call::remove: return "remove";
        case Call::exists: return "exists";
        case Call::identity: return "identity";
        case Call::list_open: return "list";
        case Call::list_next: return "list-next";
    }
    return "?";
}

const char* describe(Errc e) {
    switch (e) {
        case Errc::ok: return "ok";
        case Errc::not_found: return "no such file";
        case Errc::is_directory: return "not a regular file";
        case Errc::read_only: return "read-only";
        case Errc::locked: return "open elsewhere";
        case Errc::exists: return "already exists";
        case Errc::denied: return "permission denied";
        case Errc::no_space: return "disk full";
        case Errc::too_long: return "path too long";
        case Errc::io: return "input/output error";
        case Errc::injected: return "injected fault";
    }
    return "unknown error";
}

bool wildcard_match(const char* pattern, const char* name) {
    // Greedy match with one backtrack point: the last '*' seen.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

}  // namespace pelquor::platform
