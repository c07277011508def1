// The connection side of a realtime conversation session. The handler's thread starts the session
// task, sends "session.created" and forwards the slot's results; a reader thread takes client
// events one at a time and turns them into conversation input, each piece a CONTROL task that the
// main thread queues on the session's slot. The two halves share nothing but the queues.
#include "server-realtime.h"

#include "server-realtime-slot.h"

#include "api/server-request-convert.h"
#include "base/server-common.h"
#include "base/server-json-value.h"
#include "base/server-log.h"
#include "chat/chat-apply.h"
#include "chat/chat-request.h"
#include "chat/speech-prompts.h"
#include "engine/tasks/server-queue.h"
#include "engine/speech/server-speech.h"
#include "engine/tasks/server-task.h"
#include "grammar/json-schema-to-grammar.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// These markers stand in for real text when the chat template is rendered. Their positions in the
// output show where the template's own text begins and ends, so they must be strings that a
// template does not itself write.
const char * const MARK_USER = "@@USER@@";
const char * const MARK_REPLY = "@@REPLY@@";
const char * const MARK_RESULT = "@@RESULT@@";

// A string shorter than the prefix compares as unequal, so the result is false and nothing is read
// past the end.
bool starts_with(const std::string & s, const std::string & prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

common_chat_message message(const std::string & role, const std::string & content) {
    common_chat_message m;
    m.role = role;
    m.content = content;
    return m;
}

// Shared by the turn format probes and the reply parser in create_response, so both render under
// the same template options. Thinking is switched off here, whatever the server options say.
common_chat_inputs make_chat_inputs(const server_chat_parse_options & chat, const std::vector<common_chat_tool> & tools,
                                    std::vector<common_chat_message> messages, bool add_generation_prompt) {
    common_chat_inputs in;
    in.messages = std::move(messages);
    in.add_generation_prompt = add_generation_prompt;
    in.use_jinja = chat.use_jinja;
    in.reasoning_format = (common_reasoning_format) chat.reasoning_format;
    in.chat_template_kwargs = chat.chat_template_kwargs;
    in.enable_thinking = false;
    in.tools = tools;
    return in;
}

}   // namespace

// Renders the conversation with the server's chat template and joins the prompt parts into one
// string. Without a template it throws, which server_realtime_analyze_turn_format catches and
// reports as a format that does not fit.
std::string server_realtime_render_probe(const server_chat_parse_options & chat, const std::string & instructions,
                                         const std::vector<common_chat_tool> & tools,
                                         const std::vector<common_chat_message> & messages,
                                         bool add_generation_prompt) {
    if (chat.tmpls == nullptr) {
        throw std::runtime_error("no chat template");
    }
    std::vector<common_chat_message> all;
    // Empty instructions add no system message, so the template is free to render its own default
    // in that place.
    if (!instructions.empty()) {
        all.push_back(message("system", instructions));
    }
    all.insert(all.end(), messages.begin(), messages.end());
    const common_chat_params p =
        common_chat_templates_apply(chat.tmpls, make_chat_inputs(chat, tools, std::move(all), add_generation_prompt));
    std::string text;
    for (const auto & part : p.prompt.parts) {
        text += part.text;
    }
    return text;
}

// Finds the text a template puts around turns by rendering growing conversations and cutting the
// results at the markers. The session can then send each turn as a small piece without rendering
// the whole conversation again. It works only if a longer conversation begins with the exact text
// of the shorter one. On false, fmt may be partly filled and must not be used.
bool server_realtime_analyze_turn_format(const server_chat_parse_options & chat, const std::string & instructions,
                                         const std::vector<common_chat_tool> & tools, realtime_turn_format & fmt) {
    const std::string U = MARK_USER;
    const std::string R = MARK_REPLY;
    const std::string T = MARK_RESULT;
    const auto render = [&](const std::vector<common_chat_message> & msgs, bool add_gen) {
        return server_realtime_render_probe(chat, instructions, tools, msgs, add_gen);
    };
    try {
        const common_chat_message user = message("user", U);
        const common_chat_message reply = message("assistant", R);
        // With a template that writes [U]text[/U] and [A]text[/A], p1 is [U]@@USER@@[/U], p2 adds
        // [A], p3 adds [A]@@REPLY@@[/A], and p4 adds a second user turn to p3.
        const std::string p1 = render({user}, false);
        const std::string p2 = render({user}, true);
        const std::string p3 = render({user, reply}, false);
        const std::string p4 = render({user, reply, user}, false);

        const size_t u = p1.find(U);
        const size_t r = p3.find(R);
        // The search starts at the end of p3 to skip the first user marker and find the second. If
        // p4 is shorter than p3, the search finds nothing and the format is refused.
        const size_t s = p4.find(U, p3.size());
        if (u == std::string::npos || r == std::string::npos || s == std::string::npos) {
            return false;
        }
        // A template that rewrites earlier turns when later ones arrive fails here, because text
        // already given to the slot would no longer match. The reply marker must also lie beyond
        // p1, or the cuts below would mix the two turns.
        if (!starts_with(p3, p1) || !starts_with(p4, p3) || !starts_with(p2, p1) || r < p1.size()) {
            return false;
        }
        // In the example above, head is [U], user_close is [/U], assistant_open is [A],
        // assistant_close is [/A] and user_open is [U]. The head also holds whatever the template
        // writes for the system message and the tools, which is why these cannot change once it
        // has been sent.
        fmt.head = p1.substr(0, u);
        fmt.user_close = p1.substr(u + U.size());
        fmt.assistant_open = p2.substr(p1.size());
        fmt.assistant_close = p3.substr(r + R.size());
        fmt.user_open = p4.substr(p3.size(), s - p3.size());
        // Without tools, tool_open and tool_close are not set here, and add_function_call_output
        // refuses to run.
        if (tools.empty()) {
            return true;
        }

        // The tool result format is probed with a call to the first tool, with empty arguments.
        // The result carries the same call id, since templates may match the two.
        common_chat_message call = message("assistant", "");
        common_chat_tool_call tc;
        tc.name = tools.front().name;
        tc.arguments = "{}";
        tc.id = "call_0";
        call.tool_calls.push_back(tc);
        common_chat_message result = message("tool", T);
        result.tool_call_id = "call_0";
        const std::string p5 = render({user, call}, false);
        const std::string p6 = render({user, call, result}, false);
        const size_t x = p6.find(T, p5.size());
        if (x == std::string::npos || !starts_with(p6, p5)) {
            return false;
        }
        // p5 already includes the end of the assistant's turn, so tool_open starts after it. That
        // is why add_function_call_output sends the pending close of the reply before tool_open.
        fmt.tool_open = p6.substr(p5.size(), x - p5.size());
        fmt.tool_close = p6.substr(x + T.size());
        return true;
    } catch (const std::exception & e) {
        SRV_WRN("realtime turn format: the chat template failed: %s\n", e.what());
        return false;
    }
}

// Turns the list into a mask: 1 for text, 2 for audio, 3 for both, and 0 for null, meaning no
// choice was made. Order and duplicates do not matter, so ["text", "text"] gives 1. On failure
// mask keeps its old value, which lets callers pass a live setting.
bool realtime_parse_output_modalities(const common_json & value, int32_t & mask, std::string & error) {
    if (value.is_null()) {
        mask = 0;
        return true;
    }
    if (!value.is_array() || value.empty()) {
        error = "output_modalities must be a non-empty array";
        return false;
    }
    bool text = false;
    bool audio = false;
    for (const auto & m : value) {
        if (m == common_json("text")) {
            text = true;
        } else if (m == common_json("audio")) {
            audio = true;
        } else {
            error = "output_modalities: unknown modality " + json_dump_safe(m);
            return false;
        }
    }
    mask = text && audio ? 3 : audio ? 2 : 1;
    return true;
}

