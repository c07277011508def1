// The "/tools" endpoint over a loopback server: the tool list, the error table, the arguments only
// the client sets, streamed calls and their end, the built-in tools' limits and edge cases, the
// start-up setup, and browsers kept away from the tools.
#include "api/server-features.h"
#include "api/server-mcp-registry.h"
#include "api/server-tools.h"
#include "common-log-file.h"
#include "fake-tool-programs.h"
#include "params/common-params.h"
#include "poll-until.h"
#include "server-process.h"
#include "server-test-client.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using tarn_test::fake_tool_programs;
using tarn_test::scratch_dir;

// A server over loopback with only the feature routes.
struct tools_server {
    server_http_context http;
    mcp_registry mcp;
    server_tools tools;

    explicit tools_server(const std::vector<std::string> & names, const std::string & runtime = "",
                          const std::string & cors = "", int32_t max_concurrent = 0,
                          const std::vector<std::string> & allowed_hosts = {}) {
        common_params p;
        p.tools_max_concurrent = max_concurrent;
        p.allowed_hosts = allowed_hosts;
        p.hosts = {"127.0.0.1"};
        p.port = 0;
        p.threads_http = 8;
        p.tools = names;
        p.tools_runtime = runtime;
        if (!cors.empty()) {
            p.cors_origins = cors;
        }
        EXPECT_TRUE(http.init(p));
        tarn_test::common_log_file quiet(LOG_LEVEL_ERROR);
        EXPECT_TRUE(server_setup_features(http, p, mcp, tools, true));
        http.is_ready = true;
        EXPECT_TRUE(http.start());
    }
    ~tools_server() {
        http.stop();
        http.join();
    }

    test_client::reply post(const std::string & body, const std::map<std::string, std::string> & headers = {}) {
        return test_client::request(http.port, "POST", "/tools", body, headers);
    }
    // The reply of a synchronous call, which must answer 200.
    common_json call(const common_json & body, const std::map<std::string, std::string> & headers = {}) {
        const test_client::reply r = post(body.dump(), headers);
        EXPECT_EQ(r.status, 200) << r.body;
        return common_json::parse(r.body);
    }
    size_t waiting_ids() {
        std::lock_guard<std::mutex> lock(tools.results.mutex_results);
        return tools.results.waiting_task_ids.size();
    }
};

common_json call_body(const std::string & tool, const common_json & params, bool stream = false) {
    common_json b = common_json::object();
    b["tool"] = tool;
    b["params"] = params;
    if (stream) {
        b["stream"] = true;
    }
    return b;
}

common_json exec_params(const std::string & command) {
    common_json p = common_json::object();
    p["command"] = command;
    return p;
}

// The events of a streamed answer, each checked to be exactly "data: <compact json>\n\n".
std::vector<common_json> events_of(const std::string & body) {
    std::vector<common_json> out;
    size_t at = 0;
    while (at < body.size()) {
        const size_t end = body.find("\n\n", at);
        EXPECT_NE(end, std::string::npos) << body;
        if (end == std::string::npos) {
            break;
        }
        const std::string event = body.substr(at, end - at);
        EXPECT_EQ(event.compare(0, 6, "data: "), 0) << event;
        const common_json j = common_json::parse(event.substr(6));
        EXPECT_EQ("data: " + j.dump(), event);
        out.push_back(j);
        at = end + 2;
    }
    return out;
}

// Checks the frame of a stream (chunks, one exit line, one final event) and returns the output.
std::string stream_output(const std::vector<common_json> & events, const std::string & exit_line) {
    EXPECT_GE(events.size(), 2u);
    if (events.size() < 2) {
        return "";
    }
    std::string output;
    for (size_t i = 0; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i].size(), 1u);
        output += events[i].at("chunk").get<std::string>();
    }
    EXPECT_EQ(events[events.size() - 2].dump(), common_json(common_json::object({{"chunk", exit_line}})).dump());
    EXPECT_EQ(events.back().dump(), R"({"done":true})");
    return output;
}

