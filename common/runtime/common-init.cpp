/*
 * Builds a ready-to-use model and context from the parameters and keeps everything it creates in
 * one result object. The constructor loads the model, adjusts the settings to it, loads the
 * adapters and creates the samplers before the context, because the context parameters may point
 * to them. common_init_from_params then applies control vectors and adapters and runs the warm-up.
 * Failures show as a null model or context, and several steps write their decisions back into the
 * caller's parameters.
 */
#include "common-init.h"

#include "base/common-batch.h"
#include "base/common-tokens.h"
#include "control-vectors.h"
#include "decision-types.h"
#include "fit.h"
#include "base/log.h"
#include "params/sampler-types.h"
#include "sampling/sampling.h"
#include "tarn.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

// Messages of the helpers carry the name of the step the user sees.
#define INIT_LOG(LOGGER, name, fmt, ...) LOGGER("cmn  %12.*s: " fmt, 12, name, ##__VA_ARGS__)

// Owns whatever the initialisation has created so far. Pointers stay null until their step
// succeeds, so a result abandoned halfway can be destroyed like a complete one.
struct common_init_result::impl {
    common_threadpools pools;
    tarn_model * model = nullptr;
    tarn_context * context = nullptr;
    std::vector<tarn_adapter_lora *> lora_adapters;
    std::vector<common_sampler *> samplers;
    // The chain pointers come from the sampler at the same index and are not freed through this
    // list.
    std::vector<tarn_sampler_seq_config> sampler_seq_configs;

    // The model is freed after the adapters and the context that were created from it, and the
    // thread pools after the context they were set up for.
    ~impl() {
        sampler_seq_configs.clear();
        for (common_sampler * s : samplers) {
            if (s != nullptr) {
                common_sampler_free(s);
            }
        }
        for (tarn_adapter_lora * a : lora_adapters) {
            tarn_adapter_lora_free(a);
        }
        if (context != nullptr) {
            tarn_free(context);
        }
        if (model != nullptr) {
            tarn_model_free(model);
        }
        common_threadpools_free(pools);
    }
};

// Decision-model types whose scores come from the embeddings output.
static bool decision_reads_embeddings(int32_t type) { return type >= 0 && type <= 14 && ((0x4968 >> type) & 1); }

// The sampler settings a model's metadata may supply, each unless the user set the option.
static void sampling_defaults_from_model(const tarn_model * model, common_sampling_params & sp) {
    // Fetches one metadata value as text. It returns false when the user set the option, so
    // metadata cannot override an explicit choice, and also when the value is absent or empty.
    auto read = [&](tarn_model_meta_key key, uint64_t bit, char * buf, size_t size) {
        if ((sp.user_set_flags & bit) != 0) {
            return false;
        }
        std::memset(buf, 0, size);
        return tarn_model_meta_val_str(model, tarn_model_meta_key_str(key), buf, size) > 0;
    };
    auto get_int = [&](tarn_model_meta_key key, uint64_t bit, int32_t & dst) {
        char buf[64];
        if (read(key, bit, buf, sizeof(buf))) {
            char * end = nullptr;
            const long v = std::strtol(buf, &end, 10);
            // strtol leaves end at the start when it finds no number, so "abc" keeps the previous
            // setting while "40" replaces it.
            if (end != buf) {
                dst = (int32_t) v;
            }
        }
    };
    auto get_float = [&](tarn_model_meta_key key, uint64_t bit, float & dst) {
        char buf[128];
        if (read(key, bit, buf, sizeof(buf))) {
            char * end = nullptr;
            const float v = std::strtof(buf, &end);
            if (end != buf) {
                dst = v;
            }
        }
    };

    char seq[512];
    if (read(TARN_MODEL_META_KEY_SAMPLING_SEQUENCE, COMMON_SAMPLING_SET_SAMPLERS, seq, sizeof(seq))) {
        // The metadata sequence replaces the whole sampler list instead of extending it.
        sp.samplers = common_sampler_types_from_names(string_split_char(seq, ';'));
    }
    get_int(TARN_MODEL_META_KEY_SAMPLING_TOP_K, COMMON_SAMPLING_SET_TOP_K, sp.top_k);
    get_float(TARN_MODEL_META_KEY_SAMPLING_TOP_P, COMMON_SAMPLING_SET_TOP_P, sp.top_p);
    get_float(TARN_MODEL_META_KEY_SAMPLING_MIN_P, COMMON_SAMPLING_SET_MIN_P, sp.min_p);
    get_float(TARN_MODEL_META_KEY_SAMPLING_XTC_PROBABILITY, COMMON_SAMPLING_SET_XTC_PROBABILITY, sp.xtc_probability);
    get_float(TARN_MODEL_META_KEY_SAMPLING_XTC_THRESHOLD, COMMON_SAMPLING_SET_XTC_THRESHOLD, sp.xtc_threshold);
    get_float(TARN_MODEL_META_KEY_SAMPLING_TEMP, COMMON_SAMPLING_SET_TEMP, sp.temp);
    get_int(TARN_MODEL_META_KEY_SAMPLING_PENALTY_LAST_N, COMMON_SAMPLING_SET_PENALTY_LAST_N, sp.penalty_last_n);
    get_float(TARN_MODEL_META_KEY_SAMPLING_PENALTY_REPEAT, COMMON_SAMPLING_SET_PENALTY_REPEAT, sp.penalty_repeat);
    get_int(TARN_MODEL_META_KEY_SAMPLING_MIROSTAT, COMMON_SAMPLING_SET_MIROSTAT, sp.mirostat);
    get_float(TARN_MODEL_META_KEY_SAMPLING_MIROSTAT_TAU, COMMON_SAMPLING_SET_MIROSTAT_TAU, sp.mirostat_tau);
    get_float(TARN_MODEL_META_KEY_SAMPLING_MIROSTAT_ETA, COMMON_SAMPLING_SET_MIROSTAT_ETA, sp.mirostat_eta);
}

