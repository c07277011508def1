// Architecture tests of the rwkv family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "rwkv7-reference.h"
#include "tarn-log-capture.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model.h"
#include "arch-split-check.h"
#include "models/rwkv/rwkv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

// RWKV architectures: rwkv6, rwkv6qwen2 (wkv6 and gated linear attention, grouped key/value heads)
// and rwkv7 against a double-precision reference over two sequences; whole micro-batches against
// single-token steps (outputs, token-shift and wkv states); the stored token-shift vectors; and
// the table of RWKV details (rescaling, lerp forms, refused shift counts, decay range, value
// residual, lerp slice order).
namespace rwkv_tests {

namespace {

// Sizes and knobs of a tiny RWKV file.
struct rwkv_spec {
    std::string arch = "rwkv6";
    // Has to be a multiple of head_size, since H() divides without a remainder check and the
    // reference indexes heads as h * S + i.
    uint32_t n_embd = 64;
    uint32_t n_layer = 2;
    uint32_t n_vocab = 32;
    uint32_t n_ff = 96;
    uint32_t head_size = 16;
    float eps = 1e-5f;
    // RWKV-6 family
    uint32_t extra = 8;         // time_mix_extra_dim
    uint32_t decay_extra = 8;   // time_decay_extra_dim
    uint32_t rescale = 0;
    // A negative value leaves the key out of the file, so the loader's own default applies.
    int token_shift = -1;     // "token_shift_count" written when >= 0
    // fused and separate are independent: both, one or neither form can be written, which
    // DetailsTable uses to test precedence and the refusal when there is none.
    bool fused = true;        // "time_mix_lerp_fused"
    bool separate = false;    // the five separate lerp weights
    // Decides whether the weight is written, and its presence is what tells wkv6 from gated linear
    // attention. It applies to plain rwkv6 files too, where the specs leave it true.
    bool first = true;        // rwkv6qwen2: "time_mix_first"
    uint32_t n_head_kv = 0;   // rwkv6qwen2: "head_count_kv" when nonzero
    bool biases = false;      // rwkv6qwen2: key, value, receptance and output-norm biases
    // RWKV-7
    uint32_t n_lora_decay = 8;
    uint32_t n_lora_iclr = 8;
    uint32_t n_lora_vres = 6;
    uint32_t n_lora_gate = 12;
    // weights filled with one value instead of the seeded ones
    std::map<std::string, float> fill;

