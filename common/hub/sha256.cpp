/*
 * Computes SHA-256 digests, in one call or piece by piece, and writes bytes as hex text. The
 * incremental path runs init, any number of updates, then final. The context carries the
 * eight-word state, the total byte count and the partial block, and the count modulo 64 tells both
 * update and final where the next byte goes. Whole blocks go through one compression function that
 * advances the state. The one-shot functions drive the same three calls over a context on the
 * stack, so both routes give the same digest.
 */
#include "sha256.h"

#include <cstring>

namespace {

const uint32_t sha256_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

const uint32_t sha256_initial_state[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must stay within 1 to 31: with 0 the left shift would be by 32 bits, which is undefined for a
// 32-bit value. The rounds below pass constants from 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads the most significant byte first, whatever the machine's byte order or the alignment of p:
// bytes 01 02 03 04 give 0x01020304. Each byte is widened to unsigned before its shift, because a
// promoted int shifted by 24 could run into the sign bit.
inline uint32_t load_be32(const uint8_t * p) {
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}

inline void store_be32(uint8_t * p, uint32_t v) {
    p[0] = (uint8_t) (v >> 24);
    p[1] = (uint8_t) (v >> 16);
    p[2] = (uint8_t) (v >> 8);
    p[3] = (uint8_t) v;
}

// Compresses n consecutive 64-byte blocks into the state. The message schedule is kept as a
// rolling 16-word window so it stays in registers and L1.
void sha256_compress(uint32_t state[8], const uint8_t * data, size_t n) {
    for (; n > 0; --n, data += SHA256_BLOCK_SIZE) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = load_be32(data + 4 * i);
        }
        // The rounds work on copies, since the block's starting state is needed again after the
        // last round.
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

// One round that changes only d and h; callers rotate the argument names instead of moving eight
// values. The argument x may be SHA256_EXPAND, which modifies w, so the body must use x exactly
// once.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, x)                                                                \
    do {                                                                                                          \
        const uint32_t t1 =                                                                                       \
            (h) + (rotr((e), 6) ^ rotr((e), 11) ^ rotr((e), 25)) + ((g) ^ ((e) & ((f) ^ (g)))) + (k) + (x);       \
        const uint32_t t2 = (rotr((a), 2) ^ rotr((a), 13) ^ rotr((a), 22)) + (((a) & (b)) | ((c) & ((a) | (b)))); \
        (d) += t1;                                                                                                \
        (h) = t1 + t2;                                                                                            \
    } while (0)

// Turns slot i mod 16, which still holds word i-16, into word i. Word 16, for example, is built in
// slot 0 from slots 14, 9, 1 and the old slot 0. Words must be expanded in rising order, as each
// one overwrites the oldest.
#define SHA256_EXPAND(i)                                                                                  \
    (w[(i) &15] += (rotr(w[((i) -2) & 15], 17) ^ rotr(w[((i) -2) & 15], 19) ^ (w[((i) -2) & 15] >> 10)) + \
                   w[((i) -7) & 15] +                                                                     \
                   (rotr(w[((i) -15) & 15], 7) ^ rotr(w[((i) -15) & 15], 18) ^ (w[((i) -15) & 15] >> 3)))

        // After eight rounds the rotated names are back in their first positions, so the same
        // eight lines can repeat.
        for (int i = 0; i < 16; i += 8) {
            SHA256_ROUND(a, b, c, d, e, f, g, h, sha256_round_constants[i + 0], w[i + 0]);
            SHA256_ROUND(h, a, b, c, d, e, f, g, sha256_round_constants[i + 1], w[i + 1]);
            SHA256_ROUND(g, h, a, b, c, d, e, f, sha256_round_constants[i + 2], w[i + 2]);
            SHA256_ROUND(f, g, h, a, b, c, d, e, sha256_round_constants[i + 3], w[i + 3]);
            SHA256_ROUND(e, f, g, h, a, b, c, d, sha256_round_constants[i + 4], w[i + 4]);
            SHA256_ROUND(d, e, f, g, h, a, b, c, sha256_round_constants[i + 5], w[i + 5]);
            SHA256_ROUND(c, d, e, f, g, h, a, b, sha256_round_constants[i + 6], w[i + 6]);
            SHA256_ROUND(b, c, d, e, f, g, h, a, sha256_round_constants[i + 7], w[i + 7]);
        }
        for (int i = 16; i < 64; i += 8) {
            SHA256_ROUND(a, b, c, d, e, f, g, h, sha256_round_constants[i + 0], SHA256_EXPAND(i + 0));
            SHA256_ROUND(h, a, b, c, d, e, f, g, sha256_round_constants[i + 1], SHA256_EXPAND(i + 1));
            SHA256_ROUND(g, h, a, b, c, d, e, f, sha256_round_constants[i + 2], SHA256_EXPAND(i + 2));
            SHA256_ROUND(f, g, h, a, b, c, d, e, sha256_round_constants[i + 3], SHA256_EXPAND(i + 3));
            SHA256_ROUND(e, f, g, h, a, b, c, d, sha256_round_constants[i + 4], SHA256_EXPAND(i + 4));
            SHA256_ROUND(d, e, f, g, h, a, b, c, sha256_round_constants[i + 5], SHA256_EXPAND(i + 5));
            SHA256_ROUND(c, d, e, f, g, h, a, b, sha256_round_constants[i + 6], SHA256_EXPAND(i + 6));
            SHA256_ROUND(b, c, d, e, f, g, h, a, sha256_round_constants[i + 7], SHA256_EXPAND(i + 7));
        }
#undef SHA256_EXPAND
#undef SHA256_ROUND

        // Adding the starting state back, modulo 2^32, chains the blocks and keeps the compression
        // from being run backwards.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}   // namespace

void sha256_init(sha256_context * ctx) {
    memcpy(ctx->state, sha256_initial_state, sizeof(ctx->state));
    ctx->count = 0;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

// Tops up a partial block first, then compresses whole blocks, then keeps the tail. With 10 bytes
// buffered and 150 added, 54 complete the buffer, 64 are compressed from the input and 32 are
// kept, which matches the new count: 160 mod 64 is 32.
void sha256_update(sha256_context * ctx, const void * data, size_t length) {
    const uint8_t * p = static_cast<const uint8_t *>(data);
    // Must be read before the count grows, as it is the fill level left by the earlier calls.
    size_t used = (size_t) (ctx->count % SHA256_BLOCK_SIZE);
    ctx->count += length;
    if (used > 0) {
        const size_t take = length < SHA256_BLOCK_SIZE - used ? length : SHA256_BLOCK_SIZE - used;
        memcpy(ctx->buffer + used, p, take);
        p += take;
        length -= take;
        used += take;
        // The input ran out before the block was full, so nothing can be compressed yet.
        if (used < SHA256_BLOCK_SIZE) {
            return;
        }
        sha256_compress(ctx->state, ctx->buffer, 1);
    }
    const size_t blocks = length / SHA256_BLOCK_SIZE;
    if (blocks > 0) {
        sha256_compress(ctx->state, p, blocks);
        p += blocks * SHA256_BLOCK_SIZE;
        length -= blocks * SHA256_BLOCK_SIZE;
    }
    // The buffer holds no pending bytes at this point, so the tail starts at offset 0.
    if (length > 0) {
        memcpy(ctx->buffer, p, length);
    }
}

void sha256_final(sha256_context * ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
    size_t pos = (size_t) (ctx->count % SHA256_BLOCK_SIZE);
    // There is always room for this marker byte, because update never leaves a full block in the
    // buffer.
    ctx->buffer[pos++] = 0x80;
    // The last 8 bytes of the final block hold the length. With 55 bytes pending, pos is 56 and
    // the length just fits; with 56 pending, pos is 57, so this block is zero-filled and
    // compressed and the length goes into a further one.
    if (pos > 56) {
        memset(ctx->buffer + pos, 0, SHA256_BLOCK_SIZE - pos);
        sha256_compress(ctx->state, ctx->buffer, 1);
        pos = 0;
    }
    memset(ctx->buffer + pos, 0, 56 - pos);
    // The length is that of the message in bits, without the padding, stored high word first.
    const uint64_t bits = ctx->count * 8;
    store_be32(ctx->buffer + 56, (uint32_t) (bits >> 32));
    store_be32(ctx->buffer + 60, (uint32_t) bits);
    sha256_compress(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 8; ++i) {
        store_be32(out + 4 * i, ctx->state[i]);
    }
    sha256_init(ctx);
}

uint8_t * sha256_digest(const void * data, size_t length, uint8_t out[SHA256_DIGEST_SIZE]) {
    sha256_context ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data, length);
    sha256_final(&ctx, out);
    return out;
}

std::string sha256_hex(const void * data, size_t length) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(data, length, digest);
    return common_hex_encode(digest, sizeof(digest));
}

std::string common_hex_encode(const uint8_t * bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        // High nibble, then low: the byte 0xaf becomes "af".
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}
