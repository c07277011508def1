// Fitting load and context parameters to free device memory on fake devices whose memory use is
// projected by a synthetic model of layers, experts, KV cache and compute buffers: the decision
// table of the fit, the expert cache search, the draft model's share, and the layer placement.
#include "abort-capture.h"
#include "common-log-file.h"
#include "fake-accel.h"
#include "runtime/fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>

using namespace tarn_test;

namespace {

constexpr int64_t MiB = 1048576;
constexpr uint32_t DRAFT_UBATCH = 7;   // marks the draft's context parameters for the fake measurement

// Sizes of a model whose memory use the fake measurement computes from the load and context
// parameters the way a dry run would: layers are offloaded from the last one (the output layer
// counts as one), spread by the tensor split, and overrides move single tensors.
struct synth_model {
    uint32_t n_layer = 8;
    uint32_t n_expert = 0;
    uint32_t n_ctx_train = 32768;
    int64_t attn = 40 * MiB;    // per layer
    int64_t ffn = 30 * MiB;     // each dense feed-forward tensor (gate, up, down)
    int64_t router = 1 * MiB;   // expert layers: the router
    int64_t exps = 200 * MiB;   // expert layers: each expert tensor (gate, up, down)
    int64_t output = 50 * MiB;
    int64_t embd = 50 * MiB;
    int64_t kv_per_token = 4096;   // per layer
    int64_t compute = 100 * MiB;   // per device holding layers
    int64_t host_compute = 10 * MiB;
    int64_t host_total = 65536 * MiB;
    uint64_t moe_min = 0;
    int64_t cache_extra = 0;   // what an expert cache costs beyond its budget
    int64_t cache_floor = 0;   // the least an expert cache costs

    // the draft (its context parameters carry DRAFT_UBATCH): a file of its own or next-n layers of the main file
    int64_t draft_model = 0;
    int64_t draft_kv_per_token = 0;
    int64_t draft_compute = 0;
    bool draft_fails = false;
};

// One weight of the synthetic model. The name matters as much as the size, because override
// patterns are matched against it.
struct tensor_info {
    std::string name;
    int64_t size;
};

// Lists the weights of block il under names that the fit's override patterns are meant to match.
// An expert block replaces the three dense feed-forward tensors with a router and three expert
// tensors. With the default sizes a dense block weighs 40 + 3 * 30 = 130 MiB; an expert block
// weighs 41 + 3 * 200 = 641 MiB, of which 41 MiB stay when its experts are moved away. The router
// is named ffn_gate_inp, so a pattern that asks for an "exps" ending leaves it in place.
std::vector<tensor_info> layer_tensors(const synth_model & m, uint32_t il) {
    const std::string p = "blk." + std::to_string(il) + ".";
    if (m.n_expert > 0) {
        return {{p + "attn_q.weight", m.attn},
                {p + "ffn_gate_inp.weight", m.router},
                {p + "ffn_gate_exps.weight", m.exps},
                {p + "ffn_up_exps.weight", m.exps},
                {p + "ffn_down_exps.weight", m.exps}};
    }
    return {{p + "attn_q.weight", m.attn},
            {p + "ffn_gate.weight", m.ffn},
            {p + "ffn_up.weight", m.ffn},
            {p + "ffn_down.weight", m.ffn}};
}

// Owns the fake devices and answers the fit's measurements from the synthetic model. The
// constructor installs the measurement callback and the destructor removes it. Tests may change m
// after construction, since each measurement reads it afresh. The counters show how many
// measurements a fit cost, with main and draft model counted apart.
class synth_devices {
public:
    synth_model m;
    std::vector<std::unique_ptr<fake_accel>> gpus;
    int calls = 0;
    int draft_calls = 0;
    // Measurements without a cache are recorded as 0, so a reader interested in the cache search
    // has to filter those out.
    std::vector<uint64_t> cache_sizes;   // moe_cache_size of every main measurement

    explicit synth_devices(const std::vector<int64_t> & free_mib) {
        for (size_t i = 0; i < free_mib.size(); i++) {
            fake_accel_config c;
            c.name = "FGPU" + std::to_string(i);
            c.description = "NVIDIA Fake " + std::to_string(i);
            c.memory_free = (size_t) (free_mib[i] * MiB);
            c.memory_total = (size_t) ((free_mib[i] + 1000) * MiB);
            gpus.push_back(std::make_unique<fake_accel>(c));
        }
        // The callback captures this, so it must not outlive the object. The destructor takes it
        // out again, and the vector of unique_ptr rules out copies that would leave the callback
        // on another instance.
        common_fit_set_measure([this](const std::vector<std::string> & paths, const tarn_model_params & mp,
                                      const tarn_context_params & cp, std::vector<nabla_backend_dev_t> & devices,
                                      uint32_t & hp_ngl, uint32_t & hp_nex, uint32_t & n_ctx_train, uint32_t & n_expert,
                                      uint64_t * moe_min) {
            devices = devs();
            hp_ngl = m.n_layer;
            hp_nex = 0;
            n_ctx_train = m.n_ctx_train;
            n_expert = m.n_expert;
            // The caller may pass null when it does not want the expert cache minimum.
            if (moe_min != nullptr) {
                *moe_min = m.moe_min;
            }
            // Main and draft measurements arrive through the same callback. The micro-batch size
            // is the only thing told apart here, so a test with a draft must set n_ubatch to
            // DRAFT_UBATCH, or the draft is counted and measured as a main model.
            const bool draft = cp.n_ubatch == DRAFT_UBATCH;
            if (draft) {
                draft_calls++;
                return draft_rows(cp);
            }
            calls++;
            cache_sizes.push_back(cp.moe_cache_size);
            return measure(mp, cp);
        });
    }
    ~synth_devices() { common_fit_set_measure(nullptr); }

    std::vector<nabla_backend_dev_t> devs() const {
        std::vector<nabla_backend_dev_t> d;
        for (const auto & g : gpus) {
            d.push_back(g->device());
        }
        return d;
    }
    size_t nd() const { return gpus.size(); }

private:
    // Mutable because measure() is const yet fills it. A fit measures many times with the same
    // patterns, and building a std::regex for each tensor and each measurement would be slow.
    mutable std::map<std::string, std::regex> regexes_;   // compiled override patterns

public:
    // Charges the whole draft to the first device, or to the host row when there are no devices.
    // The draft's layer settings play no part; only its context size changes the result, with 0
    // standing for the training context.
    std::vector<common_device_memory_data> draft_rows(const tarn_context_params & cp) const {
        if (m.draft_fails) {
            throw std::runtime_error("failed to load model");
        }
        std::vector<common_device_memory_data> rows(nd() + 1);
        common_device_memory_data & r = nd() > 0 ? rows[0] : rows[nd()];
        r.model = m.draft_model;
        r.context = m.draft_kv_per_token * (int64_t) (cp.n_ctx == 0 ? m.n_ctx_train : cp.n_ctx);
        r.compute = m.draft_compute;
        return rows;
    }

