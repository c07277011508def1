// Option rows of the multimodal projector and media inputs, remote backends, model loading, NUMA,
// devices, tensor placement overrides, the expert cache, GPU layers, splitting, fitting, tensor
// checks, metadata overrides, operation offload, LoRA adapters and control vectors, in table order.
#include "arg-options.h"

#include "nabla-backend-reg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

// Expert weights of the feed-forward blocks, and the dense feed-forward weights.
const char * const common_option_moe_suffix = "\\.ffn_(up|down|gate|gate_up)_(ch|)exps";
// The trailing dot makes the name end right after up, down or gate. "blk.0.ffn_up.weight"
// therefore matches, while "blk.0.ffn_up_exps.weight" does not, because an underscore follows "up"
// there. That keeps this pattern and common_option_moe_suffix from claiming the same tensors. Each
// doubled backslash in the source is one backslash in the regex, so the dots are literal.
static const char * const ffn_suffix = "\\.ffn_(up|down|gate)\\.";

// Unsigned 64-bit values as the platform's conversion reads them (leading number used).
// A bound of zero would refuse every video.
static int32_t common_option_at_least_one(int32_t n) {
    // The value is handed back unchanged, so a handler can wrap its assignment in this call. The
    // throw then comes before the assignment, and the parameter keeps its earlier value when 0 or
    // a negative number is refused.
    if (n < 1) {
        throw std::invalid_argument("must be at least 1");
    }
    return n;
}

// Base 10 is fixed, so a "0x" prefix is not read as hexadecimal: "0x10" yields 0 from its first
// digit. Text after the number is ignored, so "512MiB" yields 512. The two failures are told apart
// by exception type: no digits gives invalid_argument, too large a number gives out_of_range.
static uint64_t parse_u64(const std::string & text) {
    const char * begin = text.c_str();
    char * end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success. Without this reset, an
    // ERANGE left by an earlier call would make a good value look out of range.
    errno = 0;
    const unsigned long long v = std::strtoull(begin, &end, 10);
    // An end pointer that has not moved means no digits were found, as with "" or "abc". The
    // returned 0 alone could not be told from a real "0".
    if (end == begin) {
        throw std::invalid_argument("invalid stoull argument");
    }
    // On overflow strtoull returns the largest value, which is also a legal input, so errno is the
    // only reliable sign of it.
    if (errno == ERANGE) {
        throw std::out_of_range("stoull argument out of range");
    }
    return (uint64_t) v;
}

// The pieces between runs of commas and slashes, at most one per possible device.
static std::vector<std::string> split_device_values(const std::string & value) {
    // Being static, the regex is compiled once, on the first call. The plus sign merges
    // neighbouring separators, so "3,/1" gives the same two pieces as "3,1" or "3/1".
    static const std::regex separators("[,/]+");
    // The index -1 asks the token iterator for the text between the matches instead of the matches
    // themselves. A separator at the very start still leaves an empty first piece, so ",5" gives
    // "" and "5".
    std::vector<std::string> pieces{std::sregex_token_iterator(value.begin(), value.end(), separators, -1),
                                    std::sregex_token_iterator()};
    // The count is checked here once for both callers, set_tensor_split and set_fit_target, before
    // either has written anything to the parameters.
    if (pieces.size() > tarn_max_devices()) {
        throw std::invalid_argument(
            string_format("got %zu input configs, but system only has %zu devices", pieces.size(), tarn_max_devices()));
    }
    return pieces;
}

// This only prints; it neither throws nor undoes the setting. A command line that names GPU
// options therefore still parses on a build without offload support, and the value stays stored.
static void warn_without_offload(const char * what) {
    if (!tarn_supports_gpu_offload()) {
        std::fprintf(stderr, "warning: Tarnkit was compiled without support for GPU offload. %s has no effect.\n",
                     what);
    }
}

// "FNAME:SCALE" fields of a comma list; a field that does not split into exactly two pieces
// (a drive-letter path does not) is refused with the row's message.
template <typename F> static void for_each_scaled(const std::string & value, const char * format_error, F add) {
    // Fields are handled in order and passed on at once, so the fields ahead of a malformed one
    // have already been added when the exception is thrown. With "a.gguf:0.5,b.gguf" the first
    // adapter is added and the second field is refused.
    for (const auto & field : common_option_split_list(value)) {
        const std::vector<std::string> parts = string_split_char(field, ':');
        // A missing scale gives one piece and an extra colon gives three. Both are refused, so a
        // path that itself contains a colon cannot be used with the scaled options.
        if (parts.size() != 2) {
            throw std::invalid_argument(format_error);
        }
        // The callback gets the path first and the scale second: "a.gguf:0.5" arrives as "a.gguf"
        // and 0.5.
        add(parts[0], common_option_parse_float(parts[1]));
    }
}

