// Probe renderings and their differences: marker segmentation, the segment-then-character split
// of two texts (with its reconstruction property on generated pairs), the small text helpers,
// rendering a template from probe inputs with its failure text and debug line, variant
// comparisons and the shared work budget.
#include "chat/chat-diff.h"

#include "chat/chat-templates.h"
#include "common-log-file.h"
#include "template-engine/runtime.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace autoparser;

namespace {

// Flattens segments into pairs of kind and text, whose == and printing gtest can use directly, so
// an expected list can be written as a literal. Order is kept, so a swapped or merged segment
// fails the comparison.
std::vector<std::pair<int32_t, std::string>> pieces(const std::vector<segment> & segs) {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const auto & s : segs) {
        out.emplace_back(s.kind, s.text);
    }
    return out;
}

// The fields of want are given in the order prefix, suffix, left, right: {"<p>hi", "</p>", "", "
// there"} means nothing is left of a's middle and " there" of b's. Comparing field by field shows
// which part went wrong.
void expect_diff(const std::string & a, const std::string & b, const render_diff & want) {
    // The checks below report lines in this helper, so the trace is what tells one call from
    // another.
    SCOPED_TRACE("a=" + a + " b=" + b);
    const render_diff d = diff_renders(a, b);
    EXPECT_EQ(d.prefix, want.prefix);
    EXPECT_EQ(d.left, want.left);
    EXPECT_EQ(d.right, want.right);
    EXPECT_EQ(d.suffix, want.suffix);
}

}   // namespace

TEST(ChatDiff, Segmentize) {
    const int32_t T = segment::TEXT;
    const int32_t M = segment::MARKER;
    using P = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(pieces(segmentize("a<b>c[d]")), (P{{T, "a"}, {M, "<b>"}, {T, "c"}, {M, "[d]"}}));
    // An opener without a closer falls back to text, yet "<b" stays a segment of its own and is
    // not merged into "a".
    EXPECT_EQ(pieces(segmentize("a<b")), (P{{T, "a"}, {T, "<b"}}));
    // inside a marker only its own closer counts; a closer outside any marker is text
    EXPECT_EQ(pieces(segmentize("[x<y]z>")), (P{{M, "[x<y]"}, {T, "z>"}}));
    // The "]" does not close a marker opened by "<", so the marker runs on to ">".
    EXPECT_EQ(pieces(segmentize("<a]>")), (P{{M, "<a]>"}}));
    EXPECT_TRUE(segmentize("").empty());

    // This splits into five segments: " ", "<a>", "\n\t", "[b]" and " c ". Dropping blanks removes
    // the first and third whole, but does not trim the spaces around "c".
    const std::vector<segment> segs = segmentize(" <a>\n\t[b] c ");
    EXPECT_EQ(pieces(drop_blank_segments(segs)), (P{{M, "<a>"}, {M, "[b]"}, {T, " c "}}));
    // The third argument goes once in front of the joined text, not between segments. The "\n\t"
    // in the result also shows that dropping blanks left segs itself unchanged.
    EXPECT_EQ(join_segments(segs.begin() + 1, segs.end(), ">>"), ">><a>\n\t[b] c ");
    EXPECT_TRUE(segment_equal({T, "x"}, {T, "x"}));
    EXPECT_FALSE(segment_equal({T, "<x>"}, {M, "<x>"}));
}

TEST(ChatDiff, SplitCases) {
    // Equal texts go wholly into the prefix. The suffix stays empty, so nothing is counted from
    // both ends.
    expect_diff("<p>same</p>", "<p>same</p>", {"<p>same</p>", "", "", ""});
    // "<p>" and "</p>" match as segments. The texts "hi" and "hi there" then share the characters
    // "hi", which move to the prefix and leave " there" on the right.
    expect_diff("<p>hi</p>", "<p>hi there</p>", {"<p>hi", "</p>", "", " there"});
    // whole tags differ even where they share characters
    expect_diff("hello <tool_a> world", "hello <tool_b> world", {"hello ", " world", "<tool_a>", "<tool_b>"});
    expect_diff("x<a>", "x<a><b>", {"x<a>", "", "", "<b>"});
    expect_diff("", "<b>x", {"", "", "", "<b>x"});
    expect_diff("<b>x", "", {"", "", "<b>x", ""});
    // a segment already matched at the end is not matched again at the start
    expect_diff("<x><y>", "<x><y><y>", {"<x><y>", "", "", "<y>"});
    expect_diff("<x><y>", "<x><z><y>", {"<x>", "<y>", "", "<z>"});
    // characters refine the split only between text segments
    expect_diff("<a>\nXXXX\n</a>", "<a>\nYYYY\n</a>", {"<a>\n", "\n</a>", "XXXX", "YYYY"});
}

