// The parameter record's defaults and copies, the per-program defaults, and the facts of the
// option table built for the server and for the download program.
#include "options/arg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Looks through every name of each option, negated ones included, and returns the first match or
// nullptr. The pointer leads into ctx.options, so it is valid only while the context lives and its
// list is not changed.
const common_option * find_option(const common_options_context & ctx, const std::string & name) {
    for (const auto & opt : ctx.options) {
        for (const auto & n : opt.all_names()) {
            if (name == n) {
                return &opt;
            }
        }
    }
    return nullptr;
}

// Counts every occurrence of the name over all options, which reveals a name registered twice;
// find_option would hide that because it stops at the first match.
size_t count_named(const common_options_context & ctx, const std::string & name) {
    size_t n = 0;
    for (const auto & opt : ctx.options) {
        const auto names = opt.all_names();
        n += std::count(names.begin(), names.end(), name);
    }
    return n;
}

}   // namespace

TEST(ParamsRecord, Defaults) {
    const common_params p;
    EXPECT_EQ(p.n_parallel, 1);
    EXPECT_EQ(p.sampling.seed, 0xFFFFFFFFu);
    // The cast keeps the bits: 0xFFFFFFFF read as a signed 32-bit number is -1.
    EXPECT_EQ(string_format("%d", (int32_t) p.sampling.seed), "-1");   // how help texts show it
    EXPECT_EQ(p.fit_target, std::vector<uint64_t>(16, 1073741824ull));
    EXPECT_EQ(p.sampling.dry_sequence_breakers, (std::vector<std::string>{"\n", ":", "\"", "*"}));
    EXPECT_EQ(p.sampling.user_set_flags, 0u);
    EXPECT_EQ(p.logits_output_dir, "data");
    EXPECT_EQ(p.verbosity, 3);
    EXPECT_EQ(p.hosts, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(p.cache_type_k, NABLA_TYPE_F16);
    EXPECT_EQ(p.cpu_params.n_threads, -1);
    EXPECT_EQ(p.cpu_params.poll, 50u);
    EXPECT_EQ(std::count(std::begin(p.cpu_params.cpumask), std::end(p.cpu_params.cpumask), true), 0);
    EXPECT_EQ(p.speculative.types, std::vector<common_speculative_type>{COMMON_SPECULATIVE_TYPE_NONE});
    EXPECT_EQ(p.speculative.draft.n_max, 3);
    EXPECT_EQ(p.speculative.draft.n_min, 0);
    EXPECT_TRUE(p.speculative.draft.backend_sampling);

    std::string chars, names;
    common_sampler_order_texts(p.sampling, chars, names);
    // Each letter stands for the sampler at the same place in the names below: e for penalties, d
    // for dry, s for top_n_sigma, and so on to t for temperature.
    EXPECT_EQ(chars, "edskypmxt");
    EXPECT_EQ(names, "penalties;dry;top_n_sigma;top_k;typ_p;top_p;min_p;xtc;temperature");
    common_sampling_params empty;
    empty.samplers.clear();
    // The two strings still hold the texts of the previous call, so the empty results also show
    // that the function overwrites its outputs rather than appending to them.
    common_sampler_order_texts(empty, chars, names);
    EXPECT_EQ(chars, "");
    EXPECT_EQ(names, "");
    empty.samplers = {COMMON_SAMPLER_TYPE_NONE, COMMON_SAMPLER_TYPE_TOP_K};
    common_sampler_order_texts(empty, chars, names);
    // A sampler type without a letter or name still takes its place: "?" in the letters and an
    // empty piece before the separator in the names.
    EXPECT_EQ(chars, "?k");
    EXPECT_EQ(names, ";top_k");
}

// Changes a set, vectors, a map and a plain array in the copy, some of them inside nested records,
// then checks that the source kept its values. A member that shared its storage between copies
// would fail here.
TEST(ParamsRecord, CopiesOwnTheirLists) {
    common_params a;
    a.alias.insert("x");
    common_params b = a;
    b.alias.insert("y");
    b.hosts.push_back("::1");
    b.sampling.dry_sequence_breakers.clear();
    b.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_NGRAM_MOD);
    b.chat_template_kwargs["k"] = "v";
    b.cpu_params.cpumask[3] = true;
    b.fit_target[0] = 1;
    EXPECT_EQ(a.alias, std::set<std::string>{"x"});
    EXPECT_EQ(a.hosts.size(), 1u);
    EXPECT_EQ(a.sampling.dry_sequence_breakers.size(), 4u);
    EXPECT_EQ(a.speculative.types.size(), 1u);
    EXPECT_TRUE(a.chat_template_kwargs.empty());
    EXPECT_FALSE(a.cpu_params.cpumask[3]);
    EXPECT_EQ(a.fit_target[0], 1073741824ull);
}

