// The power-loss model of the memory disk: which states it offers after
// unflushed writes and unflushed namespace changes. The power-loss tests of
// the exports are only as strong as this.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/memory/memfs.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

namespace memfs = pelquor::memfs;
namespace platform = pelquor::platform;
using Errc = platform::Errc;

// Each test starts from an empty memory disk holding only /d, so the crash states a test looks at
// come from its own writes and namespace changes alone.
class MemoryDisk : public ::testing::Test {
protected:
    void SetUp() override {
        memfs::reset();
        memfs::make_dirs("/d");
    }

    // Expects rather than asserts, so a failed open returns a default handle and the test runs on,
    // failing later.
    platform::Handle open(const std::string& path) {
        platform::Handle h;
        platform::OpenInfo info;
        EXPECT_EQ(platform::open_existing(path, h, info), Errc::ok);
        return h;
    }

    static void write(platform::Handle h, std::int64_t at, const std::string& bytes) {
        // Both the error code and the byte count are asserted, because a short write would make
        // every later crash state wrong.
        std::size_t put;
        ASSERT_EQ(platform::write_at(h, at, bytes.data(), bytes.size(), put), Errc::ok);
        ASSERT_EQ(put, bytes.size());
    }

    // What a power loss could leave of one file (nothing: "<none>").
    static std::set<std::string> contents(const std::string& path, const memfs::CrashLimits& limits = {}) {
        std::set<std::string> out;
        for (const memfs::Image& img : memfs::crash_states(limits)) {
            auto it = img.items.find(path);
            out.insert(it == img.items.end() ? "<none>" : *it->second);
        }
        return out;
    }

    // Which of these names a power loss could leave, as one string per disk.
    static std::set<std::string> names(const std::vector<std::string>& paths) {
        std::set<std::string> out;
        for (const memfs::Image& img : memfs::crash_states()) {
            std::string s;
            // Each disk becomes one string, with the path for a name it holds and "-" for one it
            // lacks, in the order given, so sets of whole disks can be compared.
            for (const std::string& p : paths) s += img.items.count(p) ? p + " " : std::string("- ");
            out.insert(s);
        }
        return out;
    }
};

TEST_F(MemoryDisk, UnflushedWritesAreLostKeptOrTornAtSectors) {
    const std::string old(1024, 'a');
    memfs::write_file("/d/f", old);
    platform::Handle h = open("/d/f");
    write(h, 0, std::string(1024, 'b'));
    const std::string a(512, 'a'), b(512, 'b');
    // The 1024 bytes span two 512-byte sectors, each kept or lost on its own, which gives 2 × 2 =
    // 4 states, torn mixes included.
    EXPECT_EQ(contents("/d/f"), (std::set<std::string>{a + a, a + b, b + a, b + b}));
    EXPECT_FALSE(memfs::durably_holds("/d/f", b + b));

    ASSERT_EQ(platform::sync(h), Errc::ok);
    EXPECT_EQ(contents("/d/f"), std::set<std::string>{b + b});
    EXPECT_TRUE(memfs::durably_holds("/d/f", b + b));
    EXPECT_FALSE(memfs::durably_holds("/d/f", a + a));
    ASSERT_EQ(platform::close(h), Errc::ok);
}

TEST_F(MemoryDisk, AGrownFileMayKeepItsOldLengthOrReadZerosWhereSectorsWereLost) {
    memfs::write_file("/d/f", "xy");
    platform::Handle h = open("/d/f");
    write(h, 2, std::string(600, 'z'));
    std::set<std::string> states = contents("/d/f");
    EXPECT_TRUE(states.count("xy")) << "the old length";
    EXPECT_TRUE(states.count("xy" + std::string(600, 'z'))) << "everything kept";
    // The write at offset 2 fills bytes 2..511 of the first sector (510 bytes) and 512..601 of the
    // second (90 bytes); a lost sector of the grown part reads as zeros.
    EXPECT_TRUE(states.count("xy" + std::string(510, 'z') + std::string(90, '\0'))) << "the second sector lost";
    EXPECT_TRUE(states.count(std::string("xy") + std::string(600, '\0').replace(510, 90, 90, 'z')))
        << "the first sector lost";
    ASSERT_EQ(platform::close(h), Errc::ok);
}

