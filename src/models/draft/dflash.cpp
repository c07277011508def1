// "dflash": block draft heads for speculative decoding. A draft runs in its own context beside a
// target context. A feature pass projects the target's captured layer inputs to the draft width and
// writes them as keys and values into the draft's cache; a token pass runs a block (the last
// accepted token, then mask tokens) through the draft layers against those keys and values and
// gives logits for every block position in one pass. The draft may borrow the target's token
// table and output projection. DFlash2 adds dynamic block convolutions and a selector lattice
// (dflash2.cpp).
#include "draft.h"

#include "context/tarn-context.h"
#include "base/tarn-impl.h"
#include "memory/tarn-kv-cache-iswa.h"
#include "memory/tarn-kv-cache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The rotation of one layer of a cache part, or null.
struct nabla_tensor * layer_rot(const std::vector<struct nabla_tensor *> & list, int il) {
    // A negative index is rejected before the cast to size_t, which would turn it into a huge
    // value. An empty list gives null for any layer, and the callers read null as "no rotation to
    // apply".
    return il >= 0 && (size_t) il < list.size() ? list[(size_t) il] : nullptr;
}

// The target context's model; a draft without it cannot borrow anything.
const tarn_model & target_model(const llm_graph_context & g) {
    // The check sits here and not in the graph constructors, so a draft that carries its own token
    // table and output projection reaches neither this function nor the requirement for a target
    // context.
    tarn_graph_require(g.cparams.ctx_other != nullptr, "g.cparams.ctx_other != nullptr");
    return *g.cparams.ctx_other->model;
}

}   // namespace

// The draft's own table takes precedence and the target's is the fallback. A borrowed tensor still
// belongs to the target's model, so that model has to stay alive as long as a graph refers to the
// tensor.
struct nabla_tensor * tarn_dflash_target_tok_embd(const llm_graph_context & g) {
    if (g.model->tok_embd != nullptr) {
        return g.model->tok_embd;
    }
    const tarn_model & other = target_model(g);
    tarn_graph_require(other.tok_embd != nullptr,
                       "model_other->tok_embd != nullptr && \"DFlash draft requires the target model's token "
                       "embeddings\"");
    return other.tok_embd;
}

// The projection and its scale are returned together from one model, so a borrowed projection is
// not combined with the draft's own scale, or the reverse.
std::pair<struct nabla_tensor *, struct nabla_tensor *> tarn_dflash_target_output(const llm_graph_context & g) {
    if (g.model->output != nullptr) {
        return {g.model->output, g.model->output_s};
    }
    const tarn_model & other = target_model(g);
    tarn_graph_require(other.output != nullptr,
                       "model_other->output != nullptr && \"DFlash draft requires the target model's output "
                       "projection\"");
    return {other.output, other.output_s};
}

