// Context parameters, their validation and resolution, and the construction of a context.
#include "tarn-context.h"

#include "nabla-backend-reg.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"
#include "sampling/tarn-sampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace {

bool arch_is(const tarn_model & model, std::initializer_list<tarn_arch> archs) {
    return std::find(archs.begin(), archs.end(), model.arch) != archs.end();
}

// Rounds up to a multiple of 256: 1 gives 256, 256 stays, 257 gives 512. Zero stays zero, which
// the n_ctx_seq check in the constructor relies on.
uint32_t pad_256(uint32_t n) { return (n + 255) / 256 * 256; }

// Grows with the logarithm of the context stretch s and is 1 when there is no stretch. For s = 4
// and m = 1 it gives 0.1 * 1.386 + 1 = 1.139.
float yarn_mscale(float s, float m) { return s <= 1.0f ? 1.0f : 0.1f * m * logf(s) + 1.0f; }

// First f32 of a tensor that exists and has data; false otherwise.
bool first_value(const struct nabla_tensor * t, float & out) {
    // A tensor may be absent or have no storage yet. The caller then skips its check instead of
    // reading nothing.
    if (t == nullptr || t->buffer == nullptr || t->data == nullptr) {
        return false;
    }
    // The data may sit in device memory, so it is copied out through the backend and not read
    // through t->data.
    nabla_backend_tensor_get(t, &out, 0, sizeof(float));
    return true;
}

}   // namespace

// Several defaults are markers, not values: the constructor replaces them with the model's own
// settings or with a size derived from other parameters. Keep the markers here and the tests in
// the constructor in step.
struct tarn_context_params tarn_context_default_params(void) {
    tarn_context_params p = {};
    p.n_ctx = 512;
    p.n_batch = 2048;
    p.n_ubatch = 512;
    p.n_seq_max = 1;
    p.n_rs_seq = 0;
    // Zero makes the constructor use n_batch as the limit.
    p.n_outputs_max = 0;
    p.n_outputs_max_per_seq = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    p.ctx_type = TARN_CONTEXT_TYPE_DEFAULT;
    p.rope_scaling_type = -1;
    // For pooling and attention, -1 means that the model's hyperparameters decide.
    p.pooling_type = -1;
    p.attention_type = -1;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_AUTO;
    // A rope base or scale of exactly 0 stands for the trained value.
    p.rope_freq_base = 0.0f;
    p.rope_freq_scale = 0.0f;
    // The YaRN factors use a negative number as the marker because 0 is a valid explicit choice:
    // the constructor tests for >= 0.
    p.yarn_ext_factor = -1.0f;
    p.yarn_attn_factor = -1.0f;
    p.yarn_beta_fast = -1.0f;
    p.yarn_beta_slow = -1.0f;
    p.yarn_orig_ctx = 0;
    p.cb_eval = nullptr;
    p.cb_eval_user_data = nullptr;
    p.type_k = NABLA_TYPE_F16;
    p.type_v = NABLA_TYPE_F16;
    p.moe_cache_size = 0;
    p.moe_cache_cpu_share = 0.0f;
    p.abort_callback = nullptr;
    p.abort_callback_data = nullptr;
    p.embeddings = false;
    p.offload_kqv = true;
    p.no_perf = true;
    p.op_offload = true;
    p.swa_full = true;
    p.kv_unified = false;
    p.samplers = nullptr;
    p.n_samplers = 0;
    p.ctx_other = nullptr;
    return p;
}

