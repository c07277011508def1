// Projector sub-contexts: the named graph-input setters (values and the fatal agreement checks),
// the index builders, tensor copies, the streaming and generation states, warm-up and encoding.
#include "base/mtmd-backends.h"
#include "encoders/mtmd-graph-factory.h"
#include "encoders/blocks/mtmd-graph.h"
#include "base/mtmd-log.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "encoders/mtmd-warmup.h"

#include "abort-capture.h"
#include "fake-accel.h"
#include "mtmd-log-lines.h"
#include "projector-fixtures.h"
#include "projector-graph-env.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Marks a blocked entry in the streaming and speaker masks. In a half-float mask it reads back as
// 0xFC00. The span masks use the lowest finite float instead.
const float NEG_INF = -std::numeric_limits<float>::infinity();

// A graph of named tensors allocated on one backend, as a builder would leave it for encode.
class named_graph {
public:
    // A backend passed in is borrowed and must outlive the graph. Without one the object creates a
    // CPU backend, remembers it in own_ and frees it in the destructor.
    explicit named_graph(nabla_backend_t backend = nullptr) : backend_(backend) {
        if (backend_ == nullptr) {
            own_ = nabla_backend_cpu_init();
            backend_ = own_;
        }
        nabla_init_params p = {};
        // Room for 64 tensor headers and one graph. Each add() takes two headers, the tensor and
        // the view that brings it into the graph, so about 32 named tensors fit.
        p.mem_size = 64 * nabla_tensor_overhead() + nabla_graph_overhead();
        // The context holds headers alone; the data memory comes from the backend in alloc(),
        // which is what lets the same code build graphs in device memory.
        p.no_alloc = true;
        ctx_ = nabla_init(p);
        gf_ = nabla_new_graph(ctx_);
    }
    ~named_graph() {
        // The buffer goes first, because it belongs to the backend that may be freed at the end of
        // this body. Left to the member destructor it would be released after its backend.
        buf_.reset();
        nabla_free(ctx_);
        if (own_ != nullptr) {
            nabla_backend_free(own_);
        }
    }
    // The destructor frees raw pointers, so a copy would free the context and the backend twice.
    named_graph(const named_graph &) = delete;
    named_graph & operator=(const named_graph &) = delete;

    nabla_tensor * add(const std::string & name, nabla_type type, std::vector<int64_t> ne, bool input = true) {
        // Missing dimensions become 1, so {2, 3} turns into 2 x 3 x 1 x 1 and the four-dimensional
        // constructor serves all shapes.
        ne.resize(4, 1);
        nabla_tensor * t = nabla_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
        nabla_set_name(t, name.c_str());
        if (input) {
            nabla_set_input(t);
        }
        // a view node puts the tensor into the graph as a leaf
        nabla_graph_expand(gf_, nabla_view_1d(ctx_, t, nabla_nelements(t), 0));
        return t;
    }
    // A tensor outside the graph, in the same buffer.
    nabla_tensor * loose(nabla_type type, int64_t ne0, int64_t ne1 = 1) {
        // Being in the same context is enough for alloc() to give it memory. It must therefore be
        // created before alloc() is called, like the tensors of add().
        return nabla_new_tensor_2d(ctx_, type, ne0, ne1);
    }
    nabla_context * ctx() { return ctx_; }
    void alloc() {
        // A context without tensors has nothing to allocate, so the call returns before the
        // assertion that a buffer came back.
        if (nabla_get_first_tensor(ctx_) == nullptr) {
            return;
        }
        // Covers the tensors that exist at this moment; views and inputs made later would have no
        // memory from this call.
        buf_.reset(nabla_backend_alloc_ctx_tensors(ctx_, backend_));
        ASSERT_TRUE(buf_);
        // Starts everything at zero, so a test that compares the whole tensor has a known value in
        // places a setter did not write.
        nabla_backend_buffer_clear(buf_.get(), 0);
    }
    nabla_cgraph * gf() { return gf_; }

    // T picks how the memory is read, not a conversion: half floats are read as uint16_t bit
    // patterns and copies as uint8_t. The element count comes from the byte size divided by
    // sizeof(T).
    template <typename T> static std::vector<T> get(const nabla_tensor * t) {
        std::vector<T> out(nabla_nbytes(t) / sizeof(T));
        nabla_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(T));
        return out;
    }
    template <typename T> static void put(nabla_tensor * t, const std::vector<T> & v) {
        // The vector must fill the tensor exactly. A failed assertion returns from this helper and
        // records the failure, but the calling test goes on.
        ASSERT_EQ(v.size() * sizeof(T), nabla_nbytes(t));
        nabla_backend_tensor_set(t, v.data(), 0, nabla_nbytes(t));
    }

private:
    nabla_backend_t backend_ = nullptr;
    // Non-null just when the constructor made the backend itself; this is what decides whether the
    // destructor frees it.
    nabla_backend_t own_ = nullptr;
    nabla_context * ctx_ = nullptr;
    nabla_cgraph * gf_ = nullptr;
    nabla_backend_buffer_holder buf_;
};

// The fatal report ends with exactly this message and names the sub-context's source.
void expect_fatal(const std::function<void()> & fn, const std::string & message) {
    const abort_result r = run_expect_abort(fn);
    EXPECT_TRUE(r.aborted) << message;
    EXPECT_TRUE(is_fatal_report(r.err, message)) << r.err;
    // The source name in the report shows that the check inside the sub-context code fired, not a
    // check deeper in the tensor library with the same text.
    EXPECT_NE(r.err.find("mtmd-subcontext"), std::string::npos) << r.err;
}

//
// Setters
//

TEST(MtmdSubctxSetters, FatalChecksNameTheBrokenAgreement) {
    struct fatal_case {
        const char * what;
        std::function<void(named_graph &)> run;
        std::string message;
    };
    // Each case breaks one agreement with the graph built in the loop below: x holds 6 floats, out
    // 4 floats without the input flag, out_head the first 2 of them, ids 4 integers, and the two
    // masks 4 entries each.
    const std::vector<fatal_case> cases = {
        {"missing name", [](named_graph & g) { find_input_tensor(g.gf(), "nope"); }, "Failed to get tensor nope"},
        {"no input flag",
         [](named_graph & g) {
             // Four values for four elements: the type and the count agree, so the missing input
             // flag is the sole thing left to complain about.
             set_input_f32(g.gf(), "out", {1, 2, 3, 4});
         },
         "Tensor out is not an input tensor"},
        {"view of a tensor that is no input",
         [](named_graph & g) {
             // The view is judged by the tensor it looks into. Its source, out, is not an input,
             // so the view is refused although its 2 values would fit.
             set_input_f32(g.gf(), "out_head", {1, 2});
         },
         "Tensor out_head is not an input tensor"},
        {"f32 into i32",
         [](named_graph & g) {
             // The count of 4 is right for ids, which isolates the type check.
             set_input_f32(g.gf(), "ids", {1, 2, 3, 4});
         },
         "NABLA_ASSERT(cur->type == NABLA_TYPE_F32) failed"},
        {"f32 count",
         [](named_graph & g) {
             set_input_f32(g.gf(), "x", {1, 2, 3});
         },
         "NABLA_ASSERT(nabla_nelements(cur) == (int64_t)values.size()) failed"},
        {"i32 into f32",
         [](named_graph & g) {
             // Six integers match the size of x, so again it is the type that fails.
             set_input_i32(g.gf(), "x", {1, 2, 3, 4, 5, 6});
         },
         "NABLA_ASSERT(cur->type == NABLA_TYPE_I32) failed"},
        {"i32 count",
         [](named_graph & g) {
             set_input_i32(g.gf(), "ids", {1, 2, 3, 4, 5});
         },
         "NABLA_ASSERT(nabla_nelements(cur) == (int64_t)values.size()) failed"},
        {"mask count",
         [](named_graph & g) {
             // Index 1 selects attn_mask_1, a half-float mask of 2 x 2 that is given 3 values.
             set_input_mask(g.gf(), {0, 0, 0}, 1);
         },
         "NABLA_ASSERT(nabla_nelements(cur) == (int64_t)values.size()) failed"},
        {"mask into i32",
         [](named_graph & g) {
             // The 4 values fit attn_mask_2, so the setter gets as far as looking at its type,
             // which is neither of the float formats a mask may have.
             set_input_mask(g.gf(), {0, 0, 0, 0}, 2);
         },
         "Unsupported mask type i32 of tensor attn_mask_2"},
        {"tiled missing",
         [](named_graph & g) {
             set_input_tiled(g.gf(), "nope", {0, 1});
         },
         "NABLA_ASSERT(t) failed"},
        {"tiled length",
         [](named_graph & g) {
             // A pattern of 3 does not divide the 4 elements (remainder 1). The empty pattern has
             // a check of its own in the next case, since a remainder by zero would be undefined.
             set_input_tiled(g.gf(), "ids", {0, 1, 2});
         },
         "NABLA_ASSERT(nabla_nelements(t) % (int64_t) idx.size() == 0) failed"},
        {"tiled empty", [](named_graph & g) { set_input_tiled(g.gf(), "ids", {}); },
         "NABLA_ASSERT(!idx.empty()) failed"},
    };
    for (const fatal_case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh graph for each case, so that a setter that writes before it fails cannot
        // influence the next one.
        named_graph g;
        g.add("x", NABLA_TYPE_F32, {2, 3});
        nabla_tensor * out = g.add("out", NABLA_TYPE_F32, {4}, false);
        // add() would create a tensor with memory of its own, so the view is made and named by
        // hand. It has to be put into the graph explicitly, or the lookup by name would fail
        // before the input check is reached.
        nabla_tensor * head = nabla_view_1d(g.ctx(), out, 2, 0);
        nabla_set_name(head, "out_head");
        nabla_graph_expand(g.gf(), head);
        g.add("ids", NABLA_TYPE_I32, {4});
        g.add("attn_mask_1", NABLA_TYPE_F16, {2, 2});
        g.add("attn_mask_2", NABLA_TYPE_I32, {2, 2});
        g.alloc();
        expect_fatal([&] { c.run(g); }, c.message);
    }
}