    // The memory a dry run with these parameters would report.
    std::vector<common_device_memory_data> measure(const tarn_model_params & mp, const tarn_context_params & cp) const {
        const size_t n = nd();
        std::vector<common_device_memory_data> rows(n + 1);
        for (size_t i = 0; i < n; i++) {
            rows[i].free = (int64_t) gpus[i]->config().memory_free;
            rows[i].total = (int64_t) gpus[i]->config().memory_total;
        }
        rows[n].total = m.host_total;
        rows[n].free = m.host_total;
        const int64_t n_ctx = cp.n_ctx == 0 ? m.n_ctx_train : cp.n_ctx;
        const uint32_t n_all = m.n_layer + 1;
        // Without devices nothing is offloaded. A negative count means all layers, and a larger
        // count than the model has is capped at n_layer + 1, the extra one being the output slot.
        const uint32_t ngl = n == 0 ? 0 : mp.n_gpu_layers < 0 ? n_all : std::min<uint32_t>(mp.n_gpu_layers, n_all);
        // Offloading starts at the end of the model. With 8 blocks and 5 offloaded layers, il0 is
        // 9 - 5 = 4, so blocks 4 to 7 and the output slot 8 leave system memory.
        const uint32_t il0 = n_all - ngl;
        // device of each offloaded layer: consecutive runs by the split proportions
        std::vector<int> layer_dev(n_all, -1);
        std::vector<double> split(n, 1.0);
        double sum = 0.0;
        if (mp.tensor_split != nullptr) {
            for (size_t j = 0; j < n; j++) {
                sum += mp.tensor_split[j];
            }
        }
        // A null split and one that is all zeros both mean equal shares. The zero case must not
        // reach the division by sum below.
        if (sum > 0.0) {
            for (size_t j = 0; j < n; j++) {
                split[j] = mp.tensor_split[j];
            }
        } else {
            sum = (double) n;
        }
        double cum = 0.0;
        uint32_t k = 0;
        for (size_t j = 0; j < n; j++) {
            cum += split[j];
            // Rounding the running total rather than each share keeps the runs gapless, and the
            // last device ends exactly at ngl because cum then equals sum. For 9 layers on two
            // equal devices the first run ends at lround(4.5) = 5, so the devices get 5 and 4. A
            // split of {6, 1} with 7 layers ends at 6 and 7.
            const uint32_t end = (uint32_t) std::lround(cum / sum * ngl);
            for (; k < end && k < ngl; k++) {
                layer_dev[il0 + k] = (int) j;
            }
        }
        std::vector<bool> holds(n, false);
        // Gives the device that a single weight lands on. The override list ends at a null pattern
        // and the first match wins, so the order of entries matters. A buffer type that belongs to
        // none of the fake devices sends the weight to the host, reported as -1.
        auto place = [&](const std::string & name, int dev) {
            if (mp.tensor_buft_overrides != nullptr) {
                for (const tarn_model_tensor_buft_override * o = mp.tensor_buft_overrides; o->pattern != nullptr; o++) {
                    auto it = regexes_.find(o->pattern);
                    if (it == regexes_.end()) {
                        it = regexes_.emplace(o->pattern, std::regex(o->pattern)).first;
                    }
                    if (std::regex_search(name, it->second)) {
                        dev = -1;
                        for (size_t j = 0; j < n; j++) {
                            if (o->buft == gpus[j]->buft()) {
                                dev = (int) j;
                            }
                        }
                        break;
                    }
                }
            }
            return dev;
        };
        auto row_of = [&](int dev) -> common_device_memory_data & { return dev < 0 ? rows[n] : rows[(size_t) dev]; };
        for (uint32_t il = 0; il < m.n_layer; il++) {
            for (const tensor_info & t : layer_tensors(m, il)) {
                row_of(place(t.name, layer_dev[il])).model += t.size;
            }
            // The KV cache follows the layer's device, not its weights: an override that moves
            // tensors away does not move the cache. The same holds for the compute buffer, which a
            // device pays once as soon as a layer is assigned to it.
            row_of(layer_dev[il]).context += m.kv_per_token * n_ctx;
            if (layer_dev[il] >= 0) {
                holds[(size_t) layer_dev[il]] = true;
            }
        }
        // The output layer sits at index n_layer. It has a weight and can make a device pay for
        // compute, but it has no KV cache.
        row_of(place("output.weight", layer_dev[m.n_layer])).model += m.output;
        if (layer_dev[m.n_layer] >= 0) {
            holds[(size_t) layer_dev[m.n_layer]] = true;
        }
        // The token embedding and the host's compute buffer are charged to the host for every
        // configuration, even when all layers are offloaded.
        rows[n].model += m.embd;
        rows[n].compute += m.host_compute;
        for (size_t j = 0; j < n; j++) {
            if (holds[j]) {
                rows[j].compute += m.compute;
            }
        }
        // The cache is charged to the first device. cache_floor and cache_extra make its real cost
        // differ from the requested size, which forces the fit to measure a candidate instead of
        // trusting its own sum.
        if (cp.moe_cache_size > 0 && n > 0) {
            rows[0].context += std::max((int64_t) cp.moe_cache_size, m.cache_floor) + m.cache_extra;
        }
        return rows;
    }
};

// A context size of 0 marks it as unset, which allows the fit to choose one; measure() reads it as
// the training context.
tarn_context_params unset_context() {
    tarn_context_params cp = tarn_context_default_params();
    cp.n_ctx = 0;
    return cp;
}

// Buffers and parameters of one fit.
struct fit_run {
    tarn_model_params mp = tarn_model_default_params();
    tarn_context_params cp = unset_context();
    std::vector<float> split = std::vector<float>(16, 0.0f);
    std::vector<tarn_model_tensor_buft_override> ovr =
        std::vector<tarn_model_tensor_buft_override>(tarn_max_tensor_buft_overrides(), {nullptr, nullptr});
    // Indexed by device, like split. Both have 16 entries, far more than the three devices used at
    // most here.
    std::vector<uint64_t> margins = std::vector<uint64_t>(16, (uint64_t) (512 * MiB));
    uint32_t n_ctx_min = 4096;
    bool moe_cache_auto = false;
    bool null_split = false;
    bool null_ovr = false;
    common_fit_extra_model * extra = nullptr;

