// moshi's graphs against a float64 model written out here over hand-made weights: the audio side's
// streaming mimi encoder (two 1920-sample chunks against one 3840-sample call, the codes and
// backbone rows of a clip against the reference, the chunk-size check), and the generation side's
// depformer step (most likely codes at temperature 0, inverse-CDF draws otherwise, with fewer input
// projections than codebooks), code embedding and one-frame mimi decode.
#include "abort-capture.h"
#include "gen-graph-run.h"
#include "mimi-fixture.h"
#include "mimi-reference.h"
#include "mtmd-quiet-log.h"
#include "projector-encoder-reference.h"
#include "speech/models/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;
using namespace tarn_test::mimi_ref;

namespace {

// Runs each graph and a scalar computation over the same numbers, then compares codes exactly and
// floating-point results within a relative tolerance. add_seeded gives each tensor it makes to the
// model and to a host map, so both sides read one set of values. An environment struct registers
// its tensors and uploads them before a graph runs on it. For the audio side, encoder_stream
// carries the state outputs of one run into the next, while reference_codes takes the whole clip
// in one pass without state. For the generation side, depformer_env holds both the weights and the
// reference step, which feeds each chosen code to the next codebook.
const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// The encoder ratios multiply to 4 * 5 * 6 * 8 = 960 samples per encoder frame, and the
// downsampling joins two of those into one code frame: 2 * 960 = 1920. Changing the ratios in
// either fixture means changing this value too.
constexpr int64_t k_hop = 1920;   // samples of one code frame

// Adds a seeded tensor to the model and its values to the host copy.
nabla_tensor * add_seeded(gen_graph_model & m, mimi_host & h, const std::string & name, const std::vector<int64_t> & ne,
                          uint32_t seed, float scale, float offset = 0.0f) {
    // The value count is the product of the dimensions, so {3, 6, 2} draws 36 floats.
    size_t n = 1;
    for (int64_t e : ne) {
        n *= (size_t) e;
    }
    // The reference looks values up by name in this map, and m.add is given the very same vector,
    // so the two sides start from identical weights.
    h.v[name] = seeded_uniform(n, seed, scale, offset);
    h.ne[name] = ne;
    m.add(name, ne, h.v[name]);
    // Callers store the returned pointer in the model field that belongs to the tensor; at()
    // throws if the name was not registered.
    return m.model.named_tensors.at(name);
}

// ---- the audio side -------------------------------------------------------------------------------

// moshi's codec strides with tiny channels, 3 codebooks of 6 codes, backbone rows of 5.
struct encoder_env {
    // Q = 3 stands for one first table and Q - 1 = 2 later ones, which have a projection of their
    // own.
    static constexpr int64_t D1 = 3, D2 = 3, N = 6, Q = 3, E = 5;

    // mimi_add(m, ...) fills m while it builds h, so m must stay declared before h: members are
    // initialised in declaration order, whatever this list says. The extra 8 leaves room for the
    // five tensors added in the body.
    encoder_env() : m(PROJECTOR_TYPE_MOSHI, mimi_tensor_count(dims()) + 8), h(mimi_add(m, dims())) {
        const mimi_dims d = dims();
        mtmd_model & mm = m.model;
        const int64_t C = d.width;
        mm.rvq_first_in_proj_w = add_seeded(m, h, "a.codec.vq.first.in_proj.weight", {C, D1}, 81, 0.6f);
        mm.rvq_first_codebook = add_seeded(m, h, "a.codec.vq.first.codebook.weight", {D1, N}, 82, 1.0f);
        mm.rvq_rest_in_proj_w = add_seeded(m, h, "a.codec.vq.rest.in_proj.weight", {C, D2}, 83, 0.6f);
        mm.rvq_rest_codebook = add_seeded(m, h, "a.codec.vq.rest.codebook.weight", {D2, N, Q - 1}, 84, 0.8f);
        // Each of the Q tables has N + 1 = 7 rows: six for the codes and a last one that no code
        // selects, which rows_of_codes appends after the final frame.
        mm.mm_a_code_embd = add_seeded(m, h, "mm.a.code_embd.weight", {E, N + 1, Q}, 85, 1.0f);
        // The upload follows the last added tensor, and the layout is taken after the model fields
        // above are set, because it is derived from them.
        m.upload();
        layout = mtmd_state_layout_moshi(mm.hparams, mm);
    }

    // Four ratios need five channel counts, one on either side of each stage. The constructor
    // calls this both for the tensor count and for the tensors, so the two always agree.
    static mimi_dims dims() {
        mimi_dims d;
        d.decoder = false;
        d.ratios = {4, 5, 6, 8};
        d.channels = {2, 3, 3, 4, 4};
        return d;
    }

