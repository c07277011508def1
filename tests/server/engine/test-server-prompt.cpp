// Prompt shapes to prompt tokens, content parts to media markers, and the media marker itself.
#include "base/common-tokens.h"
#include "engine/server-chat-request.h"
#include "base/server-common.h"
#include "engine/server-media.h"
#include "server-stand-ins.h"
#include "tokenizer-fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The wording callers see when a prompt has an unusable shape. InputShapes compares it in full, so
// a change of even one character in the server's message must be made here too.
const char * SHAPES_ERROR =
    "\"prompt\" elements must be a string, a list of tokens, a JSON object containing a prompt string, or a list of "
    "mixed strings & tokens.";

// Turns an expected exception into a string, so one comparison checks both its class and its
// message. Only E gives the bare message. Another std::exception comes back with a "wrong class: "
// prefix, and a normal return gives "no error", so both fail the comparison and show what
// happened. Something thrown that is not a std::exception passes through to the test framework.
template <typename E> std::string error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const E & e) {
        return e.what();
    } catch (const std::exception & e) {
        return std::string("wrong class: ") + e.what();
    }
    return "no error";
}

std::string b64(const std::string & s) { return base64_encode((const uint8_t *) s.data(), s.size(), 1); }

// The media type is image/png even where the tests pass audio or video bytes. Those cases rely on
// the payload after the comma being decoded, not on the declared type.
std::string data_uri(const std::string & bytes) { return "data:image/png;base64," + b64(bytes); }

server_chat_parse_options all_media() {
    server_chat_parse_options o;
    o.allow_image = o.allow_audio = o.allow_video = true;
    return o;
}

// Each test gets a newly built vocabulary and media context, so a test may change them without
// affecting the next one. Tests that need no vocabulary use plain TEST suites instead.
class Prompt : public ::testing::Test {
protected:
    void SetUp() override {
        vocab = tarn_test::make_spm_vocab("hello world hello there", 4);
        // Has to be set before the reference tokens below are taken: without it the first token of
        // "hello" would be an ordinary text token, and bos would hold that instead of the start
        // token.
        vocab->pimpl->add_bos = true;   // so that add_special shows
        bos = common_text_to_tokens(vocab.get(), "hello", true, false).front();
        plain = common_text_to_tokens(vocab.get(), "hello", false, false);
        // The media context must look for the same marker the server puts into prompts, otherwise
        // the markers in the test prompts would stay ordinary text and no media chunk would be
        // made.
        mctx.marker = server_media_marker();
    }
    std::vector<tarn_token> ids(const std::string & text, bool add_special) const {
        return common_text_to_tokens(vocab.get(), text, add_special, false);
    }
    std::unique_ptr<tarn_vocab> vocab;
    tarn_token bos = 0;
    std::vector<tarn_token> plain;
    mtmd_context mctx;
};

}   // namespace

TEST(MediaMarker, FormAndStability) {
    const std::string & m = server_media_marker();
    // Compares addresses, not texts: two calls must return the same object, so a prompt built with
    // one call still matches the marker found by a later one.
    EXPECT_EQ(&m, &server_media_marker());
    // also run with the variable set to a text and to the empty string
    const char * env = std::getenv("TARN_MEDIA_MARKER");
    // A non-empty variable is taken as the marker word for word. An empty one counts as unset, so
    // the generated form is checked in that case as well.
    if (env != nullptr && env[0] != '\0') {
        EXPECT_EQ(m, env);
    } else {
        // 9 characters of opening, 32 random-looking ones and 3 of closing make 44, so the closing
        // starts at 41.
        ASSERT_EQ(m.size(), 44u);
        EXPECT_EQ(m.substr(0, 9), "<__media_");
        EXPECT_EQ(m.substr(41), "__>");
        for (char c : m.substr(9, 32)) {
            // The cast matters because std::isalnum is undefined for negative values, which a
            // plain char may hold.
            EXPECT_TRUE(std::isalnum((unsigned char) c)) << m;
        }
    }
}

// add_special affects only a string in first position. Later strings are tokenised without a start
// token, and a leading id suppresses it for the whole prompt.
TEST_F(Prompt, SpecialTokensFollowTheFirstElement) {
    ASSERT_NE(ids("hello", true), plain) << "the test vocabulary must add a start token";
    // a string then an id: the string gets the start token
    std::vector<tarn_token> expect = ids("hello", true);
    expect.push_back(7);
    EXPECT_EQ(tokenize_mixed(vocab.get(), common_json::array({"hello", 7}), true, false), expect);
    // an id first: no special token anywhere
    expect = {7};
    expect.insert(expect.end(), plain.begin(), plain.end());
    EXPECT_EQ(tokenize_mixed(vocab.get(), common_json::array({7, "hello"}), true, false), expect);
    EXPECT_EQ(tokenize_mixed(vocab.get(), "hello", true, false), ids("hello", true));
    // It is the object that makes this list unusable: a fraction among strings is accepted and
    // truncated, as the next test shows with 7.9.
    EXPECT_THROW(tokenize_mixed(vocab.get(), common_json::array({"hello", 1.5, common_json::object()}), true, false),
                 std::exception);
}

