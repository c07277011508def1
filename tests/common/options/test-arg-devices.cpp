// The multimodal, device, offload and adapter option rows: projector and media settings, remote
// backends, loading and NUMA modes, devices (on the fake accelerator of the test support),
// tensor placement overrides, the expert cache, GPU layers, split, fitting, metadata overrides,
// LoRA adapters and control vectors.
#include "options/arg.h"
#include "arg-cases.h"

#include <gtest/gtest.h>

#include <string>

using tarn_test::arg_case;
using tarn_test::arg_error;
using tarn_test::run_arg_cases;

namespace {

// Feeds command lines to the server's option parser and compares pieces of the parameter record's
// JSON, or the error text, with the expected rows. Rows that need a device pass this environment,
// where the mere presence of the variable makes the parsing program register the accelerator FACC;
// the other rows run without it. The helpers below build the longer expected texts, such as arrays
// with their filler entries. Where the printed record is not enough, a test parses in its own
// process and looks at the parameters or at the model parameters made from them.
const std::map<std::string, std::string> with_accel = {{"ARG_DUMP_FAKE_ACCEL", "1"}};

// Expected start of the split array: the given shares, then zeros up to 16 entries. For 3,1 there
// is one comma, so two are given and 14 zeros follow. The text ends in a comma, not a bracket, so
// entries after the sixteenth are left unchecked.
std::string split(const std::string & first) {
    std::string text = "\"tensor_split\":[" + first;
    size_t given = std::count(first.begin(), first.end(), ',') + 1;
    for (size_t i = given; i < 16; i++) {
        text += ",0";
    }
    return text + ",";
}

// Unlike the split, this covers the whole array with its closing bracket. Positions without a
// given entry hold the default of 1073741824 bytes, which is 1 GiB.
std::string fit_target(const std::vector<std::string> & entries) {
    std::string text = "\"fit_target\":[";
    for (size_t i = 0; i < 16; i++) {
        text += (i ? "," : "") + (i < entries.size() ? entries[i] : std::string("1073741824"));
    }
    return text + "]";
}

// The backslashes are escaped twice, once for C++ and once for JSON. For layer 0 the parsed
// pattern begins with blk\.0\. so the dots match literally.
std::string moe_override(int layer) {
    return "{\"pattern\":\"blk\\\\." + std::to_string(layer) +
           "\\\\.ffn_(up|down|gate|gate_up)_(ch|)exps\",\"buft\":\"CPU\"}";
}

// Ends without a line break because the option concerned adds its own sentence.
const std::string no_offload_warning = "warning: Tarnkit was compiled without support for GPU offload. ";

}   // namespace

// The error names the spelling that was typed, such as -lm and not --load-mode, and the mode names
// are case-sensitive, so MMAP is refused.
TEST(ArgDevices, ProjectorMediaLoadingAndNuma) {
    // Choosing none as the projector device also turns its GPU use off. The timestamp interval may
    // be negative, and --image is not an option of the server program at all.
    run_arg_cases({
        {{"-mm", "p.nabf", "-mmu", "http://host/p.nabf"},
         {"\"mmproj\":{\"path\":\"p.nabf\",\"url\":\"http://host/p.nabf\""}},
        {{"--no-mmproj"}, {"\"no_mmproj\":true,"}},
        {{"--no-mmproj-offload"}, {"\"mmproj_use_gpu\":false,"}},
        {{"-mmdev", "none"}, {"\"mmproj_use_gpu\":false,\"mmproj_device\":null,"}},
        {{"--image-min-tokens", "8", "--image-max-tokens", "64", "--mtmd-batch-max-tokens", "512", "--video-fps", "2.5",
          "--video-timestamp-interval", "-7", "--video-ffmpeg-dir", "/opt/ff"},
         {"\"image_min_tokens\":8,\"image_max_tokens\":64,\"mtmd_batch_max_tokens\":512,\"video_fps\":2.5,"
          "\"video_timestamp_interval\":-7,\"video_ffmpeg_dir\":\"/opt/ff\""}},
        {{"--image", "a.png"}, {}, "error: invalid argument: --image\n"},
        {{"--rpc", "127.0.0.1:50052"}, {}, arg_error("--rpc", "RPC not supported in this build")},
        {{"-lm", "dio"}, {"\"load_mode\":4,"}},
        {{"--load-mode", "mmap+mlock"}, {"\"load_mode\":3,"}},
        {{"-lm", "none"}, {"\"load_mode\":0,"}},
        {{"-lm", "MMAP"}, {}, arg_error("-lm", "invalid value")},
        {{"-lzm", "on"}, {"\"lazy_mode\":2,"}},
        {{"-lzm", "off"}, {"\"lazy_mode\":0,"}},
        {{"-lzm", "1"}, {}, arg_error("-lzm", "invalid value")},
        {{"--numa", ""}, {"\"numa\":1,"}},
        {{"--numa", "isolate"}, {"\"numa\":2,"}},
        {{"--numa", "numactl"}, {"\"numa\":3,"}},
        {{"--numa", "spread"}, {}, arg_error("--numa", "invalid value")},
    });
}

