// bailingmoe3 against a scalar double-precision reference: KDA layers (short convolutions, the
// gated delta rule), gated latent-attention layers with and without the query low-rank form,
// dense and expert blocks, the next-n head; batch-split invariance, recurrent rollback and the
// load-time refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// These sizes go into the file's keys and tensor shapes and also drive the reference's loops, so
// one change reaches both sides. A KDA head is D = 4 wide and there are H = 2 of them, which makes
// DH = 8.
constexpr size_t E = 16, V = 32, H = 2, D = 4, DH = D * H, KC = 3, RKV = 8, NROT = 4, KMLA = 8, VMLA = 4;
// A latent-attention query head has KMLA = 8 values, of which the last NROT = 4 are rotated; NOPE
// = 8 - 4 = 4 is the part left unrotated. Of X = 4 experts, XU = 2 are used per token.
constexpr size_t NOPE = KMLA - NROT, F = 24, FE = 8, X = 4, XU = 2;
// Written to the file as floats and used by the reference as doubles, so both sides compute with
// the same constants.
constexpr double EPS = 1e-6, LB = -3.0, WSCALE = 2.0;

// Picks the variant of the model. b3_file writes a file from it and b3_reference chooses its path
// by it, so both must be given the same spec or the comparison means nothing.
struct b3_spec {
    std::vector<uint32_t> kv_heads = {0, 1, 0, 1};   // main layers: 0 is a KDA layer
    // Next-n layers are numbered after the main ones: with four main layers the first is block 4.
    uint32_t n_nextn = 0;
    // 0 writes a single query matrix; a positive value writes a down projection to this width, a
    // norm and an up projection instead.
    uint32_t r_q = 0;
    int safe_gate = -1;   // -1: key absent
    float lower_bound = (float) LB;
    bool fused_kda_qkv = false;   // layer 0 carries a fused attn_qkv beside its own projections
    bool nextn_only = false;      // main-layer tensors left out
    size_t n_layer() const { return kv_heads.size(); }
};

std::string blk(size_t il, const std::string & name) { return "blk." + std::to_string(il) + "." + name; }

// Writes the tensors of one gated latent-attention layer, for main and next-n blocks alike. It
// uses seeds from seed to seed + 8, so callers have to leave that range free.
void add_mla(arch_fixture & f, const b3_spec & s, size_t il, uint32_t seed) {
    const float ie = 1.0f / std::sqrt((float) E);
    if (s.r_q > 0) {
        add_arch_weight(f, blk(il, "attn_q_a.weight"), {(int64_t) E, s.r_q}, ie, 0.0f, seed);
        add_arch_weight(f, blk(il, "attn_q_a_norm.weight"), {s.r_q}, 0.25f, 1.0f, seed + 1);
        add_arch_weight(f, blk(il, "attn_q_b.weight"), {s.r_q, (int64_t) (KMLA * H)}, 1.0f / std::sqrt((float) s.r_q),
                        0.0f, seed + 2);
    } else {
        add_arch_weight(f, blk(il, "attn_q.weight"), {(int64_t) E, (int64_t) (KMLA * H)}, ie, 0.0f, seed);
    }
    // One projection yields both the compressed latent of RKV values and the NROT values that
    // serve as the rotated key part for all heads: 8 + 4 = 12 outputs.
    add_arch_weight(f, blk(il, "attn_kv_a_mqa.weight"), {(int64_t) E, (int64_t) (RKV + NROT)}, ie, 0.0f, seed + 3);
    add_arch_weight(f, blk(il, "attn_kv_a_norm.weight"), {(int64_t) RKV}, 0.25f, 1.0f, seed + 4);
    // The key matrix is stored with NOPE as its first dimension, the other way round from
    // attn_v_b, whose first dimension is RKV. The reference therefore indexes the two differently.
    add_arch_weight(f, blk(il, "attn_k_b.weight"), {(int64_t) NOPE, (int64_t) RKV, (int64_t) H}, 0.5f, 0.0f, seed + 5);
    add_arch_weight(f, blk(il, "attn_v_b.weight"), {(int64_t) RKV, (int64_t) VMLA, (int64_t) H}, 0.35f, 0.0f, seed + 6);
    // The gate has one output per head, so it scales a whole head rather than single channels.
    add_arch_weight(f, blk(il, "attn_gate.weight"), {(int64_t) E, (int64_t) H}, 1.0f, 0.0f, seed + 7);
    add_arch_weight(f, blk(il, "attn_output.weight"), {(int64_t) (VMLA * H), (int64_t) E}, 0.35f, 0.0f, seed + 8);
}