namespace {

// The draft graphs choose between the feature pass and the token pass once for the whole
// micro-batch, by looking at its embedding pointers. In a mixed batch the token rows would be
// handled as features, so it is refused.
void require_not_mixed(const tarn_ubatch & ub) {
    tarn_graph_require(!ub.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
}

}   // namespace

// ---- the class ----

int32_t tarn_model_dflash_kind(const struct tarn_model * model) {
    // A pointer dynamic_cast gives null both for a null model and for a model of another class, so
    // both cases return -1.
    const auto * d = dynamic_cast<const tarn_model_dflash *>(model);
    if (d == nullptr) {
        return -1;
    }
    // The Inkling2 width is tested first because such a file must also hold markov_w1, which
    // already sets dflash_variant to 2. Without this order it would be reported as kind 2 instead
    // of 4.
    return d->inkling2_dspark_width != 0 ? 4 : d->dflash_variant;
}

// The hyper-connection test comes first, so a draft with n_hc set gets 32 even if it also has a
// selector rank. A draft with neither gets 8.
uint32_t tarn_model_dflash::graph_nodes_per_tensor() const {
    if (hparams.n_hc != 0) {
        return 32;
    }
    if (hparams.selector_rank == 0) {
        return 8;
    }
    // The integer division drops the remainder and max keeps the factor at one or more: block size
    // 4 gives 12, 8 gives 12, and 32 gives 48.
    return 12 * std::max(1u, hparams.block_size / 8);
}

// The steps depend on each other. The block size and soft cap must be read before the Inkling2
// checks use them, target_layers before the feature width is computed from its length, and the
// sliding window before the last Inkling2 step widens it. The fields set here (dflash_variant,
// dspark_target, inkling2_dspark_width) later decide which tensors are loaded and which graph is
// built.
void tarn_model_dflash::load_arch_hparams(tarn_model_loader & ml) {
    const uint32_t n_layer = hparams.n_layer();
    // 1.
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
    ml.get_key(LLM_KV_ATTENTION_SCALE, hparams.f_attention_scale, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_SCALE, hparams.f_attn_value_scale, false);
    // 2.
    ffn_act = LLM_FFN_SILU;
    // A file without the key keeps the SiLU default set above. An unknown name throws, since
    // running the weights with another activation would give wrong results without any error. Both
    // GELU spellings select the same operation.
    std::string act;
    if (ml.get_key(LLM_KV_HIDDEN_ACTIVATION, act, false)) {
        if (act == "silu") {
            ffn_act = LLM_FFN_SILU;
        } else if (act == "gelu" || act == "gelu_pytorch_tanh") {
            ffn_act = LLM_FFN_GELU;
        } else if (act == "swigluoai") {
            ffn_act = LLM_FFN_SWIGLU_OAI_MOE;
        } else {
            throw std::runtime_error("unsupported DFlash hidden activation: " + act);
        }
    }
    // 3.
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
    // The cap is cleared before the optional read, so a file without the key ends up with zero,
    // which build_output takes as "no cap".
    hparams.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
    ml.get_key(LLM_KV_BLOCK_SIZE, hparams.block_size, false);
    ml.get_key(LLM_KV_CONV_KERNEL_SIZE, hparams.conv_kernel_size, false);
    ml.get_key(LLM_KV_CONV_GROUP_SIZE, hparams.conv_group_size, false);
    ml.get_key(LLM_KV_SELECTOR_RANK, hparams.selector_rank, false);
    ml.get_key(LLM_KV_SELECTOR_TOP_K, hparams.selector_top_k, false);
    // 4.
    const bool has_markov = ml.get_tensor_meta("markov_w1.weight") != nullptr;
    const bool has_selector = ml.get_tensor_meta("selector_hidden.weight") != nullptr;
    const bool has_lilicorr = ml.get_key(LLM_KV_LILICORR_HIDDEN_SIZE, hparams.lilicorr.hidden_size, false);
    // The variant follows from what the file contains, in a fixed order of precedence: Markov head
    // (2), selector (1), lilicorr (3), and 0 for a plain draft. A file with both markov_w1 and
    // selector_hidden is therefore variant 2.
    dflash_variant = has_markov ? 2 : has_selector ? 1 : has_lilicorr ? 3 : 0;
    if (dflash_variant == 2) {
        // the Markov head reads the block size as text at every token pass: refuse here a file
        // whose value it could not use
        auto it = nabf_kv.find("dflash.block_size");
        bool ok = it != nabf_kv.end();
        try {
            // The short circuit keeps the end iterator from being dereferenced when the key is
            // missing. stoi throws on text that is not a number or does not fit an int, and the
            // catch folds that into the same refusal as a missing, zero or negative value.
            ok = ok && std::stoi(it->second) > 0;
        } catch (const std::exception &) {
            ok = false;
        }
        if (!ok) {
            throw std::runtime_error("DSpark draft requires a positive 'dflash.block_size' in NABF metadata");
        }
    }
    if (dflash_variant == 3) {
        load_lilicorr_hparams(ml);
    }
    // 5.
    if (!ml.get_arr(LLM_KV_TARGET_LAYERS, target_layers, false)) {
        throw std::runtime_error("DFlash model requires 'target_layers' in NABF metadata");
    }
    // 6.
    if (ml.get_tensor_meta("dspark_hidden_out.weight") != nullptr) {
        const struct nabla_tensor * w1 = ml.require_tensor_meta("markov_w1.weight");
        // The width of the Inkling2 head is taken from the first axis of markov_w1, not from a
        // metadata key.
        const int64_t w = w1->ne[0];
        uint32_t n_vocab_padded = 0;
        // Both vocabulary sizes are required. The padded one replaces hparams.n_vocab and sizes
        // markov_w1, while the unpadded one is kept so that load_tensors_inkling2_dspark can
        // compare it with the tokenizer.
        ml.get_key(LLM_KV_VOCAB_SIZE, n_vocab_padded);
        ml.get_key(LLM_KV_VOCAB_SIZE_UNPADDED, hparams.n_vocab_unpadded);
        hparams.n_vocab = n_vocab_padded;
        // The empty test has to stand before front() and back(), which are undefined on an empty
        // vector. The last term is done in 64 bits and makes sure that the feature width stored in
        // step 7 fits 32 bits: 6 target layers of width 4096 give 24576.
        bool ok = w > 0 && w <= (int64_t) hparams.n_embd && hparams.block_size == 8 &&
                  hparams.f_final_logit_softcapping > 0.0f && !target_layers.empty() && target_layers.front() >= 0 &&
                  target_layers.back() <= 512 &&
                  (uint64_t) target_layers.size() * hparams.n_embd <= std::numeric_limits<uint32_t>::max();
        // The ids must rise strictly. Together with the tests on the first and last id this puts
        // each one in 0..512 and rules out duplicates: {3, 10, 10} fails at i = 2.
        for (size_t i = 1; ok && i < target_layers.size(); i++) {
            ok = target_layers[i] > target_layers[i - 1];
        }
        if (!ok) {
            throw std::runtime_error("invalid Inkling2 DSpark dimensions or target layers");
        }
        // A nonzero width marks the model as Inkling2 from here on. It changes the reported kind,
        // the tensors that are loaded and the window rules below.
        inkling2_dspark_width = (uint32_t) w;
    }
    // 7.
    hparams.n_embd_inp_alt_fixed = (uint32_t) target_layers.size() * hparams.n_embd;
    // 8.
    std::string ids;
    for (size_t i = 0; i < target_layers.size(); i++) {
        ids += (i > 0 ? ", " : "") + std::to_string(target_layers[i]);
    }
    TARN_LOG_INFO("%s: DFlash extract_layers = [%s]\n", __func__, ids.c_str());
    // 9.
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hparams.n_hc, false);
    // A nonzero stream count selects the DSV4 draft. Most keys of this branch are required, so a
    // file that declares hyper-connections but lacks its expert or low-rank settings fails here
    // and not while tensors are created.
    if (hparams.n_hc != 0) {
        hparams.dsv4_hc_mult = hparams.n_hc;   // the stream count the hyper-connection steps read
        ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
        ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, n_layer);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm);
        ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
        ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hparams.swiglu_clamp_exp, n_layer);
        // The shared experts may have clamps of their own. A file without them uses the per-layer
        // clamps of the routed experts.
        if (!ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hparams.swiglu_clamp_shexp, n_layer, false)) {
            hparams.swiglu_clamp_shexp = hparams.swiglu_clamp_exp;
        }
        ml.get_key(LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, hparams.dsv4_o_group_count);
        ml.get_key(LLM_KV_ATTENTION_OUTPUT_LORA_RANK, hparams.dsv4_o_lora_rank);
        ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hparams.hc_sinkhorn_iters);
        ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hparams.hc_eps);
        ml.get_key_or_arr(LLM_KV_ATTENTION_COMPRESS_RATIOS, hparams.compress_ratios, n_layer, false);
        ml.get_key(LLM_KV_HYPER_CONNECTION_SINGLE_PASS, hparams.hc_single_pass, false);
        // The group count later divides the attention output width in load_tensors_dsv4_draft, so
        // zero has to be stopped here.
        tarn_graph_require(hparams.dsv4_o_group_count > 0, "hparams.dsv4_o_group_count > 0");
        if (hparams.expert_gating_func != TARN_EXPERT_GATING_FUNC_SQRT_SOFTPLUS) {
            throw std::runtime_error("DSpark DSV4 draft expects sqrtsoftplus MoE scoring");
        }
        for (uint32_t il = 0; il < n_layer; il++) {
            // One layer with a nonzero ratio is enough to reject the file, because these drafts
            // are accepted with uncompressed attention alone.
            if (hparams.compress_ratios[il] != 0) {
                throw std::runtime_error("DSpark DSV4 draft expects uncompressed attention on all stages");
            }
        }
        tarn_graph_require(hparams.n_swa > 0, "hparams.n_swa > 0");
        // The single-pass form widens the window by one position, for example 512 to 513. The zero
        // test must come before this step, since afterwards a window of zero would pass as one.
        if (hparams.hc_single_pass) {
            hparams.n_swa += 1;
        }
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        hparams.set_swa_pattern(0);
        // The windowed layers take the same rotary base and scale as the training values, so a key
        // is rotated alike whichever cache part it goes to.
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = hparams.freq_scale_train;
        // Targets 1 and 2 share load_tensors_dsv4_draft but are built by different graph classes.
        // The single-pass one (2) has no output_hc tensors.
        dspark_target = hparams.hc_single_pass ? 2 : 1;
    } else if (ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv, false)) {
        // 10. a Mistral-Large-4 target
        ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_impl);
        ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_impl);
        ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hparams.rope_yarn_log_mul, false);
        ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
        // The key itself is required, but a stored zero would still pass the read, so the value is
        // tested separately and before the window is widened by one below.
        if (hparams.n_swa == 0) {
            throw std::runtime_error("DSpark Mistral Large 4 draft expects a sliding window");
        }
        // A key consists of a low-rank part and a rotary part, and the sizes must add up exactly:
        // rank 96 with 32 rotary dimensions needs a key length of 128.
        if (hparams.n_embd_head_k(0) != hparams.n_lora_kv + hparams.n_rot(0)) {
            throw std::runtime_error("DSpark Mistral Large 4 draft expects key_length == kv_lora_rank + rope dim");
        }
        hparams.n_swa += 1;
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        hparams.set_swa_pattern(0);
        dspark_target = 3;
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = hparams.freq_scale_train;
    } else {
        // 11.
        uint32_t n_swa = 0;
        // The window is read into a local first, so a missing key or a zero leaves hparams.n_swa
        // and swa_type untouched and the graph uses the plain cache input. With a nonzero window
        // the per-layer pattern becomes required.
        if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa != 0) {
            hparams.n_swa = n_swa;
            hparams.swa_type = TARN_SWA_TYPE_STANDARD;
            ml.get_key_or_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, n_layer);
            hparams.freq_base_swa = hparams.freq_base_train;
            hparams.freq_scale_swa = hparams.freq_scale_train;
        }
    }
    // 12.
    if (inkling2_dspark_width != 0) {
        // Inkling2 cannot be combined with the DSV4 or Mistral drafts and needs a window. The
        // upper bound leaves room for the increment below: the largest accepted window,
        // 2147483646, becomes 2147483647, the highest int32 value.
        if (dspark_target != 0 || hparams.n_swa == 0 ||
            hparams.n_swa >= (uint32_t) std::numeric_limits<int32_t>::max()) {
            throw std::runtime_error("Inkling2 DSpark requires sliding-window attention");
        }
        hparams.n_swa += 1;
    }
    // 13.-14.
    ml.get_key_or_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hparams.rope_layers, n_layer, false);
    type = tarn_model_type_code("?B");
}

