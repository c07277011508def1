/*
 * Moves results out of a computed graph: tensors are found by name, checked for type and copied
 * from backend memory into the vectors and flags the request points to, or into the generation
 * state. The graph must have been computed and its buffers must still hold the results. An
 * unexpected output type trips an assertion and a missing state tensor aborts, while a mismatch in
 * chatterbox's tables is logged and returned as false. Audio is copied whole first and then
 * shortened by the number of codes in the request.
 */
#include "mtmd-gen-outputs.h"

#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla-backend.h"

#include <cmath>
#include <vector>

namespace {

// The element size is compared with T because the copy is raw bytes without conversion. The vector
// is resized to the element count, so its earlier content and length do not matter.
template <typename T> void copy_output(const nabla_tensor * t, std::vector<T> & out) {
    NABLA_ASSERT(nabla_is_contiguous(t) && nabla_element_size(t) == sizeof(T));
    out.resize((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, out.data(), 0, nabla_nbytes(t));
}

}   // namespace

int32_t mtmd_chatterbox_fsq_code(const float * values) {
    int32_t c = 0;
    for (int k = 7; k >= 0; --k) {
        // Horner's scheme from the last value down to value 0, which leaves value 0 with weight 1
        // and value 7 with weight 3^7. Each digit is the rounded value plus 1, so -1, 0, 1 become
        // 0, 1, 2. Eight zeros give 3280, changing value 0 to 1 gives 3281, and eight ones give
        // 6560. The 0.999 keeps an exact 0.5 (0.4995) in the middle digit, as roundf would
        // otherwise carry it to 1.
        c = 3 * c + (int32_t) (std::roundf(0.999f * values[k]) + 1.0f);
    }
    return c;
}

// The codes are written before the tables are looked at, so a false return leaves out_codes
// filled. Only the embedding part can fail this way.
bool mtmd_gen_read_chatterbox_ref_codes(nabla_cgraph * gf, const mtmd_model & model,
                                        const mtmd_encode_params & params) {
    const char * func = "encode";
    const nabla_tensor * fsq = nabla_graph_get_tensor(gf, "out_fsq");
    std::vector<int32_t> * out_codes = params.out_codes;
    NABLA_ASSERT(fsq != nullptr && out_codes);
    NABLA_ASSERT(fsq->type == NABLA_TYPE_F32 && fsq->ne[0] == 8);
    std::vector<float> values;
    copy_output(fsq, values);
    const int64_t n_frames = fsq->ne[1];
    out_codes->resize((size_t) n_frames);
    for (int64_t f = 0; f < n_frames; ++f) {
        (*out_codes)[(size_t) f] = mtmd_chatterbox_fsq_code(values.data() + 8 * f);
    }
    if (params.out_code_embd == nullptr) {
        return true;
    }
    const auto & tensors = model.named_tensors;
    const auto tab_it = tensors.find("a.gen.code.out_embd.weight");
    NABLA_ASSERT(tab_it != tensors.end());
    const nabla_tensor * tab = tab_it->second;
    const int64_t E = tab->ne[0];
    // The position table is optional: without it the embeddings are the plain speech rows. When
    // present it must be F32, as wide as the speech table and at least n_frames long, since frame
    // f reads row f.
    const auto pos_it = tensors.find("a.gen.t3.speech_pos_emb");
    const nabla_tensor * pos = pos_it == tensors.end() ? nullptr : pos_it->second;
    if ((tab->type != NABLA_TYPE_F32 && tab->type != NABLA_TYPE_F16) ||
        (pos != nullptr && (pos->type != NABLA_TYPE_F32 || pos->ne[0] != E || pos->ne[1] < n_frames))) {
        MTMD_LOG_ERROR("%s: unexpected speech table or positions\n", func);
        return false;
    }
    std::vector<float> & out = *params.out_code_embd;
    out.assign((size_t) (n_frames * E), 0.0f);
    std::vector<nabla_fp16_t> half((size_t) E);
    for (int64_t f = 0; f < n_frames; ++f) {
        const int32_t code = (*out_codes)[(size_t) f];
        // The code becomes a byte offset into the table, so it is held against the row count
        // before the read. On failure the rows of earlier frames are already written and the later
        // ones are still zero.
        if (code < 0 || code >= tab->ne[1]) {
            MTMD_LOG_ERROR("%s: speech code beyond the speech table\n", func);
            return false;
        }
        float * row = out.data() + f * E;
        if (tab->type == NABLA_TYPE_F32) {
            nabla_backend_tensor_get(tab, row, (size_t) code * tab->nb[1], (size_t) E * sizeof(float));
        } else {
            // A half-precision row goes through a host buffer and is widened to float, so both
            // table types end up as the same float row.
            nabla_backend_tensor_get(tab, half.data(), (size_t) code * tab->nb[1], (size_t) E * sizeof(nabla_fp16_t));
            nabla_fp16_to_fp32_row(half.data(), row, E);
        }
        if (pos != nullptr) {
            std::vector<float> p((size_t) E);
            nabla_backend_tensor_get(pos, p.data(), (size_t) f * pos->nb[1], (size_t) E * sizeof(float));
            for (int64_t e = 0; e < E; ++e) {
                row[e] += p[(size_t) e];
            }
        }
    }
    return true;
}

// The division comes first, giving whole samples per frame: 48000 samples from a window of 25
// frames are 1920 each, so 10 real frames keep 19200. A window of zero or less means no fixed
// window and keeps everything; zero real frames in a positive window keep nothing.
size_t mtmd_gen_trimmed_samples(size_t n_samples, size_t n_real, int32_t n_frames_w) {
    if (n_frames_w <= 0 || n_real >= (size_t) n_frames_w) {
        return n_samples;
    }
    return n_real * (n_samples / (size_t) n_frames_w);
}

void mtmd_gen_write_back_state(nabla_cgraph * gf, const std::vector<mtmd_state_slot> & layout,
                               mtmd_subctx_gen_state & state) {
    const std::vector<nabla_tensor *> & slots = state.tensors;
    // The index i runs over the full layout, tower slots included, because state.tensors is
    // indexed the same way. Skipping a tower slot must therefore not shift the slots after it.
    for (size_t i = 0; i < layout.size(); ++i) {
        if (layout[i].tower) {
            continue;
        }
        nabla_tensor * out = nabla_graph_get_tensor(gf, ("state_out_" + layout[i].name).c_str());
        if (out == nullptr) {
            NABLA_ABORT("graph has no \"state_out_%s\" tensor", layout[i].name.c_str());
        }
        NABLA_ASSERT(i < slots.size());
        copy_tensor_data(out, slots[i]);
    }
}

void mtmd_gen_read_generic_outputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_encode_params & params) {
    if (params.out_codes != nullptr) {
        if (const nabla_tensor * t = nabla_graph_get_tensor(gf, "out_codes")) {
            NABLA_ASSERT(t->type == NABLA_TYPE_I32);
            copy_output(t, *params.out_codes);
        }
    }
    if (params.out_feats != nullptr) {
        if (const nabla_tensor * t = nabla_graph_get_tensor(gf, "out_feats")) {
            NABLA_ASSERT(t->type == NABLA_TYPE_F32);
            copy_output(t, *params.out_feats);
        }
    }
    if (params.out_eos != nullptr) {
        if (const nabla_tensor * eos = nabla_graph_get_tensor(gf, "out_eos_score")) {
            NABLA_ASSERT(nabla_nelements(eos) == 1);
            NABLA_ASSERT(eos->type == NABLA_TYPE_F32);
            float score = 0.0f;
            // The comparison is strict, so a score equal to the threshold does not end the speech.
            nabla_backend_tensor_get(eos, &score, 0, sizeof(score));
            *params.out_eos = score > model.hparams.eos_threshold;
        }
    }
    // soprano's spectrum frames are read with its own outputs
    if (params.out_audio == nullptr || model.proj_type == PROJECTOR_TYPE_SOPRANO) {
        return;
    }
    const nabla_tensor * audio = nabla_graph_get_tensor(gf, "out_audio");
    if (audio == nullptr) {
        NABLA_ABORT("out_audio requested but graph has no \"out_audio\" tensor");
    }
    NABLA_ASSERT(audio->type == NABLA_TYPE_F32);
    copy_output(audio, *params.out_audio);
    switch (model.proj_type) {
        // these decode exactly the frames they are given
        case PROJECTOR_TYPE_DRAMA3_GEN:
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN:
        case PROJECTOR_TYPE_FISH_S2_GEN:
        case PROJECTOR_TYPE_YUE2_GEN: return;
        default: break;
    }
    // a loaded code generator holds its head in the model's field, the flow generators in the map
    const nabla_tensor * head = model.code_head;
    if (head == nullptr) {
        const auto it = model.named_tensors.find("a.gen.code.head.weight");
        head = it == model.named_tensors.end() ? nullptr : it->second;
    }
    if (params.codes == nullptr || head == nullptr) {
        return;
    }
    // The codes of one frame number one more than the head's third dimension. With ne[2] = 7 a
    // frame has 8 codes, and 80 codes count as 10 real frames for the trimming.
    const size_t groups = (size_t) head->ne[2] + 1;
    const size_t n =
        mtmd_gen_trimmed_samples(params.out_audio->size(), params.codes->size() / groups, model.hparams.n_frames_w);
    params.out_audio->resize(n);
}
