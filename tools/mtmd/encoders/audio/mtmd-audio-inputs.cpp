/*
 * Computes on the host the values an audio encoder's graph needs besides its samples, and carries
 * stream state from one encode to the next. set_audio_inputs dispatches on the projector type;
 * each helper derives its frame counts from the first entry's nx and writes by tensor name, so
 * sizes and names must match what the graph declares. For a stream the order is: fill the inputs,
 * save the ring cells before the compute, then either restore them after a failure or call
 * write_back_enc_state after success. Until that last call the position and cell table in the
 * state stay as they were, which the ring arithmetic relies on.
 */
#include "mtmd-audio-inputs.h"

#include "base/mtmd-log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Closes cells in the mimo masks. It is finite, unlike the -INFINITY used for voxtral_rt and
// granite.
constexpr float k_lowest = -std::numeric_limits<float>::max();

// Types whose state travels as named tensors, "state_in_" to "state_out_". These are the same
// types for which set_audio_inputs reaches stream_start; a type added to one side only would read
// its state without storing it, or the reverse.
bool is_layout_type(int32_t type) {
    return type == PROJECTOR_TYPE_GEMMA4A || type == PROJECTOR_TYPE_VIBEVOICE_ASR || type == PROJECTOR_TYPE_LFM3A ||
           type == PROJECTOR_TYPE_MOSHI;
}

// The slots of the stream's named state: the model's layout, or, for a model whose layout is not
// listed, the slots of the state the caller holds (named "enc_state_" + slot, made from a layout).
std::vector<mtmd_state_slot> state_slots(const mtmd_model & model, const mtmd_subctx_enc_state * st) {
    std::vector<mtmd_state_slot> slots = mtmd_enc_state_layout(model.hparams, model);
    // A listed layout wins. With neither a layout nor a state the result is empty, which
    // stream_start turns into position 0.
    if (!slots.empty() || st == nullptr) {
        return slots;
    }
    const std::string prefix = "enc_state_";
    // The slots follow the order of st->tensors, so write_back_enc_state can pair slot i with
    // tensor i. A tensor named "enc_state_conv" gives the slot "conv".
    for (const nabla_tensor * t : st->tensors) {
        const std::string name = nabla_get_name(t);
        NABLA_ASSERT(name.compare(0, prefix.size(), prefix) == 0);
        slots.push_back({name.substr(prefix.size()), t->ne[0], t->ne[1], false});
    }
    return slots;
}

// The stream position the state carries, its tensors fed to the "state_in_" inputs; 0 for a model
// with no state slots and no state.
int32_t stream_start(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const std::vector<mtmd_state_slot> slots = state_slots(model, params.enc_state);
    // Besides returning the position, this fills the state inputs, so callers that ignore the
    // number still have to make the call.
    return slots.empty() ? 0 : set_enc_state_inputs(gf, params, slots);
}

// New frames of one voxtral_rt step: nx = 10 gives 4. The inputs, the ring backup and the
// write-back all take the count from here, since they must agree on which cells a step touches.
int32_t voxtral_rt_n_new(const mtmd_image_f32_batch & imgs) { return (imgs.entries[0].nx() - 2) / 2; }

// The copy is raw bytes, so the element type and the count are asserted first; a mismatch stops
// the program instead of writing a misread or short input.
void set_input_i64(nabla_cgraph * gf, const char * name, const std::vector<int64_t> & values) {
    nabla_tensor * t = find_input_tensor(gf, name);
    NABLA_ASSERT(t->type == NABLA_TYPE_I64);
    NABLA_ASSERT(nabla_nelements(t) == (int64_t) values.size());
    nabla_backend_tensor_set(t, values.data(), 0, nabla_nbytes(t));
}

// Writes 0 .. n-1; a negative n is treated as zero positions.
void set_positions(nabla_cgraph * gf, const char * name, int64_t n) {
    std::vector<int32_t> pos((size_t) std::max<int64_t>(n, 0));
    for (size_t i = 0; i < pos.size(); ++i) {
        pos[i] = (int32_t) i;
    }
    set_input_i32(gf, name, pos);
}

