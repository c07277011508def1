// The shared graph blocks (position hooks, layer-range runner, block names, chunked key/value
// blocks, strided convolution, two-layer MLP) computed on the CPU against double-precision models.
#include "encoders/blocks/mtmd-graph-blocks.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// Builds small graphs from the shared blocks, runs them through `projector_graph_env` and compares
// the floats that come back with a model of the same computation in doubles. A test draws seeded
// random data, computes the wanted values with `proj_ref` or by plain row copying, then passes a
// callback that declares named inputs and calls the block under test. The names are the link
// between the two sides: `input` names a tensor, and the map given to `env.run` supplies the data
// under that name. `max_rel` reduces the comparison to one number. Some cases check pointers,
// tensor names or aborts instead of values.
const int64_t E = 32;
const int64_t H = 4;
// Width of one head, 32 / 4 = 8; the position hooks and their references work on rows of this
// length.
const int64_t Dh = E / H;

projector_dims dims() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_head = (uint32_t) H;
    d.n_ff = 64;
    d.n_layer = 2;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

// The seed is handed to the file builder, so the tests can use different weights that stay the
// same from run to run. The file is moved into the returned object, which supplies the model to
// the environment and, in the layer test, the weights to the reference, so both sides read the
// same numbers.
projector_weights tiny_model(uint64_t seed) {
    projector_file f(seed);
    f.add_model(projector_fixture_type("gemma3"), dims());
    // an activation the CPU computes exactly
    f.set_bool("clip.use_silu", true);
    return projector_weights(std::move(f));
}

