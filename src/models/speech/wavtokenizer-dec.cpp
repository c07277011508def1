// "wavtokenizer-dec": audio token ids to per-token feature frames. Each id selects a feature
// vector; a convolution lifts the vectors to the model width, a six-block position network and a
// stack of ConvNeXt blocks refine them, and a linear head gives n_embd_out values per token. The
// only result is "result_embd".
//
// The position network's attention, the convolutions and the group norms all mix the frames of
// what they are given, so each sequence of a micro-batch runs through the network on its own rows:
// two requests batched together get the frames each would get alone.
#include "speech.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

// Row indices of each sequence of the micro-batch (in row order) and, for every row, where its
// frame lands among the sequences' frames laid end to end.
struct seq_rows_input : llm_graph_input_i {
    // Entry s of rows lists the micro-batch rows of one sequence, and t_rows[s] is the graph
    // tensor that receives it. With a single sequence t_rows stays empty and t_back null, so
    // set_input uploads nothing.
    std::vector<std::vector<int32_t>> rows;
    // Three rows of sequences A, B, A group as {0,2} and {1}, so the frames lie in the order 0, 2,
    // 1 and back becomes {0,2,1}: row 1 finds its frame in slot 2.
    std::vector<int32_t> back;
    std::vector<struct nabla_tensor *> t_rows;
    struct nabla_tensor * t_back = nullptr;

    // The batch argument is ignored because the constructor already worked out the lists while
    // building the graph. This input has to own them until the upload.
    void set_input(const tarn_ubatch * ubatch) override {
        (void) ubatch;
        for (size_t s = 0; s < t_rows.size(); s++) {
            nabla_backend_tensor_set(t_rows[s], rows[s].data(), 0, rows[s].size() * sizeof(int32_t));
        }
        if (t_back != nullptr) {
            nabla_backend_tensor_set(t_back, back.data(), 0, back.size() * sizeof(int32_t));
        }
    }
    // the grouping belongs to the micro-batch the graph was built for
    bool can_reuse(const llm_graph_params & params) override {
        (void) params;
        // The number of index tensors, their lengths and the copies of the network all depend on
        // the grouping, so a reused graph would gather rows by the old one.
        return false;
    }
};

}   // namespace

void tarn_model_wavtokenizer_dec::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_GROUP_NORM_EPSILON, hparams.f_norm_group_eps);
    ml.get_key(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hparams.n_norm_groups);
}

// Convolution weights are shaped {taps, input channels, output channels}. Biases shaped {1,
// channels} broadcast over activations laid out frames first, while those shaped {channels} apply
// after a transpose to channels first.
void tarn_model_wavtokenizer_dec::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t P = hparams.posnet.n_embd;
    const int64_t C = hparams.convnext.n_embd;
    const int64_t F = hparams.n_ff(0);
    const int64_t n_out = hparams.n_embd_out();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    // model-level tensors the loader counts as repeating: block 0 only places them
    conv1d = tarn_arch_tensor(m, LLM_TENSOR_CONV1D, "weight", 0, {7, n_embd, P});
    conv1d_b = tarn_arch_tensor(m, LLM_TENSOR_CONV1D, "bias", 0, {1, P});
    // The block index decides which fields get filled; the others keep their default value. The
    // graph constructor branches on the same indices, 2 for attention and 5 for the lone norm, so
    // both places must change together.
    posnet.assign(hparams.posnet.n_layer, block());
    for (int il = 0; il < (int) hparams.posnet.n_layer; il++) {
        block & b = posnet[il];
        switch (il) {
            case 0:
            case 1:
            case 3:
            case 4:
                b.norm1 = tarn_arch_tensor(m, LLM_TENSOR_POSNET_NORM1, "weight", il, {1, P});
                b.norm1_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_NORM1, "bias", il, {1, P});
                b.conv1 = tarn_arch_tensor(m, LLM_TENSOR_POSNET_CONV1, "weight", il, {3, P, P});
                b.conv1_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_CONV1, "bias", il, {1, P});
                b.norm2 = tarn_arch_tensor(m, LLM_TENSOR_POSNET_NORM2, "weight", il, {1, P});
                b.norm2_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_NORM2, "bias", il, {1, P});
                b.conv2 = tarn_arch_tensor(m, LLM_TENSOR_POSNET_CONV2, "weight", il, {3, P, P});
                b.conv2_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_CONV2, "bias", il, {1, P});
                break;
            case 2:
                b.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_NORM, "weight", il, {1, P});
                b.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_NORM, "bias", il, {1, P});
                // A kernel of one tap makes the query, key, value and output convolutions plain
                // per-frame projections; frames mix through the attention weights, not through
                // these.
                b.attn_q = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_Q, "weight", il, {1, P, P});
                b.attn_q_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_Q, "bias", il, {1, P});
                b.attn_k = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_K, "weight", il, {1, P, P});
                b.attn_k_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_K, "bias", il, {1, P});
                b.attn_v = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_V, "weight", il, {1, P, P});
                b.attn_v_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_V, "bias", il, {1, P});
                b.attn_o = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_OUTPUT, "weight", il, {1, P, P});
                b.attn_o_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_OUTPUT, "bias", il, {1, P});
                break;
            case 5:
                // Block 5 reads the same tensor kind as block 2 under another block number, but
                // stores it in norm, the field the graph uses for that block.
                b.norm = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_NORM, "weight", il, {1, P});
                b.norm_b = tarn_arch_tensor(m, LLM_TENSOR_POSNET_ATTN_NORM, "bias", il, {1, P});
                break;
            // Reached when the hyperparameters ask for more than six position-network blocks.
            default: throw std::runtime_error("unknown posnet layer");
        }
    }
    // Frames pass from the position network to the ConvNeXt blocks with no projection between
    // them, so the two widths must be equal.
    if (hparams.posnet.n_embd != hparams.convnext.n_embd) {
        throw std::runtime_error("NABLA_ASSERT(hparams.posnet.n_embd == hparams.convnext.n_embd) failed");
    }
    tok_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0, {P});
    tok_norm_b = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0, {P});
    convnext.assign(hparams.convnext.n_layer, block());
    for (int il = 0; il < (int) hparams.convnext.n_layer; il++) {
        block & b = convnext[il];
        // One input channel per filter makes this depthwise: C filters of seven taps, each running
        // over its own channel. Channels then mix in pw1 and pw2, which go from C to F and back.
        b.dw = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_DW, "weight", il, {7, 1, C});
        b.dw_b = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_DW, "bias", il, {1, C});
        b.norm = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_NORM, "weight", il, {C});
        b.norm_b = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_NORM, "bias", il, {C});
        b.pw1 = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_PW1, "weight", il, {C, F});
        b.pw1_b = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_PW1, "bias", il, {F});
        b.pw2 = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_PW2, "weight", il, {F, C});
        b.pw2_b = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_PW2, "bias", il, {C});
        b.gamma = tarn_arch_tensor(m, LLM_TENSOR_CONVNEXT_GAMMA, "weight", il, {C});
    }
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {C});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {C});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {C, n_out});
    output_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "bias", -1, {n_out});
}

