// Request text holding a byte that the model's vocabulary has no token for, through the running
// server program on tiny SPM models (the tokenizer that spells what it has no token for as byte
// tokens) that lack some byte tokens. The model loads with one warning naming the bytes it cannot
// spell; /tokenize, /completion and /v1/chat/completions answer such text with the error naming
// the byte, and the same server goes on answering text it can spell. A token id outside the
// vocabulary is refused with the id named the same way.
#include "base/json.h"
#include "server-program-client.h"
#include "server-program-model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char * const CHATML =
    "{% for m in messages %}<|im_start|>{{ m['role'] }}\n{{ m['content'] }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// The same turns with an arrow (E2 86 92) of the template's own between role and content.
const char * const ARROW_CHAT =
    "{% for m in messages %}<|im_start|>{{ m['role'] }} \xE2\x86\x92 {{ m['content'] }}<|im_end|>\n{% endfor %}"
    "{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// The program on a model of the recipe, written to a folder of its own.
struct served_model {
    explicit served_model(const tarn_test::server_program_spm_recipe & recipe) :
        model(tarn_test::write_server_program_spm_model(dir, recipe)),
        srv(TARN_SERVER_BIN, {"-m", model, "--host", "127.0.0.1", "--port", "0", "-c", "2048", "-np", "1", "-t", "1",
                              "--no-warmup", "--jinja", "--seed", "1"}) {}

    bool start() { return srv.start(); }
    test_client::reply post(const std::string & target, const common_json & body) {
        return srv.post(target, body.dump());
    }

    tarn_test::model_dir dir;
    std::string model;
    tarn_test::served_program srv;
};

common_json chat_body(const std::string & content) {
    return {{"messages", common_json::array({{{"role", "user"}, {"content", content}}})}, {"max_tokens", 2}};
}

common_json tokenize_body(const std::string & text) { return {{"content", text}}; }

common_json completion_body(const std::string & text) { return {{"prompt", text}, {"n_predict", 2}}; }

// The answer to a tokenizer error: /tokenize leaves it to the route wrapper (500), the completion
// routes refuse the request's prompt (400); a chat whose template's own text fails is refused
// while the request is prepared (its role markers are tokenized), before any prompt (500).
struct error_answer {
    int status;
    const char * type;
};
const error_answer SERVER_ERROR = {500, "server_error"};
const error_answer REQUEST_ERROR = {400, "invalid_request_error"};

std::vector<bool> bytes_below(int end) {
    std::vector<bool> out(256, false);
    for (int b = 0; b < end; b++) {
        out[(size_t) b] = true;
    }
    return out;
}

struct byte_row {
    const char * name;
    tarn_test::server_program_spm_recipe recipe;
    std::string warning;       // the load warning's list, as "bytes 0x80-0xFF"
    std::string unspellable;   // request text holding the missing byte
    std::string chat_text;     // a chat message whose prompt holds it
    std::string byte;          // the byte named, as "0xC3"
    std::string spelled;       // request text the vocabulary can spell
    bool in_template;          // the byte is in the chat template's own text: no chat is spelled
};

std::vector<byte_row> byte_rows() {
    std::vector<byte_row> rows;
    {
        byte_row r{"byte tokens up to 0x7F, an accented letter",
                   {},
                   "bytes 0x80-0xFF",
                   "caf\xC3\xA9",
                   "caf\xC3\xA9",
                   "0xC3",
                   "cafe",
                   false};
        r.recipe.byte_tokens = bytes_below(0x80);
        r.recipe.chat_template = CHATML;
        rows.push_back(r);
    }
    {
        byte_row r{"byte tokens up to 0x7F, the chat template's own text",
                   {},
                   "bytes 0x80-0xFF",
                   "a \xE2\x86\x92 b",
                   "cafe",
                   "0xE2",
                   "cafe",
                   true};
        r.recipe.byte_tokens = bytes_below(0x80);
        r.recipe.chat_template = ARROW_CHAT;
        rows.push_back(r);
    }
    {
        // no token for the space marker U+2581 alone: a word after a space that has no token of
        // its own with the marker falls back to the marker's bytes
        byte_row r{"no token for the space marker, a capital after a space",
                   {},
                   "bytes 0x80-0xFF",
                   "say Hi",
                   "say Hi",
                   "0xE2",
                   "say a",
                   false};
        r.recipe.byte_tokens = bytes_below(0x80);
        r.recipe.add_space_prefix = false;
        r.recipe.words = {"\xE2\x96\x81"
                          "a",
                          "assistant"};
        r.recipe.chat_template = CHATML;
        rows.push_back(r);
    }
    {
        byte_row r{"one byte token missing", {}, "byte 0x7E", "a~b", "a~b", "0x7E", "a-b", false};
        r.recipe.byte_tokens[0x7E] = false;
        r.recipe.chat_template = CHATML;
        rows.push_back(r);
    }
    return rows;
}

