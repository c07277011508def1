// Fatal checks: the exact report "file:line: NABLA_ASSERT(expr) failed" on stderr followed by an
// abort, for the library's own preconditions; and the recoverable pool failures that only warn.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nabla.h"
#include "base/nabla-impl.h"
#include "abort-capture.h"
#include "nabla-test-util.h"

using tarn_test::abort_result;
using tarn_test::dup_node;
using tarn_test::is_fatal_report;
using tarn_test::run_expect_abort;

namespace {

// The null second field leaves the pool to nabla_init instead of a caller's buffer. With no_alloc
// false the tensor data also comes out of the pool, so a one-element F32 tensor takes 32 + 352
// bytes; with no_alloc true the record alone takes 32 + 336 = 368.
nabla_context * new_ctx(size_t mem, bool no_alloc) {
    return nabla_init({ mem, nullptr, no_alloc });
}

// ne0 is the row length: f32_2d(c, 10, 4) has 4 rows of 40 bytes, 160 bytes of data in all, which
// are the figures behind the view cases in the table.
nabla_tensor * f32_2d(nabla_context * c, int64_t ne0, int64_t ne1) {
    return nabla_new_tensor_2d(c, NABLA_TYPE_F32, ne0, ne1);
}

} // namespace

// Must stay on one line with the constant directly beneath it: that constant is __LINE__ - 1, so
// anything inserted between the two makes the expected report name the wrong line.
void failing_check() { NABLA_ASSERT(1 + 1 == 3); }
const int failing_check_line = __LINE__ - 1;

TEST(Assert, ReportFormatIsFileLineAndExpression) {
    const abort_result r = run_expect_abort(failing_check);
    EXPECT_TRUE(r.aborted);
    // Compares the whole of stderr, so extra output before or after the report fails too. The
    // expression is the macro argument turned into text, which is why its spacing has to match
    // failing_check exactly.
    EXPECT_EQ(r.err, std::string(__FILE__) + ":" + std::to_string(failing_check_line) + ": NABLA_ASSERT(1 + 1 == 3) failed\n");

    // a passing check does nothing
    const abort_result ok = run_expect_abort([] { NABLA_ASSERT(2 > 1); });
    // The action returned normally, the opposite outcome to aborted, and the empty stderr shows
    // that a passing check prints nothing either.
    EXPECT_TRUE(ok.exited);
    EXPECT_EQ(ok.err, "");
}

// The prefix "some/file.cpp:123: " takes 19 characters, so of the 5000 x's only 2028 fit, at
// indexes 19 to 2046, and the newline lands at index 2047.
TEST(Assert, AbortTextIsCutAt2048BytesAndStillEndsWithANewline) {
    const std::string long_text(5000, 'x');
    const abort_result r = run_expect_abort([&] { nabla_abort("some/file.cpp", 123, "%s", long_text.c_str()); });
    EXPECT_TRUE(r.aborted);
    // Fatal on purpose: the checks after it index into the text and call back(), which needs a
    // non-empty string.
    ASSERT_EQ(r.err.size(), 2048u);   // 2047 characters of the buffer plus the newline
    EXPECT_EQ(r.err.substr(0, 19), "some/file.cpp:123: ");
    EXPECT_EQ(r.err.back(), '\n');
    // The first character after the prefix that is not an x is the final newline, so the cut drops
    // the tail of the text and leaves nothing else in the middle.
    EXPECT_EQ(r.err.find_first_not_of('x', 19), 2047u);

    // A text that fits goes through whole, with the same file and line prefix and one newline.
    const abort_result f = run_expect_abort([] { nabla_abort("f.cpp", 7, "fatal error"); });
    EXPECT_TRUE(f.aborted);
    EXPECT_EQ(f.err, "f.cpp:7: fatal error\n");
}

