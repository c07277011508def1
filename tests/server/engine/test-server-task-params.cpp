// Per-task settings: defaults, the compact and full JSON forms and the LoRA list reader.
#include "engine/tasks/server-task.h"

#include "common-log-file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returns the keys in the order the JSON object yields them, so comparing with a list checks the
// order of the fields as well as their names.
std::vector<std::string> keys(const common_json & j) {
    std::vector<std::string> out;
    for (const auto & item : j.items()) {
        out.push_back(item.key());
    }
    return out;
}

// The full list below without seven keys: dry_sequence_breakers, stop, logit_bias, grammar,
// grammar_lazy, grammar_triggers and preserved_tokens. The other keys stand in the same order in
// both lists.
const std::vector<std::string> compact_keys = {
    "seed",
    "temperature",
    "dynatemp_range",
    "dynatemp_exponent",
    "top_k",
    "top_p",
    "min_p",
    "top_n_sigma",
    "xtc_probability",
    "xtc_threshold",
    "typical_p",
    "repeat_last_n",
    "repeat_penalty",
    "presence_penalty",
    "frequency_penalty",
    "penalize_prompt",
    "dry_multiplier",
    "dry_base",
    "dry_allowed_length",
    "dry_penalty_last_n",
    "mirostat",
    "mirostat_tau",
    "mirostat_eta",
    "adaptive_target",
    "adaptive_decay",
    "max_tokens",
    "n_predict",
    "n_keep",
    "n_discard",
    "ignore_eos",
    "stream",
    "n_probs",
    "min_keep",
    "chat_format",
    "reasoning_format",
    "reasoning_in_content",
    "generation_prompt",
    "samplers",
    "speculative.types",
    "timings_per_token",
    "post_sampling_probs",
    "backend_sampling",
    "lora",
};

// A new field in to_json has to be entered here at the place where it is written, and in the
// compact list too if that form has it. The two counts in the KeyLists test then change as well.
const std::vector<std::string> full_keys = {
    "seed",
    "temperature",
    "dynatemp_range",
    "dynatemp_exponent",
    "top_k",
    "top_p",
    "min_p",
    "top_n_sigma",
    "xtc_probability",
    "xtc_threshold",
    "typical_p",
    "repeat_last_n",
    "repeat_penalty",
    "presence_penalty",
    "frequency_penalty",
    "penalize_prompt",
    "dry_multiplier",
    "dry_base",
    "dry_allowed_length",
    "dry_penalty_last_n",
    "dry_sequence_breakers",
    "mirostat",
    "mirostat_tau",
    "mirostat_eta",
    "adaptive_target",
    "adaptive_decay",
    "stop",
    "max_tokens",
    "n_predict",
    "n_keep",
    "n_discard",
    "ignore_eos",
    "stream",
    "logit_bias",
    "n_probs",
    "min_keep",
    "grammar",
    "grammar_lazy",
    "grammar_triggers",
    "preserved_tokens",
    "chat_format",
    "reasoning_format",
    "reasoning_in_content",
    "generation_prompt",
    "samplers",
    "speculative.types",
    "timings_per_token",
    "post_sampling_probs",
    "backend_sampling",
    "lora",
};

}   // namespace

TEST(ServerTaskParams, KeyLists) {
    // The sizes are checked first, so a line lost from a list by accident shows up as such and not
    // as a difference in to_json.
    ASSERT_EQ(compact_keys.size(), 43u);
    ASSERT_EQ(full_keys.size(), 50u);
    const server_task_params p;
    EXPECT_EQ(keys(p.to_json(true)), compact_keys);
    EXPECT_EQ(keys(p.to_json(false)), full_keys);
    // Without an argument to_json gives the full form.
    EXPECT_EQ(keys(p.to_json()), full_keys);
}

