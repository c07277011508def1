// voxcpm2's generator graphs on a hand-made model against float64 references written out here: the
// flow schedule and time embedding, the guided flow (its step count, guidance scale 1), the local
// encoder's independent patches, the residual input, the streaming AudioVAE decoder (one call or
// several), its state layout, and the AudioVAE encoder.
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "voxcpm2-gen-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vec = std::vector<double>;
constexpr double k_pi = 3.14159265358979323846;

//
// float64 reference
//

struct ref_model {
    // Both members are references, so the weights and dimensions must outlive the reference model.
    const voxcpm2_host & h;
    const voxcpm2_dims & d;

    double w(const std::string & n, size_t i) const { return (double) h.at(n)[i]; }
    // y = W x + b for W stored (in, out).
    vec linear(const std::string & p, const vec & x, bool bias = true) const {
        // The output width is not passed but follows from the sizes: a weight of 64 * 256 values
        // applied to 64 inputs gives 256 outputs. Passing bias = false skips the lookup of a bias
        // tensor.
        const std::vector<float> & W = h.at(p + ".weight");
        const size_t in = x.size();
        const size_t out = W.size() / in;
        vec y(out, 0.0);
        for (size_t o = 0; o < out; ++o) {
            double acc = bias ? (double) h.at(p + ".bias")[o] : 0.0;
            for (size_t i = 0; i < in; ++i) {
                acc += (double) W[o * in + i] * x[i];
            }
            y[o] = acc;
        }
        return y;
    }
    vec rms(const vec & x, const std::string & wn) const {
        double ss = 0.0;
        for (double v : x) {
            ss += v * v;
        }
        // The row is divided by its root mean square without subtracting a mean. The 1e-5 under
        // the root keeps an all-zero row at zero instead of dividing by zero.
        const double r = 1.0 / std::sqrt(ss / (double) x.size() + 1e-5);
        vec y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            y[i] = x[i] * r * w(wn, i);
        }
        return y;
    }
    // Neox rotation of each 128-value head of v at position p, the frequencies divided by the
    // stored factors.
    void rope(vec & v, int p) const {
        // Value i of a head is paired with value i + 64 and the pair is turned by theta. Position
        // 0 gives theta = 0 and leaves the row unchanged. The length of v must be a multiple of
        // 128, since whole heads are read.
        for (size_t h0 = 0; h0 < v.size(); h0 += 128) {
            for (int i = 0; i < 64; ++i) {
                const double theta = (double) p * std::pow(10000.0, -2.0 * i / 128.0) / w("a.gen.rope_factors", i);
                const double a = v[h0 + i];
                const double b = v[h0 + i + 64];
                v[h0 + i] = a * std::cos(theta) - b * std::sin(theta);
                v[h0 + i + 64] = a * std::sin(theta) + b * std::cos(theta);
            }
        }
    }
    // Each layer adds attention and then a gated feed-forward to its rows, with a norm before
    // both. There is no mask, so a row attends to later rows as well as earlier ones. The rows are
    // taken by value and changed in place.
    std::vector<vec> transformer(std::vector<vec> x, const std::string & p) const {
        const size_t T = x.size();
        const int hq = d.n_head;
        const int hk = d.n_head_kv;
        for (int il = 0; il < d.n_layer; ++il) {
            const std::string b = p + ".blk." + std::to_string(il) + ".";
            std::vector<vec> q(T), k(T), v(T);
            // Queries, keys and values of the whole sequence are computed before any row is
            // updated. The attention below adds into x[t] in place, and later rows would otherwise
            // see the already updated earlier ones.
            for (size_t t = 0; t < T; ++t) {
                const vec a = rms(x[t], b + "ln1.weight");
                q[t] = linear(b + "attn_q", a, false);
                k[t] = linear(b + "attn_k", a, false);
                v[t] = linear(b + "attn_v", a, false);
                rope(q[t], (int) t);
                rope(k[t], (int) t);
            }
            for (size_t t = 0; t < T; ++t) {
                vec att((size_t) hq * 128, 0.0);
                for (int hh = 0; hh < hq; ++hh) {
                    // Several query heads share one key/value head: with 4 query heads and 2
                    // key/value heads, heads 0 and 1 use 0, heads 2 and 3 use 1. The query head
                    // count must be a multiple of the other.
                    const int kh = hh / (hq / hk);
                    vec s(T);
                    double mx = -1e300;
                    for (size_t u = 0; u < T; ++u) {
                        double acc = 0.0;
                        for (int e = 0; e < 128; ++e) {
                            acc += q[t][(size_t) hh * 128 + e] * k[u][(size_t) kh * 128 + e];
                        }
                        s[u] = acc / std::sqrt(128.0);
                        // The maximum is subtracted before exponentiating, so the exponents are at
                        // most 0 and the sum z is at least 1. Large scores then cannot overflow,
                        // and the softmax weights do not change.
                        mx = std::max(mx, s[u]);
                    }
                    double z = 0.0;
                    for (double & e : s) {
                        e = std::exp(e - mx);
                        z += e;
                    }
                    for (size_t u = 0; u < T; ++u) {
                        for (int e = 0; e < 128; ++e) {
                            att[(size_t) hh * 128 + e] += s[u] / z * v[u][(size_t) kh * 128 + e];
                        }
                    }
                }
                const vec o = linear(b + "attn_out", att, false);
                for (size_t i = 0; i < o.size(); ++i) {
                    x[t][i] += o[i];
                }
            }
            for (size_t t = 0; t < T; ++t) {
                const vec a = rms(x[t], b + "ln2.weight");
                const vec g = linear(b + "ffn_gate", a, false);
                const vec u = linear(b + "ffn_up", a, false);
                vec m(g.size());
                for (size_t i = 0; i < g.size(); ++i) {
                    // The gate passes through SiLU, g / (1 + exp(-g)), and scales the up
                    // projection value by value before the down projection.
                    m[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
                }
                const vec o = linear(b + "ffn_down", m, false);
                for (size_t i = 0; i < o.size(); ++i) {
                    x[t][i] += o[i];
                }
            }
        }
        for (vec & r : x) {
            r = rms(r, p + ".post_ln.weight");
        }
        return x;
    }
    vec frame(const std::vector<float> & patch, size_t f) const {
        return vec(patch.begin() + (std::ptrdiff_t)(f * 64), patch.begin() + (std::ptrdiff_t)((f + 1) * 64));
    }
    // One patch (4 frames of 64) to its backbone row.
    vec local_encoder(const std::vector<float> & patch) const {
        // The special token takes position 0 and the four frames positions 1 to 4. Row 0 of the
        // transformer's output, which has attended to the frames, is projected to the backbone
        // width; the other four rows are dropped.
        std::vector<vec> seq;
        seq.push_back(vec(h.at("a.gen.enc.special_token").begin(), h.at("a.gen.enc.special_token").end()));
        for (size_t f = 0; f < 4; ++f) {
            seq.push_back(linear("a.gen.enc.in_proj", frame(patch, f)));
        }
        return linear("a.gen.enc_to_lm", transformer(seq, "a.gen.enc")[0]);
    }
    // The flow: the new patch and each step's guided velocity.
    std::vector<float> flow(const vec & lm, const vec & res, const std::vector<float> & cond,
                            const std::vector<float> & noise, int N, double cfg, std::vector<float> * row) const {
        // Both backbone rows are projected once and reused in the steps, since they do not depend
        // on the noisy patch or the time.
        const vec m_lm = linear("a.gen.lm_to_dit", lm);
        const vec m_res = linear("a.gen.res_to_dit", res);
        std::vector<double> t(N + 1);
        for (int i = 0; i <= N; ++i) {
            const double x = 1.0 - (double) i / N;
            t[i] = std::cos(x * k_pi / 2.0) + 2.0 * x - 1.0;
        }
        std::vector<vec> C;
        for (size_t f = 0; f < 4; ++f) {
            C.push_back(linear("a.gen.dit.cond_proj", frame(cond, f)));
        }
        vec x(noise.begin(), noise.end());
        // Step 0 is skipped even for small N, so the noise enters at t[i0] and the loop makes N -
        // i0 passes. With N = 10, floor(0.44) = 0 is raised to 1, which leaves 9 passes.
        const int i0 = std::max(1, (int) std::floor(0.04 * (N + 1)));
        for (int i = i0; i < N; ++i) {
            vec e(d.D, 0.0);
            const size_t half = (size_t) d.D / 2;
            for (size_t c = 0; c < half; ++c) {
                // Frequencies fall geometrically from 1 to 1/10000 across the half width, because
                // the exponent is divided by half - 1. D must therefore be at least 4, or that
                // divisor would be zero.
                const double a = 1000.0 * t[i] * std::pow(10000.0, -(double) c / (double) (half - 1));
                e[c] = std::sin(a);
                e[half + c] = std::cos(a);
            }
            vec Ti = linear("a.gen.dit.time_mlp.0", e);
            for (double & v : Ti) {
                v = v / (1.0 + std::exp(-v));
            }
            Ti = linear("a.gen.dit.time_mlp.1", Ti);
            // The time row, four condition frames and four noisy frames make 9 rows that both
            // guidance branches share. With the two projected backbone rows in front the sequence
            // has 11.
            std::vector<vec> J = {Ti, C[0], C[1], C[2], C[3]};
            for (size_t f = 0; f < 4; ++f) {
                J.push_back(linear("a.gen.dit.in_proj", vec(x.begin() + f * 64, x.begin() + (f + 1) * 64)));
            }
            std::vector<vec> sc = {m_lm, m_res};
            // The unconditional branch replaces the two backbone rows by zeros but keeps the
            // condition frames, so guidance strengthens the backbone's influence and not that of
            // the preceding condition.
            std::vector<vec> su = {vec(d.D, 0.0), vec(d.D, 0.0)};
            sc.insert(sc.end(), J.begin(), J.end());
            su.insert(su.end(), J.begin(), J.end());
            const std::vector<vec> yc = transformer(sc, "a.gen.code");
            const std::vector<vec> yu = transformer(su, "a.gen.code");
            vec vc, vu;
            // The velocity is read at the noisy frames: 2 backbone rows, 1 time row and 4
            // condition rows come first, so these are rows 7 to 10.
            for (size_t f = 7; f < 11; ++f) {
                const vec a = linear("a.gen.dit.out_proj", yc[f]);
                const vec b = linear("a.gen.dit.out_proj", yu[f]);
                vc.insert(vc.end(), a.begin(), a.end());
                vu.insert(vu.end(), b.begin(), b.end());
            }
            double num = 0.0, den = 0.0;
            for (size_t k = 0; k < 256; ++k) {
                num += vc[k] * vu[k];
                den += vu[k] * vu[k];
            }
            // This is the factor that brings the unconditional velocity closest to the conditional
            // one in the least-squares sense, taken over all 256 values. With a zero unconditional
            // velocity both sums are zero, and the 1e-8 makes the factor 0 instead of undefined.
            const double s = num / (den + 1e-8);
            for (size_t k = 0; k < 256; ++k) {
                // Guidance starts from the scaled unconditional value: with s * vu = 1, vc = 3 and
                // cfg = 2 the result is 1 + 2 * (3 - 1) = 5. At cfg = 1 the formula reduces to vc,
                // which is taken directly.
                const double g = cfg == 1.0 ? vc[k] : s * vu[k] + cfg * (vc[k] - s * vu[k]);
                // An Euler step. The schedule falls, so the time difference is negative and the
                // patch moves against the velocity.
                x[k] += (t[i + 1] - t[i]) * g;
            }
        }
        std::vector<float> out(x.begin(), x.end());
        // The row is encoded from the finished patch after narrowing to float, and is skipped when
        // the caller passes null.
        if (row != nullptr) {
            const vec r = local_encoder(out);
            row->assign(r.begin(), r.end());
        }
        return out;
    }
};

