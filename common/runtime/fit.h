// Fitting the load and context parameters to free device memory: dry-run measurements per device
// (with a speculative draft model added), the layer placement across devices, and the choice of
// context size, expert cache and offload that keeps every device's free-memory margin.
#pragma once

#include "params/common-params.h"
#include "base/log.h"
#include "memory-breakdown.h"
#include "tarn.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// ---- measurement ----

// Bytes of one device (or, last, of the host) that a model and context would use.
struct common_device_memory_data {
    int64_t total = 0;
    int64_t free = 0;
    int64_t model = 0;
    int64_t context = 0;
    int64_t compute = 0;
    int64_t used() const { return model + context + compute; }
};

// User data of the filtering library log callback installed during a dry run.
struct common_fit_log_filter {
    tarn_log_callback saved_cb = nullptr;
    void * saved_ud = nullptr;
    common_log_level min_level = COMMON_LOG_LEVEL_ERROR;
};
// Forwards to the saved callback; messages below min_level arrive as DEBUG.
void common_fit_log_callback(enum nabla_log_level level, const char * text, void * user_data);

// A speculative draft model whose memory is added to every projection of a fit.
struct common_fit_extra_model {
    std::vector<std::string> paths;
    tarn_model_params * mparams = nullptr;
    tarn_context_params * cparams = nullptr;
    bool shares_main_file = false;   // no file of its own: its weights are part of the main model
    bool backend_samplers = false;
};

// Rows for every device of the model, then the host, of a dry run (no tensor data). Throws
// std::runtime_error ("failed to load model", "failed to create tarn_context from model", "no CPU
// backend found"). The library log callback in place before is back in place on every exit.
std::vector<common_device_memory_data> common_get_device_memory_data_impl(
    const std::vector<std::string> & paths, const tarn_model_params & mparams, const tarn_context_params & cparams,
    std::vector<nabla_backend_dev_t> & devices, uint32_t & hp_ngl, uint32_t & hp_nex, uint32_t & n_ctx_train,
    uint32_t & n_expert, common_log_level min_level, uint64_t * moe_min);

// Text identifying a layer configuration (layer count, overrides, tensor split).
std::string common_fit_config_key(const std::vector<nabla_backend_dev_t> & devices, const tarn_model_params & mparams);

// The memory rows of a dry-run context; n_ctx_train and n_ctx (the context's actual size) are
// reported when asked for. Throws like common_get_device_memory_data_impl.
std::vector<common_memory_row> common_dry_run_load(const std::vector<std::string> & paths,
                                                   const tarn_model_params & mparams,
                                                   const tarn_context_params & cparams, uint32_t * n_ctx_train,
                                                   uint32_t * n_ctx, common_log_level min_level);

// Seam for tests: replaces the dry run behind every measurement of a fit (empty: the real one).
using common_fit_measure_fn = std::function<std::vector<common_device_memory_data>(
    const std::vector<std::string> & paths, const tarn_model_params & mparams, const tarn_context_params & cparams,
    std::vector<nabla_backend_dev_t> & devices, uint32_t & hp_ngl, uint32_t & hp_nex, uint32_t & n_ctx_train,
    uint32_t & n_expert, uint64_t * moe_min)>;
void common_fit_set_measure(common_fit_measure_fn fn);

// ---- layer placement ----

enum layer_fraction_type : int32_t {
    LAYER_FRACTION_ATTN = 1,   // every feed-forward tensor leaves; attention stays
    LAYER_FRACTION_UP = 2,     // all but the up projection leave
    LAYER_FRACTION_GATE = 3,   // only the down projection leaves
    LAYER_FRACTION_MOE = 4,    // only the routed experts leave
};

// Layers a device holds (the output layer counts as one on the device with the last layers) and
// how many of them are partial.
struct common_fit_ngl {
    uint32_t n_layer = 0;
    uint32_t n_part = 0;
    layer_fraction_type overflow_type = LAYER_FRACTION_MOE;
};

// The override pattern of layer il for that fraction type; the text lives for the whole process.
// il >= 1000 throws std::runtime_error.
const char * common_fit_overflow_pattern(uint32_t il, layer_fraction_type type);

// Writes a placement into mparams: the layer count, with several devices the tensor split (one
// float per device in split_buf), and the override list of the partial layers in overrides_buf
// (at most max_overrides entries, the end entry included; more throw
// common_params_fit_exception after ending the list there).
void common_fit_apply_ngl(const std::vector<common_fit_ngl> & ngl_per_device,
                          const std::vector<nabla_backend_buffer_type_t> & overflow_bufts, uint32_t hp_ngl,
                          uint32_t hp_nex, float * split_buf, tarn_model_tensor_buft_override * overrides_buf,
                          size_t max_overrides, tarn_model_params & mparams);

// ---- fitting ----

enum common_params_fit_status {
    COMMON_PARAMS_FIT_STATUS_SUCCESS = 0,
    COMMON_PARAMS_FIT_STATUS_FAILURE = 1,   // the configuration cannot be fitted
    COMMON_PARAMS_FIT_STATUS_ERROR = 2,     // a measurement failed
};

struct common_params_fit_exception : std::runtime_error {
    explicit common_params_fit_exception(const std::string & msg) : std::runtime_error(msg) {}
    explicit common_params_fit_exception(const char * msg) : std::runtime_error(msg) {}
};

// Adjusts what the user left unset in mparams and cparams so every device keeps its margin
// (margins[i] bytes; the first entry with no device). n_ctx_min is the smallest context per
// sequence fitting may set (0xFFFFFFFF: the full context is wanted). tensor_split_buf holds one
// float per device; overrides_buf holds tarn_max_tensor_buft_overrides() entries; both must
// outlive mparams.
common_params_fit_status common_fit_params(const std::vector<std::string> & paths, tarn_model_params & mparams,
                                           tarn_context_params & cparams, float * tensor_split_buf,
                                           tarn_model_tensor_buft_override * overrides_buf, const uint64_t * margins,
                                           uint32_t n_ctx_min, common_fit_extra_model * extra, bool moe_cache_auto,
                                           common_log_level min_level);
// The same without the catch: throws common_params_fit_exception or std::runtime_error.
void common_params_fit_impl(const std::vector<std::string> & paths, tarn_model_params & mparams,
                            tarn_context_params & cparams, float * tensor_split_buf,
                            tarn_model_tensor_buft_override * overrides_buf, const uint64_t * margins,
                            uint32_t n_ctx_min, common_fit_extra_model * extra, bool moe_cache_auto,
                            common_log_level min_level);

// Fits mparams and cparams (derived from params) when params.fit is set; otherwise does nothing.
// The tensor split and override list are written into params' own buffers.
void common_fit_apply(common_params & params, tarn_model_params & mparams, tarn_context_params & cparams);

// Stand-in seam for the draft parameter derivation until the speculative layer provides it.
using common_params_for_draft_fn = std::function<common_params(const common_params &)>;
void common_fit_set_params_for_draft(common_params_for_draft_fn fn);

// What a model needs: rows of the full (fitted) context and of a small one.
struct common_memory_measurement {
    uint32_t n_ctx_train = 0;
    uint32_t n_ctx_max = 0;
    uint32_t n_ctx_min = 0;
    std::vector<common_memory_row> rows_max;
    std::vector<common_memory_row> rows_min;
};
common_memory_measurement common_params_measure_memory(common_params & params);
