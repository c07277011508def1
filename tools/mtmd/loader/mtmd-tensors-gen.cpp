// The tensors of the autoregressive code generators (code tables, codec stacks, flow heads and
// the zonos3 codec decoder) and the built-in voices every generator type fills.
#include "mtmd-load-tensors.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Loads the tensors of seven generator types and the voices that go with them. The entry point
// switches on the projector type, and a type without a loader here is offered to the speaker
// encoder, front-end and flow loaders in turn. Long stacks are handed to the shared block loaders,
// which read counts from the hyper-parameters, so those must be set first. Where shapes are
// checked, the tensors are fetched beforehand and a mismatch throws. Voices are either read into
// host memory during loading or registered one by one by name.
const char * const FUNC = "load_tensors";

// Being noreturn, it lets the code after a failed check assume that the check passed. Fields
// assigned before the throw are not reset, so a model whose load was refused is only partly
// filled.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

// "a.gen.code.<part>.weight" and the like.
std::string code(const char * part, const char * suffix = "weight") {
    // A dot always precedes the suffix: code("proj_in", "bias") gives "a.gen.code.proj_in.bias".
    // Names without a suffix, such as the mask embedding, are therefore written out in full where
    // they are requested.
    return mtmd_string_format("a.gen.code.%s.%s", part, suffix);
}

// Compares only the length of the prefix, so "voice.x" matches "voice." while the shorter "voice"
// does not, because its terminator differs from the dot.
bool starts_with(const char * name, const char * prefix) { return std::strncmp(name, prefix, strlen(prefix)) == 0; }

// Its length, 6, is also the offset at which a tensor name is cut to get the key in model.voices,
// so test and cut have to use the same constant.
const char * const VOICE_PREFIX = "voice.";

// Way 1: every "voice." tensor of the file read into host memory; none reaches the backend.
void read_voices(mtmd_tensor_loader & tl, mtmd_model & model, int64_t width) {
    // Names come from the file's tensor list, while type and shape come from the metadata context,
    // so each name is looked up there again.
    nabla_context * meta = tl.meta();
    const nabf_context * file = tl.file();
    const int64_t n = nabf_get_n_tensors(file);
    for (int64_t i = 0; i < n; ++i) {
        const char * name = nabf_get_tensor_name(file, i);
        // The file holds the other tensors of the model as well, and those are passed over without
        // any check.
        if (!starts_with(name, VOICE_PREFIX)) {
            continue;
        }
        // The null test has to come first, as the later conditions read through the pointer. With
        // a width of 1024, a voice of 1024 by 50 passes, while 50 by 1024, a third dimension or
        // any type other than F32 is refused.
        const nabla_tensor * t = nabla_get_tensor(meta, name);
        if (t == nullptr || t->type != NABLA_TYPE_F32 || nabla_n_dims(t) > 2 || t->ne[0] != width) {
            refuse(mtmd_string_format("%s: invalid voice tensor %s\n", FUNC, name));
        }
        // The key is the name without its prefix, so "voice.x" is stored under "x". Indexing
        // creates the entry if it is new and otherwise replaces its embedding.
        model.voices[name + strlen(VOICE_PREFIX)].embedding = tl.read_f32_vector(name);
    }
}

void log_voice_count(const mtmd_model & model) {
    MTMD_LOG_INFO("%s: %zu predefined voices\n", FUNC, model.voices.size());
}

