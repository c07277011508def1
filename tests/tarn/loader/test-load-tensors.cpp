// A model loads end to end: weights created in their layers' buffer types on the CPU and on a
// fake GPU, their bytes loaded in every load mode, layers spread over the devices with the offload
// report, overrides and unsupported first choices, and the optional weight scales.
#include "loader/tarn-model.h"

#include "fake-accel.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"

#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Matches text anywhere within a line, so a caller may leave out a prefix or the trailing newline
// of a log message. It stops at the first hit; an empty list gives false.
bool contains(const std::vector<std::string> & lines, const std::string & text) {
    for (const std::string & l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Counts lines, not occurrences: a line that holds the text twice still adds 1. The tests that
// expect a message exactly once depend on this.
int count_of(const std::vector<std::string> & lines, const std::string & text) {
    int n = 0;
    for (const std::string & l : lines) {
        n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// A fake GPU that computes everything, registered once so that GPU offload counts as supported.
fake_accel & registered_gpu() {
    // The lambda runs on the first call alone, so the device is registered once however many tests
    // ask for it. The object is not deleted, which keeps the device pointer valid for models and
    // backend code until the process ends.
    static fake_accel * gpu = [] {
        fake_accel_config cfg;
        cfg.name = "FGPU";
        cfg.any_op = true;
        auto * g = new fake_accel(cfg);
        g->register_device();
        return g;
    }();
    return *gpu;
}

// Opened in binary mode so that no byte is translated. A path that cannot be opened gives an empty
// vector, not an exception.
std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The file bytes of every weight, by name.
std::map<std::string, std::vector<uint8_t>> weight_bytes(const std::string & path) {
    std::map<std::string, std::vector<uint8_t>> out;
    const std::vector<uint8_t> bytes = file_bytes(path);
    struct nabla_context * ctx = nullptr;
    struct nabf_context * meta = nabf_init_from_file(path.c_str(), {true, &ctx});
    for (int64_t i = 0; i < nabf_get_n_tensors(meta); i++) {
        const char * name = nabf_get_tensor_name(meta, i);
        // Tensor offsets count from the start of the data section, so the section's own offset is
        // added to index into the whole file. With the section at 1024 and a tensor at 32, its
        // bytes start at 1056.
        const size_t off = nabf_get_data_offset(meta) + nabf_get_tensor_offset(meta, i);
        // The size comes from the tensor in ctx, found by name, while the position comes from
        // meta. Both contexts are therefore freed only after the loop, when out holds its own
        // copies.
        const size_t n = nabla_nbytes(nabla_get_tensor(ctx, name));
        out[name] = std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + n);
    }
    nabf_free(meta);
    nabla_free(ctx);
    return out;
}

struct loaded {
    int32_t status = -1;
    tarn_model_ptr model;
    std::vector<std::string> lines;
};

// The capture is set up before the load so that it sees every message of it. The lines go into the
// result by value, because logs is destroyed on return while the tests still search them.
loaded load(const std::string & path, tarn_model_params params) {
    tarn_log_capture logs;
    tarn_load_status st = tarn_model_load(nullptr, nullptr, nullptr, path, {}, nullptr, params);
    return {st.status, std::move(st.model), logs.lines()};
}

// Parameters for the given devices (none: CPU only); repacking off so bytes compare with the file.
tarn_model_params params_for(std::vector<nabla_backend_dev_t> & devs, int32_t load_mode = TARN_LOAD_MODE_NONE) {
    // The device list travels as a bare pointer, and this null entry marks its end; an empty
    // vector becomes a list with just the terminator, which means CPU only. Call this once per
    // vector, since every call appends another null.
    devs.push_back(nullptr);
    tarn_model_params p = tarn_model_default_params();
    // The parameters point into the caller's vector. It must stay alive and must not grow until
    // the load has finished, or the pointer dangles.
    p.devices = devs.data();
    p.load_mode = load_mode;
    p.use_extra_bufts = false;
    p.lazy_mode = 0;
    return p;
}

// The architecture makes a scale of the wrong size itself; the generic step leaves a filled slot alone.
struct odd_scale_model : stand_in_weights_model {
    using stand_in_weights_model::stand_in_weights_model;
    // Runs the usual creation first and then assigns the slot, so the 4-element scale is what
    // layer 0 holds when the later scale step looks at it. WeightScales uses 8 experts, which
    // makes 4 the wrong length.
    void load_arch_tensors(tarn_model_loader & ml) override {
        stand_in_weights_model::load_arch_tensors(ml);
        layers[0].ffn_gate_exps_s =
            tarn_model_create_tensor(this, {arch, LLM_TENSOR_FFN_GATE_EXPS, "scale", 0, -1}, {4}, 0);
    }
    static tarn_model_ptr make(const tarn_model_params & p) { return tarn_model_ptr(new odd_scale_model(p)); }
};

class LoadTensors : public ::testing::Test {
protected:
    // reuse_from is static and so shared by every test in the process. It is reset both before and
    // after each test, because LayersReusingWeightsShareOrdinals sets it to 4 and a leftover value
    // would change the layers of the next model.
    void SetUp() override {
        registered_gpu();
        stand_in_weights_model::reuse_from = 0;
    }
    void TearDown() override { stand_in_weights_model::reuse_from = 0; }

    stand_in_classes classes{{LLM_ARCH_TARN}, &stand_in_weights_model::make};
    model_dir dir;
};

}   // namespace

TEST_F(LoadTensors, EveryModeOnCpuAndFakeGpuLoadsTheFileBytes) {
    const std::string path = dir.write(stand_in_weights_writer({}), "tiny.nabf");
    const auto expected = weight_bytes(path);
    // Pins the number of weights, so that an empty or short map cannot let the comparison loops
    // below pass without comparing anything.
    ASSERT_EQ(expected.size(), 21u);

    // gpu decides whether the fake device is in the device list. uploads turns on the device's
    // host buffers, which is the condition under which the load is expected to use asynchronous
    // uploads.
    struct target {
        const char * name;
        bool gpu;
        bool uploads;
    };
    for (const target & tg :
         {target{"cpu", false, false}, target{"gpu staging", true, false}, target{"gpu uploads", true, true}}) {
        for (int32_t mode : {-1, 0, 1, 2, 3, 4}) {
            SCOPED_TRACE(std::string(tg.name) + " mode " + std::to_string(mode));
            fake_accel_config cfg;
            cfg.any_op = true;
            cfg.host_buffer = tg.uploads;
            // A new device for every mode, so its counters belong to one load. It is declared
            // before the loaded model and is therefore destroyed after it, while the model's
            // buffers may still refer to the device.
            fake_accel gpu(cfg);
            std::vector<nabla_backend_dev_t> devs;
            if (tg.gpu) {
                devs.push_back(gpu.device());
            }
            loaded l = load(path, params_for(devs, mode));
            ASSERT_EQ(l.status, 0);
            tarn_model & m = *l.model;
            ASSERT_EQ(m.tensors_by_name.size(), expected.size());
            for (const auto & entry : m.tensors_by_name) {
                struct nabla_tensor * t = entry.second;
                std::vector<uint8_t> got(nabla_nbytes(t));
                // Reads through the backend and not through t->data, so that the same comparison
                // works for a weight in CPU memory and for one in a device buffer. The at() below
                // throws for a name that the file does not have.
                nabla_backend_tensor_get(t, got.data(), 0, got.size());
                EXPECT_EQ(got, expected.at(entry.first)) << entry.first;
                const bool on_gpu = gpu.owns(nabla_backend_buffer_get_type(t->buffer));
                // With a GPU in the list every weight is expected there except the token
                // embedding, which stays on the CPU. For the CPU target the right side is false
                // for every weight.
                EXPECT_EQ(on_gpu, tg.gpu && entry.first != "token_embd.weight") << entry.first;
            }
            // Modes 1 and 3 map the file on each target. Mode -1 leaves the choice to the loader:
            // a mapping without a GPU, none with one. The other modes expect no mapping.
            const bool mapped = mode == 1 || mode == 3 || (mode == -1 && !tg.gpu);
            EXPECT_EQ(m.pimpl->mappings.size(), mapped ? 1u : 0u);
            // On the CPU a mapped weight must point straight into the mapping, with no copy made.
            // The end is compared with <= because the last tensor may finish exactly where the
            // mapping does. GPU weights have their own storage, so they are left out.
            if (mapped && !tg.gpu) {
                const uint8_t * base = (const uint8_t *) m.pimpl->mappings[0]->addr();
                const size_t size = m.pimpl->mappings[0]->size();
                for (const auto & entry : m.tensors_by_name) {
                    const uint8_t * data = (const uint8_t *) entry.second->data;
                    EXPECT_TRUE(data >= base && data + nabla_nbytes(entry.second) <= base + size) << entry.first;
                }
            }
            // Asynchronous uploads need both host buffers and an unmapped file. For the uploads
            // target, modes -1, 0, 2 and 4 must raise the counter, while 1 and 3 must leave it at
            // zero, as must every mode of the other two targets.
            if (tg.uploads && !mapped) {
                EXPECT_GT(gpu.stats.set_async, 0);
                EXPECT_EQ(gpu.stats.host_overruns, 0);
            } else {
                EXPECT_EQ(gpu.stats.set_async, 0);
            }
        }
    }
}

TEST_F(LoadTensors, OffloadReportAndLayerDevices) {
    stand_in_weights_shape shape;
    shape.n_layer = 32;
    shape.n_embd = 32;
    shape.n_ff = 32;
    stand_in_weight_types f32;
    f32.embd = f32.attn = f32.attn_out = f32.ffn = f32.ffn_down = f32.output = NABLA_TYPE_F32;
    const std::string path = dir.write(stand_in_weights_writer(shape, f32), "l32.nabf");

    // The 33 in the summaries is 32 repeating layers plus the output layer. Layers are offloaded
    // from the end: with n_gpu_layers 10 the output takes one and 9 repeating layers follow, so
    // the first on the GPU is 32 - 9 = 23. A first_gpu_layer of 32 lies past the last layer and
    // means none.
    struct row {
        int32_t n_gpu_layers;
        int repeating;
        const char * summary;
        bool output_line;
        int first_gpu_layer;
    };
    for (const row & r :
         {row{-1, 31, "offloaded 33/33 layers to GPU", true, 0}, row{10, 9, "offloaded 10/33 layers to GPU", true, 23},
          row{0, 0, "offloaded 0/33 layers to GPU", false, 32}}) {
        SCOPED_TRACE(r.n_gpu_layers);
        std::vector<nabla_backend_dev_t> devs = {registered_gpu().device()};
        tarn_model_params p = params_for(devs);
        p.n_gpu_layers = r.n_gpu_layers;
        loaded l = load(path, p);
        ASSERT_EQ(l.status, 0);
        // Compared with the row's flag instead of just expecting the line, so that the row with 0
        // layers also checks that the message is absent.
        EXPECT_EQ(contains(l.lines, "load_tensors: offloading output layer to GPU"), r.output_line);
        EXPECT_TRUE(
            contains(l.lines, "load_tensors: offloading " + std::to_string(r.repeating) + " repeating layers to GPU"));
        EXPECT_TRUE(contains(l.lines, std::string("load_tensors: ") + r.summary));
        for (int il = 0; il < 32; il++) {
            const bool gpu = tarn_model_dev_layer(l.model.get(), il) == registered_gpu().device();
            EXPECT_EQ(gpu, il >= r.first_gpu_layer) << il;
        }
        EXPECT_EQ(l.model->pimpl->dev_output.dev == registered_gpu().device(), r.n_gpu_layers != 0);
        // Valid layer indices are 0 to 31. The output layer has no index here; its device is read
        // from dev_output above.
        EXPECT_THROW(tarn_model_dev_layer(l.model.get(), 32), std::out_of_range);
    }
}

TEST_F(LoadTensors, SplitFractions) {
    nabla_backend_dev_t cpu = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    size_t cpu_free = 0;
    size_t cpu_total = 0;
    nabla_backend_dev_memory(cpu, &cpu_free, &cpu_total);

    auto gpu_with = [](size_t free, size_t total) {
        fake_accel_config cfg;
        cfg.memory_free = free;
        cfg.memory_total = total;
        return std::make_unique<fake_accel>(cfg);
    };
    const size_t GiB = size_t(1) << 30;
    auto a = gpu_with(6 * GiB, 8 * GiB);
    auto b = gpu_with(2 * GiB, 8 * GiB);
    // The fractions are running sums of free memory over the total: 6 / 8 = 0.75 for the first
    // device, then (6 + 2) / 8 = 1. These values are exact in binary, so the vectors can be
    // compared with ==.
    EXPECT_EQ(tarn_layer_split_fractions({a->device(), b->device()}, nullptr, cpu), (std::vector<float>{0.75f, 1.0f}));

    auto none = gpu_with(0, 0);
    // A device that reports 0 free of 0 total does not know its memory, and the host's free memory
    // stands in for it. Its share is then cpu_free against the 2 GiB of b.
    const std::vector<float> with_cpu = tarn_layer_split_fractions({none->device(), b->device()}, nullptr, cpu);
    // the host's free memory moves while other programs run: compare within a small margin
    EXPECT_NEAR(with_cpu[0], (float) cpu_free / (float) (cpu_free + 2 * GiB), 2e-3);

    auto full = gpu_with(0, 8 * GiB);
    // Here the size is known but nothing is free. Free shares of zero add up to zero, and dividing
    // by that would give NaN; the expected result is an even split.
    EXPECT_EQ(tarn_layer_split_fractions({full->device(), full->device()}, nullptr, cpu),
              (std::vector<float>{0.5f, 1.0f}));

    // The split is passed as a pointer without a length, so the array has room for the maximum
    // number of devices. Given values of 1 and 3 become 1/4 and 4/4, and the free memory of a and
    // b, which would give 0.75, has no effect.
    std::vector<float> given(tarn_max_devices(), 0.0f);
    given[0] = 1.0f;
    given[1] = 3.0f;
    EXPECT_EQ(tarn_layer_split_fractions({a->device(), b->device()}, given.data(), cpu),
              (std::vector<float>{0.25f, 1.0f}));
    // Two devices at 0.75/1.0: of 8 offloaded ordinals the first six go to the first device.
    const std::vector<float> splits = {0.75f, 1.0f};
    std::vector<int> idx;
    for (int o = 0; o < 10; o++) {
        // Ordinals 1 to 8 are offloaded, so 0 and 9 give -1. Ordinal 6 lies at 5/8 = 0.625, below
        // the first bound, and goes to device 0; ordinal 7 lies at 6/8 = 0.75, equal to the bound,
        // and already belongs to device 1.
        idx.push_back(tarn_layer_device_index(o, 1, 8, splits));
    }
    EXPECT_EQ(idx, (std::vector<int>{-1, 0, 0, 0, 0, 0, 0, 1, 1, -1}));
}

TEST_F(LoadTensors, LayersReusingWeightsShareOrdinals) {
    // 8 blocks; only layers 0-3 carry weights.
    stand_in_weights_shape shape;
    shape.n_layer = 8;
    shape.n_weight_layers = 4;
    nabf_writer w4 = stand_in_weights_writer(shape);
    stand_in_weights_model::reuse_from = 4;
    const std::string path = dir.write(w4, "reuse.nabf");

    // Four weight layers and the output make 5 ordinals. With 2 offloaded, the output takes one
    // and weight layer 3 the other, and layer 7 follows layer 3 because it uses the same weights.
    // With 5, every ordinal is offloaded and so is every layer.
    struct row {
        int32_t n_gpu_layers;
        std::vector<bool> on_gpu;
    };
    for (const row & r : {row{2, {false, false, false, true, false, false, false, true}},
                          row{5, {true, true, true, true, true, true, true, true}}}) {
        SCOPED_TRACE(r.n_gpu_layers);
        std::vector<nabla_backend_dev_t> devs = {registered_gpu().device()};
        tarn_model_params p = params_for(devs);
        p.n_gpu_layers = r.n_gpu_layers;
        loaded l = load(path, p);
        // The check for an empty list comes first because back() on an empty vector is undefined.
        ASSERT_EQ(l.status, 0) << (l.lines.empty() ? "" : l.lines.back());
        for (int il = 0; il < 8; il++) {
            EXPECT_EQ(tarn_model_dev_layer(l.model.get(), il) == registered_gpu().device(), (bool) r.on_gpu[il]) << il;
        }
    }
}

TEST_F(LoadTensors, CpuOverrideSendsExpertsToTheCpuListWithOneMmapWarning) {
    stand_in_weights_shape shape;
    shape.n_expert = 4;
    shape.n_expert_used = 2;
    const std::string path = dir.write(stand_in_weights_writer(shape), "moe.nabf");
    // The name pattern "exps" picks the expert weights, and the pair of null pointers ends the
    // list, which is passed on without a length.
    const tarn_model_tensor_buft_override overrides[] = {{"exps", nabla_backend_cpu_buffer_type()}, {nullptr, nullptr}};
    const std::string warning = "tensor overrides to CPU are used with mmap enabled";
    int warnings = 0;
    // Two loads must give one warning in total, so the memory of having warned outlives a single
    // load. A test that triggered the same warning earlier in this process would bring the count
    // here to 0.
    for (int round = 0; round < 2; round++) {
        std::vector<nabla_backend_dev_t> devs = {registered_gpu().device()};
        tarn_model_params p = params_for(devs, TARN_LOAD_MODE_MMAP);
        p.tensor_buft_overrides = overrides;
        // Turns back on what params_for switches off, so that the repacking type can take its
        // place at the front of the CPU list, where the gate_exps check below expects it.
        p.use_extra_bufts = true;
        loaded l = load(path, p);
        ASSERT_EQ(l.status, 0);
        warnings += count_of(l.lines, warning);
        const tarn_buft_list & cpu_list = l.model->pimpl->cpu_buft_list;
        for (const auto & entry : l.model->tensors_by_name) {
            nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(entry.second->buffer);
            if (entry.first.find("exps") != std::string::npos) {
                // A CPU-list type (the CPU type wraps the mapping); the repacking type, first in
                // the list, where it runs the expert product.
                bool in_cpu_list = nabla_backend_buffer_is_host(entry.second->buffer);
                for (const auto & e : cpu_list) {
                    in_cpu_list = in_cpu_list || e.second == buft;
                }
                EXPECT_TRUE(in_cpu_list) << entry.first << " " << nabla_backend_buft_name(buft);
                if (entry.first.find("gate_exps") != std::string::npos) {
                    EXPECT_EQ(buft, cpu_list.front().second) << entry.first;
                }
            } else if (entry.first.rfind("blk.", 0) == 0) {
                // rfind with position 0 is a test for a prefix. The remaining layer weights must
                // stay on the GPU, which shows that the override moved the experts alone; weights
                // outside the layers are not checked.
                EXPECT_TRUE(registered_gpu().owns(buft)) << entry.first;
            }
        }
    }
    EXPECT_EQ(warnings, 1);
}

TEST_F(LoadTensors, RefusedFirstChoiceMovesTheTensorReportedOnce) {
    const std::string path = dir.write(stand_in_weights_writer({}), "tiny.nabf");
    fake_accel_config cfg;
    cfg.ops = {NABLA_OP_MUL};   // no matrix products
    fake_accel gpu(cfg);
    std::vector<nabla_backend_dev_t> devs = {gpu.device()};
    loaded l = load(path, params_for(devs));
    ASSERT_EQ(l.status, 0);
    // output and 7 products in each of 2 layers move; the norms stay.
    EXPECT_EQ(count_of(l.lines, "cannot be used with preferred buffer type"), 1);
    // The moved weights are the output and 2 * 7 products, 15 in all. The message names the first
    // of them and counts the other 14. FACC is the device's default name, as cfg.name is not set
    // here.
    EXPECT_TRUE(contains(l.lines, "done_getting_tensors: tensor 'output.weight' (q8_0) (and 14 others) cannot be "
                                  "used with preferred buffer type FACC, using CPU instead"));
    EXPECT_TRUE(
        gpu.owns(nabla_backend_buffer_get_type(tarn_model_get_tensor(l.model.get(), "blk.1.ffn_norm.weight")->buffer)));
    EXPECT_FALSE(
        gpu.owns(nabla_backend_buffer_get_type(tarn_model_get_tensor(l.model.get(), "blk.1.attn_q.weight")->buffer)));
}

TEST_F(LoadTensors, WeightScales) {
    stand_in_weights_shape shape;
    shape.n_expert = 8;
    shape.n_expert_used = 2;
    stand_in_weight_types f32;
    f32.ffn = f32.ffn_down = NABLA_TYPE_F32;
    nabf_writer w = stand_in_weights_writer(shape, f32);
    // Three scales for a model with 8 experts: a fitting one with 8 values for layer 1, a single
    // value for an attention weight, and one with 4 values for layer 0, which cannot match the 8
    // experts.
    w.add_tensor_f32("blk.1.ffn_gate_exps.scale", {8}, std::vector<float>(8, 2.0f));
    w.add_tensor_f32("blk.0.attn_q.scale", {1}, {3.0f});
    w.add_tensor_f32("blk.0.ffn_gate_exps.scale", {4}, std::vector<float>(4, 1.0f));
    const std::string path = dir.write(w, "scales.nabf");

    // Takes over from the fixture's class for the rest of this test. As a local it is destroyed
    // before the fixture's members, so the two registrations are undone in reverse order.
    stand_in_classes odd({LLM_ARCH_TARN}, &odd_scale_model::make);
    std::vector<nabla_backend_dev_t> devs;
    tarn_model_params p = params_for(devs);
    loaded l = load(path, p);
    ASSERT_EQ(l.status, 0) << (l.lines.empty() ? "" : l.lines.back());
    tarn_model * m = l.model.get();
    EXPECT_EQ(tarn_model_get_weight_scale(m, tarn_model_get_tensor(m, "blk.1.ffn_gate_exps.weight")),
              tarn_model_get_tensor(m, "blk.1.ffn_gate_exps.scale"));
    EXPECT_EQ(tarn_model_get_weight_scale(m, tarn_model_get_tensor(m, "blk.0.attn_q.weight")),
              tarn_model_get_tensor(m, "blk.0.attn_q.scale"));
    // The slot does hold the 4-element tensor, yet the lookup must answer null for it. The load
    // itself succeeds: a scale that does not fit is skipped with a message and is not an error.
    EXPECT_EQ(tarn_model_get_weight_scale(m, tarn_model_get_tensor(m, "blk.0.ffn_gate_exps.weight")), nullptr);
    EXPECT_TRUE(contains(l.lines, "load_tensors: 'blk.0.ffn_gate_exps.scale' is not a weight scale for "
                                  "'blk.0.ffn_gate_exps.weight', skipping"));
}

TEST_F(LoadTensors, ScaleAndSplitFailures) {
    // shape changes the dimensions before the writer is built, and extra adds tensors to the
    // finished writer. error is the text after the common prefix "error loading model: ".
    struct row {
        const char * name;
        std::function<void(stand_in_weights_shape &)> shape;
        std::function<void(nabf_writer &)> extra;
        int32_t split_mode;
        std::string error;
    };
    const std::vector<row> rows = {
        {"up scale beside fused gate-up",
         [](stand_in_weights_shape & s) {
             s.n_expert = 4;
             s.n_expert_used = 2;
             s.fused_gate_up = true;
         },
         [](nabf_writer & w) { w.add_tensor_f32("blk.0.ffn_up_exps.scale", {4}, std::vector<float>(4, 1.0f)); },
         TARN_SPLIT_MODE_LAYER, "ffn_up_exps.scale and ffn_gate_up_exps.weight both exist for layer 0"},
        {"f16 KV scale", [](stand_in_weights_shape &) {},
         [](nabf_writer & w) {
             const uint16_t one = 0x3c00;
             w.add_tensor("blk.1.attn_k.k_scale", NABLA_TYPE_F16, {1}, &one);
         },
         TARN_SPLIT_MODE_LAYER, "KV cache scales for layer 1 must be F32"},
        {"row split without split buffers", [](stand_in_weights_shape &) {}, [](nabf_writer &) {}, TARN_SPLIT_MODE_ROW,
         "device FGPU does not support split buffers"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        stand_in_weights_shape shape;
        r.shape(shape);
        nabf_writer w = stand_in_weights_writer(shape);
        r.extra(w);
        const std::string path = dir.write(w, "bad.nabf");
        std::vector<nabla_backend_dev_t> devs = {registered_gpu().device()};
        tarn_model_params p = params_for(devs);
        p.split_mode = r.split_mode;
        loaded l = load(path, p);
        EXPECT_EQ(l.status, -1);
        EXPECT_TRUE(contains(l.lines, "error loading model: " + r.error)) << l.lines.back();
    }
}

// iq4_xs weights go to the CPU_REPACK buffer where the loader places them by default, and the CPU
// backend's products on them (one column as in decode, several as in a prompt) are the products
// on the file's plain blocks, up to the rounding of the different fold order.
TEST_F(LoadTensors, RepackedIq4XsWeightsGiveThePlainProducts) {
    stand_in_weight_types types;
    types.ffn = NABLA_TYPE_IQ4_XS;
    const std::string path = dir.write(stand_in_weights_writer({}, types), "iq4xs.nabf");
    std::vector<nabla_backend_dev_t> devs;
    tarn_model_params p = params_for(devs);
    p.use_extra_bufts = true;
    loaded l = load(path, p);
    ASSERT_EQ(l.status, 0);
    // Read from the file and not from the model, because the model's copy of these weights is in
    // the repacked layout and cannot serve as the plain reference.
    const std::map<std::string, std::vector<uint8_t>> plain = weight_bytes(path);
    nabla_backend_t be = nabla_backend_cpu_init();
    nabla_backend_set_n_threads(be, 3);
    // A fixed seed gives the same inputs on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const char * name : {"blk.0.ffn_gate.weight", "blk.1.ffn_up.weight"}) {
        SCOPED_TRACE(name);
        nabla_tensor * w = nullptr;
        for (const auto & entry : l.model->tensors_by_name) {
            w = entry.first == name ? entry.second : w;
        }
        ASSERT_NE(w, nullptr);
        // Repacking changes the buffer type and the layout but not the tensor's type, so w still
        // reports iq4_xs.
        ASSERT_EQ(w->type, NABLA_TYPE_IQ4_XS);
        EXPECT_STREQ(nabla_backend_buft_name(nabla_backend_buffer_get_type(w->buffer)), "CPU_REPACK");
        for (int64_t cols : {1, 5}) {
            // The context allocates tensor data itself, which lets the code below fill x and wp
            // through their data pointers. A new one is made for each column count and freed at
            // the end of the round.
            struct nabla_init_params ip = {16u << 20, nullptr, false};
            nabla_context * ctx = nabla_init(ip);
            nabla_tensor * x = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, w->ne[0], cols);
            for (int64_t i = 0; i < nabla_nelements(x); i++) {
                ((float *) x->data)[i] = dist(rng);
            }
            nabla_tensor * wp = nabla_new_tensor_2d(ctx, NABLA_TYPE_IQ4_XS, w->ne[0], w->ne[1]);
            ASSERT_EQ(plain.at(name).size(), nabla_nbytes(wp));
            memcpy(wp->data, plain.at(name).data(), nabla_nbytes(wp));
            // Both products are built on the same x and run in one graph, so they differ only in
            // the layout of the weight.
            nabla_tensor * y = nabla_mul_mat(ctx, w, x);
            nabla_tensor * yp = nabla_mul_mat(ctx, wp, x);
            nabla_cgraph * gf = nabla_new_graph(ctx);
            nabla_graph_expand(gf, y);
            nabla_graph_expand(gf, yp);
            ASSERT_EQ(nabla_backend_graph_compute_async(be, gf), NABLA_STATUS_SUCCESS);
            // The compute call is asynchronous. The results in y and yp may be read only after
            // this wait.
            nabla_backend_synchronize(be);
            double worst = 0, mag = 0;
            for (int64_t i = 0; i < nabla_nelements(y); i++) {
                worst = std::max(worst, (double) std::fabs(((float *) y->data)[i] - ((float *) yp->data)[i]));
                mag = std::max(mag, (double) std::fabs(((float *) yp->data)[i]));
            }
            EXPECT_GT(mag, 0.0);
            // The tolerance is relative to the largest plain result. With mag at 20 the worst
            // difference may be 2e-4. The check that mag is above 0 comes first, since two
            // all-zero results would otherwise agree.
            EXPECT_LE(worst, 1e-5 * mag) << cols << " columns";
            nabla_free(ctx);
        }
    }
    nabla_backend_free(be);
}
