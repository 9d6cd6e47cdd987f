// Every interleaving of two or three programs on one archive, up to two
// preemptions, on the memory disk. Each program runs one call of the
// library, or plays another program that holds a file open for a while.
//
// After every schedule the disk must be one that the successful calls,
// run one after another in some order, leave when they start from the same
// disk: the archive byte for byte, every output of a successful extraction,
// and no other file (no work file, no temporary output). A call that failed
// has had no effect, and a successful call gave what it gives in that order
// (a read included). Where a work file is left anyway, what `pelquor check`
// advises about it must keep a complete copy. Where nobody holds a file for
// long, every call must succeed.
//
// A failing schedule is printed with a trace of its stops and can be run
// again on its own: PELQUOR_SCHEDULE="<case>:<schedule>" ctest -R Explore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "pelquor.hpp"
#include "platform/memory/memfs.hpp"
#include "tests/explore/scheduler.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

namespace memfs = pelquor::memfs;
using explore::Program;

const std::string kDir = "/d";
const std::string kArc = "/d/arc.pq";
const std::string kWork = kArc + "1";
// Longer than any budget of waiting, and well within one.
constexpr unsigned kLong = 2000;
constexpr unsigned kShort = 200;

std::string out_dir(int program) { return kDir + "/out" + std::to_string(program) + "/"; }

// ---- the calls ----

enum class Op { add, insert, remove, compact, extract, fetch, count, name, encrypt, hold, scan };

struct Step {
    Op op;
    std::string arg;  // the file, directory or held path
    int number = 0;   // the index, key or length of a hold
    const char* slow_before = "";  // a slow call: sleeps before its first call of this kind
    memfs::Share share = memfs::Share::nothing;  // how a hold shares the file
    unsigned slow_ms = kLong;      // how long a slow call sleeps
};

const char* op_name(Op op) {
    switch (op) {
        case Op::add: return "add";
        case Op::insert: return "insert";
        case Op::remove: return "remove";
        case Op::compact: return "compact";
        case Op::extract: return "extract";
        case Op::fetch: return "fetch";
        case Op::count: return "count";
        case Op::name: return "name";
        case Op::encrypt: return "encrypt";
        case Op::hold: return "hold";
        case Op::scan: return "scan";
    }
    return "?";
}

bool is_call(const Step& s) { return s.op != Op::hold && s.op != Op::scan; }

// A scanner: looks a few times, a while apart, for a file at the path (in
// the directory, for a path ending in '/': a file that was not there when
// it started), and holds the first it finds for a while, sharing reading,
// as virus scanners and indexers do with fresh files.
std::string scan(const Step& s) {
    const bool folder = s.arg.back() == '/';
    const std::vector<std::string> before = folder ? memfs::list(s.arg) : std::vector<std::string>{};
    for (int look = 0; look < 3; ++look) {
        explore::step("look");
        std::vector<std::string> paths{s.arg};
        if (folder) {
            paths.clear();
            for (const std::string& n : memfs::list(s.arg))
                if (std::find(before.begin(), before.end(), n) == before.end()) paths.push_back(s.arg + n);
        }
        for (const std::string& path : paths)
            if (memfs::hold(path, memfs::Share::reading)) {
                explore::sleep_for(static_cast<unsigned>(s.number));
                memfs::release(path);
                return "held " + path.substr(path.rfind('/') + 1);
            }
        explore::nap(10);
    }
    return "found nothing";
}

// The machine program `who` runs on: each its own, which only the share
// rules tell apart.
unsigned machine_of(int who) { return static_cast<unsigned>(who) + 1; }

