// Every platform call of every export, made to fail or to come up short, one
// at a time: a call is run once undisturbed to count its platform calls,
// then again for every k with the k-th call disturbed.
//
// A failed call must return its failure result, leave the archive byte for
// byte as it was, leave no work file and close every file it opened. A short
// read, write or copy is no failure at all: the call must succeed with
// exactly the bytes of an undisturbed run.
//
// A call can also find its file in use elsewhere (Fault::busy): for a few
// tries, after which the file is free, the call must give exactly the
// result and the bytes of an undisturbed run, having paused before every
// further try; for good (beyond the waiting budget), it must fail as
// cleanly as for any other failure of that call.
//
// A fault can also hit a call whose failure the library is right to
// tolerate (a look-up that only spares work, the final deletion of the work
// file); the call then succeeds and must leave exactly what an undisturbed
// call leaves. When the deletion of the work file is what failed, the work
// file must hold the complete old archive and block the next changing call,
// which must fail and touch neither file.
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "platform/fault.hpp"
#include "tests/native/reliability_cases.hpp"
#include "tests/support/faults.hpp"

namespace pq {
namespace {

using namespace reliability;
using pelquor::platform::Call;
using pelquor::platform::call_name;
using pelquor::platform::Fault;

bool is_io(Call c) { return c == Call::read || c == Call::write || c == Call::copy; }

// The calls that can find their file in use elsewhere.
bool may_be_busy(Call c) {
    return c == Call::open_existing || c == Call::create || c == Call::rename || c == Call::remove ||
           c == Call::probe;
}

// Tries for which a file is busy before it is free: a few, then far beyond
// the budget (a plan never sleeps, so this costs nothing).
constexpr std::size_t kBusyTries = 3;
constexpr std::size_t kBusyForGood = 100000;

// Which kinds of call a fault hit without failing the export, as "remove x1".
std::string tally(const std::map<Call, int>& hits) {
    std::string s;
    for (const auto& [call, n] : hits) s += std::string(s.empty() ? "" : ", ") + call_name(call) + " x" + std::to_string(n);
    return s.empty() ? "none" : s;
}

// Runs an export once for every call of its undisturbed run (1..total) that
// can find its file in use, with that call finding it busy for kBusyTries
// tries. Each try after the first must follow a pause, the call must give
// `result` and close what it opened; `check` looks at the files. Prints
// where the call waited.
template <class Reset, class Run, class Check>
void busy_for_a_few_tries(const char* what, std::size_t total, const std::string& result, Reset reset, Run run,
                          Check check) {
    std::map<Call, int> waited;
    for (std::size_t k = 1; k <= total; ++k) {
        reset();
        int fds = open_fds();
        std::string r;
        Call on;
        std::size_t pauses, delivered;
        {
            FaultPlan plan(k, Fault::busy, kBusyTries);
            r = run();
            ASSERT_TRUE(plan.fired()) << k;
            on = plan.fired_on();
            pauses = plan.pauses();
            delivered = plan.delivered();
        }
        if (!may_be_busy(on)) continue;
        ++waited[on];
        SCOPED_TRACE(::testing::Message() << what << ": " << call_name(on) << " busy for " << kBusyTries
                                          << " tries at call " << k);
        EXPECT_EQ(delivered, kBusyTries);
        EXPECT_EQ(pauses, kBusyTries) << "the call did not pause before each further try";
        EXPECT_EQ(r, result);
        EXPECT_EQ(open_fds(), fds);
        check();
    }
    std::printf("[ busy %zu   ] %-32s waited at: %s\n", kBusyTries, what, tally(waited).c_str());
}

// ---- changing exports ----

class ChangeFaults : public ChangeCaseTest {
protected:
    std::string run() { return GetParam().call(lib(), dir()); }

    // After a failed call: the archive as it was, or still missing.
    ::testing::AssertionResult as_before() {
        const auto& before = GetParam().before;
        if (before) return holds(arc(), *before);
        return missing(arc());
    }

    // Runs the call undisturbed; returns the number of platform calls it
    // made and, for a call that succeeds, the archive it leaves.
    std::size_t undisturbed(std::optional<std::string>& after) {
        const ChangeCase& c = GetParam();
        reset();
        std::size_t total;
        std::string r;
        {
            FaultPlan count_only;
            r = run();
            total = count_only.calls();
        }
        EXPECT_EQ(r, c.result);
        if (c.fails()) {
            EXPECT_TRUE(as_before());
        } else {
            after = c.after(dir());
            if (!after) after = read_file(arc());
            EXPECT_TRUE(holds(arc(), *after));
        }
        return total;
    }

