/*
 * Fills the named input tensors of a generation graph from one request: the model's projector type
 * picks the routine, and the requested process picks the branch within it. Codes are range-checked
 * or clamped, reordered where the graph wants them by codebook, and offset where several codebooks
 * are stacked in one table. Noise and uniform draws come from the generator in the request's
 * generation state, so the number and order of draws decide what a seed produces, in this step and
 * in later ones. Codes that do not fit are logged and give false, while most missing pointers are
 * caught by assertions.
 */
#include "mtmd-gen-inputs.h"

#include "models.h"
#include "mtmd-gen-draws.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla-backend.h"
#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// The prefix of the errors logged here, whichever helper finds the problem.
const char * const k_func = "encode";

// Zonos3's codec: ten codebooks per frame, the last nine sharing one table of 9 x 4096 rows.
constexpr int64_t k_zonos3_books = 10;
constexpr int64_t k_zonos3_book_size = 4096;

// A missing table counts as zero rows, so a check of the form code >= rows refuses every code from
// 0 up instead of reading through a null pointer.
int64_t rows_of(const nabla_tensor * t) { return t == nullptr ? 0 : t->ne[1]; }

// Used as the number of codebooks or of output heads, which are stacked along the third dimension;
// null gives 0.
int64_t groups_of(const nabla_tensor * t) { return t == nullptr ? 0 : t->ne[2]; }

// A tensor of the model's map, or null; the flow generators keep theirs there only.
const nabla_tensor * named(const mtmd_model & model, const char * name) {
    const auto it = model.named_tensors.find(name);
    return it == model.named_tensors.end() ? nullptr : it->second;
}

// Lets a step fill an input only in graphs that contain it. For inp_rand this also decides whether
// the generator advances, since the draws are made only after the test.
bool graph_has(nabla_cgraph * gf, const char * name) { return nabla_graph_get_tensor(gf, name) != nullptr; }

// n uniform(0, 1) draws in order.
std::vector<float> uniforms(std::mt19937 & rng, int64_t n) {
    // A negative count would become a huge size_t, so it is clamped to an empty vector, which
    // draws nothing.
    std::vector<float> v((size_t) std::max<int64_t>(n, 0));
    for (float & x : v) {
        x = mtmd_gen_uniform(rng, 0.0f, 1.0f);
    }
    return v;
}

// The input's elements as zeros, or normal(0, sd) draws of one distribution when sd is positive.
void set_noise(nabla_cgraph * gf, const char * name, std::mt19937 & rng, float sd) {
    // The length comes from the graph's own tensor, so the noise matches the shape the graph was
    // built with.
    std::vector<float> v((size_t) nabla_nelements(find_input_tensor(gf, name)), 0.0f);
    if (sd > 0.0f) {
        // One object serves the whole fill, so both values of each accepted pair are used; after
        // an odd count the last spare is dropped with the object. When sd is zero or less nothing
        // is drawn and the generator does not move.
        mtmd_gen_normal normal(0.0f, sd);
        for (float & x : v) {
            x = normal(rng);
        }
    }
    set_input_f32(gf, name, v);
}

// For steps that cannot run without a first code. drama3_step, where a negative code0 means none
// yet, makes its own check.
bool code0_in_range(const mtmd_encode_params * params, int64_t vocab) {
    if (params->code0 < 0 || params->code0 >= vocab) {
        MTMD_LOG_ERROR("%s: code0 out of range (%d, vocab %lld)\n", k_func, params->code0, (long long) vocab);
        return false;
    }
    return true;
}

// Every code in [0, size), else the error naming the code and the codebook size.
bool codes_in_codebook(const std::vector<int32_t> & codes, int64_t size) {
    // The first bad code ends the scan and is the one logged; an empty list passes.
    for (const int32_t c : codes) {
        if (c < 0 || c >= size) {
            MTMD_LOG_ERROR("%s: code out of range (%d, codebook size %lld)\n", k_func, c, (long long) size);
            return false;
        }
    }
    return true;
}

