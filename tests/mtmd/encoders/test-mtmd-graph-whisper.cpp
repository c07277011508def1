// The whisper-style audio encoders computed on the CPU against double-precision forward passes:
// every whole-clip type of mtmd_graph_whisper_enc, and voxtral_rt streamed chunk by chunk through a
// sub-context's encode against a model that keeps every past key and value and masks by the window.
#include "encoders/audio/mtmd-graph-whisper.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

using namespace small_audio_encoder;

const int64_t F = 40;   // hidden width of the projectors

// Takes its argument by value and moves it on, so a temporary passed in is not copied.
vecd gelu_erf(vecd x) { return proj_ref::map(std::move(x), proj_ref::gelu_erf); }

// The convolution over [L, IC] as the library computes it (columns in half precision) plus the
// per-channel bias: [OL, OC].
vecd conv(const projector_weights & W, const vecd & x, int64_t L, int64_t IC, const std::string & name, int s, int p) {
    // Both stem kernels are 3 wide with E output channels, so these are fixed here. The input is
    // rounded to half, and the output length is recovered from the size of the result instead of
    // being computed again.
    vecd y = proj_ref::conv_1d(half_rounded(x), L, IC, W.w(name + ".weight"), 3, E, s, p, 1);
    const vecd b = W.w(name + ".bias");
    const int64_t OL = (int64_t) y.size() / E;
    for (int64_t oc = 0; oc < E; ++oc) {
        for (int64_t o = 0; o < OL; ++o) {
            // The result is planar, all OL values of one channel together, so the bias index is
            // the outer loop. Callers transpose before treating positions as rows.
            y[(size_t) (oc * OL + o)] += b[(size_t) oc];
        }
    }
    return y;
}

// The bias is added when the file holds one. Tests therefore steer it through their tensors:
// erasing or leaving out a ".bias" changes the reference without any change here.
vecd linear(const projector_weights & W, const vecd & x, const std::string & name, int64_t in, int64_t out) {
    const vecd y = proj_ref::mul_mat(W.w(name + ".weight"), in, out, x);
    return W.has(name + ".bias") ? proj_ref::add_rows(y, W.w(name + ".bias")) : y;
}

// Normalises each row of K values by its root mean square and applies the named scale. There is no
// bias, which is what sets it apart from layer_normed.
vecd scaled(const vecd & x, int64_t K, const projector_weights & W, const std::string & w, double eps) {
    return proj_ref::mul_rows(proj_ref::rms_norm(x, K, eps), W.w(w));
}

vecd layer_normed(const projector_weights & W, const vecd & x, int64_t K, const std::string & n, double eps) {
    return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, K, eps), W.w(n + ".weight")),
                              W.w(n + ".bias"));
}

// Rows of `width` made of consecutive rows of x, zeros after the end.
vecd stacked(vecd x, int64_t width) {
    // The size is rounded up to whole rows. Stacking 11 rows of E by two gives 12 rows' worth of
    // values, so 6 rows of 2 * E, the last one half zeros.
    x.resize((x.size() + (size_t) width - 1) / (size_t) width * (size_t) width, 0.0);
    return x;
}

vecd silu(vecd x) { return proj_ref::map(std::move(x), proj_ref::silu); }

// One encoder type with what sets it apart. stack is applied by whisper_reference ahead of
// projector, so a type that has to do something before stacking keeps stack at 1 and stacks inside
// its own projector.
struct whisper_case {
    const char * type;
    bool pool;                                       // the layer loop averages frame pairs
    int stack;                                       // stacking before the projector
    std::function<void(projector_file &)> tensors;   // the projector's computing shapes
    std::function<vecd(const projector_weights &, const vecd &, int64_t)> projector;   // [E, T] -> [P, n]
};

// A projector tensor of the computing shape, f32 as the file's other matrices.
void set(projector_file & f, const std::string & name, std::vector<int64_t> ne) {
    f.add_tensor(name, NABLA_TYPE_F32, ne);
}

