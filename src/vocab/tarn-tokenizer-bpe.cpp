// BPE: text cut into words by the pre-tokenizer expressions of the vocabulary's kind, each word
// merged pair by pair in merge-rank order, the pieces looked up with a fallback to byte tokens.
// Also the two session variants: text mixed with DNA, and white-space separated words.
#include "loader/tarn-hparams.h"
#include "tarn-tokenizers.h"
#include "text-replace.h"
#include "unicode-utf8.h"
#include "unicode.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

const std::string & joiner() {
    static const std::string text = "\xE2\x80\x8C";   // U+200C
    return text;
}

const std::string & whitespace_marker() {
    static const std::string text = "\xE2\x96\x81";   // U+2581
    return text;
}

const char * const dotted_small_i = "i\xCC\x87";   // i + U+0307

// Heap order: the smallest rank on top, then the smaller left index.
struct bpe_less {
    // The standard heap functions keep the greatest element on top, so the comparison is turned
    // round: the pair with the larger rank counts as less. With equal ranks, left 2 comes out
    // before left 5, which merges equal rules from left to right.
    template <typename C> bool operator()(const C & a, const C & b) const {
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

// An empty word passes too, since all_of holds for an empty range.
bool only_line_feeds(const std::string & word) {
    return std::all_of(word.begin(), word.end(), [](char c) { return c == '\n'; });
}

}   // namespace

// Turns the vocabulary's merge rules into number lookups: each distinct text gets a number, and a
// pair of numbers leads to the rank. The sessions then compare integers instead of joining strings
// for each candidate pair.
llm_tokenizer_bpe::llm_tokenizer_bpe(const tarn_vocab & vocab) {
    NABLA_ASSERT(vocab.get_type() == TARN_VOCAB_TYPE_BPE);
    tarn_pre_tokenizer_set set = tarn_pre_tokenizer_set_of(vocab.get_pre_type());
    split_expressions = std::move(set.split_expressions);
    byte_encode = set.byte_encode;

    const auto number = [this](const std::string & text) {
        // Rules with a space on either side get no number and are left out of merge_ranks below.
        if (text.find(' ') != std::string::npos) {
            return (int32_t) -1;
        }
        // The size is taken before the insertion, so new texts are numbered 0, 1, 2 and so on,
        // while a text seen before keeps the number it has.
        return merge_text_ids.emplace(std::string_view(text), (int32_t) merge_text_ids.size()).first->second;
    };
    const auto & ranks = vocab.pimpl->bpe_ranks;
    merge_text_ids.reserve(2 * ranks.size());   // at most two new texts per merge: no rehash while numbering
    merge_ranks.reserve(ranks.size());
    for (const auto & entry : ranks) {
        const int32_t left = number(entry.first.first);
        const int32_t right = number(entry.first.second);
        // Negative ranks are dropped because merge_rank() uses -1 to say that no rule exists.
        if (left >= 0 && right >= 0 && entry.second >= 0) {
            // The left number fills the high 32 bits and the right one the low 32 bits, so the
            // pair (1, 2) becomes 0x0000000100000002 and differs from (2, 1). merge_rank() must
            // pack its key in the same way.
            merge_ranks.emplace(((uint64_t) (uint32_t) left << 32) | (uint32_t) right, entry.second);
        }
    }
}

// Takes a pointer and a length so that a symbol's slice of a word can be looked up without
// building a string. The result is -1 for a text that is neither side of a numbered rule; such a
// symbol cannot merge further.
int32_t llm_tokenizer_bpe::merge_text_id(const char * text, size_t n) const {
    const auto it = merge_text_ids.find(std::string_view(text, n));
    return it != merge_text_ids.end() ? it->second : -1;
}

int32_t llm_tokenizer_bpe::merge_rank(int32_t left, int32_t right) const {
    const auto it = merge_ranks.find(((uint64_t) (uint32_t) left << 32) | (uint32_t) right);
    return it != merge_ranks.end() ? it->second : -1;
}

std::string normalize_nfc_text(const std::string & text) {
    // Pure ASCII is already in NFC, so it is returned without being decoded.
    if (std::none_of(text.begin(), text.end(), [](char c) { return (uint8_t) c >= 0x80; })) {
        return text;
    }
    try {
        const std::vector<uint32_t> nfc = unicode_cpts_to_nfc(unicode_utf8_to_cpts(text));
        std::string out;
        out.reserve(text.size());
        for (const uint32_t cpt : nfc) {
            out += utf8_append_codepoint(cpt);
        }
        return out;
    } catch (const std::invalid_argument &) {
        // Text that the conversion rejects goes on with its original bytes instead of failing the
        // whole call.
        return text;
    }
}

// Queues the pair if a merge rule joins it; -1 on either side marks the end of the word and is
// ignored. The links and merge_id values of both symbols must be up to date before the call.
void llm_tokenizer_bpe_session::push_candidate(int32_t left, int32_t right) {
    if (left == -1 || right == -1) {
        return;
    }
    const symbol & l = symbols[left];
    const symbol & r = symbols[right];
    // Texts with a space have no merge number: byte-level and escaped words never hold a space,
    // and a word of white space that still gets here (a "whitespace" kind without its own
    // session) keeps its characters unmerged instead of stopping the process.
    if (l.merge_id < 0 || r.merge_id < 0) {
        return;
    }
    const int32_t rank = tokenizer.merge_rank(l.merge_id, r.merge_id);
    if (rank < 0) {
        return;
    }
    // The joined length is stored because entries are not removed from the queue when their
    // symbols change; the merge loop compares it to recognise outdated pairs.
    work_queue.push_back({left, right, l.n + r.n, rank});
    std::push_heap(work_queue.begin(), work_queue.end(), bpe_less());
}

// Splits the text into words, merges inside each word using `symbols`, chains the survivors of all
// words in `symbols_final`, then turns them into ids. Ids are appended and `output` is never
// cleared, which lets the derived sessions build one result from several calls.
void llm_tokenizer_bpe_session::tokenize(const std::string & text, std::vector<tarn_token> & output) {
    const tarn_vocab::impl & v = *vocab.pimpl;
    const int pre = (int) v.pre_type;

    std::string normalized;
    // Both branches are lvalues, so the reference binds to `normalized` or to the caller's text
    // without a further copy. `normalized` therefore has to be declared outside the expression.
    const std::string & working = v.normalizer_nfc ? (normalized = normalize_nfc_text(text)) : text;

    std::vector<std::string> words;
    if (pre == TARN_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED) {
        // U+200C is removed only directly after "[" or "<"; elsewhere it stays. The work is done
        // on a copy because `working` may be the caller's own string.
        std::string copy = working;
        string_replace_each(copy, "[" + joiner(), "[");
        string_replace_each(copy, "<" + joiner(), "<");
        words = unicode_split_by_regexes(copy, tokenizer.split_expressions, tokenizer.byte_encode);
    } else if (pre == TARN_VOCAB_PRE_TYPE_SOPRANO) {
        std::string rebuilt;
        rebuilt.reserve(working.size());
        // A run of white space becomes one space: "A \t B" turns into "a b". A run at the start or
        // end also leaves its single space, as nothing is trimmed.
        bool prev_space = false;
        for (const uint32_t cpt : unicode_utf8_to_cpts(working)) {
            if (unicode_cpt_props_of(cpt).is_whitespace()) {
                if (!prev_space) {
                    rebuilt += ' ';
                }
                prev_space = true;
                continue;
            }
            prev_space = false;
            // U+0130 lower-cases to two code points, which a function returning a single code
            // point cannot express, so that case is written out.
            rebuilt += cpt == 0x130 ? std::string(dotted_small_i) : utf8_append_codepoint(unicode_cpt_to_lower(cpt));
        }
        words = unicode_split_by_regexes(rebuilt, tokenizer.split_expressions, tokenizer.byte_encode);
    } else {
        words = unicode_split_by_regexes(working, tokenizer.split_expressions, tokenizer.byte_encode);
    }

    symbols_final.clear();
    int32_t last = -1;

    if (pre == TARN_VOCAB_PRE_TYPE_MMBERT) {
        const std::string & marker = whitespace_marker();
        std::vector<std::string> pieces;
        pieces.reserve(words.size());
        for (std::string & word : words) {
            // Empty words and runs of line feeds pass through without a marker, so that a run of
            // line feeds can still be matched as a whole below.
            if (word.empty() || only_line_feeds(word)) {
                pieces.push_back(std::move(word));
                continue;
            }
            // Other words are made to begin with the marker and are then cut before each further
            // one: "a▁b" becomes "▁a▁b" and yields "▁a" and "▁b".
            if (word.compare(0, marker.size(), marker) != 0) {
                word.insert(0, marker);
            }
            size_t start = 0;
            while (start < word.size()) {
                // The search begins behind the marker at `start`, so each piece holds at least
                // that marker and the loop always advances. Two markers in a row give a piece made
                // of the first marker alone.
                size_t next = word.find(marker, start + marker.size());
                if (next == std::string::npos) {
                    next = word.size();
                }
                pieces.push_back(word.substr(start, next - start));
                start = next;
            }
        }
        // This has to happen before the symbols are built: they point into the strings of `words`,
        // which must stay unchanged until the ids are written.
        words = std::move(pieces);
    }

    const bool whole_line_feeds = pre == TARN_VOCAB_PRE_TYPE_GEMMA4 || pre == TARN_VOCAB_PRE_TYPE_MMBERT;

    for (const std::string & word : words) {
        symbols.clear();
        work_queue.clear();

        // A word that is itself a token skips merging if the vocabulary ignores merges, or if it
        // is a run of line feeds in one of the two kinds above.
        const bool whole = (v.ignore_merges && vocab.text_to_token(word) != TARN_TOKEN_NULL) ||
                           (whole_line_feeds && only_line_feeds(word) && vocab.text_to_token(word) != TARN_TOKEN_NULL);
        if (whole) {
            symbols.push_back({-1, -1, word.data(), word.size(), -1});
        } else {
            size_t offset = 0;
            int32_t index = 0;
            while (offset < word.size()) {
                // A sequence cut off at the end of the word is shortened to the bytes that are
                // left: a three-byte lead with two bytes remaining gives a symbol of two bytes.
                const size_t len = std::min(unicode_utf8_seq_len((uint8_t) word[offset]), word.size() - offset);
                symbol sym;
                sym.text = word.data() + offset;
                sym.n = len;
                sym.prev = index - 1;
                offset += len;
                sym.next = offset == word.size() ? -1 : index + 1;
                sym.merge_id = tokenizer.merge_text_id(sym.text, sym.n);
                symbols.push_back(sym);
                index++;
            }
            for (int32_t i = 1; i < (int32_t) symbols.size(); i++) {
                push_candidate(i - 1, i);
            }

            // Applies the best-ranked pair until none is left. Take "abc" with the rules b+c at
            // rank 0, a+bc at rank 1 and a+b at rank 5: b and c join first, which queues a+bc;
            // that makes "abc", and the old a+b entry is then skipped because its right symbol is
            // empty.
            while (!work_queue.empty()) {
                std::pop_heap(work_queue.begin(), work_queue.end(), bpe_less());
                const candidate top = work_queue.back();
                work_queue.pop_back();

                symbol & left = symbols[top.left];
                symbol & right = symbols[top.right];
                // Length 0 marks a symbol that its left neighbour has taken over.
                if (left.n == 0 || right.n == 0) {
                    continue;
                }
                // Both symbols start where they did when the pair was made, and while both are
                // alive the left one has kept its length (it only grows by taking its right
                // neighbour); so the joined text is unchanged exactly when its length is.
                if (left.n + right.n != top.size) {
                    continue;   // stale: the right symbol has grown since
                }
                // Neighbours lie next to each other in the word, so a longer length is enough to
                // cover the joined text. The right symbol stays in the vector with length 0, which
                // keeps the indices held by queued pairs valid.
                left.n += right.n;
                left.merge_id = tokenizer.merge_text_id(left.text, left.n);
                right.n = 0;
                left.next = right.next;
                if (right.next >= 0) {
                    symbols[right.next].prev = top.left;
                }
                // The grown symbol may now match rules with its new neighbours. Both calls rely on
                // the links and merge_id set just above.
                push_candidate(left.prev, top.left);
                push_candidate(top.left, left.next);
            }
        }

        for (const symbol & sym : symbols) {
            if (sym.n == 0) {
                continue;
            }
            // The old links are indices into `symbols`, which is cleared for the next word, so
            // they are replaced by indices into `symbols_final`. As `last` carries over between
            // words, one chain runs through the whole text in order.
            symbol linked = sym;
            linked.prev = last;
            linked.next = -1;
            const int32_t index = (int32_t) symbols_final.size();
            if (last != -1) {
                symbols_final[last].next = index;
            }
            symbols_final.push_back(linked);
            last = index;
        }
    }

    static const char * hex = "0123456789ABCDEF";
    for (int32_t i = symbols_final.empty() ? -1 : 0; i != -1; i = symbols_final[i].next) {
        const symbol & sym = symbols_final[i];
        const std::string piece(sym.text, sym.n);
        const tarn_token id = vocab.text_to_token(piece);
        if (id != TARN_TOKEN_NULL) {
            output.push_back(id);
            continue;
        }
        // One unknown token stands for the whole piece here, not one for each of its bytes.
        if (pre == TARN_VOCAB_PRE_TYPE_SOPRANO && v.special_unk_id != TARN_TOKEN_NULL) {
            output.push_back(v.special_unk_id);
            continue;
        }
        if (pre == TARN_VOCAB_PRE_TYPE_SOPRANO) {
            // no unknown token to stand for the piece: its bytes are spelled out instead
            tarn_tokenizer_warn_missing_unk(vocab, "bpe");
        }
        // Without byte encoding, a byte is looked up by its hexadecimal name: 0xE2 gives "<0xE2>".
        // A byte that has no token adds nothing to the output.
        for (const char c : piece) {
            const uint8_t b = (uint8_t) c;
            const tarn_token byte_id =
                tokenizer.byte_encode ? vocab.text_to_token(std::string(1, c))
                                      : vocab.text_to_token(std::string{'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'});
            if (byte_id != TARN_TOKEN_NULL) {
                output.push_back(byte_id);
            }
        }
    }
}

// ---- text mixed with DNA ----

namespace {

bool is_nucleotide_letter(uint8_t c) {
    if (c >= 'a' && c <= 'z') {
        c = (uint8_t) (c - 'a' + 'A');
    }
    // strchr also finds the terminating zero of the list, so a zero byte has to be excluded first.
    return c != 0 && strchr("ACGTRYSWKMBDHVN", c) != nullptr;
}

bool is_plain_nucleotide(uint8_t c) {
    if (c >= 'a' && c <= 'z') {
        c = (uint8_t) (c - 'a' + 'A');
    }
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

bool is_capital_nucleotide(uint8_t c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

bool is_ascii_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}   // namespace

// Cuts the text at the DNA tags and sends what lies outside them to tokenize_plain() and what lies
// inside to tokenize_dna(). If the vocabulary lacks either tag or "<oov>", the whole text goes
// through ordinary BPE, tags included.
void llm_tokenizer_hybriddna_session::tokenize(const std::string & text, std::vector<tarn_token> & output) {
    dna_open_id = vocab.text_to_token(dna_open);
    dna_close_id = vocab.text_to_token(dna_close);
    oov_id = vocab.text_to_token("<oov>");
    if (dna_open_id == TARN_TOKEN_NULL || dna_close_id == TARN_TOKEN_NULL || oov_id == TARN_TOKEN_NULL) {
        // The class name in the call is needed: a bare tokenize() would call this method again
        // without end.
        llm_tokenizer_bpe_session::tokenize(text, output);
        return;
    }
    // The vocabulary itself shows how short k-mers are filled up: if it knows an "A" followed by
    // N's, N is the filler, otherwise A. With a kmer_size of 6 the probe is "ANNNNN" plus the
    // marker.
    pad_char =
        vocab.text_to_token("A" + std::string(kmer_size - 1, 'N') + tarn_kmer_marker) != TARN_TOKEN_NULL ? 'N' : 'A';

    size_t l = 0;
    while (true) {
        const size_t u = text.find(dna_open, l);
        const size_t h = text.find(dna_close, l);
        if (u == std::string::npos && h == std::string::npos) {
            tokenize_plain(text.substr(l), output);
            return;
        }
        if (u != std::string::npos && (h == std::string::npos || h > u)) {
            tokenize_plain(text.substr(l, u - l), output);
            const size_t region = u + dna_open.size();
            if (h == std::string::npos) {
                // A region that is never closed runs to the end of the text and gets no closing
                // token.
                tokenize_dna(text.substr(region), true, false, output);
                return;
            }
            tokenize_dna(text.substr(region, h - region), true, true, output);
            l = h + dna_close.size();
            continue;
        }
        // a close tag before any open tag: the region was opened elsewhere
        tokenize_dna(text.substr(l, h - l), false, true, output);
        l = h + dna_close.size();
    }
}

// Handles text outside the tags. With dna_auto_tags on, stretches that look like DNA are encoded
// as if they had been tagged, and the text between them goes to BPE in its original order.
void llm_tokenizer_hybriddna_session::tokenize_plain(const std::string & text, std::vector<tarn_token> & output) {
    if (!vocab.pimpl->dna_auto_tags) {
        if (!text.empty()) {
            llm_tokenizer_bpe_session::tokenize(text, output);
        }
        return;
    }
    const std::string t = compact_dna_groups(text);
    size_t s = 0;
    size_t p = 0;
    while (p < t.size()) {
        if (!is_nucleotide_letter((uint8_t) t[p])) {
            p++;
            continue;
        }
        size_t e = p;
        size_t d = 0;
        while (e < t.size() && is_nucleotide_letter((uint8_t) t[e])) {
            d += is_plain_nucleotide((uint8_t) t[e]) ? 0 : 1;
            e++;
        }
        const size_t n = e - p;
        // A run of only A, C, G and T needs 6 letters; one with other nucleotide codes needs 12,
        // of which at most a fifth may be such codes. So 2 in 12 pass (10 <= 12) and 3 in 12 do
        // not (15 > 12). "gattaca" counts as DNA, but "attack" stays text because of its K.
        const bool dna = (d == 0 && n >= 6) || (d > 0 && n >= 12 && 5 * d <= n);
        if (!dna) {
            p = e;
            continue;
        }
        if (p > s) {
            llm_tokenizer_bpe_session::tokenize(t.substr(s, p - s), output);
        }
        tokenize_dna(t.substr(p, n), true, true, output);
        s = p = e;
    }
    if (s < t.size()) {
        llm_tokenizer_bpe_session::tokenize(t.substr(s), output);
    }
}

// Joins sequences printed in blocks, so that "ACG TAC GTA CGT ACG TAC" reaches the run search as
// one run of 18 letters. It takes at least six groups of one to five capital letters, separated by
// spaces or tabs; a line feed ends the series.
std::string llm_tokenizer_hybriddna_session::compact_dna_groups(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    size_t p = 0;
    const size_t n = text.size();
    while (p < n) {
        const uint8_t c = (uint8_t) text[p];
        // A series cannot begin in the middle of a word, so a letter before this one rules it out.
        if (!is_capital_nucleotide(c) || (p > 0 && is_ascii_letter((uint8_t) text[p - 1]))) {
            out += (char) c;
            p++;
            continue;
        }
        size_t q = p;
        size_t groups = 0;
        size_t candidate_end = std::string::npos;
        while (true) {
            size_t g = q;
            while (g < n && g - q < 5 && is_capital_nucleotide((uint8_t) text[g])) {
                g++;
            }
            if (g == q) {
                break;   // no group here
            }
            groups++;
            // The end moves forward only past groups that no letter follows. If six groups are
            // followed by "Then", its T is read as a seventh group, but the h keeps the end behind
            // the sixth.
            if (groups >= 6 && (g == n || !is_ascii_letter((uint8_t) text[g]))) {
                candidate_end = g;
            }
            if (g < n && is_capital_nucleotide((uint8_t) text[g])) {
                break;   // a sixth letter in a row: no space or tab can follow the group
            }
            size_t k = g;
            while (k < n && (text[k] == ' ' || text[k] == '\t')) {
                k++;
            }
            if (k == g || k == n) {
                break;
            }
            q = k;
        }
        if (candidate_end == std::string::npos) {
            out += (char) c;
            p++;
            continue;
        }
        std::string closed;
        for (size_t i = p; i < candidate_end; i++) {
            if (text[i] != ' ' && text[i] != '\t') {
                closed += text[i];
            }
        }
        // Short series keep their spacing: "A C G T A C" has six groups but only 6 letters and is
        // copied as it stands.
        if (closed.size() >= 12) {
            out += closed;
        } else {
            out.append(text, p, candidate_end - p);
        }
        p = candidate_end;
    }
    return out;
}

// Trims white space at both ends and cuts the rest into k-mers, counted in code points. With a
// kmer_size of 6, 14 letters give two full k-mers and one of 2 letters, which kmer_token() fills
// up. White space inside the region is kept, and the k-mer holding it becomes "<oov>".
void llm_tokenizer_hybriddna_session::tokenize_dna(const std::string & text, bool with_open, bool with_close,
                                                   std::vector<tarn_token> & output) {
    if (with_open) {
        output.push_back(dna_open_id);
    }
    const std::vector<uint32_t> cpts = unicode_utf8_to_cpts(text);
    size_t b = 0;
    size_t e = cpts.size();
    while (b < e && unicode_cpt_props_of(cpts[b]).is_whitespace()) {
        b++;
    }
    while (e > b && unicode_cpt_props_of(cpts[e - 1]).is_whitespace()) {
        e--;
    }
    while (b + kmer_size <= e) {
        output.push_back(kmer_token(cpts, b, b + kmer_size));
        b += kmer_size;
    }
    if (b < e) {
        output.push_back(kmer_token(cpts, b, e));
    }
    if (with_close) {
        output.push_back(dna_close_id);
    }
}

// Looks up one k-mer in upper case with the marker appended. Any character other than A, C, G or
// T, including codes such as N, makes the whole k-mer "<oov>", as does a k-mer that the vocabulary
// does not know.
tarn_token llm_tokenizer_hybriddna_session::kmer_token(const std::vector<uint32_t> & cpts, size_t begin,
                                                       size_t end) const {
    std::string kmer;
    kmer.reserve(kmer_size + tarn_kmer_marker.size());
    for (size_t i = begin; i < end; i++) {
        // This test must come before the narrowing to one byte, which would turn U+0141 into "A".
        if (cpts[i] >= 128) {
            return oov_id;
        }
        uint8_t c = (uint8_t) cpts[i];
        if (c >= 'a' && c <= 'z') {
            c = (uint8_t) (c - 'a' + 'A');
        }
        if (!is_capital_nucleotide(c)) {
            return oov_id;
        }
        kmer += (char) c;
    }
    // With N as filler and a kmer_size of 6, "ACG" is looked up as "ACGNNN" plus the marker.
    while (kmer.size() < kmer_size) {
        kmer += pad_char;
    }
    kmer += tarn_kmer_marker;
    const tarn_token id = vocab.text_to_token(kmer);
    return id != TARN_TOKEN_NULL ? id : oov_id;
}

// ---- white-space separated words ----

void llm_tokenizer_whitespace_session::tokenize(const std::string & text, std::vector<tarn_token> & output) {
    const bool lowercase = vocab.pimpl->normalizer_lowercase;
    std::string word;
    // White space only separates: it yields no token, and since each word gets its own BPE call,
    // no merge reaches across it. Text that is empty or all white space adds nothing.
    for (const uint32_t cpt : unicode_utf8_to_cpts(text)) {
        if (unicode_cpt_props_of(cpt).is_whitespace()) {
            if (!word.empty()) {
                llm_tokenizer_bpe_session::tokenize(word, output);
                word.clear();
            }
            continue;
        }
        word += utf8_append_codepoint(lowercase ? unicode_cpt_to_lower(cpt) : cpt);
    }
    // The last word has no white space behind it to trigger the call in the loop.
    if (!word.empty()) {
        llm_tokenizer_bpe_session::tokenize(word, output);
    }
}
