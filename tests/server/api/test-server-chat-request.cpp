// Chat-completion bodies to the parsed request, the media list and the prepared chat record:
// the refusals with their exception class, and what the parse writes, keeps and passes through.
#include "chat/chat-stream.h"
#include "chat/chat-templates.h"
#include "engine/server-chat-request.h"
#include "base/server-common.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Feeds chat-completion bodies to server_chat_request_parse and checks what it refuses, what it
// writes into the returned record and what it collects as media. The fixture holds the options,
// the media list and the chat stream that go into the call, and is built afresh for each test.
// Most tests extend a minimal one-message body and send it through parse(), or through attempt()
// when the question is whether it is refused. Tests change the options between calls, so the order
// of statements inside a test matters.
enum class kind {
    none,
    invalid_argument,
    runtime
};

// The defaults describe an accepted body: no exception and no message.
struct outcome {
    kind k = kind::none;
    std::string message;
};

class ChatParse : public ::testing::Test {
protected:
    // opt.tmpls is a raw pointer into what tmpls owns, so the templates must be created first and
    // stay alive as long as opt is in use.
    void SetUp() override {
        tmpls = common_chat_templates_init(nullptr, "chatml");
        opt.tmpls = tmpls.get();
        opt.use_jinja = true;
        opt.allow_image = true;
        // the chat layer has no parser for ChatML output yet; rendering is what these tests need
        opt.force_pure_content = true;
    }

    // Starts from a single user message "hi" and copies the keys of extra over it. A key already
    // present is replaced, so an extra with its own "messages" would drop the default one.
    static common_json body_with(const common_json & extra) {
        common_json b = {{"messages", common_json::array({{{"role", "user"}, {"content", "hi"}}})}};
        for (const auto & item : extra.items()) {
            b[item.key()] = item.value();
        }
        return b;
    }

    // The body comes in by value because the parser may rewrite it, as the media test shows; the
    // caller's copy stays as it was. The media list is emptied first so that a second parse in the
    // same test does not see images from the first.
    common_json parse(common_json body) {
        media.clear();
        return server_chat_request_parse(body, opt, nullptr, media, chat);
    }

    // Turns the exception class into a value that tables can compare. The two classes are
    // unrelated branches of std::exception, so the order of the handlers does not matter. Any
    // other exception type passes through and fails the test.
    outcome attempt(const common_json & body) {
        try {
            parse(body);
        } catch (const std::invalid_argument & e) {
            return {kind::invalid_argument, e.what()};
        } catch (const std::runtime_error & e) {
            return {kind::runtime, e.what()};
        }
        return {};
    }

    common_chat_templates_ptr tmpls;
    server_chat_parse_options opt;
    // One entry per media part, holding the decoded bytes.
    std::vector<std::vector<uint8_t>> media;
    common_chat_msg_stream chat;
};

// A minimal function tool, for rows where only the presence of a tool matters.
const common_json TOOL = {{"type", "function"}, {"function", {{"name", "f"}, {"parameters", {{"type", "object"}}}}}};

}   // namespace

