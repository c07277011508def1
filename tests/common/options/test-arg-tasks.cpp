// The speech, diffusion, training, results and ready-made model rows, and the invariants of the
// whole option table now that every row exists: counts, order, variables and a golden list of
// every row's names.
#include "options/arg.h"
#include "arg-cases.h"
#include "options/arg-options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using tarn_test::apply_args;
using tarn_test::arg_error;
using tarn_test::run_arg_cases;

namespace {

// The rows registered for one program with none filtered out, in registration order.
std::vector<common_option> rows_built_for(common_program_id program) {
    // Registers the rows directly and does not go through common_options_build. keep_every_row
    // must be set before the registration call, since that call decides which rows enter the
    // table. The program still matters with the filter off, because it selects the form of "-np".
    // Only the rows are returned; the context and parameters end with this function, so callers
    // just read the rows' fields.
    common_params params;
    common_options_context ctx(program, params, nullptr);
    ctx.keep_every_row = true;
    std::string chars, names;
    common_sampler_order_texts(params.sampling, chars, names);
    common_options_register_rows(ctx, chars, names);
    return ctx.options;
}

// Turns a row into one line of the golden list: names, then negated names with a "!" prefix, then
// "|" and the variable. The row for --repack becomes "--repack !-nr !--no-repack|TARN_ARG_REPACK".
std::string row_text(const common_option & opt) {
    std::string text;
    for (const char * n : opt.names) {
        text += std::string(text.empty() ? "" : " ") + n;
    }
    for (const char * n : opt.negated_names) {
        text += std::string(" !") + n;
    }
    // The bar is written even when the row has no variable, so such a line ends in "|". The null
    // test is needed because env is a plain C string pointer.
    return text + "|" + (opt.env ? opt.env : "");
}

// Checks that applying the arguments throws std::invalid_argument with the given reason. It serves
// the programs whose rows the server does not offer, where run_arg_cases would only see an unknown
// argument.
void expect_refused(common_program_id program, const std::vector<std::string> & args, const std::string & message) {
    try {
        apply_args(program, args);
        // Reached only when nothing was thrown. It records the failure and lets the calling test
        // go on, so the remaining cases in a loop still run.
        ADD_FAILURE() << tarn_test::arg_case_label(args) << " accepted";
    } catch (const std::invalid_argument & e) {
        // The reason must follow a colon and space and end its line. A message that merely starts
        // with the expected text therefore fails, while whatever precedes the colon is not
        // compared.
        EXPECT_NE(std::string(e.what()).find(": " + message + "\n"), std::string::npos) << e.what();
    }
}

// Every row of the table: "-np" has a server form and a general form, and a build registers one
// of them, so the general form is taken from a build for another program.
std::vector<common_option> every_row() {
    // Both builds keep all rows, so they are expected to have the same length and order and to
    // differ only in the form at the "-np" position.
    const std::vector<common_option> server = rows_built_for(COMMON_PROGRAM_SERVER);
    const std::vector<common_option> other = rows_built_for(COMMON_PROGRAM_COMPLETION);
    std::vector<common_option> rows;
    for (size_t i = 0; i < server.size(); i++) {
        rows.push_back(server[i]);
        // The general form is taken from the same index in the other build and placed right behind
        // the server form, which TableInvariants relies on when it looks at the next row. Names
        // are C string pointers, so one side is turned into std::string to compare text and not
        // addresses. The size check keeps the index inside the other table should the builds
        // differ in length.
        if (std::string(server[i].names[0]) == "-np" && i < other.size()) {
            rows.push_back(other[i]);
        }
    }
    return rows;
}

// Names (negated ones after "!") and the variable of every row, in table order.
const std::vector<std::string> golden_rows = {
    "-h --help --usage|",
    "--version|",
    "-cl --cache-list|",
    "--completion-bash|",
    "--server-base|",
    "--verbose-prompt|",
    "--display-prompt !--no-display-prompt|",
    "-co --color|",
    "-t --threads|TARN_ARG_THREADS",
    "-tb --threads-batch|",
    "-C --cpu-mask|",
    "-Cr --cpu-range|",
    "--cpu-strict|",
    "--prio|",
    "--poll|",
    "-Cb --cpu-mask-batch|",
    "-Crb --cpu-range-batch|",
    "--cpu-strict-batch|",
    "--prio-batch|",
    "--poll-batch|",
    "-lcs --lookup-cache-static|",
    "-lcd --lookup-cache-dynamic|",
    "-c --ctx-size|TARN_ARG_CTX_SIZE",
    "--kv-unified-per-slot|TARN_ARG_KV_UNIFIED_PER_SLOT",
    "-n --predict --n-predict|TARN_ARG_N_PREDICT",
    "-b --batch-size|TARN_ARG_BATCH",
    "-ub --ubatch-size|TARN_ARG_UBATCH",
    "--keep|",
    "--swa-full|TARN_ARG_SWA_FULL",
    "-ctxcp --ctx-checkpoints --swa-checkpoints|TARN_ARG_CTX_CHECKPOINTS",
    "-cms --checkpoint-min-step|TARN_ARG_CHECKPOINT_MIN_SPACING_NT",
    "-cram --cache-ram|TARN_ARG_CACHE_RAM",
    "-kvu --kv-unified !-no-kvu !--no-kv-unified|TARN_ARG_KV_UNIFIED",
    "--cache-idle-slots !--no-cache-idle-slots|TARN_ARG_CACHE_IDLE_SLOTS",
    "--context-shift !--no-context-shift|TARN_ARG_CONTEXT_SHIFT",
    "--chunks|",
    "-fa --flash-attn|TARN_ARG_FLASH_ATTN",
    "-p --prompt|",
    "-sys --system-prompt|",
    "--perf !--no-perf|TARN_ARG_PERF",
    "--show-timings !--no-show-timings|TARN_ARG_SHOW_TIMINGS",
    "-f --file|",
    "-sysf --system-prompt-file|",
    "--in-file|",
    "-bf --binary-file|",
    "-e --escape !--no-escape|",
    "-ptc --print-token-count|",
    "--prompt-cache|",
    "--prompt-cache-all|",
    "--prompt-cache-ro|",
    "-r --reverse-prompt|",
    "-sp --special|",
    "-cnv --conversation !-no-cnv !--no-conversation|",
    "-st --single-turn|",
    "-i --interactive|",
    "-if --interactive-first|",
    "-mli --multiline-input|",
    "--in-prefix-bos|",
    "--in-prefix|",
    "--in-suffix|",
    "--warmup !--no-warmup|",
    "--spm-infill|",
    "--samplers|",
    "-s --seed|",
    "--sampler-seq --sampling-seq|",
    "--ignore-eos|",
    "--temp --temperature|TARN_ARG_TEMPERATURE",
    "--top-k|TARN_ARG_TOP_K",
    "--top-p|TARN_ARG_TOP_P",
    "--min-p|TARN_ARG_MIN_P",
    "--top-nsigma --top-n-sigma|",
    "--xtc-probability|",
    "--xtc-threshold|",
    "--typical --typical-p|",
    "--repeat-last-n|",
    "--repeat-penalty|TARN_ARG_REPEAT_PENALTY",
    "--presence-penalty|TARN_ARG_PRESENCE_PENALTY",
    "--frequency-penalty|TARN_ARG_FREQUENCY_PENALTY",
    "--penalize-prompt !--no-penalize-prompt|TARN_ARG_PENALIZE_PROMPT",
    "--dry-multiplier|",
    "--dry-base|",
    "--dry-allowed-length|",
    "--dry-penalty-last-n|",
    "--dry-sequence-breaker|",
    "--adaptive-target|",
    "--adaptive-decay|",
    "--dynatemp-range|",
    "--dynatemp-exp|",
    "--mirostat|",
    "--mirostat-lr|",
    "--mirostat-ent|",
    "-l --logit-bias|",
    "--grammar|",
    "--grammar-file|",
    "-j --json-schema|",
    "-jf --json-schema-file|",
    "-bs --backend-sampling|TARN_ARG_BACKEND_SAMPLING",
    "--pooling|TARN_ARG_POOLING",
    "--attention|",
    "--rope-scaling|TARN_ARG_ROPE_SCALING_TYPE",
    "--rope-scale|TARN_ARG_ROPE_SCALE",
    "--rope-freq-base|TARN_ARG_ROPE_FREQ_BASE",
    "--rope-freq-scale|TARN_ARG_ROPE_FREQ_SCALE",
    "--yarn-orig-ctx|TARN_ARG_YARN_ORIG_CTX",
    "--yarn-ext-factor|TARN_ARG_YARN_EXT_FACTOR",
    "--yarn-attn-factor|TARN_ARG_YARN_ATTN_FACTOR",
    "--yarn-beta-slow|TARN_ARG_YARN_BETA_SLOW",
    "--yarn-beta-fast|TARN_ARG_YARN_BETA_FAST",
    "-gan --grp-attn-n|TARN_ARG_GRP_ATTN_N",
    "-gaw --grp-attn-w|TARN_ARG_GRP_ATTN_W",
    "-kvo --kv-offload !-nkvo !--no-kv-offload|TARN_ARG_KV_OFFLOAD",
    "--repack !-nr !--no-repack|TARN_ARG_REPACK",
    "--no-host|TARN_ARG_NO_HOST",
    "-ctk --cache-type-k|TARN_ARG_CACHE_TYPE_K",
    "-ctv --cache-type-v|TARN_ARG_CACHE_TYPE_V",
    "--hellaswag|",
    "--hellaswag-tasks|",
    "--winogrande|",
    "--winogrande-tasks|",
    "--multiple-choice|",
    "--multiple-choice-tasks|",
    "--kl-divergence|",
    "--save-all-logits --kl-divergence-base|",
    "--ppl-stride|",
    "--ppl-output-type|",
    "-np --parallel|TARN_ARG_N_PARALLEL",
    "-np --parallel|TARN_ARG_N_PARALLEL",
    "-ns --sequences|",
    "-cb --cont-batching !-nocb !--no-cont-batching|TARN_ARG_CONT_BATCHING",
    "-mm --mmproj|TARN_ARG_MMPROJ",
    "-mmu --mmproj-url|TARN_ARG_MMPROJ_URL",
    "--mmproj-auto !--no-mmproj !--no-mmproj-auto|TARN_ARG_MMPROJ_AUTO",
    "--mmproj-offload !--no-mmproj-offload|TARN_ARG_MMPROJ_OFFLOAD",
    "-mmdev --mmproj-device|MTMD_BACKEND_DEVICE",
    "--image --audio --video|",
    "--image-min-tokens|TARN_ARG_IMAGE_MIN_TOKENS",
    "--image-max-tokens|TARN_ARG_IMAGE_MAX_TOKENS",
    "--mtmd-batch-max-tokens|TARN_ARG_MTMD_BATCH_MAX_TOKENS",
    "--video-fps|TARN_ARG_VIDEO_FPS",
    "--video-timestamp-interval|TARN_ARG_VIDEO_TIMESTAMP_INTERVAL",
    "--video-ffmpeg-dir|TARN_ARG_VIDEO_FFMPEG_DIR",
    "--video-max-audio-seconds|TARN_ARG_VIDEO_MAX_AUDIO_SECONDS",
    "--video-max-audio-mib|TARN_ARG_VIDEO_MAX_AUDIO_MIB",
    "--video-max-frames|TARN_ARG_VIDEO_MAX_FRAMES",
    "--video-decode-timeout|TARN_ARG_VIDEO_DECODE_TIMEOUT",
    "--rpc|TARN_ARG_RPC",
    "-lm --load-mode|TARN_ARG_LOAD_MODE",
    "-lzm --lazy-mode|TARN_ARG_LAZY_MODE",
    "--numa|TARN_ARG_NUMA",
    "-dev --device|TARN_ARG_DEVICE",
    "--list-devices|",
    "-ot --override-tensor|TARN_ARG_OVERRIDE_TENSOR",
    "-cmoe --cpu-moe|TARN_ARG_CPU_MOE",
    "-ncmoe --n-cpu-moe|TARN_ARG_N_CPU_MOE",
    "--moe-cache-mib|TARN_ARG_MOE_CACHE_MIB",
    "--moe-cache-cpu-share|TARN_ARG_MOE_CACHE_CPU_SHARE",
    "-ncffn --n-cpu-ffn|TARN_ARG_N_CPU_FFN",
    "-ngl --gpu-layers --n-gpu-layers|TARN_ARG_N_GPU_LAYERS",
    "-sm --split-mode|TARN_ARG_SPLIT_MODE",
    "-ts --tensor-split|TARN_ARG_TENSOR_SPLIT",
    "-mg --main-gpu|TARN_ARG_MAIN_GPU",
    "-fit --fit|TARN_ARG_FIT",
    "-fitp --fit-print|TARN_ARG_FIT_ESTIMATE",
    "-fitt --fit-target|TARN_ARG_FIT_TARGET",
    "-fitc --fit-ctx|TARN_ARG_FIT_CTX",
    "--check-tensors|",
    "--override-kv|",
    "--op-offload !--no-op-offload|",
    "--lora|",
    "--lora-scaled|",
    "--control-vector|",
    "--control-vector-scaled|",
    "--control-vector-layer-range|",
    "-a --alias|TARN_ARG_ALIAS",
    "--tags|TARN_ARG_TAGS",
    "-m --model|TARN_ARG_MODEL",
    "--ple --shard|TARN_ARG_SHARD",
    "-mu --model-url|TARN_ARG_MODEL_URL",
    "-dr --docker-repo|TARN_ARG_DOCKER_REPO",
    "-hf -hfr --hf-repo|TARN_ARG_HF_REPO",
    "-hff --hf-file|TARN_ARG_HF_FILE",
    "-hft --hf-token|HF_TOKEN",
    "--mtp|",
    "--dflash|",
    "--eagle3|",
    "--context-file|",
    "--chunk-size|",
    "--chunk-separator|",
    "--junk|",
    "--pos|",
    "-o --output --output-file|",
    "-ofreq --output-frequency|",
    "--output-format|",
    "--save-frequency|",
    "--process-output|",
    "--nextn|",
    "--ppl !--no-ppl|",
    "--chunk --from-chunk|",
    "--show-statistics|",
    "--parse-special|",
    "--ids|",
    "--stdin|",
    "--no-bos|",
    "--no-parse-special|",
    "--show-count|",
    "-pps|",
    "-tgs|",
    "-npp|",
    "-ntg|",
    "-npl|",
    "--embd-normalize|",
    "--embd-output-format|",
    "--embd-separator|",
    "--cls-separator|",
    "--host|TARN_ARG_HOST",
    "--port|TARN_ARG_PORT",
    "--reuse-port|TARN_ARG_REUSE_PORT",
    "--path|TARN_ARG_STATIC_PATH",
    "--cors-origins|TARN_ARG_CORS_ORIGINS",
    "--cors-methods|TARN_ARG_CORS_METHODS",
    "--cors-headers|TARN_ARG_CORS_HEADERS",
    "--cors-credentials !--no-cors-credentials|TARN_ARG_CORS_CREDENTIALS",
    "--allowed-hosts|TARN_ARG_ALLOWED_HOSTS",
    "--api-prefix|TARN_ARG_API_PREFIX",
    "--ui-config --webui-config|TARN_ARG_UI_CONFIG",
    "--ui-config-file --webui-config-file|TARN_ARG_UI_CONFIG_FILE",
    "--ui-mcp-proxy --webui-mcp-proxy !--no-ui-mcp-proxy !--no-webui-mcp-proxy|TARN_ARG_UI_MCP_PROXY",
    "--ui-mcp-proxy-allow-private-urls|TARN_ARG_UI_MCP_PROXY_ALLOW_PRIVATE_URLS",
    "--tools|TARN_ARG_TOOLS",
    "--tools-runtime|TARN_ARG_TOOLS_RUNTIME",
    "--tools-max-concurrent|TARN_ARG_TOOLS_MAX_CONCURRENT",
    "--allow-unauthenticated-tools|TARN_ARG_ALLOW_UNAUTHENTICATED_TOOLS",
    "--mcp-servers-config|TARN_ARG_MCP_SERVERS_CONFIG",
    "--mcp-servers-json|TARN_ARG_MCP_SERVERS_JSON",
    "-ag --agent !-no-ag !--no-agent|TARN_ARG_AGENT",
    "--ui --webui !--no-ui !--no-webui|TARN_ARG_UI",
    "--connect|TARN_ARG_CONNECT",
    "--connect-code|TARN_ARG_CONNECT_CODE",
    "--embedding --embeddings|TARN_ARG_EMBEDDINGS",
    "--rerank --reranking|TARN_ARG_RERANKING",
    "--api-key|TARN_API_KEY",
    "--api-key-file|TARN_ARG_API_KEY_FILE",
    "--ssl-key-file|TARN_ARG_SSL_KEY_FILE",
    "--ssl-cert-file|TARN_ARG_SSL_CERT_FILE",
    "--chat-template-kwargs|TARN_ARG_CHAT_TEMPLATE_KWARGS",
    "-to --timeout|TARN_ARG_TIMEOUT",
    "--sse-ping-interval|TARN_ARG_SSE_PING_INTERVAL",
    "--threads-http|TARN_ARG_THREADS_HTTP",
    "--max-body-size|TARN_ARG_MAX_BODY_SIZE",
    "--cache-prompt !--no-cache-prompt|TARN_ARG_CACHE_PROMPT",
    "--cache-reuse|TARN_ARG_CACHE_REUSE",
    "--metrics|TARN_ARG_ENDPOINT_METRICS",
    "--props|TARN_ARG_ENDPOINT_PROPS",
    "--slots !--no-slots|TARN_ARG_ENDPOINT_SLOTS",
    "--slot-save-path|TARN_ARG_SLOT_SAVE_PATH",
    "--media-path|",
    "--media-allow-private-urls|TARN_ARG_MEDIA_ALLOW_PRIVATE_URLS",
    "--models-dir|TARN_ARG_MODELS_DIR",
    "--models-preset|TARN_ARG_MODELS_PRESET",
    "--models-max|TARN_ARG_MODELS_MAX",
    "--models-memory-margin|TARN_ARG_MODELS_MEMORY_MARGIN",
    "--models-autoload !--no-models-autoload|TARN_ARG_MODELS_AUTOLOAD",
    "--jinja !--no-jinja|TARN_ARG_JINJA",
    "--reasoning-format|TARN_ARG_THINK",
    "-rea --reasoning|TARN_ARG_REASONING",
    "--reasoning-effort|TARN_ARG_REASONING_EFFORT",
    "--reasoning-budget|TARN_ARG_THINK_BUDGET",
    "--reasoning-budget-message|TARN_ARG_THINK_BUDGET_MESSAGE",
    "--reasoning-preserve !--no-reasoning-preserve|TARN_ARG_REASONING_PRESERVE",
    "--chat-template|TARN_ARG_CHAT_TEMPLATE",
    "--chat-template-file|TARN_ARG_CHAT_TEMPLATE_FILE",
    "--skip-chat-parsing !--no-skip-chat-parsing|TARN_ARG_SKIP_CHAT_PARSING",
    "--prefill-assistant !--no-prefill-assistant|TARN_ARG_PREFILL_ASSISTANT",
    "-sps --slot-prompt-similarity|",
    "--lora-init-without-apply|",
    "--sleep-idle-seconds|",
    "--simple-io|",
    "--positive-file|",
    "--negative-file|",
    "--pca-batch|",
    "--pca-iter|",
    "--method|",
    "--output-format|",
    "--log-disable|",
    "--log-file|TARN_ARG_LOG_FILE",
    "--log-jsonl !--no-log-jsonl|TARN_ARG_LOG_JSONL",
    "--log-prompts-dir|",
    "--log-colors|TARN_ARG_LOG_COLORS",
    "-v --verbose --log-verbose|",
    "--offline|TARN_ARG_OFFLINE",
    "-lv --verbosity --log-verbosity|TARN_ARG_LOG_VERBOSITY",
    "--log-prefix !--no-log-prefix|TARN_ARG_LOG_PREFIX",
    "--log-timestamps !--no-log-timestamps|TARN_ARG_LOG_TIMESTAMPS",
    "--spec-draft-hf -hfd -hfrd --hf-repo-draft|TARN_ARG_SPEC_DRAFT_HF_REPO",
    "--spec-draft-threads -td --threads-draft|",
    "--spec-draft-threads-batch -tbd --threads-batch-draft|",
    "--spec-draft-cpu-mask -Cd --cpu-mask-draft|",
    "--spec-draft-cpu-range -Crd --cpu-range-draft|",
    "--spec-draft-cpu-strict --cpu-strict-draft|",
    "--spec-draft-prio --prio-draft|",
    "--spec-draft-poll --poll-draft|",
    "--spec-draft-cpu-mask-batch -Cbd --cpu-mask-batch-draft|",
    "--spec-draft-cpu-range-batch -Crbd --cpu-range-batch-draft|",
    "--spec-draft-cpu-strict-batch --cpu-strict-batch-draft|",
    "--spec-draft-prio-batch --prio-batch-draft|",
    "--spec-draft-poll-batch --poll-batch-draft|",
    "--spec-draft-type-k -ctkd --cache-type-k-draft|TARN_ARG_SPEC_DRAFT_CACHE_TYPE_K",
    "--spec-draft-type-v -ctvd --cache-type-v-draft|TARN_ARG_SPEC_DRAFT_CACHE_TYPE_V",
    "--spec-draft-override-tensor -otd --override-tensor-draft|",
    "--spec-draft-cpu-moe -cmoed --cpu-moe-draft|TARN_ARG_SPEC_DRAFT_CPU_MOE",
    "--spec-draft-n-cpu-moe --spec-draft-ncmoe -ncmoed --n-cpu-moe-draft|TARN_ARG_SPEC_DRAFT_N_CPU_MOE",
    "--spec-draft-n-max|TARN_ARG_SPEC_DRAFT_N_MAX",
    "--spec-draft-n-min|TARN_ARG_SPEC_DRAFT_N_MIN",
    "--spec-draft-n-ubatch|TARN_ARG_SPEC_DRAFT_N_UBATCH",
    "--spec-synth-len|TARN_ARG_SPEC_SYNTH_LEN",
    "--spec-synth-rates|TARN_ARG_SPEC_SYNTH_RATES",
    "--spec-draft-p-split --draft-p-split|TARN_ARG_SPEC_DRAFT_P_SPLIT",
    "--spec-draft-p-min --draft-p-min|TARN_ARG_SPEC_DRAFT_P_MIN",
    "--spec-draft-backend-sampling !--no-spec-draft-backend-sampling|TARN_ARG_SPEC_DRAFT_BACKEND_SAMPLING",
    "--spec-draft-sampling|TARN_ARG_SPEC_DRAFT_SAMPLING",
    "--spec-draft-device -devd --device-draft|",
    "--spec-draft-ngl -ngld --gpu-layers-draft --n-gpu-layers-draft|TARN_ARG_N_GPU_LAYERS_DRAFT",
    "--spec-draft-model -md --model-draft|TARN_ARG_SPEC_DRAFT_MODEL",
    "--spec-type|TARN_ARG_SPEC_TYPE",
    "--spec-ngram-mod-n-min|",
    "--spec-ngram-mod-n-max|",
    "--spec-ngram-mod-n-match|",
    "--spec-ngram-simple-size-n|",
    "--spec-ngram-simple-size-m|",
    "--spec-ngram-simple-min-hits|",
    "--spec-ngram-map-k-size-n|",
    "--spec-ngram-map-k-size-m|",
    "--spec-ngram-map-k-min-hits|",
    "--spec-ngram-map-k4v-size-n|",
    "--spec-ngram-map-k4v-size-m|",
    "--spec-ngram-map-k4v-min-hits|",
    "--draft --draft-n --draft-max|TARN_ARG_DRAFT_MAX",
    "--draft-min --draft-n-min|TARN_ARG_DRAFT_MIN",
    "--spec-ngram-size-n|",
    "--spec-ngram-size-m|",
    "--spec-ngram-min-hits|",
    "--tts-lang|",
    "--tts-voice|",
    "--tts-speaker-file|",
    "--tts-speaker-text|",
    "--diffusion-steps|",
    "--diffusion-blocks|",
    "--diffusion-visual|",
    "--diffusion-visual-progress|",
    "--diffusion-visual-interval|",
    "--diffusion-eps|",
    "--diffusion-algorithm|",
    "--diffusion-alg-temp|",
    "--diffusion-block-length|",
    "--diffusion-cfg-scale|",
    "--diffusion-add-gumbel-noise|",
    "--diffusion-eb|",
    "--diffusion-eb-t-min|",
    "--diffusion-eb-t-max|",
    "--diffusion-eb-entropy-bound|",
    "--diffusion-eb-stability|",
    "--diffusion-eb-confidence|",
    "--diffusion-eb-max-steps|",
    "--diffusion-kv-cache|",
    "--diffusion-gpu-sampling|",
    "--diffusion-gpu-sample-reduce|",
    "-lr --learning-rate|",
    "-lr-min --learning-rate-min|",
    "-decay-epochs --learning-rate-decay-epochs|",
    "-wd --weight-decay|",
    "-val-split --val-split|",
    "-epochs --epochs|",
    "-opt --optimizer|",
    "--check|",
    "--save-logits|",
    "--logits-output-dir|",
    "--tensor-filter|",
    "--embd-gemma-default|",
    "--fim-qwen-1.5b-default|",
    "--fim-qwen-3b-default|",
    "--fim-qwen-7b-default|",
    "--fim-qwen-7b-spec|",
    "--fim-qwen-14b-spec|",
    "--fim-qwen-30b-default|",
    "--gpt-oss-20b-default|",
    "--gpt-oss-120b-default|",
    "--vision-gemma-4b-default|",
    "--vision-gemma-12b-default|",
    "--spec-default|",
};

}   // namespace