// Resolves the parameters into cparams first, then builds backends, output buffer, memory module
// and scheduler, each step using what earlier ones settled. Errors are thrown. The destructor does
// not run for a context whose constructor throws, so cleanup then rests on the destructors of the
// members already built.
tarn_context::tarn_context(const tarn_model & model_ref, tarn_context_params params) : model(&model_ref) {
    const tarn_model & m = model_ref;
    const tarn_hparams & hp = m.hparams;
    const char * tag = "tarn_context";

    // 1. members and the batch allocator
    // deepseek41 takes mixed micro-batches: its embedding rows are kept out of the Engram blocks
    const bool allow_mixed = params.ctx_type == TARN_CONTEXT_TYPE_DEFAULT &&
                             !arch_is(m, {LLM_ARCH_GEMMA4_ASSISTANT, LLM_ARCH_DEEPSEEK4, LLM_ARCH_GRANITESWITCH,
                                          LLM_ARCH_COGVLM, LLM_ARCH_EAGLE3, LLM_ARCH_DFLASH, LLM_ARCH_INKLING,
                                          LLM_ARCH_LIMITE, LLM_ARCH_INKLING2, LLM_ARCH_INKLING2_LOOP});
    balloc = std::make_unique<tarn_batch_allocr>(hp.n_pos_per_embd(), allow_mixed);
    TARN_LOG_INFO("%s: constructing tarn_context\n", tag);
    t_start_us = m.t_start_us;
    t_load_us = m.t_load_us;

    // 2. sequences
    cparams.n_seq_max = std::max(1u, params.n_seq_max);
    if (cparams.n_seq_max > TARN_MAX_SEQ) {
        throw std::runtime_error("n_seq_max must be <= " + std::to_string(TARN_MAX_SEQ));
    }

    // 3. recurrent rollback snapshots
    cparams.n_rs_seq = params.n_rs_seq;
    if (cparams.n_rs_seq != 0) {
        const bool supported =
            arch_is(m, {LLM_ARCH_QWEN35, LLM_ARCH_QWEN35MOE, LLM_ARCH_CLOVER_MOE, LLM_ARCH_QWEN4EXP, LLM_ARCH_DEEPSEEK4,
                        LLM_ARCH_DEEPSEEK41, LLM_ARCH_NEMOTRON_H, LLM_ARCH_NEMOTRON_H_MOE, LLM_ARCH_BAILINGMOE3,
                        LLM_ARCH_LFM2, LLM_ARCH_LFM2MOE, LLM_ARCH_LFM3, LLM_ARCH_KIMI_K3, LLM_ARCH_KIMI_K31,
                        LLM_ARCH_GLM5_NEXT, LLM_ARCH_INKLING2, LLM_ARCH_INKLING2_LOOP});
        // Tests the model's own causal_attn, since cparams.causal_attn is not set until step 8. An
        // unsupported request is lowered to 0 and does not stop construction. Step 10 can lower
        // the value once more.
        if (!supported || !hp.causal_attn) {
            TARN_LOG_DEBUG("%s: n_rs_seq=%u requested but model does not support recurrent partial rollback; "
                           "clamping to 0\n",
                           tag, cparams.n_rs_seq);
            cparams.n_rs_seq = 0;
        }
    }

    // 4. plain copies
    cparams.n_threads = params.n_threads;
    cparams.n_threads_batch = params.n_threads_batch;
    // The fallback from the model may itself be negative. Step 6 settles that case for
    // yarn_ext_factor, once the rope scaling type is known.
    cparams.yarn_ext_factor = params.yarn_ext_factor >= 0.0f ? params.yarn_ext_factor : hp.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor >= 0.0f ? params.yarn_attn_factor : hp.yarn_attn_factor;
    cparams.yarn_beta_fast = params.yarn_beta_fast >= 0.0f ? params.yarn_beta_fast : hp.yarn_beta_fast;
    cparams.yarn_beta_slow = params.yarn_beta_slow >= 0.0f ? params.yarn_beta_slow : hp.yarn_beta_slow;
    cparams.embeddings = params.embeddings;
    cparams.offload_kqv = params.offload_kqv;
    cparams.no_perf = params.no_perf;
    cparams.embeddings_nextn = false;
    cparams.embeddings_nextn_masked = false;
    // Both tables get one entry more than there are layers, so index n_layer() is valid too: 33
    // entries for 32 layers.
    cparams.embd_layer_inp.assign(hp.n_layer() + 1, false);
    embd_layer_inp.assign(hp.n_layer() + 1, {});
    cparams.embd_layer_inp_dev = false;
    cparams.embeddings_nextn_dev = false;
    cparams.ctx_type = params.ctx_type;
    cparams.rope_scaling_type = params.rope_scaling_type;
    cparams.pooling_type = params.pooling_type;
    // Not yet padded. Step 10 limits n_batch by this raw value and step 14 pads it, so a causal
    // context asked for 500 cells gets n_batch of at most 500 but n_ctx = 512.
    cparams.n_ctx = params.n_ctx != 0 ? params.n_ctx : hp.n_ctx_train;
    cparams.rope_freq_base = params.rope_freq_base == 0.0f ? hp.freq_base_train : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hp.freq_scale_train : params.rope_freq_scale;
    // The first nonzero value wins: the caller's, the model's YaRN original length, then the
    // training length.
    cparams.n_ctx_orig_yarn = params.yarn_orig_ctx != 0 ? params.yarn_orig_ctx
                              : hp.n_ctx_orig_yarn != 0 ? hp.n_ctx_orig_yarn
                                                        : hp.n_ctx_train;
    cparams.cb_eval = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;

    // 5. links to a target context
    if (m.arch == LLM_ARCH_GEMMA4_ASSISTANT) {
        // This architecture cannot go on without a target: step 8 reads the target's flash
        // attention setting through this pointer without testing it again.
        if (params.ctx_other == nullptr) {
            throw std::runtime_error(
                "Gemma4Assistant requires ctx_other to be set (this warning is normal during memory fitting)");
        }
        cparams.ctx_other = params.ctx_other;
    } else if (m.arch == LLM_ARCH_EAGLE3 || m.arch == LLM_ARCH_DFLASH) {
        // These drafts need the target only when they lack their own token embedding or output
        // tensor.
        if (m.tok_embd == nullptr || m.output == nullptr) {
            if (params.ctx_other == nullptr) {
                throw std::runtime_error(
                    std::string(tarn_arch_name(m.arch)) +
                    " requires ctx_other to be set (this warning is normal during memory fitting)");
            }
            cparams.ctx_other = params.ctx_other;
        } else if (m.arch == LLM_ARCH_DFLASH) {
            // Optional here, so it may be null. An Eagle3 model with both tensors does not take
            // the target at all.
            cparams.ctx_other = params.ctx_other;
        }
    } else if (m.arch == LLM_ARCH_QWEN4EXP && !hp.vocab_only && (m.tok_embd == nullptr || m.output == nullptr)) {
        const tarn_context * other = params.ctx_other;
        const tarn_model * target = other != nullptr ? other->model : nullptr;
        // The order of the tests matters, as target is null without ctx_other. Equal embedding
        // width and vocabulary size are required because the head has to work with the target's
        // token_embd and output in place of its own.
        const bool valid = params.ctx_type == TARN_CONTEXT_TYPE_MTP && target != nullptr &&
                           target->tok_embd != nullptr && target->output != nullptr &&
                           target->hparams.n_embd == hp.n_embd &&
                           tarn_vocab_n_tokens(&target->vocab) == tarn_vocab_n_tokens(&m.vocab);
        if (!valid) {
            throw std::runtime_error(std::string(tarn_arch_name(m.arch)) +
                                     " head without token_embd/output only works as an MTP draft (--spec-type "
                                     "draft-mtp) of a matching target (this warning is normal during memory fitting)");
        }
        cparams.ctx_other = params.ctx_other;
        cparams.mtp_target = target;
    }

    // 6. rope and YaRN
    if (cparams.rope_scaling_type == TARN_ROPE_SCALING_TYPE_UNSPECIFIED) {
        cparams.rope_scaling_type = hp.rope_scaling_type_train;
    }
    // Has to follow the fallback above, so that a type of NONE taken from the model also resets
    // the scale. It overrides an explicit rope_freq_scale as well.
    if (cparams.rope_scaling_type == TARN_ROPE_SCALING_TYPE_NONE) {
        cparams.rope_freq_scale = 1.0f;
    }
    // Still negative means that neither caller nor model chose: full extrapolation for YaRN, none
    // for the other types.
    if (cparams.yarn_ext_factor < 0.0f) {
        cparams.yarn_ext_factor = cparams.rope_scaling_type == TARN_ROPE_SCALING_TYPE_YARN ? 1.0f : 0.0f;
    }
    // With a nonzero extrapolation factor, the attention factor is computed anew and the value
    // copied in step 4 is overwritten, including one given by the caller.
    if (cparams.yarn_ext_factor != 0.0f) {
        // The frequency scale is the inverse of the context stretch: 0.25 gives a factor of 4.
        const float factor = 1.0f / cparams.rope_freq_scale;
        if (hp.rope_yarn_log_mul == 0.0f) {
            cparams.yarn_attn_factor = yarn_mscale(factor, 1.0f);
        } else {
            // Only DeepSeek2 uses its own multiplier above the line too, which makes the ratio
            // below 1. With another architecture, factor 4 and rope_yarn_log_mul 0.5, the ratio is
            // 1.139 / 1.069 = 1.065.
            const float mul =
                m.arch == LLM_ARCH_DEEPSEEK2 && hp.rope_yarn_log_mul != 1.0f ? hp.rope_yarn_log_mul : 1.0f;
            cparams.yarn_attn_factor = yarn_mscale(factor, mul) / yarn_mscale(factor, hp.rope_yarn_log_mul);
            TARN_LOG_WARN("%s: setting new yarn_attn_factor = %.4f (mscale == %.1f, mscale_all_dim = %.1f)\n", tag,
                          cparams.yarn_attn_factor, mul, hp.rope_yarn_log_mul);
        }
        // Divides the standard YaRN magnitude back out. With rope_yarn_log_mul 0 and factor 4 this
        // is 1.139 / 1.139 = 1, so the two steps cancel. In the 1.065 example it leaves 0.935.
        cparams.yarn_attn_factor *= 1.0f / (1.0f + 0.1f * logf(factor));
    }
    // Applied whether or not the YaRN branch ran.
    cparams.yarn_attn_factor *= hp.rope_attn_factor;

    // 7. pooling
    if (cparams.pooling_type == -1) {
        cparams.pooling_type = hp.pooling_type == -1 ? 0 : hp.pooling_type;
    }

    // 8. attention
    cparams.causal_attn = params.attention_type == -1 ? hp.causal_attn : params.attention_type == 0;
    // AUTO counts as on for now, and auto_fa marks the value as still open.
    cparams.flash_attn = params.flash_attn_type != TARN_FLASH_ATTN_TYPE_DISABLED;
    cparams.auto_fa = params.flash_attn_type == TARN_FLASH_ATTN_TYPE_AUTO;
    // The KV cache is shared with the target context, so both must use the same flash attention
    // setting. The target's choice wins and is no longer open, and a warning appears only if the
    // caller explicitly asked for something else.
    if (m.arch == LLM_ARCH_GEMMA4_ASSISTANT) {
        const bool shared = cparams.ctx_other->cparams.flash_attn;
        if (params.flash_attn_type != TARN_FLASH_ATTN_TYPE_AUTO && cparams.flash_attn != shared) {
            TARN_LOG_WARN("%s: flash_attn = %d does not match the context the KV cache is shared with, using %d\n", tag,
                          (int) cparams.flash_attn, (int) shared);
        }
        cparams.flash_attn = shared;
        cparams.auto_fa = false;
    }

    // 9. fused operations, resolved at the first reservation
    cparams.fused_hc_pre = true;
    cparams.fused_hc_comb = true;
    cparams.fused_hc_post = true;
    cparams.auto_fused_hc = true;
    cparams.fused_topk_mask = true;
    // Left open only for models that have an indexer top-k.
    cparams.auto_fused_topk_mask = hp.indexer_top_k != 0;

    // 10. sizes
    cparams.n_batch = cparams.causal_attn ? std::min(cparams.n_ctx, params.n_batch) : params.n_batch;
    // Zero means as large as the requested n_batch, and the resolved n_batch is the upper limit.
    // With n_ctx 512, n_batch 2048 and n_ubatch 0, a causal context ends with 512 for both.
    cparams.n_ubatch = std::min(params.n_ubatch != 0 ? params.n_ubatch : params.n_batch, cparams.n_batch);
    // A model with an encoder gets room for a full batch of outputs, even if the caller set a
    // lower limit.
    cparams.n_outputs_max =
        params.n_outputs_max == 0 || tarn_model_has_encoder(&m) ? cparams.n_batch : params.n_outputs_max;
    cparams.n_outputs_max_per_seq = params.n_outputs_max_per_seq == 0
                                        ? cparams.n_outputs_max
                                        : std::min(params.n_outputs_max_per_seq, cparams.n_outputs_max);

    // A split that keeps n_rs_seq + 1 tokens back needs micro-batches longer than that; otherwise
    // every decode of a recurrent memory would stop on the split's assertion.
    if (cparams.n_rs_seq != 0 && cparams.n_rs_seq + 1 >= cparams.n_ubatch) {
        // Subtracting 2 gives the largest value that passes the test above. With n_ubatch = 8, a
        // request for 8 becomes 6, and 6 + 1 < 8 holds. With n_ubatch of 2 or less nothing fits,
        // so rollback is turned off.
        const uint32_t clamped = cparams.n_ubatch > 2 ? cparams.n_ubatch - 2 : 0;
        TARN_LOG_WARN("%s: n_rs_seq=%u needs n_ubatch > n_rs_seq + 1 (n_ubatch = %u); clamping to %u\n", tag,
                      cparams.n_rs_seq, cparams.n_ubatch, clamped);
        cparams.n_rs_seq = clamped;
    }

    // 11. backend samplers
    for (size_t i = 0; i < params.n_samplers; i++) {
        // Runs after step 10 because set_sampler hands n_outputs_max_per_seq to the sampler's
        // backend_init.
        const tarn_sampler_seq_config & sc = params.samplers[i];
        tarn_sampler * chain = tarn_sampler_chain_get(sc.sampler, -1);
        if (chain == nullptr) {
            throw std::runtime_error("the backend samplers must be of type tarn_sampler_chain");
        }
        // A false result is not an error: that sequence just has no backend sampler. Only a
        // sampler that is not a chain stops construction.
        if (set_sampler(sc.seq_id, sc.sampler)) {
            TARN_LOG_INFO("%s: setting backend sampler for seq_id %d (n = %d)\n", tag, sc.seq_id,
                          tarn_sampler_chain_n(chain));
        }
    }

    // 12.
    cparams.op_offload = params.op_offload;
    cparams.kv_unified = params.kv_unified;
    // Must come before step 13, which copies kv_unified into auto_kv_rows, and before step 14,
    // which sizes the sequences by it. A single sequence needs no change.
    if (m.arch == LLM_ARCH_HY_V4_FLASH && !cparams.kv_unified && cparams.n_seq_max > 1) {
        TARN_LOG_WARN("%s: %s needs a unified KV cache, the sequences share n_ctx\n", tag, tarn_arch_name(m.arch));
        cparams.kv_unified = true;
    }
    cparams.moe_cache_size = params.moe_cache_size;
    cparams.moe_cache_cpu_share = params.moe_cache_cpu_share;

    // 13. environment
    if (getenv("TARN_KV_ROWS_DISABLE") != nullptr) {
        TARN_LOG_INFO("%s: TARN_KV_ROWS_DISABLE set, disabling kv_rows\n", tag);
        // The mere presence of the variable counts, so setting it to 0 disables kv_rows too. The
        // two variables read below go by their numeric value instead.
        cparams.auto_kv_rows = false;
    } else {
        cparams.auto_kv_rows = cparams.kv_unified;
    }
    // Overrides the choice above, whatever the environment and kv_unified say.
    if (m.arch == LLM_ARCH_INKLING) {
        cparams.auto_kv_rows = false;
    }
    cparams.kv_rows = false;
    cparams.pipeline_parallel = false;
    if (const char * env = getenv("TARN_GRAPH_REUSE_DISABLE")) {
        graph_reuse_disable = atoi(env) != 0;
        if (graph_reuse_disable) {
            TARN_LOG_WARN("%s: graph reuse disabled\n", tag);
        }
    }
    {
        const char * env = getenv("TARN_MOE_RANDOM_ROUTING");
        cparams.moe_random_routing = env != nullptr && atoi(env) != 0;
        // The flag is set for any model, but the warning appears only where there are experts to
        // route.
        if (cparams.moe_random_routing && hp.n_expert > 0) {
            TARN_LOG_WARN("%s: MoE random routing enabled - the output is not valid, use for benchmarks only\n", tag);
        }
    }

    // 14. context sizes
    cparams.n_ctx = pad_256(cparams.n_ctx);
    // In a unified cache the sequences draw on one pool, so a single sequence may fill the whole
    // context.
    if (cparams.kv_unified) {
        cparams.n_ctx_seq = cparams.n_ctx;
    } else {
        // Each sequence gets an equal share, padded by itself. For n_ctx 512 and 3 sequences, 512
        // / 3 = 170 becomes 256.
        cparams.n_ctx_seq = pad_256(cparams.n_ctx / cparams.n_seq_max);
        // The division gives 0 when there are more sequences than cells, and padding does not
        // change that.
        if (cparams.n_ctx_seq == 0) {
            throw std::runtime_error("n_ctx_seq == 0");
        }
        // Keeps n_ctx equal to the sum of the shares. In the example above 256 * 3 = 768, so the
        // total grows from 512 to 768.
        if (cparams.n_ctx_seq * cparams.n_seq_max != cparams.n_ctx) {
            cparams.n_ctx = cparams.n_ctx_seq * cparams.n_seq_max;
            TARN_LOG_WARN("%s: n_ctx is not divisible by n_seq_max - rounding down to %u\n", tag, cparams.n_ctx);
        }
    }

    // 15. summary
    TARN_LOG_INFO("%s: n_seq_max             = %u\n", tag, cparams.n_seq_max);
    TARN_LOG_INFO("%s: n_ctx                 = %u\n", tag, cparams.n_ctx);
    TARN_LOG_INFO("%s: n_ctx_seq             = %u\n", tag, cparams.n_ctx_seq);
    TARN_LOG_INFO("%s: n_batch               = %u\n", tag, cparams.n_batch);
    TARN_LOG_INFO("%s: n_ubatch              = %u\n", tag, cparams.n_ubatch);
    TARN_LOG_INFO("%s: causal_attn           = %d\n", tag, (int) cparams.causal_attn);
    // Prints the type from params, so AUTO shows as requested and not as cparams.flash_attn
    // currently holds it.
    TARN_LOG_INFO("%s: flash_attn            = %s\n", tag, tarn_flash_attn_type_name(params.flash_attn_type));
    TARN_LOG_INFO("%s: kv_unified            = %s\n", tag, cparams.kv_unified ? "true" : "false");
    TARN_LOG_INFO("%s: freq_base             = %.1f\n", tag, cparams.rope_freq_base);
    TARN_LOG_INFO("%s: freq_scale            = %g\n", tag, cparams.rope_freq_scale);
    TARN_LOG_INFO("%s: n_rs_seq              = %u\n", tag, cparams.n_rs_seq);
    TARN_LOG_INFO("%s: n_outputs_max         = %u\n", tag, cparams.n_outputs_max);
    TARN_LOG_INFO("%s: n_outputs_max_per_seq = %u\n", tag, cparams.n_outputs_max_per_seq);
    if (cparams.n_ctx_seq < hp.n_ctx_train) {
        TARN_LOG_INFO("%s: n_ctx_seq (%u) < n_ctx_train (%u) -- the full capacity of the model will not be utilized\n",
                      tag, cparams.n_ctx_seq, hp.n_ctx_train);
    } else if (cparams.n_ctx_seq > hp.n_ctx_train) {
        TARN_LOG_WARN("%s: n_ctx_seq (%u) > n_ctx_train (%u) -- possible training context overflow\n", tag,
                      cparams.n_ctx_seq, hp.n_ctx_train);
    }

    // 16. graph results
    {
        const uint32_t max_nodes = graph_max_nodes();
        gf_res_prev[0] = std::make_unique<llm_graph_result>(max_nodes);
        gf_res_prev[1] = std::make_unique<llm_graph_result>(max_nodes);
        gf_res_reserve = std::make_unique<llm_graph_result>(max_nodes);
    }

    // A vocabulary-only model gets no backends, scheduler, output buffer or memory module. Code
    // that uses these members has to allow for their being empty, as the destructor does for sched
    // and the state functions do for memory.
    if (!hp.vocab_only) {
        // 18. backends
        auto add_backend = [this](nabla_backend_dev_t dev) {
            nabla_backend_t backend = nabla_backend_dev_init(dev, nullptr);
            if (backend == nullptr) {
                throw std::runtime_error(tarn_format("failed to initialize %s backend", nabla_backend_dev_name(dev)));
            }
            // backends takes ownership, so a later throw in this constructor still releases the
            // backend.
            backends.emplace_back(backend);
        };
        auto has_backend_on = [this](nabla_backend_dev_t dev) {
            for (const auto & b : backends) {
                if (nabla_backend_get_device(b.get()) == dev) {
                    return true;
                }
            }
            return false;
        };
        for (const tarn_model_device & d : m.devices) {
            add_backend(d.dev);
        }
        // The target's memory is handed to this context in step 21 and can live on devices that
        // this model does not use. They need a backend here too, and the comparison avoids a
        // second one for a shared device.
        if (cparams.ctx_other != nullptr) {
            for (const tarn_model_device & d : cparams.ctx_other->model->devices) {
                bool used = false;
                for (const tarn_model_device & own : m.devices) {
                    used = used || own.dev == d.dev;
                }
                if (!used) {
                    add_backend(d.dev);
                }
            }
        }
        if (cparams.mtp_target != nullptr) {
            for (const tarn_model_device & d : cparams.mtp_target->devices) {
                // Compares with the backends added so far, including those the ctx_other loop just
                // added, so a device is not given two.
                if (!has_backend_on(d.dev)) {
                    add_backend(d.dev);
                }
            }
        }
        for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
            nabla_backend_dev_t dev = nabla_backend_dev_get(i);
            if (nabla_backend_dev_type(dev) == NABLA_BACKEND_DEVICE_TYPE_ACCEL) {
                add_backend(dev);
            }
        }
        // The CPU backend goes in last, behind the model's devices and the accelerators.
        // backend_cpu is a plain alias, and the entry in backends owns it.
        backend_cpu = nabla_backend_init_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (backend_cpu == nullptr) {
            throw std::runtime_error("failed to initialize CPU backend");
        }
        backends.emplace_back(backend_cpu);

        // 19. thread-count setters and the abort callback
        for (const auto & b : backends) {
            nabla_backend_dev_t dev = nabla_backend_get_device(b.get());
            nabla_backend_reg_t reg = dev != nullptr ? nabla_backend_dev_backend_reg(dev) : nullptr;
            if (reg == nullptr) {
                continue;
            }
            // The setter is looked up by name because a backend need not offer one. Those without
            // it are left out of set_n_threads_fns.
            auto fn =
                (nabla_backend_set_n_threads_t) nabla_backend_reg_get_proc_address(reg, "nabla_backend_set_n_threads");
            if (fn != nullptr) {
                set_n_threads_fns.emplace_back(b.get(), fn);
            }
        }
        TARN_LOG_DEBUG("%s: call\n", "set_abort_callback");
        // Stored in the context as well as passed to each backend whose registry exports a setter.
        // The rest are skipped silently.
        abort_callback = params.abort_callback;
        abort_callback_data = params.abort_callback_data;
        for (const auto & b : backends) {
            nabla_backend_dev_t dev = nabla_backend_get_device(b.get());
            nabla_backend_reg_t reg = dev != nullptr ? nabla_backend_dev_backend_reg(dev) : nullptr;
            if (reg == nullptr) {
                continue;
            }
            auto fn = (nabla_backend_set_abort_callback_t) nabla_backend_reg_get_proc_address(
                reg, "nabla_backend_set_abort_callback");
            if (fn != nullptr) {
                fn(b.get(), abort_callback, abort_callback_data);
            }
        }

        // 20. output buffer
        if (output_reserve((int32_t) params.n_seq_max) < params.n_seq_max) {
            throw std::runtime_error("failed to reserve initial output buffer");
        }
        TARN_LOG_INFO("%s: %10s  output buffer size = %8.2f MiB\n", tag, nabla_backend_buffer_name(buf_output.get()),
                      nabla_backend_buffer_get_size(buf_output.get()) / 1024.0 / 1024.0);

        // 21. memory module
        tarn_memory_params mparams;
        mparams.type_k = params.type_k;
        mparams.type_v = params.type_v;
        mparams.swa_full = params.swa_full;
        mparams.ctx_type = params.ctx_type;
        // A borrowed pointer: ctx_other keeps ownership of its memory module, so the target has to
        // outlive its use here.
        mparams.mem_shared = cparams.ctx_other != nullptr ? cparams.ctx_other->memory.get() : nullptr;
        mparams.no_alloc = tarn_model_is_no_alloc(&m);
        // Comes after step 14, because the module is created from cparams and needs the final
        // context sizes.
        memory.reset(tarn_model_create_memory(&m, mparams, cparams));

        // 22. backend lists
        TARN_LOG_DEBUG("%s: enumerating backends\n", tag);
        for (const auto & b : backends) {
            nabla_backend_t backend = b.get();
            nabla_backend_buffer_type_t buft = nabla_backend_get_default_buffer_type(backend);
            nabla_backend_dev_t dev = nabla_backend_get_device(backend);
            // With a device present, the CPU backend uses the host buffer type of the first device
            // if that device offers one, and its own default otherwise.
            if (dev != nullptr && nabla_backend_dev_type(dev) == NABLA_BACKEND_DEVICE_TYPE_CPU && !m.devices.empty()) {
                nabla_backend_buffer_type_t host = nabla_backend_dev_host_buffer_type(m.devices[0].dev);
                if (host != nullptr) {
                    buft = host;
                }
            }
            // The three lists are parallel: index i means the same backend in each, so they must
            // grow together.
            backend_ptrs.push_back(backend);
            backend_buft.push_back(buft);
            backend_buf_exp_size.push_back(0);
        }
        TARN_LOG_DEBUG("%s: backend_ptrs.size() = %zu\n", tag, backend_ptrs.size());

        // 23. pipeline parallelism
        bool pp = m.devices.size() >= 2 && tarn_model_n_gpu_layers(&m) > (int32_t) hp.n_layer() &&
                  m.params.split_mode == TARN_SPLIT_MODE_LAYER && cparams.offload_kqv &&
                  !tarn_model_has_tensor_overrides(&m) && cparams.moe_cache_size == 0;
        // Reached with pp true only for a model split by layer over two or more devices with more
        // GPU layers than n_layer(), so 33 or more for 32 layers. The loop then clears pp at the
        // first device backend that lacks async or events.
        for (size_t i = 0; pp && i < backend_ptrs.size(); i++) {
            nabla_backend_dev_t dev = nabla_backend_get_device(backend_ptrs[i]);
            if (dev == nullptr || nabla_backend_dev_type(dev) == NABLA_BACKEND_DEVICE_TYPE_CPU) {
                continue;
            }
            nabla_backend_dev_props props = {};
            nabla_backend_dev_get_props(dev, &props);
            pp = props.caps.async && props.caps.events;
        }
        cparams.pipeline_parallel = pp;
        if (pp) {
            TARN_LOG_INFO("%s: pipeline parallelism enabled\n", tag);
        }

        // 24. expert cache
        if (cparams.moe_cache_size > 0) {
            // Needs the lists from step 22, and runs before sched_reserve so that the cache exists
            // when the worst-case graphs are built.
            moe_cache_create();
        }

        // 25. scheduler and worst-case graphs
        sched_reserve();

        // 26.
        if (!cparams.flash_attn && nabla_is_quantized(params.type_v)) {
            // tarn_init_from_model refuses an explicit DISABLED, but flash attention can also be
            // off because a Gemma4 assistant took the setting from its target. Testing after
            // sched_reserve covers the final value.
            throw std::runtime_error("quantized V cache was requested, but this requires Flash Attention");
        }
    }

    // 27. candidate token ids
    const int32_t n_vocab = tarn_vocab_n_tokens(&m.vocab);
    // A vocabulary size of zero or less leaves the table empty. Otherwise entry i holds token id
    // i.
    sampling_token_ids.resize(n_vocab > 0 ? n_vocab : 0);
    for (int32_t i = 0; i < n_vocab; i++) {
        sampling_token_ids[i] = i;
    }
}

