// The quantized tile products' front without a GPU: which products take the tiles, the activation
// precision from NABLA_CUDA_MMQ_PREC and the node's request, the tile-occupancy test of the fusion
// code, the call's plan (variant, padded rows, tile width, buffers, quantizer) and the argument
// record on tensors of the tensor library, the fusion record's checks, and the table of instance
// entries against the served types.
#include "cuda-test-support.h"
#include "fake-buft.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-front.h"
#include "mmv/cuda-mm-paths.h"

#include "base/nabla-impl.h"
#include "nabla-backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// The architectures the device code is taken to be built for. Passing this fixed list to the
// functions ending in _in, _with or _on that accept one keeps the expected values the same
// whichever architectures the running build has. The lowest entry is 750, so the 610 and 520
// devices below have no code of their own, and 1300 lies above the highest.
const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

// Builds a device entry by hand, so no driver is asked. Tests vary three things: the compute
// capability, the SM count that sets the wave size, and the opt-in shared memory. With only 1024
// bytes of the last, no tile configuration fits.
nabla_cuda_device_entry device(int cc, int nsm = 80, size_t smpbo = 99 * 1024) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.nsm = nsm;
    d.warp_size = 32;
    d.smpb = 48 * 1024;
    d.smpbo = smpbo;
    return d;
}

// Warning lines of the tensor library's log while it lives.
struct log_lines {
    // Collects warnings only, in order of arrival. The callback gets the object's own address as
    // its user pointer, so a log_lines must stay where it was constructed until it is destroyed.
    std::vector<std::string> warnings;
    static void cb(nabla_log_level level, const char * text, void * user) {
        if (level == NABLA_LOG_LEVEL_WARN) {
            ((log_lines *) user)->warnings.push_back(text);
        }
    }
    log_lines() { nabla_log_set(&log_lines::cb, this); }
    // Resets the logger to null rather than to an earlier callback, so two of these objects must
    // not overlap.
    ~log_lines() { nabla_log_set(nullptr, nullptr); }
};

using graph = tarn_test::product_graph;

// Plans a product from its destination tensor alone: the operands are read from dst->src. The
// environment precision is an argument here, so NABLA_CUDA_MMQ_PREC in the shell that runs the
// tests does not alter the plan.
nabla_cuda_mmq_front_plan plan_of(const nabla_tensor * dst, const nabla_cuda_mm_fusion_args_host * fusion = nullptr,
                                  nabla_prec env = NABLA_PREC_UNDEFINED, int cc = 890) {
    // Only an expert product has an index tensor in src[2]; a plain one passes null, which is how
    // the planner tells the two apart.
    const nabla_tensor * ids = dst->op == NABLA_OP_MUL_MAT_ID ? dst->src[2] : nullptr;
    return nabla_cuda_mmq_plan_front(dst->src[0], dst->src[1], ids, dst, fusion, device(cc), env, seven);
}

}   // namespace