// The generator and its codec decoder are mandatory. The reference encoder is optional as a whole:
// once its marker tensor is found, the rest of it must be present and must fit the generator's
// tables.
void load_qwen3tts_gen(mtmd_tensor_loader & tl, mtmd_model & model) {
    // The input projection may be missing here, whereas the moshi and lfm3a loaders require its
    // weight.
    model.code_proj_in_w = tl.request_tensor(code("proj_in"), false);
    model.code_proj_in_b = tl.request_tensor(code("proj_in", "bias"), false);
    model.code_embd = tl.require(code("embd"));
    model.code_head = tl.require(code("head"));
    model.code_out_embd = tl.require(code("out_embd"));
    model.code_output_norm = tl.require(code("output_norm"));
    // Passing true makes the quantiser and transformer projections and the pre-convolution
    // mandatory.
    load_codec_decoder(tl, model, true);

    // This codebook is the marker for the reference encoder. It is requested as optional so that
    // its absence ends the load normally.
    model.ref_quant_rest_codebook = tl.request_tensor("a.gen.enc.quant.rest.codebook.weight", false);
    if (model.ref_quant_rest_codebook == nullptr) {
        return;   // no reference encoder
    }
    // Passing false selects the encoder names. The codec decoder loaded above does not use
    // model.seanet, so the field is free for this.
    load_seanet(tl, model.hparams, model.seanet, false);
    model.codec_downsample_w = tl.require("a.downsample.conv.weight");
    const char * p = "a.gen.enc.tfm";
    // The depth is not a hyper-parameter here: the layers run until the first index without an ln1
    // weight.
    for (int il = 0;; ++il) {
        const auto name = [&](const char * part, const char * suffix = "weight") {
            return mtmd_string_format("%s.blk.%d.%s.%s", p, il, part, suffix);
        };
        // The probe is itself the request for the first tensor, so the result is kept and stored
        // in the layer instead of being asked for twice.
        nabla_tensor * ln1 = tl.request_tensor(name("ln1"), false);
        if (ln1 == nullptr) {
            break;
        }
        mtmd_layer l;
        l.ln_1_w = ln1;
        l.ln_1_b = tl.require(name("ln1", "bias"));
        l.q_w = tl.require(name("attn_q"));
        l.k_w = tl.require(name("attn_k"));
        l.v_w = tl.require(name("attn_v"));
        l.o_w = tl.require(name("attn_out"));
        l.ls_1 = tl.require(name("ls1"));
        l.ln_2_w = tl.require(name("ln2"));
        l.ln_2_b = tl.require(name("ln2", "bias"));
        l.ff_up_w = tl.require(name("ffn_up"));
        l.ff_down_w = tl.require(name("ffn_down"));
        l.ls_2 = tl.require(name("ls2"));
        model.ref_enc_layers.push_back(l);
    }
    model.ref_quant_first_in_proj = tl.require("a.gen.enc.quant.first.in_proj.weight");
    model.ref_quant_first_codebook = tl.require("a.gen.enc.quant.first.codebook.weight");
    model.ref_quant_rest_in_proj = tl.require("a.gen.enc.quant.rest.in_proj.weight");
    const nabla_tensor * rest = model.ref_quant_rest_codebook;
    // The encoder must have at least one layer, and its codebooks must fit the generator's tables.
    // In ne[2] the rest codebook must equal the head and not exceed the embedding: 15 against a
    // head of 15 and an embedding of 16 passes, 15 against an embedding of 14 does not. The ne[1]
    // limits keep an entry index inside the embedding tables, so 2048 entries need tables of at
    // least 2048 rows.
    if (model.ref_enc_layers.empty() || rest->ne[2] != model.code_head->ne[2] || rest->ne[2] > model.code_embd->ne[2] ||
        model.ref_quant_first_codebook->ne[1] > model.code_out_embd->ne[1] || rest->ne[1] > model.code_embd->ne[1]) {
        refuse(mtmd_string_format("%s: qwen3tts: unexpected reference encoder shape\n", FUNC));
    }
}

