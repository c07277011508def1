// "minimax-m3": grouped-query attention with per-head Q/K norms and experts behind dense lead
// layers, whose attention runs block-sparse over an MSA cache. An indexer (one indexer head per KV
// head) scores every cached position for each token, the best blocks of positions are chosen per
// token and head (the most recent ones always), and flash attention reads only those keys. Layers
// without an indexer, and every layer of a context that cannot run it, attend densely.
#include "minimax.h"
#include "nabla-custom.h"
#include "base/tarn-impl.h"
#include "memory/tarn-kv-cache-msa.h"
#include "loader/tarn-model-loader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A builder precondition: models or contexts that break it are refused before the graph runs.
void require(bool ok, const char * what) {
    if (!ok) {
        throw std::runtime_error(std::string("minimax-m3: ") + what);
    }
}

// Plain flags: two builds racing can at most repeat a warning.
bool warned_no_flash = false;
bool warned_unified = false;

// Returns null for a layer outside the list, so an empty list means no rotation at all. The result
// can go straight to rotate, which passes its input through on null.
struct nabla_tensor * rotation_of(const std::vector<struct nabla_tensor *> & list, int il) {
    return il >= 0 && (size_t) il < list.size() ? list[(size_t) il] : nullptr;
}

}   // namespace

// ---- the graph input ----

int64_t tarn_msa_n_pos(const tarn_kv_cache_msa_context * mctx, int64_t block_size) {
    // Rounds the span of positions up to whole blocks. A span of 1000 with blocks of 128 gives
    // 1127 / 128 = 8 blocks, so 1024 positions. The result must be a multiple of the block size
    // because block maxima are taken over full runs. A span of 0 stays 0, which the graph refuses
    // through its check on B.
    const int64_t span = mctx->get_pos_span();
    return (span + block_size - 1) / block_size * block_size;
}

// Writes one row of n_blocks values per token, 0 except at the token's own block and the
// local_blocks - 1 blocks before it. With blocks of 128 and two local blocks, position 300 lies in
// block 2, so blocks 2 and 1 are raised. Position 50 lies in block 0; its second step gives -1 and
// is skipped.
void tarn_msa_fill_block_bias(float * dst, int64_t n_blocks, const int32_t * pos, int64_t n_tokens, int32_t block_size,
                              int32_t local_blocks) {
    std::fill(dst, dst + n_blocks * n_tokens, 0.0f);
    for (int64_t t = 0; t < n_tokens; t++) {
        const int64_t p = pos[t] / block_size;
        for (int32_t c = 0; c < local_blocks; c++) {
            const int64_t b = p - c;
            if (b >= 0 && b < n_blocks) {
                // Large enough to outrank ordinary scores in the top-k, yet finite: added to a
                // block maximum of minus infinity it leaves minus infinity, where an infinite bias
                // would make NaN. Local blocks use up places in the top-k rather than adding to
                // it.
                dst[t * n_blocks + b] = 1e30f;
            }
        }
    }
}

// Element budget for the score rows of one chunk in the multi-token path. Changing the variable
// after the first call has no effect on the running process.
int64_t tarn_msa_max_elems() {
    // read once per process, under the thread-safe initialisation of a local static
    static const int64_t budget = [] {
        const char * s = std::getenv("MSA_MAX_ELEMS");
        if (s == nullptr) {
            return (int64_t) 2147483647;
        }
        const long long v = std::strtoll(s, nullptr, 10);
        // Text that is not a number parses as 0 and, like negative values, ends up as 1. The
        // budget is thus at least 1, which asks for the smallest chunks; msa_chunk_rows may still
        // enlarge them.
        return v < 2 ? (int64_t) 1 : (int64_t) v;
    }();
    return budget;
}

