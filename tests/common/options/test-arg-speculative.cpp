// The speculative decoding rows: the draft model's source, threads, CPU placement, cache types,
// tensor placement and offload; the draft limits; the speculative kinds and n-gram bounds; the
// synthetic-acceptance values; and the removed rows. Given to a program that parses like the
// server, or (for rows the server does not offer) applied to the table of a program that does.
#include "options/arg.h"
#include "arg-cases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

using tarn_test::arg_case;
using tarn_test::arg_error;
using tarn_test::run_arg_cases;

namespace {

// The parsed record of a successful run.
nlohmann::json parse_record(const std::vector<std::string> & args) {
    // Runs a full parse through run_arg_parse and reads its stdout as JSON. A non-zero exit
    // records a failure with the argument label and stderr but does not end the test: an empty
    // object is returned instead, so the output of a failed run never reaches the JSON parser, and
    // a chained lookup on the returned value gives null and fails its own comparison.
    const auto r = tarn_test::run_arg_parse(args);
    EXPECT_EQ(r.exit_code, 0) << tarn_test::arg_case_label(args) << "\n" << r.err;
    return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
}

// Shared first half of the refusal text for removed arguments. It ends in a space because the
// cases append the replacement hint directly to it.
const std::string removed = "the argument has been removed. ";

}   // namespace

// The record prints speculative types as numbers, and each number is the position of the name in
// the value hint checked in TableFlagsAndHelp: none is 0, draft-mtp 3, ngram-simple 8, ngram-mod
// 11.
TEST(ArgSpeculative, TypesAppendAfterTheDefault) {
    // The list starts with the default entry 0, and the names are added behind it in the order
    // given, so "ngram-mod,ngram-simple" gives 0, 11, 8. A "none" inside a list also discards the
    // names before it in that list: "ngram-mod,none,bogus" leaves the default 0 and one further 0,
    // with no 11.
    EXPECT_EQ(parse_record({"--spec-type", "ngram-mod,ngram-simple"})["speculative"]["types"],
              nlohmann::json({0, 11, 8}));
    // "none" ends the walk: what follows it is not even looked up
    EXPECT_EQ(parse_record({"--spec-type", "ngram-mod,none,bogus"})["speculative"]["types"], nlohmann::json({0, 0}));
    // Each occurrence of the argument adds to what the earlier one left, and duplicates are kept:
    // the first adds 11, the second adds 11 and 3.
    EXPECT_EQ(parse_record({"--spec-type", "ngram-mod", "--spec-type", "ngram-mod,draft-mtp"})["speculative"]["types"],
              nlohmann::json({0, 11, 11, 3}));
    // Here "bogus" comes before "none", so the walk reaches it and refuses it. Names are matched
    // with their case, and the empty item between two commas is looked up like any other name,
    // which is why that message ends right after the colon and space.
    run_arg_cases({
        {{"--spec-type", "bogus,none"}, {}, arg_error("--spec-type", "unknown speculative type: bogus")},
        {{"--spec-type", "NGRAM-MOD"}, {}, arg_error("--spec-type", "unknown speculative type: NGRAM-MOD")},
        {{"--spec-type", "ngram-mod,,ngram-cache"}, {}, arg_error("--spec-type", "unknown speculative type: ")},
    });
    // a repeated --spec-type is how lists are built, so it draws no repetition warning
    const auto r = tarn_test::run_arg_parse({"--spec-type", "ngram-mod", "--spec-type", "ngram-cache"});
    // The repetition warning is recognised by the word DEPRECATED on stderr, so this check depends
    // on that word staying in the warning's text.
    EXPECT_EQ(r.err.find("DEPRECATED"), std::string::npos) << r.err;
}

