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

}  // namespace
}  // namespace pq
