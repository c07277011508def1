// Public interface of the model library tarn: models, vocabularies, contexts, batches, samplers.
// Each component keeps its declarations in its own section below.
#pragma once

#include "nabla.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "nabla-sched.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tarn_token;    // -1: none
typedef int32_t tarn_pos;      // -1: none
typedef int32_t tarn_seq_id;   // -1: none

#define TARN_TOKEN_NULL -1

// ---- logging ----

// The model library's log callback is the tensor library's type; levels 1 debug to 4 error.
typedef nabla_log_callback tarn_log_callback;

// Installs the callback (null: the default printer) in the model library and the tensor library.
void tarn_log_set(tarn_log_callback log_callback, void * user_data);
// The pair the tensor library holds (never a null callback); either out-pointer may be null.
void tarn_log_get(tarn_log_callback * log_callback, void ** user_data);

// ---- model ----

// Value type of a metadata override.
enum tarn_model_kv_override_type {
    TARN_KV_OVERRIDE_TYPE_INT = 0,
    TARN_KV_OVERRIDE_TYPE_FLOAT = 1,
    TARN_KV_OVERRIDE_TYPE_BOOL = 2,
    TARN_KV_OVERRIDE_TYPE_STR = 3,
};

// One metadata override given on the command line; a list of them ends with an empty key.
struct tarn_model_kv_override {
    int32_t tag;   // tarn_model_kv_override_type
    char key[128];
    union {
        int64_t val_i64;
        double val_f64;
        bool val_bool;
        char val_str[128];
    };
};

struct tarn_model;

// How a model is spread over several devices.
enum tarn_split_mode {
    TARN_SPLIT_MODE_NONE = 0,     // one device
    TARN_SPLIT_MODE_LAYER = 1,    // layers and KV spread over the devices
    TARN_SPLIT_MODE_ROW = 2,      // weights split by rows
    TARN_SPLIT_MODE_TENSOR = 3,   // weights and KV split over the devices of one meta device
};

// How tensor data is read.
enum tarn_load_mode {
    TARN_LOAD_MODE_AUTO = -1,
    TARN_LOAD_MODE_NONE = 0,
    TARN_LOAD_MODE_MMAP = 1,
    TARN_LOAD_MODE_MLOCK = 2,
    TARN_LOAD_MODE_MMAP_MLOCK = 3,
    TARN_LOAD_MODE_DIO = 4,
};

enum tarn_flash_attn_type {
    TARN_FLASH_ATTN_TYPE_AUTO = -1,
    TARN_FLASH_ATTN_TYPE_DISABLED = 0,
    TARN_FLASH_ATTN_TYPE_ENABLED = 1,
};

// Sampling settings a model file may carry, as keys of the metadata accessors.
enum tarn_model_meta_key {
    TARN_MODEL_META_KEY_SAMPLING_SEQUENCE = 0,
    TARN_MODEL_META_KEY_SAMPLING_TOP_K = 1,
    TARN_MODEL_META_KEY_SAMPLING_TOP_P = 2,
    TARN_MODEL_META_KEY_SAMPLING_MIN_P = 3,
    TARN_MODEL_META_KEY_SAMPLING_XTC_PROBABILITY = 4,
    TARN_MODEL_META_KEY_SAMPLING_XTC_THRESHOLD = 5,
    TARN_MODEL_META_KEY_SAMPLING_TEMP = 6,
    TARN_MODEL_META_KEY_SAMPLING_PENALTY_LAST_N = 7,
    TARN_MODEL_META_KEY_SAMPLING_PENALTY_REPEAT = 8,
    TARN_MODEL_META_KEY_SAMPLING_MIROSTAT = 9,
    TARN_MODEL_META_KEY_SAMPLING_MIROSTAT_TAU = 10,
    TARN_MODEL_META_KEY_SAMPLING_MIROSTAT_ETA = 11,
};

// Places the weights whose names match the regular expression in that buffer type; a list ends
// with a null pattern.
struct tarn_model_tensor_buft_override {
    const char * pattern;
    nabla_backend_buffer_type_t buft;
};

// Reports the fraction of tensor data loaded (0..1); returning false cancels the load.
typedef bool (*tarn_progress_callback)(float progress, void * user_data);

// Supplies the data of one tensor of a model described by metadata held in memory.
typedef void (*tarn_tensor_data_callback)(struct nabla_tensor * tensor, void * user_data);

struct tarn_model_params {
    nabla_backend_dev_t * devices;   // null-terminated; null: chosen automatically
    const struct tarn_model_tensor_buft_override * tensor_buft_overrides;

    int32_t n_gpu_layers;   // negative: every layer with its own weights and the output layer
    int32_t split_mode;     // enum tarn_split_mode
    int32_t load_mode;      // enum tarn_load_mode
    int32_t lazy_mode;      // on-demand reading of large tensors: 0 off, 1 auto, 2 on
    int32_t main_gpu;       // split mode none: index of the one device kept; negative keeps none

    // Proportions of the layers per device (tarn_max_devices() floats); the model keeps a copy.
    const float * tensor_split;

    tarn_progress_callback progress_callback;   // null: dots on the log
    void * progress_callback_user_data;

    const struct tarn_model_kv_override * kv_overrides;   // ends with an empty key

    bool vocab_only;        // hyper-parameters and vocabulary only
    bool check_tensors;     // validate tensor data while loading
    bool use_extra_bufts;   // allow the weight-repacking buffer types
    bool no_host;           // bypass the host buffer type
    bool no_alloc;          // tensors and buffers without data
    bool load_nextn;        // also load the next-token-prediction layers
};

struct tarn_model_params tarn_model_default_params(void);

// Each returns a model owned by the caller (tarn_model_free), or null after an error line.
struct tarn_model * tarn_model_load_from_file(const char * path_model, struct tarn_model_params params);
struct tarn_model * tarn_model_load_from_splits(const char ** paths, size_t n_paths, struct tarn_model_params params);
// Tensor data comes from the callback. Sets params->load_mode to none and params->use_extra_bufts
// to false before loading, also when the load fails.
struct tarn_model * tarn_model_init_from_metadata(struct nabf_context * metadata,
                                                  tarn_tensor_data_callback set_tensor_data, void * set_tensor_data_ud,
                                                  struct tarn_model_params * params);
// Null is ignored.
void tarn_model_free(struct tarn_model * model);

