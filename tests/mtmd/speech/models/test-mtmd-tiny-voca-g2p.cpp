// tiny_voca's grapheme-to-phoneme converter against a float64 model of the network and hand-made
// tables whose winning classes are known.
#include "speech/models/models.h"
#include "loader/mtmd-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vecd = std::vector<double>;

// The values depend only on n, seed and scale and lie between -scale and scale, so a table can be
// rebuilt from its seed.
std::vector<float> seeded(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = scale * d(rng);
    }
    return v;
}

// Random tables of `pairs` bidirectional layers; E and H as given; 28 character rows as loaded.
mtmd_tiny_voca_tables random_tables(int64_t E, int64_t H, int pairs, uint32_t seed) {
    // Each table takes the next seed, so no two tables hold the same numbers, and adding one in
    // the middle would change the contents of those after it.
    mtmd_tiny_voca_tables tv;
    tv.g2p_embed_dim = E;
    tv.g2p_hidden = H;
    tv.g2p_embed = seeded((size_t) (28 * E), seed++, 1.0f);
    tv.g2p_slot = seeded((size_t) (2 * E), seed++, 0.5f);
    for (int p = 0; p < pairs; ++p) {
        // The first pair reads the embedding, while later pairs read the joined forward and
        // backward states of the pair before, hence 2 * H.
        const int64_t in = p == 0 ? E : 2 * H;
        for (int dir = 0; dir < 2; ++dir) {
            mtmd_gru_direction g;
            g.weight_ih = seeded((size_t) (3 * H * in), seed++, 0.8f);
            g.weight_hh = seeded((size_t) (3 * H * H), seed++, 0.8f);
            g.bias_ih = seeded((size_t) (3 * H), seed++, 0.3f);
            g.bias_hh = seeded((size_t) (3 * H), seed++, 0.3f);
            // Directions are pushed forward first, so pair p sits at entries 2p and 2p + 1.
            // ref_g2p relies on this order when it steps through the list by two.
            tv.g2p_gru.push_back(g);
        }
    }
    // With no recurrent pairs the output layer reads the embedding itself, so its rows are E wide
    // instead of 2 * H.
    const int64_t d = pairs > 0 ? 2 * H : E;
    tv.g2p_out_w = seeded((size_t) (70 * d), seed++, 1.5f);
    tv.g2p_out_b = seeded(70, seed++, 0.5f);
    return tv;
}

