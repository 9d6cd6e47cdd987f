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
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/scratch.hpp"
#include "pelquor.h"

namespace {

std::string g_root;     // this process's scratch directory
std::string g_archive;  // the archive under test
std::string g_work;     // its work file
std::string g_out;      // where extraction writes (also the current directory)
std::string g_out_dir;  // the same with '/': extraction keeps the stored names
std::string g_out_file; // a file in it: a fetch writes there under this name
std::string g_small;    // a 3-byte file to add
std::string g_large;    // a file large enough for the kernel's copy path
std::string g_pack_dir; // a directory of two files for packing, with '/'
// The entries that adding g_small and g_large stores.
std::string g_small_entry;
std::string g_large_entry;
// The archive as the calls left it, read back into the same memory for
// every input.
std::string g_now;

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

// The count a change must leave: never one that the signed 32-bit field
// cannot hold, so a change that would wrap it has to fail.
std::int64_t plus(std::int32_t count, std::int32_t delta) { return std::int64_t{count} + delta; }

bool failed(double r) { return r == -3; }
bool failed(const char* r) {
    if (r == nullptr) finding("a string export returned a null pointer");
    return r[0] == '\0';
}

void expect_no_work_file(const char* after) {
    if (present(g_work)) finding("a work file is left after", after);
}

// The archive's bytes now, in g_now.
const std::string& archive_now(const char* after) {
    if (!read_file(g_archive, g_now)) finding("the archive is gone after", after);
    expect_no_work_file(after);
    return g_now;
}

// The archive must hold exactly these bytes.
void expect_archive(const std::string& bytes, const char* after) {
    if (archive_now(after) != bytes) finding("the archive changed after", after);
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

void read_exports(const std::string& bytes, const std::array<double, 6>& indexes) {
    _set(g_archive.c_str());
    double count = _count();
    if (bytes.size() < 4 && count != -1) finding("_count of a short file is not -1");
    if (bytes.size() >= 4 && count != count_of(bytes)) finding("_count is not the stored count");

    std::string first = _name(0);
    for (double i : indexes) {
        (void)failed(_name(i));
        (void)_size(i);
        (void)failed(_fetch(g_out_dir.c_str(), i));
        (void)failed(_fetch(g_out_file.c_str(), i));
        in_out_dir([&] { (void)failed(_fetch("", i)); });
    }
    (void)_numb("");
    (void)_numb(nullptr);
    // The first entry's name finds the first entry, unless the count says
    // there are no entries, or the name holds a NUL and came back cut short.
    bool whole = bytes.size() > 4 && first.size() == static_cast<unsigned char>(bytes[4]);
    double found = _numb(first.c_str());
    if (count > 0 && whole && found != 0) finding("_numb does not find the first entry by the name _name gave");
    (void)_extract(g_out_dir.c_str());
    in_out_dir([&] {
        (void)_extract("");
        (void)_extract(nullptr);
    });
    expect_archive(bytes, "a read export");
    scratch::clear_dir(g_out);
}

// Runs one changing export on a fresh copy. When it succeeds, the archive
// afterwards is left in g_now; when it fails, the archive must be unchanged.
template <typename Call>
bool change(const std::string& bytes, const char* what, Call call) {
    write_file(g_archive, bytes);
    _set(g_archive.c_str());
    if (call()) {
        if (!scratch::survives_power_loss(g_archive, archive_now(what))) finding("a power loss can undo", what);
        return true;
    }
    expect_archive(bytes, what);
    return false;
}

// Whether b is a with `piece` put in at one offset at or after 4, the
// header aside. Only offsets where a's bytes before it and behind it both
// match can hold it: at most the common prefix of a and b, at least the
// length of b less the piece and the common suffix.
bool is_insert_of(const std::string& a, const std::string& b, const std::string& piece) {
    if (a.size() < 4 || b.size() != a.size() + piece.size()) return false;
    std::size_t prefix = 4;
    while (prefix < a.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - 4 && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
    std::size_t first = b.size() - piece.size() - suffix;
    for (std::size_t p = first < 4 ? 4 : first; p <= prefix; ++p)
        if (b.compare(p, piece.size(), piece) == 0) return true;
    return false;
}

void changing_exports(const std::string& bytes, double index, std::int32_t key, bool large) {
    const std::string& src = large ? g_large : g_small;
    const std::string& src_entry = large ? g_large_entry : g_small_entry;
    const std::string& after = g_now;  // what the last call left, as archive_now() read it

    if (change(bytes, "_add", [&] { return !failed(_add(src.c_str())); })) {
        if (bytes.size() < 4 || after.size() != bytes.size() + src_entry.size() ||
            count_of(after) != plus(count_of(bytes), 1) ||
            after.compare(4, bytes.size() - 4, bytes, 4) != 0 ||
            after.compare(bytes.size(), src_entry.size(), src_entry) != 0)
            finding("_add did not append the entry behind the old ones");
    }

    if (change(bytes, "_insert", [&] { return !failed(_insert(src.c_str(), index)); })) {
        if (after.size() != bytes.size() + src_entry.size() || count_of(after) != plus(count_of(bytes), 1))
            finding("_insert wrote a wrong archive");
        // Cutting the new entry out again must give the old archive back.
        if (!is_insert_of(bytes, after, src_entry)) finding("_insert did not keep the old entries around the new one");
    }

    // _remove reports the removed name, so removing an entry whose name is
    // empty looks like a failure: then the archive is either untouched or
    // shows the removal.
    write_file(g_archive, bytes);
    _set(g_archive.c_str());
    bool removed = !failed(_remove(index));
    (void)archive_now("_remove");
    if (removed || after != bytes) {
        if (count_of(after) != plus(count_of(bytes), -1) || after.size() + 5 > bytes.size() ||
            !is_cut_of(bytes, after))
            finding("_remove did not cut exactly one run out of the archive");
    }

    if (change(bytes, "_compact", [&] { return !failed(_compact(g_pack_dir.c_str())); })) {
        if (count_of(after) != plus(count_of(bytes), 2) ||
            after.compare(4, bytes.size() - 4, bytes, 4) != 0 ||
            after.size() != bytes.size() + entry("p1", "one").size() + entry("p2", "two!").size())
            finding("_compact did not append the two items behind the old entries");
    }

    if (change(bytes, "_encrypt", [&] { return !failed(_encrypt(key)); })) {
        if (after.size() != bytes.size()) finding("_encrypt changed the length");
        if (failed(_decrypt(key))) finding("_decrypt failed after _encrypt");
        if (archive_now("_decrypt") != bytes) finding("_decrypt did not undo _encrypt");
    }
    if (change(bytes, "_decrypt", [&] { return !failed(_decrypt(key)); })) {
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
    g_out_dir = g_out + "/";
    g_out_file = g_out + "/exact";
    g_pack_dir = g_root + "/pack/";
    g_small = g_root + "/small";
    g_large = g_root + "/large";
    scratch::make_dir(g_out);
    scratch::make_dir(g_pack_dir);
    write_file(g_small, "abc");
    g_small_entry = entry("small", "abc");
    std::string large(70000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 8));
    write_file(g_large, large);
    g_large_entry = entry("large", large);
    write_file(g_pack_dir + "p1", "one");
    write_file(g_pack_dir + "p2", "two!");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    // The last byte also picks an index and a key, so that calls reach past
    // the first entries without a separate argument format.
    unsigned pick = size > 0 ? data[size - 1] : 0;
    double index = static_cast<double>(pick % 8);
    const std::array<double, 6> indexes = {0, 1, 2, -1, index, 2147483648.0 + 1};

    scratch::settle();
    std::size_t fds = scratch::open_files();
    write_file(g_archive, bytes);
    read_exports(bytes, indexes);
    scratch::settle();
    changing_exports(bytes, index, static_cast<std::int32_t>(pick) * 37 - 1000, (pick & 0x80) != 0);
    if (scratch::open_files() != fds) finding("a file was left open");
    return 0;
}
