// The server's role-marker scan over prompt ids.
#include "chat-params.h"
#include "chat.h"

#include <algorithm>

// One pass from left to right, so matches never overlap. Ids before the first marker belong to no
// span.
std::vector<common_chat_marker_span> chat_marker_scan(const std::vector<common_chat_role_marker> & markers,
                                                      const std::vector<int32_t> & tokens,
                                                      const std::map<size_t, size_t> & media_runs) {
    std::vector<std::pair<int32_t, size_t>> found;   // kind, start
    size_t pos = 0;
    while (pos < tokens.size()) {
        const auto run = media_runs.find(pos);
        if (run != media_runs.end()) {
            // A run of length 0 still advances by one, otherwise the loop would not end.
            pos += std::max<size_t>(run->second, 1);
            continue;
        }
        const common_chat_role_marker * hit = nullptr;
        for (const auto & m : markers) {
            // The length test must come before std::equal, which reads that many ids from pos. The
            // first match in list order wins, so a marker that is a prefix of another hides it
            // when listed earlier.
            if (!m.tokens.empty() && m.tokens.size() <= tokens.size() - pos &&
                std::equal(m.tokens.begin(), m.tokens.end(), tokens.begin() + (std::ptrdiff_t) pos)) {
                hit = &m;
                break;
            }
        }
        if (hit != nullptr) {
            found.emplace_back(hit->role, pos);
            pos += hit->tokens.size();
        } else {
            pos++;
        }
    }
    std::vector<common_chat_marker_span> spans;
    for (size_t i = 0; i < found.size(); i++) {
        // With 10 ids and markers at 2 and 7, the spans are start 2 length 5 and start 7 length 3.
        const size_t end = i + 1 < found.size() ? found[i + 1].second : tokens.size();
        spans.push_back(common_chat_marker_span{found[i].first, found[i].second, end - found[i].second});
    }
    return spans;
}
