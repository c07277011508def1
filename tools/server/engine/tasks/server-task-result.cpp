/*
 * Turns task results into JSON and keeps the per-task state that holds streamed chat output
 * together. A completion result must go through update() first: its text goes to the parser in
 * task_result_state, the parsed message replaces the stored one, and the differences between the
 * two are kept in the result. Only then can to_json() pick a writer by response type. The state
 * carries item ids, tool-call ids and started flags from one result to the next, so results of a
 * task must be applied in the order they were produced. Simpler results, such as rerank or slot
 * erase, write their own fields and use no state.
 */
#include "server-task-result.h"

#include "nabla.h"

#include <cmath>

// ---- probabilities and progress ----

namespace {

// The natural logarithm, with the lowest float standing in for log(0).
double logprob_of(float prob) { return prob == 0.0f ? -3.4028235e38 : std::log((double) prob); }

// A token's text can end in the middle of a multi-byte character, which would leave invalid UTF-8
// in a JSON string. For the two bytes E2 82, the start of a three-byte character, the string comes
// out empty while the bytes array still carries 226 and 130.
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

std::vector<int32_t> text_bytes(const std::string & text) {
    std::vector<int32_t> out;
    out.reserve(text.size());
    for (const char c : text) {
        // The step through unsigned char matters because plain char may be signed: the byte C3 has
        // to come out as 195, not -61.
        out.push_back((int32_t) (unsigned char) c);
    }
    return out;
}

// Writes the candidates in their stored order and leaves the generated token itself to
// probs_to_json. With no candidates the result is an empty array, not null.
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
            j["logprob"] = logprob_of(cand.prob);
        }
        arr.push_back(std::move(j));
    }
    return arr;
}

common_json probs_to_json(const std::vector<token_output> & probs, bool post_sampling) {
    common_json arr = common_json::array();
    for (const auto & p : probs) {
        common_json j = common_json::object();
        j["id"] = p.tok;
        j["token"] = complete_utf8(p.text);
        j["bytes"] = text_bytes(p.text);
        if (post_sampling) {
            j["prob"] = p.prob;
            // The flag passed down matches the branch, so an entry and its nested candidates use
            // the same scale. A probability of 0.5 is written as 0.5 here and as about -0.693 in
            // the other branch.
            j["top_probs"] = candidates_to_json(p, true);
        } else {
            j["logprob"] = logprob_of(p.prob);
            j["top_logprobs"] = candidates_to_json(p, false);
        }
        arr.push_back(std::move(j));
    }
    return arr;
}

// A parse that yields nothing but a role counts as empty, which lets task_result_state_apply keep
// the stored message instead of replacing it with a blank one.
bool chat_msg_is_empty(const common_chat_message & msg) {
    return msg.content.empty() && msg.content_parts.empty() && msg.tool_calls.empty() &&
           msg.reasoning_content.empty() && msg.tool_name.empty() && msg.tool_call_id.empty();
}

// ---- per-task streaming state ----

task_result_state::task_result_state(common_chat_msg_stream parser) : chat_parser(std::move(parser)) {
    // Reads the member, because the parameter has already been moved from. Starting from the
    // parser's own message means the first diff covers only what is added after it.
    chat_msg = chat_parser.message;
    // one call each, in this order
    response_id = "resp_" + random_string();
    reasoning_item_id = "rs_" + random_string();
    message_item_id = "msg_" + random_string();
}

// ---- the result family ----

server_task_result_ptr server_task_result::clone() const { NABLA_ABORT("not implemented for this task type"); }

common_json server_task_result_cmpl_final::to_json() {
    NABLA_ASSERT(is_updated && "update() must be called before to_json()");
    switch (res_type) {
        case TASK_RESPONSE_TYPE_NATIVE: return to_json_native();
        // Chat and Responses have a separate closing form for a stream, while text completion and
        // transcription go to one writer whether or not the task streams.
        case TASK_RESPONSE_TYPE_OAI_CHAT: return stream ? to_json_chat_stream_final() : to_json_chat_final();
        case TASK_RESPONSE_TYPE_OAI_COMPLETION: return to_json_text_completion();
        case TASK_RESPONSE_TYPE_OAI_RESPONSES: return stream ? to_json_responses_events() : to_json_responses();
        case TASK_RESPONSE_TYPE_OAI_TRANSCRIPTION: return to_json_transcription();
        default: NABLA_ASSERT(false && "Invalid task_response_type");
    }
    return common_json();
}