// Builds a blockwise causal mask and a table of relative positions. Queries are cut into blocks of
// 12, and each block looks at 24 keys: the 12 frames before it and its own 12.
void gemma4a_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const mtmd_image_f32_batch & imgs = *params.imgs;
    NABLA_ASSERT(imgs.entries.size() == 1);
    // nx = 100 gives T = 25 frames and, rounded up, C = 3 blocks; the mask then has 3 * 12 * 24 =
    // 864 cells.
    const int64_t T = (imgs.entries[0].nx() - 1) / 4 + 1;
    // Only 12 frames before the first block can be addressed, so a longer history counts as 12. At
    // the start of a stream this is 0 and the keys before frame 0 stay closed.
    const int64_t past = std::min<int64_t>(stream_start(gf, model, params), 12);
    const int64_t C = (T + 11) / 12;
    std::vector<float> mask((size_t) (C * 12 * 24), -1e9f);
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t j = 0; j < 12; ++j) {
            const int64_t i = 12 * c + j;
            for (int64_t k = 0; k < 24; ++k) {
                // p is the key's frame relative to this input, negative for frames of earlier
                // calls. For c = 1, j = 3 the query is frame 15 and its keys run from 0 to 23;
                // frames 4 to 15 are opened, the query itself and the 11 before it. Rows at or
                // past T are padding and stay closed.
                const int64_t p = 12 * c - 12 + k;
                if (i < T && -past <= p && p < T && p <= i && i - p < 12) {
                    mask[(size_t) (i * 24 + k)] = 0.0f;
                }
            }
        }
    }
    set_input_f32(gf, "kq_mask", mask);

    const int64_t E = model.hparams.n_embd;
    const int64_t h = E / 2;
    // The divisor is kept at 1 or more, because h = 1 would otherwise divide by zero.
    const float s = std::log(10000.0f) / (float) std::max<int64_t>(1, h - 1);
    std::vector<float> table((size_t) (13 * E), 0.0f);
    // Row 0 stands for distance 12 and row 12 for distance 0. Sines fill the first half of a row
    // and cosines the second, unlike the interleaved table in lfm2a_inputs.
    for (int64_t r = 0; r < 13; ++r) {
        const float d = (float) (12 - r);
        for (int64_t k = 0; k < h; ++k) {
            const float a = d * std::exp(-s * (float) k);
            table[(size_t) (r * E + k)] = std::sin(a);
            table[(size_t) (r * E + h + k)] = std::cos(a);
        }
    }
    set_input_f32(gf, "pos_emb", table);
}

// Lays the new frames into a ring of n_slots cache cells and opens, for each of them, the cells
// that hold a position within its window. The state is only read here.
bool voxtral_rt_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const mtmd_subctx_enc_state * st = params.enc_state;
    if (st == nullptr) {
        MTMD_LOG_ERROR("%s: this encoder needs a mtmd_subctx_enc_state\n", "encode");
        return false;
    }
    const int64_t n_window = model.hparams.attn_window_size;
    const int64_t n_new = voxtral_rt_n_new(*params.imgs);
    // New frames overwrite the oldest cells, and this bound keeps every position the first new
    // frame can still see. With 8 slots, a window of 5 and n_past = 10, three frames take cells 2,
    // 3 and 4, which held positions 2 to 4, while frame 10 looks back no further than 6.
    if (!(n_new <= (int64_t) st->n_slots - n_window)) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "n_new <= st->n_ctx - n_window");
    }
    NABLA_ASSERT(n_new >= 0 && st->cell_pos.size() == (size_t) st->n_slots);
    std::vector<int32_t> pos((size_t) n_new);
    std::vector<int64_t> cells((size_t) n_new);
    // The mask must describe the ring as it is during this step, new frames included. That is done
    // on a copy, so a failed compute leaves the state's own table valid.
    std::vector<int32_t> cp = st->cell_pos;
    for (int64_t i = 0; i < n_new; ++i) {
        pos[(size_t) i] = st->n_past + (int32_t) i;
        cells[(size_t) i] = pos[(size_t) i] % st->n_slots;
        cp[(size_t) cells[(size_t) i]] = pos[(size_t) i];
    }
    set_input_i32(gf, "inp_pos", pos);
    set_input_i64(gf, "inp_kv_idx", cells);

    const int64_t n_slots = st->n_slots;
    std::vector<float> mask((size_t) (n_new * n_slots), -INFINITY);
    for (int64_t i = 0; i < n_new; ++i) {
        const int64_t p = pos[(size_t) i];
        for (int64_t s = 0; s < n_slots; ++s) {
            const int64_t c = cp[(size_t) s];
            // A negative entry is never opened. The window counts the frame itself: p = 10 with a
            // window of 5 opens positions 6 to 10. Testing positions instead of cell numbers keeps
            // this right after the ring has wrapped.
            if (c >= 0 && c <= p && p - n_window < c) {
                mask[(size_t) (i * n_slots + s)] = 0.0f;
            }
        }
    }
    set_input_mask(gf, mask, 0);

    // Brings the tail to exactly n_embd values; an empty one becomes all zeros.
    std::vector<float> tail = st->stem_tail;
    tail.resize((size_t) model.hparams.n_embd, 0.0f);
    set_input_f32(gf, "inp_stem_tail", tail);
    return true;
}