TEST(MtmdSubctxSetters, ValuesLandInTheNamedInputs) {
    named_graph g;
    nabla_tensor * x = g.add("x", NABLA_TYPE_F32, {2, 3});
    nabla_tensor * ids = g.add("ids", NABLA_TYPE_I32, {5});
    // Two dimensions on purpose: the range runs on through the whole tensor, giving 0 to 5, and
    // does not restart with each row.
    nabla_tensor * ar = g.add("ar", NABLA_TYPE_I32, {3, 2});
    // Not flagged as an input, yet the tiled setter below fills it, so that setter does not ask
    // for the flag as set_input_f32 does.
    nabla_tensor * tiled = g.add("tiled", NABLA_TYPE_I32, {6}, false);
    g.alloc();
    set_input_f32(g.gf(), "x", {0.5f, -1, 2, 3.25f, 4, 5});
    set_input_i32(g.gf(), "ids", {7, -3, 0, 9, 2});
    set_input_arange(g.gf(), "ar");
    // Two values into six elements are repeated three times as a whole, 4, 8, 4, 8, 4, 8, and not
    // element by element.
    set_input_tiled(g.gf(), "tiled", {4, 8});
    EXPECT_EQ(named_graph::get<float>(x), (std::vector<float>{0.5f, -1, 2, 3.25f, 4, 5}));
    EXPECT_EQ(named_graph::get<int32_t>(ids), (std::vector<int32_t>{7, -3, 0, 9, 2}));
    EXPECT_EQ(named_graph::get<int32_t>(ar), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(named_graph::get<int32_t>(tiled), (std::vector<int32_t>{4, 8, 4, 8, 4, 8}));
}

// A state fed into a view at the start of a larger input (a window whose first columns hold the
// history) lands in those columns of the input and leaves the rest as it was.
TEST(MtmdSubctxSetters, AViewOfAnInputIsFedWhereItLies) {
    named_graph g;
    nabla_tensor * win = g.add("window", NABLA_TYPE_F32, {2, 3});
    // Two rows of 2 floats with the row stride of the window and offset 0, which are the first 4
    // floats of its memory.
    nabla_tensor * hist = nabla_view_2d(g.ctx(), win, 2, 2, win->nb[1], 0);
    nabla_set_name(hist, "state_in_hist");
    // The lookup searches the graph, so the view must be a node of it; being in the context does
    // not suffice.
    nabla_graph_expand(g.gf(), hist);
    g.alloc();
    // A value that the fed state does not contain, so that untouched and overwritten places can be
    // told apart.
    named_graph::put<float>(win, {9, 9, 9, 9, 9, 9});
    // The lookup returns the view itself, not the tensor it looks into; the write goes through the
    // view and lands in the parent.
    EXPECT_EQ(find_input_tensor(g.gf(), "state_in_hist"), hist);
    set_input_f32(g.gf(), "state_in_hist", {1, 2, 3, 4});
    // The four state values sit at the start and the last row still holds the 9s, so the write was
    // bounded by the view's size.
    EXPECT_EQ(named_graph::get<float>(win), (std::vector<float>{1, 2, 3, 4, 9, 9}));
}

// Index 0 is the bare name without a suffix; from 1 on the number is appended.
TEST(MtmdSubctxSetters, MaskNamesAndTypes) {
    EXPECT_EQ(mask_input_name(0), "attn_mask");
    EXPECT_EQ(mask_input_name(1), "attn_mask_1");
    EXPECT_EQ(mask_input_name(3), "attn_mask_3");
    EXPECT_EQ(mask_input_name(12), "attn_mask_12");

    // half-float bit patterns worked out by hand (round to nearest even)
    const std::vector<float> values = {0.0f, 0.1f, 1.0f / 3.0f, NEG_INF, 65504.0f, 1.0009765625f, -2.5f};
    // For 0.1 = 1.6 x 2^-4 the exponent field is 15 - 4 = 11, giving 0x2C00, and the fraction 0.6
    // x 1024 = 614.4 rounds to 614 = 0x266, together 0x2E66. 65504 is the largest finite half, and
    // 1.0009765625 is 1 + 1/1024, the smallest step above 1.
    const std::vector<uint16_t> half_bits = {0x0000, 0x2E66, 0x3555, 0xFC00, 0x7BFF, 0x3C01, 0xC100};
    named_graph g;
    nabla_tensor * m0 = g.add("attn_mask", NABLA_TYPE_F16, {7});
    nabla_tensor * m1 = g.add("attn_mask_1", NABLA_TYPE_F32, {7});
    g.alloc();
    set_input_mask(g.gf(), values, 0);
    set_input_mask(g.gf(), values, 1);
    EXPECT_EQ(named_graph::get<uint16_t>(m0), half_bits);
    const std::vector<float> f32 = named_graph::get<float>(m1);
    ASSERT_EQ(f32.size(), values.size());
    // Compares bytes, which also tells a negative zero from a positive one; a float comparison
    // would treat them as equal.
    EXPECT_EQ(0, memcmp(f32.data(), values.data(), values.size() * sizeof(float)));
}

TEST(MtmdSubctxSetters, SpanMasksEqualTheirDenseForm) {
    // one allowed range per row, clipped to the row; empty and whole rows included
    const mtmd_mask_spans spans = {{0, 2}, {1, 4}, {3, 3}, {0, 5}, {4, 9}, {-2, 1}};
    const int64_t n_cols = 5;
    const std::vector<float> dense = mask_from_spans(spans, n_cols);
    // Blocked entries of a span mask hold the lowest finite float, not minus infinity as in the
    // streaming mask.
    const float lo = -std::numeric_limits<float>::max();
    // Ranges are half open. {1, 4} opens columns 1 to 3, {3, 3} opens none, {4, 9} is cut to
    // column 4, and {-2, 1} is cut to column 0.
    const std::vector<float> want = {0, 0, lo, lo, lo, lo, 0,  0,  0,  lo, lo, lo, lo, lo, lo,
                                     0, 0, 0,  0,  0,  lo, lo, lo, lo, 0,  0,  lo, lo, lo, lo};
    EXPECT_EQ(dense, want);

    // An accelerator that accepts all operations, so the device pass of the loop differs from the
    // host pass in where the mask memory lies.
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel accel(cfg);
    for (const bool on_accel : {false, true}) {
        SCOPED_TRACE(on_accel ? "device memory" : "host memory");
        // A null backend makes the graph create its own CPU backend, which is the host case.
        named_graph g(on_accel ? accel.backend() : nullptr);
        nabla_tensor * m0 = g.add("attn_mask", NABLA_TYPE_F16, {n_cols, (int64_t) spans.size()});
        nabla_tensor * m1 = g.add("attn_mask_1", NABLA_TYPE_F32, {n_cols, (int64_t) spans.size()});
        // The reference for the half-float comparison: it has the same type and shape as m0 but is
        // filled by the dense setter. The lowest float lies far beyond the half range, so
        // comparing the two setters avoids writing down the converted pattern here.
        nabla_tensor * r0 = g.add("attn_mask_2", NABLA_TYPE_F16, {n_cols, (int64_t) spans.size()});
        g.alloc();
        set_input_mask_spans(g.gf(), spans, 0);
        set_input_mask_spans(g.gf(), spans, 1);
        set_input_mask(g.gf(), dense, 2);
        // bit for bit what the dense setter writes
        EXPECT_EQ(named_graph::get<uint16_t>(m0), named_graph::get<uint16_t>(r0));
        EXPECT_EQ(named_graph::get<float>(m1), dense);
    }
    named_graph g;
    // Two mask rows for six spans. The check multiplies all dimensions above the columns, so the
    // rows are counted across the higher dimensions too.
    g.add("attn_mask", NABLA_TYPE_F32, {n_cols, 2});
    g.alloc();
    expect_fatal([&] { set_input_mask_spans(g.gf(), spans, 0); },
                 "NABLA_ASSERT(cur->ne[1] * cur->ne[2] * cur->ne[3] == (int64_t) rows.size()) failed");
}

// Whether query r of a step starting at `start` may see the key at absolute position p.
bool stream_allowed(int64_t start, int64_t r, int64_t window, int64_t p) {
    // The newest visible key is the query's own position and the oldest is window - 1 before it.
    // With start 5, r 1 and window 3 the query is at 6 and sees 4, 5 and 6. Positions below 0 lie
    // before the stream and stay hidden.
    const int64_t q = start + r;
    return p >= 0 && p <= q && q - p < window;
}

TEST(MtmdSubctxSetters, StreamPositionsAndSlidingMask) {
    // the documented case first: start 0, 2 new frames, window 3
    {
        named_graph g;
        nabla_tensor * pos = g.add("positions", NABLA_TYPE_I32, {2});
        // The columns are window - 1 = 2 history positions followed by the 2 new frames, so they
        // stand for the positions -2, -1, 0 and 1.
        nabla_tensor * mask = g.add("attn_mask", NABLA_TYPE_F32, {4, 2});
        g.alloc();
        set_stream_pos_and_mask(g.gf(), 0, 2, 3);
        EXPECT_EQ(named_graph::get<int32_t>(pos), (std::vector<int32_t>{0, 1}));
        // Row 0 is position 0 and sees itself, column 2. Row 1 sees positions 0 and 1; position -1
        // would be within its window of 3 but lies before the start of the stream.
        EXPECT_EQ(named_graph::get<float>(mask),
                  (std::vector<float>{NEG_INF, NEG_INF, 0, NEG_INF, NEG_INF, NEG_INF, 0, 0}));
    }
    struct stream_case {
        int32_t start, n, window;
    };
    // The cases cover a window of 1 that sees just itself, more frames than the window, a history
    // that is partly before the stream (start 1, window 4 begins at -2), and starts late enough
    // for a full history.
    for (const stream_case c : std::vector<stream_case>{{0, 1, 1}, {0, 4, 2}, {1, 3, 4}, {5, 2, 3}, {37, 5, 8}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " n " << c.n << " window " << c.window);
        // All keys a step can need: the new frames plus the window - 1 positions before the first
        // of them.
        const int64_t cols = c.n + c.window - 1;
        named_graph g;
        nabla_tensor * pos = g.add("positions", NABLA_TYPE_I32, {c.n});
        nabla_tensor * mask = g.add("attn_mask", NABLA_TYPE_F16, {cols, c.n});
        g.alloc();
        set_stream_pos_and_mask(g.gf(), c.start, c.n, c.window);
        const std::vector<int32_t> p = named_graph::get<int32_t>(pos);
        const std::vector<uint16_t> m = named_graph::get<uint16_t>(mask);
        for (int32_t r = 0; r < c.n; ++r) {
            EXPECT_EQ(p[(size_t) r], c.start + r);
            for (int64_t col = 0; col < cols; ++col) {
                // Maps a column to its position in the stream. With start 5 and window 3, column 0
                // is position 3 and column 2 is the first new frame.
                const int64_t abs_pos = (int64_t) c.start - c.window + 1 + col;
                // The mask is half float in this loop, so the entries are compared as bit
                // patterns: 0x0000 for zero and 0xFC00 for minus infinity.
                const uint16_t want = stream_allowed(c.start, r, c.window, abs_pos) ? 0x0000 : 0xFC00;
                EXPECT_EQ(m[(size_t) (r * cols + col)], want) << "row " << r << " col " << col;
            }
        }
    }
}

TEST(MtmdSubctxSetters, RelativePositionSinusoids) {
    for (const int n : {1, 2, 5}) {
        SCOPED_TRACE(n);
        named_graph g;
        // A distance between two of n positions runs from -(n - 1) to n - 1, which makes 2n - 1
        // rows, each of 512 values.
        nabla_tensor * t = g.add("rel", NABLA_TYPE_F32, {512, 2 * n - 1});
        g.alloc();
        set_rel_pos_sinusoids(g.gf(), "rel", n);
        const std::vector<float> v = named_graph::get<float>(t);
        for (int k = 0; k < 2 * n - 1; ++k) {
            // Distances fall from row to row: for n = 2 the rows stand for 1, 0 and -1. Reversing
            // the order would flip the sign of the sines and leave the cosines equal.
            const double p = (double) (n - 1 - k);
            for (int i = 0; i < 256; ++i) {
                // The frequency starts at 1 for i = 0 and falls geometrically with i. Sine and
                // cosine of one frequency are neighbours, at 2i and 2i + 1, not in two halves of
                // the row.
                const double omega = std::pow(10000.0, -(double) (2 * i) / 512.0);
                EXPECT_NEAR(v[(size_t) k * 512 + 2 * i], std::sin(p * omega), 1e-6);
                EXPECT_NEAR(v[(size_t) k * 512 + 2 * i + 1], std::cos(p * omega), 1e-6);
            }
        }
        // A single position leaves just the distance 0, where sine and cosine are exactly 0 and 1
        // for all frequencies, so this case needs no tolerance.
        if (n == 1) {
            for (int i = 0; i < 256; ++i) {
                EXPECT_EQ(v[(size_t) 2 * i], 0.0f);
                EXPECT_EQ(v[(size_t) 2 * i + 1], 1.0f);
            }
        }
    }
}

TEST(MtmdSubctxSetters, SpeakerReferencePositionsAndLocalMask) {
    mtmd_model model;
    model.hparams.codec_strides = {2, 3};   // 6 samples per position
    struct ref_case {
        int64_t n_pos;
        int32_t context;
        int64_t max_samples;
    };
    // The limit is the sample count divided by 6 and rounded up: 25 samples allow 5 positions, 13
    // allow 3 and 1 allows 1, so three of the four cases sit right on the limit.
    for (const ref_case c : std::vector<ref_case>{{4, 2, 60}, {5, 1, 25}, {3, 8, 13}, {1, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.n_pos << " " << c.context << " " << c.max_samples);
        // Set on the shared model for each case, before the setter reads it; the strides stay as
        // they are.
        model.hparams.codec_context = c.context;
        named_graph g;
        nabla_tensor * pos = g.add("inp_pos", NABLA_TYPE_I32, {c.n_pos});
        nabla_tensor * mask = g.add("attn_mask", NABLA_TYPE_F32, {c.n_pos, c.n_pos});
        g.alloc();
        set_speaker_ref_inputs(g.gf(), model, c.max_samples);
        const std::vector<int32_t> p = named_graph::get<int32_t>(pos);
        const std::vector<float> m = named_graph::get<float>(mask);
        for (int64_t r = 0; r < c.n_pos; ++r) {
            EXPECT_EQ(p[(size_t) r], r);
            for (int64_t col = 0; col < c.n_pos; ++col) {
                // Causal and limited: with a context of 2, row 3 sees columns 2 and 3. A context
                // larger than the number of positions, as in the third case, leaves a plain lower
                // triangle.
                const bool seen = col <= r && r - col < c.context;
                EXPECT_EQ(m[(size_t) (r * c.n_pos + col)], seen ? 0.0f : NEG_INF) << r << " " << col;
            }
        }
    }
    // 7 positions need more than the 36 samples of six
    expect_fatal(
        [&] {
            named_graph g;
            g.add("inp_pos", NABLA_TYPE_I32, {7});
            g.add("attn_mask", NABLA_TYPE_F32, {7, 7});
            g.alloc();
            set_speaker_ref_inputs(g.gf(), model, 36);
        },
        "NABLA_ASSERT(n_pos <= max_pos && \"speaker reference too long for a dense mask\") failed");
}

TEST(MtmdSubctxSetters, RefCodesInterleaveFrameMajor) {
    named_graph g;
    // One tensor per code group, found by consecutive numbers from 0. They are outputs, so they
    // carry no input flag.
    nabla_tensor * a = g.add("out_ref_code_0", NABLA_TYPE_I32, {3}, false);
    nabla_tensor * b = g.add("out_ref_code_1", NABLA_TYPE_I32, {3}, false);
    g.add("out_ref_code_3", NABLA_TYPE_I32, {3}, false);   // after a gap: not read
    g.alloc();
    named_graph::put<int32_t>(a, {10, 11, 12});
    named_graph::put<int32_t>(b, {20, 21, 22});
    // Starts with a stray value to show that the function replaces the content and does not append
    // to it.
    std::vector<int32_t> out = {99};
    // The result is the number of frames, 3, and not the 6 codes written.
    EXPECT_EQ(read_ref_codes(g.gf(), out), 3);
    // Frame by frame: the codes of all groups for frame 0, then those for frame 1, and so on,
    // although each tensor holds one group over time.
    EXPECT_EQ(out, (std::vector<int32_t>{10, 20, 11, 21, 12, 22}));

    expect_fatal(
        [] {
            named_graph none;
            // There is a tensor in the graph but none called out_ref_code_0, so no group is found
            // and that is fatal, not an empty result.
            none.add("x", NABLA_TYPE_I32, {3}, false);
            none.alloc();
            std::vector<int32_t> o;
            read_ref_codes(none.gf(), o);
        },
        "NABLA_ASSERT(!groups.empty()) failed");
}

//
// Index builders
//

TEST(MtmdSubctxIndex, WindowPartitionAndInverse) {
    // Entries 4 to 7 are the second window, columns 2 and 3 of rows 0 and 1, which are the grid
    // positions 2, 3, 6 and 7.
    EXPECT_EQ(window_partition_index(4, 2),
              (std::vector<int32_t>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
    // Equal to the forward list because this permutation swaps pairs and so undoes itself. That
    // does not hold for 6 x 6 with windows of 3, where entry 3 is 6 but entry 6 is 12, which is
    // why the loop below checks the inverse separately.
    EXPECT_EQ(window_partition_inverse(4, 2),
              (std::vector<int32_t>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
    struct win_case {
        int32_t a, w;
    };
    // A window of 1 and a window as large as the grid both have to give the identity; the other
    // cases reorder.
    for (const win_case c : std::vector<win_case>{{6, 3}, {6, 2}, {8, 4}, {5, 1}, {3, 3}}) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.w);
        const std::vector<int32_t> perm = window_partition_index(c.a, c.w);
        const std::vector<int32_t> inv = window_partition_inverse(c.a, c.w);
        // Must stop the test on failure, because the loops below index the vector without a bound
        // of their own.
        ASSERT_EQ(perm.size(), (size_t) c.a * c.a);
        // entry k is the patch at row-major grid position perm[k], windows visited row-major
        size_t k = 0;
        for (int32_t wy = 0; wy < c.a; wy += c.w) {
            for (int32_t wx = 0; wx < c.a; wx += c.w) {
                for (int32_t y = wy; y < wy + c.w; ++y) {
                    for (int32_t x = wx; x < wx + c.w; ++x) {
                        EXPECT_EQ(perm[k], y * c.a + x);
                        // The inverse takes a grid position back to its place in the window order,
                        // so applying one after the other returns k.
                        EXPECT_EQ(inv[(size_t) perm[k]], (int32_t) k);
                        ++k;
                    }
                }
            }
        }
    }
}

TEST(MtmdSubctxIndex, DownsamplingPhases) {
    // The two bits choose the phase: bit 1 shifts the row and bit 0 the column. With both set the
    // first entry is row 1, column 1, index 1 x 4 + 1 = 5, and the steps of 2 lead to 7, 13 and
    // 15.
    EXPECT_EQ(downsample_index_2x2(4, 3), (std::vector<int32_t>{5, 7, 13, 15}));
    EXPECT_EQ(downsample_index_2x2(4, 0), (std::vector<int32_t>{0, 2, 8, 10}));
    EXPECT_EQ(merger_ds_index(1, 1, 2, 2, 4), (std::vector<int32_t>{5, 7, 13, 15}));
    // the four phases of an even grid cover it once; the merger form agrees with the square form
    for (const int32_t a : {2, 6, 10}) {
        std::vector<int> seen((size_t) a * a, 0);
        for (int32_t bits = 0; bits < 4; ++bits) {
            const std::vector<int32_t> sq = downsample_index_2x2(a, bits);
            // The merger form takes the row shift, the column shift, the output rows, the output
            // columns and the width of the source row, so the square form is its case with a / 2
            // on both sides.
            EXPECT_EQ(sq, merger_ds_index(bits >> 1, bits & 1, a / 2, a / 2, a));
            for (const int32_t i : sq) {
                ++seen[(size_t) i];
            }
        }
        // A count of exactly 1 everywhere rules out both gaps and overlaps between the four
        // phases.
        EXPECT_EQ(seen, std::vector<int>((size_t) a * a, 1)) << a;
    }
    // a row stride wider than the merged columns skips the rest of each row
    EXPECT_EQ(merger_ds_index(0, 1, 2, 1, 5), (std::vector<int32_t>{1, 11}));
}

TEST(MtmdSubctxIndex, GridLayoutSizes) {
    // The rows are rounded up to an even number and the columns get one more. The pad is 2 when
    // the extended columns times half the rows is odd. The cases give total = rows_even x cols_ext
    // + pad + extra + 2, for example 6 x 5 + 2 + 5 + 2 = 39.
    struct grid_case {
        int32_t cols, rows, extra;
        int32_t rows_even, cols_ext, pad, total;
    };
    for (const grid_case c : std::vector<grid_case>{
             {3, 3, 1, 4, 4, 0, 19},   // 4 x 4 grid, even half
             {2, 1, 0, 2, 3, 2, 10},   // 3 x (2 / 2) odd: two pad tokens
             {4, 6, 5, 6, 5, 2, 39},   // 5 x 3 odd
             {1, 4, 0, 4, 2, 0, 10},
         }) {
        SCOPED_TRACE(testing::Message() << c.cols << " " << c.rows << " " << c.extra);
        const mtmd_grid_layout g = grid_layout_size(c.cols, c.rows, c.extra);
        EXPECT_EQ(g.rows_even, c.rows_even);
        EXPECT_EQ(g.cols_ext, c.cols_ext);
        EXPECT_EQ(g.pad, c.pad);
        EXPECT_EQ(g.total, c.total);
    }
}

//
// Tensor copies
//

TEST(MtmdSubctxCopy, ByteExactAcrossTypeShapeAndContiguity) {
    fake_accel_config cfg;
    cfg.all_ops = true;
    fake_accel accel(cfg);
    // In all cases source and destination have the same number of bytes, such as 8 half floats and
    // 4 integers with 16 each. Type and shape may differ, because the copy is about memory and not
    // about values.
    struct copy_case {
        const char * what;
        nabla_type src_type;
        std::vector<int64_t> src_ne;
        bool transposed;   // the source is a transposed view of a [ne0, ne1] tensor
        nabla_type dst_type;
        std::vector<int64_t> dst_ne;
        bool dst_on_accel;
    };
    const std::vector<copy_case> cases = {
        {"same layout", NABLA_TYPE_F32, {4, 3}, false, NABLA_TYPE_F32, {4, 3}, false},
        {"same layout, other backend", NABLA_TYPE_F32, {4, 3}, false, NABLA_TYPE_F32, {4, 3}, true},
        {"other type", NABLA_TYPE_F32, {4, 3}, false, NABLA_TYPE_I32, {12, 1}, false},
        {"other shape", NABLA_TYPE_F32, {4, 3}, false, NABLA_TYPE_F32, {3, 4}, false},
        {"half into int", NABLA_TYPE_F16, {8, 1}, false, NABLA_TYPE_I32, {4, 1}, true},
        {"non-contiguous source", NABLA_TYPE_F32, {4, 3}, true, NABLA_TYPE_F32, {3, 4}, false},
        {"non-contiguous, other backend", NABLA_TYPE_F32, {4, 3}, true, NABLA_TYPE_F32, {3, 4}, true},
    };
    for (const copy_case & c : cases) {
        SCOPED_TRACE(c.what);
        named_graph host;
        // Made for all cases to keep the code simple, but given memory just when the destination
        // lives on it.
        named_graph dev(accel.backend());
        nabla_tensor * base = host.loose(c.src_type, c.src_ne[0], c.src_ne[1]);
        // The transposed view shares the memory of base but has its strides swapped, so it is not
        // contiguous and cannot be handled as one plain row-major block by its own strides.
        nabla_tensor * src = c.transposed ? nabla_transpose(host.ctx(), base) : base;
        nabla_tensor * dst = (c.dst_on_accel ? dev : host).loose(c.dst_type, c.dst_ne[0], c.dst_ne[1]);
        // After the source, the view and a host destination exist, since memory is handed out once
        // for the whole context.
        host.alloc();
        if (c.dst_on_accel) {
            dev.alloc();
        }
        // seeded bytes, read back as the source's memory holds them
        std::mt19937 rng(7);
        // Sized by base and written through it, because writing the bytes through the transposed
        // view would depend on how a backend treats strides.
        std::vector<uint8_t> bytes(nabla_nbytes(base));
        for (uint8_t & b : bytes) {
            b = (uint8_t) rng();
        }
        nabla_backend_tensor_set(base, bytes.data(), 0, bytes.size());
        copy_tensor_data(src, dst);
        // The destination holds the bytes in the order of the source's memory. For the transposed
        // source this means the data are not rearranged into the transposed order.
        EXPECT_EQ(named_graph::get<uint8_t>(dst), bytes);
    }
    expect_fatal(
        [] {
            named_graph g;
            // Four floats are 16 bytes and four half floats are 8, so equal element counts do not
            // help when the byte sizes differ.
            nabla_tensor * a = g.loose(NABLA_TYPE_F32, 4);
            nabla_tensor * b = g.loose(NABLA_TYPE_F16, 4);
            g.alloc();
            copy_tensor_data(a, b);
        },
        "NABLA_ASSERT(nabla_nbytes(src) == nabla_nbytes(dst)) failed");
}

//
// States
//

projector_dims tiny_dims() {
    projector_dims d;
    // With 4 heads this gives a head width of 8, which the state tests rely on for the width of
    // the key and value tensors.
    d.n_embd = 32;
    d.n_ff = 64;
    d.n_head = 4;
    d.n_layer = 2;
    d.projection_dim = 48;
    return d;
}

// An audio projector with an attention window; window 0 leaves the key out.
projector_file windowed_audio_file(int32_t window) {
    projector_file f;
    f.add_model(projector_fixture_type("qwen2a"), tiny_dims());
    // The key is left out rather than written as 0, so the loader has to come up with the value
    // for a file without a window.
    if (window > 0) {
        f.set_u32("clip.audio.window_size", (uint32_t) window);
    }
    return f;
}

// The loaded audio model as the key/value-ring streaming type (whose own file rules arrive with
// its encoder); the window comes from the file.
mtmd_model & as_ring_encoder(const projector_weights & w, int32_t window) {
    mtmd_model & m = w.model();
    // Confirms that the window came through the file, before the type is replaced and tests start
    // to depend on it.
    EXPECT_EQ(m.hparams.attn_window_size, window);
    // Changes the loaded model in place, so the weights object passed in keeps the new type and
    // must outlive the returned reference.
    m.proj_type = PROJECTOR_TYPE_VOXTRAL_RT;
    return m;
}

projector_file vision_file() {
    projector_file f;
    f.add_model(projector_fixture_type("gemma3"), tiny_dims());
    return f;
}

// A sub-context over a loaded model with a stub builder for its type, on CPU-only backends or
// with a fake accelerator as the main backend.
class subctx_env {
public:
    // body: the stub builder's graph (a single vector without it).
    explicit subctx_env(mtmd_model & model, const fake_accel_config * accel = nullptr,
                        const mtmd_subctx_params & params = {}, stub_graph::body_fn body = nullptr) :
        stub_(model.proj_type, std::move(body)) {
        // The accelerator has to exist before the backends, which take its device. Without a
        // configuration the device stays null and the backends are CPU-only.
        if (accel != nullptr) {
            accel_ = std::make_unique<fake_accel>(*accel);
        }
        backends_ =
            std::make_unique<mtmd_backends>(accel_ ? accel_->device() : nullptr, 1, (size_t) model.max_graph_nodes);
        // Comes last: constructing a sub-context already asks the builder of the model's type a
        // question, so the stub has to be registered, and it keeps a pointer to the backends.
        subctx_ = std::make_unique<mtmd_subctx>(model, *backends_, params);
    }
    mtmd_subctx & subctx() { return *subctx_; }
    mtmd_backends & backends() { return *backends_; }

private:
    // The order of these members matters. They are destroyed from the bottom up: first the
    // sub-context, then the backends it points to, then the accelerator behind them, and the stub
    // registration last.
    stub_builder_for stub_;
    std::unique_ptr<fake_accel> accel_;
    std::unique_ptr<mtmd_backends> backends_;
    std::unique_ptr<mtmd_subctx> subctx_;
};

TEST(MtmdSubctxStates, VoxtralRingHasWindowPlusFramesSlots) {
    const projector_weights w(windowed_audio_file(50));
    subctx_env env(as_ring_encoder(w, 50));
    mtmd_log_lines log;
    std::unique_ptr<mtmd_subctx_enc_state> st = env.subctx().enc_state_init(100);
    ASSERT_NE(st, nullptr);
    // The window of 50 plus the 100 frames a call may bring, so that a full call can be written
    // without overwriting history that its first frame still needs.
    EXPECT_EQ(st->n_slots, 150);
    EXPECT_EQ(st->n_past, 0);
    // One entry per slot, where -1 stands for a slot that holds no position yet.
    EXPECT_EQ(st->cell_pos, std::vector<int32_t>(150, -1));
    const int n_layer = (int) tiny_dims().n_layer;
    ASSERT_EQ((int) st->k.size(), n_layer);
    ASSERT_EQ((int) st->v.size(), n_layer);
    // The ring keeps its tensors in k and v, one pair per layer; the general list is for states
    // described by a slot layout.
    EXPECT_TRUE(st->tensors.empty());
    const int64_t width = tiny_dims().n_embd;   // head width 8 times 4 key/value heads
    for (int il = 0; il < n_layer; ++il) {
        for (nabla_tensor * t : {st->k[(size_t) il], st->v[(size_t) il]}) {
            EXPECT_EQ(t->type, NABLA_TYPE_F16);
            EXPECT_EQ(t->ne[0], width);
            EXPECT_EQ(t->ne[1], 150);
            // All tensors share the one buffer that the state owns, so they live exactly as long
            // as the state.
            EXPECT_EQ(t->buffer, st->buf.get());
            // Fresh memory is not zero by itself, so this shows that the state was cleared when it
            // was made. The half floats are compared as bits.
            EXPECT_EQ(named_graph::get<uint16_t>(t), std::vector<uint16_t>((size_t) width * 150, 0));
        }
        EXPECT_EQ(std::string(st->k[(size_t) il]->name), "enc_state_k_" + std::to_string(il));
        EXPECT_EQ(std::string(st->v[(size_t) il]->name), "enc_state_v_" + std::to_string(il));
    }
    // The state has to lie where the graph runs, which is the main backend of the sub-context and
    // not necessarily the CPU.
    EXPECT_EQ(nabla_backend_buffer_get_type(st->buf.get()),
              nabla_backend_get_default_buffer_type(env.backends().backend));
    // Built from the real buffer size, as the backend may round sizes up and a number worked out
    // from the shapes could be off.
    const std::string info =
        mtmd_string_format("enc_state_init: encoder state: 150 slots, %.2f MiB\n",
                           (double) nabla_backend_buffer_get_size(st->buf.get()) / (1024.0 * 1024.0));
    EXPECT_TRUE(log.has(info, NABLA_LOG_LEVEL_INFO)) << info;
}

TEST(MtmdSubctxStates, EncoderStateRefusals) {
    const projector_weights ring_w(windowed_audio_file(50));
    const projector_weights no_window_w(windowed_audio_file(0));
    const projector_weights vision(vision_file());
    mtmd_model & ring = as_ring_encoder(ring_w, 50);
    // The same streaming type with a window of 0. The type alone does not make an encoder able to
    // stream.
    mtmd_model & no_window = as_ring_encoder(no_window_w, 0);
    struct refusal {
        const char * what;
        mtmd_model & model;
        int32_t n_frames_max;
        std::string error;
    };
    const std::vector<refusal> cases = {
        {"no frames", ring, 0, "enc_state_init: invalid n_frames_max 0\n"},
        {"negative frames", ring, -3, "enc_state_init: invalid n_frames_max -3\n"},
        {"ring beyond int32", ring, 2147483647, "enc_state_init: invalid n_frames_max 2147483647\n"},
        {"ring without window", no_window, 10, "enc_state_init: the encoder does not support streaming input\n"},
        {"vision model", vision.model(), 10, "enc_state_init: the encoder does not support streaming input\n"},
    };
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.what);
        subctx_env env(c.model);
        mtmd_log_lines log;
        // A refusal is a null result with one line in the log, not an exception or an abort, so a
        // caller has to test the pointer.
        EXPECT_EQ(env.subctx().enc_state_init(c.n_frames_max), nullptr);
        EXPECT_TRUE(log.has(c.error, NABLA_LOG_LEVEL_ERROR)) << c.error;
    }
}

TEST(MtmdSubctxStates, FailedAllocationGivesNullAndKeepsNothing) {
    const projector_weights ring_w(windowed_audio_file(50));
    mtmd_model & ring = as_ring_encoder(ring_w, 50);
    fake_accel_config cfg;
    cfg.all_ops = true;
    // The accelerator takes the operations but fails when asked for memory, which leads into the
    // failure path of the state functions.
    cfg.fail_alloc = true;
    subctx_env env(ring, &cfg);
    // Guards the premise: if the main backend were the CPU, the allocation would succeed and the
    // rest of the test would show nothing.
    ASSERT_NE(env.backends().backend, env.backends().backend_cpu);
    {
        mtmd_log_lines log;
        EXPECT_EQ(env.subctx().enc_state_init(100), nullptr);
        EXPECT_TRUE(log.has("enc_state_init: failed to allocate the encoder state\n", NABLA_LOG_LEVEL_ERROR));
    }
    // The slot-based states are made by other functions than the ring, so they are called directly
    // with a small layout to reach their own failure paths.
    const std::vector<mtmd_state_slot> slots = {{"pos", 1, 1, false}, {"k_0", 8, 12, false}};
    {
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_enc_state_new(env.backends().backend, slots), nullptr);
        EXPECT_TRUE(log.has("enc_state_init: failed to allocate the encoder state\n", NABLA_LOG_LEVEL_ERROR));
    }
    {
        mtmd_log_lines log;
        // The generation state reports under its own name, while the slot-based encoder state uses
        // the same line as the ring.
        EXPECT_EQ(mtmd_gen_state_new(env.backends().backend, 5, slots), nullptr);
        EXPECT_TRUE(log.has("gen_state_init: failed to allocate the gen state\n", NABLA_LOG_LEVEL_ERROR));
    }
}

// Takes the engine by reference, so the draws move the state's own generator forward.
std::vector<uint32_t> draws(std::mt19937 & rng, int n) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i) {
        out.push_back((uint32_t) rng());
    }
    return out;
}