// Waits for the scheduler first, then releases graph results, scheduler and output buffer in that
// order. A vocabulary-only context has no scheduler to wait for. The backends are not reset here,
// so they outlive this body and are still valid while the scheduler and the expert cache go away.
tarn_context::~tarn_context() {
    // queued compute may still write into the output buffer and read graph tensors
    if (sched) {
        nabla_backend_sched_synchronize(sched.get());
    }
    gf_res_last = nullptr;
    gf_res_prev[0].reset();
    gf_res_prev[1].reset();
    gf_res_reserve.reset();
    sched.reset();
    buf_output.reset();
    moe_cache = nullptr;
    moe_cache_owner.reset();
}

// moe_cache is a plain alias of moe_cache_owner. It is cleared first so that, if building the new
// cache throws, it does not point to a cache being replaced.
void tarn_context::moe_cache_create() {
    moe_cache = nullptr;
    moe_cache_owner =
        std::make_unique<tarn_moe_cache>(*model, tarn_model_is_no_alloc(model), backend_ptrs, backend_buft,
                                         cparams.moe_cache_size, cparams.moe_cache_cpu_share);
    moe_cache = moe_cache_owner.get();
}

// Returns true when the sampler was attached or removed, and false when this sequence must be
// sampled on the CPU. The map holds a bare pointer, so the caller keeps ownership and must keep
// the sampler alive while it is attached.
bool tarn_context::set_sampler(tarn_seq_id seq_id, tarn_sampler * sampler) {
    const char * tag = "set_sampler";
    if (sampler == nullptr) {
        // Nothing was attached, so the graphs stay as they are and no new reservation is
        // requested.
        if (samplers.find(seq_id) == samplers.end()) {
            return true;
        }
        TARN_LOG_DEBUG("%s: seq_id = %d, sampler = %p\n", tag, seq_id, (void *) sampler);
        samplers.erase(seq_id);
        // The reserved graphs were sized with the old set of samplers, so the scheduler has to
        // reserve again.
        sched_need_reserve = true;
        return true;
    }

    TARN_LOG_DEBUG("%s: seq_id = %d, sampler = %p\n", tag, seq_id, (void *) sampler);
    if (model->params.split_mode == TARN_SPLIT_MODE_TENSOR) {
        // Static, so the warning appears once per process and not once per context or sequence.
        static bool warned = false;
        if (!warned) {
            warned = true;
            TARN_LOG_WARN("%s: backend sampling not supported with SPLIT_MODE_TENSOR; using CPU\n", tag);
        }
        // Drops a sampler attached earlier, so that the sequence does not keep using it after the
        // caller asked for another.
        samplers.erase(seq_id);
        return false;
    }

    tarn_sampler * chain = tarn_sampler_chain_get(sampler, -1);
    // All three are needed: a chain, a backend_init hook and at least one sampler in the chain. An
    // empty chain takes the CPU path below.
    if (chain != nullptr && sampler->iface->backend_init != nullptr && tarn_sampler_chain_n(chain) > 0) {
        nabla_backend_dev_t dev = tarn_model_dev_output(model);
        // The sampler works on the model's output, so its tensors go on the output device, or in
        // CPU memory when there is none.
        nabla_backend_buffer_type_t buft =
            dev != nullptr ? nabla_backend_dev_buffer_type(dev) : nabla_backend_cpu_buffer_type();
        sampler->iface->backend_init(sampler, buft, cparams.n_outputs_max_per_seq);
        samplers[seq_id] = sampler;
        sched_need_reserve = true;
        return true;
    }

    TARN_LOG_WARN("%s: sampler '%s' for seq_id = %d, cannot be offloaded to the backend\n", tag,
                  tarn_sampler_get_name(sampler), seq_id);
    samplers.erase(seq_id);
    return false;
}