// Frame-major codes of n_cb codebooks made codebook-major.
std::vector<int32_t> codebook_major(const std::vector<int32_t> & codes, int64_t n_cb) {
    const int64_t n_frames = (int64_t) codes.size() / n_cb;
    std::vector<int32_t> out(codes.size());
    for (int64_t f = 0; f < n_frames; ++f) {
        for (int64_t g = 0; g < n_cb; ++g) {
            // With 3 frames of 2 codebooks, the second code of frame 0 moves from index 1 to 1 * 3
            // + 0 = 3, and the first code of frame 2 from index 4 to 0 * 3 + 2 = 2.
            out[(size_t) (g * n_frames + f)] = codes[(size_t) (f * n_cb + g)];
        }
    }
    return out;
}

// The stream position of the generation state: the single value of its first tensor, the slot
// "pos" or drama3's "tower_pos" (a layout that starts with another slot has none).
int32_t gen_stream_pos(const mtmd_model & model, const mtmd_encode_params * params) {
    // Only a layout that starts with a differently named slot rules the position out. An empty
    // layout does not: the first tensor is then still read, if there is one.
    const std::vector<mtmd_state_slot> layout = mtmd_gen_state_layout(model.hparams, model);
    if ((!layout.empty() && layout[0].name != "pos" && layout[0].name != "tower_pos") ||
        params->gen_state->tensors.empty()) {
        return 0;
    }
    float pos = 0.0f;
    // The value is stored as a float and has to be copied out of backend memory. A float holds
    // whole numbers exactly up to 2^24, so the cast below loses nothing within that range.
    nabla_backend_tensor_get(params->gen_state->tensors[0], &pos, 0, sizeof(pos));
    return (int32_t) pos;
}

// A code step: the first code, then one uniform draw per predicted code.
bool qwen3tts_step(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    // Checked before anything is drawn, so a refused request leaves the generator where it was.
    if (!code0_in_range(params, rows_of(model.code_out_embd))) {
        return false;
    }
    set_input_i32(gf, "inp_code0", {params->code0});
    const int64_t n_acoustic = groups_of(model.code_head);
    for (int64_t g = 0; g < n_acoustic; ++g) {
        // Each head has an input of its own, inp_rand_0, inp_rand_1 and so on. Drawing in head
        // order fixes which value each head receives for a given seed.
        set_input_f32(gf, "inp_rand_" + std::to_string(g), {mtmd_gen_uniform(params->gen_state->rng, 0.0f, 1.0f)});
    }
    return true;
}

// A chunk of frames for the decoder: codebook rows zero-padded to the decoder's window.
bool qwen3tts_chunk(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    NABLA_ASSERT(params->codes != nullptr);
    NABLA_ASSERT(model.code_head != nullptr);
    const std::vector<int32_t> & codes = *params->codes;
    // code_head has one slice for each codebook after the first, hence the + 1.
    const int64_t n_groups = model.code_head->ne[2] + 1;
    const int64_t n_frames = (int64_t) codes.size() / n_groups;
    const int64_t n_frames_w = model.hparams.n_frames_w;
    NABLA_ASSERT(n_frames > 0 && n_frames <= n_frames_w);
    std::vector<int32_t> rows((size_t) (n_groups * n_frames_w), 0);
    for (int64_t f = 0; f < n_frames; ++f) {
        for (int64_t g = 0; g < n_groups; ++g) {
            const int32_t c = codes[(size_t) (f * n_groups + g)];
            // The first group has its own codebook, whose size may differ from that of the others,
            // so the limit is chosen per group.
            const int64_t vocab = rows_of(g == 0 ? model.rvq_first_codebook : model.rvq_rest_codebook);
            if (c < 0 || c >= vocab) {
                MTMD_LOG_ERROR("%s: code out of range (frame %lld, group %lld, code %d, vocab %lld)\n", k_func,
                               (long long) f, (long long) g, c, (long long) vocab);
                return false;
            }
            // Rows are n_frames_w apart, not n_frames, because the graph's input has a fixed
            // width. With a window of 8 and 3 frames, group 1 fills indices 8 to 10, and 11 to 15
            // keep the padding code 0.
            rows[(size_t) (g * n_frames_w + f)] = c;
        }
    }
    // Inputs are set only after the whole chunk has passed its checks, so a refused chunk writes
    // nothing to the graph.
    set_input_i32(gf, "inp_codes", rows);
    set_gen_state_inputs(gf, *params, model);
    return true;
}

