// The audio encoders' graph inputs and the streaming state write-back, on stub graphs that declare
// only the inputs and outputs a type's rules read or write, against hand-worked examples.
#include "encoders/audio/mtmd-audio-inputs.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// One tensor of a stub graph. ne0 is the length of a row and ne1 the number of rows, so row r,
// column c sits at r * ne0 + c in the flat vector that get() returns.
struct decl {
    std::string name;
    nabla_type type;
    int64_t ne0;
    int64_t ne1;
};

// A graph of named leaf tensors allocated on the CPU, inputs flagged as such.
class stub_io {
public:
    explicit stub_io(const std::vector<decl> & decls) {
        backend_ = nabla_backend_cpu_init();
        nabla_init_params p = {};
        // Room for one tensor header per declaration, one spare, and the graph. With no_alloc the
        // context holds no tensor data; that comes from the backend buffer allocated below.
        p.mem_size = (decls.size() + 1) * nabla_tensor_overhead() + nabla_graph_overhead();
        p.no_alloc = true;
        ctx_ = nabla_init(p);
        gf_ = nabla_new_graph(ctx_);
        for (const decl & d : decls) {
            nabla_tensor * t = nabla_new_tensor_2d(ctx_, d.type, d.ne0, d.ne1);
            nabla_set_name(t, d.name.c_str());
            // The name prefix decides the role: out_, state_out_ and spk_ tensors are what the
            // write-back reads, and the rest, state_in_ included, are flagged as inputs. A new
            // kind of output needs its prefix added here.
            if (d.name.compare(0, 4, "out_") != 0 && d.name.compare(0, 10, "state_out_") != 0 &&
                d.name.compare(0, 4, "spk_") != 0) {
                nabla_set_input(t);
            }
            // The leaves feed no operation, so each one is added to the graph by itself; t() looks
            // names up in the graph, not in the context.
            nabla_graph_expand(gf_, t);
        }
        // Must follow the loop, as it allocates the tensors the context holds at this point. The
        // clear gives every tensor a defined content before a test sets or reads it.
        buf_ = nabla_backend_alloc_ctx_tensors(ctx_, backend_);
        nabla_backend_buffer_clear(buf_, 0);
    }
    ~stub_io() {
        nabla_backend_buffer_free(buf_);
        nabla_free(ctx_);
        nabla_backend_free(backend_);
    }
    // The object owns raw handles that its destructor frees, so a copy would free them a second
    // time.
    stub_io(const stub_io &) = delete;
    stub_io & operator=(const stub_io &) = delete;

    nabla_cgraph * gf() const { return gf_; }
    nabla_backend_t backend() const { return backend_; }
    nabla_tensor * t(const std::string & name) const { return nabla_graph_get_tensor(gf_, name.c_str()); }
    // T has to match the declared type (float for F32, int32_t for I32, int64_t for I64): the
    // vector is sized by element count but filled by the tensor's byte count, so a narrower T
    // would be overrun.
    template <typename T> std::vector<T> get(const std::string & name) const {
        nabla_tensor * x = t(name);
        std::vector<T> v((size_t) nabla_nelements(x));
        nabla_backend_tensor_get(x, v.data(), 0, nabla_nbytes(x));
        return v;
    }
    // For F32 tensors only. It writes v.size() values from the start of the tensor, so v must not
    // be longer than the tensor.
    void set(const std::string & name, const std::vector<float> & v) const {
        nabla_backend_tensor_set(t(name), v.data(), 0, v.size() * sizeof(float));
    }

private:
    nabla_backend_t backend_ = nullptr;
    nabla_context * ctx_ = nullptr;
    nabla_cgraph * gf_ = nullptr;
    nabla_backend_buffer_t buf_ = nullptr;
};

// All hparams keep their defaults; each test sets just those its rule depends on.
mtmd_model audio_model(projector_type type) {
    mtmd_model m;
    m.modality = MTMD_MODALITY_AUDIO;
    m.proj_type = type;
    return m;
}