TEST_F(MemoryDisk, NamespaceChangesSurviveAsAPrefixUntilTheDirectoryIsFlushed) {
    memfs::write_file("/d/a", "A");
    memfs::write_file("/d/c", "C");
    platform::Handle h;
    platform::OpenInfo info;
    ASSERT_EQ(platform::create("/d/n", h, info), Errc::ok);
    ASSERT_EQ(platform::close(h), Errc::ok);
    ASSERT_EQ(platform::rename_replace("/d/a", "/d/b"), Errc::ok);
    ASSERT_EQ(platform::remove("/d/c"), Errc::ok);
    const std::vector<std::string> paths = {"/d/n", "/d/a", "/d/b", "/d/c"};
    // Three unflushed changes (create n, rename a to b, remove c) give four prefixes: none of
    // them, the create, create plus rename, or all three. They are never a subset out of order.
    EXPECT_EQ(names(paths), (std::set<std::string>{"- /d/a - /d/c ", "/d/n /d/a - /d/c ", "/d/n - /d/b /d/c ",
                                                   "/d/n - /d/b - "}));

    // A flush of another directory changes nothing here.
    memfs::make_dirs("/e");
    ASSERT_EQ(platform::sync_directory_of("/e/x"), Errc::ok);
    // Flushing /e leaves all four prefixes of /d possible.
    EXPECT_EQ(names(paths).size(), 4u);

    EXPECT_FALSE(memfs::durably_holds("/d/b", "A"));

    // Only the directory part of the path counts, so the name need not exist.
    ASSERT_EQ(platform::sync_directory_of("/d/anything"), Errc::ok);
    EXPECT_EQ(names(paths), std::set<std::string>{"/d/n - /d/b - "});
    EXPECT_TRUE(memfs::durably_holds("/d/b", "A"));
}

TEST_F(MemoryDisk, ARenamedFileKeepsItsUnflushedBytesUnderEitherName) {
    memfs::write_file("/d/a", "old");
    platform::Handle h = open("/d/a");
    write(h, 0, "new");
    ASSERT_EQ(platform::close(h), Errc::ok);
    ASSERT_EQ(platform::rename_replace("/d/a", "/d/b"), Errc::ok);
    // The rename and the bytes are both unflushed, so each name may hold the old or the new bytes,
    // or be gone, depending on whether the rename survived.
    EXPECT_EQ(contents("/d/a"), (std::set<std::string>{"old", "new", "<none>"}));
    EXPECT_EQ(contents("/d/b"), (std::set<std::string>{"old", "new", "<none>"}));
}

TEST_F(MemoryDisk, ManyUnflushedSectorsAreSampledTheSameWayEachTime) {
    memfs::write_file("/d/f", std::string(20 * memfs::kSector, 'a'));
    platform::Handle h = open("/d/f");
    write(h, 0, std::string(20 * memfs::kSector, 'b'));
    memfs::CrashLimits limits;
    limits.samples = 10;
    std::set<std::string> states = contents("/d/f", limits);
    EXPECT_TRUE(states.count(std::string(20 * memfs::kSector, 'a')));
    EXPECT_TRUE(states.count(std::string(20 * memfs::kSector, 'b')));
    EXPECT_GT(states.size(), 2u);
    EXPECT_LE(states.size(), limits.samples + 2);
    // The same limits give the same set; a different seed gives another set.
    EXPECT_EQ(contents("/d/f", limits), states);
    limits.seed = 2;
    EXPECT_NE(contents("/d/f", limits), states);
    ASSERT_EQ(platform::close(h), Errc::ok);
}

// What only the memory build's own tests reach: a create that refuses any
// name already taken, and the look at whether a file is held.
TEST_F(MemoryDisk, CreateNewAndProbeSeeNamesAndHolds) {
    memfs::write_file("/d/f", "x");
    platform::Handle h;
    platform::OpenInfo info;
    EXPECT_EQ(platform::create_new("/d/f", h, info), Errc::exists);
    // A directory's name counts as taken as well.
    EXPECT_EQ(platform::create_new("/d", h, info), Errc::exists);
    EXPECT_EQ(memfs::read_file("/d/f"), "x");
    ASSERT_EQ(platform::create_new("/d/g", h, info), Errc::ok);

    // This process's own open handle is enough to make the probe report the file locked.
    EXPECT_EQ(platform::probe("/d/g"), Errc::locked) << "held by this process";
    ASSERT_EQ(platform::close(h), Errc::ok);
    EXPECT_EQ(platform::probe("/d/g"), Errc::ok);
    ASSERT_TRUE(memfs::hold("/d/f"));
    EXPECT_EQ(platform::probe("/d/f"), Errc::locked) << "held by another program";
    EXPECT_EQ(platform::open_existing("/d/f", h, info), Errc::locked);
    memfs::release("/d/f");
    EXPECT_EQ(platform::probe("/d/f"), Errc::ok);
    EXPECT_EQ(platform::probe("/d/none"), Errc::not_found);
    EXPECT_EQ(memfs::open_handles(), 0u);
}

}  // namespace
}  // namespace pq