// Checks the defaults twice: first in the struct, then as the full JSON form shows them, so a
// field that is right in memory but written wrongly is noticed.
TEST(ServerTaskParams, Defaults) {
    const server_task_params p;
    EXPECT_FALSE(p.stream);
    EXPECT_TRUE(p.cache_prompt);
    EXPECT_EQ(p.sse_ping_interval, 30);
    EXPECT_EQ(p.n_predict, -1);
    EXPECT_EQ(p.n_cmpl, 1);
    EXPECT_EQ(p.t_max_predict_ms, -1);
    EXPECT_EQ(p.res_type, TASK_RESPONSE_TYPE_NATIVE);
    EXPECT_EQ(p.embd_normalize, 2);
    EXPECT_EQ(p.control.value2, -1);

    const common_json j = p.to_json(false);
    // This is the largest 32-bit unsigned value. Reading it as 64 bits and asking for an unsigned
    // number makes the test fail if the seed were written as -1.
    EXPECT_EQ(j["seed"].get<uint64_t>(), 4294967295u);
    EXPECT_TRUE(j["seed"].is_number_unsigned());
    // The value is read back as a float and compared with a small tolerance, so the way the JSON
    // stores the number does not matter.
    EXPECT_FLOAT_EQ(j["temperature"].get<float>(), 0.8f);
    EXPECT_EQ(j["top_k"].get<int32_t>(), 40);
    EXPECT_FLOAT_EQ(j["top_p"].get<float>(), 0.95f);
    EXPECT_FLOAT_EQ(j["min_p"].get<float>(), 0.05f);
    EXPECT_FLOAT_EQ(j["typical_p"].get<float>(), 1.0f);
    EXPECT_EQ(j["repeat_last_n"].get<int32_t>(), 64);
    EXPECT_FLOAT_EQ(j["dry_base"].get<float>(), 1.75f);
    EXPECT_FLOAT_EQ(j["adaptive_decay"].get<float>(), 0.9f);
    EXPECT_FLOAT_EQ(j["top_n_sigma"].get<float>(), -1.0f);
    EXPECT_TRUE(j["penalize_prompt"].get<bool>());
    // One setting appears under two keys, n_predict and max_tokens; here both are -1, and the
    // ListValues test sees 128 in max_tokens after setting n_predict.
    EXPECT_EQ(j["n_predict"].get<int32_t>(), -1);
    EXPECT_EQ(j["max_tokens"].get<int32_t>(), -1);
    EXPECT_FALSE(j["stream"].get<bool>());
    EXPECT_EQ(j["reasoning_format"].get<std::string>(), "none");
    EXPECT_FALSE(j["reasoning_in_content"].get<bool>());
    // The expected text comes from the name function itself, so this ties the field to format 0
    // without fixing the wording.
    EXPECT_EQ(j["chat_format"].get<std::string>(), common_chat_format_name(0));
    // Comparing the dumped text checks the order of the elements and the escaping in one step: the
    // line break appears as a backslash and an n.
    EXPECT_EQ(j["dry_sequence_breakers"].dump(), R"(["\n",":","\"","*"])");
    EXPECT_EQ(j["samplers"].dump(),
              R"(["penalties","dry","top_n_sigma","top_k","typ_p","top_p","min_p","xtc","temperature"])");
    // The types are written as one string and not as an array, unlike the samplers above.
    EXPECT_EQ(j["speculative.types"].get<std::string>(), "none");
    // In the full form empty lists are written as [] and an empty grammar as an empty string; the
    // keys are not left out.
    EXPECT_EQ(j["stop"].dump(), "[]");
    EXPECT_EQ(j["logit_bias"].dump(), "[]");
    EXPECT_EQ(j["grammar"].get<std::string>(), "");
    EXPECT_EQ(j["grammar_triggers"].dump(), "[]");
    EXPECT_EQ(j["preserved_tokens"].dump(), "[]");
    EXPECT_EQ(j["lora"].dump(), "[]");
}

// The flag is true only when the task streams and the format is 2. Streaming with 3 or 0, or
// format 2 without streaming, gives false.
TEST(ServerTaskParams, ReasoningInContent) {
    const struct {
        bool stream;
        int32_t format;
        bool expected;
    } cases[] = {
        {true, 2, true}, {false, 2, false}, {true, 3, false}, {true, 0, false}, {false, 3, false},
    };
    for (const auto & c : cases) {
        server_task_params p;
        p.stream = c.stream;
        p.reasoning_format = c.format;
        // Both JSON forms have this key, so each case is checked in both.
        for (bool compact : {true, false}) {
            EXPECT_EQ(p.to_json(compact)["reasoning_in_content"].get<bool>(), c.expected) << c.stream << c.format;
        }
    }
    server_task_params bad;
    // A format number that to_json does not know makes it throw, so a bad value cannot reach the
    // client as JSON.
    bad.reasoning_format = 9;
    EXPECT_THROW(bad.to_json(true), std::runtime_error);
}

