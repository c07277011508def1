/*
 * Turns finished and partial task results into the JSON of each supported API: native, OpenAI
 * chat, text completion, embeddings, transcription and Responses. Small builders in the unnamed
 * namespace make the repeated pieces, and the result methods assemble them from their own fields.
 * Streaming writers return arrays, because one result may become several chunks or events, or
 * none. In the Responses stream the item ids and the "added" flags tie the events together: an
 * item is opened once, its deltas carry its id, and the final result closes it under the same id
 * and index.
 */
#include "server-result-writers.h"

#include "runtime/build-info.h"
#include "base/server-common.h"

#include <ctime>

namespace {

int64_t now_seconds() { return (int64_t) std::time(nullptr); }

// Stop types 1 (eos) and 2 (word) are natural ends; any other value, such as 3 (limit), gives
// "length" even if tool calls were parsed. So a client sees "tool_calls" only when the model ended
// by itself.
const char * chat_finish_reason(int32_t stop_type, const common_chat_message & msg) {
    if (stop_type == 1 || stop_type == 2) {
        return msg.tool_calls.empty() ? "stop" : "tool_calls";
    }
    return "length";
}

// Wraps a single token's probabilities in the same {"content": [...]} shape that a whole answer
// uses, so clients can read streamed and complete answers alike.
common_json one_prob(const token_output & out, bool post_sampling) {
    common_json j = common_json::object();
    j["content"] = probs_to_json(std::vector<token_output>{out}, post_sampling);
    return j;
}

// The choices may be an empty array, which is how the usage chunk at the end of a chat stream is
// built. The caller passes the time in, so that chunks made from one result share one "created"
// value.
common_json chunk_base(const common_json & choices, int64_t created, const std::string & id,
                       const std::string & model) {
    common_json c = common_json::object();
    c["choices"] = choices;
    c["created"] = created;
    c["id"] = id;
    c["model"] = model;
    c["system_fingerprint"] = common_build_info_str();
    c["object"] = "chat.completion.chunk";
    return c;
}

// Callers pass a default common_json as finish_reason while the choice is still running, and a
// word only in the closing chunk.
common_json choice_delta(const common_json & finish_reason, uint64_t index, const common_json & delta) {
    common_json ch = common_json::object();
    ch["finish_reason"] = finish_reason;
    ch["index"] = index;
    ch["delta"] = delta;
    return ch;
}

// Pairs an event name with its payload. Callers give data_of the same name, so the name stands
// both in "event" and in the payload's "type", and the two must be kept equal.
common_json event(const char * name, common_json data) {
    common_json e = common_json::object();
    e["event"] = name;
    e["data"] = std::move(data);
    return e;
}

common_json data_of(const char * type) {
    common_json d = common_json::object();
    d["type"] = type;
    return d;
}

common_json text_part(const std::string & text) {
    common_json p = common_json::object();
    p["type"] = "output_text";
    p["annotations"] = common_json::array();
    p["logprobs"] = common_json::array();
    p["text"] = text;
    return p;
}

// A null text gives an empty content array, as needed when the item is only being opened. A null
// status leaves the key out altogether.
common_json reasoning_item(const std::string & id, const std::string * text, const char * status) {
    common_json it = common_json::object();
    it["id"] = id;
    it["summary"] = common_json::array();
    it["type"] = "reasoning";
    common_json content = common_json::array();
    if (text != nullptr) {
        common_json c = common_json::object();
        c["text"] = *text;
        c["type"] = "reasoning_text";
        content.push_back(std::move(c));
    }
    it["content"] = std::move(content);
    it["encrypted_content"] = "";
    if (status != nullptr) {
        it["status"] = status;
    }
    return it;
}

// One call id is written in two forms: "abc" becomes item id "fc_abc" and call_id "call_abc". The
// streaming events build the same prefixes by hand, so a change here must be made there too.
common_json function_call_item(const common_chat_tool_call & call) {
    common_json it = common_json::object();
    it["id"] = "fc_" + call.id;
    it["type"] = "function_call";
    it["status"] = "completed";
    it["arguments"] = call.arguments;
    it["call_id"] = "call_" + call.id;
    it["name"] = call.name;
    return it;
}

common_json responses_usage(int32_t n_prompt, int32_t n_decoded, int32_t n_cache) {
    common_json u = common_json::object();
    u["input_tokens"] = n_prompt;
    u["output_tokens"] = n_decoded;
    // Widened before adding, so two large 32-bit counts cannot overflow. The cached tokens are
    // reported separately and not added: 100 prompt and 20 decoded tokens give 120, however many
    // were cached.
    u["total_tokens"] = (int64_t) n_prompt + n_decoded;
    common_json details = common_json::object();
    details["cached_tokens"] = n_cache;
    u["input_tokens_details"] = std::move(details);
    return u;
}

const char * stop_type_word(int32_t t) {
    switch (t) {
        case 1: return "eos";
        case 2: return "word";
        case 3: return "limit";
        default: return "none";
    }
}

// A completion object around one choice: model and fingerprint, usage when given, then the
// verbose and timing extras.
common_json completion_object(common_json choice, int64_t created, const std::string & model, const char * object,
                              const common_json * usage, const std::string & id, const common_json * verbose,
                              const server_timings & timings) {
    // The usage and verbose pointers are optional, and null leaves the key out. Timings are
    // written only when t_start is above 0, which marks them as filled in.
    common_json res = common_json::object();
    common_json choices = common_json::array();
    choices.push_back(std::move(choice));
    res["choices"] = std::move(choices);
    res["created"] = created;
    res["model"] = model;
    res["system_fingerprint"] = common_build_info_str();
    res["object"] = object;
    if (usage != nullptr) {
        res["usage"] = *usage;
    }
    res["id"] = id;
    if (verbose != nullptr) {
        res["__verbose"] = *verbose;
    }
    if (timings.t_start > 0) {
        res["timings"] = server_timings_to_json(timings);
    }
    return res;
}

}   // namespace