// Runs one call of the library as program `who` would; what it gave, or
// "failed: ..." when it failed.
std::string perform(const Step& s, int who) {
    memfs::set_machine(machine_of(who));
    pelquor::Archive a(kArc);
    try {
        switch (s.op) {
            case Op::add: {
                auto size = a.add(s.arg);
                return size ? std::to_string(*size) : "failed: missing";
            }
            case Op::insert: {
                auto size = a.insert(s.arg, s.number);
                return size ? std::to_string(*size) : "failed: missing";
            }
            case Op::remove: return a.remove(s.number);
            case Op::compact: return std::to_string(a.pack(s.arg));
            case Op::extract: return std::to_string(a.extract(out_dir(who)));
            case Op::fetch: return a.fetch(out_dir(who), s.number);
            case Op::count: return std::to_string(a.count());
            case Op::name: return a.name(s.number);
            case Op::encrypt: a.encrypt(s.number); return "1";
            case Op::hold:
                explore::sleep_for(static_cast<unsigned>(s.number));
                memfs::release(s.arg);
                return "released";
            case Op::scan: return scan(s);
        }
    } catch (const pelquor::Error& e) {
        return std::string("failed: ") + e.what();
    }
    return "?";
}

bool failed(const std::string& outcome) { return outcome.rfind("failed", 0) == 0; }

// ---- the cases ----

struct Case {
    const char* what;
    bool archive_exists;  // {x, y} at the start, or no archive
    std::vector<Step> steps;
    bool read_only_new_files = false;  // new files come without write bits (a umask of 0222)
    bool old_outputs = false;          // every output directory holds x and y from before
};

// The rules of the system the disk plays, and what its file system offers.
struct Setting {
    Case c;
    memfs::Personality personality;
    bool unnamed_files;
    friend void PrintTo(const Setting& s, std::ostream* os) { *os << s.c.what; }
};

Step add(const char* file) { return {Op::add, kDir + "/src/" + file}; }
Step insert(const char* file, int at) { return {Op::insert, kDir + "/src/" + file, at}; }
Step remove_at(int at) { return {Op::remove, "", at}; }
Step compact() { return {Op::compact, kDir + "/in/"}; }
Step extract() { return {Op::extract, ""}; }
Step fetch(int at) { return {Op::fetch, "", at}; }
Step count() { return {Op::count, ""}; }
Step name(int at) { return {Op::name, "", at}; }
Step encrypt(int key) { return {Op::encrypt, "", key}; }
Step hold(const std::string& path, unsigned ms) { return {Op::hold, path, static_cast<int>(ms)}; }
Step share_hold(const std::string& path, unsigned ms) {
    Step s = hold(path, ms);
    s.share = memfs::Share::reading;
    return s;
}
Step scanner(const std::string& path, unsigned ms) { return {Op::scan, path, static_cast<int>(ms)}; }
Step slow(Step s, const char* before, unsigned ms = kLong) {
    s.slow_before = before;
    s.slow_ms = ms;
    return s;
}

