// The update of a KV cache: whole-stream copies queued by cross-stream sequence copies, and the
// K-shift, a small graph computed on the inference context's scheduler that turns the stored keys
// to the positions that sequence shifts and divisions gave their cells. It lives with the context
// because it runs on the context's scheduler and graph.
#include "tarn-context.h"
#include "base/tarn-impl.h"
#include "memory/tarn-kv-cache.h"
#include "loader/tarn-model.h"

namespace {

const char * const UTAG = "update";

// Every run of R->ne[0] values of t multiplied by the square matrix R, at 32-bit float precision.
struct nabla_tensor * rotate_rows(struct nabla_context * ctx, struct nabla_tensor * t, struct nabla_tensor * R) {
    struct nabla_tensor * out = build_block_transform(ctx, t, R);
    // the product sits under the reshape that gives t's shape back
    struct nabla_tensor * prod = out->src[0];
    NABLA_ASSERT(prod != nullptr && prod->op == NABLA_OP_MUL_MAT);
    nabla_set_op_prec(prod, 10);
    return out;
}

// Keeps the context's abort callback away from its backends while it lives. The K-shift turns
// the keys in place, layer by layer: stopped halfway, some layers would hold keys at the new
// positions while every cell still records the shift as pending, and the next update would
// turn those layers twice. The graph is one short rope per layer, so it runs to its end.
class abort_suspended {
public:
    explicit abort_suspended(tarn_context & lctx) : lctx_(lctx) { set(nullptr, nullptr); }
    ~abort_suspended() { set(lctx_.abort_callback, lctx_.abort_callback_data); }
    abort_suspended(const abort_suspended &) = delete;
    abort_suspended & operator=(const abort_suspended &) = delete;

private:
    void set(nabla_abort_callback cb, void * data) {
        if (lctx_.abort_callback == nullptr) {
            return;
        }
        for (const auto & b : lctx_.backends) {
            nabla_backend_dev_t dev = nabla_backend_get_device(b.get());
            nabla_backend_reg_t reg = dev != nullptr ? nabla_backend_dev_backend_reg(dev) : nullptr;
            auto fn = reg != nullptr ? (nabla_backend_set_abort_callback_t) nabla_backend_reg_get_proc_address(
                                           reg, "nabla_backend_set_abort_callback")
                                     : nullptr;
            if (fn != nullptr) {
                fn(b.get(), cb, data);
            }
        }
    }

    tarn_context & lctx_;
};

}   // namespace

void llm_graph_input_k_shift::set_input(const tarn_ubatch * ubatch) {
    (void) ubatch;
    if (k_shift != nullptr && k_shift->buffer != nullptr) {
        kv->set_input_k_shift(k_shift);
    }
}

bool tarn_kv_cache::update(tarn_context * lctx, bool do_shift, const stream_copy_info & copies, bool * failed) {
    if (failed != nullptr) {
        *failed = false;
    }
    if (shared_source != nullptr) {
        return true;
    }
    if (!copies.empty()) {
        if (lctx != nullptr) {
            tarn_synchronize(lctx);
        }
        for (size_t i = 0; i < copies.size(); i++) {
            TARN_LOG_DEBUG("%s: copying KV buffer: stream %d to stream %d\n", UTAG, (int) copies.ssrc[i],
                           (int) copies.sdst[i]);
            for (auto & rec : layers) {
                nabla_backend_tensor_copy(rec.k_stream[copies.ssrc[i]], rec.k_stream[copies.sdst[i]]);
                if (rec.v != nullptr) {
                    nabla_backend_tensor_copy(rec.v_stream[copies.ssrc[i]], rec.v_stream[copies.sdst[i]]);
                }
            }
        }
    }
    if (!do_shift) {
        return false;
    }
    if (!get_can_shift()) {
        NABLA_ABORT("The current KV cache / model configuration does not support K-shift");
    }
    TARN_LOG_DEBUG("%s: applying K-shift\n", UTAG);

    bool any_rope = false;
    for (const auto & rec : layers) {
        any_rope = any_rope || hparams.has_rope(rec.il);
    }

    bool res = false;
    if (hparams.rope_type != TARN_ROPE_TYPE_NONE && any_rope) {
        // A failure keeps the shifts pending: the next update tries again, and the caller learns
        // that the stored keys still sit at their old positions.
        auto fail = [&]() {
            if (failed != nullptr) {
                *failed = true;
            }
            return false;
        };
        if (lctx == nullptr || !lctx->sched || !lctx->gf_res_reserve) {
            TARN_LOG_ERROR("%s: the K-shift needs an inference context with a scheduler\n", UTAG);
            return fail();
        }
        nabla_backend_sched_t sched = lctx->sched.get();
        nabla_backend_sched_reset(sched);
        llm_graph_result * gres = lctx->gf_res_reserve.get();
        gres->reset();
        struct nabla_cgraph * gf = build_graph_shift(gres, lctx);
        if (!nabla_backend_sched_alloc_graph(sched, gf)) {
            TARN_LOG_ERROR("%s: failed to allocate compute graph for K-shift\n", UTAG);
            return fail();
        }
        gres->set_inputs(nullptr);
        enum nabla_status status = NABLA_STATUS_SUCCESS;
        {
            abort_suspended no_abort(*lctx);
            status = lctx->graph_compute(gf, false);
            // the callback comes back only once the computation has finished
            nabla_backend_sched_synchronize(sched);
        }
        if (status != NABLA_STATUS_SUCCESS) {
            TARN_LOG_ERROR("%s: failed to compute K-shift\n", UTAG);
            return fail();
        }
        res = true;
    }

    for (auto & cells : *v_cells) {
        cells.reset_shift();
    }
    return res;
}