TEST(ParamsRecord, PerProgramDefaults) {
    struct case_ {
        common_program_id program;
        int32_t n_parallel;
        bool use_jinja;
        float temp;
        std::string output;
        float penalty_repeat;
        int32_t penalty_last_n;
        bool parse_special;
    };
    // Each row lists the full expectation, including values that stay at the record's own default.
    // Only the server changes n_parallel, for example, and only the TTS program changes the output
    // name and the repeat penalty.
    const case_ cases[] = {
        {COMMON_PROGRAM_SERVER, -1, true, 0.8f, "", 1.0f, 64, false},
        {COMMON_PROGRAM_PERPLEXITY, 1, true, 0.8f, "", 1.0f, 64, false},
        {COMMON_PROGRAM_COMPLETION, 1, false, 0.8f, "", 1.0f, 64, false},
        {COMMON_PROGRAM_MTMD, 1, false, 0.2f, "", 1.0f, 64, false},
        {COMMON_PROGRAM_TTS, 1, true, 0.8f, "output.wav", 1.05f, -1, false},
        {COMMON_PROGRAM_TOKENIZE, 1, true, 0.8f, "", 1.0f, 64, true},
    };
    for (const auto & c : cases) {
        // A fresh record for each row is needed because building the table writes the program's
        // defaults into it; a reused one would carry the temperature of 0.2 from the MTMD row into
        // the TTS row.
        common_params p;
        // The returned table is dropped: this test is about the side effect on p.
        common_options_build(p, c.program, nullptr);
        EXPECT_EQ(p.n_parallel, c.n_parallel) << c.program;
        EXPECT_EQ(p.use_jinja, c.use_jinja) << c.program;
        EXPECT_EQ(p.sampling.temp, c.temp) << c.program;
        EXPECT_EQ(p.output, c.output) << c.program;
        EXPECT_EQ(p.sampling.penalty_repeat, c.penalty_repeat) << c.program;
        EXPECT_EQ(p.sampling.penalty_last_n, c.penalty_last_n) << c.program;
        EXPECT_EQ(p.parse_special, c.parse_special) << c.program;
    }
    // colours follow the environment for every program (the test's output is not a terminal)
    ::setenv("NO_COLOR", "1", 1);
    common_params p;
    // Starts as true so that the false below can only come from the build call.
    p.use_color = true;
    common_options_build(p, COMMON_PROGRAM_SERVER, nullptr);
    EXPECT_FALSE(p.use_color);
    ::unsetenv("NO_COLOR");
}

