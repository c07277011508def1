// Library-wide public entry points of the model library: split naming, the load entry points
// with their device choice, and the library's set-up and information functions.
#include "tarn.h"

#include "nabla-backend-meta.h"
#include "nabla-backend-reg.h"
#include "nabla-cpu.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// Releases the lookup grids of the grid-based quantization types.
extern "C" void nabla_quantize_free(void);

// ---- split file naming ----

int tarn_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no, int split_count) {
    // The name counts splits from one while split_no counts from zero: prefix "model" with
    // split_no 1 and split_count 4 gives "model-00002-of-00004.nabf". %05d is a minimum width, so
    // larger numbers simply take more digits. tarn_split_prefix spells the same ending in its own
    // format string, so the two must change together.
    static const char * const SPLIT_PATH_FORMAT = "%s-%05d-of-%05d.nabf";
    const int n = snprintf(split_path, maxlen, SPLIT_PATH_FORMAT, path_prefix, split_no + 1, split_count);
    // snprintf returns the length the whole text needs, not counting the terminator, so n equal to
    // maxlen already means a cut name. The 25 characters of the example above need a maxlen of at
    // least 26. When 0 is returned the buffer may hold cut text and must not be used as a name.
    if (n >= 0 && (size_t) n < maxlen) {
        return n;
    }
    return 0;
}

// Undoes tarn_split_path: it rebuilds the ending that this split number and count would have and
// strips it from the path. A path with another number, another count or no such ending returns 0
// and leaves split_prefix untouched, so the call also tests whether a file is the expected split.
int tarn_split_prefix(char * split_prefix, size_t maxlen, const char * split_path, int split_no, int split_count) {
    // Two ten-digit numbers make an ending of 30 characters, which fits here with its terminator.
    char postfix[32];
    snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.nabf", split_no + 1, split_count);
    const size_t postfix_len = strlen(postfix);
    const size_t path_len = strlen(split_path);
    // The length test comes first because the pointer arithmetic after it would otherwise start
    // before the string. Using <= also refuses a path that is nothing but the ending, since its
    // prefix would be empty.
    if (path_len <= postfix_len || strcmp(split_path + path_len - postfix_len, postfix) != 0) {
        return 0;
    }
    const size_t prefix_len = path_len - postfix_len;
    // The precision limits the copy to the prefix, and the size argument adds one for the
    // terminator. For "model-00002-of-00004.nabf" the prefix length is 25 - 20 = 5. A smaller
    // maxlen shortens the copy, but the return value is still the full prefix length, so a caller
    // can compare the two.
    snprintf(split_prefix, std::min(maxlen, prefix_len + 1), "%.*s", (int) prefix_len, split_path);
    return (int) prefix_len;
}

// ---- load parameters and entry points ----

struct tarn_model_params tarn_model_default_params(void) {
    // Zeroing the whole struct first gives a defined value to a field that is added later and not
    // set below. Several null defaults have a meaning in the load path: null devices lets
    // tarn_prepare_model_devices choose from the registered ones, and a null progress_callback is
    // replaced by the dot printer.
    struct tarn_model_params p = {};
    p.devices = nullptr;
    p.tensor_buft_overrides = nullptr;
    p.n_gpu_layers = -1;
    p.split_mode = TARN_SPLIT_MODE_LAYER;
    p.load_mode = TARN_LOAD_MODE_AUTO;
    p.lazy_mode = 1;
    p.main_gpu = 0;
    p.tensor_split = nullptr;
    p.progress_callback = nullptr;
    p.progress_callback_user_data = nullptr;
    p.kv_overrides = nullptr;
    p.vocab_only = false;
    p.check_tensors = false;
    p.use_extra_bufts = true;
    p.no_host = false;
    p.no_alloc = false;
    p.load_nextn = false;
    return p;
}

bool tarn_default_progress_callback(float progress, void * user_data) {
    // user_data must point to an unsigned that starts at 0 and lives as long as the load. It
    // carries the highest percentage reported so far from one call to the next.
    unsigned * shown = (unsigned *) user_data;
    const unsigned percentage = (unsigned) (100 * progress);
    // Prints a dot when a new whole percent is reached: 0.237 becomes 23 and prints if 22 or less
    // was shown before. A jump from 10 to 15 gives one dot, not five, and a repeated or falling
    // value gives none. The line break comes once, because after 100 no later value up to 1.0 is
    // larger.
    if (percentage > *shown) {
        *shown = percentage;
        TARN_LOG_CONT(".");
        if (percentage >= 100) {
            TARN_LOG_CONT("\n");
        }
    }
    return true;
}

