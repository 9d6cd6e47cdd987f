// Two processes adding and removing entries on one archive at the same time.
// Calls into one process must not overlap, but nothing stops two programs
// from working on one archive. A call that finds the archive or its work
// file held by the other program waits for it, so every call must succeed,
// or fail only where its wait ran out of time; nothing may hang, no work
// file may be left, and afterwards every entry of every call that reported
// success must be in the archive.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "pelquor.hpp"
#include "platform/fault.hpp"
#include "tests/native/reliability_cases.hpp"
#include "tests/support/child_lock.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

constexpr int kWorkers = 2;
constexpr int kCallsEach = 150;
constexpr auto kTimeEach = std::chrono::seconds(40);
constexpr auto kDeadline = std::chrono::seconds(120);
constexpr int kSeedEntries = 8;
// At most this share of the calls may fail, and only by waiting too long.
constexpr double kMostFailed = 0.01;
constexpr const char* kWaitedTooLong = "open elsewhere";

// What each worker does: adds, and with remove_every = n, a removal of the
// first entry as every n-th call.
struct Workload {
    const char* what;
    int remove_every;
};

using Bag = std::map<std::string, int>;  // entry names with their number

// The entries of an archive file, walked by hand.
Bag entries_of(const std::string& bytes, bool& whole) {
    Bag bag;
    whole = false;
    if (bytes.size() < 4) return bag;
    auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    auto i32 = [&](std::size_t i) {
        return static_cast<std::int32_t>(u8(i) | u8(i + 1) << 8 | u8(i + 2) << 16 | u8(i + 3) << 24);
    };
    std::int32_t count = i32(0);
    std::size_t pos = 4;
    for (std::int32_t k = 0; k < count; ++k) {
        if (pos + 1 > bytes.size()) return bag;
        std::size_t n = u8(pos);
        if (pos + 1 + n + 4 > bytes.size()) return bag;
        std::string name = bytes.substr(pos + 1, n);
        std::int32_t size = i32(pos + 1 + n);
        if (size < 0) return bag;
        pos += 1 + n + 4 + static_cast<std::size_t>(size);
        if (pos > bytes.size()) return bag;
        ++bag[name];
    }
    whole = pos == bytes.size();
    return bag;
}

// Counts the pauses of the process's own calls: a call that paused waited
// for a file the other program held.
pelquor::platform::Fault count_pauses(pelquor::platform::Call call, void* pauses) {
    if (call == pelquor::platform::Call::pause) ++*static_cast<long*>(pauses);
    return pelquor::platform::Fault::none;
}

class TwoProcesses : public ArchiveTest {
protected:
    // One worker: the workload's adds of its own files and removals, and a
    // log line for every call: whether it waited, and its outcome (through
    // the C++ interface, which says why a call failed).
    void work(int id, const Workload& load) {
        std::ofstream log(at("log" + std::to_string(id)));
        long pauses = 0;
        pelquor::platform::set_fault_hook(&count_pauses, &pauses);
        pelquor::Archive archive(arc());
        auto until = std::chrono::steady_clock::now() + kTimeEach;
        for (int i = 0; i < kCallsEach && std::chrono::steady_clock::now() < until; ++i) {
            long before = pauses;
            std::string outcome;
            try {
                if (load.remove_every && i % load.remove_every == load.remove_every - 1) {
                    outcome = "removed " + archive.remove(0);
                } else {
                    std::string name = "w" + std::to_string(id) + "-" + std::to_string(i);
                    auto size = archive.add(at(name));
                    outcome = (size && *size == 3 ? "added " : "odd-add ") + name;
                }
            } catch (const pelquor::Error& e) {
                outcome = "failed " + e.reason();
            }
            log << (pauses > before ? "waited " : "at-once ") << outcome << "\n";
        }
        pelquor::platform::set_fault_hook(nullptr, nullptr);
        log.flush();
    }
};

class LoadOfTwo : public TwoProcesses, public ::testing::WithParamInterface<Workload> {};

