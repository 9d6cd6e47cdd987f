// The memory disk's two rule sets, the POSIX and the Windows layer's view
// of their systems: what another program's hold refuses, and how a new file
// comes to be. The explorer's verdicts are only as true as these.
#include <string>
#include <vector>

#include "platform/fault.hpp"
#include "platform/fs.hpp"
#include "platform/memory/memfs.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

namespace memfs = pelquor::memfs;
namespace platform = pelquor::platform;
using Errc = platform::Errc;
using platform::Call;
using platform::Fault;

class Rules : public ::testing::Test {
protected:
    void SetUp() override {
        memfs::reset();
        memfs::make_dirs("/d");
    }
    void TearDown() override {
        platform::set_fault_hook(nullptr, nullptr);
        memfs::set_personality(memfs::Personality::posix);
    }
};

struct HoldCase {
    memfs::Personality personality;
    memfs::Share share;
    Errc probe;   // what a look at the held file finds
    Errc moved;   // a rename or deletion of the held file by name, or a rename onto it
};

TEST_F(Rules, WhatAnotherProgramsHoldRefuses) {
    using P = memfs::Personality;
    using S = memfs::Share;
    const HoldCase cases[] = {
        {P::posix, S::nothing, Errc::locked, Errc::ok},
        // A shared lock: refuses the layer's exclusive lock, but a look,
        // itself a shared lock, does not see it.
        {P::posix, S::reading, Errc::ok, Errc::ok},
        {P::windows, S::nothing, Errc::locked, Errc::locked},
        // A scanner's open: seen by every look, and it shares no deletion.
        {P::windows, S::reading, Errc::locked, Errc::locked},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(std::string(c.personality == P::posix ? "posix" : "windows") +
                     (c.share == S::nothing ? ", shares nothing" : ", shares reading"));
        memfs::set_personality(c.personality);
        memfs::reset();
        memfs::make_dirs("/d");
        memfs::write_file("/d/f", "held");
        memfs::write_file("/d/g", "other");
        ASSERT_TRUE(memfs::hold("/d/f", c.share));
        platform::Handle h;
        platform::OpenInfo info;
        EXPECT_EQ(platform::open_existing("/d/f", h, info), Errc::locked);
        EXPECT_EQ(platform::create("/d/f", h, info), Errc::locked);
        EXPECT_EQ(platform::probe("/d/f"), c.probe);
        EXPECT_EQ(platform::rename_replace("/d/g", "/d/f"), c.moved);
        memfs::write_file("/d/g", "other");
        EXPECT_EQ(platform::rename_replace("/d/f", "/d/h"), c.moved);
        const std::string f = memfs::is_file("/d/f") ? "/d/f" : "/d/h";
        EXPECT_EQ(platform::remove(f), c.moved);
        EXPECT_EQ(memfs::open_handles(), 0u);
    }
}

// Under the Windows rules a name is found whatever its case, and keeps the
// spelling it was given; under the POSIX rules two spellings are two names.
TEST_F(Rules, NamesAreComparedWithoutRegardToCaseOnlyOnWindows) {
    for (memfs::Personality personality : {memfs::Personality::posix, memfs::Personality::windows}) {
        const bool windows = personality == memfs::Personality::windows;
        SCOPED_TRACE(windows ? "windows" : "posix");
        memfs::set_personality(personality);
        memfs::reset();
        memfs::make_dirs("/d/Sub");
        memfs::write_file("/d/Sub/Arc.pq", "x");
        platform::Handle h;
        platform::OpenInfo info;
        EXPECT_EQ(platform::create_new("/D/sub/ARC.PQ", h, info), windows ? Errc::exists : Errc::not_found);
        ASSERT_EQ(platform::open_existing("/d/sub/arc.pq", h, info), windows ? Errc::ok : Errc::not_found);
        if (windows) {
            EXPECT_EQ(platform::probe("/d/SUB/arc.PQ"), Errc::locked);
            ASSERT_EQ(platform::close(h), Errc::ok);
            EXPECT_EQ(platform::rename_replace("/d/sub/arc.pq", "/d/sub/B"), Errc::ok);
            EXPECT_EQ(memfs::list("/d/Sub"), std::vector<std::string>{"B"});
            EXPECT_EQ(memfs::read_file("/d/Sub/B"), "x");
        } else {
            ASSERT_EQ(platform::create_new("/d/Sub/arc.pq", h, info), Errc::ok);
            ASSERT_EQ(platform::close(h), Errc::ok);
            EXPECT_EQ(memfs::list("/d/Sub"), (std::vector<std::string>{"Arc.pq", "arc.pq"}));
        }
    }
}

