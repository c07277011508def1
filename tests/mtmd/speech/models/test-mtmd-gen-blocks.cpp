// The building-block loaders of the speech generators, each run on a generated tensor set: the
// request order is the set's order, absent optional parts leave null slots, marker lists stop at
// the first gap, and missing or repeated tensors fail naming them.
#include "loader/mtmd-load-tensors.h"
#include "loader/mtmd-model.h"

#include "mtmd-quiet-log.h"
#include "projector-fixtures.h"
#include "projector-slots.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// AddGlobalTestEnvironment hands the object to GoogleTest, which deletes it, so nothing here may
// free it. The variable exists so that its initialiser runs before main and the environment is
// registered before the first test starts.
const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// One run of a block loader on a file: the written set, then the case's edit.
struct block_case {
    // Used as the SCOPED_TRACE label, which is the only thing telling a failure in one case from
    // the same expectation in another.
    const char * what;
    // Fills an empty list. The order of its entries is also the order in which the loader is
    // expected to request them.
    std::function<void(gen_tensor_list &)> write;
    // Calls the loader under test and checks the slots it filled. It runs while the loader and the
    // model are alive, and sets in the model's hparams any counts the loader reads there.
    std::function<void(mtmd_tensor_loader &, mtmd_model &)> load;
    // Changes the file after the written set is in it: tensors added here are never expected in
    // the requests, and tensors erased here stop being expected. An empty function, or nullptr
    // from a case that only needs to reach the error field, is skipped.
    std::function<void(projector_file &)> edit = nullptr;
    std::string error = "";   // empty: the load succeeds
};

// The loader's requests, in order, and the error it ended with.
struct block_run {
    // Names from the loader's own load list, copied whether the load succeeded or threw, so a
    // refused load still shows what it had asked for.
    std::vector<std::string> requested;
    std::vector<std::string> expected;   // the written set that is in the file, in its order
    // Holds the what() text of a std::runtime_error thrown by the load, and stays empty otherwise.
    std::string error;
};

// Writes the case's tensors to a temporary file, opens it with the real loader and runs the case's
// load. Only a std::runtime_error from that load becomes part of the result; a failure to open the
// file, or another exception type, passes through to the test.
block_run run_block(const block_case & c) {
    projector_file f(9);
    projector_dims d;
    d.n_layer = 0;
    f.add_model(projector_fixture_audio_type("soprano"), d);
    gen_tensor_list t;
    c.write(t);
    // Kept because the set is used twice: to fill the file and, later, to build the expected
    // order.
    const std::vector<projector_tensor_desc> written = t.take();
    for (const projector_tensor_desc & w : written) {
        f.add_tensor(w.name, w.type, w.ne);
    }
    if (c.edit) {
        c.edit(f);
    }
    // Read after the edit, so the names show what the loader will really find.
    const std::vector<std::string> in_file = f.tensor_names();
    const std::set<std::string> present(in_file.begin(), in_file.end());
    block_run r;
    // Walks the written set rather than the file, which keeps the requested order and leaves out
    // what the edit added. With a, b, c written, b erased and d added, the expected list is a, c;
    // a loader that touched d would fail the comparison.
    for (const projector_tensor_desc & w : written) {
        if (present.count(w.name) != 0) {
            r.expected.push_back(w.name);
        }
    }
    const std::string path = f.write_temp("projector-gen-blocks");
    try {
        mtmd_model_loader loader(path.c_str(), false);
        mtmd_model model;
        const int64_t n = nabf_get_n_tensors(loader.ctx_nabf.get());
        // Sized from the file's own tensor count, not from the case: a file of 20 tensors gives
        // room for 21 descriptors. The model owns the context through reset, and has it before the
        // tensor loader is built on that model.
        model.ctx_data.reset(nabla_init({(size_t) (n + 1) * nabla_tensor_overhead(), nullptr, true}));
        mtmd_tensor_loader tl(loader, model, nabla_backend_cpu_buffer_type());
        // The inner try covers the load alone, so control still reaches the copy of the load list
        // below after an expected failure.
        try {
            c.load(tl, model);
        } catch (const std::runtime_error & e) {
            r.error = e.what();
        }
        for (const nabla_tensor * x : tl.load_list()) {
            r.requested.push_back(x->name);
        }
    } catch (...) {
        // Removes the temporary file on the unexpected path too, then rethrows so the test fails
        // with the real exception. The loader and the model are local to the try block and are
        // already destroyed by this point.
        std::remove(path.c_str());
        throw;
    }
    std::remove(path.c_str());
    return r;
}

