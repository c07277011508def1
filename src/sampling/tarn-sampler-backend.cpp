// Backend sampling: the probe graph that tells whether a device runs a sampler's operations, the
// support check, and the name and init shared by the backend-capable samplers.
#include "tarn-sampler.h"

#include "base/tarn-impl.h"

#include <stdexcept>

// Asks a device whether it can run a sampler by building the sampler's backend operations into a
// throwaway graph and checking the nodes one by one. The support check owns the context the probe
// returns and frees it once the scan is over. The base class stores the verdict once, and its name
// then carries that verdict as a prefix. Inputs are cleared before and after the build, since a
// sampler may hold pointers to tensors of whichever context built them last.
std::pair<nabla_context *, nabla_cgraph *> tarn_sampler_backend_probe(tarn_sampler * smpl, bool with_candidates) {
    nabla_init_params params = {
        nabla_tensor_overhead() * tarn_sampler_probe_nodes +
            nabla_graph_overhead_custom(tarn_sampler_probe_nodes, false),
        nullptr,
        true,   // headers only: the probe never computes
    };
    nabla_context * ctx = nabla_init(params);
    if (ctx == nullptr) {
        throw std::runtime_error("failed to create nabla context");
    }
    nabla_cgraph * gf = nabla_new_graph_custom(ctx, tarn_sampler_probe_nodes, false);

    tarn_sampler_graph_data data = {};
    data.logits = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, tarn_sampler_probe_row_len);
    if (with_candidates) {
        data.candidates = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, tarn_sampler_probe_row_len);
    }

    const tarn_sampler_i * iface = smpl->iface;
    if (iface->backend_clear_inputs != nullptr) {
        iface->backend_clear_inputs(smpl);
    }
    if (iface->backend_apply != nullptr) {
        iface->backend_apply(smpl, ctx, gf, &data);
    }
    // Expansion starts from whatever the sampler left in these four fields, so outputs it did not
    // set are skipped as null.
    for (nabla_tensor * t : {data.logits, data.probs, data.sampled, data.candidates}) {
        if (t != nullptr) {
            nabla_graph_expand(gf, t);
        }
    }
    // the inputs just made die with the probe's context
    if (iface->backend_clear_inputs != nullptr) {
        iface->backend_clear_inputs(smpl);
    }
    return {ctx, gf};
}

bool tarn_sampler_backend_support(tarn_sampler * smpl, nabla_backend_buffer_type_t buft) {
    nabla_backend_dev_t dev = buft != nullptr ? nabla_backend_buft_get_device(buft) : nullptr;
    // Without a buffer type, or a device behind it, there is nothing to ask, so the sampler counts
    // as supported.
    if (dev == nullptr) {
        return true;
    }
    auto probe = tarn_sampler_backend_probe(smpl, true);
    bool ok = true;
    const int n_nodes = nabla_graph_n_nodes(probe.second);
    for (int i = 0; i < n_nodes; ++i) {
        const nabla_tensor * node = nabla_graph_node(probe.second, i);
        if (!nabla_backend_dev_supports_op(dev, node)) {
            TARN_LOG_WARN("%s: device '%s' does not have support for op %s needed for sampler '%s'\n",
                          "tarn_sampler_backend_support", nabla_backend_dev_name(dev), nabla_op_name(node->op),
                          tarn_sampler_get_name(smpl));
            ok = false;
            break;
        }
    }
    // The nodes live in this context, so it goes only after the loop has finished with them, on
    // success and failure alike.
    nabla_free(probe.first);
    return ok;
}

const char * tarn_sampler_backend_base::get_name() {
    if (!is_init) {
        return name.c_str();
    }
    // The text is kept in a member because the caller gets a bare pointer into it, which the next
    // call may invalidate.
    display_name = (supported ? "+" : "-") + name;
    return display_name.c_str();
}

bool tarn_sampler_backend_base::init(tarn_sampler * smpl, nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(this->is_init == false);
    const bool ok = tarn_sampler_backend_support(smpl, buft);
    is_init = true;
    supported = ok;
    return ok;
}

// Records a verdict the caller already has, without a probe; like init, it may run only once per
// object.
bool tarn_sampler_backend_base::init_as(bool ok) {
    NABLA_ASSERT(this->is_init == false);
    is_init = true;
    supported = ok;
    return ok;
}