    gen_graph_model m;
    mimi_host h;
    std::vector<mtmd_state_slot> layout;
};

// One stream through the encoder graph: each chunk gets the previous chunk's state (zeros first).
class encoder_stream {
public:
    explicit encoder_stream(encoder_env & env) : env_(env) {
        // Every slot of the layout starts as ne0 * ne1 zeros, so a new object is a new stream. Two
        // objects over one environment share its weights but not their state, and the environment
        // must outlive both.
        for (const mtmd_state_slot & s : env.layout) {
            state_[s.name] = std::vector<float>((size_t) (s.ne0 * s.ne1), 0.0f);
        }
    }

    // "moshi_in_embd" of the chunk; its shape in ne.
    std::vector<float> chunk(const std::vector<float> & samples) {
        gen_graph_run run(env_.m.model);
        run.set_image((int) samples.size(), 1);
        std::map<std::string, std::vector<float>> in = {{"inp_raw", samples}};
        std::vector<std::string> outs = {"moshi_in_embd"};
        // Each slot is fed as state_in_ and fetched as state_out_ in the same run, so the names of
        // the two sets must match slot by slot.
        for (const mtmd_state_slot & s : env_.layout) {
            in["state_in_" + s.name] = state_[s.name];
            outs.push_back("state_out_" + s.name);
        }
        mtmd_encode_params p;
        std::map<std::string, std::vector<float>> out = run.run(p, in, outs);
        // The old state is replaced only after the run has used it. There is no way back to an
        // earlier state, so chunks have to be passed in the order of the clip.
        for (const mtmd_state_slot & s : env_.layout) {
            state_[s.name] = out["state_out_" + s.name];
        }
        ne = run.ne("moshi_in_embd");
        return out["moshi_in_embd"];
    }

    const std::vector<float> & state(const std::string & name) const { return state_.at(name); }
    // Shape of the rows returned by the latest chunk() call, empty before the first one.
    std::vector<int64_t> ne;

private:
    encoder_env & env_;
    std::map<std::string, std::vector<float>> state_;
};

// Rows [from, from + n) of an (E, rows) buffer.
std::vector<float> rows(const std::vector<float> & x, int64_t E, int64_t from, int64_t n) {
    // Offsets are in whole rows: with E = 5, from = 3 and n = 3 this copies floats 15 to 29.
    // Nothing checks the range, so the tests assert the shape before they slice.
    return std::vector<float>(x.begin() + from * E, x.begin() + (from + n) * E);
}

// The codes of a clip's frames by the reference: the causal SEANet encoder, the windowed
// transformer, the downsampling with the first frame repeated in front, the split residual search.
std::vector<std::vector<int32_t>> reference_codes(const encoder_env & env, const std::vector<float> & x) {
    const mimi_dims d = encoder_env::dims();
    const reference ref(env.h);
    const int64_t C = d.width;
    const seq enc = ref.encode(from_floats(x, (int64_t) x.size(), 1), d, true);
    reference::tfm_settings st;
    st.n_head = d.n_head;
    st.window = d.context;
    // The transformer works on channel-major data and the convolutions on time-major data, hence
    // the conversions on both sides of it.
    const seq h = to_time_major(ref.tfm(to_channel_major(enc), C, enc.T, "a", d.n_layer, st), C, enc.T);
    const int64_t K = env.h.ne.at("a.downsample.conv.weight")[0];
    // With stride s, K - s frames in front turn T frames into (T + K - s - K) / s + 1 = T / s
    // outputs. The 4 encoder frames of a 3840-sample clip therefore give 2 code frames, whatever
    // the kernel size K is.
    const seq down = ref.conv(pad(h, K - d.downsample, true, 0, false), "a.downsample.conv", d.downsample, 1, false);
    const int64_t F = down.T;
    const vecd g = to_channel_major(down);
    const int64_t D1 = encoder_env::D1, D2 = encoder_env::D2, N = encoder_env::N;
    const vecd first = ref.linear(g, "a.codec.vq.first.in_proj.weight", C, F);
    // Both projections read the same downsampled frame. The later codebooks start from their own
    // projection, not from what the first codebook left over, so the first code has no influence
    // on the others.
    const vecd rest = ref.linear(g, "a.codec.vq.rest.in_proj.weight", C, F);
    const std::vector<float> & cb0 = env.h.at("a.codec.vq.first.codebook.weight");
    const std::vector<float> & cbr = env.h.at("a.codec.vq.rest.codebook.weight");
    std::vector<std::vector<int32_t>> codes((size_t) F);
    for (int64_t t = 0; t < F; ++t) {
        codes[(size_t) t].push_back(
            nearest_row(vecd(first.begin() + t * D1, first.begin() + (t + 1) * D1), cb0, 0, D1, N));
        vecd res(rest.begin() + t * D2, rest.begin() + (t + 1) * D2);
        for (int64_t q = 0; q + 1 < encoder_env::Q; ++q) {
            // Table q starts after q tables of D2 * N = 18 floats, so code 4 of table 1 is the row
            // at 18 + 12 = 30.
            const size_t off = (size_t) (q * D2 * N);
            const int32_t c = nearest_row(res, cbr, off, D2, N);
            codes[(size_t) t].push_back(c);
            // The chosen row has to be taken off before the next table is searched, since that
            // table codes only the remainder. This makes every later code depend on the earlier
            // ones in this loop.
            for (int64_t e = 0; e < D2; ++e) {
                res[(size_t) e] -= cbr[off + (size_t) (e + D2 * c)];
            }
        }
    }
    return codes;
}

// The backbone rows of the frames' codes, then each table's last row.
std::vector<float> rows_of_codes(const encoder_env & env, const std::vector<std::vector<int32_t>> & codes) {
    const int64_t E = encoder_env::E, R = encoder_env::N + 1;
    const std::vector<float> & tab = env.h.at("mm.a.code_embd.weight");
    std::vector<float> out;
    const auto row = [&](int64_t q, int64_t r) {
        // The tables lie one after the other, each with R = 7 rows of E = 5 floats. Row 6 of table
        // 2 starts at 5 * (6 + 7 * 2) = 100, the last row of the 105 floats.
        const size_t at = (size_t) (E * (r + R * q));
        out.insert(out.end(), tab.begin() + at, tab.begin() + at + E);
    };
    for (const std::vector<int32_t> & f : codes) {
        for (int64_t q = 0; q < encoder_env::Q; ++q) {
            row(q, f[(size_t) q]);
        }
    }
    // These rows come once per call and not once per frame, so F frames give (F + 1) * Q rows: 9
    // rows for two frames.
    for (int64_t q = 0; q < encoder_env::Q; ++q) {
        row(q, R - 1);
    }
    return out;
}

// ---- the generation side --------------------------------------------------------------------------

// A depformer over a backbone state of B floats: width 8 in 2 heads, n_q codebooks of 10 codes, a
// text vocabulary of 5, n_in input projections and two layers.
struct depformer_env {
    static constexpr int64_t B = 6, Dm = 8, CARD = 10, V = 5, FF = 12;
    static constexpr int N_LAYER = 2;

