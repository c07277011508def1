/*
 * Recognises a model family by marker text in the source of its default chat template and picks
 * the wording for transcription or voice instructions from that. Both paths share one source
 * lookup and one language table, and fall back to default or empty text when there is no source.
 * Speech rendering takes a separate path: text, language and voice become template globals, and
 * the speech template runs over them with the dictionaries and the caller's lookup function. No
 * state survives a call except the constant language table.
 */
#include "speech-prompts.h"

#include "chat-format-dispatch.h"
#include "chat-templates.h"
#include "base/common.h"
#include "template-engine/json-convert.h"
#include "template-engine/runtime.h"

#include <cctype>
#include <map>

namespace {

// Works byte by byte; the cast to unsigned char is needed because std::tolower is undefined for
// negative char values, which UTF-8 bytes can be.
std::string lower_bytes(std::string text) {
    for (char & c : text) {
        c = (char) std::tolower((unsigned char) c);
    }
    return text;
}

bool contains(const std::string & text, const char * needle) { return text.find(needle) != std::string::npos; }

// The pointer borrows from tmpls, so it is valid only while the templates live; callers must test
// it for null.
const std::string * default_source(const common_chat_templates * tmpls) {
    if (tmpls == nullptr || tmpls->template_default == nullptr) {
        return nullptr;
    }
    return &tmpls->template_default->source;
}

}   // namespace

std::string common_chat_language_name(const std::string & code) {
    static const std::map<std::string, std::string> names = {
        {"ar", "Arabic"},   {"da", "Danish"},  {"de", "German"},  {"el", "Greek"},  {"en", "English"},
        {"es", "Spanish"},  {"fi", "Finnish"}, {"fr", "French"},  {"he", "Hebrew"}, {"it", "Italian"},
        {"ja", "Japanese"}, {"ko", "Korean"},  {"nl", "Dutch"},   {"pl", "Polish"}, {"pt", "Portuguese"},
        {"sv", "Swedish"},  {"tr", "Turkish"}, {"zh", "Chinese"},
    };
    // Only the lookup key is lowercased, so "EN" gives "English", while a regional tag such as
    // "pt-BR" misses the table and keeps its capitals.
    const auto it = names.find(lower_bytes(code));
    return it != names.end() ? it->second : code;
}

std::string common_chat_asr_instruction(const std::string & language) {
    if (language.empty()) {
        return "Perform ASR.";
    }
    return "Perform ASR in " + common_chat_language_name(language) + ".";
}

common_chat_asr_prompt_result common_chat_asr_prompt(const common_chat_templates * tmpls, const std::string & language,
                                                     double duration, const std::string & extra_info) {
    common_chat_asr_prompt_result out;
    const std::string * source = default_source(tmpls);
    if (source == nullptr) {
        return out;
    }
    // The first matching branch wins, and this one ignores the language, so language_in_system
    // stays false. Clearing user_text drops the default sentence from the header.
    if (common_chat_template_is_lfm2(*source)) {
        out.system_prompt = "Perform ASR.";
        out.user_text.clear();
    } else if (contains(*source, "<additional_tools>")) {
        out.system_prompt = common_chat_asr_instruction(language);
        out.user_text.clear();
        out.language_in_system = true;
    } else if (contains(*source, "transcribes audio input into text output in JSON format")) {
        const char * instruction = "transcribe it with these keys: Start time, End time, Speaker ID, Content";
        if (!extra_info.empty()) {
            // A duration of 12.5 is written as "12.50 seconds". The extra info is only an
            // argument, never the format string, so percent signs in it are harmless.
            out.user_text = string_format("\nThis is a %.2f seconds audio, with extra info: %s\n\nPlease %s", duration,
                                          extra_info.c_str(), instruction);
            out.extra_info_used = true;
        } else {
            out.user_text = string_format("\nThis is a %.2f seconds audio, please %s", duration, instruction);
        }
        out.media_first = true;
        out.needs_duration = true;
    }
    // A template that matches no branch leaves the defaults untouched: no system prompt and the
    // generic user text.
    return out;
}

std::string common_chat_tts_voice_prompt(const common_chat_templates * tmpls, const std::string & language,
                                         const std::string & voice) {
    const std::string * source = default_source(tmpls);
    if (source == nullptr || !contains(*source, "<additional_tools>")) {
        return "";
    }
    const std::string lower = lower_bytes(voice);
    // Any voice other than these two words, in any case, adds nothing to the instruction. Language
    // "fr" with voice "Female" gives "Speak in French using a female voice."
    const bool gender = lower == "female" || lower == "male";
    if (language.empty() && !gender) {
        return "";
    }
    std::string out = "Speak";
    if (!language.empty()) {
        out += " in " + common_chat_language_name(language);
    }
    if (gender) {
        out += " using a " + lower + " voice";
    }
    return out + ".";
}

std::string common_chat_tts_render(const common_chat_template & tmpl, const common_json & globals,
                                   std::shared_ptr<const common_tts_dict_set> dictionaries,
                                   const common_tts_g2p_fn & lookup) {
    jinja::context ctx(tmpl.source);
    common_tts_register_functions(ctx, std::move(dictionaries), lookup);
    // the text to speak, language and voice come from the request
    jinja::global_from_json(ctx, globals, true);
    // These tokens come from the template and not from the request, hence false where the globals
    // pass true.
    ctx.set("bos_token", jinja::mk_string(tmpl.bos_token, false));
    ctx.set("eos_token", jinja::mk_string(tmpl.eos_token, false));
    jinja::runtime rt(ctx);
    const jinja::value out = jinja::values_to_string(rt.execute(tmpl.program));
    std::string text;
    // The rendered value is a sequence of parts; only their text is kept, joined in order.
    for (const auto & part : out->as_string()) {
        text += part.text;
    }
    return text;
}

std::string common_chat_tts_prompt(const common_chat_templates * tmpls, const std::string & text,
                                   const std::string & language, const std::string & voice,
                                   const common_tts_g2p_fn & lookup) {
    if (tmpls == nullptr || tmpls->template_tts == nullptr) {
        return "";
    }
    // The text is wrapped as a single user message, so the speech template reads it through
    // messages as a chat template would.
    common_json message = common_json::object();
    message["role"] = "user";
    message["content"] = text;
    common_json messages = common_json::array();
    messages.push_back(message);
    common_json globals = common_json::object();
    globals["messages"] = messages;
    globals["language"] = language;
    globals["voice"] = voice;
    return common_chat_tts_render(*tmpls->template_tts, globals, tmpls->tts_dictionaries, lookup);
}