// ---- OpenAI chat ----

common_json chat_delta_json(const common_chat_msg_diff & diff) {
    // Writes only the parts that changed, so an empty diff gives an empty object. A diff with
    // nothing but arguments for call 0 becomes {"tool_calls": [{"index": 0, "function":
    // {"arguments": "..."}}]}, and the client joins the pieces by index.
    common_json d = common_json::object();
    if (!diff.reasoning_content_delta.empty()) {
        d["reasoning_content"] = diff.reasoning_content_delta;
    }
    if (!diff.content_delta.empty()) {
        d["content"] = diff.content_delta;
    }
    // The value npos means that this diff touches no tool call; without the check it would go out
    // as a huge index.
    if (diff.tool_call_index != std::string::npos) {
        common_json call = common_json::object();
        call["index"] = (uint64_t) diff.tool_call_index;
        // The type goes out only together with the id, so a diff without an id continues a call
        // the client must already know by its index.
        if (!diff.tool_call_delta.id.empty()) {
            call["id"] = diff.tool_call_delta.id;
            call["type"] = "function";
        }
        if (!diff.tool_call_delta.name.empty() || !diff.tool_call_delta.arguments.empty()) {
            common_json fn = common_json::object();
            if (!diff.tool_call_delta.name.empty()) {
                fn["name"] = diff.tool_call_delta.name;
            }
            if (!diff.tool_call_delta.arguments.empty()) {
                fn["arguments"] = diff.tool_call_delta.arguments;
            }
            call["function"] = std::move(fn);
        }
        common_json calls = common_json::array();
        calls.push_back(std::move(call));
        d["tool_calls"] = std::move(calls);
    }
    return d;
}

void make_chat_chunk(common_json & chunks, const server_task_result_cmpl_partial & p, int64_t created,
                     const common_json & delta) {
    // Appends one chunk with a single unfinished choice; the index, completion id and model come
    // from the partial result, so chunks of parallel choices can be told apart.
    common_json choices = common_json::array();
    choices.push_back(choice_delta(common_json(), p.index, delta));
    chunks.push_back(chunk_base(choices, created, p.completion_id, p.model));
}

