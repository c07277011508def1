// PEG parse engine: results of every node kind on complete and growing text, the AST, invalid
// UTF-8 in Until spans, rule nesting limit and trace output.
#include "grammar/peg-parser.h"

#include "abort-capture.h"
#include "grammar/trie.h"
#include "unicode-utf8.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// In lenient mode, input that runs out part-way gives NEED_MORE instead of a decision: "<th"
// against "<think>" is NEED_MORE with LENIENT and FAIL without it. COMPLETE matters to Until,
// where it makes a delimiter prefix at the end of the input count as plain text.
constexpr int LENIENT = COMMON_PEG_PARSE_FLAG_LENIENT;
constexpr int COMPLETE = COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE;

// The bare word FAIL is this constant. FAIL() with parentheses further down is GoogleTest's
// function-like macro, which the preprocessor expands only when a parenthesis follows, so the two
// can share a name.
constexpr auto FAIL = COMMON_PEG_PARSE_RESULT_FAIL;
constexpr auto SUCCESS = COMMON_PEG_PARSE_RESULT_SUCCESS;
constexpr auto NEED_MORE = COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT;

using make_fn = std::function<common_peg_parser(common_peg_parser_builder &)>;

// One row: make builds the root parser into the builder it is given, so a row can be built again
// for several tests. The builder must be the one that later receives set_root.
struct engine_case {
    const char * name;
    make_fn make;
    std::string input;
    int flags;
    common_peg_parse_result_type type;
    // On FAIL, end is checked too and need not equal start: a sequence reports the place where its
    // child failed, so "a" then "b" on "ax" gives 0 and 1.
    size_t start, end;
};

const std::string THINK = "<think>";   // seven bytes
const std::string CLOSE = "</tool>";   // seven bytes

