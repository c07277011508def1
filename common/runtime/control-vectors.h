// Control vectors: per-layer directions read from model files, scaled and summed into one table
// that a context adds to its hidden states; and the step that hands the loaded LoRA adapters with
// their scales to a context.
#pragma once

#include "params/common-params.h"

#include <cstdint>
#include <vector>

struct tarn_context;

// Row l - 1 of `data` (n_embd floats) is the direction of layer l (l >= 1); n_embd -1: none/invalid.
struct common_control_vector {
    int32_t n_embd = -1;
    std::vector<float> data;
};

// One file's directions scaled by its strength; n_embd -1 after a logged failure.
common_control_vector common_control_vector_load_one(const common_control_vector_spec & file, int32_t n_layer);

// The sum of all files; n_embd -1 when any file failed or the list is empty.
common_control_vector common_control_vector_load(const std::vector<common_control_vector_spec> & files,
                                                 int32_t n_layer);

// Sets the context's LoRA adapters to exactly the listed ones with their scales.
void common_apply_lora_adapters(struct tarn_context * ctx, const std::vector<common_lora_spec> & entries);
