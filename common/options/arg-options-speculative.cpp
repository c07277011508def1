// Option rows of speculative decoding: the draft model (source, threads and CPU placement, cache
// types, tensor placement, devices, GPU layers), the draft limits and probabilities, the kinds of
// speculative decoding and the n-gram drafters' bounds, the synthetic-acceptance settings of
// benchmarks, and the removed rows that name their replacements. In table order.
#include "arg-options.h"

#include "params/speculative-types.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// A decimal number that must take up the whole text once trimmed of surrounding white space.
static double parse_whole_double(const std::string & value) {
    // strtod skips leading blanks by itself but stops at trailing ones, so without the trim "0.5 "
    // would fail the end-of-text test below. The trimmed copy has to stay a named local, because
    // begin and end both point into its buffer until the last check is done.
    const std::string text = string_trim_space(value);
    const char * begin = text.c_str();
    char * end = nullptr;
    // strtod sets errno on a range error but does not clear it on success. Without this reset, an
    // ERANGE left by some earlier library call would make a perfectly good number such as "0.5"
    // look out of range.
    errno = 0;
    const double v = std::strtod(begin, &end);
    // Nothing was converted, which is the case for empty text and for text such as "abc". This
    // test has to stand on its own: with empty text *end is already the terminating zero, so the
    // whole-text check further down would let it through and the function would return 0.
    if (end == begin) {
        throw std::invalid_argument("invalid stod argument");
    }
    // A magnitude too large for a double, such as "1e999", ends here instead of being returned as
    // infinity. The test comes before the trailing-text check, so "1e999x" is reported as out of
    // range rather than as an invalid value.
    if (errno == ERANGE) {
        throw std::out_of_range("stod argument out of range");
    }
    // Text left after the number refuses the whole value. For "0.5x" strtod converts 0.5 and
    // leaves end on the "x", and accepting that would hide a typing mistake behind a plausible
    // number.
    if (*end != '\0') {
        throw std::invalid_argument("invalid value");
    }
    return v;
}

// A thread count of 0 or less asks for every hardware thread.
static void set_threads(common_cpu_params & cpu, int32_t n) {
    // The count is resolved while the option is handled, so the record holds a concrete number
    // instead of a marker that later readers would have to interpret. On a machine reporting 16
    // hardware threads, -1 and 0 both store 16, while 4 stores 4.
    cpu.n_threads = n > 0 ? n : (int32_t) std::thread::hardware_concurrency();
}

// Shared by the generation and the batch priority rows, whose help text gives the four levels 0 to
// 3. The range is tested before the assignment, so a refused number such as 4 leaves the earlier
// priority in place. Adding a level means changing this bound and both help texts together.
static void set_priority(common_cpu_params & cpu, int32_t n) {
    if (n < 0 || n > 3) {
        throw std::invalid_argument("invalid value");
    }
    cpu.priority = n;
}

// Both bounds are inclusive, and the accepted number comes back unchanged so that a handler can
// check and assign in one expression. Since the throw happens before that assignment, a refused
// value leaves the field as it was. The text is supplied by the caller, because the rows that
// share this check describe their numbers differently.
static int32_t checked_range(int32_t n, int32_t lo, int32_t hi, const char * refusal) {
    if (n < lo || n > hi) {
        throw std::invalid_argument(refusal);
    }
    return n;
}

// The n-gram sizes are 16-bit fields read by the drafters; both bounds fit them.
static uint16_t ngram_size(int32_t n, const char * refusal) { return (uint16_t) checked_range(n, 1, 1024, refusal); }

// Minimum hits have no natural upper bound, but the field is 16 bits wide: a larger number would
// silently wrap into a small one.
static uint16_t ngram_min_hits(int32_t n) {
    // The lower bound has to be tested on the signed number. After the cast to 16 unsigned bits, 0
    // would stay 0 but -1 would turn into 65535, a threshold of the opposite meaning.
    if (n < 1) {
        throw std::invalid_argument("ngram min hits must be at least 1");
    }
    // 65535 is the largest value a uint16_t can hold. Without this test 65536 would be stored as 0
    // and 65537 as 1, so a request for a very strict threshold would become a very loose one.
    if (n > 65535) {
        throw std::invalid_argument("ngram min hits must be at most 65535");
    }
    return (uint16_t) n;
}

