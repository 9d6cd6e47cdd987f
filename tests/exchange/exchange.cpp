// Archives move between builds unchanged: the Linux library and PELQUOR.dll
// each write archives (plain and scrambled) into a shared directory, and each
// reads, unscrambles and extracts the other's, byte for byte.
//
//   pelquor_exchange write <dir> <tag>   writes <tag>-plain.pq, the scrambled
//                                        <tag>-key*.pq and their sources
//   pelquor_exchange check <dir> <tag>   checks what `write <tag>` left there
//
// Both subcommands use nothing but the 13 exports; the expected bytes are
// computed here from the format, not taken from either build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/api.hpp"

namespace fs = std::filesystem;

namespace {

const pq::Api& lib() { return pq::api(); }

// ---- the fixed contents ----

struct File {
    std::string name;
    std::string data;
};

// Every byte value, an empty file, line ends of both kinds, and a file large
// enough to go through the bulk copy.
std::vector<File> sources() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    std::string text;
    for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
    std::string big(300000, '\0');
    std::uint32_t x = 12345;
    for (char& c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return {{"empty.bin", ""}, {"bytes.bin", bytes}, {"big.bin", big}, {"text.txt", text}, {"name with spaces.dat", "ok"}};
}

// The archive the write steps below must produce: the files in this order.
std::string expected_archive() {
    auto le32 = [](std::uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    std::vector<File> files = sources();
    std::string a = le32(static_cast<std::uint32_t>(files.size()));
    for (const File& f : files)
        a += std::string(1, static_cast<char>(f.name.size())) + f.name + le32(static_cast<std::uint32_t>(f.data.size())) +
             f.data;
    return a;
}

const std::pair<const char*, double> kKeys[] = {{"key1", 1234567.0}, {"key2", -3.7}};

// ---- files ----

std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "<cannot read " + path + ">";
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

// Joins with the separator the directory argument already uses.
std::string join(const std::string& dir, const std::string& name) {
    char sep = dir.find('\\') != std::string::npos ? '\\' : '/';
    return dir.back() == sep ? dir + name : dir + sep + name;
}

void fresh_dir(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path);
}

// ---- checks ----

int failures = 0;
int checks = 0;

void expect(bool ok, const std::string& what) {
    ++checks;
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
}

template <typename A, typename B>
void expect_eq(const A& have, const B& want, const std::string& what) {
    expect(have == want, what);
}

void expect_bytes(const std::string& path, const std::string& want, const std::string& what) {
    std::string have = read_bytes(path);
    expect(have == want, what + ": " + path + " holds " + std::to_string(have.size()) + " bytes, expected " +
                             std::to_string(want.size()) + (have.size() == want.size() ? " (other bytes)" : ""));
}

// ---- the two sides ----

void write_side(const std::string& dir, const std::string& tag) {
    std::string src = join(dir, tag + "-src");
    std::string one = join(dir, tag + "-one");
    fresh_dir(src);
    fresh_dir(one);
    std::vector<File> files = sources();
    for (const File& f : files) write_bytes(join(src, f.name), f.data);
    write_bytes(join(one, "big.bin"), files[2].data);
    write_bytes(join(src, "gone.txt"), "removed again");

    // Every changing export takes part: bytes.bin, then empty.bin inserted
    // before it, big.bin packed from a directory of its own, text.txt, a file
    // removed again, and the last file inserted at the end.
    std::string plain = join(dir, tag + "-plain.pq");
    std::error_code ec;
    fs::remove(plain, ec);
    lib().set(plain.c_str());
    expect_eq(lib().add(join(src, "bytes.bin").c_str()), 256, "add bytes.bin");
    expect_eq(lib().insert(join(src, "empty.bin").c_str(), 0), 0, "insert empty.bin");
    expect_eq(lib().compact(join(one, "").c_str()), 1, "pack the directory holding big.bin");
    expect_eq(lib().add(join(src, "text.txt").c_str()), static_cast<double>(files[3].data.size()), "add text.txt");
    expect_eq(lib().add(join(src, "gone.txt").c_str()), 13, "add gone.txt");
    expect_eq(std::string(lib().remove(4)), std::string("gone.txt"), "remove gone.txt");
    expect_eq(lib().insert(join(src, "name with spaces.dat").c_str(), 4), 2, "insert at the end");
    expect_bytes(plain, expected_archive(), "the archive written");

    for (const auto& [name, key] : kKeys) {
        std::string scrambled = join(dir, tag + "-" + name + ".pq");
        write_bytes(scrambled, read_bytes(plain));
        lib().set(scrambled.c_str());
        expect_eq(lib().encrypt(key), 1, std::string("encrypt with ") + name);
        expect(read_bytes(scrambled) != expected_archive(), std::string("scrambling changed the bytes, ") + name);
    }
}

void check_side(const std::string& dir, const std::string& tag) {
    std::string plain = join(dir, tag + "-plain.pq");
    std::string want = expected_archive();
    std::vector<File> files = sources();
    expect_bytes(plain, want, "the other build's archive");

    // Listing, lookup and extraction of the other build's archive.
    lib().set(plain.c_str());
    expect_eq(lib().count(), static_cast<double>(files.size()), "count");
    for (std::size_t i = 0; i < files.size(); ++i) {
        double k = static_cast<double>(i);
        expect_eq(std::string(lib().name(k)), files[i].name, "name " + std::to_string(i));
        expect_eq(lib().size(k), static_cast<double>(files[i].data.size()), "size " + std::to_string(i));
        expect_eq(lib().numb(files[i].name.c_str()), k, "numb " + files[i].name);
    }
    std::string out = join(dir, tag + "-extracted");
    fresh_dir(out);
    expect_eq(lib().extract(join(out, "").c_str()), static_cast<double>(files.size()), "extract");
    for (const File& f : files) expect_bytes(join(out, f.name), f.data, "extracted " + f.name);
    std::string fetched = join(out, "fetched.bin");
    expect_eq(std::string(lib().fetch(fetched.c_str(), 2)), std::string("big.bin"), "fetch big.bin");
    expect_bytes(fetched, files[2].data, "fetched big.bin");
    expect_bytes(plain, want, "the other build's archive after reading");

    for (const auto& [name, key] : kKeys) {
        std::string theirs = join(dir, tag + "-" + name + ".pq");
        std::string scrambled = read_bytes(theirs);
        // Unscrambled here, it is the plain archive again.
        std::string restored = join(out, std::string("restored-") + name + ".pq");
        write_bytes(restored, scrambled);
        lib().set(restored.c_str());
        expect_eq(lib().decrypt(key), 1, std::string("decrypt with ") + name);
        expect_bytes(restored, want, std::string("unscrambled with ") + name);
        std::string again = join(out, std::string("again-") + name);
        fresh_dir(again);
        expect_eq(lib().extract(join(again, "").c_str()), static_cast<double>(files.size()),
                  std::string("extract after decrypt, ") + name);
        for (const File& f : files)
            expect_bytes(join(again, f.name), f.data, std::string("extracted after decrypt ") + f.name);
        // Scrambled here, the plain archive comes out as the other build's.
        std::string mine = join(out, std::string("mine-") + name + ".pq");
        write_bytes(mine, want);
        lib().set(mine.c_str());
        expect_eq(lib().encrypt(key), 1, std::string("encrypt with ") + name);
        expect_bytes(mine, scrambled, std::string("scrambled alike with ") + name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "write" && std::string(argv[1]) != "check")) {
        std::fprintf(stderr, "usage: %s write|check <dir> <tag>\n", argv[0]);
        return 2;
    }
    std::string what = argv[1], dir = argv[2], tag = argv[3];
    try {
        if (what == "write")
            write_side(dir, tag);
        else
            check_side(dir, tag);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAILED: %s\n", e.what());
        ++failures;
    }
    std::printf("exchange %s %s: %d checks, %d failed\n", what.c_str(), tag.c_str(), checks, failures);
    return failures == 0 ? 0 : 1;
}
