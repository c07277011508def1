// The rows of the option table, registered in table order. Each row formats its help from the
// current record (so per-program defaults show) and hands itself to the registrar.
#include "arg.h"

#include "build-info.h"
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// Fills a table of command-line options for Tarnkit's programs. Registration runs first: it builds
// help texts from the settings record as it stands at that moment and attaches a handler to each
// option, without running it. When a handler is called later, it gets a settings record and the
// already converted value, if the option takes one, and writes to that record. Most handlers just
// store the value; a few validate it and throw std::invalid_argument, or print something and end
// the process. An option may also name an environment variable and a list of programs it belongs
// to.
static const char * bool_text(bool v) { return v ? "true" : "false"; }
static const char * enabled_text(bool v) { return v ? "enabled" : "disabled"; }

// Discussion page of the sliding-window and checkpoint cache settings, linked from their help.
#define TARN_CACHE_INFO_LINK "[(more info)](https://tarnkit.org/discussions/sliding-window-cache)"

// Set ctx.program and the per-program defaults before calling this: the program decides which
// --parallel row is registered and how --model is described, and the defaults are copied into the
// help strings. The handlers capture nothing, so they stay valid after this function returns and
// may be run on a different record than ctx.params.
void common_options_register_rows(common_options_context & ctx, const std::string & sampler_chars,
                                  const std::string & sampler_names) {
    (void) sampler_chars;   // shown by the sampler-order rows
    (void) sampler_names;
    // Used for help texts only. A handler must write to its own argument p, never to this
    // reference, which is const and tied to the registration context.
    const common_params & params = ctx.params;
    // Takes the option by value and moves it on, so a row can be built as a temporary with its
    // chained setters. It holds ctx by reference and must not outlive this call.
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };

    // ---- information and scripts ----
    add(common_option({"-h", "--help", "--usage"}, "print usage and exit", [](common_params & p) {
            // Only a flag is set, so parsing goes on and the usage text can be printed afterwards,
            // unlike --version and --list-devices, which end the process inside their handlers.
            p.usage = true;
        }).set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD}));
    add(common_option({"--version"}, "show version and build info", [](common_params &) {
        // Goes to stderr, which leaves stdout empty for scripts. The exit below happens during
        // parsing, so arguments after this one are not handled and the caller's local objects are
        // not destroyed.
        common_print_build_info(tarn_version_string(), stderr);
        std::fflush(stderr);
        std::exit(0);
    }));
    add(common_option({"--completion-bash"}, "print source-able bash completion script for Tarnkit",
                      [](common_params & p) { p.completion = true; }));

    // ---- CPU threads ----
    add(common_option(
            {"-t", "--threads"}, "N",
            string_format("number of CPU threads to use during generation (default: %d)", params.cpu_params.n_threads),
            [](common_params & p, int32_t n) {
                p.cpu_params.n_threads = n;
                // Zero and negative counts ask for the hardware's own number. On a machine
                // reporting 16 hardware threads, -t 8 stores 8, while -t 0 and -t -1 both store
                // 16.
                if (n <= 0) {
                    p.cpu_params.n_threads = (int32_t) std::thread::hardware_concurrency();
                }
            })
            .set_env("TARN_ARG_THREADS"));

    // ---- context and caches ----
    add(common_option({"-c", "--ctx-size"}, "N",
                      string_format("size of the prompt context (default: %d, 0 = loaded from model)", params.n_ctx),
                      [](common_params & p, int32_t n) {
                          p.n_ctx = n;
                          // An explicit 0 is not the same as leaving the option out: it also sets
                          // fit_ctx to -1. Other values, such as -c 4096, change n_ctx alone.
                          if (n == 0) {
                              p.fit_ctx = -1;
                          }
                      })
            .set_env("TARN_ARG_CTX_SIZE"));
    // The handler records only the limit. Sizing the pool needs n_parallel and n_ctx too, and
    // those options may come later on the command line. By the help's formula, 4 slots with N =
    // 8192 share a pool of 32768.
    add(common_option({"--kv-unified-per-slot"}, "N",
                      "context limit per parallel slot (default: unset, behavior unchanged).\nwhen set without "
                      "-c/--ctx-size, the shared KV pool is sized to n_parallel*N",
                      [](common_params & p, int32_t n) { p.kv_unified_per_slot = n; })
            .set_env("TARN_ARG_KV_UNIFIED_PER_SLOT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The link is joined to the format string by literal concatenation, so the macro must remain a
    // plain string literal and must not contain a percent sign.
    add(common_option(
            {"--swa-full"},
            string_format("use full-size SWA cache (default: %s)\n" TARN_CACHE_INFO_LINK, bool_text(params.swa_full)),
            [](common_params & p) { p.swa_full = true; })
            .set_env("TARN_ARG_SWA_FULL"));
    // One row covers both spellings: the first list turns the setting on, the second turns it off,
    // and the handler stores the bool it is given. The default is described in words because it
    // depends on how the slot count was chosen.
    add(common_option({"-kvu", "--kv-unified"}, {"-no-kvu", "--no-kv-unified"},
                      "use single unified KV buffer shared across all sequences (default: enabled if number of slots "
                      "is auto)",
                      [](common_params & p, bool v) { p.kv_unified = v; })
            .set_env("TARN_ARG_KV_UNIFIED")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_PERPLEXITY, COMMON_PROGRAM_BATCHED,
                           COMMON_PROGRAM_BATCHED_BENCH, COMMON_PROGRAM_PARALLEL, COMMON_PROGRAM_SPECULATIVE}));

    // ---- parallel sequences: the server counts slots and refuses 0 ----
    if (ctx.program == COMMON_PROGRAM_SERVER) {
        // Both branches register the same names and the same environment variable, so exactly one
        // of them may run for a program.
        add(common_option({"-np", "--parallel"}, "N",
                          string_format("number of server slots (default: %d, -1 = auto)", params.n_parallel),
                          [](common_params & p, int32_t n) {
                              // Only 0 is refused, since -1 must get through as the automatic
                              // choice. The throw comes before the assignment, so a refused value
                              // leaves the earlier count in place.
                              if (n == 0) {
                                  throw std::invalid_argument("error: invalid value for n_parallel\n");
                              }
                              p.n_parallel = n;
                          })
                .set_env("TARN_ARG_N_PARALLEL")
                .set_programs({COMMON_PROGRAM_SERVER}));
    } else {
        // For the other programs the number is a plain count of sequences, with no automatic value
        // offered in the help and no check in the handler.
        add(common_option({"-np", "--parallel"}, "N",
                          string_format("number of parallel sequences to decode (default: %d)", params.n_parallel),
                          [](common_params & p, int32_t n) { p.n_parallel = n; })
                .set_env("TARN_ARG_N_PARALLEL"));
    }

    // ---- devices ----
    add(common_option({"--list-devices"}, "print list of available devices and exit", [](common_params &) {
        // The list goes to stdout as the requested result, and the process ends here with status
        // 0, before the remaining arguments are handled.
        common_print_device_list();
        std::fflush(stdout);
        std::exit(0);
    }));

    // ---- model sources and names ----
    add(common_option({"-a", "--alias"}, "STRING", "set model name aliases, comma-separated (to be used by API)",
                      [](common_params & p, const std::string & value) {
                          // Names are added to those already present, so repeating -a extends the
                          // collection. With "big, small,," the pieces are trimmed and the empty
                          // ones dropped, which leaves "big" and "small".
                          for (const auto & piece : string_split_char(value, ',')) {
                              const std::string name = string_trim_space(piece);
                              if (!name.empty()) {
                                  p.alias.insert(name);
                              }
                          }
                      })
            .set_env("TARN_ARG_ALIAS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The handler stores just the path, and a repeated -m replaces the earlier one. The URL,
    // Docker and Hugging Face options write to other fields of the same model record, so giving
    // several of them does not overwrite any.
    add(common_option({"-m", "--model"}, "FNAME",
                      ctx.program == COMMON_PROGRAM_EXPORT_LORA ? "model path from which to load base model"
                                                                : "model path to load",
                      [](common_params & p, const std::string & value) { p.model.path = value; })
            .set_env("TARN_ARG_MODEL")
            .set_programs(
                {COMMON_PROGRAM_COMMON, COMMON_PROGRAM_EXPORT_LORA, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    add(common_option({"-mu", "--model-url"}, "MODEL_URL", "model download url (default: unused)",
                      [](common_params & p, const std::string & value) { p.model.url = value; })
            .set_env("TARN_ARG_MODEL_URL")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    add(common_option({"-dr", "--docker-repo"}, "[<repo>/]<model>[:quant]",
                      "Docker Hub model repository. repo is optional, default to ai/. quant is optional, default to "
                      ":latest.\nexample: gemma3\n(default: unused)",
                      [](common_params & p, const std::string & value) { p.model.docker_repo = value; })
            .set_env("TARN_ARG_DOCKER_REPO")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    // The string is stored whole, with any quant suffix still attached. No download starts during
    // parsing, which lets a later --no-mmproj still take effect.
    add(common_option({"-hf", "-hfr", "--hf-repo"}, "<user>/<model>[:quant]",
                      "Hugging Face model repository; quant is optional, case-insensitive, default to Q4_K_M, or falls "
                      "back to the first file in the repo if Q4_K_M doesn't exist.\nmmproj is also downloaded "
                      "automatically if available. to disable, add --no-mmproj\nexample: "
                      "nabla-org/GLM-4.7-Flash-NABF:Q4_K_M\n(default: unused)",
                      [](common_params & p, const std::string & value) { p.model.hf_repo = value; })
            .set_env("TARN_ARG_HF_REPO")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));

    // ---- server ----
    add(common_option({"--host"}, "HOST",
                      string_format("IP addresses to listen on, comma-separated, or UNIX socket paths ending in .sock; "
                                    "with multiple TCP addresses, :: binds IPv6 only; overlapping addresses result in "
                                    "undefined behavior (default: %s)",
                                    params.hosts.empty() ? "" : params.hosts.front().c_str()),
                      [](common_params & p, const std::string & value) {
                          p.hosts.clear();
                          for (const auto & piece : common_option_split_list(value)) {
                              const std::string host = string_trim_space(piece);
                              if (!host.empty()) {
                                  p.hosts.push_back(host);
                              }
                          }
                          // Input made only of commas or blanks yields no host. It is rejected
                          // here, so a successful return guarantees at least one entry.
                          if (p.hosts.empty()) {
                              throw std::invalid_argument("--host requires at least one address");
                          }
                      })
            .set_env("TARN_ARG_HOST")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--port"}, "PORT", string_format("port to listen (default: %d)", params.port),
                      [](common_params & p, int32_t n) { p.port = n; })
            .set_env("TARN_ARG_PORT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--connect"},
                      string_format("(experimental) open a peer-to-peer tunnel for server using tarn-connect "
                                    "(default: %s)",
                                    bool_text(params.connect)),
                      [](common_params & p) { p.connect = true; })
            .set_env("TARN_ARG_CONNECT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--connect-code"}, "CODE",
                      "manually specify a 40-character code for --connect (default: generate a new one for each run)",
                      [](common_params & p, const std::string & value) {
                          // Works on a copy because the error message quotes the code as the user
                          // typed it.
                          std::string code = value;
                          string_replace_each(code, "-", "");
                          string_replace_each(code, " ", "");
                          // The length counts after separators are removed, so a code may be typed
                          // in groups: eight groups of five joined by dashes have 47 characters
                          // and shrink to 40. Only the length is checked, not which characters are
                          // used.
                          if (code.size() != 40) {
                              throw std::invalid_argument(string_format(
                                  "error: invalid connect code '%s', must be 40 characters\n", value.c_str()));
                          }
                          // Stores the form without separators. It does not switch the tunnel on;
                          // that takes --connect as well.
                          p.connect_code = code;
                      })
            .set_env("TARN_ARG_CONNECT_CODE")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--embedding", "--embeddings"},
                      string_format("restrict to only support embedding use case; use only with dedicated embedding "
                                    "models (default: %s)",
                                    enabled_text(params.embedding)),
                      [](common_params & p) { p.embedding = true; })
            .set_env("TARN_ARG_EMBEDDINGS")
            .set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_DEBUG}));
}
