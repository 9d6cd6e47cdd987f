// The operating-system side of the test helpers, on POSIX.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/files.hpp"

namespace pq {

// Mode 0444 clears every write bit; 0644 gives the owner write access back.
void make_read_only(const std::string& path) { ::chmod(path.c_str(), 0444); }
void make_writable(const std::string& path) { ::chmod(path.c_str(), 0644); }

HeldOpen::HeldOpen(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // A non-blocking exclusive flock fails at once if another descriptor holds a lock; the
    // descriptor is then closed and ok() stays false.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    handle_ = fd;
}

HeldOpen::~HeldOpen() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

}  // namespace pq
