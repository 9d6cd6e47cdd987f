// On POSIX a new file is locked before it gets its name, so no other
// program can open it first: an unnamed file, locked, then linked to its
// name; or, where the system cannot name an unnamed file, a file under a
// name of the library's own, locked, then renamed. Should the lock still be
// refused for a moment (a look at the file takes a shared lock for an
// instant), the creating call waits that out and keeps its file: given up,
// an empty work file would stay behind and block every change as a crash's
// leftover.
//
// The look is played by standing in for flock() in this test program: when
// armed, the next exclusive lock fails as if another program held the file.
// A system that cannot name an unnamed file is played by standing in for
// linkat(): when armed, it refuses both ways of naming one.
#include <dlfcn.h>
#include <sys/file.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>

#include "tests/support/files.hpp"

namespace {
std::atomic<int> g_refusals{0};
}  // namespace

extern "C" int flock(int fd, int operation) {
    using Real = int (*)(int, int);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
    if ((operation & LOCK_EX) && g_refusals > 0) {
        --g_refusals;
        errno = EWOULDBLOCK;
        return -1;
    }
    return real(fd, operation);
}

std::atomic<bool> g_no_naming{false};
std::atomic<int> g_naming_refused{0};

extern "C" int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    using Real = int (*)(int, const char*, int, const char*, int);
    static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "linkat"));
    if (g_no_naming) {
        ++g_naming_refused;
        errno = (flags & AT_EMPTY_PATH) ? EPERM : ENOENT;
        return -1;
    }
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

namespace pq {
namespace {

class LockGap : public ArchiveTest {};

TEST_F(LockGap, AFreshFileLookedAtBeforeItIsLockedStaysTheCreatorsOwn) {
    write_file(at("src"), "abc");
    // The first exclusive lock of an addition to a missing archive is the
    // one on the empty archive it makes as the work file.
    g_refusals = 2;
    EXPECT_EQ(lib().add(at("src").c_str()), 3);
    EXPECT_EQ(g_refusals.load(), 0);
    EXPECT_TRUE(holds(arc(), archive({{"src", "abc"}})));
}

// Without a way to name an unnamed file, every new file (the work file of
// a missing archive, each new archive, each output) goes through a name of
// the library's own, and none of those names stays.
TEST_F(LockGap, WithoutNamingUnnamedFilesNewFilesComeThroughANameOfTheirOwn) {
    write_file(at("src"), "abc");
    make_dirs(at("out"));
    g_no_naming = true;
    g_naming_refused = 0;
    EXPECT_EQ(lib().add(at("src").c_str()), 3);
    EXPECT_EQ(lib().add(at("src").c_str()), 3);
    EXPECT_EQ(lib().extract((at("out") + "/").c_str()), 2);
    g_no_naming = false;
    EXPECT_GE(g_naming_refused.load(), 2 * 3);
    EXPECT_TRUE(holds(arc(), archive({{"src", "abc"}, {"src", "abc"}})));
    EXPECT_EQ(list_dir(dir()), (std::vector<std::string>{"out", "src", "test.pq"}));
    EXPECT_EQ(list_dir(at("out")), std::vector<std::string>{"src"});
    EXPECT_EQ(read_file(at("out/src")), "abc");
}

}  // namespace
}  // namespace pq