const char * const GOLDEN_LIST =
    R"J([{"display_name":"Read file","tool":"read_file","type":"server","permissions":{"write":false},)J"
    R"J("uses_cwd":true,"definition":{"type":"function","function":{"name":"read_file","description":"Read the )J"
    R"J(contents of a file. Optionally specify a 1-based line range. If append_loc is true, each line is )J"
    R"J(prefixed with its line number (e.g. \"1→...\").","parameters":{"type":"object",)J"
    R"J("properties":{"path":{"type":"string","description":"Path to the file"},"start_line":{"type":"integer",)J"
    R"J("description":"First line to read, 1-based (default: 1)"},"end_line":{"type":"integer",)J"
    R"J("description":"Last line to read, 1-based inclusive (default: end of file)"},)J"
    R"J("append_loc":{"type":"boolean","description":"Prefix each line with its line number"}},)J"
    R"J("required":["path"]}}}},{"display_name":"File search","tool":"file_glob_search","type":"server",)J"
    R"J("permissions":{"write":false},"uses_cwd":true,"definition":{"type":"function",)J"
    R"J("function":{"name":"file_glob_search","description":"Recursively search for files matching a glob )J"
    R"J(pattern under a directory. Automatically skips files ignored by .gitignore (when the directory is )J"
    R"J(inside a git repo) and common junk directories (.git, node_modules, build, dist, etc.) otherwise. A )J"
    R"J(pattern with no '/' (e.g. \"*.cpp\") matches the file's basename at any depth. A pattern containing '/' )J"
    R"J(matches the full relative path; unless already anchored with \"**/\" or a leading '/', it is )J"
    R"J(automatically prefixed with \"**/\". Use type=\"dir\" or \"all\" to also list directories; directory )J"
    R"J(entries are suffixed with '/' in the output. Note: directory listings do not apply .gitignore )J"
    R"J(filtering.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Base )J"
    R"J(directory to search in"},"include":{"type":"string","description":"Glob pattern for files to include )J"
    R"J((e.g. \"*.cpp\" or \"src/**/*.cpp\"). Default: **"},"exclude":{"type":"string","description":"Glob )J"
    R"J(pattern for files to exclude"},"type":{"type":"string","description":"Entry type to return: \"file\" )J"
    R"J((default), \"dir\" or \"all\""},"max_depth":{"type":"integer","description":"Maximum depth to descend )J"
    R"J(into subdirectories (default: 0 = unlimited; 1 = direct children only)"},"limit":{"type":"integer",)J"
    R"J("description":"Maximum number of results to return, capped at 100 (default 100)"}},)J"
    R"J("required":["path"]}}}},{"display_name":"Grep search","tool":"grep_search","type":"server",)J"
    R"J("permissions":{"write":false},"uses_cwd":true,"definition":{"type":"function",)J"
    R"J("function":{"name":"grep_search","description":"Search for a pattern in files under a path. Returns )J"
    R"J(matching lines with file paths (and, unless searching a single file, paths relative to the given )J"
    R"J(directory). Automatically skips files ignored by .gitignore (when the directory is inside a git repo) )J"
    R"J(and common junk directories (.git, node_modules, build, dist, etc.) otherwise. include/exclude: a )J"
    R"J(pattern with no '/' matches the basename at any depth; a pattern containing '/' matches the full )J"
    R"J(relative path (auto-anchored with \"**/\" unless already anchored).","parameters":{"type":"object",)J"
    R"J("properties":{"path":{"type":"string","description":"File or directory to search in"},)J"
    R"J("pattern":{"type":"string","description":"Pattern to search for (regular expression unless literal is )J"
    R"J(true)"},"include":{"type":"string","description":"Glob pattern to filter files (default: **)"},)J"
    R"J("exclude":{"type":"string","description":"Glob pattern to exclude files"},)J"
    R"J("return_line_numbers":{"type":"boolean","description":"If true, include line numbers in results"},)J"
    R"J("literal":{"type":"boolean","description":"Treat pattern as a literal string instead of a regular )J"
    R"J(expression (default: false)"},"ignore_case":{"type":"boolean","description":"Case-insensitive search )J"
    R"J((default: false)"},"context_lines":{"type":"integer","description":"Number of lines of context to show )J"
    R"J(before and after each match (default: 0)"}},"required":["path","pattern"]}}}},{"display_name":"Execute )J"
    R"J(shell command","tool":"exec_shell_command","type":"server","permissions":{"write":true},"uses_cwd":true,)J"
    R"J("definition":{"type":"function","function":{"name":"exec_shell_command","description":"Execute a shell )J"
    R"J(command and return its output (stdout and stderr combined).","parameters":{"type":"object",)J"
    R"J("properties":{"command":{"type":"string","description":"Shell command to execute"},)J"
    R"J("timeout":{"type":"integer","description":"Timeout in seconds (default 10, max 60)"},)J"
    R"J("max_output_size":{"type":"integer","description":"Maximum output size in bytes (default 16384)"}},)J"
    R"J("required":["command"]}}}},{"display_name":"Write file","tool":"write_file","type":"server",)J"
    R"J("permissions":{"write":true},"uses_cwd":true,"definition":{"type":"function",)J"
    R"J("function":{"name":"write_file","description":"Write content to a file, creating it (including parent )J"
    R"J(directories) if it does not exist. May use with edit_file for more complex edits.",)J"
    R"J("parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path of the file to )J"
    R"J(write"},"content":{"type":"string","description":"Content to write"}},"required":["path","content"]}}}},)J"
    R"J({"display_name":"Edit file","tool":"edit_file","type":"server","permissions":{"write":true},)J"
    R"J("uses_cwd":true,"definition":{"type":"function","function":{"name":"edit_file","description":"Edit a )J"
    R"J(file using exact text replacement. Each edits[].old_text must be unique in the file and is matched )J"
    R"J(against the original content, not incrementally. Merge nearby changes into one edit instead of )J"
    R"J(overlapping edits. Use write_file to replace the whole file.","parameters":{"type":"object",)J"
    R"J("properties":{"path":{"type":"string","description":"Path to the file to edit"},"edits":{"type":"array",)J"
    R"J("description":"One or more exact text replacements to apply","items":{"type":"object",)J"
    R"J("properties":{"old_text":{"type":"string","description":"Exact text to find; must be unique in the file )J"
    R"J(and must not overlap with other edits"},"new_text":{"type":"string","description":"Text to replace )J"
    R"J(old_text with"}},"required":["old_text","new_text"]}}},"required":["path","edits"]}}}},)J"
    R"J({"display_name":"Get Runtime Info","tool":"get_info","type":"server","permissions":{"write":false},)J"
    R"J("uses_cwd":true,"definition":{"type":"function","function":{"name":"get_info","description":"Returns )J"
    R"J(runtime info: the OS name/version and the current working directory","parameters":{"type":"object",)J"
    R"J("properties":{}}}}}])J";

