// Linear, whole-context, planning and graph allocators.
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"

#include "abort-capture.h"
#include "fake-buft.h"
#include "nabla-test-util.h"
#include "ref-backend.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The context gets room for n_tensors headers and one graph, plus 4096 spare bytes. With no_alloc
// left at true the tensors get no data of their own, so their addresses can come from the
// allocator under test.
ctx_ptr make_ctx(bool no_alloc = true, size_t n_tensors = 256) {
    nabla_init_params params = { n_tensors * nabla_tensor_overhead() + nabla_graph_overhead() + 4096, nullptr, no_alloc };
    return ctx_ptr(nabla_init(params));
}

struct gallocr_deleter {
    void operator()(nabla_gallocr * g) const { nabla_gallocr_free(g); }
};
using gallocr_ptr = std::unique_ptr<nabla_gallocr, gallocr_deleter>;

// The one-entry type list is the address of the parameter itself, which lives only as long as this
// call. With a single buffer id, nabla_gallocr_alloc_graph can plan on first use; tests with two
// ids build their allocator directly.
gallocr_ptr make_gallocr(nabla_backend_buffer_type_t buft) {
    return gallocr_ptr(nabla_gallocr_new_n(&buft, 1));
}

// Hand-built graph nodes, so these tests depend only on the tensor core.
nabla_tensor * binary(nabla_context * ctx, nabla_op op, nabla_tensor * a, nabla_tensor * b) {
    // The result copies the shape of a alone, and b is not checked against it, so callers must
    // pass operands of matching shape.
    nabla_tensor * t = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
    t->op = op;
    t->src[0] = a;
    t->src[1] = b;
    return t;
}

nabla_tensor * scale(nabla_context * ctx, nabla_tensor * a, float s, float bias) {
    nabla_tensor * t = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
    t->op = NABLA_OP_SCALE;
    // The floats are copied as raw bytes into parameter slots 0 and 1, so their bit patterns
    // arrive without any numeric conversion.
    memcpy(&t->op_params[0], &s, sizeof(float));
    memcpy(&t->op_params[1], &bias, sizeof(float));
    t->src[0] = a;
    return t;
}

nabla_tensor * unary(nabla_context * ctx, nabla_tensor * a) {
    nabla_tensor * t = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
    t->op = NABLA_OP_UNARY;
    t->op_params[0] = 2;   // NEG
    t->src[0] = a;
    return t;
}

// Dimension 0 is the one summed over, so it vanishes from the result: two operands of 8 by 4 give
// 4 by 4. No shape check is made here.
nabla_tensor * mul_mat(nabla_context * ctx, nabla_tensor * a, nabla_tensor * b) {
    nabla_tensor * t = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    t->op = NABLA_OP_MUL_MAT;
    t->src[0] = a;
    t->src[1] = b;
    return t;
}

// The offset is in bytes while ne1 counts rows of the full width of a. On a 4 by 4 f32 tensor,
// offset 16 skips one row and leaves at most three for ne1.
nabla_tensor * view(nabla_context * ctx, nabla_tensor * a, size_t offset, int64_t ne1) {
    const int64_t ne[2] = { a->ne[0], ne1 };
    nabla_tensor * t = nabla_new_tensor_impl(ctx, a->type, 2, ne, nullptr, a, offset);
    t->op = NABLA_OP_VIEW;
    t->src[0] = a;
    return t;
}

// Swaps the first two extents together with their strides at offset 0, so the result reads the
// same memory in another order and no data moves. Its strides differ from a dense tensor's, which
// matters to the layout test in check_plan.
nabla_tensor * transpose(nabla_context * ctx, nabla_tensor * a) {
    const int64_t ne[2] = { a->ne[1], a->ne[0] };
    const size_t nb[4] = { a->nb[1], a->nb[0], a->nb[2], a->nb[3] };
    nabla_tensor * t = nabla_new_tensor_impl(ctx, a->type, 2, ne, nb, a, 0);
    t->op = NABLA_OP_TRANSPOSE;
    t->src[0] = a;
    return t;
}

// Weights that already hold data in their own host buffer.
struct weights {
    // The tensors in ts belong to ctx, and their data lies in buf. Members are destroyed in
    // reverse order, so the buffer goes before the context that describes its tensors.
    ctx_ptr ctx;
    nabla_backend_buffer_holder buf;
    std::vector<nabla_tensor *> ts;
};

// Tensor i is filled from seed + i, so the tensors differ from each other while a repeated call
// with the same seed gives the same values.
weights make_weights(int n, int64_t ne0, int64_t ne1, uint64_t seed) {
    weights w;
    w.ctx = make_ctx(true, n + 1);
    for (int i = 0; i < n; i++) {
        w.ts.push_back(nabla_new_tensor_2d(w.ctx.get(), NABLA_TYPE_F32, ne0, ne1));
    }
    // One call places the tensors the context holds at that moment, so it has to come after the
    // loop that creates them and before the loop that writes their data.
    w.buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(w.ctx.get(), nabla_backend_cpu_buffer_type()));
    for (int i = 0; i < n; i++) {
        std::vector<float> v = random_uniform(ne0 * ne1, -1.0f, 1.0f, seed + i);
        nabla_backend_tensor_set(w.ts[i], v.data(), 0, v.size() * sizeof(float));
    }
    return w;
}

// Results are expanded in list order into one graph, so anything an earlier result needs is
// already there when a later one is added.
nabla_cgraph * graph_of(nabla_context * ctx, std::initializer_list<nabla_tensor *> results) {
    nabla_cgraph * g = nabla_new_graph(ctx);
    for (nabla_tensor * t : results) {
        nabla_graph_expand(g, t);
    }
    return g;
}

} // namespace

//
// Linear allocator and whole-context allocation
//