// The parameter struct is unnamed because nothing is stored in it. The servers go straight into
// the process-wide backend registry, so their devices can be found by whatever reads that registry
// afterwards. An option that looks up devices by name can see them only once this handler has run.
static void add_rpc_servers(common_params &, const std::string & value) {
    if (!tarn_supports_rpc()) {
        throw std::invalid_argument("RPC not supported in this build");
    }
    const std::vector<std::string> servers = string_split_char(value, ',');
    // Backends must be loaded before the lookup by name, since a backend that is built as a
    // loadable module is not in the registry until then.
    nabla_backend_load_all();
    nabla_backend_reg_t rpc = nabla_backend_reg_by_name("RPC");
    if (rpc == nullptr) {
        throw std::invalid_argument("failed to find RPC backend");
    }
    using add_server_fn = nabla_backend_reg_t (*)(const char *);
    // The function is fetched by name through the registry, so this code needs no link-time
    // dependency on the RPC backend. The cast is unchecked: the alias above must match the real
    // signature, or the call below is undefined behaviour.
    auto add_server = (add_server_fn) nabla_backend_reg_get_proc_address(rpc, "nabla_backend_rpc_add_server");
    if (add_server == nullptr) {
        throw std::invalid_argument("failed to find RPC add server function");
    }
    for (const auto & server : servers) {
        nabla_backend_reg_t reg = add_server(server.c_str());
        // A null result is not registered and does not stop the loop, so the remaining servers are
        // still tried.
        if (reg != nullptr) {
            nabla_backend_register(reg);
        }
    }
}

// Two fields describe one setting, and each accepted branch writes both of them. A later use of
// the option thus fully replaces an earlier one: "auto" followed by "64" leaves the flag false and
// the size at 64 MiB. Refused text throws before either field is touched.
static void set_moe_cache(common_params & p, const std::string & value) {
    // "-1" is caught here as text, before the number is parsed, because the range check further
    // down refuses negative numbers.
    if (value == "auto" || value == "-1") {
        p.moe_cache_auto = true;
        // The size is cleared so that a number given earlier does not linger beside the automatic
        // flag.
        p.moe_cache_size = 0;
        return;
    }
    const char * begin = value.c_str();
    char * end = nullptr;
    // As in parse_u64, errno has to be cleared first, because a successful strtoll leaves an old
    // ERANGE in place.
    errno = 0;
    const long long mib = std::strtoll(begin, &end, 10);
    if (end == begin) {
        throw std::invalid_argument("invalid stoll argument");
    }
    if (errno == ERANGE) {
        throw std::out_of_range("stoll argument out of range");
    }
    // Unlike parse_u64, this wants the whole text to be a number, so "64MB" is refused. The upper
    // limit is 2^44 - 1, the largest MiB count whose byte size still fits in 64 bits: shifted left
    // by 20 it gives 2^64 - 2^20, while one more would wrap to 0.
    if (*end != '\0' || mib < 0 || mib > 17592186044415ll) {
        throw std::invalid_argument("invalid value");
    }
    p.moe_cache_auto = false;
    // The option is in MiB and the field in bytes, so 64 becomes 64 << 20 = 67108864. The cast
    // comes before the shift, which keeps the shift unsigned; in signed long long the larger
    // accepted values would overflow.
    p.moe_cache_size = (uint64_t) mib << 20;
}

// Negative values stand for the words: -1 is "auto" and -2 is "all". The help text of the
// --gpu-layers row decodes the default with the same numbers, so both places must change together.
static void set_gpu_layers(common_params & p, const std::string & value) {
    if (value == "auto") {
        p.n_gpu_layers = -1;
    } else if (value == "all") {
        p.n_gpu_layers = -2;
    } else {
        p.n_gpu_layers = common_option_parse_int(value);
    }
    // The check comes after the value is stored, so the request is kept in the parameters even
    // when the warning is printed. It has its own wording and does not go through
    // warn_without_offload.
    if (!tarn_supports_gpu_offload()) {
        std::fprintf(stderr, "warning: no usable GPU found, --gpu-layers option will be ignored\n");
        std::fprintf(stderr, "warning: one possible reason is that Tarnkit was compiled without GPU support\n");
        std::fprintf(stderr, "warning: consult docs/build.md for compilation instructions\n");
    }
}

