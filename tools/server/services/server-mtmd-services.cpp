/*
 * Connects the server to the multimodal library by filling tables of callbacks, so that their
 * callers need not call the library themselves. The first installer covers loading, capabilities,
 * audio streams and the realtime tables; the second covers speech generation. The two meet in the
 * slot: slot_gen_audio_init stores a generation helper there, and the speech callbacks work on
 * that helper. A request passes through start, the prompt decoding, the generation steps, finish
 * and output.
 */
#include "server-mtmd-services.h"

#include "engine/speech/server-mtmd-audio-stream.h"

#include "api/server-routes.h"
#include "engine/server-context.h"
#include "engine/slots/server-slot.h"
#include "mtmd-helper-gen.h"
#include "mtmd.h"
#include "realtime/server-realtime-slot.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Starts from the library's defaults, so a setting that is not copied here keeps the library's
// value.
mtmd_context_params context_params(const server_projector_params & p) {
    mtmd_context_params c = mtmd_context_params_default();
    c.use_gpu = p.use_gpu;
    c.device = p.device;
    c.n_threads = p.n_threads;
    c.flash_attn_type = p.flash_attn;
    c.warmup = p.warmup;
    c.image_min_tokens = p.image_min_tokens;
    c.image_max_tokens = p.image_max_tokens;
    c.batch_max_tokens = p.batch_max_tokens;
    // the library keeps its own copy of the marker; the params outlive the call
    c.media_marker = p.media_marker.c_str();
    c.progress_callback = p.progress_callback;
    c.progress_callback_user_data = p.progress_callback_user_data;
    return c;
}

// A borrowed pointer; the slot's shared pointer keeps the ownership. Null as long as
// slot_gen_audio_init has not succeeded for the slot.
mtmd_helper_gen_audio * helper_of(server_slot & slot) { return slot.gen_audio.get(); }

}   // namespace

