// Grammars at the matcher's limits through the running server program on a tiny model. A grammar
// that fails while the reply is being generated (read in more ways than the matcher keeps, or
// leaving no token of the vocabulary after its first character) ends its request with the
// caller's error: 400 "invalid_request_error" naming the reason, or that error as the last event of
// a stream that had begun; the next request on the same, only slot is answered as usual. Large
// legal schemas are answered with replies that follow them.
#include "base/json.h"
#include "json-schema-check.h"
#include "server-program-client.h"
#include "server-program-model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct failing_grammar {
    const char * name;
    std::string grammar;
    std::string reason;   // part of the error message
};

// The JSON objects of a stream's "data: " events (other events, such as "[DONE]", are skipped).
std::vector<common_json> stream_events(const std::string & body) {
    std::vector<common_json> out;
    size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const size_t end = body.find("\n\n", at);
        const std::string text = body.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
        at = end == std::string::npos ? body.size() : end + 2;
        if (!text.empty() && text[0] == '{') {
            out.push_back(common_json::parse(text));
        }
    }
    return out;
}

test_client::reply complete(int port, const common_json & body) {
    return tarn_test::ask_program(port, "POST", "/completion", body.dump());
}

class ServerGrammarLimits : public ::testing::Test {
protected:
    void SetUp() override {
        // room for a reply of 5,000 items
        tarn_test::server_program_spm_recipe recipe;
        recipe.context_length = 12288;
        model = tarn_test::write_server_program_spm_model(dir, recipe);
        srv = std::make_unique<tarn_test::served_program>(
            TARN_SERVER_BIN, std::vector<std::string>{"-m", model, "--host", "127.0.0.1", "--port", "0", "-c", "12288",
                                                      "-np", "1", "-t", "1", "--no-warmup", "--seed", "5"});
        ASSERT_TRUE(srv->start()) << srv->p.err_text;
        port = srv->port;
    }

    tarn_test::model_dir dir;
    std::string model;
    std::unique_ptr<tarn_test::served_program> srv;
    int port = 0;
};

TEST_F(ServerGrammarLimits, FailingGrammarIsTheCallersErrorAndTheSlotGoesOn) {
    const std::vector<failing_grammar> rows = {
        // plus on plus: after three a's more ways to read them than the matcher keeps; the text can
        // end only after four
        {"matcher bound reached", "root ::= [a]" + std::string(20, '+') + " [a] [a] [a] \"b\"",
         "grammar: more than 4096 parse stacks at once; the grammar is too ambiguous"},
        // after the a only a NUL character may follow, and no piece of the vocabulary holds one
        {"no token allowed", "root ::= \"a\" [\\x00]",
         "grammar: no token of the vocabulary can continue the reply here"},
    };
    for (const failing_grammar & row : rows) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (stream ? ", streamed" : ""));
            const test_client::reply r =
                complete(port, {{"prompt", "Hello"}, {"n_predict", 16}, {"grammar", row.grammar}, {"stream", stream}});
            common_json error;
            if (stream) {
                // the first token has gone out, so the stream began; its last event is the error
                ASSERT_EQ(r.status, 200) << r.body;
                const std::vector<common_json> events = stream_events(r.body);
                ASSERT_GE(events.size(), 2u) << r.body;
                EXPECT_FALSE(events.front().contains("error")) << r.body;
                ASSERT_TRUE(events.back().contains("error")) << r.body;
                error = events.back()["error"];
            } else {
                ASSERT_EQ(r.status, 400) << r.body;
                error = common_json::parse(r.body)["error"];
            }
            EXPECT_EQ(error.value("code", 0), 400) << r.body;
            EXPECT_EQ(error.value("type", ""), "invalid_request_error") << r.body;
            EXPECT_NE(error.value("message", "").find(row.reason), std::string::npos) << r.body;

            // the one slot is free again and answers a plain request
            const test_client::reply next = complete(port, {{"prompt", "Hello"}, {"n_predict", 4}, {"stream", stream}});
            ASSERT_EQ(next.status, 200) << next.body;
            if (!stream) {
                EXPECT_EQ(common_json::parse(next.body).value("tokens_predicted", 0), 4) << next.body;
            } else {
                for (const common_json & e : stream_events(next.body)) {
                    EXPECT_FALSE(e.contains("error")) << next.body;
                }
            }
        }
    }
    EXPECT_EQ(complete(port, {{"prompt", "Hello"}, {"n_predict", 2}}).status, 200);
}

TEST_F(ServerGrammarLimits, LargeSchemasAreAnswered) {
    // the closing brace and bracket and the blanks before them made unlikely, so that a reply
    // holds keys and items: by the ids of their byte tokens (after the three control tokens and
    // the two chat markers) and of the word "\u2581" after them
    const int32_t first_byte = 3 + (int32_t) tarn_test::server_program_spm_recipe().special_tokens.size();
    common_json bias = common_json::array();
    for (const unsigned char c : std::string("}] \n")) {
        bias.push_back(common_json::array({first_byte + c, -12}));
    }
    bias.push_back(common_json::array({first_byte + 256, -12}));
    common_json values = common_json::array();
    for (int i = 0; i < 10000; i++) {
        values.push_back("value-" + std::to_string(i));
    }
    common_json wide = common_json::parse(R"({"type": "object", "properties": {}, "additionalProperties": false})");
    for (int i = 0; i < 1000; i++) {
        wide["properties"]["p" + std::to_string(i)] = common_json{{"type", "boolean"}};
    }
    struct schema_row {
        const char * name;
        common_json schema;
        common_json bias;   // logit_bias of the request
        size_t n_items;     // of the reply, when it is an array or object that must reach its bound
    };
    const std::vector<schema_row> rows = {
        {"enum of 10,000 strings", common_json{{"enum", values}}, common_json::array(), 0},
        {"1,000 optional properties", wide, bias, 0},
        // the items go on until the bound leaves only the closing bracket
        {"up to 5,000 items", common_json{{"type", "array"}, {"items", {{"enum", {1, 2}}}}, {"maxItems", 5000}}, bias,
         5000},
    };
    for (const schema_row & row : rows) {
        const char * name = row.name;
        const common_json & schema = row.schema;
        SCOPED_TRACE(name);
        const test_client::reply r = complete(port, {{"prompt", "Hello"},
                                                     {"n_predict", 11000},
                                                     {"json_schema", schema},
                                                     {"seed", 7},
                                                     {"logit_bias", row.bias}});
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
        const common_json j = common_json::parse(r.body);
        const std::string content = j.value("content", "");
        // the grammar ends the reply: complete, and valid under the schema
        EXPECT_EQ(j.value("stop_type", ""), "eos") << r.body.substr(0, 2000);
        common_json value;
        ASSERT_NO_THROW(value = common_json::parse(content)) << content.substr(0, 2000);
        EXPECT_EQ(tarn_test::json_schema_violation(schema, value), "") << content.substr(0, 2000);
        if (row.n_items > 0) {
            EXPECT_EQ(value.size(), row.n_items);
        }
    }
}

}   // namespace
