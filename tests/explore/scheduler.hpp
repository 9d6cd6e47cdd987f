// A schedule explorer: several simulated programs, each running one call of
// the library against one memory disk, stopped before every platform
// operation so that a scheduler decides who goes next.
//
// Every schedule with at most a given number of preemptions is run, one
// after another, in depth-first order (as CHESS does): at each stop the
// running program may go on for free; handing the turn to another program
// that could go on costs one preemption. A program that waits (a pause of
// the layer, between two tries at a file in use) sleeps in virtual time and
// the others run meanwhile; when nobody can run, the clock jumps to the
// next program to wake. A short pause may also be cut short, at the cost of
// a preemption, since the others' work takes time too. Nothing sleeps for
// real, so a budget of waiting that runs out is explored like any other
// outcome.
//
// Each program runs on a thread of its own (its own call budget, as a
// separate process has), but only one runs at a time: the turn is handed
// over under a lock, and the disk with it. A schedule is the list of the
// programs chosen at each stop, printed so that it can be replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pq::explore {

// One simulated program: its name (for the printed schedule) and its work,
// which returns a text that says what the call gave ("3", "failed", ...).
struct Program {
    std::string name;
    std::function<std::string()> body;
    // A slow program: before its first platform call of this kind (a name
    // from call_name, e.g. "write"), it sleeps this long, holding whatever
    // it has open by then.
    std::string slow_before;
    unsigned slow_ms = 0;
};

// One schedule run to its end.
struct Run {
    std::vector<std::string> outcomes;  // per program, what its body returned
    std::vector<int> choices;           // the program chosen at each stop
    std::string trace;                  // each stop: who ran and what it did
    bool stuck = false;                 // a program took more steps than any call can
};

struct Limits {
    int preemptions = 2;
    // Beyond this many schedules a case is cut short and says so.
    std::size_t max_schedules = 100000;
};

struct Stats {
    std::size_t schedules = 0;
    bool exhaustive = true;  // false when max_schedules cut the search short
};

// Runs every schedule of the programs within the limits. Before each run
// `setup` puts the disk in its starting state; after it `check` looks at
// what the run left and returns false to stop the search (the failing run is
// the last one checked).
Stats explore(const std::vector<Program>& programs, const std::function<void()>& setup,
              const std::function<bool(const Run&)>& check, const Limits& limits = {});

// Runs one schedule again, from its printed form; stops beyond its end are
// taken as the search would take them first.
Run replay(const std::vector<Program>& programs, const std::function<void()>& setup, const std::string& schedule);

// The printed form of a schedule: runs of one program as "<index>x<count>",
// separated by spaces.
std::string format_schedule(const std::vector<int>& choices);

// Called from a program's body: sleeps for this long in virtual time, and no
// preemption wakes it early (another program's hold that lasts that long).
void sleep_for(unsigned milliseconds);

// Called from a program's body: a stop at which the turn may go to
// another program, as before a platform call.
void step(const char* what);

// Called from a program's body: waits this long in virtual time, as a pause
// between two tries does; another program's step may cut it short, at the
// cost of a preemption.
void nap(unsigned milliseconds);

// The virtual time of the running schedule, in milliseconds.
std::uint64_t now();

}  // namespace pq::explore