// Library-wide set-up and information.
void tarn_backend_init(void);
void tarn_backend_free(void);
void tarn_numa_init(uint32_t numa);                                // enum nabla_numa_strategy
const char * tarn_print_system_info(void);                         // shared static text, rebuilt on every call
const char * tarn_load_mode_name(int32_t load_mode);               // fatal for an unknown value
const char * tarn_flash_attn_type_name(int32_t flash_attn_type);   // fatal for an unknown value
size_t tarn_max_devices(void);
bool tarn_supports_gpu_offload(void);
bool tarn_supports_rpc(void);
int64_t tarn_time_us(void);
const char * tarn_version_string(void);

// Shape and identity of a loaded model.
uint32_t tarn_model_n_ctx_train(const struct tarn_model * model);
uint32_t tarn_model_n_embd(const struct tarn_model * model);
uint32_t tarn_model_n_embd_inp(const struct tarn_model * model);
uint32_t tarn_model_n_embd_out(const struct tarn_model * model);
uint32_t tarn_model_n_layer(const struct tarn_model * model);   // without the next-n layers
uint32_t tarn_model_n_layer_nextn(const struct tarn_model * model);
int32_t tarn_model_n_main_weight_layers(const struct tarn_model * model);
int32_t tarn_model_n_gpu_layers(const struct tarn_model * model);
uint32_t tarn_model_n_expert(const struct tarn_model * model);
uint32_t tarn_model_n_swa(const struct tarn_model * model);
uint32_t tarn_model_n_cls_out(const struct tarn_model * model);
int32_t tarn_model_rope_type(const struct tarn_model * model);
uint64_t tarn_model_n_params(const struct tarn_model * model);
uint64_t tarn_model_size(const struct tarn_model * model);
int32_t tarn_model_ftype(const struct tarn_model * model);
size_t tarn_model_n_tensors(const struct tarn_model * model);
const char * tarn_model_arch_name(const struct tarn_model * model);
bool tarn_model_has_encoder(const struct tarn_model * model);
bool tarn_model_has_decoder(const struct tarn_model * model);
bool tarn_model_is_hybrid(const struct tarn_model * model);
bool tarn_model_is_recurrent(const struct tarn_model * model);
bool tarn_model_supports_cfg(const struct tarn_model * model);
int32_t tarn_model_decoder_start_token(const struct tarn_model * model);   // -1: none
int32_t tarn_model_realtime_delay_tokens(const struct tarn_model * model);
int32_t tarn_model_selector_top_k(const struct tarn_model * model);
int32_t tarn_model_dflash_kind(const struct tarn_model * model);                    // -1: not a draft head of that kind
const int32_t * tarn_model_dflash_target_layers(const struct tarn_model * model);   // null when none
size_t tarn_model_n_dflash_target_layers(const struct tarn_model * model);
const char * tarn_model_cls_label(const struct tarn_model * model, uint32_t i);   // null past the end
const struct tarn_vocab * tarn_model_get_vocab(const struct tarn_model * model);

// Devices and placement.
size_t tarn_model_n_devices(const struct tarn_model * model);
nabla_backend_dev_t tarn_model_get_device(const struct tarn_model * model, int32_t i);   // null out of range
int32_t tarn_model_split_mode(const struct tarn_model * model);
const float * tarn_model_tensor_split(const struct tarn_model * model);
bool tarn_model_has_tensor_overrides(const struct tarn_model * model);
bool tarn_model_is_no_alloc(const struct tarn_model * model);
nabla_backend_dev_t tarn_model_dev_output(const struct tarn_model * model);

// Token-embedding rows as floats. The size query writes the whole table when dst is not null and
// returns its element count (0 without tokens or table); the row copy returns count * n_embd, or 0
// as soon as an id is outside the table (earlier rows stay written).
uint32_t tarn_model_aux_embd_size(const struct tarn_model * model, float * dst);
uint64_t tarn_model_copy_tok_embd_rows(const struct tarn_model * model, const tarn_token * ids, uint32_t count,
                                       float * dst);

// Metadata as text, written with snprintf semantics; the result is snprintf's, or -1 (with an
// empty text when buf_size > 0) for an index out of range or an absent key.
int32_t tarn_model_meta_count(const struct tarn_model * model);
int32_t tarn_model_meta_key_by_index(const struct tarn_model * model, int32_t i, char * buf, size_t buf_size);
int32_t tarn_model_meta_val_str_by_index(const struct tarn_model * model, int32_t i, char * buf, size_t buf_size);
int32_t tarn_model_meta_val_str(const struct tarn_model * model, const char * key, char * buf, size_t buf_size);
// The string arrays whose key begins with "tokenizer.tts_dict"; -1 / null otherwise.
int32_t tarn_model_meta_arr_count(const struct tarn_model * model, const char * key);
const char * tarn_model_meta_arr_str(const struct tarn_model * model, const char * key, int32_t i);
const char * tarn_model_meta_key_str(enum tarn_model_meta_key key);   // null for other values

// The file's chat template (name null) or the named one; null when there is none.
const char * tarn_model_chat_template(const struct tarn_model * model, const char * name);

// Forms "<prefix>-<index + 1>-of-<count>.nabf" (five digits each) into split_path; returns the
// length written, 0 on error or when the name does not fit.
int tarn_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no, int split_count);
// Writes the prefix of a split path of that index and count; returns its length (even when the
// output was cut), 0 when the path is not such a split path.
int tarn_split_prefix(char * split_prefix, size_t maxlen, const char * split_path, int split_no, int split_count);

// Writes up to len pointers to the built-in chat format names in byte order; returns their count.
int32_t tarn_chat_builtin_templates(const char ** output, size_t len);

// One chat message; both strings belong to the caller.
typedef struct tarn_chat_message {
    const char * role;
    const char * content;
} tarn_chat_message;

// Renders the messages with the built-in format that tmpl names or whose source text it is (null:
// "chatml"), followed by the assistant's opening when add_ass is set. Copies the text into buf
// like strncpy with a count of length (no terminator when it does not fit) and returns the full
// length of the text, so a caller can grow its buffer and call again; -1 when tmpl stands for no
// built-in format, with buf untouched.
int32_t tarn_chat_apply_template(const char * tmpl, const tarn_chat_message * chat, size_t n_msg, bool add_ass,
                                 char * buf, int32_t length);

// ---- vocabulary ----

struct tarn_vocab;

// Tokenizer type of a vocabulary. The enum carries no typedef: its name is also an accessor's.
enum tarn_vocab_type {
    TARN_VOCAB_TYPE_NONE = 0,     // no vocabulary
    TARN_VOCAB_TYPE_SPM = 1,      // byte-fallback score-driven merging
    TARN_VOCAB_TYPE_BPE = 2,      // byte-level byte-pair encoding
    TARN_VOCAB_TYPE_WPM = 3,      // word pieces
    TARN_VOCAB_TYPE_UGM = 4,      // unigram
    TARN_VOCAB_TYPE_RWKV = 5,     // greedy trie matching
    TARN_VOCAB_TYPE_PLAMO2 = 6,   // table-driven dynamic programme
    TARN_VOCAB_TYPE_TEST = 7,     // hashing test tokenizer
    TARN_VOCAB_TYPE_PLAMO3 = 8,
};