// Converting a double outside the target range to an integer is undefined in C++, so the range
// must be checked before the conversion. The values cover both signs, far out and close by: 3e9 is
// above 2147483647, and -2147483649.5 truncates to -2147483649, one below the lowest 32-bit value.
TEST_F(Prompt, MixedIdsBeyondTheIdRangeAreRefused) {
    // a fraction inside the range reads as the id it truncates to
    std::vector<tarn_token> expect = ids("hello", true);
    expect.push_back(7);
    EXPECT_EQ(tokenize_mixed(vocab.get(), common_json::parse(R"(["hello", 7.9])"), true, false), expect);
    for (const char * text :
         {R"(["hello", 1e308])", R"(["hello", -1e308])", R"(["hello", 3e9])", R"([-2147483649.5, "x"])"}) {
        SCOPED_TRACE(text);
        try {
            tokenize_mixed(vocab.get(), common_json::parse(text), true, false);
            // Reached only when the call returns normally. It records the failure without leaving
            // the loop, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "\"prompt\" token ids must be 32-bit integers");
        }
    }
}

// Tells apart one prompt from many: a list of strings gives one prompt per string, while a list
// holding any id is a single prompt.
TEST_F(Prompt, InputShapes) {
    auto prompts = [&](const common_json & p) {
        return tokenize_input_prompts(vocab.get(), nullptr, p, true, false, nullptr);
    };
    auto r = prompts("hello");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tokens, ids("hello", true));
    EXPECT_FALSE(r[0].has_mtmd);

    r = prompts(common_json::array({"hello", "world"}));
    ASSERT_EQ(r.size(), 2u);
    // Each string of the list is a prompt of its own, so the second one gets a start token too,
    // unlike a later string in a mixed list.
    EXPECT_EQ(r[1].tokens, ids("world", true));

    r = prompts(common_json::array({5, 6, 9999}));   // ids unchecked, nothing added
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tokens, (std::vector<tarn_token>{5, 6, 9999}));

    EXPECT_EQ(error_of<std::invalid_argument>([&] { prompts(common_json::array()); }), "\"prompt\" must not be empty");
    // Only the outer list must have elements. An empty list inside it is one valid prompt with
    // zero tokens.
    r = prompts(common_json::array({common_json::array()}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].tokens.empty());

    // three strings and an id: one mixed prompt
    r = prompts(common_json::array({"hello", "world", "there", 3}));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tokens.back(), 3);
    EXPECT_EQ(r[0].tokens.front(), bos);

    r = prompts(common_json{{"prompt_string", "hello"}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].tokens, ids("hello", true));

    // A bare number, an object without "prompt_string", and lists holding just a fraction or such
    // an object. The fraction is refused here although 7.9 next to a string is read as 7: without
    // a string the list must consist of integer ids.
    for (const common_json & bad :
         std::vector<common_json>{common_json(5), common_json{{"text", "x"}}, common_json::array({1.5}),
                                  common_json::array({common_json{{"text", "x"}}})}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] { prompts(bad); }), SHAPES_ERROR) << bad.dump();
    }
    // a list of strings only is many prompts, but a nested list of strings is not a prompt
    EXPECT_EQ(error_of<std::invalid_argument>([&] { prompts(common_json::array({common_json::array({"a"})})); }),
              SHAPES_ERROR);
}

TEST_F(Prompt, MultimodalObject) {
    const common_json with_media = {{"prompt_string", "a" + server_media_marker() + "b"},
                                    {"multimodal_data", common_json::array({b64("IMG1")})}};
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { parse_prompt_input(vocab.get(), nullptr, with_media, true, false, nullptr); }),
              "Multimodal data provided, but model does not support multimodal requests.");
    // The presence of "multimodal_data" decides, not its length: an empty list is refused as well
    // when there is no media context.
    const common_json empty_media = {{"prompt_string", "a"}, {"multimodal_data", common_json::array()}};
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { parse_prompt_input(vocab.get(), nullptr, empty_media, true, false, nullptr); }),
              "Multimodal data provided, but model does not support multimodal requests.");

    // add_special is off, so the first token is the letter itself and the positions below can be
    // fixed: 1 for "a", 4 for the image and 1 for "b" make 6.
    server_tokens t = parse_prompt_input(vocab.get(), &mctx, with_media, false, false, nullptr);
    EXPECT_TRUE(t.has_mtmd);
    // "a", four placeholders of the image, "b"
    ASSERT_EQ(t.tokens.size(), 6u);
    EXPECT_EQ(t.tokens[0], 'a');
    EXPECT_EQ(t.tokens[5], 'b');
    ASSERT_EQ(t.media_chunks.size(), 1u);
    // The id equals the original bytes, which shows that the base64 text was decoded before the
    // media was loaded.
    EXPECT_STREQ(mtmd_input_chunk_get_id(t.media_chunks.begin()->second.get()), "IMG1");
}