TEST(CudaMmqFront, WhichProductsTakeTheTiles) {
    // An n_experts of 0 means a plain product. ne11 is the number of activation columns, which
    // matters for iq1_m: the plain product is taken at 127 columns and declined at 128, while the
    // expert product is still taken at 128.
    struct row {
        const char * name;
        nabla_type type;
        int cc;
        int64_t ne11;
        int64_t n_experts;
        size_t smpbo;
        bool expect;
    };
    // The shared memory limit is inclusive: 48 * 1024 = 49152 bytes passes and 49151 does not. The
    // three rows below 750 show that an architecture without device code still takes expert
    // products at 610 but not at 520.
    const row rows[] = {
        {"q4_K on Ada", NABLA_TYPE_Q4_K, 890, 512, 0, 99 * 1024, true},
        {"f16 is not quantized", NABLA_TYPE_F16, 890, 64, 0, 99 * 1024, false},
        {"q8_1 is an activation type", NABLA_TYPE_Q8_1, 890, 64, 0, 99 * 1024, false},
        {"q8_K is an activation type", NABLA_TYPE_Q8_K, 890, 64, 0, 99 * 1024, false},
        {"bf16", NABLA_TYPE_BF16, 890, 64, 0, 99 * 1024, false},
        {"f8_e4m3 goes through cuBLASLt", NABLA_TYPE_F8_E4M3, 890, 64, 0, 99 * 1024, false},
        {"below 48 KiB of opt-in shared memory", NABLA_TYPE_Q4_0, 890, 64, 0, 49151, false},
        {"exactly 48 KiB", NABLA_TYPE_Q4_0, 890, 64, 0, 49152, true},
        {"plain iq1_m, 128 columns", NABLA_TYPE_IQ1_M, 890, 128, 0, 99 * 1024, false},
        {"plain iq1_m, 127 columns", NABLA_TYPE_IQ1_M, 890, 127, 0, 99 * 1024, true},
        {"iq1_m experts, 128 tokens", NABLA_TYPE_IQ1_M, 890, 128, 8, 99 * 1024, true},
        {"Pascal without device code: plain", NABLA_TYPE_Q4_0, 610, 8, 0, 99 * 1024, false},
        {"Pascal without device code: experts", NABLA_TYPE_Q4_0, 610, 8, 8, 99 * 1024, true},
        {"Maxwell: never", NABLA_TYPE_Q4_0, 520, 8, 8, 99 * 1024, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nabla_cuda_mmq_rule_in(r.type, r.cc, r.ne11, r.n_experts, r.smpbo, seven), r.expect);
    }
    // a served type answers only once its instance unit is in this build
    EXPECT_TRUE(nabla_cuda_should_use_mmq_on(NABLA_TYPE_Q4_0, 890, 64, 0, 99 * 1024));
    // Compares against the entry table instead of a fixed answer, so the check holds both in a
    // build with the q4_K instance unit and in one without it.
    EXPECT_EQ(nabla_cuda_should_use_mmq_on(NABLA_TYPE_Q4_K, 890, 64, 0, 99 * 1024),
              nabla_cuda_mmq_entry_of(NABLA_TYPE_Q4_K, NABLA_PREC_Q8) != nullptr);
    // without a GPU there is no current device, and the test declines
    if (!tarn_test::cuda_driver_present()) {
        // Checked only when there is no driver, since with one the answer would depend on the GPU
        // in the machine.
        EXPECT_FALSE(nabla_cuda_should_use_mmq(NABLA_TYPE_Q4_0, 890, 64, 0));
    }
}