// Sine and cosine of relative positions n_out-1 .. 1-n_out, the angle rounded to float first.
void lfm2a_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const mtmd_image_f32_batch & imgs = *params.imgs;
    NABLA_ASSERT(imgs.entries.size() == 1);
    const int64_t n_out = mtmd_model_n_output_tokens(model, imgs.entries[0]);
    NABLA_ASSERT(n_out >= 1);
    constexpr int64_t width = 512;
    // One row for each signed distance between two output frames: n_out = 3 gives 5 rows, for 2,
    // 1, 0, -1 and -2.
    const int64_t rows = 2 * n_out - 1;
    std::vector<float> table((size_t) (rows * width));
    for (int64_t r = 0; r < rows; ++r) {
        const double p = (double) (n_out - 1 - r);
        for (int64_t k = 0; k < width / 2; ++k) {
            const double omega = std::exp(-2.0 * (double) k * std::log(10000.0) / (double) width);
            const float a = (float) (p * omega);
            table[(size_t) (r * width + 2 * k)] = std::sin(a);
            table[(size_t) (r * width + 2 * k + 1)] = std::cos(a);
        }
    }
    set_input_f32(gf, "pos_emb", table);
}

// Reads the mask shapes from the graph's own tensors, so the same code serves full attention and
// attention limited to a band around each frame.
void parakeet_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const mtmd_image_f32_batch & imgs = *params.imgs;
    NABLA_ASSERT(imgs.entries.size() == 1);
    const int64_t sf = model.hparams.subsampling_factor;
    NABLA_ASSERT(sf > 0);
    // Rounded up, so a last partial group of input frames still counts as one valid frame: nx = 17
    // with a factor of 8 gives 3.
    const int64_t L = (imgs.entries[0].nx() + sf - 1) / sf;

    nabla_tensor * mask_t = nabla_graph_get_tensor(gf, "attn_mask");
    NABLA_ASSERT(mask_t != nullptr);
    const int64_t R = mask_t->ne[1];
    const int64_t K = mask_t->ne[0];
    std::vector<float> mask((size_t) (R * K), 0.0f);
    for (int64_t j = 0; j < R; ++j) {
        for (int64_t c = 0; c < K; ++c) {
            // In a non-square mask the columns are offsets around row j: with K = 5, row 1 covers
            // frames -1 to 3, and column 0 is closed because frame -1 does not exist. In a square
            // mask the column is the frame itself. Either way, frames at or past L are padding and
            // are closed.
            const int64_t q = R != K ? j - K / 2 + c : c;
            mask[(size_t) (j * K + c)] = q < 0 || q >= L ? -1e30f : 0.0f;
        }
    }
    // an F16 mask (flash attention) takes the same values as half floats
    set_input_mask(gf, mask, 0);

    // Declared only by some graphs. It holds 1 and 0 instead of additive values, and row r opens
    // K2 - R2 + 1 columns starting at r: with K2 = 7 and R2 = 3, row 1 opens columns 1 to 5.
    nabla_tensor * local = nabla_graph_get_tensor(gf, "local_mask");
    if (local != nullptr) {
        const int64_t K2 = local->ne[0];
        const int64_t R2 = local->ne[1];
        std::vector<float> lm((size_t) (K2 * R2), 0.0f);
        for (int64_t r = 0; r < R2; ++r) {
            for (int64_t c = 0; c < K2; ++c) {
                const int64_t d = c - r;
                lm[(size_t) (r * K2 + c)] = d >= 0 && d < K2 - R2 + 1 ? 1.0f : 0.0f;
            }
        }
        set_input_f32(gf, "local_mask", lm);
    }

    const int64_t E = model.hparams.n_embd;
    std::vector<float> freqs((size_t) (E / 2));
    for (int64_t i = 0; i < E / 2; ++i) {
        freqs[(size_t) i] = std::exp(-std::log(10000.0f) * 2.0f * (float) i / (float) E);
    }
    set_input_f32(gf, "pos_freqs", freqs);

    nabla_tensor * rel = nabla_graph_get_tensor(gf, "rel_positions");
    NABLA_ASSERT(rel != nullptr);
    const int64_t G = rel->ne[1];
    std::vector<float> rp((size_t) G);
    for (int64_t i = 0; i < G; ++i) {
        // Both forms count down by one and agree for odd G: G = 5 gives 2 to -2. For even G they
        // differ by one: G = 4 starts at 2 with a local mask and at 1 without.
        rp[(size_t) i] = (float) (local != nullptr ? G / 2 - i : (G + 1) / 2 - 1 - i);
    }
    set_input_f32(gf, "rel_positions", rp);
}