// Device names match without regard to case, and the record holds the registered spelling. The
// list ends with a null entry, so none leaves just that entry.
TEST(ArgDevices, DevicesOnTheFakeAccelerator) {
    // CPU is refused as a device but is a valid buffer type for -ot, where each item needs a
    // pattern and a type joined by an equals sign.
    run_arg_cases(
        {
            {{"-dev", "FACC"}, {"\"devices\":[\"FACC\",null],"}},
            {{"-dev", "facc"}, {"\"devices\":[\"FACC\",null],"}},
            {{"-dev", "none"}, {"\"devices\":[null],"}},
            {{"-dev", "CPU"}, {}, arg_error("-dev", "invalid device: CPU")},
            {{"-dev", "FACC,GPU9"}, {}, arg_error("-dev", "invalid device: GPU9")},
            // the projector follows the first device unless told otherwise
            {{"-dev", "FACC"}, {"\"mmproj_use_gpu\":true,\"mmproj_device\":\"FACC\","}},
            {{"-dev", "none"}, {"\"mmproj_use_gpu\":false,\"mmproj_device\":null,"}},
            {{"-mmdev", "FACC"}, {"\"mmproj_use_gpu\":true,\"mmproj_device\":\"FACC\","}},
            {{"-mmdev", "FACC,FACC"}, {}, arg_error("-mmdev", "only one device may be specified for mmproj")},
            {{"-ot", "attn=FACC,ffn=CPU"},
             {"\"given\":[{\"pattern\":\"attn\",\"buft\":\"FACC\"},{\"pattern\":\"ffn\",\"buft\":\"CPU\"}]"}},
            {{"-ot", "attn"}, {}, arg_error("-ot", "invalid value")},
        },
        with_accel);

    // an unknown buffer type lists the known names on standard output first
    const auto r = tarn_test::run_arg_parse({"-ot", "a=CPU,b=NOPE"}, with_accel);
    // The first override is valid and the second is not, so one bad item fails the whole parse.
    // The names go to standard output and the error to standard error; the exact comparison of the
    // output also shows that no parameter record was printed after them.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Available buffer types:\n  CPU\n  FACC\n");
    EXPECT_NE(r.err.find(arg_error("-ot", "unknown buffer type")), std::string::npos) << r.err;
}

