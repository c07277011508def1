// "qwen4exp": gated delta-net layers with a gated-query softmax-attention layer every few layers,
// C hyper-connection streams around every sublayer, routed experts with a gated shared expert,
// per-layer n-gram embeddings on one recurrent layer and a next-n layer. This file holds the
// hyper-parameters with their checks and the weights.
#include "models.h"
#include "tarn-model-loader.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Reads and checks the hyper-parameters, declares the weights whose shapes follow from them, and
// turns token ids into rows of the n-gram embedding table. load_arch_hparams has to run before
// load_arch_tensors, which takes its dimensions from the fields filled there. Failed checks go
// through fail and surface as std::runtime_error, with fmt building the message. The limits
// checked on the n-gram heads at load time are what let tarn_qwen4exp_ple_rows use the head sizes
// as divisors and narrow its results to int32 without testing them again.
std::string fmt(const char * f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    // The size argument bounds the write, so a message longer than 511 characters is cut off but
    // still terminated.
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

[[noreturn]] void fail(const std::string & msg) { throw std::runtime_error(msg); }

void require_positive(const std::string & key, uint32_t v) {
    if (v == 0) {
        fail(fmt("%s must be greater than zero, got %u", key.c_str(), v));
    }
}

// Only a lower bound: surplus entries pass here, and read_u64_list sets the upper bound.
void require_entries(const std::string & key, size_t have, uint32_t need) {
    if (have < need) {
        fail(fmt("%s has %u entries, but at least %u are required", key.c_str(), (unsigned) have, need));
    }
}

// An array key of at most `cap` entries (absent: empty).
std::vector<uint64_t> read_u64_list(tarn_model_loader & ml, tarn_kv_key kid, size_t cap, bool required) {
    std::vector<uint64_t> v;
    ml.get_arr(kid, v, required);
    // The callers pass the size of the destination array as cap, so the index-by-index copies made
    // later stay inside it.
    if (v.size() > cap) {
        fail(fmt("%s has %u entries, but at most %u are allowed", ml.kv(kid).c_str(), (unsigned) v.size(),
                 (unsigned) cap));
    }
    return v;
}

}   // namespace