// "inf" becomes -1, the mark for no limit. Zero and negative numbers are refused, and large ones
// are capped, so 5000000000 becomes 2147483647. On failure out is unchanged.
bool realtime_parse_max_output_tokens(const common_json & value, int32_t & out) {
    if (value.is_string() && value.get<std::string>() == "inf") {
        out = -1;
        return true;
    }
    const int64_t cap = std::numeric_limits<int32_t>::max();
    // Unsigned values are read as uint64_t, so a number above the int64_t range is still capped
    // correctly instead of turning negative.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v < 1) {
            return false;
        }
        out = (int32_t) std::min<uint64_t>(v, (uint64_t) cap);
        return true;
    }
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v < 1) {
            return false;
        }
        out = (int32_t) std::min<int64_t>(v, cap);
        return true;
    }
    return false;
}

// Stores the choice as the integer value of common_chat_tool_choice, which create_response casts
// back. An unknown word makes the parser throw, and its message becomes the error text while
// choice stays as it was.
bool realtime_parse_tool_choice(const common_json & value, int32_t & choice, std::string & error) {
    if (!value.is_string()) {
        error = "tool_choice must be \"auto\", \"none\" or \"required\"";
        return false;
    }
    try {
        choice = (int32_t) common_chat_tool_choice_parse(value.get<std::string>());
    } catch (const std::exception & e) {
        error = e.what();
        return false;
    }
    return true;
}

// Accepts the tools only as a whole: conversion, parsing and the schema check run on a local list,
// and one bad tool leaves the caller's list untouched.
bool realtime_parse_tools(const common_json & value, std::vector<common_chat_tool> & tools, std::string & error) {
    try {
        std::vector<common_chat_tool> parsed = common_chat_tools_from_json(server_chat_convert_responses_tools(value));
        for (const common_chat_tool & t : parsed) {
            // only whether the schema can constrain generation matters here
            (void) common_schema_to_grammar(common_json::parse(t.parameters));
        }
        tools = std::move(parsed);
    } catch (const std::exception & e) {
        error = std::string("tools: ") + e.what();
        return false;
    }
    return true;
}

// The reverse of realtime_parse_output_modalities. A mask of 0 becomes null, so a client sees that
// no modality was chosen.
common_json realtime_modalities_to_json(int32_t mask) {
    switch (mask) {
        case 1: return common_json::array({"text"});
        case 2: return common_json::array({"audio"});
        case 3: return common_json::array({"text", "audio"});
        default: return common_json();
    }
}

namespace {

using ws_conn = server_http_context::ws_conn;

// What a reply request carries to the slot beside its kind, text and samples.
struct realtime_reply_params {
    // The defaults are what post_control sends with actions that are not reply requests: no chosen
    // modality, no token limit and no language or voice.
    int32_t output_modalities = 0;
    common_sampling_params sampling;
    int32_t max_output_tokens = -1;
    std::string language;
    std::string voice;
};

// An error result need not be a JSON object with a message, so a fixed text takes its place and
// the client still gets a readable error.
std::string result_message(server_task_result & res) {
    const common_json j = res.to_json();
    return j.is_object() ? json_value_or_default(j, "message", std::string("server error"))
                         : std::string("server error");
}

// The text so far without an unfinished UTF-8 sequence at its end, which stays in `held` for the
// next piece; at the end of a reply everything goes out.
common_token_text take_complete_text(common_token_text & held, const common_token_text & piece, bool end) {
    held.text += piece.text;
    held.tokens.insert(held.tokens.end(), piece.tokens.begin(), piece.tokens.end());
    // The token list runs parallel to the bytes of the text, one entry per byte, with -1 where the
    // piece gave none. Both must have equal length before the cut below, which uses the same n for
    // each.
    held.tokens.resize(held.text.size(), -1);
    // If a piece is "a" plus the first byte of a two-byte character, n is 1: "a" goes out and one
    // byte stays. The next piece brings the second byte and the whole character leaves. At the end
    // of a reply even a broken sequence is released, so nothing leaks into the next one.
    const size_t n = end ? held.text.size() : utf8_complete_prefix_len(held.text);
    common_token_text out;
    out.text = held.text.substr(0, n);
    out.tokens.assign(held.tokens.begin(), held.tokens.begin() + (std::ptrdiff_t) n);
    held.text.erase(0, n);
    held.tokens.erase(held.tokens.begin(), held.tokens.begin() + (std::ptrdiff_t) n);
    return out;
}

// Output samples as the "delta" of an audio event: 16-bit PCM in standard base64.
std::string realtime_audio_to_base64(const std::vector<float> & samples) {
    // Each sample becomes two bytes, so 3 samples give 6 bytes and 8 base64 characters.
    const std::string pcm = float_to_pcm16(samples.data(), samples.size());
    return base64_encode((const uint8_t *) pcm.data(), pcm.size(), 0);
}

// An empty string is how the session stores an absent id or setting; clients see null instead.
common_json id_or_null(const std::string & id) { return id.empty() ? common_json() : common_json(id); }

// Gives -1 when no audio service is installed, so callers that depend on a real rate test for a
// value above 0.
int32_t model_input_rate(server_routes & r) {
    const server_realtime_services & svc = server_realtime_services_current();
    return svc.audio_sample_rate ? svc.audio_sample_rate(r.ctx_server) : -1;
}

}   // namespace

// One session; its handlers of streamed input audio and replies use the members kept here.
class server_realtime_session {
public:
    // The session keeps references to the routes and the connection, so both must outlive it. The
    // random id also names the session's task, which is how control tasks reach the right slot.
    server_realtime_session(server_routes & r, ws_conn & conn) :
        r_(r), conn_(conn), id_("sess_" + random_string()), duplex_(r.ctx_server.caps.realtime_speech),
        voice_(r.params.tts_voice), output_language_(r.params.tts_lang) {}

    // Matters when run is left by an exception while the reader still runs, because destroying a
    // joinable std::thread ends the process. closed_ is set first so that a reader waiting in
    // post_control gives up, and the connection is closed before the join so that the reader stops
    // waiting for events.
    ~server_realtime_session() {
        if (reader_.joinable()) {
            closed_.exchange(true);
            conn_.close();
            reader_.join();
        }
    }

    void run();

private:
    bool prepare_turn_format();
    bool post_control(server_control_kind kind, const std::string & text, std::vector<float> && samples,
                      const realtime_reply_params & params);
    bool resample_input(std::vector<float> & samples);

    void read_loop();
    void handle_event(const std::string & text);
    void send_event(common_json event);
    void send_error_event(const std::string & message, const std::string & type);
    common_json to_json() const;
    void update_session(const common_json & event);

    void append_audio(const common_json & event);
    void commit_input();
    bool open_turn();
    std::string asr_instruction(const common_chat_asr_prompt_result & prompt) const;
    bool commit_audio();
    void create_item(const common_json & event);
    void add_function_call_output(const common_json & item);
    // Caller holds lock_: the item becomes the newest of the chain and is announced.
    void announce_item(const common_json & item);

    void create_response(const common_json & event);
    void begin_response(int32_t mask, const common_chat_msg_stream * chat);
    void handle_result(const server_task_result_realtime & res);
    // The response helpers below: caller holds lock_.
    void ensure_message_item();
    int32_t add_content_part(const std::string & part_type);
    void emit_text_delta(const std::string & delta);
    void emit_function_call(const common_chat_msg_diff & diff);
    void end_response(const server_task_result_realtime & res);

    // Covers both ways a session ends: one of its own threads set the flag, or the connection
    // dropped.
    bool is_closed() { return closed_.load() || !conn_.is_open(); }

