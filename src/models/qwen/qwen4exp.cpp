// "qwen4exp": gated delta-net layers with a gated-query softmax-attention layer every few layers,
// C hyper-connection streams around every sublayer, routed experts with a gated shared expert,
// per-layer n-gram embeddings on one recurrent layer and a next-n layer. This file holds the
// hyper-parameters with their checks, the weights, the forward graph over the streams (attention
// restricted by a key-pool indexer on layers with a compress ratio, the gated delta net, the
// n-gram convolution) and the next-n head.
#include "qwen.h"
#include "models/delta-net/delta-net.h"
#include "base/tarn-impl.h"
#include "loader/tarn-mmap.h"
#include "memory/tarn-memory-index-pool.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model-loader.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Formats printf-style into a 512-byte buffer and returns a copy; vsnprintf cuts longer text at
// 511 characters. Arguments must match their format letters, hence the casts to unsigned and long
// long at the callers.
std::string fmt(const char * f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

// Throws, so a failed check ends loading at that point and the statements after it may rely on the
// checked value.
[[noreturn]] void fail(const std::string & msg) { throw std::runtime_error(msg); }

void require_positive(const std::string & key, uint32_t v) {
    if (v == 0) {
        fail(fmt("%s must be greater than zero, got %u", key.c_str(), v));
    }
}

// Extra entries are accepted: the lists may be longer than the n-gram size or head count requires,
// and the leading entries are the ones used.
void require_entries(const std::string & key, size_t have, uint32_t need) {
    if (have < need) {
        fail(fmt("%s has %u entries, but at least %u are required", key.c_str(), (unsigned) have, need));
    }
}

// An array key of at most `cap` entries (absent: empty).
std::vector<uint64_t> read_u64_list(tarn_model_loader & ml, tarn_kv_key kid, size_t cap, bool required) {
    // Values are read at 64 bits so that a large number reaches the later range checks unchanged
    // instead of being narrowed first. The cap is the size of the destination array, which keeps
    // the caller's element copies in bounds.
    std::vector<uint64_t> v;
    ml.get_arr(kid, v, required);
    if (v.size() > cap) {
        fail(fmt("%s has %u entries, but at most %u are allowed", ml.kv(kid).c_str(), (unsigned) v.size(),
                 (unsigned) cap));
    }
    return v;
}

}   // namespace

// Works in two passes: keys first, then checks and derived values. The recurrent plan must be
// loaded before the closing check that the n-gram layer is recurrent, and the compress ratios
// before the common pool size is derived. A failed check throws, so the weight and graph code can
// build shapes from these counts without testing them again.
void tarn_model_qwen4exp::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    // Counts the next-n layers too, so the per-layer arrays and range checks below cover them as
    // well as the main stack.
    const uint32_t n_all = hp.n_layer_all;

    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, n_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, 4, true);
    // Keys and destinations are parallel arrays: entry i of one belongs to entry i of the other,
    // and the check loop further down uses the same pairing. A new key has to go to the same place
    // in both, with the sizes and loop bounds raised.
    const tarn_kv_key ssm_keys[5] = {LLM_KV_SSM_CONV_KERNEL, LLM_KV_SSM_INNER_SIZE, LLM_KV_SSM_STATE_SIZE,
                                     LLM_KV_SSM_TIME_STEP_RANK, LLM_KV_SSM_GROUP_COUNT};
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

    // An absent or empty list turns the n-gram part off: ple_n_heads is then not set here, and the
    // weight and graph code test it to decide whether to use the embedding table.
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

    // Finds the one pool size shared by the layers with a nonzero ratio; ratio 0 marks a layer
    // with plain attention and is skipped. Sharing is required because the graph builds a single
    // set of pool tables and hands it to those layers. Ratios 0, 4, 0, 4 give 4, while 4 and 8
    // throw.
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
    // The budget is counted in tokens while the selection picks whole pools, so it must divide
    // evenly: 512 with pools of 4 picks 128 pools. A ratio of 1 is refused, as the tail table
    // holds kpool - 1 entries per token and would be empty.
    if (kpool != 0 && (kpool == 1 || hp.indexer_top_k % kpool != 0)) {
        fail(fmt("QSA needs a compress ratio above 1 that divides the budget, got %u and %u", kpool, hp.indexer_top_k));
    }
    hp.indexer_kpool = kpool;
    // an indexer cache row holds the raw key and room for one pooled key
    hp.indexer_row_keys = 2;

    if (ple) {
        if (ple_list.size() > 1) {
            fail(fmt("%s lists %u layers, but only one PLE layer is supported", ml.kv(LLM_KV_PLE_LAYERS).c_str(),
                     (unsigned) ple_list.size()));
        }
        if (ple_list[0] >= n_all) {
            fail(fmt("PLE layer %u is out of range", ple_list[0]));
        }
        hp.ple_layers.set(ple_list[0]);
        // the recurrent memory sizes the n-gram convolution history from these two
        hp.n_hc = hp.dsv4_hc_mult;
        hp.ple_conv_enabled = 1;
        require_positive(ml.kv(LLM_KV_PLE_CONV_KERNEL), hp.ple_conv_kernel);
        require_positive(ml.kv(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT), hp.ple_head_dim);
        // An n-gram size of n yields n - 1 lengths, from 2 up to n, with the same number of heads
        // for each: size 3 with 4 heads per length gives 8. The test for 1 avoids the unsigned
        // wrap of 0 - 1; sizes 0 and 1 are then refused just below.
        hp.ple_n_heads = hp.ple_ngram_size >= 1 ? (hp.ple_ngram_size - 1) * hp.ple_heads_per_ngram : 0;
        // The id hashed for rows that carry no token. An image token id of 0 counts as not set,
        // and the end-of-sequence id steps in.
        hp.ple_pad_token_id = (int32_t) (hp.ple_image_token_id != 0 ? hp.ple_image_token_id : hp.ple_eos_token_id);
        if (hp.ple_ngram_size < 2 || hp.ple_ngram_size > 8) {
            fail(fmt("PLE n-gram size %u is out of range", hp.ple_ngram_size));
        }
        if (hp.ple_n_heads < 1 || hp.ple_n_heads > 64) {
            fail(fmt("PLE head count %u is out of range", hp.ple_n_heads));
        }
        // Lengths are checked before the loops below index these lists. Multipliers are needed one
        // per n-gram position, offsets and sizes one per head.
        require_entries(ml.kv(LLM_KV_PLE_LAYER_MULTIPLIERS), multipliers.size(), hp.ple_ngram_size);
        require_entries(ml.kv(LLM_KV_PLE_HEAD_OFFSETS), offsets.size(), hp.ple_n_heads);
        require_entries(ml.kv(LLM_KV_PLE_HEAD_VOCAB_SIZES), sizes.size(), hp.ple_n_heads);
        for (size_t i = 0; i < multipliers.size(); i++) {
            hp.ple_layer_multipliers[i] = multipliers[i];
        }
        // Row numbers go to the graph as int32, so offset plus size may not exceed this limit.
        // Offset and size are bounded separately first; their 64-bit sum then cannot wrap and slip
        // past the last test. A zero size is refused because the hash is reduced modulo it.
        const uint64_t row_max = 2147483647u;
        for (uint32_t i = 0; i < hp.ple_n_heads; i++) {
            if (sizes[i] == 0 || offsets[i] > row_max || sizes[i] > row_max || offsets[i] + sizes[i] > row_max) {
                fail(fmt("PLE head %u range does not fit the int32 row index", i));
            }
            hp.ple_head_offsets[i] = (uint32_t) offsets[i];
            hp.ple_head_vocab_sizes[i] = (uint32_t) sizes[i];
        }
        // The n-gram convolution keeps its history in the recurrent memory, which the graph
        // addresses by this layer's index, so the layer has to be a recurrent one.
        if (!hp.is_recr(ple_list[0])) {
            fail(fmt("PLE layer %u is not a linear attention layer", ple_list[0]));
        }
    }
    type = tarn_size_label(hp.n_layer(), {{48, "A3B"}});
}