// Works in two phases: all keys are read first, then the values are checked and the derived fields
// are set. A bad value therefore throws only once the reads have succeeded, except for an
// over-long n-gram list, which read_u64_list rejects while reading.
void tarn_model_qwen4exp::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    const uint32_t n_all = hp.n_layer_all;

    // Optional: when the first entry is zero, load_arch_tensors derives the expert width from the
    // dense feed-forward width instead.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, n_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, true);
    const tarn_kv_key ssm_keys[5] = {LLM_KV_SSM_CONV_KERNEL, LLM_KV_SSM_INNER_SIZE, LLM_KV_SSM_STATE_SIZE,
                                     LLM_KV_SSM_TIME_STEP_RANK, LLM_KV_SSM_GROUP_COUNT};
    // Must keep the same order as ssm_keys, since the index alone pairs a key with its field, both
    // in the read loop and in the zero check further down.
    uint32_t * ssm_vals[5] = {&hp.ssm_d_conv, &hp.ssm_d_inner, &hp.ssm_d_state, &hp.ssm_dt_rank, &hp.ssm_n_group};
    for (int i = 0; i < 5; i++) {
        ml.get_key(ssm_keys[i], *ssm_vals[i]);
    }
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key(LLM_KV_HYPER_CONNECTION_LOW_RANK, hp.hc_low_rank);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key_or_arr(LLM_KV_ATTENTION_COMPRESS_RATIOS, hp.compress_ratios, n_all, false);

    std::vector<uint32_t> ple_list;
    ml.get_arr(LLM_KV_PLE_LAYERS, ple_list, false);
    const bool ple = !ple_list.empty();
    std::vector<uint64_t> multipliers;
    std::vector<uint64_t> offsets;
    std::vector<uint64_t> sizes;
    if (ple) {
        ml.get_key(LLM_KV_PLE_NGRAM_SIZE, hp.ple_ngram_size);
        ml.get_key(LLM_KV_PLE_HEADS_PER_NGRAM, hp.ple_heads_per_ngram);
        ml.get_key(LLM_KV_PLE_CONV_KERNEL, hp.ple_conv_kernel);
        ml.get_key(LLM_KV_PLE_EOS_TOKEN_ID, hp.ple_eos_token_id);
        ml.get_key(LLM_KV_PLE_IMAGE_TOKEN_ID, hp.ple_image_token_id, false);
        ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.ple_head_dim);
        multipliers = read_u64_list(ml, LLM_KV_PLE_LAYER_MULTIPLIERS, hp.ple_layer_multipliers.size(), true);
        // Offsets and sizes are read as 64-bit values so that one too large for 32 bits reaches
        // the range check intact, before anything is narrowed.
        offsets = read_u64_list(ml, LLM_KV_PLE_HEAD_OFFSETS, hp.ple_head_offsets.size(), true);
        sizes = read_u64_list(ml, LLM_KV_PLE_HEAD_VOCAB_SIZES, hp.ple_head_vocab_sizes.size(), true);
    }
    tarn_load_recurrent_plan(hp, ml, false, true, "qwen4exp");

    for (int i = 0; i < 5; i++) {
        require_positive(ml.kv(ssm_keys[i]), *ssm_vals[i]);
    }
    if (hp.dsv4_hc_mult < 2) {
        fail(fmt("%s must be greater than one, got %u", ml.kv(LLM_KV_HYPER_CONNECTION_COUNT).c_str(), hp.dsv4_hc_mult));
    }
    require_positive(ml.kv(LLM_KV_HYPER_CONNECTION_LOW_RANK), hp.hc_low_rank);
    // the streams leave flattened: a next-n head reads C x n_embd values per row
    hp.n_embd_out_fixed = hp.n_embd * hp.dsv4_hc_mult;
    require_positive(ml.kv(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT), hp.indexer_n_head);
    require_positive(ml.kv(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH), hp.indexer_head_size);
    require_positive(ml.kv(LLM_KV_ATTENTION_INDEXER_TOP_K), hp.indexer_top_k);

    // Finds the single nonzero compress ratio. Zero marks a layer without one and is skipped, so
    // 0, 4, 0, 4 gives 4, while 0, 4, 8 throws at the third layer.
    uint32_t kpool = 0;
    for (uint32_t il = 0; il < n_all; il++) {
        const uint32_t r = hp.compress_ratios[il];
        if (r == 0) {
            continue;
        }
        if (kpool != 0 && r != kpool) {
            fail(fmt("QSA layers must share one compress ratio, got %u and %u", kpool, r));
        }
        kpool = r;
    }
    // The budget must split into whole groups of kpool: a top-k of 64 passes with ratio 4 but
    // fails with ratio 3, which leaves a remainder of 1. With no compressed layer kpool is 0, and
    // testing that first also avoids a modulo by zero.
    if (kpool != 0 && (kpool == 1 || hp.indexer_top_k % kpool != 0)) {
        fail(fmt("QSA needs a compress ratio above 1 that divides the budget, got %u and %u", kpool, hp.indexer_top_k));
    }
    hp.indexer_kpool = kpool;
    // an indexer cache row holds the raw key and room for one pooled key
    hp.indexer_row_keys = 2;

    if (ple) {
        // The list is known to be non-empty here, so after this check ple_list[0] is the one layer
        // to handle.
        if (ple_list.size() > 1) {
            fail(fmt("%s lists %u layers, but only one PLE layer is supported", ml.kv(LLM_KV_PLE_LAYERS).c_str(),
                     (unsigned) ple_list.size()));
        }
        if (ple_list[0] >= n_all) {
            fail(fmt("PLE layer %u is out of range", ple_list[0]));
        }
        hp.ple_layers.set(ple_list[0]);
        require_positive(ml.kv(LLM_KV_PLE_CONV_KERNEL), hp.ple_conv_kernel);
        require_positive(ml.kv(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT), hp.ple_head_dim);
        // Each n-gram length from 2 up to the maximum gets its own group of heads: size 3 with 4
        // heads per length gives (3 - 1) * 4 = 8. The condition keeps a size of 0 from wrapping in
        // the unsigned subtraction; the range checks below then reject it.
        hp.ple_n_heads = hp.ple_ngram_size >= 1 ? (hp.ple_ngram_size - 1) * hp.ple_heads_per_ngram : 0;
        // An image token id of 0 counts as unset, in which case the end-of-sequence id serves as
        // padding.
        hp.ple_pad_token_id = (int32_t) (hp.ple_image_token_id != 0 ? hp.ple_image_token_id : hp.ple_eos_token_id);
        if (hp.ple_ngram_size < 2 || hp.ple_ngram_size > 8) {
            fail(fmt("PLE n-gram size %u is out of range", hp.ple_ngram_size));
        }
        if (hp.ple_n_heads < 1 || hp.ple_n_heads > 64) {
            fail(fmt("PLE head count %u is out of range", hp.ple_n_heads));
        }
        // Hashing uses one multiplier per n-gram position, so the count needed is the n-gram size,
        // whereas offsets and sizes are needed once per head.
        require_entries(ml.kv(LLM_KV_PLE_LAYER_MULTIPLIERS), multipliers.size(), hp.ple_ngram_size);
        require_entries(ml.kv(LLM_KV_PLE_HEAD_OFFSETS), offsets.size(), hp.ple_n_heads);
        require_entries(ml.kv(LLM_KV_PLE_HEAD_VOCAB_SIZES), sizes.size(), hp.ple_n_heads);
        for (size_t i = 0; i < multipliers.size(); i++) {
            hp.ple_layer_multipliers[i] = multipliers[i];
        }
        const uint64_t row_max = 2147483647u;
        for (uint32_t i = 0; i < hp.ple_n_heads; i++) {
            // The order matters: both values are bounded before they are added, so the 64-bit sum
            // cannot wrap. An offset of 2147483000 with size 647 just passes, and size 648 is
            // refused. A zero size is refused because the size later serves as a divisor.
            if (sizes[i] == 0 || offsets[i] > row_max || sizes[i] > row_max || offsets[i] + sizes[i] > row_max) {
                fail(fmt("PLE head %u range does not fit the int32 row index", i));
            }
            hp.ple_head_offsets[i] = (uint32_t) offsets[i];
            hp.ple_head_vocab_sizes[i] = (uint32_t) sizes[i];
        }
        // The n-gram embedding is accepted only on a recurrent layer; naming a softmax-attention
        // layer stops the load.
        if (!hp.is_recr(ple_list[0])) {
            fail(fmt("PLE layer %u is not a linear attention layer", ple_list[0]));
        }
    }
    type = tarn_size_label(hp.n_layer(), {{48, "A3B"}});
}

