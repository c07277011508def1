// Request rewrites: Responses bodies into chat bodies (messages in arrival order, tools, formats,
// refusals), speech requests into speech-synthesis bodies, transcription forms into chat bodies,
// and the "asr" template probe.
#include "api/server-request-convert.h"
#include "engine/speech/server-asr-prompt.h"

#include "chat/chat-templates.h"
#include "base/common-tokens.h"
#include "base/server-common.h"
#include "server-tiny-models.h"
#include "chat/speech-prompts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Feeds request bodies to the converters and compares the whole rewritten body, or the whole
// refusal text, with what is expected. The Responses and speech converters share one signature, so
// a common runner walks their tables. Transcription also takes uploaded files, chat templates, an
// output list for the media and an optional probe, so it has a fixture and loops of its own. The
// last test renders a model's "asr" template and compares the token ids. Bodies are compared as
// dumped text, which makes the order of members part of what is checked.
struct convert_case {
    const char * name;
    const char * body;
    const char * expect;   // compact JSON of the result, or the refusal text
    bool refused;
};

// Takes a plain function pointer, so it fits converters that need nothing but the body. The trace
// adds the case name to a failure, since the reported line is the same for the whole table.
void run_cases(const std::vector<convert_case> & cases, common_json (*convert)(const common_json &)) {
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            try {
                // A refusal has to be `std::invalid_argument`; another exception type is not
                // caught here and fails the running test.
                convert(common_json::parse(c.body));
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument & e) {
                EXPECT_STREQ(e.what(), c.expect);
            }
        } else {
            common_json out;
            // A fatal assertion returns from this function, so an unexpected throw also skips the
            // cases after it. A wrong result below is not fatal and lets the table go on.
            ASSERT_NO_THROW(out = convert(common_json::parse(c.body)));
            // Compares text and not parsed values, so a member that moves to another position
            // fails the case even when its value is right.
            EXPECT_EQ(out.dump(), c.expect);
        }
    }
}

// A vocabulary without infill tokens, enough for the chat templates and the probe. "<s>" is added
// second and gets id 1, which the probe test relies on.
sampling_model_spec letters_spec() {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    s.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    s.add("a");
    s.add("b");
    s.add_bytes();
    return s;
}

}   // namespace

