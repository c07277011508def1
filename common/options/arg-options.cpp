// The rows of the option table, registered in table order. Each row formats its help from the
// current record (so per-program defaults show) and hands itself to the registrar. The general,
// sampling, model and device groups come first from their own files; the chat-template rows are
// registered from theirs at their places among the server rows.
#include "arg-options.h"

#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

// Comma-separated names, each trimmed; empty pieces are skipped and a set keeps each name once.
static void insert_names(std::set<std::string> & names, const std::string & value) {
    // Repeating the option adds to the set instead of replacing it, and std::set iterates in
    // sorted order, so the order typed is lost: "b, a,,b" followed by "c" leaves a, b, c.
    for (const auto & piece : string_split_char(value, ',')) {
        const std::string name = string_trim_space(piece);
        // The test comes after trimming, so a piece made only of spaces, as in "x, ,y", is dropped
        // just like the empty piece in "x,,y". A value of nothing but commas and spaces inserts
        // nothing and raises no error here.
        if (!name.empty()) {
            names.insert(name);
        }
    }
}

// New numbers go behind whatever the list already holds, so a repeated option extends it:
// "128,256" and then "512" gives 128, 256, 512. Entries the record held before parsing stay in
// front too, because nothing clears the list.
static void append_ints(std::vector<int32_t> & out, const std::string & value) {
    for (const int32_t n : common_option_int_list(value, ',')) {
        out.push_back(n);
    }
}

// A directory option stores the value, requires an existing directory and ends the stored path
// with a separator so that file names can be appended.
static void set_directory(std::string & field, const std::string & value) {
    // This assignment replaces the earlier path, so when the option is given twice the last
    // directory counts.
    field = value;
    // A missing path, an empty value or a plain file gives false here and is refused below. This
    // overload of is_directory takes no error code, so a failure to query the path, such as a
    // denied parent directory, arrives as std::filesystem::filesystem_error and not as the
    // invalid_argument thrown here.
    if (!std::filesystem::is_directory(std::filesystem::path(field))) {
        throw std::invalid_argument("not a directory: " + value);
    }
    // back() is undefined on an empty string, hence the emptiness test first. "/data/slots"
    // becomes "/data/slots/", while "/data/slots/" stays as it is, so appending "a.bin" gives
    // "/data/slots/a.bin" in both cases. Only a forward slash counts as already terminated.
    if (!field.empty() && field.back() != '/') {
        field += '/';
    }
}