// The list is built on the first call and kept for the life of the program, so the returned
// reference stays valid.
const std::vector<whisper_case> & whisper_cases() {
    static const std::vector<whisper_case> cases = {
        {"ultravox", false, 2,
         [](projector_file & f) {
             set(f, "mm.a.norm_pre.weight", {2 * E});
             set(f, "mm.a.mlp.1.weight", {2 * E, 2 * F});
             set(f, "mm.a.norm_mid.weight", {F});
             set(f, "mm.a.mlp.2.weight", {F, P});
         },
         [](const projector_weights & W, const vecd & x, int64_t) {
             // x arrives already stacked in pairs, so a row is 2 * E wide and T counts stacked
             // rows.
             const int64_t T = (int64_t) x.size() / (2 * E);
             const vecd h = linear(W, scaled(x, 2 * E, W, "mm.a.norm_pre.weight", 1e-6), "mm.a.mlp.1", 2 * E, 2 * F);
             vecd g((size_t) (T * F));
             for (int64_t t = 0; t < T; ++t) {
                 for (int64_t i = 0; i < F; ++i) {
                     // The first matrix yields 2 * F values per row. The second half goes through
                     // SiLU and gates the first half; swapping the halves would give different
                     // numbers with the same shapes.
                     g[(size_t) (t * F + i)] =
                         proj_ref::silu(h[(size_t) (t * 2 * F + F + i)]) * h[(size_t) (t * 2 * F + i)];
                 }
             }
             return linear(W, scaled(g, F, W, "mm.a.norm_mid.weight", 1e-6), "mm.a.mlp.2", F, P);
         }},
        {"qwen2a", true, 1, [](projector_file &) {},
         [](const projector_weights & W, const vecd & x, int64_t) { return linear(W, x, "mm.a.fc", E, P); }},
        {"glma", false, 1,
         [](projector_file & f) {
             set(f, "mm.a.mlp.1.weight", {2 * E, F});
             set(f, "mm.a.mlp.1.bias", {F});
             set(f, "mm.a.mlp.2.weight", {F, P});
             set(f, "mm.a.mlp.2.bias", {P});
             set(f, "v.boi", {P});
             set(f, "v.eoi", {P});
         },
         [](const projector_weights & W, const vecd & x, int64_t) {
             // The normalisation spans single rows of E, so it has to run before stacking. This is
             // why the case declares stack 1 and pads and stacks here.
             vecd h = stacked(layer_normed(W, x, E, "mm.a.norm_pre", 1e-5), 2 * E);
             h = linear(W, gelu_erf(linear(W, h, "mm.a.mlp.1", 2 * E, F)), "mm.a.mlp.2", F, P);
             // One learned row goes before and one after the audio rows, so the output is two rows
             // longer: 24 frames make 12 positions, 6 stacked rows and 8 output rows.
             vecd out = W.w("v.boi");
             out.insert(out.end(), h.begin(), h.end());
             const vecd eoi = W.w("v.eoi");
             out.insert(out.end(), eoi.begin(), eoi.end());
             return out;
         }},
        {"higgs_audio", true, 1,
         [](projector_file & f) {
             // A depthwise kernel: the middle dimension is 1 because each of the E channels is
             // filtered by itself.
             f.add_tensor("a.downsample.conv.weight", NABLA_TYPE_F16, {3, 1, E});
             set(f, "mm.a.mlp.1.weight", {E, F});
             set(f, "mm.a.mlp.1.bias", {F});
             set(f, "mm.a.mlp.2.weight", {F, P});
             set(f, "mm.a.mlp.2.bias", {P});
         },
         [](const projector_weights & W, const vecd & x, int64_t) {
             // depthwise over time, stride 2, padding 1, columns in half precision
             const int64_t T = (int64_t) x.size() / E;
             // Input length plus two padding frames, minus the kernel, over the stride, plus one.
             // T = 6 gives 5 / 2 + 1 = 3 and T = 5 gives 4 / 2 + 1 = 3.
             const int64_t OL = (T + 2 - 3) / 2 + 1;
             const vecd k = W.w("a.downsample.conv.weight");
             const vecd b = W.w("a.downsample.conv.bias");
             vecd y((size_t) (OL * E), 0.0);
             for (int64_t e = 0; e < E; ++e) {
                 for (int64_t o = 0; o < OL; ++o) {
                     double acc = 0.0;
                     for (int64_t j = 0; j < 3; ++j) {
                         // Output 0 reads frames -1, 0 and 1. Frames outside the clip count as
                         // zeros, so they are skipped; with T = 5 the last output reads 3 and 4
                         // and skips 5.
                         const int64_t t = 2 * o - 1 + j;
                         if (t >= 0 && t < T) {
                             acc += k[(size_t) (e * 3 + j)] * half(x[(size_t) (t * E + e)]);
                         }
                     }
                     y[(size_t) (o * E + e)] = acc + b[(size_t) e];
                 }
             }
             // The activation between the two matrices is a plain ReLU, written as a lambda.
             const vecd h = proj_ref::map(linear(W, y, "mm.a.mlp.1", E, F), [](double v) { return std::max(v, 0.0); });
             return linear(W, h, "mm.a.mlp.2", F, P);
         }},
        {"voxtral", true, 2,
         [](projector_file & f) {
             set(f, "mm.a.mlp.1.weight", {2 * E, F});
             set(f, "mm.a.mlp.2.weight", {F, P});
         },
         [](const projector_weights & W, const vecd & x, int64_t) {
             // Rows reach this point pooled and then stacked in pairs, so each one covers four
             // encoder positions. Neither matrix is given a bias.
             return linear(W, gelu_erf(linear(W, x, "mm.a.mlp.1", 2 * E, F)), "mm.a.mlp.2", F, P);
         }},
        {"meralion", false, 2,
         [](projector_file & f) {
             set(f, "mm.a.norm_pre.weight", {2 * E});
             set(f, "mm.a.norm_pre.bias", {2 * E});
             set(f, "mm.a.mlp.0.weight", {2 * E, F});
             set(f, "mm.a.mlp.0.bias", {F});
             set(f, "mm.a.mlp.1.weight", {F, F});
             set(f, "mm.a.mlp.1.bias", {F});
             set(f, "mm.a.mlp.2.weight", {F, F});
             set(f, "mm.a.mlp.2.bias", {F});
             set(f, "mm.a.mlp.3.weight", {F, P});
             set(f, "mm.a.mlp.3.bias", {P});
         },
         [](const projector_weights & W, const vecd & x, int64_t) {
             // Here the normalisation spans the stacked row of 2 * E, the reverse of the order
             // glma uses.
             const vecd t = layer_normed(W, x, 2 * E, "mm.a.norm_pre", 1e-5);
             const vecd h = silu(linear(W, t, "mm.a.mlp.0", 2 * E, F));
             vecd a = silu(linear(W, h, "mm.a.mlp.1", F, F));
             const vecd b = linear(W, h, "mm.a.mlp.2", F, F);
             // Two branches start from the same h and are multiplied value by value. SiLU is
             // applied to a alone; b stays linear.
             for (size_t i = 0; i < a.size(); ++i) {
                 a[i] *= b[i];
             }
             return linear(W, a, "mm.a.mlp.3", F, P);
         }},
        {"musicflamingo", true, 1,
         [](projector_file & f) {
             set(f, "mm.a.mlp.1.weight", {E, F});
             set(f, "mm.a.mlp.1.bias", {F});
             set(f, "mm.a.mlp.2.weight", {F, P});
             set(f, "mm.a.mlp.2.bias", {P});
         },
         [](const projector_weights & W, const vecd & x, int64_t) {
             return linear(W, gelu_erf(linear(W, x, "mm.a.mlp.1", E, F)), "mm.a.mlp.2", F, P);
         }},
    };
    return cases;
}

