// CUDA device discovery over a table of fake GPUs: device counts and virtual devices, the
// tensor split, the bf16 preference, the tensor-core warning and the failure lines.
#include "core/cuda-device-info.h"
#include "cuda-fake-probe.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarn_test::fake_gpu;
using tarn_test::fake_probe;
using tarn_test::make_gpu;

// One fake machine and what discovery must report for it. devices_env stands for the value of
// NABLA_CUDA_DEVICES, with null for unset, and count_fails makes the device count query fail.
struct discovery_case {
    const char * name;
    std::vector<fake_gpu> gpus;
    const char * devices_env;
    bool count_fails;
    int device_count;
    // Where each device's part starts, as the fraction of memory held by the devices before it.
    // For 8 and 24 GiB that is 0 and 8 / 32 = 0.25; three equal shares give 0, 1/3 and 2/3. Only
    // the listed entries are compared, so an empty list skips the check.
    std::vector<float> split;
    // Pieces that must occur somewhere in the log. Those ending in a newline also fix the end of
    // their line, and the MX450 piece fixes which line follows the list of devices.
    std::vector<std::string> log_has;
    // Pieces that must not occur, such as "emulating" when a request for 0 devices is ignored and
    // the one real GPU is used as it is.
    std::vector<std::string> log_lacks;
};

const std::vector<discovery_case> & discovery_cases() {
    const fake_gpu g8 = make_gpu("NVIDIA GeForce RTX 4060", 8, 9, 8192);
    const fake_gpu g24 = make_gpu("NVIDIA GeForce RTX 4090", 8, 9, 24576);
    // Built on the first call and kept, so the returned reference stays valid. In the row with
    // three shares each device reports 24576 / 3 = 8192 MiB. The two MX450 rows differ only in the
    // name: the "Ti" one must not be warned about, so a match on the start of the name would be
    // wrong.
    static const std::vector<discovery_case> cases = {
        {"one_gpu",
         {g8},
         nullptr,
         false,
         1,
         {0.0f},
         {"nabla_cuda_init: found 1 CUDA devices (Total VRAM: 8192 MiB):\n",
          "  Device 0: NVIDIA GeForce RTX 4060, compute capability 8.9, VMM: no, VRAM: 8192 MiB\n"},
         {"emulating"}},
        {"two_gpus_8_and_24_gib",
         {g8, g24},
         nullptr,
         false,
         2,
         {0.0f, 0.25f},
         {"found 2 CUDA devices (Total VRAM: 32768 MiB)"},
         {"emulating"}},
        {"three_shares_of_one_gpu",
         {g24},
         "3",
         false,
         3,
         {0.0f, 1.0f / 3, 2.0f / 3},
         {"nabla_cuda_init: emulating 3 virtual device(s) on 1 physical device(s) (NABLA_CUDA_DEVICES)\n",
          "  Device 2: NVIDIA GeForce RTX 4090, compute capability 8.9, VMM: no, VRAM: 8192 MiB\n"},
         {}},
        {"forty_clamped_to_sixteen",
         {g8},
         "40",
         false,
         16,
         {},
         {"nabla_cuda_init: requested 40 devices, clamping to NABLA_CUDA_MAX_DEVICES=16\n"},
         {}},
        {"zero_ignored",
         {g8},
         "0",
         false,
         1,
         {0.0f},
         {"nabla_cuda_init: ignoring invalid NABLA_CUDA_DEVICES=\"0\"\n"},
         {"emulating"}},
        {"text_ignored",
         {g8},
         "abc",
         false,
         1,
         {0.0f},
         {"nabla_cuda_init: ignoring invalid NABLA_CUDA_DEVICES=\"abc\"\n"},
         {}},
        {"failing_count",
         {g8},
         nullptr,
         true,
         0,
         {},
         {"nabla_cuda_init: failed to initialize CUDA: CUDA driver version is insufficient for CUDA runtime "
          "version\n"},
         {"found"}},
        {"gtx_16_warned",
         {make_gpu("NVIDIA GeForce GTX 1660", 7, 5, 6144)},
         nullptr,
         false,
         1,
         {0.0f},
         {"The following devices will have suboptimal performance due to a lack of tensor cores:\n"
          "  Device 0: NVIDIA GeForce GTX 1660\n"},
         {}},
        {"mx450_ti_not_warned",
         {make_gpu("NVIDIA GeForce MX450 Ti", 7, 5, 2048)},
         nullptr,
         false,
         1,
         {0.0f},
         {},
         {"lack of tensor cores"}},
        {"mx450_warned",
         {make_gpu("NVIDIA GeForce MX450", 7, 5, 2048)},
         nullptr,
         false,
         1,
         {0.0f},
         {"  Device 0: NVIDIA GeForce MX450\nConsider compiling with"},
         {}},
    };
    return cases;
}