TEST(LinearAllocator, StartsAtTheFirstAlignedAddress) {
    fake_buft_config cfg;
    cfg.base_offset = 8;   // base 8 bytes past a 32-byte boundary
    fake_buft fb(cfg);
    nabla_backend_buffer_holder buf(nabla_backend_buft_alloc_buffer(fb.get(), 100));
    char * base = (char *) nabla_backend_buffer_get_base(buf.get());
    ASSERT_EQ((uintptr_t) base % 32, 8u);

    auto ctx = make_ctx();
    nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I8, 10);
    nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I8, 10);
    nabla_tensor * c = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I8, 10);
    nabla_tallocr talloc = nabla_tallocr_new(buf.get());
    // The base lies 8 bytes past a 32-byte boundary, so the first aligned address is 24 bytes in:
    // 8 + 24 = 32.
    EXPECT_EQ(talloc.offset, 24u);
    EXPECT_EQ(nabla_tallocr_alloc(&talloc, a), NABLA_STATUS_SUCCESS);
    EXPECT_EQ(nabla_tallocr_alloc(&talloc, b), NABLA_STATUS_SUCCESS);
    EXPECT_EQ((char *) a->data, base + 24);
    // Ten bytes are padded to 32, which puts b at 24 + 32 = 56 and leaves the next free offset at
    // 88.
    EXPECT_EQ((char *) b->data, base + 56);
    EXPECT_EQ(a->buffer, buf.get());

    nabla_set_name(c, "third");
    log_text_capture log;
    // A third padded block would end at 88 + 32 = 120, past the 100 bytes of the buffer. The
    // allocator aborts here instead of returning a status.
    expect_abort([&] { nabla_tallocr_alloc(&talloc, c); }, "not enough space in the buffer");
}

TEST(ContextAllocation, PlacesEveryTensorAndView) {
    auto empty = make_ctx();
    // A context without tensors yields a null buffer and a size of 0, so a null result does not by
    // itself mean that an allocation failed.
    EXPECT_EQ(nabla_backend_alloc_ctx_tensors_from_buft(empty.get(), nabla_backend_cpu_buffer_type()), nullptr);
    EXPECT_EQ(nabla_backend_alloc_ctx_tensors_from_buft_size(empty.get(), nabla_backend_cpu_buffer_type()), 0u);

    auto ctx = make_ctx();
    nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 5, 3);   // 60 bytes
    nabla_tensor * v = view(ctx.get(), a, 20, 2);
    nabla_tensor * b = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F16, 7);      // 14 bytes
    // Sizes are padded to 32 bytes: 60 becomes 64 and 14 becomes 32. The view adds nothing because
    // it lives inside a.
    EXPECT_EQ(nabla_backend_alloc_ctx_tensors_from_buft_size(ctx.get(), nabla_backend_cpu_buffer_type()), 64u + 32u);

    nabla_backend_t backend = ref_backend_init();
    nabla_backend_buffer_holder buf(nabla_backend_alloc_ctx_tensors(ctx.get(), backend));
    // The backend is freed before the buffer is looked at, so the checks below also need the
    // buffer to outlive the backend that made it.
    nabla_backend_free(backend);
    ASSERT_TRUE(buf);
    EXPECT_EQ(nabla_backend_buffer_get_size(buf.get()), 96u);
    EXPECT_EQ(a->buffer, buf.get());
    EXPECT_EQ(b->buffer, buf.get());
    EXPECT_EQ(v->buffer, buf.get());
    // The offset of 20 bytes is one row of five floats, so the view begins at the second row of a.
    EXPECT_EQ(v->data, (char *) a->data + 20);
    EXPECT_EQ((char *) b->data, (char *) a->data + 64);

    // A context that gives its tensors their own data is refused with an assertion, since its
    // tensors must not be placed a second time.
    auto allocating = make_ctx(false);
    expect_abort([&] { nabla_backend_alloc_ctx_tensors_from_buft(allocating.get(), nabla_backend_cpu_buffer_type()); },
                 "NABLA_ASSERT(nabla_get_no_alloc(ctx) == true) failed");
}

//
// Planning allocator
//

namespace {

struct dyn_deleter {
    void operator()(nabla_dyn_tallocr * a) const { nabla_dyn_tallocr_free(a); }
};
using dyn_ptr = std::unique_ptr<nabla_dyn_tallocr, dyn_deleter>;

// Returns (offset, size) pairs in the allocator's own block order. The comparisons below list
// blocks by rising offset, so they check that order as well as the contents.
std::vector<std::pair<size_t, size_t>> free_blocks(const nabla_dyn_tallocr * a, int chunk) {
    std::vector<std::pair<size_t, size_t>> v;
    for (int b = 0; b < nabla_dyn_tallocr_chunk_n_free_blocks(a, chunk); b++) {
        size_t off, size;
        nabla_dyn_tallocr_chunk_free_block(a, chunk, b, &off, &size);
        v.push_back({off, size});
    }
    return v;
}

using blocks = std::vector<std::pair<size_t, size_t>>;

} // namespace

TEST(PlanningAllocator, AllocateAndFreeMergeBlocks) {
    // The arguments are the alignment, 32, and the size at which a chunk counts as full, 1000.
    // Nothing is really allocated: the planner only hands out chunk numbers and offsets.
    dyn_ptr a(nabla_dyn_tallocr_new(32, 1000));
    nabla_buffer_address addr = nabla_dyn_tallocr_alloc(a.get(), 100, nullptr);
    EXPECT_EQ(addr.chunk, 0);
    EXPECT_EQ(addr.offset, 0u);
    // The request of 100 is rounded up to 128, which leaves 1000 - 128 = 872 bytes free.
    EXPECT_EQ(free_blocks(a.get(), 0), (blocks{{128, 872}}));
    EXPECT_EQ(nabla_dyn_tallocr_chunk_max_size(a.get(), 0), 128u);
    // The free passes the same unrounded 100 as the request. The allocator has to round it the
    // same way, or 28 bytes would stay lost and the chunk would not become one block of 1000
    // again.
    nabla_dyn_tallocr_free_tensor(a.get(), addr, 100);
    EXPECT_EQ(free_blocks(a.get(), 0), (blocks{{0, 1000}}));
    // The maximum is a high-water mark: it stays at 128 after the free, because a real buffer must
    // be large enough for the peak and not for the final state.
    EXPECT_EQ(nabla_dyn_tallocr_chunk_max_size(a.get(), 0), 128u);

    // out-of-order frees coalesce into one block
    nabla_dyn_tallocr_reset(a.get());
    nabla_buffer_address r[4];
    for (int i = 0; i < 4; i++) {
        r[i] = nabla_dyn_tallocr_alloc(a.get(), 128, nullptr);
        EXPECT_EQ(r[i].offset, 128u * i);
    }
    nabla_dyn_tallocr_free_tensor(a.get(), r[2], 128);
    nabla_dyn_tallocr_free_tensor(a.get(), r[0], 128);
    // Freeing the middle block joins it to both neighbours, so 0 to 128, 128 to 256 and 256 to 384
    // become one block. The tail at 512 stays apart because r[3] still holds 384 to 512.
    nabla_dyn_tallocr_free_tensor(a.get(), r[1], 128);
    EXPECT_EQ(free_blocks(a.get(), 0), (blocks{{0, 384}, {512, 488}}));

    // best fit inside the chunk before its tail
    nabla_buffer_address s = nabla_dyn_tallocr_alloc(a.get(), 300, nullptr);
    // The request of 300 rounds to 320 and fits both the 384-byte hole and the 488-byte tail.
    // Taking the hole leaves 64 bytes at 320 and does not raise the peak.
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(free_blocks(a.get(), 0), (blocks{{320, 64}, {512, 488}}));
}