// A batch with a single entry of n frames, all zero. The expected values in these tests depend on
// the frame count, not on the samples.
mtmd_image_f32_batch frames(int32_t n) {
    mtmd_image_f32_batch b;
    b.is_audio = true;
    mtmd_image_f32 e;
    e.size_x = n;
    e.size_y = 1;
    e.buf.assign((size_t) n, 0.0f);
    b.entries.push_back(e);
    return b;
}

// The allowed (0) columns of row r of a row-major mask.
std::vector<int64_t> open_columns(const std::vector<float> & mask, int64_t n_cols, int64_t r) {
    std::vector<int64_t> out;
    for (int64_t c = 0; c < n_cols; ++c) {
        // The exact comparison with 0 makes any other value count as blocked, which lets one
        // helper serve masks that block with -1e9, -1e30, the lowest float or minus infinity.
        if (mask[(size_t) (r * n_cols + c)] == 0.0f) {
            out.push_back(c);
        }
    }
    return out;
}

// Both ends are included: range(12, 14) is {12, 13, 14} and range(12, 12) is {12}.
std::vector<int64_t> range(int64_t a, int64_t b) {
    std::vector<int64_t> v;
    for (int64_t i = a; i <= b; ++i) {
        v.push_back(i);
    }
    return v;
}

const float NEG_INF = -std::numeric_limits<float>::infinity();

// One row of the table below, filled by position, so the field order matters. hparams and check
// are called unconditionally and must be set; state may be null, and then the encoder gets no
// state.
struct input_case {
    const char * what;
    projector_type type;
    int32_t t_in;
    std::function<void(mtmd_model &)> hparams;
    std::vector<decl> decls;
    // the state given, or none
    std::function<std::unique_ptr<mtmd_subctx_enc_state>(nabla_backend_t)> state;
    // Runs after the inputs are set and also receives the state, so that a case can assert that it
    // was left unchanged.
    std::function<void(const stub_io &, const mtmd_subctx_enc_state *)> check;
};

// A state with one scalar tensor. It is named "pos" here, and the graph side of it carries a
// prefix: state_in_pos when read, state_out_pos when written back.
std::unique_ptr<mtmd_subctx_enc_state> pos_state(nabla_backend_t be, float pos) {
    std::unique_ptr<mtmd_subctx_enc_state> st = mtmd_enc_state_new(be, {{"pos", 1, 1, false}});
    nabla_backend_tensor_set(st->tensors[0], &pos, 0, sizeof(pos));
    return st;
}

// The ring of the worked example: 8 cells holding positions 0 .. 5, a stem tail of two values.
std::unique_ptr<mtmd_subctx_enc_state> ring_state(nabla_backend_t) {
    // No tensors are created, so the backend argument is unused and callers may pass nullptr.
    auto st = std::make_unique<mtmd_subctx_enc_state>();
    st->n_slots = 8;
    st->n_past = 6;
    // Indexed by cell; -1 marks an empty one. Position p lives in cell p % 8, so the next
    // position, n_past = 6, goes to cell 6.
    st->cell_pos = {0, 1, 2, 3, 4, 5, -1, -1};
    st->stem_tail = {0.5f, -0.25f};
    return st;
}