TEST(CudaDiscovery, Cases) {
    for (const discovery_case & c : discovery_cases()) {
        SCOPED_TRACE(c.name);
        fake_probe probe;
        probe.gpus = c.gpus;
        probe.count_fails = c.count_fails;
        // Must exist before discovery starts, since the lines are written while it runs.
        tarn_test::log_text_capture log;
        const nabla_cuda_device_info info = nabla_cuda_discover(probe, c.devices_env, false);
        EXPECT_EQ(info.device_count, c.device_count);
        // The probe still lists a GPU when the count query fails, but the table must then report
        // none.
        EXPECT_EQ(info.physical_device_count, c.count_fails ? 0 : (int) c.gpus.size());
        for (size_t i = 0; i < c.split.size(); ++i) {
            EXPECT_FLOAT_EQ(info.default_tensor_split[i], c.split[i]) << "device " << i;
        }
        // Entries past the count must stay empty, so that an unused device reads as cc 0. After a
        // failed count this loop covers the whole table.
        for (int i = info.device_count; i < NABLA_CUDA_MAX_DEVICES; ++i) {
            EXPECT_EQ(info.devices[i].cc, 0);
            EXPECT_EQ(info.default_tensor_split[i], 0.0f);
        }
        for (const std::string & s : c.log_has) {
            EXPECT_NE(log.text.find(s), std::string::npos) << s << "\nin:\n" << log.text;
        }
        for (const std::string & s : c.log_lacks) {
            EXPECT_EQ(log.text.find(s), std::string::npos) << s;
        }
    }
}

TEST(CudaDiscovery, VirtualDevicesShareTheirGpuRoundRobin) {
    fake_probe probe;
    probe.gpus = {make_gpu("A", 8, 6, 12288), make_gpu("B", 8, 6, 12288)};
    const nabla_cuda_device_info info = nabla_cuda_discover(probe, "5", false);
    ASSERT_EQ(info.device_count, 5);
    // Device i goes to GPU i % 2 as share i / 2. Of five devices GPU 0 gets 0, 2 and 4 and GPU 1
    // gets 1 and 3, so the share counts alternate between 3 and 2.
    const int physical[] = {0, 1, 0, 1, 0};
    const int share[] = {0, 0, 1, 1, 2};
    const int count[] = {3, 2, 3, 2, 3};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(info.devices[i].physical_id, physical[i]) << i;
        EXPECT_EQ(info.devices[i].share_index, share[i]) << i;
        EXPECT_EQ(info.devices[i].physical_share_count, count[i]) << i;
        EXPECT_EQ(info.devices[i].cc, 860);
    }
    // The suffix gives the GPU and the share on it: device 2 is the second share of GPU 0, hence
    // p0/v1. A GPU that is not shared keeps its bare name, as the last check shows.
    EXPECT_EQ(nabla_cuda_device_description_of(info, "A", 2), "A (dev p0/v1)");
    EXPECT_EQ(nabla_cuda_device_description_of(info, "B", 3), "B (dev p1/v1)");

    fake_probe single;
    single.gpus = {make_gpu("A", 8, 6, 12288)};
    const nabla_cuda_device_info one = nabla_cuda_discover(single, nullptr, false);
    EXPECT_EQ(nabla_cuda_device_description_of(one, "A", 0), "A");
}

