// Driving the fault seam of the file-system layer from a test: count the
// calls an operation makes, or make the k-th of them fail, come up short or
// find its file in use for a number of tries.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/fault.hpp"

namespace pq {

class FaultPlan {
public:
    // Counts calls; with fail_at = k (1-based) the k-th call gets `fault`.
    // With times > 1, so do the tries that follow it while the call waits
    // for its file (the same kind of call right after a pause), up to
    // `times` tries in all; the next try then runs normally. Pauses never
    // sleep while a plan is installed, and are counted apart from calls.
    explicit FaultPlan(std::size_t fail_at = 0,
                       pelquor::platform::Fault fault = pelquor::platform::Fault::fail,
                       std::size_t times = 1);
    ~FaultPlan();
    FaultPlan(const FaultPlan&) = delete;
    FaultPlan& operator=(const FaultPlan&) = delete;

    std::size_t calls() const { return calls_; }
    std::size_t pauses() const { return pauses_; }
    // How many tries received the planned fault.
    std::size_t delivered() const { return delivered_; }
    // Whether the planned fault was actually delivered.
    bool fired() const { return fired_; }
    // The kind of call that received the fault.
    pelquor::platform::Call fired_on() const { return fired_on_; }
    // Called at the k-th call instead of returning a fault (for example to
    // end the process there).
    void on_fault(std::function<void(pelquor::platform::Call)> f) { action_ = std::move(f); }

private:
    static pelquor::platform::Fault hook(pelquor::platform::Call call, void* self);

    std::size_t fail_at_;
    pelquor::platform::Fault fault_;
    std::size_t times_;
    std::size_t calls_ = 0;
    std::size_t pauses_ = 0;
    std::size_t delivered_ = 0;
    bool streak_ = false;   // the faulted call may still be trying
    bool paused_ = false;   // and has just paused before its next try
    bool fired_ = false;
    pelquor::platform::Call fired_on_{};
    std::function<void(pelquor::platform::Call)> action_;
};

}  // namespace pq
