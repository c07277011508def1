// The request schema: completion bodies validated key by key into task parameters (aliases,
// nulls, strict and clamped ranges, handlers and their refusals), a JSON schema that really
// constrains sampling on a tiny model, and the speech-synthesis schema.
#include "api/server-schema.h"

#include "base/common-tokens.h"
#include "grammar/json-schema-to-grammar.h"
#include "sampling-model.h"
#include "sampling/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Ids noted while the vocabulary is built, so that the sampling test recognises the end token
// without a number written by hand.
struct vocab_ids {
    tarn_token eos, lbrace;
};

// Builds the vocabulary for the tiny model and fills `ids` on the way. The listed pieces let the
// expected JSON be written in few tokens, and the byte tokens added after them make other text
// possible too, so the grammar has something to exclude.
sampling_model_spec json_spec(vocab_ids & ids) {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    ids.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    ids.lbrace = s.add("{");
    for (const char * t : {"}", "\"", ":", ",", "ok", "n", "true", "false", "1", "2", "3", "\xE2\x96\x81"}) {
        s.add(t);
    }
    s.add_bytes();
    s.eos = ids.eos;
    // scattered logits, so that an unconstrained choice is rarely valid JSON
    s.logit = [](int32_t v, int32_t t) {
        // A fixed hash of the two arguments, so the model gives the same logits in each run and
        // the outcome depends on the sampler's seed alone. The arithmetic is unsigned, where
        // overflow wraps by definition.
        uint32_t x = (uint32_t) (v * 2654435761u) ^ (uint32_t) (t * 40503u + 17u);
        x ^= x >> 13;
        x *= 0x5bd1e995u;
        x ^= x >> 15;
        // Maps the hash to 0 through 3.996 in steps of 0.004. With both arguments 0, x ends as
        // 418427652, and 652 / 250 gives 2.608.
        return (float) (x % 1000) / 250.0f;
    };
    return s;
}

// One model is built for the whole suite and shared through static members, as the tests read it
// and do not change it. Settings are made afresh for each evaluation.
class Schema : public ::testing::Test {
protected:
    // `json_spec` fills `ids_` as a side effect while the model is made, so the ids are valid once
    // this has run and not before.
    static void SetUpTestSuite() { model_ = new sampling_model(json_spec(ids_)); }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }

    // Defaults picked to differ from what the requests ask for, so that a result shows where it
    // came from: "STOP" and seed 7 mark inherited values. `n_parallel` of 2 is the upper bound
    // that the cases on "n" run into.
    static common_params server_params() {
        common_params p;
        p.n_parallel = 2;
        p.reverse_prompt = {"STOP"};
        p.sampling.seed = 7;
        p.sampling.logit_bias = {{1, 2.0f}};
        p.sampling.reasoning_budget_end = {{1}};
        return p;
    }

    // Parses a body and evaluates it as a completion request over the given server settings. A
    // refusal leaves as an exception, which the callers look for.
    static server_task_params eval(const std::string & body, const common_params & p = server_params()) {
        return eval_tarn_cmpl_schema(model_->vocab(), p, &eog_, common_json::parse(body));
    }

    static vocab_ids ids_;
    static sampling_model * model_;
    static std::vector<common_logit_bias_entry> eog_;
};

vocab_ids Schema::ids_;
sampling_model * Schema::model_ = nullptr;
// The bans handed to the evaluation, used when a request sets "ignore_eos". Token 2 with minus
// infinity is the entry that case expects behind the request's own.
std::vector<common_logit_bias_entry> Schema::eog_ = {{2, -INFINITY}};

struct schema_case {
    // The texts are plain pointers. Two cases point into strings built at the top of the test, so
    // those strings must outlive the case list and stay unchanged after it is made.
    const char * name;
    const char * body;
    const char * error;   // empty: accepted
    // May be empty, as in the refused cases and where acceptance is the whole point; the loop
    // tests it before calling.
    std::function<void(const server_task_params &)> check;
};

// Gives the expected grammar through the same converter the server uses, so the cases check which
// schema was converted and not the wording of the grammar.
std::string grammar_of(const char * schema) { return common_schema_to_grammar(common_json::parse(schema)); }

}   // namespace

