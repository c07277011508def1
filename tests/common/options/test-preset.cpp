// Presets: key resolution, application with and without an allow-list, command lines for
// children (credentials kept off them), preset files with their global section and tag names,
// the hub allow-list, the cache and models-folder sources, and the overlay.
#include "options/arg.h"
#include "common-log-file.h"
#include "params-json.h"
#include "options/preset.h"
#include "base/subprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/preset-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { fs::remove_all(path); }
    std::string write(const std::string & name, const std::string & text) const {
        const fs::path file = fs::path(path) / name;
        // Lets a name contain folders, as in "refs/main" or "b/mtp-b.nabf"; the missing ones are
        // created on the way.
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }
};

// The server's option table is built on the first call and then shared by the tests. It is const,
// so a test that needs other settings, such as lenient, builds its own context.
const common_preset_context & server_ctx() {
    static const common_preset_context ctx(COMMON_PROGRAM_SERVER);
    return ctx;
}

// Writes the text to a file, loads it and returns the sections by name, while "*" goes to global.
// The folder is removed on return, so the file is gone by the time a caller applies a preset. With
// from_hub set, the loader keeps allowed keys only.
std::map<std::string, common_preset> load(const std::string & text, common_preset & global, bool from_hub = false) {
    const temp_dir dir;
    return common_presets_load_file(server_ctx(), dir.write("p.ini", text), global, from_hub);
}

std::string value_of(const common_preset & p, const std::string & env) {
    std::string v;
    // The marker keeps an option that is missing apart from one whose value is empty.
    return p.get_value(env, v) ? v : std::string("<unset>");
}

}   // namespace

TEST(Preset, ToArgsOfTheExample) {
    const auto & ctx = server_ctx();
    common_preset p;
    p.set_option(ctx, "TARN_ARG_CTX_SIZE", "4096");
    // Writes to the option map directly, using the row found by its key. The value "false" has no
    // argument of its own; the flag is passed by its negated name, --no-cache-prompt. It is set
    // after the context size and still comes out first, so the order of setting does not matter.
    p.options[ctx.key_map.at("cache-prompt")] = "false";
    p.options[ctx.key_map.at("verbose")] = "1";
    EXPECT_EQ(p.to_args("P"),
              (std::vector<std::string>{"P", "--no-cache-prompt", "--ctx-size", "4096", "--log-verbose"}));
    // a flag without negated names disappears when off; no program path, no first entry
    p.options[ctx.key_map.at("verbose")] = "off";
    EXPECT_EQ(p.to_args(""), (std::vector<std::string>{"--no-cache-prompt", "--ctx-size", "4096"}));

    // These three options are held in the preset but concern the router itself, so a child's
    // command line contains nothing but the program path.
    common_preset router_only;
    router_only.set_option(ctx, "__PRESET_LOAD_ON_STARTUP", "m");
    router_only.set_option(ctx, "__PRESET_STOP_TIMEOUT", "30");
    router_only.set_option(ctx, "__PRESET_DEDUP_CACHE_MODELS", "1");
    EXPECT_EQ(router_only.to_args("P"), (std::vector<std::string>{"P"}));
}