// The draft model has two CPU records, cpu_params and cpu_params_batch, and each is filled by its
// own set of arguments. A thread count decides whether the draft settings survive the post-parse
// step, so the cases below that expect them to stick also pass -td, --spec-draft-threads or -tbd.
TEST(ArgSpeculative, DraftCpuRecords) {
    const std::string hw = std::to_string(std::thread::hardware_concurrency());
    // without a draft thread count the post-parse step replaces the draft record by the main one
    nlohmann::json rec =
        parse_record({"--spec-draft-cpu-mask", "ff", "--spec-draft-prio", "2", "--spec-draft-cpu-strict", "1"});
    // Comparing with the main record of the same output avoids hard-coding machine-dependent
    // defaults. The mask ff, priority 2 and strict flag given above are all parsed and then lost
    // in the replacement, which the false mask_valid on the next line confirms.
    EXPECT_EQ(rec["speculative"]["draft"]["cpu_params"], rec["cpu_params"]);
    EXPECT_EQ(rec["speculative"]["draft"]["cpu_params"]["mask_valid"], false);
    EXPECT_EQ(rec["speculative"]["draft"]["cpu_params_batch"], rec["cpu_params_batch"]);

    // With -td 2 the draft record is kept. The mask 0x5 is binary 101, so CPUs 0 and 2 are chosen,
    // and a strict value of 7 is read as true because it is not zero.
    rec = parse_record({"-td", "2", "-Cd", "0x5", "--prio-draft", "3", "--cpu-strict-draft", "7", "--poll-draft", "9"});
    const nlohmann::json draft = rec["speculative"]["draft"]["cpu_params"];
    EXPECT_EQ(draft["n_threads"], 2);
    EXPECT_EQ(draft["cpumask"], "0,2");
    EXPECT_EQ(draft["mask_valid"], true);
    EXPECT_EQ(draft["priority"], 3);
    EXPECT_EQ(draft["strict_cpu"], true);
    EXPECT_EQ(draft["poll"], 9);

    // A thread count of 0 still counts as given and is resolved to the hardware concurrency, which
    // is why the expected number is taken from the running machine. The mask "c" needs no 0x
    // prefix: it is binary 1100, CPUs 2 and 3. These values must land in the batch record.
    rec = parse_record({"--spec-draft-threads", "0", "-tbd", "3", "-Cbd", "c", "--prio-batch-draft", "1",
                        "--spec-draft-cpu-strict-batch", "1", "--spec-draft-poll-batch", "0"});
    EXPECT_EQ(rec["speculative"]["draft"]["cpu_params"]["n_threads"], std::stoi(hw));
    const nlohmann::json batch = rec["speculative"]["draft"]["cpu_params_batch"];
    EXPECT_EQ(batch["n_threads"], 3);
    EXPECT_EQ(batch["cpumask"], "2,3");
    EXPECT_EQ(batch["priority"], 1);
    EXPECT_EQ(batch["strict_cpu"], true);
    EXPECT_EQ(batch["poll"], 0);

    // Both ends of a CPU range are included, so 1-3 selects three CPUs.
    EXPECT_EQ(parse_record({"-td", "2", "-Crd", "1-3"})["speculative"]["draft"]["cpu_params"]["cpumask"], "1,2,3");

    // Priorities run from 0 to 3, so -1 and 4 lie just outside the accepted range. The error names
    // the argument as it was typed, for example -Cd and not the row's first name
    // --spec-draft-cpu-mask. The range 600- starts past the last CPU the mask can hold.
    run_arg_cases({
        {{"--spec-draft-prio", "-1"}, {}, arg_error("--spec-draft-prio", "invalid value")},
        {{"--spec-draft-prio", "4"}, {}, arg_error("--spec-draft-prio", "invalid value")},
        {{"--spec-draft-prio-batch", "4"}, {}, arg_error("--spec-draft-prio-batch", "invalid value")},
        {{"-Cd", "0xZ"}, {}, arg_error("-Cd", "invalid cpumask")},
        {{"-Crd", "600-"}, {}, arg_error("-Crd", "invalid range")},
        // offered only to the speculative program
        {{"-Crbd", "1-2"}, {}, "error: invalid argument: -Crbd"},
    });

    // the batch range row of the speculative program refuses with the mask's text
    const common_params p = tarn_test::apply_args(COMMON_PROGRAM_SPECULATIVE, {"-Crbd", "1-2"});
    // These checks read the parameter struct that apply_args returns, because the server's parser
    // refuses -Crbd and so cannot produce a record for it.
    EXPECT_TRUE(p.speculative.draft.cpu_params_batch.mask_valid);
    EXPECT_TRUE(p.speculative.draft.cpu_params_batch.cpumask[1] && p.speculative.draft.cpu_params_batch.cpumask[2]);
    // A refusal arrives as std::invalid_argument. ADD_FAILURE catches the case where nothing is
    // thrown, and an exception of another type leaves the test and fails it too.
    try {
        tarn_test::apply_args(COMMON_PROGRAM_SPECULATIVE, {"-Crbd", "600-"});
        ADD_FAILURE() << "an out-of-range batch range was taken";
    } catch (const std::invalid_argument & e) {
        // The leading colon and trailing newline tie the match to the reason at the end of a line,
        // while the text before it stays free. The same value given to -Crd above reports "invalid
        // range" instead.
        EXPECT_NE(std::string(e.what()).find(": invalid cpumask\n"), std::string::npos) << e.what();
    }
}