// Declares a graph input. The name must equal the key under which the caller passes the data to
// `env.run`, and the shape must hold as many elements as that vector.
nabla_tensor * input(mtmd_graph & g, const char * name, nabla_type type, std::vector<int64_t> ne) {
    // Missing dimensions become 1, so {Dh, H, n} turns into {8, 4, 5, 1}. The vector is a by-value
    // copy, so the caller's shape is untouched.
    ne.resize(4, 1);
    nabla_tensor * t = nabla_new_tensor_4d(g.ctx0, type, ne[0], ne[1], ne[2], ne[3]);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// `env.run` takes its inputs as floats, positions too. The positions here are tiny integers, which
// a float holds exactly.
std::vector<float> as_float(const std::vector<int32_t> & v) { return std::vector<float>(v.begin(), v.end()); }

// Largest absolute difference divided by the largest wanted magnitude, but never by less than 1.
// With a peak of 4 a difference of 4e-5 counts as 1e-5; with a peak of 0.1 it counts as 4e-5, so
// near-zero references do not inflate the error.
double max_rel(const std::vector<float> & got, const vecd & want) {
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    // A size mismatch returns INFINITY, which no EXPECT_LT bound accepts, so a wrong output shape
    // fails as a wrong value would.
    return got.size() == want.size() ? proj_ref::max_abs_diff(got, want) / m : INFINITY;
}

// Each case pairs a hook factory with the rotation wanted from it. The inputs are shared, so the
// cases differ only in hook, base and the positions they read.
TEST(GraphBlocks, PositionHooksRotateAsTheirReferences) {
    const projector_weights W = tiny_model(3);
    projector_graph_env env(W.model(), 0);
    const int64_t n = 5;
    const std::vector<float> x = random_uniform((size_t) (Dh * H * n), -1.0f, 1.0f, 7);
    // The positions are neither sorted nor equal to the row index, and differ from `pb`, so a hook
    // that used the index or mixed up the two inputs would give other values.
    const std::vector<int32_t> pa = {0, 3, 1, 7, 2};
    const std::vector<int32_t> pb = {4, 0, 6, 1, 5};
    std::vector<int32_t> p4;
    for (int s = 0; s < 4; ++s) {
        for (int64_t t = 0; t < n; ++t) {
            // Section-major order: the five positions of section 0 come first, then those of
            // section 1, and so on. The sections start at 0, 5, 4 and 9, so no two of them hold
            // the same run and exchanging sections changes the result.
            p4.push_back((int32_t) (s * 2 + t + (s % 2) * 3));
        }
    }
    const std::array<int, 4> sections = {1, 1, 1, 1};
    using proj_ref::rope;
    const vecd xd(x.begin(), x.end());
    // Half a head, 8 / 2 = 4 values. The two-dimensional references rotate one half by `pa`, then
    // feed the result to a second rotation that uses `pb` and takes `half_w` as its starting
    // offset.
    const int64_t half_w = Dh / 2;
    const struct {
        const char * what;
        // The factory takes references to the pointers, not the pointers. The callback assigns the
        // input tensors only after the hook exists, and a reference lets the hook see that later
        // assignment.
        std::function<mtmd_add_pos_fn(mtmd_graph &, nabla_tensor * const &, nabla_tensor * const &)> make;
        bool four_sections;
        bool two_inputs;
        vecd want;
    } cases[] = {
        {"2-D rope",
         [](mtmd_graph & g, nabla_tensor * const & a, nabla_tensor * const & b) {
             return mtmd_pos_hook_rope_2d(g, a, b, 100.0f);
         },
         false, true,
         rope(rope(xd, Dh, H, n, pa, half_w, proj_ref::ROPE_NORMAL, 100.0, 1.0), Dh, H, n, pb, half_w,
              proj_ref::ROPE_NORMAL, 100.0, 1.0, {0, 0, 0, 0}, half_w)},
        {"NEOX over six dimensions",
         [](mtmd_graph & g, nabla_tensor * const & a, nabla_tensor * const &) {
             // Six of the eight values in a head take part in the rotation; the reference is given
             // the same 6, so the remaining two must come through unchanged.
             return mtmd_pos_hook_neox(g, a, 6, 0, 10000.0f);
         },
         false, false, rope(xd, Dh, H, n, pa, 6, proj_ref::ROPE_NEOX, 10000.0, 1.0)},
        {"2-D NEOX",
         [](mtmd_graph & g, nabla_tensor * const & a, nabla_tensor * const & b) {
             return mtmd_pos_hook_rope_2d_neox(g, a, b, 50.0f);
         },
         false, true,
         rope(rope(xd, Dh, H, n, pa, half_w, proj_ref::ROPE_NEOX, 50.0, 1.0), Dh, H, n, pb, half_w, proj_ref::ROPE_NEOX,
              50.0, 1.0, {0, 0, 0, 0}, half_w)},
        {"vision sections",
         [&sections](mtmd_graph & g, nabla_tensor * const & a, nabla_tensor * const &) {
             // The reference takes no window or beta arguments, so this case also demands that
             // 32768, 32 and 1 leave the plain rotation as it is. The next case passes zeros for
             // them and changes the base to 500.
             return mtmd_pos_hook_vision_sections(g, a, sections, 32768, 10000.0f, 32.0f, 1.0f);
         },
         true, false, rope(xd, Dh, H, n, p4, Dh / 2, proj_ref::ROPE_VISION, 10000.0, 1.0, sections)},
        {"vision sections, no extrapolation window",
         [&sections](mtmd_graph & g, nabla_tensor * const & a, nabla_tensor * const &) {
             return mtmd_pos_hook_vision_sections(g, a, sections, 0, 500.0f, 0.0f, 0.0f);
         },
         true, false, rope(xd, Dh, H, n, p4, Dh / 2, proj_ref::ROPE_VISION, 500.0, 1.0, sections)},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::vector<float>> inputs = {{"x", x}, {"pos_a", as_float(c.four_sections ? p4 : pa)}};
        // the second positions are in the graph only when the hook reads them
        if (c.two_inputs) {
            inputs["pos_b"] = as_float(pb);
        }
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                // the hook is made before its inputs exist, as builders make it
                nabla_tensor * pos_a = nullptr;
                // Both pointers are still null when `make` runs, so a hook that copied them at
                // that moment would work on null later.
                nabla_tensor * pos_b = nullptr;
                const mtmd_add_pos_fn hook = c.make(g, pos_a, pos_b);
                pos_a = input(g, "pos_a", NABLA_TYPE_I32, {c.four_sections ? 4 * n : n});
                // Declared in one-input cases as well, where nothing reads it and the map has no
                // entry for it.
                pos_b = input(g, "pos_b", NABLA_TYPE_I32, {n});
                // The hook runs only here, after both pointers have been set. Its result is the
                // graph's output, in the layout of `x`.
                return hook(input(g, "x", NABLA_TYPE_F32, {Dh, H, n}), g.model.layers[0]);
            },
            inputs);
        EXPECT_LT(max_rel(got, c.want), 1e-5);
    }
}

