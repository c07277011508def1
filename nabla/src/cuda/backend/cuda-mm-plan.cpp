/*
 * Plans the kernel launches of a MUL_MAT or MUL_MAT_ID node by running the path selectors and the
 * families' plan functions, appending one record per kernel to an output vector. The expert-gather
 * path plans a gather, then one ordinary product per expert, then a scatter. The path tests are
 * plain function pointers, so the device reaches them through a thread-local that the public
 * functions set first. The support query runs the same planning on copies of the node's records,
 * turns fatal checks into exceptions and compares each launch with the device limits.
 */
#include "cuda-mm-plan.h"

#include "base/nabla-impl.h"
#include "core/cuda-arch.h"
#include "mmf/cuda-cublas-plan.h"
#include "mmf/cuda-fp8.h"
#include "mmf/cuda-mmf-plan.h"
#include "mmq/cuda-mmq-few.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmv/cuda-mm-paths.h"
#include "mmv/cuda-mmvf-plan.h"
#include "mmv/cuda-mmvq-entry.h"
#include "ops/rows/cuda-getrows-plan.h"

#include <cstdint>
#include <exception>

namespace {

// Addresses the planners copy into their records and never read: the tensors carry no data.
int32_t no_data[16];

// The device the path tests answer for.
thread_local nabla_cuda_device_entry asked;

// The lambdas capture nothing, so that they convert to the table's function pointers, and read
// `asked` at the time of the call. One static table can thus serve every thread, each getting
// answers for the device it stored last. `asked` has to be set before a test is called, or a
// default entry answers.
const nabla_cuda_mm_family_tests & tests_of_asked() {
    static const nabla_cuda_mm_family_tests tests = {
        [](const nabla_tensor * src0, int cc, int warp_size, int64_t ncols) {
            return nabla_cuda_mmvf_path_choice(src0, cc, warp_size, ncols, asked.nsm, nabla_cuda_compiled_archs(),
                                               nabla_cuda_should_use_mmf);
        },
        nabla_cuda_should_use_mmf,
        [](const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids, int) {
            return nabla_cuda_should_use_mmq_few_on(src0, src1, ids, asked, nabla_cuda_compiled_archs());
        },
        nabla_cuda_should_use_mmvq,
        get_mmvq_mmid_max_batch,
        [](nabla_type type, int cc, int64_t ne11, int64_t n_experts) {
            return nabla_cuda_should_use_mmq_on(type, cc, ne11, n_experts, asked.smpbo);
        },
    };
    return tests;
}

// Goes through NABLA_ABORT, so the thread's abort hook sees it like a check inside a planner.
[[noreturn]] void stop(const char * what) { NABLA_ABORT("%s", what); }

void add(std::vector<nabla_cuda_mm_launch> & out, dim3 grid, dim3 block, size_t shared) {
    out.push_back({grid, block, shared});
}

void add(std::vector<nabla_cuda_mm_launch> & out, uint3 grid, uint3 block, size_t shared) {
    out.push_back({dim3(grid.x, grid.y, grid.z), dim3(block.x, block.y, block.z), shared});
}

void plan_mmvf(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids, const nabla_tensor * dst,
               const nabla_cuda_device_entry & dev, std::vector<nabla_cuda_mm_launch> & out) {
    // The entry planner takes the compute capability as a callable; answering with dev.cc plans
    // for the device asked about, not for the current one.
    const nabla_cuda_mmvf_entry_plan p = nabla_cuda_mmvf_plan_entry(
        src0, src1, ids, dst, nullptr, [&] { return dev.cc; }, nabla_cuda_compiled_archs());
    nabla_cuda_mmvf_args args = p.args;
    const nabla_cuda_mmvf_member m = nabla_cuda_mmvf_switch_choice(args);
    // The chosen member's nblocks_z must be in args before the next call, because the launch
    // planner receives it only through args.
    args.nblocks_z = m.nblocks_z;
    const nabla_cuda_mmvf_launch_plan l =
        nabla_cuda_mmvf_plan_launch(args, p.pair, m.ncols_dst, m.multi_token_ids, dev.warp_size);
    if (!nabla_cuda_mmvf_variant_exists(l.variant)) {
        stop("float matrix-vector: no compiled variant");
    }
    add(out, l.grid, l.block, l.nbytes_shared);
}

void plan_mmvq(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids, const nabla_tensor * dst,
               const nabla_cuda_device_entry & dev, std::vector<nabla_cuda_mm_launch> & out) {
    const nabla_cuda_mmvq_entry_plan p = nabla_cuda_mmvq_plan_entry(src0, src1, ids, dst, nullptr, dev.cc);
    const nabla_cuda_mmvq_launch_plan l = nabla_cuda_mmvq_plan_launch(p.request, dev, nabla_cuda_compiled_archs());
    add(out, l.grid, l.block, 0);
}

void plan_mmq_few(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids,
                  const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                  std::vector<nabla_cuda_mm_launch> & out) {
    const nabla_cuda_mmq_few_entry_plan p = nabla_cuda_mmq_few_plan_entry(src0, src1, ids, dst);
    const nabla_cuda_mmq_few_instance inst =
        nabla_cuda_mmq_few_choose(src0->type, p.ncg, ids != nullptr, src0->ne[1], dev.nsm);
    if (nabla_cuda_mmq_few_launcher(inst) == nullptr) {
        stop("few-column tiles: no launcher");
    }
    // The real split of tiles depends on ids that cannot be read while planning, so the expert
    // form passes the entry plan's max_tiles; the plain form passes 0.
    const nabla_cuda_mmq_few_launch_plan l =
        nabla_cuda_mmq_few_plan_launch(inst, src0, src1, dst, no_data, no_data, ids ? p.max_tiles : 0, dev.warp_size);
    add(out, l.grid, l.block, l.nbytes_shared);
}

void plan_mmq(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids, const nabla_tensor * dst,
              const nabla_cuda_device_entry & dev, std::vector<nabla_cuda_mm_launch> & out) {
    const nabla_cuda_mmq_front_plan p = nabla_cuda_mmq_plan_front(src0, src1, ids, dst, nullptr, dev,
                                                                  NABLA_PREC_UNDEFINED, nabla_cuda_compiled_archs());
    const nabla_cuda_mmq_args args =
        nabla_cuda_mmq_fill_args(p, src0, src1, ids, dst, nabla_cuda_mm_fusion_args_device{}, no_data, no_data,
                                 (const nabla_cuda_mm_id_tile_spec *) no_data, (const float *) no_data);
    if (nabla_cuda_mmq_entry_of(src0->type, p.prec) == nullptr) {
        stop("quantized tiles: no entry for the type");
    }
    const nabla_cuda_mmq_launch_key key = nabla_cuda_mmq_select(src0->type, p.prec, args);
    const nabla_cuda_mmq_launch_plan l =
        nabla_cuda_mmq_plan_launch(src0->type, (int) nabla_blck_size(src0->type), key.J, key.fallback, args, dev,
                                   nabla_cuda_compiled_archs(), key.prec);
    add(out, l.grid, l.block, l.nbytes_shared);
    // The fixup is a second kernel with its own grid and block and no dynamic shared memory; both
    // launches have to fit for the node to be accepted.
    if (l.fixup) {
        add(out, l.fixup_grid, l.fixup_block, 0);
    }
}

void plan_mmf(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * ids, const nabla_tensor * dst,
              const nabla_cuda_device_entry & dev, std::vector<nabla_cuda_mm_launch> & out) {
    nabla_cuda_mmf_require_rows(dev.cc);
    nabla_cuda_mmf_plan p = nabla_cuda_mmf_plan_product(src0, src1, ids, dst, nullptr);
    const nabla_cuda_mmf_cases * cases = nabla_cuda_mmf_cases_of(src0->type);
    // Expert products plan with the largest column count, plain ones with their own. by_cols
    // counts from zero, so cols = 1 reads by_cols[0], and the range tests must stay ahead of that
    // access.
    const int64_t cols = ids ? NABLA_CUDA_MMF_MAX_COLS : p.args.ncols_dst;
    if (cases == nullptr || cols < 1 || cols > NABLA_CUDA_MMF_MAX_COLS || cases->by_cols[cols - 1] == nullptr) {
        stop("float tensor cores: fatal error");
    }
    // Declared outside the branch because p.args keeps a pointer to it, which the two planners
    // below still receive.
    nabla_cuda_mmf_ids_data ids_data;
    if (ids) {
        ids_data = {no_data,       no_data, (const nabla_cuda_mm_id_tile_spec *) no_data, (int32_t) src0->ne[2],
                    p.n_tiles_max, p.sis1};
        p.args.ids_data = &ids_data;
    }
    const nabla_cuda_mmf_case_plan c = nabla_cuda_mmf_plan_case(p.args, NABLA_CUDA_MMF_ROWS_BUILT, (int) cols, dev);
    const nabla_cuda_mmf_launch_plan l =
        nabla_cuda_mmf_plan_launch(c.block_nums, (int) p.args.nchannels_dst, p.args.ids_data);
    if (l.launch) {
        add(out, l.grid, c.block_dims, (size_t) c.nbytes_shared);
    }
}

void plan_gemm(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst, nabla_type instance,
               const nabla_cuda_device_entry & dev, std::vector<nabla_cuda_mm_launch> & out) {
    const nabla_cuda_cublas_gemm_plan g = nabla_cuda_plan_cublas_gemm(src0, src1, dst, instance, dev.cc);
    if (g.form == nabla_cuda_cublas_form::pointer_array) {
        add(out, g.ptrs_grid, g.ptrs_block, 0);
    }
}

void plan_cublas(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                 const nabla_cuda_device_entry & dev, std::vector<nabla_cuda_mm_launch> & out) {
    const nabla_type instance = nabla_cuda_cublas_instance(src0, src1, dst, dev, nullptr);
    // Only an F32 instance may be cut into row blocks. An empty list means the product is planned
    // whole; otherwise each block is a product with its own src0 and dst against the same src1.
    const std::vector<nabla_cuda_cublas_row_block> blocks = instance == NABLA_TYPE_F32
                                                                ? nabla_cuda_cublas_row_blocks(src0, dst, instance)
                                                                : std::vector<nabla_cuda_cublas_row_block>{};
    if (blocks.empty()) {
        plan_gemm(src0, src1, dst, instance, dev, out);
    }
    for (const nabla_cuda_cublas_row_block & b : blocks) {
        plan_gemm(&b.src0, src1, &b.dst, instance, dev, out);
    }
}

void plan_mul_mat(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                  const nabla_cuda_device_entry & dev, std::vector<nabla_cuda_mm_launch> & out) {
    // Mirrors the switch in nabla_cuda_mul_mat: a path added there needs its planner here, or the
    // launches reported differ from those made.
    switch (nabla_cuda_mul_mat_path(src0, src1, dst, dev, tests_of_asked())) {
        case nabla_cuda_mm_path::mmvf: plan_mmvf(src0, src1, nullptr, dst, dev, out); return;
        case nabla_cuda_mm_path::mmvf_swapped: {
            // The operands change places: src1 becomes the matrix and the single row of src0 the
            // vector, so the result is described as one column of src1->ne[1] values.
            const nabla_tensor d = nabla_cuda_mm_swapped_dst(dst, src1->ne[1]);
            plan_mmvf(src1, src0, nullptr, &d, dev, out);
            return;
        }
        case nabla_cuda_mm_path::mmf: plan_mmf(src0, src1, nullptr, dst, dev, out); return;
        case nabla_cuda_mm_path::mmq_few: plan_mmq_few(src0, src1, nullptr, dst, dev, out); return;
        case nabla_cuda_mm_path::mmvq: plan_mmvq(src0, src1, nullptr, dst, dev, out); return;
        case nabla_cuda_mm_path::mmq: plan_mmq(src0, src1, nullptr, dst, dev, out); return;
        case nabla_cuda_mm_path::fp8:
            // A supported FP8 product adds no record and its plan is discarded. An unsupported one
            // leaves the switch and is planned as cuBLAS.
            if (nabla_cuda_fp8_supported(src0, src1, dst, dev.cc)) {
                nabla_cuda_fp8_check(src0, src1, dst, nullptr);
                (void) nabla_cuda_plan_fp8(src0, src1, dst);
                return;
            }
            break;
        case nabla_cuda_mm_path::cublas: break;
    }
    plan_cublas(src0, src1, dst, dev, out);
}

void plan_get_rows_call(const nabla_cuda_get_rows_call & call, std::vector<nabla_cuda_mm_launch> & out) {
    const nabla_cuda_get_rows_plan p = nabla_cuda_plan_get_rows(call);
    if (p.launch) {
        out.push_back({dim3(p.grid.x, p.grid.y, p.grid.z), dim3(p.block, 1, 1), 0});
    }
}

// The expert-gather fallback: the gather, one product per expert with pairs, the scatter. The
// split of the pairs among experts is the ids' (data): planned for all pairs on one expert and for
// one pair on each.
void plan_mm_id_gather(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                       std::vector<nabla_cuda_mm_launch> & out) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    // The same conditions as the asserts in nabla_cuda_mul_mat_id: gather must be the path chosen,
    // and a matrix stride must be a whole number of row strides, since rows are addressed by
    // index.
    if (!nabla_cuda_mul_mat_id_needs_sync_on(dst, dev, tests_of_asked()) || src1->nb[2] % src1->nb[1] != 0 ||
        dst->nb[2] % dst->nb[1] != 0) {
        stop("expert gather: a fatal check of the entry");
    }
    // A pair is one token with one of its used experts: 2 used experts and 3 tokens give 6 pairs.
    // With 8 experts the splits are {6,0,0,0,0,0,0,0} and {1,1,1,1,1,1,0,0}; with 4 experts the
    // second cannot exist and only the first is planned.
    const int64_t pairs = dst->ne[1] * dst->ne[2];
    const nabla_type t = nabla_cuda_mm_id_gather_type(src0->type, dev.cc);
    plan_get_rows_call(nabla_cuda_mm_id_gather_call(src1, no_data, no_data, t, pairs), out);
    std::vector<std::vector<int32_t>> splits = {std::vector<int32_t>((size_t) src0->ne[2], 0)};
    splits[0][0] = (int32_t) pairs;
    if (pairs <= src0->ne[2]) {
        splits.push_back(std::vector<int32_t>((size_t) src0->ne[2], 0));
        for (int64_t e = 0; e < pairs; ++e) {
            splits[1][(size_t) e] = 1;
        }
    }
    for (const std::vector<int32_t> & tokens_per_expert : splits) {
        // An expert's pair count becomes the column count of its product, so the two splits may
        // take different paths through plan_mul_mat.
        for (nabla_cuda_mm_id_slice & s : nabla_cuda_mm_id_slices(dst, t, tokens_per_expert, no_data, no_data)) {
            plan_mul_mat(&s.src0, &s.src1, &s.dst, dev, out);
        }
    }
    plan_get_rows_call(nabla_cuda_mm_id_scatter_call(dst, (const float *) no_data, no_data), out);
}

