// Speech synthesis: the "/tts" and OpenAI speech routes (one request becomes one speech task,
// answered with the whole audio or streamed in chunks) and the slot's speech step on the main
// loop, which advances the pipeline one frame per pass.
#include "base/server-common.h"
#include "engine/tasks/server-dispatch.h"
#include "base/server-log.h"
#include "base/server-json-value.h"
#include "server-request-convert.h"
#include "server-res-generator.h"
#include "server-routes.h"
#include "server-schema.h"
#include "engine/speech/server-speech.h"
#include "chat/speech-prompts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The audio bytes of a float stream as the client asked for them.
std::string audio_body(const std::string & audio, bool pcm16) {
    if (!pcm16) {
        return audio;
    }
    // the bytes may not be aligned for floats
    std::vector<float> samples(audio.size() / sizeof(float));
    if (!samples.empty()) {
        std::memcpy(samples.data(), audio.data(), samples.size() * sizeof(float));
    }
    return float_to_pcm16(samples.data(), samples.size());
}

std::string content_type_of(const std::string & format, bool pcm16, const server_gen_audio_info & info) {
    if (!pcm16 && format != "pcm") {
        return "audio/wav";
    }
    std::string t = "audio/pcm;rate=" + std::to_string(info.sample_rate);
    if (info.n_channels >= 2) {
        t += ";channels=" + std::to_string(info.n_channels);
    }
    return t + (pcm16 ? ";encoding=signed-int;bits=16" : ";encoding=float;bits=32");
}