common_json server_task_result_cmpl_final::usage_json() {
    common_json u = common_json::object();
    // Shared by the chat and text completion writers. The Responses and transcription writers use
    // other key names for the same counts, so they build their own object.
    u["completion_tokens"] = n_decoded;
    u["prompt_tokens"] = n_prompt_tokens;
    u["total_tokens"] = (int64_t) n_decoded + n_prompt_tokens;
    common_json details = common_json::object();
    details["cached_tokens"] = n_prompt_tokens_cache;
    u["prompt_tokens_details"] = std::move(details);
    return u;
}

common_json server_task_result_cmpl_final::to_json_chat_final() {
    common_chat_message msg;
    // The parsed message is preferred, because it keeps reasoning and tool calls apart from the
    // text. If parsing produced nothing, the raw generated text is sent as a plain assistant
    // message.
    if (!chat_msg_is_empty(message)) {
        msg = message;
    } else {
        msg.role = "assistant";
        msg.content = content.text;
    }
    common_json choice = common_json::object();
    choice["finish_reason"] = chat_finish_reason(stop_type, message);
    choice["index"] = index;
    choice["message"] = common_chat_msg_json(msg, false);
    // Left out for streamed requests, where the partial results carry the probabilities token by
    // token.
    if (!stream && !probs_output.empty()) {
        common_json lp = common_json::object();
        lp["content"] = probs_to_json(probs_output, post_sampling_probs);
        choice["logprobs"] = std::move(lp);
    }
    const int64_t t = now_seconds();
    const common_json usage = usage_json();
    // Kept in a local because completion_object takes a pointer to it, which must stay valid
    // during that call.
    const common_json extra = verbose ? to_json_native() : common_json();
    common_json res = completion_object(std::move(choice), t, model, "chat.completion", &usage, completion_id,
                                        verbose ? &extra : nullptr, timings);
    return res;
}

common_json server_task_result_cmpl_final::to_json_chat_stream_final() {
    const int64_t t = now_seconds();
    const char * finish = chat_finish_reason(stop_type, message);
    common_json arr = common_json::array();
    // Text the parser released only at the end still goes out as ordinary deltas, ahead of the
    // chunk that carries the finish reason. Two diffs with include_usage set give four chunks: two
    // deltas, the closing chunk and the usage chunk.
    for (const auto & d : message_diffs) {
        common_json choices = common_json::array();
        choices.push_back(choice_delta(common_json(), index, chat_delta_json(d)));
        arr.push_back(chunk_base(choices, t, completion_id, model));
    }
    {
        common_json choices = common_json::array();
        // The finish reason travels with an empty delta, so it is sent even when no diff is left.
        choices.push_back(choice_delta(finish, index, common_json::object()));
        arr.push_back(chunk_base(choices, t, completion_id, model));
    }
    if (include_usage) {
        common_json c = chunk_base(common_json::array(), t, completion_id, model);
        c["usage"] = usage_json();
        arr.push_back(std::move(c));
    }
    // The closing chunk is pushed unconditionally, so the array has a last element here. Timings
    // go on whichever chunk is last: the usage chunk if there is one, otherwise the closing chunk.
    if (timings.t_start > 0) {
        arr[arr.size() - 1]["timings"] = server_timings_to_json(timings);
    }
    if (verbose && !arr.empty()) {
        arr[0]["__verbose"] = to_json_native();
    }
    return arr;
}

common_json server_task_result_cmpl_partial::to_json_chat_partial() {
    const int64_t t = now_seconds();
    common_json chunks = common_json::array();
    // The role is announced with the first decoded token, and also with prompt progress reports,
    // which have no text to show yet. The text of that first token follows in a chunk of its own.
    if (n_decoded == 1 || is_progress) {
        common_json delta = common_json::object();
        delta["role"] = "assistant";
        delta["content"] = nullptr;
        make_chat_chunk(chunks, *this, t, delta);
    }
    for (const auto & d : message_diffs) {
        make_chat_chunk(chunks, *this, t, chat_delta_json(d));
    }
    if (chunks.empty() && !prob_output.candidates.empty()) {
        // the parser held this token's text back: its probabilities still go out, with an empty delta
        make_chat_chunk(chunks, *this, t, common_json::object());
    }
    // The extras are attached once per result, to its last chunk, so a result that splits into
    // several chunks does not repeat them. If no chunk was made, the array stays empty and the
    // timings of this result are not sent.
    if (!chunks.empty()) {
        auto & last = chunks[chunks.size() - 1];
        if (!prob_output.candidates.empty()) {
            NABLA_ASSERT(last.at("choices").size() >= 1);
            last["choices"][0]["logprobs"] = one_prob(prob_output, post_sampling_probs);
        }
        if (timings.t_start > 0) {
            last["timings"] = server_timings_to_json(timings);
        }
        if (is_progress) {
            last["prompt_progress"] = progress.to_json();
        }
    }
    return chunks;
}

