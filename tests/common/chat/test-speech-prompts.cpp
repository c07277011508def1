// Speech prompts: transcription prompts by template family, language names, voice instructions
// and the speech template rendered with the speech functions.
#include "chat/chat-templates.h"
#include "chat/speech-prompts.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string CHATML = "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}";
// Each variant puts its marker text in a Jinja comment before the same body, so the templates
// render alike and differ only in what a search of their source finds.
const std::string LFM2 = "{# <|tool_list_start|>[]<|tool_list_end|> #}" + CHATML;
const std::string ADDITIONAL_TOOLS = "{# <additional_tools> #}" + CHATML;
const std::string JSON_ASR =
    "{# You are a model that transcribes audio input into text output in JSON format #}" + CHATML;

// A set whose default template has the source (none for an empty source), with an optional
// speech template.
common_chat_templates_ptr set_of(const std::string & source, const std::string & speech = "") {
    // An empty source leaves the matching pointer null, which is how the tests get a set without a
    // default or without a speech template. The "<s>" and "</s>" given here are what bos_token and
    // eos_token print.
    common_chat_templates_ptr t(new common_chat_templates());
    if (!source.empty()) {
        t->template_default = std::make_unique<common_chat_template>(source, "<s>", "</s>");
    }
    if (!speech.empty()) {
        t->template_tts = std::make_unique<common_chat_template>(speech, "<s>", "</s>");
    }
    return t;
}

const std::string JSON_PROMPT_TAIL = "transcribe it with these keys: Start time, End time, Speaker ID, Content";

}   // namespace

TEST(SpeechPrompts, TranscriptionPromptByTemplate) {
    struct row {
        const char * name;
        std::string source;   // "" for no default template
        // False passes a null set; true with an empty source passes a set whose default template
        // is null. Both must give the default prompt.
        bool with_set;
        std::string language;
        double duration;
        std::string extra;
        common_chat_asr_prompt_result expected;
    };
    // The four flags follow the order language_in_system, extra_info_used, media_first,
    // needs_duration.
    auto result = [](std::string system, std::string user, bool lang, bool extra, bool media, bool duration) {
        common_chat_asr_prompt_result r;
        r.system_prompt = std::move(system);
        r.user_text = std::move(user);
        r.language_in_system = lang;
        r.extra_info_used = extra;
        r.media_first = media;
        r.needs_duration = duration;
        return r;
    };
    const auto defaults = result("", "Transcribe audio to text", false, false, false, false);
    // The language flag follows the template, not the language: with the additional tools it stays
    // true for an empty code. The first four rows pass "de" to show that their prompts ignore it.
    // Durations are printed with two decimals, so 3.256 becomes 3.26, and needs_duration is set
    // even when a duration is already given.
    const std::vector<row> rows = {
        {"no template set", "", false, "de", 0, "", defaults},
        {"a set without a default template", "", true, "de", 0, "", defaults},
        {"ChatML", CHATML, true, "de", 0, "", defaults},
        {"LFM2", LFM2, true, "de", 0, "", result("Perform ASR.", "", false, false, false, false)},
        {"additional tools, language in capitals", ADDITIONAL_TOOLS, true, "DE", 0, "",
         result("Perform ASR in German.", "", true, false, false, false)},
        {"additional tools, no language", ADDITIONAL_TOOLS, true, "", 0, "",
         result("Perform ASR.", "", true, false, false, false)},
        {"additional tools, unknown regional code", ADDITIONAL_TOOLS, true, "pt-BR", 0, "",
         result("Perform ASR in pt-BR.", "", true, false, false, false)},
        {"JSON transcription, first call", JSON_ASR, true, "", 0, "",
         result("", "\nThis is a 0.00 seconds audio, please " + JSON_PROMPT_TAIL, false, false, true, true)},
        {"JSON transcription, measured", JSON_ASR, true, "fr", 12.5, "",
         result("", "\nThis is a 12.50 seconds audio, please " + JSON_PROMPT_TAIL, false, false, true, true)},
        {"JSON transcription with extra information", JSON_ASR, true, "", 3.256, "two speakers",
         result("", "\nThis is a 3.26 seconds audio, with extra info: two speakers\n\nPlease " + JSON_PROMPT_TAIL,
                false, true, true, true)},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const common_chat_templates_ptr t = r.with_set ? set_of(r.source) : nullptr;
        const common_chat_asr_prompt_result got = common_chat_asr_prompt(t.get(), r.language, r.duration, r.extra);
        EXPECT_EQ(got.system_prompt, r.expected.system_prompt);
        EXPECT_EQ(got.user_text, r.expected.user_text);
        EXPECT_EQ(got.language_in_system, r.expected.language_in_system);
        EXPECT_EQ(got.extra_info_used, r.expected.extra_info_used);
        EXPECT_EQ(got.media_first, r.expected.media_first);
        EXPECT_EQ(got.needs_duration, r.expected.needs_duration);
    }
}