// ---- weights ----

void tarn_model_dflash::load_tensors_dflash_layers(tarn_model_dflash & m) {
    const tarn_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t hk = hp.n_embd_head_k(0);
    const int64_t n_head = hp.n_head(0);
    const int64_t n_ff = hp.n_ff(0);
    const int opt = m.TENSOR_NOT_REQUIRED;
    // The vector is sized by n_layer_all and indexed by layer. For DFlash2, load_dflash_tensors
    // has already filled the convolution fields by now. Resizing to the same length keeps them,
    // whereas clearing the vector here would lose them.
    m.extra.resize(hp.n_layer_all);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m.layers[il];
        layer_extra & e = m.extra[il];
        layer.attn_norm = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_head * hk});
        layer.wk = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, (int64_t) hp.n_embd_k_gqa(0)});
        // A layer without wv is valid: both passes then use the output of wk as the value and
        // normalise it without weights.
        layer.wv = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, (int64_t) hp.n_embd_v_gqa(0)}, opt);
        layer.wo = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * hk, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
        layer.attn_k_norm = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
        // The two post norms and the output scale are optional one by one. A missing one stays
        // null, and build_denoise_layers tests each pointer before it adds the step.
        e.attn_post_norm = tarn_arch_tensor(&m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd}, opt);
        e.ffn_post_norm = tarn_arch_tensor(&m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd}, opt);
        e.out_scale = tarn_arch_tensor(&m, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il, {1}, opt);
        // Layers after the first carry the duplicate flag because one set of factors serves the
        // whole draft. apply_rope accordingly reads the tensor from layer 0 for each layer.
        layer.rope_freqs = tarn_arch_tensor(&m, LLM_TENSOR_ROPE_FREQS, "weight", il, {hk / 2},
                                            opt | (il > 0 ? m.TENSOR_DUPLICATED : 0));
        e.attn_sinks = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_SINKS, "weight", il, {n_head}, opt);
        layer.ffn_norm = tarn_arch_tensor(&m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_dense_ffn(&m, layer, il, n_ff);
    }
}

void tarn_model_dflash::load_dflash_tensors(tarn_model_dflash & m) {
    const tarn_hparams & hp = m.hparams;
    const int64_t K = hp.conv_kernel_size;
    const int64_t G = hp.conv_group_size;
    // With no kernel or no group size the convolution tensors stay null, which
    // build_denoise_layers reads as "no convolution". load_tensors_dflash2 rejects zeros before it
    // calls this function.
    if (K == 0 || G == 0) {
        return;
    }
    const int64_t n_embd = hp.n_embd;
    if (n_embd % G != 0) {
        throw std::runtime_error("DFlash hidden size must be divisible by conv_group_size");
    }
    // One projection yields the kernels for both convolutions around a sublayer, the one before it
    // and the one after it, hence the factor 2. With n_embd 4096, groups of 64 and kernel size 3
    // it is 2 * 3 * 64 = 384 values per token. The division is exact because of the check above.
    const int64_t P = 2 * K * (n_embd / G);
    m.extra.resize(hp.n_layer_all);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        layer_extra & e = m.extra[il];
        e.attn_conv_base = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_CONV_BASE, nullptr, il, {n_embd, K, 2});
        e.attn_conv_proj = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_CONV_PROJ, "weight", il, {n_embd, P});
        e.ffn_conv_base = tarn_arch_tensor(&m, LLM_TENSOR_FFN_CONV_BASE, nullptr, il, {n_embd, K, 2});
        e.ffn_conv_proj = tarn_arch_tensor(&m, LLM_TENSOR_FFN_CONV_PROJ, "weight", il, {n_embd, P});
    }
}

void tarn_model_dflash::load_tensors_dflash2(tarn_model_dflash & m) {
    const tarn_hparams & hp = m.hparams;
    const int64_t R = hp.selector_rank;
    const int64_t k = hp.selector_top_k;
    // load_arch_hparams reads these keys as optional, so this is the place where a selector draft
    // that lacks one of them is refused.
    if (R == 0 || hp.block_size == 0 || k == 0 || hp.conv_kernel_size == 0 || hp.conv_group_size == 0) {
        throw std::runtime_error("DFlash2 model is missing conv/selector metadata");
    }
    // The lower bound grows with the square of top-k: for top-k 8 the hidden size must be at least
    // 8 * 9 = 72.
    if ((int64_t) hp.n_embd < k * (k + 1)) {
        throw std::runtime_error("DFlash2 hidden size is too small for the selector lattice");
    }
    const int64_t n_vocab = m.vocab.n_tokens();
    m.selector_predecessor = tarn_arch_tensor(&m, LLM_TENSOR_SELECTOR_PREDECESSOR, "weight", -1, {R, n_vocab});
    m.selector_successor = tarn_arch_tensor(&m, LLM_TENSOR_SELECTOR_SUCCESSOR, "weight", -1, {R, n_vocab});
    // Besides feeding the selector, a non-null selector_hidden is what makes build_output apply
    // the logit scale and the soft cap.
    m.selector_hidden = tarn_arch_tensor(&m, LLM_TENSOR_SELECTOR_HIDDEN, "weight", -1, {(int64_t) hp.n_embd, R});
    load_dflash_tensors(m);
    TARN_LOG_INFO("%s: DFlash2 conv kernel = %u, group = %u, selector rank = %u, top-k = %u\n", __func__,
                  hp.conv_kernel_size, hp.conv_group_size, hp.selector_rank, hp.selector_top_k);
}

