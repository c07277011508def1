// zonos3's speaker encoder graph.
#include "models.h"
#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Must stay equal to k_n_head x k_head_dim (4 x 16 = 64), because self_attn splits rows of this
// width into heads and joins them again. moe_ffn cuts its experts at the same width.
constexpr int64_t k_tfm_width = 64;
constexpr int64_t k_n_head = 4;
constexpr int64_t k_head_dim = 16;
constexpr int64_t k_query_chunk = 512;
constexpr int64_t k_n_expert = 4;
// Half the span of the positional kernel: pos_conv demands 2 x 56 + 1 = 113 taps, so padding by
// this much on both sides keeps the frame count.
constexpr int k_pos_pad = 56;
constexpr float k_norm_eps = 1e-6f;
// Bounds on the pooled variance ahead of its square root. The floor keeps rounding from producing
// the root of a negative number, and the ceiling, just under the largest float, turns an infinity
// into a finite value.
constexpr float k_var_min = 1e-7f;
constexpr float k_var_max = 3e38f;

struct zonos3_spkenc_block {
    // Number of cnn_block calls in the block; those after the first run at stride 1 in both
    // directions.
    int n_sub;
    int fs;   // frequency stride of the first sub-block
    int ts;   // time stride of the first sub-block
};

// The strides are paired with weights by position alone: build names the tensors of stage index 1,
// block 0 with the prefix fe.b2.0., so moving an entry would give its strides to other weights.
// The last three stages halve frequency in their first block and time in the blocks after it.
const std::vector<std::vector<zonos3_spkenc_block>> & zonos3_spkenc_stages() {
    static const std::vector<std::vector<zonos3_spkenc_block>> stages = {
        {{3, 1, 1}, {3, 1, 1}},
        {{3, 2, 1}, {3, 1, 2}, {3, 1, 2}, {3, 1, 2}},
        {{3, 2, 1}, {3, 1, 2}, {3, 1, 2}, {3, 1, 2}, {3, 1, 2}},
        {{3, 2, 1}, {2, 1, 2}, {2, 1, 2}},
    };
    return stages;
}

// A file whose widths break the fixed sizes cannot give a valid graph: it is refused here, failing
// the encode, rather than left to the tensor operations, which would stop the process.
void require_layout(bool ok, const std::string & what) {
    if (!ok) {
        throw std::runtime_error("zonos3: unexpected speaker encoder layout: " + what);
    }
}

}   // namespace