    // Disturbs each call in turn with `fault` (for good: a busy file stays
    // busy) and checks the call fails cleanly or, where the library may do
    // without the disturbed call, succeeds as an undisturbed call does.
    void every_call_fails_cleanly(Fault fault, const char* label);
};

void ChangeFaults::every_call_fails_cleanly(Fault fault, const char* label) {
    const ChangeCase& c = GetParam();
    std::optional<std::string> after;
    std::size_t total = undisturbed(after);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(total, 0u);

    std::map<Call, int> tolerated;
    std::size_t work_files = 0, unrestored = 0, points = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        reset();
        int fds = open_fds();
        std::string r;
        Call on;
        {
            FaultPlan plan(k, fault, kBusyForGood);
            r = run();
            ASSERT_TRUE(plan.fired()) << "call " << k << " of " << total << " never came";
            on = plan.fired_on();
        }
        if (fault == Fault::busy && !may_be_busy(on)) continue;
        ++points;
        SCOPED_TRACE(::testing::Message() << c.what << ": failure at call " << k << " of " << total << " ("
                                          << call_name(on) << ")");
        EXPECT_EQ(open_fds(), fds) << "a file descriptor was leaked";
        if (r == c.failure) {
            if (file_exists(arc() + "1")) {
                // The fault hit the roll-back (the deletion of the partial
                // new archive, or the rename that puts the old one back):
                // nothing more can be done than keep the old archive whole
                // in the work file, which then blocks every changing call.
                ++unrestored;
                EXPECT_TRUE(on == Call::rename || on == Call::remove) << "only a failed roll-back may leave the work file";
                EXPECT_EQ(read_file(arc() + "1"), c.before.value_or(le32(0)));
                std::optional<std::string> now;
                if (file_exists(arc())) now = read_file(arc());
                expect_blocked(lib(), dir(), now, c.before.value_or(le32(0)));
                continue;
            }
            EXPECT_TRUE(as_before());
            continue;
        }
        // The call went through: the fault hit a call it may do without.
        ++tolerated[on];
        ASSERT_EQ(r, c.result);
        ASSERT_TRUE(after.has_value());
        if (file_exists(arc() + "1")) {
            ++work_files;
            EXPECT_EQ(on, Call::remove) << "only a failed deletion may leave the work file";
            EXPECT_EQ(read_file(arc() + "1"), c.before.value_or(le32(0)));
            EXPECT_EQ(read_file(arc()), *after);
            expect_blocked(lib(), dir(), *after, c.before.value_or(le32(0)));
        } else {
            EXPECT_TRUE(holds(arc(), *after));
        }
    }
    std::printf("[ %-8s ] %-32s %3zu fault points; succeeded anyway: %s; work file left by a failed "
                "deletion: %zu, by a failed roll-back: %zu\n",
                label, c.what, points, tally(tolerated).c_str(), work_files, unrestored);
    RecordProperty("fault_points", static_cast<int>(points));
}

TEST_P(ChangeFaults, AFailureAtAnyCallLeavesTheArchiveAsItWas) { every_call_fails_cleanly(Fault::fail, "faults"); }

TEST_P(ChangeFaults, AFileBusyBeyondTheBudgetFailsTheCallCleanly) {
    every_call_fails_cleanly(Fault::busy, "busy");
}

TEST_P(ChangeFaults, AFileBusyForAFewTriesChangesNothing) {
    const ChangeCase& c = GetParam();
    std::optional<std::string> after;
    std::size_t total = undisturbed(after);
    ASSERT_FALSE(HasFailure());
    busy_for_a_few_tries(
        c.what, total, c.result, [&] { reset(); }, [&] { return run(); },
        [&] {
            EXPECT_FALSE(file_exists(arc() + "1")) << "a work file was left";
            if (c.fails())
                EXPECT_TRUE(as_before());
            else
                EXPECT_TRUE(holds(arc(), *after));
        });
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangeFaults, ::testing::ValuesIn(change_cases()),
                         [](const auto& tp) { return test_name(tp.param.what); });

// ---- reading and extraction ----

struct ReadCase {
    const char* what;
    std::function<std::string(const Api&, const std::string& dir)> call;
    std::string result;
    std::set<std::string> failures;  // what a failed call may return
    std::vector<std::pair<std::string, std::string>> outputs;  // files written, under dir
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

std::vector<ReadCase> read_cases() {
    using D = const std::string&;
    return {
        {"count", [](const Api& l, D) { return num(l.count()); }, "3", {"-1", "-2", "-3"}, {}},
        {"name", [](const Api& l, D) { return text(l.name(2)); }, "c", {""}, {}},
        {"size", [](const Api& l, D) { return num(l.size(1)); }, "70000", {"-3"}, {}},
        {"numb found", [](const Api& l, D) { return num(l.numb("c")); }, "2", {"-3"}, {}},
        {"numb not found", [](const Api& l, D) { return num(l.numb("zz")); }, "-1", {"-3"}, {}},
        {"fetch into a directory", [](const Api& l, D dir) { return text(l.fetch((dir + "/out/").c_str(), 1)); },
         "big.bin", {""}, {{"out/big.bin", big()}}},
        {"fetch to a path", [](const Api& l, D dir) { return text(l.fetch((dir + "/out/copy").c_str(), 0)); },
         "a.txt", {""}, {{"out/copy", "alpha"}}},
        {"extract", [](const Api& l, D dir) { return num(l.extract((dir + "/out/").c_str())); }, "3", {"-3"},
         {{"out/a.txt", "alpha"}, {"out/big.bin", big()}, {"out/c", ""}}},
    };
}

class ReadFaults : public ArchiveTest, public ::testing::WithParamInterface<ReadCase> {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        use_archive(several());
        std::filesystem::create_directories(at("out"));
    }

