// Structured output and tool calls on every chat format, end to end in process: the template is
// applied to a request (plain text, a JSON object, two JSON schemas, one tool with tool_choice
// auto and required), the request is prepared with a tiny model's vocabulary, the sampler starts
// with the generation prompt, the reply is sampled under the grammar and streamed through the
// output parser, and the final message is checked against the schema or the tool's parameters.
// Every specialized format, the analysed path on templates shaped like the common families', and
// the built-in templates without Jinja, each over two vocabularies: the formats' markers as plain
// tokens, and as special tokens after which the tokenizer writes a space.
#include "chat/chat-apply.h"
#include "chat-family-templates.h"
#include "chat-format-templates.h"
#include "chat/chat-request.h"
#include "chat/chat-templates.h"
#include "base/common-tokens.h"
#include "json-schema-check.h"
#include "sampling-model.h"
#include "sampling/sampling.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const char * const VERDICT_SCHEMA = R"({"type": "object", "properties": {"answer": {"type": "string",
    "enum": ["yes", "no"]}, "confident": {"type": "boolean"}}, "required": ["answer", "confident"],
    "additionalProperties": false})";

const char * const NESTED_SCHEMA = R"({"type": "object", "properties": {"title": {"type": "string",
    "maxLength": 12}, "items": {"type": "array", "maxItems": 3, "items": {"type": "object", "properties":
    {"name": {"type": "string", "maxLength": 8}, "count": {"type": "integer"}}, "required": ["name", "count"],
    "additionalProperties": false}}}, "required": ["title", "items"], "additionalProperties": false})";

const char * const WEATHER_TOOL = R"({"type": "function", "function": {"name": "get_weather",
    "description": "The weather in a city", "parameters": {"type": "object", "properties": {"city":
    {"type": "string"}, "days": {"type": "integer", "minimum": 1, "maximum": 9}},
    "required": ["city", "days"]}}})";

enum class ask {
    TEXT,
    JSON_OBJECT,
    SCHEMA,
    NESTED_SCHEMA,
    TOOLS_AUTO,
    TOOLS_REQUIRED
};

bool asks_response_format(ask what) {
    return what == ask::JSON_OBJECT || what == ask::SCHEMA || what == ask::NESTED_SCHEMA;
}

struct request_kind {
    const char * name;
    ask what;
    int32_t reasoning_budget = -1;   // tokens of reasoning before its end is forced; -1: none
};

const std::vector<request_kind> & request_kinds() {
    static const std::vector<request_kind> kinds = {
        {"plain text", ask::TEXT},
        {"response_format json_object", ask::JSON_OBJECT},
        {"response_format json_schema", ask::SCHEMA},
        {"nested json_schema", ask::NESTED_SCHEMA},
        {"one tool, tool_choice auto", ask::TOOLS_AUTO},
        {"one tool, tool_choice required", ask::TOOLS_REQUIRED},
        {"json_schema after a reasoning budget", ask::SCHEMA, 12},
    };
    return kinds;
}

// The request as the server builds it from an official client's body.
common_chat_inputs request(ask what, bool jinja, const std::map<std::string, std::string> & kwargs = {}) {
    common_chat_inputs in;
    common_chat_message user;
    user.role = "user";
    user.content = "What is the weather in Paris?";
    in.messages = {user};
    in.use_jinja = jinja;
    in.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    in.chat_template_kwargs = kwargs;
    for (const auto & [key, value] : kwargs) {
        // as the server reads "chat_template_kwargs"
        if (key == "enable_thinking") {
            in.enable_thinking = value == "true";
        }
    }
    switch (what) {
        case ask::JSON_OBJECT: in.json_schema = R"({"type": "object"})"; break;
        case ask::SCHEMA: in.json_schema = VERDICT_SCHEMA; break;
        case ask::NESTED_SCHEMA: in.json_schema = NESTED_SCHEMA; break;
        case ask::TOOLS_AUTO:
        case ask::TOOLS_REQUIRED:
            in.tools = common_chat_tools_from_json(common_json::array({common_json::parse(WEATHER_TOOL)}));
            in.tool_choice = what == ask::TOOLS_AUTO ? COMMON_CHAT_TOOL_CHOICE_AUTO : COMMON_CHAT_TOOL_CHOICE_REQUIRED;
            break;
        case ask::TEXT: break;
    }
    return in;
}