std::vector<Case> cases() {
    return {
        {"two adds on a missing archive", false, {add("a.txt"), add("b.txt")}},
        {"two adds", true, {add("a.txt"), add("b.txt")}},
        {"add and remove", true, {add("a.txt"), remove_at(1)}},
        {"insert and remove", true, {insert("a.txt", 1), remove_at(0)}},
        {"two removes", true, {remove_at(0), remove_at(0)}},
        {"remove on a missing archive and add", false, {remove_at(0), add("a.txt")}},
        {"compact and add on a missing archive", false, {compact(), add("a.txt")}},
        {"encrypt and add", true, {encrypt(7), add("a.txt")}},
        {"extract and add", true, {extract(), add("a.txt")}},
        {"fetch and remove", true, {fetch(1), remove_at(0)}},
        {"count and name while adding", true, {count(), name(1), add("a.txt")}},
        {"encrypt, remove and count", true, {encrypt(3), remove_at(1), count()}},
        {"three adds on a missing archive", false, {add("a.txt"), add("b.txt"), insert("c.txt", 0)}},
        {"add, remove and extract", true, {add("a.txt"), remove_at(0), extract()}},
        // Another program reads the archive for longer than the budget
        // while one call removes an entry and another adds one.
        {"archive held long, remove and add", true, {hold(kArc, kLong), remove_at(0), add("a.txt")}},
        {"archive held briefly, remove and add", true, {hold(kArc, kShort), remove_at(0), add("a.txt")}},
        {"archive held long, add on the way", true, {hold(kArc, kLong), add("a.txt"), count()}},
        // A change that stalls with the archive and its work file open.
        {"slow add and remove", true, {slow(add("a.txt"), "write"), remove_at(0)}},
        {"slow remove and add", true, {slow(remove_at(1), "read"), add("b.txt")}},
        {"slow extract and add", true, {slow(extract(), "write"), add("a.txt")}},
        // A change that takes a while, within any budget: the other call
        // waits for it (on a share, where its lock is not seen, for as long
        // as its work file is there).
        {"add slowed briefly and remove", true, {slow(add("a.txt"), "write", kShort), remove_at(0)}},
        {"remove slowed briefly and count", true, {slow(remove_at(1), "write", kShort), count()}},
        // An output that another program holds.
        {"output held long and extract", true, {hold(out_dir(1) + "x", kLong), extract()}},
        {"output held briefly, extract and add", true,
         {hold(out_dir(1) + "x", kShort), extract(), add("a.txt")}},
        // A scanner looks at a file for a while, sharing reading: the
        // archive, the work file of a change under way, or a fresh output.
        {"archive scanned long, remove and add", true, {share_hold(kArc, kLong), remove_at(0), add("a.txt")}},
        {"archive scanned briefly, add and count", true, {share_hold(kArc, kShort), add("a.txt"), count()}},
        {"work file scanned, two adds", true, {scanner(kWork, kShort), add("a.txt"), add("b.txt")}},
        {"work file scanned long, add", true, {scanner(kWork, kLong), add("a.txt")}},
        {"fresh archive scanned, two adds on a missing archive", false,
         {scanner(kArc, kShort), add("a.txt"), add("b.txt")}},
        {"outputs scanned, extract", true, {scanner(out_dir(1), kShort), extract()}},
        // The outputs are there already: each is written beside its file
        // and renamed over it, which a scanner on the new one may refuse.
        {"old outputs scanned, extract", true, {scanner(out_dir(1), kShort), extract()}, false, true},
        // A reader or a second changer meets the fresh archive of a change.
        {"add and count on a missing archive", false, {add("a.txt"), count()}},
        {"add and name while removing", true, {remove_at(0), name(0), add("b.txt")}},
        // New files come without write bits.
        {"two adds without write bits", true, {add("a.txt"), add("b.txt")}, true},
        {"add on a missing archive without write bits", false, {add("a.txt"), count()}, true},
        {"remove and encrypt without write bits", true, {remove_at(0), encrypt(5)}, true},
    };
}

// ---- the disk ----

// The starting disk: the files to add, a directory to pack, one output
// directory per program (the held output already there), and the archive.
void set_up(const Setting& setting, bool with_holds) {
    const Case& c = setting.c;
    memfs::set_personality(setting.personality);
    memfs::reset();
    memfs::set_unnamed_files(setting.unnamed_files);
    memfs::make_dirs(kDir + "/src");
    memfs::make_dirs(kDir + "/in");
    memfs::write_file(kDir + "/src/a.txt", "AAA");
    memfs::write_file(kDir + "/src/b.txt", "BBBBB");
    memfs::write_file(kDir + "/src/c.txt", "C");
    memfs::write_file(kDir + "/in/p", "packed");
    memfs::write_file(kDir + "/in/q", "");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        memfs::make_dirs(out_dir(static_cast<int>(i)));
        if (c.old_outputs)
            for (const char* n : {"x", "y"}) memfs::write_file(out_dir(static_cast<int>(i)) + n, "old");
    }
    if (c.archive_exists) memfs::write_file(kArc, archive({{"x", "xx"}, {"y", "yyyy"}}));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        if (s.op != Op::hold) continue;
        if (!memfs::is_file(s.arg)) memfs::write_file(s.arg, "held");
        memfs::set_machine(machine_of(static_cast<int>(i)));
        if (with_holds) memfs::hold(s.arg, s.share);
        memfs::set_machine(0);
    }
    memfs::set_new_files_read_only(c.read_only_new_files);
}

using Items = std::map<std::string, std::optional<std::string>>;

// The disk without what need not match: the output directories of calls
// that failed (files written before a failure stay, as documented).
Items comparable(const Case& c, const std::vector<bool>& succeeded) {
    Items items = memfs::image().items;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        if (succeeded[i]) continue;
        const std::string dir = out_dir(static_cast<int>(i));
        for (auto it = items.begin(); it != items.end();)
            it = it->first.rfind(dir, 0) == 0 ? items.erase(it) : std::next(it);
    }
    return items;
}

