// Rewrites of other API families' requests into the server's own: an OpenAI Responses body into a
// chat-completion body, a speech request into a speech-synthesis body, a transcription form into a
// chat body with the audio as its one media input, and the speech-recognition prompt probe.
#pragma once

#include "base/json.h"
#include "http/server-http.h"
#include "tarn.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct common_chat_templates;

// Throws std::invalid_argument for what cannot be served; JSON access errors pass through.
common_json server_chat_convert_responses(const common_json & body);
// Function tools only; other kinds are skipped with a warning.
common_json server_chat_convert_responses_tools(const common_json & tools);

common_json convert_speech_to_tts(const common_json & body);

// What a look at an uploaded media file tells: whether it decoded, whether it is audio, and its
// length in seconds.
struct server_media_probe_result {
    bool ok = false;
    bool is_audio = false;
    double duration = -1.0;
};
using server_media_probe_fn = std::function<server_media_probe_result(const std::vector<uint8_t> &)>;

// The form fields as strings, the uploaded files by field name; media receives the audio bytes.
// The probe is asked only when the prompt needs the clip's duration; without one such a prompt
// is refused as not a supported audio file.
common_json convert_transcription_to_chat(const common_json & form, const common_chat_templates * tmpls,
                                          const std::map<std::string, server_http_file> & files,
                                          std::vector<std::vector<uint8_t>> & media,
                                          const server_media_probe_fn & probe = nullptr);
