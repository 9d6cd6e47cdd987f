// Where the fuzz target keeps its files: on the system's disk
// (scratch_disk.cpp) or on the memory disk of the library's memory build
// (scratch_memory.cpp), which runs many times more inputs a second.
#pragma once

#include <cstddef>
#include <string>

// Reports a broken rule and ends the run, so the fuzzer keeps the input.
[[noreturn]] void finding(const char* what, const std::string& detail = "");

namespace scratch {

// Makes the run's own empty directory and returns its path.
std::string make_root();
void make_dir(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// False when the file is not there.
bool read_file(const std::string& path, std::string& bytes);
bool present(const std::string& path);
void remove_file(const std::string& path);
// Removes every file in a directory.
void clear_dir(const std::string& dir);
// Files the process has open.
std::size_t open_files();
// Lets the disk forget what earlier calls left unflushed (between inputs,
// and between the reading and the changing calls).
void settle();
// Whether every disk a power loss could leave now holds these bytes at
// path. Only the memory disk can tell; on the system's disk it is true.
bool survives_power_loss(const std::string& path, const std::string& bytes);
// Makes a directory the current one, and goes back to the first.
void enter(const std::string& dir);
void leave();

}  // namespace scratch
