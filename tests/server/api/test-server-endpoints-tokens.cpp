// The tokenizer and chat-template routes on a tiny model: seeded round trips, pieces, special
// text, mixed content, empty and non-object bodies, failures that leave the server usable, and
// a rendered prompt carrying the media marker.
#include "chat/chat-templates.h"
#include "base/server-common.h"
#include "server-handler-drive.h"
#include "api/server-routes.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The ids stay at -1 until spec() fills them in.
struct ids {
    tarn_token bos = -1, a = -1, b = -1, c = -1, byte0 = -1;
};

// Builds the vocabulary and reports the ids through `t`. Only a, b and c have text tokens of their
// own, so other characters fall back to byte tokens, where byte value v has the id byte0 + v.
sampling_model_spec spec(ids & t) {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    t.bos = s.add("<s>", SAMPLING_TOKEN_CONTROL);
    s.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    t.a = s.add("a");
    t.b = s.add("b");
    t.c = s.add("c");
    t.byte0 = s.add_bytes();
    return s;
}

class TokenRoutes : public ::testing::Test {
protected:
    // Must stay above `model`, whose initializer calls spec(t) and writes here. Members are
    // initialized in declaration order, so if this came later its defaults would overwrite the ids
    // with -1.
    ids t;
    tarn_test::server_tiny_model model{spec(t)};
    std::unique_ptr<server_context> ctx = server_context_create();
    common_params params;
    // Declared after the params and context it is built from, so it is destroyed before them.
    std::unique_ptr<server_routes> routes;
    common_chat_templates_ptr tmpls;

    void SetUp() override {
        ctx->vocab = model.vocab();
        // The template is named explicitly and no model is passed, so rendering does not depend on
        // the tiny model.
        tmpls = common_chat_templates_init(nullptr, "chatml");
        ctx->chat_options.tmpls = tmpls.get();
        ctx->chat_options.use_jinja = true;
        ctx->chat_options.allow_image = true;
        ctx->chat_options.force_pure_content = true;
        routes = std::make_unique<server_routes>(params, *ctx);
    }
    // The context holds a raw pointer to templates owned by `tmpls`, which is destroyed before
    // `ctx`; clearing it keeps the context from holding a dangling pointer.
    void TearDown() override { ctx->chat_options.tmpls = nullptr; }

    // Looks at the body only, not at the status; a handler that throws makes the calling test
    // fail.
    common_json call(const server_routes::handler_t & h, const std::string & body) {
        handler_request r({}, {}, body);
        return common_json::parse(tarn_test::drive_response(h(r.req)));
    }
    common_json tokenize(const common_json & body) { return call(routes->post_tokenize, body.dump()); }
    std::string detokenize(const common_json & tokens) {
        return call(routes->post_detokenize, common_json{{"tokens", tokens}}.dump()).at("content").get<std::string>();
    }
};

TEST_F(TokenRoutes, SeededTextsRoundTrip) {
    // Mixes letters with their own token, one without, characters of two and three bytes, and the
    // text of a control token.
    const std::vector<std::string> alphabet = {"a", "b", "c", "x", "\xC3\xA9", "\xE2\x82\xAC", "<s>"};
    // The engine's sequence is fixed by the standard, and the plain remainder avoids
    // library-specific distributions, so the same texts come up on every platform. A text has 0 to
    // 11 pieces, so it may be empty.
    std::mt19937 rng(7);
    for (int i = 0; i < 100; ++i) {
        std::string text;
        const int n = (int) (rng() % 12);
        for (int k = 0; k < n; ++k) {
            text += alphabet[rng() % alphabet.size()];
        }
        const auto out = tokenize({{"content", text}});
        EXPECT_EQ(detokenize(out.at("tokens")), text) << text;
    }
}

