// The realtime WebSocket route. A model with a realtime speech generator, or a conversation on a
// model with streaming audio input, is handed to the realtime conversation session. A
// transcription runs here: the client streams 16-bit PCM as base64 JSON events, which a reader
// thread resamples to the encoder's rate and passes to the slot's audio stream as control tasks,
// while the handler's thread turns the slot's results into transcription events.
#include "base/server-common.h"
#include "base/server-log.h"
#include "base/server-json-value.h"
#include "server-res-generator.h"
#include "server-routes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ws_conn = server_http_context::ws_conn;

server_realtime_services & services_storage() {
    static server_realtime_services s = server_realtime_services_default();
    return s;
}

// One transcription session, shared by the handler's thread and the reader thread.
struct transcription_session {
    server_routes & r;
    ws_conn & conn;
    std::string id;
    common_json session;   // the description; after "session.created" only the reader touches it
    int32_t model_rate = 0;
    int32_t client_rate = 0;
    mtmd_helper_resampler_ptr resampler;   // reader thread only
    std::atomic<bool> stop{false};

    // Both threads send on the one connection: every send takes this lock, so frames never
    // interleave whatever the connection does itself.
    std::mutex send_mtx;

    std::mutex item_mtx;   // guards the three strings and orders the events that name an item
    std::string item_id;
    std::string prev_item_id;
    std::string transcript;

    transcription_session(server_routes & r, ws_conn & conn) : r(r), conn(conn) {}

    bool closed() { return !conn.is_open(); }

    void send_event(common_json event) {
        event["event_id"] = "event_" + random_string();
        const std::string text = json_dump_safe(event);
        std::lock_guard<std::mutex> lk(send_mtx);
        conn.send_text(text);
    }
};

void send_error_event(transcription_session & s, const std::string & message, const std::string & type) {
    s.send_event(server_realtime_error_event(message, type));
}

// The refusal sent before any session exists.
void send_error_event(ws_conn & conn, const std::string & message, const std::string & type) {
    common_json ev = server_realtime_error_event(message, type);
    ev["event_id"] = "event_" + random_string();
    conn.send_text(json_dump_safe(ev));
}

// Caller holds the item lock.
void send_item_completed(transcription_session & s) {
    common_json ev = common_json::object();
    ev["type"] = "conversation.item.input_audio_transcription.completed";
    ev["item_id"] = s.item_id;
    ev["content_index"] = 0;
    ev["transcript"] = s.transcript;
    s.send_event(std::move(ev));
    s.transcript.clear();
}

// One control task for the session's slot, awaited through a reader of its own so that it neither
// mixes with the handler's results nor waits for a sleeping server.
bool post_control(transcription_session & s, int32_t action, std::vector<float> && samples = {}) {
    server_response_reader rd(s.r.task_queue, s.r.result_queue);
    server_task task(SERVER_TASK_TYPE_CONTROL);
    task.id = server_queue_get_new_id(s.r.task_queue);
    task.params.control.action = action;
    task.params.control.target_id = s.id;
    task.params.control.samples = std::move(samples);
    rd.post_task(std::move(task));
    const server_task_result_ptr res = rd.next([&s] { return s.closed(); });
    rd.stop();
    const auto * ctl = dynamic_cast<const server_task_result_control *>(res.get());
    return ctl != nullptr && ctl->success;
}

void on_session_update(transcription_session & s, const common_json & msg) {
    const common_json session = json_value_or_default(msg, "session", common_json());
    const common_json audio = session.is_object() && session.contains("audio") ? session.at("audio") : common_json();
    const common_json input = audio.is_object() && audio.contains("input") ? audio.at("input") : common_json();
    if (input.is_object() && input.contains("format") && input.at("format").is_object()) {
        const int32_t rate = json_value_or_default(input.at("format"), "rate", s.client_rate);
        if (rate < 8000 || rate > 192000) {
            send_error_event(s, "session.update: the input audio rate must be between 8000 and 192000 Hz",
                             "invalid_request_error");
            return;
        }
        if (rate != s.client_rate) {
            s.client_rate = rate;
            s.resampler.reset();
            s.session["audio"]["input"]["format"]["rate"] = rate;
        }
    }
    common_json ev = common_json::object();
    ev["type"] = "session.updated";
    ev["session"] = s.session;
    s.send_event(std::move(ev));
}