// What a create of /d/f finds at its lock step, where that is a step of its
// own: whether /d/f is there, and which other names are.
struct AtLock {
    bool target_there = false;
    std::vector<std::string> names;
    bool hold_them = false;  // another program holds every other name it sees
};

Fault look_at_lock(Call call, void* context) {
    auto* at = static_cast<AtLock*>(context);
    if (call != Call::lock) return Fault::none;
    at->target_there = memfs::is_file("/d/f");
    at->names = memfs::list("/d");
    if (at->hold_them)
        for (const std::string& n : at->names) memfs::hold("/d/" + n, memfs::Share::reading);
    return Fault::none;
}

// On POSIX a new file is held before it has its name: with unnamed files in
// one step, without them through a name of the layer's own, which no other
// program opens; held there all through the wait, it is given up and leaves
// nothing.
TEST_F(Rules, APosixFileIsHeldBeforeItHasItsName) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        memfs::reset();
        memfs::make_dirs("/d");
        memfs::set_unnamed_files(unnamed);
        AtLock at;
        platform::set_fault_hook(&look_at_lock, &at);
        platform::Handle h;
        platform::OpenInfo info;
        ASSERT_EQ(platform::create_new("/d/f", h, info), Errc::ok);
        EXPECT_FALSE(at.target_there);
        EXPECT_EQ(at.names.size(), unnamed ? 0u : 1u);
        EXPECT_EQ(memfs::list("/d"), std::vector<std::string>{"f"});
        EXPECT_EQ(platform::probe("/d/f"), Errc::locked);
        ASSERT_EQ(platform::close(h), Errc::ok);

        if (unnamed) continue;
        AtLock held;
        held.hold_them = true;
        platform::set_fault_hook(&look_at_lock, &held);
        EXPECT_EQ(platform::create_new("/d/e", h, info), Errc::locked);
        platform::set_fault_hook(nullptr, nullptr);
        for (const std::string& n : held.names) memfs::release("/d/" + n);
        EXPECT_EQ(memfs::list("/d"), std::vector<std::string>{"f"});
    }
}

// New files without write bits: the layer's own new file is still its own
// to write; the next open for writing refuses it as read-only.
TEST_F(Rules, ANewFileWithoutWriteBitsIsWrittenByItsMaker) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        memfs::reset();
        memfs::make_dirs("/d");
        memfs::set_unnamed_files(unnamed);
        memfs::set_new_files_read_only(true);
        platform::Handle h;
        platform::OpenInfo info;
        ASSERT_EQ(platform::create("/d/f", h, info), Errc::ok);
        std::size_t put = 0;
        ASSERT_EQ(platform::write_at(h, 0, "abc", 3, put), Errc::ok);
        ASSERT_EQ(platform::close(h), Errc::ok);
        EXPECT_EQ(memfs::read_file("/d/f"), "abc");
        EXPECT_EQ(platform::open_existing("/d/f", h, info), Errc::read_only);
        EXPECT_EQ(memfs::list("/d"), std::vector<std::string>{"f"});
    }
}

// ---- the share rules: several machines on one share ----

class ShareRules : public Rules {
protected:
    void SetUp() override {
        memfs::set_personality(memfs::Personality::share);
        Rules::SetUp();
        memfs::write_file("/d/f", "held");
    }
    void TearDown() override {
        memfs::set_machine(0);
        Rules::TearDown();
    }
};