TEST_P(LoadOfTwo, EveryCallSucceedsOrWaitedTooLongAndNothingIsLost) {
    std::vector<std::pair<std::string, std::string>> seed;
    for (int k = 0; k < kSeedEntries; ++k) seed.push_back({"seed" + std::to_string(k), "s"});
    use_archive(archive(seed));
    for (int id = 0; id < kWorkers; ++id)
        for (int i = 0; i < kCallsEach; ++i) write_file(at("w" + std::to_string(id) + "-" + std::to_string(i)), "abc");

    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (int id = 0; id < kWorkers; ++id) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            work(id, GetParam());
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    // Nothing may hang: the workers are given a deadline far beyond their
    // own bound, then ended.
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (pid_t pid : pids) {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "a worker hung";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker did not end normally";
    }

    // What the successful calls leave: the seed, plus every entry added,
    // less every entry removed.
    Bag expected;
    for (const auto& e : seed) ++expected[e.first];
    int calls = 0, failed = 0, waited = 0;
    std::map<std::string, int> reasons;
    for (int id = 0; id < kWorkers; ++id) {
        std::ifstream log(at("log" + std::to_string(id)));
        std::string how, verb, rest;
        while (log >> how >> verb && std::getline(log, rest)) {
            ++calls;
            if (how == "waited") ++waited;
            std::string name = rest.substr(1);
            if (verb == "failed") {
                ++failed;
                ++reasons[name];
            } else if (verb == "added") {
                ++expected[name];
            } else if (verb == "removed") {
                --expected[name];
            } else {
                ADD_FAILURE() << verb << rest;
            }
        }
    }
    for (auto it = expected.begin(); it != expected.end();) {
        EXPECT_GE(it->second, 0) << it->first << " was removed more often than it was added";
        it = it->second == 0 ? expected.erase(it) : std::next(it);
    }
    for (const auto& [reason, n] : reasons) {
        std::printf("[ two      ] %4d failed: %s\n", n, reason.c_str());
        EXPECT_EQ(reason, kWaitedTooLong) << "a call failed without waiting out its budget";
    }
    EXPECT_EQ(calls, kWorkers * kCallsEach) << "a worker ran out of time";
    EXPECT_LE(failed, kMostFailed * calls);

    EXPECT_FALSE(file_exists(arc() + "1")) << "a work file was left";
    bool whole = false;
    Bag in_archive = file_exists(arc()) ? entries_of(read_file(arc()), whole) : Bag{};
    EXPECT_TRUE(whole) << "the archive is not a complete archive";
    EXPECT_EQ(in_archive, expected);
    std::printf("[ two      ] %s: %d calls by %d processes, %d waited for the other, %d failed\n",
                GetParam().what, calls, kWorkers, waited, failed);
    RecordProperty("calls", calls);
    RecordProperty("waited", waited);
    RecordProperty("failed", failed);
}

INSTANTIATE_TEST_SUITE_P(Workloads, LoadOfTwo,
                         ::testing::Values(Workload{"adds only", 0}, Workload{"two adds, then a removal", 3}),
                         [](const auto& tp) { return reliability::test_name(tp.param.what); });


// One interleaving, forced step by step through the fault seam of each
// process: A holds the archive and has just renamed it to its work file when
// B looks for it; B finds no archive, sees the work file held, and waits
// instead of creating an empty archive; A then writes its new archive and
// ends. B must add to what A left: both calls succeed and both entries are
// there, behind the old one.
struct Steps {
    int to_other = -1;    // pipe to the other process
    int from_other = -1;  // pipe from it
    int stage = 0;

    void say(char c) const { (void)!::write(to_other, &c, 1); }
    void await(char want) const {
        char c = 0;
        while (::read(from_other, &c, 1) == 1 && c != want) {
        }
    }
};

// A: waits for the go at its first call; once it has renamed the archive
// (its next call creates the new one), lets B look, and goes on only when B
// has begun to wait.
pelquor::platform::Fault a_renames_then_waits(pelquor::platform::Call call, void* ctx) {
    using pelquor::platform::Call;
    auto& s = *static_cast<Steps*>(ctx);
    if (s.stage == 0) {
        s.await('S');
        s.stage = 1;
    } else if (s.stage == 1 && call == Call::create) {
        s.say('R');
        s.await('W');
        s.stage = 2;
    }
    return pelquor::platform::Fault::none;
}

