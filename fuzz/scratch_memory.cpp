// The fuzz target's files on the memory disk.
#include "fuzz/scratch.hpp"
#include "platform/memory/memfs.hpp"

namespace scratch {

namespace memfs = pelquor::memfs;

// reset empties the whole memory disk, so each run starts from nothing under /fuzz.
std::string make_root() {
    memfs::reset();
    memfs::make_dirs("/fuzz");
    return "/fuzz";
}

void make_dir(const std::string& path) { memfs::make_dirs(path); }

void write_file(const std::string& path, const std::string& bytes) { memfs::write_file(path, bytes); }

bool read_file(const std::string& path, std::string& bytes) { return memfs::read_file(path, bytes); }

bool present(const std::string& path) { return memfs::is_file(path) || memfs::is_dir(path); }

void remove_file(const std::string& path) { memfs::remove_all(path); }

// Unlike on the system's disk, the directory itself is removed and made again, which also removes
// subdirectories.
void clear_dir(const std::string& dir) {
    memfs::remove_all(dir);
    memfs::make_dirs(dir);
}

void settle() { memfs::flush_all(); }

bool survives_power_loss(const std::string& path, const std::string& bytes) {
    return memfs::durably_holds(path, bytes);
}

std::size_t open_files() { return memfs::open_handles(); }

void enter(const std::string& dir) { memfs::set_cwd(dir); }
// Goes back to "/", where the memory disk's current directory is taken to start.
void leave() { memfs::set_cwd("/"); }

}  // namespace scratch