    server_routes & r_;
    ws_conn & conn_;
    const std::string id_;
    // True when the model listens and answers at the same time. Such a session has no turns, so it
    // skips the turn format and refuses commits, items and reply requests.
    const bool duplex_;
    std::atomic<bool> closed_{false};
    // Guarded by lock_ and set only in a full-duplex session: append_audio raises it with the
    // first audio of a reply and end_response lowers it.
    bool responding_ = false;
    // Guards the state that both threads touch: the running reply or transcription and the newest
    // item id. It is not recursive, so a method that takes it must not be called while it is held.
    std::mutex lock_;
    std::condition_variable responding_cv_;
    mtmd_helper_resampler_ptr resampler_;   // reader thread only
    std::thread reader_;

    // settings
    std::string type_ = "realtime";
    // The settings, and the conversation fields below apart from last_item_id_, need no lock: run
    // writes them before the reader thread starts, and afterwards only that thread uses them.
    std::string instructions_;
    int32_t output_modalities_ = 0;
    // A negative value means no limit and is shown to clients as "inf".
    int32_t max_output_tokens_ = -1;
    // The client's own form of the tools, kept only to be echoed in session events; tools_ holds
    // the parsed form that the templates use. Both change together.
    common_json tools_json_ = common_json::array();
    std::vector<common_chat_tool> tools_;
    int32_t tool_choice_ = 0;
    // The rate of the client's samples. It starts as the model's own rate when that is known, so a
    // client that names no rate must send audio at the rate shown in session.created.
    int32_t input_rate_ = 16000;
    int32_t output_rate_ = 24000;
    std::string transcription_language_;
    std::string transcription_prompt_;
    std::string voice_;
    std::string output_language_;

    // conversation
    realtime_turn_format fmt_;
    // Set with the first text or audio that belongs to the conversation and never cleared. From
    // then on the slot holds a prompt made from the instructions, tools and voice, so these stay
    // fixed.
    bool locked_ = false;
    // True while a user turn has been opened in the slot and no reply has closed it. Audio and
    // messages that arrive meanwhile join the same turn.
    bool turn_open_ = false;
    // True when the slot has accepted audio that has not been committed yet.
    bool audio_pending_ = false;
    // Counted after resampling, so it is in samples at the model's rate and can be divided by that
    // rate to get seconds.
    int64_t audio_samples_ = 0;
    // True when a function call output waits for a reply. No user turn is open then, so turn_open_
    // alone cannot tell create_response that there is something to answer.
    bool message_pending_ = false;
    int32_t turn_count_ = 0;
    // The text that closes the last reply. It is held back when the reply is requested and goes
    // out in front of the next turn or tool output.
    std::string pending_close_;
    std::string last_item_id_;   // guarded by lock_

    // the running transcription, guarded by lock_
    std::string transcription_item_id_;
    std::string transcript_;
    common_token_text held_text_;   // an unfinished UTF-8 sequence of the running reply

    // the running response, guarded by lock_
    std::string response_id_;
    // Chosen when the response begins, but the item is announced only once there is text or audio
    // for it. A reply made only of function calls never shows this id.
    std::string message_item_id_;
    std::string output_text_;
    // -1 until the first text arrives, likewise for audio below. The number is the part's position
    // in content_parts_, so whichever kind comes first gets index 0.
    int32_t text_content_index_ = -1;
    int32_t audio_content_index_ = -1;
    common_json content_parts_ = common_json::array();
    common_json output_items_ = common_json::array();
    int32_t message_output_index_ = -1;
    std::map<size_t, int32_t> function_calls_;   // tool-call index -> output index
    // Parses the reply into text and function calls. It is empty when the session has no tools,
    // and the text then goes to the client unparsed.
    std::unique_ptr<task_result_state> result_state_;
};

// Runs on the handler's thread until the session is over. Up to the start of the reader this is
// the only thread, so settings can be written and the first events sent without locking.
void server_realtime_session::run() {
    const int32_t rate = model_input_rate(r_);
    if (rate > 0) {
        input_rate_ = rate;
    }
    if (r_.ctx_server.caps.audio_out) {
        const server_speech_services & sp = server_speech_services_current();
        const int32_t out = sp.audio_info ? sp.audio_info(r_.ctx_server).sample_rate : 0;
        if (out > 0) {
            output_rate_ = out;
        }
    }
    // Checked before a task is posted, so a template that does not fit costs no slot.
    if (!duplex_ && !prepare_turn_format()) {
        send_error_event("the chat template does not fit the realtime turn format", "server_error");
        conn_.close();
        return;
    }

    server_response_reader rd(r_.task_queue, r_.result_queue);
    {
        server_task task(SERVER_TASK_TYPE_REALTIME_SESSION);
        task.id = server_queue_get_new_id(r_.task_queue);
        task.params.sampling = r_.params.sampling;
        task.params.stream = true;
        task.params.completion_id = id_;   // control tasks find the slot by it
        task.params.model = r_.meta ? r_.meta->model_name : std::string();
        rd.post_task(std::move(task));
    }
    const auto gone = [this] { return !conn_.is_open(); };
    // while queued for a slot the client may leave: noticed soon, its task never takes a slot
    rd.polling_interval = SERVER_QUEUED_CLIENT_POLL;
    server_task_result_ptr first = rd.next(gone);
    rd.polling_interval = std::chrono::seconds(1);
    // No result means the connection closed while waiting, so there is nobody to send an error to.
    if (!first) {
        conn_.close();
        rd.stop();
        return;
    }
    if (first->is_error()) {
        send_error_event(result_message(*first), "server_error");
        conn_.close();
        rd.stop();
        return;
    }
    {
        // The first result only shows that the session's task was taken up; its content is not
        // forwarded. The client hears of the session after that, so its events find a slot to go
        // to.
        common_json ev = common_json::object();
        ev["type"] = "session.created";
        ev["session"] = to_json();
        send_event(std::move(ev));
    }
    // client events are read only once the client knows the session
    reader_ = std::thread([this] { read_loop(); });

    server_task_result_ptr failure;
    while (true) {
        server_task_result_ptr res = rd.next(gone);
        // An empty result here means the client left, and the loop ends without an error event.
        if (!res) {
            break;
        }
        if (res->is_error()) {
            // Kept and reported after the loop, where the error event still goes out before the
            // connection is closed.
            failure = std::move(res);
            break;
        }
        // Results of other types are passed over without an event.
        if (const auto * rt = dynamic_cast<const server_task_result_realtime *>(res.get())) {
            try {
                handle_result(*rt);
            } catch (const std::exception & e) {
                // output that cannot be turned into events ends the session like a slot failure
                send_error_event(std::string("got exception: ") + e.what(), "server_error");
                break;
            }
        }
    }
    if (failure) {
        send_error_event(result_message(*failure), "server_error");
    }
    // The order matters: the flag releases a reader waiting in post_control, the close ends its
    // wait for client events, and only then can the join return. The session's task is stopped
    // last, when no further control task can come from the reader.
    closed_.exchange(true);
    conn_.close();
    reader_.join();
    rd.stop();
}

// Puts together the system text the model will really see and derives the turn format from it. It
// must run again whenever the type, instructions, tools, voice or language change, which
// update_session does for as long as the session is not locked.
bool server_realtime_session::prepare_turn_format() {
    const server_chat_parse_options & chat = r_.ctx_server.chat_options;
    const std::string kept = instructions_;
    if (type_ == "transcription") {
        // A transcription session ignores the client's instructions and uses the system prompt of
        // the speech recognition template. Duration and extra prompt are left out because only the
        // system part is taken here.
        instructions_ = common_chat_asr_prompt(chat.tmpls, transcription_language_, 0.0, "").system_prompt;
    } else if (r_.ctx_server.caps.audio_out) {
        const std::string speak = common_chat_tts_voice_prompt(chat.tmpls, output_language_, voice_);
        if (!speak.empty()) {
            // The voice prompt comes first, then a line break and the client's instructions. This
            // joined text lives in instructions_ only during the analysis; the client's own text
            // is put back below, so session events do not show the addition.
            instructions_ = instructions_.empty() ? speak : speak + "\n" + instructions_;
        }
    }
    const bool ok = server_realtime_analyze_turn_format(chat, instructions_, tools_, fmt_);
    instructions_ = kept;
    return ok;
}