TEST(PlanningAllocator, ChunksOpenWhenFullAndTheLastIsUnbounded) {
    dyn_ptr big(nabla_dyn_tallocr_new(32, 1000));
    // A request larger than a whole chunk is still served, from chunk 0, which grows past its
    // limit: 2000 rounds to 2016. No free block remains, since the 1000 bytes were more than used
    // up.
    nabla_buffer_address addr = nabla_dyn_tallocr_alloc(big.get(), 2000, nullptr);
    EXPECT_EQ(addr.chunk, 0);
    EXPECT_EQ(nabla_dyn_tallocr_chunk_max_size(big.get(), 0), 2016u);
    EXPECT_EQ(nabla_dyn_tallocr_chunk_n_free_blocks(big.get(), 0), 0);

    dyn_ptr a(nabla_dyn_tallocr_new(32, 1024));
    // Each request fills its chunk exactly, so the next one has to open a new chunk at offset 0,
    // until the limit on the number of chunks is reached.
    for (int i = 0; i < NABLA_VBUFFER_MAX_CHUNKS; i++) {
        nabla_buffer_address r = nabla_dyn_tallocr_alloc(a.get(), 1024, nullptr);
        EXPECT_EQ(r.chunk, i);
        EXPECT_EQ(r.offset, 0u);
    }
    EXPECT_EQ(nabla_dyn_tallocr_n_chunks(a.get()), 16);
    // The last chunk has no size limit: its free space runs up to INT64_MAX, less the 1024 bytes
    // in use. That is why the planner can still place a request when no further chunk may be
    // opened.
    EXPECT_EQ(free_blocks(a.get(), 15), (blocks{{1024, (size_t) INT64_MAX - 1024}}));
    // One mebibyte is far above the chunk size of 1024, yet it lands right behind the first block
    // of chunk 15.
    nabla_buffer_address r = nabla_dyn_tallocr_alloc(a.get(), 1u << 20, nullptr);
    EXPECT_EQ(r.chunk, 15);
    EXPECT_EQ(r.offset, 1024u);
}

//
// Graph allocator
//

TEST(GraphAllocator, InPlaceChainSharesOneBlock) {
    // Each tensor is 8 by 4 floats, 128 bytes, which is the size of every intermediate below.
    weights w = make_weights(3, 8, 4, 1);
    nabla_tensor *a = w.ts[0], *b = w.ts[1], *c = w.ts[2];

    struct tcase { const char * name; bool t1_used_later; bool t1_output; bool t2_shares; };
    const tcase cases[] = {
        { "chain",          false, false, true  },
        { "t1 used later",  true,  false, false },
        { "t1 is output",   false, true,  false },
    };
    for (const tcase & tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ctx = make_ctx();
        nabla_tensor * t1 = binary(ctx.get(), NABLA_OP_ADD, a, b);
        nabla_tensor * t2 = binary(ctx.get(), NABLA_OP_MUL, t1, c);
        nabla_tensor * t3 = unary(ctx.get(), t2);
        nabla_tensor * last = t3;
        if (tc.t1_used_later) {
            // The extra sum reads t1 after t2 has been computed, so t2 may not overwrite t1.
            last = binary(ctx.get(), NABLA_OP_ADD, t3, t1);
        }
        if (tc.t1_output) {
            // The flag must be set before planning, because the planner keeps an output's memory
            // out of reuse for the rest of the graph.
            nabla_set_output(t1);
        }
        nabla_set_output(last);
        nabla_cgraph * g = graph_of(ctx.get(), { last });

        gallocr_ptr galloc = make_gallocr(nabla_backend_cpu_buffer_type());
        ASSERT_TRUE(nabla_gallocr_reserve_n(galloc.get(), g, nullptr, nullptr));
        ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), g));
        // Only in the plain chain is t2 the last reader of a t1 that nobody needs afterwards, so
        // only there may it take over the block.
        EXPECT_EQ(t2->data == t1->data, tc.t2_shares);
        EXPECT_EQ(t3->data, t2->data);   // t2's only user is t3 in every case
        if (tc.t2_shares) {
            // With all three results in one place, the whole plan needs just 8 * 4 * 4 = 128
            // bytes.
            EXPECT_EQ(nabla_gallocr_get_buffer_size(galloc.get(), 0), 128u);
        }
        EXPECT_EQ(nabla_backend_buffer_get_usage(t1->buffer), NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
    }
}

// Host kernels load 64 bytes at a time: on a host buffer every intermediate starts on a cache
// line, even when its size is an odd multiple of the buffer type's 32-byte alignment; a device
// buffer keeps its own alignment.
TEST(GraphAllocator, HostIntermediatesStartOnCacheLines) {
    weights w = make_weights(2, 8, 1, 3);   // rows of 32 bytes
    fake_buft device(fake_buft_config{});
    struct tcase {
        const char * name;
        nabla_backend_buffer_type_t buft;
        size_t want_alignment;
    };
    const tcase cases[] = {
        {"host CPU buffer", nabla_backend_cpu_buffer_type(), 64},
        {"device buffer", device.get(), 32},
    };
    for (const tcase & tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ctx = make_ctx();
        std::vector<nabla_tensor *> ts;
        nabla_tensor * prev = w.ts[0];
        for (int i = 0; i < 6; i++) {
            prev = binary(ctx.get(), i % 2 == 0 ? NABLA_OP_ADD : NABLA_OP_MUL, prev, w.ts[1]);
            nabla_set_output(prev);   // kept: each takes a block of its own
            ts.push_back(prev);
        }
        // Expanding the last node alone pulls in the whole chain, because each node is the first
        // source of the next.
        nabla_cgraph * g = graph_of(ctx.get(), {prev});
        gallocr_ptr galloc = make_gallocr(tc.buft);
        ASSERT_TRUE(nabla_gallocr_reserve_n(galloc.get(), g, nullptr, nullptr));
        ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), g));
        std::set<size_t> offsets_mod_64;
        for (nabla_tensor * t : ts) {
            const size_t off = (size_t) ((char *) t->data - (char *) nabla_backend_buffer_get_base(t->buffer));
            EXPECT_EQ(off % tc.want_alignment, 0u) << t->name;
            // Six dense 32-byte blocks start at 0, 32, 64 and so on, which gives the remainders 0
            // and 32 on the device. On the host each start is a multiple of 64, so only the
            // remainder 0 occurs.
            offsets_mod_64.insert(off % 64);
            if (tc.want_alignment == 64) {
                // An aligned offset helps only if the base of the buffer is aligned too, so the
                // host case checks the absolute address as well.
                EXPECT_EQ((uintptr_t) t->data % 64, 0u) << t->name;
            }
        }
        // the device layout stays dense: no padding beyond its own alignment
        EXPECT_EQ(offsets_mod_64.size(), tc.want_alignment == 64 ? 1u : 2u);
    }
}