// Checks the runner in three ways: the whole range against the reference, the same range split in
// two, and empty ranges that must add nothing to the graph.
TEST(GraphBlocks, LayerRangeRunsTheLayersOrNothing) {
    const projector_weights W = tiny_model(5);
    projector_graph_env env(W.model(), 0);
    const int64_t n = 6;
    const std::vector<float> x = random_uniform((size_t) (E * n), -1.0f, 1.0f, 9);
    // These settings have to describe what `tiny_model` builds: four heads, normal layer norm and
    // the SiLU feed-forward switched on by its flag.
    const vit_case vc = {"layers", "gemma3", false, (int) H, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false};
    const vecd want = vit_reference(W, vc, dims(), vecd(x.begin(), x.end()), n);
    const std::vector<float> got = env.run(
        [&](mtmd_graph & g) {
            nabla_tensor * cur = mtmd_build_layer_range(g, input(g, "x", NABLA_TYPE_F32, {E, n}), 0, 2, n);
            // The range stops after the last layer, while the reference goes on through the post
            // norm, so the graph applies that norm itself before the comparison.
            return g.build_norm(cur, g.model.post_ln_w, g.model.post_ln_b, NORM_TYPE_NORMAL, g.eps, -1);
        },
        {{"x", x}});
    EXPECT_LT(max_rel(got, want), 1e-4);

    // two halves run one after the other are the whole
    const std::vector<float> split = env.run(
        [&](mtmd_graph & g) {
            nabla_tensor * cur = mtmd_build_layer_range(g, input(g, "x", NABLA_TYPE_F32, {E, n}), 0, 1, n);
            // The upper bound is exclusive: [0, 1) followed by [1, 2) runs layers 0 and 1 once
            // each. The second call takes the first one's output as its input.
            cur = mtmd_build_layer_range(g, cur, 1, 2, n);
            return g.build_norm(cur, g.model.post_ln_w, g.model.post_ln_b, NORM_TYPE_NORMAL, g.eps, -1);
        },
        {{"x", x}});
    EXPECT_LT(max_rel(split, want), 1e-4);

    env.run(
        [&](mtmd_graph & g) {
            nabla_tensor * in = input(g, "x", NABLA_TYPE_F32, {E, n});
            // Compares pointers, not values: an empty range has to hand back the very tensor it
            // got. The next line asks the same of a reversed range, from 2 to 0.
            EXPECT_EQ(mtmd_build_layer_range(g, in, 1, 1, n), in);
            EXPECT_EQ(mtmd_build_layer_range(g, in, 2, 0, n), in);
            // Both ranges returned the bare input, so scaling by 1 gives the graph an operation to
            // compute and a result to return.
            return nabla_scale(g.ctx0, in, 1.0f);
        },
        {{"x", x}});
}

