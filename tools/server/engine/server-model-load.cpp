// Loading a serving context: model and context, the optional drafter and projector, output sizes,
// slots, prompt cache and the features the loaded context cannot serve, then the set-up of the
// loaded context (its callbacks, chat templates and speech-recognition prompt). Runs at start-up
// and when the server wakes from its idle sleep.
#include "base/common-tokens.h"
#include "chat/chat-templates.h"
#include "runtime/fit.h"
#include "nabla-backend-reg.h"
#include "nabla-backend.h"
#include "nabla.h"
#include "engine/tasks/server-dispatch.h"
#include "server-media.h"
#include "base/server-log.h"
#include "engine/speech/server-asr-prompt.h"
#include "engine/slots/server-slot-select.h"
#include "engine/slots/server-update-slots.h"
#include "engine/speech/server-speech.h"
#include "speculative/speculative.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The projector library is not linked into the server yet: nothing is declared or loadable.
server_load_services & services_storage() {
    // Built on the first call and shared from then on. load_model reads the entries through this
    // same object, so an entry replaced through server_load_services_current takes effect the next
    // time a load uses it.
    static server_load_services s = server_load_services_default();
    return s;
}

// Returns a reference into src, so src must outlive the use of the result. A repository name wins
// over the local path, and with no source set the result is the empty path.
const std::string & first_non_empty(const common_model_source & src) {
    if (!src.hf_repo.empty()) {
        return src.hf_repo;
    }
    if (!src.docker_repo.empty()) {
        return src.docker_repo;
    }
    return src.path;
}

// One filled source is enough. check_drafter_fit clears the whole source to make this false, which
// is how a dropped drafter stays unloaded later on.
bool names_draft_model(const common_speculative_params & spec) {
    const common_model_source & m = spec.draft.model;
    return !m.path.empty() || !m.hf_repo.empty() || !m.docker_repo.empty();
}

bool has_type(const common_speculative_params & spec, common_speculative_type type) {
    return std::find(spec.types.begin(), spec.types.end(), type) != spec.types.end();
}

// An unset variable and text that does not start with a number both give 0, so callers cannot tell
// them from an explicit 0 and treat all three as off.
int32_t env_int(const char * name) {
    const char * v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : 0;
}

void report_state(server_context & ctx, server_state state, const common_json & payload) {
    if (ctx.state_callback) {
        ctx.state_callback(state, payload);
    }
}

// Step before the parameters are copied: keeps a drafter only when it fits beside the model, or
// with the value 2 lowers the context until it does.
void check_drafter_fit(common_params & params, const server_load_services & svc) {
    // 0 skips the check, 2 tries smaller contexts before giving up, and other values go straight
    // to dropping a drafter that does not fit.
    const int32_t mode = env_int("ORRERY_DRAFTER_FIT");
    if (mode == 0 || !params.fit || !names_draft_model(params.speculative)) {
        return;
    }
    // An empty drafter_fits service counts as "does not fit", so the drafter is then dropped.
    if (svc.drafter_fits && svc.drafter_fits(params)) {
        return;
    }
    if (mode == 2) {
        // 0 asks for the model's own (training) size, larger than every candidate
        const int32_t requested = params.n_ctx;
        // Candidates run from large to small, so the first that fits is the largest that fits.
        // With 8192 requested, 12288 and 8192 are skipped and 6144 and 4096 are tried; with 0
        // requested, all four are candidates.
        for (const int32_t n : {12288, 8192, 6144, 4096}) {
            if (requested > 0 && n >= requested) {
                continue;
            }
            // The trial works on a copy, so a candidate that fails leaves params as it was for the
            // next one and for the fallback below.
            common_params trial = params;
            trial.n_ctx = n;
            if (svc.drafter_fits && svc.drafter_fits(trial)) {
                SRV_LOG_AS(
                    LOG_WRN, "load_model",
                    "the drafter fits beside the whole model only with a smaller context: %d instead of %d tokens "
                    "(give -c to choose; a larger one drops the drafter)\n",
                    n, requested);
                params.n_ctx = n;
                return;
            }
        }
    }
    SRV_LOG_AS(
        LOG_WRN, "load_model",
        "the drafter '%s' does not fit beside the model in free device memory (it would move layers to the CPU or "
        "shorten the context); continuing without it, with n-gram lookup - free GPU memory, lower -c, or set "
        "ORRERY_DRAFTER_FIT=0 to keep it\n",
        first_non_empty(params.speculative.draft.model).c_str());
    // Both the source and the type list are replaced. Left with a draft source or the MTP type,
    // want_draft in load_model would still be true and a draft context would be loaded.
    params.speculative.draft.model = common_model_source();
    params.speculative.types = {COMMON_SPECULATIVE_TYPE_NGRAM_MOD};
}

