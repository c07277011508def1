// Configuration files: machine-wide then per-user "config.ini", "*" then "default", applied before
// the environment and the command line; the folders, the trust check of the machine-wide file, and
// keys of options that the running program does not offer. Every test points PROGRAMDATA, APPDATA
// and the XDG and HOME variables at temporary folders.
#include "arg-cases.h"
#include "common-log-file.h"
#include "options/config-file.h"
#include "params-json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A machine-wide and a per-user folder under one temporary folder, with safe modes.
struct config_dirs {
    std::string root, machine, user;
    // mkdtemp replaces the X's in the array it is given, so the template must be a writable array
    // and not a string literal. Only the root folder exists afterwards; programdata and appdata
    // are just names until write() creates something below them.
    config_dirs() {
        char tmpl[] = "/tmp/config-file-XXXXXX";
        root = mkdtemp(tmpl);
        machine = root + "/programdata";
        user = root + "/appdata";
    }
    // Removes the whole tree, so a test may write anything under root without tidying up after
    // itself.
    ~config_dirs() { fs::remove_all(root); }
    // Writes <base>/Tarnkit/config.ini with modes 0755 and 0644 (whatever the umask).
    std::string write(const std::string & base, const std::string & text) const {
        const fs::path dir = fs::path(base) / "Tarnkit";
        fs::create_directories(dir);
        // create_directories takes its modes from the umask. With a umask of 0002 the folder would
        // come out as 0775, a mode that MachineWideFileMustBeProtected expects to be refused, so
        // the base, the folder and the file all get explicit modes.
        fs::permissions(base, fs::perms(0755));
        fs::permissions(dir, fs::perms(0755));
        const fs::path file = dir / "config.ini";
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the mode is set and the path is returned.
        std::ofstream(file, std::ios::binary) << text;
        fs::permissions(file, fs::perms(0644));
        return file.string();
    }
    // Names both folders even when a test has written only one of the files; a missing file must
    // then not count as an error.
    std::map<std::string, std::string> env() const { return {{"PROGRAMDATA", machine}, {"APPDATA", user}}; }
};

// Sets or clears variables for one scope and puts the old values back.
struct scoped_env {
    // The bool tells a variable that was unset from one that was set to the empty text, because
    // the destructor has to restore these two states differently.
    std::map<std::string, std::pair<bool, std::string>> saved;
    explicit scoped_env(const std::map<std::string, const char *> & vars) {
        for (const auto & kv : vars) {
            const char * old = std::getenv(kv.first.c_str());
            // The old value is copied before setenv runs, since the pointer from getenv may stop
            // being valid once the environment changes.
            saved[kv.first] = {old != nullptr, old ? old : ""};
            // A null pointer clears the variable, while an empty string sets it to empty;
            // CandidateFolders uses both.
            if (kv.second) {
                setenv(kv.first.c_str(), kv.second, 1);
            } else {
                unsetenv(kv.first.c_str());
            }
        }
    }
    ~scoped_env() {
        for (const auto & kv : saved) {
            if (kv.second.first) {
                setenv(kv.first.c_str(), kv.second.second.c_str(), 1);
            } else {
                unsetenv(kv.first.c_str());
            }
        }
    }
};

}   // namespace

TEST(ConfigFile, SourcesInOrder) {
    const config_dirs dirs;
    dirs.write(dirs.machine, "[*]\nctx-size = 100\nbatch-size = 11\nn-predict = 5\n");
    // The per-user file leaves out n-predict, so the 5 expected below can come only from the
    // machine-wide file, while 200 and 22 replace 100 and 11.
    dirs.write(dirs.user, "[*]\nctx-size = 200\nbatch-size = 22\n");
    auto env = dirs.env();
    // machine < user; a key only in the machine-wide file survives
    tarn_test::run_arg_cases({{{}, {"\"n_ctx\":200,", "\"n_batch\":22,", "\"n_predict\":5,"}}}, env);
    // the environment overrides both, without a warning; the command line overrides all
    env["TARN_ARG_BATCH"] = "33";
    const auto by_env = tarn_test::run_arg_parse({}, env);
    EXPECT_EQ(by_env.exit_code, 0) << by_env.err;
    EXPECT_NE(by_env.out.find("\"n_batch\":33,"), std::string::npos);
    // A value taken from a file is replaced silently by the environment, so the error output must
    // not contain the word "warn".
    EXPECT_EQ(by_env.err.find("warn"), std::string::npos) << by_env.err;
    tarn_test::run_arg_cases({{{"-b", "44", "-c", "300"}, {"\"n_ctx\":300,", "\"n_batch\":44,", "\"n_predict\":5,"}}},
                             env);
}

