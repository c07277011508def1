// Dry-run measurements of a toy model on a fake GPU: rows per device and host, the log filter and
// its restoration, devices that do not report memory, failing measurements and a draft model that
// cannot be measured.
#include "common-log-file.h"
#include "fake-accel.h"
#include "runtime/fit.h"
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tarn_test;

namespace {

constexpr size_t MiB = 1048576;

// The name turns up again in the rows, the warnings and the config key, so the expected texts
// below depend on it.
fake_accel_config gpu_config(size_t free, size_t total) {
    fake_accel_config c;
    c.name = "FGPU0";
    c.description = "NVIDIA GeForce Fake";
    c.all_ops = true;
    c.memory_free = free;
    c.memory_total = total;
    return c;
}

class FitMeasure : public ::testing::Test {
protected:
    toy_arch arch_;
    model_dir dir_;
    // Its initializer writes through dir_, so it has to stay declared after dir_: members are
    // initialized in order of declaration.
    std::string path_ = dir_.write(toy_writer({}), "toy.nabf");

    // The result points into devs_, so it is usable only while the fixture lives, and a later call
    // rewrites the list. Tests that call it twice pass the same gpu, which keeps the contents
    // equal. The null entry ends the list.
    tarn_model_params mparams(fake_accel & gpu) {
        devs_ = {gpu.device(), nullptr};
        tarn_model_params mp = tarn_model_default_params();
        mp.devices = devs_.data();
        return mp;
    }
    static tarn_context_params cparams() {
        tarn_context_params cp = tarn_context_default_params();
        cp.n_ctx = 256;
        cp.n_batch = 32;
        return cp;
    }

private:
    std::vector<nabla_backend_dev_t> devs_;
};

void capture_cb(enum nabla_log_level level, const char * text, void * ud) {
    // The text is copied into a string, so the record does not depend on the caller's buffer after
    // the call.
    static_cast<std::vector<std::pair<int, std::string>> *>(ud)->push_back({(int) level, text});
}

}   // namespace

TEST(FitLogFilter, LowLevelsArriveAsDebug) {
    std::vector<std::pair<int, std::string>> got;
    common_fit_log_filter f;
    f.saved_cb = capture_cb;
    f.saved_ud = &got;
    // Messages below this level are passed on as debug instead of being dropped: four go in, four
    // come out in the same order, and only "a" changes its level.
    f.min_level = COMMON_LOG_LEVEL_WARN;
    // The filter itself travels as the user data; it forwards to saved_cb with saved_ud.
    common_fit_log_callback(NABLA_LOG_LEVEL_INFO, "a", &f);
    common_fit_log_callback(NABLA_LOG_LEVEL_DEBUG, "b", &f);
    common_fit_log_callback(NABLA_LOG_LEVEL_WARN, "c", &f);
    common_fit_log_callback(NABLA_LOG_LEVEL_ERROR, "d", &f);
    const std::vector<std::pair<int, std::string>> want = {{NABLA_LOG_LEVEL_DEBUG, "a"},
                                                           {NABLA_LOG_LEVEL_DEBUG, "b"},
                                                           {NABLA_LOG_LEVEL_WARN, "c"},
                                                           {NABLA_LOG_LEVEL_ERROR, "d"}};
    EXPECT_EQ(got, want);
}

TEST_F(FitMeasure, OneGpuGivesGpuAndHostRows) {
    fake_accel gpu(gpu_config(3000 * MiB, 4000 * MiB));
    tarn_log_capture lib;
    std::vector<nabla_backend_dev_t> devs;
    // The 9s here and the 7 below are starting values no result should keep, so the zeros checked
    // later prove that the call wrote them.
    uint32_t hp_ngl = 0, hp_nex = 9, n_ctx_train = 0, n_expert = 9;
    uint64_t moe_min = 7;
    const auto rows = common_get_device_memory_data_impl({path_}, mparams(gpu), cparams(), devs, hp_ngl, hp_nex,
                                                         n_ctx_train, n_expert, COMMON_LOG_LEVEL_ERROR, &moe_min);
    // One row per device in device order, then the host as the last row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(devs, std::vector<nabla_backend_dev_t>{gpu.device()});
    EXPECT_EQ(rows[0].free, (int64_t) (3000 * MiB));
    EXPECT_EQ(rows[0].total, (int64_t) (4000 * MiB));
    // 32 * 40 floats of 4 bytes are 5120 bytes.
    EXPECT_EQ(rows[0].model, (int64_t) (32 * 40 * sizeof(float)));   // the output weight
    EXPECT_GT(rows[1].model, 0);                                     // the token embedding
    EXPECT_GT(rows[1].total, 0);                                     // host memory from the CPU device
    EXPECT_EQ(hp_ngl, 1u);
    EXPECT_EQ(hp_nex, 0u);
    EXPECT_EQ(n_ctx_train, 4096u);
    EXPECT_EQ(n_expert, 0u);
    EXPECT_EQ(moe_min, 0u);
    // library messages of the dry run (info and below) reached the previous callback as debug
    EXPECT_FALSE(lib.lines().empty());
    for (int level : lib.levels()) {
        // The threshold passed above is ERROR, so an info or warning level here would mean that a
        // message got past the filter.
        EXPECT_TRUE(level == NABLA_LOG_LEVEL_DEBUG || level >= NABLA_LOG_LEVEL_ERROR || level == 5 /* continuation */)
            << level;
    }
}