TEST(Preset, CredentialsGoToTheEnvironmentNotTheCommandLine) {
    const auto & ctx = server_ctx();
    common_preset p;
    p.set_option(ctx, "TARN_ARG_CTX_SIZE", "64");
    p.set_option(ctx, "TARN_API_KEY", "sk-key-1");
    p.set_option(ctx, "HF_TOKEN", "hf_tok_2");
    p.set_option(ctx, "TARN_ARG_CONNECT_CODE", "code-3");
    std::vector<std::string> env;
    // With the second argument given, credentials are written there as NAME=value and left out of
    // the returned arguments. Ordinary options such as the context size stay on the command line.
    std::vector<std::string> args = p.to_args(SUBPROCESS_HELPER_BIN, &env);
    EXPECT_EQ(args, (std::vector<std::string>{SUBPROCESS_HELPER_BIN, "--ctx-size", "64"}));
    // Sorted so that the comparison does not depend on the order in which the credentials were
    // added.
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env,
              (std::vector<std::string>{"HF_TOKEN=hf_tok_2", "TARN_API_KEY=sk-key-1", "TARN_ARG_CONNECT_CODE=code-3"}));

    // a real child started that way: its command line (readable by other users) holds no secret,
    // its environment holds all three; the helper prints the environment, then waits on stdin
    args.insert(args.begin() + 1, {"env", "echo", "args"});
    subprocess proc;
    ASSERT_TRUE(subprocess_create(proc, args, 0, env));
    std::string printed;
    char buf[256];
    // Reads up to the closing "--" line. fgets returns null at the end of the output, so a helper
    // that exits early ends the loop too. Lines longer than the buffer arrive in pieces and are
    // joined again in printed.
    while (printed.find("--\n") == std::string::npos && fgets(buf, sizeof(buf), subprocess_stdout(proc))) {
        printed += buf;
    }
    // the helper has printed its environment and now waits on stdin: its command line is final
    std::ifstream cmdline_file("/proc/" + std::to_string(proc.process) + "/cmdline", std::ios::binary);
    std::stringstream cmdline;
    cmdline << cmdline_file.rdbuf();
    EXPECT_EQ(subprocess_join(proc), 0);
    // Shows that the command line was really read. Were the text empty, the searches for the
    // secrets below would pass without proving anything.
    EXPECT_NE(cmdline.str().find("--ctx-size"), std::string::npos) << cmdline.str();
    for (const char * secret : {"sk-key-1", "hf_tok_2", "code-3"}) {
        EXPECT_EQ(cmdline.str().find(secret), std::string::npos) << secret;
        EXPECT_NE(printed.find(secret), std::string::npos) << secret;
    }
}

TEST(Preset, ApplyWithAndWithoutAllowList) {
    const auto & ctx = server_ctx();
    common_preset p;
    p.set_option(ctx, "TARN_ARG_MODEL", "/m.nabf");
    p.set_option(ctx, "TARN_ARG_CTX_SIZE", "512");
    p.options[ctx.key_map.at("tts-lang")] = "de";   // a row without a variable

    common_params all;
    p.apply_to_params(all);
    EXPECT_EQ(all.model.path, "/m.nabf");
    EXPECT_EQ(all.n_ctx, 512);
    EXPECT_EQ(all.tts_lang, "de");

    common_params only;
    // The allow-list names options by their variable. The context size is not on it and keeps its
    // default, and tts-lang has no variable to be listed by, so it is left out as well.
    p.apply_to_params(only, {"TARN_ARG_MODEL"});
    EXPECT_EQ(only.model.path, "/m.nabf");
    EXPECT_EQ(only.n_ctx, common_params().n_ctx);
    EXPECT_EQ(only.tts_lang, "");
}

TEST(Preset, FlagValuesAndRouterOnlyKeys) {
    // Applying a verbose flag changes the log threshold of the whole process, not just the
    // parameters. The old value is kept and put back before the checks, so the later tests log as
    // before.
    const int32_t saved = common_log_threshold();
    common_preset global;
    auto presets = load("[off]\nverbose = false\n[on]\nverbose = true\n[soon]\nstop-timeout = soon\n"
                        "[thirty]\nstop-timeout = 30\n",
                        global);
    common_params off, on;
    presets.at("off").apply_to_params(off);
    presets.at("on").apply_to_params(on);
    common_log_set_threshold(saved);   // the verbose handler raises the process threshold
    // A verbose flag that is off leaves the verbosity at its default; one that is on raises it to
    // INT_MAX.
    EXPECT_EQ(off.verbosity, common_params().verbosity);
    EXPECT_EQ(on.verbosity, INT_MAX);

    common_params p;
    try {
        // The file loads without complaint because values are kept as text. "soon" is turned into
        // a number only when the preset is applied, and that is where it throws.
        presets.at("soon").apply_to_params(p);
        ADD_FAILURE() << "stop-timeout = soon applied";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    common_params thirty;
    presets.at("thirty").apply_to_params(thirty);
    // A valid stop-timeout is accepted but changes none of the dumped parameters, so the dump
    // equals that of a fresh object.
    EXPECT_EQ(params_json::dump(thirty), params_json::dump(common_params()));
}

TEST(Preset, SetGetRemoveMerge) {
    const auto & ctx = server_ctx();
    common_preset a;
    a.set_option(ctx, "ctx-size", "1");   // any key of the key map
    a.set_option(ctx, "TARN_ARG_CTX_SIZE", "2");
    // Both keys lead to the same option, so the second call replaces the value 1 with 2 and does
    // not add an entry.
    EXPECT_EQ(a.options.size(), 1u);
    EXPECT_EQ(value_of(a, "TARN_ARG_CTX_SIZE"), "2");
    EXPECT_EQ(value_of(a, "ctx-size"), "<unset>");   // lookups compare variables only
    try {
        a.set_option(ctx, "TARN_ARG_NOPE", "1");
        ADD_FAILURE();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "set_option: option with env 'TARN_ARG_NOPE' not found in ctx_params");
    }
    common_preset b;
    b.set_option(ctx, "TARN_ARG_CTX_SIZE", "3");
    b.set_option(ctx, "TARN_ARG_BATCH", "4");
    // On a clash the values of the argument win: 3 replaces 2, and the batch size that a did not
    // have is added.
    a.merge(b);
    EXPECT_EQ(value_of(a, "TARN_ARG_CTX_SIZE"), "3");
    EXPECT_EQ(value_of(a, "TARN_ARG_BATCH"), "4");
    a.remove_option("TARN_ARG_BATCH");
    // Removing an unknown name does nothing, while setting the same name throws, as shown above.
    a.remove_option("TARN_ARG_NOPE");
    EXPECT_EQ(a.options.size(), 1u);
}