// The table is shared by ResultTable and by the incremental test, which feeds the same rows piece
// by piece. A new row is therefore tested in both ways.
const std::vector<engine_case> & result_cases() {
    const make_fn think = [](common_peg_parser_builder & b) { return b.literal(THINK); };
    const make_fn a_then_b = [](common_peg_parser_builder & b) { return b.literal("a") + b.literal("b"); };
    // The longer option comes first because options are tried in order. On lenient "ab" the first
    // option still needs a "c", so the choice answers NEED_MORE at 2 and does not fall back to
    // "a". In strict mode the first option fails and "a" succeeds with end 1.
    const make_fn need_first = [](common_peg_parser_builder & b) { return b.literal("abc") | b.literal("a"); };
    // At the exact end of the input the loop does not try its child: lenient "abab" is SUCCESS at
    // 4, although the literal alone would ask for more on empty input. With "aba" a third match
    // has begun, so lenient gives NEED_MORE at 3, and strict drops the stray "a" and ends at 2.
    const make_fn ab_star = [](common_peg_parser_builder & b) { return b.zero_or_more(b.literal("ab")); };
    // A maximum of -1 means no upper bound. One match at the end of lenient input is NEED_MORE, as
    // the second may still come. In "abx" the next byte already rules it out, so the result is
    // FAIL even when lenient.
    const make_fn ab_2plus = [](common_peg_parser_builder & b) { return b.repeat(b.literal("ab"), 2, -1); };
    // The inner optional succeeds without consuming anything on "yy". The loop has to stop on such
    // an empty match, or it would repeat at position 0 for ever.
    const make_fn empty_loop = [](common_peg_parser_builder & b) { return b.zero_or_more(b.optional(b.literal("x"))); };
    const make_fn digits = [](common_peg_parser_builder & b) { return b.chars("[0-9]", 1, -1); };
    const make_fn two_digits = [](common_peg_parser_builder & b) { return b.chars("[0-9]", 2, 2); };
    // A negated class still matches whole, valid characters only: "ab\xFF" stops at 2 instead of
    // taking the bad byte, and a character cut off by the end gives NEED_MORE at its first byte.
    const make_fn not_digit = [](common_peg_parser_builder & b) { return b.chars("[^0-9]", 1, -1); };
    const make_fn str = [](common_peg_parser_builder & b) { return b.string_content('"'); };
    // On "abc</to" the tail may be the start of "</tool>", so growing input stops at 3 and holds
    // the tail back. With COMPLETE the tail is text and the end moves to 7. The type is then
    // NEED_MORE if lenient, because no delimiter was found, and SUCCESS if strict.
    const make_fn until = [](common_peg_parser_builder & b) { return b.until(CLOSE); };
    const make_fn until_none = [](common_peg_parser_builder & b) { return b.until(); };
    const make_fn marker = [](common_peg_parser_builder & b) { return b.marker(); };
    const make_fn end = [](common_peg_parser_builder & b) { return b.end(); };
    // Negation passes NEED_MORE on: "<th" may still grow into "<think>", so neither answer would
    // be final. The end stays at 0, as a lookahead consumes nothing.
    const make_fn not_think = [](common_peg_parser_builder & b) { return b.negate(b.literal(THINK)); };
    // The any() after the lookahead shows where parsing goes on: it takes the single byte "<" and
    // ends at 1, which would be 8 or a failure if the lookahead had consumed the tag.
    const make_fn and_think = [](common_peg_parser_builder & b) { return b.lookahead(b.literal(THINK)) + b.any(); };
    const make_fn any = [](common_peg_parser_builder & b) { return b.any(); };
    const make_fn space = [](common_peg_parser_builder & b) { return b.space(); };
    // The literal moves the position to 1 first, so that start() is tried away from 0 and has to
    // fail there.
    const make_fn start = [](common_peg_parser_builder & b) { return b.literal("a") + b.start(); };
    const make_fn eps = [](common_peg_parser_builder & b) { return b.eps(); };
    const make_fn empty_seq = [](common_peg_parser_builder & b) { return b.seq(); };
    const make_fn no_options = [](common_peg_parser_builder & b) { return b.choice(); };

    // Columns are name, parser, input, flags, then the expected type, start and end in bytes.
    // Adjacent string pieces such as the euro sign followed by "1" are split on purpose: a \x
    // escape takes as many hex digits as follow it, so a digit or a letter from a to f in the same
    // literal would become part of the escape.
    static const engine_case cases[] = {
        // literals: a marker prefix at the end of the input
        {"literal prefix lenient", think, "<th", LENIENT, NEED_MORE, 0, 3},
        {"literal prefix strict", think, "<th", 0, FAIL, 0, 0},
        {"literal differs lenient", think, "<tx", LENIENT, FAIL, 0, 0},
        {"literal differs strict", think, "<tx", 0, FAIL, 0, 0},
        {"literal empty input lenient", think, "", LENIENT, NEED_MORE, 0, 0},
        {"literal whole", think, "<think>x", 0, SUCCESS, 0, 7},
        {"marker prefix lenient", marker, "<|im_st", LENIENT, NEED_MORE, 0, 7},
        {"marker prefix strict", marker, "<|im_st", 0, FAIL, 0, 0},
        {"marker whole", marker, "[INST] hi", 0, SUCCESS, 0, 6},
        // sequences and choices
        {"sequence fails at the failing child", a_then_b, "ax", 0, FAIL, 0, 1},
        {"sequence need more", a_then_b, "a", LENIENT, NEED_MORE, 0, 1},
        {"choice decided by need-more option", need_first, "ab", LENIENT, NEED_MORE, 0, 2},
        {"choice falls through when strict", need_first, "ab", 0, SUCCESS, 0, 1},
        {"choice without options", no_options, "x", 0, FAIL, 0, 0},
        {"empty sequence", empty_seq, "x", 0, SUCCESS, 0, 0},
        // repetition
        {"repetition twice", ab_star, "abab", 0, SUCCESS, 0, 4},
        {"repetition cut lenient", ab_star, "aba", LENIENT, NEED_MORE, 0, 3},
        {"repetition cut strict", ab_star, "aba", 0, SUCCESS, 0, 2},
        {"repetition at end tries nothing", ab_star, "abab", LENIENT, SUCCESS, 0, 4},
        {"repetition minimum lenient", ab_2plus, "ab", LENIENT, NEED_MORE, 0, 2},
        {"repetition minimum strict", ab_2plus, "ab", 0, FAIL, 0, 2},
        {"repetition minimum not at end", ab_2plus, "abx", LENIENT, FAIL, 0, 2},
        {"repetition of an empty match", empty_loop, "yy", 0, SUCCESS, 0, 0},
        // character classes
        {"chars at end lenient", digits, "", LENIENT, NEED_MORE, 0, 0},
        {"chars at end strict", digits, "", 0, FAIL, 0, 0},
        {"chars then letter", digits, "1a", LENIENT, SUCCESS, 0, 1},
        {"chars at end with enough", digits, "12", LENIENT, SUCCESS, 0, 2},
        {"chars maximum", two_digits, "1234", 0, SUCCESS, 0, 2},
        {"chars too few strict", two_digits, "1x", 0, FAIL, 0, 1},
        {"chars invalid byte", not_digit, "ab\xFF", 0, SUCCESS, 0, 2},
        {"chars invalid byte first", not_digit, "\xFF", 0, FAIL, 0, 0},
        {"chars multi-byte", not_digit,
         "\xC3\xA9\xE2\x82\xAC"
         "1",
         0, SUCCESS, 0, 5},
        {"chars cut character lenient", not_digit, "\xE2\x82", LENIENT, NEED_MORE, 0, 0},
        // string bodies
        {"string body", str, "abc\"", 0, SUCCESS, 0, 3},
        {"string escaped quote", str, "a\\\"b\"", 0, SUCCESS, 0, 4},
        {"string escapes", str, "\\\\\\/\\b\\f\\n\\r\\t\\u00aF\"", 0, SUCCESS, 0, 20},
        {"string raw control", str, "\x01\n\"", 0, SUCCESS, 0, 2},
        {"string bad escape", str, "a\\q\"", LENIENT, FAIL, 0, 0},
        {"string bad hex", str, "\\u00g0\"", LENIENT, FAIL, 0, 0},
        {"string cut in hex lenient", str, "ab\\u00", LENIENT, NEED_MORE, 0, 2},
        {"string cut in hex strict", str, "ab\\u00", 0, FAIL, 0, 0},
        {"string cut after backslash", str, "ab\\", LENIENT, NEED_MORE, 0, 2},
        {"string unterminated lenient", str, "abc", LENIENT, NEED_MORE, 0, 3},
        {"string unterminated strict", str, "abc", 0, FAIL, 0, 3},
        {"string cut character", str, "a\xE2\x82", LENIENT, NEED_MORE, 0, 1},
        {"string invalid byte", str, "a\xFF\"", LENIENT, FAIL, 0, 0},
        // until: a delimiter prefix at the end
        {"until delimiter prefix growing", until, "abc</to", LENIENT, SUCCESS, 0, 3},
        {"until delimiter prefix complete", until, "abc</to", LENIENT | COMPLETE, NEED_MORE, 0, 7},
        {"until delimiter prefix complete strict", until, "abc</to", COMPLETE, SUCCESS, 0, 7},
        {"until delimiter then text", until, "abc</tool>more", LENIENT, SUCCESS, 0, 3},
        {"until no delimiter lenient", until, "abc", LENIENT, NEED_MORE, 0, 3},
        {"until no delimiter strict", until, "abc", 0, SUCCESS, 0, 3},
        {"until cut character lenient", until, "ab\xE2\x82", LENIENT, NEED_MORE, 0, 2},
        {"until cut character strict", until, "ab\xE2\x82", 0, SUCCESS, 0, 4},
        {"until without delimiters", until_none, "a</tool>b", 0, SUCCESS, 0, 9},
        // anchors, lookaheads, any, space
        {"end at end lenient", end, "", LENIENT, SUCCESS, 0, 0},
        {"end before end lenient", end, "x", LENIENT, FAIL, 0, 0},
        {"not of need-more", not_think, "<th", LENIENT, NEED_MORE, 0, 0},
        {"not of success", not_think, "<think>", 0, FAIL, 0, 0},
        {"not of failure", not_think, "<x", 0, SUCCESS, 0, 0},
        {"and consumes nothing", and_think, "<think>", 0, SUCCESS, 0, 1},
        {"any multi-byte", any, "\xF0\x9F\x98\x80", 0, SUCCESS, 0, 4},
        {"any at end lenient", any, "", LENIENT, NEED_MORE, 0, 0},
        {"any cut lenient", any, "\xF0\x9F", LENIENT, NEED_MORE, 0, 0},
        {"any cut strict", any, "\xF0\x9F", 0, FAIL, 0, 0},
        {"any invalid", any, "\x80", LENIENT, FAIL, 0, 0},
        {"space", space, " \t\n\v\f\rx", 0, SUCCESS, 0, 6},
        {"space at end", space, "", LENIENT, SUCCESS, 0, 0},
        {"start only at 0", start, "a", 0, FAIL, 0, 1},
        {"epsilon", eps, "", 0, SUCCESS, 0, 0},
    };
    // Both statics are built once, on the first call, so the returned reference stays valid for
    // the rest of the run. Callers that want to add rows must copy the vector.
    static const std::vector<engine_case> table(std::begin(cases), std::end(cases));
    return table;
}

