// A model's chat template set from vocabulary-only model files: the ChatML fallback, the
// tool-use variant, the Harmony patch, normalized sources, BOS/EOS texts and their warning,
// speech dictionaries, dropped variants, the capability object, and templates whose work
// exceeds the engine's limits.
#include "chat/chat-templates.h"
#include "chat/chat-auto-parser.h"

#include "abort-capture.h"
#include "common-log-file.h"
#include "nabf-writer.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "template-engine/caps.h"
#include "template-engine/json-convert.h"
#include "template-engine/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// unique_ptr skips the deleter for a null pointer, so a failed load does not reach
// tarn_model_free.
struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using model_ptr = std::unique_ptr<tarn_model, model_deleter>;

// A vocabulary-only model of `n_tokens` tokens ("t0", "t1", ...) with the extra keys of `w`.
model_ptr load(nabf_writer & w) {
    // Declared first, so it is destroyed last of the locals and stays in place for the whole load.
    stand_in_classes classes({tarn_arch_from_string("tarn")});
    model_dir dir;
    tarn_model_params p = tarn_model_default_params();
    // These tests need only the tokenizer and the metadata keys, so the files can do without
    // weights.
    p.vocab_only = true;
    model_ptr m(tarn_model_load_from_file(dir.write(w, "m.nabf").c_str(), p));
    // ASSERT_NE cannot be used here, since it returns without a value and this function returns a
    // model. After a failed load the test is marked failed, but the caller still receives the null
    // pointer.
    EXPECT_NE(m, nullptr);
    return m;
}

// The caller owns the model through `keep`, so it outlives this function together with the
// returned templates. Passing the same `keep` again frees the model it held. An empty
// `override_text` leaves the choice of template to the model's own keys.
common_chat_templates_ptr init_from(nabf_writer & w, model_ptr & keep, const std::string & override_text = "") {
    keep = load(w);
    return common_chat_templates_init(keep.get(), override_text);
}

// Renders a template's program with the given JSON globals; the error text when it fails.
std::string render(const common_chat_template & tmpl, const std::string & globals) {
    // The try block covers the JSON parsing of the globals as well as the run, so malformed
    // `globals` also come back as "ERR:" text and not as an exception in the test.
    try {
        jinja::context ctx(tmpl.source);
        jinja::global_from_json(ctx, common_json::parse(globals), true);
        jinja::runtime rt(ctx);
        return jinja::string_parts_text(jinja::values_to_string(rt.execute(tmpl.program))->as_string());
    } catch (const std::exception & e) {
        // The prefix lets a test tell a failure from rendered output without depending on the
        // engine's wording.
        return std::string("ERR:") + e.what();
    }
}

// The patch looks for this exact text, so a changed space or quote here would make the Harmony
// test use a template that is left alone. Its length is checked there for that reason.
const std::string HARMONY_CONDITION = "{%- if \"<|channel|>analysis<|message|>\" in message.content or "
                                      "\"<|channel|>final<|message|>\" in message.content %}";

}   // namespace