// The values are stored as typed and are not scaled to a sum of 1 here. "3,1" gives 3.0 and 1.0,
// which means three quarters and one quarter when read as proportions.
static void set_tensor_split(common_params & p, const std::string & value) {
    const std::vector<std::string> pieces = split_device_values(value);
    // The loop runs over the full device limit and not just over the given pieces. Slots past the
    // list are set to zero, so a shorter list given later leaves nothing behind from a longer
    // earlier one. It also means tensor_split must hold at least tarn_max_devices() entries.
    for (size_t i = 0; i < tarn_max_devices(); i++) {
        p.tensor_split[i] = i < pieces.size() ? common_option_parse_float(pieces[i]) : 0.0f;
    }
    warn_without_offload("Setting a tensor split");
}

// The input is in MiB and the stored margins are in bytes. One value and several values behave
// differently: "1024" sets every entry of fit_target to 1073741824, while "1024,2048" sets the
// first two entries and leaves later ones as they were.
static void set_fit_target(common_params & p, const std::string & value) {
    const std::vector<std::string> pieces = split_device_values(value);
    if (pieces.size() == 1) {
        // The value is parsed once, ahead of the loop, so text that is not a number throws before
        // any entry has changed.
        const uint64_t bytes = parse_u64(pieces[0]) << 20;
        for (auto & t : p.fit_target) {
            t = bytes;
        }
        return;
    }
    // Both bounds matter. The first keeps the loop inside the given list, the second inside
    // fit_target, whose length is not compared with the device limit here. Entries past a short
    // list are not reset, in contrast to set_tensor_split.
    for (size_t i = 0; i < pieces.size() && i < p.fit_target.size(); i++) {
        p.fit_target[i] = parse_u64(pieces[i]) << 20;
    }
}