// Covers how items become messages. Neighbouring assistant items fold into one message: a
// reasoning item, a message and a function call give a single assistant entry holding
// `reasoning_content`, `content` and `tool_calls`. A call with no assistant before it creates an
// entry without `content`. An item's `type` and `status` are dropped, while its `id` stays. A user
// item may omit `type`, but an assistant item needs "message" there, otherwise it is refused as
// undeterminable.
TEST(ResponsesConvert, Table) {
    // The case with the most fields shows the precedence. `extra_params` is spread into the body
    // last, so its `stream` true replaces the request's false, in the place `stream` already had,
    // and `top_k` lands at the end. Of the two tools the web search is dropped, and the function
    // gains `strict` true because it did not set it; an explicit false is kept. If no function
    // tool remains, `tools` is left out and not sent as an empty array. An empty
    // `previous_response_id` passes through unchanged, while "r1" is refused.
    const std::vector<convert_case> cases = {
        {"string input with instructions", R"({"model": "m", "input": "hi", "instructions": "be brief"})",
         R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})", false},
        {"easy input item", R"({"input": [{"role": "user", "content": "hi"}]})",
         R"({"messages":[{"role":"user","content":[{"text":"hi","type":"text"}]}]})", false},
        {"developer item keeps its role and members",
         R"({"input": [{"id": "x", "type": "message", "status": "done", "role": "developer",)"
         R"( "content": [{"type": "input_image", "image_url": "http://i"}]}]})",
         R"({"messages":[{"id":"x","role":"developer","content":[{"image_url":{"url":"http://i"},"type":"image_url"}]}]})",
         false},
        {"reasoning, message and call merge in arrival order",
         R"({"input": [{"type": "reasoning", "summary": [], "content": [{"text": "think"}]},)"
         R"( {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "ok"},)"
         R"( {"type": "refusal", "refusal": "no"}]},)"
         R"( {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{}"}]})",
         R"({"messages":[{"role":"assistant","content":[{"text":"ok","type":"text"},{"refusal":"no","type":"refusal"}],)"
         R"("reasoning_content":"think","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]}]})",
         false},
        {"call without an assistant before it",
         R"({"input": [{"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{}"}]})",
         R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}]}]})",
         false},
        {"assistant message without an assistant before it",
         R"({"input": [{"type": "message", "role": "assistant", "status": "s", "id": "m1", "content": "hey"}]})",
         R"({"messages":[{"role":"assistant","id":"m1","content":[{"text":"hey","type":"text"}]}]})", false},
        {"tool output string", R"({"input": [{"type": "function_call_output", "call_id": "c1", "output": "42"}]})",
         R"({"messages":[{"content":"42","role":"tool","tool_call_id":"c1"}]})", false},
        {"tool output parts",
         R"({"input": [{"type": "function_call_output", "call_id": "c1", "output": [{"type": "input_text", "text": "t"},)"
         R"( {"type": "input_image", "image_url": "data:x"}]}]})",
         R"({"messages":[{"content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"data:x"}}],)"
         R"("role":"tool","tool_call_id":"c1"}]})",
         false},
        {"tools, max tokens, reasoning, format and extra params",
         R"({"input": "q", "tools": [{"type": "function", "name": "f", "parameters": {}}, {"type": "web_search"}],)"
         R"( "max_output_tokens": 9, "reasoning": {"effort": "low"},)"
         R"( "text": {"format": {"type": "json_schema", "name": "x", "schema": {"type": "object"}}},)"
         R"( "extra_params": {"top_k": 3, "stream": true}, "stream": false})",
         R"({"stream":true,"messages":[{"role":"user","content":"q"}],)"
         R"("tools":[{"type":"function","function":{"name":"f","parameters":{},"strict":true}}],"max_tokens":9,)"
         R"("reasoning_effort":"low","response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object"}}},)"
         R"("top_k":3})",
         false},
        {"only non-function tools", R"({"input": "q", "tools": [{"type": "web_search"}]})",
         R"({"messages":[{"role":"user","content":"q"}]})", false},
        {"explicit strict kept", R"({"input": "q", "tools": [{"type": "function", "name": "f", "strict": false}]})",
         R"({"messages":[{"role":"user","content":"q"}],"tools":[{"type":"function","function":{"name":"f","strict":false}}]})",
         false},
        {"text format json_object", R"({"input": "q", "text": {"format": {"type": "json_object"}}})",
         R"({"messages":[{"role":"user","content":"q"}],"response_format":{"type":"json_object"}})", false},
        {"empty previous_response_id", R"({"input": "q", "previous_response_id": ""})",
         R"({"previous_response_id":"","messages":[{"role":"user","content":"q"}]})", false},
        {"no input", R"({"model": "m"})", "'input' is required", true},
        {"previous_response_id", R"({"input": "q", "previous_response_id": "r1"})",
         "Tarnkit does not support 'previous_response_id'.", true},
        {"input of the wrong type", R"({"input": 3})", "'input' must be a string or array of objects", true},
        {"assistant item without message type", R"({"input": [{"role": "assistant", "content": "x"}]})",
         "Cannot determine type of 'item'", true},
        {"input file", R"({"input": [{"role": "user", "content": [{"type": "input_file"}]}]})",
         "'input_file' is not supported by tarnkit at this moment", true},
        {"input text without text", R"({"input": [{"role": "user", "content": [{"type": "input_text"}]}]})",
         "'Input text' requires 'text'", true},
        {"unknown input part", R"({"input": [{"role": "user", "content": [{"type": "audio"}]}]})",
         "'type' must be one of 'input_text', 'input_image', or 'input_file'", true},
        {"refusal without text",
         R"({"input": [{"role": "assistant", "type": "message", "content": [{"type": "refusal"}]}]})",
         "'Refusal' requires 'refusal'", true},
        {"output part of an unknown type",
         R"({"input": [{"role": "assistant", "type": "message", "content": [{"type": "image"}]}]})",
         "'type' must be one of 'output_text' or 'refusal'", true},
        {"tool output part without type",
         R"({"input": [{"type": "function_call_output", "call_id": "c", "output": [{"text": "t"}]}]})",
         "Output of tool call missing 'type' field", true},
        {"tool output part of another type",
         R"({"input": [{"type": "function_call_output", "call_id": "c", "output": [{"type": "file"}]}]})",
         "Output of tool call should be 'Input text' or 'Input image'", true},
        {"reasoning with empty content", R"({"input": [{"type": "reasoning", "summary": [], "content": []}]})",
         "item['content'] is empty", true},
        {"reasoning without content", R"({"input": [{"type": "reasoning", "summary": []}]})",
         "item['content'] is not an array", true},
        {"reasoning without text", R"({"input": [{"type": "reasoning", "summary": [], "content": [{"text": 1}]}]})",
         "item['content']['text'] is not a string", true},
        {"text not an object", R"({"input": "q", "text": "x"})", "'text' must be an object", true},
        {"format not an object", R"({"input": "q", "text": {"format": 1}})", "'text.format' must be an object", true},
        {"unknown format type", R"({"input": "q", "text": {"format": {"type": "xml"}}})",
         "'text.format.type' must be one of 'text', 'json_object', or 'json_schema'", true},
        {"tools not an array", R"({"input": "q", "tools": {}})", "'tools' must be an array of objects", true},
    };
    // The refusal rows pin the exact wording, including the odd mix of quoted type names and field
    // names, so rewording a message in the converter means changing its row here.
    run_cases(cases, server_chat_convert_responses);
}