double sig(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One GRU direction in float64 over T rows of width in; writes H values per row at offset.
void ref_gru(const mtmd_gru_direction & g, const vecd & x, int T, int64_t in, int64_t H, bool reverse, vecd & out,
             int64_t offset) {
    vecd h((size_t) H, 0.0);
    for (int s = 0; s < T; ++s) {
        const int t = reverse ? T - 1 - s : s;
        // Both arrays hold three blocks of H values: reset gate at 0, update gate at H, candidate
        // at 2 * H. b is finished for all blocks before h changes, which is what lets the loop
        // below update h in place.
        vecd a((size_t) (3 * H)), b((size_t) (3 * H));
        for (int64_t o = 0; o < 3 * H; ++o) {
            a[o] = g.bias_ih[o];
            for (int64_t i = 0; i < in; ++i) {
                a[o] += (double) g.weight_ih[o * in + i] * x[t * in + i];
            }
            b[o] = g.bias_hh[o];
            for (int64_t i = 0; i < H; ++i) {
                b[o] += (double) g.weight_hh[o * H + i] * h[i];
            }
        }
        for (int64_t j = 0; j < H; ++j) {
            const double r = sig(a[j] + b[j]);
            const double z = sig(a[H + j] + b[H + j]);
            // The reset gate scales the whole recurrent term, its bias included, after the matrix
            // product. Applying r to h before the product would be a different GRU variant with
            // different results.
            const double n = std::tanh(a[2 * H + j] + r * b[2 * H + j]);
            // z weighs the old state: z near 1 keeps h[j], z near 0 replaces it with the
            // candidate.
            h[j] = (1.0 - z) * n + z * h[j];
        }
        for (int64_t j = 0; j < H; ++j) {
            // The row is chosen by t, not by the step s, so the forward half (offset 0) and the
            // reverse half (offset H) of a row describe the same frame.
            out[t * 2 * H + offset + j] = h[j];
        }
    }
}

// Class c of the output layer is entry c - 1 here, because class 0 is the blank. 69 symbols plus
// the blank make the 70 classes, and the order must stay as it is.
const char * const k_symbols[69] = {
    "AA0", "AA1", "AA2", "AE0", "AE1", "AE2", "AH0", "AH1", "AH2", "AO0", "AO1", "AO2", "AW0", "AW1",
    "AW2", "AY0", "AY1", "AY2", "B",   "CH",  "D",   "DH",  "EH0", "EH1", "EH2", "ER0", "ER1", "ER2",
    "EY0", "EY1", "EY2", "F",   "G",   "HH",  "IH0", "IH1", "IH2", "IY0", "IY1", "IY2", "JH",  "K",
    "L",   "M",   "N",   "NG",  "OW0", "OW1", "OW2", "OY0", "OY1", "OY2", "P",   "R",   "S",   "SH",
    "T",   "TH",  "UH0", "UH1", "UH2", "UW0", "UW1", "UW2", "V",   "W",   "Y",   "Z",   "ZH",
};

// The converter written out: lower-case, two frames per character, GRU pairs, argmax, collapse.
std::string ref_g2p(const mtmd_tiny_voca_tables & tv, const std::string & text) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz'";
    std::vector<int> idx;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = (char) (c - 'A' + 'a');
        }
        // The position in the alphabet is the embedding row: a is 0, z is 25 and the apostrophe is
        // 26. Characters not found add no frames, so they cannot separate two equal letters
        // either.
        const size_t at = alphabet.find(c);
        if (at != std::string::npos) {
            idx.push_back((int) at);
        }
    }
    const int64_t E = tv.g2p_embed_dim, H = tv.g2p_hidden;
    // Text without a usable character gives T = 0. Every loop below is then skipped and the result
    // is the empty string.
    const int T = 2 * (int) idx.size();
    vecd x((size_t) (T * E));
    for (int f = 0; f < T; ++f) {
        for (int64_t e = 0; e < E; ++e) {
            // Frame f belongs to character f / 2 and takes position row f % 2. For "ab", frames 0
            // and 1 embed a, frames 2 and 3 embed b, each pair using rows 0 and 1.
            x[f * E + e] = (double) tv.g2p_embed[idx[f / 2] * E + e] + tv.g2p_slot[(f % 2) * E + e];
        }
    }
    int64_t w = E;
    for (size_t l = 0; l + 1 < tv.g2p_gru.size(); l += 2) {
        vecd y((size_t) (T * 2 * H));
        ref_gru(tv.g2p_gru[l], x, T, w, H, false, y, 0);
        ref_gru(tv.g2p_gru[l + 1], x, T, w, H, true, y, H);
        // x is replaced only after both directions have read it; the reverse layer must see the
        // same input as the forward one, not its output.
        x = y;
        w = 2 * H;
    }
    std::string out;
    int prev = -1;
    for (int f = 0; f < T; ++f) {
        int best = 0;
        double best_s = -1e300;
        for (int c = 0; c < 70; ++c) {
            double s = tv.g2p_out_b[c];
            for (int64_t i = 0; i < w; ++i) {
                s += (double) tv.g2p_out_w[c * w + i] * x[f * w + i];
            }
            // The strict comparison gives a tie to the lowest class index.
            if (s > best_s) {
                best_s = s;
                best = c;
            }
        }
        if (best != 0 && best != prev) {
            out += (out.empty() ? "" : " ") + std::string(k_symbols[best - 1]);
        }
        // prev is updated for blanks too. That is why the classes 1, 0, 1 give the symbol twice
        // while 1, 1 gives it once.
        prev = best;
    }
    return out;
}

TEST(TinyVocaG2p, RecurrentConverterMatchesTheReference) {
    const struct {
        int64_t E, H;
        int pairs;
        uint32_t seed;
    } nets[] = {{5, 4, 1, 10}, {6, 3, 2, 40}, {4, 5, 0, 70}, {9, 8, 1, 90}};
    // a ten-letter word reads position rows 0 and 1 only, however long the text
    const char * const texts[] = {"Dictionary", "don't", "a", "Hello, world!", "ABBA", "strengths'"};
    for (const auto & n : nets) {
        const mtmd_tiny_voca_tables tv = random_tables(n.E, n.H, n.pairs, n.seed);
        for (const char * text : texts) {
            SCOPED_TRACE(testing::Message() << "E " << n.E << " H " << n.H << " pairs " << n.pairs << " " << text);
            const std::string got = tiny_voca_g2p(tv, text);
            EXPECT_EQ(got, ref_g2p(tv, text));
            // Two empty strings would compare equal, so this makes sure that the comparison above
            // had symbols to compare.
            EXPECT_FALSE(got.empty());
        }
    }
}

