// Deleting one entry by index: the others keep their bytes and their order,
// and a refused call leaves the archive as it was.
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"

namespace pq {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

class Removing : public ArchiveTest {};

TEST_F(Removing, RemovesTheEntryAtTheIndexAndReturnsItsName) {
    const Entries abc = {{"a", "A"}, {"b", "BB"}, {"c", "CCC"}};
    const double two32 = 4294967296.0;
    struct {
        double index;
        const char* name;
        Entries left;
    } cases[] = {
        {1, "b", {abc[0], abc[2]}},
        {1.99, "b", {abc[0], abc[2]}},
        {0, "a", {abc[1], abc[2]}},
        {-1, "a", {abc[1], abc[2]}},     // anything below 0 is the first entry
        {-0.5, "a", {abc[1], abc[2]}},
        {2, "c", {abc[0], abc[1]}},      // the last: the archive ends where it began
        {two32 + 1, "b", {abc[0], abc[2]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        use_archive(archive(abc));
        EXPECT_STREQ(lib().remove(c.index), c.name);
        EXPECT_TRUE(holds(arc(), archive(c.left)));
    }
}

TEST_F(Removing, EntriesWithEmptyNamesOrNoData) {
    use_archive(archive({{"", "x"}, {"e", ""}, {"", ""}}));
    EXPECT_STREQ(lib().remove(1), "e");
    EXPECT_TRUE(holds(arc(), archive({{"", "x"}, {"", ""}})));
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_TRUE(holds(arc(), archive({{"", ""}})));
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_TRUE(holds(arc(), le32(0)));
}

TEST_F(Removing, TheOnlyEntryLeavesTheEmptyArchive) {
    use_archive(archive({{"only.txt", "some data"}}));
    EXPECT_STREQ(lib().remove(0), "only.txt");
    EXPECT_TRUE(holds(arc(), le32(0)));
    EXPECT_EQ(lib().count(), 0);
}

TEST_F(Removing, OfTwoEqualNamesOnlyTheChosenOneGoes) {
    const Entries dup = {{"same", "first"}, {"other", "o"}, {"same", "second"}};
    use_archive(archive(dup));
    EXPECT_STREQ(lib().remove(2), "same");
    EXPECT_TRUE(holds(arc(), archive({dup[0], dup[1]})));

    use_archive(archive(dup));
    EXPECT_STREQ(lib().remove(0), "same");
    EXPECT_TRUE(holds(arc(), archive({dup[1], dup[2]})));
    EXPECT_EQ(lib().numb("same"), 1);
}

TEST_F(Removing, LongestNameIsReturnedWhole) {
    std::string longest(255, 'r');
    longest[254] = '!';
    use_archive(archive({{"a", "1"}, {longest, "22"}}));
    EXPECT_EQ(std::string(lib().remove(1)), longest);
    EXPECT_TRUE(holds(arc(), archive({{"a", "1"}})));
}

// An index at or beyond the entries finds no entry to remove: the call
// fails and the archive keeps every byte.
TEST_F(Removing, IndexBeyondTheEntriesFails) {
    struct {
        std::string bytes;
        double index;
    } cases[] = {
        {archive({{"a", "1"}, {"b", "2"}, {"c", "3"}}), 3},
        {archive({{"a", "1"}, {"b", "2"}, {"c", "3"}}), 4},
        {archive({{"a", "1"}, {"b", "2"}, {"c", "3"}}), 2147483647},
        {le32(0), 0},
        {le32(0), -1},
        {le32(0), 1},
        // The stored count decides, not what lies behind the last counted
        // entry.
        {le32(1) + entry("a", "1") + entry("b", "2"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        use_archive(c.bytes);
        EXPECT_STREQ(lib().remove(c.index), "");
        EXPECT_TRUE(holds(arc(), c.bytes));
    }
}

TEST_F(Removing, MissingArchiveFailsAndStaysMissing) {
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_TRUE(missing(arc()));
    EXPECT_STREQ(lib().remove(-1), "");
    EXPECT_TRUE(missing(arc()));
}

TEST_F(Removing, ArchivesThatEndTooSoonAreLeftAsTheyWere) {
    struct {
        std::string bytes;
        double index;
    } cases[] = {
        {"", 0},
        {std::string(3, '\x01'), 0},
        {le32(1), 0},                                          // a count and nothing else
        {le32(1) + std::string("\x04" "ab"), 0},               // the name runs out
        {le32(1) + std::string("\x01" "a\x09\x00", 4), 0},     // the size runs out
        {le32(2) + raw_entry(1, "a", 10, "short"), 1},         // the data runs out before entry 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        use_archive(c.bytes);
        EXPECT_STREQ(lib().remove(c.index), "");
        EXPECT_TRUE(holds(arc(), c.bytes));
    }
}

// A walk that must cross an entry with a negative size fails, and no entry
// of such an archive is removed, not even one in front of it.
TEST_F(Removing, NegativeSizeStopsTheWalk) {
    const std::string before = le32(3) + entry("a", "1") + raw_entry(1, "n", -6, "") + entry("b", "22");
    for (double index : {0.0, 1.0, 2.0, 3.0}) {
        SCOPED_TRACE(index);
        use_archive(before);
        EXPECT_STREQ(lib().remove(index), "");
        EXPECT_TRUE(holds(arc(), before));
    }
}

TEST_F(Removing, ReadOnlyArchiveIsLeftAsItWas) {
    const std::string before = archive({{"a", "1"}, {"b", "2"}});
    use_archive(before);
    make_read_only(arc());
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_FALSE(file_exists(arc() + "1"));
    make_writable(arc());
    EXPECT_TRUE(holds(arc(), before));
}

TEST_F(Removing, ArchiveHeldOpenElsewhereIsLeftAsItWas) {
    const std::string before = archive({{"a", "1"}, {"b", "2"}});
    use_archive(before);
    {
        HeldOpen other(arc());
        ASSERT_TRUE(other.ok());
        EXPECT_STREQ(lib().remove(0), "");
        EXPECT_FALSE(file_exists(arc() + "1"));
    }
    EXPECT_TRUE(holds(arc(), before));
    EXPECT_STREQ(lib().remove(0), "a");
    EXPECT_TRUE(holds(arc(), archive({{"b", "2"}})));
}

// A size damaged into one far past the end: passing over the removed data
// would leave the rest of the file behind, so no removal starts.
TEST_F(Removing, EntryWhoseDataRunsPastTheEndIsNotRemoved) {
    std::string bytes = archive({{"a", "111"}, {"b", "222"}, {"c", "333"}});
    const std::size_t b_size = 4 + entry("a", "111").size() + 2;
    bytes[b_size + 3] = '\x01';  // 3 becomes 0x01000003
    use_archive(bytes);
    EXPECT_STREQ(lib().remove(1), "");
    EXPECT_TRUE(holds(arc(), bytes));
    // Every other walk over it fails too; the entries before it still read.
    EXPECT_STREQ(lib().name(2), "");
    EXPECT_EQ(lib().numb("c"), -3);
    EXPECT_STREQ(lib().name(1), "b");
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Removing, DirectoryAsArchiveFails) {
    lib().set(dir().c_str());
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_TRUE(file_exists(dir()));
    EXPECT_FALSE(file_exists(dir() + "1"));
}

}  // namespace
}  // namespace pq
