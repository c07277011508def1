// The parameter record of a run with its sub-records: every setting with its type and default.
// All records are plain values; copies own their strings, lists, sets and maps, while device,
// buffer-type, model and callback handles are copied as they are.
#pragma once

#include "base/common.h"
#include "cpu-params.h"
#include "nabla-backend.h"
#include "nabla-sched.h"
#include "sampler-types.h"
#include "speculative-types.h"
#include "tarn.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct tarn_adapter_lora;
struct tarn_context;

// Programs sharing the option table; only membership in a row's program set matters.
enum common_program_id : int32_t {
    COMMON_PROGRAM_BATCHED = 0,
    COMMON_PROGRAM_DEBUG = 1,
    COMMON_PROGRAM_COMMON = 2,
    COMMON_PROGRAM_SPECULATIVE = 3,
    COMMON_PROGRAM_COMPLETION = 4,
    COMMON_PROGRAM_CLI = 5,
    COMMON_PROGRAM_EMBEDDING = 6,
    COMMON_PROGRAM_PERPLEXITY = 7,
    COMMON_PROGRAM_RETRIEVAL = 8,
    COMMON_PROGRAM_PASSKEY = 9,
    COMMON_PROGRAM_IMATRIX = 10,
    COMMON_PROGRAM_BATCHED_BENCH = 11,
    COMMON_PROGRAM_SERVER = 12,
    COMMON_PROGRAM_CVECTOR_GENERATOR = 13,
    COMMON_PROGRAM_EXPORT_LORA = 14,
    COMMON_PROGRAM_MTMD = 15,
    COMMON_PROGRAM_LOOKUP = 16,
    COMMON_PROGRAM_PARALLEL = 17,
    COMMON_PROGRAM_TTS = 18,
    COMMON_PROGRAM_DIFFUSION = 19,
    COMMON_PROGRAM_FINETUNE = 20,
    COMMON_PROGRAM_FIT_PARAMS = 21,
    COMMON_PROGRAM_RESULTS = 22,
    COMMON_PROGRAM_NO_MODEL = 23,
    COMMON_PROGRAM_DOWNLOAD = 24,
    COMMON_PROGRAM_TOKENIZE = 25,
};

// Bits of common_sampling_params::user_set_flags: settings the user gave explicitly, which a
// model file's recommendations must not replace.
enum common_sampling_user_set : uint64_t {
    COMMON_SAMPLING_SET_SAMPLERS = 1ull << 0,
    COMMON_SAMPLING_SET_TOP_K = 1ull << 1,
    COMMON_SAMPLING_SET_TOP_P = 1ull << 2,
    COMMON_SAMPLING_SET_MIN_P = 1ull << 3,
    COMMON_SAMPLING_SET_XTC_PROBABILITY = 1ull << 4,
    COMMON_SAMPLING_SET_XTC_THRESHOLD = 1ull << 5,
    COMMON_SAMPLING_SET_TEMP = 1ull << 6,
    COMMON_SAMPLING_SET_PENALTY_LAST_N = 1ull << 7,
    COMMON_SAMPLING_SET_PENALTY_REPEAT = 1ull << 8,
    COMMON_SAMPLING_SET_MIROSTAT = 1ull << 9,
    COMMON_SAMPLING_SET_MIROSTAT_TAU = 1ull << 10,
    COMMON_SAMPLING_SET_MIROSTAT_ETA = 1ull << 11,
};

// Kind of the grammar text: none, written by the user, converted from a JSON schema; request
// handling adds further kinds.
enum common_grammar_type : int32_t {
    COMMON_GRAMMAR_TYPE_NONE = 0,
    COMMON_GRAMMAR_TYPE_USER = 1,
    COMMON_GRAMMAR_TYPE_OUTPUT_FORMAT = 2,
    COMMON_GRAMMAR_TYPE_TOOL_CALLS = 3,   // a chat format's tool-call grammar
};

struct common_grammar {
    int32_t type = COMMON_GRAMMAR_TYPE_NONE;
    std::string text;   // NBNF
};