TEST(ConfigFile, DefaultOverGlobalAndOtherSectionsIgnored) {
    const config_dirs dirs;
    // The sections stand in the reverse of their rank: if position in the file decided, the last
    // one would win with 1. The result 2 shows that "default" is applied over "*". The 9 under
    // "other" is not applied, so n_predict stays at -1.
    dirs.write(dirs.user,
               "[other]\nubatch-size = 3\nn-predict = 9\n[default]\nubatch-size = 2\n[*]\nubatch-size = 1\n");
    tarn_test::run_arg_cases({{{}, {"\"n_ubatch\":2,", "\"n_predict\":-1,"}}}, dirs.env());
}

TEST(ConfigFile, FailuresEndTheParse) {
    const std::vector<std::string> files = {
        "[*]\nctx-size = abc\n",   // a value the handler refuses
        "[*]\ncache-type-k = nope\n",
        "[*]\n--ctx-size = 1\n",   // not INI text
    };
    for (const auto & text : files) {
        // A fresh pair of folders for each text, so a file from an earlier case cannot be the
        // cause of the failure.
        const config_dirs dirs;
        dirs.write(dirs.user, text);
        const auto r = tarn_test::run_arg_parse({}, dirs.env());
        EXPECT_EQ(r.exit_code, 1) << text << r.err;
        // An empty standard output shows that the parse stopped before any parameter record was
        // printed.
        EXPECT_EQ(r.out, "") << text;
    }
}

TEST(ConfigFile, KeysOfOtherProgramsAreSkippedWithAWarning) {
    const config_dirs dirs;
    const std::string path = dirs.write(dirs.user, "[*]\nmetrics = true\nc = 77\n");
    // Declared after dirs and so destroyed before it: the variables get their old values back
    // first, and then the folders they pointed to are removed.
    const scoped_env env({{"PROGRAMDATA", dirs.machine.c_str()}, {"APPDATA", dirs.user.c_str()}});
    {
        // The log has to be in place before the load, because the counts below look for lines the
        // load writes. The inner scope ends it, so the second program is counted from zero.
        const tarn_test::common_log_file log(3);
        common_params p;
        common_params_load_config(p, COMMON_PROGRAM_SERVER);
        EXPECT_TRUE(p.metrics);
        EXPECT_EQ(p.n_ctx, 77);
        EXPECT_EQ(log.count("using config file: " + path), 1u);
        EXPECT_EQ(log.count("ignoring option"), 0u);
    }
    {
        const tarn_test::common_log_file log(3);
        common_params p;
        common_params_load_config(p, COMMON_PROGRAM_CLI);
        EXPECT_FALSE(p.metrics);
        // The key "c" from the same file still takes effect, so an unsupported key costs only
        // itself and not the rest of its section.
        EXPECT_EQ(p.n_ctx, 77);
        EXPECT_EQ(log.count("ignoring option 'metrics' from " + path + ": not supported by this program"), 1u);
    }
}