// The stem kernels in half precision, no key biases; the whisper stem reads them so.
void whisper_stem(projector_file & f, const projector_dims & d) {
    // Call this after add_model, as it replaces the stem kernels and erases key biases that the
    // fixture wrote.
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, M, E});
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F16, {3, E, E});
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        f.erase_tensor("a.blk." + std::to_string(il) + ".attn_k.bias");
    }
}

// Runs stem, positions, transformer layers, optional stacking and projector in that order. raw is
// planar, n_frames values for each of M mel bins, as conv expects.
vecd whisper_reference(const projector_weights & W, const whisper_case & c, const vecd & raw, int64_t n_frames) {
    // This is the length the stride-2 convolution yields with padding 1, (n - 1) / 2 + 1 in whole
    // numbers: 24 and 23 frames give 12 positions, 22 give 11.
    const int64_t n_pos = (n_frames + 1) / 2;
    vecd x = gelu_erf(conv(W, raw, n_frames, M, "a.conv1d.1", 1, 1));
    x = gelu_erf(conv(W, x, n_frames, E, "a.conv1d.2", 2, 1));
    x = transpose(x, n_pos, E);
    const vecd table = W.w("a.position_embd.weight");
    // The loop runs over x and not over the table, which may hold more rows than the clip needs;
    // just the leading rows are added.
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] += table[i];
    }
    vit_case vc{c.type, c.type, false, (int) H, 0, false, NORM_TYPE_NORMAL, FFN_GELU_ERF, false};
    vc.audio = true;
    // Pooling is done inside vit_reference, so the row count may shrink there. The code after it
    // works from x.size() for that reason.
    vc.pool_pairs = c.pool;
    x = vit_reference(W, vc, dims(), x, n_pos);
    if (c.stack > 1) {
        x = stacked(x, c.stack * E);
    }
    return c.projector(W, x, n_pos);
}