// Loads the flow head, the end-of-speech and input projections, the decoder and then the voices.
// The voices come last because their expected width is taken from a tensor loaded before them.
void load_pockettts_gen(mtmd_tensor_loader & tl, mtmd_model & model) {
    model.flow_input_proj_w = tl.require("a.gen.flow.input_proj.weight");
    model.flow_input_proj_b = tl.require("a.gen.flow.input_proj.bias");
    model.flow_cond_embd_w = tl.require("a.gen.flow.cond_embd.weight");
    model.flow_cond_embd_b = tl.require("a.gen.flow.cond_embd.bias");
    model.flow_final_ada_w = tl.require("a.gen.flow.final.ada.weight");
    model.flow_final_ada_b = tl.require("a.gen.flow.final.ada.bias");
    model.flow_final_proj_w = tl.require("a.gen.flow.final.proj.weight");
    model.flow_final_proj_b = tl.require("a.gen.flow.final.proj.bias");
    // There are exactly two time embedders. Using assign replaces any earlier contents, so the
    // indexing in the loop stays in range.
    model.flow_time_embedders.assign(2, mtmd_flow_time_embedder());
    for (int t = 0; t < 2; ++t) {
        mtmd_flow_time_embedder & e = model.flow_time_embedders[(size_t) t];
        // Here the part includes its own suffix, because freqs and norm are stored without one.
        // Embedder 1 gives "a.gen.flow.time.1.up.weight".
        const auto name = [&](const char * part) { return mtmd_string_format("a.gen.flow.time.%d.%s", t, part); };
        e.freqs = tl.require(name("freqs"));
        e.up_w = tl.require(name("up.weight"));
        e.up_b = tl.require(name("up.bias"));
        e.down_w = tl.require(name("down.weight"));
        e.down_b = tl.require(name("down.bias"));
        e.norm = tl.require(name("norm"));
    }
    for (int i = 0;; ++i) {
        const auto name = [&](const char * part, const char * suffix) {
            return mtmd_string_format("a.gen.flow.blk.%d.%s.%s", i, part, suffix);
        };
        mtmd_flow_block b;
        // The first block without a norm weight ends the list. The record is dropped in that case,
        // as it is appended only after its last tensor.
        b.norm_w = tl.request_tensor(name("norm", "weight"), false);
        if (b.norm_w == nullptr) {
            break;
        }
        b.norm_b = tl.require(name("norm", "bias"));
        b.up_w = tl.require(name("up", "weight"));
        b.up_b = tl.require(name("up", "bias"));
        b.down_w = tl.require(name("down", "weight"));
        b.down_b = tl.require(name("down", "bias"));
        b.ada_w = tl.require(name("ada", "weight"));
        b.ada_b = tl.require(name("ada", "bias"));
        model.flow_blocks.push_back(b);
    }
    model.out_eos_w = tl.require("a.gen.out_eos.weight");
    model.out_eos_b = tl.require("a.gen.out_eos.bias");
    model.input_linear_w = tl.require("a.gen.input_linear.weight");
    model.emb_mean = tl.require("a.gen.emb_mean");
    model.emb_std = tl.require("a.gen.emb_std");
    model.quant_out_w = tl.require("a.gen.wav.quant_out.weight");
    // The decoder transformer takes its depth from the model's own layer count, while moshi passes
    // a fixed number.
    load_codec_upsample(tl, model, model.hparams.n_layer);
    // Voice rows must be as wide as ne[1] of the input projection, so this call cannot move above
    // the request for that tensor.
    read_voices(tl, model, model.input_linear_w->ne[1]);
    // Voices are optional for this type, and a file with none is not reported.
    if (!model.voices.empty()) {
        log_voice_count(model);
    }
}

