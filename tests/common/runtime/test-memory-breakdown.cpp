// Memory rows of a context per device, host and foreign buffer type, and their printed table and
// JSON-lines record.
#include "common-log-file.h"
#include "fake-accel-registry.h"
#include "fake-accel.h"
#include "runtime/memory-breakdown.h"
#include "tarn-log-capture.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace tarn_test;

namespace {

// Checks the memory report in two halves. Hand-made rows in bytes go through the printer, whose
// log output is compared as an aligned text table and as one JSON record, both in whole MiB. A
// real model and context, loaded without allocating on fake accelerators, then supply rows whose
// kinds, order and sizes are checked. The JSON-lines switch is global to the process, so each
// printing test sets it before it prints.
constexpr uint64_t MiB = 1048576;

// Sizes are passed in bytes. Host and buffer-type rows pass 0 for total and free, because only a
// device has a capacity to report.
common_memory_row row(int32_t kind, const std::string & name, const std::string & desc, uint64_t total, uint64_t free,
                      uint64_t model, uint64_t context, uint64_t compute) {
    common_memory_row r;
    r.kind = kind;
    r.name = name;
    r.description = desc;
    r.total = total;
    r.free = free;
    r.model = model;
    r.context = context;
    r.compute = compute;
    return r;
}

std::vector<common_memory_row> sample_rows() {
    // The device row is built to test rounding and sign. Its self size is 3000 + 1500 + 100 = 4600
    // MiB, with the 5 extra bytes cut off by the conversion. Unaccounted is 8192 - 4096 - 4600 =
    // -504, so that difference has to be signed; an unsigned one would wrap to a huge number. The
    // host row sums to 300 + 20 = 320 and the last row to 5 + 1 + 2 = 8.
    return {
        row(COMMON_MEMORY_ROW_DEVICE, "CUDA0", "RTX 4090", 8192 * MiB, 4096 * MiB, 3000 * MiB, 1500 * MiB,
            100 * MiB + 5),
        row(COMMON_MEMORY_ROW_HOST, "Host", "", 0, 0, 300 * MiB, 0, 20 * MiB),
        row(COMMON_MEMORY_ROW_BUFFER_TYPE, "FACC2", "", 0, 0, 5 * MiB, 1 * MiB, 2 * MiB),
    };
}

std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline, so a final newline in the log does not add an empty last entry.
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

}   // namespace

TEST(MemoryBreakdown, DescriptionPrefixes) {
    // Vendor and brand words go only from the front: "Tesla T4" loses its brand without a vendor
    // before it, while "Quadro GeForce edition" keeps GeForce because it stands in the middle.
    // Names with no known prefix come back whole.
    const std::pair<const char *, const char *> cases[] = {
        {"NVIDIA GeForce RTX 4090", "RTX 4090"},
        {"NVIDIA Tesla V100", "V100"},
        {"AMD Radeon RX 7900 XTX", "RX 7900 XTX"},
        {"AMD Instinct MI300X", "MI300X"},
        {"Quadro GeForce edition", "Quadro GeForce edition"},
        {"Apple M3", "Apple M3"},
        {"Tesla T4", "T4"},
        {"", ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_memory_short_description(c.first), c.second) << c.first;
    }
}

TEST(MemoryBreakdown, TableTextAligned) {
    common_log_set_jsonl(false);
    // Level 4 is the lowest threshold at which the table is written; the JSON test below shows
    // that it is absent at 3.
    common_log_file log(4);
    common_memory_rows_print(sample_rows());
    const std::vector<std::string> got = lines_of(log.text());
    const std::vector<std::string> want = {
        "common_memory_breakdown_print: | memory breakdown [MiB] | total   free    self   model   context   compute    "
        "unaccounted |",
        "common_memory_breakdown_print: |   - CUDA0 (RTX 4090)   |  8192 = 4096 + (4600 =  3000 +    1500 +     100) + "
        "       -504 |",
        "common_memory_breakdown_print: |   - Host               |                  320 =   300 +       0 +      20    "
        " "
        "           |",
        "common_memory_breakdown_print: |   - FACC2              |                    8 =     5 +       1 +       2    "
        " "
        "           |",
    };
    // This must be an ASSERT, since the loop below indexes both vectors by the expected count.
    ASSERT_EQ(got.size(), want.size()) << log.text();
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i], want[i]);
        // every separator of a row sits under the header's
        EXPECT_EQ(got[i].size(), want[0].size());
    }
}

