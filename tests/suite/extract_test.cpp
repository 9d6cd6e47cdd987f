// Writing entries back to disk: where each output file lands, what is
// refused, and that the archive itself is never changed.
#include <map>

#include "tests/support/files.hpp"

namespace pq {
namespace {


using Tree = std::map<std::string, std::string>;

class Extraction : public ArchiveTest {
protected:
    void make_dir(const std::string& name) const { make_dirs(at(name)); }

    // Every file and directory below the test's directory, by '/'-separated
    // relative path: files with their bytes, directories as "<dir>".
    Tree tree() const {
        Tree t;
        for (const auto& [rel, is_dir] : walk(dir())) t[rel] = is_dir ? std::string("<dir>") : read_file(at(rel));
        return t;
    }

    static Tree plus(Tree t, const Tree& added) {
        for (const auto& [k, v] : added) t[k] = v;
        return t;
    }
};

// The three entries most cases work on.
std::string abc() { return archive({{"a.txt", "alpha"}, {"b.txt", "bravo!"}, {"c.txt", ""}}); }

std::string name_of(std::string s) {
    for (char& c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

// ---- output path rules ----
// Targets are relative to the test's directory, which is the current
// directory during the call; "" in `returned` means the call fails.

struct FetchCase {
    const char* what;
    std::string target;
    double index;
    std::string returned;
    Tree written;
    friend void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.what; }
};

class FetchTo : public Extraction, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchTo, WritesExactlyTheExpectedFile) {
    const FetchCase& c = GetParam();
    use_archive(abc());
    make_dir("out");
    Tree before = tree();
    {
        ScopedCwd in(dir());
        EXPECT_STREQ(lib().fetch(c.target.c_str(), c.index), c.returned.c_str());
    }
    EXPECT_EQ(tree(), plus(before, c.written));
    EXPECT_TRUE(holds(arc(), abc()));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FetchTo,
    ::testing::Values(
        FetchCase{"trailing slash adds the name", "out/", 1, "b.txt", {{"out/b.txt", "bravo!"}}},
        FetchCase{"exact target ignores the name", "out/copy.bin", 1, "b.txt", {{"out/copy.bin", "bravo!"}}},
        FetchCase{"exact target named like another entry", "out/c.txt", 0, "a.txt", {{"out/c.txt", "alpha"}}},
        FetchCase{"bare file name", "copy.bin", 0, "a.txt", {{"copy.bin", "alpha"}}},
        FetchCase{"empty target writes into the current directory", "", 0, "a.txt", {{"a.txt", "alpha"}}},
        FetchCase{"dot slash", "./", 1, "b.txt", {{"b.txt", "bravo!"}}},
        FetchCase{"detour through dot-dot", "out/../out/", 0, "a.txt", {{"out/a.txt", "alpha"}}},
        FetchCase{"empty entry gives an empty file", "out/", 2, "c.txt", {{"out/c.txt", ""}}},
        FetchCase{"index is truncated", "out/", 1.99, "b.txt", {{"out/b.txt", "bravo!"}}},
        FetchCase{"negative index is the first", "out/", -1, "a.txt", {{"out/a.txt", "alpha"}}},
        FetchCase{"2^32 + 2 is index 2", "out/", 4294967298.0, "c.txt", {{"out/c.txt", ""}}},
        FetchCase{"index at the count", "out/", 3, "", {}},
        FetchCase{"index beyond, exact target not created", "out/x.bin", 7, "", {}},
        FetchCase{"missing directory", "nodir/", 0, "", {}},
        FetchCase{"missing directory, exact target", "nodir/x.bin", 0, "", {}},
        FetchCase{"target is a directory", "out", 0, "", {}}),
    [](const auto& tp) { return name_of(tp.param.what); });

struct ExtractCase {
    const char* what;
    std::string directory;
    double result;
    Tree written;
    friend void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.what; }
};

class ExtractTo : public Extraction, public ::testing::WithParamInterface<ExtractCase> {};

TEST_P(ExtractTo, WritesExactlyTheExpectedFiles) {
    const ExtractCase& c = GetParam();
    use_archive(abc());
    make_dir("out");
    Tree before = tree();
    {
        ScopedCwd in(dir());
        EXPECT_EQ(lib().extract(c.directory.c_str()), c.result);
    }
    EXPECT_EQ(tree(), plus(before, c.written));
    EXPECT_TRUE(holds(arc(), abc()));
}

INSTANTIATE_TEST_SUITE_P(
    Directories, ExtractTo,
    ::testing::Values(
        ExtractCase{"trailing slash", "out/", 3, {{"out/a.txt", "alpha"}, {"out/b.txt", "bravo!"}, {"out/c.txt", ""}}},
        ExtractCase{"no trailing slash glues the names", "out", 3,
                    {{"outa.txt", "alpha"}, {"outb.txt", "bravo!"}, {"outc.txt", ""}}},
        ExtractCase{"glued inside a directory", "out/x-", 3,
                    {{"out/x-a.txt", "alpha"}, {"out/x-b.txt", "bravo!"}, {"out/x-c.txt", ""}}},
        ExtractCase{"empty argument is the current directory", "", 3,
                    {{"a.txt", "alpha"}, {"b.txt", "bravo!"}, {"c.txt", ""}}},
        ExtractCase{"missing directory", "nodir/", -3, {}}),
    [](const auto& tp) { return name_of(tp.param.what); });

TEST_F(Extraction, AbsoluteDirectory) {
    use_archive(abc());
    make_dir("out");
    EXPECT_EQ(lib().extract(at("out/").c_str()), 3);
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha");
    EXPECT_EQ(read_file(at("out/b.txt")), "bravo!");
    EXPECT_EQ(read_file(at("out/c.txt")), "");
    EXPECT_STREQ(lib().fetch(at("out/copy").c_str(), 1), "b.txt");
    EXPECT_EQ(read_file(at("out/copy")), "bravo!");
}

TEST_F(Extraction, NothingToWrite) {
    make_dir("out");
    for (std::int32_t count : {0, -1, -2147483647 - 1}) {
        std::string bytes = le32(count);
        use_archive(bytes);
        Tree before = tree();
        EXPECT_EQ(lib().extract(at("out/").c_str()), 0) << count;
        EXPECT_STREQ(lib().fetch(at("out/").c_str(), 0), "") << count;
        EXPECT_STREQ(lib().fetch(at("out/x").c_str(), 0), "") << count;
        EXPECT_EQ(tree(), before) << count;
        EXPECT_TRUE(holds(arc(), bytes));
    }
}

TEST_F(Extraction, ExistingFilesAreReplaced) {
    use_archive(abc());
    make_dir("out");
    write_file(at("out/a.txt"), "a much longer text than the entry holds");
    write_file(at("out/c.txt"), "old contents");
    write_file(at("out/copy"), "another old text");
    EXPECT_EQ(lib().extract(at("out/").c_str()), 3);
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha");
    EXPECT_EQ(read_file(at("out/c.txt")), "");
    EXPECT_STREQ(lib().fetch(at("out/copy").c_str(), 1), "b.txt");
    EXPECT_EQ(read_file(at("out/copy")), "bravo!");
    EXPECT_STREQ(lib().fetch(at("out/copy").c_str(), 2), "c.txt");
    EXPECT_EQ(read_file(at("out/copy")), "");
    EXPECT_TRUE(holds(arc(), abc()));
}

TEST_F(Extraction, EqualNamesLeaveTheLast) {
    std::string bytes = archive({{"x", "first and longest"}, {"y", "other"}, {"x", "2nd"}});
    use_archive(bytes);
    make_dir("out");
    EXPECT_EQ(lib().extract(at("out/").c_str()), 3);
    EXPECT_EQ(read_file(at("out/x")), "2nd");
    EXPECT_EQ(read_file(at("out/y")), "other");
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 0), "x");
    EXPECT_EQ(read_file(at("out/x")), "first and longest");
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Extraction, LargeEntryComesOutWhole) {
    std::string big;
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big += static_cast<char>((i * 131 + i / 251) & 0xFF);
    std::string bytes = archive({{"small", "s"}, {"big", big}, {"tail", "t"}});
    use_archive(bytes);
    make_dir("out");
    EXPECT_EQ(lib().extract(at("out/").c_str()), 3);
    EXPECT_TRUE(read_file(at("out/big")) == big);
    EXPECT_EQ(read_file(at("out/tail")), "t");
    EXPECT_STREQ(lib().fetch(at("out/one").c_str(), 1), "big");
    EXPECT_TRUE(read_file(at("out/one")) == big);
    EXPECT_TRUE(holds(arc(), bytes));
}