    common_params_fit_status run() {
        return common_fit_params({"main.nabf"}, mp, cp, null_split ? nullptr : split.data(),
                                 null_ovr ? nullptr : ovr.data(), margins.data(), n_ctx_min, extra, moe_cache_auto,
                                 COMMON_LOG_LEVEL_ERROR);
    }
};

// Every device keeps its margin under the final parameters.
void expect_margins_kept(const synth_devices & s, const fit_run & f) {
    const auto rows = s.measure(f.mp, f.cp);
    for (size_t i = 0; i < s.nd(); i++) {
        EXPECT_LE(rows[i].used(), rows[i].free - (int64_t) f.margins[i]) << "device " << i;
    }
}

// The layer indices named by the override list; none may appear twice.
std::vector<uint32_t> override_layers(const tarn_model_tensor_buft_override * ovr) {
    std::vector<uint32_t> out;
    for (const tarn_model_tensor_buft_override * o = ovr; o != nullptr && o->pattern != nullptr; o++) {
        unsigned il = 0;
        // In a scanf format the backslash is an ordinary character, so it matches the escaped dot
        // of the pattern text. A pattern for all layers has \d+ in place of the number, fails the
        // conversion and is skipped.
        if (sscanf(o->pattern, "blk\\.%u", &il) == 1) {
            out.push_back(il);
        }
    }
    return out;
}

// One row of the decision table. setup adjusts the model and the inputs before the fit and check
// looks at the outcome afterwards; either may be null.
struct fit_case {
    const char * name;
    std::vector<int64_t> free_mib;
    std::function<void(synth_model &, fit_run &)> setup;
    common_params_fit_status status;
    std::vector<std::string> messages;   // each logged exactly once
    std::function<void(const synth_devices &, const fit_run &)> check;
};

}   // namespace