// The code tables are checked against each other before any codec tensor is requested.
void load_moshi_gen(mtmd_tensor_loader & tl, mtmd_model & model) {
    model.code_proj_in_w = tl.require(code("proj_in"));
    model.code_tok_embd = tl.require(code("tok_embd"));
    model.code_embd = tl.require(code("embd"));
    model.code_head = tl.require(code("head"));
    model.code_out_embd = tl.require(code("out_embd"));
    // The last dimension of the head is the reference value for the other three tables.
    const int64_t d = model.code_head->ne[2];
    // With d = 8 the embedding must have 7 slices, one fewer than the head, the output embedding
    // must have 8 and the input projection at most 8. A d of 32 passes and 33 is refused.
    if (model.code_embd->ne[2] != d - 1 || model.code_out_embd->ne[2] != d || model.code_proj_in_w->ne[2] > d ||
        d > 32) {
        refuse(mtmd_string_format("%s: invalid depformer tensors\n", FUNC));
    }
    // Only the output projections and codebooks of the quantiser are requested; the input
    // projections stay unset.
    model.rvq_first_out_proj_w = tl.require("a.gen.wav.quant.first.out_proj.weight");
    model.rvq_first_codebook = tl.require("a.gen.wav.quant.first.codebook.weight");
    model.rvq_rest_out_proj_w = tl.require("a.gen.wav.quant.rest.out_proj.weight");
    model.rvq_rest_codebook = tl.require("a.gen.wav.quant.rest.codebook.weight");
    load_codec_upsample(tl, model, 8);   // the decoder's transformer depth is fixed
}

// Besides loading, this writes the codec's head counts into the hyper-parameters, so code that
// needs them has to run afterwards.
void load_lfm3a_gen(mtmd_tensor_loader & tl, mtmd_model & model) {
    // The list is reset to exactly two names with default records. No voice tensor is read for
    // them.
    model.voices.clear();
    model.voices["female"] = mtmd_gen_voice();
    model.voices["male"] = mtmd_gen_voice();
    // The gate is added to layers that already exist, so model.layers must have its final size
    // before this call.
    for (size_t il = 0; il < model.layers.size(); ++il) {
        model.layers[il].attn_gate_w = tl.require(mtmd_string_format("a.gen.code.blk.%d.attn_gate.weight", (int) il));
    }
    model.code_proj_in_w = tl.require(code("proj_in"));
    model.code_proj_in_b = tl.require(code("proj_in", "bias"));
    model.code_embd = tl.require(code("embd"));
    model.code_out_embd = tl.require(code("out_embd"));
    model.code_output_norm = tl.require(code("output_norm"));
    model.code_head_norm = tl.require(code("head_norm"));
    model.code_mask_embd = tl.require("a.gen.code.mask_embd");
    model.rvq_first_codebook = tl.require("a.gen.wav.quant.first.codebook.weight");
    model.rvq_first_out_proj_w = tl.require("a.gen.wav.quant.first.out_proj.weight");
    model.rvq_first_out_proj_b = tl.require("a.gen.wav.quant.first.out_proj.bias");
    model.codec_tfm_in_proj_w = tl.require("a.gen.wav.tfm.in_proj.weight");
    model.codec_tfm_in_proj_b = tl.require("a.gen.wav.tfm.in_proj.bias");
    model.codec_tfm_out_proj_w = tl.require("a.gen.wav.tfm.out_proj.weight");
    model.codec_tfm_out_proj_b = tl.require("a.gen.wav.tfm.out_proj.bias");
    model.codec_tfm_output_norm = tl.require("a.gen.wav.tfm.output_norm.weight");

    // A mutable reference, because the head counts are written back in the loop below.
    mtmd_hparams & hp = model.hparams;
    model.codec_tfm_layers.clear();
    for (size_t i = 0; i < (size_t) std::max(0, hp.codec_tfm_n_layer); ++i) {
        model.codec_tfm_layers.emplace_back();
        mtmd_layer & l = model.codec_tfm_layers.back();
        const auto name = [&](const char * part) {
            return mtmd_string_format("a.gen.wav.tfm.blk.%d.%s.weight", (int) i, part);
        };
        l.ln_1_w = tl.require(name("ln1"));
        l.attn_post_norm = tl.require(name("attn_post_norm"));
        l.ln_2_w = tl.require(name("ln2"));
        l.ff_post_norm = tl.require(name("ffn_post_norm"));
        l.ff_gate_w = tl.require(name("ffn_gate"));
        l.ff_up_w = tl.require(name("ffn_up"));
        l.ff_down_w = tl.require(name("ffn_down"));
        // A layer is either convolutional or attentional, and the file shows which only through
        // the tensors it holds. Both sets are therefore requested as optional and sorted out
        // afterwards.
        l.conv_pw1_w = tl.request_tensor(name("conv_pw1"), false);
        l.conv_dw_w = tl.request_tensor(name("conv_dw"), false);
        l.conv_pw2_w = tl.request_tensor(name("conv_pw2"), false);
        l.q_w = tl.request_tensor(name("attn_q"), false);
        l.k_w = tl.request_tensor(name("attn_k"), false);
        l.v_w = tl.request_tensor(name("attn_v"), false);
        l.o_w = tl.request_tensor(name("attn_out"), false);
        l.q_norm = tl.request_tensor(name("attn_q_norm"), false);
        l.k_norm = tl.request_tensor(name("attn_k_norm"), false);
        l.attn_gate_w = tl.request_tensor(name("attn_gate"), false);
        const bool conv = l.conv_pw1_w && l.conv_dw_w && l.conv_pw2_w;
        const bool attn = l.q_w && l.k_w && l.v_w && l.o_w && l.q_norm && l.k_norm && l.attn_gate_w;
        // Equality catches both bad cases: neither set complete, or both complete. A layer with
        // the projections but no gate has attn false and conv false, so it is refused.
        if (conv == attn) {
            refuse(mtmd_string_format("%s: codec layer %d is neither a conv nor an attention block\n", FUNC, (int) i));
        }
        if (attn) {
            // the head width divides the projections: an empty norm has no heads to count
            const int64_t head_dim = l.q_norm->ne[0];
            if (head_dim <= 0) {
                refuse(mtmd_string_format("%s: codec layer %d has an empty attention norm\n", FUNC, (int) i));
            }
            // The counts follow from the shapes: a query projection with ne[1] of 1024 and a norm
            // of width 64 give 16 heads, and a key projection of 512 gives 8 key-value heads. Each
            // attention layer writes them again, so the values of the last one remain.
            hp.codec_tfm_n_head = (int32_t) (l.q_w->ne[1] / head_dim);
            hp.codec_tfm_n_head_kv = (int32_t) (l.k_w->ne[1] / head_dim);
        }
    }
}