// Checks the combinations that the constructor does not check and settles some AUTO choices.
// params is a copy, so changes to it do not reach the caller. Returns null after a logged message
// when a combination is refused or construction throws.
struct tarn_context * tarn_init_from_model(struct tarn_model * model, struct tarn_context_params params) {
    if (model == nullptr) {
        TARN_LOG_ERROR("%s: model cannot be NULL\n", __func__);
        return nullptr;
    }
    const tarn_hparams & hp = model->hparams;

    // One of them may be zero as far as this check goes: the constructor replaces a zero n_ubatch
    // with n_batch.
    if (params.n_batch == 0 && params.n_ubatch == 0) {
        TARN_LOG_ERROR("%s: n_batch and n_ubatch cannot both be zero\n", __func__);
        return nullptr;
    }
    // The constructor replaces a zero n_ctx with n_ctx_train, so one of the two has to give a
    // size.
    if (params.n_ctx == 0 && hp.n_ctx_train == 0) {
        TARN_LOG_ERROR("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", __func__);
        return nullptr;
    }
    // Comes before the split-mode and V cache checks, which read the changed type. Grok with
    // SPLIT_MODE_TENSOR or a quantized V cache is therefore refused below.
    if (params.flash_attn_type != TARN_FLASH_ATTN_TYPE_DISABLED && model->arch == LLM_ARCH_GROK) {
        TARN_LOG_WARN("%s: flash_attn is not compatible with Grok - forcing off\n", __func__);
        params.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    }
    if (model->params.split_mode == TARN_SPLIT_MODE_TENSOR) {
        if (params.flash_attn_type == TARN_FLASH_ATTN_TYPE_AUTO) {
            TARN_LOG_INFO("%s: enabling flash_attn since it is required for SPLIT_MODE_TENSOR\n", __func__);
            params.flash_attn_type = TARN_FLASH_ATTN_TYPE_ENABLED;
        }
        if (params.flash_attn_type == TARN_FLASH_ATTN_TYPE_DISABLED) {
            TARN_LOG_ERROR("%s: SPLIT_MODE_TENSOR requires flash_attn to be enabled\n", __func__);
            return nullptr;
        }
        if (tarn_model_n_devices(model) == 1) {
            TARN_LOG_WARN("%s: SPLIT_MODE_TENSOR being used for a single device is not recommended\n", __func__);
        }
    }
    if ((hp.is_mla() || arch_is(*model, {LLM_ARCH_DEEPSEEK4, LLM_ARCH_DEEPSEEK41})) && params.type_k != params.type_v) {
        TARN_LOG_ERROR("%s: model does not support different K (%s) and V (%s) cache types\n", __func__,
                       nabla_type_name(params.type_k), nabla_type_name(params.type_v));
        return nullptr;
    }
    if (model->arch == LLM_ARCH_INKLING && nabla_is_quantized(params.type_v)) {
        TARN_LOG_ERROR("%s: model does not support a quantized V cache (%s)\n", __func__,
                       nabla_type_name(params.type_v));
        return nullptr;
    }
    // Some architectures are refused outright. For the rest, the cache scales stored in the model
    // are examined before a context is built.
    if (params.type_k == NABLA_TYPE_F8_E4M3 || params.type_v == NABLA_TYPE_F8_E4M3) {
        if (hp.is_mla() ||
            arch_is(*model, {LLM_ARCH_QWEN4EXP, LLM_ARCH_DEEPSEEK32, LLM_ARCH_DEEPSEEK4, LLM_ARCH_DEEPSEEK41,
                             LLM_ARCH_GLM_DSA, LLM_ARCH_DOTS3NOTE, LLM_ARCH_HY_V4, LLM_ARCH_MISTRAL_LARGE4,
                             LLM_ARCH_GLM5_NEXT, LLM_ARCH_MINIMAX_M3, LLM_ARCH_DFLASH})) {
            TARN_LOG_ERROR("%s: FP8 cache is not supported for architecture '%s'\n", __func__,
                           tarn_arch_name(model->arch));
            return nullptr;
        }
        for (uint32_t il = 0; il < model->layers.size(); il++) {
            // A layer that reuses another layer's cache has no scales of its own to check, as the
            // source layer is examined on its own turn.
            if (hp.kv_source(il) != il) {
                continue;
            }
            for (const struct nabla_tensor * t : {model->layers[il].k_scale, model->layers[il].v_scale}) {
                float v = 0.0f;
                // A missing scale, or one without data, passes. A present one is refused if its
                // first value is 0, infinite or NaN.
                if (first_value(t, v) && (!std::isfinite(v) || v == 0.0f)) {
                    TARN_LOG_ERROR("%s: FP8 cache scale '%s' must be finite and nonzero\n", __func__, t->name);
                    return nullptr;
                }
            }
        }
    }
    if (nabla_is_quantized(params.type_v)) {
        if (params.flash_attn_type == TARN_FLASH_ATTN_TYPE_AUTO) {
            TARN_LOG_INFO("%s: enabling flash_attn since it is required for quantized V cache\n", __func__);
            // With AUTO settled here, the reservation has no open choice that could turn flash
            // attention off under a quantized V cache.
            params.flash_attn_type = TARN_FLASH_ATTN_TYPE_ENABLED;
        } else if (params.flash_attn_type == TARN_FLASH_ATTN_TYPE_DISABLED) {
            TARN_LOG_ERROR("%s: quantized V cache requires flash_attn to be enabled\n", __func__);
            return nullptr;
        }
    }
    // Also runs for AUTO, since flash attention may end up on. Each row of a head must consist of
    // whole quantization blocks: with blocks of 32, a head of 128 passes and one of 80 is refused,
    // because 16 values are left over.
    if (params.flash_attn_type != TARN_FLASH_ATTN_TYPE_DISABLED) {
        if (nabla_is_quantized(params.type_k)) {
            const uint32_t blck = (uint32_t) nabla_blck_size(params.type_k);
            for (uint32_t il = 0; il < hp.n_layer(); il++) {
                if (hp.n_embd_head_k(il) % blck != 0) {
                    TARN_LOG_ERROR("%s: K cache type %s with block size %u does not divide n_embd_head_k=%u\n",
                                   __func__, nabla_type_name(params.type_k), blck, hp.n_embd_head_k(il));
                    return nullptr;
                }
            }
        }
        if (nabla_is_quantized(params.type_v)) {
            const uint32_t blck = (uint32_t) nabla_blck_size(params.type_v);
            for (uint32_t il = 0; il < hp.n_layer(); il++) {
                if (hp.n_embd_head_v(il) % blck != 0) {
                    TARN_LOG_ERROR("%s: V cache type %s with block size %u does not divide n_embd_head_v=%u\n",
                                   __func__, nabla_type_name(params.type_v), blck, hp.n_embd_head_v(il));
                    return nullptr;
                }
            }
        }
    }
    // Only a warning: the constructor uses the caller's type.
    if (params.pooling_type != -1 && params.pooling_type != hp.pooling_type) {
        TARN_LOG_WARN("%s: model default pooling_type is [%d], but [%d] was specified\n", __func__, hp.pooling_type,
                      params.pooling_type);
    }
    // Refused, although logged as a warning: an MTP context needs at least one nextn layer and a
    // negative no_rope_layer.
    if (params.ctx_type == TARN_CONTEXT_TYPE_MTP && !(hp.n_layer_nextn > 0 && hp.no_rope_layer < 0)) {
        TARN_LOG_WARN("%s: context type MTP requested but model doesn't contain MTP layers\n", __func__);
        return nullptr;
    }