// ---- native and text completion ----

common_json server_task_result_cmpl_final::to_json_native() {
    // Also serves as the "__verbose" object of the chat and text completion answers, so a key
    // added here shows up there as well.
    common_json j = common_json::object();
    j["index"] = index;
    j["content"] = content.text;
    j["tokens"] = tokens;
    j["id_slot"] = id_slot;
    j["stop"] = true;
    j["model"] = model;
    j["tokens_predicted"] = n_decoded;
    j["tokens_evaluated"] = n_prompt_tokens;
    j["generation_settings"] = generation_settings.to_json(false);
    j["prompt"] = prompt;
    j["has_new_line"] = has_new_line;
    j["truncated"] = truncated;
    j["stop_type"] = stop_type_word(stop_type);
    j["stopping_word"] = stopping_word;
    j["tokens_cached"] = n_tokens_cached;
    j["timings"] = server_timings_to_json(timings);
    // In a stream the probabilities have gone out with the partial results, so they are written
    // only for a request answered in one piece.
    if (!stream && !probs_output.empty()) {
        j["completion_probabilities"] = probs_to_json(probs_output, post_sampling_probs);
    }
    // A non-empty response_fields narrows the object to the selected fields. Since the verbose
    // extras are built by this method, the selection applies to them too.
    return response_fields.empty() ? j : json_select_fields(response_fields, j);
}

common_json server_task_result_cmpl_partial::to_json_native() {
    common_json j = common_json::object();
    j["index"] = index;
    j["content"] = content.text;
    j["tokens"] = tokens;
    // Tells a client that more will follow; the final result writes true under the same key.
    j["stop"] = false;
    j["id_slot"] = id_slot;
    j["tokens_predicted"] = n_decoded;
    j["tokens_evaluated"] = n_prompt_tokens;
    if (timings.t_start > 0) {
        j["timings"] = server_timings_to_json(timings);
    }
    if (is_progress) {
        j["prompt_progress"] = progress.to_json();
    }
    if (!prob_output.candidates.empty()) {
        // The helper takes a list, so the one token is wrapped in a vector; the key then holds an
        // array here just as in the final result.
        j["completion_probabilities"] = probs_to_json(std::vector<token_output>{prob_output}, post_sampling_probs);
    }
    return j;
}

common_json server_task_result_cmpl_final::to_json_text_completion() {
    const int64_t t = now_seconds();
    // Stays a default value when there are no probabilities, but the "logprobs" key is written
    // either way.
    common_json logprobs;
    if (!stream && !probs_output.empty()) {
        logprobs = common_json::object();
        logprobs["content"] = probs_to_json(probs_output, post_sampling_probs);
    }
    common_json choice = common_json::object();
    choice["text"] = content.text;
    choice["index"] = index;
    choice["logprobs"] = logprobs;
    // Follows the rule of chat_finish_reason without the tool call case, since this format returns
    // raw text and no parsed calls.
    choice["finish_reason"] = (stop_type == 1 || stop_type == 2) ? "stop" : "length";
    const common_json usage = usage_json();
    const common_json extra = verbose ? to_json_native() : common_json();
    common_json res = completion_object(std::move(choice), t, model, "text_completion", &usage, completion_id,
                                        verbose ? &extra : nullptr, timings);
    return res;
}