// The values depend on the seed alone for a given length, so two streams given the same seeds see
// the same audio.
std::vector<float> mel_frames(int64_t n_frames, uint64_t seed) {
    return random_uniform((size_t) (n_frames * M), -1.0f, 1.0f, seed);
}

// Frames go in as the width and mel bins as the height, matching the planar order of mel_frames.
mtmd_image_f32_batch audio_batch(const std::vector<float> & frames, int64_t n_frames) {
    mtmd_image_f32_batch b;
    b.is_audio = true;
    mtmd_image_f32 e;
    e.size_x = (int32_t) n_frames;
    e.size_y = (int32_t) M;
    e.buf = frames;
    b.entries.push_back(e);
    return b;
}

TEST(WhisperEncoder, EveryTypeMatchesTheDoubleForwardPass) {
    for (const whisper_case & c : whisper_cases()) {
        // The lengths cover an even count, an odd count that rounds up to the same 12 positions,
        // and one that gives 11 positions, so that pairing meets an odd row count.
        for (const int64_t n_frames : {24, 23, 22}) {
            SCOPED_TRACE(testing::Message() << c.type << ", " << n_frames << " frames");
            projector_file f(31);
            f.add_model(projector_fixture_audio_type(c.type), dims());
            // The key is written as at least 2, because glma stacks by two although its case says
            // 1.
            f.set_u32("clip.audio.projector.stack_factor", (uint32_t) std::max(c.stack, 2));
            whisper_stem(f, dims());
            // The case's tensors go in last so that their shapes win over the fixture's for the
            // same names.
            c.tensors(f);
            projector_weights W(std::move(f));
            projector_graph_env env(W.model(), 0);
            const std::vector<float> raw = mel_frames(n_frames, 5);
            const mtmd_image_f32_batch batch = audio_batch(raw, n_frames);
            const std::vector<float> got = env.run_model(batch, {{"inp_raw", raw}});
            const vecd want = whisper_reference(W, c, proj_ref::to_double(raw), n_frames);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(env.out_ne()[0], P);
            // encode reads as many rows as the projector announces
            EXPECT_EQ(env.out_ne()[1], mtmd_model_n_output_tokens(W.model(), batch.entries[0]));
            // Guards the relative error: a reference of nearly zero output would make the next
            // check say little.
            EXPECT_GT(max_magnitude(want), 0.1);
            EXPECT_LT(rel_err(got, want), 1e-4);
            const std::vector<std::string> & names = env.node_names();
            EXPECT_NE(std::find(names.begin(), names.end(), "projected"), names.end());
        }
    }
}

// A clip longer than the file's position table refuses the weights, naming the table, instead of
// reading rows past its end.
TEST(WhisperEncoder, AClipLongerThanThePositionTableIsRefused) {
    projector_file f(31);
    f.add_model(projector_fixture_audio_type("qwen2a"), dims());
    whisper_stem(f, dims());
    projector_weights W(std::move(f));
    projector_graph_env env(W.model(), 0);
    // 64 stored positions hold 128 frames
    const std::vector<float> raw = mel_frames(129, 5);
    // 129 frames need (129 + 1) / 2 = 65 rows, one more than the table holds. Reaching the line
    // after run_model means nothing was thrown, which has to count as a failure.
    try {
        env.run_model(audio_batch(raw, 129), {{"inp_raw", raw}});
        ADD_FAILURE() << "129 frames were encoded over 64 positions";
    } catch (const mtmd_shape_error & e) {
        // The message is checked in two pieces, so the printed shape between them is left open.
        EXPECT_NE(std::string(e.what()).find("projector tensor a.position_embd.weight has shape "), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("which does not fit the graph's need of 65 rows"), std::string::npos)
            << e.what();
    }
}

//
// voxtral_rt
//