// What the calls give and leave when run one after another in this order.
struct Serial {
    std::vector<std::string> outcomes;  // by program
    Items items;
};

class Oracle {
public:
    explicit Oracle(const Setting& s) : setting_(s), case_(s.c) {}

    const Serial& run(const std::vector<int>& order, const std::vector<bool>& succeeded) {
        auto it = cache_.find(order);
        if (it != cache_.end()) return it->second;
        set_up(setting_, false);
        Serial s;
        s.outcomes.resize(case_.steps.size());
        for (int p : order) s.outcomes[static_cast<std::size_t>(p)] = perform(case_.steps[static_cast<std::size_t>(p)], p);
        s.items = comparable(case_, succeeded);
        return cache_.emplace(order, std::move(s)).first->second;
    }

private:
    const Setting& setting_;
    const Case& case_;
    std::map<std::vector<int>, Serial> cache_;
};

bool temporary(const std::string& path) {
    return path.find(".pelquor-") != std::string::npos || path == kWork;
}

std::string show(const std::optional<std::string>& bytes) {
    return bytes ? std::to_string(bytes->size()) + " bytes" : std::string("missing");
}

class Explore : public ::testing::TestWithParam<Setting> {
protected:
    std::vector<Program> programs() const {
        std::vector<Program> ps;
        const Case& c = GetParam().c;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step s = c.steps[i];
            const int who = static_cast<int>(i);
            Program p;
            p.name = std::string(op_name(s.op)) + "#" + std::to_string(i);
            p.body = [s, who] { return perform(s, who); };
            p.slow_before = s.slow_before;
            if (*s.slow_before) p.slow_ms = s.slow_ms;
            ps.push_back(std::move(p));
        }
        return ps;
    }

    // Why the disk a schedule left is wrong, or nothing.
    std::optional<std::string> fault(const explore::Run& run, Oracle& oracle) const {
        const Case& c = GetParam().c;
        if (run.stuck) return "a program never came to an end";
        std::vector<bool> succeeded(c.steps.size());
        std::vector<int> calls;
        bool quiet = true;  // nobody holds anything for long
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            succeeded[i] = !failed(run.outcomes[i]);
            if (is_call(c.steps[i]) && succeeded[i]) calls.push_back(static_cast<int>(i));
            // On the share another machine's hold is seen by nobody else:
            // it keeps no call waiting.
            const bool unseen_hold = !is_call(c.steps[i]) && GetParam().personality == memfs::Personality::share;
            if ((!is_call(c.steps[i]) && !unseen_hold) || (*c.steps[i].slow_before && c.steps[i].slow_ms >= kLong))
                quiet = false;
        }
        Items items = comparable(c, succeeded);
        for (const auto& [path, bytes] : items)
            if (temporary(path)) return "left behind: " + path + advice(items);

        // Some order of the successful calls gives what they gave and
        // leaves this disk.
        std::sort(calls.begin(), calls.end());
        do {
            const Serial& s = oracle.run(calls, succeeded);
            bool same = s.items == items;
            for (int p : calls) same = same && s.outcomes[static_cast<std::size_t>(p)] == run.outcomes[static_cast<std::size_t>(p)];
            if (same) {
                if (!quiet) return std::nullopt;
                // Nobody held a file for long: no call may fail where it
                // succeeds in every order.
                for (std::size_t i = 0; i < c.steps.size(); ++i)
                    if (!succeeded[i] && every_order_succeeds(static_cast<int>(i), oracle))
                        return std::string(op_name(c.steps[i].op)) + "#" + std::to_string(i) +
                               " failed where nobody held a file for long: " + run.outcomes[i];
                return std::nullopt;
            }
        } while (std::next_permutation(calls.begin(), calls.end()));
        auto arc = items.find(kArc);
        return "no order of the successful calls leaves this disk (archive " +
               show(arc == items.end() ? std::nullopt : arc->second) + ")";
    }

    // Whether call p succeeds in every order of all the calls.
    bool every_order_succeeds(int p, Oracle& oracle) const {
        const Case& c = GetParam().c;
        std::vector<int> all;
        std::vector<bool> everyone(c.steps.size(), true);
        for (std::size_t i = 0; i < c.steps.size(); ++i) all.push_back(static_cast<int>(i));
        do {
            if (failed(oracle.run(all, everyone).outcomes[static_cast<std::size_t>(p)])) return false;
        } while (std::next_permutation(all.begin(), all.end()));
        return true;
    }

    // What `pelquor check` advises about a left-over work file, and whether
    // following it keeps a complete copy.
    static std::string advice(const Items& items) {
        if (items.find(kWork) == items.end()) return "";
        pelquor::Leftover l = pelquor::judge_work_file(kArc);
        const char* what = l.state == pelquor::Leftover::sound     ? "delete the work file"
                           : l.state == pelquor::Leftover::none    ? "nothing"
                           : l.state == pelquor::Leftover::unknown ? "no advice"
                                                                   : "rename the work file back";
        return std::string(" (pelquor check would advise: ") + what + ")";
    }
};

