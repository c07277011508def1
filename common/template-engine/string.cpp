/*
 * Implements a word-wise byte hash, ASCII case mapping, and operations on texts held as lists of
 * flagged parts. Comparison, hashing and byte lookup treat a list as one joined text, while the
 * case transforms and strip work on the parts and keep the flag of each part that remains. Equal
 * texts hash alike however they are split, because the hasher carries unfinished words from one
 * write to the next. Case mapping touches only ASCII letters, so the bytes of multi-byte UTF-8
 * characters pass through unchanged.
 */
#include "string.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace jinja {

//
// value_hasher
//

static constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

// Builds the word from the highest byte down, so the result does not depend on the host's byte
// order or on alignment: the bytes 01 02 followed by six zeros give 0x0201.
static uint64_t load_le64(const uint8_t * b) {
    uint64_t w = 0;
    for (int i = 7; i >= 0; --i) {
        w = (w << 8) | b[i];
    }
    return w;
}

// The result depends only on the byte sequence, not on how it is cut into calls. Writing 3 bytes
// and then 10 fills pending with the first 8, mixes them and leaves 5 waiting, just as one write
// of 13 does.
void value_hasher::write(const void * data, size_t n) {
    const uint8_t * p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        // fast path: whole words straight from the input while nothing is pending
        if (count == 0 && n >= 8) {
            state = (state ^ load_le64(p)) * FNV_PRIME;
            p += 8;
            n -= 8;
            continue;
        }
        pending[count++] = *p++;
        --n;
        if (count == 8) {
            state = (state ^ load_le64(pending)) * FNV_PRIME;
            count = 0;
        }
    }
}

// Splits the value low byte first to match load_le64, so with nothing pending the word mixed in is
// v itself.
void value_hasher::write_u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) {
        b[i] = (uint8_t) (v >> (8 * i));
    }
    write(b, 8);
}

// Hashes the raw bit pattern, so 0.0 and -0.0 feed different words.
void value_hasher::write_f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    write_u64(bits);
}

// Works on a padded copy, so more data can be written afterwards as if finish had not been called.
uint64_t value_hasher::finish() const {
    if (count == 0) {
        return state;
    }
    uint8_t b[8] = {};
    std::memcpy(b, pending, count);
    return (state ^ load_le64(b)) * FNV_PRIME;
}

//
// ASCII case mapping ("C" locale)
//

static char up(char c) { return (c >= 'a' && c <= 'z') ? (char) (c - 'a' + 'A') : c; }
static char lo(char c) { return (c >= 'A' && c <= 'Z') ? (char) (c - 'A' + 'a') : c; }

std::string ascii_upper(const std::string & s) {
    std::string r = s;
    for (char & c : r) c = up(c);
    return r;
}

std::string ascii_lower(const std::string & s) {
    std::string r = s;
    for (char & c : r) c = lo(c);
    return r;
}

std::string ascii_capitalize(const std::string & s) {
    std::string r = s;
    for (size_t i = 0; i < r.size(); ++i) {
        r[i] = i == 0 ? up(r[i]) : lo(r[i]);
    }
    return r;
}

// Only white space starts a new word, so "a-b c" becomes "A-b C".
std::string ascii_title(const std::string & s) {
    std::string r = s;
    bool start = true;
    for (char & c : r) {
        if (ascii_is_space((unsigned char) c)) {
            start = true;
        } else if (start) {
            c = up(c);
            start = false;
        } else {
            c = lo(c);
        }
    }
    return r;
}

//
// string_parts
//

string_parts string_parts_from(std::string text, bool is_input) {
    string_parts r;
    r.push_back(string_part{ is_input, std::move(text) });
    return r;
}

std::string string_parts_text(const string_parts & parts) {
    std::string r;
    r.reserve(string_parts_length(parts));
    for (const auto & p : parts) {
        r += p.text;
    }
    return r;
}

size_t string_parts_length(const string_parts & parts) {
    size_t n = 0;
    for (const auto & p : parts) {
        n += p.text.size();
    }
    return n;
}

bool string_parts_empty(const string_parts & parts) {
    for (const auto & p : parts) {
        if (!p.text.empty()) {
            return false;
        }
    }
    return true;
}

// Walks the parts, taking each skipped length off pos: for the parts "ab" and "cd", position 3
// becomes 1 in the second part and yields 'd'.
std::pair<char, bool> string_parts_char_at(const string_parts & parts, size_t pos) {
    for (const auto & p : parts) {
        if (pos < p.text.size()) {
            return { p.text[pos], true };
        }
        pos -= p.text.size();
    }
    return { '\0', false };
}

void string_parts_append(string_parts & parts, const string_parts & other) {
    // Inserting a vector's own range into itself is not allowed, since growth can invalidate the
    // source iterators, so self-append goes through a copy.
    if (&parts == &other) {
        string_parts copy = other;
        parts.insert(parts.end(), copy.begin(), copy.end());
        return;
    }
    parts.insert(parts.end(), other.begin(), other.end());
}

