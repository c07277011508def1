// Projector sub-contexts: where one loaded projector model's graphs are built and run, the named
// graph-input setters encode fills them with, the streaming encoder and generation states carried
// between calls, and the index builders of window and downsampling permutations.
#pragma once

#include "base/mtmd-backends.h"
#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"

#include "nabla-backend.h"
#include "nabla.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

// A voice reference of a speech request.
struct mtmd_gen_ref {
    std::vector<int32_t> tokens;      // the reference's speech tokens
    std::vector<float> prompt_feat;   // its mel frames, 80 values each
    std::vector<float> xvec;          // the speaker vector
};
// One stage of a kokoro encode: the stage and the three sizes its builder uses (T, F, n_har), the
// inputs filled by name and the outputs read by name.
struct mtmd_kokoro_stage {
    std::array<int32_t, 4> sizes = {2, 0, 2, 241};
    const std::vector<int32_t> * tokens = nullptr;   // "inp_tokens" of stage 0
    std::vector<std::pair<std::string, const std::vector<float> *>> inputs;
    std::vector<std::pair<std::string, std::vector<float> *>> outputs;
};

// What a generation graph computes; plain encoders use MTMD_SUBCTX_GEN_PROCESS_NONE.
enum mtmd_subctx_gen_process : int32_t {
    MTMD_SUBCTX_GEN_PROCESS_NONE = 0,
    MTMD_SUBCTX_GEN_PROCESS_STEP = 1,
    MTMD_SUBCTX_GEN_PROCESS_GEN_WAV = 2,
    MTMD_SUBCTX_GEN_PROCESS_MEL = 3,
    MTMD_SUBCTX_GEN_PROCESS_VOCODER = 4,
    MTMD_SUBCTX_GEN_PROCESS_REF_ENCODE = 5,
    MTMD_SUBCTX_GEN_PROCESS_LATENT_IN = 6,
    MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT = 7,
    MTMD_SUBCTX_GEN_PROCESS_FEATS_IN = 8,
    MTMD_SUBCTX_GEN_PROCESS_FRAME_INDEX = 9,
    MTMD_SUBCTX_GEN_PROCESS_FLOW_T = 10,
};

// One named state tensor of a layout: the graph reads it as "state_in_" + name and writes it as
// "state_out_" + name. Tower slots belong to a generator's codebook-tower graph.
struct mtmd_state_slot {
    std::string name;
    int64_t ne0 = 0;
    int64_t ne1 = 0;
    bool tower = false;
};

// Appends a slot of ne0 x ne1 values named `name` to a state layout.
inline void mtmd_state_layout_add(std::vector<mtmd_state_slot> & layout, std::string name, int64_t ne0, int64_t ne1,
                                  bool tower = false) {
    mtmd_state_slot s;
    s.name = std::move(name);
    s.ne0 = ne0;
    s.ne1 = ne1;
    s.tower = tower;
    layout.push_back(std::move(s));
}

// The state layouts by projector type; empty for a type without state. Encoder layouts begin
// with the slot "pos" [1, 1], the number of frames consumed so far.
std::vector<mtmd_state_slot> mtmd_enc_state_layout(const mtmd_hparams & hparams, const mtmd_model & model);
std::vector<mtmd_state_slot> mtmd_gen_state_layout(const mtmd_hparams & hparams, const mtmd_model & model);
// For tests: the encoder state layout of one projector type is `slots` instead of its own (with a
// stub builder standing in for a graph that is not there); an empty list restores the type's own.
void mtmd_enc_state_set_test_layout(int32_t proj_type, std::vector<mtmd_state_slot> slots);

// The state a streaming audio encoder carries from one chunk to the next: a key/value ring
// (voxtral_rt) or one named tensor per layout slot; all tensors live in one main-backend buffer.
struct mtmd_subctx_enc_state {
    mtmd_subctx_enc_state() = default;
    // Releases the buffer, then the context, then the vectors.
    ~mtmd_subctx_enc_state();
    mtmd_subctx_enc_state(const mtmd_subctx_enc_state &) = delete;
    mtmd_subctx_enc_state & operator=(const mtmd_subctx_enc_state &) = delete;

    int32_t n_slots = 0;             // cells of the ring
    int32_t n_past = 0;              // frames written to the ring so far
    std::vector<int32_t> cell_pos;   // absolute position per cell, -1 empty; position p in cell p % n_slots
    std::vector<float> stem_tail;    // convolution-stem tail: "out_stem_tail" -> "inp_stem_tail"
    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx;   // tensor headers, no data
    nabla_backend_buffer_holder buf;                                  // tensor data
    std::vector<nabla_tensor *> k;                                    // "enc_state_k_%d"
    std::vector<nabla_tensor *> v;                                    // "enc_state_v_%d"
    std::vector<nabla_tensor *> tensors;                              // "enc_state_%s", in layout order
    std::vector<float> norm_stats;                                    // fed to "inp_norm" (streaming transcriber)
    std::vector<float> spk_prev;                                      // fed to "spk_prev" when the graph has it
    std::vector<float> spk_chunk;   // copies of "spk_chunk" and "spk_preds" after a step
    std::vector<float> spk_preds;
};