// Writes the router, its selection bias, the X experts stacked along the third dimension and one
// shared expert. Seeds up to seed + 7 are taken.
void add_experts(arch_fixture & f, size_t il, uint32_t seed) {
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, blk(il, "ffn_gate_inp.weight"), {(int64_t) E, (int64_t) X}, 1.0f, 0.0f, seed);
    add_arch_weight(f, blk(il, "exp_probs_b.bias"), {(int64_t) X}, 0.3f, 0.0f, seed + 1);
    add_arch_weight(f, blk(il, "ffn_gate_exps.weight"), {(int64_t) E, (int64_t) FE, (int64_t) X}, ie, 0.0f, seed + 2);
    add_arch_weight(f, blk(il, "ffn_up_exps.weight"), {(int64_t) E, (int64_t) FE, (int64_t) X}, ie, 0.0f, seed + 3);
    add_arch_weight(f, blk(il, "ffn_down_exps.weight"), {(int64_t) FE, (int64_t) E, (int64_t) X}, 0.35f, 0.0f,
                    seed + 4);
    add_arch_weight(f, blk(il, "ffn_gate_shexp.weight"), {(int64_t) E, (int64_t) FE}, ie, 0.0f, seed + 5);
    add_arch_weight(f, blk(il, "ffn_up_shexp.weight"), {(int64_t) E, (int64_t) FE}, ie, 0.0f, seed + 6);
    add_arch_weight(f, blk(il, "ffn_down_shexp.weight"), {(int64_t) FE, (int64_t) E}, 0.35f, 0.0f, seed + 7);
}