// Output paths of up to 255 characters are written; longer ones are refused
// whole, never cut: two entries whose paths differ only past the cut would
// otherwise land in one file.
TEST_F(Extraction, OutputPathsLongerThan255CharactersAreRefused) {
    std::string bytes = archive({{"abcdefghij", "one"}, {"abcdefghik", "two"}});
    use_archive(bytes);
    std::size_t room = 255 - dir().size() - 1;  // characters left after dir() + "/"
    ASSERT_GT(room, 12u);
    Tree before = tree();

    std::string stem = std::string(room - 3, 'd');
    EXPECT_EQ(lib().extract(at(stem).c_str()), -3);
    std::string long_target = at(std::string(room, 'f') + "-beyond-the-limit");
    EXPECT_STREQ(lib().fetch(long_target.c_str(), 0), "");
    EXPECT_EQ(tree(), before);

    std::string fits = std::string(room - 10, 'd');
    EXPECT_EQ(lib().extract(at(fits).c_str()), 2);
    EXPECT_EQ(tree(), plus(before, {{fits + "abcdefghij", "one"}, {fits + "abcdefghik", "two"}}));
    EXPECT_TRUE(holds(arc(), bytes));
}

// An output that replaces a file is written under a new name beside it,
// which never makes the path longer than 255 characters (Windows allows no
// more than 259): at the longest path the new name is no longer than the
// output's own, and where no such name fits, the call fails before anything
// is written and the old file stays as it was.
TEST_F(Extraction, ReplacingAnOutputAtTheLongestPathStaysWithinIt) {
    std::string bytes = archive({{"ab", "new"}, {"a", "new"}});
    use_archive(bytes);
    const std::size_t room = 255 - dir().size() - 1;  // characters left after dir() + "/"
    // Directories in which dir/name is exactly 255 characters long.
    const std::string for_ab = std::string(room - 3, 'd'), for_a = std::string(room - 2, 'e');
    make_dir(for_ab);
    make_dir(for_a);
    write_file(at(for_ab + "/ab"), "old");
    write_file(at(for_a + "/a"), "old");
    ASSERT_EQ(at(for_ab + "/ab").size(), 255u);
    ASSERT_EQ(at(for_a + "/a").size(), 255u);

    EXPECT_STREQ(lib().fetch(at(for_ab + "/ab").c_str(), 0), "ab");
    EXPECT_EQ(read_file(at(for_ab + "/ab")), "new");
    EXPECT_EQ(lib().extract(at(for_ab + "/").c_str()), 2);
    EXPECT_EQ(list_dir(at(for_ab)), (std::vector<std::string>{"a", "ab"}));

    EXPECT_STREQ(lib().fetch(at(for_a + "/a").c_str(), 1), "");
    EXPECT_EQ(list_dir(at(for_a)), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(at(for_a + "/a")), "old");
    EXPECT_TRUE(holds(arc(), bytes));
}