server_http_res_ptr handle_tts_impl(server_routes & r, const server_http_req & req, const common_json & body) {
    auto res = std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
    if (!server_res_generator_attach(*res, req)) {
        return res;
    }
    server_context & ctx = r.ctx_server;
    if (!ctx.caps.audio_out) {
        res->res_err(server_error_json("this server does not support audio generation", ERROR_TYPE_NOT_SUPPORTED));
        return res;
    }
    server_speech_services & svc = server_speech_services_current();
    const server_gen_audio_info info = svc.audio_info(ctx);

    const std::string text = json_value_or_default(body, "input", json_value_or_default(body, "prompt", std::string()));
    if (text.empty()) {
        res->res_err(server_error_json("\"input\" must be a non-empty string", ERROR_TYPE_INVALID_REQUEST));
        return res;
    }
    const std::string format = json_value_or_default(body, "response_format", std::string("wav"));
    const bool pcm16 = format == "pcm16";

    server_task task(SERVER_TASK_TYPE_TTS);
    eval_tts_schema(r.params, task, body);
    const bool stream = task.params.stream;

    const std::string lang = json_value_or_default(body, "lang", r.params.tts_lang);
    const auto file_ref = req.files.find("speaker_ref");
    const bool has_reference =
        file_ref != req.files.end() || !json_value_or_default(body, "speaker_ref_b64", std::string()).empty();
    const std::string voice = json_value_or_default(body, "voice", has_reference ? std::string() : r.params.tts_voice);

    std::string prompt;
    if (!json_value_or_default(body, "raw_prompt", false)) {
        prompt = common_chat_tts_prompt(ctx.chat_options.tmpls, text, lang, voice, [&ctx](const std::string & name) {
            return server_speech_named_data(ctx, name);
        });
    }

    int32_t voice_idx = -1;
    if (!voice.empty() && info.n_voices > 0) {
        voice_idx = svc.find_voice(ctx, voice);
        if (voice_idx < 0) {
            res->res_err(server_error_json("unknown voice \"" + voice + "\", see \"voices\" in GET /props",
                                           ERROR_TYPE_INVALID_REQUEST));
            return res;
        }
    }

    server_task_speech & sp = task.speech;
    sp.text = prompt.empty() ? text : prompt;
    sp.lang = lang;
    sp.speaker_text = json_value_or_default(body, "speaker_ref_text", std::string());
    sp.params.stream = stream;
    sp.params.wav = (format == "pcm" || pcm16) ? 0 : 1;

    auto & smp = task.params.sampling;
    smp.seed = sp.params.seed;
    if (sp.params.top_k > 0) {
        smp.top_k = sp.params.top_k;
    }
    if (sp.params.top_p > 0.0f) {
        smp.top_p = sp.params.top_p;
    }
    if (sp.params.temperature >= 0.0f) {
        smp.temp = sp.params.temperature;
    }
    smp.penalty_last_n = task.params.n_predict > 0 ? task.params.n_predict : 512;

    std::string ref;
    if (file_ref != req.files.end()) {
        ref.assign(file_ref->second.data.begin(), file_ref->second.data.end());
    } else {
        const std::string b64 = json_value_or_default(body, "speaker_ref_b64", std::string());
        if (!b64.empty()) {
            try {
                base64_decode_strict(b64.data(), b64.size(), 0, 0, ref);
            } catch (const base64_error &) {
                res->res_err(server_error_json("\"speaker_ref_b64\" is not valid base64", ERROR_TYPE_INVALID_REQUEST));
                return res;
            }
        }
    }

    if (!ref.empty() && voice_idx >= 0) {
        res->res_err(
            server_error_json("\"voice\" and \"speaker_ref\" cannot be used together", ERROR_TYPE_INVALID_REQUEST));
        return res;
    }
    if (!ref.empty() && ctx.caps.audio) {
        sp.speaker = svc.decode_audio(ctx, ref);
        if (!sp.speaker) {
            res->res_err(server_error_json("failed to decode \"speaker_ref\"", ERROR_TYPE_INVALID_REQUEST));
            return res;
        }
    } else if (!ref.empty()) {
        res->res_err(server_error_json("this model has no voice encoder, \"speaker_ref\" cannot be used",
                                       ERROR_TYPE_INVALID_REQUEST));
        return res;
    } else if (voice_idx >= 0) {
        sp.speaker = svc.voice_bitmap(ctx, voice_idx);
    } else if (info.n_voices > 0) {
        SRV_WRN("no voice given, speaking with \"%s\"\n", svc.voice_name(ctx, 0).c_str());
        sp.speaker = svc.voice_bitmap(ctx, 0);
    } else {
        SRV_WRN("%s", "no speaker reference provided, the model may behave randomly\n");
    }

    task.id = server_queue_get_new_id(r.task_queue);
    task.client_gone = req.should_stop;
    res->rd.post_task(std::move(task), false);

    // an error answer keeps the JSON content type
    const std::string content_type = content_type_of(format, pcm16, info);

    server_task_result_ptr first = res->rd.next(req.should_stop);
    if (!first) {
        return res;
    }
    if (first->is_error()) {
        res->res_err(first->to_json());
        return res;
    }
    auto * first_tts = dynamic_cast<server_task_result_tts *>(first.get());
    if (!stream) {
        const server_task_result_tts * tts_res = first_tts;
        NABLA_ASSERT(tts_res != nullptr);
    } else {
        const server_task_result_tts * first_tts_res = first_tts;
        NABLA_ASSERT(first_tts_res != nullptr);
    }
    res->status = 200;
    res->content_type = content_type;
    res->data = audio_body(first_tts->audio, pcm16);
    if (!stream) {
        return res;
    }

    server_res_generator * gen = res.get();
    auto done = std::make_shared<bool>(first_tts->final);
    auto failed = std::make_shared<bool>(false);
    server_res_spipe_set_provider(*res, *res, [gen, pcm16, done, failed](std::string & out) -> bool {
        if (!gen->data.empty()) {
            out = std::move(gen->data);
            gen->data.clear();
            return true;
        }
        if (*done || *failed || effective_should_stop(*gen)) {
            return false;
        }
        if (!gen->rd.has_next()) {
            return false;
        }
        server_task_result_ptr next = gen->rd.next([gen] { return effective_should_stop(*gen); });
        if (next == nullptr || next->is_error()) {
            if (next != nullptr) {
                SRV_LOG_AS(LOG_ERR, "handle_tts_impl", "speech stream failed: %s\n",
                           next->to_json().value("message", std::string()).c_str());
            }
            *failed = next != nullptr || !effective_should_stop(*gen);
            return false;
        }
        auto * tts_res = dynamic_cast<server_task_result_tts *>(next.get());
        NABLA_ASSERT(tts_res != nullptr);
        out = audio_body(tts_res->audio, pcm16);
        *done = tts_res->final;
        return true;
    });
    // Truncated audio must not look complete: after a failure the client's connection is aborted
    // (no closing chunk) instead of ending the stream. A stream session draining the provider on
    // its own just stops.
    auto tee = std::move(res->next);
    res->next = [tee, failed](std::string & out) -> bool {
        const bool more = tee(out);
        if (!more && *failed) {
            throw std::runtime_error("speech stream failed before its last chunk");
        }
        return more;
    };
    return res;
}

