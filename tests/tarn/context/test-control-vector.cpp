// Control vectors: which layers a float array fills, the active layer range, disabling and
// re-enabling, and a failed allocation that leaves nothing half made.
#include "fake-accel.h"
#include "loader/tarn-adapter.h"
#include "tarn-log-capture.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace tarn_test;

namespace {

// Drives tarn_adapter_cvec directly on a model whose layer table is filled in by hand, so a test
// can choose the buffer types of each layer. apply() copies a flat array, one block of kEmbd
// floats per layer from layer 1 on, into per-layer tensors and sets the active range.
// add_to_layer_output() adds a layer's tensor only inside that range. The tensors are made by the
// first successful apply() and reused by later ones on the same object.
constexpr uint32_t kLayers = 32;
constexpr int32_t kEmbd = 4096;

// A model of 32 layers of 4096 whose layers all take the given buffer-type list.
std::unique_ptr<tarn_model> cvec_model() {
    std::unique_ptr<tarn_model> m = stand_in_arch_model::make(tarn_model_default_params());
    m->hparams.n_layer_all = kLayers;
    m->hparams.n_embd = kEmbd;
    nabla_backend_dev_t cpu = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    m->pimpl->cpu_buft_list = {{cpu, nabla_backend_dev_buffer_type(cpu)}};
    // Each entry points at the list inside the model itself, so the pointers stay valid as long as
    // the model lives. Tests swap single entries to move layers elsewhere.
    m->pimpl->dev_layer.assign(kLayers, {cpu, &m->pimpl->cpu_buft_list});
    return m;
}

std::vector<float> layer_values(const tarn_adapter_cvec & cv, int il) {
    std::vector<float> v(kEmbd);
    // Layer 0 has a null tensor, so il must be at least 1.
    nabla_backend_tensor_get(cv.layer_tensors[il], v.data(), 0, v.size() * sizeof(float));
    return v;
}

// data[(il - 1) * n_embd + i] = il * 10000 + i, for layers 1..n
std::vector<float> layered(int n) {
    std::vector<float> d((size_t) n * kEmbd);
    for (int il = 1; il <= n; il++) {
        for (int i = 0; i < kEmbd; i++) {
            // The largest value, 31 * 10000 + 4095 = 314095, is below 2^24, so a float holds each
            // one exactly and the tests can compare with ==. As i stays below 10000, no two layers
            // share a value.
            d[(size_t) (il - 1) * kEmbd + i] = (float) (il * 10000 + i);
        }
    }
    return d;
}

}   // namespace

TEST(ControlVector, LengthDecidesWhichLayersAreFilled) {
    auto m = cvec_model();
    struct fill_case {
        int n_layers_given;
        int last_filled;
    };
    // The range is 1 to 31 both times; only the amount of data differs. With one layer given,
    // layers 2 to 31 still get tensors, and these must read as zeros, not as leftover memory.
    for (const fill_case c : {fill_case{31, 31}, fill_case{1, 1}}) {
        SCOPED_TRACE(c.n_layers_given);
        tarn_adapter_cvec cv;
        const std::vector<float> data = layered(c.n_layers_given);
        ASSERT_TRUE(cv.apply(*m, data.data(), data.size(), kEmbd, 1, 31));
        ASSERT_EQ(cv.layer_tensors.size(), kLayers);
        EXPECT_EQ(cv.layer_tensors[0], nullptr);
        for (uint32_t il = 1; il < kLayers; il++) {
            const std::vector<float> v = layer_values(cv, (int) il);
            if ((int) il <= c.last_filled) {
                EXPECT_EQ(v[0], (float) (il * 10000)) << il;
                EXPECT_EQ(v[kEmbd - 1], (float) (il * 10000 + kEmbd - 1)) << il;
            } else {
                EXPECT_EQ(v, std::vector<float>(kEmbd, 0.0f)) << il;
            }
        }
    }
}