// An empty list counts as all input, so string_parts_inherit_input marks its target when the
// source has no parts.
bool string_parts_all_input(const string_parts & parts) {
    for (const auto & p : parts) {
        if (!p.is_input) {
            return false;
        }
    }
    return true;
}

void string_parts_mark_input(string_parts & parts) {
    for (auto & p : parts) {
        p.is_input = true;
    }
}

void string_parts_inherit_input(string_parts & parts, const string_parts & source) {
    if (string_parts_all_input(source)) {
        string_parts_mark_input(parts);
    }
}

bool string_parts_equal(const string_parts & a, const string_parts & b) {
    size_t ia = 0, ib = 0; // part indexes
    size_t pa = 0, pb = 0; // positions inside the current parts
    while (true) {
        // Skips used-up and empty parts, so n below is at least 1 and each round makes progress.
        // For "ab","c" against "a","bc" the rounds compare "a", "b" and "c", then both sides end
        // together and the texts are equal.
        while (ia < a.size() && pa >= a[ia].text.size()) { ++ia; pa = 0; }
        while (ib < b.size() && pb >= b[ib].text.size()) { ++ib; pb = 0; }
        const bool ea = ia >= a.size();
        const bool eb = ib >= b.size();
        if (ea || eb) {
            return ea && eb;
        }
        const std::string & ta = a[ia].text;
        const std::string & tb = b[ib].text;
        const size_t n = std::min(ta.size() - pa, tb.size() - pb);
        if (std::memcmp(ta.data() + pa, tb.data() + pb, n) != 0) {
            return false;
        }
        pa += n;
        pb += n;
    }
}

// Neither flags nor part boundaries are fed in; adding them would give equal texts different
// hashes.
void string_parts_hash(const string_parts & parts, value_hasher & hasher) {
    for (const auto & p : parts) {
        hasher.write(p.text.data(), p.text.size());
    }
}

// Looks only for an upper-case ASCII letter, so empty text or "12" passes both this test and
// string_parts_is_upper.
bool string_parts_is_lower(const string_parts & parts) {
    for (const auto & p : parts) {
        for (char c : p.text) {
            if (c >= 'A' && c <= 'Z') return false;
        }
    }
    return true;
}

bool string_parts_is_upper(const string_parts & parts) {
    for (const auto & p : parts) {
        for (char c : p.text) {
            if (c >= 'a' && c <= 'z') return false;
        }
    }
    return true;
}

// fn sees one part at a time, so position-dependent mappings start afresh in each part:
// capitalizing the parts "ab" and "cd" gives "Ab" and "Cd".
string_parts string_parts_transform(const string_parts & parts, const string_transform_fn & fn) {
    string_parts r;
    r.reserve(parts.size());
    for (const auto & p : parts) {
        r.push_back(string_part{ p.is_input, fn(p.text) });
    }
    return r;
}

string_parts string_parts_upper(const string_parts & parts) { return string_parts_transform(parts, ascii_upper); }
string_parts string_parts_lower(const string_parts & parts) { return string_parts_transform(parts, ascii_lower); }
string_parts string_parts_capitalize(const string_parts & parts) { return string_parts_transform(parts, ascii_capitalize); }
string_parts string_parts_title(const string_parts & parts) { return string_parts_transform(parts, ascii_title); }

string_parts string_parts_strip(const string_parts & parts, bool left, bool right,
                                const std::optional<std::string> & chars) {
    auto strippable = [&](unsigned char c) {
        if (chars.has_value()) {
            return chars->find((char) c) != std::string::npos;
        }
        return ascii_is_space(c);
    };
    string_parts r = parts;
    if (left) {
        size_t drop = 0; // whole parts removed from the front
        // Goes on to the next part only when the current one is stripped bare: "  " and " a" lose
        // the first part and leave "a". Emptied parts are counted and erased together after the
        // loop.
        while (drop < r.size()) {
            std::string & t = r[drop].text;
            size_t i = 0;
            while (i < t.size() && strippable((unsigned char) t[i])) ++i;
            t.erase(0, i);
            if (!t.empty()) break;
            ++drop;
        }
        r.erase(r.begin(), r.begin() + (std::ptrdiff_t) drop);
    }
    if (right) {
        // Works on what the left pass kept. Text made up wholly of strippable bytes ends as a list
        // without parts.
        while (!r.empty()) {
            std::string & t = r.back().text;
            size_t n = t.size();
            while (n > 0 && strippable((unsigned char) t[n - 1])) --n;
            t.resize(n);
            if (!t.empty()) break;
            r.pop_back();
        }
    }
    return r;
}

} // namespace jinja