// Sets how many outputs a batch may ask for, in total and per sequence. The order of the cases
// matters: a projector with audio output wins over embedding or pooling, so a single sequence may
// then fill the whole batch with outputs. Must run before common_init_from_params, which receives
// the limits with pb.
void set_output_limits(common_params & p, const server_load_services & svc) {
    const bool audio_gen =
        !p.mmproj.path.empty() && svc.projector_caps_from_file && svc.projector_caps_from_file(p.mmproj.path).audio_out;
    if (audio_gen) {
        p.n_outputs_max = p.n_batch;
        p.n_outputs_max_per_seq = p.n_batch;
    } else if (p.embedding || (p.pooling != 0 && p.pooling != -1)) {
        // Many sequences may share the batch here, but a sequence gets one output. Pooling values
        // 0 and -1 do not select this case by themselves.
        p.n_outputs_max = p.n_batch;
        p.n_outputs_max_per_seq = 1;
    } else {
        // Speculative decoding needs outputs for its draft tokens as well, so the limits depend on
        // the batch size, the number of slots and the longest draft. Both are raised to at least
        // 1.
        const auto lim =
            common_speculative_batch_limits(p.n_batch, p.n_parallel, common_speculative_params_n_max(p.speculative));
        p.n_outputs_max = std::max(1, lim.first);
        p.n_outputs_max_per_seq = std::max(1, lim.second);
    }
}

// The result keeps a raw pointer to stage, which must therefore outlive the projector's loading.
// load_model passes the same parameters first to the memory estimate and then to projector_init,
// with the image token limits possibly lowered in between.
server_projector_params projector_params(const common_params & p, load_stage * stage) {
    server_projector_params mp;
    mp.use_gpu = p.mmproj_use_gpu;
    mp.device = p.mmproj_device;
    mp.n_threads = p.cpu_params.n_threads;
    mp.flash_attn = p.flash_attn;
    mp.warmup = p.warmup;
    mp.image_min_tokens = p.image_min_tokens;
    mp.image_max_tokens = p.image_max_tokens;
    mp.batch_max_tokens = p.mtmd_batch_max_tokens;
    mp.media_marker = server_media_marker();
    mp.progress_callback = report_load_progress;
    mp.progress_callback_user_data = stage;
    return mp;
}

// Projector memory goes into the fit budget of the devices it will use.
void account_projector_memory(common_params & p, const server_projector_memory & mem, double t_ms) {
    // An empty estimate is logged and leaves the budget alone, so the load goes on without room
    // set aside for the projector.
    if (mem.bytes_per_device.empty()) {
        SRV_LOG_AS(LOG_ERR, "load_model", "%s", "[mtmd] failed to get memory usage of mmproj\n");
        return;
    }
    uint64_t total = 0;
    for (const auto & kv : mem.bytes_per_device) {
        total += kv.second;
    }
    SRV_LOG_AS(LOG_TRC, "load_model", "[mtmd] estimated worst-case memory usage of mmproj is %.2f MiB (took %.2f ms)\n",
               (double) total / (1024.0 * 1024.0), t_ms);
    // The budget must already have its per-device entries, because the loop below only adds to
    // existing ones.
    if (p.fit_target.empty()) {
        NABLA_ABORT("!params_base.fit_params_target.empty()");
    }
    const size_t n_dev = nabla_backend_dev_count();
    for (const auto & kv : mem.bytes_per_device) {
        // fit_target is indexed by backend device number while the estimate is keyed by device
        // name, hence the search. An estimate of 600 MiB for device 1 turns its entry from 1024
        // into 1624 MiB. Memory under a name that matches no device within fit_target counts in
        // the logged total but is not added.
        for (size_t i = 0; i < n_dev && i < p.fit_target.size(); i++) {
            if (kv.first == nabla_backend_dev_name(nabla_backend_dev_get(i))) {
                SRV_LOG_AS(LOG_DBG, "load_model", "[mtmd] adding %.2f MiB to fit_params_target for device %s\n",
                           (double) kv.second / (1024.0 * 1024.0), kv.first.c_str());
                p.fit_target[i] += kv.second;
                break;
            }
        }
    }
}

}   // namespace

namespace {

// The list has no length: an entry with a null pattern ends it, so a list that starts with one is
// empty.
bool has_overrides(const tarn_model_tensor_buft_override * list) {
    return list != nullptr && list[0].pattern != nullptr;
}

// Fits the signature of the service entry. The context to test travels in params.n_ctx, which
// check_drafter_fit sets on its trial copy.
bool drafter_fits(const common_params & params) { return fit_keeps_model_whole(params, params.n_ctx); }

}   // namespace

// The fit step on a copy: the model stays whole when the fit neither moves layers off the
// devices, nor shortens the context, nor places tensors in host memory through an override it
// adds (overrides the caller set are the caller's choice). A failing fit counts as not whole.
bool fit_keeps_model_whole(const common_params & params, int32_t n_ctx) {
    common_params p = params;
    p.n_ctx = n_ctx;
    p.fit = true;
    tarn_model_params mp = common_model_params_from(p);
    tarn_context_params cp = common_context_params_from(p);
    // Taken before the fit, since common_fit_apply works on mp and cp directly and the answer is
    // the comparison of before and after.
    const int32_t n_gpu_layers = mp.n_gpu_layers;
    const uint32_t ctx_size = cp.n_ctx;
    const bool caller_overrides = has_overrides(mp.tensor_buft_overrides);
    try {
        common_fit_apply(p, mp, cp);
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_WRN, "load_model", "fitting the drafter failed: %s\n", e.what());
        return false;
    }
    // A fit that turns 99 device layers into 40, or a context of 16384 into 8192, gives false.
    // Overrides are compared only when the caller had none, because otherwise those added by the
    // fit cannot be told apart here.
    return mp.n_gpu_layers == n_gpu_layers && cp.n_ctx == ctx_size &&
           (caller_overrides || !has_overrides(mp.tensor_buft_overrides));
}

