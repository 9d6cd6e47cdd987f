// Trying a call again while its file is in use elsewhere: the one policy
// every platform layer wraps around its open, create, rename and remove.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/fault.hpp"
#include "platform/fs.hpp"

namespace pelquor::platform {

// What one try of a call came to: its result, and whether it failed only
// because the file is in use elsewhere (which makes it worth another try).
struct Attempt {
    Errc result;
    bool in_use;
};

// Asks the fault seam before every try, then tries until the call does not
// meet a file in use or the budget (Patience) is spent; returns the last
// try's result. Fault::fail ends the call at once with Errc::injected;
// Fault::busy stands for a try that found the file in use.
Errc retry_while_in_use(Call call, Attempt (*try_once)(void* context), void* context);

template <class Try>
Errc retry_while_in_use(Call call, Try&& try_once) {
    using T = std::remove_reference_t<Try>;
    return retry_while_in_use(
        call, [](void* c) { return (*static_cast<T*>(c))(); }, static_cast<void*>(&try_once));
}

}  // namespace pelquor::platform
