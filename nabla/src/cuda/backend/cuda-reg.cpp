/*
 * Publishes the CUDA devices to the backend registry and creates backends on them. The registry is
 * built once, under a lock, from the device info and a probe. Each device object points to its own
 * context and back to the registry, and the device slots reach their data through those two
 * pointers. Device numbers here are logical: they index the info's device list, whose physical id
 * is what the probe is asked about. A backend owns the CUDA context made for it, while the
 * registry and its devices last until exit.
 */
#include "cuda-reg.h"

#include "allreduce/cuda-allreduce.h"
#include "cuda-graph-compute.h"
#include "cuda-graph-optimize.h"
#include "cuda-support.h"
#include "core/cuda-buffer.h"
#include "core/cuda-context.h"
#include "core/cuda-env.h"
#include "core/cuda-host-buffer.h"
#include "core/cuda-transfer.h"
#include "fattn/cuda-fattn-vec-cases.h"
#include "ops/model/cuda-diffusion-sample.h"
#include "nabla-backend-meta.h"
#include "nabla-backend-reg.h"
#include "base/nabla-impl.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Works for a device only after the registry build has finished, since reg.context is set at its
// end.
nabla_backend_cuda_reg_context * reg_ctx_of(nabla_backend_dev_t dev) {
    return (nabla_backend_cuda_reg_context *) dev->reg->context;
}

nabla_backend_cuda_device_context * dev_ctx_of(nabla_backend_dev_t dev) {
    return (nabla_backend_cuda_device_context *) dev->context;
}

//
// Backend object (the slots of later units stay empty)
//

const char * nabla_backend_cuda_get_name(nabla_backend_t backend) {
    return ((nabla_backend_cuda_context *) backend->context)->name.c_str();
}

// Releases the two objects that nabla_backend_cuda_init made with new. The context goes first
// because its pointer is read from the backend.
void nabla_backend_cuda_free(nabla_backend_t backend) {
    delete (nabla_backend_cuda_context *) backend->context;
    delete backend;
}

//
// Device slots
//

const char * nabla_backend_cuda_device_get_name(nabla_backend_dev_t dev) { return dev_ctx_of(dev)->name.c_str(); }

const char * nabla_backend_cuda_device_get_description(nabla_backend_dev_t dev) {
    return dev_ctx_of(dev)->description.c_str();
}

// The probe reports on a whole physical GPU, so the result is divided by the number of logical
// devices on it: 24 GiB total with a share count of 2 gives 12 GiB for each. The share count must
// be at least 1.
void nabla_backend_cuda_device_get_memory(nabla_backend_dev_t dev, size_t * free, size_t * total) {
    const nabla_backend_cuda_reg_context & reg = *reg_ctx_of(dev);
    const int device = dev_ctx_of(dev)->device;
    NABLA_ASSERT(device >= 0 && device < reg.info.device_count);
    std::string error;
    if (!reg.probe->memory(reg.info.devices[device].physical_id, free, total, &error)) {
        NABLA_LOG_WARN("%s: cudaMemGetInfo failed (%s), returning 0/0\n", "nabla_backend_cuda_device_get_memory",
                       error.c_str());
        *free = 0;
        *total = 0;
        // The slot returns void, so 0/0 is the only sign of failure the caller gets.
        return;
    }
    // virtual devices on one GPU each report their share
    *free /= (size_t) reg.info.devices[device].physical_share_count;
    *total /= (size_t) reg.info.devices[device].physical_share_count;
}

enum nabla_backend_dev_type nabla_backend_cuda_device_get_type(nabla_backend_dev_t dev) {
    const nabla_backend_cuda_reg_context & reg = *reg_ctx_of(dev);
    const int physical = reg.info.devices[dev_ctx_of(dev)->device].physical_id;
    return reg.probe->properties(physical).integrated ? NABLA_BACKEND_DEVICE_TYPE_IGPU : NABLA_BACKEND_DEVICE_TYPE_GPU;
}