// The defaults describe a server without a projector: no memory, no capabilities and an owner that
// holds nothing. A load that names a projector file therefore ends in load_model's "failed to load
// multimodal model" error. The drafter fit and the decision model are the entries that do real
// work.
server_load_services server_load_services_default() {
    server_load_services s;
    s.drafter_fits = drafter_fits;
    s.projector_caps_from_file = [](const std::string &) { return server_mtmd_caps(); };
    s.projector_memory = [](const std::string &, const server_projector_params &) { return server_projector_memory(); };
    s.projector_init = [](const std::string &, tarn_model *, const server_projector_params &) {
        return server_mtmd_owner();
    };
    s.caps = [](tarn_model *, mtmd_context *) { return server_mtmd_caps(); };
    s.slot_gen_audio_init = [](server_context &, server_slot &) { return false; };
    s.decision_model_init = [](server_context & ctx) { decision_model_init(ctx.decision_config, ctx.model); };
    s.open_audio_stream = [](server_context &, const std::vector<tarn_token> &) {
        return std::shared_ptr<server_audio_stream>();
    };
    s.transcription_banned_tokens = [](server_context &) { return std::vector<common_logit_bias_entry>(); };
    return s;
}

server_load_services & server_load_services_current() { return services_storage(); }

// Progress callback for the text, draft and projector loads; user_data must point to the
// load_stage being reported. Returns true on both paths, whether the report was sent on or
// dropped.
bool report_load_progress(float progress, void * user_data) {
    auto * stage = static_cast<load_stage *>(user_data);
    if (stage == nullptr) {
        NABLA_ABORT("d");
    }
    const int64_t now = nabla_time_ms();
    // Limits reports to one per 200 ms and stage. After a report at 1000 ms, one at 1150 is
    // dropped and one at 1200 passes. The first report of a stage and one with progress 1 are let
    // through whatever the time, so the start and the end are not lost.
    if (stage->t_last_report != 0 && progress < 1.0f && now - stage->t_last_report <= 199) {
        return true;
    }
    // 0 means "nothing reported yet", also for a report in the clock's first millisecond
    stage->t_last_report = std::max<int64_t>(now, 1);
    if (stage->owner != nullptr && stage->owner->state_callback) {
        common_json payload = {{"stages", stage->stages}, {"current", stage->name}, {"value", progress}};
        stage->owner->state_callback(SERVER_STATE_LOADING, payload);
    }
    return true;
}