// Attention runs inside blocks of B frames, so one B by B distance table serves all blocks, and
// only a partly filled last block needs closed cells.
void granite_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const int64_t B = model.hparams.audio_chunk_size;
    const int64_t Pm = model.hparams.audio_max_pos_emb;
    // a zero block would divide by zero
    NABLA_ASSERT(B > 0);
    std::vector<int32_t> dists((size_t) (B * B));
    for (int64_t i = 0; i < B; ++i) {
        for (int64_t j = 0; j < B; ++j) {
            // Adding Pm shifts the signed distance so that it can serve as an index: with B = 4
            // and Pm = 10, i = 0 and j = 3 give 7, i = 3 and j = 0 give 13.
            dists[(size_t) (i * B + j)] = (int32_t) (std::min(std::max(i - j, -B), B) + Pm);
        }
    }
    set_input_i32(gf, "attn_dists", dists);

    const int64_t T_in = params.imgs->entries[0].nx();
    const int64_t r = T_in % B;
    const int64_t nb = (T_in + B - 1) / B;
    // A graph may leave the mask out when the input is a whole number of blocks. With a remainder
    // it has to declare one.
    if (r == 0 && nabla_graph_get_tensor(gf, "attn_mask") == nullptr) {
        return;
    }
    // without a partial block every block is whole: a mask the graph declares is all open
    std::vector<float> mask((size_t) (B * B * nb), 0.0f);
    if (r >= 1) {
        // Only the last block holds padding. T_in = 10 with B = 4 gives nb = 3 and r = 2, so just
        // the top left 2 by 2 corner of block 2 stays open. A nonzero r implies at least one
        // block, so nb - 1 is not negative.
        float * last = mask.data() + (size_t) (B * B * (nb - 1));
        for (int64_t i = 0; i < B; ++i) {
            for (int64_t j = 0; j < B; ++j) {
                if (i >= r || j >= r) {
                    last[i * B + j] = -INFINITY;
                }
            }
        }
    }
    set_input_mask(gf, mask, 0);
}

void nemotron_inputs(nabla_cgraph * gf, const mtmd_encode_params & p) {
    const mtmd_image_f32_batch & imgs = *p.imgs;
    NABLA_ASSERT(imgs.entries.size() == 1);
    set_input_arange(gf, "positions");
    const mtmd_encode_params * params = &p;
    // This type cannot run without a state, because its normalisation values come from there; the
    // previous speaker values are fed only when the graph asks for them.
    NABLA_ASSERT(params->enc_state != nullptr);
    set_input_f32(gf, "inp_norm", params->enc_state->norm_stats);
    if (nabla_graph_get_tensor(gf, "spk_prev") != nullptr) {
        set_input_f32(gf, "spk_prev", params->enc_state->spk_prev);
    }
}

