// Projector sub-contexts, graph-input setters, states and index builders.
#include "mtmd-subcontext.h"

mtmd_subctx_enc_state::~mtmd_subctx_enc_state() {
    buf.reset();
    ctx.reset();
}

mtmd_subctx_gen_state::~mtmd_subctx_gen_state() {
    buf.reset();
    ctx.reset();
}

mtmd_subctx::mtmd_subctx(mtmd_model &, mtmd_backends &, const mtmd_subctx_params &) { NABLA_ABORT("mtmd_subctx"); }
