// The Muse Spark and Muse Glimmer handlers: recipients instead of channels, "atem:" invocation
// blocks, the preamble only under Spark, and triggers that also fire on a call in the first message.
#include "chat-format-fixtures.h"
#include "chat-format-kit.h"
#include "chat-format-templates.h"
#include "chat/chat-handlers.h"
#include "common-log-file.h"
#include "sampling-model.h"
#include "sampling/sampling.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using chat_format_kit::expect;
using chat_format_kit::row;

// Puts two closely related handlers through one shared table and one shared set of field checks,
// adding to each what the other does not do. The sample texts begin at the recipient because the
// generation prompt has already written the assistant opening. That detail drives the rest: a
// trigger has to fire at the very start of the output, which is checked first on plain strings and
// then with a sampler on a tiny model. The last test covers the choice of handler.
const char * const TOOLS = R"([{"type": "function", "function": {"name": "get_weather", "parameters": {
  "type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}, "required": ["city"]}}},
  {"type": "function", "function": {"name": "get_time", "parameters": {}}}])";

const common_chat_template & spark() {
    static const common_chat_template t(chat_format_templates::MUSE_SPARK, "", "");
    return t;
}
const common_chat_template & glimmer() {
    static const common_chat_template t(chat_format_templates::MUSE_GLIMMER, "", "");
    return t;
}

void with_tools(common_chat_render_params & p) { p.tools = common_json::parse(TOOLS); }

// Starts with the message marker, so a caller writes just the recipient in front of it. The
// parameters must bring their own trailing newlines, which param() adds; an empty string gives an
// invocation without parameters.
std::string invoke(const std::string & name, const std::string & params) {
    return "<|message|><atem:function_calls>\n<atem:invoke name=\"" + name + "\">\n" + params +
           "</atem:invoke>\n</atem:function_calls>";
}
std::string param(const std::string & name, const std::string & value) {
    return "<atem:parameter name=\"" + name + "\">" + value + "</atem:parameter>\n";
}

// The recipient here repeats the tool name, but rows that use " to=x" show that the call's name is
// taken from the invoke element instead.
const std::string CALL =
    " to=functions.get_weather" + invoke("get_weather", param("city", "Paris") + param("days", "3"));
// The arguments are put together from the parameter elements, so there are no blanks, and days is
// a number because its schema says integer.
const std::string CALL_JSON = R"({"name":"get_weather","arguments":"{\"city\":\"Paris\",\"days\":3}"})";