namespace {

// Adds the time from its creation to its end to the accumulator.
struct tarn_scoped_timer {
    explicit tarn_scoped_timer(int64_t & acc) : acc(acc), start(nabla_time_us()) {}
    // Runs on every way out of the scope, exceptions included, so the accumulator must still exist
    // at that moment.
    ~tarn_scoped_timer() { acc += nabla_time_us() - start; }
    tarn_scoped_timer(const tarn_scoped_timer &) = delete;
    tarn_scoped_timer & operator=(const tarn_scoped_timer &) = delete;

    // A reference to the caller's counter, so the elapsed time lands there directly. Copying is
    // disabled because a second timer would add the same span twice.
    int64_t & acc;
    const int64_t start;
};

}   // namespace

// Runs the load stages in order: loader, model object, devices, hyperparameters, vocabulary,
// statistics, tensors. Status 0 comes with the model, -1 stands for an error and -2 for
// load_tensors returning false. Errors thrown as std::exception end in the catch block at the
// bottom and do not reach the caller.
tarn_load_status tarn_model_load(struct nabf_context * metadata, tarn_tensor_data_callback set_tensor_data,
                                 void * set_tensor_data_ud, const std::string & path,
                                 const std::vector<std::string> & splits, FILE * file,
                                 const tarn_model_params & params) {
    const char * tag = "tarn_model_load";
    tarn_load_status result;
    try {
        tarn_model_loader ml(metadata, set_tensor_data, set_tensor_data_ud, path, splits, file, params.load_mode,
                             params.check_tensors, params.no_alloc, params.load_nextn, params.kv_overrides,
                             params.tensor_buft_overrides);
        ml.lazy_reads.mode = params.lazy_mode;
        ml.print_info();

        tarn_model_ptr model = tarn_model_create_for_loader(ml, params);
        // Devices are settled before anything is read into the model, so a bad device choice fails
        // early. The reason has been logged where it was found, which is why this path adds no
        // message.
        if (!tarn_prepare_model_devices(params, *model)) {
            result.status = -1;
            return result;
        }
        if (dynamic_cast<tarn_model_base *>(model.get()) == nullptr) {
            NABLA_ABORT("fatal error: model does not implement tarn_model_base");
        }

        // The counter must be zero before the timer takes its reference, since the timer adds to
        // it. The timer is declared after the model and so is destroyed before it when a stage
        // fails. On success the model object has moved into the result and is still alive when the
        // timer writes its time.
        model->t_load_us = 0;
        tarn_scoped_timer timer(model->t_load_us);
        model->t_start_us = timer.start;

        model->hparams.vocab_only = params.vocab_only;
        // The inner try blocks only put the name of the failed stage in front of the message. The
        // rethrown error goes to the outer handler, which logs it once and returns -1.
        try {
            model->load_hparams(ml);
        } catch (const std::exception & e) {
            throw std::runtime_error(std::string("error loading model hyperparameters: ") + e.what());
        }
        if (model->arch == LLM_ARCH_CLIP) {
            throw std::runtime_error("CLIP cannot be used as main model, use it with --mmproj instead");
        }
        try {
            model->load_vocab(ml);
        } catch (const std::exception & e) {
            throw std::runtime_error(std::string("error loading model vocabulary: ") + e.what());
        }
        model->load_stats(ml);
        model->print_info();

        // With vocab_only the model is returned complete up to its statistics but without tensors.
        // This is also why tarn_model_load_from_file_impl accepts such a load when no backend is
        // registered.
        if (params.vocab_only) {
            TARN_LOG_INFO("%s: vocab only - skipping tensors\n", tag);
            result.status = 0;
            result.model = std::move(model);
            return result;
        }
        if (!model->load_tensors(ml)) {
            // the model goes with its timer at the end of this scope
            result.status = -2;
            return result;
        }
        result.status = 0;
        result.model = std::move(model);
        return result;
    } catch (const std::exception & e) {
        TARN_LOG_ERROR("%s: error loading model: %s\n", tag, e.what());
        result.status = -1;
        result.model.reset();
        return result;
    }
}

