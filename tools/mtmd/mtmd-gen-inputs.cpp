/*
 * Fills the input tensors of a speech generator's graph from one encode request. The entry point
 * picks a filler by projector type and requested stage. The fillers check the codes against their
 * codebook sizes before writing any input, so a rejected code leaves the graph's inputs as they
 * were. The fillers of the waveform stage also copy in the generation state, which carries a
 * stream from one call to the next.
 */
#include "mtmd-gen-inputs.h"

#include "mtmd-gen-draws.h"
#include "mtmd-log.h"
#include "mtmd-model.h"
#include "mtmd-subcontext.h"

#include "nabla-backend.h"
#include "nabla.h"

#include <string>
#include <vector>

namespace {

const char * const k_func = "encode";

// Zonos3's codec: ten codebooks per frame, the last nine sharing one table of 9 x 4096 rows.
constexpr int64_t k_zonos3_books = 10;
constexpr int64_t k_zonos3_book_size = 4096;

// A missing tensor counts as zero rows, so any code then fails the caller's range check and a null
// pointer is not read.
int64_t rows_of(const nabla_tensor * t) { return t == nullptr ? 0 : t->ne[1]; }

// The stream position of the generation state: its slot "pos" when the layout starts with one.
int32_t gen_stream_pos(const mtmd_model & model, const mtmd_encode_params * params) {
    const std::vector<mtmd_state_slot> layout = mtmd_gen_state_layout(model.hparams, model);
    // Without a leading "pos" slot, or with no state tensors yet, the stream counts as being at
    // position 0.
    if (layout.empty() || layout[0].name != "pos" || params->gen_state->tensors.empty()) {
        return 0;
    }
    // The position is stored as a float, which holds whole numbers exactly up to 16777216.
    float pos = 0.0f;
    nabla_backend_tensor_get(params->gen_state->tensors[0], &pos, 0, sizeof(pos));
    return (int32_t) pos;
}

// A code step: the first code, then one uniform draw per predicted code.
bool qwen3tts_step(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    const int64_t v0 = rows_of(model.code_out_embd);
    if (params->code0 < 0 || params->code0 >= v0) {
        MTMD_LOG_ERROR("%s: code0 out of range (%d, vocab %lld)\n", k_func, params->code0, (long long) v0);
        return false;
    }
    set_input_i32(gf, "inp_code0", {params->code0});
    // Dimension 2 of the head counts the predicted codebooks. Without a head the loop does not run
    // and the first code is the only input set.
    const int64_t n_acoustic = model.code_head == nullptr ? 0 : model.code_head->ne[2];
    for (int64_t g = 0; g < n_acoustic; ++g) {
        // Draws are taken in codebook order from the state's generator; another order would pair
        // the numbers with different codebooks and change the result for a given seed.
        set_input_f32(gf, "inp_rand_" + std::to_string(g), {mtmd_gen_uniform(params->gen_state->rng, 0.0f, 1.0f)});
    }
    return true;
}

// A chunk of frames for the decoder: codebook rows zero-padded to the decoder's window.
bool qwen3tts_chunk(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    NABLA_ASSERT(params->codes != nullptr);
    NABLA_ASSERT(model.code_head != nullptr);
    const std::vector<int32_t> & codes = *params->codes;
    // The head covers the predicted codebooks only, so the first code of a frame adds one group.
    const int64_t n_groups = model.code_head->ne[2] + 1;
    const int64_t n_frames = (int64_t) codes.size() / n_groups;
    const nabla_tensor * inp = find_input_tensor(gf, "inp_codes");
    const int64_t n_frames_w = inp->ne[0];
    // More frames than the window holds would spill one group's codes into the next group's row.
    NABLA_ASSERT(n_frames > 0 && n_frames <= n_frames_w);
    std::vector<int32_t> rows((size_t) (n_groups * n_frames_w), 0);
    for (int64_t f = 0; f < n_frames; ++f) {
        for (int64_t g = 0; g < n_groups; ++g) {
            const int32_t c = codes[(size_t) (f * n_groups + g)];
            // Group 0 has a codebook of its own; the other groups are checked against the row
            // count of the one they share.
            const int64_t vocab = rows_of(g == 0 ? model.rvq_first_codebook : model.rvq_rest_codebook);
            if (c < 0 || c >= vocab) {
                MTMD_LOG_ERROR("%s: code out of range (frame %lld, group %lld, code %d, vocab %lld)\n", k_func,
                               (long long) f, (long long) g, c, (long long) vocab);
                return false;
            }
            // Transposes from frame order to one row per group, with the window as stride. With 16
            // groups and a window of 25, frame 2 of group 1 moves from index 33 to index 27.
            // Frames past n_frames keep code 0.
            rows[(size_t) (g * n_frames_w + f)] = c;
        }
    }
    set_input_i32(gf, "inp_codes", rows);
    set_gen_state_inputs(gf, *params, model);
    return true;
}

// Codec frames to spectra: the codes as given, the decoder state and the stream's window mask.
bool lfm3a_codec(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    NABLA_ASSERT(params->codes != nullptr);
    const int64_t vocab = rows_of(model.rvq_first_codebook);
    for (const int32_t c : *params->codes) {
        if (c < 0 || c >= vocab) {
            MTMD_LOG_ERROR("%s: code out of range (%d, codebook size %lld)\n", k_func, c, (long long) vocab);
            return false;
        }
    }
    set_input_i32(gf, "inp_codes", *params->codes);
    set_gen_state_inputs(gf, *params, model);
    // The count comes from the graph's own positions tensor, so it fits however many positions the
    // graph makes per frame.
    const int32_t n = (int32_t) nabla_nelements(find_input_tensor(gf, "positions"));
    set_stream_pos_and_mask(gf, gen_stream_pos(model, params), n, model.hparams.n_frames_w);
    return true;
}

// Codec frames to spectral rows: codebook-major codes, codebooks 1..9 offset into their shared
// table; a -1 there drops that codebook from the frame.
bool zonos3_codec(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    const int64_t n_cb = k_zonos3_books;
    // clang-format off
    NABLA_ASSERT(params->codes != nullptr && params->codes->size() % n_cb == 0);
    // clang-format on
    const std::vector<int32_t> & codes = *params->codes;
    const int64_t n_frames = (int64_t) codes.size() / n_cb;
    std::vector<int32_t> inp(codes.size(), 0);
    std::vector<float> keep((size_t) ((n_cb - 1) * n_frames), 1.0f);
    for (int64_t f = 0; f < n_frames; ++f) {
        for (int64_t i = 0; i < n_cb; ++i) {
            int32_t x = codes[(size_t) (f * n_cb + i)];
            // A -1 is accepted for codebooks 1 to 9 only: keep has no row for codebook 0, and the
            // index i - 1 below would be negative.
            if ((x == -1 && i == 0) || x < -1 || x >= k_zonos3_book_size) {
                MTMD_LOG_ERROR("%s: code out of range (%d, codebook size %lld)\n", k_func, x,
                               (long long) k_zonos3_book_size);
                return false;
            }
            if (x == -1) {
                keep[(size_t) ((i - 1) * n_frames + f)] = 0.0f;
                x = 0;
            }
            // Moves the code to its codebook's block of the shared table: code 5 of codebook 3
            // becomes 5 + 2 * 4096 = 8197. The largest result is 36863.
            inp[(size_t) (i * n_frames + f)] = i == 0 ? x : x + (int32_t) ((i - 1) * k_zonos3_book_size);
        }
    }
    set_input_i32(gf, "inp_codes", inp);
    set_input_f32(gf, "inp_keep", keep);
    set_gen_state_inputs(gf, *params, model);
    return true;
}

}   // namespace