// Callers leave out the a.spk. prefix. A missing tensor throws, so a required weight needs no test
// where it is used; optional ones are asked for with has_tensor first.
nabla_tensor * mtmd_graph_zonos3_spkenc::get_tensor(const std::string & name) const {
    // the same words on every standard library, so the failed encode always says why
    const auto it = model.spk_tensors.find("a.spk." + name);
    if (it == model.spk_tensors.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return it->second;
}

// Optional parts are recognised by their presence in the model: the shortcut convolution, the
// reduce convolution and the number of kernel branches.
bool mtmd_graph_zonos3_spkenc::has_tensor(const std::string & name) const {
    return model.spk_tensors.count("a.spk." + name) != 0;
}

// Maps are laid out [time, bins, channels], so ts strides the first dimension and fs the second,
// with the same padding on both.
nabla_tensor * mtmd_graph_zonos3_spkenc::conv2d(nabla_tensor * x, const std::string & name, int ts, int fs,
                                                bool with_bias, int padding) const {
    nabla_tensor * w = get_tensor(name + ".weight");
    require_layout(w->ne[2] == x->ne[2], name + " input channels");
    nabla_tensor * y = nabla_conv_2d_direct(ctx0, w, x, ts, fs, padding, padding, 1, 1);
    if (with_bias) {
        nabla_tensor * b = get_tensor(name + ".bias");
        // One bias per output channel, shaped [1, 1, C] so that the addition spreads it over time
        // and bins.
        y = nabla_add(ctx0, y, nabla_reshape_3d(ctx0, b, 1, 1, nabla_nelements(b)));
    }
    return y;
}

// Batch normalisation in its inference form: the statistics are fixed, so one scale and one shift
// per channel suffice and nothing is measured on the clip itself.
nabla_tensor * mtmd_graph_zonos3_spkenc::batch_norm(nabla_tensor * x, const std::string & name) const {
    nabla_tensor * scale = get_tensor(name + ".scale");
    nabla_tensor * shift = get_tensor(name + ".shift");
    require_layout(nabla_nelements(scale) == x->ne[2] && nabla_nelements(shift) == x->ne[2], name + " channels");
    x = nabla_mul(ctx0, x, nabla_reshape_3d(ctx0, scale, 1, 1, nabla_nelements(scale)));
    return nabla_add(ctx0, x, nabla_reshape_3d(ctx0, shift, 1, 1, nabla_nelements(shift)));
}

// Turns a [W, H, C] map into W rows of H x C features with the channel running fastest: channel c
// of bin h lands at c + C x h. build relies on this order when it cuts a map out of the stream
// again, so the two must change together.
nabla_tensor * mtmd_graph_zonos3_spkenc::flatten(nabla_tensor * x) const {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    nabla_tensor * y = nabla_cont(ctx0, nabla_permute(ctx0, x, 2, 1, 0, 3));   // [C, H, W]
    return nabla_reshape_2d(ctx0, y, H * C, W);
}

// Shares the input channels among n branches, filters each share with that branch's depthwise
// kernels and sums the branches, each of which yields all d output channels. With C = 64, n = 4
// and d = 128, a branch reads f = 16 channels and repeats each m = 8 times.
nabla_tensor * mtmd_graph_zonos3_spkenc::grouped_dwconv(nabla_tensor * x, const std::string & name, int ts,
                                                        int fs) const {
    std::vector<nabla_tensor *> kernels = {get_tensor(name + ".w0")};
    // Branches are counted by name, w1, w2 and so on, and the first absent number ends the list.
    while (has_tensor(name + ".w" + std::to_string(kernels.size()))) {
        kernels.push_back(get_tensor(name + ".w" + std::to_string(kernels.size())));
    }
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2];
    const int64_t n = (int64_t) kernels.size();
    const int64_t d = kernels[0]->ne[3];
    // Without these two divisibility rules the integer divisions for f and m would round, and the
    // repeated map would not have the d channels the kernels expect.
    require_layout(C % n == 0 && d % (C / n) == 0, name + " channel groups");
    for (const nabla_tensor * k : kernels) {
        require_layout(k->ne[2] == 1 && k->ne[3] == d, name + " branch kernels");
    }
    const int64_t f = C / n;
    const int64_t m = d / f;
    x = nabla_cont(ctx0, x);
    // channel c = branch + n x j
    nabla_tensor * grouped = nabla_reshape_4d(ctx0, x, W, H, n, f);
    nabla_tensor * sum = nullptr;
    for (int64_t b = 0; b < n; ++b) {
        nabla_tensor * map = x;
        if (n > 1 || m > 1) {
            // Picks index b along the branch dimension: with n = 4, branch 1 reads channels 1, 5,
            // 9 and so on. Those planes are not neighbours in memory, hence the copy before the
            // map is reshaped.
            map = nabla_view_4d(ctx0, grouped, W, H, 1, f, grouped->nb[1], grouped->nb[2], grouped->nb[3],
                                (size_t) b * grouped->nb[2]);
            map = nabla_cont(ctx0, map);
            if (m > 1) {
                // output channel m x j + r reads channel j
                map = nabla_repeat_4d(ctx0, map, W, H, m, f);
            }
            map = nabla_reshape_3d(ctx0, map, W, H, m * f);
        }
        nabla_tensor * y = nabla_conv_2d_dw_direct(ctx0, kernels[(size_t) b], map, ts, fs, 1, 1, 1, 1);
        sum = sum == nullptr ? y : nabla_add(ctx0, sum, y);
    }
    return sum;
}

// Residual unit: depthwise convolution, pointwise convolution, normalisation and ReLU, done twice,
// plus the input. Only the first depthwise step strides, and the shortcut convolution takes the
// same strides so that both sides end at one size. No activation follows the sum.
nabla_tensor * mtmd_graph_zonos3_spkenc::cnn_block(nabla_tensor * x, const std::string & prefix, int ts, int fs) const {
    nabla_tensor * y = grouped_dwconv(x, prefix + "conv1", ts, fs);
    y = nabla_relu(ctx0, batch_norm(conv2d(y, prefix + "pw1", 1, 1, true, 0), prefix + "bn1"));
    y = grouped_dwconv(y, prefix + "conv2", 1, 1);
    y = nabla_relu(ctx0, batch_norm(conv2d(y, prefix + "pw2", 1, 1, true, 0), prefix + "bn2"));
    nabla_tensor * z = x;
    if (has_tensor(prefix + "sc.weight")) {
        z = batch_norm(conv2d(x, prefix + "sc", ts, fs, false, 0), prefix + "sc.bn");
    }
    // a strided sub-block without a shortcut convolution cannot add its input
    require_layout(nabla_are_same_shape(y, z), prefix + "shortcut");
    return nabla_add(ctx0, y, z);
}

