// Grammar-constrained generation: the NBNF parser with its rule preparation, the matcher that walks
// parse stacks over the prepared rules, and the grammar object with its lazy triggers.
//
// Use from C++ without a vocabulary (token references then only as <[N]>):
//     tarn_grammar * g = tarn_grammar_init(nullptr, text, "root", false, nullptr, 0, nullptr, 0);
//     tarn_grammar_accept_token(*g, TARN_TOKEN_NULL, "some text");   // throws when the text leaves the grammar
//     bool complete = tarn_grammar_is_complete(*g);
//     tarn_grammar_free(g);
#pragma once

#include "tarn.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum tarn_gretype : uint32_t {
    TARN_GRETYPE_END = 0,                // closes a rule
    TARN_GRETYPE_ALT = 1,                // separates two alternatives
    TARN_GRETYPE_RULE_REF = 2,           // value: rule id
    TARN_GRETYPE_CHAR = 3,               // value: code point; a literal or the first of a positive class
    TARN_GRETYPE_CHAR_NOT = 4,           // value: code point; the first of a negated class
    TARN_GRETYPE_CHAR_RANGE_UPPER = 5,   // value: inclusive upper bound of a range starting at the element before
    TARN_GRETYPE_CHAR_ALT = 6,           // value: a further character of the class
    TARN_GRETYPE_CHAR_ANY = 7,           // any one code point
    TARN_GRETYPE_TOKEN = 8,              // value: token id
    TARN_GRETYPE_TOKEN_NOT = 9,          // value: token id; any token but this one
};

struct tarn_grammar_element {
    enum tarn_gretype type;
    uint32_t value;
};

using tarn_grammar_rule = std::vector<tarn_grammar_element>;
using tarn_grammar_rules = std::vector<tarn_grammar_rule>;
// A parse stack: positions in the rule table, the top (last) being the element to match next.
using tarn_grammar_stack = std::vector<const tarn_grammar_element *>;
using tarn_grammar_stacks = std::vector<tarn_grammar_stack>;

// ---- parser ----

// Limits of the text format: nesting of groups, repetition counts and weights, left-edge chains.
constexpr uint32_t TARN_GRAMMAR_MAX_NESTING = 256;
constexpr uint64_t TARN_GRAMMAR_MAX_REPETITIONS = 2000;
constexpr uint32_t TARN_GRAMMAR_MAX_CHAIN = 256;
// Most elements the repetitions of one text may write (the copies of repeated items and the rules
// generated for them). The limits above bound a repetition's weight, not the size of what it
// copies: a long literal repeated 2,000 times would take 2,000 times its text in memory.
constexpr uint64_t TARN_GRAMMAR_MAX_REPEATED_ELEMENTS = 4 * 1024 * 1024;

struct tarn_grammar_parser {
    const tarn_vocab * vocab;   // may be null; resolves token references written as text
    std::map<std::string, uint32_t> symbol_ids;
    tarn_grammar_rules rules;

    explicit tarn_grammar_parser(const tarn_vocab * vocab = nullptr) : vocab(vocab) {}

    // Reads a whole NUL-terminated text. On an error reports it on stderr, empties the rule table
    // and returns false; never throws.
    bool parse(const char * src);

    // The name of a symbol id ("" when unknown).
    std::string symbol_name(uint32_t id) const;

private:
    uint64_t n_repeated = 0;   // elements written by repetitions so far

    uint32_t get_symbol_id(const char * src, size_t len);
    uint32_t generate_symbol_id(const std::string & base_name);
    void add_rule(uint32_t rule_id, const tarn_grammar_rule & rule);
    const char * parse_alternatives(const char * src, const std::string & rule_name, uint32_t rule_id, bool is_nested,
                                    uint32_t depth);
    const char * parse_sequence(const char * src, const std::string & rule_name, tarn_grammar_rule & out,
                                bool is_nested, uint32_t depth);
    const char * parse_rule(const char * src);
    std::pair<uint32_t, const char *> parse_token(const char * src) const;
};

