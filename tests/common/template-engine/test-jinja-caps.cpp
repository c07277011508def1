// Capability detection over hand-written templates that each exercise one probe decision.
#include "template-engine/caps.h"
#include "template-engine/lexer.h"
#include "template-engine/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace jinja;

namespace {

// Runs small templates through capability detection and compares the resulting flags with what
// each template reads, prints or refuses. The helper takes a source string through the lexer and
// the program constructor to caps_detect, so every test that uses it starts from a fresh program.
// The expected flags rest on several signals: which probe data the template touched, whether the
// render failed, and what text came out. The last two tests leave the helper aside and call the
// variable setters and the probe render directly, to check the shared variables and the single
// retry that detection results depend on.
caps detect(const std::string & tmpl) {
    lexer   lex;
    auto    lexed = lex.tokenize(tmpl);
    program prog(lexed);
    return caps_detect(prog);
}

using strings = std::vector<std::string>;

// A record nobody has probed is not all false: string content, system role, tools, tool calls and
// parallel calls start out true. The tests below that expect false for one of these therefore show
// that detection cleared it. The two effort lists appear in neither the text nor the nine map
// entries.
TEST(JinjaCaps, DefaultRecordText) {
    caps c;
    EXPECT_EQ(c.to_string(), "Caps(\n"
                             "  supports_object_arguments=false\n"
                             "  supports_parallel_tool_calls=true\n"
                             "  supports_preserve_reasoning=false\n"
                             "  supports_reasoning_effort=false\n"
                             "  supports_string_content=true\n"
                             "  supports_system_role=true\n"
                             "  supports_tool_calls=true\n"
                             "  supports_tools=true\n"
                             "  supports_typed_content=false\n"
                             ")");
    EXPECT_EQ(c.to_map().size(), 9u);
}

TEST(JinjaCaps, EmptyTemplate) {
    const caps c = detect("");
    // String content stays true although the output is empty. The no_marker template in
    // SelectattrOnContent also prints nothing and ends up false, but that one looked up selectattr
    // on the content.
    EXPECT_TRUE(c.supports_string_content);
    EXPECT_FALSE(c.supports_typed_content);
    EXPECT_FALSE(c.supports_system_role);
    EXPECT_FALSE(c.supports_tools);
    EXPECT_FALSE(c.supports_tool_calls);
    EXPECT_FALSE(c.supports_object_arguments);
    EXPECT_FALSE(c.supports_parallel_tool_calls);
    EXPECT_FALSE(c.supports_preserve_reasoning);
    EXPECT_FALSE(c.supports_reasoning_effort);
    EXPECT_TRUE(c.reasoning_effort_levels.empty());
    EXPECT_TRUE(c.reasoning_effort_rejected.empty());
}

TEST(JinjaCaps, AlwaysRaising) {
    // reads the system content and the effort before failing: those marks still count
    const caps c = detect("{{ messages[0].content }}{{ reasoning_effort }}{{ raise_exception('no') }}");
    // Reading the content is not enough for this flag: the render has to succeed as well, and here
    // it raises after the read.
    EXPECT_FALSE(c.supports_string_content);
    EXPECT_FALSE(c.supports_tools);
    EXPECT_FALSE(c.supports_tool_calls);
    EXPECT_FALSE(c.supports_parallel_tool_calls);
    EXPECT_FALSE(c.supports_preserve_reasoning);
    EXPECT_FALSE(c.supports_typed_content);
    EXPECT_TRUE(c.supports_system_role);
    EXPECT_TRUE(c.supports_reasoning_effort);
    // every level fails: no levels, and then no rejected list either
    EXPECT_TRUE(c.reasoning_effort_levels.empty());
    EXPECT_TRUE(c.reasoning_effort_rejected.empty());

    // The control case: with the reads removed, the same failure leaves both flags false, so above
    // they came from the reads and not from the raise.
    const caps plain = detect("{{ raise_exception('no') }}");
    EXPECT_FALSE(plain.supports_system_role);
    EXPECT_FALSE(plain.supports_reasoning_effort);
}

TEST(JinjaCaps, StringTestThenParts) {
    // The template accepts both shapes: a string is printed as it is, a list is walked part by
    // part. The two content flags are independent, so both must come out true.
    const caps c = detect("{% for m in messages %}{% if m.content is string %}{{ m.content }}"
                          "{% else %}{% for p in m.content %}{{ p.text }}{% endfor %}{% endif %}{% endfor %}");
    EXPECT_TRUE(c.supports_string_content);
    EXPECT_TRUE(c.supports_typed_content);
    EXPECT_TRUE(c.supports_system_role);
    EXPECT_FALSE(c.supports_tools);
}

TEST(JinjaCaps, SelectattrOnContent) {
    // a filter that strings lack: the render fails, so string content is off
    const caps failing =
        detect("{% for m in messages %}{{ m.content|selectattr('type', 'eq', 'text')|map(attribute='text')|join }}"
               "{% endfor %}");
    EXPECT_TRUE(failing.supports_typed_content);
    EXPECT_FALSE(failing.supports_string_content);
    // a member lookup of the same name records it too, and this render succeeds with the marker
    const caps ok = detect("{% for m in messages %}{% if m.content.selectattr is defined %}x{% endif %}"
                           "{{ m.content }}{% endfor %}");
    EXPECT_TRUE(ok.supports_typed_content);
    EXPECT_TRUE(ok.supports_string_content);
    // ... and without the marker in the output string content is off
    const caps no_marker = detect("{% for m in messages %}{% if m.content.selectattr is defined %}x{% endif %}"
                                  "{% endfor %}");
    EXPECT_TRUE(no_marker.supports_typed_content);
    EXPECT_FALSE(no_marker.supports_string_content);
}

TEST(JinjaCaps, ToolsWithTojsonArguments) {
    const caps c = detect("{% for t in tools %}{{ t.function.name }}{% endfor %}"
                          "{% for m in messages %}{{ m.content }}{% if m.tool_calls %}{% for tc in m.tool_calls %}"
                          "{{ tc.function.name }}{{ tc.function.arguments|tojson }}{% endfor %}{% endif %}{% endfor %}");
    EXPECT_TRUE(c.supports_tools);
    EXPECT_TRUE(c.supports_tool_calls);
    // The template names no member of the arguments, so this flag has to come from tojson, which
    // marks the values it writes as used when usage tracking is on.
    EXPECT_TRUE(c.supports_object_arguments);
    // The inner loop reaches every call of a message, the second included; the next test reads
    // index 0 alone and loses this flag.
    EXPECT_TRUE(c.supports_parallel_tool_calls);
    EXPECT_TRUE(c.supports_system_role);
}

TEST(JinjaCaps, ToolCallsWithoutArgumentsOrSecondCall) {
    // reads only the first call's name: no object arguments, string probe runs, no parallel calls
    const caps c = detect("{{ tools[0].function.name }}{% for m in messages %}{% if m.tool_calls %}"
                          "{{ m.tool_calls[0].function.name }}{% endif %}{% endfor %}");
    EXPECT_TRUE(c.supports_tools);
    EXPECT_TRUE(c.supports_tool_calls);
    EXPECT_FALSE(c.supports_object_arguments);
    EXPECT_FALSE(c.supports_parallel_tool_calls);
    // reading arguments.arg sets object arguments
    const caps arg = detect("{% for m in messages %}{% if m.tool_calls %}{% for tc in m.tool_calls %}"
                            "{{ tc.function.arguments.arg }}{% endfor %}{% endif %}{% endfor %}");
    EXPECT_TRUE(arg.supports_object_arguments);
    EXPECT_TRUE(arg.supports_tool_calls);
    // This template never touches tools, yet tool calls are on: definitions and calls in the
    // history are judged separately.
    EXPECT_FALSE(arg.supports_tools);
    EXPECT_TRUE(arg.supports_parallel_tool_calls);
}

TEST(JinjaCaps, RetryWithReasoningContent) {
    // An assistant message without reasoning_content makes the first attempt raise. The flags
    // below can only be true because the render is tried again with that member added, as
    // ProbeRenderRetriesOnce shows step by step.
    const caps c = detect("{% for m in messages %}{% if m.role == 'assistant' and m.reasoning_content is not defined %}"
                          "{{ raise_exception('need reasoning') }}{% endif %}{{ m.content }}"
                          "{% if m.tool_calls %}{{ m.tool_calls[0].function.name }}{% endif %}{% endfor %}"
                          "{{ tools[0].function.name }}");
    EXPECT_TRUE(c.supports_tools);
    EXPECT_TRUE(c.supports_tool_calls);
    EXPECT_TRUE(c.supports_string_content);
    // the reasoning history has its placeholder given, and is printed nowhere
    EXPECT_FALSE(c.supports_preserve_reasoning);
}

TEST(JinjaCaps, PreserveReasoning) {
    // The reasoning is printed only while preserve_thinking is true, so the probe has to switch
    // that variable on to see it. The second template prints under the opposite condition and must
    // come out false, which shows that a mere read of reasoning_content does not count.
    const caps c = detect("{% for m in messages %}{% if m.reasoning_content and preserve_thinking %}"
                          "<think>{{ m.reasoning_content }}</think>{% endif %}{{ m.content }}{% endfor %}");
    EXPECT_TRUE(c.supports_preserve_reasoning);
    const caps dropped = detect("{% for m in messages %}{% if m.reasoning_content and not preserve_thinking %}"
                                "{{ m.reasoning_content }}{% endif %}{% endfor %}");
    EXPECT_FALSE(dropped.supports_preserve_reasoning);
}

TEST(JinjaCaps, ProbeDataTiedIntoCycles) {
    // the probes read their marks from data that the template has made hold itself
    const caps c = detect("{% set ns = namespace(all=messages) %}{% set ns.me = ns %}"
                          "{% set _ = messages.append(messages) %}{% for m in messages if m is mapping %}"
                          "{{ m.role }}: {{ m.content }}\n{% endfor %}");
    EXPECT_TRUE(c.supports_string_content);
    EXPECT_TRUE(c.supports_system_role);
}

TEST(JinjaCaps, EffortLevels) {
    const caps verbatim = detect("{{ reasoning_effort }}");
    EXPECT_TRUE(verbatim.supports_reasoning_effort);
    // Each level prints its own name, so no two renders are alike and all seven are kept, in this
    // order.
    EXPECT_EQ(verbatim.reasoning_effort_levels, (strings{ "none", "minimal", "low", "medium", "high", "xhigh", "max" }));
    EXPECT_TRUE(verbatim.reasoning_effort_rejected.empty());

    // strength is the same value under another name
    EXPECT_TRUE(detect("{{ reasoning_strength }}").supports_reasoning_effort);

    const caps sw = detect("{% if reasoning_effort == 'low' %}L{% elif reasoning_effort == 'medium' %}M"
                           "{% elif reasoning_effort == 'high' %}H{% else %}{{ raise_exception('bad effort') }}{% endif %}");
    EXPECT_EQ(sw.reasoning_effort_levels, (strings{ "low", "medium", "high" }));
    // The effort "none" falls into the raising branch too, yet it is listed neither as a level nor
    // as rejected. Only minimal, xhigh and max are reported here.
    EXPECT_EQ(sw.reasoning_effort_rejected, (strings{ "minimal", "xhigh", "max" }));

    // an unknown effort renders as medium: medium (and every other fallback) is dropped
    const caps fallback =
        detect("{% if reasoning_effort in ['low', 'high'] %}{{ reasoning_effort }}{% else %}medium{% endif %}");
    EXPECT_EQ(fallback.reasoning_effort_levels, (strings{ "low", "high" }));
    // Rejected means that the render failed. The five levels outside the condition all print
    // "medium" without an error, so they are missing from the levels but are not rejected.
    EXPECT_TRUE(fallback.reasoning_effort_rejected.empty());

    // minimal and low render alike: low takes minimal's place
    const caps merged = detect("{% if reasoning_effort in ['minimal', 'low'] %}small{% else %}{{ reasoning_effort }}{% endif %}");
    EXPECT_EQ(merged.reasoning_effort_levels, (strings{ "none", "low", "medium", "high", "xhigh", "max" }));

    const caps no_effort = detect("{{ messages[0].content }}");
    EXPECT_FALSE(no_effort.supports_reasoning_effort);
    // The render works for every effort, but the value is never read, so the list is empty and
    // does not hold all seven names.
    EXPECT_TRUE(no_effort.reasoning_effort_levels.empty());
}

TEST(JinjaCaps, Setters) {
    context ctx("");
    // One flag sets four variables, because templates ask the question under different names.
    // Three of them have the opposite sense: preserve_thinking false makes clear_thinking,
    // truncate_history_thinking and drop_thinking true.
    jinja_set_thinking_history_vars(ctx, false);
    EXPECT_FALSE(ctx.lookup(mk_string("preserve_thinking"))->as_bool());
    EXPECT_TRUE(ctx.lookup(mk_string("clear_thinking"))->as_bool());
    EXPECT_TRUE(ctx.lookup(mk_string("truncate_history_thinking"))->as_bool());
    EXPECT_TRUE(ctx.lookup(mk_string("drop_thinking"))->as_bool());
    jinja_set_reasoning_effort_vars(ctx, "high");
    value e = ctx.lookup(mk_string("reasoning_effort"));
    // Compares pointers, not text: both names must hold the same value object, so that a use
    // recorded through one name is visible through the other.
    EXPECT_EQ(e.get(), ctx.lookup(mk_string("reasoning_strength")).get());
    EXPECT_EQ(string_parts_text(e->as_string()), "high");
    // The effort is set by the program and must not carry the input mark that message text can
    // have. The cast relies on the value being a string, and the index on it having at least one
    // part.
    EXPECT_FALSE(static_cast<value_string_t &>(*e).parts[0].is_input);
}

TEST(JinjaCaps, ProbeRenderRetriesOnce) {
    lexer   lex;
    auto    lexed = lex.tokenize("{{ raise_exception('always') }}");
    program prog(lexed);
    int     calls = 0, builds = 0;
    // The template fails whatever the data, so both attempts are used up and the result callback
    // sees the state after the retry. The null fourth argument still gives that callback an empty
    // tools array.
    caps_probe_render(
        prog,
        [&] {
            ++builds;
            return common_json::parse(R"([{"role": "assistant", "content": "x"}, {"role": "user", "content": "y"}])");
        },
        [&](context &) { ++calls; }, nullptr,
        [&](context &, bool success, const value & messages, const value & tools, const std::string & out) {
            EXPECT_FALSE(success);
            EXPECT_EQ(out, "");
            EXPECT_EQ(messages->as_array().size(), 2u);
            // the retry added reasoning_content to the assistant message
            EXPECT_TRUE(messages->as_array()[0]->has_key(mk_string("reasoning_content")));
            EXPECT_EQ(tools->as_array().size(), 0u);
        });
    // The messages are built once and altered for the retry, while the context callback runs for
    // each attempt. A callback that sets variables must therefore be fit to run twice.
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(calls, 2);
}

} // namespace