struct template_case {
    std::string name;
    std::string source;
    bool jinja = true;
    bool refuses_response_format = false;             // a translation-only format answers such a request with 400
    std::map<std::string, std::string> kwargs = {};   // "chat_template_kwargs": name -> JSON text
    bool tool_calls = true;                           // the template writes tool calls at all
    bool budget_row = false;                          // the reasoning-budget row runs with its budget
};

std::vector<template_case> template_cases(bool specialized = true, bool analysed = true) {
    std::vector<template_case> out;
    if (specialized) {
        for (const auto & f : chat_format_templates::specialized()) {
            template_case t{std::string("specialized ") + common_chat_specialized_format_label(f.format), f.source,
                            true, f.format == COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA};
            // a translation-only format writes no tool calls
            t.tool_calls = f.format != COMMON_CHAT_SPECIALIZED_TRANSLATE_GEMMA;
            out.push_back(t);
        }
    }
    if (!analysed) {
        return out;
    }
    for (const auto & f : chat_family_templates::family_templates()) {
        out.push_back({std::string("analysed ") + f.name, f.source});
        if (std::string(f.name).find("<think>") != std::string::npos) {
            out.push_back({std::string("analysed ") + f.name + ", enable_thinking false",
                           f.source,
                           true,
                           false,
                           {{"enable_thinking", "false"}}});
        }
    }
    for (const char * name : {"chatml", "tarn3", "gemma", "deepseek3", "mistral-v7"}) {
        // tool calls need the Jinja templates: the server refuses tools without --jinja
        out.push_back({std::string("built-in ") + name, name, false, false, {}, false});
    }
    for (template_case & t : out) {
        // templates that render no tool calls, so that no call format can be found
        if (t.name == "analysed ChatML" || t.name == "analysed Gemma 3") {
            t.tool_calls = false;
        }
        // one reasoning block per reply, which the budget ends once
        t.budget_row = t.name.rfind("analysed ", 0) == 0;
    }
    return out;
}

// Words every reply here may use, so that replies are not spelled byte by byte only.
const std::vector<std::string> & common_words() {
    static const std::vector<std::string> words = {
        "assistant", "user",         "model",         "get_weather",   "city",
        "days",      "Paris",        "answer",        "confident",     "yes",
        "no",        "true",         "false",         "title",         "items",
        "name",      "count",        "arguments",     "parameters",    "function",
        "\n",        "\xE2\x96\x81", "\xE2\x96\x81<", "\xE2\x96\x81[", "\xE2\x96\x81{",
        "{\"",       "\":"};
    return words;
}

// The texts that end a string argument in the formats that write arguments between markers: one
// token each and favoured, so that a random model closes a string within the bound.
const std::vector<std::string> & value_endings() {
    static const std::vector<std::string> endings = {
        "\n</parameter>\n",     // Qwen3-Coder
        "</city>",              // MiniMax-M3
        "\n</rfl:parameter>",   // Harmony XML
        "<|\"|>",               // Gemma4
        "</\xEF\xBD\x9C"
        "DSML\xEF\xBD\x9C"
        "parameter>",   // DeepSeek V3.2
    };
    return endings;
}

// Every marker the templates' formats keep as one token (and their reasoning tags).
std::set<std::string> all_markers() {
    std::set<std::string> out;
    for (const template_case & t : template_cases()) {
        if (!t.jinja) {
            continue;
        }
        common_chat_templates_ptr tmpls = common_chat_templates_init(nullptr, t.source);
        for (const request_kind & k : request_kinds()) {
            try {
                common_chat_params p = common_chat_templates_apply(tmpls.get(), request(k.what, true));
                out.insert(p.preserved_tokens.begin(), p.preserved_tokens.end());
                if (!p.thinking_start_tag.empty()) {
                    out.insert(p.thinking_start_tag);
                }
            } catch (const std::exception &) {
                // reported by the cell itself
            }
        }
    }
    return out;
}

// A toy model over an SPM vocabulary with byte fallback and a space prefix, so that any text
// tokenizes; its logits are fixed pseudo-random values, so the grammar alone makes replies well formed.
struct model_holder {
    std::unique_ptr<sampling_model> model;
    std::map<std::string, tarn_token> ids;
    tarn_token eos = -1;
};

