/*
 * Decides whether a text can be derived from a rule of a grammar given as lines of the form "name
 * ::= body". The constructor parses each body into a tree of nodes and, once all rules are known,
 * resolves the references between them to indices. accepts() decodes the text to code points and
 * runs a matcher that computes, for a node and a start, the set of positions where a match can
 * end. Working with sets follows all choices at once, so no backtracking is needed. Malformed
 * grammars and invalid input are reported by exceptions, a plain mismatch by false.
 */
#include "nbnf-acceptor.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace tarn_test {

// One element of a parsed rule body; kind decides which of the other fields carry meaning.
// Children are owned, while a REF names its rule by index, so recursive rules form no ownership
// cycle.
struct nbnf_acceptor::node {
    enum kind_t {
        ALT,
        SEQ,
        LIT,
        CLASS,
        ANY,
        REF,
        REPEAT
    } kind = SEQ;
    std::vector<std::unique_ptr<node>> children;   // ALT, SEQ; REPEAT has one
    std::vector<uint32_t> text;                    // LIT
    // Inclusive at both ends; a single character c is stored as {c, c}.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool negated = false;   // CLASS
    std::string name;       // REF
    size_t rule = 0;        // REF, once resolved
    // A max of -1 means no upper limit, so the defaults describe '*'.
    int64_t min = 0, max = -1;
};

namespace {

using node = nbnf_acceptor::node;

// Decodes UTF-8; returns false on malformed input.
bool decode_utf8(const std::string & s, size_t & i, uint32_t & cp) {
    // Needs i < s.size(). On success i stands after the whole sequence; on failure it may have
    // moved part of the way.
    const unsigned char c = (unsigned char) s[i];
    int n = 0;
    if (c < 0x80) {
        cp = c;
        n = 0;
    } else if ((c & 0xE0) == 0xC0) {
        // The mask keeps the payload bits of the lead byte, and the loop below adds six from each
        // following byte. For C3 A9 this gives 3, then (3 << 6) | 0x29 = 0xE9.
        cp = c & 0x1F;
        n = 1;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        n = 2;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        n = 3;
    } else {
        return false;
    }
    ++i;
    for (int k = 0; k < n; ++k, ++i) {
        if (i >= s.size() || (((unsigned char) s[i]) & 0xC0) != 0x80) {
            return false;
        }
        cp = (cp << 6) | (((unsigned char) s[i]) & 0x3F);
    }
    return true;
}

// Recursive descent over one rule body, with i as the cursor shared by all methods. Errors leave
// through fail(), which throws, so a returned node is complete. Only a reference to the text is
// held, so the string must outlive the parser.
struct body_parser {
    const std::string & s;
    size_t i = 0;

    [[noreturn]] void fail(const std::string & what) const {
        throw std::runtime_error(what + " at column " + std::to_string(i) + " of: " + s);
    }

    void skip_spaces() {
        while (i < s.size() && s[i] == ' ') {
            ++i;
        }
    }

    // Reads exactly the given number of digits and moves the cursor only after all were accepted.
    // Eight digits fill the 32 bits of the result without losing any.
    uint32_t hex(size_t digits) {
        if (i + digits > s.size()) {
            fail("short code escape");
        }
        uint32_t v = 0;
        for (size_t k = 0; k < digits; ++k) {
            const char c = s[i + k];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                v |= c - 'A' + 10;
            } else {
                fail("bad hex digit");
            }
        }
        i += digits;
        return v;
    }

    // One character of a literal or class, escapes resolved.
    uint32_t character() {
        if (i >= s.size()) {
            fail("unexpected end");
        }
        // An unescaped character may span several bytes, so it is decoded as a whole and yields
        // one code point.
        if (s[i] != '\\') {
            uint32_t cp = 0;
            if (!decode_utf8(s, i, cp)) {
                fail("bad UTF-8");
            }
            return cp;
        }
        ++i;
        if (i >= s.size()) {
            fail("lone backslash");
        }
        const char e = s[i++];
        switch (e) {
            case '"':
            case '\\':
            // Literals and classes share this function, so the escapes for '-', '[' and ']' work
            // in both.
            case '-':
            case '[':
            case ']': return (uint32_t) e;
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case 'x': return hex(2);
            case 'u': return hex(4);
            case 'U': return hex(8);
            // Steps back so that the reported column is that of the unknown escape letter.
            default: --i; fail(std::string("unknown escape \\") + e);
        }
    }