// Left factoring in place: rules with four or more alternatives sharing a prefix get the prefix once
// and a new rule for the remainders.
void tarn_grammar_factor_rules(tarn_grammar_rules & rules);

// Rule preparation over a parsed text: start rule, left factoring, left-recursion check. Logs the
// reason at error level and returns false when no grammar can be built.
bool tarn_grammar_prepare_rules(const tarn_grammar_parser & parser, const char * grammar_root, tarn_grammar_rules & out,
                                uint32_t & root_id);

// ---- matcher ----

struct tarn_partial_utf8 {
    uint32_t value;        // bits decoded so far
    int32_t n_remain;      // continuation bytes still missing; 0 nothing pending, -1 invalid text
    int32_t n_bytes = 0;   // the pending sequence's whole length; 0 when not known
};

// One candidate token under test.
struct tarn_grammar_candidate {
    size_t index;                   // position in the caller's candidate array
    const uint32_t * code_points;   // zero-terminated
    tarn_partial_utf8 partial_utf8;
    tarn_token id;
};

// Deepest parse stack that advancing keeps: grammars come from requests, and a stack deeper than this
// (very deep nesting in the generated text) is dropped as a dead end instead of growing without end.
constexpr size_t TARN_GRAMMAR_MAX_STACK_DEPTH = 8192;
// Bounds of one stack set. Repetitions nested in repetitions ([a]+++..., or possibly empty items
// in a row) make the number of ways to read a text, and so of stacks, grow without end. Past a
// bound, building the grammar fails (logged, no grammar) and accepting a token or masking throws
// std::runtime_error. A schema's enum of 2,000 values takes 2,000 stacks; masking costs stacks
// times candidates, so at the bound a step costs about twice what such an enum's does. The
// positions count every stack the set reached, those expanded on the way included, and bound its
// memory.
constexpr size_t TARN_GRAMMAR_MAX_STACKS = 4096;
constexpr size_t TARN_GRAMMAR_MAX_STACK_POSITIONS = 1024 * 1024;

// Most descents (a stack followed past one character of candidates) one candidate rejection may
// make; past it, rejection throws std::runtime_error. A schema's enum of 2,000 values takes about
// 8,000 per step.
constexpr size_t TARN_GRAMMAR_MAX_REJECT_DESCENTS = 256 * 1024;

std::pair<std::vector<uint32_t>, tarn_partial_utf8> tarn_grammar_decode_utf8(const std::string & src,
                                                                             tarn_partial_utf8 partial_start);
std::pair<bool, const tarn_grammar_element *> tarn_grammar_match_char(const tarn_grammar_element * pos, uint32_t chr);
bool tarn_grammar_match_partial_char(const tarn_grammar_element * pos, tarn_partial_utf8 partial_utf8);
void tarn_grammar_advance_stack(const tarn_grammar_rules & rules, const tarn_grammar_stack & stack,
                                tarn_grammar_stacks & new_stacks);
// The candidates that no stack accepts (copies of the input records, in input order).
std::vector<tarn_grammar_candidate> tarn_grammar_reject_candidates(
    const tarn_grammar_rules & rules, const tarn_grammar_stacks & stacks,
    const std::vector<tarn_grammar_candidate> & candidates);

// ---- grammar object ----

// A compiled trigger pattern (PCRE2, byte-wise, "$" only at the very end as in ECMAScript).
struct tarn_trigger_regex;

// Most backtracking steps one search of a trigger pattern may take: patterns come from requests and
// are searched on every accepted token, so a pattern that backtracks without end (such as "(a+)+$")
// must not stall the main loop; a search that reaches the limit counts as no match.
constexpr uint32_t TARN_GRAMMAR_TRIGGER_MATCH_LIMIT = 1000000;

// Throws std::invalid_argument with the compiler's reason (never the pattern text) when it does not compile.
std::shared_ptr<const tarn_trigger_regex> tarn_trigger_regex_compile(const std::string & pattern);

struct tarn_grammar_trigger_pattern {
    std::string pattern;
    std::shared_ptr<const tarn_trigger_regex> regex;   // shared with clones