TEST(MtmdSubctxStates, GenerationStateSeeds) {
    const projector_weights vision(vision_file());
    subctx_env env(vision.model());
    // 5489 is the default seed of the standard engine, and 0xFFFFFFFE is the value right below the
    // one reserved for a random seed. Both, like 0, have to be used as ordinary seeds.
    for (const uint32_t seed : {0u, 1u, 42u, 5489u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(seed);
        std::unique_ptr<mtmd_subctx_gen_state> st = env.subctx().gen_state_init(seed);
        ASSERT_NE(st, nullptr);
        // a type without a generator layout has no state tensors
        EXPECT_EQ(st->ctx, nullptr);
        EXPECT_EQ(st->buf, nullptr);
        EXPECT_TRUE(st->tensors.empty());
        std::mt19937 ref(seed);
        // Equality with a fresh engine shows two things: the seed is used unchanged, and making
        // the state does not consume a draw.
        EXPECT_EQ(draws(st->rng, 32), draws(ref, 32));
    }
    // the random seed is drawn afresh each time
    std::unique_ptr<mtmd_subctx_gen_state> a = env.subctx().gen_state_init(MTMD_GEN_SEED_RANDOM);
    std::unique_ptr<mtmd_subctx_gen_state> b = env.subctx().gen_state_init((uint32_t) -1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two states with a random seed could agree in 8 draws by chance, but the probability is too
    // small to matter.
    EXPECT_NE(draws(a->rng, 8), draws(b->rng, 8));
}

// A layout with tower slots between main-graph slots.
const std::vector<mtmd_state_slot> & mixed_layout() {
    // Static, so that the returned reference stays valid. The fields of a slot are its name, its
    // two sizes and the tower flag, here set for the slots at index 1 and 3.
    static const std::vector<mtmd_state_slot> slots = {
        {"pos", 1, 1, false},      {"tower_k_0", 4, 3, true}, {"conv_0", 2, 5, false},
        {"tower_v_0", 4, 3, true}, {"k_1", 6, 2, false},
    };
    return slots;
}

std::vector<float> pattern(size_t n, float base) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Steps of 0.25 are exact in a float, so values can be compared for equality after being
        // copied. The bases used by the callers keep the slots apart.
        v[i] = base + 0.25f * (float) i;
    }
    return v;
}

