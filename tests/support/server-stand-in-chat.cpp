// The marker scanner of the chat layer; it only records its media runs (the format names now come
// from the common library).
#include "server-stand-ins.h"

#include "chat.h"

static std::map<size_t, size_t> & last_media() {
    static std::map<size_t, size_t> m;
    return m;
}

const std::map<size_t, size_t> & tarn_test::stand_in_last_marker_scan_media() { return last_media(); }

std::vector<common_chat_marker_span> chat_marker_scan(const std::vector<common_chat_role_marker> & markers,
                                                      const std::vector<int32_t> & tokens,
                                                      const std::map<size_t, size_t> & media_runs) {
    (void) markers;
    last_media() = media_runs;
    return {common_chat_marker_span{0, 0, tokens.size()}};
}
