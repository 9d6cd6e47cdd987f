// Storing files as new entries, appended or inserted, and every way such a
// call can be refused without touching what the archive held.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.hpp"

namespace pq {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

class Adding : public ArchiveTest {
public:
    using ArchiveTest::arc;
    using ArchiveTest::at;
    using ArchiveTest::dir;

protected:
    // Writes a file to add, creating the directories on its way.
    std::string source(const std::string& name, const std::string& bytes) {
        std::string path = at(name);
        make_dirs(path.substr(0, path.rfind('/')));
        write_file(path, bytes);
        return path;
    }
};

// After a failed adding call on a missing archive, the archive is either
// still missing or the empty archive the call created before it failed.
::testing::AssertionResult missing_or_empty(const std::string& path) {
    if (missing(path)) return ::testing::AssertionSuccess();
    return holds(path, le32(0));
}

TEST_F(Adding, AddToAMissingArchiveCreatesItWithOneEntry) {
    std::string file = source("in/a.txt", "abc");
    EXPECT_EQ(lib().add(file.c_str()), 3);
    EXPECT_TRUE(holds(arc(), archive({{"a.txt", "abc"}})));
    EXPECT_EQ(lib().count(), 1);
}

TEST_F(Adding, AddAppendsAfterTheLastEntry) {
    use_archive(archive({{"x", "1"}}));
    std::string empty = source("empty.bin", "");
    std::string data = source("d/data.bin", std::string("\0\xff\r\n\x1a", 5));
    EXPECT_EQ(lib().add(empty.c_str()), 0);
    EXPECT_TRUE(holds(arc(), archive({{"x", "1"}, {"empty.bin", ""}})));
    EXPECT_EQ(lib().add(data.c_str()), 5);
    EXPECT_EQ(lib().add(data.c_str()), 5);  // the same file again: a second entry of that name
    EXPECT_TRUE(holds(arc(), archive({{"x", "1"},
                                      {"empty.bin", ""},
                                      {"data.bin", std::string("\0\xff\r\n\x1a", 5)},
                                      {"data.bin", std::string("\0\xff\r\n\x1a", 5)}})));
    EXPECT_EQ(lib().numb("data.bin"), 2);
}

TEST_F(Adding, AddOfAnEmptyFileToAMissingArchive) {
    std::string empty = source("e", "");
    EXPECT_EQ(lib().add(empty.c_str()), 0);
    EXPECT_TRUE(holds(arc(), archive({{"e", ""}})));
    EXPECT_EQ(lib().size(0), 0);
}

TEST_F(Adding, InsertPlacesTheEntryBeforeTheIndex) {
    const Entries abc = {{"a", "A"}, {"b", "BB"}, {"c", ""}};
    const std::pair<std::string, std::string> n = {"new", "NEW"};
    const double two32 = 4294967296.0;
    struct {
        double index;
        Entries expected;
    } cases[] = {
        {0, {n, abc[0], abc[1], abc[2]}},
        {-1, {n, abc[0], abc[1], abc[2]}},
        {-1000, {n, abc[0], abc[1], abc[2]}},
        {0.5, {n, abc[0], abc[1], abc[2]}},
        {1, {abc[0], n, abc[1], abc[2]}},
        {1.7, {abc[0], n, abc[1], abc[2]}},
        {2, {abc[0], abc[1], n, abc[2]}},
        {3, {abc[0], abc[1], abc[2], n}},  // at the count: last
        {two32 + 2, {abc[0], abc[1], n, abc[2]}},
    };
    std::string file = source("src/new", "NEW");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        use_archive(archive(abc));
        EXPECT_EQ(lib().insert(file.c_str(), c.index), 3);
        EXPECT_TRUE(holds(arc(), archive(c.expected)));
    }
}

TEST_F(Adding, InsertAtTheCountGivesTheSameArchiveAsAdd) {
    std::string file = source("f.bin", "contents");
    for (const Entries& start : {Entries{}, Entries{{"a", ""}}, Entries{{"a", "1"}, {"f.bin", "old"}, {"", "z"}}}) {
        use_archive(archive(start));
        ASSERT_EQ(lib().add(file.c_str()), 8);
        std::string added = read_file(arc());
        use_archive(archive(start));
        ASSERT_EQ(lib().insert(file.c_str(), static_cast<double>(start.size())), 8);
        EXPECT_TRUE(holds(arc(), added));
        Entries expected = start;
        expected.emplace_back("f.bin", "contents");
        EXPECT_EQ(added, archive(expected));
    }
}

