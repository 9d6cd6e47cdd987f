// Another process holding a file open (and locked) for as long as the object
// lives: the way a second program keeps the library out of a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace pq {

class LockedByChild {
public:
    explicit LockedByChild(const std::string& path);
    // Lets go by itself after `hold`, like a program that looks at the file
    // for a moment.
    LockedByChild(const std::string& path, std::chrono::milliseconds hold);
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