void plan_mul_mat_id(const nabla_tensor * dst, const nabla_cuda_device_entry & dev,
                     std::vector<nabla_cuda_mm_launch> & out) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const nabla_tensor * ids = dst->src[2];
    if (src1->type != NABLA_TYPE_F32 || dst->type != NABLA_TYPE_F32) {
        stop("expert product: activations and result must be F32");
    }
    switch (nabla_cuda_mul_mat_id_path(dst, dev, tests_of_asked())) {
        case nabla_cuda_mm_id_path::mmq_few: plan_mmq_few(src0, src1, ids, dst, dev, out); return;
        case nabla_cuda_mm_id_path::mmvq: plan_mmvq(src0, src1, ids, dst, dev, out); return;
        case nabla_cuda_mm_id_path::mmvf: plan_mmvf(src0, src1, ids, dst, dev, out); return;
        case nabla_cuda_mm_id_path::mmq: plan_mmq(src0, src1, ids, dst, dev, out); return;
        case nabla_cuda_mm_id_path::mmf: plan_mmf(src0, src1, ids, dst, dev, out); return;
        case nabla_cuda_mm_id_path::gather: plan_mm_id_gather(dst, dev, out); return;
    }
}

struct plan_stopped : std::exception {};

// Installed as the thread's abort hook. Throwing unwinds out of whichever planner failed, back to
// the catch in nabla_cuda_mm_plans_on; the arguments go unused because only a yes or no is
// reported.
void throw_stopped(const char *, const nabla_tensor *, const nabla_tensor *, void *) { throw plan_stopped(); }