    // The number of heads, 64 / 16 = 4 with the defaults and 64 / 32 = 2 for rwkv7.
    uint32_t H() const { return n_embd / head_size; }
    bool v7() const { return arch == "rwkv7"; }
    bool qwen2() const { return arch == "rwkv6qwen2"; }
    // Width of the key and value projections. A count of 0 or H() means no grouping and gives
    // n_embd; with 4 heads of 16, a count of 1 gives 16 and a count of 3 gives 48.
    uint32_t kv_width() const { return n_head_kv == 0 || n_head_kv == H() ? n_embd : head_size * n_head_kv; }
};

void add_keys(nabf_writer & w, const rwkv_spec & s) {
    const std::string & a = s.arch;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".wkv.head_size", s.head_size);
    // The rwkv6qwen2 blocks use RMS norms and the others layer norms, and the epsilon is read
    // under a different key for each.
    w.add_f32(a + (s.qwen2() ? ".attention.layer_norm_rms_epsilon" : ".attention.layer_norm_epsilon"), s.eps);
    if (s.v7()) {
        w.add_u32(a + ".attention.decay_lora_rank", s.n_lora_decay);
        w.add_u32(a + ".attention.iclr_lora_rank", s.n_lora_iclr);
        w.add_u32(a + ".attention.value_residual_mix_lora_rank", s.n_lora_vres);
        w.add_u32(a + ".attention.gate_lora_rank", s.n_lora_gate);
    } else {
        w.add_u32(a + ".time_mix_extra_dim", s.extra);
        w.add_u32(a + ".time_decay_extra_dim", s.decay_extra);
        // A rescale of 0 is expressed by leaving the key out, so the rescale-0 row also covers the
        // default.
        if (s.rescale != 0) {
            w.add_u32(a + ".rescale_every_n_layers", s.rescale);
        }
    }
    if (s.qwen2()) {
        // Written for the grouped variant alone, where the head count is needed beside
        // head_count_kv to work out how many heads share a key/value head.
        w.add_u32(a + ".attention.head_count", s.H());
        if (s.n_head_kv != 0) {
            w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
        }
    }
    // Zero would be written as a real value; just negative numbers mean that the key is absent.
    if (s.token_shift >= 0) {
        w.add_u32(a + ".token_shift_count", (uint32_t) s.token_shift);
    }
    add_test_vocab(w, s.n_vocab);
}

// A seeded weight (or the fixture's fill value for it).
void wt(arch_fixture & f, const rwkv_spec & s, const std::string & name, const std::vector<int64_t> & ne, float scale,
        float offset, uint32_t seed) {
    // The lookup uses the full tensor name, for example blk.1.time_mix_w0.weight, so a fill
    // touches one layer. A name that matches no tensor has no effect and raises no error.
    auto it = s.fill.find(name);
    if (it == s.fill.end()) {
        add_arch_weight(f, name, ne, scale, offset, seed);
        return;
    }
    // Scale zero drops the seeded part and leaves the offset, so each element becomes the fill
    // value.
    add_arch_weight(f, name, ne, 0.0f, it->second, seed);
}

// Scale for a matrix with n inputs, 0.125 for n = 64. It keeps a product near the size of its
// input, so activations neither vanish nor blow up over the layers and absolute tolerances stay
// meaningful.
float inv_sqrt(int64_t n) { return 1.0f / std::sqrt((float) n); }

arch_fixture rwkv_file(const rwkv_spec & s) {
    arch_fixture f;
    add_keys(f.w, s);
    const int64_t E = s.n_embd, V = s.n_vocab, F = s.n_ff, S = s.head_size, H = s.H();
    wt(f, s, "token_embd.weight", {E, V}, 1.0f, 0.0f, 1);
    // rwkv6qwen2 has no norm after the embedding; step() makes the same distinction.
    if (!s.qwen2()) {
        wt(f, s, "token_embd_norm.weight", {E}, 0.25f, 1.0f, 2);
        wt(f, s, "token_embd_norm.bias", {E}, 0.1f, 0.0f, 3);
    }
    wt(f, s, "output_norm.weight", {E}, 0.25f, 1.0f, 4);
    if (!s.qwen2() || s.biases) {
        wt(f, s, "output_norm.bias", {E}, 0.1f, 0.0f, 5);
    }
    wt(f, s, "output.weight", {E, V}, inv_sqrt(E), 0.0f, 6);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Seeds of a layer run from b to b + 28, so a stride of 61 keeps layers apart: layer 0
        // uses 100 to 128 and layer 1 starts at 161. The tensors outside the layers use 1 to 6. A
        // new tensor needs an offset that stays below the stride.
        const uint32_t b = 100 + 61 * il;
        wt(f, s, p + "attn_norm.weight", {E}, 0.25f, 1.0f, b);
        if (!s.qwen2()) {
            wt(f, s, p + "attn_norm.bias", {E}, 0.1f, 0.0f, b + 1);
            wt(f, s, p + "attn_norm_2.weight", {E}, 0.25f, 1.0f, b + 2);
            wt(f, s, p + "attn_norm_2.bias", {E}, 0.1f, 0.0f, b + 3);
        }
        // rwkv7 has no grouped heads, so its key and value matrices stay square whatever n_head_kv
        // says.
        const int64_t KV = s.v7() ? E : s.kv_width();
        wt(f, s, p + "time_mix_key.weight", {E, KV}, inv_sqrt(E), 0.0f, b + 4);
        wt(f, s, p + "time_mix_value.weight", {E, KV}, inv_sqrt(E), 0.0f, b + 5);
        wt(f, s, p + "time_mix_receptance.weight", {E, E}, inv_sqrt(E), 0.0f, b + 6);
        wt(f, s, p + "time_mix_output.weight", {E, E}, inv_sqrt(E), 0.0f, b + 7);
        if (s.v7()) {
            const int64_t DL = s.n_lora_decay, IL = s.n_lora_iclr, GL = s.n_lora_gate;
            // Layer 0 takes the iclr rank for its value-mix pair and later layers the
            // value-residual rank, 8 and 6 with the defaults. The ranks differ so that a loader
            // using the wrong one finds a shape that does not fit.
            const int64_t R = il == 0 ? IL : (int64_t) s.n_lora_vres;
            wt(f, s, p + "time_mix_w0.weight", {E}, 1.0f, 0.0f, b + 8);
            wt(f, s, p + "time_mix_w1.weight", {E, DL}, inv_sqrt(E), 0.0f, b + 9);
            wt(f, s, p + "time_mix_w2.weight", {DL, E}, inv_sqrt(DL), 0.0f, b + 10);
            wt(f, s, p + "time_mix_a0.weight", {E}, 1.0f, 0.0f, b + 11);
            wt(f, s, p + "time_mix_a1.weight", {E, IL}, inv_sqrt(E), 0.0f, b + 12);
            wt(f, s, p + "time_mix_a2.weight", {IL, E}, inv_sqrt(IL), 0.0f, b + 13);
            wt(f, s, p + "time_mix_v0.weight", {E}, 1.0f, 0.0f, b + 14);
            wt(f, s, p + "time_mix_v1.weight", {E, R}, inv_sqrt(E), 0.0f, b + 15);
            wt(f, s, p + "time_mix_v2.weight", {R, E}, inv_sqrt(R), 0.0f, b + 16);
            wt(f, s, p + "time_mix_g1.weight", {E, GL}, inv_sqrt(E), 0.0f, b + 17);
            wt(f, s, p + "time_mix_g2.weight", {GL, E}, inv_sqrt(GL), 0.0f, b + 18);
            // Six mixing slices here against five for RWKV-6, stored along the last dimension in
            // an order the reference has to share.
            wt(f, s, p + "time_mix_lerp_fused.weight", {E, 1, 1, 6}, 0.5f, 0.5f, b + 19);
            wt(f, s, p + "time_mix_k_k.weight", {E}, 0.3f, 1.0f, b + 20);
            wt(f, s, p + "time_mix_k_a.weight", {E}, 0.3f, 1.0f, b + 21);
            wt(f, s, p + "time_mix_r_k.weight", {E}, 0.5f, 0.0f, b + 22);
            wt(f, s, p + "time_mix_ln.weight", {E}, 0.25f, 1.0f, b + 23);
            wt(f, s, p + "time_mix_ln.bias", {E}, 0.1f, 0.0f, b + 24);
            wt(f, s, p + "channel_mix_lerp_k.weight", {E, 1, 1}, 0.5f, 0.5f, b + 25);
            wt(f, s, p + "channel_mix_key.weight", {E, F}, inv_sqrt(E), 0.0f, b + 26);
            wt(f, s, p + "channel_mix_value.weight", {F, E}, inv_sqrt(F), 0.0f, b + 27);
            // An rwkv7 layer is complete at this point; what follows belongs to the RWKV-6 family.
            continue;
        }
        const int64_t X = s.extra, DX = s.decay_extra;
        // One projection yields the inputs of five mixes at once, 5 * 8 = 40 values with the
        // defaults. time_mix_w2 then has one slice per mix that expands its 8 values to n_embd.
        wt(f, s, p + "time_mix_w1.weight", {E, 5 * X}, inv_sqrt(E), 0.0f, b + 8);
        wt(f, s, p + "time_mix_w2.weight", {X, E, 5}, inv_sqrt(X), 0.0f, b + 9);
        wt(f, s, p + "time_mix_lerp_x.weight", {E, 1, 1}, 0.5f, 0.5f, b + 10);
        if (s.fused) {
            wt(f, s, p + "time_mix_lerp_fused.weight", {E, 1, 1, 5}, 0.5f, 0.5f, b + 11);
        }
        if (s.separate) {
            const char * names[5] = {"w", "k", "v", "r", "g"};
            for (int j = 0; j < 5; j++) {
                // The separate lerps take seeds b + 12 to b + 16, apart from the fused tensor's b
                // + 11. Their contents differ from the fused ones, which lets a test tell which
                // form was used.
                wt(f, s, p + "time_mix_lerp_" + names[j] + ".weight", {E, 1, 1}, 0.5f, 0.5f, b + 12 + j);
            }
        }
        if (s.first) {
            wt(f, s, p + "time_mix_first.weight", {S, H}, 0.5f, 0.0f, b + 17);
        }
        // The offset of -1 puts the decay in a useful range: exp(-exp(-1)) is about 0.69, so the
        // state neither dies at once nor stays constant.
        wt(f, s, p + "time_mix_decay.weight", {E}, 0.5f, -1.0f, b + 18);
        wt(f, s, p + "time_mix_decay_w1.weight", {E, DX}, inv_sqrt(E), 0.0f, b + 19);
        wt(f, s, p + "time_mix_decay_w2.weight", {DX, E}, inv_sqrt(DX), 0.0f, b + 20);
        wt(f, s, p + "time_mix_gate.weight", {E, E}, inv_sqrt(E), 0.0f, b + 21);
        // This branch gives the block a gated feed-forward in place of the channel mix, and no
        // time_mix_ln; the reference skips the affine step when it finds none.
        if (s.qwen2()) {
            if (s.biases) {
                wt(f, s, p + "time_mix_key.bias", {KV}, 0.1f, 0.0f, b + 22);
                wt(f, s, p + "time_mix_value.bias", {KV}, 0.1f, 0.0f, b + 23);
                wt(f, s, p + "time_mix_receptance.bias", {E}, 0.1f, 0.0f, b + 24);
            }
            wt(f, s, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, b + 25);
            wt(f, s, p + "ffn_gate.weight", {E, F}, inv_sqrt(E), 0.0f, b + 26);
            wt(f, s, p + "ffn_up.weight", {E, F}, inv_sqrt(E), 0.0f, b + 27);
            wt(f, s, p + "ffn_down.weight", {F, E}, inv_sqrt(F), 0.0f, b + 28);
            continue;
        }
        wt(f, s, p + "time_mix_ln.weight", {E}, 0.25f, 1.0f, b + 22);
        wt(f, s, p + "time_mix_ln.bias", {E}, 0.1f, 0.0f, b + 23);
        wt(f, s, p + "channel_mix_lerp_k.weight", {E, 1, 1}, 0.5f, 0.5f, b + 24);
        wt(f, s, p + "channel_mix_lerp_r.weight", {E, 1, 1}, 0.5f, 0.5f, b + 25);
        wt(f, s, p + "channel_mix_key.weight", {E, F}, inv_sqrt(E), 0.0f, b + 26);
        wt(f, s, p + "channel_mix_value.weight", {F, E}, inv_sqrt(F), 0.0f, b + 27);
        wt(f, s, p + "channel_mix_receptance.weight", {E, E}, inv_sqrt(E), 0.0f, b + 28);
    }
    return f;
}

// ---- double-precision reference ----

using namespace rwkv_scalar;

