// Packing the items of a directory: what is appended, in which order, and
// that every failure leaves the archive exactly as it was.
#include <algorithm>
#include <functional>

#include "tests/support/files.hpp"

namespace pq {
namespace {


using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads an archive's bytes back into entries; fails the test on any bytes
// that do not fit the layout exactly.
::testing::AssertionResult parse(const std::string& bytes, Entries& out) {
    // Starts from an empty list so entries left in `out` by an earlier call are not counted; on
    // failure the entries read so far stay in `out`.
    out.clear();
    auto fail = [&](const char* why, std::size_t at) {
        return ::testing::AssertionFailure() << why << " at offset " << at;
    };
    // Reads four bytes from offset p as a little-endian integer: the loop takes byte p+3 first and
    // shifts it up, so bytes 05 00 00 00 give 5. It does no bounds check, so each caller checks
    // that p+4 fits first.
    auto int32_at = [&](std::size_t p) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[p + static_cast<std::size_t>(i)]);
        // The cast to signed turns a size with the top bit set into a negative number, which the
        // check further down rejects.
        return static_cast<std::int32_t>(v);
    };
    if (bytes.size() < 4) return fail("no count", 0);
    std::int32_t count = int32_at(0);
    std::size_t p = 4;
    // A negative count runs no loop, so such an archive passes only if it is exactly the four
    // count bytes.
    for (std::int32_t k = 0; k < count; ++k) {
        if (p + 1 > bytes.size()) return fail("missing name length", p);
        // The name length is one unsigned byte, so a name holds 0 to 255 bytes.
        std::size_t n = static_cast<unsigned char>(bytes[p]);
        // Example: at p=4, a two-byte name needs bytes up to offset 4+1+2+4=11 before the size can
        // be read.
        if (p + 1 + n + 4 > bytes.size()) return fail("entry header runs past the end", p);
        std::string name = bytes.substr(p + 1, n);
        std::int32_t size = int32_at(p + 1 + n);
        p += 1 + n + 4;
        // The sign is tested before the cast, because a negative size cast to size_t would become
        // huge and the sum could wrap past the check.
        if (size < 0 || p + static_cast<std::size_t>(size) > bytes.size()) return fail("data runs past the end", p);
        out.emplace_back(name, bytes.substr(p, static_cast<std::size_t>(size)));
        p += static_cast<std::size_t>(size);
    }
    // Bytes after the last counted entry are an error, so the stored count must match the data
    // exactly.
    if (p != bytes.size()) return fail("bytes follow the last entry", p);
    return ::testing::AssertionSuccess();
}

