// The JSON forms of completion results: the OpenAI chat object and its chunks, the native and
// OpenAI text completion objects, the embedding rows, the transcription events and the Responses
// object and events. The result classes' to_json operations choose among them by response type.
#pragma once

#include "chat/chat-stream.h"
#include "base/json.h"
#include "engine/tasks/server-task-result.h"

#include <cstdint>

// The delta object of one message difference.
common_json chat_delta_json(const common_chat_msg_diff & diff);
// Appends {"choices": [{"finish_reason": null, "index", "delta"}], "created", "id", "model",
// "system_fingerprint", "object": "chat.completion.chunk"}.
void make_chat_chunk(common_json & chunks, const server_task_result_cmpl_partial & p, int64_t created,
                     const common_json & delta);
