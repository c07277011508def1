// PLaMo-2 and PLaMo-3: a table over every suffix of every token text lets an exact dynamic
// programme walk the text from its end and find every token that begins at each position; the
// segmentation with the highest total score wins, uncovered characters become byte tokens.
#include "text-replace.h"
#include "tarn-tokenizers.h"
#include "unicode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// Byte lengths of the characters of `text`, by lead byte (a malformed byte is one character).
std::vector<size_t> char_ends(const std::string & text) {
    // Each entry is the offset just past a character, so "a" followed by a three-byte character
    // gives 1 and 4, and an empty text gives no entries. Clipping to the remaining size keeps a
    // truncated last sequence inside the text.
    std::vector<size_t> ends;
    size_t q = 0;
    while (q < text.size()) {
        q += std::min(unicode_utf8_seq_len((uint8_t) text[q]), text.size() - q);
        ends.push_back(q);
    }
    return ends;
}

int32_t scale_score(float x) {
    if (!std::isfinite(x)) {
        return llm_tokenizer_plamo2::invalid_score;
    }
    const double scaled = std::round((double) x * 10000.0);   // halves away from zero
    // The range is tested before the cast because converting an out-of-range double to int32_t is
    // undefined. Such scores, of either sign, become the smallest int32_t, which can't pass the
    // "score > invalid_score" test in encode_range.
    if (scaled < (double) std::numeric_limits<int32_t>::min() ||
        scaled > (double) std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::min();
    }
    return (int32_t) scaled;
}

// Ascending order of the byte-reversed strings, bytes unsigned.
bool reversed_less(const std::string & a, const std::string & b) {
    size_t i = a.size();
    size_t j = b.size();
    while (i > 0 && j > 0) {
        const uint8_t ca = (uint8_t) a[--i];
        const uint8_t cb = (uint8_t) b[--j];
        if (ca != cb) {
            return ca < cb;
        }
    }
    // The string that runs out first sorts first, so "b" comes before "ab". Equal strings give
    // false, as std::sort requires.
    return i == 0 && j > 0;
}

}   // namespace

llm_tokenizer_plamo2::llm_tokenizer_plamo2(const tarn_vocab & vocab, bool plamo3_mode) : plamo3_mode(plamo3_mode) {
    build_tables(vocab);
}

