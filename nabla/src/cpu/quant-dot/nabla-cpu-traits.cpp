// The CPU type-traits table. f16 and f8_e4m3 weights pair with f32 activations, so a product
// with those weights converts nothing when the activations are f32.
#include "nabla-cpu-traits.h"

#include "quant-dot.h"
#include "cpu/vec/vec.h"

namespace {

// Builds one row of kernels per element type at compile time and hands out pointers into that
// constant table. The constructor runs in three passes: it gives every row an empty default, then
// set writes whole rows, then set_rows and set_cols add the multi-row kernels to rows that set has
// already filled. The passes can't be swapped, because set replaces a whole row. After that
// nothing writes to the table, so threads can read it without locking.
struct traits_table {
    // The enum value is the index, so a type's row is found without a search.
    nabla_type_traits_cpu rows[NABLA_TYPE_COUNT];

    // Assigns all six fields in their declared order and clears both multi-row kernels. Calling it
    // again for a type after set_rows or set_cols would silently drop those kernels.
    constexpr void set(nabla_type t, nabla_from_float_t from, nabla_vec_dot_t dot, nabla_type dot_type, int64_t nrows) {
        rows[t] = {from, dot, dot_type, nrows, nullptr, nullptr};
    }

    // Changes one field only. The kernel must read activations in the vec_dot_type that set gave
    // this type, since a row has just one such field for all its kernels.
    constexpr void set_rows(nabla_type t, nabla_vec_dot_rows_t dot_rows) { rows[t].vec_dot_rows = dot_rows; }

    // Same rule as set_rows: it comes after set, and its activation format must be the row's
    // vec_dot_type.
    constexpr void set_cols(nabla_type t, nabla_vec_dot_cols_t dot_cols) { rows[t].vec_dot_cols = dot_cols; }