nabla_tensor * mtmd_graph_zonos3_spkenc::linear(nabla_tensor * x, const std::string & name) const {
    nabla_tensor * w = get_tensor(name + ".weight");
    require_layout(w->ne[0] == x->ne[0], name + " input width");
    return nabla_add(ctx0, nabla_mul_mat(ctx0, w, x), get_tensor(name + ".bias"));
}

// Normalises over the features of each frame, not over time, since nabla_norm works along the
// first dimension. The epsilon keeps a constant row from dividing by zero.
nabla_tensor * mtmd_graph_zonos3_spkenc::layer_norm(nabla_tensor * x, const std::string & name) const {
    x = nabla_norm(ctx0, x, k_norm_eps);
    return nabla_add(ctx0, nabla_mul(ctx0, x, get_tensor(name + ".weight")), get_tensor(name + ".bias"));
}

// Supplies the sense of order that self_attn lacks, as a depthwise convolution over time that
// build adds to the rows. Frame t mixes frames t - 56 to t + 56 of its own feature, with zeros
// beyond either end of the clip.
nabla_tensor * mtmd_graph_zonos3_spkenc::pos_conv(nabla_tensor * x, const std::string & prefix) const {
    const int64_t D = x->ne[0], T = x->ne[1];
    nabla_tensor * p = nabla_cont(ctx0, nabla_transpose(ctx0, x));   // [T, D]
    p = nabla_pad_ext(ctx0, p, k_pos_pad, k_pos_pad, 0, 0, 0, 0, 0, 0);
    nabla_tensor * kernel = get_tensor(prefix + "pos.dw.weight");
    require_layout(kernel->ne[0] == 2 * k_pos_pad + 1 && kernel->ne[1] == D, prefix + "pos.dw.weight taps");
    // The operation adds no padding and returns features first: T + 112 padded samples under 113
    // taps give T again, so the result reshapes to [D, T] without a transpose.
    p = nabla_ssm_conv(ctx0, nabla_reshape_3d(ctx0, p, p->ne[0], D, 1), kernel);
    p = nabla_add(ctx0, nabla_reshape_2d(ctx0, p, D, T), get_tensor(prefix + "pos.dw.bias"));
    p = nabla_add(ctx0, nabla_mul(ctx0, p, get_tensor(prefix + "pos.bn.scale")), get_tensor(prefix + "pos.bn.shift"));
    return linear(nabla_gelu_erf(ctx0, p), prefix + "pos.pw");
}

// No mask is applied, so each frame attends to all T frames. Keys and values are laid out once and
// serve every query chunk; as the softmax runs per query, chunking does not change the result.
nabla_tensor * mtmd_graph_zonos3_spkenc::self_attn(nabla_tensor * x, const std::string & prefix) const {
    const int64_t T = x->ne[1];
    // 1 / 4 is 1 / sqrt(k_head_dim) for 16 values per head and must follow that constant. Scaling
    // the queries gives the same scores as scaling the product.
    nabla_tensor * q = nabla_scale(ctx0, linear(x, prefix + "attn.q"), 1.0f / 4.0f);
    nabla_tensor * k = linear(x, prefix + "attn.k");
    nabla_tensor * v = linear(x, prefix + "attn.v");
    q = nabla_reshape_3d(ctx0, q, k_head_dim, k_n_head, T);
    k = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_3d(ctx0, k, k_head_dim, k_n_head, T), 0, 2, 1, 3));
    // [T, d, head]
    v = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_3d(ctx0, v, k_head_dim, k_n_head, T), 1, 2, 0, 3));
    // a score matrix per chunk of queries keeps the scores at T x 512 per head however long the clip
    nabla_tensor * out = nullptr;
    for (int64_t c0 = 0; c0 < T; c0 += k_query_chunk) {
        // The last chunk takes what is left: T = 1200 gives chunks of 512, 512 and 176.
        const int64_t n = T - c0 < k_query_chunk ? T - c0 : k_query_chunk;
        nabla_tensor * qc = nabla_view_3d(ctx0, q, k_head_dim, k_n_head, n, q->nb[1], q->nb[2], (size_t) c0 * q->nb[2]);
        qc = nabla_cont(ctx0, nabla_permute(ctx0, qc, 0, 2, 1, 3));             // [d, n, head]
        nabla_tensor * kq = nabla_soft_max(ctx0, nabla_mul_mat(ctx0, k, qc));   // [T, n, head]
        // The values are stored time first so that this product sums over the T keys and leaves
        // one row per query.
        nabla_tensor * kqv = nabla_mul_mat(ctx0, v, kq);                        // [d, n, head]
        kqv = nabla_cont(ctx0, nabla_permute(ctx0, kqv, 0, 2, 1, 3));           // [d, head, n]
        kqv = nabla_reshape_2d(ctx0, kqv, k_tfm_width, n);
        out = out == nullptr ? kqv : nabla_concat(ctx0, out, kqv, 1);
    }
    return linear(out, prefix + "attn.o");
}