TEST(ServerTools, GetListsTheToolsInTableOrder) {
    tools_server s({"all"});
    const test_client::reply r = test_client::request(s.http.port, "GET", "/tools");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, GOLDEN_LIST);
}

std::string error_body(int code, const std::string & message, const char * type) {
    common_json e = common_json::object();
    e["code"] = code;
    e["message"] = message;
    e["type"] = type;
    return e.dump();
}

std::string parse_error_text(const std::string & text) {
    try {
        common_json::parse(text);
    } catch (const common_json_error & e) {
        return e.what();
    }
    return "";
}

TEST(ServerTools, PostErrorTable) {
    tools_server s({"all"});
    struct row {
        const char * what;
        std::string body;
        std::map<std::string, std::string> headers;
        int status;
        std::string answer;
    };
    const std::vector<row> rows = {
        {"not JSON", "not json", {}, 400, error_body(400, parse_error_text("not json"), "invalid_request_error")},
        {"no tool",
         "{}",
         {},
         400,
         error_body(400, "[json.exception.out_of_range.403] key 'tool' not found", "invalid_request_error")},
        {"tool not a string",
         R"({"tool":3})",
         {},
         400,
         error_body(400, "[json.exception.type_error.302] type must be string, but is number",
                    "invalid_request_error")},
        {"stream not a boolean",
         R"({"tool":"read_file","stream":1})",
         {},
         400,
         error_body(400, "[json.exception.type_error.302] type must be boolean, but is number",
                    "invalid_request_error")},
        {"unknown tool",
         R"({"tool":"nope"})",
         {},
         404,
         error_body(400, "unknown tool \"nope\"", "invalid_request_error")},
        {"streamed read_file",
         R"({"tool":"read_file","params":{"path":"x"},"stream":true})",
         {},
         404,
         error_body(400, "tool \"read_file\" does not support stream = true", "invalid_request_error")},
        {"missing required argument",
         R"({"tool":"exec_shell_command","params":{}})",
         {},
         400,
         error_body(400, "[json.exception.out_of_range.403] key 'command' not found", "invalid_request_error")},
        {"a runtime error",
         R"({"tool":"get_info"})",
         {{"X-Tool-Runtime", "bogus:thing"}},
         500,
         error_body(500, "unknown tool runtime: bogus:thing", "server_error")},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const test_client::reply got = s.post(r.body, r.headers);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.body, r.answer);
    }
}

TEST(ServerTools, FixedRuntimeRefusesTheHeaderAndReachesTheTool) {
    fake_tool_programs fakes;
    tools_server s({"all"}, "ssh:h");
    for (const char * tool : {"exec_shell_command", "nope"}) {
        SCOPED_TRACE(tool);
        const test_client::reply r =
            s.post(call_body(tool, exec_params("echo hi")).dump(), {{"x-tool-runtime", "ssh:other"}});
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body,
                  error_body(403, "x-tool-runtime is not allowed when --tools-runtime is set", "permission_error"));
    }
    EXPECT_TRUE(fakes.calls().empty());
    const common_json reply = s.call(call_body("exec_shell_command", exec_params("echo hi")));
    EXPECT_EQ(reply.at("plain_text_response").get<std::string>(), "hi\n\n[exit code: 0]");
    const auto calls = fakes.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], "ssh");
    EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), "h"), calls[0].end());
}