enum common_grammar_trigger_type : int32_t {
    COMMON_GRAMMAR_TRIGGER_TYPE_TOKEN = 0,          // the trigger's token id
    COMMON_GRAMMAR_TRIGGER_TYPE_WORD = 1,           // a literal word
    COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN = 2,        // a regular expression, used as it is
    COMMON_GRAMMAR_TRIGGER_TYPE_PATTERN_FULL = 3,   // a regular expression anchored at both ends
};

// A lazy grammar starts applying once one of its triggers is seen.
struct common_grammar_trigger {
    int32_t type = 0;
    std::string value;
    int32_t token = -1;
};

struct common_logit_bias_entry {
    int32_t token;
    float bias;
};

struct common_sampling_params {
    uint32_t seed = 0xFFFFFFFF;   // 0xFFFFFFFF: draw a random seed
    int32_t n_prev = 64;
    int32_t n_probs = 0;
    int32_t min_keep = 0;
    int32_t top_k = 40;
    float top_p = 0.95f;
    float min_p = 0.05f;
    float xtc_probability = 0.0f;
    float xtc_threshold = 0.1f;
    float typ_p = 1.0f;
    float temp = 0.8f;
    float dynatemp_range = 0.0f;
    float dynatemp_exponent = 1.0f;
    int32_t penalty_last_n = 64;   // -1: context size
    float penalty_repeat = 1.0f;
    float penalty_freq = 0.0f;
    float penalty_present = 0.0f;
    bool penalize_prompt = true;
    float dry_multiplier = 0.0f;
    float dry_base = 1.75f;
    int32_t dry_allowed_length = 2;
    int32_t dry_penalty_last_n = 64;
    float adaptive_target = -1.0f;
    float adaptive_decay = 0.9f;
    int32_t mirostat = 0;
    float top_n_sigma = -1.0f;
    float mirostat_tau = 5.0f;
    float mirostat_eta = 0.1f;
    bool ignore_eos = false;
    bool no_perf = false;
    uint64_t user_set_flags = 0;   // common_sampling_user_set bits

    std::vector<std::string> dry_sequence_breakers = {"\n", ":", "\"", "*"};
    std::vector<common_sampler_type> samplers = {
        COMMON_SAMPLER_TYPE_PENALTIES, COMMON_SAMPLER_TYPE_DRY,       COMMON_SAMPLER_TYPE_TOP_N_SIGMA,
        COMMON_SAMPLER_TYPE_TOP_K,     COMMON_SAMPLER_TYPE_TYPICAL_P, COMMON_SAMPLER_TYPE_TOP_P,
        COMMON_SAMPLER_TYPE_MIN_P,     COMMON_SAMPLER_TYPE_XTC,       COMMON_SAMPLER_TYPE_TEMPERATURE,
    };

    common_grammar grammar;
    bool grammar_lazy = false;
    std::vector<common_grammar_trigger> grammar_triggers;
    std::set<int32_t> preserved_tokens;
    std::vector<common_logit_bias_entry> logit_bias;
    std::vector<common_logit_bias_entry> logit_bias_eog;
    std::string generation_prompt;

    int32_t reasoning_budget_tokens = -1;   // -1: no budget
    std::vector<int32_t> reasoning_budget_start;
    std::vector<std::vector<int32_t>> reasoning_budget_end;
    std::vector<int32_t> reasoning_budget_forced;
    std::string reasoning_budget_message;
    bool reasoning_control = false;

    bool backend_sampling = false;
};

struct common_speculative_draft_params {
    int32_t n_max = 3;
    int32_t n_min = 0;
    float p_split = 0.1f;
    float p_min = 0.0f;
    bool backend_sampling = true;
    bool sampling = false;

    common_model_source model;
    tarn_model * loaded_model = nullptr;       // set by the server after loading, not owned
    tarn_context * loaded_context = nullptr;   // likewise
    // The pair a draft-model drafter works on; set by the server when a draft context exists.
    tarn_context * ctx_tgt = nullptr;
    tarn_context * ctx_dft = nullptr;

    int32_t n_gpu_layers = -1;
    int32_t n_ubatch = 0;   // 0: as the main model
    int32_t cache_type_k = NABLA_TYPE_F16;
    int32_t cache_type_v = NABLA_TYPE_F16;

    common_cpu_params cpu_params;
    common_cpu_params cpu_params_batch;

    std::vector<nabla_backend_dev_t> devices;
    std::vector<tarn_model_tensor_buft_override> tensor_buft_overrides;
};