void tarn_model_dflash::load_tensors_dspark(tarn_model_dflash & m, int64_t n_out) {
    const int64_t n_embd = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    // The rank comes from the stored tensor, so no metadata key has to agree with it.
    // require_tensor_meta is used because the shapes below cannot be formed without it.
    const int64_t r = m.ml->require_tensor_meta("markov_w1.weight")->ne[0];
    const int opt = m.TENSOR_NOT_REQUIRED;
    m.markov_w1 = tarn_arch_tensor(&m, LLM_TENSOR_MARKOV_W1, "weight", -1, {r, n_vocab});
    // markov_w1 covers the full vocabulary, while markov_w2 has n_out rows. The two differ when a
    // d2t map is present, because the output side then works on the smaller draft vocabulary.
    m.markov_w2 = tarn_arch_tensor(&m, LLM_TENSOR_MARKOV_W2, "weight", -1, {r, n_out});
    m.markov_w2_s = tarn_arch_tensor(&m, LLM_TENSOR_MARKOV_W2, "scale", -1, {1}, opt);
    m.conf_proj = tarn_arch_tensor(&m, LLM_TENSOR_CONF_PROJ, "weight", -1, {r + n_embd, 1}, opt);
    m.conf_proj_b = tarn_arch_tensor(&m, LLM_TENSOR_CONF_PROJ, "bias", -1, {1}, opt);
    m.joint_proj = tarn_arch_tensor(&m, LLM_TENSOR_JOINT_PROJ, "weight", -1, {2 * r + n_embd, 3 * r}, opt);
    // The bias is tied to its weight: once joint_proj has been found its bias is required, so a
    // half-stored projection fails at load time.
    m.joint_proj_b =
        tarn_arch_tensor(&m, LLM_TENSOR_JOINT_PROJ, "bias", -1, {3 * r}, m.joint_proj != nullptr ? 0 : opt);
    TARN_LOG_INFO("%s: DFlash with DSpark markov head (rank = %lld)\n", __func__, (long long) r);
}

void tarn_model_dflash::load_tensors_dsv4_draft(tarn_model_dflash & m) {
    const tarn_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t hc = hp.n_hc;
    // This is hc * hc + 2 * hc values per token: 4 streams give 16 + 8 = 24. The same count sizes
    // the fn projections and their bases, for attention and feed-forward alike.
    const int64_t M = hc * (hc + 2);
    const int64_t og = hp.dsv4_o_group_count;
    const int64_t orank = hp.dsv4_o_lora_rank;
    const int64_t qr = hp.n_lora_q;
    const int64_t n_shexp = hp.n_expert_shared;
    const int64_t n_expert = hp.n_expert;
    const int64_t hk = hp.n_embd_head_k(0);
    const int64_t n_head = hp.n_head(0);
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    // The single-pass form has no output hyper-connection tensors, so requesting them for it would
    // fail the load.
    if (!hp.hc_single_pass) {
        m.output_hc_fn = tarn_arch_tensor(&m, LLM_TENSOR_OUTPUT_HC_FN, "weight", -1, {n_embd * hc, hc});
        m.output_hc_base = tarn_arch_tensor(&m, LLM_TENSOR_OUTPUT_HC_BASE, "weight", -1, {hc});
        m.output_hc_scale = tarn_arch_tensor(&m, LLM_TENSOR_OUTPUT_HC_SCALE, "weight", -1, {1});
    }
    m.extra.resize(hp.n_layer_all);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m.layers[il];
        layer_extra & e = m.extra[il];
        layer.attn_norm = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        e.attn_sinks = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_SINKS, "weight", il, {n_head});
        e.attn_q_a = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, qr});
        e.attn_q_a_norm = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {qr});
        e.attn_q_b = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_Q_B, "weight", il, {qr, hk * n_head});
        // Keys and values share this projection, and its output is a single head wide, while the
        // query side below and above is sized for n_head heads.
        e.attn_kv = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_KV, "weight", il, {n_embd, hk});
        e.attn_kv_a_norm = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {hk});
        // The first output factor is split into og groups, each reading its share of the heads: 64
        // heads of 128 in 8 groups give 1024 inputs per group. TENSOR_RESHAPE is passed because
        // the three-axis shape asked for here may differ from the stored one.
        e.attn_output_a = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_OUTPUT_A, "weight", il, {hk * n_head / og, orank, og},
                                           m.TENSOR_RESHAPE);
        e.attn_output_b = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_OUTPUT_B, "weight", il, {og * orank, n_embd});
        e.hc_attn_fn = tarn_arch_tensor(&m, LLM_TENSOR_HC_ATTN_FN, "weight", il, {n_embd * hc, M});
        e.hc_ffn_fn = tarn_arch_tensor(&m, LLM_TENSOR_HC_FFN_FN, "weight", il, {n_embd * hc, M});
        e.hc_attn_base = tarn_arch_tensor(&m, LLM_TENSOR_HC_ATTN_BASE, "weight", il, {M});
        e.hc_ffn_base = tarn_arch_tensor(&m, LLM_TENSOR_HC_FFN_BASE, "weight", il, {M});
        e.hc_attn_scale = tarn_arch_tensor(&m, LLM_TENSOR_HC_ATTN_SCALE, "weight", il, {3});
        e.hc_ffn_scale = tarn_arch_tensor(&m, LLM_TENSOR_HC_FFN_SCALE, "weight", il, {3});
        layer.ffn_gate_inp = tarn_arch_tensor(&m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        e.exp_probs_b = tarn_arch_tensor(&m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
        layer.ffn_norm = tarn_arch_tensor(&m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate_exps =
            tarn_arch_tensor(&m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(&m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_down_exps =
            tarn_arch_tensor(&m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        // The shared experts are stored as one dense block whose width is the expert width times
        // their count, not as a separate axis like the routed experts.
        layer.ffn_gate_shexp =
            tarn_arch_tensor(&m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_exp * n_shexp});
        layer.ffn_up_shexp = tarn_arch_tensor(&m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_exp * n_shexp});
        layer.ffn_down_shexp =
            tarn_arch_tensor(&m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_exp * n_shexp, n_embd});
    }
}

void tarn_model_dflash::load_tensors_mistral_large4_draft(tarn_model_dflash & m) {
    const tarn_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t kvr = hp.n_lora_kv;
    const int64_t hk = hp.n_embd_head_k_mla();
    const int64_t hv = hp.n_embd_head_v_mla();
    const int64_t n_rot = hp.n_rot(0);
    const int64_t n_head = hp.n_head(0);
    const int64_t n_ff = hp.n_ff(0);
    // There is one learned mask row for each block position but the first, which holds the last
    // accepted token. A block of 8 has 7 rows.
    m.mask_embd = tarn_arch_tensor(&m, LLM_TENSOR_MASK_EMBD, "weight", -1, {n_embd, (int64_t) hp.block_size - 1});
    m.extra.resize(hp.n_layer_all);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m.layers[il];
        layer_extra & e = m.extra[il];
        layer.attn_norm = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_head * hk});
        e.attn_kv_a_mqa = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, kvr + n_rot});
        e.attn_kv_a_norm = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {kvr});
        // attn_k_b expands the low-rank part to hk - n_rot values per head. The output of
        // attn_kv_a_mqa is n_rot wider than the rank, which accounts for the rest of the key. The
        // values have no such split and are expanded from the rank to the full hv.
        e.attn_k_b = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_K_B, "weight", il, {hk - n_rot, kvr, n_head});
        e.attn_v_b = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_V_B, "weight", il, {kvr, hv, n_head});
        layer.wo = tarn_arch_tensor(&m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * hv, n_embd});
        layer.ffn_norm = tarn_arch_tensor(&m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_dense_ffn(&m, layer, il, n_ff);
    }
}