// Runs all experts on every frame and blends them with gate weights that sum to 1. One matrix
// holds the experts side by side, so a single product gives 4 x 64 = 256 values per frame.
nabla_tensor * mtmd_graph_zonos3_spkenc::moe_ffn(nabla_tensor * x, const std::string & prefix) const {
    const int64_t T = x->ne[1];
    nabla_tensor * gate = nabla_soft_max(ctx0, nabla_mul_mat(ctx0, get_tensor(prefix + "moe.gate.weight"), x));
    nabla_tensor * e = nabla_gelu(ctx0, nabla_mul_mat(ctx0, get_tensor(prefix + "moe.experts.weight"), x));
    nabla_tensor * y = nullptr;
    for (int64_t i = 0; i < k_n_expert; ++i) {
        // Expert i owns 64 neighbouring values of each row, so expert 2 starts at value 128. Its
        // gate weight is a [1, T] tensor that spreads over those 64 values.
        nabla_tensor * ei = nabla_view_2d(ctx0, e, k_tfm_width, T, e->nb[1], (size_t) (i * k_tfm_width) * e->nb[0]);
        nabla_tensor * gi = nabla_cont(ctx0, nabla_view_2d(ctx0, gate, 1, T, gate->nb[1], (size_t) i * gate->nb[0]));
        nabla_tensor * term = nabla_mul(ctx0, nabla_cont(ctx0, ei), gi);
        y = y == nullptr ? term : nabla_add(ctx0, y, term);
    }
    return linear(nabla_gelu(ctx0, y), prefix + "ffn_out");
}