common_json server_task_result_cmpl_partial::to_json() {
    NABLA_ASSERT(is_updated && "update() must be called before to_json()");
    // This check follows the assertion, so even a result without output must have been updated
    // first.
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

common_json server_task_result_embd::to_json() {
    // Any type other than OAI_EMBD falls back to the native form, where the completion results
    // would assert on a type they do not know.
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

common_json server_task_result_tts::to_json() {
    common_json j = common_json::object();
    j["sample_rate"] = sample_rate;
    // Raw audio is not valid JSON text in general, so only its length is reported.
    j["n_bytes"] = (uint64_t) audio.size();
    j["final"] = final;
    return j;
}

common_json server_task_result_error::to_json() {
    // The leading :: is needed because the member error_type hides the type of the same name
    // inside this struct.
    common_json j = server_error_json(message, (::error_type) error_type);
    if (error_type == ERROR_TYPE_EXCEED_CONTEXT_SIZE) {
        j["n_prompt_tokens"] = n_prompt_tokens;
        j["n_ctx"] = n_ctx;
    }
    return j;
}

common_json server_task_result_metrics::to_json() { return common_json(); }

common_json server_task_result_slots::to_json() { return slots; }

common_json server_task_result_slot_save_load::to_json() {
    common_json j = common_json::object();
    j["id_slot"] = id_slot;
    j["filename"] = filename;
    common_json timings = common_json::object();
    // The same three values get different key names for a save and a restore, so the two replies
    // can be told apart by their keys.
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
        // The id is the adapter's position in the list, so a change of order changes the ids
        // reported.
        j["id"] = (uint64_t) i;
        j["path"] = a.path;
        j["scale"] = a.scale;
        j["task_name"] = a.task_name;
        j["prompt_prefix"] = a.prompt_prefix;
        // The token list alone decides whether both keys appear; an adapter without invocation
        // tokens gets neither.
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

common_json server_task_result_control::to_json() {
    common_json j = common_json::object();
    j["success"] = success;
    if (!message.empty()) {
        j["message"] = message;
    }
    return j;
}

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

server_task_result_ptr server_task_result_router::clone() const {
    auto copy = std::make_unique<server_task_result_router>();
    // The fields are copied one by one, base members included. A field added to either struct must
    // be added here too, or clones will carry its default value.
    copy->id = id;
    copy->id_slot = id_slot;
    copy->index = index;
    copy->payload = payload;
    return copy;
}

// ---- message diffs for streaming ----

void set_tool_call_ids(common_chat_message & msg, std::vector<std::string> & ids,
                       const std::function<std::string()> & make_id) {
    for (size_t i = 0; i < msg.tool_calls.size(); ++i) {
        auto & call = msg.tool_calls[i];
        // The first id recorded for a position wins, even if a later parse gives that call another
        // id or none. With "a" in the list and two calls, the first call gets "a" and the second
        // adds its own id, or a made one if it has none.
        if (ids.size() <= i) {
            ids.push_back(call.id.empty() ? make_id() : call.id);
        }
        call.id = ids[i];
    }
}

namespace {

common_chat_msg_diff announcement(size_t index, const common_chat_tool_call & call) {
    common_chat_msg_diff d;
    d.tool_call_index = index;
    d.tool_call_delta.name = call.name;
    d.tool_call_delta.id = call.id;
    return d;
}

// Each tool call's name and id travel once, at or before its first arguments text.
void reshape_realtime(task_result_state & state, std::vector<common_chat_msg_diff> && computed, bool is_partial,
                      std::vector<common_chat_msg_diff> & out) {
    // These calls come from the message that task_result_state_apply has just stored, so
    // announcements use the current names and the stable ids.
    const auto & calls = state.chat_msg.tool_calls;
    auto & announced = state.announced_tool_calls;
    for (auto & d : computed) {
        const bool has_args = !d.tool_call_delta.arguments.empty();
        for (size_t i = 0; i < calls.size(); ++i) {
            // Named calls still waiting are announced before the diff goes out, except the diff's
            // own call while it has no arguments. A diff outside any tool call has index npos,
            // which equals no i, so it releases all of them.
            if (announced.count(i) == 0 && !calls[i].name.empty() && (d.tool_call_index != i || has_args)) {
                out.push_back(announcement(i, calls[i]));
                announced.insert(i);
            }
        }
        if (d.tool_call_index == std::string::npos) {
            out.push_back(std::move(d));
            continue;
        }
        const size_t k = d.tool_call_index;
        if (announced.count(k) == 0) {
            // While streaming, a diff without arguments for an unannounced call is dropped, and
            // the call is announced later with the name the state holds then. In the final update
            // it is sent at once.
            if (has_args || !is_partial) {
                if (k < calls.size()) {
                    d.tool_call_delta.name = calls[k].name;
                    d.tool_call_delta.id = calls[k].id;
                }
                out.push_back(std::move(d));
                announced.insert(k);
            }
        } else if (has_args) {
            // Only the arguments remain to be sent. A first diff for call 0 with name "f" and
            // arguments "{" therefore becomes two entries: the announcement with "f" and the id,
            // then one holding just "{".
            d.tool_call_delta.name.clear();
            d.tool_call_delta.id.clear();
            out.push_back(std::move(d));
        }
    }
    if (!is_partial) {
        // Picks up calls held back during streaming that no diff of the final update released.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (announced.count(i) == 0 && !calls[i].name.empty()) {
                out.push_back(announcement(i, calls[i]));
                announced.insert(i);
            }
        }
    }
}

}   // namespace

common_chat_message task_result_state_apply(task_result_state & state, const common_chat_message & parsed,
                                            bool is_partial, std::vector<common_chat_msg_diff> & diffs, bool realtime) {
    if (chat_msg_is_empty(parsed)) {
        return state.chat_msg;
    }
    // The old message has to be copied before the state is overwritten, since the diff needs both.
    // If the content grows from "Hel" to "Hello", the difference is "lo".
    common_chat_message previous = state.chat_msg;
    common_chat_message msg = parsed;
    // Ids are set before the comparison, so the old and new message carry the same id for the same
    // call.
    set_tool_call_ids(msg, state.tool_call_ids, [] { return random_string(); });
    state.chat_msg = std::move(msg);
    auto computed = common_chat_msg_diff_compute(previous, state.chat_msg);
    if (!realtime) {
        diffs = std::move(computed);
    } else {
        reshape_realtime(state, std::move(computed), is_partial, diffs);
    }
    return state.chat_msg;
}

common_chat_message task_result_state_update(task_result_state & state, const common_token_text & text, bool is_partial,
                                             std::vector<common_chat_msg_diff> & diffs, bool realtime) {
    // A final result calls finish even when its content is empty, as it is for a streaming task,
    // so the parser can complete what it still holds.
    const common_chat_message parsed = is_partial ? state.chat_parser.feed(text) : state.chat_parser.finish(text);
    return task_result_state_apply(state, parsed, is_partial, diffs, realtime);
}

void server_task_result_cmpl_final::update(task_result_state & state) {
    is_updated = true;
    message = task_result_state_update(state, content, false, message_diffs, false);
    // The writers take no state argument, so the ids they need are copied into the result.
    response_id = state.response_id;
    reasoning_item_id = state.reasoning_item_id;
    message_item_id = state.message_item_id;
}

// Copies into the partial what the Responses events need, then advances the state's flags
// with this partial's own diffs.
void task_result_state_copy_to_partial(task_result_state & state, server_task_result_cmpl_partial & p) {
    // The flags are copied before they are advanced below, so they describe what earlier partials
    // started. The first partial with text sees message_item_added as false, and the next one sees
    // true.
    p.reasoning_item_added = state.reasoning_started;
    p.message_item_added = state.text_started;
    p.created_sent = state.created_sent;
    p.response_id = state.response_id;
    p.reasoning_item_id = state.reasoning_item_id;
    p.message_item_id = state.message_item_id;
    p.current_call_id = state.current_call_id;
    // Unlike the flags, this looks at the message after this partial was applied, so reasoning
    // that arrives with it already counts.
    p.has_reasoning = !state.chat_msg.reasoning_content.empty();
    // Flips once, on a progress result or the first decoded token. This partial keeps the false
    // copied above, and later ones get true.
    if (p.res_type == TASK_RESPONSE_TYPE_OAI_RESPONSES && !state.created_sent && (p.is_progress || p.n_decoded == 1)) {
        state.created_sent = true;
    }
    for (const auto & d : p.message_diffs) {
        if (!d.reasoning_content_delta.empty()) {
            state.reasoning_started = true;
        }
        if (!d.content_delta.empty()) {
            state.text_started = true;
        }
        // Only a diff with a name changes the current call; diffs with arguments alone leave it.
        // The partial itself holds the call that was current before its own diffs.
        if (!d.tool_call_delta.name.empty()) {
            state.current_call_id = d.tool_call_delta.id;
        }
    }
}

void server_task_result_cmpl_partial::update(task_result_state & state) {
    is_updated = true;
    if (no_output) {
        return;
    }
    (void) task_result_state_update(state, content, true, message_diffs, false);
    // Has to come after the parse, which fills the message_diffs and the stored message read
    // there.
    task_result_state_copy_to_partial(state, *this);
}