TEST(CudaMmqFront, PrecisionFromTheEnvironmentAndTheRequest) {
    {
        // The inner scope removes the log callback before the precision table runs, so that only
        // the parser's own warnings are counted.
        log_lines log;
        EXPECT_EQ(nabla_cuda_mmq_parse_prec(nullptr), NABLA_PREC_UNDEFINED);
        EXPECT_EQ(nabla_cuda_mmq_parse_prec("Q8"), NABLA_PREC_Q8);
        EXPECT_EQ(nabla_cuda_mmq_parse_prec("q4"), NABLA_PREC_Q4);
        // Parsing ignores case, and auto gives the same value as an unset variable. Neither of
        // them warns, unlike an unknown word, which also falls back to undefined.
        EXPECT_EQ(nabla_cuda_mmq_parse_prec("AUTO"), NABLA_PREC_UNDEFINED);
        EXPECT_TRUE(log.warnings.empty());
        EXPECT_EQ(nabla_cuda_mmq_parse_prec("fast"), NABLA_PREC_UNDEFINED);
        // Has to be an ASSERT: the next line indexes warnings[0], which would be out of bounds if
        // nothing had been logged.
        ASSERT_EQ(log.warnings.size(), 1u);
        EXPECT_EQ(log.warnings[0], "nabla_cuda_mmq_get_prec_env: Unknown value for NABLA_CUDA_MMQ_PREC: 'fast'. "
                                   "Available: 'q4', 'q8', 'auto'.\n");
        // Blanks are not trimmed, so a leading space makes this an unknown value and adds the
        // second warning.
        EXPECT_EQ(nabla_cuda_mmq_parse_prec(" q4"), NABLA_PREC_UNDEFINED);
        EXPECT_EQ(log.warnings.size(), 2u);
    }
    // requested is the node's own precision as a plain int32_t, so that a row can hold a value
    // outside the enum's accepted set. In the rows, 0 stands for a node that asks for nothing.
    struct row {
        const char * name;
        nabla_type type;
        int32_t requested;
        int cc;
        nabla_prec env;
        nabla_prec expect;
    };
    // 4-bit activations: mxfp4 and nvfp4 on a device whose own class is 12.x
    const row rows[] = {
        {"Q8 everywhere: nvfp4 on Blackwell", NABLA_TYPE_NVFP4, 0, 1200, NABLA_PREC_Q8, NABLA_PREC_Q8},
        {"Q8 wins over a Q4 request", NABLA_TYPE_MXFP4, NABLA_PREC_Q4, 1200, NABLA_PREC_Q8, NABLA_PREC_Q8},
        {"q4 for q4_K is silently Q8", NABLA_TYPE_Q4_K, 0, 1200, NABLA_PREC_Q4, NABLA_PREC_Q8},
        {"a Q4 request for q4_K is Q8", NABLA_TYPE_Q4_K, NABLA_PREC_Q4, 1200, NABLA_PREC_UNDEFINED, NABLA_PREC_Q8},
        {"q4 without fp4 tensor cores", NABLA_TYPE_NVFP4, 0, 890, NABLA_PREC_Q4, NABLA_PREC_Q8},
        {"nvfp4 defaults to Q4 on 12.0", NABLA_TYPE_NVFP4, 0, 1200, NABLA_PREC_UNDEFINED, NABLA_PREC_Q4},
        {"mxfp4 defaults to Q4 on 12.0", NABLA_TYPE_MXFP4, 0, 1200, NABLA_PREC_UNDEFINED, NABLA_PREC_Q4},
        {"nvfp4 defaults to Q4 on 12.1", NABLA_TYPE_NVFP4, 0, 1210, NABLA_PREC_UNDEFINED, NABLA_PREC_Q4},
        {"mxfp4 defaults to Q4 on 12.1", NABLA_TYPE_MXFP4, 0, 1210, NABLA_PREC_UNDEFINED, NABLA_PREC_Q4},
        {"a Q4 request for mxfp4 on Blackwell", NABLA_TYPE_MXFP4, NABLA_PREC_Q4, 1200, NABLA_PREC_UNDEFINED,
         NABLA_PREC_Q4},
        // 13.x runs code of an older architecture, which has no 4-bit bodies
        {"nvfp4 on 13.0 is Q8", NABLA_TYPE_NVFP4, 0, 1300, NABLA_PREC_UNDEFINED, NABLA_PREC_Q8},
        {"mxfp4 on 13.0 is Q8", NABLA_TYPE_MXFP4, 0, 1300, NABLA_PREC_UNDEFINED, NABLA_PREC_Q8},
        {"q4 on 13.0 is Q8", NABLA_TYPE_NVFP4, NABLA_PREC_Q4, 1300, NABLA_PREC_Q4, NABLA_PREC_Q8},
        {"nvfp4 on 8.9 is Q8", NABLA_TYPE_NVFP4, 0, 890, NABLA_PREC_UNDEFINED, NABLA_PREC_Q8},
        {"mxfp4 on 8.9 is Q8", NABLA_TYPE_MXFP4, NABLA_PREC_Q4, 890, NABLA_PREC_UNDEFINED, NABLA_PREC_Q8},
        {"q8 on 12.0", NABLA_TYPE_MXFP4, 0, 1200, NABLA_PREC_Q8, NABLA_PREC_Q8},
        {"a Q8 request for fp4 weights", NABLA_TYPE_MXFP4, NABLA_PREC_Q8, 1200, NABLA_PREC_UNDEFINED, NABLA_PREC_Q8},
        {"Hopper has no fp4 tiles", NABLA_TYPE_MXFP4, 0, 900, NABLA_PREC_UNDEFINED, NABLA_PREC_Q8},
        {"q8 is not checked against a bad request", NABLA_TYPE_Q4_0, 10, 890, NABLA_PREC_Q8, NABLA_PREC_Q8},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nabla_cuda_mmq_resolve_prec_with(r.type, r.requested, r.cc, r.env, seven), r.expect);
    }
    // The same request of 10 passed in the last row because an environment value of Q8 decides
    // before the request is looked at. With the environment undefined, the request is checked and
    // is fatal.
    expect_fatal([] { nabla_cuda_mmq_resolve_prec_with(NABLA_TYPE_Q4_0, 10, 890, NABLA_PREC_UNDEFINED, seven); },
                 assert_text("prec == NABLA_PREC_UNDEFINED || prec == NABLA_PREC_Q8 || prec == NABLA_PREC_Q4"));
}

