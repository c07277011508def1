#pragma once
// Case tables for option rows: each case runs the program that parses like the server and prints
// the record (ARG_PARAMS_DUMP_BIN, defined by the test program's build) and checks its exit code,
// parts of the printed record and parts of standard error. Header-only; uses GoogleTest.
#include "options/arg.h"
#include "child-run.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace tarn_test {

// Environment variables the parse reads; none is inherited from the test's own environment.
inline const std::vector<std::string> & arg_env_prefixes() {
    static const std::vector<std::string> prefixes = {"TARN_ARG_",           "TARN_API_KEY", "HF_TOKEN",
                                                      "MTMD_BACKEND_DEVICE", "NO_COLOR",     "ARG_DUMP_FAKE_ACCEL"};
    return prefixes;
}

// An empty folder that stands in for the machine-wide and per-user configuration folders, so
// that no parse reads the real configuration files; removed when the test program ends.
inline const std::string & arg_empty_config_dir() {
    struct holder {
        std::string path;
        holder() {
            char tmpl[] = "/tmp/arg-config-XXXXXX";
            path = ::mkdtemp(tmpl) ? tmpl : "/nonexistent-arg-config";
        }
        ~holder() { ::rmdir(path.c_str()); }
    };
    static const holder dir;
    return dir.path;
}

inline child_result run_arg_parse(const std::vector<std::string> & args,
                                  const std::map<std::string, std::string> & env = {}) {
    std::map<std::string, std::string> with_config = {{"PROGRAMDATA", arg_empty_config_dir()},
                                                      {"APPDATA", arg_empty_config_dir()}};
    for (const auto & kv : env) {
        with_config[kv.first] = kv.second;
    }
    return run_child(ARG_PARAMS_DUMP_BIN, args, with_config, arg_env_prefixes());
}

struct arg_case {
    std::vector<std::string> args;
    std::vector<std::string> record;   // parts the printed record must contain; empty: the parse fails (exit 1)
    std::string err = "";              // part standard error must contain
    std::string not_record = "";       // text the printed record must not contain
};

inline std::string arg_case_label(const std::vector<std::string> & args) {
    std::string label;
    for (const auto & a : args) {
        label += "[" + a + "]";
    }
    return label;
}

inline void run_arg_cases(const std::vector<arg_case> & cases, const std::map<std::string, std::string> & env = {}) {
    for (const auto & c : cases) {
        const std::string label = arg_case_label(c.args);
        const child_result r = run_arg_parse(c.args, env);
        if (c.record.empty()) {
            EXPECT_EQ(r.exit_code, 1) << label << "\n" << r.err;
            EXPECT_EQ(r.out, "") << label;
        } else {
            EXPECT_EQ(r.exit_code, 0) << label << "\n" << r.err;
            for (const auto & part : c.record) {
                EXPECT_NE(r.out.find(part), std::string::npos) << label << " lacks " << part;
            }
            if (!c.not_record.empty()) {
                EXPECT_EQ(r.out.find(c.not_record), std::string::npos) << label << " holds " << c.not_record;
            }
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << label << "\n" << r.err;
    }
}

// The standard-error text of a refused argument, without the usage entry that follows.
inline std::string arg_error(const std::string & arg, const std::string & message) {
    return "error while handling argument \"" + arg + "\": " + message + "\n\nusage:\n";
}

// Applies a command line to a fresh record with the table of any program, in this process
// (handler errors come out as the parse's std::invalid_argument; nothing is validated).
inline common_params apply_args(common_program_id program, std::vector<std::string> args) {
    common_params params;
    common_options_context ctx = common_options_build(params, program, nullptr);
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (auto & a : args) {
        argv.push_back(&a[0]);
    }
    common_params_apply_argv((int) argv.size(), argv.data(), common_options_lookup(ctx), params);
    return params;
}

}   // namespace tarn_test