TEST(GraphAllocator, MatrixProductsAndViewsReuseOnlyWhenSafe) {
    weights w = make_weights(3, 4, 4, 2);
    nabla_tensor *a = w.ts[0], *b = w.ts[1], *c = w.ts[2];
    {
        auto ctx = make_ctx();
        nabla_tensor * x = binary(ctx.get(), NABLA_OP_ADD, a, b);
        nabla_tensor * m = mul_mat(ctx.get(), x, c);   // same shape, but never in place
        nabla_set_output(m);
        nabla_cgraph * g = graph_of(ctx.get(), { m });
        gallocr_ptr galloc = make_gallocr(nabla_backend_cpu_buffer_type());
        ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), g));   // one id: plans on first use
        // Each element of a matrix product reads a whole row of both operands. Writing the result
        // over x would destroy rows that later elements still need.
        EXPECT_NE(m->data, x->data);
    }
    struct tcase { const char * name; size_t offset; bool other_user; bool shares; };
    const tcase cases[] = {
        { "only view at start", 0,  false, true  },
        { "view at offset",     16, false, false },
        { "source used again",  0,  true,  false },
    };
    for (const tcase & tc : cases) {
        SCOPED_TRACE(tc.name);
        auto ctx = make_ctx();
        nabla_tensor * wsum = binary(ctx.get(), NABLA_OP_ADD, a, b);
        // Three of the four rows are viewed so that the offset case stays in bounds: 16 bytes
        // skipped plus 3 rows of 16 bytes is exactly the 64 bytes of wsum.
        nabla_tensor * v = view(ctx.get(), wsum, tc.offset, 3);
        nabla_tensor * c3 = view(ctx.get(), c, 0, 3);
        // The first operand is a view, so reuse has to be decided on wsum, which owns the memory.
        // The result needs 48 bytes and fits into its 64.
        nabla_tensor * n = binary(ctx.get(), NABLA_OP_MUL, v, c3);
        nabla_tensor * last = n;
        if (tc.other_user) {
            // computed after n, so wsum is still needed when n is placed
            nabla_tensor * s = scale(ctx.get(), wsum, 2.0f, 0.0f);
            last = binary(ctx.get(), NABLA_OP_ADD, n, view(ctx.get(), s, 0, 3));
        }
        nabla_set_output(last);
        nabla_cgraph * g = graph_of(ctx.get(), { last });
        gallocr_ptr galloc = make_gallocr(nabla_backend_cpu_buffer_type());
        ASSERT_TRUE(nabla_gallocr_reserve_n(galloc.get(), g, nullptr, nullptr));
        ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), g));
        EXPECT_EQ(v->data, (char *) wsum->data + tc.offset);
        // Sharing needs the view to start where its source starts, and the source to have no other
        // reader. Either condition failing must give n a different address from wsum.
        EXPECT_EQ(n->data == wsum->data, tc.shares);
    }
}

TEST(GraphAllocator, PlanIsKeptForSmallerGraphsAndRenewedForLarger) {
    weights w = make_weights(1, 16, 4, 3);
    auto chain = [&](nabla_context * ctx, int n) {
        nabla_tensor * t = w.ts[0];
        for (int i = 0; i < n; i++) {
            // Even steps are matrix products, which need memory apart from their operands, and odd
            // steps are scalings, which can run in place. Each result is 4 by 4. The chains in
            // this test are planned and placed but never computed.
            t = i % 2 ? scale(ctx, t, 0.5f, 1.0f) : mul_mat(ctx, w.ts[0], t);
        }
        nabla_set_output(t);
        return graph_of(ctx, { t });
    };
    fake_buft fb({});
    auto ctx_big = make_ctx();
    auto ctx_small = make_ctx();
    nabla_cgraph * big = chain(ctx_big.get(), 100);
    nabla_cgraph * small = chain(ctx_small.get(), 50);

    gallocr_ptr galloc = make_gallocr(fb.get());
    ASSERT_TRUE(nabla_gallocr_reserve_n(galloc.get(), big, nullptr, nullptr));
    const size_t size = nabla_gallocr_get_buffer_size(galloc.get(), 0);
    EXPECT_EQ(fb.counts.alloc, 1);
    // Reserving for the smaller graph finds the existing buffer large enough. Both the allocation
    // count and the size must stay as they were, so alternating between graph sizes does not
    // reallocate.
    ASSERT_TRUE(nabla_gallocr_reserve_n(galloc.get(), small, nullptr, nullptr));
    EXPECT_EQ(fb.counts.alloc, 1);
    EXPECT_EQ(nabla_gallocr_get_buffer_size(galloc.get(), 0), size);
    ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), small));
    EXPECT_EQ(fb.counts.alloc, 1);

    // a graph of the same shape is placed at the same addresses without planning again
    auto ctx_again = make_ctx();
    nabla_cgraph * again = chain(ctx_again.get(), 50);
    ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), again));
    for (int i = 0; i < small->n_nodes; i++) {
        // Offsets from each buffer's base are compared, so the check is about the placement within
        // the plan and not about absolute addresses.
        EXPECT_EQ((char *) again->nodes[i]->data - (char *) nabla_backend_buffer_get_base(again->nodes[i]->buffer),
                  (char *) small->nodes[i]->data - (char *) nabla_backend_buffer_get_base(small->nodes[i]->buffer));
    }

    // two buffer ids: a graph the plan does not cover needs an explicit reservation
    fake_buft other({});
    nabla_backend_buffer_type_t two[2] = { fb.get(), other.get() };
    gallocr_ptr g2(nabla_gallocr_new_n(two, 2));
    auto ctx_s2 = make_ctx();
    auto ctx_b2 = make_ctx();
    nabla_cgraph * s2 = chain(ctx_s2.get(), 4);
    nabla_cgraph * b2 = chain(ctx_b2.get(), 8);
    ASSERT_TRUE(nabla_gallocr_reserve_n(g2.get(), s2, nullptr, nullptr));
    // With two ids the allocator cannot tell which buffer each new node belongs in, so it returns
    // false and leaves the nodes without data. Planning b2 takes an explicit reserve with ids.
    EXPECT_FALSE(nabla_gallocr_alloc_graph(g2.get(), b2));
    EXPECT_EQ(b2->nodes[0]->data, nullptr);
    // Each node is assigned to id 1, so the placed nodes must end up in a buffer of the second
    // type.
    std::vector<int> ids(b2->n_nodes, 1);
    ASSERT_TRUE(nabla_gallocr_reserve_n(g2.get(), b2, ids.data(), nullptr));
    ASSERT_TRUE(nabla_gallocr_alloc_graph(g2.get(), b2));
    EXPECT_EQ(nabla_backend_buffer_get_type(b2->nodes[0]->buffer), other.get());

    // ids sharing a buffer type share buffers, counted once
    nabla_backend_buffer_type_t same[2] = { nabla_backend_cpu_buffer_type(), nabla_backend_cpu_buffer_type() };
    gallocr_ptr g3(nabla_gallocr_new_n(same, 2));
    auto ctx3 = make_ctx();
    nabla_cgraph * s3 = chain(ctx3.get(), 4);
    std::vector<int> ids3 = { 0, 1, 0, 1 };
    ASSERT_TRUE(nabla_gallocr_reserve_n(g3.get(), s3, ids3.data(), nullptr));
    EXPECT_GT(nabla_gallocr_get_buffer_size(g3.get(), 0), 0u);
    // Both ids name the same type and so share one buffer. It is reported under id 0 and as 0
    // under id 1, so adding up the sizes of the ids does not count it twice.
    EXPECT_EQ(nabla_gallocr_get_buffer_size(g3.get(), 1), 0u);
    size_t sizes[2];
    // The size query reports differently from the getter above: it gives the full shared size for
    // both ids, so its two entries must not be added together here.
    nabla_gallocr_reserve_n_size(g3.get(), s3, ids3.data(), nullptr, sizes);
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[0], nabla_gallocr_get_buffer_size(g3.get(), 0));
}

