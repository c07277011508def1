// The connection side of a realtime conversation session. The handler's thread starts the session
// task, sends "session.created" and forwards the slot's results; a reader thread takes client
// events one at a time and turns them into conversation input, each piece a CONTROL task that the
// main thread queues on the session's slot. The two halves share nothing but the queues.
#include "server-realtime.h"

#include "server-realtime-slot.h"

#include "base/server-common.h"
#include "base/server-json-value.h"
#include "base/server-log.h"
#include "chat/chat-apply.h"
#include "chat/speech-prompts.h"
#include "engine/server-queue.h"
#include "engine/server-speech.h"
#include "engine/server-task.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char * const MARK_USER = "@@USER@@";
const char * const MARK_REPLY = "@@REPLY@@";
const char * const MARK_RESULT = "@@RESULT@@";

// A string shorter than the prefix compares unequal, so it needs no length check of its own.
bool starts_with(const std::string & s, const std::string & prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

common_chat_message message(const std::string & role, const std::string & content) {
    common_chat_message m;
    m.role = role;
    m.content = content;
    return m;
}

// Takes the template settings from the server's chat options, but sets enable_thinking to false
// whatever those options hold.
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

// Renders a conversation to plain text: the instructions go first as a system message, unless they
// are empty, and the text of the prompt's parts is joined in order. Without a template it throws,
// which the turn format analysis below turns into a false return.
std::string server_realtime_render_probe(const server_chat_parse_options & chat, const std::string & instructions,
                                         const std::vector<common_chat_tool> & tools,
                                         const std::vector<common_chat_message> & messages,
                                         bool add_generation_prompt) {
    if (chat.tmpls == nullptr) {
        throw std::runtime_error("no chat template");
    }
    std::vector<common_chat_message> all;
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

// Learns the text around each kind of message by rendering growing conversations and cutting out
// what each step adds. For a template that writes <u>..</u> for the user and <a>..</a> for the
// assistant, head is "<u>" (after any system text), user_close "</u>", assistant_open "<a>",
// assistant_close "</a>" and user_open "<u>". On a false return fmt may already be partly filled,
// so it must not be used.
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
        // The four probes are the user message alone, the same with the generation prompt, then
        // with a reply, then with a second user message. Each difference between two of them
        // yields one or two of the pieces.
        const std::string p1 = render({user}, false);
        const std::string p2 = render({user}, true);
        const std::string p3 = render({user, reply}, false);
        const std::string p4 = render({user, reply, user}, false);

        const size_t u = p1.find(U);
        const size_t r = p3.find(R);
        // The search begins where p3 ends, because p4 holds the user marker twice and the first
        // hit belongs to the opening message.
        const size_t s = p4.find(U, p3.size());
        if (u == std::string::npos || r == std::string::npos || s == std::string::npos) {
            return false;
        }
        // The session sends text piece by piece and does not rewrite what the slot already has, so
        // each longer render must begin with the shorter one. A template that changes earlier
        // messages once a new one follows is refused here. These checks also keep the substr
        // offsets below within range.
        if (!starts_with(p3, p1) || !starts_with(p4, p3) || !starts_with(p2, p1) || r < p1.size()) {
            return false;
        }
        fmt.head = p1.substr(0, u);
        fmt.user_close = p1.substr(u + U.size());
        fmt.assistant_open = p2.substr(p1.size());
        fmt.assistant_close = p3.substr(r + R.size());
        fmt.user_open = p4.substr(p3.size(), s - p3.size());
        // Without tools the tool pieces are left as they were; add_function_call_output refuses to
        // run in that case, so they are not read.
        if (tools.empty()) {
            return true;
        }

        // The tool pieces need a call before the result, so the probe invents one with the first
        // tool's name, empty arguments and an id that the result repeats. The render up to the
        // call is p5; what p6 adds before the marker is tool_open, and what follows the marker is
        // tool_close.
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
        fmt.tool_open = p6.substr(p5.size(), x - p5.size());
        fmt.tool_close = p6.substr(x + T.size());
        return true;
    } catch (const std::exception & e) {
        // A template may throw on a conversation it does not accept; that counts as a format that
        // does not fit rather than ending the connection's thread with an exception.
        SRV_WRN("realtime turn format: the chat template failed: %s\n", e.what());
        return false;
    }
}