arch_fixture b3_file(const b3_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "bailingmoe3";
    const size_t L = s.n_layer(), LA = L + s.n_nextn;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", E);
    w.add_u32(a + ".block_count", (uint32_t) LA);
    w.add_u32(a + ".nextn_predict_layers", s.n_nextn);
    w.add_u32(a + ".attention.head_count", H);
    std::vector<int32_t> kv(s.kv_heads.begin(), s.kv_heads.end());
    // Next-n blocks get a key-value head count of 1, which makes them latent-attention layers: {0,
    // 1, 0, 1} becomes {0, 1, 0, 1, 1}. The array has to cover the full block count.
    kv.resize(LA, 1);
    w.add_arr(a + ".attention.head_count_kv", kv);
    w.add_u32(a + ".attention.key_length", RKV + NROT);
    w.add_u32(a + ".attention.value_length", RKV);
    w.add_u32(a + ".attention.key_length_mla", KMLA);
    w.add_u32(a + ".attention.value_length_mla", VMLA);
    w.add_u32(a + ".attention.kv_lora_rank", RKV);
    if (s.r_q > 0) {
        w.add_u32(a + ".attention.q_lora_rank", s.r_q);
    }
    w.add_u32(a + ".rope.dimension_count", NROT);
    w.add_u32(a + ".feed_forward_length", F);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", (float) EPS);
    w.add_u32(a + ".ssm.conv_kernel", KC);
    w.add_u32(a + ".kda.head_dim", D);
    // The key is left out at -1, so the loader's own default applies; the reference test checks
    // that this default is true.
    if (s.safe_gate >= 0) {
        w.add_bool(a + ".kda.safe_gate", s.safe_gate != 0);
    }
    w.add_f32(a + ".kda.gate_lower_bound", s.lower_bound);
    w.add_u32(a + ".expert_count", X);
    w.add_u32(a + ".expert_used_count", XU);
    // No key gives the shared expert's width; the loader has to derive it, and the reference test
    // checks the outcome.
    w.add_u32(a + ".expert_feed_forward_length", FE);
    w.add_u32(a + ".expert_shared_count", 1);
    // One leading dense block agrees with the il == 0 branches here and in the reference's ffn; a
    // change to this count needs both of them changed.
    w.add_u32(a + ".leading_dense_block_count", 1);
    w.add_f32(a + ".expert_weights_scale", (float) WSCALE);
    w.add_bool(a + ".expert_weights_norm", true);
    w.add_u32(a + ".expert_gating_func", 2);   // sigmoid
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (size_t i = 0; i < V; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);

    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {(int64_t) E, (int64_t) V}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {(int64_t) E}, 0.25f, 1.0f, 2);
    add_arch_weight(f, "output.weight", {(int64_t) E, (int64_t) V}, ie, 0.0f, 3);
    // With nextn_only the keys still describe the main layers, but their tensors are left out.
    for (size_t il = 0; il < L && !s.nextn_only; il++) {
        // Blocks are 50 seeds apart and the largest offset used within a main block is 31, reached
        // by the experts, so tensors of different blocks don't share a seed.
        const uint32_t seed = 100 + 50 * (uint32_t) il;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {(int64_t) E}, 0.25f, 1.0f, seed);
        if (s.kv_heads[il] == 0) {
            const char * conv[3] = {"ssm_conv1d_q.weight", "ssm_conv1d_k.weight", "ssm_conv1d_v.weight"};
            const char * proj[3] = {"attn_q.weight", "attn_k.weight", "attn_v.weight"};
            for (uint32_t c = 0; c < 3; c++) {
                // One kernel of KC weights per channel: the convolution mixes time steps but not
                // channels.
                add_arch_weight(f, blk(il, conv[c]), {(int64_t) KC, 1, (int64_t) DH}, 0.6f, 0.0f, seed + 1 + c);
                add_arch_weight(f, blk(il, proj[c]), {(int64_t) E, (int64_t) DH}, ie, 0.0f, seed + 4 + c);
            }
            // An extra tensor on top of the separate projections, which the loader is expected to
            // reject; LoadRefusals uses it.
            if (s.fused_kda_qkv && il == 0) {
                add_arch_weight(f, blk(il, "attn_qkv.weight"), {(int64_t) E, (int64_t) (3 * DH)}, ie, 0.0f, seed + 7);
            }
            add_arch_weight(f, blk(il, "ssm_f_a.weight"), {(int64_t) E, (int64_t) DH}, ie, 0.0f, seed + 8);
            add_arch_weight(f, blk(il, "ssm_beta.weight"), {(int64_t) E, (int64_t) H}, ie, 0.0f, seed + 9);
            // One factor per head, whereas the bias after it has one value per channel; the
            // reference indexes them with h and with h * D + j for that reason.
            add_arch_weight(f, blk(il, "ssm_a"), {1, (int64_t) H}, 0.5f, 1.0f, seed + 10);
            add_arch_weight(f, blk(il, "ssm_dt.bias"), {(int64_t) DH}, 0.5f, 0.0f, seed + 11);
            add_arch_weight(f, blk(il, "ssm_g_a.weight"), {(int64_t) E, (int64_t) DH}, ie, 0.0f, seed + 12);
            add_arch_weight(f, blk(il, "ssm_norm.weight"), {(int64_t) D}, 0.25f, 1.0f, seed + 13);
            add_arch_weight(f, blk(il, "attn_output.weight"), {(int64_t) DH, (int64_t) E}, 0.35f, 0.0f, seed + 14);
        } else {
            add_mla(f, s, il, seed + 1);
        }
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {(int64_t) E}, 0.25f, 1.0f, seed + 20);
        if (il == 0) {
            add_arch_weight(f, blk(il, "ffn_gate.weight"), {(int64_t) E, (int64_t) F}, ie, 0.0f, seed + 21);
            add_arch_weight(f, blk(il, "ffn_up.weight"), {(int64_t) E, (int64_t) F}, ie, 0.0f, seed + 22);
            add_arch_weight(f, blk(il, "ffn_down.weight"), {(int64_t) F, (int64_t) E}, 0.3f, 0.0f, seed + 23);
        } else {
            add_experts(f, il, seed + 24);
        }
    }
    // A next-n block is written as latent attention with experts whatever kv_heads says, and has
    // its own norms plus a projection from 2 * E back to E for the joined embedding and trunk
    // state.
    for (size_t il = L; il < LA; il++) {
        const uint32_t seed = 1000 + 50 * (uint32_t) il;
        add_arch_weight(f, blk(il, "attn_norm.weight"), {(int64_t) E}, 0.25f, 1.0f, seed);
        add_mla(f, s, il, seed + 1);
        add_arch_weight(f, blk(il, "ffn_norm.weight"), {(int64_t) E}, 0.25f, 1.0f, seed + 20);
        add_experts(f, il, seed + 24);
        add_arch_weight(f, blk(il, "nextn.eh_proj.weight"), {(int64_t) (2 * E), (int64_t) E},
                        1.0f / std::sqrt((float) (2 * E)), 0.0f, seed + 40);
        add_arch_weight(f, blk(il, "nextn.enorm.weight"), {(int64_t) E}, 0.25f, 1.0f, seed + 41);
        add_arch_weight(f, blk(il, "nextn.hnorm.weight"), {(int64_t) E}, 0.25f, 1.0f, seed + 42);
        add_arch_weight(f, blk(il, "layer_output_norm.weight"), {(int64_t) E}, 0.25f, 1.0f, seed + 43);
    }
    return f;
}

// ---- scalar reference ----

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }

// Slab e of a [n_in, n_out, slabs] weight times x.
std::vector<double> slab(const std::vector<float> & w, size_t e, size_t n_out, const std::vector<double> & x) {
    // The number of weights in one slab. With 16 inputs and 8 outputs n is 128, so slab 2 covers
    // the values from 256 up to, but not including, 384.
    const size_t n = x.size() * n_out;
    return ref_matvec(std::vector<float>(w.begin() + (long) (e * n), w.begin() + (long) ((e + 1) * n)), x);
}

// Adjacent-pair rope of a head at position p.
void rope(double * v, int p) {
    for (size_t i = 0; i < NROT / 2; i++) {
        // With NROT = 4 there are two pairs: pair 0 turns by p radians and pair 1 by p / 100.
        // Position 0 leaves the vector as it is.
        const double th = p * std::pow(10000.0, -2.0 * (double) i / (double) NROT);
        // Both values are copied first, since the first assignment overwrites one that the second
        // still needs.
        const double a = v[2 * i], b = v[2 * i + 1];
        v[2 * i] = a * std::cos(th) - b * std::sin(th);
        v[2 * i + 1] = a * std::sin(th) + b * std::cos(th);
    }
}