TEST(PegEngine, ResultTable) {
    for (const auto & c : result_cases()) {
        common_peg_parser_builder b;
        // The root has to be set before build(). Each row gets its own builder, arena and context,
        // so no row can see nodes or rules of another.
        b.set_root(c.make(b));
        const auto arena = b.build();
        common_peg_parse_context ctx(c.input, {}, c.flags);
        const auto r = arena.parse(ctx);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name
        // tells which one failed.
        EXPECT_EQ(r.type, c.type) << c.name;
        EXPECT_EQ(r.start, c.start) << c.name;
        EXPECT_EQ(r.end, c.end) << c.name;
    }
}

TEST(PegEngine, UntilRecordsInvalidBytes) {
    common_peg_parser_builder b;
    b.set_root(b.tag("text", b.until("END")) + "END");
    const auto arena = b.build();
    // The bytes are a, FF, b, E2, 41, c, E, N, D at positions 0 to 8. E2 opens a three-byte
    // character, but 41 is the letter A and cannot continue it, so only E2 is invalid and A must
    // survive as text. The literal is split because b and c would be read as hex digits.
    common_peg_parse_context ctx(std::string("a\xFF"
                                             "b\xE2\x41"
                                             "cEND"),
                                 {}, 0);
    const auto r = arena.parse(ctx);
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.end, ctx.input.size());
    ASSERT_EQ(r.invalid_spans.size(), 2u);
    EXPECT_EQ(r.invalid_spans[0].position, 1u);
    EXPECT_EQ(r.invalid_spans[0].length, 1u);
    EXPECT_EQ(r.invalid_spans[1].position, 3u);
    EXPECT_EQ(r.invalid_spans[1].length, 1u);
    ASSERT_EQ(r.nodes.size(), 1u);
    // The node keeps the raw bytes in text, bad ones included, so that its offsets still agree
    // with the input. Only text_utf8() puts U+FFFD (EF BF BD) in place of each invalid span.
    const auto & node = ctx.ast.at(r.nodes[0]);
    EXPECT_EQ(node.tag, "text");
    EXPECT_EQ(node.text, std::string_view("a\xFF"
                                          "b\xE2\x41"
                                          "c"));
    EXPECT_EQ(node.text_utf8(), "a\xEF\xBF\xBD"
                                "b\xEF\xBF\xBD"
                                "Ac");
}

// Until without its shortcuts: a decode and a delimiter match at every character.
common_peg_parse_result until_reference(const std::string & in, const std::vector<std::string> & delimiters,
                                        int flags) {
    // This is the slow but plain model that the randomised test compares the engine with. Keep it
    // free of optimisations, or both sides could share the same mistake.
    const common_trie trie = common_trie_from_strings(delimiters);
    const bool lenient = (flags & LENIENT) != 0;
    const bool complete = (flags & COMPLETE) != 0;
    common_peg_parse_result out;
    // Returns a copy of out, so the invalid spans collected up to that point travel with the
    // result on each way out.
    auto finish = [&](common_peg_parse_result_type type, size_t end) {
        out.type = type;
        out.end = end;
        return out;
    };
    size_t q = 0;
    while (q < in.size()) {
        const utf8_decode_result d = utf8_decode_at(in, q);
        // This check has to precede the general one below, which would also catch an incomplete
        // character. Lenient input stops in front of the cut character, so "ab" followed by E2 82
        // gives NEED_MORE at 2. Strict input falls through, records the bytes as invalid and goes
        // on to 4.
        if (d.status == utf8_decode_status::incomplete && lenient) {
            return finish(NEED_MORE, q);
        }
        if (d.status != utf8_decode_status::ok) {
            out.invalid_spans.push_back({q, d.length});
            q += d.length;
            continue;
        }
        // Delimiters are looked for only where a valid character begins. A partial match ends the
        // text too, unless the input is complete: the tail might be the delimiter's beginning, and
        // text once handed out could not be taken back.
        const common_trie_match m = trie.match_at(in, q);
        if (m == common_trie_match::complete || (m == common_trie_match::partial && !complete)) {
            return finish(SUCCESS, q);
        }
        q += d.length;
    }
    // No delimiter was found. Lenient input may still bring one, so the answer is NEED_MORE, even
    // with COMPLETE set; strict input takes the whole rest as text.
    return finish(lenient ? NEED_MORE : SUCCESS, lenient ? in.size() : q);
}