    tarn_context * ctx = nullptr;
    try {
        ctx = new tarn_context(*model, params);
    } catch (const std::exception & err) {
        TARN_LOG_ERROR("%s: failed to initialize the context: %s\n", __func__, err.what());
        return nullptr;
    }

    // Done after construction because it needs the resolved rope type, scale and original length
    // from cparams.
    if (ctx->cparams.rope_scaling_type == TARN_ROPE_SCALING_TYPE_YARN &&
        ctx->cparams.rope_freq_scale != hp.freq_scale_train) {
        TARN_LOG_INFO("%s: custom YaRN scaling detected, re-adjusting n_ctx_train(%u)...\n", __func__, hp.n_ctx_train);
        // An original length of 32768 with a scale of 0.25 gives 131072. The write goes to the
        // model and not the context, so contexts created from it later see the new training
        // length, also as their default n_ctx.
        model->hparams.n_ctx_train = (uint32_t) (ctx->cparams.n_ctx_orig_yarn / ctx->cparams.rope_freq_scale);
        TARN_LOG_INFO("%s: n_ctx_train adjusted to %u\n", __func__, model->hparams.n_ctx_train);
    }
    return ctx;
}

// A null ctx is allowed, since delete does nothing with it.
void tarn_free(struct tarn_context * ctx) { delete ctx; }