// A work file left by an interrupted change blocks changing calls only;
// extraction reads the archive as usual and leaves the work file alone.
TEST_F(Extraction, LeftOverWorkFileDoesNotMatter) {
    use_archive(abc());
    write_file(arc() + "1", "left over");
    make_dir("out");
    EXPECT_EQ(lib().extract(at("out/").c_str()), 3);
    EXPECT_STREQ(lib().fetch(at("out/copy").c_str(), 1), "b.txt");
    EXPECT_EQ(read_file(at("out/copy")), "bravo!");
    EXPECT_EQ(read_file(arc()), abc());
    EXPECT_EQ(read_file(arc() + "1"), "left over");
}

// A left-over work file may hold the archive's only complete copy: an entry
// named like it is not written over it.
TEST_F(Extraction, LeftOverWorkFileIsNeverAnOutput) {
    std::string bytes = archive({{"a.txt", "alpha"}, {"test.pq1", "would overwrite"}, {"b.txt", "bravo!"}});
    use_archive(bytes);
    write_file(arc() + "1", "only copy");
    EXPECT_STREQ(lib().fetch(at("").c_str(), 1), "");
    EXPECT_STREQ(lib().fetch((arc() + "1").c_str(), 0), "");
    EXPECT_EQ(lib().extract(at("").c_str()), -3);
    EXPECT_EQ(read_file(at("a.txt")), "alpha");  // written before the work file came up
    EXPECT_FALSE(file_exists(at("b.txt")));
    EXPECT_EQ(read_file(arc() + "1"), "only copy");
    EXPECT_EQ(read_file(arc()), bytes);
}