// The streaming AudioVAE decoder over a whole utterance from silence, causal throughout.
struct ref_vae {
    const voxcpm2_host & h;
    using seq = std::vector<vec>;   // [t][c]

    const std::vector<float> & at(const std::string & n) const { return h.at(n); }
    seq snake(const seq & x, const std::string & p) const {
        seq y = x;
        for (auto & r : y) {
            for (size_t c = 0; c < r.size(); ++c) {
                // Channel c becomes x + beta * sin(alpha * x)^2 with its own alpha and beta. The
                // stored beta multiplies directly; it is not a reciprocal.
                const double s = std::sin((double) at(p + ".alpha")[c] * r[c]);
                r[c] += (double) at(p + ".beta")[c] * s * s;
            }
        }
        return y;
    }
    // Causal depthwise convolution with weight (K, 1, C).
    seq dw(const seq & x, const std::string & p, int dil) const {
        const std::vector<float> & w = at(p + ".weight");
        const size_t C = x[0].size();
        const int K = (int) (w.size() / C);
        seq y(x.size(), vec(C));
        for (size_t t = 0; t < x.size(); ++t) {
            for (size_t c = 0; c < C; ++c) {
                double acc = at(p + ".bias")[c];
                for (int k = 0; k < K; ++k) {
                    // The last tap reads the current sample and the others reach back in steps of
                    // dil. With K = 5 and dil = 3, output 10 reads -2, 1, 4, 7 and 10; the
                    // negative one counts as silence. The signed casts let the index go below
                    // zero.
                    const long src = (long) t - (long) dil * (K - 1) + (long) dil * k;
                    if (src >= 0) {
                        acc += (double) w[(size_t) k + (size_t) K * c] * x[(size_t) src][c];
                    }
                }
                y[t][c] = acc;
            }
        }
        return y;
    }
    // Causal convolution with weight (K, C_in, C_out).
    seq conv(const seq & x, const std::string & p, size_t c_out) const {
        const std::vector<float> & w = at(p + ".weight");
        const size_t ci = x[0].size();
        // The weight's size only gives the product of kernel, input and output widths, so the
        // caller must pass c_out for the kernel length to be derived.
        const size_t K = w.size() / (ci * c_out);
        seq y(x.size(), vec(c_out));
        for (size_t t = 0; t < x.size(); ++t) {
            for (size_t o = 0; o < c_out; ++o) {
                double acc = at(p + ".bias")[o];
                for (size_t k = 0; k < K; ++k) {
                    const long src = (long) t - (long) (K - 1) + (long) k;
                    if (src < 0) {
                        continue;
                    }
                    for (size_t i = 0; i < ci; ++i) {
                        acc += (double) w[k + K * (i + ci * o)] * x[(size_t) src][i];
                    }
                }
                y[t][o] = acc;
            }
        }
        return y;
    }
    std::vector<double> decode(const std::vector<float> & patches, const voxcpm2_dims & d) const {
        const std::string v = "a.gen.vae";
        // The patches are read as one run of 64-value frames, so the borders between patches play
        // no part here: 256 values are four frames.
        seq x(patches.size() / 64, vec(64));
        for (size_t t = 0; t < x.size(); ++t) {
            for (size_t c = 0; c < 64; ++c) {
                x[t][c] = patches[t * 64 + c];
            }
        }
        x = dw(x, v + ".conv_in_dw", 1);
        x = conv(x, v + ".conv_in", (size_t) d.widths[0]);
        for (size_t i = 0; i < d.strides.size(); ++i) {
            const std::string p = v + ".blk." + std::to_string(i);
            // The per-channel scale and bias act on the block's input, before the snake and the
            // upsampling, and so use the width of the previous stage.
            for (auto & r : x) {
                for (size_t c = 0; c < r.size(); ++c) {
                    r[c] = r[c] * (double) at(p + ".sr_scale")[c] + (double) at(p + ".sr_bias")[c];
                }
            }
            x = snake(x, p + ".snake");
            const size_t s = (size_t) d.strides[i];
            // Frame t adds into outputs t * s to t * s + 2s - 1, so neighbouring frames overlap by
            // s samples.
            const size_t K = 2 * s;
            const size_t ci = x[0].size();
            const size_t co = (size_t) d.widths[i + 1];
            const std::vector<float> & w = at(p + ".up.weight");
            seq u(x.size() * s, vec(co, 0.0));
            for (size_t t = 0; t < x.size(); ++t) {
                for (size_t k = 0; k < K; ++k) {
                    // The tail of the last frame falls past the end and is dropped, which keeps
                    // the output at s samples per frame. With s = 2 and 3 frames, frame 2 fills
                    // outputs 4 and 5 and its values for 6 and 7 are left out.
                    if (t * s + k >= u.size()) {
                        continue;
                    }
                    for (size_t o = 0; o < co; ++o) {
                        for (size_t c = 0; c < ci; ++c) {
                            // The transposed weight is stored as (K, out, in), with the output
                            // channel ahead of the input channel, the reverse of conv() above.
                            u[t * s + k][o] += (double) w[k + K * (o + co * c)] * x[t][c];
                        }
                    }
                }
            }
            // The bias is added after the frames have been summed. Inside the loop above it would
            // be counted again for each overlapping frame and input channel.
            for (auto & r : u) {
                for (size_t o = 0; o < co; ++o) {
                    r[o] += at(p + ".up.bias")[o];
                }
            }
            x = u;
            // The three units look back further and further: a kernel of 5 reaches 4, 12 and 36
            // samples into the past. Each unit reads the previous unit's sum.
            const int dil[3] = {1, 3, 9};
            for (int j = 0; j < 3; ++j) {
                const std::string q = p + ".res." + std::to_string(j);
                seq r = snake(x, q + ".snake1");
                r = dw(r, q + ".conv1", dil[j]);
                r = snake(r, q + ".snake2");
                r = conv(r, q + ".conv2", co);
                for (size_t t = 0; t < x.size(); ++t) {
                    for (size_t c = 0; c < co; ++c) {
                        x[t][c] += r[t][c];
                    }
                }
            }
        }
        x = snake(x, v + ".post_snake");
        x = conv(x, v + ".conv_out", 1);
        std::vector<double> out;
        for (const auto & r : x) {
            out.push_back(std::tanh(r[0]));
        }
        return out;
    }
};

