// Which devices a model uses: explicit lists, the automatic choice over the registered devices
// (RPC first, duplicates by device id, integrated GPUs as a fall-back), the main device of split
// mode none, and the meta device of the tensor split mode.
#include "loader/tarn-model.h"

#include "backend/nabla-backend-impl.h"
#include "nabla-backend-meta.h"
#include "tarn-log-capture.h"
#include "tarn-model-stand-in.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A registry that only carries a name.
struct fake_reg {
    // The C interface hands back a bare registry pointer, and the callback recovers this object
    // from its context field.
    explicit fake_reg(const std::string & name) : name(name) {
        reg.api_version = 0;
        reg.iface = {};
        reg.iface.get_name = [](nabla_backend_reg_t r) { return ((fake_reg *) r->context)->name.c_str(); };
        reg.context = this;
    }
    // A copy would carry a context that still points at the original, so copying is ruled out.
    fake_reg(const fake_reg &) = delete;
    fake_reg & operator=(const fake_reg &) = delete;

    std::string name;
    struct nabla_backend_reg reg;
};

// A device of a settable kind, registry, device id and buffer type.
struct fake_dev {
    // id may be null, which is recorded in has_id because an empty string could not be told apart
    // from a missing id. The registry is held by address and must outlive the device.
    fake_dev(const std::string & name, enum nabla_backend_dev_type type, fake_reg & registry, const char * id = nullptr,
             bool cpu_buft = false) :
        name(name),
        desc(name + " desc"), type(type), has_id(id != nullptr), id(id ? id : ""), cpu_buft(cpu_buft) {
        // Clears the whole table first: callbacks not set below stay null, so code under test may
        // use just the ones given here.
        dev.iface = {};
        dev.iface.get_name = [](nabla_backend_dev_t d) { return self(d)->name.c_str(); };
        dev.iface.get_description = [](nabla_backend_dev_t d) { return self(d)->desc.c_str(); };
        dev.iface.get_memory = [](nabla_backend_dev_t d, size_t * free, size_t * total) {
            *free = self(d)->free_mem;
            *total = self(d)->free_mem;
        };
        dev.iface.get_type = [](nabla_backend_dev_t d) { return self(d)->type; };
        dev.iface.get_props = [](nabla_backend_dev_t d, struct nabla_backend_dev_props * props) {
            const fake_dev * f = self(d);
            props->name = f->name.c_str();
            props->description = f->desc.c_str();
            props->memory_free = f->free_mem;
            props->memory_total = f->free_mem;
            props->type = f->type;
            // Reports a missing id as null, which the choice must not take for an id that two
            // devices share.
            props->device_id = f->has_id ? f->id.c_str() : nullptr;
            props->caps = {};
        };
        dev.iface.get_buffer_type = [](nabla_backend_dev_t d) {
            // With cpu_buft the device looks like one that works in host memory, which the tensor
            // split mode leaves out.
            return self(d)->cpu_buft ? nabla_backend_cpu_buffer_type() : &own_buft();
        };
        dev.reg = &registry.reg;
        dev.context = this;
    }
    fake_dev(const fake_dev &) = delete;
    fake_dev & operator=(const fake_dev &) = delete;

    static const fake_dev * self(nabla_backend_dev_t d) { return (const fake_dev *) d->context; }
    // Only compared with the CPU buffer type, never used.
    static struct nabla_backend_buffer_type & own_buft() {
        static struct nabla_backend_buffer_type b = {};
        return b;
    }

    std::string name;
    std::string desc;
    enum nabla_backend_dev_type type;
    bool has_id;
    std::string id;
    bool cpu_buft;
    // 3 << 20 bytes is 3 MiB, the figure expected in the log lines.
    size_t free_mem = (size_t) 3 << 20;
    struct nabla_backend_device dev;
};

// A copy of the outcome as names and flags, so the tests can read it after the model used for the
// choice is gone.
struct choice {
    bool ok = false;
    std::vector<std::string> names;
    std::vector<bool> is_meta;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
};