TEST_F(FitMeasure, FailingDryRunsRestoreTheLogCallback) {
    fake_accel gpu(gpu_config(3000 * MiB, 4000 * MiB));
    struct row {
        const char * what;
        std::string path;
        uint32_t n_seq_max;
        const char * error;
    };
    // The two rows fail at different stages: the first while loading the model, the second after
    // the load, when the context is refused. The callback has to be put back on both paths.
    const row rows[] = {
        {"unloadable file", "/nonexistent/model.nabf", 1, "failed to load model"},
        {"refused context", path_, 300, "failed to create tarn_context from model"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        tarn_log_capture lib;
        tarn_log_callback before_cb = nullptr;
        void * before_ud = nullptr;
        // Read once the capture exists, so the comparison is with the callback in force when the
        // measurements start.
        tarn_log_get(&before_cb, &before_ud);
        tarn_context_params cp = cparams();
        cp.n_seq_max = r.n_seq_max;
        std::vector<nabla_backend_dev_t> devs;
        uint32_t a = 0, b = 0, c = 0, d = 0;
        EXPECT_EQ(error_of([&] {
                      common_get_device_memory_data_impl({r.path}, mparams(gpu), cp, devs, a, b, c, d,
                                                         COMMON_LOG_LEVEL_ERROR, nullptr);
                  }),
                  r.error);
        // Runs straight after the first failure without resetting anything, so it starts from the
        // logging state that failure left behind.
        EXPECT_EQ(error_of([&] {
                      common_dry_run_load({r.path}, mparams(gpu), cp, nullptr, nullptr, COMMON_LOG_LEVEL_ERROR);
                  }),
                  r.error);
        tarn_log_callback after_cb = nullptr;
        void * after_ud = nullptr;
        tarn_log_get(&after_cb, &after_ud);
        EXPECT_EQ(after_cb, before_cb);
        // The callback alone is not enough: restored with the filter's user data, it would be
        // handed the wrong object.
        EXPECT_EQ(after_ud, before_ud);
    }
}

TEST_F(FitMeasure, DryRunLoadReportsContextSizes) {
    fake_accel gpu(gpu_config(3000 * MiB, 4000 * MiB));
    tarn_log_capture quiet;
    uint32_t n_ctx_train = 0, n_ctx = 0;
    const auto rows =
        common_dry_run_load({path_}, mparams(gpu), cparams(), &n_ctx_train, &n_ctx, COMMON_LOG_LEVEL_ERROR);
    // Two different sizes: 4096 comes from the model file, 256 is what cparams() asked of the
    // context.
    EXPECT_EQ(n_ctx_train, 4096u);
    EXPECT_EQ(n_ctx, 256u);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "FGPU0");
    // The description set in gpu_config comes back shortened to its last word.
    EXPECT_EQ(rows[0].description, "Fake");
    EXPECT_EQ(rows[1].name, "Host");
}

TEST_F(FitMeasure, DeviceWithoutMemoryGetsAWarningAndNoLayers) {
    fake_accel gpu(gpu_config(0, 0));
    tarn_log_capture quiet;
    common_log_file log(2);
    std::vector<nabla_backend_dev_t> devs;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    const auto rows = common_get_device_memory_data_impl({path_}, mparams(gpu), cparams(), devs, a, b, c, d,
                                                         COMMON_LOG_LEVEL_ERROR, nullptr);
    EXPECT_EQ(rows[0].free, 0);
    EXPECT_EQ(rows[0].total, 0);
    // Counted before common_fit_params works on the same device, so the single line belongs to the
    // measurement above.
    EXPECT_EQ(log.count("common_get_device_memory_data_impl: device FGPU0 did not report memory; --fit will not use "
                        "it\n"),
              1u);

    tarn_model_params mp = mparams(gpu);
    tarn_context_params cp = cparams();
    // The fit writes its overrides into this caller-owned buffer, sized to the library's maximum,
    // and `mp` points at it afterwards. It therefore has to live as long as `mp` is used.
    std::vector<tarn_model_tensor_buft_override> ovr(tarn_max_tensor_buft_overrides());
    const uint64_t margins[1] = {0};
    EXPECT_EQ(
        common_fit_params({path_}, mp, cp, nullptr, ovr.data(), margins, 4096, nullptr, false, COMMON_LOG_LEVEL_ERROR),
        COMMON_PARAMS_FIT_STATUS_SUCCESS);
    EXPECT_EQ(mp.n_gpu_layers, 0);
    EXPECT_EQ(mp.tensor_buft_overrides, ovr.data());
    // A null pattern ends the list, so this is an empty set of overrides.
    EXPECT_EQ(ovr[0].pattern, nullptr);
}

