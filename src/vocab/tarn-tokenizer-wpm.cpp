// WPM: words cut at white space and punctuation, optionally lower-cased and stripped of accents,
// each covered greedily from the left by the longest word pieces.
#include "tarn-tokenizers.h"
#include "unicode-utf8.h"
#include "unicode.h"

#include <algorithm>

namespace {

// The ideograph blocks that stand alone as words here (a narrower list than the CJK test of the
// Unicode layer: two extension blocks are left out on purpose).
bool wpm_is_ideograph(uint32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x2F800 && c <= 0x2FA1F);
}

}   // namespace

// The last entry of words is the word still being built, and a new entry opens only once the last
// one is filled, so at most the last can be empty. "Hi, you" with lowercase gives "hi", "," and
// "you".
std::vector<std::string> wpm_split_words(const std::string & text, bool lowercase, bool strip_accents) {
    std::vector<uint32_t> cpts = unicode_utf8_to_cpts(text);
    if (strip_accents) {
        cpts = unicode_cpts_nfd_lead(cpts);
    }
    std::vector<std::string> words(1);
    for (const uint32_t c : cpts) {
        const unicode_cpt_props props = unicode_cpt_props_of(c);
        if (props.is_whitespace()) {
            if (!words.back().empty()) {
                words.emplace_back();
            }
            continue;
        }
        // Skipped characters do not close the open word, so "a", a zero and "b" give "ab". White
        // space is tested first, so a control character that counts as white space still cuts.
        if (c == 0 || c == 0xFFFD || props.is_control() || (strip_accents && props.is_mark())) {
            continue;
        }
        const std::string s = utf8_append_codepoint(lowercase ? unicode_cpt_to_lower(c) : c);
        // Symbols stand alone only below 0x7F, so "a+b" becomes three words, while a non-ASCII
        // symbol that is not punctuation stays inside its word.
        if (props.is_punctuation() || (c < 0x7F && props.is_symbol()) || wpm_is_ideograph(c)) {
            if (!words.back().empty()) {
                words.emplace_back();
            }
            words.back() = s;
            words.emplace_back();
            continue;
        }
        words.back() += s;
    }
    if (words.back().empty()) {
        words.pop_back();
    }
    return words;
}

void llm_tokenizer_wpm_session::tokenize(const std::string & text, std::vector<tarn_token> & output) {
    const tarn_vocab::impl & v = *vocab.pimpl;
    const std::vector<std::string> words = wpm_split_words(text, v.normalizer_lowercase, v.normalizer_strip_accents);
    // A negative length would turn into a huge size_t, hence the floor of 0.
    const size_t max_len = (size_t) std::max(v.max_token_length, 0);

    std::string piece;
    for (const std::string & word : words) {
        if (word.empty()) {
            continue;
        }
        // The three bytes of U+2581 mark the start of a word, so only its first piece can match
        // tokens that begin with the mark.
        const std::string w = "\xE2\x96\x81" + word;
        const size_t n = w.size();
        const size_t before = output.size();

        size_t i = 0;
        while (i < n) {
            bool matched = false;
            // Lengths are in bytes and the longest piece is tried first: with n = 8, i = 0 and
            // max_len = 3, end runs from 4 down to 1. A match takes at least one byte, so i keeps
            // moving.
            for (size_t end = std::min(n, i + max_len + 1); end > i; end--) {
                piece.assign(w, i, end - i);
                const tarn_token id = vocab.text_to_token(piece);
                if (id != TARN_TOKEN_NULL) {
                    output.push_back(id);
                    i = end;
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                // A word is covered completely or not at all: one gap discards the ids already
                // pushed for it.
                output.resize(before);
                break;
            }
        }

        if (output.size() == before) {
            if (v.special_unk_id != TARN_TOKEN_NULL) {
                output.push_back(v.special_unk_id);
            } else {
                tarn_tokenizer_warn_missing_unk(vocab, "wpm");
            }
        }
    }
}
