// The Qwen3-Coder handler: prompt, XML-style tool-call parser, grammar and triggers.
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"
#include "json-schema-check.h"
#include "sampling-model.h"
#include "sampling/sampling.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using chat_format_kit::row;

// A message with reasoning "R" and content "C" renders as "<think>\nR\n</think>\n\nC" after its
// role line, the layout that the Continuation test expects in the generation prompt. The tool
// markup is spelled as arg() and call() build it.
const char * const THINK_TEMPLATE =
    "{%- for m in messages -%}<|im_start|>{{ m.role }}\n{% if m.reasoning_content %}<think>\n"
    "{{ m.reasoning_content }}\n</think>\n\n{% endif %}{{ m.content }}<|im_end|>\n{% endfor -%}"
    "{%- if tools %}<|im_start|>system\nCall tools as <tool_call>\n<function=NAME>\n<parameter=ARG>\nVALUE\n"
    "</parameter>\n</function>\n</tool_call><|im_end|>\n{% endif -%}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// The two tools cover different needs. get_weather leaves days optional, so a call with just city
// is valid and one without city is not. In mix all three arguments are required and b takes a
// string or an integer, so the parser has to choose the type from the text: 42 becomes a number,
// forty a string.
const char * const TOOLS = R"([
  {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
     "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "mix", "parameters": {"type": "object",
     "properties": {"a": {"type": "string"}, "b": {"type": ["string", "integer"]}, "c": {"type": "boolean"}},
     "required": ["a", "b", "c"]}}}
])";

// Seven required arguments could come in 7! = 5040 orders, against 3! = 6 for mix.
// RequiredArgumentOrders uses this tool to show that the declared order is accepted and a swapped
// one is refused.
const char * const SEVEN = R"([{"type": "function", "function": {"name": "seven", "parameters": {"type": "object",
  "properties": {"p0": {"type": "integer"}, "p1": {"type": "integer"}, "p2": {"type": "integer"},
  "p3": {"type": "integer"}, "p4": {"type": "integer"}, "p5": {"type": "integer"}, "p6": {"type": "integer"}},
  "required": ["p0", "p1", "p2", "p3", "p4", "p5", "p6"]}}}])";

struct templates {
    common_chat_template plain{chat_format_templates::QWEN3_CODER, "", ""};
    common_chat_template think{THINK_TEMPLATE, "", ""};
};

// The function-local static builds both templates on the first call and then hands the same
// objects to each test. The reference is const, so one test cannot change what the next one sees.
const templates & tmpls() {
    static const templates t;
    return t;
}

// Has the signature of a row's setup callback, so the tables can name it directly. It sets the
// tools alone and leaves the tool choice as the caller has it.
void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

std::string arg(const std::string & name, const std::string & value) {
    return "<parameter=" + name + ">\n" + value + "\n</parameter>\n";
}

// Expects args to be built by arg(), whose trailing line break puts </function> on its own line.
// Nothing follows </tool_call>, so tests that chain two calls add the "\n" between them.
std::string call(const std::string & name, const std::string & args) {
    return "<tool_call>\n<function=" + name + ">\n" + args + "</function>\n</tool_call>";
}