// Rows are added in the order written here. The help texts are formatted during this call, so the
// defaults they show are the values ctx.params holds at that moment. The handlers capture nothing
// from this function and write only to the parameter struct they are given, so they stay usable
// after it returns. A handler's argument types show what its option takes: a string, an integer, a
// bool for a pair of positive and negative names, two strings, or no value.
void common_options_register_devices(common_options_context & ctx) {
    const common_params & params = ctx.params;
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };

    // ---- multimodal projector and media ----
    add(common_option({"-mm", "--mmproj"}, "FILE",
                      "path to a multimodal projector file. see tools/mtmd/README.md\nnote: if -hf is used, this "
                      "argument can be omitted",
                      [](common_params & p, const std::string & value) { p.mmproj.path = value; })
            .set_env("TARN_ARG_MMPROJ")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    add(common_option({"-mmu", "--mmproj-url"}, "URL", "URL to a multimodal projector file. see tools/mtmd/README.md",
                      [](common_params & p, const std::string & value) { p.mmproj.url = value; })
            .set_env("TARN_ARG_MMPROJ_URL")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    // The stored flag has the opposite sense of the option, so it is negated twice: once for the
    // help text and once in the handler. --no-mmproj passes false and sets no_mmproj to true. The
    // program list also differs from the neighbouring rows: it has the download program in place
    // of the TTS one.
    add(common_option({"--mmproj-auto"}, {"--no-mmproj", "--no-mmproj-auto"},
                      string_format("whether to use multimodal projector file (if available), useful when using -hf "
                                    "(default: %s)",
                                    enabled_text(!params.no_mmproj)),
                      [](common_params & p, bool v) { p.no_mmproj = !v; })
            .set_env("TARN_ARG_MMPROJ_AUTO")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_DOWNLOAD}));
    add(common_option({"--mmproj-offload"}, {"--no-mmproj-offload"},
                      string_format("whether to enable GPU offloading for multimodal projector (default: %s)",
                                    enabled_text(params.mmproj_use_gpu)),
                      [](common_params & p, bool v) { p.mmproj_use_gpu = v; })
            .set_env("TARN_ARG_MMPROJ_OFFLOAD")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    // This row and --mmproj-offload both write mmproj_use_gpu, so whichever handler runs last
    // decides it.
    add(common_option({"-mmdev", "--mmproj-device"}, "DEVICE",
                      "device to use for multimodal projector (none = don't offload, default: follows --device)\nuse "
                      "--list-devices to see a list of available devices",
                      [](common_params & p, const std::string & value) {
                          // "none" is dealt with before the list is parsed, and it also clears the
                          // device, so a device chosen earlier does not remain next to a disabled
                          // offload.
                          if (value == "none") {
                              p.mmproj_use_gpu = false;
                              p.mmproj_device = nullptr;
                              return;
                          }
                          const std::vector<nabla_backend_dev_t> devices = common_option_device_list(value);
                          // With the closing null handle, one device gives a list of size 2, and
                          // two devices give size 3, which is refused.
                          if (devices.size() > 2) {   // the list ends with a null handle
                              throw std::invalid_argument("only one device may be specified for mmproj");
                          }
                          // Naming a device switches offload back on, so it overrides an earlier
                          // --no-mmproj-offload or "none".
                          p.mmproj_use_gpu = true;
                          p.mmproj_device = devices[0];
                      })
            .set_env("MTMD_BACKEND_DEVICE")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    // The three names share one handler and one list. Images, audio and video all land in p.image
    // in the order given, with nothing recorded about which name was used; code that reads the
    // list has to find out the kind of a file by other means.
    add(common_option({"--image", "--audio", "--video"}, "FILE",
                      "path to an image, audio, or video file. use with multimodal models, use comma-separated values "
                      "for multiple files\n",
                      [](common_params & p, const std::string & value) {
                          // Files are appended, so repeating the option adds to the list: "--image
                          // a.png,b.png --audio c.wav" leaves three entries.
                          for (const auto & file : common_option_split_list(value)) {
                              p.image.push_back(file);
                          }
                      })
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_CLI}));
    add(common_option({"--image-min-tokens"}, "N",
                      "minimum number of tokens each image can take, only used by vision models with dynamic "
                      "resolution (default: read from model)",
                      [](common_params & p, int32_t n) { p.image_min_tokens = n; })
            .set_env("TARN_ARG_IMAGE_MIN_TOKENS")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    add(common_option({"--image-max-tokens"}, "N",
                      "maximum number of tokens each image can take, only used by vision models with dynamic "
                      "resolution (default: read from model)",
                      [](common_params & p, int32_t n) { p.image_max_tokens = n; })
            .set_env("TARN_ARG_IMAGE_MAX_TOKENS")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    add(common_option({"--mtmd-batch-max-tokens"}, "N",
                      string_format("maximum number of image tokens per batch when encoding images (default: %d)",
                                    params.mtmd_batch_max_tokens),
                      [](common_params & p, int32_t n) { p.mtmd_batch_max_tokens = n; })
            .set_env("TARN_ARG_MTMD_BATCH_MAX_TOKENS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option(
            {"--video-fps"}, "N", string_format("target video frame rate (default: %.1f)", (double) params.video_fps),
            [](common_params & p, const std::string & value) { p.video_fps = common_option_parse_float(value); })
            .set_env("TARN_ARG_VIDEO_FPS")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    // The field is 64 bits wide but the handler takes an int32_t, so the largest interval that can
    // be set here is 2147483647 ms, a little under 25 days. The cast to long long in the help text
    // matches %lld on platforms where int64_t is a different type.
    add(common_option({"--video-timestamp-interval"}, "N",
                      string_format("interval in milliseconds between text timestamps (default: %lld)",
                                    (long long) params.video_timestamp_interval),
                      [](common_params & p, int32_t n) { p.video_timestamp_interval = (int64_t) n; })
            .set_env("TARN_ARG_VIDEO_TIMESTAMP_INTERVAL")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    add(common_option({"--video-ffmpeg-dir"}, "DIR",
                      "path to the directory containing ffmpeg and ffprobe (default: search in PATH)",
                      [](common_params & p, const std::string & value) { p.video_ffmpeg_dir = value; })
            .set_env("TARN_ARG_VIDEO_FFMPEG_DIR")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));

    // This and the next three rows are upper limits, and they go through
    // common_option_at_least_one, so 0 is an error and does not mean "no limit".
    add(common_option({"--video-max-audio-seconds"}, "N",
                      string_format("most seconds of a video's soundtrack that are decoded; a longer one is refused "
                                    "(default: %d)",
                                    params.video_max_audio_seconds),
                      [](common_params & p, int32_t n) { p.video_max_audio_seconds = common_option_at_least_one(n); })
            .set_env("TARN_ARG_VIDEO_MAX_AUDIO_SECONDS")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    add(common_option(
            {"--video-max-audio-mib"}, "N",
            string_format("most MiB of decoded samples of a video's soundtrack; more is refused (default: %d)",
                          params.video_max_audio_mib),
            [](common_params & p, int32_t n) { p.video_max_audio_mib = common_option_at_least_one(n); })
            .set_env("TARN_ARG_VIDEO_MAX_AUDIO_MIB")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    add(common_option(
            {"--video-max-frames"}, "N",
            string_format("most frames taken from one video; a video that needs more is refused (default: %d)",
                          params.video_max_frames),
            [](common_params & p, int32_t n) { p.video_max_frames = common_option_at_least_one(n); })
            .set_env("TARN_ARG_VIDEO_MAX_FRAMES")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));
    // The limit applies to a single ffprobe or ffmpeg run, not to the whole video, so a video that
    // needs several runs can take longer in total than this many seconds.
    add(common_option({"--video-decode-timeout"}, "N",
                      string_format("seconds each ffprobe or ffmpeg run for a video may take before it is killed "
                                    "(default: %d)",
                                    params.video_decode_timeout),
                      [](common_params & p, int32_t n) { p.video_decode_timeout = common_option_at_least_one(n); })
            .set_env("TARN_ARG_VIDEO_DECODE_TIMEOUT")
            .set_programs({COMMON_PROGRAM_MTMD, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_TTS}));

    // ---- backends, loading and devices ----
    add(common_option({"--rpc"}, "SERVERS", "comma-separated list of RPC servers (host:port)", add_rpc_servers)
            .set_env("TARN_ARG_RPC"));
    add(common_option({"-lm", "--load-mode"}, "MODE",
                      "model loading mode (default: auto)\n- auto: mmap, unless a device does not support it\n- "
                      "none: no special loading mode\n- mmap: memory-map model (if mmap disabled, slower load but "
                      "may reduce pageouts if not using mlock)\n- mlock: force system to keep model in RAM rather "
                      "than swapping or compressing\n- mmap+mlock: mmap + force system to keep model in RAM rather "
                      "than swapping or compressing\n- dio: use DirectIO if available\n",
                      [](common_params & p, const std::string & value) {
                          // The position in this table decides the stored number, so the order
                          // must not change and a new mode belongs at the end, with the loop bound
                          // raised to match.
                          static const char * const modes[] = {"auto", "none", "mmap", "mlock", "mmap+mlock", "dio"};
                          for (int32_t i = 0; i < 6; i++) {
                              if (value == modes[i]) {
                                  // The shift by one puts "auto" at -1 and the real modes from 0
                                  // upwards: none 0, mmap 1, mlock 2, mmap+mlock 3, dio 4.
                                  p.load_mode = i - 1;
                                  return;
                              }
                          }
                          // Reached only when no name matched, because a match returns from inside
                          // the loop. The comparison is exact, so "MMAP" and an empty value are
                          // refused.
                          throw std::invalid_argument("invalid value");
                      })
            .set_env("TARN_ARG_LOAD_MODE"));
    add(common_option({"-lzm", "--lazy-mode"}, "MODE",
                      "on-demand reading of certain tensors, for example per-layer embeddings (default: auto)\n- on: "
                      "read the rows of such tensors from disk on demand instead of keeping them resident (requires "
                      "mmap)\n- auto: on, but only for tensors larger than 4 GiB\n- off: always keep them resident",
                      [](common_params & p, const std::string & value) {
                          // The stored numbers run from off at 0 through auto at 1 to on at 2, so
                          // this field is not a plain bool: a test for non-zero would treat auto
                          // like on.
                          if (value == "on") {
                              p.lazy_mode = 2;
                          } else if (value == "auto") {
                              p.lazy_mode = 1;
                          } else if (value == "off") {
                              p.lazy_mode = 0;
                          } else {
                              throw std::invalid_argument("invalid value");
                          }
                      })
            .set_env("TARN_ARG_LAZY_MODE"));
    add(common_option({"--numa"}, "TYPE",
                      "attempt optimizations that help on some NUMA systems\n- distribute: spread execution evenly "
                      "over all nodes\n- isolate: only spawn threads on CPUs on the node that execution started on\n- "
                      "numactl: use the CPU map provided by numactl\nif run without this previously, it is "
                      "recommended to drop the system page cache before using this\nsee "
                      "https://tarnkit.org/issues/numa-page-cache",
                      [](common_params & p, const std::string & value) {
                          // An empty value counts as "distribute", so the option also works when
                          // it is given an empty string. The stored modes start at 1 and this
                          // handler does not write 0.
                          if (value == "distribute" || value.empty()) {
                              p.numa = 1;
                          } else if (value == "isolate") {
                              p.numa = 2;
                          } else if (value == "numactl") {
                              p.numa = 3;
                          } else {
                              throw std::invalid_argument("invalid value");
                          }
                      })
            .set_env("TARN_ARG_NUMA"));
    add(common_option(
            {"-dev", "--device"}, "<dev1,dev2,..>",
            "comma-separated list of devices to use for offloading (none = don't offload)\nuse "
            "--list-devices to see a list of available devices",
            [](common_params & p, const std::string & value) { p.devices = common_option_device_list(value); })
            .set_env("TARN_ARG_DEVICE"));
    // The handler does not return: the process exits with status 0 from inside it. Nothing that
    // would follow it runs, including the handlers of options not yet applied.
    add(common_option({"--list-devices"}, "print list of available devices and exit", [](common_params &) {
        common_print_device_list();
        std::fflush(stdout);
        std::exit(0);
    }));

    // ---- tensor placement and the expert cache ----
    add(common_option({"-ot", "--override-tensor"}, "<tensor name pattern>=<buffer type>,...",
                      "override tensor buffer type",
                      [](common_params & p, const std::string & value) {
                          common_option_buft_overrides(value, p.tensor_buft_overrides);
                      })
            .set_env("TARN_ARG_OVERRIDE_TENSOR"));
    // The pattern contains no layer number, so one entry covers the expert weights of all layers.
    // It is appended, so overrides that were added earlier stay ahead of it in the list.
    add(common_option(
            {"-cmoe", "--cpu-moe"}, "keep all Mixture of Experts (MoE) weights in the CPU",
            [](common_params & p) {
                p.tensor_buft_overrides.push_back({common_option_moe_suffix, nabla_backend_cpu_buffer_type()});
            })
            .set_env("TARN_ARG_CPU_MOE"));
    // The same helper serves --n-cpu-ffn further down; the two rows differ only in the suffix,
    // expert weights here and dense weights there. Both append to tensor_buft_overrides, so they
    // can be combined. A count of 0 passes the check and only negative counts are refused.
    add(common_option({"-ncmoe", "--n-cpu-moe"}, "N",
                      "keep the Mixture of Experts (MoE) weights of the first N layers in the CPU",
                      [](common_params & p, int32_t n) {
                          if (n < 0) {
                              throw std::invalid_argument("invalid value");
                          }
                          common_option_cpu_moe_overrides(n, common_option_moe_suffix, p.tensor_buft_overrides);
                      })
            .set_env("TARN_ARG_N_CPU_MOE"));
    add(common_option({"--moe-cache-mib"}, "N|auto",
                      "with 'auto', the size is chosen from the free VRAM after the fit (the context is reduced to "
                      "--fit-ctx first if needed)\nGPU cache size in MiB for the MoE experts kept in the CPU. with "
                      "multiple GPUs, it is split among them like the layers (--tensor-split) (default: 0, disabled)",
                      set_moe_cache)
            .set_env("TARN_ARG_MOE_CACHE_MIB"));
    add(common_option({"--moe-cache-cpu-share"}, "F",
                      string_format("share of the MoE cache misses that the CPU computes from the host experts "
                                    "instead of uploading them to the GPU once the cache is full, from 0 to 1 "
                                    "(default: %.2f)",
                                    (double) params.moe_cache_cpu_share),
                      [](common_params & p, const std::string & value) {
                          const float v = common_option_parse_float(value);
                          // The test is written as a negated range so that NaN is refused too.
                          // Comparisons with NaN are false, which makes the inner condition false
                          // and the negation true. The form "v < 0 || v > 1" would let NaN
                          // through.
                          if (!(v >= 0.0f && v <= 1.0f)) {
                              throw std::invalid_argument("invalid value");
                          }
                          p.moe_cache_cpu_share = v;
                      })
            .set_env("TARN_ARG_MOE_CACHE_CPU_SHARE"));
    add(common_option({"-ncffn", "--n-cpu-ffn"}, "N",
                      "keep the dense FFN weights of the first N layers in the CPU\n(dense models; for MoE expert "
                      "weights use --n-cpu-moe)",
                      [](common_params & p, int32_t n) {
                          if (n < 0) {
                              throw std::invalid_argument("invalid value");
                          }
                          common_option_cpu_moe_overrides(n, ffn_suffix, p.tensor_buft_overrides);
                      })
            .set_env("TARN_ARG_N_CPU_FFN"));

    // ---- GPU layers, splitting and fitting ----
    NABLA_ASSERT(params.n_gpu_layers < 0);
    // The assertion above guarantees a negative default, which is why the help text needs only two
    // words: -1 prints "auto" and any other negative value prints "all". A default of, say, 20
    // layers would stop the program here until this text can print a number.
    add(common_option({"-ngl", "--gpu-layers", "--n-gpu-layers"}, "N",
                      string_format("max. number of layers to store in VRAM, either an exact number, 'auto', or "
                                    "'all' (default: %s)",
                                    params.n_gpu_layers == -1 ? "auto" : "all"),
                      set_gpu_layers)
            .set_env("TARN_ARG_N_GPU_LAYERS"));
    add(common_option({"-sm", "--split-mode"}, "{none,layer,row,tensor}",
                      "how to split the model across multiple GPUs, one of:\n- none: use one GPU only\n- layer "
                      "(default): split layers and KV across GPUs (pipelined)\n- row: split weight across GPUs by "
                      "rows (parallelized)\n- tensor: split weights and KV across GPUs (parallelized, EXPERIMENTAL)",
                      [](common_params & p, const std::string & value) {
                          static const char * const modes[] = {"none", "layer", "row", "tensor"};
                          // The marker -1 means no name has matched. On a match the table index is
                          // the stored mode: none 0, layer 1, row 2, tensor 3. Reordering the
                          // names would change what the stored numbers mean.
                          int32_t mode = -1;
                          for (int32_t i = 0; i < 4; i++) {
                              if (value == modes[i]) {
                                  mode = i;
                              }
                          }
                          // The check comes before the assignment, so an unknown name leaves the
                          // earlier split mode in place and prints no offload warning.
                          if (mode < 0) {
                              throw std::invalid_argument("invalid value");
                          }
                          p.split_mode = mode;
                          warn_without_offload("Setting the split mode");
                      })
            .set_env("TARN_ARG_SPLIT_MODE"));
    add(common_option({"-ts", "--tensor-split"}, "N0,N1,N2,...",
                      "fraction of the model to offload to each GPU, comma-separated list of proportions, e.g. 3,1",
                      set_tensor_split)
            .set_env("TARN_ARG_TENSOR_SPLIT"));
    add(common_option({"-mg", "--main-gpu"}, "INDEX",
                      string_format("the GPU to use for the model (with split-mode = none), or for intermediate "
                                    "results and KV (with split-mode = row) (default: %d)",
                                    params.main_gpu),
                      [](common_params & p, int32_t n) {
                          p.main_gpu = n;
                          warn_without_offload("Setting the main GPU");
                      })
            .set_env("TARN_ARG_MAIN_GPU"));
    // Text that is neither on nor off raises runtime_error with a complete message naming the
    // option and the value, where most handlers here throw a bare invalid_argument. Code that
    // catches only one of the two types would miss the other.
    add(common_option({"-fit", "--fit"}, "[on|off]",
                      string_format("whether to adjust unset arguments to fit in device memory ('on' or 'off', "
                                    "default: '%s')",
                                    params.fit ? "on" : "off"),
                      [](common_params & p, const std::string & value) {
                          if (common_option_value_is_on(value)) {
                              p.fit = true;
                          } else if (common_option_value_is_off(value)) {
                              p.fit = false;
                          } else {
                              throw std::runtime_error(
                                  string_format("error: unknown value for --fit: '%s'\n", value.c_str()));
                          }
                      })
            .set_env("TARN_ARG_FIT"));
    // The environment variable ends in FIT_ESTIMATE and not in FIT_PRINT, so it cannot be derived
    // from the option's name. The row is limited to the program that fits parameters.
    add(common_option({"-fitp", "--fit-print"}, "[on|off]",
                      string_format("print the estimated required memory ('on' or 'off', default: '%s')",
                                    params.fit_print ? "on" : "off"),
                      [](common_params & p, const std::string & value) {
                          if (common_option_value_is_on(value)) {
                              p.fit_print = true;
                          } else if (common_option_value_is_off(value)) {
                              p.fit_print = false;
                          } else {
                              throw std::runtime_error(
                                  string_format("error: unknown value for --fit-print: '%s'\n", value.c_str()));
                          }
                      })
            .set_env("TARN_ARG_FIT_ESTIMATE")
            .set_programs({COMMON_PROGRAM_FIT_PARAMS}));
    // The default is shown from the first entry only, converted from bytes back to MiB, so
    // 1073741824 prints as 1024. An empty list prints 0, and the check for it also keeps index 0
    // from being read.
    add(common_option({"-fitt", "--fit-target"}, "MiB0,MiB1,MiB2,...",
                      string_format("target margin per device for --fit, comma-separated list of values, single value "
                                    "is broadcast across all devices, default: %zu",
                                    (size_t) (params.fit_target.empty() ? 0 : params.fit_target[0] >> 20)),
                      set_fit_target)
            .set_env("TARN_ARG_FIT_TARGET"));
    add(common_option(
            {"-fitc", "--fit-ctx"}, "N",
            string_format("minimum ctx size that can be set by --fit option, default: %u", (unsigned) params.fit_ctx),
            [](common_params & p, int32_t n) { p.fit_ctx = n; })
            .set_env("TARN_ARG_FIT_CTX"));
    // There is no negative form, so this option can only switch the check on.
    add(common_option(
        {"--check-tensors"},
        string_format("check model tensor data for invalid values (default: %s)", bool_text(params.check_tensors)),
        [](common_params & p) { p.check_tensors = true; }));
    add(common_option({"--override-kv"}, "KEY=TYPE:VALUE,...",
                      "advanced option to override model metadata by key. to specify multiple overrides, either use "
                      "comma-separated values.\ntypes: int, float, bool, str. example: --override-kv "
                      "tokenizer.nabla.add_bos_token=bool:false,tokenizer.nabla.add_eos_token=bool:false",
                      [](common_params & p, const std::string & value) {
                          // The value is first cut at commas, and then each field must be a full
                          // KEY=TYPE:VALUE on its own. Parsing stops at the first field that is
                          // refused, when the fields before it have already been processed.
                          for (const auto & field : common_option_split_list(value)) {
                              if (!string_parse_kv_override(field.c_str(), p.kv_overrides)) {
                                  throw std::runtime_error(
                                      string_format("error: Invalid type for KV override: %s\n", field.c_str()));
                              }
                          }
                      }));
    // As with --mmproj-auto, the field stores the negative, so both the help text and the handler
    // invert it: --no-op-offload passes false and sets no_op_offload to true.
    add(common_option({"--op-offload"}, {"--no-op-offload"},
                      string_format("whether to offload host tensor operations to device (default: %s)",
                                    bool_text(!params.no_op_offload)),
                      [](common_params & p, bool v) { p.no_op_offload = !v; }));

    // ---- adapters and control vectors ----
    add(common_option({"--lora"}, "FNAME",
                      "path to LoRA adapter (use comma-separated values to load multiple adapters)",
                      [](common_params & p, const std::string & value) {
                          // Adapters are appended with a neutral scale of 1.0. This row and
                          // --lora-scaled fill the same list, so mixing them keeps the order in
                          // which they were applied.
                          for (const auto & path : common_option_split_list(value)) {
                              common_lora_spec spec;
                              spec.path = path;
                              spec.scale = 1.0f;
                              p.lora_adapters.push_back(spec);
                          }
                      })
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_EXPORT_LORA}));
    add(common_option({"--lora-scaled"}, "FNAME:SCALE,...",
                      "path to LoRA adapter with user defined scaling (format: FNAME:SCALE,...)\nnote: use "
                      "comma-separated values",
                      [](common_params & p, const std::string & value) {
                          // "a.gguf:0.5,b.gguf:2" adds two adapters with scales 0.5 and 2.
                          // Capturing p by reference is fine because for_each_scaled calls the
                          // lambda before it returns and does not keep it.
                          for_each_scaled(value, "lora-scaled format: FNAME:SCALE",
                                          [&p](const std::string & path, float scale) {
                                              common_lora_spec spec;
                                              spec.path = path;
                                              spec.scale = scale;
                                              p.lora_adapters.push_back(spec);
                                          });
                      })
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_EXPORT_LORA}));
    add(common_option({"--control-vector"}, "FNAME",
                      "add a control vector\nnote: use comma-separated values to add multiple control vectors",
                      [](common_params & p, const std::string & value) {
                          for (const auto & path : common_option_split_list(value)) {
                              // The scale comes first in this initializer and the path second, the
                              // reverse of the FNAME:SCALE order on the command line.
                              p.control_vectors.push_back({1.0f, path});
                          }
                      }));
    add(common_option({"--control-vector-scaled"}, "FNAME:SCALE,...",
                      "add a control vector with user defined scaling SCALE\nnote: use comma-separated values "
                      "(format: FNAME:SCALE,...)",
                      [](common_params & p, const std::string & value) {
                          // Same splitting as --lora-scaled, with only the error text and the
                          // target list differing. The callback receives path then scale and has
                          // to swap them for the initializer.
                          for_each_scaled(value, "control-vector-scaled format: FNAME:SCALE",
                                          [&p](const std::string & path, float scale) {
                                              p.control_vectors.push_back({scale, path});
                                          });
                      }));
    // The option consumes two separate arguments, not one comma list. "10 20" stores 10 and 20,
    // and since both ends count, that covers 11 layers.
    add(common_option({"--control-vector-layer-range"}, "START", "END",
                      "layer range to apply the control vector(s) to, start and end inclusive",
                      [](common_params & p, const std::string & start, const std::string & end) {
                          p.control_vector_layer_start = common_option_parse_int(start);
                          p.control_vector_layer_end = common_option_parse_int(end);
                      }));
}