TEST(ChatDiff, SplitReassemblesBothTexts) {
    // The lone "<" can pair with a ">" from a later part, so marker borders need not fall where
    // the parts were joined.
    const char * parts[] = {"<a>", "<b>", "[c]", "x", "y", " ", "\n", "xy", "<", "]"};
    // The standard fixes this generator's output for a given seed, so each run tests the same
    // texts and a failure can be repeated.
    std::mt19937 rng(1234);
    auto random_text = [&](size_t max_parts) {
        std::string out;
        // The count runs from 0 to max_parts inclusive, so empty heads, middles and tails occur
        // too.
        const size_t n = rng() % (max_parts + 1);
        for (size_t i = 0; i < n; ++i) {
            out += parts[rng() % (sizeof(parts) / sizeof(parts[0]))];
        }
        return out;
    };
    for (int i = 0; i < 3000; ++i) {
        // Sharing head and tail gives the pairs something in common at both ends. The two middles
        // are drawn separately and may still overlap or be equal.
        const std::string head = random_text(4);
        const std::string tail = random_text(4);
        const std::string a = head + random_text(3) + tail;
        const std::string b = head + random_text(3) + tail;
        const render_diff d = diff_renders(a, b);
        // Only reassembly is checked here, not how long the prefix and suffix are. ASSERT ends the
        // test at the first bad pair instead of repeating the failure thousands of times.
        ASSERT_EQ(d.prefix + d.left + d.suffix, a) << "b=" << b;
        ASSERT_EQ(d.prefix + d.right + d.suffix, b) << "a=" << a;
    }
}

TEST(ChatDiff, TextHelpers) {
    // common suffix "}": after its last occurrence; common prefix "{": before its first
    EXPECT_EQ(text_after_common_suffix("a}b}c", "x}", "y}"), "c");
    EXPECT_EQ(text_after_common_suffix("abc", "x}", "y}"), "");
    // "x" and "y" end in nothing common, and the result is then empty, not the whole text.
    EXPECT_EQ(text_after_common_suffix("a}b", "x", "y"), "");
    EXPECT_EQ(text_before_common_prefix("a{b{c", "{x", "{y"), "a");
    EXPECT_EQ(text_before_common_prefix("abc", "{x", "{y"), "");
    // The shared tail "_ARG" does not help: the prefixes differ at the first character, so there
    // is nothing to search for.
    EXPECT_EQ(text_before_common_prefix("abc", "AA_ARG", "BB_ARG"), "");
    EXPECT_EQ(trim_leading_space(" \t\n\v\f\rx \n"), "x \n");
    EXPECT_EQ(trim_space(" \t\n\v\f\rx y\r\n"), "x y");
    EXPECT_EQ(trim_space(" \n "), "");
}

TEST(ChatDiff, RenderWithParams) {
    const common_chat_template tmpl(
        "{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}"
        "{% if tools %}tools={{ tools | length }}{% endif %}{% if add_generation_prompt %}<gen>{% endif %}"
        "think={{ enable_thinking }}{{ extra_var | default('') }}"
        "{% if fail is defined %}{{ raise_exception('asked to fail') }}{% endif %}",
        "", "");
    // The first render relies on the defaults: thinking on, no generation prompt and no tools,
    // which is why only two pieces of the template show.
    template_params p;
    p.messages = common_json::parse(R"([{"role": "user", "content": "hi"}])");
    EXPECT_EQ(render_with_params(tmpl, p), "[user:hi]think=True");

    p.tools = common_json::parse(R"([{"type": "function", "function": {"name": "f"}}])");
    p.add_generation_prompt = true;
    p.enable_thinking = false;
    // enable_thinking is set here to true and in the field above to false. The output says False,
    // so the field wins over the extra context, while extra_var, which clashes with nothing, comes
    // through.
    p.extra_context = common_json::parse(R"({"extra_var": "!", "enable_thinking": true})");
    EXPECT_EQ(render_with_params(tmpl, p), "[user:hi]tools=1<gen>think=False!");

    // This replaces the extra context as a whole. The template asks only whether fail is defined,
    // so its value does not matter.
    p.extra_context = common_json::parse(R"({"fail": 1})");
    {
        // At threshold 4 the failure leaves no log text, and the returned marker string is its
        // only sign. The block ends this capture before the one at 5 begins.
        tarn_test::common_log_file log(4);
        EXPECT_EQ(render_with_params(tmpl, p), "#**ERROR**#");
        EXPECT_EQ(log.text(), "");
    }
    tarn_test::common_log_file log(5);
    EXPECT_EQ(render_with_params(tmpl, p), "#**ERROR**#");
    EXPECT_EQ(log.count("Template application failed: "), 1u);
    EXPECT_GE(log.count("asked to fail"), 1u);
}