    // n_q must be at least 2, as one table below has n_q - 1 slices, and n_in at least 1. The room
    // for 64 tensors covers the 5 + 2 * 9 = 23 added here.
    depformer_env(int64_t n_q_, int64_t n_in_) : n_q(n_q_), n_in(n_in_), m(PROJECTOR_TYPE_MOSHI_GEN, 64) {
        mtmd_model & mm = m.model;
        // The reference repeats these settings as literals, two heads in reference_codes and 1e-5
        // in rms, so a change here has to be made there as well.
        mm.hparams.n_head = 2;
        mm.hparams.eps = 1e-5f;
        mm.hparams.n_embd = (int32_t) Dm;
        uint32_t s = 91;
        // The seed moves on with every call, so the order of the calls fixes the weights. A tensor
        // inserted in the middle changes all the tensors after it, and with them the expected
        // codes.
        const auto add = [&](const std::string & n, const std::vector<int64_t> & ne, float scale, float offset = 0.0f) {
            return add_seeded(m, h, n, ne, s++, scale, offset);
        };
        const float sc = 1.0f / std::sqrt((float) Dm);
        mm.code_proj_in_w = add("a.gen.code.proj_in.weight", {B, Dm, n_in}, 1.0f / std::sqrt((float) B));
        mm.code_tok_embd = add("a.gen.code.tok_embd.weight", {Dm, V}, 0.8f);
        // The first codebook has no audio code before it and takes the text token's row instead.
        // Codebook j > 0 reads slice j - 1 with the code just chosen, which is why one slice fewer
        // is enough.
        mm.code_embd = add("a.gen.code.embd.weight", {Dm, CARD, n_q - 1}, 0.8f);
        // wide heads spread the logits, so the argmax and the draws are clear of ties
        mm.code_head = add("a.gen.code.head.weight", {Dm, CARD, n_q}, 3.0f * sc);
        mm.code_out_embd = add("a.gen.code.out_embd.weight", {B, CARD, n_q}, 1.0f);
        mm.layers.assign((size_t) N_LAYER, mtmd_layer());
        for (int il = 0; il < N_LAYER; ++il) {
            const std::string p = "a.gen.code.blk." + std::to_string(il) + ".";
            mtmd_layer & l = mm.layers[(size_t) il];
            // The norm weights are single vectors shared by all codebooks, while the projections
            // below have n_in slices. Dividing a scale by the root of the input width keeps the
            // sums over the inputs at a similar size.
            l.ln_1_w = add(p + "ln1.weight", {Dm}, 0.2f, 1.0f);
            l.q_w = add(p + "attn_q.weight", {Dm, Dm, n_in}, 2.0f * sc);
            l.k_w = add(p + "attn_k.weight", {Dm, Dm, n_in}, 2.0f * sc);
            l.v_w = add(p + "attn_v.weight", {Dm, Dm, n_in}, 1.5f * sc);
            l.o_w = add(p + "attn_out.weight", {Dm, Dm, n_in}, 1.5f * sc);
            l.ln_2_w = add(p + "ln2.weight", {Dm}, 0.2f, 1.0f);
            l.ff_gate_w = add(p + "ffn_gate.weight", {Dm, FF, n_in}, 1.5f * sc);
            l.ff_up_w = add(p + "ffn_up.weight", {Dm, FF, n_in}, 1.5f * sc);
            l.ff_down_w = add(p + "ffn_down.weight", {FF, Dm, n_in}, 1.5f / std::sqrt((float) FF));
        }
        m.upload();
    }