void server_install_mtmd_services(server_load_services & services) {
    // Needs only the projector file, no loaded model. Three flags are filled in and the others
    // keep their defaults; the caps callback below gives the fuller answer once a model is there.
    services.projector_caps_from_file = [](const std::string & path) {
        const mtmd_caps c = mtmd_get_cap_from_file(path.c_str());
        server_mtmd_caps caps;
        caps.image = c.has_vision;
        caps.audio = c.has_audio;
        caps.audio_out = c.has_gen_audio;
        return caps;
    };
    services.projector_memory = [](const std::string & path, const server_projector_params & p) {
        const mtmd_memory_usage u = mtmd_get_memory_usage(path.c_str(), context_params(p));
        server_projector_memory mem;
        for (const auto & kv : u.bytes_per_device) {
            // Memory without a device is booked as CPU. Adding instead of assigning matters when
            // two entries end up under one name: 100 bytes without a device and 50 on a device
            // named CPU give 150.
            mem.bytes_per_device[kv.first != nullptr ? nabla_backend_dev_name(kv.first) : "CPU"] += kv.second;
        }
        mem.image_max_tokens = u.image_tokens;
        mem.non_causal_images = u.non_causal;
        return mem;
    };
    // The free function travels with the pointer, so the owner can release the context the
    // library's way. The pointer is passed on unchecked, and the caller has to test it.
    services.projector_init = [](const std::string & path, tarn_model * model, const server_projector_params & p) {
        server_mtmd_owner owner;
        owner.ptr = mtmd_init_from_file(path.c_str(), model, context_params(p));
        owner.free_fn = mtmd_free;
        return owner;
    };
    services.caps = [](tarn_model * model, mtmd_context * mctx) {
        const mtmd_helper_caps h = mtmd_helper_get_caps(model, mctx);
        server_mtmd_caps caps;
        caps.image = h.vision;
        caps.audio = h.audio;
        caps.video = h.video;
        caps.audio_out = h.gen_audio;
        // Either ability is enough for text output: plain completion or chat.
        caps.text = h.completion || h.chat;
        caps.audio_stream = h.audio_stream;
        caps.realtime_speech = h.moshi_duplex;
        return caps;
    };
    services.open_audio_stream = [](server_context & ctx, const std::vector<tarn_token> & prompt) {
        return std::shared_ptr<server_audio_stream>(server_mtmd_audio_stream_open(ctx.mctx.ptr, prompt));
    };
    services.transcription_banned_tokens = [](server_context & ctx) {
        std::vector<common_logit_bias_entry> out;
        if (ctx.mctx.ptr == nullptr) {
            return out;
        }
        // Asked twice: the call without a buffer gives the number of entries, the next one fills a
        // buffer of that size. A negative count is treated as zero.
        const int32_t n = mtmd_helper_gen_audio_banned_tokens(ctx.mctx.ptr, ctx.model, nullptr, 0);
        std::vector<tarn_logit_bias> b((size_t) std::max(n, 0));
        const int32_t got = mtmd_helper_gen_audio_banned_tokens(ctx.mctx.ptr, ctx.model, b.data(), (int32_t) b.size());
        // Bounded by both numbers: with room for 3 entries and a second answer of 5, only 3 are
        // read, and a negative answer reads none.
        for (int32_t i = 0; i < std::min(got, (int32_t) b.size()); i++) {
            out.push_back({b[(size_t) i].token, b[(size_t) i].bias});
        }
        return out;
    };
    // This and the next callback go into the realtime code's own current tables, not into the
    // services argument, so installing also changes state outside it. Without a projector the rate
    // is -1.
    server_realtime_services_current().audio_sample_rate = [](const server_context & ctx) {
        return ctx.mctx.ptr != nullptr ? mtmd_get_audio_sample_rate(ctx.mctx.ptr) : (int32_t) -1;
    };
    // A realtime stream opens with an empty prompt, whereas the load service above passes the
    // caller's tokens.
    server_realtime_slot_services_current().open_audio_stream = [](mtmd_context * mctx) {
        return server_mtmd_audio_stream_open(mctx, {});
    };
    services.slot_gen_audio_init = [](server_context & ctx, server_slot & slot) {
        mtmd_helper_gen_audio * h = mtmd_helper_gen_audio_init(ctx.ctx, ctx.mctx.ptr);
        // On failure the slot's previous helper, if any, stays in place.
        if (h == nullptr) {
            return false;
        }
        // The library's free function is the deleter, so the helper is released with the last
        // reference to it.
        slot.gen_audio = std::shared_ptr<mtmd_helper_gen_audio>(h, mtmd_helper_gen_audio_free);
        return true;
    };
}