// Language and voice are accepted by the program that parses like the server and appear in its
// record. The two speaker arguments are unknown to it, so they are first shown to be refused there
// and then applied to the speech program's own table.
TEST(ArgTasks, SpeechRows) {
    run_arg_cases({
        {{"--tts-lang", "de"}, {"\"tts_lang\":\"de\""}},
        {{"--tts-voice", "alto"}, {"\"tts_voice\":\"alto\""}},
        {{"--tts-speaker-file", "x"}, {}, "error: invalid argument: --tts-speaker-file"},
        {{"--tts-speaker-text", "x"}, {}, "error: invalid argument: --tts-speaker-text"},
    });
    // The value "hello there" is a single argument and must be stored with its space.
    const common_params p =
        apply_args(COMMON_PROGRAM_TTS, {"--tts-speaker-file", "s.json", "--tts-speaker-text", "hello there"});
    EXPECT_EQ(p.tts_speaker_file, "s.json");
    EXPECT_EQ(p.tts_speaker_text, "hello there");
}

TEST(ArgTasks, DiffusionRows) {
    // Sets nearly all diffusion rows in one call, so a row that wrote to another row's field would
    // show up as a wrong value below. Most numbers differ from each other for that reason.
    // --diffusion-add-gumbel-noise is left out and has its own loop further down.
    const common_params p = apply_args(COMMON_PROGRAM_DIFFUSION, {"--diffusion-steps",
                                                                  "7",
                                                                  "--diffusion-blocks",
                                                                  "3",
                                                                  "--diffusion-visual",
                                                                  "--diffusion-visual-progress",
                                                                  "--diffusion-visual-interval",
                                                                  "4",
                                                                  "--diffusion-eps",
                                                                  "0.25",
                                                                  "--diffusion-algorithm",
                                                                  "9",
                                                                  "--diffusion-alg-temp",
                                                                  "0.5",
                                                                  "--diffusion-block-length",
                                                                  "32",
                                                                  "--diffusion-cfg-scale",
                                                                  "1.5",
                                                                  "--diffusion-eb",
                                                                  "off",
                                                                  "--diffusion-eb-t-min",
                                                                  "0.3",
                                                                  "--diffusion-eb-t-max",
                                                                  "0.9",
                                                                  "--diffusion-eb-entropy-bound",
                                                                  "0.2",
                                                                  "--diffusion-eb-stability",
                                                                  "2",
                                                                  "--diffusion-eb-confidence",
                                                                  "0.01",
                                                                  "--diffusion-eb-max-steps",
                                                                  "40",
                                                                  "--diffusion-kv-cache",
                                                                  "on",
                                                                  "--diffusion-gpu-sampling",
                                                                  "auto",
                                                                  "--diffusion-gpu-sample-reduce",
                                                                  "off"});
    // A reference into p, which stays alive until the end of the test.
    const common_diffusion_params & d = p.diffusion;
    EXPECT_EQ(d.steps, 7);
    EXPECT_EQ(d.blocks, 3);
    EXPECT_TRUE(d.visual);
    EXPECT_TRUE(d.visual_progress);
    EXPECT_EQ(d.visual_interval, 4);
    // Exact comparison of floats works here because the expected literals are floats too: the
    // argument text and the literal round to the same value, even for numbers such as 0.3 that
    // have no exact binary form. A double literal would fail for 0.3.
    EXPECT_EQ(d.eps, 0.25f);
    EXPECT_EQ(d.algorithm, 9);   // not checked
    EXPECT_EQ(d.alg_temp, 0.5f);
    EXPECT_EQ(d.block_length, 32);
    EXPECT_EQ(d.cfg_scale, 1.5f);
    // The four auto|on|off rows store a number: auto is 0, on is 1 and off is 2. Since off is not
    // zero, code that reads these fields must compare with the number and cannot use them as a
    // truth value.
    EXPECT_EQ(d.eb, 2);
    EXPECT_EQ(d.eb_t_min, 0.3f);
    EXPECT_EQ(d.eb_t_max, 0.9f);
    EXPECT_EQ(d.eb_entropy_bound, 0.2f);
    EXPECT_EQ(d.eb_stability, 2);
    EXPECT_EQ(d.eb_confidence, 0.01f);
    EXPECT_EQ(d.eb_max_steps, 40);
    // Together with the row above, these three lines cover all the states: on gives 1, auto gives
    // 0 and off gives 2.
    EXPECT_EQ(d.kv_cache, 1);
    EXPECT_EQ(d.gpu_sampling, 0);
    EXPECT_EQ(d.gpu_sample_reduce, 2);

    // The row takes a number and stores whether it differs from zero. "0.0" gives false and "0.5"
    // gives true; "nan" also gives true, because a NaN compares unequal to everything, zero
    // included.
    const std::vector<std::pair<std::string, bool>> gumbel = {{"0.0", false}, {"0.5", true}, {"nan", true}};
    for (const auto & g : gumbel) {
        EXPECT_EQ(
            apply_args(COMMON_PROGRAM_DIFFUSION, {"--diffusion-add-gumbel-noise", g.first}).diffusion.add_gumbel_noise,
            g.second)
            << g.first;
    }
    // Text that holds no number is refused by the conversion, before the comparison with zero
    // takes place.
    expect_refused(COMMON_PROGRAM_DIFFUSION, {"--diffusion-add-gumbel-noise", "x"}, "invalid stof argument");
    // Each of the four rows must refuse each bad word, twelve combinations in all. The words are
    // matched exactly: upper case, an empty value and a synonym such as "yes" are errors and do
    // not fall back to auto. The message opens with the row's own name.
    for (const char * row :
         {"--diffusion-eb", "--diffusion-kv-cache", "--diffusion-gpu-sampling", "--diffusion-gpu-sample-reduce"}) {
        for (const char * bad : {"ON", "", "yes"}) {
            expect_refused(COMMON_PROGRAM_DIFFUSION, {row, bad}, std::string(row) + " must be auto|on|off");
        }
    }
}

