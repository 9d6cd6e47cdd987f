// The pelquor tool as a person uses it: every command on a small directory
// tree, the exit statuses (0 done, 1 failed, 2 wrong usage), the one-line
// errors, the check of damaged archives and the advice about a left-over
// work file. The tool runs as a separate process in the test's directory.
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "cli/wildcard.hpp"
#include "tests/cli/tool.hpp"

namespace pq {
namespace {

namespace fs = std::filesystem;

// ---- every command on the tree ----

TEST_F(Cli, PackListsEveryFileOfTheDirectoryWithOrWithoutTrailingSlash) {
    // Each pass packs the same tree into its own archive; d[4] is '/' for "tree/" and the
    // terminating '\0' for "tree", so the passes write pslash.pq and pplain.pq.
    for (const char* d : {"tree", "tree/"}) {
        std::string arc = std::string("p") + (d[4] ? "slash" : "plain") + ".pq";
        ASSERT_TRUE(succeeded(run({"pack", arc, d}))) << d;
        Result list = run({"list", arc});
        ASSERT_TRUE(succeeded(list));
        auto listed = parse_list(list.out);
        // parse_list maps each listed name to its index and size, so the equal count also rules
        // out a name listed twice.
        ASSERT_EQ(listed.size(), tree_.size()) << list;
        std::vector<int> indexes;
        for (const auto& [name, data] : tree_) {
            ASSERT_TRUE(listed.count(name)) << name << "\n" << list;
            EXPECT_EQ(listed[name].second, static_cast<int>(data.size())) << name;
            indexes.push_back(listed[name].first);
        }
        std::sort(indexes.begin(), indexes.end());
        // The four files of the tree must take indexes 0 to 3, each once, whatever order pack
        // chose.
        EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2, 3}));
        Result count = run({"count", arc});
        EXPECT_TRUE(succeeded(count));
        EXPECT_EQ(count.out, "4\n");
    }
    // Byte-equal archives show that the trailing '/' changes neither the stored names nor their
    // order.
    EXPECT_EQ(read_file(at("pplain.pq")), read_file(at("pslash.pq")));
}