namespace {

using ws_conn = server_http_context::ws_conn;

// What a reply request carries to the slot beside its kind, text and samples.
struct realtime_reply_params {
    int32_t output_modalities = 0;
    common_sampling_params sampling;
    int32_t max_output_tokens = -1;
    std::string language;
    std::string voice;
};

// Falls back to "server error" when the result is not a JSON object or has no message.
std::string result_message(server_task_result & res) {
    const common_json j = res.to_json();
    return j.is_object() ? json_value_or_default(j, "message", std::string("server error"))
                         : std::string("server error");
}

// Lets the first item of a session be announced without a previous item.
common_json id_or_null(const std::string & id) { return id.empty() ? common_json() : common_json(id); }

// Gives -1 when no sample rate service is installed; run() then keeps its default input rate.
int32_t model_input_rate(server_routes & r) {
    const server_realtime_services & svc = server_realtime_services_current();
    return svc.audio_sample_rate ? svc.audio_sample_rate(r.ctx_server) : -1;
}

}   // namespace

// One session; its handlers of streamed input audio and replies use the members kept here.
class server_realtime_session {
public:
    server_realtime_session(server_routes & r, ws_conn & conn) :
        r_(r), conn_(conn), id_("sess_" + random_string()), duplex_(r.ctx_server.caps.realtime_speech) {}

    // Matters when run() is left by an exception after the reader has started, since destroying a
    // joinable thread terminates the process. The flag and the close come before the join, which
    // waits for read_loop to end. After a normal run the thread is already joined and nothing
    // happens here.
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

    void append_audio(const common_json & event);
    void commit_input();
    bool open_turn();
    bool commit_audio();
    void create_item(const common_json & event);
    void add_function_call_output(const common_json & item);
    // Caller holds lock_: the item becomes the newest of the chain and is announced.
    void announce_item(const common_json & item);

    // Used as the stop condition while the reader waits for an acknowledgement: true once either
    // thread has ended the session or the connection itself is no longer open.
    bool is_closed() { return closed_.load() || !conn_.is_open(); }

    server_routes & r_;
    ws_conn & conn_;
    const std::string id_;
    std::string type_ = "realtime";
    // Both rates are defaults, replaced in run() when the model reports a positive rate of its
    // own.
    int32_t input_rate_ = 16000;
    int32_t output_rate_ = 24000;
    const bool duplex_;
    // Set by both threads, hence atomic.
    std::atomic<bool> closed_{false};
    bool responding_ = false;
    // Held across the update of last_item_id_ and the events that announce the item, so that the
    // order of the events matches the chain of ids.
    std::mutex lock_;
    std::condition_variable responding_cv_;
    std::unique_ptr<audio_resampler> resampler_;   // reader thread only
    std::thread reader_;

    // Filled on the handler's thread before the reader starts and read by the reader afterwards,
    // which is why it needs no lock.
    realtime_turn_format fmt_;
    std::string instructions_;
    std::vector<common_chat_tool> tools_;
    std::string transcription_language_;
    std::string output_language_;
    std::string voice_;
    bool locked_ = false;
    // Set once the slot has accepted the text that opens a user turn; further audio or text then
    // joins that turn without repeating the opening.
    bool turn_open_ = false;
    // True from the first acknowledged chunk until a commit is acknowledged; a commit without it
    // is refused.
    bool audio_pending_ = false;
    // Acknowledged samples since the last commit, counted after resampling.
    int64_t audio_samples_ = 0;
    bool message_pending_ = false;
    int32_t turn_count_ = 0;
    std::string pending_close_;
    std::string last_item_id_;   // guarded by lock_
};