// False ends the reading.
bool on_append(transcription_session & s, const common_json & msg) {
    const std::string audio = json_value_or_default(msg, "audio", "");
    std::string bytes;
    try {
        base64_decode_strict(audio.data(), audio.size(), 0, 0, bytes);
    } catch (const base64_error &) {
        send_error_event(s, "invalid base64 audio", "invalid_request_error");
        return true;
    }
    const std::vector<float> pcm = pcm16_to_float(bytes);
    if (!s.resampler) {
        s.resampler.reset(mtmd_helper_resampler_init(s.client_rate, s.model_rate));
        if (!s.resampler) {
            send_error_event(s, "failed to initialize the audio resampler", "server_error");
            return false;
        }
    }
    std::vector<float> out;
    if (!server_audio_resample(s.resampler.get(), pcm.data(), pcm.size(), out)) {
        send_error_event(s, "failed to resample the input audio", "server_error");
        return false;
    }
    if (out.empty()) {
        return true;
    }
    return post_control(s, 2, std::move(out));
}

// False ends the reading.
bool on_commit(transcription_session & s, const common_json & msg) {
    if (json_value_or_default(msg, "final", false)) {
        s.stop.store(true);
        post_control(s, 4);
        return true;
    }
    // held from before the commit reaches the slot: the item it ends cannot complete, and its id
    // move on, before "committed" names it
    std::lock_guard<std::mutex> lk(s.item_mtx);
    if (!post_control(s, 3)) {
        return false;
    }
    common_json ev = common_json::object();
    ev["type"] = "input_audio_buffer.committed";
    ev["previous_item_id"] = s.prev_item_id.empty() ? common_json() : common_json(s.prev_item_id);
    ev["item_id"] = s.item_id;
    s.send_event(std::move(ev));
    return true;
}

void reader_loop(transcription_session & s) {
    std::string text;
    while (s.conn.receive(text) != 0) {
        common_json msg;
        try {
            msg = common_json::parse(text);
        } catch (const std::exception &) {
            send_error_event(s, "invalid JSON", "invalid_request_error");
            continue;
        }
        const std::string type = json_value_or_default(msg, "type", "");
        bool go_on = true;
        if (type == "session.update" || type == "transcription_session.update") {
            on_session_update(s, msg);
        } else if (type == "input_audio_buffer.append") {
            go_on = on_append(s, msg);
        } else if (type == "input_audio_buffer.commit") {
            go_on = on_commit(s, msg);
        } else if (type == "input_audio_buffer.clear") {
            common_json ev = common_json::object();
            ev["type"] = "input_audio_buffer.cleared";
            s.send_event(std::move(ev));
        } else {
            send_error_event(s, "unknown event type: " + type, "invalid_request_error");
        }
        if (!go_on) {
            break;
        }
    }
    // the slot finishes the audio it has and is released
    if (!s.stop.exchange(true)) {
        post_control(s, 4);
    }
    s.conn.close();
    s.resampler.reset();
}

std::string result_message(server_task_result & res) {
    const common_json j = res.to_json();
    return j.is_object() ? json_value_or_default(j, "message", "server error") : std::string("server error");
}

