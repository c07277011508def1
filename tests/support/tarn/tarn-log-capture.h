#pragma once
// Collects every message the model library logs while it lives (with its level), and puts the
// previous callback back afterwards. Header-only: only programs linked with the model library use it.
#include "tarn.h"

#include <string>
#include <vector>

namespace tarn_test {

class tarn_log_capture {
public:
    tarn_log_capture() {
        tarn_log_get(&prev_cb_, &prev_ud_);
        tarn_log_set(&tarn_log_capture::callback, this);
    }
    ~tarn_log_capture() { tarn_log_set(prev_cb_, prev_ud_); }
    tarn_log_capture(const tarn_log_capture &) = delete;
    tarn_log_capture & operator=(const tarn_log_capture &) = delete;

    const std::vector<std::string> & lines() const { return lines_; }
    const std::vector<int> & levels() const { return levels_; }
    // Messages logged at one level.
    std::vector<std::string> at_level(int level) const {
        std::vector<std::string> out;
        for (size_t i = 0; i < lines_.size(); i++) {
            if (levels_[i] == level) {
                out.push_back(lines_[i]);
            }
        }
        return out;
    }
    std::vector<std::string> warnings() const { return at_level(NABLA_LOG_LEVEL_WARN); }
    // Whether any message holds the text.
    bool contains(const std::string & text) const {
        for (const auto & l : lines_) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        lines_.clear();
        levels_.clear();
    }

private:
    static void callback(nabla_log_level level, const char * text, void * user_data) {
        auto * self = static_cast<tarn_log_capture *>(user_data);
        self->lines_.emplace_back(text);
        self->levels_.push_back((int) level);
    }

    std::vector<std::string> lines_;
    std::vector<int> levels_;
    nabla_log_callback prev_cb_ = nullptr;
    void * prev_ud_ = nullptr;
};

}   // namespace tarn_test