void nabla_backend_cuda_device_get_props(nabla_backend_dev_t dev, nabla_backend_dev_props * props) {
    const nabla_backend_cuda_device_context & ctx = *dev_ctx_of(dev);
    // The strings are borrowed from the device context, so the props hold no copies and depend on
    // the registry staying alive.
    props->name = ctx.name.c_str();
    props->description = ctx.description.c_str();
    props->type = nabla_backend_cuda_device_get_type(dev);
    // A device without a PCI id reports nullptr here, not an empty string.
    props->device_id = ctx.pci_bus_id.empty() ? nullptr : ctx.pci_bus_id.c_str();
    nabla_backend_cuda_device_get_memory(dev, &props->memory_free, &props->memory_total);
    // props->type must be set before this point, because the mmap flag is derived from it: false
    // for an integrated GPU, true otherwise.
    props->caps = {
        /* .async                = */ true,
        /* .host_buffer          = */ !nabla_cuda_env_no_pinned(),
        /* .buffer_from_host_ptr = */ false,
        /* .events               = */ true,
        /* .mmap                 = */ props->type != NABLA_BACKEND_DEVICE_TYPE_IGPU,
    };
}

// Returns nullptr, with a log line, when the device index is out of range or the context cannot be
// allocated; nothing is left to free in either case.
nabla_backend_t nabla_backend_cuda_init(nabla_backend_dev_t dev, const char * params) {
    (void) params;
    const int device = dev_ctx_of(dev)->device;
    if (device < 0 || device >= reg_ctx_of(dev)->info.device_count) {
        NABLA_LOG_ERROR("%s: invalid device %d\n", "nabla_backend_cuda_init", device);
        return nullptr;
    }
    nabla_backend_cuda_context * ctx = new (std::nothrow) nabla_backend_cuda_context(device);
    if (ctx == nullptr) {
        NABLA_LOG_ERROR("%s: failed to allocate context\n", "nabla_backend_cuda_init");
        return nullptr;
    }
    // Value-initialised first, so a slot that is not assigned below is null and not indeterminate.
    nabla_backend_i iface = {};
    iface.get_name = nabla_backend_cuda_get_name;
    iface.free = nabla_backend_cuda_free;
    iface.set_tensor_async = nabla_backend_cuda_set_tensor_async;
    iface.get_tensor_async = nabla_backend_cuda_get_tensor_async;
    iface.set_tensor_2d_async = nabla_backend_cuda_set_tensor_2d_async;
    iface.get_tensor_2d_async = nabla_backend_cuda_get_tensor_2d_async;
    iface.cpy_tensor_async = nabla_backend_cuda_cpy_tensor_async;
    iface.synchronize = nabla_backend_cuda_synchronize;
    iface.graph_compute = nabla_backend_cuda_graph_compute;
    iface.event_record = nabla_backend_cuda_event_record;
    iface.event_wait = nabla_backend_cuda_event_wait;
    iface.graph_optimize = nabla_backend_cuda_graph_optimize;
    return new nabla_backend{nabla_backend_cuda_guid(), iface, dev, ctx};
}

nabla_backend_buffer_type_t nabla_backend_cuda_device_get_buffer_type(nabla_backend_dev_t dev) {
    return nabla_backend_cuda_buffer_type(dev_ctx_of(dev)->device);
}

// The same pinned host buffer type for every device, unless pinning is off.
nabla_backend_buffer_type_t nabla_backend_cuda_device_get_host_buffer_type(nabla_backend_dev_t dev) {
    (void) dev;
    // Reads the same setting as the host_buffer capability, so the type is withheld exactly when
    // that capability is reported as false.
    return nabla_cuda_env_no_pinned() ? nullptr : nabla_backend_cuda_host_buffer_type();
}