    std::string run() {
        std::filesystem::remove_all(at("out"));
        std::filesystem::create_directories(at("out"));
        return GetParam().call(lib(), dir());
    }

    void expect_outputs() {
        for (const auto& [path, bytes] : GetParam().outputs) {
            ASSERT_TRUE(file_exists(at(path))) << path;
            EXPECT_EQ(read_file(at(path)), bytes) << path;
        }
    }

    std::size_t undisturbed() {
        FaultPlan count_only;
        EXPECT_EQ(run(), GetParam().result);
        expect_outputs();
        return count_only.calls();
    }

    void every_call_fails_cleanly(Fault fault, const char* label);
};

void ReadFaults::every_call_fails_cleanly(Fault fault, const char* label) {
    const ReadCase& c = GetParam();
    std::size_t total = undisturbed();
    ASSERT_FALSE(HasFailure());
    std::map<Call, int> tolerated;
    std::size_t points = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        int fds = open_fds();
        std::string r;
        Call on;
        {
            FaultPlan plan(k, fault, kBusyForGood);
            r = run();
            ASSERT_TRUE(plan.fired()) << k;
            on = plan.fired_on();
        }
        if (fault == Fault::busy && !may_be_busy(on)) continue;
        ++points;
        SCOPED_TRACE(::testing::Message() << c.what << ": failure at call " << k << " (" << call_name(on) << ")");
        EXPECT_EQ(open_fds(), fds);
        EXPECT_TRUE(holds(arc(), several()));
        if (c.failures.count(r)) continue;
        ++tolerated[on];
        EXPECT_EQ(r, c.result);
        expect_outputs();
    }
    std::printf("[ %-8s ] %-32s %3zu fault points; calls that still succeeded: %s\n", label, c.what, points,
                tally(tolerated).c_str());
    RecordProperty("fault_points", static_cast<int>(points));
}

TEST_P(ReadFaults, AFailureAtAnyCallGivesTheFailureResultAndChangesNothing) {
    every_call_fails_cleanly(Fault::fail, "faults");
}

TEST_P(ReadFaults, AFileBusyBeyondTheBudgetGivesTheFailureResultAndChangesNothing) {
    every_call_fails_cleanly(Fault::busy, "busy");
}

TEST_P(ReadFaults, AFileBusyForAFewTriesGivesTheSameResult) {
    const ReadCase& c = GetParam();
    std::size_t total = undisturbed();
    ASSERT_FALSE(HasFailure());
    busy_for_a_few_tries(
        c.what, total, c.result, [] {}, [&] { return run(); },
        [&] {
            EXPECT_TRUE(holds(arc(), several()));
            expect_outputs();
        });
}

TEST_P(ReadFaults, ShortReadsWritesAndCopiesGiveTheSameResult) {
    const ReadCase& c = GetParam();
    std::size_t total = undisturbed();
    ASSERT_FALSE(HasFailure());
    std::size_t shortened = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        int fds = open_fds();
        std::string r;
        Call on;
        {
            FaultPlan plan(k, Fault::short_io);
            r = run();
            on = plan.fired_on();
        }
        if (!is_io(on)) continue;
        ++shortened;
        SCOPED_TRACE(::testing::Message() << c.what << ": short " << call_name(on) << " at call " << k);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_TRUE(holds(arc(), several()));
        expect_outputs();
    }
    std::printf("[ short    ] %-32s %3zu short reads, writes and copies\n", c.what, shortened);
    RecordProperty("short_points", static_cast<int>(shortened));
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadFaults, ::testing::ValuesIn(read_cases()),
                         [](const auto& tp) { return test_name(tp.param.what); });

}  // namespace
}  // namespace pq
