// The pieces under the exports: index conversion, path splitting, the record
// primitives on small fixtures, and the rewrite's roll-back.
#include <cmath>
#include <limits>

#include "archive/channel.hpp"
#include "archive/records.hpp"
#include "archive/rewrite.hpp"
#include "pelquor.hpp"
#include "tests/support/faults.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

using pelquor::ErrorKind;
using pelquor::Reader;
using pelquor::Writer;

// The cases require truncation toward zero and then the low 32 bits read as a signed value. For
// example, two32 + 1 truncates to 4294967297, whose low 32 bits are 1, and two31 gives bit pattern
// 0x80000000, which is INT32_MIN. NaN, both infinities and magnitudes of 2^63 or more must give 0.
// The largest double below 2^63 is 2^63 - 1024, whose low 32 bits read as -1024.
TEST(ToIndex, TruncatesTowardZeroAndKeepsTheLow32Bits) {
    const double two31 = 2147483648.0, two32 = 4294967296.0, two63 = 9223372036854775808.0;
    struct {
        double in;
        std::int32_t out;
    } cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {2.9, 2},
        {-0.5, 0},
        {-7.0, -7},
        {-7.9, -7},
        {1.99, 1},
        {two31 - 1, 2147483647},
        {two31, std::numeric_limits<std::int32_t>::min()},
        {two32, 0},
        {two32 + 1, 1},
        {-two32 - 1, -1},
        {two31 + 5, std::numeric_limits<std::int32_t>::min() + 5},
        {std::numeric_limits<double>::infinity(), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {two63, 0},
        {-two63, 0},
        {1e300, 0},
        {9223372036854774784.0, -1024},  // the largest double below 2^63
        {-9223372036854774784.0, 1024},
    };
    // Streaming the input names the failing case, since several cases share an expected value.
    for (const auto& c : cases) EXPECT_EQ(pelquor::to_index(c.in), c.out) << c.in;
}

// Backslash, slash and colon all count as separators here on every platform, so "a/b\\c:d" yields
// "d", and any trailing separator yields an empty part.
TEST(FilePart, TakesWhatFollowsTheLastSeparator) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\data\\", ""},        {"C:\\data\\x.bin", "x.bin"}, {"C:x.bin", "x.bin"},
        {"C:/data/x.bin", "x.bin"}, {"x.bin", "x.bin"},          {"", ""},
        {"a/b\\c:d", "d"},          {"dir/", ""},                {":", ""},
        {"a:b/", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pelquor::file_part(c.in), c.out) << c.in;
}

class Primitives : public ArchiveTest {};

// The names is_file_name accepts are those extraction through the C++
// interface writes, and no others: every name the system can hold as it is.
TEST_F(Primitives, FileNamesAreTheNamesExtractionWrites) {
#ifdef _WIN32
    // Backslash and colon are separators only on Windows, so names holding them are plain file
    // names elsewhere and extraction must write them there.
    const bool windows = true;
#else
    const bool windows = false;
#endif
    struct {
        std::string name;
        bool file;
    } cases[] = {
        {"a.txt", true},   {".hidden", true},    {"...", true},      {"a b", true},    {"-", true},
        {"[x]", true},     {"tab\tname", true},   {"", false},        {".", false},     {"..", false},
        {"a/b", false},    {"a\\b", !windows},   {"c:d", !windows},  {"C:", !windows}, {"..\\up", !windows},
        {std::string("a\0b", 3), false},        {"../up", false},   {"ok/", false},
    };
    // Each case extracts into its own fresh directory, so a file written by an earlier case cannot
    // affect a later one.
    int k = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(pelquor::is_file_name(c.name), c.file) << c.name;
        // The archive is replaced for each case with one entry of that name, so the extraction
        // below succeeds exactly when is_file_name accepts the name.
        write_file(arc(), archive({{c.name, "data"}}));
        std::string out = at("out" + std::to_string(k++));
        make_dirs(out);
        bool written = true;
        try {
            pelquor::Archive(arc()).extract(out + "/");
        } catch (const pelquor::Error&) {
            written = false;
        }
        EXPECT_EQ(written, c.file) << c.name;
    }
}