TEST_F(Schema, EdgeCases) {
    using P = const server_task_params &;
    std::vector<std::string> many;
    // 65 distinct entries, one more than the 64 allowed. They have to differ because duplicates
    // are removed and would bring the count back down.
    for (int i = 0; i < 65; i++) {
        many.push_back("\"b" + std::to_string(i) + "\"");
    }
    std::string breakers65 = "{\"dry_sequence_breakers\": [";
    for (size_t i = 0; i < many.size(); i++) {
        // The comma goes in front of all entries but the first, giving "b0","b1" and so on without
        // a trailing comma, which JSON does not allow.
        breakers65 += (i ? "," : "") + many[i];
    }
    breakers65 += "]}";
    const std::string obj_grammar = grammar_of(R"({"type": "object"})");
    // an object schema of 3,000 optional string properties: too large for a usable grammar
    std::string wide_schema = R"({"json_schema": {"type": "object", "properties": {)";
    // 5000 properties, none listed as required, which is above the limit of 4096 named in the
    // expected message. The index makes the names distinct, since repeated keys would collapse
    // into one.
    for (int i = 0; i < 5000; i++) {
        wide_schema += (i ? ", \"p" : "\"p") + std::to_string(i) + R"(": {"type": "string"})";
    }
    wide_schema += "}}}";

    const std::vector<schema_case> cases = {
        {"primary name over alias", R"({"max_tokens": 5, "n_predict": 7})", "", [](P p) { EXPECT_EQ(p.n_predict, 7); }},
        {"alias alone", R"({"max_tokens": 5})", "", [](P p) { EXPECT_EQ(p.n_predict, 5); }},
        {"null counts as absent", R"({"n_predict": null, "max_tokens": 5})", "",
         [](P p) { EXPECT_EQ(p.n_predict, 5); }},
        {"strict range", R"({"n_predict": -2})",
         "Field 'n_predict': Value must be between -1 <= value <= 2147483647, but got -2", nullptr},
        {"the alias names the failure", R"({"max_tokens": -3})",
         "Field 'max_tokens': Value must be between -1 <= value <= 2147483647, but got -3", nullptr},
        {"seed -1 as unsigned", R"({"seed": -1})", "", [](P p) { EXPECT_EQ(p.sampling.seed, 4294967295u); }},
        {"clamped float", R"({"top_p": 1.5})", "", [](P p) { EXPECT_FLOAT_EQ(p.sampling.top_p, 1.0f); }},
        {"float range with six decimals", R"({"adaptive_decay": 1.0})",
         "Field 'adaptive_decay': Value must be between 0.000000 <= value <= 0.990000, but got 1.000000", nullptr},
        {"n above the slot count", R"({"n": 3})", "Field 'n': Value must be between 1 <= value <= 2, but got 3",
         nullptr},
        {"n within the slot count", R"({"n": 2})", "", [](P p) { EXPECT_EQ(p.n_cmpl, 2); }},
        {"top_k as string", R"({"top_k": "5"})",
         "Field 'top_k': [json.exception.type_error.302] type must be number, but is string", nullptr},
        {"top_k as boolean", R"({"top_k": true})",
         "Field 'top_k': [json.exception.type_error.302] type must be number, but is boolean", nullptr},
        {"top_k truncated", R"({"top_k": 7.9})", "", [](P p) { EXPECT_EQ(p.sampling.top_k, 7); }},
        {"huge float for an integer", R"({"top_k": 1e20, "seed": -1.5})", "",
         [](P p) {
             // A number too large for the field saturates at the largest int instead of wrapping
             // or being refused.
             EXPECT_EQ(p.sampling.top_k, 2147483647);
             // A negative fraction saturates at the unsigned minimum 0, unlike the integer -1,
             // which the case "seed -1 as unsigned" turns into 4294967295.
             EXPECT_EQ(p.sampling.seed, 0u);
         }},
        {"stop empty array", R"({"stop": []})", "", [](P p) { EXPECT_EQ(p.stop, std::vector<std::string>{"STOP"}); }},
        {"stop empty string", R"({"stop": ""})", "", [](P p) { EXPECT_EQ(p.stop, std::vector<std::string>{"STOP"}); }},
        {"stop keeps non-empty", R"({"stop": ["", "x", null, []]})", "",
         [](P p) { EXPECT_EQ(p.stop, std::vector<std::string>{"x"}); }},
        {"stop string", R"({"stop": "end"})", "", [](P p) { EXPECT_EQ(p.stop, std::vector<std::string>{"end"}); }},
        {"stop with a number", R"({"stop": [1]})",
         "Field 'stop': [json.exception.type_error.302] type must be string, but is number", nullptr},
        {"dry breakers de-duplicated", R"({"dry_sequence_breakers": ["a", "a", "b"]})", "",
         [](P p) {
             // The first occurrence of each entry stays, in request order.
             EXPECT_EQ(p.sampling.dry_sequence_breakers, (std::vector<std::string>{"a", "b"}));
         }},
        {"dry breakers 65 distinct", breakers65.c_str(),
         "Field 'dry_sequence_breakers': Error: dry_sequence_breakers must contain at most 64 distinct entries",
         nullptr},
        {"dry breakers as plain string", R"({"dry_sequence_breakers": "abc"})",
         "Field 'dry_sequence_breakers': Error: dry_sequence_breakers must be a non-empty array of strings", nullptr},
        {"dry_base below one", R"({"dry_base": 0.5})", "", [](P p) { EXPECT_FLOAT_EQ(p.sampling.dry_base, 1.75f); }},
        {"dry_base kept", R"({"dry_base": 2.5})", "", [](P p) { EXPECT_FLOAT_EQ(p.sampling.dry_base, 2.5f); }},
        {"logit_bias object bans by id", R"({"logit_bias": {"5": false}})", "",
         [](P p) {
             // One entry, although the server settings hold one of their own for token 1: the
             // request's list replaces the default and is not merged with it.
             ASSERT_EQ(p.sampling.logit_bias.size(), 1u);
             EXPECT_EQ(p.sampling.logit_bias[0].token, 5);
             // `false` means the token may not be chosen, expressed as a bias of minus infinity.
             EXPECT_TRUE(std::isinf(p.sampling.logit_bias[0].bias) && p.sampling.logit_bias[0].bias < 0);
         }},
        {"logit_bias object by text", R"({"logit_bias": {"ok": 1.5}})", "",
         [](P p) {
             // The key is text here and not a number, so it is turned into tokens first; "ok" is a
             // single piece of this vocabulary and gives one entry.
             ASSERT_EQ(p.sampling.logit_bias.size(), 1u);
             EXPECT_FLOAT_EQ(p.sampling.logit_bias[0].bias, 1.5f);
         }},
        {"logit_bias array with true bias", R"({"logit_bias": [[5, true]]})", "",
         [](P p) { EXPECT_TRUE(p.sampling.logit_bias.empty()); }},
        {"logit_bias array entries", R"({"logit_bias": [[3, -1.0], [999999, 1.0], [4], [-1, 2.0]]})", "",
         [](P p) {
             // Three of the four entries are dropped without an error: 999999 and -1 are no token
             // ids of this model, and [4] has no bias.
             ASSERT_EQ(p.sampling.logit_bias.size(), 1u);
             EXPECT_EQ(p.sampling.logit_bias[0].token, 3);
         }},
        {"logit_bias as number", R"({"logit_bias": 3})", "", [](P p) { EXPECT_TRUE(p.sampling.logit_bias.empty()); }},
        {"ignore_eos appends the ban", R"({"logit_bias": [[3, 1.0]], "ignore_eos": true})", "",
         [](P p) {
             // The ban is appended behind the request's entry, so the order is token 3 and then
             // token 2.
             ASSERT_EQ(p.sampling.logit_bias.size(), 2u);
             EXPECT_EQ(p.sampling.logit_bias[1].token, 2);
             EXPECT_TRUE(p.sampling.ignore_eos);
         }},
        {"json_schema empty object", R"({"json_schema": {}})", "",
         [&](P p) {
             // An empty schema is converted as if it said that the type is object, so the output
             // is still constrained.
             EXPECT_EQ(p.sampling.grammar.type, COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT);
             EXPECT_EQ(p.sampling.grammar.text, obj_grammar);
         }},
        {"grammar wins over json_schema", R"({"json_schema": {}, "grammar": "root ::= \"a\""})", "",
         [](P p) {
             // Both the type and the text must be the user's; a leftover type from the schema
             // would have the grammar treated as an output format.
             EXPECT_EQ(p.sampling.grammar.type, COMMON_GRAMMAR_TYPE_USER);
             EXPECT_EQ(p.sampling.grammar.text, "root ::= \"a\"");
         }},
        {"null grammar keeps the schema", R"({"json_schema": {}, "grammar": null})", "",
         [&](P p) {
             // Null counts as an absent key here too, so it must not displace the grammar made
             // from the schema.
             EXPECT_EQ(p.sampling.grammar.type, COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT);
             EXPECT_EQ(p.sampling.grammar.text, obj_grammar);
         }},
        {"grammar_type tool_calls", R"({"grammar": "root ::= \"a\"", "grammar_type": "tool_calls"})", "",
         [](P p) { EXPECT_EQ(p.sampling.grammar.type, COMMON_GRAMMAR_TYPE_TOOL_CALLS); }},
        {"empty grammar changes nothing", R"({"grammar": ""})", "",
         [](P p) { EXPECT_EQ(p.sampling.grammar.type, COMMON_GRAMMAR_TYPE_NONE); }},
        {"unconvertible schema", R"({"json_schema": {"type": "object", "properties": 3}})",
         "Field 'json_schema': \"json_schema\": ", nullptr},
        {"schema refused at conversion, naming the limit", wide_schema.c_str(),
         "Field 'json_schema': \"json_schema\": JSON schema object has more than 4096 optional properties "
         "(additional properties count as one)",
         nullptr},
        {"sampler letters", R"({"samplers": "kpt"})", "",
         [](P p) {
             // The order of the letters is the order of the samplers, so "kpt" runs top-k, then
             // top-p, then temperature.
             EXPECT_EQ(p.sampling.samplers,
                       (std::vector<common_sampler_type>{COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TOP_P,
                                                         COMMON_SAMPLER_TYPE_TEMPERATURE}));
         }},
        {"unknown sampler letters skipped", R"({"samplers": "kqz"})", "",
         [](P p) { EXPECT_EQ(p.sampling.samplers, std::vector<common_sampler_type>{COMMON_SAMPLER_TYPE_TOP_K}); }},
        {"sampler names", R"({"samplers": ["min_p", "nope"]})", "",
         [](P p) { EXPECT_EQ(p.sampling.samplers, std::vector<common_sampler_type>{COMMON_SAMPLER_TYPE_MIN_P}); }},
        {"stream_options object", R"({"stream_options": {"include_usage": true}})", "",
         [](P p) { EXPECT_TRUE(p.include_usage); }},
        {"stream_options not an object", R"({"stream_options": true})", "", [](P p) { EXPECT_FALSE(p.include_usage); }},
        {"nested failure names the child", R"({"stream_options": {"include_usage": 3}})",
         "Field 'include_usage': [json.exception.type_error.302] type must be boolean, but is number", nullptr},
        {"echo as string", R"({"echo": "yes"})",
         "Field 'echo': [json.exception.type_error.302] type must be boolean, but is string", nullptr},
        {"echo true", R"({"echo": true})", "", nullptr},
        {"end tag while end tags is null", R"({"reasoning_budget_end_tags": null, "reasoning_budget_end_tag": "ok"})",
         "", [](P p) { EXPECT_TRUE(p.sampling.reasoning_budget_end.empty()); }},
        {"end tags and message", R"({"reasoning_budget_end_tags": ["ok", ""], "reasoning_budget_message": "n"})", "",
         [](P p) {
             // The empty tag is dropped, leaving one end sequence out of two.
             ASSERT_EQ(p.sampling.reasoning_budget_end.size(), 1u);
             // The forced sequence holds the message as well as the end tag; "n" is one token in
             // this vocabulary, hence the 1.
             EXPECT_EQ(p.sampling.reasoning_budget_forced.size(), p.sampling.reasoning_budget_end[0].size() + 1);
         }},
        {"unknown reasoning format", R"({"reasoning_format": "loud"})",
         "Field 'reasoning_format': Unknown reasoning format: loud", nullptr},
        {"reasoning format", R"({"reasoning_format": "auto"})", "", [](P p) { EXPECT_EQ(p.reasoning_format, 1); }},
        {"lora not an array", R"({"lora": {"id": 0}})",
         "Field 'lora': Error: 'lora' must be an array of objects with 'id' and 'scale' fields", nullptr},
        {"lazy grammar without triggers", R"({"grammar_lazy": true, "grammar_triggers": []})",
         "Field 'grammar_triggers': Error: no triggers set for lazy grammar!", nullptr},
        {"response_fields of the wrong type", R"({"response_fields": 3})", "",
         [](P p) { EXPECT_TRUE(p.response_fields.empty()); }},
        {"server defaults", R"({})", "",
         [](P p) {
             // An empty request takes over the server's stop words, seed and logit bias.
             EXPECT_EQ(p.stop, std::vector<std::string>{"STOP"});
             EXPECT_EQ(p.sampling.seed, 7u);
             EXPECT_EQ(p.sampling.logit_bias.size(), 1u);
         }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // A non-empty `error` selects the refusal branch, where being accepted counts as the
        // failure.
        if (*c.error != '\0') {
            try {
                eval(c.body);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument & e) {
                // Position 0 makes `rfind` a prefix test. The whole text is compared below, except
                // for the schema that cannot be converted, where the end of the message is the
                // converter's own wording.
                EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
                if (std::string(c.name) != "unconvertible schema") {
                    EXPECT_EQ(std::string(e.what()), c.error);
                }
            }
        } else {
            // Declared outside the macro so that the value is still in scope when the check looks
            // at it.
            server_task_params p;
            ASSERT_NO_THROW(p = eval(c.body));
            if (c.check) {
                c.check(p);
            }
        }
    }
}