// Every precondition of the tensor core, as one table: the action, and the assertion text.
TEST(Assert, PreconditionTable) {
    // expr is the text between the parentheses of the library's assertion, compared character by
    // character, so rewording or respacing a check in the library means changing its row here as
    // well.
    struct Case {
        const char * what;
        std::function<void()> action;
        const char * expr;
    };
    // Aligned to 16 so that buffer + 8 is misaligned by exactly 8. It is static so that the lambda
    // can name it without a capture.
    alignas(16) static char buffer[1024];
    // Sizes sit just past a limit. 2^62 * 4 elements exceed INT64_MAX, while 2^61 F64 elements can
    // be counted but need 2^64 bytes. The 5x4 view at offset 24 ends at 24 + 3*40 + 20 = 164, past
    // 160 bytes. At offset SIZE_MAX - 8 a plain sum with 16 bytes would wrap to 7 and look in
    // range, yet the same report is expected. The reshapes ask for 39, 35, 20 and 60 elements out
    // of 40, and the transposed one has the right count, so that contiguity decides.
    const std::vector<Case> cases = {
        { "unaligned caller pool",
          [] { nabla_init({ 100, buffer + 8, false }); },
          "((uintptr_t) (ctx->mem_buffer))%NABLA_MEM_ALIGN == 0" },
        { "n_dims 0",
          [] { const int64_t ne[1] = { 4 }; nabla_new_tensor(new_ctx(4096, true), NABLA_TYPE_F32, 0, ne); },
          "n_dims >= 1 && n_dims <= NABLA_MAX_DIMS" },
        { "n_dims 5",
          [] { const int64_t ne[5] = { 1, 1, 1, 1, 1 }; nabla_new_tensor(new_ctx(4096, true), NABLA_TYPE_F32, 5, ne); },
          "n_dims >= 1 && n_dims <= NABLA_MAX_DIMS" },
        { "type 67",
          [] { nabla_new_tensor_1d(new_ctx(4096, true), (nabla_type) 67, 4); },
          "type >= 0 && type < NABLA_TYPE_COUNT" },
        { "element count overflow",
          [] { nabla_new_tensor_2d(new_ctx(4096, true), NABLA_TYPE_F32, (int64_t) 1 << 62, 4); },
          "INT64_MAX / ne[i] > current_nelements" },
        { "byte size overflow",
          [] { nabla_new_tensor_1d(new_ctx(4096, true), NABLA_TYPE_F64, (int64_t) 1 << 61); },
          "data_size_fits" },
        { "view past the end",
          [] { nabla_context * c = new_ctx(8192, false); nabla_view_2d(c, f32_2d(c, 10, 4), 5, 4, 40, 24); },
          "view_src == NULL || view_size == 0 || view_size + view_offs <= nabla_nbytes(view_src)" },
        { "view offset that wraps",
          [] { nabla_context * c = new_ctx(8192, false); nabla_view_1d(c, f32_2d(c, 10, 4), 4, SIZE_MAX - 8); },
          "view_src == NULL || view_size == 0 || view_size + view_offs <= nabla_nbytes(view_src)" },
        { "2-d view of a transposed tensor",
          [] { nabla_context * c = new_ctx(8192, true); nabla_view_2d(c, nabla_transpose(c, f32_2d(c, 10, 4)), 2, 2, 40, 0); },
          "nb == NULL || a->nb[0] == nabla_type_size(a->type)" },
        { "reshape of a non-contiguous tensor",
          [] { nabla_context * c = new_ctx(8192, true); nabla_reshape_2d(c, nabla_transpose(c, f32_2d(c, 10, 4)), 10, 4); },
          "nabla_is_contiguous(a)" },
        { "reshape_1d count",
          [] { nabla_context * c = new_ctx(8192, true); nabla_reshape_1d(c, f32_2d(c, 10, 4), 39); },
          "nabla_nelements(a) == ne0" },
        { "reshape_2d count",
          [] { nabla_context * c = new_ctx(8192, true); nabla_reshape_2d(c, f32_2d(c, 10, 4), 5, 7); },
          "nabla_nelements(a) == ne0*ne1" },
        { "reshape_3d count",
          [] { nabla_context * c = new_ctx(8192, true); nabla_reshape_3d(c, f32_2d(c, 10, 4), 5, 2, 2); },
          "nabla_nelements(a) == ne0*ne1*ne2" },
        { "reshape_4d count",
          [] { nabla_context * c = new_ctx(8192, true); nabla_reshape_4d(c, f32_2d(c, 10, 4), 5, 2, 2, 3); },
          "nabla_nelements(a) == ne0*ne1*ne2*ne3" },
        { "permute axis0 range",
          [] { nabla_context * c = new_ctx(8192, true); nabla_permute(c, f32_2d(c, 10, 4), 4, 0, 1, 2); },
          "axis0 >= 0 && axis0 < NABLA_MAX_DIMS" },
        { "permute axis3 range",
          [] { nabla_context * c = new_ctx(8192, true); nabla_permute(c, f32_2d(c, 10, 4), 0, 1, 2, -1); },
          "axis3 >= 0 && axis3 < NABLA_MAX_DIMS" },
        { "permute repeated axis 0,1",
          [] { nabla_context * c = new_ctx(8192, true); nabla_permute(c, f32_2d(c, 10, 4), 0, 0, 1, 2); },
          "axis0 != axis1" },
        { "permute repeated axis 1,2",
          [] { nabla_context * c = new_ctx(8192, true); nabla_permute(c, f32_2d(c, 10, 4), 0, 1, 1, 2); },
          "axis1 != axis2" },
        { "permute repeated axis 2,3",
          [] { nabla_context * c = new_ctx(8192, true); nabla_permute(c, f32_2d(c, 10, 4), 0, 1, 2, 2); },
          "axis2 != axis3" },
        { "cpy with different element counts",
          [] { nabla_context * c = new_ctx(8192, true); nabla_cpy(c, f32_2d(c, 4, 3), nabla_new_tensor_1d(c, NABLA_TYPE_F32, 11)); },
          "nabla_nelements(a) == nabla_nelements(b)" },
        { "cont_4d count",
          [] { nabla_context * c = new_ctx(8192, true); nabla_cont_4d(c, f32_2d(c, 4, 3), 2, 2, 2, 2); },
          "nabla_nelements(a) == (ne0*ne1*ne2*ne3)" },
        { "set_input on a computed tensor",
          [] { nabla_context * c = new_ctx(8192, true); nabla_set_input(nabla_dup(c, f32_2d(c, 4, 3))); },
          "tensor->op == NABLA_OP_NONE" },
        { "unary op of a non-unary node",
          [] { nabla_context * c = new_ctx(8192, true); nabla_get_unary_op(nabla_dup(c, f32_2d(c, 4, 3))); },
          "tensor->op == NABLA_OP_UNARY" },
        { "glu op of a non-glu node",
          [] { nabla_context * c = new_ctx(8192, true); nabla_op_desc(f32_2d(c, 4, 3)); nabla_get_glu_op(f32_2d(c, 4, 3)); },
          "tensor->op == NABLA_OP_GLU" },
        { "graph node index past the end",
          [] {
              // 1 MiB because a default graph does not fit in 4096 bytes, as the "graph larger
              // than the pool" row shows.
              nabla_context * c = new_ctx(1 << 20, true);
              nabla_cgraph * g = nabla_new_graph(c);
              nabla_graph_expand(g, nabla_dup(c, f32_2d(c, 4, 3)));
              // The dup is the one node and its source is a leaf, so index 1 is the first one out
              // of range.
              nabla_graph_node(g, 1);
          },
          "i < cgraph->n_nodes" },
        { "graph node index before the start",
          [] {
              nabla_context * c = new_ctx(1 << 20, true);
              nabla_cgraph * g = nabla_new_graph(c);
              nabla_graph_expand(g, nabla_dup(c, f32_2d(c, 4, 3)));
              // A negative index counts back from the end: with one node, -1 would be that node
              // and -2 gives 1 - 2 = -1.
              nabla_graph_node(g, -2);
          },
          "cgraph->n_nodes + i >= 0" },
        { "expand_select index",
          [] {
              nabla_context * c = new_ctx(1 << 20, true);
              nabla_tensor * t[1] = { nabla_dup(c, f32_2d(c, 4, 3)) };
              // The array holds one tensor, so 0 is the valid index and 1 is just past it.
              nabla_graph_expand_select(nabla_new_graph(c), t, 1, 1);
          },
          "idx >= 0 && idx < n_tensors" },
        { "expansion that does not end with the tensor",
          [] {
              nabla_context * c = new_ctx(1 << 20, true);
              nabla_tensor * n = nabla_dup(c, f32_2d(c, 4, 3));
              nabla_tensor * leaf = f32_2d(c, 4, 3);
              // The op of leaf stays NONE, so the expansion files it with the leafs although it
              // has a source. That leaves n as the last node, which is not the tensor asked for.
              leaf->src[0] = n;   // a leaf that reads a node
              nabla_graph_expand(nabla_new_graph(c), leaf);
          },
          "cgraph->nodes[cgraph->n_nodes - 1] == tensor" },
        { "visited set full",
          [] {
              nabla_context * c = new_ctx(1 << 16, true);
              nabla_cgraph * g = nabla_new_graph_custom(c, 1, false);   // 2 slots
              // The addition and its two leaf sources need three entries in the visited set, one
              // more than it has.
              nabla_graph_expand(g, dup_node(c, NABLA_OP_ADD, f32_2d(c, 4, 3), f32_2d(c, 4, 3)));
          },
          "node_hash_pos != NABLA_HASHSET_FULL" },
        { "leafs full",
          [] {
              nabla_context * c = new_ctx(1 << 16, true);
              nabla_cgraph * g = nabla_new_graph_custom(c, 2, false);
              nabla_tensor * n = dup_node(c, NABLA_OP_ADD, f32_2d(c, 4, 3), f32_2d(c, 4, 3));
              // A third leaf source in a graph of size 2: two leafs fit and the third has no
              // place.
              n->src[2] = f32_2d(c, 4, 3);
              nabla_graph_expand(g, n);
          },
          "cgraph->n_leafs < cgraph->size" },
        { "fusion check without outputs",
          [] {
              nabla_context * c = new_ctx(1 << 20, true);
              nabla_cgraph * g = nabla_new_graph(c);
              const int idx[1] = { 0 };
              const nabla_op ops[1] = { NABLA_OP_DUP };
              // The graph has no nodes, so the missing outputs have to be reported before node 0
              // is looked at.
              nabla_can_fuse_subgraph(g, idx, 1, ops, nullptr, 0);
          },
          "outputs && num_outputs > 0" },
        { "graph larger than the pool",
          [] { nabla_new_graph(new_ctx(4096, true)); },
          "obj" },
        { "object size that cannot be rounded",
          [] { nabla_new_object(new_ctx(4096, true), NABLA_OBJECT_TYPE_TENSOR, SIZE_MAX); },
          "size <= SIZE_MAX - (NABLA_MEM_ALIGN - 1)" },
    };
    // An abort is confined to its run_expect_abort call, so the loop goes on to the next row, and
    // the EXPECT checks let one bad row fail without hiding the others. The actions free no
    // context because they end in the abort.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const abort_result r = run_expect_abort(c.action);
        EXPECT_TRUE(r.aborted);
        EXPECT_TRUE(is_fatal_report(r.err, std::string("NABLA_ASSERT(") + c.expr + ") failed")) << r.err;
    }
}

