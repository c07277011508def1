/*
 * Runs single tensor operations on the CPU and checks their values, stray writes, thread
 * independence and abort reports. Tensors come from a pool in memory that op_ctx owns; they are
 * filled and read through one walker that follows byte strides, and turned into nodes by setting
 * op and sources. A node is then computed either through a planned graph or by calling its forward
 * function once per thread index, in both cases with a work buffer that ends at an inaccessible
 * page. Comparisons between thread counts rest on snapshots of the whole pool, so all tensors must
 * exist before the first snapshot.
 */
#include "op-harness.h"

#include "abort-capture.h"
#include "cpu/vec/nabla-cpu-tables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace tarn_test {

// ---------------------------------------------------------------------------------------------
// guarded buffer
// ---------------------------------------------------------------------------------------------

guarded_buffer::guarded_buffer(size_t size) : size_(size) {
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages and adds one more for the guard. With 4096-byte pages, a size of
    // 5000 gives a body of 8192 and a mapping of 12288 bytes; a size of 0 maps the guard page
    // alone.
    const size_t body = (size + page - 1) / page * page;
    map_size_ = body + page;
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) {
        throw std::runtime_error("guarded_buffer: mmap failed");
    }
    char * guard = (char *) map_ + body;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        throw std::runtime_error("guarded_buffer: mprotect failed");
    }
    // The data is pushed against the guard, so the slack of the rounding lies in front: 5000 bytes
    // in a body of 8192 start at offset 3192. The start is therefore only as aligned as the size
    // allows.
    data_ = guard - size;
    // fresh scratch holds garbage in real runs; make stale-data bugs visible
    memset(data_, 0xCD, size);
}

guarded_buffer::~guarded_buffer() {
    if (map_ != nullptr && map_ != MAP_FAILED) {
        munmap(map_, map_size_);
    }
}

// ---------------------------------------------------------------------------------------------
// tensor pool
// ---------------------------------------------------------------------------------------------

op_ctx::op_ctx(size_t mem_size) : mem_size_(mem_size) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes become 128. The
    // context and the snapshots still use the unrounded mem_size.
    mem_ = aligned_alloc(64, (mem_size + 63) / 64 * 64);
    memset(mem_, 0, mem_size);
    // The context works inside mem_, which puts tensor records as well as their data into the
    // memory that save() copies.
    nabla_init_params ip = {mem_size, mem_, false};
    ctx_ = nabla_init(ip);
    nabla_cpu_init();
}

op_ctx::~op_ctx() {
    // The context lives in mem_, so it has to go before the memory does.
    nabla_free(ctx_);
    free(mem_);
}

nabla_tensor * op_ctx::tensor(nabla_type type, std::vector<int64_t> ne) {
    // Missing extents become 1, so {8, 3} turns into {8, 3, 1, 1}.
    ne.resize(4, 1);
    nabla_tensor * t = nabla_new_tensor_4d(ctx_, type, ne[0], ne[1], ne[2], ne[3]);
    if (t == nullptr) {
        throw std::runtime_error("op_ctx: pool exhausted");
    }
    if (nabla_nbytes(t) > 0) {
        memset(t->data, 0, nabla_nbytes(t));
    }
    return t;
}

nabla_tensor * op_ctx::view(nabla_type type, std::vector<int64_t> ne, std::vector<size_t> nb) {
    ne.resize(4, 1);
    if (nb.size() != 4) {
        throw std::invalid_argument("op_ctx::view: four strides expected");
    }
    const int64_t bs = nabla_blck_size(type);
    // bytes from the first to past the last element (an empty view still gets a small base)
    size_t extent = nabla_type_size(type);
    // Each dimension adds its stride times the steps after the first element, and the clamp keeps
    // an extent of 0 from going negative. For f32 with ne {3, 2} and nb {4, 16, 32, 32} the extent
    // is 4 + 2 * 4 + 1 * 16 = 28 bytes.
    extent += (size_t) std::max<int64_t>(ne[0] / bs - 1, 0) * nb[0];
    for (int d = 1; d < 4; ++d) {
        extent += (size_t) std::max<int64_t>(ne[d] - 1, 0) * nb[d];
    }
    // base in bytes, a whole number of blocks of the type
    const size_t ts    = nabla_type_size(type);
    // Rounds up to whole blocks and adds a spare one, so that marker bytes also follow the last
    // element. The 28 bytes above need 7 floats, and 8 are allocated.
    const size_t nblk  = (extent + ts - 1) / ts + 1;
    nabla_tensor * base = nabla_new_tensor_1d(ctx_, type, (int64_t) nblk * bs);
    if (base == nullptr) {
        throw std::runtime_error("op_ctx: pool exhausted");
    }
    // The marker covers the elements' own bytes as well, so a source view must be written before
    // it is used.
    memset(base->data, k_gap_byte, nabla_nbytes(base));
    // The view starts as a single block and then gets its extents and strides by hand, which
    // allows layouts that are not dense. It keeps its link to the base, which gaps_untouched()
    // relies on.
    nabla_tensor * v = nabla_view_1d(ctx_, base, bs, 0);
    for (int d = 0; d < 4; ++d) {
        v->ne[d] = ne[d];
        v->nb[d] = nb[d];
    }
    return v;
}