TEST(ArgSpeculative, DraftModelCachesAndOffload) {
    // One value fills two fields: the name is stored as the path and also as hf_file. The
    // repository argument below keeps its ":Q4_K_M" tag as part of hf_repo.
    nlohmann::json rec = parse_record({"--spec-draft-model", "d.nabf"});
    EXPECT_EQ(rec["speculative"]["draft"]["model"]["path"], "d.nabf");
    EXPECT_EQ(rec["speculative"]["draft"]["model"]["hf_file"], "d.nabf");
    EXPECT_EQ(parse_record({"-hfd", "o/m:Q4_K_M"})["speculative"]["draft"]["model"]["hf_repo"], "o/m:Q4_K_M");

    // Cache types are printed as numeric ids, 8 for q8_0 and 30 for bf16. The lower-case spelling
    // matters, since "Q8_0" is refused further down.
    rec = parse_record({"-ctkd", "q8_0", "--cache-type-v-draft", "bf16"});
    EXPECT_EQ(rec["speculative"]["draft"]["cache_type_k"], 8);
    EXPECT_EQ(rec["speculative"]["draft"]["cache_type_v"], 30);

    // two rows of two layers each, then the terminator the post-parse step appends
    rec = parse_record({"--spec-draft-n-cpu-moe", "2", "-ncmoed", "2"});
    // Two rows with two layers each give four entries, and the terminator makes five. The size is
    // asserted, not just expected, because the checks below index up to entry 4.
    const nlohmann::json overrides = rec["speculative"]["draft"]["tensor_buft_overrides"];
    ASSERT_EQ(overrides.size(), 5u);
    const char * const suffix = "\\.ffn_(up|down|gate|gate_up)_(ch|)exps";
    for (int i = 0; i < 4; i++) {
        // Each row starts counting layers at 0 again, so the layer numbers run 0, 1, 0, 1 and the
        // duplicates stay in the list. Entry 2, for example, is "blk\.0" followed by the suffix.
        EXPECT_EQ(overrides[i]["pattern"], "blk\\." + std::to_string(i % 2) + suffix) << i;
        EXPECT_EQ(overrides[i]["buft"], "CPU") << i;
    }
    // The terminator is an entry whose pattern and buffer type are both null.
    EXPECT_TRUE(overrides[4]["pattern"].is_null());
    EXPECT_TRUE(overrides[4]["buft"].is_null());

    // The switch adds a single pattern with no layer prefix, and "attn=CPU" is split at the equals
    // sign into pattern and buffer type. Entries follow argument order. In the expected text four
    // backslashes in the source become two in the JSON and one in the parsed pattern.
    rec = parse_record({"-cmoed", "-otd", "attn=CPU"});
    EXPECT_EQ(rec["speculative"]["draft"]["tensor_buft_overrides"],
              nlohmann::json::parse("[{\"pattern\":\"" + std::string("\\\\.ffn_(up|down|gate|gate_up)_(ch|)exps") +
                                    "\",\"buft\":\"CPU\"},{\"pattern\":\"attn\",\"buft\":\"CPU\"},"
                                    "{\"pattern\":null,\"buft\":null}]"));
    // without any row the list stays empty: no lone terminator
    EXPECT_EQ(parse_record({})["speculative"]["draft"]["tensor_buft_overrides"], nlohmann::json::array());

    // The exact stderr of a run that finds no usable GPU, so the cases using it presuppose such a
    // machine. The option is only warned about: its value still appears in the record.
    const std::string warnings = "warning: no usable GPU found, --gpu-layers-draft option will be ignored\n"
                                 "warning: one possible reason is that Tarnkit was compiled without GPU support\n"
                                 "warning: consult docs/build.md for compilation instructions\n";
    // The layer count accepts words as well as numbers: "all" is stored as -2 and "auto" as -1. A
    // number is read up to its first non-digit, so "12abc" gives 12, while "abc" has no digits to
    // read and is refused. The device name "none" produces a list holding one null, not an empty
    // list.
    run_arg_cases({
        {{"-ctkd", "Q8_0"}, {}, arg_error("-ctkd", "Unsupported cache type: Q8_0")},
        {{"-ncmoed", "-1"}, {}, arg_error("-ncmoed", "invalid value")},
        {{"-otd", "attn"}, {}, arg_error("-otd", "invalid value")},
        {{"-ngld", "all"}, {"\"n_gpu_layers\":-2,\"n_ubatch\""}, warnings},
        {{"--spec-draft-ngl", "auto"}, {"\"n_gpu_layers\":-1,\"n_ubatch\""}, warnings},
        {{"--gpu-layers-draft", "12abc"}, {"\"n_gpu_layers\":12,\"n_ubatch\""}, warnings},
        {{"--n-gpu-layers-draft", "abc"}, {}, arg_error("--n-gpu-layers-draft", "invalid stoi argument")},
        {{"-devd", "none"}, {"\"devices\":[null],\"tensor_buft_overrides\""}},
        {{"-devd", "NOPE"}, {}, arg_error("-devd", "invalid device: NOPE")},
    });
}

