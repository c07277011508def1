// The graph inputs of the canvas diffusion decoder: one attention-mask input per phase (whole
// micro-batch, decode step over the stored prompt, prompt prefill chunk) filled by the diffusion
// mask rules, and the upload of the previous step's canvas logits for self-conditioning.
#include "diffusion.h"

#include <memory>

namespace {

// Fills one mask tensor of the input in its element type.
void fill_mask(struct nabla_tensor * t, tarn_diffusion_mask_kind kind, bool swa, int64_t n_prefix, int64_t n,
               const tarn_hparams & hp) {
    // The shape is worked out again from the same function that sized the tensor at build time, so
    // a row or prefix count that changed in between stops here instead of writing out of bounds. A
    // decode mask with n_prefix 5 and n 3 must be 8 keys by 3 rows.
    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prefix, n);
    NABLA_ASSERT(t->ne[0] == d.n_kv && t->ne[1] == d.n_rows);
    if (t->type == NABLA_TYPE_F16) {
        diffusion_mask_fill((nabla_fp16_t *) t->data, kind, swa, n_prefix, n, hp.n_swa, hp.swa_type);
    } else {
        diffusion_mask_fill((float *) t->data, kind, swa, n_prefix, n, hp.n_swa, hp.swa_type);
    }
}

// Both masks of an input; a mask the graph allocator left without a buffer (no layer of its kind)
// is skipped.
void fill_masks(llm_graph_input_attn_no_cache & inp, tarn_diffusion_mask_kind kind, int64_t n_prefix, int64_t n) {
    struct nabla_tensor * m = inp.self_attn_mask.raw;
    if (m != nullptr && m->buffer != nullptr) {
        // The fill writes straight through the tensor's data pointer, so the buffer has to be host
        // memory.
        NABLA_ASSERT(inp.self_attn_mask.raw && nabla_backend_buffer_is_host(inp.self_attn_mask.raw->buffer));
        fill_mask(m, kind, false, n_prefix, n, inp.hparams);
    }
    struct nabla_tensor * s = inp.self_attn_mask_swa.raw;
    if (inp.hparams.swa_type != TARN_SWA_TYPE_NONE && s != nullptr && s->buffer != nullptr) {
        NABLA_ASSERT(nabla_backend_buffer_is_host(inp.self_attn_mask_swa.raw->buffer));
        fill_mask(s, kind, true, n_prefix, n, inp.hparams);
    }
}

}   // namespace

void llm_graph_input_attn_diffusion::set_input(const tarn_ubatch * ubatch) {
    // The row count comes from the micro-batch itself and must equal the graph's n_tokens that
    // sized the mask, or the shape assertion in fill_mask fails.
    fill_masks(*this, TARN_DIFFUSION_MASK_FULL, n_prefix, ubatch->n_tokens);
}

void llm_graph_input_attn_diffusion_decode::set_input(const tarn_ubatch * ubatch) {
    (void) ubatch;
    // Without a window every row sees every key. With n_prefix 10 and n_swa 4 the window mask
    // hides keys 0 to 6 and shows 7 onwards, the same for each row.
    fill_masks(*this, TARN_DIFFUSION_MASK_DECODE, n_prefix, n_rows);
}

void llm_graph_input_attn_diffusion_prefill::set_input(const tarn_ubatch * ubatch) {
    (void) ubatch;
    // Row r stands at position n_prefix + r, so with n_prefix 4 row 1 sees keys 0 to 5, less those
    // its window hides.
    fill_masks(*this, TARN_DIFFUSION_MASK_PREFILL, n_prefix, n_rows);
}

void llm_graph_input_sc::set_input(const tarn_ubatch * ubatch) {
    (void) ubatch;
    if (sc_logits == nullptr || host_logits == nullptr) {
        return;
    }
    // This checks only the tensor's size; host_logits must still point to n_vocab * C readable
    // floats when the upload runs.
    NABLA_ASSERT(nabla_nelements(sc_logits) == n_vocab * C);
    nabla_backend_tensor_set(sc_logits, host_logits, 0, (size_t) (n_vocab * C) * sizeof(float));
}

llm_graph_input_attn_no_cache * tarn_build_diffusion_attn_input(const llm_graph_context & g,
                                                                tarn_diffusion_mask_kind kind, int64_t n_prefix,
                                                                int64_t n_rows) {
    std::unique_ptr<llm_graph_input_attn_no_cache> inp;
    int64_t n = n_rows;
    switch (kind) {
        case TARN_DIFFUSION_MASK_DECODE: {
            // The concrete type is kept until its row counts are set, since the base pointer it
            // moves into does not expose them.
            auto d = std::make_unique<llm_graph_input_attn_diffusion_decode>(g.hparams, g.cparams);
            d->n_prefix = n_prefix;
            d->n_rows = n_rows;
            inp = std::move(d);
            break;
        }
        case TARN_DIFFUSION_MASK_PREFILL: {
            auto p = std::make_unique<llm_graph_input_attn_diffusion_prefill>(g.hparams, g.cparams);
            p->n_prefix = n_prefix;
            p->n_rows = n_rows;
            inp = std::move(p);
            break;
        }
        default: {
            auto f = std::make_unique<llm_graph_input_attn_diffusion>(g.hparams, g.cparams);
            f->n_prefix = n_prefix;
            // The caller's n_rows is ignored here: prompt and canvas rows together are the graph's
            // tokens.
            n = g.n_tokens;
            inp = std::move(f);
            break;
        }
    }
    const tarn_diffusion_mask_dims d = tarn_diffusion_mask_size(kind, n_prefix, n);
    const nabla_type type = g.cparams.flash_attn ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    inp->self_attn_mask.raw = nabla_new_tensor_4d(g.ctx0, type, d.n_kv, d.n_rows, 1, 1);
    nabla_set_input(inp->self_attn_mask.raw);
    if (g.hparams.swa_type != TARN_SWA_TYPE_NONE) {
        // Both masks share one shape; they differ only in which keys the fill shows.
        inp->self_attn_mask_swa.raw = nabla_new_tensor_4d(g.ctx0, type, d.n_kv, d.n_rows, 1, 1);
        nabla_set_input(inp->self_attn_mask_swa.raw);
    }
    // The graph's result takes ownership, so the returned pointer is borrowed and must not be
    // freed by the caller.
    return static_cast<llm_graph_input_attn_no_cache *>(g.res->add_input(std::move(inp)));
}

llm_graph_input_sc * tarn_build_sc_input(const llm_graph_context & g, const float * host_logits, int64_t n_vocab,
                                         int64_t C) {
    auto inp = std::make_unique<llm_graph_input_sc>();
    inp->sc_logits = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, n_vocab, C);
    nabla_set_input(inp->sc_logits);
    // Only the pointer is kept, and the floats are read later in set_input, so the caller's array
    // must outlive that call.
    inp->host_logits = host_logits;
    inp->n_vocab = n_vocab;
    inp->C = C;
    return static_cast<llm_graph_input_sc *>(g.res->add_input(std::move(inp)));
}