TEST(MtmdSubctxStates, GenerationStateFeedsTheMainGraphSkippingTowerSlots) {
    nabla_backend_t cpu = nabla_backend_cpu_init();
    std::unique_ptr<mtmd_subctx_gen_state> st = mtmd_gen_state_new(cpu, 3, mixed_layout());
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->tensors.size(), mixed_layout().size());
    for (size_t i = 0; i < st->tensors.size(); ++i) {
        const mtmd_state_slot & s = mixed_layout()[i];
        nabla_tensor * t = st->tensors[i];
        EXPECT_EQ(std::string(t->name), "gen_state_" + s.name);
        EXPECT_EQ(t->type, NABLA_TYPE_F32);
        EXPECT_EQ(t->ne[0], s.ne0);
        EXPECT_EQ(t->ne[1], s.ne1);
        // A new state is all zeros, checked before the pattern below is written over it.
        EXPECT_EQ(named_graph::get<float>(t), std::vector<float>((size_t) (s.ne0 * s.ne1), 0.0f));
        // Slot i starts at 10 i, so the 12 values of slot 1 run from 10 to 12.75 and cannot be
        // mistaken for those of slot 2, which start at 20.
        named_graph::put<float>(t, pattern((size_t) (s.ne0 * s.ne1), 10.0f * (float) i));
    }
    {
        // the main graph has no tower inputs: looking one up would be fatal
        named_graph g;
        std::vector<nabla_tensor *> inputs;
        for (const mtmd_state_slot & s : mixed_layout()) {
            // A null stands in for a tower slot so that index i means the same slot here as in the
            // state's tensors.
            inputs.push_back(s.tower ? nullptr : g.add("state_in_" + s.name, NABLA_TYPE_F32, {s.ne0, s.ne1}));
        }
        g.alloc();
        mtmd_encode_params params;
        params.gen_state = st.get();
        // Skipped slots still have to count: k_1 is the third input of the graph but takes the
        // state tensor at index 4. A feeder that counted inputs instead of slots would give it the
        // wrong tensor.
        set_gen_state_inputs(g.gf(), params, mixed_layout());
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (inputs[i] != nullptr) {
                EXPECT_EQ(named_graph::get<float>(inputs[i]), named_graph::get<float>(st->tensors[i])) << i;
            }
        }
    }
    expect_fatal(
        [&] {
            named_graph g;
            for (const mtmd_state_slot & s : mixed_layout()) {
                if (!s.tower) {
                    g.add("state_in_" + s.name, NABLA_TYPE_F32, {s.ne0, s.ne1});
                }
            }
            g.alloc();
            // a state made for a shorter layout
            std::vector<mtmd_state_slot> shorter(mixed_layout().begin(), mixed_layout().begin() + 3);
            std::unique_ptr<mtmd_subctx_gen_state> small = mtmd_gen_state_new(cpu, 3, shorter);
            mtmd_encode_params params;
            params.gen_state = small.get();
            set_gen_state_inputs(g.gf(), params, mixed_layout());
        },
        "NABLA_ASSERT(i < slots.size()) failed");
    // The state's buffer belongs to this backend, so it has to be released before the backend is
    // freed.
    st.reset();
    nabla_backend_free(cpu);
}

