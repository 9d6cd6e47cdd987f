// A host that breaks the rule that calls must not overlap: several of its
// threads call the exports at once. The calls run one after another, so the
// process survives, no call reads the archive path while another replaces
// it, and the archive ends as the calls that reported success, one after
// another, leave it.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"

namespace pq {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRun = std::chrono::seconds(2);
constexpr auto kLongest = std::chrono::seconds(30);

class Threads : public ArchiveTest {
protected:
    // Runs each body on a thread of its own, over and over, until the time
    // is up and, when `seen` is given, until it holds too (the interleavings
    // a test needs can take longer on a loaded or emulated machine), but
    // never past kLongest.
    static void run_together(const std::vector<std::function<void()>>& bodies,
                             const std::function<bool()>& seen = {}) {
        const Clock::time_point start = Clock::now();
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (const auto& body : bodies)
            threads.emplace_back([&body, &stop] {
                while (!stop.load()) body();
            });
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const Clock::duration ran = Clock::now() - start;
            if (ran >= kLongest || (ran >= kRun && (!seen || seen()))) break;
        }
        stop = true;
        for (std::thread& t : threads) t.join();
    }
};

// One thread switches between a missing path of 200 characters and the
// archive while three ask about the first entry: each answer is the one the
// archive gives or the one a missing archive gives, never anything from a
// path half replaced, and nothing crashes or reads freed memory (the
// sanitizers watch). One thread asks for the name: the result buffer is
// shared by every thread's calls, as the exports' contract says.
TEST_F(Threads, SwitchingTheArchiveUnderRunningCallsNeverTearsThePath) {
    use_archive(archive({{"first", "1"}}));
    const std::string dir_part = dir() + "/";
    const std::string missing_path = dir_part + std::string(200 - std::min<std::size_t>(dir_part.size(), 199), 'm');
    ASSERT_EQ(missing_path.size(), 200u);
    const std::string real = arc();

    std::atomic<long> found{0}, missed{0}, wrong{0};
    auto tally = [&](bool is_found, bool is_missed) { ++(is_found ? found : is_missed ? missed : wrong); };
    run_together({[&] {
                      lib().set(missing_path.c_str());
                      lib().set(real.c_str());
                  },
                  [&] {
                      std::string n = lib().name(0);
                      tally(n == "first", n.empty());
                  },
                  [&] {
                      double c = lib().count();
                      tally(c == 1, c == -2);
                  },
                  [&] {
                      double z = lib().size(0);
                      tally(z == 1, z == -3);
                  }},
                 [&] { return found.load() > 0 && missed.load() > 0; });
    EXPECT_EQ(wrong.load(), 0) << "answers that neither the archive nor a missing one gives";
    EXPECT_GT(found.load(), 0);
    EXPECT_GT(missed.load(), 0);
    EXPECT_FALSE(file_exists(missing_path));
    lib().set(real.c_str());
    EXPECT_TRUE(holds(real, archive({{"first", "1"}})));
}

// Four threads call every export on one archive. Afterwards the archive
// holds the first entry, one "src.txt" for every addition and insertion
// that reported success and one "p" for every packing, less each entry a
// removal reported; the scrambling keys are neutral (multiples of 256), so
// the bytes stay readable whatever order those calls come in. The exports
// that return a name share one result buffer, which the next such call
// overwrites whichever thread makes it, so one thread makes them all.
TEST_F(Threads, EveryExportFromFourThreadsAtOnceKeepsTheArchive) {
    use_archive(archive({{"first", "1"}}));
    write_file(at("src.txt"), "abc");
    make_dirs(at("in"));
    write_file(at("in/p"), "pp");
    make_dirs(at("out"));
    const std::string src = at("src.txt");
    const std::string out = at("out") + "/";
    const std::string in = at("in") + "/";

    std::atomic<long> added{0}, packed{0}, calls{0};
    std::map<std::string, long> removed;
    auto adder = [&] {
        if (lib().add(src.c_str()) == 3) ++added;
        if (lib().insert(src.c_str(), 0) == 3) ++added;
        if (lib().compact(in.c_str()) == 1) ++packed;
        calls += 3;
    };
    auto names = [&] {
        double n = lib().count();
        if (n > 3) {
            std::string name = lib().remove(n - 1);
            if (!name.empty()) ++removed[name];
        }
        (void)lib().name(0);
        (void)lib().fetch(out.c_str(), 0);
        calls += 4;
    };
    auto others = [&] {
        lib().set(arc().c_str());
        (void)lib().size(0);
        (void)lib().numb("src.txt");
        (void)lib().extract(out.c_str());
        lib().encrypt(256);
        lib().decrypt(512);
        calls += 6;
    };
    run_together({adder, adder, names, others});

    std::map<std::string, long> want{{"first", 1}, {"src.txt", added.load()}, {"p", packed.load()}};
    for (const auto& [name, n] : removed) want[name] -= n;
    for (auto it = want.begin(); it != want.end();) it = it->second == 0 ? want.erase(it) : std::next(it);
    std::map<std::string, long> have;
    double count = lib().count();
    for (int k = 0; k < static_cast<int>(count); ++k) ++have[lib().name(k)];
    EXPECT_EQ(have, want) << "after " << calls.load() << " calls";
    EXPECT_FALSE(file_exists(arc() + "1"));
    EXPECT_GT(added.load(), 0);
}

}  // namespace
}  // namespace pq