const model_holder & model_for(bool markers_as_tokens) {
    static std::map<bool, model_holder> models;
    model_holder & m = models[markers_as_tokens];
    if (m.model) {
        return m;
    }
    sampling_model_spec spec;
    spec.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    spec.add("<s>", SAMPLING_TOKEN_CONTROL);
    m.eos = spec.eos = spec.add("</s>", SAMPLING_TOKEN_CONTROL);
    for (const std::string & marker : all_markers()) {
        m.ids[marker] = spec.add(marker, markers_as_tokens ? SAMPLING_TOKEN_USER_DEFINED : SAMPLING_TOKEN_NORMAL);
    }
    for (const std::string & w : common_words()) {
        m.ids[w] = spec.add(w);
    }
    for (const std::string & w : value_endings()) {
        if (m.ids.find(w) == m.ids.end()) {
            m.ids[w] = spec.add(w);
        }
    }
    const tarn_token bytes = spec.add_bytes();
    for (const char c : std::string("\"}]0123456789")) {
        m.ids[std::string(1, c)] = bytes + (unsigned char) c;
    }
    spec.add_space_prefix = true;
    spec.n_embd = 16;
    m.model = std::make_unique<sampling_model>(spec);
    return m;
}

struct gsmpl_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};

const int MAX_REPLY_TOKENS = 320;
// A required call's string arguments end only where the random model writes the format's closing
// marker, which takes longer in the formats that write arguments between markers.
const int MAX_REQUIRED_CALL_TOKENS = 1024;

// Whether the reasoning budget can see the reasoning open: its start tag is one token of the
// vocabulary, the one the model is steered to, so that the sampled tag is the tokenized one.
bool budget_applies(const model_holder & m, const common_chat_msg_stream & rec, int32_t reasoning_budget) {
    if (reasoning_budget < 0 || rec.thinking_end_tags.empty()) {
        return false;
    }
    const auto it = m.ids.find(rec.thinking_start_tag);
    return it != m.ids.end() && common_text_to_tokens(m.model->vocab(), rec.thinking_start_tag, false, true) ==
                                    std::vector<tarn_token>{it->second};
}

// Samples one reply of a prepared request; returns whether it ended with end of generation.
// Every token's piece is fed to the streaming parser, as the server does. With a reasoning budget
// the sampler ends reasoning after that many tokens, as the server sets it from the record's
// thinking tags, and the reasoning start is favoured so that reasoning comes first.
bool sample_reply(const model_holder & m, common_chat_msg_stream & rec, const std::vector<std::string> & own_markers,
                  int32_t reasoning_budget, int max_tokens, uint32_t seed, std::string & text) {
    common_sampling_params sp;
    sp.seed = seed;
    rec.apply_to_sampling(sp);
    // short replies: closing quotes, brackets and braces and the end of generation come first
    // wherever the grammar allows them
    for (const char * t : {"\"", "}", "]"}) {
        sp.logit_bias.push_back({m.ids.at(t), 3.0f});
    }
    sp.logit_bias.push_back({m.eos, 6.0f});
    // and the format's markers where they are single tokens: reasoning ends, calls open and close
    for (const std::string & marker : own_markers) {
        const auto it = m.ids.find(marker);
        if (it != m.ids.end()) {
            sp.logit_bias.push_back({it->second, 2.0f});
        }
    }
    sp.logit_bias.push_back({m.ids.at("\n"), 3.0f});
    for (const std::string & w : value_endings()) {
        sp.logit_bias.push_back({m.ids.at(w), 2.0f});
    }
    if (budget_applies(m, rec, reasoning_budget)) {
        const tarn_vocab * vocab = m.model->vocab();
        sp.reasoning_budget_tokens = reasoning_budget;
        sp.reasoning_budget_start = common_text_to_tokens(vocab, rec.thinking_start_tag, false, true);
        for (const std::string & tag : rec.thinking_end_tags) {
            sp.reasoning_budget_end.push_back(common_text_to_tokens(vocab, tag, false, true));
        }
        sp.reasoning_budget_forced = sp.reasoning_budget_end[0];
        sp.logit_bias.push_back({m.ids.at(rec.thinking_start_tag), 12.0f});
    }
    std::unique_ptr<common_sampler, gsmpl_deleter> gs;
    {
        tarn_log_capture quiet;
        gs.reset(common_sampler_init(m.model->get(), sp));
    }
    toy_context_holder ctx = m.model->context();
    EXPECT_TRUE(ctx);
    tarn_token last = m.eos;
    for (int step = 0; step < max_tokens; ++step) {
        EXPECT_EQ(sampling_decode(ctx.get(), {last}), 0);
        const tarn_token tok = common_sampler_sample(gs.get(), ctx.get(), 0);
        common_sampler_accept(gs.get(), tok, true);
        if (tarn_vocab_is_eog(m.model->vocab(), tok)) {
            rec.finish(common_token_text());
            return true;
        }
        char buf[128];
        const int32_t n = tarn_token_to_piece(m.model->vocab(), tok, buf, sizeof(buf), 0, true);
        EXPECT_GE(n, 0);
        common_token_text chunk;
        common_token_text_append(chunk, std::string(buf, (size_t) std::max(n, 0)), tok);
        text += chunk.text;
        rec.feed(chunk);
        last = tok;
    }
    return false;
}