// Codec frames to spectra: the codes as given, the decoder state and the stream's window mask.
bool lfm3a_codec(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    NABLA_ASSERT(params->codes != nullptr);
    // The size of the first codebook is the limit for all codebooks here.
    if (!codes_in_codebook(*params->codes, rows_of(model.rvq_first_codebook))) {
        return false;
    }
    set_input_i32(gf, "inp_codes", *params->codes);
    set_gen_state_inputs(gf, *params, model);
    // The graph fixes how many positions the chunk has; where they start is read from the
    // generation state, so the positions and the mask must be set from the same state the decoder
    // inputs above were.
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
    // Codebook 0 has no row here, so codebook i uses row i - 1. Entries start at 1 and only a
    // dropped code clears its own.
    std::vector<float> keep((size_t) ((n_cb - 1) * n_frames), 1.0f);
    for (int64_t f = 0; f < n_frames; ++f) {
        for (int64_t i = 0; i < n_cb; ++i) {
            int32_t x = codes[(size_t) (f * n_cb + i)];
            // The first codebook cannot be dropped, as keep has no row to switch it off, so -1 is
            // an error there.
            if ((x == -1 && i == 0) || x < -1 || x >= k_zonos3_book_size) {
                MTMD_LOG_ERROR("%s: code out of range (%d, codebook size %lld)\n", k_func, x,
                               (long long) k_zonos3_book_size);
                return false;
            }
            if (x == -1) {
                keep[(size_t) ((i - 1) * n_frames + f)] = 0.0f;
                // The table lookup still needs a valid index, so a dropped code is looked up as
                // code 0 and its cleared keep entry tells it from a real 0.
                x = 0;
            }
            // Codebook 1 starts at row 0 of the shared table and codebook 3 at 2 * 4096 = 8192, so
            // code 5 of codebook 3 becomes 8197. Codebook 0 has its own table and takes no offset.
            inp[(size_t) (i * n_frames + f)] = i == 0 ? x : x + (int32_t) ((i - 1) * k_zonos3_book_size);
        }
    }
    set_input_i32(gf, "inp_codes", inp);
    set_input_f32(gf, "inp_keep", keep);
    set_gen_state_inputs(gf, *params, model);
    return true;
}

// One code step of the codec LM: K codes (-1 for none yet) offset into the stacked code table, and
// the mask of the codes given.
bool lfm3a_step(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    const int64_t vocab = rows_of(model.code_embd);
    const int64_t n_cb = groups_of(model.code_embd);
    // When the request brings no codes every entry stays -1, which leaves the mask at zero for the
    // whole step.
    std::vector<int32_t> c((size_t) n_cb, -1);
    if (params->codes != nullptr) {
        NABLA_ASSERT(params->codes->size() == (size_t) n_cb);
        c = *params->codes;
    }
    std::vector<float> mask((size_t) n_cb, 0.0f);
    for (int64_t g = 0; g < n_cb; ++g) {
        int32_t & x = c[(size_t) g];
        if (x >= vocab) {
            MTMD_LOG_ERROR("%s: code out of range (%d, vocab %lld)\n", k_func, x, (long long) vocab);
            return false;
        }
        // Any negative value counts as none yet. It is looked up as the first row of its codebook
        // so that the index stays valid; the mask is what separates it from a real code 0.
        if (x < 0) {
            x = 0;
        } else {
            mask[(size_t) g] = 1.0f;
        }
        // With a vocab of 1000, code 7 of codebook 2 becomes 2007. The offset has to come after
        // the tests above, which compare the plain code.
        x += (int32_t) (vocab * g);
    }
    set_input_i32(gf, "inp_codes", c);
    if (graph_has(gf, "inp_mask")) {
        set_input_f32(gf, "inp_mask", mask);
    }
    return true;
}

// Codec frames to wave: codebook-major, each code clamped into its codebook.
bool clamped_codec(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    const int64_t n_cb = groups_of(model.code_embd);
    // clang-format off
    NABLA_ASSERT(params->codes != nullptr && params->codes->size() % n_cb == 0);
    // clang-format on
    std::vector<int32_t> codes = *params->codes;
    // codes is a copy, so the clamping below leaves the request's own list unchanged.
    const int64_t n_frames = (int64_t) codes.size() / n_cb;
    const int64_t first = rows_of(model.rvq_first_codebook);
    const int64_t rest = rows_of(model.rvq_rest_codebook);
    for (int64_t f = 0; f < n_frames; ++f) {
        for (int64_t g = 0; g < n_cb; ++g) {
            int32_t & x = codes[(size_t) (f * n_cb + g)];
            const int64_t size = g == 0 ? first : rest;
            // Nothing is refused here: -1 becomes 0, and with 1024 rows a code of 1024 becomes
            // 1023. The outer max is applied last, so even a codebook of size 0 gives 0 and not
            // -1.
            x = (int32_t) std::max<int64_t>(0, std::min<int64_t>(x, size - 1));
        }
    }
    set_input_i32(gf, "inp_codes", codebook_major(codes, n_cb));
    set_gen_state_inputs(gf, *params, model);
    return true;
}

