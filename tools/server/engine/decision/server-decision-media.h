// Decision models: the media of a decision request (images, sound and, for two types, video),
// given as data URLs in the top-level "files" and "images" arrays or as content parts of the
// state's messages. Never downloaded and never read from files.
#pragma once

#include "base/json.h"
#include "server-decision-config.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The decoded media of one request in order: "files", "images", then the state's media parts.
using decision_media = std::vector<std::vector<uint8_t>>;

// Most media a request's state may carry.
constexpr size_t DECISION_MAX_MEDIA = 8;

// Decodes the body's media into media and gives the state without its media parts. Throws
// std::invalid_argument for refused media (and passes the decoder's own errors on).
common_json decision_parse_media(const decision_model_config & config, const common_json & body,
                                 decision_media & media);

// Appends the medium of one data URL.
void decision_append_media_url(const common_json & value, decision_media & media);

// The data value of an "input_audio" member: its "data", else its "url"; null when it has neither.
common_json decision_audio_of(const common_json & member);

// Appends the sound of an "input_audio" data value: a data URL or plain base64.
void decision_append_audio_data(const common_json & value, decision_media & media);