// Common path of the public load functions: checks the source and the backends, supplies a
// progress callback and turns the status into a pointer or null. params is taken by value, so the
// callback set here does not show up in the caller's struct.
struct tarn_model * tarn_model_load_from_file_impl(struct nabf_context * metadata,
                                                   tarn_tensor_data_callback set_tensor_data, void * set_tensor_data_ud,
                                                   const std::string & path, const std::vector<std::string> & splits,
                                                   tarn_model_params params, size_t n_backend_regs) {
    const char * tag = "tarn_model_load_from_file_impl";
    if (metadata == nullptr && path.empty()) {
        TARN_LOG_ERROR("%s: exactly one out metadata, path_model, and file must be defined\n", tag);
        return nullptr;
    }
    nabla_time_init();
    if (!params.vocab_only && n_backend_regs == 0) {
        TARN_LOG_ERROR(
            "%s: no backends are loaded. hint: use nabla_backend_load() or nabla_backend_load_all() to load a "
            "backend before calling this function\n",
            tag);
        return nullptr;
    }
    // Lives on this stack frame, which is enough because the load below finishes before the
    // function returns. It is handed over only together with the default callback; a caller's own
    // callback keeps its own user data.
    unsigned percentage = 0;
    if (params.progress_callback == nullptr) {
        params.progress_callback = tarn_default_progress_callback;
        params.progress_callback_user_data = &percentage;
    }
    tarn_load_status st = tarn_model_load(metadata, set_tensor_data, set_tensor_data_ud, path, splits, nullptr, params);
    // Only 0, -1 and -2 are expected. A positive status would pass both tests below and be treated
    // as a success, so it stops here.
    NABLA_ASSERT(st.status <= 0);
    if (st.status == -1) {
        TARN_LOG_ERROR("%s: failed to load model\n", tag);
        return nullptr;
    }
    if (st.status == -2) {
        TARN_LOG_INFO("%s: cancelled model load\n", tag);
        return nullptr;
    }
    // Ownership leaves the smart pointer here, and from now on the caller has to free the model.
    return st.model.release();
}

struct tarn_model * tarn_model_load_from_file(const char * path_model, struct tarn_model_params params) {
    // A null path becomes an empty one, which the shared function rejects with a log message
    // because no metadata is given either. Building a std::string straight from null would be
    // undefined.
    const std::string path = path_model != nullptr ? path_model : "";
    return tarn_model_load_from_file_impl(nullptr, nullptr, nullptr, path, {}, params, nabla_backend_reg_count());
}

struct tarn_model * tarn_model_load_from_splits(const char ** paths, size_t n_paths, struct tarn_model_params params) {
    if (n_paths == 0) {
        TARN_LOG_ERROR("%s: list of splits is empty\n", "tarn_model_load_from_splits");
        return nullptr;
    }
    std::vector<std::string> splits;
    splits.reserve(n_paths);
    for (size_t i = 0; i < n_paths; i++) {
        // A null entry keeps its place as an empty string, so the positions of the other splits do
        // not shift. If the first entry is null or empty, the load is refused, as splits.front()
        // doubles as the main path.
        splits.emplace_back(paths[i] != nullptr ? paths[i] : "");
    }
    return tarn_model_load_from_file_impl(nullptr, nullptr, nullptr, splits.front(), splits, params,
                                          nabla_backend_reg_count());
}

// Loads from metadata already in memory, with an empty path, which the shared function allows when
// metadata is set. The two settings below are written into the caller's params and remain changed
// after the call.
struct tarn_model * tarn_model_init_from_metadata(struct nabf_context * metadata,
                                                  tarn_tensor_data_callback set_tensor_data, void * set_tensor_data_ud,
                                                  struct tarn_model_params * params) {
    NABLA_ASSERT(metadata != nullptr);
    // Tensor data comes from the callback: nothing to map and nothing to repack.
    params->load_mode = TARN_LOAD_MODE_NONE;
    params->use_extra_bufts = false;
    return tarn_model_load_from_file_impl(metadata, set_tensor_data, set_tensor_data_ud, "", {}, *params,
                                          nabla_backend_reg_count());
}

// ---- device choice ----