void tarn_model_dflash::load_tensors_inkling2_dspark(tarn_model_dflash & m) {
    const tarn_hparams & hp = m.hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t d = m.inkling2_dspark_width;
    const int64_t nt = (int64_t) m.target_layers.size();
    const int64_t V = hp.n_vocab;
    const int64_t n_vocab = m.vocab.n_tokens();
    // The tokenizer must match the unpadded size exactly and fit into the padded one. Tables are
    // sized by the padded V, so a token id from the tokenizer stays inside markov_w1.
    if (n_vocab != (int64_t) hp.n_vocab_unpadded || n_vocab > V) {
        throw std::runtime_error("Inkling2 DSpark tokenizer does not match the unpadded vocabulary");
    }
    m.output_norm = tarn_arch_tensor(&m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    m.mask_embd = tarn_arch_tensor(&m, LLM_TENSOR_MASK_EMBD, "weight", -1, {n_embd});
    // Each column holds the mixing weights over the target layers for one consumer: a column for
    // each draft layer and a last one for the head. build_inp_target_embd uses index n_layer for
    // that last column.
    m.dspark_fuse = tarn_arch_tensor(&m, LLM_TENSOR_DSPARK_FUSE, "weight", -1, {nt, (int64_t) hp.n_layer() + 1});
    m.dspark_norm = tarn_arch_tensor(&m, LLM_TENSOR_DSPARK_NORM, "weight", -1, {n_embd});
    m.markov_w1 = tarn_arch_tensor(&m, LLM_TENSOR_MARKOV_W1, "weight", -1, {d, V});
    m.joint_proj = tarn_arch_tensor(&m, LLM_TENSOR_JOINT_PROJ, "weight", -1, {2 * d + 2 * n_embd, 3 * d});
    m.joint_proj_b = tarn_arch_tensor(&m, LLM_TENSOR_JOINT_PROJ, "bias", -1, {3 * d});
    m.dspark_hidden_out = tarn_arch_tensor(&m, LLM_TENSOR_DSPARK_HIDDEN_OUT, "weight", -1, {d, n_embd});
    m.dspark_hidden_out_b = tarn_arch_tensor(&m, LLM_TENSOR_DSPARK_HIDDEN_OUT, "bias", -1, {n_embd});
    m.extra.resize(hp.n_layer_all);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        layer_extra & e = m.extra[il];
        e.dflare_norm = tarn_arch_tensor(&m, LLM_TENSOR_DFLARE_NORM, "weight", il, {n_embd});
        // These projections serve the injected target features, while the block's own tokens go
        // through wk and wv. Other drafts use wk and wv for both.
        e.attn_k_ctx =
            tarn_arch_tensor(&m, LLM_TENSOR_ATTN_K_CTX, "weight", il, {n_embd, (int64_t) hp.n_embd_k_gqa(0)});
        e.attn_v_ctx =
            tarn_arch_tensor(&m, LLM_TENSOR_ATTN_V_CTX, "weight", il, {n_embd, (int64_t) hp.n_embd_v_gqa(0)});
        e.attn_k_ctx_norm =
            tarn_arch_tensor(&m, LLM_TENSOR_ATTN_K_CTX_NORM, "weight", il, {(int64_t) hp.n_embd_head_k(0)});
    }
}

// Tensors shared by the other drafts are created here, and the parts specific to a variant or a
// target are delegated. The d2t map has to be looked at before the variant loaders run, because it
// decides n_out, the row count of the output projection and of markov_w2.
void tarn_model_dflash::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    if (inkling2_dspark_width != 0) {
        // its token table, "fc" and output are the target's
        load_tensors_dflash_layers(*this);
        load_tensors_inkling2_dspark(*this);
        return;
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int opt = TENSOR_NOT_REQUIRED;
    // The token table is optional because tarn_dflash_target_tok_embd falls back to the target's.
    // The output projection below is optional for the same reason.
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, opt);
    int64_t n_out = n_vocab;
    if (const struct nabla_tensor * meta = this->ml->get_tensor_meta("d2t")) {
        // its values index the logits rows on the device: only a plain list of 64-bit ids will do
        if (meta->type != NABLA_TYPE_I64 || meta->ne[0] <= 0 || meta->ne[1] != 1 || meta->ne[2] != 1 ||
            meta->ne[3] != 1) {
            throw std::runtime_error("DFlash d2t must be a one-dimensional list of I64 token ids");
        }
        // From here on n_out is the draft vocabulary size. Without a map it stays equal to the
        // tokenizer's size and build_output skips the scatter step.
        n_out = meta->ne[0];
        d2t = tarn_arch_tensor(m, LLM_TENSOR_D2T, nullptr, -1, {n_out});
        TARN_LOG_INFO("%s: DFlash using d2t mapping (draft_vocab_size = %lld)\n", __func__, (long long) n_out);
    }
    if (dflash_variant == 1) {
        load_tensors_dflash2(*this);
    } else if (dflash_variant == 2) {
        load_tensors_dspark(*this, n_out);
    } else if (dflash_variant == 3) {
        load_lilicorr_tensors();
    }
    // The input side spans the features of all target layers laid end to end, which the projection
    // reduces to the draft width.
    fc = tarn_arch_tensor(m, LLM_TENSOR_FC, "weight", -1, {(int64_t) hparams.n_embd_inp_alt(), n_embd});
    fc_s = tarn_arch_tensor(m, LLM_TENSOR_FC, "scale", -1, {1}, opt);
    fc_in_s = tarn_arch_tensor(m, LLM_TENSOR_FC, "input_scale", -1, {1}, opt);
    enc_output_norm = tarn_arch_tensor(m, LLM_TENSOR_ENC_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_out}, opt);
    // The layer layout depends on dspark_target and not on the variant. A plain, selector, Markov
    // or lilicorr draft with no special target takes the default branch.
    switch (dspark_target) {
        case 1:
        case 2: load_tensors_dsv4_draft(*this); break;
        case 3: load_tensors_mistral_large4_draft(*this); break;
        default: load_tensors_dflash_layers(*this); break;
    }
}

// load_arch_tensors can check just the type and shape of d2t. Its values can be read once the base
// class has loaded the data, so the base call must come first and a false result is passed on
// before anything is read.
bool tarn_model_dflash::load_tensors(tarn_model_loader & ml) {
    if (!tarn_model_base::load_tensors(ml)) {
        return false;
    }
    // Without a map, or with a map that has no buffer to read from, there is nothing to verify and
    // the load counts as successful.
    if (d2t == nullptr || d2t->buffer == nullptr) {
        return true;
    }
    // The ids become row indices of a device write: one outside the vocabulary would write past
    // the logits.
    const int64_t n_vocab = vocab.n_tokens();
    std::vector<int64_t> ids((size_t) d2t->ne[0]);
    // The data may live on a device, so it is copied to host memory through the backend instead of
    // being read from the tensor's pointer.
    nabla_backend_tensor_get(d2t, ids.data(), 0, ids.size() * sizeof(int64_t));
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] < 0 || ids[i] >= n_vocab) {
            throw std::runtime_error("DFlash d2t entry " + std::to_string(i) + " maps to token " +
                                     std::to_string(ids[i]) + ", outside the vocabulary of " + std::to_string(n_vocab) +
                                     " tokens");
        }
    }
    return true;
}

