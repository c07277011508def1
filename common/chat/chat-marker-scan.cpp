// The server's role-marker scan over prompt ids: the same walk as the role segments of a prepared
// request, so both cut a prompt at the same places.
#include "chat-params.h"
#include "chat-request.h"
#include "chat.h"

std::vector<common_chat_marker_span> chat_marker_scan(const std::vector<common_chat_role_marker> & markers,
                                                      const std::vector<int32_t> & tokens,
                                                      const std::map<size_t, size_t> & media_runs) {
    std::vector<common_chat_marker_span> spans;
    for (const auto & seg : common_chat_role_segments(markers, tokens, media_runs)) {
        spans.push_back(common_chat_marker_span{seg.role, seg.start, seg.length});
    }
    return spans;
}
