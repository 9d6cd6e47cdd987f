// Small helpers for the behaviour tests: a scratch directory per test,
// archives built from a few bytes, and the checks every failure case makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/api.hpp"

namespace pq {

// ---- bytes ----

// A little-endian 32-bit field.
std::string le32(std::int32_t v);
// One entry record as the library writes it.
std::string entry(const std::string& name, const std::string& data);
// A record whose fields say what the caller wants, consistent or not.
std::string raw_entry(std::uint8_t name_length, const std::string& name, std::int32_t data_size,
                      const std::string& data);
// A whole archive: the count, then the entries.
std::string archive(const std::vector<std::pair<std::string, std::string>>& entries);

// ---- files ----
// On the disk of the build under test: the system's own, or the memory
// disk of platform/memory/ (support/disk_files.cpp or memory_files.cpp).

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& dir);
// Creates a directory and any missing one above it.
void make_dirs(const std::string& path);
void remove_file(const std::string& path);
// Everything below a directory, by '/'-separated relative path, sorted;
// `second` tells a directory.
std::vector<std::pair<std::string, bool>> walk(const std::string& root);
// A new empty directory of its own for one test, and its removal with
// everything in it, read-only files included.
std::string make_scratch_dir();
void remove_scratch_dir(const std::string& dir);

// Marks a file read-only in the system's own way (no write bit on POSIX,
// the read-only attribute on Windows).
void make_read_only(const std::string& path);
void make_writable(const std::string& path);

// Holds a file open (and so locked) the way another program would.
class HeldOpen {
public:
    explicit HeldOpen(const std::string& path);
    ~HeldOpen();
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    bool ok() const { return handle_ != -1; }

private:
    std::intptr_t handle_ = -1;
};

// Changes the current directory for one scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();

private:
    std::string old_;
};

// ---- fixture ----

// Every test works in a fresh directory of its own, removed afterwards.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A path inside the test's directory ('/'-separated).
    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

    // The archive the test works on, selected with _set.
    std::string arc() const { return at("test.pq"); }
    // Writes bytes as the archive and selects it.
    void use_archive(const std::string& bytes);

    const Api& lib() const { return api(); }

private:
    std::string dir_;
};

// Asserts that a file holds exactly these bytes and that no work file is
// next to it.
::testing::AssertionResult holds(const std::string& path, const std::string& bytes);
// Asserts that neither the archive nor its work file exists.
::testing::AssertionResult missing(const std::string& path);

}  // namespace pq