// The stream s stays at full time rate and constant width throughout: each block reads a map cut
// from it and adds its result back. The stage outputs are then mixed, pooled over time and
// projected to one embedding.
nabla_cgraph * mtmd_graph_zonos3_spkenc::build() {
    nabla_tensor * inp = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, img.nx(), img.ny(), 1, 1);
    nabla_set_name(inp, "inp_raw");
    nabla_set_input(inp);
    const int64_t T = img.nx();

    nabla_tensor * x = batch_norm(conv2d(inp, "fe.head.conv", 1, 1, true, 1), "fe.head.bn");
    // Every flattened map must have the stream's width, here and in each block, or the additions
    // into s would not line up. Halving the bins therefore requires twice the channels.
    require_layout(x->ne[1] * x->ne[2] == zonos3_spkenc_width, "head bins times channels");
    nabla_tensor * s = flatten(x);

    std::vector<nabla_tensor *> stage_out;
    const auto & stages = zonos3_spkenc_stages();
    for (size_t k = 0; k < stages.size(); ++k) {
        for (size_t bi = 0; bi < stages[k].size(); ++bi) {
            const zonos3_spkenc_block & blk = stages[k][bi];
            const std::string P = "fe.b" + std::to_string(k + 1) + "." + std::to_string(bi) + ".";
            for (int i = 0; i < blk.n_sub; ++i) {
                const std::string Q = P + "cnn." + std::to_string(i) + ".";
                x = cnn_block(x, Q, i == 0 ? blk.ts : 1, i == 0 ? blk.fs : 1);
            }
            if (has_tensor(P + "reduce.weight")) {
                x = batch_norm(conv2d(x, P + "reduce", 1, 1, true, 0), P + "reduce.bn");
            }
            const int64_t H = x->ne[1], C = x->ne[2];
            require_layout(H * C == zonos3_spkenc_width, P + "map bins times channels");
            nabla_tensor * f = flatten(x);
            // The transformer works on narrow rows of 64 features, and eproj widens them again
            // before f is added. The attention and expert steps normalise after their residual
            // sums, not before.
            nabla_tensor * h = layer_norm(linear(f, P + "rproj"), P + "rproj.ln");
            h = nabla_add(ctx0, h, pos_conv(h, P));
            h = layer_norm(nabla_add(ctx0, h, self_attn(h, P)), P + "ln1");
            h = layer_norm(nabla_add(ctx0, h, moe_ffn(h, P)), P + "ln2");
            nabla_tensor * r = nabla_add(ctx0, linear(h, P + "eproj"), f);
            if (blk.ts > 1) {
                // the half-rate transformer is repeated back to full rate only for the stream
                const int64_t W = r->ne[1];
                // The dimension of 1 between features and time makes the repeat place each row
                // beside its own copy, as in a a b b, rather than the whole sequence after itself.
                r = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, r, r->ne[0], 1, W), r->ne[0], blk.ts, W, 1);
                r = nabla_reshape_2d(ctx0, r, r->ne[0], blk.ts * W);
                // Repeating can overshoot: 101 frames reduced to 51 come back as 102, and the view
                // keeps the first 101 so that r matches s.
                r = nabla_view_2d(ctx0, r, r->ne[0], T, r->nb[1], 0);
            }
            s = nabla_add(ctx0, s, r);
            // every block starts from the full-rate stream
            x = nabla_reshape_3d(ctx0, s, C, H, T);
            x = nabla_cont(ctx0, nabla_permute(ctx0, x, 2, 1, 0, 3));   // [T, H, C]
        }
        // A stage output is the running stream at that moment, so later ones already contain the
        // earlier ones.
        stage_out.push_back(s);
    }

    nabla_tensor * dense_w = get_tensor("fe.dense_w");
    require_layout(dense_w->ne[0] == zonos3_spkenc_width && dense_w->ne[1] >= (int64_t) stage_out.size(),
                   "fe.dense_w columns");
    nabla_tensor * d = nullptr;
    for (size_t k = 0; k < stage_out.size(); ++k) {
        // Column k weighs stage k feature by feature.
        nabla_tensor * col = nabla_view_1d(ctx0, dense_w, dense_w->ne[0], k * dense_w->nb[1]);
        nabla_tensor * term = nabla_mul(ctx0, stage_out[k], col);
        d = d == nullptr ? term : nabla_add(ctx0, d, term);
    }

    nabla_tensor * a = linear(nabla_tanh(ctx0, linear(d, "pool.l1")), "pool.l2");
    const mtmd_asp_moments st = mtmd_asp_weighted_moments(ctx0, d, a);
    nabla_tensor * sd = nabla_sqrt(ctx0, nabla_clamp(ctx0, st.var, k_var_min, k_var_max));
    // Mean first, deviation second: the weights that follow are twice the stream's width and
    // depend on this order.
    nabla_tensor * stats = nabla_concat(ctx0, st.mean, sd, 0);
    nabla_tensor * bn_scale = get_tensor("bn.scale");
    nabla_tensor * bn_shift = get_tensor("bn.shift");
    nabla_tensor * spk_w = get_tensor("linear.weight");
    require_layout(nabla_nelements(bn_scale) == 2 * zonos3_spkenc_width &&
                       nabla_nelements(bn_shift) == 2 * zonos3_spkenc_width && spk_w->ne[0] == 2 * zonos3_spkenc_width,
                   "pooled statistics width");
    nabla_tensor * e = nabla_add(ctx0, nabla_mul(ctx0, stats, bn_scale), bn_shift);
    nabla_tensor * spk = nabla_mul_mat(ctx0, spk_w, e);
    // The name lets the embedding ahead of the last projection be looked up as well. It lies on
    // the way to out, so expanding out alone also computes it.
    nabla_set_name(spk, "spk_embd");
    nabla_tensor * out = linear(spk, "proj");
    nabla_graph_expand(gf, out);
    return gf;
}
