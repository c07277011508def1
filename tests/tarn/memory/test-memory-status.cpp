// Memory interface: status combination, the null-safe public wrappers and memory buffer lists.
#include "memory/tarn-memory.h"

#include "fake-memory.h"
#include "nabla-alloc.h"
#include "vocab/tarn-vocab.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The table in CombineAllPairs is indexed by the numeric values of these codes, so it relies on S,
// N, P and C counting 0, 1, 2 and 3 in the enum.
const tarn_memory_status S = TARN_MEMORY_STATUS_SUCCESS;
const tarn_memory_status N = TARN_MEMORY_STATUS_NO_UPDATE;
const tarn_memory_status P = TARN_MEMORY_STATUS_FAILED_PREPARE;
const tarn_memory_status C = TARN_MEMORY_STATUS_FAILED_COMPUTE;

}   // namespace

// The table holds three rules: a failure beats either non-failure, of two failures the first
// argument's wins, and NO_UPDATE survives only when both sides report it. So combining P with C
// gives P, C with P gives C, and N with S gives S. The result therefore depends on argument order
// only when both sides fail.
TEST(MemoryStatus, CombineAllPairs) {
    // expected[s0][s1], written out rather than derived from the rule
    const tarn_memory_status expected[4][4] = {
        /* S */ {S, S, P, C},
        /* N */ {S, N, P, C},
        /* P */ {P, P, P, P},
        /* C */ {C, C, C, C},
    };
    for (int a = 0; a < 4; a++) {
        for (int b = 0; b < 4; b++) {
            EXPECT_EQ(tarn_memory_status_combine((tarn_memory_status) a, (tarn_memory_status) b), expected[a][b])
                << "s0 = " << a << ", s1 = " << b;
        }
    }
}

TEST(MemoryStatus, FailureCodes) {
    EXPECT_FALSE(tarn_memory_status_is_fail(S));
    // NO_UPDATE is not a failure, so a caller that only tests for failure treats it like success.
    EXPECT_FALSE(tarn_memory_status_is_fail(N));
    EXPECT_TRUE(tarn_memory_status_is_fail(P));
    EXPECT_TRUE(tarn_memory_status_is_fail(C));
}

// A null handle acts like a memory that holds nothing: removing a range succeeds because there is
// nothing to remove, and both position queries return -1, the value for an empty sequence.
TEST(MemoryWrappers, NullHandleGivesNeutralResults) {
    EXPECT_FALSE(tarn_memory_can_shift(nullptr));
    EXPECT_TRUE(tarn_memory_seq_rm(nullptr, 0, 0, -1));
    EXPECT_EQ(tarn_memory_seq_pos_min(nullptr, 0), -1);
    EXPECT_EQ(tarn_memory_seq_pos_max(nullptr, 0), -1);
    // the others do nothing and must not crash
    tarn_memory_clear(nullptr, true);
    tarn_memory_seq_cp(nullptr, 0, 1, 0, -1);
    tarn_memory_seq_add(nullptr, 0, 0, -1, 3);
}

// The fake writes the modifying calls to a log, which is compared at the end. The arguments of
// each call differ from one another, so two swapped parameters would change the text.
TEST(MemoryWrappers, ForwardArgumentsUnchanged) {
    fake_memory mem;
    mem.hold(2, 5, 9);
    mem.can_shift = false;
    // False is the opposite of what the wrapper returns for a null handle, so the result checked
    // below can only come from the memory itself.
    mem.seq_rm_result = false;

    EXPECT_FALSE(tarn_memory_can_shift(&mem));
    EXPECT_FALSE(tarn_memory_seq_rm(&mem, 2, 3, -1));
    tarn_memory_seq_cp(&mem, 2, 4, -1, 7);
    tarn_memory_seq_add(&mem, 2, 1, 8, -2);
    EXPECT_EQ(tarn_memory_seq_pos_min(&mem, 2), 5);
    EXPECT_EQ(tarn_memory_seq_pos_max(&mem, 2), 9);
    // Sequence 3 was never given positions, so it reports -1 while sequence 2 reports its range of
    // 5 to 9.
    EXPECT_EQ(tarn_memory_seq_pos_max(&mem, 3), -1);
    tarn_memory_clear(&mem, true);
    EXPECT_EQ(tarn_memory_seq_pos_max(&mem, 2), -1);

    // Only the four modifying calls are expected, in call order; the position and shift queries
    // leave no entry.
    const std::vector<std::string> want = {"seq_rm(2,3,-1)", "seq_cp(2,4,-1,7)", "seq_add(2,1,8,-2)", "clear(data)"};
    EXPECT_EQ(mem.calls(), want);
}

namespace {

// Makes a context with one 1-d f32 tensor per size. It has room for the metadata of 16 tensors,
// and no_alloc leaves their data unset until a buffer is attached.
nabla_context * tensor_ctx(std::vector<int64_t> sizes) {
    nabla_init_params ip = {};
    ip.mem_size = 16 * nabla_tensor_overhead();
    ip.no_alloc = true;
    nabla_context * ctx = nabla_init(ip);
    for (int64_t n : sizes) {
        nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, n);
    }
    return ctx;
}

}   // namespace