// The archive {a.txt: abc} is a 4-byte count, a 1-byte name length, the 5 name bytes, a 4-byte
// size and 3 data bytes: 4+1+5+4+3 = 17. That puts the data at 14, and after 'a' plus two skipped
// bytes the reader sits at 17, the end.
TEST_F(Primitives, WalkTheWorkedExample) {
    write_file(arc(), archive({{"a.txt", "abc"}}));
    Reader r = Reader::open(arc());
    EXPECT_EQ(r.size(), 17);
    EXPECT_EQ(r.read_int32(), 1);
    EXPECT_EQ(r.read_name(), "a.txt");
    EXPECT_EQ(r.read_int32(), 3);
    EXPECT_EQ(r.position(), 14);
    EXPECT_EQ(r.read_byte(), 'a');
    r.skip_bytes(2);
    EXPECT_THROW(r.read_byte(), pelquor::Error);
}

TEST_F(Primitives, SkipEntriesOfNoneOrFewerStaysAtTheFirstEntry) {
    write_file(arc(), archive({{"a", "1"}, {"b", "22"}}));
    // A count of zero or less must not move the reader. INT32_MIN is spelled -2147483647 - 1
    // because the literal 2147483648 does not fit an int.
    for (std::int32_t n : {0, -1, -2147483647 - 1}) {
        Reader r = Reader::open(arc());
        r.seek(4);
        pelquor::skip_entries(r, n);
        EXPECT_EQ(r.position(), 4) << n;
    }
    Reader r = Reader::open(arc());
    r.seek(4);
    // Skipping one entry crosses "a" completely, so the next name read is the second entry's.
    pelquor::skip_entries(r, 1);
    EXPECT_EQ(r.read_name(), "b");
}

TEST_F(Primitives, EmptyNameLeavesTheReaderAtTheSize) {
    write_file(arc(), le32(1) + entry("", "xyz"));
    Reader r = Reader::open(arc());
    r.seek(4);
    EXPECT_EQ(r.read_name(), "");
    // An empty name takes only its length byte, so the size field follows directly at offset 5.
    EXPECT_EQ(r.position(), 5);
    EXPECT_EQ(r.read_int32(), 3);
}

TEST_F(Primitives, NegativeSizesAreRefusedWhenAWalkMustCrossThem) {
    // The first entry carries a size field of -5. Skipping across it must throw malformed rather
    // than move the reader backwards.
    write_file(arc(), le32(2) + raw_entry(1, "a", -5, "") + entry("b", ""));
    Reader r = Reader::open(arc());
    r.seek(4);
    try {
        pelquor::skip_entries(r, 1);
        FAIL() << "walked over a negative size";
    } catch (const pelquor::Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::malformed);
    }
}

TEST_F(Primitives, SkipBeforeTheStartFails) {
    write_file(arc(), le32(0));
    Reader r = Reader::open(arc());
    EXPECT_THROW(r.skip_bytes(-1), pelquor::Error);
}

TEST_F(Primitives, CopyOfNothingWritesNothing) {
    write_file(at("src"), "abcdef");
    Reader r = Reader::open(at("src"));
    Writer w = Writer::create(at("dst"));
    pelquor::copy_bytes(r, w, 0);
    // Neither a zero nor a negative count may move the reader or write a byte.
    pelquor::copy_bytes(r, w, -4);
    EXPECT_EQ(r.position(), 0);
    w.close();
    EXPECT_EQ(read_file(at("dst")), "");
}