// Nor does an output take the work file's name where there is none: every
// change would then be refused as after a crash, and putting that "work
// file" back would replace the archive with an entry's bytes. Whatever path
// leads to the archive's directory; an entry so named goes anywhere else.
TEST_F(Extraction, TheWorkFilesNameIsNeverAnOutput) {
    std::string bytes = archive({{"a.txt", "alpha"}, {"test.pq1", "would block"}, {"b.txt", "bravo!"}});
    use_archive(bytes);
    make_dir("out");
    for (const std::string& into : {at(""), at("out/../"), dir() + "//"}) {
        SCOPED_TRACE(into);
        EXPECT_STREQ(lib().fetch(into.c_str(), 1), "");
        EXPECT_STREQ(lib().fetch((into + "test.pq1").c_str(), 0), "");
        EXPECT_EQ(lib().extract(into.c_str()), -3);
        EXPECT_EQ(read_file(at("a.txt")), "alpha");  // written before the work file's name came up
        EXPECT_FALSE(file_exists(at("b.txt")));
        EXPECT_TRUE(holds(arc(), bytes));
    }
    {
        ScopedCwd in(dir());
        lib().set("test.pq");
        EXPECT_STREQ(lib().fetch("", 1), "");
        EXPECT_EQ(lib().extract(""), -3);
        EXPECT_TRUE(holds(arc(), bytes));
    }
    lib().set(arc().c_str());
    EXPECT_EQ(lib().extract(at("out/").c_str()), 3);
    EXPECT_EQ(read_file(at("out/test.pq1")), "would block");
    EXPECT_STREQ(lib().remove(1), "test.pq1");
    EXPECT_TRUE(holds(arc(), archive({{"a.txt", "alpha"}, {"b.txt", "bravo!"}})));
}

// ---- failures ----

TEST_F(Extraction, MissingOrUnopenableArchive) {
    make_dir("out");
    Tree before = tree();
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 0), "");
    EXPECT_STREQ(lib().fetch(at("out/x").c_str(), 0), "");
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(missing(arc()));

    use_archive(abc());
    make_read_only(arc());
    before = tree();
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_STREQ(lib().fetch(at("out/x").c_str(), 0), "");
    EXPECT_EQ(tree(), before);
    make_writable(arc());

    {
        HeldOpen other(arc());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
        EXPECT_STREQ(lib().fetch(at("out/x").c_str(), 0), "");
    }
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(holds(arc(), abc()));
}

TEST_F(Extraction, OutputThatCannotBeCreatedKeepsItsContents) {
    use_archive(abc());
    make_dir("out");
    write_file(at("out/b.txt"), "keep me");
    make_read_only(at("out/b.txt"));
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 1), "");
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha");  // written before the failure
    EXPECT_FALSE(file_exists(at("out/c.txt")));
    make_writable(at("out/b.txt"));
    EXPECT_EQ(read_file(at("out/b.txt")), "keep me");

    write_file(at("held"), "held elsewhere");
    {
        HeldOpen other(at("held"));
        ASSERT_TRUE(other.ok());
        EXPECT_STREQ(lib().fetch(at("held").c_str(), 0), "");
    }
    EXPECT_EQ(read_file(at("held")), "held elsewhere");
    EXPECT_TRUE(holds(arc(), abc()));
}

