// Option rows of the information, CPU placement, lookup cache, context and batch, server cache,
// Flash Attention, prompt and interactive-completion settings, in table order.
#include "arg-options.h"

#include "runtime/build-info.h"
#include "hub/hub-cache-models.h"
#include "base/log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// ---- value helpers shared by the row files ----

float common_option_parse_float(const std::string & text) {
    // strtof reads the longest numeric prefix after leading white space, so "0.5abc" gives 0.5 and
    // the trailing text is ignored. The pointer it leaves in end is the only sign of whether
    // anything was read.
    const char * begin = text.c_str();
    char * end = nullptr;
    // strtof sets errno on a range error but does not reset it on success. Without this line an
    // ERANGE left by an earlier library call would make a good number fail the check below.
    errno = 0;
    const float v = std::strtof(begin, &end);
    // No conversion took place, as for "" or "abc". This has to be told apart from a real zero,
    // because strtof returns 0 in both cases.
    if (end == begin) {
        throw std::invalid_argument("invalid stof argument");
    }
    // A number such as "1e50" does not fit a float and is refused instead of being passed on as
    // infinity.
    if (errno == ERANGE) {
        throw std::out_of_range("stof argument out of range");
    }
    return v;
}

// Parses decimal text by hand into 32 bits: leading white space, one optional sign, then digits up
// to the first other character. "12abc" therefore gives 12, "4294967295" is the largest magnitude
// accepted and "4294967296" throws out_of_range.
uint32_t common_option_parse_ulong(const std::string & text) {
    // The magnitude is read on its own so that a value above 32 bits is refused even where the
    // native unsigned long is wider; a minus sign then wraps it like the 32-bit conversion does.
    size_t i = 0;
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return. With the space, that is the white space of the C locale, tested without depending on
    // the current locale.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        i++;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        i++;
    }
    // At least one digit must follow the optional sign, so "", "-" and "+-1" are refused here.
    // Only decimal is understood: "0x10" passes this test with its first digit, stops at the x and
    // gives 0.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        throw std::invalid_argument("invalid stoul argument");
    }
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + (uint64_t) (text[i] - '0');
        // The limit is tested after every digit, not once at the end. v is thus at most UINT32_MAX
        // before each multiplication, and v * 10 + 9 still fits 64 bits, so even a very long run
        // of digits cannot wrap round to a small value.
        if (v > UINT32_MAX) {
            throw std::out_of_range("stoul argument out of range");
        }
    }
    // Negation is done in unsigned arithmetic, where wrapping is well defined: "-1" gives
    // 4294967295, "-4294967295" gives 1 and "-0" stays 0.
    return negative ? (uint32_t) (0u - (uint32_t) v) : (uint32_t) v;
}

// ---- handlers with more than one line ----

void common_option_set_cpu_mask(common_cpu_params & cpu, const std::string & value) {
    // The mask and range helpers write the same two fields, mask_valid and cpumask, so the -C and
    // -Cr rows act on one shared mask for a given cpu struct. The parser reports failure through
    // its return value, which is turned into an exception here because the option handlers have no
    // return value of their own.
    cpu.mask_valid = true;
    if (!parse_cpu_mask(value.c_str(), cpu.cpumask)) {
        throw std::invalid_argument("invalid cpumask");
    }
}

// The text of the exception comes from the caller, so each option can word its own refusal while
// sharing the parsing. std::invalid_argument copies the text, so the pointer need only be valid
// during the call.
void common_option_set_cpu_range(common_cpu_params & cpu, const std::string & value, const char * refusal) {
    cpu.mask_valid = true;
    if (!parse_cpu_range(value.c_str(), cpu.cpumask)) {
        throw std::invalid_argument(refusal);
    }
}

// A short local name for the two mask rows, which differ only in the struct they pass: cpu_params
// for -C and cpu_params_batch for -Cb.
static void set_cpu_mask(common_cpu_params & cpu, const std::string & value) { common_option_set_cpu_mask(cpu, value); }

// Fixes the refusal text for the two range rows below, so -Cr and -Crb report a bad range with the
// same words.
static void set_cpu_range(common_cpu_params & cpu, const std::string & value) {
    common_option_set_cpu_range(cpu, value, "invalid range");
}

