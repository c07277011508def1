// UGM: text normalized through a precompiled character map, then cut into the pieces whose scores
// add up to the highest total (a Viterbi search over byte positions).
#include "tarn-tokenizers.h"
#include "unicode-utf8.h"
#include "unicode.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <stdexcept>

llm_tokenizer_ugm::llm_tokenizer_ugm(const tarn_vocab & vocab, const std::vector<char> & precompiled_charsmap) {
    if (!precompiled_charsmap.empty()) {
        // The loader checks these bounds; checked again so that no map can point outside itself.
        uint32_t xcda_blob_size = 0;
        if (precompiled_charsmap.size() < 4) {
            throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
        }
        memcpy(&xcda_blob_size, precompiled_charsmap.data(), 4);
        // The layout is a 4-byte size, the array of that many bytes, then the replacement strings.
        // Using >= demands at least one byte of strings.
        if ((size_t) xcda_blob_size + 4 >= precompiled_charsmap.size()) {
            throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
        }
        // These pointers refer into the caller's vector without copying it, so it must stay alive
        // and unchanged for as long as the tokenizer is used.
        xcda = reinterpret_cast<const uint32_t *>(precompiled_charsmap.data() + 4);
        xcda_size = xcda_blob_size / 4;
        charsmap_strings = precompiled_charsmap.data() + 4 + xcda_blob_size;
        charsmap_strings_size = precompiled_charsmap.size() - 4 - xcda_blob_size;
    }

    for (uint32_t id = 0; id < vocab.n_tokens(); id++) {
        const tarn_vocab::token_data & token = vocab.get_token_data((tarn_token) id);
        if (token.attr & TARN_TOKEN_ATTR_NORMAL) {
            min_normal_score = std::min(min_normal_score, token.score);   // a NaN score never wins
        }
        if (token.attr & (TARN_TOKEN_ATTR_NORMAL | TARN_TOKEN_ATTR_USER_DEFINED | TARN_TOKEN_ATTR_UNUSED)) {
            piece_trie.insert(token.text.data(), token.text.size(), (tarn_token) id);
        }
        // User-defined texts go into both tries: piece_trie makes them candidates in the search,
        // while this one lets normalize_step pass them through. The stored 0 is a mere
        // placeholder, since only the paths are walked.
        if (token.attr & TARN_TOKEN_ATTR_USER_DEFINED) {
            user_token_trie.insert(token.text.data(), token.text.size(), 0);
        }
    }
    // This has to follow the loop, because it needs the final minimum over all normal tokens.
    unknown_score = min_normal_score - unknown_penalty;
}

// There is no bounds check here, so callers compare the index with xcda_size first. The copy
// through memcpy is needed because the array starts inside a char buffer and may not be aligned
// for uint32_t.
uint32_t llm_tokenizer_ugm_session::xcda_at(size_t index) const {
    uint32_t e;
    memcpy(&e, tokenizer.xcda + index, sizeof(e));
    return e;   // the map is little-endian, as is every target this library builds for
}