// What a sequence carries between tokens, per layer.
struct ref_seq_state {
    // One slot for the time mix and, except for rwkv6qwen2, a second for the channel mix.
    std::vector<std::vector<vec>> shift;   // [layer][slot]: stored normalised vectors
    // One flat vector per layer with n_embd * head_size values, for example 4 * 16 * 16 = 1024 for
    // the default rwkv6.
    std::vector<vec> wkv;                  // [layer]: H S x S matrices
};

// How the reference departs from the file, to show the tests notice the difference.
struct ref_knobs {
    rwkv7_knobs v7;              // rwkv7: slice order, value residual
    bool use_separate = false;   // rwkv6: the separate lerps even with fused ones
    bool no_rescale = false;
};

struct rwkv_ref {
    // Both members are references, so the spec and the fixture have to outlive this object. The
    // tests build it by aggregate initialisation from locals or table rows that do.
    const rwkv_spec & s;
    const arch_fixture & f;
    ref_knobs knobs;

    const std::vector<float> & at(const std::string & n) const { return f.at(n); }
    // Gives null for a weight the file does not have, which is how the optional tensors select a
    // variant below. at() is for weights that have to be there.
    const std::vector<float> * find(const std::string & n) const { return f.find(n); }

    void init(ref_seq_state & st) const {
        const size_t E = s.n_embd;
        // rwkv6qwen2 has no channel mix and so nothing to store in a second slot.
        const size_t slots = s.qwen2() ? 1 : 2;
        st.shift.assign(s.n_layer, std::vector<vec>(slots, vec(E, 0.0)));
        // Zero vectors and matrices stand for the start of a sequence: the first token is mixed
        // with zeros as its predecessor.
        st.wkv.assign(s.n_layer, vec(E * s.head_size, 0.0));
    }

    // RWKV-6 time mix of one token. x is the normed input, xp the normed input of the previous
    // token, and state is advanced in place. The caller stores x as the next xp afterwards, since
    // this method still needs the old one.
    vec time_mix6(uint32_t il, const vec & x, const vec & xp, vec & state) const {
        const std::string p = "blk." + std::to_string(il) + ".";
        const size_t E = s.n_embd, S = s.head_size, H = s.H(), X = s.extra;
        vec sx(E);
        for (size_t c = 0; c < E; c++) {
            // The difference runs from the current token to the previous one and is shared by the
            // lerps below.
            sx[c] = xp[c] - x[c];
        }
        vec xxx = lerp({}, at(p + "time_mix_lerp_x.weight"), 0, sx, x);
        vec t = matvec_at(at(p + "time_mix_w1.weight"), 0, 5 * X, xxx);
        for (double & v : t) {
            v = std::tanh(v);
        }
        // With both forms in the file the fused tensor wins; the knob turns this around to produce
        // a reference that should not match.
        const bool fused = find(p + "time_mix_lerp_fused.weight") != nullptr && !knobs.use_separate;
        std::array<vec, 5> xs;
        const char * names[5] = {"w", "k", "v", "r", "g"};
        for (size_t j = 0; j < 5; j++) {
            // Slice j of the shared projection. With X = 8, j = 2 takes values 16 to 23, and its
            // matrix in time_mix_w2 starts at 2 * 8 * 64 = 1024.
            const vec tj(t.begin() + (long) (j * X), t.begin() + (long) ((j + 1) * X));
            const vec m = matvec_at(at(p + "time_mix_w2.weight"), j * X * E, E, tj);
            // The fused tensor holds the five vectors one after another, hence the offset j * E. A
            // separate tensor holds one, so its offset is 0.
            xs[j] = fused ? lerp(m, at(p + "time_mix_lerp_fused.weight"), j * E, sx, x)
                          : lerp(m, at(p + "time_mix_lerp_" + std::string(names[j]) + ".weight"), 0, sx, x);
        }
        const size_t KV = s.kv_width();
        // The indices into xs follow the names array: 0 is w, 1 is k, 2 is v, 3 is r and 4 is g.
        // Reordering that array would silently feed the wrong mix to each projection.
        vec r = matvec_at(at(p + "time_mix_receptance.weight"), 0, E, xs[3]);
        vec k = matvec_at(at(p + "time_mix_key.weight"), 0, KV, xs[1]);
        vec v = matvec_at(at(p + "time_mix_value.weight"), 0, KV, xs[2]);
        if (const auto * bb = find(p + "time_mix_receptance.bias")) {
            r = add_w(r, *bb);
        }
        if (const auto * bb = find(p + "time_mix_key.bias")) {
            k = add_w(k, *bb);
        }
        if (const auto * bb = find(p + "time_mix_value.bias")) {
            v = add_w(v, *bb);
        }
        // A null u selects gated linear attention. It changes four things below: the gate
        // function, the scaling of k, the order of state read and update, and the normalisation of
        // the output.
        const std::vector<float> * u = find(p + "time_mix_first.weight");
        vec g = matvec_at(at(p + "time_mix_gate.weight"), 0, E, xs[4]);
        for (double & gv : g) {
            // With time_mix_first the gate is SiLU, g * sigmoid(g); without it a plain sigmoid.
            gv = u != nullptr ? gv * sigmoid(gv) : sigmoid(gv);
        }
        if (KV != E) {
            // each key/value head serves H / n_head_kv consecutive heads
            const size_t group = H / s.n_head_kv;
            vec k2(E), v2(E);
            for (size_t h = 0; h < H; h++) {
                for (size_t i = 0; i < S; i++) {
                    k2[h * S + i] = k[(h / group) * S + i];
                    v2[h * S + i] = v[(h / group) * S + i];
                }
            }
            k = k2;
            v = v2;
        }
        vec d = matvec_at(at(p + "time_mix_decay_w1.weight"), 0, s.decay_extra, xs[0]);
        for (double & dv : d) {
            dv = std::tanh(dv);
        }
        // The decay is a learned base per channel plus a low-rank term that depends on the token.
        d = add_w(matvec_at(at(p + "time_mix_decay_w2.weight"), 0, E, d), at(p + "time_mix_decay.weight"));
        vec w(E);
        for (size_t c = 0; c < E; c++) {
            // The double exponential keeps the decay between 0 and 1 for any d. A value of 0 gives
            // exp(-1), about 0.37, and larger values forget faster.
            w[c] = std::exp(-std::exp(d[c]));
            if (u == nullptr) {
                // Turns k into k * (1 - w), so the update below becomes a weighted average of old
                // state and new product.
                k[c] -= k[c] * w[c];
            }
        }
        vec y(E, 0.0);
        const double scale = 1.0 / std::sqrt((double) S);
        for (size_t h = 0; h < H; h++) {
            for (size_t i = 0; i < S; i++) {
                const size_t ci = h * S + i;
                for (size_t j = 0; j < S; j++) {
                    // The state is addressed as head, key channel, value channel. With S = 16, h =
                    // 1, i = 2 and j = 3 the index is (16 + 2) * 16 + 3 = 291.
                    double & sv = state[(h * S + i) * S + j];
                    const double kv = k[ci] * v[h * S + j];
                    if (u != nullptr) {
                        // wkv6 reads the state before updating it: the output sees earlier tokens
                        // through sv and the current one through u * kv. Swapping the two lines
                        // would count the current token twice.
                        y[h * S + j] += r[ci] * ((*u)[ci] * kv + sv);
                        sv = w[ci] * sv + kv;
                    } else {
                        // Here the update comes first, because there is no u term and the current
                        // token reaches the output through the state alone.
                        sv = w[ci] * sv + kv;
                        // The factor 1 / sqrt(S), 0.25 for heads of 16, takes the place of the
                        // normalisation that this variant does not have.
                        y[h * S + j] += scale * r[ci] * sv;
                    }
                }
            }
        }
        if (u != nullptr) {
            for (size_t h = 0; h < H; h++) {
                const vec part(y.begin() + (long) (h * S), y.begin() + (long) ((h + 1) * S));
                // Each head is normalised by itself, with a fixed epsilon of 64e-5 and not the
                // file's own. The null weights leave the scale and bias to the loop below, which
                // runs over the full width.
                const vec n = layer_norm(part, nullptr, nullptr, 64e-5);
                std::copy(n.begin(), n.end(), y.begin() + (long) (h * S));
            }
            const auto * lw = find(p + "time_mix_ln.weight");
            const auto * lb = find(p + "time_mix_ln.bias");
            for (size_t c = 0; c < E; c++) {
                // Falls back to scale 1 and bias 0 when the file has no time_mix_ln, as with
                // rwkv6qwen2 and its time_mix_first.
                y[c] = y[c] * (lw != nullptr ? (*lw)[c] : 1.0) + (lb != nullptr ? (*lb)[c] : 0.0);
            }
        }
        for (size_t c = 0; c < E; c++) {
            // The gate is applied after the normalisation; applied before, it would be partly
            // normalised away.
            y[c] *= g[c];
        }
        return matvec_at(at(p + "time_mix_output.weight"), 0, E, y);
    }