namespace {

const char * dev_id_text(const char * id) { return id != nullptr ? id : "unknown id"; }

// Gives an empty string for a device without a registry, so the strcmp against "RPC" always has
// valid text.
const char * dev_reg_name(nabla_backend_dev_t dev) {
    nabla_backend_reg_t reg = nabla_backend_dev_backend_reg(dev);
    return reg != nullptr ? nabla_backend_reg_name(reg) : "";
}

void add_meta_device(tarn_model & model, std::vector<nabla_backend_dev_t> & devs) {
    // The meta device gets the address of model.split_ud, and split_ud points back at the model.
    // The model must therefore stay at the same address for as long as that device can call
    // tarn_meta_get_split_state.
    model.split_ud.n_devices = devs.size();
    model.split_ud.model = &model;
    nabla_backend_dev_t meta =
        nabla_backend_meta_device(devs.data(), devs.size(), tarn_meta_get_split_state, &model.split_ud);
    // The flag is true for the meta device; plain devices are stored with false.
    model.devices.push_back({true, meta});
}

}   // namespace

// Collects the registered devices in registry order and leaves the choice to the overload below.
// That overload takes the list as an argument, so it can also be run on a list built by the
// caller.
bool tarn_prepare_model_devices(const tarn_model_params & params, tarn_model & model) {
    std::vector<nabla_backend_dev_t> registered;
    for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
        registered.push_back(nabla_backend_dev_get(i));
    }
    return tarn_prepare_model_devices(params, model, registered);
}

