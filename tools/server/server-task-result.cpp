/*
 * Turns task results into the JSON that answers a request, one to_json per kind of result.
 * Completion results first need update(), then pick their format from res_type, and the final ones
 * also from the stream flag; the other kinds write their fields directly. The probability helpers
 * give each token twice, as text and as raw bytes, since a token may end in the middle of a
 * character. task_result_state holds what lasts across the partial results of one task: the chat
 * parser, the message so far and the item ids.
 */
#include "server-task-result.h"

#include "nabla.h"

#include <cmath>

// ---- probabilities and progress ----

namespace {

// The natural logarithm, with the lowest float standing in for log(0).
double logprob_of(float prob) { return prob == 0.0f ? -3.4028235e38 : std::log((double) prob); }

// JSON strings must be valid UTF-8, so a character cut off at the end of a token is dropped here.
// A token holding just the bytes E2 82 of a three-byte character gives an empty text, while
// text_bytes still reports both bytes.
std::string complete_utf8(const std::string & text) { return text.substr(0, utf8_complete_prefix_len(text)); }

}   // namespace

common_json prompt_progress::to_json() const {
    common_json j = common_json::object();
    j["total"] = total;
    j["cache"] = cache;
    j["processed"] = processed;
    j["time_ms"] = time_ms;
    return j;
}

// The step through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xE2
// becomes 226, not -30.
std::vector<int32_t> text_bytes(const std::string & text) {
    std::vector<int32_t> out;
    out.reserve(text.size());
    for (const char c : text) {
        out.push_back((int32_t) (unsigned char) c);
    }
    return out;
}

// Keeps the order of out.candidates; without candidates the result is an empty array, not a
// missing value.
common_json candidates_to_json(const token_output & out, bool post_sampling) {
    common_json arr = common_json::array();
    for (const auto & cand : out.candidates) {
        common_json j = common_json::object();
        j["id"] = cand.tok;
        j["token"] = complete_utf8(cand.text);
        j["bytes"] = text_bytes(cand.text);
        if (post_sampling) {
            j["prob"] = cand.prob;
        } else {
            // A probability of 0.5 gives about -0.693. Zero has to map to a finite number, because
            // JSON cannot express minus infinity.
            j["logprob"] = logprob_of(cand.prob);
        }
        arr.push_back(std::move(j));
    }
    return arr;
}

// One object per token, with its candidates nested inside. The same flag goes to
// candidates_to_json, so a token and its alternatives are on one scale: plain probabilities under
// top_probs, or logarithms under top_logprobs.
common_json probs_to_json(const std::vector<token_output> & probs, bool post_sampling) {
    common_json arr = common_json::array();
    for (const auto & p : probs) {
        common_json j = common_json::object();
        j["id"] = p.tok;
        j["token"] = complete_utf8(p.text);
        j["bytes"] = text_bytes(p.text);
        if (post_sampling) {
            j["prob"] = p.prob;
            j["top_probs"] = candidates_to_json(p, true);
        } else {
            j["logprob"] = logprob_of(p.prob);
            j["top_logprobs"] = candidates_to_json(p, false);
        }
        arr.push_back(std::move(j));
    }
    return arr;
}

// Sizes alone decide, so a content of one space already counts as not empty. A field added to the
// message has to be added here too if it should count.
bool chat_msg_is_empty(const common_chat_message & msg) {
    return msg.content.empty() && msg.content_parts.empty() && msg.tool_calls.empty() &&
           msg.reasoning_content.empty() && msg.tool_name.empty() && msg.tool_call_id.empty();
}

// ---- per-task streaming state ----

task_result_state::task_result_state(common_chat_msg_stream parser) : chat_parser(std::move(parser)) {
    // Read from the member, since the constructor's parameter was already moved from in the
    // initializer list.
    chat_msg = chat_parser.message;
    // one call each, in this order
    response_id = "resp_" + random_string();
    reasoning_item_id = "rs_" + random_string();
    message_item_id = "msg_" + random_string();
}

// ---- the result family ----

server_task_result_ptr server_task_result::clone() const { NABLA_ABORT("not implemented for this task type"); }

// The stream flag matters for the chat and responses formats alone; the native, text completion
// and transcription formats use one method either way.
common_json server_task_result_cmpl_final::to_json() {
    NABLA_ASSERT(is_updated && "update() must be called before to_json()");
    switch (res_type) {
        case TASK_RESPONSE_TYPE_NATIVE: return to_json_native();
        case TASK_RESPONSE_TYPE_OAI_CHAT: return stream ? to_json_chat_stream_final() : to_json_chat_final();
        case TASK_RESPONSE_TYPE_OAI_COMPLETION: return to_json_text_completion();
        case TASK_RESPONSE_TYPE_OAI_RESPONSES: return stream ? to_json_responses_events() : to_json_responses();
        case TASK_RESPONSE_TYPE_OAI_TRANSCRIPTION: return to_json_transcription();
        default: NABLA_ASSERT(false && "Invalid task_response_type");
    }
    return common_json();
}

