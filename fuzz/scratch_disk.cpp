// The fuzz target's files on the system's disk, in a directory of its own
// that is removed at exit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/scratch.hpp"

namespace scratch {

namespace {

// Empty until make_root succeeds; remove_root then does nothing.
std::string g_root;
// Held open so leave can return with fchdir whatever directory enter made current.
int g_home = -1;  // the directory the fuzzer started in

// A directory that cannot be opened gives an empty list. "." and ".." are left out, so callers
// never unlink or remove them.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

// Each item of the root is first emptied as if it were a directory. rmdir then fails for a plain
// file, which is unlinked instead.
void remove_root() {
    if (g_root.empty()) return;
    for (const std::string& n : names_in(g_root)) {
        std::string p = g_root + "/" + n;
        clear_dir(p);
        if (::rmdir(p.c_str()) != 0) ::unlink(p.c_str());
    }
    ::rmdir(g_root.c_str());
}

}  // namespace

std::string make_root() {
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used when set and not empty, then /dev/shm when it exists, else /tmp.
    std::string base = tmp && *tmp ? tmp : (present("/dev/shm") ? "/dev/shm" : "/tmp");
    std::string templ = base + "/pelquor-fuzz-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) finding("cannot make a scratch directory in", base);
    g_root = buf.data();
    g_home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_home < 0) finding("cannot hold the current directory");
    std::atexit(remove_root);
    return g_root;
}

void make_dir(const std::string& path) { ::mkdir(path.c_str(), 0755); }

void write_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) finding("scratch file cannot be written:", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked; the loop goes on from where it stopped, and a
        // return of 0 or less ends the run.
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w <= 0) finding("scratch file cannot be written:", path);
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

bool read_file(const std::string& path, std::string& bytes) {
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) finding("scratch file cannot be read:", path);
        if (r == 0) break;
        bytes.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return true;
}

// lstat does not follow links, so a link counts as present even when its target is gone.
bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

void clear_dir(const std::string& dir) {
    for (const std::string& n : names_in(dir)) ::unlink((dir + "/" + n).c_str());
}

void settle() {}

bool survives_power_loss(const std::string&, const std::string&) { return true; }

// Every call counts the descriptors the same way, including the one the listing itself holds, so
// two counts can be compared.
std::size_t open_files() { return names_in("/proc/self/fd").size(); }

void enter(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0) finding("cannot enter", dir);
}

void leave() {
    if (::fchdir(g_home) != 0) finding("cannot go back to the starting directory");
}

}  // namespace scratch
