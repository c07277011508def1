#pragma once
// Running one of the tree's check scripts (scripts/check-*.py) from a test, on this tree or on a
// small tree a test lays out in a temporary folder. Header-only.
#include "test-source-dir.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarn_test {

struct check_result {
    int status = -1;
    std::string output;
};

// Runs scripts/<script> with python3 over root (this tree when empty); its exit status and output.
inline check_result run_tree_check(const std::string & script, const std::string & root) {
    const std::string cmd = "python3 " + std::string(TARN_TEST_SOURCE_DIR) + "/scripts/" + script +
                            (root.empty() ? std::string() : " --root '" + root + "'") + " 2>&1";
    check_result r;
    FILE * p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
        r.output.append(buf, n);
    }
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool have_python() { return std::system("python3 -c '' >/dev/null 2>&1") == 0; }

// A folder under /tmp removed with everything in it at the end.
struct temp_tree {
    std::filesystem::path root;
    explicit temp_tree(const std::string & prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        root = ::mkdtemp(tmpl.data()) != nullptr ? std::filesystem::path(tmpl) : std::filesystem::path();
    }
    ~temp_tree() {
        std::error_code ec;
        if (!root.empty()) {
            std::filesystem::remove_all(root, ec);
        }
    }
    temp_tree(const temp_tree &) = delete;
    temp_tree & operator=(const temp_tree &) = delete;
    void write(const std::string & rel, const std::string & text) const {
        std::filesystem::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    }
};

}   // namespace tarn_test