void load_drama3_gen(mtmd_tensor_loader & tl, mtmd_model & model) {
    // One record per main layer, so model.layers must be sized before this call. The loop then
    // indexes both lists with the same il.
    model.code_mtp_blocks.assign(model.layers.size(), mtmd_mtp_block());
    for (size_t il = 0; il < model.layers.size(); ++il) {
        const auto name = [&](const char * part) {
            return mtmd_string_format("a.gen.code.blk.%d.%s.weight", (int) il, part);
        };
        model.layers[il].attn_gate_w = tl.require(name("attn_gate"));
        mtmd_mtp_block & b = model.code_mtp_blocks[il];
        b.enorm = tl.require(name("enorm"));
        b.hnorm = tl.require(name("hnorm"));
        b.eh_proj = tl.require(name("eh_proj"));
        b.embd = tl.require(name("embd"));
        b.out_norm = tl.require(name("out_norm"));
    }
    model.code_embd = tl.require(code("embd"));
    model.code_head = tl.require(code("head"));
    model.code_out_embd = tl.require(code("out_embd"));
    // Passing false lets the codec projections and the pre-convolution be missing, so users of
    // this model must expect null there.
    load_codec_decoder(tl, model, false);
}

// Loads the code tables, the voices and a codec decoder whose lists are all found by probing. The
// layout is checked only afterwards, because a probing loop cannot tell a gap from the end of a
// list.
void load_zonos3_gen(mtmd_tensor_loader & tl, mtmd_model & model) {
    model.code_head = tl.require(code("head"));
    model.code_out_embd = tl.require(code("out_embd"));
    // The row count must be a multiple of 10 and the same in both tables: 10250 rows in each pass,
    // 10255 do not.
    if (model.code_out_embd->ne[1] % 10 != 0 || model.code_out_embd->ne[1] != model.code_head->ne[1]) {
        refuse(mtmd_string_format("%s: zonos3: unexpected codebook table shape\n", FUNC));
    }
    // Voice rows must match the row width of the output embedding, which is why that table is
    // loaded first.
    read_voices(tl, model, model.code_out_embd->ne[0]);
    log_voice_count(model);

    const std::string a = "a.gen.wav";
    model.zonos3_sem_table = tl.require(a + ".sem.table");
    model.zonos3_sem_bias = tl.require(a + ".sem.bias");
    // The loop condition probes the depthwise weight, so the block loader is called only for an
    // index that exists.
    for (int i = 0; tl.has_tensor(mtmd_string_format("%s.sem.%d.dw.weight", a.c_str(), i)); ++i) {
        model.zonos3_sem_blocks.push_back(load_dw_conv_block(tl, a + ".sem." + std::to_string(i)));
    }
    model.zonos3_sem_out_w = tl.require(a + ".sem.out.weight");
    model.zonos3_sem_out_b = tl.require(a + ".sem.out.bias");
    model.zonos3_res_table = tl.require(a + ".res.table");
    model.zonos3_res_bias = tl.require(a + ".res.bias");
    for (int s = 0; tl.has_tensor(mtmd_string_format("%s.stage.%d.in.weight", a.c_str(), s)); ++s) {
        const std::string sp = a + ".stage." + std::to_string(s);
        mtmd_zonos3_stage stage;
        stage.in_w = tl.require(sp + ".in.weight");
        // A stage may lack an output weight. The field is then null and has to be tested when the
        // stage is applied.
        stage.out_w = tl.request_tensor(sp + ".out.weight", false);
        // Blocks are counted separately for each stage. The query, key and value weights are
        // stored as one tensor, whose presence marks a block.
        for (int j = 0; tl.has_tensor(mtmd_string_format("%s.blk.%d.qkv.weight", sp.c_str(), j)); ++j) {
            const std::string b = sp + ".blk." + std::to_string(j);
            mtmd_zonos3_block blk;
            blk.norm1_w = tl.require(b + ".norm1.weight");
            blk.norm1_b = tl.require(b + ".norm1.bias");
            blk.qkv_w = tl.require(b + ".qkv.weight");
            blk.wo_w = tl.require(b + ".wo.weight");
            blk.attn_scale = tl.require(b + ".attn_scale");
            blk.norm2_w = tl.require(b + ".norm2.weight");
            blk.norm2_b = tl.require(b + ".norm2.bias");
            blk.ffn1_w = tl.require(b + ".ffn1.weight");
            blk.ffn2_w = tl.require(b + ".ffn2.weight");
            blk.ffn_scale = tl.require(b + ".ffn_scale");
            stage.blocks.push_back(blk);
        }
        model.zonos3_stages.push_back(stage);
    }
    for (int i = 0; tl.has_tensor(mtmd_string_format("%s.head.%d.dw.weight", a.c_str(), i)); ++i) {
        model.zonos3_head_blocks.push_back(load_dw_conv_block(tl, a + ".head." + std::to_string(i)));
    }
    model.zonos3_head_norm_w = tl.require(a + ".head.norm.weight");
    model.zonos3_head_norm_b = tl.require(a + ".head.norm.bias");
    model.zonos3_head_out_w = tl.require(a + ".head.out.weight");
    model.zonos3_head_out_b = tl.require(a + ".head.out.bias");
    // This turns a gap in the numbering into an error: if stage 3 were missing, probing would stop
    // with three stages, and the required five would not be reached.
    if (model.zonos3_stages.size() != 5 || model.zonos3_sem_blocks.empty() || model.zonos3_head_blocks.empty() ||
        model.zonos3_head_out_w->ne[1] != 2948) {
        refuse(mtmd_string_format("%s: zonos3: unexpected codec decoder layout\n", FUNC));
    }
    // These two tables are read as values into model fields instead of being requested as tensors.
    // The returned tensor serves to check the shape.
    const nabla_tensor * mixer = tl.read_f32_2d(a + ".mixer.weight", model.zonos3_mixer);
    const nabla_tensor * resample = tl.read_f32_2d(a + ".resample.weight", model.zonos3_resample);
    // the crossover is a centred FIR: a kernel with an even tap count has no centre
    if (mixer->ne[1] != 2 || mixer->ne[0] % 2 == 0 || resample->ne[1] != 735 || resample->ne[0] < 736 ||
        resample->ne[0] % 2 != 0) {
        // A mixer of 101 taps by 2 passes and one of 100 taps does not. The resampler needs 735
        // rows and an even width of at least 736, so 736 passes and 737 is refused.
        refuse(mtmd_string_format("%s: zonos3: unexpected mixer or resampler shape\n", FUNC));
    }
    // The sizes are stored only after the check, so they describe accepted tables.
    model.zonos3_mixer_width = mixer->ne[0];
    model.zonos3_resample_rows = resample->ne[1];
    model.zonos3_resample_width = resample->ne[0];
}