void expect_near_all(const std::vector<float> & got, const std::vector<double> & want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs((double) got[i] - want[i]));
    }
    EXPECT_LT(worst, tol);
}

std::vector<double> widen(const std::vector<float> & v) { return std::vector<double>(v.begin(), v.end()); }

struct vox_model {
    // The order of the members matters: m is sized from the dimensions, and h is filled by adding
    // tensors to m, so m has to be constructed first. The upload follows in the constructor's
    // body.
    voxcpm2_dims d;
    gen_graph_model m;
    voxcpm2_host h;
    explicit vox_model(const voxcpm2_dims & dims = voxcpm2_dims()) :
        d(dims), m(PROJECTOR_TYPE_VOXCPM2_GEN, voxcpm2_gen_tensor_count(dims)), h(voxcpm2_gen_add(m, dims)) {
        m.upload();
    }
    // The result refers to this object's h and d and must not outlive it.
    ref_model ref() const { return {h, d}; }
};

mtmd_encode_params gen_params(int32_t process, const std::vector<float> * feats, int32_t steps = 10, float cfg = 2.0f) {
    mtmd_encode_params p;
    p.gen_process = process;
    // Only the pointer is stored, so the caller's vector has to live until the graph has been
    // built and run.
    p.feats = feats;
    p.flow_steps = steps;
    p.cfg_scale = cfg;
    return p;
}

