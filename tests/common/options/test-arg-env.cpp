// Environment mirrors of the general, sampling, model, device, chat, logging and speculative
// option rows: every row's
// variable name against a golden list, and for every such row the server offers, the record made
// from the variable equals the one made from the command-line form.
#include "options/arg.h"
#include "arg-cases.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

namespace {

// First name of the row -> its variable.
const std::map<std::string, std::string> golden_env = {
    {"-t", "TARN_ARG_THREADS"},
    {"-c", "TARN_ARG_CTX_SIZE"},
    {"--kv-unified-per-slot", "TARN_ARG_KV_UNIFIED_PER_SLOT"},
    {"-n", "TARN_ARG_N_PREDICT"},
    {"-b", "TARN_ARG_BATCH"},
    {"-ub", "TARN_ARG_UBATCH"},
    {"--swa-full", "TARN_ARG_SWA_FULL"},
    {"-ctxcp", "TARN_ARG_CTX_CHECKPOINTS"},
    {"-cms", "TARN_ARG_CHECKPOINT_MIN_SPACING_NT"},
    {"-cram", "TARN_ARG_CACHE_RAM"},
    {"-kvu", "TARN_ARG_KV_UNIFIED"},
    {"--cache-idle-slots", "TARN_ARG_CACHE_IDLE_SLOTS"},
    {"--context-shift", "TARN_ARG_CONTEXT_SHIFT"},
    {"-fa", "TARN_ARG_FLASH_ATTN"},
    {"--perf", "TARN_ARG_PERF"},
    {"--show-timings", "TARN_ARG_SHOW_TIMINGS"},
    {"--temp", "TARN_ARG_TEMPERATURE"},
    {"--top-k", "TARN_ARG_TOP_K"},
    {"--top-p", "TARN_ARG_TOP_P"},
    {"--min-p", "TARN_ARG_MIN_P"},
    {"--repeat-penalty", "TARN_ARG_REPEAT_PENALTY"},
    {"--presence-penalty", "TARN_ARG_PRESENCE_PENALTY"},
    {"--frequency-penalty", "TARN_ARG_FREQUENCY_PENALTY"},
    {"--penalize-prompt", "TARN_ARG_PENALIZE_PROMPT"},
    {"-bs", "TARN_ARG_BACKEND_SAMPLING"},
    {"--pooling", "TARN_ARG_POOLING"},
    {"--rope-scaling", "TARN_ARG_ROPE_SCALING_TYPE"},
    {"--rope-scale", "TARN_ARG_ROPE_SCALE"},
    {"--rope-freq-base", "TARN_ARG_ROPE_FREQ_BASE"},
    {"--rope-freq-scale", "TARN_ARG_ROPE_FREQ_SCALE"},
    {"--yarn-orig-ctx", "TARN_ARG_YARN_ORIG_CTX"},
    {"--yarn-ext-factor", "TARN_ARG_YARN_EXT_FACTOR"},
    {"--yarn-attn-factor", "TARN_ARG_YARN_ATTN_FACTOR"},
    {"--yarn-beta-slow", "TARN_ARG_YARN_BETA_SLOW"},
    {"--yarn-beta-fast", "TARN_ARG_YARN_BETA_FAST"},
    {"-gan", "TARN_ARG_GRP_ATTN_N"},
    {"-gaw", "TARN_ARG_GRP_ATTN_W"},
    {"-kvo", "TARN_ARG_KV_OFFLOAD"},
    {"--repack", "TARN_ARG_REPACK"},
    {"--no-host", "TARN_ARG_NO_HOST"},
    {"-ctk", "TARN_ARG_CACHE_TYPE_K"},
    {"-ctv", "TARN_ARG_CACHE_TYPE_V"},
    {"-np", "TARN_ARG_N_PARALLEL"},
    {"-cb", "TARN_ARG_CONT_BATCHING"},
    {"-mm", "TARN_ARG_MMPROJ"},
    {"-mmu", "TARN_ARG_MMPROJ_URL"},
    {"--mmproj-auto", "TARN_ARG_MMPROJ_AUTO"},
    {"--mmproj-offload", "TARN_ARG_MMPROJ_OFFLOAD"},
    {"-mmdev", "MTMD_BACKEND_DEVICE"},
    {"--image-min-tokens", "TARN_ARG_IMAGE_MIN_TOKENS"},
    {"--image-max-tokens", "TARN_ARG_IMAGE_MAX_TOKENS"},
    {"--mtmd-batch-max-tokens", "TARN_ARG_MTMD_BATCH_MAX_TOKENS"},
    {"--video-fps", "TARN_ARG_VIDEO_FPS"},
    {"--video-timestamp-interval", "TARN_ARG_VIDEO_TIMESTAMP_INTERVAL"},
    {"--video-ffmpeg-dir", "TARN_ARG_VIDEO_FFMPEG_DIR"},
    {"--rpc", "TARN_ARG_RPC"},
    {"-lm", "TARN_ARG_LOAD_MODE"},
    {"-lzm", "TARN_ARG_LAZY_MODE"},
    {"--numa", "TARN_ARG_NUMA"},
    {"-dev", "TARN_ARG_DEVICE"},
    {"-ot", "TARN_ARG_OVERRIDE_TENSOR"},
    {"-cmoe", "TARN_ARG_CPU_MOE"},
    {"-ncmoe", "TARN_ARG_N_CPU_MOE"},
    {"--moe-cache-mib", "TARN_ARG_MOE_CACHE_MIB"},
    {"--moe-cache-cpu-share", "TARN_ARG_MOE_CACHE_CPU_SHARE"},
    {"-ncffn", "TARN_ARG_N_CPU_FFN"},
    {"-ngl", "TARN_ARG_N_GPU_LAYERS"},
    {"-sm", "TARN_ARG_SPLIT_MODE"},
    {"-ts", "TARN_ARG_TENSOR_SPLIT"},
    {"-mg", "TARN_ARG_MAIN_GPU"},
    {"-fit", "TARN_ARG_FIT"},
    {"-fitp", "TARN_ARG_FIT_ESTIMATE"},
    {"-fitt", "TARN_ARG_FIT_TARGET"},
    {"-fitc", "TARN_ARG_FIT_CTX"},
    {"--chat-template-kwargs", "TARN_ARG_CHAT_TEMPLATE_KWARGS"},
    {"--jinja", "TARN_ARG_JINJA"},
    {"--reasoning-format", "TARN_ARG_THINK"},
    {"-rea", "TARN_ARG_REASONING"},
    {"--reasoning-effort", "TARN_ARG_REASONING_EFFORT"},
    {"--reasoning-budget", "TARN_ARG_THINK_BUDGET"},
    {"--reasoning-budget-message", "TARN_ARG_THINK_BUDGET_MESSAGE"},
    {"--reasoning-preserve", "TARN_ARG_REASONING_PRESERVE"},
    {"--chat-template", "TARN_ARG_CHAT_TEMPLATE"},
    {"--chat-template-file", "TARN_ARG_CHAT_TEMPLATE_FILE"},
    {"--skip-chat-parsing", "TARN_ARG_SKIP_CHAT_PARSING"},
    {"--log-file", "TARN_ARG_LOG_FILE"},
    {"--log-jsonl", "TARN_ARG_LOG_JSONL"},
    {"--log-colors", "TARN_ARG_LOG_COLORS"},
    {"--offline", "TARN_ARG_OFFLINE"},
    {"-lv", "TARN_ARG_LOG_VERBOSITY"},
    {"--log-prefix", "TARN_ARG_LOG_PREFIX"},
    {"--log-timestamps", "TARN_ARG_LOG_TIMESTAMPS"},
    {"--spec-draft-hf", "TARN_ARG_SPEC_DRAFT_HF_REPO"},
    {"--spec-draft-type-k", "TARN_ARG_SPEC_DRAFT_CACHE_TYPE_K"},
    {"--spec-draft-type-v", "TARN_ARG_SPEC_DRAFT_CACHE_TYPE_V"},
    {"--spec-draft-cpu-moe", "TARN_ARG_SPEC_DRAFT_CPU_MOE"},
    {"--spec-draft-n-cpu-moe", "TARN_ARG_SPEC_DRAFT_N_CPU_MOE"},
    {"--spec-draft-n-max", "TARN_ARG_SPEC_DRAFT_N_MAX"},
    {"--spec-draft-n-min", "TARN_ARG_SPEC_DRAFT_N_MIN"},
    {"--spec-draft-n-ubatch", "TARN_ARG_SPEC_DRAFT_N_UBATCH"},
    {"--spec-synth-len", "TARN_ARG_SPEC_SYNTH_LEN"},
    {"--spec-synth-rates", "TARN_ARG_SPEC_SYNTH_RATES"},
    {"--spec-draft-p-split", "TARN_ARG_SPEC_DRAFT_P_SPLIT"},
    {"--spec-draft-p-min", "TARN_ARG_SPEC_DRAFT_P_MIN"},
    {"--spec-draft-backend-sampling", "TARN_ARG_SPEC_DRAFT_BACKEND_SAMPLING"},
    {"--spec-draft-sampling", "TARN_ARG_SPEC_DRAFT_SAMPLING"},
    {"--spec-draft-ngl", "TARN_ARG_N_GPU_LAYERS_DRAFT"},
    {"--spec-draft-model", "TARN_ARG_SPEC_DRAFT_MODEL"},
    {"--spec-type", "TARN_ARG_SPEC_TYPE"},
    {"--draft", "TARN_ARG_DRAFT_MAX"},
    {"--draft-min", "TARN_ARG_DRAFT_MIN"},
};

// First names of the rows of the same groups that have no variable.
const std::set<std::string> without_env = {
    "-h",
    "--version",
    "-cl",
    "--completion-bash",
    "--server-base",
    "--verbose-prompt",
    "--display-prompt",
    "-co",
    "-tb",
    "-C",
    "-Cr",
    "--cpu-strict",
    "--prio",
    "--poll",
    "-Cb",
    "-Crb",
    "--cpu-strict-batch",
    "--prio-batch",
    "--poll-batch",
    "-lcs",
    "-lcd",
    "--keep",
    "--chunks",
    "-p",
    "-sys",
    "-f",
    "-sysf",
    "--in-file",
    "-bf",
    "-e",
    "-ptc",
    "--prompt-cache",
    "--prompt-cache-all",
    "--prompt-cache-ro",
    "-r",
    "-sp",
    "-cnv",
    "-st",
    "-i",
    "-if",
    "-mli",
    "--in-prefix-bos",
    "--in-prefix",
    "--in-suffix",
    "--warmup",
    "--spm-infill",
    "--samplers",
    "-s",
    "--sampler-seq",
    "--ignore-eos",
    "--top-nsigma",
    "--xtc-probability",
    "--xtc-threshold",
    "--typical",
    "--repeat-last-n",
    "--dry-multiplier",
    "--dry-base",
    "--dry-allowed-length",
    "--dry-penalty-last-n",
    "--dry-sequence-breaker",
    "--adaptive-target",
    "--adaptive-decay",
    "--dynatemp-range",
    "--dynatemp-exp",
    "--mirostat",
    "--mirostat-lr",
    "--mirostat-ent",
    "-l",
    "--grammar",
    "--grammar-file",
    "-j",
    "-jf",
    "--attention",
    "--hellaswag",
    "--hellaswag-tasks",
    "--winogrande",
    "--winogrande-tasks",
    "--multiple-choice",
    "--multiple-choice-tasks",
    "--kl-divergence",
    "--save-all-logits",
    "--ppl-stride",
    "--ppl-output-type",
    "-ns",
    "--image",
    "--list-devices",
    "--check-tensors",
    "--override-kv",
    "--op-offload",
    "--lora",
    "--lora-scaled",
    "--control-vector",
    "--control-vector-scaled",
    "--control-vector-layer-range",
    "--log-disable",
    "--log-prompts-dir",
    "-v",
    "--spec-draft-threads",
    "--spec-draft-threads-batch",
    "--spec-draft-cpu-mask",
    "--spec-draft-cpu-range",
    "--spec-draft-cpu-strict",
    "--spec-draft-prio",
    "--spec-draft-poll",
    "--spec-draft-cpu-mask-batch",
    "--spec-draft-cpu-range-batch",
    "--spec-draft-cpu-strict-batch",
    "--spec-draft-prio-batch",
    "--spec-draft-poll-batch",
    "--spec-draft-override-tensor",
    "--spec-draft-device",
    "--spec-ngram-mod-n-min",
    "--spec-ngram-mod-n-max",
    "--spec-ngram-mod-n-match",
    "--spec-ngram-simple-size-n",
    "--spec-ngram-simple-size-m",
    "--spec-ngram-simple-min-hits",
    "--spec-ngram-map-k-size-n",
    "--spec-ngram-map-k-size-m",
    "--spec-ngram-map-k-min-hits",
    "--spec-ngram-map-k4v-size-n",
    "--spec-ngram-map-k4v-size-m",
    "--spec-ngram-map-k4v-min-hits",
    "--spec-ngram-size-n",
    "--spec-ngram-size-m",
    "--spec-ngram-min-hits",
    // speech, diffusion, training, results and ready-made models
    "--tts-lang",
    "--tts-voice",
    "--tts-speaker-file",
    "--tts-speaker-text",
    "--diffusion-steps",
    "--diffusion-blocks",
    "--diffusion-visual",
    "--diffusion-visual-progress",
    "--diffusion-visual-interval",
    "--diffusion-eps",
    "--diffusion-algorithm",
    "--diffusion-alg-temp",
    "--diffusion-block-length",
    "--diffusion-cfg-scale",
    "--diffusion-add-gumbel-noise",
    "--diffusion-eb",
    "--diffusion-eb-t-min",
    "--diffusion-eb-t-max",
    "--diffusion-eb-entropy-bound",
    "--diffusion-eb-stability",
    "--diffusion-eb-confidence",
    "--diffusion-eb-max-steps",
    "--diffusion-kv-cache",
    "--diffusion-gpu-sampling",
    "--diffusion-gpu-sample-reduce",
    "-lr",
    "-lr-min",
    "-decay-epochs",
    "-wd",
    "-val-split",
    "-epochs",
    "-opt",
    "--check",
    "--save-logits",
    "--logits-output-dir",
    "--tensor-filter",
    "--embd-gemma-default",
    "--fim-qwen-1.5b-default",
    "--fim-qwen-3b-default",
    "--fim-qwen-7b-default",
    "--fim-qwen-7b-spec",
    "--fim-qwen-14b-spec",
    "--fim-qwen-30b-default",
    "--gpt-oss-20b-default",
    "--gpt-oss-120b-default",
    "--vision-gemma-4b-default",
    "--vision-gemma-12b-default",
    "--spec-default",
};

// Owns a small Jinja file on disk for the row that takes a template file. The file exists exactly
// as long as the object does, so the object has to outlive every parse that is given its path.
struct temp_template {
    std::string path;
    temp_template() {
        // mkstemp writes the generated characters over the six X's in place, so the name has to
        // sit in a writable array and not in a pointer to a literal.
        char tmpl[] = "/tmp/arg-env-XXXXXX";
        const int fd = mkstemp(tmpl);
        // mkstemp has already created the file, and only its unique name is needed from here on.
        // The descriptor is given back because the content is written through a stream opened by
        // path.
        close(fd);
        // Copied only after mkstemp has run, since before that the array still holds the pattern
        // and not the real name.
        path = tmpl;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the constructor returns. The template just prints the content
        // of each message.
        std::ofstream(path) << "{% for m in messages %}{{ m.content }}{% endfor %}";
    }
    // Takes away only the template itself. The log file whose name is derived from this path has
    // to be removed by the test that uses it.
    ~temp_template() { std::remove(path.c_str()); }
};

}   // namespace

