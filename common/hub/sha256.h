// SHA-256 (FIPS 180-4) over byte buffers: the digest as 32 raw bytes or as lower-case hex text.
// The token container chains block digests with it; media decoding names items by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SHA256_DIGEST_SIZE = 32;
constexpr size_t SHA256_BLOCK_SIZE = 64;

// Incremental state: a fresh (or finalised) context holds the initial hash values and count 0.
struct sha256_context {
    uint32_t state[8];
    uint64_t count;                      // bytes hashed so far
    uint8_t buffer[SHA256_BLOCK_SIZE];   // the block being filled, at count mod 64
};

void sha256_init(sha256_context * ctx);
// Adds bytes; whole blocks are compressed straight from the input.
void sha256_update(sha256_context * ctx, const void * data, size_t length);
// Pads, writes the 32-byte digest to out and resets the context for reuse.
void sha256_final(sha256_context * ctx, uint8_t out[SHA256_DIGEST_SIZE]);

// The digest of one buffer, written to out; returns out.
uint8_t * sha256_digest(const void * data, size_t length, uint8_t out[SHA256_DIGEST_SIZE]);
// 64 lower-case hexadecimal characters of the digest.
std::string sha256_hex(const void * data, size_t length);

// Two characters per byte from "0123456789abcdef", high nibble first.
std::string common_hex_encode(const uint8_t * bytes, size_t length);