// Each row pins both the message and the exception class, since the class is part of the contract:
// the jinja refusals and the json_schema with grammar clash are runtime errors, the other rows
// invalid arguments.
TEST_F(ChatParse, RefusalTable) {
    const auto user = [](const char * text) { return common_json{{"role", "user"}, {"content", text}}; };
    const auto asst = [](const char * text) { return common_json{{"role", "assistant"}, {"content", text}}; };
    struct row {
        bool use_jinja;
        common_json body;
        kind k;
        std::string message;
    };
    // The rows ending in assistant messages depend on prefill_assistant keeping its default; with
    // it off, TrailingAssistant gets two trailing assistant messages accepted. The row that sets
    // only continue_final_message shows that a missing add_generation_prompt counts as true.
    const std::vector<row> rows = {
        {false, body_with({{"tools", common_json::array({TOOL})}}), kind::runtime, "tools param requires --jinja flag"},
        {false, body_with({{"tool_choice", "none"}}), kind::runtime, "tool_choice param requires --jinja flag"},
        {true, body_with({{"json_schema", {{"type", "object"}}}, {"grammar", "root ::= \"a\""}}), kind::runtime,
         "Cannot use both json_schema and grammar"},
        {true, body_with({{"response_format", {{"type", "xml"}}}}), kind::invalid_argument,
         "response_format type must be one of \"text\", \"json_object\" or \"json_schema\", but got: xml"},
        {true, common_json{{"model", "m"}}, kind::invalid_argument, "'messages' is required"},
        {true, common_json{{"messages", "hi"}}, kind::invalid_argument, "Expected 'messages' to be an array"},
        {true, common_json{{"messages", common_json::array({{{"role", "user"}}})}}, kind::invalid_argument,
         "All non-assistant messages must contain 'content'"},
        {true, common_json{{"messages", common_json::array({user("a"), {{"role", "assistant"}}})}},
         kind::invalid_argument, "Assistant message must contain either 'content' or 'tool_calls'!"},
        {true, common_json{{"messages", common_json::array({{{"role", "user"}, {"content", 5}}})}},
         kind::invalid_argument, "Expected 'content' to be a string or an array"},
        {true, body_with({{"continue_final_message", true}}), kind::invalid_argument,
         "Cannot set both add_generation_prompt and continue_final_message to true."},
        {true, common_json{{"messages", common_json::array({user("a"), asst("b"), asst("c")})}}, kind::invalid_argument,
         "Cannot have 2 or more assistant messages at the end of the list."},
        {true,
         common_json{
             {"messages",
              common_json::array(
                  {user("a"),
                   {{"role", "assistant"},
                    {"content", ""},
                    {"tool_calls", common_json::array({{{"type", "function"},
                                                        {"id", "1"},
                                                        {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}}})}},
         kind::invalid_argument, "Cannot continue an assistant message that contains tool calls."},
        {true, body_with({{"tools", common_json::array({TOOL})}, {"grammar", "root ::= \"a\""}}),
         kind::invalid_argument, "Cannot use custom grammar constraints with tools."},
        {true, body_with({{"chat_template_kwargs", {{"enable_thinking", "false"}}}}), kind::invalid_argument,
         "invalid type for \"enable_thinking\" (expected boolean, got string)"},
        {true, body_with({{"logprobs", true}, {"stream", true}, {"tools", common_json::array({TOOL})}}),
         kind::invalid_argument, "logprobs is not supported with tools + stream"},
        {true, body_with({{"top_logprobs", 3}}), kind::invalid_argument,
         "top_logprobs requires logprobs to be set to true"},
        {true, body_with({{"continue_final_message", "other"}, {"add_generation_prompt", false}}),
         kind::invalid_argument,
         "Invalid continue_final_message: expected a boolean, \"content\" or \"reasoning_content\""},
    };
    for (const auto & r : rows) {
        // Set again for every row, so the rows with jinja off do not affect those after them.
        opt.use_jinja = r.use_jinja;
        const outcome got = attempt(r.body);
        EXPECT_EQ(got.message, r.message) << r.body.dump();
        // The cast lets gtest print the kinds as numbers when they differ.
        EXPECT_EQ((int) got.k, (int) r.k) << r.body.dump();
    }
}

TEST_F(ChatParse, AcceptedWithoutJinja) {
    opt.use_jinja = false;
    // no tools, tool_choice absent, and an empty tools array counts as none
    EXPECT_EQ(attempt(body_with({})).k, kind::none);
    // The same key with one tool in it is refused in RefusalTable, so it is the content of the
    // array that counts, not its presence.
    EXPECT_EQ(attempt(body_with({{"tools", common_json::array()}})).k, kind::none);
}

// Whatever form the client uses, the record holds an array: a single string is wrapped, a missing
// or null value becomes an empty array, and an array is kept as it is.
TEST_F(ChatParse, StopForms) {
    EXPECT_EQ(parse(body_with({{"stop", "END"}}))["stop"], common_json::array({"END"}));
    EXPECT_EQ(parse(body_with({}))["stop"], common_json::array());
    EXPECT_EQ(parse(body_with({{"stop", nullptr}}))["stop"], common_json::array());
    EXPECT_EQ(parse(body_with({{"stop", common_json::array({"a", "b"})}}))["stop"], common_json::array({"a", "b"}));
}

// Covers only acceptance. The schema may sit beside "type" or inside "json_schema", and an object
// with no type at all is accepted too.
TEST_F(ChatParse, ResponseFormat) {
    // accepted forms (the schema they give reaches the chat inputs)
    for (const common_json & rf : std::vector<common_json>{
             {{"type", "json_object"}},
             {{"type", "json_object"}, {"schema", {{"type", "array"}}}},
             {{"type", "json_schema"}, {"json_schema", {{"schema", {{"type", "string"}}}}}},
             {{"type", "json_schema"}, {"schema", {{"type", "number"}}}},
             {{"type", "text"}},
             common_json::object(),
         }) {
        const outcome got = attempt(body_with({{"response_format", rf}}));
        // The message is printed along with the format, so a failure shows why the body was
        // refused.
        EXPECT_EQ(got.k, kind::none) << rf.dump() << " " << got.message;
    }
    // json_schema with a grammar is refused even without response_format
    EXPECT_EQ(attempt(body_with({{"json_schema", {{"type", "object"}}}, {"grammar", "g"}})).k, kind::runtime);
    // an empty grammar does not count
    EXPECT_EQ(attempt(body_with({{"json_schema", {{"type", "object"}}}, {"grammar", ""}})).k, kind::none);
}

// The same two messages are rendered with prefill on and off, and the end of the prompt tells
// whether the last assistant turn was left open or a new one was started.
TEST_F(ChatParse, TrailingAssistant) {
    const common_json body = {{"messages", common_json::array({{{"role", "user"}, {"content", "a"}},
                                                               {{"role", "assistant"}, {"content", "Partial"}}})}};
    opt.prefill_assistant = true;
    const std::string prefill = parse(body)["prompt"];
    // Stays off for the rest of the test. The explicit continuation below is therefore accepted
    // without help from the option, and the body with two trailing assistant messages needs it
    // off.
    opt.prefill_assistant = false;
    const std::string normal = parse(body)["prompt"];
    // continued: no generation prompt after the assistant turn
    const std::string gen = "<|im_start|>assistant\n";
    // Compares the last 22 characters, the length of gen. A prompt shorter than that would make
    // the subtraction wrap around and substr throw.
    EXPECT_NE(prefill.substr(prefill.size() - gen.size()), gen);
    EXPECT_EQ(normal.substr(normal.size() - gen.size()), gen);
    // an explicit continuation asks for add_generation_prompt false
    EXPECT_EQ(attempt(common_json{{"messages", body["messages"]},
                                  {"continue_final_message", "content"},
                                  {"add_generation_prompt", false}})
                  .k,
              kind::none);
    // prefill off: two trailing assistant messages are rendered too
    const common_json two = {{"messages", common_json::array({{{"role", "user"}, {"content", "a"}},
                                                              {{"role", "assistant"}, {"content", "b"}},
                                                              {{"role", "assistant"}, {"content", "c"}}})}};
    EXPECT_EQ(attempt(two).k, kind::none);
}

TEST_F(ChatParse, EnableThinkingAndLogprobs) {
    // A real boolean is accepted, while the string "false" is refused in RefusalTable.
    EXPECT_EQ(attempt(body_with({{"chat_template_kwargs", {{"enable_thinking", false}}}})).k, kind::none);
    EXPECT_EQ(attempt(body_with({{"reasoning_effort", "none"}})).k, kind::none);
    const common_json out = parse(body_with({{"logprobs", true}}));
    // 20 is the count used when logprobs is on and top_logprobs is absent; the next line shows a
    // given value taking its place.
    EXPECT_EQ(out["n_probs"], 20);
    EXPECT_EQ(parse(body_with({{"logprobs", true}, {"top_logprobs", 4}}))["n_probs"], 4);
    // A null counts as absent, so logprobs is not required here as it is for the value 3.
    EXPECT_EQ(attempt(body_with({{"top_logprobs", nullptr}})).k, kind::none);
    // a tool_choice object is read as "auto" (with a warning)
    EXPECT_EQ(attempt(body_with({{"tool_choice", {{"type", "function"}}}})).k, kind::none);
}

// Sends keys of three sorts in one body: those the parser computes itself and must overwrite,
// those it copies unchanged, and those the client may not set, which must be missing from the
// result.
TEST_F(ChatParse, OverwrittenAndPassedThrough) {
    const common_json out = parse(body_with({{"stop", "S"},
                                             {"prompt", "client prompt"},
                                             {"n_probs", 99},
                                             {"logprobs", true},
                                             {"model", "m"},
                                             {"temperature", 0.5},
                                             {"grammar_lazy", true},
                                             {"preserved_tokens", common_json::array({"x"})}}));
    EXPECT_EQ(out["stop"], common_json::array({"S"}));
    EXPECT_NE(out["prompt"], "client prompt");
    // Finding "hi", the text of the default message, shows that the prompt was rendered from the
    // messages and not merely changed.
    EXPECT_NE(out["prompt"].get<std::string>().find("hi"), std::string::npos);
    // The client's 99 is replaced by the count that logprobs leads to.
    EXPECT_EQ(out["n_probs"], 20);
    EXPECT_EQ(out["model"], "m");
    EXPECT_EQ(out["temperature"], 0.5);
    EXPECT_TRUE(out.contains("messages"));
    // The client sent this key and preserved_tokens, so their absence means they were dropped on
    // the way rather than never given.
    EXPECT_FALSE(out.contains("grammar_lazy"));
    EXPECT_FALSE(out.contains("preserved_tokens"));
    // no grammar from the chat layer: the body's grammar passes through
    EXPECT_EQ(parse(body_with({{"grammar", "root ::= \"a\""}}))["grammar"], "root ::= \"a\"");
}

// Calls the parser directly instead of through parse(), which would hand it a copy and hide the
// changes made to the body.
TEST_F(ChatParse, MediaPartsBecomeMarkers) {
    // A data URL carries the image inside the body, so nothing has to be fetched. The three bytes
    // are no real picture; the test only needs them to come back unchanged.
    const std::string img = "data:image/png;base64," + base64_encode((const uint8_t *) "PIX", 3, 1);
    common_json body = {
        {"messages",
         common_json::array(
             {{{"role", "user"},
               {"content", common_json::array({{{"type", "text"}, {"text", "look"}},
                                               {{"type", "image_url"}, {"image_url", {{"url", img}}}}})}}})}};
    const common_json out = server_chat_request_parse(body, opt, nullptr, media, chat);
    // An assertion rather than an expectation, because the next line reads media[0].
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(std::string(media[0].begin(), media[0].end()), "PIX");
    EXPECT_NE(out["prompt"].get<std::string>().find(server_media_marker()), std::string::npos);
    // The image part is rewritten in place within the caller's body, at index 1 behind the text
    // part.
    EXPECT_EQ(body["messages"][0]["content"][1]["type"], "media_marker");
    // image parts on a server without image support: the caller's mistake (answered with 400)
    opt.allow_image = false;
    // Built anew because the first body now holds a marker where its image part was.
    common_json again = {
        {"messages",
         common_json::array(
             {{{"role", "user"},
               {"content", common_json::array({{{"type", "image_url"}, {"image_url", {{"url", img}}}}})}}})}};
    EXPECT_THROW(server_chat_request_parse(again, opt, nullptr, media, chat), std::invalid_argument);
}