    // One token through the model; returns its logits and advances the sequence state.
    vec step(int32_t tok, ref_seq_state & st) const {
        const size_t E = s.n_embd;
        const double eps = s.eps;
        const std::vector<float> & te = at("token_embd.weight");
        // Row tok of the embedding table. Ids have to be below n_vocab, since nothing here checks
        // them.
        vec x(te.begin() + (long) tok * E, te.begin() + (long) (tok + 1) * E);
        if (!s.qwen2()) {
            x = layer_norm(x, &at("token_embd_norm.weight"), &at("token_embd_norm.bias"), eps);
        }
        // Lives for one token and spans the layers, so that the rwkv7 time mix can blend the
        // values of layer 0 into later layers. Keeping it from one token to the next would mix in
        // values of the wrong token.
        vec v_first;
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            if (s.qwen2()) {
                const vec att = ref_rms_norm(x, at(p + "attn_norm.weight"), eps);
                const vec tm = time_mix6(il, att, st.shift[il][0], st.wkv[il]);
                // Stored after the mix, which needed the vector of the previous token. The same
                // order holds in the other branch.
                st.shift[il][0] = att;
                x = add(x, tm);
                const vec h = ref_rms_norm(x, at(p + "ffn_norm.weight"), eps);
                vec gt = ref_matvec(at(p + "ffn_gate.weight"), h);
                const vec up = ref_matvec(at(p + "ffn_up.weight"), h);
                for (size_t i = 0; i < gt.size(); i++) {
                    // SwiGLU: the gate passes through SiLU and multiplies the up projection
                    // element by element.
                    gt[i] = gt[i] * sigmoid(gt[i]) * up[i];
                }
                x = add(x, ref_matvec(at(p + "ffn_down.weight"), gt));
                continue;
            }
            const vec att = layer_norm(x, &at(p + "attn_norm.weight"), &at(p + "attn_norm.bias"), eps);
            const vec tm = s.v7()
                               ? rwkv7_time_mix(f, s.head_size, il, att, st.shift[il][0], st.wkv[il], v_first, knobs.v7)
                               : time_mix6(il, att, st.shift[il][0], st.wkv[il]);
            st.shift[il][0] = att;
            x = add(x, tm);
            const vec fn = layer_norm(x, &at(p + "attn_norm_2.weight"), &at(p + "attn_norm_2.bias"), eps);
            // A reference to the stored slot, so sx has to be computed before the slot is
            // overwritten further down.
            const vec & xp = st.shift[il][1];
            vec sx(E);
            for (size_t c = 0; c < E; c++) {
                sx[c] = xp[c] - fn[c];
            }
            const vec xk = lerp({}, at(p + "channel_mix_lerp_k.weight"), 0, sx, fn);
            vec k = ref_matvec(at(p + "channel_mix_key.weight"), xk);
            for (double & kv : k) {
                // Squared ReLU: 3 becomes 9 and -3 becomes 0.
                kv = kv > 0.0 ? kv * kv : 0.0;
            }
            vec cm = ref_matvec(at(p + "channel_mix_value.weight"), k);
            // RWKV-7 has no receptance gate in its channel mix, nor the two weights it would need.
            if (!s.v7()) {
                const vec xr = lerp({}, at(p + "channel_mix_lerp_r.weight"), 0, sx, fn);
                const vec r = ref_matvec(at(p + "channel_mix_receptance.weight"), xr);
                for (size_t c = 0; c < E; c++) {
                    cm[c] *= sigmoid(r[c]);
                }
            }
            st.shift[il][1] = fn;
            x = add(x, cm);
            // Counts layers from one: with rescale 6 and 13 layers the halving follows il = 5 and
            // il = 11. The stored shift vectors are taken before it and are not halved themselves.
            if (!s.v7() && s.rescale != 0 && !knobs.no_rescale && (il + 1) % s.rescale == 0) {
                for (double & xv : x) {
                    xv *= 0.5;
                }
            }
        }
        vec o = s.qwen2() ? ref_rms_norm(x, at("output_norm.weight"), eps)
                          : layer_norm(x, &at("output_norm.weight"), &at("output_norm.bias"), eps);
        // The RMS norm helper takes a scale but no bias, so an optional bias is added separately.
        if (s.qwen2() && find("output_norm.bias") != nullptr) {
            o = add_w(o, at("output_norm.bias"));
        }
        return ref_matvec(at("output.weight"), o);
    }

    std::vector<vec> run(const std::vector<int32_t> & tokens, ref_seq_state * out_state = nullptr) const {
        // Each call starts from a zero state, so two calls on one object do not influence each
        // other.
        ref_seq_state st;
        init(st);
        std::vector<vec> out;
        for (int32_t t : tokens) {
            out.push_back(step(t, st));
        }
        if (out_state != nullptr) {
            *out_state = st;
        }
        return out;
    }
};

// ---- running ----

