// SHA-256 against digests computed with coreutils' sha256sum and stored here.
#include "hub/sha256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the one-shot functions, the init, update and final sequence and the hex encoder against
// stored digests. Inputs are short literals or bytes from two fixed formulas, so no data files are
// needed, but changing a formula makes its stored digests wrong. The one-shot results are compared
// first with known values, and the streaming tests then have to reach the same digests through a
// context, both in pieces of varying size and after an earlier message.
struct digest_case {
    const char * name;
    std::string input;
    const char * hex;
};

// Byte i is (7i + 3) mod 256: 3, 10, 17 and so on, reaching 255 at i = 36 and wrapping to 6 at i =
// 37.
std::string pattern_bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = (char) (uint8_t) ((i * 7 + 3) & 255);
    }
    return s;
}

// Same generator as the one that made the stored digest.
std::vector<uint8_t> lcg_bytes(size_t n) {
    std::vector<uint8_t> out(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The output takes
        // bits 16 to 23, because the lowest bits of such a generator repeat after a short period.
        x = x * 1103515245u + 12345u;
        out[i] = (uint8_t) (x >> 16);
    }
    return out;
}

TEST(Sha256, KnownDigests) {
    // The lengths from 55 to 65 sit around the padding limits. A message is followed by one marker
    // byte and an 8-byte length, so 55 bytes fill a 64-byte block exactly (55 + 1 + 8), 56 need a
    // second block, and 64 leave the padding a block of its own.
    const std::vector<digest_case> cases = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"55 bytes", pattern_bytes(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {"56 bytes", pattern_bytes(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {"63 bytes", pattern_bytes(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {"64 bytes", pattern_bytes(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {"65 bytes", pattern_bytes(65), "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sha256_hex(c.input.data(), c.input.size()), c.hex);

        uint8_t raw[SHA256_DIGEST_SIZE];
        // This compares addresses: the function must return the buffer it was given. The bytes
        // themselves are checked on the next line.
        EXPECT_EQ(sha256_digest(c.input.data(), c.input.size(), raw), raw);
        EXPECT_EQ(common_hex_encode(raw, sizeof(raw)), c.hex);
    }
}

TEST(Sha256, HexIsSixtyFourLowerCaseCharacters) {
    for (size_t n : {0, 1, 31, 200}) {
        const std::string in = pattern_bytes(n);
        const std::string hex = sha256_hex(in.data(), in.size());
        ASSERT_EQ(hex.size(), 64u);
        for (char ch : hex) {
            EXPECT_TRUE(isdigit((unsigned char) ch) || (ch >= 'a' && ch <= 'f')) << hex;
        }
    }
    // Values below 0x10 show that the leading zero of each byte is kept, and a length of zero must
    // give an empty string.
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(common_hex_encode(bytes, sizeof(bytes)), "000fa0ff");
    EXPECT_EQ(common_hex_encode(bytes, 0), "");
}

TEST(Sha256, RandomChunksEqualOneShot) {
    const std::vector<uint8_t> data = lcg_bytes(1u << 20);
    const char * expected = "0c44766520536c6789f1dda2cc2a58dbde70e889119c918e034d2ec0d66e4453";
    // Stops here if the one-shot digest is off, since the rounds below are measured against the
    // same value.
    ASSERT_EQ(sha256_hex(data.data(), data.size()), expected);

    std::mt19937 rng(7);
    // Rounds 0 and 2 draw sizes up to 130, just over two blocks, to exercise a partly filled
    // buffer. Rounds 1 and 3 draw up to 20000, so one update spans many blocks.
    for (int round = 0; round < 4; ++round) {
        // chunk sizes around the block size and far above it
        std::uniform_int_distribution<size_t> size_dist(0, round % 2 == 0 ? 130 : 20000);
        sha256_context ctx;
        sha256_init(&ctx);
        size_t pos = 0;
        while (pos < data.size()) {
            // A draw of 0 is possible, so an empty update must leave the context unchanged. The
            // minimum cuts the last chunk to what is left.
            const size_t n = std::min(size_dist(rng), data.size() - pos);
            sha256_update(&ctx, data.data() + pos, n);
            pos += n;
        }
        uint8_t out[SHA256_DIGEST_SIZE];
        sha256_final(&ctx, out);
        EXPECT_EQ(common_hex_encode(out, sizeof(out)), expected) << "round " << round;
    }
}

TEST(Sha256, ContextIsReusableAfterFinal) {
    sha256_context ctx;
    sha256_init(&ctx);
    uint8_t out[SHA256_DIGEST_SIZE];
    sha256_update(&ctx, "junk", 4);
    sha256_final(&ctx, out);
    EXPECT_EQ(ctx.count, 0u);
    // No new sha256_init on purpose: final must have reset the context, or the digest would still
    // contain the first message.
    sha256_update(&ctx, "abc", 3);
    sha256_final(&ctx, out);
    EXPECT_EQ(common_hex_encode(out, sizeof(out)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}   // namespace