TEST_F(Cli, VerbosePackPrintsTheAddedNames) {
    // The global -v comes before the command; the order of the printed names is not fixed, hence
    // the sort.
    Result r = run({"-v", "pack", "arc.pq", "tree"});
    ASSERT_TRUE(succeeded(r));
    std::vector<std::string> names = lines(r.out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a.txt", "b.bin", "empty"}));
}

TEST_F(Cli, AddStoresAllFilesInOneArchiveAndInsertPlacesOne) {
    ASSERT_TRUE(succeeded(run({"add", "test.pq", "tree/a.txt", "tree/b.bin"})));
    // holds compares the archive's bytes with an archive built from the tree's files in the given
    // order, so add appends in argument order.
    EXPECT_TRUE(holds(arc(), tree_archive({"a.txt", "b.bin"})));

    // Index 1 puts the new entry before b.bin, which moves from 1 to 2.
    ASSERT_TRUE(succeeded(run({"insert", "test.pq", "1", "tree/empty"})));
    EXPECT_TRUE(holds(arc(), tree_archive({"a.txt", "empty", "b.bin"})));
    // The entry count as index appends.
    ASSERT_TRUE(succeeded(run({"insert", "test.pq", "3", "tree/.hidden"})));
    EXPECT_TRUE(holds(arc(), tree_archive({"a.txt", "empty", "b.bin", ".hidden"})));

    // Here -v follows the archive name, so options are taken after positional arguments too.
    Result v = run({"add", "test.pq", "-v", "tree/a.txt"});
    ASSERT_TRUE(succeeded(v));
    // Verbose add prints one line per file: the name, two spaces, then a number.
    EXPECT_EQ(v.out, "a.txt  6\n");
}

TEST_F(Cli, FindPrintsTheFirstIndexOfAName) {
    // a.txt is stored twice, at indexes 0 and 2; find must answer with the lower one.
    ASSERT_TRUE(succeeded(run({"add", "arc.pq", "tree/a.txt", "tree/b.bin", "tree/a.txt"})));
    Result a = run({"find", "arc.pq", "a.txt"});
    EXPECT_TRUE(succeeded(a));
    EXPECT_EQ(a.out, "0\n");
    Result b = run({"find", "arc.pq", "b.bin"});
    EXPECT_EQ(b.out, "1\n");
    // Names match case-sensitively: A.TXT finds nothing, and the failure message names the
    // archive.
    EXPECT_TRUE(failed_with(run({"find", "arc.pq", "A.TXT"}), 1, "arc.pq: no entry named A.TXT"));
}

TEST_F(Cli, FetchWritesIntoADirectoryOrToAFile) {
    ASSERT_TRUE(succeeded(run({"add", "test.pq", "tree/a.txt", "tree/b.bin"})));
    // fetch writes into an existing directory, so it is made first.
    fs::create_directories(at("out"));
    // A directory, named with or without its '/'.
    ASSERT_TRUE(succeeded(run({"fetch", "test.pq", "1", "out"})));
    EXPECT_EQ(read_file(at("out/b.bin")), tree_["b.bin"]);
    ASSERT_TRUE(succeeded(run({"fetch", "test.pq", "0", "out/"})));
    EXPECT_EQ(read_file(at("out/a.txt")), tree_["a.txt"]);
    // An exact file path.
    Result v = run({"fetch", "-v", "test.pq", "1", "copy.bin"});
    ASSERT_TRUE(succeeded(v));
    EXPECT_EQ(v.out, "copy.bin\n");
    EXPECT_EQ(read_file(at("copy.bin")), tree_["b.bin"]);
    // No target: the current directory.
    ASSERT_TRUE(succeeded(run({"fetch", "test.pq", "0"})));
    EXPECT_EQ(read_file(at("a.txt")), tree_["a.txt"]);
    // Four fetches later the archive is still byte for byte what add wrote.
    EXPECT_TRUE(holds(arc(), tree_archive({"a.txt", "b.bin"})));
}

TEST_F(Cli, ExtractWritesEveryEntryIntoTheDirectory) {
    ASSERT_TRUE(succeeded(run({"pack", "arc.pq", "tree"})));
    for (const char* d : {"x1", "x2/"}) {
        // Both directories are created on every pass; create_directories does nothing when they
        // already exist.
        fs::create_directories(at("x1"));
        fs::create_directories(at("x2"));
        Result r = run({"extract", "-v", "arc.pq", d});
        // Checked by hand rather than with succeeded so the failure message shows the whole
        // Result.
        ASSERT_TRUE(r.status == 0 && r.err.empty()) << r;
        EXPECT_EQ(lines(r.out).size(), tree_.size()) << r;
        // The first two characters give "x1" or "x2" without the slash, so the expected paths have
        // no doubled '/'.
        std::string base = std::string(d).substr(0, 2);
        // Even when the directory was given as "x2/", the printed path joins it to the name with a
        // single '/'.
        EXPECT_NE(r.out.find(base + "/a.txt\n"), std::string::npos) << r;
        for (const auto& [name, data] : tree_) EXPECT_EQ(read_file(at(base + "/" + name)), data) << d << name;
    }
    // Without a directory: the current one.
    fs::create_directories(at("here"));
    // The archive sits in here/, so finding the files at the top of the test directory shows
    // extract writes to the current directory, not beside the archive.
    ASSERT_TRUE(succeeded(run({"pack", "here/arc2.pq", "tree"})));
    // With the source tree gone, the extracted contents can only have come from the archive.
    fs::remove_all(at("tree"));
    ASSERT_TRUE(succeeded(run({"extract", "here/arc2.pq"})));
    for (const auto& [name, data] : tree_) EXPECT_EQ(read_file(at(name)), data) << name;
}

// ---- cat ----

struct CatCase {
    const char* what;
    // Google Test calls PrintTo to show a parameter, so a failing case is named by its description
    // alone and not by its binary bytes.
    friend void PrintTo(const CatCase& c, std::ostream* os) { *os << c.what; }
    std::vector<std::string> args;  // after "cat"
    // The exit status cat must end with.
    int status;
    // Exact stdout bytes, which may contain NULs, so a std::string rather than a C string.
    std::string out;
    const char* says;  // on stderr; "" for nothing
};

class CliCat : public Cli, public ::testing::WithParamInterface<CatCase> {
public:
    // More than the tool passes on in one piece.
    static std::string big() {
        // 600 KiB plus 7 bytes, so the size is not a multiple of any power-of-two buffer and the
        // last piece is partial.
        std::string b(600 * 1024 + 7, '\0');
        // A repeating non-constant byte pattern, so a piece written twice, skipped or reordered
        // changes the output.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 131 % 251);
        return b;
    }
protected:
    static std::string bytes() {
        // a.txt appears at indexes 0 and 3, which lets the cases tell lookup by name from lookup
        // by index; big sits last at index 4.
        return archive({{"a.txt", "alpha\n"},
                        {"b.bin", std::string("\x00\x01\xff", 3)},
                        {"empty", ""},
                        {"a.txt", "second"},
                        {"big", big()}});
    }
};

TEST_P(CliCat, WritesTheEntriesInTheOrderAsked) {
    const CatCase& c = GetParam();
    use_archive(bytes());
    std::vector<std::string> args{"cat"};
    // "ARC" marks where the archive name goes, so cases can also put options such as -i before or
    // after it.
    for (const std::string& a : c.args) args.push_back(a == "ARC" ? "test.pq" : a);
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r;
    // The bytes are compared with == and only the sizes reported, so a mismatch on the 600 KiB
    // entry does not print its contents.
    EXPECT_TRUE(r.out == c.out) << "stdout differs (" << r.out.size() << " bytes, expected " << c.out.size() << ")\n"
                                << r.err;
    // An empty says demands an empty stderr; otherwise says need only appear somewhere in it.
    if (*c.says == '\0')
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Every cat case, failing or not, must leave the archive's bytes as they were.
    EXPECT_TRUE(holds(arc(), bytes()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliCat,
    ::testing::Values(
        CatCase{"one name", {"ARC", "b.bin"}, 0, std::string("\x00\x01\xff", 3), ""},
        CatCase{"names in the order given", {"ARC", "empty", "b.bin", "a.txt", "b.bin"}, 0,
                std::string("\x00\x01\xff", 3) + "alpha\n" + std::string("\x00\x01\xff", 3), ""},
        CatCase{"the first entry of a name", {"ARC", "a.txt"}, 0, "alpha\n", ""},
        CatCase{"an empty entry", {"ARC", "empty"}, 0, "", ""},
        CatCase{"an entry larger than one piece", {"ARC", "big", "a.txt"}, 0, CliCat::big() + "alpha\n", ""},
        CatCase{"indexes", {"-i", "ARC", "3", "0"}, 0, "secondalpha\n", ""},
        CatCase{"a missing name after the others", {"ARC", "a.txt", "zz", "b.bin"}, 1,
                "alpha\n" + std::string("\x00\x01\xff", 3), "pelquor: test.pq: no entry named zz\n"},
        CatCase{"an index past the end after the others", {"ARC", "-i", "9", "3"}, 1, "second",
                "pelquor: test.pq: no entry 9: the archive holds 5 entries\n"},
        CatCase{"an index that is no number", {"ARC", "-i", "0", "x"}, 2, "", "not x"},
        CatCase{"no name", {"ARC"}, 2, "", "NAME"},
        CatCase{"a missing archive", {"none.pq", "a.txt"}, 1, "", "none.pq: cannot open: no such file"}),
    case_name<CatCase>);

TEST_F(Cli, CatOfADamagedArchiveFails) {
    // The count claims two entries but one follows; the lookup of b fails on that damage, not with
    // a missing-name message.
    use_archive(le32(2) + entry("a", "1"));
    EXPECT_TRUE(failed_with(run({"cat", "test.pq", "b"}), 1, "test.pq: damaged archive"));
    // The data size says 10 but only 3 data bytes follow; only the status and the message are
    // checked, not what reached stdout.
    use_archive(le32(1) + raw_entry(1, "a", 10, "abc"));
    Result cut = run({"cat", "test.pq", "a"});
    EXPECT_EQ(cut.status, 1) << cut;
    EXPECT_NE(cut.err.find("test.pq: damaged archive"), std::string::npos) << cut;
}

// ---- extract with patterns ----

struct PatternCase {
    const char* what;
    friend void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.what; }
    // Given after the target directory; each one selects the entries whose names it matches.
    std::vector<std::string> patterns;
    // Kept sorted so it compares directly with list_dir and with the sorted -v lines.
    std::vector<std::string> written;  // sorted
    int status;
    const char* says;  // on stderr; "" for nothing
};

class CliPatterns : public Cli, public ::testing::WithParamInterface<PatternCase> {
protected:
    static std::vector<std::pair<std::string, std::string>> entries() {
        // ".hidden" tests leading dots, "[x]" and "star*" hold wildcard characters to be matched
        // literally, and "x/y" at index 6 is a name no file may have.
        return {{"a.txt", "A"}, {"b.txt", "B"}, {"c.bin", "C"}, {".hidden", "H"},
                {"[x]", "X"},   {"star*", "S"}, {"x/y", "Y"}};
    }
};

TEST_P(CliPatterns, WriteOnlyTheMatchingEntries) {
    const PatternCase& c = GetParam();
    use_archive(archive(entries()));
    fs::create_directories(at("out"));
    std::vector<std::string> args{"extract", "-v", "test.pq", "out"};
    // Patterns follow the directory, so the output directory must always be named when patterns
    // are given.
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(list_dir(at("out")), c.written) << r;
    // -v names each file written, and only those.
    std::vector<std::string> said = lines(r.out);
    std::sort(said.begin(), said.end());
    std::vector<std::string> want;
    for (const std::string& n : c.written) want.push_back("out/" + n);
    // An entry matched by two patterns is written and named once, so the lines equal written with
    // no duplicates.
    EXPECT_EQ(said, want) << r;
    for (const auto& [name, data] : entries())
        if (std::count(c.written.begin(), c.written.end(), name)) {
            EXPECT_EQ(read_file(at("out/" + name)), data);
        }
    if (*c.says == '\0')
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Extracting only reads: the archive is unchanged in every case, including the failing ones.
    EXPECT_TRUE(holds(arc(), archive(entries())));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliPatterns,
    ::testing::Values(
        PatternCase{"a star", {"*.txt"}, {"a.txt", "b.txt"}, 0, ""},
        PatternCase{"a question mark", {"?.bin"}, {"c.bin"}, 0, ""},
        PatternCase{"a set", {"[ab].txt"}, {"a.txt", "b.txt"}, 0, ""},
        PatternCase{"a negated set", {"[!a].*"}, {"b.txt", "c.bin"}, 0, ""},
        PatternCase{"a star matches a leading dot", {"*hidden"}, {".hidden"}, 0, ""},
        PatternCase{"an exact name", {"a.txt"}, {"a.txt"}, 0, ""},
        PatternCase{"escaped wildcards", {"\\[x\\]", "star\\*"}, {"[x]", "star*"}, 0, ""},
        PatternCase{"several patterns, one entry matched twice", {"a.*", "*.txt"}, {"a.txt", "b.txt"}, 0, ""},
        PatternCase{"a pattern matching nothing beside one that matches", {"zz*", "c.bin"}, {"c.bin"}, 1,
                    "pelquor: test.pq: no entry matches zz*\n"},
        PatternCase{"nothing matches", {"*.jpg"}, {}, 1, "pelquor: test.pq: no entry matches *.jpg\n"},
        PatternCase{"a refused name is refused when matched", {"x*"}, {}, 1,
                    "pelquor: test.pq: entry 6 (x/y) is left out: its name cannot be a file's name\n"},
        PatternCase{"every entry, the refused name last", {"*"}, {".hidden", "[x]", "a.txt", "b.txt", "c.bin", "star*"},
                    1, "pelquor: test.pq: entry 6 (x/y) is left out"}),
    case_name<PatternCase>);

// Windows has no fnmatch, so the tool matches patterns there by itself:
// the same answers as fnmatch, on awkward patterns and names.
TEST(Wildcards, TheToolsOwnMatcherAgreesWithFnmatch) {
    // 32 patterns, including empty, unclosed and reversed sets, ']' first in a set, and trailing
    // or escaped backslashes.
    const char* patterns[] = {"",     "*",      "**a",   "*a",     "a*",     "a*b*c", "*abc*", "?",     "a?c",
                              "*.*",  ".*",     "[abc]", "[!abc]", "[^a]x",  "[a-c]*", "[z-a]", "[]]",   "[]a]",
                              "[!]]", "[a-]",   "[-a]",  "[",      "[a",     "a[b",    "*[",    "\\*",  "\\[*",
                              "a\\", "[\\]]", "[a\\-z]", "\\a", "*[b]*"};
    // 22 names, so 704 pattern–name pairs are compared in all.
    const char* names[] = {"",   "a",  "b",   "ab",  "abc", "abcabc", "aXc", "acbc", "]",    "-",   "*",
                           "\\", "[",  "a[b", "x",   "ax",  "bx",     ".a",  "a.b",  "a\\", "[a",  "zz"};
    for (const char* p : patterns)
        for (const char* n : names)
            EXPECT_EQ(pelquor::cli::portable_wildcard_match(p, n), fnmatch(p, n, 0) == 0)
                << "pattern \"" << p << "\", name \"" << n << "\"";
}

TEST_F(Cli, RemoveTakesOneEntryOut) {
    ASSERT_TRUE(succeeded(run({"add", "test.pq", "tree/a.txt", "tree/b.bin", "tree/empty"})));
    // Removing index 1 of a.txt, b.bin, empty takes out b.bin, which -v prints.
    Result r = run({"remove", "-v", "test.pq", "1"});
    ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(r.out, "b.bin\n");
    EXPECT_TRUE(holds(arc(), tree_archive({"a.txt", "empty"})));
    // After the first removal index 1 is empty; removing it and then index 0 leaves no entries.
    ASSERT_TRUE(succeeded(run({"remove", "test.pq", "1"})));
    ASSERT_TRUE(succeeded(run({"remove", "test.pq", "0"})));
    // An archive with no entries is just its entry count of zero.
    EXPECT_TRUE(holds(arc(), le32(0)));
}

// An index is decimal whatever its leading zeros: 010 is ten, not eight.
TEST_F(Cli, IndexesWithLeadingZerosAreDecimal) {
    std::vector<std::pair<std::string, std::string>> twelve;
    // Twelve entries e0 to e11, each holding its own number as text, so any index read as octal
    // would pick a visibly different entry.
    for (int k = 0; k < 12; ++k) twelve.emplace_back("e" + std::to_string(k), std::to_string(k));
    use_archive(archive(twelve));

    // As octal 010 would be eight; the output e10 shows it is read as ten.
    Result removed = run({"remove", "-v", "test.pq", "010"});
    ASSERT_TRUE(succeeded(removed));
    EXPECT_EQ(removed.out, "e10\n");
    // The expected archive drops e10 and now has 11 entries, e11 having moved to index 10.
    twelve.erase(twelve.begin() + 10);
    EXPECT_TRUE(holds(arc(), archive(twelve)));

    // 09 is not valid octal at all; it must fetch e9, whose data is "9".
    ASSERT_TRUE(succeeded(run({"fetch", "test.pq", "09", "out.bin"})));
    EXPECT_EQ(read_file(at("out.bin")), "9");

    // 011 is eleven, the entry count after the removal, so the entry is appended.
    ASSERT_TRUE(succeeded(run({"insert", "test.pq", "011", "tree/empty"})));
    twelve.emplace_back("empty", "");
    EXPECT_TRUE(holds(arc(), archive(twelve)));
}

TEST_F(Cli, EncryptAndDecryptWithTheSameKeyRestoreTheArchive) {
    ASSERT_TRUE(succeeded(run({"add", "test.pq", "tree/a.txt", "tree/b.bin"})));
    const std::string plain = read_file(arc());
    // "-5" is a key, not an option, and 99999999999 does not fit in 32 bits.
    for (const char* key : {"7", "-5", "300", "99999999999"}) {
        ASSERT_TRUE(succeeded(run({"encrypt", "test.pq", key}))) << key;
        // Encryption must change the file, or the round trip would prove nothing.
        EXPECT_NE(read_file(arc()), plain) << key;
        ASSERT_TRUE(succeeded(run({"decrypt", "test.pq", key}))) << key;
        EXPECT_TRUE(holds(arc(), plain)) << key;
    }
    // Keys that differ by a multiple of 256 act alike.
    ASSERT_TRUE(succeeded(run({"encrypt", "test.pq", "3"})));
    ASSERT_TRUE(succeeded(run({"decrypt", "test.pq", "259"})));
    EXPECT_TRUE(holds(arc(), plain));
}

// A key of any length counts by its low 32 bits, as the library takes the
// whole part of its key: encrypting with it and decrypting with the key
// those bits make restores the archive. A key that is no whole number is a
// usage error and changes nothing.
TEST_F(Cli, KeysOfAnyLengthCountByTheirLow32Bits) {
    ASSERT_TRUE(succeeded(run({"add", "test.pq", "tree/a.txt", "tree/b.bin"})));
    const std::string plain = read_file(arc());
    // Each key paired with the key its low 32 bits make, which must undo it.
    struct {
        const char* key;
        const char* low_bits;
    } cases[] = {
        {"-9223372036854775809", "-1"},
        {"18446744073709551623", "7"},
        {"-999999999999999999999999999997", "-1073741821"},
        {"+300", "300"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(succeeded(run({"encrypt", "test.pq", c.key}))) << c.key;
        EXPECT_NE(read_file(arc()), plain) << c.key;
        ASSERT_TRUE(succeeded(run({"decrypt", "test.pq", c.low_bits}))) << c.key;
        EXPECT_TRUE(holds(arc(), plain)) << c.key;
    }
    // 10^20 is a multiple of 256: the archive is rewritten unchanged.
    ASSERT_TRUE(succeeded(run({"encrypt", "test.pq", "100000000000000000000"})));
    EXPECT_TRUE(holds(arc(), plain));

    // Fractions, exponents, hex, trailing letters, a bare sign, a doubled sign and a leading space
    // each end with status 2 before the file is touched.
    for (const char* key : {"1.5", "1e3", "0x10", "12a", "+", "-", "--5", " 7"}) {
        Result r = run({"encrypt", "test.pq", key});
        EXPECT_EQ(r.status, 2) << key << r;
        EXPECT_TRUE(holds(arc(), plain)) << key;
    }
}

TEST_F(Cli, ListShowsIndexSizeAndNameOfAnArchive) {
    // The names cover an empty name and a name holding a tab.
    use_archive(archive({{"a.txt", "abc"}, {"big", std::string(1234, 'x')}, {"", ""}, {"tab\there", "1"}}));
    Result r = run({"list", "test.pq"});
    ASSERT_TRUE(succeeded(r));
    EXPECT_EQ(r.out,
              "0     3  a.txt\n"
              "1  1234  big\n"
              "2     0  \n"
              "3     1  tab\\x09here\n");
    write_file(at("empty.pq"), le32(0));
    Result empty = run({"list", "empty.pq"});
    EXPECT_TRUE(succeeded(empty));
    // Listing an empty archive succeeds and prints nothing.
    EXPECT_EQ(empty.out, "");
}

// ---- help and version ----

TEST_F(Cli, HelpForTheToolAndEveryCommand) {
    Result top = run({"--help"});
    ASSERT_TRUE(succeeded(top));
    for (const char* c : {"list", "count", "find", "add", "insert", "remove", "fetch", "extract", "pack", "encrypt",
                          "decrypt", "check", "cat", "mount"}) {
        // The top-level help lists each command indented by two spaces and followed by a space, so
        // a name that is only a prefix of another does not match.
        EXPECT_NE(top.out.find(std::string("  ") + c + " "), std::string::npos) << c;
        Result sub = run({c, "--help"});
        EXPECT_TRUE(succeeded(sub)) << c;
        // Each command's own help begins its usage with the tool name, the command and "[OPTIONS]
        // ARCHIVE".
        EXPECT_NE(sub.out.find(std::string("pelquor ") + c + " [OPTIONS] ARCHIVE"), std::string::npos) << sub;
    }
    Result version = run({"--version"});
    EXPECT_TRUE(succeeded(version));
    // The version line is the tool name and the build's PELQUOR_VERSION.
    EXPECT_EQ(version.out, std::string("pelquor ") + PELQUOR_VERSION + "\n");
}

// ---- usage errors: status 2, the archive untouched ----

struct UsageCase {
    const char* what;
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.what; }
    std::vector<std::string> args;
    // Text that must appear in the one-line error.
    const char* says;
};

class CliUsage : public Cli, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(CliUsage, IsRefusedWithStatusTwo) {
    use_archive(archive({{"a", "1"}}));
    // Every usage error ends with status 2, whatever command, option or argument is at fault.
    EXPECT_TRUE(failed_with(run(GetParam().args), 2, GetParam().says));
    // Refusing the arguments must leave the one-entry archive as it was.
    EXPECT_TRUE(holds(arc(), archive({{"a", "1"}})));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliUsage,
    ::testing::Values(UsageCase{"no command", {}, "command"},
                      UsageCase{"unknown command", {"unpack", "test.pq"}, "unpack: unknown command"},
                      UsageCase{"unknown option", {"--frobnicate"}, "--frobnicate"},
                      UsageCase{"unknown option of a command", {"list", "-q", "test.pq"}, "-q"},
                      UsageCase{"no archive", {"list"}, "ARCHIVE"},
                      UsageCase{"no index", {"remove", "test.pq"}, "INDEX"},
                      UsageCase{"index not a number", {"remove", "test.pq", "first"}, "INDEX"},
                      UsageCase{"negative index", {"fetch", "test.pq", "-1"}, "INDEX"},
                      UsageCase{"index too large", {"remove", "test.pq", "99999999999"}, "INDEX"},
                      UsageCase{"index one past the largest", {"remove", "test.pq", "2147483648"}, "INDEX"},
                      UsageCase{"index in hex", {"fetch", "test.pq", "0x0", "out"}, "INDEX"},
                      UsageCase{"index with an exponent", {"remove", "test.pq", "0e0"}, "INDEX"},
                      UsageCase{"index with a sign", {"insert", "test.pq", "+0", "tree/a.txt"}, "INDEX"},
                      UsageCase{"index with a space", {"remove", "test.pq", " 0"}, "INDEX"},
                      UsageCase{"no file to add", {"add", "test.pq"}, "FILE"},
                      UsageCase{"insert without file", {"insert", "test.pq", "0"}, "FILE"},
                      UsageCase{"pack without directory", {"pack", "test.pq"}, "DIR"},
                      UsageCase{"no key", {"encrypt", "test.pq"}, "KEY"},
                      UsageCase{"key not a number", {"decrypt", "test.pq", "abc"}, "KEY"},
                      UsageCase{"extra argument", {"count", "test.pq", "more"}, "more"},
                      UsageCase{"mount without a folder", {"mount", "test.pq"}, "DIR"}),
    case_name<UsageCase>);

// ---- failed operations: status 1, one line naming the file and cause ----

struct FailCase {
    const char* what;
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }
    std::vector<std::string> args;
    const char* says;
};

class CliFails : public Cli, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CliFails, WithStatusOneAndTheArchiveAsItWas) {
    // arc.pq holds two entries, so 2 is one past the last index and 3 is past the last insert
    // position.
    const std::string bytes = tree_archive({"a.txt", "b.bin"});
    write_file(at("arc.pq"), bytes);
    // The second entry's name climbs out of the target directory.
    write_file(at("unsafe.pq"), archive({{"ok", "1"}, {"../escape", "2"}}));
    // The error is one line ending with status 1; says is the part it must contain.
    EXPECT_TRUE(failed_with(run(GetParam().args), 1, GetParam().says));
    // No failing command may alter arc.pq, even one that gets as far as reading it.
    EXPECT_TRUE(holds(at("arc.pq"), bytes));
    // A failure on missing.pq, including add of a missing file to it, must not create it.
    EXPECT_TRUE(missing(at("missing.pq")));
    // Extracting into tree must never write escape into the test directory.
    EXPECT_FALSE(file_exists(at("escape")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliFails,
    ::testing::Values(
        FailCase{"list missing archive", {"list", "missing.pq"}, "pelquor: missing.pq: cannot open: no such file"},
        FailCase{"count missing archive", {"count", "missing.pq"}, "missing.pq: cannot open: no such file"},
        FailCase{"find in missing archive", {"find", "missing.pq", "a"}, "missing.pq: cannot open"},
        FailCase{"remove from missing archive", {"remove", "missing.pq", "0"}, "missing.pq: cannot open"},
        FailCase{"decrypt missing archive", {"decrypt", "missing.pq", "5"}, "missing.pq: cannot open"},
        FailCase{"extract missing archive", {"extract", "missing.pq"}, "missing.pq: cannot open"},
        FailCase{"check missing archive", {"check", "missing.pq"}, "missing.pq: cannot open: no such file"},
        FailCase{"add a missing file", {"add", "arc.pq", "tree/a.txt", "nofile"}, "nofile: cannot add: no such file"},
        FailCase{"add to a new archive a missing file", {"add", "missing.pq", "nofile"}, "nofile: cannot add"},
        FailCase{"add a directory", {"add", "arc.pq", "tree"}, "tree: cannot open"},
        FailCase{"add the archive itself", {"add", "arc.pq", "./arc.pq"}, "refused: this is the archive itself"},
        FailCase{"insert past the end", {"insert", "arc.pq", "3", "tree/a.txt"}, "arc.pq: no position 3"},
        FailCase{"remove past the end", {"remove", "arc.pq", "2"}, "arc.pq: no entry 2: the archive holds 2 entries"},
        FailCase{"fetch past the end", {"fetch", "arc.pq", "7", "out"}, "arc.pq: no entry 7"},
        FailCase{"fetch onto the archive", {"fetch", "arc.pq", "0", "arc.pq"}, "refused: this is the archive itself"},
        FailCase{"fetch into a missing directory", {"fetch", "arc.pq", "0", "nodir/"}, "cannot create"},
        FailCase{"extract into a missing directory", {"extract", "arc.pq", "nodir"},
                 "nodir: cannot extract into: no such directory"},
        FailCase{"extract an unsafe name", {"extract", "unsafe.pq", "tree"},
                 "unsafe.pq: entry 1 (../escape) is left out: its name cannot be a file's name"},
        FailCase{"pack a missing directory", {"pack", "arc.pq", "nodir"}, "nodir: cannot pack: no such directory"},
        FailCase{"pack a file", {"pack", "arc.pq", "tree/a.txt"},
                 "tree/a.txt: cannot pack: not a directory (pack takes a folder; 'pelquor add ARCHIVE FILE...'"},
        FailCase{"find a missing name", {"find", "arc.pq", "zzz"}, "arc.pq: no entry named zzz"}),
    case_name<FailCase>);

TEST_F(Cli, ADamagedArchiveFailsAReadWithItsName) {
    // The count says 3 but a single entry follows.
    use_archive(le32(3) + entry("a", "1"));
    EXPECT_TRUE(failed_with(run({"list", "test.pq"}), 1, "test.pq: damaged archive"));
    // Index 2 is below the claimed count, so the failure is reported as damage rather than as an
    // index past the end.
    EXPECT_TRUE(failed_with(run({"fetch", "test.pq", "2", "out.bin"}), 1, "test.pq: damaged archive"));
    EXPECT_TRUE(holds(arc(), le32(3) + entry("a", "1")));
}

TEST_F(Cli, ReadOnlyArchiveIsNamedInTheError) {
    const std::string bytes = archive({{"a", "1"}});
    use_archive(bytes);
    // The archive loses write permission, so add fails on opening it for writing.
    make_read_only(arc());
    EXPECT_TRUE(failed_with(run({"add", "test.pq", "tree/a.txt"}), 1, "pelquor: test.pq: cannot open: read-only"));
    // Write permission is restored before the bytes are compared.
    make_writable(arc());
    EXPECT_TRUE(holds(arc(), bytes));
}

// ---- check ----

struct CheckCase {
    const char* what;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }
    std::string bytes;
    // Text naming where the first fault lies, such as "in the header, offset 0".
    const char* where;  // "" for a sound archive
    // The fault's description, or for a sound archive its entry and byte totals.
    const char* fault;
};

class CliCheck : public Cli, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CliCheck, ReportsTheFirstFaultWithItsPlace) {
    const CheckCase& c = GetParam();
    use_archive(c.bytes);
    Result r = run({"check", "test.pq"});
    if (*c.where == '\0') {
        EXPECT_TRUE(succeeded(r));
        // A sound archive is reported on stdout, with status 0.
        EXPECT_EQ(r.out, std::string("test.pq: sound: ") + c.fault + "\n");
    } else {
        EXPECT_EQ(r.status, 1) << r;
        // Damage is also reported on stdout with status 1; stderr stays empty because the check
        // itself completed.
        EXPECT_EQ(r.out, std::string("test.pq: damaged: ") + c.where + ": " + c.fault + "\n") << r;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(holds(arc(), c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliCheck,
    ::testing::Values(
        CheckCase{"worked example", archive({{"a.txt", "abc"}}), "", "1 entry, 17 bytes"},
        CheckCase{"empty archive", le32(0), "", "0 entries, 4 bytes"},
        CheckCase{"empty names and data", archive({{"", ""}, {"x", ""}}), "", "2 entries, 15 bytes"},
        CheckCase{"two bytes", std::string(2, '\0'), "in the header, offset 0",
                  "the file is 2 bytes long, too short for the 4-byte entry count"},
        CheckCase{"negative count", le32(-2) + entry("a", "1"), "in the header, offset 0",
                  "the entry count is negative (-2)"},
        CheckCase{"count larger than the entries", le32(3) + entry("a", "1") + entry("b", "22"),
                  "entry 2, offset 19", "the entry count says 3 entries but the file ends after 2 entries"},
        CheckCase{"name past the end", le32(2) + entry("a", "1") + raw_entry(9, "abc", 0, ""),
                  "entry 1, offset 11", "the name (9 bytes) runs 2 bytes past the end of the file"},
        CheckCase{"size field cut", le32(1) + std::string("\x01" "a\x05\x00", 4), "entry 0, offset 6",
                  "the data size field runs 2 bytes past the end of the file"},
        CheckCase{"negative data size", le32(2) + entry("a", "1") + raw_entry(1, "b", -4, "xxxx"),
                  "entry 1, offset 13", "the data size is negative (-4)"},
        CheckCase{"data past the end", le32(1) + raw_entry(1, "a", 10, "abc"), "entry 0, offset 10",
                  "the data (10 bytes) runs 7 bytes past the end of the file"},
        CheckCase{"bytes after the last entry", archive({{"a", "1"}}) + "zz", "after the last entry, offset 11",
                  "2 bytes follow the last entry"},
        CheckCase{"huge count on a small file", le32(2147483647) + entry("a", ""), "entry 1, offset 10",
                  "the entry count says 2147483647 entries but the file ends after 1 entry"}),
    case_name<CheckCase>);

// ---- a left-over work file ----

TEST_F(Cli, WorkFileBesideASoundArchiveBlocksChangesAndIsExplained) {
    const std::string now = archive({{"a", "1"}, {"b", "2"}});
    const std::string old = archive({{"a", "1"}});
    use_archive(now);
    // test.pq1, the archive's name plus "1", holds an older sound archive beside the current one.
    write_file(at("test.pq1"), old);

    Result add = run({"add", "test.pq", "tree/a.txt"});
    EXPECT_EQ(add.status, 1) << add;
    EXPECT_EQ(add.out, "");
    // rfind from position 0 only matches at the start, so stderr must begin with this line.
    EXPECT_EQ(add.err.rfind("pelquor: test.pq1: work file left behind", 0), 0u) << add;
    EXPECT_NE(add.err.find("test.pq1 is the work file of test.pq"), std::string::npos) << add;
    EXPECT_NE(add.err.find("test.pq is sound"), std::string::npos) << add;
    EXPECT_NE(add.err.find("rm -- 'test.pq1'"), std::string::npos) << add;

    Result check = run({"check", "test.pq"});
    EXPECT_EQ(check.status, 1) << check;
    // check still reports the archive as sound on stdout but ends with status 1 because of the
    // work file.
    EXPECT_EQ(check.out, "test.pq: sound: 2 entries, 18 bytes\n");
    EXPECT_NE(check.err.find("rm -- 'test.pq1'"), std::string::npos) << check;

    // Reading is not blocked.
    EXPECT_TRUE(succeeded(run({"count", "test.pq"})));
    // Neither the refused add nor check changed either file.
    EXPECT_EQ(read_file(arc()), now);
    EXPECT_EQ(read_file(at("test.pq1")), old);

    // Following the advice clears the way.
    fs::remove(at("test.pq1"));
    EXPECT_TRUE(succeeded(run({"check", "test.pq"})));
    EXPECT_TRUE(succeeded(run({"remove", "test.pq", "1"})));
    // Removing entry 1 from the two-entry archive leaves exactly the older one-entry archive.
    EXPECT_TRUE(holds(arc(), old));
}

// A work file that another program holds is its change under way: the tool
// waits for it, and when that change outlasts the wait, says so instead of
// offering to restore or delete a file that is in use.
TEST_F(Cli, WorkFileHeldByAnotherProgramIsNoLeftover) {
    const std::string now = archive({{"a", "1"}});
    use_archive(now);
    write_file(at("test.pq1"), now);
    // While other lives, test.pq1 stays held by it.
    HeldOpen other(at("test.pq1"));
    ASSERT_TRUE(other.ok());

    Result add = run({"add", "test.pq", "tree/a.txt"});
    EXPECT_EQ(add.status, 1) << add;
    EXPECT_NE(add.err.find("still under way"), std::string::npos) << add;
    // The advice must not offer to move or delete a file that is in use.
    EXPECT_EQ(add.err.find("mv -f"), std::string::npos) << add;
    EXPECT_EQ(add.err.find("rm --"), std::string::npos) << add;
    EXPECT_EQ(read_file(arc()), now);
    EXPECT_EQ(read_file(at("test.pq1")), now);
}

TEST_F(Cli, WorkFileInPlaceOfAMissingOrDamagedArchiveIsToBeRenamedBack) {
    const std::string old = archive({{"a", "1"}});
    struct {
        const char* what;
        bool archive_there;
        std::string archive_bytes;
        const char* state;
    } cases[] = {{"missing", false, "", "test.pq is missing"},
                 {"damaged", true, le32(2) + entry("a", "1"), "test.pq is damaged"}};
    for (const auto& c : cases) {
        // In the missing case nothing is written, and test.pq is absent from the previous
        // iteration or from the start.
        if (c.archive_there) write_file(arc(), c.archive_bytes);
        write_file(at("test.pq1"), old);
        for (const char* cmd : {"list", "check"}) {
            Result r = run({cmd, "test.pq"});
            EXPECT_EQ(r.status, 1) << c.what << " " << cmd << r;
            EXPECT_NE(r.err.find(c.state), std::string::npos) << c.what << " " << cmd << r;
            // For both a reading command and check, the advice is to move the work file back over
            // the archive's name.
            EXPECT_NE(r.err.find("mv -f -- 'test.pq1' 'test.pq'"), std::string::npos) << c.what << " " << cmd << r;
        }
        EXPECT_EQ(read_file(at("test.pq1")), old) << c.what;
        // Doing what the advice says by hand makes the archive sound again.
        fs::rename(at("test.pq1"), arc());
        EXPECT_TRUE(succeeded(run({"check", "test.pq"}))) << c.what;
        EXPECT_TRUE(holds(arc(), old));
        // The archive is removed so the next case starts from its own state.
        fs::remove(arc());
    }
}

// The command an advice line ends with, after "with: " and up to a ';'.
std::string advised_command(const std::string& err, const std::string& with) {
    // Worked example: in "... restore it with: CMD; ..." the search for "restore it" finds the
    // text, and the 7 added below skip " with: ", leaving CMD.
    std::size_t at = err.find(with + " with: ");
    // An empty result tells the caller the advice was not printed.
    if (at == std::string::npos) return "";
    at += with.size() + 7;
    // With no ';' or newline after the command, find returns npos and substr takes everything to
    // the end.
    return err.substr(at, err.find_first_of(";\n", at) - at);
}

// Beside a sound work file, a file under the archive's name that cannot be
// read (here one without any permission bits, looked at by a user who is not
// its owner) may be anything, even the complete new archive: the advice
// deletes and overwrites nothing, and run as printed, it puts the old copy
// back and keeps the other file aside.
TEST_F(Cli, AnUnreadableFileUnderTheArchivesNameIsKeptAsideNeverDeleted) {
    const std::string old = archive({{"a", "1"}});
    write_file(arc(), "");
    // The archive has no permission bits at all, so only a process that bypasses permissions can
    // read it.
    ASSERT_EQ(::chmod(arc().c_str(), 0), 0);
    write_file(at("test.pq1"), old);
    ASSERT_EQ(::chmod(at("test.pq1").c_str(), 0644), 0);
    // Root reads any file: the tool then runs as the user nobody, who may
    // look into the test's folder but not into the archive.
    const bool root = geteuid() == 0;
    if (root) {
        // As nobody the tool must still enter the test directory, and 0755 makes that possible.
        ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    }
    auto as_reader = [root] {
        // As root the process drops its supplementary groups, then its group, then its user to
        // 65534 (nobody), in that order; otherwise nothing changes and the lambda returns true.
        return !root || (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
    };
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"check", "test.pq"}, std::vector<std::string>{"add", "test.pq", "tree/a.txt"}}) {
        Result r = run(cmd, as_reader);
        EXPECT_EQ(r.status, 1) << cmd[0] << r;
        // Both check and the changing add must say the archive cannot be checked, and neither may
        // suggest rm or mv.
        EXPECT_NE(r.err.find("test.pq cannot be checked"), std::string::npos) << cmd[0] << r;
        EXPECT_EQ(r.err.find("rm --"), std::string::npos) << cmd[0] << r;
        EXPECT_EQ(r.err.find("mv -f"), std::string::npos) << cmd[0] << r;
    }
    Result r = run({"check", "test.pq"}, as_reader);
    const std::string aside = advised_command(r.err, "keep it aside");
    const std::string restore = advised_command(r.err, "restore the old copy");
    ASSERT_FALSE(aside.empty()) << r;
    ASSERT_FALSE(restore.empty()) << r;
    // The two advised commands are run in the test directory, setting the unreadable file aside
    // first and then restoring the old copy.
    EXPECT_EQ(std::system(("cd '" + dir() + "' && " + aside + " && " + restore).c_str()), 0) << aside << "; " << restore;
    EXPECT_TRUE(holds(arc(), old));
    // The set-aside file still has no permission bits, so they are given back before it is read.
    ASSERT_EQ(::chmod(at("test.pq.unchecked").c_str(), 0644), 0);
    // The set-aside file is the unreadable empty file, unchanged, under the name
    // test.pq.unchecked.
    EXPECT_EQ(read_file(at("test.pq.unchecked")), "");
    // With the work file moved back into place, no work file remains and check succeeds.
    EXPECT_TRUE(succeeded(run({"check", "test.pq"})));
}

// A changing call through a symbolic link works on the file it leads to, with
// its work file beside that file: the tool judges that work file, and its
// advice, run as printed, moves or deletes that file and keeps the link.
TEST_F(Cli, AWorkFileBesideALinkedArchiveIsJudgedWhereTheLinkLeads) {
    const std::string old = archive({{"a", "1"}});
    const std::string now = archive({{"a", "1"}, {"b", "2"}});
    struct {
        const char* what;
        // Nothing for the missing case, so real/arc.pq is not written before that check.
        std::optional<std::string> target;  // what real/arc.pq holds, nothing when missing
        const char* state;
        const char* advice;   // the advice line to run
        // In the sound case the advice deletes the old copy, so the current archive stays.
        std::string after;    // what real/arc.pq holds after running it
    } cases[] = {
        {"missing", std::nullopt, "real/arc.pq is missing", "restore it", old},
        {"damaged", le32(2) + entry("a", "1"), "real/arc.pq is damaged", "restore the old copy", old},
        {"sound", now, "real/arc.pq is sound", "the old copy can be deleted", now},
    };
    fs::create_directories(at("real"));
    // The link's target is relative, so link.pq resolves to real/arc.pq inside the test directory.
    ASSERT_EQ(::symlink("real/arc.pq", at("link.pq").c_str()), 0);
    for (const auto& c : cases) {
        if (c.target) write_file(at("real/arc.pq"), *c.target);
        write_file(at("real/arc.pq1"), old);
        Result r = run({"check", "link.pq"});
        EXPECT_EQ(r.status, 1) << c.what << r;
        // The work file is looked for beside the link's target, not beside link.pq.
        EXPECT_NE(r.err.find("real/arc.pq1 is the work file of link.pq"), std::string::npos) << c.what << r;
        EXPECT_NE(r.err.find(c.state), std::string::npos) << c.what << r;
        std::string command = advised_command(r.err, c.advice);
        ASSERT_FALSE(command.empty()) << c.what << r;
        // The advice is run exactly as printed from the test directory, so any paths in it must be
        // relative to that directory.
        EXPECT_EQ(std::system(("cd '" + dir() + "' && " + command).c_str()), 0) << c.what << ": " << command;
        // The advice must work on the target and never replace the link itself.
        EXPECT_TRUE(fs::is_symlink(at("link.pq"))) << c.what;
        EXPECT_TRUE(holds(at("real/arc.pq"), c.after)) << c.what;
        // Every case's advice ends with no work file left.
        EXPECT_FALSE(file_exists(at("real/arc.pq1"))) << c.what;
        EXPECT_TRUE(succeeded(run({"check", "link.pq"}))) << c.what;
        // Cleared so the missing case or the next case starts from a known state.
        fs::remove(at("real/arc.pq"));
    }
}

// The tool never advises about a file that is the archive itself: at a path
// of exactly 255 characters the work file's name is one longer, and a second
// name (a hard link) of the archive is no copy of it.
TEST_F(Cli, NoAdviceEverNamesTheArchiveItself) {
    const std::string bytes = archive({{"a", "1"}});
    std::string p255 = dir() + "/";
    // Padded with 'x' to exactly 255 characters, so the work file's name would be 256 characters
    // long.
    p255.resize(255, 'x');
    write_file(p255, bytes);
    Result r = run({"check", p255});
    // At that length no work file is reported and nothing is written to stderr.
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;

    use_archive(bytes);
    // A hard link gives the archive a second name, exactly where its work file would be.
    ASSERT_EQ(::link(arc().c_str(), at("test.pq1").c_str()), 0);
    r = run({"check", "test.pq"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("another name of test.pq itself"), std::string::npos) << r;
    // Deleting or moving a second name of the archive itself would endanger it, so no rm or mv may
    // appear.
    EXPECT_EQ(r.err.find("rm "), std::string::npos) << r;
    EXPECT_EQ(r.err.find("mv "), std::string::npos) << r;
    EXPECT_TRUE(holds(p255, bytes));
    EXPECT_EQ(read_file(arc()), bytes);
}

// A file named like the work file that holds no sound archive is no copy
// of the archive: the tool says so and suggests nothing that would move it
// over the archive or delete it.
TEST_F(Cli, AFileNamedLikeTheWorkFileIsExaminedBeforeAnyAdvice) {
    const std::string bytes = archive({{"a", "1"}});
    struct {
        const char* what;
        std::string work;
        bool archive_there;
    } cases[] = {
        {"text beside a sound archive", "the user's notes\n", true},
        {"text where the archive is missing", "the user's notes\n", false},
        {"a damaged archive beside a sound one", le32(3) + entry("a", "1"), true},
    };
    for (const auto& c : cases) {
        // The archive from the previous case is removed, so each case starts from its own state.
        fs::remove(arc());
        if (c.archive_there) write_file(arc(), bytes);
        write_file(at("test.pq1"), c.work);
        for (const std::vector<std::string>& cmd :
             {std::vector<std::string>{"check", "test.pq"}, std::vector<std::string>{"add", "test.pq", "tree/a.txt"}}) {
            Result r = run(cmd);
            EXPECT_EQ(r.status, 1) << c.what << " " << cmd[0] << r;
            // The file under the work file's name is examined before any advice, and the tool
            // reports that it is no sound archive.
            EXPECT_NE(r.err.find("does not hold a sound archive"), std::string::npos) << c.what << r;
            EXPECT_EQ(r.err.find("mv "), std::string::npos) << c.what << " " << cmd[0] << r;
            EXPECT_EQ(r.err.find("rm "), std::string::npos) << c.what << " " << cmd[0] << r;
        }
        EXPECT_EQ(read_file(at("test.pq1")), c.work) << c.what;
        // A missing archive counts as empty content, so the missing case requires that no archive
        // was created.
        EXPECT_EQ(file_exists(arc()) ? read_file(arc()) : "", c.archive_there ? bytes : "") << c.what;
    }
}

}  // namespace
}  // namespace pq