// The speech rewrite edits the body in place: fields it has no rule for, such as `input`, `model`
// and `instructions`, keep their value and position, and a missing `response_format` is appended
// at the end as "wav". Most rows have no `input`, so its absence is not refused at this stage.
TEST(SpeechConvert, Table) {
    // "pcm" is renamed to "pcm16", and a voice object is reduced to its `id`, dropping the other
    // members, so {"id": "v1", "x": 1} becomes "v1". Asking for the "audio" stream format turns
    // `stream` on even where the request says false. Formats that cannot be produced are refused
    // instead of falling back to wav.
    const std::vector<convert_case> cases = {
        {"defaults", R"({"input": "hi", "model": "m"})", R"({"input":"hi","model":"m","response_format":"wav"})",
         false},
        {"pcm", R"({"input": "hi", "response_format": "pcm"})", R"({"input":"hi","response_format":"pcm16"})", false},
        {"voice object", R"({"voice": {"id": "v1", "x": 1}})", R"({"voice":"v1","response_format":"wav"})", false},
        {"voice string", R"({"voice": "v2"})", R"({"voice":"v2","response_format":"wav"})", false},
        {"audio stream", R"({"stream_format": "audio", "stream": false})",
         R"({"stream_format":"audio","stream":true,"response_format":"wav"})", false},
        {"instructions kept", R"({"instructions": "loud"})", R"({"instructions":"loud","response_format":"wav"})",
         false},
        {"mp3", R"({"response_format": "mp3"})", "Only 'wav' and 'pcm' response_format are supported for speech", true},
        {"sse", R"({"stream_format": "sse"})", "Only 'audio' stream_format is supported for speech", true},
    };
    run_cases(cases, convert_speech_to_tts);
}

namespace {

// One model serves the whole suite. It is needed to initialise chat templates, whose source text
// each test chooses for itself.
class Transcription : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model_ = new server_tiny_model(letters_spec()); }
    static void TearDownTestSuite() { delete model_; }

    // The given source is used as the chat template, so a test can steer the converter by the
    // words it puts there without building another model. The result owns the templates and must
    // outlive the raw pointers taken from it.
    static common_chat_templates_ptr templates(const std::string & source) {
        return common_chat_templates_init(model_->get(), source);
    }

    // The upload has to sit under the key "file". Its three bytes are no real audio; they are
    // there to be recognised again in the media list and to give the fake probe a length.
    static std::map<std::string, server_http_file> audio_file() {
        std::map<std::string, server_http_file> files;
        files["file"].data = {1, 2, 3};
        return files;
    }

    static server_tiny_model * model_;
};

