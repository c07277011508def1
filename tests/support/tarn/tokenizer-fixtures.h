#pragma once
// Vocabularies for the tokenizer tests and benchmarks, built in memory: a byte-level BPE with
// merges from a tiny deterministic trainer, SPM with byte tokens, a word-piece vocabulary, a DNA
// vocabulary, PLaMo with its byte tokens, a one-rule UGM character map, and random UTF-8 text.
// Header-only: only programs linked with the model library (and given its private headers) use it.
#include "loader/tarn-hparams.h"
#include "vocab/tarn-tokenizers.h"
#include "unicode-utf8.h"
#include "vocab/unicode.h"
#include "vocab-builder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

using merge_list = std::vector<std::pair<std::string, std::string>>;

// Learns up to `n_merges` merges from the words (each cut into UTF-8 characters): every round
// joins the most frequent adjacent pair (ties: the smaller pair in byte order).
inline merge_list train_bpe_merges(const std::vector<std::string> & words, size_t n_merges) {
    std::map<std::string, int> counts;
    for (const std::string & w : words) {
        counts[w]++;
    }
    std::vector<std::pair<std::vector<std::string>, int>> items;
    for (const auto & kv : counts) {
        std::vector<std::string> symbols;
        for (size_t i = 0; i < kv.first.size();) {
            const size_t len = std::min(unicode_utf8_seq_len((uint8_t) kv.first[i]), kv.first.size() - i);
            symbols.push_back(kv.first.substr(i, len));
            i += len;
        }
        items.emplace_back(std::move(symbols), kv.second);
    }
    merge_list merges;
    while (merges.size() < n_merges) {
        std::map<std::pair<std::string, std::string>, long> pairs;
        for (const auto & item : items) {
            for (size_t i = 1; i < item.first.size(); i++) {
                pairs[{item.first[i - 1], item.first[i]}] += item.second;
            }
        }
        if (pairs.empty()) {
            break;
        }
        auto best = pairs.begin();
        for (auto it = pairs.begin(); it != pairs.end(); ++it) {
            if (it->second > best->second) {
                best = it;
            }
        }
        const std::pair<std::string, std::string> m = best->first;
        merges.push_back(m);
        for (auto & item : items) {
            std::vector<std::string> & s = item.first;
            std::vector<std::string> joined;
            for (size_t i = 0; i < s.size(); i++) {
                if (i + 1 < s.size() && s[i] == m.first && s[i + 1] == m.second) {
                    joined.push_back(s[i] + s[i + 1]);
                    i++;
                } else {
                    joined.push_back(s[i]);
                }
            }
            s = std::move(joined);
        }
    }
    return merges;
}

// Gives the vocabulary its BPE tokenizer object (replacing the plain one of the builder).
inline std::unique_ptr<tarn_vocab> with_bpe_tokenizer(std::unique_ptr<tarn_vocab> v) {
    v->pimpl->tokenizer.reset(new llm_tokenizer_bpe(*v));
    return v;
}

// A byte-level BPE vocabulary of the kind `pre`: the 256 byte symbols, then one token per merge
// learned from the words of `corpus` (split by the kind's expressions).
inline std::unique_ptr<tarn_vocab> make_byte_level_bpe(const std::string & corpus, enum tarn_vocab_pre_type pre,
                                                       size_t n_merges) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    b.rec().pre_type = pre;
    b.rec().escape_whitespaces = false;
    b.rec().special_unk_id = TARN_TOKEN_NULL;
    for (int c = 0; c < 256; c++) {
        b.add(unicode_byte_symbol((uint8_t) c));
    }
    const tarn_pre_tokenizer_set set = tarn_pre_tokenizer_set_of(pre);
    const merge_list merges =
        train_bpe_merges(unicode_split_by_regexes(corpus, set.split_expressions, set.byte_encode), n_merges);
    for (const auto & m : merges) {
        b.merge(m.first, m.second);
        if (b.rec().token_to_id.count(m.first + m.second) == 0) {
            b.add(m.first + m.second);
        }
    }
    return with_bpe_tokenizer(b.build());
}