TEST_F(Extraction, DataRunningPastTheEnd) {
    // The count promises more than the file holds, and the last entry's size
    // is larger than its data.
    std::string cut = le32(3) + entry("a.txt", "alpha") + raw_entry(5, "b.txt", 100, "short");
    use_archive(cut);
    make_dir("out");
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha");
    // The file cut short never took its name, and its new file is gone.
    EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"a.txt"});
    EXPECT_STREQ(lib().fetch(at("out/copy").c_str(), 1), "");
    EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(holds(arc(), cut));

    std::string short_count = le32(3) + entry("a.txt", "alpha") + entry("b.txt", "bravo!");
    use_archive(short_count);
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_EQ(read_file(at("out/b.txt")), "bravo!");
    EXPECT_TRUE(holds(arc(), short_count));
}

// A call that fails while an output is being written leaves the file that
// had the output's name as it was, and nothing of its own beside it.
TEST_F(Extraction, FailureLeavesTheExistingOutputAsItWas) {
    // The second entry claims 100 bytes and holds 10.
    const std::string bytes = le32(2) + entry("a.txt", "alpha") + raw_entry(9, "notes.txt", 100, "0123456789");
    use_archive(bytes);
    make_dir("out");
    write_file(at("out/notes.txt"), "the user's own text");
    const Tree before = tree();
    EXPECT_STREQ(lib().fetch(at("out/notes.txt").c_str(), 1), "");
    EXPECT_EQ(tree(), before);
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 1), "");
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_EQ(tree(), plus(before, {{"out/a.txt", "alpha"}}));
    EXPECT_TRUE(holds(arc(), bytes));
}

// Names holding a NUL byte: the output path would end at the NUL, so that
// two such names would write one file. They are refused like names with
// separators.
TEST_F(Extraction, NamesHoldingANulByteAreRefused) {
    const std::string bytes =
        archive({{"ok", "1"}, {std::string("a\0b", 3), "first"}, {std::string("a\0c", 3), "second"}});
    use_archive(bytes);
    make_dir("out");
    const Tree before = tree();
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 1), "");
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 2), "");
    EXPECT_EQ(tree(), plus(before, {{"out/ok", "1"}}));
    // A target that names the output file uses no part of the name.
    EXPECT_STREQ(lib().fetch(at("out/exact").c_str(), 2), "a");
    EXPECT_EQ(read_file(at("out/exact")), "second");
    EXPECT_TRUE(holds(arc(), bytes));
}

// Names that would place a file outside the chosen directory. Each stands
// between two good entries in an archive built by hand; out/a/ exists so
// that "a/b" would land if it were not refused.
class RefusedName : public Extraction, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        Extraction::SetUp();
        bytes_ = archive({{"ok1.txt", "one"}, {GetParam(), "evil"}, {"ok2.txt", "two"}});
        use_archive(bytes_);
        make_dir("out/a");
    }
    std::string bytes_;
};

TEST_P(RefusedName, ExtractStopsAtIt) {
    Tree before = tree();
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_EQ(tree(), plus(before, {{"out/ok1.txt", "one"}}));
    EXPECT_TRUE(holds(arc(), bytes_));
}

TEST_P(RefusedName, ExtractIntoTheCurrentDirectoryStopsAtIt) {
    Tree before = tree();
    {
        ScopedCwd in(at("out"));
        EXPECT_EQ(lib().extract(""), -3);
    }
    EXPECT_EQ(tree(), plus(before, {{"out/ok1.txt", "one"}}));
    EXPECT_TRUE(holds(arc(), bytes_));
}