nabla_tensor * op_ctx::padded(nabla_type type, std::vector<int64_t> ne, int64_t pad) {
    ne.resize(4, 1);
    const int64_t bs = nabla_blck_size(type);
    const size_t ts = nabla_type_size(type);
    std::vector<size_t> nb(4);
    nb[0] = ts;
    // For block types pad counts blocks, not elements. Five f32 values with pad 3 give a row
    // stride of 32 bytes; 64 elements in blocks of 32 with pad 3 give 5 blocks.
    nb[1] = (size_t) ((ne[0] + pad * bs) / bs) * ts;
    nb[2] = nb[1] * (size_t) ne[1];
    nb[3] = nb[2] * (size_t) ne[2];
    return view(type, ne, nb);
}

nabla_tensor * op_ctx::node(nabla_tensor * dst, nabla_op op, std::vector<nabla_tensor *> srcs,
                            std::vector<int32_t> params) {
    dst->op = op;
    // Unused source slots are cleared too, so a tensor can be made into a different node without
    // keeping old sources.
    for (int i = 0; i < NABLA_MAX_SRC; ++i) {
        dst->src[i] = i < (int) srcs.size() ? srcs[i] : nullptr;
    }
    memset(dst->op_params, 0, sizeof(dst->op_params));
    // Parameters past the sixteenth are ignored.
    for (size_t i = 0; i < params.size() && i < 16; ++i) {
        dst->op_params[i] = params[i];
    }
    return dst;
}

std::vector<uint8_t> op_ctx::save() const {
    return std::vector<uint8_t>((const uint8_t *) mem_, (const uint8_t *) mem_ + mem_size_);
}

void op_ctx::restore(const std::vector<uint8_t> & mem) {
    // This also puts back the tensor records, so changes to op, sources or strides since the
    // snapshot are undone.
    memcpy(mem_, mem.data(), std::min(mem.size(), mem_size_));
}

// ---------------------------------------------------------------------------------------------
// element access
// ---------------------------------------------------------------------------------------------

namespace {

// Calls fn(pointer to element/block) for every element (or block) in logical order.
template <typename F>
void for_each_unit(const nabla_tensor * t, F fn) {
    const int64_t bs = nabla_blck_size(t->type);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                // The innermost loop counts blocks, since nb[0] is the distance between blocks. An
                // extent of 0 means fn is not called.
                for (int64_t i0 = 0; i0 < t->ne[0] / bs; ++i0) {
                    fn((char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
                }
            }
        }
    }
}

// Values go through memcpy because arbitrary strides may leave them unaligned. Integers beyond
// 2^24 can lose precision as floats: 16777217 reads as 16777216.
float load_one(nabla_type type, const void * p) {
    switch (type) {
        case NABLA_TYPE_F32: { float v; memcpy(&v, p, 4); return v; }
        case NABLA_TYPE_F16: { nabla_fp16_t h; memcpy(&h, p, 2); return nabla_fp16_to_fp32(h); }
        case NABLA_TYPE_BF16: { nabla_bf16_t h; memcpy(&h, p, 2); return nabla_bf16_to_fp32(h); }
        case NABLA_TYPE_I32: { int32_t v; memcpy(&v, p, 4); return (float) v; }
        case NABLA_TYPE_I64: { int64_t v; memcpy(&v, p, 8); return (float) v; }
        case NABLA_TYPE_I16: { int16_t v; memcpy(&v, p, 2); return (float) v; }
        case NABLA_TYPE_I8: { int8_t v; memcpy(&v, p, 1); return (float) v; }
        default: {
            float v;
            nabla_get_type_traits(type)->to_float(p, &v, 1);
            return v;
        }
    }
}