// B: lets A run up to its rename just before B opens the archive, and lets
// A go on at its first pause.
pelquor::platform::Fault b_looks_while_renamed(pelquor::platform::Call call, void* ctx) {
    using pelquor::platform::Call;
    auto& s = *static_cast<Steps*>(ctx);
    if (s.stage == 0 && call == Call::open_existing) {
        s.say('S');
        s.await('R');
        s.stage = 1;
    } else if (s.stage == 1 && call == Call::pause) {
        s.say('W');
        s.stage = 2;
    }
    return pelquor::platform::Fault::none;
}

// On the archive {kept}: A adds a.txt in a child process and B adds b.txt
// here, each stepped through its own fault seam by its hook. Gives B's
// result and whether A reported success.
struct StepOutcome {
    double b = 0;
    bool a_succeeded = false;
};

class Interleaving : public TwoProcesses {
protected:
    StepOutcome add_in_steps(pelquor::platform::FaultHook a_hook, pelquor::platform::FaultHook b_hook);
};

StepOutcome Interleaving::add_in_steps(pelquor::platform::FaultHook a_hook, pelquor::platform::FaultHook b_hook) {
    use_archive(archive({{"kept", "old"}}));
    write_file(at("a.txt"), "from A");
    write_file(at("b.txt"), "from B");
    StepOutcome out;
    int to_a[2], to_b[2];
    if (::pipe(to_a) != 0 || ::pipe(to_b) != 0) {
        ADD_FAILURE() << "no pipes";
        return out;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        Steps steps{to_b[1], to_a[0]};
        pelquor::platform::set_fault_hook(a_hook, &steps);
        double r = lib().add(at("a.txt").c_str());
        pelquor::platform::set_fault_hook(nullptr, nullptr);
        ::_exit(r == 6 ? 0 : 1);
    }
    Steps steps{to_a[1], to_b[0]};
    pelquor::platform::set_fault_hook(b_hook, &steps);
    out.b = lib().add(at("b.txt").c_str());
    pelquor::platform::set_fault_hook(nullptr, nullptr);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "A did not run";
    for (int fd : {to_a[0], to_a[1], to_b[0], to_b[1]}) ::close(fd);
    out.a_succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

TEST_F(Interleaving, ACallThatFindsTheArchiveRenamedWaitsAndAddsToWhatTheOtherWrote) {
    StepOutcome r = add_in_steps(&a_renames_then_waits, &b_looks_while_renamed);
    EXPECT_TRUE(r.a_succeeded) << "A did not report success";
    EXPECT_EQ(r.b, 6) << "B did not report success";
    EXPECT_TRUE(holds(arc(), archive({{"kept", "old"}, {"a.txt", "from A"}, {"b.txt", "from B"}})));
}

// Three programs: one reads the archive for longer than the budget of
// waiting, while a second removes an entry and a third adds one. Neither
// change may move the archive it cannot hold: both wait out their budget
// and fail, and the archive stays whole under its name, with no work file
// beside it for a check to misjudge.
TEST_F(TwoProcesses, ALongReaderKeepsTheArchiveWholeWhileOthersTryToChangeIt) {
    const std::string before = archive({{"x", "xx"}, {"y", "yyyy"}});
    use_archive(before);
    write_file(at("a.txt"), "AAA");
    LockedByChild reader(arc(), std::chrono::milliseconds(2500));
    ASSERT_TRUE(reader.locked());
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string removed = lib().remove(1);
        ::_exit(removed.empty() ? 0 : 1);
    }
    double added = lib().add(at("a.txt").c_str());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reader.release();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the removal went through a held archive";
    EXPECT_EQ(added, -3) << "the addition went through a held archive";
    EXPECT_TRUE(holds(arc(), before));
    EXPECT_EQ(pelquor::judge_work_file(arc()).state, pelquor::Leftover::none);
}

// ---- another program's hold of a moment ----

// A call while another process holds the archive or its work file for a
// moment, with what it returns and leaves on an archive of {kept} (free)
// and of {kept, a.txt} (the archive that other process's add leaves);
// b.txt is the file to add.
struct MomentCase {
    const char* what;
    bool changes;
    std::function<std::string(const Api&, const std::string& dir)> call;
    std::string free_result;
    std::vector<std::pair<std::string, std::string>> free_after;
    std::string result_after_a;
    std::vector<std::pair<std::string, std::string>> after_a;
};

