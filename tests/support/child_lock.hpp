// Another process holding a file open (and locked) for as long as the object
// lives: the way a second program keeps the library out of a file.
#pragma once

#include <sys/types.h>

#include <string>

namespace pq {

class LockedByChild {
public:
    explicit LockedByChild(const std::string& path);
    ~LockedByChild() { release(); }
    LockedByChild(const LockedByChild&) = delete;
    LockedByChild& operator=(const LockedByChild&) = delete;

    // Whether the child got the lock.
    bool locked() const { return locked_; }
    // Lets the child go and waits for it.
    void release();

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool locked_ = false;
};

}  // namespace pq
