// Dry-run measurements per device, the draft model's share, layer placement across devices and
// the fitting of context size, expert cache and offload to free device memory.
#include "fit.h"
#include "speculative/speculative-init.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

// Trace lines carry the info level but the trace threshold, so the step-by-step record of a fit is
// kept apart from its few real info messages.
#define FIT_TRC(...) LOG_TMPL(COMMON_LOG_LEVEL_INFO, LOG_LEVEL_TRACE, __VA_ARGS__)
#define FIT_INF(...) LOG_TMPL(COMMON_LOG_LEVEL_INFO, LOG_LEVEL_INFO, __VA_ARGS__)
#define FIT_WRN(...) LOG_TMPL(COMMON_LOG_LEVEL_WARN, LOG_LEVEL_WARN, __VA_ARGS__)
#define FIT_ERR(...) LOG_TMPL(COMMON_LOG_LEVEL_ERROR, LOG_LEVEL_ERROR, __VA_ARGS__)

namespace {

constexpr int64_t MiB = 1048576;
constexpr const char * TAG = "common_params_fit_impl";
constexpr const char * TAG_EXTRA = "operator ()";
// Upper bound for the block index: common_fit_overflow_pattern prepares this many strings for each
// of its four types and throws at or above it.
constexpr uint32_t MAX_LAYERS = 1000;

// For log lines only, cut toward zero: 1.9 MiB prints as 1. The comparisons with targets are made
// on bytes.
long long mib(int64_t bytes) { return (long long) (bytes / MiB); }

// A function-local static is built at first use, so the setter works whatever order other files
// initialise in. An empty function means the real dry run; a set one takes its place in
// fit_session::measure_raw, for the main and the extra model alike.
common_fit_measure_fn & measure_override() {
    static common_fit_measure_fn fn;
    return fn;
}

// Starts out as common_params_for_draft. Installing an empty function switches the extra model
// off, since common_fit_apply tests it before use.
common_params_for_draft_fn & params_for_draft() {
    static common_params_for_draft_fn fn = common_params_for_draft;
    return fn;
}

// Installs the filtering log callback for its lifetime and puts the previous one back on every exit.
class log_filter_scope {
public:
    // Reads the previous callback before replacing it. The library keeps the address of filter_,
    // so the object must not move while installed, and nested scopes must end in reverse order to
    // put back the right callback.
    explicit log_filter_scope(common_log_level min_level) {
        tarn_log_get(&filter_.saved_cb, &filter_.saved_ud);
        filter_.min_level = min_level;
        tarn_log_set(common_fit_log_callback, &filter_);
    }
    ~log_filter_scope() { tarn_log_set(filter_.saved_cb, filter_.saved_ud); }
    log_filter_scope(const log_filter_scope &) = delete;
    log_filter_scope & operator=(const log_filter_scope &) = delete;

private:
    common_fit_log_filter filter_;
};

// Where a model and a context holder stand side by side, the context is declared second and so
// destroyed first, because it was created from that model and must not outlive it.
struct model_free_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
struct context_free_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using model_holder = std::unique_ptr<tarn_model, model_free_deleter>;
using context_holder = std::unique_ptr<tarn_context, context_free_deleter>;

// A dry-run model and context: sizes only, no tensor data read.
void dry_run_open(const std::vector<std::string> & paths, const tarn_model_params & mparams,
                  const tarn_context_params & cparams, model_holder & model, context_holder & ctx) {
    // Works on a copy, so the caller's parameters keep their load mode. Both failures throw
    // std::runtime_error, which extra_add turns into a warning and common_fit_params into an error
    // status.
    tarn_model_params mp = mparams;
    mp.no_alloc = true;
    mp.load_mode = TARN_LOAD_MODE_NONE;
    model.reset(common_model_load_paths(paths, mp));
    if (!model) {
        throw std::runtime_error("failed to load model");
    }
    ctx.reset(tarn_init_from_model(model.get(), cparams));
    if (!ctx) {
        model.reset();
        throw std::runtime_error("failed to create tarn_context from model");
    }
}

// A draft context that reads a target context reserves its graphs with the outputs it will run
// with: next-n states for a head that reads target layers, and no backend samplers otherwise.
void reserve_draft_context(tarn_model * model, tarn_context * ctx, const tarn_context_params & cparams) {
    const size_t d = tarn_model_n_dflash_target_layers(model);
    char buf[32];
    bool topk = false;
    // A missing key gives a negative length and leaves the flag false. A value of "0" or text that
    // is not a number does too, because strtol then returns 0.
    if (tarn_model_meta_val_str(model, "lilicorr.candidate_topk", buf, sizeof(buf)) >= 0) {
        topk = std::strtol(buf, nullptr, 10) > 0;
    }
    const int32_t sel = tarn_model_selector_top_k(model);
    if (d != 0 && sel <= 0 && !topk) {
        tarn_set_embeddings_nextn(ctx, true, true);
        tarn_sched_reserve(ctx);
        return;
    }
    // Takes off the samplers the context was created with. The reservation has to come after this
    // and after the embeddings switch, as it is sized from the settings in force when it runs.
    for (size_t i = 0; i < cparams.n_samplers; i++) {
        tarn_set_sampler(ctx, cparams.samplers[i].seq_id, nullptr);
    }
    if (d != 0) {
        tarn_set_embeddings_nextn(ctx, true, false);
    }
    tarn_sched_reserve(ctx);
}

}   // namespace

// Less severe messages are lowered to debug level rather than dropped, so the previous callback
// still decides what to show. With a minimum of error, an info line arrives as debug and an error
// line unchanged. Without a previous callback the text goes nowhere.
void common_fit_log_callback(enum nabla_log_level level, const char * text, void * user_data) {
    const auto * f = static_cast<const common_fit_log_filter *>(user_data);
    const enum nabla_log_level out = (int32_t) level < (int32_t) f->min_level ? NABLA_LOG_LEVEL_DEBUG : level;
    if (f->saved_cb != nullptr) {
        f->saved_cb(out, text, f->saved_ud);
    }
}

// Replaces the dry run for later fits; an empty function brings the real one back.
void common_fit_set_measure(common_fit_measure_fn fn) { measure_override() = std::move(fn); }

void common_fit_set_params_for_draft(common_params_for_draft_fn fn) { params_for_draft() = std::move(fn); }

