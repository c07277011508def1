/*
 * Reads per-layer direction tensors from model files, scales and sums them into one flat table,
 * and separately hands loaded LoRA adapters with their scales to a context. The list loader runs
 * the single-file loader on one entry after another and adds each table to a running total, which
 * grows when a later file reaches a higher layer. An n_embd of -1 serves both as "no width known
 * yet" and as the failure mark, so the first bad tensor or file ends the work with an empty table.
 */
#include "control-vectors.h"

#include "base/log.h"
#include "nabf.h"
#include "nabla.h"
#include "tarn.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// Layer index of a tensor name "direction.<n>": parsed like std::stoi (leading blanks and sign,
// trailing characters ignored). False when the name does not have that form or the number is bad.
static bool direction_layer_index(const char * name, long & index) {
    const char * dot = std::strchr(name, '.');
    // Only the text before the first dot is compared: "direction.12" gives 12 and "direction.3x"
    // gives 3, while "directions.3" is refused.
    if (dot == nullptr || std::string(name, dot) != "direction") {
        return false;
    }
    // strtol reports overflow through errno but does not clear it on success, hence the reset.
    errno = 0;
    char * end = nullptr;
    const long v = std::strtol(dot + 1, &end, 10);
    if (end == dot + 1 || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    index = v;
    return true;
}

// Once the file is open, a failure sets n_embd to -1 and leaves the loop, so the shared tail drops
// the partial table and frees both contexts. A file without tensors ends the same way, because
// n_embd never left -1.
common_control_vector common_control_vector_load_one(const common_control_vector_spec & file, int32_t n_layer) {
    common_control_vector result;

    nabla_context * tctx = nullptr;
    // With no_alloc false the reader also loads the tensor data into tctx, where the sum below
    // reads it.
    nabf_init_params params = {/*no_alloc =*/false, /*ctx =*/&tctx};
    nabf_context * fctx = nabf_init_from_file(file.fname.c_str(), params);
    if (fctx == nullptr) {
        CMN_ERR("failed to load control vector file from %s\n", file.fname.c_str());
        return result;
    }

    const int64_t n_tensors = nabf_get_n_tensors(fctx);
    if (n_tensors == 0) {
        CMN_WRN("no direction tensors found in %s\n", file.fname.c_str());
    }
    for (int64_t i = 0; i < n_tensors; i++) {
        const char * name = nabf_get_tensor_name(fctx, i);
        long index = -1;
        if (!direction_layer_index(name, index) || index < 0) {
            CMN_ERR("invalid/unparsable direction tensor layer index in %s\n", file.fname.c_str());
            result.n_embd = -1;
            break;
        }
        if (index == 0) {
            CMN_ERR("invalid (zero) direction tensor layer index in %s\n", file.fname.c_str());
            result.n_embd = -1;
            break;
        }
        if (index > n_layer) {
            CMN_ERR("direction tensor layer index %d exceeds the model layer count %d in %s\n", (int) index, n_layer,
                    file.fname.c_str());
            result.n_embd = -1;
            break;
        }
        nabla_tensor * t = nabla_get_tensor(tctx, name);
        if (t->type != NABLA_TYPE_F32) {
            CMN_ERR("invalid (non-F32) direction tensor type in %s\n", file.fname.c_str());
            result.n_embd = -1;
            break;
        }
        if (nabla_n_dims(t) != 1) {
            CMN_ERR("invalid (non-1D) direction tensor shape in %s\n", file.fname.c_str());
            result.n_embd = -1;
            break;
        }
        if (result.n_embd == -1) {
            result.n_embd = (int32_t) nabla_nelements(t);
        } else if (nabla_nelements(t) != result.n_embd) {
            CMN_ERR("direction tensor in %s does not match previous dimensions\n", file.fname.c_str());
            result.n_embd = -1;
            break;
        }
        // With n_embd 4, index 3 needs 12 floats and writes from offset 8. Tensors may come in any
        // order, since the table only grows, and layers without a tensor stay zero.
        const size_t need = (size_t) index * (size_t) result.n_embd;
        if (result.data.size() < need) {
            result.data.resize(need, 0.0f);
        }
        const float * src = (const float *) t->data;
        float * dst = result.data.data() + (size_t) (index - 1) * (size_t) result.n_embd;
        for (int32_t j = 0; j < result.n_embd; j++) {
            dst[j] += src[j] * file.strength;
        }
    }

    if (result.n_embd == -1) {
        CMN_WRN("skipping %s due to invalid direction tensors\n", file.fname.c_str());
        result.data.clear();
    }
    nabf_free(fctx);
    nabla_free(tctx);
    return result;
}

common_control_vector common_control_vector_load(const std::vector<common_control_vector_spec> & files,
                                                 int32_t n_layer) {
    common_control_vector total;
    for (const common_control_vector_spec & file : files) {
        common_control_vector cur = common_control_vector_load_one(file, n_layer);
        if (cur.n_embd == -1) {
            total.n_embd = -1;
            break;
        }
        if (total.n_embd != -1 && total.n_embd != cur.n_embd) {
            CMN_ERR("control vectors in %s does not match previous dimensions\n", file.fname.c_str());
            total.n_embd = -1;
            break;
        }
        // The first valid table is taken over whole and sets the width that later files must
        // match.
        if (total.n_embd == -1) {
            total = std::move(cur);
            continue;
        }
        // The shorter table counts as zero in its missing rows: 3 and 5 layers sum to 5.
        total.data.resize(std::max(total.data.size(), cur.data.size()), 0.0f);
        for (size_t i = 0; i < cur.data.size(); i++) {
            total.data[i] += cur.data[i];
        }
    }
    if (total.n_embd == -1) {
        CMN_ERR("%s", "no valid control vector files passed\n");
        total.data.clear();
    }
    return total;
}

// The two arrays run in parallel, scales[i] belonging to adapters[i]. An empty list passes a count
// of 0.
void common_apply_lora_adapters(struct tarn_context * ctx, const std::vector<common_lora_spec> & entries) {
    std::vector<tarn_adapter_lora *> adapters;
    std::vector<float> scales;
    adapters.reserve(entries.size());
    scales.reserve(entries.size());
    for (const common_lora_spec & e : entries) {
        adapters.push_back(e.ptr);
        scales.push_back(e.scale);
    }
    tarn_set_adapters_lora(ctx, adapters.data(), adapters.size(), scales.data());
}