// Each row gives a setup, a raw reply and the message expected from it as JSON. The arguments
// field is itself a string holding JSON, which is why its quotes are escaped twice in some rows.
TEST(ChatFormatQwen3Coder, PlainTable) {
    const std::string weather = call("get_weather", arg("city", "Paris") + arg("days", "3"));
    const std::string weather_args = R"({"city":"Paris","days":3})";
    // Several rules show up just in the expected text. The blank line between content and a call
    // is dropped, so "Let me check.\n\n" becomes "Let me check.". Arguments keep the order of the
    // reply, not of the schema: c, b, a stays c, b, a. Values take their declared type, so days is
    // 3 and not "3".
    const std::vector<row> rows = {
        {"no tools", nullptr, "Hello there", R"({"reasoning_content":"","content":"Hello there","tool_calls":[]})"},
        {"auto, content then call", with_tools, "Let me check.\n\n" + weather,
         R"({"reasoning_content":"","content":"Let me check.","tool_calls":[{"name":"get_weather","arguments":)" +
             std::string("\"") + "{\\\"city\\\":\\\"Paris\\\",\\\"days\\\":3}\"}]}"},
        {"call opened by the function word", with_tools,
         "<function=get_weather>\n" + arg("city", "Rome") + "</function>\n</tool_call>",
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}]})"},
        {"required",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         weather,
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":)" +
             std::string("\"") + "{\\\"city\\\":\\\"Paris\\\",\\\"days\\\":3}\"}]}"},
        {"required without a call",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
         },
         "No call", ""},
        {"none keeps markup as content",
         [](common_chat_render_params & p) {
             // The tools stay set here on purpose: it is the choice of none that must keep the
             // call markup as plain text, not a lack of tools.
             with_tools(p);
             p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
         },
         "x " + weather,
         R"({"reasoning_content":"","content":"x )" +
             std::string("<tool_call>\\n<function=get_weather>\\n<parameter=city>\\nParis\\n</"
                         "parameter>\\n<parameter=days>\\n3\\n</parameter>\\n</function>\\n</tool_call>") +
             R"(","tool_calls":[]})"},
        {"parallel on", with_tools, weather + "\n" + weather,
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"Paris\",\"days\":3}"},{"name":"get_weather","arguments":"{\"city\":\"Paris\",\"days\":3}"}]})"},
        {"string or integer: 42", with_tools, call("mix", arg("a", "x") + arg("b", "42") + arg("c", "true")),
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"mix","arguments":"{\"a\":\"x\",\"b\":42,\"c\":true}"}]})"},
        {"string or integer: a word", with_tools, call("mix", arg("c", "false") + arg("b", "forty") + arg("a", "y")),
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"mix","arguments":"{\"c\":false,\"b\":\"forty\",\"a\":\"y\"}"}]})"},
        {"closing tag without new line stays in the value", with_tools,
         call("get_weather", arg("city", "a</parameter>b")),
         R"({"reasoning_content":"","content":"","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"a</parameter>b\"}"}]})"},
        {"schema",
         [](common_chat_render_params & p) {
             // The content comes back as {"n": 5} with its space, so a reply under a schema is
             // passed on as written and not parsed and printed again.
             p.json_schema =
                 common_json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})");
         },
         R"({"n": 5})", R"({"reasoning_content":"","content":"{\"n\": 5}","tool_calls":[]})"},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpls().plain, common_chat_params_init_qwen3_coder, r);
    }
}

// Calls setup without a check, so it must hold a callable; an empty std::function would throw
// std::bad_function_call. The setup runs on fresh base parameters, so nothing carries over between
// two applications.
common_chat_params apply_plain(const std::function<void(common_chat_render_params &)> & setup) {
    common_chat_render_params p = chat_format_kit::base_params();
    setup(p);
    return chat_format_kit::apply(tmpls().plain, common_chat_params_init_qwen3_coder, p);
}