    int64_t number() {
        const size_t start = i;
        int64_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + (s[i] - '0');
            // Tested after each digit, so v stays far below the range of int64_t however long the
            // number is.
            if (v > 100000000) {
                fail("count too large");
            }
            ++i;
        }
        if (i == start) {
            fail("expected a count");
        }
        return v;
    }

    // Yields an ALT node even for a single choice. It stops at the end or at a ')' and leaves that
    // for the caller to judge: a group consumes it, the constructor rejects it.
    std::unique_ptr<node> alternatives() {
        auto alt = std::make_unique<node>();
        alt->kind = node::ALT;
        alt->children.push_back(sequence());
        while (i < s.size() && s[i] == '|') {
            ++i;
            alt->children.push_back(sequence());
        }
        return alt;
    }

    // May return without children, and such a node matches the empty text. A body like "a" | with
    // nothing after the bar therefore makes "a" optional.
    std::unique_ptr<node> sequence() {
        auto seq = std::make_unique<node>();
        seq->kind = node::SEQ;
        for (;;) {
            skip_spaces();
            if (i >= s.size() || s[i] == '|' || s[i] == ')') {
                return seq;
            }
            seq->children.push_back(quantified(primary()));
        }
    }

    // Needs i < s.size(), which sequence() has checked before the call.
    std::unique_ptr<node> primary() {
        const char c = s[i];
        auto n = std::make_unique<node>();
        if (c == '"') {
            ++i;
            n->kind = node::LIT;
            // An escaped quote is consumed inside character(), so only a bare one ends the
            // literal. Spaces are kept, as skip_spaces() is not called here.
            while (i < s.size() && s[i] != '"') {
                n->text.push_back(character());
            }
            if (i >= s.size()) {
                fail("unterminated literal");
            }
            ++i;
            return n;
        }
        if (c == '[') {
            ++i;
            n->kind = node::CLASS;
            if (i < s.size() && s[i] == '^') {
                n->negated = true;
                ++i;
            }
            while (i < s.size() && s[i] != ']') {
                const uint32_t first = character();
                uint32_t last = first;
                // A '-' right before the closing bracket stands for itself: [a-z] is one range,
                // while [a-] holds 'a' and '-'. An escaped '-' after a character does not start a
                // range either.
                if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
                    ++i;
                    last = character();
                    if (last < first) {
                        fail("reversed range");
                    }
                }
                n->ranges.push_back({first, last});
            }
            if (i >= s.size()) {
                fail("unterminated class");
            }
            ++i;
            return n;
        }
        if (c == '.') {
            ++i;
            n->kind = node::ANY;
            return n;
        }
        if (c == '(') {
            ++i;
            // The ALT node of the group replaces n directly, so a quantifier after the bracket
            // applies to the whole group.
            n = alternatives();
            if (i >= s.size() || s[i] != ')') {
                fail("unclosed group");
            }
            ++i;
            return n;
        }
        const size_t start = i;
        // The cast matters: isalnum() is undefined for negative values, which bytes above 0x7F can
        // have as plain char.
        while (i < s.size() && (isalnum((unsigned char) s[i]) || s[i] == '-')) {
            ++i;
        }
        if (i == start) {
            fail(std::string("unexpected character '") + c + "'");
        }
        n->kind = node::REF;
        n->name = s.substr(start, i - start);
        return n;
    }

    // Wraps the item once for each suffix, so "a"{2}? becomes an optional group of two. Spaces are
    // not skipped here, so a quantifier must directly follow its item; after a space, primary()
    // would reject it as an unexpected character.
    std::unique_ptr<node> quantified(std::unique_ptr<node> item) {
        for (;;) {
            if (i >= s.size()) {
                return item;
            }
            int64_t min = 0, max = -1;
            const char c = s[i];
            if (c == '?') {
                max = 1;
                ++i;
            } else if (c == '*') {
                ++i;
            } else if (c == '+') {
                min = 1;
                ++i;
            } else if (c == '{') {
                ++i;
                // {3} sets both limits to 3, {2,} leaves max at -1, and {2,5} reads a second
                // number.
                min = max = number();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    max = (i < s.size() && s[i] == '}') ? -1 : number();
                }
                if (i >= s.size() || s[i] != '}') {
                    fail("unclosed count");
                }
                ++i;
                if (max != -1 && max < min) {
                    fail("reversed count");
                }
            } else {
                return item;
            }
            auto rep = std::make_unique<node>();
            rep->kind = node::REPEAT;
            rep->min = min;
            rep->max = max;
            rep->children.push_back(std::move(item));
            item = std::move(rep);
        }
    }
};