// Row i belongs to devices[i] and one more row at the end to the host, so two GPUs give three
// rows. The output references are filled only on the way to a normal return. A failed load, a
// failed context or a missing CPU backend throws std::runtime_error, and the holders release what
// was opened.
std::vector<common_device_memory_data> common_get_device_memory_data_impl(
    const std::vector<std::string> & paths, const tarn_model_params & mparams, const tarn_context_params & cparams,
    std::vector<nabla_backend_dev_t> & devices, uint32_t & hp_ngl, uint32_t & hp_nex, uint32_t & n_ctx_train,
    uint32_t & n_expert, common_log_level min_level, uint64_t * moe_min) {
    // Declared before the holders and so destroyed after them: what the library logs while freeing
    // the context and the model still passes the filter.
    log_filter_scope filter(min_level);
    model_holder model;
    context_holder ctx;
    dry_run_open(paths, mparams, cparams, model, ctx);
    // target_holder sets ctx_other while a separate draft file is measured against its target.
    // Such a context needs its graphs reserved again with the draft's own outputs before its
    // memory is read.
    if (cparams.ctx_other != nullptr) {
        reserve_draft_context(model.get(), ctx.get(), cparams);
    }

    const size_t nd = tarn_model_n_devices(model.get());
    std::vector<nabla_backend_dev_t> devs(nd);
    for (size_t i = 0; i < nd; i++) {
        devs[i] = tarn_model_get_device(model.get(), (int32_t) i);
    }
    std::vector<common_device_memory_data> rows(nd + 1);
    // Asked twice: a null buffer returns the number of entries, the second call fills them, and
    // the resize keeps just the reported count.
    std::vector<tarn_memory_breakdown_entry> entries(tarn_memory_breakdown_list(ctx.get(), nullptr, 0));
    entries.resize(tarn_memory_breakdown_list(ctx.get(), entries.data(), entries.size()));
    for (const tarn_memory_breakdown_entry & e : entries) {
        common_device_memory_data * row = nullptr;
        // Host buffers go to the last row, whichever backend made them. A device buffer whose
        // device is not in the model's list is counted nowhere.
        if (nabla_backend_buft_is_host(e.buft)) {
            row = &rows[nd];
        } else {
            nabla_backend_dev_t dev = nabla_backend_buft_get_device(e.buft);
            const auto it = std::find(devs.begin(), devs.end(), dev);
            if (dev != nullptr && it != devs.end()) {
                row = &rows[(size_t) (it - devs.begin())];
            }
        }
        if (row != nullptr) {
            row->model += (int64_t) e.model;
            row->context += (int64_t) e.context;
            row->compute += (int64_t) e.compute;
        }
    }

    nabla_backend_dev_t cpu = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) {
        throw std::runtime_error("no CPU backend found");
    }
    {
        size_t free = 0;
        size_t total = 0;
        nabla_backend_dev_memory(cpu, &free, &total);
        rows[nd].free = (int64_t) free;
        rows[nd].total = (int64_t) total;
    }
    for (size_t i = 0; i < nd; i++) {
        size_t free = 0;
        size_t total = 0;
        nabla_backend_dev_memory(devs[i], &free, &total);
        // Two zeros mean that the device gave no figures. A GPU then gets a warning and no free
        // memory to plan with; other kinds of device take the host's figures, which is why the
        // host row has to be filled before this loop.
        if (free == 0 && total == 0) {
            const enum nabla_backend_dev_type type = nabla_backend_dev_type(devs[i]);
            if (type == NABLA_BACKEND_DEVICE_TYPE_GPU || type == NABLA_BACKEND_DEVICE_TYPE_IGPU) {
                FIT_WRN("%s: device %s did not report memory; --fit will not use it\n",
                        "common_get_device_memory_data_impl", nabla_backend_dev_name(devs[i]));
            } else {
                rows[i].free = rows[nd].free;
                rows[i].total = rows[nd].total;
            }
            continue;
        }
        rows[i].free = (int64_t) free;
        rows[i].total = (int64_t) total;
    }
    devices = devs;

    // With load_nextn the next-n layers join the ordinary count and hp_nex is 0; otherwise they
    // are reported apart and common_fit_apply_ngl adds them in one lump. 32 layers and 1 next-n
    // layer give 33 and 0, or 32 and 1.
    hp_ngl = tarn_model_n_layer(model.get());
    if (mparams.load_nextn) {
        hp_ngl += tarn_model_n_layer_nextn(model.get());
        hp_nex = 0;
    } else {
        hp_nex = tarn_model_n_layer_nextn(model.get());
    }
    n_ctx_train = tarn_model_n_ctx_train(model.get());
    n_expert = tarn_model_n_expert(model.get());
    if (moe_min != nullptr) {
        *moe_min = tarn_model_moe_cache_min_size(model.get());
    }
    common_memory_breakdown_print(ctx.get());
    return rows;
}

// Describes a layout as text, which extra_add compares to see whether a draft inside the main file
// must be measured again. Layer count 20 with one override and a split over two devices reads like
// "20|pattern=buffer|12.000000|8.000000". The override list must end in a null pattern, and the
// split must hold a value for each device.
std::string common_fit_config_key(const std::vector<nabla_backend_dev_t> & devices, const tarn_model_params & mparams) {
    std::string key = std::to_string(mparams.n_gpu_layers);
    if (mparams.tensor_buft_overrides != nullptr) {
        for (const tarn_model_tensor_buft_override * o = mparams.tensor_buft_overrides; o->pattern != nullptr; o++) {
            key += "|";
            key += o->pattern;
            key += "=";
            if (o->buft != nullptr) {
                key += nabla_backend_buft_name(o->buft);
            }
        }
    }
    if (mparams.tensor_split != nullptr) {
        for (size_t i = 0; i < devices.size(); i++) {
            char buf[64];
            snprintf(buf, sizeof(buf), "%f", (double) mparams.tensor_split[i]);
            key += "|";
            key += buf;
        }
    }
    return key;
}

// A single dry run with the parameters as given and no fitting. Either output pointer may be null.
// n_ctx is read back from the context, so it also holds the size in use when cparams left it at 0.
// Failures throw std::runtime_error.
std::vector<common_memory_row> common_dry_run_load(const std::vector<std::string> & paths,
                                                   const tarn_model_params & mparams,
                                                   const tarn_context_params & cparams, uint32_t * n_ctx_train,
                                                   uint32_t * n_ctx, common_log_level min_level) {
    log_filter_scope filter(min_level);
    model_holder model;
    context_holder ctx;
    dry_run_open(paths, mparams, cparams, model, ctx);
    if (n_ctx_train != nullptr) {
        *n_ctx_train = tarn_model_n_ctx_train(model.get());
    }
    if (n_ctx != nullptr) {
        *n_ctx = tarn_n_ctx(ctx.get());
    }
    return common_device_memory_rows(ctx.get());
}

// ---- layer placement ----

const char * common_fit_overflow_pattern(uint32_t il, layer_fraction_type type) {
    // Each suffix names the tensors of a block that leave its device, picked by type - 1. The
    // first, for LAYER_FRACTION_ATTN, sends away the whole feed-forward part and keeps attention;
    // the second also keeps up; the third also keeps gate, so that only down leaves; the last
    // sends away expert tensors alone.
    static const char * const suffixes[4] = {
        "\\.ffn_(gate|up|gate_up|down).*",
        "\\.ffn_(gate|gate_up|down).*",
        "\\.ffn_down.*",
        "\\.ffn_(up|down|gate_up|gate)_(ch|)exps",
    };
    if (il >= MAX_LAYERS) {
        throw std::runtime_error("at most " + std::to_string(MAX_LAYERS) + " model layers are supported");
    }
    if (type < LAYER_FRACTION_ATTN || type > LAYER_FRACTION_MOE) {
        NABLA_ABORT("fatal error");
    }
    static std::array<std::vector<std::string>, 4> texts;
    static std::once_flag once;
    // Built once even when several threads ask at the same time, and kept in static storage,
    // because override lists store the bare c_str() pointers after the call has returned. The
    // escaped dot behind the index keeps the pattern for block 1 from matching block 12.
    std::call_once(once, [] {
        for (size_t t = 0; t < 4; t++) {
            texts[t].reserve(MAX_LAYERS);
            for (uint32_t i = 0; i < MAX_LAYERS; i++) {
                texts[t].push_back("blk\\." + std::to_string(i) + suffixes[t]);
            }
        }
    });
    return texts[(size_t) type - 1][il].c_str();
}

namespace {

// One entry that covers the experts of every block, used where all of them go to host memory. A
// string literal lasts for the whole program, so the override list may keep the pointer.
const char * all_experts_pattern() {
    static const char * const text = "blk\\.\\d+\\.ffn_(up|down|gate_up|gate)_(ch|)exps";
    return text;
}

// The memory of an extra (draft) model measured once per context size and configuration.
struct extra_cache {
    bool valid = false;
    std::vector<common_device_memory_data> rows;
    uint32_t n_ctx = 0;
    // The layout text for an extra model inside the main file; empty for a separate file, which is
    // measured with parameters of its own.
    std::string key;
};

// The main model's target model and context a separate draft file reads from while it is measured.
class target_holder {
public:
    // Changes the caller's draft parameters for as long as the object lives, so it has to stay
    // alive until the draft is measured. The copy in saved_ is taken before the first change.
    target_holder(tarn_context_params & draft_cparams, const std::vector<std::string> & paths,
                  const tarn_model_params & main_mparams, const tarn_context_params & main_cparams,
                  bool backend_samplers, common_log_level min_level) :
        draft_(draft_cparams),
        saved_(draft_cparams) {
        {
            log_filter_scope filter(min_level);
            tarn_model_params mp = main_mparams;
            mp.no_alloc = true;
            mp.load_mode = TARN_LOAD_MODE_NONE;
            model_.reset(common_model_load_paths(paths, mp));
            if (model_) {
                ctx_.reset(tarn_init_from_model(model_.get(), main_cparams));
            }
        }
        // A target that did not open leaves the draft parameters as they were, and the draft is
        // then measured without it.
        if (!ctx_) {
            return;
        }
        draft_.ctx_other = ctx_.get();
        // Adds one chain with top-k 10 per sequence when the caller set no samplers, so the
        // measurement includes samplers attached to the context. The pointer into configs_ is
        // taken only after the last push_back, because growing the vector later would leave it
        // dangling.
        if (backend_samplers && draft_.n_samplers == 0) {
            const uint32_t n_seq = std::max<uint32_t>(1, draft_.n_seq_max);
            tarn_sampler_chain_params sp = {};
            sp.no_perf = true;
            for (uint32_t s = 0; s < n_seq; s++) {
                tarn_sampler * chain = tarn_sampler_chain_init(sp);
                tarn_sampler_chain_add(chain, tarn_sampler_init_top_k(10));
                chains_.push_back(chain);
                configs_.push_back({(tarn_seq_id) s, chain});
            }
            draft_.samplers = configs_.data();
            draft_.n_samplers = configs_.size();
        }
    }
    // The parameters are restored first, so they no longer point at the chains, the list or the
    // context when those go away. The context is then freed ahead of the model it was made from.
    ~target_holder() {
        draft_ = saved_;
        for (tarn_sampler * c : chains_) {
            tarn_sampler_free(c);
        }
        ctx_.reset();
        model_.reset();
    }
    target_holder(const target_holder &) = delete;
    target_holder & operator=(const target_holder &) = delete;

private:
    tarn_context_params & draft_;
    tarn_context_params saved_;
    model_holder model_;
    context_holder ctx_;
    std::vector<tarn_sampler *> chains_;
    std::vector<tarn_sampler_seq_config> configs_;
};

// Everything one call of the fitting keeps between its measurements.
struct fit_session {
    // These members are filled by position in common_params_fit_impl, so their order matters.
    // caller_mparams refers to the parameters being fitted, not to a copy, and shows what the fit
    // has written to them so far.
    const std::vector<std::string> & paths;
    const tarn_model_params & caller_mparams;
    common_fit_extra_model * extra;
    common_log_level min_level;
    // Rewritten by each measure() along with the counts below. The order of this list gives the
    // index used by the rows, targets, margins and layer counts.
    std::vector<nabla_backend_dev_t> devices;
    uint32_t hp_ngl = 0;
    uint32_t hp_nex = 0;
    uint32_t n_ctx_train = 0;
    uint32_t n_expert = 0;
    extra_cache cache;

