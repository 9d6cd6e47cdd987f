// Names and sizes by index, and the index of a name. None of these calls
// may change the archive, whatever they answer.
#include <cmath>
#include <string>

#include "tests/support/files.hpp"

namespace pq {
namespace {

class Lookup : public ArchiveTest {};

// ---- _numb ----

TEST_F(Lookup, NumbFindsTheFirstExactMatch) {
    std::string bytes = archive({{"a.txt", "1"}, {"b.txt", "22"}, {"a.txt", "333"}, {"", "e"}});
    use_archive(bytes);
    struct {
        const char* name;
        double index;
    } cases[] = {
        {"a.txt", 0},           // the first of two duplicates
        {"b.txt", 1},
        {"A.TXT", -1},          // case matters
        {"c.txt", -1},
        {"C:\\in\\a.txt", -1},  // no path handling: a full path is just another name
        {"in/a.txt", -1},
        {"a.tx", -1},           // a prefix is not a match
        {"a.txt ", -1},         // no trimming
        {"", 3},                // the empty name is a name like any other
    };
    for (const auto& c : cases) EXPECT_EQ(lib().numb(c.name), c.index) << '"' << c.name << '"';
    EXPECT_EQ(lib().numb(nullptr), 3);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Lookup, NumbOfTheEmptyNameWithoutSuchAnEntryIsMinusOne) {
    std::string bytes = archive({{"a", ""}, {"b", "x"}});
    use_archive(bytes);
    EXPECT_EQ(lib().numb(""), -1);
    EXPECT_TRUE(holds(arc(), bytes));
}

// A count of 0 ends the search at once: whatever follows the header is
// never read, even bytes that would make a walk fail.
TEST_F(Lookup, NumbOnAnEmptyArchiveReadsNothingPastTheHeader) {
    for (const std::string& bytes : {le32(0), le32(0) + std::string(3, '\xff'), le32(-5) + "\x09"}) {
        use_archive(bytes);
        EXPECT_EQ(lib().numb("a"), -1);
        EXPECT_EQ(lib().numb(""), -1);
        EXPECT_TRUE(holds(arc(), bytes));
    }
}

// Names are compared on their first 255 characters, which is all a stored
// name can hold.
TEST_F(Lookup, LongestNameIsListedAndFoundAndLongerWantedNamesAreCut) {
    std::string longest(255, 'n');
    longest[0] = 'L';
    longest[254] = 'z';
    std::string bytes = archive({{"a", "1"}, {longest, "data"}});
    use_archive(bytes);
    EXPECT_EQ(lib().name(1), longest);
    EXPECT_EQ(lib().size(1), 4);
    EXPECT_EQ(lib().numb(longest.c_str()), 1);
    EXPECT_EQ(lib().numb((longest + "tail beyond the cut").c_str()), 1);
    EXPECT_EQ(lib().numb(longest.substr(0, 254).c_str()), -1);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Lookup, NumbFailsWhenTheEntriesDoNotFillTheCount) {
    std::string bytes = le32(3) + entry("a", "1") + entry("b", "2");
    use_archive(bytes);
    EXPECT_EQ(lib().numb("b"), 1);  // found before the walk runs out
    EXPECT_EQ(lib().numb("c"), -3);
    EXPECT_TRUE(holds(arc(), bytes));
}

// ---- _name and _size by index ----

struct IndexCase {
    double index;
    const char* name;  // "" when the call must fail
    double size;       // -3 when the call must fail
};

TEST_F(Lookup, NameAndSizeByIndex) {
    std::string bytes = archive({{"first", "12345"}, {"second", "xy"}, {"", ""}});
    use_archive(bytes);
    const double two32 = 4294967296.0;
    const IndexCase cases[] = {
        {0, "first", 5},
        {-3, "first", 5},           // anything below 0 is the first entry
        {-0.5, "first", 5},
        {0.99, "first", 5},
        {1, "second", 2},
        {1.99, "second", 2},        // truncated, not rounded
        {2, "", 0},                 // an empty name and no data
        {two32 + 1, "second", 2},   // only the low 32 bits count
        {2147483648.0, "first", 5}, // 2^31 reads as a negative index
        {NAN, "first", 5},
        {3, "", -3},                // at the count: the walk runs past the end
        {4, "", -3},
        {1000000, "", -3},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(lib().name(c.index), c.name) << c.index;
        EXPECT_EQ(lib().size(c.index), c.size) << c.index;
    }
    EXPECT_TRUE(holds(arc(), bytes));
}

// The stored count decides which indexes name an entry: an entry behind
// the last counted one is not reached by an index, and inserting at the
// count places the new entry right after the counted ones.
TEST_F(Lookup, IndexAtOrBeyondTheCountFailsWhateverFollows) {
    const std::string bytes = le32(1) + entry("a", "1") + entry("b", "22");
    use_archive(bytes);
    write_file(at("src"), "new");
    EXPECT_STREQ(lib().name(0), "a");
    EXPECT_STREQ(lib().name(1), "");
    EXPECT_EQ(lib().size(1), -3);
    EXPECT_STREQ(lib().fetch(at("out").c_str(), 1), "");
    EXPECT_FALSE(file_exists(at("out")));
    EXPECT_STREQ(lib().remove(1), "");
    EXPECT_EQ(lib().insert(at("src").c_str(), 2), -3);
    // Nor does an index within the count change an archive whose walk does
    // not end at its last byte: the new entry would hide the uncounted one.
    EXPECT_EQ(lib().insert(at("src").c_str(), 1), -3);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Lookup, AnyIndexOfAnEmptyArchiveFails) {
    use_archive(le32(0));
    for (double i : {0.0, -1.0, 1.0}) {
        EXPECT_STREQ(lib().name(i), "") << i;
        EXPECT_EQ(lib().size(i), -3) << i;
    }
    EXPECT_TRUE(holds(arc(), le32(0)));
}

// A walk that would have to cross an entry whose size is negative fails
// instead of moving backwards; the entry itself can still be looked at.
TEST_F(Lookup, NegativeSizeStopsWalksThatCrossIt) {
    std::string bytes = le32(3) + entry("a", "1") + raw_entry(1, "n", -6, "") + entry("b", "22");
    use_archive(bytes);
    EXPECT_STREQ(lib().name(1), "n");
    EXPECT_EQ(lib().size(1), -6);
    EXPECT_EQ(lib().numb("n"), 1);
    EXPECT_STREQ(lib().name(2), "");
    EXPECT_EQ(lib().size(2), -3);
    EXPECT_EQ(lib().numb("b"), -3);
    EXPECT_EQ(lib().numb("absent"), -3);
    EXPECT_TRUE(holds(arc(), bytes));
}

// A crafted count with a negative size that would loop the walk over the
// same bytes for billions of steps ends at once.
TEST_F(Lookup, NegativeSizeCannotMakeAWalkLoop) {
    std::string bytes = le32(2147483647) + raw_entry(1, "x", -10, "");
    use_archive(bytes);
    EXPECT_EQ(lib().numb("y"), -3);
    EXPECT_EQ(lib().size(2000000000), -3);
    EXPECT_STREQ(lib().name(2000000000), "");
    EXPECT_TRUE(holds(arc(), bytes));
}

// ---- archives that cannot be read ----

struct Unreadable {
    const char* what;
    std::string bytes;
    const char* name;  // what _name(0) still reads before the file ends
};

TEST_F(Lookup, ArchivesThatEndTooSoonFail) {
    const Unreadable cases[] = {
        {"empty file", "", ""},
        {"three bytes", std::string(3, '\0'), ""},
        {"count without entries", le32(2), ""},
        {"name cut short", le32(1) + std::string("\x05" "ab"), ""},
        {"size cut short", le32(1) + std::string("\x01" "a\x01\x00", 4), "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_archive(c.bytes);
        EXPECT_STREQ(lib().name(0), c.name);
        EXPECT_EQ(lib().size(0), -3);
        EXPECT_EQ(lib().numb("x"), -3);
        EXPECT_TRUE(holds(arc(), c.bytes));
    }
}

TEST_F(Lookup, MissingArchiveFailsAndStaysMissing) {
    EXPECT_STREQ(lib().name(0), "");
    EXPECT_EQ(lib().size(0), -3);
    EXPECT_EQ(lib().numb("a"), -3);
    EXPECT_TRUE(missing(arc()));
}

TEST_F(Lookup, DirectoryAsArchiveFails) {
    lib().set(dir().c_str());
    EXPECT_STREQ(lib().name(0), "");
    EXPECT_EQ(lib().size(0), -3);
    EXPECT_EQ(lib().numb("a"), -3);
}

TEST_F(Lookup, ReadOnlyArchiveFails) {
    std::string bytes = archive({{"a", "1"}});
    use_archive(bytes);
    make_read_only(arc());
    EXPECT_STREQ(lib().name(0), "");
    EXPECT_EQ(lib().size(0), -3);
    EXPECT_EQ(lib().numb("a"), -3);
    make_writable(arc());
    EXPECT_STREQ(lib().name(0), "a");
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Lookup, ArchiveHeldOpenElsewhereFails) {
    std::string bytes = archive({{"a", "1"}});
    use_archive(bytes);
    {
        HeldOpen other(arc());
        ASSERT_TRUE(other.ok());
        EXPECT_STREQ(lib().name(0), "");
        EXPECT_EQ(lib().size(0), -3);
        EXPECT_EQ(lib().numb("a"), -3);
    }
    EXPECT_EQ(lib().numb("a"), 0);
    EXPECT_TRUE(holds(arc(), bytes));
}

}  // namespace
}  // namespace pq