// Fills three masks, told apart by the last argument of set_input_mask: plain causal, causal
// within a window, and one that confines attention to small groups after a further halving of the
// frames.
void mimo_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    const mtmd_image_f32_batch & imgs = *params.imgs;
    NABLA_ASSERT(imgs.entries.size() == 1);
    const int64_t D = (imgs.entries[0].nx() - 1) / 2 + 1;
    set_positions(gf, "mimo_audio_positions", D);

    const int64_t window = model.hparams.attn_window_size;
    NABLA_ASSERT(window > 0);
    NABLA_ASSERT(D >= 1);
    std::vector<float> causal((size_t) (D * D), k_lowest);
    std::vector<float> banded((size_t) (D * D), k_lowest);
    for (int64_t i = 0; i < D; ++i) {
        for (int64_t j = 0; j < D; ++j) {
            if (j <= i) {
                causal[(size_t) (i * D + j)] = 0.0f;
            }
            // Opens window + 1 positions, the frame itself and the window frames before it. The
            // voxtral_rt window, by contrast, includes the frame in its count.
            if (i - j >= 0 && i - j <= window) {
                banded[(size_t) (i * D + j)] = 0.0f;
            }
        }
    }
    set_input_mask(gf, causal, 0);
    set_input_mask(gf, banded, 1);

    const int64_t group_size = model.hparams.audio_local_group_size;
    NABLA_ASSERT(group_size > 0);
    const int64_t n_tok = (D - 2) / 2 + 1;
    // Rounded up to whole groups: nx = 20 gives D = 10 and n_tok = 5, and with groups of 4 Lp
    // becomes 8. Positions then run 0 to 3 twice.
    const int64_t Lp = (n_tok + group_size - 1) / group_size * group_size;
    std::vector<int32_t> local((size_t) std::max<int64_t>(Lp, 0));
    for (size_t i = 0; i < local.size(); ++i) {
        local[i] = (int32_t) ((int64_t) i % group_size);
    }
    set_input_i32(gf, "mimo_audio_local_positions", local);
    std::vector<float> groups((size_t) std::max<int64_t>(Lp * Lp, 0), k_lowest);
    for (int64_t i = 0; i < Lp; ++i) {
        for (int64_t j = 0; j < Lp; ++j) {
            // Equal quotients mean the same group, which gives open squares along the diagonal.
            // The places added by the rounding are open within their group too.
            if (i / group_size == j / group_size) {
                groups[(size_t) (i * Lp + j)] = 0.0f;
            }
        }
    }
    set_input_mask(gf, groups, 2);
}

// One factor per segment of 100 frames: 1 for full segments, and 100 divided by its real length
// for the last.
void chatterbox_spkenc_inputs(nabla_cgraph * gf, const mtmd_encode_params & params) {
    const int64_t T = (params.imgs->entries[0].nx() - 1) / 2 + 1;
    NABLA_ASSERT(T >= 1);
    const int64_t n_seg = (T + 99) / 100;
    std::vector<float> segfix((size_t) n_seg, 1.0f);
    // T = 250 gives 3 segments, the last with 50 frames and a factor of 2. T = 200 gives (199 %
    // 100) + 1 = 100 and so a factor of 1; a plain T % 100 would divide by zero there. T >= 1
    // ensures that there is a last element.
    segfix.back() = 100.0f / (float) ((T - 1) % 100 + 1);
    set_input_f32(gf, "inp_segfix", segfix);
}

// A host copy of an output's floats.
std::vector<float> read_floats(const nabla_tensor * t) {
    // Contiguous floats make nabla_nbytes equal to the size of the vector, so the read cannot run
    // past it.
    NABLA_ASSERT(t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t));
    std::vector<float> out((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, out.data(), 0, nabla_nbytes(t));
    return out;
}

}   // namespace