// Fails the slot's task and frees the slot.
void tts_fail(server_context & ctx, server_slot & slot, const char * message) {
    send_error(ctx, slot.task->id, message, ERROR_TYPE_SERVER, slot.n_prompt_tokens(), slot.n_ctx);
    server_slot_release(slot, ctx.slot_env);
}

}   // namespace

server_routes::handler_t server_route_tts(server_routes & r, bool oai) {
    return [&r, oai](const server_http_req & req) -> server_http_res_ptr {
        common_json body = coerce_speech_request(req);
        if (oai) {
            body = convert_speech_to_tts(body);
            SRV_LOG_AS(LOG_DBG, "operator()", "%s", "Request converted: OpenAI Speech -> TTS\n");
            SRV_LOG_AS(LOG_DBG, "operator()", "%s\n", body.dump().c_str());
        }
        return handle_tts_impl(r, req, body);
    };
}

std::string server_speech_named_data(server_context & ctx, const std::string & name) {
    std::string item;
    if (!server_speech_services_current().named_data(ctx, name, item) || item.size() >= 512) {
        return "";
    }
    return item;
}

// Long-lived threads for the generator parts of slots stepped together. A thread made for each
// step would also make its compute library's thread team anew for each step. A step lasts well
// under a millisecond, and waking a sleeping thread costs tens of microseconds on a virtual
// machine, twice a step: so both sides spin a while for the other before they sleep.
struct server_speech_workers {
    // How long a worker looks for its next job, and the caller for the last job's end, before
    // sleeping: longer than the backbone decode between two steps, short enough that an idle
    // server leaves its cores at once.
    static constexpr std::chrono::microseconds k_spin{2000};

    struct worker {
        std::thread thread;
        std::mutex mutex;
        std::condition_variable cv;
        std::function<void()> job;
        std::atomic<bool> has_job{false};
        bool sleeping = false;
        bool stop = false;
    };

    ~server_speech_workers() {
        for (auto & w : workers) {
            {
                const std::lock_guard<std::mutex> lock(w->mutex);
                w->stop = true;
                w->has_job.store(true);
            }
            w->cv.notify_one();
            w->thread.join();
        }
    }

