// Scrambling the whole archive file with a numeric key. Every byte, header
// included, gets M(p) * K added (to scramble) or subtracted (to restore),
// modulo 256, where M cycles through three fixed odd multipliers by the
// byte's position p. Odd multipliers are invertible modulo 256, so any key
// that is not a multiple of 256 changes every byte.
#include <algorithm>
#include <array>
#include <memory>

#include "archive/channel.hpp"
#include "archive/rewrite.hpp"

namespace pelquor {

namespace {

// Changing these makes every archive scrambled so far unreadable.
constexpr std::array<int, 3> kMultipliers = {167, 59, 233};

constexpr std::size_t kBlock = 1024 * 1024;

void scramble(const std::string& path, std::int32_t key, int sign) {
    // Only the key's remainder modulo 256 matters: its low byte, read as
    // unsigned, is that remainder for any key, negative ones included.
    auto k = static_cast<unsigned>(static_cast<std::uint32_t>(key) & 0xFFu);
    std::array<unsigned char, 3> delta;
    for (std::size_t i = 0; i < 3; ++i) {
        unsigned m = static_cast<unsigned>(sign * kMultipliers[i]) & 0xFFu;
        delta[i] = static_cast<unsigned char>((m * k) & 0xFFu);
    }

    Rewrite rw(path, Rewrite::Mode::change);
    // At least one byte, so that the end of the file shows as a read of 0.
    const std::size_t block_size =
        static_cast<std::size_t>(std::clamp<std::int64_t>(rw.old().size(), 1, static_cast<std::int64_t>(kBlock)));
    std::unique_ptr<unsigned char[]> block(new unsigned char[block_size]);
    std::size_t phase = 0;  // position modulo 3 of the block's first byte
    for (;;) {
        std::size_t n = rw.old().read_some(block.get(), block_size);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) {
            block[i] = static_cast<unsigned char>(block[i] + delta[phase]);
            phase = phase == 2 ? 0 : phase + 1;
        }
        rw.out().write(block.get(), n);
    }
    rw.commit();
}

}  // namespace

void Archive::encrypt(std::int32_t key) { scramble(path_, key, +1); }

void Archive::decrypt(std::int32_t key) { scramble(path_, key, -1); }

}  // namespace pelquor