void run_transcription(server_routes & r, server_res_generator & gen, ws_conn & conn, const server_context_meta & meta,
                       int32_t model_rate) {
    transcription_session s(r, conn);
    s.id = "sess_" + random_string();
    s.model_rate = model_rate;
    s.client_rate = model_rate;
    {
        common_json format = common_json::object();
        format["type"] = "audio/pcm";
        format["rate"] = model_rate;
        common_json transcription = common_json::object();
        transcription["model"] = meta.model_name;
        common_json input = common_json::object();
        input["format"] = std::move(format);
        input["transcription"] = std::move(transcription);
        input["turn_detection"] = nullptr;
        input["noise_reduction"] = nullptr;
        common_json audio = common_json::object();
        audio["input"] = std::move(input);
        s.session = common_json::object();
        s.session["id"] = s.id;
        s.session["object"] = "realtime.transcription_session";
        s.session["type"] = "transcription";
        s.session["audio"] = std::move(audio);
    }

    server_task task(SERVER_TASK_TYPE_REALTIME_TRANSCRIPTION);
    task.id = server_queue_get_new_id(r.task_queue);
    task.params.sampling = r.params.sampling;
    task.params.stream = true;
    task.params.completion_id = s.id;   // control tasks find the slot by it
    task.params.model = meta.model_name;
    gen.rd.post_task(std::move(task), false);

    const auto closed = [&s] { return s.closed(); };
    // while queued for a slot the client may leave: noticed soon, its task never takes a slot
    gen.rd.polling_interval = SERVER_QUEUED_CLIENT_POLL;
    server_task_result_ptr first = gen.rd.next(closed);
    gen.rd.polling_interval = std::chrono::seconds(1);
    if (!first) {
        conn.close();
        return;
    }
    if (first->is_error()) {
        send_error_event(s, result_message(*first), "server_error");
        conn.close();
        return;
    }
    {
        common_json ev = common_json::object();
        ev["type"] = "session.created";
        ev["session"] = s.session;
        s.send_event(std::move(ev));
    }
    s.item_id = "item_" + random_string();
    std::thread reader([&s] { reader_loop(s); });

    while (true) {
        server_task_result_ptr res = gen.rd.next(closed);
        if (!res) {
            break;
        }
        if (res->is_error()) {
            send_error_event(s, result_message(*res), "server_error");
            break;
        }
        if (auto * part = dynamic_cast<server_task_result_cmpl_partial *>(res.get())) {
            if (part->item_end) {
                std::lock_guard<std::mutex> lk(s.item_mtx);
                send_item_completed(s);
                s.prev_item_id = s.item_id;
                s.item_id = "item_" + random_string();
            } else if (!part->content.text.empty()) {
                std::lock_guard<std::mutex> lk(s.item_mtx);
                s.transcript += part->content.text;
                common_json ev = common_json::object();
                ev["type"] = "conversation.item.input_audio_transcription.delta";
                ev["item_id"] = s.item_id;
                ev["content_index"] = 0;
                ev["delta"] = part->content.text;
                s.send_event(std::move(ev));
            }
            continue;
        }
        if (res->is_stop()) {
            std::lock_guard<std::mutex> lk(s.item_mtx);
            send_item_completed(s);
            break;
        }
    }
    s.stop.store(true);
    conn.close();
    reader.join();
}

}   // namespace

server_realtime_services server_realtime_services_default() {
    server_realtime_services s;
    // the multimodal library reports no audio encoder yet
    s.audio_sample_rate = [](const server_context &) { return (int32_t) -1; };
    return s;
}

server_realtime_services & server_realtime_services_current() { return services_storage(); }

common_json server_realtime_error_event(const std::string & message, const std::string & type) {
    common_json err = common_json::object();
    err["type"] = type;
    err["code"] = nullptr;
    err["message"] = message;
    err["param"] = nullptr;
    common_json ev = common_json::object();
    ev["type"] = "error";
    ev["error"] = std::move(err);
    return ev;
}

std::function<void(const server_http_req &, server_http_context::ws_conn &)> server_route_realtime(server_routes & r) {
    return [&r](const server_http_req & req, ws_conn & conn) {
        // created first: it wakes a sleeping server, and destroying it cancels the session task
        server_res_generator gen(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
        const server_context & ctx = r.ctx_server;
        const server_realtime_services & svc = services_storage();

        const bool transcription_asked = !ctx.asr_prompt_tokens.empty() && req.get_param("intent") == "transcription";
        if (ctx.caps.realtime_speech || (ctx.caps.audio_stream && ctx.caps.text && !transcription_asked)) {
            if (svc.run_session) {
                svc.run_session(r, req, conn);
                return;
            }
            SRV_WRN("%s", "realtime conversation sessions are not available in this server\n");
        } else if (r.meta && r.meta->has_audio_stream) {
            const int32_t rate = svc.audio_sample_rate ? svc.audio_sample_rate(ctx) : -1;
            if (rate > 0) {
                run_transcription(r, gen, conn, *r.meta, rate);
                return;
            }
            SRV_WRN("%s", "streaming audio input without an audio encoder rate\n");
        }
        send_error_event(conn, "The current model does not support realtime transcription.", "invalid_request_error");
        conn.close();
    };
}