// Matches on the leading characters only, so a prefix without a final dot takes both its weight
// and its bias: "a.gen.wav.pre_conv" removes "a.gen.wav.pre_conv.weight" and would also remove a
// longer sibling such as "a.gen.wav.pre_conv2.weight".
void erase_prefix(projector_file & f, const std::string & prefix) {
    for (const std::string & n : f.tensor_names()) {
        if (n.compare(0, prefix.size(), prefix) == 0) {
            f.erase_tensor(n);
        }
    }
}

// Lets an edit reuse a generator to plant tensors the loader must leave alone. They go through a
// separate list, so they never join the written set that the expected order is built from.
void add_names(projector_file & f, const std::function<void(gen_tensor_list &)> & write) {
    gen_tensor_list t;
    write(t);
    for (const projector_tensor_desc & d : t.take()) {
        f.add_tensor(d.name, d.type, d.ne);
    }
}

// Passed to both the generator and the loader of a block, so the two agree on names. It has static
// storage, which is why the lambdas can use it without capturing it. The VAE, SEANet and codec
// sets take no prefix and are checked with full names.
const std::string P = "a.gen.x";

// Each case is checked in two ways: its load lambda looks at the slots, and the loop at the end
// compares the whole request list. An ASSERT inside a lambda leaves only that lambda, so the
// request comparison and the remaining cases still run.
TEST(GenBlocks, EachBlockLoadsInTableOrder) {
    const std::vector<block_case> cases = {
        {"batch normalisation", [](gen_tensor_list & t) { gen_batch_norm(t, P + ".bn"); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_batch_norm bn;
             load_batch_norm(tl, P + ".bn", bn);
             // The request list proves which tensors were read and in what order, but not which
             // field received which. Checking some slots by name catches two fields swapped by the
             // loader.
             EXPECT_EQ(projector_tensor_name(bn.running_var), P + ".bn.running_var");
             EXPECT_EQ(projector_tensor_name(bn.bias), P + ".bn.bias");
         }},
        {"batch normalisation without weight and bias", [](gen_tensor_list & t) { gen_batch_norm(t, P, false); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_batch_norm bn;
             load_batch_norm(tl, P, bn);
             EXPECT_EQ(projector_tensor_name(bn.running_mean), P + ".running_mean");
             // Absent optional tensors must leave null and must not appear in the load list
             // either, since that list is compared with what the file holds.
             EXPECT_EQ(bn.weight, nullptr);
             EXPECT_EQ(bn.bias, nullptr);
         }},
        {"snake", [](gen_tensor_list & t) { gen_snake(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             const mtmd_snake s = load_snake(tl, P);
             EXPECT_EQ(projector_tensor_name(s.beta), P + ".beta");
         }},
        {"convolution block", [](gen_tensor_list & t) { gen_conv_block(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_conv_block b;
             load_conv_block(tl, P, b);
             EXPECT_EQ(projector_tensor_name(b.conv2_w), P + ".block.2.weight");
         }},
        {"residual convolution block with a shortcut", [](gen_tensor_list & t) { gen_res_conv_block(t, P, true); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_res_conv_block b;
             load_res_conv_block(tl, P, b);
             EXPECT_EQ(projector_tensor_name(b.shortcut_w), P + ".shortcut.0.weight");
             EXPECT_EQ(projector_tensor_name(b.shortcut_bn.running_var), P + ".shortcut.1.running_var");
             EXPECT_EQ(projector_tensor_name(b.bn2.weight), P + ".bn2.weight");
         }},
        {"residual convolution block without a shortcut never asks for .shortcut.1",
         [](gen_tensor_list & t) { gen_res_conv_block(t, P, false); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_res_conv_block b;
             load_res_conv_block(tl, P, b);
             // The edit puts a full batch normalisation at .shortcut.1 in the file, yet these
             // slots must stay null: the shortcut's normalisation is read only when its
             // convolution, .shortcut.0, is there.
             EXPECT_EQ(b.shortcut_w, nullptr);
             EXPECT_EQ(b.shortcut_bn.running_mean, nullptr);
             EXPECT_EQ(b.shortcut_bn.weight, nullptr);
         },
         [](projector_file & f) { add_names(f, [](gen_tensor_list & t) { gen_batch_norm(t, P + ".shortcut.1"); }); }},
        {"dense block of layers 1 and 2; layer 3 without its marker",
         [](gen_tensor_list & t) { gen_cam_dense_block(t, P + ".block", P + ".transit", 2); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_cam_dense_block b;
             load_cam_dense_block(tl, P + ".block", P + ".transit", b);
             // The size check guards the indexing below. Names count layers from 1 while the
             // vector counts from 0, so dense_layers[0] holds tdnnd1 and dense_layers[1] holds
             // tdnnd2.
             ASSERT_EQ(b.dense_layers.size(), 2u);
             EXPECT_EQ(projector_tensor_name(b.dense_layers[1].cam_linear2_b),
                       P + ".block.tdnnd2.cam_layer.linear2.bias");
             EXPECT_EQ(projector_tensor_name(b.dense_layers[0].bn2.running_mean),
                       P + ".block.tdnnd1.nonlinear2.batchnorm.running_mean");
             EXPECT_EQ(projector_tensor_name(b.transit_w), P + ".transit.linear.weight");
         },
         [](projector_file & f) {
             // Adds the whole of layer 3 and then takes away its linear1.weight, the marker. The
             // rest of the layer stays in the file, which shows that the marker alone decides
             // whether a layer exists. The erase has to come second, as it needs the tensor to be
             // there.
             add_names(f, [](gen_tensor_list & t) { gen_cam_dense_layer(t, P + ".block.tdnnd3"); });
             f.erase_tensor(P + ".block.tdnnd3.linear1.weight");
         }},
        {"dense block with no layer", [](gen_tensor_list & t) { gen_cam_dense_block(t, P + ".b", P + ".t", 0); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_cam_dense_block b;
             load_cam_dense_block(tl, P + ".b", P + ".t", b);
             // No layers is a valid result here: the list ends at once and the transit tensors are
             // still requested. The VAE decoder differs, as it refuses an empty block list.
             EXPECT_TRUE(b.dense_layers.empty());
         }},
        {"depthwise-separable block", [](gen_tensor_list & t) { gen_dw_conv_block(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             const mtmd_dw_conv_block b = load_dw_conv_block(tl, P);
             EXPECT_EQ(projector_tensor_name(b.pw2_b), P + ".pw2.bias");
         }},
        {"conformer block", [](gen_tensor_list & t) { gen_conformer_block(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_conformer_block b;
             load_conformer_block(tl, P, b);
             EXPECT_EQ(projector_tensor_name(b.pos_bias_v), P + ".self_attn.pos_bias_v");
             EXPECT_EQ(projector_tensor_name(b.ff2_b), P + ".feed_forward.w_2.bias");
         }},
        {"snake residual block of units 0, 1 and 3",
         [](gen_tensor_list & t) {
             gen_snake_resblock_unit(t, P, 0);
             gen_snake_resblock_unit(t, P, 1);
         },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             std::vector<mtmd_snake_resblock_unit> units;
             load_snake_resblock(tl, P, units);
             // The file holds units 0, 1 and 3. Probing stops at the missing 2, so the count is 2
             // and unit 3 is neither loaded nor requested.
             ASSERT_EQ(units.size(), 2u);
             EXPECT_EQ(projector_tensor_name(units[1].act2_alpha), P + ".activations2.1.alpha");
             EXPECT_EQ(projector_tensor_name(units[1].conv2_b), P + ".convs2.1.bias");
         },
         [](projector_file & f) { add_names(f, [](gen_tensor_list & t) { gen_snake_resblock_unit(t, P, 3); }); }},
        {"snake residual unit", [](gen_tensor_list & t) { gen_snake_res_unit(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             const mtmd_snake_res_unit u = load_snake_res_unit(tl, P);
             EXPECT_EQ(projector_tensor_name(u.snake2.beta), P + ".snake2.beta");
         }},
        {"transformer block", [](gen_tensor_list & t) { gen_transformer_block(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_basic_transformer_block b;
             load_basic_transformer_block(tl, P, b);
             EXPECT_EQ(projector_tensor_name(b.to_out_b), P + ".attn1.to_out.0.bias");
         }},
        {"residual network block", [](gen_tensor_list & t) { gen_resnet_block(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_resnet_block b;
             load_resnet_block(tl, P, b);
             EXPECT_EQ(projector_tensor_name(b.block2.conv0_b), P + ".block2.block.0.bias");
             EXPECT_EQ(projector_tensor_name(b.res_conv_b), P + ".res_conv.bias");
         }},
        {"U-Net stage with its sampler", [](gen_tensor_list & t) { gen_unet_stage(t, P, 2, true); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_unet_stage s;
             load_unet_stage(tl, P, s, true);
             ASSERT_EQ(s.transformers.size(), 2u);
             // Under the stage prefix, .1.N is transformer N and .2 is the sampler, so
             // transformers[1] reads from .1.1.
             EXPECT_EQ(projector_tensor_name(s.transformers[1].ff_out_b), P + ".1.1.ff.net.2.bias");
             EXPECT_EQ(projector_tensor_name(s.sampler_b), P + ".2.bias");
         }},
        {"U-Net stage without a sampler nor transformer block 0",
         [](gen_tensor_list & t) { gen_unet_stage(t, P, 0, false); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_unet_stage s;
             // The file does contain .2.weight and .2.bias, so the null sampler slots below show
             // that the argument decides, not the presence of the tensors.
             load_unet_stage(tl, P, s, false);
             EXPECT_TRUE(s.transformers.empty());
             EXPECT_EQ(s.sampler_w, nullptr);
             EXPECT_EQ(s.sampler_b, nullptr);
         },
         [](projector_file & f) {
             add_names(f, [](gen_tensor_list & t) {
                 t.req(P + ".2.weight").req(P + ".2.bias");
                 // Transformer 1 without transformer 0: the list is probed from 0 and ends there,
                 // so this one is never reached.
                 gen_transformer_block(t, P + ".1.1");
             });
         }},
        {"VAE decoder of blocks 0 and 1; a fourth unit is never read",
         [](gen_tensor_list & t) { gen_vae_decoder(t, 2); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             load_snake_vae_decoder(tl, m);
             ASSERT_EQ(m.vae_dec_blocks.size(), 2u);
             for (const mtmd_snake_vae_block & b : m.vae_dec_blocks) {
                 // Holds for block 0 as well, although the edit gives it a res.3. The number of
                 // units per block is fixed at three, not found by probing for markers as the
                 // number of blocks is.
                 EXPECT_EQ(b.res_units.size(), 3u);
             }
             EXPECT_EQ(projector_tensor_name(m.vae_dec_blocks[1].res_units[2].conv2_b),
                       "a.gen.vae.blk.1.res.2.conv2.bias");
             EXPECT_EQ(projector_tensor_name(m.vae_dec_post_snake.beta), "a.gen.vae.post_snake.beta");
             EXPECT_EQ(projector_tensor_name(m.vae_dec_in_proj_w), "a.gen.vae.in_proj.weight");
         },
         [](projector_file & f) {
             add_names(f, [](gen_tensor_list & t) { gen_snake_res_unit(t, "a.gen.vae.blk.0.res.3"); });
         }},
        {"VAE decoder without its optional tensors", [](gen_tensor_list & t) { gen_vae_decoder(t, 1); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             load_snake_vae_decoder(tl, m);
             EXPECT_EQ(m.vae_dec_in_proj_w, nullptr);
             EXPECT_EQ(m.vae_dec_in_proj_b, nullptr);
             EXPECT_EQ(m.vae_dec_conv_out_b, nullptr);
         },
         [](projector_file & f) {
             for (const char * n : {"a.gen.vae.in_proj.weight", "a.gen.vae.in_proj.bias", "a.gen.vae.conv_out.bias"}) {
                 // Erasing from the full set also drops these names from the expected list, so the
                 // case fails if the loader still lists them.
                 f.erase_tensor(n);
             }
         }},
        {"VAE decoder without block 0, refused after its output tensors",
         [](gen_tensor_list & t) { gen_vae_decoder(t, 0); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) { load_snake_vae_decoder(tl, m); },
         [](projector_file & f) {
             // A lone block 1 counts as no blocks, because the count starts at 0. The requests are
             // compared for this case too, which pins that the decoder's other tensors are asked
             // for before the refusal.
             add_names(f, [](gen_tensor_list & t) {
                 t.req("a.gen.vae.blk.1.up.weight");
                 t.req("a.gen.vae.blk.1.up.bias");
             });
         },
         "operator (): no VAE decoder blocks\n"},
        {"SEANet of 4 stages, decoder names", [](gen_tensor_list & t) { gen_seanet(t, 4, true); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             // The number of stages comes from hparams rather than from markers, so it must be set
             // before the load and match the 4 given to the generator.
             m.hparams.seanet_n_stage = 4;
             load_seanet(tl, m.hparams, m.seanet, true);
             ASSERT_EQ(m.seanet.blocks.size(), 4u);
             EXPECT_EQ(projector_tensor_name(m.seanet.blocks[3].scale_conv_b),
                       "a.gen.wav.seanet.blk.3.scale_conv.bias");
         },
         [](projector_file & f) { add_names(f, [](gen_tensor_list & t) { gen_seanet(t, 4, false); }); }},
        {"SEANet of 4 stages, encoder names", [](gen_tensor_list & t) { gen_seanet(t, 4, false); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             m.hparams.seanet_n_stage = 4;
             load_seanet(tl, m.hparams, m.seanet, false);
             // Both name sets are in the file in this case and the previous one, so only the last
             // argument can select them: true reads a.gen.wav.seanet, false reads a.seanet.
             EXPECT_EQ(projector_tensor_name(m.seanet.conv_in_w), "a.seanet.conv_in.weight");
             EXPECT_EQ(projector_tensor_name(m.seanet.blocks[0].res_conv1_w), "a.seanet.blk.0.res_conv1.weight");
         },
         [](projector_file & f) { add_names(f, [](gen_tensor_list & t) { gen_seanet(t, 4, true); }); }},
        {"codec decoder with its projections", [](gen_tensor_list & t) { gen_codec_decoder(t, true, 2, 1, 2, 2); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             // These four counts repeat the generator's 2, 1, 2, 2 in the same order. They tell
             // the loader how far to go, so a mismatch would show up as a missing or an
             // unrequested tensor.
             m.hparams.codec_tfm_n_layer = 2;
             m.hparams.codec_n_up_blocks = 1;
             m.hparams.codec_n_dac_blocks = 2;
             m.hparams.codec_n_res_units = 2;
             load_codec_decoder(tl, m, true);
             EXPECT_EQ(projector_tensor_name(m.rvq_rest_out_proj_w), "a.gen.wav.quant.rest.out_proj.weight");
             ASSERT_EQ(m.codec_tfm_layers.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.codec_tfm_layers[1].ls_2), "a.gen.wav.tfm.blk.1.ls2.weight");
             ASSERT_EQ(m.dac_blocks.size(), 2u);
             ASSERT_EQ(m.dac_blocks[1].res_units.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.dac_blocks[1].res_units[1].act1.alpha),
                       "a.gen.wav.dac.blk.1.res.1.act1.alpha");
         }},
        {"codec decoder without projections when they are not required",
         [](gen_tensor_list & t) { gen_codec_decoder(t, false, 1, 1, 1, 1); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             m.hparams.codec_tfm_n_layer = 1;
             m.hparams.codec_n_up_blocks = 1;
             m.hparams.codec_n_dac_blocks = 1;
             m.hparams.codec_n_res_units = 1;
             load_codec_decoder(tl, m, false);
             // With false, a projection absent from the file leaves a null slot instead of raising
             // an error. The output norm checked below stays required in this mode.
             EXPECT_EQ(m.rvq_first_in_proj_w, nullptr);
             EXPECT_EQ(m.codec_pre_conv_b, nullptr);
             EXPECT_EQ(m.codec_tfm_out_proj_b, nullptr);
             EXPECT_EQ(projector_tensor_name(m.codec_tfm_output_norm), "a.gen.wav.tfm.output_norm.weight");
         },
         [](projector_file & f) {
             // Removes the projections by prefix, weight and bias together. The codebooks have
             // names of their own under quant.first and quant.rest and are not touched.
             erase_prefix(f, "a.gen.wav.quant.first.in_proj");
             erase_prefix(f, "a.gen.wav.quant.first.out_proj");
             erase_prefix(f, "a.gen.wav.quant.rest.in_proj");
             erase_prefix(f, "a.gen.wav.quant.rest.out_proj");
             erase_prefix(f, "a.gen.wav.pre_conv");
             erase_prefix(f, "a.gen.wav.tfm.in_proj");
             erase_prefix(f, "a.gen.wav.tfm.out_proj");
         }},
        {"codec upsampler", [](gen_tensor_list & t) { gen_codec_upsample(t, 2, 3); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             m.hparams.seanet_n_stage = 3;
             // The transformer layer count is an argument, while the stage count is read from
             // hparams; 2 and 3 are the same values the generator was given.
             load_codec_upsample(tl, m, 2);
             ASSERT_EQ(m.gen_tfm_layers.size(), 2u);
             EXPECT_EQ(projector_tensor_name(m.gen_tfm_layers[1].ln_2_b), "a.gen.wav.tfm.blk.1.ln2.bias");
             // These layers have no feed-forward gate, so the slot stays null in a layer that is
             // otherwise loaded.
             EXPECT_EQ(m.gen_tfm_layers[1].ff_gate_w, nullptr);
             EXPECT_EQ(projector_tensor_name(m.upsample_w), "a.gen.wav.upsample.weight");
         }},
    };
    for (const block_case & c : cases) {
        SCOPED_TRACE(c.what);
        const block_run r = run_block(c);
        EXPECT_EQ(r.error, c.error);
        // Compares whole vectors, so a tensor that is missing, extra or out of order fails the
        // case.
        EXPECT_EQ(r.requested, r.expected);
    }
}

// A block or list element whose marker exists but a later tensor is missing, required parts the
// file lacks, and a block loaded twice.
TEST(GenBlocks, MissingAndRepeatedTensorsFailNamingThem) {
    // Makes a codec load with every count at 1, matching codec_set below. The flag is captured by
    // value because the returned lambda outlives this call.
    const auto codec = [](bool projections) {
        return [projections](mtmd_tensor_loader & tl, mtmd_model & m) {
            m.hparams.codec_tfm_n_layer = 1;
            m.hparams.codec_n_up_blocks = 1;
            m.hparams.codec_n_dac_blocks = 1;
            m.hparams.codec_n_res_units = 1;
            load_codec_decoder(tl, m, projections);
        };
    };
    // Always the set with projections, even for codec(false), so the one tensor a case erases is
    // the only cause of its error.
    const auto codec_set = [](gen_tensor_list & t) { gen_codec_decoder(t, true, 1, 1, 1, 1); };
    // The whole message is compared, including the function prefix and the final newline, so
    // rewording it in the loader breaks these cases.
    const auto missing = [](const std::string & n) { return "operator (): unable to find tensor " + n + "\n"; };
    const auto erase = [](const std::string & n) { return [n](projector_file & f) { f.erase_tensor(n); }; };
    const std::vector<block_case> cases = {
        {"a snake unit whose marker exists", [](gen_tensor_list & t) { gen_snake_resblock_unit(t, P, 0); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             // Unit 0 has its marker, so the loader is committed to it: the missing bias must
             // throw, not end the list quietly as a missing marker would.
             std::vector<mtmd_snake_resblock_unit> u;
             load_snake_resblock(tl, P, u);
         },
         erase(P + ".convs2.0.bias"), missing(P + ".convs2.0.bias")},
        {"a VAE block whose marker exists", [](gen_tensor_list & t) { gen_vae_decoder(t, 2); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) { load_snake_vae_decoder(tl, m); },
         erase("a.gen.vae.blk.1.res.2.snake1.alpha"), missing("a.gen.vae.blk.1.res.2.snake1.alpha")},
        {"a dense layer whose marker exists",
         [](gen_tensor_list & t) { gen_cam_dense_block(t, P + ".b", P + ".t", 2); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             // The erased cam_layer.linear1.bias is not the marker, which is linear1.weight
             // directly under tdnnd2. Layer 2 therefore still counts, and its gap is an error.
             mtmd_cam_dense_block b;
             load_cam_dense_block(tl, P + ".b", P + ".t", b);
         },
         erase(P + ".b.tdnnd2.cam_layer.linear1.bias"), missing(P + ".b.tdnnd2.cam_layer.linear1.bias")},
        {"the transit of a dense block with no layer",
         [](gen_tensor_list & t) { gen_cam_dense_block(t, P + ".b", P + ".t", 0); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             // The transit tensors are required even when the layer list is empty.
             mtmd_cam_dense_block b;
             load_cam_dense_block(tl, P + ".b", P + ".t", b);
         },
         erase(P + ".t.linear.weight"), missing(P + ".t.linear.weight")},
        {"a U-Net transformer whose marker exists", [](gen_tensor_list & t) { gen_unet_stage(t, P, 1, false); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_unet_stage s;
             load_unet_stage(tl, P, s, false);
         },
         erase(P + ".1.0.attn1.to_v.weight"), missing(P + ".1.0.attn1.to_v.weight")},
        {"the running variance of a shortcut", [](gen_tensor_list & t) { gen_res_conv_block(t, P, true); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             // Once the shortcut convolution is present its normalisation becomes required,
             // including the running variance, unlike the weight and bias that a batch
             // normalisation may lack.
             mtmd_res_conv_block b;
             load_res_conv_block(tl, P, b);
         },
         erase(P + ".shortcut.1.running_var"), missing(P + ".shortcut.1.running_var")},
        {"required projections", codec_set, codec(true), erase("a.gen.wav.quant.first.in_proj.weight"),
         missing("a.gen.wav.quant.first.in_proj.weight")},
        {"the rest codebook without required projections", codec_set, codec(false),
         erase("a.gen.wav.quant.rest.codebook.weight"), missing("a.gen.wav.quant.rest.codebook.weight")},
        {"the first codebook without required projections", codec_set, codec(false),
         erase("a.gen.wav.quant.first.codebook.weight"), missing("a.gen.wav.quant.first.codebook.weight")},
        {"the output norm without required projections", codec_set, codec(false),
         erase("a.gen.wav.tfm.output_norm.weight"), missing("a.gen.wav.tfm.output_norm.weight")},
        // the decoder knows the dilations of three units only
        {"four residual units per DAC block", [](gen_tensor_list & t) { gen_codec_decoder(t, true, 1, 1, 1, 4); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             m.hparams.codec_tfm_n_layer = 1;
             m.hparams.codec_n_up_blocks = 1;
             m.hparams.codec_n_dac_blocks = 1;
             // The file really holds all four units, so the error comes from the limit of three
             // and not from a tensor that could not be found.
             m.hparams.codec_n_res_units = 4;
             load_codec_decoder(tl, m, true);
         },
         nullptr, "load_tensors: a DAC block has at most 3 residual units, not 4\n"},
        {"a batch normalisation twice", [](gen_tensor_list & t) { gen_batch_norm(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             // Two separate targets: the repeat is detected by tensor name, not by a slot that is
             // already filled. The second load stops at its first request, which is why the
             // message names running_mean.
             mtmd_batch_norm a;
             mtmd_batch_norm b;
             load_batch_norm(tl, P, a);
             load_batch_norm(tl, P, b);
         },
         nullptr, "operator (): tensor already loaded: " + P + ".running_mean\n"},
        {"a conformer block twice", [](gen_tensor_list & t) { gen_conformer_block(t, P); },
         [](mtmd_tensor_loader & tl, mtmd_model &) {
             mtmd_conformer_block a;
             load_conformer_block(tl, P, a);
             // Loading into the same block again fails in the same way, at the first tensor of the
             // block, norm_mha.weight.
             load_conformer_block(tl, P, a);
         },
         nullptr, "operator (): tensor already loaded: " + P + ".norm_mha.weight\n"},
        {"a SEANet stack twice", [](gen_tensor_list & t) { gen_seanet(t, 2, true); },
         [](mtmd_tensor_loader & tl, mtmd_model & m) {
             m.hparams.seanet_n_stage = 2;
             load_seanet(tl, m.hparams, m.seanet, true);
             load_seanet(tl, m.hparams, m.seanet, true);
         },
         nullptr, "operator (): tensor already loaded: a.gen.wav.seanet.conv_in.weight\n"},
    };
    for (const block_case & c : cases) {
        SCOPED_TRACE(c.what);
        // Only the error is compared. A load that throws midway has requested just part of the
        // written set, so the full expected order does not apply.
        EXPECT_EQ(run_block(c).error, c.error);
    }
}

}   // namespace