TEST(GraphAllocator, SmallMaximumSizeSpreadsOverSeveralBuffers) {
    weights w = make_weights(2, 8, 4, 4);   // 128-byte operands
    fake_buft_config cfg;
    cfg.max_size = 128;
    fake_buft fb(cfg);
    auto ctx = make_ctx();
    nabla_tensor * m1 = mul_mat(ctx.get(), w.ts[0], w.ts[1]);   // 4x4: 64 bytes
    nabla_tensor * m2 = mul_mat(ctx.get(), w.ts[1], w.ts[0]);
    nabla_tensor * m3 = mul_mat(ctx.get(), w.ts[0], w.ts[0]);
    // The products need 3 * 64 = 192 bytes at the same time. The two sums need no more, since each
    // can take over the memory of an operand it reads last.
    nabla_tensor * s = binary(ctx.get(), NABLA_OP_ADD, m1, binary(ctx.get(), NABLA_OP_ADD, m2, m3));   // all three alive at once
    nabla_set_output(s);
    nabla_cgraph * g = graph_of(ctx.get(), { s });

    gallocr_ptr galloc = make_gallocr(fb.get());
    ASSERT_TRUE(nabla_gallocr_reserve_n(galloc.get(), g, nullptr, nullptr));
    ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), g));
    // Two products fill the first 128-byte chunk and the third opens a second one, giving two real
    // buffers with 128 + 64 = 192 bytes in total.
    EXPECT_EQ(fb.counts.alloc, 2);
    EXPECT_EQ(nabla_gallocr_get_buffer_size(galloc.get(), 0), 192u);
    EXPECT_NE(m1->buffer, m3->buffer);
    // A set is used because several tensors share a buffer, so each distinct buffer is checked
    // once.
    std::set<nabla_backend_buffer_t> bufs = { m1->buffer, m2->buffer, m3->buffer, s->buffer };
    for (nabla_backend_buffer_t b : bufs) {
        EXPECT_EQ(nabla_backend_buffer_get_usage(b), NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
        EXPECT_LE(nabla_backend_buffer_get_size(b), 128u);
    }
}

TEST(GraphAllocator, BufferFailureFreesEverythingAndReports) {
    weights w = make_weights(2, 8, 4, 5);
    auto build = [&](nabla_context * ctx) {
        nabla_tensor * m1 = mul_mat(ctx, w.ts[0], w.ts[1]);
        nabla_tensor * m2 = mul_mat(ctx, w.ts[1], w.ts[0]);
        nabla_tensor * m3 = mul_mat(ctx, w.ts[0], w.ts[0]);
        nabla_tensor * s = binary(ctx, NABLA_OP_ADD, m1, binary(ctx, NABLA_OP_ADD, m2, m3));
        nabla_set_output(s);
        return graph_of(ctx, { s });
    };
    // The plan needs two buffers. The cases make the first or the second allocation fail, and in
    // the second case a buffer already exists that has to be released again.
    for (int fail_after : { 0, 1 }) {
        SCOPED_TRACE(fail_after);
        fake_buft_config cfg;
        cfg.name = "FLAKY";
        cfg.max_size = 128;
        cfg.fail_after = fail_after;
        fake_buft fb(cfg);
        auto ctx = make_ctx();
        nabla_cgraph * g = build(ctx.get());
        gallocr_ptr galloc = make_gallocr(fb.get());
        log_text_capture log;
        EXPECT_FALSE(nabla_gallocr_reserve_n(galloc.get(), g, nullptr, nullptr));
        EXPECT_EQ(fb.live_buffers, 0);
        EXPECT_EQ(nabla_gallocr_get_buffer_size(galloc.get(), 0), 0u);
        // The message gives the size of the whole plan, 192 bytes, and not the size of the one
        // chunk that could not be allocated.
        EXPECT_NE(log.text.find("nabla_gallocr_reserve_n_impl: failed to allocate FLAKY buffer of size 192\n"),
                  std::string::npos) << log.text;
        // A failed reservation must not leave a plan that looks usable: placing the graph fails as
        // well, creates no buffer and leaves the nodes without data.
        EXPECT_FALSE(nabla_gallocr_alloc_graph(galloc.get(), g));
        EXPECT_EQ(fb.live_buffers, 0);
        EXPECT_EQ(g->nodes[0]->data, nullptr);
    }
}

//
// Seeded property test over random graphs
//

