// A changing call cut short by the end of its process, at every platform
// call: a child process runs the call and ends itself (_exit) just before
// its k-th platform call; the parent then looks at what is on disk.
//
// At least one complete copy must be there: the archive holds the complete
// old or complete new contents, or the work file holds the complete old
// contents. In the last case the work file blocks every later changing
// call, which fails and touches neither file.
//
// The end of a process leaves what it wrote in the system's cache, so this
// shows the order of the steps, not what reaches a disk that loses power;
// for that, the second test shows that the new archive is flushed to disk
// before the old copy is deleted.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/fault.hpp"
#include "tests/native/reliability_cases.hpp"
#include "tests/support/faults.hpp"

namespace pq {
namespace {

using namespace reliability;
using pelquor::platform::Call;
using pelquor::platform::Fault;

constexpr int kEnded = 86;     // the child ended itself at the planned call
constexpr int kFinished = 87;  // the call finished before the planned call came

class Crash : public ChangeCaseTest {
protected:
    // Runs the call in a child that ends itself before its k-th platform
    // call; returns the child's exit status.
    int run_until(std::size_t k) {
        std::fflush(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            FaultPlan plan(k);
            plan.on_fault([](Call) { ::_exit(kEnded); });
            GetParam().call(lib(), dir());
            ::_exit(kFinished);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_P(Crash, AtEveryCallOneCompleteCopySurvives) {
    const ChangeCase& c = GetParam();
    reset();
    std::size_t total;
    {
        FaultPlan count_only;
        ASSERT_EQ(c.call(lib(), dir()), c.result);
        total = count_only.calls();
    }
    std::optional<std::string> after;
    if (!c.fails()) after = read_file(arc());
    const std::string old = c.before.value_or(le32(0));

    std::size_t kept_old = 0, complete_new = 0, in_work_file = 0, new_and_work_file = 0, part_created = 0;
    for (std::size_t k = 1; k <= total; ++k) {
        reset();
        ASSERT_EQ(run_until(k), kEnded) << "call " << k << " of " << total;
        SCOPED_TRACE(::testing::Message() << c.what << ": ended before call " << k << " of " << total);

        std::optional<std::string> now;
        if (file_exists(arc())) now = read_file(arc());
        const std::string work = file_exists(arc() + "1") ? read_file(arc() + "1") : std::string();
        if (!c.before && !now && file_exists(arc() + "1") && work.size() < 4 && work == le32(0).substr(0, work.size())) {
            // There was no archive, so nothing is lost; but the end came
            // while the empty archive was being made as the work file, which
            // is too short to be one and blocks changes until a person
            // deletes it.
            ++part_created;
            expect_blocked(lib(), dir(), now, work);
            continue;
        }
        if (file_exists(arc() + "1")) {
            // The old archive, whole, under the work file's name (beside the
            // complete new one when the end came just before the deletion).
            ++(after && now == after ? new_and_work_file : in_work_file);
            EXPECT_EQ(read_file(arc() + "1"), old);
            expect_blocked(lib(), dir(), now, old);
            continue;
        }
        if (after && now == after) {
            ++complete_new;
        } else if (now == c.before) {
            ++kept_old;
        } else if (!c.before && (!now || now == le32(0))) {
            // None where there was none, or the empty archive an adding call
            // creates first.
            ++kept_old;
        } else {
            ADD_FAILURE() << "no complete copy: the archive holds " << (now ? now->size() : 0)
                          << " bytes and there is no work file";
        }
    }
    std::printf("[ crash    ] %-32s %3zu crash points: old archive kept %zu, new archive complete %zu, "
                "old archive in the work file %zu (beside the complete new one %zu), "
                "empty archive partly created %zu\n",
                c.what, total, kept_old, complete_new, in_work_file, new_and_work_file, part_created);
    RecordProperty("crash_points", static_cast<int>(total));
}

// Each crash point costs a process; the cases whose calls follow the same
// steps as another case's are left out here.
std::vector<ChangeCase> crash_cases() {
    std::vector<ChangeCase> cases;
    for (ChangeCase& c : change_cases()) {
        std::string what = c.what;
        if (what == "add a large file" || what == "remove the only entry" || what == "decrypt the empty archive")
            continue;
        cases.push_back(std::move(c));
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, Crash, ::testing::ValuesIn(crash_cases()), 
                         [](const auto& tp) { return test_name(tp.param.what); });

// The order of a successful rewrite's platform calls: the new archive is
// flushed to disk, and nothing more is written, before the work file (the
// only other complete copy) is deleted; the directory is flushed last, so
// that the new names survive a power loss.
class CallOrder : public Crash {
protected:
    static Fault record(Call call, void* calls) {
        static_cast<std::vector<Call>*>(calls)->push_back(call);
        return Fault::none;
    }
};

TEST_P(CallOrder, TheNewArchiveIsOnDiskBeforeTheOldCopyIsDeleted) {
    const ChangeCase& c = GetParam();
    reset();
    std::vector<Call> calls;
    pelquor::platform::set_fault_hook(&CallOrder::record, &calls);
    std::string r = c.call(lib(), dir());
    pelquor::platform::set_fault_hook(nullptr, nullptr);
    ASSERT_EQ(r, c.result);

    // The last calls are the deletion of the work file, while it is still
    // held, its close, and the flush of the directory that held it.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back(), Call::sync_dir);
    calls.pop_back();
    EXPECT_EQ(calls.back(), Call::close);
    calls.pop_back();
    EXPECT_EQ(calls.back(), Call::remove);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Call::sync_dir), 0) << "the directory is flushed too early";
    auto sync = std::find(calls.rbegin(), calls.rend(), Call::sync);
    ASSERT_NE(sync, calls.rend()) << "the new archive is never flushed to disk";
    for (auto it = calls.rbegin(); it != sync; ++it)
        EXPECT_TRUE(*it == Call::close || *it == Call::remove)
            << pelquor::platform::call_name(*it) << " between the flush and the deletion of the work file";
}

std::vector<ChangeCase> succeeding_cases() {
    std::vector<ChangeCase> cases;
    for (ChangeCase& c : change_cases())
        if (!c.fails()) cases.push_back(std::move(c));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, CallOrder, ::testing::ValuesIn(succeeding_cases()), 
                         [](const auto& tp) { return test_name(tp.param.what); });

}  // namespace
}  // namespace pq