arch_context_ptr make_rwkv_context(tarn_model * model, uint32_t n_seq, arch_name_log * log = nullptr) {
    // Ten tokens, five from each of two sequences, fit well within the micro-batch of 64, so a
    // whole feed is computed in one graph.
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = n_seq;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    if (log != nullptr) {
        p.cb_eval = arch_name_log::eval;
        // The context keeps this pointer and calls back with it during decoding, so the log has to
        // outlive the context.
        p.cb_eval_user_data = log;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

tarn_memory_recurrent * recurrent_of(tarn_context * ctx) {
    // Null when the context uses another kind of memory, which the callers assert against.
    return dynamic_cast<tarn_memory_recurrent *>(tarn_get_memory(ctx));
}

std::vector<float> tensor_values(const struct nabla_tensor * t) {
    // Reads the bytes straight into floats, so the tensor has to be of 32-bit float type. Its data
    // is fetched through the backend and need not be in host memory.
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
    return v;
}

double max_diff(const std::vector<float> & a, const std::vector<float> & b) {
    if (a.size() != b.size()) {
        // Different lengths give infinity, which fails any upper bound the tests put on the
        // result.
        return INFINITY;
    }
    double m = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        m = std::max(m, (double) std::fabs(a[i] - b[i]));
    }
    return m;
}

// Ids have to stay below the n_vocab of 32. Both sequences have five tokens, a length that the
// index arithmetic of check_reference_and_steps relies on, and they differ so that state leaking
// between sequences changes the output.
const std::vector<std::vector<int32_t>> SEQS = {{3, 17, 8, 30, 1}, {25, 4, 11, 4, 19}};

// Both sequences through one micro-batch equal the reference; the same tokens one step at a time
// give the same outputs and the same token-shift and wkv states.
void check_reference_and_steps(const rwkv_spec & s, const std::string & name, double tol = 2e-4) {
    SCOPED_TRACE(name);
    model_dir dir;
    const arch_fixture f = rwkv_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, name);
    ASSERT_NE(model, nullptr);
    arch_context_ptr whole = make_rwkv_context(model.get(), 2);
    // A second context from the same model has a memory of its own, so the stepped run starts from
    // a fresh state and its final state can be compared with the first one.
    arch_context_ptr steps = make_rwkv_context(model.get(), 2);
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(steps, nullptr);
    const std::vector<std::vector<float>> got = feed_seqs(whole.get(), SEQS, 0, 5, s.n_vocab);
    ASSERT_EQ(got.size(), 10u);
    const rwkv_ref ref{s, f, {}};
    for (size_t seq = 0; seq < 2; seq++) {
        // The rows come back grouped by sequence: rows 0 to 4 belong to sequence 0 and rows 5 to 9
        // to sequence 1.
        const std::vector<std::vector<float>> mine(got.begin() + (long) (5 * seq), got.begin() + (long) (5 * seq + 5));
        EXPECT_LT(max_abs_diff(mine, ref.run(SEQS[seq])), tol) << seq;
    }
    std::vector<std::vector<float>> stepped(10);
    for (size_t t = 0; t < 5; t++) {
        const std::vector<std::vector<float>> r = feed_seqs(steps.get(), SEQS, t, t + 1, s.n_vocab);
        ASSERT_EQ(r.size(), 2u);
        // A step returns one row per sequence, so the rows are put back into the grouped order.
        // For t = 2 they go to places 2 and 7.
        stepped[t] = r[0];
        stepped[5 + t] = r[1];
    }
    // Tighter than the default bound against the reference, because both sides here come from the
    // same single-precision implementation.
    EXPECT_LT(max_abs_diff(got, stepped), 1e-4);
    // only each sequence's last token an output: the last layer works on the output rows alone
    arch_context_ptr last = make_rwkv_context(model.get(), 2);
    ASSERT_NE(last, nullptr);
    {
        arch_batch_ptr b(tarn_batch_ext_init(last.get()));
        for (size_t seq = 0; seq < 2; seq++) {
            for (size_t i = 0; i < 5; i++) {
                const int32_t idx = tarn_batch_ext_add_token(b.get(), (tarn_seq_id) seq, SEQS[seq][i]);
                const tarn_pos p = (tarn_pos) i;
                // Positions restart at 0 for each sequence, matching the separate histories.
                tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
                tarn_batch_ext_set_output(b.get(), idx, i == 4);
            }
        }
        ASSERT_EQ(tarn_process(last.get(), 1, b.get()), 0);
        for (size_t seq = 0; seq < 2; seq++) {
            // Logits are addressed by the position of the token in the batch, 4 and 9, and not by
            // the count of outputs, which would be 0 and 1.
            const float * row = tarn_get_logits_ith(last.get(), (int32_t) (5 * seq + 4));
            ASSERT_NE(row, nullptr);
            EXPECT_LT(max_diff(std::vector<float>(row, row + s.n_vocab), got[5 * seq + 4]), 1e-4) << seq;
        }
    }
    tarn_memory_recurrent * a = recurrent_of(whole.get());
    tarn_memory_recurrent * b = recurrent_of(steps.get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int il = 0; il < (int) s.n_layer; il++) {
        // Compares the full tensors, so the two contexts also have to place each sequence in the
        // same cell. r holds the token-shift vectors and s the wkv matrices.
        EXPECT_LT(max_diff(tensor_values(a->get_r_l(il)), tensor_values(b->get_r_l(il))), 1e-5) << il;
        EXPECT_LT(max_diff(tensor_values(a->get_s_l(il)), tensor_values(b->get_s_l(il))), 1e-4) << il;
    }
}

rwkv_spec spec_of(const std::string & arch) {
    rwkv_spec s;
    s.arch = arch;
    // Gives H() = 64 / 32 = 2 heads, so head indexing is still exercised.
    if (arch == "rwkv7") {
        s.head_size = 32;   // the recurrence reads rows in groups of 32
    }
    if (arch == "rwkv6qwen2") {
        // This family stores a single shift vector; a count of 2 is refused, as DetailsTable
        // checks.
        s.token_shift = 1;
    }
    return s;
}

}   // namespace

TEST(ArchRwkv, Rwkv6AgainstReferenceAndSteps) { check_reference_and_steps(spec_of("rwkv6"), "rwkv6"); }

TEST(ArchRwkv, Rwkv6Qwen2AgainstReferenceAndSteps) {
    struct row {
        const char * name;
        bool first;
        uint32_t n_head_kv;
        bool biases;
    };
    // Covers both recurrences with and without grouping. The biases are on in one row of each
    // recurrence, so the optional tensors are tested both present and absent.
    for (const row & r : {row{"wkv6", true, 0, false}, row{"gla", false, 0, true}, row{"wkv6-grouped", true, 1, true},
                          row{"gla-grouped", false, 1, false}}) {
        rwkv_spec s = spec_of("rwkv6qwen2");
        s.first = r.first;
        s.n_head_kv = r.n_head_kv;   // 1 = H / 4
        s.biases = r.biases;
        check_reference_and_steps(s, std::string("rwkv6qwen2-") + r.name);
    }
}

TEST(ArchRwkv, Rwkv7AgainstReferenceAndSteps) {
    rwkv_spec s = spec_of("rwkv7");
    // A third layer shows whether the value residual comes from layer 0: with two layers, taking
    // it from the preceding layer would give the same result.
    s.n_layer = 3;
    check_reference_and_steps(s, "rwkv7");
}

// With one token per sequence the previous-token input is the stored vector, and afterwards the
// stored vectors are that token's normalised states (both slots where there are two).
TEST(ArchRwkv, SingleTokenStoresItsNormalisedState) {
    for (const char * arch : {"rwkv6", "rwkv6qwen2", "rwkv7"}) {
        SCOPED_TRACE(arch);
        const rwkv_spec s = spec_of(arch);
        model_dir dir;
        const arch_fixture f = rwkv_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, arch);
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_rwkv_context(model.get(), 1);
        ASSERT_NE(ctx, nullptr);
        const rwkv_ref ref{s, f, {}};
        ref_seq_state st;
        ref.init(st);
        // The first step starts from zero vectors; the second is the one that reads back what the
        // first stored.
        for (size_t t = 0; t < 2; t++) {
            const auto got = feed_seqs(ctx.get(), {SEQS[0]}, t, t + 1, s.n_vocab);
            ASSERT_EQ(got.size(), 1u);
            // Advances st together with the context, so the stored vectors compared below belong
            // to the same token.
            const vec want = ref.step(SEQS[0][t], st);
            EXPECT_LT(max_abs_diff(got, std::vector<vec>{want}), 2e-4) << t;
            tarn_memory_recurrent * mem = recurrent_of(ctx.get());
            ASSERT_NE(mem, nullptr);
            for (int il = 0; il < (int) s.n_layer; il++) {
                const std::vector<float> r = tensor_values(mem->get_r_l(il));
                const size_t slots = st.shift[il].size();
                // The tensor may hold more than the vectors of this sequence, so a lower bound is
                // asked for and the leading part is read.
                ASSERT_GE(r.size(), slots * s.n_embd);
                for (size_t slot = 0; slot < slots; slot++) {
                    double m = 0.0;
                    for (size_t c = 0; c < s.n_embd; c++) {
                        // Slot 0 is the time-mix vector and slot 1 the channel-mix one, stored
                        // back to back: slot 1 starts at value 64.
                        m = std::max(m, std::fabs(r[slot * s.n_embd + c] - st.shift[il][slot][c]));
                    }
                    EXPECT_LT(m, 1e-4) << "layer " << il << " slot " << slot;
                }
            }
        }
    }
}