// Creates the weights in an order that lets missing ones decide what follows: the next-n flags
// first, then the model-level weights, the n-gram table and the layers. Shapes follow from the
// hyper-parameters, with head counts and feed-forward widths taken from layer 0 for the whole
// stack. Layer weights are spread over layers[il], dx[il] and qx[il], which the graph reads by the
// same index.
void tarn_model_qwen4exp::load_arch_tensors(tarn_model_loader & ml) {
    const tarn_hparams & hp = hparams;
    const int NR = TENSOR_NOT_REQUIRED;
    const int64_t E = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t C = hp.dsv4_hc_mult;
    const int64_t R = hp.hc_low_rank;
    // Width of the C streams laid end to end, the form in which the mixing weights see them.
    const int64_t CE = C * E;
    const int64_t hd = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    // The delta net splits its projection into queries, keys and values of ssm_d_state entries per
    // head, with ssm_n_group heads for queries and keys and ssm_dt_rank for values. With a state
    // size of 128, 16 key heads and 32 value heads, key_dim is 2048, value_dim 4096 and qkv_dim
    // 8192.
    const int64_t key_dim = (int64_t) hp.ssm_d_state * hp.ssm_n_group;
    const int64_t value_dim = (int64_t) hp.ssm_d_state * hp.ssm_dt_rank;
    const int64_t qkv_dim = 2 * key_dim + value_dim;
    const int64_t H_v = hp.ssm_dt_rank;
    const int64_t X = hp.n_expert;
    // Without an explicit expert width the full width is divided among the experts used per token:
    // 6144 with 8 used gives 768. The max with 1 guards the division when that count is 0.
    const int64_t ff_e = hp.n_ff_exp(0) != 0 ? (int64_t) hp.n_ff_exp(0)
                                             : (int64_t) hp.n_ff(0) / std::max<int64_t>(1, hp.n_expert_used(0));
    const int64_t ff_s = hp.n_ff_shexp != 0 ? (int64_t) hp.n_ff_shexp : (int64_t) hp.n_ff(0);
    const int64_t IH = hp.indexer_n_head;
    const int64_t IK = hp.indexer_head_size;

    // A file that carries only the next-n layers may also leave out the model-level weights: such a
    // head takes the token table and the output head of its target model.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_HC_ATTN_NORM);
    const int mf = flags.first & NR;
    tok_embd = tarn_arch_tensor(this, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab}, mf);
    output_hc_norm = tarn_arch_tensor(this, LLM_TENSOR_OUTPUT_HC_NORM, "weight", -1, {E, C}, mf | TENSOR_RESHAPE);
    output_hc_down = tarn_arch_tensor(this, LLM_TENSOR_OUTPUT_HC_DOWN, "weight", -1, {CE, R}, mf);
    output_hc_up = tarn_arch_tensor(this, LLM_TENSOR_OUTPUT_HC_UP, "weight", -1, {R, CE}, mf);
    if (mf == 0) {
        tarn_create_tied_output(this, E, n_vocab);
    } else {
        // The token table stands in for a missing head only if the file has that table. Otherwise
        // both stay null, and the next-n graph takes them from its target model.
        output = tarn_arch_tensor(this, LLM_TENSOR_OUTPUT, "weight", -1, {E, n_vocab}, NR);
        if (output == nullptr && tok_embd != nullptr) {
            output = tarn_arch_tensor(this, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab}, TENSOR_DUPLICATED);
        }
    }
    if (hp.ple_n_heads > 0) {
        // The table must reach the end of the furthest head range. Heads at offset 0 with size
        // 1000 and offset 1000 with size 1500 need 2500 rows; a longer table is accepted, and its
        // real row count becomes the tensor shape.
        int64_t need = 0;
        for (uint32_t i = 0; i < hp.ple_n_heads; i++) {
            need = std::max<int64_t>(need, (int64_t) hp.ple_head_offsets[i] + hp.ple_head_vocab_sizes[i]);
        }
        const std::string name = tarn_tn_str({arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight", -1, 0});
        const struct nabla_tensor * rec = ml.require_tensor_meta(name);
        const int64_t rows = rec->ne[1];
        if (rows < need) {
            fail(fmt("%s has %lld rows, too few for the PLE head ranges (%lld)", name.c_str(), (long long) rows,
                     (long long) need));
        }
        per_layer_tok_embd =
            tarn_arch_tensor(this, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight", -1, {(int64_t) hp.ple_head_dim, rows});
        const std::string sname = tarn_tn_str({arch, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale", -1, 0});
        // The scale is read back as one float after loading, so another stored type is refused
        // here. It is optional: without it the graph leaves the looked-up rows unscaled.
        const struct nabla_tensor * srec = ml.get_tensor_meta(sname);
        if (srec != nullptr && srec->type != NABLA_TYPE_F32) {
            fail(fmt("%s must be F32", sname.c_str()));
        }
        per_layer_tok_embd_scale = tarn_arch_tensor(this, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "scale", -1, {1}, NR);
    }

    // Both side tables cover the next-n layers as well, because the loop below and the next-n
    // graph index them by absolute layer number.
    dx.assign(hp.n_layer_all, tarn_delta_layer());
    qx.assign(hp.n_layer_all, tarn_qwen4exp_layer());
    for (int il = 0; il < (int) hp.n_layer_all; il++) {
        const bool nextn = il >= (int) hp.n_layer();
        // Main and next-n layers carry separate loading flags, so one group can be skipped or
        // optional while the other is loaded.
        const int f = nextn ? flags.second : flags.first;
        const bool skip = (f & TENSOR_SKIP) != 0;
        tarn_layer & layer = layers[il];
        tarn_delta_layer & d = dx[il];
        tarn_qwen4exp_layer & q = qx[il];
        // Merges the layer's flags into the weights created through it. The two create_tensor
        // helpers further down do not go through this lambda and get f passed directly, so a new
        // helper call needs it too.
        auto t = [&](tarn_tensor_id id, const char * suffix, const std::vector<int64_t> & ne, int extra = 0) {
            return tarn_arch_tensor(this, id, suffix, il, ne, f | extra);
        };
        // A fused weight is only ever read from a file; when the layer is skipped the fused and
        // separate forms are registered alike and none is kept.
        auto fused = [&](tarn_tensor_id id, const std::vector<int64_t> & ne) {
            return t(id, "weight", ne, NR | (skip ? 0 : TENSOR_FILES_ONLY));
        };
        // For a skipped layer fused() yields null and the code below asks for the separate forms,
        // so these become optional. A loaded layer adds no such flag: without the fused weight it
        // needs both halves, unless its own flags make them optional.
        const int sep = skip ? NR : 0;

        q.hc_attn_norm = t(LLM_TENSOR_HC_ATTN_NORM, "weight", {E, C}, TENSOR_RESHAPE);
        q.hc_ffn_norm = t(LLM_TENSOR_HC_FFN_NORM, "weight", {E, C}, TENSOR_RESHAPE);
        q.hc_attn_up = t(LLM_TENSOR_HC_ATTN_UP, "weight", {R, CE});
        q.hc_ffn_up = t(LLM_TENSOR_HC_FFN_UP, "weight", {R, CE});
        // The fused form stacks two projections in one matrix: the first R outputs are the
        // low-rank down part, the next C the injection logits. build_hc_mix splits them in that
        // order.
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

        // The layer kind decides the weights: softmax attention with its indexer, or the gated
        // delta net. The indexer weights are asked for in attention layers even when the layer's
        // compress ratio is 0.
        if (!hp.is_recr(il)) {
            // The query width is doubled: the second half of a head's output becomes the gate on
            // the attention result.
            create_tensor_qkv(this, layer, il, E, 2 * H * hd, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
            layer.wo = t(LLM_TENSOR_ATTN_OUTPUT, "weight", {H * hd, E});
            layer.attn_q_norm = t(LLM_TENSOR_ATTN_Q_NORM, "weight", {hd});
            layer.attn_k_norm = t(LLM_TENSOR_ATTN_K_NORM, "weight", {hd});
            q.indexer_q_proj = t(LLM_TENSOR_INDEXER_Q_PROJ, "weight", {E, IH * IK});
            q.indexer_k_proj = t(LLM_TENSOR_INDEXER_K_PROJ, "weight", {E, IK});
            q.indexer_q_norm = t(LLM_TENSOR_INDEXER_Q_NORM, "weight", {IK});
            q.indexer_k_norm = t(LLM_TENSOR_INDEXER_K_NORM, "weight", {IK});
        } else {
            // One projection can supply the delta net's queries, keys, values and output gate
            // together; otherwise two weights with qkv_dim and value_dim outputs are created.
            layer.wqkv_gate = fused(LLM_TENSOR_ATTN_QKV_GATE, {E, qkv_dim + value_dim});
            if (layer.wqkv_gate == nullptr) {
                layer.wqkv = t(LLM_TENSOR_ATTN_QKV, "weight", {E, qkv_dim}, sep);
                d.attn_gate = t(LLM_TENSOR_ATTN_GATE, "weight", {E, value_dim}, sep);
            }
            d.ssm_conv1d = t(LLM_TENSOR_SSM_CONV1D, "weight", {(int64_t) hp.ssm_d_conv, qkv_dim});
            d.ssm_dt_b = t(LLM_TENSOR_SSM_DT, "bias", {H_v});
            d.ssm_a = t(LLM_TENSOR_SSM_A, nullptr, {H_v});
            // Beta and alpha can share one weight; the graph reads the first H_v outputs as beta
            // and the next H_v as alpha.
            d.ssm_beta_alpha = fused(LLM_TENSOR_SSM_BETA_ALPHA, {E, 2 * H_v});
            if (d.ssm_beta_alpha == nullptr) {
                layer.ssm_beta = t(LLM_TENSOR_SSM_BETA, "weight", {E, H_v}, sep);
                layer.ssm_alpha = t(LLM_TENSOR_SSM_ALPHA, "weight", {E, H_v}, sep);
            }
            d.ssm_norm = t(LLM_TENSOR_SSM_NORM, "weight", {(int64_t) hp.ssm_d_state});
            layer.ssm_out = t(LLM_TENSOR_SSM_OUT, "weight", {value_dim, E});
        }
        // The key projection yields one vector per stream, the value projection a single vector
        // that the graph repeats over the streams. The convolution has its own ple_conv_kernel
        // taps for each of the C x E channels.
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
        d.ffn_gate_inp_shexp = t(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", {E});
        layer.ffn_gate_shexp = t(LLM_TENSOR_FFN_GATE_SHEXP, "weight", {E, ff_s});
        layer.ffn_up_shexp = t(LLM_TENSOR_FFN_UP_SHEXP, "weight", {E, ff_s});
        layer.ffn_down_shexp = t(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", {ff_s, E});

        if (nextn) {
            // The projection takes a token embedding and a hidden vector side by side, 2E values,
            // and is applied to the streams separately. The same pointer is also stored in the
            // shared layer record.
            q.nextn.eh_proj = t(LLM_TENSOR_NEXTN_EH_PROJ, "weight", {2 * E, E});
            layer.nextn_eh_proj = q.nextn.eh_proj;
            q.nextn.enorm = t(LLM_TENSOR_NEXTN_ENORM, "weight", {E});
            q.nextn.hnorm = t(LLM_TENSOR_NEXTN_HNORM, "weight", {E, C}, TENSOR_RESHAPE);
            q.nextn.hc_head_norm = t(LLM_TENSOR_NEXTN_HC_HEAD_NORM, "weight", {E, C}, TENSOR_RESHAPE);
            q.nextn.hc_head_down = t(LLM_TENSOR_NEXTN_HC_HEAD_DOWN, "weight", {CE, R});
            q.nextn.hc_head_up = t(LLM_TENSOR_NEXTN_HC_HEAD_UP, "weight", {R, CE});
        }
    }
}

// The scale becomes a plain float in ple_scale, because the graph applies it as a constant factor
// rather than as a tensor. The read has to follow the base call, which loads the data it reads.
bool tarn_model_qwen4exp::load_tensors(tarn_model_loader & ml) {
    if (!tarn_model_base::load_tensors(ml)) {
        return false;
    }
    if (per_layer_tok_embd_scale != nullptr) {
        read_rows_f32(per_layer_tok_embd_scale, 0, 1, &ple_scale);
    }
    return true;
}

// Turns a token and the tokens before it into ple_n_heads table rows by hashing. prev holds n - 1
// earlier ids per token, oldest first, and a negative id there means no token. The running value u
// starts with the newest two ids and takes in one older id per length, so a longer n-gram extends
// the hash of the shorter one. The result is laid out token by token, with the heads of length 2
// first.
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
            // With n = 3, token j = 1 has its entries at 2 and 3: k = 1 reads prev[3], the id just
            // before it, and k = 2 reads prev[2], the one before that.
            const int64_t p = prev[(int64_t) (n - 1) * (j + 1) - k];
            // Once a missing or end-of-sequence id is met, that position and the older ones are
            // set to EOS, so ids from an earlier text do not reach the hash. In the history a,
            // EOS, b (oldest first) b is kept and the other two become EOS.
            cut = cut || p < 0 || p == eos;
            g[k] = cut ? eos : p;
        }
        uint64_t u = 0;
        for (uint32_t m = 2; m <= n; m++) {
            // ids enter sign-extended; the products wrap in 64 bits
            u ^= (uint64_t) g[m - 1] * hp.ple_layer_multipliers[m - 1];
            // The current id enters once, at the shortest length, and stays in u for the longer
            // ones.
            if (m == 2) {
                u ^= (uint64_t) g[0] * hp.ple_layer_multipliers[0];
            }
            for (uint32_t h = 0; h < hpn; h++) {
                // Heads of one length share u and differ by their own modulus and offset. With hpn
                // = 4, length 3 and h = 2 this is head 6; u = 1003, size 1000 and offset 5000 give
                // row 5003. The range check made at load time keeps the result within int32.
                const uint32_t s = (m - 2) * hpn + h;
                rows[(size_t) (j * H + s)] = (int32_t) (u % hp.ple_head_vocab_sizes[s] + hp.ple_head_offsets[s]);
            }
        }
    }
    return rows;
}

// ---- the graphs ----

namespace {

// Gives null when the memory is of another kind; the callers test for that and then go without the
// indexer.
const tarn_memory_hybrid_idx_context * as_idx(const tarn_memory_context_i * m) {
    return dynamic_cast<const tarn_memory_hybrid_idx_context *>(m);
}

// The number of mask slots a token fills: the members of the best pools plus its tail.
int64_t qsa_n_sel(int64_t top_k, int64_t kpool, int64_t n_pool) {
    // The tail table has kpool - 1 slots per token, which gives pools * kpool + kpool - 1. Budget
    // 512, pool size 4 and 200 pools: min(128, 200) = 128, so 4 * 129 - 1 = 515 slots. With just 3
    // pools it is 15.
    return kpool * (std::min(top_k / kpool, n_pool) + 1) - 1;
}

}   // namespace

// The table rows of every token's n-gram heads, filled from the attention part's token history.
class llm_graph_input_qwen4exp_ple : public llm_graph_input_i {
public:
    llm_graph_input_qwen4exp_ple(const tarn_model_qwen4exp & model, const tarn_kv_cache_context * mctx) :
        model(model), mctx(mctx) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * rows = nullptr;   // I32 [ple_n_heads x n_tokens]
    const tarn_model_qwen4exp & model;
    // Replaced by can_reuse, since a kept graph must read the token history through the memory
    // context of the new micro-batch.
    const tarn_kv_cache_context * mctx;
    // A member rather than a local, so the buffer can keep its storage between calls.
    std::vector<int32_t> prev;
};

// Fetches the n - 1 earlier tokens of each row from the attention cache, replaces rows without a
// token id by the pad id, hashes, and uploads the row numbers. A token shared by several sequences
// has no single history, so it is refused.
void llm_graph_input_qwen4exp_ple::set_input(const tarn_ubatch * ubatch) {
    NABLA_ASSERT(mctx != nullptr);
    const tarn_hparams & hp = model.hparams;
    const int64_t n = ubatch->n_tokens;
    for (int64_t i = 0; i < n; i++) {
        NABLA_ASSERT(ubatch->n_seq_id[i] == 1 &&
                     "PLE n-gram embeddings do not support tokens shared by multiple sequences");
    }
    mctx->get_prev_tokens(*ubatch, hp.ple_ngram_size - 1, prev);
    // rows carrying embeddings hash the pad token
    std::vector<int32_t> ids;
    // Stays null if the micro-batch has no token ids at all; the hashing function then uses the
    // pad id for the whole batch.
    const int32_t * tok = nullptr;
    if (ubatch->token != nullptr) {
        // The ids are copied because the micro-batch is const and some entries are overwritten
        // below.
        ids.assign(ubatch->token, ubatch->token + n);
        for (int64_t i = 0; i < n; i++) {
            if (ubatch->type != nullptr && ubatch->type[i] != 0) {
                ids[(size_t) i] = hp.ple_pad_token_id;
            }
        }
        tok = ids.data();
    }
    const std::vector<int32_t> r = tarn_qwen4exp_ple_rows(hp, tok, prev.data(), n);
    // When the table is in the prefetch set, the needed rows are requested ahead of the lookup, as
    // their numbers are known here before the graph reads them.
    if (model.prefetch_set.count(model.per_layer_tok_embd) != 0) {
        tarn_tensor_prefetch_rows(model.per_layer_tok_embd, r.data(), r.size());
    }
    NABLA_ASSERT(nabla_nelements(rows) == (int64_t) r.size());
    nabla_backend_tensor_set(rows, r.data(), 0, r.size() * sizeof(int32_t));
}

// Takes over the new batch's memory context as a side effect, which set_input needs, then compares
// sizes: a graph with rows for 8 heads and 32 tokens (256 entries) fits another batch of 32
// tokens. Without a hybrid memory the pointer becomes null, and set_input would stop on its
// assertion.
bool llm_graph_input_qwen4exp_ple::can_reuse(const llm_graph_params & params) {
    const auto * hyb = dynamic_cast<const tarn_memory_hybrid_context *>(params.mctx);
    mctx = hyb != nullptr ? hyb->get_attn() : nullptr;
    return (int64_t) model.hparams.ple_n_heads * params.ubatch.n_tokens == rows->ne[0];
}

class tarn_model_qwen4exp::llm_graph_input_kpool : public llm_graph_input_i {
public:
    llm_graph_input_kpool(const tarn_memory_hybrid_idx_context * mctx, uint32_t kpool) : mctx(mctx), kpool(kpool) {}
    void set_input(const tarn_ubatch * ubatch) override;
    bool can_reuse(const llm_graph_params & params) override;

    struct nabla_tensor * k_idxs = nullptr;          // the indexer cache rows of the micro-batch
    struct nabla_tensor * pool_cells = nullptr;      // I32 [n_pool]: the cell holding each pool's key
    struct nabla_tensor * pool_idxs = nullptr;       // I32 [kpool, n_pool]: the member cells
    struct nabla_tensor * pool_mask = nullptr;       // F16 [n_pool, n_tokens]
    struct nabla_tensor * tail_idxs = nullptr;       // I32 [kpool - 1, n_tokens]
    struct nabla_tensor * new_pool_idxs = nullptr;   // I32 [kpool, n_new]
    // A view of new_pool_idxs rather than an input of its own, so filling that tensor fills this
    // one.
    struct nabla_tensor * new_pool_flat = nullptr;   // the same, kpool x n_new entries
    // The rows that receive the new pooled keys when the indexer writes them back.
    struct nabla_tensor * new_pool_rep = nullptr;    // I64 [n_new]
    // Four position values per new pool; they rotate its key as inp_pos rotates the queries.
    struct nabla_tensor * new_pool_pos = nullptr;    // I32 [4 x n_new]
    const tarn_memory_hybrid_idx_context * mctx;
    uint32_t kpool;
    // Sizes the graph was built with. can_reuse compares n_new and n_kv with the new batch; n_sel
    // follows from the pool count, which is compared through pool_cells.
    uint32_t n_new = 0;
    uint32_t n_sel = 0;
    uint32_t n_kv = 0;
};

// The raw-key row numbers come from the indexer cache, the pool tables from the memory context
// around it, and both describe the cells of the current micro-batch.
void tarn_model_qwen4exp::llm_graph_input_kpool::set_input(const tarn_ubatch * ubatch) {
    mctx->get_idx()->set_input_k_idxs(k_idxs, ubatch);
    mctx->set_input_kpool(pool_cells, pool_idxs, pool_mask, tail_idxs, nullptr, new_pool_idxs, new_pool_rep, ubatch,
                          new_pool_pos);
}

// The pool count, the number of new pools, the token count and the cell count are built into the
// tensor shapes, so a change in one of them forces a new graph. The context pointer is replaced
// before the comparison because set_input uses it after a successful reuse.
bool tarn_model_qwen4exp::llm_graph_input_kpool::can_reuse(const llm_graph_params & params) {
    mctx = as_idx(params.mctx);
    if (mctx == nullptr || mctx->get_idx() == nullptr) {
        return false;
    }
    const int64_t n_tokens = params.ubatch.n_tokens;
    bool res = (int64_t) mctx->get_n_pool() == pool_cells->ne[0];
    res &= tail_idxs->ne[1] == n_tokens && pool_mask->ne[1] == n_tokens && k_idxs->ne[0] == n_tokens;
    res &= mctx->get_kpool_n_new() == n_new;
    res &= mctx->get_idx()->get_n_kv() == n_kv;
    return res;
}

struct tarn_model_qwen4exp::graph : llm_build_delta_net_base {
    explicit graph(const llm_graph_params & params);
    // Sets up the base alone; the flag's value is unused and serves to tell this overload apart.
    // The main constructor and graph_mtp both start from it, so the next-n graph does not build
    // the main layers first.
    graph(const llm_graph_params & params, bool base_only);

    // Requires a graph made for this model type, as static_cast does not check it.
    const tarn_model_qwen4exp & qm() const { return *static_cast<const tarn_model_qwen4exp *>(model); }

    struct hc_mix {
        struct nabla_tensor * mixed = nullptr;   // [n_embd, n_tokens]
        // Null for an output head, which reads the streams and adds nothing back.
        struct nabla_tensor * inj = nullptr;     // [C, n_tokens], or null
    };
    hc_mix build_hc_mix(struct nabla_tensor * streams, struct nabla_tensor * norm, struct nabla_tensor * down,
                        struct nabla_tensor * up, struct nabla_tensor * inject, struct nabla_tensor * down_inject,
                        int il) const;
    struct nabla_tensor * build_hc_combine(struct nabla_tensor * streams, struct nabla_tensor * y,
                                           struct nabla_tensor * inj, int il) const;
    struct nabla_tensor * build_moe_block(struct nabla_tensor * cur, int il) const;

    llm_graph_input_kpool * build_inp_kpool(const tarn_memory_hybrid_idx_context * mc) const;
    struct nabla_tensor * build_layer_attn(llm_graph_input_attn_kv * inp, const tarn_memory_hybrid_idx_context * mc,
                                           llm_graph_input_kpool * kp, struct nabla_tensor * cur,
                                           struct nabla_tensor * inp_pos, int il) const;
    struct nabla_tensor * build_qsa_indexer(const tarn_memory_hybrid_idx_context * mc, llm_graph_input_kpool * kp,
                                            struct nabla_tensor * cur, struct nabla_tensor * inp_pos, int il) const;
    struct nabla_tensor * build_qsa_attn(llm_graph_input_attn_kv * inp, struct nabla_tensor * q,
                                         struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * sel,
                                         int64_t n_sel, float kq_scale, int il) const;

    struct nabla_tensor * build_cached_conv_input(llm_graph_input_rs * rs_inp, struct nabla_tensor * state,
                                                  struct nabla_tensor * x, int64_t state_cols, int64_t channels,
                                                  int il);
    struct nabla_tensor * build_layer_linear_attn(llm_graph_input_rs * rs_inp, struct nabla_tensor * cur, int il);
    struct nabla_tensor * build_ple_layer(llm_graph_input_rs * rs_inp, struct nabla_tensor * ple_embd,
                                          struct nabla_tensor * streams, int il);

    // The states gathered so far in this graph, by recurrent-state tensor.
    std::map<const struct nabla_tensor *, struct nabla_tensor *> gathered;
};

struct tarn_model_qwen4exp::graph_mtp : tarn_model_qwen4exp::graph {
    explicit graph_mtp(const llm_graph_params & params);
};

// graph_mtp runs the extra next-n layer alone, from a hidden state supplied as input; other graph
// types get the full stack.
std::unique_ptr<llm_graph_context> tarn_model_qwen4exp::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// ---- hyper-connections and experts ----

tarn_model_qwen4exp::graph::hc_mix tarn_model_qwen4exp::graph::build_hc_mix(
    struct nabla_tensor * streams, struct nabla_tensor * norm, struct nabla_tensor * down, struct nabla_tensor * up,
    struct nabla_tensor * inject, struct nabla_tensor * down_inject, int il) const {
    // Collapses the C streams of a token into one input for a sublayer. The normed streams are
    // flattened and pushed through a low-rank bottleneck, C x E values to R and back, to get a
    // gate per value; the gated streams are then averaged. The same flattened vector also yields C
    // injection logits, which build_hc_combine turns into the weight of the sublayer's result in
    // the streams.
    const int64_t C = hparams.dsv4_hc_mult;
    const int64_t R = hparams.hc_low_rank;
    const int64_t E = n_embd;
    const int64_t T = streams->ne[2];
    const float inv_c = 1.0f / (float) C;
    hc_mix out;

    // The norm runs over the E values of one stream, so the size of a stream does not affect its
    // neighbours. The weight then scales by stream and feature, which is why it has the shape [E,
    // C].
    struct nabla_tensor * s = nabla_rms_norm(ctx0, streams, hparams.f_norm_rms_eps);
    s = nabla_mul(ctx0, s, norm);
    s = nabla_reshape_2d(ctx0, s, C * E, T);
    cb(s, "hc_norm", il);

    struct nabla_tensor * d = nullptr;
    if (down_inject != nullptr) {
        // The product is R + C wide: the leading R feed the gate, the trailing C leave as
        // injection logits. With R = 64 and C = 4 these are columns 0 to 63 and 64 to 67.
        struct nabla_tensor * t = nabla_scale(ctx0, build_lora_mm(down_inject, s), inv_c);
        d = nabla_cont(ctx0, nabla_view_2d(ctx0, t, R, T, t->nb[1], 0));
        out.inj = nabla_view_2d(ctx0, t, C, T, t->nb[1], (size_t) R * nabla_element_size(t));
        cb(out.inj, "hc_inject", il);
    } else {
        d = nabla_scale(ctx0, build_lora_mm(down, s), inv_c);
    }
    struct nabla_tensor * g = build_lora_mm(up, nabla_silu(ctx0, d));
    cb(g, "hc_gate", il);

    // The fused operation takes the place of the gating and averaging below and is registered with
    // its layer. The main output head passes il = -1 and so takes the written-out form.
    if (cparams.fused_hc_pre && il >= 0) {
        out.mixed =
            nabla_dsv4_hc_pre_full(ctx0, nabla_reshape_3d(ctx0, s, E, C, T), nabla_reshape_3d(ctx0, g, E, C, T), inv_c);
        res->add_fused_node({TARN_FUSED_DSV4_HC_PRE, out.mixed, il});
    } else {
        struct nabla_tensor * p = nabla_mul(ctx0, s, nabla_sigmoid(ctx0, g));
        p = nabla_reshape_3d(ctx0, p, E, C, T);
        // The first gated stream is copied to contiguous memory as the start value and the others
        // are added as views. Stream values 1, 3 and 8 with gates 1, 0.5 and 0.25 give (1 + 1.5 +
        // 2) / 3 = 1.5.
        struct nabla_tensor * acc = nabla_cont(ctx0, nabla_view_2d(ctx0, p, E, T, p->nb[2], 0));
        for (int64_t c = 1; c < C; c++) {
            acc = nabla_add(ctx0, acc, nabla_view_2d(ctx0, p, E, T, p->nb[2], (size_t) c * p->nb[1]));
        }
        out.mixed = nabla_scale(ctx0, acc, inv_c);
    }
    cb(out.mixed, "hc_mixed", il);
    // With a fused weight the logits were already split off above, so this serves the separate
    // form. An output head passes no inject weight and leaves inj null.
    if (down_inject == nullptr && inject != nullptr) {
        out.inj = nabla_scale(ctx0, build_lora_mm(inject, s), inv_c);
        cb(out.inj, "hc_inject", il);
    }
    return out;
}

// Adds the sublayer's result y to the C streams with a weight of 2 * sigmoid(inj) per token and
// stream. A logit of 0 gives weight 1, a plain residual addition; strongly negative logits leave
// the stream nearly unchanged and strongly positive ones approach weight 2. inj must not be null,
// and streams, y and inj must hold the same rows, so a caller that drops rows has to do it in the
// three of them.
struct nabla_tensor * tarn_model_qwen4exp::graph::build_hc_combine(struct nabla_tensor * streams,
                                                                   struct nabla_tensor * y, struct nabla_tensor * inj,
                                                                   int il) const {
    const int64_t C = hparams.dsv4_hc_mult;
    const int64_t T = y->ne[1];
    struct nabla_tensor * post = nabla_scale(ctx0, nabla_sigmoid(ctx0, nabla_cont(ctx0, inj)), 2.0f);
    struct nabla_tensor * out = nullptr;
    if (cparams.fused_hc_post && il >= 0) {
        out = nabla_dsv4_hc_post(ctx0, y, streams, post, nullptr);
        res->add_fused_node({TARN_FUSED_DSV4_HC_POST, out, il});
    } else {
        // y is repeated to the shape of the streams so that the [1, C, T] weights can scale its
        // copy for each stream.
        struct nabla_tensor * y3 = nabla_repeat(ctx0, nabla_reshape_3d(ctx0, y, n_embd, 1, T), streams);
        out = nabla_add(ctx0, streams, nabla_mul(ctx0, y3, nabla_reshape_3d(ctx0, post, 1, C, T)));
    }
    cb(out, "hc_combine", il);
    return out;
}

// The expert block works on the mixed vector, not on the streams. The routing weight is checked
// first, because a layer skipped at load time would have left it null.
struct nabla_tensor * tarn_model_qwen4exp::graph::build_moe_block(struct nabla_tensor * cur, int il) const {
    tarn_graph_require(model->layers[il].ffn_gate_inp != nullptr, "model.layers[il].ffn_gate_inp != nullptr");
    return tarn_build_gated_shared_expert_moe(*this, qm().dx[il], cur, il, "");
}

// ---- gated-query attention with key-pool selection ----

tarn_model_qwen4exp::llm_graph_input_kpool * tarn_model_qwen4exp::graph::build_inp_kpool(
    const tarn_memory_hybrid_idx_context * mc) const {
    // Creates the input tensors that describe which cache cells form key pools and registers them,
    // so that set_input can fill them later. The sizes come from the memory context and are
    // recorded in the input, where can_reuse compares them and the indexer takes its shapes from
    // them.
    NABLA_ASSERT(mc != nullptr && mc->get_idx() != nullptr && "mctx_idx != nullptr");
    const tarn_kv_cache_context * idx = mc->get_idx();
    const int64_t P = hparams.indexer_kpool;
    // the pool tables are sized by the memory (its padding keeps a spare slot)
    const int64_t n_pool = mc->get_n_pool();
    const int64_t n_new = mc->get_kpool_n_new();
    auto inp = std::make_unique<llm_graph_input_kpool>(mc, (uint32_t) P);
    inp->n_kv = idx->get_n_kv();
    inp->n_new = (uint32_t) n_new;
    inp->n_sel = (uint32_t) qsa_n_sel(hparams.indexer_top_k, P, n_pool);
    inp->k_idxs = idx->build_input_k_idxs(ctx0, ubatch);
    // Marks a tensor as input and, on request, puts it into the graph at once. The tables per pool
    // or per token are expanded here; those for new pools are pulled in by the operations that use
    // them.
    auto input = [&](struct nabla_tensor * t, bool expand) {
        nabla_set_input(t);
        if (expand) {
            nabla_graph_expand(gf, t);
        }
        return t;
    };
    inp->pool_cells = input(nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_pool), true);
    inp->pool_idxs = input(nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, P, n_pool), true);
    inp->pool_mask = input(nabla_new_tensor_2d(ctx0, NABLA_TYPE_F16, n_pool, n_tokens), true);
    inp->tail_idxs = input(nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, P - 1, n_tokens), true);
    inp->new_pool_idxs = input(nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, P, n_new), false);
    // The member lookup takes a flat list of cells, so the P x n_new table is also offered as one
    // row: with pools of 4, pool 2 starts at entry 8.
    inp->new_pool_flat = nabla_view_1d(ctx0, inp->new_pool_idxs, P * n_new, 0);
    inp->new_pool_rep = input(nabla_new_tensor_1d(ctx0, NABLA_TYPE_I64, n_new), false);
    inp->new_pool_pos = input(nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, 4 * n_new), false);
    return static_cast<llm_graph_input_kpool *>(res->add_input(std::move(inp)));
}

