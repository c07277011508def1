// LoRA adapters (low-rank pairs added to weight products) and control vectors (one vector per
// layer added to the layer's output).
#pragma once

#include "nabla-backend.h"
#include "nabla.h"
#include "tarn-model-loader.h"
#include "tarn.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct tarn_model;

// One low-rank pair for one base weight.
struct tarn_adapter_lora_weight {
    struct nabla_tensor * a = nullptr;
    struct nabla_tensor * b = nullptr;

    int64_t get_rank() const { return b->ne[0]; }

    // alpha * user scale / rank, or the user scale alone when the adapter has no alpha.
    float get_scale(float alpha, float adapter_scale) const {
        const float rank = (float) get_rank();
        return alpha != 0.0f ? adapter_scale * alpha / rank : adapter_scale;
    }
};

struct tarn_adapter_lora {
    struct tarn_model * model = nullptr;

    std::unordered_map<std::string, tarn_adapter_lora_weight> weights;

    std::vector<tarn_nabla_context_ptr> contexts;
    std::vector<nabla_backend_buffer_holder> buffers;

    float alpha = 0.0f;

    std::unordered_map<std::string, std::string> metadata;

    std::vector<tarn_token> invocation_tokens;

    explicit tarn_adapter_lora(struct tarn_model * m) : model(m) {}

    // The pair stored under the tensor's name, or null.
    tarn_adapter_lora_weight * weight_for(const struct nabla_tensor * w);
};

// The active adapters of a context with their user scales.
struct tarn_adapter_loras : std::unordered_map<struct tarn_adapter_lora *, float> {};

// Throws std::runtime_error on every failure; registers the adapter with the model on success.
void tarn_adapter_lora_init_impl(struct tarn_model & model, FILE * file, tarn_adapter_lora & adapter);

struct tarn_adapter_cvec {
    int32_t il_start = -1;
    int32_t il_end = -1;

    std::vector<tarn_nabla_context_ptr> contexts;
    std::vector<nabla_backend_buffer_holder> buffers;

    std::vector<struct nabla_tensor *> layer_tensors;

    struct nabla_tensor * tensor_for(int il) const;

    // cur, or cur plus the layer's vector when the layer is inside the active range.
    struct nabla_tensor * add_to_layer_output(struct nabla_context * ctx, struct nabla_tensor * cur, int il) const;

    // data null disables the vector (tensors stay); otherwise writes the layers that len covers.
    bool apply(const struct tarn_model & model, const float * data, size_t len, int32_t n_embd, int32_t il_start,
               int32_t il_end);

private:
    bool init(const struct tarn_model & model);
};
