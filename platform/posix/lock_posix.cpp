// The library-wide lock of the exports on POSIX systems (the system's own
// file-system layer and the memory disk alike).
#include <pthread.h>

#include "platform/fs.hpp"

namespace pelquor::platform {

namespace {
// Statically initialised: ready before the first call, with nothing to run
// at load time.
pthread_mutex_t g_calls = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

void lock_calls() { ::pthread_mutex_lock(&g_calls); }

void unlock_calls() { ::pthread_mutex_unlock(&g_calls); }

}  // namespace pelquor::platform