void check_cell(const template_case & t, const request_kind & k, bool markers_as_tokens) {
    SCOPED_TRACE(t.name + " / " + k.name + (markers_as_tokens ? " / markers as tokens" : " / markers as plain tokens"));
    const model_holder & m = model_for(markers_as_tokens);
    common_chat_templates_ptr tmpls = common_chat_templates_init(nullptr, t.source);
    const common_chat_inputs in = request(k.what, t.jinja, t.kwargs);
    common_chat_msg_stream rec;
    if (t.refuses_response_format && asks_response_format(k.what)) {
        EXPECT_THROW(common_chat_prepare_request(tmpls.get(), m.model->vocab(), in, {}), std::invalid_argument);
        return;
    }
    ASSERT_NO_THROW(rec = common_chat_prepare_request(tmpls.get(), m.model->vocab(), in, {}));
    const bool constrained = asks_response_format(k.what);
    if (constrained) {
        ASSERT_FALSE(rec.grammar.empty()) << "a response format needs a grammar";
        ASSERT_FALSE(rec.grammar_lazy);
    }
    // tool calls go through the Jinja templates only (the server refuses tools without --jinja)
    const bool required = k.what == ask::TOOLS_REQUIRED && t.tool_calls;
    if (required) {
        ASSERT_FALSE(rec.grammar.empty()) << "a required call needs a grammar";
        ASSERT_FALSE(rec.grammar_lazy) << "a required call is constrained from the first token";
    }
    const int32_t budget = t.budget_row ? k.reasoning_budget : -1;
    const bool budgeted = in.enable_thinking && budget_applies(m, rec, budget);
    const int max_tokens = required ? MAX_REQUIRED_CALL_TOKENS : MAX_REPLY_TOKENS;
    if (budget >= 0 && markers_as_tokens && !rec.thinking_end_tags.empty() && in.enable_thinking) {
        EXPECT_TRUE(budgeted) << "the budget does not see the reasoning open: " << rec.thinking_start_tag;
    }
    std::vector<std::string> own_markers;
    if (t.jinja) {
        const common_chat_params p = common_chat_templates_apply(tmpls.get(), in);
        own_markers = p.preserved_tokens;
        own_markers.insert(own_markers.end(), p.thinking_end_tags.begin(), p.thinking_end_tags.end());
    }
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        common_chat_msg_stream run = rec;
        std::string text;
        bool finished = false;
        try {
            finished = sample_reply(m, run, own_markers, budget, max_tokens, seed, text);
        } catch (const std::exception & e) {
            // a strict format may refuse free text that no grammar held to its structure (plain
            // text, or text before a lazy grammar's trigger); any other throw is a fault
            const bool free_text = k.what == ask::TEXT || k.what == ask::TOOLS_AUTO;
            const bool refused = std::string(e.what()).find("does not match the expected") != std::string::npos;
            EXPECT_TRUE(free_text && refused) << e.what() << "\n" << text;
            continue;
        }
        if (!finished) {
            // free text (content, or reasoning without a budget) may run to the bound; everything
            // it wrote parsed as partial output. A required call, and a response format after
            // budgeted reasoning, are held to the bound.
            EXPECT_FALSE(required) << "no call within " << max_tokens << " tokens: " << text;
            EXPECT_FALSE(constrained && (budgeted || run.message.reasoning_content.empty()))
                << "no end of generation within " << MAX_REPLY_TOKENS << " tokens: " << text;
            continue;
        }
        const common_chat_message & msg = run.message;
        if (constrained) {
            common_json value;
            ASSERT_NO_THROW(value = common_json::parse(msg.content)) << "content: " << msg.content;
            const common_json schema = common_json::parse(in.json_schema);
            EXPECT_EQ(json_schema_violation(schema, value), "") << msg.content;
            EXPECT_TRUE(msg.tool_calls.empty());
        }
        if (budgeted) {
            // the JSON follows the reasoning the budget ended
            EXPECT_FALSE(msg.reasoning_content.empty()) << "reply: " << text;
            EXPECT_NE(text.find(rec.thinking_end_tags[0]), std::string::npos) << text;
            EXPECT_LT(text.rfind(rec.thinking_end_tags[0]), text.find('{')) << text;
        }
        if (required) {
            EXPECT_FALSE(msg.tool_calls.empty()) << "reply: " << text;
            EXPECT_TRUE(msg.content.empty()) << "reply: " << text;
        }
        const common_json params = common_json::parse(WEATHER_TOOL)["function"]["parameters"];
        for (const common_chat_tool_call & call : msg.tool_calls) {
            EXPECT_EQ(call.name, "get_weather") << text;
            common_json args;
            ASSERT_NO_THROW(args = common_json::parse(call.arguments)) << call.arguments;
            EXPECT_EQ(json_schema_violation(params, args), "") << call.arguments;
        }
    }
}