const int64_t HKV = 2;     // key/value heads
// With 4 new positions per chunk the ring has 10 cells, and three chunks make 12 positions, enough
// to wrap it. N_NEW has to stay a multiple of STACK, or the encoder stops.
const int64_t WIN = 6;     // attention window
const int64_t N_NEW = 4;   // positions per chunk
const int64_t STACK = 2;

// Keys and values get HKV heads while queries keep H, so these matrices replace the fixture's
// wider ones. The gate matrix is added for the gated feed-forward step, and the projector's
// matrices are written without biases.
projector_file voxtral_rt_file() {
    projector_file f(47);
    const projector_dims d = dims();
    f.add_model(projector_fixture_audio_type("voxtral_rt"), d);
    f.set_u32("clip.audio.attention.head_count_kv", (uint32_t) HKV);
    f.set_u32("clip.audio.window_size", (uint32_t) WIN);
    f.set_u32("clip.audio.projector.stack_factor", (uint32_t) STACK);
    whisper_stem(f, d);
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        const std::string b = "a.blk." + std::to_string(il) + ".";
        f.add_tensor(b + "attn_k.weight", NABLA_TYPE_F32, {E, HKV * DH});
        f.add_tensor(b + "attn_v.weight", NABLA_TYPE_F32, {E, HKV * DH});
        f.add_tensor(b + "attn_v.bias", NABLA_TYPE_F32, {HKV * DH});
        f.add_tensor(b + "ffn_gate.weight", NABLA_TYPE_F32, {E, FF});
    }
    f.add_tensor("mm.a.mlp.1.weight", NABLA_TYPE_F32, {STACK * E, F});
    f.add_tensor("mm.a.mlp.2.weight", NABLA_TYPE_F32, {F, P});
    return f;
}

// A stream in double precision that keeps every key and value it has seen (rounded to half, as
// the ring stores them) with its position, and lets each position see the window before it.
struct voxtral_rt_reference {
    // Held by reference, so the weights must outlive this object.
    const projector_weights & W;
    // Rows are appended in stream order and never dropped, so row j belongs to position j. The
    // mask relies on that.
    std::vector<vecd> keys;   // per layer, [HKV*DH] per past position
    std::vector<vecd> values;
    // The last output of the first convolution from the previous chunk. Zeros at the start of a
    // stream act as padding on the left.
    vecd stem_tail = vecd((size_t) E, 0.0);
    int32_t n_past = 0;

    explicit voxtral_rt_reference(const projector_weights & w) : W(w), keys(2), values(2) {}