TEST(MemoryBreakdown, JsonRecordKeyOrderAndVerbosity) {
    // The record and the table have different verbosity: at 3 only the JSON record comes out, at 4
    // the table appears as well.
    for (int32_t threshold : {3, 4}) {
        SCOPED_TRACE(threshold);
        common_log_set_jsonl(true);
        common_log_file log(threshold);
        common_memory_rows_print(sample_rows());
        const std::string text = log.text();
        // The text is already copied, so the switch goes back here, before any check, and later
        // tests in the process start with plain logging.
        common_log_set_jsonl(false);
        const std::vector<std::string> lines = lines_of(text);
        size_t records = 0;
        size_t table = 0;
        for (const std::string & l : lines) {
            // The record has to be tested for first, because it also contains CUDA0 and would
            // otherwise be counted as a table line.
            if (l.find("\"type\":\"fit_memory_breakdown\"") != std::string::npos) {
                records++;
                EXPECT_EQ(l, "{\"type\":\"fit_memory_breakdown\",\"data\":{\"unit\":\"MiB\",\"rows\":["
                             "{\"kind\":\"device\",\"name\":\"CUDA0\",\"description\":\"RTX 4090\",\"total\":8192,"
                             "\"free\":4096,\"self\":4600,\"model\":3000,\"context\":1500,\"compute\":100,"
                             "\"unaccounted\":-504},"
                             "{\"kind\":\"host\",\"name\":\"Host\",\"self\":320,\"model\":300,\"context\":0,"
                             "\"compute\":20},"
                             "{\"kind\":\"buffer_type\",\"name\":\"FACC2\",\"self\":8,\"model\":5,\"context\":1,"
                             "\"compute\":2}]}}");
            } else if (l.find("memory breakdown") != std::string::npos || l.find("CUDA0") != std::string::npos) {
                table++;
            }
        }
        EXPECT_EQ(records, 1u);
        // Two matches stand for the whole table: the header through its title and the device row
        // through CUDA0. The host and buffer-type rows match neither text and are not counted.
        EXPECT_EQ(table, threshold >= 4 ? 2u : 0u) << text;
    }
}

TEST(MemoryBreakdown, NoJsonRecordWithJsonLinesOff) {
    common_log_set_jsonl(false);
    // A threshold above the table's level shows that the missing record is due to the switch and
    // not to verbosity.
    common_log_file log(5);
    common_memory_rows_print(sample_rows());
    EXPECT_EQ(log.count("fit_memory_breakdown"), 0u);
    EXPECT_EQ(log.count("memory breakdown [MiB]"), 1u);
}

TEST(MemoryBreakdown, RowsOfADryRunContext) {
    toy_arch arch;
    fake_accel_config gcfg;
    gcfg.name = "FGPU0";
    gcfg.description = "NVIDIA GeForce Fake 1";
    gcfg.all_ops = true;
    gcfg.memory_free = 3000 * MiB;
    gcfg.memory_total = 4000 * MiB;
    fake_accel gpu(gcfg);
    // an accelerator every context adds, but which is not one of the model's devices
    fake_accel_config ocfg;
    ocfg.name = "FOTHER";
    ocfg.all_ops = true;
    ocfg.type = NABLA_BACKEND_DEVICE_TYPE_ACCEL;
    nabla_backend_buffer_type_t other_buft = nabla_backend_dev_buffer_type(register_fake_accel(ocfg));

    model_dir dir;
    const std::string path = dir.write(toy_writer({}), "toy.nabf");
    // The device list ends with a null entry, as does the override list below. Only the first
    // accelerator is listed, which makes the second one foreign to this model.
    std::vector<nabla_backend_dev_t> devs = {gpu.device(), nullptr};
    const tarn_model_tensor_buft_override ovr[] = {{"^output", other_buft}, {nullptr, nullptr}};
    tarn_model_params mp = tarn_model_default_params();
    mp.devices = devs.data();
    // Nothing is really allocated, yet the rows still carry the planned sizes, and the device's
    // free memory stays at the configured 3000 MiB.
    mp.no_alloc = true;
    mp.load_mode = TARN_LOAD_MODE_NONE;
    mp.tensor_buft_overrides = ovr;
    tarn_log_capture quiet;
    toy_model_holder model(tarn_model_load_from_file(path.c_str(), mp));
    ASSERT_NE(model, nullptr);
    tarn_context_params cp = tarn_context_default_params();
    cp.n_ctx = 256;
    cp.n_batch = 32;
    toy_context_holder ctx(tarn_init_from_model(model.get(), cp));
    ASSERT_NE(ctx, nullptr);

    const std::vector<common_memory_row> rows = common_device_memory_rows(ctx.get());
    // Guards the fixed indexes below: one device, the host, and at least one foreign buffer type,
    // in that order.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].kind, COMMON_MEMORY_ROW_DEVICE);
    EXPECT_EQ(rows[0].name, "FGPU0");
    EXPECT_EQ(rows[0].description, "Fake 1");
    EXPECT_EQ(rows[0].free, 3000 * MiB);
    EXPECT_EQ(rows[0].total, 4000 * MiB);
    EXPECT_EQ(rows[1].kind, COMMON_MEMORY_ROW_HOST);
    EXPECT_EQ(rows[1].name, "Host");
    EXPECT_GT(rows[1].model, 0u);   // the token embedding stays in host memory
    // the output weight lives in a buffer type of a device the model does not use
    bool foreign = false;
    for (size_t i = 2; i < rows.size(); i++) {
        EXPECT_EQ(rows[i].kind, COMMON_MEMORY_ROW_BUFFER_TYPE);
        EXPECT_EQ(rows[i].total, 0u);
        if (rows[i].name == "FOTHER") {
            foreign = true;
            // Rows hold exact bytes, not MiB: 32 * 40 floats of 4 bytes are 5120 bytes, which the
            // printed table would show as 0.
            EXPECT_EQ(rows[i].model, (uint64_t) 32 * 40 * sizeof(float));
        }
    }
    EXPECT_TRUE(foreign);
}