// Small and large runs, from a reader that has already buffered part of the
// file, must reach the writer byte for byte.
TEST_F(Primitives, CopyMovesExactlyTheBytes) {
    std::string data(3 * 1024 * 1024 + 17, '\0');
    // The bytes vary with position, so a copy that drops, repeats or shifts any run shows up in
    // the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_file(at("src"), data);
    for (std::int64_t first : {0, 1, 4096, 70000, 1 << 20}) {
        Reader r = Reader::open(at("src"));
        Writer w = Writer::create(at("dst"));
        // Reading one byte at offset 3 leaves the reader at 4 with part of the file already
        // buffered. The two copies split the remaining data.size() - 4 bytes at `first`.
        r.seek(3);
        r.read_byte();
        pelquor::copy_bytes(r, w, first);
        pelquor::copy_bytes(r, w, static_cast<std::int64_t>(data.size()) - 4 - first);
        w.close();
        EXPECT_EQ(read_file(at("dst")), data.substr(4)) << first;
    }
}

// A file opened for reading can be neither opened again nor created over, and these failed
// attempts must leave its contents as they were.
TEST_F(Primitives, OpensAreExclusive) {
    write_file(arc(), le32(0));
    Reader first = Reader::open(arc());
    try {
        Reader second = Reader::open(arc());
        FAIL() << "a second open succeeded";
    } catch (const pelquor::Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::open);
    }
    try {
        Writer w = Writer::create(arc());
        FAIL() << "a create over an open file succeeded";
    } catch (const pelquor::Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::create);
    }
    first.close();
    EXPECT_TRUE(holds(arc(), le32(0)));
}

// A rewrite that is abandoned at any point puts the old archive back.
TEST_F(Primitives, RewriteRollsBackUnlessCommitted) {
    std::string bytes = archive({{"a", "1"}, {"b", "22"}});
    write_file(arc(), bytes);
    {
        // Change mode keeps a work file at arc() + "1" while the rewrite is open. Leaving the
        // scope without committing must put the old bytes back.
        pelquor::Rewrite rw(arc(), pelquor::Rewrite::Mode::change);
        rw.out().write_int32(99);
        EXPECT_TRUE(file_exists(arc() + "1"));
    }
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Primitives, RewriteRefusesWhileAWorkFileIsThere) {
    write_file(arc(), le32(0));
    write_file(arc() + "1", "stale");
    try {
        pelquor::Rewrite rw(arc(), pelquor::Rewrite::Mode::change);
        FAIL() << "began over a work file";
    } catch (const pelquor::Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::work_file);
    }
    // A refused rewrite touches neither the archive nor the stale work file.
    EXPECT_EQ(read_file(arc()), le32(0));
    EXPECT_EQ(read_file(arc() + "1"), "stale");
}

// The seam reaches every call of a changing export: failing any one of them
// leaves the archive as it was.
TEST_F(Primitives, RemoveSurvivesAFaultAtEveryCall) {
    std::string bytes = archive({{"a", "1"}, {"b", "22"}, {"c", "333"}});
    write_file(arc(), bytes);
    std::size_t total;
    {
        // A plan built without a number only counts the seam calls of a successful removal. That
        // count bounds the loop below, and requiring more than five shows the seam is really
        // reached.
        FaultPlan count_only;
        ASSERT_STREQ(lib().remove(1), "b");
        total = count_only.calls();
    }
    ASSERT_GT(total, 5u);
    for (std::size_t k = 1; k <= total; ++k) {
        write_file(arc(), bytes);
        // Each round starts from the same archive with no work file, so every fault hits an
        // identical run.
        remove_file(arc() + "1");
        std::string result;
        bool fired;
        {
            FaultPlan plan(k);
            result = lib().remove(1);
            fired = plan.fired();
        }
        // The counted run had at least k calls, so the plan must have fired by call k.
        ASSERT_TRUE(fired) << k;
        // A failed deletion of the work file, or flush of the directory
        // after it, is not a failure of the call.
        if (!result.empty()) {
            EXPECT_EQ(result, "b") << "fault at call " << k;
            EXPECT_EQ(read_file(arc()), archive({{"a", "1"}, {"c", "333"}})) << k;
            continue;
        }
        EXPECT_TRUE(holds(arc(), bytes)) << "fault at call " << k;
    }
}

}  // namespace
}  // namespace pq
