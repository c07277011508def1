/*
 * Rewrites Responses, speech and transcription requests into the fields that the chat and speech
 * handling use. Each request converter starts from a copy of the incoming body or form, so fields
 * it does not touch pass through. Responses input items are turned one by one into chat messages,
 * and since assistant items join an assistant message that is already last in the list, their
 * order decides the outcome. Transcription returns the chat body and hands the audio bytes back
 * separately, tied together by a marker in the user text. Bad input is reported by exceptions.
 */
#include "server-request-convert.h"

#include "chat/chat-templates.h"
#include "base/common-tokens.h"
#include "base/common.h"
#include "base/server-common.h"
#include "base/server-log.h"
#include "base/server-json-value.h"
#include "chat/speech-prompts.h"

#include <stdexcept>

namespace {

// False for a missing key or a value of another type, so the item tests below can be chained
// without checking types first.
bool is_string_equal(const common_json & obj, const char * key, const char * value) {
    return obj.contains(key) && obj.at(key).is_string() && obj.at(key).get<std::string>() == value;
}

bool is_string_member(const common_json & obj, const char * key) {
    return obj.contains(key) && obj.at(key).is_string();
}

// Takes any JSON value as the text; a caller that needs a string has to check it beforehand.
common_json text_part(const common_json & text) {
    common_json p = common_json::object();
    p["text"] = text;
    p["type"] = "text";
    return p;
}

common_json image_part(const common_json & url) {
    common_json u = common_json::object();
    u["url"] = url;
    common_json p = common_json::object();
    p["image_url"] = u;
    p["type"] = "image_url";
    return p;
}

// Maps the parts of user, system and developer messages to chat parts. One unusable part rejects
// the whole request; a part without a type ends in the last branch as an empty string.
common_json input_message_parts(const common_json & content) {
    common_json parts = common_json::array();
    for (const auto & part : content) {
        const std::string type = json_value_or_default(part, "type", std::string());
        if (type == "input_text") {
            if (!part.contains("text")) {
                throw std::invalid_argument("'Input text' requires 'text'");
            }
            parts.push_back(text_part(part.at("text")));
        } else if (type == "input_image") {
            if (!part.contains("image_url")) {
                throw std::invalid_argument("'image_url' is required");
            }
            parts.push_back(image_part(part.at("image_url")));
        } else if (type == "input_file") {
            throw std::invalid_argument("'input_file' is not supported by tarnkit at this moment");
        } else {
            throw std::invalid_argument("'type' must be one of 'input_text', 'input_image', or 'input_file'");
        }
    }
    return parts;
}

common_json output_message_parts(const common_json & content) {
    common_json parts = common_json::array();
    for (const auto & part : content) {
        const std::string type = json_value_or_default(part, "type", std::string());
        // "input_text" has to be accepted here as well, because convert_item wraps plain string
        // content in a part of that type before it looks at the role. The assistant content "hi"
        // thus becomes one "input_text" part and leaves here as one "text" part.
        if (type == "output_text" || type == "input_text") {
            if (!is_string_member(part, "text")) {
                throw std::invalid_argument("'Output text' requires 'text'");
            }
            parts.push_back(text_part(part.at("text")));
        } else if (type == "refusal") {
            if (!is_string_member(part, "refusal")) {
                throw std::invalid_argument("'Refusal' requires 'refusal'");
            }
            common_json p = common_json::object();
            p["refusal"] = part.at("refusal");
            p["type"] = "refusal";
            parts.push_back(p);
        } else {
            throw std::invalid_argument("'type' must be one of 'output_text' or 'refusal'");
        }
    }
    return parts;
}

// Edits a copy of the parts in place, so other fields of a part are kept, unlike in the message
// converters, which build new parts.
common_json tool_output_parts(const common_json & output) {
    common_json parts = output;
    for (auto & part : parts) {
        if (!part.contains("type")) {
            throw std::invalid_argument("Output of tool call missing 'type' field");
        }
        const std::string type = json_value_or_default(part, "type", std::string());
        if (type == "input_text") {
            part["type"] = "text";
        } else if (type == "input_image") {
            if (!part.contains("image_url")) {
                throw std::invalid_argument("'image_url' is required");
            }
            part["type"] = "image_url";
            // The old value is read into the new object before the key is overwritten:
            // "image_url": "X" becomes "image_url": {"url": "X"}.
            common_json url = common_json::object();
            url["url"] = part.at("image_url");
            part["image_url"] = url;
        } else {
            throw std::invalid_argument("Output of tool call should be 'Input text' or 'Input image'");
        }
    }
    return parts;
}

// Finds the kind of an item by its fields and appends to messages or extends the last one.
// Reasoning, text and tool calls that follow each other end up in a single assistant message. The
// sequence reasoning, function_call, function_call_output, function_call gives three messages: an
// assistant one with reasoning_content and one call, a tool one, and a new assistant one with the
// second call.
void convert_item(const common_json & input_item, common_json & messages) {
    common_json item = input_item;
    // Taken before anything is appended; it decides between extending the last message and
    // starting a new one.
    const bool prev_assistant =
        !messages.empty() && json_value_or_default(messages.back(), "role", std::string()) == "assistant";
    // Plain string content is put into a one-part array, so that the branches below handle only
    // arrays.
    if (item.contains("content") && item.at("content").is_string()) {
        common_json part = common_json::object();
        part["text"] = item.at("content");
        part["type"] = "input_text";
        common_json arr = common_json::array();
        arr.push_back(part);
        item["content"] = arr;
    }

    const bool content_array = item.contains("content") && item.at("content").is_array();
    // The type is not checked for these roles, so an item with just a role and content is
    // accepted. Type and status are removed because they belong to the item and not to a chat
    // message.
    if (content_array && (is_string_equal(item, "role", "user") || is_string_equal(item, "role", "system") ||
                          is_string_equal(item, "role", "developer"))) {
        common_json parts = input_message_parts(item.at("content"));
        item.erase("type");
        item.erase("status");
        item["content"] = parts;
        messages.push_back(item);
    } else if (is_string_equal(item, "role", "assistant") && is_string_equal(item, "type", "message")) {
        common_json parts = output_message_parts(item.at("content"));
        if (prev_assistant) {
            auto & last = messages.back();
            // An assistant message that was started by a tool call has no content yet, so the
            // array is created before parts are added.
            if (!last.contains("content") || !last.at("content").is_array()) {
                last["content"] = common_json::array();
            }
            for (auto & p : parts) {
                last["content"].push_back(p);
            }
        } else {
            item.erase("status");
            item.erase("type");
            item["content"] = parts;
            messages.push_back(item);
        }
    } else if (is_string_member(item, "arguments") && is_string_member(item, "call_id") &&
               is_string_member(item, "name") && is_string_equal(item, "type", "function_call")) {
        common_json fn = common_json::object();
        fn["arguments"] = item.at("arguments");
        fn["name"] = item.at("name");
        common_json call = common_json::object();
        call["function"] = fn;
        call["id"] = item.at("call_id");
        call["type"] = "function";
        if (prev_assistant) {
            auto & last = messages.back();
            // The last message may have come from text or reasoning and then has no call list.
            // Further calls in a row are added to the same list.
            if (!last.contains("tool_calls") || !last.at("tool_calls").is_array()) {
                last["tool_calls"] = common_json::array();
            }
            last["tool_calls"].push_back(call);
        } else {
            common_json msg = common_json::object();
            msg["role"] = "assistant";
            msg["tool_calls"] = common_json::array();
            msg["tool_calls"].push_back(call);
            messages.push_back(msg);
        }
    } else if (is_string_member(item, "call_id") && item.contains("output") &&
               (item.at("output").is_string() || item.at("output").is_array()) &&
               is_string_equal(item, "type", "function_call_output")) {
        common_json msg = common_json::object();
        // A string output is passed on as it is; an array has its parts renamed first.
        msg["content"] =
            item.at("output").is_string() ? common_json(item.at("output")) : tool_output_parts(item.at("output"));
        // The tool role also ends the run of assistant items: the next one finds no assistant
        // message at the end and starts its own.
        msg["role"] = "tool";
        msg["tool_call_id"] = item.at("call_id");
        messages.push_back(msg);
    } else if (item.contains("summary") && item.at("summary").is_array() &&
               is_string_equal(item, "type", "reasoning")) {
        // A summary array marks the item as reasoning, but the text is taken from the content,
        // which must have at least one part. Only the first part is used. String content also
        // passes, as it was wrapped in an array above.
        if (!content_array) {
            throw std::invalid_argument("item['content'] is not an array");
        }
        const common_json & content = item.at("content");
        if (content.empty()) {
            throw std::invalid_argument("item['content'] is empty");
        }
        if (!is_string_member(content.at(0), "text")) {
            throw std::invalid_argument("item['content']['text'] is not a string");
        }
        const common_json text = content.at(0).at("text");
        if (prev_assistant) {
            messages.back()["reasoning_content"] = text;
        } else {
            common_json msg = common_json::object();
            msg["role"] = "assistant";
            // The empty array lets output text that follows be appended directly.
            msg["content"] = common_json::array();
            msg["reasoning_content"] = text;
            messages.push_back(msg);
        }
    } else {
        throw std::invalid_argument("Cannot determine type of 'item'");
    }
}

// Decimal form fields, with the same failures on every platform: a malformed text is an invalid
// argument, a value beyond the type an out-of-range error.
uint32_t parse_u32(const std::string & text) {
    // Parsed as unsigned long long because unsigned long is 32 bits wide on some platforms and 64
    // on others. The range check then gives one limit for all: 4294967295 passes, 4294967296 does
    // not. "-1" wraps to the largest value in stoull and fails the same check.
    unsigned long long v = 0;
    try {
        v = std::stoull(text);
    } catch (const std::invalid_argument &) {
        // Thrown again with a fixed text, since the wording of the library's own message differs
        // between implementations.
        throw std::invalid_argument("invalid stoul argument");
    } catch (const std::out_of_range &) {
        throw std::out_of_range("stoul argument out of range");
    }
    if (v > 0xFFFFFFFFull) {
        throw std::out_of_range("stoul argument out of range");
    }
    return (uint32_t) v;
}

// Like parse_u32 it can throw two unrelated types: std::out_of_range does not derive from
// std::invalid_argument, so a caller has to handle both. "abc" gives the first kind of failure
// below and "1e50" the second.
float parse_float(const std::string & text) {
    try {
        return std::stof(text);
    } catch (const std::invalid_argument &) {
        throw std::invalid_argument("invalid stof argument");
    } catch (const std::out_of_range &) {
        throw std::out_of_range("stof argument out of range");
    }
}

}   // namespace