TEST_F(Adding, InsertIntoAMissingArchiveCreatesIt) {
    std::string file = source("one", "1");
    for (double index : {0.0, -3.0}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(missing(arc()));
        EXPECT_EQ(lib().insert(file.c_str(), index), 1);
        EXPECT_TRUE(holds(arc(), archive({{"one", "1"}})));
        remove_file(arc());
    }
}

// The stored name is what follows the last '/', '\' or ':' of the path.
TEST_F(Adding, NameIsThePartAfterTheLastSeparator) {
    make_dirs(at("in"));
    // With a drive letter, "X:name" is a name in the current directory of
    // that drive; elsewhere it is an ordinary name with a colon in it. Both
    // the test and the library reach the same file either way.
    std::string drive = dir().size() > 1 && dir()[1] == ':' ? dir().substr(0, 1) : "C";
    ScopedCwd in(dir());
    struct {
        std::string path;
        const char* stored;
    } cases[] = {
        {at("in/slash.txt"), "slash.txt"},
        {at("in") + "\\back.txt", "back.txt"},
        {drive + ":colon.txt", "colon.txt"},
        {"in/plain", "plain"},
        {"top", "top"},
    };
    Entries expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        write_file(c.path, c.stored);
        EXPECT_EQ(lib().add(c.path.c_str()), static_cast<double>(std::string(c.stored).size()));
        expected.emplace_back(c.stored, c.stored);
        EXPECT_TRUE(holds(arc(), archive(expected)));
    }
}

// A file name of 255 characters is stored whole.
TEST_F(Adding, LongestFileNameIsStoredWhole) {
    std::string name(255, 'q');
    name[254] = 'Z';
    ScopedCwd in(dir());
    write_file(name, "long");
    EXPECT_EQ(lib().add(name.c_str()), 4);
    EXPECT_TRUE(holds(arc(), archive({{name, "long"}})));
    EXPECT_EQ(lib().name(0), name);
}

// A path that names nothing gives -1 before anything else happens.
TEST_F(Adding, MissingFileGivesMinusOneAndTouchesNothing) {
    source("sub/present.txt", "x");
    const std::string paths[] = {
        at("absent.txt"), "", at("sub/"),  // a path ending in a separator names nothing
        at("*.none"),     at("no/such/dir/f"),
    };
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(lib().add(p.c_str()), -1);
        EXPECT_EQ(lib().insert(p.c_str(), 0), -1);
        EXPECT_TRUE(missing(arc()));
    }
    EXPECT_EQ(lib().add(nullptr), -1);
    EXPECT_TRUE(missing(arc()));

    std::string bytes = archive({{"a", "1"}});
    use_archive(bytes);
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(lib().add(p.c_str()), -1);
        EXPECT_EQ(lib().insert(p.c_str(), 1), -1);
        EXPECT_TRUE(holds(arc(), bytes));
    }
}

// Paths that pass the existence test but cannot be opened as a file to add.
struct Unaddable {
    const char* what;
    std::function<std::string(Adding&)> make;  // prepares the path to add
};

class CannotAdd : public Adding, public ::testing::WithParamInterface<Unaddable> {};

TEST_P(CannotAdd, FailsAndLeavesTheArchiveAsItWas) {
    std::string file = GetParam().make(*this);
    const std::string before = archive({{"a", "1"}, {"b", "22"}});
    for (double index : {-1.0, 0.0, 1.0, 2.0}) {
        SCOPED_TRACE(index);
        use_archive(before);
        EXPECT_EQ(lib().insert(file.c_str(), index), -3);
        EXPECT_TRUE(holds(arc(), before));
    }
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_TRUE(holds(arc(), before));
}