// ---- the feature encoder ----

template <> tarn_model_dflash::graph<1>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto & dm = *static_cast<const tarn_model_dflash *>(model);
    const int64_t F = hparams.n_embd_inp_alt();
    auto inp = std::make_unique<llm_graph_input_embd>(F);
    inp->embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, F, n_tokens);
    nabla_set_input(inp->embd);
    nabla_set_name(inp->embd, "inp_embd");
    // The pointer is kept because inp is moved into the result on the next line and must not be
    // used after that.
    struct nabla_tensor * x = inp->embd;
    res->add_input(std::move(inp));
    struct nabla_tensor * cur = build_lora_mm(dm.fc, x, dm.fc_s);
    cb(cur, "fc_out", -1);
    cur = build_norm(cur, dm.enc_output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "enc_norm_out", -1);
    nabla_set_output(cur);
    // The projected features are published as t_h_nextn and marked as an output, so that they can
    // be fetched after the graph has run. This encoder writes nothing to a cache and has no
    // logits.
    res->t_h_nextn = cur;
    nabla_graph_expand(gf, cur);
}

// ---- the draft-graph base ----

tarn_model_dflash::graph_base::graph_base(const llm_graph_params & params) : llm_graph_context(params) {
    n_embd_head = hparams.n_embd_head_v(0);
    // Keys and values are reshaped with the same head size in both passes, and a layer without wv
    // uses its keys as values, so the two sizes have to be equal.
    tarn_graph_require(n_embd_head == (int64_t) hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    tarn_require_memory(*this);
    has_swa = hparams.swa_type != TARN_SWA_TYPE_NONE;
    inp_pos = build_inp_pos();
    // Just one of the two attention inputs is built. The layer code picks its cache path by
    // testing inp_attn_iswa for null, so that pointer must stay null when there is no window.
    if (has_swa) {
        inp_attn_iswa = build_attn_inp_kv_iswa();
    } else {
        inp_attn = build_attn_inp_kv();
    }
    for (int i = 0; i < 4; i++) {
        sections[i] = hparams.rope_sections[i];
    }
}

// Features arrive either as host data (embd) or as row numbers into the target's captured inputs
// (embd_row). Testing for one of them alone would send the other kind down the token path.
bool tarn_model_dflash::graph_base::is_feature_pass() const {
    return ubatch.embd != nullptr || ubatch.embd_row != nullptr;
}

// The number of blocks is the number of distinct sequences, which relies on a micro-batch holding
// one block per sequence.
int64_t tarn_model_dflash::graph_base::n_blocks() const { return (int64_t) ubatch.n_seqs_unq; }

// Produces one row of target features for each token, by one of two routes: picking rows from
// layer_inp_src, or an input tensor filled with copied data. For most drafts the rows are then
// projected to the draft width. When dspark_fuse is set they are returned raw, so the caller has
// to know which of the two it holds.
struct nabla_tensor * tarn_build_inp_target_features(llm_graph_context & g) {
    const int64_t F = g.hparams.n_embd_inp_alt();
    auto inp = std::make_unique<llm_graph_input_embd>(F);
    struct nabla_tensor * x = nullptr;
    if (g.ubatch.embd_row != nullptr) {
        // rows of the target context's captured inputs, gathered where they already are
        tarn_graph_require(g.layer_inp_src != nullptr && g.layer_inp_src->ne[0] == F,
                           "g.layer_inp_src != nullptr && g.layer_inp_src->ne[0] == n_embd_inp");
        inp->embd_row = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_I32, g.n_tokens);
        nabla_set_input(inp->embd_row);
        x = nabla_get_rows(g.ctx0, g.layer_inp_src, inp->embd_row);
    } else {
        // Without row numbers the whole feature matrix is an input, F values for each token, and
        // has to be supplied when the graph runs.
        inp->embd = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, F, g.n_tokens);
        nabla_set_input(inp->embd);
        x = inp->embd;
    }
    g.cb(x, "inp_target_features", -1);
    g.res->add_input(std::move(inp));
    const auto & d = *static_cast<const tarn_model_dflash *>(g.model);
    if (d.dspark_fuse != nullptr) {
        return x;   // an Inkling2 head mixes the raw features per layer
    }
    // The projection and norm are the same as in the encoder graph, so features that come through
    // this path are treated like encoded ones.
    x = g.build_lora_mm(d.fc, x, d.fc_s);
    return g.build_norm(x, d.enc_output_norm, nullptr, LLM_NORM_RMS, -1);
}

// Runs the feature pass. For each draft layer it derives keys and values from the same features
// and copies them into the cache cells, with no attention and no feed-forward step. The later
// token pass attends to these cells, so the projection, norm and rotation here must stay in step
// with build_denoise_layers, or queries and stored keys would no longer match.
struct nabla_tensor * tarn_model_dflash::graph_base::build_inp_target_embd() {
    struct nabla_tensor * x = tarn_build_inp_target_features(*this);
    cb(x, "inp_g_embeddings", -1);
    const tarn_model_dflash & d = dm();
    const bool fused = d.dspark_fuse != nullptr;
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra * e = fused ? &d.extra[(size_t) il] : nullptr;
        struct nabla_tensor * K = nullptr;
        struct nabla_tensor * V = nullptr;
        if (fused) {
            // Each layer gets its own mix of the raw features. The mix goes into xl and leaves x
            // untouched, because the next layer and the final fusion start from the raw features
            // again.
            struct nabla_tensor * xl = dspark_fuse_features(x, il, e->dflare_norm);
            K = build_lora_mm(e->attn_k_ctx, xl);
            V = build_lora_mm(e->attn_v_ctx, xl);
        } else {
            K = build_lora_mm(layer.wk, x, layer.wk_s);
            V = layer.wv != nullptr ? build_lora_mm(layer.wv, x, layer.wv_s) : K;
        }
        K = nabla_reshape_3d(ctx0, K, n_embd_head, n_head_kv, n_tokens);
        V = nabla_reshape_3d(ctx0, V, n_embd_head, n_head_kv, n_tokens);
        K = build_norm(K, fused ? e->attn_k_ctx_norm : layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        // Where the value is a copy of the key projection it gets a norm without weights, as in
        // the token pass. K has its own learned norm, so the two differ from here on.
        if (!fused && layer.wv == nullptr) {
            V = nabla_rms_norm(ctx0, V, norm_rms_eps);
        }
        // Only the key is rotated, using the positions of the feature rows. Values carry no
        // position.
        K = apply_rope(K, il);
        cb(K, "Kcur_injected", il);
        cb(V, "Vcur_injected", il);
        const tarn_kv_cache_context * kv = nullptr;
        struct nabla_tensor * k_idxs = nullptr;
        struct nabla_tensor * v_idxs = nullptr;
        struct nabla_tensor * R_k = nullptr;
        struct nabla_tensor * R_v = nullptr;
        if (inp_attn_iswa != nullptr) {
            // A layer belongs to one of the two cache parts. The context, cell indices and
            // rotations must all be taken from that same part, or the copy would address cells of
            // the wrong cache.
            const bool swa = hparams.is_swa((uint32_t) il);
            kv = swa ? inp_attn_iswa->mctx->get_swa() : inp_attn_iswa->mctx->get_base();
            k_idxs = swa ? inp_attn_iswa->k_idxs_swa : inp_attn_iswa->k_idxs;
            v_idxs = swa ? inp_attn_iswa->v_idxs_swa : inp_attn_iswa->v_idxs;
            R_k = layer_rot(swa ? inp_attn_iswa->rot_k_swa : inp_attn_iswa->rot_k, il);
            R_v = layer_rot(swa ? inp_attn_iswa->rot_v_swa : inp_attn_iswa->rot_v, il);
        } else {
            kv = inp_attn->mctx;
            k_idxs = inp_attn->k_idxs;
            v_idxs = inp_attn->v_idxs;
            R_k = layer_rot(inp_attn->rot_k, il);
            R_v = layer_rot(inp_attn->rot_v, il);
        }
        // These keys and values are written to the cache directly and do not pass through
        // build_attn, so a rotation that belongs to the cache part has to be applied here, before
        // the copy.
        if (R_k != nullptr) {
            K = apply_attn_rotation(K, R_k);
        }
        if (R_v != nullptr) {
            V = apply_attn_rotation(V, R_v);
        }
        // Nothing in this graph reads the result of the copies, so they have to be added to the
        // graph explicitly. Without these two calls the cache writes would be left out of the
        // computation.
        nabla_graph_expand(gf, kv->cpy_k(ctx0, K, k_idxs, il));
        nabla_graph_expand(gf, kv->cpy_v(ctx0, V, v_idxs, il));
    }
    if (fused) {
        // The index n_layer, one past the last layer, selects the extra fuse column for the head.
        // After this x holds the fused features, so the step has to follow the layer loop, which
        // needs the raw ones.
        x = dspark_fuse_features(x, n_layer, d.dspark_norm);
        res->t_h_nextn = x;
    }
    res->t_embd = x;
    nabla_graph_expand(gf, x);
    return x;
}