// Chooses the cache cells a token may attend to and returns a mask of 0 and -inf with n_kv entries
// per token. Three steps run in order: store this micro-batch's raw keys, compute and store the
// keys of the pools it completes, then score the pooled keys and open the cells of the best pools
// plus the tail. The explicit graph expansions put the writes ahead of the reads that must see
// them.
struct nabla_tensor * tarn_model_qwen4exp::graph::build_qsa_indexer(const tarn_memory_hybrid_idx_context * mc,
                                                                    llm_graph_input_kpool * kp,
                                                                    struct nabla_tensor * cur,
                                                                    struct nabla_tensor * inp_pos, int il) const {
    const tarn_qwen4exp_layer & w = qm().qx[il];
    const int64_t b = hparams.indexer_head_size;
    const int64_t H = hparams.indexer_n_head;
    const int64_t P = kp->kpool;
    const int64_t n_new = kp->n_new;
    const int64_t n_pool = kp->pool_cells->ne[0];
    const int64_t n_kv = kp->n_kv;
    tarn_graph_require(hparams.compress_ratios[il] == (uint32_t) P, "hparams.dsv4_compress_ratios[il] == kpool");
    // the indexer keys and queries take the layer's rotation: refused here rather than in the kernel
    tarn_graph_require(b >= n_rot, "hparams.indexer_head_size >= n_rot");

    // this micro-batch's raw keys, with the pooled-key half of their rows cleared
    struct nabla_tensor * k_raw = build_lora_mm(w.indexer_k_proj, cur);
    cb(k_raw, "indexer_k_raw", il);
    // Zeros for the second half of the cache row: with b = 128 a row has 256 values, the raw key
    // in 0 to 127 and the pooled key in 128 to 255. Clearing it prevents a reused cell from
    // presenting an old pooled key.
    struct nabla_tensor * zeros = nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, b, n_tokens), 0.0f);
    struct nabla_tensor * row = nabla_reshape_3d(ctx0, nabla_concat(ctx0, k_raw, zeros, 0), 2 * b, 1, n_tokens);
    // The write is expanded now so that it precedes the member reads below; a pool completed by
    // this micro-batch can contain rows that are being stored here.
    nabla_graph_expand(gf, mc->get_idx()->cpy_k(ctx0, row, kp->k_idxs, il));

    // the key of every pool this micro-batch completes: the normed, rotated mean of its members
    const idx_k_views views = mc->get_idx_k_views(ctx0, il, b);
    struct nabla_tensor * members = mc->get_rows_lead(views, kp->new_pool_flat);
    // The flat list names P cells per pool in sequence, so the gathered keys fall into [b, P,
    // n_new] without reordering.
    members = nabla_reshape_3d(ctx0, members, b, P, n_new);
    // The mean starts from a copy of member 0, to which members 1 to P - 1 are added before the
    // division by P: key values 2, 4, 6 and 8 give 5.
    struct nabla_tensor * mean = nabla_cont(ctx0, nabla_view_2d(ctx0, members, b, n_new, members->nb[2], 0));
    for (int64_t j = 1; j < P; j++) {
        mean =
            nabla_add(ctx0, mean, nabla_view_2d(ctx0, members, b, n_new, members->nb[2], (size_t) j * members->nb[1]));
    }
    mean = nabla_scale(ctx0, mean, 1.0f / (float) P);
    // Norm and rotation come after averaging, so the cached raw keys stay unrotated and a pool is
    // rotated by one set of positions. The queries get the same two steps below, with their own
    // norm weight.
    struct nabla_tensor * pk = build_norm(mean, w.indexer_k_norm, nullptr, LLM_NORM_RMS, il);
    pk = build_rope(nabla_reshape_3d(ctx0, pk, b, 1, n_new), kp->new_pool_pos, il);
    pk = nabla_reshape_2d(ctx0, pk, b, n_new);
    cb(pk, "indexer_pool_k_new", il);
    // The pooled keys must be stored before the keys are read just below, since the pools to be
    // scored may include ones completed by this micro-batch.
    nabla_graph_expand(gf, mc->set_rows_trail(views, pk, kp->new_pool_rep));

    // every token scores the pooled keys it may see
    struct nabla_tensor * keys = mc->get_rows_trail(views, kp->pool_cells);
    keys = nabla_reshape_3d(ctx0, keys, b, 1, n_pool);
    cb(keys, "indexer_k", il);
    struct nabla_tensor * q = nabla_reshape_3d(ctx0, build_lora_mm(w.indexer_q_proj, cur), b, H, n_tokens);
    q = build_norm(q, w.indexer_q_norm, nullptr, LLM_NORM_RMS, il);
    q = build_rope(q, inp_pos, il);
    cb(q, "indexer_q", il);
    // The H indexer heads share the weight 1 / sqrt(b), so b = 64 gives 0.125. The pool mask goes
    // into the scoring as well, so that a pool hidden from the token comes out as -inf.
    struct nabla_tensor * wts =
        nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, H, n_tokens), 1.0f / std::sqrt((float) b));
    struct nabla_tensor * score = nabla_lightning_indexer(ctx0, q, keys, wts, kp->pool_mask);
    score = nabla_reshape_2d(ctx0, score, n_pool, n_tokens);
    cb(score, "indexer_score", il);

    // Fewer pools may exist than the budget allows, and top-k cannot return more entries than
    // there are. Budget 512 and pool size 4 give 50 with 50 pools, but 128 with 300 pools.
    const int64_t n_top = std::min<int64_t>(hparams.indexer_top_k / P, n_pool);
    struct nabla_tensor * top = nabla_top_k(ctx0, score, (int) n_top);
    cb(top, "indexer_top_k", il);
    // The mask type has to fit the attention kernel: F16 for flash attention, F32 otherwise.
    const nabla_type mask_type = cparams.flash_attn ? NABLA_TYPE_F16 : NABLA_TYPE_F32;

    struct nabla_tensor * sel = nullptr;
    if (cparams.fused_topk_mask) {
        // The mask must open n_sel slots, the number handed to the attention call later; the
        // written-out form below makes the same check on its list of cells.
        tarn_graph_require(P * n_top + kp->tail_idxs->ne[0] == (int64_t) kp->n_sel,
                           "kpool*n_top_pool + inp_kpool->tail_idxs->ne[0] == inp_kpool->n_sel");
        struct nabla_tensor * base = nabla_fill(ctx0, nabla_new_tensor_1d(ctx0, mask_type, n_kv), 0.0f);
        sel = nabla_top_k_mask(ctx0, base, top, score, kp->pool_idxs, kp->tail_idxs);
        res->add_fused_node({TARN_FUSED_TOPK_MASK, sel, il});
    } else {
        // the member cells of the chosen pools, then the tail
        struct nabla_tensor * cells =
            nabla_get_rows(ctx0, kp->pool_idxs, nabla_reshape_1d(ctx0, top, n_top * n_tokens));
        // The pool numbers have become P cells each. They are regrouped per token, then the
        // token's tail cells follow: P = 4, n_top = 2 and a tail of 3 give 11 slots.
        cells = nabla_reshape_2d(ctx0, cells, P * n_top, n_tokens);
        cells = nabla_concat(ctx0, cells, kp->tail_idxs, 0);
        const int64_t n_sel = cells->ne[0];
        tarn_graph_require(n_sel == (int64_t) kp->n_sel, "n_sel == inp_kpool->n_sel");
        nabla_graph_expand(gf, cells);
        // a chosen pool the token may not see scores -inf; a tail slot past n_kv is padding
        struct nabla_tensor * chosen = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, score, 1, n_pool, n_tokens), top);
        // Turns scores into 1 for usable and 0 for hidden: -inf + 1 is clamped to 0, and a score
        // of 0 or more becomes 1. The test is needed because top-k also returns hidden pools when
        // a token sees fewer than n_top.
        chosen = nabla_clamp(ctx0, nabla_scale_bias(ctx0, chosen, 1.0f, 1.0f), 0.0f, 1.0f);
        // The verdict on a pool holds for its P members, so it is copied to their slots. The
        // repeat fills the first dimension, which matches the order in which the cells were
        // listed.
        chosen = nabla_repeat_4d(ctx0, chosen, P, n_top, n_tokens, 1);
        chosen = nabla_reshape_2d(ctx0, chosen, P * n_top, n_tokens);
        struct nabla_tensor * tail_ok = nabla_cast(ctx0, kp->tail_idxs, NABLA_TYPE_F32);
        // This is n_kv minus the cell number, clamped: with n_kv = 256, cell 255 gives 1 and the
        // padding value 256 gives 0.
        tail_ok = nabla_clamp(ctx0, nabla_scale_bias(ctx0, tail_ok, -1.0f, (float) n_kv), 0.0f, 1.0f);
        struct nabla_tensor * valid = nabla_concat(ctx0, chosen, tail_ok, 0);
        // invalid slots land in spare rows past n_kv that are cut away
        struct nabla_tensor * dump = nabla_arange(ctx0, (float) n_kv, (float) (n_kv + n_sel), 1.0f);
        // Picks the cell or the spare row without branching, as valid * (cell - dump) + dump. With
        // n_kv = 256, slot 3 has spare row 259; cell 17 goes to 17 when valid and to 259 when not.
        // The spare rows differ from slot to slot, so invalid slots of a token do not write to the
        // same place. The arithmetic is in F32, which holds whole numbers exactly up to 2^24.
        struct nabla_tensor * target = nabla_sub(ctx0, nabla_cast(ctx0, cells, NABLA_TYPE_F32), dump);
        target = nabla_add(ctx0, nabla_mul(ctx0, valid, target), dump);
        target = nabla_cast(ctx0, target, NABLA_TYPE_I32);
        // Starts fully closed and with n_sel spare rows, so that writes for invalid slots have
        // somewhere to go; opening a cell means setting its entry to 0.
        struct nabla_tensor * full =
            nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, mask_type, 1, n_kv + n_sel, n_tokens), -INFINITY);
        struct nabla_tensor * open =
            nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, n_sel, n_tokens), 0.0f);
        full = nabla_set_rows(ctx0, full, open, target);
        // The view stops at n_kv and so drops the spare rows. It is copied because it has gaps
        // between tokens, and the mask is reshaped later.
        sel = nabla_cont(ctx0, nabla_view_2d(ctx0, full, n_kv, n_tokens, full->nb[2], 0));
    }
    cb(sel, "indexer_sel", il);
    return sel;
}

