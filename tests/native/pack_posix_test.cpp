// Packing and extraction cases that need POSIX: sparse files past the size
// limit, a lock held by another process, items that are not regular files,
// names Windows cannot hold, and second paths to the archive through links.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "pelquor.hpp"
#include "tests/support/child_lock.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

using pelquor::ErrorKind;

const std::vector<std::pair<std::string, std::string>> kOld = {{"old-a", "AAAA"}, {"old-b", ""}};

class PackPosix : public ArchiveTest {
protected:
    void make_dir(const std::string& name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0) << name; }

    // A file of `size` bytes that takes no room on disk.
    void sparse(const std::string& path, std::int64_t size) const {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
        ::close(fd);
    }

    // The kind of error the C++ interface reports for packing prefix.
    ErrorKind pack_error(const std::string& prefix) const {
        try {
            pelquor::Archive(arc()).pack(prefix);
        } catch (const pelquor::Error& e) {
            return e.kind();
        }
        ADD_FAILURE() << "packing " << prefix << " succeeded";
        return ErrorKind::open;
    }
};

// Entries of an archive, in stored order, through the exports.
std::vector<std::string> names(const Api& lib) {
    std::vector<std::string> out;
    for (int k = 0; k < lib.count(); ++k) out.push_back(lib.name(k));
    return out;
}

// ---- the 2 GiB limit ----

TEST_F(PackPosix, ItemOfTwoGiBIsRefusedBeforeAnythingIsCopied) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    make_dir("in");
    write_file(at("in/small"), "s");
    sparse(at("in/huge"), std::int64_t{1} << 31);
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
    EXPECT_EQ(pack_error(at("in/")), ErrorKind::too_large);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(PackPosix, ItemThatWouldBringTheArchiveToTwoGiBIsRefused) {
    // 4 bytes of count, 1 + 4 + 4 around the data: a 2^31 - 13 byte item
    // named "huge" makes an archive of exactly 2^31 bytes, one too many.
    use_archive(le32(0));
    make_dir("in");
    sparse(at("in/huge"), (std::int64_t{1} << 31) - 13);
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), le32(0)));
    EXPECT_EQ(pack_error(at("in/")), ErrorKind::too_large);

    // The same on a missing archive: nothing (or the empty archive) is left.
    ::unlink(arc().c_str());
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    if (file_exists(arc()))
        EXPECT_TRUE(holds(arc(), le32(0)));
    else
        EXPECT_TRUE(missing(arc()));
}

// ---- another process ----

// Holds a lock on a file from a child process until release() or the end
// of the scope.

TEST_F(PackPosix, ItemLockedByAnotherProcess) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    make_dir("in");
    write_file(at("in/a.txt"), "free");
    write_file(at("in/busy"), "in use");
    LockedByChild other(at("in/busy"));
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
    EXPECT_EQ(pack_error(at("in/")), ErrorKind::open);
    other.release();
    EXPECT_EQ(read_file(at("in/busy")), "in use");
    EXPECT_EQ(lib().compact(at("in/").c_str()), 2);
    EXPECT_EQ(lib().count(), 4);
}

TEST_F(PackPosix, ArchiveLockedByAnotherProcess) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    make_dir("in");
    write_file(at("in/a.txt"), "free");
    LockedByChild other(arc());
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    EXPECT_EQ(lib().encrypt(5), -3);
    EXPECT_EQ(lib().extract(at("in/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
}

// ---- items that are not regular files ----

struct OddItem {
    const char* what;
    std::function<void(const std::string& path)> make;
    friend void PrintTo(const OddItem& c, std::ostream* os) { *os << c.what; }
};

class PackOddItem : public PackPosix, public ::testing::WithParamInterface<OddItem> {};

TEST_P(PackOddItem, FailsAndLeavesTheArchive) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    make_dir("in");
    write_file(at("in/a.txt"), "regular");
    GetParam().make(at("in/odd"));
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PackOddItem,
    ::testing::Values(
        OddItem{"subdirectory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        OddItem{"symlink_to_a_directory", [](const std::string& p) { ASSERT_EQ(::symlink(".", p.c_str()), 0); }},
        OddItem{"dangling_symlink", [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
        // Opening a FIFO must neither hang nor read from it.
        OddItem{"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        OddItem{"socket",
                [](const std::string& p) {
                    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                    ASSERT_GE(s, 0);
                    sockaddr_un a{};
                    a.sun_family = AF_UNIX;
                    ASSERT_LT(p.size(), sizeof a.sun_path);
                    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
                    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                    ::close(s);
                }},
        OddItem{"no_permission_bits",
                [](const std::string& p) {
                    write_file(p, "x");
                    ::chmod(p.c_str(), 0);
                }}),
    [](const auto& tp) { return std::string(tp.param.what); });

TEST_F(PackPosix, SymlinkToAFileIsPackedWithItsTargetsBytes) {
    make_dir("in");
    write_file(at("target.txt"), "through the link");
    ASSERT_EQ(::symlink(at("target.txt").c_str(), at("in/link").c_str()), 0);
    EXPECT_EQ(lib().compact(at("in/").c_str()), 1);
    EXPECT_TRUE(holds(arc(), archive({{"link", "through the link"}})));
}

// ---- names ----

TEST_F(PackPosix, DotFilesArePackedAndOnlyDotAndDotDotSkipped) {
    make_dir("in");
    std::vector<std::pair<std::string, std::string>> items = {
        {".hidden", "h"}, {"...", "three dots"}, {"..x", "dotdot-x"}, {"plain", "p"}};
    for (const auto& [n, d] : items) write_file(at("in/" + n), d);
    EXPECT_EQ(lib().compact(at("in/").c_str()), 4);
    std::vector<std::string> got = names(lib());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"...", "..x", ".hidden", "plain"}));
    ASSERT_EQ(lib().extract(at("in/").c_str()), 4);  // back over themselves
    for (const auto& [n, d] : items) EXPECT_EQ(read_file(at("in/" + n)), d) << n;
}

// Only '*' and '?' are wildcards, and only in the listing's own pattern: a
// directory whose name holds them is opened as it is.
TEST_F(PackPosix, DirectoryNamesAreTakenLiterally) {
    make_dir("a[1]*?\\b");
    make_dir("a1xb");  // what a pattern reading of the name would match
    write_file(at("a1xb/decoy"), "wrong");
    write_file(at("a[1]*?\\b/one"), "1");
    write_file(at("a[1]*?\\b/[two]"), "2");
    EXPECT_EQ(lib().compact(at("a[1]*?\\b/").c_str()), 2);
    std::vector<std::string> got = names(lib());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"[two]", "one"}));
}