TEST(CudaMmqFront, WaveEfficiency) {
    // With 100 SMs a full wave holds 100 tiles, so the tile counts below read directly as
    // percentages of a wave.
    const nabla_cuda_device_entry dev = device(890, 100);
    const int J =
        nabla_cuda_mmq_get_j_best_in(NABLA_TYPE_Q4_0, 8, false, 890, dev.smpbo, NABLA_PREC_Q8, nullptr, seven);
    // J is used to look up a configuration on the next line, so the test stops here if no width
    // was found.
    ASSERT_GT(J, 0);
    // Half of the configuration's tile height. The value is derived, not written as a number, so
    // the tile counts below stay right if the tile sizes are retuned.
    const int h = mmq_get_config_in(NABLA_TYPE_Q4_0, J, false, 890, NABLA_PREC_Q8, seven).mmq_y / 2;
    auto efficient = [&](int64_t nbatch) {
        // one column tile and one half-height row tile per matrix: nbatch tiles
        return nabla_cuda_mmq_wave_efficient_on(NABLA_TYPE_Q4_0, 0, h, 8, nbatch, dev, NABLA_PREC_UNDEFINED, seven);
    };
    // Occupancy is the tile count over the slots of all waves started. 120 tiles need two waves of
    // 100, so only 120 / 200 = 60 % is used, while 190 tiles fill 95 %. The pair 90 and 89 pins
    // the threshold: 90 % is accepted and 89 % is not.
    EXPECT_FALSE(efficient(120));   // 120 of 200 slots
    EXPECT_TRUE(efficient(190));    // 190 of 200
    EXPECT_TRUE(efficient(90));     // 90 of 100
    EXPECT_FALSE(efficient(89));
    // twice the rows: two tiles per matrix
    EXPECT_TRUE(nabla_cuda_mmq_wave_efficient_on(NABLA_TYPE_Q4_0, 0, 2 * h, 8, 95, dev, NABLA_PREC_UNDEFINED, seven));
    // no configuration fits: false
    EXPECT_FALSE(nabla_cuda_mmq_wave_efficient_on(NABLA_TYPE_Q4_0, 0, h, 8, 190, device(890, 100, 1024),
                                                  NABLA_PREC_UNDEFINED, seven));
}

TEST(CudaMmqFront, PlanAndRecordOfAPlainProduct) {
    graph g;
    // 4096 rows select the regular variant and 4100 rows the fallback, with everything else equal,
    // so the two plans differ only through the row count.
    const nabla_tensor * even = g.product(NABLA_TYPE_Q4_0, 4000, 4096, 40);
    const nabla_tensor * odd = g.product(NABLA_TYPE_Q4_0, 4000, 4100, 40);
    const nabla_cuda_mmq_front_plan pe = plan_of(even);
    const nabla_cuda_mmq_front_plan po = plan_of(odd);
    EXPECT_FALSE(pe.fallback);
    EXPECT_TRUE(po.fallback);
    EXPECT_EQ(pe.J_best,
              nabla_cuda_mmq_get_j_best_in(NABLA_TYPE_Q4_0, 40, false, 890, 99 * 1024, NABLA_PREC_Q8, nullptr, seven));
    EXPECT_EQ(po.J_best,
              nabla_cuda_mmq_get_j_best_in(NABLA_TYPE_Q4_0, 40, true, 890, 99 * 1024, NABLA_PREC_Q8, nullptr, seven));
    // The 4000 activation values per column are padded up to 4096. The quantized buffer and its
    // strides are computed from this padded length, not from 4000.
    EXPECT_EQ(pe.ne10_padded, 4096);
    EXPECT_EQ(pe.prec, NABLA_PREC_Q8);
    EXPECT_EQ(pe.quantizer, nabla_cuda_mmq_quantizer::q8_1);
    // Column tiles are counted by rounding up, so a last tile that is only partly filled still
    // counts.
    EXPECT_EQ(pe.ntj, (40 + pe.J_best - 1) / pe.J_best);
    // The padding behind the activations must be whole 4-byte ints for each of the nthreads
    // threads, and at least one 144-byte block for each of the J_best columns of a tile.
    EXPECT_EQ(pe.pad_y % (4 * (size_t) pe.nthreads), 0u);
    EXPECT_GE(pe.pad_y, (size_t) pe.J_best * 144);
    // At 8 bits, 128 values take 144 bytes: 40 * 4096 / 128 = 1280 blocks, or 184320 bytes, with
    // the padding added on top.
    EXPECT_EQ(pe.y_bytes, (size_t) 40 * 4096 * 144 / 128 + pe.pad_y);
    EXPECT_EQ(pe.y_scales_floats, 0u);

    // The pointers are made-up addresses that serve only as recognisable values. The record must
    // take y from the quantized buffer passed here and not from the data of src1, while x and dst
    // come from the tensors.
    const nabla_cuda_mmq_args a = nabla_cuda_mmq_fill_args(pe, even->src[0], even->src[1], nullptr, even, {},
                                                           (const void *) 0x500000, nullptr, nullptr, nullptr);
    EXPECT_EQ(a.x, (const char *) 0x100000);
    EXPECT_EQ(a.type_x, NABLA_TYPE_Q4_0);
    EXPECT_EQ(a.y, (const int *) 0x500000);
    EXPECT_EQ(a.dst, (float *) 0x300000);
    EXPECT_EQ(a.ids_dst, nullptr);
    EXPECT_EQ(a.ncols_x, 4000);
    EXPECT_EQ(a.nrows_x, 4096);
    EXPECT_EQ(a.ncols_dst, 40);
    // The weight stride is counted in blocks of 32 values, so 4000 / 32 = 125, and it uses the
    // real row length because weights are not padded the way activations are.
    EXPECT_EQ(a.stride_row_x, 4000 / 32);
    EXPECT_EQ(a.ncols_y, 40);
    EXPECT_EQ(a.stride_col_dst, 4096);
    EXPECT_EQ(a.nchannels_x, 1);
    EXPECT_EQ(a.nchannels_y, 1);
    // Counted in 4-byte ints: 184320 bytes / 4 = 46080. The trailing padding is not part of the
    // stride.
    EXPECT_EQ(a.stride_channel_y, 40 * 4096 * 144 / 512);   // from the padded row
    EXPECT_EQ(a.stride_sample_y, a.stride_channel_y);
    EXPECT_EQ(a.ntj, pe.ntj);
    EXPECT_EQ(a.J_best, pe.J_best);
    EXPECT_EQ(a.fusion.gate, nullptr);

    // nothing fits: fatal
    expect_fatal(
        [&] {
            // A device with 1024 bytes of opt-in shared memory leaves no usable tile width, and
            // the planner stops instead of returning a plan with a width of zero.
            nabla_cuda_mmq_plan_front(even->src[0], even->src[1], nullptr, even, nullptr, device(890, 80, 1024),
                                      NABLA_PREC_UNDEFINED, seven);
        },
        assert_text("J_best > 0"));
}