    // An installed replacement stands in for the dry run of both models; it is not given
    // min_level.
    std::vector<common_device_memory_data> measure_raw(const std::vector<std::string> & p, const tarn_model_params & mp,
                                                       const tarn_context_params & cp,
                                                       std::vector<nabla_backend_dev_t> & devs, uint32_t & ngl,
                                                       uint32_t & nex, uint32_t & ctx_train, uint32_t & nexp,
                                                       uint64_t * moe_min) const {
        if (measure_override()) {
            return measure_override()(p, mp, cp, devs, ngl, nex, ctx_train, nexp, moe_min);
        }
        return common_get_device_memory_data_impl(p, mp, cp, devs, ngl, nex, ctx_train, nexp, min_level, moe_min);
    }

    // The returned rows hold the main and the extra model together, so each comparison with a
    // target covers both. measure_raw has to run first, because it fills the device list that
    // extra_add maps onto.
    std::vector<common_device_memory_data> measure(const tarn_model_params & mp, const tarn_context_params & cp,
                                                   uint64_t * moe_min = nullptr) {
        std::vector<common_device_memory_data> rows =
            measure_raw(paths, mp, cp, devices, hp_ngl, hp_nex, n_ctx_train, n_expert, moe_min);
        extra_add(rows, mp, cp);
        return rows;
    }

    void extra_add(std::vector<common_device_memory_data> & rows, const tarn_model_params & mp,
                   const tarn_context_params & cp) {
        if (extra == nullptr) {
            return;
        }
        const size_t nd = devices.size();
        const std::string key = extra->shares_main_file ? common_fit_config_key(devices, mp) : std::string();
        // A separate draft file has an empty key, so the many layout trials at one context size
        // measure it just once. A draft inside the main file is measured again whenever the layout
        // changes.
        if (!(cache.valid && cache.n_ctx == cp.n_ctx && cache.key == key)) {
            extra->cparams->n_ctx = cp.n_ctx;
            FIT_TRC("%s: getting device memory data for the extra model at a context size of %u:\n", TAG_EXTRA,
                    cp.n_ctx);
            // Stored as valid with fresh rows before the attempt. If the measurement fails, later
            // calls with the same size and key add those empty rows instead of trying and warning
            // again.
            cache.valid = true;
            cache.rows.assign(nd + 1, common_device_memory_data());
            cache.n_ctx = cp.n_ctx;
            cache.key = key;
            // Declared outside the branch so that the target stays open while measure_raw runs. It
            // ends with this block, on the early return as well, and puts the draft parameters
            // back.
            std::unique_ptr<target_holder> holder;
            if (!extra->shares_main_file) {
                holder = std::make_unique<target_holder>(*extra->cparams, paths, caller_mparams, cp,
                                                         extra->backend_samplers, min_level);
            }
            std::vector<nabla_backend_dev_t> ddevs;
            uint32_t ngl = 0;
            uint32_t nex = 0;
            uint32_t ctx_train = 0;
            uint32_t nexp = 0;
            std::vector<common_device_memory_data> drows;
            try {
                drows = measure_raw(extra->paths, extra->shares_main_file ? mp : *extra->mparams, *extra->cparams,
                                    ddevs, ngl, nex, ctx_train, nexp, nullptr);
            } catch (const std::runtime_error & e) {
                FIT_WRN("%s: failed to measure the memory of the extra model, fitting without it: %s\n", TAG_EXTRA,
                        e.what());
                return;
            }
            // The host is the last row in both results, so it is copied directly; its index can
            // differ between the two, as the models may use different numbers of devices.
            if (!drows.empty()) {
                common_device_memory_data & host = cache.rows[nd];
                host.model = drows.back().model;
                host.context = drows.back().context;
                host.compute = drows.back().compute;
            }
            // Matched by device handle, not by index, since the extra model may list its devices
            // in another order. A device that the main model does not use has no row and is
            // skipped.
            for (size_t i = 0; i < ddevs.size() && i + 1 < drows.size(); i++) {
                const auto it = std::find(devices.begin(), devices.end(), ddevs[i]);
                if (it == devices.end()) {
                    continue;
                }
                common_device_memory_data & r = cache.rows[(size_t) (it - devices.begin())];
                r.model += drows[i].model;
                r.context += drows[i].context;
                r.compute += drows[i].compute;
            }
            // The main model's rows already contain these weights, so only context and compute
            // memory is added. Otherwise a file of 10 GiB would count as 20.
            if (extra->shares_main_file) {
                for (common_device_memory_data & r : cache.rows) {
                    r.model = 0;
                }
            }
        }
        for (size_t i = 0; i < rows.size() && i < cache.rows.size(); i++) {
            rows[i].model += cache.rows[i].model;
            rows[i].context += cache.rows[i].context;
            rows[i].compute += cache.rows[i].compute;
        }
    }
};

}   // namespace

// Turns the counts per device into library parameters. The layers given to devices are the last
// ones of the model, where hp_ngl blocks are followed by one output layer. With hp_ngl 32 and
// counts of 10 and 10, il0 is 32 - 20 + 1 = 13: device 0 takes blocks 13 to 22, device 1 takes
// blocks 23 to 31 and the output layer.
void common_fit_apply_ngl(const std::vector<common_fit_ngl> & ngl,
                          const std::vector<nabla_backend_buffer_type_t> & bufts, uint32_t hp_ngl, uint32_t hp_nex,
                          float * split_buf, tarn_model_tensor_buft_override * ovr_buf, size_t max_overrides,
                          tarn_model_params & mp) {
    const size_t nd = ngl.size();
    uint32_t n_gpu_layers = 0;
    for (const common_fit_ngl & n : ngl) {
        n_gpu_layers += n.n_layer;
    }
    // With a single device nothing is written here, so split_buf may be null in that case.
    if (nd > 1) {
        for (size_t j = 0; j < nd; j++) {
            split_buf[j] = (float) ngl[j].n_layer;
        }
    }
    uint32_t il0 = hp_ngl - n_gpu_layers + 1;
    mp.n_gpu_layers = (int32_t) n_gpu_layers;
    // Next-n layers go along as soon as any layer is on a device, and the last device that holds
    // layers carries them in the split. With no layer on a device they are left out too.
    if (hp_nex != 0 && n_gpu_layers > 0) {
        mp.n_gpu_layers += (int32_t) hp_nex;
        if (nd > 1) {
            for (size_t j = nd; j-- > 0;) {
                if (ngl[j].n_layer != 0) {
                    split_buf[j] += (float) hp_nex;
                    break;
                }
            }
        }
    }
    mp.tensor_split = split_buf;
    size_t k = 0;
    nabla_backend_buffer_type_t cpu = nabla_backend_cpu_buffer_type();
    for (size_t j = 0; j < nd; j++) {
        // The overflowing layers are the last n_part of a device's share. In the example above,
        // n_part 3 on device 0 moves il0 from 13 by 7 to 20, gives blocks 20 to 22 an override and
        // leaves il0 at 23, where device 1 begins.
        il0 += ngl[j].n_layer - ngl[j].n_part;
        for (uint32_t il = il0; il < il0 + ngl[j].n_part; il++) {
            // One slot stays free for the closing null entry. The list is closed before throwing
            // as well, so the buffer can still be walked afterwards.
            if (k + 1 >= max_overrides) {
                ovr_buf[k] = {nullptr, nullptr};
                mp.tensor_buft_overrides = ovr_buf;
                throw common_params_fit_exception("tarn_max_tensor_buft_overrides() == " +
                                                  std::to_string(max_overrides) + " is insufficient for model");
            }
            // Only the first overflowing layer uses the chosen fraction and target buffer. Those
            // after it keep their dense tensors on the device and send just the experts to host
            // memory.
            const bool first = il == il0;
            ovr_buf[k] = {common_fit_overflow_pattern(il, first ? ngl[j].overflow_type : LAYER_FRACTION_MOE),
                          first ? bufts[j] : cpu};
            k++;
        }
        il0 += ngl[j].n_part;
    }
    ovr_buf[k] = {nullptr, nullptr};
    mp.tensor_buft_overrides = ovr_buf;
}

