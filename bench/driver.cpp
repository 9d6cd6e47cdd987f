// The benchmark driver: one small program per measured case, so that
// hyperfine can time a call of the library side by side with cp and tar.
// Each timed subcommand makes the calls through the exports of
// libpelquor.so, checks every result, and exits non-zero on any failure, so
// a failing call can never pass for a fast one. The other subcommands make
// the data and put it back between runs; they are never timed.
//
//   pelquor_bench add ARCHIVE FILE             _add, expects FILE's size back
//   pelquor_bench compact ARCHIVE DIR/ N       _compact, expects N entries
//   pelquor_bench extract ARCHIVE DIR/ N       _extract, expects N entries
//   pelquor_bench list ARCHIVE N SIZE          _count, then _name(i), _size(i)
//                                              for every i; every size is SIZE
//   pelquor_bench numb ARCHIVE NAME INDEX      _numb(NAME) must be INDEX
//   pelquor_bench last-name ARCHIVE            prints _name(_count() - 1)
//   pelquor_bench names ARCHIVE                prints every _name(i) in order
//                                              (so that tar can hold the same
//                                              files in the same order)
//   pelquor_bench gen-files DIR N SIZE [SEED]  N files f000000.. of SIZE bytes;
//                                              another SEED gives the same
//                                              names other bytes (the old files
//                                              an extraction replaces)
//   pelquor_bench gen-named DIR NAMES SIZE SEED  one file of SIZE bytes per line
//                                              of the file NAMES, made in that
//                                              order (the outputs of an earlier
//                                              extraction, with other bytes)
//   pelquor_bench gen-archive ARCHIVE N SIZE   an archive of N entries e000000..
//   pelquor_bench truncate ARCHIVE LENGTH N    cuts the archive back to LENGTH
//                                              bytes and N entries (undoes _add)
//   pelquor_bench none                         loads the library, calls nothing
//                                              (the baseline of the peak memory)
//   pelquor_bench pread-walk FILE STRIDE REPS  reads 512 bytes at every STRIDE
//                                              bytes of FILE, REPS times over
//   pelquor_bench map-walk FILE STRIDE REPS    touches one byte at every STRIDE
//                                              bytes of FILE mapped, REPS times
//   (these two call no export: timed by hyperfine, they give what one system
//   call or one page fault costs on the machine)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pelquor.h"

namespace {

// hyperfine hides what a timed command prints, so a failure is also logged
// to the file PELQUOR_BENCH_LOG names, when it is set.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "pelquor_bench: %s\n", what.c_str());
    if (const char* log = std::getenv("PELQUOR_BENCH_LOG")) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "pelquor_bench: %s\n", what.c_str());
            std::fclose(f);
        }
    }
    std::exit(1);
}

long number(const char* s) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0') die(std::string("not a number: ") + s);
    return v;
}

void select(const char* archive) {
    if (_set(archive) != 1) die(std::string("_set failed for ") + archive);
}

// Bytes that do not repeat within a file and differ between files.
void fill_bytes(std::vector<unsigned char>& buf, std::uint64_t seed) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (unsigned char& b : buf) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<unsigned char>(x >> 32);
    }
}

void write_all(int fd, const unsigned char* p, std::size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("cannot write " + path + ": " + std::strerror(errno));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::string numbered(char prefix, long k) {
    char name[32];
    std::snprintf(name, sizeof name, "%c%06ld", prefix, k);
    return name;
}

void put_le32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Files named by `names`, made in that order: the order decides where the
// system places them, and so what replacing them later costs.
int make_files(const std::string& dir, const std::vector<std::string>& names, long size, long seed) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make " + dir);
    std::vector<unsigned char> buf(static_cast<std::size_t>(size));
    for (std::size_t k = 0; k < names.size(); ++k) {
        std::string path = dir + "/" + names[k];
        fill_bytes(buf, static_cast<std::uint64_t>(static_cast<long>(k) + seed));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die("cannot create " + path);
        write_all(fd, buf.data(), buf.size(), path);
        ::close(fd);
    }
    return 0;
}

// Writes the archive format directly: a 4-byte count, then per entry a name
// length byte, the name, a 4-byte size and the data.
int gen_files(const std::string& dir, long n, long size, long seed) {
    std::vector<std::string> names;
    for (long k = 0; k < n; ++k) names.push_back(numbered('f', k));
    return make_files(dir, names, size, seed);
}

// The names of a file of lines, in order.
std::vector<std::string> read_lines(const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) die(std::string("cannot read ") + path);
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
        } else if (!line.empty()) {
            lines.push_back(line);
            line.clear();
        }
    }
    std::fclose(f);
    if (!line.empty()) lines.push_back(line);
    return lines;
}