TEST(SpeechPrompts, LanguageNamesAndInstructions) {
    EXPECT_EQ(common_chat_language_name("ja"), "Japanese");
    EXPECT_EQ(common_chat_language_name("ZH"), "Chinese");
    EXPECT_EQ(common_chat_language_name("He"), "Hebrew");
    // Known codes match in either case, but a code that is not found comes back exactly as
    // written: the region is not cut off and the case is kept.
    EXPECT_EQ(common_chat_language_name("Pt-BR"), "Pt-BR");
    EXPECT_EQ(common_chat_language_name("xx"), "xx");
    EXPECT_EQ(common_chat_language_name(""), "");
    EXPECT_EQ(common_chat_asr_instruction(""), "Perform ASR.");
    EXPECT_EQ(common_chat_asr_instruction("sv"), "Perform ASR in Swedish.");
    EXPECT_EQ(common_chat_asr_instruction("EN-gb"), "Perform ASR in EN-gb.");
}

TEST(SpeechPrompts, VoiceInstructions) {
    struct row {
        std::string source;
        std::string language;
        std::string voice;
        std::string expected;
    };
    // Only the additional tools template yields an instruction. The voice must be male or female
    // in either case, and "alloy" or "female " with its trailing space is left out; if no language
    // is given either, the result is empty and not a bare "Speak.".
    const std::vector<row> rows = {
        {ADDITIONAL_TOOLS, "ja", "Female", "Speak in Japanese using a female voice."},
        {ADDITIONAL_TOOLS, "", "MALE", "Speak using a male voice."},
        {ADDITIONAL_TOOLS, "", "alloy", ""},
        {ADDITIONAL_TOOLS, "", "", ""},
        {ADDITIONAL_TOOLS, "IT", "alloy", "Speak in Italian."},
        {ADDITIONAL_TOOLS, "x-klingon", "female ", "Speak in x-klingon."},
        {CHATML, "ja", "female", ""},
        {LFM2, "ja", "female", ""},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.language + "/" + r.voice);
        const auto t = set_of(r.source);
        EXPECT_EQ(common_chat_tts_voice_prompt(t.get(), r.language, r.voice), r.expected);
    }
    EXPECT_EQ(common_chat_tts_voice_prompt(nullptr, "ja", "female"), "");
    // The temporary set lives until the whole expression ends, so the pointer from get() stays
    // valid during the call.
    EXPECT_EQ(common_chat_tts_voice_prompt(set_of("").get(), "ja", "female"), "");
}

TEST(SpeechPrompts, SpeechTemplateRendering) {
    EXPECT_EQ(common_chat_tts_prompt(nullptr, "hi", "en", "female", nullptr), "");
    // A set without a speech template gives an empty text; the default template is not used in its
    // place.
    EXPECT_EQ(common_chat_tts_prompt(set_of(CHATML).get(), "hi", "en", "female", nullptr), "");

    const std::string speech = "{{ bos_token }}[{{ messages | length }}:{{ messages[0].role }}] "
                               "{{ messages[0].content }}|{{ language }}|{{ voice }}|"
                               "{{ tts_g2p(messages[0].content) }}|{{ tts_g2p('none') }}{{ eos_token }}";
    const auto t = set_of(CHATML, speech);
    std::vector<std::string> asked;
    // Records each word it is asked for, so the calls can be checked as well as the text; for
    // "none" it returns an empty string.
    const common_tts_g2p_fn lookup = [&asked](const std::string & word) {
        asked.push_back(word);
        return word == "none" ? std::string() : "/" + word + "/";
    };
    // The text becomes one user message, hence "[1:user]". The language arrives as the code "sv",
    // not as a name, and the empty lookup leaves nothing between the last bar and "</s>".
    EXPECT_EQ(common_chat_tts_prompt(t.get(), "tarn", "sv", "male", lookup), "<s>[1:user] tarn|sv|male|/tarn/|</s>");
    EXPECT_EQ(asked, (std::vector<std::string>{"tarn", "none"}));

    // the speech functions use the set's dictionaries
    auto dicts = std::make_shared<common_tts_dict_set>();
    (*dicts)["lex"] = common_tts_dict{{"a", "tarn"}, {"\"x\"", "\"lake\""}};
    // The word is second in the first list, so the second entry of the other list is returned,
    // with its stored quotes removed.
    const auto with_dict = set_of(CHATML, "{{ tts_dict('lex', messages[0].content) }}");
    with_dict->tts_dictionaries = dicts;
    EXPECT_EQ(common_chat_tts_prompt(with_dict.get(), "tarn", "", "", nullptr), "lake");

    // template errors reach the caller
    const auto failing = set_of(CHATML, "{{ raise_exception('no voice') }}");
    EXPECT_THROW(common_chat_tts_prompt(failing.get(), "x", "", "", nullptr), std::exception);

    // rendering directly with given globals
    const auto direct = set_of(CHATML, "{{ bos_token }}{{ messages | length }}{{ voice }}{{ eos_token }}");
    // Only messages and voice are given, and the empty array prints 0; the begin and end tokens
    // still appear, taken from the template and not from the globals.
    common_json globals = common_json::object();
    globals["messages"] = common_json::array();
    globals["voice"] = "v";
    EXPECT_EQ(common_chat_tts_render(*direct->template_tts, globals, nullptr, nullptr), "<s>0v</s>");
}