// Fills model.devices in one of three ways: from the caller's list, as one meta device for tensor
// splitting, or by picking among the registered devices. Later steps index into the list, so its
// order matters. An empty list is a valid result except in tensor mode, which needs a device to
// build on.
bool tarn_prepare_model_devices(const tarn_model_params & params, tarn_model & model,
                                const std::vector<nabla_backend_dev_t> & registered) {
    const char * tag = "tarn_prepare_model_devices";
    const bool split_tensor = params.split_mode == TARN_SPLIT_MODE_TENSOR;
    if (params.devices != nullptr) {
        if (split_tensor) {
            std::vector<nabla_backend_dev_t> devs;
            // The caller's array ends with a null entry, not with a count. Its devices are taken
            // as given, without the type and duplicate checks that the automatic choice applies.
            for (nabla_backend_dev_t * d = params.devices; *d != nullptr; d++) {
                devs.push_back(*d);
            }
            if (devs.empty()) {
                TARN_LOG_ERROR("%s: TARN_SPLIT_MODE_TENSOR needs >= 1 devices\n", tag);
                return false;
            }
            TARN_LOG_INFO("%s: creating a Meta device with %zu devices\n", tag, devs.size());
            for (size_t i = 0; i < devs.size(); i++) {
                TARN_LOG_INFO("%s: - device %zu: %s\n", tag, i, nabla_backend_dev_name(devs[i]));
            }
            add_meta_device(model, devs);
        } else {
            for (nabla_backend_dev_t * d = params.devices; *d != nullptr; d++) {
                model.devices.push_back({false, *d});
            }
        }
    } else if (split_tensor) {
        std::vector<nabla_backend_dev_t> devs;
        for (nabla_backend_dev_t dev : registered) {
            // Compares buffer types and not device types, so it drops any device that works in the
            // plain CPU buffer type, whatever kind it reports.
            if (nabla_backend_dev_buffer_type(dev) == nabla_backend_cpu_buffer_type()) {
                TARN_LOG_INFO("%s: skipping %s (%s) for tensor parallelism\n", tag, nabla_backend_dev_name(dev),
                              nabla_backend_dev_description(dev));
                continue;
            }
            devs.push_back(dev);
        }
        if (devs.empty()) {
            TARN_LOG_ERROR("%s: TARN_SPLIT_MODE_TENSOR needs >= 1 devices\n", tag);
            return false;
        }
        TARN_LOG_INFO("%s: creating a Meta device for tensor parallelism from %zu devices:\n", tag, devs.size());
        for (size_t i = 0; i < devs.size(); i++) {
            TARN_LOG_INFO("%s: - device %zu: %s (%s)\n", tag, i, nabla_backend_dev_name(devs[i]),
                          nabla_backend_dev_description(devs[i]));
        }
        add_meta_device(model, devs);
    } else {
        // Kept in separate lists because the final order is fixed by kind, not by registration:
        // RPC devices first, then GPUs, then integrated GPUs if there is no GPU.
        std::vector<nabla_backend_dev_t> rpc;
        std::vector<nabla_backend_dev_t> gpus;
        std::vector<nabla_backend_dev_t> igpus;
        for (nabla_backend_dev_t dev : registered) {
            switch (nabla_backend_dev_type(dev)) {
                case NABLA_BACKEND_DEVICE_TYPE_CPU:
                case NABLA_BACKEND_DEVICE_TYPE_ACCEL: break;
                case NABLA_BACKEND_DEVICE_TYPE_GPU: {
                    // RPC devices report themselves as GPUs, so the registry name tells them
                    // apart. They skip the duplicate test below, and the break leaves the switch
                    // and goes on to the next device.
                    if (strcmp(dev_reg_name(dev), "RPC") == 0) {
                        rpc.push_back(dev);
                        break;
                    }
                    struct nabla_backend_dev_props props = {};
                    nabla_backend_dev_get_props(dev, &props);
                    nabla_backend_dev_t same = nullptr;
                    const char * same_id = nullptr;
                    // One physical card can be registered by more than one backend. The device id
                    // reveals this, and the first registration wins. Devices without an id are
                    // never taken as duplicates, as there is nothing to compare.
                    for (nabla_backend_dev_t kept : gpus) {
                        struct nabla_backend_dev_props kept_props = {};
                        nabla_backend_dev_get_props(kept, &kept_props);
                        if (props.device_id != nullptr && kept_props.device_id != nullptr &&
                            strcmp(props.device_id, kept_props.device_id) == 0) {
                            same = kept;
                            same_id = props.device_id;
                            break;
                        }
                    }
                    if (same != nullptr) {
                        TARN_LOG_INFO("%s: skipping device %s (%s) with id %s - already using device %s (%s) with the "
                                      "same id\n",
                                      tag, nabla_backend_dev_name(dev), nabla_backend_dev_description(dev),
                                      dev_id_text(same_id), nabla_backend_dev_name(same),
                                      nabla_backend_dev_description(same));
                        break;
                    }
                    gpus.push_back(dev);
                    break;
                }
                case NABLA_BACKEND_DEVICE_TYPE_IGPU:
                    // integrated GPUs of one registry only
                    if (igpus.empty() ||
                        nabla_backend_dev_backend_reg(igpus.back()) == nabla_backend_dev_backend_reg(dev)) {
                        igpus.push_back(dev);
                    }
                    break;
                case NABLA_BACKEND_DEVICE_TYPE_META:
                // A meta device is built by this function and is not expected among its inputs, so
                // finding one ends the program.
                default: NABLA_ABORT("fatal error");
            }
        }
        for (nabla_backend_dev_t dev : rpc) {
            model.devices.push_back({false, dev});
        }
        for (nabla_backend_dev_t dev : gpus) {
            model.devices.push_back({false, dev});
        }
        // RPC devices do not count here: one RPC device plus one integrated GPU gives both, while
        // a GPU in the list pushes the integrated one out.
        if (gpus.empty()) {
            for (nabla_backend_dev_t dev : igpus) {
                model.devices.push_back({false, dev});
            }
        }
    }

    // Without splitting one device remains, chosen by its position in the list built above. With
    // two RPC devices and one GPU, main_gpu 2 selects the GPU and 3 is refused. A negative value
    // empties the list, and with an empty list main_gpu is not checked.
    if (params.split_mode == TARN_SPLIT_MODE_NONE && !model.devices.empty()) {
        if (params.main_gpu < 0) {
            model.devices.clear();
        } else if ((size_t) params.main_gpu >= model.devices.size()) {
            TARN_LOG_ERROR("%s: invalid value for main_gpu: %d (available devices: %zu)\n", tag, params.main_gpu,
                           model.devices.size());
            return false;
        } else {
            // Must be a copy: a reference into the vector would dangle after clear().
            const tarn_model_device kept = model.devices[params.main_gpu];
            model.devices.clear();
            model.devices.push_back(kept);
        }
    }

    for (const tarn_model_device & d : model.devices) {
        struct nabla_backend_dev_props props = {};
        nabla_backend_dev_get_props(d.dev, &props);
        // Shifting by 20 divides bytes by 1048576, so 8589934592 free bytes are shown as 8192 MiB.
        TARN_LOG_INFO("%s: using device %s (%s) (%s) - %zu MiB free\n", tag, nabla_backend_dev_name(d.dev),
                      nabla_backend_dev_description(d.dev), dev_id_text(props.device_id), props.memory_free >> 20);
    }
    return true;
}

// ---- library-wide operations ----