TEST(ArgTasks, TrainingAndResultRows) {
    // Short and long spellings are mixed on purpose of coverage: the multi-letter names -lr-min,
    // -decay-epochs and -val-split take a single dash, and --optimizer is used here while -opt
    // follows below. Small values are given in exponent form, which the float conversion accepts.
    const common_params p =
        apply_args(COMMON_PROGRAM_FINETUNE, {"-lr", "0.001", "-lr-min", "1e-6", "-decay-epochs", "3", "-wd", "1e-9",
                                             "-val-split", "0.1", "-epochs", "5", "--optimizer", "SGD"});
    EXPECT_EQ(p.learning_rate, 0.001f);
    EXPECT_EQ(p.learning_rate_min, 1e-6f);
    // The decay epochs are stored as a float, whereas the epoch count below is an integer.
    EXPECT_EQ(p.learning_rate_decay_epochs, 3.0f);
    EXPECT_EQ(p.weight_decay, 1e-9f);
    EXPECT_EQ(p.val_split, 0.1f);
    EXPECT_EQ(p.epochs, 5);
    // Optimizers are stored as numbers, sgd as 1 and adamw as 0. Their names are matched without
    // regard to case, so "SGD" and "AdamW" both work, unlike the auto|on|off words of the
    // diffusion rows.
    EXPECT_EQ(p.optimizer, 1);
    EXPECT_EQ(apply_args(COMMON_PROGRAM_FINETUNE, {"-opt", "AdamW"}).optimizer, 0);
    // The whole name has to match: "adam" is not taken as a short form of adamw. The reason lists
    // the valid names in lower case.
    expect_refused(COMMON_PROGRAM_FINETUNE, {"--optimizer", "adam"}, "invalid --optimizer, valid options: adamw, sgd");
    expect_refused(COMMON_PROGRAM_FINETUNE, {"-lr", "fast"}, "invalid stof argument");

    EXPECT_TRUE(apply_args(COMMON_PROGRAM_RESULTS, {"--check"}).check);
    // --tensor-filter is given twice to show that it collects values, where most scalar rows would
    // keep just the last one.
    const common_params d = apply_args(COMMON_PROGRAM_DEBUG, {"--save-logits", "--logits-output-dir", "out",
                                                              "--tensor-filter", "a", "--tensor-filter", "b.*"});
    EXPECT_TRUE(d.save_logits);
    EXPECT_EQ(d.logits_output_dir, "out");
    // Both patterns are kept as text and in argument order; "b.*" is stored as written.
    EXPECT_EQ(d.tensor_filter, (std::vector<std::string>{"a", "b.*"}));
}