// Random texts of delimiter pieces, other ASCII, multi-byte characters, stray and cut-off bytes,
// against delimiter sets that begin with ASCII, with a multi-byte character, or do not exist.
TEST(PegEngine, UntilMatchesTheCharacterByCharacterScan) {
    const std::vector<std::vector<std::string>> delimiter_sets = {
        {},
        {"</tool>"},
        {"<think>", "</think>", "\n\n"},
        {"\xC3\xA9t\xC3\xA9", "<x"},
        {"\xE2\x82\xAC", "\xF0\x9F\x98\x80!"},
        {"a"},
    };
    // Pieces join into whole delimiters, near misses and cut prefixes. "<" followed by "x!" forms
    // the delimiter "<x", while "</tool" is a prefix when it comes last and a near miss when "b"
    // follows it.
    const std::vector<std::string> pieces = {
        "a",      "b",    " ",        "<",         "</",           "</tool",   "</tool>",
        "<think", "\n",   "\xC3\xA9", "\xC3\xA9t", "\xE2\x82\xAC", "\xE2\x82", "\xF0\x9F\x98\x80",
        "\xFF",   "\x80", "\xC3",     "x!"};
    // The fixed seed makes a failure repeatable with the same standard library. The distributions
    // are not specified bit for bit, so another library may produce other texts.
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
    // Counts pieces, not bytes, and both bounds are included, so empty input occurs as well.
    std::uniform_int_distribution<int> length(0, 24);
    const int flag_sets[] = {0, LENIENT, COMPLETE, LENIENT | COMPLETE};
    for (const auto & delimiters : delimiter_sets) {
        common_peg_parser_builder b;
        b.set_root(b.until(delimiters));
        // One arena serves all 400 texts of a delimiter set with four flag combinations each. Only
        // the context is new for each parse, as it holds the input and the AST.
        const auto arena = b.build();
        for (int i = 0; i < 400; ++i) {
            std::string in;
            for (int k = length(rng); k > 0; --k) {
                in += pieces[piece(rng)];
            }
            for (const int flags : flag_sets) {
                common_peg_parse_context ctx(in, {}, flags);
                const auto r = arena.parse(ctx);
                const auto want = until_reference(in, delimiters, flags);
                const std::string where = "delimiters " + std::to_string(delimiters.size()) + " flags " +
                                          std::to_string(flags) + " input '" + in + "'";
                ASSERT_EQ(r.type, want.type) << where;
                ASSERT_EQ(r.end, want.end) << where;
                // The sizes must be asserted before the loop, which indexes r.invalid_spans by the
                // length of the expected list.
                ASSERT_EQ(r.invalid_spans.size(), want.invalid_spans.size()) << where;
                for (size_t k = 0; k < want.invalid_spans.size(); ++k) {
                    ASSERT_EQ(r.invalid_spans[k].position, want.invalid_spans[k].position) << where;
                    ASSERT_EQ(r.invalid_spans[k].length, want.invalid_spans[k].length) << where;
                }
            }
        }
    }
}

TEST(PegEngine, AtomicAgainstPlainTagAtTheCut) {
    // The context is returned along with the result because r.nodes holds only ids, which mean
    // nothing without ctx->ast. The shared pointer keeps that store alive after the lambda has
    // returned.
    auto parse = [](bool atomic, const std::string & input, int flags) {
        common_peg_parser_builder b;
        auto name = b.tag("tool-name", b.literal("get_weather"));
        b.set_root(b.literal("call:") + (atomic ? b.atomic(name) : name));
        auto arena = std::make_shared<common_peg_arena>(b.build());
        auto ctx = std::make_shared<common_peg_parse_context>(input, std::vector<int32_t>{}, flags);
        auto r = arena->parse(*ctx);
        return std::make_pair(ctx, r);
    };
    {
        // An atomic parser hides its nodes until it has matched in full, so a reader of growing
        // text never sees the half name "get_wea".
        auto [ctx, r] = parse(true, "call:get_wea", LENIENT);
        EXPECT_TRUE(r.need_more_input());
        EXPECT_TRUE(r.nodes.empty());
    }
    {
        auto [ctx, r] = parse(true, "call:get_weather", LENIENT);
        EXPECT_TRUE(r.success());
        ASSERT_EQ(r.nodes.size(), 1u);
        EXPECT_FALSE(ctx->ast.at(r.nodes[0]).is_partial);
    }
    {
        auto [ctx, r] = parse(false, "call:get_wea", LENIENT);
        EXPECT_TRUE(r.need_more_input());
        // Without atomic the cut tag is shown at once and marked partial. "call:" takes five bytes
        // and "get_wea" seven more, hence 5 to 12.
        ASSERT_EQ(r.nodes.size(), 1u);
        const auto & n = ctx->ast.at(r.nodes[0]);
        EXPECT_TRUE(n.is_partial);
        EXPECT_EQ(n.text, "get_wea");
        EXPECT_EQ(n.start, 5u);
        EXPECT_EQ(n.end, 12u);
    }
}