TEST(AudioInputs, WorkedExamplesOfEveryRule) {
    const auto none = [](mtmd_model &) {};
    const input_case cases[] = {
        {"gemma4a, T_in 9, no state: one chunk, rows 0-2 see the frames up to themselves",
         PROJECTOR_TYPE_GEMMA4A,
         9,
         [](mtmd_model & m) { m.hparams.n_embd = 4; },
         {{"kq_mask", NABLA_TYPE_F32, 24, 12}, {"pos_emb", NABLA_TYPE_F32, 4, 13}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             // Columns 0-11 stand for the carried frames and 12-23 for the chunk, so row r finds
             // itself at column 12 + r. The 9 input frames give 3 real rows; rows 3-11 are padding
             // and see nothing.
             const std::vector<float> m = io.get<float>("kq_mask");
             EXPECT_EQ(open_columns(m, 24, 0), range(12, 12));
             EXPECT_EQ(open_columns(m, 24, 2), range(12, 14));
             for (int64_t r = 3; r < 12; ++r) {
                 EXPECT_TRUE(open_columns(m, 24, r).empty()) << "row " << r;
             }
             EXPECT_EQ(m[1], -1e9f);
             const std::vector<float> pe = io.get<float>("pos_emb");
             // The 13 rows run from d = 12 down to d = 0, four values each. The last starts at 48
             // and holds sin 0 twice, then cos 0 twice.
             EXPECT_EQ(std::vector<float>(pe.begin() + 48, pe.end()), (std::vector<float>{0, 0, 1, 1}));
             // row 11 stands for d = 1: sin 1, sin(exp(-ln 10000)), cos ...
             EXPECT_NEAR(pe[44], std::sin(1.0), 1e-6);
             EXPECT_NEAR(pe[45], std::sin(1e-4), 1e-6);
             EXPECT_NEAR(pe[47], std::cos(1e-4), 1e-6);
         }},
        {"gemma4a with a state at position 30: row 0 sees the 11 carried frames and itself",
         PROJECTOR_TYPE_GEMMA4A,
         9,
         [](mtmd_model & m) { m.hparams.n_embd = 4; },
         {{"kq_mask", NABLA_TYPE_F32, 24, 12},
          {"pos_emb", NABLA_TYPE_F32, 4, 13},
          {"state_in_pos", NABLA_TYPE_F32, 1, 1}},
         [](nabla_backend_t be) { return pos_state(be, 30.0f); },
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             const std::vector<float> m = io.get<float>("kq_mask");
             // The window is 12 frames wide, itself included: row r opens columns r + 1 to r + 12.
             // Without a state the same rows began at column 12, since nothing was carried.
             EXPECT_EQ(open_columns(m, 24, 0), range(1, 12));
             EXPECT_EQ(open_columns(m, 24, 2), range(3, 14));
             EXPECT_EQ(io.get<float>("state_in_pos"), std::vector<float>{30.0f});
         }},
        {"voxtral_rt: positions 6-9 in cells 6 7 0 1, each sees itself and three before",
         PROJECTOR_TYPE_VOXTRAL_RT,
         10,
         [](mtmd_model & m) {
             m.hparams.attn_window_size = 4;
             m.hparams.n_embd = 4;
         },
         {{"inp_pos", NABLA_TYPE_I32, 4, 1},
          {"inp_kv_idx", NABLA_TYPE_I64, 4, 1},
          {"attn_mask", NABLA_TYPE_F32, 8, 4},
          {"inp_stem_tail", NABLA_TYPE_F32, 1, 4}},
         ring_state,
         [](const stub_io & io, const mtmd_subctx_enc_state * st) {
             EXPECT_EQ(io.get<int32_t>("inp_pos"), (std::vector<int32_t>{6, 7, 8, 9}));
             // The cell is the position modulo 8, so positions 8 and 9 wrap to cells 0 and 1 and
             // replace positions 0 and 1.
             EXPECT_EQ(io.get<int64_t>("inp_kv_idx"), (std::vector<int64_t>{6, 7, 0, 1}));
             const std::vector<float> m = io.get<float>("attn_mask");
             // Columns are cells, not positions. Position 6 sees positions 3-6 in cells 3-6;
             // position 9 sees 6-9, which lie in cells 6, 7, 0 and 1 and come out here in column
             // order.
             EXPECT_EQ(open_columns(m, 8, 0), (std::vector<int64_t>{3, 4, 5, 6}));
             EXPECT_EQ(open_columns(m, 8, 3), (std::vector<int64_t>{0, 1, 6, 7}));
             // Cell 0 is due to hold position 8, which lies ahead of position 6, so row 0 must not
             // see it.
             EXPECT_EQ(m[0], NEG_INF);
             // The two saved values come first and the remainder of the tensor is zero.
             EXPECT_EQ(io.get<float>("inp_stem_tail"), (std::vector<float>{0.5f, -0.25f, 0.0f, 0.0f}));
             // the inputs come from the state, which changes only after the compute
             EXPECT_EQ(st->n_past, 6);
             EXPECT_EQ(st->cell_pos, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, -1, -1}));
         }},
        {"dots3note_a, 17 frames: 3 positions",
         PROJECTOR_TYPE_DOTS3NOTE_A,
         17,
         none,
         {{"positions", NABLA_TYPE_I32, 3, 1}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             EXPECT_EQ(io.get<int32_t>("positions"), (std::vector<int32_t>{0, 1, 2}));
         }},
        {"lfm2a, n_out 2: rows for p = 1, 0, -1",
         PROJECTOR_TYPE_LFM2A,
         9,
         none,
         {{"pos_emb", NABLA_TYPE_F32, 512, 3}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             // Each row interleaves sine and cosine: 2k holds sin(p * w) and 2k + 1 holds cos(p *
             // w). Row 1, from index 512, is p = 0 and thus exactly 0 and 1. Row 2, from 1024, is
             // p = -1, where the sine changes sign.
             const std::vector<float> pe = io.get<float>("pos_emb");
             for (int k = 0; k < 256; ++k) {
                 EXPECT_EQ(pe[(size_t) (512 + 2 * k)], 0.0f);
                 EXPECT_EQ(pe[(size_t) (512 + 2 * k + 1)], 1.0f);
                 const double w = std::exp(-2.0 * k * std::log(10000.0) / 512.0);
                 EXPECT_NEAR(pe[(size_t) (2 * k)], std::sin(w), 1e-6);
                 EXPECT_NEAR(pe[(size_t) (1024 + 2 * k)], -std::sin(w), 1e-6);
             }
         }},
        {"parakeet, 100 frames at 8: a 13 x 13 mask is all open",
         PROJECTOR_TYPE_PARAKEET,
         100,
         [](mtmd_model & m) {
             m.hparams.subsampling_factor = 8;
             m.hparams.n_embd = 8;
         },
         {{"attn_mask", NABLA_TYPE_F32, 13, 13},
          {"pos_freqs", NABLA_TYPE_F32, 4, 1},
          {"rel_positions", NABLA_TYPE_F32, 1, 25}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             // 100 frames at a factor of 8 round up to 13 positions, which fill the whole mask. A
             // failed ASSERT leaves only this lambda, so one wrong mask doesn't report up to 169
             // cells.
             for (const float v : io.get<float>("attn_mask")) {
                 ASSERT_EQ(v, 0.0f);
             }
             const std::vector<float> f = io.get<float>("pos_freqs");
             for (int i = 0; i < 4; ++i) {
                 // With n_embd 8 the four rates are 1, 0.1, 0.01 and 0.001.
                 EXPECT_NEAR(f[(size_t) i], std::exp(-std::log(10000.0) * 2 * i / 8), 1e-6);
             }
             const std::vector<float> rp = io.get<float>("rel_positions");
             // 13 positions have 2 * 13 - 1 = 25 relative distances, from 12 down to -12.
             EXPECT_EQ(rp.front(), 12.0f);
             EXPECT_EQ(rp.back(), -12.0f);
         }},
        {"parakeet, a 16 x 16 mask blocks columns 13-15; a local mask bands",
         PROJECTOR_TYPE_PARAKEET,
         100,
         [](mtmd_model & m) {
             m.hparams.subsampling_factor = 8;
             m.hparams.n_embd = 8;
         },
         {{"attn_mask", NABLA_TYPE_F32, 16, 16},
          {"local_mask", NABLA_TYPE_F32, 5, 3},
          {"pos_freqs", NABLA_TYPE_F32, 4, 1},
          {"rel_positions", NABLA_TYPE_F32, 1, 8}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             const std::vector<float> m = io.get<float>("attn_mask");
             // The same 13 positions in a larger mask: the padding columns are blocked in every
             // row, the padding rows 13-15 among them.
             for (int64_t r = 0; r < 16; ++r) {
                 EXPECT_EQ(open_columns(m, 16, r), range(0, 12));
                 EXPECT_EQ(m[(size_t) (r * 16 + 13)], -1e30f);
             }
             // Three rows of five, where row r holds 1 in columns r to r + 2. Unlike attn_mask,
             // this one is made of ones and zeros.
             EXPECT_EQ(io.get<float>("local_mask"), (std::vector<float>{1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1}));
             // An even length has no symmetric middle: the values start at 8 / 2 = 4 and step down
             // to -3.
             EXPECT_EQ(io.get<float>("rel_positions"), (std::vector<float>{4, 3, 2, 1, 0, -1, -2, -3}));
         }},
        {"granite_speech, B 4 and 10 frames: 12 of the last block's 16 blocked",
         PROJECTOR_TYPE_GRANITE_SPEECH,
         10,
         [](mtmd_model & m) {
             m.hparams.audio_chunk_size = 4;
             m.hparams.audio_max_pos_emb = 512;
         },
         {{"attn_dists", NABLA_TYPE_I32, 4, 4}, {"attn_mask", NABLA_TYPE_F32, 4, 12}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             // Entry i * 4 + j is i - j + 512, the offset being audio_max_pos_emb, so the diagonal
             // holds 512.
             const std::vector<int32_t> d = io.get<int32_t>("attn_dists");
             EXPECT_EQ(d[0], 512);
             EXPECT_EQ(d[3], 509);    // i 0, j 3
             EXPECT_EQ(d[12], 515);   // i 3, j 0
             const std::vector<float> m = io.get<float>("attn_mask");
             int blocked_first = 0;
             int blocked_last = 0;
             // Three blocks of 4 x 4 cover the 10 frames, and the first 32 values are the two full
             // blocks. The last block has 2 real frames, which leaves 2 x 2 cells open and 16 - 4
             // = 12 blocked.
             for (size_t k = 0; k < m.size(); ++k) {
                 (k < 32 ? blocked_first : blocked_last) += m[k] == NEG_INF;
             }
             EXPECT_EQ(blocked_first, 0);
             EXPECT_EQ(blocked_last, 12);
             EXPECT_EQ(m[32 + 5], 0.0f);   // i 1, j 1
         }},
        {"mimo_audio, 9 frames, groups of 4",
         PROJECTOR_TYPE_MIMO_AUDIO,
         9,
         [](mtmd_model & m) {
             m.hparams.attn_window_size = 1;
             m.hparams.audio_local_group_size = 4;
         },
         {{"mimo_audio_positions", NABLA_TYPE_I32, 5, 1},
          {"attn_mask", NABLA_TYPE_F32, 5, 5},
          {"attn_mask_1", NABLA_TYPE_F32, 5, 5},
          {"mimo_audio_local_positions", NABLA_TYPE_I32, 4, 1},
          {"attn_mask_2", NABLA_TYPE_F32, 4, 4}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             EXPECT_EQ(io.get<int32_t>("mimo_audio_positions"), (std::vector<int32_t>{0, 1, 2, 3, 4}));
             // Row 3 under three rules: attn_mask is causal, and attn_mask_1 is causal and reaches
             // back attn_window_size = 1 frame besides itself. In voxtral_rt the window size
             // counts the frame itself. The mask within a group, attn_mask_2, looks both ways.
             EXPECT_EQ(open_columns(io.get<float>("attn_mask"), 5, 3), range(0, 3));
             EXPECT_EQ(open_columns(io.get<float>("attn_mask_1"), 5, 3), range(2, 3));
             EXPECT_EQ(io.get<int32_t>("mimo_audio_local_positions"), (std::vector<int32_t>{0, 1, 2, 3}));
             EXPECT_EQ(open_columns(io.get<float>("attn_mask_2"), 4, 2), range(0, 3));
             // Row 0, column 1 is a later frame, blocked with the lowest finite float instead of
             // minus infinity.
             EXPECT_EQ(io.get<float>("attn_mask")[1], -std::numeric_limits<float>::max());
         }},
        {"chatterbox_spkenc, 401 frames: three segments, the last weighted 100",
         PROJECTOR_TYPE_CHATTERBOX_SPKENC,
         401,
         none,
         {{"inp_segfix", NABLA_TYPE_F32, 3, 1}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             // The time-delay layer halves the frames, rounding up: 401 becomes 201, cut into
             // segments of 100, 100 and 1. A segment's weight is 100 divided by its length.
             EXPECT_EQ(io.get<float>("inp_segfix"), (std::vector<float>{1.0f, 1.0f, 100.0f}));
         }},
        {"chatterbox_spkenc, 301 frames: 151 after the time-delay layer, the second segment of 51",
         PROJECTOR_TYPE_CHATTERBOX_SPKENC,
         301,
         none,
         {{"inp_segfix", NABLA_TYPE_F32, 2, 1}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             EXPECT_EQ(io.get<float>("inp_segfix"), (std::vector<float>{1.0f, 100.0f / 51.0f}));
         }},
        {"chatterbox_spkenc, 199 frames: one whole segment",
         PROJECTOR_TYPE_CHATTERBOX_SPKENC,
         199,
         none,
         {{"inp_segfix", NABLA_TYPE_F32, 1, 1}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             // 199 halves to exactly 100, so there must be no empty second segment.
             EXPECT_EQ(io.get<float>("inp_segfix"), (std::vector<float>{1.0f}));
         }},
        {"chatterbox_spkenc, 299 frames: the last of two segments weighted 2",
         PROJECTOR_TYPE_CHATTERBOX_SPKENC,
         299,
         none,
         {{"inp_segfix", NABLA_TYPE_F32, 2, 1}},
         nullptr,
         [](const stub_io & io, const mtmd_subctx_enc_state *) {
             // 299 halves to 150, so the second segment has 50 frames and weighs 100 / 50 = 2.
             EXPECT_EQ(io.get<float>("inp_segfix"), (std::vector<float>{1.0f, 2.0f}));
         }},
    };
    for (const input_case & c : cases) {
        SCOPED_TRACE(c.what);
        mtmd_model model = audio_model(c.type);
        c.hparams(model);
        stub_io io(c.decls);
        // Declared after io so that it is destroyed first: the tensors of a state may live on the
        // backend that io frees.
        std::unique_ptr<mtmd_subctx_enc_state> st = c.state ? c.state(io.backend()) : nullptr;
        mtmd_image_f32_batch batch = frames(c.t_in);
        mtmd_encode_params params;
        params.imgs = &batch;
        params.enc_state = st.get();
        ASSERT_TRUE(mtmd_audio_inputs_type(c.type));
        // A failed ASSERT here ends the whole test, not just this case; the trace above names the
        // row that did it.
        ASSERT_TRUE(set_audio_inputs(io.gf(), model, params));
        c.check(io, st.get());
    }
}

