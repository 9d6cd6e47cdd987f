// Scrambling and restoring the whole archive file with a numeric key.
#include <limits>

#include "tests/support/files.hpp"

namespace pq {
namespace {

// A few hundred bytes holding every byte value, in an order that is not a
// simple run, behind a real archive header.
std::string sample() {
    std::string data;
    for (int i = 0; i < 300; ++i) data += static_cast<char>((i * 97 + 13) & 0xFF);
    return archive({{"a.txt", "abc"}, {"all-bytes", data}, {"", ""}});
}

// Keys whose whole parts are 0 modulo 256.
const double kNeutralKeys[] = {0, 256, -256, 0.99, -0.99, 512.5, 4294967296.0, 1e300, -1e300};
// Keys that must change every byte, with fractions and the 32-bit wrap.
const double kKeys[] = {1, -1, 7.9, -7.9, 255, 257, 2147483653.0 /* 2^31 + 5 */, 128, 2, -4, 3.5};

class Cipher : public ArchiveTest {
protected:
    // Encrypts the archive holding `bytes` with key and returns the result,
    // checking that the call succeeded and left no work file.
    std::string encrypted(const std::string& bytes, double key) {
        use_archive(bytes);
        EXPECT_EQ(lib().encrypt(key), 1) << key;
        std::string out = read_file(arc());
        EXPECT_FALSE(file_exists(arc() + "1")) << key;
        return out;
    }
};

// Either export undoes the other with the same key.
TEST_F(Cipher, TheSameKeyRestores) {
    const std::string bytes = sample();
    for (bool encrypt_first : {true, false}) {
        auto first = encrypt_first ? lib().encrypt : lib().decrypt;
        auto second = encrypt_first ? lib().decrypt : lib().encrypt;
        for (double key : kKeys) {
            use_archive(bytes);
            ASSERT_EQ(first(key), 1) << key;
            EXPECT_NE(read_file(arc()), bytes) << key;
            ASSERT_EQ(second(key), 1) << key;
            EXPECT_TRUE(holds(arc(), bytes)) << key << (encrypt_first ? " encrypt first" : " decrypt first");
        }
    }
}

TEST_F(Cipher, NeutralKeysLeaveTheBytesButStillRewrite) {
    const std::string bytes = sample();
    for (double key : kNeutralKeys) {
        use_archive(bytes);
        EXPECT_EQ(lib().encrypt(key), 1) << key;
        EXPECT_TRUE(holds(arc(), bytes)) << key;
        EXPECT_EQ(lib().decrypt(key), 1) << key;
        EXPECT_TRUE(holds(arc(), bytes)) << key;
    }
}

TEST_F(Cipher, KeysWithNoWholeNumberActAsZero) {
    const std::string bytes = sample();
    const double inf = std::numeric_limits<double>::infinity();
    for (double key : {inf, -inf, std::numeric_limits<double>::quiet_NaN(), 9223372036854775808.0 /* 2^63 */}) {
        use_archive(bytes);
        EXPECT_EQ(lib().encrypt(key), 1) << key;
        EXPECT_TRUE(holds(arc(), bytes)) << key;
    }
}

TEST_F(Cipher, OnlyTheWholePartModulo256Counts) {
    const std::string bytes = sample();
    struct {
        double a, b;
    } same[] = {
        {7.9, 7},
        {-7.9, -7},
        {-7, 249},
        {1, 257},
        {-1, 255},
        {5, 2147483653.0},        // 2^31 + 5 wraps to -2^31 + 5
        {3, 4294967299.0},        // 2^32 + 3
        {100, 100 + 256 * 1000},
        {0.5, 256},
    };
    for (const auto& c : same) EXPECT_EQ(encrypted(bytes, c.a), encrypted(bytes, c.b)) << c.a << " vs " << c.b;
    EXPECT_NE(encrypted(bytes, 7.9), encrypted(bytes, 8));
    EXPECT_NE(encrypted(bytes, -7.9), encrypted(bytes, -8));
}

TEST_F(Cipher, KeysAdd) {
    const std::string bytes = sample();
    use_archive(bytes);
    ASSERT_EQ(lib().encrypt(3), 1);
    ASSERT_EQ(lib().encrypt(5), 1);
    std::string twice = read_file(arc());
    EXPECT_EQ(twice, encrypted(bytes, 8));
    write_file(arc(), twice);
    ASSERT_EQ(lib().decrypt(8), 1);
    EXPECT_TRUE(holds(arc(), bytes));

    // Scrambling with k and restoring with j leaves the scramble by k - j.
    use_archive(bytes);
    ASSERT_EQ(lib().encrypt(200), 1);
    ASSERT_EQ(lib().decrypt(77), 1);
    EXPECT_EQ(read_file(arc()), encrypted(bytes, 123));
}

// Every multiplier is odd, so any key that is not a multiple of 256 moves
// every byte, at every position of the cycle; the length never changes.
TEST_F(Cipher, EveryByteChangesAndTheLengthStays) {
    const std::string bytes = sample();
    ASSERT_GT(bytes.size(), 300u);
    for (double key : kKeys) {
        for (bool decrypt : {false, true}) {
            use_archive(bytes);
            ASSERT_EQ(decrypt ? lib().decrypt(key) : lib().encrypt(key), 1) << key;
            std::string out = read_file(arc());
            ASSERT_EQ(out.size(), bytes.size()) << key;
            for (std::size_t p = 0; p < bytes.size(); ++p)
                ASSERT_NE(out[p], bytes[p]) << "key " << key << (decrypt ? " decrypt" : " encrypt") << ", position " << p;
        }
    }
}

// The multipliers are part of the archive format: an archive scrambled by
// one build must be restored by another. These bytes are worked out by hand
// from the cycle 167, 59, 233: byte p becomes (b + M(p mod 3) * K) mod 256.
TEST_F(Cipher, KnownScrambles) {
    // Six zero bytes under key 1 show the cycle itself.
    EXPECT_EQ(encrypted(std::string(6, '\0'), 1), std::string("\xa7\x3b\xe9\xa7\x3b\xe9", 6));
    // The worked example (01 00 00 00 05 "a.txt" 03 00 00 00 "abc") under 5:
    // 01 + 167*5 = 836 = 0x44 mod 256, 00 + 59*5 = 295 = 0x27, 00 + 233*5 = 1165 = 0x8d, ...
    const std::string example = archive({{"a.txt", "abc"}});
    const std::string under5("\x44\x27\x8d\x43\x2c\xee\x71\x9b\x05\xb7\x2a\x8d\x43\x27\xee\xa5\x8a", 17);
    EXPECT_EQ(encrypted(example, 5), under5);
    // ... and under -7.9, that is -7.
    const std::string under_minus7("\x70\x63\xa1\x6f\x68\x02\x9d\xd7\x19\xe3\x66\xa1\x6f\x63\x02\xd1\xc6", 17);
    EXPECT_EQ(encrypted(example, -7.9), under_minus7);

    use_archive(under5);
    ASSERT_EQ(lib().decrypt(5), 1);
    EXPECT_TRUE(holds(arc(), example));
}

TEST_F(Cipher, ScrambledArchiveIsUnreadableUntilRestored) {
    const std::string bytes = archive({{"a.txt", "abc"}, {"b", "x"}});
    use_archive(bytes);
    ASSERT_EQ(lib().count(), 2);
    ASSERT_EQ(lib().encrypt(1), 1);
    EXPECT_NE(lib().count(), 2);
    EXPECT_STRNE(lib().name(0), "a.txt");
    ASSERT_EQ(lib().decrypt(1), 1);
    EXPECT_EQ(lib().count(), 2);
    EXPECT_STREQ(lib().name(1), "b");
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Cipher, TinyFilesKeepTheirLength) {
    for (const std::string& bytes : {le32(0), std::string(), std::string("\x01", 1), std::string("xyz")}) {
        for (double key : {1.0, 255.0, -7.9}) {
            std::string out = encrypted(bytes, key);
            EXPECT_EQ(out.size(), bytes.size()) << key;
            if (!bytes.empty()) {
                EXPECT_NE(out, bytes) << key;
            }
            ASSERT_EQ(lib().decrypt(key), 1);
            EXPECT_TRUE(holds(arc(), bytes)) << key;
        }
    }
}

TEST_F(Cipher, LargeArchiveRoundTrip) {
    // Larger than any one block the cipher reads, and not a multiple of 3,
    // so the cycle has to run on across block boundaries.
    std::string data;
    for (int i = 0; i < 3 * 1024 * 1024 + 11; ++i) data += static_cast<char>((i ^ (i >> 9)) & 0xFF);
    const std::string bytes = archive({{"big", data}});
    use_archive(bytes);
    ASSERT_EQ(lib().encrypt(5), 1);
    std::string out = read_file(arc());
    ASSERT_EQ(out.size(), bytes.size());
    const int m[3] = {167, 59, 233};
    std::size_t wrong = 0;
    for (std::size_t p = 0; p < bytes.size(); ++p) {
        auto want = static_cast<unsigned char>((static_cast<unsigned char>(bytes[p]) + m[p % 3] * 5) & 0xFF);
        if (static_cast<unsigned char>(out[p]) != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    ASSERT_EQ(lib().decrypt(5), 1);
    EXPECT_TRUE(holds(arc(), bytes));
}

// ---- failures ----

TEST_F(Cipher, MissingArchiveStaysMissing) {
    EXPECT_EQ(lib().encrypt(5), -3);
    EXPECT_EQ(lib().decrypt(5), -3);
    EXPECT_EQ(lib().encrypt(0), -3);
    EXPECT_TRUE(missing(arc()));
}

TEST_F(Cipher, ReadOnlyArchiveIsUnchanged) {
    const std::string bytes = sample();
    use_archive(bytes);
    make_read_only(arc());
    EXPECT_EQ(lib().encrypt(5), -3);
    EXPECT_EQ(lib().decrypt(5), -3);
    make_writable(arc());
    EXPECT_TRUE(holds(arc(), bytes));
}

TEST_F(Cipher, ArchiveHeldOpenElsewhereIsUnchanged) {
    const std::string bytes = sample();
    use_archive(bytes);
    {
        HeldOpen other(arc());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(lib().encrypt(5), -3);
        EXPECT_EQ(lib().decrypt(5), -3);
    }
    EXPECT_TRUE(holds(arc(), bytes));
    // Once free, it scrambles as usual.
    EXPECT_EQ(lib().encrypt(5), 1);
    EXPECT_NE(read_file(arc()), bytes);
}

TEST_F(Cipher, ArchiveThatIsADirectory) {
    lib().set(dir().c_str());
    EXPECT_EQ(lib().encrypt(5), -3);
    EXPECT_EQ(lib().decrypt(5), -3);
    EXPECT_FALSE(file_exists(dir() + "1"));
}

TEST_F(Cipher, LeftOverWorkFileBlocksIt) {
    const std::string bytes = sample();
    use_archive(bytes);
    write_file(arc() + "1", "left over");
    EXPECT_EQ(lib().encrypt(5), -3);
    EXPECT_EQ(lib().decrypt(5), -3);
    EXPECT_EQ(read_file(arc()), bytes);
    EXPECT_EQ(read_file(arc() + "1"), "left over");
}

}  // namespace
}  // namespace pq