    // Encodes one chunk and moves the stream forward. Chunks must be passed in order, since each
    // call reads the tail, the caches and the position count left by the one before.
    vecd chunk(const vecd & raw, int64_t n_frames) {
        const double eps = 1e-5;
        // Two frames are lost to the unpadded first convolution and the rest are halved by the
        // second: 10 frames give G = 8 and n_new = 4.
        const int64_t n_new = (n_frames - 2) / 2;
        const int64_t G = n_frames - 2;
        const vecd g = gelu_erf(conv(W, raw, n_frames, M, "a.conv1d.1", 1, 0));
        // The saved tail is put in front of the 8 new values of each channel, making 9. A kernel
        // of 3 with stride 2 and no padding then gives (9 - 3) / 2 + 1 = 4 outputs, one per new
        // position.
        vecd h((size_t) ((2 * n_new + 1) * E));
        for (int64_t e = 0; e < E; ++e) {
            h[(size_t) (e * (2 * n_new + 1))] = stem_tail[(size_t) e];
            for (int64_t t = 0; t < 2 * n_new; ++t) {
                h[(size_t) (e * (2 * n_new + 1) + 1 + t)] = g[(size_t) (e * G + t)];
            }
        }
        vecd next_tail((size_t) E);
        for (int64_t e = 0; e < E; ++e) {
            next_tail[(size_t) e] = g[(size_t) (e * G + 2 * n_new - 1)];
        }
        vecd x = transpose(gelu_erf(conv(W, h, 2 * n_new + 1, E, "a.conv1d.2", 2, 0)), n_new, E);

        std::vector<int32_t> pos((size_t) n_new);
        for (int64_t i = 0; i < n_new; ++i) {
            // Positions count from the start of the stream, so the second chunk gets 4 to 7. Keys
            // cached earlier keep a valid rotation because of this.
            pos[(size_t) i] = n_past + (int32_t) i;
        }
        const int64_t n_kv = n_past + n_new;
        vecd mask((size_t) (n_new * n_kv), -INFINITY);
        for (int64_t i = 0; i < n_new; ++i) {
            for (int64_t j = 0; j < n_kv; ++j) {
                // A position sees itself and the WIN - 1 positions before it: position 9 sees 4 to
                // 9. The mask is added to the scores, so minus infinity removes a key and 0 keeps
                // it.
                if (j <= pos[(size_t) i] && pos[(size_t) i] - WIN < j) {
                    mask[(size_t) (i * n_kv + j)] = 0.0;
                }
            }
        }
        for (int il = 0; il < 2; ++il) {
            const std::string b = "a.blk." + std::to_string(il) + ".";
            const vecd cur = scaled(x, E, W, b + "ln1.weight", eps);
            vecd q = linear(W, cur, b + "attn_q", E, E);
            vecd k = proj_ref::mul_mat(W.w(b + "attn_k.weight"), E, HKV * DH, cur);
            const vecd v = linear(W, cur, b + "attn_v", E, HKV * DH);
            q = proj_ref::rope(q, DH, H, n_new, pos, DH, proj_ref::ROPE_NORMAL, 1e6, 1.0);
            k = proj_ref::rope(k, DH, HKV, n_new, pos, DH, proj_ref::ROPE_NORMAL, 1e6, 1.0);
            // Rounding comes after the rotation, because the rotated keys are what the cache
            // holds. The reference loses the same bits this way.
            const vecd kh = half_rounded(k);
            const vecd vh = half_rounded(v);
            // The new rows are appended before attention is computed, so the chunk also attends to
            // itself and the cache has the n_kv rows the mask was made for.
            keys[(size_t) il].insert(keys[(size_t) il].end(), kh.begin(), kh.end());
            values[(size_t) il].insert(values[(size_t) il].end(), vh.begin(), vh.end());
            vecd attn = proj_ref::attention(q, keys[(size_t) il], values[(size_t) il], DH, H, HKV, n_new, n_kv, mask,
                                            1.0 / std::sqrt((double) DH), {});
            attn = linear(W, attn, b + "attn_out", E, E);
            const vecd ffn_inp = proj_ref::add(attn, x);
            const vecd hn = scaled(ffn_inp, E, W, b + "ln2.weight", eps);
            vecd up = proj_ref::mul_mat(W.w(b + "ffn_up.weight"), E, FF, hn);
            const vecd gate = proj_ref::mul_mat(W.w(b + "ffn_gate.weight"), E, FF, hn);
            // The gate goes through SiLU and scales the widened values before they are brought
            // back to E.
            for (size_t i = 0; i < up.size(); ++i) {
                up[i] *= proj_ref::silu(gate[i]);
            }
            x = proj_ref::add(ffn_inp, linear(W, up, b + "ffn_down", FF, E));
        }
        // Normalised first and stacked after, so 4 positions of E become 2 rows of 2 * E.
        x = stacked(scaled(x, E, W, "a.post_ln.weight", eps), STACK * E);
        x = gelu_erf(proj_ref::mul_mat(W.w("mm.a.mlp.1.weight"), STACK * E, F, x));
        // The stream's tail and position count are replaced once everything that uses the old ones
        // is done.
        stem_tail = next_tail;
        n_past += (int32_t) n_new;
        return proj_ref::mul_mat(W.w("mm.a.mlp.2.weight"), F, P, x);
    }
};

// The members are built in the order written: backends reads the node limit from W, and sc is made
// last from both. Destruction runs the other way, so the sub-context goes before what it was built
// on.
struct voxtral_rt_env {
    projector_weights W{voxtral_rt_file()};
    mtmd_backends backends{nullptr, 1, (size_t) W.model().max_graph_nodes};
    std::unique_ptr<mtmd_subctx> sc;

    explicit voxtral_rt_env(int flash_attn) {
        mtmd_subctx_params p;
        p.flash_attn_type = flash_attn;
        sc = std::make_unique<mtmd_subctx>(W.model(), backends, p);
    }

