// Warm-up of a projector sub-context: the dummy batch, the reservation and the settlement of flash
// attention.
#include "mtmd-warmup.h"

#include "mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla-backend.h"
#include "nabla-sched.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// A null tensor yields the defaults: op NABLA_OP_NONE, type F32 and all-zero sizes and strides.
// The flash attention capture can therefore pass a node's source slots without checking them
// first.
mtmd_node_info node_info(const nabla_tensor * t) {
    mtmd_node_info info;
    if (t == nullptr) {
        return info;
    }
    info.op = t->op;
    info.type = t->type;
    for (int i = 0; i < 4; ++i) {
        info.ne[(size_t) i] = t->ne[i];
        info.nb[(size_t) i] = t->nb[i];
    }
    return info;
}

// Substitutes "?" for a null name, since the result is printed through %s, where a null pointer is
// undefined behaviour.
const char * type_name(nabla_type type) {
    const char * name = nabla_type_name(type);
    return name != nullptr ? name : "?";
}

void log_separator(const char * func) { MTMD_LOG_WARN("%s: %s\n", func, std::string(65, '*').c_str()); }

// Sizes are int64_t and strides are size_t, so each is cast to int to match its %d. A value beyond
// the int range would be logged narrowed, which affects the message and not the stored info.
void log_fa_operand(const char * func, const char * label, const mtmd_node_info & t) {
    MTMD_LOG_WARN("%s:   %s: type = %s, ne = [%d %d %d %d], nb = [%d %d %d %d]\n", func, label, type_name(t.type),
                  (int) t.ne[0], (int) t.ne[1], (int) t.ne[2], (int) t.ne[3], (int) t.nb[0], (int) t.nb[1],
                  (int) t.nb[2], (int) t.nb[3]);
}

// Any value other than 1 reads as disabled, including the automatic -1. warmup calls this after -1
// has been replaced by 1 or 0.
const char * fa_state(const mtmd_subctx & sc) { return sc.flash_attn_type == 1 ? "enabled" : "disabled"; }

}   // namespace

mtmd_image_f32_batch get_dummy_batch(const mtmd_subctx & subctx) {
    const char * func = "get_dummy_batch";
    const mtmd_model & model = *subctx.model;
    const mtmd_hparams & hp = model.hparams;
    mtmd_image_f32_batch batch;
    mtmd_image_f32 img;
    // A generation step is a single row of projector-width floats, so its buffer has no factor of
    // 3, unlike the two branches below.
    if (model.modality == MTMD_MODALITY_GEN_AUDIO) {
        img.size_x = mtmd_model_n_mmproj_embd(model);
        img.size_y = 1;
        img.buf.assign((size_t) img.size_x, 0.0f);
        MTMD_LOG_INFO("%s: warmup with one gen-audio step\n", func);
    } else if (model.modality == MTMD_MODALITY_AUDIO) {
        const int32_t b = hp.n_mel_bins;
        // A count of zero or less throws for every projector, while the upper limit of 256 is
        // waived for GEMMA4UA: 300 bins pass there and throw elsewhere.
        if (b <= 0 || (b > 256 && model.proj_type != PROJECTOR_TYPE_GEMMA4UA)) {
            throw std::runtime_error(mtmd_string_format("%s: invalid n_mel_bins (%d), must be in [1, 256]\n", func, b));
        }
        img.size_x = hp.warmup_audio_size;
        img.size_y = b;
        // Widening to size_t before multiplying keeps the product out of 32-bit arithmetic. With
        // 3000 frames and 128 bins the buffer holds 3000 * 128 * 3 = 1152000 floats.
        img.buf.assign((size_t) img.size_x * (size_t) img.size_y * 3, 0.0f);
        MTMD_LOG_INFO("%s: warmup with audio size = %d\n", func, img.size_x);
    } else {
        img.size_x = hp.warmup_image_size;
        img.size_y = hp.warmup_image_size;
        img.buf.assign((size_t) img.size_x * (size_t) img.size_y * 3, 0.0f);
        MTMD_LOG_INFO("%s: warmup with image size = %d x %d\n", func, img.size_x, img.size_y);
    }
    batch.entries.push_back(img);
    // The second entry is a copy of the same zero image, so both have identical dimensions.
    if (model.modality == MTMD_MODALITY_VISION && model.proj_type == PROJECTOR_TYPE_INKLING) {
        batch.entries.push_back(img);
    }
    return batch;
}

