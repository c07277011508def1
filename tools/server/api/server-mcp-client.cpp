// MCP client operations over a running transport: the initialize handshake, the tool listing
// (cached once it finds tools) and tool calls, and how a call's reply becomes the tool output.
#include "server-mcp.h"

namespace {

common_json request_with_id(int64_t id, const char * method) {
    common_json request = common_json::empty_object();
    request["jsonrpc"] = "2.0";
    request["id"] = id;
    request["method"] = method;
    return request;
}

common_json tool_output(const char * key, std::string text) {
    common_json out = common_json::empty_object();
    out[key] = std::move(text);
    return out;
}

}   // namespace

std::string mcp_error_message(const common_json & reply) {
    if (!reply.is_object() || !reply.contains("error")) {
        return "unknown error";
    }
    const auto & error = reply["error"];
    if (error.is_object()) {
        return error.contains("message") ? error["message"].get<std::string>() : "unknown error";
    }
    if (error.is_string()) {
        return error.get<std::string>();
    }
    return "unknown error";
}

common_json mcp_result_to_output(const common_json & result) {
    std::string text;
    if (result.is_object() && result.contains("content") && result["content"].is_array()) {
        for (const auto & part : result["content"]) {
            if (!part.is_object() || !part.contains("type") || !part["type"].is_string() ||
                part["type"].get<std::string>() != "text") {
                continue;
            }
            if (!text.empty()) {
                text += "\n";
            }
            if (part.contains("text")) {
                text += part["text"].get<std::string>();
            }
        }
    }
    const bool is_error = result.is_object() && result.contains("isError") && result["isError"].get<bool>();
    if (is_error) {
        return tool_output("error", text.empty() ? std::string("MCP tool returned an error") : text);
    }
    return tool_output("plain_text_response", text);
}

bool server_mcp_transport::initialize(const mcp_stop_check & stop) {
    if (initialized_) {
        return true;
    }
    common_json request = request_with_id(take_id(), "initialize");
    common_json client_info = common_json::empty_object();
    client_info["name"] = "Tarnkit";
    client_info["version"] = "1.0";
    common_json params = common_json::empty_object();
    params["protocolVersion"] = "2024-11-05";
    params["capabilities"] = common_json::empty_object();
    params["clientInfo"] = std::move(client_info);
    request["params"] = std::move(params);

    const common_json reply = send_request(request, stop);
    if (reply.is_object() && reply.contains("result")) {
        common_json note = common_json::empty_object();
        note["jsonrpc"] = "2.0";
        note["method"] = "notifications/initialized";
        outgoing_.push(note.dump());
        initialized_ = true;
        return true;
    }
    last_error_ = "initialize failed: " + mcp_error_message(reply);
    return false;
}

std::vector<mcp_tool_def> server_mcp_transport::list_tools(const mcp_stop_check & stop) {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (!initialize(stop)) {
        return {};
    }
    if (!tools_.empty()) {
        return tools_;
    }
    const common_json reply = send_request(request_with_id(take_id(), "tools/list"), stop);
    if (!reply.is_object() || !reply.contains("result")) {
        last_error_ = "tools/list failed: " + mcp_error_message(reply);
        return {};
    }
    const auto & result = reply["result"];
    if (result.is_object() && result.contains("tools") && result["tools"].is_array()) {
        for (const auto & tool : result["tools"]) {
            mcp_tool_def def;
            def.server = name_;
            if (tool.is_object()) {
                if (tool.contains("name")) {
                    def.name = tool["name"].get<std::string>();
                }
                if (tool.contains("description")) {
                    def.description = tool["description"].get<std::string>();
                }
                if (tool.contains("inputSchema")) {
                    def.input_schema = tool["inputSchema"];
                }
            }
            tools_.push_back(std::move(def));
        }
    }
    return tools_;
}

common_json server_mcp_transport::call_tool(const std::string & tool, const common_json & arguments,
                                            const mcp_stop_check & stop) {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (!initialize(stop)) {
        return tool_output("error", last_error_);
    }
    common_json request = request_with_id(take_id(), "tools/call");
    common_json params = common_json::empty_object();
    params["name"] = tool;
    params["arguments"] = arguments;
    request["params"] = std::move(params);

    const common_json reply = send_request(request, stop);
    if (reply.is_object() && reply.contains("error")) {
        return tool_output("error", mcp_error_message(reply));
    }
    if (reply.is_object() && reply.contains("result")) {
        return mcp_result_to_output(reply["result"]);
    }
    return tool_output("error", "invalid response from MCP server");
}