// Runs attention with the indexer's mask in place of the usual one. The new keys and values are
// stored before the cache is read, so that the tokens of this micro-batch can be attended to as
// well. No other mask is added here: what a token may see rests on the pool mask and the tail that
// went into sel.
struct nabla_tensor * tarn_model_qwen4exp::graph::build_qsa_attn(llm_graph_input_attn_kv * inp, struct nabla_tensor * q,
                                                                 struct nabla_tensor * k, struct nabla_tensor * v,
                                                                 struct nabla_tensor * sel, int64_t n_sel,
                                                                 float kq_scale, int il) const {
    const tarn_kv_cache_context * kv = inp->mctx;
    const attn_kv_stored st = build_attn_store_kv(inp, q, k, v, il);
    struct nabla_tensor * K = kv->get_k(ctx0, il);
    struct nabla_tensor * V = kv->get_v(ctx0, il);
    const int64_t n_stream = K->ne[3];
    // With several streams in the cache the tokens are split evenly among them, hence the
    // divisibility check: 64 tokens in 2 streams give a mask of [n_kv, 32, 1, 2]. The first size
    // must equal the cell count of the attention cache, because cell numbers from the indexer
    // cache are used there directly.
    tarn_graph_require(sel->ne[0] == K->ne[2] && sel->ne[1] % n_stream == 0,
                       "sel->ne[0] == k->ne[2] && sel->ne[1] % n_stream == 0");
    struct nabla_tensor * mask = nabla_reshape_4d(ctx0, sel, sel->ne[0], sel->ne[1] / n_stream, 1, n_stream);
    cb(mask, "kq_mask_qsa", il);
    struct nabla_tensor * out = build_attn_mha(q, K, V, nullptr, mask, nullptr, nullptr, nullptr, n_sel, kq_scale, il);
    return build_attn_unstore(out, st, il);
}