// Walks the whole tree and turns rule names into indices. It must run after all lines are parsed,
// since a rule may refer to one defined further down.
void resolve(node & n, const std::map<std::string, size_t> & index) {
    if (n.kind == node::REF) {
        auto it = index.find(n.name);
        if (it == index.end()) {
            throw std::runtime_error("undefined rule: " + n.name);
        }
        n.rule = it->second;
    }
    for (auto & c : n.children) {
        resolve(*c, index);
    }
}

// Matches one text against the rules. It holds references to both, and its caches depend on the
// text, so a matcher serves a single input.
struct matcher {
    const std::vector<std::unique_ptr<node>> & rules;
    const std::vector<uint32_t> & in;
    // Keyed by rule index and start position; the value is the set of ends found there. It spares
    // repeated work when several paths reach the same rule at the same place.
    std::map<std::pair<size_t, size_t>, std::set<size_t>> memo;
    std::set<std::pair<size_t, size_t>> active;

    std::set<size_t> match(const node & n, size_t pos) {
        std::set<size_t> out;
        switch (n.kind) {
            case node::LIT:
                // The length test has to come first, because std::equal would otherwise read past
                // the end of the input.
                if (pos + n.text.size() <= in.size() && std::equal(n.text.begin(), n.text.end(), in.begin() + pos)) {
                    out.insert(pos + n.text.size());
                }
                return out;
            case node::ANY:
                if (pos < in.size()) {
                    out.insert(pos + 1);
                }
                return out;
            case node::CLASS: {
                // Even a negated class consumes one character, so it cannot match at the end of
                // the text.
                if (pos >= in.size()) {
                    return out;
                }
                bool hit = false;
                for (const auto & r : n.ranges) {
                    hit = hit || (in[pos] >= r.first && in[pos] <= r.second);
                }
                // True when exactly one of the two holds: [^a] on 'b' has hit false and negated
                // true, so it matches. An empty class [] matches nothing.
                if (hit != n.negated) {
                    out.insert(pos + 1);
                }
                return out;
            }
            case node::REF: {
                const auto key = std::make_pair(n.rule, pos);
                auto it = memo.find(key);
                if (it != memo.end()) {
                    return it->second;
                }
                // The pair is active while its body is being matched. Coming back to it without
                // having moved forward would otherwise recurse without end.
                if (!active.insert(key).second) {
                    return out;   // left recursion: no progress
                }
                out = match(*rules[n.rule], pos);
                active.erase(key);
                memo[key] = out;
                return out;
            }
            case node::SEQ: {
                // Each child starts from every end its predecessor reached. For ("a" | "ab") "c"
                // on the text abc, the group ends at {1, 2}, and only 2 leads on to 3. Without
                // children the result is the start itself.
                std::set<size_t> cur = {pos};
                for (const auto & c : n.children) {
                    std::set<size_t> next;
                    for (size_t p : cur) {
                        const auto r = match(*c, p);
                        next.insert(r.begin(), r.end());
                    }
                    cur.swap(next);
                    if (cur.empty()) {
                        break;
                    }
                }
                return cur;
            }
            case node::ALT:
                // Takes the union over all branches, so their order in the grammar has no effect
                // on the result.
                for (const auto & c : n.children) {
                    const auto r = match(*c, pos);
                    out.insert(r.begin(), r.end());
                }
                return out;
            case node::REPEAT: {
                // cur holds the positions reached after exactly count rounds. For "a"{2,3} on aaaa
                // these are {0}, {1}, {2}, {3}, of which the last two go into the result.
                std::set<size_t> cur = {pos};
                std::set<size_t> seen;
                for (int64_t count = 0;; ++count) {
                    // Below the minimum, a position seen before still counts, because the number
                    // of rounds matters. From the minimum on only new positions are followed,
                    // which ends the loop even when the body matches the empty text, as in
                    // ("a"?)*.
                    if (count >= n.min) {
                        std::set<size_t> fresh;
                        for (size_t p : cur) {
                            if (seen.insert(p).second) {
                                fresh.insert(p);
                            }
                        }
                        out.insert(fresh.begin(), fresh.end());
                        cur.swap(fresh);
                    }
                    if ((n.max != -1 && count >= n.max) || cur.empty()) {
                        break;
                    }
                    std::set<size_t> next;
                    for (size_t p : cur) {
                        const auto r = match(*n.children[0], p);
                        next.insert(r.begin(), r.end());
                    }
                    cur.swap(next);
                }
                return out;
            }
        }
        return out;
    }
};

}   // namespace