// Collects the variable of every row from the tables of a whole range of programs and then checks
// both lists against that map. A row that is renamed, dropped, given another variable, or moved
// between having one and having none fails here, and the failure prints its first name.
TEST(ArgEnv, NamesMatchTheGoldenList) {
    std::map<std::string, std::string> seen;   // first name -> variable ("" for none), over every program
    // Walks the program ids as plain integers, so it relies on the enumerators from BATCHED to
    // TOKENIZE being consecutive. A program placed outside these two bounds would not be visited,
    // and rows that only it offers would then count as missing below.
    for (int id = COMMON_PROGRAM_BATCHED; id <= COMMON_PROGRAM_TOKENIZE; id++) {
        // A new record for every program, so that nothing one table build leaves in it can reach
        // the next. No arguments are parsed into it, because only the table is of interest.
        common_params p;
        const common_options_context ctx = common_options_build(p, (common_program_id) id, nullptr);
        for (const auto & opt : ctx.options) {
            // The first name is the key, so both lists must use a row's first spelling and not an
            // alias. A null env pointer is stored as an empty string, which is what the second
            // list expects. When several programs offer a row with the same first name, the entry
            // of the last one visited stays.
            seen[opt.names[0]] = opt.env ? opt.env : "";
        }
    }
    // The count is asserted before the map is indexed, because operator[] would quietly insert an
    // empty entry for an unknown name. The assertion also ends the test at the first missing row,
    // while a wrong variable is only recorded and the loop goes on.
    for (const auto & row : golden_env) {
        ASSERT_EQ(seen.count(row.first), 1u) << row.first;
        EXPECT_EQ(seen[row.first], row.second) << row.first;
    }
    // The count matters even more here: indexing the map with a name no program has would create
    // an empty string, and that would look exactly like a row without a variable.
    for (const auto & name : without_env) {
        ASSERT_EQ(seen.count(name), 1u) << name;
        EXPECT_EQ(seen[name], "") << name;
    }
}