    bool encode(const std::vector<float> & raw, mtmd_subctx_enc_state * st, std::vector<float> & out) {
        mtmd_image_f32_batch batch = audio_batch(raw, (int64_t) raw.size() / M);
        // The output is sized in advance for one full chunk, 4 / 2 = 2 rows of P values. params
        // holds pointers to locals of this function, which live until the encode call returns.
        out.assign((size_t) (P * N_NEW / STACK), 0.0f);
        mtmd_encode_params params;
        params.n_threads = 2;
        params.imgs = &batch;
        params.out_embd = &out;
        params.enc_state = st;
        return sc->encode(params);
    }
};

// The state's caches as bytes.
std::vector<uint8_t> cache_bytes(const mtmd_subctx_enc_state & st) {
    // Keys and then values of each layer, joined into one array so that two snapshots can be
    // compared at once.
    std::vector<uint8_t> out;
    for (size_t il = 0; il < st.k.size(); ++il) {
        for (const nabla_tensor * t : {st.k[il], st.v[il]}) {
            const size_t n = out.size();
            // The old size is kept as the write offset, and data() is read again after the resize,
            // which may have moved the buffer.
            out.resize(n + nabla_nbytes(t));
            nabla_backend_tensor_get(t, out.data() + n, 0, nabla_nbytes(t));
        }
    }
    return out;
}