// The model over one sequence, token by token, keeping its own caches and recurrent states.
struct b3_reference {
    // The spec and the fixture are held by reference, so both have to outlive this object.
    const b3_spec & s;
    const arch_fixture & f;
    struct kda_state {
        std::vector<std::vector<double>> tail[3];   // the last KC - 1 projected inputs
        std::vector<double> M;                      // H x D (values) x D (keys)
    };
    std::vector<kda_state> kda;
    std::vector<std::vector<std::vector<double>>> c_cache, pe_cache;   // per layer, per position
    // The position of the token being processed. The latent-attention layers read it for their
    // rotation, so it moves on just once per token, after the layers have run.
    int pos = 0;

    b3_reference(const b3_spec & spec, const arch_fixture & fixture) : s(spec), f(fixture) {
        const size_t LA = s.n_layer() + s.n_nextn;
        kda.resize(LA);
        for (kda_state & k : kda) {
            for (auto & t : k.tail) {
                // Zero inputs stand for the time before the first token, so the first convolutions
                // need no special case.
                t.assign(KC - 1, std::vector<double>(DH, 0.0));
            }
            k.M.assign(H * D * D, 0.0);
        }
        c_cache.resize(LA);
        pe_cache.resize(LA);
    }

    const std::vector<float> & w(size_t il, const char * name) const { return f.at(blk(il, name)); }

    // Handles one token: convolves its projections with the stored inputs, fades the state matrix,
    // writes the new key and value into it, then reads it with the query. Calls must follow token
    // order, as each changes the state.
    std::vector<double> kda_layer(size_t il, const std::vector<double> & x) {
        kda_state & st = kda[il];
        const char * conv[3] = {"ssm_conv1d_q.weight", "ssm_conv1d_k.weight", "ssm_conv1d_v.weight"};
        const char * proj[3] = {"attn_q.weight", "attn_k.weight", "attn_v.weight"};
        std::vector<double> qkv[3];
        for (int c = 0; c < 3; c++) {
            const std::vector<double> p = ref_matvec(w(il, proj[c]), x);
            const std::vector<float> & k = w(il, conv[c]);
            qkv[c].resize(DH);
            for (size_t ch = 0; ch < DH; ch++) {
                // The last kernel weight belongs to the current token and the earlier ones to the
                // tail, oldest first. With KC = 3, weight 0 meets the input two tokens back and
                // weight 1 the previous one.
                double acc = k[ch * KC + KC - 1] * p[ch];
                for (size_t j = 0; j + 1 < KC; j++) {
                    acc += k[ch * KC + j] * st.tail[c][j][ch];
                }
                qkv[c][ch] = silu(acc);
            }
            // The tail moves on after the last channel has been computed, since the channels still
            // read the old entries. What is stored is the projection before convolution and SiLU.
            st.tail[c].erase(st.tail[c].begin());
            st.tail[c].push_back(p);
        }
        // Values, c = 2, keep their length. EPS under the root keeps an all-zero row from dividing
        // by zero.
        for (int c = 0; c < 2; c++) {   // q and k: unit rows per head
            for (size_t h = 0; h < H; h++) {
                double ss = 0.0;
                for (size_t j = 0; j < D; j++) {
                    ss += qkv[c][h * D + j] * qkv[c][h * D + j];
                }
                for (size_t j = 0; j < D; j++) {
                    qkv[c][h * D + j] /= std::sqrt(ss + EPS);
                }
            }
        }
        const std::vector<double> fa = ref_matvec(w(il, "ssm_f_a.weight"), x);
        const std::vector<double> bt = ref_matvec(w(il, "ssm_beta.weight"), x);
        const std::vector<double> ga = ref_matvec(w(il, "ssm_g_a.weight"), x);
        std::vector<double> o(DH);
        for (size_t h = 0; h < H; h++) {
            double * M = st.M.data() + h * D * D;
            const double beta = sigmoid(bt[h]);
            for (size_t n = 0; n < D; n++) {
                for (size_t j = 0; j < D; j++) {
                    // The sigmoid lies between 0 and 1 and LB is -3, so g stays between -3 and 0
                    // and the factor exp(g) between about 0.05 and 1. The state can shrink here
                    // but not grow.
                    const double g =
                        LB * sigmoid(w(il, "ssm_a")[h] * (fa[h * D + j] + w(il, "ssm_dt.bias")[h * D + j]));
                    // The fading comes before the write below, so the current token's own
                    // contribution enters at full strength. The factor depends on the key column
                    // j, not on the row n.
                    M[n * D + j] *= std::exp(g);
                }
            }
            const double * k = &qkv[1][h * D];
            const double * q = &qkv[0][h * D];
            for (size_t n = 0; n < D; n++) {
                double mk = 0.0;
                for (size_t j = 0; j < D; j++) {
                    mk += M[n * D + j] * k[j];
                }
                // Corrects row n towards the new value by the share beta of what the state already
                // gets wrong for this key. With beta 0.5, a value of 2 and a recalled 1, delta is
                // 0.5; for a key of unit length the row then recalls 1.5.
                const double delta = beta * (qkv[2][h * D + n] - mk);
                for (size_t j = 0; j < D; j++) {
                    // Updating in place is fine because mk for this row is already complete and
                    // the other rows don't read it.
                    M[n * D + j] += delta * k[j];
                }
            }
            std::vector<double> oh(D);
            for (size_t n = 0; n < D; n++) {
                for (size_t j = 0; j < D; j++) {
                    // Reads the state after the write, so a token can recall its own value.
                    oh[n] += M[n * D + j] * q[j];
                }
                oh[n] /= std::sqrt((double) D);
            }
            // The norm runs over one head at a time, with the same D weights for each head; the
            // output gate is applied after it, channel by channel.
            oh = ref_rms_norm(oh, w(il, "ssm_norm.weight"), EPS);
            for (size_t n = 0; n < D; n++) {
                o[h * D + n] = oh[n] * sigmoid(ga[h * D + n]);
            }
        }
        return ref_matvec(w(il, "attn_output.weight"), o);
    }