std::vector<int32_t> arange(int32_t n) {
    std::vector<int32_t> v((size_t) n);
    for (int32_t i = 0; i < n; ++i) {
        v[(size_t) i] = i;
    }
    return v;
}

// The graph the factory builds for the request over an nx x ny entry, computed on the CPU with the
// named inputs; the values of its last node, the one the sub-context hands out as the embedding.
std::vector<float> last_node(gen_graph_run & run, const mtmd_encode_params & p, int nx, int ny,
                             const std::map<std::string, std::vector<float>> & f32,
                             const std::map<std::string, std::vector<int32_t>> & i32 = {},
                             std::vector<int64_t> * shape = nullptr) {
    // The entry carries a size but no values; the data goes in through the named inputs below.
    mtmd_image_f32_batch batch;
    batch.entries.emplace_back();
    batch.entries[0].size_x = nx;
    batch.entries[0].size_y = ny;
    std::unique_ptr<mtmd_graph> b = mtmd_build_graph(run.subctx(), batch, &p);
    nabla_cgraph * gf = b->build();
    nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();
    nabla_gallocr_t ga = nabla_gallocr_new_n(&buft, 1);
    std::vector<float> got;
    // Input tensors have memory only after the allocation succeeds, so the values are set inside
    // this branch. A failed allocation is reported as a test failure and returns an empty vector.
    if (nabla_gallocr_alloc_graph(ga, gf)) {
        for (const auto & in : f32) {
            nabla_backend_tensor_set(nabla_graph_get_tensor(gf, in.first.c_str()), in.second.data(), 0,
                                     in.second.size() * sizeof(float));
        }
        for (const auto & in : i32) {
            nabla_backend_tensor_set(nabla_graph_get_tensor(gf, in.first.c_str()), in.second.data(), 0,
                                     in.second.size() * sizeof(int32_t));
        }
        nabla_backend_t cpu = nabla_backend_cpu_init();
        nabla_backend_graph_compute_async(cpu, gf);
        // The compute call may return before the work is done, so the backend must be synchronized
        // before the result is read.
        nabla_backend_synchronize(cpu);
        const nabla_tensor * out = nabla_graph_node(gf, -1);
        got.resize((size_t) nabla_nelements(out));
        // The values are copied out before the allocator is freed, because the output tensor lies
        // in the allocator's memory.
        nabla_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));
        if (shape != nullptr) {
            *shape = {out->ne[0], out->ne[1]};
        }
        nabla_backend_free(cpu);
    } else {
        ADD_FAILURE() << "the graph could not be allocated";
    }
    nabla_gallocr_free(ga);
    return got;
}

//
// schedule and time embedding
//

TEST(Voxcpm2Graphs, ScheduleRunsFromOneToZeroOnTheCosineCurve) {
    const std::vector<float> t2 = voxcpm2_flow_schedule(2);
    ASSERT_EQ(t2.size(), 3u);
    EXPECT_FLOAT_EQ(t2[0], 1.0f);
    // The midpoint has x = 0.5, where 2x - 1 vanishes and cos(pi / 4) = 0.7071 remains.
    EXPECT_NEAR(t2[1], 0.70710678, 1e-6);
    EXPECT_FLOAT_EQ(t2[2], 0.0f);
    const std::vector<float> t10 = voxcpm2_flow_schedule(10);
    ASSERT_EQ(t10.size(), 11u);
    for (int i = 0; i <= 10; ++i) {
        const double x = 1.0 - i / 10.0;
        EXPECT_NEAR(t10[(size_t) i], std::cos(x * k_pi / 2.0) + 2.0 * x - 1.0, 1e-7) << i;
        if (i > 0) {
            EXPECT_LT(t10[(size_t) i], t10[(size_t) i - 1]);
        }
    }
    // The first step is floor(0.04 * (N + 1)), raised to at least 1: 10 steps give 0.44 and 32
    // give 1.32, both ending at 1, while 49 is where the product reaches 2.
    EXPECT_EQ(voxcpm2_first_flow_step(10), 1);
    EXPECT_EQ(voxcpm2_first_flow_step(2), 1);
    EXPECT_EQ(voxcpm2_first_flow_step(32), 1);
    EXPECT_EQ(voxcpm2_first_flow_step(49), 2);
}

TEST(Voxcpm2Graphs, TimeEmbeddingIsSinesThenCosinesOfThousandTimesT) {
    const int N = 4;
    const int D = 10;
    const std::vector<float> e = voxcpm2_time_embedding(N, D);
    ASSERT_EQ(e.size(), (size_t) (N * D));
    const std::vector<float> t = voxcpm2_flow_schedule(N);
    for (int i = 0; i < N; ++i) {
        for (int c = 0; c < 5; ++c) {
            // The divisor 4 is half the width minus one, 10 / 2 - 1. The table has a row for each
            // starting time of a step and none for the final t = 0.
            const double a = std::pow(10000.0, -c / 4.0) * 1000.0 * (double) t[(size_t) i];
            EXPECT_NEAR(e[(size_t) (i * D + c)], std::sin(a), 1e-5) << i << " " << c;
            EXPECT_NEAR(e[(size_t) (i * D + 5 + c)], std::cos(a), 1e-5) << i << " " << c;
        }
    }
    // step 0 is t = 1: sin(1000), cos(1000) at the first frequency
    EXPECT_NEAR(e[0], std::sin(1000.0), 1e-5);
    // an odd width leaves its last value zero
    const std::vector<float> odd = voxcpm2_time_embedding(1, 5);
    // Width 5 has a half width of 2, so two sines and two cosines fill values 0 to 3.
    EXPECT_EQ(odd[4], 0.0f);
}

