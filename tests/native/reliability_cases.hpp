// The calls that the fault and crash tests disturb: every changing export on
// a few representative archives (empty, several entries with one large
// enough for the kernel's copy, missing), each with what it returns and
// leaves when nothing disturbs it.
#pragma once

#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace pq::reliability {

// A double result as text, so that numbers and names compare alike.
inline std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A case's description as a test name.
inline std::string test_name(const char* what) {
    std::string n = what;
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

inline std::string text(const char* s) { return s ? std::string(s) : std::string("(null)"); }

// Bytes that differ from position to position, so a misplaced block shows.
inline std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) ^ (i >> 7));
    return s;
}

inline const std::string& big() {
    static const std::string b = pattern(70000, 5);
    return b;
}

inline std::string several() { return archive({{"a.txt", "alpha"}, {"big.bin", big()}, {"c", ""}}); }

// Open file descriptors of this process.
inline int open_fds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
}

// The files the calls read: a small and a large file to add and a
// directory of two items to pack.
inline void stage_sources(const std::string& dir) {
    write_file(dir + "/src.txt", "hello");
    write_file(dir + "/big.src", big());
    std::filesystem::create_directories(dir + "/pack");
    write_file(dir + "/pack/p1", "one");
    write_file(dir + "/pack/p2", pattern(300, 9));
    std::filesystem::create_directories(dir + "/out");
}

// The pack directory's items as entries, in the order a listing gives them.
inline std::string packed_entries(const std::string& dir) {
    std::string s;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/pack")) {
        std::string name = e.path().filename().string();
        s += entry(name, read_file(dir + "/pack/" + name));
    }
    return s;
}

// A left-over work file blocks every changing call, which then touches
// neither file (and creates no archive where there is none). The archive is
// dir + "/test.pq".
inline void expect_blocked(const Api& lib, const std::string& dir, const std::optional<std::string>& archive_bytes,
                           const std::string& work_bytes) {
    std::string arc = dir + "/test.pq";
    std::string src = dir + "/src.txt";
    EXPECT_EQ(lib.add(src.c_str()), -3);
    EXPECT_EQ(lib.insert(src.c_str(), 0), -3);
    EXPECT_STREQ(lib.remove(0), "");
    EXPECT_EQ(lib.compact((dir + "/pack/").c_str()), -3);
    EXPECT_EQ(lib.encrypt(1), -3);
    EXPECT_EQ(lib.decrypt(1), -3);
    if (archive_bytes)
        EXPECT_EQ(read_file(arc), *archive_bytes);
    else
        EXPECT_FALSE(file_exists(arc));
    EXPECT_EQ(read_file(arc + "1"), work_bytes);
}

struct ChangeCase {
    const char* what;
    std::optional<std::string> before;  // the archive; nullopt when there is none
    std::function<std::string(const Api&, const std::string& dir)> call;
    std::string result;                 // what an undisturbed call returns
    // The archive an undisturbed call leaves; nullopt where that is simplest
    // to learn from an undisturbed run (the cipher) or the call fails.
    std::function<std::optional<std::string>(const std::string& dir)> after;
    std::string failure;                // the result of a failed call

    // A call that fails even undisturbed must leave the archive as it was.
    bool fails() const { return result == failure; }
};

inline void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.what; }

inline std::vector<ChangeCase> change_cases() {
    using D = const std::string&;
    auto none = [](D) { return std::optional<std::string>(); };
    const std::string s = several();
    const std::string s_tail = s.substr(4);
    const std::string hello = entry("src.txt", "hello");
    auto add = [](const char* file) {
        return [file](const Api& l, D dir) { return num(l.add((dir + "/" + file).c_str())); };
    };
    auto insert = [](const char* file, double i) {
        return [file, i](const Api& l, D dir) { return num(l.insert((dir + "/" + file).c_str(), i)); };
    };
    auto remove = [](double i) { return [i](const Api& l, D) { return text(l.remove(i)); }; };
    auto compact = [](const Api& l, D dir) { return num(l.compact((dir + "/pack/").c_str())); };
    auto is = [](std::string bytes) { return [bytes](D) { return std::optional<std::string>(bytes); }; };
    return {
        {"add to several entries", s, add("src.txt"), "5", is(le32(4) + s_tail + hello), "-3"},
        {"add a large file", s, add("big.src"), "70000", is(le32(4) + s_tail + entry("big.src", big())), "-3"},
        {"add to the empty archive", le32(0), add("src.txt"), "5", is(le32(1) + hello), "-3"},
        {"add creating the archive", std::nullopt, add("src.txt"), "5", is(le32(1) + hello), "-3"},
        {"insert in the middle", s, insert("src.txt", 1), "5",
         is(le32(4) + entry("a.txt", "alpha") + hello + entry("big.bin", big()) + entry("c", "")), "-3"},
        {"insert creating the archive", std::nullopt, insert("src.txt", 0), "5", is(le32(1) + hello), "-3"},
        {"insert beyond the entries", s, insert("src.txt", 9), "-3", none, "-3"},
        {"remove the large entry", s, remove(1), "big.bin", is(archive({{"a.txt", "alpha"}, {"c", ""}})), ""},
        {"remove the only entry", archive({{"only", "x"}}), remove(0), "only", is(le32(0)), ""},
        {"remove from the empty archive", le32(0), remove(0), "", none, ""},
        {"remove from a missing archive", std::nullopt, remove(0), "", none, ""},
        {"pack into several entries", s, compact, "2",
         [s_tail](D dir) { return std::optional<std::string>(le32(5) + s_tail + packed_entries(dir)); }, "-3"},
        {"pack creating the archive", std::nullopt, compact, "2",
         [](D dir) { return std::optional<std::string>(le32(2) + packed_entries(dir)); }, "-3"},
        {"encrypt several entries", s, [](const Api& l, D) { return num(l.encrypt(7)); }, "1",
         none, "-3"},
        {"decrypt the empty archive", le32(0), [](const Api& l, D) { return num(l.decrypt(-300)); }, "1",
         none, "-3"},
        {"encrypt a missing archive", std::nullopt, [](const Api& l, D) { return num(l.encrypt(7)); }, "-3",
         none, "-3"},
    };
}

// A test run for each case, in a directory holding the sources the calls
// read.
class ChangeCaseTest : public ArchiveTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        stage_sources(dir());
    }

    // The archive as the case starts, and no work file.
    void reset() {
        std::filesystem::remove(arc() + "1");
        if (GetParam().before)
            write_file(arc(), *GetParam().before);
        else
            std::filesystem::remove(arc());
        lib().set(arc().c_str());
    }
};

}  // namespace pq::reliability