// Negative-infinity biases for every end-of-generation token. The list is rebuilt on every init
// and only the entries missing from logit_bias are added there, so reloading one record (sleep
// and wake) never duplicates them.
static void eog_biases(const tarn_model * model, common_sampling_params & sp) {
    const tarn_vocab * vocab = tarn_model_get_vocab(model);
    // Clears the flag in the caller's settings too, so the merge at the end of this function is
    // skipped.
    if (sp.ignore_eos && tarn_vocab_eos(vocab) == -1) {
        INIT_LOG(LOG_WRN, "common_init_result", "%s", "vocab does not have an EOS token, ignoring --ignore-eos\n");
        sp.ignore_eos = false;
    }
    const float ninf = -std::numeric_limits<float>::infinity();
    sp.logit_bias_eog.clear();
    const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
    // This list is filled whether or not ignore_eos is set; only the copy into logit_bias depends
    // on the flag.
    for (int32_t i = 0; i < n_vocab; i++) {
        if (tarn_vocab_is_eog(vocab, i)) {
            INIT_LOG(LOG_TRC, "common_init_result", "added %s logit bias = %f\n",
                     common_token_to_text(vocab, i, true).c_str(), ninf);
            sp.logit_bias_eog.push_back({i, ninf});
        }
    }
    if (sp.ignore_eos) {
        for (const common_logit_bias_entry & e : sp.logit_bias_eog) {
            bool present = false;
            for (const common_logit_bias_entry & b : sp.logit_bias) {
                // Token and bias must both match. A user's finite bias on an end-of-generation
                // token therefore does not count as present, and the negative-infinity entry is
                // added beside it.
                present = present || (b.token == e.token && b.bias == e.bias);
            }
            if (!present) {
                sp.logit_bias.push_back(e);
            }
        }
    }
}