// Fields are erased or renamed in the copy and always read from body, so references into body stay
// valid while the copy changes.
common_json server_chat_convert_responses(const common_json & body) {
    if (!body.contains("input")) {
        throw std::invalid_argument("'input' is required");
    }
    if (!json_value_or_default(body, "previous_response_id", std::string()).empty()) {
        throw std::invalid_argument("Tarnkit does not support 'previous_response_id'.");
    }
    common_json out = body;
    out.erase("input");
    common_json messages = common_json::array();

    // Comes before the input is converted so that the system message stands first.
    if (body.contains("instructions")) {
        common_json msg = common_json::object();
        msg["role"] = "system";
        msg["content"] = json_value_or_default(body, "instructions", std::string());
        messages.push_back(msg);
        out.erase("instructions");
    }

    const common_json & input = body.at("input");
    if (input.is_string()) {
        common_json msg = common_json::object();
        msg["role"] = "user";
        msg["content"] = input;
        messages.push_back(msg);
    } else if (input.is_array()) {
        // Items have to be converted in order and into the same list, because convert_item looks
        // at the message added last.
        for (const auto & item : input) {
            convert_item(item, messages);
        }
    } else {
        throw std::invalid_argument("'input' must be a string or array of objects");
    }
    out["messages"] = messages;

    if (body.contains("tools")) {
        out.erase("tools");
        common_json converted = server_chat_convert_responses_tools(body.at("tools"));
        // If no tool could be converted the key stays out altogether, instead of being sent as an
        // empty list.
        if (!converted.empty()) {
            out["tools"] = converted;
        }
    }
    if (body.contains("max_output_tokens")) {
        out.erase("max_output_tokens");
        out["max_tokens"] = body.at("max_output_tokens");
    }
    if (body.contains("reasoning")) {
        // Only the effort is carried over; other reasoning settings are dropped with the object.
        const common_json & r = body.at("reasoning");
        if (r.contains("effort")) {
            out["reasoning_effort"] = r.at("effort");
        }
        out.erase("reasoning");
    }
    if (body.contains("text")) {
        const common_json & text = body.at("text");
        if (!text.is_object()) {
            throw std::invalid_argument("'text' must be an object");
        }
        out.erase("text");
        if (text.contains("format")) {
            const common_json & format = text.at("format");
            if (!format.is_object()) {
                throw std::invalid_argument("'text.format' must be an object");
            }
            const std::string type = json_value_or_default(format, "type", std::string());
            if (type == "json_schema") {
                // The Responses format is flat and the chat format nested: {"type": "json_schema",
                // "name": "a", "schema": S} becomes {"type": "json_schema", "json_schema":
                // {"name": "a", "schema": S}}.
                common_json schema = format;
                schema.erase("type");
                common_json rf = common_json::object();
                rf["type"] = "json_schema";
                rf["json_schema"] = schema;
                out["response_format"] = rf;
            } else if (type == "json_object" || type == "text") {
                // These two have the same shape on both sides and are copied whole. A format with
                // an empty type matches no branch and sets no response_format.
                out["response_format"] = format;
            } else if (!type.empty()) {
                throw std::invalid_argument(
                    "'text.format.type' must be one of 'text', 'json_object', or 'json_schema'");
            }
        }
    }
    // Merged last, so these keys win over the ones set above: max_output_tokens 100 with
    // extra_params {"max_tokens": 50} ends as max_tokens 50. A value that is not an object is
    // dropped without an error.
    if (body.contains("extra_params")) {
        out.erase("extra_params");
        const common_json & extra = body.at("extra_params");
        if (extra.is_object()) {
            for (auto it = extra.begin(); it != extra.end(); ++it) {
                out[it.key()] = it.value();
            }
        }
    }
    return out;
}