TEST(ArgSpeculative, LimitsProbabilitiesAndSampling) {
    // The two limits are not checked against each other, so a minimum of 12 with a maximum of 8 is
    // kept. A negative minimum is accepted too, but a negative maximum is refused. "0.5x" is read
    // as 0.5 because the conversion stops at the first unusable character. The "probabilistic"
    // case also shows that backend sampling is on unless it is switched off.
    run_arg_cases({
        {{"--spec-draft-n-max", "8", "--spec-draft-n-min", "12"}, {"\"draft\":{\"n_max\":8,\"n_min\":12,"}},
        {{"--spec-draft-n-max", "-1"}, {}, arg_error("--spec-draft-n-max", "invalid value")},
        {{"--spec-draft-n-min", "-5"}, {"\"n_min\":-5,"}},
        {{"--spec-draft-n-ubatch", "64"}, {"\"n_ubatch\":64,"}},
        {{"--spec-draft-n-ubatch", "-1"}, {}, arg_error("--spec-draft-n-ubatch", "invalid value")},
        {{"--draft-p-split", "0.25", "--draft-p-min", "0.5x"}, {"\"p_split\":0.25,\"p_min\":0.5,"}},
        {{"--spec-draft-p-min", "x"}, {}, arg_error("--spec-draft-p-min", "invalid stof argument")},
        {{"--no-spec-draft-backend-sampling"}, {"\"backend_sampling\":false,\"sampling\":false,"}},
        {{"--spec-draft-sampling", "probabilistic"}, {"\"backend_sampling\":true,\"sampling\":true,"}},
        {{"--spec-draft-sampling", "Greedy"},
         {},
         arg_error("--spec-draft-sampling", "invalid value, must be one of: greedy, probabilistic")},
    });
}

TEST(ArgSpeculative, SyntheticAcceptance) {
    // Blanks around the number and after a comma in the list are tolerated. Rates are not capped
    // at 1, as the 1.5 below shows, and a second --spec-synth-rates discards the first list,
    // unlike --spec-type, which adds to it.
    EXPECT_EQ(parse_record({"--spec-synth-len", " 2.5 "})["speculative"]["synth_len"], 2.5);
    EXPECT_EQ(parse_record({"--spec-synth-rates", "0.9, 0.5"})["speculative"]["synth_rates"],
              nlohmann::json({0.9, 0.5}));
    // a later row replaces the list
    EXPECT_EQ(parse_record({"--spec-synth-rates", "0.9", "--spec-synth-rates", "1.5"})["speculative"]["synth_rates"],
              nlohmann::json({1.5}));
    // The message tells which step refused the value. Text with no number, including the empty
    // item in "0.9,,0.5", fails in the conversion; 1e999 is beyond the range of a double; leftover
    // characters and negative lengths get the plain "invalid value".
    run_arg_cases({
        {{"--spec-synth-len", "2.5x"}, {}, arg_error("--spec-synth-len", "invalid value")},
        {{"--spec-synth-len", "-1"}, {}, arg_error("--spec-synth-len", "invalid value")},
        {{"--spec-synth-len", "x"}, {}, arg_error("--spec-synth-len", "invalid stod argument")},
        {{"--spec-synth-len", "1e999"}, {}, arg_error("--spec-synth-len", "stod argument out of range")},
        {{"--spec-synth-rates", "0.9,,0.5"}, {}, arg_error("--spec-synth-rates", "invalid stod argument")},
        {{"--spec-synth-rates", "0.9,0.5q"}, {}, arg_error("--spec-synth-rates", "invalid value")},
    });
}

