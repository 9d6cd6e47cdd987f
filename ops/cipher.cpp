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
// The bytes are added in runs of whole cycles, each starting where the
// cycle starts: long enough that the compiler adds a run with vector
// instructions instead of a byte, a test and a branch at a time.
constexpr std::size_t kRun = 3 * 64;

void scramble(const std::string& path, std::int32_t key, int sign) {
    platform::CallBudget budget;
    // Only the key's remainder modulo 256 matters: its low byte, read as
    // unsigned, is that remainder for any key, negative ones included.
    auto k = static_cast<unsigned>(static_cast<std::uint32_t>(key) & 0xFFu);
    // What a run adds; two more bytes let it start at any position of the
    // cycle.
    std::array<unsigned char, kRun + 2> delta;
    for (std::size_t i = 0; i < delta.size(); ++i) {
        unsigned m = static_cast<unsigned>(sign * kMultipliers[i % 3]) & 0xFFu;
        delta[i] = static_cast<unsigned char>((m * k) & 0xFFu);
    }

    Rewrite rw(path, Rewrite::Mode::scramble);
    // At least one byte, so that the end of the file shows as a read of 0.
    const std::size_t block_size =
        static_cast<std::size_t>(std::clamp<std::int64_t>(rw.old().size(), 1, static_cast<std::int64_t>(kBlock)));
    // The buffer holds whole runs, zeroed: the last run of a block is added
    // like the others, over bytes that are then not written.
    const std::size_t runs = (block_size + kRun - 1) / kRun;
    std::unique_ptr<unsigned char[]> block(new unsigned char[runs * kRun]());
    std::size_t phase = 0;  // position modulo 3 of the block's first byte
    for (;;) {
        std::size_t n = rw.old().read_some(block.get(), block_size);
        if (n == 0) break;
        // Every run of the block starts at the block's own phase.
        const unsigned char* add = delta.data() + phase;
        for (std::size_t i = 0; i < n; i += kRun)
            for (std::size_t j = 0; j < kRun; ++j) block[i + j] = static_cast<unsigned char>(block[i + j] + add[j]);
        phase = (phase + n) % 3;
        rw.out().write(block.get(), n);
    }
    rw.commit();
}

}  // namespace

void Archive::encrypt(std::int32_t key) { scramble(path_, key, +1); }

void Archive::decrypt(std::int32_t key) { scramble(path_, key, -1); }

}  // namespace pelquor