// One step of the codebook tower: the first code (negative: none yet), the previous frame's codes
// from the third codebook on, and either draws or, for a forced step, the codes to take.
bool drama3_step(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    const int64_t vocab = rows_of(model.code_embd);
    const int64_t n_cb = groups_of(model.code_embd);
    const std::vector<int32_t> none;
    const std::vector<int32_t> & codes = params->codes != nullptr ? *params->codes : none;
    const size_t n = codes.size();
    const int32_t code0 = params->code0;
    // The length of the list selects the mode: empty for no previous frame, n_cb for the previous
    // frame, 2 * n_cb for the previous frame followed by the frame to force. A forced frame starts
    // with its first code, which must agree with code0, or the step would condition on one code
    // and record another.
    if (code0 >= vocab || (n != 0 && n != (size_t) n_cb && n != (size_t) (2 * n_cb)) ||
        (n == (size_t) (2 * n_cb) && code0 != codes[(size_t) n_cb])) {
        MTMD_LOG_ERROR("%s: invalid tower input (code0 %d, %zu codes)\n", k_func, code0, n);
        return false;
    }
    // A negative first code marks the previous frame as absent although its places in the list are
    // filled. A forced step can use this, since its list always has both halves.
    const bool has_prev = n > 0 && codes[0] >= 0;
    const auto clamp_code = [vocab](int32_t x) {
        return (int32_t) std::max<int64_t>(0, std::min<int64_t>(x, vocab - 1));
    };
    // A negative code0 is looked up as code 0, and the first value of inp_scale, 0 in that case
    // and 1 otherwise, tells the graph so.
    set_input_i32(gf, "inp_code0", {std::max(code0, 0)});
    std::vector<int32_t> extra;
    for (int64_t a = 2; a < n_cb; ++a) {
        // With a vocab of 1024, code 5 of codebook 2 becomes 2 * 1024 + 5 = 2053. Without a
        // previous frame each entry points to the first row of its codebook, and the second value
        // of inp_scale is 0.
        extra.push_back((int32_t) (a * vocab) + (has_prev ? clamp_code(codes[(size_t) a]) : 0));
    }
    set_input_i32(gf, "inp_extra", extra);
    set_input_f32(gf, "inp_scale", {code0 < 0 ? 0.0f : 1.0f, has_prev ? 1.0f : 0.0f});
    set_input_i32(gf, "inp_pos", {gen_stream_pos(model, params)});
    const int64_t n_draws = groups_of(model.code_head);
    // A forced step draws nothing, so the generator stays where it was, while any other step
    // advances it by n_draws outputs.
    if (n != (size_t) (2 * n_cb)) {
        set_input_f32(gf, "inp_rand", uniforms(params->gen_state->rng, n_draws));
    } else {
        std::vector<int32_t> force((size_t) n_draws);
        for (int64_t i = 0; i < n_draws; ++i) {
            // The second half begins with code0, already given in inp_code0, so the forced codes
            // start one place later. With n_cb = 8 the first one is at index 9. The reads stay
            // inside the list as long as code_head has at most n_cb - 1 slices.
            force[(size_t) i] = clamp_code(codes[(size_t) (n_cb + 1 + i)]);
        }
        set_input_i32(gf, "inp_force", force);
    }
    return true;
}

// A step of the flow LM: noise of the request's temperature as variance.
void pockettts_step(nabla_cgraph * gf, const mtmd_encode_params * params) {
    // set_noise takes a standard deviation, so the root is needed: a temperature of 0.49 gives
    // 0.7. Zero or less gives all-zero noise and leaves the generator untouched.
    const float sd = params->temperature > 0.0f ? std::sqrt(params->temperature) : 0.0f;
    set_noise(gf, "inp_noise", params->gen_state->rng, sd);
}