common_peg_arena nesting_arena() {
    common_peg_parser_builder b;
    // The body names its own rule, so it needs a std::function that can refer to itself. Building
    // ends only because the inner b.rule call for a name already being defined yields a reference
    // and does not run the body again.
    std::function<common_peg_parser()> body = [&]() {
        return b.literal("x") | (b.literal("(") + b.rule("nest", body) + b.literal(")"));
    };
    b.set_root(b.rule("nest", body));
    return b.build();
}

TEST(PegEngine, RuleNestingLimit) {
    const auto arena = nesting_arena();
    // k parentheses enter the rule k + 1 times, the last time for the "x". So 63 is the deepest
    // input within the limit of 64 and 64 is the first one past it.
    auto nested = [](int k) { return std::string(k, '(') + "x" + std::string(k, ')'); };
    {
        common_peg_parse_context ctx(nested(63), {}, 0);   // 64 activations
        const auto r = arena.parse(ctx);
        EXPECT_TRUE(r.success());
        EXPECT_EQ(r.end, ctx.input.size());
        // Each activation of the rule leaves one node; the literals, sequences and choices around
        // it leave none.
        EXPECT_EQ(ctx.ast.size(), 64u);
    }
    common_peg_parse_context ctx(nested(64), {}, 0);   // 65 activations
    try {
        arena.parse(ctx);
        FAIL() << "no recursion error";
    } catch (const common_peg_recursion_error & e) {
        EXPECT_STREQ(e.what(), "input is nested more than 64 levels deep");
    }
    // the counters are reset by the next parse; a context is meant for one parse only
    common_peg_parse_context again(nested(10), {}, 0);
    // The arena is const and has just been left by an exception, yet it can be used again: the
    // state of a parse lives in the context.
    EXPECT_TRUE(arena.parse(again).success());
}

TEST(PegEngine, RuleNodesAndAst) {
    common_peg_parser_builder b;
    // Rule and tag each make a node of their own, so one word yields two: the tag node first, then
    // the rule node that has it as its child.
    auto word = b.rule("word", b.tag("w", b.chars("[a-z]", 1, -1)));
    auto words = b.rule("words", word + b.zero_or_more(b.literal(" ") + word));
    b.set_root(words);
    const auto arena = b.build();
    common_peg_parse_context ctx("ab cd", {}, 0);
    const auto r = arena.parse(ctx);
    ASSERT_TRUE(r.success());
    ASSERT_EQ(r.nodes.size(), 1u);
    const auto & top = ctx.ast.at(r.nodes[0]);
    EXPECT_EQ(top.rule, "words");
    EXPECT_EQ(top.tag, "");
    EXPECT_EQ(top.text, "ab cd");
    // There are two children, not three, as the literal space between the words makes no node.
    ASSERT_EQ(top.children.size(), 2u);
    for (auto c : top.children) {
        EXPECT_LT(c, top.id);   // children are made first
    }

    // visit() goes from parent to children and finishes one child's subtree before the next. That
    // is the reverse of the creation order, in which the top node comes last.
    std::vector<std::string> seen;
    ctx.ast.visit(
        r, [&](const common_peg_ast_node & n) { seen.push_back(n.rule + "/" + n.tag + ":" + std::string(n.text)); });
    EXPECT_EQ(seen, (std::vector<std::string>{"words/:ab cd", "word/:ab", "/w:ab", "word/:cd", "/w:cd"}));

    // The last argument limits the depth. The children of top are the "word" rule nodes at depth 1
    // and the "w" tags lie at depth 2, so a limit of 1 finds nothing. With 2 the first match in
    // text order is returned.
    EXPECT_EQ(ctx.ast.find_by_tag(top, "w", 1), COMMON_PEG_INVALID_ID);
    const auto w = ctx.ast.find_by_tag(top, "w", 2);
    ASSERT_NE(w, COMMON_PEG_INVALID_ID);
    EXPECT_EQ(ctx.ast.at(w).text, "ab");
    EXPECT_EQ(ctx.ast.find_by_tag(top, "none", 3), COMMON_PEG_INVALID_ID);

    // dump() prints each stored node in id order, and below each one its whole subtree. Node 0
    // therefore appears three times: by itself, under node 1 and under node 4.
    EXPECT_EQ(ctx.ast.dump(), "NODE 0 (tag w) ['ab']\n"
                              "NODE 1 (rule word) ['ab']\n"
                              "  NODE 0 (tag w) ['ab']\n"
                              "NODE 2 (tag w) ['cd']\n"
                              "NODE 3 (rule word) ['cd']\n"
                              "  NODE 2 (tag w) ['cd']\n"
                              "NODE 4 (rule words) ['ab cd']\n"
                              "  NODE 1 (rule word) ['ab']\n"
                              "    NODE 0 (tag w) ['ab']\n"
                              "  NODE 3 (rule word) ['cd']\n"
                              "    NODE 2 (tag w) ['cd']\n");
    EXPECT_THROW(ctx.ast.at(99), std::out_of_range);

    common_peg_parse_result with_none;
    // An invalid id among the result's nodes has to be skipped, not looked up. The count of 5 is
    // the tree under the one real id.
    with_none.nodes = {COMMON_PEG_INVALID_ID, r.nodes[0]};
    size_t count = 0;
    ctx.ast.visit(with_none, [&](const common_peg_ast_node &) { ++count; });
    EXPECT_EQ(count, 5u);
}