namespace {

// Where the layers go, and the state the placement search writes through.
struct placement {
    fit_session & s;
    const tarn_model_params & caller_mparams;
    const tarn_context_params & cparams;
    float * split_buf;
    tarn_model_tensor_buft_override * ovr_buf;
    size_t max_overrides;
    size_t nd;

    void apply(const std::vector<common_fit_ngl> & ngl, const std::vector<nabla_backend_buffer_type_t> & bufts,
               tarn_model_params & mp) const {
        common_fit_apply_ngl(ngl, bufts, s.hp_ngl, s.hp_nex, split_buf, ovr_buf, max_overrides, mp);
    }

    // Measures one trial layout on a copy of the parameters. The split and override buffers are
    // shared between trials, though, and keep the latest one, whether it was accepted or not; for
    // this reason distribute_layers has to apply its final choice again.
    std::vector<int64_t> memory_for_layers(const std::vector<common_fit_ngl> & ngl,
                                           const std::vector<nabla_backend_buffer_type_t> & bufts) {
        tarn_model_params mp = caller_mparams;
        apply(ngl, bufts, mp);
        const std::vector<common_device_memory_data> rows = s.measure(mp, cparams);
        FIT_TRC("%s: memory for test allocation by device:\n", TAG);
        std::vector<int64_t> used(nd);
        for (size_t j = 0; j < nd; j++) {
            used[j] = rows[j].used();
            FIT_TRC("%s: id=%zu, n_layer=%2u, n_part=%2u, overflow_type=%d, mem=%6lld MiB\n", TAG, j, ngl[j].n_layer,
                    ngl[j].n_part, (int) ngl[j].overflow_type, (long long) ((uint64_t) used[j] / (uint64_t) MiB));
        }
        return used;
    }
};

// The next step of an interpolating search, or 0 when the search should stop: the lower candidate
// already misses the target (no larger one can meet it), or nothing is left between the two.
uint32_t search_step(int64_t target, int64_t mem, int64_t mem_high, uint32_t delta) {
    if (delta <= 1 || target < mem) {
        return 0;
    }
    uint32_t step;
    if (mem_high <= mem) {
        // equal (or inverted) measurements give no slope: halve the interval instead
        step = delta / 2;
    } else {
        // Follows a straight line between the two measurements: target 10, lower 4, upper 16 and
        // delta 12 give 6 * 12 / 12 = 6 layers. Multiplying before dividing keeps the fraction
        // that a whole-number slope would lose.
        const int64_t q = (target - mem) * (int64_t) delta / (mem_high - mem);
        step = q > (int64_t) UINT32_MAX ? UINT32_MAX : (uint32_t) q;
    }
    // A step of 0 would measure the lower layout again without end, and a step of delta the upper
    // one. Held between 1 and delta - 1, each step makes the interval smaller, so the search
    // finishes.
    if (step == 0) {
        step = 1;
    }
    if (step > delta - 1) {
        step = delta - 1;
    }
    return step;
}

// Works in two passes. The first goes from the last device to the first and gives each as many of
// the remaining layers as its target allows; in a MoE model their experts stay in host memory. The
// second, for a MoE model with memory to spare, goes from the front and turns these dense-only
// layers into full ones, drawing on the devices behind. Both hold a lower layout and one that is
// too large, and close the gap with search_step. Each trial costs a dry run.
void distribute_layers(placement & pl, const std::vector<int64_t> & targets, int64_t dense_surplus,
                       const std::vector<std::string> & labels, const std::vector<int64_t> & free_init,
                       tarn_model_params & mparams) {
    fit_session & s = pl.s;
    const size_t nd = pl.nd;
    const uint32_t hp_ngl = s.hp_ngl;
    const bool moe = s.n_expert > 0;
    nabla_backend_buffer_type_t cpu = nabla_backend_cpu_buffer_type();

    std::vector<common_fit_ngl> ngl(nd);
    std::vector<nabla_backend_buffer_type_t> bufts(nd, cpu);

    FIT_TRC(moe ? "%s: filling dense-only layers back-to-front:\n" : "%s: filling dense layers back-to-front:\n", TAG);
    // The empty layout gives the lower measurement from which the first search starts.
    std::vector<int64_t> mem = pl.memory_for_layers(ngl, bufts);
    for (size_t d = nd; d-- > 0;) {
        uint32_t later = 0;
        for (size_t j = d + 1; j < nd; j++) {
            later += ngl[j].n_layer;
        }
        // One more than hp_ngl, since the output layer counts too. With hp_ngl 32 and 20 layers on
        // later devices, 13 remain; at 0 the later devices have taken everything.
        const uint32_t N = hp_ngl + 1 - later;
        if (N != 0) {
            std::vector<common_fit_ngl> high = ngl;
            high[d].n_layer = N;
            if (moe) {
                // The layers start out as dense-only, except for the output layer, which has no
                // experts to send away and sits on the last device: 33 layers there give n_part
                // 32.
                high[d].n_part = d < nd - 1 ? N : N - 1;
            }
            std::vector<int64_t> mem_high = pl.memory_for_layers(high, bufts);
            if (mem_high[d] <= targets[d]) {
                ngl = high;
                mem = mem_high;
                FIT_TRC("%s: set ngl_per_device[%d].n_layer=%u\n", TAG, (int) d, ngl[d].n_layer);
            } else {
                uint32_t delta = high[d].n_layer - ngl[d].n_layer;
                FIT_TRC("%s: start filling device %u, delta=%u\n", TAG, (unsigned) d, delta);
                while (delta > 1) {
                    // 0 also comes back when the lower layout itself is over the target. The
                    // device then keeps that layout, as adding layers cannot help.
                    const uint32_t step = search_step(targets[d], mem[d], mem_high[d], delta);
                    if (step == 0) {
                        break;
                    }
                    std::vector<common_fit_ngl> test = ngl;
                    test[d].n_layer += step;
                    if (moe) {
                        const bool last_unsplit = d == nd - 1 && ngl[d].n_part == 0;
                        test[d].n_part += last_unsplit ? step - 1 : step;
                    }
                    std::vector<int64_t> mem_test = pl.memory_for_layers(test, bufts);
                    // A trial that is too large becomes the new upper end, one that fits the new
                    // lower end, so ngl and mem describe the same layout at all times.
                    if (mem_test[d] > targets[d]) {
                        high = test;
                        mem_high = mem_test;
                        FIT_TRC("%s: set ngl_per_device_high[%d].n_layer=%u\n", TAG, (int) d, high[d].n_layer);
                    } else {
                        ngl = test;
                        mem = mem_test;
                        FIT_TRC("%s: set ngl_per_device[%d].n_layer=%u\n", TAG, (int) d, ngl[d].n_layer);
                    }
                    delta = high[d].n_layer - ngl[d].n_layer;
                }
            }
        }
        FIT_TRC("%s:   - %s: %2u layers, %6lld MiB used, %6lld MiB free\n", TAG, labels[d].c_str(), ngl[d].n_layer,
                mib(mem[d]), mib(free_init[d] - mem[d]));
    }

    if (moe && dense_surplus > 0) {
        FIT_TRC("%s: converting dense-only layers to full layers and filling them front-to-back with overflow to next "
                "device/system memory:\n",
                TAG);
        // Finds the first device of the unbroken run at the back that holds layers. If the last
        // device holds none, the value stays nd and the loop below does not run.
        size_t id_dense_start = nd;
        for (size_t j = nd; j-- > 0;) {
            if (ngl[j].n_layer == 0) {
                break;
            }
            id_dense_start = j;
        }
        // id_dense_start is the device from which dense-only layers are taken next. L does not
        // pass it, because only devices at or behind L can give layers.
        for (size_t L = 0; id_dense_start < nd && L <= id_dense_start; L++) {
            std::vector<common_fit_ngl> high = ngl;
            // Builds the upper end by moving the whole dense run to device L as full layers,
            // leaving only the output layer on the last device. Counts of (13, n_part 13) and (20,
            // n_part 19) become (32, 0) and (1, 0). Where j equals L the two changes to n_layer
            // cancel, and only n_part drops.
            for (size_t j = id_dense_start; j < nd; j++) {
                const uint32_t move = high[j].n_layer - (j == nd - 1 && high[j].n_layer > 0 ? 1 : 0);
                high[L].n_layer += move;
                high[j].n_layer -= move;
                high[j].n_part = 0;
            }
            size_t id_dense_start_high = nd - 1;
            std::vector<int64_t> mem_high = pl.memory_for_layers(high, bufts);
            if (mem_high[L] <= targets[L]) {
                ngl = high;
                mem = mem_high;
                id_dense_start = nd - 1;
                FIT_TRC("%s: set ngl_per_device[%zu].(n_layer, n_part)=(%u, %u), id_dense_start=%zu\n", TAG, L,
                        ngl[L].n_layer, ngl[L].n_part, id_dense_start);
            } else {
                // The search counts full layers, because a layer converted in place on device L
                // changes n_part while n_layer stays the same.
                auto full = [](const common_fit_ngl & n) { return n.n_layer - n.n_part; };
                uint32_t delta = full(high[L]) - full(ngl[L]);
                while (delta > 1) {
                    const uint32_t step = search_step(targets[L], mem[L], mem_high[L], delta);
                    if (step == 0) {
                        break;
                    }
                    std::vector<common_fit_ngl> test = ngl;
                    uint32_t moved = 0;
                    size_t j_stop = nd;
                    // Takes the layers from the front of the dense run and empties one device's
                    // dense-only share before going on. A step of 5 over shares of 3 and 19 takes
                    // 3 and 2 and stops at the second device. If no share is left, j_stop stays
                    // nd.
                    for (size_t j = id_dense_start; j < nd; j++) {
                        const uint32_t m = std::min(test[j].n_part, step - moved);
                        test[j].n_layer -= m;
                        test[j].n_part -= m;
                        test[L].n_layer += m;
                        moved += m;
                        if (test[j].n_part > 0) {
                            j_stop = j;
                            break;
                        }
                    }
                    std::vector<int64_t> mem_test = pl.memory_for_layers(test, bufts);
                    if (mem_test[L] > targets[L]) {
                        high = test;
                        mem_high = mem_test;
                        id_dense_start_high = j_stop;
                        FIT_TRC("%s: set ngl_per_device_high[%zu].(n_layer, n_part)=(%u, %u), "
                                "id_dense_start_high=%zu\n",
                                TAG, L, high[L].n_layer, high[L].n_part, id_dense_start_high);
                    } else {
                        ngl = test;
                        mem = mem_test;
                        id_dense_start = j_stop;
                        FIT_TRC("%s: set ngl_per_device[%zu].(n_layer, n_part)=(%u, %u), id_dense_start=%zu\n", TAG, L,
                                ngl[L].n_layer, ngl[L].n_part, id_dense_start);
                    }
                    const uint32_t fh = full(high[L]);
                    const uint32_t fl = full(ngl[L]);
                    // The counts are unsigned, so they are compared before subtracting; 0 ends the
                    // loop.
                    delta = fh > fl ? fh - fl : 0;
                }
            }

            // one more layer, partly: only a dense-only layer of the dense-start device can be taken
            const bool last = L == nd - 1;
            if (id_dense_start < nd && ngl[id_dense_start].n_part > 0 &&
                ngl[id_dense_start].n_layer > (last ? 1u : 0u)) {
                // Moves one dense-only layer to device L as an overflowing one.
                // common_fit_apply_ngl gives the overflow type and the buffer to the first such
                // layer only, so this trial splits a single layer.
                std::vector<common_fit_ngl> test = ngl;
                test[id_dense_start].n_layer -= 1;
                test[id_dense_start].n_part -= 1;
                test[L].n_layer += 1;
                test[L].n_part += 1;
                // Once the giving device has no dense-only layer left, the next one takes over.
                const size_t dense_start_test = test[id_dense_start].n_part == 0 ? id_dense_start + 1 : id_dense_start;
                test[L].overflow_type = LAYER_FRACTION_UP;
                std::vector<nabla_backend_buffer_type_t> bufts_test = bufts;
                // Tensors that overflow go to the next device, or to host memory when L is the
                // last one. The check below therefore looks at both devices, since a layer that
                // suits L could push L + 1 over its target.
                if (!last) {
                    bufts_test[L] = nabla_backend_dev_buffer_type(s.devices[L + 1]);
                }
                auto fits = [&](const std::vector<int64_t> & m) {
                    return m[L] < targets[L] && (last || m[L + 1] < targets[L + 1]);
                };
                FIT_TRC("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_UP\n", TAG);
                std::vector<int64_t> mem_test = pl.memory_for_layers(test, bufts_test);
                // Starts with UP, the middle choice. If it fits, GATE is tried, which keeps more
                // on the device, and UP stays when GATE is too large. If UP does not fit, ATTN is
                // tried, which keeps the least. When that fails too, the layer remains where it
                // was.
                if (fits(mem_test)) {
                    ngl = test;
                    bufts = bufts_test;
                    mem = mem_test;
                    id_dense_start = dense_start_test;
                    FIT_TRC("%s: set ngl_per_device[%zu].(n_layer, n_part, overflow_type)=(%u, %u, UP), "
                            "id_dense_start=%zu\n",
                            TAG, L, ngl[L].n_layer, ngl[L].n_part, id_dense_start);
                    test[L].overflow_type = LAYER_FRACTION_GATE;
                    FIT_TRC("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_GATE\n", TAG);
                    mem_test = pl.memory_for_layers(test, bufts_test);
                    if (fits(mem_test)) {
                        ngl = test;
                        mem = mem_test;
                        FIT_TRC("%s: set ngl_per_device[%zu].(n_layer, n_part, overflow_type)=(%u, %u, GATE), "
                                "id_dense_start=%zu\n",
                                TAG, L, ngl[L].n_layer, ngl[L].n_part, id_dense_start);
                    }
                } else {
                    test[L].overflow_type = LAYER_FRACTION_ATTN;
                    FIT_TRC("%s: trying to fit one extra layer with overflow_type=LAYER_FRACTION_ATTN\n", TAG);
                    mem_test = pl.memory_for_layers(test, bufts_test);
                    if (fits(mem_test)) {
                        ngl = test;
                        bufts = bufts_test;
                        mem = mem_test;
                        id_dense_start = dense_start_test;
                        FIT_TRC("%s: set ngl_per_device[%zu].(n_layer, n_part, overflow_type)=(%u, %u, ATTN), "
                                "id_dense_start=%zu\n",
                                TAG, L, ngl[L].n_layer, ngl[L].n_part, id_dense_start);
                    }
                }
            }
            FIT_TRC("%s:   - %s: %2u layers (%2u overflowing), %6lld MiB used, %6lld MiB free\n", TAG,
                    labels[L].c_str(), ngl[L].n_layer, ngl[L].n_part, mib(mem[L]), mib(free_init[L] - mem[L]));
        }
        for (size_t j = id_dense_start + 1; j < nd; j++) {
            FIT_TRC("%s:   - %s: %2u layers (%2u overflowing), %6lld MiB used, %6lld MiB free\n", TAG,
                    labels[j].c_str(), ngl[j].n_layer, ngl[j].n_part, mib(mem[j]), mib(free_init[j] - mem[j]));
        }
    }
    // Writes the chosen layout over whatever trial the shared buffers held last, this time into
    // the caller's parameters.
    pl.apply(ngl, bufts, mparams);
}

}   // namespace