namespace {

// Loads a spec's file and decodes sequence 0 in one batch; empty when loading or the context fails.
std::vector<std::vector<float>> run_file(const rwkv_spec & s, const arch_fixture & f, const std::string & name,
                                         std::string * errors = nullptr) {
    // The directory and the log are declared before the model, so they are still there when the
    // model is destroyed.
    model_dir dir;
    tarn_log_capture log;
    arch_model_ptr model = load_arch_fixture(f, dir, name);
    std::vector<std::vector<float>> rows;
    if (model != nullptr) {
        arch_context_ptr ctx = make_rwkv_context(model.get(), 1);
        if (ctx != nullptr) {
            rows = feed_seqs(ctx.get(), {SEQS[0]}, 0, 5, s.n_vocab);
        }
    }
    // Collected after both the load and the context, because a refusal can come from either. The
    // lines are appended without separators, so a caller searches for a text within one line.
    if (errors != nullptr) {
        for (const std::string & l : log.lines()) {
            *errors += l;
        }
    }
    return rows;
}

}   // namespace

// The RWKV details, one row each: the file variant, the reference that must match and (where
// given) a departing reference that must not.
TEST(ArchRwkv, DetailsTable) {
    struct row {
        const char * name;
        rwkv_spec s;
        ref_knobs wrong;   // a reference that departs from the rule
        bool check_wrong;
        const char * refusal;   // load or context failure with this text (no reference)
    };
    std::vector<row> rows;
    // Names the rows for which a second reference, without the value residual, has to match as
    // well.
    std::set<std::string> own_rows;
    {
        rwkv_spec s = spec_of("rwkv6");
        // Thirteen layers leave one more after the second halving. The output norm would largely
        // cancel a halving at the very end, while here layer 13 adds its output at full size to
        // the halved sum.
        s.n_layer = 13;
        s.rescale = 6;   // halves after layers 6 and 12
        ref_knobs k;
        k.no_rescale = true;
        rows.push_back({"rescale-6", s, k, true, nullptr});
        // The spec is changed step by step and copied into each row, so the order of these
        // statements decides what a row contains.
        s.rescale = 0;
        rows.push_back({"rescale-0", s, {}, false, nullptr});
    }
    {
        rwkv_spec s = spec_of("rwkv6");
        // The two forms hold different values, so using the wrong one moves the logits.
        s.separate = true;   // both forms: the fused one is used
        ref_knobs k;
        k.use_separate = true;
        rows.push_back({"fused-over-separate", s, k, true, nullptr});
        s.fused = false;
        rows.push_back({"separate-only", s, {}, false, nullptr});
        s.separate = false;
        rows.push_back(
            {"no-lerp", s, {}, false, "!(layer.time_mix_lerp_fused == NULL && layer.time_mix_lerp_w == NULL)"});
    }
    // One count below and one above the required 2, so a check that only sets a bound on one side
    // would not pass.
    for (int n : {1, 3}) {
        rwkv_spec s = spec_of("rwkv6");
        s.token_shift = n;
        rows.push_back({n == 1 ? "rwkv6-shift-1" : "rwkv6-shift-3", s, {}, false, "hparams.token_shift_count == 2"});
    }
    {
        rwkv_spec s = spec_of("rwkv6qwen2");
        s.token_shift = 2;
        rows.push_back({"rwkv6qwen2-shift-2", s, {}, false, "n_embd == hparams.n_embd_r()"});
        // Back to the accepted count, so that the next row is refused for its heads and not for
        // its shift.
        s.token_shift = 1;
        s.n_head_kv = 3;   // 4 heads do not split into 3 groups
        rows.push_back({"rwkv6qwen2-heads", s, {}, false, "n_head % n_head_kv == 0"});
    }
    {
        rwkv_spec s = spec_of("rwkv7");
        s.token_shift = 1;
        rows.push_back({"rwkv7-shift-1", s, {}, false, "hparams.token_shift_count == 2"});
    }
    {
        rwkv_spec s = spec_of("rwkv7");
        ref_knobs k;
        // The swap is made in the reference while the file stays the same. A model that read the
        // slices in this order would match the wrong reference and fail the bound.
        k.v7.order = {1, 0, 2, 3, 4, 5};   // w and r swapped
        rows.push_back({"rwkv7-lerp-order-rw", s, k, true, nullptr});
        k.v7.order = {0, 1, 2, 3, 5, 4};   // a and g swapped
        rows.push_back({"rwkv7-lerp-order-ag", s, k, true, nullptr});
        // layer 1 all the way towards layer 0's values, then not at all
        s.fill["blk.1.time_mix_v0.weight"] = 30.0f;
        ref_knobs own;
        own.v7.no_value_residual = true;
        // With the mix fully open, a reference that ignores the value residual has to differ
        // clearly.
        rows.push_back({"rwkv7-v-first", s, own, true, nullptr});
        s.fill["blk.1.time_mix_v0.weight"] = -30.0f;
        // No wrong reference is given; instead the row is entered in own_rows, because leaving out
        // the residual should make no difference here.
        rows.push_back({"rwkv7-v-own", s, {}, false, nullptr});
        own_rows.insert("rwkv7-v-own");
    }
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const arch_fixture f = rwkv_file(r.s);
        std::string errors;
        const auto got = run_file(r.s, f, r.name, &errors);
        // A refused row has to give no output and also the expected text, so a failure for some
        // other reason does not count as a pass.
        if (r.refusal != nullptr) {
            EXPECT_TRUE(got.empty());
            EXPECT_NE(errors.find(r.refusal), std::string::npos) << errors;
            continue;
        }
        ASSERT_EQ(got.size(), 5u) << errors;
        const rwkv_ref ref{r.s, f, {}};
        if (own_rows.count(r.name) != 0) {
            // a large negative mix bias leaves the layer's own values
            ref_knobs own;
            own.v7.no_value_residual = true;
            // The engine has to agree with the reference that has no residual, in addition to the
            // full one below.
            EXPECT_LT(max_abs_diff(got, rwkv_ref{r.s, f, own}.run(SEQS[0])), 2e-4);
        }
        EXPECT_LT(max_abs_diff(got, ref.run(SEQS[0])), 2e-4);
        if (r.check_wrong) {
            const rwkv_ref wrong{r.s, f, r.wrong};
            // The departing reference has to be off by fifty times the accepted error of 2e-4, so
            // the rule under test cannot hide within rounding.
            EXPECT_GT(max_abs_diff(got, wrong.run(SEQS[0])), 1e-2);
        }
    }
}