TEST(ChatFormatQwen3Coder, ThinkingVariant) {
    common_chat_render_params p = chat_format_kit::base_params();
    with_tools(p);
    const common_chat_params out = chat_format_kit::apply(tmpls().think, common_chat_params_init_qwen3_coder, p);
    EXPECT_TRUE(out.supports_thinking);
    EXPECT_EQ(out.thinking_start_tag, "<think>");
    // <tool_call> counts as an end of reasoning too, so a model that starts a call without closing
    // its <think> block does not lose the call. The row "reasoning ended by a call" below parses
    // such a reply.
    EXPECT_EQ(out.thinking_end_tags, (std::vector<std::string>{"\n</think>", "</think>", "<tool_call>"}));
    EXPECT_EQ(out.preserved_tokens, (std::vector<std::string>{"<tool_call>", "</tool_call>", "<think>", "</think>"}));
    // ASSERT leaves the test before element 0 of an empty vector could be read. The single trigger
    // differs from the plain template, which also gets one trigger for each function name.
    ASSERT_EQ(out.grammar_triggers.size(), 1u);
    EXPECT_EQ(out.grammar_triggers[0].value, "<tool_call>");
    EXPECT_TRUE(out.grammar_lazy);

    // The line breaks next to the tags are not part of the result:
    // "<think>\nPlan.\n</think>\n\nDone." splits into "Plan." and "Done.". With the reasoning
    // format set to none, the tags and the reasoning stay in the content untouched.
    const std::vector<row> rows = {
        {"reasoning auto", with_tools, "<think>\nPlan.\n</think>\n\nDone.",
         R"({"reasoning_content":"Plan.","content":"Done.","tool_calls":[]})"},
        {"reasoning ended by a call", with_tools, "<think>Plan." + call("get_weather", arg("city", "Oslo")),
         R"({"reasoning_content":"Plan.","content":"","tool_calls":[{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}]})"},
        {"reasoning none", [](common_chat_render_params & q) { q.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         "<think>Plan.</think>Done.",
         R"({"reasoning_content":"","content":"<think>Plan.</think>Done.","tool_calls":[]})"},
    };
    for (const auto & r : rows) {
        chat_format_kit::run_row(tmpls().think, common_chat_params_init_qwen3_coder, r);
    }
}

// Applies the handler three times, changing just the tool choice. The base choice gives a lazy
// grammar with triggers, a required call gives an eager grammar without triggers, and none gives
// no grammar at all.
TEST(ChatFormatQwen3Coder, PlainFieldsAndTriggers) {
    const common_chat_params out = apply_plain(with_tools);
    EXPECT_EQ(out.format, COMMON_CHAT_FORMAT_PEG_NATIVE);
    EXPECT_FALSE(out.supports_thinking);
    EXPECT_TRUE(out.thinking_end_tags.empty());
    EXPECT_EQ(out.preserved_tokens, (std::vector<std::string>{"<tool_call>", "</tool_call>"}));
    EXPECT_TRUE(out.grammar_lazy);
    std::vector<std::string> words;
    // The triggers match on text and not on a token id, so token keeps the value -1.
    for (const auto & t : out.grammar_triggers) {
        EXPECT_EQ(t.type, COMMON_GRAMMAR_TRIGGER_TYPE_WORD);
        EXPECT_EQ(t.token, -1);
        words.push_back(t.value);
    }
    // The call marker comes first, then a word for each tool in the order of TOOLS. The function
    // words are needed because a reply may skip <tool_call> and open with <function=get_weather>,
    // which PlainTable accepts as a call; without them the lazy grammar would not start there.
    EXPECT_EQ(words, (std::vector<std::string>{"<tool_call>", "<function=get_weather>", "<function=mix>"}));
    // The size is asserted before entry 1 is read. That entry shows that tool results are sent
    // under the user role and are told apart from real user text by the <tool_response> tag.
    ASSERT_EQ(out.role_markers.size(), 5u);
    EXPECT_EQ(out.role_markers[1].text, "<|im_start|>user\n<tool_response>");
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n");

    const common_chat_params required = apply_plain([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // A required call puts the reply under the grammar from its start, so there is nothing left
    // for a trigger to switch on.
    EXPECT_FALSE(required.grammar_lazy);
    EXPECT_TRUE(required.grammar_triggers.empty());
    EXPECT_FALSE(required.grammar.empty());

    const common_chat_params none = apply_plain([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_NONE;
    });
    EXPECT_TRUE(none.grammar.empty());
}

TEST(ChatFormatQwen3Coder, GrammarRejects) {
    const common_chat_params out = apply_plain([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    // The valid call comes first as a control. The three below each break one rule: a misspelled
    // tool name, the required city missing, and a word where days needs an integer.
    EXPECT_TRUE(chat_format_kit::grammar_accepts(out, call("get_weather", arg("city", "Paris") + arg("days", "2"))));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, call("get_wether", arg("city", "Paris"))));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, call("get_weather", arg("days", "2"))));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(out, call("get_weather", arg("city", "Paris") + arg("days", "two"))));
}

TEST(ChatFormatQwen3Coder, ParallelOff) {
    const std::string one = call("get_weather", arg("city", "Paris"));
    const common_chat_params out = apply_plain([](common_chat_render_params & p) {
        with_tools(p);
        p.parallel_tool_calls = false;
    });
    EXPECT_TRUE(chat_format_kit::parses_complete(out, one));
    // The same two calls are read in two ways. As a complete reply they are refused, since the
    // second call is left over, while the plain parse on the next line still returns a message
    // with the first call alone.
    EXPECT_FALSE(chat_format_kit::parses_complete(out, one + "\n" + one));
    EXPECT_EQ(chat_format_kit::parse(out, one + "\n" + one, false).tool_calls.size(), 1u);
}