TEST_F(FitMeasure, MeasurementErrorEndsTheFitWithStatusError) {
    fake_accel gpu(gpu_config(3000 * MiB, 4000 * MiB));
    tarn_log_capture quiet;
    common_log_file log(1);
    tarn_model_params mp = mparams(gpu);
    tarn_context_params cp = cparams();
    std::vector<tarn_model_tensor_buft_override> ovr(tarn_max_tensor_buft_overrides());
    const uint64_t margins[1] = {0};
    // The exception of the dry run does not reach the caller. It becomes a status, and its text is
    // appended to the logged message.
    EXPECT_EQ(common_fit_params({"/nonexistent/model.nabf"}, mp, cp, nullptr, ovr.data(), margins, 4096, nullptr, false,
                                COMMON_LOG_LEVEL_ERROR),
              COMMON_PARAMS_FIT_STATUS_ERROR);
    EXPECT_EQ(log.count("common_fit_params: encountered an error while trying to fit params to free device memory: "
                        "failed to load model\n"),
              1u);
}

TEST_F(FitMeasure, DraftThatFailsToLoadIsLeftOut) {
    fake_accel gpu(gpu_config(1 * MiB, 2 * MiB));
    tarn_log_capture quiet;
    std::vector<tarn_model_tensor_buft_override> ovr(tarn_max_tensor_buft_overrides());
    // Of 1024 KiB free, 900 stay reserved, which leaves 124 KiB to use.
    const uint64_t margins[1] = {900 * 1024};   // bytes: tight enough that the GPU keeps no layer

    tarn_model_params mp_plain = mparams(gpu);
    tarn_context_params cp_plain = cparams();
    // The fit without a draft is the reference: its changes to mp_plain and cp_plain are compared
    // with the second fit at the end.
    common_fit_params({path_}, mp_plain, cp_plain, nullptr, ovr.data(), margins, 4096, nullptr, false,
                      COMMON_LOG_LEVEL_ERROR);

    tarn_model_params mp_dft = tarn_model_default_params();
    tarn_context_params cp_dft = cparams();
    cp_dft.n_seq_max = 2;
    // The fit receives cp_dft by pointer and could change it, so a copy is kept to compare with.
    const tarn_context_params cp_dft_before = cp_dft;
    common_fit_extra_model extra;
    extra.paths = {"/nonexistent/draft.nabf"};
    extra.mparams = &mp_dft;
    extra.cparams = &cp_dft;
    extra.shares_main_file = false;
    extra.backend_samplers = true;
    common_log_file log(2);
    tarn_model_params mp = mparams(gpu);
    tarn_context_params cp = cparams();
    // A second buffer, because mp_plain may still point into `ovr` and another fit would overwrite
    // it.
    std::vector<tarn_model_tensor_buft_override> ovr2(tarn_max_tensor_buft_overrides());
    common_fit_params({path_}, mp, cp, nullptr, ovr2.data(), margins, 4096, &extra, false, COMMON_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.count("operator (): failed to measure the memory of the extra model, fitting without it: failed "
                        "to load model\n"),
              1u);   // measured once: later projections reuse the zero rows
    // A draft that cannot be measured adds nothing, so layers and context size come out as in the
    // reference.
    EXPECT_EQ(mp.n_gpu_layers, mp_plain.n_gpu_layers);
    EXPECT_EQ(cp.n_ctx, cp_plain.n_ctx);
    // the target holder left no trace in the draft's context parameters
    EXPECT_EQ(cp_dft.ctx_other, nullptr);
    EXPECT_EQ(cp_dft.samplers, nullptr);
    EXPECT_EQ(cp_dft.n_samplers, 0u);
    EXPECT_EQ(cp_dft.n_seq_max, cp_dft_before.n_seq_max);
}

