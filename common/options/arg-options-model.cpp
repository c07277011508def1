// Option rows of embedding pooling and attention, RoPE and YaRN overrides, group attention, KV
// offload and weight placement, KV cache types, the perplexity program's evaluation tasks, the
// number of slots or sequences and continuous batching, in table order.
#include "arg-options.h"

#include <stdexcept>

// Index of the value among the accepted words (exact, case-sensitive); "invalid value" otherwise.
static int32_t choose_word(const std::string & value, std::initializer_list<const char *> words) {
    // i counts the words already passed, so the result depends on list order alone. With {"none",
    // "linear", "yarn"}, "none" gives 0 and "yarn" gives 2.
    int32_t i = 0;
    for (const char * w : words) {
        // value is a std::string, so this compares text, not pointers.
        if (value == w) {
            return i;
        }
        i++;
    }
    // Reached when the list is exhausted, for instance by "Mean" or an empty value. Callers assign
    // the result directly, so on this throw their field keeps its earlier value.
    throw std::invalid_argument("invalid value");
}

// Builds one row per option. Defaults printed in the help are read from ctx.params while the rows
// are built; the handlers run later and write only to the record passed to them as p. They capture
// nothing, so they stay usable after this function and its locals are gone.
void common_options_register_model(common_options_context & ctx) {
    const common_params & params = ctx.params;
    // Takes the row by value and moves it on, so the chained set_env and set_programs calls have
    // to finish on the temporary row before it is added.
    auto add = [&ctx](common_option opt) { common_options_add(ctx, std::move(opt)); };

    // ---- pooling and attention ----
    add(common_option({"--pooling"}, "{none,mean,cls,last,rank}",
                      "pooling type for embeddings, use model default if unspecified",
                      [](common_params & p, const std::string & value) {
                          // The stored number is the position in this list: none 0, mean 1, cls 2,
                          // last 3, rank 4. Inserting or reordering words changes what is stored
                          // for the later ones, so the list has to keep step with the code that
                          // reads pooling. Without the option the field keeps its default.
                          p.pooling = choose_word(value, {"none", "mean", "cls", "last", "rank"});
                      })
            .set_env("TARN_ARG_POOLING")
            .set_programs(
                {COMMON_PROGRAM_EMBEDDING, COMMON_PROGRAM_RETRIEVAL, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_DEBUG}));
    add(common_option({"--attention"}, "{causal,non-causal}",
                      "attention type for embeddings, use model default if unspecified",
                      [](common_params & p, const std::string & value) {
                          // Same scheme as pooling: causal stores 0 and non-causal stores 1.
                          p.attention = choose_word(value, {"causal", "non-causal"});
                      })
            .set_programs({COMMON_PROGRAM_EMBEDDING}));

    // ---- RoPE and YaRN ----
    add(common_option({"--rope-scaling"}, "{none,linear,yarn}",
                      "RoPE frequency scaling method, defaults to linear unless specified by the model",
                      [](common_params & p, const std::string & value) {
                          // Stores none as 0, linear as 1 and yarn as 2. The order is part of the
                          // meaning, so a new method belongs at the end unless the readers of
                          // rope_scaling change with it.
                          p.rope_scaling = choose_word(value, {"none", "linear", "yarn"});
                      })
            .set_env("TARN_ARG_ROPE_SCALING_TYPE"));
    // Shares rope_freq_scale with --rope-freq-scale below but takes the inverse number:
    // "--rope-scale 4" stores 1/4 = 0.25, the same as "--rope-freq-scale 0.25". When both are
    // given, the one handled last decides the value.
    add(common_option({"--rope-scale"}, "N", "RoPE context scaling factor, expands context by a factor of N",
                      [](common_params & p, const std::string & value) {
                          p.rope_freq_scale = 1.0f / common_option_parse_float(value);
                      })
            .set_env("TARN_ARG_ROPE_SCALE"));
    // Overrides the base frequency only; the scaling method and the scale factor are set by their
    // own rows.
    add(common_option(
            {"--rope-freq-base"}, "N", "RoPE base frequency, used by NTK-aware scaling (default: loaded from model)",
            [](common_params & p, const std::string & value) { p.rope_freq_base = common_option_parse_float(value); })
            .set_env("TARN_ARG_ROPE_FREQ_BASE"));
    // Stores the number as given, without inverting it: 0.5 here equals a --rope-scale of 2.
    add(common_option(
            {"--rope-freq-scale"}, "N", "RoPE frequency scaling factor, expands context by a factor of 1/N",
            [](common_params & p, const std::string & value) { p.rope_freq_scale = common_option_parse_float(value); })
            .set_env("TARN_ARG_ROPE_FREQ_SCALE"));
    // The default is printed with %d from the record, and the help text explains that number as
    // the model's training context size. The handler stores n unchanged, so giving the default
    // value explicitly has the same effect as leaving the option out.
    add(common_option({"--yarn-orig-ctx"}, "N",
                      string_format("YaRN: original context size of model (default: %d = model training context size)",
                                    params.yarn_orig_ctx),
                      [](common_params & p, int32_t n) { p.yarn_orig_ctx = n; })
            .set_env("TARN_ARG_YARN_ORIG_CTX"));
    // The cast to double matches what %.2f reads. Rounding to two decimals affects only the help
    // text; the stored float keeps the precision that was parsed. The same holds for the three
    // YaRN rows that follow.
    add(common_option(
            {"--yarn-ext-factor"}, "N",
            string_format("YaRN: extrapolation mix factor (default: %.2f, 0.0 = full interpolation)",
                          (double) params.yarn_ext_factor),
            [](common_params & p, const std::string & value) { p.yarn_ext_factor = common_option_parse_float(value); })
            .set_env("TARN_ARG_YARN_EXT_FACTOR"));
    add(common_option(
            {"--yarn-attn-factor"}, "N",
            string_format("YaRN: scale sqrt(t) or attention magnitude (default: %.2f)",
                          (double) params.yarn_attn_factor),
            [](common_params & p, const std::string & value) { p.yarn_attn_factor = common_option_parse_float(value); })
            .set_env("TARN_ARG_YARN_ATTN_FACTOR"));
    add(common_option(
            {"--yarn-beta-slow"}, "N",
            string_format("YaRN: high correction dim or alpha (default: %.2f)", (double) params.yarn_beta_slow),
            [](common_params & p, const std::string & value) { p.yarn_beta_slow = common_option_parse_float(value); })
            .set_env("TARN_ARG_YARN_BETA_SLOW"));
    add(common_option(
            {"--yarn-beta-fast"}, "N",
            string_format("YaRN: low correction dim or beta (default: %.2f)", (double) params.yarn_beta_fast),
            [](common_params & p, const std::string & value) { p.yarn_beta_fast = common_option_parse_float(value); })
            .set_env("TARN_ARG_YARN_BETA_FAST"));
    // The factor and the width are separate fields set by separate rows, and neither handler
    // compares them. This row also serves the passkey program, while the width row is limited to
    // completion, so the two program lists differ.
    add(common_option({"-gan", "--grp-attn-n"}, "N",
                      string_format("group-attention factor (default: %d)", params.grp_attn_n),
                      [](common_params & p, int32_t n) { p.grp_attn_n = n; })
            .set_env("TARN_ARG_GRP_ATTN_N")
            .set_programs({COMMON_PROGRAM_COMPLETION, COMMON_PROGRAM_PASSKEY}));
    add(common_option({"-gaw", "--grp-attn-w"}, "N",
                      string_format("group-attention width (default: %d)", params.grp_attn_w),
                      [](common_params & p, int32_t n) { p.grp_attn_w = n; })
            .set_env("TARN_ARG_GRP_ATTN_W")
            .set_programs({COMMON_PROGRAM_COMPLETION}));

    // ---- KV offload and weight placement ----
    add(common_option(
            {"-kvo", "--kv-offload"}, {"-nkvo", "--no-kv-offload"},
            string_format("whether to enable KV cache offloading (default: %s)", enabled_text(!params.no_kv_offload)),
            [](common_params & p, bool v) { p.no_kv_offload = !v; })
            .set_env("TARN_ARG_KV_OFFLOAD"));
    // As with KV offload above, the field has the negative sense while the option has the positive
    // one, so the value is inverted on the way in and again for the help. "--no-repack" arrives as
    // v = false and stores no_repack = true; a default of no_repack = false is shown as enabled.
    add(common_option(
            {"--repack"}, {"-nr", "--no-repack"},
            string_format("whether to enable weight repacking (default: %s)", enabled_text(!params.no_repack)),
            [](common_params & p, bool v) { p.no_repack = !v; })
            .set_env("TARN_ARG_REPACK"));
    // Has only the one spelling and can only set the flag; no row here sets it back to false.
    add(common_option({"--no-host"}, "bypass host buffer allowing extra buffers to be used", [](common_params & p) {
            p.no_host = true;
        }).set_env("TARN_ARG_NO_HOST"));

    // ---- KV cache types ----
    const std::string cache_types = common_option_cache_type_names();
    // The name list is built once and used in the help of both cache rows. The record keeps the
    // type as a number, so it is cast back to nabla_type to print the default's name, while the
    // handler goes the other way, from the given name to the stored value.
    add(common_option(
            {"-ctk", "--cache-type-k"}, "TYPE",
            string_format("KV cache data type for K\nallowed values: %s\n(default: %s)", cache_types.c_str(),
                          nabla_type_name((nabla_type) params.cache_type_k)),
            [](common_params & p, const std::string & value) { p.cache_type_k = common_option_cache_type(value); })
            .set_env("TARN_ARG_CACHE_TYPE_K"));
    // K and V have separate fields, so setting one type leaves the other as it was; to change
    // both, both options have to be given.
    add(common_option(
            {"-ctv", "--cache-type-v"}, "TYPE",
            string_format("KV cache data type for V\nallowed values: %s\n(default: %s)", cache_types.c_str(),
                          nabla_type_name((nabla_type) params.cache_type_v)),
            [](common_params & p, const std::string & value) { p.cache_type_v = common_option_cache_type(value); })
            .set_env("TARN_ARG_CACHE_TYPE_V"));

    // ---- evaluation tasks of the perplexity program ----
    add(common_option({"--hellaswag"}, "compute HellaSwag score over random tasks from datafile supplied with -f",
                      [](common_params & p) { p.hellaswag = true; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    // Sets only the number of tasks; it does not turn the score on, which needs --hellaswag as
    // well. The cast to size_t in the help makes the argument match %zu whatever the width of the
    // field. The handler widens n in two steps, so 400 stays 400.
    add(common_option({"--hellaswag-tasks"}, "N",
                      string_format("number of tasks to use when computing the HellaSwag score (default: %zu)",
                                    (size_t) params.hellaswag_tasks),
                      [](common_params & p, int32_t n) { p.hellaswag_tasks = (uint64_t) (int64_t) n; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    // Each score has its own flag and no row clears another's, so several can be set in one run.
    // Which of them is then computed is not settled here.
    add(common_option({"--winogrande"}, "compute Winogrande score over random tasks from datafile supplied with -f",
                      [](common_params & p) { p.winogrande = true; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    // Like the HellaSwag count, this has no effect on the winogrande flag and may come before or
    // after it.
    add(common_option({"--winogrande-tasks"}, "N",
                      string_format("number of tasks to use when computing the Winogrande score (default: %zu)",
                                    (size_t) params.winogrande_tasks),
                      [](common_params & p, int32_t n) { p.winogrande_tasks = (uint64_t) (int64_t) n; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    add(common_option({"--multiple-choice"},
                      "compute multiple choice score over random tasks from datafile supplied with -f",
                      [](common_params & p) { p.multiple_choice = true; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    // Follows the same pattern as the two counts above: a separate field, widened from the parsed
    // 32-bit number, with multiple_choice left alone.
    add(common_option({"--multiple-choice-tasks"}, "N",
                      string_format("number of tasks to use when computing the multiple choice score (default: %zu)",
                                    (size_t) params.multiple_choice_tasks),
                      [](common_params & p, int32_t n) { p.multiple_choice_tasks = (uint64_t) (int64_t) n; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    // Only the switch is set here. The file comes from --kl-divergence-base in a row of its own,
    // so the two can be given in either order, and this handler does not check that a file was
    // named.
    add(common_option({"--kl-divergence"}, "computes KL-divergence to logits provided via --kl-divergence-base",
                      [](common_params & p) { p.kl_divergence = true; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    // Both spellings belong to one row and write the same field, so the field alone does not tell
    // which one was used. The file name is only stored; nothing is opened at this point.
    add(common_option({"--save-all-logits", "--kl-divergence-base"}, "FNAME", "set logits file",
                      [](common_params & p, const std::string & value) { p.kl_divergence_base = value; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    add(common_option({"--ppl-stride"}, "N",
                      string_format("stride for perplexity calculation (default: %d)", params.ppl_stride),
                      [](common_params & p, int32_t n) { p.ppl_stride = n; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));
    // The help names 0 and 1 as the choices, and the number is stored as parsed.
    add(common_option({"--ppl-output-type"}, "<0|1>",
                      string_format("output type for perplexity calculation (default: %d)", params.ppl_output_type),
                      [](common_params & p, int32_t n) { p.ppl_output_type = n; })
            .set_programs({COMMON_PROGRAM_PERPLEXITY}));

    // ---- parallel sequences: the server counts slots and refuses 0 ----
    if (ctx.program == COMMON_PROGRAM_SERVER) {
        // A program gets exactly one of the two -np rows, so the spelling never appears twice in a
        // table. They share the environment variable and the field, but differ in help text and in
        // the check for 0.
        add(common_option({"-np", "--parallel"}, "N",
                          string_format("number of server slots (default: %d, -1 = auto)", params.n_parallel),
                          [](common_params & p, int32_t n) {
                              // Only 0 is turned away: "-np 4" stores 4, and "-np -1" stores -1,
                              // which the help gives as auto. The throw comes before the
                              // assignment, so a refused value leaves n_parallel as it was.
                              if (n == 0) {
                                  throw std::invalid_argument("error: invalid value for n_parallel\n");
                              }
                              p.n_parallel = n;
                          })
                .set_env("TARN_ARG_N_PARALLEL")
                .set_programs({COMMON_PROGRAM_SERVER}));
    } else {
        // Outside the server 0 is not refused, the help offers no auto value, and the row is not
        // tied to particular programs.
        add(common_option({"-np", "--parallel"}, "N",
                          string_format("number of parallel sequences to decode (default: %d)", params.n_parallel),
                          [](common_params & p, int32_t n) { p.n_parallel = n; })
                .set_env("TARN_ARG_N_PARALLEL"));
    }
    // Separate from --parallel: this fills n_sequences and is limited to the parallel program,
    // leaving n_parallel untouched.
    add(common_option({"-ns", "--sequences"}, "N",
                      string_format("number of sequences to decode (default: %d)", params.n_sequences),
                      [](common_params & p, int32_t n) { p.n_sequences = n; })
            .set_programs({COMMON_PROGRAM_PARALLEL}));
    // Here field and option have the same sense, so v is stored as it comes and the default is
    // printed without inversion, unlike the KV offload and repack rows.
    add(common_option({"-cb", "--cont-batching"}, {"-nocb", "--no-cont-batching"},
                      string_format("whether to enable continuous batching (a.k.a dynamic batching) (default: %s)",
                                    enabled_text(params.cont_batching)),
                      [](common_params & p, bool v) { p.cont_batching = v; })
            .set_env("TARN_ARG_CONT_BATCHING")
            .set_programs({COMMON_PROGRAM_SERVER}));
}