// Tries the mildest change first: none when the margins are met, then a smaller context if its
// size was left open, then a MoE cache if requested, and last moving layers off the devices. It
// writes straight into the caller's parameters and buffers and returns as soon as one step is
// enough. common_params_fit_exception means that this setup cannot be fitted; changes made before
// it, such as a context cut to the minimum, stay in place.
void common_params_fit_impl(const std::vector<std::string> & paths, tarn_model_params & mparams,
                            tarn_context_params & cparams, float * tensor_split_buf,
                            tarn_model_tensor_buft_override * overrides_buf, const uint64_t * margins,
                            uint32_t n_ctx_min, common_fit_extra_model * extra, bool moe_cache_auto,
                            common_log_level min_level) {
    if (mparams.split_mode == TARN_SPLIT_MODE_TENSOR) {
        throw common_params_fit_exception("tarn_params_fit is not implemented for SPLIT_MODE_TENSOR, abort");
    }
    const int32_t default_ngl = tarn_model_default_params().n_gpu_layers;
    // Without a unified cache, n_ctx is the total over all sequences: 4 sequences of 8192 need
    // 32768. A unified cache is shared and counts once. The flag below remembers that the size was
    // open, because n_ctx is overwritten soon after.
    const uint32_t sequences = cparams.kv_unified ? 1 : std::max<uint32_t>(1, cparams.n_seq_max);
    const bool ctx_unset = cparams.n_ctx == 0;

    fit_session s{paths, mparams, extra, min_level, {}, 0, 0, 0, 0, {}};
    FIT_TRC("%s: getting device memory data for initial parameters:\n", TAG);
    uint64_t moe_min = 0;
    std::vector<common_device_memory_data> init = s.measure(mparams, cparams);
    const size_t nd = s.devices.size();

    // Multiplied in 64 bits and capped, as the product can exceed the 32 bits of n_ctx.
    const uint32_t n_ctx_default = (uint32_t) std::min<uint64_t>((uint64_t) sequences * s.n_ctx_train, UINT32_MAX);
    const uint32_t n_ctx_min_total = (uint32_t) std::min<uint64_t>((uint64_t) sequences * n_ctx_min, UINT32_MAX);
    if (ctx_unset) {
        cparams.n_ctx = n_ctx_default;
        // The first measurement ran with n_ctx 0. With several sequences it is repeated at the
        // explicit total, so that the later comparison starts from the memory that this total
        // needs.
        if (sequences > 1) {
            FIT_TRC("%s: context size unset and KV cache not unified -> using %u for %u sequences:\n", TAG,
                    n_ctx_default, sequences);
            init = s.measure(mparams, cparams);
        }
    }
    if (moe_cache_auto && (s.n_expert == 0 || nd != 1)) {
        FIT_WRN("%s: --moe-cache-mib auto needs a MoE model on a single GPU, not using a MoE cache\n", TAG);
        moe_cache_auto = false;
    }
    // Has at least one entry, because without devices margin[0] applies to host memory. The
    // caller's array needs as many values.
    std::vector<int64_t> margin(std::max<size_t>(nd, 1));
    for (size_t i = 0; i < margin.size(); i++) {
        margin[i] = (int64_t) margins[i];
    }
    std::vector<std::string> labels(nd);
    size_t label_width = 0;
    for (size_t i = 0; i < nd; i++) {
        labels[i] = std::string(nabla_backend_dev_name(s.devices[i])) + " (" +
                    nabla_backend_dev_description(s.devices[i]) + ")";
        label_width = std::max(label_width, labels[i].size());
    }
    for (std::string & l : labels) {
        l.resize(label_width, ' ');
    }

    // projection with the initial parameters
    int64_t sum_used = 0;
    int64_t sum_free = 0;
    int64_t sum_free_after = 0;
    int64_t sum_model = 0;
    int64_t sum_margin = 0;
    int64_t host_free_after = 0;
    std::vector<int64_t> free_init(nd);
    // Without devices the projection is held against the host's total memory, not against what is
    // free now.
    if (nd == 0) {
        const common_device_memory_data & h = init.back();
        sum_used = h.used();
        host_free_after = h.total - sum_used;
        FIT_TRC("%s: projected to use %lld MiB of host memory vs. %lld MiB of total host memory\n", TAG, mib(sum_used),
                mib(h.total));
        if (host_free_after >= margin[0]) {
            FIT_TRC("%s: will leave %lld >= %lld MiB of system memory, no changes needed\n", TAG, mib(host_free_after),
                    mib(margin[0]));
            return;
        }
    } else {
        if (nd > 1) {
            FIT_TRC("%s: projected memory use with initial parameters [MiB]:\n", TAG);
        }
        bool all_fit = true;
        for (size_t i = 0; i < nd; i++) {
            const int64_t used = init[i].used();
            const int64_t free_after = init[i].free - used;
            free_init[i] = init[i].free;
            if (nd > 1) {
                FIT_TRC("%s:   - %s: %6lld total, %6lld used, %6lld free vs. target of %6lld\n", TAG, labels[i].c_str(),
                        mib(init[i].total), mib(used), mib(free_after), mib(margin[i]));
            }
            sum_used += used;
            sum_free += init[i].free;
            sum_free_after += free_after;
            sum_model += init[i].model;
            sum_margin += margin[i];
            // Each device has to meet its own margin here; room on one does not make up for
            // another.
            all_fit = all_fit && free_after >= margin[i];
        }
        FIT_TRC("%s: projected to use %lld MiB of device memory vs. %lld MiB of free device memory\n", TAG,
                mib(sum_used), mib(sum_free));
        if (nd == 1 && all_fit) {
            FIT_TRC("%s: will leave %lld >= %lld MiB of free device memory, no changes needed\n", TAG,
                    mib(sum_free_after), mib(margin[0]));
            return;
        }
        if (nd > 1 && all_fit) {
            FIT_TRC("%s: targets for free memory can be met on all devices, no changes needed\n", TAG);
            return;
        }
    }

    // context reduction
    const int64_t surplus = nd == 0 ? host_free_after - margin[0] : sum_free_after - sum_margin;
    // Decided on the sum over all devices. With 6 and -1 GiB left and margins of 1 GiB each, the
    // sum is 5 - 2 = 3: the context stays as it is, and moving layers between the devices is
    // enough.
    if (surplus < 0) {
        const int64_t deficit = -surplus;
        if (nd > 1) {
            FIT_TRC("%s: cannot meet free memory targets on all devices, need to use %lld MiB less in total\n", TAG,
                    mib(deficit));
        } else {
            FIT_TRC("%s: cannot meet free memory target of %lld MiB, need to reduce device memory by %lld MiB\n", TAG,
                    mib(margin[0]), mib(deficit));
        }
        if (!ctx_unset) {
            FIT_TRC("%s: context size set by user to %u -> no change\n", TAG, cparams.n_ctx);
        } else if (n_ctx_min_total >= n_ctx_default) {
            if (n_ctx_min == UINT32_MAX) {
                FIT_TRC("%s: user has requested full context size of %u -> no change\n", TAG, n_ctx_default);
            } else {
                FIT_TRC("%s: default model context size is %u which is <= the min. context size of %u -> no "
                        "change\n",
                        TAG, n_ctx_default, n_ctx_min_total);
            }
        } else {
            int64_t budget = nd == 0 ? init.back().total - margin[0] : sum_free - sum_margin;
            if (nd > 1) {
                // A negative layer count becomes a huge unsigned value, so the minimum below picks
                // hp_ngl.
                const uint32_t ngl_u = (uint32_t) mparams.n_gpu_layers;
                const uint32_t div = std::min(s.hp_ngl, ngl_u);
                // no layer to spread: no whole-layer granularity to reserve for
                if (div > 0) {
                    // Whole layers rarely fill a device exactly, so some room is held back: (nd +
                    // 1) / 2 average layers, or a third of that for MoE models, whose layers can
                    // be split. Two devices at 600 MiB per layer reserve 900 MiB, or 300 with
                    // experts.
                    const int64_t per_layer = sum_model / (int64_t) div;
                    const uint64_t reserve = (uint64_t) per_layer * (uint64_t) (nd + 1) / (s.n_expert > 0 ? 6u : 2u);
                    budget -= (int64_t) reserve;
                }
            }
            // Gives the second point for the interpolation. If even this size needs too much, it
            // stays in force and the layers have to move as well.
            cparams.n_ctx = n_ctx_min_total;
            const std::vector<common_device_memory_data> at_min = s.measure(mparams, cparams);
            int64_t used_min = 0;
            if (nd == 0) {
                used_min = at_min.back().used();
            } else {
                for (size_t i = 0; i < nd; i++) {
                    used_min += at_min[i].used();
                }
            }
            const int64_t saved = sum_used - used_min;
            const int64_t ctx_span = (int64_t) n_ctx_default - (int64_t) n_ctx_min_total;
            if (budget > used_min && saved > 0) {
                // Assumes that memory grows evenly with the context. With a default of 32768, a
                // minimum of 4096, a budget of 8 GiB, 6 GiB used at the minimum and 7 GiB saved, 2
                // * 28672 / 7 = 8192 tokens are added, which makes 12288.
                const int64_t add = (budget - used_min) * ctx_span / saved;
                uint64_t n_ctx = (uint64_t) n_ctx_min_total + (uint64_t) std::min<int64_t>(add, ctx_span);
                // Rounds down to 256 tokens per sequence, 1024 in all for four of them. The result
                // can then fall below the requested minimum, so that is enforced afterwards.
                const uint64_t gran = (uint64_t) sequences * 256;
                n_ctx -= n_ctx % gran;
                n_ctx = std::max<uint64_t>(n_ctx, n_ctx_min_total);
                cparams.n_ctx = (uint32_t) n_ctx;
                FIT_TRC("%s: context size reduced from %u to %u -> need %lld MiB less memory in total\n", TAG,
                        n_ctx_default, cparams.n_ctx,
                        mib((int64_t) (n_ctx_default - cparams.n_ctx) * (saved / ctx_span)));
                // A single memory pool is settled by its total. With several devices the layers
                // still have to be spread so that each one stays within its own margin.
                if (nd <= 1) {
                    FIT_TRC("%s: entire model can be fit by reducing context\n", TAG);
                    return;
                }
                FIT_TRC("%s: entire model should be fit across devices by reducing context\n", TAG);
            } else {
                FIT_TRC("%s: context size reduced from %u to %u -> need %lld MiB less memory in total\n", TAG,
                        n_ctx_default, n_ctx_min_total, mib(saved));
            }
        }
        if (nd == 0) {
            throw common_params_fit_exception("was unable to fit model into system memory by reducing context, abort");
        }
    }

    // checks before the layer distribution
    if (mparams.n_gpu_layers != default_ngl) {
        throw common_params_fit_exception("n_gpu_layers already set by user to " +
                                          std::to_string(mparams.n_gpu_layers) + ", abort");
    }
    // At least one device exists from here on, as the host-only case has returned or thrown. The
    // checks make sure that the fields the distribution is about to write were left unset, so a
    // user's own placement is not overwritten.
    if (nd > 1) {
        if (tensor_split_buf == nullptr) {
            throw common_params_fit_exception("did not provide a buffer to write the tensor_split to, abort");
        }
        if (mparams.tensor_split != nullptr) {
            for (size_t i = 0; i < nd; i++) {
                if (mparams.tensor_split[i] != 0.0f || std::isnan(mparams.tensor_split[i])) {
                    throw common_params_fit_exception("model_params::tensor_split already set by user, abort");
                }
            }
        }
        if (mparams.split_mode == TARN_SPLIT_MODE_ROW) {
            throw common_params_fit_exception(
                "changing weight allocation for TARN_SPLIT_MODE_ROW not implemented, abort");
        }
    }
    if (overrides_buf == nullptr) {
        throw common_params_fit_exception("did not provide buffer to set tensor_buft_overrides, abort");
    }
    // A first entry with neither pattern nor buffer counts as unset, since common_fit_apply fills
    // its list up with such entries.
    if (mparams.tensor_buft_overrides != nullptr &&
        (mparams.tensor_buft_overrides[0].pattern != nullptr || mparams.tensor_buft_overrides[0].buft != nullptr)) {
        throw common_params_fit_exception("model_params::tensor_buft_overrides already set by user, abort");
    }
    const size_t max_overrides = tarn_max_tensor_buft_overrides();

    int64_t dense_surplus = 0;
    int64_t dense_used_0 = 0;
    int64_t dense_model_0 = 0;
    if (s.n_expert > 0) {
        // Measures the model with all experts in host memory. The surplus summed below tells
        // whether device memory is left for experts, and so whether a cache or the second pass of
        // distribute_layers is worth trying.
        overrides_buf[0] = {all_experts_pattern(), nabla_backend_cpu_buffer_type()};
        overrides_buf[1] = {nullptr, nullptr};
        mparams.tensor_buft_overrides = overrides_buf;
        FIT_TRC("%s: getting device memory data with all MoE tensors moved to system memory:\n", TAG);
        const std::vector<common_device_memory_data> dense =
            s.measure(mparams, cparams, moe_cache_auto ? &moe_min : nullptr);
        if (nd > 0) {
            dense_used_0 = dense[0].used();
            dense_model_0 = dense[0].model;
        }
        for (size_t i = 0; i < nd; i++) {
            dense_surplus += dense[i].free - margin[i] - dense[i].used();
        }
        if (dense_surplus > 0) {
            FIT_TRC("%s: with only dense weights in device memory there is a total surplus of %lld MiB\n", TAG,
                    mib(dense_surplus));
        } else {
            FIT_TRC("%s: with only dense weights in device memory there is still a total deficit of %lld MiB\n", TAG,
                    mib(-dense_surplus));
        }
        // Empties the list but leaves the pointer set, so the parameters have no overrides in
        // effect.
        overrides_buf[0] = {nullptr, nullptr};
    }

    if (moe_cache_auto) {
        // The share of the expert weights that fits beside the dense part. With 20 GiB usable, 6
        // used by the dense part and 28 of experts it is 14 / 28 = 0.5, and a cache is tried; with
        // 16 of experts it is 0.875, and the layer split is used instead. No expert weight at all
        // counts as 1.
        const int64_t head_0 = init[0].free - margin[0];
        const int64_t experts_0 = init[0].model - dense_model_0;
        const double share = experts_0 <= 0 ? 1.0 : (double) (head_0 - dense_used_0) / (double) experts_0;
        if (dense_surplus <= 0) {
            FIT_INF("%s: moe cache auto: the dense weights do not fit, not using a MoE cache\n", TAG);
        } else if (share >= 0.8) {
            FIT_INF("%s: moe cache auto: the layer split keeps %.0f%% of the expert weights in device memory, not "
                    "using a MoE cache\n",
                    TAG, share * 100.0);
        } else {
            // undoes the cache and the overrides unless a cache fits
            struct cache_guard {
                tarn_model_params & mp;
                tarn_context_params & cp;
                tarn_model_tensor_buft_override * buf;
                bool armed = true;
                ~cache_guard() {
                    if (armed) {
                        cp.moe_cache_size = 0;
                        buf[0] = {nullptr, nullptr};
                        mp.tensor_buft_overrides = buf;
                    }
                }
            } guard{mparams, cparams, overrides_buf};
            overrides_buf[0] = {all_experts_pattern(), nabla_backend_cpu_buffer_type()};
            overrides_buf[1] = {nullptr, nullptr};
            mparams.tensor_buft_overrides = overrides_buf;
            // Begins with all the memory left beside the dense part, cut to whole MiB.
            int64_t size = (head_0 - dense_used_0) / MiB * MiB;
            const int64_t min2 = 2 * (int64_t) moe_min;
            if (min2 > 0) {
                // Each round measures with the cache in place and takes off the excess, rounded up
                // to whole MiB: 2.5 MiB over removes 3. It gives up after four rounds or once the
                // size is below twice the minimum the model reported.
                for (int attempt = 0; attempt < 4 && size >= min2; attempt++) {
                    cparams.moe_cache_size = (uint64_t) size;
                    FIT_TRC("%s: getting device memory data with a MoE cache of %lld MiB:\n", TAG, mib(size));
                    const std::vector<common_device_memory_data> with_cache = s.measure(mparams, cparams);
                    const int64_t over = with_cache[0].used() - head_0;
                    if (over <= 0) {
                        // Keeps the cache size and the expert override for the caller; the guard
                        // would otherwise undo both on this return.
                        guard.armed = false;
                        FIT_INF("%s: moe cache auto: all routed experts in host RAM, cache %lld MiB (margin %lld "
                                "MiB)\n",
                                TAG, mib(size), mib(margin[0]));
                        return;
                    }
                    size -= (over + MiB - 1) / MiB * MiB;
                }
            }
            FIT_INF("%s: moe cache auto: cache of %lld MiB does not fit or is below the minimum of %lld MiB, not "
                    "using a MoE cache\n",
                    TAG, mib(std::max<int64_t>(size, 0)), mib(min2));
        }
    }

    // The most each device may hold, from its free memory at the first measurement. The search
    // compares these fixed limits with every trial.
    std::vector<int64_t> targets(nd);
    for (size_t i = 0; i < nd; i++) {
        targets[i] = init[i].free - margin[i];
        FIT_TRC("%s: id=%zu, target=%lld MiB\n", TAG, i, mib(targets[i]));
    }
    placement pl{s, mparams, cparams, tensor_split_buf, overrides_buf, max_overrides, nd};
    distribute_layers(pl, targets, s.n_expert > 0 ? dense_surplus : 0, labels, free_init, mparams);
}