// Runs on the handler's thread and returns when the session is over. The order matters: the rates
// and the turn format are settled first, then the slot must accept the session task, then the
// client is told, and only then does the reader start.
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
    // A full-duplex model takes audio without turn text around it, so only the other models need a
    // template that can be cut into pieces.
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
    // The first result tells whether the session could start. An error here reaches the client in
    // place of "session.created", and no reader thread exists yet that would have to be joined.
    server_task_result_ptr first = rd.next(gone);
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
        common_json ev = common_json::object();
        ev["type"] = "session.created";
        ev["session"] = to_json();
        send_event(std::move(ev));
    }
    // client events are read only once the client knows the session
    reader_ = std::thread([this] { read_loop(); });

    server_task_result_ptr failure;
    // Ends on a null result, which means the wait was given up because the connection closed, or
    // on an error, which is kept and reported below while the connection may still be open.
    while (true) {
        server_task_result_ptr res = rd.next(gone);
        if (!res) {
            break;
        }
        if (res->is_error()) {
            failure = std::move(res);
            break;
        }
        // replies are turned into output events by the response handling of the session
        (void) dynamic_cast<server_task_result_realtime *>(res.get());
    }
    if (failure) {
        send_error_event(result_message(*failure), "server_error");
    }
    // The flag and the close let a reader that waits for an acknowledgement give up, so they must
    // precede the join. The session task is stopped last: by then the reader has finished and can
    // post no more control requests for it.
    closed_.exchange(true);
    conn_.close();
    reader_.join();
    rd.stop();
}

// Analyzes the template with the system prompt the model will see, which may differ from the
// client's instructions. The member is swapped for the analysis and put back afterwards, so
// to_json() still reports the client's own text.
bool server_realtime_session::prepare_turn_format() {
    const server_chat_parse_options & chat = r_.ctx_server.chat_options;
    const std::string kept = instructions_;
    if (type_ == "transcription") {
        instructions_ = common_chat_asr_prompt(chat.tmpls, transcription_language_, 0.0, "").system_prompt;
    } else if (r_.ctx_server.caps.audio_out) {
        const std::string speak = common_chat_tts_voice_prompt(chat.tmpls, output_language_, voice_);
        if (!speak.empty()) {
            // The voice prompt goes first: "Speak calmly" and "Be brief" give "Speak calmly\nBe
            // brief", while empty instructions add no trailing newline.
            instructions_ = instructions_.empty() ? speak : speak + "\n" + instructions_;
        }
    }
    const bool ok = server_realtime_analyze_turn_format(chat, instructions_, tools_, fmt_);
    instructions_ = kept;
    return ok;
}

// Sends one piece of input to the session's slot and blocks until it is acknowledged, with a
// response reader of its own so that the answer does not mix with the session's results. Because
// the reader thread waits here, pieces reach the slot in the order of the client's events. Callers
// change their own state only after true.
bool server_realtime_session::post_control(server_control_kind kind, const std::string & text,
                                           std::vector<float> && samples, const realtime_reply_params & params) {
    server_response_reader rd(r_.task_queue, r_.result_queue);
    server_task task(SERVER_TASK_TYPE_CONTROL);
    task.id = server_queue_get_new_id(r_.task_queue);
    server_control_request & c = task.params.control;
    c.action = kind;
    c.target_id = id_;
    c.text = text;
    c.samples = std::move(samples);
    // The control request has general-purpose fields; the reply settings are spread over value,
    // value2, text2 and text3, and the slot side must read them back in the same way.
    c.value = params.output_modalities;
    c.response_sampling = params.sampling;
    c.value2 = params.max_output_tokens;
    c.text2 = params.language;
    c.text3 = params.voice;
    rd.post_task(std::move(task));
    const server_task_result_ptr res = rd.next([this] { return is_closed(); });
    rd.stop();
    // The cast gives null both for a missing result and for one of another type, such as an error,
    // so a closed connection, an error and a refusal all come back as false.
    const auto * ack = dynamic_cast<const server_task_result_control *>(res.get());
    return ack != nullptr && ack->success;
}

// Converts samples in place to the model's rate. The resampler is made at the first chunk and kept
// for the whole session, so input_rate_ must be final by then. The output may be empty, which the
// caller has to check.
bool server_realtime_session::resample_input(std::vector<float> & samples) {
    const int32_t model_rate = model_input_rate(r_);
    if (!resampler_) {
        auto made = std::make_unique<audio_resampler>();
        if (!audio_resampler_init(*made, input_rate_, model_rate)) {
            send_error_event("failed to initialize the audio resampler", "server_error");
            return false;
        }
        resampler_ = std::move(made);
    }
    // With 16000 on both sides, for example, the samples stay untouched.
    if (resampler_->rate_in == resampler_->rate_out) {
        return true;
    }
    std::vector<float> out;
    audio_resampler_process(*resampler_, samples.data(), samples.size(), out);
    samples = std::move(out);
    return true;
}