// Each failing step returns early and leaves the later members empty; callers recognise this by a
// null model() or context(). With model_only set, the work stops right after loading, before the
// sampling settings are touched.
common_init_result::common_init_result(common_params & params, bool model_only) : pimpl(new impl{}) {
    tarn_model_params mparams = common_model_params_from(params);
    tarn_context_params cparams = common_context_params_from(params);

    // Has to run before loading, because mparams goes into the load and cparams supplies the cache
    // size and the context settings below.
    common_fit_apply(params, mparams, cparams);

    if (params.fit && params.moe_cache_auto) {
        // Storing the size and clearing the flag turns "auto" into a fixed number, so another
        // initialisation with this record keeps it.
        params.moe_cache_size = cparams.moe_cache_size;
        params.moe_cache_auto = false;
    } else if (!params.fit && params.moe_cache_auto) {
        LOG_WRN("%s: --moe-cache-mib auto needs --fit on, not using a MoE cache\n", __func__);
    }

    tarn_model * model = common_model_load_paths(common_model_file_paths(params.model), mparams);
    if (model == nullptr) {
        return;
    }
    pimpl->model = model;
    if (model_only) {
        return;
    }

    const int32_t decision_type = common_decision_type_of_model(model);
    // The bits set in 0x4968 are 3, 5, 6, 8, 11 and 14, so exactly these types take this branch.
    if (decision_reads_embeddings(decision_type)) {
        const int32_t pooling = decision_type == 14 ? -1 : 0;
        // cparams was derived from params earlier and does not follow later changes, so each
        // setting is written to both records.
        params.embedding = true;
        params.pooling = pooling;
        cparams.embeddings = true;
        cparams.pooling_type = pooling;
        cparams.n_outputs_max = cparams.n_batch;
        cparams.n_outputs_max_per_seq = 1;
        LOG_INF("%s", "decision model reads the embeddings output, enabling embedding mode\n");
    } else if ((decision_type == 15 || decision_type == 16) && cparams.n_outputs_max != 0 &&
               cparams.n_outputs_max < 16) {
        // Raises a small limit only: 4 becomes 16, while 0 and 32 stay as they are.
        cparams.n_outputs_max = 16;
    }

    if (tarn_model_supports_cfg(model)) {
        params.kv_unified = true;
        cparams.kv_unified = true;
        // The sampler count below follows the doubled value: 4 sequences become 8 and get 8
        // samplers.
        cparams.n_seq_max *= 2;
    }

    if (cparams.embeddings && cparams.n_ubatch < cparams.n_batch) {
        LOG_WRN("embeddings enabled: setting n_batch = n_ubatch = %u\n", cparams.n_ubatch);
        // With n_batch 2048 and n_ubatch 512, both end at 512. params is lowered as well because
        // the warm-up cuts its tokens to params.n_batch.
        cparams.n_batch = cparams.n_ubatch;
        params.n_batch = params.n_ubatch;
    }

    for (common_lora_spec & entry : params.lora_adapters) {
        tarn_adapter_lora * adapter = tarn_adapter_lora_init(model, entry.path.c_str());
        if (adapter == nullptr) {
            CMN_ERR("failed to load lora adapter '%s'\n", entry.path.c_str());
            // Leaves the result with a model but no context. Adapters loaded before this one are
            // already in the list and are freed with the result.
            return;
        }
        // The caller's entry only borrows the adapter; the pointer must not be used once the
        // result is destroyed.
        entry.ptr = adapter;
        char buf[1024];
        buf[0] = '\0';
        // A negative return means no value was read, and the field becomes empty.
        entry.task_name =
            tarn_adapter_meta_val_str(adapter, "adapter.lora.task_name", buf, sizeof(buf)) >= 0 ? buf : "";
        buf[0] = '\0';
        entry.prompt_prefix =
            tarn_adapter_meta_val_str(adapter, "adapter.lora.prompt_prefix", buf, sizeof(buf)) >= 0 ? buf : "";
        pimpl->lora_adapters.push_back(adapter);
    }

    // Metadata defaults and end-of-generation biases must be in place before the samplers are
    // created, since those are built from params.sampling.
    sampling_defaults_from_model(model, params.sampling);
    eog_biases(model, params.sampling);

    // A sequence limit of 0 still gets one sampler.
    const size_t n_seq = cparams.n_seq_max == 0 ? 1 : cparams.n_seq_max;
    for (size_t i = n_seq; i < pimpl->samplers.size(); i++) {
        common_sampler_free(pimpl->samplers[i]);
    }
    pimpl->samplers.resize(n_seq, nullptr);
    pimpl->sampler_seq_configs.resize(n_seq, tarn_sampler_seq_config{0, nullptr});
    for (size_t i = 0; i < n_seq; i++) {
        if (pimpl->samplers[i] != nullptr) {
            common_sampler_free(pimpl->samplers[i]);
        }
        pimpl->samplers[i] = common_sampler_init(model, params.sampling);
        pimpl->sampler_seq_configs[i] = {(tarn_seq_id) i, common_sampler_get_chain(pimpl->samplers[i])};
    }
    if (params.sampling.backend_sampling) {
        // The context parameters receive a raw pointer into the vector, so it must not be resized
        // after this point while that pointer is in use.
        cparams.samplers = pimpl->sampler_seq_configs.data();
        cparams.n_samplers = pimpl->sampler_seq_configs.size();
    } else {
        cparams.samplers = nullptr;
        cparams.n_samplers = 0;
    }

    // All changes to cparams have to be made before this call; later ones would not reach the
    // context.
    tarn_context * ctx = tarn_init_from_model(model, cparams);
    if (ctx == nullptr) {
        CMN_ERR("failed to create context with model '%s'\n", params.model.path.c_str());
        return;
    }
    pimpl->context = ctx;
    // Priority and thread pools are set only once a context exists, so a failed initialisation
    // leaves the process priority alone.
    set_process_priority(params.cpu_params.priority);
    init_threadpools(ctx, params);
}