void PrintTo(const MomentCase& c, std::ostream* os) { *os << c.what; }

std::vector<MomentCase> moment_cases() {
    using reliability::num;
    using reliability::text;
    using D = const std::string&;
    const std::pair<std::string, std::string> kept{"kept", "old"}, a{"a.txt", "from A"}, b{"b.txt", "from B"};
    return {
        {"add", true, [](const Api& l, D dir) { return num(l.add((dir + "/b.txt").c_str())); },
         "6", {kept, b}, "6", {kept, a, b}},
        {"insert", true, [](const Api& l, D dir) { return num(l.insert((dir + "/b.txt").c_str(), 0)); },
         "6", {b, kept}, "6", {b, kept, a}},
        {"remove", true, [](const Api& l, D) { return text(l.remove(0)); }, "kept", {}, "kept", {a}},
        {"count", false, [](const Api& l, D) { return num(l.count()); }, "1", {kept}, "2", {kept, a}},
        {"extract", false, [](const Api& l, D dir) { return num(l.extract((dir + "/out/").c_str())); },
         "1", {kept}, "2", {kept, a}},
    };
}

std::vector<MomentCase> changing_cases() {
    std::vector<MomentCase> v;
    for (const MomentCase& c : moment_cases())
        if (c.changes) v.push_back(c);
    return v;
}

class HeldForAMoment : public TwoProcesses, public ::testing::WithParamInterface<MomentCase> {
protected:
    void SetUp() override {
        TwoProcesses::SetUp();
        use_archive(archive({{"kept", "old"}}));
        write_file(at("a.txt"), "from A");
        write_file(at("b.txt"), "from B");
        std::filesystem::create_directories(at("out"));
    }
};

// Another program looks at the archive for 0.3 s: the call waits for it
// and then does what it does on a free archive.
TEST_P(HeldForAMoment, ArchiveHeldByAnotherProcessDoesNotFailTheCall) {
    const MomentCase& c = GetParam();
    {
        LockedByChild other(arc(), std::chrono::milliseconds(300));
        ASSERT_TRUE(other.locked());
        EXPECT_EQ(c.call(lib(), dir()), c.free_result);
    }
    EXPECT_FALSE(file_exists(arc() + "1"));
    EXPECT_TRUE(holds(arc(), archive(c.free_after)));
}

// B's changing call comes while A's rewrite is under way and holds the work
// file for 0.3 s (A stalls just before it creates its new archive): B waits
// for A to finish, then works on the archive A left, so both changes are
// there.
pelquor::platform::Fault stall_before_create(pelquor::platform::Call call, void* ctx) {
    auto& s = *static_cast<Steps*>(ctx);
    if (call == pelquor::platform::Call::create && s.stage++ == 0) {
        s.say('R');
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return pelquor::platform::Fault::none;
}

class RewriteUnderWay : public HeldForAMoment {};

TEST_P(RewriteUnderWay, MakesAChangingCallWaitAndThenSucceed) {
    const MomentCase& c = GetParam();
    int from_a[2];
    ASSERT_EQ(::pipe(from_a), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Steps steps{from_a[1], -1};
        pelquor::platform::set_fault_hook(&stall_before_create, &steps);
        double r = lib().add(at("a.txt").c_str());
        ::_exit(r == 6 ? 0 : 1);
    }
    ::close(from_a[1]);
    char go = 0;
    ASSERT_EQ(::read(from_a[0], &go, 1), 1);
    ::close(from_a[0]);
    ASSERT_TRUE(file_exists(arc() + "1")) << "A's rewrite is not under way";
    std::string r = c.call(lib(), dir());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "A did not report success";

    EXPECT_EQ(r, c.result_after_a);
    EXPECT_FALSE(file_exists(arc() + "1"));
    EXPECT_TRUE(holds(arc(), archive(c.after_a)));
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldForAMoment, ::testing::ValuesIn(moment_cases()),
                         [](const auto& tp) { return reliability::test_name(tp.param.what); });
INSTANTIATE_TEST_SUITE_P(Changes, RewriteUnderWay, ::testing::ValuesIn(changing_cases()),
                         [](const auto& tp) { return reliability::test_name(tp.param.what); });

}  // namespace
}  // namespace pq
