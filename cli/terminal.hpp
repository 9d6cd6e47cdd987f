// What the tool says on the terminal beside its results: error lines, the
// advice about a left-over work file, and a progress line for long work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace pelquor::cli {

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Makes the tool safe to start with standard streams closed and to report
// into a closed pipe, before it opens any file: each of descriptors 0, 1
// and 2 that is closed is opened on the null device, so that no archive or
// output file the tool opens can land there and receive what is meant for
// standard output or error; and a write into a pipe whose reader has gone
// fails instead of ending the tool, so that a report on stderr never stops
// work that is under way.
void keep_standard_streams_apart();

// "pelquor: <text>" on stderr, one line.
void complain(const std::string& text);

// Thrown once a write to standard output has failed and been reported:
// whatever the command was writing is abandoned.
struct OutputFailed {};

// Writes bytes to standard output, or reports the failure once, with the
// system's reason, and throws OutputFailed. A reader that has closed the
// pipe (as 'head' does) is no failure worth a line: the tool then stops
// quietly.
void write_out(const char* data, std::size_t n);

// Flushes standard output at the end; reports a failure not reported yet.
// Returns whether everything reached it.
bool finish_output();

// A name as printed: as stored, except control characters, which could
// break the line or drive the terminal (shown as \xNN).
std::string printable(const std::string& name);

// When a file is there under the archive's work file name, explains on
// stderr what it is: another name of the archive itself, a file that holds
// no sound archive (then nothing is suggested that moves or deletes it), or
// an old copy of the archive, with how to restore the archive or drop the
// copy, judged by the state of the archive. Returns whether there was such a
// file.
bool advise_work_file(const std::string& archive);

// A single line on stderr that shows that long work goes on: what is being
// done, the item at hand where known, and the seconds so far. It appears only
// when stderr is a terminal and the work has lasted about a second, and a
// ticker redraws it a few times a second, so that it moves on while the
// library is inside one long item or writes the archive at the end. It is
// erased when the work ends.
class Progress {
public:
    // total: how many items to expect, 0 when unknown or when the work has
    // no items.
    Progress(const char* verb, std::size_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The item at hand: its number (from 1) and name.
    void update(std::size_t number, const std::string& item);
    // Erases the line (before other output goes to the terminal); it shows
    // again at the next update.
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    void tick();
    void draw();
    void erase();

    const char* verb_;
    std::size_t total_;
    Clock::time_point start_;
    std::mutex mutex_;  // guards what follows, and the line itself
    std::condition_variable wake_;
    std::size_t number_ = 0;
    std::string item_;
    bool hidden_ = false;
    bool shown_ = false;
    bool stop_ = false;
    std::thread ticker_;  // runs only when stderr is a terminal
};

}  // namespace pelquor::cli