TEST(FitParams, DecisionTable) {
    const std::string F = "common_params_fit_impl: ";
    const std::string W = "common_fit_params: failed to fit params to free device memory: ";
    auto moe = [](synth_model & m) {
        m.n_expert = 8;
        m.n_layer = 8;
    };
    const std::vector<fit_case> cases = {
        {"fits on one device",
         {4096},
         nullptr,
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "will leave 1882 >= 512 MiB of free device memory, no changes needed\n"},
         [](const synth_devices & s, const fit_run & f) {
             // The projection is 8 * 130 + 50 = 1090 MiB of weights, 8 * 128 = 1024 MiB of KV
             // cache at 32768 tokens and 100 MiB of compute, together 2214 MiB. From 4096 MiB that
             // leaves the 1882 MiB of the message, so one measurement settles it.
             EXPECT_EQ(f.cp.n_ctx, 32768u);   // an unset context becomes the training context
             EXPECT_EQ(f.mp.n_gpu_layers, -1);
             EXPECT_EQ(f.mp.tensor_buft_overrides, nullptr);
             EXPECT_EQ(s.calls, 1);
         }},
        {"fits on two devices",
         {4096, 4096},
         nullptr,
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "targets for free memory can be met on all devices, no changes needed\n"},
         [](const synth_devices &, const fit_run & f) { EXPECT_EQ(f.mp.tensor_split, nullptr); }},
        {"fits in system memory",
         {},
         nullptr,
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "will leave 63362 >= 512 MiB of system memory, no changes needed\n"},
         nullptr},
        {"system memory too small",
         {},
         [](synth_model & m, fit_run &) { m.host_total = 1500 * MiB; },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {F + "context size reduced from 32768 to 4096 -> need 896 MiB less memory in total\n",
          W + "was unable to fit model into system memory by reducing context, abort\n"},
         [](const synth_devices &, const fit_run & f) { EXPECT_EQ(f.cp.n_ctx, 4096u); }},
        {"context reduction on one device",
         {2048},
         nullptr,
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "cannot meet free memory target of 512 MiB, need to reduce device memory by 678 MiB\n",
          F + "context size reduced from 32768 to 11008 -> need 680 MiB less memory in total\n",
          F + "entire model can be fit by reducing context\n"},
         [](const synth_devices & s, const fit_run & f) {
             // The target is 2048 - 512 = 1536 MiB, which 2214 MiB misses by 678. Eight layers
             // cost 32 KiB per token, so 678 MiB are 21696 tokens and 11072 would remain. Rounding
             // down to a multiple of 256 gives 11008, which saves 680 MiB.
             EXPECT_EQ(f.cp.n_ctx, 11008u);
             EXPECT_EQ(f.mp.n_gpu_layers, -1);
             EXPECT_EQ(s.calls, 2);
             expect_margins_kept(s, f);
         }},
        {"context reduction with two sequences",
         {2048},
         [](synth_model &, fit_run & f) { f.cp.n_seq_max = 2; },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "context size unset and KV cache not unified -> using 65536 for 2 sequences:\n"},
         [](const synth_devices & s, const fit_run & f) {
             // Each sequence has its own share of the cache, so the step and the minimum double: 2
             // * 256 = 512 and 2 * 4096 = 8192. The starting size doubles too, to 65536, and costs
             // one measurement more than the single-sequence case.
             EXPECT_EQ(f.cp.n_ctx % 512, 0u);
             EXPECT_GE(f.cp.n_ctx, 8192u);
             EXPECT_EQ(s.calls, 3);
         }},
        {"context reduction on two devices goes on to the distribution",
         {1400, 1400},
         nullptr,
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "cannot meet free memory targets on all devices, need to use 538 MiB less in total\n",
          F + "entire model should be fit across devices by reducing context\n"},
         [](const synth_devices & s, const fit_run & f) {
             // With an equal split both devices pay for compute, so 1090 + 1024 + 200 = 2314 MiB
             // stand against 2 * (1400 - 512) = 1776, a gap of 538. Closing it in total does not
             // mean that each device keeps its own margin, so the layers are still distributed and
             // a split is written.
             EXPECT_EQ(f.cp.n_ctx % 256, 0u);
             EXPECT_GT(f.cp.n_ctx, 4096u);
             EXPECT_LT(f.cp.n_ctx, 32768u);
             EXPECT_EQ(f.mp.tensor_split, f.split.data());
             EXPECT_GE(f.mp.n_gpu_layers, 0);
             expect_margins_kept(s, f);
         }},
        {"four unified sequences",
         {4096},
         [](synth_model &, fit_run & f) {
             // A unified cache is shared by the sequences, so the training context is not
             // multiplied by 4 as it would be by 2 in the two-sequence case above.
             f.cp.n_seq_max = 4;
             f.cp.kv_unified = true;
         },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {},
         [](const synth_devices & s, const fit_run & f) {
             EXPECT_EQ(f.cp.n_ctx, 32768u);
             EXPECT_EQ(s.calls, 1);
         }},
        {"context set by user",
         {2048},
         [](synth_model &, fit_run & f) { f.cp.n_ctx = 32768; },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "context size set by user to 32768 -> no change\n"},
         [](const synth_devices & s, const fit_run & f) {
             EXPECT_EQ(f.cp.n_ctx, 32768u);
             // With the context fixed, only the layer count can give way. All 9 slots, the 8
             // blocks plus the output, would need 2214 MiB against a target of 1536.
             EXPECT_GE(f.mp.n_gpu_layers, 0);
             EXPECT_LT(f.mp.n_gpu_layers, 9);
             expect_margins_kept(s, f);
         }},
        {"full context requested",
         {2048},
         [](synth_model &, fit_run & f) { f.n_ctx_min = 0xFFFFFFFFu; },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "user has requested full context size of 32768 -> no change\n"},
         [](const synth_devices &, const fit_run & f) { EXPECT_EQ(f.cp.n_ctx, 32768u); }},
        {"training context not above the minimum",
         {700},
         [](synth_model & m, fit_run &) { m.n_ctx_train = 4096; },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "default model context size is 4096 which is <= the min. context size of 4096 -> no change\n"},
         nullptr},
        {"layers set by user",
         {1024},
         [](synth_model &, fit_run & f) { f.mp.n_gpu_layers = 5; },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {W + "n_gpu_layers already set by user to 5, abort\n"},
         [](const synth_devices &, const fit_run & f) { EXPECT_EQ(f.cp.n_ctx, 4096u); }},
        {"layers set to 0 by user on two devices",
         {300, 300},
         [](synth_model &, fit_run & f) { f.mp.n_gpu_layers = 0; },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {W + "n_gpu_layers already set by user to 0, abort\n"},
         nullptr},
        {"split set by user",
         {1024, 1024},
         [](synth_model &, fit_run & f) {
             // Everything goes to the second device. Even at 4096 tokens that is 1090 + 128 + 100
             // = 1318 MiB against a target of 512, so the fit needs to move layers and runs into
             // the user's split. The reduced context stays in the parameters although the fit
             // fails.
             f.split[1] = 1.0f;
             f.mp.tensor_split = f.split.data();
         },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {W + "model_params::tensor_split already set by user, abort\n"},
         [](const synth_devices &, const fit_run & f) { EXPECT_EQ(f.cp.n_ctx, 4096u); }},
        {"row split",
         {1024, 1024},
         [](synth_model &, fit_run & f) { f.mp.split_mode = TARN_SPLIT_MODE_ROW; },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {W + "changing weight allocation for TARN_SPLIT_MODE_ROW not implemented, abort\n"},
         [](const synth_devices &, const fit_run & f) { EXPECT_EQ(f.cp.n_ctx, 4096u); }},
        {"no split buffer",
         {1024, 1024},
         [](synth_model &, fit_run & f) {
             // The missing buffer matters only once layers must be redistributed. A context set by
             // the user rules out the reduction step before that.
             f.null_split = true;
             f.cp.n_ctx = 32768;
         },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {W + "did not provide a buffer to write the tensor_split to, abort\n"},
         nullptr},
        {"no override buffer",
         {1024},
         [](synth_model &, fit_run & f) {
             f.null_ovr = true;
             f.cp.n_ctx = 32768;
         },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {W + "did not provide buffer to set tensor_buft_overrides, abort\n"},
         nullptr},
        {"overrides set by user",
         {1024},
         [](synth_model &, fit_run & f) {
             // Setting the pointer in mp is what makes the list count as the user's; ovr alone is
             // just the output buffer.
             f.ovr[0] = {"blk\\.0\\.", nabla_backend_cpu_buffer_type()};
             f.mp.tensor_buft_overrides = f.ovr.data();
         },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {W + "model_params::tensor_buft_overrides already set by user, abort\n"},
         [](const synth_devices &, const fit_run & f) { EXPECT_EQ(f.cp.n_ctx, 4096u); }},
        {"tensor split mode",
         {1024},
         [](synth_model &, fit_run & f) { f.mp.split_mode = TARN_SPLIT_MODE_TENSOR; },
         COMMON_PARAMS_FIT_STATUS_FAILURE,
         {W + "tarn_params_fit is not implemented for SPLIT_MODE_TENSOR, abort\n"},
         [](const synth_devices & s, const fit_run &) { EXPECT_EQ(s.calls, 0); }},
        {"expert cache with a dense model",
         {4096},
         [](synth_model &, fit_run & f) { f.moe_cache_auto = true; },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "--moe-cache-mib auto needs a MoE model on a single GPU, not using a MoE cache\n"},
         nullptr},
        {"expert cache on two devices",
         {4096, 4096},
         [&](synth_model & m, fit_run & f) {
             moe(m);
             f.moe_cache_auto = true;
         },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "--moe-cache-mib auto needs a MoE model on a single GPU, not using a MoE cache\n"},
         [](const synth_devices & s, const fit_run & f) {
             EXPECT_EQ(f.cp.moe_cache_size, 0u);
             expect_margins_kept(s, f);
         }},
        {"expert cache found on the second try",
         {3000},
         [&](synth_model & m, fit_run & f) {
             // Dense weights, KV cache and compute take 8 * 41 + 50 + 256 + 100 = 734 MiB, so 3000
             // - 512 - 734 = 1754 MiB are left for a cache. Measured, that cache costs 175.5 MiB
             // more than its size and overshoots by as much. The next try, 1578.5 cut to whole
             // MiB, gives 1578 and uses 2487.5 of the 2488 MiB allowed.
             moe(m);
             m.moe_min = 100 * MiB;
             m.cache_extra = 175 * MiB + MiB / 2;
             f.moe_cache_auto = true;
             f.cp.n_ctx = 8192;
         },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "with only dense weights in device memory there is a total surplus of 1754 MiB\n",
          F + "getting device memory data with a MoE cache of 1754 MiB:\n",
          F + "getting device memory data with a MoE cache of 1578 MiB:\n",
          F + "moe cache auto: all routed experts in host RAM, cache 1578 MiB (margin 512 MiB)\n"},
         [](const synth_devices & s, const fit_run & f) {
             EXPECT_EQ(f.cp.moe_cache_size, (uint64_t) (1578 * MiB));
             EXPECT_EQ(f.mp.n_gpu_layers, -1);
             ASSERT_NE(f.mp.tensor_buft_overrides, nullptr);
             // A single entry covers every block through \d+, so the list ends right after it. The
             // layer count stays at -1: all layers are offloaded and just their experts remain in
             // system memory.
             EXPECT_STREQ(f.mp.tensor_buft_overrides[0].pattern, "blk\\.\\d+\\.ffn_(up|down|gate_up|gate)_(ch|)exps");
             EXPECT_EQ(f.mp.tensor_buft_overrides[1].pattern, nullptr);
             expect_margins_kept(s, f);
         }},
        {"expert cache search gives up after four tries",
         {3000},
         [&](synth_model & m, fit_run & f) {
             moe(m);
             m.moe_min = 50 * MiB;
             // Any candidate below 2000 MiB costs 2000 MiB, so shrinking the cache never helps and
             // the overshoot stays at 2000 - 1754 = 246 MiB.
             m.cache_floor = 2000 * MiB;
             f.moe_cache_auto = true;
             f.cp.n_ctx = 8192;
         },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "moe cache auto: cache of 770 MiB does not fit or is below the minimum of 100 MiB, not using a MoE "
              "cache\n"},
         [](const synth_devices & s, const fit_run & f) {
             std::vector<uint64_t> tried;
             for (uint64_t c : s.cache_sizes) {
                 if (c != 0) {
                     tried.push_back(c / MiB);
                 }
             }
             // Each try is the previous one less the 246 MiB overshoot. The next value, 1016 - 246
             // = 770, appears in the message but is not measured. Afterwards the cache size has to
             // be back at 0, with the layers placed in the normal way.
             EXPECT_EQ(tried, (std::vector<uint64_t>{1754, 1508, 1262, 1016}));
             EXPECT_EQ(f.cp.moe_cache_size, 0u);
             expect_margins_kept(s, f);
         }},
        {"expert cache below its minimum",
         {3000},
         [&](synth_model & m, fit_run & f) {
             moe(m);
             // The required minimum is twice the reported moe_min, here 2000 MiB, so the surplus
             // of 1754 MiB is too small.
             m.moe_min = 1000 * MiB;
             f.moe_cache_auto = true;
             f.cp.n_ctx = 8192;
         },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "moe cache auto: cache of 1754 MiB does not fit or is below the minimum of 2000 MiB, not using a MoE "
              "cache\n"},
         [](const synth_devices & s, const fit_run & f) {
             EXPECT_EQ(f.cp.moe_cache_size, 0u);
             expect_margins_kept(s, f);
         }},
        {"expert share of exactly 0.8",
         {5086},
         [&](synth_model & m, fit_run & f) {
             // The device can use 5086 - 512 = 4574 MiB. Less the 734 MiB of the dense part, 3840
             // remain for experts that weigh 8 * 600 = 4800 in total, which is exactly 80%. The
             // boundary itself already decides against a cache.
             moe(m);
             f.moe_cache_auto = true;
             f.cp.n_ctx = 8192;
         },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "moe cache auto: the layer split keeps 80% of the expert weights in device memory, not using a MoE "
              "cache\n"},
         [](const synth_devices & s, const fit_run & f) {
             EXPECT_EQ(f.cp.moe_cache_size, 0u);
             expect_margins_kept(s, f);
         }},
        {"dense weights do not fit",
         {1000},
         [&](synth_model & m, fit_run & f) {
             // The dense part needs 734 MiB but only 1000 - 512 = 488 are usable, hence the
             // deficit of 246. The fit then continues with fewer layers on the device and still
             // succeeds.
             moe(m);
             f.moe_cache_auto = true;
             f.cp.n_ctx = 8192;
         },
         COMMON_PARAMS_FIT_STATUS_SUCCESS,
         {F + "with only dense weights in device memory there is still a total deficit of 246 MiB\n",
          F + "moe cache auto: the dense weights do not fit, not using a MoE cache\n"},
         [](const synth_devices & s, const fit_run & f) { expect_margins_kept(s, f); }},
    };
    for (const fit_case & c : cases) {
        SCOPED_TRACE(c.name);
        synth_devices s(c.free_mib);
        fit_run f;
        // setup runs after the devices exist and before the fit. It can still change the model,
        // because measurements read it later, but the free memory is already fixed by the
        // constructor.
        if (c.setup) {
            c.setup(s.m, f);
        }
        common_log_file log(5);
        EXPECT_EQ(f.run(), c.status);
        for (const std::string & msg : c.messages) {
            // The count must be exactly 1, so a message that is missing and one that is logged
            // twice both fail.
            EXPECT_EQ(log.count(msg), 1u) << msg << "\n---\n" << log.text();
        }
        if (c.check) {
            c.check(s, f);
        }
    }
}

