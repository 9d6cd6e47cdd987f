#include "tests/explore/scheduler.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/fault.hpp"
#include "platform/memory/memfs.hpp"

namespace pq::explore {

namespace {

using pelquor::platform::Call;
using pelquor::platform::Fault;

// More stops than any call of these cases makes, even one that waits out
// its whole budget: a run that goes beyond is stuck.
constexpr std::size_t kMaxStops = 200000;

enum class State { ready, napping, sleeping, finished };

// A program that may take the turn at a stop, and what taking it costs.
struct Option {
    int program;
    int cost;
};

// One stop of a run: what could go next, what did, and the preemptions spent
// before it.
struct Decision {
    std::vector<Option> options;
    std::size_t chosen = 0;
    int spent = 0;
};

class Simulation;

thread_local Simulation* t_sim = nullptr;
thread_local int t_me = -1;
Simulation* g_running = nullptr;

// The programs' threads, kept from one schedule to the next: starting new
// threads for every schedule would cost more than running it. Each round,
// thread i runs work(i) once.
class Crew {
public:
    explicit Crew(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { serve(static_cast<int>(i)); });
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    // The lock under which the turn is handed from one program to the next.
    std::mutex& mutex() { return m_; }

    // Returns once every thread has run work(i) to its end.
    void run(const std::function<void(int)>& work) {
        std::unique_lock<std::mutex> lock(m_);
        work_ = &work;
        returned_ = 0;
        ++round_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return returned_ == threads_.size(); });
    }

private:
    void serve(int i) {
        std::unique_lock<std::mutex> lock(m_);
        std::uint64_t seen = 0;
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || round_ != seen; });
            if (quit_) return;
            seen = round_;
            const std::function<void(int)>& work = *work_;
            lock.unlock();
            work(i);
            lock.lock();
            if (++returned_ == threads_.size()) cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> threads_;
    std::uint64_t round_ = 0;
    std::size_t returned_ = 0;
    const std::function<void(int)>* work_ = nullptr;
    bool quit_ = false;
};

class Simulation {
public:
    Simulation(Crew& crew, const std::vector<Program>& programs, const std::vector<int>& prefix, int bound,
               bool tracing)
        : m_(crew.mutex()),
          crew_(crew),
          programs_(programs),
          procs_(programs.size()),
          prefix_(prefix),
          bound_(bound),
          tracing_(tracing) {}

    Run run() {
        g_running = this;
        {
            std::unique_lock<std::mutex> lock(m_);
            decide(-1, lock);
        }
        crew_.run([this](int i) { main_of(i); });
        g_running = nullptr;
        Run r;
        for (const Proc& p : procs_) r.outcomes.push_back(p.outcome);
        for (const Decision& d : decisions_) r.choices.push_back(d.options[d.chosen].program);
        r.trace = trace_.str();
        r.stuck = stuck_;
        return r;
    }

    const std::vector<Decision>& decisions() const { return decisions_; }

    // Before a platform call of the running program.
    void stop(const char* what) {
        std::unique_lock<std::mutex> lock(m_);
        const Program& program = programs_[static_cast<std::size_t>(t_me)];
        Proc& me = procs_[static_cast<std::size_t>(t_me)];
        if (tracing_) trace_ << program.name << ": " << what << " (t=" << now_ << ")\n";
        if (program.slow_ms > 0 && !me.slowed && program.slow_before == what) {
            me.slowed = true;
            me.state = State::sleeping;
            me.wake = now_ + program.slow_ms;
            if (tracing_) trace_ << program.name << ": is slow for " << program.slow_ms << " ms\n";
        }
        decide(t_me, lock);
    }

    // The running program waits; a nap may be cut short, a sleep may not.
    void sleep(unsigned ms, bool nap) {
        std::unique_lock<std::mutex> lock(m_);
        Proc& me = procs_[static_cast<std::size_t>(t_me)];
        me.state = nap ? State::napping : State::sleeping;
        me.wake = now_ + ms;
        me.nap_generation = pelquor::memfs::generation();
        if (tracing_ && !nap)
            trace_ << programs_[static_cast<std::size_t>(t_me)].name << ": sleeps " << ms << " ms (t=" << now_ << ")\n";
        decide(t_me, lock);
    }