TEST(PegEngine, FailedAlternativesLeaveUnreachedNodes) {
    common_peg_parser_builder b;
    // On "xz" the first option matches "x" and stores a node tagged "a" before "y" fails on "z".
    // The second option then starts again at 0 and stores "b". Only "b" is listed in the result,
    // so readers must start from r.nodes and not walk the store.
    b.set_root(b.choice({b.tag("a", b.literal("x")) + b.literal("y"), b.tag("b", b.literal("x"))}));
    const auto arena = b.build();
    common_peg_parse_context ctx("xz", {}, 0);
    const auto r = arena.parse(ctx);
    ASSERT_TRUE(r.success());
    ASSERT_EQ(r.nodes.size(), 1u);
    EXPECT_EQ(ctx.ast.at(r.nodes[0]).tag, "b");
    EXPECT_EQ(ctx.ast.size(), 2u);   // the first option's node stays in the store
}

TEST(PegEngine, TextUtf8ClipsAtInputEnd) {
    common_peg_ast_node n;
    n.start = 10;
    n.end = 14;
    n.text = "ab\xFF"
             "c";
    // Span positions count from the start of the input, not of the node: 12 - 10 gives index 2 in
    // text, which is the FF byte.
    n.invalid_spans = {{12, 1}};
    EXPECT_EQ(n.text_utf8(), "ab\xEF\xBF\xBD"
                             "c");
    // The text is now shorter than end - start, and the span would begin at index 2, just past its
    // last byte. It must be left out, with no replacement character and no read beyond the text.
    n.text = "ab";
    EXPECT_EQ(n.text_utf8(), "ab");
}

TEST(PegEngine, Errors) {
    common_peg_arena empty;
    common_peg_parse_context ctx("x", {}, 0);
    try {
        empty.parse(ctx);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "No root parser set");
    }

    // Filled by hand, without the builder, to get a reference to a rule that does not exist. Root
    // 0 is the index of the node just pushed. The missing name is reported when parsing reaches
    // the reference.
    common_peg_arena dangling;
    dangling.nodes.push_back(common_peg_ref_parser{"missing"});
    dangling.root = 0;
    try {
        dangling.parse(ctx);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Rule not found: missing");
    }
    // The arena holds one node, so index 5 is out of range. This must be an exception, not an
    // unchecked access.
    EXPECT_THROW(dangling.parse_at(5, ctx, 0), std::out_of_range);

    // tokens must be empty or one per byte
    common_peg_parse_context with_tokens("ab", {1, 2}, 0);
    EXPECT_EQ(with_tokens.tokens.size(), 2u);
    // A failed assertion ends the process, so the bad call is made through the abort helper, which
    // hands back the captured error text. Three bytes with two tokens break the rule.
    const auto r = tarn_test::run_expect_abort([] { common_peg_parse_context bad("abc", {1, 2}, 0); });
    EXPECT_TRUE(r.aborted);
    // The asserted expression is part of the expected report, so rewording the assertion in the
    // context's constructor also means changing this string.
    EXPECT_TRUE(tarn_test::is_fatal_report(
        r.err, "NABLA_ASSERT(this->tokens.empty() || this->tokens.size() == this->input.size()) failed"))
        << r.err;
}

TEST(PegEngine, ResultTypeNames) {
    EXPECT_STREQ(common_peg_parse_result_type_name(COMMON_PEG_PARSE_RESULT_FAIL), "fail");
    EXPECT_STREQ(common_peg_parse_result_type_name(COMMON_PEG_PARSE_RESULT_SUCCESS), "success");
    EXPECT_STREQ(common_peg_parse_result_type_name(COMMON_PEG_PARSE_RESULT_NEED_MORE_INPUT), "need_more_input");
    // A value outside the three known results still gets a printable name, so trace and test
    // output can use the function without checking first.
    EXPECT_STREQ(common_peg_parse_result_type_name((common_peg_parse_result_type) 7), "unknown");
}

TEST(PegEngine, TraceLines) {
    common_peg_parser_builder b;
    b.set_root(b.zero_or_more(b.choice({b.literal("a"), b.tag("t", b.literal("b"))})));
    const auto arena = b.build();
    // The newline matches neither option. It makes the loop try a third time and stop on a failed
    // child, which a plain end of input would not do, and it shows that the trace escapes control
    // characters.
    common_peg_parse_context ctx("ab\n", {}, COMMON_PEG_PARSE_FLAG_DEBUG);
    // GoogleTest allows one stderr capture at a time, so each one is closed by GetCapturedStderr()
    // before the next begins.
    testing::internal::CaptureStderr();
    const auto r = arena.parse(ctx);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.success());
    // The depth sets the indent of the trace lines. It has to be back at 0 after the parse, failed
    // children included, or later lines would be shifted.
    EXPECT_EQ(ctx.depth, 0);
    // Each line is searched for on its own, so the order of the lines and additional ones are not
    // checked. The leading blanks do count: two for each level of nesting.
    for (const char * line : {
             "REPEAT start at 0 'ab\\n' (min=0, max=-1)\n",
             "  CHOICE start at 0 'ab\\n' (2 options)\n",
             "    CHOICE option 0: Literal(a)\n",
             "    CHOICE option 0: success\n",
             "  CHOICE -> success (option 0)\n",
             "  REPEAT iter 0: success at 0->1, nodes=0\n",
             "  REPEAT CHILD: Choice(Literal(a), Tag(t, Literal(b)))\n",
             "    CHOICE option 1: Tag(t, Literal(b))\n",
             "    TAG: t\n",
             "  CHOICE start at 2 '\\n' (2 options)\n",
             "  CHOICE -> FAIL (no options matched)\n",
             "  REPEAT: child failed, stopping\n",
             "REPEAT -> SUCCESS (count=2, nodes=1)\n",
         }) {
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n--- trace:\n" << trace;
    }

    common_peg_parse_context quiet("ab", {}, 0);
    testing::internal::CaptureStderr();
    arena.parse(quiet);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PegEngine, TraceSnippetIsCut) {
    common_peg_parser_builder b;
    b.set_root(b.choice({b.literal("x")}));
    const auto arena = b.build();
    common_peg_parse_context ctx(std::string(70, 'y'), {}, COMMON_PEG_PARSE_FLAG_DEBUG);
    testing::internal::CaptureStderr();
    arena.parse(ctx);
    const std::string trace = testing::internal::GetCapturedStderr();
    // At most 60 bytes of the remaining input are shown, and "..." marks the cut, so 70 bytes
    // leave 60 and the dots.
    EXPECT_NE(trace.find("CHOICE start at 0 '" + std::string(60, 'y') + "...' (1 options)\n"), std::string::npos)
        << trace;

    common_peg_parse_context at_end("", {}, COMMON_PEG_PARSE_FLAG_DEBUG);
    testing::internal::CaptureStderr();
    arena.parse(at_end);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("CHOICE start at 0 '<EOF>' (1 options)\n"),
              std::string::npos);
}