// A result marked no_output gives a default JSON value before its format is looked at, yet it
// still must have been updated.
common_json server_task_result_cmpl_partial::to_json() {
    NABLA_ASSERT(is_updated && "update() must be called before to_json()");
    if (no_output) {
        return common_json();
    }
    switch (res_type) {
        case TASK_RESPONSE_TYPE_NATIVE: return to_json_native();
        case TASK_RESPONSE_TYPE_OAI_COMPLETION: return to_json_text_completion();
        case TASK_RESPONSE_TYPE_OAI_TRANSCRIPTION: return to_json_transcription();
        case TASK_RESPONSE_TYPE_OAI_CHAT: return to_json_chat_partial();
        case TASK_RESPONSE_TYPE_OAI_RESPONSES: return to_json_responses_events();
        default: NABLA_ASSERT(false && "Invalid task_response_type");
    }
    return common_json();
}

// Every response type other than the OAI embedding one falls back to the native form.
common_json server_task_result_embd::to_json() {
    return res_type == TASK_RESPONSE_TYPE_OAI_EMBD ? to_json_oai() : to_json_native();
}

common_json server_task_result_rerank::to_json() {
    common_json j = common_json::object();
    j["index"] = index;
    j["score"] = score;
    j["tokens_evaluated"] = n_tokens;
    return j;
}

common_json server_task_result_decision::to_json() {
    common_json j = common_json::object();
    j["index"] = index;
    j["scores"] = scores;
    j["tokens_evaluated"] = n_tokens;
    return j;
}

// Describes the audio without containing it: n_bytes is just the size, and a caller that wants the
// sound reads the audio member.
common_json server_task_result_tts::to_json() {
    common_json j = common_json::object();
    j["sample_rate"] = sample_rate;
    j["n_bytes"] = (uint64_t) audio.size();
    j["final"] = final;
    return j;
}

common_json server_task_result_error::to_json() {
    // The member error_type hides the enum of the same name, hence the leading :: in the cast.
    common_json j = server_error_json(message, (::error_type) error_type);
    // The two counts are written for this kind alone; for other errors the keys are absent rather
    // than zero.
    if (error_type == ERROR_TYPE_EXCEED_CONTEXT_SIZE) {
        j["n_prompt_tokens"] = n_prompt_tokens;
        j["n_ctx"] = n_ctx;
    }
    return j;
}

// Gives an empty value whatever the result holds, so the figures must be read from the result's
// members.
common_json server_task_result_metrics::to_json() { return common_json(); }

common_json server_task_result_slots::to_json() { return slots; }

// The same three members serve both directions and is_save picks the keys: 100 tokens appear as
// n_saved after a save and as n_restored after a restore.
common_json server_task_result_slot_save_load::to_json() {
    common_json j = common_json::object();
    j["id_slot"] = id_slot;
    j["filename"] = filename;
    common_json timings = common_json::object();
    if (is_save) {
        j["n_saved"] = n_tokens;
        j["n_written"] = n_bytes;
        timings["save_ms"] = t_ms;
    } else {
        j["n_restored"] = n_tokens;
        j["n_read"] = n_bytes;
        timings["restore_ms"] = t_ms;
    }
    j["timings"] = std::move(timings);
    return j;
}

common_json server_task_result_slot_erase::to_json() {
    common_json j = common_json::object();
    j["id_slot"] = id_slot;
    j["n_erased"] = n_erased;
    return j;
}

common_json server_task_result_get_lora::to_json() {
    common_json arr = common_json::array();
    for (size_t i = 0; i < adapters.size(); ++i) {
        const adapter & a = adapters[i];
        common_json j = common_json::object();
        // The id is the position in the adapter list, so it stays meaningful only while that list
        // keeps its order.
        j["id"] = (uint64_t) i;
        j["path"] = a.path;
        j["scale"] = a.scale;
        j["task_name"] = a.task_name;
        j["prompt_prefix"] = a.prompt_prefix;
        // Adapters without invocation tokens omit both keys, so clients can test for their
        // presence.
        if (!a.alora_invocation_tokens.empty()) {
            j["alora_invocation_string"] = a.alora_invocation_string;
            j["alora_invocation_tokens"] = a.alora_invocation_tokens;
        }
        arr.push_back(std::move(j));
    }
    return arr;
}

common_json server_task_result_apply_lora::to_json() {
    common_json j = common_json::object();
    j["success"] = true;
    return j;
}

// Unlike the adapter answer above, success comes from the result and may be false; an empty
// message is left out.
common_json server_task_result_control::to_json() {
    common_json j = common_json::object();
    j["success"] = success;
    if (!message.empty()) {
        j["message"] = message;
    }
    return j;
}

// The samples are given as a count only; the audio itself stays in the result.
common_json server_task_result_realtime::to_json() {
    common_json j = common_json::object();
    j["text"] = text.text;
    j["n_samples"] = (uint64_t) samples.size();
    j["response_done"] = response_done;
    j["cancelled"] = cancelled;
    j["n_decoded"] = n_decoded;
    return j;
}

common_json server_task_result_router::to_json() { return payload; }

// Overrides the base clone, which aborts. Members are copied one by one, so a member added to this
// result must be added here or the copy loses it.
server_task_result_ptr server_task_result_router::clone() const {
    auto copy = std::make_unique<server_task_result_router>();
    copy->id = id;
    copy->id_slot = id_slot;
    copy->index = index;
    copy->payload = payload;
    return copy;
}
