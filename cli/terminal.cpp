#include "terminal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "pelquor.hpp"

namespace pelquor::cli {

void keep_standard_streams_apart() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself, as those below it are open.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

namespace {

bool output_reported = false;

std::string reason_of(int err) {
    std::string why = std::strerror(err);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return why;
}

[[noreturn]] void output_failed(int err) {
    if (!output_reported && err != EPIPE) complain("standard output: cannot write: " + reason_of(err));
    output_reported = true;
    std::clearerr(stdout);
    throw OutputFailed{};
}

}  // namespace

void write_out(const char* data, std::size_t n) {
    errno = 0;
    if (std::fwrite(data, 1, n, stdout) != n) output_failed(errno != 0 ? errno : EIO);
}

bool finish_output() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return !output_reported;
    try {
        output_failed(errno != 0 ? errno : EIO);
    } catch (const OutputFailed&) {
    }
    return false;
}

void complain(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "pelquor: %s\n", text.c_str());
}

std::string printable(const std::string& name) {
    std::string out;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// The commands of the advice, in the shell a person has at hand, quoted so
// that they can be pasted as they are: cmd.exe on Windows (where no name
// holds a '"'), a POSIX shell elsewhere.
#ifdef _WIN32
std::string quoted(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return '"' + path + '"';
}
std::string move_command(const std::string& from, const std::string& to) {
    return "move /Y " + quoted(from) + " " + quoted(to);
}
std::string delete_command(const std::string& path) { return "del " + quoted(path); }
// Without /Y, move asks before it replaces anything.
std::string keep_command(const std::string& from, const std::string& to) {
    return "move " + quoted(from) + " " + quoted(to);
}
#else
std::string quoted(const std::string& path) {
    std::string q = "'";
    for (char c : path) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}
std::string move_command(const std::string& from, const std::string& to) {
    return "mv -f -- " + quoted(from) + " " + quoted(to);
}
std::string delete_command(const std::string& path) { return "rm -- " + quoted(path); }
std::string keep_command(const std::string& from, const std::string& to) {
    return "mv -n -- " + quoted(from) + " " + quoted(to);
}
#endif

// Whether the file holds a sound archive; why not, when it does not.
bool holds_sound_archive(const std::string& path, std::string& why) {
    try {
        CheckReport rep = Archive(path).check();
        why = rep.fault;
        return rep.sound;
    } catch (const Error& e) {
        why = e.reason();
        return false;
    }
}

}  // namespace

bool advise_work_file(const std::string& archive) {
    const std::string work = Archive(archive).work_file();
    std::error_code ec;
    if (!std::filesystem::exists(work, ec)) return false;

    // The name alone proves nothing: the file may be another name of the
    // archive itself, or a file of the user's that happens to be named so.
    // Advice that moves or deletes a file is given only for a file that
    // holds a sound archive of its own.
    if (std::filesystem::equivalent(work, archive, ec)) {
        complain(work + " is another name of " + archive + " itself (a link to the same file), not a copy of it; "
                 "changes to " + archive + " are refused while a file of that name is there");
        return true;
    }
    // A work file that another program holds open is that program's change
    // under way, not a leftover: touching it now would break that change.
    if (work_file_held(archive)) {
        complain(work + " is the work file of " + archive + ", held by another program whose change of " +
                 archive + " is still under way: try again once it has finished");
        return true;
    }
    std::string why;
    if (!holds_sound_archive(work, why)) {
        complain(work + " is named like the work file of " + archive + ", but it does not hold a sound archive (" +
                 (why.empty() ? std::string("it cannot be read") : why) +
                 "), so it is no copy that can be put back: look at what it is before you move or delete it "
                 "(an archive scrambled with a key also reads as damaged); changes to " + archive +
                 " are refused while it is there");
        return true;
    }

    // The work file keeps the archive as it was before a change until the
    // new archive is complete on disk. Whether it is still needed depends
    // on what the archive path holds now, judged as the library judges it:
    // for a symbolic link, the file it leads to, which is what the advice
    // moves or deletes.
    const Leftover now = judge_work_file(archive);
    const std::string restore = move_command(now.work, now.archive);
    const std::string drop = delete_command(now.work);
    std::string head = work + " is the work file of " + archive + ": it keeps the archive as it was before a "
                       "change until the new archive is complete, and is left behind only when a change is cut "
                       "short; changes to " + archive + " are refused while it is there";
    complain(head);
    switch (now.state) {
        case Leftover::none:  // the work file went away meanwhile: nothing to advise
            break;
        case Leftover::missing:
            complain(now.archive + " is missing: restore it with: " + restore);
            break;
        case Leftover::damaged:
            complain(now.archive + " is damaged (" + now.detail + "): restore the old copy with: " + restore);
            break;
        case Leftover::sound:
            complain(now.archive + " is sound: if it holds what you expect, the change was complete and the old copy "
                               "can be deleted with: " + drop + "; otherwise restore the old copy with: " + restore);
            break;
        case Leftover::unknown: {
            // What cannot be read may be empty, or the complete new archive:
            // nothing is deleted or overwritten on a guess. It goes aside,
            // and the old copy, which is sound, takes its name.
            const std::string aside = now.archive + ".unchecked";
            complain(now.archive + " cannot be checked (" + now.detail + "): keep it aside with: " +
                     keep_command(now.archive, aside) + "; then restore the old copy with: " +
                     keep_command(now.work, now.archive) + "; look at " + aside + " before you delete it");
            break;
        }
    }
    return true;
}

Progress::Progress(const char* verb, std::size_t total) : verb_(verb), total_(total), start_(Clock::now()) {
    if (isatty(STDERR_FILENO) == 1) ticker_ = std::thread([this] { tick(); });
}

Progress::~Progress() {
    if (!ticker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        erase();
    }
    wake_.notify_one();
    ticker_.join();
}

void Progress::update(std::size_t number, const std::string& item) {
    if (!ticker_.joinable()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    number_ = number;
    item_ = item;
    hidden_ = false;
}

void Progress::clear() {
    if (!ticker_.joinable()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    erase();
    hidden_ = true;
}

void Progress::tick() {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> lock(mutex_);
    // Work shorter than a second shows nothing; longer work redraws five
    // times a second.
    wake_.wait_until(lock, start_ + 1s, [this] { return stop_; });
    while (!stop_) {
        if (!hidden_) draw();
        wake_.wait_for(lock, 200ms, [this] { return stop_; });
    }
}

void Progress::draw() {
    std::string line = verb_;
    if (number_ > 0) {
        line += ' ' + std::to_string(number_);
        if (total_ > 0) line += '/' + std::to_string(total_);
        std::string name = printable(item_);
        if (name.size() > 50) name = "..." + name.substr(name.size() - 47);
        line += ' ' + name;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
    line += ", " + std::to_string(seconds) + " s";
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void Progress::erase() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace pelquor::cli