// Googletest case names may hold only letters, digits and underscores, so "empty directory"
// becomes "empty_directory" and the apostrophe and comma of the longer names also become
// underscores.
std::string case_name(std::string s) {
    for (char& c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

// Takes its argument by value and sorts that copy, so packed entries can be compared whatever
// order the directory listing gave them in.
Entries sorted(Entries e) {
    std::sort(e.begin(), e.end());
    return e;
}

// The three files most cases pack: one of them empty.
const Entries kItems = {{"one.txt", "first file"}, {"two.bin", std::string("\0\x01\xff\x7f", 4)}, {"empty", ""}};
// Two old entries, one of them empty, that the packed entries must follow.
const Entries kOld = {{"old-a", "AAAA"}, {"old-b", ""}};

class Packing : public ArchiveTest {
protected:
    void make_dir(const std::string& name) const { make_dirs(at(name)); }
    // Creates a directory holding these files.
    void fill(const std::string& name, const Entries& items) const {
        make_dir(name);
        for (const auto& [n, data] : items) write_file(at(name + "/" + n), data);
    }

    // The archive's entries after the call: the old ones first in their
    // order, then the packed ones in any order.
    void expect_packed(const Entries& old, const Entries& added) const {
        Entries all;
        // ASSERT and not EXPECT: the checks below index into `all`, so they must not run on a
        // failed parse.
        ASSERT_TRUE(parse(read_file(arc()), all));
        ASSERT_EQ(all.size(), old.size() + added.size());
        EXPECT_EQ(Entries(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(old.size())), old);
        EXPECT_EQ(sorted(Entries(all.begin() + static_cast<std::ptrdiff_t>(old.size()), all.end())), sorted(added));
        // The library's own count must agree with the parsed count; it comes back as a double.
        EXPECT_EQ(lib().count(), static_cast<double>(all.size()));
        // The archive's name with "1" appended is the work file of the test at the end; it must be
        // gone after a successful call.
        EXPECT_FALSE(file_exists(arc() + "1"));
    }
};

TEST_F(Packing, OntoAMissingArchive) {
    fill("in", kItems);
    // The prefix ends in a separator; the return value is the number of items packed.
    EXPECT_EQ(lib().compact(at("in/").c_str()), 3);
    expect_packed({}, kItems);
}

TEST_F(Packing, AfterTheOldEntries) {
    use_archive(archive(kOld));
    fill("in", kItems);
    EXPECT_EQ(lib().compact(at("in/").c_str()), 3);
    expect_packed(kOld, kItems);
    // The old bytes are carried over untouched behind the new count.
    EXPECT_EQ(read_file(arc()).substr(0, archive(kOld).size()), le32(5) + archive(kOld).substr(4));
}

TEST_F(Packing, TwiceAppendsTwice) {
    // Packing the same directory twice appends the same item twice; nothing is merged by name.
    fill("in", {{"only", "x"}});
    EXPECT_EQ(lib().compact(at("in/").c_str()), 1);
    EXPECT_EQ(lib().compact(at("in/").c_str()), 1);
    EXPECT_TRUE(holds(arc(), archive({{"only", "x"}, {"only", "x"}})));
}

TEST_F(Packing, OneItemGivesTheExactBytes) {
    use_archive(archive({{"a.txt", "abc"}}));
    fill("in", {{"b.txt", "hello"}});
    EXPECT_EQ(lib().compact(at("in/").c_str()), 1);
    EXPECT_TRUE(holds(arc(), archive({{"a.txt", "abc"}, {"b.txt", "hello"}})));
}

TEST_F(Packing, HiddenFilesArePackedLikeAnyOther) {
    fill("in", {{".hidden", "secret"}, {".also.hidden", ""}, {"plain", "p"}});
    EXPECT_EQ(lib().compact(at("in/").c_str()), 3);
    expect_packed({}, {{".hidden", "secret"}, {".also.hidden", ""}, {"plain", "p"}});
}

TEST_F(Packing, LargeItemComesInWhole) {
    std::string big;
    // Just over 2 MiB of bytes that vary along the file, so a lost, repeated or shifted block
    // would show in the comparison.
    for (int i = 0; i < 2 * 1024 * 1024 + 3; ++i) big += static_cast<char>((i * 7 + i / 509) & 0xFF);
    use_archive(archive(kOld));
    fill("in", {{"big", big}});
    EXPECT_EQ(lib().compact(at("in/").c_str()), 1);
    EXPECT_TRUE(holds(arc(), archive({kOld[0], kOld[1], {"big", big}})));
}

TEST_F(Packing, EmptyArgumentPacksTheCurrentDirectory) {
    use_archive(archive(kOld));
    fill("in", kItems);
    {
        // The working directory is changed only inside this block, and the call names no directory
        // at all.
        ScopedCwd in(at("in"));
        EXPECT_EQ(lib().compact(""), 3);
    }
    expect_packed(kOld, kItems);
}

TEST_F(Packing, NullArgumentIsTheEmptyOne) {
    fill("in", {{"only", "x"}});
    ScopedCwd in(at("in"));
    EXPECT_EQ(lib().compact(nullptr), 1);
    EXPECT_TRUE(holds(arc(), archive({{"only", "x"}})));
}

TEST_F(Packing, RelativePrefix) {
    fill("in", {{"only", "x"}});
    ScopedCwd in(dir());
    EXPECT_EQ(lib().compact("in/"), 1);
    // This spelling names the same directory through a detour, so the second call appends a second
    // copy.
    EXPECT_EQ(lib().compact("./in/../in/"), 1);
    EXPECT_TRUE(holds(arc(), archive({{"only", "x"}, {"only", "x"}})));
}

// ---- nothing to add ----

struct NothingCase {
    const char* what;
    // Builds the directory contents for one case before the call.
    std::function<void(const std::string& dir)> setup;  // given the test's directory
    std::string prefix;                                  // relative to it
    friend void PrintTo(const NothingCase& c, std::ostream* os) { *os << c.what; }
};

class PacksNothing : public Packing, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(PacksNothing, OnAnExistingArchive) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    GetParam().setup(dir());
    // Nothing to pack returns 0 and must leave every byte of the archive as it was.
    EXPECT_EQ(lib().compact(at(GetParam().prefix).c_str()), 0);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_P(PacksNothing, OnAnEmptyArchive) {
    use_archive(le32(0));
    GetParam().setup(dir());
    EXPECT_EQ(lib().compact(at(GetParam().prefix).c_str()), 0);
    EXPECT_TRUE(holds(arc(), le32(0)));
}

// No archive at the start: packing nothing still creates one with a zero count.
TEST_P(PacksNothing, OnAMissingArchiveCreatesItEmpty) {
    GetParam().setup(dir());
    EXPECT_EQ(lib().compact(at(GetParam().prefix).c_str()), 0);
    EXPECT_TRUE(holds(arc(), le32(0)));
}

// Four ways to find nothing: an empty directory, a missing one, a missing parent, and a directory
// that holds a file but matches none of its names to the prefix.
INSTANTIATE_TEST_SUITE_P(
    Directories, PacksNothing,
    ::testing::Values(
        NothingCase{"empty directory", [](const std::string& d) { make_dirs(d + "/in"); },
                    "in/"},
        NothingCase{"missing directory", [](const std::string&) {}, "no-such-dir/"},
        NothingCase{"missing parent", [](const std::string&) {}, "no/such/dir/"},
        NothingCase{"prefix that matches no item",
                    [](const std::string& d) { write_file(d + "/other.txt", "not listed"); }, "zz"}),
    [](const auto& tp) { return case_name(tp.param.what); });

// ---- failures: the archive stays byte for byte as it was ----

struct FailCase {
    const char* what;
    // Prepares the test's directory (the archive is test.pq there) and
    // returns the prefix to pack.
    std::function<std::string(const std::string& dir)> setup;
    friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }
};

// Packs once on an archive of two entries and once on a missing archive.
class PackFails : public Packing, public ::testing::WithParamInterface<FailCase> {};

// Each case must fail with -3 on an archive of two entries and leave its bytes as they were.
TEST_P(PackFails, ArchiveKeepsItsBytes) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    std::string prefix = GetParam().setup(dir());
    EXPECT_EQ(lib().compact(prefix.c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
    // The archive is whole: a later append lands right behind the old entries.
    write_file(at("later"), "L");
    // A later add still succeeds and lands right behind the old entries, so the failed pack left
    // the archive readable.
    EXPECT_EQ(lib().add(at("later").c_str()), 1);
    EXPECT_TRUE(holds(arc(), archive({kOld[0], kOld[1], {"later", "L"}})));
}

TEST_P(PackFails, MissingArchiveIsLeftMissingOrEmpty) {
    std::string prefix = GetParam().setup(dir());
    EXPECT_EQ(lib().compact(prefix.c_str()), -3);
    // Either result is accepted: no archive, or one with a zero count.
    if (file_exists(arc()))
        EXPECT_TRUE(holds(arc(), le32(0)));
    else
        EXPECT_TRUE(missing(arc()));
}

// Writes kItems into d/in and returns that directory with a trailing separator, so a case only
// adds the item that spoils it.
std::string good_files(const std::string& d) {
    make_dirs(d + "/in");
    for (const auto& [n, data] : kItems) write_file(d + "/in/" + n, data);
    return d + "/in/";
}

INSTANTIATE_TEST_SUITE_P(
    Items, PackFails,
    ::testing::Values(
        FailCase{"subdirectory",
                 [](const std::string& d) {
                     std::string p = good_files(d);
                     // One subdirectory among good files fails the whole pack, and none of the
                     // good files is appended.
                     make_dirs(p + "sub");
                     return p;
                 }},
        FailCase{"empty subdirectory alone",
                 [](const std::string& d) {
                     make_dirs(d + "/in/sub");
                     return d + "/in/";
                 }},
        FailCase{"read-only item",
                 [](const std::string& d) {
                     std::string p = good_files(d);
                     write_file(p + "locked", "ro");
                     // A read-only item fails the pack even though its bytes can be read.
                     make_read_only(p + "locked");
                     return p;
                 }},
        FailCase{"prefix without trailing separator",
                 [](const std::string& d) {
                     write_file(d + "/index.txt", "listed, then opened as inindex.txt");
                     // Without a separator the prefix ends in "in", which index.txt begins with;
                     // the returned prefix is joined straight to that name.
                     return d + "/in";
                 }},
        FailCase{"the archive's own directory",
                 [](const std::string& d) {
                     write_file(d + "/a.txt", "beside the archive");
                     // The archive sits in this directory, so it would be among the items packed.
                     return d + "/";
                 }},
        FailCase{"the archive's own directory, nothing else there", [](const std::string& d) { return d + "/"; }}),
    [](const auto& tp) { return case_name(tp.param.what); });

TEST_F(Packing, ItemHeldOpenElsewhere) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    std::string prefix = good_files(dir());
    write_file(prefix + "busy", "in use");
    {
        HeldOpen other(prefix + "busy");
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(lib().compact(prefix.c_str()), -3);
        EXPECT_TRUE(holds(arc(), bytes));
    }
    // The failed pack did not change the busy item's contents.
    EXPECT_EQ(read_file(prefix + "busy"), "in use");
    // Once it is free the same directory packs.
    EXPECT_EQ(lib().compact(prefix.c_str()), 4);
    expect_packed(kOld, {kItems[0], kItems[1], kItems[2], {"busy", "in use"}});
}

TEST_F(Packing, OwnDirectoryByRelativePaths) {
    const std::string bytes = archive(kOld);
    write_file(arc(), bytes);
    ScopedCwd in(dir());
    // With the working directory set, a bare archive name and the prefixes "" and "./" both point
    // at the archive's own directory.
    lib().set("test.pq");
    EXPECT_EQ(lib().compact(""), -3);
    EXPECT_EQ(lib().compact("./"), -3);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Packing, ArchiveTooShortForItsCount) {
    // Two bytes, too few to hold the four-byte count.
    const std::string bytes("\x02\x00", 2);
    use_archive(bytes);
    good_files(dir());
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Packing, ArchiveHeldOpenOrReadOnly) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    good_files(dir());
    {
        HeldOpen other(arc());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    }
    EXPECT_TRUE(holds(arc(), bytes));
    make_read_only(arc());
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    // Write access is given back before the bytes are compared.
    make_writable(arc());
    EXPECT_TRUE(holds(arc(), bytes));
}

// A file under the work file's name may hold the only copy of an archive:
// nothing is touched while it is there, and a missing archive is not made.
TEST_F(Packing, LeftOverWorkFileBlocksEverything) {
    good_files(dir());
    write_file(arc() + "1", "left over");
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    // A missing archive is not created while the work file exists.
    EXPECT_FALSE(file_exists(arc()));
    EXPECT_EQ(read_file(arc() + "1"), "left over");

    const std::string bytes = archive(kOld);
    write_file(arc(), bytes);
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    // An existing archive keeps its bytes, and the left-over file keeps its contents.
    EXPECT_EQ(read_file(arc()), bytes);
    EXPECT_EQ(read_file(arc() + "1"), "left over");
}

}  // namespace
}  // namespace pq