TEST(Preset, FromCommandLine) {
    std::vector<std::string> args = {"prog", "-c", "4096", "--no-cache-prompt", "--metrics"};
    std::vector<char *> argv;
    for (auto & a : args) {
        // The pointers lead into the strings of args, which must neither move nor go away until
        // the call below has finished.
        argv.push_back(&a[0]);
    }
    const common_preset p = common_preset_from_cli_args(server_ctx(), (int) argv.size(), argv.data());
    EXPECT_EQ(p.name, "default");
    EXPECT_EQ(value_of(p, "TARN_ARG_CTX_SIZE"), "4096");
    // Flags are stored under the variable of the plain option: --no-cache-prompt becomes "0"
    // there, and --metrics, given without a value, becomes "1".
    EXPECT_EQ(value_of(p, "TARN_ARG_CACHE_PROMPT"), "0");
    EXPECT_EQ(value_of(p, "TARN_ARG_ENDPOINT_METRICS"), "1");
}

TEST(Preset, FileKeysSectionsAndNames) {
    common_preset global;
    // The first "version" stands before any header and so belongs to "default". It is accepted as
    // a key in both places but is not kept as an option.
    const auto presets = load("version = 3\n"
                              "[*]\nversion = 3\nn-predict = 7\nctx-size = 100\n"
                              "[m]\nc = 1\nctx-size = 2\nTARN_ARG_CTX_SIZE = 3\nno-cache-prompt = true\n"
                              "[other]\n"
                              "[org/model:q4_k_m]\nbatch-size = 8\n",
                              global);
    // "default" held only "version": dropped; "*" is the global preset, not an entry
    EXPECT_EQ(presets.count("default"), 0u);
    EXPECT_EQ(presets.count("*"), 0u);
    ASSERT_EQ(presets.count("other"), 1u);
    EXPECT_TRUE(presets.at("other").options.empty());
    // The tag behind the colon is put in upper case, in the map key as well as in the preset's
    // name, so a lookup with the spelling used in the file would find nothing.
    ASSERT_EQ(presets.count("org/model:Q4_K_M"), 1u);
    EXPECT_EQ(presets.at("org/model:Q4_K_M").name, "org/model:Q4_K_M");
    EXPECT_EQ(global.name, "*");
    EXPECT_EQ(value_of(global, "TARN_ARG_N_PREDICT"), "7");

    const common_preset & m = presets.at("m");
    EXPECT_EQ(m.options.size(), 2u);                    // three keys, one option; plus cache-prompt
    // The keys are taken in byte order, not in file order: TARN_ARG_CTX_SIZE = 3, then c = 1, then
    // ctx-size = 2. Each replaces the one before, which leaves 2.
    EXPECT_EQ(value_of(m, "TARN_ARG_CTX_SIZE"), "2");   // "ctx-size" is last in key order
    EXPECT_EQ(value_of(m, "TARN_ARG_CACHE_PROMPT"), "false");

    // the global section reaches the others only through the overlay, their own values winning
    const auto overlaid = common_presets_overlay(global, presets);
    EXPECT_EQ(overlaid.size(), presets.size());
    EXPECT_EQ(value_of(overlaid.at("m"), "TARN_ARG_CTX_SIZE"), "2");
    EXPECT_EQ(value_of(overlaid.at("m"), "TARN_ARG_N_PREDICT"), "7");
    EXPECT_EQ(value_of(overlaid.at("other"), "TARN_ARG_CTX_SIZE"), "100");
    EXPECT_EQ(overlaid.at("other").name, "other");

    common_preset ignored;
    // A "default" section that holds a real option does stay as an entry, unlike the one above.
    EXPECT_EQ(load("[default]\nc = 5\n", ignored).count("default"), 1u);
}

