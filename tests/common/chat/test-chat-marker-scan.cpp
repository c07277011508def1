// The role-marker scan the server runs over prompt ids: which markers are found where, how the
// spans they open are closed, and the media runs it steps over.
#include "chat/chat-params.h"
#include "chat/chat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace {

// The role ids must stay non-negative: the rows put them into brace-initialised arrays of size_t,
// where a negative constant would be a narrowing error and would not compile.
constexpr int32_t SYSTEM = 1;
constexpr int32_t ASSISTANT = 2;
constexpr int32_t USER = 3;
constexpr int32_t TOOL = 4;
constexpr int32_t MEDIA = -1;   // the id a prompt holds at each media entry

// The ids are taken by value and moved into the marker, so a row can pass a braced list, including
// an empty one.
common_chat_role_marker marker(int32_t role, std::vector<int32_t> tokens) {
    common_chat_role_marker m;
    m.role = role;
    m.tokens = std::move(tokens);
    return m;
}

TEST(ChatMarkerScan, Rows) {
    struct row {
        const char * name;
        std::vector<common_chat_role_marker> markers;
        std::vector<int32_t> tokens;
        // The key is an index into the ids, so {2, 2} covers indexes 2 and 3. Two entries may
        // touch, as {1, 2} and {3, 2} do.
        std::map<size_t, size_t> media;                // start -> entry count
        // A length counts the marker's own ids and everything up to the next span or the end. With
        // nine ids and markers at 0, 3 and 7, the lengths are 3, 4 and 2.
        std::vector<std::array<size_t, 3>> expected;   // kind, start, length
    };
    // Two rows worth tracing: {1, 1} in {1, 1, 1} matches at 0 and again at 1, so the first span
    // is one id long and shorter than its marker. With a media run over indexes 2 and 3 of {1, 2,
    // 1, 2, 1, 2}, the match at 2 is passed over and the next span opens at 4.
    const std::vector<row> rows = {
        {"no ids", {marker(USER, {1, 2})}, {}, {}, {}},
        {"no marker in the ids", {marker(USER, {1, 2})}, {5, 6, 7}, {}, {}},
        {"no markers", {}, {1, 2, 3}, {}, {}},
        {"a marker at the start runs to the end", {marker(USER, {1, 2})}, {1, 2, 5, 6}, {}, {{USER, 0, 4}}},
        {"ids before the first marker belong to no span", {marker(USER, {1, 2})}, {9, 9, 1, 2, 9}, {}, {{USER, 2, 3}}},
        {"each span ends where the next one starts",
         {marker(ASSISTANT, {1, 2}), marker(USER, {3, 4})},
         {3, 4, 7, 1, 2, 8, 8, 3, 4},
         {},
         {{USER, 0, 3}, {ASSISTANT, 3, 4}, {USER, 7, 2}}},
        {"a marker found twice opens two spans",
         {marker(SYSTEM, {5})},
         {5, 0, 0, 5, 0},
         {},
         {{SYSTEM, 0, 3}, {SYSTEM, 3, 2}}},
        {"at one position the first marker of the table wins",
         {marker(TOOL, {1, 2, 3}), marker(USER, {1, 2})},
         {1, 2, 3, 9},
         {},
         {{TOOL, 0, 4}}},
        {"the same markers the other way round",
         {marker(USER, {1, 2}), marker(TOOL, {1, 2, 3})},
         {1, 2, 3, 9},
         {},
         {{USER, 0, 4}}},
        {"a marker starting inside another one is found too",
         {marker(ASSISTANT, {5, 6}), marker(USER, {6, 7})},
         {5, 6, 7, 0},
         {},
         {{ASSISTANT, 0, 1}, {USER, 1, 3}}},
        {"a marker overlapping itself is found at each start",
         {marker(USER, {1, 1})},
         {1, 1, 1},
         {},
         {{USER, 0, 1}, {USER, 1, 2}}},
        {"a marker cut off by the end is not found", {marker(USER, {1, 2})}, {7, 1}, {}, {}},
        {"a marker without ids is never found",
         {marker(USER, {}), marker(ASSISTANT, {2})},
         {1, 2, 3},
         {},
         {{ASSISTANT, 1, 2}}},
        {"ids inside a media run are not matched",
         {marker(USER, {1, 2})},
         {1, 2, 1, 2, 1, 2},
         {{2, 2}},
         {{USER, 0, 4}, {USER, 4, 2}}},
        {"a span runs on over a media run", {marker(USER, {1})}, {1, MEDIA, MEDIA, 0}, {{1, 2}}, {{USER, 0, 4}}},
        {"a marker right after a media run is found",
         {marker(USER, {1, 2})},
         {MEDIA, MEDIA, MEDIA, 1, 2},
         {{0, 3}},
         {{USER, 3, 2}}},
        {"media runs back to back are skipped in turn",
         {marker(USER, {1, 2})},
         {9, 1, 2, 1, 2, 1, 2},
         {{1, 2}, {3, 2}},
         {{USER, 5, 2}}},
        {"the media id outside a run is matched like any other",
         {marker(USER, {MEDIA})},
         {MEDIA, MEDIA, 0, MEDIA},
         {{0, 2}},
         {{USER, 3, 1}}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const auto spans = chat_marker_scan(r.markers, r.tokens, r.media);
        std::vector<std::array<size_t, 3>> got;
        // Spans are flattened to plain triples so that one vector comparison checks their number,
        // order and values together, and a failure prints them all.
        for (const auto & s : spans) {
            got.push_back({(size_t) s.kind, s.start, s.length});
        }
        EXPECT_EQ(got, r.expected);
    }
}

}   // namespace
