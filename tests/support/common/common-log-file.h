#pragma once
// Captures what the common library's process-wide logger writes, through its log file, for the
// lifetime of the object; sets a verbosity threshold and restores the previous one. Header-only:
// the test-support library does not link the common library.
#include "base/log.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tarn_test {

class common_log_file {
public:
    explicit common_log_file(int32_t threshold) : saved_(common_log_threshold()) {
        char tmpl[] = "/tmp/common-log-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0) {
            close(fd);
        }
        path_ = tmpl;
        common_log_set_threshold(threshold);
        common_logger_set_file(common_logger_instance(), path_.c_str());
    }
    ~common_log_file() {
        common_logger_flush(common_logger_instance());
        common_logger_set_file(common_logger_instance(), nullptr);
        common_log_set_threshold(saved_);
        std::remove(path_.c_str());
    }
    common_log_file(const common_log_file &) = delete;
    common_log_file & operator=(const common_log_file &) = delete;

    // Everything written so far.
    std::string text() const {
        common_logger_flush(common_logger_instance());
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    size_t count(const std::string & needle) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

private:
    int32_t saved_;
    std::string path_;
};

}   // namespace tarn_test
