// Shared pieces of the server's request, result and slot code: the prompt token sequence with
// its media chunks and block digests, base64, identifiers, UTF-8 checks, PCM conversion, request
// timings, model descriptions, token probabilities, JSON field selection, LoRA list checks, the
// error object and the framing of server-sent events.
#pragma once

#include "chat/chat.h"
#include "base/json.h"
#include "mtmd.h"
#include "tarn.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct common_chat_role_marker;
struct common_lora_spec;

// ---- prompt tokens ----

struct mtmd_input_chunk_deleter {
    void operator()(mtmd_input_chunk * chunk) const { mtmd_input_chunk_free(chunk); }
};
using mtmd_input_chunk_ptr = std::unique_ptr<mtmd_input_chunk, mtmd_input_chunk_deleter>;

// Entries per digest block.
constexpr size_t SERVER_TOKENS_BLOCK = 64;

using server_tokens_digest = std::array<uint8_t, 32>;

// A prompt's token sequence: ids, and -1 placeholders covered by the media chunk stored at the
// start of their run. Each complete block of 64 entries has a SHA-256 digest chained over all
// blocks before it, so equal digests at block i mean equal content up to the end of block i.
// Move-only; server_tokens_clone makes the deep copy.
struct server_tokens {
    bool has_mtmd = false;
    std::map<size_t, mtmd_input_chunk_ptr> media_chunks;   // start index -> owned image or audio chunk
    std::vector<tarn_token> tokens;
    std::vector<server_tokens_digest> block_hashes;

    server_tokens() = default;
    // The ids are taken unchecked, without media.
    server_tokens(const std::vector<tarn_token> & ids, bool has_mtmd);
    server_tokens(server_tokens && other) noexcept;
    server_tokens & operator=(server_tokens && other) noexcept;
    server_tokens(const server_tokens &) = delete;
    server_tokens & operator=(const server_tokens &) = delete;
    ~server_tokens() = default;
};

// Same flag, entries and digests; every media chunk deep-copied under the same key.
server_tokens server_tokens_clone(const server_tokens & t);

size_t server_tokens_size(const server_tokens & t);
// The chunk starting exactly at the index; std::runtime_error "Chunk not found" otherwise.
const mtmd_input_chunk_ptr & server_tokens_find_chunk(const server_tokens & t, size_t index);
// The first chunk starting after the index with its start; (null, 0) when there is none.
std::pair<const mtmd_input_chunk *, size_t> server_tokens_next_media_after(const server_tokens & t, size_t index);
// Every entry that is not a placeholder, in order.
std::vector<tarn_token> server_tokens_text_tokens(const server_tokens & t);
// The entries themselves; only for a sequence without media.
const std::vector<tarn_token> & server_tokens_get_text_tokens(const server_tokens & t);
std::string server_tokens_detokenize(const server_tokens & t, const tarn_context * ctx, bool special);

// Positions the first n entries take in the text model (a chunk cut by n counts whole); n < 0: all.
int32_t server_tokens_count_pos(const server_tokens & t, int64_t n);
// Entries that span the given number of positions (always at least the first element).
size_t server_tokens_size_up_to(const server_tokens & t, int32_t n_pos);
// Digest blocks two sequences share (binary search over the chained digests).
size_t server_tokens_hashed_prefix(const server_tokens & a, const server_tokens & b);
// Length of the common prefix; a media chunk shared by both counts as a unit.
size_t server_tokens_common_prefix(const server_tokens & a, const server_tokens & b);
// Whether every id is below the vocabulary size of the context's model and every placeholder run
// is exactly one media chunk.
bool server_tokens_validate(const server_tokens & t, const tarn_context * ctx);
bool server_tokens_validate(const server_tokens & t, int32_t n_vocab);
// Spans of the chat format's markers over the entries; media runs are skipped by the scanner.
std::vector<common_chat_marker_span> server_tokens_find_marker_spans(
    const server_tokens & t, const std::vector<common_chat_role_marker> & markers);