// Loads in order of dependence: the main model and context, then the drafter, which is built from
// both, then the projector, which needs the model, and last the slots, which store raw pointers to
// these objects. On failure it returns false at once, with ctx partly filled and without copying
// the later adjustments back to params.
bool load_model(server_context & ctx, common_params & params) {
    const server_load_services & svc = services_storage();
    // A load while sleeping is a reload. It skips the drafter check and the projector budget, and
    // ends with a READY report instead of init(), which aborts while sleeping is set.
    const bool reload = ctx.sleeping;

    load_stage st_text{&ctx, "text_model", {}, 0};
    load_stage st_spec{&ctx, "spec_model", {}, 0};
    load_stage st_mmproj{&ctx, "mmproj_model", {}, 0};

    // The result of this check is stored in params itself and so is part of the settings a later
    // reload can be given.
    if (!reload) {
        check_drafter_fit(params, svc);
    }

    // From here on pb is the working copy. Features the loaded context cannot serve are switched
    // off in it, and it goes back to the caller near the end, so code below must change pb and not
    // params.
    ctx.params_base = params;
    common_params & pb = ctx.params_base;
    set_output_limits(pb, svc);

    // The MTP type needs a draft context but names no model of its own. That is why a null draft
    // model is an error further down only if one was named, while a null draft context is an error
    // in both cases.
    const bool want_draft =
        names_draft_model(pb.speculative) || has_type(pb.speculative, COMMON_SPECULATIVE_TYPE_DRAFT_MTP);
    const bool has_mmproj = !pb.mmproj.path.empty();
    if (ctx.state_callback) {
        std::vector<std::string> stages = {"text_model"};
        if (want_draft) {
            stages.push_back("spec_model");
        }
        if (has_mmproj) {
            stages.push_back("mmproj_model");
        }
        // The three stages carry the same full list, so a listener learns from the first report
        // which stages will follow.
        st_text.stages = st_spec.stages = st_mmproj.stages = stages;
        report_load_progress(0.0f, &st_text);
    }

    SRV_INF("loading model '%s'\n", first_non_empty(pb.model).c_str());
    SRV_TRC("local path '%s'\n", pb.model.path.c_str());

    server_projector_params mparams;
    server_projector_memory mmem;
    if (has_mmproj) {
        mparams = projector_params(pb, &st_mmproj);
        const int64_t t0 = nabla_time_us();
        mmem = svc.projector_memory ? svc.projector_memory(pb.mmproj.path, mparams) : server_projector_memory();
        const double t_ms = (double) (nabla_time_us() - t0) / 1000.0;
        // Has to happen before common_init_from_params, which gets the raised budget with pb. On a
        // reload it is skipped: the raised targets were copied out with pb after the first load,
        // and adding the bytes again would count the projector twice.
        if (!reload && pb.fit) {
            account_projector_memory(pb, mmem, t_ms);
        }
    }

    // The pointer to the stack object may stay in pb only across the next call. Left set, it would
    // remain in params_base and be copied out to params, pointing to a stage that no longer
    // exists.
    pb.load_progress_callback = report_load_progress;
    pb.load_progress_callback_user_data = &st_text;
    ctx.common_init = common_init_from_params(pb);
    // the stages live on this stack only
    pb.load_progress_callback = nullptr;
    pb.load_progress_callback_user_data = nullptr;
    ctx.model = ctx.common_init->model();
    ctx.ctx = ctx.common_init->context();
    if (ctx.model == nullptr) {
        SRV_ERR("failed to load model, '%s'\n", pb.model.path.c_str());
        return false;
    }
    if (ctx.ctx == nullptr) {
        SRV_ERR("failed to create_context with model '%s'\n", pb.model.path.c_str());
        return false;
    }

    ctx.vocab = tarn_model_get_vocab(ctx.model);
    // Needs the model, and must come before the prompt cache set-up, which reads decision_config
    // to choose its default.
    try {
        if (svc.decision_model_init) {
            svc.decision_model_init(ctx);
        }
    } catch (const std::exception & e) {
        SRV_ERR("failed to init decision model: %s\n", e.what());
        return false;
    }
    // This is the size of the whole context, later handed to the prompt cache. The size of a
    // single slot is derived separately from tarn_n_ctx_seq.
    ctx.n_ctx = (int32_t) tarn_n_ctx(ctx.ctx);
    ctx.add_bos_token = tarn_vocab_get_add_bos(ctx.vocab);

    if (want_draft) {
        report_load_progress(0.0f, &st_spec);
        // The report just sent started the 200 ms limit. Clearing the time lets the loader's own
        // first report through, even if it follows at once.
        st_spec.t_last_report = 0;
        common_params pd = common_params_for_draft(pb);
        pd.load_progress_callback = report_load_progress;
        pd.load_progress_callback_user_data = &st_spec;
        ctx.spec_init = std::make_unique<common_speculative_init_result>(pd, ctx.model, ctx.ctx);
        ctx.model_dft = ctx.spec_init->model();
        ctx.ctx_dft = ctx.spec_init->context();
        if (names_draft_model(pb.speculative) && ctx.model_dft == nullptr) {
            SRV_ERR("failed to load draft model, '%s'\n", pd.model.path.c_str());
            return false;
        }
        if (ctx.ctx_dft == nullptr) {
            SRV_ERR("%s", "failed to create MTP context\n");
            return false;
        }
        // common_speculative_init is given just pb.speculative and the slot count, so the two
        // contexts have to travel inside it.
        pb.speculative.draft.ctx_tgt = ctx.ctx;
        pb.speculative.draft.ctx_dft = ctx.ctx_dft;
        report_load_progress(1.0f, &st_spec);
    }

    if (has_mmproj) {
        report_state(ctx, SERVER_STATE_LOADING, {{"stage", "mmproj_model"}});
        const int32_t u = (int32_t) tarn_n_ubatch(ctx.ctx);
        // -1 means no cap. With n_ubatch 512, a context without memory or without causal attention
        // gets a limit of 256, and a model whose images need non-causal attention gets 512, since
        // such an image has to fit into one ubatch.
        int32_t limit = -1;
        const char * reason = "";
        if (tarn_get_memory(ctx.ctx) == nullptr || !tarn_get_causal_attn(ctx.ctx)) {
            limit = u / 2;
            reason = "the model processes the prompt in one ubatch";
        } else if (mmem.non_causal_images) {
            limit = u;
            reason = "model needs non-causal attention on image";
        }
        if (limit >= 0 && mmem.image_max_tokens > limit) {
            SRV_WRN("cap image_max_tokens (original=%d) to %d (n_ubatch = %d) because %s\n", mmem.image_max_tokens,
                    limit, u, reason);
            SRV_WRN("%s", "increase n_ubatch (-ub) to increase vision token budget\n");
            // Must be set before projector_init reads mparams. The minimum is lowered along with
            // the maximum so that it cannot exceed it: with a limit of 256, a minimum of 300
            // becomes 256.
            mparams.image_max_tokens = limit;
            mparams.image_min_tokens = std::min(pb.image_min_tokens, limit);
        }
        server_mtmd_owner owner =
            svc.projector_init ? svc.projector_init(pb.mmproj.path, ctx.model, mparams) : server_mtmd_owner();
        // The previous projector is let go before the new one is taken over. Clearing owner.ptr
        // afterwards leaves ctx.mctx as the single holder, so the local owner does not release the
        // projector when it goes out of scope.
        ctx.mctx.reset();
        ctx.mctx.ptr = owner.ptr;
        ctx.mctx.free_fn = owner.free_fn;
        owner.ptr = nullptr;
        if (ctx.mctx.ptr == nullptr) {
            SRV_ERR("failed to load multimodal model, '%s'\n", pb.mmproj.path.c_str());
            return false;
        }
        SRV_INF("loaded multimodal model, '%s'\n", pb.mmproj.path.c_str());
        ctx.video_fps = pb.video_fps;
        ctx.video_ffmpeg_dir = pb.video_ffmpeg_dir;
        ctx.video_timestamp_interval = pb.video_timestamp_interval;
        ctx.media_params.video_fps = ctx.video_fps;
        // Points into the string stored in ctx, not into pb, so it has to be set after that string
        // is assigned and set again if the string ever changes. An empty directory is passed on as
        // null.
        ctx.media_params.video_ffmpeg_dir = ctx.video_ffmpeg_dir.empty() ? nullptr : ctx.video_ffmpeg_dir.c_str();
        ctx.media_params.video_timestamp_interval = ctx.video_timestamp_interval;
        ctx.media_params.video_no_soundtrack = false;
        ctx.media_params.video_decoder = nullptr;
        ctx.media_params.video_max_audio_seconds = pb.video_max_audio_seconds;
        ctx.media_params.video_max_audio_mib = pb.video_max_audio_mib;
        ctx.media_params.video_max_frames = pb.video_max_frames;
        // The option is in seconds and the decoder's limit in milliseconds: 30 becomes 30000.
        ctx.media_params.video_decode_timeout_ms = pb.video_decode_timeout * 1000;
        if (pb.ctx_shift) {
            pb.ctx_shift = false;
            SRV_WRN("%s", "ctx_shift is not supported by multimodal, it will be disabled\n");
        }
        if (pb.cache_reuse != 0) {
            pb.cache_reuse = 0;
            SRV_WRN("%s", "cache_reuse is not supported by multimodal, it will be disabled\n");
        }
    }

    ctx.caps = svc.caps ? svc.caps(ctx.model, ctx.mctx.ptr) : server_mtmd_caps();
    // video frames come from the built-in decoder, which runs ffmpeg and ffprobe
    if (ctx.caps.video && !server_video_programs_found(ctx.video_ffmpeg_dir)) {
        SRV_WRN("%s", "video input is disabled: ffmpeg and ffprobe were not found (see --video-ffmpeg-dir)\n");
        ctx.caps.video = false;
    }

    // The multimodal case above has already cleared both settings, so these warnings appear for
    // loads without a projector. Context shift and cache reuse both depend on memory whose
    // positions can be moved.
    if (!tarn_memory_can_shift(tarn_get_memory(ctx.ctx))) {
        if (pb.ctx_shift) {
            pb.ctx_shift = false;
            SRV_WRN("%s", "ctx_shift is not supported by this context, it will be disabled\n");
        }
        if (pb.cache_reuse != 0) {
            pb.cache_reuse = 0;
            SRV_WRN("%s", "cache_reuse is not supported by this context, it will be disabled\n");
        }
    }

    if (tarn_model_n_swa(ctx.model) == 0 && pb.swa_full) {
        pb.swa_full = false;
        SRV_WRN("%s", "swa_full is not supported by this model, it will be disabled\n");
    }
    // 0 stands for no window to respect, either because the model has none or because swa_full
    // keeps everything. A window of 4096 gives 4096 normally and 0 with swa_full. The checkpoint
    // variant is also 0 for recurrent and hybrid models.
    ctx.n_swa = pb.swa_full ? 0 : (int32_t) tarn_model_n_swa(ctx.model);
    ctx.n_swa_ckpt = (tarn_model_is_recurrent(ctx.model) || tarn_model_is_hybrid(ctx.model)) ? 0 : ctx.n_swa;
    ctx.slot_prompt_similarity = pb.slot_prompt_similarity;

    const int32_t n_ctx_seq = (int32_t) tarn_n_ctx_seq(ctx.ctx);
    const int32_t k = pb.kv_unified_per_slot;
    if (k > 0) {
        if (n_ctx_seq > k) {
            SRV_INF("capping per-slot context (%d) to --kv-unified-per-slot (%d)\n", n_ctx_seq, k);
        } else if (n_ctx_seq < k) {
            SRV_WRN("--kv-unified-per-slot (%d) exceeds the per-slot pool capacity (%d) - cap has no effect, slots are "
                    "limited to %d (raise the KV pool with -c, or unset -c to size it to n_parallel * "
                    "kv_unified_per_slot)\n",
                    k, n_ctx_seq, n_ctx_seq);
        }
    }
    // The smallest of the per-slot cap, the share of the pool and the training context wins. A
    // share of 16384 with a cap of 8192 gives 8192; a share of 65536 without a cap gives 32768 on
    // a model trained with 32768.
    const int32_t n_ctx_slot = k > 0 ? std::min(k, n_ctx_seq) : n_ctx_seq;
    const int32_t n_ctx_train = (int32_t) tarn_model_n_ctx_train(ctx.model);
    if (n_ctx_slot > n_ctx_train) {
        SRV_WRN("the slot context (%d) exceeds the training context of the model (%d) - capping\n", n_ctx_slot,
                n_ctx_train);
    }
    const int32_t slot_size = std::min(n_ctx_slot, n_ctx_train);

    ctx.slots.clear();
    // 0 rules out speculative decoding for this context, and 2 means it works through checkpoints.
    // The draft context is asked separately below.
    ctx.seq_rm_kind_tgt = common_context_can_seq_rm(ctx.ctx);
    if (ctx.seq_rm_kind_tgt == 0) {
        SRV_WRN("%s", "speculative decoding not supported by this context\n");
    } else if (ctx.seq_rm_kind_tgt == 2) {
        SRV_TRC("%s", "speculative decoding will use checkpoints\n");
    }
    SRV_INF("initializing, n_slots = %d, n_ctx_slot = %d, kv_unified = '%s'\n", pb.n_parallel, slot_size,
            pb.kv_unified ? "true" : "false");

    // When synthetic acceptance is configured, a missing speculative context fails the load.
    // Otherwise the error is logged and the server runs without speculation.
    const bool synthetic = pb.speculative.synth_len != -1.0 || !pb.speculative.synth_rates.empty();
    if (ctx.seq_rm_kind_tgt != 0) {
        ctx.spec.reset();
        try {
            ctx.spec.reset(common_speculative_init(pb.speculative, (uint32_t) pb.n_parallel));
        } catch (const std::exception & e) {
            SRV_ERR("failed to initialize speculative decoding context: %s\n", e.what());
            if (synthetic) {
                return false;
            }
        }
        if (ctx.ctx_dft != nullptr) {
            ctx.seq_rm_kind_dft = common_context_can_seq_rm(ctx.ctx_dft);
        }
    }
    if (ctx.spec) {
        SRV_TRC("%s", "speculative decoding context initialized\n");
    } else {
        // Without a speculative context the drafter is of no use, so it is released. The raw
        // pointers taken from spec_init must be cleared with it, before the slots copy ctx_dft
        // below.
        ctx.spec_init.reset();
        ctx.model_dft = nullptr;
        ctx.ctx_dft = nullptr;
        if (synthetic) {
            SRV_ERR("%s", "synthetic acceptance requires an initialized speculative decoding context\n");
            return false;
        }
    }

    // A negative n_parallel gives no slots. The slots are filled in place after this single
    // resize, and the pointers they receive are borrowed from ctx.
    ctx.slots.resize((size_t) std::max(pb.n_parallel, 0));
    for (size_t i = 0; i < ctx.slots.size(); i++) {
        server_slot & slot = ctx.slots[i];
        slot.id = (int32_t) i;
        slot.ctx_tgt = ctx.ctx;
        slot.ctx_dft = ctx.ctx_dft;
        slot.spec = ctx.spec.get();
        slot.n_ctx = slot_size;
        slot.mctx = ctx.mctx.ptr;
        slot.has_mtmd = ctx.mctx.ptr != nullptr;
        slot.prompt.tokens.has_mtmd = slot.has_mtmd;
        // A missing audio service counts as a failure just like one that returns false. The test
        // applies only if the model can output audio, so other loads never ask for the service.
        if (ctx.caps.audio_out && !(svc.slot_gen_audio_init && svc.slot_gen_audio_init(ctx, slot))) {
            SRV_ERR("%s", "the context cannot run the audio generation of this model\n");
            return false;
        }
        SLT_LOG(LOG_TRC, "load_model", slot, "new slot, n_ctx = %d\n", slot.n_ctx);
        // The callbacks keep the address of ctx, so the context must stay in place as long as its
        // slots exist. A release lets the queue hand a deferred task to the freed slot, and the
        // hook books the slot's counters.
        server_context * c = &ctx;
        slot.callback_on_release = [c](int32_t id) { c->task_queue.pop_deferred_task(id); };
        slot.on_release_hook = [c](server_slot & s) { metrics_on_slot_release(*c, s); };
        // Comes last, when the identity, the pointers and the callbacks of the slot are in place.
        reset(slot);
    }

    ctx.trace_level = env_int("TARN_TRACE");
    ctx.slots_debug = env_int("TARN_SERVER_SLOTS_DEBUG");
    ctx.slots_n_diff = env_int("TARN_SERVER_SLOTS_N_DIFF");
    if (ctx.trace_level != 0) {
        SRV_WRN("TARN_TRACE = %d\n", ctx.trace_level);
    }
    if (ctx.slots_debug != 0) {
        SRV_WRN("TARN_SERVER_SLOTS_DEBUG = %d\n", ctx.slots_debug);
    }
    if (ctx.slots_n_diff != 0) {
        SRV_WRN("TARN_SERVER_SLOTS_N_DIFF = %d\n", ctx.slots_n_diff);
    }

    ctx.batch = server_batch();
    // Leaves room for at least one entry per slot even if the batch size is smaller: n_batch 4
    // with 8 slots gives 8.
    ctx.batch.capacity = std::max((int32_t) tarn_n_batch(ctx.ctx), pb.n_parallel);
    ctx.batch.n_embd = (int32_t) tarn_model_n_embd_inp(ctx.model);

    // Applies only if the user did not set the cache size, and has to come before the test of
    // cache_ram below. Idle-slot saving is cleared too, as otherwise init() would warn that it
    // needs the cache.
    if (ctx.decision_config.type != 0 && !pb.cache_ram_set) {
        SRV_INF("%s", "decision model: prompt cache disabled by default, use `--cache-ram N` to enable it\n");
        pb.cache_ram = 0;
        pb.cache_idle_slots = false;
    }
    if (pb.cache_ram != 0) {
        if (pb.cache_ram < 0) {
            SRV_TRC("%s", "prompt cache is enabled, size limit: no limit\n");
        } else {
            SRV_TRC("prompt cache is enabled, size limit: %d MiB\n", pb.cache_ram);
        }
        SRV_TRC("%s", "use `--cache-ram 0` to disable the prompt cache\n");
        // A negative setting becomes 0 bytes, which the cache takes as no limit, while a setting
        // of 0 never reaches this line. 512 MiB gives 536870912 bytes. The cast comes before the
        // multiplication because 4096 MiB would overflow a 32-bit int.
        const size_t limit = (size_t) std::max(pb.cache_ram, 0) * 1024u * 1024u;
        ctx.prompt_cache = std::make_unique<prompt_cache>(limit, (size_t) ctx.n_ctx);
    } else {
        SRV_TRC("%s", "prompt cache is disabled - use `--cache-ram N` to enable it\n");
    }
    SRV_TRC("%s", "for more info on the prompt cache see the server's README, section \"Prompt cache\"\n");
    if (pb.ctx_checkpoints < 1) {
        SRV_TRC("%s", "context checkpoints disabled\n");
    } else {
        SRV_TRC("context checkpoints enabled, max = %d, min spacing = %d\n", pb.ctx_checkpoints,
                pb.checkpoint_min_step);
    }

    // An alias takes precedence as the reported name; without one, the name is the source the
    // model was loaded from.
    ctx.model_name = !pb.alias.empty() ? *pb.alias.begin() : first_non_empty(pb.model);
    ctx.model_aliases = pb.alias;
    ctx.model_tags = pb.tags;

    // Hands the adjusted settings back to the caller: the limits, the raised fit budget and the
    // features switched off above.
    params = pb;

    // The callbacks, chat templates and speech prompt set up by the first load stay in use, so a
    // reload only has to announce that the server is ready.
    if (reload) {
        report_state(ctx, SERVER_STATE_READY, common_json());
        return true;
    }
    return ctx.init();
}