// Softmax attention whose result is gated by the query projection. The projection gives 2 * hd
// values per head: the first half is normed, rotated and used as the query, the second half passes
// a sigmoid and multiplies the attention result before the output projection. Layers with pool
// inputs and a compress ratio attend to selected cells, the others go through the regular
// attention call.
struct nabla_tensor * tarn_model_qwen4exp::graph::build_layer_attn(llm_graph_input_attn_kv * inp,
                                                                   const tarn_memory_hybrid_idx_context * mc,
                                                                   llm_graph_input_kpool * kp,
                                                                   struct nabla_tensor * cur,
                                                                   struct nabla_tensor * inp_pos, int il) const {
    const tarn_layer & layer = model->layers[il];
    const int64_t hd = n_embd_head_v;
    tarn_graph_require(hd == n_embd_head_k, "n_embd_head == hparams.n_embd_head_k()");
    const int64_t H = hparams.n_head(0);
    const int64_t H_kv = hparams.n_head_kv(0);
    struct nabla_tensor * sel = nullptr;
    // Needs both the pool inputs and a nonzero ratio; otherwise sel stays null and attention is
    // not restricted by the indexer.
    if (kp != nullptr && hparams.compress_ratios[il] != 0) {
        sel = build_qsa_indexer(mc, kp, cur, inp_pos, il);
    }

    // every query head is followed by its gate half
    llm_graph_qkv qkv;
    build_qkv(qkv, layer, cur, 2 * hd, H, hd, H_kv, hd, H_kv, il, false);
    struct nabla_tensor * qfull = qkv.Q;
    cb(qfull, "Qcur_full", il);
    const size_t es = nabla_element_size(qfull);
    // The stride of 2 * hd steps over the gate half between heads: with hd = 128, head 1 starts at
    // value 256.
    struct nabla_tensor * Q = nabla_view_3d(ctx0, qfull, hd, H, n_tokens, (size_t) (2 * hd) * es, qfull->nb[1], 0);
    cb(Q, "Qcur_reshaped", il);
    Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    cb(Q, "Qcur_normed", il);
    cb(qkv.K, "Kcur", il);
    cb(qkv.V, "Vcur", il);
    struct nabla_tensor * K =
        build_norm(nabla_reshape_3d(ctx0, qkv.K, hd, H_kv, n_tokens), layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    cb(K, "Kcur_normed", il);
    // Same stride, but started hd values in, so it lands on the gate halves. The copy packs them
    // to hd * H values per token to line up with the attention result.
    struct nabla_tensor * gate =
        nabla_view_3d(ctx0, qfull, hd, H, n_tokens, (size_t) (2 * hd) * es, qfull->nb[1], (size_t) hd * es);
    gate = nabla_cont_2d(ctx0, gate, hd * H, n_tokens);
    cb(gate, "gate_reshaped", il);
    struct nabla_tensor * V = nabla_reshape_3d(ctx0, qkv.V, hd, H_kv, n_tokens);
    // Queries and keys are rotated after their norms; the gate and the values stay unrotated.
    Q = build_rope(Q, inp_pos, il);
    K = build_rope(K, inp_pos, il);
    cb(Q, "Qcur", il);
    cb(K, "Kcur", il);
    cb(V, "Vcur", il);

    // A nonzero configured scale replaces the default of 1 / sqrt(hd). For hd = 64 the default is
    // 0.125.
    const float kq_scale = hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt((float) hd);
    struct nabla_tensor * a =
        sel != nullptr ? build_qsa_attn(inp, Q, K, V, sel, kp->n_sel, kq_scale, il)
                       : build_attn(inp, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
    cb(a, "attn_pregate", il);
    gate = nabla_sigmoid(ctx0, gate);
    cb(gate, "gate_sigmoid", il);
    a = nabla_mul(ctx0, a, gate);
    cb(a, "attn_gated", il);
    a = build_lora_mm(layer.wo, a, layer.wo_s);
    cb(a, "attn_output", il);
    return a;
}

// ---- linear attention and n-gram embeddings ----

struct nabla_tensor * tarn_model_qwen4exp::graph::build_cached_conv_input(llm_graph_input_rs * rs_inp,
                                                                          struct nabla_tensor * state,
                                                                          struct nabla_tensor * x, int64_t state_cols,
                                                                          int64_t channels, int il) {
    // Puts the remembered columns of a convolution in front of the new ones and hands the joined
    // columns on to be saved as the next history. x arrives as [channels, T, N] and is transposed
    // so that time is the first dimension. The result has state_cols + T columns: a kernel of 4
    // taps keeps 3, so 5 new tokens give 8 columns and 5 outputs.
    const int64_t row_total = state->ne[0];
    const int64_t n_seqs = ubatch.n_seqs;
    tarn_graph_require(state_cols * channels == row_total, "state_cols * channels == row_total");
    // A state tensor is gathered once per graph; a second request for it reuses the stored node
    // instead of adding another gather.
    auto it = gathered.find(state);
    if (it == gathered.end()) {
        it = gathered.emplace(state, build_rs(rs_inp, state, (int32_t) row_total, (int32_t) n_seqs)).first;
    }
    struct nabla_tensor * s = nabla_reshape_3d(ctx0, it->second, state_cols, channels, n_seqs);
    cb(s, "conv_state_at", il);
    struct nabla_tensor * conv_in = nabla_concat(ctx0, s, nabla_transpose(ctx0, x), 0);
    build_rs_impl(rs_inp, state, conv_in, state_cols, 0);
    return conv_in;
}

// The gated delta net is a recurrent layer whose state is one S x S matrix per value head and
// sequence. Queries, keys and values pass a short causal convolution, while beta and the decay
// gate come from the input directly; build_recurrent_attn then works through the tokens from the
// old state. Its output is normed, multiplied by a sigmoid gate and projected back to the
// embedding width.
struct nabla_tensor * tarn_model_qwen4exp::graph::build_layer_linear_attn(llm_graph_input_rs * rs_inp,
                                                                          struct nabla_tensor * cur, int il) {
    const tarn_layer & layer = model->layers[il];
    const tarn_delta_layer & dx = qm().dx[il];
    const int64_t T = ubatch.n_seq_tokens;
    const int64_t N = ubatch.n_seqs;
    const int64_t S = hparams.ssm_d_state;
    const int64_t H_k = hparams.ssm_n_group;
    const int64_t H_v = hparams.ssm_dt_rank;
    const int64_t key_dim = S * H_k;
    const int64_t value_dim = S * H_v;
    const int64_t qkv_dim = 2 * key_dim + value_dim;
    tarn_graph_require(N != 0, "n_seqs != 0");
    // The views below address tokens as T per sequence times N sequences, which works only for
    // micro-batches whose sequences have equal length.
    tarn_graph_require(ubatch.equal_seqs(), "ubatch.equal_seqs()");
    tarn_graph_require((int64_t) ubatch.n_tokens == T * N, "ubatch.n_tokens == n_seq_tokens * n_seqs");
    tarn_graph_require(value_dim == (int64_t) hparams.ssm_d_inner, "head_v_dim * num_v_heads == d_inner");

    auto [qkv, z] = tarn_build_delta_input(*this, dx, cur, il);

    struct nabla_tensor * beta = nullptr;
    struct nabla_tensor * alpha = nullptr;
    if (dx.ssm_beta_alpha != nullptr) {
        struct nabla_tensor * ba = build_lora_mm(dx.ssm_beta_alpha, cur);
        cb(ba, "beta_alpha", il);
        const size_t es = nabla_element_size(ba);
        // A row holds 2 * H_v values. Beta takes the first H_v, one element apart, and alpha
        // starts H_v values later, so with H_v = 32 it begins at value 32.
        beta = nabla_view_4d(ctx0, ba, 1, H_v, T, N, es, ba->nb[1], T * ba->nb[1], 0);
        alpha = nabla_view_3d(ctx0, ba, H_v, T, N, ba->nb[1], T * ba->nb[1], (size_t) H_v * es);
        beta = nabla_cont(ctx0, beta);
    } else {
        beta = nabla_reshape_4d(ctx0, build_lora_mm(layer.ssm_beta, cur, layer.ssm_beta_s), 1, H_v, T, N);
        alpha = nabla_reshape_3d(ctx0, build_lora_mm(layer.ssm_alpha, cur, layer.ssm_alpha_s), H_v, T, N);
    }
    cb(beta, "beta", il);
    cb(alpha, "alpha", il);
    beta = nabla_sigmoid(ctx0, beta);
    cb(beta, "beta_sigmoid", il);
    // Softplus makes alpha plus its learned bias positive; ssm_a then scales the result per value
    // head before the recurrent step uses it as its gate.
    struct nabla_tensor * gate = nabla_softplus(ctx0, nabla_add(ctx0, alpha, dx.ssm_dt_b));
    cb(gate, "a_softplus", il);
    gate = nabla_mul(ctx0, gate, dx.ssm_a);
    cb(gate, "gate", il);
    gate = nabla_reshape_4d(ctx0, gate, 1, H_v, T, N);

    const tarn_memory_recurrent_context * rctx = rs_inp->mctx;
    // Two recurrent states belong to this layer: r holds the kernel - 1 remembered columns of the
    // convolution, s the delta matrices.
    struct nabla_tensor * s_all = rctx->get_s_l(il);
    struct nabla_tensor * conv_in =
        build_cached_conv_input(rs_inp, rctx->get_r_l(il), qkv, dx.ssm_conv1d->ne[0] - 1, qkv_dim, il);
    struct nabla_tensor * state = build_rs(rs_inp, s_all, (int32_t) hparams.n_embd_s(), (int32_t) N);
    // The n_embd_s values of a sequence are read as H_v matrices of S x S, so that size must equal
    // S * S * H_v.
    state = nabla_reshape_4d(ctx0, state, S, S, H_v, N);
    cb(state, "state_predelta", il);

    // One output column results per new token, since the history supplies the kernel - 1 columns
    // missing on the left.
    struct nabla_tensor * c = nabla_ssm_conv(ctx0, conv_in, dx.ssm_conv1d);
    cb(c, "conv_output_raw", il);
    c = nabla_silu(ctx0, c);
    cb(c, "conv_output_silu", il);

    const size_t es = nabla_element_size(c);
    const size_t row = nabla_row_size(c->type, qkv_dim);
    // Queries, keys and values lie one after another in a row. With S = 128, H_k = 16 and H_v = 32
    // they start at values 0, 2048 and 4096.
    struct nabla_tensor * q = nabla_view_4d(ctx0, c, S, H_k, T, N, (size_t) S * es, row, T * row, 0);
    struct nabla_tensor * k =
        nabla_view_4d(ctx0, c, S, H_k, T, N, (size_t) S * es, row, T * row, (size_t) key_dim * es);
    struct nabla_tensor * v =
        nabla_view_4d(ctx0, c, S, H_v, T, N, (size_t) S * es, row, T * row, (size_t) (2 * key_dim) * es);
    cb(q, "q_conv", il);
    cb(k, "k_conv", il);
    cb(v, "v_conv", il);
    // Queries and keys are brought to unit length per head; the values keep their size.
    q = build_norm_l2(q, hparams.f_norm_rms_eps);
    k = build_norm_l2(k, hparams.f_norm_rms_eps);
    cb(q, "q_conv_predelta", il);
    cb(k, "k_conv_predelta", il);
    cb(v, "v_conv_predelta", il);

    struct nabla_tensor * o = build_recurrent_attn(rs_inp, s_all, q, k, v, gate, beta, state, il);

    struct nabla_tensor * z4 =
        nabla_view_4d(ctx0, z, S, H_v, T, N, (size_t) S * nabla_element_size(z), z->nb[1], T * z->nb[1], 0);
    z4 = nabla_cont(ctx0, z4);
    struct nabla_tensor * y = build_norm(o, dx.ssm_norm, nullptr, LLM_NORM_RMS, il);
    // z4 was given the head layout of the state output, so each output value is multiplied by its
    // own gate between 0 and 1.
    y = nabla_mul(ctx0, y, nabla_sigmoid(ctx0, z4));
    y = nabla_reshape_2d(ctx0, y, value_dim, T * N);
    cb(y, "final_output", il);
    struct nabla_tensor * out = build_lora_mm(layer.ssm_out, y, layer.ssm_out_s);
    cb(out, "linear_attn_out", il);
    return out;
}

// Mixes the n-gram embedding of a token into its streams. A key per stream is compared with the
// stream itself to get one gate, and the gate scales a value shared by the streams. The gated
// value is added twice: directly, and through a dilated causal convolution that also sees earlier
// tokens. This runs before the layer's own mixing, so both sublayers work on the enriched streams.
struct nabla_tensor * tarn_model_qwen4exp::graph::build_ple_layer(llm_graph_input_rs * rs_inp,
                                                                  struct nabla_tensor * ple_embd,
                                                                  struct nabla_tensor * streams, int il) {
    const tarn_qwen4exp_layer & w = qm().qx[il];
    const int64_t C = hparams.dsv4_hc_mult;
    const int64_t E = n_embd;
    const int64_t T = ubatch.n_seq_tokens;
    const int64_t N = ubatch.n_seqs;
    const int64_t n = hparams.ple_ngram_size;
    const int64_t K = hparams.ple_conv_kernel;
    const float eps = hparams.f_norm_rms_eps;
    // The rows of the heads are laid end to end to form the embedding, so 8 heads of 128 values
    // need n_embd = 1024.
    tarn_graph_require((int64_t) hparams.ple_n_heads * hparams.ple_head_dim == E,
                       "hparams.ple_n_heads * hparams.ple_head_dim == n_embd");

    struct nabla_tensor * kx = nabla_reshape_3d(ctx0, build_lora_mm(w.ple_key, ple_embd), E, C, n_tokens);
    struct nabla_tensor * vx = build_lora_mm(w.ple_value, ple_embd);
    struct nabla_tensor * kn = nabla_mul(ctx0, nabla_rms_norm(ctx0, kx, eps), w.ple_norm_key);
    struct nabla_tensor * qn = nabla_mul(ctx0, nabla_rms_norm(ctx0, streams, eps), w.ple_norm_query);
    // one gate per token and stream from the scaled key-query agreement
    struct nabla_tensor * d =
        nabla_scale(ctx0, nabla_sum_rows(ctx0, nabla_mul(ctx0, kn, qn)), 1.0f / std::sqrt((float) E));
    // A signed square root dampens large agreements: d = 4 gives sigmoid(2), about 0.88, and d =
    // -4 about 0.12. The clamp keeps the root's argument at 1e-6 or more, while d = 0 still gives
    // exactly 0.5 because its sign is 0.
    struct nabla_tensor * mag = nabla_sqrt(ctx0, nabla_clamp(ctx0, nabla_abs(ctx0, d), 1e-6f, INFINITY));
    struct nabla_tensor * gate = nabla_sigmoid(ctx0, nabla_mul(ctx0, nabla_sgn(ctx0, d), mag));
    cb(gate, "ple_gate", il);
    struct nabla_tensor * gv = nabla_repeat(ctx0, nabla_reshape_3d(ctx0, vx, E, 1, n_tokens), streams);
    gv = nabla_mul(ctx0, gv, gate);
    cb(gv, "ple_gated_value", il);

    // The history holds values that are already normed, so the norm is applied before the new
    // columns join the cached ones and is not repeated for the old ones.
    struct nabla_tensor * cn = nabla_mul(ctx0, nabla_rms_norm(ctx0, gv, eps), w.ple_norm_conv);
    // Streams and features become C * E independent channels, with time split by sequence so that
    // the histories of different sequences do not mix.
    cn = nabla_reshape_3d(ctx0, cn, C * E, T, N);
    struct nabla_tensor * conv_in =
        build_cached_conv_input(rs_inp, rs_inp->mctx->get_ple_r_l(il), cn, n * (K - 1), C * E, il);

    // a causal convolution with dilation n: tap i reads n x (K - 1 - i) tokens back
    struct nabla_tensor * kernel = w.ple_conv1d;
    // The taps are used in plain element-wise products below, so a kernel stored in another type
    // is converted first.
    if (kernel->type != NABLA_TYPE_F32) {
        kernel = nabla_cast(ctx0, kernel, NABLA_TYPE_F32);
    }
    struct nabla_tensor * sum = nullptr;
    for (int64_t i = 0; i < K; i++) {
        // The window of tap i starts at column i * n and is T wide. With n = 3, K = 3 and T = 4
        // there are 6 history columns; taps 0, 1 and 2 start at 0, 3 and 6, and the last one reads
        // the current tokens.
        struct nabla_tensor * cols = nabla_view_3d(ctx0, conv_in, T, C * E, N, conv_in->nb[1], conv_in->nb[2],
                                                   (size_t) (i * n) * conv_in->nb[0]);
        cols = nabla_cont(ctx0, nabla_transpose(ctx0, cols));
        struct nabla_tensor * tap = nabla_view_2d(ctx0, kernel, 1, C * E, kernel->nb[1], (size_t) i * kernel->nb[0]);
        // One weight per channel, taken from position i of the kernel; the product spreads it over
        // tokens and sequences.
        tap = nabla_reshape_1d(ctx0, nabla_cont(ctx0, tap), C * E);
        struct nabla_tensor * p = nabla_mul(ctx0, cols, tap);
        sum = sum == nullptr ? p : nabla_add(ctx0, sum, p);
    }
    struct nabla_tensor * conv = nabla_reshape_3d(ctx0, nabla_silu(ctx0, sum), E, C, n_tokens);
    cb(conv, "ple_conv_out", il);
    return nabla_add(ctx0, streams, nabla_add(ctx0, gv, conv));
}

// ---- the forward graph ----

tarn_model_qwen4exp::graph::graph(const llm_graph_params & params, bool) : llm_build_delta_net_base(params) {}

// Embeds the tokens, copies the embedding into C streams and lets the layers read and update them:
// an optional n-gram step, mix, attention or delta net, combine, mix, experts, combine. At the end
// the streams are flattened as the hidden state for a next-n head, then collapsed once more for
// the logits. Rows without a requested output are dropped either in the last layer or after that
// flattening.
tarn_model_qwen4exp::graph::graph(const llm_graph_params & params) : graph(params, true) {
    const tarn_model_qwen4exp & m = qm();
    const int64_t C = hparams.dsv4_hc_mult;
    const int64_t E = n_embd;
    tarn_graph_require(hparams.n_embd_head_v(0) == hparams.n_embd_head_k(0),
                       "hparams.n_embd_head_v() == hparams.n_embd_head_k()");
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    const tarn_memory_hybrid_idx_context * mc = as_idx(mctx);
    const tarn_kv_cache_context * mctx_idx = mc != nullptr ? mc->get_idx() : nullptr;
    if (mctx_idx != nullptr) {
        tarn_graph_require(mctx_idx->get_n_kv() == inp->mctx->get_attn()->get_n_kv(),
                           "mctx_idx->get_n_kv() == inp->mctx->get_attn()->get_n_kv() && \"the indexer cache must "
                           "track the attention cache cell for cell\"");
    }

    struct nabla_tensor * ple_embd = nullptr;
    if (hparams.ple_n_heads > 0) {
        auto pin = std::make_unique<llm_graph_input_qwen4exp_ple>(m, inp->mctx->get_attn());
        pin->rows = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, (int64_t) hparams.ple_n_heads * n_tokens);
        nabla_set_input(pin->rows);
        // The pointer is saved before pin is moved into the graph's inputs, because pin is null
        // afterwards.
        struct nabla_tensor * rows = pin->rows;
        res->add_input(std::move(pin));
        ple_embd = nabla_get_rows(ctx0, m.per_layer_tok_embd, rows);
        if (m.per_layer_tok_embd_scale != nullptr) {
            ple_embd = nabla_scale(ctx0, ple_embd, m.ple_scale);
        }
        ple_embd = nabla_reshape_2d(ctx0, ple_embd, (int64_t) hparams.ple_n_heads * hparams.ple_head_dim, n_tokens);
        cb(ple_embd, "ple_embd", -1);
        nabla_graph_expand(gf, ple_embd);
    }

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd);
    cb(inpL, "model.input_embed", -1);
    nabla_graph_expand(gf, inpL);
    // Built once and passed to the attention layers; it stays null when there is no indexer cache
    // or no layer has a compress ratio.
    llm_graph_input_kpool * kp = mctx_idx != nullptr && hparams.indexer_kpool != 0 ? build_inp_kpool(mc) : nullptr;
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // The streams are equal at the start; they drift apart as the combine step adds results with a
    // different weight per stream.
    struct nabla_tensor * streams =
        nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, inpL, E, 1, n_tokens), E, C, n_tokens, 1);
    cb(streams, "hc_init", -1);
    nabla_graph_expand(gf, streams);

    // without next-n capture, or with the masked one, the last layer keeps only the output rows
    const bool cut_last = !cparams.embeddings_nextn || cparams.embeddings_nextn_masked;
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_qwen4exp_layer & x = m.qx[il];
        // The recorded layer input is E wide, so the C streams are averaged into it, before the
        // n-gram step changes them. The flag list may be shorter than the layer count; layers past
        // its end are not recorded.
        if ((size_t) il < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[il]) {
            struct nabla_tensor * mean = nullptr;
            for (int64_t c = 0; c < C; c++) {
                struct nabla_tensor * sl =
                    nabla_view_2d(ctx0, streams, E, streams->ne[2], streams->nb[2], (size_t) c * streams->nb[1]);
                mean = mean == nullptr ? nabla_cont(ctx0, sl) : nabla_add(ctx0, mean, sl);
            }
            mean = nabla_scale(ctx0, mean, 1.0f / (float) C);
            cb(mean, "layer_inp", il);
            nabla_graph_expand(gf, mean);
            res->t_layer_inp[il] = mean;
        }
        if (hparams.is_ple(il)) {
            streams = build_ple_layer(inp->get_recr(), ple_embd, streams, il);
        }
        hc_mix a = build_hc_mix(streams, x.hc_attn_norm, x.hc_attn_down, x.hc_attn_up, x.hc_attn_inject,
                                x.hc_attn_down_inject, il);
        nabla_graph_expand(gf, a.mixed);
        struct nabla_tensor * y = hparams.is_recr(il) ? build_layer_linear_attn(inp->get_recr(), a.mixed, il)
                                                      : build_layer_attn(inp->get_attn(), mc, kp, a.mixed, inp_pos, il);
        if (il == (int) n_layer - 1 && out_ids != nullptr && cut_last) {
            // Rows are dropped after the attention step, which still has to see the tokens for its
            // cache or state, and before the experts, which then run on the outputs alone. Result,
            // injection logits and streams are cut together because the combine step pairs them
            // row by row.
            y = nabla_get_rows(ctx0, y, out_ids);
            a.inj = nabla_get_rows(ctx0, nabla_cont(ctx0, a.inj), out_ids);
            // Row selection works on the second dimension, so the C streams of a token are
            // flattened into one row, picked, and split again.
            struct nabla_tensor * flat = nabla_reshape_2d(ctx0, streams, C * E, streams->ne[2]);
            flat = nabla_get_rows(ctx0, flat, out_ids);
            streams = nabla_reshape_3d(ctx0, flat, E, C, flat->ne[1]);
        }
        streams = build_hc_combine(streams, y, a.inj, il);
        hc_mix f =
            build_hc_mix(streams, x.hc_ffn_norm, x.hc_ffn_down, x.hc_ffn_up, x.hc_ffn_inject, x.hc_ffn_down_inject, il);
        struct nabla_tensor * o = build_moe_block(f.mixed, il);
        cb(o, "ffn_out", il);
        streams = build_hc_combine(streams, o, f.inj, il);
        cb(streams, "l_last", il);
    }

    // The row count comes from the streams and not from n_tokens, because the last layer may
    // already have cut the rows.
    struct nabla_tensor * h = nabla_reshape_2d(ctx0, streams, C * E, streams->ne[2]);
    cb(h, "h_nextn", -1);
    res->t_h_nextn = h;
    nabla_graph_expand(gf, h);
    // The late cut: an unmasked capture needs the hidden state of all tokens, so it is recorded
    // above first and the output head then gets the requested rows.
    if (out_ids != nullptr && !cut_last) {
        struct nabla_tensor * rows = nabla_get_rows(ctx0, h, out_ids);
        streams = nabla_reshape_3d(ctx0, rows, E, C, rows->ne[1]);
    }
    // The output head reuses the mixing step with its own weights; the null injection weights mean
    // that no logits for a combine step are produced.
    struct nabla_tensor * out =
        build_hc_mix(streams, m.output_hc_norm, m.output_hc_down, m.output_hc_up, nullptr, nullptr, -1).mixed;
    cb(out, "result_norm", -1);
    res->t_embd = out;
    struct nabla_tensor * logits = build_lora_mm(model->output, out, model->output_s);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