// Returns the next piece of normalized text and how many input bytes it stands for. The sources
// are tried in order: user-defined texts, the character map, then one character as it is. The text
// may point into the input, which must therefore outlive the result.
llm_tokenizer_ugm_session::normalize_step_result llm_tokenizer_ugm_session::normalize_step(const std::string & input,
                                                                                           size_t offset) const {
    const size_t n = input.size();
    if (offset == n) {
        return {input.data() + n, 0, 0};
    }

    // Prefixes of user-defined texts pass unchanged.
    {
        // The walk doesn't ask whether a full token was reached: with the user-defined text "foo",
        // the input "foz" passes "fo" through and leaves "z" for the next call.
        int32_t node = token_trie::root;
        size_t j = 0;
        while (offset + j < n) {
            const int32_t next = tokenizer.user_token_trie.child(node, (uint8_t) input[offset + j]);
            if (next < 0) {
                break;
            }
            node = next;
            j++;
        }
        if (j > 0) {
            return {input.data() + offset, j, j};
        }
    }

    size_t length = 0;
    uint32_t value = 0;
    if (tokenizer.xcda_size > 0) {
        // The child offset sits in the bits from 10 up and is shifted left by another 8 when bit 9
        // is set: 0xC00 gives 3, 0xE00 gives 768.
        const auto base = [](uint32_t e) { return (e >> 10) << ((e & (1u << 9)) >> 6); };
        uint32_t node = base(xcda_at(0));
        for (size_t p = offset; p < n; p++) {
            const uint8_t c = (uint8_t) input[p];
            if (c == 0) {
                break;
            }
            node ^= c;
            if (node >= tokenizer.xcda_size) {
                throw std::runtime_error("Index out of array bounds in XCDA array!");
            }
            const uint32_t e = xcda_at(node);
            // An entry belongs to this path only if its low byte equals c and bit 31 is clear. On
            // a mismatch the walk ends, but a shorter match found earlier still counts.
            if ((e & 0x800000FFu) != c) {
                break;
            }
            const bool leaf = (e >> 8) & 1;
            node ^= base(e);
            // Bit 8 says that a key ends here, in which case the entry at the new node holds its
            // value. Later hits overwrite earlier ones, so the longest key wins.
            if (leaf) {
                if (node >= tokenizer.xcda_size) {
                    throw std::runtime_error("Index out of array bounds in XCDA array!");
                }
                length = p - offset + 1;
                value = xcda_at(node) & 0x7FFFFFFFu;
            }
        }
    }

    if (length > 0) {
        if (value >= tokenizer.charsmap_strings_size) {
            throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
        }
        // The value is an offset to a zero-terminated string. An empty replacement is valid: it
        // deletes the matched input, as consumed is still length.
        const char * replacement = tokenizer.charsmap_strings + value;
        const void * nul = memchr(replacement, 0, tokenizer.charsmap_strings_size - value);
        if (nul == nullptr) {
            throw std::runtime_error("Unterminated string in precompiled charsmap!");
        }
        return {replacement, (size_t) ((const char *) nul - replacement), length};
    }

    try {
        size_t next = offset;
        unicode_utf8_decode_one(input, next);
        return {input.data() + offset, next - offset, next - offset};
    } catch (const std::invalid_argument &) {
        // A malformed byte becomes U+FFFD and exactly one byte is consumed, so the caller always
        // moves on. This growth from 1 byte to 3 matches the reservation in normalize.
        return {"\xEF\xBF\xBD", 3, 1};
    }
}

std::string llm_tokenizer_ugm_session::normalize(const std::string & input) const {
    const tarn_vocab::impl & v = *vocab.pimpl;
    std::string out;
    out.reserve(input.size() * 3);

    const std::string space = v.escape_whitespaces ? tokenizer.space_marker : std::string(" ");
    const bool prepend = v.add_space_prefix && !v.space_as_suffix;
    const bool append = v.add_space_prefix && v.space_as_suffix;
    const bool merge = v.remove_extra_whitespaces;

    bool in_word = false;
    bool prepended = false;
    size_t offset = 0;
    while (offset < input.size()) {
        const normalize_step_result r = normalize_step(input, offset);
        for (size_t i = 0; i < r.len; i++) {
            const char c = r.text[i];
            // Spaces are examined after mapping, so those produced by the character map count too.
            // When merging, they are only noted here and written before the next word, which drops
            // trailing ones.
            if (c == ' ') {
                in_word = false;
                if (!merge) {
                    out += space;
                }
                continue;
            }
            if (!in_word) {
                in_word = true;
                // Merging writes one space before every word, the first included, whatever
                // add_space_prefix says: "  a  b " becomes "_a_b" if "_" is the marker. Otherwise
                // the prefix is written once, before the first word, in addition to any leading
                // spaces.
                if ((prepend && !prepended) || merge) {
                    out += space;
                    prepended = true;
                }
            }
            out += c;
        }
        offset += r.consumed;
    }
    if (append) {
        out += space;
    }
    return out;
}

