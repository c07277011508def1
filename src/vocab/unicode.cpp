/*
 * Turns UTF-8 bytes into code points and answers questions about them from static data tables,
 * through a dense property table, binary searches and hash-style lookups. Text enters through the
 * single-sequence decoder, which the whole-text decoder calls in a loop, and the resulting code
 * points feed the property, case, NFD-lead and NFC functions. The property table and the two
 * byte-symbol tables are built on first use and stay constant afterwards, so no setup call is
 * needed. NFC runs decomposition, reordering and composition in that order, since composition
 * relies on marks already being sorted by class.
 */
#include "unicode.h"

#include "unicode-data.h"
#include "unicode-utf8.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

// ---- UTF-8 ----

uint32_t unicode_utf8_decode_one(const std::string & text, size_t & offset) {
    // The offset is written only just before a successful return, so a throw leaves it on the
    // offending lead byte. The whole-text decoder depends on this to resume.
    const size_t n = text.size();
    const size_t pos = offset;
    auto at = [&](size_t i) -> uint8_t { return (uint8_t) text[pos + i]; };
    auto continuation = [&](size_t i) { return pos + i < n && (at(i) & 0xC0) == 0x80; };

    const uint8_t b0 = at(0);
    if (b0 < 0x80) {
        offset = pos + 1;
        return b0;
    }
    // A byte of the form 10xxxxxx is a continuation byte and cannot start a sequence.
    if (!(b0 & 0x40)) {
        throw std::invalid_argument("invalid character");
    }
    if (!(b0 & 0x20)) {
        if (!continuation(1)) {
            throw std::invalid_argument("invalid character");
        }
        // Five payload bits from the lead and six from the continuation: C3 A9 gives (3 << 6) |
        // 0x29 = 0xE9.
        const uint32_t cpt = ((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu);
        // Rejects overlong forms: C0 80 would otherwise decode to 0, giving U+0000 a second
        // spelling.
        if (cpt < 0x80) {
            throw std::invalid_argument("invalid character");
        }
        offset = pos + 2;
        return cpt;
    }
    if (!(b0 & 0x10)) {
        if (!continuation(1) || !continuation(2)) {
            throw std::invalid_argument("invalid character");
        }
        const uint32_t cpt = ((b0 & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
        // The smallest value that needs three bytes is 0x800. Surrogates such as 0xD800 pass this
        // test.
        if (cpt < 0x800) {
            throw std::invalid_argument("invalid character");
        }
        offset = pos + 3;
        return cpt;
    }
    // Lead bytes F8 to FF get a different message from the other failures, so a caller can tell
    // them apart by text.
    if (b0 & 0x08) {
        throw std::invalid_argument("failed to convert utf8 to codepoint");
    }
    if (!continuation(1) || !continuation(2) || !continuation(3)) {
        throw std::invalid_argument("invalid character");
    }
    const uint32_t cpt = ((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
    // Four bytes can carry 21 bits, more than Unicode uses: F4 90 80 80 would give 0x110000, one
    // past the last code point.
    if (cpt < 0x10000 || cpt > 0x10FFFF) {
        throw std::invalid_argument("invalid character");
    }
    offset = pos + 4;
    return cpt;
}

std::vector<uint32_t> unicode_utf8_to_cpts(const std::string & text) {
    std::vector<uint32_t> out;
    out.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) {
        try {
            out.push_back(unicode_utf8_decode_one(text, offset));
        } catch (const std::invalid_argument &) {
            // Skips one byte, not the announced length, so valid text right after a broken
            // sequence survives: E2 82 41 becomes U+FFFD, U+FFFD, U+0041.
            offset += 1;
            out.push_back(0xFFFD);
        }
    }
    return out;
}

// Looks at the high nibble without validating. Continuation bytes (nibbles 8 to 11) report 1, so
// the result is never 0 and a scan that advances by it keeps moving.
size_t unicode_utf8_seq_len(uint8_t byte) {
    static const size_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[byte >> 4];
}

// ---- property words ----

static constexpr uint32_t MAX_CODEPOINTS = 0x110000;

// Expands the category runs and marks whitespace, case targets and NFD leads.
static std::vector<unicode_cpt_props> unicode_props_table_build() {
    std::vector<unicode_cpt_props> table(MAX_CODEPOINTS);   // every entry starts as undefined
    // A run stores only its start and ends where the next one begins, so the last entry serves
    // purely as an end marker and its flags are not read.
    for (size_t i = 1; i < unicode_category_ranges.size(); ++i) {
        const unicode_category_range & run = unicode_category_ranges[i - 1];
        const uint32_t stop = std::min(unicode_category_ranges[i].first, MAX_CODEPOINTS);
        for (uint32_t cpt = run.first; cpt < stop; ++cpt) {
            // Plain assignment replaces the whole word, so this pass must come before the ones
            // below that OR marks into it.
            table[cpt].bits = run.flags;
        }
    }
    for (uint32_t cpt : unicode_whitespace_set) {
        table[cpt].bits |= unicode_cpt_props::WHITESPACE;
    }
    // The mark goes on the target of a mapping, not its source: an entry from A to a marks a. A
    // letter that no entry maps to stays unmarked here.
    for (const unicode_case_pair & p : unicode_lowercase_map) {
        table[p.to].bits |= unicode_cpt_props::LOWERCASE;
    }
    for (const unicode_case_pair & p : unicode_uppercase_map) {
        table[p.to].bits |= unicode_cpt_props::UPPERCASE;
    }
    for (const nfd_lead_range & r : unicode_nfd_lead_ranges) {
        table[r.lead].bits |= unicode_cpt_props::NFD;
    }
    return table;
}

// Built by the first caller under the language's thread-safe one-time initialisation.
static const std::vector<unicode_cpt_props> & unicode_props_table() {
    static const std::vector<unicode_cpt_props> table = unicode_props_table_build();
    return table;
}

// The first call pays for filling 0x110000 two-byte entries, about 2.2 MB; later calls are a
// bounds check and an index.
unicode_cpt_props unicode_cpt_props_of(uint32_t cpt) {
    const std::vector<unicode_cpt_props> & table = unicode_props_table();
    if (cpt < MAX_CODEPOINTS) {
        return table[cpt];
    }
    return unicode_cpt_props{};
}

uint32_t unicode_cpt_to_lower(uint32_t cpt) {
    // The binary search needs the map sorted by its from field.
    const unicode_case_pair * it =
        std::lower_bound(unicode_lowercase_map.begin(), unicode_lowercase_map.end(), cpt,
                         [](const unicode_case_pair & p, uint32_t value) { return p.from < value; });
    if (it != unicode_lowercase_map.end() && it->from == cpt) {
        return it->to;
    }
    return cpt;
}

bool unicode_cpt_is_cjk_ideograph(uint32_t cpt) {
    return (cpt >= 0x4E00 && cpt <= 0x9FFF) || (cpt >= 0x3400 && cpt <= 0x4DBF) || (cpt >= 0x20000 && cpt <= 0x2A6DF) ||
           (cpt >= 0x2A700 && cpt <= 0x2B73F) || (cpt >= 0x2B740 && cpt <= 0x2B81F) ||
           (cpt >= 0x2B820 && cpt <= 0x2CEAF) || (cpt >= 0x2CEB0 && cpt <= 0x2EBEF) ||
           (cpt >= 0xF900 && cpt <= 0xFAFF) || (cpt >= 0x2F800 && cpt <= 0x2FA1F);
}

std::vector<uint32_t> unicode_cpts_nfd_lead(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> out(cpts.size());
    for (size_t i = 0; i < cpts.size(); ++i) {
        const uint32_t c = cpts[i];
        // Finds the first range starting after c; the one before it is the only candidate,
        // provided ranges are sorted by start and do not overlap.
        const nfd_lead_range * it = std::upper_bound(unicode_nfd_lead_ranges.begin(), unicode_nfd_lead_ranges.end(), c,
                                                     [](uint32_t v, const nfd_lead_range & r) { return v < r.first; });
        --it;   // the sentinel {0, 0, 0} guarantees a predecessor
        // The candidate may end before c, when c lies in a gap between ranges; c then stays as it
        // is.
        out[i] = (it->first <= c && c <= it->last) ? it->lead : c;
    }
    return out;
}

// ---- byte-level symbols ----

static std::vector<std::string> unicode_byte_symbol_map_build() {
    std::vector<std::string> map(256);
    uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        // 188 bytes keep their own value as code point; the other 68 take 256 to 323 in byte
        // order. Space (32) follows 32 other unprintable bytes, so it becomes 256 + 32 = 288,
        // U+0120.
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        map[b] = utf8_append_codepoint(printable ? (uint32_t) b : next++);
    }
    return map;
}

static const std::vector<std::string> & unicode_byte_symbol_map() {
    static const std::vector<std::string> map = unicode_byte_symbol_map_build();
    return map;
}

// Inverts the byte map by decoding its symbols, so the two directions cannot drift apart.
static std::vector<int32_t> unicode_symbol_byte_table_build() {
    const std::vector<std::string> & symbols = unicode_byte_symbol_map();
    std::vector<int32_t> table;
    for (int b = 0; b < 256; ++b) {
        size_t offset = 0;
        const uint32_t cpt = unicode_utf8_decode_one(symbols[b], offset);
        if (cpt >= table.size()) {
            // Slots opened by growth hold -1, meaning no byte has this symbol. The table ends up
            // with 324 entries, and 32 for example stays -1 because space is written as 288.
            table.resize(cpt + 1, -1);
        }
        table[cpt] = b;
    }
    return table;
}

static const std::vector<int32_t> & unicode_symbol_byte_table() {
    static const std::vector<int32_t> table = unicode_symbol_byte_table_build();
    return table;
}

std::string unicode_byte_symbol(uint8_t byte) { return unicode_byte_symbol_map()[byte]; }

uint8_t unicode_cpt_to_byte(uint32_t cpt) {
    const std::vector<int32_t> & table = unicode_symbol_byte_table();
    if (cpt < table.size() && table[cpt] >= 0) {
        return (uint8_t) table[cpt];
    }
    throw std::out_of_range("unicode_cpt_to_byte: not a byte token code point");
}

// ---- normalization ----

static constexpr uint32_t HANGUL_S_BASE = 0xAC00;
// The block holds 19 x 21 x 28 = 11172 syllables, and 0xAC00 + 11171 = 0xD7A3.
static constexpr uint32_t HANGUL_S_LAST = 0xD7A3;
static constexpr uint32_t HANGUL_L_BASE = 0x1100;
static constexpr uint32_t HANGUL_V_BASE = 0x1161;
static constexpr uint32_t HANGUL_T_BASE = 0x11A7;   // one below the first trailing consonant
static constexpr uint32_t HANGUL_T_COUNT = 28;
static constexpr uint32_t HANGUL_N_COUNT = 588;   // vowels x trailing consonants

uint8_t unicode_cpt_combining_class(uint32_t cpt) {
    const auto it = unicode_combining_class_map.find(cpt);
    return it == unicode_combining_class_map.end() ? 0 : it->second;
}

uint32_t unicode_cpt_compose(uint32_t first, uint32_t second) {
    if (first >= HANGUL_L_BASE && first <= 0x1112 && second >= HANGUL_V_BASE && second <= 0x1175) {
        // Leading consonant and vowel give a syllable without a trailing consonant: 0x1112 with
        // 0x1161 is 0xAC00 + (18 * 21 + 0) * 28 = 0xD558.
        return HANGUL_S_BASE + ((first - HANGUL_L_BASE) * 21 + (second - HANGUL_V_BASE)) * HANGUL_T_COUNT;
    }
    // Only a syllable at a multiple of 28 still lacks a trailing consonant. 0xD558 with 0x11AB
    // gives 0xD558 + 4 = 0xD55C, which then accepts no further one.
    if (first >= HANGUL_S_BASE && first <= HANGUL_S_LAST && (first - HANGUL_S_BASE) % HANGUL_T_COUNT == 0 &&
        second >= 0x11A8 && second <= 0x11C2) {
        return first + (second - HANGUL_T_BASE);
    }
    // The key keeps the first code point in the high 32 bits, so the order of the pair matters.
    const auto it = unicode_composition_map.find(((uint64_t) first << 32) | second);
    return it == unicode_composition_map.end() ? 0 : it->second;
}

// Works depth first with an explicit stack in place of recursion, since a mapping's parts may
// decompose further. The loop drains the stack completely, so anything left in it on entry would
// also end up in the output.
void unicode_cpt_decompose(uint32_t cpt, std::vector<uint32_t> & out, std::vector<uint32_t> & stack) {
    stack.push_back(cpt);
    while (!stack.empty()) {
        const uint32_t x = stack.back();
        stack.pop_back();
        if (x >= HANGUL_S_BASE && x <= HANGUL_S_LAST) {
            // Reverses the composition arithmetic: 0xD55C gives s = 10588, hence 0x1100 + 18,
            // 0x1161 + 0 and 0x11A7 + 4. A remainder of 0 means there is no trailing consonant to
            // emit.
            const uint32_t s = x - HANGUL_S_BASE;
            out.push_back(HANGUL_L_BASE + s / HANGUL_N_COUNT);
            out.push_back(HANGUL_V_BASE + (s % HANGUL_N_COUNT) / HANGUL_T_COUNT);
            if (s % HANGUL_T_COUNT != 0) {
                out.push_back(HANGUL_T_BASE + s % HANGUL_T_COUNT);
            }
            continue;
        }
        const auto it = unicode_decomposition_map.find(x);
        if (it == unicode_decomposition_map.end()) {
            out.push_back(x);
            continue;
        }
        // A second part of 0 marks a mapping to a single code point. The second part is pushed
        // first so that the first is popped, and fully expanded, before it.
        if (it->second.second != 0) {
            stack.push_back(it->second.second);
        }
        stack.push_back(it->second.first);
    }
}

std::vector<uint32_t> unicode_cpts_to_nfc(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> decomposed;
    decomposed.reserve(cpts.size());
    std::vector<uint32_t> stack;
    for (uint32_t c : cpts) {
        unicode_cpt_decompose(c, decomposed, stack);
    }

    const size_t n = decomposed.size();
    std::vector<uint8_t> classes(n);
    for (size_t i = 0; i < n; ++i) {
        classes[i] = unicode_cpt_combining_class(decomposed[i]);
    }

    // Canonical ordering: stable sort of every run of non-starters by class.
    std::vector<std::pair<uint8_t, uint32_t>> run;
    for (size_t i = 0; i < n;) {
        // Steps over a starter so that the run holds only non-zero classes. Either way end lands
        // beyond i, which guarantees progress.
        const size_t start = classes[i] == 0 ? i + 1 : i;
        size_t end = start;
        while (end < n && classes[end] != 0) {
            ++end;
        }
        if (end - start > 1) {
            run.clear();
            for (size_t j = start; j < end; ++j) {
                run.emplace_back(classes[j], decomposed[j]);
            }
            // Stability is required: marks of equal class must keep their text order, while
            // classes 230, 220 become 220, 230.
            std::stable_sort(run.begin(), run.end(), [](const auto & a, const auto & b) { return a.first < b.first; });
            for (size_t j = start; j < end; ++j) {
                // Classes move together with their code points because the composition pass reads
                // both arrays by the same index.
                classes[j] = run[j - start].first;
                decomposed[j] = run[j - start].second;
            }
        }
        i = end;
    }

    // Canonical composition with the last starter, unless something of equal or higher class blocks.
    std::vector<uint32_t> result;
    result.reserve(n);
    uint8_t last_class = 0;
    size_t starter = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = decomposed[i];
        const uint8_t k = classes[i];
        // last_class belongs to the last code point kept in result. After a kept mark, a starter
        // (k = 0) fails both tests and cannot join the earlier starter.
        if (!result.empty() && (last_class == 0 || last_class < k)) {
            const uint32_t x = unicode_cpt_compose(result[starter], c);
            if (x != 0) {
                result[starter] = x;
                // A merged mark leaves last_class alone, so it does not block the next one: a,
                // U+0323, U+0302 becomes U+1EA1 and then U+1EAD.
                continue;
            }
        }
        if (k == 0) {
            // Taken before the push, so it is the index c is about to occupy.
            starter = result.size();
        }
        result.push_back(c);
        last_class = k;
    }
    return result;
}
