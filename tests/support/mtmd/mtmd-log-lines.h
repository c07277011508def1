/*
 * Records log messages by swapping in its own callback on construction and putting the previous
 * one back on destruction. Tests then query the stored lines by exact text and level, or by prefix
 * alone.
 */
#pragma once
// A capture of the multimodal library's log for the tests.

#include "base/mtmd-log.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tarn_test {

// Every line the multimodal library logs while it lives.
class mtmd_log_lines {
public:
    mtmd_log_lines() {
        mtmd_log_get(&prev_cb_, &prev_ud_);
        // The library now holds this object's address, which is why copying is deleted. Nested
        // captures must end in reverse order, or a stale callback is restored.
        mtmd_log_set(callback, this);
    }
    ~mtmd_log_lines() { mtmd_log_set(prev_cb_, prev_ud_); }
    mtmd_log_lines(const mtmd_log_lines &) = delete;
    mtmd_log_lines & operator=(const mtmd_log_lines &) = delete;

    size_t count(const std::string & line, nabla_log_level level) const {
        size_t n = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Text must match in full, including any newline the message carried.
            n += lines[i] == line && levels[i] == level;
        }
        return n;
    }
    bool has(const std::string & line, nabla_log_level level) const { return count(line, level) > 0; }
    size_t count_prefix(const std::string & prefix) const {
        size_t n = 0;
        for (const std::string & l : lines) {
            n += l.compare(0, prefix.size(), prefix) == 0;
        }
        return n;
    }

    std::vector<std::string> lines;
    // Parallel to lines: entry i is the level of line i.
    std::vector<nabla_log_level> levels;

private:
    static void callback(nabla_log_level level, const char * text, void * ud) {
        auto * self = (mtmd_log_lines *) ud;
        self->lines.push_back(text);
        self->levels.push_back(level);
    }
    nabla_log_callback prev_cb_ = nullptr;
    void * prev_ud_ = nullptr;
};

}   // namespace tarn_test