TEST(MtmdSubctxStates, EncoderStateFeedsInputsAndReturnsThePosition) {
    const std::vector<mtmd_state_slot> layout = {{"pos", 1, 1, false}, {"sscp_0", 4, 1, false}, {"k_0", 3, 2, false}};
    nabla_backend_t cpu = nabla_backend_cpu_init();
    std::unique_ptr<mtmd_subctx_enc_state> st = mtmd_enc_state_new(cpu, layout);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(st->tensors.size(), 3u);
    EXPECT_EQ(std::string(st->tensors[1]->name), "enc_state_sscp_0");
    // A fractional position shows how it is turned into an integer: 7.9 comes back as 7, cut off
    // and not rounded.
    named_graph::put<float>(st->tensors[0], {7.9f});
    named_graph::put<float>(st->tensors[1], pattern(4, 1.0f));
    named_graph::put<float>(st->tensors[2], pattern(6, -2.0f));
    for (const bool with_state : {true, false}) {
        SCOPED_TRACE(with_state);
        named_graph g;
        std::vector<nabla_tensor *> inputs;
        for (const mtmd_state_slot & s : layout) {
            inputs.push_back(g.add("state_in_" + s.name, NABLA_TYPE_F32, {s.ne0, s.ne1}));
        }
        g.alloc();
        for (nabla_tensor * t : inputs) {
            // Filled with a value that appears nowhere in the state, so the zeros expected without
            // a state must have been written by the setter and are not left over from the
            // allocation.
            named_graph::put<float>(t, std::vector<float>((size_t) nabla_nelements(t), 123.0f));
        }
        mtmd_encode_params params;
        params.enc_state = with_state ? st.get() : nullptr;
        // Without a state the call stands for the beginning of a stream: the position is 0 and all
        // state inputs are zeroed.
        EXPECT_EQ(set_enc_state_inputs(g.gf(), params, layout), with_state ? 7 : 0);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::vector<float> want = with_state ? named_graph::get<float>(st->tensors[i])
                                                       : std::vector<float>((size_t) nabla_nelements(inputs[i]), 0.0f);
            EXPECT_EQ(named_graph::get<float>(inputs[i]), want) << i;
        }
    }
    struct fatal_case {
        const char * what;
        std::vector<mtmd_state_slot> layout;
        std::string message;
    };
    // The state always has three slots. The first two layouts fail on the rule that pos comes
    // first, and the last one obeys that rule but has just two slots, so the comparison of the
    // sizes is reached.
    const std::vector<fatal_case> cases = {
        {"no pos first",
         {{"sscp_0", 4, 1, false}, {"pos", 1, 1, false}},
         "NABLA_ASSERT(!state_slots.empty() && state_slots[0].name == \"pos\") failed"},
        {"empty layout", {}, "NABLA_ASSERT(!state_slots.empty() && state_slots[0].name == \"pos\") failed"},
        {"state of another layout",
         {{"pos", 1, 1, false}, {"sscp_0", 4, 1, false}},
         "NABLA_ASSERT(slots.size() == state_slots.size()) failed"},
    };
    for (const fatal_case & c : cases) {
        SCOPED_TRACE(c.what);
        expect_fatal(
            [&] {
                named_graph g;
                for (const mtmd_state_slot & s : c.layout) {
                    // The graph has all inputs the layout names, so a missing tensor cannot be the
                    // reason for the abort.
                    g.add("state_in_" + s.name, NABLA_TYPE_F32, {s.ne0, s.ne1});
                }
                g.alloc();
                mtmd_encode_params params;
                params.enc_state = st.get();
                set_enc_state_inputs(g.gf(), params, c.layout);
            },
            c.message);
    }
    st.reset();
    nabla_backend_free(cpu);
}

//
// Sub-context and plain encoding
//

// A stub builder of the given batch-size answer.
class batch_stub : public stub_graph {
public:
    batch_stub(mtmd_subctx & ctx, const mtmd_image_f32 & img, bool any) : stub_graph(ctx, img, nullptr), any_(any) {}
    // The sub-context asks this through a builder when it is constructed and keeps the answer in
    // batch_unlimited.
    bool supports_any_batch_size() const override { return any_; }

private:
    bool any_;
};

TEST(MtmdSubctxConstruct, SettingsFromModelAndBuilder) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    struct ctor_case {
        bool any_batch;
        bool fa_allowed;
        int32_t fa_param;
        int32_t fa_expected;
        const char * debug_env;
    };
    // -1 means automatic. It stays -1 when the model allows fused attention, to be settled by
    // warm-up, and becomes 0 when the model does not. An explicit 0 or 1 is taken as given, even
    // against the model's setting, as the fourth case shows.
    for (const ctor_case c : std::vector<ctor_case>{{false, true, -1, -1, nullptr},
                                                    {true, true, -1, -1, "1"},
                                                    {false, false, -1, 0, nullptr},
                                                    {true, false, 1, 1, "/tmp/x"},
                                                    {false, true, 0, 0, ""}}) {
        SCOPED_TRACE(testing::Message() << c.any_batch << " " << c.fa_allowed << " " << c.fa_param);
        // The lambda holds c by reference, so the maker has to be removed at the end of the same
        // iteration, before c goes away.
        mtmd_graph_set_test_maker(model.proj_type,
                                  [&](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
                                      return std::unique_ptr<mtmd_graph>(new batch_stub(ctx, img, c.any_batch));
                                  });
        if (c.debug_env != nullptr) {
            // Has to happen before the sub-context is made, since the variable is read during
            // construction.
            setenv("MTMD_DEBUG_EMBEDDINGS", c.debug_env, 1);
        } else {
            unsetenv("MTMD_DEBUG_EMBEDDINGS");
        }
        model.flash_attn_auto = c.fa_allowed;
        mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
        mtmd_subctx_params p;
        p.flash_attn_type = c.fa_param;
        mtmd_subctx sc(model, backends, p);
        EXPECT_EQ(sc.model, &model);
        EXPECT_EQ(sc.backends, &backends);
        EXPECT_EQ(sc.batch_unlimited, c.any_batch);
        EXPECT_EQ(sc.flash_attn_type, c.fa_expected);
        EXPECT_FALSE(sc.warmed_up);
        // What counts is that the variable is set, not what it holds: the empty string of the last
        // case switches the dump on as well.
        EXPECT_EQ(sc.debug_embeddings, c.debug_env != nullptr);
        EXPECT_EQ(sc.max_nodes, model.max_graph_nodes);
        // Room for the headers of as many tensors as the graph may have nodes, plus the graph
        // itself at that size; graphs are built inside this memory without further allocation.
        EXPECT_EQ(sc.buf_compute_meta.size(), (size_t) model.max_graph_nodes * nabla_tensor_overhead() +
                                                  nabla_graph_overhead_custom((size_t) model.max_graph_nodes, false));
        mtmd_graph_set_test_maker(model.proj_type, nullptr);
    }
    unsetenv("MTMD_DEBUG_EMBEDDINGS");
    // The model is shared by all cases, and the last one may have left another value behind, so
    // the setting is put back.
    model.flash_attn_auto = true;
}

// The stub graph of encode: the raw input times 2, in the order it was given, laid out as the
// model's output tokens per entry (rows of whatever width that leaves).
nabla_tensor * doubled_raw(mtmd_graph & g, bool audio) {
    // Audio is a single plane of steps by mel bins. Images have three planes and a batch
    // dimension.
    nabla_tensor * raw = audio ? nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, g.img.nx(), g.img.ny())
                               : nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, g.img.nx(), g.img.ny(), 3, g.n_batch);
    // The name has to be inp_raw, as that is the input encode looks up to store the pixels or
    // features.
    nabla_set_name(raw, "inp_raw");
    nabla_set_input(raw);
    nabla_tensor * out = nabla_scale(g.ctx0, raw, 2.0f);
    const int64_t entries = audio ? 1 : g.n_batch;
    // Encode compares the row count of the result with this number, so the stub has to follow it.
    // A 4 x 2 image with one-pixel patches has 24 values and 8 tokens, which makes rows of 3.
    int64_t rows = mtmd_model_n_output_tokens(g.model, g.img);
    // The test for zero or less comes first, as it protects the remainder from a division by zero.
    // The fallback makes each value a row of its own.
    if (rows <= 0 || nabla_nelements(raw) % (rows * entries) != 0) {
        rows = nabla_nelements(raw) / entries;   // a type whose count does not fit is refused before reading
    }
    return nabla_reshape_3d(g.ctx0, nabla_cont(g.ctx0, out), nabla_nelements(raw) / (rows * entries), rows, entries);
}

// One token per patch of one pixel: every small test image has output tokens.
void one_pixel_patches(mtmd_model & model) {
    // With the default patch size a 4 x 2 picture would be smaller than one patch. Here it yields
    // 8 tokens of 3 values each.
    model.hparams.patch_size = 1;
    model.hparams.n_merge = 1;
}

mtmd_image_f32 seeded_image(int32_t nx, int32_t ny, int32_t channels, uint32_t seed) {
    mtmd_image_f32 img;
    img.size_x = nx;
    img.size_y = ny;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Values are stored pixel by pixel with the channels next to each other, so channel c of pixel
    // p is at p x channels + c. Audio uses one channel.
    img.buf.resize((size_t) nx * ny * channels);
    for (float & v : img.buf) {
        v = dist(rng);
    }
    return img;
}

