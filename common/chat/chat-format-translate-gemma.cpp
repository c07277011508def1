// TranslateGemma: a translation model whose template reads each user message as one typed text
// block carrying the source and target language; the whole reply is content.
#include "chat-handlers.h"
#include "chat-templates.h"
#include "base/log.h"

#include <stdexcept>
#include <string>

namespace {

// Stands in for the source and the target language alike, so a request naming neither asks for
// en-GB to en-GB. The warning in language_setting spells the value out and has to change with it.
const char * const DEFAULT_LANGUAGE = "en-GB";

std::string language_setting(const common_json & extra, const char * key) {
    if (!extra.is_object() || !extra.contains(key)) {
        LOG_WRN("TranslateGemma: %s not set in chat_template_kwargs, defaulting to en-GB\n", key);
        return DEFAULT_LANGUAGE;
    }
    return extra.at(key).get<std::string>();
}

// A user message's text: its string content, or the "text" members of its parts, one line each.
std::string user_text(const common_json & message) {
    if (!message.contains("content")) {
        return "";
    }
    const common_json & content = message.at("content");
    if (content.is_string()) {
        return content.get<std::string>();
    }
    std::string text;
    if (content.is_array()) {
        for (const auto & part : content) {
            // The separator goes in once something has been collected, even for a part without
            // text: "a", an image and "b" give "a\n\nb", while an image in front of "a" adds
            // nothing.
            if (!text.empty()) {
                text += "\n";
            }
            if (part.is_object() && part.contains("text")) {
                text += part.at("text").get<std::string>();
            }
        }
    }
    return text;
}

// Leaves the request's messages alone and returns a rewritten array of the same length and order.
// Messages of other roles are carried over as they are, and a value that is not an array is handed
// back unchanged.
common_json translation_messages(const common_json & messages, const std::string & source, const std::string & target) {
    if (!messages.is_array()) {
        return messages;
    }
    common_json out = common_json::array();
    for (const auto & m : messages) {
        common_json copy(m);
        if (m.is_object() && m.contains("role") && m.at("role") == "user") {
            common_json block = common_json::object();
            block["type"] = "text";
            block["text"] = user_text(m);
            block["source_lang_code"] = source;
            block["target_lang_code"] = target;
            // Replaces the whole content by a single block, so parts without a "text" member do
            // not reach the template.
            copy["content"] = common_json::array({block});
        }
        out.push_back(std::move(copy));
    }
    return out;
}

}   // namespace

// Both markers have to occur; a template that mentions just one of them is not taken for this
// format.
bool common_chat_template_is_translate_gemma(const std::string & source) {
    return common_chat_source_has(source, "[source_lang_code]") && common_chat_source_has(source, "[target_lang_code]");
}

common_chat_params common_chat_params_init_translate_gemma(const common_chat_template & tmpl,
                                                           const common_chat_render_params & params) {
    // a translation model cannot honour a response format; refusing beats ignoring it silently
    if (common_chat_handler_flags_of(params).has_schema) {
        throw std::invalid_argument("TranslateGemma only translates text: a response format (JSON schema) is not "
                                    "supported by this model");
    }
    const std::string source = language_setting(params.extra_context, "source_lang_code");
    const std::string target = language_setting(params.extra_context, "target_lang_code");
    const common_json messages = translation_messages(params.messages, source, target);
    common_chat_params out = common_chat_handler_prompt(tmpl, params, COMMON_CHAT_FORMAT_PEG_NATIVE, &messages);
    // Has to run before the parser is built: a continuation replaces out.generation_prompt, and
    // the parser below matches that string as a literal in front of the content.
    common_chat_continue_final_text(out, params, "<start_of_turn>model\n");

    out.parser = common_chat_build_parser([&](common_chat_peg_builder & b) {
        return b.seq({b.literal(out.generation_prompt), b.space(), b.content(b.until())});
    });
    return out;
}