bool has_line(const std::vector<std::string> & lines, const std::string & text) {
    for (const std::string & l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Runs the choice over the given devices in place of the real ones. Pass keep when the test needs
// to look at the model afterwards; without it a local model is used and destroyed on return.
choice choose(const tarn_model_params & params, const std::vector<fake_dev *> & registered,
              stand_in_arch_model * keep = nullptr) {
    std::vector<nabla_backend_dev_t> devs;
    for (fake_dev * f : registered) {
        devs.push_back(&f->dev);
    }
    stand_in_arch_model local(params);
    stand_in_arch_model & model = keep ? *keep : local;
    tarn_log_capture log;
    choice c;
    c.ok = tarn_prepare_model_devices(params, model, devs);
    for (const tarn_model_device & d : model.devices) {
        c.names.push_back(nabla_backend_dev_name(d.dev));
        c.is_meta.push_back(d.is_meta);
    }
    c.lines = log.lines();
    // A subset of lines, for tests that also care that a message was logged as an error.
    c.errors = log.at_level(NABLA_LOG_LEVEL_ERROR);
    return c;
}

using names = std::vector<std::string>;

}   // namespace

// gpu-b repeats the id of gpu-a and is skipped. gpu-c and gpu-d both have no id and both stay,
// since two missing ids are no match. The CPU and the accelerator are not chosen, and the others
// keep their registration order.
TEST(DeviceChoice, RepeatedIdSkippedMissingIdNever) {
    fake_reg cuda("CUDA");
    fake_dev cpu("cpu", NABLA_BACKEND_DEVICE_TYPE_CPU, cuda);
    fake_dev a("gpu-a", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda, "0000:01:00.0");
    fake_dev b("gpu-b", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda, "0000:01:00.0");
    fake_dev c("gpu-c", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda);
    fake_dev d("gpu-d", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda);
    fake_dev e("gpu-e", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda, "0000:02:00.0");
    fake_dev acc("acc", NABLA_BACKEND_DEVICE_TYPE_ACCEL, cuda);

    const choice r = choose(tarn_model_default_params(), {&cpu, &a, &b, &c, &d, &e, &acc});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.names, (names{"gpu-a", "gpu-c", "gpu-d", "gpu-e"}));
    EXPECT_TRUE(has_line(r.lines,
                         "tarn_prepare_model_devices: skipping device gpu-b (gpu-b desc) with id 0000:01:00.0 - "
                         "already using device gpu-a (gpu-a desc) with the same id\n"));
    EXPECT_TRUE(
        has_line(r.lines, "tarn_prepare_model_devices: using device gpu-c (gpu-c desc) (unknown id) - 3 MiB free\n"));
    EXPECT_TRUE(has_line(r.lines, "using device gpu-a (gpu-a desc) (0000:01:00.0) - 3 MiB free\n"));
}

TEST(DeviceChoice, RpcFirstAndIntegratedOnlyWithoutGpu) {
    fake_reg cuda("CUDA");
    // The rpc device has the same type as the plain GPU, so its registry name is what puts it in
    // front.
    fake_reg rpc_reg("RPC");
    fake_reg vk("Vulkan");
    fake_reg other("Other");
    fake_dev gpu("gpu", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda);
    fake_dev rpc("rpc", NABLA_BACKEND_DEVICE_TYPE_GPU, rpc_reg);
    fake_dev i1("igpu-1", NABLA_BACKEND_DEVICE_TYPE_IGPU, vk);
    fake_dev i2("igpu-2", NABLA_BACKEND_DEVICE_TYPE_IGPU, other);
    fake_dev i3("igpu-3", NABLA_BACKEND_DEVICE_TYPE_IGPU, vk);

    struct row {
        std::vector<fake_dev *> registered;
        names expected;
    };
    // Integrated devices count when there is no GPU other than an RPC one, and then just those
    // sharing the first one's registry. For igpu-1 (Vulkan), igpu-2 (Other), igpu-3 (Vulkan) that
    // leaves 1 and 3; with igpu-2 registered first, igpu-2 alone remains.
    const std::vector<row> rows = {
        {{&gpu, &rpc}, {"rpc", "gpu"}},
        {{&i1, &gpu, &rpc, &i3}, {"rpc", "gpu"}},
        {{&i1, &i2, &i3}, {"igpu-1", "igpu-3"}},
        {{&i1, &i2, &i3, &rpc}, {"rpc", "igpu-1", "igpu-3"}},
        {{&i2, &i1}, {"igpu-2"}},
    };
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        const choice r = choose(tarn_model_default_params(), rows[i].registered);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.names, rows[i].expected);
    }
}

TEST(DeviceChoice, MainGpuOfSplitModeNone) {
    fake_reg cuda("CUDA");
    fake_dev g0("g0", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda);
    fake_dev g1("g1", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda);
    // With two devices, -1 means none at all and still succeeds, 0 and 1 pick that device, and 2
    // is out of range and fails.
    const struct {
        int32_t main_gpu;
        bool ok;
        names expected;
    } rows[] = {{-1, true, {}}, {0, true, {"g0"}}, {1, true, {"g1"}}, {2, false, {}}};
    for (const auto & row : rows) {
        SCOPED_TRACE(row.main_gpu);
        tarn_model_params p = tarn_model_default_params();
        p.split_mode = TARN_SPLIT_MODE_NONE;
        p.main_gpu = row.main_gpu;
        const choice r = choose(p, {&g0, &g1});
        EXPECT_EQ(r.ok, row.ok);
        if (row.ok) {
            EXPECT_EQ(r.names, row.expected);
        } else {
            // The text can name 2 outright because that is the one failing row.
            EXPECT_TRUE(has_line(r.errors, "invalid value for main_gpu: 2 (available devices: 2)\n"));
        }
    }
    // with the layer split every device stays, whatever the main device
    tarn_model_params p = tarn_model_default_params();
    p.main_gpu = -1;
    EXPECT_EQ(choose(p, {&g0, &g1}).names, (names{"g0", "g1"}));
}