TEST(FitParams, FittingOffLeavesEverythingAndLogsNothing) {
    // A device of 100 MiB cannot hold the model, so a fit that ran in spite of the switch would
    // have something to change and would show up in the comparison below.
    synth_devices s({100});
    common_params p;
    p.fit = false;
    tarn_model_params mp = common_model_params_from(p);
    tarn_context_params cp = common_context_params_from(p);
    const tarn_model_params mp0 = mp;
    const tarn_context_params cp0 = cp;
    common_log_file log(5);
    common_fit_apply(p, mp, cp);
    EXPECT_EQ(memcmp(&mp, &mp0, sizeof(mp)), 0);
    EXPECT_EQ(memcmp(&cp, &cp0, sizeof(cp)), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(s.calls, 0);
}

TEST(FitParams, SearchEndsOnADeviceBelowItsMargin) {
    // weightless layers on a device that cannot keep its margin: every candidate measures the
    // same, the lower one already misses the target, and the search ends at once
    synth_devices s({4096, 4096});
    s.m.attn = s.m.ffn = s.m.output = s.m.compute = s.m.embd = 0;
    s.m.kv_per_token = 0;
    s.gpus[0]->config_.memory_free = 0;
    fit_run f;
    f.cp.n_ctx = 4096;
    // The first device has 0 bytes free and a margin of 100 MiB, so even an empty device misses
    // its target. For that reason expect_margins_kept() is not called here. All 9 slots have to
    // end up on the second device.
    f.margins[0] = 100 * MiB;
    common_log_file log(0);
    EXPECT_EQ(f.run(), COMMON_PARAMS_FIT_STATUS_SUCCESS);
    EXPECT_EQ(f.split[0], 0.0f);
    EXPECT_EQ(f.split[1], 9.0f);
    EXPECT_LE(s.calls, 6);
}

TEST(FitParams, PlacementKeepsMarginsOverSeededDevices) {
    // The seed is fixed and std::mt19937 yields the same numbers everywhere, so a failing
    // iteration can be repeated. Adding, removing or reordering a draw changes every configuration
    // after it.
    std::mt19937 rng(1234);
    int fits = 0;
    int max_calls = 0;
    for (int iter = 0; iter < 150; iter++) {
        const size_t nd = 1 + rng() % 3;
        std::vector<int64_t> free_mib;
        for (size_t i = 0; i < nd; i++) {
            free_mib.push_back(600 + (int64_t) (rng() % 6000));
        }
        synth_devices s(free_mib);
        s.m.n_layer = 4 + rng() % 40;
        if (rng() % 2 == 0) {
            s.m.n_expert = 8;
            s.m.exps = (int64_t) (20 + rng() % 100) * MiB;
        }
        s.m.attn = (int64_t) (5 + rng() % 60) * MiB;
        s.m.ffn = (int64_t) (5 + rng() % 60) * MiB;
        fit_run f;
        f.cp.n_ctx = 4096 * (1 + rng() % 4);
        SCOPED_TRACE(testing::Message() << "iter " << iter << " nd " << nd << " layers " << s.m.n_layer << " moe "
                                        << s.m.n_expert);
        common_log_file log(0);
        const common_params_fit_status st = f.run();
        // A configuration that cannot be fitted is a valid outcome and is skipped; an error status
        // is not.
        ASSERT_NE(st, COMMON_PARAMS_FIT_STATUS_ERROR);
        if (st != COMMON_PARAMS_FIT_STATUS_SUCCESS) {
            continue;
        }
        fits++;
        expect_margins_kept(s, f);
        // no layer is named twice in the override list, and every layer is placed once
        const std::vector<uint32_t> layers = override_layers(f.mp.tensor_buft_overrides);
        EXPECT_EQ(std::set<uint32_t>(layers.begin(), layers.end()).size(), layers.size());
        for (uint32_t il : layers) {
            // The index n_layer is allowed, since the output slot can be named as a partial layer
            // even though no block has that number.
            EXPECT_LE(il, s.m.n_layer);
        }
        if (f.mp.n_gpu_layers >= 0) {
            EXPECT_LE(f.mp.n_gpu_layers, (int32_t) s.m.n_layer + 1);
            // The split holds layer counts rather than proportions, so its entries add up to
            // n_gpu_layers. With one device it is not written.
            if (nd > 1) {
                float sum = 0.0f;
                for (size_t j = 0; j < nd; j++) {
                    sum += f.split[j];
                }
                EXPECT_EQ((int32_t) sum, f.mp.n_gpu_layers);
            }
        }
        // a few dry runs per device: the searches interpolate instead of stepping layer by layer
        EXPECT_LE(s.calls, 6 + 14 * (int) nd);
        max_calls = std::max(max_calls, s.calls);
    }
    // Failed fits skip the checks above, so enough successful ones are required for the loop to
    // prove something.
    EXPECT_GT(fits, 50);
    RecordProperty("max_dry_runs", max_calls);
}

TEST(FitPlacement, OverflowPatterns) {
    // The pattern names what leaves the device, not what stays: ATTN keeps only the attention
    // part, UP also keeps the up tensor, GATE keeps gate and up, and MOE gives away the experts
    // alone. The escaped dot after the number keeps block 1 from matching block 12.
    const char * p = common_fit_overflow_pattern(12, LAYER_FRACTION_ATTN);
    EXPECT_STREQ(p, "blk\\.12\\.ffn_(gate|up|gate_up|down).*");
    // Override entries hold a bare character pointer, so the text must outlive the call. Comparing
    // addresses shows that a repeated request gets the same text.
    EXPECT_EQ(common_fit_overflow_pattern(12, LAYER_FRACTION_ATTN), p);   // one lasting text per layer and type
    EXPECT_STREQ(common_fit_overflow_pattern(0, LAYER_FRACTION_UP), "blk\\.0\\.ffn_(gate|gate_up|down).*");
    EXPECT_STREQ(common_fit_overflow_pattern(999, LAYER_FRACTION_GATE), "blk\\.999\\.ffn_down.*");
    EXPECT_STREQ(common_fit_overflow_pattern(3, LAYER_FRACTION_MOE), "blk\\.3\\.ffn_(up|down|gate_up|gate)_(ch|)exps");
    try {
        common_fit_overflow_pattern(1000, LAYER_FRACTION_MOE);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "at most 1000 model layers are supported");
    }
    // A value outside the enumeration aborts the process instead of throwing, so it is run through
    // the abort helper.
    const auto r = run_expect_abort([] { common_fit_overflow_pattern(1, (layer_fraction_type) 5); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("fatal error"), std::string::npos) << r.err;
}

TEST(FitPlacement, ApplyWritesCountSplitAndPartialLayers) {
    fake_accel_config c;
    c.name = "FGPU1";
    fake_accel gpu1(c);
    nabla_backend_buffer_type_t cpu = nabla_backend_cpu_buffer_type();
    // Filled with -1, a value the function does not write, so entries it left alone can be
    // recognised.
    std::vector<float> split(4, -1.0f);
    std::vector<tarn_model_tensor_buft_override> ovr(16);
    tarn_model_params mp = tarn_model_default_params();
    // Each entry gives a device's layer count, how many of those are partial, and the overflow
    // type of the first partial one. 3 + 5 = 8 of the 11 slots are offloaded, starting at index 3;
    // the second device starts at 6, and its 5 - 4 = 1 full layer puts its first partial layer at
    // 7.
    std::vector<common_fit_ngl> ngl = {{3, 0, LAYER_FRACTION_MOE}, {5, 4, LAYER_FRACTION_UP}};
    common_fit_apply_ngl(ngl, {gpu1.buft(), cpu}, 10, 0, split.data(), ovr.data(), 4096, mp);
    EXPECT_EQ(mp.n_gpu_layers, 8);
    EXPECT_EQ(mp.tensor_split, split.data());
    EXPECT_EQ(split[0], 3.0f);
    EXPECT_EQ(split[1], 5.0f);
    EXPECT_EQ(mp.tensor_buft_overrides, ovr.data());
    // the last device holds layers 6..9 and the output slot 10; its partial layers are 7..10, the
    // first of them with the device's overflow type and buffer, the others sending experts home
    const std::vector<std::pair<std::string, nabla_backend_buffer_type_t>> want = {
        {"blk\\.7\\.ffn_(gate|gate_up|down).*", cpu},
        {"blk\\.8\\.ffn_(up|down|gate_up|gate)_(ch|)exps", cpu},
        {"blk\\.9\\.ffn_(up|down|gate_up|gate)_(ch|)exps", cpu},
        {"blk\\.10\\.ffn_(up|down|gate_up|gate)_(ch|)exps", cpu},
    };
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_STREQ(ovr[i].pattern, want[i].first.c_str());
        EXPECT_EQ(ovr[i].buft, want[i].second);
    }
    EXPECT_EQ(ovr[4].pattern, nullptr);
    EXPECT_EQ(ovr[4].buft, nullptr);

    // next-n layers follow the last device holding layers
    ngl = {{4, 0, LAYER_FRACTION_MOE}, {0, 0, LAYER_FRACTION_MOE}};
    common_fit_apply_ngl(ngl, {cpu, cpu}, 10, 2, split.data(), ovr.data(), 4096, mp);
    EXPECT_EQ(mp.n_gpu_layers, 6);
    EXPECT_EQ(split[0], 6.0f);
    EXPECT_EQ(split[1], 0.0f);
    EXPECT_EQ(ovr[0].pattern, nullptr);

    // one device: no split written, but the pointer is set
    split.assign(4, -1.0f);
    common_fit_apply_ngl({{11, 0, LAYER_FRACTION_MOE}}, {cpu}, 10, 0, split.data(), ovr.data(), 4096, mp);
    EXPECT_EQ(mp.n_gpu_layers, 11);
    EXPECT_EQ(mp.tensor_split, split.data());
    EXPECT_EQ(split[0], -1.0f);
}