server_tiny_model * Transcription::model_ = nullptr;

}   // namespace

TEST_F(Transcription, Refusals) {
    // Starts with a stale entry, so the check after the first refusal proves that the list is
    // cleared even when the conversion fails.
    std::vector<std::vector<uint8_t>> media = {{9}};
    // the file is looked for before any other field
    try {
        // This form breaks two rules at once, no file and an unsupported format, and the message
        // tells which check ran first. The same form with a file, below, gets the format message.
        convert_transcription_to_chat(common_json::parse(R"({"response_format": "text"})"), nullptr, {}, media);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "No input file found for transcription");
    }
    EXPECT_TRUE(media.empty());
    try {
        convert_transcription_to_chat(common_json::parse(R"({"response_format": "text"})"), nullptr, audio_file(),
                                      media);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "Only 'json' response_format is supported for transcription");
    }
    // `out_of_range` says which exception type is expected. The two types are siblings under
    // `std::logic_error`, so neither handler can catch the other's.
    struct number_case {
        const char * form;
        const char * error;
        bool out_of_range;
    };
    // Form fields arrive as strings and are parsed as numbers. 4294967296 is 2^32, one more than
    // 32 unsigned bits hold, and must be refused even where `unsigned long` has 64 bits and the
    // standard parser would accept it. 1e99 is a valid number but lies beyond the range of
    // `float`, about 3.4e38.
    for (const number_case c : {number_case{R"({"max_tokens": "x"})", "invalid stoul argument", false},
                                number_case{R"({"max_tokens": "4294967296"})", "stoul argument out of range", true},
                                number_case{R"({"temperature": "warm"})", "invalid stof argument", false},
                                number_case{R"({"temperature": "1e99"})", "stof argument out of range", true}}) {
        SCOPED_TRACE(c.form);
        try {
            convert_transcription_to_chat(common_json::parse(c.form), nullptr, audio_file(), media);
            ADD_FAILURE() << "accepted";
        } catch (const std::out_of_range & e) {
            // Each handler checks the flag, so the right text under the wrong exception type still
            // fails.
            EXPECT_TRUE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.error);
        } catch (const std::invalid_argument & e) {
            EXPECT_FALSE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST_F(Transcription, Table) {
    // Taken from the server instead of being spelled out. It is pasted unescaped into the expected
    // JSON below, so it must not contain characters that JSON would escape.
    const std::string m = server_media_marker();
    const auto plain = templates("{{ messages }}");
    // The converter chooses the prompt layout by text found in the template source. This tag moves
    // the language into a system message, the sentence in the next template selects the prompt
    // that states the clip's duration, and the plain template has neither.
    const auto in_system = templates("<additional_tools>{{ messages }}");
    const auto timed = templates("transcribes audio input into text output in JSON format {{ messages }}");
    struct tcase {
        const char * name;
        const common_chat_templates * tmpls;
        const char * form;
        std::string expect;
    };
    // Strings from the form become typed values: "12" turns into 12, "0.5" into 0.5 and "true"
    // into a boolean. The match on "true" is exact, so "True" gives false. A missing `stream` is
    // added as false after the messages, while one that was sent keeps its position. A given
    // prompt replaces the default sentence, and the language is added behind it in brackets. The
    // system instruction goes through the JSON dump because it may need quoting and escaping.
    const std::vector<tcase> cases = {
        {"defaults", plain.get(), R"({"model": "w"})",
         R"({"model":"w","messages":[{"role":"user","content":"Transcribe audio to text)" + m +
             R"("}],"stream":false})"},
        {"prompt, language, numbers and stream", plain.get(),
         R"({"prompt": "hello", "language": "de", "stream": "true", "max_tokens": "12", "temperature": "0.5",)"
         R"( "response_format": "json"})",
         R"({"prompt":"hello","language":"de","stream":true,"max_tokens":12,"temperature":0.5,"response_format":"json",)"
         R"("messages":[{"role":"user","content":"hello (language: de))" +
             m + R"("}]})"},
        {"stream True is not true", plain.get(), R"({"stream": "True"})",
         R"({"stream":false,"messages":[{"role":"user","content":"Transcribe audio to text)" + m + R"("}]})"},
        {"language in the system prompt", in_system.get(), R"({"language": "de"})",
         R"({"language":"de","messages":[{"role":"system","content":)" +
             common_json(common_chat_asr_instruction("de")).dump() + R"(},{"role":"user","content":")" + m +
             R"("}],"stream":false})"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each case, so the media check cannot pass on what an earlier case left
        // behind.
        std::vector<std::vector<uint8_t>> media;
        common_json out;
        ASSERT_NO_THROW(out = convert_transcription_to_chat(common_json::parse(c.form), c.tmpls, audio_file(), media));
        EXPECT_EQ(out.dump(), c.expect);
        // The upload travels beside the body as unchanged bytes; the message text holds just the
        // marker that stands for it.
        EXPECT_EQ(media, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
    }

    // a prompt that needs the clip's duration: the marker goes first, and the probe must say audio
    std::vector<std::vector<uint8_t>> media;
    // Without a probe the duration cannot be learned, so the request is refused instead of being
    // sent with a made-up length.
    EXPECT_THROW(convert_transcription_to_chat(common_json::object(), timed.get(), audio_file(), media),
                 std::invalid_argument);
    // A probe that succeeds is not enough. This one reports a duration of one second but says that
    // the clip is not audio, and the request is still refused.
    auto not_audio = [](const std::vector<uint8_t> &) { return server_media_probe_result{true, false, 1.0}; };
    EXPECT_THROW(convert_transcription_to_chat(common_json::object(), timed.get(), audio_file(), media, not_audio),
                 std::invalid_argument);
    // Uses the byte count as the duration, which ties the expected text to the uploaded file:
    // three bytes become "3.00 seconds". It also shows that the probe receives the upload itself.
    auto audio = [](const std::vector<uint8_t> & bytes) {
        return server_media_probe_result{true, true, (double) bytes.size()};
    };
    const common_json out = convert_transcription_to_chat(common_json::parse(R"({"language": "fr"})"), timed.get(),
                                                          audio_file(), media, audio);
    // Here the marker comes before the text, the reverse of the default layout above, and the
    // language is still appended at the very end.
    EXPECT_EQ(out["messages"][0]["content"].get<std::string>(),
              m + "\nThis is a 3.00 seconds audio, please transcribe it with these keys: Start time, End time, "
                  "Speaker ID, Content (language: fr)");
}