// Sends one action to the session's slot and waits for its acknowledgement, on the reader thread.
// Because it blocks, the pieces of a conversation reach the queue in the order of the client's
// events. False covers a refusal, an error and a closed session alike, and no error event is sent
// from here, so callers change their own state only after true.
bool server_realtime_session::post_control(server_control_kind kind, const std::string & text,
                                           std::vector<float> && samples, const realtime_reply_params & params) {
    server_response_reader rd(r_.task_queue, r_.result_queue);
    server_task task(SERVER_TASK_TYPE_CONTROL);
    task.id = server_queue_get_new_id(r_.task_queue);
    server_control_request & c = task.params.control;
    c.action = kind;
    // Matches the completion_id that run gave the session task.
    c.target_id = id_;
    c.text = text;
    c.samples = std::move(samples);
    c.value = params.output_modalities;
    c.response_sampling = params.sampling;
    c.value2 = params.max_output_tokens;
    c.text2 = params.language;
    c.text3 = params.voice;
    rd.post_task(std::move(task));
    const server_task_result_ptr res = rd.next([this] { return is_closed(); });
    rd.stop();
    // A missing result or one of another type makes the cast give null, which counts as failure.
    const auto * ack = dynamic_cast<const server_task_result_control *>(res.get());
    return ack != nullptr && ack->success;
}

bool server_realtime_session::resample_input(std::vector<float> & samples) {
    const int32_t model_rate = model_input_rate(r_);
    // Created with the first audio and kept between appends, so that consecutive chunks pass
    // through it as one stream. update_session drops it when the client's rate changes, and the
    // next append builds one for the new rate.
    if (!resampler_) {
        resampler_.reset(mtmd_helper_resampler_init(input_rate_, model_rate));
        if (!resampler_) {
            send_error_event("failed to initialize the audio resampler", "server_error");
            return false;
        }
    }
    // At equal rates the samples stay as they are. Otherwise 480 samples at 24000 Hz become about
    // 320 at 16000 Hz, and a very short chunk may give none.
    if (input_rate_ == model_rate) {
        return true;
    }
    std::vector<float> out;
    if (!server_audio_resample(resampler_.get(), samples.data(), samples.size(), out)) {
        send_error_event("failed to resample the input audio", "server_error");
        return false;
    }
    samples = std::move(out);
    return true;
}

// Handles events strictly one after another. An exception ends only the event that caused it: the
// client gets an error and the session goes on.
void server_realtime_session::read_loop() {
    std::string text;
    while (conn_.receive(text) != 0) {
        try {
            handle_event(text);
        } catch (const std::exception & e) {
            send_error_event(e.what(), "server_error");
        }
    }
    // Tells run that the client side is finished; its check for a lost connection then ends the
    // result loop.
    closed_.exchange(true);
    conn_.close();
}

void server_realtime_session::handle_event(const std::string & text) {
    common_json event;
    try {
        event = common_json::parse(text);
    } catch (const std::exception &) {
        send_error_event("invalid JSON", "invalid_request_error");
        return;
    }
    const std::string type = json_value_or_default(event, "type", std::string());
    if (type == "session.update" || type == "transcription_session.update") {
        update_session(event);
    } else if (type == "response.create") {
        create_response(event);
    } else if (type == "input_audio_buffer.append") {
        append_audio(event);
    } else if (type == "input_audio_buffer.commit") {
        commit_input();
    } else if (type == "input_audio_buffer.clear") {
        common_json ev = common_json::object();
        ev["type"] = "input_audio_buffer.cleared";
        send_event(std::move(ev));
    } else if (type == "conversation.item.create") {
        create_item(event);
    } else if (type == "response.cancel") {
        // The return value is ignored, so cancelling when no reply is running does not give the
        // client an error.
        post_control(CONTROL_CANCEL, "", {}, realtime_reply_params());
        if (duplex_) {
            // Waits for end_response on the other thread, at most ten seconds. Without the wait,
            // audio sent right after the cancel could still be counted to the old reply and would
            // open no new one. The lock is released while waiting, which end_response needs to
            // finish.
            std::unique_lock<std::mutex> lk(lock_);
            responding_cv_.wait_for(lk, std::chrono::seconds(10), [this] { return !responding_ || closed_.load(); });
        }
    } else {
        send_error_event("unknown event type: " + type, "invalid_request_error");
    }
}

// Takes the event by value because an id is added to it. Both threads send through here, some
// callers while holding lock_, so it must not take that lock itself.
void server_realtime_session::send_event(common_json event) {
    event["event_id"] = "event_" + random_string();
    conn_.send_text(json_dump_safe(event));
}

void server_realtime_session::send_error_event(const std::string & message, const std::string & type) {
    send_event(server_realtime_error_event(message, type));
}

// Gives the session in the form clients see, used for session.created and session.updated. Run
// calls it before the reader starts and update_session calls it on the reader thread, so it reads
// the settings without a lock.
common_json server_realtime_session::to_json() const {
    const std::string model = r_.meta ? r_.meta->model_name : std::string();
    const auto pcm = [](int32_t rate) { return common_json{{"type", "audio/pcm"}, {"rate", rate}}; };
    common_json s = common_json::object();
    s["id"] = id_;
    if (type_ == "transcription") {
        s["object"] = "realtime.transcription_session";
        s["type"] = "transcription";
        common_json tr = common_json::object();
        tr["model"] = model;
        tr["language"] = id_or_null(transcription_language_);
        tr["prompt"] = transcription_prompt_;
        common_json input = common_json::object();
        input["format"] = pcm(input_rate_);
        // Always null, since an utterance ends only when the client commits it.
        input["turn_detection"] = nullptr;
        input["transcription"] = std::move(tr);
        s["audio"] = common_json{{"input", std::move(input)}};
        return s;
    }
    s["object"] = "realtime.session";
    s["type"] = "realtime";
    s["model"] = model;
    s["instructions"] = instructions_;
    s["output_modalities"] = realtime_modalities_to_json(output_modalities_);
    s["max_output_tokens"] = max_output_tokens_ < 0 ? common_json("inf") : common_json(max_output_tokens_);
    s["tools"] = tools_json_;
    // 1 and 2 are the stored values for "required" and "none"; any other value is shown as "auto".
    s["tool_choice"] = tool_choice_ == 1 ? "required" : tool_choice_ == 2 ? "none" : "auto";
    common_json input = common_json::object();
    input["format"] = pcm(input_rate_);
    input["turn_detection"] = nullptr;
    common_json audio = common_json::object();
    audio["input"] = std::move(input);
    // A model without speech output gets no output section, so clients can tell from the session
    // that no audio will come.
    if (r_.ctx_server.caps.audio_out) {
        common_json output = common_json::object();
        output["format"] = pcm(output_rate_);
        output["voice"] = id_or_null(voice_);
        output["language"] = id_or_null(output_language_);
        audio["output"] = std::move(output);
    }
    s["audio"] = std::move(audio);
    return s;
}

