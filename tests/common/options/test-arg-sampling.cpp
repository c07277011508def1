// The sampling option rows: sampler order, seed, sampler settings with the bits that mark a user's
// choice, DRY breakers, logit biases, grammars and JSON schemas, given to a program that parses
// like the server; the grammar made from a JSON schema is checked with the grammar matcher.
#include "options/arg.h"
#include "arg-cases.h"
#include "base/json.h"
#include "sampling/tarn-grammar.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

using tarn_test::arg_case;
using tarn_test::arg_error;
using tarn_test::run_arg_cases;

namespace {

// Builds the expected piece of the record with the bits as a decimal number: flags(0x40) gives
// "user_set_flags":64 and a comma. The comma stops 6 from matching 64.
std::string flags(uint64_t bits) { return "\"user_set_flags\":" + std::to_string(bits) + ","; }
// An empty list gives [] and so demands that no sampler is left.
std::string samplers(const std::string & list) { return "\"samplers\":[" + list + "],"; }
std::string breakers(const std::string & list) { return "\"dry_sequence_breakers\":[" + list + "],"; }
std::string bias(const std::string & list) { return "\"logit_bias\":[" + list + "],"; }

// Shared by the four rows that combine --ignore-eos with a grammar or a schema, since the text
// does not depend on their order.
const std::string ignore_eos_error = "error: --ignore-eos is not supported with --grammar or --json-schema\n";

struct temp_file {
    std::string path;
    explicit temp_file(const std::string & content) {
        char tmpl[] = "/tmp/arg-sampling-XXXXXX";
        // mkstemp creates the file and writes the final name into tmpl, so the path is copied only
        // afterwards.
        const int fd = mkstemp(tmpl);
        // The descriptor is not needed, because the content is written through a stream opened by
        // name; leaving it open would leak it.
        close(fd);
        path = tmpl;
        // The temporary stream is flushed and closed at the end of this statement, so the child
        // finds the complete content.
        std::ofstream(path, std::ios::binary) << content;
    }
    ~temp_file() { std::remove(path.c_str()); }
};

// Lets a unique_ptr release the grammar through the library's own function, also when
// grammar_accepts leaves by an exception.
struct grammar_deleter {
    void operator()(tarn_grammar * g) const { tarn_grammar_free(g); }
};

// Feeds the whole input as the text of a single token, so no model or vocabulary is needed. The
// result is true only if the text fits and the grammar is finished: a mere beginning such as {"n":
// 12 gives false.
bool grammar_accepts(const std::string & grammar_text, const std::string & input) {
    std::unique_ptr<tarn_grammar, grammar_deleter> g(
        tarn_grammar_init(nullptr, grammar_text.c_str(), "root", false, nullptr, 0, nullptr, 0));
    if (!g) {
        // A grammar that does not parse throws instead of returning false, because false would
        // look like a correct refusal in the EXPECT_FALSE checks.
        throw std::runtime_error("grammar does not parse");
    }
    try {
        // A text that does not fit is reported by an exception, which is turned into false here.
        tarn_grammar_accept_token(*g, TARN_TOKEN_NULL, input);
    } catch (const std::exception &) {
        return false;
    }
    return tarn_grammar_is_complete(*g);
}

}   // namespace