    std::uint64_t now() const { return now_; }

private:
    struct Proc {
        State state = State::ready;
        std::uint64_t wake = 0;
        bool slowed = false;
        std::uint64_t nap_generation = 0;  // the disk's generation when its pause began
        bool repeating = false;            // woke to a disk nobody had changed
        std::string outcome;
        std::condition_variable cv;
    };

    void main_of(int me) {
        t_sim = this;
        t_me = me;
        {
            std::unique_lock<std::mutex> lock(m_);
            procs_[static_cast<std::size_t>(me)].cv.wait(lock, [&] { return running_ == me; });
        }
        std::string out;
        try {
            out = programs_[static_cast<std::size_t>(me)].body();
        } catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
        }
        std::unique_lock<std::mutex> lock(m_);
        Proc& p = procs_[static_cast<std::size_t>(me)];
        p.outcome = std::move(out);
        p.state = State::finished;
        if (tracing_) trace_ << programs_[static_cast<std::size_t>(me)].name << ": returns " << p.outcome << "\n";
        decide(me, lock);
    }

    // Chooses who goes next at a stop of `current` (-1 at the start) and
    // hands over the turn; returns once `current` has the turn again, or at
    // once when it has finished.
    void decide(int current, std::unique_lock<std::mutex>& lock) {
        int next = choose(current);
        if (next < 0) return;  // all have finished
        running_ = next;
        if (next == current) return;
        procs_[static_cast<std::size_t>(next)].cv.notify_one();
        if (current >= 0 && procs_[static_cast<std::size_t>(current)].state != State::finished)
            procs_[static_cast<std::size_t>(current)].cv.wait(lock, [&] { return running_ == current; });
    }

    static void wake(Proc& p) {
        p.repeating = p.state == State::napping && pelquor::memfs::generation() == p.nap_generation;
        p.state = State::ready;
    }

    int choose(int current) {
        const int n = static_cast<int>(procs_.size());
        auto ready = [&](int i) { return procs_[static_cast<std::size_t>(i)].state == State::ready; };
        // Nobody can go on: the clock moves to the next to wake.
        if (std::none_of(procs_.begin(), procs_.end(), [](const Proc& p) { return p.state == State::ready; })) {
            std::uint64_t next_wake = UINT64_MAX;
            for (const Proc& p : procs_)
                if (p.state == State::napping || p.state == State::sleeping) next_wake = std::min(next_wake, p.wake);
            if (next_wake == UINT64_MAX) return -1;  // all have finished
            now_ = std::max(now_, next_wake);
        }
        for (Proc& p : procs_)
            if ((p.state == State::napping || p.state == State::sleeping) && p.wake <= now_) wake(p);

        if (++stops_ > kMaxStops) stuck_ = true;
        if (stuck_) {
            // No more choices: each runs on to its end.
            if (current >= 0 && ready(current)) return current;
            for (int i = 0; i < n; ++i)
                if (ready(i)) return i;
        }

        // A program that has woken from a pause to a disk on which nothing
        // has changed meanwhile will try again what it tried before and find
        // the same: every way of handing the turn over during that try was
        // taken during the last one, and only the first way is taken now.
        const bool changed = current < 0 || !procs_[static_cast<std::size_t>(current)].repeating;

        Decision d;
        d.spent = spent_;
        const bool current_ready = current >= 0 && ready(current);
        int first = current_ready ? current : -1;
        for (int i = 0; first < 0 && i < n; ++i)
            if (ready(i)) first = i;
        d.options.push_back({first, 0});
        for (int i = 0; changed && i < n; ++i) {
            if (i == first) continue;
            const Proc& p = procs_[static_cast<std::size_t>(i)];
            int cost;
            if (p.state == State::ready)
                cost = current_ready ? 1 : 0;
            else if (p.state == State::napping)
                cost = 1;
            else
                continue;
            if (spent_ + cost <= bound_) d.options.push_back({i, cost});
        }
        if (decisions_.size() < prefix_.size()) {
            int want = prefix_[decisions_.size()];
            auto it = std::find_if(d.options.begin(), d.options.end(), [&](const Option& o) { return o.program == want; });
            if (it == d.options.end())
                throw std::logic_error("the schedule cannot be replayed: program " + std::to_string(want) +
                                       " cannot go at stop " + std::to_string(decisions_.size()));
            d.chosen = static_cast<std::size_t>(it - d.options.begin());
        }
        const Option chosen = d.options[d.chosen];
        spent_ += chosen.cost;
        Proc& p = procs_[static_cast<std::size_t>(chosen.program)];
        if (p.state == State::napping) {
            // Its nap is cut short: the others' work took that long.
            now_ = std::max(now_, p.wake);
            wake(p);
        }
        decisions_.push_back(std::move(d));
        return chosen.program;
    }

    std::mutex& m_;
    Crew& crew_;
    const std::vector<Program>& programs_;
    std::vector<Proc> procs_;
    std::vector<int> prefix_;
    int bound_;
    bool tracing_;

    int running_ = -1;
    std::uint64_t now_ = 0;
    int spent_ = 0;
    std::size_t stops_ = 0;
    bool stuck_ = false;
    std::vector<Decision> decisions_;
    std::ostringstream trace_;
};