//
// flow
//

struct flow_case {
    const char * what;
    int32_t steps;
    float cfg;
    // Velocity evaluations the graph should hold: steps minus the first step, which is 1 for these
    // step counts.
    int passes;
};

TEST(Voxcpm2Graphs, FlowMatchesTheReferenceWithItsStepCount) {
    vox_model vm;
    const ref_model ref = vm.ref();
    // The raw input holds two rows of width H: the backbone's row first, the residual row second.
    // The reference takes them apart below.
    const std::vector<float> raw = seeded_uniform(2 * (size_t) vm.d.H, 5, 1.0f);
    const std::vector<float> cond = seeded_uniform(256, 6, 0.5f);
    const std::vector<float> noise = seeded_uniform(256, 7, 1.0f);
    const vec lm(raw.begin(), raw.begin() + vm.d.H);
    const vec res(raw.begin() + vm.d.H, raw.end());
    const flow_case cases[] = {
        {"ten steps, nine passes", 10, 2.0f, 9},
        {"two steps, one pass from t1 to 0", 2, 2.0f, 1},
        {"guidance scale 1 gives the conditional velocity", 4, 1.0f, 3},
    };
    for (const flow_case & c : cases) {
        SCOPED_TRACE(c.what);
        gen_graph_run run(vm.m.model);
        const mtmd_encode_params p = gen_params(MTMD_SUBCTX_GEN_PROCESS_STEP, &cond, c.steps, c.cfg);
        // The table depends on the step count, so it is made anew for each case.
        const std::vector<float> temb = voxcpm2_time_embedding(c.steps, (int32_t) vm.d.D);
        // The positions match the sequences the reference builds: 11 rows for a flow pass (2
        // backbone, 1 time, 4 condition, 4 noisy) and 5 for the local encoder (the token and 4
        // frames).
        const auto out = run.run(p, {{"inp_raw", raw}, {"inp_cond", cond}, {"inp_noise", noise}, {"inp_temb", temb}},
                                 {"out_feats"}, {{"inp_pos_dit", arange(11)}, {"inp_pos_enc", arange(5)}});
        std::vector<float> row;
        const std::vector<float> want = ref.flow(lm, res, cond, noise, c.steps, c.cfg, &row);
        expect_near_all(out.at("out_feats"), widen(want), 2e-4);

        // the passes the graph holds, named by step
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        // This second graph is built but not computed; it serves to look up nodes by name and to
        // check the last one.
        std::unique_ptr<mtmd_graph> b = mtmd_build_graph(run.subctx(), batch, &p);
        nabla_cgraph * gf = b->build();
        (void) row;
        int passes = 0;
        // The bound of 40 lies well above the largest step count of the cases, 10, so a surplus
        // pass would be counted too.
        for (int i = 0; i < 40; ++i) {
            passes += nabla_graph_get_tensor(gf, ("flow_velocity-" + std::to_string(i)).c_str()) != nullptr;
        }
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(nabla_graph_get_tensor(gf, "flow_velocity-0"), nullptr);
        // the graph's last node is the new patch's backbone row
        const nabla_tensor * last = nabla_graph_node(gf, -1);
        EXPECT_EQ(last->ne[0], vm.d.H);
        EXPECT_EQ(last->ne[1], 1);
    }
}

TEST(Voxcpm2Graphs, FlowLastNodeIsTheLocalEncoderRowOfThePatch) {
    vox_model vm;
    const ref_model ref = vm.ref();
    const std::vector<float> raw = seeded_uniform(2 * (size_t) vm.d.H, 15, 1.0f);
    // With a zero condition the projected condition frames reduce to the projection's bias.
    const std::vector<float> cond(256, 0.0f);
    const std::vector<float> noise = seeded_uniform(256, 17, 1.0f);
    const std::vector<float> temb = voxcpm2_time_embedding(3, (int32_t) vm.d.D);
    gen_graph_run run(vm.m.model);
    const mtmd_encode_params p = gen_params(MTMD_SUBCTX_GEN_PROCESS_STEP, &cond, 3);
    std::vector<int64_t> shape;
    // The helper reads the final node without a name, so this checks the values of the row, where
    // the previous test checks its shape.
    const std::vector<float> row = last_node(
        run, p, (int) vm.d.H, 2, {{"inp_raw", raw}, {"inp_cond", cond}, {"inp_noise", noise}, {"inp_temb", temb}},
        {{"inp_pos_dit", arange(11)}, {"inp_pos_enc", arange(5)}}, &shape);
    EXPECT_EQ(shape, (std::vector<int64_t>{vm.d.H, 1}));
    std::vector<float> want_row;
    ref.flow(vec(raw.begin(), raw.begin() + vm.d.H), vec(raw.begin() + vm.d.H, raw.end()), cond, noise, 3, 2.0,
             &want_row);
    expect_near_all(row, widen(want_row), 2e-4);
}

//
// local encoder and residual input
//

TEST(Voxcpm2Graphs, LocalEncoderGivesOneIndependentRowPerPatch) {
    vox_model vm;
    const ref_model ref = vm.ref();
    const std::vector<float> three = seeded_uniform(3 * 256, 23, 1.0f);
    gen_graph_run run(vm.m.model);
    // One set of five positions serves the three patches, since the positions start again at 0 for
    // each patch.
    const auto all = run.run(gen_params(MTMD_SUBCTX_GEN_PROCESS_LATENT_IN, &three), {{"inp_feats", three}},
                             {"out_feats"}, {{"inp_pos_enc", arange(5)}});
    ASSERT_EQ(all.at("out_feats").size(), 3 * (size_t) vm.d.H);
    EXPECT_EQ(run.ne("out_feats")[1], 3);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::vector<float> one(three.begin() + (std::ptrdiff_t)(k * 256),
                                     three.begin() + (std::ptrdiff_t)((k + 1) * 256));
        const auto single = run.run(gen_params(MTMD_SUBCTX_GEN_PROCESS_LATENT_IN, &one), {{"inp_feats", one}},
                                    {"out_feats"}, {{"inp_pos_enc", arange(5)}});
        const std::vector<float> row(all.at("out_feats").begin() + (std::ptrdiff_t)(k * vm.d.H),
                                     all.at("out_feats").begin() + (std::ptrdiff_t)((k + 1) * vm.d.H));
        // A patch encoded alone must agree closely with its row in the batch, which shows that no
        // patch attends to another. The comparison with the float64 reference allows more, for
        // float rounding.
        expect_near_all(single.at("out_feats"), widen(row), 1e-5);
        expect_near_all(row, ref.local_encoder(one), 2e-4);
    }
}