TEST(ArgSampling, SamplerOrderAndSeed) {
    // Names are matched without regard to case, and a dash works like an underscore; letters keep
    // their case, so "KT" matches nothing and only warns. The two "KT" rows check one warning
    // each. Choosing by name sets user bit 1, choosing by letter sets none, and an unknown name
    // leaves an empty list but still sets the bit. A seed of -1 wraps to 4294967295, the largest
    // 32-bit value, while 4294967296 is one too many.
    run_arg_cases({
        {{"--samplers", "top_k;temp"}, {samplers("2,7"), flags(1)}},
        {{"--samplers", "Top-K;MIN_P"}, {samplers("2,4"), flags(1)}},
        {{"--samplers", "foo"}, {samplers(""), flags(1)}, "unable to match sampler by name 'foo'"},
        {{"--sampler-seq", "kt"}, {samplers("2,7"), flags(0)}},
        {{"--sampling-seq", "KT"}, {samplers(""), flags(0)}, "unable to match sampler by char 'K'"},
        {{"--sampling-seq", "KT"}, {samplers("")}, "unable to match sampler by char 'T'"},
        {{"--seed", "-1"}, {"\"seed\":4294967295,"}},
        {{"-s", "42"}, {"\"seed\":42,"}},
        {{"--seed", "4294967296"}, {}, arg_error("--seed", "stoul argument out of range")},
        {{"--seed", "abc"}, {}, arg_error("--seed", "invalid stoul argument")},
    });
}

TEST(ArgSampling, SettingsAndUserBits) {
    // A negative temperature becomes 0. The eight bits of the long row add up to 0xE3E, printed as
    // 3646, so a missing or additional bit fails it. --repeat-last-n can raise n_prev but not
    // lower it: 128 lifts it from 64, 10 leaves it at 64. A --dry-base of 0.5 is ignored and the
    // default 1.75 stays, while 3 is taken. Infinity and NaN parse as valid floats, so the
    // penalties need their own check with its own message.
    run_arg_cases({
        {{"--temp", "-0.5"}, {"\"temp\":0,", flags(0x40)}},
        {{"--temperature", "x"}, {}, arg_error("--temperature", "invalid stof argument")},
        {{"--temp", "1e99"}, {}, arg_error("--temp", "stof argument out of range")},
        {{"--top-k", "5", "--top-p", "0.5", "--min-p", "0.25", "--xtc-probability", "0.5", "--xtc-threshold", "0.25",
          "--mirostat", "2", "--mirostat-lr", "0.5", "--mirostat-ent", "3"},
         {"\"top_k\":5,\"top_p\":0.5,\"min_p\":0.25,\"xtc_probability\":0.5,\"xtc_threshold\":0.25,",
          "\"mirostat\":2,\"top_n_sigma\":-1,\"mirostat_tau\":3,\"mirostat_eta\":0.5,",
          flags(0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x200 | 0x400 | 0x800)}},
        // rows without a user bit
        {{"--top-n-sigma", "2", "--typical-p", "0.5", "--dynatemp-range", "0.5", "--dynatemp-exp", "2",
          "--dry-multiplier", "0.5", "--dry-allowed-length", "3", "--adaptive-target", "0.5", "--adaptive-decay", "0.5",
          "--frequency-penalty", "0.5"},
         {"\"typ_p\":0.5,", "\"dynatemp_range\":0.5,\"dynatemp_exponent\":2,", "\"penalty_freq\":0.5,",
          "\"dry_multiplier\":0.5,", "\"dry_allowed_length\":3,", "\"adaptive_target\":0.5,\"adaptive_decay\":0.5,",
          "\"top_n_sigma\":2,", flags(0)}},
        {{"--repeat-last-n", "-1"}, {}, arg_error("--repeat-last-n", "error: invalid repeat-last-n = -1\n")},
        {{"--repeat-last-n", "128"}, {"\"n_prev\":128,", "\"penalty_last_n\":128,", flags(0x80)}},
        {{"--repeat-last-n", "10"}, {"\"n_prev\":64,", "\"penalty_last_n\":10,", flags(0x80)}},
        {{"--repeat-penalty", "1.5"}, {"\"penalty_repeat\":1.5,", flags(0x100)}},
        {{"--repeat-penalty", "0"}, {}, "error: repeat-penalty must be finite and greater than 0\n"},
        {{"--repeat-penalty", "-1"}, {}, "error: repeat-penalty must be finite and greater than 0\n"},
        {{"--repeat-penalty", "inf"}, {}, "error: repeat-penalty must be finite and greater than 0\n"},
        {{"--repeat-penalty", "nan"}, {}, "error: repeat-penalty must be finite and greater than 0\n"},
        {{"--presence-penalty", "-2"}, {"\"penalty_present\":-2,"}},
        {{"--presence-penalty", "inf"}, {}, "error: presence-penalty must be finite\n"},
        {{"--frequency-penalty", "nan"}, {}, "error: frequency-penalty must be finite\n"},
        {{"--no-penalize-prompt"}, {"\"penalize_prompt\":false,"}},
        {{"--dry-base", "0.5"}, {"\"dry_base\":1.75,"}},
        {{"--dry-base", "3"}, {"\"dry_base\":3,"}},
        {{"--dry-penalty-last-n", "-1"}, {}, "error: invalid dry-penalty-last-n = -1\n"},
        {{"--dry-penalty-last-n", "0"}, {"\"dry_penalty_last_n\":0,"}},
        {{"-bs"}, {"\"backend_sampling\":true}"}},
    });
}