TEST(DeviceChoice, ExplicitListIsTakenAsGiven) {
    fake_reg cuda("CUDA");
    fake_dev g0("g0", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda, "same");
    fake_dev cpu("cpu", NABLA_BACKEND_DEVICE_TYPE_CPU, cuda);
    // The null entry ends the list. The list holds a CPU and the same GPU twice, both of which the
    // automatic choice would drop, and the result must still match it one for one.
    nabla_backend_dev_t list[] = {&g0.dev, &cpu.dev, &g0.dev, nullptr};
    tarn_model_params p = tarn_model_default_params();
    p.devices = list;
    // Nothing is registered, so the devices can come from the list alone.
    const choice r = choose(p, {});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.names, (names{"g0", "cpu", "g0"}));
}

TEST(DeviceChoice, TensorSplitMode) {
    fake_reg cuda("CUDA");
    fake_dev g0("g0", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda);
    fake_dev g1("g1", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda);
    fake_dev host("host", NABLA_BACKEND_DEVICE_TYPE_CPU, cuda, nullptr, true);
    tarn_model_params p = tarn_model_default_params();
    p.split_mode = TARN_SPLIT_MODE_TENSOR;

    // an explicit list without devices
    nabla_backend_dev_t empty[] = {nullptr};
    // An empty list differs from no list: g0 is registered, yet it must not be used as a
    // fall-back.
    p.devices = empty;
    choice r = choose(p, {&g0});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(has_line(r.errors, "tarn_prepare_model_devices: TARN_SPLIT_MODE_TENSOR needs >= 1 devices\n"));

    // automatic choice where the only device uses the CPU buffer type
    p.devices = nullptr;
    // The host device is skipped for its CPU buffer type, which leaves nothing to split over, so
    // the call fails with the same error as the empty list.
    r = choose(p, {&host});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(has_line(r.lines, "skipping host (host desc) for tensor parallelism\n"));
    EXPECT_TRUE(has_line(r.errors, "TARN_SPLIT_MODE_TENSOR needs >= 1 devices\n"));

    // automatic choice over two devices gives one meta device over both
    stand_in_arch_model model(p);
    // The model is passed in because the meta device is examined through it below. Of the three
    // devices host drops out, so g0 and g1 become devices 0 and 1.
    r = choose(p, {&host, &g0, &g1}, &model);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.is_meta, std::vector<bool>{true});
    nabla_backend_dev_t meta = model.devices[0].dev;
    EXPECT_TRUE(nabla_backend_dev_is_meta(meta));
    // Stops the test here if the count is wrong, before the next two lines index into the meta
    // device.
    ASSERT_EQ(nabla_backend_meta_dev_n_devs(meta), 2u);
    EXPECT_EQ(nabla_backend_meta_dev_simple_dev(meta, 0), &g0.dev);
    EXPECT_EQ(nabla_backend_meta_dev_simple_dev(meta, 1), &g1.dev);
    EXPECT_EQ(model.split_ud.n_devices, 2u);
    // The split data points back at the model itself, so the model must stay at its address while
    // the data is in use.
    EXPECT_EQ(model.split_ud.model, &model);
    EXPECT_TRUE(has_line(r.lines, "creating a Meta device for tensor parallelism from 2 devices:\n"));
    EXPECT_TRUE(has_line(r.lines, "- device 1: g1 (g1 desc)\n"));

    // an explicit list gives a meta device over exactly those devices
    nabla_backend_dev_t list[] = {&g1.dev, nullptr};
    p.devices = list;
    // A new model, so the devices chosen for the previous one cannot mix with these.
    stand_in_arch_model explicit_model(p);
    r = choose(p, {&g0}, &explicit_model);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.is_meta, std::vector<bool>{true});
    // One listed device still gets wrapped in a meta device, and the registered g0 is ignored.
    EXPECT_EQ(nabla_backend_meta_dev_n_devs(explicit_model.devices[0].dev), 1u);
    EXPECT_TRUE(has_line(r.lines, "creating a Meta device with 1 devices\n"));
}

TEST(DeviceChoiceDeathTest, MetaDeviceAmongRegisteredIsFatal) {
    fake_reg cuda("CUDA");
    fake_dev g0("g0", NABLA_BACKEND_DEVICE_TYPE_GPU, cuda);
    fake_dev meta("meta", NABLA_BACKEND_DEVICE_TYPE_META, cuda);
    // The call runs in a child process that has to abort with this text on its error output, so
    // the test process itself survives.
    EXPECT_DEATH(choose(tarn_model_default_params(), {&g0, &meta}), "fatal error");
}