// Applies the settings one after another and answers with the whole session. Settings that are
// absent keep their value. Most refusals return at once with an error and no session.updated.
void server_realtime_session::update_session(const common_json & event) {
    const std::string P = "session.update: ";
    const auto bad = [&](const std::string & message) { send_error_event(P + message, "invalid_request_error"); };
    // An event without a session counts as an empty change, which a client can use to ask for the
    // current settings.
    const common_json session =
        event.is_object() && event.contains("session") ? event.at("session") : common_json::object();
    if (!session.is_object()) {
        bad("session must be an object");
        return;
    }
    // Naming the current type again is accepted even when the session is locked; only a real
    // change is checked.
    if (session.contains("type") && session.at("type").is_string() && session.at("type").get<std::string>() != type_) {
        const std::string t = session.at("type").get<std::string>();
        if (t != "realtime" && t != "transcription") {
            bad("unknown session type " + t);
            return;
        }
        if (duplex_) {
            bad("the model only holds \"realtime\" sessions");
            return;
        }
        if (locked_) {
            bad("the session type cannot change after the first audio or message");
            return;
        }
        type_ = t;
    }
    if (session.contains("instructions") && session.at("instructions").is_string()) {
        // Unlike most refusals below, this one does not return, so the other settings in the event
        // are still handled.
        if (locked_) {
            bad("instructions cannot change after the first audio or message");
        } else {
            instructions_ = session.at("instructions").get<std::string>();
        }
    }
    std::string err;
    // The current mask is passed directly, which works because the parser writes it only on
    // success.
    if (session.contains("output_modalities") &&
        !realtime_parse_output_modalities(session.at("output_modalities"), output_modalities_, err)) {
        bad(err);
        return;
    }
    if (session.contains("tools")) {
        if (locked_) {
            bad("tools cannot change after the first audio or message");
        } else if (realtime_parse_tools(session.at("tools"), tools_, err)) {
            tools_json_ = session.at("tools");
        } else {
            bad(err);
            return;
        }
    }
    if (session.contains("tool_choice") && !realtime_parse_tool_choice(session.at("tool_choice"), tool_choice_, err)) {
        bad(err);
        return;
    }
    if (session.contains("max_output_tokens") &&
        !realtime_parse_max_output_tokens(session.at("max_output_tokens"), max_output_tokens_)) {
        bad("max_output_tokens must be an integer or \"inf\"");
        return;
    }
    const auto member = [](const common_json & obj, const char * key) {
        // A missing level becomes an empty object, so audio.input.format can be looked up without
        // testing each step. A present value of the wrong kind is passed on, hence the is_object
        // tests that follow.
        return obj.is_object() && obj.contains(key) ? obj.at(key) : common_json::object();
    };
    const common_json audio = member(session, "audio");
    const common_json input = member(audio, "input");
    const common_json output = member(audio, "output");
    if (input.is_object() && input.contains("format") && input.at("format").is_object()) {
        // A format without a rate keeps the present one. The rate may change during a
        // conversation, since it concerns only how later audio is resampled.
        const int32_t rate = json_value_or_default(input.at("format"), "rate", input_rate_);
        if (rate < 8000 || rate > 192000) {
            bad("the input audio rate must be between 8000 and 192000 Hz");
            return;
        }
        if (rate != input_rate_) {
            input_rate_ = rate;
            resampler_.reset();
        }
    }
    if (input.is_object() && input.contains("transcription") && input.at("transcription").is_object()) {
        const common_json & tr = input.at("transcription");
        transcription_language_ = json_value_or_default(tr, "language", transcription_language_);
        transcription_prompt_ = json_value_or_default(tr, "prompt", transcription_prompt_);
    }
    if (output.is_object() && (output.contains("voice") || output.contains("language"))) {
        std::string voice = voice_;
        if (output.contains("voice")) {
            const common_json & v = output.at("voice");
            // The voice may be a plain string or an object with an id. Anything else, null
            // included, clears it.
            voice = v.is_object()   ? json_value_or_default(v, "id", std::string())
                    : v.is_string() ? v.get<std::string>()
                                    : std::string();
        }
        const std::string language = json_value_or_default(output, "language", output_language_);
        const std::vector<std::string> voices = r_.meta ? r_.meta->voices : std::vector<std::string>();
        // The name is checked only when the model has a list of voices; an empty voice always
        // passes.
        if (!voice.empty() && !voices.empty() && std::find(voices.begin(), voices.end(), voice) == voices.end()) {
            bad("unknown voice \"" + voice + "\", see \"voices\" in GET /props");
            return;
        }
        // The voice prompt is part of the head already sent to the slot. Repeating the current
        // values is allowed, so a client may send its full settings again. Voice and language are
        // stored below only after both checks, so they change together or not at all.
        if (locked_ && (voice != voice_ || language != output_language_)) {
            bad("the output voice and language cannot change after the first audio or message");
            return;
        }
        voice_ = voice;
        output_language_ = language;
    }
    // The format depends on settings that may just have changed. Once locked it must stay as it
    // is, because the slot already holds text cut from it.
    if (!duplex_ && !locked_ && !prepare_turn_format()) {
        send_error_event("the chat template does not fit the realtime turn format", "server_error");
        return;
    }
    common_json ev = common_json::object();
    ev["type"] = "session.updated";
    ev["session"] = to_json();
    send_event(std::move(ev));
}

// Decodes a chunk, brings it to the model's rate and passes it to the slot at once. In a
// turn-based session the audio collects there until a commit; in a full-duplex session it also
// drives the reply.
void server_realtime_session::append_audio(const common_json & event) {
    const std::string audio = json_value_or_default(event, "audio", std::string());
    std::string bytes;
    try {
        base64_decode_strict(audio.data(), audio.size(), 0, 0, bytes);
    } catch (const base64_error &) {
        send_error_event("invalid base64 audio", "invalid_request_error");
        return;
    }
    std::vector<float> samples = pcm16_to_float(bytes);
    // Empty audio is dropped without an error and opens neither a turn nor a response.
    if (samples.empty()) {
        return;
    }
    if (!resample_input(samples) || samples.empty()) {
        return;
    }
    if (duplex_) {
        bool was_responding = false;
        {
            // Test and set happen under one lock, since end_response clears the flag on the other
            // thread. The lock is released before begin_response, which takes it again itself.
            std::lock_guard<std::mutex> lk(lock_);
            was_responding = responding_;
            responding_ = true;
        }
        // The response is announced before its audio is posted, so response.created reaches the
        // client before output caused by that audio. Mask 3 stands for text and audio.
        if (!was_responding) {
            locked_ = true;
            // a full-duplex reply opens with the first audio after the previous one ended
            begin_response(3, nullptr);
        }
        post_control(CONTROL_AUDIO_APPEND, "", std::move(samples), realtime_reply_params());
        return;
    }
    // The slot must have the opening text of the user turn before the audio that belongs inside
    // it.
    if (!open_turn()) {
        return;
    }
    // Taken now because the samples are moved away in the call below.
    const size_t n = samples.size();
    if (post_control(CONTROL_AUDIO_APPEND, "", std::move(samples), realtime_reply_params())) {
        audio_pending_ = true;
        audio_samples_ += (int64_t) n;
    }
}

// In a realtime session this only closes the audio part, while a transcription session goes
// straight on to request the transcript.
void server_realtime_session::commit_input() {
    if (duplex_) {
        send_error_event("input_audio_buffer.commit: the model answers while it listens, there is no turn to commit",
                         "invalid_request_error");
        return;
    }
    // Saved first because commit_audio sets the counter back to 0, and the duration is still
    // needed below.
    const int64_t n = audio_samples_;
    if (!commit_audio() || type_ != "transcription") {
        return;   // a realtime session's committed audio waits for a reply request
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        // The id that commit_audio has just announced. It must be in place before the reply is
        // requested, because handle_result uses it to decide that the text is a transcript of this
        // item.
        transcription_item_id_ = last_item_id_;
        transcript_.clear();
        held_text_ = common_token_text();
    }
    const common_chat_templates * tmpls = r_.ctx_server.chat_options.tmpls;
    common_chat_asr_prompt_result prompt =
        common_chat_asr_prompt(tmpls, transcription_language_, 0.0, transcription_prompt_);
    const int32_t rate = model_input_rate(r_);
    // The first prompt was built with a duration of 0 just to learn whether the template wants
    // one. If so it is built again with the real length: 48000 samples at 16000 Hz give 3.0
    // seconds.
    if (prompt.needs_duration && rate > 0) {
        prompt = common_chat_asr_prompt(tmpls, transcription_language_, (double) n / rate, transcription_prompt_);
    }
    // A template that puts the audio first gets its instruction here, after the audio; otherwise
    // open_turn has already sent it. The user turn is then closed and the assistant's opened, so
    // the model continues with the transcript.
    const std::string text =
        (prompt.media_first ? asr_instruction(prompt) : std::string()) + fmt_.user_close + fmt_.assistant_open;
    realtime_reply_params params;
    params.output_modalities = 1;
    params.sampling = r_.params.sampling;
    params.max_output_tokens = max_output_tokens_;
    if (post_control(CONTROL_RESPONSE, text, {}, params)) {
        // the next utterance starts again from the head in a cleared memory
        post_control(CONTROL_RESET, "", {}, realtime_reply_params());
        // With the count back at 0, open_turn starts the next utterance with the full head rather
        // than with user_open.
        turn_open_ = false;
        turn_count_ = 0;
    } else {
        // no transcript will come for the item
        std::lock_guard<std::mutex> lk(lock_);
        transcription_item_id_.clear();
    }
}