TEST(Preset, UnknownKeysStrictAndLenient) {
    const temp_dir dir;
    const std::string path = dir.write("p.ini", "[m]\nc = 1\nno-such-key = 2\n");
    common_preset global;
    try {
        // In a strict context one unknown key ends the whole load, although "c" before it is
        // valid.
        common_presets_load_file(server_ctx(), path, global);
        ADD_FAILURE();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "option 'no-such-key' not recognized in preset 'm'");
    }
    // A context of its own, because the shared one is const and has to stay strict for the other
    // tests.
    common_preset_context lenient(COMMON_PROGRAM_SERVER);
    lenient.lenient = true;
    const tarn_test::common_log_file log(3);
    const auto presets = common_presets_load_file(lenient, path, global);
    EXPECT_EQ(value_of(presets.at("m"), "TARN_ARG_CTX_SIZE"), "1");
    EXPECT_EQ(log.count("ignoring option 'no-such-key' from " + path + ": not supported by this program"), 1u);
}

TEST(Preset, DebugLinesMaskCredentials) {
    const tarn_test::common_log_file log(5);
    common_preset global;
    const auto presets = load("[m]\napi-key = sk-hidden\nc = 9\n", global);
    // Masking concerns only the text that is logged; the preset itself keeps the real value, which
    // it needs when it is applied.
    EXPECT_EQ(value_of(presets.at("m"), "TARN_API_KEY"), "sk-hidden");
    // "accepted option: api-key" contains the searched text too, so the two log lines count as 2
    // here, while the longer text below matches only one of them.
    EXPECT_EQ(log.count("option: api-key = ****"), 2u);   // the read line and the accepted line
    EXPECT_EQ(log.count("accepted option: api-key = ****"), 1u);
    EXPECT_EQ(log.count("accepted option: c = 9"), 1u);
    EXPECT_EQ(log.count("sk-hidden"), 0u);
}

TEST(Preset, HubPresetAppliesOnlyAllowedKeys) {
    const tarn_test::common_log_file log(3);
    common_preset global;
    // The filter works while loading, so "tools" and "port" never get into the preset. That is why
    // the later apply_to_params needs no allow-list to keep them out.
    const auto presets = load("[m]\nctx-size = 2048\ntools = all\nport = 1\ntemp = 0.5\n", global, true);
    const common_preset & m = presets.at("m");
    EXPECT_EQ(value_of(m, "TARN_ARG_CTX_SIZE"), "2048");
    EXPECT_EQ(value_of(m, "TARN_ARG_TEMPERATURE"), "0.5");
    EXPECT_EQ(m.options.size(), 2u);
    EXPECT_EQ(log.count("ignoring option 'tools'"), 1u);
    EXPECT_EQ(log.count("ignoring option 'port'"), 1u);

    common_params p;
    m.apply_to_params(p);
    EXPECT_TRUE(p.tools.empty());
    EXPECT_EQ(p.n_ctx, 2048);
}

TEST(Preset, NormalizeTag) {
    // The tag is the part behind a "-" or ".", put in upper case: "model-q8_0" gives "Q8_0" and
    // "Q4-K" gives "K". When nothing follows the separator the whole text is used, so "a-" becomes
    // "A-". Underscores do not separate, and empty input stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"q4_k_m", "Q4_K_M"}, {"model-q8_0", "Q8_0"}, {"Q4-K", "K"}, {"x.f16", "F16"}, {"a-", "A-"}, {"", ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_preset_normalize_tag(c.first), c.second) << c.first;
    }
}