// A lock or a hold is seen on its own machine only; the layer says so.
TEST_F(ShareRules, ALockIsSeenOnlyOnItsOwnMachine) {
    memfs::write_file("/d/g", "other");
    platform::Handle h, second;
    platform::OpenInfo info;
    memfs::set_machine(1);
    ASSERT_EQ(platform::open_existing("/d/f", h, info), Errc::ok);
    EXPECT_EQ(platform::open_existing("/d/f", second, info), Errc::locked);
    EXPECT_EQ(platform::probe("/d/f"), Errc::locked);
    EXPECT_FALSE(platform::locks_seen_by_all("/d/f"));
    memfs::set_machine(2);
    ASSERT_TRUE(memfs::hold("/d/g"));
    EXPECT_EQ(platform::probe("/d/f"), Errc::ok);
    platform::FileId present;
    EXPECT_EQ(platform::replaceable("/d/f", present), Errc::ok);
    ASSERT_EQ(platform::open_existing("/d/f", second, info), Errc::ok);
    EXPECT_EQ(platform::close(second), Errc::ok);
    EXPECT_EQ(platform::probe("/d/g"), Errc::locked);
    memfs::set_machine(1);
    EXPECT_EQ(platform::probe("/d/g"), Errc::ok);
    ASSERT_EQ(platform::open_existing("/d/g", second, info), Errc::ok);
    EXPECT_EQ(platform::close(second), Errc::ok);
    EXPECT_EQ(platform::close(h), Errc::ok);
    memfs::release("/d/g");
}

// A machine numbers a file by the name it reached it through and keeps the
// number for the name when another machine puts another file under it; an
// open handle still reads its file after another machine renamed it and
// deleted its name.
TEST_F(ShareRules, AMachineNumbersFilesByTheirNames) {
    platform::Handle h;
    platform::OpenInfo first, later;
    memfs::set_machine(1);
    ASSERT_EQ(platform::open_existing("/d/f", h, first), Errc::ok);
    memfs::set_machine(2);
    ASSERT_EQ(platform::rename_replace("/d/f", "/d/g"), Errc::ok);
    memfs::write_file("/d/f", "another file");
    ASSERT_EQ(platform::remove("/d/g"), Errc::ok);
    EXPECT_EQ(platform::identity_of("/d/f", later), Errc::ok);
    EXPECT_NE(later.id, first.id);
    memfs::set_machine(1);
    ASSERT_EQ(platform::identity_of("/d/f", later), Errc::ok);
    EXPECT_EQ(later.id, first.id) << "the name's number on this machine";
    EXPECT_EQ(later.size, 12);
    char buf[8] = {};
    std::size_t got = 0;
    ASSERT_EQ(platform::read_at(h, 0, buf, sizeof buf, got), Errc::ok);
    EXPECT_EQ(std::string(buf, got), "held");
    EXPECT_EQ(platform::close(h), Errc::ok);
}

// What a rename of a held file does at each of its steps, seen by a test
// that may put another file under the target at one of them.
struct RenameSteps {
    std::vector<std::string> calls;
    std::vector<std::string> names_at_open;  // the directory at the fresh open of the target
    std::string other_version;               // put under the target just before that open
};

Fault watch_rename(Call call, void* context) {
    auto* steps = static_cast<RenameSteps*>(context);
    steps->calls.push_back(platform::call_name(call));
    if (call == Call::open_existing && steps->names_at_open.empty()) {
        if (!steps->other_version.empty()) {
            memfs::remove_all("/d/t");
            memfs::write_file("/d/t", steps->other_version);
        }
        steps->names_at_open = memfs::list("/d");
    }
    return Fault::none;
}