// SPM: "<unk>" 0, "<s>" 1, "</s>" 2, the 256 byte tokens, then the pieces that `n_merges` merges
// over the words of `corpus` form (spaces escaped), scored so that earlier merges score higher.
inline std::unique_ptr<tarn_vocab> make_spm_vocab(const std::string & corpus, size_t n_merges) {
    vocab_builder b(TARN_VOCAB_TYPE_SPM);
    b.add("<unk>", TARN_TOKEN_ATTR_UNKNOWN);
    b.add("<s>", TARN_TOKEN_ATTR_CONTROL);
    b.add("</s>", TARN_TOKEN_ATTR_CONTROL);
    b.add_byte_tokens();
    std::vector<std::string> words;
    std::string word;
    for (const char c : corpus) {
        if (c == ' ' || c == '\n') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word = c == ' ' ? "\xE2\x96\x81" : "";
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    // the single characters first, then the merged pieces
    std::vector<std::string> chars;
    for (const std::string & w : words) {
        for (size_t i = 0; i < w.size();) {
            const size_t len = std::min(unicode_utf8_seq_len((uint8_t) w[i]), w.size() - i);
            chars.push_back(w.substr(i, len));
            i += len;
        }
    }
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    for (const std::string & c : chars) {
        if (b.rec().token_to_id.count(c) == 0) {
            b.add(c, TARN_TOKEN_ATTR_NORMAL, -1.0f);
        }
    }
    const merge_list merges = train_bpe_merges(words, n_merges);
    for (size_t i = 0; i < merges.size(); i++) {
        const std::string text = merges[i].first + merges[i].second;
        if (b.rec().token_to_id.count(text) == 0) {
            b.add(text, TARN_TOKEN_ATTR_NORMAL, -2.0f - (float) i);
        }
    }
    std::unique_ptr<tarn_vocab> v = b.build();
    v->pimpl->tokenizer.reset(new llm_tokenizer_spm(*v));
    return v;
}

// WPM: "[PAD]" 0, "[unused1]".."[unused99]", "[UNK]" 100, "[CLS]" 101, "[SEP]" 102, "[MASK]" 103,
// then word starts (with the marker) and continuation pieces.
inline std::unique_ptr<tarn_vocab> make_wpm_vocab() {
    vocab_builder b(TARN_VOCAB_TYPE_WPM);
    b.add("[PAD]", TARN_TOKEN_ATTR_CONTROL);
    for (int i = 1; i < 100; i++) {
        b.add("[unused" + std::to_string(i) + "]", TARN_TOKEN_ATTR_CONTROL);
    }
    b.rec().special_unk_id = b.add("[UNK]", TARN_TOKEN_ATTR_UNKNOWN);
    b.rec().special_bos_id = b.add("[CLS]", TARN_TOKEN_ATTR_CONTROL);
    b.rec().special_sep_id = b.add("[SEP]", TARN_TOKEN_ATTR_CONTROL);
    b.rec().special_mask_id = b.add("[MASK]", TARN_TOKEN_ATTR_CONTROL);
    const char * const starts[] = {"hello", "world", "héllo", "Héllo", "World", "the", "a",   "b",   "c", "un",
                                   ",",     "!",     "+",     "€",     "中",    "文",  "hel", "wor", "x"};
    for (const char * s : starts) {
        b.add(std::string("\xE2\x96\x81") + s);
    }
    const char * const pieces[] = {"ld", "lo", "able", "b", "€", "x", "y", "a"};
    for (const char * s : pieces) {
        b.add(s);
    }
    std::unique_ptr<tarn_vocab> v = b.build();
    v->pimpl->tokenizer.reset(new llm_tokenizer_wpm(*v));
    return v;
}

// A BPE vocabulary for text mixed with DNA: the tags, "<oov>", the k-mers given (letters; the
// marker is added), single letters, space and a few merges. `pad_n` adds the "ANNNNN" k-mer.
inline std::unique_ptr<tarn_vocab> make_dna_vocab(const std::vector<std::string> & kmers, bool pad_n,
                                                  bool with_oov = true) {
    vocab_builder b(TARN_VOCAB_TYPE_BPE);
    b.rec().tokenizer_model = "hybriddna";
    b.rec().pre_type = TARN_VOCAB_PRE_TYPE_GPT_2;
    b.rec().escape_whitespaces = false;
    b.rec().special_unk_id = TARN_TOKEN_NULL;
    for (int c = 0; c < 256; c++) {
        b.add(unicode_byte_symbol((uint8_t) c));
    }
    b.add("<dna>", TARN_TOKEN_ATTR_CONTROL);
    b.add("</dna>", TARN_TOKEN_ATTR_CONTROL);
    if (with_oov) {
        b.add("<oov>", TARN_TOKEN_ATTR_CONTROL);
    }
    for (const std::string & k : kmers) {
        b.add(k + tarn_kmer_marker);
    }
    if (pad_n) {
        b.add("ANNNNN" + tarn_kmer_marker);
    }
    return with_bpe_tokenizer(b.build());
}

// PLaMo: the 256 byte tokens "<0xXX>" (ids 0..255, attribute BYTE; id 0 is kept by a leading
// "<unk>" so that no byte token has id 0) and the given pieces with their scores.
inline std::unique_ptr<tarn_vocab> make_plamo_vocab(const std::vector<std::pair<std::string, float>> & pieces,
                                                    bool plamo3 = false) {
    vocab_builder b(plamo3 ? TARN_VOCAB_TYPE_PLAMO3 : TARN_VOCAB_TYPE_PLAMO2);
    b.add("<unk>", TARN_TOKEN_ATTR_UNKNOWN);
    b.add_byte_tokens();
    for (const auto & p : pieces) {
        b.add(p.first, TARN_TOKEN_ATTR_NORMAL, p.second);
    }
    return b.build();
}

// A precompiled character map with one rule: the byte `from` becomes `replacement`. The XCDA has
// 256 entries: entry 0 = BASE 1; entry 1^c = label c, leaf, BASE 1 (so the value lies at entry c);
// entry c = the value flag and the string offset. Broken maps for the error paths: fewer entries,
// another string offset, or a replacement without its terminating zero.
inline std::vector<char> one_rule_charsmap(uint8_t from, const std::string & replacement, size_t xcda_entries = 256,
                                           uint32_t string_offset = 0, bool terminated = true) {
    std::vector<uint32_t> xcda(xcda_entries, 0);
    xcda[0] = 1u << 10;
    xcda[1u ^ from] = from | 0x100u | (1u << 10);
    xcda[from] = 0x80000000u | string_offset;
    std::vector<char> map(4);
    const uint32_t blob = (uint32_t) (xcda.size() * 4);
    memcpy(map.data(), &blob, 4);
    map.resize(4 + blob);
    memcpy(map.data() + 4, xcda.data(), blob);
    map.insert(map.end(), replacement.begin(), replacement.end());
    if (terminated) {
        map.push_back('\0');
    }
    return map;
}

// Random valid UTF-8 of `n` code points drawn from every plane, with combining marks and spaces
// mixed in; surrogates and the code points in `excluded` are never drawn.
inline std::string random_utf8(std::mt19937 & rng, size_t n, const std::vector<uint32_t> & excluded = {}) {
    std::string out;
    std::uniform_int_distribution<int> kind(0, 9);
    for (size_t i = 0; i < n; i++) {
        uint32_t cpt = 0;
        do {
            switch (kind(rng)) {
                case 0: cpt = std::uniform_int_distribution<uint32_t>(0x20, 0x7E)(rng); break;
                case 1: cpt = ' '; break;
                case 2: cpt = std::uniform_int_distribution<uint32_t>(0x300, 0x36F)(rng); break;   // marks
                case 3: cpt = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(rng); break;
                case 4: cpt = std::uniform_int_distribution<uint32_t>(0x800, 0xFFFF)(rng); break;
                case 5: cpt = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng); break;
                case 6: cpt = std::uniform_int_distribution<uint32_t>(0x4E00, 0x9FFF)(rng); break;
                case 7: cpt = std::uniform_int_distribution<uint32_t>(0x1F300, 0x1FAFF)(rng); break;
                case 8: cpt = "\t\n\r"[std::uniform_int_distribution<int>(0, 2)(rng)]; break;
                default: cpt = std::uniform_int_distribution<uint32_t>(0x2000, 0x200F)(rng); break;   // spaces
            }
        } while ((cpt >= 0xD800 && cpt <= 0xDFFF) ||
                 std::find(excluded.begin(), excluded.end(), cpt) != excluded.end());
        out += utf8_append_codepoint(cpt);
    }
    return out;
}

}   // namespace tarn_test