// Returns the token ids, not embeddings. The table lookup happens in build_denoise_layers, because
// the ids themselves are needed again, for example by the selector lattice.
struct nabla_tensor * tarn_model_dflash::graph_base::build_inp_embd() {
    struct nabla_tensor * ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
    nabla_set_input(ids);
    nabla_set_name(ids, "inp_tokens");
    res->t_tokens = ids;
    auto inp = std::make_unique<llm_graph_input_embd>(n_embd);
    inp->tokens = ids;
    res->add_input(std::move(inp));
    return ids;
}

struct nabla_tensor * tarn_model_dflash::graph_base::apply_rope(struct nabla_tensor * x, int il) const {
    // A layer that the rope pattern leaves out gets its input back unchanged. As both passes come
    // through here, injected keys and block queries of that layer are treated alike.
    if (!hparams.has_rope((uint32_t) il)) {
        return x;
    }
    if (rope_type == TARN_ROPE_TYPE_MROPE) {
        return nabla_rope_multi(ctx0, x, inp_pos, nullptr, (int) n_rot, sections, rope_type, n_ctx_orig, freq_base,
                                freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
    }
    // The factors are read from layer 0 whatever il is, since later layers are loaded as
    // duplicates of it. A null tensor is the normal case for a file without "rope_freqs".
    return nabla_rope_ext(ctx0, x, inp_pos, model->layers[0].rope_freqs, (int) n_rot, rope_type, n_ctx_orig, freq_base,
                          freq_scale, ext_factor, attn_factor, beta_fast, beta_slow);
}

// Runs the token pass: embeds the block, takes it through the draft layers against the cached
// target features and returns the normed hidden rows, which it also stores as t_embd. The cache is
// expected to hold the keys and values of a feature pass for the same sequence.
struct nabla_tensor * tarn_model_dflash::graph_base::build_denoise_layers(struct nabla_tensor * ids) {
    const tarn_model_dflash & d = dm();
    // Zero means that no scale was given, and the usual 1/sqrt(head size) is used: a head of 128
    // gives about 0.088.
    const float kq_scale =
        hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt((float) n_embd_head);
    // An Inkling2 block is embedded by its own method. For the others the ids index the draft's
    // token table or the borrowed one.
    struct nabla_tensor * h = d.dspark_fuse != nullptr ? build_inkling2_block_embd(ids)
                                                       : nabla_get_rows(ctx0, tarn_dflash_target_tok_embd(*this), ids);
    if (hparams.f_embedding_scale != 0.0f) {
        h = nabla_scale(ctx0, h, hparams.f_embedding_scale);
    }
    cb(h, "inp_noise_embd", -1);
    // Its own loop: blocks attend to injected target features, with dynamic convolutions around both halves.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = d.extra[il];
        struct nabla_tensor * inp = h;
        struct nabla_tensor * cur = build_norm(inp, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "noise_norm", il);
        struct nabla_tensor * dyn = nullptr;
        if (e.attn_conv_proj != nullptr) {
            // The kernels are computed once, from the normed input before it is convolved. The
            // same dyn is used again after attention, where the last argument 1 selects its second
            // half.
            dyn = build_lora_mm(e.attn_conv_proj, cur);
            cur = build_dynamic_conv(cur, dyn, e.attn_conv_base, 0);
            cb(cur, "attn_conv_in", il);
        }
        struct nabla_tensor * Q = build_lora_mm(layer.wq, cur, layer.wq_s);
        struct nabla_tensor * K = build_lora_mm(layer.wk, cur, layer.wk_s);
        // V takes the raw projection before K is normed and rotated below. If this line moved
        // after those steps, a layer without wv would carry position information in its values.
        struct nabla_tensor * V = layer.wv != nullptr ? build_lora_mm(layer.wv, cur, layer.wv_s) : K;
        Q = nabla_reshape_3d(ctx0, Q, n_embd_head, n_head, n_tokens);
        K = nabla_reshape_3d(ctx0, K, n_embd_head, n_head_kv, n_tokens);
        V = nabla_reshape_3d(ctx0, V, n_embd_head, n_head_kv, n_tokens);
        Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        if (layer.wv == nullptr) {
            V = nabla_rms_norm(ctx0, V, norm_rms_eps);
        }
        Q = apply_rope(Q, il);
        K = apply_rope(K, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        if (inp_attn_iswa != nullptr) {
            cur = build_attn_iswa(inp_attn_iswa, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, e.attn_sinks, nullptr,
                                  kq_scale, il);
        } else {
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, e.attn_sinks, nullptr, kq_scale,
                             il);
        }
        // The scale applies to the finished attention output, after the wo projection, and zero
        // means that the step is skipped.
        if (hparams.f_attn_value_scale != 0.0f) {
            cur = nabla_scale(ctx0, cur, hparams.f_attn_value_scale);
            cb(cur, "attn_out_scaled", il);
        }
        if (dyn != nullptr) {
            cur = build_dynamic_conv(cur, dyn, e.attn_conv_base, 1);
            cb(cur, "attn_conv_out", il);
        }
        if (e.attn_post_norm != nullptr) {
            cur = build_norm(cur, e.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
        }
        // The residual is taken from inp, the layer's input before its norm and before the
        // convolution. The feed-forward half works the same way with ffn_inp.
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inp);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        struct nabla_tensor * dyn2 = nullptr;
        if (e.ffn_conv_proj != nullptr) {
            // The feed-forward half computes new kernels from its own normed input and does not
            // reuse those of the attention half.
            dyn2 = build_lora_mm(e.ffn_conv_proj, cur);
            cur = build_dynamic_conv(cur, dyn2, e.ffn_conv_base, 0);
            cb(cur, "ffn_conv_in", il);
        }
        cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                        layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, d.ffn_act, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        if (dyn2 != nullptr) {
            cur = build_dynamic_conv(cur, dyn2, e.ffn_conv_base, 1);
            cb(cur, "ffn_conv_out", il);
        }
        if (e.ffn_post_norm != nullptr) {
            cur = build_norm(cur, e.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
        }
        h = nabla_add(ctx0, cur, ffn_inp);
        // The scale multiplies the whole sum, including the residual, so it also acts on what
        // earlier layers passed on.
        if (e.out_scale != nullptr) {
            h = nabla_mul(ctx0, h, e.out_scale);
        }
        cb(h, "l_out", il);
    }
    struct nabla_tensor * out = build_norm(h, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(out, "result_norm", -1);
    res->t_embd = out;
    return out;
}

// Turns hidden rows into logits over the target's vocabulary, in this order: projection, scale and
// soft cap for selector drafts, then the scatter through d2t. The cap has to come before the
// scatter, because tanh would turn the -INFINITY filler into the finite value -c.
struct nabla_tensor * tarn_model_dflash::graph_base::build_output(struct nabla_tensor * h) {
    const tarn_model_dflash & d = dm();
    const auto wo = tarn_dflash_target_output(*this);
    struct nabla_tensor * logits = build_lora_mm(wo.first, h, wo.second);
    if (d.selector_hidden != nullptr) {
        if (hparams.f_logit_scale != 0.0f) {
            logits = nabla_scale(ctx0, logits, hparams.f_logit_scale);
        }
        const float c = hparams.f_final_logit_softcapping;
        if (c > 0.0f) {
            // The cap squeezes logits smoothly into the range from -c to c and keeps their order:
            // with c = 30 a logit of 60 becomes 30 * tanh(2), about 28.9, while small values
            // hardly change.
            logits = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, logits, 1.0f / c)), c);
        }
    }
    if (d.d2t != nullptr) {
        const int64_t n_draft_vocab = logits->ne[0];
        const int64_t n_vocab = d.vocab.n_tokens();
        tarn_graph_require(d.d2t->type == NABLA_TYPE_I64, "model.d2t->type == NABLA_TYPE_I64");
        tarn_graph_require(d.d2t->ne[0] == n_draft_vocab, "model.d2t->ne[0] == n_draft_vocab");
        // Tokens that the draft vocabulary does not cover keep -INFINITY, so they get zero
        // probability. The leading axis of one makes each vocabulary entry a row, which is what
        // lets set_rows write by token id.
        struct nabla_tensor * full =
            nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, n_vocab, n_tokens), -INFINITY);
        // Entry i of d2t names the target token for draft logit i: if d2t[3] is 1500, draft logit
        // 3 lands in row 1500 at each position. The ids are used as row numbers without a further
        // check here, which is why load_tensors verifies their range.
        full = nabla_set_rows(ctx0, full, nabla_reshape_3d(ctx0, logits, 1, n_draft_vocab, n_tokens),
                              nabla_reshape_3d(ctx0, d.d2t, n_draft_vocab, 1, 1));
        logits = nabla_reshape_2d(ctx0, full, n_vocab, n_tokens);
    }
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    return logits;
}