// Checks the parser and the grammar on the same texts. The two must agree, or the model could be
// made to write a call that the parser then refuses.
TEST(ChatFormatQwen3Coder, RequiredArgumentOrders) {
    const common_chat_params three = apply_plain([](common_chat_render_params & p) {
        with_tools(p);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    const std::vector<std::string> a = {arg("a", "x"), arg("b", "1"), arg("c", "true")};
    // All six permutations of the indices into a. For example {2, 0, 1} builds the call with c
    // first, then a, then b.
    const std::vector<std::vector<int>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto & o : orders) {
        const std::string text = call("mix", a[o[0]] + a[o[1]] + a[o[2]]);
        EXPECT_TRUE(chat_format_kit::parses_complete(three, text)) << text;
        EXPECT_TRUE(chat_format_kit::grammar_accepts(three, text)) << text;
    }
    // Any order is allowed, but leaving one out is not: here c is missing.
    EXPECT_FALSE(chat_format_kit::parses_complete(three, call("mix", a[0] + a[1])));

    const common_chat_params seven = apply_plain([](common_chat_render_params & p) {
        p.tools = common_json::parse(SEVEN);
        p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    });
    std::string in_order;
    for (int k = 0; k < 7; ++k) {
        in_order += arg("p" + std::to_string(k), std::to_string(k));
    }
    // Names and values have the same length for each k, so each argument takes 30 characters. The
    // swap writes p1 and p0 by hand and skips the first 60 characters of in_order, which leaves p2
    // to p6 as they were. The argument set is thus the same and order is the one difference.
    const std::string swapped = arg("p1", "1") + arg("p0", "0") + in_order.substr(2 * arg("p0", "0").size());
    EXPECT_TRUE(chat_format_kit::parses_complete(seven, call("seven", in_order)));
    EXPECT_TRUE(chat_format_kit::grammar_accepts(seven, call("seven", in_order)));
    EXPECT_FALSE(chat_format_kit::parses_complete(seven, call("seven", swapped)));
    EXPECT_FALSE(chat_format_kit::grammar_accepts(seven, call("seven", swapped)));
}

TEST(ChatFormatQwen3Coder, Continuation) {
    common_chat_render_params p = chat_format_kit::base_params();
    // The reply continues an existing assistant message, so no new assistant turn is asked for.
    // The same p is changed step by step through the test, so the order of the blocks matters.
    p.add_generation_prompt = false;
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    p.continue_message.role = "assistant";
    p.continue_message.reasoning_content = "R";
    p.continue_message.content = "C";
    common_chat_params out = chat_format_kit::apply(tmpls().think, common_chat_params_init_qwen3_coder, p);
    // Continuing the content means the reasoning is already finished, so the prefill closes the
    // <think> block before "C".
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n<think>\nR\n</think>\n\nC");
    // Compares the end of the last prompt part with the generation prompt. Were the part shorter,
    // the unsigned difference would wrap round and substr would throw std::out_of_range.
    EXPECT_EQ(out.prompt.parts.back().text.substr(out.prompt.parts.back().text.size() - out.generation_prompt.size()),
              out.generation_prompt);
    EXPECT_FALSE(out.prompt.parts.back().is_input);
    // Just the new text "D" is passed in, yet the message holds "CD" and the reasoning "R". The
    // parser adds the prefill itself, so callers must not put it in front of the reply.
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "D", false)).dump(),
              R"({"reasoning_content":"R","content":"CD","tool_calls":[]})");

    // Now the <think> block stays open after "R", and the model's "S" extends the reasoning until
    // it writes </think>. The content "C" of the message is left out of the prefill.
    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_REASONING_CONTENT;
    out = chat_format_kit::apply(tmpls().think, common_chat_params_init_qwen3_coder, p);
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\n<think>\nR");
    EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(out, "S</think>T", false)).dump(),
              R"({"reasoning_content":"RS","content":"T","tool_calls":[]})");

    p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
    out = chat_format_kit::apply(tmpls().plain, common_chat_params_init_qwen3_coder, p);
    // The plain template has no place for reasoning, so the "R" still set in the message is
    // dropped and "C" follows the role line directly.
    EXPECT_EQ(out.generation_prompt, "<|im_start|>assistant\nC");

    // an empty final message keeps the rendered generation prompt and prompt
    p.continue_message = common_chat_message();
    p.continue_message.role = "assistant";
    const common_chat_params plain = chat_format_kit::apply(tmpls().plain, common_chat_params_init_qwen3_coder, p);
    // The reference differs from p in nothing but the continuation mode, so equal results mean
    // that continuing an empty message has no effect.
    common_chat_render_params q = p;
    q.continue_final = COMMON_CHAT_CONTINUE_FINAL_NONE;
    const common_chat_params reference = chat_format_kit::apply(tmpls().plain, common_chat_params_init_qwen3_coder, q);
    EXPECT_EQ(plain.generation_prompt, reference.generation_prompt);
    EXPECT_EQ(plain.prompt.str(), reference.prompt.str());
}

