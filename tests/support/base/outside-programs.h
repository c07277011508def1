#pragma once
// Outside programs the media tests run (ffmpeg, ffprobe, sox, espeak-ng): looked up through PATH,
// and a test that cannot find one fails naming it wherever it must be there, under CI (CI set) or
// when scripts/setup.sh installs it; elsewhere the test is skipped with the name.
#include "test-source-dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace tarn_test {

// The program's full path through PATH, or "" when it is not found.
inline std::string find_program(const std::string & name) {
    const char * path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// The Debian package that brings the program (ffprobe comes with ffmpeg).
inline std::string program_package(const std::string & name) { return name == "ffprobe" ? "ffmpeg" : name; }

// Whether scripts/setup.sh installs the program's package: a word of its package list.
inline bool setup_installs(const std::string & name) {
    std::ifstream f(std::string(TARN_TEST_SOURCE_DIR) + "/scripts/setup.sh");
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string pkg = program_package(name);
    const auto is_word = [](char c) { return std::isalnum((unsigned char) c) || c == '-' || c == '.' || c == '+'; };
    for (size_t at = text.find(pkg); at != std::string::npos; at = text.find(pkg, at + 1)) {
        const bool starts = at == 0 || !is_word(text[at - 1]);
        const bool ends = at + pkg.size() >= text.size() || !is_word(text[at + pkg.size()]);
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// Whether a missing program fails the test instead of skipping it.
inline bool program_required(const std::string & name) {
    const char * ci = std::getenv("CI");
    return (ci != nullptr && ci[0] != '\0') || setup_installs(name);
}

}   // namespace tarn_test

// Ends the test when the program is missing: a failure naming it where it is required, else a skip
// naming it.
#define TARN_REQUIRE_PROGRAM(name)                                                             \
    do {                                                                                       \
        const std::string tarn_required_program_ = (name);                                     \
        if (tarn_test::find_program(tarn_required_program_).empty()) {                         \
            if (tarn_test::program_required(tarn_required_program_)) {                         \
                FAIL() << tarn_required_program_ << " is not installed (needed by this test)"; \
            }                                                                                  \
            GTEST_SKIP() << tarn_required_program_ << " is not installed";                     \
        }                                                                                      \
    } while (0)