// Integer types truncate toward zero, so 2.9 stores 2 and -2.9 stores -2. The value must fit the
// target type.
void store_one(nabla_type type, void * p, float v) {
    switch (type) {
        case NABLA_TYPE_F32: memcpy(p, &v, 4); return;
        case NABLA_TYPE_F16: { nabla_fp16_t h = nabla_fp32_to_fp16(v); memcpy(p, &h, 2); return; }
        case NABLA_TYPE_BF16: { nabla_bf16_t h = nabla_fp32_to_bf16(v); memcpy(p, &h, 2); return; }
        case NABLA_TYPE_I32: { int32_t x = (int32_t) v; memcpy(p, &x, 4); return; }
        case NABLA_TYPE_I64: { int64_t x = (int64_t) v; memcpy(p, &x, 8); return; }
        case NABLA_TYPE_I16: { int16_t x = (int16_t) v; memcpy(p, &x, 2); return; }
        case NABLA_TYPE_I8: { int8_t x = (int8_t) v; memcpy(p, &x, 1); return; }
        default:
            nabla_get_type_traits(type)->from_float_ref(&v, p, 1);
            return;
    }
}

} // namespace

std::vector<float> read_f32(const nabla_tensor * t) {
    std::vector<float> out;
    out.reserve((size_t) nabla_nelements(t));
    const int64_t bs = nabla_blck_size(t->type);
    if (bs == 1) {
        for_each_unit(t, [&](const char * p) { out.push_back(load_one(t->type, p)); });
    } else {
        // Blocks are converted one at a time because strides may separate them in memory.
        std::vector<float> blk((size_t) bs);
        for_each_unit(t, [&](const char * p) {
            nabla_get_type_traits(t->type)->to_float(p, blk.data(), bs);
            out.insert(out.end(), blk.begin(), blk.end());
        });
    }
    return out;
}

void write_f32(nabla_tensor * t, const std::vector<float> & v) {
    const int64_t bs = nabla_blck_size(t->type);
    if ((int64_t) v.size() != nabla_nelements(t)) {
        throw std::invalid_argument("write_f32: size mismatch");
    }
    // k runs through the dense input while the walker follows the strides; for block types it
    // moves on by a whole block.
    size_t k = 0;
    if (bs == 1) {
        for_each_unit(t, [&](char * p) { store_one(t->type, p, v[k++]); });
    } else {
        for_each_unit(t, [&](char * p) {
            nabla_get_type_traits(t->type)->from_float_ref(v.data() + k, p, bs);
            k += (size_t) bs;
        });
    }
}

std::vector<uint8_t> read_bytes(const nabla_tensor * t) {
    const size_t ts = nabla_type_size(t->type);
    std::vector<uint8_t> out;
    for_each_unit(t, [&](const char * p) { out.insert(out.end(), p, p + ts); });
    return out;
}

void write_bytes(nabla_tensor * t, const std::vector<uint8_t> & v) {
    const size_t ts = nabla_type_size(t->type);
    size_t k = 0;
    for_each_unit(t, [&](char * p) {
        // A short input leaves the remaining elements unchanged and never writes part of one: 10
        // bytes into 4-byte elements fill two and skip the rest.
        if (k + ts <= v.size()) {
            memcpy(p, v.data() + k, ts);
        }
        k += ts;
    });
}

// The same seed and bounds give the same values in every run. For integer types the default bounds
// truncate practically everything to 0, so pass wider ones.
void fill_random(nabla_tensor * t, uint64_t seed, float lo, float hi) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v((size_t) nabla_nelements(t));
    for (auto & x : v) {
        x = d(g);
    }
    write_f32(t, v);
}

