// A small MCP server for the client tests: reads JSON-RPC lines on stdin, appends each line it
// receives to a log file, and answers initialize, tools/list and tools/call. Usage:
//   mcp-helper-server MODE LOG
// MODE: echo (plain), notify (a notification and a reply to another id before each reply), crlf
// (replies end in "\r\n", blank lines between), exit-after-reply (exits after each call's reply),
// exit-mid-call (exits on a call without replying), oversized (a 9 MiB line before each call's
// reply), stderr-flood (556 numbered lines on stderr at start), init-error (initialize fails, one
// stderr line), ignore-stdin (never reads; sleeps).
//   mcp-helper-server MODE LOG NAMES   lists the comma-separated NAMES instead of "t" and "env"
// Tools: "t" answers its "text" argument; "env" answers the environment, one entry per line;
// "raw" answers with its "reply" argument's members as the whole reply beside "jsonrpc" and "id".
// Every call sleeps its "sleep_ms" argument first.
#include "base/json.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

extern char ** environ;

namespace {

std::string g_mode;
std::string g_names;   // tools to list instead of the default two

void send(const common_json & message) {
    const std::string end = g_mode == "crlf" ? "\r\n\r\n" : "\n";
    std::cout << message.dump() << end << std::flush;
}

common_json reply_to(const common_json & id) {
    common_json r = common_json::empty_object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    return r;
}

common_json text_result(const std::string & text) {
    common_json part = common_json::empty_object();
    part["type"] = "text";
    part["text"] = text;
    common_json result = common_json::empty_object();
    result["content"] = common_json::array();
    result["content"].push_back(part);
    return result;
}

void answer_call(const common_json & msg) {
    const common_json & params = msg["params"];
    const std::string tool = params["name"].get<std::string>();
    const common_json & args = params["arguments"];
    if (args.is_object() && args.contains("sleep_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(args["sleep_ms"].get<int>()));
    }
    if (g_mode == "exit-mid-call") {
        std::_Exit(0);
    }
    if (g_mode == "oversized") {
        std::cout << std::string(9u << 20, 'x') << "\n" << std::flush;
    }
    common_json reply = reply_to(msg["id"]);
    if (tool == "t") {
        reply["result"] = text_result(args.contains("text") ? args["text"].get<std::string>() : "");
    } else if (tool == "env") {
        std::string all;
        for (char ** e = environ; e && *e; ++e) {
            all += *e;
            all += "\n";
        }
        reply["result"] = text_result(all);
    } else if (tool == "raw") {
        for (auto it = args["reply"].begin(); it != args["reply"].end(); ++it) {
            reply[it.key()] = it.value();
        }
    } else {
        reply["error"] = common_json::empty_object();
        reply["error"]["code"] = -32602;
        reply["error"]["message"] = "no such tool";
    }
    send(reply);
    if (g_mode == "exit-after-reply") {
        std::_Exit(0);
    }
}

}   // namespace

int main(int argc, char ** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mcp-helper-server MODE LOG\n");
        return 2;
    }
    g_mode = argv[1];
    if (argc > 3) {
        g_names = argv[3];
    }
    std::ofstream log(argv[2], std::ios::app);
    if (g_mode == "ignore-stdin") {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (g_mode == "stderr-flood") {
        for (int i = 0; i < 556; ++i) {
            std::fprintf(stderr, "stderr line %05d\n", i);
        }
        std::fflush(stderr);
    }
    if (g_mode == "init-error") {
        std::fprintf(stderr, "bad\n");
        std::fflush(stderr);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        log << line << "\n" << std::flush;
        common_json msg;
        try {
            msg = common_json::parse(line);
        } catch (const std::exception &) {
            continue;
        }
        if (!msg.contains("id")) {
            continue;   // notifications need no answer
        }
        const std::string method = msg["method"].get<std::string>();
        if (g_mode == "notify") {
            common_json note = common_json::empty_object();
            note["jsonrpc"] = "2.0";
            note["method"] = "notifications/message";
            send(note);
            common_json other = reply_to(99999);
            other["result"] = common_json::empty_object();
            send(other);
        }
        if (method == "initialize") {
            common_json r = reply_to(msg["id"]);
            if (g_mode == "init-error") {
                r["error"] = common_json::empty_object();
                r["error"]["code"] = -1;
                r["error"]["message"] = "nope";
            } else {
                r["result"] = common_json::empty_object();
                r["result"]["protocolVersion"] = "2024-11-05";
                r["result"]["capabilities"] = common_json::empty_object();
            }
            send(r);
        } else if (method == "tools/list") {
            common_json r = reply_to(msg["id"]);
            common_json tool = common_json::empty_object();
            tool["name"] = "t";
            tool["description"] = "answers its text";
            tool["inputSchema"] = common_json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
            common_json bare = common_json::empty_object();
            bare["name"] = "env";
            r["result"] = common_json::empty_object();
            r["result"]["tools"] = common_json::array();
            if (g_names.empty()) {
                r["result"]["tools"].push_back(tool);
                r["result"]["tools"].push_back(bare);
            }
            for (size_t at = 0; at < g_names.size();) {
                const size_t comma = std::min(g_names.find(',', at), g_names.size());
                common_json named = common_json::empty_object();
                named["name"] = g_names.substr(at, comma - at);
                r["result"]["tools"].push_back(named);
                at = comma + 1;
            }
            send(r);
        } else if (method == "tools/call") {
            answer_call(msg);
        }
    }
    return 0;
}