TEST(ServerTools, ClientOnlyArgumentsComeFromTheHeaders) {
    scratch_dir dir;
    dir.write("a.txt", "alpha\n");
    tools_server s({"all"});
    common_json params = common_json::object();
    params["path"] = "a.txt";
    params["cwd"] = "/nonexistent-dir";
    params["runtime"] = "bogus:thing";
    params["resp_type"] = "base64";
    struct row {
        const char * what;
        std::map<std::string, std::string> headers;
        std::string answer;
    };
    const std::vector<row> rows = {
        {"header cwd, model's arguments dropped", {{"X-Tool-Cwd", dir.dir()}}, R"({"plain_text_response":"alpha\n"})"},
        {"header in capitals", {{"X-TOOL-CWD", dir.dir()}}, R"({"plain_text_response":"alpha\n"})"},
        {"header reply form",
         {{"x-tool-cwd", dir.dir()}, {"x-resp-type", "base64"}},
         R"({"base64":"YWxwaGEK","size_bytes":6})"},
        {"empty headers do nothing",
         {{"x-tool-cwd", ""}, {"x-tool-runtime", ""}, {"x-resp-type", ""}},
         R"({"error":"cannot stat file: a.txt"})"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(s.call(call_body("read_file", params), r.headers).dump(), r.answer);
    }
    // the tool sees the header's directory as it was given, unresolved
    const common_json info = s.call(call_body("get_info", common_json::object()), {{"x-tool-cwd", dir.dir() + "/."}});
    EXPECT_EQ(info.at("cwd").get<std::string>(), dir.dir() + "/.");
    EXPECT_NE(info.at("os").get<std::string>(), "unknown");
    // without one, the server's own directory, and the system's name as uname gives it
    const common_json here = s.call(call_body("get_info", common_json::object()));
    EXPECT_EQ(here.at("cwd").get<std::string>(), std::filesystem::current_path().string());
    EXPECT_EQ(here.at("os").get<std::string>().compare(0, 5, "Linux"), 0);
}

TEST(ServerTools, StreamedCommandSendsChunksOneExitLineAndOneFinalEvent) {
    tools_server s({"all"});
    const test_client::reply r = s.post(
        call_body("exec_shell_command", exec_params("printf 'a\\n'; sleep 0.2; printf 'b'; exit 3"), true).dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "text/event-stream");
    const std::vector<common_json> events = events_of(r.body);
    EXPECT_GE(events.size(), 4u);   // two output chunks at least: they came apart in time
    EXPECT_EQ(stream_output(events, "\n[exit code: 3]"), "a\nb");
    EXPECT_EQ(s.waiting_ids(), 0u);

    // not streamed: one JSON object
    const common_json one = s.call(call_body("exec_shell_command", exec_params("printf 'a\\n'; exit 3")));
    EXPECT_EQ(one.dump(), R"({"plain_text_response":"a\n\n[exit code: 3]"})");
}

TEST(ServerTools, FailingStreamedToolEndsWithTheError) {
    tools_server s({"all"});
    struct row {
        const char * what;
        common_json params;
        std::map<std::string, std::string> headers;
        std::string final_event;
    };
    const std::vector<row> rows = {
        {"no command",
         common_json::object(),
         {},
         R"({"done":true,"error":"[json.exception.out_of_range.403] key 'command' not found"})"},
        {"bad runtime",
         exec_params("echo x"),
         {{"x-tool-runtime", "bogus:thing"}},
         R"({"done":true,"error":"unknown tool runtime: bogus:thing"})"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const test_client::reply got = s.post(call_body("exec_shell_command", r.params, true).dump(), r.headers);
        EXPECT_EQ(got.status, 200);
        const std::vector<common_json> events = events_of(got.body);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].dump(), r.final_event);
    }
    EXPECT_EQ(s.waiting_ids(), 0u);
}

TEST(ServerTools, ConcurrentStreamsNeverMix) {
    tools_server s({"all"});
    std::string bodies[2];
    std::thread threads[2];
    const char * const letters[2] = {"A", "B"};
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            const std::string cmd = std::string("for n in 1 2 3 4 5; do echo ") + letters[i] + "$n; sleep 0.05; done";
            bodies[i] = s.post(call_body("exec_shell_command", exec_params(cmd), true).dump()).body;
        });
    }
    for (auto & t : threads) {
        t.join();
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(letters[i]);
        std::string expected;
        for (int n = 1; n <= 5; ++n) {
            expected += std::string(letters[i]) + std::to_string(n) + "\n";
        }
        EXPECT_EQ(stream_output(events_of(bodies[i]), "\n[exit code: 0]"), expected);
    }
    EXPECT_EQ(s.waiting_ids(), 0u);
}