bool server_context_load_model(server_context & ctx, common_params & params) { return load_model(ctx, params); }

// What follows a load: the main loop's pass and the callbacks bound to this context, the chat
// templates and the speech-recognition prompt.
bool server_context::init() {
    if (ctx == nullptr) {
        NABLA_ABORT("ctx_tgt != nullptr");
    }
    if (model == nullptr) {
        NABLA_ABORT("model_tgt != nullptr");
    }
    if (sleeping) {
        NABLA_ABORT("!sleeping");
    }

    // Set once per context, since a reload does not come through here; waking from sleep does not
    // restart this clock.
    metrics.t_start = (uint64_t) nabla_time_us();

    // the main loop's pass, and what it does with every accepted token
    task_queue.callback_update_slots = [this] { update_slots(*this); };
    // the pass hands its readers' wakes over instead of making the system call itself, when the
    // decode team leaves the waker a core: beside a team that fills the machine a polling thread
    // takes turns on the team's cores, and the whole team waits at the next barrier for the member
    // it displaced
    if (server_waker_has_core(tarn_n_threads(ctx), (int32_t) std::thread::hardware_concurrency())) {
        server_response_start_waker(result_queue);
    }
    server_token_accept_bind(*this);
    // task dispatch, the result senders and the reload on waking
    server_context_bind_loader(*this);
    // every release ends in the slot's reset, whichever step releases it
    slot_env.reset = [](server_slot & s) { ::reset(s); };

    // Looks at cache_ram after load_model may have set it to 0 for a decision model. Switching the
    // option off here changes params_base alone, because the caller's copy was written back before
    // init() ran.
    if (params_base.cache_idle_slots) {
        if (params_base.cache_ram != 0) {
            if (params_base.kv_unified) {
                SRV_INF("%s", "idle slots will be saved to prompt cache and cleared upon starting a new task\n");
            } else {
                SRV_INF("%s", "idle slots will be saved to prompt cache upon starting a new task\n");
            }
            SRV_DBG("%s", "__TEST_TAG_CACHE_IDLE_SLOTS_ENABLED__\n");
        } else {
            SRV_WRN("%s", "--cache-idle-slots requires --cache-ram, disabling\n");
            params_base.cache_idle_slots = false;
        }
    }

    // An empty setting leaves ui_config as it is, while text that does not parse stops the
    // start-up.
    if (!params_base.ui_config.empty()) {
        try {
            ui_config = common_json::parse(params_base.ui_config);
        } catch (const std::exception & e) {
            SRV_ERR("%s: failed to parse UI config: %s\n", "init", e.what());
            return false;
        }
    }

    common_chat_templates_ptr tmpls;
    bool enable_thinking = false;
    try {
        tmpls = common_chat_templates_init(model, params_base.chat_template, "", "");
        if (common_log_threshold() > 2) {
            const std::string example =
                common_chat_example_prompt(tmpls.get(), params_base.use_jinja, params_base.chat_template_kwargs);
            SRV_INF("%s: chat template, example_format: '%s'\n", "init", example.c_str());
        }
        // The trial rendering runs only with jinja enabled. Thinking needs all three: jinja, a
        // template that passes the trial, and a reasoning setting other than 0.
        const bool supported = params_base.use_jinja && common_chat_templates_test_apply(tmpls.get());
        enable_thinking = params_base.reasoning != 0 && supported;
        SRV_INF("%s: chat template, thinking = %d\n", "init", enable_thinking ? 1 : 0);
    } catch (const std::exception & e) {
        SRV_ERR("%s: chat template parsing error: %s\n", "init", e.what());
        SRV_ERR("%s: please consider disabling jinja via --no-jinja, or use a custom chat template via "
                "--chat-template\n",
                "init");
        SRV_ERR("%s: for example: --no-jinja --chat-template chatml\n", "init");
        return false;
    }

    try {
        asr_prompt_tokens = server_chat_template_probe(model);
    } catch (const std::exception & e) {
        SRV_ERR("%s: \"asr\" chat template error: %s\n", "init", e.what());
        return false;
    }

    // media parts are accepted as the loaded projector's encoders (and the video decoder) allow;
    // a video's frames and soundtrack are bounded by the decoder's limits
    const bool vision = caps.image;
    const bool audio = caps.audio;
    const bool video = caps.video;

    // chat_options holds the templates by raw pointer, so the old ones are freed by hand before
    // release() passes on the new ones. The early returns above leave the old set in place, and
    // tmpls then frees the new one itself.
    if (chat_options.tmpls != nullptr) {
        common_chat_templates_free(chat_options.tmpls);
        chat_options.tmpls = nullptr;
    }
    chat_options.use_jinja = params_base.use_jinja;
    chat_options.prefill_assistant = params_base.prefill_assistant;
    chat_options.reasoning_format = params_base.reasoning_format;
    chat_options.chat_template_kwargs = params_base.chat_template_kwargs;
    chat_options.tmpls = tmpls.release();
    chat_options.allow_image = vision;
    chat_options.allow_audio = audio;
    chat_options.allow_video = video;
    chat_options.enable_thinking = enable_thinking;
    chat_options.reasoning_budget = params_base.sampling.reasoning_budget_tokens;
    chat_options.reasoning_budget_message = params_base.sampling.reasoning_budget_message;
    chat_options.media_path = params_base.media_path;
    chat_options.allow_private_media_hosts = params_base.media_allow_private_urls;
    chat_options.force_pure_content = params_base.skip_chat_parsing;

    // From here on the name caps means the template's capability JSON and hides the member, which
    // is why the media flags were read earlier.
    const common_json caps = common_chat_templates_get_caps(chat_options.tmpls);
    // The order matters: at() runs only if the key exists, and get<bool>() only if the value is a
    // boolean, so a template without this capability counts as not supporting it.
    const bool supported = caps.contains("supports_preserve_reasoning") &&
                           caps.at("supports_preserve_reasoning").is_boolean() &&
                           caps.at("supports_preserve_reasoning").get<bool>();
    const auto kwarg = params_base.chat_template_kwargs.find("preserve_reasoning");
    const bool has_kwarg = kwarg != params_base.chat_template_kwargs.end();
    // Values are kept as text, and only the exact text true counts; "True" or "1" do not. What
    // follows only chooses log messages and changes no option.
    const bool kwarg_true = has_kwarg && kwarg->second == "true";
    const bool given = params_base.reasoning_preserve;
    if (supported) {
        SRV_INF("preserve_reasoning kwarg: %s\n", has_kwarg ? kwarg->second.c_str() : "unset (template default)");
        if (!given) {
            SRV_WRN("%s", "chat template supports preserving reasoning, it is enabled by default (may use more "
                          "tokens, disable via --no-reasoning-preserve)\n");
        }
        if (!kwarg_true) {
            SRV_INF("%s", "chat template supports preserving reasoning, consider enabling it via "
                          "--reasoning-preserve\n");
        }
    } else {
        SRV_INF("%s", "preserve_reasoning kwarg: not supported by template\n");
        if (given && kwarg_true) {
            SRV_WRN("%s", "chat template does NOT support preserving reasoning, --reasoning-preserve has no "
                          "effect\n");
        }
    }
    return true;
}