struct common_speculative_params {
    std::vector<common_speculative_type> types = {COMMON_SPECULATIVE_TYPE_NONE};
    double synth_len = -1.0;
    std::vector<double> synth_rates;

    common_speculative_draft_params draft;

    int32_t ngram_mod_n_match = 24;
    int32_t ngram_mod_n_max = 64;
    int32_t ngram_mod_n_min = 48;

    uint16_t ngram_simple_size_n = 12;
    uint16_t ngram_simple_size_m = 48;
    uint16_t ngram_simple_min_hits = 1;
    uint16_t ngram_map_k_size_n = 12;
    uint16_t ngram_map_k_size_m = 48;
    uint16_t ngram_map_k_min_hits = 1;
    uint16_t ngram_map_k4v_size_n = 12;
    uint16_t ngram_map_k4v_size_m = 48;
    uint16_t ngram_map_k4v_min_hits = 1;

    std::string lookup_cache_static;
    std::string lookup_cache_dynamic;
};

struct common_diffusion_params {
    int32_t steps = 128;
    int32_t blocks = 1;
    bool visual = false;
    bool visual_progress = false;
    int32_t visual_interval = 1;
    float eps = 0.0f;
    int32_t block_length = 0;
    int32_t algorithm = 4;
    float alg_temp = 0.0f;
    float cfg_scale = 0.0f;
    bool add_gumbel_noise = false;
    int32_t eb = 0;
    float eb_t_min = -1.0f;
    float eb_t_max = -1.0f;
    float eb_entropy_bound = -1.0f;
    int32_t eb_stability = -1;
    float eb_confidence = -1.0f;
    int32_t eb_max_steps = -1;
    int32_t kv_cache = 0;
    int32_t gpu_sampling = 0;
    int32_t gpu_sample_reduce = 0;
};

struct common_lora_spec {
    std::string path;
    float scale = 1.0f;
    std::string task_name;
    std::string prompt_prefix;
    tarn_adapter_lora * ptr = nullptr;   // the loaded adapter, null until loaded; not owned
};

struct common_control_vector_spec {
    float strength = 1.0f;
    std::string fname;
};

struct common_params {
    // generation, batching and context
    int32_t n_predict = -1;
    int32_t n_ctx = 0;
    int32_t n_batch = 2048;
    int32_t n_ubatch = 512;
    int32_t n_keep = 0;
    int32_t n_chunks = -1;
    int32_t n_parallel = 1;
    int32_t n_sequences = 1;
    int32_t n_outputs_max = 0;
    int32_t n_outputs_max_per_seq = 1;
    int32_t grp_attn_n = 1;
    int32_t grp_attn_w = 512;
    int32_t print_token_count = -1;
    float rope_freq_base = 0.0f;
    float rope_freq_scale = 0.0f;
    float yarn_ext_factor = -1.0f;
    float yarn_attn_factor = -1.0f;
    float yarn_beta_fast = -1.0f;
    float yarn_beta_slow = -1.0f;
    int32_t yarn_orig_ctx = 0;

    // devices and memory fitting
    std::vector<nabla_backend_dev_t> devices;   // when set, ends with a null handle
    int32_t n_gpu_layers = -1;
    int32_t main_gpu = 0;
    float tensor_split[128] = {0};
    bool fit = true;
    bool fit_print = false;
    int32_t fit_ctx = 4096;
    std::vector<uint64_t> fit_target = std::vector<uint64_t>(tarn_max_devices(), 1073741824ull);
    int32_t split_mode = TARN_SPLIT_MODE_LAYER;
    int32_t load_mode = TARN_LOAD_MODE_AUTO;
    int32_t lazy_mode = 1;

    common_cpu_params cpu_params;
    common_cpu_params cpu_params_batch;

    nabla_backend_sched_eval_callback eval_callback = nullptr;
    void * eval_callback_user_data = nullptr;
    int32_t numa = 0;
    int32_t rope_scaling = -1;
    int32_t pooling = -1;
    int32_t attention = -1;
    int32_t flash_attn = TARN_FLASH_ATTN_TYPE_AUTO;

    common_sampling_params sampling;
    common_speculative_params speculative;
    common_diffusion_params diffusion;