void llm_tokenizer_ugm_session::tokenize(const std::string & text, std::vector<tarn_token> & output) {
    const tarn_vocab::impl & v = *vocab.pimpl;
    // The output may already hold tokens from earlier calls, and the final reversal must leave
    // them alone.
    const size_t old_size = output.size();

    std::string nfc;
    const std::string * source = &text;
    if (v.normalizer_nfc) {
        try {
            for (const uint32_t cpt : unicode_cpts_to_nfc(unicode_utf8_to_cpts(text))) {
                nfc += utf8_append_codepoint(cpt);
            }
            // The switch happens only after the whole text is converted, so a failure midway never
            // exposes a partial nfc; the original text is used instead.
            source = &nfc;
        } catch (const std::invalid_argument &) {
            source = &text;
        }
    }

    const std::string s = normalize(*source);
    const size_t len = s.size();
    if (len == 0) {
        return;
    }

    struct viterbi_cell {
        tarn_token token_id;
        size_t start;
        double score_sum;
    };
    const tarn_token unk = v.special_unk_id;
    // cells[p] describes the best segmentation of the first p bytes: its last piece, where that
    // piece starts, and the total score.
    std::vector<viterbi_cell> cells(len + 1, viterbi_cell{unk, 0, -DBL_MAX});
    cells[0] = {unk, 0, 0.0};

    const token_trie & trie = tokenizer.piece_trie;
    size_t offset = 0;
    while (offset < len) {
        const size_t n = std::min(unicode_utf8_seq_len((uint8_t) s[offset]), len - offset);
        bool found_single = false;
        const double base = cells[offset].score_sum;

        int32_t node = trie.child(token_trie::root, (uint8_t) s[offset]);
        // p is the end of the piece matched so far, so p - offset is its length in bytes. Each
        // token starting at offset is offered to the cell where it ends.
        for (size_t p = offset + 1; p <= len && node >= 0; p++) {
            if (trie.has_value(node)) {
                if (p - offset == n) {
                    found_single = true;
                }
                const tarn_token id = trie.value(node);
                const tarn_vocab::token_data & token = vocab.get_token_data(id);
                // User-defined tokens count as 0 regardless of their stored score.
                const double score = (token.attr & TARN_TOKEN_ATTR_USER_DEFINED) ? 0.0 : (double) token.score;
                const double candidate = base + score;
                // On equal totals the earlier entry stays, which is the longer piece because
                // offsets are visited in ascending order.
                if (candidate > cells[p].score_sum) {
                    cells[p] = {id, offset, candidate};
                }
            }
            node = p < len ? trie.child(node, (uint8_t) s[p]) : -1;
        }
        // The unknown token is offered only if no piece covers exactly this one character. It
        // keeps the next character reachable even where the vocabulary has no match.
        if (!found_single) {
            const double candidate = base + (double) tokenizer.unknown_score;
            if (candidate > cells[offset + n].score_sum) {
                cells[offset + n] = {unk, offset, candidate};
            }
        }
        offset += n;
    }

    bool prev_unknown = false;
    // The path is followed from the end back to the start, so tokens come out in reverse. A run of
    // adjacent unknown pieces yields a single unknown token.
    for (const viterbi_cell * cur = &cells[len];;) {
        const bool is_unknown = cur->token_id == unk;
        if (!(prev_unknown && is_unknown)) {
            if (cur->token_id != TARN_TOKEN_NULL) {
                output.push_back(cur->token_id);
            } else {
                tarn_tokenizer_warn_missing_unk(vocab, "ugm");
            }
        }
        // A start of 0 means the first piece has just been written. cells[0] is never visited,
        // since empty text returned earlier.
        if (cur->start == 0) {
            break;
        }
        prev_unknown = is_unknown;
        cur = &cells[cur->start];
    }
    std::reverse(output.begin() + old_size, output.end());
}
