#pragma once
// A hand-made generation model for graph tests and benchmarks: F32 tensors by name with the values
// written, on the CPU buffer type. Free of the test framework, so benchmarks share it.
#include "loader/mtmd-model.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

class gen_graph_model {
public:
    // max_tensors: how many tensors the model may hold.
    explicit gen_graph_model(projector_type type, size_t max_tensors = 256) {
        model.proj_type = type;
        nabla_init_params p = {max_tensors * nabla_tensor_overhead(), nullptr, true};
        model.ctx_data.reset(nabla_init(p));
    }

    // A named F32 tensor of shape ne (size 0 first) holding values.
    void add(const std::string & name, const std::vector<int64_t> & ne, const std::vector<float> & values) {
        nabla_tensor * t = nullptr;
        switch (ne.size()) {
            case 1: t = nabla_new_tensor_1d(model.ctx_data.get(), NABLA_TYPE_F32, ne[0]); break;
            case 2: t = nabla_new_tensor_2d(model.ctx_data.get(), NABLA_TYPE_F32, ne[0], ne[1]); break;
            default: t = nabla_new_tensor_3d(model.ctx_data.get(), NABLA_TYPE_F32, ne[0], ne[1], ne[2]); break;
        }
        if ((size_t) nabla_nelements(t) != values.size()) {
            throw std::invalid_argument("gen_graph_model: " + name + " has another element count");
        }
        nabla_set_name(t, name.c_str());
        model.named_tensors[name] = t;
        values_[name] = values;
    }

    // Allocates every tensor on the CPU and writes its values; call once after the last add.
    void upload() {
        model.weights_buffer.reset(
            nabla_backend_alloc_ctx_tensors_from_buft(model.ctx_data.get(), nabla_backend_cpu_buffer_type()));
        if (model.weights_buffer == nullptr) {
            throw std::runtime_error("gen_graph_model: the weights could not be allocated");
        }
        for (const auto & v : values_) {
            nabla_backend_tensor_set(model.named_tensors.at(v.first), v.second.data(), 0,
                                     v.second.size() * sizeof(float));
        }
        // as the loader does once the weights hold their values
        mtmd_model_lay_out_weights(model);
    }

    mtmd_model model;

private:
    std::map<std::string, std::vector<float>> values_;
};

}   // namespace tarn_test