// Moves each flat function tool under a "function" key, with "type" left outside. Tools of other
// types are skipped with a warning and do not fail the request, so the result can be empty even
// when the input was not.
common_json server_chat_convert_responses_tools(const common_json & tools) {
    if (!tools.is_array()) {
        throw std::invalid_argument("'tools' must be an array of objects");
    }
    common_json out = common_json::array();
    for (const auto & t : tools) {
        common_json tool = t;
        const std::string type = json_value_or_default(tool, "type", std::string());
        if (type == "function") {
            tool.erase("type");
            // Strict is the default only when the field is absent; an explicit false is kept.
            if (!tool.contains("strict")) {
                tool["strict"] = true;
            }
            common_json entry = common_json::object();
            entry["type"] = "function";
            entry["function"] = tool;
            out.push_back(entry);
        } else {
            SRV_WRN("unsupported Responses tool type '%s' skipped\n", type.c_str());
        }
    }
    return out;
}

// Brings the voice, the audio format and the streaming flag into the forms used further on;
// everything else is left as sent.
common_json convert_speech_to_tts(const common_json & body) {
    common_json out = body;
    // A voice given as an object is reduced to its id, which is an empty string if the object has
    // none. A plain string voice is already in the copy.
    if (body.contains("voice") && body.at("voice").is_object()) {
        out["voice"] = json_value_or_default(body.at("voice"), "id", std::string());
    }
    // The format is written in each accepted case, so a request without one leaves here with
    // "wav"; "pcm" is renamed to "pcm16".
    const std::string response_format = json_value_or_default(body, "response_format", std::string("wav"));
    if (response_format == "wav") {
        out["response_format"] = "wav";
    } else if (response_format == "pcm") {
        out["response_format"] = "pcm16";
    } else {
        throw std::invalid_argument("Only 'wav' and 'pcm' response_format are supported for speech");
    }
    // Only "audio" turns streaming on. Without a stream_format, a "stream" value in the body is
    // left alone.
    const std::string stream_format = json_value_or_default(body, "stream_format", std::string());
    if (stream_format == "audio") {
        out["stream"] = true;
    } else if (!stream_format.empty()) {
        throw std::invalid_argument("Only 'audio' stream_format is supported for speech");
    }
    if (!json_value_or_default(body, "instructions", std::string()).empty()) {
        SRV_WRN("%s", "'instructions' is not supported for speech and is ignored\n");
    }
    return out;
}