TEST(ServerTools, ClientClosingStopsTheStreamedCommand) {
    scratch_dir dir;
    const std::string pid_file = dir.path("pid");
    tools_server s({"all"});
    {
        namespace net = boost::asio;
        net::io_context ioc;
        net::ip::tcp::socket sock(ioc);
        sock.connect({net::ip::make_address("127.0.0.1"), (unsigned short) s.http.port});
        const std::string body =
            call_body("exec_shell_command", exec_params("echo $$ > '" + pid_file + "'; exec sleep 300"), true).dump();
        const std::string req = "POST /tools HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
        net::write(sock, net::buffer(req));
        ASSERT_TRUE(tarn_test::poll_until([&] { return tarn_test::read_text(pid_file).size() > 1; }, 5000));
        EXPECT_EQ(s.waiting_ids(), 1u);
    }   // the client goes
    const auto closed = std::chrono::steady_clock::now();
    const pid_t pid = (pid_t) std::atoi(tarn_test::read_text(pid_file).c_str());
    ASSERT_GT(pid, 0);
    // left running, the command would take its 300 s; the bound leaves room for a loaded machine
    EXPECT_TRUE(tarn_test::poll_until([&] { return ::kill(pid, 0) != 0; }, 20000));
    EXPECT_TRUE(tarn_test::poll_until([&] { return s.waiting_ids() == 0; }, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(20));
}

// Calls beyond the limit are answered at once with 429, streamed calls holding their place until
// their tool has finished; the places come back when the calls end.
TEST(ServerTools, CallsBeyondTheLimitAnswer429) {
    scratch_dir dir;
    const std::string go = dir.path("go");
    const int32_t limit = 3;
    tools_server s({"all"}, "", "", limit);
    EXPECT_EQ(s.tools.call_limit(), limit);
    const std::string wait_cmd = "while [ ! -f '" + go + "' ]; do sleep 0.02; done; echo released";
    std::vector<test_client::reply> replies(limit + 1);
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i <= limit; ++i) {
        callers.emplace_back([&, i] {
            // every other call streamed: both kinds take a place
            replies[i] = s.post(call_body("exec_shell_command", exec_params(wait_cmd), i % 2 == 1).dump());
            answered++;
        });
    }
    // the calls beyond the limit answer while the others still wait for the file
    ASSERT_TRUE(tarn_test::poll_until([&] { return answered.load() == 1 && s.tools.running.load() == limit; }, 10000));
    int busy = -1;
    for (int i = 0; i <= limit; ++i) {
        if (replies[i].status == 429) {
            busy = i;
        }
    }
    ASSERT_GE(busy, 0);
    const test_client::reply & refused = replies[busy];
    EXPECT_EQ(refused.headers.count("retry-after"), 1u);
    EXPECT_EQ(refused.headers.at("retry-after"), "1");
    const common_json err = common_json::parse(refused.body);
    EXPECT_EQ(err.at("code"), 429);
    EXPECT_EQ(err.at("message"), "too many tool calls at once (at most 3, see --tools-max-concurrent)");
    std::ofstream(go).put('x');
    for (auto & t : callers) {
        t.join();
    }
    int ok = 0;
    for (int i = 0; i <= limit; ++i) {
        if (i == busy) {
            continue;
        }
        EXPECT_EQ(replies[i].status, 200) << replies[i].body;
        ok += replies[i].body.find("released") != std::string::npos;
    }
    EXPECT_EQ(ok, limit);
    ASSERT_TRUE(tarn_test::poll_until([&] { return s.tools.running.load() == 0; }, 5000));
    EXPECT_EQ(s.post(call_body("get_info", common_json::object()).dump()).status, 200);
}

TEST(ServerTools, ExecLimits) {
    fake_tool_programs fakes;
    tools_server s({"all"});
    const std::string big = "head -c 20000 /dev/zero | tr '\\0' x";
    const std::string cap = std::string(16384, 'x') + "\n[output truncated]\n[exit code: 0]";
    struct row {
        const char * what;
        std::string command;
        common_json timeout;           // null: not given
        common_json max_output_size;   // null: not given
        bool over_ssh;
        std::string reply;          // empty: not checked
        const char * far_timeout;   // the time-out the fake ssh receives, null: not checked
        bool warns;
    };
    const std::vector<row> rows = {
        {"timeout 120 is 60", "true", 120, nullptr, true, "\n[exit code: 0]", "60s", false},
        {"string timeout is 10", "true", "5", nullptr, true, "\n[exit code: 0]", "10s", true},
        {"default output cap", big, nullptr, nullptr, false, cap, nullptr, false},
        {"cap 100000 is 16384", big, nullptr, 100000, false, cap, nullptr, false},
        {"cap -1 is 16384", big, nullptr, -1, false, cap, nullptr, false},
        {"cap 0 leaves the marker", "echo something", nullptr, 0, false, "\n[output truncated]\n[exit code: 0]",
         nullptr, false},
        {"a fraction of a byte is 0", "echo something", nullptr, 0.7, false, "\n[output truncated]\n[exit code: 0]",
         nullptr, false},
        {"timeout 1", "sleep 60", 1, nullptr, false, "\n[exit code: 99] [exit due to timed out]", nullptr, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        fakes.clear_calls();
        common_json p = exec_params(r.command);
        if (!r.timeout.is_null()) {
            p["timeout"] = r.timeout;
        }
        if (!r.max_output_size.is_null()) {
            p["max_output_size"] = r.max_output_size;
        }
        std::map<std::string, std::string> headers;
        if (r.over_ssh) {
            headers["x-tool-runtime"] = "ssh:h";
        }
        tarn_test::common_log_file log(LOG_LEVEL_WARN);
        const auto t0 = std::chrono::steady_clock::now();
        const common_json reply = s.call(call_body("exec_shell_command", p), headers);
        // a missed time-out would run the minute's sleep; the bound leaves room for a loaded machine
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        EXPECT_EQ(reply.at("plain_text_response").get<std::string>(), r.reply);
        EXPECT_EQ(log.count("Wrong type supplied for parameter 'timeout', using default value"), r.warns ? 1u : 0u);
        if (r.far_timeout) {
            const auto calls = fakes.calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_NE(calls[0].back().find(std::string("'timeout' '") + r.far_timeout + "'"), std::string::npos)
                << calls[0].back();
        }
    }
}

// The reply a plain model of read_file gives: all lines split at once, then walked.
std::string reference_read(const std::string & bytes, int64_t start, int64_t end, bool append_loc) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t nl = bytes.find('\n', at);
        lines.push_back(bytes.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? bytes.size() : nl + 1;
    }
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        const int64_t n = (int64_t) i + 1;
        if (n < start) {
            continue;
        }
        if (end != -1 && n > end) {
            break;
        }
        const std::string entry = (append_loc ? std::to_string(n) + "\xe2\x86\x92" : "") + lines[i] + "\n";
        if (text.size() + entry.size() > 16384) {
            text += "[output truncated]";
            break;
        }
        text += entry;
    }
    return text;
}