std::unique_ptr<llm_graph_context> tarn_model_wavtokenizer_dec::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Embeds the ids, sorts the rows by sequence, runs the frames lambda once per sequence and puts
// the results back in micro-batch order. Inside frames, convolutions want [T, channels] and layer
// norms and linear maps want [channels, T], which is why transposes alternate with the other
// steps.
tarn_model_wavtokenizer_dec::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_wavtokenizer_dec *>(model);
    auto transpose = [&](struct nabla_tensor * t) { return nabla_cont(ctx0, nabla_transpose(ctx0, t)); };
    auto conv = [&](struct nabla_tensor * w, struct nabla_tensor * b, struct nabla_tensor * t) {
        // Half padding with stride 1 and dilation 1 keeps the frame count for the odd kernels used
        // here: seven taps pad three frames on each side. The residual additions rely on that. The
        // reshape drops the extra dimension so the {1, channels} bias can broadcast.
        struct nabla_tensor * y = nabla_conv_1d_half_pad(ctx0, w, t, 1, 1);
        return nabla_add(ctx0, nabla_reshape_2d(ctx0, y, y->ne[0], y->ne[1]), b);
    };
    auto group_norm = [&](struct nabla_tensor * t, struct nabla_tensor * w, struct nabla_tensor * b) {
        return build_norm(t, w, b, LLM_NORM_GROUP, 0);
    };
    // The network over the frames of one sequence: token vectors [n_embd, T] to [n_embd_out, T].
    auto frames = [&](struct nabla_tensor * x) {
        // The token vectors arrive as [n_embd, T], so they are turned to frames first before the
        // convolution lifts them to width P.
        x = conv(self->conv1d, self->conv1d_b, transpose(x));
        // Its own loop: residual convolution blocks over the frames, one of them self-attention.
        for (int il = 0; il < (int) self->posnet.size(); il++) {
            const block & b = self->posnet[il];
            if (il == 2) {
                struct nabla_tensor * h = group_norm(x, b.attn_norm, b.attn_norm_b);
                struct nabla_tensor * q = conv(b.attn_q, b.attn_q_b, h);
                struct nabla_tensor * k = conv(b.attn_k, b.attn_k_b, h);
                struct nabla_tensor * v = conv(b.attn_v, b.attn_v_b, h);
                // With both operands channels first, the product is a T by T table of scores, one
                // row of key scores per query frame.
                struct nabla_tensor * kq = nabla_mul_mat(ctx0, transpose(k), transpose(q));
                // The null mask lets a frame attend to later frames as well as earlier ones. In
                // this layout x->ne[1] is the channel count, so 256 channels would give a scale of
                // 1/16.
                kq = nabla_soft_max_ext(ctx0, kq, nullptr, 1.0f / std::sqrt((float) x->ne[1]), 0.0f);
                // The values are still frames first, so this product sums over the key frames and
                // comes out as [T, P], ready for the output convolution without another transpose.
                struct nabla_tensor * a = nabla_mul_mat(ctx0, kq, v);
                x = nabla_add(ctx0, conv(b.attn_o, b.attn_o_b, a), x);
            } else if (il == 5) {
                x = group_norm(x, b.norm, b.norm_b);
            } else {
                struct nabla_tensor * h = group_norm(x, b.norm1, b.norm1_b);
                // Multiplying a value by its own sigmoid is the SiLU activation, applied after
                // each of the two group norms.
                h = nabla_mul(ctx0, h, nabla_sigmoid(ctx0, h));
                h = conv(b.conv1, b.conv1_b, h);
                h = group_norm(h, b.norm2, b.norm2_b);
                h = nabla_mul(ctx0, h, nabla_sigmoid(ctx0, h));
                h = conv(b.conv2, b.conv2_b, h);
                x = nabla_add(ctx0, h, x);
            }
        }
        // The layer norm works across channels, so x is turned channels first for it and turned
        // back for the depthwise convolutions that follow.
        x = build_norm(transpose(x), self->tok_norm, self->tok_norm_b, LLM_NORM_LAYER, -1);
        x = transpose(x);
        // Its own loop: ConvNeXt blocks over the frames (depthwise convolution, layer norm, scaled GELU block).
        for (int il = 0; il < (int) self->convnext.size(); il++) {
            const block & b = self->convnext[il];
            struct nabla_tensor * h = nabla_conv_1d_dw_half_pad(ctx0, b.dw, x, 1, 1);
            h = nabla_add(ctx0, nabla_reshape_2d(ctx0, h, h->ne[0], h->ne[1]), b.dw_b);
            h = build_norm(transpose(h), b.norm, b.norm_b, LLM_NORM_LAYER, il);
            h = build_ffn(h, b.pw1, b.pw1_b, nullptr, nullptr, nullptr, nullptr, b.pw2, b.pw2_b, nullptr, nullptr,
                          LLM_FFN_GELU, LLM_FFN_SEQ, il);
            // The learned per-channel scale has shape {C}, so it has to be applied while h is
            // still channels first; after the transpose it would line up with frames.
            h = transpose(nabla_mul(ctx0, h, b.gamma));
            x = nabla_add(ctx0, h, x);
        }
        // From here x stays channels first, which the linear head needs, and the result is
        // [n_embd_out, T].
        x = build_norm(transpose(x), model->output_norm, model->output_norm_b, LLM_NORM_LAYER, -1);
        struct nabla_tensor * y = nabla_add(ctx0, build_lora_mm(model->output, x, model->output_s), model->output_b);
        return y;
    };

    struct nabla_tensor * inp = build_inp_embd(model->tok_embd, 1.0f);

    // group the rows by sequence, in order of first appearance
    auto groups = std::make_unique<seq_rows_input>();
    std::map<tarn_seq_id, size_t> index;
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        // Without sequence ids the whole micro-batch counts as sequence 0. Where a row carries
        // several ids, the first one decides its group.
        const tarn_seq_id s = ubatch.seq_id != nullptr ? ubatch.seq_id[i][0] : 0;
        auto it = index.find(s);
        if (it == index.end()) {
            it = index.emplace(s, groups->rows.size()).first;
            groups->rows.emplace_back();
        }
        groups->rows[it->second].push_back((int32_t) i);
    }
    struct nabla_tensor * cur = nullptr;
    // One group, or none, needs no gathering or reordering, so the embeddings go straight through
    // and no index tensors are created.
    if (groups->rows.size() <= 1) {
        cur = frames(inp);
    } else {
        // Each row sits in exactly one group, so the loop below overwrites every one of these
        // zeros.
        groups->back.assign(ubatch.n_tokens, 0);
        int32_t at = 0;
        for (const std::vector<int32_t> & r : groups->rows) {
            struct nabla_tensor * idx = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, (int64_t) r.size());
            nabla_set_input(idx);
            groups->t_rows.push_back(idx);
            // Each call adds another copy of the network's operations over the same weights, so
            // the graph grows with the number of sequences.
            struct nabla_tensor * y = frames(nabla_get_rows(ctx0, inp, idx));
            // Joins along the frame dimension in group order; at counts in that same order, which
            // is what keeps back in step with the joined frames.
            cur = cur == nullptr ? y : nabla_concat(ctx0, cur, y, 1);
            for (int32_t row : r) {
                groups->back[(size_t) row] = at++;
            }
        }
        groups->t_back = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, (int64_t) ubatch.n_tokens);
        nabla_set_input(groups->t_back);
        // Frame back[i] becomes row i, so callers see the frames in the order of the micro-batch's
        // rows.
        cur = nabla_get_rows(ctx0, cur, groups->t_back);
    }
    // Ownership passes to the result here, after the last use of groups. This happens for a single
    // sequence too, so can_reuse answers false in that case as well.
    res->add_input(std::move(groups));
    cb(cur, "result_embd", -1);
    res->t_embd = cur;
}

// extern gives this const record external linkage, without which other source files could not name
// it.
extern const tarn_arch_record tarn_arch_record_wavtokenizer_dec = {{LLM_ARCH_WAVTOKENIZER_DEC},
                                                                   tarn_arch_make<tarn_model_wavtokenizer_dec>};