TEST(ChatTemplates, ChatMLWhenThereIsNoTemplate) {
    // Written out here and not taken from the constant, so that an accidental edit of
    // COMMON_CHAT_TEMPLATE_CHATML shows up. The \n escapes are real line breaks by the time Jinja
    // sees them, also inside its quoted strings.
    const std::string chatml =
        "{%- for message in messages -%}\n  {{- '<|im_start|>' + message.role + '\n' + message.content + "
        "'<|im_end|>\n' -}}\n{%- endfor -%}\n{%- if add_generation_prompt -%}\n  {{- '<|im_start|>assistant\n' "
        "-}}\n{%- endif -%}";
    // Guards the expected text itself: an edit to this literal fails here, before it is compared
    // with the constant.
    ASSERT_EQ(chatml.size(), 208u);
    EXPECT_EQ(std::string(COMMON_CHAT_TEMPLATE_CHATML), chatml);

    nabf_writer plain = tarn_model_writer();
    model_ptr model;
    const auto none = init_from(plain, model);
    EXPECT_EQ(common_chat_templates_source(none.get()), chatml);
    EXPECT_EQ(none->template_tool_use, nullptr);
    // With a model the dictionary map exists even when it is empty; without a model the pointer is
    // null, as checked further down.
    ASSERT_NE(none->tts_dictionaries, nullptr);
    EXPECT_TRUE(none->tts_dictionaries->empty());

    nabf_writer named = tarn_model_writer();
    named.add_str("tokenizer.chat_template", "{{ 'from the model' }}");
    model_ptr model2;
    // "chatml" as the override is a name that selects the built-in template and wins over the
    // model's key. The second call passes no override, so the model's own text returns. Each
    // temporary template set lives until its comparison is done, which keeps get() valid.
    EXPECT_EQ(common_chat_templates_source(init_from(named, model2, "chatml").get()), chatml);
    EXPECT_EQ(common_chat_templates_source(init_from(named, model2).get()), "{{ 'from the model' }}");

    // no model: the override alone, no dictionaries, no BOS/EOS flags
    const auto bare = common_chat_templates_init(nullptr, "chatml", "<s>", "</s>");
    EXPECT_EQ(common_chat_templates_source(bare.get()), chatml);
    EXPECT_EQ(bare->tts_dictionaries, nullptr);
    EXPECT_FALSE(bare->add_bos || bare->add_eos);
    // Without a vocabulary to ask, the BOS and EOS texts are the ones passed in.
    EXPECT_EQ(bare->template_default->bos_token, "<s>");
    EXPECT_EQ(bare->template_default->eos_token, "</s>");
    // The dashes in the tags strip the line breaks and indentation between them, so only the
    // quoted strings and the message fields are written: one block for the user message, then the
    // opening of the assistant's turn because add_generation_prompt is true.
    EXPECT_EQ(render(*bare->template_default,
                     R"({"messages": [{"role": "user", "content": "hi"}], "add_generation_prompt": true})"),
              "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
}

TEST(ChatTemplates, ToolUseOnlyModel) {
    nabf_writer w = tarn_model_writer();
    w.add_str("tokenizer.chat_template.tool_use", "{{ tools }}");
    model_ptr model;
    const auto t = init_from(w, model);
    ASSERT_NE(t->template_tool_use, nullptr);
    // The model has no default template, so the tool-use text serves as the default too, and
    // ChatML is not used.
    EXPECT_EQ(common_chat_templates_source(t.get()), "{{ tools }}");
    EXPECT_EQ(common_chat_templates_source(t.get(), "tool_use"), "{{ tools }}");

    // an override replaces the model's default and tool-use templates
    const auto overridden = init_from(w, model, "{{ 'x' }}");
    EXPECT_EQ(overridden->template_tool_use, nullptr);
    // Asking for the absent tool-use variant gives an empty string, which does not fall back to
    // the default "{{ 'x' }}".
    EXPECT_EQ(common_chat_templates_source(overridden.get(), "tool_use"), "");
}

TEST(ChatTemplates, SourceVariants) {
    const auto t = common_chat_templates_init(nullptr, "{{ 'd' }}");
    tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
    EXPECT_EQ(common_chat_templates_source(t.get(), "tool_use"), "");
    // An unknown variant name falls back to the default source and logs a message, unlike
    // "tool_use", which is known but absent here. "tts" counts as unknown to this function
    // although the set has a template_tts field.
    EXPECT_EQ(common_chat_templates_source(t.get(), "tts"), "{{ 'd' }}");
    EXPECT_EQ(log.count("common_chat_templates_source: unknown template variant: tts\n"), 1u);
}

TEST(ChatTemplates, HarmonyPatchOnlyWithTheConditionText) {
    // The literal <|channel|> before the condition is part of the setup: the patch needs that
    // marker as well as the condition text.
    const std::string body = "{%- for message in messages %}<|channel|>" + HARMONY_CONDITION +
                             "dropped{%- else %}{{ message.content }}{%- endif %}{%- endfor %}";
    const auto patched = common_chat_templates_init(nullptr, body);
    const std::string src = common_chat_templates_source(patched.get());
    EXPECT_EQ(src.find(HARMONY_CONDITION), std::string::npos);
    // Only the condition is replaced, by a constant false; the branch body stays in the source but
    // can no longer run.
    EXPECT_NE(src.find("{%- if false %}dropped"), std::string::npos);
    EXPECT_EQ(HARMONY_CONDITION.size(), 113u);
    const std::string msgs = R"({"messages": [{"role": "assistant", "content": "<|channel|>final<|message|>ok"}]})";
    // The message contains the final-channel marker, so the unpatched condition would have been
    // true and written "dropped". With the patch the else branch runs: the first <|channel|> is
    // the template's literal and the rest is the untouched content.
    EXPECT_EQ(render(*patched->template_default, msgs), "<|channel|><|channel|>final<|message|>ok");

    // "<|channel|>" without "in message.content or": untouched
    const std::string other = "<|channel|>{%- if 'x' in message.content %}{% endif %}";
    EXPECT_EQ(common_chat_templates_source(common_chat_templates_init(nullptr, other).get()), other);
    // the condition without "<|channel|>" anywhere else is untouched as well
    const std::string no_channel = "{%- if \"a\" in message.content or \"b\" in message.content %}{% endif %}";
    EXPECT_EQ(common_chat_templates_source(common_chat_templates_init(nullptr, no_channel).get()), no_channel);
}

TEST(ChatTemplates, LineBreaksNormalized) {
    const auto t = common_chat_templates_init(nullptr, "a\r\nb\rc\r\n");
    // Both \r\n and a lone \r become one \n, and the line break at the very end is removed.
    EXPECT_EQ(common_chat_templates_source(t.get()), "a\nb\nc");
    EXPECT_EQ(t->template_default->source, "a\nb\nc");
}

TEST(ChatTemplates, BosAndEosTexts) {
    // four tokens: BOS is t1 and EOS t2 by default
    nabf_writer four = tarn_model_writer("tarn", 2, 4);
    four.add_str("tokenizer.chat_template", "{{ bos_token }}{{ eos_token }}");
    model_ptr model;
    const auto t = init_from(four, model, "");
    const tarn_vocab * vocab = tarn_model_get_vocab(model.get());
    ASSERT_EQ(tarn_vocab_bos(vocab), 1);
    ASSERT_EQ(tarn_vocab_eos(vocab), 2);
    char piece[16];
    const int32_t n = tarn_token_to_piece(vocab, 1, piece, sizeof(piece), 0, true);
    // Must hold before the cast below: a negative result turned into size_t would become a huge
    // length.
    ASSERT_GT(n, 0);
    EXPECT_EQ(t->template_default->bos_token, std::string(piece, (size_t) n));
    // The line above only shows that template and vocabulary agree; this literal also catches both
    // being wrong in the same way.
    EXPECT_EQ(t->template_default->bos_token, "t1");
    EXPECT_EQ(t->template_default->eos_token, "t2");

    // one token: no BOS, no EOS; only the token a template mentions is warned about, once
    nabf_writer one = tarn_model_writer("tarn", 2, 1);
    one.add_str("tokenizer.chat_template", "{{ bos_token }}x");
    // With a single token, t0, the default ids 1 and 2 lie outside the vocabulary. The model is
    // loaded before the log is opened, so the counts below concern the template set alone.
    model_ptr small = load(one);
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    const auto s = common_chat_templates_init(small.get(), "", "<override>", "");
    EXPECT_EQ(log.count("common_chat_templates_init: warning: vocab does not have a BOS token, jinja template won't "
                        "work as intended.\n"),
              1u);
    EXPECT_EQ(log.count("EOS token"), 0u);
    // The "<override>" text passed for BOS is not used when a model is given: the vocabulary
    // decides, and without a BOS token the text is empty.
    EXPECT_EQ(s->template_default->bos_token, "");
    EXPECT_EQ(render(*s->template_default, R"({"bos_token": ""})"), "x");
}

TEST(ChatTemplates, SpeechDictionaries) {
    nabf_writer w = tarn_model_writer();
    // This array names the dictionaries; the keys and values of each are two separate arrays with
    // that name in their path. "uneven" has two keys but one value, and "keyless" has values but
    // no keys array.
    w.add_arr("tokenizer.tts_dicts", std::vector<std::string>{"good", "uneven", "keyless"});
    w.add_arr("tokenizer.tts_dict.good.keys", std::vector<std::string>{"a", "b"});
    w.add_arr("tokenizer.tts_dict.good.values", std::vector<std::string>{"x", "y"});
    w.add_arr("tokenizer.tts_dict.uneven.keys", std::vector<std::string>{"a", "b"});
    w.add_arr("tokenizer.tts_dict.uneven.values", std::vector<std::string>{"x"});
    w.add_arr("tokenizer.tts_dict.keyless.values", std::vector<std::string>{"x"});
    w.add_str("tokenizer.chat_template.tts", "{{ 'speech' }}");
    model_ptr model = load(w);
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    const auto t = common_chat_templates_init(model.get(), "");
    ASSERT_NE(t->tts_dictionaries, nullptr);
    // A faulty dictionary is skipped by itself, so "good" survives beside the two bad ones.
    ASSERT_EQ(t->tts_dictionaries->size(), 1u);
    const auto & good = t->tts_dictionaries->at("good");
    EXPECT_EQ(good.keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(good.values, (std::vector<std::string>{"x", "y"}));
    for (const char * name : {"uneven", "keyless"}) {
        EXPECT_EQ(log.count(std::string("common_chat_templates_init: the tts dictionary '") + name +
                            "' has no value for each of its keys (ignoring it)\n"),
                  1u)
            << name;
    }
    ASSERT_NE(t->template_tts, nullptr);
    EXPECT_EQ(t->template_tts->source, "{{ 'speech' }}");
}

TEST(ChatTemplates, BrokenVariantsAreDroppedBrokenDefaultThrows) {
    nabf_writer w = tarn_model_writer();
    w.add_str("tokenizer.chat_template", "{{ 'ok' }}");
    w.add_str("tokenizer.chat_template.tool_use", "{% for %}");
    w.add_str("tokenizer.chat_template.tts", "{{ ");
    model_ptr model = load(w);
    {
        // The inner scope closes this log before the next one opens, so the two sets of counts
        // stay apart.
        tarn_test::common_log_file log(LOG_LEVEL_INFO);
        const auto t = common_chat_templates_init(model.get(), "");
        EXPECT_EQ(t->template_tool_use, nullptr);
        EXPECT_EQ(t->template_tts, nullptr);
        EXPECT_EQ(common_chat_templates_source(t.get()), "{{ 'ok' }}");
        // The expected text stops after the colon, leaving the parser's own error message free to
        // change.
        EXPECT_EQ(log.count("common_chat_templates_init: failed to parse tool use chat template (ignoring it): "), 1u);
        EXPECT_EQ(log.count("common_chat_templates_init: failed to parse the tts chat template (ignoring it): "), 1u);
    }
    tarn_test::common_log_file log(LOG_LEVEL_INFO);
    // A variant that fails to parse can be left out because the default still works. Without a
    // usable default there is nothing to render with, so the error goes to the caller after it is
    // logged.
    EXPECT_THROW(common_chat_templates_init(nullptr, "{% if %}"), std::runtime_error);
    EXPECT_EQ(log.count("common_chat_templates_init: error: "), 1u);
    EXPECT_EQ(log.count("common_chat_templates_init: failed to initialize chat template\n"), 1u);
    EXPECT_EQ(log.count("common_chat_templates_init: please consider disabling jinja via --no-jinja, or using another "
                        "chat template\n"),
              1u);
}

TEST(ChatTemplates, CapabilityObjectKeyOrder) {
    const auto t = common_chat_templates_init(nullptr, "{{ messages[0].content }}");
    const common_json caps = common_chat_templates_get_caps(t.get());
    std::vector<std::string> keys;
    for (const auto & [k, v] : caps.items()) {
        keys.push_back(k);
    }
    // The nine supports_ flags come in alphabetical order, followed by the two reasoning_effort_
    // keys. A JSON object sorted by key would put those two first, so this also checks that
    // insertion order is kept.
    EXPECT_EQ(keys, (std::vector<std::string>{"supports_object_arguments", "supports_parallel_tool_calls",
                                              "supports_preserve_reasoning", "supports_reasoning_effort",
                                              "supports_string_content", "supports_system_role", "supports_tool_calls",
                                              "supports_tools", "supports_typed_content", "reasoning_effort_levels",
                                              "reasoning_effort_rejected"}));
    EXPECT_TRUE(caps.at("reasoning_effort_levels").is_array());
    EXPECT_EQ(caps.at("supports_string_content"), t->template_default->caps().supports_string_content);

    // the tool-use template answers when there is one
    nabf_writer w = tarn_model_writer();
    // The default template does not read tools and the tool-use template does, so supports_tools
    // can show which of the two answered.
    w.add_str("tokenizer.chat_template", "{{ messages[0].content }}");
    w.add_str("tokenizer.chat_template.tool_use",
              "{% for t in tools %}{{ t.function.name }}{% endfor %}{{ messages[0].content }}");
    model_ptr model = load(w);
    const auto both = common_chat_templates_init(model.get(), "");
    EXPECT_EQ(common_chat_templates_get_caps(both.get()).at("supports_tools"),
              both->template_tool_use->caps().supports_tools);
}

TEST(ChatTemplates, FormatHandlerOrAnalysisError) {
    // The text "List of tools: [" in the source is enough for the LFM2_5 handler to claim the
    // template; the unclaimed template below differs only by lacking it.
    const auto claimed = common_chat_templates_init(nullptr, "List of tools: [ {{ messages }}");
    EXPECT_EQ(claimed->template_default->format_handler,
              common_chat_specialized_handler(COMMON_CHAT_SPECIALIZED_LFM2_5));
    EXPECT_EQ(claimed->template_default->analysis_error, "");

    const auto unclaimed = common_chat_templates_init(nullptr, "{{ messages }}");
    EXPECT_EQ(unclaimed->template_default->format_handler, nullptr);
    // a template no handler claims is analysed when it loads
    ASSERT_NE(unclaimed->template_default->analysis, nullptr);
    EXPECT_TRUE(unclaimed->template_default->analysis->analysis_done);
    EXPECT_EQ(unclaimed->template_default->analysis_error, "");
}

TEST(ChatTemplates, RunawayTemplatesLoadAndFailWhenRendered) {
    // each exceeds one of the engine's work limits: its probes fail, so its capabilities are off,
    // and rendering it reports a template error instead of running on
    const std::string sources[] = {
        "{% for i in range(100000000) %}x{% endfor %}",
        "{{ 'x' * 100000000 }}",
        "{% set s = 'x' * 60000000 %}{% for i in range(10) %}{{ s }}{% endfor %}",
        "{% macro m(n) %}{{ m(n + 1) }}{% endmacro %}{{ m(0) }}",
    };
    // runs into the per-render loop cap only after millions of iterations, in every probe
    // render unless the probes share a small budget
    const std::string loop_cap = "{% for i in range(1000000) %}{% for j in range(1000000) %}{% endfor %}{% endfor %}";
    {
        // The nested loops ask for 1,000,000 times 1,000,000 iterations, so loading finishes in
        // time only if the limits cut the probes short. steady_clock is not affected by changes to
        // the system time.
        const auto t0 = std::chrono::steady_clock::now();
        const auto t = common_chat_templates_init(nullptr, loop_cap);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));   // a hang guard
        EXPECT_FALSE(t->template_default->caps().supports_tools);
        EXPECT_FALSE(t->template_default->caps().supports_string_content);
    }
    // The third source would write ten pieces of 60,000,000 characters, 600,000,000 in all, and
    // the last calls itself without end. None of them reads the messages, so the empty list given
    // below plays no part in the failure.
    for (const std::string & src : sources) {
        SCOPED_TRACE(src);
        const auto t = common_chat_templates_init(nullptr, src);
        const jinja::caps caps = t->template_default->caps();
        EXPECT_FALSE(caps.supports_reasoning_effort);
        EXPECT_FALSE(caps.supports_typed_content);
        EXPECT_FALSE(caps.supports_preserve_reasoning);
        // rfind with position 0 can match only at the start, so this tests for the "ERR:" prefix
        // that render adds.
        EXPECT_EQ(render(*t->template_default, R"({"messages": []})").rfind("ERR:", 0), 0u);
    }
}

