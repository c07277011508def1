#pragma once
// The helper MCP server of the tests (tests/server/tools/mcp-helper-server.cpp) as the registry sees it:
// server definitions that start it, and the lines it logged as received.
#include "base/json.h"

#include <fstream>
#include <string>
#include <vector>

namespace tarn_test {

// {"mcpServers":{NAME:{"command":HELPER,"args":[MODE,LOG(,NAMES)]}, ...}}, one row {NAME, MODE,
// LOG[, NAMES]} per server, in order.
inline std::string mcp_helper_servers_json(const std::string & helper,
                                           const std::vector<std::vector<std::string>> & servers) {
    common_json root = common_json::empty_object();
    root["mcpServers"] = common_json::empty_object();
    for (const auto & s : servers) {
        common_json def = common_json::empty_object();
        def["command"] = helper;
        def["args"] = common_json::array();
        for (size_t i = 1; i < s.size(); ++i) {
            def["args"].push_back(s[i]);
        }
        root["mcpServers"][s[0]] = def;
    }
    return root.dump();
}

// How many lines of the helper's log hold the text.
inline size_t mcp_helper_lines_with(const std::string & log_path, const std::string & needle) {
    std::ifstream in(log_path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

}   // namespace tarn_test