// Builds a chat request with one user message that refers to the uploaded file. The bytes go to
// media and not into the JSON, and media must travel with the returned body. Earlier contents of
// media are discarded.
common_json convert_transcription_to_chat(const common_json & form, const common_chat_templates * tmpls,
                                          const std::map<std::string, server_http_file> & files,
                                          std::vector<std::vector<uint8_t>> & media,
                                          const server_media_probe_fn & probe) {
    media.clear();
    auto file = files.find("file");
    if (file == files.end()) {
        throw std::invalid_argument("No input file found for transcription");
    }
    // A failure after this point leaves the file in media, so its contents count only when the
    // function returns.
    media.push_back(file->second.data);

    const std::string prompt = json_value_or_default(form, "prompt", std::string());
    const std::string language = json_value_or_default(form, "language", std::string());
    const std::string response_format = json_value_or_default(form, "response_format", std::string("json"));
    if (response_format != "json") {
        throw std::invalid_argument("Only 'json' response_format is supported for transcription");
    }

    // The first call uses a duration of 0.0 to learn whether the prompt depends on the length at
    // all. Only then is the file probed and the prompt built again with the real value, so other
    // models skip the probing.
    common_chat_asr_prompt_result rec = common_chat_asr_prompt(tmpls, language, 0.0, prompt);
    if (rec.needs_duration) {
        server_media_probe_result r;
        if (probe) {
            r = probe(media[0]);
        }
        // A duration of zero is accepted; a negative one is rejected like a file that is not
        // audio.
        if (!r.ok || !r.is_audio || r.duration < 0.0) {
            throw std::invalid_argument("the input file is not a supported audio file");
        }
        rec = common_chat_asr_prompt(tmpls, language, r.duration, prompt);
    }

    // The caller's prompt is used as the user text unless it is empty or the template has already
    // worked it into its own text, where adding it again would repeat it.
    std::string text = prompt;
    if (text.empty() || rec.extra_info_used) {
        text = rec.user_text;
    }
    // The language is added only if the system prompt does not carry it: the prompt "Names" with
    // language "de" becomes "Names (language: de)".
    if (!language.empty() && !rec.language_in_system) {
        text += string_format(" (language: %s)", language.c_str());
    }
    // The marker stands for the single entry in media, and the template decides on which side of
    // the text it goes.
    text = rec.media_first ? server_media_marker() + text : text + server_media_marker();

    common_json messages = common_json::array();
    if (!rec.system_prompt.empty()) {
        common_json sys = common_json::object();
        sys["role"] = "system";
        sys["content"] = rec.system_prompt;
        messages.push_back(sys);
    }
    common_json user = common_json::object();
    user["role"] = "user";
    user["content"] = text;
    messages.push_back(user);

    common_json out = form;
    out["messages"] = messages;
    // Form values arrive as text, so the flag is compared with the exact word "true"; "1" or
    // "True" leave streaming off.
    out["stream"] = json_value_or_default(form, "stream", std::string("false")) == "true";
    if (form.contains("max_tokens")) {
        // Replaces the text copied from the form with a number, "256" with 256, and the
        // temperature below is treated the same way. An absent field stays absent.
        out["max_tokens"] = parse_u32(form.at("max_tokens").get<std::string>());
    }
    if (form.contains("temperature")) {
        out["temperature"] = parse_float(form.at("temperature").get<std::string>());
    }
    return out;
}
