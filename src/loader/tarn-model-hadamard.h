// Weights folded offline with a block-diagonal Walsh-Hadamard rotation (optionally with a sign
// flip): the model's description of the folding read from the metadata, and the rotation and sign
// tables the graph applies to the activations that meet such weights.
#pragma once

#include "nabla.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct tarn_model;
struct tarn_model_loader;

// What the graph applies for one folded weight or inverse-lookup table.
struct tarn_hadamard_entry {
    struct nabla_tensor * rotation = nullptr;   // F32 {b, b}
    struct nabla_tensor * signs = nullptr;      // F32 {w}, or none
    // Grouped value heads regrouped before the rotation; all 0 when the weight is not regrouped.
    uint32_t head_dim = 0;
    uint32_t n_groups = 0;
    uint32_t v_per_group = 0;
};

struct tarn_hadamard {
    std::unordered_map<std::string, uint32_t> weights;           // folded weight -> block size
    std::unordered_map<std::string, uint32_t> inverse_weights;   // rotated lookup table -> block size
    std::map<uint32_t, std::vector<int32_t>> signs;              // width -> +1/-1 values
    bool gdn_v_grouped = false;
    bool tied_output = false;
    std::unordered_map<const struct nabla_tensor *, tarn_hadamard_entry> folded;
    std::unordered_map<const struct nabla_tensor *, tarn_hadamard_entry> inverse;
};

// Whether a weight may carry a folded rotation: "output.weight" and the projections of a layer
// whose products apply the activation transform.
bool tarn_is_rotatable_weight(const std::string & name);

// The normalized Sylvester-Walsh-Hadamard matrix of order b (a power of two), row-major:
// element (i, j) is (-1)^popcount(i & j) / sqrt(b).
void tarn_hadamard_matrix(uint32_t b, float * out);

// Checks the folding metadata and fills weights, inverse_weights, signs, gdn_v_grouped and
// tied_output; throws std::runtime_error on any violation.
void validate_hadamard(tarn_model & model, tarn_model_loader & ml);

// Builds the rotation and sign tensors next to the folded weights and fills folded and inverse;
// throws std::runtime_error on any failure. Nothing to do for a model without folded weights.
void load_tensors_hadamard(tarn_model & model);
