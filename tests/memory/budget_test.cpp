// One budget of waiting per call, in virtual time: on the memory disk every
// pause of the layer is handed to the test, which advances a clock by its
// length and lets go of the files that other programs hold until a given
// time. Nothing sleeps.
#include <map>
#include <string>

#include "platform/fault.hpp"
#include "platform/memory/memfs.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

namespace memfs = pelquor::memfs;

// The clock, and the files held until a given time.
struct Clock {
    unsigned now = 0;
    unsigned pauses = 0;
    std::multimap<unsigned, std::string> holds;
};
Clock g_clock;

void advance(unsigned ms) {
    g_clock.now += ms;
    ++g_clock.pauses;
    while (!g_clock.holds.empty() && g_clock.holds.begin()->first <= g_clock.now) {
        memfs::release(g_clock.holds.begin()->second);
        g_clock.holds.erase(g_clock.holds.begin());
    }
}

class Budget : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        g_clock = Clock{};
        memfs::set_pause_handler(&advance);
    }
    void TearDown() override {
        memfs::set_pause_handler(nullptr);
        ArchiveTest::TearDown();
    }

    // Holds a file as another program would, until the clock reaches `until`.
    void hold_until(const std::string& path, unsigned until) {
        ASSERT_TRUE(memfs::hold(path));
        g_clock.holds.emplace(until, path);
    }
};

// Eight existing outputs, let go one after another every 300 ms: each wait
// alone is well within the budget, but together they pass it. The call
// gives up once it has waited about 1.5 s in all, not 2.4 s, and the
// outputs it did not reach keep what they held.
TEST_F(Budget, ACallThatMeetsManyHeldFilesWaitsOneBudgetInAll) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int k = 0; k < 8; ++k) entries.push_back({"f" + std::to_string(k), "new"});
    use_archive(archive(entries));
    make_dirs(at("out"));
    for (int k = 0; k < 8; ++k) {
        write_file(at("out/f" + std::to_string(k)), "old");
        hold_until(at("out/f" + std::to_string(k)), 300 * static_cast<unsigned>(k + 1));
    }
    EXPECT_EQ(lib().extract((at("out") + "/").c_str()), -3);
    EXPECT_GE(g_clock.now, 1400u);
    EXPECT_LE(g_clock.now, 1550u) << "the call waited past its budget";
    int replaced = 0;
    for (int k = 0; k < 8; ++k) replaced += read_file(at("out/f" + std::to_string(k))) == "new";
    EXPECT_GE(replaced, 4);
    EXPECT_LE(replaced, 5);
    EXPECT_EQ(read_file(at("out/f7")), "old");
    EXPECT_TRUE(holds(arc(), archive(entries)));
}

// The budget is the call's: the next call has a whole one again, and a
// call that waits within it succeeds.
TEST_F(Budget, EachCallHasABudgetOfItsOwn) {
    use_archive(archive({{"a", "1"}}));
    write_file(at("src"), "xyz");
    hold_until(arc(), 1200);
    EXPECT_EQ(lib().add(at("src").c_str()), 3);
    const unsigned first = g_clock.now;
    EXPECT_GE(first, 1200u);
    hold_until(arc(), first + 1200);
    EXPECT_EQ(lib().add(at("src").c_str()), 3);
    EXPECT_GE(g_clock.now - first, 1200u);
    EXPECT_TRUE(holds(arc(), archive({{"a", "1"}, {"src", "xyz"}, {"src", "xyz"}})));
}

// A roll-back is not cut short by a budget the call has spent: the file to
// add stays in use beyond the budget, and then the rename that puts the
// archive back finds it in use for a few tries (a scanner's look); it
// waits those out on a budget of its own.
struct RollBackPlan {
    int opens = 0;
    int busy_renames = 0;
    bool source_given_up = false;

    static pelquor::platform::Fault hook(pelquor::platform::Call call, void* self) {
        using pelquor::platform::Call;
        using pelquor::platform::Fault;
        auto& p = *static_cast<RollBackPlan*>(self);
        if (call == Call::open_existing && ++p.opens >= 2) {
            // The archive is the first file opened, the file to add the
            // second: in use for good.
            p.source_given_up = true;
            return Fault::busy;
        }
        if (call == Call::rename && p.source_given_up && p.busy_renames < 3) {
            ++p.busy_renames;
            return Fault::busy;
        }
        return Fault::none;
    }
};

TEST_F(Budget, ARollBackAfterTheBudgetIsSpentWaitsOnABudgetOfItsOwn) {
    const std::string before = archive({{"a", "1"}});
    use_archive(before);
    write_file(at("src"), "xyz");
    RollBackPlan plan;
    pelquor::platform::set_fault_hook(&RollBackPlan::hook, &plan);
    const double r = lib().add(at("src").c_str());
    pelquor::platform::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(r, -3);
    EXPECT_EQ(plan.busy_renames, 3);
    EXPECT_GE(g_clock.now, 1500u);
    EXPECT_TRUE(holds(arc(), before)) << "the archive was not put back";
}

}  // namespace
}  // namespace pq