TEST(ParamsRecord, ServerTable) {
    common_params p;
    const common_options_context ctx = common_options_build(p, COMMON_PROGRAM_SERVER, nullptr);
    for (const char * absent : {"-p", "--prompt", "-f", "--file", "-bf", "--binary-file", "--interactive"}) {
        EXPECT_EQ(find_option(ctx, absent), nullptr) << absent;
    }
    // The server and the other programs have different "-np" rows, as the two help texts in this
    // test show. Exactly one may be registered per program, or the name would be ambiguous.
    EXPECT_EQ(count_named(ctx, "-np"), 1u);
    // Stops the test here if the option is absent, since the next lines follow the pointer.
    ASSERT_NE(find_option(ctx, "-np"), nullptr);
    // The text shows -1 although a new record holds 1, so the server's default has to be written
    // into the record before the help texts are formatted from it.
    EXPECT_EQ(find_option(ctx, "-np")->help,
              "number of server slots (default: -1, -1 = auto)\n(env: TARN_ARG_N_PARALLEL)");
    EXPECT_EQ(find_option(ctx, "-np")->programs, std::set<common_program_id>{COMMON_PROGRAM_SERVER});
    EXPECT_EQ(find_option(ctx, "-m")->help, "model path to load\n(env: TARN_ARG_MODEL)");
    for (const auto & opt : ctx.options) {
        // An option gets into the server's table by naming the server or by being common to
        // programs; the next check adds that an exclusion overrides both.
        EXPECT_TRUE(opt.offered_to(COMMON_PROGRAM_SERVER) || opt.offered_to(COMMON_PROGRAM_COMMON)) << opt.names[0];
        EXPECT_EQ(opt.excluded_programs.count(COMMON_PROGRAM_SERVER), 0u);
    }

    common_params q;
    const common_options_context other = common_options_build(q, COMMON_PROGRAM_PERPLEXITY, nullptr);
    EXPECT_EQ(count_named(other, "-np"), 1u);
    EXPECT_EQ(find_option(other, "-np")->help,
              "number of parallel sequences to decode (default: 1)\n(env: TARN_ARG_N_PARALLEL)");
    EXPECT_EQ(find_option(other, "--port"), nullptr);

    common_params r;
    const common_options_context lora = common_options_build(r, COMMON_PROGRAM_EXPORT_LORA, nullptr);
    EXPECT_EQ(find_option(lora, "-m")->help, "model path from which to load base model\n(env: TARN_ARG_MODEL)");
}

// The download program gets only the rows meant for it. Options that the server takes from the
// common set, such as the thread count, must not appear.
TEST(ParamsRecord, DownloadTable) {
    common_params p;
    const common_options_context ctx = common_options_build(p, COMMON_PROGRAM_DOWNLOAD, nullptr);
    for (const char * present : {"--help", "-m", "-hf", "-mu", "-dr"}) {
        EXPECT_NE(find_option(ctx, present), nullptr) << present;
    }
    for (const char * absent : {"--threads", "-c", "--version", "-np", "--port"}) {
        EXPECT_EQ(find_option(ctx, absent), nullptr) << absent;
    }
}