TEST(CudaMmqFront, PlanOfAnExpertProduct) {
    graph g;
    // 6 tokens of 8 slots over 64 experts: the width is chosen for ceil(48 / 64) = 1 column
    const nabla_tensor * wide = g.experts(NABLA_TYPE_Q4_0, 256, 128, 64, 8, 6, 8);
    const nabla_cuda_mmq_front_plan pw = plan_of(wide);
    EXPECT_EQ(pw.n_for_width, 1);
    EXPECT_EQ(pw.J_best,
              nabla_cuda_mmq_get_j_best_in(NABLA_TYPE_Q4_0, 1, false, 890, 99 * 1024, NABLA_PREC_Q8, nullptr, seven));
    // An upper bound that holds for any routing of the 48 columns: ceil(48 / J_best) tiles if they
    // were packed tightly, plus at most one partly filled tile for each of the 64 experts.
    EXPECT_EQ(pw.ntiles, (48 + pw.J_best - 1) / pw.J_best + 64);
    EXPECT_EQ(pw.ntj, pw.ntiles);
    EXPECT_EQ(pw.ncols_y, 48);
    EXPECT_EQ(pw.ids_src1_entries, 48);
    // The J_best - 1 extra entries let a full tile of ids be read from any start: beginning at the
    // last real entry, 47, it ends at 47 + J_best - 1, which is still inside the array.
    EXPECT_EQ(pw.ids_dst_entries, 48 + pw.J_best - 1);
    EXPECT_FALSE(pw.broadcast);
    EXPECT_EQ(pw.quantizer, nabla_cuda_mmq_quantizer::q8_1);
    EXPECT_EQ(pw.sis1, 8);

    // one activation row per token shared by 8 slots: the broadcast quantizer
    const nabla_tensor * shared = g.experts(NABLA_TYPE_Q4_0, 256, 128, 64, 8, 6, 1);
    const nabla_cuda_mmq_front_plan ps = plan_of(shared);
    EXPECT_TRUE(ps.broadcast);
    EXPECT_EQ(ps.quantizer, nabla_cuda_mmq_quantizer::q8_1_bcast);
    // with a single slot the row is gathered as usual
    const nabla_tensor * single = g.experts(NABLA_TYPE_Q4_0, 256, 128, 64, 1, 6, 1);
    EXPECT_FALSE(plan_of(single).broadcast);
    EXPECT_EQ(plan_of(single).quantizer, nabla_cuda_mmq_quantizer::q8_1);
    // fp4 weights on Blackwell at 4 bits: the fp4 forms and, for nvfp4, one scale per column
    const nabla_tensor * fp4 = g.experts(NABLA_TYPE_NVFP4, 256, 128, 64, 8, 6, 1);
    const nabla_cuda_mmq_front_plan pf = plan_of(fp4, nullptr, NABLA_PREC_UNDEFINED, 1200);
    EXPECT_EQ(pf.prec, NABLA_PREC_Q4);
    EXPECT_EQ(pf.quantizer, nabla_cuda_mmq_quantizer::fp4_bcast);
    EXPECT_EQ(pf.y_scales_floats, 48u);
    // The 256 values are padded to 512, and at 4 bits 256 values take 144 bytes: 48 * 512 / 256 *
    // 144 = 13824 bytes, half of the 8-bit size checked below. The buffer holds all 48 slot
    // columns although the source has only 6 rows.
    EXPECT_EQ(pf.y_bytes, (size_t) 48 * 512 * 144 / 256 + pf.pad_y);
    // the same on a 13.0 device: the 8-bit forms
    const nabla_cuda_mmq_front_plan p13 = plan_of(fp4, nullptr, NABLA_PREC_UNDEFINED, 1300);
    EXPECT_EQ(p13.prec, NABLA_PREC_Q8);
    EXPECT_EQ(p13.quantizer, nabla_cuda_mmq_quantizer::q8_1_bcast);
    EXPECT_EQ(p13.y_scales_floats, 0u);
    EXPECT_EQ(p13.y_bytes, (size_t) 48 * 512 * 144 / 128 + p13.pad_y);

    // In an expert product the 64 experts become the weight channels, while the activations form
    // one run of 48 columns in a single channel. The ids and tile specs tie the two together, so
    // those pointers must reach the record unchanged.
    const nabla_cuda_mmq_args a =
        nabla_cuda_mmq_fill_args(pw, wide->src[0], wide->src[1], wide->src[2], wide, {}, (const void *) 0x500000,
                                 (const int32_t *) 0x600000, (const nabla_cuda_mm_id_tile_spec *) 0x700000, nullptr);
    EXPECT_EQ(a.ncols_dst, 48);
    EXPECT_EQ(a.ncols_y, 48);
    EXPECT_EQ(a.nchannels_x, 64);
    EXPECT_EQ(a.nchannels_y, 1);
    EXPECT_EQ(a.nsamples_y, 1);
    EXPECT_EQ(a.ids_dst, (const int32_t *) 0x600000);
    EXPECT_EQ(a.tile_specs, (const nabla_cuda_mm_id_tile_spec *) 0x700000);
    // Here ntj is the bound on the number of tile specs, not a column count divided by the tile
    // width as in a plain product.
    EXPECT_EQ(a.ntj, pw.ntiles);
}