void llm_tokenizer_plamo2::build_tables(const tarn_vocab & vocab) {
    std::fill(std::begin(byte_token_ids), std::end(byte_token_ids), 0);
    suffix_step_map.clear();
    piece_table.clear();

    const uint32_t n_tokens = vocab.n_tokens();
    std::unordered_map<std::string, float> score_map;
    std::unordered_map<std::string, tarn_token> id_map;
    score_map.reserve((size_t) n_tokens * 4);
    id_map.reserve(n_tokens);

    for (uint32_t id = 0; id < n_tokens; id++) {
        const tarn_vocab::token_data & token = vocab.get_token_data((tarn_token) id);
        const std::string & t = token.text;
        id_map[t] = (tarn_token) id;
        if (vocab.is_byte((tarn_token) id)) {
            if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && hex_digit_value(t[3]) >= 0 &&
                hex_digit_value(t[4]) >= 0) {
                byte_token_ids[hex_digit_value(t[3]) * 16 + hex_digit_value(t[4])] = (tarn_token) id;
            }
            continue;
        }
        // Assignment lets a real score replace a NaN placeholder left by another token's suffix,
        // while emplace below never overwrites a stored score, so the order of a token and a
        // longer one ending in it doesn't matter.
        score_map[t] = token.score;
        const std::vector<size_t> ends = char_ends(t);
        // Only proper, non-empty suffixes are added: "abc" gives "bc" and "c".
        for (size_t k = 0; k + 1 < ends.size(); k++) {
            score_map.emplace(t.substr(ends[k]), std::numeric_limits<float>::quiet_NaN());
        }
    }

    for (int b = 0; b < 256; b++) {
        // Zero means unset, so a byte token needs a non-zero id. All 256 are required because
        // encode_range falls back on them for characters no token covers.
        if (byte_token_ids[b] == 0) {
            char hex[3];
            snprintf(hex, sizeof(hex), "%02X", b);
            throw std::runtime_error(std::string("Byte token for <0x") + hex + "> is not set");
        }
    }

    std::vector<std::string> suffixes;
    suffixes.reserve(score_map.size() + 1);
    for (const auto & kv : score_map) {
        suffixes.push_back(kv.first);
    }
    if (score_map.find(std::string()) == score_map.end()) {
        suffixes.emplace_back();
    }
    // This order puts every string after all its own suffixes, so piece_ids.at() below finds the
    // remainder of each string already numbered. The empty string comes first and gets row 0.
    std::sort(suffixes.begin(), suffixes.end(), reversed_less);

    std::unordered_map<std::string, int32_t> piece_ids;
    piece_ids.reserve(suffixes.size());
    int32_t rows = 0;
    for (const std::string & s : suffixes) {
        // A suffix is identified by the first row of its block in piece_table. With the tokens
        // "ab" and "b", the empty string starts at row 0, "b" at 1 and "ab" at 3, for 5 rows in
        // total.
        piece_ids[s] = rows;
        if (s.empty()) {
            rows += 1;
            continue;
        }
        const std::vector<size_t> ends = char_ends(s);
        const uint32_t first = unicode_utf8_to_cpts(s.substr(0, ends[0]))[0];
        const int32_t rest_id = piece_ids.at(s.substr(ends[0]));
        // The key joins a character with the id of the suffix that follows it, so the map answers
        // which suffix results from putting that character in front. Values here are above 0,
        // which leaves 0 free to mean no match.
        suffix_step_map[((uint64_t) first << 32) | (uint32_t) rest_id] = rows;
        // This count must use the same test as the fill loop below, or the blocks would no longer
        // start at the rows stored in piece_ids.
        int32_t prefixes = 0;
        for (const size_t end : ends) {
            prefixes += score_map.count(s.substr(0, end)) > 0 ? 1 : 0;
        }
        rows += 1 + prefixes;
    }

    piece_table.assign((size_t) rows, piece_row{0, 0, 0, 0});
    size_t row = 0;
    for (const std::string & s : suffixes) {
        const std::vector<size_t> ends = char_ends(s);
        // Prefixes are written longest first, with lengths in characters rather than bytes.
        // encode_range relies on this order to find the longest extension and to prefer longer
        // tokens on ties.
        for (size_t m = ends.size(); m >= 1; m--) {
            const std::string u = s.substr(0, ends[m - 1]);
            const auto it = score_map.find(u);
            if (it == score_map.end()) {
                continue;
            }
            const auto id_it = id_map.find(u);
            // a suffix that is no token has a NaN score, which scales to the invalid marker
            piece_table[row++] = {(int32_t) m, id_it != id_map.end() ? id_it->second : -1, scale_score(it->second),
                                  piece_ids.at(u)};
        }
        // Each block ends with this row, which stands for one uncovered character. Its piece_id 0
        // leads back to the empty suffix, and scans in encode_range stop here.
        piece_table[row++] = {1, -1, unknown_score, 0};
    }
}

std::vector<tarn_token> llm_tokenizer_plamo2::encode_cpts(const std::vector<uint32_t> & cpts) const {
    std::vector<tarn_token> out;
    encode_range(cpts, 0, cpts.size(), out);
    return out;
}

