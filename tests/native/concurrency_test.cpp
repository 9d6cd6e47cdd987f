// Two processes adding and removing entries on one archive at the same time.
// Calls into one process must not overlap, but nothing stops two programs
// from working on one archive: every call must then complete or fail
// cleanly, nothing may hang, and afterwards every entry of every call that
// reported success must be in the archive (or, where a collision left one,
// in the work file, which then holds the complete archive).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "pelquor.hpp"
#include "platform/fault.hpp"
#include "tests/support/files.hpp"

namespace pq {
namespace {

constexpr int kWorkers = 2;
constexpr int kCallsEach = 150;
constexpr auto kTimeEach = std::chrono::seconds(8);
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr int kSeedEntries = 8;

using Bag = std::map<std::string, int>;  // entry names with their number

// The entries of an archive file, walked by hand.
Bag entries_of(const std::string& bytes, bool& whole) {
    Bag bag;
    whole = false;
    if (bytes.size() < 4) return bag;
    auto u8 = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    auto i32 = [&](std::size_t i) {
        return static_cast<std::int32_t>(u8(i) | u8(i + 1) << 8 | u8(i + 2) << 16 | u8(i + 3) << 24);
    };
    std::int32_t count = i32(0);
    std::size_t pos = 4;
    for (std::int32_t k = 0; k < count; ++k) {
        if (pos + 1 > bytes.size()) return bag;
        std::size_t n = u8(pos);
        if (pos + 1 + n + 4 > bytes.size()) return bag;
        std::string name = bytes.substr(pos + 1, n);
        std::int32_t size = i32(pos + 1 + n);
        if (size < 0) return bag;
        pos += 1 + n + 4 + static_cast<std::size_t>(size);
        if (pos > bytes.size()) return bag;
        ++bag[name];
    }
    whole = pos == bytes.size();
    return bag;
}

class TwoProcesses : public ArchiveTest {
protected:
    // One worker: alternates two adds of its own files with one removal of
    // the first entry, and logs every call's outcome (through the C++
    // interface, which says why a call failed).
    void work(int id) {
        std::ofstream log(at("log" + std::to_string(id)));
        pelquor::Archive archive(arc());
        auto until = std::chrono::steady_clock::now() + kTimeEach;
        for (int i = 0; i < kCallsEach && std::chrono::steady_clock::now() < until; ++i) {
            try {
                if (i % 3 == 2) {
                    std::string name = archive.remove(0);
                    log << "removed " << name << "\n";
                } else {
                    std::string name = "w" + std::to_string(id) + "-" + std::to_string(i);
                    auto size = archive.add(at(name));
                    log << (size && *size == 3 ? "added " + name : "odd-add " + name) << "\n";
                }
            } catch (const pelquor::Error& e) {
                log << "failed " << static_cast<int>(e.kind()) << " " << e.reason() << "\n";
                // A failed call returns at once; without a pause one worker
                // would spend all its calls while the other makes one.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        log.flush();
    }
};

TEST_F(TwoProcesses, AddingAndRemovingAtOnceLosesNothing) {
    std::vector<std::pair<std::string, std::string>> seed;
    for (int k = 0; k < kSeedEntries; ++k) seed.push_back({"seed" + std::to_string(k), "s"});
    use_archive(archive(seed));
    for (int id = 0; id < kWorkers; ++id)
        for (int i = 0; i < kCallsEach; ++i) write_file(at("w" + std::to_string(id) + "-" + std::to_string(i)), "abc");

    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (int id = 0; id < kWorkers; ++id) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            work(id);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    // Nothing may hang: the workers are given a deadline far beyond their
    // own bound, then ended.
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (pid_t pid : pids) {
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "a worker hung";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a worker did not end normally";
    }

    // What the successful calls leave: the seed, plus every entry added,
    // less every entry removed.
    Bag expected;
    for (const auto& e : seed) ++expected[e.first];
    int calls = 0, failed = 0;
    std::map<std::string, int> reasons;
    for (int id = 0; id < kWorkers; ++id) {
        std::ifstream log(at("log" + std::to_string(id)));
        std::string verb, rest;
        while (log >> verb && std::getline(log, rest)) {
            ++calls;
            std::string name = rest.substr(1);
            if (verb == "failed") {
                ++failed;
                ++reasons[name];
            } else if (verb == "added") {
                ++expected[name];
            } else if (verb == "removed") {
                --expected[name];
            } else {
                ADD_FAILURE() << verb << rest;
            }
        }
    }
    for (auto it = expected.begin(); it != expected.end();) {
        EXPECT_GE(it->second, 0) << it->first << " was removed more often than it was added";
        it = it->second == 0 ? expected.erase(it) : std::next(it);
    }
    for (const auto& [reason, n] : reasons) std::printf("[ two      ] %4d failed: kind %s\n", n, reason.c_str());
    EXPECT_GT(calls, 0);

    bool whole = false;
    Bag in_archive = file_exists(arc()) ? entries_of(read_file(arc()), whole) : Bag{};
    if (file_exists(arc() + "1")) {
        // A collision left the work file: it holds the complete archive as
        // the last successful call left it, and blocks changing calls.
        bool work_whole = false;
        Bag in_work = entries_of(read_file(arc() + "1"), work_whole);
        EXPECT_TRUE(work_whole);
        EXPECT_EQ(in_work, expected);
        std::printf("[ two      ] a collision left the work file; the archive holds %zu names\n", in_archive.size());
    } else {
        EXPECT_TRUE(whole) << "the archive is not a complete archive";
        EXPECT_EQ(in_archive, expected);
    }
    std::printf("[ two      ] %d calls by %d processes, %d collided and failed cleanly\n", calls, kWorkers, failed);
    RecordProperty("calls", calls);
    RecordProperty("collisions", failed);
}


// One unlucky interleaving, forced step by step through the fault seam of
// each process: B finds no work file and begins; A renames the archive to
// its work file; B, finding no archive, creates the empty one; A creates its
// new archive, which opens the file B created; B's rename then fails on A's
// work file. B's call fails, and whatever it does while failing must leave
// A's new archive alone: A's call succeeds, and its entry must be there.
struct Steps {
    int to_other = -1;    // pipe to the other process
    int from_other = -1;  // pipe from it
    int exists_calls = 0;
    int stage = 0;

    void say(char c) const { (void)!::write(to_other, &c, 1); }
    void await(char want) const {
        char c = 0;
        while (::read(from_other, &c, 1) == 1 && c != want) {
        }
    }
};

// A: waits for the go at its first call; after its rename, pauses before it
// creates the new archive and again just after.
pelquor::platform::Fault a_steps(pelquor::platform::Call call, void* ctx) {
    using pelquor::platform::Call;
    auto& s = *static_cast<Steps*>(ctx);
    if (s.stage == 0) {
        s.await('S');
        s.stage = 1;
    } else if (s.stage == 1 && call == Call::create) {
        s.say('R');  // renamed; about to create the new archive
        s.await('C');
        s.stage = 2;
    } else if (s.stage == 2) {
        s.say('D');  // created
        s.await('G');
        s.stage = 3;
    }
    return pelquor::platform::Fault::none;
}

// B: lets A rename just before it looks for the archive, and lets A create
// its new archive just before its own rename.
pelquor::platform::Fault b_steps(pelquor::platform::Call call, void* ctx) {
    using pelquor::platform::Call;
    auto& s = *static_cast<Steps*>(ctx);
    if (call == Call::exists && ++s.exists_calls == 2) {
        s.say('S');
        s.await('R');
    } else if (call == Call::rename && s.stage == 0) {
        s.stage = 1;
        s.say('C');
        s.await('D');
    }
    return pelquor::platform::Fault::none;
}

TEST_F(TwoProcesses, AFailedCallNeverDeletesTheArchiveAnotherIsWriting) {
    const std::string before = archive({{"kept", "old"}});
    use_archive(before);
    write_file(at("a.txt"), "from A");
    write_file(at("b.txt"), "from B");
    int to_a[2], to_b[2];
    ASSERT_EQ(::pipe(to_a), 0);
    ASSERT_EQ(::pipe(to_b), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Steps steps{to_b[1], to_a[0]};
        pelquor::platform::set_fault_hook(&a_steps, &steps);
        double r = lib().add(at("a.txt").c_str());
        pelquor::platform::set_fault_hook(nullptr, nullptr);
        ::_exit(r == 6 ? 0 : 1);
    }
    Steps steps{to_a[1], to_b[0]};
    pelquor::platform::set_fault_hook(&b_steps, &steps);
    double b = lib().add(at("b.txt").c_str());
    pelquor::platform::set_fault_hook(nullptr, nullptr);
    steps.say('G');
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (int fd : {to_a[0], to_a[1], to_b[0], to_b[1]}) ::close(fd);

    EXPECT_EQ(b, -3) << "B went through";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "A did not report success";
    // A reported success: its entry is in the archive, behind the old one.
    EXPECT_TRUE(holds(arc(), archive({{"kept", "old"}, {"a.txt", "from A"}})));
}

}  // namespace
}  // namespace pq