TEST(ArgSpeculative, NgramBounds) {
    // The cases sit on the limits and one step outside them. The ngram-mod minimum and maximum may
    // be 0, while sizes N and M start at 1, and all four stop at 1024. Hit counts run from 1 to
    // 65535; without the upper check, 70000 would wrap in a 16-bit field to 70000 - 65536 = 4464.
    run_arg_cases({
        {{"--spec-ngram-mod-n-min", "0"}, {"\"ngram_mod_n_min\":0,"}},
        {{"--spec-ngram-mod-n-min", "1024"}, {"\"ngram_mod_n_min\":1024,"}},
        {{"--spec-ngram-mod-n-min", "1025"},
         {},
         arg_error("--spec-ngram-mod-n-min", "ngram n-min must be between 0 and 1024 inclusive")},
        {{"--spec-ngram-mod-n-min", "-1"},
         {},
         arg_error("--spec-ngram-mod-n-min", "ngram n-min must be between 0 and 1024 inclusive")},
        {{"--spec-ngram-mod-n-max", "0"}, {"\"ngram_mod_n_max\":0,"}},
        {{"--spec-ngram-mod-n-max", "1025"},
         {},
         arg_error("--spec-ngram-mod-n-max", "ngram n-max must be between 0 and 1024 inclusive")},
        {{"--spec-ngram-mod-n-match", "0"},
         {},
         arg_error("--spec-ngram-mod-n-match", "ngram size N must be between 1 and 1024 inclusive")},
        {{"--spec-ngram-simple-size-n", "0"},
         {},
         arg_error("--spec-ngram-simple-size-n", "ngram size N must be between 1 and 1024 inclusive")},
        {{"--spec-ngram-map-k4v-size-m", "1025"},
         {},
         arg_error("--spec-ngram-map-k4v-size-m", "ngram size M must be between 1 and 1024 inclusive")},
        {{"--spec-ngram-map-k-size-n", "1024", "--spec-ngram-map-k-size-m", "1"},
         {"\"ngram_map_k_size_n\":1024,\"ngram_map_k_size_m\":1,"}},
        {{"--spec-ngram-map-k-min-hits", "0"},
         {},
         arg_error("--spec-ngram-map-k-min-hits", "ngram min hits must be at least 1")},
        {{"--spec-ngram-simple-min-hits", "70000"},
         {},
         arg_error("--spec-ngram-simple-min-hits", "ngram min hits must be at most 65535")},
        // the largest count the 16-bit field holds is kept as it is
        {{"--spec-ngram-map-k4v-min-hits", "65535"}, {"\"ngram_map_k4v_min_hits\":65535,"}},
    });
}