// Makes sure the slot is inside a user turn. Repeated calls do nothing until a reply closes it, so
// several chunks and messages can form one turn.
bool server_realtime_session::open_turn() {
    if (turn_open_) {
        return true;
    }
    // The first turn sends the head, which already contains the opening of a user turn. A later
    // one sends the close of the last reply and then user_open: [/A][U] in the example of the
    // format analysis.
    std::string text = turn_count_ > 0 ? pending_close_ + fmt_.user_open : fmt_.head;
    if (type_ == "transcription") {
        const common_chat_asr_prompt_result prompt = common_chat_asr_prompt(
            r_.ctx_server.chat_options.tmpls, transcription_language_, 0.0, transcription_prompt_);
        if (!prompt.media_first) {
            text += asr_instruction(prompt);
        }
    }
    if (!post_control(CONTROL_TEXT, text, {}, realtime_reply_params())) {
        return false;
    }
    // Cleared only after the slot accepted the text. If the post fails, the close is kept and goes
    // out with the next attempt.
    pending_close_.clear();
    locked_ = true;
    turn_open_ = true;
    return true;
}

// Chooses the words that ask for the transcript. The client's prompt replaces the template's text
// unless the template has already used it, and the language is added only if the system text does
// not name it, for example " (language: de)".
std::string server_realtime_session::asr_instruction(const common_chat_asr_prompt_result & prompt) const {
    std::string text =
        !transcription_prompt_.empty() && !prompt.extra_info_used ? transcription_prompt_ : prompt.user_text;
    if (!transcription_language_.empty() && !prompt.language_in_system) {
        text += " (language: " + transcription_language_ + ")";
    }
    return text;
}

void server_realtime_session::announce_item(const common_json & item) {
    // Remembered before it is overwritten, so both events name the same predecessor. User items
    // are complete when announced, which is why "done" follows "added" at once.
    const std::string previous = last_item_id_;
    last_item_id_ = item.at("id").get<std::string>();
    for (const char * type : {"conversation.item.added", "conversation.item.done"}) {
        common_json ev = common_json::object();
        ev["type"] = type;
        ev["previous_item_id"] = id_or_null(previous);
        ev["item"] = item;
        send_event(std::move(ev));
    }
}

// Closes the audio part in the slot and announces it as a user item. The user turn stays open, so
// a message or more audio can still join it. create_response also calls this for audio that the
// client did not commit.
bool server_realtime_session::commit_audio() {
    if (!audio_pending_) {
        send_error_event("input_audio_buffer.commit: the buffer is empty", "input_audio_buffer_commit_empty");
        return false;
    }
    if (!post_control(CONTROL_AUDIO_COMMIT, "", {}, realtime_reply_params())) {
        return false;
    }
    audio_pending_ = false;
    audio_samples_ = 0;
    // The lock is taken only after the slot has answered. Held during the wait, it would block
    // handle_result on the other thread.
    std::lock_guard<std::mutex> lk(lock_);
    common_json item = common_json::object();
    item["id"] = "item_" + random_string();
    item["object"] = "realtime.item";
    item["type"] = "message";
    item["role"] = "user";
    item["status"] = "completed";
    common_json part = common_json::object();
    part["type"] = "input_audio";
    item["content"] = common_json::array({part});
    // Sent before announce_item, which replaces last_item_id_; afterwards the item would name
    // itself as its predecessor.
    common_json ev = common_json::object();
    ev["type"] = "input_audio_buffer.committed";
    ev["previous_item_id"] = id_or_null(last_item_id_);
    ev["item_id"] = item["id"];
    send_event(std::move(ev));
    announce_item(item);
    return true;
}

// Adds a typed message to the open user turn, or passes a function call output on. The parts are
// checked in full before anything is posted, so a refused item leaves no text in the slot.
void server_realtime_session::create_item(const common_json & event) {
    const common_json given = json_value_or_default(event, "item", common_json(common_json::object()));
    const common_json item = given.is_object() ? given : common_json(common_json::object());
    if (duplex_) {
        send_error_event("conversation.item.create: the model only takes audio", "invalid_request_error");
        return;
    }
    if (type_ == "transcription") {
        send_error_event("conversation.item.create: not supported in a transcription session", "invalid_request_error");
        return;
    }
    const std::string type = json_value_or_default(item, "type", std::string());
    if (type == "function_call_output") {
        add_function_call_output(item);
        return;
    }
    if (type != "message" || json_value_or_default(item, "role", std::string()) != "user") {
        send_error_event("conversation.item.create: only user messages and function call outputs are supported",
                         "invalid_request_error");
        return;
    }
    std::string text;
    const common_json content = json_value_or_default(item, "content", common_json(common_json::array()));
    if (content.is_array()) {
        for (const auto & part : content) {
            const std::string part_type = json_value_or_default(part, "type", std::string());
            if (part_type != "input_text") {
                send_error_event("conversation.item.create: unsupported content type: " + part_type,
                                 "invalid_request_error");
                return;
            }
            // Parts are joined without a separator, so "Hel" and "lo" give "Hello", and the item
            // sent back has the joined text as one part. Content that is not an array counts as
            // empty text.
            text += json_value_or_default(part, "text", std::string());
        }
    }
    if (!open_turn() || !post_control(CONTROL_TEXT, text, {}, realtime_reply_params())) {
        return;
    }
    std::lock_guard<std::mutex> lk(lock_);
    common_json out = common_json::object();
    // A client may choose the id of its item; otherwise one is made up, as for audio.
    out["id"] =
        item.contains("id") && item.at("id").is_string() ? item.at("id").get<std::string>() : "item_" + random_string();
    out["object"] = "realtime.item";
    out["type"] = "message";
    out["role"] = "user";
    out["status"] = "completed";
    common_json part = common_json::object();
    part["type"] = "input_text";
    part["text"] = text;
    out["content"] = common_json::array({part});
    announce_item(out);
}

// Tool output is not part of a user turn: it goes directly after the reply that made the call, in
// the template's tool format.
void server_realtime_session::add_function_call_output(const common_json & item) {
    // Refused without tools, since there is no tool format; before the first reply, since there
    // was no call; and inside an open user turn, where the tool text would land in the user's
    // words.
    if (tools_.empty() || turn_count_ == 0 || turn_open_) {
        send_error_event("conversation.item.create: a function call output must follow the response that called it",
                         "invalid_request_error");
        return;
    }
    const std::string output = json_value_or_default(item, "output", std::string());
    if (!post_control(CONTROL_TEXT, pending_close_ + fmt_.tool_open + output + fmt_.tool_close, {},
                      realtime_reply_params())) {
        return;
    }
    // A second output for the same reply then starts directly with tool_open. With a template that
    // writes [T]text[/T], the slot gets [/A][T]42[/T] and then [T]7[/T].
    pending_close_.clear();
    message_pending_ = true;
    std::lock_guard<std::mutex> lk(lock_);
    common_json out = common_json::object();
    out["id"] =
        item.contains("id") && item.at("id").is_string() ? item.at("id").get<std::string>() : "item_" + random_string();
    out["object"] = "realtime.item";
    out["type"] = "function_call_output";
    out["call_id"] = json_value_or_default(item, "call_id", std::string());
    out["output"] = output;
    out["status"] = "completed";
    announce_item(out);
}