// Turns the outcome into a status. A setup that cannot be fitted gives failure, another
// std::runtime_error, such as a failed dry run, gives error, and the narrower type is listed first
// so that it gets its own status. Exceptions of other kinds pass through. The parameters are not
// rolled back in either case.
common_params_fit_status common_fit_params(const std::vector<std::string> & paths, tarn_model_params & mparams,
                                           tarn_context_params & cparams, float * tensor_split_buf,
                                           tarn_model_tensor_buft_override * overrides_buf, const uint64_t * margins,
                                           uint32_t n_ctx_min, common_fit_extra_model * extra, bool moe_cache_auto,
                                           common_log_level min_level) {
    const char * tag = "common_fit_params";
    const int64_t t0 = tarn_time_us();
    common_params_fit_status status = COMMON_PARAMS_FIT_STATUS_SUCCESS;
    try {
        common_params_fit_impl(paths, mparams, cparams, tensor_split_buf, overrides_buf, margins, n_ctx_min, extra,
                               moe_cache_auto, min_level);
        FIT_TRC("%s: successfully fit params to free device memory\n", tag);
    } catch (const common_params_fit_exception & e) {
        FIT_WRN("%s: failed to fit params to free device memory: %s\n", tag, e.what());
        status = COMMON_PARAMS_FIT_STATUS_FAILURE;
    } catch (const std::runtime_error & e) {
        FIT_ERR("%s: encountered an error while trying to fit params to free device memory: %s\n", tag, e.what());
        status = COMMON_PARAMS_FIT_STATUS_ERROR;
    }
    const int64_t t1 = tarn_time_us();
    FIT_TRC("%s: fitting params to free memory took %.2f seconds\n", tag, (double) (t1 - t0) * 1e-6);
    return status;
}

