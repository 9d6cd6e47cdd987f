// A walk of an archive the caller already holds open: the file held, not
// what its path names now; no wait for another program's hold; the caller's
// descriptor left open whatever the walk met.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "pelquor.hpp"
#include "tests/support/child_lock.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

// Fixture whose helpers hand the walk a descriptor the test opened itself, so each case can check
// that the descriptor survives the walk and is closed only by the test.
class OpenWalk : public ArchiveTest {
protected:
    // Opens the archive as it is now; the test closes it.
    int hold() {
        int fd = ::open(arc().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }
    // Returns the file's size, or -1 on failure, and leaves the descriptor's offset at the end of
    // the file.
    static std::int64_t size_of(int fd) { return ::lseek(fd, 0, SEEK_END); }
    // F_GETFD returns -1 only for a descriptor that is no longer open.
    static bool still_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
};

TEST_F(OpenWalk, WalksTheFileHeldEvenAfterItsNameWasTaken) {
    use_archive(archive({{"a.txt", "first"}, {"b", ""}, {"c.bin", std::string(70000, 'c')}}));
    int fd = hold();
    // Read by path before the swap, these are the entries the held file must still yield.
    const std::vector<pelquor::Entry> before = pelquor::Archive(arc()).entries();
    write_file(at("other.pq"), archive({{"z", "other"}}));
    // The rename gives the name to another file, while fd still refers to the first one; a walk
    // that reopened by path would find the single entry "z".
    ASSERT_EQ(std::rename(at("other.pq").c_str(), arc().c_str()), 0);

    std::vector<pelquor::Entry> got = pelquor::entries_of_open(fd, size_of(fd), arc());
    ASSERT_EQ(got.size(), before.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].name, before[k].name);
        EXPECT_EQ(got[k].size, before[k].size);
        EXPECT_EQ(got[k].offset, before[k].offset);
    }
    EXPECT_TRUE(still_open(fd));
    ::close(fd);
}

TEST_F(OpenWalk, DoesNotWaitForAHoldElsewhere) {
    use_archive(archive({{"a", "x"}}));
    int fd = hold();
    LockedByChild other(arc());
    ASSERT_TRUE(other.locked());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pelquor::entries_of_open(fd, size_of(fd), arc()).size(), 1u);
    // The child's hold would make a locking open wait, so a quick return shows the walk takes no
    // lock.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ::close(fd);
}

TEST_F(OpenWalk, ADamagedFileFailsAndStaysOpen) {
    struct {
        const char* what;
        std::string bytes;
        pelquor::ErrorKind kind;
    } cases[] = {
        {"a count beyond the entries", le32(2) + entry("a", "x"), pelquor::ErrorKind::truncated},
        {"data past the end", le32(2) + raw_entry(1, "a", 100, "x") + entry("b", ""), pelquor::ErrorKind::truncated},
        {"a negative size crossed", le32(2) + raw_entry(1, "a", -5, "") + entry("b", ""),
         pelquor::ErrorKind::malformed},
        {"an empty file", "", pelquor::ErrorKind::truncated},
    };
    for (const auto& c : cases) {
        use_archive(c.bytes);
        int fd = hold();
        // The walk reports damage by throwing, and the error carries the path it was given, not
        // one it found for the descriptor.
        try {
            pelquor::entries_of_open(fd, size_of(fd), arc());
            ADD_FAILURE() << c.what << ": walked";
        } catch (const pelquor::Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what;
            EXPECT_EQ(e.path(), arc()) << c.what;
        }
        EXPECT_TRUE(still_open(fd)) << c.what;
        ::close(fd);
    }
}

}  // namespace
}  // namespace pq