TEST(FitPlacement, OverrideLimit) {
    nabla_backend_buffer_type_t cpu = nabla_backend_cpu_buffer_type();
    // Prefilled with non-null patterns, so the null found at index 2 must have been written by the
    // function.
    std::vector<tarn_model_tensor_buft_override> ovr(8, {"x", cpu});
    tarn_model_params mp = tarn_model_default_params();
    try {
        // Four partial layers need four entries, but a limit of 3 that includes the end marker
        // leaves room for two. The split may be null because a single device does not get one.
        common_fit_apply_ngl({{5, 4, LAYER_FRACTION_MOE}}, {cpu}, 4, 0, nullptr, ovr.data(), 3, mp);
        ADD_FAILURE() << "no exception";
    } catch (const common_params_fit_exception & e) {
        EXPECT_STREQ(e.what(), "tarn_max_tensor_buft_overrides() == 3 is insufficient for model");
    }
    // the list is cut and ended where the limit was reached, and the record points at it
    EXPECT_EQ(mp.tensor_buft_overrides, ovr.data());
    EXPECT_NE(ovr[1].pattern, nullptr);
    EXPECT_EQ(ovr[2].pattern, nullptr);
}

TEST(FitPlacement, DenseModelAllOnTheLastDevice) {
    // After the margin the first device has 600 - 512 = 88 MiB, less than the compute buffer
    // alone. The second can use 7488 MiB and needs 1090 + 128 + 100 = 1318 for the whole model.
    synth_devices s({600, 8000});
    fit_run f;
    f.cp.n_ctx = 4096;
    common_log_file log(0);
    ASSERT_EQ(f.run(), COMMON_PARAMS_FIT_STATUS_SUCCESS);
    EXPECT_EQ(f.split[0], 0.0f);
    EXPECT_EQ(f.split[1], 9.0f);
    EXPECT_EQ(f.mp.n_gpu_layers, 9);
    EXPECT_EQ(f.ovr[0].pattern, nullptr);
    EXPECT_EQ(f.mp.tensor_buft_overrides, f.ovr.data());
    expect_margins_kept(s, f);
}

