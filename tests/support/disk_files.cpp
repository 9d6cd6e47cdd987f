// The test helpers' files on the system's own disk.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "tests/support/files.hpp"

namespace fs = std::filesystem;

namespace pq {

void write_file(const std::string& path, const std::string& bytes) {
    // trunc empties an existing file first, so it ends up holding exactly these bytes; the path is
    // taken as UTF-8.
    std::ofstream f(fs::u8path(path), std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write test file " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream f(fs::u8path(path), std::ios::binary);
    if (!f) throw std::runtime_error("cannot read test file " + path);
    // The istreambuf iterators do not skip whitespace, so every byte of the file comes back.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    // The error_code overload returns false rather than throwing when the path cannot be examined.
    return fs::exists(fs::u8path(path), ec);
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::u8path(path), ec);
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    // Throws filesystem_error if the directory cannot be opened; sorting gives a fixed order,
    // since directory order is unspecified.
    for (const auto& e : fs::directory_iterator(fs::u8path(dir))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void make_dirs(const std::string& path) { fs::create_directories(fs::u8path(path)); }

void remove_file(const std::string& path) { fs::remove(fs::u8path(path)); }

std::vector<std::pair<std::string, bool>> walk(const std::string& root) {
    std::vector<std::pair<std::string, bool>> out;
    fs::path r = fs::u8path(root);
    for (const auto& e : fs::recursive_directory_iterator(r))
        out.emplace_back(e.path().lexically_relative(r).generic_string(), e.is_directory());
    std::sort(out.begin(), out.end());
    return out;
}

std::string make_scratch_dir() {
    static std::atomic<unsigned> serial{0};
    std::random_device rd;
    // A random number plus a per-process counter keeps names apart across processes and across
    // calls in one process.
    std::string base = std::string("pq-") + std::to_string(rd()) + "-" + std::to_string(serial++);
    fs::path p = fs::temp_directory_path() / base;
    fs::create_directories(p);
    return p.generic_string();
}

void remove_scratch_dir(const std::string& dir) {
    std::error_code ec;
    // Read-only files left by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) make_writable(it->path().generic_string());
    // With an error code, a failed walk or removal is left unreported instead of thrown.
    fs::remove_all(dir, ec);
}

// The old directory is saved before switching so the destructor can go back to it, ignoring any
// error there.
ScopedCwd::ScopedCwd(const std::string& dir) : old_(fs::current_path().string()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
}

}  // namespace pq