TEST(ParamsRecord, OptionHelpers) {
    for (const char * on : {"on", "enabled", "true", "1"}) {
        EXPECT_TRUE(common_option_value_is_on(on)) << on;
        EXPECT_FALSE(common_option_value_is_off(on)) << on;
    }
    for (const char * off : {"off", "disabled", "false", "0"}) {
        EXPECT_TRUE(common_option_value_is_off(off)) << off;
        EXPECT_FALSE(common_option_value_is_on(off)) << off;
    }
    // The match is exact, with no trimming and no change of case. Such text is neither on nor off,
    // so a caller must test both functions and not take "not on" to mean off.
    for (const char * neither : {"On", "TRUE", "yes", "", " 1"}) {
        EXPECT_FALSE(common_option_value_is_on(neither)) << neither;
        EXPECT_FALSE(common_option_value_is_off(neither)) << neither;
    }

    // The parameters of the handler select the kind of option: an int32_t for a numeric value, a
    // bool for a switch with negated names, and none for a plain flag.
    auto int_handler = [](common_params &, int32_t) {};
    common_option c({"-c", "--ctx-size"}, "N",
                    string_format("size of the prompt context (default: %d, 0 = loaded from model)", 0), int_handler);
    // Besides storing the variable name, this appends the "(env: ...)" line to the help text.
    c.set_env("TARN_ARG_CTX_SIZE");
    EXPECT_EQ(c.help, "size of the prompt context (default: 0, 0 = loaded from model)\n(env: TARN_ARG_CTX_SIZE)");
    EXPECT_EQ(c.env_names(), std::vector<std::string>{"TARN_ARG_CTX_SIZE"});
    common_option kvu({"-kvu", "--kv-unified"}, {"-no-kvu", "--no-kv-unified"}, "h", [](common_params &, bool) {});
    EXPECT_TRUE(kvu.env_names().empty());
    kvu.set_env("TARN_ARG_KV_UNIFIED");
    // An option with negated names also answers to a second variable, made by putting NO_ after
    // the TARN_ARG_ prefix. The option c above has no negated names and so keeps a single
    // variable.
    EXPECT_EQ(kvu.env_names(), (std::vector<std::string>{"TARN_ARG_KV_UNIFIED", "TARN_ARG_NO_KV_UNIFIED"}));
    EXPECT_EQ(kvu.all_names(), (std::vector<std::string>{"-kvu", "--kv-unified", "-no-kvu", "--no-kv-unified"}));

    common_option cache_prompt({"--cache-prompt"}, "h", [](common_params &) {});
    common_option nameless(std::initializer_list<const char *>{}, "h", [](common_params &) {});
    EXPECT_TRUE(cache_prompt < c);
    EXPECT_FALSE(c < cache_prompt);
    // An option without names compares as less in neither direction.
    EXPECT_FALSE(nameless < c);
    EXPECT_FALSE(c < nameless);

    c.set_programs({COMMON_PROGRAM_SERVER, COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI});
    EXPECT_EQ(c.programs, (std::set<common_program_id>{COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI}));
    // The lambda turns the exception into its message, so one comparison checks both that it is
    // thrown and what it says. Without a throw the result is an empty string and the check fails.
    EXPECT_EQ(std::string([] {
                  try {
                      common_option_removed("use --spec-type instead");
                  } catch (const std::invalid_argument & e) {
                      return std::string(e.what());
                  }
                  return std::string();
              }()),
              "the argument has been removed. use --spec-type instead");
}

// Offers four rows to two empty contexts. The server takes "--a", which names no program, and
// "--d", which lists the common set, but not "--b", meant for another program, nor "--c", which
// excludes it. The download context takes only "--d", because being common is not enough there:
// the row must name the download program itself.
TEST(ParamsRecord, RegistrationRule) {
    common_params p;
    common_options_context server(COMMON_PROGRAM_SERVER, p, nullptr);
    common_options_context download(COMMON_PROGRAM_DOWNLOAD, p, nullptr);
    auto flag = [](common_params &) {};
    const common_option common_row({"--a"}, "h", flag);
    common_option cli_row({"--b"}, "h", flag);
    cli_row.set_programs({COMMON_PROGRAM_CLI});
    common_option excluded({"--c"}, "h", flag);
    excluded.set_excluded_programs({COMMON_PROGRAM_SERVER});
    common_option both({"--d"}, "h", flag);
    both.set_programs({COMMON_PROGRAM_COMMON, COMMON_PROGRAM_DOWNLOAD});
    // The casts give all elements the one type const common_option *, which the braced list needs;
    // only common_row is declared const.
    for (const common_option * opt : {&common_row, (const common_option *) &cli_row, (const common_option *) &excluded,
                                      (const common_option *) &both}) {
        // Rows that do not fit are dropped without an error, so every row can be offered to both
        // contexts and the sizes below tell which were kept.
        common_options_add(server, *opt);
        common_options_add(download, *opt);
    }
    // Must hold before the elements are read by index; the kept rows stay in the order they were
    // added.
    ASSERT_EQ(server.options.size(), 2u);
    EXPECT_STREQ(server.options[0].names[0], "--a");
    EXPECT_STREQ(server.options[1].names[0], "--d");
    ASSERT_EQ(download.options.size(), 1u);
    EXPECT_STREQ(download.options[0].names[0], "--d");
}