TEST(CudaDiscovery, DeviceEntryCarriesTheGpuProperties) {
    fake_probe probe;
    fake_gpu g = make_gpu("NVIDIA RTX PRO 6000", 12, 0, 98304);
    // The values set here differ from one GPU to the other or from the usual ones; the SM count
    // and the shared memory sizes checked below are those make_gpu fills in.
    g.vmm = true;
    g.granularity = 2 << 20;
    g.coop = false;
    g.props.warp_size = 32;
    probe.gpus = {g, make_gpu("NVIDIA GeForce RTX 3060", 8, 6, 12288)};
    const nabla_cuda_device_info info = nabla_cuda_discover(probe, nullptr, true);
    const nabla_cuda_device_entry & d = info.devices[0];
    EXPECT_EQ(d.cc, 1200);
    EXPECT_EQ(d.nsm, 46);
    EXPECT_EQ(d.smpb, 48u << 10);
    EXPECT_EQ(d.smpbo, 99u << 10);
    EXPECT_TRUE(d.vmm);
    EXPECT_EQ(d.vmm_granularity, 2u << 20);
    EXPECT_FALSE(d.supports_coop_launch);
    EXPECT_FALSE(d.integrated);
    EXPECT_FALSE(info.devices[1].vmm);
    // A device without virtual memory management reports granularity 0, so the value is meaningful
    // only together with vmm.
    EXPECT_EQ(info.devices[1].vmm_granularity, 0u);
    EXPECT_EQ(probe.peer_calls, 1);   // NABLA_CUDA_P2P set
    // NVML is opened once for both GPUs, and each open must be paired with a close.
    EXPECT_EQ(probe.nvml_opens, 1);
    EXPECT_EQ(probe.nvml_closes, 1);
}

struct bf16_case {
    const char * name;
    int major, minor;
    // The NVML brand number, or -1 for a brand query that fails.
    int brand;
    bool nvml;
    bool expect;
};

// On cc 1210 the answer is yes without NVML. On cc 890 it depends on the brand, so a missing
// library or a failed query gives no. On cc 750 even a brand that counts on 890 is not enough.
TEST(CudaDiscovery, PreferBf16Cublas) {
    const bf16_case cases[] = {
        {"cc_1210_without_nvml", 12, 1, -1, false, true},
        {"cc_890_quadro", 8, 9, 1, true, true},
        {"cc_890_quadro_rtx", 8, 9, 12, true, true},
        {"cc_890_nvidia_rtx", 8, 9, 13, true, true},
        {"cc_890_geforce", 8, 9, 2, true, false},
        {"cc_890_without_nvml", 8, 9, 1, false, false},
        {"cc_890_failing_brand_query", 8, 9, -1, true, false},
        {"cc_750_quadro", 7, 5, 1, true, false},
    };
    for (const bf16_case & c : cases) {
        SCOPED_TRACE(c.name);
        fake_probe probe;
        probe.gpus = {make_gpu("GPU", c.major, c.minor, 8192)};
        probe.gpus[0].brand = c.brand;
        probe.nvml_present = c.nvml;
        const nabla_cuda_device_info info = nabla_cuda_discover(probe, nullptr, false);
        EXPECT_EQ(info.devices[0].prefer_bf16_cublas, c.expect);
    }
    // shares after the first copy the answer instead of asking NVML again
    fake_probe probe;
    probe.gpus = {make_gpu("GPU", 8, 9, 8192)};
    // 0x41 is 65 in decimal, so the expected "41" also checks that the bus number is written in
    // hexadecimal.
    probe.gpus[0].props.pci_bus = 0x41;
    probe.gpus[0].brand = 13;
    const nabla_cuda_device_info info = nabla_cuda_discover(probe, "3", false);
    // Comparing the whole list checks both the format of the address and the number of queries:
    // three shares of one GPU, one question.
    ASSERT_EQ(probe.brand_queries, std::vector<std::string>{"0000:41:00.0"});
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(info.devices[i].prefer_bf16_cublas) << i;
    }
}

// Which devices a build has code for: machine code of a listed architecture of the device's major
// version at or below its cc, or PTX of any listed one at or below it. A device without is named
// once, with its cc and the build's list; the others are not named.
struct code_case {
    const char * name;
    int major, minor;
    std::vector<int> archs;
    // Whether the build also carries PTX, which the driver can compile for a newer major version.
    // Machine code does not carry over that way.
    bool ptx;
    bool code;
};

