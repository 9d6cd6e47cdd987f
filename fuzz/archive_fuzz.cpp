// Fuzz target: arbitrary bytes as an archive, through all 13 exports.
//
// Every read export and extraction runs on the bytes as given; then each
// changing export runs on a fresh copy of them. Besides the sanitizers, the
// target checks what must hold for any input:
//   - read calls and extraction never change the archive;
//   - a changing call that fails leaves the archive byte for byte as it was;
//   - no call leaves a work file or an open file descriptor behind;
//   - a changing call that succeeds produced what it says (the appended entry
//     behind the old ones, one entry cut out, a cipher that undoes itself).
// A broken rule aborts with a message, which the fuzzer records as a finding.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pelquor.h"

namespace {

std::string g_root;     // this process's scratch directory
std::string g_archive;  // the archive under test
std::string g_work;     // its work file
std::string g_out;      // where extraction writes (also the current directory)
std::string g_small;    // a 3-byte file to add
std::string g_large;    // a file large enough for the kernel's copy path
std::string g_pack;     // a directory of two files for packing
std::string g_large_bytes;
int g_home = -1;        // the directory the fuzzer started in


[[noreturn]] void finding(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "\n*** broken rule: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Extraction with an empty target writes into the current directory: such
// calls run inside the extraction directory.
template <typename Call>
void in_out_dir(Call call) {
    if (::chdir(g_out.c_str()) != 0) finding("cannot enter", g_out);
    call();
    if (::fchdir(g_home) != 0) finding("cannot go back to the starting directory");
}

void write_file(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) finding("scratch file cannot be written:", path);
    std::size_t done = 0;
    while (done < bytes.size()) {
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

bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int open_fds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
}

// Empties the extraction directory.
void clear_out() {
    DIR* d = ::opendir(g_out.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) ::unlink((g_out + "/" + n).c_str());
}

std::string le32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return s;
}

std::int32_t count_of(const std::string& bytes) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return static_cast<std::int32_t>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
}

std::string entry(const std::string& name, const std::string& data) {
    return std::string(1, static_cast<char>(name.size())) + name + le32(static_cast<std::int32_t>(data.size())) +
           data;
}

std::int32_t wrapped(std::int32_t count, std::int32_t delta) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(delta));
}

bool failed(double r) { return r == -3; }
bool failed(const char* r) {
    if (r == nullptr) finding("a string export returned a null pointer");
    return r[0] == '\0';
}

void expect_no_work_file(const char* after) {
    if (present(g_work)) finding("a work file is left after", after);
}

// The archive must hold exactly these bytes.
void expect_archive(const std::string& bytes, const char* after) {
    std::string now;
    if (!read_file(g_archive, now)) finding("the archive is gone after", after);
    if (now != bytes) finding("the archive changed after", after);
    expect_no_work_file(after);
}

std::string archive_now(const char* after) {
    std::string now;
    if (!read_file(g_archive, now)) finding("the archive is gone after", after);
    expect_no_work_file(after);
    return now;
}