TEST(ChatTemplates, ProbeRendersShareOneSmallBudget) {
    const jinja::render_limits probe = jinja::caps_probe_limits();
    // A default-constructed render_limits holds the limits of an ordinary request; the probe
    // limits must be more than ten times smaller in loops, macro calls and output.
    const jinja::render_limits request;
    EXPECT_LT(probe.max_loop_iters * 10, request.max_loop_iters);
    EXPECT_LT(probe.max_macro_calls * 10, request.max_macro_calls);
    EXPECT_LT(probe.max_output_bytes * 10, request.max_output_bytes);

    // the first probe uses the budget up, the next one fails at its first iteration
    const auto t = common_chat_templates_init(nullptr, "{% for i in range(2) %}{% for j in range(100000) %}"
                                                       "{% endfor %}{% endfor %}{% for k in range(10) %}{% endfor %}"
                                                       "{{ messages[0].content }}");
    // Both probe renders below get this same object, so the iterations used by the first still
    // count against the second.
    const auto budget = std::make_shared<jinja::render_limits>(probe);
    std::vector<bool> ok;
    for (int i = 0; i < 2; ++i) {
        jinja::caps_probe_render(
            t->template_default->program, [] { return common_json::parse(R"([{"role": "user", "content": "x"}])"); },
            nullptr, nullptr,
            [&](jinja::context &, bool success, const jinja::value &, const jinja::value &, const std::string &) {
                ok.push_back(success);
            },
            budget);
    }
    // The second probe would fail with a budget of its own too, so these two results do not show
    // sharing; the count below does.
    EXPECT_EQ(ok, (std::vector<bool>{false, false}));
    // The first probe stops at the iteration that passes the limit, max + 1. The second adds one
    // more, max + 2, and stops at once. Separate budgets would not add up to this number.
    EXPECT_EQ(budget->loop_iters, probe.max_loop_iters + 2);

    // a request render of the same template has the full limits and succeeds
    EXPECT_EQ(render(*t->template_default, R"({"messages": [{"role": "user", "content": "x"}]})"), "x");
}

TEST(ChatTemplates, FreeIgnoresNullAndModelIsRequiredWithoutOverride) {
    common_chat_templates_free(nullptr);
    // An empty override means the template must come from the model, so a null model is a
    // programming error that aborts the process and does not throw. With an override text, as in
    // the other tests, a null model is accepted.
    const auto r = run_expect_abort([] { common_chat_templates_init(nullptr, ""); });
    EXPECT_TRUE(r.aborted);
    // The message quotes the asserted expression, so renaming that parameter changes the text
    // expected here.
    EXPECT_NE(r.err.find("NABLA_ASSERT(model != nullptr) failed"), std::string::npos) << r.err;
    const auto caps = run_expect_abort([] { common_chat_templates_get_caps(nullptr); });
    EXPECT_TRUE(caps.aborted);
    EXPECT_NE(caps.err.find("NABLA_ASSERT(chat_templates != nullptr) failed"), std::string::npos) << caps.err;
}