// A parse's result and the AST below it, every field that a reader of the tree sees.
std::string parse_text(const common_peg_ast_arena & ast, const common_peg_parse_result & r) {
    // Two parses are compared through this text. The plain tag on "call:get_wea" above would give:
    // need_more_input 0-12 (/tool-name 5-12 'get_wea' partial). Node ids are left out, so stores
    // that number their nodes differently still compare equal if their trees are the same.
    std::string out = std::string(common_peg_parse_result_type_name(r.type)) + " " + std::to_string(r.start) + "-" +
                      std::to_string(r.end);
    auto spans = [&](const std::vector<common_peg_invalid_span> & list) {
        for (const auto & sp : list) {
            out += " !" + std::to_string(sp.position) + "+" + std::to_string(sp.length);
        }
    };
    spans(r.invalid_spans);
    std::function<void(common_peg_ast_id)> node = [&](common_peg_ast_id id) {
        const common_peg_ast_node & n = ast.at(id);
        out += " (" + n.rule + "/" + n.tag + " " + std::to_string(n.start) + "-" + std::to_string(n.end) + " '" +
               std::string(n.text) + "'" + (n.is_partial ? " partial" : "");
        spans(n.invalid_spans);
        for (const auto c : n.children) {
            node(c);
        }
        out += ")";
    };
    for (const auto id : r.nodes) {
        // An invalid id is written as a word of its own, since at() would throw for it and a
        // silent skip would hide a difference between two results.
        if (id == COMMON_PEG_INVALID_ID) {
            out += " none";
        } else {
            node(id);
        }
    }
    return out;
}

template <typename Fn> std::string text_or_error(Fn fn) {
    try {
        // An error becomes ordinary text, so a parse that throws can be compared like any other:
        // both sides must then fail with the same message.
        return fn();
    } catch (const std::exception & e) {
        return std::string("error: ") + e.what();
    }
}

// Grown inputs for the scans and repetitions to resume in: long runs, delimiters split by the
// cut, invalid and cut-off UTF-8, deep nesting around the rule limit.
std::vector<engine_case> growing_cases() {
    // A chat-like reply: optional reasoning, free content up to the first "<call>", then calls
    // with JSON arguments. It joins two Until scans, a repetition and nested values in one
    // grammar.
    const make_fn chat = [](common_peg_parser_builder & b) {
        const auto value = b.json_value();
        const auto reasoning = b.optional(b.literal("<think>") + b.tag("reasoning", b.until("</think>")) +
                                          b.literal("</think>") + b.space());
        const auto call =
            b.rule("call", b.literal("<call>") + b.space() + b.tag("args", value) + b.space() + b.literal("</call>"));
        return reasoning + b.tag("content", b.until("<call>")) + b.zero_or_more(call + b.space()) + b.end();
    };
    const make_fn words = [](common_peg_parser_builder & b) {
        // The class contains a two-byte character, so single-byte pieces also cut the input in the
        // middle of a class member.
        const auto word = b.rule("word", b.tag("w", b.chars("[a-z\xC3\xA9]", 1, -1)));
        return b.rule("words", word + b.zero_or_more(b.chars("[ ,]", 1, 2) + word)) + b.optional(b.literal("."));
    };
    const make_fn char_loop = [](common_peg_parser_builder & b) {
        // This finds "END" one character at a time by lookahead, so the loop makes one iteration
        // per character and must resume correctly after very many of them.
        return b.tag("body", b.zero_or_more(b.negate(b.literal("END")) + b.any())) + b.literal("END") + b.end();
    };
    const make_fn quoted = [](common_peg_parser_builder & b) {
        return b.literal("\"") + b.tag("s", b.string_content('"')) + b.literal("\"") + b.end();
    };
    const make_fn python = [](common_peg_parser_builder & b) {
        return b.literal("[") + b.python_value() + b.zero_or_more(b.literal(",") + b.space() + b.python_value()) +
               b.literal("]");
    };
    const make_fn nest = [](common_peg_parser_builder & b) {
        std::function<common_peg_parser()> body = [&]() {
            return b.literal("x") | (b.literal("(") + b.rule("nest", body) + b.literal(")"));
        };
        return b.rule("nest", body);
    };
    auto nested = [](int k) { return std::string((size_t) k, '(') + "x" + std::string((size_t) k, ')'); };
    std::string long_reasoning;
    std::string long_content;
    // Each round ends in a near miss, "</thi " or "<cal x ", so a scan repeatedly meets the start
    // of its delimiter and has to carry on. The accented letters and the emoji give the pieces
    // multi-byte characters to cut.
    for (int i = 0; i < 40; ++i) {
        long_reasoning += "step " + std::to_string(i) + " \xC3\xA9t\xC3\xA9 </thi ";
        long_content += "answer \xF0\x9F\x98\x80 <cal x ";
    }
    const std::string chat_reply = "<think>" + long_reasoning + "</think>\n" + long_content +
                                   "<call>{\"city\": \"Par\\u00eds \\\"q\\\"\", \"days\": [1, 2.5e3, true, null]}"
                                   "</call> <call>{\"a\": {\"b\": []}}</call>";
    // Type, start and end are not read for these rows, because the test that uses them takes its
    // expectation from a fresh parse. That is why rows that stay open or fail also say SUCCESS, 0,
    // 0. Do not pass them to ResultTable.
    return {
        {"chat reply", chat, chat_reply, LENIENT, SUCCESS, 0, 0},
        {"chat reply with invalid bytes", chat,
         "<think>a\xFF"
         "b</think>c\xE2\x41"
         "d<call>{}</call>",
         LENIENT, SUCCESS, 0, 0},
        {"chat reply never closed", chat, "<think>" + long_reasoning, LENIENT, SUCCESS, 0, 0},
        {"words", words, "ab, cd \xC3\xA9t\xC3\xA9 ,xyz, qq rr ss tt uu vv ww xx yy zz.", LENIENT, SUCCESS, 0, 0},
        {"words strict", words, "ab cd ef gh", 0, SUCCESS, 0, 0},
        {"character loop", char_loop, long_content + "EN" + long_content + "END", LENIENT, SUCCESS, 0, 0},
        {"string", quoted, "\"" + long_content + "\\n\\u00e9\\\\\\\"x\"", LENIENT, SUCCESS, 0, 0},
        {"string with bad escape", quoted, "\"abc\\qdef\"", LENIENT, SUCCESS, 0, 0},
        {"python values", python, "[{'a': [1, 'x\\'y'], \"b\": None}, True, -3.5, 'long string value here']", LENIENT,
         SUCCESS, 0, 0},
        {"nesting at the limit", nest, nested(63), LENIENT, SUCCESS, 0, 0},
        {"nesting past the limit", nest, nested(64), LENIENT, SUCCESS, 0, 0},
        {"nesting past the limit complete", nest, nested(65), LENIENT | COMPLETE, SUCCESS, 0, 0},
    };
}

