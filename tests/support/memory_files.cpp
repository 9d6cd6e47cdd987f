// The test helpers' files on the memory disk of platform/memory/, with
// what the operating-system side does elsewhere: read-only marks and a file
// held open by another program.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>

#include "platform/memory/memfs.hpp"
#include "tests/support/files.hpp"

namespace pq {

namespace {

// Which files HeldOpen holds, by handle.
std::map<std::intptr_t, std::string>& held() {
    // A function-local static, so the map exists on first use; make_scratch_dir clears it for each
    // test.
    static std::map<std::intptr_t, std::string> h;
    return h;
}

}  // namespace

void write_file(const std::string& path, const std::string& bytes) { pelquor::memfs::write_file(path, bytes); }

std::string read_file(const std::string& path) {
    // A missing file gives an empty optional, turned into an exception as on the system disk.
    std::optional<std::string> bytes = pelquor::memfs::read_file(path);
    if (!bytes) throw std::runtime_error("cannot read test file " + path);
    return *bytes;
}

// Directories count as existing too, as with fs::exists on the system disk.
bool file_exists(const std::string& path) { return pelquor::memfs::is_file(path) || pelquor::memfs::is_dir(path); }

bool is_directory(const std::string& path) { return pelquor::memfs::is_dir(path); }

std::vector<std::string> list_dir(const std::string& dir) {
    // A missing directory throws, as directory_iterator does on the system disk.
    if (!pelquor::memfs::is_dir(dir)) throw std::runtime_error("cannot list test directory " + dir);
    return pelquor::memfs::list(dir);
}

void make_dirs(const std::string& path) { pelquor::memfs::make_dirs(path); }

void remove_file(const std::string& path) {
    // Only files are removed; a directory at the path is left in place.
    if (pelquor::memfs::is_file(path)) pelquor::memfs::remove_all(path);
}

std::vector<std::pair<std::string, bool>> walk(const std::string& root) {
    std::vector<std::pair<std::string, bool>> out;
    // std::function lets the lambda call itself; rel grows by the name plus '/' at each level,
    // giving paths such as in/d.txt.
    std::function<void(const std::string&, const std::string&)> down = [&](const std::string& dir,
                                                                           const std::string& rel) {
        for (const std::string& name : pelquor::memfs::list(dir)) {
            std::string path = dir + "/" + name;
            bool d = pelquor::memfs::is_dir(path);
            out.emplace_back(rel + name, d);
            if (d) down(path, rel + name + "/");
        }
    };
    down(root, "");
    std::sort(out.begin(), out.end());
    return out;
}

// Each test starts on an empty disk of its own.
std::string make_scratch_dir() {
    static std::atomic<unsigned> serial{0};
    // Resetting the whole disk and forgetting held handles makes each test start empty; the
    // counter still gives each one a new name.
    pelquor::memfs::reset();
    held().clear();
    std::string dir = "/tmp/pq-" + std::to_string(serial++);
    pelquor::memfs::make_dirs(dir);
    return dir;
}

void remove_scratch_dir(const std::string& dir) { pelquor::memfs::remove_all(dir); }

void make_read_only(const std::string& path) { pelquor::memfs::set_read_only(path, true); }
void make_writable(const std::string& path) { pelquor::memfs::set_read_only(path, false); }

HeldOpen::HeldOpen(const std::string& path) {
    static std::intptr_t next = 1;
    // If memfs refuses the hold, handle_ stays -1 and ok() reports false; handles start at 1, so
    // they never equal -1.
    if (!pelquor::memfs::hold(path)) return;
    handle_ = next++;
    held()[handle_] = path;
}

HeldOpen::~HeldOpen() {
    auto it = held().find(handle_);
    // Handles dropped by make_scratch_dir are not found here, so nothing is released twice.
    if (it == held().end()) return;
    pelquor::memfs::release(it->second);
    held().erase(it);
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(pelquor::memfs::cwd()) { pelquor::memfs::set_cwd(dir); }
ScopedCwd::~ScopedCwd() {
    // If the old directory is gone, this falls back to the root instead of letting the destructor
    // throw.
    try {
        pelquor::memfs::set_cwd(old_);
    } catch (const std::exception&) {
        pelquor::memfs::set_cwd("/");
    }
}

}  // namespace pq