// CUDA allows 2^31-1 blocks in x, 65535 in y and z, and 1024 threads per block. A block of 32 x 4
// x 8 gives exactly 1024 and passes; a zero in any dimension is refused. The product is taken in
// 64 bits, where 65536 x 65536 does not wrap to 0.
bool launchable(const nabla_cuda_mm_launch & l, const nabla_cuda_device_entry & dev) {
    const uint64_t threads = (uint64_t) l.block.x * l.block.y * l.block.z;
    return l.grid.x >= 1 && l.grid.x <= (unsigned) INT32_MAX && l.grid.y >= 1 && l.grid.y <= 65535 && l.grid.z >= 1 &&
           l.grid.z <= 65535 && threads >= 1 && threads <= 1024 && l.shared <= dev.smpbo;
}

}   // namespace

const nabla_cuda_mm_family_tests & nabla_cuda_mm_family_tests_for(const nabla_cuda_device_entry & dev) {
    asked = dev;
    return tests_of_asked();
}

std::vector<nabla_cuda_mm_launch> nabla_cuda_mm_plan_launches(const nabla_tensor * dst,
                                                              const nabla_cuda_device_entry & dev) {
    // Set before any planner runs: the selectors are given dev, but the path tests they call also
    // read this copy.
    asked = dev;
    std::vector<nabla_cuda_mm_launch> out;
    if (dst->op == NABLA_OP_MUL_MAT_ID) {
        plan_mul_mat_id(dst, dev, out);
    } else {
        plan_mul_mat(dst->src[0], dst->src[1], dst, dev, out);
    }
    return out;
}