// These rows run without the accelerator. A warning does not stop the parse or change the value:
// 99 layers, split mode 2 and main GPU 3 are all stored although they have no effect.
TEST(ArgDevices, GpuLayersWithoutAGpu) {
    const std::string warnings = "warning: no usable GPU found, --gpu-layers option will be ignored\n"
                                 "warning: one possible reason is that Tarnkit was compiled without GPU support\n"
                                 "warning: consult docs/build.md for compilation instructions\n";
    // The words map to negative numbers, all to -2 and auto to -1, and the last one given wins.
    // Asking for auto or for split mode none expects no warning text.
    run_arg_cases({
        {{"-ngl", "all"}, {"\"n_gpu_layers\":-2,"}, warnings},
        {{"--gpu-layers", "99"}, {"\"n_gpu_layers\":99,"}, warnings},
        {{"--n-gpu-layers", "all", "-ngl", "auto"}, {"\"n_gpu_layers\":-1,"}},
        {{"-ngl", "many"}, {}, arg_error("-ngl", "invalid stoi argument")},
        {{"-sm", "row"}, {"\"split_mode\":2,"}, no_offload_warning + "Setting the split mode has no effect.\n"},
        {{"-sm", "none"}, {"\"split_mode\":0,"}},
        {{"-sm", "rows"}, {}, arg_error("-sm", "invalid value")},
        {{"-mg", "3"}, {"\"main_gpu\":3,"}, no_offload_warning + "Setting the main GPU has no effect.\n"},
    });
}

TEST(ArgDevices, SplitAndFit) {
    // Starts with one entry and adds 16, which makes 17, one more than the 16 devices allowed.
    std::string seventeen = "1";
    for (int i = 1; i < 17; i++) {
        seventeen += ",1";
    }
    // Shares may be separated by commas or slashes, and empty items are dropped, so 3,,1 equals
    // 3,1. Fit targets are given in MiB and stored in bytes: 512 becomes 512 * 1048576 =
    // 536870912. A single target is copied to all 16 devices, while two targets fill the first two
    // and leave the rest at the default.
    run_arg_cases({
        {{"-ts", "3,1"}, {split("3,1")}, no_offload_warning + "Setting a tensor split has no effect.\n"},
        {{"-ts", "3/1"}, {split("3,1")}},
        {{"-ts", "3,,1"}, {split("3,1")}},
        {{"-ts", "0.5"}, {split("0.5")}},
        {{"-ts", seventeen}, {}, arg_error("-ts", "got 17 input configs, but system only has 16 devices")},
        {{"-fitt", "512"}, {fit_target(std::vector<std::string>(16, "536870912"))}},
        {{"-fitt", "512,256"}, {fit_target({"536870912", "268435456"})}},
        {{"-fitt", "x"}, {}, arg_error("-fitt", "invalid stoull argument")},
        {{"-fitt", seventeen}, {}, arg_error("-fitt", "got 17 input configs, but system only has 16 devices")},
        {{"-fit", "off"}, {"\"fit\":false,"}},
        {{"--fit", "enabled"}, {"\"fit\":true,"}},
        {{"-fit", "yes"}, {}, arg_error("-fit", "error: unknown value for --fit: 'yes'\n")},
        {{"-fitc", "1024"}, {"\"fit_ctx\":1024,"}},
        {{"-fitp", "on"}, {}, "error: invalid argument: -fitp\n"},
        {{"--check-tensors"}, {"\"check_tensors\":true,"}},
        {{"--no-op-offload"}, {"\"no_op_offload\":true,"}},
    });
    // The server refuses -fitp, so it is parsed here as the program that has it. A bad value
    // surfaces as an exception in this process, and upper-case ON counts as bad.
    const common_params p = tarn_test::apply_args(COMMON_PROGRAM_FIT_PARAMS, {"-fitp", "on"});
    EXPECT_TRUE(p.fit_print);
    EXPECT_THROW(tarn_test::apply_args(COMMON_PROGRAM_FIT_PARAMS, {"-fitp", "ON"}), std::invalid_argument);
}