TEST_F(Schema, SchemaHasAllFieldsWithDescriptions) {
    common_params params = server_params();
    server_task_params target;
    const auto sc = make_cmpl_schema(params, target);
    // Changes whenever a field is added or removed, so the number has to be updated along with the
    // schema.
    EXPECT_EQ(sc.size(), 63u);   // plus one nested child: 64 fields
    for (const auto & f : sc) {
        EXPECT_FALSE(f->names.empty());
        EXPECT_FALSE(f->description.empty()) << f->names[0];
    }
}

// Every sampled output under a "json_schema" request parses and matches the schema.
TEST_F(Schema, JsonSchemaConstrainsSampling) {
    // Both keys are required and others are forbidden, so a valid output has exactly two members,
    // and "n" can be 1, 2 or 3.
    const char * schema = R"({"type": "object", "properties": {"ok": {"type": "boolean"}, "n": {"enum": [1, 2, 3]}},)"
                          R"( "required": ["ok", "n"], "additionalProperties": false})";
    // The high temperature spreads the choice over many tokens, which makes the grammar do the
    // work and keeps the outputs varied between seeds.
    server_task_params p = eval(std::string(R"({"temperature": 1.5, "json_schema": )") + schema + "}");
    ASSERT_EQ(p.sampling.grammar.type, COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT);

    // Samples until the end token (or 200 tokens); returns whether it ended and the text.
    auto generate = [&](const common_sampling_params & base, uint32_t seed, std::string & text) {
        common_sampling_params sp = base;
        sp.seed = seed;
        // Removes the bias on token 1 inherited from the server settings, which would tilt the
        // sampling.
        sp.logit_bias.clear();
        common_sampler * smpl = common_sampler_init(model_->get(), sp);
        EXPECT_NE(smpl, nullptr);
        auto ctx = model_->context();
        // Generation starts from token 1 as the only prompt.
        tarn_token last = 1;
        bool ended = false;
        // The null checks stand in the loop condition because the check above is non-fatal and
        // lets the run go on.
        for (int step = 0; smpl != nullptr && ctx && step < 200 && !ended; step++) {
            if (sampling_decode(ctx.get(), {last}) != 0) {
                break;
            }
            const tarn_token t = common_sampler_sample(smpl, ctx.get(), 0);
            // The sampler has to learn of the chosen token before the next draw, because the
            // grammar's position in the output depends on it.
            common_sampler_accept(smpl, t, true);
            // The end token closes the run and is not added to the text, which would otherwise no
            // longer parse.
            if (t == ids_.eos) {
                ended = true;
            } else {
                text += common_token_to_text(model_->vocab(), t, false);
                last = t;
            }
        }
        common_sampler_free(smpl);
        return ended;
    };

    for (uint32_t seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE(seed);
        std::string text;
        // Text cut off at 200 tokens fails here, as an unfinished object could not be expected to
        // parse.
        ASSERT_TRUE(generate(p.sampling, seed, text)) << text;
        common_json out;
        ASSERT_NO_THROW(out = common_json::parse(text)) << text;
        ASSERT_TRUE(out.is_object()) << text;
        // Two members rule out an extra key, which the schema forbids.
        EXPECT_EQ(out.size(), 2u) << text;
        ASSERT_TRUE(out.contains("ok") && out.at("ok").is_boolean()) << text;
        ASSERT_TRUE(out.contains("n") && out.at("n").is_number_integer()) << text;
        const int n = out.at("n").get<int>();
        EXPECT_TRUE(n >= 1 && n <= 3) << text;
    }
    // the same settings without the grammar: the model on its own writes no such JSON
    common_sampling_params free_sampling = p.sampling;
    // The control run: temperature and seeds stay the same and just the grammar is taken away.
    free_sampling.grammar = {};
    int n_valid = 0;
    for (uint32_t seed = 1; seed <= 12; seed++) {
        std::string text;
        generate(free_sampling, seed, text);
        try {
            // Text that does not parse throws and adds nothing. Whether the run ended is ignored,
            // since a cut-off text that happened to be a valid object should count as well.
            n_valid += common_json::parse(text).is_object() ? 1 : 0;
        } catch (const std::exception &) {
        }
    }
    // Zero objects without the grammar show that the valid outputs above are owed to the grammar
    // and not to the model.
    EXPECT_EQ(n_valid, 0);
}