// The state a speech generator carries from one step to the next.
struct mtmd_subctx_gen_state {
    mtmd_subctx_gen_state() = default;
    ~mtmd_subctx_gen_state();
    mtmd_subctx_gen_state(const mtmd_subctx_gen_state &) = delete;
    mtmd_subctx_gen_state & operator=(const mtmd_subctx_gen_state &) = delete;

    std::mt19937 rng;   // source of every random draw of a generation step
    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx;
    nabla_backend_buffer_holder buf;
    std::vector<nabla_tensor *> tensors;   // "gen_state_%s", in layout order
};

// gen_state_init's seed that asks for one from the system's random device.
constexpr uint32_t MTMD_GEN_SEED_RANDOM = 0xFFFFFFFFu;

// A state with one zeroed F32 tensor per slot on the backend ("enc_state_%s", "gen_state_%s");
// null (an error is logged) when the tensors cannot be allocated. The sub-context's
// enc_state_init and gen_state_init make theirs through these with the model's layout.
std::unique_ptr<mtmd_subctx_enc_state> mtmd_enc_state_new(nabla_backend_t backend,
                                                          const std::vector<mtmd_state_slot> & slots);
std::unique_ptr<mtmd_subctx_gen_state> mtmd_gen_state_new(nabla_backend_t backend, uint32_t seed,
                                                          const std::vector<mtmd_state_slot> & slots);

// One encode request. The caller owns it and everything it points to; encode writes only into
// the vectors and states given.
struct mtmd_encode_params {
    int32_t n_threads = 1;
    mtmd_image_f32_batch * imgs = nullptr;     // required
    std::vector<float> * out_embd = nullptr;   // null: the graph's last node is not read
    int32_t gen_process = MTMD_SUBCTX_GEN_PROCESS_NONE;
    int32_t code0 = 0;
    int32_t top_k = 50;
    float top_p = 1.0f;
    std::vector<int32_t> * out_codes = nullptr;
    std::vector<float> * out_feats = nullptr;
    float temperature = 0.0f;
    float cfg_scale = 1.0f;
    float flow_t = 0.0f;
    int32_t flow_steps = 0;
    bool * out_eos = nullptr;
    std::vector<float> * out_code_embd = nullptr;
    const std::vector<int32_t> * codes = nullptr;
    const std::vector<float> * feats = nullptr;
    std::vector<float> * out_audio = nullptr;
    const mtmd_gen_ref * ref = nullptr;
    const std::vector<float> * mel = nullptr;
    const std::vector<float> * sstft = nullptr;
    int32_t n_mel_frames = 0;
    int32_t n_stft_frames = 0;
    std::vector<float> * out_spectrum = nullptr;   // spectrum frames of the vocoder stage
    mtmd_kokoro_stage * kokoro_stage = nullptr;
    float speed = 1.0f;
    mtmd_subctx_gen_state * gen_state = nullptr;
    mtmd_subctx_enc_state * enc_state = nullptr;
};

struct mtmd_subctx_params {
    int32_t flash_attn_type = -1;   // -1 auto, 0 disabled, 1 enabled
    bool warmup = false;
};

// One projector model's place to build and run graphs; one per loaded model of a context.
struct mtmd_subctx {
    // The model and the backends are not owned and must outlive the sub-context.
    mtmd_subctx(mtmd_model & model, mtmd_backends & backends, const mtmd_subctx_params & params);
    mtmd_subctx(const mtmd_subctx &) = delete;
    mtmd_subctx & operator=(const mtmd_subctx &) = delete;

    // A new streaming state for up to n_frames_max frames per step, or null (an error is logged)
    // when the model does not stream or the state cannot be allocated.
    std::unique_ptr<mtmd_subctx_enc_state> enc_state_init(int32_t n_frames_max);
    // A new generation state seeded with `seed` (MTMD_GEN_SEED_RANDOM: from the random device),
    // or null (an error is logged) when its tensors cannot be allocated.
    std::unique_ptr<mtmd_subctx_gen_state> gen_state_init(uint32_t seed);
    // Encodes a preprocessed batch into out (sized by the caller) with the request's defaults.
    bool encode_simple(int32_t n_threads, mtmd_image_f32_batch & batch, std::vector<float> & out);
    // Builds, fills and computes one graph for the request and reads its outputs.
    bool encode(const mtmd_encode_params & params);
    // Kokoro's waveform from the request's phoneme tokens (codes) and features (a voice row of 256
    // values, then the backbone's rows): three stage graphs around the CPU duration predictor and
    // harmonic source, then the inverse transform into out_audio. False after a logged error.
    bool encode_kokoro(const mtmd_encode_params & params);
    // Chatterbox after its mel graph gf has computed: the excitation of "out_f0" on the host, the
    // vocoder stage through a nested encode, then the inverse transform into out_audio. False
    // after a logged error, out_audio untouched.
    bool vocode_chatterbox(const mtmd_encode_params * params, nabla_cgraph * gf);