nbnf_acceptor::nbnf_acceptor(const std::string & grammar_text) {
    // With a line feed at the end, the find() in the loop below succeeds for every line. An empty
    // text passes and defines no rules.
    if (!grammar_text.empty() && grammar_text.back() != '\n') {
        throw std::runtime_error("grammar text does not end with a line feed");
    }
    size_t start = 0;
    int line_no = 0;
    while (start < grammar_text.size()) {
        const size_t end = grammar_text.find('\n', start);
        const std::string line = grammar_text.substr(start, end - start);
        start = end + 1;
        ++line_no;
        // The first separator splits the line, so a later one may appear inside a literal. Blank
        // lines have none and are rejected.
        const size_t sep = line.find(" ::= ");
        if (sep == std::string::npos) {
            throw std::runtime_error("line " + std::to_string(line_no) + " has no \" ::= \": " + line);
        }
        const std::string name = line.substr(0, sep);
        for (char c : name) {
            // The same characters that primary() accepts in a reference, so every rule name can be
            // referred to.
            if (!(isalnum((unsigned char) c) || c == '-')) {
                throw std::runtime_error("bad rule name on line " + std::to_string(line_no) + ": " + name);
            }
        }
        if (name.empty() || rule_index.count(name) != 0) {
            throw std::runtime_error("empty or repeated rule name on line " + std::to_string(line_no));
        }
        // Needs a named variable, because the parser keeps a reference to it. The 5 is the length
        // of the separator.
        const std::string body = line.substr(sep + 5);
        body_parser p{body};
        auto n = p.alternatives();
        // Parsing ends early only at a ')' that no group has opened.
        if (p.i != body.size()) {
            p.fail("unexpected text");
        }
        // The index is taken before the push, so it is the slot the body is about to get.
        rule_index[name] = rule_bodies.size();
        rule_bodies.push_back(std::move(n));
    }
    for (auto & b : rule_bodies) {
        resolve(*b, rule_index);
    }
}

// Defined here because destroying the owned nodes requires the complete node type.
nbnf_acceptor::~nbnf_acceptor() = default;

bool nbnf_acceptor::has_rule(const std::string & name) const { return rule_index.count(name) != 0; }

// Throws for an unknown rule or invalid UTF-8, so false means only that the text does not match.
bool nbnf_acceptor::accepts(const std::string & text, const std::string & rule) const {
    auto it = rule_index.find(rule);
    if (it == rule_index.end()) {
        throw std::runtime_error("unknown rule: " + rule);
    }
    std::vector<uint32_t> cps;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        if (!decode_utf8(text, i, cp)) {
            throw std::runtime_error("input is not valid UTF-8");
        }
        cps.push_back(cp);
    }
    matcher m{rule_bodies, cps, {}, {}};
    // The rule must cover the entire text, so the set of ends has to contain the length, counted
    // in code points. A match of just a prefix is not enough.
    return m.match(*rule_bodies[it->second], 0).count(cps.size()) != 0;
}

}   // namespace tarn_test
