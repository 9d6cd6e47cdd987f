// Directory searches as the system makes them: the prefix that _compact
// turns into a pattern, and the existence test of a file to add.
#include <filesystem>

#include "tests/win32/win32_files.hpp"

namespace pq {
namespace {

using win::backslashed;
using win::Entries;

const Entries kOld = {{"old", "o"}};
const Entries kIn = {{"a.txt", "alpha"}, {"b.txt", "beta"}};

// dir\in\a.txt, dir\in\b.txt and, beside in, dir\index.txt.
class Listing : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        std::filesystem::create_directories(at("in"));
        for (const auto& [name, data] : kIn) write_file(at("in/" + name), data);
        write_file(at("index.txt"), "index");
        use_archive(archive(kOld));
    }
    std::string bs(const std::string& name) const { return backslashed(at(name)); }
};

struct PackCase {
    const char* what;
    std::string prefix;  // relative to the test directory, '\'-separated
    int added;           // -3: the call fails
    friend void PrintTo(const PackCase& c, std::ostream* os) { *os << c.what; }
};

class PackPrefix : public Listing, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackPrefix, ListsWhatTheSystemMatches) {
    const PackCase& c = GetParam();
    EXPECT_EQ(lib().compact((backslashed(dir()) + "\\" + c.prefix).c_str()), c.added);
    if (c.added < 0) {
        EXPECT_TRUE(holds(arc(), archive(kOld)));
        return;
    }
    Entries want = kOld;
    if (c.added > 0) want.insert(want.end(), kIn.begin(), kIn.end());
    Entries have = win::listed(lib(), at("scratch"));
    ASSERT_EQ(have.size(), want.size());
    EXPECT_EQ(have.front(), kOld.front());  // the old entries stay first
    EXPECT_EQ(win::sorted(have), win::sorted(want));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PackPrefix,
    ::testing::Values(
        // The directory's contents.
        PackCase{"trailing_backslash", "in\\", 2}, PackCase{"trailing_slash", "in/", 2},
        PackCase{"other_case", "IN\\", 2}, PackCase{"dot_segment", "in\\.\\", 2},
        PackCase{"parent_segment", "in\\..\\in\\", 2},
        // Without a trailing separator the prefix is the start of a name
        // in the parent: "in*" lists in and index.txt, opened as "inin" and
        // "inindex.txt", which are not there.
        PackCase{"no_trailing_separator", "in", -3},
        // A prefix inside the directory matches a.txt, opened as "aa.txt".
        PackCase{"name_prefix", "in\\a", -3},
        // A pattern in the prefix lists, but no listed item can be opened.
        PackCase{"wildcard_in_the_last_part", "in\\*.txt", -3},
        // Nothing to list: the archive is rewritten as it was.
        PackCase{"missing_directory", "missing\\", 0}, PackCase{"wildcard_in_a_directory_part", "i?\\", 0},
        PackCase{"a_file_as_directory", "index.txt\\", 0}),
    [](const auto& tp) { return std::string(tp.param.what); });

TEST_F(Listing, CurrentDirectoryOfADrive) {
    ScopedCwd in(at("in"));
    // "C:" followed by nothing: the pattern "C:*" lists the current
    // directory of the drive, and each item is opened as "C:<name>".
    EXPECT_EQ(lib().compact(dir().substr(0, 2).c_str()), 2);
    Entries want = kOld;
    want.insert(want.end(), kIn.begin(), kIn.end());
    EXPECT_EQ(win::sorted(win::listed(lib(), at("scratch"))), win::sorted(want));
}

// The file to add exists when a directory search of its path finds anything;
// only then is it opened.
struct AddCase {
    const char* what;
    std::string path;  // relative to the test directory, '\'-separated
    double result;     // the size, -1 (not found) or -3 (found, cannot be opened)
    const char* stored;
    friend void PrintTo(const AddCase& c, std::ostream* os) { *os << c.what; }
};

class AddPath : public Listing, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddPath, ExistsAsTheSystemSearchesIt) {
    const AddCase& c = GetParam();
    EXPECT_EQ(lib().add((backslashed(dir()) + "\\" + c.path).c_str()), c.result);
    if (c.result >= 0) {
        EXPECT_EQ(win::listed(lib(), at("scratch")), (Entries{kOld[0], {c.stored, "alpha"}}));
    } else {
        EXPECT_TRUE(holds(arc(), archive(kOld)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, AddPath,
    ::testing::Values(AddCase{"exact", "in\\a.txt", 5, "a.txt"},
                      AddCase{"other_case", "IN\\A.TXT", 5, "A.TXT"},
                      AddCase{"forward_slash", "in/a.txt", 5, "a.txt"},
                      AddCase{"star_matching", "in\\*.txt", -3, ""},
                      AddCase{"question_mark_matching", "in\\?.txt", -3, ""},
                      AddCase{"star_matching_nothing", "in\\*.xyz", -1, ""},
                      AddCase{"a_directory", "in", -3, ""},
                      AddCase{"trailing_backslash", "in\\", -1, ""},
                      AddCase{"file_with_trailing_backslash", "in\\a.txt\\", -1, ""},
                      AddCase{"missing", "in\\c.txt", -1, ""},
                      AddCase{"missing_directory", "none\\a.txt", -1, ""}),
    [](const auto& tp) { return std::string(tp.param.what); });

}  // namespace
}  // namespace pq