// Lends the record's own split array and override list to the fit as buffers, so mparams can point
// into the record afterwards, and the record has to outlive it. The returned status is not used: a
// failed fit is logged, and the caller goes on with the parameters as they stand.
void common_fit_apply(common_params & params, tarn_model_params & mparams, tarn_context_params & cparams) {
    if (!params.fit) {
        return;
    }
    CMN_TRC("fitting params to device memory ...\n");
    CMN_TRC("(for bugs during this step try to reproduce them with -fit off, or provide --verbose logs if the bug "
            "only occurs with -fit on)\n");

    const common_model_source & dsrc = params.speculative.draft.model;
    const std::string & named_by = !dsrc.hf_repo.empty()       ? dsrc.hf_repo
                                   : !dsrc.docker_repo.empty() ? dsrc.docker_repo
                                                               : dsrc.path;
    const bool draft_named = !named_by.empty();
    const bool draft_mtp = std::find(params.speculative.types.begin(), params.speculative.types.end(),
                                     COMMON_SPECULATIVE_TYPE_DRAFT_MTP) != params.speculative.types.end();

    // the override list must hold the whole limit; null entries past the end change nothing
    const size_t max_overrides = tarn_max_tensor_buft_overrides();
    // Growing the list can move it, so whether mparams points into it is noted before the resize
    // and the pointer renewed after. A null pointer stays null, and a list that belongs to someone
    // else is left alone.
    if (params.tensor_buft_overrides.size() < max_overrides) {
        const bool was_ours = mparams.tensor_buft_overrides == nullptr ||
                              mparams.tensor_buft_overrides == params.tensor_buft_overrides.data();
        params.tensor_buft_overrides.resize(max_overrides, tarn_model_tensor_buft_override{nullptr, nullptr});
        if (was_ours && mparams.tensor_buft_overrides != nullptr) {
            mparams.tensor_buft_overrides = params.tensor_buft_overrides.data();
        }
    }
    // one margin per possible device, so a shorter list is never read past its end
    std::vector<uint64_t> margins = params.fit_target;
    const uint64_t last_margin = margins.empty() ? 0 : margins.back();
    // Missing margins repeat the last one: a single value of 1024 with room for four devices
    // becomes 1024 four times. An empty list gives zeros.
    if (margins.size() < std::max<size_t>(1, tarn_max_devices())) {
        margins.resize(std::max<size_t>(1, tarn_max_devices()), last_margin);
    }

    // Declared at this level because extra stores their addresses and mparams_dft points into
    // params_dft; they have to live until common_fit_params returns.
    common_params params_dft;
    tarn_model_params mparams_dft = {};
    tarn_context_params cparams_dft = {};
    common_fit_extra_model extra;
    const bool with_extra = (draft_named || draft_mtp) && params_for_draft();
    if (with_extra) {
        params_dft = params_for_draft()(params);
        mparams_dft = common_model_params_from(params_dft);
        cparams_dft = common_context_params_from(params_dft);
        cparams_dft.n_rs_seq = 0;
        if (draft_mtp) {
            cparams_dft.ctx_type = TARN_CONTEXT_TYPE_MTP;
        }
        extra.paths = common_model_file_paths(params_dft.model);
        extra.mparams = &mparams_dft;
        extra.cparams = &cparams_dft;
        // MTP drafting without a source of its own uses layers of the main file. extra_add then
        // measures with the main model's parameters and leaves the weights out.
        extra.shares_main_file = !draft_named;
        extra.backend_samplers = true;
    }
    common_fit_params(common_model_file_paths(params.model), mparams, cparams, params.tensor_split,
                      params.tensor_buft_overrides.data(), margins.data(), (uint32_t) params.fit_ctx,
                      with_extra ? &extra : nullptr, params.moe_cache_auto,
                      params.verbosity >= 5 ? COMMON_LOG_LEVEL_DEBUG : COMMON_LOG_LEVEL_ERROR);
}