common_json server_task_result_cmpl_partial::to_json_text_completion() {
    const int64_t t = now_seconds();
    common_json logprobs;
    if (!prob_output.candidates.empty()) {
        logprobs = one_prob(prob_output, post_sampling_probs);
    }
    common_json choice = common_json::object();
    choice["text"] = content.text;
    choice["index"] = index;
    choice["logprobs"] = logprobs;
    choice["finish_reason"] = nullptr;
    const common_json extra = verbose ? to_json_native() : common_json();
    // The null usage leaves token counts out of the pieces; they come with the final result.
    common_json res = completion_object(std::move(choice), t, model, "text_completion", nullptr, completion_id,
                                        verbose ? &extra : nullptr, timings);
    if (is_progress) {
        res["prompt_progress"] = progress.to_json();
    }
    return res;
}

// ---- embeddings ----

common_json server_task_result_embd::to_json_native() {
    common_json j = common_json::object();
    // Writes the rows as they are, nested, while the OpenAI form below writes only the first row
    // as a flat array and adds the token count.
    j["index"] = index;
    j["embedding"] = embedding;
    return j;
}

common_json server_task_result_embd::to_json_oai() {
    common_json j = common_json::object();
    j["index"] = index;
    // a result without a row writes an empty array rather than failing
    j["embedding"] = embedding.empty() ? std::vector<float>() : embedding[0];
    j["tokens_evaluated"] = n_tokens;
    return j;
}

// ---- transcription ----

common_json server_task_result_cmpl_final::to_json_transcription() {
    common_json j = common_json::object();
    j["type"] = "transcript.text.done";
    // Taken from the parsed message, so reasoning text that the parser split off is not part of
    // the transcript.
    j["text"] = message.content;
    common_json u = common_json::object();
    u["type"] = "tokens";
    u["input_tokens"] = n_prompt_tokens;
    u["output_tokens"] = n_decoded;
    u["total_tokens"] = (int64_t) n_prompt_tokens + n_decoded;
    common_json details = common_json::object();
    details["cached_tokens"] = n_prompt_tokens_cache;
    u["input_tokens_details"] = std::move(details);
    j["usage"] = std::move(u);
    return j;
}

common_json server_task_result_cmpl_partial::to_json_transcription() {
    common_json arr = common_json::array();
    for (const auto & d : message_diffs) {
        // Diffs that carry only reasoning or tool call data have nothing to add to a transcript.
        // If that holds for all of them, the result is an empty array.
        if (d.content_delta.empty()) {
            continue;
        }
        common_json e = common_json::object();
        e["type"] = "transcript.text.delta";
        e["delta"] = d.content_delta;
        arr.push_back(std::move(e));
    }
    return arr;
}

// ---- Responses ----

common_json server_task_result_cmpl_final::to_json_responses() {
    // The same fallback as in the chat answer: without a parsed message the raw text becomes the
    // assistant's content.
    common_chat_message msg;
    if (chat_msg_is_empty(message)) {
        msg.role = "assistant";
        msg.content = content.text;
    } else {
        msg = message;
    }
    common_json output = common_json::array();
    if (!msg.reasoning_content.empty()) {
        // Nothing was streamed under an earlier id here, so fresh random ids will do. The
        // streaming writers must use the stored item ids instead, because their events refer to
        // each other.
        output.push_back(reasoning_item("rs_" + random_string(), &msg.reasoning_content, "completed"));
    }
    if (!msg.content.empty()) {
        common_json it = common_json::object();
        common_json parts = common_json::array();
        parts.push_back(text_part(msg.content));
        it["content"] = std::move(parts);
        it["id"] = "msg_" + random_string();
        it["role"] = msg.role;
        it["status"] = "completed";
        it["type"] = "message";
        output.push_back(std::move(it));
    }
    // Calls come last, after reasoning and message. The streaming writers number their output
    // items in this same order.
    for (const auto & call : message.tool_calls) {
        output.push_back(function_call_item(call));
    }
    const int64_t t = now_seconds();
    common_json res = common_json::object();
    res["completed_at"] = t;
    res["created_at"] = t;
    res["id"] = response_id;
    res["model"] = model;
    res["object"] = "response";
    res["output"] = std::move(output);
    res["status"] = "completed";
    res["usage"] = responses_usage(n_prompt_tokens, n_decoded, n_prompt_tokens_cache);
    return res;
}