TEST(ArgDevices, ExpertPlacementAndCache) {
    // The size stays 4096 however few overrides are given, because the list is padded; the given
    // part shows the real entries.
    const std::string given = "\"tensor_buft_overrides\":{\"size\":4096,\"given\":[";
    // A count of 2 yields one pattern each for layers 0 and 1, a count of 0 yields none, and -cmoe
    // uses a single pattern without a layer number. The cache size is in MiB: 12 becomes 12582912
    // bytes. The largest accepted value, 17592186044415, gives 2^64 - 2^20 bytes, and one more
    // would overflow 64 bits. Both auto and -1 select the automatic size, which a later 0 switches
    // off again. Trailing text as in 12x is refused, and the CPU share must not leave the range 0
    // to 1.
    run_arg_cases({
        {{"-ncmoe", "2"}, {given + moe_override(0) + "," + moe_override(1) + "]"}},
        {{"-ncmoe", "0"}, {given + "]"}},
        {{"-ncmoe", "-1"}, {}, arg_error("-ncmoe", "invalid value")},
        {{"-cmoe"}, {given + "{\"pattern\":\"\\\\.ffn_(up|down|gate|gate_up)_(ch|)exps\",\"buft\":\"CPU\"}]"}},
        {{"-ncffn", "1"}, {given + "{\"pattern\":\"blk\\\\.0\\\\.ffn_(up|down|gate)\\\\.\",\"buft\":\"CPU\"}]"}},
        {{"-ncffn", "-2"}, {}, arg_error("-ncffn", "invalid value")},
        {{"--moe-cache-mib", "auto"}, {"\"moe_cache_size\":0,", "\"moe_cache_auto\":true,"}},
        {{"--moe-cache-mib", "-1"}, {"\"moe_cache_size\":0,", "\"moe_cache_auto\":true,"}},
        {{"--moe-cache-mib", "auto", "--moe-cache-mib", "0"}, {"\"moe_cache_size\":0,", "\"moe_cache_auto\":false,"}},
        {{"--moe-cache-mib", "12"}, {"\"moe_cache_size\":12582912,", "\"moe_cache_auto\":false,"}},
        {{"--moe-cache-mib", "17592186044415"}, {"\"moe_cache_size\":18446744073708503040,"}},
        {{"--moe-cache-mib", "17592186044416"}, {}, arg_error("--moe-cache-mib", "invalid value")},
        {{"--moe-cache-mib", "12x"}, {}, arg_error("--moe-cache-mib", "invalid value")},
        {{"--moe-cache-mib", "-5"}, {}, arg_error("--moe-cache-mib", "invalid value")},
        {{"--moe-cache-mib", "x"}, {}, arg_error("--moe-cache-mib", "invalid stoll argument")},
        {{"--moe-cache-mib", "99999999999999999999"}, {}, arg_error("--moe-cache-mib", "stoll argument out of range")},
        {{"--moe-cache-cpu-share", "0.25"}, {"\"moe_cache_cpu_share\":0.25,"}},
        {{"--moe-cache-cpu-share", "1.5"}, {}, arg_error("--moe-cache-cpu-share", "invalid value")},
        {{"--moe-cache-cpu-share", "-0.1"}, {}, arg_error("--moe-cache-cpu-share", "invalid value")},
    });
}

// More per-layer overrides than the padded list holds still end with a terminator, so building
// the model parameters from the record does not stop on it.
TEST(ArgDevices, ManyExpertLayersStillMakeModelParameters) {
    // 5000 layers exceed the padded size of 4096, so the list grows to 5000 entries plus one
    // terminator, which is the 5001 expected below.
    const auto r = tarn_test::run_arg_parse({"-ncmoe", "5000"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"tensor_buft_overrides\":{\"size\":5001,"), std::string::npos);
    EXPECT_NE(r.out.find("\"last_is_terminator\":true}"), std::string::npos);

    // The parser takes writable char pointers, so the arguments live in strings that outlast the
    // call.
    std::string prog = "prog", name = "-ncmoe", value = "5000";
    char * argv[] = {&prog[0], &name[0], &value[0]};
    common_params params;
    ASSERT_TRUE(common_params_parse(3, argv, params, COMMON_PROGRAM_SERVER, nullptr));
    const tarn_model_params mparams = common_model_params_from(params);
    ASSERT_NE(mparams.tensor_buft_overrides, nullptr);
    // This compares pointers, not text: the model parameters refer to the pattern strings held by
    // params, so params must outlive mparams.
    EXPECT_EQ(mparams.tensor_buft_overrides[4999].pattern, params.tensor_buft_overrides[4999].pattern);
    // Index 5000 is the entry after the last override. Its null pattern is what ends the list for
    // code that walks it.
    EXPECT_EQ(mparams.tensor_buft_overrides[5000].pattern, nullptr);
}