TEST(ArgTasks, ReadyMadeRows) {
    // A ready-made row writes a whole group of settings at the moment it is reached, so its place
    // among the arguments matters. Here -c follows it and replaces the context size that the row
    // has set.
    const common_params oss = apply_args(COMMON_PROGRAM_SERVER, {"--gpt-oss-20b-default", "-c", "4096"});
    EXPECT_EQ(oss.n_ctx, 4096);
    // The remaining fields must still hold the row's own values, which shows that the later -c
    // changed nothing but the context size.
    EXPECT_EQ(oss.model.hf_repo, "nabla-org/gpt-oss-20b-NABF");
    EXPECT_EQ(oss.model.hf_file, "gpt-oss-20b-mxfp4.nabf");
    EXPECT_EQ(oss.port, 8013);
    EXPECT_EQ(oss.n_batch, 32768);
    EXPECT_EQ(oss.n_ubatch, 2048);
    EXPECT_EQ(oss.n_parallel, 2);
    EXPECT_EQ(oss.sampling.temp, 1.0f);
    EXPECT_EQ(oss.sampling.top_p, 1.0f);
    EXPECT_EQ(oss.sampling.top_k, 0);
    // The row sets sampling as well as the model: temperature and top-p of 1.0, top-k of 0 and
    // min-p of 0.01. The template switch below belongs to the same group.
    EXPECT_EQ(oss.sampling.min_p, 0.01f);
    EXPECT_TRUE(oss.use_jinja);
    // The same two arguments in the opposite order: the ready-made row comes last and overwrites
    // 4096 with its own 262144. Users must therefore put their own settings after such a row.
    EXPECT_EQ(apply_args(COMMON_PROGRAM_SERVER, {"-c", "4096", "--gpt-oss-20b-default"}).n_ctx, 262144);

    // The "spec" rows name two models, the main one and a smaller draft model. Both the repository
    // and the file are checked for each, since a mix-up between the two sources would still give
    // valid-looking names.
    const common_params spec = apply_args(COMMON_PROGRAM_SERVER, {"--fim-qwen-7b-spec"});
    EXPECT_EQ(spec.model.hf_repo, "nabla-org/Qwen2.5-Coder-7B-Q8_0-NABF");
    EXPECT_EQ(spec.model.hf_file, "qwen2.5-coder-7b-q8_0.nabf");
    EXPECT_EQ(spec.speculative.draft.model.hf_repo, "nabla-org/Qwen2.5-Coder-0.5B-Q8_0-NABF");
    EXPECT_EQ(spec.speculative.draft.model.hf_file, "qwen2.5-coder-0.5b-q8_0.nabf");
    EXPECT_EQ(spec.port, 8012);
    // The context size is 0 here, not a fixed number as in the gpt-oss row, and the port differs
    // too: 8012 here, 8013 there and 8014 for the vision row below.
    EXPECT_EQ(spec.n_ctx, 0);
    EXPECT_EQ(spec.cache_reuse, 256);
    // The plain variant of the same model sets no draft source. A draft repository is given first,
    // so it would be lost if the row wrote to those fields or cleared them.
    const common_params plain = apply_args(COMMON_PROGRAM_SERVER, {"--spec-draft-hf", "o/d", "--fim-qwen-7b-default"});
    EXPECT_EQ(plain.speculative.draft.model.hf_repo, "o/d");   // the draft source is left alone

    // A file name given before this row survives it while the repository is set, so the row leaves
    // hf_file alone. The vision row below behaves alike: its file stays empty.
    const common_params big = apply_args(COMMON_PROGRAM_SERVER, {"--hf-file", "x", "--gpt-oss-120b-default"});
    EXPECT_EQ(big.model.hf_file, "x");
    EXPECT_EQ(big.model.hf_repo, "nabla-org/gpt-oss-120b-NABF");

    // Besides the model, this row changes how the program runs: it switches on embedding and the
    // verbose prompt, and sets 32 parallel sequences with a context of 65536.
    const common_params embd = apply_args(COMMON_PROGRAM_SERVER, {"--embd-gemma-default"});
    EXPECT_EQ(embd.model.hf_file, "embeddinggemma-300M-qat-Q4_0.nabf");
    EXPECT_EQ(embd.n_parallel, 32);
    EXPECT_EQ(embd.n_ctx, 65536);
    EXPECT_TRUE(embd.verbose_prompt);
    EXPECT_TRUE(embd.embedding);

    // The vision row is applied to the command-line program to show that ready-made rows are not
    // limited to the server. It sets a port there as well.
    const common_params vision = apply_args(COMMON_PROGRAM_CLI, {"--vision-gemma-12b-default"});
    EXPECT_EQ(vision.model.hf_repo, "nabla-org/gemma-3-12b-it-qat-NABF");
    EXPECT_EQ(vision.model.hf_file, "");
    EXPECT_EQ(vision.port, 8014);

    // The row adds a speculative type to the list instead of replacing it, as --spec-type does.
    // Two uses leave the default NONE followed by NGRAM_MOD twice, with no removal of duplicates.
    const common_params twice = apply_args(COMMON_PROGRAM_SERVER, {"--spec-default", "--spec-default"});
    EXPECT_EQ(twice.speculative.types,
              (std::vector<common_speculative_type>{COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_NGRAM_MOD,
                                                    COMMON_SPECULATIVE_TYPE_NGRAM_MOD}));
    // The n-gram numbers are plain fields, so the second use writes the same values again. They
    // keep to the limits that the separate rows enforce: the match size 24 lies within 1 to 1024,
    // and the minimum 48 stays below the maximum 64.
    EXPECT_EQ(twice.speculative.ngram_mod_n_match, 24);
    EXPECT_EQ(twice.speculative.ngram_mod_n_max, 64);
    EXPECT_EQ(twice.speculative.ngram_mod_n_min, 48);

    // Repeats the first case through the full parse and its printed record, so the row is also
    // covered on the path that a command line takes and not only through apply_args.
    run_arg_cases(
        {{{"--gpt-oss-20b-default", "-c", "4096"}, {"\"n_ctx\":4096,", "\"hf_file\":\"gpt-oss-20b-mxfp4.nabf\""}}});
}