TEST(MtmdSubctxEncode, ImagesArriveAsChannelPlanes) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    // Set by the builder to prove that the stub, and not the real graph of this type, produced the
    // output.
    bool built = false;
    one_pixel_patches(model);
    stub_builder_for stub(
        model.proj_type,
        [&](mtmd_graph & g) {
            built = true;
            return doubled_raw(g, false);
        },
        nullptr, true);
    mtmd_backends backends(nullptr, 2, (size_t) model.max_graph_nodes);
    mtmd_subctx sc(model, backends, {});
    mtmd_image_f32_batch batch;
    // Different seeds, so that an image stored in the place of the other is noticed.
    batch.entries = {seeded_image(4, 2, 3, 1), seeded_image(4, 2, 3, 2)};
    // 2 images x 3 planes x 8 pixels. The size has to match exactly, as the last check of this
    // test shows.
    std::vector<float> out(48, 0.0f);
    ASSERT_TRUE(sc.encode_simple(2, batch, out));
    EXPECT_TRUE(built);
    // plane c of image k starts at 24 k + 8 c
    for (size_t k = 0; k < 2; ++k) {
        for (size_t c = 0; c < 3; ++c) {
            for (size_t p = 0; p < 8; ++p) {
                // The input index p x 3 + c is interleaved and the output index is by plane, so
                // encode has to reorder the pixels when it fills the input.
                EXPECT_EQ(out[24 * k + 8 * c + p], 2.0f * batch.entries[k].buf[p * 3 + c]) << k << " " << c << " " << p;
            }
        }
    }
    // The same rule with the numbers written out: the three channels of the second image's first
    // pixel end up 8 apart, at 24, 32 and 40.
    EXPECT_EQ(out[24], 2.0f * batch.entries[1].buf[0]);
    EXPECT_EQ(out[32], 2.0f * batch.entries[1].buf[1]);
    EXPECT_EQ(out[40], 2.0f * batch.entries[1].buf[2]);

    // an empty output vector skips the copy with a warning, and still succeeds
    {
        mtmd_log_lines log;
        std::vector<float> empty;
        EXPECT_TRUE(sc.encode_simple(1, batch, empty));
        EXPECT_TRUE(log.has("encode: output buffer is empty, skipping copy\n", NABLA_LOG_LEVEL_WARN));
    }
    // an entry of another size would be read past its end
    {
        // A smaller second image would be read beyond its end if the size of the first were used
        // for all of them, so the sizes are compared first.
        mtmd_log_lines log;
        mtmd_image_f32_batch mixed;
        mixed.entries = {seeded_image(4, 2, 3, 1), seeded_image(2, 2, 3, 2)};
        EXPECT_FALSE(sc.encode_simple(1, mixed, out));
        EXPECT_TRUE(log.has("encode: image 2/2 is 2 x 2, the batch is 4 x 2\n", NABLA_LOG_LEVEL_ERROR));
    }
    // a placeholder has no pixels to encode
    mtmd_image_f32_batch placeholder;
    placeholder.entries = {seeded_image(4, 2, 3, 1), seeded_image(4, 2, 3, 2)};
    // The size fields stay, just the pixels are gone; this is what makes an entry a placeholder.
    placeholder.entries[1].buf.clear();
    // This case is reported by an exception and not by a false result. The explicit failure after
    // the call catches an encode that returns normally.
    try {
        sc.encode_simple(1, placeholder, out);
        ADD_FAILURE() << "a placeholder was encoded";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "this mtmd_image_f32 is a placeholder");
    }
    expect_fatal(
        [&] {
            // One value short of the 48 needed. A wrong size that is not zero is treated as a
            // programming error and aborts, unlike the empty vector, which is a way to skip the
            // copy.
            std::vector<float> short_out(47);
            sc.encode_simple(1, batch, short_out);
        },
        "Output buffer size mismatch");
}

TEST(MtmdSubctxEncode, AudioFeaturesAndRefusedTypes) {
    projector_file f;
    f.add_model(projector_fixture_type("qwen2a"), tiny_dims());
    const projector_weights audio(f);
    mtmd_model & model = audio.model();
    stub_builder_for stub(model.proj_type, [](mtmd_graph & g) { return doubled_raw(g, true); });
    mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
    mtmd_subctx sc(model, backends, {});
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    // Features travel in the image type: 5 steps as the width, the mel bins as the height and one
    // channel.
    batch.entries = {seeded_image(5, (int32_t) tiny_dims().n_mel_bins, 1, 9)};
    std::vector<float> out(batch.entries[0].buf.size());
    ASSERT_TRUE(sc.encode_simple(1, batch, out));
    for (size_t i = 0; i < out.size(); ++i) {
        // The order is kept as given; there is no reordering into planes as for pixels.
        EXPECT_EQ(out[i], 2.0f * batch.entries[0].buf[i]) << i;
    }
    expect_fatal(
        [&] {
            mtmd_image_f32_batch bad = batch;
            // One value fewer than steps x mel bins, while the size fields are unchanged, so the
            // product no longer matches the buffer.
            bad.entries[0].buf.pop_back();
            sc.encode_simple(1, bad, out);
        },
        "NABLA_ASSERT((size_t)n_step * n_mel == buf.size()) failed");

    // a type whose graph reads inputs of its own that encode does not fill for this batch (a
    // picture encoder given audio) is refused, not computed over unfilled inputs
    model.proj_type = PROJECTOR_TYPE_PIXTRAL;
    // Stubs are registered per projector type, so the changed type needs a second one. The graph
    // itself is the same as before and reads nothing but inp_raw; the refusal comes from the type.
    stub_builder_for stub2(model.proj_type, [](mtmd_graph & g) { return doubled_raw(g, true); });
    {
        mtmd_log_lines log;
        EXPECT_FALSE(sc.encode_simple(1, batch, out));
        EXPECT_TRUE(
            log.has("encode: the graph inputs of projector type 20 are not supported\n", NABLA_LOG_LEVEL_ERROR));
    }
    model.proj_type = PROJECTOR_TYPE_QWEN2A;
}

//
// Encode: the order of its steps, its refusals and the debug dump
//

mtmd_image_f32_batch image_batch(int n, int32_t nx, int32_t ny) {
    mtmd_image_f32_batch b;
    for (int i = 0; i < n; ++i) {
        // Seeds from 1 upwards make the images differ from each other but equal from one call to
        // the next.
        b.entries.push_back(seeded_image(nx, ny, 3, (uint32_t) i + 1));
    }
    return b;
}

// The output vector of doubled_raw for an image batch: every value once.
std::vector<float> output_for(const mtmd_image_f32_batch & b) {
    // For two images of 4 x 2 this is 2 x 4 x 2 x 3 = 48 values. All entries are taken to have the
    // size of the first.
    return std::vector<float>((size_t) b.entries.size() * (size_t) b.entries[0].nx() * (size_t) b.entries[0].ny() * 3);
}

TEST(MtmdSubctxEncode, BatchLimitComesBeforeWarmUpAndGraph) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    one_pixel_patches(model);
    model.proj_type = PROJECTOR_TYPE_NEMOTRON_OMNI;   // merge limit 2; reads the raw pixels only
    // The limit of 2 is the premise of the cases below, so the test stops if the model says
    // otherwise.
    ASSERT_EQ(mtmd_model_max_merge_batch(model), 2);
    int builds = 0;
    stub_builder_for stub(model.proj_type, [&](mtmd_graph & g) {
        ++builds;
        return doubled_raw(g, false);
    });
    mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
    mtmd_subctx sc(model, backends, {});
    // With an unlimited builder the merge limit would not be applied at all.
    ASSERT_FALSE(sc.batch_unlimited);
    struct limit_case {
        int n;
        bool ok;
        int builds;   // warm-up's graph, then encode's
    };
    // The build count runs on over the cases. Three images are refused with 0 builds, two images
    // cause one build for warm-up and one for encode, and the single image adds just its own,
    // giving 3.
    for (const limit_case c : std::vector<limit_case>{{3, false, 0}, {2, true, 2}, {1, true, 3}}) {
        SCOPED_TRACE(c.n);
        mtmd_log_lines log;
        mtmd_image_f32_batch b = image_batch(c.n, 4, 2);
        std::vector<float> out = output_for(b);
        EXPECT_EQ(sc.encode_simple(1, b, out), c.ok);
        EXPECT_EQ(builds, c.builds);
        // Still false after the refusal, which shows that the limit is checked before warm-up;
        // once set it stays set for the later cases.
        EXPECT_EQ(sc.warmed_up, c.ok);
        EXPECT_EQ(log.has("encode: batch size 3 exceeds maximum supported batch/temporal-merge size 2\n",
                          NABLA_LOG_LEVEL_ERROR),
                  !c.ok);
    }
    model.proj_type = PROJECTOR_TYPE_GEMMA3;
}

TEST(MtmdSubctxEncode, WarmUpRunsOnceBeforeTheFirstGraph) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    one_pixel_patches(model);
    for (const bool at_construction : {false, true}) {
        SCOPED_TRACE(at_construction);
        // Shared by all graphs built in this pass, including those built inside the constructor,
        // so it has to be declared before the sub-context.
        std::vector<std::string> events;
        stub_builder_for stub(
            model.proj_type,
            [&](mtmd_graph & g) {
                events.push_back("build");
                return doubled_raw(g, false);
            },
            nullptr, true);
        mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
        mtmd_subctx_params p;
        // Warm-up either happens in the constructor or is put off to the first encode; both ways
        // have to lead to the same state.
        p.warmup = at_construction;
        mtmd_log_lines ctor_log;
        mtmd_subctx sc(model, backends, p);
        EXPECT_EQ(sc.warmed_up, at_construction);
        EXPECT_EQ(ctor_log.count_prefix("reserve_compute_meta: graph splits = "), at_construction ? 1u : 0u);
        // Warm-up with fused attention accepted builds one graph; without the flag the constructor
        // leaves no build behind.
        EXPECT_EQ(events.size(), at_construction ? 1u : 0u);
        for (int call = 0; call < 2; ++call) {
            SCOPED_TRACE(call);
            mtmd_log_lines log;
            // Cleared for each call, so the counts below belong to this call alone.
            events.clear();
            mtmd_image_f32_batch b = image_batch(2, 4, 2);
            std::vector<float> out = output_for(b);
            ASSERT_TRUE(sc.encode_simple(1, b, out));
            // True for just one of the four combinations: the first call on a sub-context that was
            // not warmed up in the constructor.
            const bool warms = call == 0 && !at_construction;
            EXPECT_EQ(log.count_prefix("reserve_compute_meta: graph splits = "), warms ? 1u : 0u);
            EXPECT_EQ(log.count("warmup: flash attention is enabled\n", NABLA_LOG_LEVEL_INFO), warms ? 1u : 0u);
            // warm-up reserves its graph first, then encode builds its own
            EXPECT_EQ(events.size(), warms ? 2u : 1u);
            EXPECT_TRUE(sc.warmed_up);
        }
    }
}

TEST(MtmdSubctxEncode, BatchOfMixedSizesIsRefusedBeforeAnything) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    one_pixel_patches(model);
    int builds = 0;
    stub_builder_for stub(
        model.proj_type,
        [&](mtmd_graph & g) {
            ++builds;
            return doubled_raw(g, false);
        },
        nullptr, true);
    mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
    mtmd_subctx sc(model, backends, {});
    struct mixed_case {
        std::vector<std::array<int32_t, 3>> entries;   // nx, ny, values missing from the end
        const char * error;
    };
    // The sizes are compared side by side and not by area, so 2 x 4 is refused although it has as
    // many pixels as 4 x 2. A right size with a wrong number of values has a message of its own: 4
    // x 2 x 3 = 24 less 1 or 3 gives the 23 and 21 shown.
    const std::vector<mixed_case> cases = {
        {{{448, 448, 0}, {224, 224, 0}}, "encode: image 2/2 is 224 x 224, the batch is 448 x 448\n"},
        {{{4, 2, 0}, {2, 4, 0}}, "encode: image 2/2 is 2 x 4, the batch is 4 x 2\n"},
        {{{4, 2, 0}, {4, 2, 0}, {8, 2, 0}}, "encode: image 3/3 is 8 x 2, the batch is 4 x 2\n"},
        {{{4, 2, 1}, {4, 2, 0}}, "encode: image 1/2 holds 23 values, not 4 x 2 x 3\n"},
        {{{4, 2, 0}, {4, 2, 3}}, "encode: image 2/2 holds 21 values, not 4 x 2 x 3\n"},
    };
    for (const mixed_case & c : cases) {
        SCOPED_TRACE(c.error);
        mtmd_image_f32_batch b;
        for (const auto & e : c.entries) {
            b.entries.push_back(seeded_image(e[0], e[1], 3, 7));
            // Cuts values from the end and leaves the size fields alone, so buffer and size
            // disagree by the given number.
            b.entries.back().buf.resize(b.entries.back().buf.size() - (size_t) e[2]);
        }
        std::vector<float> out(b.entries[0].buf.size() * b.entries.size() + 8, 0.0f);
        mtmd_log_lines log;
        EXPECT_FALSE(sc.encode_simple(1, b, out));
        EXPECT_TRUE(log.has(c.error, NABLA_LOG_LEVEL_ERROR));
        // No graph was built and no warm-up ran, in this case or an earlier one, since the same
        // sub-context serves them all.
        EXPECT_EQ(builds, 0);
        EXPECT_FALSE(sc.warmed_up);
    }
    // the same sizes in one batch still encode
    mtmd_image_f32_batch same = image_batch(2, 448, 448);
    std::vector<float> out = output_for(same);
    EXPECT_TRUE(sc.encode_simple(1, same, out));
    // The second image starts after 448 x 448 x 3 = 602112 values, and its first output is the
    // first channel of its first pixel.
    EXPECT_EQ(out[448 * 448 * 3], 2.0f * same.entries[1].buf[0]);
}