// Builds the graph under the current flash_attn_type, so a caller must set that field first. Each
// call reserves again on the shared scheduler, and the returned infos are copies that stay valid
// after a later call rebuilds the graph.
mtmd_reserve_result reserve_compute_meta(mtmd_subctx & subctx, const mtmd_image_f32_batch & batch) {
    const char * func = "reserve_compute_meta";
    nabla_cgraph * gf = nullptr;
    {
        // the graph's objects live in buf_compute_meta and outlive the builder
        std::unique_ptr<mtmd_graph> builder = mtmd_build_graph(subctx, batch, nullptr);
        gf = mtmd_graph_build_checked(*builder, *subctx.model);
    }
    nabla_backend_sched_t sched = subctx.backends->sched;
    // Reservation comes before the log line because the split count is read from the scheduler,
    // which has to have processed this graph.
    nabla_backend_sched_reserve(sched, gf);
    const int n_nodes = nabla_graph_n_nodes(gf);
    MTMD_LOG_INFO("%s: graph splits = %d, nodes = %d\n", func, nabla_backend_sched_get_n_splits(sched), n_nodes);

    mtmd_reserve_result r;
    r.nodes.reserve((size_t) n_nodes);
    nabla_backend_t main_backend = subctx.backends->backend;
    for (int i = 0; i < n_nodes; ++i) {
        const nabla_tensor * node = nabla_graph_node(gf, i);
        // The question goes to the main backend alone. A node counted as unsupported here may
        // still run on another backend of the scheduler.
        const bool supported = nabla_backend_supports_op(main_backend, node);
        r.nodes.emplace_back(node_info(node), supported);
        // Other unsupported ops are recorded in r.nodes but leave fa_supported true. When several
        // flash attention nodes are refused, each overwrites fa_node, so the last one in graph
        // order remains.
        if (!supported && node->op == NABLA_OP_FLASH_ATTN_EXT) {
            r.fa_supported = false;
            mtmd_fa_node_info fa;
            fa.dst = node_info(node);
            for (size_t s = 0; s < fa.src.size(); ++s) {
                fa.src[s] = node_info(node->src[s]);
            }
            r.fa_node = fa;
        }
    }
    return r;
}

// Turns an automatic flash_attn_type of -1 into 1 or 0, by trying a graph with flash attention
// first. An explicit 0 or 1 is kept as given. An exception from the reservation propagates before
// warmed_up is set.
void warmup(mtmd_subctx & subctx, const mtmd_image_f32_batch & batch) {
    const char * func = "warmup";
    const mtmd_backends & be = *subctx.backends;
    const char * backend_name = nabla_backend_name(be.backend);
    mtmd_reserve_result r;
    if (subctx.flash_attn_type == -1) {
        // Set before the reservation so that the trial graph contains flash attention nodes for
        // the backend to accept or refuse.
        subctx.flash_attn_type = 1;
        r = reserve_compute_meta(subctx, batch);
        // fa_supported and fa_node change together in reserve_compute_meta; testing both also
        // guards the dereferences of fa_node below.
        if (!r.fa_supported && r.fa_node) {
            log_separator(func);
            MTMD_LOG_WARN("%s: WARNING: flash attention not supported by %s, memory usage will increase\n", func,
                          backend_name);
            MTMD_LOG_WARN("%s: op params: \n", func);
            log_fa_operand(func, " dst", r.fa_node->dst);
            log_fa_operand(func, "src0", r.fa_node->src[0]);
            log_fa_operand(func, "src1", r.fa_node->src[1]);
            log_fa_operand(func, "src2", r.fa_node->src[2]);
            MTMD_LOG_WARN("%s: please report this at https://tarnkit.org/issues as an issue\n", func);
            log_separator(func);
            // Has to precede the second reservation, which would otherwise size the buffers for
            // the flash attention graph again.
            subctx.flash_attn_type = 0;
            // only resizes the buffers for the graph without flash attention; r stays the first
            reserve_compute_meta(subctx, batch);
        }
    } else {
        r = reserve_compute_meta(subctx, batch);
        // An explicit request for flash attention is honoured even when the main backend refuses
        // it: the setting stays 1, there is no second reservation, and the cost is a warning about
        // slower execution.
        if (!r.fa_supported && subctx.flash_attn_type == 1) {
            MTMD_LOG_WARN("%s: flash attention is not supported by the current backend; falling back to CPU "
                          "(performance will be degraded)\n",
                          func);
        }
    }
    // Set ahead of the early returns below, so the sub-context counts as warmed up whether or not
    // operators are reported.
    subctx.warmed_up = true;
    MTMD_LOG_INFO("%s: flash attention is %s\n", func, fa_state(subctx));

    // With the CPU as main backend there is no faster device to fall back from, so the operator
    // report is skipped.
    if (be.backend == be.backend_cpu) {
        return;
    }
    // Holds pointers into r.nodes, which is not modified from here on, so they stay valid through
    // the logging loop.
    std::vector<const mtmd_node_info *> unsupported;
    for (const auto & n : r.nodes) {
        if (!n.second) {
            unsupported.push_back(&n.first);
        }
    }
    if (unsupported.empty()) {
        return;
    }
    log_separator(func);
    MTMD_LOG_WARN("%s: WARNING: the mmproj graph uses unsupported operators by the backend\n", func);
    MTMD_LOG_WARN("%s:          the performance will be suboptimal                      \n", func);
    MTMD_LOG_WARN("%s:          list of unsupported ops (backend=%s):\n", func, backend_name);
    for (const mtmd_node_info * n : unsupported) {
        MTMD_LOG_WARN("%s: %16s: type = %s, ne = [%d %d %d %d]\n", func, nabla_op_name(n->op), type_name(n->type),
                      (int) n->ne[0], (int) n->ne[1], (int) n->ne[2], (int) n->ne[3]);
    }
    MTMD_LOG_WARN("%s: flash attention is %s\n", func, fa_state(subctx));
    MTMD_LOG_WARN("%s: please report this at https://tarnkit.org/issues as an issue\n", func);
    MTMD_LOG_WARN("%s: ref: https://tarnkit.org/issues/mtmd-unsupported-ops\n", func);
    log_separator(func);
}