    // Offset at which constrained output begins in text, or -1.
    int64_t find(const std::string & text) const;
};

// Lazy grammars keep at most this much untriggered text (older tokens are dropped), so that pattern
// searches cost a bounded amount per token.
constexpr size_t TARN_GRAMMAR_TRIGGER_BUFFER_MAX = 4 * 1024;
// Trigger patterns come from requests: their number and length are bounded at construction (the
// expression compiler recurses per nested group).
constexpr size_t TARN_GRAMMAR_MAX_TRIGGER_PATTERNS = 64;
constexpr size_t TARN_GRAMMAR_MAX_TRIGGER_PATTERN_LEN = 1024;

struct tarn_grammar_buffer_position {
    tarn_token token;
    size_t start;
    size_t end;
};

// Every piece of a vocabulary decoded from a whole-character start, and the verdicts of the
// positions of a rule table on every piece, for masking (tarn-grammar.cpp).
struct tarn_grammar_vocab_text;
struct tarn_grammar_mask_cache;
struct tarn_grammar_state_memo;

struct tarn_grammar {
    const tarn_vocab * vocab;
    std::shared_ptr<const tarn_grammar_rules> rules;
    tarn_grammar_stacks stacks;
    tarn_partial_utf8 partial_utf8;
    bool lazy;
    bool awaiting_trigger;
    std::string trigger_buffer;
    std::vector<tarn_grammar_buffer_position> trigger_buffer_positions;
    std::vector<tarn_token> trigger_tokens;
    std::vector<tarn_grammar_trigger_pattern> trigger_patterns;
    // the vocabulary's, taken by the first whole-row mask: the pieces do not change, and decoding
    // the whole vocabulary every step would cost more than the masking itself
    mutable std::shared_ptr<const tarn_grammar_vocab_text> vocab_text;
    // what each stack top accepts whatever lies below it, judged once per top over the whole
    // vocabulary; it belongs to the rules and the vocabulary, not to a state, so every grammar of
    // the same text on the same vocabulary (clones, later requests) shares it, adding under a lock
    mutable std::shared_ptr<tarn_grammar_mask_cache> mask_cache;
    // the cache's memo of exactly these stacks (nothing pending), when known: set where a token's
    // stacks are taken from the cache, dropped wherever the stacks change otherwise, so a step
    // need not hash its stacks to find it
    mutable std::shared_ptr<tarn_grammar_state_memo> known_state;
};

// Null (logged) when the text does not parse or prepare; an invalid or oversized trigger pattern throws.
tarn_grammar * tarn_grammar_init(const tarn_vocab * vocab, const char * grammar_str, const char * grammar_root,
                                 bool lazy, const char ** trigger_patterns, size_t num_trigger_patterns,
                                 const tarn_token * trigger_tokens, size_t num_trigger_tokens);
void tarn_grammar_free(tarn_grammar * grammar);
tarn_grammar * tarn_grammar_clone(const tarn_grammar * grammar);

// Advances the stacks over one token; std::runtime_error when no stack survives.
void tarn_grammar_accept_token(tarn_grammar & grammar, tarn_token token, const std::string & piece);
// Follows an accepted token (lazy triggers and end of generation included).
void tarn_grammar_accept(tarn_grammar * grammar, tarn_token token);
// Sets the logit of every candidate the grammar forbids to -INFINITY.
void tarn_grammar_apply(const tarn_grammar * grammar, tarn_candidate_array * cur_p);
// The candidates of a whole logits row that the grammar allows, in id order (see
// tarn_sampler_grammar_fill_allowed); -1 while awaiting a trigger, with a character pending, or
// for a grammar emptied by a failed token.
int32_t tarn_grammar_fill_allowed(const tarn_grammar * grammar, const float * logits, int32_t n_vocab,
                                  tarn_token_candidate * out);
// The text accepted so far is a whole match of the start rule (and ends on a whole character).
bool tarn_grammar_is_complete(const tarn_grammar & grammar);
