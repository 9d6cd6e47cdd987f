/*
 * Builds archive bytes the way the library writes them: a little-endian 32-bit count, then for
 * each entry a one-byte name length, the name, a little-endian 32-bit data size and the data. The
 * fixture gives each test a scratch directory and selects test.pq inside it as the library's
 * archive. The holds and missing checks treat the path with "1" appended as the work file and fail
 * if it is left behind.
 */
#include "tests/support/files.hpp"

namespace pq {

std::string le32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    std::string s(4, '\0');
    // Byte i takes bits 8i to 8i+7, so 0x01020304 becomes 04 03 02 01; a negative value goes
    // through the unsigned cast as two's complement.
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return s;
}

std::string raw_entry(std::uint8_t name_length, const std::string& name, std::int32_t data_size,
                      const std::string& data) {
    return std::string(1, static_cast<char>(name_length)) + name + le32(data_size) + data;
}

std::string entry(const std::string& name, const std::string& data) {
    // The length is cut to one byte, so a 300-byte name is written with length 44.
    return raw_entry(static_cast<std::uint8_t>(name.size()), name, static_cast<std::int32_t>(data.size()), data);
}

std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string s = le32(static_cast<std::int32_t>(entries.size()));
    for (const auto& [name, data] : entries) s += entry(name, data);
    return s;
}

void ArchiveTest::SetUp() {
    dir_ = make_scratch_dir();
    // The archive path is selected even before any bytes are written there.
    lib().set(arc().c_str());
}

void ArchiveTest::TearDown() {
    // The selection is cleared before the directory behind it is removed.
    lib().set("");
    remove_scratch_dir(dir_);
}

void ArchiveTest::use_archive(const std::string& bytes) {
    write_file(arc(), bytes);
    lib().set(arc().c_str());
}

::testing::AssertionResult holds(const std::string& path, const std::string& bytes) {
    if (!file_exists(path)) return ::testing::AssertionFailure() << path << " is missing";
    std::string have = read_file(path);
    if (have != bytes) {
        auto hex = [](const std::string& s) {
            std::string out;
            const char* digits = "0123456789abcdef";
            // At most the first 64 bytes are shown, two hex digits and a space each, with "..."
            // when more follow.
            for (std::size_t i = 0; i < s.size() && i < 64; ++i) {
                out += digits[(static_cast<unsigned char>(s[i]) >> 4) & 0xF];
                out += digits[static_cast<unsigned char>(s[i]) & 0xF];
                out += ' ';
            }
            if (s.size() > 64) out += "...";
            return out;
        };
        return ::testing::AssertionFailure() << path << " holds " << have.size() << " bytes [" << hex(have)
                                             << "], expected " << bytes.size() << " bytes [" << hex(bytes) << "]";
    }
    // Checked only once the bytes match.
    if (file_exists(path + "1")) return ::testing::AssertionFailure() << "a work file is left: " << path << "1";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult missing(const std::string& path) {
    if (file_exists(path)) return ::testing::AssertionFailure() << path << " exists";
    if (file_exists(path + "1")) return ::testing::AssertionFailure() << path << "1 exists";
    return ::testing::AssertionSuccess();
}

}  // namespace pq