TEST(ArgSpeculative, RemovedRows) {
    // A removed argument still takes and converts its value before it is refused, so "x" reports
    // the failed conversion and not the removal. Refusal also applies to aliases, and the message
    // repeats the alias that was typed.
    run_arg_cases({
        {{"--draft-max", "4"},
         {},
         arg_error("--draft-max", removed + "use --spec-draft-n-max or --spec-ngram-mod-n-max")},
        {{"--draft-max", "x"}, {}, arg_error("--draft-max", "invalid stoi argument")},
        {{"--draft-n-min", "1"},
         {},
         arg_error("--draft-n-min", removed + "use --spec-draft-n-min or --spec-ngram-mod-n-min")},
        {{"--spec-ngram-size-n", "3"},
         {},
         arg_error("--spec-ngram-size-n", removed + "use the respective --spec-ngram-*-size-n")},
        {{"--spec-ngram-size-m", "3"},
         {},
         arg_error("--spec-ngram-size-m", removed + "use the respective --spec-ngram-*-size-m")},
        {{"--spec-ngram-min-hits", "3"},
         {},
         arg_error("--spec-ngram-min-hits", removed + "use the respective --spec-ngram-*-min-hits")},
    });
    // No arguments are passed here; the second parameter sets the environment for the run. The
    // variable of a removed argument is refused like the argument itself, but the message names
    // the variable.
    run_arg_cases({{{},
                    {},
                    "error while handling environment variable \"TARN_ARG_DRAFT_MAX\": " + removed +
                        "use --spec-draft-n-max or --spec-ngram-mod-n-max"}},
                  {{"TARN_ARG_DRAFT_MAX", "4"}});
}

// Builds the table without parsing anything and checks which rows carry the speculative flag and
// what their help says.
TEST(ArgSpeculative, TableFlagsAndHelp) {
    common_params params;
    const common_options_context ctx = common_options_build(params, COMMON_PROGRAM_SPECULATIVE, nullptr);
    std::map<std::string, const common_option *> rows;
    for (const auto & opt : ctx.options) {
        // Rows are indexed by their first name only, so a lookup must use that name and not an
        // alias. The pointers refer into ctx.options, which is const and outlives the map.
        rows[opt.names[0]] = &opt;
    }
    const std::vector<std::string> flagged = {"--spec-draft-hf",
                                              "--spec-draft-threads",
                                              "--spec-draft-cpu-range-batch",
                                              "--spec-draft-cpu-moe",
                                              "--spec-draft-n-max",
                                              "--spec-draft-ngl",
                                              "--spec-draft-model",
                                              "--spec-type",
                                              "--spec-ngram-mod-n-min",
                                              "--spec-ngram-map-k4v-min-hits",
                                              "--draft",
                                              "--draft-min"};
    for (const auto & name : flagged) {
        // This has to be an assertion: on a missing name, rows[name] would insert a null pointer
        // and the next line would dereference it.
        ASSERT_EQ(rows.count(name), 1u) << name;
        EXPECT_TRUE(rows[name]->is_speculative) << name;
    }
    // The draft cache type rows lack the speculative flag and belong to the common program id
    // alone. They are in this table all the same, so membership of it does not imply the flag.
    for (const char * name : {"--spec-draft-type-k", "--spec-draft-type-v"}) {
        ASSERT_EQ(rows.count(name), 1u) << name;
        EXPECT_FALSE(rows[name]->is_speculative) << name;
        EXPECT_EQ(rows[name]->programs, std::set<common_program_id>{COMMON_PROGRAM_COMMON}) << name;
    }
    // the server-only removed rows are not in the speculative program's table
    EXPECT_EQ(rows.count("--spec-ngram-size-n"), 0u);

    const common_option & types = *rows["--spec-type"];
    // The order of the names matters as well as their presence, because a name's position is the
    // number that the records in TypesAppendAfterTheDefault show.
    EXPECT_STREQ(types.value_hint, "none,draft-simple,draft-eagle3,draft-mtp,draft-dflash,draft-dspark,draft-dflash2,"
                                   "draft-lilicorr,ngram-simple,ngram-map-k,ngram-map-k4v,ngram-mod,ngram-cache");
    EXPECT_EQ(types.help, "comma-separated list of types of speculative decoding to use (default: none)\n\n(env: "
                          "TARN_ARG_SPEC_TYPE)");
    // Defaults are written into the help as words or formatted numbers, such as "auto" for the
    // layer count and 0.10 with two decimals for the split probability, so changing a default
    // breaks these checks.
    EXPECT_NE(rows["--spec-draft-ngl"]->help.find("(default: auto)\n(env: TARN_ARG_N_GPU_LAYERS_DRAFT)"),
              std::string::npos);
    EXPECT_NE(rows["--spec-draft-type-k"]->help.find("\n(default: f16)"), std::string::npos);
    EXPECT_NE(rows["--spec-draft-p-split"]->help.find("(default: 0.10)"), std::string::npos);
}