// -1 throws std::runtime_error "Invalid token".
void server_tokens_push_back(server_tokens & t, tarn_token id);
void server_tokens_insert(server_tokens & t, const std::vector<tarn_token> & ids);
// Media chunks are stored as deep copies behind n placeholders; text chunks append their ids.
void server_tokens_push_back_chunk_copy(server_tokens & t, const mtmd_input_chunk * chunk);
// The same, with the stored copy made by serialising and loading the chunk back.
void server_tokens_push_back_chunk(server_tokens & t, const mtmd_input_chunk * chunk);
// Appends another sequence, placeholders and (copied) media chunks included.
void server_tokens_push_back_tokens(server_tokens & t, const server_tokens & other);
// Keeps the first n entries; a cut inside a media run throws "Chunk not found" and changes nothing.
void server_tokens_keep_first(server_tokens & t, size_t n);
// Replaces one entry (sequences without media); digests from its block on are dropped.
void server_tokens_set_token(server_tokens & t, size_t index, tarn_token id);
// Hashes the complete blocks that have no digest yet.
void server_tokens_update_block_hashes(server_tokens & t);

// ---- base64 ----

// The standard character set "A-Za-z0-9+/".
extern const std::string base64_chars;

struct base64_error : std::runtime_error {
    explicit base64_error(const std::string & msg) : std::runtime_error(msg) {}
};

// Padded encoding; set 2 is URL-safe ("-", "_"), any other value standard ("+", "/").
std::string base64_encode(const uint8_t * bytes, size_t length, int32_t charset);
// Lenient: stops at "=" or the first character outside the standard set, never fails.
std::vector<uint8_t> base64_decode(const std::string & text);
// Strict: charset 0 detects the set, 1 standard, 2 URL-safe; trailing 1 ignores what follows the
// first "=", otherwise only "=" may follow. Appends to out; throws base64_error.
void base64_decode_strict(const char * chars, size_t length, int32_t charset, int32_t trailing, std::string & out);

// ---- identifiers ----

// 32 characters from "0-9A-Za-z".
std::string random_string();
// "chatcmpl-" followed by random_string().
std::string make_chatcmpl_id();

// ---- text and audio ----

bool is_valid_utf8(const std::string & text);
// The length without an unfinished UTF-8 sequence at the end.
size_t utf8_complete_prefix_len(const std::string & text);
// Samples clamped to [-1, 1] (NaN as 1), scaled by 32767, rounded half away from zero, 16-bit LE.
std::string float_to_pcm16(const float * samples, size_t count);
// 16-bit LE samples divided by 32768; a trailing odd byte is dropped.
std::vector<float> pcm16_to_float(const std::string & bytes);

// The realtime routes' input audio converter (the multimodal library's, which keeps its place
// across calls, so a stream converted chunk by chunk joins without seams).
struct mtmd_helper_resampler_deleter {
    void operator()(mtmd_helper_resampler * r) const { mtmd_helper_resampler_free(r); }
};
using mtmd_helper_resampler_ptr = std::unique_ptr<mtmd_helper_resampler, mtmd_helper_resampler_deleter>;
// Appends to out the samples the input completes; false when the conversion failed.
bool server_audio_resample(mtmd_helper_resampler * r, const float * in, size_t n, std::vector<float> & out);

// ---- timings ----

struct server_timings {
    uint64_t cache_n = 0;
    uint64_t prompt_n = 0;
    int64_t predicted_n = 0;
    uint64_t draft_n = 0;
    uint64_t draft_n_accepted = 0;
    uint64_t n_spec_checks = 0;
    int64_t t_start = 0;         // microseconds; 0: prompt processing not started
    int64_t t_prompt_last = 0;   // microseconds
    int64_t t_gen_last = 0;      // microseconds; 0: nothing generated
};

common_json server_timings_to_json(const server_timings & t);
double server_timings_gen_speed(const server_timings & t);
// Time stamps from the process clock: prompt start (once), prompt end, each generated token.
void server_timings_mark_prompt_start(server_timings & t);
void server_timings_mark_prompt_end(server_timings & t);
void server_timings_mark_token(server_timings & t);

// ---- model description ----

