// On POSIX a file is created and then locked, in two steps; another program
// that looks at the fresh file in between (a look at a work file takes a
// shared lock for an instant) makes the first lock fail. The creating call
// must wait that out and keep its file: given up, an empty work file would
// stay behind and block every change as a crash's leftover.
//
// The look is played by standing in for flock() in this test program: when
// armed, the next exclusive lock fails as if another program held the file.
#include <dlfcn.h>
#include <sys/file.h>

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

}  // namespace
}  // namespace pq
