// The command: the checks before mounting, the mount and its session.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../commands.hpp"
#include "../terminal.hpp"
#include "mount.hpp"

namespace pelquor::cli {

namespace {

namespace fs = std::filesystem;

// ---- mounting ----

// What libfuse said last: before the folder is mounted it is kept for the
// one line that says why mounting failed; after, it is said as the
// folder's remarks are.
std::string fuse_said;
bool fuse_mounted = false;
bool in_background = false;

// A remark of the mounted folder: on stderr, or in the system log once the
// command goes on in the background (its stderr is gone then).
void say(const std::string& text) {
    if (in_background)
        ::syslog(LOG_WARNING, "%s", text.c_str());
    else
        complain(text);
}

void keep_fuse_message(fuse_log_level, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.rfind("fuse: ", 0) == 0) line.erase(0, 6);
    if (fuse_mounted)
        say(line);
    else
        fuse_said = line;
}

// A mount option's value, with the characters libfuse reads as separators
// taken as they are.
std::string option_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A path as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as \ and three octal digits.
std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t k = 0; k < field.size(); ++k) {
        if (field[k] == '\\' && k + 3 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(k + 1, 3), nullptr, 8));
            k += 3;
        } else {
            out += field[k];
        }
    }
    return out;
}

// Whether a file system is mounted on dir: a second mount there would hide
// the first, even where the first shows an empty folder.
bool is_mount_point(const std::string& dir) {
    std::error_code ec;
    fs::path where = fs::canonical(dir, ec);
    if (ec) where = fs::absolute(dir, ec).lexically_normal();
    std::string want = where.string();
    if (want.size() > 1 && want.back() == '/') want.pop_back();
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && unescape(point) == want) return true;
    }
    // Where /proc is not mounted: a folder on another device than the one
    // that holds it.
    struct stat self {}, above {};
    return ::stat(dir.c_str(), &self) == 0 && ::stat((dir + "/..").c_str(), &above) == 0 &&
           (self.st_dev != above.st_dev || self.st_ino == above.st_ino);
}

// Refuses a mount point that is not an empty directory of its own.
bool require_empty_directory(const std::string& dir) {
    std::error_code ec;
    std::string why;
    if (is_mount_point(dir))
        why = "already a mount point";
    else if (!fs::exists(dir, ec))
        why = "no such directory";
    else if (!fs::is_directory(dir, ec))
        why = "not a directory";
    else if (!fs::is_empty(dir, ec))
        why = ec ? ec.message() : "not empty";
    if (why.empty()) return true;
    complain(dir + ": cannot mount on: " + why);
    return false;
}

// The session, unmounted and ended however the command leaves.
struct Session {
    fuse_session* se = nullptr;
    bool signals = false;
    bool mounted = false;
    ~Session() {
        if (se == nullptr) return;
        if (mounted) fuse_session_unmount(se);
        if (signals) fuse_remove_signal_handlers(se);
        fuse_session_destroy(se);
    }
};

}  // namespace

int run_mount(const Request& rq) {
    // The archive first, by the name it was given: the errors name it so.
    CheckReport rep = Archive(rq.archive).check();
    if (!rep.sound) {
        complain(rq.archive + ": damaged archive: " + rep.fault + " (see 'pelquor check')");
        return kFailed;
    }
    if (!require_empty_directory(rq.directory)) return kFailed;
    struct stat device {};
    bool found = ::stat("/dev/fuse", &device) == 0;
    if (!found || !S_ISCHR(device.st_mode)) {
        std::string why = !found && errno != ENOENT ? std::strerror(errno) : "no such device";
        complain("/dev/fuse: cannot mount: " + why + " (this system offers no FUSE)");
        return kFailed;
    }

    mount::Folder folder(rq.archive, say);
    folder.walk_first();

    fuse_set_log_func(keep_fuse_message);
    std::string options = "ro,default_permissions,fsname=" + option_value(rq.archive) + ",subtype=pelquor";
    const char* argv[] = {"pelquor", "-o", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    const fuse_lowlevel_ops ops = mount::operations();
    Session s;
    s.se = fuse_session_new(&args, &ops, sizeof ops, &folder);
    fuse_opt_free_args(&args);
    if (s.se == nullptr) {
        complain(rq.directory + ": cannot mount: " + fuse_said);
        return kFailed;
    }
    s.signals = fuse_set_signal_handlers(s.se) == 0;
    if (fuse_session_mount(s.se, rq.directory.c_str()) != 0) {
        complain(rq.directory + ": cannot mount: " + fuse_said);
        return kFailed;
    }
    s.mounted = fuse_mounted = true;

    // libfuse leaves the working directory for "/" (in the background, the
    // command's own process returns once the folder is mounted); the
    // archive's path is taken from where the command started.
    int start = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::fflush(stdout);
    std::fflush(stderr);
    if (fuse_daemonize(rq.foreground ? 1 : 0) != 0 || start < 0 || ::fchdir(start) != 0) {
        complain(rq.directory + ": cannot go on in the background");
        if (start >= 0) ::close(start);
        return kFailed;
    }
    ::close(start);
    if (!rq.foreground) {
        in_background = true;
        ::openlog("pelquor", LOG_PID, LOG_USER);
    }
    // The watcher's thread starts only now: a thread does not live on in
    // the background process.
    mount::Watcher watcher(folder, s.se);
    fuse_loop_config* loop = fuse_loop_cfg_create();
    if (loop == nullptr) return kFailed;
    fuse_loop_cfg_set_clone_fd(loop, 0);
    int status = fuse_session_loop_mt(s.se, loop);
    fuse_loop_cfg_destroy(loop);
    return status >= 0 ? kDone : kFailed;
}

}  // namespace pelquor::cli