common_json server_task_result_cmpl_partial::to_json_responses_events() {
    common_json events = common_json::array();
    // Builds a response object with only id, type and status; output and usage are first known at
    // the end and come with "response.completed".
    auto response_stub = [&](const char * type) {
        common_json d = data_of(type);
        common_json r = common_json::object();
        r["id"] = response_id;
        r["object"] = "response";
        r["status"] = "in_progress";
        d["response"] = std::move(r);
        return event(type, std::move(d));
    };
    // The two opening events have to precede any item event. Later progress reports repeat only
    // "response.in_progress", so the client does not see the response created twice.
    if (!created_sent) {
        events.push_back(response_stub("response.created"));
        events.push_back(response_stub("response.in_progress"));
    } else if (is_progress) {
        events.push_back(response_stub("response.in_progress"));
    }
    for (const auto & diff : message_diffs) {
        if (!diff.reasoning_content_delta.empty()) {
            // The item must be opened before its first delta. Setting the flag at once keeps a
            // second reasoning diff in the same result from opening it again.
            if (!reasoning_item_added) {
                common_json d = data_of("response.output_item.added");
                d["output_index"] = 0;
                d["item"] = reasoning_item(reasoning_item_id, nullptr, "in_progress");
                events.push_back(event("response.output_item.added", std::move(d)));
                reasoning_item_added = true;
            }
            common_json d = data_of("response.reasoning_text.delta");
            d["output_index"] = 0;
            d["content_index"] = 0;
            d["delta"] = diff.reasoning_content_delta;
            d["item_id"] = reasoning_item_id;
            events.push_back(event("response.reasoning_text.delta", std::move(d)));
        }
        // Reasoning, when there is any, takes output index 0 and moves the message to 1; without
        // it the message is at 0.
        const int out_index = has_reasoning ? 1 : 0;
        if (!diff.content_delta.empty()) {
            // A message is opened in two steps, first the item and then its text part, because the
            // text deltas address both the item id and content index 0.
            if (!message_item_added) {
                common_json d = data_of("response.output_item.added");
                d["output_index"] = out_index;
                common_json it = common_json::object();
                it["content"] = common_json::array();
                it["id"] = message_item_id;
                it["role"] = "assistant";
                it["status"] = "in_progress";
                it["type"] = "message";
                d["item"] = std::move(it);
                events.push_back(event("response.output_item.added", std::move(d)));
                common_json p = data_of("response.content_part.added");
                p["item_id"] = message_item_id;
                p["output_index"] = out_index;
                p["content_index"] = 0;
                common_json part = common_json::object();
                part["type"] = "output_text";
                part["text"] = "";
                p["part"] = std::move(part);
                events.push_back(event("response.content_part.added", std::move(p)));
                message_item_added = true;
            }
            common_json d = data_of("response.output_text.delta");
            d["item_id"] = message_item_id;
            d["output_index"] = out_index;
            d["content_index"] = 0;
            d["delta"] = diff.content_delta;
            events.push_back(event("response.output_text.delta", std::move(d)));
        }
        // Calls are numbered after the items before them: call 0 following reasoning and a message
        // gets 0 + 1 + 1 = 2, and 0 if it stands alone. For a diff without a tool call the sum has
        // no meaning, but it is used only when a name or arguments are present.
        const uint64_t call_index =
            (uint64_t) diff.tool_call_index + (has_reasoning ? 1 : 0) + (message_item_added ? 1 : 0);
        // A name marks the start of a call, so the item is opened here with empty arguments; the
        // arguments then arrive as deltas.
        if (!diff.tool_call_delta.name.empty()) {
            common_json d = data_of("response.output_item.added");
            d["output_index"] = call_index;
            common_json it = common_json::object();
            it["id"] = "fc_" + diff.tool_call_delta.id;
            it["arguments"] = "";
            it["call_id"] = "call_" + diff.tool_call_delta.id;
            it["name"] = diff.tool_call_delta.name;
            it["type"] = "function_call";
            it["status"] = "in_progress";
            d["item"] = std::move(it);
            events.push_back(event("response.output_item.added", std::move(d)));
            // Stored before the arguments are handled, because later pieces may come without an id
            // and are then matched to the call opened last.
            current_call_id = diff.tool_call_delta.id;
        }
        if (!diff.tool_call_delta.arguments.empty()) {
            common_json d = data_of("response.function_call_arguments.delta");
            d["delta"] = diff.tool_call_delta.arguments;
            d["item_id"] = "fc_" + current_call_id;
            d["output_index"] = call_index;
            events.push_back(event("response.function_call_arguments.delta", std::move(d)));
        }
    }
    // As in the chat stream, timings and progress go once on the last item, here inside its
    // "data". With no events they are dropped.
    if (!events.empty()) {
        auto & data = events[events.size() - 1]["data"];
        if (timings.t_start > 0) {
            data["timings"] = server_timings_to_json(timings);
        }
        if (is_progress) {
            data["prompt_progress"] = progress.to_json();
        }
    }
    return events;
}