TEST(GraphBlocks, BlockNamesJoinIndexAndStep) {
    // Room for eight tensor headers is plenty for the one tensor used here. The test reads nothing
    // but its name, so the tensor needs no data.
    nabla_init_params p = {8 * nabla_tensor_overhead(), nullptr, true};
    nabla_context * ctx = nabla_init(p);
    nabla_tensor * t = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 1);
    // With the nine characters of "g4v_blk7_" this step makes a name of 89 characters, for the
    // case in which the name is cut to the tensor's name field.
    const std::string long_step(80, 's');
    const struct {
        int block;
        std::string step;
        std::string want;
    } cases[] = {
        {3, "sa_out", "g4v_blk3_sa_out"},
        {12, "unwin", "g4v_blk12_unwin"},
        {0, "win_idx", "g4v_blk0_win_idx"},
        {7, long_step, ("g4v_blk7_" + long_step).substr(0, NABLA_MAX_NAME - 1)},
    };
    for (const auto & c : cases) {
        // The same tensor is renamed in each round, so a name must also replace the longer or
        // shorter one before it completely.
        mtmd_set_block_name(t, c.block, c.step.c_str());
        EXPECT_EQ(std::string(nabla_get_name(t)), c.want);
    }
    nabla_free(ctx);
}

// Checks the two results of the chunked block, the overlapping blocks it returns and the new cache
// it appends to `outs`, then two argument errors that must abort.
TEST(GraphBlocks, ChunkedKeyValueBlocksCarryTheCache) {
    // The threadsafe style starts the test binary afresh for a death test instead of only forking,
    // which matters once worker threads may exist in the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const projector_weights W = tiny_model(7);
    projector_graph_env env(W.model(), 0);
    const int64_t dh = 3;
    const int64_t nh = 2;
    // One row is a whole time step, 3 values for each of 2 heads, so 6 floats. Cache, input and
    // blocks are counted in such rows.
    const int64_t row = dh * nh;
    // The third case traced: 3 carried and 5 new rows make 8, padded to 4 * 3 = 12. The blocks
    // start at rows 0, 3 and 6, so the last one holds rows 6 and 7 and two rows of zeros.
    const struct {
        int64_t n_cache, n_new, blk_len, n_blk, blk_stride;
    } cases[] = {
        {0, 6, 3, 2, 3},   // nothing carried, blocks side by side
        {2, 4, 4, 2, 2},   // overlapping blocks
        {3, 5, 4, 3, 3},   // padded at the end
        {1, 1, 2, 1, 1},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_cache << " carried, " << c.n_new << " new, " << c.n_blk << " blocks of "
                                        << c.blk_len << " every " << c.blk_stride);
        const std::vector<float> cur = random_uniform((size_t) (row * c.n_new), -1.0f, 1.0f, 11);
        // At least one row is drawn even with no cache, matching the one-row state tensor declared
        // below. Only `n_cache` rows enter `full`, so this spare row never reaches the wanted
        // values.
        const std::vector<float> prev =
            random_uniform((size_t) (row * std::max<int64_t>(c.n_cache, 1)), -1.0f, 1.0f, 13);
        // rows of the cache then the input, zero-padded
        vecd full(prev.begin(), prev.begin() + (long) (row * c.n_cache));
        full.insert(full.end(), cur.begin(), cur.end());
        // The next cache is the last `n_cache` rows of cache plus input. It has to be taken before
        // the padding: in the 3 + 5 case it is rows 5 to 7, whereas after the resize the last
        // three rows would be zeros.
        vecd want_state(full.end() - (long) (row * c.n_cache), full.end());
        full.resize((size_t) (row * c.blk_len * c.n_blk), 0.0);
        vecd want_blocks;
        for (int64_t b = 0; b < c.n_blk; ++b) {
            // Blocks begin `blk_stride` rows apart, so a stride of 2 with a length of 4 repeats
            // two rows: the second case gives rows 0 to 3 and then 2 to 5.
            const auto at = full.begin() + (long) (b * c.blk_stride * row);
            want_blocks.insert(want_blocks.end(), at, at + (long) (c.blk_len * row));
        }
        // One run returns one tensor, so the blocks and the new state are fetched by two separate
        // runs over the same inputs.
        for (const bool state : {false, true}) {
            if (state && c.n_cache == 0) {
                continue;
            }
            // Lives outside the callback so that the number of entries can still be checked after
            // the run, when the tensors themselves are no longer read.
            std::vector<std::pair<std::string, nabla_tensor *>> outs;
            const std::vector<float> got = env.run(
                [&](mtmd_graph & g) {
                    const std::map<std::string, nabla_tensor *> ins = {
                        {"k_0", input(g, "state_in_k_0", NABLA_TYPE_F32, {row, std::max<int64_t>(c.n_cache, 1)})}};
                    // Cleared on entry, so the counts hold for the current build alone even if the
                    // callback is called more than once.
                    outs.clear();
                    const mtmd_chunked_kv kv = {ins, outs, c.n_cache, c.n_new, c.blk_len, c.n_blk, c.blk_stride};
                    nabla_tensor * blocks = kv(g.ctx0, input(g, "cur", NABLA_TYPE_F32, {dh, nh, c.n_new}), "k_0");
                    if (!state) {
                        return blocks;
                    }
                    EXPECT_EQ(outs.size(), 1u);
                    // The state becomes the returned result here, so the blocks are added to the
                    // graph explicitly and both are computed together, as in a real encoder step.
                    nabla_graph_expand(g.gf, blocks);
                    return outs.front().second;
                },
                c.n_cache > 0 ? std::map<std::string, std::vector<float>>{{"cur", cur}, {"state_in_k_0", prev}}
                              : std::map<std::string, std::vector<float>>{{"cur", cur}});
            EXPECT_EQ(outs.size(), c.n_cache > 0 ? 1u : 0u);
            // The block only moves rows and adds zeros, with no arithmetic on the values, hence a
            // bound far tighter than in the other tests.
            EXPECT_LT(max_rel(got, state ? want_state : want_blocks), 1e-7);
        }
    }
    // a missing state and blocks reaching past the padded rows stop
    const struct {
        const char * name;
        int64_t blk_len, n_blk, blk_stride;
        const char * message;
    } bad[] = {
        {"v_0", 4, 2, 2, "it != state_in.end\\(\\)"},
        {"k_0", 4, 2, 5, "\\(n_blk - 1\\) \\* blk_stride \\+ blk_len <= n_rows"},
    };
    for (const auto & b : bad) {
        // The input map is empty because the check stops the program while the graph is still
        // being built, before any data is needed.
        EXPECT_DEATH(env.run(
                         [&](mtmd_graph & g) {
                             const std::map<std::string, nabla_tensor *> ins = {
                                 {"k_0", input(g, "state_in_k_0", NABLA_TYPE_F32, {row, 2})}};
                             std::vector<std::pair<std::string, nabla_tensor *>> outs;
                             const mtmd_chunked_kv kv = {ins, outs, 2, 4, b.blk_len, b.n_blk, b.blk_stride};
                             return kv(g.ctx0, input(g, "cur", NABLA_TYPE_F32, {dh, nh, 4}), b.name);
                         },
                         {}),
                     b.message);
    }
}