TEST(ServerVocabBytes, UnspellableByteIsNamedAndTheServerGoesOn) {
    for (const byte_row & row : byte_rows()) {
        SCOPED_TRACE(row.name);
        served_model srv(row.recipe);
        ASSERT_TRUE(srv.start()) << srv.srv.p.err_text;
        const std::string warning = "the model's vocabulary has no token for " + row.warning + "; text holding " +
                                    (row.warning.rfind("bytes ", 0) == 0 ? "them" : "it") + " cannot be tokenized\n";
        EXPECT_NE(srv.srv.p.err_text.find(warning), std::string::npos) << srv.srv.p.err_text;
        const std::string message = "the model's vocabulary has no token for byte " + row.byte;
        const error_answer chat_error = row.in_template ? SERVER_ERROR : REQUEST_ERROR;

        struct request {
            const char * target;
            common_json body;
            error_answer error;   // status 200 when the text is spelled
        };
        const std::vector<request> refused = {
            {"/tokenize", tokenize_body(row.unspellable), SERVER_ERROR},
            {"/completion", completion_body(row.unspellable), REQUEST_ERROR},
            {"/v1/chat/completions", chat_body(row.chat_text), chat_error},
        };
        for (const request & rq : refused) {
            SCOPED_TRACE(rq.target);
            const test_client::reply r = srv.post(rq.target, rq.body);
            ASSERT_EQ(r.status, rq.error.status) << r.body;
            const common_json error = common_json::parse(r.body).at("error");
            EXPECT_EQ(error.value("message", ""), message) << r.body;
            EXPECT_EQ(error.value("code", 0), rq.error.status) << r.body;
            EXPECT_EQ(error.value("type", ""), rq.error.type) << r.body;
        }

        // the same server answers what its vocabulary can spell
        const std::vector<request> spelled = {
            {"/tokenize", tokenize_body(row.spelled), {200, ""}},
            {"/completion", completion_body(row.spelled), {200, ""}},
            {"/v1/chat/completions", chat_body(row.spelled), row.in_template ? chat_error : error_answer{200, ""}},
        };
        for (const request & rq : spelled) {
            SCOPED_TRACE(std::string(rq.target) + ", spelled");
            const test_client::reply r = srv.post(rq.target, rq.body);
            ASSERT_EQ(r.status, rq.error.status) << r.body;
            const common_json j = common_json::parse(r.body);
            if (rq.error.status != 200) {
                EXPECT_EQ(j.at("error").value("message", ""), message) << r.body;
                continue;
            }
            EXPECT_FALSE(j.contains("error")) << r.body;
            if (std::string(rq.target) == "/tokenize") {
                EXPECT_FALSE(j.at("tokens").empty()) << r.body;
            } else if (std::string(rq.target) == "/completion") {
                EXPECT_EQ(j.value("tokens_predicted", 0), 2) << r.body;
            } else {
                EXPECT_EQ(j.at("usage").value("completion_tokens", 0), 2) << r.body;
            }
        }
    }
}

TEST(ServerVocabBytes, TokenIdOutsideTheVocabularyIsNamed) {
    tarn_test::server_program_spm_recipe recipe;
    // <unk> <s> </s>, the two chat markers, 256 byte tokens and the four words
    const int n_tokens = 3 + 2 + 256 + 4;
    served_model srv(recipe);
    ASSERT_TRUE(srv.start()) << srv.srv.p.err_text;
    const std::string message =
        "the model's vocabulary has no token with id 5000 (it has " + std::to_string(n_tokens) + " tokens)";
    struct id_request {
        const char * target;
        common_json body;
    };
    const std::vector<id_request> requests = {
        {"/detokenize", {{"tokens", {5, 5000}}}},
        // ids mixed into the content pass to the output, whose pieces are then looked up
        {"/tokenize", {{"content", {"a", 5000}}, {"with_pieces", true}}},
    };
    for (const id_request & rq : requests) {
        SCOPED_TRACE(rq.target);
        const test_client::reply r = srv.post(rq.target, rq.body);
        ASSERT_EQ(r.status, 500) << r.body;
        const common_json error = common_json::parse(r.body).at("error");
        EXPECT_EQ(error.value("message", ""), message) << r.body;
        EXPECT_EQ(error.value("type", ""), "server_error") << r.body;
    }
    const test_client::reply ok = srv.post("/detokenize", {{"tokens", {n_tokens - 1}}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(common_json::parse(ok.body).value("content", ""), " assistant") << ok.body;
}

}   // namespace
