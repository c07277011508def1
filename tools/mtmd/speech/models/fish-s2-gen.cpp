// fish_s2's generator graph: the fast decoder over the codebooks of one frame, greedy codes and the
// next backbone input; its codec decoder is drama3's.
#include "models.h"
#include "encoders/blocks/mtmd-graph-blocks.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds the graph that turns one backbone hidden state and its first code into the remaining
// codes of the frame, plus the embedding row that goes back to the backbone. The rows of the fast
// decoder are unrolled into a single graph: each row after the first reads the code picked by the
// row before it, and the attention caches are graph tensors that start at zero. When the process
// asks for samples, the codec decoder graph is built instead.
void require(bool ok, const std::string & what) {
    if (!ok) {
        throw std::runtime_error("fish_s2: " + what);
    }
}

}   // namespace

nabla_cgraph * mtmd_graph_fish_s2_gen::build_code_gen() {
    nabla_tensor * table = model.code_embd;
    nabla_tensor * tok = model.code_tok_embd;
    require(table != nullptr && tok != nullptr && model.code_head != nullptr && model.code_out_embd != nullptr &&
                model.code_output_norm != nullptr && !model.layers.empty(),
            "missing fast decoder tensors");
    const int64_t D = table->ne[0];
    const int64_t K = table->ne[2];
    const int64_t n_in = tok->ne[0];
    require(K >= 1 && model.layers[0].k_w != nullptr, "a fast decoder without codebooks or keys");

    nabla_tensor * inp_raw = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_in);
    nabla_set_name(inp_raw, "inp_raw");
    nabla_set_input(inp_raw);
    nabla_tensor * inp_code0 = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, 1);
    nabla_set_name(inp_code0, "inp_code0");
    nabla_set_input(inp_code0);

    const int64_t kv_w = model.layers[0].k_w->ne[1];
    std::vector<nabla_tensor *> k_cache;
    std::vector<nabla_tensor *> v_cache;
    for (size_t il = 0; il < model.layers.size(); ++il) {
        // One slot per codebook row. The width comes from layer 0, so the other layers must have
        // keys and values of that same width.
        k_cache.push_back(nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, kv_w, K), 0.0f));
        v_cache.push_back(nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, kv_w, K), 0.0f));
    }
    mtmd_graph_qwen3tts_gen::code_gen cg(*this);
    // The codes live in the graph as K i32 slots, because row lookups need i32 indices. Slot 0 is
    // given by the caller and is not predicted here.
    nabla_tensor * codes =
        nabla_cast(ctx0, nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, K), 0.0f), NABLA_TYPE_I32);
    codes = cg.cache_set(codes, 0, inp_code0);
    // Row r is fed code r - 1 and predicts code r. With K = 4, row 0 takes the hidden state, and
    // rows 1 to 3 take codes 0 to 2 and yield codes 1 to 3.
    for (int64_t r = 0; r < K; ++r) {
        nabla_tensor * b = inp_raw;
        if (r > 0) {
            b = nabla_reshape_1d(ctx0, nabla_get_rows(ctx0, tok, mtmd_list_at(ctx0, codes, r - 1)), n_in);
        }
        nabla_tensor * mask = cg.causal_mask_row(K, r);
        nabla_tensor * pos = cg.const_i32(k_cache[0], (float) r);
        for (size_t il = 0; il < model.layers.size(); ++il) {
            b = cg.cached_layer(b, model.layers[il], pos, mask, k_cache[il], v_cache[il], K, r, (int) il);
        }
        if (r == 0) {
            continue;   // the hidden state's row only fills the caches
        }
        nabla_tensor * n = nabla_mul(ctx0, nabla_rms_norm(ctx0, b, eps), model.code_output_norm);
        nabla_tensor * code = nabla_argmax(ctx0, build_mm(model.code_head, n));
        codes = cg.cache_set(codes, r, code);
    }
    nabla_tensor * out_codes = nabla_cont(ctx0, codes);
    nabla_set_name(out_codes, "out_codes");
    nabla_set_output(out_codes);
    nabla_graph_expand(gf, out_codes);

    // Code 0 enters this sum twice: here through code_out_embd, and again through slice 0 of the
    // table in the loop.
    nabla_tensor * next = nabla_get_rows(ctx0, model.code_out_embd, inp_code0);
    for (int64_t i = 0; i < K; ++i) {
        next =
            nabla_add(ctx0, next, nabla_get_rows(ctx0, mtmd_table_slice(ctx0, table, i), mtmd_list_at(ctx0, codes, i)));
    }
    // K + 1 rows were added, so the sum is divided by the square root of that count; with K = 3
    // the factor is 0.5.
    next = nabla_reshape_2d(ctx0, nabla_scale(ctx0, next, 1.0f / std::sqrt((float) (K + 1))), D, 1);
    nabla_set_name(next, "gen_audio_out");
    nabla_set_output(next);
    nabla_graph_expand(gf, next);
    return gf;
}

nabla_cgraph * mtmd_graph_fish_s2_gen::build() {
    return process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV ? build_codec_decoder() : build_code_gen();
}