struct nabla_cgraph * tarn_kv_cache::build_graph_shift(llm_graph_result * res, tarn_context * lctx) const {
    NABLA_ASSERT(shared_source == nullptr && "!other");
    struct nabla_context * ctx = res->get_ctx();
    struct nabla_cgraph * gf = res->get_gf();

    auto inp = std::make_unique<llm_graph_input_k_shift>(this);
    inp->k_shift = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, (int64_t) get_size() * n_stream);
    nabla_set_input(inp->k_shift);

    for (const auto & rec : layers) {
        if (!hparams.has_rope(rec.il)) {
            continue;
        }
        struct nabla_tensor * cur =
            build_rope_shift(lctx->cparams, ctx, rec.k, inp->k_shift, rec.rot_k, (int32_t) rec.il);
        nabla_graph_expand(gf, cur);
    }

    res->add_input(std::move(inp));
    return gf;
}

struct nabla_tensor * tarn_kv_cache::build_rope_shift(const tarn_cparams & cparams, struct nabla_context * ctx,
                                                      struct nabla_tensor * cur, struct nabla_tensor * shift,
                                                      struct nabla_tensor * rot, int32_t il) const {
    const tarn_rope_params p = shift_rope_alt ? model.layer_attn_params_alt(cparams, (uint32_t) il)
                                              : model.layer_attn_params(cparams, (uint32_t) il);
    // the multi-section modes store keys roped with one position component, as NeoX does
    int mode = p.mode;
    if (mode == TARN_ROPE_TYPE_MROPE || mode == TARN_ROPE_TYPE_IMROPE) {
        mode = TARN_ROPE_TYPE_NEOX;
    }
    struct nabla_tensor * scale = p.extra;

    const int64_t h = hparams.n_head_kv((uint32_t) il);
    const int64_t e = hparams.n_embd_head_k((uint32_t) il);
    const int64_t w = hparams.n_embd_k_gqa((uint32_t) il);
    const int64_t cells = nabla_nelements(cur) / w;

    if (!nabla_is_quantized(cur->type) && cur->type != NABLA_TYPE_F8_E4M3 && rot == nullptr && scale == nullptr) {
        struct nabla_tensor * view = nabla_view_3d(ctx, cur, p.n_dims, h, cells, nabla_row_size(cur->type, e),
                                                   nabla_row_size(cur->type, w), nabla_row_size(cur->type, p.n_offs));
        return nabla_rope_ext_inplace(ctx, view, shift, p.factors, p.n_dims, mode, p.n_ctx_orig, p.freq_base,
                                      p.freq_scale, p.ext_factor, p.attn_factor, p.beta_fast, p.beta_slow);
    }

    struct nabla_tensor * t = nabla_cast(ctx, cur, NABLA_TYPE_F32);
    t = nabla_reshape_3d(ctx, t, e, h, cells);
    if (rot != nullptr) {
        t = rotate_rows(ctx, t, rot);
    }
    if (scale != nullptr) {
        t = nabla_div(ctx, t, scale);
    }
    t = nabla_rope_ext(ctx, t, shift, p.factors, p.n_dims, mode, p.n_ctx_orig, p.freq_base, p.freq_scale, p.ext_factor,
                       p.attn_factor, p.beta_fast, p.beta_slow);
    if (p.n_offs > 0) {
        nabla_rope_set_n_offs(t, p.n_offs);
    }
    if (scale != nullptr) {
        t = nabla_mul(ctx, t, scale);
    }
    if (rot != nullptr) {
        t = rotate_rows(ctx, t, rot);
    }
    return nabla_cpy(ctx, t, cur);
}