TEST(ChatDiff, CompareVariants) {
    const common_chat_template tmpl("{% for m in messages %}<{{ m.role }}>{{ m.content }}{% endfor %}"
                                    "{% if fail is defined %}{{ raise_exception('x') }}{% endif %}",
                                    "", "");
    template_params p;
    p.messages = common_json::parse(R"([{"role": "user", "content": "hi"}])");
    // The callback changes v, a copy of p: output_a is rendered from p as given and output_b from
    // the changed copy.
    const auto cmp = compare_variants(tmpl, p, [](template_params & v) {
        v.messages.push_back(common_json::parse(R"({"role": "assistant", "content": "ok"})"));
    });
    ASSERT_TRUE(cmp.has_value());
    EXPECT_EQ(cmp->output_a, "<user>hi");
    EXPECT_EQ(cmp->output_b, "<user>hi<assistant>ok");
    EXPECT_EQ(cmp->diff.prefix, "<user>hi");
    EXPECT_EQ(cmp->diff.right, "<assistant>ok");
    EXPECT_EQ(p.messages.size(), 1u);   // the base inputs are left alone

    // Without a callback both sides get the same inputs, which still yields a comparison, with all
    // the text in the prefix.
    const auto same = compare_variants(tmpl, p, nullptr);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->diff.prefix, "<user>hi");
    EXPECT_EQ(same->diff.right, "");

    tarn_test::common_log_file log(4);
    // Only the variant fails here, as p alone renders well. The result is then empty, so the error
    // marker is never compared as if it were template output.
    EXPECT_FALSE(compare_variants(tmpl, p, [](template_params & v) {
                     v.extra_context = common_json::parse(R"({"fail": 1})");
                 }).has_value());
    EXPECT_EQ(log.text(), "");
}

TEST(ChatDiff, ProbeRenderScope) {
    const common_chat_template tmpl("{% for i in range(6) %}x{% endfor %}{{ messages | length }}", "", "");
    template_params p;
    auto budget = std::make_shared<jinja::render_limits>();
    // Ten iterations cover one render of this six-step loop but not two.
    budget->max_loop_iters = 10;
    {
        // The scope is not passed to the renders below; they pick it up for as long as it lives,
        // and it ends with this block.
        probe_render_scope scope(budget);
        EXPECT_EQ(render_with_params(tmpl, p), "xxxxxx0");
        // the same inputs again: remembered, nothing drawn from the budget
        EXPECT_EQ(render_with_params(tmpl, p), "xxxxxx0");
        EXPECT_EQ(scope.renders.size(), 1u);
        // Two calls but 6 iterations, not 12, so the second was answered from the stored result.
        EXPECT_EQ(budget->loop_iters, 6);
        // other inputs: 12 iterations exceed the shared 10
        p.messages.push_back(common_json::object());
        EXPECT_EQ(render_with_params(tmpl, p), "#**ERROR**#");
        // The failed render is stored as well, beside the successful one.
        EXPECT_EQ(scope.renders.size(), 2u);
    }
    // outside the scope each render has a budget of its own again
    EXPECT_EQ(render_with_params(tmpl, p), "xxxxxx1");
    // These are the inputs that failed inside the scope, so neither the stored error nor the spent
    // budget outlives it.
    EXPECT_EQ(render_with_params(tmpl, p), "xxxxxx1");
}