// Pre-tokenizer kind of a BPE vocabulary (16, 33 and 34 are unassigned).
enum tarn_vocab_pre_type {
    TARN_VOCAB_PRE_TYPE_DEFAULT = 0,
    TARN_VOCAB_PRE_TYPE_TARN3 = 1,
    TARN_VOCAB_PRE_TYPE_DEEPSEEK_LLM = 2,
    TARN_VOCAB_PRE_TYPE_DEEPSEEK_CODER = 3,
    TARN_VOCAB_PRE_TYPE_FALCON = 4,
    TARN_VOCAB_PRE_TYPE_MPT = 5,
    TARN_VOCAB_PRE_TYPE_STARCODER = 6,
    TARN_VOCAB_PRE_TYPE_GPT_2 = 7,
    TARN_VOCAB_PRE_TYPE_REFACT = 8,
    TARN_VOCAB_PRE_TYPE_COMMAND_R = 9,
    TARN_VOCAB_PRE_TYPE_STABLELM2 = 10,
    TARN_VOCAB_PRE_TYPE_QWEN2 = 11,
    TARN_VOCAB_PRE_TYPE_OLMO = 12,
    TARN_VOCAB_PRE_TYPE_DBRX = 13,
    TARN_VOCAB_PRE_TYPE_SMAUG_BPE = 14,
    TARN_VOCAB_PRE_TYPE_PORO_CHAT = 15,
    TARN_VOCAB_PRE_TYPE_CHATGLM_BPE = 17,
    TARN_VOCAB_PRE_TYPE_VIKING = 18,
    TARN_VOCAB_PRE_TYPE_JAIS = 19,
    TARN_VOCAB_PRE_TYPE_TEKKEN = 20,
    TARN_VOCAB_PRE_TYPE_SMOLLM = 21,
    TARN_VOCAB_PRE_TYPE_CODESHELL = 22,
    TARN_VOCAB_PRE_TYPE_BLOOM = 23,
    TARN_VOCAB_PRE_TYPE_GPT3_FINNISH = 24,
    TARN_VOCAB_PRE_TYPE_EXAONE = 25,
    TARN_VOCAB_PRE_TYPE_CHAMELEON = 26,
    TARN_VOCAB_PRE_TYPE_MINERVA_7B = 27,
    TARN_VOCAB_PRE_TYPE_DEEPSEEK_V3 = 28,
    TARN_VOCAB_PRE_TYPE_GPT_4O = 29,
    TARN_VOCAB_PRE_TYPE_SUPERBPE = 30,
    TARN_VOCAB_PRE_TYPE_TRILLION = 31,
    TARN_VOCAB_PRE_TYPE_BAILINGMOE = 32,
    TARN_VOCAB_PRE_TYPE_SEED_CODER = 35,
    TARN_VOCAB_PRE_TYPE_HUNYUAN = 36,
    TARN_VOCAB_PRE_TYPE_KIMI_K2 = 37,
    TARN_VOCAB_PRE_TYPE_HUNYUAN_DENSE = 38,
    TARN_VOCAB_PRE_TYPE_GROK_2 = 39,
    TARN_VOCAB_PRE_TYPE_GRANITE_DOCLING = 40,
    TARN_VOCAB_PRE_TYPE_MINIMAX_M2 = 41,
    TARN_VOCAB_PRE_TYPE_AFMOE = 42,
    TARN_VOCAB_PRE_TYPE_SOLAR_OPEN = 43,
    TARN_VOCAB_PRE_TYPE_YOUTU = 44,
    TARN_VOCAB_PRE_TYPE_EXAONE_MOE = 45,
    TARN_VOCAB_PRE_TYPE_QWEN35 = 46,
    TARN_VOCAB_PRE_TYPE_TINY_AYA = 47,
    TARN_VOCAB_PRE_TYPE_JOYAI_LLM = 48,
    TARN_VOCAB_PRE_TYPE_JAIS_2 = 49,
    TARN_VOCAB_PRE_TYPE_GEMMA4 = 50,
    TARN_VOCAB_PRE_TYPE_SARVAM_MOE = 51,
    TARN_VOCAB_PRE_TYPE_MINICPM5 = 52,
    TARN_VOCAB_PRE_TYPE_WHITESPACE = 53,
    TARN_VOCAB_PRE_TYPE_GRANITE_EMBED_MULTI_97M = 54,
    TARN_VOCAB_PRE_TYPE_MELLUM2 = 55,
    TARN_VOCAB_PRE_TYPE_LAGUNA = 56,
    TARN_VOCAB_PRE_TYPE_HY_V4 = 57,
    TARN_VOCAB_PRE_TYPE_SPARK2_5 = 58,
    TARN_VOCAB_PRE_TYPE_UFAKZEKA = 59,
    TARN_VOCAB_PRE_TYPE_MMBERT = 60,
    TARN_VOCAB_PRE_TYPE_K2_HORIZON = 61,
    TARN_VOCAB_PRE_TYPE_FLINT = 62,
    TARN_VOCAB_PRE_TYPE_DOMYN_SMALL = 63,
    TARN_VOCAB_PRE_TYPE_NEMOTRON_3_5_EMBED = 64,
    TARN_VOCAB_PRE_TYPE_SOPRANO = 65,
    TARN_VOCAB_PRE_TYPE_TEKKEN_NUM3 = 66,
    TARN_VOCAB_PRE_TYPE_ZONOS3 = 67,
    TARN_VOCAB_PRE_TYPE_INKLING = 68,
};

// Attribute bits of one token.
enum tarn_token_attr {
    TARN_TOKEN_ATTR_UNDEFINED = 0,
    TARN_TOKEN_ATTR_UNKNOWN = 1 << 0,
    TARN_TOKEN_ATTR_UNUSED = 1 << 1,
    TARN_TOKEN_ATTR_NORMAL = 1 << 2,
    TARN_TOKEN_ATTR_CONTROL = 1 << 3,
    TARN_TOKEN_ATTR_USER_DEFINED = 1 << 4,
    TARN_TOKEN_ATTR_BYTE = 1 << 5,
    TARN_TOKEN_ATTR_LSTRIP = 1 << 7,
    TARN_TOKEN_ATTR_RSTRIP = 1 << 8,
};

