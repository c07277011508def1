// The small text models some speech generators keep among their projector tensors (yue2's
// non-autoregressive stage, voxcpm2's residual model, tiny_voca's prosody and acoustic stacks),
// made into ordinary models of the model library from metadata written in memory.
#pragma once

#include "loader/mtmd-model.h"
#include "tarn.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

struct mtmd_tarn_model_deleter {
    void operator()(tarn_model * model) const { tarn_model_free(model); }
};
using mtmd_gen_lm_ptr = std::unique_ptr<tarn_model, mtmd_tarn_model_deleter>;

// Where the data callback reads a group's tensors: the open projector file and, by name without the
// group's prefix, each tensor's absolute data offset and byte size.
struct mtmd_gen_lm_source {
    std::FILE * file = nullptr;
    std::map<std::string, std::pair<size_t, size_t>> index;
    std::string error;   // the first failure of the callback, kept for the loader's message
};

// Fills one tensor of a new model from the source (user_data): its bytes from the file, or, for a
// tensor the group does not hold, ones (a name ending with "scale", "rope_freqs.weight"), the
// identity ("dense_2.weight") or zeros (a name ending with ".bias", "cls.output.weight",
// "token_embd.weight", "output.weight"), only for F32 tensors. Throws std::runtime_error.
void mtmd_gen_lm_set_tensor_data(nabla_tensor * tensor, void * user_data);

// Opens a file for binary reading from its UTF-8 path; throws "failed to convert filename to
// UTF-16: <path>" for a path that is not UTF-8 and "failed to open <path>" when it cannot.
std::FILE * mtmd_open_binary_utf8(const std::string & path);

// The number of tensors a group must hold and the message of a group that holds another number.
struct mtmd_gen_lm_count {
    size_t n;
    std::string mismatch;
};

// The tensors under `prefix` + "blk." and `prefix` + "output_norm." of the projector file, without
// the prefix, added to `metadata` and loaded on `device` (null or a CPU device: nothing offloaded). n_taken gets the number of tensors taken;
// with `expected`, another number is refused before any model is made.
mtmd_gen_lm_ptr mtmd_gen_lm_load_group(const std::string & path, nabla_backend_dev_t device, nabf_context * metadata,
                                       const std::string & prefix, size_t & n_taken,
                                       const mtmd_gen_lm_count * expected = nullptr);

// yue2's "qwen3" stage under "a.gen.nar.".
mtmd_gen_lm_ptr mtmd_gen_lm_load_nar(const std::string & path, nabla_backend_dev_t device, const mtmd_hparams & hp);
// voxcpm2's "granite" residual model under "a.gen.res.", its sizes from the tensors.
mtmd_gen_lm_ptr mtmd_gen_lm_load_res(const std::string & path, nabla_backend_dev_t device, const mtmd_hparams & hp);
// One "tiny-voca" stack of n_layer blocks under `prefix`.
mtmd_gen_lm_ptr mtmd_gen_lm_load_tiny_voca(const std::string & path, nabla_backend_dev_t device,
                                           const mtmd_hparams & hp, const std::string & prefix, uint32_t n_layer);