// The decoder's input when frames are continuous values rather than codes, so there is no range to
// check and failure is not possible short of the assertion.
bool feats_and_state(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    NABLA_ASSERT(params->feats != nullptr);
    set_input_f32(gf, "inp_feats", *params->feats);
    set_gen_state_inputs(gf, *params, model);
    return true;
}

// A step of the depth transformer: audio codes to embed, or a text token and its draws.
bool moshi_step(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    // The presence of codes selects the kind of step. With codes, the function returns before it
    // reads code0 or draws, so embedding steps do not shift the random sequence of the text steps.
    if (params->codes != nullptr) {
        const int64_t v0 = rows_of(model.code_out_embd);
        for (const int32_t c : *params->codes) {
            if (c < 0 || c >= v0) {
                MTMD_LOG_ERROR("%s: code out of range (%d)\n", k_func, c);
                return false;
            }
        }
        set_input_i32(gf, "inp_codes", *params->codes);
        return true;
    }
    // The text token has its own table, separate from the one the audio codes are checked against.
    const int64_t n_text = rows_of(model.code_tok_embd);
    if (params->code0 < 0 || params->code0 >= n_text) {
        MTMD_LOG_ERROR("%s: text token out of range (%d)\n", k_func, params->code0);
        return false;
    }
    set_input_i32(gf, "inp_code0", {params->code0});
    // A graph without this input consumes no draws; otherwise there is one for each slice of
    // code_head.
    if (graph_has(gf, "inp_rand")) {
        set_input_f32(gf, "inp_rand", uniforms(params->gen_state->rng, groups_of(model.code_head)));
    }
    return true;
}

bool moshi_codec(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    NABLA_ASSERT(params->codes != nullptr);
    if (!codes_in_codebook(*params->codes, rows_of(model.rvq_first_codebook))) {
        return false;
    }
    // Here the slice count of code_head is the number of codes per frame, with no first codebook
    // to add as in qwen3tts_chunk.
    set_input_i32(gf, "inp_codes", codebook_major(*params->codes, groups_of(model.code_head)));
    set_gen_state_inputs(gf, *params, model);
    return true;
}

// Only the first code is passed on; nothing is drawn here, so the generator does not advance.
bool fish_s2_step(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    if (!code0_in_range(params, rows_of(model.code_embd))) {
        return false;
    }
    set_input_i32(gf, "inp_code0", {params->code0});
    return true;
}

// One code step: ten codes, each offset into its codebook's part of the output table.
bool zonos3_step(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    const int64_t n_cb = k_zonos3_books;
    // The output table stacks all ten codebooks, so a tenth of its rows is the size of one.
    const int64_t vocab = rows_of(model.code_out_embd) / n_cb;
    // Without codes the step runs on code 0 in every codebook. There is no mask as in lfm3a_step,
    // so a negative code is refused below rather than read as none yet.
    std::vector<int32_t> c((size_t) n_cb, 0);
    if (params->codes != nullptr) {
        if (params->codes->size() != (size_t) n_cb) {
            MTMD_LOG_ERROR("%s: expected %lld codes, got %zu\n", k_func, (long long) n_cb, params->codes->size());
            return false;
        }
        c = *params->codes;
    }
    for (int64_t i = 0; i < n_cb; ++i) {
        int32_t & x = c[(size_t) i];
        if (x < 0 || x >= vocab) {
            MTMD_LOG_ERROR("%s: code out of range (%d, vocab %lld)\n", k_func, x, (long long) vocab);
            return false;
        }
        // With 41000 rows each codebook has 4100, and code 7 of codebook 3 becomes 3 * 4100 + 7 =
        // 12307.
        x += (int32_t) (vocab * i);
    }
    set_input_i32(gf, "inp_codes", c);
    return true;
}