TEST(GraphBlocks, StridedConvolutionAndTwoLayerMlp) {
    const projector_weights W = tiny_model(9);
    projector_graph_env env(W.model(), 0);
    // Even, odd and minimal sizes. With a 3 x 3 kernel, stride 2 and padding 1, a side s becomes
    // (s - 1) / 2 + 1 rounded down: 8 x 6 and 7 x 5 both give 4 x 3, and 2 x 2 gives a single
    // value.
    const struct { int64_t w, h, ic, oc; } convs[] = {{8, 6, 3, 4}, {7, 5, 2, 3}, {2, 2, 1, 1}};
    for (const auto & c : convs) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " x " << c.ic << " -> " << c.oc);
        std::vector<float> x = random_uniform((size_t) (c.w * c.h * c.ic), -1.0f, 1.0f, 15);
        std::vector<float> k = random_uniform((size_t) (9 * c.ic * c.oc), -0.5f, 0.5f, 17);
        for (float & v : x) {
            v = (float) half(v);   // the half-precision columns lose nothing
        }
        for (float & v : k) {
            // The kernel is declared as F16 in the graph. Rounding it before the reference reads
            // it keeps the conversion error out of the 1e-5 comparison.
            v = (float) half(v);
        }
        const std::vector<float> b = random_uniform((size_t) c.oc, -0.5f, 0.5f, 19);
        vecd want = proj_ref::conv_2d(vecd(x.begin(), x.end()), c.w, c.h, c.ic, 1, vecd(k.begin(), k.end()), 3, 3, c.oc,
                                      2, 2, 1, 1, 1, 1);
        const int64_t plane = (int64_t) want.size() / c.oc;
        // The block adds the bias and applies the erf form of GELU after the convolution, so the
        // reference does too. Its output is stored plane by plane, and channel `o` adds its single
        // bias to the whole plane.
        for (int64_t o = 0; o < c.oc; ++o) {
            for (int64_t p = 0; p < plane; ++p) {
                double & v = want[(size_t) (o * plane + p)];
                v = proj_ref::gelu_erf(v + b[(size_t) o]);
            }
        }
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                return mtmd_build_conv_s2(g.ctx0, input(g, "x", NABLA_TYPE_F32, {c.w, c.h, c.ic, 1}),
                                          input(g, "w", NABLA_TYPE_F16, {3, 3, c.ic, c.oc}),
                                          input(g, "b", NABLA_TYPE_F32, {c.oc}));
            },
            {{"x", x}, {"w", k}, {"b", b}});
        EXPECT_LT(max_rel(got, want), 1e-5);
    }

    // The three widths differ, so a swapped matrix dimension cannot go unnoticed.
    const int64_t in = 12;
    const int64_t hid = 20;
    const int64_t out = 7;
    const int64_t n = 3;
    const std::vector<float> x = random_uniform((size_t) (in * n), -1.0f, 1.0f, 21);
    const std::vector<float> w1 = random_uniform((size_t) (in * hid), -0.5f, 0.5f, 23);
    const std::vector<float> b1 = random_uniform((size_t) hid, -0.5f, 0.5f, 25);
    const std::vector<float> w2 = random_uniform((size_t) (hid * out), -0.5f, 0.5f, 27);
    const std::vector<float> b2 = random_uniform((size_t) out, -0.5f, 0.5f, 29);
    for (const bool biases : {true, false}) {
        SCOPED_TRACE(biases ? "with biases" : "without biases");
        vecd h = proj_ref::mul_mat(vecd(w1.begin(), w1.end()), in, hid, vecd(x.begin(), x.end()));
        // The biases are optional in the block: a null tensor must mean that nothing is added,
        // which the second round checks by leaving both additions out.
        if (biases) {
            h = proj_ref::add_rows(h, vecd(b1.begin(), b1.end()));
        }
        h = proj_ref::map(h, proj_ref::silu);
        vecd want = proj_ref::mul_mat(vecd(w2.begin(), w2.end()), hid, out, h);
        if (biases) {
            want = proj_ref::add_rows(want, vecd(b2.begin(), b2.end()));
        }
        std::map<std::string, std::vector<float>> inputs = {{"x", x}, {"w1", w1}, {"w2", w2}};
        // Bias data is supplied only when the graph declares the matching tensors.
        if (biases) {
            inputs["b1"] = b1;
            inputs["b2"] = b2;
        }
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                return mtmd_build_mlp2(g.ctx0, input(g, "x", NABLA_TYPE_F32, {in, n}),
                                       input(g, "w1", NABLA_TYPE_F32, {in, hid}),
                                       biases ? input(g, "b1", NABLA_TYPE_F32, {hid}) : nullptr,
                                       input(g, "w2", NABLA_TYPE_F32, {hid, out}),
                                       biases ? input(g, "b2", NABLA_TYPE_F32, {out}) : nullptr);
            },
            inputs);
        EXPECT_LT(max_rel(got, want), 1e-5);
    }
}

}   // namespace