// Turns a device into its info entry for the support questions. The assert keeps a bad logical
// index from reading past the device list.
const nabla_cuda_device_entry & entry_of(nabla_backend_dev_t dev) {
    const nabla_backend_cuda_reg_context & reg = *reg_ctx_of(dev);
    const int device = dev_ctx_of(dev)->device;
    NABLA_ASSERT(device >= 0 && device < reg.info.device_count);
    return reg.info.devices[device];
}

bool nabla_backend_cuda_device_supports_op(nabla_backend_dev_t dev, const nabla_tensor * op) {
    return nabla_cuda_supports_op(entry_of(dev), dev_ctx_of(dev)->device, op);
}

bool nabla_backend_cuda_device_supports_buft(nabla_backend_dev_t dev, nabla_backend_buffer_type_t buft) {
    return nabla_cuda_supports_buft(entry_of(dev), dev_ctx_of(dev)->device, buft, nabla_cuda_env_no_pinned());
}

// Compares against the threshold stored in the device context at registry build, so the setting is
// not read again for each operation.
bool nabla_backend_cuda_device_offload_op(nabla_backend_dev_t dev, const nabla_tensor * op) {
    return nabla_cuda_offload_op(dev_ctx_of(dev)->op_offload_min_batch_size, op);
}

nabla_backend_event_t nabla_backend_cuda_device_event_new(nabla_backend_dev_t dev) {
    return nabla_cuda_device_event_new(dev, dev_ctx_of(dev)->device);
}

void nabla_backend_cuda_device_event_free(nabla_backend_dev_t dev, nabla_backend_event_t event) {
    (void) dev;
    nabla_cuda_device_event_free(event);
}

void nabla_backend_cuda_device_event_synchronize(nabla_backend_dev_t dev, nabla_backend_event_t event) {
    (void) dev;
    nabla_cuda_device_event_synchronize(event);
}

// Filled by position: the field names are only comments, so the order must follow the interface
// struct. The null buffer_from_host_ptr slot matches the capability reported as false in the
// props. The table is copied into every device object.
const nabla_backend_device_i cuda_device_iface = {
    /* .get_name             = */ nabla_backend_cuda_device_get_name,
    /* .get_description      = */ nabla_backend_cuda_device_get_description,
    /* .get_memory           = */ nabla_backend_cuda_device_get_memory,
    /* .get_type             = */ nabla_backend_cuda_device_get_type,
    /* .get_props            = */ nabla_backend_cuda_device_get_props,
    /* .init_backend         = */ nabla_backend_cuda_init,
    /* .get_buffer_type      = */ nabla_backend_cuda_device_get_buffer_type,
    /* .get_host_buffer_type = */ nabla_backend_cuda_device_get_host_buffer_type,
    /* .buffer_from_host_ptr = */ nullptr,
    /* .supports_op          = */ nabla_backend_cuda_device_supports_op,
    /* .supports_buft        = */ nabla_backend_cuda_device_supports_buft,
    /* .offload_op           = */ nabla_backend_cuda_device_offload_op,
    /* .event_new            = */ nabla_backend_cuda_device_event_new,
    /* .event_free           = */ nabla_backend_cuda_device_event_free,
    /* .event_synchronize    = */ nabla_backend_cuda_device_event_synchronize,
};

//
// Registry slots
//

const char * nabla_backend_cuda_reg_get_name(nabla_backend_reg_t reg) {
    (void) reg;
    return "CUDA";
}

size_t nabla_backend_cuda_reg_get_device_count(nabla_backend_reg_t reg) {
    return ((nabla_backend_cuda_reg_context *) reg->context)->devices.size();
}

// The returned pointer is borrowed: device_objects in the registry context keeps ownership. An
// index at or past the device count is fatal.
nabla_backend_dev_t nabla_backend_cuda_reg_get_device(nabla_backend_reg_t reg, size_t index) {
    nabla_backend_cuda_reg_context * ctx = (nabla_backend_cuda_reg_context *) reg->context;
    NABLA_ASSERT(index < ctx->devices.size());
    return ctx->devices[index];
}