TEST(ArgSampling, DryBreakersAndLogitBias) {
    // The first breaker removes the defaults and later ones are appended; "none" removes them and
    // adds nothing. A bias is a token number, a sign and a value: "15043-1" gives -1 for token
    // 15043, and the spaces in "7 + 0.5" are allowed. A different sign, or a missing or unreadable
    // number, refuses the argument.
    run_arg_cases({
        {{"--dry-sequence-breaker", "x"}, {breakers("\"x\"")}},
        {{"--dry-sequence-breaker", "x", "--dry-sequence-breaker", "y"}, {breakers("\"x\",\"y\"")}},
        {{"--dry-sequence-breaker", "none"}, {breakers("")}},
        {{"--dry-sequence-breaker", "none", "--dry-sequence-breaker", "y"}, {breakers("\"y\"")}},
        {{"--dry-sequence-breaker", "a\\nb"}, {breakers("\"a\\nb\"")}},   // escapes processed after parsing
        {{"-l", "15043+1"}, {bias("{\"token\":15043,\"bias\":1}")}},
        {{"-l", "15043-1", "--logit-bias", "7 + 0.5"},
         {bias("{\"token\":15043,\"bias\":-1},{\"token\":7,\"bias\":0.5}")}},
        {{"-l", "15043"}, {}, arg_error("-l", "invalid input format")},
        {{"-l", "abc+1"}, {}, arg_error("-l", "invalid input format")},
        {{"-l", "15043*2"}, {}, arg_error("-l", "invalid input format")},
        {{"-l", "15043+x"}, {}, arg_error("-l", "invalid input format")},
    });
}

// A preset or configuration applied to a fresh record replaces that record's default breakers;
// the flag that says the defaults were replaced does not leak from one parse to the next.
TEST(ArgSampling, EachParseReplacesTheDefaultBreakers) {
    // Applies one breaker to the record passed in, which need not be the one the table was built
    // with. The value is taken by copy because argv needs writable characters that live until the
    // call returns.
    auto apply = [](common_options_context & ctx, common_params & record, std::string value) {
        std::string prog = "prog", name = "--dry-sequence-breaker";
        char * argv[] = {&prog[0], &name[0], &value[0]};
        common_params_apply_argv(3, argv, common_options_lookup(ctx), record);
    };
    common_params first;
    common_options_context ctx1 = common_options_build(first, COMMON_PROGRAM_SERVER, nullptr);
    apply(ctx1, first, "x");
    // The second use on the same record must add to "x" and not clear the list again.
    apply(ctx1, first, "y");
    EXPECT_EQ(first.sampling.dry_sequence_breakers, (std::vector<std::string>{"x", "y"}));

    common_params fresh;   // same table, another record
    // The table has already replaced defaults once, for another record. This one still holds its
    // own defaults, so they must go too, leaving just "z".
    apply(ctx1, fresh, "z");
    EXPECT_EQ(fresh.sampling.dry_sequence_breakers, (std::vector<std::string>{"z"}));

    common_params second;   // a new parse
    // A table built anew has to start without knowledge of the earlier replacements.
    common_options_context ctx2 = common_options_build(second, COMMON_PROGRAM_SERVER, nullptr);
    apply(ctx2, second, "w");
    EXPECT_EQ(second.sampling.dry_sequence_breakers, (std::vector<std::string>{"w"}));
}