    // Handles one token against the cached ones. It caches compressed latents instead of full keys
    // and values, and rebuilds the keys from them per head when scoring.
    std::vector<double> mla_layer(size_t il, const std::vector<double> & x) {
        std::vector<double> q;
        if (s.r_q > 0) {
            q = ref_rms_norm(ref_matvec(w(il, "attn_q_a.weight"), x), w(il, "attn_q_a_norm.weight"), EPS);
            q = ref_matvec(w(il, "attn_q_b.weight"), q);
        } else {
            q = ref_matvec(w(il, "attn_q.weight"), x);
        }
        std::vector<double> kv = ref_matvec(w(il, "attn_kv_a_mqa.weight"), x);
        std::vector<double> c(kv.begin(), kv.begin() + RKV);
        std::vector<double> pe(kv.begin() + RKV, kv.end());
        c = ref_rms_norm(c, w(il, "attn_kv_a_norm.weight"), EPS);
        // Rotated at its own position before it is cached, so later tokens can use the stored
        // value directly.
        rope(pe.data(), pos);
        // Cached before scoring, so the token also attends to itself and T is at least 1. Later
        // tokens aren't cached yet, which makes the attention causal without a mask.
        c_cache[il].push_back(c);
        pe_cache[il].push_back(pe);
        const std::vector<double> gate = ref_matvec(w(il, "attn_gate.weight"), x);
        const std::vector<float> & kb = w(il, "attn_k_b.weight");
        const std::vector<float> & vb = w(il, "attn_v_b.weight");
        std::vector<double> o(VMLA * H);
        for (size_t h = 0; h < H; h++) {
            double * qh = q.data() + h * KMLA;
            // Just the last NROT values of the query head are rotated, matching the layout of the
            // keys: unrotated part first.
            rope(qh + NOPE, pos);
            // the key of position j: W_kb^T c_j on the no-rope part, the shared rotated part after it
            const size_t T = c_cache[il].size();
            std::vector<double> sc(T);
            double mx = -INFINITY;
            for (size_t j = 0; j < T; j++) {
                double d = 0.0;
                for (size_t i = 0; i < NOPE; i++) {
                    double k = 0.0;
                    for (size_t r = 0; r < RKV; r++) {
                        // Sums over the second dimension r, so the latent is multiplied by the
                        // transpose of the stored matrix.
                        k += kb[h * RKV * NOPE + r * NOPE + i] * c_cache[il][j][r];
                    }
                    d += qh[i] * k;
                }
                for (size_t i = 0; i < NROT; i++) {
                    d += qh[NOPE + i] * pe_cache[il][j][i];
                }
                sc[j] = d / std::sqrt((double) KMLA);
                mx = std::max(mx, sc[j]);
            }
            double sum = 0.0;
            for (double & z : sc) {
                // Subtracting the maximum makes the largest exponent 0, which rules out overflow
                // and leaves the normalised weights unchanged.
                z = std::exp(z - mx);
                sum += z;
            }
            std::vector<double> lat(RKV, 0.0);
            for (size_t j = 0; j < T; j++) {
                for (size_t r = 0; r < RKV; r++) {
                    // The latents are averaged first and projected to values afterwards. The
                    // projection is linear, so this equals averaging projected values but needs
                    // one product per head.
                    lat[r] += sc[j] / sum * c_cache[il][j][r];
                }
            }
            for (size_t d = 0; d < VMLA; d++) {
                double v = 0.0;
                for (size_t r = 0; r < RKV; r++) {
                    v += vb[h * VMLA * RKV + d * RKV + r] * lat[r];
                }
                o[h * VMLA + d] = v * sigmoid(gate[h]);
            }
        }
        return ref_matvec(w(il, "attn_output.weight"), o);
    }