common_json server_task_result_cmpl_final::to_json_responses_events() {
    common_json events = common_json::array();
    common_json output = common_json::array();
    // Output index of the next item, raised only for items that exist. With reasoning, a message
    // and two calls the indexes are 0, 1, 2 and 3, in line with those used while streaming.
    uint64_t n = 0;
    if (!message.reasoning_content.empty()) {
        common_json item = reasoning_item(reasoning_item_id, &message.reasoning_content, nullptr);
        common_json d = data_of("response.output_item.done");
        d["output_index"] = 0;
        d["item"] = item;
        events.push_back(event("response.output_item.done", std::move(d)));
        output.push_back(std::move(item));
        n = 1;
    }
    if (!message.content.empty()) {
        // Closing runs from the inside out: the text, then the part that holds it, then the item.
        // Each event repeats the full text, so a client need not rely on the deltas it collected.
        common_json d1 = data_of("response.output_text.done");
        d1["item_id"] = message_item_id;
        d1["output_index"] = n;
        d1["content_index"] = 0;
        d1["text"] = message.content;
        events.push_back(event("response.output_text.done", std::move(d1)));
        common_json d2 = data_of("response.content_part.done");
        d2["item_id"] = message_item_id;
        d2["output_index"] = n;
        d2["content_index"] = 0;
        d2["part"] = text_part(message.content);
        events.push_back(event("response.content_part.done", std::move(d2)));
        common_json item = common_json::object();
        item["type"] = "message";
        item["status"] = "completed";
        item["id"] = message_item_id;
        common_json parts = common_json::array();
        parts.push_back(text_part(message.content));
        item["content"] = std::move(parts);
        item["role"] = "assistant";
        common_json d3 = data_of("response.output_item.done");
        d3["output_index"] = n;
        d3["item"] = item;
        events.push_back(event("response.output_item.done", std::move(d3)));
        // Every closed item is kept for the final response object too, so its output list matches
        // the "done" events in content and order.
        output.push_back(std::move(item));
        n++;
    }
    for (const auto & call : message.tool_calls) {
        // Uses the same builder as the non-streaming answer and now carries the complete
        // arguments, under the "fc_" id that the deltas named.
        common_json item = function_call_item(call);
        common_json d = data_of("response.output_item.done");
        d["output_index"] = n;
        d["item"] = item;
        events.push_back(event("response.output_item.done", std::move(d)));
        output.push_back(std::move(item));
        n++;
    }
    const int64_t t = now_seconds();
    // The last event carries the whole response with output and usage. It is built after the items
    // are closed, because it takes over the collected output list.
    common_json d = data_of("response.completed");
    common_json r = common_json::object();
    r["id"] = response_id;
    r["object"] = "response";
    r["created_at"] = t;
    r["status"] = "completed";
    r["model"] = model;
    r["output"] = std::move(output);
    r["usage"] = responses_usage(n_prompt_tokens, n_decoded, n_prompt_tokens_cache);
    d["response"] = std::move(r);
    if (timings.t_start > 0) {
        d["timings"] = server_timings_to_json(timings);
    }
    events.push_back(event("response.completed", std::move(d)));
    return events;
}