TEST(MtmdSubctxEncode, GenerationStepsNeedAState) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    one_pixel_patches(model);
    stub_builder_for stub(model.proj_type, [](mtmd_graph & g) { return doubled_raw(g, false); });
    mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
    mtmd_subctx sc(model, backends, {});
    struct gen_case {
        int32_t gen_process;
        bool ok;
    };
    // The step, waveform and mel stages depend on what earlier calls left behind and need a state.
    // No generation and the vocoder stage run without one.
    for (const gen_case c : std::vector<gen_case>{{MTMD_SUBCTX_GEN_PROCESS_NONE, true},
                                                  {MTMD_SUBCTX_GEN_PROCESS_STEP, false},
                                                  {MTMD_SUBCTX_GEN_PROCESS_GEN_WAV, false},
                                                  {MTMD_SUBCTX_GEN_PROCESS_MEL, false},
                                                  {MTMD_SUBCTX_GEN_PROCESS_VOCODER, true}}) {
        SCOPED_TRACE(c.gen_process);
        mtmd_image_f32_batch b = image_batch(1, 4, 2);
        std::vector<float> out = output_for(b);
        // Filled by hand because encode_simple takes no generation stage. The state pointer is
        // left unset in all cases.
        mtmd_encode_params params;
        params.imgs = &b;
        params.out_embd = &out;
        params.gen_process = c.gen_process;
        mtmd_log_lines log;
        EXPECT_EQ(sc.encode(params), c.ok);
        EXPECT_EQ(log.has("encode: audio gen requires a gen state\n", NABLA_LOG_LEVEL_ERROR), !c.ok);
    }
}

// Answers yes at the first question, so a computation on a backend with this callback stops at
// once.
bool abort_now(void *) { return true; }

TEST(MtmdSubctxEncode, FailedComputeAndWrongTokenCount) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    one_pixel_patches(model);
    // Captured by reference, so that one stub and one sub-context can serve both the good and the
    // wrong shape.
    bool half_rows = false;
    stub_builder_for stub(model.proj_type, [&](mtmd_graph & g) {
        nabla_tensor * out = doubled_raw(g, false);
        // the same values in half as many rows of twice the width
        return half_rows ? nabla_reshape_3d(g.ctx0, out, out->ne[0] * 2, out->ne[1] / 2, out->ne[2]) : out;
    });
    mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
    mtmd_subctx sc(model, backends, {});
    mtmd_image_f32_batch b = image_batch(1, 4, 2);
    std::vector<float> out = output_for(b);

    // Placed on the CPU backend, the sole one that computes here, as no device was given.
    nabla_backend_set_abort_callback(backends.backend_cpu, abort_now, nullptr);
    {
        mtmd_log_lines log;
        EXPECT_FALSE(sc.encode_simple(1, b, out));
        EXPECT_EQ(log.count_prefix("encode: nabla_backend_sched_graph_compute failed with error "), 1u);
        // The status in the message is that of the failed computation; 0 would mean it was lost on
        // the way to the log.
        EXPECT_FALSE(log.has("encode: nabla_backend_sched_graph_compute failed with error 0\n", NABLA_LOG_LEVEL_ERROR));
    }
    nabla_backend_set_abort_callback(backends.backend_cpu, nullptr, nullptr);
    // Encoding again with the same sub-context shows that a failed computation leaves it usable.
    EXPECT_TRUE(sc.encode_simple(1, b, out));

    half_rows = true;
    // The total number of values is still right, 4 rows of 6 instead of 8 rows of 3, so a check of
    // the output size alone would let this through. It is the row count that makes it fatal.
    const abort_result r = run_expect_abort([&] { sc.encode_simple(1, b, out); });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(is_fatal_report(r.err, "Invalid number of output tokens")) << r.err;
    EXPECT_NE(r.err.find("encode: expected output 8 tokens, got 4\n"), std::string::npos) << r.err;
}

// Reads a whole file; empty when it does not open.
std::vector<uint8_t> file_bytes(const std::string & path) {
    std::vector<uint8_t> bytes;
    FILE * f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    uint8_t chunk[4096];
    size_t n = 0;
    // fread returns 0 at the end of the file as well as on an error, so the loop ends in both
    // cases; a short last chunk is added with its real length.
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return bytes;
}

TEST(MtmdSubctxEncode, DebugDumpLogsAndWritesTheRows) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    model.hparams.n_merge = 1;
    const std::string path = testing::TempDir() + "mtmd-debug-embeddings.bin";
    struct dump_case {
        // The value 1 asks for the log alone. Another value is taken as the path of a file that
        // also receives the rows.
        std::string env;
        int32_t patch;   // rows of 3 patch^2 values
        int32_t nx;
        int32_t ny;
        bool file;
    };
    // The rows follow from patches of patch x patch pixels with 3 channels: a 4 x 2 picture with
    // patch 2 has 2 tokens of 12 values, and 6 x 3 with patch 3 has 2 of 27. Widths on both sides
    // of 16 are needed, as the dump changes there.
    const std::vector<dump_case> cases = {
        {"1", 2, 4, 2, false},   // 2 rows of 12: the first values only
        {path, 3, 6, 3, true},   // 2 rows of 27: the last values too
        {"1", 3, 3, 9, false},   // 3 rows of 27
    };
    for (const dump_case & c : cases) {
        SCOPED_TRACE(c.env + " " + std::to_string(c.patch));
        // Leftovers of an earlier run would spoil the checks for files at the end. A file called 1
        // is what a build that took the plain switch for a path would create.
        std::remove(path.c_str());
        std::remove("1");
        model.hparams.patch_size = c.patch;
        stub_builder_for stub(model.proj_type, [](mtmd_graph & g) { return doubled_raw(g, false); });
        setenv("MTMD_DEBUG_EMBEDDINGS", c.env.c_str(), 1);
        mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
        mtmd_subctx sc(model, backends, {});
        ASSERT_TRUE(sc.debug_embeddings);
        mtmd_image_f32_batch b = image_batch(1, c.nx, c.ny);
        std::vector<float> out = output_for(b);
        const int64_t rows = mtmd_model_n_output_tokens(model, b.entries[0]);
        const int64_t width = (int64_t) out.size() / rows;
        // Ties the case table to the model's own token count, so that the expected shape line
        // below rests on a checked width.
        ASSERT_EQ(width, 3 * c.patch * c.patch);

        mtmd_log_lines log;
        ASSERT_TRUE(sc.encode_simple(1, b, out));
        // the lines of the dump, as the log received them
        std::vector<std::string> dump;
        bool in = false;
        // Other lines, such as those of warm-up, come before the dump, so collecting starts at its
        // opening line and goes on to the end of the log.
        for (const std::string & l : log.lines) {
            in = in || l == "\n=== MTMD_DEBUG_EMBEDDINGS ===\n";
            if (in) {
                dump.push_back(l);
            }
        }
        std::vector<std::string> expected = {
            "\n=== MTMD_DEBUG_EMBEDDINGS ===\n",
            mtmd_string_format("Shape: [%lld, %lld]\n", (long long) width, (long long) rows),
            "Token 0 (first 16 values): "};
        // Each value is a log line of its own, and rows shorter than 16 print what they have.
        for (int64_t i = 0; i < std::min<int64_t>(width, 16); ++i) {
            expected.push_back(mtmd_string_format("%.6f ", out[(size_t) i]));
        }
        expected.push_back("\n");
        // Rows of up to 16 values are already complete. For 27 values the second group is 11 to
        // 26, so the values 11 to 15 are printed in both groups.
        if (width > 16) {
            expected.push_back("Token 0 (last 16 values):  ");
            for (int64_t i = width - 16; i < width; ++i) {
                expected.push_back(mtmd_string_format("%.6f ", out[(size_t) i]));
            }
            expected.push_back("\n");
        }
        // The two extra entries are the statistics and the closing line. That makes 18 entries for
        // rows of 12 values and 40 for rows of 27.
        ASSERT_EQ(dump.size(), expected.size() + 2);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(dump[i], expected[i]) << i;
        }
        // the statistics against a double-precision model of them
        double sum = 0.0;
        double sum_sq = 0.0;
        double lo = out[0];
        double hi = out[0];
        for (const float v : out) {
            sum += v;
            sum_sq += (double) v * v;
            lo = std::min(lo, (double) v);
            hi = std::max(hi, (double) v);
        }
        const double mean = sum / (double) out.size();
        // The population form, the mean of the squares less the square of the mean, divided by n
        // and not by n - 1.
        const double sd = std::sqrt(sum_sq / (double) out.size() - mean * mean);
        float got[5] = {};
        // sscanf returns the number of values it could read, so anything but 5 means that the
        // layout of the line has changed.
        ASSERT_EQ(std::sscanf(dump[expected.size()].c_str(), "Stats: mean=%f, std=%f, min=%f, max=%f, sum=%f\n",
                              &got[0], &got[1], &got[2], &got[3], &got[4]),
                  5)
            << dump[expected.size()];
        const double want[5] = {mean, sd, lo, hi, sum};
        for (int i = 0; i < 5; ++i) {
            // Relative for large values and absolute below 1, since the line holds rounded decimal
            // numbers and the sum can be much larger than the mean.
            EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << i;
        }
        EXPECT_EQ(dump.back(), "=== END MTMD_DEBUG_EMBEDDINGS ===\n\n");

        // Removed before the file checks, so that later sub-contexts in this program do not dump
        // as well.
        unsetenv("MTMD_DEBUG_EMBEDDINGS");
        const std::vector<uint8_t> bytes = file_bytes(path);
        EXPECT_TRUE(file_bytes("1").empty());
        if (!c.file) {
            EXPECT_TRUE(bytes.empty());
            continue;
        }
        // The file is a header of two 32-bit integers, 8 bytes, followed by all values as raw
        // floats.
        ASSERT_EQ(bytes.size(), 8 + out.size() * sizeof(float));
        int32_t head[2];
        std::memcpy(head, bytes.data(), sizeof(head));
        // Rows come first in the file, whereas the shape line in the log gives the width first.
        EXPECT_EQ(head[0], rows);
        EXPECT_EQ(head[1], width);
        std::vector<float> values(out.size());
        std::memcpy(values.data(), bytes.data() + 8, values.size() * sizeof(float));
        // The raw floats have to be equal, not just close, since the file does not go through
        // decimal text.
        EXPECT_EQ(values, out);
        std::remove(path.c_str());
    }
}

//
// Warm-up
//