// Uses values that are out of order or unusual, to show which lists are sorted on output and which
// keep the order they were given in.
TEST(ServerTaskParams, ListValues) {
    server_task_params p;
    // Given as 3 then 1 but written as 1 then 3, by rising id. The scales 0.25 and 2.0 are exact
    // in binary, so the dumped text has no rounding digits.
    p.lora = {{3, 0.25f}, {1, 2.0f}};
    p.stop = {"</s>", "\n\n"};
    // Not sorted: token 15 stays in front of token 2.
    p.sampling.logit_bias = {{15, -1.5f}, {2, 3.0f}};
    p.sampling.grammar.text = "root ::= \"a\"";
    p.sampling.grammar_lazy = true;
    // The first trigger has a token and is written with it; the second, with type 1 and token -1,
    // gets no token key at all.
    p.sampling.grammar_triggers = {{0, "<tool>", 42}, {1, "call", -1}};
    // Written in rising order, so 9, 4, 7 becomes 4, 7, 9.
    p.sampling.preserved_tokens = {9, 4, 7};
    // A sampler without a name still takes its place in the array, as an empty string.
    p.sampling.samplers = {COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_NONE, COMMON_SAMPLER_TYPE_ADAPTIVE_P};
    // Several types are joined with a comma and no space.
    p.speculative.types = {COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_NGRAM_MOD};
    p.n_predict = 128;
    const common_json j = p.to_json(false);
    EXPECT_EQ(j["lora"].dump(), R"([{"id":1,"scale":2.0},{"id":3,"scale":0.25}])");
    EXPECT_EQ(j["stop"].dump(), R"(["</s>","\n\n"])");
    EXPECT_EQ(j["logit_bias"].dump(), R"([{"bias":-1.5,"token":15},{"bias":3.0,"token":2}])");
    EXPECT_EQ(j["grammar"].get<std::string>(), "root ::= \"a\"");
    EXPECT_TRUE(j["grammar_lazy"].get<bool>());
    EXPECT_EQ(j["grammar_triggers"].dump(), R"([{"type":0,"value":"<tool>","token":42},{"type":1,"value":"call"}])");
    EXPECT_EQ(j["preserved_tokens"].dump(), "[4,7,9]");
    EXPECT_EQ(j["samplers"].dump(), R"(["top_k","","adaptive_p"])");
    EXPECT_EQ(j["speculative.types"].get<std::string>(), "none,ngram-mod");
    EXPECT_EQ(j["max_tokens"].get<int32_t>(), 128);
    EXPECT_EQ(p.to_json(true)["lora"].dump(), j["lora"].dump());
}

TEST(ServerTaskParams, ParseLoraRequest) {
    using lora_map = std::map<int32_t, float>;
    // A repeated id keeps the last scale, so id 1 ends with 2. A missing id becomes -1 and a
    // missing scale 0, both without a warning. A value of the wrong type falls back in the same
    // way but logs one warning, as for "x" and "big". A null scale counts as missing, which is why
    // the case with ids 2 and 0 expects one warning and not two. The id 3.9 is cut to 3.
    const struct {
        const char * body;
        lora_map expected;
        size_t warnings;
    } cases[] = {
        {R"([{"id": 1, "scale": 0.5}, {"id": 1, "scale": 2}])", {{1, 2.0f}}, 0},
        {R"([{"scale": 0.5}])", {{-1, 0.5f}}, 0},
        {R"([{"id": "x"}])", {{-1, 0.0f}}, 1},
        {R"([])", {}, 0},
        {R"([{"id": 2, "scale": null}, {"id": 0, "scale": "big"}])", {{0, 0.0f}, {2, 0.0f}}, 1},
        {R"([{"id": 3.9, "scale": 1}])", {{3, 1.0f}}, 0},
    };
    for (const auto & c : cases) {
        // Opened anew for each case and before the parse, so the count covers the warnings of this
        // body alone.
        tarn_test::common_log_file log(LOG_DEFAULT_THRESHOLD);
        EXPECT_EQ(parse_lora_request(common_json::parse(c.body)), c.expected) << c.body;
        EXPECT_EQ(log.count("Wrong type supplied for parameter"), c.warnings) << c.body;
    }
}