TEST(Voxcpm2Graphs, ResidualInputQuantizesGivenRowsAndScoresOneRow) {
    vox_model vm;
    const ref_model ref = vm.ref();
    const size_t H = (size_t) vm.d.H;
    for (const int n : {1, 3}) {
        for (const bool inputs : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (inputs ? " with input rows" : " without"));
            const std::vector<float> raw = seeded_uniform(n * H, 31, 1.5f);
            const std::vector<float> feats = seeded_uniform(n * H, 32, 1.0f);
            gen_graph_run run(vm.m.model);
            run.set_image((int) H, n);
            // A null feature pointer selects the variant without input rows, which skips the
            // quantizer.
            const mtmd_encode_params p = gen_params(MTMD_SUBCTX_GEN_PROCESS_FEATS_IN, inputs ? &feats : nullptr);
            std::map<std::string, std::vector<float>> in = {{"inp_raw", raw}};
            if (inputs) {
                in["inp_feats"] = feats;
            }
            const auto out = run.run(p, in, {"out_feats"});
            std::vector<double> want(2 * n * H);
            std::vector<double> score;
            for (int r = 0; r < n; ++r) {
                vec h(raw.begin() + r * H, raw.begin() + (r + 1) * H);
                // Without input rows the fusion still takes 2 * H values, the second half being
                // zeros.
                vec f(H, 0.0);
                if (inputs) {
                    f.assign(feats.begin() + r * H, feats.begin() + (r + 1) * H);
                    vec z = ref.linear("a.gen.fsq.in", h);
                    for (double & v : z) {
                        // The quantizer squashes a value into (-1, 1) and rounds it to a multiple
                        // of 1/9, which gives 19 levels. For 0.5, tanh is 0.462, times 9 is 4.16,
                        // rounded 4, so the result is 0.444.
                        v = std::round(9.0 * std::tanh(v)) / 9.0;
                    }
                    h = ref.linear("a.gen.fsq.out", z);
                }
                vec hf = h;
                hf.insert(hf.end(), f.begin(), f.end());
                const vec fused = ref.linear("a.gen.fusion", hf);
                for (size_t i = 0; i < H; ++i) {
                    // The output has 2n rows: the n fused rows, then the n rows that went into the
                    // fusion. With n = 3, input row 1 fills output rows 1 and 4.
                    want[r * H + i] = fused[i];
                    want[(n + r) * H + i] = h[i];
                }
                vec s = ref.linear("a.gen.stop_proj", h);
                for (double & v : s) {
                    v = v / (1.0 + std::exp(-v));
                }
                s = ref.linear("a.gen.stop_head", s, false);
                // The score is the difference of the two logits, so it is positive when the second
                // one is larger. It comes from h, after quantizing if there were input rows, and
                // not from the fused row.
                score.push_back(s[1] - s[0]);
            }
            expect_near_all(out.at("out_feats"), want, 1e-4);
            mtmd_image_f32_batch batch;
            batch.entries.emplace_back();
            batch.entries[0].size_x = (int) H;
            batch.entries[0].size_y = n;
            std::unique_ptr<mtmd_graph> b = mtmd_build_graph(run.subctx(), batch, &p);
            nabla_cgraph * gf = b->build();
            // The score exists just for a single row. The graph is built here to look for the
            // name, and the score is requested in a second run only where it is present.
            EXPECT_EQ(nabla_graph_get_tensor(gf, "out_eos_score") != nullptr, n == 1);
            if (n == 1) {
                const auto e = run.run(p, in, {"out_eos_score"});
                expect_near_all(e.at("out_eos_score"), score, 1e-4);
            }
        }
    }
}

//
// AudioVAE decoder and its layout
//

// The decoder over `patches` in calls of `per_call` patches, the state carried between them.
std::vector<float> vae_in_calls(gen_graph_run & run, const mtmd_model & model, const std::vector<float> & patches,
                                size_t per_call) {
    // The slots are taken from the model's own layout, so the helper works for any number of
    // blocks and kernel sizes.
    const std::vector<mtmd_state_slot> layout = mtmd_state_layout_voxcpm2_vae(model.hparams, model);
    std::map<std::string, std::vector<float>> state;
    for (const mtmd_state_slot & s : layout) {
        // Zero state stands for silence before the first sample, which is what the reference
        // assumes when it skips negative indices.
        state[s.name].assign((size_t) (s.ne0 * s.ne1), 0.0f);
    }
    std::vector<float> audio;
    // The number of patches must be a multiple of per_call; otherwise the last part would reach
    // past the end of the vector.
    for (size_t first = 0; first < patches.size() / 256; first += per_call) {
        const std::vector<float> part(patches.begin() + (std::ptrdiff_t)(first * 256),
                                      patches.begin() + (std::ptrdiff_t)((first + per_call) * 256));
        std::map<std::string, std::vector<float>> in = {{"inp_feats", part}};
        std::vector<std::string> outs = {"out_audio"};
        for (const mtmd_state_slot & s : layout) {
            in["state_in_" + s.name] = state[s.name];
            outs.push_back("state_out_" + s.name);
        }
        const auto out = run.run(gen_params(MTMD_SUBCTX_GEN_PROCESS_GEN_WAV, &part), in, outs);
        for (const mtmd_state_slot & s : layout) {
            // The state a call returns replaces the one it was given and feeds the next call. This
            // is what joins the pieces of audio without a seam.
            state[s.name] = out.at("state_out_" + s.name);
        }
        audio.insert(audio.end(), out.at("out_audio").begin(), out.at("out_audio").end());
    }
    return audio;
}