// Measures memory at two sizes: the context the fit arrived at, and the smallest one it would have
// accepted. A failed dry run throws to the caller, as nothing is caught here, whereas a failed fit
// is only logged.
common_memory_measurement common_params_measure_memory(common_params & params) {
    const common_log_level min_level = params.verbosity < 5 ? COMMON_LOG_LEVEL_ERROR : COMMON_LOG_LEVEL_DEBUG;
    const std::vector<std::string> paths = common_model_file_paths(params.model);
    tarn_model_params mp_b = common_model_params_from(params);
    tarn_context_params cp_b = common_context_params_from(params);
    common_fit_apply(params, mp_b, cp_b);
    // Built after the fit, which can move the record's override list and write to it, so pointers
    // taken earlier could be stale. The context size here is still the record's own, because the
    // fit changed only cp_b.
    tarn_model_params mp_a = common_model_params_from(params);
    tarn_context_params cp_a = common_context_params_from(params);

    common_memory_measurement m;
    m.rows_max = common_dry_run_load(paths, mp_b, cp_b, &m.n_ctx_train, &m.n_ctx_max, min_level);
    uint32_t c = cp_a.n_ctx;
    if (c == 0 && params.fit) {
        // An open size is replaced by the smaller of training context and requested minimum, per
        // sequence: 8192 and 4096 with two separate sequences give 8192 in total.
        const uint64_t seqs = cp_a.kv_unified ? 1 : std::max<uint32_t>(1, cp_a.n_seq_max);
        c = (uint32_t) std::min<uint64_t>((uint64_t) m.n_ctx_train * seqs, (uint64_t) params.fit_ctx * seqs);
    }
    // The second dry run is made only when the lower size is known and really smaller; otherwise
    // both ends of the range are the same.
    if (c != 0 && c < m.n_ctx_max) {
        cp_a.n_ctx = c;
        m.rows_min = common_dry_run_load(paths, mp_a, cp_a, nullptr, &m.n_ctx_min, min_level);
    } else {
        m.n_ctx_min = m.n_ctx_max;
        m.rows_min = m.rows_max;
    }
    return m;
}