Fault at_call(Call call, void*) {
    // A pause is a stop of its own, once its length is known.
    if (t_sim && call != Call::pause) t_sim->stop(pelquor::platform::call_name(call));
    return Fault::none;
}

void at_pause(unsigned ms) {
    if (t_sim) t_sim->sleep(ms, true);
}

// Installs the stops for as long as it lives.
struct Stops {
    Stops() {
        pelquor::platform::set_fault_hook(&at_call, nullptr);
        pelquor::memfs::set_pause_handler(&at_pause);
    }
    ~Stops() {
        pelquor::platform::set_fault_hook(nullptr, nullptr);
        pelquor::memfs::set_pause_handler(nullptr);
    }
};

std::vector<int> parse_schedule(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    std::string run;
    while (in >> run) {
        std::size_t x = run.find('x');
        if (x == std::string::npos) throw std::invalid_argument("not a schedule: " + text);
        int program = std::stoi(run.substr(0, x));
        int count = std::stoi(run.substr(x + 1));
        out.insert(out.end(), static_cast<std::size_t>(count), program);
    }
    return out;
}

}  // namespace

std::string format_schedule(const std::vector<int>& choices) {
    std::ostringstream out;
    for (std::size_t i = 0; i < choices.size();) {
        std::size_t j = i;
        while (j < choices.size() && choices[j] == choices[i]) ++j;
        out << (i ? " " : "") << choices[i] << 'x' << (j - i);
        i = j;
    }
    return out.str();
}

Stats explore(const std::vector<Program>& programs, const std::function<void()>& setup,
              const std::function<bool(const Run&)>& check, const Limits& limits) {
    Stops stops;
    Crew crew(programs.size());
    Stats stats;
    std::vector<int> prefix;
    for (;;) {
        setup();
        Simulation sim(crew, programs, prefix, limits.preemptions, false);
        Run run = sim.run();
        ++stats.schedules;
        if (!check(run)) return stats;
        if (stats.schedules >= limits.max_schedules) {
            stats.exhaustive = false;
            return stats;
        }
        // The deepest stop with an option not taken yet that the bound
        // allows is where the next schedule leaves this one.
        const std::vector<Decision>& ds = sim.decisions();
        std::size_t i = ds.size();
        int take = -1;
        while (i > 0 && take < 0) {
            --i;
            const Decision& d = ds[i];
            for (std::size_t j = d.chosen + 1; j < d.options.size(); ++j)
                if (d.spent + d.options[j].cost <= limits.preemptions) {
                    take = d.options[j].program;
                    break;
                }
        }
        if (take < 0) return stats;
        prefix.assign(run.choices.begin(), run.choices.begin() + static_cast<std::ptrdiff_t>(i));
        prefix.push_back(take);
    }
}

Run replay(const std::vector<Program>& programs, const std::function<void()>& setup, const std::string& schedule) {
    Stops stops;
    Crew crew(programs.size());
    setup();
    // Replays may take any number of preemptions: the schedule says where.
    Simulation sim(crew, programs, parse_schedule(schedule), 1 << 20, true);
    return sim.run();
}

void sleep_for(unsigned milliseconds) {
    if (t_sim) t_sim->sleep(milliseconds, false);
}

void step(const char* what) {
    if (t_sim) t_sim->stop(what);
}

void nap(unsigned milliseconds) {
    if (t_sim) t_sim->sleep(milliseconds, true);
}

std::uint64_t now() { return g_running ? g_running->now() : 0; }

}  // namespace pq::explore