TEST_P(Explore, EveryScheduleKeepsTheArchive) {
    const Case& c = GetParam().c;
    const std::vector<Program> ps = programs();
    auto setup = [&] { set_up(GetParam(), true); };
    Oracle oracle(GetParam());

    if (const char* want = std::getenv("PELQUOR_SCHEDULE")) {
        std::string w = want;
        std::size_t colon = w.rfind(':');
        if (colon == std::string::npos || w.substr(0, colon) != c.what) GTEST_SKIP() << "replaying another case";
        explore::Run run = explore::replay(ps, setup, w.substr(colon + 1));
        std::optional<std::string> f = fault(run, oracle);
        std::printf("%s", run.trace.c_str());
        EXPECT_FALSE(f) << *f;
        return;
    }

    std::optional<std::string> found;
    std::vector<int> bad;
    std::map<std::string, std::size_t> tally;
    explore::Stats stats = explore::explore(ps, setup, [&](const explore::Run& run) {
        for (std::size_t i = 0; i < run.outcomes.size(); ++i)
            if (is_call(c.steps[i])) ++tally[ps[i].name + (failed(run.outcomes[i]) ? " failed" : " ok")];
        found = fault(run, oracle);
        if (found) bad = run.choices;
        return !found;
    });
    std::string outcomes;
    for (const auto& [what, n] : tally) outcomes += " " + what + " " + std::to_string(n);
    std::printf("[ explore  ] %-40s %7zu schedules%s;%s\n", c.what, stats.schedules,
                stats.exhaustive ? "" : " (cut short)", outcomes.c_str());
    if (found) {
        const std::string schedule = explore::format_schedule(bad);
        explore::Run again = explore::replay(ps, setup, schedule);
        ADD_FAILURE() << *found << "\nschedule: PELQUOR_SCHEDULE=\"" << c.what << ":" << schedule << "\"\n"
                      << "outcomes:" << [&] {
                             std::string s;
                             for (std::size_t i = 0; i < again.outcomes.size(); ++i)
                                 s += "\n  " + ps[i].name + ": " + again.outcomes[i];
                             return s;
                         }()
                      << "\ntrace:\n"
                      << again.trace;
    }
    EXPECT_TRUE(stats.exhaustive) << "the search was cut short";
}

std::string case_name(const ::testing::TestParamInfo<Setting>& info) {
    std::string n;
    for (const char* p = info.param.c.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

std::vector<Setting> settings(memfs::Personality personality, bool unnamed_files) {
    std::vector<Setting> out;
    for (const Case& c : cases()) out.push_back({c, personality, unnamed_files});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Posix, Explore, ::testing::ValuesIn(settings(memfs::Personality::posix, true)), case_name);
// Where the file system cannot make a file without a name.
INSTANTIATE_TEST_SUITE_P(PosixNamed, Explore, ::testing::ValuesIn(settings(memfs::Personality::posix, false)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Windows, Explore, ::testing::ValuesIn(settings(memfs::Personality::windows, true)),
                         case_name);
// A network share whose locks stay with each machine, every program on a
// machine of its own.
INSTANTIATE_TEST_SUITE_P(Share, Explore, ::testing::ValuesIn(settings(memfs::Personality::share, false)),
                         case_name);

}  // namespace
}  // namespace pq