// ctx.program and the defaults in ctx.params must be settled before this call: the help strings
// are formatted during it, and a default changed afterwards would not show in them. The handlers
// are merely stored here; they write to whatever record they are later given, not to the one the
// help was read from. Moving a row or a group call moves it in the table.
void common_options_register_rows(common_options_context & ctx, const std::string & sampler_chars,
                                  const std::string & sampler_names) {
    // A reference and not a copy, used for help text only. Handlers must not capture it: they
    // receive the record to change as their first argument, and none of those in this function
    // captures anything.
    const common_params & params = ctx.params;
    // The row is taken by value and moved on, so the chained set_env and set_programs calls have
    // finished before the registrar sees it. The handler's signature tells the kinds of row apart:
    // record alone for a plain flag, record and bool for a pair of on and off names, record and
    // int32_t for a whole number, record and string for raw text that the handler interprets
    // itself.
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };

    // ---- rows of the general, sampling, model and device groups ----
    common_options_register_general(ctx);
    // The two sampler strings are not used by any row below; they pass straight through to the
    // sampling group.
    common_options_register_sampling(ctx, sampler_chars, sampler_names);
    common_options_register_model(ctx);
    common_options_register_devices(ctx);

    // ---- model sources and names ----
    add(common_option({"-a", "--alias"}, "STRING", "set model name aliases, comma-separated (to be used by API)",
                      [](common_params & p, const std::string & value) { insert_names(p.alias, value); })
            .set_env("TARN_ARG_ALIAS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Tags follow the same splitting as aliases but go to a set of their own, so the same word can
    // be both an alias and a tag.
    add(common_option({"--tags"}, "STRING", "set model tags, comma-separated (informational, not used for routing)",
                      [](common_params & p, const std::string & value) { insert_names(p.tags, value); })
            .set_env("TARN_ARG_TAGS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The help wording is picked once, at registration, from ctx.program. The handler is the same
    // in either case and only records the path; a missing file is not noticed at this point. The
    // last value given wins.
    add(common_option({"-m", "--model"}, "FNAME",
                      ctx.program == COMMON_PROGRAM_EXPORT_LORA ? "model path from which to load base model"
                                                                : "model path to load",
                      [](common_params & p, const std::string & value) { p.model.path = value; })
            .set_env("TARN_ARG_MODEL")
            .set_programs(
                {COMMON_PROGRAM_COMMON, COMMON_PROGRAM_EXPORT_LORA, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    // Shards accumulate in the order given, across commas and across repeats: "--shard
    // a.nabf,b.nabf --ple c.nabf" leaves three paths. Unlike its neighbours the row has no
    // set_programs call, so it names no particular programs.
    add(common_option({"--ple", "--shard"}, "FNAME,...",
                      "extra NABF shards for the model, comma separated; may be given more than once\npaths may live "
                      "anywhere, including on different drives; --ple is an alias for --shard",
                      [](common_params & p, const std::string & value) {
                          for (const auto & piece : common_option_split_list(value)) {
                              p.model.shard_paths.push_back(piece);
                          }
                      })
            .set_env("TARN_ARG_SHARD"));
    // Path, URL, Docker repository and Hugging Face repository each have their own field in
    // p.model. Giving one does not clear another, so the choice between several sources has to be
    // made by the code that reads p.model.
    add(common_option({"-mu", "--model-url"}, "MODEL_URL", "model download url (default: unused)",
                      [](common_params & p, const std::string & value) { p.model.url = value; })
            .set_env("TARN_ARG_MODEL_URL")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    // The value is kept whole, with the optional repository prefix and the quant suffix still in
    // it. The ai/ and :latest defaults named in the help are not filled in by the handler, so a
    // plain "gemma3" is stored as "gemma3".
    add(common_option({"-dr", "--docker-repo"}, "[<repo>/]<model>[:quant]",
                      "Docker Hub model repository. repo is optional, default to ai/. quant is optional, default to "
                      ":latest.\nexample: gemma3\n(default: unused)",
                      [](common_params & p, const std::string & value) { p.model.docker_repo = value; })
            .set_env("TARN_ARG_DOCKER_REPO")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    // As with the Docker row, the text is stored unsplit: "user/model:Q4_K_M" stays one string.
    // Readers of hf_repo must separate the quant and apply the fallback described in the help.
    add(common_option({"-hf", "-hfr", "--hf-repo"}, "<user>/<model>[:quant]",
                      "Hugging Face model repository; quant is optional, case-insensitive, default to Q4_K_M, or falls "
                      "back to the first file in the repo if Q4_K_M doesn't exist.\nmmproj is also downloaded "
                      "automatically if available. to disable, add --no-mmproj\nexample: "
                      "nabla-org/GLM-4.7-Flash-NABF:Q4_K_M\n(default: unused)",
                      [](common_params & p, const std::string & value) { p.model.hf_repo = value; })
            .set_env("TARN_ARG_HF_REPO")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    // The file name has its own field instead of being merged into hf_repo, so --hf-file and
    // --hf-repo can come in either order without one undoing the other.
    add(common_option({"-hff", "--hf-file"}, "FILE",
                      "Hugging Face model file. If specified, it will override the quant in --hf-repo (default: "
                      "unused)",
                      [](common_params & p, const std::string & value) { p.model.hf_file = value; })
            .set_env("TARN_ARG_HF_FILE")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));
    // The variable is the HF_TOKEN that Hugging Face's own tools read, not a TARN_ARG_ name, so an
    // existing login setup carries over. The help is fixed text on purpose to keep in mind when
    // editing: formatting the current field into it, as other rows do, would print the token.
    add(common_option({"-hft", "--hf-token"}, "TOKEN",
                      "Hugging Face access token (default: value from HF_TOKEN environment variable)",
                      [](common_params & p, const std::string & value) { p.hf_token = value; })
            .set_env("HF_TOKEN")
            .set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD, COMMON_PROGRAM_TOKENIZE}));

    // ---- companion files of a download ----
    add(common_option({"--mtp"}, "also download the multi-token prediction (MTP) head, if available (default: unused)",
                      [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_MTP); })
            .set_programs({COMMON_PROGRAM_DOWNLOAD}));
    // Like --mtp and --eagle3, this appends to speculative.types instead of assigning, so the
    // flags combine: --mtp --dflash leaves two entries in that order. Giving one flag twice adds
    // its entry twice, so readers should not expect unique entries.
    add(common_option({"--dflash"}, "also download the DFlash sidecar, if available (default: unused)",
                      [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH); })
            .set_programs({COMMON_PROGRAM_DOWNLOAD}));
    add(common_option({"--eagle3"}, "also download the Eagle3 sidecar, if available (default: unused)",
                      [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3); })
            .set_programs({COMMON_PROGRAM_DOWNLOAD}));

    // ---- retrieval and passkey ----
    add(common_option({"--context-file"}, "FNAME",
                      "file to load context from (use comma-separated values to specify multiple files)",
                      [](common_params & p, const std::string & value) {
                          // Names accumulate over repeats. They are checked one by one, so with
                          // "a.txt,b.txt" and b.txt missing, a.txt is already in the list when the
                          // error is thrown.
                          for (const auto & name : common_option_split_list(value)) {
                              // Opening the file serves only as an early check that it can be
                              // read. Nothing is read from it, and the stream closes at the end of
                              // this iteration; the name alone is kept, and the file must be
                              // opened again later for its text.
                              std::ifstream file(name, std::ios::binary);
                              if (!file) {
                                  // The message names the piece that failed and not the whole
                                  // option value, which tells the user which entry of a
                                  // comma-separated list to correct.
                                  throw std::runtime_error(
                                      string_format("error: failed to open file '%s'\n", name.c_str()));
                              }
                              p.context_files.push_back(name);
                          }
                      })
            .set_programs({COMMON_PROGRAM_RETRIEVAL}));
    // Handlers that take an int32_t receive a number already converted from text, so they deal
    // with meaning and range only. This one sets no range of its own.
    add(common_option({"--chunk-size"}, "N",
                      string_format("minimum length of embedded text chunks (default: %d)", params.chunk_size),
                      [](common_params & p, int32_t n) { p.chunk_size = n; })
            .set_programs({COMMON_PROGRAM_RETRIEVAL}));
    // The separator is stored exactly as received. If a shell passes a backslash and an n as two
    // characters, the handler keeps both and does not turn them into a line break.
    add(common_option({"--chunk-separator"}, "STRING",
                      string_format("separator between chunks (default: '%s')", params.chunk_separator.c_str()),
                      [](common_params & p, const std::string & value) { p.chunk_separator = value; })
            .set_programs({COMMON_PROGRAM_RETRIEVAL}));
    // The same field serves two programs, passkey and parallel. A change to its meaning or default
    // must suit both.
    add(common_option({"--junk"}, "N",
                      string_format("number of times to repeat the junk text (default: %d)", params.junk),
                      [](common_params & p, int32_t n) { p.junk = n; })
            .set_programs({COMMON_PROGRAM_PASSKEY, COMMON_PROGRAM_PARALLEL}));
    add(common_option({"--pos"}, "N",
                      string_format("position of the passkey in the junk text (default: %d)", params.pos),
                      [](common_params & p, int32_t n) { p.pos = n; })
            .set_programs({COMMON_PROGRAM_PASSKEY}));

    // ---- output files and importance matrices ----
    add(common_option({"-o", "--output", "--output-file"}, "FNAME",
                      string_format("output file (default: '%s')", params.output.c_str()),
                      [](common_params & p, const std::string & value) { p.output = value; })
            .set_programs({COMMON_PROGRAM_IMATRIX, COMMON_PROGRAM_CVECTOR_GENERATOR, COMMON_PROGRAM_EXPORT_LORA,
                           COMMON_PROGRAM_TTS, COMMON_PROGRAM_FINETUNE, COMMON_PROGRAM_RESULTS, COMMON_PROGRAM_NO_MODEL,
                           COMMON_PROGRAM_CLI}));
    // This interval and that of --save-frequency are independent fields: one governs rewriting the
    // output, the other keeping extra copies. Setting one leaves the other at its default.
    add(common_option({"-ofreq", "--output-frequency"}, "N",
                      string_format("output the imatrix every N iterations (default: %d)", params.output_frequency),
                      [](common_params & p, int32_t n) { p.output_frequency = n; })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    // The format is held as a signed number, and the help treats everything below 1 as nabf. A
    // record that starts at 0 and one set to -1 therefore both show "nabf", while 1 shows "dat".
    // The batched benchmark registers an option of the same name with other values; the program
    // lists of the two rows do not overlap.
    add(common_option(
            {"--output-format"}, "{nabf,dat}",
            string_format("output format for imatrix file (default: %s)", params.output_format < 1 ? "nabf" : "dat"),
            [](common_params & p, const std::string & value) {
                // The comparison is exact, so "NABF" or "dat " with a trailing space falls through
                // to the error instead of silently picking a default.
                if (value == "nabf") {
                    // Choosing nabf by name writes -1 and not 0, which keeps an explicit choice
                    // distinguishable from a field still at 0.
                    p.output_format = -1;
                } else if (value == "dat") {
                    p.output_format = 1;
                } else {
                    throw std::invalid_argument("invalid output format");
                }
            })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    add(common_option({"--save-frequency"}, "N",
                      string_format("save an imatrix copy every N iterations (default: %d)", params.save_frequency),
                      [](common_params & p, int32_t n) { p.save_frequency = n; })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    // A plain flag like this can switch the setting on but has no name for switching it off. If
    // its default ever became true, the row would need an off name, as --ppl has, for users to be
    // able to disable it.
    add(common_option(
            {"--process-output"},
            string_format("collect data for the output tensor (default: %s)", bool_text(params.process_output)),
            [](common_params & p) { p.process_output = true; })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    add(common_option({"--nextn"},
                      string_format("collect data for MTP/NextN layers (default: %s)", bool_text(params.nextn)),
                      [](common_params & p) { p.nextn = true; })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    // One handler serves both names: v is true for --ppl and false for --no-ppl. Since it assigns
    // v either way, the help can show either default and the user can still reach the other state.
    add(common_option({"--ppl"}, {"--no-ppl"},
                      string_format("whether to compute perplexity (default: %s)", bool_text(params.ppl)),
                      [](common_params & p, bool v) { p.ppl = v; })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    add(common_option({"--chunk", "--from-chunk"}, "N",
                      string_format("start processing the input from chunk N (default: %d)", params.from_chunk),
                      [](common_params & p, int32_t n) { p.from_chunk = n; })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    // The handler only raises the flag. The exit promised in the help is left to the program that
    // reads show_statistics, so options after this one are not cut off by the handler.
    add(common_option(
            {"--show-statistics"},
            string_format("show imatrix statistics and then exit (default: %s)", bool_text(params.show_statistics)),
            [](common_params & p) { p.show_statistics = true; })
            .set_programs({COMMON_PROGRAM_IMATRIX}));
    // This row and --no-parse-special write the same field in opposite directions for different
    // programs: here the imatrix tool opts in, there the tokenizer opts out.
    add(common_option(
            {"--parse-special"},
            string_format("parse special tokens (chat, tool, etc) (default: %s)", bool_text(params.parse_special)),
            [](common_params & p) { p.parse_special = true; })
            .set_programs({COMMON_PROGRAM_IMATRIX}));

    // ---- tokenizer ----
    add(common_option({"--ids"},
                      string_format("only print the token IDs, in a Python-parseable list form like [1, 2, 3] "
                                    "(default: %s)",
                                    bool_text(params.ids)),
                      [](common_params & p) { p.ids = true; })
            .set_programs({COMMON_PROGRAM_TOKENIZE}));
    add(common_option({"--stdin"},
                      string_format("read the prompt from stdin (takes precedence over -f/--file and -p/--prompt) "
                                    "(default: %s)",
                                    bool_text(params.stdin)),
                      [](common_params & p) { p.stdin = true; })
            .set_programs({COMMON_PROGRAM_TOKENIZE}));
    add(common_option({"--no-bos"},
                      string_format("do not add a BOS token to the prompt, even if the model normally uses one "
                                    "(default: %s)",
                                    bool_text(params.no_bos)),
                      [](common_params & p) { p.no_bos = true; })
            .set_programs({COMMON_PROGRAM_TOKENIZE}));
    // The option is phrased as a negative while the field is positive, so the help negates the
    // field. With parse_special at true, the default shown for --no-parse-special is that of
    // false; dropping the negation would tell the user the opposite of what happens.
    add(common_option({"--no-parse-special"},
                      string_format("do not parse special tokens (chat, tool, etc) (default: %s)",
                                    bool_text(!params.parse_special)),
                      [](common_params & p) { p.parse_special = false; })
            .set_programs({COMMON_PROGRAM_TOKENIZE}));
    add(common_option({"--show-count"},
                      string_format("print the total number of tokens (default: %s)", bool_text(params.show_count)),
                      [](common_params & p) { p.show_count = true; })
            .set_programs({COMMON_PROGRAM_TOKENIZE}));

    // ---- batched benchmark ----
    add(common_option(
            {"-pps"},
            string_format("is the prompt shared across parallel sequences (default: %s)", bool_text(params.pps)),
            [](common_params & p) { p.pps = true; })
            .set_programs({COMMON_PROGRAM_BATCHED_BENCH, COMMON_PROGRAM_PARALLEL}));
    // Like -pps, this flag is shared by the batched benchmark and the parallel program, and the
    // two are separate booleans that can be combined freely.
    add(common_option({"-tgs"},
                      string_format("is the text generation separated across the different sequences (default: %s)",
                                    bool_text(params.tgs)),
                      [](common_params & p) { p.tgs = true; })
            .set_programs({COMMON_PROGRAM_BATCHED_BENCH, COMMON_PROGRAM_PARALLEL}));
    // -npp, -ntg and -npl fill three separate lists through append_ints. Nothing here ties their
    // lengths together: "-npp 128,256 -ntg 32" leaves two entries in one list and one in the
    // other.
    add(common_option({"-npp"}, "n0,n1,...", "number of prompt tokens",
                      [](common_params & p, const std::string & value) { append_ints(p.n_pp, value); })
            .set_programs({COMMON_PROGRAM_BATCHED_BENCH}));
    add(common_option({"-ntg"}, "n0,n1,...", "number of text generation tokens",
                      [](common_params & p, const std::string & value) { append_ints(p.n_tg, value); })
            .set_programs({COMMON_PROGRAM_BATCHED_BENCH}));
    add(common_option({"-npl"}, "n0,n1,...", "number of parallel prompts",
                      [](common_params & p, const std::string & value) { append_ints(p.n_pl, value); })
            .set_programs({COMMON_PROGRAM_BATCHED_BENCH}));

    // ---- embeddings ----
    add(common_option({"--embd-normalize"}, "N",
                      string_format("normalisation for embeddings (default: %d) (-1=none, 0=max absolute int16, "
                                    "1=taxicab, 2=euclidean, >2=p-norm)",
                                    params.embd_normalize),
                      [](common_params & p, int32_t n) { p.embd_normalize = n; })
            .set_programs({COMMON_PROGRAM_EMBEDDING, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_DEBUG}));
    // The name is stored as typed and not compared with the list in the help, unlike
    // --output-format. An empty value is meaningful and selects the default style, so a check
    // added here must let it through.
    add(common_option({"--embd-output-format"}, "FORMAT",
                      "empty = default, \"array\" = [[],[]...], \"json\" = openai style, \"json+\" = same \"json\" + "
                      "cosine similarity matrix, \"raw\" = plain whitespace-delimited output (one embedding per line)",
                      [](common_params & p, const std::string & value) { p.embd_output_format = value; })
            .set_programs({COMMON_PROGRAM_EMBEDDING}));
    // The backslash is doubled in the source so that the help shows the two characters \n and not
    // an actual line break. The tab in the --cls-separator help is written the same way.
    add(common_option({"--embd-separator"}, "STRING", "separator of embeddings (default \\n) for example \"<#sep#>\"",
                      [](common_params & p, const std::string & value) { p.embd_separator = value; })
            .set_programs({COMMON_PROGRAM_EMBEDDING}));
    add(common_option({"--cls-separator"}, "STRING",
                      "separator of classification sequences (default \\t) for example \"<#seq#>\"",
                      [](common_params & p, const std::string & value) { p.cls_separator = value; })
            .set_programs({COMMON_PROGRAM_EMBEDDING}));

    // ---- server: listeners, static files and CORS ----
    add(common_option({"--host"}, "HOST",
                      string_format("IP addresses to listen on, comma-separated, or UNIX socket paths ending in .sock; "
                                    "with multiple TCP addresses, :: binds IPv6 only; overlapping addresses result in "
                                    "undefined behavior (default: %s)",
                                    params.hosts.empty() ? "" : params.hosts.front().c_str()),
                      [](common_params & p, const std::string & value) {
                          // The list starts out with the default address, and that has to go
                          // before the user's addresses are added, or the server would be asked to
                          // listen on both. It also makes a second --host replace the first
                          // instead of extending it.
                          p.hosts.clear();
                          for (const auto & piece : common_option_split_list(value)) {
                              const std::string host = string_trim_space(piece);
                              if (!host.empty()) {
                                  p.hosts.push_back(host);
                              }
                          }
                          // A value such as "," or " " leaves nothing after the clear and the
                          // trimming. Refusing it here avoids going on with an empty address list,
                          // since the former default is already gone.
                          if (p.hosts.empty()) {
                              throw std::invalid_argument("--host requires at least one address");
                          }
                      })
            .set_env("TARN_ARG_HOST")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The number is stored without a range check of its own, so whether it can be bound shows only
    // when the server opens its socket.
    add(common_option({"--port"}, "PORT", string_format("port to listen (default: %d)", params.port),
                      [](common_params & p, int32_t n) { p.port = n; })
            .set_env("TARN_ARG_PORT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--reuse-port"},
                      string_format("allow multiple sockets to bind to the same port (default: %s)",
                                    enabled_text(params.reuse_port)),
                      [](common_params & p) { p.reuse_port = true; })
            .set_env("TARN_ARG_REUSE_PORT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Unlike the slot and media directories below, this path does not pass through set_directory.
    // It is not required to exist here, and no trailing separator is added, so code that joins
    // file names to it must supply one.
    add(common_option({"--path"}, "PATH",
                      string_format("path to serve static files from (default: %s)", params.path.c_str()),
                      [](common_params & p, const std::string & value) { p.path = value; })
            .set_env("TARN_ARG_STATIC_PATH")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--cors-origins"}, "ORIGINS",
                      string_format("comma-separated list of allowed origins for CORS (default: %s)\nif set to "
                                    "special value 'localhost', only allow same-origin requests (e.g. the built-in UI)",
                                    params.cors_origins.c_str()),
                      [](common_params & p, const std::string & value) {
                          // The list stays one comma-separated string, as do the methods and
                          // headers below; the handler does not split or trim it.
                          p.cors_origins = value;
                          // Records that the user chose the origins, which the value alone cannot
                          // tell: someone may type exactly the default. Several options below
                          // announce that they limit the origins to localhost by default, and this
                          // flag is what lets an explicit choice be told from an untouched
                          // default. It must be set together with the value.
                          p.cors_origins_set = true;
                      })
            .set_env("TARN_ARG_CORS_ORIGINS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--cors-methods"}, "METHODS",
                      string_format("comma-separated list of allowed methods for CORS (default: %s)",
                                    params.cors_methods.c_str()),
                      [](common_params & p, const std::string & value) { p.cors_methods = value; })
            .set_env("TARN_ARG_CORS_METHODS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--cors-headers"}, "HEADERS",
                      string_format("comma-separated list of allowed headers for CORS (default: %s)",
                                    params.cors_headers.c_str()),
                      [](common_params & p, const std::string & value) { p.cors_headers = value; })
            .set_env("TARN_ARG_CORS_HEADERS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Off by default: with the "*" origins, credentials would be allowed for any site.
    add(common_option({"--cors-credentials"}, {"--no-cors-credentials"},
                      string_format("whether to allow credentials for CORS (default: %s)\nnote: credentials are only "
                                    "allowed for origins listed in --cors-origins; the Origin header is never echoed "
                                    "back with credentials when --cors-origins is * (default)",
                                    enabled_text(params.cors_credentials)),
                      [](common_params & p, bool v) { p.cors_credentials = v; })
            .set_env("TARN_ARG_CORS_CREDENTIALS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The split list is assigned, so a second --allowed-hosts replaces the first, whereas
    // --api-key adds to its list. The loopback names and --host addresses mentioned in the help
    // are not inserted here; an empty list means no extra names, not that no host is accepted.
    add(common_option(
            {"--allowed-hosts"}, "HOST1,HOST2,...",
            "comma-separated names (or name:port) that also name this server in the Host header of the "
            "routes that run programs, touch files or reach other hosts (tools, MCP and CORS proxies, "
            "slot files, model downloads); loopback names and addresses and the --host addresses always "
            "do, whatever --cors-origins says (default: none)",
            [](common_params & p, const std::string & value) { p.allowed_hosts = common_option_split_list(value); })
            .set_env("TARN_ARG_ALLOWED_HOSTS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Leaving off the trailing slash is up to the user: the handler neither strips nor rejects
    // one. "/tarn" is the expected form, and "/tarn/" would be stored with its slash.
    add(common_option({"--api-prefix"}, "PREFIX",
                      string_format("prefix path the server serves from, without the trailing slash (default: %s)",
                                    params.api_prefix.c_str()),
                      [](common_params & p, const std::string & value) { p.api_prefix = value; })
            .set_env("TARN_ARG_API_PREFIX")
            .set_programs({COMMON_PROGRAM_SERVER}));

    // ---- server: chat UI, tools and MCP ----
    add(common_option({"--ui-config", "--webui-config"}, "JSON",
                      "JSON that provides default UI settings (overrides UI defaults)",
                      [](common_params & p, const std::string & value) { p.ui_config = value; })
            .set_env("TARN_ARG_UI_CONFIG")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The file's text goes into the same ui_config field that --ui-config fills directly, so the
    // two are alternatives and whichever handler runs last wins. The file is read while the option
    // is handled, so later edits to it have no effect, and the JSON is not parsed here.
    add(common_option(
            {"--ui-config-file", "--webui-config-file"}, "PATH",
            "JSON file that provides default UI settings (overrides UI defaults)",
            [](common_params & p, const std::string & value) { p.ui_config = common_option_read_file(value); })
            .set_env("TARN_ARG_UI_CONFIG_FILE")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The default in this help is fixed text, as in the other rows that open up tools or proxies,
    // so it does not follow ui_mcp_proxy. The two have to be changed together. The handler leaves
    // cors_origins alone; the limit named in the note is applied by whoever reads the flag.
    add(common_option({"--ui-mcp-proxy", "--webui-mcp-proxy"}, {"--no-ui-mcp-proxy", "--no-webui-mcp-proxy"},
                      "experimental: whether to enable MCP CORS proxy, for Tarn Chat to reach public MCP servers "
                      "without CORS headers; local and private addresses are refused unless "
                      "--ui-mcp-proxy-allow-private-urls is set - do not enable in untrusted environments (default: "
                      "disabled)\nnote: for security reasons, this will limit --cors-origins to localhost by default",
                      [](common_params & p, bool v) { p.ui_mcp_proxy = v; })
            .set_env("TARN_ARG_UI_MCP_PROXY")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // This flag does not turn the proxy on. It is kept apart from ui_mcp_proxy so that reaching
    // private addresses takes a second, deliberate choice.
    add(common_option({"--ui-mcp-proxy-allow-private-urls"},
                      "allow the MCP CORS proxy to reach local or private addresses (e.g. MCP servers on localhost or "
                      "LAN) - anyone who can reach the proxy can then reach your local network (default: disabled, "
                      "only public addresses)\nnote: only has effect with --ui-mcp-proxy",
                      [](common_params & p) { p.ui_mcp_proxy_allow_private_urls = true; })
            .set_env("TARN_ARG_UI_MCP_PROXY_ALLOW_PRIVATE_URLS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The value replaces the earlier list. "all" gets no special treatment here: it is stored as
    // an ordinary entry, the same one --agent stores, and is for the reader of p.tools to expand.
    // "read_file,get_info" gives two entries.
    add(common_option({"--tools"}, "TOOL1,TOOL2,...",
                      "experimental: whether to enable built-in tools for AI agents - do not enable in untrusted "
                      "environments (default: no tools)\nspecify \"all\" to enable all tools\navailable tools: "
                      "read_file, file_glob_search, grep_search, exec_shell_command, write_file, edit_file, "
                      "get_info\nnote: for security reasons, this will limit --cors-origins to localhost by default",
                      [](common_params & p, const std::string & value) { p.tools = common_option_split_list(value); })
            .set_env("TARN_ARG_TOOLS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The runtime kind and its argument stay together in one string, such as "docker:<image>", and
    // the handler does not check the prefix. Code that splits it should cut at the first colon
    // only, because an image name may contain another one before its tag.
    add(common_option(
            {"--tools-runtime"}, "OPTION",
            "experimental: run tools in a separate runtime environment (default: none, use host "
            "environment)\navailable options:\n  'docker:<image>', 'podman:<image>': spin up a new container "
            "and reuse it for all invocations, clean up on server exit\n  'docker-container:<id>', "
            "'podman-container:<id>': use an existing container by ID, won't stop on server exit\n  "
            "'ssh:<target>': run tools on a remote POSIX host over SSH, key-based auth and a trusted host key "
            "are required\n",
            [](common_params & p, const std::string & value) { p.tools_runtime = value; })
            .set_env("TARN_ARG_TOOLS_RUNTIME")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--tools-max-concurrent"}, "N",
                      "most calls of the server tools running at once; further calls are answered 429 (default: 0, "
                      "the number of CPU cores)",
                      [](common_params & p, int32_t n) {
                          // Zero passes because it stands for the number of CPU cores; only values
                          // below it are refused. With 0 the field keeps the 0, so readers must
                          // resolve it to a real count before using it as a limit.
                          if (n < 0) {
                              throw std::invalid_argument("must not be negative");
                          }
                          p.tools_max_concurrent = n;
                      })
            .set_env("TARN_ARG_TOOLS_MAX_CONCURRENT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--allow-unauthenticated-tools"},
                      "allow server tools, MCP servers or MCP proxy on a non-loopback address without an API key - "
                      "only for trusted networks (default: disabled)",
                      [](common_params & p) { p.allow_unauthenticated_tools = true; })
            .set_env("TARN_ARG_ALLOW_UNAUTHENTICATED_TOOLS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // This row keeps a path and the next one keeps inline JSON, in two separate fields. Unlike the
    // --ui-config pair, giving both does not make one overwrite the other, and the file named here
    // is not opened by the handler.
    add(common_option({"--mcp-servers-config"}, "PATH",
                      "experimental: path to JSON file with MCP server definitions (Cursor-compatible format) - do not "
                      "enable in untrusted environments (default: none)\nnote: for security reasons, this will limit "
                      "--cors-origins to localhost by default",
                      [](common_params & p, const std::string & value) { p.mcp_servers_config = value; })
            .set_env("TARN_ARG_MCP_SERVERS_CONFIG")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--mcp-servers-json"}, "JSON",
                      "experimental: inline JSON with MCP server definitions (Cursor-compatible format) - do not "
                      "enable in untrusted environments (default: none)\nnote: for security reasons, this will limit "
                      "--cors-origins to localhost by default",
                      [](common_params & p, const std::string & value) { p.mcp_servers_json = value; })
            .set_env("TARN_ARG_MCP_SERVERS_JSON")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"-ag", "--agent"}, {"-no-ag", "--no-agent"},
                      "whether to enable CORS proxy and all built-in tools - do not enable in untrusted environments "
                      "(default: disabled)\nnote: for security reasons, this will limit --cors-origins to localhost by "
                      "default",
                      [](common_params & p, bool v) {
                          // The option is a shorthand over two settings that have their own
                          // options, so what counts is which handler runs last. After --agent and
                          // then --tools read_file, the tool list holds only read_file while the
                          // proxy stays on.
                          if (v) {
                              p.tools = {"all"};
                          } else {
                              // The off form undoes earlier choices as well as --agent itself:
                              // --tools read_file followed by --no-agent ends with no tools. An
                              // empty list is what stands for no tools.
                              p.tools.clear();
                          }
                          // Assigned in both directions, so --no-agent also cancels an earlier
                          // --ui-mcp-proxy. The permission to reach private addresses is not part
                          // of the shorthand and keeps its value.
                          p.ui_mcp_proxy = v;
                      })
            .set_env("TARN_ARG_AGENT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option(
            {"--ui", "--webui"}, {"--no-ui", "--no-webui"},
            string_format("whether to enable Tarn Chat, the built-in chat app (default: %s)", enabled_text(params.ui)),
            [](common_params & p, bool v) { p.ui = v; })
            .set_env("TARN_ARG_UI")
            .set_programs({COMMON_PROGRAM_SERVER}));

    // ---- server: tunnel, modes and keys ----
    add(common_option({"--connect"},
                      string_format("(experimental) open a peer-to-peer tunnel for server using tarn-connect "
                                    "(default: %s)",
                                    bool_text(params.connect)),
                      [](common_params & p) { p.connect = true; })
            .set_env("TARN_ARG_CONNECT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The code is a secret: the error gives its length, never its text.
    add(common_option({"--connect-code"}, "CODE",
                      "manually specify a 40-character code for --connect (default: generate a new one for each run)",
                      [](common_params & p, const std::string & value) {
                          // A local copy is needed because the value arrives const and the
                          // separators are removed in place. They carry no meaning and may be
                          // typed to make the code readable: ten groups of four joined by nine
                          // dashes are 49 characters and shrink to 40.
                          std::string code = value;
                          string_replace_each(code, "-", "");
                          string_replace_each(code, " ", "");
                          // The length is measured after the removal, so grouping does not count
                          // against the limit. Only the length is tested; which characters are
                          // allowed is not decided here. An empty value has length 0 and is
                          // refused too, so the generated code is obtained by leaving the option
                          // out.
                          if (code.size() != 40) {
                              throw std::invalid_argument(
                                  string_format("error: invalid connect code (%zu characters without dashes and "
                                                "spaces), must be 40 characters\n",
                                                code.size()));
                          }
                          // The form without separators is stored, so later code can compare or
                          // use it without cleaning it again. Storing a code does not set
                          // p.connect; the tunnel is still requested through --connect.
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
    add(common_option({"--rerank", "--reranking"}, "enable reranking endpoint on server (default: disabled)",
                      [](common_params & p) {
                          // Reranking needs both fields: the server in embedding mode and the
                          // pooling type that yields a score. Setting them together means the user
                          // need not add --embedding, and changing one without the other would
                          // leave a half-configured server.
                          p.embedding = true;
                          p.pooling = 4;   // the rank pooling of --pooling
                      })
            .set_env("TARN_ARG_RERANKING")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--api-key"}, "KEY",
                      "API key to use for authentication, multiple keys can be provided as a comma-separated list "
                      "(default: none)",
                      [](common_params & p, const std::string & value) {
                          // Keys add up over repeats and together with those from --api-key-file,
                          // so any mix of the two options ends in one list. "k1,,k2" contributes
                          // two keys.
                          for (const auto & key : common_option_split_list(value)) {
                              // An empty string must not enter the list, or it would count as one
                              // of the accepted keys. This also means that a value with no text in
                              // it adds nothing, and the list may still be empty afterwards.
                              if (!key.empty()) {
                                  p.api_keys.push_back(key);
                              }
                          }
                      })
            .set_env("TARN_API_KEY")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--api-key-file"}, "FNAME",
                      "path to file containing API keys, one per line; lines starting with a hash are treated as "
                      "comments (default: none)",
                      [](common_params & p, const std::string & value) {
                          // read as text: a CR before each line feed is part of the line end
                          std::istringstream lines(common_option_read_file(value));
                          std::string line;
                          // getline also yields a last line that has no line feed after it, so a
                          // file holding a single key without a final newline still supplies that
                          // key.
                          while (std::getline(lines, line)) {
                              // Blank lines are skipped for the same reason as empty pieces in
                              // --api-key. The hash counts as a comment mark in the first column
                              // only: "# old" is skipped, while "abc#1" is a key in full, and one
                              // with a space before the hash is a key as well. Lines are not
                              // trimmed here, so spaces around a key are part of it.
                              if (!line.empty() && line[0] != '#') {
                                  p.api_keys.push_back(line);
                              }
                          }
                      })
            .set_env("TARN_ARG_API_KEY_FILE")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Key and certificate are two independent paths, and neither file is opened here. Nothing in
    // these rows requires them to be given as a pair, so that belongs to the code that sets up the
    // listener.
    add(common_option({"--ssl-key-file"}, "FNAME", "path to file a PEM-encoded SSL private key",
                      [](common_params & p, const std::string & value) { p.ssl_key_file = value; })
            .set_env("TARN_ARG_SSL_KEY_FILE")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--ssl-cert-file"}, "FNAME", "path to file a PEM-encoded SSL certificate",
                      [](common_params & p, const std::string & value) { p.ssl_cert_file = value; })
            .set_env("TARN_ARG_SSL_CERT_FILE")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Called at this spot, and not with the other group calls at the top, because the position of
    // the call decides where its rows stand in the table.
    common_options_register_chat_kwargs(ctx);

    // ---- server: time-outs, caching, endpoints and files ----
    add(common_option({"-to", "--timeout"}, "N",
                      string_format("server read/write timeout in seconds (default: %d)", params.timeout_read),
                      [](common_params & p, int32_t n) {
                          // One number fills both the read and the write time-out. The help prints
                          // timeout_read alone as the default, which is accurate as long as the
                          // two start out equal; if their defaults are ever set apart, the text
                          // has to show both.
                          p.timeout_read = n;
                          p.timeout_write = n;
                      })
            .set_env("TARN_ARG_TIMEOUT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // -1 is a real value meaning no pings, so a range check added here must not reject all
    // negative numbers.
    add(common_option(
            {"--sse-ping-interval"}, "N",
            string_format("server SSE ping interval in seconds (-1 = disabled, default: %d)", params.sse_ping_interval),
            [](common_params & p, int32_t n) { p.sse_ping_interval = n; })
            .set_env("TARN_ARG_SSE_PING_INTERVAL")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option(
            {"--threads-http"}, "N",
            string_format("number of threads used to process HTTP requests (default: %d)", params.threads_http),
            [](common_params & p, int32_t n) { p.threads_http = n; })
            .set_env("TARN_ARG_THREADS_HTTP")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--max-body-size"}, "N",
                      string_format("largest request body accepted, in MiB; a larger one is refused with 413 "
                                    "(default: %d)",
                                    params.max_body_size),
                      [](common_params & p, int32_t n) {
                          // Zero is refused because it has no special meaning here, unlike in
                          // --tools-max-concurrent; taken literally it would turn away every
                          // request that has a body.
                          if (n < 1) {
                              throw std::invalid_argument("invalid value: must be at least 1");
                          }
                          // The field keeps MiB, not bytes. Code that converts it must multiply in
                          // 64 bits: 2048 MiB is 2147483648 bytes, already one more than an
                          // int32_t can hold.
                          p.max_body_size = n;
                      })
            .set_env("TARN_ARG_MAX_BODY_SIZE")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option(
            {"--cache-prompt"}, {"--no-cache-prompt"},
            string_format("whether to enable prompt caching (default: %s)", enabled_text(params.cache_prompt)),
            [](common_params & p, bool v) { p.cache_prompt = v; })
            .set_env("TARN_ARG_CACHE_PROMPT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The handler does not switch prompt caching on. With --no-cache-prompt the chunk size is
    // still stored, but the help makes caching a condition for it to matter.
    add(common_option({"--cache-reuse"}, "N",
                      string_format("min chunk size to attempt reusing from the cache via KV shifting, requires "
                                    "prompt caching to be enabled (default: %d)",
                                    params.cache_reuse),
                      [](common_params & p, int32_t n) { p.cache_reuse = n; })
            .set_env("TARN_ARG_CACHE_REUSE")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option(
            {"--metrics"},
            string_format("enable prometheus compatible metrics endpoint (default: %s)", enabled_text(params.metrics)),
            [](common_params & p) { p.metrics = true; })
            .set_env("TARN_ARG_ENDPOINT_METRICS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Kept separate from --metrics and --slots since this one permits changes and not just
    // reading. It can be turned on but has no off name.
    add(common_option({"--props"},
                      string_format("enable changing global properties via POST /props (default: %s)",
                                    enabled_text(params.props)),
                      [](common_params & p) { p.props = true; })
            .set_env("TARN_ARG_ENDPOINT_PROPS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // This endpoint has an off name while --metrics and --props have none, so it can be disabled
    // even where its default is on.
    add(common_option({"--slots"}, {"--no-slots"},
                      string_format("expose slots monitoring endpoint (default: %s)", enabled_text(params.slots)),
                      [](common_params & p, bool v) { p.slots = v; })
            .set_env("TARN_ARG_ENDPOINT_SLOTS")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // set_directory makes the directory a precondition: it must exist when the option is handled
    // and is not created. The stored path ends in a slash, which code building slot file names can
    // rely on. An empty field means the feature is off, since an empty value is refused.
    add(common_option({"--slot-save-path"}, "PATH", "path to save slot kv cache (default: disabled)",
                      [](common_params & p, const std::string & value) { set_directory(p.slot_save_path, value); })
            .set_env("TARN_ARG_SLOT_SAVE_PATH")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Uses the same check and the same trailing slash as --slot-save-path. The row sets no
    // environment variable, so it is given on the command line.
    add(common_option({"--media-path"}, "PATH",
                      "directory for loading local media files; files can be accessed via file:// URLs using "
                      "relative paths (default: disabled)",
                      [](common_params & p, const std::string & value) { set_directory(p.media_path, value); })
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Concerns http and https media only and is independent of --media-path, which covers local
    // files. It is also a different field from the proxy's permission for private addresses, so
    // granting one does not grant the other.
    add(common_option({"--media-allow-private-urls"},
                      "allow http(s) media URLs (e.g. image_url) that point to local or private addresses (default: "
                      "disabled, only public addresses)",
                      [](common_params & p) { p.media_allow_private_urls = true; })
            .set_env("TARN_ARG_MEDIA_ALLOW_PRIVATE_URLS")
            .set_programs({COMMON_PROGRAM_SERVER}));

    // ---- server: router ----
    add(common_option({"--models-dir"}, "PATH", "directory containing models for the router server (default: disabled)",
                      [](common_params & p, const std::string & value) { p.models_dir = value; })
            .set_env("TARN_ARG_MODELS_DIR")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Only the path is recorded. The INI file is neither opened nor checked here, so a wrong name
    // comes to light when the presets are read.
    add(common_option({"--models-preset"}, "PATH",
                      "path to INI file containing model presets for the router server (default: disabled)",
                      [](common_params & p, const std::string & value) { p.models_preset = value; })
            .set_env("TARN_ARG_MODELS_PRESET")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // Zero means no limit and not no models, so readers must test for it before comparing a count
    // with it. The handler stores negative numbers unchanged.
    add(common_option({"--models-max"}, "N",
                      string_format("for router server, maximum number of models to load simultaneously (default: %d, "
                                    "0 = unlimited)",
                                    params.models_max),
                      [](common_params & p, int32_t n) { p.models_max = n; })
            .set_env("TARN_ARG_MODELS_MAX")
            .set_programs({COMMON_PROGRAM_SERVER}));
    // This margin and --models-max are separate limits with their own zero: 0 here turns off the
    // memory check but leaves the limit on the number of models in force. The value stays in MiB
    // and applies to each device, not to the sum of them.
    add(common_option({"--models-memory-margin"}, "N",
                      string_format("for router server, MiB of device memory to keep free per device, unload LRU "
                                    "models until a new one fits (default: %d, 0 = disabled)",
                                    params.models_memory_margin),
                      [](common_params & p, int32_t n) { p.models_memory_margin = n; })
            .set_env("TARN_ARG_MODELS_MEMORY_MARGIN")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--models-autoload"}, {"--no-models-autoload"},
                      string_format("for router server, whether to automatically load models (default: %s)",
                                    enabled_text(params.models_autoload)),
                      [](common_params & p, bool v) { p.models_autoload = v; })
            .set_env("TARN_ARG_MODELS_AUTOLOAD")
            .set_programs({COMMON_PROGRAM_SERVER}));

    // ---- chat template and reasoning ----
    common_options_register_chat_reasoning(ctx);

    // ---- server: slots, adapters and sleep ----
    add(common_option({"--prefill-assistant"}, {"--no-prefill-assistant"},
                      "whether to prefill the assistant's response if the last message is an assistant message "
                      "(default: prefill enabled)\nwhen this flag is set, if the last message is an assistant message "
                      "then it will be treated as a full message and not prefilled\n",
                      [](common_params & p, bool v) { p.prefill_assistant = v; })
            .set_env("TARN_ARG_PREFILL_ASSISTANT")
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"-sps", "--slot-prompt-similarity"}, "SIMILARITY",
                      string_format("how much the prompt of a request must match the prompt of a slot in order to use "
                                    "that slot (default: %.2f, 0.0 = disabled)\n",
                                    params.slot_prompt_similarity),
                      [](common_params & p, const std::string & value) {
                          // The option takes a string handler because the value is a fraction and
                          // the numeric handlers here take whole numbers. Conversion, and the
                          // error for text that is not a number, come from
                          // common_option_parse_float. 0.0 is a valid input and disables the
                          // match.
                          p.slot_prompt_similarity = common_option_parse_float(value);
                      })
            .set_programs({COMMON_PROGRAM_SERVER}));
    // The flag only postpones applying the adapters; which ones to load comes from other options.
    // With no adapter given it has nothing to act on.
    add(common_option({"--lora-init-without-apply"},
                      string_format("load LoRA adapters without applying them (apply later via POST /lora-adapters) "
                                    "(default: %s)",
                                    enabled_text(params.lora_init_without_apply)),
                      [](common_params & p) { p.lora_init_without_apply = true; })
            .set_programs({COMMON_PROGRAM_SERVER}));
    add(common_option({"--sleep-idle-seconds"}, "SECONDS",
                      string_format("number of seconds of idleness after which the server will sleep (default: %d; -1 "
                                    "= disabled)",
                                    params.sleep_idle_seconds),
                      [](common_params & p, int32_t n) {
                          // Accepted are -1, for no sleeping, and everything from 1 up. 0 is
                          // refused by the first test, since it would mean sleeping at once, and
                          // -2 by the second, so that -1 stays the one way to say disabled.
                          if (n == 0 || n < -1) {
                              throw std::invalid_argument("invalid value: cannot be 0 or less than -1");
                          }
                          p.sleep_idle_seconds = n;
                      })
            .set_programs({COMMON_PROGRAM_SERVER}));

    // ---- console, control vectors and benchmark output of other programs ----
    add(common_option({"--simple-io"}, "use basic IO for better compatibility in subprocesses and limited consoles",
                      [](common_params & p) { p.simple_io = true; })
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_CLI}));
    // The positive and negative prompt files are recorded by name and not opened, in contrast to
    // --context-file, which checks that each file can be read.
    add(common_option(
            {"--positive-file"}, "FNAME",
            string_format("positive prompts file, one prompt per line (default: '%s')", params.positive_file.c_str()),
            [](common_params & p, const std::string & value) { p.positive_file = value; })
            .set_programs({COMMON_PROGRAM_CVECTOR_GENERATOR}));
    add(common_option(
            {"--negative-file"}, "FNAME",
            string_format("negative prompts file, one prompt per line (default: '%s')", params.negative_file.c_str()),
            [](common_params & p, const std::string & value) { p.negative_file = value; })
            .set_programs({COMMON_PROGRAM_CVECTOR_GENERATOR}));
    // The batch size trades memory for speed, while --pca-iter sets how many iterations run. Both
    // are stored without a range check.
    add(common_option({"--pca-batch"}, "N",
                      string_format("batch size used for PCA. Larger batch runs faster, but uses more memory "
                                    "(default: %d)",
                                    params.pca_batch),
                      [](common_params & p, int32_t n) { p.pca_batch = n; })
            .set_programs({COMMON_PROGRAM_CVECTOR_GENERATOR}));
    add(common_option({"--pca-iter"}, "N",
                      string_format("number of iterations used for PCA (default: %d)", params.pca_iter),
                      [](common_params & p, int32_t n) { p.pca_iter = n; })
            .set_programs({COMMON_PROGRAM_CVECTOR_GENERATOR}));
    add(common_option({"--method"}, "{pca, mean}", "dimensionality reduction method to be used (default: pca)",
                      [](common_params & p, const std::string & value) {
                          // The names map to fixed numbers, pca to 0 and mean to 1, and the code
                          // that reads p.method depends on them. A new method needs a new number,
                          // a branch here and a mention in the value hint; other text is refused
                          // and leaves the field as it was.
                          if (value == "pca") {
                              p.method = 0;
                          } else if (value == "mean") {
                              p.method = 1;
                          } else {
                              throw std::invalid_argument("invalid value");
                          }
                      })
            .set_programs({COMMON_PROGRAM_CVECTOR_GENERATOR}));
    // The second row with this name. It belongs to the batched benchmark, while the one with nabf
    // and dat belongs to the imatrix tool, and it writes a different field. Adding a program to
    // both lists would give that program two meanings for one option.
    add(common_option({"--output-format"}, "{md,jsonl}", "output format for batched-bench results (default: md)",
                      [](common_params & p, const std::string & value) {
                          if (value == "jsonl") {
                              p.batched_bench_output_jsonl = true;
                          } else if (value == "md") {
                              // Written out even though md is the default, so that md given after
                              // jsonl really switches back.
                              p.batched_bench_output_jsonl = false;
                          } else {
                              throw std::invalid_argument("invalid value");
                          }
                      })
            .set_programs({COMMON_PROGRAM_BATCHED_BENCH}));

    // ---- logging and speculative decoding ----
    common_options_register_logging(ctx);
    // Registered after the logging group and before the task rows, which close the table. This
    // group shares the speculative part of the record with the --mtp, --dflash and --eagle3
    // download flags, so a change to that list affects both places.
    common_options_register_speculative(ctx);

    // ---- speech, diffusion, training, results and ready-made models ----
    common_options_register_tasks(ctx);
}