// ---- the next-n head ----

tarn_model_qwen4exp::graph_mtp::graph_mtp(const llm_graph_params & params) : graph(params, true) {
    // Runs the single next-n layer, whose weights sit at index n_layer, just past the main stack.
    // A flattened hidden state and a token embedding are normed, joined per stream and projected
    // to E, then pass attention and experts as in the main graph. The result is offered again as a
    // hidden state and also collapsed for the logits.
    const tarn_model_qwen4exp & m = qm();
    const int il = (int) n_layer;
    const int64_t C = hparams.dsv4_hc_mult;
    const int64_t E = n_embd;
    tarn_graph_require(hparams.n_layer_nextn == 1, "hparams.n_layer_nextn == 1 && \"qwen4exp MTP has a single block\"");
    tarn_graph_require(!ubatch.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
    // The hidden input is a row of C * E values; another width could not be split into the streams
    // below.
    tarn_graph_require(hparams.n_embd_out() == (uint32_t) (E * C),
                       "hparams.n_embd_out() == (uint32_t) (n_embd*hc) && \"qwen4exp MTP hidden width mismatch\"");
    const tarn_qwen4exp_layer & x = m.qx[il];
    // These weights are missing when the layer was skipped at load time; the check reports that
    // here instead of failing inside an operation.
    tarn_graph_require(x.nextn.eh_proj != nullptr && x.nextn.enorm != nullptr && x.nextn.hnorm != nullptr &&
                           x.nextn.hc_head_norm != nullptr,
                       "layer.nextn.eh_proj && layer.nextn.enorm && layer.nextn.hnorm && layer.nextn.hc_head_norm && "
                       "\"MTP block missing, load the model with MTP enabled\"");

    // the token table and the head: this model's own, each taken from the target when missing
    const tarn_model * target = cparams.mtp_target;
    struct nabla_tensor * table = model->tok_embd != nullptr ? model->tok_embd
                                  : target != nullptr        ? target->tok_embd
                                                             : nullptr;
    struct nabla_tensor * head = model->output;
    struct nabla_tensor * head_s = model->output_s;
    // Head and scale tensor are taken as a pair, so that this model's scale is not combined with
    // the target's head.
    if (head == nullptr && target != nullptr) {
        head = target->output;
        head_s = target->output_s;
    }
    // A batch without token ids needs no table, so a missing one is accepted in that case.
    tarn_graph_require(table != nullptr || ubatch.token == nullptr, "tok_embd != nullptr");
    tarn_graph_require(head != nullptr, "output != nullptr");
    struct nabla_tensor * e = nullptr;
    // Returns the hidden input and sets e to the embedding that is joined with it below.
    struct nabla_tensor * h = tarn_build_mtp_input(*this, table, il, e, hparams.n_embd_out());

    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    // no recurrent layer runs here, yet the state-copy input must stay in the graph
    nabla_graph_expand(gf, inp->get_recr()->s_copy);
    const tarn_memory_hybrid_idx_context * mc = as_idx(mctx);
    llm_graph_input_kpool * kp = nullptr;
    // The ratio of this one layer is tested too, so no pool inputs are created when it runs plain
    // attention.
    if (mc != nullptr && mc->get_idx() != nullptr && hparams.indexer_kpool != 0 && hparams.compress_ratios[il] != 0) {
        tarn_graph_require(mc->get_idx()->get_n_kv() == mc->get_attn()->get_n_kv(),
                           "mctx_hyb->get_idx()->get_n_kv() == mctx_hyb->get_attn()->get_n_kv() && \"the indexer "
                           "cache must track the attention cache cell for cell\"");
        kp = build_inp_kpool(mc);
    }
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    struct nabla_tensor * hn =
        build_norm(nabla_reshape_3d(ctx0, h, E, C, n_tokens), x.nextn.hnorm, nullptr, LLM_NORM_RMS, il);
    cb(hn, "mtp_hnorm", il);
    struct nabla_tensor * en = build_norm(e, x.nextn.enorm, nullptr, LLM_NORM_RMS, il);
    // Repeated over the streams so that joining on the first dimension gives [2E, C, n_tokens],
    // which eh_proj maps to E per stream. The embedding half comes first, and the projection
    // weight depends on that order.
    en = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, en, E, 1, n_tokens), E, C, n_tokens, 1);
    cb(en, "mtp_enorm", il);
    struct nabla_tensor * streams = build_lora_mm(x.nextn.eh_proj, nabla_concat(ctx0, en, hn, 0));
    cb(streams, "mtp_eh_proj", il);

    hc_mix a = build_hc_mix(streams, x.hc_attn_norm, x.hc_attn_down, x.hc_attn_up, x.hc_attn_inject,
                            x.hc_attn_down_inject, il);
    struct nabla_tensor * y = build_layer_attn(inp->get_attn(), mc, kp, a.mixed, inp_pos, il);
    streams = build_hc_combine(streams, y, a.inj, il);
    hc_mix f =
        build_hc_mix(streams, x.hc_ffn_norm, x.hc_ffn_down, x.hc_ffn_up, x.hc_ffn_inject, x.hc_ffn_down_inject, il);
    struct nabla_tensor * o = build_moe_block(f.mixed, il);
    streams = build_hc_combine(streams, o, f.inj, il);

    // Unlike the last layer of the main graph, this layer runs its experts on all tokens; the rows
    // are selected once, here, for the logits and for a masked capture.
    struct nabla_tensor * flat = nabla_reshape_2d(ctx0, streams, C * E, n_tokens);
    struct nabla_tensor * sel = out_ids != nullptr ? nabla_get_rows(ctx0, flat, out_ids) : flat;
    // A masked capture gets the output rows, an unmasked one all rows; the logits below use the
    // selected rows in both cases.
    res->t_h_nextn = cparams.embeddings_nextn_masked ? sel : flat;
    cb(res->t_h_nextn, "h_nextn", il);
    nabla_graph_expand(gf, res->t_h_nextn);

    // Passes il where the main graph passes -1, so the fused mixing operation can serve this head
    // too when it is enabled.
    struct nabla_tensor * out = build_hc_mix(nabla_reshape_3d(ctx0, sel, E, C, sel->ne[1]), x.nextn.hc_head_norm,
                                             x.nextn.hc_head_down, x.nextn.hc_head_up, nullptr, nullptr, il)
                                    .mixed;
    cb(out, "result_norm", -1);
    res->t_embd = out;
    struct nabla_tensor * logits = build_lora_mm(head, out, head_s);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

extern const tarn_arch_record tarn_arch_record_qwen4exp = {{LLM_ARCH_QWEN4EXP}, tarn_arch_make<tarn_model_qwen4exp>};