TEST(ArgTasks, TableInvariants) {
    // Works on the combined table, including rows that no single program offers together. Adding
    // or removing a row means updating the golden list and the total, the variable count if the
    // row has one, the index 341 if it comes before the speech rows, and the counts in
    // ProgramTables if it reaches the server or download table.
    const std::vector<common_option> rows = every_row();
    // The total is asserted because the loop near the end starts at a fixed index. The server
    // build contributes 388 rows and the general "-np" form is the 389th.
    ASSERT_EQ(rows.size(), 389u);
    std::vector<std::string> texts;
    size_t with_env = 0, outside_prefix = 0;
    for (const auto & opt : rows) {
        texts.push_back(row_text(opt));
        // Rows without a variable hold a null pointer, which must be ruled out before a
        // std::string is made from it.
        if (opt.env != nullptr) {
            with_env++;
            // rfind with position 0 can match only at the start, so a non-zero result means that
            // the variable lacks the prefix. The comparison is a bool and adds 0 or 1.
            outside_prefix += std::string(opt.env).rfind("TARN_ARG_", 0) != 0;
        }
    }
    // Compares the whole list at once, so order counts as well as content: a row moved to another
    // place fails even though its names are unchanged.
    EXPECT_EQ(texts, golden_rows);
    // Counted per row and not per distinct variable, so TARN_ARG_N_PARALLEL is included twice,
    // once for each form of "-np".
    EXPECT_EQ(with_env, 172u);
    // The three exceptions in the golden list are MTMD_BACKEND_DEVICE, HF_TOKEN and TARN_API_KEY.
    // A new variable without the usual prefix raises this number and so gets noticed.
    EXPECT_EQ(outside_prefix, 3u);
    // the two "-np" forms: server only, and everyone else
    const auto np = std::find_if(rows.begin(), rows.end(),
                                 [](const common_option & o) { return std::string(o.names[0]) == "-np"; });
    // Must hold before np is dereferenced and before the row behind it is read.
    ASSERT_NE(np, rows.end());
    EXPECT_TRUE(np->offered_to(COMMON_PROGRAM_SERVER));
    // The search stops at the first match, which is the server form, and every_row has put the
    // general form directly behind it.
    EXPECT_TRUE((np + 1)->offered_to(COMMON_PROGRAM_COMMON));
    // the last rows: no variable, negated names, group flags or common program id
    for (size_t i = 341; i < rows.size(); i++) {
        // Covers the 389 - 341 = 48 rows from --tts-lang to --spec-default: speech, diffusion,
        // training, results and ready-made models. A new row in this tail must keep to the same
        // rules or this loop has to change.
        const common_option & opt = rows[i];
        EXPECT_EQ(opt.env, nullptr) << opt.names[0];
        EXPECT_TRUE(opt.negated_names.empty()) << opt.names[0];
        // Even --spec-default carries no speculative flag, although it changes speculative
        // settings; the flag describes how a row is grouped, not what it writes.
        EXPECT_FALSE(opt.is_sampling || opt.is_speculative) << opt.names[0];
        // Each of these rows names the programs that offer it, so none of them reaches a program
        // merely through the common id.
        EXPECT_FALSE(opt.offered_to(COMMON_PROGRAM_COMMON)) << opt.names[0];
    }
    // Ties the fixed start index to a name. If a row is inserted earlier in the table, this check
    // shows that 341 no longer points at the first speech row.
    EXPECT_STREQ(rows[341].names[0], "--tts-lang");
}