bool music3_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    // Set for whichever process brings feature frames; the switch then adds only what the process
    // needs besides them.
    if (params->feats != nullptr) {
        set_input_f32(gf, "inp_feats", *params->feats);
    }
    switch (params->gen_process) {
        case MTMD_SUBCTX_GEN_PROCESS_STEP:
            if (!code0_in_range(params, rows_of(model.code_out_embd))) {
                return false;
            }
            set_input_i32(gf, "inp_code0", {params->code0});
            if (graph_has(gf, "inp_rand")) {
                set_input_f32(gf, "inp_rand", uniforms(params->gen_state->rng, groups_of(model.code_head)));
            }
            return true;
        case MTMD_SUBCTX_GEN_PROCESS_FRAME_INDEX: {
            // E output frames spread evenly over the Y feature frames
            NABLA_ASSERT(params->feats != nullptr && model.hparams.n_embd > 0);
            const int64_t n_out = find_input_tensor(gf, "inp_idx")->ne[0];
            // feats is a flat list of n_embd values per frame, so the division gives the frame
            // count.
            const int64_t n_in = (int64_t) params->feats->size() / model.hparams.n_embd;
            // in integers: a float ratio can round a frame that sits on a boundary down
            std::vector<int32_t> idx((size_t) n_out);
            for (int64_t a = 0; a < n_out; ++a) {
                // Multiplying before dividing keeps the fraction until the end. With n_in = 3 and
                // n_out = 8 the indices are 0, 0, 0, 1, 1, 1, 2, 2: for a = 3, 9 / 8 gives 1, and
                // for a = 7, 21 / 8 gives 2.
                idx[(size_t) a] = (int32_t) std::min<int64_t>(a * n_in / n_out, n_in - 1);
            }
            set_input_i32(gf, "inp_idx", idx);
            return true;
        }
        case MTMD_SUBCTX_GEN_PROCESS_FLOW_T: set_input_f32(gf, "inp_t", {params->flow_t}); return true;
        default: return true;
    }
}

// voxcpm2: the local flow (conditioning patch, noise, timestep rows), the latent encoder, the
// decoder and the residual input; any other process reads nothing of the request.
bool voxcpm2_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    // Feature frames go to inp_cond in a step but to inp_feats in the other processes, and only
    // the step draws from the generator.
    switch (params->gen_process) {
        case MTMD_SUBCTX_GEN_PROCESS_STEP:
            NABLA_ASSERT(params->feats != nullptr);
            set_input_f32(gf, "inp_cond", *params->feats);
            // the temperature is the noise's standard deviation itself
            set_noise(gf, "inp_noise", params->gen_state->rng, params->temperature);
            // A graph may be built without this input, and the embedding is then not computed.
            if (graph_has(gf, "inp_temb")) {
                // one row per flow step, as wide as the graph's time input
                const nabla_tensor * temb = find_input_tensor(gf, "inp_temb");
                set_input_f32(gf, "inp_temb", voxcpm2_time_embedding((int32_t) temb->ne[1], (int32_t) temb->ne[0]));
            }
            set_input_arange(gf, "inp_pos_dit");
            set_input_arange(gf, "inp_pos_enc");
            return true;
        case MTMD_SUBCTX_GEN_PROCESS_LATENT_IN:
            NABLA_ASSERT(params->feats != nullptr);
            set_input_f32(gf, "inp_feats", *params->feats);
            set_input_arange(gf, "inp_pos_enc");
            return true;
        case MTMD_SUBCTX_GEN_PROCESS_GEN_WAV:
            NABLA_ASSERT(params->feats != nullptr);
            set_input_f32(gf, "inp_feats", *params->feats);
            set_gen_state_inputs(gf, *params, model);
            return true;
        case MTMD_SUBCTX_GEN_PROCESS_FEATS_IN:
            // Optional here, while the processes above assert that the frames are present.
            if (params->feats != nullptr) {
                set_input_f32(gf, "inp_feats", *params->feats);
            }
            return true;
        default: return true;
    }
}