    mtmd_model * model = nullptr;
    mtmd_backends * backends = nullptr;
    std::vector<uint8_t> buf_compute_meta;   // every graph's tensor and graph objects, no data
    int32_t max_nodes = 0;
    int32_t flash_attn_type = -1;
    bool warmed_up = false;
    bool debug_embeddings = false;   // MTMD_DEBUG_EMBEDDINGS was set at construction
    bool batch_unlimited = false;    // the model's builder takes batches of any size
};

// Graph-input setters. They guard the agreement between the graph builders and encode: a
// mismatch (missing name, no input flag, wrong type or element count) is fatal.
nabla_tensor * find_input_tensor(nabla_cgraph * gf, const std::string & name);
void set_input_f32(nabla_cgraph * gf, const std::string & name, const std::vector<float> & values);
void set_input_i32(nabla_cgraph * gf, const std::string & name, const std::vector<int32_t> & values);
// "attn_mask" for index 0, "attn_mask_<i>" otherwise.
std::string mask_input_name(int i);
// Into an F16 input as half floats, into an F32 input as they are.
void set_input_mask(nabla_cgraph * gf, const std::vector<float> & values, int i);
// The column range [first, second) each row allows; every other pair of the row is blocked.
using mtmd_mask_spans = std::vector<std::pair<int64_t, int64_t>>;
// A mask of one allowed column range per row (0 inside, `blocked` outside, as half floats into an
// F16 input) written in one pass: straight into a host tensor, else row by row.
void set_input_mask_spans(nabla_cgraph * gf, const mtmd_mask_spans & rows, int i,
                          float blocked = -std::numeric_limits<float>::max());
// The same mask as a dense rows x n_cols vector.
std::vector<float> mask_from_spans(const mtmd_mask_spans & rows, int64_t n_cols,
                                   float blocked = -std::numeric_limits<float>::max());
void set_input_arange(nabla_cgraph * gf, const std::string & name);
// The index vector repeated end to end over the whole tensor (no input-flag check).
void set_input_tiled(nabla_cgraph * gf, const std::string & name, const std::vector<int32_t> & idx);
// The relative-position sinusoid table of 2n-1 rows of 512 values, positions n-1 down to 1-n.
void set_rel_pos_sinusoids(nabla_cgraph * gf, const std::string & name, int n);
// "positions" = start .. start+n-1; "attn_mask" lets each query see itself and the window-1
// positions before it, never one before the stream start.
void set_stream_pos_and_mask(nabla_cgraph * gf, int32_t start, int32_t n, int32_t window);
// "inp_pos" and the local mask of a speaker-reference encoder.
void set_speaker_ref_inputs(nabla_cgraph * gf, const mtmd_model & model, int64_t max_samples);
// Feeds params.enc_state into the "state_in_" inputs (zeros without a state); the stream position.
int32_t set_enc_state_inputs(nabla_cgraph * gf, const mtmd_encode_params & params, const mtmd_model & model);
// Feeds params.gen_state into the "state_in_" inputs of the non-tower slots.
void set_gen_state_inputs(nabla_cgraph * gf, const mtmd_encode_params & params, const mtmd_model & model);
// The same two over a layout given instead of the model's.
int32_t set_enc_state_inputs(nabla_cgraph * gf, const mtmd_encode_params & params,
                             const std::vector<mtmd_state_slot> & state_slots);
void set_gen_state_inputs(nabla_cgraph * gf, const mtmd_encode_params & params,
                          const std::vector<mtmd_state_slot> & state_slots);
// The outputs "out_ref_code_0", "out_ref_code_1", ... interleaved frame-major; the frame count.
int32_t read_ref_codes(nabla_cgraph * gf, std::vector<int32_t> & out);
// A byte copy between two tensors of the same byte size, on the backend when type, shape and
// contiguity allow, through host memory otherwise (no conversion).
void copy_tensor_data(nabla_tensor * src, nabla_tensor * dst);
// Whether copy_tensor_data copies between the two on the backend, without host memory.
bool copy_stays_on_backend(const nabla_tensor * src, const nabla_tensor * dst);

// Index builders.
// An a x a patch grid reordered into w x w windows (row-major windows, row-major inside).
std::vector<int32_t> window_partition_index(int32_t a, int32_t w);
// inv[perm[k]] = k.
std::vector<int32_t> window_partition_inverse(int32_t a, int32_t w);
// One phase (bit 1: row, bit 0: column) of a 2 x 2 downsampling of an a x a grid.
std::vector<int32_t> downsample_index_2x2(int32_t a, int32_t bits);
// One phase of a 2 x 2 downsampling of a rows x cols result over a grid of the given row stride.
std::vector<int32_t> merger_ds_index(int32_t dy, int32_t dx, int32_t rows, int32_t cols, int32_t stride);

// A token grid with one extra token per row.
struct mtmd_grid_layout {
    int32_t rows_even = 0;
    int32_t cols_ext = 0;
    int32_t pad = 0;
    int32_t total = 0;
};
mtmd_grid_layout grid_layout_size(int32_t cols, int32_t rows, int32_t extra);