    // jobs[0] on the caller's thread, each other job on a worker of its own; returns when all ran.
    void run(const std::vector<std::function<void()>> & jobs) {
        while (workers.size() + 1 < jobs.size()) {
            auto w = std::make_unique<worker>();
            worker * raw = w.get();
            w->thread = std::thread([this, raw] { loop(*raw); });
            workers.push_back(std::move(w));
        }
        {
            const std::lock_guard<std::mutex> lock(done_mutex);
            pending.store(jobs.size() - 1);
        }
        for (size_t i = 1; i < jobs.size(); i++) {
            worker & w = *workers[i - 1];
            bool wake = false;
            {
                const std::lock_guard<std::mutex> lock(w.mutex);
                w.job = jobs[i];
                w.has_job.store(true);
                wake = w.sleeping;
            }
            if (wake) {
                w.cv.notify_one();
            }
        }
        jobs[0]();
        if (spin_until([this] { return pending.load() == 0; })) {
            return;
        }
        std::unique_lock<std::mutex> lock(done_mutex);
        caller_sleeping = true;
        done_cv.wait(lock, [this] { return pending.load() == 0; });
        caller_sleeping = false;
    }

private:
    template <typename F> static bool spin_until(F && ready) {
        const auto until = std::chrono::steady_clock::now() + k_spin;
        for (int i = 0;; i++) {
            if (ready()) {
                return true;
            }
            if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) {
                return false;
            }
            __builtin_ia32_pause();
        }
    }

    void loop(worker & w) {
        for (;;) {
            std::function<void()> job;
            spin_until([&w] { return w.has_job.load(); });
            {
                std::unique_lock<std::mutex> lock(w.mutex);
                w.sleeping = true;
                w.cv.wait(lock, [&w] { return w.stop || w.job; });
                w.sleeping = false;
                if (w.stop) {
                    return;
                }
                job = std::move(w.job);
                w.job = nullptr;
                w.has_job.store(false);
            }
            job();
            bool wake = false;
            {
                const std::lock_guard<std::mutex> lock(done_mutex);
                wake = pending.fetch_sub(1) == 1 && caller_sleeping;
            }
            if (wake) {
                done_cv.notify_one();
            }
        }
    }

    std::vector<std::unique_ptr<worker>> workers;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::atomic<size_t> pending{0};
    bool caller_sleeping = false;
};

namespace {

bool is_speech_slot(const server_slot & slot) {
    return slot.is_processing() && slot.task && slot.task->type == SERVER_TASK_TYPE_TTS;
}

void embeddings_on(server_context & ctx) {
    if (ctx.ctx != nullptr) {
        tarn_set_embeddings(ctx.ctx, true);
        ctx.applied.embeddings = true;
    }
}

// A generating slot that makes a frame this pass (not done, not at its frame limit).
bool frame_due(server_context & ctx, server_slot & slot) {
    if (slot.state != SLOT_STATE_GENERATING || slot.tts_done) {
        return false;
    }
    const int32_t limit = slot.n_predict > 0 ? slot.n_predict : server_speech_services_current().max_n_batch(ctx, slot);
    return !(limit > 0 && slot.tts_n_frames >= limit);
}

// What follows a frame's step: the next hidden row, the next token sampled from output row idx of
// the backbone's last decode, and for a streamed task the new audio.
void after_step(server_context & ctx, server_slot & slot, const server_gen_audio_step & st, int32_t idx) {
    server_speech_services & svc = server_speech_services_current();
    if (st.rc < 0) {
        tts_fail(ctx, slot, "TTS generation failed");
        return;
    }
    if (st.next == nullptr) {
        slot.tts_done = true;
        return;
    }
    slot.tts_embd_cur = st.next;
    slot.tts_n_frames += 1;
    slot.tts_done = st.end;
    if (!slot.tts_done) {
        slot.tts_token = svc.sample(ctx, slot, idx);
    }
    if (slot.task->params.stream) {
        int32_t sample_rate = 0;
        std::string bytes;
        if (!svc.output(ctx, slot, sample_rate, bytes)) {
            tts_fail(ctx, slot, "TTS streaming output failed");
            return;
        }
        if (!bytes.empty()) {
            send_tts(ctx, slot, sample_rate, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), false);
        }
    }
}

// A slot past its last frame: its last audio (finished says whether the pipeline's finish
// succeeded) sent as the final answer, then the slot freed.
void send_last_audio(server_context & ctx, server_slot & slot, bool finished) {
    int32_t sample_rate = 0;
    std::string bytes;
    if (!finished || !server_speech_services_current().output(ctx, slot, sample_rate, bytes)) {
        tts_fail(ctx, slot, "failed to finalize TTS output");
        return;
    }
    send_tts(ctx, slot, sample_rate, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), true);
    server_slot_release(slot, ctx.slot_env);
}

// One slot's share of a pass that steps several slots together: a frame's generator part, or
// the finish of a slot past its last frame.
struct joint_step {
    server_slot * slot = nullptr;
    bool finishing = false;
    bool finished = false;   // the finish succeeded
    server_gen_audio_part part;
    std::string error;   // what the generator part or the finish threw
    const float * next = nullptr;
    int32_t row = -1;   // the slot's output row in the joint decode
};