void llm_graph_input_msa::set_input(const tarn_ubatch * ubatch) {
    // The integer table has to be filled first, because the float copy below may be converted from
    // it.
    if (pos_cells != nullptr) {
        mctx->set_input_pos_cells(pos_cells, ubatch);
    }
    // the float copy of the cells is not read by every graph: then it has no buffer
    if (pos_cells_f32 != nullptr && pos_cells_f32->buffer != nullptr) {
        // The direct conversion reads and writes tensor memory through plain pointers, so both
        // buffers must be in host memory and hold the same number of elements. Otherwise the cache
        // fills the float table itself.
        if (pos_cells != nullptr && nabla_nelements(pos_cells) == nabla_nelements(pos_cells_f32) &&
            nabla_backend_buffer_is_host(pos_cells->buffer) && nabla_backend_buffer_is_host(pos_cells_f32->buffer)) {
            // the same cells as floats: converted rather than found again over every cell
            const int32_t * src = (const int32_t *) pos_cells->data;
            float * dst = (float *) pos_cells_f32->data;
            const int64_t n = nabla_nelements(pos_cells_f32);
            for (int64_t i = 0; i < n; i++) {
                dst[i] = (float) src[i];
            }
        } else {
            mctx->set_input_pos_cells(pos_cells_f32, ubatch);
        }
    }
    if (cell_blocks != nullptr) {
        mctx->set_input_cell_blocks(cell_blocks, ubatch, block_size);
    }
    if (pos_mask != nullptr) {
        mctx->set_input_pos_mask(pos_mask, ubatch);
    }
    if (block_bias != nullptr && ubatch->pos != nullptr) {
        const int64_t n_blocks = block_bias->ne[0];
        const int64_t n_tokens = block_bias->ne[1];
        // Built in host memory and then uploaded, so it works wherever the tensor's buffer lives.
        // The row count comes from the tensor, so the micro-batch must hold at least that many
        // positions; can_reuse compares the token count for this reason.
        std::vector<float> host((size_t) (n_blocks * n_tokens));
        tarn_msa_fill_block_bias(host.data(), n_blocks, ubatch->pos, n_tokens, block_size, local_blocks);
        nabla_backend_tensor_set(block_bias, host.data(), 0, host.size() * sizeof(float));
    }
}

bool llm_graph_input_msa::can_reuse(const llm_graph_params & params) {
    const auto * next = dynamic_cast<const tarn_kv_cache_msa_context *>(params.mctx);
    if (next == nullptr) {
        return false;
    }
    // The new context is adopted before the shapes are compared, since the position span is asked
    // from it. It also has to replace the old pointer on a reuse, because set_input reads the
    // cells through mctx.
    mctx = next;
    const int64_t n_tokens = params.ubatch.n_tokens;
    const int64_t ns = params.cparams.kv_unified ? 1 : (int64_t) params.ubatch.n_seqs_unq;
    const int64_t n_pos = tarn_msa_n_pos(mctx, block_size);
    auto shaped = [](const struct nabla_tensor * t, int64_t ne0, int64_t ne1) {
        return t != nullptr && t->ne[0] == ne0 && t->ne[1] == ne1;
    };
    // Sizes are compared after rounding to blocks, so a growing span does not force a rebuild at
    // each token. With blocks of 128, spans of 1000 and 1001 both need 1024 positions; at 1025 the
    // size becomes 1152 and the graph is rebuilt.
    bool res = shaped(block_bias, n_pos / block_size, n_tokens);
    res &= shaped(pos_mask, n_pos, n_tokens);
    res &= shaped(pos_cells, n_pos, ns);
    // Equal counts mean one token per stream. The graphs for one token and for several use
    // different nodes and inputs, so the presence of one table and the absence of the other tells
    // them apart even where the remaining shapes agree.
    if (n_tokens == ns) {
        res &= shaped(pos_cells_f32, n_pos, ns) && cell_blocks == nullptr;
    } else {
        res &= pos_cells_f32 == nullptr && shaped(cell_blocks, (int64_t) mctx->get_main()->get_n_kv(), ns);
    }
    return res;
}

// ---- loading ----

void tarn_model_minimax_m3::load_arch_hparams(tarn_model_loader & ml) {
    const uint32_t n_layer = hparams.n_layer();
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);

    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hparams.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hparams.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hparams.indexer_top_k);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE, hparams.indexer_block_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_LOCAL_BLOCKS, hparams.indexer_local_blocks);

    // First of three guesses at which layers have an indexer: all layers behind the dense lead.
    // The optional list in the file replaces it, and the tensors found at loading settle it in
    // load_arch_tensors.
    for (uint32_t il = 0; il < n_layer; il++) {
        hparams.indexer_types[il] = il >= hparams.n_layer_dense_lead ? 1 : 0;
    }
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hparams.indexer_types, n_layer, false);
    // Without an explicit list the file is searched for indexer key weights. This can only switch
    // layers on, for example a dense lead layer that carries an indexer.
    if (nabf_find_key(ml.meta, ml.kv(LLM_KV_ATTENTION_INDEXER_TYPES).c_str()) < 0) {
        for (uint32_t il = 0; il < n_layer; il++) {
            if (ml.get_tensor_meta(tarn_tn_str({arch, LLM_TENSOR_INDEXER_K_PROJ, "weight", (int) il, -1})) != nullptr) {
                hparams.indexer_types[il] = 1;
            }
        }
    }

    // The graph and its inputs take the block settings from these members of the model rather than
    // from hparams.
    msa_block_size = hparams.indexer_block_size;
    msa_top_k = hparams.indexer_top_k;
    msa_local_blocks = hparams.indexer_local_blocks;
    // positions are grouped by division by the block size
    if (msa_block_size == 0) {
        throw std::runtime_error("minimax-m3: " + ml.kv(LLM_KV_ATTENTION_INDEXER_BLOCK_SIZE) + " must be positive");
    }
    type = tarn_size_label(n_layer, {{60, "428B.A23B"}});
}