TEST(Preset, FromCache) {
    const auto presets =
        common_presets_from_cache_entries(server_ctx(), {{"org/m", "Q4_K_M"}, {"org/n", "Q8_0"}, {"org/m", "Q4_K_M"}});
    // The repeated org/m entry falls together with the first, since presets are keyed by
    // repository and tag. Each one needs only the repository option to find its model.
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(value_of(presets.at("org/m:Q4_K_M"), "TARN_ARG_HF_REPO"), "org/m:Q4_K_M");
    EXPECT_EQ(presets.at("org/m:Q4_K_M").options.size(), 1u);
}

TEST(Preset, FromTheHubCache) {
    const temp_dir dir;
    // Stands for a 40-character commit id. refs/main holds the id, and the snapshot folder is
    // named after it, so the two must match for the files to be found.
    const std::string commit(40, 'a');
    const std::string repo_dir = "models--org--m/";
    dir.write(repo_dir + "refs/main", commit);
    dir.write(repo_dir + "snapshots/" + commit + "/m-Q4_K_M.nabf", "x");
    dir.write(repo_dir + "snapshots/" + commit + "/mmproj-m-F16.nabf", "x");
    const char * saved = std::getenv("TARN_CACHE");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string saved_value = saved ? saved : "";
    setenv("TARN_CACHE", dir.path.c_str(), 1);
    const auto presets = common_presets_from_cache(server_ctx());
    // The variable is restored before the first ASSERT, because a failing ASSERT leaves the test
    // at once and would leave the cache pointing at a deleted folder.
    if (saved) {
        setenv("TARN_CACHE", saved_value.c_str(), 1);
    } else {
        unsetenv("TARN_CACHE");
    }
    // Of the two files in the snapshot only the model gives a preset; the mmproj file does not
    // become one of its own.
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(value_of(presets.at("org/m:Q4_K_M"), "TARN_ARG_HF_REPO"), "org/m:Q4_K_M");
}

TEST(Preset, FromModelsFolder) {
    const temp_dir dir;
    for (const char * f : {"a.nabf", "a-mmproj.nabf", "mtp-x.nabf", "notes.txt", "b/b-00001-of-00002.nabf",
                           "b/b-00002-of-00002.nabf", "b/mmproj-b.nabf", "b/mtp-b.nabf", "empty/readme.md"}) {
        dir.write(f, "x");
    }
    const auto presets = common_presets_from_models_dir(server_ctx(), dir.path);
    // Nine files, two presets: a.nabf and folder b. The loose mmproj and mtp files, the text file
    // and the folder without a model give none.
    ASSERT_EQ(presets.size(), 2u);
    const common_preset & a = presets.at("a");
    EXPECT_EQ(value_of(a, "TARN_ARG_MODEL"), dir.path + "/a.nabf");
    // Only the model path is set: a-mmproj.nabf lies beside a.nabf but is not attached to it.
    // Companion files are picked up inside a model's folder, as for b.
    EXPECT_EQ(a.options.size(), 1u);
    const common_preset & b = presets.at("b");
    // For a model in several parts the path names the first shard, and the second gives neither an
    // option nor a preset.
    EXPECT_EQ(value_of(b, "TARN_ARG_MODEL"), dir.path + "/b/b-00001-of-00002.nabf");
    EXPECT_EQ(value_of(b, "TARN_ARG_MMPROJ"), dir.path + "/b/mmproj-b.nabf");
    EXPECT_EQ(value_of(b, "TARN_ARG_SPEC_DRAFT_MODEL"), dir.path + "/b/mtp-b.nabf");

    const std::string missing = dir.path + "/none";
    try {
        common_presets_from_models_dir(server_ctx(), missing);
        ADD_FAILURE();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "error: '" + missing + "' does not exist or is not a directory\n");
    }
}

TEST(Preset, SpecDefaultAppendsOncePerApplication) {
    common_preset global;
    const auto presets = load("[m]\nspec-default = true\n", global);
    common_params p;
    presets.at("m").apply_to_params(p);
    EXPECT_EQ(p.speculative.types,
              (std::vector<common_speculative_type>{COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_NGRAM_MOD}));
    // Applying the preset again to the same parameters appends a second entry, so NONE plus two
    // makes 3. Code that applies a preset repeatedly has to start from fresh parameters if it
    // wants a single entry.
    presets.at("m").apply_to_params(p);
    EXPECT_EQ(p.speculative.types.size(), 3u);
}