// Speech requests fill two sets of parameters, `task.speech.params` and `task.params`, and the
// checks keep track of which field lands in which.
TEST(TtsSchema, DefaultsAndFields) {
    common_params params;
    params.sampling.seed = 11;
    params.sampling.top_k = 99;
    {
        server_task task;
        eval_tts_schema(params, task, common_json::parse("{}"));
        // The server's top_k of 99 is not taken over for speech, while the seed of 11 two lines
        // down is. In `task.params` the 99 stays as it was.
        EXPECT_EQ(task.speech.params.top_k, 0);
        EXPECT_FLOAT_EQ(task.speech.params.temperature, -1.0f);
        EXPECT_EQ(task.speech.params.seed, 11u);
        EXPECT_FLOAT_EQ(task.params.sampling.penalty_repeat, 1.05f);
        EXPECT_EQ(task.params.sampling.top_k, 99);
        EXPECT_EQ(task.params.n_predict, -1);
    }
    {
        server_task task;
        eval_tts_schema(params, task, common_json::parse(R"({"top_p": 3.0, "seed": -1, "max_tokens": 40, "stream": true,
                                                "flow_steps": 8, "repeat_penalty": 1.2})"));
        // Out of range, but clamped: 3.0 becomes 1.0. "flow_steps" is strict instead, and the last
        // block expects a refusal for 2000.
        EXPECT_FLOAT_EQ(task.speech.params.top_p, 1.0f);
        // As with completions, -1 wraps to the largest unsigned value, here replacing the server's
        // seed of 11.
        EXPECT_EQ(task.speech.params.seed, 4294967295u);
        EXPECT_EQ(task.params.n_predict, 40);
        EXPECT_TRUE(task.params.stream);
        EXPECT_EQ(task.speech.params.flow_steps, 8);
        // "repeat_penalty" is stored with the completion sampling settings, not with the speech
        // ones, and replaces the 1.05 seen in the first block.
        EXPECT_FLOAT_EQ(task.params.sampling.penalty_repeat, 1.2f);
    }
    server_task task;
    try {
        eval_tts_schema(params, task, common_json::parse(R"({"flow_steps": 2000})"));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument & e) {
        // The whole message is compared, so it must name the field, both bounds and the value
        // received.
        EXPECT_STREQ(e.what(), "Field 'flow_steps': Value must be between 0 <= value <= 1024, but got 2000");
    }
}