// Accessors of a loaded vocabulary (from tarn_model_get_vocab; never freed by callers).
int32_t tarn_vocab_n_tokens(const struct tarn_vocab * vocab);
enum tarn_vocab_type tarn_vocab_type(const struct tarn_vocab * vocab);
enum tarn_vocab_pre_type tarn_vocab_get_pre_type(const struct tarn_vocab * vocab);

// Special token ids; -1 (TARN_TOKEN_NULL) when the vocabulary has no such token.
tarn_token tarn_vocab_bos(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_eos(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_eot(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_sep(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_mask(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_fim_pre(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_fim_suf(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_fim_mid(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_fim_pad(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_fim_rep(const struct tarn_vocab * vocab);
tarn_token tarn_vocab_fim_sep(const struct tarn_vocab * vocab);

bool tarn_vocab_get_add_bos(const struct tarn_vocab * vocab);
bool tarn_vocab_get_add_eos(const struct tarn_vocab * vocab);
bool tarn_vocab_get_add_sep(const struct tarn_vocab * vocab);

// Tokens the sampler set-up bans; null when there are none. n_tokens, when not null, gets the count.
const tarn_token * tarn_vocab_get_suppress_tokens(const struct tarn_vocab * vocab, int32_t * n_tokens);

// Token properties. An id outside the vocabulary throws std::out_of_range (C++ callers); asking
// a vocabulary of type NONE for token data is a fatal error.
bool tarn_vocab_is_eog(const struct tarn_vocab * vocab, tarn_token token);   // false for -1
enum tarn_token_attr tarn_vocab_get_attr(const struct tarn_vocab * vocab, tarn_token token);
bool tarn_vocab_is_control(const struct tarn_vocab * vocab, tarn_token token);
const char * tarn_vocab_get_text(const struct tarn_vocab * vocab, tarn_token token);

// Writes the token ids of text_len bytes of text into tokens (no more than n_tokens_max) and
// returns their number; minus the number needed when they do not fit (nothing written), or
// INT32_MIN when the count would reach INT32_MAX. add_special adds the BOS/EOS/SEP the vocabulary
// asks for; parse_special lets the texts of control and unknown tokens in the text become those
// tokens (user-defined tokens always do). Like the token properties, it throws std::out_of_range
// (C++ callers) when the vocabulary lacks a token its tokenizer needs (such as a byte token).
int32_t tarn_tokenize(const struct tarn_vocab * vocab, const char * text, int32_t text_len, tarn_token * tokens,
                      int32_t n_tokens_max, bool add_special, bool parse_special);

// Writes the token's text piece into buf (no terminating zero) and returns its length; minus the
// length needed when it does not fit (nothing written). Control and unknown tokens give 0 unless
// special; up to lstrip leading spaces are skipped.
int32_t tarn_token_to_piece(const struct tarn_vocab * vocab, tarn_token token, char * buf, int32_t length,
                            int32_t lstrip, bool special);
// Joins the pieces of the tokens into text (no terminating zero) and returns its length; minus the
// size needed when it does not fit. remove_special drops the BOS/EOS the vocabulary adds;
// unparse_special renders special tokens as their text.
int32_t tarn_detokenize(const struct tarn_vocab * vocab, const tarn_token * tokens, int32_t n_tokens, char * text,
                        int32_t text_len_max, bool remove_special, bool unparse_special);

// ---- adapters ----

struct tarn_adapter_lora;

// Loads a LoRA adapter for the model from a file or an open stream (left open); null after an
// error line. The adapter is registered with the model, which frees it unless freed before.
struct tarn_adapter_lora * tarn_adapter_lora_init(struct tarn_model * model, const char * path_lora);
struct tarn_adapter_lora * tarn_adapter_lora_init_from_file_ptr(struct tarn_model * model, FILE * file);
void tarn_adapter_lora_free(struct tarn_adapter_lora * adapter);

// A scalar metadata value of the adapter as text (snprintf-like result), or -1 and "" when absent.
int32_t tarn_adapter_meta_val_str(const struct tarn_adapter_lora * adapter, const char * key, char * buf,
                                  size_t buf_size);

// The token sequence that activates the adapter (empty for an ordinary adapter).
uint64_t tarn_adapter_get_alora_n_invocation_tokens(const struct tarn_adapter_lora * adapter);
const tarn_token * tarn_adapter_get_alora_invocation_tokens(const struct tarn_adapter_lora * adapter);

// ---- context and batches ----

struct tarn_context;
struct tarn_batch_ext;

// A context's memory module (KV cache, recurrent state or both); null when it has none.
typedef struct tarn_memory_i * tarn_memory_t;

// ---- sequence state ----

// Partial state: caches without a sliding window write and read nothing.
#define TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY 1u
// Tensor rows stay in device memory staged per sequence; the buffer holds the plain values only.
#define TARN_STATE_SEQ_FLAGS_DEVICE_STAGING 2u
#define TARN_STATE_SEQ_MAGIC                0x6E627371u   // "nbsq"
#define TARN_STATE_SEQ_VERSION              4u

// Bytes the state of one sequence (-1: every sequence) takes; 0 on error.
size_t tarn_state_seq_get_size(struct tarn_context * ctx, tarn_seq_id seq_id);
size_t tarn_state_seq_get_size_ext(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags);
// Writes the state into dst; returns the bytes written, 0 on error (dst too small).
size_t tarn_state_seq_get_data(struct tarn_context * ctx, uint8_t * dst, size_t size, tarn_seq_id seq_id);
size_t tarn_state_seq_get_data_ext(struct tarn_context * ctx, uint8_t * dst, size_t size, tarn_seq_id seq_id,
                                   uint32_t flags);
// Restores a state into dest_seq_id; returns the bytes consumed, 0 on error (nothing restored).
size_t tarn_state_seq_set_data(struct tarn_context * ctx, const uint8_t * src, size_t size, tarn_seq_id dest_seq_id);
size_t tarn_state_seq_set_data_ext(struct tarn_context * ctx, const uint8_t * src, size_t size, tarn_seq_id dest_seq_id,
                                   uint32_t flags);
// The same bytes as get_data_ext / set_data_ext handed to or taken from the caller in pieces, so a
// state can go to or come from a file without a buffer of its own; rows in host memory are passed
// in place. A callback returns false to fail the call. Device staging is not available here.
typedef bool (*tarn_state_write_fn)(const void * src, size_t size, void * user_data);
typedef bool (*tarn_state_read_fn)(void * dst, size_t size, void * user_data);
// Returns the bytes written, 0 on error.
size_t tarn_state_seq_write_ext(struct tarn_context * ctx, tarn_seq_id seq_id, uint32_t flags,
                                tarn_state_write_fn write, void * user_data);
// Reads at most size bytes; returns the bytes consumed, 0 on error (nothing restored).
size_t tarn_state_seq_read_ext(struct tarn_context * ctx, tarn_seq_id dest_seq_id, uint32_t flags, size_t size,
                               tarn_state_read_fn read, void * user_data);
// A sequence and the caller's token words in a file; returns the file size, 0 on error.
size_t tarn_state_seq_save_file(struct tarn_context * ctx, const char * filepath, tarn_seq_id seq_id,
                                const tarn_token * tokens, size_t n_token_count);
// With a null token buffer only the token count is read; returns the bytes consumed, 0 on error.
size_t tarn_state_seq_load_file(struct tarn_context * ctx, const char * filepath, tarn_seq_id dest_seq_id,
                                tarn_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out);

enum tarn_context_type {
    TARN_CONTEXT_TYPE_DEFAULT = 0,
    TARN_CONTEXT_TYPE_MTP = 1,   // evaluates a model's next-n layers as a draft
};

// A backend sampler chain for one sequence.
struct tarn_sampler_seq_config {
    tarn_seq_id seq_id;
    struct tarn_sampler * sampler;
};

struct tarn_context_params {
    uint32_t n_ctx;                   // 0: the model's training context
    uint32_t n_batch;                 // most tokens one decode call accepts
    uint32_t n_ubatch;                // largest micro-batch; 0: n_batch
    uint32_t n_seq_max;               // sequences; 0 counts as 1, at most 256
    uint32_t n_rs_seq;                // recurrent rollback snapshots per sequence
    uint32_t n_outputs_max;           // 0: the resolved n_batch
    uint32_t n_outputs_max_per_seq;   // 0: n_outputs_max
    int32_t n_threads;
    int32_t n_threads_batch;
    int32_t ctx_type;            // enum tarn_context_type
    int32_t rope_scaling_type;   // -1: the model's
    int32_t pooling_type;        // -1: the model's
    int32_t attention_type;      // -1: the model's; 0 causal; other values non-causal
    int32_t flash_attn_type;     // enum tarn_flash_attn_type

    float rope_freq_base;     // 0: the model's
    float rope_freq_scale;    // 0: the model's
    float yarn_ext_factor;    // negative: the model's
    float yarn_attn_factor;   // negative: the model's
    float yarn_beta_fast;     // negative: the model's
    float yarn_beta_slow;     // negative: the model's
    uint32_t yarn_orig_ctx;   // 0: the model's

    nabla_backend_sched_eval_callback cb_eval;
    void * cb_eval_user_data;

    enum nabla_type type_k;   // K cache element type
    enum nabla_type type_v;   // V cache element type

    uint64_t moe_cache_size;     // bytes of the expert weight cache; 0: none
    float moe_cache_cpu_share;   // share (0..1) of cache misses the CPU computes once the cache is full

    nabla_abort_callback abort_callback;   // polled by the backends during compute
    void * abort_callback_data;

    bool embeddings;
    bool offload_kqv;
    bool no_perf;
    bool op_offload;
    bool swa_full;
    bool kv_unified;

    struct tarn_sampler_seq_config * samplers;
    size_t n_samplers;

    struct tarn_context * ctx_other;   // the target context a draft head reads from
};

struct tarn_context_params tarn_context_default_params(void);

// A context for the model (which must outlive it), or null after an error line.
struct tarn_context * tarn_init_from_model(struct tarn_model * model, struct tarn_context_params params);
// Null is ignored.
void tarn_free(struct tarn_context * ctx);

// Null-safe operations on a memory module; a null handle gives false, true (seq_rm), -1 or nothing.
bool tarn_memory_can_shift(tarn_memory_t mem);
void tarn_memory_clear(tarn_memory_t mem, bool data);
bool tarn_memory_seq_rm(tarn_memory_t mem, tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1);
void tarn_memory_seq_cp(tarn_memory_t mem, tarn_seq_id seq_id_src, tarn_seq_id seq_id_dst, tarn_pos p0, tarn_pos p1);
void tarn_memory_seq_add(tarn_memory_t mem, tarn_seq_id seq_id, tarn_pos p0, tarn_pos p1, tarn_pos delta);
tarn_pos tarn_memory_seq_pos_min(tarn_memory_t mem, tarn_seq_id seq_id);
tarn_pos tarn_memory_seq_pos_max(tarn_memory_t mem, tarn_seq_id seq_id);

// rows x width floats read from data.
typedef struct tarn_batch_ext_embd {
    const float * data;
    uint64_t rows;
    uint64_t width;
} tarn_batch_ext_embd;
typedef tarn_batch_ext_embd tarn_embd_view;

// An input batch sized and checked for the context (capacity n_batch); owned by the caller.
struct tarn_batch_ext * tarn_batch_ext_init(struct tarn_context * ctx);
void tarn_batch_ext_free(struct tarn_batch_ext * batch);   // null is ignored
// Removes every entry and forgets the embedding width the entries fixed.
void tarn_batch_ext_clear(struct tarn_batch_ext * batch);

// Each adds an entry and returns its index; -1 full, -3 seq_id outside [0, n_seq_max), -2 token,
// embedding or row refused (the entry stays, without it).
int32_t tarn_batch_ext_add_token(struct tarn_batch_ext * batch, tarn_seq_id seq_id, tarn_token token);
int32_t tarn_batch_ext_add_embd(struct tarn_batch_ext * batch, tarn_seq_id seq_id, tarn_batch_ext_embd embd);
int32_t tarn_batch_ext_add_embd_row(struct tarn_batch_ext * batch, tarn_seq_id seq_id, int32_t row);

// Each changes entry idx; false for an index outside the batch or a refused value.
bool tarn_batch_ext_add_seq(struct tarn_batch_ext * batch, int32_t idx, tarn_seq_id seq_id);
// The first embedding fixes the width (n_embd or its alternative) every later one must have.
bool tarn_batch_ext_set_embd(struct tarn_batch_ext * batch, int32_t idx, tarn_batch_ext_embd embd);
bool tarn_batch_ext_set_embd_state(struct tarn_batch_ext * batch, int32_t idx, tarn_batch_ext_embd state);
bool tarn_batch_ext_set_embd_state_row(struct tarn_batch_ext * batch, int32_t idx, int32_t row);
// One value for a token entry, else the model's position components per embedding.
bool tarn_batch_ext_set_pos_multi(struct tarn_batch_ext * batch, int32_t idx, const tarn_pos * pos);
bool tarn_batch_ext_set_output(struct tarn_batch_ext * batch, int32_t idx, bool output);
bool tarn_batch_ext_set_logits(struct tarn_batch_ext * batch, int32_t idx, bool output);   // same as set_output
bool tarn_batch_ext_set_entry_flag(struct tarn_batch_ext * batch, int32_t idx, int32_t value);
bool tarn_batch_ext_set_decision_group(struct tarn_batch_ext * batch, int32_t idx, int32_t value);   // value >= 0

// Runs a batch: mode 0 encodes, 1 decodes. 0 success; 1 no memory slot (nothing evaluated);
// 2 aborted (the failed micro-batch's positions removed); -1 invalid batch or mode; -2 memory,
// reservation or output failure; -3 graph build, memory apply or compute failure.
int32_t tarn_process(struct tarn_context * ctx, int32_t mode, const struct tarn_batch_ext * batch);

// Outputs of the last batch, rows in batch order. An index i < 0 counts from the last output;
// an invalid index logs the reason and gives null (-1, 0).
float * tarn_get_logits_ith(struct tarn_context * ctx, int32_t i);
float * tarn_get_embeddings(struct tarn_context * ctx);
float * tarn_get_embeddings_ith(struct tarn_context * ctx, int32_t i);
float * tarn_get_embeddings_seq(struct tarn_context * ctx, tarn_seq_id seq_id);   // pooled; null when absent
float * tarn_get_embeddings_layer_inp(struct tarn_context * ctx, int32_t lid);    // n_embd per batch token
float * tarn_get_embeddings_nextn(struct tarn_context * ctx);
float * tarn_get_embeddings_nextn_ith(struct tarn_context * ctx, int32_t i);
// Rows [first, first + n) of the next-n states kept on the device; false without them or out of range.
bool tarn_copy_h_nextn_rows(struct tarn_context * ctx, int32_t first, int32_t n, float * dst);
bool tarn_set_h_nextn_rows(struct tarn_context * ctx, int32_t first, int32_t n, const float * src);
// Results of backend sampling per output.
tarn_token tarn_get_sampled_token_ith(struct tarn_context * ctx, int32_t i);
float * tarn_get_sampled_probs_ith(struct tarn_context * ctx, int32_t i);
uint32_t tarn_get_sampled_probs_count_ith(struct tarn_context * ctx, int32_t i);
float * tarn_get_sampled_logits_ith(struct tarn_context * ctx, int32_t i);
uint32_t tarn_get_sampled_logits_count_ith(struct tarn_context * ctx, int32_t i);
// The candidate ids of the output row, or every token id 0 .. n_vocab - 1.
const tarn_token * tarn_get_sampled_candidates_ith(struct tarn_context * ctx, int32_t i);

// The model the context was created for.
const struct tarn_model * tarn_get_model(const struct tarn_context * ctx);
// Waits until the context's pending computation has finished and books its timing.
void tarn_synchronize(struct tarn_context * ctx);

// ---- context: timings, thread pools, samplers, adapters, switches and accessors ----

// Timings in milliseconds since construction or the last reset; the token counts are at least 1.
struct tarn_perf_context_data {
    double t_start_ms;
    double t_load_ms;
    double t_p_eval_ms;
    double t_eval_ms;
    int32_t n_p_eval;
    int32_t n_eval;
    int32_t n_reused;
    int32_t n_realloc_same;
    int32_t n_realloc_diff;
};

// A null context gives a zeroed record.
struct tarn_perf_context_data tarn_perf_context(const struct tarn_context * ctx);
// Restarts the timings and counts (the reallocation counters stay).
void tarn_perf_context_reset(struct tarn_context * ctx);

// Single-token graphs run on threadpool, larger ones on threadpool_batch (null: threadpool).
void tarn_attach_threadpool(struct tarn_context * ctx, nabla_threadpool_t threadpool,
                            nabla_threadpool_t threadpool_batch);

// Runs the sampler chain of the sequence inside the graph (null removes it). False when the
// chain cannot run on the backend: the sequence is then sampled on the CPU.
bool tarn_set_sampler(struct tarn_context * ctx, tarn_seq_id seq_id, struct tarn_sampler * sampler);

// Replaces the active LoRA adapters; adapters with scale 0 are left out. Always 0.
int32_t tarn_set_adapters_lora(struct tarn_context * ctx, struct tarn_adapter_lora ** adapters, size_t n_adapters,
                               const float * scales);
// Writes the control vector of layers [il_start, il_end] (len floats, n_embd per layer from layer
// 1; null data turns it off). 0 on success, -1 otherwise.
int32_t tarn_set_adapter_cvec(struct tarn_context * ctx, const float * data, size_t len, int32_t n_embd,
                              int32_t il_start, int32_t il_end);

// Switches of what future graphs produce; they take effect at the next decode.
void tarn_set_causal_attn(struct tarn_context * ctx, bool value);
void tarn_set_embeddings(struct tarn_context * ctx, bool value);
// Captures the input of layer lid (0 .. n_layer; fatal outside).
void tarn_set_embeddings_layer_inp(struct tarn_context * ctx, int32_t lid, bool enable);
void tarn_set_embeddings_layer_inp_dev(struct tarn_context * ctx, bool value);
// Next-n hidden states: for every token, or for the output rows only when masked.
void tarn_set_embeddings_nextn(struct tarn_context * ctx, bool value, bool masked);
// Keeps the next-n states on the output device; needs them on and unmasked. True when they are kept there.
bool tarn_set_embeddings_nextn_dev(struct tarn_context * ctx, bool value);
// The context whose device next-n states an MTP context reads; true when it can read them.
bool tarn_set_nextn_source(struct tarn_context * ctx, struct tarn_context * source);
// Which next-n block (n_layer + offset) an MTP graph runs; graph building checks the range.
void tarn_set_nextn_layer_offset(struct tarn_context * ctx, int32_t offset);

// Diffusion decoding of a "diffusion-gemma" context, read when its next graphs are built. Phase 0
// runs prompt rows then canvas rows in one micro-batch (any other value counts as 0), 1 a prompt
// chunk that is written to the context's prompt-KV store after n_prefilled stored tokens of a
// prompt of n_prompt tokens, 2 the canvas rows over the n_prompt stored tokens. False, changing
// nothing, for other models or negative counts.
bool tarn_set_diffusion_phase(struct tarn_context * ctx, int32_t phase, int64_t n_prompt, int64_t n_prefilled);
// Self-conditioning of the canvas rows on the previous step's canvas logits (softmax of the logits
// times in_scale, its expected embedding through a gated block times out_scale): kept on the device
// and written by every graph with canvas rows when on_device, else read from the host array of
// tarn_set_diffusion_sc_logits. False, changing nothing, when enabling it on a model without the
// self-conditioning weights or on another model.
bool tarn_set_diffusion_self_cond(struct tarn_context * ctx, bool enabled, bool on_device, float in_scale,
                                  float out_scale);
// The host array (n_floats floats, n_vocab per canvas row) of the previous canvas logits, borrowed
// until the next decode; a graph that needs more fails its decode. False for other models.
bool tarn_set_diffusion_sc_logits(struct tarn_context * ctx, const float * logits, size_t n_floats);

// Resolved parameters of the context (tarn_n_ctx is declared with the memory queries).
uint32_t tarn_n_batch(const struct tarn_context * ctx);
uint32_t tarn_n_ubatch(const struct tarn_context * ctx);
uint32_t tarn_n_ctx_seq(const struct tarn_context * ctx);
uint32_t tarn_n_seq_max(const struct tarn_context * ctx);
uint32_t tarn_n_rs_seq(const struct tarn_context * ctx);
int32_t tarn_n_threads(const struct tarn_context * ctx);
int32_t tarn_n_threads_batch(const struct tarn_context * ctx);
int32_t tarn_pooling_type(const struct tarn_context * ctx);
bool tarn_get_causal_attn(const struct tarn_context * ctx);
// The context's memory module; null for a null context or one without memory.
tarn_memory_t tarn_get_memory(const struct tarn_context * ctx);
// Whether this draft decoder reads its target's captured layer inputs on one of its own backends.
bool tarn_draft_target_on_device(const struct tarn_context * ctx);
// The context this one was created against (its ctx_other), or null.
struct tarn_context * tarn_get_ctx_other(const struct tarn_context * ctx);

// ---- memory queries for fitting parameters to device memory ----

// Bytes a context holds in one buffer type: the model's weights, the memory module and expert
// cache, the compute buffers (the sizes a dry-run context would allocate).
struct tarn_memory_breakdown_entry {
    nabla_backend_buffer_type_t buft;
    uint64_t model;
    uint64_t context;
    uint64_t compute;
};
// Writes up to n entries (one per buffer type, in a fixed order) and returns how many there are.
size_t tarn_memory_breakdown_list(const struct tarn_context * ctx, struct tarn_memory_breakdown_entry * out, size_t n);
// Context size the context was made with.
uint32_t tarn_n_ctx(const struct tarn_context * ctx);
// Most entries (the end entry included) a tensor buffer-type override list may hold.
size_t tarn_max_tensor_buft_overrides(void);
// Smallest useful expert-cache budget in bytes for the model as loaded; 0 when none applies.
uint64_t tarn_model_moe_cache_min_size(const struct tarn_model * model);
// Reserves the worst-case graphs again when a setter asked for it (a dry-run context then reports
// the new compute sizes). Throws std::runtime_error (C++ callers) when the reservation fails.
void tarn_sched_reserve(struct tarn_context * ctx);

// ---- samplers ----

// One candidate token of an output position.
typedef struct tarn_token_candidate {
    tarn_token id;
    float logit;   // lowered to -INFINITY to exclude a token without removing it
    float prob;    // valid only after a sampler computed it
} tarn_token_candidate;

// The candidates of one output position; samplers filter, rescale or decide them in place.
typedef struct tarn_candidate_array {
    tarn_token_candidate * data;   // may be moved forward inside the caller's buffer by a filter
    size_t size;
    int64_t selected;   // index into data of the chosen candidate; -1: none yet
    bool sorted;        // the first size entries are in descending logit order
} tarn_candidate_array;

// Tensors that backend samplers pass along inside the graph; null = absent.
struct tarn_sampler_graph_data {
    struct nabla_tensor * logits;       // F32 row (transformed or shortened by samplers)
    struct nabla_tensor * probs;        // F32 probabilities of the row
    struct nabla_tensor * sampled;      // I32, one element: the chosen token
    struct nabla_tensor * candidates;   // I32 token ids of the row's entries; null: entry i is token i
};

struct tarn_sampler;

// Operations of a sampler; a null slot means the operation is not provided.
struct tarn_sampler_i {
    const char * (*name)(const struct tarn_sampler * smpl);
    void (*accept)(struct tarn_sampler * smpl, tarn_token token);
    void (*apply)(struct tarn_sampler * smpl, tarn_candidate_array * cur_p);   // required
    void (*reset)(struct tarn_sampler * smpl);
    struct tarn_sampler * (*clone)(const struct tarn_sampler * smpl);   // may be null only when ctx is null
    void (*free)(struct tarn_sampler * smpl);                           // releases ctx only

    // Backend sampling: whether the device behind buft runs every operation this sampler needs.
    bool (*backend_init)(struct tarn_sampler * smpl, nabla_backend_buffer_type_t buft, uint32_t n_outputs_max_per_seq);
    void (*backend_accept)(struct tarn_sampler * smpl, struct nabla_context * ctx, struct nabla_cgraph * gf,
                           struct nabla_tensor * selected_token);
    void (*backend_apply)(struct tarn_sampler * smpl, struct nabla_context * ctx, struct nabla_cgraph * gf,
                          struct tarn_sampler_graph_data * data);
    void (*backend_set_input)(struct tarn_sampler * smpl);
    void (*backend_clear_inputs)(struct tarn_sampler * smpl);

    void (*copy)(const struct tarn_sampler * src, struct tarn_sampler * dst);
};

struct tarn_sampler {
    const struct tarn_sampler_i * iface;
    void * ctx;   // owned by the sampler; null for a stateless sampler
};

// Takes ownership of ctx.
struct tarn_sampler * tarn_sampler_init(const struct tarn_sampler_i * iface, void * ctx);
const char * tarn_sampler_get_name(const struct tarn_sampler * smpl);   // "(null)" without a table
void tarn_sampler_accept(struct tarn_sampler * smpl, tarn_token token);
void tarn_sampler_apply(struct tarn_sampler * smpl, tarn_candidate_array * cur_p);
void tarn_sampler_reset(struct tarn_sampler * smpl);
struct tarn_sampler * tarn_sampler_clone(const struct tarn_sampler * smpl);
// Makes dst's state a copy of src's; both must share one operation table.
void tarn_sampler_copy(const struct tarn_sampler * src, struct tarn_sampler * dst);
void tarn_sampler_free(struct tarn_sampler * smpl);
// The seed in use of a seeded sampler (a chain asks its samplers from the last); 0xFFFFFFFF: none.
uint32_t tarn_sampler_get_seed(const struct tarn_sampler * smpl);

#define TARN_DEFAULT_SEED 0xFFFFFFFF   // asks for a seed from the operating system

struct tarn_sampler_chain_params {
    bool no_perf;   // no timing of accept and apply
};

// A chain is itself a sampler; it owns the samplers added to it.
struct tarn_sampler * tarn_sampler_chain_init(struct tarn_sampler_chain_params params);
void tarn_sampler_chain_add(struct tarn_sampler * chain, struct tarn_sampler * smpl);
// Sampler i; the chain itself for i = -1; null when out of range or when chain is not a chain.
struct tarn_sampler * tarn_sampler_chain_get(struct tarn_sampler * chain, int32_t i);
int tarn_sampler_chain_n(const struct tarn_sampler * chain);
// Marks the leading samplers the device runs as backend samplers; true when all of them are.
bool tarn_sampler_chain_backend_init(struct tarn_sampler * chain, nabla_backend_buffer_type_t buft,
                                     uint32_t n_outputs_max_per_seq);

// Whether the device behind buft runs every graph operation of the sampler (true without a device).
bool tarn_sampler_backend_support(struct tarn_sampler * smpl, nabla_backend_buffer_type_t buft);

// Selection and truncation. Parameters that disable a sampler give a no-op named "?" + its name.
struct tarn_sampler * tarn_sampler_init_greedy(void);
struct tarn_sampler * tarn_sampler_init_dist(uint32_t seed);
struct tarn_sampler * tarn_sampler_init_top_k(int32_t k);
struct tarn_sampler * tarn_sampler_init_top_p(float p, size_t min_keep);
struct tarn_sampler * tarn_sampler_init_min_p(float p, size_t min_keep);
struct tarn_sampler * tarn_sampler_init_typical(float p, size_t min_keep);
struct tarn_sampler * tarn_sampler_init_top_n_sigma(float n);

// Temperature.
struct tarn_sampler * tarn_sampler_init_temp(float t);
struct tarn_sampler * tarn_sampler_init_temp_ext(float t, float delta, float exponent);
struct tarn_sampler * tarn_sampler_init_xtc(float p, float t, size_t min_keep, uint32_t seed);

// Repetition penalties over the last penalty_last_n accepted tokens: logits <= 0 are multiplied by
// penalty_repeat, others divided; then count * penalty_freq + penalty_present is subtracted.
struct tarn_sampler * tarn_sampler_init_penalties(int32_t n_vocab, int32_t penalty_last_n, float penalty_repeat,
                                                  float penalty_freq, float penalty_present);
// Penalises the token that would extend a sequence repeated in the last dry_penalty_last_n tokens by
// dry_multiplier * dry_base^(length - dry_allowed_length); the breaker strings cut repetitions short.
// Neither the vocabulary nor the breaker array is referenced after the call.
struct tarn_sampler * tarn_sampler_init_dry(const struct tarn_vocab * vocab, float dry_multiplier, float dry_base,
                                            int32_t dry_allowed_length, int32_t dry_penalty_last_n,
                                            const char ** seq_breakers, size_t num_breakers);

// One fixed offset added to a token's logit; -INFINITY bans the token.
typedef struct tarn_logit_bias {
    tarn_token token;
    float bias;
} tarn_logit_bias;

// Copies the list; tokens outside [0, n_vocab) are dropped with a warning.
struct tarn_sampler * tarn_sampler_init_logit_bias(int32_t n_vocab, int32_t n_logit_bias,
                                                   const tarn_logit_bias * logit_bias);
// Fill-in-the-middle: stops when end-of-generation tokens are likely enough, merges candidates whose
// texts are prefixes of one another and keeps the clearly preferred ones. The vocabulary must outlive
// the sampler.
struct tarn_sampler * tarn_sampler_init_infill(const struct tarn_vocab * vocab);

// Selectors with feedback from their own choices: mirostat (tau: target surprise in bits, eta: rate,
// m: candidates used to estimate the fall-off), mirostat v2, and adaptive-p (target probability,
// decay of its moving average; a negative target samples the distribution unchanged).
struct tarn_sampler * tarn_sampler_init_mirostat(int32_t n_vocab, uint32_t seed, float tau, float eta, int32_t m);
struct tarn_sampler * tarn_sampler_init_mirostat_v2(uint32_t seed, float tau, float eta);
struct tarn_sampler * tarn_sampler_init_adaptive_p(float target, float decay, uint32_t seed);

// Constrains generation to an NBNF grammar starting at rule grammar_root: candidates that would leave
// the grammar get -INFINITY. An empty or null text gives a sampler that changes nothing; a text that
// does not parse or prepare gives null (the reason is logged). The vocabulary must outlive the sampler.
struct tarn_sampler * tarn_sampler_init_grammar(const struct tarn_vocab * vocab, const char * grammar_str,
                                                const char * grammar_root);
// The same grammar, inactive until one of the trigger tokens is accepted or the generated text matches
// one of the trigger patterns (Perl-compatible, matched byte-wise; a search that backtracks past a
// fixed step limit counts as no match; the first capture group, if any, marks where the grammar
// starts). A pattern that does not compile throws std::invalid_argument from C++ callers.
struct tarn_sampler * tarn_sampler_init_grammar_lazy(const struct tarn_vocab * vocab, const char * grammar_str,
                                                     const char * grammar_root, const char ** trigger_patterns,
                                                     size_t num_trigger_patterns, const tarn_token * trigger_tokens,
                                                     size_t num_trigger_tokens);
// Advances a grammar sampler over text that is already in the context, such as the end of the
// prompt that the output continues. The text is taken as it is written, whatever tokens a
// tokenizer would make of it (one that inserts a space before words after special tokens spells
// it differently). Throws std::runtime_error when the grammar cannot take the text, as accepting
// a token does; std::logic_error for a lazy grammar still awaiting its trigger;
// std::invalid_argument for a sampler that is not a grammar sampler.
void tarn_sampler_grammar_accept_text(struct tarn_sampler * smpl, const char * text, size_t len);
// The candidates of a whole logits row (n_vocab values, one per token id) that a grammar sampler
// allows, written to out in id order with their logits (probability 0); out has room for n_vocab.
// What applying the sampler to the whole row leaves finite, without the forbidden candidates.
// Returns their count, or -1 when the sampler cannot tell apart from the row: not a grammar
// sampler, a lazy grammar awaiting its trigger, or a character pending from the last token.
int32_t tarn_sampler_grammar_fill_allowed(const struct tarn_sampler * smpl, const float * logits, int32_t n_vocab,
                                          tarn_token_candidate * out);
// Whether a trigger pattern compiles for lazy grammars; otherwise false, with the reason (never the
// pattern itself) written to err when err is not null.
bool tarn_grammar_trigger_pattern_check(const char * pattern, char * err, size_t err_size);

#ifdef __cplusplus
}
#endif