// Speech tokens to mel frames: the reference's tokens then the new ones, its prompt frames and
// speaker vector, the positions, the flow's noise and its timestep embeddings.
bool chatterbox_mel(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    NABLA_ASSERT(params->ref);
    NABLA_ASSERT(params->codes != nullptr);
    const mtmd_gen_ref & ref = *params->ref;
    // A copy, because the new tokens are appended to it and the reference must stay as it is.
    std::vector<int32_t> tokens = ref.tokens;
    tokens.insert(tokens.end(), params->codes->begin(), params->codes->end());
    const int64_t size = rows_of(named(model, "a.gen.flow.input_embedding.weight"));
    // The reference's own tokens go through the same check as the new ones, and a model without
    // the embedding table has size 0, so any token fails.
    for (const int32_t t : tokens) {
        if (t < 0 || t >= size) {
            MTMD_LOG_ERROR("%s: speech token out of range (%d, codebook size %lld)\n", k_func, t, (long long) size);
            return false;
        }
    }
    const int n = (int) tokens.size();
    set_input_i32(gf, "inp_tokens", tokens);
    set_input_f32(gf, "inp_prompt_feat", ref.prompt_feat);
    set_input_f32(gf, "inp_xvec", ref.xvec);
    set_rel_pos_sinusoids(gf, "inp_pos1", n);
    // Each token yields two output frames, so the second set of positions is twice as long and the
    // noise below has 2 * n rows of 80 values. For 50 tokens that is 100 positions and 8000 draws.
    set_rel_pos_sinusoids(gf, "inp_pos2", 2 * n);
    std::vector<float> noise((size_t) (2 * n) * 80);
    mtmd_gen_normal normal(0.0f, 1.0f);
    for (float & x : noise) {
        x = normal(params->gen_state->rng);
    }
    set_input_f32(gf, "inp_noise", noise);
    // the distilled estimator takes two straight steps, the full one ten on a cosine schedule
    const bool mixer = named(model, "a.gen.est.time_embed_mixer.weight") != nullptr;
    // The presence of the mixer weight tells the two estimators apart, and it also turns off the
    // cosine schedule below.
    const int n_steps = mixer ? 2 : 10;
    constexpr int half = 160;
    // One row for each step boundary, both ends included: 3 rows for two steps, 11 for ten. Each
    // row holds 160 sines followed by 160 cosines.
    std::vector<float> temb((size_t) (n_steps + 1) * 2 * half);
    for (int i = 0; i <= n_steps; ++i) {
        double t = (double) i / n_steps;
        if (!mixer) {
            // Bends the even grid so that points lie closer together near 0 while the ends stay at
            // 0 and 1: step 1 of 10 moves from 0.1 to about 0.012 and step 5 from 0.5 to about
            // 0.293.
            t = 1.0 - std::cos(t * M_PI / 2.0);
        }
        float * row = temb.data() + (size_t) i * 2 * half;
        for (int j = 0; j < half; ++j) {
            // The frequencies fall geometrically from 1 at j = 0 to 1/10000 at j = 159; dividing
            // by half - 1 is what puts the last one exactly on that end. The time in 0 to 1 is
            // first scaled by 1000.
            const double a = 1000.0 * t * std::exp(-std::log(10000.0) * j / (half - 1));
            row[j] = (float) std::sin(a);
            row[half + j] = (float) std::cos(a);
        }
    }
    set_input_f32(gf, "inp_temb", temb);
    return true;
}

bool chatterbox_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params * params) {
    switch (params->gen_process) {
        case MTMD_SUBCTX_GEN_PROCESS_VOCODER:
            // Both inputs are needed, and a missing one is reported as an ordinary error, not an
            // assertion as in chatterbox_mel.
            if (params->mel == nullptr || params->sstft == nullptr) {
                MTMD_LOG_ERROR("%s: the vocoder stage needs mel frames and an excitation spectrum\n", k_func);
                return false;
            }
            set_input_f32(gf, "inp_mel", *params->mel);
            set_input_f32(gf, "inp_sstft", *params->sstft);
            return true;
        case MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE: {
            // one position per four input frames
            const int32_t n_in = params->imgs->entries[0].nx();
            // This is n_in / 4 rounded up: 100 frames give 25 positions and 101 give 26.
            std::vector<int32_t> pos((size_t) ((n_in - 1) / 4 + 1));
            for (size_t k = 0; k < pos.size(); ++k) {
                pos[k] = (int32_t) k;
            }
            set_input_i32(gf, "inp_pos", pos);
            return true;
        }
        // The only process of this model that draws from the generator here.
        case MTMD_SUBCTX_GEN_PROCESS_MEL: return chatterbox_mel(gf, model, params);
        default: return true;
    }
}

void kokoro_inputs(nabla_cgraph * gf, const mtmd_encode_params * params) {
    const mtmd_kokoro_stage * io = params->kokoro_stage;
    NABLA_ASSERT(io);
    if (io->tokens != nullptr) {
        set_input_i32(gf, "inp_tokens", *io->tokens);
    }
    // The stage carries its inputs as pairs of tensor name and values, so a new float input of a
    // stage needs no change here. The tokens are separate because they are integers.
    for (const auto & in : io->inputs) {
        set_input_f32(gf, in.first, *in.second);
    }
}

}   // namespace