    // slice k of a stacked (I, O, n) weight times x (I): O values
    vecd proj(const std::string & name, int64_t k, const vecd & x) const {
        const std::vector<float> & w = h.at(name);
        const int64_t I = h.ne.at(name)[0], O = h.ne.at(name)[1];
        vecd y((size_t) O, 0.0);
        for (int64_t o = 0; o < O; ++o) {
            for (int64_t i = 0; i < I; ++i) {
                // The input index runs fastest, then the output, then the slice. For ffn_down,
                // with I = 12 and O = 8, slice 1 starts at float 96.
                y[(size_t) o] += (double) w[(size_t) (i + I * (o + O * k))] * x[(size_t) i];
            }
        }
        return y;
    }

    // row r of slice k of a stacked (D, rows, n) table
    vecd row(const std::string & name, int64_t k, int64_t r) const {
        const std::vector<float> & w = h.at(name);
        const int64_t D = h.ne.at(name)[0], R = h.ne.at(name)[1];
        // Row 3 of slice 1 in a table of 10 rows of width 8 starts at 8 * (3 + 10) = 104.
        const size_t at = (size_t) (D * (r + R * k));
        return vecd(w.begin() + (std::ptrdiff_t) at, w.begin() + (std::ptrdiff_t) at + D);
    }

    // Scales by the root of the mean square without subtracting a mean or adding a bias: a vector
    // of all 2s has mean square 4 and comes out close to the weights themselves. The 1e-5 inside
    // the root keeps an all-zero input finite.
    vecd rms(const vecd & x, const std::string & wn) const {
        double ms = 0.0;
        for (double v : x) {
            ms += v * v;
        }
        ms /= (double) x.size();
        vecd y(x.size());
        for (size_t i = 0; i < x.size(); ++i) {
            y[i] = x[i] / std::sqrt(ms + 1e-5) * (double) h.at(wn)[i];
        }
        return y;
    }