// Whether every cell prepares and starts sampling: no template, grammar or prefill refusal.
void check_cell_starts(const template_case & t, const request_kind & k, bool markers_as_tokens) {
    SCOPED_TRACE(t.name + " / " + k.name + (markers_as_tokens ? " / markers as tokens" : " / markers as plain tokens"));
    const model_holder & m = model_for(markers_as_tokens);
    common_chat_templates_ptr tmpls = common_chat_templates_init(nullptr, t.source);
    common_chat_msg_stream rec;
    if (t.refuses_response_format && asks_response_format(k.what)) {
        EXPECT_THROW(common_chat_prepare_request(tmpls.get(), m.model->vocab(), request(k.what, t.jinja, t.kwargs), {}),
                     std::invalid_argument);
        return;
    }
    ASSERT_NO_THROW(
        rec = common_chat_prepare_request(tmpls.get(), m.model->vocab(), request(k.what, t.jinja, t.kwargs), {}));
    common_sampling_params sp;
    sp.seed = 1;
    rec.apply_to_sampling(sp);
    tarn_log_capture quiet;
    std::unique_ptr<common_sampler, gsmpl_deleter> gs;
    ASSERT_NO_THROW(gs.reset(common_sampler_init(m.model->get(), sp))) << rec.generation_prompt;
    EXPECT_NE(gs, nullptr);
}

class StructuredOutput : public ::testing::TestWithParam<bool> {};

TEST_P(StructuredOutput, EveryCellStartsSampling) {
    for (const template_case & t : template_cases()) {
        for (const request_kind & k : request_kinds()) {
            check_cell_starts(t, k, GetParam());
        }
    }
}

TEST_P(StructuredOutput, AnalysedAndBuiltInRepliesParseAndValidate) {
    for (const template_case & t : template_cases(false, true)) {
        for (const request_kind & k : request_kinds()) {
            check_cell(t, k, GetParam());
        }
    }
}

TEST_P(StructuredOutput, SpecializedRepliesParseAndValidate) {
    for (const template_case & t : template_cases(true, false)) {
        for (const request_kind & k : request_kinds()) {
            check_cell(t, k, GetParam());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, StructuredOutput, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & info) {
                             return info.param ? std::string("MarkersAsTokens") : std::string("MarkersAsPlainTokens");
                         });

}   // namespace