// Lists the same types as the switch in set_audio_inputs. A type present only here would reach
// that switch's default and abort.
bool mtmd_audio_inputs_type(int32_t type) {
    switch (type) {
        case PROJECTOR_TYPE_GEMMA4A:
        case PROJECTOR_TYPE_VIBEVOICE_ASR:
        case PROJECTOR_TYPE_MOSHI:
        case PROJECTOR_TYPE_VOXTRAL_RT:
        case PROJECTOR_TYPE_DOTS3NOTE_A:
        case PROJECTOR_TYPE_LFM2A:
        case PROJECTOR_TYPE_D1OMNI_A:
        case PROJECTOR_TYPE_LFM3A:
        case PROJECTOR_TYPE_PARAKEET:
        case PROJECTOR_TYPE_GRANITE_SPEECH:
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE:
        case PROJECTOR_TYPE_MIMO_AUDIO:
        case PROJECTOR_TYPE_POCKETTTS_SPKENC:
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC: return true;
        default: return false;
    }
}

bool set_audio_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    NABLA_ASSERT(params.imgs != nullptr && !params.imgs->entries.empty());
    const mtmd_image_f32_batch & imgs = *params.imgs;
    switch (model.proj_type) {
        case PROJECTOR_TYPE_GEMMA4A: gemma4a_inputs(gf, model, params); return true;
        case PROJECTOR_TYPE_VIBEVOICE_ASR:
        // These graphs take nothing but their state, so the returned position is dropped.
        case PROJECTOR_TYPE_MOSHI: stream_start(gf, model, params); return true;
        case PROJECTOR_TYPE_VOXTRAL_RT: return voxtral_rt_inputs(gf, model, params);
        case PROJECTOR_TYPE_DOTS3NOTE_A:
            NABLA_ASSERT(imgs.entries.size() == 1);
            // One position per 8 input frames, rounded up: nx = 17 gives 3.
            set_positions(gf, "positions", (imgs.entries[0].nx() + 7) / 8);
            return true;
        case PROJECTOR_TYPE_LFM2A:
        case PROJECTOR_TYPE_D1OMNI_A: lfm2a_inputs(gf, model, params); return true;
        case PROJECTOR_TYPE_LFM3A: {
            NABLA_ASSERT(imgs.entries.size() == 1);
            // The returned position makes a later chunk continue where the previous one ended, so
            // the state has to be read before the mask is built.
            const int32_t start = stream_start(gf, model, params);
            set_stream_pos_and_mask(gf, start, mtmd_model_n_output_tokens(model, imgs.entries[0]),
                                    model.hparams.attn_window_size);
            return true;
        }
        case PROJECTOR_TYPE_PARAKEET: parakeet_inputs(gf, model, params); return true;
        case PROJECTOR_TYPE_GRANITE_SPEECH: granite_inputs(gf, model, params); return true;
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE: nemotron_inputs(gf, params); return true;
        case PROJECTOR_TYPE_MIMO_AUDIO: mimo_inputs(gf, model, params); return true;
        case PROJECTOR_TYPE_POCKETTTS_SPKENC:
            // The rate is widened before the multiplication so that the product is formed in 64
            // bits.
            set_speaker_ref_inputs(gf, model, (int64_t) model.hparams.audio_sample_rate * 30);
            return true;
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC: chatterbox_spkenc_inputs(gf, params); return true;
        default: NABLA_ABORT("%s: projector type %d has no audio inputs", "encode", (int) model.proj_type);
    }
}