// The whole file without one final line break.
static std::string read_prompt_file(const std::string & path) {
    // Only one '\n' is dropped: "hi\n" becomes "hi", while "hi\n\n" keeps one line break and
    // "hi\r\n" keeps the '\r'. The empty test must come first, since back() on an empty string is
    // undefined.
    std::string text = common_option_read_file(path);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Works as a handler that ends the process: the exit happens while the arguments are being
// handled, so options after this one have no effect. The unnamed parameter is there only to match
// the handler signature. An empty cache prints a count of 0 and still exits with status 0.
static void print_cache_list(common_params &) {
    const std::vector<common_hub_repo_tag> models = common_hub_cache_list();
    std::printf("number of models in cache: %zu\n", models.size());
    for (size_t i = 0; i < models.size(); i++) {
        std::printf("%4zu. %s\n", i + 1, models[i].to_string().c_str());
    }
    std::fflush(stdout);
    std::exit(0);
}

// ctx.params is read only to format the help texts, so the defaults shown are the values it holds
// at the time of this call. The handlers capture nothing and write to the params object handed to
// them when an option is applied. The signature of a handler decides what it is given: nothing
// more, an int32_t, a string, or a bool for rows with two lists of names. Moving an add call moves
// its row, as the table keeps the order of these calls.
void common_options_register_general(common_options_context & ctx) {
    const common_params & params = ctx.params;
    // Takes the row by value so that both a fresh temporary and the result of a chain of set_
    // calls can be passed, and then moves it on. Capturing ctx by reference is sound because the
    // lambda is used only within this function.
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };

    // ---- information and scripts ----
    add(common_option({"-h", "--help", "--usage"}, "print usage and exit", [](common_params & p) {
            // Only a flag is recorded, so handling of the arguments goes on after this option,
            // unlike --version and --cache-list, which exit from inside their handlers.
            p.usage = true;
        }).set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD}));
    // The build information goes to stderr, not stdout, and the process ends with status 0 at
    // once, so later arguments are not looked at.
    add(common_option({"--version"}, "show version and build info", [](common_params &) {
        common_print_build_info(tarn_version_string(), stderr);
        std::fflush(stderr);
        std::exit(0);
    }));
    // print_cache_list already has the signature of a handler without a value, so it is passed
    // directly instead of through a lambda.
    add(common_option({"-cl", "--cache-list"}, "show list of models in cache", print_cache_list));
    add(common_option({"--completion-bash"}, "print source-able bash completion script for Tarnkit",
                      [](common_params & p) { p.completion = true; }));
    add(common_option({"--server-base"}, "URL", "base URL of a running server to connect to",
                      [](common_params & p, const std::string & value) { p.server_base = value; })
            .set_programs({COMMON_PROGRAM_CLI}));
    // A row with one list of names and no value can only switch its setting on; once given, no
    // later argument of this row switches it back. Settings that need both directions use a second
    // list of names, as the next row does.
    add(common_option(
            {"--verbose-prompt"},
            string_format("print a verbose prompt before generation (default: %s)", bool_text(params.verbose_prompt)),
            [](common_params & p) { p.verbose_prompt = true; })
            .set_programs(
                {COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_EMBEDDING, COMMON_PROGRAM_RETRIEVAL}));
    // The second list holds the negative spellings. One handler serves both lists and learns from
    // v which kind was used, so the two directions cannot drift apart.
    add(common_option(
            {"--display-prompt"}, {"--no-display-prompt"},
            string_format("whether to print prompt at generation (default: %s)", bool_text(params.display_prompt)),
            [](common_params & p, bool v) { p.display_prompt = v; })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    add(common_option({"-co", "--color"}, "[on|off|auto]",
                      "colorize output to distinguish prompt and user input from generations ('on', 'off', or "
                      "'auto', default: 'auto')",
                      [](common_params & p, const std::string & value) {
                          // The on and off helpers are asked first, and only then are "auto" and
                          // its numeric form "-1" compared literally. Text that matches none of
                          // the three groups is refused, so a misspelt value does not silently
                          // become a default.
                          if (common_option_value_is_on(value)) {
                              p.use_color = true;
                          } else if (common_option_value_is_off(value)) {
                              p.use_color = false;
                          } else if (value == "auto" || value == "-1") {
                              // use_color has no third state, so "auto" is resolved right here, at
                              // the moment the option is handled. --flash-attn differs in that it
                              // stores its automatic choice as a value of its own.
                              p.use_color = common_colors_wanted();
                          } else {
                              // This is an invalid_argument, which derives from std::logic_error,
                              // whereas the matching branch of --flash-attn throws a
                              // std::runtime_error. Code that catches one of these by its narrower
                              // type does not catch the other.
                              throw std::invalid_argument(
                                  string_format("error: unknown value for --color: '%s'\n", value.c_str()));
                          }
                      })
            .set_programs(
                {COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_SPECULATIVE, COMMON_PROGRAM_LOOKUP}));

    // ---- CPU threads and placement ----
    add(common_option(
            {"-t", "--threads"}, "N",
            string_format("number of CPU threads to use during generation (default: %d)", params.cpu_params.n_threads),
            [](common_params & p, int32_t n) {
                // The given number is stored first and replaced only if it is zero or negative. On
                // a machine that reports 16 hardware threads, "-t 8" gives 8, while "-t 0" and "-t
                // -1" both give 16.
                p.cpu_params.n_threads = n;
                if (n <= 0) {
                    p.cpu_params.n_threads = (int32_t) std::thread::hardware_concurrency();
                }
            })
            .set_env("TARN_ARG_THREADS"));
    // Writes the batch struct only. Nothing is copied from --threads here, so without this option
    // cpu_params_batch.n_threads keeps the value it had, and the two options can be given in
    // either order.
    add(common_option({"-tb", "--threads-batch"}, "N",
                      "number of threads to use during batch and prompt processing (default: same as --threads)",
                      [](common_params & p, int32_t n) {
                          p.cpu_params_batch.n_threads = n;
                          if (n <= 0) {
                              p.cpu_params_batch.n_threads = (int32_t) std::thread::hardware_concurrency();
                          }
                      }));
    // The value stays a string because the mask may have more hex digits than any integer type
    // could hold. The batch counterpart is -Cb, which fills a separate struct.
    add(common_option({"-C", "--cpu-mask"}, "M",
                      "CPU affinity mask: arbitrarily long hex. Complements cpu-range (default: \"\")",
                      [](common_params & p, const std::string & value) { set_cpu_mask(p.cpu_params, value); }));
    add(common_option({"-Cr", "--cpu-range"}, "lo-hi", "range of CPUs for affinity. Complements --cpu-mask",
                      [](common_params & p, const std::string & value) { set_cpu_range(p.cpu_params, value); }));
    add(common_option(
        {"--cpu-strict"}, "<0|1>",
        string_format("use strict CPU placement (default: %u)\n", (unsigned) params.cpu_params.strict_cpu),
        [](common_params & p, const std::string & value) {
            // The value is read as a number and any non-zero one counts as on: "1" and "2" enable,
            // "0" disables. Words are not understood here; "on" has no digit and throws.
            p.cpu_params.strict_cpu = common_option_parse_ulong(value) != 0;
        }));
    add(common_option({"--prio"}, "N",
                      string_format("set process/thread priority : low(-1), normal(0), medium(1), high(2), "
                                    "realtime(3) (default: %d)\n",
                                    params.cpu_params.priority),
                      [](common_params & p, int32_t n) {
                          // The bounds are inclusive, so the five values -1 to 3 pass. The test
                          // comes before the assignment, which means a refused value leaves the
                          // earlier priority in place.
                          if (n < -1 || n > 3) {
                              throw std::invalid_argument("invalid value");
                          }
                          p.cpu_params.priority = n;
                      }));
    // The number is stored as a level and not reduced to on or off, so "50" and "1" remain
    // different settings. The text goes through the 32-bit parser above, so input without digits
    // throws.
    add(common_option(
        {"--poll"}, "<0...100>",
        string_format("use polling level to wait for work (0 - no polling, default: %u)\n",
                      (unsigned) params.cpu_params.poll),
        [](common_params & p, const std::string & value) { p.cpu_params.poll = common_option_parse_ulong(value); }));
    // Goes through the same helper as -C but fills cpu_params_batch, so a mask for generation and
    // one for batches can be set independently.
    add(common_option(
        {"-Cb", "--cpu-mask-batch"}, "M",
        "CPU affinity mask: arbitrarily long hex. Complements cpu-range-batch (default: same as --cpu-mask)",
        [](common_params & p, const std::string & value) { set_cpu_mask(p.cpu_params_batch, value); }));
    add(common_option({"-Crb", "--cpu-range-batch"}, "lo-hi",
                      "ranges of CPUs for affinity. Complements --cpu-mask-batch",
                      [](common_params & p, const std::string & value) { set_cpu_range(p.cpu_params_batch, value); }));
    // Takes an integer where --cpu-strict takes text, but applies the same rule: zero is off,
    // anything else is on.
    add(common_option({"--cpu-strict-batch"}, "<0|1>", "use strict CPU placement (default: same as --cpu-strict)",
                      [](common_params & p, int32_t n) { p.cpu_params_batch.strict_cpu = n != 0; }));
    add(common_option({"--prio-batch"}, "N",
                      string_format("set process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                    "(default: %d)\n",
                                    params.cpu_params_batch.priority),
                      [](common_params & p, int32_t n) {
                          // The lowest value here is 0, so -1, which --prio accepts as low
                          // priority, is refused for batch threads. The help text of each row
                          // lists its own range and has to be changed together with the test.
                          if (n < 0 || n > 3) {
                              throw std::invalid_argument("invalid value");
                          }
                          p.cpu_params_batch.priority = n;
                      }));
    // The number is kept as it is instead of being compared with zero, because poll holds a number
    // in both cpu structs, unlike the strict_cpu switch.
    add(common_option({"--poll-batch"}, "<0|1>", "use polling to wait for work (default: same as --poll)",
                      [](common_params & p, int32_t n) { p.cpu_params_batch.poll = (uint32_t) n; }));

    // ---- lookup decoding caches ----
    add(common_option({"-lcs", "--lookup-cache-static"}, "FNAME",
                      "path to static lookup cache to use for lookup decoding (not updated by generation)",
                      [](common_params & p, const std::string & value) { p.speculative.lookup_cache_static = value; })
            .set_programs({COMMON_PROGRAM_LOOKUP, COMMON_PROGRAM_SERVER}));
    // The dynamic cache pools what every user of the process sent and received: say so.
    add(common_option({"-lcd", "--lookup-cache-dynamic"}, "FNAME",
                      "path to dynamic lookup cache to use for lookup decoding (updated by generation); the file "
                      "holds token sequences of every conversation served, unencrypted, and is written with "
                      "owner-only permissions (0600)",
                      [](common_params & p, const std::string & value) { p.speculative.lookup_cache_dynamic = value; })
            .set_programs({COMMON_PROGRAM_LOOKUP, COMMON_PROGRAM_SERVER}));

    // ---- context, batches and server caches ----
    add(common_option({"-c", "--ctx-size"}, "N",
                      string_format("size of the prompt context (default: %d, 0 = loaded from model)", params.n_ctx),
                      [](common_params & p, int32_t n) {
                          // Zero asks for the size stored in the model and, besides being kept in
                          // n_ctx, also sets fit_ctx to -1. A value such as 4096 changes n_ctx
                          // alone and leaves fit_ctx as it was.
                          p.n_ctx = n;
                          if (n == 0) {
                              p.fit_ctx = -1;
                          }
                      })
            .set_env("TARN_ARG_CTX_SIZE"));
    // Only N is stored. The pool size from the help text, for example 4 slots * 2048 = 8192,
    // depends on the slot count and on whether -c is given, and either may still follow on the
    // command line, so it cannot be settled in this handler.
    add(common_option({"--kv-unified-per-slot"}, "N",
                      "context limit per parallel slot (default: unset, behavior unchanged).\nwhen set without "
                      "-c/--ctx-size, the shared KV pool is sized to n_parallel*N",
                      [](common_params & p, int32_t n) { p.kv_unified_per_slot = n; })
            .set_env("TARN_ARG_KV_UNIFIED_PER_SLOT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The program decides only which help text is shown; the handler is the same and stores -2 for
    // any program. Both texts contain exactly one %d, which is what lets them share the argument
    // params.n_predict, so a conversion added to one must be added to the other.
    add(common_option({"-n", "--predict", "--n-predict"}, "N",
                      string_format(ctx.program == COMMON_PROGRAM_COMPLETION
                                        ? "number of tokens to predict (default: %d, -1 = infinity, -2 = until "
                                          "context filled)"
                                        : "number of tokens to predict (default: %d, -1 = infinity)",
                                    params.n_predict),
                      [](common_params & p, int32_t n) { p.n_predict = n; })
            .set_env("TARN_ARG_N_PREDICT"));
    add(common_option({"-b", "--batch-size"}, "N",
                      string_format("logical maximum batch size (default: %d)", params.n_batch),
                      [](common_params & p, int32_t n) { p.n_batch = n; })
            .set_env("TARN_ARG_BATCH"));
    // The logical and physical sizes are stored separately and not compared here, because -b and
    // -ub may come in either order and the first one handled would be checked against a value
    // about to change.
    add(common_option({"-ub", "--ubatch-size"}, "N",
                      string_format("physical maximum batch size (default: %d)", params.n_ubatch),
                      [](common_params & p, int32_t n) { p.n_ubatch = n; })
            .set_env("TARN_ARG_UBATCH"));
    add(common_option(
        {"--keep"}, "N",
        string_format("number of tokens to keep from the initial prompt (default: %d, -1 = all)", params.n_keep),
        [](common_params & p, int32_t n) { p.n_keep = n; }));
    // TARN_CACHE_INFO_LINK is joined to the text by literal concatenation, so it must be a string
    // literal. It becomes part of the format string, where a percent sign in it would be taken as
    // a conversion. The same holds for the other rows that use it.
    add(common_option(
            {"--swa-full"},
            string_format("use full-size SWA cache (default: %s)\n" TARN_CACHE_INFO_LINK, bool_text(params.swa_full)),
            [](common_params & p) { p.swa_full = true; })
            .set_env("TARN_ARG_SWA_FULL"));
    add(common_option(
            {"-ctxcp", "--ctx-checkpoints", "--swa-checkpoints"}, "N",
            string_format("max number of context checkpoints to create per slot (default: %d)" TARN_CACHE_INFO_LINK,
                          params.ctx_checkpoints),
            [](common_params & p, int32_t n) { p.ctx_checkpoints = n; })
            .set_env("TARN_ARG_CTX_CHECKPOINTS")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    add(common_option({"-cms", "--checkpoint-min-step"}, "N",
                      string_format("minimum spacing between context checkpoints in tokens (default: %d, 0 = no "
                                    "minimum)",
                                    params.checkpoint_min_step),
                      [](common_params & p, int32_t n) {
                          // A negative spacing is refused before the field is touched. Zero passes
                          // and means that no minimum applies.
                          if (n < 0) {
                              throw std::invalid_argument("checkpoint-min-step must be non-negative");
                          }
                          p.checkpoint_min_step = n;
                      })
            .set_env("TARN_ARG_CHECKPOINT_MIN_SPACING_NT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"-cram", "--cache-ram"}, "N",
                      string_format("set the maximum cache size in MiB (default: %d, 0 for decision models, -1 - no "
                                    "limit, 0 - disable)" TARN_CACHE_INFO_LINK,
                                    params.cache_ram),
                      [](common_params & p, int32_t n) {
                          p.cache_ram = n;
                          // Records that the size was given explicitly. The number alone cannot
                          // show this, since a user may ask for exactly the default; the help text
                          // names a different default for decision models, so a given value has to
                          // be distinguishable from an untouched one.
                          p.cache_ram_set = true;
                      })
            .set_env("TARN_ARG_CACHE_RAM")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    add(common_option({"-kvu", "--kv-unified"}, {"-no-kvu", "--no-kv-unified"},
                      "use single unified KV buffer shared across all sequences (default: enabled if number of slots "
                      "is auto)",
                      [](common_params & p, bool v) { p.kv_unified = v; })
            .set_env("TARN_ARG_KV_UNIFIED")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_PERPLEXITY, COMMON_PROGRAM_BATCHED,
                           COMMON_PROGRAM_BATCHED_BENCH, COMMON_PROGRAM_PARALLEL, COMMON_PROGRAM_SPECULATIVE}));
    add(common_option({"--cache-idle-slots"}, {"--no-cache-idle-slots"},
                      "save idle slots to the prompt cache on new task, and clear them when using unified KV "
                      "(default: enabled, requires cache-ram)",
                      [](common_params & p, bool v) { p.cache_idle_slots = v; })
            .set_env("TARN_ARG_CACHE_IDLE_SLOTS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--context-shift"}, {"--no-context-shift"},
                      string_format("whether to use context shift on infinite text generation (default: %s)",
                                    enabled_text(params.ctx_shift)),
                      [](common_params & p, bool v) { p.ctx_shift = v; })
            .set_env("TARN_ARG_CONTEXT_SHIFT")
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_IMATRIX,
                           COMMON_PROGRAM_PERPLEXITY}));
    add(common_option({"--chunks"}, "N",
                      string_format("max number of chunks to process (default: %d, -1 = all)", params.n_chunks),
                      [](common_params & p, int32_t n) { p.n_chunks = n; })
            .set_programs({COMMON_PROGRAM_IMATRIX, COMMON_PROGRAM_PERPLEXITY, COMMON_PROGRAM_RETRIEVAL}));
    // The default is shown through tarn_flash_attn_type_name, since the field holds an enum value
    // and not text that could be printed directly.
    add(common_option({"-fa", "--flash-attn"}, "[on|off|auto]",
                      string_format("set Flash Attention use ('on', 'off', or 'auto', default: '%s')",
                                    tarn_flash_attn_type_name(params.flash_attn)),
                      [](common_params & p, const std::string & value) {
                          // The three accepted groups are the same as for --color, including "-1"
                          // as another spelling of "auto".
                          if (common_option_value_is_on(value)) {
                              p.flash_attn = TARN_FLASH_ATTN_TYPE_ENABLED;
                          } else if (common_option_value_is_off(value)) {
                              p.flash_attn = TARN_FLASH_ATTN_TYPE_DISABLED;
                          } else if (value == "auto" || value == "-1") {
                              // Automatic is kept as an enum value of its own, so the decision
                              // between on and off is not made while the options are handled.
                              p.flash_attn = TARN_FLASH_ATTN_TYPE_AUTO;
                          } else {
                              throw std::runtime_error(
                                  string_format("error: unknown value for --flash-attn: '%s'\n", value.c_str()));
                          }
                      })
            .set_env("TARN_ARG_FLASH_ATTN"));

    // ---- prompts, files and output switches ----
    add(common_option({"-p", "--prompt"}, "PROMPT", "prompt to start generation with",
                      [](common_params & p, const std::string & value) { p.prompt = value; })
            .set_excluded_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"-sys", "--system-prompt"}, "PROMPT", "system prompt to use with model (if applicable)",
                      [](common_params & p, const std::string & value) { p.system_prompt = value; })
            .set_programs(
                {COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_DIFFUSION, COMMON_PROGRAM_MTMD}));
    // The option is phrased positively while the field is negative, so the value is inverted
    // twice: in the help text, where no_perf == false is shown as enabled, and in the handler,
    // where --no-perf arrives as v == false and stores true.
    add(common_option({"--perf"}, {"--no-perf"},
                      string_format("whether to enable internal libtarn performance timings (default: %s)",
                                    bool_text(!params.no_perf)),
                      [](common_params & p, bool v) {
                          p.no_perf = !v;
                          // The sampling parameters carry their own copy of the switch. Both are
                          // written together; setting only one would leave timings on in one place
                          // and off in the other.
                          p.sampling.no_perf = !v;
                      })
            .set_env("TARN_ARG_PERF"));
    add(common_option({"--show-timings"}, {"--no-show-timings"},
                      string_format("whether to show timing information after each response (default: %s)",
                                    bool_text(params.show_timings)),
                      [](common_params & p, bool v) { p.show_timings = v; })
            .set_env("TARN_ARG_SHOW_TIMINGS")
            .set_programs({COMMON_PROGRAM_CLI}));
    add(common_option({"-f", "--file"}, "FNAME", "a file containing the prompt (default: none)",
                      [](common_params & p, const std::string & value) {
                          // The file is read before its name is recorded, so a read that throws
                          // leaves both fields unchanged. The content replaces any prompt set
                          // earlier, and since -p writes the same field, the later of the two
                          // options wins.
                          p.prompt = read_prompt_file(value);
                          p.prompt_file = value;
                      })
            .set_excluded_programs({COMMON_PROGRAM_SERVER}));
    // Uses the same reader as -f, so one final line break is dropped here too. The name of the
    // file is not kept, only its text.
    add(common_option({"-sysf", "--system-prompt-file"}, "FNAME", "a file containing the system prompt (default: none)",
                      [](common_params & p, const std::string & value) { p.system_prompt = read_prompt_file(value); })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_DIFFUSION}));
    add(common_option({"--in-file"}, "FNAME", "an input file (use comma-separated values to specify multiple files)",
                      [](common_params & p, const std::string & value) {
                          // Each name is opened only to find out early that it can be read; the
                          // stream closes at the end of its turn and nothing is read from it.
                          // Names are appended, so "a.txt,b.txt" adds two entries and a repeated
                          // --in-file adds to them. The first name that cannot be opened ends the
                          // loop with an exception.
                          for (const auto & name : common_option_split_list(value)) {
                              std::ifstream file(name);
                              if (!file) {
                                  throw std::runtime_error(
                                      string_format("error: failed to open file '%s'\n", name.c_str()));
                              }
                              p.in_files.push_back(name);
                          }
                      })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    add(common_option({"-bf", "--binary-file"}, "FNAME", "binary file containing the prompt (default: none)",
                      [](common_params & p, const std::string & value) {
                          // Binary mode stops the platform from translating line endings, so the
                          // prompt holds the bytes exactly as stored. Unlike -f, no final line
                          // break is removed.
                          std::ifstream file(value, std::ios::binary);
                          if (!file) {
                              throw std::runtime_error(
                                  string_format("error: failed to open file '%s'\n", value.c_str()));
                          }
                          p.prompt_file = value;
                          // istreambuf_iterator takes the raw characters, whereas istream_iterator
                          // would skip white space. The string keeps its own length, so zero bytes
                          // in the file are preserved. An empty file gives an empty prompt and is
                          // not an error.
                          p.prompt.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                          // The message goes to stderr so that it does not mix with what the
                          // program writes to stdout.
                          std::fprintf(stderr, "Read %zu bytes from binary file %s\n", p.prompt.size(), value.c_str());
                      })
            .set_excluded_programs({COMMON_PROGRAM_SERVER}));
    // Only the switch is stored and no prompt text is changed here, so it makes no difference to
    // this handler whether -e comes before or after -p or -f.
    add(common_option(
        {"-e", "--escape"}, {"--no-escape"},
        string_format("whether to process escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\) (default: %s)",
                      bool_text(params.escape)),
        [](common_params & p, bool v) { p.escape = v; }));
    add(common_option({"-ptc", "--print-token-count"}, "N",
                      string_format("print token count every N tokens (default: %d)", params.print_token_count),
                      [](common_params & p, int32_t n) { p.print_token_count = n; })
            .set_programs({COMMON_PROGRAM_COMPLETION}));
    add(common_option({"--prompt-cache"}, "FNAME", "file to cache prompt state for faster startup (default: none)",
                      [](common_params & p, const std::string & value) { p.prompt_cache = value; })
            .set_programs({COMMON_PROGRAM_COMPLETION}));
    // This row and --prompt-cache-ro set switches only. Neither names a file, which is the job of
    // --prompt-cache, and the three can be given in any order.
    add(common_option({"--prompt-cache-all"}, "if specified, saves user input and generations to cache as well\n",
                      [](common_params & p) { p.prompt_cache_all = true; })
            .set_programs({COMMON_PROGRAM_COMPLETION}));
    add(common_option({"--prompt-cache-ro"}, "if specified, uses the prompt cache but does not update it",
                      [](common_params & p) { p.prompt_cache_ro = true; })
            .set_programs({COMMON_PROGRAM_COMPLETION}));
    // Each use appends instead of replacing: "-r A -r B" leaves both strings in the list, in that
    // order, after whatever it already held.
    add(common_option({"-r", "--reverse-prompt"}, "PROMPT",
                      "halt generation at PROMPT, return control in interactive mode\n",
                      [](common_params & p, const std::string & value) { p.reverse_prompt.push_back(value); })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_SERVER}));
    add(common_option({"-sp", "--special"},
                      string_format("special tokens output enabled (default: %s)", bool_text(params.special)),
                      [](common_params & p) { p.special = true; })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_SERVER}));

    // ---- interactive completion program ----
    add(common_option({"-cnv", "--conversation"}, {"-no-cnv", "--no-conversation"},
                      "whether to run in conversation mode (default: auto, enabled if a chat template is available)",
                      [](common_params & p, bool v) { p.conversation_mode = v ? 1 : 0; })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_DIFFUSION}));
    add(common_option({"-st", "--single-turn"}, "run conversation for a single turn only, then exit when done",
                      [](common_params & p) { p.single_turn = true; })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    add(common_option({"-i", "--interactive"},
                      string_format("run in interactive mode (default: %s)", bool_text(params.interactive)),
                      [](common_params & p) { p.interactive = true; })
            .set_programs({COMMON_PROGRAM_COMPLETION}));
    // Sets interactive_first alone and leaves the interactive field as it is, so code that reads
    // these settings has to consider both.
    add(common_option({"-if", "--interactive-first"},
                      string_format("run in interactive mode and wait for input right away (default: %s)",
                                    bool_text(params.interactive_first)),
                      [](common_params & p) { p.interactive_first = true; })
            .set_programs({COMMON_PROGRAM_COMPLETION}));
    add(common_option({"-mli", "--multiline-input"},
                      "allows you to write or paste multiple lines without ending each "
                      "in '\\'",
                      [](common_params & p) { p.multiline_input = true; })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    add(common_option({"--in-prefix-bos"}, "prefix BOS to user inputs, preceding the `--in-prefix` string",
                      [](common_params & p) {
                          p.in_prefix_bos = true;
                          // Framing the user input by hand turns the chat template off.
                          // --in-prefix and --in-suffix do the same, and no row in this function
                          // switches it on again, so one of the three is enough, wherever it
                          // stands among the arguments.
                          p.use_chat_template = false;
                      })
            .set_programs({COMMON_PROGRAM_COMPLETION}));
    add(common_option({"--in-prefix"}, "STRING", "string to prefix user inputs with (default: empty)",
                      [](common_params & p, const std::string & value) {
                          p.in_prefix = value;
                          // The template is turned off because the option was given, not because
                          // of its content: even an empty STRING has this effect.
                          p.use_chat_template = false;
                      })
            .set_programs({COMMON_PROGRAM_COMPLETION}));
    add(common_option({"--in-suffix"}, "STRING", "string to suffix after user inputs with (default: empty)",
                      [](common_params & p, const std::string & value) {
                          p.in_suffix = value;
                          // Needed here as well, because a suffix can be given without a prefix
                          // and must then disable the template by itself.
                          p.use_chat_template = false;
                      })
            .set_programs({COMMON_PROGRAM_COMPLETION}));

    // ---- server start-up behaviour ----
    add(common_option(
            {"--warmup"}, {"--no-warmup"},
            string_format("whether to perform warmup with an empty run (default: %s)", enabled_text(params.warmup)),
            [](common_params & p, bool v) { p.warmup = v; })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_MTMD,
                           COMMON_PROGRAM_EMBEDDING, COMMON_PROGRAM_RETRIEVAL, COMMON_PROGRAM_PERPLEXITY,
                           COMMON_PROGRAM_DEBUG}));
    // A switch in one direction only: giving it selects Suffix/Prefix/Middle, and there is no
    // spelling that returns to Prefix/Suffix/Middle. The default shown comes from params, like the
    // other formatted help texts.
    add(common_option({"--spm-infill"},
                      string_format("use Suffix/Prefix/Middle pattern for infill (instead of Prefix/Suffix/Middle) as "
                                    "some models prefer this. (default: %s)",
                                    enabled_text(params.spm_infill)),
                      [](common_params & p) { p.spm_infill = true; })
            .set_programs({COMMON_PROGRAM_SERVER}));
}
