/*
 * Forks a child that opens the file, tries an exclusive non-blocking flock and reports 'y' or 'n'
 * over one pipe, then waits on a second pipe until the parent closes its end or the hold elapses.
 * The constructor blocks until that report arrives; release closes the pipe and reaps the child.
 */
#include "tests/support/child_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pq {

LockedByChild::LockedByChild(const std::string& path) : LockedByChild(path, std::chrono::milliseconds(-1)) {}

LockedByChild::LockedByChild(const std::string& path, std::chrono::milliseconds hold) {
    int ready[2], done[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(done) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        int fd = ::open(path.c_str(), O_RDONLY);
        char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // Ends when the parent closes its end of the pipe, or after `hold`
        // (a negative one never comes).
        pollfd p{done[0], POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(hold.count())) < 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 'n';
    // If fork failed, pid_ is -1 and nothing is read, so locked_ stays false.
    locked_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
}

void LockedByChild::release() {
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace pq