// The input given in pieces to one incremental parse: after every piece, the result and AST of
// the parse (or its error) are those of a fresh parse of the input so far.
TEST(PegEngine, IncrementalParseEqualsWholeParse) {
    // A copy, because the shared table is const and the growing cases are added to it.
    std::vector<engine_case> cases = result_cases();
    for (auto & c : growing_cases()) {
        cases.push_back(std::move(c));
    }
    for (const auto & c : cases) {
        common_peg_parser_builder b;
        b.set_root(c.make(b));
        const auto arena = b.build();
        // Pieces of one byte stop inside each multi-byte character, escape and delimiter. Pieces
        // of 3 and 7 skip some of those stops, so the parse has to resume from other states.
        for (const size_t piece : {1, 3, 7}) {
            common_peg_incremental_parse inc(c.flags);
            // The parse before the first append is checked too, as it is the first one whose kept
            // results a later parse may build on.
            const std::string whole0 = text_or_error([&]() {
                common_peg_parse_context ctx("", {}, c.flags);
                // C++ does not fix the order in which the two arguments are evaluated. parse_text
                // takes the AST by reference, so it sees the finished tree either way.
                return parse_text(ctx.ast, arena.parse(ctx));
            });
            ASSERT_EQ(text_or_error([&]() { return parse_text(inc.context().ast, inc.parse(arena)); }), whole0)
                << c.name << ": empty input";
            for (size_t at = 0; at < c.input.size();) {
                // The last piece may be shorter: "<th" in pieces of 7 is appended as one piece of
                // 3. at is raised before the fresh parse, so both sides see the same bytes.
                const size_t n = std::min(piece, c.input.size() - at);
                inc.append(std::string_view(c.input).substr(at, n));
                at += n;
                const std::string whole = text_or_error([&]() {
                    common_peg_parse_context ctx(c.input.substr(0, at), {}, c.flags);
                    return parse_text(ctx.ast, arena.parse(ctx));
                });
                const std::string got =
                    text_or_error([&]() { return parse_text(inc.context().ast, inc.parse(arena)); });
                // The test stops at the first difference, since later pieces build on the state
                // that has already gone wrong.
                ASSERT_EQ(got, whole) << c.name << ": pieces of " << piece << ", after " << at << " bytes";
            }
        }
    }
}

// A parse with another arena does not read results kept for the first one.
TEST(PegEngine, IncrementalParseWithAnotherArena) {
    common_peg_parser_builder b1;
    b1.set_root(b1.tag("a", b1.until("!")));
    const auto first = b1.build();
    common_peg_parser_builder b2;
    b2.set_root(b2.tag("b", b2.chars("[a-z]", 0, -1)) + b2.literal("!"));
    const auto second = b2.build();
    common_peg_incremental_parse inc(LENIENT);
    inc.append("abc!d");
    inc.parse(first);
    // Nothing is appended between the two parses, so the change of arena is the only sign that
    // kept results no longer apply. Reusing them would give the tag "a" and end 3; the second
    // grammar gives "b" and also takes the "!", ending at 4.
    const auto r = inc.parse(second);
    common_peg_parse_context ctx("abc!d", {}, LENIENT);
    EXPECT_EQ(parse_text(inc.context().ast, r), parse_text(ctx.ast, second.parse(ctx)));
}

}   // namespace