TEST_F(TokenRoutes, Cases) {
    EXPECT_EQ(tokenize({{"content", "abc"}}).at("tokens"), common_json({t.a, t.b, t.c}));
    // mixed content keeps the ids around the text's tokens, unchecked
    EXPECT_EQ(tokenize({{"content", {1, "ab", 2}}}).at("tokens"), common_json({1, t.a, t.b, 2}));
    EXPECT_EQ(tokenize({{"content", {123456}}}).at("tokens"), common_json({123456}));
    // special text: one control token, or plain bytes when not parsed
    EXPECT_EQ(tokenize({{"content", "<s>"}}).at("tokens"), common_json({t.bos}));
    const auto plain = tokenize({{"content", "<s>"}, {"parse_special", false}}).at("tokens");
    // Without special parsing the three characters go in as ordinary text, so there is more than
    // one token and none of them is the control token.
    EXPECT_GT(plain.size(), 1u);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), common_json(t.bos)), 0);
    // a wrongly typed flag keeps its default
    EXPECT_EQ(tokenize({{"content", "<s>"}, {"parse_special", "no"}}).at("tokens"), common_json({t.bos}));
    // The expected difference follows the context's own flag, so this holds whether or not the
    // vocabulary asks for a leading token.
    EXPECT_EQ(tokenize({{"content", "ab"}, {"add_special", true}}).at("tokens").size(),
              tokenize({{"content", "ab"}}).at("tokens").size() + (ctx->add_bos_token ? 1 : 0));
    // pieces: a first byte of a two-byte character is an array, ASCII a string
    const auto pieces = tokenize({{"content", "a\xC3\xA9"}, {"with_pieces", true}}).at("tokens");
    // One token for "a" and one for each of the two bytes of the accented letter.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], common_json({{"id", t.a}, {"piece", "a"}}));
    EXPECT_EQ(pieces[1], common_json({{"id", t.byte0 + 0xC3}, {"piece", {0xC3}}}));
    // The second byte is not valid UTF-8 by itself either, so it is also given as an array of byte
    // values.
    EXPECT_EQ(pieces[2].at("piece"), common_json({0xA9}));
}

TEST_F(TokenRoutes, EmptyAndNonObjectBodies) {
    // Anything that parses but has no "content" or "tokens" field counts as empty input, even if
    // it is not an object. Only text that is not JSON throws.
    for (const char * body : {"{}", "[1,2]", "\"text\"", "3"}) {
        EXPECT_EQ(call(routes->post_tokenize, body), common_json({{"tokens", common_json::array()}})) << body;
        EXPECT_EQ(call(routes->post_detokenize, body), common_json({{"content", ""}})) << body;
    }
    handler_request bad({}, {}, "{not json");
    EXPECT_ANY_THROW(routes->post_tokenize(bad.req));
}

TEST_F(TokenRoutes, UnknownIdsFailAndTheServerGoesOn) {
    // An unknown id passes through when only ids are returned, but here its text is needed for the
    // piece, so the call fails. Detokenizing needs the text too.
    handler_request with_pieces({}, {}, common_json{{"content", {999999}}, {"with_pieces", true}}.dump());
    EXPECT_ANY_THROW(routes->post_tokenize(with_pieces.req));
    handler_request detok({}, {}, common_json{{"tokens", {t.a, 999999}}}.dump());
    EXPECT_ANY_THROW(routes->post_detokenize(detok.req));
    handler_request not_ids({}, {}, common_json{{"tokens", "abc"}}.dump());
    EXPECT_ANY_THROW(routes->post_detokenize(not_ids.req));
    // Uses the same routes object after the three failures, to show that they left nothing behind.
    EXPECT_EQ(detokenize({t.a, t.b}), "ab");
}

TEST_F(TokenRoutes, ApplyTemplateRendersWithTheMediaMarker) {
    // Three arbitrary bytes stand in for the picture, since the answer contains just the rendered
    // prompt.
    const std::string img = "data:image/png;base64," + base64_encode((const uint8_t *) "PIX", 3, 1);
    const common_json body = {
        {"messages",
         common_json::array(
             {{{"role", "user"},
               {"content", common_json::array({{{"type", "text"}, {"text", "look"}},
                                               {{"type", "image_url"}, {"image_url", {{"url", img}}}}})}}})}};
    const auto out = call(routes->post_apply_template, body.dump());
    ASSERT_EQ(out.size(), 1u);
    const std::string prompt = out.at("prompt").get<std::string>();
    EXPECT_NE(prompt.find("<|im_start|>user"), std::string::npos);
    EXPECT_NE(prompt.find("look"), std::string::npos);
    // The image part shows up in the prompt as the marker, next to the text part.
    EXPECT_NE(prompt.find(server_media_marker()), std::string::npos);
}

}   // namespace