TEST(ArgSampling, GrammarsAndSchemas) {
    // Both files have to exist until the children have run; as locals they are removed when the
    // test ends.
    const temp_file grammar_file("root ::= \"yes\"\n");
    const temp_file schema_file("{\"type\": \"integer\"}");
    // Type 1 is a grammar given as text, type 2 one made from a schema, and the later option
    // replaces the earlier. The last four rows give --ignore-eos before and after its counterpart:
    // both orders are refused, since the check looks at the finished record. Even the empty schema
    // {} counts as a grammar there.
    run_arg_cases({
        {{"--grammar", "root ::= \"a\"", "--json-schema", "{\"type\": \"object\"}"}, {"\"grammar\":{\"type\":2,"}},
        {{"--json-schema", "{\"type\": \"object\"}", "--grammar", "root ::= \"a\""},
         {"\"grammar\":{\"type\":1,\"text\":\"root ::= \\\"a\\\"\"}"}},
        {{"--grammar-file", grammar_file.path}, {"\"grammar\":{\"type\":1,\"text\":\"root ::= \\\"yes\\\"\\n\"}"}},
        {{"--grammar-file", "/nonexistent/g.nbnf"}, {}, "error: failed to open file '/nonexistent/g.nbnf'\n"},
        {{"-jf", schema_file.path}, {"\"grammar\":{\"type\":2,"}},
        {{"-jf", "/nonexistent/s.json"}, {}, "error: failed to open file '/nonexistent/s.json'\n"},
        {{"--json-schema", "{not json"},
         {},
         "error while handling argument \"--json-schema\": [json.exception.parse_error"},
        {{"--ignore-eos"}, {"\"ignore_eos\":true,"}},
        {{"--ignore-eos", "--grammar", "root ::= \"a\""}, {}, ignore_eos_error},
        {{"--grammar", "root ::= \"a\"", "--ignore-eos"}, {}, ignore_eos_error},
        {{"--ignore-eos", "-j", "{}"}, {}, ignore_eos_error},
        {{"-j", "{}", "--ignore-eos"}, {}, ignore_eos_error},
    });
}

TEST(ArgSampling, JsonSchemaGrammarMatchesInstances) {
    const auto r = tarn_test::run_arg_parse(
        {"--json-schema",
         R"({"type": "object", "properties": {"n": {"type": "integer"}, "s": {"type": "string"}}, "required": ["n"], "additionalProperties": false})"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Standard output holds the record as one JSON document, so the generated grammar can be taken
    // out of it and tried on real inputs.
    const common_json record = common_json::parse(r.out);
    const auto & grammar = record["sampling"]["grammar"];
    // Stops here unless the grammar came from the schema, as the text would otherwise say nothing
    // about the conversion.
    ASSERT_EQ(grammar["type"].get<int>(), 2);
    const std::string text = grammar["text"].get<std::string>();
    // Both properties are present with the right types; the next input leaves out "s", which is
    // not listed as required.
    EXPECT_TRUE(grammar_accepts(text, R"({"n": 12, "s": "x"})")) << text;
    EXPECT_TRUE(grammar_accepts(text, R"({"n": -3})")) << text;
    // A quoted 12 is a string and not an integer, and the input after it lacks the required "n".
    EXPECT_FALSE(grammar_accepts(text, R"({"n": "12"})")) << text;
    EXPECT_FALSE(grammar_accepts(text, R"({"s": "x"})")) << text;
}