    static std::vector<double> glu(const std::vector<double> & g, const std::vector<double> & u) {
        std::vector<double> m(g.size());
        for (size_t i = 0; i < g.size(); i++) {
            m[i] = silu(g[i]) * u[i];
        }
        return m;
    }

    // Block 0 is dense; the others add a shared expert to the chosen XU experts. It keeps no state
    // between tokens.
    std::vector<double> ffn(size_t il, const std::vector<double> & x) const {
        if (il == 0) {
            return ref_matvec(w(il, "ffn_down.weight"),
                              glu(ref_matvec(w(il, "ffn_gate.weight"), x), ref_matvec(w(il, "ffn_up.weight"), x)));
        }
        const std::vector<double> logits = ref_matvec(w(il, "ffn_gate_inp.weight"), x);
        std::vector<double> prob(X), sel(X);
        for (size_t e = 0; e < X; e++) {
            prob[e] = sigmoid(logits[e]);
            // The bias affects which experts are chosen, not how much they count: the mixing
            // weights below use prob without it.
            sel[e] = prob[e] + w(il, "exp_probs_b.bias")[e];
        }
        std::vector<size_t> order(X);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sel[a] > sel[b]; });
        double sum = 0.0;
        for (size_t k = 0; k < XU; k++) {
            // The chosen probabilities are normalised among themselves and then scaled. With 0.6
            // and 0.2 the shares are 0.75 and 0.25, and WSCALE = 2 turns them into 1.5 and 0.5.
            sum += prob[order[k]];
        }
        // The shared expert goes in unweighted; neither the router nor WSCALE applies to it.
        std::vector<double> y =
            ref_matvec(w(il, "ffn_down_shexp.weight"),
                       glu(ref_matvec(w(il, "ffn_gate_shexp.weight"), x), ref_matvec(w(il, "ffn_up_shexp.weight"), x)));
        for (size_t k = 0; k < XU; k++) {
            const size_t e = order[k];
            const std::vector<double> m =
                glu(slab(w(il, "ffn_gate_exps.weight"), e, FE, x), slab(w(il, "ffn_up_exps.weight"), e, FE, x));
            const std::vector<double> d = slab(w(il, "ffn_down_exps.weight"), e, E, m);
            for (size_t i = 0; i < E; i++) {
                y[i] += d[i] * prob[e] / sum * WSCALE;
            }
        }
        return y;
    }

    // One layer's block on its input row.
    std::vector<double> layer(size_t il, const std::vector<double> & in, bool kda_kind) {
        // The norm applies to the branch input, while the sum below adds the raw row. The
        // feed-forward part repeats the pattern on the attention result.
        const std::vector<double> h = ref_rms_norm(in, w(il, "attn_norm.weight"), EPS);
        // The caller passes the kind because a next-n block lies past the end of kv_heads and
        // can't be looked up there.
        std::vector<double> a = kda_kind ? kda_layer(il, h) : mla_layer(il, h);
        for (size_t i = 0; i < E; i++) {
            a[i] += in[i];
        }
        std::vector<double> y = ffn(il, ref_rms_norm(a, w(il, "ffn_norm.weight"), EPS));
        for (size_t i = 0; i < E; i++) {
            y[i] += a[i];
        }
        return y;
    }

    // The next token's logits; `h_out` gets the normed trunk state.
    std::vector<double> step(int32_t token, std::vector<double> * h_out = nullptr) {
        const std::vector<float> & te = f.at("token_embd.weight");
        // The embedding table is stored row after row, so a token's vector is the E values from
        // token * E on.
        std::vector<double> x(te.begin() + (long) (token * E), te.begin() + (long) ((token + 1) * E));
        for (size_t il = 0; il < s.n_layer(); il++) {
            x = layer(il, x, s.kv_heads[il] == 0);
        }
        x = ref_rms_norm(x, f.at("output_norm.weight"), EPS);
        if (h_out != nullptr) {
            *h_out = x;
        }
        pos++;
        return ref_matvec(f.at("output.weight"), x);
    }

    // The next-n head on a token with the trunk's state of the token before it.
    std::vector<double> head_step(int32_t token, const std::vector<float> & h) {
        const size_t b = s.n_layer();
        const std::vector<float> & te = f.at("token_embd.weight");
        const std::vector<double> e(te.begin() + (long) (token * E), te.begin() + (long) ((token + 1) * E));
        // The embedding half comes first and the trunk state second; eh_proj was written for 2 * E
        // inputs, and swapping the halves would give them the wrong weights.
        std::vector<double> cat = ref_rms_norm(e, w(b, "nextn.enorm.weight"), EPS);
        const std::vector<double> hn =
            ref_rms_norm(std::vector<double>(h.begin(), h.end()), w(b, "nextn.hnorm.weight"), EPS);
        cat.insert(cat.end(), hn.begin(), hn.end());
        std::vector<double> x = layer(b, ref_matvec(w(b, "nextn.eh_proj.weight"), cat), false);
        x = ref_rms_norm(x, w(b, "layer_output_norm.weight"), EPS);
        // The head advances the same counter as step, so a run that compares the head alone needs
        // a fresh object whose positions start at 0.
        pos++;
        return ref_matvec(f.at("output.weight"), x);
    }
};