// Checks the tables as programs receive them, with the filter on, in contrast to TableInvariants,
// which works on the unfiltered rows.
TEST(ArgTasks, ProgramTables) {
    common_params sp;
    const common_options_context server = common_options_build(sp, COMMON_PROGRAM_SERVER, nullptr);
    size_t common = 0, sampling = 0, speculative = 0, own = 0;
    for (const auto & opt : server.options) {
        // The order of these tests decides the class. The sampling and speculative flags are
        // looked at first, so a flagged row is not counted again under the programs that offer it,
        // and each row falls into exactly one class.
        if (opt.is_sampling) {
            sampling++;
        } else if (opt.is_speculative) {
            speculative++;
        } else if (!opt.offered_to(COMMON_PROGRAM_SERVER)) {
            // A row that is in the server's table without being offered to the server by id is
            // there through the common id. The draft cache type rows count here too, since they
            // have no speculative flag.
            common++;
        } else {
            own++;
        }
    }
    // The four classes add up to the total: 84 + 35 + 45 + 111 = 275. If a row only changes its
    // class, the total still holds and two of the counts below differ.
    EXPECT_EQ(server.options.size(), 275u);
    EXPECT_EQ(common, 84u);
    EXPECT_EQ(sampling, 35u);
    EXPECT_EQ(speculative, 45u);
    EXPECT_EQ(own, 111u);
    common_params dp;
    // The download program gets just 12 rows, far fewer than the server, so a common row leaking
    // into its table would change this number.
    EXPECT_EQ(common_options_build(dp, COMMON_PROGRAM_DOWNLOAD, nullptr).options.size(), 12u);

    // within one program's table every name names one row
    for (int id = COMMON_PROGRAM_BATCHED; id <= COMMON_PROGRAM_TOKENIZE; id++) {
        // Fresh parameters for each program, so nothing set while building one table carries over
        // to the next. The loop casts integers to program ids and therefore needs the ids from
        // BATCHED to TOKENIZE to be consecutive; an id placed outside that range would not be
        // visited.
        common_params p;
        const common_options_context ctx = common_options_build(p, (common_program_id) id, nullptr);
        std::set<std::string> seen;
        for (const auto & opt : ctx.options) {
            // The set is new for each program, because names may repeat across programs:
            // "--output-format" stands twice in the golden list, and "-np" has two forms. A clash
            // matters only within one table, where a name would no longer identify a single row.
            for (const auto & name : opt.all_names()) {
                // insert reports false when the name is already present, which catches a name
                // shared by two rows and also one listed twice in the same row.
                EXPECT_TRUE(seen.insert(name).second) << name << " twice for program " << id;
            }
        }
    }
}
