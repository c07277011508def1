// The model, attention, rope and cache option rows: pooling, RoPE and YaRN overrides, KV offload
// and weight placement, cache types, the perplexity program's tasks, slots and continuous batching.
#include "options/arg.h"
#include "arg-cases.h"

#include <gtest/gtest.h>

using tarn_test::arg_case;
using tarn_test::arg_error;
using tarn_test::run_arg_cases;

TEST(ArgModel, ServerRows) {
    // A row lists the arguments, the pieces expected in the printed record and, for a refusal, the
    // error. Named choices print as numbers, such as rank as 4, and the comma after a number keeps
    // 4 from matching 40. --rope-scale stores the inverse, 1 / 4 = 0.25, in the field that
    // --rope-freq-scale writes directly, so the later of the two wins. "0.5x" is read as 0.5
    // because number parsing stops at the first character that does not fit, while "x" has no
    // number at all.
    run_arg_cases({
        {{"--pooling", "rank"}, {"\"pooling\":4,"}},
        {{"--pooling", "none"}, {"\"pooling\":0,"}},
        {{"--pooling", "RANK"}, {}, arg_error("--pooling", "invalid value")},
        {{"--pooling", " mean"}, {}, arg_error("--pooling", "invalid value")},
        {{"--rope-scaling", "yarn"}, {"\"rope_scaling\":2,"}},
        {{"--rope-scaling", "ntk"}, {}, arg_error("--rope-scaling", "invalid value")},
        {{"--rope-scale", "4"}, {"\"rope_freq_scale\":0.25,"}},
        {{"--rope-scale", "4", "--rope-freq-scale", "0.5"}, {"\"rope_freq_scale\":0.5,"}},
        {{"--rope-freq-scale", "0.5", "--rope-scale", "4"}, {"\"rope_freq_scale\":0.25,"}},
        {{"--rope-freq-base", "10000"}, {"\"rope_freq_base\":10000,"}},
        {{"--yarn-orig-ctx", "2048", "--yarn-ext-factor", "0.5x", "--yarn-attn-factor", "2", "--yarn-beta-slow", "1",
          "--yarn-beta-fast", "32"},
         {"\"yarn_ext_factor\":0.5,\"yarn_attn_factor\":2,\"yarn_beta_fast\":32,\"yarn_beta_slow\":1,\"yarn_orig_ctx\":"
          "2048,"}},
        {{"--yarn-ext-factor", "x"}, {}, arg_error("--yarn-ext-factor", "invalid stof argument")},
        {{"-nkvo"}, {"\"no_kv_offload\":true,"}},
        {{"-nkvo", "-kvo"}, {"\"no_kv_offload\":false,"}},
        {{"-nr"}, {"\"no_repack\":true,"}},
        {{"--repack"}, {"\"no_repack\":false,"}},
        {{"--no-host"}, {"\"no_host\":true,"}},
        {{"-ctk", "q8_0", "-ctv", "f32"}, {"\"cache_type_k\":8,\"cache_type_v\":0,"}},
        {{"-ctk", "Q8_0"}, {}, arg_error("-ctk", "Unsupported cache type: Q8_0")},
        {{"--cache-type-v", "q4_K"}, {}, arg_error("--cache-type-v", "Unsupported cache type: q4_K")},
        {{"-nocb"}, {"\"cont_batching\":false,"}},
        {{"-np", "4"}, {"\"n_parallel\":4,"}},
    });
    // The field is stored negated: the positive variable with the value 0 and the NO variable in
    // the next case both give true.
    run_arg_cases({{{}, {"\"no_kv_offload\":true,"}}}, {{"TARN_ARG_KV_OFFLOAD", "0"}});
    run_arg_cases({{{}, {"\"no_kv_offload\":true,"}}}, {{"TARN_ARG_NO_KV_OFFLOAD", "1"}});
}

TEST(ArgModel, RowsOfOtherPrograms) {
    std::vector<arg_case> cases;
    // These names belong to other programs. The server-like parser does not know them and stops at
    // the name, so the "1" after it plays no part.
    for (const char * name : {"--attention", "-gan", "-gaw", "--hellaswag", "--hellaswag-tasks", "--winogrande",
                              "--kl-divergence-base", "--ppl-stride", "-ns"}) {
        cases.push_back({{name, "1"}, {}, std::string("error: invalid argument: ") + name + "\n"});
    }
    run_arg_cases(cases);

    // Applies the arguments inside the test process and returns the record, which lets the fields
    // be read directly instead of through printed JSON.
    common_params p = tarn_test::apply_args(COMMON_PROGRAM_EMBEDDING, {"--attention", "non-causal"});
    EXPECT_EQ(p.attention, 1);
    // The value is compared with its case, so "Causal" is refused.
    EXPECT_THROW(tarn_test::apply_args(COMMON_PROGRAM_EMBEDDING, {"--attention", "Causal"}), std::invalid_argument);
    // The whole record is replaced, so nothing set by the embedding case above remains in it.
    p = tarn_test::apply_args(COMMON_PROGRAM_PERPLEXITY,
                              {"--hellaswag", "--hellaswag-tasks", "10", "--winogrande-tasks", "20",
                               "--multiple-choice", "--multiple-choice-tasks", "30", "--kl-divergence",
                               "--save-all-logits", "logits.bin", "--ppl-stride", "7", "--ppl-output-type", "5"});
    EXPECT_TRUE(p.hellaswag);
    EXPECT_EQ(p.hellaswag_tasks, 10u);
    EXPECT_EQ(p.winogrande_tasks, 20u);
    EXPECT_TRUE(p.multiple_choice);
    EXPECT_EQ(p.multiple_choice_tasks, 30u);
    EXPECT_TRUE(p.kl_divergence);
    EXPECT_EQ(p.kl_divergence_base, "logits.bin");
    EXPECT_EQ(p.ppl_stride, 7);
    EXPECT_EQ(p.ppl_output_type, 5);   // no range test
    p = tarn_test::apply_args(COMMON_PROGRAM_PASSKEY, {"-gan", "4"});
    EXPECT_EQ(p.grp_attn_n, 4);
    p = tarn_test::apply_args(COMMON_PROGRAM_PARALLEL, {"-ns", "9", "-np", "0"});
    EXPECT_EQ(p.n_sequences, 9);
    EXPECT_EQ(p.n_parallel, 0);   // only the server refuses 0
}

TEST(ArgModel, CacheTypeHelpListsTheTenTypes) {
    common_params p;
    const common_options_context ctx = common_options_build(p, COMMON_PROGRAM_SERVER, nullptr);
    for (const auto & opt : ctx.options) {
        // The first name is wrapped in a std::string because comparing two C strings with == would
        // compare addresses.
        if (std::string(opt.names[0]) == "-ctk") {
            // Compares the full help text, so the order of the types, the default and the
            // variable's name are fixed as well.
            EXPECT_EQ(opt.help, "KV cache data type for K\nallowed values: f32, f16, bf16, f8_e4m3, q8_0, q4_0, q4_1, "
                                "iq4_nl, q5_0, q5_1\n(default: f16)\n(env: TARN_ARG_CACHE_TYPE_K)");
            return;
        }
    }
    // Reached only when the loop found no row whose first name is -ctk; without it a renamed row
    // would let the test pass unchecked.
    FAIL() << "no -ctk row";
}