// Body of the reader thread. An exception from one event is reported to the client and the loop
// goes on; only a receive that returns 0 ends it. Closing the connection then makes the wait in
// run() give up as well.
void server_realtime_session::read_loop() {
    std::string text;
    while (conn_.receive(text) != 0) {
        try {
            handle_event(text);
        } catch (const std::exception & e) {
            send_error_event(e.what(), "server_error");
        }
    }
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
    if (type == "session.update" || type == "transcription_session.update" || type == "response.create") {
        // session settings and replies are not served by this session yet
        send_error_event(type + ": not supported by this server", "invalid_request_error");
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
        // The acknowledgement is ignored, so a cancel that finds nothing to stop causes no error
        // event.
        post_control(CONTROL_CANCEL, "", {}, realtime_reply_params());
        if (duplex_) {
            // This wait holds up the reader thread: no further client event is handled until the
            // reply has ended or 10 seconds have passed.
            std::unique_lock<std::mutex> lk(lock_);
            responding_cv_.wait_for(lk, std::chrono::seconds(10), [this] { return !responding_ || closed_.load(); });
        }
    } else {
        send_error_event("unknown event type: " + type, "invalid_request_error");
    }
}

// Takes the event by value and stamps it with a fresh id, so callers need not set event_id
// themselves.
void server_realtime_session::send_event(common_json event) {
    event["event_id"] = "event_" + random_string();
    conn_.send_text(json_dump_safe(event));
}

void server_realtime_session::send_error_event(const std::string & message, const std::string & type) {
    send_event(server_realtime_error_event(message, type));
}

common_json server_realtime_session::to_json() const {
    common_json s = common_json::object();
    s["id"] = id_;
    s["object"] = "realtime.session";
    s["type"] = type_;
    s["model"] = r_.meta ? r_.meta->model_name : std::string();
    s["instructions"] = instructions_;
    return s;
}

// Turns one chunk of base64 audio into samples at the model's rate and queues them on the slot,
// opening the user turn first if needed. Matching rates and 3200 bytes of 16-bit audio add 1600 to
// audio_samples_.
void server_realtime_session::append_audio(const common_json & event) {
    const std::string audio = json_value_or_default(event, "audio", std::string());
    std::string bytes;
    try {
        base64_decode_strict(audio.data(), audio.size(), 0, 0, bytes);
    } catch (const base64_error &) {
        send_error_event("invalid base64 audio", "invalid_request_error");
        return;
    }
    if (duplex_) {
        // a full-duplex model's replies open with its audio, which these sessions do not serve yet
        send_error_event("input_audio_buffer.append: not supported by this server", "invalid_request_error");
        return;
    }
    std::vector<float> samples = pcm16_to_float(bytes);
    if (samples.empty()) {
        return;
    }
    // The order of the tests matters: the turn is opened last, so a chunk that resamples to
    // nothing does not send the opening text.
    if (!resample_input(samples) || samples.empty() || !open_turn()) {
        return;
    }
    // Read before the move below, after which the size of samples can no longer be relied on.
    const size_t n = samples.size();
    // A refused chunk leaves the buffer state alone, so it cannot make an empty buffer look ready
    // to commit.
    if (post_control(CONTROL_AUDIO_APPEND, "", std::move(samples), realtime_reply_params())) {
        audio_pending_ = true;
        audio_samples_ += (int64_t) n;
    }
}

void server_realtime_session::commit_input() {
    if (duplex_) {
        send_error_event("input_audio_buffer.commit: the model answers while it listens, there is no turn to commit",
                         "invalid_request_error");
        return;
    }
    // the committed audio waits for a reply request
    commit_audio();
}