TEST(ServerTools, ReadFileEdgeCases) {
    scratch_dir dir;
    std::string lines;   // numbered lines, well past the reply cap
    for (int i = 1; i <= 3000; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    const std::string exact(16384, 'q');
    dir.write("empty", "");
    dir.write("exact", exact);
    dir.write("over", exact + "q");
    dir.write("two", "first\nsecond");
    dir.write("crlf", "a\r\nb\r\n");
    dir.write("lines", lines);
    tools_server s({"all"});
    const std::map<std::string, std::string> here = {{"x-tool-cwd", dir.dir()}};
    struct row {
        const char * what;
        const char * file;
        common_json extra;
        std::string reply;   // empty: the reference's text reply
    };
    auto args = [](std::initializer_list<std::pair<const char *, common_json>> kv) {
        common_json o = common_json::object();
        for (const auto & p : kv) {
            o[p.first] = p.second;
        }
        return o;
    };
    const std::vector<row> rows = {
        {"empty file", "empty", args({}), R"({"plain_text_response":""})"},
        {"empty file as base64", "empty", args({{"resp_type", "base64"}}), R"({"base64":"","size_bytes":0})"},
        {"16384 bytes", "exact", args({}), ""},
        {"16385 bytes", "over", args({}),
         R"({"error":"file too large (16385 bytes, max 16384). Use start_line/end_line to read a portion."})"},
        {"start_line alone keeps the check", "over", args({{"start_line", 2}}),
         R"({"error":"file too large (16385 bytes, max 16384). Use start_line/end_line to read a portion."})"},
        {"end_line lifts it", "over", args({{"end_line", 5}}), ""},
        {"start_line 0", "two", args({{"start_line", 0}}), R"({"plain_text_response":"first\nsecond\n"})"},
        {"start_line negative", "two", args({{"start_line", -4}}), ""},
        {"start_line past the end", "two", args({{"start_line", 3}}), R"({"plain_text_response":""})"},
        {"end_line below start", "lines", args({{"start_line", 5}, {"end_line", 4}}), R"({"plain_text_response":""})"},
        {"end_line below 1", "lines", args({{"end_line", 0}}), R"({"plain_text_response":""})"},
        {"second line numbered", "two", args({{"start_line", 2}, {"append_loc", true}}),
         "{\"plain_text_response\":\"2\xe2\x86\x92second\\n\"}"},
        {"CRLF kept", "crlf", args({}), R"({"plain_text_response":"a\r\nb\r\n"})"},
        {"range cut at the cap", "lines", args({{"start_line", 10}, {"end_line", 2900}}), ""},
        {"range cut at the cap, numbered", "lines", args({{"end_line", 2900}, {"append_loc", true}}), ""},
        {"range inside", "lines", args({{"start_line", 2990}, {"end_line", 2995}, {"append_loc", true}}), ""},
        {"string start_line ignored", "two", args({{"start_line", "2"}}), ""},
        {"case of base64 matters", "two", args({{"resp_type", "BASE64"}}), ""},
        {"base64", "two", args({{"resp_type", "base64"}}), R"({"base64":"Zmlyc3QKc2Vjb25k","size_bytes":12})"},
        {"missing file", "none", args({}), R"({"error":"cannot stat file: none"})"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        common_json p = r.extra;
        p["path"] = r.file;
        std::map<std::string, std::string> headers = here;
        if (p.contains("resp_type")) {
            headers["x-resp-type"] = p.at("resp_type").get<std::string>();
        }
        tarn_test::common_log_file quiet(LOG_LEVEL_ERROR);
        const common_json reply = s.call(call_body("read_file", p), headers);
        if (!r.reply.empty()) {
            EXPECT_EQ(reply.dump(), r.reply);
            continue;
        }
        const std::string bytes = tarn_test::read_text(dir.path(r.file));
        const auto num = [&](const char * k, int64_t d) {
            return p.contains(k) && p.at(k).is_number() ? p.at(k).get<int64_t>() : d;
        };
        const bool loc = p.contains("append_loc") && p.at("append_loc").get<bool>();
        const std::string want = reference_read(bytes, num("start_line", 1), num("end_line", -1), loc);
        EXPECT_EQ(reply.at("plain_text_response").get<std::string>(), want);
    }
    // the cut leaves the last whole line and the mark
    const std::string cut =
        s.call(call_body("read_file", args({{"path", "lines"}, {"end_line", 2900}})), here).at("plain_text_response");
    ASSERT_GT(cut.size(), 18u);
    EXPECT_EQ(cut.substr(cut.size() - 19), "\n[output truncated]");
    EXPECT_LE(cut.size(), 16384u + 18u);
}

TEST(ServerTools, ReadFileRangeOfAHugeFileAnswersAtOnce) {
    scratch_dir dir;
    const std::string path = dir.write("huge", "one\ntwo\nthree\n");
    // 256 GiB, sparse: reading all of it would take a minute or more, far past the bound below
    ASSERT_EQ(::truncate(path.c_str(), (off_t) 256 << 30), 0) << std::strerror(errno);
    tools_server s({"read_file"});
    common_json p = common_json::object();
    p["path"] = path;
    p["start_line"] = 1;
    p["end_line"] = 2;
    const auto t0 = std::chrono::steady_clock::now();
    const common_json reply = s.call(call_body("read_file", p));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(reply.dump(), R"({"plain_text_response":"one\ntwo\n"})");
    // a range past the text stops at the reply cap, also within the zeros
    p["start_line"] = 3;
    p["end_line"] = 4;
    const std::string zeros = s.call(call_body("read_file", p)).at("plain_text_response");
    EXPECT_EQ(zeros.substr(0, 6), "three\n");
    EXPECT_EQ(zeros.substr(zeros.size() - 18), "[output truncated]");
}

TEST(ServerTools, WriteFileCreatesParents) {
    scratch_dir dir;
    tools_server s({"all"});
    struct row {
        const char * path;
        std::string content;
        uint64_t bytes;
    };
    const std::vector<row> rows = {
        {"deep/er/new.txt", "hello\n", 6},
        {"deep/er/new.txt", "", 0},
        {"euro.txt", "\xe2\x82\xac", 3},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.path);
        common_json p = common_json::object();
        p["path"] = r.path;
        p["content"] = r.content;
        const common_json reply = s.call(call_body("write_file", p), {{"x-tool-cwd", dir.dir()}});
        common_json want = common_json::object();
        want["result"] = "file written successfully";
        want["path"] = r.path;
        want["bytes"] = r.bytes;
        EXPECT_EQ(reply.dump(), want.dump());
        EXPECT_EQ(tarn_test::read_text(dir.path(r.path)), r.content);
    }
    common_json p = common_json::object();
    p["path"] = dir.dir();   // a folder cannot be written over
    p["content"] = "x";
    EXPECT_EQ(s.call(call_body("write_file", p)).dump(),
              common_json(common_json::object({{"error", "failed to write file: " + dir.dir()}})).dump());
}

std::vector<std::string> names_of(const server_tools & tools) {
    std::vector<std::string> out;
    for (const auto & t : tools.tools) {
        out.push_back(t->name);
    }
    return out;
}

TEST(ServerTools, SetupChoosesTheToolsInTableOrder) {
    const std::vector<std::string> all = {"read_file",  "file_glob_search", "grep_search", "exec_shell_command",
                                          "write_file", "edit_file",        "get_info"};
    struct row {
        const char * what;
        std::vector<std::string> names;
        std::vector<std::string> registered;
        const char * error;   // null: none
    };
    const std::vector<row> rows = {
        {"all", {"all"}, all, nullptr},
        {"given order does not matter", {"get_info", "read_file"}, {"read_file", "get_info"}, nullptr},
        {"twice counts once", {"write_file", "write_file"}, {"write_file"}, nullptr},
        {"all and a name", {"all", "get_info"}, all, nullptr},
        {"unknown name",
         {"all", "nope"},
         {},
         "unknown tool \"nope\". available tools: read_file, file_glob_search, grep_search, exec_shell_command, "
         "write_file, edit_file, get_info"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        server_tools tools;
        mcp_registry mcp;
        if (r.error) {
            try {
                server_tools_setup(tools, r.names, mcp, "");
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), r.error);
            }
            EXPECT_TRUE(tools.tools.empty());
            continue;
        }
        server_tools_setup(tools, r.names, mcp, "");
        EXPECT_EQ(names_of(tools), r.registered);
        EXPECT_TRUE(tools.get_tools && tools.post_tools);
    }
}