TEST(CudaMmqFront, FusionRecordChecks) {
    graph g;
    // The weights are q4_K on purpose: a scale is accepted for nvfp4 weights only, so the valid
    // one-element f32 scale below fails on the weight type alone.
    nabla_tensor * dst = g.product(NABLA_TYPE_Q4_K, 256, 128, 16);
    nabla_tensor * src0 = dst->src[0];
    nabla_tensor * scale = tarn_test::fake_data(nabla_new_tensor_1d(g.ctx.get(), NABLA_TYPE_F32, 1), 0x800000);
    const std::string scale_text = assert_text(
        "!scale || (src0->type == NABLA_TYPE_NVFP4 && scale->type == NABLA_TYPE_F32 && nabla_is_contiguous(scale) && "
        "nabla_nelements(scale) == (ids ? src0->ne[2] : 1))");
    nabla_cuda_mm_fusion_args_host scaled;
    scaled.x_scale = scale;
    expect_fatal([&] { nabla_cuda_mmq_fusion_of(&scaled, src0, nullptr); }, scale_text);

    // With nvfp4 weights the same record passes, and the device record receives the scale's data
    // address.
    nabla_tensor * nv = tarn_test::fake_data(nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_NVFP4, 256, 128), 0x900000);
    const nabla_cuda_mm_fusion_args_device d = nabla_cuda_mmq_fusion_of(&scaled, nv, nullptr);
    EXPECT_EQ(d.x_scale, (const float *) 0x800000);
    EXPECT_EQ(d.gate, nullptr);

    // Starts from the record that has just passed, so the added bias is the only thing that can be
    // rejected.
    nabla_cuda_mm_fusion_args_host biased = scaled;
    biased.x_bias = scale;
    expect_fatal([&] { nabla_cuda_mmq_fusion_of(&biased, nv, nullptr); },
                 assert_text("!fusion->x_bias && !fusion->gate_bias"));
    // Without a gate the record must carry an x_scale; an empty record is refused instead of being
    // treated as no fusion.
    nabla_cuda_mm_fusion_args_host empty;
    expect_fatal([&] { nabla_cuda_mmq_fusion_of(&empty, nv, nullptr); },
                 assert_text("!fusion->gate_scale && fusion->x_scale"));

    // a gate of the weights' type and layout passes; its own entry decides whether it has the instance
    nabla_tensor * gate = tarn_test::fake_data(nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_Q4_K, 256, 128), 0xA00000);
    nabla_cuda_mm_fusion_args_host gated;
    gated.gate = gate;
    gated.glu_op = NABLA_GLU_OP_SWIGLU;
    const nabla_cuda_mm_fusion_args_device dg = nabla_cuda_mmq_fusion_of(&gated, src0, nullptr);
    EXPECT_EQ(dg.gate, (const void *) 0xA00000);
    EXPECT_EQ(dg.glu_op, (int32_t) NABLA_GLU_OP_SWIGLU);
    EXPECT_EQ(dg.x_scale, nullptr);
    // Same type as the weights but 64 rows instead of 128, so the shape comparison is what fails.
    nabla_tensor * other = tarn_test::fake_data(nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_Q4_K, 256, 64), 0xB00000);
    gated.gate = other;
    expect_fatal([&] { nabla_cuda_mmq_fusion_of(&gated, src0, nullptr); },
                 assert_text("gate->type == src0->type && nabla_are_same_shape(gate, src0) && "
                             "nabla_are_same_stride(gate, src0)"));
    // the plan makes the same checks and takes the record's precision
    expect_fatal([&] { plan_of(dst, &scaled); }, scale_text);
    nabla_cuda_mm_fusion_args_host bad_prec = gated;
    // The copy was made after gated.gate had been pointed at the 64-row tensor. The matching gate
    // has to be put back, or the plan would stop at the gate check and never show the precision
    // one.
    bad_prec.gate = gate;
    bad_prec.prec_src1 = 10;
    expect_fatal([&] { plan_of(dst, &bad_prec); },
                 assert_text("prec == NABLA_PREC_UNDEFINED || prec == NABLA_PREC_Q8 || prec == NABLA_PREC_Q4"));
}