    // The codes of one frame: argmax at temperature 0, else the inverse CDF of the tempered softmax
    // over the top_k most likely codes, largest first (all codes in their order when top_k covers
    // them), at u[j]: the count of sums not above it.
    std::vector<int32_t> reference_codes(const vecd & hidden, int32_t token, float temperature,
                                         const std::vector<float> & u, int32_t top_k = 250) const {
        const int64_t hd = Dm / 2;
        // Keys and values grow by one entry per codebook, so codebook j sees only entries 0 to j
        // and needs no causal mask. Both caches are local, so nothing passes from one frame to the
        // next.
        std::vector<std::vector<vecd>> K((size_t) N_LAYER), Vv((size_t) N_LAYER);
        std::vector<int32_t> codes;
        for (int64_t j = 0; j < n_q; ++j) {
            const vecd e = j == 0 ? row("a.gen.code.tok_embd.weight", 0, token)
                                  : row("a.gen.code.embd.weight", j - 1, codes.back());
            // Codebooks beyond the last slice share it: with n_q = 5 and n_in = 2 the slices are
            // 0, 1, 1, 1, 1. This local m hides the model member of the same name.
            const int64_t m = std::min(j, n_in - 1);
            vecd x = proj("a.gen.code.proj_in.weight", m, hidden);
            for (size_t i = 0; i < x.size(); ++i) {
                x[i] += e[i];
            }
            for (int il = 0; il < N_LAYER; ++il) {
                const std::string p = "a.gen.code.blk." + std::to_string(il) + ".";
                const vecd n = rms(x, p + "ln1.weight");
                const vecd q = proj(p + "attn_q.weight", m, n);
                // The entry is added before the scores are taken, so a codebook also attends to
                // itself. Cached entries keep the slice they were made with: at j = 1 the key of
                // codebook 0 still comes from slice 0.
                K[(size_t) il].push_back(proj(p + "attn_k.weight", m, n));
                Vv[(size_t) il].push_back(proj(p + "attn_v.weight", m, n));
                vecd a((size_t) Dm, 0.0);
                for (int64_t hh = 0; hh < 2; ++hh) {
                    vecd s;
                    double mx = -1e300;
                    for (const vecd & k : K[(size_t) il]) {
                        double acc = 0.0;
                        for (int64_t c = 0; c < hd; ++c) {
                            // Each head covers hd = 4 channels, so head 1 reads channels 4 to 7,
                            // and its scores are divided by sqrt(4) = 2.
                            acc += q[(size_t) (hh * hd + c)] * k[(size_t) (hh * hd + c)];
                        }
                        s.push_back(acc / std::sqrt((double) hd));
                        mx = std::max(mx, s.back());
                    }
                    double z = 0.0;
                    for (double & v : s) {
                        // Subtracting the largest score keeps every exponent at or below zero, so
                        // exp cannot overflow, and the ratios stay the same.
                        v = std::exp(v - mx);
                        z += v;
                    }
                    for (size_t t = 0; t < s.size(); ++t) {
                        for (int64_t c = 0; c < hd; ++c) {
                            a[(size_t) (hh * hd + c)] += s[t] / z * Vv[(size_t) il][t][(size_t) (hh * hd + c)];
                        }
                    }
                }
                const vecd o = proj(p + "attn_out.weight", m, a);
                for (size_t i = 0; i < x.size(); ++i) {
                    x[i] += o[i];
                }
                const vecd n2 = rms(x, p + "ln2.weight");
                const vecd g = proj(p + "ffn_gate.weight", m, n2);
                vecd f = proj(p + "ffn_up.weight", m, n2);
                for (size_t i = 0; i < f.size(); ++i) {
                    // g / (1 + exp(-g)) is the SiLU of the gate, which scales the other branch
                    // channel by channel.
                    f[i] *= g[i] / (1.0 + std::exp(-g[i]));
                }
                const vecd dn = proj(p + "ffn_down.weight", m, f);
                for (size_t i = 0; i < x.size(); ++i) {
                    x[i] += dn[i];
                }
            }
            // The head is chosen by j and not by m: each codebook has its own, even where several
            // share one input projection.
            const vecd logits = proj("a.gen.code.head.weight", j, x);
            int32_t code = 0;
            if (temperature <= 0.0f) {
                code = (int32_t) (std::max_element(logits.begin(), logits.end()) - logits.begin());
            } else {
                std::vector<int32_t> order((size_t) CARD);
                for (int32_t i = 0; i < (int32_t) CARD; ++i) {
                    order[(size_t) i] = i;
                }
                if (top_k < (int32_t) CARD) {
                    // The stable sort keeps the lower code first when two logits are equal, so the
                    // cut and the order of the sums below are well defined.
                    std::stable_sort(order.begin(), order.end(),
                                     [&](int32_t a, int32_t b) { return logits[(size_t) a] > logits[(size_t) b]; });
                    order.resize((size_t) top_k);
                }
                // The largest logit always survives the cut, so the maximum over all logits is
                // also that of the kept ones. z sums only the kept weights, which makes their
                // probabilities add up to one.
                const double mx = *std::max_element(logits.begin(), logits.end());
                vecd p(order.size());
                double z = 0.0;
                for (size_t i = 0; i < p.size(); ++i) {
                    p[i] = std::exp((logits[(size_t) order[i]] - mx) / (double) temperature);
                    z += p[i];
                }
                double cdf = 0.0;
                int32_t below = 0;
                for (size_t i = 0; i < p.size(); ++i) {
                    cdf += p[i] / z;
                    // With probabilities 0.5, 0.3, 0.2 and u = 0.6 the running sums are 0.5, 0.8
                    // and 1.0. One of them is not above u, so the draw is entry 1.
                    below += cdf <= (double) u[(size_t) j];
                }
                // Rounding can leave the last sum slightly below one, and a u close to one would
                // then count every entry; the minimum keeps the index on the last one.
                code = order[(size_t) std::min(below, (int32_t) order.size() - 1)];
            }
            codes.push_back(code);
        }
        return codes;
    }

    // The sum of the output tables' rows of the codes.
    vecd reference_embedding(const std::vector<int32_t> & codes) const {
        vecd y((size_t) B, 0.0);
        for (size_t i = 0; i < codes.size(); ++i) {
            // The code's position selects the table, so the same code adds a different row in each
            // codebook.
            const vecd r = row("a.gen.code.out_embd.weight", (int64_t) i, codes[i]);
            for (size_t e = 0; e < y.size(); ++e) {
                y[e] += r[e];
            }
        }
        return y;
    }

    const int64_t n_q;
    const int64_t n_in;
    gen_graph_model m;
    mimi_host h;
};

}   // namespace

// ---- the audio side -------------------------------------------------------------------------------