// These callbacks find their state in the slot's helper, so slot_gen_audio_init must have
// succeeded first. Where the helper is checked, a missing one is reported as a failure.
void server_install_mtmd_speech_services(server_speech_services & services) {
    services.audio_info = [](server_context & ctx) {
        server_gen_audio_info info;
        // Without a projector the info keeps its default values.
        if (ctx.mctx.ptr != nullptr) {
            const mtmd_gen_audio_info g = mtmd_get_gen_audio_info(ctx.mctx.ptr);
            info.sample_rate = g.sample_rate;
            info.n_channels = g.n_channels;
        }
        return info;
    };
    // Returns 1 when the helper or the slot's task is missing, otherwise the library's own code.
    services.start = [](server_context &, server_slot & slot, const server_task & task) -> int32_t {
        mtmd_helper_gen_audio * h = helper_of(slot);
        if (h == nullptr) {
            return 1;
        }
        // the texts from the slot's own copy of the task, which lives as long as the request; the
        // speaker audio is not copied there and is read from the launched task
        if (!slot.task) {
            return 1;
        }
        const server_task_speech & sp = slot.task->speech;
        // A copy, because the stored task stays const while the slot's id and the text pointers
        // are filled in. Those pointers refer to strings of slot.task, so that task must not be
        // replaced while the library may still read them.
        mtmd_helper_gen_audio_params p = sp.params;
        p.seq_id = slot.id;
        p.text = sp.text.data();
        p.text_len = sp.text.size();
        p.speaker = task.speech.speaker.get();
        // An empty string is passed as null, so the library sees a value that was not given
        // instead of an empty one.
        p.speaker_text = sp.speaker_text.empty() ? nullptr : sp.speaker_text.c_str();
        p.lang = sp.lang.empty() ? nullptr : sp.lang.c_str();
        return mtmd_helper_gen_audio_start(h, &p);
    };
    services.decode_prompt = [](server_context &, server_slot & slot, int32_t n_batch) -> int32_t {
        mtmd_helper_gen_audio * h = helper_of(slot);
        return h == nullptr ? -1 : mtmd_helper_gen_audio_decode_prompt(h, n_batch);
    };
    services.max_n_batch = [](server_context &, server_slot & slot) {
        return mtmd_helper_gen_audio_max_frames(helper_of(slot));
    };
    services.step = [](server_context &, server_slot & slot, int32_t token, const float * embd) {
        server_gen_audio_step st;
        mtmd_helper_gen_audio * h = helper_of(slot);
        const float * next = nullptr;
        bool end = false;
        // Any library error and a missing helper both become -1.
        st.rc = h != nullptr && mtmd_helper_gen_audio_step(h, token, embd, &next, &end) == 0 ? 0 : -1;
        // The pointer is handed on only after a successful step. The end flag is copied in either
        // case, so rc has to be looked at first.
        st.next = st.rc == 0 ? next : nullptr;
        st.end = end;
        return st;
    };
    services.can_split = [](server_context &, server_slot & slot) {
        return mtmd_helper_gen_audio_can_split_step(helper_of(slot));
    };
    // The per-slot half of a split step; step_decode then handles several slots in one call. The
    // library writes feed and end straight into the result.
    services.step_generate = [](server_context &, server_slot & slot, int32_t token, const float * embd) {
        server_gen_audio_part part;
        mtmd_helper_gen_audio * h = helper_of(slot);
        part.rc =
            h != nullptr && mtmd_helper_gen_audio_step_generate(h, token, embd, &part.feed, &part.end) == 0 ? 0 : -1;
        return part;
    };
    services.step_decode = [](server_context &, const std::vector<server_slot *> & slots,
                              std::vector<const float *> & next) {
        std::vector<mtmd_helper_gen_audio *> helpers;
        for (server_slot * s : slots) {
            helpers.push_back(helper_of(*s));
        }
        // Sized and cleared before the call, because the library writes through next.data(). Entry
        // i belongs to slots[i], so three slots give three entries; with no slots the result is
        // empty and the library is not called.
        next.assign(slots.size(), nullptr);
        if (!helpers.empty()) {
            mtmd_helper_gen_audio_step_decode(helpers.data(), (int32_t) helpers.size(), next.data());
        }
    };
    // False covers both a missing helper and a library error.
    services.finish = [](server_context &, server_slot & slot) {
        mtmd_helper_gen_audio * h = helper_of(slot);
        return h != nullptr && mtmd_helper_gen_audio_finish(h) == 0;
    };
    services.output = [](server_context &, server_slot & slot, int32_t & sample_rate, std::string & bytes) {
        mtmd_helper_gen_audio * h = helper_of(slot);
        const void * data = nullptr;
        size_t n_bytes = 0;
        if (h == nullptr || mtmd_helper_gen_audio_get_output(h, &sample_rate, &data, &n_bytes, nullptr) != 0) {
            return false;
        }
        // Copies the audio out of the library's buffer, so the caller's string does not depend on
        // the helper. A null buffer counts as zero bytes and gives an empty string, still reported
        // as success.
        bytes.assign(static_cast<const char *>(data), data != nullptr ? n_bytes : 0);
        return true;
    };
}