namespace {

// Square tensors keep their shape under products, transposes and full views, so any two tensors in
// the pool fit any operation the generator picks.
constexpr int64_t D = 4;

struct random_graph {
    // The context owns the graph and all tensors listed here; the other members only point into it
    // and are valid as long as it lives.
    ctx_ptr ctx;
    nabla_cgraph * g = nullptr;
    std::vector<nabla_tensor *> inputs;
    std::vector<nabla_tensor *> outputs;
};

// Builds the same graph for the same seed: inputs, weights, and a mix of in-place element-wise
// operations, matrix products and views over D x D f32 tensors.
random_graph build_random_graph(uint64_t seed, const std::vector<nabla_tensor *> & wts) {
    // All choices come from this one generator in a fixed order. Two builds with the same seed
    // therefore match node for node, which lets the planned and the plain graph be compared.
    std::mt19937_64 rng(seed);
    random_graph r;
    r.ctx = make_ctx(true, 128);
    nabla_context * ctx = r.ctx.get();

    std::vector<nabla_tensor *> pool;
    const int n_inputs = 1 + (int) (rng() % 3);
    for (int i = 0; i < n_inputs; i++) {
        nabla_tensor * in = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, D, D);
        nabla_set_input(in);
        nabla_format_name(in, "in%d", i);
        r.inputs.push_back(in);
        pool.push_back(in);
    }
    pool.insert(pool.end(), wts.begin(), wts.end());

    auto pick = [&]() {
        if (rng() % 2) {
            // Half of the picks come from the three newest tensors, which builds chains with
            // chances for in-place reuse. With a pool of 10, the index is 9, 8 or 7. The other
            // half come from the whole pool and create long lifetimes.
            return pool[pool.size() - 1 - rng() % std::min<size_t>(pool.size(), 3)];
        }
        return pool[rng() % pool.size()];
    };

    std::vector<nabla_tensor *> made;
    const int n_nodes = 4 + (int) (rng() % 24);
    for (int i = 0; i < n_nodes; i++) {
        // Separate statements fix the order of the two draws. As arguments of one call their order
        // would be unspecified, and the same seed could give different graphs on different
        // compilers.
        nabla_tensor * a = pick();
        nabla_tensor * b = pick();
        nabla_tensor * t = nullptr;
        switch (rng() % 7) {
            case 0: case 1: t = binary(ctx, NABLA_OP_ADD, a, b); break;
            case 2:         t = binary(ctx, NABLA_OP_MUL, a, b); break;
            case 3:         t = scale(ctx, a, 0.5f, 0.25f); break;
            case 4:         t = mul_mat(ctx, a, b); break;
            case 5:         t = view(ctx, a, 0, D); break;
            default:        t = transpose(ctx, a); break;
        }
        if (rng() % 8 == 0) {
            // About one node in eight is kept as an output even if others read it, so the planner
            // also meets tensors in mid-graph that must not be overwritten.
            nabla_set_output(t);
        }
        made.push_back(t);
        pool.push_back(t);
    }

    // every result nobody reads is an output of the graph
    std::set<nabla_tensor *> used;
    for (nabla_tensor * t : made) {
        for (nabla_tensor * s : t->src) {
            if (s) used.insert(s);
        }
    }
    r.g = nabla_new_graph(ctx);
    for (nabla_tensor * t : made) {
        // Each node is either read by a later one or expanded as a result here, so the whole of
        // made ends up in the graph.
        if (!used.count(t)) {
            nabla_set_output(t);
        }
    }
    for (nabla_tensor * t : made) {
        if (!used.count(t)) {
            nabla_graph_expand(r.g, t);
        }
    }
    // inputs nobody reads are not part of the graph
    std::vector<nabla_tensor *> leafs(r.g->leafs, r.g->leafs + r.g->n_leafs);
    // The graph allocator places only what the graph contains. An input that nobody reads would
    // stay without memory, and set_inputs must not write to it.
    r.inputs.erase(std::remove_if(r.inputs.begin(), r.inputs.end(), [&](nabla_tensor * in) {
        return std::find(leafs.begin(), leafs.end(), in) == leafs.end();
    }), r.inputs.end());
    // Outputs are collected in creation order, so entry k of one build corresponds to entry k of
    // the other.
    for (nabla_tensor * t : made) {
        if (t->flags & NABLA_TENSOR_FLAG_OUTPUT) {
            r.outputs.push_back(t);
        }
    }
    return r;
}

void set_inputs(const random_graph & r, uint64_t seed) {
    for (size_t i = 0; i < r.inputs.size(); i++) {
        // The values depend only on the seed and the input's index, so the planned and the plain
        // graph receive identical data. Both must have memory before this is called.
        std::vector<float> v = random_uniform(D * D, -1.0f, 1.0f, seed * 31 + i);
        nabla_backend_tensor_set(r.inputs[i], v.data(), 0, v.size() * sizeof(float));
    }
}

std::vector<std::vector<uint8_t>> read_outputs(const random_graph & r) {
    std::vector<std::vector<uint8_t>> out;
    for (nabla_tensor * t : r.outputs) {
        // Results are kept as raw bytes, so comparing two runs is exact and has no tolerance.
        std::vector<uint8_t> v(nabla_nbytes(t));
        nabla_backend_tensor_get(t, v.data(), 0, v.size());
        out.push_back(v);
    }
    return out;
}

// Takes a single step, so it relies on view_src naming the owner of the memory directly, even for
// a view of a view.
nabla_tensor * root_of(nabla_tensor * t) {
    return t->view_src ? t->view_src : t;
}

bool is_inplace_op(nabla_op op) {
    return op == NABLA_OP_ADD || op == NABLA_OP_MUL || op == NABLA_OP_SCALE || op == NABLA_OP_UNARY;
}