// Without recurrent layers, one-hot rows: letter i wins class i + 1 (symbol i); when the second
// position row pushes dimension 27, the second frame of every character is a blank.
mtmd_tiny_voca_tables one_hot_tables(bool blank_second_frame) {
    const int64_t E = 28;
    mtmd_tiny_voca_tables tv;
    tv.g2p_embed_dim = E;
    tv.g2p_hidden = 0;
    tv.g2p_embed.assign((size_t) (28 * E), 0.0f);
    for (int i = 0; i < 27; ++i) {
        tv.g2p_embed[(size_t) (i * E + i)] = 1.0f;
    }
    tv.g2p_slot.assign((size_t) (2 * E), 0.0f);
    if (blank_second_frame) {
        // On second frames the blank scores 1 * 10 = 10 against 2 * 1 = 2 for the letter, so it
        // wins. On first frames dimension 27 is 0 and the letter wins by 2 to 0.
        tv.g2p_slot[(size_t) (E + 27)] = 10.0f;
    }
    tv.g2p_out_w.assign((size_t) (70 * E), 0.0f);
    tv.g2p_out_w[27] = 1.0f;   // the blank reads dimension 27
    for (int c = 1; c <= 27; ++c) {
        tv.g2p_out_w[(size_t) (c * E + c - 1)] = 2.0f;
    }
    tv.g2p_out_b.assign(70, 0.0f);
    return tv;
}

TEST(TinyVocaG2p, CollapseKeepsOneSymbolPerRunAndSplitsRunsAtBlanks) {
    const mtmd_tiny_voca_tables runs = one_hot_tables(false);
    const mtmd_tiny_voca_tables blanks = one_hot_tables(true);
    const struct {
        const char * text;
        bool blank_second_frame;
        const char * want;
    } cases[] = {
        {"ab", false, "AA0 AA1"},
        {"aab", false, "AA0 AA1"},          // equal classes in a row give one symbol
        {"aab", true, "AA0 AA0 AA1"},       // a blank between them gives two
        {"AbC", false, "AA0 AA1 AA2"},      // capitals are their lower-case letters
        {"a-b.c!", false, "AA0 AA1 AA2"},   // punctuation other than the apostrophe is skipped
        {"'", false, "ER1"},                // the apostrophe is the 27th character
        {"d'e", true, "AE0 ER1 AE1"},
        {"123", false, ""},
        {"", false, ""},
        {"42 -- 7", true, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tiny_voca_g2p(c.blank_second_frame ? blanks : runs, c.text), c.want);
    }
}

TEST(TinyVocaG2p, ModelsWithoutOrWithBrokenTablesAreHandled) {
    // Default-constructed tables mean a model without a converter, which yields an empty string
    // and not an exception.
    EXPECT_EQ(tiny_voca_g2p(mtmd_tiny_voca_tables(), "hello"), "");
    mtmd_tiny_voca_tables short_slot = random_tables(4, 3, 1, 5);
    // With E = 4 the two position rows need 8 values, so 4 leaves only the first row.
    short_slot.g2p_slot.resize(4);
    EXPECT_THROW(tiny_voca_g2p(short_slot, "hello"), std::runtime_error);
    mtmd_tiny_voca_tables short_head = random_tables(4, 3, 1, 5);
    // One pair with H = 3 gives rows of 6, so the output layer needs 70 * 6 = 420 weights.
    short_head.g2p_out_w.resize(10);
    EXPECT_THROW(tiny_voca_g2p(short_head, "hello"), std::runtime_error);
    // The same short table does not throw here: digits, comma and space leave no characters to
    // convert, and that case gives an empty result.
    EXPECT_EQ(tiny_voca_g2p(short_head, "1, 2"), "");
}

}   // namespace