// The two words are stored as negative markers, -1 for "auto" and -2 for "all", which keeps them
// apart from exact layer counts. The words must match exactly in lower case; other text goes to
// the integer parser, so "20" stores 20. The default shown by the row's help text is decoded from
// the same -1, so the two places have to agree.
static void set_draft_gpu_layers(common_params & p, const std::string & value) {
    if (value == "auto") {
        p.speculative.draft.n_gpu_layers = -1;
    } else if (value == "all") {
        p.speculative.draft.n_gpu_layers = -2;
    } else {
        p.speculative.draft.n_gpu_layers = common_option_parse_int(value);
    }
    // Missing offload support is a warning, not an error: the value has already been stored and
    // parsing goes on, so one command line can be used on machines with and without a GPU. The
    // text goes to stderr, which keeps it out of what the program writes to stdout.
    if (!tarn_supports_gpu_offload()) {
        std::fprintf(stderr, "warning: no usable GPU found, --gpu-layers-draft option will be ignored\n");
        std::fprintf(stderr, "warning: one possible reason is that Tarnkit was compiled without GPU support\n");
        std::fprintf(stderr, "warning: consult docs/build.md for compilation instructions\n");
    }
}

// The kinds are added behind those already in the list instead of replacing them, so giving the
// option twice, once with two kinds and once with one, adds three entries. The whole text is
// parsed before the insert, which means that a parse that throws leaves the list untouched.
static void append_spec_types(common_params & p, const std::string & value) {
    const std::vector<common_speculative_type> types = common_speculative_types_parse(string_split_char(value, ','));
    p.speculative.types.insert(p.speculative.types.end(), types.begin(), types.end());
}

// Unlike the list of kinds, the rates are replaced as a whole, so the last use of the option wins.
// They are collected in a local vector first: if the third piece of "0.9,0.5,x" throws, the two
// good numbers before it do not reach the record. Blanks around a piece are allowed because the
// number parser trims them, so "0.9, 0.5" gives 0.9 for the first position and 0.5 for the second.
static void set_synth_rates(common_params & p, const std::string & value) {
    std::vector<double> rates;
    for (const auto & piece : string_split_char(value, ',')) {
        rates.push_back(parse_whole_double(piece));
    }
    p.speculative.synth_rates = std::move(rates);
}