// Does nothing when the turn is already open. The flags change only after the slot has accepted
// the text, so a failed attempt can be repeated with the same text.
bool server_realtime_session::open_turn() {
    if (turn_open_) {
        return true;
    }
    // The first turn starts with head, which includes any system text; later ones start with what
    // is still owed from the previous turn, followed by the user opening.
    std::string text = turn_count_ > 0 ? pending_close_ + fmt_.user_open : fmt_.head;
    if (!post_control(CONTROL_TEXT, text, {}, realtime_reply_params())) {
        return false;
    }
    pending_close_.clear();
    locked_ = true;
    turn_open_ = true;
    return true;
}

void server_realtime_session::announce_item(const common_json & item) {
    // Saved before it is overwritten, so that both events name the same predecessor: when item B
    // follows item A, its "added" and "done" events both carry A's id.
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

bool server_realtime_session::commit_audio() {
    if (!audio_pending_) {
        send_error_event("input_audio_buffer.commit: the buffer is empty", "input_audio_buffer_commit_empty");
        return false;
    }
    // The pending state is cleared only after the acknowledgement, so the client can send the
    // commit again if this one fails.
    if (!post_control(CONTROL_AUDIO_COMMIT, "", {}, realtime_reply_params())) {
        return false;
    }
    audio_pending_ = false;
    audio_samples_ = 0;
    // Stays held to the end, so no other item can slip in between the committed event and the
    // announcement.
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
    common_json ev = common_json::object();
    ev["type"] = "input_audio_buffer.committed";
    // Must be read before announce_item moves the chain on; otherwise the event would name the new
    // item as its own predecessor.
    ev["previous_item_id"] = id_or_null(last_item_id_);
    ev["item_id"] = item["id"];
    send_event(std::move(ev));
    announce_item(item);
    return true;
}

void server_realtime_session::create_item(const common_json & event) {
    const common_json given = json_value_or_default(event, "item", common_json(common_json::object()));
    // A missing item or one that is not an object becomes an empty object, which then fails the
    // type check below and gets an ordinary error event.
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
        // Parts are joined without a separator: "Good " and "day" give "Good day". One unsupported
        // part rejects the whole item, and nothing has reached the slot by then. Content that is
        // not an array counts as empty text.
        for (const auto & part : content) {
            const std::string part_type = json_value_or_default(part, "type", std::string());
            if (part_type != "input_text") {
                send_error_event("conversation.item.create: unsupported content type: " + part_type,
                                 "invalid_request_error");
                return;
            }
            text += json_value_or_default(part, "text", std::string());
        }
    }
    if (!open_turn() || !post_control(CONTROL_TEXT, text, {}, realtime_reply_params())) {
        return;
    }
    std::lock_guard<std::mutex> lk(lock_);
    common_json out = common_json::object();
    // A string id from the client is kept, so that it can refer to the item later; otherwise one
    // is generated.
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

// Accepts a tool's result only between turns: tools must be set, at least one turn counted, and no
// user turn open, since the tool text has to follow the assistant's call directly.
void server_realtime_session::add_function_call_output(const common_json & item) {
    if (tools_.empty() || turn_count_ == 0 || turn_open_) {
        send_error_event("conversation.item.create: a function call output must follow the response that called it",
                         "invalid_request_error");
        return;
    }
    const std::string output = json_value_or_default(item, "output", std::string());
    // What is owed from the previous turn goes first, so the assistant's message is closed before
    // the tool text begins. It is cleared only after the slot has accepted it, so a retry sends it
    // again.
    if (!post_control(CONTROL_TEXT, pending_close_ + fmt_.tool_open + output + fmt_.tool_close, {},
                      realtime_reply_params())) {
        return;
    }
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

// Blocks the calling thread for the life of the session; conn must outlive the call, as the
// session keeps a reference to it.
void server_realtime_run(server_routes & r, server_http_context::ws_conn & conn) {
    server_realtime_session session(r, conn);
    session.run();
}

// Installs both halves: the slot side on the given context, and the connection handler in the
// current realtime services, through which a new connection starts its session.
void server_realtime_install(server_context & ctx) {
    server_realtime_slots_install(ctx);
    server_realtime_services_current().run_session = [](server_routes & r, const server_http_req &,
                                                        server_http_context::ws_conn & conn) {
        server_realtime_run(r, conn);
    };
}
