/*
 * Decodes the media of a decision request into byte buffers and gives back the request's state
 * with the decoded parts taken out. The top-level arrays are read first, then the state's messages
 * from first to last, and both paths end in the same two append functions. These share one vector,
 * so its order follows the reading order and the limit on its size covers all sources together.
 * Bad input ends the work with an exception, and entries appended before it stay in the vector.
 */
#include "server-decision-media.h"

#include "base/common.h"
#include "base/server-json-value.h"
#include "engine/server-media.h"

#include <stdexcept>
#include <string>

namespace {

// With start position 0, rfind can match only at index 0, so a long base64 text is not scanned.
bool starts_with(const std::string & text, const char * prefix) { return text.rfind(prefix, 0) == 0; }

// The data of an "image_url" or "video_url" member: itself, or its "url".
common_json url_of(const common_json & member) {
    // An object without "url" comes back whole and is refused later, because
    // decision_append_media_url takes strings only.
    if (member.is_object() && member.contains("url")) {
        return member.at("url");
    }
    return member;
}

// Takes the media parts out of one message's content; anything else is kept as it is.
common_json strip_media_parts(const decision_model_config & config, const common_json & message,
                              decision_media & media) {
    if (!message.is_object() || !message.contains("content") || !message.at("content").is_array()) {
        return message;
    }
    const bool video = config.type == DECISION_TYPE_LFM3_D1 || config.type == DECISION_TYPE_LFM3_D1_OMNI;
    common_json content = common_json::array();
    for (const auto & part_base : message.at("content")) {
        const common_json part = part_base;
        if (part.is_object()) {
            const std::string type = json_value_or_default(part, "type", std::string());
            if (type == "image_url" && part.contains("image_url")) {
                decision_append_media_url(url_of(part.at("image_url")), media);
                continue;
            }
            if (type == "input_audio" && part.contains("input_audio")) {
                decision_append_audio_data(decision_audio_of(part.at("input_audio")), media);
                continue;
            }
            // For other model types a video part stays in the content like any unknown part, so it
            // is not decoded and raises no error here.
            if (video && type == "video_url" && part.contains("video_url")) {
                decision_append_media_url(url_of(part.at("video_url")), media);
                continue;
            }
        }
        content.push_back(part);
    }
    // Copying the message keeps its other members; a message made of media parts alone ends with
    // an empty content array.
    common_json out = message;
    out["content"] = std::move(content);
    return out;
}

}   // namespace

common_json decision_audio_of(const common_json & member) {
    if (member.is_object() && member.contains("data")) {
        return member.at("data");
    }
    if (member.is_object() && member.contains("url")) {
        return member.at("url");
    }
    // Null is not a string, so decision_append_audio_data turns a member with neither key into an
    // error.
    return common_json();
}

void decision_append_media_url(const common_json & value, decision_media & media) {
    if (!value.is_string() || !starts_with(value.get_ref<const std::string &>(), "data:")) {
        throw std::invalid_argument(
            "media must be data URLs (data:image/..., data:audio/... or data:video/...;base64,...)");
    }
    // Tested before decoding: with 8 entries present, a ninth is refused without running
    // handle_media on it.
    if (media.size() >= DECISION_MAX_MEDIA) {
        throw std::invalid_argument(string_format("too many images, the maximum is %zu", DECISION_MAX_MEDIA));
    }
    media.push_back(handle_media(value.get<std::string>(), std::string(), false));
}

void decision_append_audio_data(const common_json & value, decision_media & media) {
    // The type test must come first, as get_ref needs a string. The prefix "http" covers "https"
    // too.
    if (!value.is_string() || starts_with(value.get_ref<const std::string &>(), "http") ||
        starts_with(value.get_ref<const std::string &>(), "file://")) {
        throw std::invalid_argument("audio must be base64 data");
    }
    if (media.size() >= DECISION_MAX_MEDIA) {
        throw std::invalid_argument(string_format("too many media files, the maximum is %zu", DECISION_MAX_MEDIA));
    }
    media.push_back(handle_media(value.get<std::string>(), std::string(), false));
}

common_json decision_parse_media(const decision_model_config & config, const common_json & body,
                                 decision_media & media) {
    const common_json state =
        body.is_object() && body.contains("state") ? common_json(body.at("state")) : common_json();
    if (config.type == DECISION_TYPE_OCR_JEV && !state.is_string()) {
        throw std::invalid_argument("\"state\" must be the OCR text");
    }
    if (body.is_object() && body.contains("videos") && !body.at("videos").is_null() && !body.at("videos").empty()) {
        throw std::invalid_argument("\"videos\" is not supported");
    }
    for (const char * name : {"files", "images"}) {
        if (!body.is_object() || !body.contains(name) || body.at(name).is_null()) {
            continue;
        }
        if (!body.at(name).is_array()) {
            throw std::invalid_argument(string_format("\"%s\" must be an array", name));
        }
        for (const auto & entry : body.at(name)) {
            decision_append_media_url(entry, media);
        }
    }
    // The state is a string for this type, so no message can add media later and the count is
    // final here.
    if (config.type == DECISION_TYPE_OCR_JEV && media.size() != 2) {
        throw std::invalid_argument(string_format(
            "this model needs exactly 2 images (the original, then the rendered one), got %zu", media.size()));
    }

    // The messages may be the state itself or its "messages" member; a state of any other shape
    // goes back unchanged.
    const bool in_messages = state.is_object() && state.contains("messages");
    const common_json conversation = in_messages ? common_json(state.at("messages")) : state;
    if (!conversation.is_array()) {
        return state;
    }
    common_json messages = common_json::array();
    for (const auto & message : conversation) {
        messages.push_back(strip_media_parts(config, message, media));
    }
    if (!in_messages) {
        return messages;
    }
    common_json out = state;
    out["messages"] = std::move(messages);
    return out;
}