// rwkv7's decay stays in (exp(-0.606531), 1) and reaches the lower end with that exact constant
// (not -exp(-0.5), a few units in the last place away) when its sigmoid saturates.
TEST(ArchRwkv, Rwkv7DecayRange) {
    rwkv_spec s = spec_of("rwkv7");
    // sigmoid(40) rounds to 1 in single precision, and the token-dependent part added to it is far
    // too small to change that.
    s.fill["blk.1.time_mix_w0.weight"] = 40.0f;   // sigmoid 1 for every channel of layer 1
    model_dir dir;
    const arch_fixture f = rwkv_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "rwkv7-decay");
    ASSERT_NE(model, nullptr);
    // Declared before the context that keeps its address, so it is destroyed after it.
    arch_name_log log;
    log.watch = {"time_decay-0", "time_decay-1"};
    arch_context_ptr ctx = make_rwkv_context(model.get(), 1, &log);
    ASSERT_NE(ctx, nullptr);
    // The values are captured during decoding, so this has to run before the log is read.
    ASSERT_EQ(feed_seqs(ctx.get(), {SEQS[0]}, 0, 5, s.n_vocab).size(), 5u);
    // About 0.54524. Computed in float, like the values it is compared with.
    const float lo = std::exp(-0.606531f);
    ASSERT_EQ(log.values.count("time_decay-0"), 1u);
    ASSERT_EQ(log.values.count("time_decay-1"), 1u);
    // Layer 0 keeps its seeded weights, so its decay stays strictly inside the range at both ends.
    for (float w : log.values["time_decay-0"]) {
        EXPECT_GT(w, lo);
        EXPECT_LT(w, 1.0f);
    }
    for (float w : log.values["time_decay-1"]) {
        // The bound is narrow on purpose. Floats near 0.545 are about 6e-8 apart, so it allows two
        // steps of rounding, while the constant exp(-0.5) would move the result by about 1.9e-7
        // and fail.
        EXPECT_NEAR(w, lo, 1.5e-7);
    }
}

// Size labels: rwkv6 by layer count (and width at 32 layers), rwkv7 by layer count and width.
TEST(ArchRwkv, SizeLabels) {
    struct row {
        const char * arch;
        uint32_t n_layer;
        const char * label;
    };
    // The width stays at 64 in these files. The rwkv6 label for 24 layers does not depend on it,
    // while 32 layers, or 24 layers of rwkv7, also need a known width and give the unknown label.
    for (const row & r : {row{"rwkv6", 24, "1.6B"}, row{"rwkv6", 32, "?B"}, row{"rwkv6", 3, "?B"},
                          row{"rwkv6qwen2", 24, "1.6B"}, row{"rwkv7", 24, "?B"}}) {
        SCOPED_TRACE(std::string(r.arch) + " " + std::to_string(r.n_layer));
        rwkv_spec s = spec_of(r.arch);
        s.n_layer = r.n_layer;
        model_dir dir;
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(rwkv_file(s), dir, r.arch);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->type_name(), r.label);
    }
}

}   // namespace rwkv_tests

// arwkv7: the RWKV-7 time mix in an RMS-normed SwiGLU block. Logits against a double-precision
// reference; batch splits give equal logits and states; five mixing rows load; layer 0's value-mix
// weights take the iclr rank; a token-shift count other than 1 is refused at load.
namespace arwkv7_tests {

namespace {

struct arwkv7_spec {
    // Two heads of 32. The four ranks below are all different, so a tensor loaded with the wrong
    // rank shows up as a shape mismatch.
    uint32_t n_embd = 64, head_size = 32, n_layer = 2, n_ff = 48, n_vocab = 32;
    uint32_t decay = 4, iclr = 3, vres = 5, gate = 6;
    bool gated = true;     // g1/g2 and six mixing rows, else five
    int shift_count = 1;   // < 0: the key is absent
};

arch_fixture arwkv7_file(const arwkv7_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "arwkv7";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", 0);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_u32(a + ".wkv.head_size", s.head_size);
    w.add_u32(a + ".attention.decay_lora_rank", s.decay);
    w.add_u32(a + ".attention.iclr_lora_rank", s.iclr);
    w.add_u32(a + ".attention.value_residual_mix_lora_rank", s.vres);
    // The rank key goes together with the g1 and g2 weights and the sixth mixing row; an ungated
    // file has none of the three.
    if (s.gated) {
        w.add_u32(a + ".attention.gate_lora_rank", s.gate);
    }
    if (s.shift_count >= 0) {
        w.add_u32(a + ".token_shift_count", (uint32_t) s.shift_count);
    }
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.2f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 3);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        // Each tensor takes the next seed. A gated layer uses 26 of them, so the stride of 40
        // keeps layers apart. Leaving out g1 and g2 shifts the seeds that follow by two, so gated
        // and ungated files differ in their other weights as well.
        uint32_t seed = 10 + 40 * il;
        auto add = [&](const std::string & n, const std::vector<int64_t> & ne, float scale, float offset) {
            add_arch_weight(f, p + n, ne, scale, offset, seed++);
        };
        // The value-mix rank, 3 in layer 0 and 5 in later layers with the defaults.
        // SplitsAgreeAndShapes checks both.
        const int64_t vr = il == 0 ? s.iclr : s.vres;
        add("attn_norm.weight", {E}, 0.2f, 1.0f);
        add("time_mix_w0.weight", {E}, 0.5f, 0.0f);
        add("time_mix_w1.weight", {E, s.decay}, ie, 0.0f);
        add("time_mix_w2.weight", {s.decay, E}, 0.3f, 0.0f);
        add("time_mix_a0.weight", {E}, 0.5f, 0.0f);
        add("time_mix_a1.weight", {E, s.iclr}, ie, 0.0f);
        add("time_mix_a2.weight", {s.iclr, E}, 0.3f, 0.0f);
        add("time_mix_v0.weight", {E}, 0.5f, 0.0f);
        add("time_mix_v1.weight", {E, vr}, ie, 0.0f);
        add("time_mix_v2.weight", {vr, E}, 0.3f, 0.0f);
        if (s.gated) {
            add("time_mix_g1.weight", {E, s.gate}, ie, 0.0f);
            add("time_mix_g2.weight", {s.gate, E}, 0.3f, 0.0f);
        }
        add("time_mix_lerp_fused.weight", {E, 1, 1, s.gated ? 6 : 5}, 0.5f, 0.5f);
        add("time_mix_k_k.weight", {E}, 0.5f, 0.5f);
        add("time_mix_k_a.weight", {E}, 0.5f, 0.5f);
        add("time_mix_r_k.weight", {E}, 0.5f, 0.0f);
        add("time_mix_key.weight", {E, E}, ie, 0.0f);
        add("time_mix_value.weight", {E, E}, ie, 0.0f);
        add("time_mix_receptance.weight", {E, E}, ie, 0.0f);
        add("time_mix_ln.weight", {E}, 0.2f, 1.0f);
        add("time_mix_ln.bias", {E}, 0.1f, 0.0f);
        add("time_mix_output.weight", {E, E}, ie, 0.0f);
        add("ffn_norm.weight", {E}, 0.2f, 1.0f);
        add("ffn_gate.weight", {E, F}, ie, 0.0f);
        add("ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f);
        add("ffn_up.weight", {E, F}, ie, 0.0f);
    }
    return f;
}

// The logits of tokens fed in batches of the given sizes and the sequence's saved state after.
struct run_out {
    std::vector<std::vector<float>> logits;
    std::vector<uint8_t> state;
};

run_out run(tarn_model * model, const std::vector<int32_t> & tokens, const std::vector<size_t> & sizes, size_t width) {
    run_out out;
    // A fresh context per call, so runs with different splits start from the same empty state.
    arch_context_ptr ctx = make_arch_context(model);
    if (ctx == nullptr) {
        // Empty logits fail the size checks of the callers, so a failed context does not pass
        // unnoticed.
        return out;
    }
    out.logits = decode_rows(ctx.get(), tokens, {}, sizes, width);
    out.state.resize(tarn_state_seq_get_size(ctx.get(), 0));
    // Sized first for the reported maximum, then cut to the bytes actually written, so two states
    // can be compared by length.
    out.state.resize(tarn_state_seq_get_data(ctx.get(), out.state.data(), out.state.size(), 0));
    return out;
}

// Largest |a - b| of two saved states read as floats past their common header (sizes must agree).
double state_diff(const std::vector<uint8_t> & a, const std::vector<uint8_t> & b) {
    if (a.size() != b.size()) {
        // Infinity makes a difference in length fail any bound.
        return INFINITY;
    }
    double d = 0.0;
    for (size_t i = 0; i + 4 <= a.size(); i += 4) {
        float x, y;
        // Copied out and not read through a cast pointer, since the byte vector gives no float
        // objects to read.
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        // Words of the saved state that are not floats can decode to NaN or infinity and are
        // passed over. Equal words contribute zero.
        if (std::isfinite(x) && std::isfinite(y)) {
            d = std::max(d, (double) std::fabs(x - y));
        }
    }
    return d;
}

// Seven tokens, so that the split into 3 and 4 covers the sequence exactly, like the seven batches
// of one.
const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22, 9};