// Works out when each tensor must keep its data, independently of the allocator, and then checks
// the addresses the allocator chose. It checks both ways: live tensors must not overlap, and clear
// chances for reuse must have been taken.
void check_plan(const random_graph & r, nabla_backend_buffer_t weights_buf) {
    nabla_cgraph * g = r.g;
    const int n = g->n_nodes;

    // lifetimes in node steps: inputs live from before the first node; a tensor lives until the
    // last node that reads it directly or through a view; outputs live past the life_end
    std::map<nabla_tensor *, int> life_start, life_end;
    for (nabla_tensor * in : r.inputs) {
        life_start[in] = -1;
        life_end[in] = -1;
    }
    for (int i = 0; i < n; i++) {
        nabla_tensor * t = g->nodes[i];
        if (!t->view_src) {
            life_start[t] = i;
            // A node nobody reads still occupies its memory during its own step, so its life ends
            // at i at the earliest.
            life_end[t] = std::max(life_end.count(t) ? life_end[t] : i, i);
        }
        for (nabla_tensor * s : t->src) {
            // Reads through a view extend the life of the tensor that owns the memory. Weights are
            // left out because they lie in their own buffer, which the plan does not manage.
            if (s && root_of(s)->buffer != weights_buf) {
                life_end[root_of(s)] = std::max(life_end[root_of(s)], i);
            }
        }
    }
    for (auto & kv : life_end) {
        if (kv.first->flags & NABLA_TENSOR_FLAG_OUTPUT) {
            // Node steps run from 0 to n - 1, so an end of n lies after every node and nothing may
            // reuse the memory of an output.
            kv.second = n;
        }
    }

    std::vector<nabla_tensor *> owned;
    for (auto & kv : life_start) {
        nabla_tensor * t = kv.first;
        // A fatal assertion leaves only this function, not the test that called it, so the caller
        // has to look at HasFailure afterwards.
        ASSERT_NE(t->data, nullptr) << t->name;
        ASSERT_NE(t->buffer, weights_buf);
        owned.push_back(t);
    }
    for (nabla_tensor * t : std::vector<nabla_tensor *>(g->nodes, g->nodes + g->n_nodes)) {
        if (t->view_src) {
            EXPECT_EQ(t->data, (char *) t->view_src->data + t->view_offs) << t->name;
        }
    }

    // Looks at all sources and goes through views, because an in-place operation may take over the
    // memory of either operand, or of the tensor behind a view.
    auto is_inplace_of = [](nabla_tensor * node, nabla_tensor * parent) {
        if (!is_inplace_op(node->op)) return false;
        for (nabla_tensor * s : node->src) {
            if (s && root_of(s) == parent) return true;
        }
        return false;
    };
    for (size_t i = 0; i < owned.size(); i++) {
        for (size_t j = i + 1; j < owned.size(); j++) {
            nabla_tensor * a = owned[i];
            nabla_tensor * b = owned[j];
            if (a->buffer != b->buffer) continue;
            const char * a0 = (const char *) a->data;
            const char * b0 = (const char *) b->data;
            // The byte ranges are half open, so blocks that merely touch do not overlap: 0 to 64
            // and 64 to 128 are fine.
            const bool mem_overlap = a0 < b0 + nabla_nbytes(b) && b0 < a0 + nabla_nbytes(a);
            if (!mem_overlap) continue;
            // Overlap is allowed if a ends before b starts. If both fall on the same step, b must
            // be an in-place operation that reads a. With a alive over [0,2] and b over [2,5], a
            // sum of a passes and a matrix product is reported.
            if (life_end[a] <= life_start[b] && !(life_end[a] == life_start[b] && !is_inplace_of(b, a))) continue;
            if (life_end[b] <= life_start[a] && !(life_end[b] == life_start[a] && !is_inplace_of(a, b))) continue;
            ADD_FAILURE() << a->name << " [" << life_start[a] << "," << life_end[a] << "] and " << b->name << " ["
                          << life_start[b] << "," << life_end[b] << "] share memory while both alive";
        }
    }

    // a last use by an in-place operation of the same layout takes over the operand's memory
    std::map<nabla_tensor *, int> uses, views;
    for (nabla_tensor * t : std::vector<nabla_tensor *>(g->nodes, g->nodes + g->n_nodes)) {
        for (nabla_tensor * s : t->src) {
            // Each source slot counts, so a node that adds a tensor to itself gives it two uses
            // and is left out of the reuse check below.
            if (s) uses[s]++;
        }
        if (t->view_src && t->op != NABLA_OP_NONE) views[t->view_src]++;
    }
    for (nabla_tensor * t : std::vector<nabla_tensor *>(g->nodes, g->nodes + g->n_nodes)) {
        nabla_tensor * p = t->src[0];
        // Only the first operand is considered, and only if it owns memory that the plan manages.
        // Tensors missing from life_start, such as weights, must never be overwritten.
        if (!is_inplace_op(t->op) || !p || p->view_src || !life_start.count(p)) continue;
        if (uses[p] != 1 || views[p] != 0 || (p->flags & NABLA_TENSOR_FLAG_OUTPUT)) continue;
        // Different strides mean the elements lie in a different order, so no reuse is demanded
        // there.
        if (memcmp(p->nb, t->nb, sizeof(t->nb)) != 0) continue;
        EXPECT_EQ(t->data, p->data) << t->name << " should reuse " << p->name;
    }
}

} // namespace

TEST(GraphAllocator, RandomGraphsProperty) {
    weights w = make_weights(2, D, D, 77);
    nabla_backend_t backend = ref_backend_init();
    gallocr_ptr galloc = make_gallocr(nabla_backend_cpu_buffer_type());
    size_t total_saved = 0;

    for (uint64_t seed = 0; seed < 300; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        random_graph planned = build_random_graph(seed, w.ts);
        random_graph plain = build_random_graph(seed, w.ts);

        // with reuse: a long-lived allocator reserved for each graph, or a fresh one that plans on
        // first use (a plan only fits graphs of the same structure, so each graph is reserved)
        gallocr_ptr fresh;
        nabla_gallocr * ga = galloc.get();
        // Odd seeds go through the shared allocator, which carries its buffers over from graph to
        // graph. Even seeds start from nothing, so planning on first use is covered too.
        if (seed % 2) {
            ASSERT_TRUE(nabla_gallocr_reserve_n(ga, planned.g, nullptr, nullptr));
        } else {
            fresh = make_gallocr(nabla_backend_cpu_buffer_type());
            ga = fresh.get();
        }
        ASSERT_TRUE(nabla_gallocr_alloc_graph(ga, planned.g));
        check_plan(planned, w.buf.get());
        // Stops at the first bad plan, since computing on overlapping memory would only add
        // misleading differences. Leaving the loop still lets the backend be freed.
        if (HasFailure()) break;

        // without reuse: every tensor of the context in its own place
        nabla_backend_buffer_holder plain_buf(nabla_backend_alloc_ctx_tensors_from_buft(plain.ctx.get(), nabla_backend_cpu_buffer_type()));
        ASSERT_TRUE(plain_buf);
        // The sizes are unsigned, so the minimum keeps the difference from wrapping around. A plan
        // larger than the plain layout counts as 0 saved: with 100 plain and 160 planned, 100 -
        // min(100, 160) = 0.
        total_saved += nabla_backend_buffer_get_size(plain_buf.get()) - std::min(nabla_backend_buffer_get_size(plain_buf.get()),
                                                                                nabla_gallocr_get_buffer_size(ga, 0));

        // Inputs are written after placement and right before computing, because the plan may hand
        // an input's memory to a later node once its last reader is done.
        set_inputs(planned, seed);
        set_inputs(plain, seed);
        ASSERT_EQ(nabla_backend_graph_compute_async(backend, planned.g), NABLA_STATUS_SUCCESS);
        ASSERT_EQ(nabla_backend_graph_compute_async(backend, plain.g), NABLA_STATUS_SUCCESS);
        ASSERT_EQ(planned.outputs.size(), plain.outputs.size());
        // Both runs use the same backend and the same inputs, so the bytes must agree exactly. Any
        // difference means that reuse destroyed a value still needed.
        EXPECT_EQ(read_outputs(planned), read_outputs(plain));
        if (HasFailure()) break;
    }
    EXPECT_GT(total_saved, 0u);   // the plans did share memory somewhere
    nabla_backend_free(backend);
}