TEST(ConfigFile, CandidateFolders) {
    const config_dirs dirs;
    const std::string xdg_dirs = dirs.root + "/xdg-a:" + dirs.root + "/xdg-b";
    const std::string xdg_home = dirs.root + "/xdg-home";
    struct folder_case {
        // A null value clears the variable and "" sets it to empty. The third case relies on the
        // difference: an empty PROGRAMDATA is passed over just like a missing one, and with no
        // XDG_CONFIG_DIRS either, the machine-wide folder becomes /etc.
        std::map<std::string, const char *> env;
        std::vector<std::string> paths;
    };
    // From the two entries in XDG_CONFIG_DIRS only the first, xdg-a, yields a candidate. The last
    // case has neither APPDATA, XDG_CONFIG_HOME nor HOME, which leaves the machine-wide path
    // alone.
    const std::vector<folder_case> cases = {
        {{{"PROGRAMDATA", dirs.machine.c_str()}, {"APPDATA", dirs.user.c_str()}},
         {dirs.machine + "/Tarnkit/config.ini", dirs.user + "/Tarnkit/config.ini"}},
        {{{"PROGRAMDATA", nullptr},
          {"XDG_CONFIG_DIRS", xdg_dirs.c_str()},
          {"APPDATA", nullptr},
          {"XDG_CONFIG_HOME", xdg_home.c_str()}},
         {dirs.root + "/xdg-a/Tarnkit/config.ini", xdg_home + "/Tarnkit/config.ini"}},
        {{{"PROGRAMDATA", ""},
          {"XDG_CONFIG_DIRS", nullptr},
          {"APPDATA", nullptr},
          {"XDG_CONFIG_HOME", nullptr},
          {"HOME", dirs.root.c_str()}},
         {"/etc/Tarnkit/config.ini", dirs.root + "/.config/Tarnkit/config.ini"}},
        {{{"PROGRAMDATA", dirs.machine.c_str()}, {"APPDATA", nullptr}, {"XDG_CONFIG_HOME", nullptr}, {"HOME", nullptr}},
         {dirs.machine + "/Tarnkit/config.ini"}},
    };
    for (const auto & c : cases) {
        const scoped_env env(c.env);
        const tarn_test::common_log_file log(5);
        std::vector<std::string> paths;
        for (const auto & cand : common_config_candidates()) {
            paths.push_back(cand.path);
            // The path has just been pushed, so a size of 1 means this is the first candidate. It
            // must be the machine-wide one, and a later one must not be.
            EXPECT_EQ(cand.machine_wide, paths.size() == 1);
        }
        EXPECT_EQ(paths, c.paths);
        // A list of one path is the case without a per-user folder, which has to be reported once
        // in the log; the other cases must stay silent about it.
        EXPECT_EQ(log.count("cannot read user-level config file, skipping: "), c.paths.size() == 1 ? 1u : 0u);
    }
}

TEST(ConfigFile, MachineWideFileMustBeProtected) {
    const config_dirs dirs;
    const std::string path = dirs.write(dirs.machine, "[*]\nc = 123\n");
    const scoped_env env({{"PROGRAMDATA", dirs.machine.c_str()}, {"APPDATA", dirs.user.c_str()}});
    const std::string folder = dirs.machine + "/Tarnkit";
    struct mode_case {
        fs::perms folder, file;
        bool applied;
    };
    // The refused modes each add one write bit to 0755 and 0644: group on the folder (0775),
    // others on the folder (0757), group on the file (0664), others on the file (0646). One such
    // bit is enough to have the file skipped.
    const std::vector<mode_case> cases = {
        {fs::perms(0755), fs::perms(0644), true},  {fs::perms(0775), fs::perms(0644), false},
        {fs::perms(0757), fs::perms(0644), false}, {fs::perms(0755), fs::perms(0664), false},
        {fs::perms(0755), fs::perms(0646), false},
    };
    for (const auto & c : cases) {
        // Both modes are set in each round, so no case inherits a mode from the one before it.
        fs::permissions(folder, c.folder);
        fs::permissions(path, c.file);
        const tarn_test::common_log_file log(3);
        // New parameters each time; a 123 applied by the first case would otherwise still be there
        // when a refused file is checked.
        common_params p;
        common_params_load_config(p, COMMON_PROGRAM_SERVER);
        EXPECT_EQ(p.n_ctx == 123, c.applied) << (int) c.folder << " " << (int) c.file;
        EXPECT_EQ(log.count("skipping config file " + path), c.applied ? 0u : 1u);
    }
    // the per-user file is the user's own business
    fs::permissions(folder, fs::perms(0755));
    const std::string user_path = dirs.write(dirs.user, "[*]\nc = 321\n");
    // 0666 lets everyone write, which would rule out a machine-wide file, yet the value 321 must
    // still be applied from here.
    fs::permissions(user_path, fs::perms(0666));
    common_params p;
    common_params_load_config(p, COMMON_PROGRAM_SERVER);
    EXPECT_EQ(p.n_ctx, 321);
}