TEST(VoxtralRtEncoder, ThreeStreamedChunksMatchAReferenceKeepingEveryPosition) {
    for (const int flash : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "flash attention " << flash);
        voxtral_rt_env env(flash);
        std::unique_ptr<mtmd_subctx_enc_state> st = env.sc->enc_state_init((int32_t) N_NEW);
        ASSERT_TRUE(st != nullptr);
        // The ring holds the chunk plus the window. For positions 8 to 11 the oldest one needed is
        // 3, and the 10 cells then hold 2 to 11, so nothing still visible is overwritten.
        ASSERT_EQ(st->n_slots, N_NEW + WIN);
        voxtral_rt_reference ref(env.W);
        for (int chunk = 0; chunk < 3; ++chunk) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk);
            // Ten frames for four positions: two per position and two for the first convolution's
            // edges.
            const int64_t n_frames = 2 * N_NEW + 2;
            const std::vector<float> raw = mel_frames(n_frames, 100 + (uint64_t) chunk);
            std::vector<float> got;
            ASSERT_TRUE(env.encode(raw, st.get(), got));
            const vecd want = ref.chunk(proj_ref::to_double(raw), n_frames);
            ASSERT_EQ(got.size(), want.size());
            // flash attention rounds the queries' products through half precision
            EXPECT_GT(max_magnitude(want), 0.1);
            EXPECT_LT(rel_err(got, want), flash ? 2e-3 : 1e-4);
            EXPECT_EQ(st->n_past, ref.n_past);
            ASSERT_EQ(st->stem_tail.size(), (size_t) E);
            // The tail is checked as well, since a wrong one would show up in the output no sooner
            // than the next chunk.
            EXPECT_LT(rel_err(st->stem_tail, ref.stem_tail), 1e-5);
        }
        // the third chunk wrapped: positions 8 .. 11 in cells 8, 9, 0, 1
        EXPECT_EQ(st->cell_pos, (std::vector<int32_t>{10, 11, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
}

// The graph is built with a null state and inspected without being computed. The caches and the
// mask must have their full sizes even so.
TEST(VoxtralRtEncoder, WithoutAStateTheGraphHoldsTheChunkAndTheWindow) {
    voxtral_rt_env env(0);
    const int64_t n_frames = 2 * N_NEW + 2;
    const mtmd_image_f32_batch batch = audio_batch(mel_frames(n_frames, 3), n_frames);
    std::unique_ptr<mtmd_graph> g = mtmd_build_graph(*env.sc, batch, nullptr);
    nabla_cgraph * gf = g->build();
    for (const char * name : {"cache_k-0", "cache_v-1"}) {
        const nabla_tensor * t = nabla_graph_get_tensor(gf, name);
        ASSERT_TRUE(t != nullptr) << name;
        EXPECT_EQ(t->ne[0], HKV * DH);
        EXPECT_EQ(t->ne[1], N_NEW + WIN);
    }
    const nabla_tensor * mask = nabla_graph_get_tensor(gf, "attn_mask");
    ASSERT_TRUE(mask != nullptr);
    // Keys run along the first dimension and queries along the second, so the mask is 10 by 4.
    EXPECT_EQ(mask->ne[0], N_NEW + WIN);
    EXPECT_EQ(mask->ne[1], N_NEW);
    const nabla_tensor * out = nabla_graph_get_tensor(gf, "projected");
    ASSERT_TRUE(out != nullptr);
    EXPECT_EQ(out->ne[0], P);
    EXPECT_EQ(out->ne[1], N_NEW / STACK);
}

// A missing state is reported by a false return, not by stopping the process.
TEST(VoxtralRtEncoder, WithoutAStateEncodeIsRefused) {
    voxtral_rt_env env(0);
    std::vector<float> out;
    EXPECT_FALSE(env.encode(mel_frames(2 * N_NEW + 2, 3), nullptr, out));
}

// Counts the callback's calls and asks for a stop on call number limit. The default limit is far
// above what these graphs reach, so the same object first counts and later stops.
struct abort_after {
    int calls = 0;
    int limit = 1 << 30;
    static bool cb(void * data) {
        abort_after * a = (abort_after *) data;
        return ++a->calls >= a->limit;
    }
};

TEST(VoxtralRtEncoder, AFailedComputeLeavesTheStateAsItWas) {
    voxtral_rt_env env(0);
    std::unique_ptr<mtmd_subctx_enc_state> st = env.sc->enc_state_init((int32_t) N_NEW);
    ASSERT_TRUE(st != nullptr);
    abort_after count;
    // The backend keeps the address of count, so it has to stay alive during the encodes that
    // follow.
    nabla_backend_set_abort_callback(env.backends.backend_cpu, abort_after::cb, &count);
    const int64_t n_frames = 2 * N_NEW + 2;
    std::vector<float> out;
    // three chunks fill the ring and wrap it; the fourth overwrites cells holding positions
    for (int chunk = 0; chunk < 3; ++chunk) {
        ASSERT_TRUE(env.encode(mel_frames(n_frames, 100 + (uint64_t) chunk), st.get(), out));
    }
    // The chunks have the same shape, so a third of the calls belongs to one chunk.
    const int n_nodes = count.calls / 3;
    const std::vector<uint8_t> caches = cache_bytes(*st);
    const std::vector<int32_t> cells = st->cell_pos;
    const std::vector<float> tail = st->stem_tail;
    const int32_t n_past = st->n_past;

    // stopped after the last node: every cache write has happened
    count.calls = 0;
    // calls restarts at 0, so the stop comes on the last call that a full chunk makes.
    count.limit = n_nodes;
    EXPECT_FALSE(env.encode(mel_frames(n_frames, 200), st.get(), out));
    EXPECT_EQ(st->n_past, n_past);
    EXPECT_EQ(st->cell_pos, cells);
    EXPECT_EQ(st->stem_tail, tail);
    // The caches are compared byte for byte, because matching positions alone would not show that
    // a cell's contents had been overwritten.
    EXPECT_EQ(cache_bytes(*st), caches);

    // and the stream goes on from there as if the failed step had not been tried
    count.limit = 1 << 30;
    // A second stream sees the same three chunks and then goes straight to seed 300, without the
    // failed step of seed 200.
    voxtral_rt_env fresh(0);
    std::unique_ptr<mtmd_subctx_enc_state> st2 = fresh.sc->enc_state_init((int32_t) N_NEW);
    std::vector<float> want;
    for (int chunk = 0; chunk < 3; ++chunk) {
        ASSERT_TRUE(fresh.encode(mel_frames(n_frames, 100 + (uint64_t) chunk), st2.get(), want));
    }
    ASSERT_TRUE(fresh.encode(mel_frames(n_frames, 300), st2.get(), want));
    ASSERT_TRUE(env.encode(mel_frames(n_frames, 300), st.get(), out));
    // Exact equality is meant: both streams run the same computation on the same input, so a
    // difference would come from something the failed step left behind.
    EXPECT_EQ(out, want);
}

// 8 frames give (8 - 2) / 2 = 3 positions, which do not fill whole rows of two. The encoder stops
// here, whereas the whole-clip encoders pad the last row with zeros.
TEST(VoxtralRtEncoderDeath, AChunkNotAMultipleOfTheStackStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    voxtral_rt_env env(0);
    std::unique_ptr<mtmd_subctx_enc_state> st = env.sc->enc_state_init((int32_t) N_NEW);
    std::vector<float> out;
    // 3 new positions with a stack of 2
    EXPECT_DEATH(env.encode(mel_frames(8, 3), st.get(), out), "n_new > 0 && n_new % stack == 0");
}

}   // namespace