// Declares the model-wide tensors first and then those of each layer, next-n layers included.
// Widths and head counts come from layer 0 and are applied to all layers, so the shapes below
// assume that layers of one kind are uniform.
void tarn_model_qwen4exp::load_arch_tensors(tarn_model_loader & ml) {
    const tarn_hparams & hp = hparams;
    const int NR = TENSOR_NOT_REQUIRED;
    const int64_t E = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t C = hp.dsv4_hc_mult;
    const int64_t R = hp.hc_low_rank;
    const int64_t CE = C * E;
    const int64_t hd = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    // With a state size of 16, group count 4 and rank 8, key_dim is 64, value_dim is 128 and
    // qkv_dim is 2 * 64 + 128 = 256. Query and key share a width, while the value has its own.
    const int64_t key_dim = (int64_t) hp.ssm_d_state * hp.ssm_n_group;
    const int64_t value_dim = (int64_t) hp.ssm_d_state * hp.ssm_dt_rank;
    const int64_t qkv_dim = 2 * key_dim + value_dim;
    const int64_t H_v = hp.ssm_dt_rank;
    const int64_t X = hp.n_expert;
    // Without an explicit expert width, the dense width is split over the experts used per token:
    // 6144 with 8 used gives 768. The lower bound of 1 prevents a division by zero when that count
    // is 0.
    const int64_t ff_e = hp.n_ff_exp(0) != 0 ? (int64_t) hp.n_ff_exp(0)
                                             : (int64_t) hp.n_ff(0) / std::max<int64_t>(1, hp.n_expert_used(0));
    const int64_t ff_s = hp.n_ff_shexp != 0 ? (int64_t) hp.n_ff_shexp : (int64_t) hp.n_ff(0);
    const int64_t IH = hp.indexer_n_head;
    const int64_t IK = hp.indexer_head_size;

    tok_embd = tarn_arch_tensor(this, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    output_hc_norm = tarn_arch_tensor(this, LLM_TENSOR_OUTPUT_HC_NORM, "weight", -1, {E, C}, TENSOR_RESHAPE);
    output_hc_down = tarn_arch_tensor(this, LLM_TENSOR_OUTPUT_HC_DOWN, "weight", -1, {CE, R});
    output_hc_up = tarn_arch_tensor(this, LLM_TENSOR_OUTPUT_HC_UP, "weight", -1, {R, CE});
    tarn_create_tied_output(this, E, n_vocab);
    if (hp.ple_n_heads > 0) {
        int64_t need = 0;
        for (uint32_t i = 0; i < hp.ple_n_heads; i++) {
            // Takes the highest end over all heads, so the ranges may come in any order: offset 0
            // with size 100 and offset 100 with size 50 need 150 rows.
            need = std::max<int64_t>(need, (int64_t) hp.ple_head_offsets[i] + hp.ple_head_vocab_sizes[i]);
        }
        const std::string name = tarn_tn_str({arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight", -1, 0});
        const struct nabla_tensor * rec = ml.require_tensor_meta(name);
        // The row count comes from the file's own tensor, so a table with extra rows loads at its
        // full size. One shorter than the head ranges is refused, because a computed row could
        // then lie past its end.
        const int64_t rows = rec->ne[1];
        if (rows < need) {
            fail(fmt("%s has %lld rows, too few for the PLE head ranges (%lld)", name.c_str(), (long long) rows,
                     (long long) need));
        }
        per_layer_tok_embd =
            tarn_arch_tensor(this, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight", -1, {(int64_t) hp.ple_head_dim, rows});
        const std::string sname = tarn_tn_str({arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale", -1, 0});
        // The scale is optional, so a null result is accepted here. When present it must be F32,
        // as load_tensors later reads it with read_rows_f32.
        const struct nabla_tensor * srec = ml.get_tensor_meta(sname);
        if (srec != nullptr && srec->type != NABLA_TYPE_F32) {
            fail(fmt("%s must be F32", sname.c_str()));
        }
        per_layer_tok_embd_scale = tarn_arch_tensor(this, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale", -1, {1}, NR);
    }

    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_HC_ATTN_NORM);
    // Sized for all layers, next-n ones included, because the loop below indexes both vectors with
    // the same il as layers.
    dx.assign(hp.n_layer_all, tarn_delta_layer());
    qx.assign(hp.n_layer_all, tarn_qwen4exp_layer());
    for (int il = 0; il < (int) hp.n_layer_all; il++) {
        const bool nextn = il >= (int) hp.n_layer();
        // The pair holds the flags for ordinary layers first and those for next-n layers second.
        // The chosen value is combined into each tensor created through t, so a whole layer is
        // treated alike.
        const int f = nextn ? flags.second : flags.first;
        const bool skip = (f & TENSOR_SKIP) != 0;
        tarn_layer & layer = layers[il];
        tarn_delta_layer & d = dx[il];
        tarn_qwen4exp_layer & q = qx[il];
        auto t = [&](tarn_tensor_id id, const char * suffix, const std::vector<int64_t> & ne, int extra = 0) {
            return tarn_arch_tensor(this, id, suffix, il, ne, f | extra);
        };
        // A fused weight is only ever read from a file; when the layer is skipped the fused and
        // separate forms are registered alike and none is kept.
        auto fused = [&](tarn_tensor_id id, const std::vector<int64_t> & ne) {
            return t(id, "weight", ne, NR | (skip ? 0 : TENSOR_FILES_ONLY));
        };
        // The separate tensors are requested only when the fused one came back null. For a layer
        // that is loaded they are then mandatory, so a file must supply one form or the other; for
        // a skipped layer they stay optional.
        const int sep = skip ? NR : 0;

        q.hc_attn_norm = t(LLM_TENSOR_HC_ATTN_NORM, "weight", {E, C}, TENSOR_RESHAPE);
        q.hc_ffn_norm = t(LLM_TENSOR_HC_FFN_NORM, "weight", {E, C}, TENSOR_RESHAPE);
        q.hc_attn_up = t(LLM_TENSOR_HC_ATTN_UP, "weight", {R, CE});
        q.hc_ffn_up = t(LLM_TENSOR_HC_FFN_UP, "weight", {R, CE});
        // The fused weight joins both projections along the output dimension. With E = 1024, C = 4
        // and R = 16 it is 4096 x 20, against 4096 x 16 and 4096 x 4 when separate.
        q.hc_attn_down_inject = fused(LLM_TENSOR_HC_ATTN_DOWN_INJECT, {CE, R + C});
        if (q.hc_attn_down_inject == nullptr) {
            q.hc_attn_down = t(LLM_TENSOR_HC_ATTN_DOWN, "weight", {CE, R}, sep);
            q.hc_attn_inject = t(LLM_TENSOR_HC_ATTN_INJECT, "weight", {CE, C}, sep);
        }
        q.hc_ffn_down_inject = fused(LLM_TENSOR_HC_FFN_DOWN_INJECT, {CE, R + C});
        if (q.hc_ffn_down_inject == nullptr) {
            q.hc_ffn_down = t(LLM_TENSOR_HC_FFN_DOWN, "weight", {CE, R}, sep);
            q.hc_ffn_inject = t(LLM_TENSOR_HC_FFN_INJECT, "weight", {CE, C}, sep);
        }

        if (!hp.is_recr(il)) {
            // The query projection is twice as wide as the H * hd values that the output
            // projection takes in, which leaves room for the gate next to the query.
            create_tensor_qkv(this, layer, il, E, 2 * H * hd, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
            layer.wo = t(LLM_TENSOR_ATTN_OUTPUT, "weight", {H * hd, E});
            layer.attn_q_norm = t(LLM_TENSOR_ATTN_Q_NORM, "weight", {hd});
            layer.attn_k_norm = t(LLM_TENSOR_ATTN_K_NORM, "weight", {hd});
            q.indexer_q_proj = t(LLM_TENSOR_INDEXER_Q_PROJ, "weight", {E, IH * IK});
            // Keys have a single head of IK values while queries have IH heads, so one key per
            // token serves all indexer heads.
            q.indexer_k_proj = t(LLM_TENSOR_INDEXER_K_PROJ, "weight", {E, IK});
            q.indexer_q_norm = t(LLM_TENSOR_INDEXER_Q_NORM, "weight", {IK});
            q.indexer_k_norm = t(LLM_TENSOR_INDEXER_K_NORM, "weight", {IK});
        } else {
            // The gate has the width of the value, so the fused form is value_dim wider than the
            // query, key and value alone.
            layer.wqkv_gate = fused(LLM_TENSOR_ATTN_QKV_GATE, {E, qkv_dim + value_dim});
            if (layer.wqkv_gate == nullptr) {
                layer.wqkv = t(LLM_TENSOR_ATTN_QKV, "weight", {E, qkv_dim}, sep);
                d.attn_gate = t(LLM_TENSOR_ATTN_GATE, "weight", {E, value_dim}, sep);
            }
            d.ssm_conv1d = t(LLM_TENSOR_SSM_CONV1D, "weight", {(int64_t) hp.ssm_d_conv, qkv_dim});
            d.ssm_dt_b = t(LLM_TENSOR_SSM_DT, "bias", {H_v});
            d.ssm_a = t(LLM_TENSOR_SSM_A, nullptr, {H_v});
            d.ssm_beta_alpha = fused(LLM_TENSOR_SSM_BETA_ALPHA, {E, 2 * H_v});
            if (d.ssm_beta_alpha == nullptr) {
                layer.ssm_beta = t(LLM_TENSOR_SSM_BETA, "weight", {E, H_v}, sep);
                layer.ssm_alpha = t(LLM_TENSOR_SSM_ALPHA, "weight", {E, H_v}, sep);
            }
            // Normalises over the width of one value head, not the whole of value_dim, which is
            // ssm_dt_rank such heads.
            d.ssm_norm = t(LLM_TENSOR_SSM_NORM, "weight", {(int64_t) hp.ssm_d_state});
            layer.ssm_out = t(LLM_TENSOR_SSM_OUT, "weight", {value_dim, E});
        }
        if (hp.is_ple(il)) {
            q.ple_key = t(LLM_TENSOR_PLE_KEY, "weight", {E, CE});
            q.ple_value = t(LLM_TENSOR_PLE_VALUE, "weight", {E, E});
            q.ple_norm_key = t(LLM_TENSOR_PLE_NORM_KEY, "weight", {E, C}, TENSOR_RESHAPE);
            q.ple_norm_query = t(LLM_TENSOR_PLE_NORM_QUERY, "weight", {E, C}, TENSOR_RESHAPE);
            q.ple_norm_conv = t(LLM_TENSOR_PLE_NORM_CONV, "weight", {E, C}, TENSOR_RESHAPE);
            q.ple_conv1d = t(LLM_TENSOR_PLE_CONV1D, "weight", {(int64_t) hp.ple_conv_kernel, CE});
        }

        layer.ffn_gate_inp = t(LLM_TENSOR_FFN_GATE_INP, "weight", {E, X});
        layer.ffn_down_exps = t(LLM_TENSOR_FFN_DOWN_EXPS, "weight", {ff_e, E, X});
        create_tensor_gate_up_exps(this, layer, il, E, ff_e, X, f);
        // A single vector of E weights, which gives the shared expert one gate value per token,
        // unlike the router's one score per expert.
        d.ffn_gate_inp_shexp = t(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", {E});
        layer.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, "weight", {E, ff_s});
        layer.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, "weight", {E, ff_s});
        layer.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", {ff_s, E});

        if (nextn) {
            q.nextn.eh_proj = t(LLM_TENSOR_NEXTN_EH_PROJ, "weight", {2 * E, E});
            // Both fields point at the same tensor, so code that looks at the generic layer finds
            // it too.
            layer.nextn_eh_proj = q.nextn.eh_proj;
            q.nextn.enorm = t(LLM_TENSOR_NEXTN_ENORM, "weight", {E});
            q.nextn.hnorm = t(LLM_TENSOR_NEXTN_HNORM, "weight", {E, C}, TENSOR_RESHAPE);
            q.nextn.hc_head_norm = t(LLM_TENSOR_NEXTN_HC_HEAD_NORM, "weight", {E, C}, TENSOR_RESHAPE);
            q.nextn.hc_head_down = t(LLM_TENSOR_NEXTN_HC_HEAD_DOWN, "weight", {CE, R});
            q.nextn.hc_head_up = t(LLM_TENSOR_NEXTN_HC_HEAD_UP, "weight", {R, CE});
        }
    }
}

bool tarn_model_qwen4exp::load_tensors(tarn_model_loader & ml) {
    if (!tarn_model_base::load_tensors(ml)) {
        return false;
    }
    // The base load has to succeed first, since the tensor's data is read here. Without a scale
    // tensor ple_scale keeps its earlier value.
    if (per_layer_tok_embd_scale != nullptr) {
        read_rows_f32(per_layer_tok_embd_scale, 0, 1, &ple_scale);
    }
    return true;
}

std::unique_ptr<llm_graph_context> tarn_model_qwen4exp::build_graph(const llm_graph_params &) const {
    throw std::runtime_error("qwen4exp: the forward graph is not available in this build");
}

// Returns n_tokens * H row indices, with the H heads of one token side by side. prev must hold n -
// 1 earlier ids per token, oldest first; ids may be null, and the padding id then stands in for
// each current token.
std::vector<int32_t> tarn_qwen4exp_ple_rows(const tarn_hparams & hp, const int32_t * ids, const int32_t * prev,
                                            int64_t n_tokens) {
    const uint32_t n = hp.ple_ngram_size;
    const uint32_t hpn = hp.ple_heads_per_ngram;
    const uint32_t H = hp.ple_n_heads;
    const int64_t eos = (int64_t) hp.ple_eos_token_id;
    std::vector<int32_t> rows((size_t) (n_tokens * H));
    std::vector<int64_t> g(n);
    for (int64_t j = 0; j < n_tokens; j++) {
        g[0] = ids != nullptr ? (int64_t) ids[j] : (int64_t) hp.ple_pad_token_id;
        bool cut = false;
        for (uint32_t k = 1; k < n; k++) {
            // Steps back from the end of token j's block. For n = 3 and j = 1 the block is
            // prev[2..3], so k = 1 reads prev[3], the nearest earlier token, and k = 2 reads
            // prev[2].
            const int64_t p = prev[(int64_t) (n - 1) * (j + 1) - k];
            // Once set, cut stays set, so nothing from before a sequence boundary or a missing
            // (negative) id enters the hash. With n = 4 and earlier tokens 7, eos, 9 from nearest
            // to farthest, g[1..3] becomes 7, eos, eos.
            cut = cut || p < 0 || p == eos;
            g[k] = cut ? eos : p;
        }
        // Carried over from one m to the next: each longer n-gram adds just its oldest token to
        // the hash of the shorter one. Resetting it inside the loop would change the rows for m
        // above 2.
        uint64_t u = 0;
        for (uint32_t m = 2; m <= n; m++) {
            // ids enter sign-extended; the products wrap in 64 bits
            u ^= (uint64_t) g[m - 1] * hp.ple_layer_multipliers[m - 1];
            // The current token is mixed in once, at the shortest length; repeating the XOR at a
            // later m would cancel it out.
            if (m == 2) {
                u ^= (uint64_t) g[0] * hp.ple_layer_multipliers[0];
            }
            for (uint32_t h = 0; h < hpn; h++) {
                // With 4 heads per length, slots 0 to 3 belong to the 2-grams and 4 to 7 to the
                // 3-grams, matching the order of the size and offset arrays.
                const uint32_t s = (m - 2) * hpn + h;
                // The heads of one length share a hash and differ by their modulus and offset. A
                // hash of 123456 with size 1000 and offset 5000 gives 456 + 5000 = 5456.
                rows[(size_t) (j * H + s)] = (int32_t) (u % hp.ple_head_vocab_sizes[s] + hp.ple_head_offsets[s]);
            }
        }
    }
    return rows;
}