TEST(FitPlacement, DenseLayersSpillToTheFirstDeviceThenToSystemMemory) {
    // Each device can use 488 MiB. A layer costs 130 + 16 = 146 MiB, so the last device has room
    // for the output, compute and two layers (442 MiB) and the first for compute and two layers
    // (392 MiB). Most of the 20 layers cannot be offloaded.
    synth_devices s({1000, 1000});
    s.m.n_layer = 20;
    fit_run f;
    f.cp.n_ctx = 4096;
    common_log_file log(0);
    ASSERT_EQ(f.run(), COMMON_PARAMS_FIT_STATUS_SUCCESS);
    EXPECT_GT(f.split[0], 0.0f);
    EXPECT_GT(f.split[1], 0.0f);
    EXPECT_LT(f.mp.n_gpu_layers, 21);       // the first layers stay in system memory
    EXPECT_EQ(f.ovr[0].pattern, nullptr);   // a dense model never gets partial layers
    expect_margins_kept(s, f);
}

TEST(FitPlacement, ExpertLayersWithoutDenseSurplusAreDenseOnly) {
    // A layer without its experts costs 41 + 16 = 57 MiB. All eight with output and compute need
    // 606 MiB against 1100 - 512 = 588, so there is no surplus with which to turn dense-only
    // layers into full ones.
    synth_devices s({1100});
    s.m.n_expert = 8;
    s.m.exps = 50 * MiB;
    fit_run f;
    f.cp.n_ctx = 4096;
    common_log_file log(0);
    ASSERT_EQ(f.run(), COMMON_PARAMS_FIT_STATUS_SUCCESS);
    ASSERT_GT(f.mp.n_gpu_layers, 2);
    // the last device's partial layers run from its first index + 1 up to the output slot, which
    // names no block: its first layer keeps its experts, every later one sends them home
    const uint32_t n_gpu = (uint32_t) f.mp.n_gpu_layers;
    // The offloaded layers are the last ones, the output slot included. With n_gpu = 6, for
    // example, first is 8 + 1 - 6 = 3 and the entries cover indices 4 to 8.
    const uint32_t first = s.m.n_layer + 1 - n_gpu;
    size_t k = 0;
    for (uint32_t il = first + 1; il <= s.m.n_layer; il++, k++) {
        EXPECT_STREQ(f.ovr[k].pattern, common_fit_overflow_pattern(il, LAYER_FRACTION_MOE));
        EXPECT_EQ(f.ovr[k].buft, nabla_backend_cpu_buffer_type());
    }
    EXPECT_EQ(f.ovr[k].pattern, nullptr);
    expect_margins_kept(s, f);
}

TEST(FitPlacement, PartialLayerSpillsToTheNextDevice) {
    // Without experts all 12 layers need 12 * 57 + 50 + 100 = 834 MiB, which fits into the 988 MiB
    // one device can use. The memory left on both devices can therefore go to full layers of 237
    // MiB, and then to parts of a layer.
    synth_devices s({1500, 1500});
    s.m.n_expert = 8;
    s.m.n_layer = 12;
    s.m.exps = 60 * MiB;
    fit_run f;
    f.cp.n_ctx = 4096;
    common_log_file log(5);
    ASSERT_EQ(f.run(), COMMON_PARAMS_FIT_STATUS_SUCCESS);
    const std::string text = log.text();
    EXPECT_NE(text.find("converting dense-only layers to full layers"), std::string::npos) << text;
    // GATE is only tried after UP fitted; ATTN only when UP did not
    const size_t up = text.find("trying to fit one extra layer with overflow_type=LAYER_FRACTION_UP");
    const size_t gate = text.find("trying to fit one extra layer with overflow_type=LAYER_FRACTION_GATE");
    const size_t attn = text.find("trying to fit one extra layer with overflow_type=LAYER_FRACTION_ATTN");
    if (gate != std::string::npos) {
        EXPECT_NE(text.find("n_part, overflow_type)=("), std::string::npos);
        EXPECT_LT(up, gate);
    }
    if (attn != std::string::npos) {
        EXPECT_LT(up, attn);
    }
    // a spilling layer of the first device names the second device's buffer type
    for (const tarn_model_tensor_buft_override * o = f.mp.tensor_buft_overrides; o->pattern != nullptr; o++) {
        const bool spill = std::string(o->pattern).find("_exps") == std::string::npos;
        if (spill) {
            EXPECT_TRUE(o->buft == s.gpus[1]->buft() || o->buft == nabla_backend_cpu_buffer_type());
        }
    }
    expect_margins_kept(s, f);
    EXPECT_LE(s.calls, 6 + 14 * 2);
}

