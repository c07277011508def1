#pragma once
// Media files built in memory for the server's media tests: an uncompressed BMP picture of a
// seeded pattern and a mono WAVE tone. Header-only.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

inline void put_le(std::vector<uint8_t> & out, uint32_t v, int n) {
    for (int i = 0; i < n; i++) {
        out.push_back((uint8_t) (v >> (8 * i)));
    }
}

// An uncompressed 24-bit BMP of w x h pixels, rows bottom-up, padded to four bytes.
inline std::vector<uint8_t> bmp_bytes(uint32_t w, uint32_t h) {
    const uint32_t row = (w * 3 + 3) & ~3u;
    std::vector<uint8_t> out = {'B', 'M'};
    put_le(out, 54 + row * h, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, w, 4);
    put_le(out, h, 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, row * h, 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < row; x++) {
            out.push_back((uint8_t) ((x * 7 + y * 13) % 256));
        }
    }
    return out;
}

// A mono 16-bit PCM WAVE file of a 440 Hz tone at 16 kHz.
inline std::vector<uint8_t> wav_bytes(uint32_t n_samples) {
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    put_le(out, 36 + 2 * n_samples, 4);
    for (char c : std::string("WAVEfmt ")) {
        out.push_back((uint8_t) c);
    }
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, 1, 2);
    put_le(out, 16000, 4);
    put_le(out, 32000, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    for (char c : std::string("data")) {
        out.push_back((uint8_t) c);
    }
    put_le(out, 2 * n_samples, 4);
    for (uint32_t i = 0; i < n_samples; i++) {
        const double s = 0.3 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 16000.0);
        put_le(out, (uint32_t) (uint16_t) (int16_t) (s * 32767.0), 2);
    }
    return out;
}

}   // namespace tarn_test
