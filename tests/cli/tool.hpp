// The pelquor tool run as a separate process in a test's own directory, and
// the checks its tests make of what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "tests/support/files.hpp"

namespace pq {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "status " << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

class Cli : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        // A small tree: text, binary with NUL bytes, an empty file, a hidden
        // file; a subdirectory elsewhere for the cases that need one.
        fs::create_directories(at("tree"));
        tree_ = {{"a.txt", "alpha\n"},
                 {"b.bin", std::string("\x00\x01\xff\x00zz", 6)},
                 {"empty", ""},
                 {".hidden", "h"}};
        for (const auto& [name, data] : tree_) write_file(at("tree/" + name), data);
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove(dir() + ".out", ec);
        fs::remove(dir() + ".err", ec);
        ArchiveTest::TearDown();
    }

    // Runs the tool in the test's directory. in_child, when given, runs in
    // the new process just before the tool starts, its standard output and
    // error already going to the files that Result reads (to close a
    // descriptor, or to become another user); it returns false when it
    // cannot do its part.
    Result run(const std::vector<std::string>& args, const std::function<bool()>& in_child = {}) const {
        std::string out_path = dir() + ".out", err_path = dir() + ".err";
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || chdir(dir().c_str()) != 0) _exit(120);
            dup2(out, 1);
            dup2(err, 2);
            if (out > 2) close(out);
            if (err > 2) close(err);
            if (in_child && !in_child()) _exit(122);
            std::vector<char*> argv{const_cast<char*>(PELQUOR_TOOL)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(PELQUOR_TOOL, argv.data());
            _exit(121);
        }
        Result r;
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid) return r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    // The archive holding the tree's files in this order.
    std::string tree_archive(const std::vector<std::string>& names) const {
        std::vector<std::pair<std::string, std::string>> entries;
        for (const std::string& n : names) entries.emplace_back(n, tree_.at(n));
        return archive(entries);
    }

    // Parses `list` output into name -> (index, size).
    static std::map<std::string, std::pair<int, int>> parse_list(const std::string& out) {
        std::map<std::string, std::pair<int, int>> m;
        for (const std::string& l : lines(out)) {
            std::istringstream in(l);
            int index = -1, size = -1;
            std::string name;
            in >> index >> size;
            in.ignore(2);
            std::getline(in, name);
            m[name] = {index, size};
        }
        return m;
    }

    std::map<std::string, std::string> tree_;
};

inline ::testing::AssertionResult succeeded(const Result& r) {
    if (r.status == 0 && r.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r;
}

// One line on stderr, "pelquor: " and the text, nothing on stdout.
inline ::testing::AssertionResult failed_with(const Result& r, int status, const std::string& text) {
    if (r.status == status && r.out.empty() && lines(r.err).size() == 1 && r.err.rfind("pelquor: ", 0) == 0 &&
        r.err.find(text) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected status " << status << " and one error line with \"" << text
                                         << "\"\n"
                                         << r;
}

// A test case's name from its description.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string n = info.param.what;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

}  // namespace pq