// Whether b is a with one contiguous run of bytes cut out of it at or after
// offset 4, the header aside.
bool is_cut_of(const std::string& a, const std::string& b) {
    if (b.size() < 4 || b.size() > a.size()) return false;
    std::size_t n = b.size() - 4;
    std::size_t prefix = 0;
    while (prefix < n && a[4 + prefix] == b[4 + prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < n && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
    return prefix + suffix >= n;
}

void read_exports(const std::string& bytes, const std::vector<double>& indexes) {
    _set(g_archive.c_str());
    double count = _count();
    if (bytes.size() < 4 && count != -1) finding("_count of a short file is not -1");
    if (bytes.size() >= 4 && count != count_of(bytes)) finding("_count is not the stored count");

    std::string first = _name(0);
    for (double i : indexes) {
        (void)failed(_name(i));
        (void)_size(i);
        (void)failed(_fetch((g_out + "/").c_str(), i));
        (void)failed(_fetch((g_out + "/exact").c_str(), i));
        in_out_dir([&] { (void)failed(_fetch("", i)); });
    }
    (void)_numb("");
    (void)_numb(nullptr);
    // The first entry's name finds the first entry, unless the count says
    // there are no entries, or the name holds a NUL and came back cut short.
    bool whole = bytes.size() > 4 && first.size() == static_cast<unsigned char>(bytes[4]);
    double found = _numb(first.c_str());
    if (count > 0 && whole && found != 0) finding("_numb does not find the first entry by the name _name gave");
    (void)_extract((g_out + "/").c_str());
    in_out_dir([&] {
        (void)_extract("");
        (void)_extract(nullptr);
    });
    expect_archive(bytes, "a read export");
    clear_out();
}

// Runs one changing export on a fresh copy; returns the archive afterwards,
// or checks it is unchanged when the call failed.
template <typename Call>
bool change(const std::string& bytes, const char* what, Call call, std::string& after) {
    write_file(g_archive, bytes);
    _set(g_archive.c_str());
    if (call()) {
        after = archive_now(what);
        return true;
    }
    expect_archive(bytes, what);
    return false;
}

void changing_exports(const std::string& bytes, double index, std::int32_t key, bool large) {
    const std::string& src = large ? g_large : g_small;
    const std::string src_entry = entry(large ? "large" : "small", large ? g_large_bytes : "abc");
    std::string after;
    double size = 0;

    if (change(bytes, "_add", [&] { return !failed(size = _add(src.c_str())); }, after)) {
        std::string want = le32(wrapped(count_of(bytes), 1)) + bytes.substr(4) + src_entry;
        if (after != want) finding("_add did not append the entry behind the old ones");
    }

    if (change(bytes, "_insert", [&] { return !failed(_insert(src.c_str(), index)); }, after)) {
        if (after.size() != bytes.size() + src_entry.size() || count_of(after) != wrapped(count_of(bytes), 1))
            finding("_insert wrote a wrong archive");
        // Cutting the new entry out again must give the old archive back.
        bool found = false;
        for (std::size_t p = 4; !found && p + src_entry.size() <= after.size(); ++p)
            found = after.compare(p, src_entry.size(), src_entry) == 0 &&
                    after.compare(4, p - 4, bytes, 4, p - 4) == 0 &&
                    after.compare(p + src_entry.size(), std::string::npos, bytes, p) == 0;
        if (!found) finding("_insert did not keep the old entries around the new one");
    }

    // _remove reports the removed name, so removing an entry whose name is
    // empty looks like a failure: then the archive is either untouched or
    // shows the removal.
    write_file(g_archive, bytes);
    _set(g_archive.c_str());
    bool removed = !failed(_remove(index));
    after = archive_now("_remove");
    if (removed || after != bytes) {
        if (count_of(after) != wrapped(count_of(bytes), -1) || after.size() + 5 > bytes.size() ||
            !is_cut_of(bytes, after))
            finding("_remove did not cut exactly one run out of the archive");
    }

    if (change(bytes, "_compact", [&] { return !failed(_compact((g_pack + "/").c_str())); }, after)) {
        if (after.compare(0, 4, le32(wrapped(count_of(bytes), 2))) != 0 ||
            after.compare(4, bytes.size() - 4, bytes, 4) != 0 ||
            after.size() != bytes.size() + entry("p1", "one").size() + entry("p2", "two!").size())
            finding("_compact did not append the two items behind the old entries");
    }

    if (change(bytes, "_encrypt", [&] { return !failed(_encrypt(key)); }, after)) {
        if (after.size() != bytes.size()) finding("_encrypt changed the length");
        if (failed(_decrypt(key))) finding("_decrypt failed after _encrypt");
        if (archive_now("_decrypt") != bytes) finding("_decrypt did not undo _encrypt");
    }
    if (change(bytes, "_decrypt", [&] { return !failed(_decrypt(key)); }, after)) {
        if (failed(_encrypt(key))) finding("_encrypt failed after _decrypt");
        if (archive_now("_encrypt") != bytes) finding("_encrypt did not undo _decrypt");
    }
    ::unlink(g_archive.c_str());
    _set("");
}

void cleanup() {
    if (g_root.empty()) return;
    clear_out();
    for (const std::string& p : {g_archive, g_work, g_small, g_large, g_pack + "/p1", g_pack + "/p2"})
        ::unlink(p.c_str());
    ::rmdir(g_pack.c_str());
    ::rmdir(g_out.c_str());
    ::rmdir(g_root.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : (present("/dev/shm") ? "/dev/shm" : "/tmp");
    std::string templ = base + "/pelquor-fuzz-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) finding("cannot make a scratch directory in", base);
    g_root = buf.data();
    g_archive = g_root + "/a.pq";
    g_work = g_archive + "1";
    g_out = g_root + "/out";
    g_pack = g_root + "/pack";
    g_small = g_root + "/small";
    g_large = g_root + "/large";
    ::mkdir(g_out.c_str(), 0755);
    ::mkdir(g_pack.c_str(), 0755);
    write_file(g_small, "abc");
    g_large_bytes.resize(70000);
    for (std::size_t i = 0; i < g_large_bytes.size(); ++i) g_large_bytes[i] = static_cast<char>(i * 7 + (i >> 8));
    write_file(g_large, g_large_bytes);
    write_file(g_pack + "/p1", "one");
    write_file(g_pack + "/p2", "two!");
    g_home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_home < 0) finding("cannot hold the current directory");
    std::atexit(cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // The last byte also picks an index and a key, so that calls reach past
    // the first entries without a separate argument format.
    unsigned pick = size > 0 ? data[size - 1] : 0;
    double index = static_cast<double>(pick % 8);
    std::vector<double> indexes = {0, 1, 2, -1, index, 2147483648.0 + 1};

    int fds = open_fds();
    write_file(g_archive, bytes);
    read_exports(bytes, indexes);
    changing_exports(bytes, index, static_cast<std::int32_t>(pick) * 37 - 1000, (pick & 0x80) != 0);
    if (open_fds() != fds) finding("a file descriptor was leaked");
    return 0;
}