// For every golden row in the server's table, parses once with command-line arguments and once
// with no arguments and only the variable set, then compares the two outputs as a whole. The
// expected values are not spelled out. A value equal to the row's default would match even if the
// variable had no effect, so a value chosen for the maps below should differ from the default.
TEST(ArgEnv, VariableGivesTheCommandLineRecord) {
    const temp_template chat_template;
    // values by value hint; a row whose hint means something else names its own value
    const std::map<std::string, std::string> by_hint = {
        {"N", "3"},
        {"[on|off|auto]", "on"},
        {"[on|off]", "off"},
        {"{none,mean,cls,last,rank}", "mean"},
        {"{none,linear,yarn}", "yarn"},
        {"{none,layer,row,tensor}", "row"},
        {"TYPE", "q8_0"},
        {"FILE", "proj.nabf"},
        {"URL", "http://127.0.0.1/proj.nabf"},
        {"DEVICE", "none"},
        {"DIR", "/opt/ffmpeg"},
        {"SERVERS", "127.0.0.1:50052"},
        {"MODE", "mmap"},
        {"<dev1,dev2,..>", "none"},
        {"<tensor name pattern>=<buffer type>,...", "blk\\.0\\.=CPU"},
        {"N|auto", "12"},
        {"F", "0.5"},
        {"N0,N1,N2,...", "3,1"},
        {"INDEX", "1"},
        {"MiB0,MiB1,MiB2,...", "512,256"},
        {"STRING", "{\"a\":1}"},
        {"FORMAT", "deepseek-legacy"},
        {"LEVEL", "high"},
        {"MESSAGE", "stop now"},
        {"JINJA_TEMPLATE", "chatml"},
        {"JINJA_TEMPLATE_FILE", chat_template.path},
        {"<user>/<model>[:quant]", "o/m:Q8_0"},
        {"L", "2.5"},
        {"P0,P1,...", "0.9,0.5"},
        {"P", "0.5"},
        {"{greedy,probabilistic}", "probabilistic"},
    };
    // Built from the unique template path, so tests running at the same time do not share a log.
    // For a template at /tmp/arg-env-ab12cd the log is /tmp/arg-env-ab12cd.log.
    const std::string log_file = chat_template.path + ".log";
    // Consulted before by_hint, and keyed by first name because the lookup uses names[0]. An entry
    // under an alias would never be found, and the row would silently fall back to the value of
    // its hint.
    const std::map<std::string, std::string> by_row = {{"--numa", "isolate"},
                                                       {"-lzm", "on"},
                                                       {"--log-file", log_file},
                                                       {"--spec-type", "ngram-mod"},
                                                       {"--spec-draft-model", "d.nabf"}};

    // Serves only to build the table that is walked below. The parses go through run_arg_parse,
    // which is handed the arguments and variables and not this record.
    common_params p;
    const common_options_context ctx = common_options_build(p, COMMON_PROGRAM_SERVER, nullptr);
    // Counts rows and not forms, so an on/off row that is parsed in two forms still adds one.
    size_t checked = 0;
    for (const auto & opt : ctx.options) {
        // Server rows outside the golden list are passed over without being counted. Their names,
        // as far as they are listed as having no variable, are covered by the test above.
        const auto golden = golden_env.find(opt.names[0]);
        if (golden == golden_env.end()) {
            continue;
        }
        // One pair to compare: the command-line arguments, and the text of the variable that has
        // to lead to the same result.
        struct form {
            std::vector<std::string> args;
            std::string env_value;
        };
        std::vector<form> forms;
        // Which handler is set tells how the row is written. A row with a void handler takes no
        // value on the command line, but a variable needs some text, so the bare name is paired
        // with "1".
        if (opt.handler_void) {
            forms.push_back({{opt.names[0]}, "1"});
        } else if (opt.handler_bool) {
            // A switch with a negated spelling is tried both ways: the positive name against "1"
            // and the negated name against "0". Whatever the default is, one of the two forms asks
            // for the opposite.
            forms.push_back({{opt.names[0]}, "1"});
            // Indexing the first negated name requires that every row with a bool handler, if it
            // is in the golden list, has at least one negated name.
            forms.push_back({{opt.negated_names[0]}, "0"});
        } else {
            // The row's own value wins over the one for its hint. For --numa the arguments become
            // "--numa", "isolate" and the variable holds "isolate". A hint absent from by_hint
            // makes at() throw, which fails the test, so a new kind of hint needs an entry there.
            const auto row = by_row.find(opt.names[0]);
            const std::string value = row != by_row.end() ? row->second : by_hint.at(opt.value_hint);
            forms.push_back({{opt.names[0], value}, value});
        }
        // Every form gets two separate parses, so the second sees nothing of the first.
        for (const auto & f : forms) {
            const std::string label = tarn_test::arg_case_label(f.args);
            const auto cli = tarn_test::run_arg_parse(f.args);
            // The empty argument list ensures that whatever differs from the defaults can only
            // have come from the variable.
            const auto env = tarn_test::run_arg_parse({}, {{golden->second, f.env_value}});
            // These two rows stay in the table only to be refused, so there are no records to
            // compare. Instead the message is checked for naming the variable that was set, such
            // as TARN_ARG_DRAFT_MAX for --draft.
            if (golden->first == "--draft" || golden->first == "--draft-min") {   // removed: refused either way
                EXPECT_EQ(cli.exit_code, 1);
                EXPECT_EQ(env.exit_code, 1);
                // The expected text stops after the first sentence and its blank, so whatever
                // advice follows it may change without breaking the test.
                EXPECT_NE(env.err.find("error while handling environment variable \"" + golden->second +
                                       "\": the argument has been removed. "),
                          std::string::npos)
                    << env.err;
                // Continues with the next form and not the next row, so the row still reaches the
                // counter below and is part of the expected total.
                continue;
            }
            // A build that does support RPC would accept the value and fail these expectations, so
            // this branch is tied to how the tests are built.
            if (golden->first == "--rpc") {   // refused either way in this build
                EXPECT_EQ(cli.exit_code, 1);
                EXPECT_EQ(env.exit_code, 1);
                EXPECT_NE(env.err.find("error while handling environment variable \"TARN_ARG_RPC\": RPC not "
                                       "supported in this build"),
                          std::string::npos)
                    << env.err;
                continue;
            }
            // Both exit codes are checked before the outputs, since two parses that failed in the
            // same way could otherwise print equal output and pass. The error text is added to the
            // failure message to show which side was refused and why.
            EXPECT_EQ(cli.exit_code, 0) << label << "\n" << cli.err;
            EXPECT_EQ(env.exit_code, 0) << golden->second << "\n" << env.err;
            // Compares the complete output and not just one field, so a variable that also changed
            // something its command-line form leaves alone would be noticed.
            EXPECT_EQ(env.out, cli.out) << label << " / " << golden->second;
        }
        // Reached for refused rows as well, because their branches only leave the inner loop's
        // current pass. The total below guards against rows being skipped without notice: a new
        // golden row that the server offers needs no change there, while one that only another
        // program offers raises the 4 by one.
        checked++;
    }
    // every golden row but those of other programs (-gan, -gaw, --show-timings, -fitp)
    EXPECT_EQ(checked, golden_env.size() - 4);
    // The template object deletes only its own file, so the log has to go separately. If no log
    // was ever created, the call merely returns an error that nobody reads.
    std::remove(log_file.c_str());
}