// Same signature as every backend's feature query (nabla_backend_get_features_t).
const nabla_backend_feature * nabla_backend_cuda_get_features(nabla_backend_reg_t reg) {
    (void) reg;
    // Made on the first call and never freed, so the returned rows stay valid. The list is filled
    // in place on the heap because its first row points into its own archs string.
    static const nabla_cuda_feature_list * list = [] {
        auto * l = new nabla_cuda_feature_list();
        nabla_cuda_features_of(nabla_cuda_info(), nabla_cuda_compiled_archs(), *l);
        return l;
    }();
    return list->rows.data();
}

// Matches names exactly and gives nullptr for an unknown one, so a caller can probe for an
// optional function. The result is untyped, and the caller must cast it back to the function's
// real signature before calling.
void * nabla_backend_cuda_get_proc_address(nabla_backend_reg_t reg, const char * name) {
    (void) reg;
    if (strcmp(name, "nabla_backend_comm_init") == 0) {
        return (void *) (nabla_backend_comm_init_t) nabla_backend_cuda_comm_init;
    }
    if (strcmp(name, "nabla_backend_comm_free") == 0) {
        return (void *) (nabla_backend_comm_free_t) nabla_backend_cuda_comm_free;
    }
    if (strcmp(name, "nabla_backend_comm_allreduce_tensor") == 0) {
        return (void *) (nabla_backend_comm_allreduce_tensor_t) nabla_backend_cuda_comm_allreduce_tensor;
    }
    if (strcmp(name, "nabla_backend_get_features") == 0) {
        return (void *) nabla_backend_cuda_get_features;
    }
    if (strcmp(name, "nabla_backend_register_host_buffer") == 0) {
        return (void *) nabla_backend_cuda_register_host_buffer;
    }
    if (strcmp(name, "nabla_backend_unregister_host_buffer") == 0) {
        return (void *) nabla_backend_cuda_unregister_host_buffer;
    }
    if (strcmp(name, "nabla_backend_cuda_diffusion_sample") == 0) {
        return (void *) (nabla_cuda_diffusion_sample_fn) nabla_cuda_diffusion_sample;
    }
    return nullptr;
}

}   // namespace

void nabla_cuda_features_of(const nabla_cuda_device_info & info, nabla_cuda_arch_list archs,
                            nabla_cuda_feature_list & out) {
    out.archs.clear();
    for (size_t i = 0; i < archs.n; ++i) {
        // Joins with commas and no trailing one: 750 and 890 give "750,890", and an empty list
        // gives an empty string.
        out.archs += (i ? "," : "") + std::to_string(archs.cc[i]);
    }
    // The archs string has to be complete before its c_str() is taken, since a later append could
    // move the characters and leave the row dangling. For the same reason, out.archs must not
    // change while the rows are in use.
    out.rows = {
        {"ARCHS", out.archs.c_str()},
        {"USE_GRAPHS", "1"},
        {"FA_QUANTS", nabla_cuda_fattn_vec_quants()},
    };
    bool fp8 = false;
    bool fp4 = false;
    // One capable device is enough to set a flag, so a row means that some device has the feature,
    // not that all do. The loop ends early once both flags are set.
    for (int i = 0; i < info.device_count && !(fp8 && fp4); ++i) {
        const int cc = info.devices[i].cc;
        // Skipping matters for the FP4 test, which puts no upper bound on cc; the FP8 range would
        // reject such values by itself.
        if (cc >= 0x100000) {
            continue;
        }
        // Both ends are included: 890 and 1299 pass, 880 and 1300 do not.
        fp8 = fp8 || (cc >= 890 && cc <= 1299);
        const int arch = nabla_cuda_highest_arch_in(cc, archs);
        // Depends on the arch chosen for the device from the given list, not on cc alone: a cc of
        // 1200 for which 890 is chosen leaves the flag off.
        fp4 = fp4 || (cc >= 750 && arch >= 1200 && arch < 1300);
    }
    if (fp8) {
        out.rows.push_back({"NATIVE_FP8", "1"});
    }
    if (fp4) {
        out.rows.push_back({"BLACKWELL_NATIVE_FP4", "1"});
    }
    // The null pair marks the end, because the feature query returns a bare pointer without a
    // count. Rows added later must go before it.
    out.rows.push_back({nullptr, nullptr});
}

