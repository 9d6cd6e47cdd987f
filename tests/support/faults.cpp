#include "tests/support/faults.hpp"

namespace pq {

using pelquor::platform::Call;
using pelquor::platform::Fault;

FaultPlan::FaultPlan(std::size_t fail_at, Fault fault) : fail_at_(fail_at), fault_(fault) {
    pelquor::platform::set_fault_hook(&FaultPlan::hook, this);
}

FaultPlan::~FaultPlan() { pelquor::platform::set_fault_hook(nullptr, nullptr); }

Fault FaultPlan::hook(Call call, void* self) {
    auto* plan = static_cast<FaultPlan*>(self);
    ++plan->calls_;
    if (plan->calls_ != plan->fail_at_) return Fault::none;
    plan->fired_ = true;
    plan->fired_on_ = call;
    if (plan->action_) plan->action_(call);
    return plan->fault_;
}

}  // namespace pq