// Defined here, where impl is a complete type, so that destroying pimpl can run its destructor.
common_init_result::~common_init_result() = default;

// The accessors hand out borrowed pointers and references: the result keeps ownership, and model()
// and context() may be null.
tarn_model * common_init_result::model() const { return pimpl->model; }
tarn_context * common_init_result::context() const { return pimpl->context; }
const std::vector<common_sampler *> & common_init_result::samplers() const { return pimpl->samplers; }
const std::vector<tarn_sampler_seq_config> & common_init_result::sampler_seq_configs() const {
    return pimpl->sampler_seq_configs;
}
const std::vector<tarn_adapter_lora *> & common_init_result::lora_adapters() const { return pimpl->lora_adapters; }
const common_threadpools & common_init_result::threadpools() const { return pimpl->pools; }

void common_init_result::init_threadpools(tarn_context * ctx, const common_params & params) {
    common_threadpools_init(pimpl->pools, ctx, params);
}

// Runs the tokens once so that the first real request does not pay for first-use allocations.
static void warm_up(common_init_result & res, const common_params & params) {
    tarn_model * model = res.model();
    tarn_context * ctx = res.context();
    const tarn_vocab * vocab = tarn_model_get_vocab(model);
    INIT_LOG(LOG_TRC, "common_init_from_params", "%s",
             "warming up the model with an empty run - please wait ... (--no-warmup to disable)\n");

    std::vector<tarn_token> tokens;
    const tarn_token bos = tarn_vocab_bos(vocab);
    const tarn_token eos = tarn_vocab_eos(vocab);
    // -1 means the vocabulary lacks the token. The run uses BOS and EOS as far as they exist, and
    // token 0 when neither does, so the batch is not empty.
    if (bos != -1) {
        tokens.push_back(bos);
    }
    if (eos != -1) {
        tokens.push_back(eos);
    }
    if (tokens.empty()) {
        tokens.push_back(0);
    }
    // An encoder model processes the tokens first, with 0 as the second argument of tarn_process;
    // the decoder pass below uses 1. The decoder then begins with a single start token, or BOS if
    // the model names none.
    if (tarn_model_has_encoder(model)) {
        auto batch = common_batch_from_tokens(ctx, tokens);
        (void) tarn_process(ctx, 0, batch->get_sub_batch(0, (int32_t) batch->size()));
        tarn_token start = tarn_model_decoder_start_token(model);
        if (start == -1) {
            start = bos;
        }
        tokens = {start};
    }
    if (tarn_model_has_decoder(model)) {
        if (params.n_batch >= 0 && tokens.size() > (size_t) params.n_batch) {
            // With n_batch 1, BOS and EOS shrink to BOS alone.
            tokens.resize((size_t) params.n_batch);
        }
        auto batch = common_batch_from_tokens(ctx, tokens);
        std::vector<float> state;
        batch->fill_missing_state(model, state);
        (void) tarn_process(ctx, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
    }
    // Removes the traces of the run: the memory is emptied, pending work is waited for before the
    // performance counters restart, and the sampler chains return to their initial state.
    tarn_memory_clear(tarn_get_memory(ctx), true);
    tarn_synchronize(ctx);
    tarn_perf_context_reset(ctx);
    for (common_sampler * s : res.samplers()) {
        tarn_sampler_reset(common_sampler_get_chain(s));
    }
}

// The returned pointer is not null even on failure, so callers must check model() and, unless they
// asked for the model only, context().
common_init_result_ptr common_init_from_params(common_params & params, bool model_only) {
    common_init_result_ptr res(new common_init_result(params, model_only));
    tarn_model * model = res->model();
    if (model == nullptr) {
        CMN_ERR("failed to load model '%s'\n", params.model.path.c_str());
        return res;
    }
    if (model_only) {
        return res;
    }
    tarn_context * ctx = res->context();
    if (ctx == nullptr) {
        CMN_ERR("failed to create context with model '%s'\n", params.model.path.c_str());
        return res;
    }

    if (params.ctx_shift && !tarn_memory_can_shift(tarn_get_memory(ctx))) {
        CMN_WRN("%s", "KV cache shifting is not supported for this context, disabling KV cache shifting\n");
        // The option is switched off in the caller's record, so later readers of params see what
        // the context can do.
        params.ctx_shift = false;
    }

    // A context without the asked-for control vectors would serve different outputs than the
    // user configured: such a result has no context.
    if (!params.control_vectors.empty()) {
        const int32_t n_layer = (int32_t) tarn_model_n_layer(model);
        // Bounds of 0 or less mean the full range: for a model with 32 layers, 0 and 0 become 1
        // and 32.
        if (params.control_vector_layer_start <= 0) {
            params.control_vector_layer_start = 1;
        }
        if (params.control_vector_layer_end <= 0) {
            params.control_vector_layer_end = n_layer;
        }
        const common_control_vector cvec = common_control_vector_load(params.control_vectors, n_layer);
        // An n_embd of -1 is treated as a failed load.
        if (cvec.n_embd == -1) {
            tarn_free(res->pimpl->context);
            // Nulling the pointer keeps ~impl from freeing the context a second time. The local
            // ctx is dangling from here on, hence the immediate return; the model stays loaded.
            res->pimpl->context = nullptr;
            return res;
        }
        if (tarn_set_adapter_cvec(ctx, cvec.data.data(), cvec.data.size(), cvec.n_embd,
                                  params.control_vector_layer_start, params.control_vector_layer_end) != 0) {
            CMN_ERR("%s", "failed to apply control vectors\n");
            tarn_free(res->pimpl->context);
            res->pimpl->context = nullptr;
            return res;
        }
    }

    // Rerank problems are reported; the adapters and the warm-up still run, since the context
    // serves other requests as well.
    if (tarn_pooling_type(ctx) == 4 /* rank */) {
        const tarn_vocab * vocab = tarn_model_get_vocab(model);
        if (tarn_vocab_bos(vocab) == -1) {
            CMN_WRN("%s", "vocab does not have a  BOS token, reranking will not work\n");
        }
        if (tarn_vocab_eos(vocab) == -1) {
            // Without EOS, either a SEP token or a rerank template is enough for the milder
            // warning.
            if (tarn_vocab_sep(vocab) == -1 && tarn_model_chat_template(model, "rerank") == nullptr) {
                CMN_WRN("%s",
                        "vocab does not have an EOS token, SEP token, or rerank prompt. Reranking will not work\n");
            } else {
                CMN_WRN("%s", "vocab does not have an EOS token, using SEP token as fallback\n");
            }
        }
    }

    // When this option is set, the adapters stay loaded and reachable through their entries but
    // are not applied to the context.
    if (!params.lora_init_without_apply) {
        common_apply_lora_adapters(ctx, params.lora_adapters);
    }

    // Runs last, so the warm-up already includes the control vectors and any applied adapters.
    if (params.warmup) {
        warm_up(*res, params);
    }
    return res;
}

// Changes process-wide logging only: the shared logger gets prefixes and timestamps, and the
// library's messages go to the common callback. Call it before loading a model if the load
// messages should take that route.
void common_process_init() {
    // UTF-8 console code pages are the Linux default: nothing to switch.
    common_logger_set_prefix(common_logger_instance(), true);
    common_logger_set_timestamps(common_logger_instance(), true);
    tarn_log_set(common_log_library_callback, nullptr);
}