void llm_tokenizer_plamo2::encode_range(const std::vector<uint32_t> & c, size_t begin, size_t end,
                                        std::vector<tarn_token> & out) const {
    const size_t n = end - begin;
    if (n == 0) {
        return;
    }
    struct path_entry {
        int32_t length;
        int32_t token_id;
        int32_t count;
    };
    // best[i] is the lowest cost, meaning the negated score sum, of segmenting everything from i
    // to the end. The large start value marks positions without a path yet, and 64 bits keep sums
    // of 32-bit scores from overflowing.
    std::vector<int64_t> best(n + 1, (int64_t) 1 << 60);
    std::vector<path_entry> path(n + 1, path_entry{0, 0, 0});
    best[n] = 0;

    const size_t n_rows = piece_table.size();
    size_t sid = 0;
    for (size_t i = n; i-- > 0;) {
        const uint32_t x = c[begin + i];
        // On entry sid is the longest known suffix that the text after i starts with. Its prefixes
        // are tried from long to short until one can take x in front; the closing row tries x
        // alone, and if that fails too, sid becomes 0.
        for (size_t p = sid; p < n_rows; p++) {
            const auto it = suffix_step_map.find(((uint64_t) x << 32) | (uint32_t) piece_table[p].piece_id);
            sid = it != suffix_step_map.end() ? (size_t) it->second : 0;
            if (sid > 0 || piece_table[p].score == unknown_score) {
                break;
            }
        }
        // The block of sid holds all known prefixes of the longest match, and therefore every
        // token that begins at i. Entries that are merely suffixes carry the invalid score and are
        // skipped.
        for (size_t p = sid; p < n_rows; p++) {
            const piece_row & r = piece_table[p];
            if (r.score > invalid_score) {
                const int64_t total = best[i + r.length] - r.score;
                // The strict comparison keeps the first of equal totals, which is the longer
                // piece.
                if (total < best[i]) {
                    best[i] = total;
                    int32_t count = path[i + r.length].count + 1;
                    if (r.score == unknown_score) {
                        // An uncovered character yields one token per UTF-8 byte: 0x3042 adds 2 to
                        // the 1 already counted, making 3. The count only sizes the reservation
                        // below.
                        count += (x >= 0x80) + (x >= 0x800) + (x >= 0x10000);
                    }
                    path[i] = {r.length, r.token_id, count};
                }
            }
            if (r.score == unknown_score) {
                break;
            }
        }
    }

    out.reserve(out.size() + (size_t) path[0].count);
    for (size_t pos = 0; pos < n;) {
        if (path[pos].token_id >= 0) {
            out.push_back(path[pos].token_id);
        } else {
            // A negative id marks an uncovered character, which is encoded as UTF-8 here and
            // written byte by byte; 0x3042 becomes E3 81 82.
            const uint32_t x = c[begin + pos];
            uint8_t bytes[4];
            int len;
            if (x < 0x80) {
                bytes[0] = (uint8_t) x;
                len = 1;
            } else if (x < 0x800) {
                bytes[0] = (uint8_t) (0xC0 | (x >> 6));
                bytes[1] = (uint8_t) (0x80 | (x & 0x3F));
                len = 2;
            } else if (x < 0x10000) {
                bytes[0] = (uint8_t) (0xE0 | (x >> 12));
                bytes[1] = (uint8_t) (0x80 | ((x >> 6) & 0x3F));
                bytes[2] = (uint8_t) (0x80 | (x & 0x3F));
                len = 3;
            } else {
                bytes[0] = (uint8_t) (0xF0 | ((x >> 18) & 0x07));
                bytes[1] = (uint8_t) (0x80 | ((x >> 12) & 0x3F));
                bytes[2] = (uint8_t) (0x80 | ((x >> 6) & 0x3F));
                bytes[3] = (uint8_t) (0x80 | (x & 0x3F));
                len = 4;
            }
            for (int k = 0; k < len; k++) {
                out.push_back(byte_token_ids[bytes[k]]);
            }
        }
        pos += (size_t) path[pos].length;
    }
}

std::vector<tarn_token> llm_tokenizer_plamo2::encode_text(const std::string & text) const {
    std::vector<uint32_t> c = unicode_utf8_to_cpts(text);
    std::vector<tarn_token> out;
    if (!plamo3_mode) {
        // Only this mode drops a leading byte order mark; the PLaMo-3 path below keeps it.
        const size_t begin = !c.empty() && c[0] == 0xFEFF ? 1 : 0;
        encode_range(c, begin, c.size(), out);
        return out;
    }

    const size_t n = c.size();
    // cut[i] requests a segment boundary before character i. The extra element allows a boundary
    // at the very end.
    std::vector<bool> cut(n + 1, false);

    static const char32_t marker[] = U"<|plamo:";
    for (size_t b = 0; b + 8 <= n;) {
        if (!std::equal(marker, marker + 8, c.begin() + b)) {
            b++;
            continue;
        }
        size_t j = b + 8;
        // The name after the marker may have at most 64 characters and ends at a bar, whitespace
        // or 0x1C to 0x1F. Unless "|>" follows directly, nothing is cut and the search resumes one
        // character later.
        while (j < n && j - (b + 8) < 64) {
            const uint32_t x = c[j];
            if (x == '|' || (x >= 0x1C && x <= 0x1F) || unicode_cpt_props_of(x).is_whitespace()) {
                break;
            }
            j++;
        }
        if (j + 1 < n && c[j] == '|' && c[j + 1] == '>') {
            cut[b] = true;
            cut[j + 2] = true;
            b = j + 2;
        } else {
            b++;
        }
    }

    for (size_t i = 0; i < n;) {
        size_t len = 1;
        // A run never crosses a boundary set by a marker above.
        while (i + len < n && c[i + len] == c[i] && !cut[i + len]) {
            len++;
        }
        // Runs of four or more equal characters become their own segment, as do two or more
        // spaces; newline runs are exempt. So "aaaa" is isolated but "aaa" is not.
        if ((c[i] != 0x0A && len >= 4) || (c[i] == 0x20 && len >= 2)) {
            cut[i] = true;
            cut[i + len] = true;
        }
        i += len;
    }

    size_t start = 0;
    for (size_t j = 0; j <= n; j++) {
        // 0xEE00 splits the text and is itself left out of the output, whereas a cut drops
        // nothing. Segments are encoded separately, so no token spans a boundary, and j == n
        // flushes the last one.
        const bool sep = j < n && c[j] == 0xEE00;
        if (j == n || cut[j] || sep) {
            if (start < j) {
                encode_range(c, start, j, out);
            }
            start = sep ? j + 1 : j;
        }
    }
    return out;
}