// Has to run before the compute, which overwrites these rows, and before write_back_enc_state,
// which moves the n_past that the cell numbers are derived from.
mtmd_ring_cells_backup mtmd_ring_cells_save(const mtmd_model & model, const mtmd_encode_params & params) {
    mtmd_ring_cells_backup b;
    const mtmd_subctx_enc_state * st = params.enc_state;
    if (model.proj_type != PROJECTOR_TYPE_VOXTRAL_RT || st == nullptr || st->n_slots <= 0) {
        return b;
    }
    // Capped at the ring size so that no cell is listed twice.
    const int64_t n_new = std::min<int64_t>(voxtral_rt_n_new(*params.imgs), st->n_slots);
    for (int64_t i = 0; i < n_new; ++i) {
        // The cells may wrap: with 8 slots and n_past = 6, three frames use 6, 7 and 0. That is
        // why rows are copied one at a time and not as a single range.
        b.cells.push_back((int32_t) ((st->n_past + i) % st->n_slots));
    }
    for (size_t il = 0; il < st->k.size(); ++il) {
        for (const nabla_tensor * t : {st->k[il], st->v[il]}) {
            const size_t row = t->nb[1];
            std::vector<uint8_t> rows(row * b.cells.size());
            for (size_t c = 0; c < b.cells.size(); ++c) {
                nabla_backend_tensor_get(t, rows.data() + c * row, (size_t) b.cells[c] * row, row);
            }
            b.rows.push_back(std::move(rows));
        }
    }
    return b;
}

// Puts back the cache rows only; n_past and cell_pos need no undoing, as they change only in
// write_back_enc_state. The state must be the one the backup was taken from.
void mtmd_ring_cells_restore(const mtmd_encode_params & params, const mtmd_ring_cells_backup & backup) {
    mtmd_subctx_enc_state * st = params.enc_state;
    if (st == nullptr || backup.cells.empty()) {
        return;
    }
    size_t n = 0;
    for (size_t il = 0; il < st->k.size(); ++il) {
        for (nabla_tensor * t : {st->k[il], st->v[il]}) {
            const size_t row = t->nb[1];
            // The counter walks the backup in the order it was saved, k then v for each layer, so
            // both loops must keep the same order.
            const std::vector<uint8_t> & rows = backup.rows[n++];
            for (size_t c = 0; c < backup.cells.size(); ++c) {
                nabla_backend_tensor_set(t, rows.data() + c * row, (size_t) backup.cells[c] * row, row);
            }
        }
    }
}

// Run it once per successful compute: for voxtral_rt each call advances the position, so a second
// call would count the same frames twice.
void write_back_enc_state(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    mtmd_subctx_enc_state * st = params.enc_state;
    if (st == nullptr) {
        return;
    }
    const int32_t type = model.proj_type;
    if (is_layout_type(type)) {
        const std::vector<mtmd_state_slot> slots = state_slots(model, st);
        // Slots and tensors are paired by index below, so a differing count would leave some state
        // stale or read past the end.
        NABLA_ASSERT(slots.size() == st->tensors.size());
        for (size_t i = 0; i < slots.size(); ++i) {
            nabla_tensor * t = nabla_graph_get_tensor(gf, ("state_out_" + slots[i].name).c_str());
            NABLA_ASSERT(t != nullptr);
            copy_tensor_data(t, st->tensors[i]);
        }
        return;
    }
    if (type == PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE) {
        const nabla_tensor * chunk = nabla_graph_get_tensor(gf, "spk_chunk");
        const nabla_tensor * preds = nabla_graph_get_tensor(gf, "spk_preds");
        NABLA_ASSERT(chunk != nullptr && preds != nullptr);
        // Only these two outputs are stored; norm_stats and spk_prev, which nemotron_inputs feeds,
        // are left as they are.
        st->spk_chunk = read_floats(chunk);
        st->spk_preds = read_floats(preds);
        return;
    }
    if (type != PROJECTOR_TYPE_VOXTRAL_RT) {
        // no other type streams: enc_state_init gives none of them a state
        return;
    }
    const nabla_tensor * tail = nabla_graph_get_tensor(gf, "out_stem_tail");
    NABLA_ASSERT(tail != nullptr);
    // Becomes the "inp_stem_tail" input of the next step.
    st->stem_tail = read_floats(tail);
    const int32_t n_new = voxtral_rt_n_new(*params.imgs);
    for (int32_t i = 0; i < n_new; ++i) {
        // Repeats on the real table what voxtral_rt_inputs did on its copy. n_past is advanced
        // only after the loop, because each cell is computed from the old value.
        st->cell_pos[(size_t) ((st->n_past + i) % st->n_slots)] = st->n_past + i;
    }
    st->n_past += n_new;
}
