// "tiny-voca": the backbone of a speech-generation pair, a transformer without a KV cache over the
// whole micro-batch, with rotary positions and biased layer norms. Its feed-forward first mixes
// each token with its neighbours in the same sequence through a 7-tap depthwise convolution; the
// neighbours are found by (sequence, position) among the rows of the micro-batch.
#include "speech.h"

#include <cmath>
#include <map>
#include <utility>

// Runs a cache-free transformer whose feed-forward blocks share one neighbour table. The graph
// constructor creates conv_idx and hands its input object to the result; set_input later fills
// that tensor through gather_table, so the row numbers follow the current micro-batch. The table
// holds n_kernel row numbers per token, keyed by the token's first sequence id, and the value
// n_tokens marks a missing neighbour, which lands on the zero row the graph appends. Two tokens of
// one sequence at positions 0 and 1 with seven taps give 2,2,2,0,1,2,2 and 2,2,0,1,2,2,2.
std::vector<int32_t> llm_graph_input_tiny_voca_conv::gather_table(const tarn_ubatch & ub, int32_t n_kernel) {
    const int32_t n = (int32_t) ub.n_tokens;
    std::map<std::pair<tarn_seq_id, tarn_pos>, int32_t> rows;
    for (int32_t i = 0; i < n; i++) {
        rows[{ub.seq_id[i][0], ub.pos[i]}] = i;   // a later row with the same key wins
    }
    std::vector<int32_t> table((size_t) n_kernel * n);
    const int32_t half = (n_kernel - 1) / 2;
    for (int32_t j = 0; j < n; j++) {
        for (int32_t k = 0; k < n_kernel; k++) {
            auto it = rows.find({ub.seq_id[j][0], ub.pos[j] + k - half});
            table[(size_t) j * n_kernel + k] = it != rows.end() ? it->second : n;
        }
    }
    return table;
}

// Aborts when positions or sequence ids are absent, because gather_table reads both for every row.
// The upload must match conv_idx, which the graph sized as K * n_tokens 32-bit integers.
void llm_graph_input_tiny_voca_conv::set_input(const tarn_ubatch * ubatch) {
    if (ubatch->pos == nullptr || ubatch->seq_id == nullptr) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "ubatch->pos && ubatch->seq_id");
    }
    const std::vector<int32_t> table = gather_table(*ubatch, n_kernel);
    nabla_backend_tensor_set(conv_idx, table.data(), 0, table.size() * sizeof(int32_t));
}

void tarn_model_tiny_voca::load_arch_hparams(tarn_model_loader & ml) { tarn_load_norm_eps_encoder_hparams(*this, ml); }

// The feed-forward gets an up and a down projection but no gate, which matches the null gate
// arguments and LLM_FFN_SEQ in the graph constructor.
void tarn_model_tiny_voca::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    // the token table is the head; "output" is never looked up
    output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    // Sized for n_layer_all while the loop below fills n_layer() entries, so slots beyond that
    // count stay null.
    dwconv.assign(hparams.n_layer_all, nullptr);
    dwconv_b.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t n_v = hparams.n_embd_v_gqa(il);
        const int64_t n_ff = hparams.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
        // The value width n_v also serves as the key width; the graph constructor insists that the
        // two head sizes agree in layer 0.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_v, n_v, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd});
        // Taps come first, channels second. The graph takes its kernel length from this first
        // dimension, so the index table follows whatever length is declared here.
        dwconv[il] = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {7, n_embd});
        dwconv_b[il] = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "bias", il, {n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_tiny_voca::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Builds pre-norm layers: attention and its residual, then norm, convolution and feed-forward with
// a second residual. The head size comes from layer 0 and serves all layers, as does the attention
// scale: a head size of 64 gives 1/8.
tarn_model_tiny_voca::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_tiny_voca *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    tarn_graph_require(n_embd_head == (int64_t) hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_no_cache * inp_attn = build_attn_inp_no_cache();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // One index table is enough because load_arch_tensors gives each layer's kernel the same
    // length. Reading entry 0 needs a model with at least one layer.
    const int64_t K = self->dwconv[0]->ne[0];
    struct nabla_tensor * conv_idx = nullptr;
    {
        auto inp = std::make_unique<llm_graph_input_tiny_voca_conv>((int32_t) K);
        inp->conv_idx = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, K * n_tokens);
        nabla_set_input(inp->conv_idx);
        // Kept in a local because inp is empty once it has been moved into the result, and the
        // layers below still need the tensor.
        conv_idx = inp->conv_idx;
        res->add_input(std::move(inp));
    }

    // Its own loop: the feed-forward block convolves each token with its neighbours, so every layer keeps all rows.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM_LAYER, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, hparams.n_head(il), hparams.n_head_kv(il), il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * Kc = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(Kc, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn_no_cache(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, Kc, qkv.V, nullptr, nullptr, nullptr,
                                  kq_scale, il);
        cb(cur, "kqv_out", il);
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        struct nabla_tensor * x = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_LAYER, il);
        cb(x, "ffn_norm", il);
        // tap k of token j reads its neighbour at offset k - (K - 1) / 2, or the zero row past the end
        struct nabla_tensor * xp = nabla_pad(ctx0, x, 0, 1, 0, 0);
        // The gathered rows come out as K consecutive rows per token, the order gather_table wrote
        // them in, so a plain reshape splits them into [n_embd, K, n_tokens].
        struct nabla_tensor * g = nabla_reshape_3d(ctx0, nabla_get_rows(ctx0, xp, conv_idx), n_embd, K, n_tokens);
        // The kernel is stored taps first, so it is transposed to [n_embd, K] to line up with the
        // gathered rows. The trailing dimension of 1 lets the same weights broadcast over the
        // tokens.
        struct nabla_tensor * w =
            nabla_reshape_3d(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, self->dwconv[il])), n_embd, K, 1);
        // Swaps taps to the front so that the row sum below collapses K and leaves one value per
        // channel and token. Tap 0 of a token at position 5 weighs position 2, and tap 6 weighs
        // position 8.
        struct nabla_tensor * p = nabla_cont(ctx0, nabla_permute(ctx0, nabla_mul(ctx0, g, w), 1, 0, 2, 3));
        struct nabla_tensor * d =
            nabla_add(ctx0, nabla_reshape_2d(ctx0, nabla_sum_rows(ctx0, p), n_embd, n_tokens), self->dwconv_b[il]);
        cb(d, "dwconv", il);
        cur = build_ffn(d, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                        layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU_ERF, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        // The residual is the sum from before the norm and the convolution, so the convolution has
        // no shortcut of its own.
        inpL = nabla_add(ctx0, cur, ffn_inp);
    }
    // every layer runs on all rows: the convolution needs the neighbours
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, model->output_norm_b, LLM_NORM_LAYER, -1);
    // Rows are cut down to the requested outputs after the final norm, so both t_embd and the
    // logits hold just those rows. Without out_ids they cover the whole micro-batch.
    if (out_ids != nullptr) {
        cur = nabla_get_rows(ctx0, cur, out_ids);
    }
    cb(cur, "result_embd", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope has internal linkage by default; extern is what lets other
// source files refer to this record.
extern const tarn_arch_record tarn_arch_record_tiny_voca = {{LLM_ARCH_TINY_VOCA}, tarn_arch_make<tarn_model_tiny_voca>};