// Stores the addresses of reg, ctx and probe, so all three must outlive the devices and stay where
// they are. Devices are appended, not replaced, so ctx should come in empty. The position in the
// list equals the logical device number.
void nabla_backend_cuda_reg_build(nabla_backend_reg & reg, nabla_backend_cuda_reg_context & ctx,
                                  const nabla_cuda_device_info & info, nabla_cuda_probe & probe,
                                  int op_offload_min_batch_size) {
    ctx.info = info;
    ctx.probe = &probe;
    for (int i = 0; i < info.device_count; ++i) {
        auto dev_ctx = std::make_unique<nabla_backend_cuda_device_context>();
        dev_ctx->device = i;
        dev_ctx->name = "CUDA" + std::to_string(i);
        dev_ctx->description =
            nabla_cuda_device_description_of(info, probe.properties(info.devices[i].physical_id).name, i);
        std::string pci_bus_id = probe.pci_bus_id(info.devices[i].physical_id);
        // Logical devices on one GPU share its PCI id, so the index is added to keep the ids
        // distinct: two on a single GPU end in "-v0" and "-v1". Once there are more logical than
        // physical devices, every device gets the suffix, even one that has a GPU to itself.
        if (info.device_count > info.physical_device_count) {
            pci_bus_id += "-v" + std::to_string(i);
        }
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char & c : pci_bus_id) {
            c = (char) tolower((unsigned char) c);
        }
        dev_ctx->pci_bus_id = pci_bus_id;
        dev_ctx->op_offload_min_batch_size = op_offload_min_batch_size;
        // The device keeps a raw pointer to dev_ctx, whose ownership moves to device_contexts
        // below. Both objects live on the heap, so growth of the vectors does not move them and
        // the pointers stay good.
        auto dev = std::make_unique<nabla_backend_device>(nabla_backend_device{cuda_device_iface, &reg, dev_ctx.get()});
        ctx.devices.push_back(dev.get());
        ctx.device_objects.push_back(std::move(dev));
        ctx.device_contexts.push_back(std::move(dev_ctx));
    }
    reg.api_version = NABLA_BACKEND_API_VERSION;
    reg.iface = {
        /* .get_name         = */ nabla_backend_cuda_reg_get_name,
        /* .get_device_count = */ nabla_backend_cuda_reg_get_device_count,
        /* .get_device       = */ nabla_backend_cuda_reg_get_device,
        /* .get_proc_address = */ nabla_backend_cuda_get_proc_address,
    };
    reg.context = &ctx;
}

// The lock covers the whole build, so a second thread waits and then sees a finished registry. reg
// is static because the devices store its address, and every call returns that same pointer.
nabla_backend_reg_t nabla_backend_cuda_reg(void) {
    static std::mutex mutex;
    static bool built = false;
    static nabla_backend_reg reg;
    static nabla_backend_cuda_reg_context * ctx = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!built) {
        const int min_batch = nabla_cuda_env_offload_min_batch();
        ctx = new nabla_backend_cuda_reg_context();   // lives until exit
        nabla_backend_cuda_reg_build(reg, *ctx, nabla_cuda_info(), nabla_cuda_runtime_probe(), min_batch);
        // Set last, so a build that throws leaves the flag false and the next call starts again
        // with a new context.
        built = true;
    }
    return &reg;
}