TEST(CudaDiscovery, DevicesWithoutCodeAreNamedOnce) {
    const std::vector<int> seven = {750, 800, 860, 890, 900, 1000, 1200};
    // Cc 1300 under 890 and 1200 shows the difference: with PTX, 1200 is at or below it and will
    // do; with machine code alone, nothing of major version 13 is listed. Cc 860 under 890 and
    // 1200 fails even with PTX, since both entries are above it.
    const code_case cases[] = {
        {"860 under 890;1200", 8, 6, {890, 1200}, true, false},
        {"890 under 890;1200", 8, 9, {890, 1200}, true, true},
        {"750 under the default list", 7, 5, seven, true, true},
        {"700 under the default list", 7, 0, seven, true, false},
        {"1210 under a list ending at 1200 with PTX", 12, 1, {890, 1200}, true, true},
        {"1210 under 1200's machine code alone", 12, 1, {890, 1200}, false, true},
        {"1300 under a list ending at 1200 with PTX", 13, 0, {890, 1200}, true, true},
        {"1300 under machine code that stops at 1200", 13, 0, {890, 1200}, false, false},
        {"1000 under 890's machine code alone", 10, 0, {890}, false, false},
        {"860 under 800's machine code", 8, 6, {800, 1200}, false, true},
    };
    for (const code_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Holds a pointer into c.archs and no copy, so the case must stay alive during discovery.
        const nabla_cuda_arch_list archs = {c.archs.data(), c.archs.size(), c.ptx};
        EXPECT_EQ(nabla_cuda_arch_has_code_in(100 * c.major + 10 * c.minor, archs), c.code);
        fake_probe probe;
        probe.gpus = {make_gpu("NVIDIA Test GPU", c.major, c.minor, 8192)};
        tarn_test::log_text_capture log;
        // Asks for two shares of the one GPU, so the flag and the log line are checked for each
        // virtual device and not just once per GPU.
        const nabla_cuda_device_info info = nabla_cuda_discover_for(probe, "2", false, archs);
        ASSERT_EQ(info.device_count, 2);
        std::string list;
        for (int a : c.archs) {
            list += (list.empty() ? "" : ",") + std::to_string(a);
        }
        const std::string cc = std::to_string(100 * c.major + 10 * c.minor);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(info.devices[i].without_code, !c.code) << i;
            const std::string line = "nabla_cuda_init: Device " + std::to_string(i) +
                                     ": NVIDIA Test GPU, compute capability " + std::to_string(c.major) + "." +
                                     std::to_string(c.minor) + ", has no device code in this build (compiled for " +
                                     list +
                                     "): its nodes run on the CPU; rebuild with TARN_CUDA_ARCHITECTURES "
                                     "including " +
                                     cc + "\n";
            size_t n = 0;
            // Counts every occurrence by searching on from one character past the last hit,
            // because finding the line once would not show that it was logged twice.
            for (size_t at = log.text.find(line); at != std::string::npos; at = log.text.find(line, at + 1)) {
                ++n;
            }
            EXPECT_EQ(n, c.code ? 0u : 1u) << log.text;
        }
        // Looks for the phrase alone, which also catches a line that names a wrong device or cc
        // when the build does have code.
        EXPECT_EQ(log.text.find("has no device code") == std::string::npos, c.code) << log.text;
    }
}

TEST(CudaDiscovery, SpinSchedulingOnlyOnCc121) {
    fake_probe probe;
    probe.gpus = {make_gpu("A", 12, 0, 8192), make_gpu("B", 12, 1, 8192)};
    // The returned table is not needed: the probe records the devices for which spin scheduling
    // was set. Cc 1200 has the same major version and must still be left out, so only index 1
    // appears.
    nabla_cuda_discover(probe, nullptr, false);
    EXPECT_EQ(probe.spin_set, std::vector<int>{1});
}

TEST(CudaDiscovery, SeventeenGpusAreFatal) {
    tarn_test::expect_abort(
        [] {
            fake_probe probe;
            probe.gpus = {make_gpu("A", 8, 9, 8192)};
            // The probe lists one GPU but claims 17, one more than the table holds. A request for
            // too many virtual devices is clamped to 16, while too many real GPUs end the process.
            probe.count_override = 17;
            nabla_cuda_discover(probe, nullptr, false);
        },
        "NABLA_ASSERT(info.physical_device_count <= NABLA_CUDA_MAX_DEVICES) failed");
}

}   // namespace