TEST_P(RefusedName, FetchIntoADirectoryFails) {
    Tree before = tree();
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 1), "");
    {
        ScopedCwd in(at("out"));
        EXPECT_STREQ(lib().fetch("", 1), "");
    }
    EXPECT_EQ(tree(), before);
    // The neighbours are still reachable one by one.
    EXPECT_STREQ(lib().fetch(at("out/").c_str(), 2), "ok2.txt");
    EXPECT_EQ(read_file(at("out/ok2.txt")), "two");
    EXPECT_TRUE(holds(arc(), bytes_));
}

TEST_P(RefusedName, FetchToAnExactTargetWrites) {
    EXPECT_EQ(std::string(lib().fetch(at("out/exact.bin").c_str(), 1)), GetParam());
    EXPECT_EQ(read_file(at("out/exact.bin")), "evil");
    EXPECT_TRUE(holds(arc(), bytes_));
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedName,
                         ::testing::Values("a/b", "a\\b", "c:d", ".", "..", "../escaped", "..\\escaped", "/",
                                           "\\", ":", "a/", "C:escaped"),
                         [](const auto& tp) {
                             return std::to_string(tp.index) + "_" + name_of(tp.param);
                         });

// Whatever path leads there, the archive is never an output file.
TEST_F(Extraction, OntoTheArchiveItselfIsRefused) {
    std::string bytes = archive({{"a.txt", "alpha"}, {"test.pq", "would overwrite"}, {"b.txt", "bravo!"}});
    use_archive(bytes);
    make_dir("out");
    for (const std::string& target : {arc(), at("./test.pq"), at("out/../test.pq"), dir() + "//test.pq"}) {
        EXPECT_STREQ(lib().fetch(target.c_str(), 0), "") << target;
        EXPECT_TRUE(holds(arc(), bytes)) << target;
    }
    EXPECT_STREQ(lib().fetch(at("").c_str(), 1), "");
    EXPECT_TRUE(holds(arc(), bytes));

    EXPECT_EQ(lib().extract(at("").c_str()), -3);
    EXPECT_EQ(read_file(at("a.txt")), "alpha");  // written before the archive came up
    EXPECT_FALSE(file_exists(at("b.txt")));
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Extraction, OntoTheArchiveByRelativePathsIsRefused) {
    std::string bytes = archive({{"a.txt", "alpha"}, {"test.pq", "would overwrite"}});
    write_file(arc(), bytes);
    ScopedCwd in(dir());
    lib().set("test.pq");
    EXPECT_STREQ(lib().fetch("test.pq", 0), "");
    EXPECT_STREQ(lib().fetch("./test.pq", 0), "");
    EXPECT_STREQ(lib().fetch("", 1), "");
    EXPECT_EQ(lib().extract(""), -3);
    EXPECT_EQ(read_file(at("a.txt")), "alpha");
    EXPECT_TRUE(holds(arc(), bytes));
}

// An empty target or directory with an entry of no name names no file.
TEST_F(Extraction, EmptyOutputPathIsRefused) {
    std::string bytes = archive({{"a.txt", "alpha"}, {"", "nameless"}});
    use_archive(bytes);
    make_dir("out");
    Tree before = tree();
    {
        ScopedCwd in(at("out"));
        EXPECT_STREQ(lib().fetch("", 1), "");
        EXPECT_EQ(lib().extract(""), -3);
    }
    EXPECT_EQ(tree(), plus(before, {{"out/a.txt", "alpha"}}));
    EXPECT_TRUE(holds(arc(), bytes));

    // With somewhere to go, the nameless entry is written like any other.
    EXPECT_STREQ(lib().fetch(at("out/named").c_str(), 1), "");
    EXPECT_EQ(read_file(at("out/named")), "nameless");
    EXPECT_EQ(lib().extract(at("glued").c_str()), 2);
    EXPECT_EQ(read_file(at("glued")), "nameless");
    EXPECT_EQ(read_file(at("glueda.txt")), "alpha");
    EXPECT_TRUE(holds(arc(), bytes));
}

}  // namespace
}  // namespace pq