// Gives the slots and the task queue their way back to this context, so the code that runs a pass
// can send results or reload without knowing the functions behind it. init() calls it on the first
// load, and the bindings survive a reload.
void server_context_bind_loader(server_context & ctx) {
    ctx.load_model = [](server_context & c, const common_params & p) {
        // load_model writes the adjusted settings into its argument, so it gets a private copy.
        // The caller's object stays as it was, and the adjusted values are found in
        // ctx.params_base.
        common_params copy = p;
        return load_model(c, copy);
    };
    // The lambdas below are stored inside ctx and hold its address, so copying or moving the
    // context would leave them pointing to the old one.
    server_context * c = &ctx;
    ctx.slot_env.send_error = [c](const server_task & t, const std::string & msg, error_type type, int32_t n_prompt,
                                  int32_t n_ctx) { send_error(*c, t.id, msg, type, n_prompt, n_ctx); };
    ctx.slot_env.send_partial = [c](server_slot & s, bool progress) {
        // Exactly one of the two flags is true: a progress message when progress is set, the other
        // kind of message without a token when it is not. The per-token variant below passes false
        // for both.
        send_partial(*c, s, token_output(), progress, !progress);
    };
    ctx.slot_env.send_final = [c](server_slot & s) { send_final(*c, s); };
    ctx.slot_env.send_embedding = [c](server_slot & s, const server_batch & b) { send_embedding(*c, s, b); };
    ctx.slot_env.send_rerank = [c](server_slot & s, const server_batch & b) { send_rerank(*c, s, b); };
    ctx.slot_env.send_decision = [c](server_slot & s, const server_batch & b, int32_t i) {
        send_decision(*c, s, b, i);
    };
    ctx.slot_env.send_partial_token = [c](server_slot & s, const token_output & out) {
        send_partial(*c, s, out, false, false);
    };
    ctx.slot_env.send_item_end = [c](server_slot & s) { send_item_end(*c, s); };
    ctx.slot_env.prompt_clear = [c](server_slot & s) { prompt_clear(*c, s); };
    ctx.slot_tts_step = server_tts_slot_step;
    ctx.slot_tts_pass = server_tts_slots_pass;
    // The task is moved on, so the queue must not use it after this call; the result of
    // process_single_task goes back to the queue unchanged.
    ctx.task_queue.callback_new_task = [c](server_task && t, bool yielding) {
        return process_single_task(*c, std::move(t), yielding);
    };
    ctx.task_queue.add_sleeping_callback([c](bool entering) { handle_sleeping_state(*c, entering); });
}
