// Speech text-normalisation patterns: a small regex-like language with %-escapes whose matcher
// never backtracks, and a scan that splits a text into matched and unmatched segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct tts_norm_set {
    bool                                        negated = false;
    std::vector<std::pair<uint32_t, uint32_t>>  ranges;  // inclusive first..last
    std::vector<std::pair<uint8_t, uint8_t>>    classes; // (lower-case class letter, negated)
};

struct tts_norm_element;

struct tts_norm_node {
    enum kind_t : int32_t {
        LITERAL    = 0,
        SET        = 1,
        ANY        = 2,
        START      = 3,
        END        = 4,
        BOUNDARY   = 5,
        GROUP      = 6,
        LOOKAHEAD  = 7,
        LOOKBEHIND = 8,
    };

    int32_t                                    kind      = LITERAL;
    uint32_t                                   codepoint = 0;  // literal
    tts_norm_set                               set;            // set
    std::vector<std::vector<tts_norm_element>> alternatives;   // groups and lookarounds
    int32_t                                    capture   = -1; // capturing groups only
    uint8_t                                    negated   = 0;  // negative lookarounds
};

struct tts_norm_element {
    tts_norm_node node;
    int32_t       min = 1;
    int32_t       max = 1; // 2147483647: unbounded
};

struct tts_norm_pattern {
    tts_norm_node root; // non-capturing group of the top-level alternatives
    uint64_t      group_count      = 0;
    uint8_t       case_insensitive = 0;
};

struct tts_norm_match {
    bool                                     matched = false;
    size_t                                   end     = 0; // code point index
    std::vector<std::pair<int64_t, int64_t>> captures;    // code point indices, (-1, -1) unset
};

struct tts_norm_segment {
    int32_t                                  rule  = -1; // pattern index, -1 for unmatched text
    size_t                                   start = 0;  // byte offsets
    size_t                                   end   = 0;
    std::vector<std::pair<int64_t, int64_t>> groups;     // byte offsets, (-1, -1) for groups not taken
};

constexpr size_t  TTS_NORM_MAX_PATTERN_BYTES = 4096;
constexpr int32_t TTS_NORM_MAX_REPEAT        = 1000;
constexpr int32_t TTS_NORM_UNBOUNDED         = 2147483647;

// Code points of a UTF-8 text and the byte offset of each, plus a final entry equal to the
// length. A malformed or cut-off sequence gives one U+FFFD and advances one byte.
void tts_norm_decode_utf8(const std::string & text, std::vector<uint32_t> & cps, std::vector<size_t> & offsets);

bool tts_norm_class_test(char letter, uint32_t cp); // lower-case class letter of "dspawulhc"
bool tts_norm_is_letter(uint32_t cp);

// Throws std::runtime_error "invalid TTS norm pattern: <message> at position <code point index>".
tts_norm_pattern tts_norm_compile(const std::string & pattern);

// Anchored match starting exactly at `start`.
tts_norm_match tts_norm_match_at(const tts_norm_pattern & pattern, const std::vector<uint32_t> & cps, size_t start);

std::vector<tts_norm_segment> tts_norm_segments(const std::string & text, const std::vector<tts_norm_pattern> & patterns);