void tarn_model_minimax_m3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t n_q = hk * hparams.n_head(0);
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t Hi = hparams.indexer_n_head;
    const int64_t Di = hparams.indexer_head_size;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    ix.assign(hparams.n_layer_all, indexer_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        indexer_layer & ind = ix[il];
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // The weights are as wide as a single head, so one set is shared by all heads of the
        // layer. The graph can apply them only while Q and K are still split into heads.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        if (il < (int) hparams.n_layer_dense_lead) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        } else {
            tarn_require_experts(hparams, "minimax-m3");
            tarn_create_biased_expert_layer(m, layer, il, n_ff_exp, n_ff_exp * hparams.n_expert_shared,
                                            ind.exp_probs_b);
        }
        // The indexer tensors are optional because a layer may attend densely. The query
        // projection makes Hi heads of size Di, the key projection a single one: all indexer heads
        // of a token score against the same key.
        ind.q_proj =
            tarn_arch_tensor(m, LLM_TENSOR_INDEXER_Q_PROJ, "weight", il, {n_embd, Hi * Di}, TENSOR_NOT_REQUIRED);
        ind.k_proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_PROJ, "weight", il, {n_embd, Di}, TENSOR_NOT_REQUIRED);
        ind.q_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_Q_NORM, "weight", il, {Di}, TENSOR_NOT_REQUIRED);
        ind.k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {Di}, TENSOR_NOT_REQUIRED);
        // Overwrites whatever the hyperparameters said with what the file really holds, so the
        // graph never takes the block-sparse branch for a layer without a query projection.
        hparams.indexer_types[il] = ind.q_proj != nullptr ? 1 : 0;
        if (ind.q_proj != nullptr) {
            // one indexer head scores for each KV head: other counts cannot run block-sparse
            if (Hi != (int64_t) hparams.n_head_kv((uint32_t) il)) {
                throw std::runtime_error("minimax-m3: layer " + std::to_string(il) + " has " + std::to_string(Hi) +
                                         " indexer heads for " + std::to_string(hparams.n_head_kv((uint32_t) il)) +
                                         " KV heads");
            }
            // An indexer is all or nothing. The graph uses the other three tensors without
            // checking them once the layer type is 1, so a partial set has to be refused here.
            if (ind.k_proj == nullptr || ind.q_norm == nullptr || ind.k_norm == nullptr) {
                throw std::runtime_error("minimax-m3: layer " + std::to_string(il) + " has an incomplete indexer");
            }
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_minimax_m3::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// ---- the graph ----

namespace {

// Flash attention of q [D, HQ, T] over k, v [D, n_k, 1, G] with an F16 mask [n_k, T', 1, G]: query
// head r + R g of a token reads KV head g and that head's mask slice. Returns [HQ D, T].
struct nabla_tensor * build_msa_fattn(const llm_graph_context & g, struct nabla_tensor * q, struct nabla_tensor * k,
                                      struct nabla_tensor * v, struct nabla_tensor * mask, int64_t R, float kq_scale,
                                      int il) {
    // Sizes are read from the tensors, so both the single-token path and the chunked path can call
    // this. T counts the tokens of the call, which may be just one chunk.
    const int64_t D = q->ne[0];
    const int64_t HQ = q->ne[1];
    const int64_t T = q->ne[2];
    const int64_t G = k->ne[3];
    require((HQ * T) % (R * G) == 0, "query heads do not split over the key groups");
    require(mask->type == NABLA_TYPE_F16, "the block-sparse mask must be F16");
    // Query rows left per head once the heads are spread over the key groups. With 64 query heads,
    // 4 KV heads and a chunk of 32 tokens, R is 16 and Tp is 64 * 32 / (16 * 4) = 32. The check
    // above ensures that this division is exact.
    const int64_t Tp = HQ * T / (R * G);
    struct nabla_tensor * q4 = nabla_reshape_4d(g.ctx0, q, D, R, G, Tp);
    // Moves the key groups to the last dimension, where k, v and the mask have theirs, and the R
    // heads that share a KV head to the third, where k and v have size 1 and are broadcast.
    q4 = nabla_permute(g.ctx0, q4, 0, 2, 3, 1);   // [D, Tp, R, G]
    struct nabla_tensor * cur =
        nabla_flash_attn_ext(g.ctx0, q4, k, v, mask, kq_scale, g.hparams.f_max_alibi_bias, 0.0f);
    nabla_set_op_prec(cur, TARN_FLASH_ATTN_PREC);
    g.cb(cur, "msa_fattn", il);
    // [D, R, Tp, G] -> [D, R, G, Tp]
    cur = nabla_cont(g.ctx0, nabla_permute(g.ctx0, cur, 0, 1, 3, 2));
    return nabla_reshape_2d(g.ctx0, cur, HQ * D, T);
}

// Graph nodes one chunk of the multi-token path takes, rounded up.
constexpr int64_t MSA_CHUNK_NODES = 64;

// Rows per chunk of a multi-token stream: as many as the element budget E allows for Hi score rows
// of `width` each, at least 1 and at most n_tps. More chunks than the graph can hold would abort
// the build, so the chunks of one layer are kept within an even share of half the graph's nodes
// (which may make a chunk larger than the budget asks).
int64_t msa_chunk_rows(int64_t E, int64_t Hi, int64_t width, int64_t n_tps, int64_t ns, int64_t max_nodes,
                       int64_t n_layer) {
    // The budget divided by the cost of one token's scores. With a budget of 1000000, 4 heads and
    // a width of 10000 that is 25 rows. A budget below one token's cost divides to 0 and is raised
    // to 1.
    int64_t C = std::max<int64_t>(1, std::min<int64_t>(E / std::max<int64_t>(1, Hi * width), n_tps));
    // With 65536 nodes and 60 layers, half the graph allows 65536 / (2 * 60 * 64) = 8 chunks per
    // layer, so 4 per stream for two streams. A stream of 512 tokens then needs at least 128 rows
    // per chunk, even if the budget asked for 25.
    const int64_t per_layer = std::max<int64_t>(1, max_nodes / (2 * std::max<int64_t>(1, n_layer) * MSA_CHUNK_NODES));
    const int64_t per_stream = std::max<int64_t>(1, per_layer / std::max<int64_t>(1, ns));
    // The division rounds up, since rounding down would leave a remainder that needs one chunk too
    // many. As per_stream is at least 1, the result never exceeds n_tps for a non-empty stream.
    return std::max(C, (n_tps + per_stream - 1) / per_stream);
}

// x with every group of values as wide as R multiplied by R (no-op without R).
struct nabla_tensor * rotate(const llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * R) {
    return R != nullptr ? g.apply_attn_rotation(x, R) : x;
}

}   // namespace

tarn_model_minimax_m3::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_minimax_m3 *>(model);
    const int64_t hk = hparams.n_embd_head_k(0);
    const int64_t Hi = hparams.indexer_n_head;
    const int64_t Di = hparams.indexer_head_size;
    require(hparams.n_embd_head_v(0) == hk, "the value head size must equal the key head size");
    tarn_require_memory(*this);
    const float kq_scale = 1.0f / std::sqrt((float) hk);

    // A unified cache is no obstacle with a single sequence, as it then holds just one stream.
    // With several, their cells share one stream and a position no longer names a single cell.
    const bool several_unified = cparams.kv_unified && cparams.n_seq_max > 1;
    const bool msa = cparams.flash_attn && !several_unified;
    if (!cparams.flash_attn) {
        if (!warned_no_flash) {
            TARN_LOG_WARN("%s: flash attention disabled; MSA requires it -> running DENSE attention (output may be "
                          "degraded). Enable flash attention for MSA.\n",
                          "graph");
            warned_no_flash = true;
        }
    } else if (several_unified && !warned_unified) {
        TARN_LOG_WARN("%s: unified KV cache with n_seq_max > 1; MSA needs per-sequence streams -> running DENSE "
                      "attention. Output may be degraded. Drop --kv-unified to enable MSA.\n",
                      "graph");
        warned_unified = true;
    }

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_msa * inp_attn = build_attn_inp_kv_msa(msa);

    llm_graph_input_msa * inp_msa = nullptr;
    int64_t n_tps = 0, ns = 0, n_pos = 0, n_blocks = 0, B = 0;
    const int64_t d = m->msa_block_size;
    if (msa) {
        // The mask gives the shape of the micro-batch: its second dimension is the tokens per
        // stream, its fourth the streams. Later code slices it by these strides and casts from
        // F16, hence the check on its form.
        struct nabla_tensor * kq = inp_attn->self_attn_mask.raw;
        require(kq != nullptr && kq->type == NABLA_TYPE_F16 && inp_attn->self_attn_mask.rows == nullptr,
                "the attention mask must be the F16 flash-attention form");
        n_tps = kq->ne[1];
        ns = kq->ne[3];
        require(n_tps * ns == n_tokens, "the micro-batch does not split into equal streams");
        n_pos = tarn_msa_n_pos(inp_attn->mctx_msa, d);
        n_blocks = n_pos / d;
        // Top-k cannot pick more blocks than exist. With 8 blocks and a configured 16, B becomes 8
        // and every block is chosen, so short contexts lose nothing to the selection.
        B = std::min<int64_t>(m->msa_top_k, n_blocks);
        require(B > 0, "the block top-k must be positive");
        const int64_t n_kv = inp_attn->mctx->get_n_kv();
        auto inp =
            std::make_unique<llm_graph_input_msa>(inp_attn->mctx_msa, (int32_t) d, (int32_t) m->msa_local_blocks);
        inp->block_bias = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_blocks, n_tokens);
        inp->pos_mask = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_pos, n_tokens);
        inp->pos_cells = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, n_pos, ns);
        nabla_set_input(inp->block_bias);
        nabla_set_input(inp->pos_mask);
        nabla_set_input(inp->pos_cells);
        // One token per stream and several tokens take separate paths below. The multi-token path
        // needs the block of each cell to spread its block mask over the cells.
        if (n_tps == 1) {
            inp->pos_cells_f32 = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_pos, ns);
            nabla_set_input(inp->pos_cells_f32);
        } else {
            inp->cell_blocks = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, n_kv, ns);
            nabla_set_input(inp->cell_blocks);
        }
        inp_msa = static_cast<llm_graph_input_msa *>(res->add_input(std::move(inp)));
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // True when the activations after the last layer are to be recorded too. The last layer must
    // then keep all its rows, and the choice of output rows is left to
    // tarn_record_final_layer_inp.
    const bool capture = (size_t) n_layer < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[(size_t) n_layer];

    // Its own loop: an indexer picks blocks of cached keys per token and head for block-sparse attention.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const indexer_layer & ind = m->ix[il];
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * h = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, h, hk, n_head, n_head_kv, il);
        // Runs on the per-head form from build_qkv_simple and before the rope, so the rotation by
        // position acts on rows that are already normalised.
        struct nabla_tensor * Q = build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_normed", il);
        struct nabla_tensor * K = build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "Kcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        cb(Q, "Qcur", il);
        K = build_rope(K, inp_pos, il);
        cb(K, "Kcur", il);
        struct nabla_tensor * V = qkv.V;
        cb(V, "Vcur", il);

        struct nabla_tensor * cur = nullptr;
        // Dense attention for the whole graph without msa, or just for this layer when it has no
        // indexer. build_attn then does the cache writes and the output projection that the other
        // branch carries out by itself.
        if (!msa || hparams.indexer_types[il] == 0) {
            cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        } else {
            // indexer queries and keys
            struct nabla_tensor * qi = build_lora_mm(ind.q_proj, h);
            // Split into heads before the norm, because q_norm is only Di wide and works along the
            // first dimension.
            qi = nabla_reshape_3d(ctx0, qi, Di, Hi, n_tokens);
            struct nabla_tensor * ki = build_lora_mm(ind.k_proj, h);
            ki = nabla_reshape_3d(ctx0, ki, Di, 1, n_tokens);
            qi = build_norm(qi, ind.q_norm, nullptr, LLM_NORM_RMS, il);
            ki = build_norm(ki, ind.k_norm, nullptr, LLM_NORM_RMS, il);
            qi = build_rope(qi, inp_pos, il);
            cb(qi, "indexer_q", il);
            ki = build_rope(ki, inp_pos, il);
            cb(ki, "indexer_k", il);
            const tarn_kv_cache_context * idx = inp_attn->mctx_msa->get_idx();
            // The write goes into the graph before any node that reads KI, so the current tokens'
            // indexer keys are in the cache when the scores are computed and a token can choose
            // its own block.
            nabla_graph_expand(gf, idx->cpy_k(ctx0, ki, inp_attn->k_idxs_aux, il));
            struct nabla_tensor * KI = idx->get_k(ctx0, il);   // [Di, 1, n_kv, ns]

            // the cache's own rotations
            const tarn_kv_cache_context * kv = inp_attn->mctx;
            struct nabla_tensor * R_k = rotation_of(inp_attn->rot_k, il);
            struct nabla_tensor * R_v = rotation_of(inp_attn->rot_v, il);
            Q = rotate(*this, Q, R_k);
            K = rotate(*this, K, R_k);
            V = rotate(*this, V, R_v);
            nabla_graph_expand(gf, Q);
            nabla_graph_expand(gf, V);
            nabla_graph_expand(gf, K);
            // The copies into the cache are placed before the attention nodes, which read through
            // separate views of the same memory. Those views do not name the copies as sources, so
            // the order of insertion is what makes the current tokens visible to attention.
            nabla_graph_expand(gf, kv->cpy_k(ctx0, K, inp_attn->k_idxs, il));
            nabla_graph_expand(gf, kv->cpy_v(ctx0, V, inp_attn->v_idxs, il));
            struct nabla_tensor * Kc = kv->get_k(ctx0, il);
            struct nabla_tensor * Vc = kv->get_v(ctx0, il);
            const int64_t HKV = Kc->ne[1];
            const int64_t n_kv = Kc->ne[2];
            // Both paths address values by cell, one row per head and cell, just like the keys. A
            // transposed cache lays the same data out differently, and the views below would pick
            // wrong elements.
            require(Vc->nb[1] < Vc->nb[2], "the value cache must not be transposed");
            require(HKV == Hi, "one indexer head per KV head");
            require(Kc->ne[3] == ns, "the cache's stream count must match the micro-batch");
            // Query heads per KV head. With 64 and 4 it is 16: these 16 heads share one choice of
            // blocks, since blocks are chosen per KV head.
            const int64_t R = n_head / HKV;

            // With one token per stream the chosen rows can be copied out, so attention runs over
            // B * d keys: 16 blocks of 128 give 2048, however long the context. With several
            // tokens each would need its own copy, so the other path keeps all cells and hides the
            // unchosen ones with a mask.
            if (n_tps == 1) {
                // Block maxima of the indexer scores in one pass over the cached indexer keys in
                // position order (masked positions are not read, no score per position is kept).
                struct nabla_tensor * ki_cells = nabla_view_3d(ctx0, KI, Di, n_kv, ns, KI->nb[2], KI->nb[3], 0);
                struct nabla_tensor * q3 = nabla_reshape_3d(ctx0, qi, Di, Hi, ns);
                struct nabla_tensor * bs =
                    nabla_block_max_scores(ctx0, ki_cells, q3, inp_msa->pos_cells, inp_msa->pos_mask, d);
                cb(bs, "msa_bs", il);
                // The bias has one row per token, and here tokens and streams are equal in number,
                // so its rows can be moved to the stream dimension and broadcast over the indexer
                // heads.
                bs = nabla_add(ctx0, bs, nabla_reshape_4d(ctx0, inp_msa->block_bias, n_blocks, 1, 1, ns));
                struct nabla_tensor * top = nabla_top_k(ctx0, bs, (int) B);   // [B, Hi, 1, ns]
                cb(top, "msa_topk", il);

                // the K and V rows of the chosen blocks' positions (head h reads KV head h; a
                // quantized cache gives f16) and their mask values, each gathered in one node
                struct nabla_tensor * ks = nabla_gather_block_rows(ctx0, Kc, top, inp_msa->pos_cells, d);
                struct nabla_tensor * vs = nabla_gather_block_rows(ctx0, Vc, top, inp_msa->pos_cells, d);
                // Gathered with the same block list as the keys and values, so the mask entries
                // stay in step with the rows they belong to. It becomes the mask of flash
                // attention, which has to be F16.
                struct nabla_tensor * mk = nabla_gather_block_values(ctx0, inp_msa->pos_mask, top, d);
                cur = build_msa_fattn(*this, Q, ks, vs, mk, R, kq_scale, il);
            } else {
                const int64_t E = tarn_msa_max_elems();
                // The width is the larger of the two row lengths a chunk works with: scores have
                // one column per position, the attention mask one per cell.
                const int64_t C = msa_chunk_rows(E, Hi, std::max(n_pos, n_kv), n_tps, ns, res->max_nodes, n_layer);
                struct nabla_tensor * kq = inp_attn->self_attn_mask.raw;
                require(kq->ne[0] == n_kv, "the attention mask must cover the visible cells");
                for (int64_t j = 0; j < ns; j++) {
                    struct nabla_tensor * ki_j = nabla_view_2d(ctx0, KI, Di, n_kv, KI->nb[2], j * KI->nb[3]);
                    struct nabla_tensor * pc_j =
                        nabla_view_1d(ctx0, inp_msa->pos_cells, n_pos, j * inp_msa->pos_cells->nb[1]);
                    // Reorders the indexer keys from cell order, which follows cache allocation,
                    // to position order. Only then do d neighbouring rows form a block, which the
                    // pooling below depends on.
                    struct nabla_tensor * keys = nabla_get_rows(ctx0, ki_j, pc_j);   // [Di, n_pos]
                    struct nabla_tensor * cb_j =
                        nabla_view_1d(ctx0, inp_msa->cell_blocks, n_kv, j * inp_msa->cell_blocks->nb[1]);
                    struct nabla_tensor * kc_j =
                        nabla_view_3d(ctx0, Kc, hk, HKV, n_kv, Kc->nb[1], Kc->nb[2], j * Kc->nb[3]);
                    struct nabla_tensor * vc_j =
                        nabla_view_3d(ctx0, Vc, hk, HKV, n_kv, Vc->nb[1], Vc->nb[2], j * Vc->nb[3]);
                    // Makes KV heads the last dimension, as build_msa_fattn expects. The rows stay
                    // in cell order, unlike the indexer keys, so the mask built below has to be in
                    // cell order too.
                    kc_j = nabla_permute(ctx0, kc_j, 0, 3, 1, 2);   // [hk, n_kv, 1, HKV]
                    vc_j = nabla_permute(ctx0, vc_j, 0, 3, 1, 2);
                    for (int64_t t0 = 0; t0 < n_tps; t0 += C) {
                        // The last chunk may be shorter: 512 tokens with C = 200 give chunks of
                        // 200, 200 and 112.
                        const int64_t c = std::min(C, n_tps - t0);
                        // Index in the whole micro-batch, whose tokens are stored stream after
                        // stream. In stream 1 with 512 tokens per stream, the chunk at 200 starts
                        // at row 712.
                        const int64_t row = j * n_tps + t0;   // first token of the chunk
                        struct nabla_tensor * q_c = nabla_view_2d(ctx0, qi, Di, c * Hi, qi->nb[1], row * qi->nb[2]);
                        struct nabla_tensor * sc = nabla_mul_mat(ctx0, keys, q_c);   // [n_pos, c Hi]
                        nabla_set_op_prec(sc, TARN_FLASH_ATTN_PREC);
                        sc = nabla_reshape_3d(ctx0, sc, n_pos, Hi, c);
                        struct nabla_tensor * pm = inp_msa->pos_mask;
                        // The mask is added before the pooling, so a position the token may not
                        // see cannot supply the maximum of its block. The view's second dimension
                        // of 1 spreads one row over all indexer heads.
                        sc = nabla_add(ctx0, sc,
                                       nabla_view_3d(ctx0, pm, n_pos, 1, c, pm->nb[1], pm->nb[1], row * pm->nb[1]));
                        // Window and step are both d and there is no padding, so 1024 positions
                        // with d = 128 give exactly 8 maxima, one per block. This relies on n_pos
                        // being a multiple of d.
                        struct nabla_tensor * bs =
                            nabla_pool_2d(ctx0, sc, NABLA_OP_POOL_MAX, (int) d, 1, (int) d, 1, 0, 0);
                        cb(bs, "msa_bs", il);
                        struct nabla_tensor * bb = inp_msa->block_bias;
                        bs = nabla_add(ctx0, bs,
                                       nabla_view_3d(ctx0, bb, n_blocks, 1, c, bb->nb[1], bb->nb[1], row * bb->nb[1]));
                        cb(bs, "msa_bsf", il);
                        struct nabla_tensor * top = nabla_top_k(ctx0, bs, (int) B);   // [B, Hi, c]
                        cb(top, "msa_topk", il);

                        // block mask: -inf but at the chosen blocks
                        struct nabla_tensor * bm = nabla_cast(ctx0, nabla_fill(ctx0, bs, -1e30f), NABLA_TYPE_F16);
                        // Each block becomes a row of its own with a single value, because
                        // nabla_set_rows writes whole rows by index.
                        bm = nabla_reshape_3d(ctx0, bm, 1, n_blocks, Hi * c);
                        // Only the shape of top is used here: the cast gives a float tensor of B
                        // values per head and token, which is then overwritten with zeros.
                        struct nabla_tensor * zeros = nabla_fill(
                            ctx0, nabla_reshape_3d(ctx0, nabla_cast(ctx0, top, NABLA_TYPE_F32), 1, B, Hi * c), 0.0f);
                        bm = nabla_set_rows(ctx0, bm, zeros, nabla_reshape_2d(ctx0, top, B, Hi * c));
                        bm = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_3d(ctx0, bm, n_blocks, Hi, c), 0, 2, 1,
                                                            3));   // [n_blocks, c, Hi]
                        cb(bm, "msa_block_mask", il);

                        // every cell takes its block's value, plus the causal mask of the chunk
                        struct nabla_tensor * per_blk =
                            nabla_cont(ctx0, nabla_transpose(ctx0, nabla_reshape_2d(ctx0, bm, n_blocks, c * Hi)));
                        // nabla_get_rows picks rows, so the mask is first turned to have blocks as
                        // rows. Looking up each cell's block then copies that block's value to the
                        // cell, and the transpose after it puts the cells first again.
                        struct nabla_tensor * cm = nabla_get_rows(ctx0, per_blk, cb_j);   // [c Hi, n_kv]
                        cm = nabla_cont(ctx0, nabla_transpose(ctx0, cm));                 // [n_kv, c Hi]
                        cm = nabla_reshape_3d(ctx0, cm, n_kv, c, Hi);
                        // The attention mask has its own slice per stream, so the offset is made
                        // of the stream and t0. The position mask and the bias number their rows
                        // through the whole micro-batch and use row instead.
                        struct nabla_tensor * kq_c =
                            nabla_view_2d(ctx0, kq, n_kv, c, kq->nb[1], j * kq->nb[3] + t0 * kq->nb[1]);
                        kq_c = nabla_reshape_3d(ctx0, nabla_cast(ctx0, kq_c, NABLA_TYPE_F32), n_kv, c, 1);
                        // Minus infinity on either side hides the cell, so a cell is read only if
                        // its block was chosen and the attention mask admits it.
                        cm = nabla_add(ctx0, cm, kq_c);
                        // Ends as one slice per KV head in F16, the form build_msa_fattn checks
                        // for.
                        cm = nabla_cast(ctx0, nabla_reshape_4d(ctx0, cm, n_kv, c, 1, Hi), NABLA_TYPE_F16);
                        cb(cm, "msa_mask4", il);

                        struct nabla_tensor * q_rows =
                            nabla_view_3d(ctx0, Q, hk, n_head, c, Q->nb[1], Q->nb[2], row * Q->nb[2]);
                        struct nabla_tensor * out = build_msa_fattn(*this, q_rows, kc_j, vc_j, cm, R, kq_scale, il);
                        // Joined along the token dimension in the order of the two loops, stream
                        // by stream and chunk by chunk, which restores the token order of the
                        // micro-batch for the residual addition.
                        cur = cur == nullptr ? out : nabla_concat(ctx0, cur, out, 1);
                    }
                }
            }
            // The cache holds values after the multiplication by R_v, and attention returns
            // weighted sums of them. The matrix is applied to the result before wo, whose weights
            // mix the channels of all heads.
            cur = rotate(*this, cur, R_v);
            cb(cur, "kqv_out", il);
            if (layer.wo != nullptr) {
                cur = build_lora_mm(layer.wo, cur, layer.wo_s);
            }
        }

        // Both the attention result and the residual input are cut to the wanted rows, as they are
        // added next. The cache writes are already in the graph, so the dropped tokens still reach
        // the cache.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr && !capture) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        if (il < (int) hparams.n_layer_dense_lead) {
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                            nullptr, nullptr, nullptr, LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_PAR, il);
        } else {
            struct nabla_tensor * moe = build_moe_ffn(
                cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, ind.exp_probs_b,
                n_expert, n_expert_used, LLM_FFN_SWIGLU_OAI_MOE, hparams.expert_weights_norm,
                hparams.expert_weights_scale, (int32_t) hparams.expert_gating_func, il);
            cb(moe, "ffn_moe_out", il);
            // The shared experts read the same normalised input as the routed ones, so cur must
            // not be replaced until both have been built.
            struct nabla_tensor * sh =
                build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                          layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SWIGLU_OAI_MOE, LLM_FFN_PAR, il);
            cb(sh, "ffn_shexp", il);
            cur = nabla_add(ctx0, moe, sh);
        }
        cb(cur, "ffn_out", il);
        cur = build_cvec(nabla_add(ctx0, cur, ffn_inp), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    // The row selection that the last layer skipped is handed over here with inp_out_ids, and the
    // output norm continues from the tensor this call returns.
    if (capture) {
        inpL = tarn_record_final_layer_inp(*this, inpL, inp_out_ids);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // The embedding result is the normalised activation, taken before the projection to the
    // vocabulary.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// The extern gives this const object external linkage, so that code in other source files can
// refer to it.
extern const tarn_arch_record tarn_arch_record_minimax_m3 = {{LLM_ARCH_MINIMAX_M3},
                                                             tarn_arch_make<tarn_model_minimax_m3>};