TEST_P(CannotAdd, OnAMissingArchiveCreatesNoEntry) {
    std::string file = GetParam().make(*this);
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_TRUE(missing_or_empty(arc()));
    EXPECT_EQ(lib().insert(file.c_str(), 0), -3);
    EXPECT_TRUE(missing_or_empty(arc()));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CannotAdd,
    ::testing::Values(
        Unaddable{"directory",
                  [](Adding& fx) {
                      make_dirs(fx.at("folder"));
                      return fx.at("folder");
                  }},
        Unaddable{"wildcard matching a file",
                  [](Adding& fx) {
                      write_file(fx.at("match.txt"), "m");
                      return fx.at("*.txt");
                  }},
        Unaddable{"question mark matching a file",
                  [](Adding& fx) {
                      write_file(fx.at("m.txt"), "m");
                      return fx.at("?.txt");
                  }},
        Unaddable{"read-only file",
                  [](Adding& fx) {
                      write_file(fx.at("ro.txt"), "read only");
                      make_read_only(fx.at("ro.txt"));
                      return fx.at("ro.txt");
                  }}),
    [](const auto& tp) {
        std::string n = tp.param.what;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// The archive cannot be stored in itself, whichever spelling of its path
// is given.
TEST_F(Adding, TheArchiveItselfIsRefused) {
    const std::string before = archive({{"a", "1"}, {"b", "22"}});
    for (const std::string& path : {arc(), dir() + "/./test.pq", dir() + "//test.pq"}) {
        SCOPED_TRACE(path);
        use_archive(before);
        EXPECT_EQ(lib().add(path.c_str()), -3);
        EXPECT_TRUE(holds(arc(), before));
        for (double index : {0.0, 1.0, 2.0}) {
            EXPECT_EQ(lib().insert(path.c_str(), index), -3);
            EXPECT_TRUE(holds(arc(), before));
        }
    }
    ScopedCwd in(dir());
    EXPECT_EQ(lib().add("test.pq"), -3);
    EXPECT_TRUE(holds(arc(), before));
}

TEST_F(Adding, FileHeldOpenElsewhereCannotBeAdded) {
    std::string file = source("busy.txt", "busy");
    const std::string before = archive({{"a", "1"}});
    use_archive(before);
    {
        HeldOpen other(file);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(lib().add(file.c_str()), -3);
        EXPECT_TRUE(holds(arc(), before));
        for (double index : {0.0, 1.0}) {
            EXPECT_EQ(lib().insert(file.c_str(), index), -3);
            EXPECT_TRUE(holds(arc(), before));
        }
    }
    EXPECT_EQ(lib().add(file.c_str()), 4);
    EXPECT_TRUE(holds(arc(), archive({{"a", "1"}, {"busy.txt", "busy"}})));
}

// Archives that an adding call cannot rewrite: the call fails and the
// archive keeps every byte.
TEST_F(Adding, ArchivesThatCannotBeRewrittenAreLeftAsTheyWere) {
    std::string file = source("f", "data");
    // The old count cannot be read.
    for (const std::string& bytes : {std::string(), std::string(3, '\x07')}) {
        SCOPED_TRACE(bytes.size());
        use_archive(bytes);
        EXPECT_EQ(lib().add(file.c_str()), -3);
        EXPECT_TRUE(holds(arc(), bytes));
        EXPECT_EQ(lib().insert(file.c_str(), 0), -3);
        EXPECT_TRUE(holds(arc(), bytes));
    }

    const std::string before = archive({{"a", "1"}});
    use_archive(before);
    make_read_only(arc());
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_EQ(lib().insert(file.c_str(), 0), -3);
    EXPECT_FALSE(file_exists(arc() + "1"));
    make_writable(arc());
    EXPECT_TRUE(holds(arc(), before));
    {
        HeldOpen other(arc());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(lib().add(file.c_str()), -3);
        EXPECT_EQ(lib().insert(file.c_str(), 1), -3);
        EXPECT_FALSE(file_exists(arc() + "1"));
    }
    EXPECT_TRUE(holds(arc(), before));
}

TEST_F(Adding, ArchiveThatCannotBeCreatedOrIsADirectory) {
    std::string file = source("f", "data");
    lib().set(at("no/such/dir/test.pq").c_str());
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_EQ(lib().insert(file.c_str(), 0), -3);
    EXPECT_FALSE(file_exists(at("no")));

    make_dirs(at("folder.pq"));
    lib().set(at("folder.pq").c_str());
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_EQ(lib().insert(file.c_str(), 0), -3);
    EXPECT_TRUE(is_directory(at("folder.pq")));
    EXPECT_FALSE(file_exists(at("folder.pq1")));
}

TEST_F(Adding, InsertBeyondTheEntriesFails) {
    std::string file = source("f", "data");
    struct {
        Entries start;
        double index;
    } cases[] = {
        {{}, 1},
        {{{"a", "1"}, {"b", ""}, {"c", "333"}}, 4},
        {{{"a", "1"}, {"b", ""}, {"c", "333"}}, 100},
        {{{"a", "1"}, {"b", ""}, {"c", "333"}}, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        std::string before = archive(c.start);
        use_archive(before);
        EXPECT_EQ(lib().insert(file.c_str(), c.index), -3);
        EXPECT_TRUE(holds(arc(), before));
    }
    EXPECT_TRUE(missing(at("test.pq1")));
    remove_file(arc());
    EXPECT_EQ(lib().insert(file.c_str(), 1), -3);
    EXPECT_TRUE(missing_or_empty(arc()));
}

// An insertion point past an entry with a negative size cannot be reached.
TEST_F(Adding, InsertPastANegativeSizeFails) {
    std::string file = source("f", "data");
    std::string before = le32(3) + entry("a", "1") + raw_entry(1, "n", -6, "") + entry("b", "22");
    use_archive(before);
    EXPECT_EQ(lib().insert(file.c_str(), 2), -3);
    EXPECT_TRUE(holds(arc(), before));
    EXPECT_EQ(lib().insert(file.c_str(), 3), -3);
    EXPECT_TRUE(holds(arc(), before));
}

// A work file next to the archive may hold its only complete copy: no
// changing call runs while it is there, and neither file is touched.
TEST_F(Adding, LeftOverWorkFileBlocksChangingCalls) {
    std::string file = source("f", "data");
    const std::string work = arc() + "1";
    const std::string arc_bytes = archive({{"a", "1"}, {"b", "2"}});
    const std::string work_bytes = archive({{"old", "copy"}});
    write_file(work, work_bytes);

    // With the archive missing, nothing is created.
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_EQ(lib().insert(file.c_str(), 0), -3);
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_FALSE(file_exists(arc()));
    EXPECT_EQ(read_file(work), work_bytes);

    use_archive(arc_bytes);
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_EQ(lib().insert(file.c_str(), 1), -3);
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_EQ(read_file(arc()), arc_bytes);
    EXPECT_EQ(read_file(work), work_bytes);

    // Reading calls do not care.
    EXPECT_EQ(lib().count(), 2);
    EXPECT_STREQ(lib().name(1), "b");
    EXPECT_EQ(lib().size(0), 1);
    EXPECT_EQ(lib().numb("b"), 1);

    remove_file(work);
    EXPECT_EQ(lib().add(file.c_str()), 4);
    EXPECT_TRUE(holds(arc(), archive({{"a", "1"}, {"b", "2"}, {"f", "data"}})));
}

// An archive path of 255 characters leaves no room for the work file's
// name: changing calls fail and create nothing; reading calls work. One
// character less still works.
TEST_F(Adding, ArchivePathOf255CharactersCannotBeChanged) {
    std::string file = source("f", "data");
    std::string base = at("");
    ASSERT_LT(base.size(), 250u);
    std::string longest = base + std::string(255 - base.size(), 'p');
    ASSERT_EQ(longest.size(), 255u);

    for (const std::string& selected : {longest, longest + "beyond the cut"}) {
        SCOPED_TRACE(selected.size());
        lib().set(selected.c_str());
        EXPECT_EQ(lib().add(file.c_str()), -3);
        EXPECT_EQ(lib().insert(file.c_str(), 0), -3);
        EXPECT_STREQ(lib().remove(0), "");
        EXPECT_TRUE(missing(longest));
    }

    const std::string bytes = archive({{"a", "1"}});
    write_file(longest, bytes);
    // A longer path is not cut to the existing archive: it names nothing.
    lib().set((longest + "beyond the cut").c_str());
    EXPECT_EQ(lib().count(), -2);
    EXPECT_STREQ(lib().name(0), "");
    lib().set(longest.c_str());
    EXPECT_EQ(lib().add(file.c_str()), -3);
    EXPECT_EQ(lib().insert(file.c_str(), 1), -3);
    EXPECT_STREQ(lib().remove(0), "");
    EXPECT_TRUE(holds(longest, bytes));
    EXPECT_EQ(lib().count(), 1);
    EXPECT_STREQ(lib().name(0), "a");

    std::string shorter = longest.substr(0, 254);
    lib().set(shorter.c_str());
    EXPECT_EQ(lib().add(file.c_str()), 4);
    EXPECT_TRUE(holds(shorter, archive({{"f", "data"}})));
    EXPECT_STREQ(lib().remove(0), "f");
    EXPECT_TRUE(holds(shorter, le32(0)));
}

}  // namespace
}  // namespace pq