bool gaps_untouched(const nabla_tensor * t) {
    // A tensor that is not a view serves as its own base; when dense, it has no gaps and passes.
    const nabla_tensor * base = t->view_src != nullptr ? t->view_src : t;
    const char * b0 = (const char *) base->data;
    const size_t n = nabla_nbytes(base);
    // One flag per byte of the base marks what belongs to an element, so an element may itself
    // contain the marker value.
    std::vector<bool> inside(n, false);
    const size_t ts = nabla_type_size(t->type);
    for_each_unit(t, [&](const char * p) {
        for (size_t k = 0; k < ts; ++k) {
            const size_t off = (size_t) (p - b0) + k;
            if (off < n) {
                inside[off] = true;
            }
        }
    });
    for (size_t i = 0; i < n; ++i) {
        if (!inside[i] && (uint8_t) b0[i] != k_gap_byte) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// runners
// ---------------------------------------------------------------------------------------------

namespace {

// The graph gets a context of its own, so building it takes no space from the test's pool. It
// still refers to the pool's tensors and must not outlive them.
struct graph_holder {
    nabla_context * ctx = nullptr;
    nabla_cgraph *  graph = nullptr;

    explicit graph_holder(nabla_tensor * node) {
        nabla_init_params ip = {nabla_graph_overhead() + 1024 * 1024, nullptr, true};
        ctx = nabla_init(ip);
        graph = nabla_new_graph(ctx);
        nabla_graph_expand(graph, node);
    }
    ~graph_holder() { nabla_free(ctx); }
};

} // namespace

size_t plan_work_size(nabla_tensor * node, int n_threads) {
    graph_holder g(node);
    return nabla_graph_plan(g.graph, n_threads, nullptr).work_size;
}

size_t run_graph(nabla_tensor * node, int n_threads, bool use_ref) {
    graph_holder g(node);
    nabla_cplan plan = nabla_graph_plan(g.graph, n_threads, nullptr);
    // The buffer has exactly the planned size, so an operation that asks for too little faults as
    // soon as it goes past the end. A plan of 0 bytes passes a null pointer.
    guarded_buffer work(plan.work_size);
    plan.work_data = (uint8_t *) work.data();
    plan.use_ref   = use_ref;
    const int status = nabla_graph_compute(g.graph, &plan);
    EXPECT_EQ(status, 0);
    return plan.work_size;
}

void run_direct(forward_fn fn, nabla_tensor * node, int n_threads, size_t wsize) {
    if (wsize == SIZE_MAX) {
        wsize = plan_work_size(node, n_threads);
    }
    // All thread indices share this one buffer, and later ones see what earlier ones left in it.
    guarded_buffer work(wsize);
    for (int ith = 0; ith < n_threads; ++ith) {
        nabla_compute_params p;
        p.ith        = ith;
        p.nth        = n_threads;
        p.wsize      = wsize;
        p.wdata      = work.data();
        p.threadpool = nullptr;
        p.use_ref    = false;
        fn(&p, node);
    }
}

void expect_thread_invariant(op_ctx & oc, const std::function<void(int)> & run) {
    const std::vector<uint8_t> initial = oc.save();
    // tensor records are bookkeeping (graph building names and flags them), not results
    const uint8_t * base = (const uint8_t *) oc.mem();
    // Marks the bytes of every tensor record in the pool, which the comparison below skips.
    std::vector<bool> header(initial.size(), false);
    for (nabla_tensor * t = nabla_get_first_tensor(oc.ctx()); t != nullptr; t = nabla_get_next_tensor(oc.ctx(), t)) {
        const size_t off = (size_t) ((const uint8_t *) t - base);
        for (size_t k = 0; k < sizeof(nabla_tensor) && off + k < header.size(); ++k) {
            header[off + k] = true;
        }
    }
    std::vector<uint8_t> first;
    // The single-thread run comes first because its result becomes the reference for the other
    // two.
    for (int n : {1, 3, 16}) {
        // Each run starts from the same bytes, so an operation that works in place does not build
        // on the previous result.
        oc.restore(initial);
        run(n);
        std::vector<uint8_t> now = oc.save();
        if (first.empty()) {
            first = std::move(now);
        } else {
            size_t diff = 0;
            // Stops at the first byte outside a record that differs; reaching the end means the
            // pools agree.
            while (diff < first.size() && (header[diff] || first[diff] == now[diff])) {
                ++diff;
            }
            EXPECT_EQ(diff, first.size()) << "pool differs from the 1-thread result at byte " << diff
                                          << " with " << n << " threads";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// death tests
// ---------------------------------------------------------------------------------------------

::testing::AssertionResult aborts_with(const std::function<void()> & fn, const std::string & message) {
    const abort_result r = run_expect_abort(fn);
    if (!r.aborted) {
        return ::testing::AssertionFailure() << "did not abort; stderr: " << r.err;
    }
    // The abort alone is not enough here: the report must also have the fatal form with this
    // message, whereas aborts_containing() accepts the text anywhere in the output.
    if (!is_fatal_report(r.err, message)) {
        return ::testing::AssertionFailure() << "unexpected report: " << r.err;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult aborts_containing(const std::function<void()> & fn, const std::string & text) {
    const abort_result r = run_expect_abort(fn);
    if (!r.aborted) {
        return ::testing::AssertionFailure() << "did not abort; stderr: " << r.err;
    }
    if (r.err.find(text) == std::string::npos) {
        return ::testing::AssertionFailure() << "stderr lacks \"" << text << "\": " << r.err;
    }
    return ::testing::AssertionSuccess();
}

uint32_t f32_bits(float f) {
    uint32_t u;
    // Copying the bytes keeps the exact pattern, which tells apart values that compare equal: 0.0f
    // gives 0 and -0.0f gives 0x80000000.
    memcpy(&u, &f, 4);
    return u;
}

float bits_f32(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

} // namespace tarn_test
