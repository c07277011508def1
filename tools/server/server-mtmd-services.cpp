/*
 * Fills three entries of the load services with closures over the multimodal library: a probe that
 * reads a projector's capabilities from its path, a memory estimate, and the loader. The estimate
 * and the loader turn the projector settings into library params through the same helper, so both
 * work from the same values.
 */
#include "server-mtmd-services.h"

#include "mtmd.h"

namespace {

mtmd_context_params context_params(const server_projector_params & p) {
    // Starting from the library's defaults leaves every field not set below at its default.
    mtmd_context_params c = mtmd_context_params_default();
    c.use_gpu = p.use_gpu;
    c.device = p.device;
    c.n_threads = p.n_threads;
    c.flash_attn_type = p.flash_attn;
    c.warmup = p.warmup;
    c.image_min_tokens = p.image_min_tokens;
    c.image_max_tokens = p.image_max_tokens;
    c.batch_max_tokens = p.batch_max_tokens;
    // the library keeps its own copy of the marker; the params outlive the call
    c.media_marker = p.media_marker.c_str();
    c.progress_callback = p.progress_callback;
    c.progress_callback_user_data = p.progress_callback_user_data;
    return c;
}

}   // namespace

void server_install_mtmd_services(server_load_services & services) {
    services.projector_caps_from_file = [](const std::string & path) {
        const mtmd_caps c = mtmd_get_cap_from_file(path.c_str());
        server_mtmd_caps caps;
        caps.image = c.has_vision;
        caps.audio = c.has_audio;
        caps.audio_out = c.has_gen_audio;
        return caps;
    };
    services.projector_memory = [](const std::string & path, const server_projector_params & p) {
        const mtmd_memory_usage u = mtmd_get_memory_usage(path.c_str(), context_params(p));
        server_projector_memory mem;
        for (const auto & kv : u.bytes_per_device) {
            // A null device key counts as "CPU". The += merges keys that yield the same name:
            // entries of 100 and 50 bytes under one name end as 150.
            mem.bytes_per_device[kv.first != nullptr ? nabla_backend_dev_name(kv.first) : "CPU"] += kv.second;
        }
        mem.image_max_tokens = u.image_tokens;
        mem.non_causal_images = u.non_causal;
        return mem;
    };
    services.projector_init = [](const std::string & path, tarn_model * model, const server_projector_params & p) {
        server_mtmd_owner owner;
        owner.ptr = mtmd_init_from_file(path.c_str(), model, context_params(p));
        owner.free_fn = mtmd_free;
        return owner;
    };
}
