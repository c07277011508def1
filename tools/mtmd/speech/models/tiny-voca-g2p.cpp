// tiny_voca's grapheme-to-phoneme converter: two frames per character through bidirectional GRU
// pairs, a classifier per frame and a blank-separated collapse of the winning classes.
#include "models.h"
#include "loader/mtmd-model.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The 26 letters and the apostrophe.
constexpr int N_CHARS = 27;
constexpr int N_CLASSES = 70;   // the blank, then the symbols

// The 69 ARPAbet symbols in sorted order: 15 vowels with stress 0, 1, 2 and 24 consonants.
const std::vector<std::string> & arpabet() {
    static const std::vector<std::string> symbols = [] {
        std::vector<std::string> v;
        for (const char * vowel :
             {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER", "EY", "IH", "IY", "OW", "OY", "UH", "UW"}) {
            for (const char * stress : {"0", "1", "2"}) {
                v.push_back(std::string(vowel) + stress);
            }
        }
        for (const char * c : {"B",  "CH", "D", "DH", "F",  "G", "HH", "JH", "K", "L", "M", "N",
                               "NG", "P",  "R", "S",  "SH", "T", "TH", "V",  "W", "Y", "Z", "ZH"}) {
            v.emplace_back(c);
        }
        // The order defines the class numbers, since class c is read as symbols[c - 1]. Sorting
        // mixes the groups, so that B lands between AY2 and CH; a change to the list would shift
        // the meaning of the classes after it.
        std::sort(v.begin(), v.end());
        return v;
    }();
    return symbols;
}

// Folds case and returns -1 for anything that has no row in the embedding table.
int char_index(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    return c == '\'' ? 26 : -1;
}

[[noreturn]] void malformed() { throw std::runtime_error("tiny_voca: malformed g2p tables"); }

}   // namespace

// Characters without an index, spaces included, are dropped before the network runs, so words are
// not kept apart. Text with nothing left gives an empty string, as does a model without an
// embedding width; tables of the wrong size throw.
std::string tiny_voca_g2p(const mtmd_tiny_voca_tables & tv, const std::string & text) {
    const int64_t E = tv.g2p_embed_dim;
    const int64_t H = tv.g2p_hidden;
    if (E <= 0) {
        return "";
    }
    std::vector<int> idx;
    for (const char c : text) {
        const int i = char_index(c);
        if (i >= 0) {
            idx.push_back(i);
        }
    }
    if (idx.empty()) {
        return "";
    }
    // The frame loop indexes both tables through raw pointers, so their sizes are checked first.
    if (tv.g2p_embed.size() < (size_t) (N_CHARS * E) || tv.g2p_slot.size() < (size_t) (2 * E)) {
        malformed();
    }
    // frame 2j + t is character j's row plus position row t: the table holds one row per frame
    // of a character, not one per frame of the text
    const int T = 2 * (int) idx.size();
    int64_t width = E;
    std::vector<float> rows((size_t) T * (size_t) E);
    for (int f = 0; f < T; ++f) {
        const float * ch = tv.g2p_embed.data() + (size_t) idx[(size_t) (f / 2)] * (size_t) E;
        const float * pos = tv.g2p_slot.data() + (size_t) (f % 2) * (size_t) E;
        float * r = rows.data() + (size_t) f * (size_t) E;
        for (int64_t e = 0; e < E; ++e) {
            r[e] = ch[e] + pos[e];
        }
    }
    // Entries l and l + 1 are the forward and backward directions of one layer. Both read the same
    // rows and write side by side into next, the forward state at offset 0 and the backward one at
    // H, which makes the next layer's input 2 * H wide.
    for (size_t l = 0; l + 1 < tv.g2p_gru.size(); l += 2) {
        if (H <= 0 || tv.g2p_gru[l].weight_ih.size() != (size_t) (3 * H * width) ||
            tv.g2p_gru[l + 1].weight_ih.size() != (size_t) (3 * H * width)) {
            malformed();
        }
        std::vector<float> next((size_t) T * (size_t) (2 * H));
        tiny_voca_gru_layer(tv.g2p_gru[l], rows.data(), T, (int) width, (int) H, false, next.data(), 0,
                            (size_t) (2 * H));
        tiny_voca_gru_layer(tv.g2p_gru[l + 1], rows.data(), T, (int) width, (int) H, true, next.data(), (size_t) H,
                            (size_t) (2 * H));
        // The swap has to wait until both directions have read the old rows.
        rows.swap(next);
        width = 2 * H;
    }
    if (tv.g2p_out_w.size() != (size_t) (N_CLASSES * width) || tv.g2p_out_b.size() != (size_t) N_CLASSES) {
        malformed();
    }
    const std::vector<std::string> & symbols = arpabet();
    std::string out;
    int prev = -1;
    float scores[N_CLASSES];
    for (int f = 0; f < T; ++f) {
        kokoro_matvec(tv.g2p_out_w.data(), rows.data() + (size_t) f * (size_t) width, N_CLASSES, (int) width, scores);
        int best = 0;
        // The bias is added just before the comparison; scores[best] already has its own, because
        // best never exceeds c. A tie keeps the lower class.
        for (int c = 0; c < N_CLASSES; ++c) {
            scores[c] += tv.g2p_out_b[(size_t) c];
            if (scores[c] > scores[best]) {
                best = c;
            }
        }
        // Class 0 is the blank. A run of one class gives one symbol, and a blank between two runs
        // lets it repeat: 5 5 0 5 prints symbols[4] twice.
        if (best != 0 && best != prev) {
            if (!out.empty()) {
                out += ' ';
            }
            out += symbols[(size_t) (best - 1)];
        }
        // Updated on blanks too, otherwise a repeat after a blank would be lost.
        prev = best;
    }
    return out;
}
