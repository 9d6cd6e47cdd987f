// Selecting an archive and asking for its entry count; what every export
// does before any archive is selected.
#include "tests/support/files.hpp"

namespace pq {
namespace {

// Adds nothing to ArchiveTest; it only groups these tests under one suite name.
class Frame : public ArchiveTest {};

TEST_F(Frame, SetAcceptsAnyPathWithoutTouchingIt) {
    // Selecting always answers 1, whether the path is empty, missing, under directories that do
    // not exist, null, or 1<<20 = 1048576 characters long.
    for (const char* p : {"", "missing.pq", "no/such/dir/x.pq"}) EXPECT_EQ(lib().set(p), 1) << p;
    EXPECT_EQ(lib().set(nullptr), 1);
    std::string long_path(1 << 20, 'x');
    EXPECT_EQ(lib().set(long_path.c_str()), 1);
    EXPECT_EQ(lib().set(arc().c_str()), 1);
    // Selecting the fixture's own archive path must not create the file.
    EXPECT_TRUE(missing(arc()));
}

struct CountCase {
    const char* what;
    std::string bytes;
    double expected;
    // Prints only the label, so a failing case shows its name rather than raw bytes full of NULs.
    friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }
};

class CountOf : public ArchiveTest, public ::testing::WithParamInterface<CountCase> {};

// The count is read as stored and never checked against the entries, so 1000 comes back from a
// 4-byte file. A file shorter than its 4-byte header gives -1, just as a stored -1 does.
TEST_P(CountOf, ReadsTheStoredCountAndLeavesTheFile) {
    use_archive(GetParam().bytes);
    EXPECT_EQ(lib().count(), GetParam().expected);
    EXPECT_TRUE(holds(arc(), GetParam().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Files, CountOf,
    ::testing::Values(CountCase{"empty file", "", -1}, CountCase{"one byte", std::string(1, '\0'), -1},
                      CountCase{"three bytes", std::string(3, '\x01'), -1},
                      CountCase{"empty archive", le32(0), 0},
                      CountCase{"worked example", archive({{"a.txt", "abc"}}), 1},
                      CountCase{"stored -1", le32(-1), -1}, CountCase{"stored -2", le32(-2), -2},
                      CountCase{"count larger than the file", le32(1000), 1000},
                      CountCase{"largest count", le32(2147483647), 2147483647}),
    [](const auto& tp) {
        // Test names may hold only letters, digits and underscores, so "empty file" becomes
        // "empty_file".
        std::string n = tp.param.what;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST_F(Frame, WorkedExampleIsSeventeenBytes) {
    std::string bytes = archive({{"a.txt", "abc"}});
    // The explicit length 17 keeps the embedded NULs: a 4-byte count of 1, a 1-byte name length of
    // 5, "a.txt", a 4-byte size of 3, then "abc" (4+1+5+4+3).
    ASSERT_EQ(bytes, std::string("\x01\x00\x00\x00\x05" "a.txt" "\x03\x00\x00\x00" "abc", 17));
}

// A file that cannot be opened gives -2, unlike -1 for a file too short to hold the count.
TEST_F(Frame, CountOfAMissingArchiveIsMinusTwoAndCreatesNothing) {
    EXPECT_EQ(lib().count(), -2);
    EXPECT_TRUE(missing(arc()));
}

TEST_F(Frame, CountOfADirectoryIsMinusTwo) {
    lib().set(dir().c_str());
    EXPECT_EQ(lib().count(), -2);
}

TEST_F(Frame, CountOfAReadOnlyArchiveIsMinusTwo) {
    std::string bytes = archive({{"a", "1"}});
    use_archive(bytes);
    make_read_only(arc());
    EXPECT_EQ(lib().count(), -2);
    make_writable(arc());
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Frame, CountOfAnArchiveOpenElsewhereIsMinusTwo) {
    std::string bytes = archive({{"a", "1"}});
    use_archive(bytes);
    {
        // The braces end HeldOpen before the second count, which then succeeds with 1.
        HeldOpen other(arc());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(lib().count(), -2);
    }
    EXPECT_EQ(lib().count(), 1);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Frame, RelativePathIsTakenAgainstTheDirectoryOfEachCall) {
    write_file(at("rel.pq"), archive({{"a", ""}, {"b", ""}}));
    // The path is kept as given and resolved again on each call, so changing the working directory
    // after set changes the answer.
    lib().set("rel.pq");
    EXPECT_EQ(lib().count(), -2);  // not in the directory the tests run in
    ScopedCwd in(dir());
    EXPECT_EQ(lib().count(), 2);
}

// With no archive selected every export fails as for a missing archive and
// creates nothing, not even with a file that would otherwise be added.
TEST_F(Frame, NoArchiveSelected) {
    write_file(at("f.txt"), "data");
    // Entering dir() makes the relative "f.txt" and "out.bin" land where list_dir can show that
    // nothing appeared.
    ScopedCwd in(dir());
    std::vector<std::string> before = list_dir(dir());
    lib().set("");
    EXPECT_EQ(lib().count(), -2);
    EXPECT_STREQ(lib().name(0), "");
    EXPECT_EQ(lib().size(0), -3);
    EXPECT_EQ(lib().numb("f.txt"), -3);
    EXPECT_EQ(lib().add("f.txt"), -3);
    EXPECT_EQ(lib().insert("f.txt", 0), -3);
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_STREQ(lib().fetch("out.bin", 0), "");
    EXPECT_EQ(lib().extract(""), -3);
    EXPECT_EQ(lib().compact(""), -3);
    EXPECT_EQ(lib().encrypt(5), -3);
    EXPECT_EQ(lib().decrypt(5), -3);
    EXPECT_EQ(list_dir(dir()), before);
}

TEST_F(Frame, StringResultsShareOneBuffer) {
    use_archive(archive({{"first", ""}, {"second", ""}}));
    const char* a = lib().name(0);
    std::string first = a;
    const char* b = lib().name(1);
    // Both calls return the same pointer, so a name must be copied before the next call overwrites
    // it.
    EXPECT_EQ(a, b);
    EXPECT_EQ(first, "first");
    EXPECT_STREQ(a, "second");
}

TEST_F(Frame, NameHoldingANulIsReturnedCutThere) {
    use_archive(le32(1) + entry(std::string("ab\0cd", 5), "x"));
    // The stored length is 5, but the C string ends at the NUL.
    EXPECT_STREQ(lib().name(0), "ab");
}

}  // namespace
}  // namespace pq