void tarn_backend_init(void) {
    nabla_time_init();
    // The first context builds the tensor library's one-time tables.
    struct nabla_init_params ip = {0, nullptr, false};
    struct nabla_context * ctx = nabla_init(ip);
    nabla_free(ctx);
    // Loads the backends only when none is registered, so a program that has registered its own
    // set keeps exactly that set.
    if (nabla_backend_reg_count() == 0) {
        nabla_backend_load_all();
    }
}

// Releases the quantization grids; the registered backends stay registered.
void tarn_backend_free(void) { nabla_quantize_free(); }

void tarn_numa_init(uint32_t numa) {
    // Zero means no NUMA strategy and returns before the CPU backend is needed. Other values
    // require that backend to be registered, or the assertion below stops the program.
    if (numa == 0) {
        return;
    }
    nabla_backend_dev_t dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    NABLA_ASSERT(dev != nullptr && "CPU backend is not loaded");
    nabla_backend_reg_t reg = nabla_backend_dev_backend_reg(dev);
    auto numa_init =
        (nabla_backend_cpu_numa_init_t) nabla_backend_reg_get_proc_address(reg, "nabla_backend_cpu_numa_init");
    // A registry that does not offer the function yields null, and the request is then dropped
    // without a message.
    if (numa_init != nullptr) {
        numa_init((enum nabla_numa_strategy) numa);
    }
}

const char * tarn_print_system_info(void) {
    // Holds the returned text between calls. The pointer stays good until the next call, which
    // rewrites this string, so a caller that needs the text longer must copy it.
    static std::string text;
    text.clear();
    for (size_t i = 0; i < nabla_backend_reg_count(); i++) {
        nabla_backend_reg_t reg = nabla_backend_reg_get(i);
        text += nabla_backend_reg_name(reg);
        text += " : ";
        auto get_features =
            (nabla_backend_get_features_t) nabla_backend_reg_get_proc_address(reg, "nabla_backend_get_features");
        if (get_features != nullptr) {
            // The feature list ends with an entry whose name is null. Each feature adds "name =
            // value | ", so a registry CPU with one feature AVX2 of value 1 reads "CPU : AVX2 = 1
            // | ", and the next registry follows on the same line.
            for (const struct nabla_backend_feature * f = get_features(reg); f->name != nullptr; f++) {
                text += f->name;
                text += " = ";
                text += f->value;
                text += " | ";
            }
        }
    }
    return text.c_str();
}

const char * tarn_load_mode_name(int32_t load_mode) {
    // A new load mode needs a case here, because a value without one aborts instead of giving a
    // fallback name.
    switch (load_mode) {
        case TARN_LOAD_MODE_AUTO: return "auto";
        case TARN_LOAD_MODE_NONE: return "none";
        case TARN_LOAD_MODE_MMAP: return "mmap";
        case TARN_LOAD_MODE_MLOCK: return "mlock";
        case TARN_LOAD_MODE_MMAP_MLOCK: return "mmap+mlock";
        case TARN_LOAD_MODE_DIO: return "dio";
        default: NABLA_ABORT("fatal error");
    }
}

const char * tarn_flash_attn_type_name(int32_t flash_attn_type) {
    switch (flash_attn_type) {
        case TARN_FLASH_ATTN_TYPE_AUTO: return "auto";
        case TARN_FLASH_ATTN_TYPE_DISABLED: return "disabled";
        case TARN_FLASH_ATTN_TYPE_ENABLED: return "enabled";
        default: NABLA_ABORT("fatal error");
    }
}

// A fixed limit, not the number of devices present.
size_t tarn_max_devices(void) { return 16; }

bool tarn_supports_gpu_offload(void) {
    // The question can be asked before tarn_backend_init, so the backends are loaded on demand.
    // The call may thus register devices as a side effect.
    if (nabla_backend_reg_count() == 0) {
        nabla_backend_load_all();
    }
    return nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_GPU) != nullptr ||
           nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_IGPU) != nullptr || tarn_supports_rpc();
}

bool tarn_supports_rpc(void) {
    // Repeats the check of tarn_supports_gpu_offload because this function is also called on its
    // own.
    if (nabla_backend_reg_count() == 0) {
        nabla_backend_load_all();
    }
    return nabla_backend_reg_by_name("RPC") != nullptr;
}

int64_t tarn_time_us(void) { return nabla_time_us(); }

const char * tarn_version_string(void) { return "1.0.0-dev"; }