// The library's own graph constructors, planned and computed: the copy's result is a view of its
// destination, which must receive the data and survive as the output.
TEST(GraphAllocator, ConstructedGraphComputesWithPlannedMemory) {
    weights w = make_weights(1, 8, 4, 91);
    nabla_tensor * wt = w.ts[0];
    auto ctx = make_ctx();
    nabla_tensor * x = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 4);
    nabla_set_input(x);
    nabla_tensor * y = nabla_add(ctx.get(), x, wt);
    nabla_tensor * z = nabla_mul(ctx.get(), y, wt);
    nabla_tensor * s = nabla_scale_bias(ctx.get(), z, 0.5f, 1.0f);
    nabla_tensor * m = nabla_mul_mat(ctx.get(), wt, s);   // 4 x 4
    // The destination has no operation of its own, so it enters the graph as a leaf through the
    // copy and gets its memory from the same plan.
    nabla_tensor * out = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 4, 4);
    nabla_tensor * c = nabla_cpy(ctx.get(), m, out);
    nabla_set_output(c);
    nabla_cgraph * g = graph_of(ctx.get(), { c });

    gallocr_ptr galloc = make_gallocr(nabla_backend_cpu_buffer_type());
    ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), g));
    EXPECT_EQ(z->data, y->data);   // element-wise chain in place
    EXPECT_EQ(s->data, z->data);
    // The copy owns no memory and must resolve to the destination's address, which is why the
    // result can be read through out further down.
    EXPECT_EQ(c->data, out->data);

    std::vector<float> xv = random_uniform(32, -1.0f, 1.0f, 5), wv(32);
    nabla_backend_tensor_set(x, xv.data(), 0, 32 * sizeof(float));
    // The weights are read back from their buffer, so the reference is computed from the values
    // the graph really uses.
    nabla_backend_tensor_get(wt, wv.data(), 0, 32 * sizeof(float));
    nabla_backend_t backend = ref_backend_init();
    ASSERT_EQ(nabla_backend_graph_compute_async(backend, g), NABLA_STATUS_SUCCESS);
    nabla_backend_free(backend);

    std::vector<float> sv(32), got(16);
    for (int i = 0; i < 32; i++) {
        // Follows the graph one element at a time: add w, multiply by w, then scale by 0.5 and add
        // 1.
        sv[i] = (xv[i] + wv[i]) * wv[i] * 0.5f + 1.0f;
    }
    nabla_backend_tensor_get(out, got.data(), 0, 16 * sizeof(float));
    for (int j = 0; j < 4; j++) {
        for (int i = 0; i < 4; i++) {
            double ref = 0.0;
            for (int k = 0; k < 8; k++) {
                // Element i of result row j sums over the eight columns of weight row i and row j
                // of s, accumulated in double so that the reference adds little rounding of its
                // own.
                ref += (double) wv[i * 8 + k] * sv[j * 8 + k];
            }
            EXPECT_NEAR(got[j * 4 + i], ref, 1e-5) << i << "," << j;
        }
    }
}

// Weights reached through views made in another context, as a model hands its layers to a graph:
// the views are leaves whose sources lie outside the graph, and the allocator tracks those sources
// too. A sum of many such weights plans, computes and matches a double-precision sum.
TEST(GraphAllocator, ViewsOfWeightsOutsideTheGraphArePlanned) {
    const struct {
        const char * name;
        int n_weights;
    } rows[] = {
        {"one view", 1},
        {"a few views", 8},
        {"views outnumbering a fifth of the graph", 100},
        {"many views", 300},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        weights w = make_weights(r.n_weights, 8, 2, 17);
        // The views live in a context of their own, which must outlive the graph that refers to
        // them.
        ctx_ptr vctx = make_ctx(true, (size_t) r.n_weights + 1);
        // Each weight adds one sum to this context, and the rest is headroom for x and a few more
        // headers.
        auto ctx = make_ctx(true, 2 * (size_t) r.n_weights + 8);
        nabla_tensor * x = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 2);
        nabla_set_input(x);
        nabla_tensor * y = x;
        for (nabla_tensor * t : w.ts) {
            nabla_tensor * v = nabla_view_tensor(vctx.get(), t);
            // Gives the view its address inside the weight's buffer, so that it already has data
            // when the graph is planned and is not placed again.
            ASSERT_EQ(nabla_backend_view_init(v), NABLA_STATUS_SUCCESS);
            // The running sum reads its previous value last here, so the chain can stay in one
            // block however many weights are added.
            y = nabla_add(ctx.get(), y, v);
        }
        nabla_set_output(y);
        nabla_cgraph * g = graph_of(ctx.get(), {y});

        gallocr_ptr galloc = make_gallocr(nabla_backend_cpu_buffer_type());
        // There was no reservation before this call, so the first use has to plan the graph,
        // including the many sources that lie outside it.
        ASSERT_TRUE(nabla_gallocr_alloc_graph(galloc.get(), g));
        const std::vector<float> xv = random_uniform(16, -1.0f, 1.0f, 3);
        nabla_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
        nabla_backend_t backend = ref_backend_init();
        ASSERT_EQ(nabla_backend_graph_compute_async(backend, g), NABLA_STATUS_SUCCESS);
        nabla_backend_free(backend);

        std::vector<double> want(xv.begin(), xv.end());
        std::vector<float> wv(16);
        for (nabla_tensor * t : w.ts) {
            nabla_backend_tensor_get(t, wv.data(), 0, wv.size() * sizeof(float));
            for (size_t i = 0; i < want.size(); i++) {
                want[i] += wv[i];
            }
        }
        std::vector<float> got(16);
        nabla_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));
        for (size_t i = 0; i < got.size(); i++) {
            // The tolerance grows with the size of the value, because float rounding adds up over
            // as many as 300 additions. For a sum of 9 it is 1e-4 * 10 = 1e-3, and near zero it
            // stays at 1e-4.
            EXPECT_NEAR(got[i], want[i], 1e-4 * (1.0 + std::fabs(want[i]))) << i;
        }
    }
}