// A request for 0 bytes still leaves a pool of 16, which cannot hold a tensor. nabla_new_object
// merely warns and returns null; the abort comes from the tensor creation that needs the object.
TEST(Assert, TinyPoolWarnsThenAbortsOnTensorCreation) {
    const abort_result r = run_expect_abort([] {
        nabla_context * c = new_ctx(0, false);
        nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1);
    });
    EXPECT_TRUE(r.aborted);
    // 32 header bytes + (336 record + 4 data bytes) rounded up to 16
    const std::string warning = "nabla_new_object: not enough space in the context's memory pool (needed 384, available 16)\n";
    // Comparing from index 0 pins the order: the warning comes first and the fatal report follows
    // it.
    EXPECT_EQ(r.err.substr(0, warning.size()), warning);
    EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(obj_new) failed")) << r.err;
}

#if !defined(TARN_SANITIZE_ADDRESS)
// Left out under AddressSanitizer, whose own allocator by default ends the process on such a
// request before the library can print its message.
TEST(Assert, HeapRefusalIsFatalAfterItsMessage) {
    const abort_result r = run_expect_abort([] { nabla_malloc(SIZE_MAX / 2); });
    EXPECT_TRUE(r.aborted);
    // rfind with position 0 is a prefix test, which leaves the rest of the line, after "allocate
    // ", open.
    EXPECT_EQ(r.err.rfind("nabla_malloc: failed to allocate ", 0), 0u) << r.err;
    EXPECT_TRUE(is_fatal_report(r.err, "fatal error")) << r.err;

    // SIZE_MAX / 16 * 4 is about a quarter of SIZE_MAX: the product does not overflow, so the
    // request is refused for its size alone.
    const abort_result rc = run_expect_abort([] { nabla_calloc(SIZE_MAX / 16, 4); });
    EXPECT_TRUE(rc.aborted);
    EXPECT_EQ(rc.err.rfind("nabla_calloc: failed to allocate ", 0), 0u) << rc.err;
    EXPECT_TRUE(is_fatal_report(rc.err, "fatal error")) << rc.err;
}
#endif