    // A type that no set call names keeps null kernels and nrows 0. Each type used as a
    // vec_dot_type below has a from_float in its own row, so activations can be converted through
    // the table: Q4_K names Q8_K, and the Q8_K row holds nabla_quantize_row_q8_K. Keep that true
    // when adding a type. A null from_float, as for IQ2_XXS, means there is no row converter from
    // floats here.
    constexpr traits_table() : rows() {
        for (auto & r : rows) {
            r = {nullptr, nullptr, NABLA_TYPE_F32, 0, nullptr, nullptr};
        }
        set(NABLA_TYPE_F32,      nabla_cpu_fp32_copy_row,    nabla_vec_dot_f32,            NABLA_TYPE_F32,  1);
        set(NABLA_TYPE_F16,      nabla_cpu_fp32_to_fp16_row, nabla_vec_dot_f16_f32,        NABLA_TYPE_F32,  1);
        set(NABLA_TYPE_Q4_0,     nabla_quantize_row_q4_0,    nabla_vec_dot_q4_0_q8_0,      NABLA_TYPE_Q8_0, 1);
        set(NABLA_TYPE_Q4_1,     nabla_quantize_row_q4_1,    nabla_vec_dot_q4_1_q8_1,      NABLA_TYPE_Q8_1, 1);
        set(NABLA_TYPE_Q5_0,     nabla_quantize_row_q5_0,    nabla_vec_dot_q5_0_q8_0,      NABLA_TYPE_Q8_0, 1);
        set(NABLA_TYPE_Q5_1,     nabla_quantize_row_q5_1,    nabla_vec_dot_q5_1_q8_1,      NABLA_TYPE_Q8_1, 1);
        set(NABLA_TYPE_Q8_0,     nabla_quantize_row_q8_0,    nabla_vec_dot_q8_0_q8_0,      NABLA_TYPE_Q8_0, 1);
        set(NABLA_TYPE_Q8_1,     nabla_quantize_row_q8_1,    nullptr,                      NABLA_TYPE_Q8_1, 1);
        set(NABLA_TYPE_Q2_K,     nabla_quantize_row_q2_K,    nabla_vec_dot_q2_K_q8_K,      NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_Q3_K,     nabla_quantize_row_q3_K,    nabla_vec_dot_q3_K_q8_K,      NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_Q4_K,     nabla_quantize_row_q4_K,    nabla_vec_dot_q4_K_q8_K,      NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_Q5_K,     nabla_quantize_row_q5_K,    nabla_vec_dot_q5_K_q8_K,      NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_Q6_K,     nabla_quantize_row_q6_K,    nabla_vec_dot_q6_K_q8_K,      NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_Q8_K,     nabla_quantize_row_q8_K,    nullptr,                      NABLA_TYPE_F32,  0);
        set(NABLA_TYPE_IQ2_XXS,  nullptr,                    nabla_vec_dot_iq2_xxs_q8_K,   NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_IQ2_XS,   nullptr,                    nabla_vec_dot_iq2_xs_q8_K,    NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_IQ3_XXS,  nullptr,                    nabla_vec_dot_iq3_xxs_q8_K,   NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_IQ1_S,    nullptr,                    nabla_vec_dot_iq1_s_q8_K,     NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_IQ4_NL,   nabla_quantize_row_iq4_nl,  nabla_vec_dot_iq4_nl_q8_0,    NABLA_TYPE_Q8_0, 1);
        set(NABLA_TYPE_IQ3_S,    nullptr,                    nabla_vec_dot_iq3_s_q8_K,     NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_IQ2_S,    nullptr,                    nabla_vec_dot_iq2_s_q8_K,     NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_IQ4_XS,   nabla_quantize_row_iq4_xs,  nabla_vec_dot_iq4_xs_q8_K,    NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_I32,      nabla_cpu_fp32_to_i32_row,  nullptr,                      NABLA_TYPE_F32,  0);
        set(NABLA_TYPE_IQ1_M,    nullptr,                    nabla_vec_dot_iq1_m_q8_K,     NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_BF16,     nabla_cpu_fp32_to_bf16_row, nabla_vec_dot_bf16,           NABLA_TYPE_BF16, 1);
        set(NABLA_TYPE_TQ1_0,    nabla_quantize_row_tq1_0,   nabla_vec_dot_tq1_0_q8_K,     NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_TQ2_0,    nabla_quantize_row_tq2_0,   nabla_vec_dot_tq2_0_q8_K,     NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_MXFP4,    nabla_quantize_row_mxfp4,   nabla_vec_dot_mxfp4_q8_0,     NABLA_TYPE_Q8_0, 1);
        set(NABLA_TYPE_NVFP4,    nabla_quantize_row_nvfp4,   nabla_vec_dot_nvfp4_q8_0,     NABLA_TYPE_Q8_0, 1);
        set(NABLA_TYPE_Q1_0,     nabla_quantize_row_q1_0,    nabla_vec_dot_q1_0_q8_0,      NABLA_TYPE_Q8_0, 1);
        set(NABLA_TYPE_Q2_0,     nabla_quantize_row_q2_0,    nabla_vec_dot_q2_0_q8_0,      NABLA_TYPE_Q8_0, 1);
        set(NABLA_TYPE_F8_E4M3,  nabla_quantize_row_f8_e4m3, nabla_vec_dot_f8_e4m3_f32,    NABLA_TYPE_F32,  1);
        set(NABLA_TYPE_IQ1_XS,   nullptr,                    nabla_vec_dot_iq1_xs_q8_K,    NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_IQ1_XXS,  nullptr,                    nabla_vec_dot_iq1_xxs_q8_K,   NABLA_TYPE_Q8_K, 1);
        set(NABLA_TYPE_IQ1_XXXS, nullptr,                    nabla_vec_dot_iq1_xxxs_q8_K,  NABLA_TYPE_Q8_K, 1);

        // Types not listed keep a null vec_dot_rows, so a caller has to test it and fall back to
        // vec_dot, one row at a time.
        set_rows(NABLA_TYPE_F16, nabla_vec_dot_rows_f16_f32);
        set_rows(NABLA_TYPE_Q4_0, nabla_vec_dot_rows_q4_0_q8_0);
        set_rows(NABLA_TYPE_Q4_1, nabla_vec_dot_rows_q4_1_q8_1);
        set_rows(NABLA_TYPE_Q5_0, nabla_vec_dot_rows_q5_0_q8_0);
        set_rows(NABLA_TYPE_Q8_0, nabla_vec_dot_rows_q8_0_q8_0);
        set_rows(NABLA_TYPE_IQ4_NL, nabla_vec_dot_rows_iq4_nl_q8_0);
        set_rows(NABLA_TYPE_MXFP4, nabla_vec_dot_rows_mxfp4_q8_0);
        set_rows(NABLA_TYPE_Q4_K, nabla_vec_dot_rows_q4_K_q8_K);
        set_rows(NABLA_TYPE_Q5_K, nabla_vec_dot_rows_q5_K_q8_K);
        set_rows(NABLA_TYPE_Q6_K, nabla_vec_dot_rows_q6_K_q8_K);
        set_rows(NABLA_TYPE_IQ4_XS, nabla_vec_dot_rows_iq4_xs_q8_K);

        // These types are a subset of those with a rows kernel, so the two pointers need separate
        // tests: Q4_1 has vec_dot_rows but a null vec_dot_cols.
        set_cols(NABLA_TYPE_F16, nabla_vec_dot_cols_f16_f32);
        set_cols(NABLA_TYPE_Q4_0, nabla_vec_dot_cols_q4_0_q8_0);
        set_cols(NABLA_TYPE_Q8_0, nabla_vec_dot_cols_q8_0_q8_0);
        set_cols(NABLA_TYPE_Q4_K, nabla_vec_dot_cols_q4_K_q8_K);
        set_cols(NABLA_TYPE_IQ4_XS, nabla_vec_dot_cols_iq4_xs_q8_K);
    }
};

// Built at compile time.
constexpr traits_table g_traits;

} // namespace

// The pointer stays valid for the whole run, is the same on every call for a type, and is not the
// caller's to free. The table is constant-initialised, so static initialisers elsewhere can call
// this too.
const struct nabla_type_traits_cpu * nabla_get_type_traits_cpu(enum nabla_type type) {
    // The index is not checked here; the caller keeps it in range.
    return &g_traits.rows[type];
}