TEST_F(Prompt, MediaTokenisingFailures) {
    // Read before the first call so that the check below measures a difference and does not depend
    // on how many bitmaps other tests freed.
    const int frees = tarn_test::stand_in_bitmap_frees();
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  // Two markers for two buffers: the first loads and the second does not, so the
                  // failure happens while one bitmap is already held.
                  tokenize_prompt_with_media(&mctx, server_media_marker() + server_media_marker(),
                                             {{'O', 'K'}, {'B', 'A', 'D'}}, nullptr, false);
              }),
              "Failed to load image or audio file");
    EXPECT_EQ(tarn_test::stand_in_bitmap_frees(), frees + 1);   // the first bitmap is freed
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  tokenize_prompt_with_media(&mctx, "FAIL" + server_media_marker(), {{'O', 'K'}}, nullptr, false);
              }),
              "Failed to tokenize prompt");
    // A prompt may consist of the marker alone; it still yields one media chunk.
    server_tokens sized = tokenize_prompt_with_media(&mctx, server_media_marker(), {{'O', 'K'}}, nullptr, true);
    ASSERT_EQ(sized.media_chunks.size(), 1u);
    EXPECT_STREQ(mtmd_input_chunk_get_id(sized.media_chunks.begin()->second.get()), "");
}

// A media context does not by itself make the result multimodal: text-only content takes the plain
// text path and gets its start token, and only real media sets has_mtmd.
TEST_F(Prompt, ContentArray) {
    const server_chat_parse_options opt = all_media();
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { parse_content_array(vocab.get(), &mctx, opt, "hello", true, false, nullptr); }),
              "\"content\" must be an array");
    const common_json text_only = common_json::array({{{"type", "text"}, {"text", "hello"}}});
    server_tokens t = parse_content_array(vocab.get(), &mctx, opt, text_only, true, false, nullptr);
    EXPECT_FALSE(t.has_mtmd);
    EXPECT_EQ(t.tokens, ids("hello", true));

    const common_json with_image =
        common_json::array({{{"type", "text"}, {"text", "a"}},
                            {{"type", "image_url"}, {"image_url", {{"url", data_uri("PIX")}}}},
                            {{"type", "tool_reference"}},
                            {{"type", "text"}, {"text", "b"}}});
    t = parse_content_array(vocab.get(), &mctx, opt, with_image, true, false, nullptr);
    EXPECT_TRUE(t.has_mtmd);
    // "a", four image placeholders and "b" make six. The tool reference between them adds nothing,
    // and no start token is counted although add_special is on.
    EXPECT_EQ(t.tokens.size(), 6u);
    ASSERT_EQ(t.media_chunks.size(), 1u);
    EXPECT_STREQ(mtmd_input_chunk_get_id(t.media_chunks.begin()->second.get()), "PIX");
}

TEST_F(Prompt, TokensToText) {
    EXPECT_EQ(server_tokens_to_str(vocab.get(), ids("hello", false)), "hello");
    // The start token is written out as its special text instead of being dropped.
    EXPECT_EQ(server_tokens_to_str(vocab.get(), {bos}), common_token_to_text(vocab.get(), bos, true));
    EXPECT_EQ(server_tokens_to_str(vocab.get(), {}), "");
}

// The function edits the content in place, so the dump is taken beforehand. Unknown members such
// as "extra" and the whole tool reference must survive.
TEST(ContentParts, TextOnlyIsUnchanged) {
    common_json content = common_json::array(
        {{{"type", "text"}, {"text", "x"}, {"extra", 1}}, {{"type", "tool_reference"}, {"name", "t"}}});
    const std::string before = content.dump();
    std::vector<std::vector<uint8_t>> media;
    server_chat_content_parts(content, all_media(), media);
    EXPECT_EQ(content.dump(), before);
    EXPECT_TRUE(media.empty());
}