// Returned by value so that each table can append its own row without changing the other's.
std::vector<row> shared_rows() {
    // Ends with a new assistant opening, so a row can append the next message starting from its
    // recipient, or from the message marker when it has none.
    const std::string think = " to=self<|message|>Think.<|eom|><|start|>assistant";
    return {
        {"reasoning and answer", nullptr, think + "<|message|>Hi", expect("Think.", "Hi", "[]")},
        {"answer to user", nullptr, think + " to=user<|message|>Hi", expect("Think.", "Hi", "[]")},
        {"reasoning none keeps every marker",
         [](common_chat_render_params & p) { p.reasoning_format = COMMON_REASONING_FORMAT_NONE; },
         think + "<|message|>Hi", expect("", think + "<|message|>Hi", "[]")},
        {"call after reasoning", with_tools, think + CALL, expect("Think.", "", "[" + CALL_JSON + "]")},
        {"answer then call", with_tools, "<|message|>Looking.<|eom|><|start|>assistant" + CALL,
         expect("", "Looking.", "[" + CALL_JSON + "]")},
        {"two calls", with_tools, CALL + "<|eom|><|start|>assistant to=x" + invoke("get_time", ""),
         expect("", "", "[" + CALL_JSON + R"(,{"name":"get_time","arguments":"{}"}])")},
        {"two calls refused when serial",
         [](common_chat_render_params & p) {
             with_tools(p);
             p.parallel_tool_calls = false;
         },
         CALL + "<|eom|><|start|>assistant to=x" + invoke("get_time", ""), ""},
        {"a tool without parameters takes no parameter elements", with_tools,
         " to=x" + invoke("get_time", param("city", "Paris")), ""},
        {"integer parameter must be JSON", with_tools,
         " to=x" + invoke("get_weather", param("city", "Paris") + param("days", "three")), ""},
        {"a call without its required parameter is refused", with_tools, " to=x" + invoke("get_weather", ""), ""},
        {"an optional parameter alone does not make a call", with_tools,
         " to=x" + invoke("get_weather", param("days", "3")), ""},
        {"the required parameter after an optional one, repeated", with_tools,
         " to=x" + invoke("get_weather", param("days", "3") + param("city", "A") + param("city", "B")),
         expect("", "", R"([{"name":"get_weather","arguments":"{\"days\":3,\"city\":\"A\",\"city\":\"B\"}"}])")},
        {"fenced schema answer",
         [](common_chat_render_params & p) {
             p.json_schema = common_json::parse(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
         },
         "<|message|>```json\n{\"a\": 1}\n```", expect("", "{\"a\": 1}", "[]")},
        {"bare schema answer",
         [](common_chat_render_params & p) {
             p.json_schema = common_json::parse(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
         },
         " to=user<|message|>{\"a\": 1}", expect("", "{\"a\": 1}", "[]")},
        {"empty schema object counts", [](common_chat_render_params & p) { p.json_schema = common_json::object(); },
         "<|message|>[1]", expect("", "[1]", "[]")},
    };
}

TEST(ChatFormatMuse, SparkTable) {
    std::vector<row> rows = shared_rows();
    // A message to commentary counts as visible text under Spark, so "Checking." is expected as
    // content and not as reasoning.
    rows.push_back({"preamble before a call", with_tools,
                    " to=commentary<|message|>Checking.<|eom|><|start|>assistant" + CALL,
                    expect("", "Checking.", "[" + CALL_JSON + "]")});
    for (const auto & r : rows) {
        chat_format_kit::run_row(spark(), common_chat_params_init_muse_spark, r);
    }
}

TEST(ChatFormatMuse, GlimmerTable) {
    std::vector<row> rows = shared_rows();
    // The same recipient is refused here, even though an ordinary answer follows it.
    rows.push_back(
        {"no preamble", nullptr, " to=commentary<|message|>Checking.<|eom|><|start|>assistant<|message|>Hi", ""});
    for (const auto & r : rows) {
        chat_format_kit::run_row(glimmer(), common_chat_params_init_muse_glimmer, r);
    }
}

common_chat_params apply(const common_chat_template & t, common_chat_format_handler h,
                         const std::function<void(common_chat_render_params &)> & setup) {
    common_chat_render_params p = chat_format_kit::base_params();
    // Called without a check, so a test must pass a real function; an empty one would throw.
    setup(p);
    return chat_format_kit::apply(t, h, p);
}

TEST(ChatFormatMuse, FieldsAndTriggers) {
    // Any recipient starts a call unless it is exactly self, commentary or user. The name has to
    // be followed directly by the message marker to be ruled out, so " to=self2<|message|>" would
    // still match. The "^" alternative serves the first message, whose role opening is in the
    // prompt. The capture group begins at the blank before "to", which is where the grammar takes
    // over.
    const std::string spark_pattern = "(?:^|<\\|start\\|>assistant)( to=(?!self<\\|message\\|>)"
                                      "(?!commentary<\\|message\\|>)(?!user<\\|message\\|>)[^<]*?<\\|message\\|>)";
    // Lacks the commentary exclusion, so that recipient starts the grammar like a tool's would.
    const std::string glimmer_pattern =
        "(?:^|<\\|start\\|>assistant)( to=(?!self<\\|message\\|>)(?!user<\\|message\\|>)[^<]*?<\\|message\\|>)";
    for (const bool is_spark : {true, false}) {
        // Names the handler in failure messages, since the same checks run twice.
        SCOPED_TRACE(is_spark ? "spark" : "glimmer");
        const common_chat_template & t = is_spark ? spark() : glimmer();
        const common_chat_format_handler h =
            is_spark ? common_chat_params_init_muse_spark : common_chat_params_init_muse_glimmer;
        const common_chat_params plain = apply(t, h, [](common_chat_render_params &) {});
        EXPECT_EQ(plain.generation_prompt, "<|start|>assistant");
        // Reasoning is told apart by its recipient, so there is no pair of tags to offer.
        EXPECT_TRUE(plain.thinking_start_tag.empty());
        EXPECT_TRUE(plain.thinking_end_tags.empty());
        EXPECT_EQ(plain.preserved_tokens.size(), 10u);
        ASSERT_EQ(plain.role_markers.size(), 4u);
        EXPECT_EQ(plain.role_markers[3].text, "<|start|>tool");
        EXPECT_TRUE(plain.grammar.empty());

        const common_chat_params lazy = apply(t, h, with_tools);
        EXPECT_TRUE(lazy.grammar_lazy);
        ASSERT_EQ(lazy.grammar_triggers.size(), 1u);
        EXPECT_EQ(lazy.grammar_triggers[0].type, COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN);
        EXPECT_EQ(lazy.grammar_triggers[0].value, is_spark ? spark_pattern : glimmer_pattern);
        // a call in the first message starts the grammar at its recipient
        EXPECT_EQ(chat_format_kit::trigger_start(lazy, CALL), 0u);
        // The reasoning message takes 27 characters and the next role opening 18, so the group
        // starts at 45. The earlier " to=self" is passed over by the lookahead.
        EXPECT_EQ(chat_format_kit::trigger_start(lazy, " to=self<|message|>x<|eom|><|start|>assistant" + CALL), 45u);
        EXPECT_EQ(chat_format_kit::trigger_start(lazy, " to=self<|message|>x<|eom|>"), std::string::npos);
        // The two patterns part here: Spark sees a preamble and keeps waiting, while Glimmer
        // matches at the first character.
        EXPECT_EQ(chat_format_kit::trigger_start(lazy, " to=commentary<|message|>x"),
                  is_spark ? std::string::npos : 0u);
        EXPECT_FALSE(chat_format_kit::grammar_accepts(lazy, " to=x" + invoke("get_wether", "")));
        // the grammar writes no call the parser would refuse for a missing required parameter
        EXPECT_FALSE(chat_format_kit::grammar_accepts(lazy, " to=x" + invoke("get_weather", param("days", "3"))));

        const common_chat_params required = apply(t, h, [](common_chat_render_params & p) {
            with_tools(p);
            p.tool_choice = COMMON_CHAT_TOOL_CHOICE_REQUIRED;
        });
        EXPECT_FALSE(required.grammar_lazy);
        EXPECT_EQ(required.grammar_triggers.size(), 1u);
        // Without the lazy wait the grammar applies from the first character, so a call lacking
        // city has to fail there, while the complete call on the next line passes.
        EXPECT_FALSE(chat_format_kit::grammar_accepts(required, " to=x" + invoke("get_weather", "")));
        EXPECT_TRUE(chat_format_kit::grammar_accepts(required, CALL));

        common_chat_render_params p = chat_format_kit::base_params();
        p.add_generation_prompt = false;
        p.continue_final = COMMON_CHAT_CONTINUE_FINAL_CONTENT;
        p.continue_message.role = "assistant";
        p.continue_message.reasoning_content = "R";
        p.continue_message.content = "C";
        const common_chat_params cont = chat_format_kit::apply(t, h, p);
        // Reasoning and content are separate messages in this format. The prompt therefore closes
        // the one to self, opens another to user and leaves it unfinished after "C" for the model
        // to go on.
        EXPECT_EQ(cont.generation_prompt,
                  "<|start|>assistant to=self<|message|>R<|eom|><|start|>assistant to=user<|message|>C");
        EXPECT_EQ(chat_format_kit::message_json(chat_format_kit::parse(cont, "D", false)).dump(),
                  expect("R", "CD", "[]"));
    }
}

// Finds the token for a single byte by its spelling, so 'g' is looked up as "<0x67>". The cast to
// unsigned char keeps bytes above 0x7F at two digits where char is signed, and the six characters
// with their terminator fit the buffer. A token's id is its index in the list; -1 means the byte
// was not added.
tarn_token spec_byte(const tarn_test::sampling_model_spec & spec, char c) {
    char text[8];
    snprintf(text, sizeof(text), "<0x%02X>", (unsigned char) c);
    for (size_t i = 0; i < spec.tokens.size(); ++i) {
        if (spec.tokens[i].first == text) {
            return (tarn_token) i;
        }
    }
    return -1;
}

// Lets unique_ptr release the sampler through the library's own free function, also when a check
// inside the helper fails.
struct gsmpl_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};

// A tiny model samples under Spark's lazy grammar after forced tokens: a call in the first
// message (its opening is the generation prompt, which a lazy grammar never sees) must start the
// grammar, so a wrong tool name is masked; a reasoning message must not.
TEST(ChatFormatMuse, LazyGrammarOnFirstMessage) {
    using namespace tarn_test;
    sampling_model_spec spec;
    spec.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    spec.add("<s>", SAMPLING_TOKEN_CONTROL);
    spec.eos = spec.add("</s>", SAMPLING_TOKEN_CONTROL);
    std::map<std::string, tarn_token> id;
    // Added as user defined tokens so that a whole marker is one token and can be forced in one
    // step.
    for (const char * marker :
         {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>", "<atem:function_calls>", "<atem:invoke", "<atem:parameter",
          "</atem:parameter>", "</atem:invoke>", "</atem:function_calls>"}) {
        id[marker] = spec.add(marker, SAMPLING_TOKEN_USER_DEFINED);
    }
    // Both the right and the misspelt tool name are single tokens. One sampling step is then
    // enough to show whether the grammar is active, because it must choose between them.
    for (const char * word :
         {"assistant", " to=", "self", "functions", "get_weather", "get_wether", " name=\"", "\">", "\n", "Paris"}) {
        id[word] = spec.add(word);
    }
    // Byte tokens let the grammar spell out text that has no token of its own, such as "get_time",
    // which is why a lone 'g' is also an acceptable result below.
    spec.add_bytes();
    spec.n_embd = 16;
    sampling_model model(spec);
    ASSERT_NE(model.get(), nullptr);

    common_chat_render_params p = chat_format_kit::base_params();
    with_tools(p);
    const common_chat_params out = chat_format_kit::apply(spark(), common_chat_params_init_muse_spark, p);
    ASSERT_TRUE(out.grammar_lazy);

    // forced tokens, then one sample strongly biased toward the misspelt name
    auto next_after = [&](const std::vector<common_grammar_trigger> & triggers,
                          const std::vector<std::string> & forced) {
        common_sampling_params sp;
        sp.seed = 1;
        sp.grammar.type = COMMON_GRAMMAR_TYPE_TOOL_CALLS;
        sp.grammar.text = out.grammar;
        sp.grammar_lazy = true;
        sp.grammar_triggers = triggers;
        // Handed over separately from the forced tokens, so the sampler knows the role opening
        // that the trigger itself is not shown.
        sp.generation_prompt = out.generation_prompt;
        // Strong enough to outweigh the tiny model's own scores. The misspelt name therefore wins
        // unless the grammar masks it, which makes the outcome a clear sign of whether the trigger
        // fired.
        sp.logit_bias = {{id["get_wether"], 50.0f}};
        std::unique_ptr<common_sampler, gsmpl_deleter> gs;
        {
            tarn_log_capture quiet;
            gs.reset(common_sampler_init(model.get(), sp));
        }
        EXPECT_NE(gs, nullptr);
        toy_context_holder ctx = model.context();
        EXPECT_TRUE(ctx);
        // The last word of the generation prompt, decoded if no tokens are forced.
        tarn_token last = id["assistant"];
        for (const auto & f : forced) {
            // Feeds the token to the sampler so that the trigger can see it. at() throws for a
            // word missing from the vocabulary, where operator[] would quietly insert id 0.
            common_sampler_accept(gs.get(), id.at(f), true);
            last = id.at(f);
        }
        // Decoding one token is enough, as the sampler needs a set of scores at index 0 and the
        // bias settles the choice. The earlier tokens matter to the grammar, not to the model.
        EXPECT_EQ(sampling_decode(ctx.get(), {last}), 0);
        return common_sampler_sample(gs.get(), ctx.get(), 0, true);
    };
    // Together these spell a call up to the opening quote of the tool name. The trigger matches
    // from " to=" to the message marker, so the next token falls under the grammar.
    const std::vector<std::string> call = {" to=", "functions",    "<|message|>", "<atem:function_calls>",
                                           "\n",   "<atem:invoke", " name=\""};
    const tarn_token constrained = next_after(out.grammar_triggers, call);
    EXPECT_NE(constrained, id["get_wether"]);
    // the tool name or a byte of it
    EXPECT_TRUE(constrained == id["get_weather"] || constrained == spec_byte(spec, 'g')) << constrained;
    // The lookahead rules out self, so the grammar stays asleep and the bias decides.
    EXPECT_EQ(next_after(out.grammar_triggers, {" to=", "self", "<|message|>"}), id["get_wether"]);

    // the trigger without the start-of-output alternative never fires on the first message
    common_grammar_trigger unanchored = out.grammar_triggers[0];
    // Cuts off the opening group by its length, which works as long as the handler's pattern
    // begins with exactly this text. The next line puts back the role opening alone, without the
    // "^" choice.
    unanchored.value = unanchored.value.substr(std::string("(?:^|<\\|start\\|>assistant)").size());
    unanchored.value = "<\\|start\\|>assistant" + unanchored.value;
    // The same forced call now gives the misspelt name, which shows that the first check passes
    // because of the "^" alternative and not by chance.
    EXPECT_EQ(next_after({unanchored}, call), id["get_wether"]);
}

TEST(ChatFormatMuse, Dispatch) {
    tarn_test::common_log_file log(5);
    EXPECT_EQ(common_chat_detect_format_handler(spark().source), &common_chat_params_init_muse_spark);
    EXPECT_NE(log.text().find("Using specialized template: Muse Spark\n"), std::string::npos);
    EXPECT_EQ(common_chat_detect_format_handler(glimmer().source), &common_chat_params_init_muse_glimmer);
    EXPECT_NE(log.text().find("Using specialized template: Muse Glimmer\n"), std::string::npos);
    // all three markers together are Spark; "<|eom|>" is needed by both
    EXPECT_EQ(common_chat_detect_specialized_format("to=commentary <atem:function_calls> <|eom|>"),
              COMMON_CHAT_SPECIALIZED_MUSE_SPARK);
    // The same text without the end of message marker must match neither handler.
    EXPECT_EQ(common_chat_detect_specialized_format("to=commentary <atem:function_calls>"),
              COMMON_CHAT_SPECIALIZED_NONE);
    // a channel template is taken earlier
    EXPECT_EQ(common_chat_detect_specialized_format("<|channel|> to=commentary <|eom|>"),
              COMMON_CHAT_SPECIALIZED_GPT_OSS);
}

}   // namespace