TEST(AudioInputs, VoxtralRtWithoutAStateIsRefused) {
    mtmd_model model = audio_model(PROJECTOR_TYPE_VOXTRAL_RT);
    model.hparams.attn_window_size = 4;
    stub_io io({{"inp_pos", NABLA_TYPE_I32, 4, 1}});
    mtmd_image_f32_batch batch = frames(10);
    mtmd_encode_params params;
    params.imgs = &batch;
    // A missing state is reported by the return value, whereas a ring that is too small aborts, as
    // the death test below expects.
    EXPECT_FALSE(set_audio_inputs(io.gf(), model, params));
}

TEST(AudioInputs, RingWriteBackAdvancesTheStreamAfterTheStep) {
    mtmd_model model = audio_model(PROJECTOR_TYPE_VOXTRAL_RT);
    model.hparams.attn_window_size = 4;
    // Only the output is declared. There is no inp_pos tensor from which the write-back could read
    // the new positions.
    stub_io io({{"out_stem_tail", NABLA_TYPE_F32, 1, 3}});
    io.set("out_stem_tail", {1.5f, 2.5f, 3.5f});
    std::unique_ptr<mtmd_subctx_enc_state> st = ring_state(nullptr);
    mtmd_image_f32_batch batch = frames(10);
    mtmd_encode_params params;
    params.imgs = &batch;
    params.enc_state = st.get();
    write_back_enc_state(io.gf(), model, params);
    // Positions 6-9 went to cells 6, 7, 0 and 1, while cells 2-5 keep theirs. n_past moves on by
    // the four new positions.
    EXPECT_EQ(st->cell_pos, (std::vector<int32_t>{8, 9, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(st->n_past, 10);
    // The tail is replaced whole and takes the length of the output, three values where the state
    // held two.
    EXPECT_EQ(st->stem_tail, (std::vector<float>{1.5f, 2.5f, 3.5f}));
}

TEST(AudioInputs, NamedStateWriteBackCopiesEveryStateOutput) {
    mtmd_model model = audio_model(PROJECTOR_TYPE_LFM3A);
    stub_io io({{"state_out_pos", NABLA_TYPE_F32, 1, 1}, {"state_out_cache", NABLA_TYPE_F32, 2, 2}});
    io.set("state_out_pos", {7.0f});
    io.set("state_out_cache", {1, 2, 3, 4});
    // The state names are the output names without the state_out_ prefix, and the shapes agree
    // with the stub's tensors.
    std::unique_ptr<mtmd_subctx_enc_state> st =
        mtmd_enc_state_new(io.backend(), {{"pos", 1, 1, false}, {"cache", 2, 2, false}});
    mtmd_image_f32_batch batch = frames(10);
    mtmd_encode_params params;
    params.imgs = &batch;
    params.enc_state = st.get();
    write_back_enc_state(io.gf(), model, params);
    std::vector<float> pos(1);
    std::vector<float> cache(4);
    // tensors follows the order of the list given to mtmd_enc_state_new: pos is 0, cache is 1.
    nabla_backend_tensor_get(st->tensors[0], pos.data(), 0, sizeof(float));
    nabla_backend_tensor_get(st->tensors[1], cache.data(), 0, 4 * sizeof(float));
    EXPECT_EQ(pos, std::vector<float>{7.0f});
    EXPECT_EQ(cache, (std::vector<float>{1, 2, 3, 4}));
}

TEST(AudioInputs, SpeakerOutputsOfTheTranscriberAreKept) {
    mtmd_model model = audio_model(PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE);
    stub_io io({{"spk_chunk", NABLA_TYPE_F32, 2, 1}, {"spk_preds", NABLA_TYPE_F32, 3, 1}});
    io.set("spk_chunk", {1, 2});
    io.set("spk_preds", {3, 4, 5});
    // A plain state with no tensors is enough here, as both speaker outputs land in vectors of the
    // state, which take the length of the output.
    mtmd_subctx_enc_state st;
    mtmd_image_f32_batch batch = frames(10);
    mtmd_encode_params params;
    params.imgs = &batch;
    params.enc_state = &st;
    write_back_enc_state(io.gf(), model, params);
    EXPECT_EQ(st.spk_chunk, (std::vector<float>{1, 2}));
    EXPECT_EQ(st.spk_preds, (std::vector<float>{3, 4, 5}));
}

TEST(AudioInputsDeath, TheRingCapacityIsFatal) {
    mtmd_model model = audio_model(PROJECTOR_TYPE_VOXTRAL_RT);
    // With 8 cells and a window of 6 only 2 new positions fit, but the batch brings 4. Position 9
    // would overwrite position 1 in cell 1, which position 6 still has to see. A window of 4, as
    // in the tests above, leaves exactly the 4 cells needed.
    model.hparams.attn_window_size = 6;
    stub_io io({{"inp_pos", NABLA_TYPE_I32, 4, 1}});
    std::unique_ptr<mtmd_subctx_enc_state> st = ring_state(nullptr);
    mtmd_image_f32_batch batch = frames(10);
    mtmd_encode_params params;
    params.imgs = &batch;
    params.enc_state = st.get();
    // The text is matched as a regular expression against what the dying process prints to stderr,
    // so it has to change along with the asserted condition.
    EXPECT_DEATH(set_audio_inputs(io.gf(), model, params), "n_new <= st->n_ctx - n_window");
}

}   // namespace