TEST(ChatFormatQwen3Coder, Dispatch) {
    {
        // The log is limited to this block, so it must be read before the closing brace.
        tarn_test::common_log_file log(5);
        EXPECT_EQ(common_chat_detect_format_handler(tmpls().plain.source), &common_chat_params_init_qwen3_coder);
        EXPECT_NE(log.text().find("Using specialized template: Qwen3-Coder\n"), std::string::npos);
    }
    // Detection looks at the template's source text. Adding this one expression, which builds the
    // call from tool_call.name, is enough to rule out Qwen3-Coder. The check does not fix which
    // format is chosen instead.
    const std::string excluded = tmpls().plain.source + "{{ '<tool_call><function=' ~ tool_call.name ~ '>' }}";
    EXPECT_NE(common_chat_detect_specialized_format(excluded), COMMON_CHAT_SPECIALIZED_QWEN3_CODER);
}

// Whether the arguments of a finished call satisfy the offered tool's parameter schema, with no
// key the schema does not declare.
bool arguments_match_schema(const common_json & tools, const std::string & name, const std::string & arguments) {
    for (const auto & t : tools) {
        if (t["function"]["name"].get<std::string>() == name) {
            common_json schema = t["function"]["parameters"];
            // Without this, a JSON schema lets unknown keys pass. With it, {"city":"Oslo","zip":1}
            // is a violation for get_weather.
            schema["additionalProperties"] = false;
            return tarn_test::json_schema_violation(schema, common_json::parse(arguments)).empty();
        }
    }
    // A name that was not offered counts as a mismatch, so an invented tool cannot pass.
    return false;
}

// Lets unique_ptr free the sampler on each way out of the loop body, including the early return
// that a failed ASSERT makes.
struct gsmpl_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};