    // model source, names and prompts
    common_model_source model;
    std::set<std::string> alias;
    std::set<std::string> tags;
    std::string hf_token;
    std::string prompt;
    std::string system_prompt;
    std::string prompt_file;
    std::string prompt_cache;
    std::string in_prefix;
    std::string in_suffix;
    std::string kl_divergence_base;
    std::string log_prompts_dir;
    std::string logits_output_dir = "data";
    bool save_logits = false;

    // lists of inputs, overrides and adapters
    std::vector<std::string> tensor_filter;
    std::vector<std::string> in_files;
    std::vector<std::string> reverse_prompt;
    std::vector<tarn_model_kv_override> kv_overrides;                     // when set, ends with an empty key
    std::vector<tarn_model_tensor_buft_override> tensor_buft_overrides;   // when set, ends with a null pattern
    bool lora_init_without_apply = false;
    std::vector<common_lora_spec> lora_adapters;
    std::vector<common_control_vector_spec> control_vectors;
    int32_t verbosity = 3;
    int32_t control_vector_layer_start = -1;
    int32_t control_vector_layer_end = -1;
    bool offline = false;

    // evaluation tasks
    int32_t ppl_stride = 0;
    int32_t ppl_output_type = 0;
    bool hellaswag = false;
    uint64_t hellaswag_tasks = 400;
    bool winogrande = false;
    uint64_t winogrande_tasks = 0;
    bool multiple_choice = false;
    uint64_t multiple_choice_tasks = 0;
    bool kl_divergence = false;

    // switches
    bool check = false;
    bool usage = false;
    bool completion = false;
    bool use_color = false;
    bool special = false;
    bool interactive = false;
    bool interactive_first = false;
    bool prompt_cache_all = false;
    bool prompt_cache_ro = false;
    bool escape = true;
    bool multiline_input = false;
    bool simple_io = false;
    bool cont_batching = true;
    bool no_perf = false;
    bool show_timings = true;
    bool ctx_shift = false;
    bool swa_full = false;
    bool kv_unified = false;
    bool in_prefix_bos = false;
    bool verbose_prompt = false;
    bool display_prompt = true;
    bool no_kv_offload = false;
    bool warmup = true;
    bool check_tensors = false;
    bool no_op_offload = false;
    bool no_repack = false;
    bool no_host = false;
    bool nextn = false;
    bool single_turn = false;
    bool no_alloc = false;   // dry runs: sizes only, no tensor data

    // cache types, expert cache and conversation
    int32_t cache_type_k = NABLA_TYPE_F16;
    int32_t cache_type_v = NABLA_TYPE_F16;
    uint64_t moe_cache_size = 0;   // bytes
    float moe_cache_cpu_share = 0.0f;
    bool moe_cache_auto = false;
    int32_t conversation_mode = 2;   // 0 off, 1 on, 2 automatic

    // multimodal input
    common_model_source mmproj;
    bool mmproj_use_gpu = true;
    nabla_backend_dev_t mmproj_device = nullptr;
    bool no_mmproj = false;
    std::vector<std::string> image;
    int32_t image_min_tokens = -1;
    int32_t image_max_tokens = -1;
    int32_t mtmd_batch_max_tokens = 1024;
    float video_fps = 4.0f;
    int64_t video_timestamp_interval = 5000;   // milliseconds
    std::string video_ffmpeg_dir;
    // bounds of a video from an upload: decoded soundtrack, frames handed out, and the wall-clock
    // time of each ffprobe or ffmpeg child
    int32_t video_max_audio_seconds = 600;
    int32_t video_max_audio_mib = 64;
    int32_t video_max_frames = 768;
    int32_t video_decode_timeout = 120;   // seconds

    // training
    float learning_rate = 1e-5f;
    float learning_rate_min = -1.0f;
    float learning_rate_decay_epochs = -1.0f;
    float weight_decay = 0.0f;
    int32_t epochs = 2;
    int32_t optimizer = 0;
    float val_split = 0.05f;

    // embeddings
    bool embedding = false;
    int32_t embd_normalize = 2;
    std::string embd_output_format;
    std::string embd_separator = "\n";
    std::string cls_separator = "\t";

