// Format names and the marker scanner of the chat layer; the scanner only records its media runs.
#include "server-stand-ins.h"

#include "chat.h"

#include <stdexcept>

static std::map<size_t, size_t> & last_media() {
    static std::map<size_t, size_t> m;
    return m;
}

const std::map<size_t, size_t> & tarn_test::stand_in_last_marker_scan_media() { return last_media(); }

std::string common_chat_format_name(int32_t format) {
    if (format == 0) {
        return "Content-only";
    }
    throw std::runtime_error("Unknown chat format");
}

std::string common_reasoning_format_name(int32_t format) {
    switch (format) {
        case 0: return "none";
        case 1: return "auto";
        case 2: return "deepseek-legacy";
        case 3: return "deepseek";
    }
    throw std::runtime_error("Unknown reasoning format");
}

std::vector<common_chat_marker_span> chat_marker_scan(const std::vector<common_chat_role_marker> & markers,
                                                      const std::vector<int32_t> & tokens,
                                                      const std::map<size_t, size_t> & media_runs) {
    (void) markers;
    last_media() = media_runs;
    return {common_chat_marker_span{0, 0, tokens.size()}};
}