TEST(MoshiEncoder, TwoChunksOfOneStreamEqualOneCall) {
    encoder_env env;
    const int64_t E = encoder_env::E, Q = encoder_env::Q;
    const std::vector<float> x = seeded_uniform((size_t) (2 * k_hop), 101, 0.8f);
    encoder_stream one(env);
    const std::vector<float> all = one.chunk(x);
    ASSERT_EQ(one.ne, (std::vector<int64_t>{E, 3 * Q, 1, 1}));
    encoder_stream two(env);
    // Both halves go through the same object, so the second one starts from the state the first
    // one left.
    const std::vector<float> a = two.chunk(std::vector<float>(x.begin(), x.begin() + k_hop));
    ASSERT_EQ(two.ne, (std::vector<int64_t>{E, 2 * Q, 1, 1}));
    const std::vector<float> b = two.chunk(std::vector<float>(x.begin() + k_hop, x.end()));
    ASSERT_EQ(two.ne, (std::vector<int64_t>{E, 2 * Q, 1, 1}));
    // the rows are table rows, so equal rows are equal codes
    EXPECT_EQ(rows(a, E, 0, Q), rows(all, E, 0, Q));
    // The only code frame of the second chunk is frame 1 of the clip, whose rows start at Q in the
    // single call.
    EXPECT_EQ(rows(b, E, 0, Q), rows(all, E, Q, Q));
    EXPECT_EQ(rows(a, E, Q, Q), rows(all, E, 2 * Q, Q));
    EXPECT_EQ(rows(b, E, Q, Q), rows(all, E, 2 * Q, Q));
    // Equal codes could hide a small drift, because the nearest-row search absorbs it. Comparing
    // every state slot as well shows that the next chunk would also start from the same place.
    for (const mtmd_state_slot & s : env.layout) {
        const std::vector<float> & want = one.state(s.name);
        EXPECT_LT(rel_err(two.state(s.name), vecd(want.begin(), want.end())), 1e-4) << s.name;
    }
    // the position counts the transformer's frames: 4 encoder frames of 960 samples
    EXPECT_EQ(one.state("pos"), (std::vector<float>{4.0f}));
}

TEST(MoshiEncoder, CodesAndRowsOfAClipEqualTheReference) {
    encoder_env env;
    struct clip_case {
        const char * what;
        uint32_t seed;
        float scale;
    };
    const clip_case cases[] = {
        {"a quiet clip", 111, 0.3f},
        {"a loud clip", 112, 1.0f},
    };
    for (const clip_case & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> x = seeded_uniform((size_t) (2 * k_hop), c.seed, c.scale);
        // Each clip gets a new stream, since the reference also starts without any history.
        encoder_stream s(env);
        const std::vector<float> got = s.chunk(x);
        // 3840 samples: 4 encoder frames, 2 after the downsampling, and the extra frame
        ASSERT_EQ(s.ne, (std::vector<int64_t>{encoder_env::E, 3 * encoder_env::Q, 1, 1}));
        const std::vector<std::vector<int32_t>> codes = reference_codes(env, x);
        ASSERT_EQ(codes.size(), 2u);
        // Exact equality is right here because the rows are copied from the table: one wrong code
        // replaces a whole row.
        EXPECT_EQ(got, rows_of_codes(env, codes));
    }
}

TEST(MoshiEncoder, TheStateLayoutFollowsTheWeights) {
    encoder_env env;
    const mimi_dims d = encoder_env::dims();
    std::vector<std::string> names;
    for (const mtmd_state_slot & s : env.layout) {
        names.push_back(s.name);
        EXPECT_FALSE(s.tower) << s.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"pos", "tfm_k_0", "tfm_v_0", "enc_in", "enc_res_0", "enc_down_0",
                                               "enc_res_1", "enc_down_1", "enc_res_2", "enc_down_2", "enc_res_3",
                                               "enc_down_3", "enc_out", "down"}));
    // An unknown name gives an empty shape, so the comparison fails with a readable message and
    // nothing is read out of range.
    const auto slot = [&](const std::string & n) {
        for (const mtmd_state_slot & s : env.layout) {
            if (s.name == n) {
                return std::vector<int64_t>{s.ne0, s.ne1};
            }
        }
        return std::vector<int64_t>{};
    };
    // The current frame takes one place in the attention window, which leaves context - 1 to
    // remember. This cache is stored channels first, while the convolution slots below are stored
    // time first.
    EXPECT_EQ(slot("tfm_k_0"), (std::vector<int64_t>{d.width, d.context - 1}));
    EXPECT_EQ(slot("enc_in"), (std::vector<int64_t>{d.k_in - 1, 1}));
    EXPECT_EQ(slot("enc_down_3"), (std::vector<int64_t>{8, d.channels[3]}));
    EXPECT_EQ(slot("down"), (std::vector<int64_t>{d.downsample, d.width}));
    // a model without the encoder has no state
    gen_graph_model bare(PROJECTOR_TYPE_MOSHI, 1);
    EXPECT_TRUE(mtmd_state_layout_moshi(bare.model.hparams, bare.model).empty());
}

TEST(MoshiEncoder, AChunkOfPartFramesIsFatal) {
    const abort_result r = run_expect_abort([] {
        encoder_env env;
        encoder_stream s(env);
        // 1920 + 960 = 2880 samples are three whole encoder frames but only one and a half code
        // frames, so only a check against the code frame can refuse them.
        s.chunk(std::vector<float>((size_t) (k_hop + 960), 0.1f));
    });
    EXPECT_TRUE(r.aborted);
    // The expected report quotes the asserted condition as source text, so rewording that
    // condition fails this test even if the check still works.
    EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(cur->ne[0] % n_samples_per_frame == 0) failed")) << r.err;
}