// Checks the request, commits waiting audio, announces the response and asks the slot to generate.
// Values in the request apply to this reply only; the session's settings do not change.
void server_realtime_session::create_response(const common_json & event) {
    const std::string P = "response.create: ";
    const auto bad = [&](const std::string & message) { send_error_event(P + message, "invalid_request_error"); };
    if (duplex_) {
        bad("the model answers while it listens, its response opens with the first audio");
        return;
    }
    if (type_ == "transcription") {
        bad("not supported in a transcription session");
        return;
    }
    if (!turn_open_ && !message_pending_) {
        send_error_event(P + "commit audio or create a message first", "conversation_empty");
        return;
    }
    const common_json r = event.is_object() && event.contains("response") && event.at("response").is_object()
                              ? event.at("response")
                              : common_json::object();
    int32_t mask = output_modalities_;
    std::string err;
    if (r.contains("output_modalities") && !realtime_parse_output_modalities(r.at("output_modalities"), mask, err)) {
        bad(err);
        return;
    }
    const server_mtmd_caps & caps = r_.ctx_server.caps;
    // A mask of 0 passes both checks, because the client left the choice open.
    if (!caps.audio_out && (mask == 2 || mask == 3)) {
        bad("the model cannot generate audio");
        return;
    }
    if (!caps.text && (mask == 1 || mask == 3)) {
        bad("the model cannot generate text");
        return;
    }
    if (audio_pending_ && !commit_audio()) {
        return;
    }
    int32_t choice = tool_choice_;
    if (r.contains("tool_choice") && !realtime_parse_tool_choice(r.at("tool_choice"), choice, err)) {
        bad(err);
        return;
    }
    // After a user turn the text is [/U][A]. After a function call output no user turn is open, so
    // only [A] is sent.
    const std::string text = (turn_open_ ? fmt_.user_close : std::string()) + fmt_.assistant_open;
    realtime_reply_params params;
    params.max_output_tokens = max_output_tokens_;
    if (r.contains("max_output_tokens") &&
        !realtime_parse_max_output_tokens(r.at("max_output_tokens"), params.max_output_tokens)) {
        bad("max_output_tokens must be an integer or \"inf\"");
        return;
    }
    params.output_modalities = mask;
    params.language = output_language_;
    params.voice = voice_;
    params.sampling = r_.params.sampling;
    std::unique_ptr<common_chat_msg_stream> chat;
    // With tools the reply must be parsed, and the sampling must fit the tool format. Both come
    // from a request prepared with a placeholder message; its rendered prompt is not sent, as the
    // slot already holds the real conversation.
    if (!tools_.empty()) {
        const server_chat_parse_options & opt = r_.ctx_server.chat_options;
        common_chat_inputs in = make_chat_inputs(opt, tools_, {message("user", MARK_USER)}, true);
        in.tool_choice = (common_chat_tool_choice) choice;
        in.parallel_tool_calls = true;
        chat = std::make_unique<common_chat_msg_stream>(
            common_chat_prepare_request(opt.tmpls, r_.ctx_server.vocab, in, common_chat_prepare_options()));
        chat->apply_to_sampling(params.sampling);
    }
    // Must come before the post: response.created then precedes the first delta, and the parser is
    // ready when handle_result sees the first text.
    begin_response(mask, chat.get());
    if (post_control(CONTROL_RESPONSE, text, {}, params)) {
        // The close is only noted here and leaves with the next turn or tool output. The turn
        // state changes only once the slot has accepted the request.
        pending_close_ = fmt_.assistant_close;
        turn_open_ = false;
        message_pending_ = false;
        turn_count_ += 1;
    }
}

// Clears what the previous reply left behind and announces the new one. It takes lock_ itself, so
// callers must not hold it. A null chat means the reply is not parsed for function calls.
void server_realtime_session::begin_response(int32_t mask, const common_chat_msg_stream * chat) {
    std::lock_guard<std::mutex> lk(lock_);
    response_id_ = "resp_" + random_string();
    message_item_id_ = "item_" + random_string();
    output_text_.clear();
    content_parts_ = common_json::array();
    text_content_index_ = -1;
    audio_content_index_ = -1;
    output_items_ = common_json::array();
    message_output_index_ = -1;
    function_calls_.clear();
    held_text_ = common_token_text();
    result_state_.reset();
    if (chat != nullptr) {
        result_state_ = std::make_unique<task_result_state>(*chat);
    }
    common_json resp = common_json::object();
    resp["id"] = response_id_;
    resp["object"] = "realtime.response";
    resp["status"] = "in_progress";
    resp["output_modalities"] = realtime_modalities_to_json(mask);
    resp["output"] = common_json::array();
    common_json ev = common_json::object();
    ev["type"] = "response.created";
    ev["response"] = std::move(resp);
    send_event(std::move(ev));
}

// Turns one result of the slot into events, on the handler's thread. The lock is held throughout,
// so the events of one result are not mixed with items announced by the reader. Each result goes
// either to the running transcription or to the running response.
void server_realtime_session::handle_result(const server_task_result_realtime & res) {
    std::lock_guard<std::mutex> lk(lock_);
    const common_token_text text = take_complete_text(held_text_, res.text, res.response_done);
    if (!transcription_item_id_.empty()) {
        // A piece may hold only part of a character and then give no text yet; no empty delta is
        // sent.
        if (!text.text.empty()) {
            transcript_ += text.text;
            common_json ev = common_json::object();
            ev["type"] = "conversation.item.input_audio_transcription.delta";
            ev["item_id"] = transcription_item_id_;
            ev["content_index"] = 0;
            ev["delta"] = text.text;
            send_event(std::move(ev));
        }
        if (res.response_done) {
            common_json ev = common_json::object();
            ev["type"] = "conversation.item.input_audio_transcription.completed";
            ev["item_id"] = transcription_item_id_;
            ev["content_index"] = 0;
            ev["transcript"] = transcript_;
            send_event(std::move(ev));
            // Clearing the id marks the transcription as finished, so later results are no longer
            // counted to this item.
            transcription_item_id_.clear();
        }
        return;
    }
    if (result_state_) {
        // The last result is passed on even without text, because the parser may have held back an
        // end that it could not classify while more was expected.
        if (!text.text.empty() || res.response_done) {
            std::vector<common_chat_msg_diff> diffs;
            task_result_state_update(*result_state_, text, !res.response_done, diffs, true);
            for (const common_chat_msg_diff & d : diffs) {
                if (!d.content_delta.empty()) {
                    emit_text_delta(d.content_delta);
                }
                // npos means the change does not concern a function call. One change may carry
                // both text and a call.
                if (d.tool_call_index != std::string::npos) {
                    emit_function_call(d);
                }
            }
        }
    } else if (!text.text.empty()) {
        emit_text_delta(text.text);
    }
    if (!res.samples.empty()) {
        // The part is announced with the first samples, so a reply without audio never shows an
        // empty audio part.
        if (audio_content_index_ == -1) {
            audio_content_index_ = add_content_part("output_audio");
        }
        common_json ev = common_json::object();
        ev["type"] = "response.output_audio.delta";
        ev["response_id"] = response_id_;
        ev["item_id"] = message_item_id_;
        ev["output_index"] = message_output_index_;
        ev["content_index"] = audio_content_index_;
        ev["delta"] = realtime_audio_to_base64(res.samples);
        send_event(std::move(ev));
    }
    // Comes after the deltas of the same result, so the closing events include its text.
    if (res.response_done) {
        end_response(res);
    }
}