int gen_archive(const std::string& path, long n, long size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path);
    unsigned char head[4];
    put_le32(head, static_cast<std::uint32_t>(n));
    write_all(fd, head, 4, path);
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    for (long k = 0; k < n; ++k) {
        std::string name = numbered('e', k);
        std::vector<unsigned char> rec(1 + name.size() + 4);
        rec[0] = static_cast<unsigned char>(name.size());
        std::memcpy(rec.data() + 1, name.data(), name.size());
        put_le32(rec.data() + 1 + name.size(), static_cast<std::uint32_t>(size));
        write_all(fd, rec.data(), rec.size(), path);
        fill_bytes(data, static_cast<std::uint64_t>(k) + 1000000);
        write_all(fd, data.data(), data.size(), path);
    }
    if (::close(fd) != 0) die("cannot close " + path);
    return 0;
}

int truncate_archive(const std::string& path, long length, long n) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    if (::ftruncate(fd, length) != 0) die("cannot truncate " + path);
    unsigned char head[4];
    put_le32(head, static_cast<std::uint32_t>(n));
    if (::pwrite(fd, head, 4, 0) != 4) die("cannot write " + path);
    ::close(fd);
    return 0;
}

// One system call or one page fault per STRIDE bytes; the sum of the bytes
// touched is printed, so that the touches cannot be optimised away.
int walk_file(const std::string& path, long stride, long reps, bool mapped) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || stride <= 0) die("cannot walk " + path);
    auto size = static_cast<std::size_t>(st.st_size);
    auto step = static_cast<std::size_t>(stride);
    unsigned long sum = 0;
    unsigned char buf[512];
    for (long r = 0; r < reps; ++r) {
        if (mapped) {
            void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (m == MAP_FAILED) die("cannot map " + path);
            const auto* p = static_cast<const unsigned char*>(m);
            for (std::size_t at = 0; at < size; at += step) sum += p[at];
            ::munmap(m, size);
        } else {
            for (std::size_t at = 0; at < size; at += step) {
                if (::pread(fd, buf, sizeof buf, static_cast<off_t>(at)) <= 0) die("cannot read " + path);
                sum += buf[0];
            }
        }
    }
    ::close(fd);
    std::printf("%lu\n", sum);
    return 0;
}

long file_size(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) die(std::string("cannot stat ") + path);
    return static_cast<long>(st.st_size);
}

int run(int argc, char** argv) {
    if (argc < 2) die("usage: see the head of bench/driver.cpp");
    std::string cmd = argv[1];
    auto need = [&](int n) {
        if (argc < n + 2) die("too few arguments for " + cmd);
    };

    if (cmd == "add") {
        need(2);
        select(argv[2]);
        double got = _add(argv[3]);
        if (got != static_cast<double>(file_size(argv[3]))) die("_add returned " + std::to_string(got));
        return 0;
    }
    if (cmd == "compact" || cmd == "extract") {
        need(3);
        select(argv[2]);
        double got = cmd == "compact" ? _compact(argv[3]) : _extract(argv[3]);
        if (got != static_cast<double>(number(argv[4])))
            die("_" + cmd + " returned " + std::to_string(got));
        return 0;
    }
    if (cmd == "list") {
        need(3);
        select(argv[2]);
        long n = number(argv[3]);
        double size = static_cast<double>(number(argv[4]));
        if (_count() != static_cast<double>(n)) die("_count returned " + std::to_string(_count()));
        for (long i = 0; i < n; ++i) {
            if (_name(static_cast<double>(i))[0] == '\0') die("_name failed at " + std::to_string(i));
            if (_size(static_cast<double>(i)) != size) die("_size failed at " + std::to_string(i));
        }
        return 0;
    }
    if (cmd == "numb") {
        need(3);
        select(argv[2]);
        double got = _numb(argv[3]);
        if (got != static_cast<double>(number(argv[4]))) die("_numb returned " + std::to_string(got));
        return 0;
    }
    if (cmd == "last-name") {
        need(1);
        select(argv[2]);
        double n = _count();
        if (n < 1) die("the archive holds no entries");
        std::printf("%s\n", _name(n - 1));
        return 0;
    }
    if (cmd == "names") {
        need(1);
        select(argv[2]);
        double n = _count();
        for (double i = 0; i < n; ++i) {
            const char* name = _name(i);
            if (!*name) die("_name failed at " + std::to_string(i));
            std::printf("%s\n", name);
        }
        return 0;
    }
    if (cmd == "gen-files") {
        need(3);
        return gen_files(argv[2], number(argv[3]), number(argv[4]), argc > 5 ? number(argv[5]) : 0);
    }
    if (cmd == "gen-named") {
        need(4);
        return make_files(argv[2], read_lines(argv[3]), number(argv[4]), number(argv[5]));
    }
    if (cmd == "gen-archive") {
        need(3);
        return gen_archive(argv[2], number(argv[3]), number(argv[4]));
    }
    if (cmd == "truncate") {
        need(3);
        return truncate_archive(argv[2], number(argv[3]), number(argv[4]));
    }
    if (cmd == "none") return 0;
    if (cmd == "pread-walk" || cmd == "map-walk") {
        need(3);
        return walk_file(argv[2], number(argv[3]), number(argv[4]), cmd == "map-walk");
    }
    die("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
