// Platform-independent parts of the file-system layer: the fault seam, the
// patience with files in use, the texts of the reasons and the wildcard
// matcher.
#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/retry.hpp"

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
        case Call::probe: return "probe";
        case Call::pause: return "pause";
        case Call::lock: return "lock";
    }
    return "?";
}

namespace {

// The pauses between tries, in milliseconds. Most holds last a few
// milliseconds (another call's rewrite, a scanner's look at a fresh file),
// so the first tries come quickly, which also gives a waiting call a fair
// chance against another program that starts its next call right away;
// then ten-millisecond steps up to about 1.5 s in all.
unsigned pause_before_try(unsigned step) {
    if (step < 10) return 1;
    if (step < 20) return 2;
    if (step < 30) return 5;
    return 10;
}
constexpr unsigned kBudgetMs = 1500;

// The looks that tell a work file nobody holds from one whose holder was
// caught between two steps (it has just renamed the archive and not yet
// opened it, or has closed it and not yet deleted it): tens of
// milliseconds, far beyond such a gap and far below the budget.
constexpr unsigned kSecondLooks[] = {1, 4, 10, 20};


// The budget of the call running on this thread, if any.
thread_local Patience::Budget* t_call_budget = nullptr;

}  // namespace

Patience::Patience() : budget_(t_call_budget ? t_call_budget : &own_) {}

bool Patience::wait() {
    if (budget_->spent_ms >= kBudgetMs) return false;
    unsigned ms = pause_before_try(budget_->step++);
    budget_->spent_ms += ms;
    // A pause that fails (under a test) has still used its share of the
    // budget, so the number of tries stays the same.
    (void)pause(ms);
    return true;
}

bool Patience::look(unsigned ms) {
    if (budget_->spent_ms >= kBudgetMs) return false;
    budget_->spent_ms += ms;
    (void)pause(ms);
    return true;
}

CallBudget::CallBudget(bool fresh) : outer_(t_call_budget), active_(fresh || !t_call_budget) {
    if (active_) t_call_budget = &budget_;
}

CallBudget::~CallBudget() {
    if (active_) t_call_budget = outer_;
}

Errc retry_while_in_use(Call call, Attempt (*try_once)(void* context), void* context) {
    Patience patience;
    for (;;) {
        Fault f = fault_for(call);
        if (f == Fault::fail) return Errc::injected;
        Attempt a = f == Fault::busy ? Attempt{Errc::locked, true} : try_once(context);
        if (!a.in_use || !patience.wait()) return a.result;
    }
}

Errc wait_while_held(const std::string& path, Patience& patience) {
    for (;;) {
        Errc e = probe(path);
        if (e == Errc::ok) {
            for (unsigned ms : kSecondLooks) {
                if (!patience.look(ms)) break;
                e = probe(path);
                if (e != Errc::ok) break;
            }
            if (e == Errc::ok) return Errc::ok;
        }
        if (e != Errc::locked) return e;
        if (!patience.wait()) return Errc::locked;
    }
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

void split_pattern(const std::string& pattern, std::string& dir, std::string& last) {
    std::size_t slash = pattern.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        last = pattern;
    } else {
        dir = slash == 0 ? "/" : pattern.substr(0, slash);
        last = pattern.substr(slash + 1);
    }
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