void generate_part(server_context & ctx, joint_step & j) {
    server_speech_services & svc = server_speech_services_current();
    try {
        if (j.finishing) {
            j.finished = svc.finish(ctx, *j.slot);
        } else {
            j.part = svc.step_generate(ctx, *j.slot, j.slot->tts_token, j.slot->tts_embd_cur);
        }
    } catch (const std::exception & e) {
        j.error = e.what();
    }
}

void step_together(server_context & ctx, std::vector<joint_step> & steps) {
    server_speech_services & svc = server_speech_services_current();
    embeddings_on(ctx);
    // the generator parts at the same time, the first on this thread
    if (!ctx.speech_workers) {
        ctx.speech_workers = std::make_shared<server_speech_workers>();
    }
    std::vector<std::function<void()>> jobs;
    for (joint_step & j : steps) {
        jobs.push_back([&ctx, &j] { generate_part(ctx, j); });
    }
    ctx.speech_workers->run(jobs);

    // one decode for every row that waits
    std::vector<server_slot *> feeding;
    for (joint_step & j : steps) {
        if (!j.finishing && j.error.empty() && j.part.rc >= 0 && j.part.feed) {
            j.row = (int32_t) feeding.size();
            feeding.push_back(j.slot);
        }
    }
    std::vector<const float *> next;
    if (!feeding.empty()) {
        svc.step_decode(ctx, feeding, next);
    }
    for (joint_step & j : steps) {
        if (j.row >= 0) {
            j.next = (size_t) j.row < next.size() ? next[(size_t) j.row] : nullptr;
        }
    }

    std::vector<server_slot *> order;
    for (const joint_step & j : steps) {
        order.push_back(j.slot);
    }
    server_slots_iterate(order, ctx.slot_env, [&](server_slot & slot) {
        const auto it =
            std::find_if(steps.begin(), steps.end(), [&slot](const joint_step & s) { return s.slot == &slot; });
        joint_step * j = it == steps.end() ? nullptr : &*it;
        if (j == nullptr || !is_speech_slot(slot)) {
            return;
        }
        if (!j->error.empty()) {
            throw std::runtime_error(j->error);
        }
        if (j->finishing) {
            send_last_audio(ctx, slot, j->finished);
            return;
        }
        server_gen_audio_step st;
        st.rc = j->part.rc;
        st.end = j->part.end;
        st.next = j->next;
        if (st.rc >= 0 && j->part.feed && j->next == nullptr) {
            st.rc = -1;   // its row did not decode
        }
        after_step(ctx, slot, st, j->row);
    });
}

}   // namespace

void server_tts_slot_step(server_context & ctx, server_slot & slot) {
    if (!is_speech_slot(slot)) {
        return;
    }
    server_speech_services & svc = server_speech_services_current();
    embeddings_on(ctx);
    auto take_last_row = [&ctx, &slot] {
        const server_output_reader & out = server_output_reader_current();
        const float * row = out.embeddings_ith(ctx.ctx, -1);
        const int32_t n_embd = out.n_embd_out(ctx.model);
        slot.tts_embd.assign(row, row + (row != nullptr ? n_embd : 0));
    };

    if (slot.state == SLOT_STATE_PROCESSING_PROMPT) {
        const int32_t n_batch = ctx.ctx != nullptr ? (int32_t) tarn_n_batch(ctx.ctx) : ctx.params_base.n_batch;
        const int32_t rc = svc.decode_prompt(ctx, slot, n_batch);
        if (rc < 0) {
            tts_fail(ctx, slot, "TTS prompt processing failed");
            return;
        }
        if (rc > 0) {
            return;
        }
        slot.tts_token = svc.sample(ctx, slot, -1);
        take_last_row();
        slot.tts_embd_cur = slot.tts_embd.data();
        slot.state = SLOT_STATE_GENERATING;
        return;
    }
    if (slot.state != SLOT_STATE_GENERATING) {
        return;
    }

    if (!frame_due(ctx, slot)) {
        send_last_audio(ctx, slot, svc.finish(ctx, slot));
        return;
    }

    after_step(ctx, slot, svc.step(ctx, slot, slot.tts_token, slot.tts_embd_cur), -1);
}