std::vector<std::vector<double>> ref_logits(const b3_spec & s, const arch_fixture & f,
                                            const std::vector<int32_t> & tokens) {
    // A new reference per call starts with empty caches and zero states, so results don't depend
    // on earlier calls.
    b3_reference r(s, f);
    std::vector<std::vector<double>> out;
    for (int32_t t : tokens) {
        out.push_back(r.step(t));
    }
    return out;
}

arch_context_ptr make_b3_context(tarn_model * model, uint32_t n_rs_seq = 0, arch_name_log * log = nullptr,
                                 int32_t ctx_type = TARN_CONTEXT_TYPE_DEFAULT) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    // The caches are kept in 32-bit floats so that rounding in a narrower type doesn't eat into
    // the tight tolerances of the comparisons.
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.n_rs_seq = n_rs_seq;
    p.ctx_type = ctx_type;
    if (log != nullptr) {
        p.cb_eval = arch_name_log::eval;
        // The context keeps a bare pointer to the log, so the log must outlive decoding with this
        // context.
        p.cb_eval_user_data = log;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Ids stay below V = 32, as they index the embedding table directly.
const std::vector<int32_t> TOKENS = {5, 17, 2, 29, 11, 0, 23, 8};

bool has_name_prefix(const arch_name_log & log, const std::string & prefix) {
    for (const std::string & n : log.names) {
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // test.
        if (n.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

}   // namespace

// KDA and gated latent-attention layers, dense and expert blocks: one micro-batch, two chunks and
// single tokens equal each other and the reference, with plain and low-rank queries.
TEST(ArchBailingMoe3, ReferenceAndBatchSplits) {
    model_dir dir;
    for (uint32_t r_q : {0u, 6u}) {
        SCOPED_TRACE(r_q);
        b3_spec s;
        s.r_q = r_q;
        const arch_fixture f = b3_file(s);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "b3-" + std::to_string(r_q));
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(model->hparams.is_recr(0));
        EXPECT_FALSE(model->hparams.is_recr(1));
        EXPECT_TRUE(model->hparams.kda_safe_gate);
        EXPECT_EQ(model->hparams.n_ff_shexp, FE);   // absent key: the expert width times one shared expert
        // The single query matrix should be loaded exactly when no low-rank form is written.
        EXPECT_EQ(model->layers[1].wq != nullptr, r_q == 0);
        std::vector<std::vector<float>> runs[3];
        // Each split adds up to the 8 tokens. Chunks of one token are shorter than the kernel of
        // 3, so the convolution must fetch its earlier inputs from the stored state.
        const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
        arch_name_log log;
        for (int k = 0; k < 3; k++) {
            // Tensor names are logged for the first run alone; they serve the name checks after
            // the loop.
            arch_context_ptr ctx = make_b3_context(model.get(), 0, k == 0 ? &log : nullptr);
            ASSERT_NE(ctx, nullptr);
            runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], V);
            ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
        }
        EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
        EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
        // The bound is wider than between runs, since here float results meet a double-precision
        // calculation.
        EXPECT_LT(max_abs_diff(runs[0], ref_logits(s, f, TOKENS)), 2e-4);
        EXPECT_EQ(has_name_prefix(log, "q_a-"), r_q != 0);
        EXPECT_TRUE(has_name_prefix(log, "kda_gate-0"));
        EXPECT_TRUE(has_name_prefix(log, "mla_out-1"));
    }
}

// With two rollback planes, dropping the last 2 of 5 tokens and feeding another equals a run that
// never saw them (the KDA states come back from the planes, the latent cache drops the rows).
TEST(ArchBailingMoe3, RollbackTwoTokens) {
    model_dir dir;
    const b3_spec s;
    const arch_fixture f = b3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "b3-rollback");
    ASSERT_NE(model, nullptr);
    arch_context_ptr ctx = make_b3_context(model.get(), 2);
    arch_context_ptr fresh = make_b3_context(model.get(), 2);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(fresh, nullptr);
    // Decodes positions 0 to 4. The two to be dropped lie inside the second chunk, so the state
    // after position 2 falls in the middle of a micro-batch.
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {2, 3}, V).size(), 5u);
    // Removes positions 3 to the end. Two tokens go, which is as many as the two planes allow for.
    ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(ctx.get()), 0, 3, -1));
    const std::vector<int32_t> next = {TOKENS[0], TOKENS[1], TOKENS[2], TOKENS[6]};
    // The new token is placed at position 3, the first one freed; the fresh context reaches the
    // same position by decoding all four tokens.
    const std::vector<std::vector<float>> got = decode_rows(ctx.get(), {TOKENS[6]}, {3}, {1}, V);
    const std::vector<std::vector<float>> all = decode_rows(fresh.get(), next, {}, {4}, V);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_LT(max_abs_diff(got, {all.back()}), 1e-4);
    EXPECT_LT(max_abs_diff(got, {ref_logits(s, f, next).back()}), 2e-4);
}