// ---- the depformer --------------------------------------------------------------------------------

TEST(MoshiDepformer, AStepSamplesTheReferenceCodesAndEmbedsThem) {
    struct step_case {
        const char * what;
        int64_t n_q, n_in;
        float temperature;
        int32_t token;
        int32_t top_k;
    };
    // A top_k of 250 is larger than the 10 codes and cuts nothing; only the last case draws from a
    // shortened, sorted list.
    const step_case cases[] = {
        {"temperature 0: the most likely code of every codebook", 4, 4, 0.0f, 3, 250},
        {"more codebooks than input projections, temperature 0", 5, 2, 0.0f, 1, 250},
        {"temperature 1: draws from the softmax as it is", 4, 2, 1.0f, 4, 250},
        {"temperature 0.6: draws from the sharpened softmax", 4, 2, 0.6f, 0, 250},
        {"top-k 3: draws among the three most likely codes", 4, 2, 1.0f, 2, 3},
    };
    for (const step_case & c : cases) {
        SCOPED_TRACE(c.what);
        depformer_env env(c.n_q, c.n_in);
        const std::vector<float> hidden = seeded_uniform((size_t) depformer_env::B, 121, 1.0f);
        std::vector<float> u;
        for (int64_t j = 0; j < c.n_q; ++j) {
            // Four codebooks get 0.1, 0.3, 0.5 and 0.7. Different values expose draws used for the
            // wrong codebook, and staying away from 0 and 1 avoids the edges, which have a test of
            // their own.
            u.push_back(0.1f + 0.8f * (float) j / (float) c.n_q);
        }
        gen_graph_run run(env.m.model);
        run.set_image((int) depformer_env::B, 1);
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.top_k = c.top_k;
        p.temperature = c.temperature;
        // The empty entry names the integer output to fetch, and the run fills it in.
        std::map<std::string, std::vector<int32_t>> ints = {{"out_codes", {}}};
        // the most likely codes draw nothing, so that graph has no uniforms
        std::map<std::string, std::vector<float>> in = {{"inp_raw", hidden}};
        if (c.temperature > 0.0f) {
            in["inp_rand"] = u;
        }
        const auto out = run.run(p, in, {"gen_audio_out"}, {{"inp_code0", {c.token}}}, &ints);
        const std::vector<int32_t> want =
            env.reference_codes(vecd(hidden.begin(), hidden.end()), c.token, c.temperature, u, c.top_k);
        EXPECT_EQ(ints.at("out_codes"), want);
        ASSERT_EQ(run.ne("gen_audio_out"), (std::vector<int64_t>{depformer_env::B, 1, 1, 1}));
        // The expected embedding is built from the codes the graph returned, so an error in
        // sampling does not show up here as an embedding error too.
        EXPECT_LT(rel_err(out.at("gen_audio_out"), env.reference_embedding(ints.at("out_codes"))), 1e-5);
    }
}

TEST(MoshiDepformer, TheDrawsFollowTheUniforms) {
    // a uniform near 0 takes the first code with any weight, one near 1 the last
    depformer_env env(3, 2);
    const std::vector<float> hidden = seeded_uniform((size_t) depformer_env::B, 131, 1.0f);
    for (const float u0 : {0.0f, 0.999999f}) {
        SCOPED_TRACE(u0);
        const std::vector<float> u(3, u0);
        gen_graph_run run(env.m.model);
        mtmd_encode_params p;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.top_k = 250;
        p.temperature = 1.0f;
        std::map<std::string, std::vector<int32_t>> ints = {{"out_codes", {}}};
        run.run(p, {{"inp_raw", hidden}, {"inp_rand", u}}, {}, {{"inp_code0", {2}}}, &ints);
        // The reference is called with its default top_k of 250, which has to agree with the value
        // given to the graph above.
        EXPECT_EQ(ints.at("out_codes"), env.reference_codes(vecd(hidden.begin(), hidden.end()), 2, 1.0f, u));
    }
}

TEST(MoshiDepformer, CodeEmbeddingSumsTheOutputTablesRows) {
    depformer_env env(4, 2);
    // 9 and 0 are the last and first rows of a ten-row table, so an index shifted by one would
    // show.
    const std::vector<int32_t> codes = {9, 0, 4, 7};
    gen_graph_run run(env.m.model);
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
    // With the codes set, the step process only embeds them: no hidden state, token or uniforms
    // are fed. The parameters hold a pointer, so the vector must live until the run is over.
    p.codes = &codes;
    const auto out = run.run(p, {}, {"gen_audio_out"}, {{"inp_codes", codes}});
    ASSERT_EQ(run.ne("gen_audio_out"), (std::vector<int64_t>{depformer_env::B, 1, 1, 1}));
    EXPECT_LT(rel_err(out.at("gen_audio_out"), env.reference_embedding(codes)), 1e-6);
}