TEST(ServerTools, BrowsersReachToolsOnlyFromTheirOwnOrigin) {
    tools_server s({"all"}, "", "*");
    const std::string body = call_body("get_info", common_json::object()).dump();
    const std::string own = "http://127.0.0.1:" + std::to_string(s.http.port);
    struct row {
        const char * what;
        std::map<std::string, std::string> headers;
        int status;
    };
    const std::vector<row> rows = {
        {"cross-site page", {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}}, 403},
        {"cross-site fetch without origin", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"own origin", {{"Origin", own}, {"Host", "127.0.0.1:" + std::to_string(s.http.port)}}, 200},
        {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"no origin", {{"Content-Type", "text/plain"}}, 200},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        const test_client::reply got = s.post(body, r.headers);
        EXPECT_EQ(got.status, r.status) << got.body;
    }
    // elsewhere "*" still admits the page: the route itself answers
    const test_client::reply other =
        test_client::request(s.http.port, "POST", "/cors-proxy", "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(other.body, R"({"error":{"message":"this feature is disabled","type":"feature_disabled"}})");
}

// A listed origin reaches the tools at this server's own address, or under a name of it that
// --allowed-hosts lists; a listed origin alone does not make its Host this server's.
TEST(ServerTools, BrowsersReachToolsFromAnOriginListedByName) {
    const std::string body = call_body("get_info", common_json::object()).dump();
    {
        tools_server s({"all"}, "", "http://ui.example", 0, {"ui.example"});
        EXPECT_EQ(s.post(body, {{"Origin", "http://ui.example"}, {"Host", "ui.example"}}).status, 200);
        EXPECT_EQ(s.post(body, {{"Origin", "http://evil.example"}, {"Host", "ui.example"}}).status, 403);
    }
    tools_server s({"all"}, "", "http://ui.example");
    EXPECT_EQ(s.post(body, {{"Origin", "http://ui.example"}}).status, 200);
    EXPECT_EQ(s.post(body, {{"Origin", "http://ui.example"}, {"Host", "ui.example"}}).status, 403);
}