TEST(MtmdSubctxWarmup, DummyBatchByModality) {
    const projector_weights vision(vision_file());
    projector_file af;
    af.add_model(projector_fixture_type("qwen2a"), tiny_dims());
    const projector_weights audio(af);
    struct dummy_case {
        mtmd_model * model;
        int32_t type;
        int32_t side;     // vision: warmup_image_size
        int32_t n_mel;    // audio
        size_t entries;   // 0: the constructor throws
        int32_t nx;
        int32_t ny;
        const char * log;
    };
    mtmd_model * v = &vision.model();
    mtmd_model * a = &audio.model();
    // INKLING as a picture type gets two entries and the other type one. Audio has a fixed length
    // of 3000 and takes its height from the mel bins. GEMMA4UA may go beyond 256 bins, but 0 is
    // refused for it too.
    const std::vector<dummy_case> cases = {
        {v, PROJECTOR_TYPE_GEMMA3, 448, 0, 1, 448, 448, "get_dummy_batch: warmup with image size = 448 x 448\n"},
        {v, PROJECTOR_TYPE_INKLING, 32, 0, 2, 32, 32, "get_dummy_batch: warmup with image size = 32 x 32\n"},
        {a, PROJECTOR_TYPE_QWEN2A, 0, 128, 1, 3000, 128, "get_dummy_batch: warmup with audio size = 3000\n"},
        {a, PROJECTOR_TYPE_QWEN2A, 0, 256, 1, 3000, 256, "get_dummy_batch: warmup with audio size = 3000\n"},
        {a, PROJECTOR_TYPE_GEMMA4UA, 0, 300, 1, 3000, 300, "get_dummy_batch: warmup with audio size = 3000\n"},
        {a, PROJECTOR_TYPE_QWEN2A, 0, 300, 0, 0, 0, "get_dummy_batch: invalid n_mel_bins (300), must be in [1, 256]\n"},
        {a, PROJECTOR_TYPE_INKLING, 0, 257, 0, 0, 0,
         "get_dummy_batch: invalid n_mel_bins (257), must be in [1, 256]\n"},
        {a, PROJECTOR_TYPE_GEMMA4UA, 0, 0, 0, 0, 0, "get_dummy_batch: invalid n_mel_bins (0), must be in [1, 256]\n"},
    };
    for (const dummy_case & c : cases) {
        SCOPED_TRACE(c.log);
        mtmd_model & m = *c.model;
        const projector_type saved = m.proj_type;
        m.proj_type = (projector_type) c.type;
        m.hparams.warmup_image_size = c.side > 0 ? c.side : m.hparams.warmup_image_size;
        // The condition groups as (n_mel > 0 or side == 0), so the audio rows set the value even
        // when it is 0, which is the invalid count one of them needs. The picture rows keep what
        // the model has.
        m.hparams.n_mel_bins = c.n_mel > 0 || c.side == 0 ? c.n_mel : m.hparams.n_mel_bins;
        stub_builder_for stub(c.type, nullptr);
        mtmd_backends backends(nullptr, 1, (size_t) m.max_graph_nodes);
        if (c.entries == 0) {
            // The mel check fires in the constructor although no warm-up was asked for, so a model
            // with a bad count cannot yield a sub-context at all.
            try {
                mtmd_subctx sc(m, backends, {});
                ADD_FAILURE() << "the sub-context was made";
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), c.log);
            }
            // The early way out has to put the type back itself, as the line at the end of the
            // loop is not reached.
            m.proj_type = saved;
            continue;
        }
        mtmd_subctx sc(m, backends, {});
        mtmd_log_lines log;
        const mtmd_image_f32_batch b = get_dummy_batch(sc);
        EXPECT_TRUE(log.has(c.log, NABLA_LOG_LEVEL_INFO));
        // False for the audio rows as well: the dummy batch just carries sizes for reserving
        // memory and is not marked by modality.
        EXPECT_FALSE(b.is_audio);
        EXPECT_FALSE(b.two_frames);
        ASSERT_EQ(b.entries.size(), c.entries);
        for (const mtmd_image_f32 & e : b.entries) {
            EXPECT_EQ(e.nx(), c.nx);
            EXPECT_EQ(e.ny(), c.ny);
            // Three channels for audio too, so 3000 x 128 gives 1152000 zeros.
            EXPECT_EQ(e.buf, std::vector<float>((size_t) c.nx * c.ny * 3, 0.0f));
            EXPECT_EQ(e.n_added_tokens, 0);
            EXPECT_EQ(e.suffix_kind, 0);
            EXPECT_EQ(e.tile_grid_x, 0);
            EXPECT_EQ(e.orig_nx, 0);
        }
        m.proj_type = saved;
    }
}

// Attention of 4 queries over 6 keys in 2 heads of 8: fused when the sub-context asks for it,
// else the scaled product of keys and queries (all a stand-in needs to place).
nabla_tensor * attention_stub(mtmd_graph & g) {
    // half-float keys and values, as a real encoder hands the fused kernel
    const nabla_type kv_type = g.flash_attn_type == 1 ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    // The sizes are head width, queries or keys, and heads, from the innermost dimension outwards.
    nabla_tensor * q = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, 8, 4, 2);
    nabla_tensor * k = nabla_new_tensor_3d(g.ctx0, kv_type, 8, 6, 2);
    nabla_tensor * v = nabla_new_tensor_3d(g.ctx0, kv_type, 8, 6, 2);
    nabla_set_name(q, "inp_raw");
    // All three are inputs, so neither graph has nodes except the attention operations themselves.
    // The tests count on that when they look at the node lists.
    for (nabla_tensor * t : {q, k, v}) {
        nabla_set_input(t);
    }
    if (g.flash_attn_type == 1) {
        return nabla_flash_attn_ext(g.ctx0, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    }
    // The product has one row of 6 key scores per query and head, so its shape is 6 x 4 x 2.
    return nabla_scale(g.ctx0, nabla_mul_mat(g.ctx0, k, q), 0.125f);
}

TEST(MtmdSubctxWarmup, FlashAttentionSettlesAndUnsupportedOpsAreListed) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    fake_accel_config cfg;
    // Supports exactly the operations of the unfused form, so the fused node is the one thing this
    // accelerator cannot run.
    cfg.ops = {NABLA_OP_MUL_MAT, NABLA_OP_SCALE};   // no fused attention
    struct fa_case {
        const char * name;
        bool gpu;
        int32_t fa_param;
        int32_t fa_final;
        bool fa_block;   // the warning with the attention node's operands
        bool fallback;   // the line about running it on the CPU
        bool op_list;
        // Automatic mode first tries the fused graph and, when the accelerator cannot run it,
        // reserves a second one without it, hence 2. With a fixed setting, or with the CPU
        // accepting the first try, there is one.
        size_t reservations;
    };
    const std::vector<fa_case> cases = {
        {"auto on a GPU without it", true, -1, 0, true, false, true, 2},
        {"forced on", true, 1, 1, false, true, true, 1},
        {"forced off", true, 0, 0, false, false, false, 1},
        {"auto on the CPU", false, -1, 1, false, false, false, 1},
        {"forced on, CPU", false, 1, 1, false, false, false, 1},
    };
    const std::string sep = "warmup: " + std::string(65, '*') + "\n";
    // The strides are in bytes. For the half-float key they are 2, 2 x 8 = 16, 16 x 6 = 96 and 96
    // x 2 = 192. The result has heads and queries swapped compared with the query tensor.
    const std::vector<std::string> operands = {
        "warmup:    dst: type = f32, ne = [8 2 4 1], nb = [4 32 64 256]\n",
        "warmup:   src0: type = f32, ne = [8 4 2 1], nb = [4 32 128 256]\n",
        "warmup:   src1: type = f16, ne = [8 6 2 1], nb = [2 16 96 192]\n",
        "warmup:   src2: type = f16, ne = [8 6 2 1], nb = [2 16 96 192]\n",
    };
    for (const fa_case & c : cases) {
        SCOPED_TRACE(c.name);
        mtmd_log_lines log;
        mtmd_subctx_params p;
        p.flash_attn_type = c.fa_param;
        p.warmup = true;
        subctx_env env(model, c.gpu ? &cfg : nullptr, p, attention_stub);
        const mtmd_subctx & sc = env.subctx();
        EXPECT_TRUE(sc.warmed_up);
        // Automatic mode never stays at -1 after warm-up: it ends at 0 on this accelerator and at
        // 1 on the CPU. A forced value is kept even when the accelerator does not support it.
        EXPECT_EQ(sc.flash_attn_type, c.fa_final);
        EXPECT_EQ(log.count_prefix("reserve_compute_meta: graph splits = "), c.reservations);

        const auto warn = [&](const std::string & line) { return log.count(line, NABLA_LOG_LEVEL_WARN); };
        // The block with the operands belongs to automatic mode giving up fused attention. When it
        // is forced on, the fallback line is printed instead.
        EXPECT_EQ(warn("warmup: WARNING: flash attention not supported by FACC, memory usage will increase\n"),
                  c.fa_block ? 1u : 0u);
        EXPECT_EQ(warn("warmup: op params: \n"), c.fa_block ? 1u : 0u);
        for (const std::string & o : operands) {
            EXPECT_EQ(warn(o), c.fa_block ? 1u : 0u) << o;
        }
        EXPECT_EQ(warn("warmup: flash attention is not supported by the current backend; falling back to CPU "
                       "(performance will be degraded)\n"),
                  c.fallback ? 1u : 0u);
        // The final state is logged once as information in all cases and, where operations are
        // listed, once more as a warning within that block.
        const std::string state = c.fa_final == 1 ? "enabled" : "disabled";
        EXPECT_EQ(log.count("warmup: flash attention is " + state + "\n", NABLA_LOG_LEVEL_INFO), 1u);

        EXPECT_EQ(warn("warmup: WARNING: the mmproj graph uses unsupported operators by the backend\n"),
                  c.op_list ? 1u : 0u);
        EXPECT_EQ(warn("warmup:          list of unsupported ops (backend=FACC):\n"), c.op_list ? 1u : 0u);
        // the list is of the first graph's nodes, even when the second has no fused attention
        EXPECT_EQ(warn("warmup:   FLASH_ATTN_EXT: type = f32, ne = [8 2 4 1]\n"), c.op_list ? 1u : 0u);
        EXPECT_EQ(warn("warmup: flash attention is " + state + "\n"), c.op_list ? 1u : 0u);
        // Each of the two blocks ends with this request, so automatic mode on the accelerator
        // prints it twice.
        EXPECT_EQ(warn("warmup: please report this at https://tarnkit.org/issues as an issue\n"),
                  (c.fa_block ? 1u : 0u) + (c.op_list ? 1u : 0u));
        // A block is framed by a separator above and below: 4 lines when both appear, 2 for the
        // list alone and none on the CPU.
        EXPECT_EQ(warn(sep), (c.fa_block ? 2u : 0u) + (c.op_list ? 2u : 0u));
    }
}

TEST(MtmdSubctxWarmup, ReservationSeesEveryNode) {
    const projector_weights vision(vision_file());
    mtmd_model & model = vision.model();
    fake_accel_config cfg;
    // The scaling is left out this time, so that the unfused graph contains one node of each kind,
    // supported and not.
    cfg.ops = {NABLA_OP_MUL_MAT};
    mtmd_subctx_params p;
    // Turns the fused form off from the start. Warm-up is not requested, so the reservations below
    // are the first of this sub-context.
    p.flash_attn_type = 0;
    subctx_env env(model, &cfg, p, attention_stub);
    mtmd_subctx & sc = env.subctx();
    const mtmd_reserve_result r = reserve_compute_meta(sc, get_dummy_batch(sc));
    // Stays true when the graph has no fused node at all; it speaks about fused attention, not
    // about the graph as a whole, whose second node is unsupported.
    EXPECT_TRUE(r.fa_supported);
    EXPECT_FALSE(r.fa_node.has_value());
    ASSERT_EQ(r.nodes.size(), 2u);
    EXPECT_EQ(r.nodes[0].first.op, NABLA_OP_MUL_MAT);
    EXPECT_TRUE(r.nodes[0].second);
    EXPECT_EQ(r.nodes[1].first.op, NABLA_OP_SCALE);
    EXPECT_FALSE(r.nodes[1].second);
    // 6 keys by 4 queries by 2 heads. The result keeps copies of the shapes, which can be read
    // after the reservation is over.
    EXPECT_EQ(r.nodes[1].first.ne, (std::array<int64_t, 4>{6, 4, 2, 1}));

    // Changing the setting on the living sub-context is enough, because each reservation builds
    // its graph anew from the current value. This is also how automatic mode can make its second
    // try.
    sc.flash_attn_type = 1;
    const mtmd_reserve_result fa = reserve_compute_meta(sc, get_dummy_batch(sc));
    EXPECT_FALSE(fa.fa_supported);
    ASSERT_TRUE(fa.fa_node.has_value());
    EXPECT_EQ(fa.fa_node->dst.op, NABLA_OP_FLASH_ATTN_EXT);
    // Source 1 is the key tensor, a half float because the stub saw the fused setting when it was
    // built.
    EXPECT_EQ(fa.fa_node->src[1].type, NABLA_TYPE_F16);
    // The query, keys and values are leaves and do not count as nodes, so the fused operation
    // stands alone.
    ASSERT_EQ(fa.nodes.size(), 1u);
    EXPECT_FALSE(fa.nodes[0].second);
}

}   // namespace
