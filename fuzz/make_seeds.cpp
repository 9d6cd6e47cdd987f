// Writes the seed corpus: small valid archives of the shapes the library
// writes, plus a few that sit right at the edges of the format. Usage:
//   pelquor_fuzz_seeds DIRECTORY
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Writes the 32-bit value's bits low byte first, as the format stores numbers: 5 becomes 05 00 00
// 00 and -1 becomes FF FF FF FF.
std::string le32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return s;
}

// One record: a single name-length byte, the name, the data size as le32, then the data;
// entry("a.txt", "abc") is 1 + 5 + 4 + 3 = 13 bytes. The length byte keeps only the low 8 bits of
// the name's size, so 255 is the longest name it can state.
std::string entry(const std::string& name, const std::string& data) {
    return std::string(1, static_cast<char>(name.size())) + name + le32(static_cast<std::int32_t>(data.size())) +
           data;
}

// The count comes from the list itself, so every seed's header agrees with its records; the worked
// example is 4 + 13 = 17 bytes.
std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string s = le32(static_cast<std::int32_t>(entries.size()));
    for (const auto& [name, data] : entries) s += entry(name, data);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    std::string binary(300, '\0');
    // Byte i is i * 13 cut to 8 bits, so the 300 bytes hold varied values, starting with a zero
    // byte.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 13);
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"empty", le32(0)},
        {"worked-example", archive({{"a.txt", "abc"}})},
        {"three", archive({{"a.txt", "alpha"}, {"b.txt", ""}, {"c.bin", binary}})},
        {"duplicates", archive({{"a", "1"}, {"b", "22"}, {"a", "333"}})},
        {"empty-name", archive({{"", "nameless"}, {"x", "y"}})},
        {"longest-name", archive({{std::string(255, 'n'), "data"}})},
        {"dot-names", archive({{".hidden", "h"}, {"..x", "x"}})},
        {"many-small", archive({{"0", ""}, {"1", "1"}, {"2", "22"}, {"3", "333"}, {"4", "4444"},
                                {"5", "55555"}, {"6", ""}, {"7", "7"}})},
    };
    for (const auto& [name, bytes] : seeds) {
        // Truncating replaces a seed of the same name when the corpus directory is written again.
        std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open also leaves the stream failed, so this one test covers both the open and
        // the write.
        if (!f) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
            return 1;
        }
    }
    return 0;
}