// Announces the assistant's message once, when its first content appears. Its index is its place
// among the outputs: if one function call was announced before it, the message gets index 1.
void server_realtime_session::ensure_message_item() {
    if (message_output_index_ != -1) {
        return;
    }
    message_output_index_ = (int32_t) output_items_.size();
    common_json item = common_json::object();
    item["id"] = message_item_id_;
    item["object"] = "realtime.item";
    item["type"] = "message";
    item["role"] = "assistant";
    item["status"] = "in_progress";
    item["content"] = common_json::array();
    output_items_.push_back(item);
    common_json ev = common_json::object();
    ev["type"] = "response.output_item.added";
    ev["response_id"] = response_id_;
    ev["output_index"] = message_output_index_;
    ev["item"] = std::move(item);
    send_event(std::move(ev));
}

// Announces a new part and returns its position, which the caller keeps for later deltas. Events
// name parts by this number, so parts are only ever appended.
int32_t server_realtime_session::add_content_part(const std::string & part_type) {
    ensure_message_item();
    common_json part = common_json::object();
    part["type"] = part_type;
    if (part_type == "output_text") {
        part["text"] = "";
    } else {
        part["transcript"] = "";
    }
    content_parts_.push_back(part);
    const int32_t index = (int32_t) content_parts_.size() - 1;
    common_json ev = common_json::object();
    ev["type"] = "response.content_part.added";
    ev["response_id"] = response_id_;
    ev["item_id"] = message_item_id_;
    ev["output_index"] = message_output_index_;
    ev["content_index"] = index;
    ev["part"] = std::move(part);
    send_event(std::move(ev));
    return index;
}

void server_realtime_session::emit_text_delta(const std::string & delta) {
    if (text_content_index_ == -1) {
        text_content_index_ = add_content_part("output_text");
    }
    // Collected because the closing events repeat the whole text.
    output_text_ += delta;
    common_json ev = common_json::object();
    ev["type"] = "response.output_text.delta";
    ev["response_id"] = response_id_;
    ev["item_id"] = message_item_id_;
    ev["output_index"] = message_output_index_;
    ev["content_index"] = text_content_index_;
    ev["delta"] = delta;
    send_event(std::move(ev));
}

// The first change for a call announces it with name and id; later ones add pieces of the
// arguments. The map leads from the parser's call index to the item's place in the output, which
// differs when a message came first.
void server_realtime_session::emit_function_call(const common_chat_msg_diff & diff) {
    auto it = function_calls_.find(diff.tool_call_index);
    if (it == function_calls_.end()) {
        const int32_t index = (int32_t) output_items_.size();
        it = function_calls_.emplace(diff.tool_call_index, index).first;
        common_json item = common_json::object();
        item["id"] = "item_" + random_string();
        item["object"] = "realtime.item";
        item["type"] = "function_call";
        item["status"] = "in_progress";
        item["name"] = diff.tool_call_delta.name;
        item["call_id"] = diff.tool_call_delta.id;
        item["arguments"] = "";
        output_items_.push_back(item);
        common_json ev = common_json::object();
        ev["type"] = "response.output_item.added";
        ev["response_id"] = response_id_;
        ev["output_index"] = index;
        ev["item"] = std::move(item);
        send_event(std::move(ev));
    }
    const std::string & delta = diff.tool_call_delta.arguments;
    // A change that brings only the name has announced the item and needs no delta.
    if (delta.empty()) {
        return;
    }
    auto & item = output_items_[(size_t) it->second];
    // The pieces are joined in the stored item, so {"a" followed by :1} becomes {"a":1}, and
    // end_response can send the complete arguments.
    item["arguments"] = item.at("arguments").get<std::string>() + delta;
    common_json ev = common_json::object();
    ev["type"] = "response.function_call_arguments.delta";
    ev["response_id"] = response_id_;
    ev["item_id"] = item.at("id");
    ev["output_index"] = it->second;
    ev["call_id"] = item.at("call_id");
    ev["delta"] = delta;
    send_event(std::move(ev));
}

// Closes the reply from the inside out: first the content parts, then the function call arguments,
// then the output items and finally the response. A cancelled reply goes through the same steps
// with what it had produced, so clients always see open items closed.
void server_realtime_session::end_response(const server_task_result_realtime & res) {
    const std::string status = res.cancelled ? "cancelled" : "completed";
    if (message_output_index_ >= 0) {
        for (size_t i = 0; i < content_parts_.size(); i++) {
            common_json base = common_json::object();
            base["response_id"] = response_id_;
            base["item_id"] = message_item_id_;
            base["output_index"] = message_output_index_;
            base["content_index"] = (int32_t) i;
            common_json done = base;
            if ((int32_t) i == text_content_index_) {
                content_parts_[i]["text"] = output_text_;
                done["type"] = "response.output_text.done";
                done["text"] = output_text_;
            } else {
                done["type"] = "response.output_audio.done";
            }
            send_event(std::move(done));
            common_json part_done = base;
            part_done["type"] = "response.content_part.done";
            part_done["part"] = content_parts_[i];
            send_event(std::move(part_done));
        }
        // The stored item had empty content until now. It must be filled before the items are sent
        // below and copied into response.done.
        output_items_[(size_t) message_output_index_]["content"] = content_parts_;
    }
    for (const auto & fc : function_calls_) {
        const common_json & item = output_items_.at((size_t) fc.second);
        common_json ev = common_json::object();
        ev["type"] = "response.function_call_arguments.done";
        ev["response_id"] = response_id_;
        ev["item_id"] = item.at("id");
        ev["output_index"] = fc.second;
        ev["call_id"] = item.at("call_id");
        ev["name"] = item.at("name");
        ev["arguments"] = item.at("arguments");
        send_event(std::move(ev));
    }
    for (size_t i = 0; i < output_items_.size(); i++) {
        // Message and function calls all take the status of the reply.
        output_items_[i]["status"] = status;
        common_json ev = common_json::object();
        ev["type"] = "response.output_item.done";
        ev["response_id"] = response_id_;
        ev["output_index"] = (int32_t) i;
        ev["item"] = output_items_[i];
        send_event(std::move(ev));
        // After the loop the newest item is the last output, and the next user item names it as
        // its predecessor. A reply without output leaves the chain as it was.
        last_item_id_ = output_items_[i].at("id").get<std::string>();
    }
    common_json resp = common_json::object();
    resp["id"] = response_id_;
    resp["object"] = "realtime.response";
    resp["status"] = status;
    resp["output"] = output_items_;
    resp["usage"] = common_json{{"output_tokens", res.n_decoded}};
    common_json ev = common_json::object();
    ev["type"] = "response.done";
    ev["response"] = std::move(resp);
    send_event(std::move(ev));
    result_state_.reset();
    // Lowered after response.done is sent and with the lock still held, so new audio in a
    // full-duplex session cannot announce the next response before this one has ended.
    responding_ = false;
    responding_cv_.notify_all();
}

// Returns when the session is over. The session lives on this stack, and its destructor makes sure
// that the reader thread does not outlive it.
void server_realtime_run(server_routes & r, server_http_context::ws_conn & conn) {
    server_realtime_session session(r, conn);
    session.run();
}

// Connects both halves to the server: the slot side is installed on the context, and the
// connection side is registered as the service that runs a session.
void server_realtime_install(server_context & ctx) {
    server_realtime_slots_install(ctx);
    server_realtime_services_current().run_session = [](server_routes & r, const server_http_req &,
                                                        server_http_context::ws_conn & conn) {
        server_realtime_run(r, conn);
    };
}