TEST(Voxcpm2Graphs, AudioVaeOverThreePatchesEqualsThreeCallsAndTheReference) {
    vox_model vm;
    const std::vector<float> patches = seeded_uniform(3 * 256, 51, 1.0f);
    gen_graph_run run(vm.m.model);
    const std::vector<float> once = vae_in_calls(run, vm.m.model, patches, 3);
    const std::vector<float> thrice = vae_in_calls(run, vm.m.model, patches, 1);
    // The hop is the product of the two strides, the samples per latent frame. Three patches of
    // four frames therefore give 12 hops.
    const size_t hop = (size_t) (vm.d.strides[0] * vm.d.strides[1]);
    ASSERT_EQ(once.size(), 3 * 4 * hop);
    // Streaming in three calls is held to a tighter bound than the reference, since both sides
    // come from the same float graph.
    expect_near_all(thrice, widen(once), 1e-5);
    expect_near_all(once, ref_vae{vm.h}.decode(patches, vm.d), 1e-4);
    // one patch is four frames of samples
    const std::vector<float> one(patches.begin(), patches.begin() + 256);
    EXPECT_EQ(vae_in_calls(run, vm.m.model, one, 1).size(), 4 * hop);
}

// The decoder over the same patches in calls of a given size, with the up weights laid out once
// after loading or rearranged inside every graph, or by the time-major graph built for weights a
// device holds, against the float64 reference. The narrow
// decoder's products all fit the channel-major kernel-1 node (8 and 16 channels) or fall back for
// a ragged width (12); the wide one has an up product of 160 rows, past the node.
struct vae_stream_case {
    const char * name;
    bool wide;
    size_t per_call;
    // When false, the test clears the model's laid-out up weights and the graph has to rearrange
    // them itself.
    bool laid_out;
    bool on_device;   // the time-major graph built for weights a device holds
};

TEST(Voxcpm2Graphs, AudioVaeStreamedInCallsMatchesTheReferenceWithEitherUpWeightLayout) {
    const vae_stream_case cases[] = {
        {"narrow, two calls of two patches, weights laid out at load", false, 2, true, false},
        {"narrow, four calls of one patch, weights laid out at load", false, 1, true, false},
        {"narrow, two calls of two patches, weights rearranged by the graph", false, 2, false, false},
        {"narrow, one call of four patches, weights rearranged by the graph", false, 4, false, false},
        {"wide, two calls of two patches, weights laid out at load", true, 2, true, false},
        {"wide, four calls of one patch, weights rearranged by the graph", true, 1, false, false},
        {"narrow, two calls of two patches, time-major graph for a device", false, 2, false, true},
        {"wide, four calls of one patch, time-major graph for a device", true, 1, false, true},
    };
    voxcpm2_dims narrow;
    narrow.widths = {16, 12, 8, 8};
    narrow.strides = {2, 3, 2};
    narrow.k_res = 5;
    voxcpm2_dims wide;
    wide.generator = false;
    // The first block's up kernel is 2 * 2 = 4 long and has 40 output channels, which makes the
    // 160 rows mentioned above.
    wide.widths = {16, 40, 8};
    wide.strides = {2, 2};
    vox_model models[2] = {vox_model(narrow), vox_model(wide)};
    const std::vector<float> patches = seeded_uniform(4 * 256, 77, 1.0f);
    for (const vae_stream_case & c : cases) {
        SCOPED_TRACE(c.name);
        vox_model & vm = models[c.wide ? 1 : 0];
        ASSERT_EQ(vm.m.model.voxcpm2_vae_up_t.size(), vm.d.strides.size());
        // The models are shared between the cases, so the laid-out weights are saved before a case
        // may clear them, and put back at its end with the device flag. The next case then starts
        // from the state after loading.
        const std::vector<nabla_tensor *> up_t = vm.m.model.voxcpm2_vae_up_t;
        EXPECT_FALSE(vm.m.model.voxcpm2_vae_on_device);   // host weights
        if (!c.laid_out) {
            vm.m.model.voxcpm2_vae_up_t.clear();
        }
        vm.m.model.voxcpm2_vae_on_device = c.on_device;
        gen_graph_run run(vm.m.model);
        expect_near_all(vae_in_calls(run, vm.m.model, patches, c.per_call), ref_vae{vm.h}.decode(patches, vm.d), 1e-4);
        vm.m.model.voxcpm2_vae_up_t = up_t;
        vm.m.model.voxcpm2_vae_on_device = false;
    }
}

// A kernel-1 convolution of the decoder (conv_in, a unit's conv2) with a longer kernel has no
// state slot for its history: building the graph fails the slot lookup.
TEST(Voxcpm2Graphs, AudioVaeConvolutionWithoutStateAndLongerKernelFailsTheBuild) {
    voxcpm2_dims d;
    d.generator = false;
    gen_graph_model m(PROJECTOR_TYPE_VOXCPM2_GEN, voxcpm2_gen_tensor_count(d) + 1);
    voxcpm2_gen_add(m, d);
    // The replacement keeps the unit's channel count, so the kernel length of 3 is the one thing
    // that does not fit.
    const int64_t c = d.widths[1];
    m.add("bad.conv2.weight", {3, c, c}, std::vector<float>((size_t) (3 * c * c), 0.1f));
    m.model.voxcpm2_vae_blocks[0].res_units[1].conv2_w = m.model.named_tensors.at("bad.conv2.weight");
    m.upload();
    gen_graph_run run(m.model);
    const std::vector<float> feats(256, 0.5f);
    const mtmd_encode_params p = gen_params(MTMD_SUBCTX_GEN_PROCESS_GEN_WAV, &feats);
    mtmd_image_f32_batch batch;
    batch.entries.emplace_back();
    batch.entries[0].size_x = 256;
    batch.entries[0].size_y = 1;
    std::unique_ptr<mtmd_graph> b = mtmd_build_graph(run.subctx(), batch, &p);
    // The throw is expected from build() itself; making the graph object before it must succeed.
    EXPECT_THROW(b->build(), std::out_of_range);
}