struct nabla_tensor * tarn_model_dflash::graph_base::target_tok_embd() const {
    return tarn_dflash_target_tok_embd(*this);
}

void tarn_model_dflash::graph_base::require_unmixed_ubatch() const { require_not_mixed(ubatch); }

// Narrows the logits to the rows the caller asked for. It must come last, because until then
// t_logits has a row for each block position, and steps such as the selector lattice are built
// while that still holds. The new tensor replaces the old one, so it is added to the graph here.
void tarn_model_dflash::graph_base::keep_output_rows() {
    res->t_logits = nabla_get_rows(ctx0, res->t_logits, build_inp_out_ids());
    nabla_graph_expand(gf, res->t_logits);
}

// ---- the recipes ----

tarn_model_dflash::graph_dflash::graph_dflash(const llm_graph_params & params) : graph_base(params) {
    // The mixed-batch test comes before the pass is chosen, because is_feature_pass gives one
    // answer for the whole micro-batch.
    require_not_mixed(ubatch);
    // A feature pass ends after the cache writes and leaves no logits. Continuing would build the
    // token path for a batch that carries features.
    if (is_feature_pass()) {
        build_inp_target_embd();
        return;
    }
    struct nabla_tensor * ids = build_inp_embd();
    build_output(build_denoise_layers(ids));
    keep_output_rows();
}

// Follows the plain recipe but adds the selector lattice after build_output and before the rows
// are narrowed. The lattice gets the ids as well, which is why build_inp_embd hands back ids and
// not embeddings.
tarn_model_dflash::graph_dflash2::graph_dflash2(const llm_graph_params & params) : graph_base(params) {
    require_not_mixed(ubatch);
    if (is_feature_pass()) {
        build_inp_target_embd();
        return;
    }
    struct nabla_tensor * ids = build_inp_embd();
    build_output(build_denoise_layers(ids));
    build_selector_lattice(ids);
    keep_output_rows();
}

// ---- the builder of each graph type ----

std::unique_ptr<llm_graph_context> tarn_model_dflash::build_graph(const llm_graph_params & params) const {
    switch (params.gtype) {
        case LLM_GRAPH_TYPE_DEFAULT:
        case 2:
            // The target is tested before the variant. A draft for one of these targets may also
            // contain a Markov head and so have variant 2, which would otherwise lead to
            // graph_dspark and its plain layers.
            if (dspark_target == 1) {
                return std::make_unique<graph_dsv4>(params);
            }
            if (dspark_target == 2) {
                return std::make_unique<graph_dsv41>(params);
            }
            if (dspark_target == 3) {
                return std::make_unique<graph_mistral_large4>(params);
            }
            switch (dflash_variant) {
                case 0: return std::make_unique<graph_dflash>(params);
                case 1: return std::make_unique<graph_dflash2>(params);
                // Inkling2 drafts arrive here too: their file holds markov_w1, which makes them
                // variant 2, and load_arch_hparams refuses them when dspark_target is set.
                case 2: return std::make_unique<graph_dspark>(params);
                case 3: return std::make_unique<graph_lilicorr>(params);
                default: NABLA_ABORT("invalid DFlash variant");
            }
        case LLM_GRAPH_TYPE_ENCODER:
            // An Inkling2 file is loaded without fc and enc_output_norm, which the common encoder
            // needs, so it gets a head graph of its own.
            if (dspark_fuse != nullptr) {
                return std::make_unique<graph_inkling2_head>(params);
            }
            return std::make_unique<graph<1>>(params);
        default: NABLA_ABORT("invalid graph type");
    }
}

extern const tarn_arch_record tarn_arch_record_dflash = {{LLM_ARCH_DFLASH}, tarn_arch_make<tarn_model_dflash>};
