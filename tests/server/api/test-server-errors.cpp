// The error object and the framing of server-sent events.
#include "base/server-common.h"

#include <gtest/gtest.h>

#include <string>

// The kind is a plain integer so that the table can hold 8 and -1, which match no known kind: they
// get code 500 and an empty type.
TEST(ServerErrors, CodeAndTypePerKind) {
    const struct {
        int32_t kind;
        int32_t code;
        const char * type;
    } cases[] = {
        {ERROR_TYPE_INVALID_REQUEST, 400, "invalid_request_error"},
        {ERROR_TYPE_AUTHENTICATION, 401, "authentication_error"},
        {ERROR_TYPE_SERVER, 500, "server_error"},
        {ERROR_TYPE_NOT_FOUND, 404, "not_found_error"},
        {ERROR_TYPE_PERMISSION, 403, "permission_error"},
        {ERROR_TYPE_UNAVAILABLE, 503, "unavailable_error"},
        {ERROR_TYPE_NOT_SUPPORTED, 501, "not_supported_error"},
        {ERROR_TYPE_EXCEED_CONTEXT_SIZE, 400, "exceed_context_size_error"},
        {8, 500, ""},
        {-1, 500, ""},
    };
    for (const auto & c : cases) {
        const common_json e = server_error_json("went wrong", (error_type) c.kind);
        // Comparing the dumped text rather than the object also pins the key order: code, message,
        // type.
        EXPECT_EQ(json_dump_safe(e), std::string(R"({"code":)") + std::to_string(c.code) +
                                         R"(,"message":"went wrong","type":")" + c.type + "\"}")
            << c.kind;
    }
    EXPECT_EQ(server_error_json("", ERROR_TYPE_SERVER)["message"].get<std::string>(), "");
}

TEST(ServerErrors, DumpSafe) {
    common_json j = common_json::object();
    // The literal is split because a hex escape takes as many hex digits as follow, and "b" is
    // one: unsplit, it would be read as \xFFb.
    j["text"] = std::string("a\xFF"
                            "b");
    j["ok"] = "\xC3\xA9";
    j["n"] = 1.5;
    // The invalid byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8, while the valid two-byte
    // character is kept as it is.
    EXPECT_EQ(json_dump_safe(j), "{\"text\":\"a\xEF\xBF\xBD"
                                 "b\",\"ok\":\"\xC3\xA9\",\"n\":1.5}");
    common_json nested = common_json::array();
    nested.push_back(j);
    // A one-element array is framed as that element alone, and the invalid byte is replaced here
    // too.
    EXPECT_EQ(server_sse_data(nested), "data: " + json_dump_safe(j) + "\n\n");
}

// An array gives one "data:" frame per element, so an empty one gives no output at all. Any other
// value is a single frame, and a string keeps its JSON quotes.
TEST(ServerErrors, SseData) {
    const common_json two = common_json::parse(R"([{"a": 1, "b": [1, 2]}, {"c": "x y"}])");
    EXPECT_EQ(server_sse_data(two), "data: {\"a\":1,\"b\":[1,2]}\n\ndata: {\"c\":\"x y\"}\n\n");
    EXPECT_EQ(server_sse_data(common_json::parse(R"({"z": null, "a": true})")), "data: {\"z\":null,\"a\":true}\n\n");
    EXPECT_EQ(server_sse_data(common_json::array()), "");
    EXPECT_EQ(server_sse_data(common_json("text")), "data: \"text\"\n\n");
}

TEST(ServerErrors, StreamLines) {
    const common_json one =
        common_json::parse(R"({"event": "response.created", "data": {"type": "response.created", "n": 2}})");
    EXPECT_EQ(server_stream_lines(one), "event: response.created\ndata: {\"type\":\"response.created\",\"n\":2}\n\n");
    common_json list = common_json::array();
    list.push_back(one);
    list.push_back(common_json::parse(R"({"event": "done", "data": "[x]"})"));
    // The event name is written bare but the data is dumped as JSON, so the string [x] stays in
    // quotes.
    EXPECT_EQ(server_stream_lines(list), "event: response.created\ndata: {\"type\":\"response.created\",\"n\":2}\n\n"
                                         "event: done\ndata: \"[x]\"\n\n");
    EXPECT_EQ(server_stream_lines(common_json::array()), "");

    // elements without "event" or "data", or with a non-string event, are access errors
    for (const char * bad :
         {R"([{"event": "a", "data": 1}, {"data": 2}])", R"({"event": "a"})", R"({"event": 3, "data": 1})", R"([1])"}) {
        // In the first input the leading element is well formed, yet the call still throws because
        // of the second; no partial output is returned.
        EXPECT_THROW(server_stream_lines(common_json::parse(bad)), common_json_error) << bad;
    }
}