common_json server_model_info_json(bool image, bool audio, bool video,
                                   const std::vector<std::string> & output_modalities);
std::vector<std::string> server_model_capabilities(int32_t decision_type, bool text, bool audio);
std::vector<std::string> server_model_capabilities_for(const tarn_model * model, bool text, bool audio);

// ---- process ----

// Full path of the running program; std::runtime_error when it cannot be read.
std::string get_executable_path();

// ---- token probabilities ----

struct server_token_prob {
    tarn_token id;
    float logit;
    float prob;
};

// The k highest-logit entries first (descending), probabilities from the softmax over all n.
std::vector<server_token_prob> get_token_probabilities(tarn_context * ctx, int32_t idx, size_t k);
// The same over one row: candidate ids (null: entry j is token j) and their logits.
std::vector<server_token_prob> get_token_probabilities(const float * logits, const tarn_token * candidates, size_t n,
                                                       size_t k);

// ---- JSON helpers ----

// Values found at "/"-separated paths, keyed by the whole path; unresolved paths are left out.
common_json json_select_fields(const std::vector<std::string> & paths, const common_json & value);
bool json_array_has_integer(const common_json & value);

// ---- LoRA adapter lists ----

std::vector<size_t> lora_active_indices(const std::vector<common_lora_spec> & list);
bool lora_only_alora_active(const std::vector<common_lora_spec> & list);
// Whether a cache made under `current` must be cleared before running under `requested`.
bool lora_cache_incompatible(const std::vector<common_lora_spec> & current,
                             const std::vector<common_lora_spec> & requested);

// ---- errors and event framing ----

enum error_type : int32_t {
    ERROR_TYPE_INVALID_REQUEST = 0,
    ERROR_TYPE_AUTHENTICATION = 1,
    ERROR_TYPE_SERVER = 2,
    ERROR_TYPE_NOT_FOUND = 3,
    ERROR_TYPE_PERMISSION = 4,
    ERROR_TYPE_UNAVAILABLE = 5,
    ERROR_TYPE_NOT_SUPPORTED = 6,
    ERROR_TYPE_EXCEED_CONTEXT_SIZE = 7,
};

// {"code": HTTP status, "message", "type": type word}; an unknown kind gives 500 and "".
common_json server_error_json(const std::string & message, error_type type);
// Compact text; invalid UTF-8 becomes U+FFFD.
std::string json_dump_safe(const common_json & value);
// "data: <json>\n\n" per element of an array, or for the value itself.
std::string server_sse_data(const common_json & value);
// "event: <event>\ndata: <json>\n\n" per {"event", "data"} object.
std::string server_stream_lines(const common_json & value);

// ---- prompt inputs ----

// The marker standing for one media file in prompt text: TARN_MEDIA_MARKER when set and not
// empty, else "<__media_" + 32 random characters + "__>"; made once per process.
const std::string & server_media_marker();

// A string, or an array of strings and ids (only a leading string gets the special tokens).
std::vector<tarn_token> tokenize_mixed(const tarn_vocab * vocab, const common_json & value, bool add_special,
                                       bool parse_special);
// One prompt of any accepted shape.
server_tokens parse_prompt_input(const tarn_vocab * vocab, mtmd_context * mctx, const common_json & value,
                                 bool add_special, bool parse_special, const mtmd_helper_params * media_params);
// The "prompt" field: one or more prompts; none throws std::invalid_argument.
std::vector<server_tokens> tokenize_input_prompts(const tarn_vocab * vocab, mtmd_context * mctx,
                                                  const common_json & prompt, bool add_special, bool parse_special,
                                                  const mtmd_helper_params * media_params);
// Prompt text with media markers and the media files, as chunks (has_mtmd set).
server_tokens tokenize_prompt_with_media(mtmd_context * mctx, const std::string & text,
                                         const std::vector<std::vector<uint8_t>> & files,
                                         const mtmd_helper_params * media_params, bool size_only);
// Each id's piece with special tokens rendered, concatenated.
std::string server_tokens_to_str(const tarn_vocab * vocab, const std::vector<tarn_token> & tokens);