TEST_F(FitMeasure, ConfigKey) {
    fake_accel gpu(gpu_config(1 * MiB, 2 * MiB));
    tarn_model_params mp = tarn_model_default_params();
    mp.n_gpu_layers = 5;
    // With no overrides and no split the key is the layer count alone.
    EXPECT_EQ(common_fit_config_key({gpu.device()}, mp), "5");
    // The entry with a null buffer type is still written, as "x=" with nothing after it; the entry
    // with a null pattern ends the list.
    const tarn_model_tensor_buft_override ovr[] = {
        {"blk\\.1\\.ffn_down.*", gpu.buft()}, {"x", nullptr}, {nullptr, nullptr}};
    const float split[2] = {3.0f, 0.5f};
    mp.tensor_buft_overrides = ovr;
    mp.tensor_split = split;
    // The split adds one field for each listed device, so the gpu is passed twice to cover both
    // values of `split`. They are printed with six decimals.
    EXPECT_EQ(common_fit_config_key({gpu.device(), gpu.device()}, mp),
              "5|blk\\.1\\.ffn_down.*=FGPU0|x=|3.000000|0.500000");
}

TEST_F(FitMeasure, MeasureRoleReportsFullAndSmallContexts) {
    fake_accel gpu(gpu_config(3000 * MiB, 4000 * MiB));
    tarn_log_capture quiet;
    common_log_file log(0);
    struct row {
        bool fit;
        int32_t fit_ctx;
        uint32_t n_ctx_max;
        uint32_t n_ctx_min;
    };
    // With fitting on, the smaller context is fit_ctx, capped at the larger one: 1024 stays, 8192
    // becomes 4096. With fitting off fit_ctx has no effect and both sizes are 4096.
    for (const row & r : {row{true, 1024, 4096, 1024}, row{false, 1024, 4096, 4096}, row{true, 8192, 4096, 4096}}) {
        SCOPED_TRACE(testing::Message() << r.fit << " " << r.fit_ctx);
        common_params p;
        p.model.path = path_;
        p.devices = {gpu.device(), nullptr};
        p.n_batch = 32;
        // 0 takes the length from the model, which is why n_ctx_max is 4096 in each row.
        p.n_ctx = 0;
        p.fit = r.fit;
        p.fit_ctx = r.fit_ctx;
        const common_memory_measurement m = common_params_measure_memory(p);
        EXPECT_EQ(m.n_ctx_train, 4096u);
        EXPECT_EQ(m.n_ctx_max, r.n_ctx_max);
        EXPECT_EQ(m.n_ctx_min, r.n_ctx_min);
        ASSERT_EQ(m.rows_max.size(), 2u);
        ASSERT_EQ(m.rows_min.size(), 2u);
        EXPECT_EQ(m.rows_max[0].name, "FGPU0");
        EXPECT_EQ(m.rows_min[1].name, "Host");
        // Weights do not depend on the context length, so the model bytes agree even where the two
        // contexts differ.
        EXPECT_EQ(m.rows_min[0].model, m.rows_max[0].model);
    }
}

TEST_F(FitMeasure, SeparateDraftFileIsMeasuredWithItsTarget) {
    fake_accel gpu(gpu_config(3000 * MiB, 4000 * MiB));
    tarn_log_capture quiet;
    // The same toy model under a second name: a draft with its own file that does load, unlike in
    // DraftThatFailsToLoadIsLeftOut.
    const std::string draft = dir_.write(toy_writer({}), "draft.nabf");
    std::vector<tarn_model_tensor_buft_override> ovr(tarn_max_tensor_buft_overrides());
    const uint64_t margins[1] = {0};
    tarn_model_params mp_dft = mparams(gpu);
    tarn_context_params cp_dft = cparams();
    const tarn_context_params cp_dft_before = cp_dft;
    common_fit_extra_model extra;
    extra.paths = {draft};
    extra.mparams = &mp_dft;
    extra.cparams = &cp_dft;
    extra.backend_samplers = true;
    common_log_file log(5);
    tarn_model_params mp = mparams(gpu);
    tarn_context_params cp = cparams();
    EXPECT_EQ(
        common_fit_params({path_}, mp, cp, nullptr, ovr.data(), margins, 4096, &extra, false, COMMON_LOG_LEVEL_ERROR),
        COMMON_PARAMS_FIT_STATUS_SUCCESS);
    const std::string text = log.text();
    // The draft is measured once, at the 256 tokens set in cparams().
    EXPECT_EQ(log.count("operator (): getting device memory data for the extra model at a context size of 256:\n"), 1u)
        << text;
    EXPECT_EQ(text.find("failed to measure the memory of the extra model"), std::string::npos) << text;
    EXPECT_EQ(cp_dft.ctx_other, nullptr);
    EXPECT_EQ(cp_dft.samplers, nullptr);
    EXPECT_EQ(cp_dft.n_samplers, 0u);
    // Compares the whole structure, so a field set for the measurement and not put back is found
    // even if it is none of the three above.
    EXPECT_EQ(memcmp(&cp_dft, &cp_dft_before, sizeof(cp_dft)), 0);
}