// ---- the mimi decode ------------------------------------------------------------------------------

TEST(MoshiMimiDecode, OneFrameGivesItsSamplesUnclamped) {
    mimi_dims d;
    d.ratios = {4, 5, 6, 8};
    d.channels = {6, 4, 4, 3, 2};
    d.width = 16;
    d.n_head = 8;
    d.n_layer = 2;
    // D1 and D2 differ on purpose of the check: a projection applied to the wrong branch would not
    // fit its input.
    const int64_t C = d.width, D1 = 3, D2 = 4, N = 7, Q = 3;
    gen_graph_model m(PROJECTOR_TYPE_MOSHI_GEN, mimi_tensor_count(d) + 12);
    mimi_host h = mimi_add(m, d);
    mtmd_model & mm = m.model;
    mm.rvq_first_codebook = add_seeded(m, h, "a.gen.wav.quant.first.codebook.weight", {D1, N}, 141, 1.0f);
    mm.rvq_first_out_proj_w = add_seeded(m, h, "a.gen.wav.quant.first.out_proj.weight", {D1, C}, 142, 0.6f);
    mm.rvq_rest_codebook = add_seeded(m, h, "a.gen.wav.quant.rest.codebook.weight", {D2, N, Q - 1}, 143, 1.0f);
    mm.rvq_rest_out_proj_w = add_seeded(m, h, "a.gen.wav.quant.rest.out_proj.weight", {D2, C}, 144, 0.5f);
    mm.code_head = add_seeded(m, h, "a.gen.code.head.weight", {4, N, Q}, 145, 1.0f);
    // an offset past full scale shows that nothing clamps the samples
    const std::string out_b = "a.gen.wav.seanet.conv_out.bias";
    // The bias goes into the host map as well as the model, so the reference adds the same offset.
    // It is set before the reference is built from h below.
    h.v[out_b] = {2.5f};
    m.add(out_b, {1}, h.v[out_b]);
    mm.seanet.conv_out_b = mm.named_tensors.at(out_b);
    m.upload();

    const std::vector<int32_t> codes = {5, 2, 6};
    gen_graph_run run(mm);
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    p.codes = &codes;
    std::map<std::string, std::vector<float>> in;
    // Zeros in every slot mean the start of a stream, which matches a reference that decodes one
    // frame without history. The layout is read from the model, so its tensors must be in place
    // first.
    for (const mtmd_state_slot & s : mtmd_state_layout_pockettts_gen(mm.hparams, mm)) {
        in["state_in_" + s.name] = std::vector<float>((size_t) (s.ne0 * s.ne1), 0.0f);
    }
    const auto out = run.run(p, in, {"out_audio"}, {{"inp_codes", codes}});
    ASSERT_EQ(out.at("out_audio").size(), (size_t) k_hop);

    // the codebook rows through the projections, then the mimi decoder
    const reference ref(h);
    const std::vector<float> & cb0 = h.at("a.gen.wav.quant.first.codebook.weight");
    const std::vector<float> & cbr = h.at("a.gen.wav.quant.rest.codebook.weight");
    const vecd first(cb0.begin() + codes[0] * D1, cb0.begin() + (codes[0] + 1) * D1);
    vecd rest((size_t) D2, 0.0);
    for (int64_t q = 1; q < Q; ++q) {
        for (int64_t e = 0; e < D2; ++e) {
            // The code of codebook q is looked up in slice q - 1. For codes {5, 2, 6}, q = 2 reads
            // row 6 + 7 = 13, which starts at float 4 * 13 = 52.
            rest[(size_t) e] += cbr[(size_t) (e + D2 * (codes[(size_t) q] + N * (q - 1)))];
        }
    }
    vecd r = ref.linear(first, "a.gen.wav.quant.first.out_proj.weight", D1, 1);
    const vecd rr = ref.linear(rest, "a.gen.wav.quant.rest.out_proj.weight", D2, 1);
    for (size_t i = 0; i < r.size(); ++i) {
        r[i] += rr[i];
    }
    // The transposed convolution turns the single code frame into two transformer frames, and the
    // decoder makes 960 samples from each, 1920 in all.
    const seq up = ref.convtr(to_time_major(r, C, 1), "a.gen.wav.upsample", d.downsample, false);
    reference::tfm_settings st;
    st.n_head = d.n_head;
    st.window = d.context;
    const seq hh = to_time_major(ref.tfm(to_channel_major(up), C, up.T, "a.gen.wav.tfm", d.n_layer, st), C, up.T);
    const seq want = ref.decode(hh, d);
    ASSERT_EQ(want.T, k_hop);
    EXPECT_LT(rel_err(out.at("out_audio"), want.v), 1e-2);
    // The match with the reference alone would not show that the clip passes full scale; this
    // makes sure the case really does.
    const float peak = *std::max_element(out.at("out_audio").begin(), out.at("out_audio").end());
    EXPECT_GT(peak, 1.0f);
}