TEST(MemoryBuffers, AllocatedBuffersAreZeroedAndCounted) {
    tarn_memory_buffers bufs;
    nabla_context * ctx = tensor_ctx({100, 37});
    nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();
    nabla_backend_buffer_t buf = tarn_alloc_memory_buffers(bufs, ctx, buft, "kv cache");
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(bufs.entries.size(), 1u);

    for (nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
        ASSERT_EQ(t->buffer, buf);
        // The target starts at 1.0, so a zero found afterwards was read from the buffer and is not
        // left over from the vector.
        std::vector<float> v(t->ne[0], 1.0f);
        nabla_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        for (float x : v) {
            ASSERT_EQ(x, 0.0f);
        }
    }
    const auto breakdown = tarn_memory_buffers_breakdown(bufs);
    ASSERT_EQ(breakdown.size(), 1u);
    EXPECT_EQ(breakdown.at(buft), nabla_backend_buffer_get_size(buf));
    // The two tensors need 137 floats, or 548 bytes. The buffer may be larger because of
    // alignment, hence a lower bound here and the exact buffer size above.
    EXPECT_GE(breakdown.at(buft), (100u + 37u) * sizeof(float));
}

TEST(MemoryBuffers, NoAllocReportsWhatTheTensorsWouldNeed) {
    tarn_memory_buffers bufs;
    bufs.no_alloc = true;
    nabla_backend_buffer_type_t buft = nabla_backend_cpu_buffer_type();

    nabla_context * a = tensor_ctx({64, 64});
    nabla_context * b = tensor_ctx({1000});
    // The expected size is measured before the two calls below attach buffers to the tensors.
    const size_t need = nabla_backend_alloc_ctx_tensors_from_buft_size(a, buft) +
                        nabla_backend_alloc_ctx_tensors_from_buft_size(b, buft);
    nabla_backend_buffer_t ba = tarn_alloc_memory_buffers(bufs, a, buft, "kv cache");
    nabla_backend_buffer_t bb = tarn_alloc_memory_buffers(bufs, b, buft, "rotation matrices");

    // The buffers are placeholders of size 0: the tensors point at them but have no data, and the
    // size they would need shows up only in the breakdown.
    EXPECT_EQ(nabla_backend_buffer_get_size(ba), 0u);
    EXPECT_EQ(nabla_backend_buffer_get_size(bb), 0u);
    for (nabla_tensor * t = nabla_get_first_tensor(a); t != nullptr; t = nabla_get_next_tensor(a, t)) {
        EXPECT_EQ(t->buffer, ba);
        EXPECT_EQ(t->data, nullptr);
    }
    const auto breakdown = tarn_memory_buffers_breakdown(bufs);
    // Both lists use the same buffer type, so their sizes add up in a single entry.
    ASSERT_EQ(breakdown.size(), 1u);
    EXPECT_EQ(breakdown.at(buft), need);
    EXPECT_GT(need, 0u);
}

TEST(MemoryBuffers, EmptyContextFailsWithTheListName) {
    // a context without tensors gives no buffer to allocate: the error names the list, and the
    // list stays as it was
    tarn_memory_buffers bufs;
    nabla_context * empty = tensor_ctx({});
    try {
        tarn_alloc_memory_buffers(bufs, empty, nabla_backend_cpu_buffer_type(), "kv cache");
        // Reached only if the call returns. FAIL records the failure and leaves the test without
        // throwing a runtime_error, so the handler below cannot mistake it for the expected one.
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "failed to allocate buffer for kv cache");
    }
    EXPECT_TRUE(bufs.entries.empty());
}

// The calling order a memory module follows: the split is reset, cut until empty, and a batch
// that was not used up gives a failed context; micro-batches stay valid after the next batch.
TEST(MemoryContexts, BatchContextWalk) {
    tarn_batch_ext b;
    b.capacity = 8;
    b.n_seq_max = 2;
    b.n_vocab = 10;
    for (int i = 0; i < 5; i++) {
        tarn_batch_ext_entry e;
        // Token and position both equal the index, so the first token of a micro-batch tells where
        // in the batch it was cut.
        e.token = i;
        e.pos[0] = i;
        e.seq_ids = {0};
        b.entries.push_back(e);
    }
    tarn_vocab vocab;
    tarn_batch_allocr balloc(1, false);
    ASSERT_TRUE(balloc.init(b, vocab, false));

    fake_memory mem;
    balloc.split_in_order(8);   // a module starts from a reset split, whatever came before
    tarn_memory_context_ptr mctx = mem.init_batch(balloc, 2, false);
    ASSERT_EQ(mctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);

    b.entries.resize(1);
    ASSERT_TRUE(balloc.init(b, vocab, false));   // the next batch replaces the allocator's arrays

    std::vector<uint32_t> sizes;
    std::vector<tarn_token> first_tokens;
    // The first micro-batch is current before next is called, so the body runs once before
    // advancing. Five tokens cut by 2 give sizes 2, 2 and 1, starting at tokens 0, 2 and 4,
    // although the allocator now holds a batch of one entry.
    do {
        ASSERT_TRUE(mctx->apply());
        sizes.push_back(mctx->get_ubatch().n_tokens);
        first_tokens.push_back(mctx->get_ubatch().token[0]);
    } while (mctx->next());
    EXPECT_EQ(sizes, (std::vector<uint32_t>{2, 2, 1}));
    EXPECT_EQ(first_tokens, (std::vector<tarn_token>{0, 2, 4}));

    EXPECT_EQ(mem.init_update(nullptr, false)->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);
}