TEST(CudaMmqFront, OperandChecks) {
    graph g;
    nabla_tensor * dst = g.product(NABLA_TYPE_Q4_0, 256, 128, 16);
    // A shallow copy of the tensor, so changing its type leaves the graph's own operand intact for
    // the next case.
    nabla_tensor f16_acts = *dst->src[1];
    f16_acts.type = NABLA_TYPE_F16;
    expect_fatal(
        [&] {
            nabla_cuda_mmq_plan_front(dst->src[0], &f16_acts, nullptr, dst, nullptr, device(890), NABLA_PREC_UNDEFINED,
                                      seven);
        },
        assert_text("src1->type == NABLA_TYPE_F32"));
    nabla_tensor strided = *dst->src[1];
    // An f32 element is 4 bytes, so a stride of 8 means the values are not packed, which the
    // planner refuses.
    strided.nb[0] = 8;
    expect_fatal(
        [&] {
            nabla_cuda_mmq_plan_front(dst->src[0], &strided, nullptr, dst, nullptr, device(890), NABLA_PREC_UNDEFINED,
                                      seven);
        },
        assert_text("nb10 == ts_src1"));
    nabla_tensor * e = g.experts(NABLA_TYPE_Q4_0, 256, 128, 8, 2, 4, 2);
    nabla_tensor few_slots = *e;
    // The product was built with 2 slots per token. Shrinking ne[1] on a copy of the destination
    // makes it disagree with the ids, which the copy still reaches through its src pointers.
    few_slots.ne[1] = 1;
    expect_fatal([&] { plan_of(&few_slots); }, assert_text("ne1 == n_expert_used"));
}