// Runs in the test process, without abort capture, because these failures come back as null. The
// two requests overflow at different steps of the same sum: the first when the 32 header bytes are
// added, the second already at cur_end + size.
TEST(PoolOverflow, OversizedObjectsWarnAndReturnNull) {
    struct capture {
        std::vector<std::string> lines;
        // Static because the log interface takes a plain function pointer; the capture object
        // travels in ud.
        static void cb(nabla_log_level, const char * text, void * ud) { static_cast<capture *>(ud)->lines.push_back(text); }
    } cap;
    nabla_log_callback prev_cb;
    void * prev_ud;
    nabla_log_get(&prev_cb, &prev_ud);
    nabla_log_set(capture::cb, &cap);

    nabla_context * c = new_ctx(4096, true);
    // Being a multiple of 16, it passes the rounding unchanged and appears as it is in both
    // messages.
    const size_t big = SIZE_MAX - 15;   // already a multiple of 16
    EXPECT_EQ(nabla_new_object(c, NABLA_OBJECT_TYPE_TENSOR, big), nullptr);   // big + 32 overflows
    nabla_new_tensor_1d(c, NABLA_TYPE_F32, 1);
    EXPECT_EQ(nabla_new_object(c, NABLA_OBJECT_TYPE_TENSOR, big), nullptr);   // 368 + big overflows
    EXPECT_EQ(c->n_objects, 1);
    EXPECT_EQ(c->objects_begin, c->objects_end);   // nothing else placed

    // Restored before cap goes out of scope, since the logger holds a pointer to it.
    nabla_log_set(prev_cb, prev_ud);
    nabla_free(c);

    // Fatal on a wrong count, because the lines are indexed next.
    ASSERT_EQ(cap.lines.size(), 2u);
    EXPECT_EQ(cap.lines[0], "nabla_new_object: overflow detected in cur_end (0) + size_needed (" + std::to_string(big) +
                            ") + NABLA_OBJECT_SIZE (32)\n");
    EXPECT_EQ(cap.lines[1], "nabla_new_object: overflow detected in cur_end (368) + size_needed (" + std::to_string(big) + ")\n");
}
