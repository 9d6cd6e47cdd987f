// Every platform call of every export, made to fail or to come up short, one
// at a time: a call is run once undisturbed to count its platform calls,
// then again for every k with the k-th call disturbed.
//
// A failed call must return its failure result, leave the archive byte for
// byte as it was, leave no work file and close every file it opened. A short
// read, write or copy is no failure at all: the call must succeed with
// exactly the bytes of an undisturbed run.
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

// Which kinds of call a fault hit without failing the export, as "remove x1".
std::string tally(const std::map<Call, int>& hits) {
    std::string s;
    for (const auto& [call, n] : hits) s += std::string(s.empty() ? "" : ", ") + call_name(call) + " x" + std::to_string(n);
    return s.empty() ? "none" : s;
}

// ---- changing exports ----

class ChangeFaults : public ChangeCaseTest {
protected:
    std::string run() { return GetParam().call(lib(), dir()); }

    // After a failed call: the archive as it was. An adding call on a
    // missing archive may leave the empty archive it created.
    ::testing::AssertionResult as_before() {
        const auto& before = GetParam().before;
        if (before) return holds(arc(), *before);
        if (missing(arc())) return ::testing::AssertionSuccess();
        return holds(arc(), le32(0));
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

};

TEST_P(ChangeFaults, AFailureAtAnyCallLeavesTheArchiveAsItWas) {
    const ChangeCase& c = GetParam();
    std::optional<std::string> after;
    std::size_t total = undisturbed(after);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(total, 0u);

    std::map<Call, int> tolerated;
    std::size_t work_files = 0, unrestored = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        reset();
        int fds = open_fds();
        std::string r;
        Call on;
        {
            FaultPlan plan(k);
            r = run();
            ASSERT_TRUE(plan.fired()) << "call " << k << " of " << total << " never came";
            on = plan.fired_on();
        }
        SCOPED_TRACE(::testing::Message() << c.what << ": failure at call " << k << " of " << total << " ("
                                          << call_name(on) << ")");
        EXPECT_EQ(open_fds(), fds) << "a file descriptor was leaked";
        if (r == c.failure) {
            if (file_exists(arc() + "1")) {
                // The fault hit the rename that puts the old archive back:
                // nothing more can be done than keep it whole in the work
                // file, which then blocks every changing call.
                ++unrestored;
                EXPECT_EQ(on, Call::rename) << "only a failed roll-back may leave the work file";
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
    std::printf("[ faults   ] %-32s %3zu fault points; succeeded anyway: %s; work file left by a failed "
                "deletion: %zu, by a failed roll-back: %zu\n",
                c.what, total, tally(tolerated).c_str(), work_files, unrestored);
    RecordProperty("fault_points", static_cast<int>(total));
}

TEST_P(ChangeFaults, ShortReadsWritesAndCopiesChangeNothing) {
    const ChangeCase& c = GetParam();
    std::optional<std::string> after;
    std::size_t total = undisturbed(after);
    ASSERT_FALSE(HasFailure());

    std::size_t shortened = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        reset();
        int fds = open_fds();
        std::string r;
        Call on;
        {
            FaultPlan plan(k, Fault::short_io);
            r = run();
            ASSERT_TRUE(plan.fired()) << k;
            on = plan.fired_on();
        }
        if (!is_io(on)) continue;
        ++shortened;
        SCOPED_TRACE(::testing::Message() << c.what << ": short " << call_name(on) << " at call " << k);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(open_fds(), fds);
        if (c.fails())
            EXPECT_TRUE(as_before());
        else
            EXPECT_TRUE(holds(arc(), *after));
    }
    std::printf("[ short    ] %-32s %3zu short reads, writes and copies\n", c.what, shortened);
    RecordProperty("short_points", static_cast<int>(shortened));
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
};

TEST_P(ReadFaults, AFailureAtAnyCallGivesTheFailureResultAndChangesNothing) {
    const ReadCase& c = GetParam();
    std::size_t total = undisturbed();
    ASSERT_FALSE(HasFailure());
    std::map<Call, int> tolerated;
    for (std::size_t k = 1; k <= total; ++k) {
        int fds = open_fds();
        std::string r;
        Call on;
        {
            FaultPlan plan(k);
            r = run();
            ASSERT_TRUE(plan.fired()) << k;
            on = plan.fired_on();
        }
        SCOPED_TRACE(::testing::Message() << c.what << ": failure at call " << k << " (" << call_name(on) << ")");
        EXPECT_EQ(open_fds(), fds);
        EXPECT_TRUE(holds(arc(), several()));
        if (c.failures.count(r)) continue;
        ++tolerated[on];
        EXPECT_EQ(r, c.result);
        expect_outputs();
    }
    std::printf("[ faults   ] %-32s %3zu fault points; calls that still succeeded: %s\n", c.what, total,
                tally(tolerated).c_str());
    RecordProperty("fault_points", static_cast<int>(total));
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