void load_fish_s2_gen(mtmd_tensor_loader & tl, mtmd_model & model) {
    model.code_tok_embd = tl.require(code("tok_embd"));
    model.code_head = tl.require(code("head"));
    model.code_output_norm = tl.require(code("output_norm"));
    model.code_embd = tl.require(code("embd"));
    model.code_out_embd = tl.require(code("out_embd"));
    load_codec_decoder(tl, model, false);
    // None of the requests above depends on n_layer, so a model without layers would get this far
    // and has to be refused explicitly.
    if (model.hparams.n_layer <= 0) {
        refuse(mtmd_string_format("%s: fish_s2_gen has no fast AR layer\n", FUNC));
    }
}

}   // namespace

// Registers a voice whose tensor goes through the loader like any other. The tensor is kept under
// its full name, and the short name gets a default record without a host embedding. The name must
// begin with "voice.", because the first six characters are cut without a test.
void mtmd_register_voice(mtmd_tensor_loader & tl, mtmd_model & model, const char * name) {
    model.named_tensors[name] = tl.require(name);
    model.voices[name + strlen(VOICE_PREFIX)] = mtmd_gen_voice();
}

// Lets a caller test a name before passing it to mtmd_register_voice, which relies on the prefix
// being there.
bool mtmd_is_voice_tensor(const char * name) { return starts_with(name, VOICE_PREFIX); }

