// Fuzz target: arbitrary bytes as an archive, through all 13 exports.
//
// Every read export and extraction runs on the bytes as given; then each
// changing export runs on a fresh copy of them. Besides the sanitizers, the
// target checks what must hold for any input:
//   - read calls and extraction never change the archive;
//   - a changing call that fails leaves the archive byte for byte as it was;
//   - no call leaves a work file or an open file behind;
//   - on the memory disk, a power loss right after a changing call that
//     succeeded leaves its result (the system's disk cannot show that);
//   - a changing call that succeeds produced what it says (the appended entry
//     behind the old ones, one entry cut out, a cipher that undoes itself).
// A broken rule aborts with a message, which the fuzzer records as a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scratch.hpp"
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

}  // namespace

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n*** broken rule: %s %s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace {

using scratch::present;
using scratch::read_file;
using scratch::write_file;

// Extraction with an empty target writes into the current directory: such
// calls run inside the extraction directory.
template <typename Call>
void in_out_dir(Call call) {
    scratch::enter(g_out);
    call();
    scratch::leave();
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
    scratch::clear_dir(g_out);
}

// Runs one changing export on a fresh copy; returns the archive afterwards,
// or checks it is unchanged when the call failed.
template <typename Call>
bool change(const std::string& bytes, const char* what, Call call, std::string& after) {
    write_file(g_archive, bytes);
    _set(g_archive.c_str());
    if (call()) {
        after = archive_now(what);
        if (!scratch::survives_power_loss(g_archive, after)) finding("a power loss can undo", what);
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
    scratch::remove_file(g_archive);
    _set("");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = scratch::make_root();
    g_archive = g_root + "/a.pq";
    g_work = g_archive + "1";
    g_out = g_root + "/out";
    g_pack = g_root + "/pack";
    g_small = g_root + "/small";
    g_large = g_root + "/large";
    scratch::make_dir(g_out);
    scratch::make_dir(g_pack);
    write_file(g_small, "abc");
    g_large_bytes.resize(70000);
    for (std::size_t i = 0; i < g_large_bytes.size(); ++i) g_large_bytes[i] = static_cast<char>(i * 7 + (i >> 8));
    write_file(g_large, g_large_bytes);
    write_file(g_pack + "/p1", "one");
    write_file(g_pack + "/p2", "two!");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // The last byte also picks an index and a key, so that calls reach past
    // the first entries without a separate argument format.
    unsigned pick = size > 0 ? data[size - 1] : 0;
    double index = static_cast<double>(pick % 8);
    std::vector<double> indexes = {0, 1, 2, -1, index, 2147483648.0 + 1};

    scratch::settle();
    std::size_t fds = scratch::open_files();
    write_file(g_archive, bytes);
    read_exports(bytes, indexes);
    scratch::settle();
    changing_exports(bytes, index, static_cast<std::int32_t>(pick) * 37 - 1000, (pick & 0x80) != 0);
    if (scratch::open_files() != fds) finding("a file was left open");
    return 0;
}
