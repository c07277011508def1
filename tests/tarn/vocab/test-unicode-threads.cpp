// Many threads racing the first use of the lazily built Unicode tables all see complete tables.
// The ThreadSanitizer build (scripts/test.sh --tsan) runs it too.
#include "vocab/unicode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// What one thread sees; filled without any synchronisation beyond the tables' own.
struct seen {
    uint64_t props_sum = 0;    // sum of all 0x110000 property words
    uint32_t symbol_sum = 0;   // sum of every byte's symbol round trip
    std::string symbols;       // all 256 byte symbols, concatenated
};

uint64_t props_sum_of_table() {
    uint64_t sum = 0;
    for (uint32_t c = 0; c < 0x110000; ++c) {
        sum += unicode_cpt_props_of(c).bits;
    }
    return sum;
}

TEST(UnicodeThreads, FirstUseRace) {
    constexpr int n_threads = 16;
    std::atomic<int> ready{0};
    std::vector<seen> results(n_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < n_threads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < n_threads) {
                // spin so that every thread reaches the tables at about the same time
            }
            // Half start with the byte maps, half with the property table.
            seen & s = results[t];
            if (t % 2) {
                for (int b = 0; b < 256; ++b) {
                    s.symbol_sum += unicode_cpt_to_byte(unicode_utf8_to_cpts(unicode_byte_symbol((uint8_t) b))[0]);
                }
                s.props_sum = props_sum_of_table();
            } else {
                s.props_sum = props_sum_of_table();
                for (int b = 0; b < 256; ++b) {
                    s.symbol_sum += unicode_cpt_to_byte(unicode_utf8_to_cpts(unicode_byte_symbol((uint8_t) b))[0]);
                }
            }
            for (int b = 0; b < 256; ++b) {
                s.symbols += unicode_byte_symbol((uint8_t) b);
            }
        });
    }
    for (std::thread & th : threads) {
        th.join();
    }
    // Afterwards, single-threaded: the reference every thread must have seen.
    const uint64_t props_sum = props_sum_of_table();
    std::string symbols;
    for (int b = 0; b < 256; ++b) {
        symbols += unicode_byte_symbol((uint8_t) b);
    }
    EXPECT_EQ(unicode_cpt_props_of(0x0041).bits, 0x0C04);
    EXPECT_EQ(unicode_cpt_props_of(0x10FFFF).bits, 0x0001);
    for (int t = 0; t < n_threads; ++t) {
        EXPECT_EQ(results[t].props_sum, props_sum) << t;
        EXPECT_EQ(results[t].symbol_sum, 255u * 256u / 2u) << t;
        EXPECT_EQ(results[t].symbols, symbols) << t;
    }
}

}   // namespace