// A page on a rebinding name (its Origin equal to its Host) reaches no tool of the program under
// any CORS setting, and runs nothing; the same call naming the server itself runs.
TEST(ServerTools, ProgramRefusesARebindingPageUnderEveryCorsSetting) {
    scratch_dir models;
    scratch_dir work;
    tarn_test::scoped_env endpoint("MODEL_ENDPOINT", "http://127.0.0.1:9");
    for (const char * cors : {"*", "localhost", "http://evil.example"}) {
        SCOPED_TRACE(cors);
        tarn_test::server_process server(TARN_SERVER_BIN,
                                         {"--models-dir", models.dir(), "--host", "127.0.0.1", "--port", "0", "--tools",
                                          "exec_shell_command", "--cors-origins", cors},
                                         false);
        ASSERT_TRUE(server.wait_for("listening on", 60000)) << server.err_text;
        const int port = server.port();
        ASSERT_GT(port, 0) << server.err_text;
        const std::string marker = work.path(std::string("ran-") + std::to_string(port));
        const std::string body = call_body("exec_shell_command", exec_params("echo hi > '" + marker + "'")).dump();
        const std::string evil = "evil.example:" + std::to_string(port);
        const test_client::reply page =
            test_client::request(port, "POST", "/tools", body, {{"Host", evil}, {"Origin", "http://" + evil}});
        EXPECT_EQ(page.status, 403) << page.body;
        EXPECT_EQ(page.body, R"J({"error":{"message":"Host header does not name this server (see --allowed-hosts)",)J"
                             R"J("type":"permission_error","code":403}})J");
        EXPECT_FALSE(std::filesystem::exists(marker));
        const test_client::reply own = test_client::request(port, "POST", "/tools", body);
        EXPECT_EQ(own.status, 200) << own.body;
        EXPECT_TRUE(std::filesystem::exists(marker));
        ::kill(server.pid, SIGINT);
        EXPECT_EQ(server.wait_exit(60000), 0) << server.err_text;
    }
}

// The program fills the tool list and the runtime from its options at start-up.
TEST(ServerTools, ProgramOptionsFillTheToolList) {
    fake_tool_programs fakes;
    scratch_dir models;
    tarn_test::scoped_env endpoint("MODEL_ENDPOINT", "http://127.0.0.1:9");
    tarn_test::server_process server(TARN_SERVER_BIN,
                                     {"--models-dir", models.dir(), "--host", "127.0.0.1", "--port", "0", "--tools",
                                      "get_info,read_file", "--tools-runtime", "ssh:h"},
                                     false);
    ASSERT_TRUE(server.wait_for("listening on", 60000)) << server.err_text;
    const int port = server.port();
    ASSERT_GT(port, 0) << server.err_text;
    const test_client::reply list = test_client::request(port, "GET", "/tools");
    EXPECT_EQ(list.status, 200);
    std::vector<std::string> names;
    for (const auto & t : common_json::parse(list.body)) {
        names.push_back(t.at("tool").get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"read_file", "get_info"}));
    const test_client::reply info = test_client::request(port, "POST", "/tools", R"({"tool":"get_info"})");
    EXPECT_EQ(info.status, 200) << info.body;
    bool over_ssh = false;
    for (const auto & call : fakes.calls()) {
        over_ssh =
            over_ssh || (!call.empty() && call[0] == "ssh" && call.back().find("'uname' '-a'") != std::string::npos);
    }
    EXPECT_TRUE(over_ssh);
    ::kill(server.pid, SIGINT);
    EXPECT_EQ(server.wait_exit(60000), 0) << server.err_text;
}

}   // namespace