// For callers that register voices one at a time and want the total reported once at the end.
void mtmd_log_voice_count(const mtmd_model & model) { log_voice_count(model); }

// Returns true when some loader took the model's type and false when none did. A failure inside
// one of the loaders above is thrown and not reported through the result.
bool mtmd_load_gen_tensors(mtmd_tensor_loader & tl, mtmd_model & model) {
    switch (model.proj_type) {
        case PROJECTOR_TYPE_QWEN3TTS_GEN: load_qwen3tts_gen(tl, model); return true;
        case PROJECTOR_TYPE_POCKETTTS_GEN: load_pockettts_gen(tl, model); return true;
        case PROJECTOR_TYPE_MOSHI_GEN: load_moshi_gen(tl, model); return true;
        case PROJECTOR_TYPE_LFM3A_GEN: load_lfm3a_gen(tl, model); return true;
        case PROJECTOR_TYPE_DRAMA3_GEN: load_drama3_gen(tl, model); return true;
        case PROJECTOR_TYPE_ZONOS3_GEN: load_zonos3_gen(tl, model); return true;
        case PROJECTOR_TYPE_FISH_S2_GEN: load_fish_s2_gen(tl, model); return true;
        default:
            // The calls run from left to right and stop at the first that returns true, so a type
            // taken by an earlier loader never reaches a later one.
            return mtmd_load_spkenc_tensors(tl, model) || mtmd_load_front_end_tensors(tl, model) ||
                   mtmd_load_flow_tensors(tl, model);
    }
}