    // server, router and chat handling
    int32_t port = 9931;
    bool reuse_port = false;
    int32_t timeout_read = 3600;    // seconds
    int32_t timeout_write = 3600;   // seconds
    int32_t sse_ping_interval = 30;
    int32_t threads_http = -1;
    int32_t max_body_size = 128;   // MiB
    int32_t cache_reuse = 0;
    bool cache_prompt = true;
    bool cache_idle_slots = true;
    int32_t ctx_checkpoints = 32;
    int32_t kv_unified_per_slot = 0;
    int32_t checkpoint_min_step = 8192;
    int32_t cache_ram = 8192;   // MiB
    bool cache_ram_set = false;
    bool connect = false;
    std::string connect_code;
    std::string path;
    std::string api_prefix;
    std::string chat_template;
    std::vector<std::string> hosts = {"127.0.0.1"};
    bool use_jinja = true;
    std::string cors_origins = "*";
    std::string cors_methods = "GET, POST, DELETE, OPTIONS";
    std::string cors_headers = "*";
    bool cors_credentials = false;   // off: "*" origins must not come with credentials
    bool cors_origins_set = false;
    std::vector<std::string> allowed_hosts;   // more names of this server for the Host header
    bool use_chat_template = true;
    bool skip_chat_parsing = false;
    int32_t reasoning_format = 3;
    int32_t reasoning = -1;
    bool prefill_assistant = true;
    int32_t sleep_idle_seconds = -1;
    std::vector<std::string> api_keys;
    std::string ssl_key_file;
    std::string ssl_cert_file;
    std::map<std::string, std::string> chat_template_kwargs;
    bool reasoning_preserve = false;
    std::string server_base;
    bool ui = true;
    bool ui_mcp_proxy = false;
    bool ui_mcp_proxy_allow_private_urls = false;
    std::string ui_config;
    bool slots = true;
    bool props = false;
    bool metrics = false;
    std::vector<std::string> tools;
    std::string tools_runtime;
    int32_t tools_max_concurrent = 0;   // calls of "/tools" at once; 0: the number of cores
    bool allow_unauthenticated_tools = false;
    std::string mcp_servers_config;
    std::string mcp_servers_json;
    std::string models_dir;
    std::string models_preset;
    int32_t models_max = 4;
    int32_t models_memory_margin = 0;   // MiB
    bool models_autoload = true;
    std::string models_preset_hf_repo;
    std::string slot_save_path;
    std::string media_path;
    bool media_allow_private_urls = false;
    float slot_prompt_similarity = 0.1f;

    // benchmarks and tools of other programs
    bool pps = false;
    bool tgs = false;
    std::vector<int32_t> n_pp;
    std::vector<int32_t> n_tg;
    std::vector<int32_t> n_pl;
    std::vector<std::string> context_files;
    int32_t chunk_size = 64;
    std::string chunk_separator = "\n";
    int32_t junk = 250;
    int32_t pos = -1;
    int32_t output_frequency = 10;
    int32_t save_frequency = 0;
    int32_t from_chunk = 0;
    int8_t output_format = 0;   // -1 NABF file, 1 dat file
    bool process_output = false;
    bool ppl = true;
    bool show_statistics = false;
    bool parse_special = false;
    int32_t pca_batch = 100;
    int32_t pca_iter = 1000;
    int32_t method = 0;
    std::string positive_file = "tools/cvector-generator/positive.txt";
    std::string negative_file = "tools/cvector-generator/negative.txt";
    bool spm_infill = false;
    bool batched_bench_output_jsonl = false;
    bool ids = false;
    bool stdin = false;
    bool no_bos = false;
    bool show_count = false;
    std::string output;

    // model-loading callback and speech
    tarn_progress_callback load_progress_callback = nullptr;
    void * load_progress_callback_user_data = nullptr;
    std::string tts_lang;
    std::string tts_voice;
    std::string tts_speaker_file;
    std::string tts_speaker_text;
};

// ---- model and context parameters derived from the record ----

// Load parameters of the record's model; the pointers refer into params, which must outlive them.
tarn_model_params common_model_params_from(const common_params & params);
// Context parameters of the record.
tarn_context_params common_context_params_from(const common_params & params);
// Loads one file, or a model split over several (none: the library refuses); null on failure.
tarn_model * common_model_load_paths(const std::vector<std::string> & paths, const tarn_model_params & mparams);