TEST(AsrProbe, RendersTheTemplateOnce) {
    server_tiny_model none(letters_spec());
    // A model without an "asr" template is an ordinary case and yields an empty list, not an
    // error.
    EXPECT_TRUE(server_chat_template_probe(none.get()).empty());

    // The template makes its inputs visible: "b" appears if a generation prompt is requested, and
    // there would be one "x" for each message.
    server_tiny_model with(letters_spec(),
                           {{"tokenizer.chat_template.asr", "{{ bos_token }}a{% if add_generation_prompt %}b{% endif %}"
                                                            "{% for m in messages %}x{% endfor %}"}});
    // "<s>ab" therefore means that the start token was supplied, the generation prompt was on and
    // the message list was empty. The text is tokenized with special tokens parsed, so "<s>"
    // becomes the single id 1 checked next.
    EXPECT_EQ(server_chat_template_probe(with.get()), common_text_to_tokens(with.vocab(), "<s>ab", false, true));
    EXPECT_EQ(server_chat_template_probe(with.get()).front(), 1);

    // An `if` without a condition is a template syntax error. It must surface as an exception,
    // because an empty result would look the same as a model that has no such template.
    server_tiny_model broken(letters_spec(), {{"tokenizer.chat_template.asr", "{% if %}"}});
    EXPECT_ANY_THROW(server_chat_template_probe(broken.get()));
}