TEST(ControlVector, RangeNullDataAndReenabling) {
    auto m = cvec_model();
    tarn_adapter_cvec cv;
    const std::vector<float> data = layered(31);
    // The range limits where the vector is added, not what is stored: layers outside 10 to 20 are
    // filled too, and the check on layer 3 further down relies on that.
    ASSERT_TRUE(cv.apply(*m, data.data(), data.size(), kEmbd, 10, 20));

    tarn_nabla_context_ptr ctx(nabla_init({64 * nabla_tensor_overhead(), nullptr, true}));
    struct nabla_tensor * cur = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, kEmbd);
    // 9 and 21 are the neighbours of the range, 31 has data but is inactive, and -1, 32 and 40 lie
    // outside the table. All of them must give back the input tensor itself.
    for (int il : {-1, 0, 9, 21, 31, 32, 40}) {
        EXPECT_EQ(cv.add_to_layer_output(ctx.get(), cur, il), cur) << il;
    }
    for (int il = 10; il <= 20; il++) {
        struct nabla_tensor * out = cv.add_to_layer_output(ctx.get(), cur, il);
        ASSERT_NE(out, cur) << il;
        EXPECT_EQ(out->op, NABLA_OP_ADD);
        EXPECT_EQ(out->src[0], cur);
        EXPECT_EQ(out->src[1], cv.layer_tensors[il]);
    }

    const std::vector<struct nabla_tensor *> tensors = cv.layer_tensors;
    // Null data resets the range to -1 and ignores the 10 and 20 passed here, but the tensors stay
    // for later use.
    ASSERT_TRUE(cv.apply(*m, nullptr, 0, kEmbd, 10, 20));
    EXPECT_EQ(cv.il_start, -1);
    EXPECT_EQ(cv.il_end, -1);
    EXPECT_EQ(cv.add_to_layer_output(ctx.get(), cur, 15), cur);
    EXPECT_EQ(cv.layer_tensors, tensors);

    std::vector<float> other = layered(2);
    // layered() gives layer 1 the values it already holds, so without this change a skipped write
    // would go unnoticed.
    other[0] = -5.0f;
    ASSERT_TRUE(cv.apply(*m, other.data(), other.size(), kEmbd, 1, 2));
    EXPECT_EQ(cv.layer_tensors, tensors);   // same tensors, not reallocated
    EXPECT_EQ(cv.buffers.size(), 1u);
    EXPECT_EQ(layer_values(cv, 1)[0], -5.0f);
    EXPECT_EQ(layer_values(cv, 3)[0], 30000.0f);   // beyond len: keeps the earlier value
    EXPECT_NE(cv.add_to_layer_output(ctx.get(), cur, 2), cur);
}

TEST(ControlVector, WrongWidthAndFailedAllocation) {
    auto m = cvec_model();
    tarn_adapter_cvec cv;
    const std::vector<float> data = layered(1);
    {
        tarn_log_capture logs;
        EXPECT_FALSE(cv.apply(*m, data.data(), data.size(), kEmbd / 2, 1, 31));
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_EQ(logs.lines().back(), "apply: control vector n_embd does not match model\n");
    }
    // The width is rejected before any tensor is made.
    EXPECT_TRUE(cv.layer_tensors.empty());

    // layers 16.. sit on a device whose allocation fails: nothing of the attempt may remain
    fake_accel_config cfg;
    cfg.any_op = true;
    cfg.fail_alloc = true;
    fake_accel gpu(cfg);
    tarn_buft_list gpu_list = {{gpu.device(), gpu.buft()}};
    // Layers 1 to 15 stay on the CPU, so the attempt fails with only some of its layers on the
    // broken device.
    for (uint32_t il = 16; il < kLayers; il++) {
        m->pimpl->dev_layer[il].buft_list = &gpu_list;
    }
    {
        tarn_log_capture logs;
        EXPECT_FALSE(cv.apply(*m, data.data(), data.size(), kEmbd, 1, 31));
        EXPECT_EQ(logs.lines().back(), "init: failed to allocate buffer for control vector\n");
    }
    // Later calls reuse existing tensors, so any left from this failure would stand in the way of
    // the fresh allocation below.
    EXPECT_TRUE(cv.layer_tensors.empty());
    EXPECT_TRUE(cv.contexts.empty());
    EXPECT_TRUE(cv.buffers.empty());

    // back on the CPU the next apply allocates afresh and writes real buffers
    for (uint32_t il = 16; il < kLayers; il++) {
        m->pimpl->dev_layer[il].buft_list = &m->pimpl->cpu_buft_list;
    }
    ASSERT_TRUE(cv.apply(*m, data.data(), data.size(), kEmbd, 1, 31));
    ASSERT_EQ(cv.layer_tensors.size(), kLayers);
    EXPECT_EQ(layer_values(cv, 1)[7], 10007.0f);

    // no buffer type fits a layer: the model's error comes through and nothing remains
    tarn_adapter_cvec cv2;
    tarn_buft_list empty;
    m->pimpl->dev_layer[5].buft_list = &empty;
    EXPECT_THROW(cv2.apply(*m, data.data(), data.size(), kEmbd, 1, 31), std::runtime_error);
    EXPECT_TRUE(cv2.layer_tensors.empty() && cv2.contexts.empty());
}
