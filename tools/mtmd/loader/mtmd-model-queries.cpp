// What a loaded projector model answers about its output: embedding width, output tokens of one
// image or audio chunk (in total and along x and y) and how many images one encode may merge.
#include "image/mtmd-image.h"
#include "base/mtmd-impl.h"
#include "mtmd-model.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>

namespace {

// Dimension k of the loaded tensor of that file name; 0 when the model has no such tensor, so a
// model without its output matrix reports no width instead of crashing.
int64_t ne(const mtmd_model & model, const char * name, int k) {
    // The context is tested first because a model may have none. k must stay within the four
    // dimensions a tensor record has.
    const nabla_tensor * t = model.ctx_data ? nabla_get_tensor(model.ctx_data.get(), name) : nullptr;
    return t != nullptr ? t->ne[k] : 0;
}

// Some types add tokens just when a certain tensor is in the file, so the presence of the tensor
// acts as the setting.
bool has_file_tensor(const mtmd_model & model, const char * name) {
    return model.ctx_data && nabla_get_tensor(model.ctx_data.get(), name) != nullptr;
}

// The same question as ne, for tensors kept in one of the model's own name tables. An entry that
// is present but null counts as missing and gives 0.
int64_t table_ne(const std::map<std::string, nabla_tensor *> & table, const char * name, int k) {
    const auto it = table.find(name);
    return it != table.end() && it->second != nullptr ? it->second->ne[k] : 0;
}

// Divisions by a zero hyper-parameter give 0 instead of trapping.
int64_t div0(int64_t a, int64_t b) { return b != 0 ? a / b : 0; }
// Rounds up for counts that are not negative: 10 over 4 gives (10 + 3) / 4 = 3. A divisor of zero
// or less gives 0.
int64_t ceil_div(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

// Whole part of the square root: 24 gives 4 and 25 gives 5.
int64_t isqrt(int64_t v) {
    if (v <= 0) {
        return 0;
    }
    // A double cannot hold every large 64-bit integer, so this first guess may be slightly off.
    // The two loops move it down or up until k * k <= v < (k + 1) * (k + 1).
    int64_t k = (int64_t) std::sqrt((double) v);
    while (k * k > v) {
        --k;
    }
    while ((k + 1) * (k + 1) <= v) {
        ++k;
    }
    return k;
}

// Unlike div0, which turns a zero divisor into a count of 0, this aborts: the types that call it
// cannot work without the factor.
int64_t stack_factor(const mtmd_hparams & hp) {
    if (hp.proj_stack_factor <= 0) {
        NABLA_ABORT("proj_stack_factor > 0");
    }
    return hp.proj_stack_factor;
}

// Counts the tokens of the base picture plus, when there is a tile grid, those of the joined tiles
// after the padding is cut off. Without a grid the base count is the whole answer.
int64_t granite4_vision_tokens(const mtmd_hparams & hp, const mtmd_image_f32 & img, int64_t px) {
    // Tokens along one side of a tile: whole windows along the side times the queries per window
    // side. 24 patches with windows of 8 and 4 queries give 3 * 4 = 12, so the base is 144. The
    // tile is taken as square, hence the single px.
    const int64_t o = div0(px, hp.proj_window_side) * hp.proj_query_side;
    const int64_t base = o * o;
    if (img.tile_grid_x <= 0 || img.tile_grid_y <= 0) {
        return base;
    }
    int64_t W = img.tile_grid_x * o;
    int64_t H = img.tile_grid_y * o;
    // a source without a size keeps the full grid
    if (img.orig_nx > 0 && img.orig_ny > 0 && W > 0 && H > 0) {
        const float a = (float) img.orig_nx / (float) img.orig_ny;
        const float g = (float) W / (float) H;
        // A source wider than the grid was padded above and below, so rows are cut; otherwise
        // columns are.
        if (a > g) {
            // The small addend keeps a quotient that is whole in theory but lands just under it in
            // floating point from being floored one too low.
            const int64_t h = (int64_t) std::floor((double) W * img.orig_ny / img.orig_nx + 1e-7);
            // Halving before doubling cuts the same number of rows from both ends, and an odd
            // leftover row stays: from 12 rows with 7 wanted, 2 * (5 / 2) = 4 go and 8 remain.
            H -= 2 * ((H - h) / 2);
        } else {
            const int64_t w = (int64_t) std::floor((double) H * img.orig_nx / img.orig_ny + 1e-7);
            W -= 2 * ((W - w) / 2);
        }
    }
    // One extra token is counted per row. With 12 tokens per tile side, a grid of 2 x 1 and a
    // square source, W shrinks from 24 to 12, and the sum is 144 + 12 * 13 = 300.
    return base + H * (W + 1);
}

}   // namespace

// Reads the embedding width off the shape of a tensor belonging to the projector type, commonly
// dimension 1 of a weight or dimension 0 of a bias. A few types take it from the hyper-parameters
// or from separate tensor tables. A listed type whose tensor is missing reports 0, while an
// unlisted type aborts.
int32_t mtmd_model_n_mmproj_embd(const mtmd_model & model) {
    const mtmd_hparams & hp = model.hparams;
    switch (model.proj_type) {
        case PROJECTOR_TYPE_INKLING:
            // This type serves both picture and sound, so the modality decides which norm's length
            // is the width.
            return (int32_t) (model.modality == MTMD_MODALITY_AUDIO ? ne(model, "a.dmel.final_norm.weight", 0)
                                                                    : ne(model, "v.hmlp.final_norm.weight", 0));
        case PROJECTOR_TYPE_MLP:
        case PROJECTOR_TYPE_PHI4:
        case PROJECTOR_TYPE_PIXTRAL:
        case PROJECTOR_TYPE_LFM2:
        case PROJECTOR_TYPE_D1OMNI_V:
        case PROJECTOR_TYPE_KIMIVL:
        case PROJECTOR_TYPE_PADDLEOCR:
        case PROJECTOR_TYPE_LIGHTONOCR:
        case PROJECTOR_TYPE_DOTS_OCR:
        case PROJECTOR_TYPE_DOTS3NOTE_V:
        case PROJECTOR_TYPE_DEEPSEEK4V:
        case PROJECTOR_TYPE_DEEPSEEK41V:
        case PROJECTOR_TYPE_YASA2:
        case PROJECTOR_TYPE_KIMIK25:
        case PROJECTOR_TYPE_KIMIK3:
        case PROJECTOR_TYPE_KIMIK31:
        case PROJECTOR_TYPE_MUSE_GLIMMER:
        case PROJECTOR_TYPE_COHERE2V:
        case PROJECTOR_TYPE_INKLING2V:
        case PROJECTOR_TYPE_MIMOVL: return (int32_t) ne(model, "mm.2.weight", 1);
        case PROJECTOR_TYPE_ULTRAVOX:
        case PROJECTOR_TYPE_QWEN3A:
        case PROJECTOR_TYPE_GLMA:
        case PROJECTOR_TYPE_HIGGS_AUDIO:
        case PROJECTOR_TYPE_VOXTRAL:
        case PROJECTOR_TYPE_VOXTRAL_RT:
        case PROJECTOR_TYPE_MUSICFLAMINGO:
        case PROJECTOR_TYPE_MIMO_AUDIO:
        case PROJECTOR_TYPE_PARAKEET: return (int32_t) ne(model, "mm.a.mlp.2.weight", 1);
        case PROJECTOR_TYPE_DOTS3NOTE_A:
        case PROJECTOR_TYPE_MERALION:
        case PROJECTOR_TYPE_D1OMNI_A:
        case PROJECTOR_TYPE_LFM3A: return (int32_t) ne(model, "mm.a.mlp.3.weight", 1);
        case PROJECTOR_TYPE_MLP_NORM: return (int32_t) ne(model, "mm.3.bias", 0);
        case PROJECTOR_TYPE_LDP: return (int32_t) ne(model, "mm.model.mb_block.1.block.2.1.bias", 0);
        case PROJECTOR_TYPE_LDPV2: return (int32_t) ne(model, "mm.model.peg.0.bias", 0);
        case PROJECTOR_TYPE_RESAMPLER: return (int32_t) ne(model, "resampler.proj.weight", 1);
        case PROJECTOR_TYPE_STEP3VL:
        case PROJECTOR_TYPE_TARN4:
        case PROJECTOR_TYPE_HUNYUANVL:
        case PROJECTOR_TYPE_IDEFICS3:
        case PROJECTOR_TYPE_DEEPSEEKOCR:
        case PROJECTOR_TYPE_DEEPSEEKOCR2: return (int32_t) ne(model, "mm.model.fc.weight", 1);
        case PROJECTOR_TYPE_ADAPTER: return (int32_t) ne(model, "adapter.linear.dense_4h_to_h.weight", 1);
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_LING3VL:
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_LFM3VL:
        case PROJECTOR_TYPE_YOUTUVL:
        case PROJECTOR_TYPE_EXAONE4_5:
        case PROJECTOR_TYPE_MAGEVL: return (int32_t) ne(model, "mm.2.bias", 0);
        case PROJECTOR_TYPE_JANUS_PRO: return (int32_t) ne(model, "mm.1.bias", 0);
        // The deep-stack outputs travel in the same embedding as the main one, side by side. With
        // 3 of them and a bias of 4096 the width is 4 * 4096 = 16384.
        case PROJECTOR_TYPE_QWEN3VL_MERGER: return (int32_t) ((model.n_deepstack + 1) * ne(model, "mm.2.bias", 0));
        case PROJECTOR_TYPE_GEMMA3:
        case PROJECTOR_TYPE_GEMMA3NV: return (int32_t) ne(model, "mm.input_projection.weight", 0);
        case PROJECTOR_TYPE_GEMMA4V:
        case PROJECTOR_TYPE_GEMMA4UV: return (int32_t) ne(model, "mm.input_projection.weight", 1);
        case PROJECTOR_TYPE_GEMMA4A:
        case PROJECTOR_TYPE_GEMMA4UA: return (int32_t) ne(model, "mm.a.input_projection.weight", 1);
        case PROJECTOR_TYPE_QWEN2A:
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE:
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO: return (int32_t) ne(model, "mm.a.fc.weight", 1);
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC: return (int32_t) ne(model, "mm.a.fc.weight", 2);
        case PROJECTOR_TYPE_INTERNVL:
        case PROJECTOR_TYPE_NEMOTRON_V2_VL:
        case PROJECTOR_TYPE_NEMOTRON_OMNI: return (int32_t) ne(model, "mm.model.mlp.3.weight", 1);
        case PROJECTOR_TYPE_VIBEVOICE_ASR: return (int32_t) ne(model, "mm.a.mlp.1.weight", 1);
        case PROJECTOR_TYPE_HY_V4_FLASH: return (int32_t) ne(model, "mm.2.weight", 3);
        case PROJECTOR_TYPE_COGVLM:
        case PROJECTOR_TYPE_GLM4V:
        case PROJECTOR_TYPE_GLM5V:
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7:
        case PROJECTOR_TYPE_MINICPM_OCR_1_0: return (int32_t) ne(model, "mm.down.weight", 1);
        case PROJECTOR_TYPE_LFM2A: return (int32_t) ne(model, "a.position_embd.weight", 0);
        case PROJECTOR_TYPE_GRANITE_SPEECH: return (int32_t) ne(model, "a.proj_linear.weight", 1);
        // The width grows with the number of projector blocks: 8 blocks of 2560 give 20480.
        case PROJECTOR_TYPE_GRANITE4_VISION: return (int32_t) model.proj_blocks.size() * hp.projection_dim;
        case PROJECTOR_TYPE_MINIMAX_M3: return (int32_t) ne(model, "mm.merger.fc2.bias", 0);
        case PROJECTOR_TYPE_SOPRANO:
        case PROJECTOR_TYPE_KOKORO:
        case PROJECTOR_TYPE_TINY_VOCA:
        case PROJECTOR_TYPE_VOXCPM2_SPKENC:
        // For these types the width is the projection_dim value from the file, with no tensor
        // looked up.
        case PROJECTOR_TYPE_SENSENOVA_U1: return hp.projection_dim;
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
        case PROJECTOR_TYPE_MOSHI_GEN:
        case PROJECTOR_TYPE_LFM3A_GEN:
        case PROJECTOR_TYPE_DRAMA3_GEN:
        case PROJECTOR_TYPE_ZONOS3_GEN:
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN:
        case PROJECTOR_TYPE_FISH_S2_GEN:
        case PROJECTOR_TYPE_FISH_S2_SPKENC: return (int32_t) ne(model, "a.gen.code.out_embd.weight", 0);
        case PROJECTOR_TYPE_POCKETTTS_SPKENC: return (int32_t) ne(model, "a.speaker_proj.weight", 1);
        case PROJECTOR_TYPE_POCKETTTS_GEN: return (int32_t) ne(model, "a.gen.input_linear.weight", 1);
        case PROJECTOR_TYPE_MOSHI: return (int32_t) ne(model, "mm.a.code_embd.weight", 0);
        // This tensor is looked up in the speaker table and not in the file context, so table_ne
        // is used; the two CHATTERBOX types do the same with named_tensors.
        case PROJECTOR_TYPE_ZONOS3_SPKENC: return (int32_t) table_ne(model.spk_tensors, "a.spk.proj.weight", 1);
        case PROJECTOR_TYPE_YUE2_GEN: return (int32_t) ne(model, "a.gen.nar.inp.weight", 1);
        case PROJECTOR_TYPE_VOXCPM2_GEN: return (int32_t) ne(model, "a.gen.enc_to_lm.weight", 1);
        case PROJECTOR_TYPE_CHATTERBOX: return (int32_t) table_ne(model.named_tensors, "a.gen.code.out_embd.weight", 0);
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC:
            return (int32_t) table_ne(model.named_tensors, "a.cenc.spkr_enc.weight", 1);
        default: break;
    }
    // A new projector type needs a case here as well as in mtmd_model_n_output_tokens, since both
    // switches abort on types they do not list.
    NABLA_ABORT("Unknown projector type");
}

// Works from the size of the prepared input alone, without running the encoder. For pictures nx
// and ny are pixels; for audio types nx is the length of the chunk. The arithmetic is in 64 bits
// and narrowed at the end.
int32_t mtmd_model_n_output_tokens(const mtmd_model & model, const mtmd_image_f32 & img) {
    const mtmd_hparams & hp = model.hparams;
    const int64_t nx = img.nx();
    const int64_t ny = img.ny();
    const int64_t p = hp.patch_size;
    // Partial patches at the right and bottom edge are dropped here; types that round up go back
    // to nx and ny.
    const int64_t px = div0(nx, p);
    const int64_t py = div0(ny, p);
    const int64_t n = px * py;
    const int64_t m = hp.n_merge;
    const int64_t pm = p * m;

    int64_t count = 0;
    switch (model.proj_type) {
        case PROJECTOR_TYPE_INKLING: count = model.modality == MTMD_MODALITY_AUDIO ? nx : 1; break;
        case PROJECTOR_TYPE_MLP:
        case PROJECTOR_TYPE_MLP_NORM:
        case PROJECTOR_TYPE_PHI4:
        case PROJECTOR_TYPE_JANUS_PRO: count = n; break;
        case PROJECTOR_TYPE_LDP:
        case PROJECTOR_TYPE_LDPV2:
        case PROJECTOR_TYPE_ADAPTER:
            count = n / 4;
            // Begin and end markers add two tokens when any of these tensors is there: 576 patches
            // give 144, or 146 with markers.
            if (model.boi != nullptr || has_file_tensor(model, "v.boi") || has_file_tensor(model, "adapter.boi")) {
                count += 2;
            }
            break;
        case PROJECTOR_TYPE_RESAMPLER:
            // A stored query count wins. The version table below is for records in which that
            // count was left at zero.
            if (hp.minicpmv_query_num > 0) {
                count = hp.minicpmv_query_num;
                break;
            }
            switch (hp.minicpmv_version) {
                case 2: count = 96; break;
                case 3:
                case 4:
                case 5:
                case 6:
                case 100045: count = 64; break;
                default: NABLA_ABORT("Unknown minicpmv version");
            }
            break;
        case PROJECTOR_TYPE_YASA2: count = 64; break;
        case PROJECTOR_TYPE_STEP3VL:
        // Each side is rounded down by itself: 500 x 500 pixels with patches of 14 merged by 2
        // give 17 * 17 = 289.
        case PROJECTOR_TYPE_INKLING2V: count = div0(ny, pm) * div0(nx, pm); break;
        case PROJECTOR_TYPE_GEMMA3:
        case PROJECTOR_TYPE_GEMMA4V:
        case PROJECTOR_TYPE_GEMMA4UV:
        case PROJECTOR_TYPE_IDEFICS3:
        case PROJECTOR_TYPE_INTERNVL:
        case PROJECTOR_TYPE_TARN4:
        case PROJECTOR_TYPE_NEMOTRON_V2_VL:
        case PROJECTOR_TYPE_NEMOTRON_OMNI:
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7:
        case PROJECTOR_TYPE_MINICPM_OCR_1_0:
        // Here the product of the sides is divided, not each side: 35 x 35 patches merged by 2
        // give 1225 / 4 = 306.
        case PROJECTOR_TYPE_COHERE2V: count = div0(n, m * m); break;
        case PROJECTOR_TYPE_GEMMA3NV: count = div0(hp.image_size, p); break;
        // Rounds up to quarters for any length from 1 on: 10 frames give 9 / 4 + 1 = 3.
        case PROJECTOR_TYPE_GEMMA4A: count = (nx - 1) / 4 + 1; break;
        case PROJECTOR_TYPE_GEMMA4UA: count = nx; break;
        case PROJECTOR_TYPE_PIXTRAL:
        case PROJECTOR_TYPE_LIGHTONOCR: {
            const int64_t cx = div0(px, m);
            const int64_t cy = div0(py, m);
            // With a break tensor one token separates neighbouring rows and the last row has none.
            // A merged grid of 20 x 15 gives 15 * 21 - 1 = 314 instead of 300.
            count = has_file_tensor(model, "v.token_embd.img_break") ? cy * (cx + 1) - 1 : cx * cy;
            break;
        }
        // the whisper stem halves the frames rounding up, the pooled types halve them again
        // rounding down, and the stacked rows are padded up to a whole row
        case PROJECTOR_TYPE_ULTRAVOX:
        // 3000 frames become 1500, and with a stack factor of 8 the last row is padded, giving
        // 188.
        case PROJECTOR_TYPE_MERALION: count = ceil_div((nx + 1) / 2, stack_factor(hp)); break;
        // 3000 frames become 1500, then 750, and a stack factor of 4 gives 188.
        case PROJECTOR_TYPE_VOXTRAL: count = ceil_div((nx + 1) / 2 / 2, stack_factor(hp)); break;
        case PROJECTOR_TYPE_QWEN2A:
        case PROJECTOR_TYPE_MUSICFLAMINGO: count = (nx + 1) / 2 / 2; break;
        case PROJECTOR_TYPE_QWEN3A: count = (nx / 100) * 13; break;
        case PROJECTOR_TYPE_GLMA:
            // A factor of 1 or less means no stacking here instead of an abort. Two more tokens
            // are added around the audio: 3000 frames with a factor of 4 give 375 + 2 = 377.
            count = (hp.proj_stack_factor > 1 ? ceil_div((nx + 1) / 2, hp.proj_stack_factor) : (nx + 1) / 2) + 2;
            break;
        // 3000 frames give 3001 / 4 = 750, and then 751 / 2 = 375.
        case PROJECTOR_TYPE_HIGGS_AUDIO: count = ((nx + 1) / 4 + 1) / 2; break;
        case PROJECTOR_TYPE_VIBEVOICE_ASR: count = div0(nx - img.audio_n_ctx, mtmd_checked_dims_product(hp)); break;
        case PROJECTOR_TYPE_VOXTRAL_RT: count = div0((nx - 2) / 2, hp.proj_stack_factor); break;
        case PROJECTOR_TYPE_LFM2:
        case PROJECTOR_TYPE_D1OMNI_V:
        case PROJECTOR_TYPE_KIMIVL:
        case PROJECTOR_TYPE_KIMIK25:
        case PROJECTOR_TYPE_KIMIK3:
        // Both sides are rounded up, so a partly filled block still counts. 600 x 450 pixels with
        // blocks of 28 give 22 * 17 = 374.
        case PROJECTOR_TYPE_KIMIK31: count = ceil_div(ny, pm) * ceil_div(nx, pm); break;
        case PROJECTOR_TYPE_PADDLEOCR:
        case PROJECTOR_TYPE_DOTS_OCR:
        case PROJECTOR_TYPE_DOTS3NOTE_V: count = ceil_div(n, m * m); break;
        case PROJECTOR_TYPE_COGVLM: count = n + 2; break;
        case PROJECTOR_TYPE_DOTS3NOTE_A: count = (nx + 7) / 8; break;
        case PROJECTOR_TYPE_DEEPSEEKOCR: {
            const int64_t t = n / 16;
            // The overview is laid out as a square, with one extra token per row and one at the
            // end. A side of 1024 with patches of 16 gives t = 256, k = 16 and 16 * 17 + 1 = 273.
            if (img.is_overview) {
                const int64_t k = isqrt(t);
                count = k * (k + 1) + 1;
            } else if (nx > 0 && ny >= nx && ny % nx == 0) {
                // A picture whose height is a whole multiple of its width is treated as tiles
                // stacked in one strip. For 640 x 1280 with patches of 16, u is 10 and the count
                // 10 * (2 * 10 + 1) = 210.
                const int64_t u = div0(nx, 4 * p);
                count = u * ((ny / nx) * u + 1);
            } else {
                count = t;
            }
            break;
        }
        case PROJECTOR_TYPE_DEEPSEEKOCR2: count = n / 16 + (img.is_overview ? 1 : 0); break;
        case PROJECTOR_TYPE_DEEPSEEK4V: {
            int64_t H = ceil_div(ny, pm);
            // The row count is made even, so 9 rows become 10; the parity test below relies on H /
            // 2 being exact.
            H += H % 2;
            const int64_t W = ceil_div(nx, pm) + 1;
            // Two tokens are fixed, and two more come in when half the rows times the row length
            // is odd. A grid of 10 rows by 11 gives 110 + 2, and as 5 * 11 = 55 is odd, 2 more:
            // 114 before the picture's own added tokens.
            count = H * W + 2 + (((H / 2) * W) % 2 != 0 ? 2 : 0) + img.n_added_tokens;
            break;
        }
        case PROJECTOR_TYPE_DEEPSEEK41V: count = ceil_div(ny, pm) * (ceil_div(nx, pm) + 1) + 2; break;
        case PROJECTOR_TYPE_LFM2A:
        case PROJECTOR_TYPE_D1OMNI_A:
        // Three halvings, each rounded up: 100 frames become 50, 25 and 13.
        case PROJECTOR_TYPE_LFM3A: count = (((nx + 1) / 2 + 1) / 2 + 1) / 2; break;
        // Each merged row has one extra token and the picture two: 15 rows of 20 give 15 * 21 + 2
        // = 317. HY_V4_FLASH below leaves out the two.
        case PROJECTOR_TYPE_HUNYUANVL: count = div0(py, m) * (div0(px, m) + 1) + 2; break;
        case PROJECTOR_TYPE_HY_V4_FLASH: count = div0(py, m) * (div0(px, m) + 1); break;
        case PROJECTOR_TYPE_PARAKEET:
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE: count = ceil_div(nx, hp.subsampling_factor); break;
        case PROJECTOR_TYPE_GRANITE_SPEECH:
            // Each window, the last partial one included, gives the same number of tokens. With a
            // window of 15 and a rate of 5, 100 frames make 7 windows of 3 tokens, 21 in total.
            count = div0(hp.audio_proj_window_size, hp.audio_proj_downsample_rate) *
                    ceil_div(nx, hp.audio_proj_window_size);
            break;
        case PROJECTOR_TYPE_GRANITE4_VISION: count = granite4_vision_tokens(hp, img, px); break;
        case PROJECTOR_TYPE_MIMO_AUDIO: {
            const int64_t g = hp.audio_local_group_size;
            // Adding a whole group before dividing gives one group more than the quotient rounded
            // down: 3000 frames reduce to 749, and with groups of 4 the count is 753 / 4 = 188.
            count = div0(((nx - 1) / 2 - 1) / 2 + g, g);
            break;
        }
        // The cast makes the product a 64-bit one before it can overflow an int.
        case PROJECTOR_TYPE_POCKETTTS_SPKENC: count = div0(nx, (int64_t) hp.mimi_downsample * 120); break;
        case PROJECTOR_TYPE_MOSHI: count = (nx / 1920 + 1) * ne(model, "mm.a.code_embd.weight", 2); break;
        case PROJECTOR_TYPE_VOXCPM2_SPKENC:
        case PROJECTOR_TYPE_FISH_S2_SPKENC: count = div0(nx, mtmd_checked_dims_product(hp)); break;
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO: count = ceil_div(nx, mtmd_checked_dims_product(hp)); break;
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC:
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
        case PROJECTOR_TYPE_POCKETTTS_GEN:
        case PROJECTOR_TYPE_MOSHI_GEN:
        case PROJECTOR_TYPE_LFM3A_GEN:
        case PROJECTOR_TYPE_DRAMA3_GEN:
        case PROJECTOR_TYPE_ZONOS3_GEN:
        case PROJECTOR_TYPE_ZONOS3_SPKENC:
        case PROJECTOR_TYPE_YUE2_GEN:
        case PROJECTOR_TYPE_VOXCPM2_GEN:
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN:
        case PROJECTOR_TYPE_FISH_S2_GEN:
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC: count = 1; break;
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_QWEN3VL_MERGER:
        case PROJECTOR_TYPE_LING3VL:
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_LFM3VL:
        case PROJECTOR_TYPE_GLM4V:
        case PROJECTOR_TYPE_GLM5V:
        case PROJECTOR_TYPE_YOUTUVL:
        case PROJECTOR_TYPE_EXAONE4_5:
        case PROJECTOR_TYPE_MIMOVL:
        case PROJECTOR_TYPE_MAGEVL:
        case PROJECTOR_TYPE_MINIMAX_M3:
        case PROJECTOR_TYPE_MUSE_GLIMMER:
        // These types use a fixed merge of 2 x 2 and do not look at n_merge: 448 x 448 pixels with
        // patches of 14 give 16 * 16 = 256.
        case PROJECTOR_TYPE_SENSENOVA_U1: count = div0(ny, 2 * p) * div0(nx, 2 * p); break;
        default: NABLA_ABORT("unsupported projector type");
    }
    // The suffix is added after the switch so that it applies to whichever type was counted.
    count += (int64_t) mtmd_suffix_ids(img.suffix_kind).size();
    return (int32_t) count;
}

namespace {

// Output tokens along one side of the picture for the types that lay their tokens on a grid; -1
// for the others.
int64_t grid_tokens_along(const mtmd_model & model, int64_t side, bool x_axis) {
    // The answer -1 cannot be mistaken for a real count, and the two callers below replace it with
    // different defaults.
    const int64_t p = model.hparams.patch_size;
    const int64_t m = model.hparams.n_merge;
    switch (model.proj_type) {
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_QWEN3VL_MERGER:
        case PROJECTOR_TYPE_LING3VL:
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_LFM3VL:
        case PROJECTOR_TYPE_PADDLEOCR:
        case PROJECTOR_TYPE_GLM4V:
        case PROJECTOR_TYPE_GLM5V:
        case PROJECTOR_TYPE_YOUTUVL:
        case PROJECTOR_TYPE_HUNYUANVL:
        case PROJECTOR_TYPE_EXAONE4_5:
        case PROJECTOR_TYPE_MIMOVL:
        case PROJECTOR_TYPE_MAGEVL:
        case PROJECTOR_TYPE_MUSE_GLIMMER:
        // Whole patches are halved, which agrees with dividing by twice the patch size: 448 pixels
        // with patches of 14 give 32 / 2 = 16.
        case PROJECTOR_TYPE_SENSENOVA_U1: return div0(side, p) / 2;
        case PROJECTOR_TYPE_STEP3VL:
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7:
        case PROJECTOR_TYPE_MINICPM_OCR_1_0:
        case PROJECTOR_TYPE_INKLING2V: return div0(side, m * p);
        // The extra token at the end of each row belongs to the x direction, so x times y equals
        // the count given by mtmd_model_n_output_tokens before any suffix.
        case PROJECTOR_TYPE_HY_V4_FLASH: return div0(div0(side, p), m) + (x_axis ? 1 : 0);
        case PROJECTOR_TYPE_DEEPSEEKOCR:
        // Only the x direction has an answer here; for y the caller falls back to 1.
        case PROJECTOR_TYPE_DEEPSEEKOCR2: return x_axis ? div0(side, p) / 4 : -1;
        default: return -1;
    }
}

}   // namespace

// A type without a grid is seen as one long row: x is then the full token count, suffix included,
// and y is 1.
int32_t mtmd_model_n_output_x(const mtmd_model & model, const mtmd_image_f32 & img) {
    const int64_t n = grid_tokens_along(model, img.nx(), true);
    return n < 0 ? mtmd_model_n_output_tokens(model, img) : (int32_t) n;
}

int32_t mtmd_model_n_output_y(const mtmd_model & model, const mtmd_image_f32 & img) {
    const int64_t n = grid_tokens_along(model, img.ny(), false);
    // Zero is kept as a real answer for a picture smaller than one merged block; just the negative
    // mark turns into 1.
    return n < 0 ? 1 : (int32_t) n;
}

// A result of 1 means that pictures are encoded one at a time. Types not listed get that value, so
// a new type starts without merging until it is added here.
int32_t mtmd_model_max_merge_batch(const mtmd_model & model) {
    switch (model.proj_type) {
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_QWEN3VL_MERGER:
        case PROJECTOR_TYPE_LING3VL:
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_LFM3VL:
        case PROJECTOR_TYPE_NEMOTRON_OMNI: return 2;
        default: return 1;
    }
}