// Seven parts give six buffers, in part order, since the text part adds none. For audio, "data"
// wins over "url", so "not-this" must not appear; a null "data" counts as absent and the "url" is
// used.
TEST(ContentParts, MediaInOrder) {
    common_json content = common_json::array({
        {{"type", "image_url"}, {"image_url", {{"url", data_uri("one")}}}},
        {{"type", "text"}, {"text", "mid"}},
        {{"type", "image_url"}, {"image_url", {{"url", data_uri("two")}}}},
        {{"type", "input_audio"},
         {"input_audio", {{"data", b64("aud")}, {"url", data_uri("not-this")}, {"format", "wav"}}},
         {"format", "wav"}},
        {{"type", "input_audio"}, {"input_audio", {{"data", nullptr}, {"url", data_uri("by-url")}}}},
        {{"type", "video_url"}, {"video_url", {{"url", data_uri("vid")}}}, {"input_video", 1}},
        {{"type", "input_video"}, {"input_video", {{"data", b64("vid2")}}}},
    });
    std::vector<std::vector<uint8_t>> media;
    server_chat_content_parts(content, all_media(), media);
    const std::vector<std::string> expect = {"one", "two", "aud", "by-url", "vid", "vid2"};
    ASSERT_EQ(media.size(), expect.size());
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(std::string(media[i].begin(), media[i].end()), expect[i]);
    }
    // Index 1 is left out because it is the text part. Each media part loses its source members,
    // even one that does not belong to its type, such as the "input_video" carried by the
    // video_url part at index 5.
    for (size_t i : {0, 2, 3, 4, 5, 6}) {
        const auto & p = content[i];
        EXPECT_EQ(p["type"], "media_marker");
        EXPECT_EQ(p["text"], server_media_marker());
        for (const char * k : {"image_url", "input_audio", "input_video", "video_url"}) {
            EXPECT_FALSE(p.contains(k)) << i << " " << k;
        }
    }
    EXPECT_EQ(content[3]["format"], "wav");   // other members stay
    EXPECT_EQ(content[1]["text"], "mid");
}

// In the first four rows only the flag for the part's own kind is off, so a check against the
// wrong flag would let the part through. video_url and input_video share one flag.
TEST(ContentParts, Refusals) {
    struct row {
        common_json part;
        bool image, audio, video;
        std::string message;
    };
    const std::string hint =
        " input is not supported - hint: if this is unexpected, you may need to provide the mmproj";
    const std::vector<row> rows = {
        {{{"type", "image_url"}, {"image_url", {{"url", data_uri("x")}}}}, false, true, true, "image" + hint},
        {{{"type", "input_audio"}, {"input_audio", {{"data", b64("x")}}}}, true, false, true, "audio" + hint},
        {{{"type", "input_video"}, {"input_video", {{"data", b64("x")}}}}, true, true, false, "video" + hint},
        {{{"type", "video_url"}, {"video_url", {{"url", data_uri("x")}}}}, true, true, false, "video" + hint},
        {{{"text", "no type"}}, true, true, true, "unsupported content[].type"},
        {{{"type", "file"}}, true, true, true, "unsupported content[].type"},
        {"just a string", true, true, true, "unsupported content[].type"},
        // a string instead of an object: an empty reference reaches the fetch (every refusal is the
        // caller's mistake, answered 400)
        {{{"type", "image_url"}, {"image_url", "http://x"}}, true, true, true, "Invalid base64 value"},
    };
    for (const auto & r : rows) {
        server_chat_parse_options o;
        o.allow_image = r.image;
        o.allow_audio = r.audio;
        o.allow_video = r.video;
        // Built anew for each row because the call may rewrite it. The text part in front shows
        // that the loop gets past a good part before it refuses the bad one.
        common_json content = common_json::array({{{"type", "text"}, {"text", "t"}}, r.part});
        std::vector<std::vector<uint8_t>> media;
        const std::string got = error_of<std::invalid_argument>([&] { server_chat_content_parts(content, o, media); });
        EXPECT_EQ(got, r.message) << r.part.dump();
        EXPECT_TRUE(media.empty());
    }
    // parts before the failing one stay rewritten and their media stay in the list
    common_json content =
        common_json::array({{{"type", "image_url"}, {"image_url", {{"url", data_uri("kept")}}}}, {{"type", "bogus"}}});
    // There is no rollback: after a throw, the content and the list hold the work done so far. A
    // caller that catches the exception must not treat either as untouched.
    std::vector<std::vector<uint8_t>> media;
    EXPECT_THROW(server_chat_content_parts(content, all_media(), media), std::invalid_argument);
    EXPECT_EQ(media.size(), 1u);
    EXPECT_EQ(content[0]["type"], "media_marker");
}
