#include "tests/support/faults.hpp"

namespace pq {

using pelquor::platform::Call;
using pelquor::platform::Fault;

FaultPlan::FaultPlan(std::size_t fail_at, Fault fault, std::size_t times)
    : fail_at_(fail_at), fault_(fault), times_(times) {
    pelquor::platform::set_fault_hook(&FaultPlan::hook, this);
}

FaultPlan::~FaultPlan() { pelquor::platform::set_fault_hook(nullptr, nullptr); }

Fault FaultPlan::hook(Call call, void* self) {
    auto* plan = static_cast<FaultPlan*>(self);
    if (call == Call::pause) {
        ++plan->pauses_;
        plan->paused_ = plan->streak_;
        return Fault::fail;  // do not sleep
    }
    ++plan->calls_;
    if (plan->streak_) {
        // A pause and then the same kind of call: the next try of the call
        // that got the fault. Anything else means that call has ended.
        if (plan->paused_ && call == plan->fired_on_ && plan->delivered_ < plan->times_) {
            plan->paused_ = false;
            ++plan->delivered_;
            return plan->fault_;
        }
        plan->streak_ = false;
    }
    if (plan->calls_ != plan->fail_at_) return Fault::none;
    plan->fired_ = true;
    plan->fired_on_ = call;
    plan->delivered_ = 1;
    plan->streak_ = true;
    plan->paused_ = false;
    if (plan->action_) plan->action_(call);
    return plan->fault_;
}

}  // namespace pq