// No rename refuses a taken name: the layer claims the target by an
// exclusive create, renames over the claim and opens the target afresh, each
// a step of its own; another version found under the target goes back.
TEST_F(ShareRules, ARenameClaimsItsTargetInStepsOfTheirOwn) {
    struct Case {
        const char* what;
        std::string other_version;
        Errc renamed;
        std::vector<std::string> names;  // afterwards
        std::string at_f;                // the bytes then under /d/f
    };
    const Case cases[] = {
        {"nobody comes between", "", Errc::ok, {"t"}, ""},
        {"another version of the same size", "HELD", Errc::ok, {"t"}, ""},
        {"another version", "another version", Errc::not_found, {"f"}, "another version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memfs::reset();
        memfs::make_dirs("/d");
        memfs::write_file("/d/f", "held");
        memfs::set_machine(1);
        platform::Handle h;
        platform::OpenInfo info;
        ASSERT_EQ(platform::open_existing("/d/f", h, info), Errc::ok);
        RenameSteps steps;
        steps.other_version = c.other_version;
        platform::set_fault_hook(&watch_rename, &steps);
        EXPECT_EQ(platform::rename_held(h, "/d/f", "/d/t"), c.renamed);
        platform::set_fault_hook(nullptr, nullptr);
        ASSERT_GE(steps.calls.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(steps.calls.begin(), steps.calls.begin() + 4),
                  (std::vector<std::string>{"rename", "create", "rename", "open"}));
        EXPECT_EQ(steps.names_at_open, std::vector<std::string>{"t"});
        EXPECT_EQ(memfs::list("/d"), c.names);
        if (!c.at_f.empty()) {
            EXPECT_EQ(memfs::read_file("/d/f"), c.at_f);
        }
        if (c.renamed == Errc::ok) {
            // The handle reads what the target names, and the name leads to it.
            char buf[8] = {};
            std::size_t got = 0;
            ASSERT_EQ(platform::read_at(h, 0, buf, sizeof buf, got), Errc::ok);
            EXPECT_EQ(std::string(buf, got), memfs::read_file("/d/t"));
            EXPECT_EQ(platform::remove_held(h, "/d/t"), Errc::ok);
        }
        EXPECT_EQ(platform::close(h), Errc::ok);
    }
}

// A taken target is never replaced, and no file is made without a name:
// a new one comes through a name of the layer's own first.
TEST_F(ShareRules, ATakenNameIsNeverReplacedAndNewFilesComeThroughANameOfTheirOwn) {
    memfs::write_file("/d/t", "taken");
    memfs::set_machine(1);
    platform::Handle h;
    platform::OpenInfo info;
    ASSERT_EQ(platform::open_existing("/d/f", h, info), Errc::ok);
    EXPECT_EQ(platform::rename_held(h, "/d/f", "/d/t"), Errc::exists);
    EXPECT_EQ(platform::close(h), Errc::ok);
    EXPECT_EQ(memfs::read_file("/d/t"), "taken");
    EXPECT_EQ(memfs::read_file("/d/f"), "held");

    memfs::set_unnamed_files(true);
    AtLock at;
    platform::set_fault_hook(&look_at_lock, &at);
    EXPECT_EQ(platform::create_new("/d/t", h, info), Errc::exists);
    ASSERT_EQ(platform::create_new("/d/n", h, info), Errc::ok);
    platform::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(at.names.size(), 3u) << "f, t and a name of the layer's own";
    EXPECT_EQ(memfs::list("/d"), (std::vector<std::string>{"f", "n", "t"}));
    EXPECT_EQ(platform::remove_held(h, "/d/n"), Errc::ok);
    EXPECT_EQ(platform::close(h), Errc::ok);
}

// A new file renamed into place, and another machine's file put under the
// name before the fresh open: that file is theirs and stays, and the
// create reports the name taken.
TEST_F(ShareRules, AFileThatTakesTheNameOfANewOneMeanwhileStays) {
    memfs::set_machine(1);
    RenameSteps steps;
    steps.other_version = "another version";
    platform::set_fault_hook(&watch_rename, &steps);
    platform::Handle h;
    platform::OpenInfo info;
    EXPECT_EQ(platform::create_new("/d/t", h, info), Errc::exists);
    platform::set_fault_hook(nullptr, nullptr);
    EXPECT_EQ(memfs::list("/d"), (std::vector<std::string>{"f", "t"}));
    EXPECT_EQ(memfs::read_file("/d/t"), "another version");
    EXPECT_EQ(memfs::open_handles(), 0u);
}

}  // namespace
}  // namespace pq