TEST(FitPlacement, NoDenseOnlyLayerLeftOnTheDenseStartDevice) {
    // the first device takes every layer as a full layer, leaving the last device only its output
    // slot: the partial-layer step must not take a layer that is not dense-only
    synth_devices s({7000, 900});
    s.m.n_expert = 8;
    s.m.n_layer = 6;
    s.m.exps = 30 * MiB;
    fit_run f;
    f.cp.n_ctx = 4096;
    common_log_file log(5);
    ASSERT_EQ(f.run(), COMMON_PARAMS_FIT_STATUS_SUCCESS);
    const std::string text = log.text();
    EXPECT_NE(text.find("set ngl_per_device[0].(n_layer, n_part)=(6, 0), id_dense_start=1\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("trying to fit one extra layer"), std::string::npos) << text;
    EXPECT_EQ(f.mp.n_gpu_layers, 7);
    EXPECT_EQ(f.split[0], 6.0f);
    EXPECT_EQ(f.split[1], 1.0f);
    EXPECT_EQ(f.ovr[0].pattern, nullptr);
    expect_margins_kept(s, f);
}

TEST(FitDraft, InFileDraftAddsContextAndComputeButNoWeights) {
    synth_devices s({4096});
    s.m.draft_model = 100000 * MiB;   // already part of the main model: must not count
    s.m.draft_kv_per_token = 8192;
    s.m.draft_compute = 300 * MiB;
    tarn_model_params mp_dft = tarn_model_default_params();
    tarn_context_params cp_dft = unset_context();
    cp_dft.n_ubatch = DRAFT_UBATCH;
    cp_dft.ctx_type = TARN_CONTEXT_TYPE_MTP;
    common_fit_extra_model extra;
    extra.mparams = &mp_dft;
    extra.cparams = &cp_dft;
    // With the main file shared, the draft's weights are already counted there. Had the 100000 MiB
    // been added, the fit could not have succeeded without changes.
    extra.shares_main_file = true;
    fit_run f;
    f.extra = &extra;
    common_log_file log(5);
    ASSERT_EQ(f.run(), COMMON_PARAMS_FIT_STATUS_SUCCESS);
    // 2214 MiB of the main model, 256 MiB of draft cache at 32768 tokens, 300 MiB of draft compute
    EXPECT_EQ(log.count("projected to use 2770 MiB of device memory vs. 4096 MiB of free device memory"), 1u)
        << log.text();
    // measured once, at the initial (unset) context size of the main model
    EXPECT_EQ(log.count("operator (): getting device memory data for the extra model at a context size of 0:"), 1u);
    EXPECT_EQ(s.draft_calls, 1);
}

TEST(FitDraft, MeasuredAgainOnlyWhenTheConfigurationChanges) {
    for (bool in_file : {true, false}) {
        // All 20 layers weigh 2650 MiB with the output, more than the 2 * 988 usable, so the fit
        // has to try several layer configurations. That makes the difference visible: a draft
        // inside the main file is measured again when the layers change, one with its own file
        // only when the context size does.
        SCOPED_TRACE(in_file);
        synth_devices s({1500, 1500});
        s.m.n_layer = 20;
        s.m.draft_model = 100 * MiB;
        s.m.draft_compute = 50 * MiB;
        tarn_model_params mp_dft = tarn_model_default_params();
        tarn_context_params cp_dft = unset_context();
        cp_dft.n_ubatch = DRAFT_UBATCH;
        common_fit_extra_model extra;
        extra.paths = {"draft.nabf"};
        extra.mparams = &mp_dft;
        extra.cparams = &cp_dft;
        extra.shares_main_file = in_file;
        fit_run f;
        f.cp.n_ctx = 4096;
        f.extra = &extra;
        common_log_file log(0);
        ASSERT_EQ(f.run(), COMMON_PARAMS_FIT_STATUS_SUCCESS);
        ASSERT_GT(s.calls, 3);
        if (in_file) {
            // every layer configuration is a new key
            EXPECT_GT(s.draft_calls, 1);
            EXPECT_LE(s.draft_calls, s.calls);
        } else {
            EXPECT_EQ(s.draft_calls, 1);   // one context size: one measurement
        }
    }
}

TEST(FitDraft, HubOnlyDraftIsNamed) {
    synth_devices s({4096});
    s.m.draft_model = 1000 * MiB;
    // Stands in for the conversion of the command line parameters to the draft's. It must set
    // DRAFT_UBATCH, or the measurement would take the draft for the main model.
    common_fit_set_params_for_draft([](const common_params & p) {
        common_params d = p;
        d.model = p.speculative.draft.model;
        d.n_ubatch = (int32_t) DRAFT_UBATCH;
        return d;
    });
    common_params p;
    p.model.path = "main.nabf";
    p.n_ctx = 4096;
    // Only the repository is set and no local path, which must be enough for the draft to be
    // counted.
    p.speculative.draft.model.hf_repo = "someone/draft";
    tarn_model_params mp = common_model_params_from(p);
    tarn_context_params cp = common_context_params_from(p);
    common_log_file log(5);
    common_fit_apply(p, mp, cp);
    // The hook outlives the test unless it is removed. A fatal assertion before this line would
    // return early and leave it in place for later tests.
    common_fit_set_params_for_draft(nullptr);
    EXPECT_EQ(s.draft_calls, 1);
    // a named draft brings its weights: 4096-token main projection plus 1000 MiB
    EXPECT_NE(log.text().find("projected to use"), std::string::npos);
    // The expected figure comes from the parameters after the fit, while the log states the
    // projection made before any change. They agree only if the fit left context and layers as
    // they were.
    const auto plain = s.measure(mp, cp);
    const int64_t main_used = plain[0].used();
    EXPECT_EQ(log.count("projected to use " + std::to_string((main_used + 1000 * MiB) / MiB) + " MiB"), 1u)
        << log.text();
}