// A prefix's last part is matched with '[' as an ordinary character.
TEST_F(PackPosix, PrefixWithABracketMatchesItLiterally) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    write_file(at("x[ab]"), "listed");
    // "x[" + "*" lists only x[ab], which is then opened as x[x[ab] and fails;
    // a bracket read as a set would list nothing and succeed with 0.
    EXPECT_EQ(lib().compact(at("x[").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
    EXPECT_EQ(lib().compact(at("y[").c_str()), 0);
    EXPECT_TRUE(holds(arc(), bytes));
}

// ---- the archive reached by another path ----

TEST_F(PackPosix, OwnDirectoryThroughASymlinkIsRecognised) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    ASSERT_EQ(::symlink(dir().c_str(), at("here").c_str()), 0);
    EXPECT_EQ(lib().compact(at("here/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
    EXPECT_EQ(pack_error(at("here/")), ErrorKind::refused);
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(PackPosix, ArchiveLinkedIntoThePackedDirectoryIsRecognised) {
    const std::string bytes = archive(kOld);
    use_archive(bytes);
    make_dir("in");
    write_file(at("in/a.txt"), "a");
    ASSERT_EQ(::link(arc().c_str(), at("in/hard").c_str()), 0);
    EXPECT_EQ(lib().compact(at("in/").c_str()), -3);
    EXPECT_TRUE(holds(arc(), bytes));
    // The hard link now names the work file while the call runs.
    EXPECT_EQ(pack_error(at("in/")), ErrorKind::refused);
    EXPECT_TRUE(holds(arc(), bytes));
}

// Output files that are the archive under another name are refused as
// such, before they are opened.
TEST_F(PackPosix, ExtractionOntoTheArchiveThroughLinksIsRefused) {
    const std::string bytes = archive({{"a.txt", "alpha"}, {"hard", "would overwrite"}});
    use_archive(bytes);
    make_dir("out");
    ASSERT_EQ(::link(arc().c_str(), at("out/hard").c_str()), 0);
    ASSERT_EQ(::symlink(arc().c_str(), at("soft").c_str()), 0);
    ASSERT_EQ(::symlink(dir().c_str(), at("here").c_str()), 0);
    pelquor::Archive a(arc());
    for (const std::string& target : {at("out/hard"), at("soft"), at("here/test.pq")}) {
        EXPECT_STREQ(lib().fetch(target.c_str(), 0), "") << target;
        try {
            a.fetch(target, 0);
            ADD_FAILURE() << target << " was written";
        } catch (const pelquor::Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::refused) << target << ": " << e.what();
        }
        EXPECT_TRUE(holds(arc(), bytes)) << target;
    }
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_EQ(read_file(at("out/a.txt")), "alpha");
    EXPECT_TRUE(holds(arc(), bytes));
}

// Paths are used as given: a target ending in '\' or ':' ends its file
// part, and the name is appended to it as text.
TEST_F(PackPosix, TargetsEndingInABackslashOrColon) {
    const std::string bytes = archive({{"a.txt", "alpha"}, {"b.txt", "bravo"}});
    use_archive(bytes);
    EXPECT_STREQ(lib().fetch(at("out\\").c_str(), 1), "b.txt");
    EXPECT_EQ(read_file(at("out\\b.txt")), "bravo");
    EXPECT_STREQ(lib().fetch(at("pre:").c_str(), 0), "a.txt");
    EXPECT_EQ(read_file(at("pre:a.txt")), "alpha");
    EXPECT_TRUE(holds(arc(), bytes));
}

// An item name that Windows could not hold is stored as listed; extraction
// refuses to turn it into a path, but an exact target takes it.
TEST_F(PackPosix, ItemNamesWithSeparatorCharactersAreStoredAsListed) {
    make_dir("in");
    write_file(at("in/c:d"), "colon");
    EXPECT_EQ(lib().compact(at("in/").c_str()), 1);
    EXPECT_TRUE(holds(arc(), archive({{"c:d", "colon"}})));
    make_dir("out");
    EXPECT_EQ(lib().extract(at("out/").c_str()), -3);
    EXPECT_STREQ(lib().fetch(at("out/exact").c_str(), 0), "c:d");
    EXPECT_EQ(read_file(at("out/exact")), "colon");
}

}  // namespace
}  // namespace pq