// Has to list the same types as the switch in mtmd_set_gen_inputs: a type present here alone would
// be announced as handled and then fail there with the error at its end.
bool mtmd_gen_inputs_type(int32_t proj_type) {
    switch (proj_type) {
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
        case PROJECTOR_TYPE_POCKETTTS_GEN:
        case PROJECTOR_TYPE_MOSHI_GEN:
        case PROJECTOR_TYPE_SOPRANO:
        case PROJECTOR_TYPE_TINY_VOCA:
        case PROJECTOR_TYPE_YUE2_GEN:
        case PROJECTOR_TYPE_KOKORO:
        case PROJECTOR_TYPE_LFM3A_GEN:
        case PROJECTOR_TYPE_DRAMA3_GEN:
        case PROJECTOR_TYPE_FISH_S2_GEN:
        case PROJECTOR_TYPE_ZONOS3_GEN:
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN:
        case PROJECTOR_TYPE_VOXCPM2_GEN:
        case PROJECTOR_TYPE_CHATTERBOX: return true;
        default: return false;
    }
}

bool mtmd_set_gen_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const int32_t gp = params.gen_process;
    // For the types that test this flag, it separates the decoder that turns frames into audio
    // from the step that produces codes or latents. Any other process counts as a step for them,
    // except the reference encoding of qwen3tts, which is tested on its own.
    const bool wav = gp == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    switch (model.proj_type) {
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
            if (wav) {
                return qwen3tts_chunk(gf, model, &params);
            }
            if (gp == MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE) {
                // Thirty seconds of samples: at a rate of 24000 this is 720000. The cast makes the
                // product 64-bit.
                set_speaker_ref_inputs(gf, model, (int64_t) model.hparams.audio_sample_rate * 30);
                return true;
            }
            return qwen3tts_step(gf, model, &params);
        case PROJECTOR_TYPE_POCKETTTS_GEN:
            if (wav) {
                return feats_and_state(gf, model, &params);
            }
            // Neither this step nor kokoro_inputs can report a failure, so both branches return
            // true themselves.
            pockettts_step(gf, &params);
            return true;
        case PROJECTOR_TYPE_MOSHI_GEN: return wav ? moshi_codec(gf, model, &params) : moshi_step(gf, model, &params);
        case PROJECTOR_TYPE_SOPRANO:
        case PROJECTOR_TYPE_TINY_VOCA:
        case PROJECTOR_TYPE_YUE2_GEN:
            // These three types have a single graph here, so the process is not looked at.
            if (params.feats == nullptr) {
                MTMD_LOG_ERROR("%s: the graph of projector type %d takes feature frames\n", k_func,
                               (int) model.proj_type);
                return false;
            }
            set_input_f32(gf, "inp_feats", *params.feats);
            return true;
        case PROJECTOR_TYPE_KOKORO: kokoro_inputs(gf, &params); return true;
        case PROJECTOR_TYPE_LFM3A_GEN: return wav ? lfm3a_codec(gf, model, &params) : lfm3a_step(gf, model, &params);
        case PROJECTOR_TYPE_DRAMA3_GEN:
            return wav ? clamped_codec(gf, model, &params) : drama3_step(gf, model, &params);
        case PROJECTOR_TYPE_FISH_S2_GEN:
            return wav ? clamped_codec(gf, model, &params) : fish_s2_step(gf, model, &params);
        case PROJECTOR_TYPE_ZONOS3_GEN: return wav ? zonos3_codec(gf, model, &params) : zonos3_step(gf, model, &params);
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN: return music3_inputs(gf, model, &params);
        case PROJECTOR_TYPE_VOXCPM2_GEN: return voxcpm2_inputs(gf, model, &params);
        case PROJECTOR_TYPE_CHATTERBOX: return chatterbox_inputs(gf, model, &params);
        default: break;
    }
    // the graph would compute over inputs nobody filled
    MTMD_LOG_ERROR("%s: the graph inputs of projector type %d are not supported\n", k_func, (int) model.proj_type);
    // Returning false makes an unknown type a visible failure for the caller.
    return false;
}