bool nabla_cuda_mm_plans_on(const nabla_tensor * dst, const nabla_cuda_device_entry & dev) {
    // Support is asked before the graph is allocated: the planners see records whose missing data
    // is an address of the same alignment (they test data pointers against null, never read them).
    nabla_tensor node = *dst;
    // Shallow copies let the data fields be filled without touching the graph. Sources that exist
    // are copied and relinked; the other slots keep the null pointer that came with the node.
    nabla_tensor srcs[NABLA_MAX_SRC];
    // A tensor with data keeps its address. Otherwise the address starts at 2^40, a multiple of
    // every smaller power of two, and a view adds its offset: view_offs 48 gives 2^40 + 48, which
    // is aligned to 16 bytes but not to 32, as it would be over an aligned base.
    const auto placed = [](const nabla_tensor * t) -> void * {
        return t->data != nullptr ? t->data : (char *) ((uintptr_t) 1 << 40) + (t->view_src ? t->view_offs : 0);
    };
    node.data = placed(dst);
    for (int i = 0; i < NABLA_MAX_SRC; ++i) {
        if (dst->src[i] != nullptr) {
            srcs[i] = *dst->src[i];
            srcs[i].data = placed(dst->src[i]);
            node.src[i] = &srcs[i];
        }
    }
    void * prev_data = nullptr;
    // The previous hook and its data are kept, so that a caller with a hook of its own gets it
    // back whether the planning succeeds or is stopped.
    const nabla_abort_hook prev = nabla_set_thread_abort_hook(throw_stopped, nullptr, &prev_data);
    bool fits = true;
    try {
        for (const nabla_cuda_mm_launch & l : nabla_cuda_mm_plan_launches(&node, dev)) {
            // One launch outside the limits decides the answer; a plan without launches counts as
            // a fit.
            fits = fits && launchable(l, dev);
        }
    } catch (const plan_stopped &) {
        fits = false;
    }
    nabla_set_thread_abort_hook(prev, prev_data, nullptr);
    return fits;
}