// A tiny model whose vocabulary holds the call markers samples through the sampler wrapper under
// the eager grammar (a call is required; the prefill is fed to the grammar). Logits are fixed
// pseudo-random values, so the grammar alone decides what is well formed; biases toward line
// breaks and closing markers keep replies short.
TEST(ChatFormatQwen3Coder, SampledRepliesParse) {
    using namespace tarn_test;
    sampling_model_spec spec;
    spec.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    spec.add("<s>", SAMPLING_TOKEN_CONTROL);
    spec.eos = spec.add("</s>", SAMPLING_TOKEN_CONTROL);
    spec.add("<|im_start|>", SAMPLING_TOKEN_USER_DEFINED);
    spec.add("<|im_end|>", SAMPLING_TOKEN_USER_DEFINED);
    std::map<std::string, tarn_token> id;
    // Each marker is a single token, so the bias list below can favour it through one id.
    for (const char * marker :
         {"<tool_call>", "</tool_call>", "<function=", "</function>", "<parameter=", "</parameter>"}) {
        id[marker] = spec.add(marker, SAMPLING_TOKEN_USER_DEFINED);
    }
    for (const char * word : {"assistant", "get_weather", "mix", "city", "days", "a", "b", "c", "true", "false", ">",
                              "\n", "Paris", "42", "7"}) {
        id[word] = spec.add(word);
    }
    spec.add_bytes();
    spec.n_embd = 16;
    sampling_model model(spec);
    ASSERT_NE(model.get(), nullptr);

    common_chat_render_params p = chat_format_kit::base_params();
    with_tools(p);
    // A required call makes the grammar eager, and turning parallel calls off limits the reply to
    // one call. The check for exactly one parsed call at the end rests on both.
    p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
    p.parallel_tool_calls = false;
    const common_chat_params out = chat_format_kit::apply(tmpls().plain, common_chat_params_init_qwen3_coder, p);
    // The sampler below gets the grammar's type and text but no triggers, so a lazy grammar would
    // not fit this setup.
    ASSERT_FALSE(out.grammar_lazy);
    ASSERT_FALSE(out.grammar.empty());

    int finished = 0;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        common_sampling_params sp;
        sp.seed = seed;
        sp.grammar.type = COMMON_GRAMMAR_TYPE_TOOL_CALLS;
        sp.grammar.text = out.grammar;
        sp.generation_prompt = out.generation_prompt;
        // A bias is added to the logit, so at temperature 1 a value of 8 multiplies a token's odds
        // by e^8, about 2981. The small push toward get_weather and city favours the tool that
        // needs one argument over mix, which needs three.
        sp.logit_bias = {{id["<tool_call>"], 8.0f},  {id["</parameter>"], 8.0f}, {id["</function>"], 8.0f},
                         {id["</tool_call>"], 8.0f}, {spec.eos, 8.0f},           {id["\n"], 9.0f},
                         {id["get_weather"], 2.0f},  {id["city"], 2.0f}};
        std::unique_ptr<common_sampler, gsmpl_deleter> gs;
        {
            // Captures the log just while the sampler is built. gs is declared outside the block
            // because it has to outlive the capture.
            tarn_log_capture quiet;
            gs.reset(common_sampler_init(model.get(), sp));
        }
        ASSERT_NE(gs, nullptr);
        // Each seed gets its own context, so no decoded tokens carry over from the previous reply.
        toy_context_holder ctx = model.context();
        ASSERT_TRUE(ctx);

        std::string text;
        // Decoding starts from a lone line break, the character that ends the generation prompt;
        // the rest of the prompt is not decoded.
        tarn_token last = id["\n"];
        bool done = false;
        for (int step = 0; step < 400 && !done; ++step) {
            ASSERT_EQ(sampling_decode(ctx.get(), {last}), 0);
            const tarn_token tok = common_sampler_sample(gs.get(), ctx.get(), 0);
            // The sampler must be told of each token before the next one is drawn, or the grammar
            // would still stand at the old position.
            common_sampler_accept(gs.get(), tok, true);
            if (tarn_vocab_is_eog(model.vocab(), tok)) {
                done = true;
                break;
            }
            char buf[64];
            const int32_t n = tarn_token_to_piece(model.vocab(), tok, buf, sizeof(buf), 0, true);
            // The length is cast to size_t on the next line, where a negative result would turn
            // into a huge count.
            ASSERT_GE(n, 0);
            text.append(buf, (size_t) n);
            // Parses the whole reply so far after each token, as a streaming client would. No
            // prefix of a well-formed reply may throw, even one cut inside a tag.
            ASSERT_NO_THROW(chat_format_kit::parse(out, text, true)) << text;
            last = tok;
        }
        // A reply stopped by the step limit is cut off, so the checks for a complete call do not
        // apply. It is not lost from view, since the count after the loop then falls short of 20.
        if (!done) {
            continue;
        }
        ++finished;
        ASSERT_TRUE(chat_format_kit::parses_complete(out, text)) << text;
        const common_chat_message msg = chat_format_kit::parse(out, text, false);
        ASSERT_EQ(msg.tool_calls.size(), 1u) << text;
        EXPECT_TRUE(arguments_match_schema(p.tools, msg.tool_calls[0].name, msg.tool_calls[0].arguments))
            << msg.tool_calls[0].name << " " << msg.tool_calls[0].arguments;
    }
    // the biases make every reply end well inside the step limit
    EXPECT_EQ(finished, 20);
}

}   // namespace