// The stored tag follows the type word: int 0, float 1, bool 2 and str 3. One argument may hold
// several overrides separated by commas, and an entry with an empty key closes the list.
TEST(ArgDevices, MetadataOverrides) {
    // These two lengths bracket the limit for string values: 127 characters are accepted and 128
    // are refused, with the same message as an unknown type.
    const std::string str128(128, 's');
    const std::string str127(127, 's');
    run_arg_cases({
        {{"--override-kv", "a=int:12"},
         {"\"kv_overrides\":[{\"tag\":0,\"key\":\"a\",\"value\":12},{\"tag\":0,\"key\":\"\",\"value\":null}]"}},
        {{"--override-kv", "a=float:0.5,b=bool:true,c=str:hi"},
         {"{\"tag\":1,\"key\":\"a\",\"value\":0.5},{\"tag\":2,\"key\":\"b\",\"value\":true},{\"tag\":3,\"key\":"
          "\"c\",\"value\":\"hi\"}"}},
        {{"--override-kv", "a=str:" + str127}, {"{\"tag\":3,\"key\":\"a\",\"value\":\"" + str127 + "\"}"}},
        {{"--override-kv", "a=str:" + str128}, {}, "error: Invalid type for KV override: a=str:" + str128 + "\n"},
        {{"--override-kv", "a=bool:TRUE"}, {}, "error: Invalid type for KV override: a=bool:TRUE\n"},
        {{"--override-kv", "a=uint:1"}, {}, "error: Invalid type for KV override: a=uint:1\n"},
        {{"--override-kv", "a"}, {}, "malformed KV override 'a'"},
    });
}

// Commas separate file names unless the name is in double quotes, so "b,c.nabf" stays one path.
// Plain options get a scale or strength of 1, and a strength may be negative.
TEST(ArgDevices, AdaptersAndControlVectors) {
    // The scaled forms need exactly one colon between name and number. C:\a.nabf:0.5 has two and
    // is refused for its format, whereas a.nabf:x has the right form and fails later, when the
    // number is read. The layer range takes two separate arguments, so a single one is reported as
    // a missing value.
    run_arg_cases({
        {{"--lora", "a.nabf,\"b,c.nabf\""},
         {"\"lora_adapters\":[{\"path\":\"a.nabf\",\"scale\":1,\"task_name\":\"\",\"prompt_prefix\":\"\"},{\"path\":"
          "\"b,c.nabf\",\"scale\":1,"}},
        {{"--lora", "a.nabf", "--lora-scaled", "b.nabf:0.5"},
         {"{\"path\":\"a.nabf\",\"scale\":1,", "{\"path\":\"b.nabf\",\"scale\":0.5,"}},
        {{"--lora-scaled", "C:\\a.nabf:0.5"}, {}, arg_error("--lora-scaled", "lora-scaled format: FNAME:SCALE")},
        {{"--lora-scaled", "a.nabf"}, {}, arg_error("--lora-scaled", "lora-scaled format: FNAME:SCALE")},
        {{"--lora-scaled", "a.nabf:x"}, {}, arg_error("--lora-scaled", "invalid stof argument")},
        {{"--control-vector", "v1,v2", "--control-vector-scaled", "v3:-0.5"},
         {"\"control_vectors\":[{\"strength\":1,\"fname\":\"v1\"},{\"strength\":1,\"fname\":\"v2\"},{\"strength\":-"
          "0.5,\"fname\":\"v3\"}]"}},
        {{"--control-vector-scaled", "v3"},
         {},
         arg_error("--control-vector-scaled", "control-vector-scaled format: FNAME:SCALE")},
        {{"--control-vector-layer-range", "2", "5"},
         {"\"control_vector_layer_start\":2,\"control_vector_layer_end\":5,"}},
        {{"--control-vector-layer-range", "2"},
         {},
         arg_error("--control-vector-layer-range", "expected value for argument")},
    });
}