// The params, spec and draft references serve to print the current defaults into the help texts
// while the rows are being built. The handlers capture nothing and write to the record passed to
// them as p, so building a row changes no setting. A new row should follow the same split: read
// defaults through the references here, write through p in the handler.
void common_options_register_speculative(common_options_context & ctx) {
    const common_params & params = ctx.params;
    const common_speculative_params & spec = params.speculative;
    const common_speculative_draft_params & draft = spec.draft;
    // The speculative flag is set in this one place, so a row added through this lambda cannot
    // miss it. The option arrives by value with its environment name and programs already chained
    // on, gets the flag, and is then moved into the table through common_options_add.
    auto add = [&ctx](common_option opt) {
        opt.is_speculative = true;
        common_options_add(ctx, std::move(opt));
    };
    // the draft cache-type rows carry no speculative flag
    auto add_plain = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };
    // With auto, the braces deduce a std::initializer_list whose backing array lives as long as
    // this local, so many rows can pass the same list during registration. It must not be kept
    // beyond this function. limit_set differs from it by the lookup program alone, and is used by
    // the rows that bound the draft length.
    const auto spec_set = {COMMON_PROGRAM_SPECULATIVE, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI};
    const auto limit_set = {COMMON_PROGRAM_SPECULATIVE, COMMON_PROGRAM_LOOKUP, COMMON_PROGRAM_SERVER,
                            COMMON_PROGRAM_CLI};

    // ---- draft model source, threads and CPU placement ----
    add(common_option({"--spec-draft-hf", "-hfd", "-hfrd", "--hf-repo-draft"}, "<user>/<model>[:quant]",
                      "Same as --hf-repo, but for the draft model (default: unused)",
                      [](common_params & p, const std::string & value) { p.speculative.draft.model.hf_repo = value; })
            .set_env("TARN_ARG_SPEC_DRAFT_HF_REPO")
            .set_programs(spec_set));
    add(common_option({"--spec-draft-threads", "-td", "--threads-draft"}, "N",
                      "number of threads to use during generation (default: same as --threads)",
                      [](common_params & p, int32_t n) { set_threads(p.speculative.draft.cpu_params, n); })
            .set_programs(spec_set));
    // Generation and batch processing have separate CPU settings for the draft model, cpu_params
    // and cpu_params_batch, and this row writes the second. With "-td 8 -tbd 0" generation gets 8
    // threads and batch work gets the number of hardware threads. The batch rows further down
    // follow the same pairing.
    add(common_option({"--spec-draft-threads-batch", "-tbd", "--threads-batch-draft"}, "N",
                      "number of threads to use during batch and prompt processing (default: same as --threads-draft)",
                      [](common_params & p, int32_t n) { set_threads(p.speculative.draft.cpu_params_batch, n); })
            .set_programs(spec_set));
    add(common_option({"--spec-draft-cpu-mask", "-Cd", "--cpu-mask-draft"}, "M",
                      "Draft model CPU affinity mask. Complements cpu-range-draft (default: same as --cpu-mask)",
                      [](common_params & p, const std::string & value) {
                          common_option_set_cpu_mask(p.speculative.draft.cpu_params, value);
                      })
            .set_programs(spec_set));
    // The range and the mask rows both write the affinity of the same cpu_params, so they are two
    // ways of describing one set of CPUs. The refusal text is handed to the shared parser because
    // that parser does not know which row called it.
    add(common_option({"--spec-draft-cpu-range", "-Crd", "--cpu-range-draft"}, "lo-hi",
                      "Ranges of CPUs for affinity. Complements --cpu-mask-draft",
                      [](common_params & p, const std::string & value) {
                          common_option_set_cpu_range(p.speculative.draft.cpu_params, value, "invalid range");
                      })
            .set_programs(spec_set));
    // The number is folded to a flag, so 0 turns strict placement off and a nonzero number such as
    // 1 or 2 turns it on. The batch row treats its number the same way but writes the batch
    // settings.
    add(common_option({"--spec-draft-cpu-strict", "--cpu-strict-draft"}, "<0|1>",
                      "Use strict CPU placement for draft model (default: same as --cpu-strict)",
                      [](common_params & p, int32_t n) { p.speculative.draft.cpu_params.strict_cpu = n != 0; })
            .set_programs(spec_set));
    add(common_option({"--spec-draft-prio", "--prio-draft"}, "N",
                      string_format("set draft process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                    "(default: %d)\n",
                                    draft.cpu_params.priority),
                      [](common_params & p, int32_t n) { set_priority(p.speculative.draft.cpu_params, n); })
            .set_programs(spec_set));
    add(common_option({"--spec-draft-poll", "--poll-draft"}, "<0|1>",
                      "Use polling to wait for draft model work (default: same as --poll)",
                      [](common_params & p, int32_t n) { p.speculative.draft.cpu_params.poll = (uint32_t) n; })
            .set_programs(spec_set));
    add(common_option({"--spec-draft-cpu-mask-batch", "-Cbd", "--cpu-mask-batch-draft"}, "M",
                      "Draft model CPU affinity mask. Complements cpu-range-draft (default: same as --cpu-mask)",
                      [](common_params & p, const std::string & value) {
                          common_option_set_cpu_mask(p.speculative.draft.cpu_params_batch, value);
                      })
            .set_programs(spec_set));
    add(common_option({"--spec-draft-cpu-range-batch", "-Crbd", "--cpu-range-batch-draft"}, "lo-hi",
                      "Ranges of CPUs for affinity. Complements --cpu-mask-draft-batch)",
                      [](common_params & p, const std::string & value) {
                          common_option_set_cpu_range(p.speculative.draft.cpu_params_batch, value, "invalid cpumask");
                      })
            .set_programs({COMMON_PROGRAM_SPECULATIVE}));
    add(common_option({"--spec-draft-cpu-strict-batch", "--cpu-strict-batch-draft"}, "<0|1>",
                      "Use strict CPU placement for draft model (default: --cpu-strict-draft)",
                      [](common_params & p, int32_t n) { p.speculative.draft.cpu_params_batch.strict_cpu = n != 0; })
            .set_programs(spec_set));
    add(common_option({"--spec-draft-prio-batch", "--prio-batch-draft"}, "N",
                      string_format("set draft process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                    "(default: %d)\n",
                                    draft.cpu_params_batch.priority),
                      [](common_params & p, int32_t n) { set_priority(p.speculative.draft.cpu_params_batch, n); })
            .set_programs(spec_set));
    add(common_option({"--spec-draft-poll-batch", "--poll-batch-draft"}, "<0|1>",
                      "Use polling to wait for draft model work (default: --poll-draft)",
                      [](common_params & p, int32_t n) { p.speculative.draft.cpu_params_batch.poll = (uint32_t) n; })
            .set_programs(spec_set));

    // ---- draft cache types, tensor placement and expert weights ----
    const std::string cache_types = common_option_cache_type_names();
    // The list of allowed type names is built once and used by both cache rows; its c_str()
    // pointer is needed just until string_format returns. These two rows chain an environment name
    // but no program list, so they keep the set that a new option starts with.
    add_plain(common_option({"--spec-draft-type-k", "-ctkd", "--cache-type-k-draft"}, "TYPE",
                            string_format("KV cache data type for K for the draft model\nallowed values: %s\n(default: "
                                          "%s)",
                                          cache_types.c_str(), nabla_type_name((nabla_type) draft.cache_type_k)),
                            [](common_params & p, const std::string & value) {
                                p.speculative.draft.cache_type_k = common_option_cache_type(value);
                            })
                  .set_env("TARN_ARG_SPEC_DRAFT_CACHE_TYPE_K"));
    // The V type is held apart from the K type, so -ctvd on its own leaves the keys of the draft
    // cache at their current type. To use one type for both, both options have to be given.
    add_plain(common_option({"--spec-draft-type-v", "-ctvd", "--cache-type-v-draft"}, "TYPE",
                            string_format("KV cache data type for V for the draft model\nallowed values: %s\n(default: "
                                          "%s)",
                                          cache_types.c_str(), nabla_type_name((nabla_type) draft.cache_type_v)),
                            [](common_params & p, const std::string & value) {
                                p.speculative.draft.cache_type_v = common_option_cache_type(value);
                            })
                  .set_env("TARN_ARG_SPEC_DRAFT_CACHE_TYPE_V"));
    // The draft model has its own list of overrides, passed here by reference for the parser to
    // fill. The two expert-weight rows below write to the same list, so the three options can be
    // combined on one command line.
    add(common_option({"--spec-draft-override-tensor", "-otd", "--override-tensor-draft"},
                      "<tensor name pattern>=<buffer type>,...", "override tensor buffer type for draft model",
                      [](common_params & p, const std::string & value) {
                          common_option_buft_overrides(value, p.speculative.draft.tensor_buft_overrides);
                      })
            .set_programs(spec_set));
    add(common_option({"--spec-draft-cpu-moe", "-cmoed", "--cpu-moe-draft"},
                      "keep all Mixture of Experts (MoE) weights in the CPU for the draft model",
                      [](common_params & p) {
                          // One entry pairs the expert-weight pattern with the CPU buffer type,
                          // with no layer number in front, so it is not tied to particular layers.
                          // It is added behind what the list already holds, which keeps earlier
                          // overrides and their order.
                          p.speculative.draft.tensor_buft_overrides.push_back(
                              {common_option_moe_suffix, nabla_backend_cpu_buffer_type()});
                      })
            .set_env("TARN_ARG_SPEC_DRAFT_CPU_MOE")
            .set_programs(spec_set));
    add(common_option({"--spec-draft-n-cpu-moe", "--spec-draft-ncmoe", "-ncmoed", "--n-cpu-moe-draft"}, "N",
                      "keep the Mixture of Experts (MoE) weights of the first N layers in the CPU for the draft model",
                      [](common_params & p, int32_t n) {
                          // A negative layer count is refused before the shared helper sees it, so
                          // nothing has been added to the override list when this throws. Zero
                          // passes, as it is a valid way of asking for no layers.
                          if (n < 0) {
                              throw std::invalid_argument("invalid value");
                          }
                          common_option_cpu_moe_overrides(n, common_option_moe_suffix,
                                                          p.speculative.draft.tensor_buft_overrides);
                      })
            .set_env("TARN_ARG_SPEC_DRAFT_N_CPU_MOE")
            .set_programs(spec_set));

    // ---- draft limits ----
    add(common_option({"--spec-draft-n-max"}, "N",
                      string_format("number of tokens to draft for speculative decoding (default: %d)", draft.n_max),
                      [](common_params & p, int32_t n) {
                          // Zero is accepted as a limit and -1 is not, so the stored maximum
                          // cannot become negative through this row. The lookup program is offered
                          // this option too, although it does not get the rows that choose a draft
                          // model.
                          if (n < 0) {
                              throw std::invalid_argument("invalid value");
                          }
                          p.speculative.draft.n_max = n;
                      })
            .set_env("TARN_ARG_SPEC_DRAFT_N_MAX")
            .set_programs(limit_set));
    add(common_option(
            {"--spec-draft-n-min"}, "N",
            string_format("minimum number of draft tokens to use for speculative decoding (default: %d)", draft.n_min),
            [](common_params & p, int32_t n) { p.speculative.draft.n_min = n; })
            .set_env("TARN_ARG_SPEC_DRAFT_N_MIN")
            .set_programs(limit_set));
    add(common_option({"--spec-draft-n-ubatch"}, "N",
                      string_format("physical maximum batch size of the draft context, use a smaller value to spare "
                                    "VRAM (default: %d - same as --n-ubatch)",
                                    draft.n_ubatch),
                      [](common_params & p, int32_t n) {
                          // Negative sizes are refused here, while 0 passes and is stored like
                          // other numbers. This is the physical batch of the draft context alone;
                          // the target model's own setting is not touched.
                          if (n < 0) {
                              throw std::invalid_argument("invalid value");
                          }
                          p.speculative.draft.n_ubatch = n;
                      })
            .set_env("TARN_ARG_SPEC_DRAFT_N_UBATCH")
            .set_programs(spec_set));

    // ---- synthetic acceptance (benchmarking) ----
    add(common_option({"--spec-synth-len"}, "L",
                      "target mean synthetic acceptance length, including the target token (benchmarking only)",
                      [](common_params & p, const std::string & value) {
                          // The row takes text and parses it itself so that the full double
                          // precision is kept; the float parser used by the probability rows would
                          // round a length such as 3.1 to the nearest float.
                          const double v = parse_whole_double(value);
                          // An exact comparison is right here because -1 has an exact double form,
                          // and "-1", "-1.0" and "-1e0" all parse to it. If it were stored, an
                          // option that was given would look the same as one that was not.
                          if (v == -1.0) {   // the "unset" value of the record
                              throw std::invalid_argument("invalid value");
                          }
                          p.speculative.synth_len = v;
                      })
            .set_env("TARN_ARG_SPEC_SYNTH_LEN")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    add(common_option({"--spec-synth-rates"}, "P0,P1,...",
                      "comma-separated unconditional per-position synthetic acceptance probabilities (benchmarking "
                      "only)",
                      set_synth_rates)
            .set_env("TARN_ARG_SPEC_SYNTH_RATES")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));

    // ---- draft probabilities and sampling ----
    add(common_option({"--spec-draft-p-split", "--draft-p-split"}, "P",
                      string_format("speculative decoding split probability (default: %.2f)", (double) draft.p_split),
                      [](common_params & p, const std::string & value) {
                          p.speculative.draft.p_split = common_option_parse_float(value);
                      })
            .set_env("TARN_ARG_SPEC_DRAFT_P_SPLIT")
            .set_programs(spec_set));
    add(common_option(
            {"--spec-draft-p-min", "--draft-p-min"}, "P",
            string_format("minimum speculative decoding probability (greedy) (default: %.2f)", (double) draft.p_min),
            [](common_params & p, const std::string & value) {
                p.speculative.draft.p_min = common_option_parse_float(value);
            })
            .set_env("TARN_ARG_SPEC_DRAFT_P_MIN")
            .set_programs(spec_set));
    // One row carries both spellings, and the handler learns through v which of them was used.
    // This lets a command line turn the feature off as well as on, unlike the switches that take
    // no value and have no counterpart.
    add(common_option(
            {"--spec-draft-backend-sampling"}, {"--no-spec-draft-backend-sampling"},
            string_format("offload draft sampling to the backend (default: %s)", bool_text(draft.backend_sampling)),
            [](common_params & p, bool v) { p.speculative.draft.backend_sampling = v; })
            .set_env("TARN_ARG_SPEC_DRAFT_BACKEND_SAMPLING")
            .set_programs(spec_set));
    add(common_option({"--spec-draft-sampling"}, "{greedy,probabilistic}",
                      string_format("how the draft is sampled: greedy takes its argmax, probabilistic samples it and "
                                    "has the target verify by rejection sampling (default: %s)",
                                    draft.sampling ? "probabilistic" : "greedy"),
                      [](common_params & p, const std::string & value) {
                          // The two words map to one bool, and the default in the help text is
                          // turned back into a word by the same mapping. Spelling must match
                          // exactly, so "Greedy" is refused. A third way of sampling would need a
                          // wider field than this bool, and the help text would have to change
                          // with it.
                          if (value == "greedy") {
                              p.speculative.draft.sampling = false;
                          } else if (value == "probabilistic") {
                              p.speculative.draft.sampling = true;
                          } else {
                              throw std::invalid_argument("invalid value, must be one of: greedy, probabilistic");
                          }
                      })
            .set_env("TARN_ARG_SPEC_DRAFT_SAMPLING")
            .set_programs(spec_set));

    // ---- draft devices, offload and model file ----
    add(common_option({"--spec-draft-device", "-devd", "--device-draft"}, "<dev1,dev2,..>",
                      "comma-separated list of devices to use for offloading the draft model (none = don't offload, "
                      "default: follows --device)\nuse --list-devices to see a list of available devices",
                      [](common_params & p, const std::string & value) {
                          // The parsed list replaces the earlier one, so with two uses of this
                          // option the last one decides. That differs from the tensor overrides
                          // and the kinds of speculative decoding, which build up over repeated
                          // uses.
                          p.speculative.draft.devices = common_option_device_list(value);
                      })
            .set_programs(spec_set));
    // The help text below has words for negative defaults only: -1 prints "auto" and every other
    // value prints "all". A default of 20 layers would therefore be shown as "all". The assertion
    // stops that at registration, so whoever changes the default to a count must first extend the
    // text.
    NABLA_ASSERT(params.speculative.draft.n_gpu_layers < 0);
    add(common_option({"--spec-draft-ngl", "-ngld", "--gpu-layers-draft", "--n-gpu-layers-draft"}, "N",
                      string_format("max. number of draft model layers to store in VRAM, either an exact number, "
                                    "'auto', or 'all' (default: %s)",
                                    draft.n_gpu_layers == -1 ? "auto" : "all"),
                      set_draft_gpu_layers)
            .set_env("TARN_ARG_N_GPU_LAYERS_DRAFT")
            .set_programs(spec_set));
    add(common_option({"--spec-draft-model", "-md", "--model-draft"}, "FNAME",
                      "draft model for speculative decoding (default: unused)",
                      [](common_params & p, const std::string & value) {
                          // The same text is stored as a local path and as a file name in a hub
                          // repository, because at this point it is not known which is meant:
                          // --spec-draft-hf may come later on the command line or not at all. Both
                          // fields must keep being set together for the two uses to work.
                          p.speculative.draft.model.path = value;
                          p.speculative.draft.model.hf_file = value;
                      })
            .set_env("TARN_ARG_SPEC_DRAFT_MODEL")
            .set_programs(
                {COMMON_PROGRAM_SPECULATIVE, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_IMATRIX}));

    // ---- kinds of speculative decoding and the n-gram drafters ----
    add(common_option({"--spec-type"}, common_speculative_type_names_str(),
                      string_format("comma-separated list of types of speculative decoding to use (default: %s)\n",
                                    common_speculative_types_str(spec.types).c_str()),
                      append_spec_types)
            .set_env("TARN_ARG_SPEC_TYPE")
            .set_programs(spec_set));
    // This drafter's bounds accept 0, whereas its lookup length below starts at 1. Each of the two
    // rows checks its own number alone, so minimum and maximum can be given in either order; 48
    // and 64, for example, are both within 0 to 1024.
    add(common_option({"--spec-ngram-mod-n-min"}, "N",
                      string_format("minimum number of ngram tokens to use for ngram-based speculative decoding "
                                    "(default: %d)",
                                    spec.ngram_mod_n_min),
                      [](common_params & p, int32_t n) {
                          p.speculative.ngram_mod_n_min =
                              checked_range(n, 0, 1024, "ngram n-min must be between 0 and 1024 inclusive");
                      })
            .set_programs(spec_set));
    add(common_option({"--spec-ngram-mod-n-max"}, "N",
                      string_format("maximum number of ngram tokens to use for ngram-based speculative decoding "
                                    "(default: %d)",
                                    spec.ngram_mod_n_max),
                      [](common_params & p, int32_t n) {
                          p.speculative.ngram_mod_n_max =
                              checked_range(n, 0, 1024, "ngram n-max must be between 0 and 1024 inclusive");
                      })
            .set_programs(spec_set));
    add(common_option({"--spec-ngram-mod-n-match"}, "N",
                      string_format("ngram-mod lookup length (default: %d)", spec.ngram_mod_n_match),
                      [](common_params & p, int32_t n) {
                          p.speculative.ngram_mod_n_match =
                              checked_range(n, 1, 1024, "ngram size N must be between 1 and 1024 inclusive");
                      })
            .set_programs(spec_set));

    // The texts are static so that the handlers below can use them without a capture, and so that
    // they remain valid when a handler runs after this function has returned. A plain local
    // pointer would offer neither. They are shared by the three drafters that have an N and an M
    // size.
    static const char * const size_n_refusal = "ngram size N must be between 1 and 1024 inclusive";
    static const char * const size_m_refusal = "ngram size M must be between 1 and 1024 inclusive";
    // N is the length that is looked up and M the length that is drafted, held in separate fields,
    // so a short lookup may be paired with a long draft. A size of 12 is stored as it is, while 0
    // and 1025 are refused before the narrowing cast.
    add(common_option(
            {"--spec-ngram-simple-size-n"}, "N",
            string_format("ngram size N for ngram-simple speculative decoding, length of lookup n-gram "
                          "(default: %d)",
                          (int) spec.ngram_simple_size_n),
            [](common_params & p, int32_t n) { p.speculative.ngram_simple_size_n = ngram_size(n, size_n_refusal); })
            .set_programs(spec_set));
    add(common_option(
            {"--spec-ngram-simple-size-m"}, "N",
            string_format("ngram size M for ngram-simple speculative decoding, length of draft m-gram "
                          "(default: %d)",
                          (int) spec.ngram_simple_size_m),
            [](common_params & p, int32_t n) { p.speculative.ngram_simple_size_m = ngram_size(n, size_m_refusal); })
            .set_programs(spec_set));
    // Hits go through their own check instead of the size check, since 1024 is a limit for n-gram
    // lengths and says nothing about counts. A threshold of 2000 is therefore valid here but would
    // be refused as a size.
    add(common_option({"--spec-ngram-simple-min-hits"}, "N",
                      string_format("minimum hits for ngram-simple speculative decoding (default: %d)",
                                    (int) spec.ngram_simple_min_hits),
                      [](common_params & p, int32_t n) { p.speculative.ngram_simple_min_hits = ngram_min_hits(n); })
            .set_programs(spec_set));
    // The next rows repeat the size and hit settings for another drafter with fields of its own.
    // Tuning one drafter leaves the others unchanged, which matters because several kinds can be
    // active at once through --spec-type.
    add(common_option(
            {"--spec-ngram-map-k-size-n"}, "N",
            string_format("ngram size N for ngram-map-k speculative decoding, length of lookup n-gram "
                          "(default: %d)",
                          (int) spec.ngram_map_k_size_n),
            [](common_params & p, int32_t n) { p.speculative.ngram_map_k_size_n = ngram_size(n, size_n_refusal); })
            .set_programs(spec_set));
    add(common_option(
            {"--spec-ngram-map-k-size-m"}, "N",
            string_format("ngram size M for ngram-map-k speculative decoding, length of draft m-gram "
                          "(default: %d)",
                          (int) spec.ngram_map_k_size_m),
            [](common_params & p, int32_t n) { p.speculative.ngram_map_k_size_m = ngram_size(n, size_m_refusal); })
            .set_programs(spec_set));
    add(common_option({"--spec-ngram-map-k-min-hits"}, "N",
                      string_format("minimum hits for ngram-map-k speculative decoding (default: %d)",
                                    (int) spec.ngram_map_k_min_hits),
                      [](common_params & p, int32_t n) { p.speculative.ngram_map_k_min_hits = ngram_min_hits(n); })
            .set_programs(spec_set));
    add(common_option(
            {"--spec-ngram-map-k4v-size-n"}, "N",
            string_format("ngram size N for ngram-map-k4v speculative decoding, length of lookup n-gram "
                          "(default: %d)",
                          (int) spec.ngram_map_k4v_size_n),
            [](common_params & p, int32_t n) { p.speculative.ngram_map_k4v_size_n = ngram_size(n, size_n_refusal); })
            .set_programs(spec_set));
    add(common_option(
            {"--spec-ngram-map-k4v-size-m"}, "N",
            string_format("ngram size M for ngram-map-k4v speculative decoding, length of draft m-gram "
                          "(default: %d)",
                          (int) spec.ngram_map_k4v_size_m),
            [](common_params & p, int32_t n) { p.speculative.ngram_map_k4v_size_m = ngram_size(n, size_m_refusal); })
            .set_programs(spec_set));
    add(common_option({"--spec-ngram-map-k4v-min-hits"}, "N",
                      string_format("minimum hits for ngram-map-k4v speculative decoding (default: %d)",
                                    (int) spec.ngram_map_k4v_min_hits),
                      [](common_params & p, int32_t n) { p.speculative.ngram_map_k4v_min_hits = ngram_min_hits(n); })
            .set_programs(spec_set));

    // ---- removed rows: the integer is still read, so a non-number fails in the conversion ----
    add(common_option(
            {"--draft", "--draft-n", "--draft-max"}, "N",
            "the argument has been removed. use --spec-draft-n-max or --spec-ngram-mod-n-max",
            [](common_params &, int32_t) { common_option_removed("use --spec-draft-n-max or --spec-ngram-mod-n-max"); })
            .set_env("TARN_ARG_DRAFT_MAX")
            .set_programs(limit_set));
    // Two replacements are named because the minimum is now held twice, once for the draft model
    // and once for the ngram-mod drafter. The old environment name stays on the row as well, so a
    // setting left in the environment leads to the same message.
    add(common_option(
            {"--draft-min", "--draft-n-min"}, "N",
            "the argument has been removed. use --spec-draft-n-min or --spec-ngram-mod-n-min",
            [](common_params &, int32_t) { common_option_removed("use --spec-draft-n-min or --spec-ngram-mod-n-min"); })
            .set_env("TARN_ARG_DRAFT_MIN")
            .set_programs(limit_set));
    // The star stands for the drafter's name: simple, map-k and map-k4v each have a size N of
    // their own. The ngram-mod drafter calls its lookup length n-match, which is why the help text
    // lists that option separately.
    add(common_option(
            {"--spec-ngram-size-n"}, "N",
            "the argument has been removed. use the respective --spec-ngram-*-size-n or "
            "--spec-ngram-mod-n-match",
            [](common_params &, int32_t) { common_option_removed("use the respective --spec-ngram-*-size-n"); })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option(
            {"--spec-ngram-size-m"}, "N", "the argument has been removed. use the respective --spec-ngram-*-size-m",
            [](common_params &, int32_t) { common_option_removed("use the respective --spec-ngram-*-size-m"); })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option(
            {"--spec-ngram-min-hits"}, "N", "the argument has been removed. use the respective --spec-ngram-*-min-hits",
            [](common_params &, int32_t) { common_option_removed("use the respective --spec-ngram-*-min-hits"); })
            .set_programs({COMMON_PROGRAM_SERVER}));
}