// The refusals at load, each with its message.
TEST(ArchBailingMoe3, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * label;
        b3_spec s;
        // A part of the expected error text, found by substring search, so the rest of the message
        // may change freely.
        const char * message;
    };
    std::vector<row> rows;
    rows.push_back({"unsafe gate", b3_spec(), "hparams.kda_safe_gate"});
    rows.back().s.safe_gate = 0;
    rows.push_back({"lower bound 0", b3_spec(), "hparams.kda_gate_lower_bound < 0.0f"});
    // With a bound of 0 the decay factor would be exp(0) = 1 for each gate value, so the state
    // could not fade; the loader demands a negative bound.
    rows.back().s.lower_bound = 0.0f;
    rows.push_back({"fused KDA projection", b3_spec(), "not a fused attn_qkv"});
    rows.back().s.fused_kda_qkv = true;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        std::string errors;
        EXPECT_EQ(load_arch_fixture_quiet(b3_file(r.s), dir, "b3-bad", &errors), nullptr);
        EXPECT_NE(errors.find(r.message), std::string::npos) << errors;
    }
    // an explicit safe gate loads
    b3_spec ok;
    ok.safe_gate = 1;
    EXPECT_NE(load_arch_fixture_quiet(b3_file(ok), dir, "b3-safe"), nullptr);
}

// The next-n head against the reference on the trunk's states; a file holding only the next-n
// layer still loads.
TEST(ArchBailingMoe3, NextnHead) {
    model_dir dir;
    b3_spec s;
    s.n_nextn = 1;
    const arch_fixture f = b3_file(s);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "b3-nextn", nullptr, true);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_layer_nextn, 1u);

    arch_context_ptr trunk = make_b3_context(model.get());
    ASSERT_NE(trunk, nullptr);
    // Requested before decoding, because the rows read back below are the trunk states that this
    // decode produces.
    tarn_set_embeddings_nextn(trunk.get(), true, false);
    const std::vector<std::vector<float>> logits = decode_rows(trunk.get(), TOKENS, {}, {8}, V);
    ASSERT_EQ(logits.size(), TOKENS.size());
    EXPECT_LT(max_abs_diff(logits, ref_logits(s, f, TOKENS)), 2e-4);
    std::vector<std::vector<float>> h;
    for (size_t t = 0; t < TOKENS.size(); t++) {
        const float * r = tarn_get_embeddings_nextn_ith(trunk.get(), (int32_t) t);
        ASSERT_NE(r, nullptr);
        // Copies the E floats out of the context, so the rows are independent of what the context
        // does later.
        h.emplace_back(r, r + E);
    }

    arch_context_ptr mtp = make_b3_context(model.get(), 0, nullptr, TARN_CONTEXT_TYPE_MTP);
    ASSERT_NE(mtp, nullptr);
    // Token t + 1 is paired with the trunk state of token t. Eight tokens give seven pairs: the
    // first token has no state before it and the last state has no token after it.
    const std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
    const std::vector<std::vector<float>> hin(h.begin(), h.end() - 1);
    const std::vector<std::vector<float>> got = decode_mtp_rows(mtp.get(), next, hin, V);
    ASSERT_EQ(got.size(), next.size());
    // A separate reference whose trunk is not run: the head gets the model's own trunk states, so
    // this compares the head alone, with its cache starting empty.
    b3_reference ref(s, f);
    std::vector<std::vector<double>> want;
    for (size_t t = 0; t < next.size(); t++) {
        want.push_back(ref.head_step(next[t], hin[t]));
    }
    EXPECT_LT(max_abs_diff(got, want), 2e-4);

    b3_spec only = s;
    only.nextn_only = true;
    EXPECT_NE(load_arch_fixture_quiet(b3_file(only), dir, "b3-only", nullptr, true), nullptr);
}

// The projections are plain products: a file that scales one of them gets a warning at load.
TEST(ArchBailingMoe3, PlainProductsWarnOfScales) {
    model_dir dir;
    const b3_spec s;
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled);
        arch_fixture f = b3_file(s);
        if (scaled) {
            // A scale tensor for a weight that is multiplied plainly. Loading must still succeed,
            // and the warning has to appear in this case and stay away in the other.
            add_arch_weight(f, "blk.1.attn_output.scale", {1}, 0.0f, 1.0f, 7);
        }
        std::string log;
        EXPECT_NE(load_arch_fixture_quiet(f, dir, "b3-scale", &log), nullptr);
        EXPECT_EQ(log.find("multiplies those weights without them") != std::string::npos, scaled);
    }
}