// The logits of every token of one sequence: embedding, then per layer the time mix of the normed
// input (its previous token's normed input as the shifted one) and the SwiGLU block, both residual;
// the normed output through the head.
std::vector<rwkv_scalar::vec> reference(const arwkv7_spec & s, const arch_fixture & f,
                                        const std::vector<int32_t> & tokens) {
    using rwkv_scalar::vec;
    const size_t E = s.n_embd;
    const double eps = 1e-5;
    // One shift vector per layer is enough, because the SwiGLU block looks at the current token
    // alone.
    std::vector<vec> shift(s.n_layer, vec(E, 0.0));
    std::vector<vec> state(s.n_layer, vec(E * s.head_size, 0.0));
    std::vector<vec> out;
    for (int32_t tok : tokens) {
        const std::vector<float> & te = f.at("token_embd.weight");
        vec x(te.begin() + (long) tok * E, te.begin() + (long) (tok + 1) * E);
        // Reset for each token and carried across its layers, as the value residual needs.
        vec v_first;
        for (uint32_t il = 0; il < s.n_layer; il++) {
            const std::string p = "blk." + std::to_string(il) + ".";
            const vec att = ref_rms_norm(x, f.at(p + "attn_norm.weight"), eps);
            x = rwkv_scalar::add(x,
                                 rwkv_scalar::rwkv7_time_mix(f, s.head_size, il, att, shift[il], state[il], v_first));
            // Only now may the vector be replaced: the time mix above read the one of the previous
            // token.
            shift[il] = att;
            const vec h = ref_rms_norm(x, f.at(p + "ffn_norm.weight"), eps);
            vec gt = ref_matvec(f.at(p + "ffn_gate.weight"), h);
            const vec up = ref_matvec(f.at(p + "ffn_up.weight"), h);
            for (size_t i = 0; i < gt.size(); i++) {
                gt[i] = gt[i] * rwkv_scalar::sigmoid(gt[i]) * up[i];
            }
            x = rwkv_scalar::add(x, ref_matvec(f.at(p + "ffn_down.weight"), gt));
        }
        // The logits are stored for each token, in the order of the input, to line up with the
        // rows of a full decode.
        out.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(x, f.at("output_norm.weight"), eps)));
    }
    return out;
}

}   // namespace

// Gated and ungated files decode a sequence as the double-precision reference does.
TEST(ArchArwkv7, AgainstScalarReference) {
    model_dir dir;
    for (bool gated : {true, false}) {
        SCOPED_TRACE(gated ? "gated" : "ungated");
        arwkv7_spec s;
        s.gated = gated;
        const arch_fixture f = arwkv7_file(s);
        // The directory is shared by both rounds, so the suffix keeps the two fixtures apart.
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string("arwkv7-ref-") + (gated ? "6" : "5"));
        ASSERT_NE(model, nullptr);
        const run_out got = run(model.get(), TOKENS, {TOKENS.size()}, s.n_vocab);
        ASSERT_EQ(got.logits.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got.logits, reference(s, f, TOKENS)), 2e-3);
    }
}

// Gated (six mixing rows) and ungated (five rows, the second attempt) files: one micro-batch,
// chunks and single tokens give the same logits and the same saved state; layer 0's value-mix
// weights have the iclr rank, later layers the value-residual rank.
TEST(ArchArwkv7, SplitsAgreeAndShapes) {
    model_dir dir;
    for (bool gated : {true, false}) {
        SCOPED_TRACE(gated ? "six rows" : "five rows");
        arwkv7_spec s;
        s.gated = gated;
        const arch_fixture f = arwkv7_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, std::string("arwkv7-") + (gated ? "6" : "5"));
        ASSERT_NE(model, nullptr);
        const auto * m = dynamic_cast<const tarn_model_arwkv7 *>(model.get());
        ASSERT_NE(m, nullptr);
        // The mixing rows lie along the last of the four dimensions, index 3, as the writer's
        // shape {E, 1, 1, 6} shows.
        EXPECT_EQ(m->rwkv[0].time_mix_lerp_fused->ne[3], gated ? 6 : 5);
        // The rank is the second dimension of v1, {E, rank}, and the first of v2, {rank, E}.
        EXPECT_EQ(m->rwkv[0].time_mix_v1->ne[1], (int64_t) s.iclr);
        EXPECT_EQ(m->rwkv[0].time_mix_v2->ne[0], (int64_t) s.iclr);
        EXPECT_EQ(m->rwkv[1].time_mix_v1->ne[1], (int64_t) s.vres);
        EXPECT_EQ(m->rwkv[1].time_mix_v2->ne[0], (int64_t) s.vres);
        EXPECT_EQ(m->rwkv[0].time_mix_g1 != nullptr, gated);

        const run_out whole = run(model.get(), TOKENS, {TOKENS.size()}, s.n_vocab);
        ASSERT_EQ(whole.logits.size(), TOKENS.size());
        // Two empty states would compare as equal, so the comparison below needs this to mean
        // anything.
        ASSERT_FALSE(whole.state.empty());
        // One uneven split and one of single tokens. Both carry the shift vector and the matrices
        // across batch borders, which the single batch does not do.
        for (const std::vector<size_t> & sizes : {std::vector<size_t>{3, 4}, std::vector<size_t>(TOKENS.size(), 1)}) {
            const run_out part = run(model.get(), TOKENS, sizes, s.n_vocab);
            EXPECT_LT(max_abs_diff(part.logits, whole.logits), 1e-4);
            EXPECT_LT(state_diff(part.state, whole.state), 1e-4);
        }
    }
}

// A token-shift count other than 1 (2 when the key is absent) is refused at load; the same file with
// the key at 1 loads.
TEST(ArchArwkv7, TokenShiftCountRefused) {
    model_dir dir;
    // A count of -1 leaves the key out and tests the default; 0 and 2 are written as real values
    // on either side of the accepted 1.
    for (int count : {-1, 2, 0}) {
        SCOPED_TRACE(count);
        arwkv7_spec s;
        s.shift_count = count;
        std::string log;
        EXPECT_EQ(load_arch_fixture_quiet(arwkv7_file(s), dir, "arwkv7-shift", &log), nullptr);
        // Ties the refusal to its reason, since a fixture broken in another way would give a null
        // model too.
        EXPECT_NE(log.find("arwkv7: token_shift_count must be 1"), std::string::npos) << log;
    }
    arwkv7_spec s;
    // The control: with the default count of 1 the same weights load, so the refusals above come
    // from the key alone.
    EXPECT_NE(load_arch_fixture_quiet(arwkv7_file(s), dir, "arwkv7-shift-1"), nullptr);
}

}   // namespace arwkv7_tests