TEST(Voxcpm2Graphs, FiveBlockLayoutHasTwentyTwoSlotsInOrder) {
    voxcpm2_dims d;
    d.generator = false;
    d.widths = {8, 7, 6, 5, 4, 3};
    d.strides = {2, 2, 3, 2, 2};
    d.k_res = 5;
    gen_graph_model m(PROJECTOR_TYPE_VOXCPM2_GEN, voxcpm2_gen_tensor_count(d));
    voxcpm2_gen_add(m, d);
    // The layout is derived without uploading the model, so it depends on the tensors' shapes and
    // not on their values.
    const std::vector<mtmd_state_slot> slots = mtmd_state_layout_voxcpm2_vae(m.model.hparams, m.model);
    std::vector<std::string> want = {"in_dw"};
    for (int i = 0; i < 5; ++i) {
        want.push_back("up" + std::to_string(i));
        for (int j = 0; j < 3; ++j) {
            want.push_back("up" + std::to_string(i) + "_res" + std::to_string(j));
        }
    }
    want.push_back("out");
    // One slot for the input convolution, four for each of the five blocks and one for the output:
    // 1 + 5 * 4 + 1 = 22. Block i therefore starts at slot 1 + 4 * i, so block 2 is at 9.
    ASSERT_EQ(slots.size(), 22u);
    for (size_t k = 0; k < slots.size(); ++k) {
        EXPECT_EQ(slots[k].name, want[k]);
        EXPECT_FALSE(slots[k].tower);
    }
    // A causal kernel of K samples needs the K - 1 samples before the current one, here for each
    // of the 64 latent channels.
    EXPECT_EQ(slots[0].ne0, d.k_in_dw - 1);
    EXPECT_EQ(slots[0].ne1, 64);
    EXPECT_EQ(slots[1].ne0, 2);   // K / 2 of block 0's kernel 4
    EXPECT_EQ(slots[1].ne1, 7);
    // Dilation stretches the history: 9 * (5 - 1) = 36 samples. Slot 4 is the last residual unit
    // of block 0, at that block's output width.
    EXPECT_EQ(slots[4].ne0, 9 * (d.k_res - 1));   // unit 2 has dilation 9
    EXPECT_EQ(slots[4].ne1, 7);
    EXPECT_EQ(slots[9].ne0, 3);   // block 2's stride 3
    EXPECT_EQ(slots[21].ne0, d.k_out - 1);
    EXPECT_EQ(slots[21].ne1, 3);
    // a model without the decoder has no state
    gen_graph_model bare(PROJECTOR_TYPE_VOXCPM2_GEN, 4);
    EXPECT_TRUE(mtmd_state_layout_voxcpm2_vae(bare.model.hparams, bare.model).empty());
}

//
// AudioVAE encoder
//

std::vector<double> ref_encode(const voxcpm2_host & h, const voxcpm2_dims & d, const std::vector<float> & samples) {
    using seq = ref_vae::seq;
    // The encoder uses the same causal layers as the decoder, so the reference borrows them with
    // the encoder's tensor names.
    const ref_vae r{h};
    const std::string e = "a.vae.enc";
    seq x(samples.size(), vec(1));
    for (size_t t = 0; t < samples.size(); ++t) {
        x[t][0] = samples[t];
    }
    x = r.conv(x, e + ".conv_in", (size_t) d.enc_widths[0]);
    for (size_t i = 0; i < d.enc_strides.size(); ++i) {
        const std::string p = e + ".blk." + std::to_string(i);
        const size_t c = x[0].size();
        const int dil[3] = {1, 3, 9};
        // The order is the reverse of a decoder block: the residual units run at the input width
        // first, then the snake and the strided convolution change the width.
        for (int j = 0; j < 3; ++j) {
            const std::string q = p + ".res." + std::to_string(j);
            seq y = r.snake(x, q + ".snake1");
            y = r.dw(y, q + ".conv1", dil[j]);
            y = r.snake(y, q + ".snake2");
            y = r.conv(y, q + ".conv2", c);
            for (size_t t = 0; t < x.size(); ++t) {
                for (size_t k = 0; k < c; ++k) {
                    x[t][k] += y[t][k];
                }
            }
        }
        const seq sn = r.snake(x, p + ".snake");
        const size_t s = (size_t) d.enc_strides[i];
        const size_t K = 2 * s;
        const size_t co = (size_t) d.enc_widths[i + 1];
        const std::vector<float> & w = h.at(p + ".down.weight");
        // left padding s, stride s, kernel 2s: output t reads inputs s t - s .. s t + s - 1
        seq y(x.size() / s, vec(co));
        for (size_t t = 0; t < y.size(); ++t) {
            for (size_t o = 0; o < co; ++o) {
                double acc = h.at(p + ".down.bias")[o];
                for (size_t k = 0; k < K; ++k) {
                    // With s = 2, output 0 covers inputs -2 to 1 and skips the two negative ones,
                    // and output 1 covers 0 to 3. No input after the current stride is read, so
                    // the convolution stays causal.
                    const long src = (long) (t * s) - (long) s + (long) k;
                    if (src < 0) {
                        continue;
                    }
                    for (size_t ci = 0; ci < c; ++ci) {
                        acc += (double) w[k + K * (ci + c * o)] * sn[(size_t) src][ci];
                    }
                }
                y[t][o] = acc;
            }
        }
        x = y;
    }
    x = r.conv(x, e + ".fc_mu", 64);
    std::vector<double> out;
    for (const auto & row : x) {
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;   // frame-major: 4 frames of 64 make a patch
}

TEST(Voxcpm2Graphs, EncoderTurnsFourHopsOfSamplesIntoOnePatch) {
    voxcpm2_dims d;
    gen_graph_model m(PROJECTOR_TYPE_VOXCPM2_SPKENC, voxcpm2_enc_tensor_count(d));
    const voxcpm2_host h = voxcpm2_enc_add(m, d);
    m.upload();
    const int64_t hop = d.enc_strides[0] * d.enc_strides[1];
    for (const int64_t patches : {1, 2}) {
        SCOPED_TRACE(patches);
        // A patch is four latent frames and a frame is one hop, so two patches take 8 hops of
        // samples and leave no remainder at either stride.
        const int64_t n = 4 * hop * patches;
        const std::vector<float> samples = seeded_uniform((size_t) n, 61, 0.8f);
        gen_graph_run run(m.model);
        mtmd_encode_params p;
        std::vector<int64_t> shape;
        // The sample count travels as the entry's width, with a height of 1. The encoder has no
        // position inputs, so the integer map is empty.
        const std::vector<float> got = last_node(run, p, (int) n, 1, {{"inp_raw", samples}}, {}, &shape);
        // A row of 256 values holds four consecutive frames of 64, the order in which ref_encode
        // flattens its result, so both can be compared value by value.
        EXPECT_EQ(shape, (std::vector<int64_t>{256, patches}));
        expect_near_all(got, ref_encode(h, d, samples), 1e-4);
    }
}

}   // namespace