void server_tts_slots_pass(server_context & ctx) {
    server_speech_services & svc = server_speech_services_current();
    // frames and finishes of slots whose pipelines leave the text context alone while generating
    std::vector<joint_step> together;
    for (server_slot & slot : ctx.slots) {
        if (!is_speech_slot(slot) || slot.state != SLOT_STATE_GENERATING || !svc.can_split ||
            !svc.can_split(ctx, slot)) {
            continue;
        }
        joint_step j;
        j.slot = &slot;
        j.finishing = !frame_due(ctx, slot);
        together.push_back(j);
    }
    // one slot alone steps as before; a frame beside a finish decodes its row alone
    if (together.size() < 2) {
        together.clear();
    }
    const auto joint = [&together](const server_slot & slot) {
        return std::any_of(together.begin(), together.end(), [&](const joint_step & j) { return j.slot == &slot; });
    };
    // prompts, and last audio and single frames of other pipelines, as each slot takes them alone
    server_slots_iterate(ctx.slots, ctx.slot_env, [&](server_slot & slot) {
        if (is_speech_slot(slot) && !joint(slot)) {
            server_tts_slot_step(ctx, slot);
        }
    });
    if (!together.empty()) {
        step_together(ctx, together);
    }
}

server_speech_services server_speech_services_default() {
    server_speech_services s;
    s.audio_info = [](server_context &) { return server_gen_audio_info(); };
    s.named_data = [](server_context &, const std::string &, std::string &) { return false; };
    s.find_voice = [](server_context &, const std::string &) { return (int32_t) -1; };
    s.voice_name = [](server_context &, int32_t) { return std::string(); };
    s.voice_bitmap = [](server_context &, int32_t) { return mtmd_bitmap_ptr(); };
    s.decode_audio = [](server_context & ctx, const std::string & bytes) {
        mtmd_helper_bitmap_result b =
            mtmd_helper_bitmap_init_from_buf(ctx.mctx.ptr, reinterpret_cast<const unsigned char *>(bytes.data()),
                                             bytes.size(), false, &ctx.media_params);
        mtmd_bitmap_ptr bitmap(b.bitmap);
        if (b.video) {
            // a voice sample is audio: a video's lazy bitmap would outlive the video it reads
            bitmap.reset();
        }
        return bitmap;
    };
    s.start = [](server_context &, server_slot &, const server_task &) { return (int32_t) 0; };
    s.decode_prompt = [](server_context &, server_slot &, int32_t) { return (int32_t) -1; };
    s.max_n_batch = [](server_context &, server_slot &) { return (int32_t) 0; };
    s.step = [](server_context &, server_slot &, int32_t, const float *) {
        server_gen_audio_step st;
        st.rc = -1;
        return st;
    };
    s.finish = [](server_context &, server_slot &) { return false; };
    s.output = [](server_context &, server_slot &, int32_t &, std::string &) { return false; };
    s.sample = [](server_context & ctx, server_slot & slot, int32_t idx) -> int32_t {
        const int32_t tok = common_sampler_sample(slot.smpl.get(), ctx.ctx, idx, false);
        common_sampler_accept(slot.smpl.get(), tok, true);
        return tok;
    };
    s.can_split = [](server_context &, server_slot &) { return false; };
    s.step_generate = [](server_context &, server_slot &, int32_t, const float *) {
        server_gen_audio_part part;
        part.rc = -1;
        return part;
    };
    s.step_decode = [](server_context &, const std::vector<server_slot *> & slots, std::vector<const float *> & next) {
        next.assign(slots.size(), nullptr);
    };
    // no speech-generation family is loaded with the models this server serves yet
    s.open_pipeline = [](tarn_context *, mtmd_context *) { return std::unique_ptr<server_speech_pipeline>(); };
    return s;
}

server_speech_services & server_speech_services_current() {
    static server_speech_services current = server_speech_services_default();
    return current;
}