// These are the types that the switch in mtmd_set_gen_inputs handles. One added here alone would
// reach its default case and report success with nothing filled.
bool mtmd_gen_inputs_type(int32_t proj_type) {
    switch (proj_type) {
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
        case PROJECTOR_TYPE_LFM3A_GEN:
        case PROJECTOR_TYPE_ZONOS3_GEN: return true;
        default: return false;
    }
}

bool mtmd_set_gen_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const int32_t gp = params.gen_process;
    const bool wav = gp == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    switch (model.proj_type) {
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
            if (wav) {
                return qwen3tts_chunk(gf, model, &params);
            }
            if (gp == MTMD_SUBCTX_GEN_PROCESS_STEP) {
                return qwen3tts_step(gf, model, &params);
            }
            break;
        case PROJECTOR_TYPE_LFM3A_GEN:
            if (wav) {
                return lfm3a_codec(gf, model, &params);
            }
            break;
        case PROJECTOR_TYPE_ZONOS3_GEN:
            if (wav) {
                return zonos3_codec(gf, model, &params);
            }
            break;
        // Other projector types have nothing to fill here, which counts as success. A listed
        // generator asked for a stage it does not serve breaks out to the error instead.
        default: return true;
    }
    // the graph would compute over inputs nobody filled
    MTMD_LOG_ERROR("%s: the graph inputs of projector type %d are not supported\n", k_func, (int) model.proj_type);
    return false;
}
