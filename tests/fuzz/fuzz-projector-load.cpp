// libFuzzer target for the projector loader: any file must be refused with an error or loaded,
// never crash, hang or read outside what it allocated; a loaded model's tensors must all have data.

#include "base/mtmd-log.h"
#include "loader/mtmd-model.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace {

void quiet(nabla_log_level, const char *, void *) {}

const std::string & scratch_path() {
    static const std::string path = "/tmp/fuzz-projector-load-" + std::to_string(getpid()) + ".nabf";
    return path;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    mtmd_log_set(quiet, nullptr);
    nabla_log_set(quiet, nullptr);
    if (size > ((size_t) 1 << 20)) {
        return 0;
    }
    FILE * f = fopen(scratch_path().c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    const bool written = fwrite(data, 1, size, f) == size;
    fclose(f);
    if (!written) {
        return 0;
    }
    try {
        (void) mtmd_model_read_caps(scratch_path().c_str());
        mtmd_model_load_params params;
        const mtmd_models models = mtmd_model_load_all(scratch_path().c_str(), params, nabla_backend_cpu_buffer_type());
        for (const mtmd_model * m : {models.vision.get(), models.audio.get(), models.gen.get()}) {
            if (m == nullptr || !m->ctx_data) {
                continue;
            }
            for (nabla_tensor * t = nabla_get_first_tensor(m->ctx_data.get()); t != nullptr;
                 t = nabla_get_next_tensor(m->ctx_data.get(), t)) {
                if (nabla_nbytes(t) > 0 && t->data == nullptr) {
                    __builtin_trap();
                }
            }
        }
    } catch (const std::exception &) {
        // a refused file
    }
    return 0;
}
