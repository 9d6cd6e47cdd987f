// A work file on a share whose locks other machines do not see, in virtual
// time: on the memory disk every pause advances a clock, and at given times
// another machine's change ends (its work file goes, its new archive is
// there). Nothing here holds that work file, which on a local disk would
// make it a crash's leftover at once.
#include <functional>
#include <map>
#include <string>

#include "platform/memory/memfs.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

namespace memfs = pelquor::memfs;

struct Clock {
    unsigned now = 0;
    std::multimap<unsigned, std::function<void()>> events;
};
Clock g_clock;

void advance(unsigned ms) {
    g_clock.now += ms;
    while (!g_clock.events.empty() && g_clock.events.begin()->first <= g_clock.now) {
        auto event = g_clock.events.begin()->second;
        g_clock.events.erase(g_clock.events.begin());
        event();
    }
}

class Share : public ArchiveTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        g_clock = Clock{};
        memfs::set_pause_handler(&advance);
        memfs::set_locks_seen_by_all(!share());
    }
    void TearDown() override {
        memfs::set_locks_seen_by_all(true);
        memfs::set_pause_handler(nullptr);
        ArchiveTest::TearDown();
    }
    bool share() const { return GetParam(); }

    // On a share, an add of "src" ("xyz") waits until another machine's
    // archive, a and b, is whole at 300 ms and builds on it; true there.
    // Elsewhere the add is refused; false.
    bool add_built_on_theirs_on_a_share() {
        const double got = lib().add(at("src").c_str());
        if (!share()) {
            EXPECT_EQ(got, -3);
            return false;
        }
        EXPECT_EQ(got, 3);
        EXPECT_GE(g_clock.now, 300u);
        EXPECT_TRUE(holds(arc(), archive({{"a", "1"}, {"b", "2"}, {"src", "xyz"}})));
        return true;
    }

    // Another machine is changing the archive: its work file holds the old
    // archive, and the archive's name its unfinished new one. At `at` ms its
    // change ends with `done` under the archive's name.
    void change_elsewhere(const std::string& old, const std::string& unfinished, const std::string& done,
                          unsigned at) {
        write_file(arc() + "1", old);
        write_file(arc(), unfinished);
        g_clock.events.emplace(at, [this, done] {
            write_file(arc(), done);
            remove_file(arc() + "1");
        });
    }
};

// A work file that nobody here holds and that never goes: on a local disk
// a leftover, refused at once; on a share it might be another machine's
// change, so the call waits its budget first. Either way the call fails and
// touches nothing.
TEST_P(Share, AWorkFileThatStaysFailsAChangeAfterTheBudgetOnAShareAtOnceElsewhere) {
    const std::string old = archive({{"a", "1"}});
    const std::string now = archive({{"a", "1"}, {"b", "2"}});
    write_file(arc() + "1", old);
    use_archive(now);
    write_file(at("src"), "xyz");
    EXPECT_EQ(lib().add(at("src").c_str()), -3);
    if (share()) {
        EXPECT_GE(g_clock.now, 1400u);
    } else {
        EXPECT_LT(g_clock.now, 100u) << "a leftover on a local disk is refused at once";
    }
    EXPECT_EQ(read_file(arc()), now);
    EXPECT_EQ(read_file(arc() + "1"), old);
}

// Another machine's change that ends within the budget: a change here waits
// for it and then builds on its new archive, and nothing is lost; on a local
// disk the unheld work file is a leftover and the change is refused.
TEST_P(Share, AChangeWaitsForAnotherMachinesChangeThatEndsWithinTheBudget) {
    const std::string old = archive({{"a", "1"}});
    const std::string theirs = archive({{"a", "1"}, {"b", "2"}});
    use_archive(old);
    change_elsewhere(old, std::string(4, '\0') + entry("a", "1"), theirs, 300);
    write_file(at("src"), "xyz");
    if (!add_built_on_theirs_on_a_share()) {
        EXPECT_EQ(read_file(arc() + "1"), old);
    }
}

// A reader on a share does not take the unfinished new archive beside a
// work file for the archive: it waits until the change has ended and reads
// the new one.
TEST_P(Share, AReaderOnAShareWaitsForTheNewArchive) {
    const std::string old = archive({{"a", "1"}});
    const std::string theirs = archive({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    use_archive(old);
    change_elsewhere(old, std::string(4, '\0') + entry("a", "1"), theirs, 300);
    const double n = lib().count();
    if (share()) {
        EXPECT_EQ(n, 3);
        EXPECT_GE(g_clock.now, 300u);
    } else {
        EXPECT_EQ(n, 0) << "a local reader reads what is under the archive's name";
    }
}

// What has the archive's name is unsound, and no work file shows beside it
// (this machine may not see another machine's yet). On a share that may be
// another machine's unfinished new archive: a change looks again while the
// budget lasts, and builds on the archive once it is whole. One that stays
// unsound is refused after the budget there, at once on a local disk, and
// either way is left byte for byte.
TEST_P(Share, AChangeLooksAgainAtAnUnsoundArchiveOnAShare) {
    const std::string unfinished = std::string(4, '\0') + entry("a", "1");
    const std::string theirs = archive({{"a", "1"}, {"b", "2"}});
    write_file(at("src"), "xyz");

    use_archive(unfinished);
    g_clock.events.emplace(300, [this, theirs] { write_file(arc(), theirs); });
    if (!add_built_on_theirs_on_a_share()) {
        EXPECT_LT(g_clock.now, 100u) << "a damaged archive on a local disk is refused at once";
    }

    g_clock = Clock{};
    use_archive(unfinished);
    EXPECT_EQ(lib().add(at("src").c_str()), -3);
    if (share()) {
        EXPECT_GE(g_clock.now, 1400u);
    }
    EXPECT_EQ(read_file(arc()), unfinished);
    EXPECT_FALSE(file_exists(arc() + "1"));
}

INSTANTIATE_TEST_SUITE_P(LocalOrShare, Share, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "share" : "local"; });

}  // namespace
}  // namespace pq