TEST(CudaMmqFront, EntryTableCoversServedTypesOnly) {
    int with_entry = 0;
    for (int t = 0; t < NABLA_TYPE_COUNT; ++t) {
        const nabla_type type = (nabla_type) t;
        // Some type numbers may have no name, and a null must not be passed to the trace.
        SCOPED_TRACE(nabla_type_name(type) ? nabla_type_name(type) : "?");
        for (nabla_prec p : {NABLA_PREC_Q8, NABLA_PREC_Q4}) {
            const nabla_cuda_mmq_entry_fn fn = nabla_cuda_mmq_entry_of(type, p);
            if (fn == nullptr) {
                continue;
            }
            // This holds in one direction only: an entry implies a served type, but a served type
            // may have no entry in this build.
            EXPECT_TRUE(nabla_cuda_mmq_type_served(type));
            // Counts pairs of type and precision, so a type that answers at both precisions adds
            // two.
            ++with_entry;
        }
        if (!nabla_cuda_mmq_type_served(type)) {
            EXPECT_FALSE(nabla_cuda_should_use_mmq_on(type, 890, 16, 0, 99 * 1024));
        }
        // what the applicability test takes, the type switch can hand on
        if (nabla_cuda_should_use_mmq_on(type, 890, 16, 0, 99 * 1024)) {
            // Uses the precision that the front would resolve for an 8.9 device. If this failed, a
            // product could be accepted for the tiles and then find no entry to run.
            EXPECT_NE(nabla_cuda_mmq_entry_of(
                          type, nabla_cuda_mmq_resolve_prec_with(type, 0, 890, NABLA_PREC_UNDEFINED, seven)),
                      nullptr);
        }
    }
    EXPECT_GE(with_entry, 1);
    EXPECT_NE(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q4_0, NABLA_PREC_Q8), nullptr);
    // a 4-bit request for a type with 8-bit instances only takes those
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q4_0, NABLA_PREC_Q4),
              nabla_cuda_mmq_entry_of(NABLA_TYPE_Q4_0, NABLA_PREC_Q8));
    int served = 0;
    for (int t = 0; t < NABLA_TYPE_COUNT; ++t) {
        served += nabla_cuda_mmq_type_served((nabla_type) t) ? 1 : 0;
    }
    // A fixed count of the served types, independent of which instance units are built. It has to
    // be changed together with the served list.
    EXPECT_EQ(served, 26);
    nabla_cuda_mmq_args args;
    // f16 is not a served type, so the switch must stop before it uses the null argument passed to
    // it.
    args.type_x = NABLA_TYPE_F16;
    nabla_backend_cuda_context ctx(0);
    expect_fatal([&] { nabla_cuda_mmq_type_switch(ctx, args, nullptr, NABLA_PREC_Q8); }, "fatal error");
}

TEST(CudaMmqFront, PaddedWeightsInAComputeBufferAreCleared) {
    tarn_test::fake_buft_config c;
    // The buffer type asks for 64 bytes beyond the tensor's own data; that tail is what the
    // function under test has to report.
    c.extra_alloc = 64;
    tarn_test::fake_buft buft{c};
    nabla_backend_buffer_t buffer = nabla_backend_buft_alloc_buffer(buft.get(), 1 << 16);
    graph g;
    nabla_tensor * w = nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_Q4_0, 256, 8);
    ASSERT_EQ(nabla_backend_tensor_alloc(buffer, w, nabla_backend_buffer_get_base(buffer)), NABLA_STATUS_SUCCESS);
    void * at;
    size_t n;
    nabla_backend_buffer_set_usage(buffer, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    nabla_cuda_mmq_tail_to_clear(w, &at, &n);
    EXPECT_EQ(n, 0u);   // weights are never overwritten by other tensors
    // The same tensor in the same place now reports its tail, so the buffer's usage alone decides.
    // Memory in a compute buffer can have held another tensor before, and the tail may still
    // contain its bytes.
    nabla_backend_buffer_set_usage(buffer, NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
    nabla_cuda_mmq_tail_to_clear(w, &at, &n);
    EXPECT_EQ(n, 64u);
    // The range starts right after the tensor's last data byte, so clearing it leaves the weights
    // untouched.
    EXPECT_EQ(at, (char *) w->data + nabla_nbytes(w));
    // The view covers the first 4 of 8 rows, so the bytes after its end are row 4 of the parent
    // and not padding. Clearing them would destroy weights, which is why a view is refused.
    nabla_tensor * v = nabla_view_2d(g.ctx.get(), w, 256, 4, w->nb[1], 0);
    v->buffer = buffer;
    v->data = w->data;
    expect_fatal([&] { nabla_cuda_mmq_tail_to_clear(v, &at, &n); }, assert_text("!t->view_src"));
    nabla_backend_buffer_free(buffer);
}
