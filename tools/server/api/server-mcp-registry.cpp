// MCP server registry: configuration, warm-up, live servers and their restarts, tool calls, stop.
#include "server-mcp-registry.h"

#include "base/server-log.h"
#include "params/common-params.h"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

constexpr auto k_retry_pause = std::chrono::seconds(5);
constexpr auto k_warmup_listing = std::chrono::seconds(10);

}   // namespace

std::vector<mcp_server_config> parse_cursor_format(const common_json & root) {
    std::vector<mcp_server_config> out;
    if (!root.is_object() || !root.contains("mcpServers") || !root["mcpServers"].is_object()) {
        return out;
    }
    for (const auto & item : root["mcpServers"].items()) {
        const auto & def = item.value();
        mcp_server_config config;
        config.name = item.key();
        if (def.is_object()) {
            if (def.contains("command")) {
                config.command = def["command"].get<std::string>();
            }
            if (def.contains("cwd")) {
                config.cwd = def["cwd"].get<std::string>();
            }
            if (def.contains("timeout_ms")) {
                config.timeout_ms = def["timeout_ms"].get<int32_t>();
            }
            if (def.contains("args") && def["args"].is_array()) {
                for (const auto & a : def["args"]) {
                    config.args.push_back(a.get<std::string>());
                }
            }
            if (def.contains("env") && def["env"].is_object()) {
                for (const auto & kv : def["env"].items()) {
                    config.env[kv.key()] = kv.value().get<std::string>();
                }
            }
        }
        if (config.command.empty()) {
            SRV_WRN("MCP server '%s' has no command, skipping\n", config.name.c_str());
            continue;
        }
        out.push_back(std::move(config));
    }
    return out;
}

void mcp_registry::mcp_load_config_text(const std::string & text) {
    try {
        std::vector<mcp_server_config> found = parse_cursor_format(common_json::parse(text));
        if (found.empty()) {
            SRV_WRN("%s", "MCP config: no servers found in JSON\n");
        }
        for (mcp_server_config & config : found) {
            if (mcp_find_config(config.name) != nullptr) {
                SRV_WRN("MCP config: duplicate server name '%s', skipping\n", config.name.c_str());
                continue;
            }
            configs_.push_back(std::move(config));
        }
    } catch (const std::exception & e) {
        throw std::runtime_error(std::string("failed to parse MCP config JSON: ") + e.what());
    }
}

const mcp_server_config * mcp_registry::mcp_find_config(const std::string & name) const {
    for (const mcp_server_config & config : configs_) {
        if (config.name == name) {
            return &config;
        }
    }
    return nullptr;
}

void mcp_registry::start(const common_params & params) {
    if (!params.mcp_servers_config.empty()) {
        std::ifstream in(params.mcp_servers_config);
        if (!in) {
            throw std::runtime_error("failed to open MCP config file: " + params.mcp_servers_config);
        }
        std::stringstream text;
        text << in.rdbuf();
        mcp_load_config_text(text.str());
    }
    if (!params.mcp_servers_json.empty()) {
        mcp_load_config_text(params.mcp_servers_json);
    }
    if (configs_.empty()) {
        return;
    }

    std::vector<mcp_tool_def> found;
    for (const mcp_server_config & config : configs_) {
        auto transport = std::make_shared<server_mcp_stdio>(config);
        if (!transport->start()) {
            SRV_WRN("MCP warmup: failed to spawn '%s': %s\n", config.name.c_str(), transport->last_error().c_str());
            continue;
        }
        const auto t0 = now();
        const std::vector<mcp_tool_def> listed =
            transport->list_tools([&] { return stop_.load() || now() - t0 >= k_warmup_listing; });
        SRV_INF("MCP warmup: '%s' discovered %zu tools\n", config.name.c_str(), listed.size());
        found.insert(found.end(), listed.begin(), listed.end());
        transport->shutdown();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    tools_ = std::move(found);
}

std::shared_ptr<server_mcp_transport> mcp_registry::get_or_create(const std::string & name) {
    std::vector<std::shared_ptr<server_mcp_transport>> to_stop;
    std::shared_ptr<server_mcp_transport> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_.load()) {
            return nullptr;
        }
        const auto paused = retry_after_.find(name);
        if (paused != retry_after_.end()) {
            if (now() < paused->second) {
                return nullptr;
            }
            retry_after_.erase(paused);
        }
        const auto running = live_.find(name);
        if (running != live_.end()) {
            if (running->second->is_alive()) {
                return running->second;
            }
            SRV_WRN("MCP '%s' is no longer alive: %s\n", name.c_str(), running->second->last_error().c_str());
            to_stop.push_back(running->second);
            live_.erase(running);
        }
        const mcp_server_config * config = mcp_find_config(name);
        if (config != nullptr) {
            auto transport = std::make_shared<server_mcp_stdio>(*config);
            if (transport->start() && transport->is_alive()) {
                live_[name] = transport;
                result = transport;
            } else {
                SRV_WRN("MCP '%s': failed to start: %s\n", name.c_str(), transport->last_error().c_str());
                to_stop.push_back(transport);
                retry_after_[name] = now() + k_retry_pause;
            }
        }
    }
    // a slow shut-down must never hold the registry
    for (auto & t : to_stop) {
        t->shutdown();
    }
    return result;
}

std::vector<mcp_tool_def> mcp_registry::discovered_tools() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tools_;
}

mcp_registry::~mcp_registry() {
    stop_.store(true);
    std::map<std::string, std::shared_ptr<server_mcp_transport>> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running.swap(live_);
    }
    for (auto & kv : running) {
        kv.second->shutdown();
    }
}

std::vector<mcp_tool_def> mcp_registry_tools(mcp_registry & reg) { return reg.discovered_tools(); }

common_json mcp_call_tool(mcp_registry & reg, const std::string & server, const std::string & tool,
                          const common_json & arguments, const std::function<bool()> & should_stop) {
    const std::shared_ptr<server_mcp_transport> transport = reg.get_or_create(server);
    if (!transport) {
        common_json out = common_json::empty_object();
        out["error"] = "MCP server unavailable: " + server;
        return out;
    }
    return transport->call_tool(tool, arguments, [&] { return reg.stopping() || (should_stop && should_stop()); });
}

void mcp_registry_stop(mcp_registry & reg) { reg.request_stop(); }

size_t mcp_registry_server_count(const mcp_registry & reg) { return reg.server_count(); }

server_mcp_tool::server_mcp_tool(mcp_tool_def def, mcp_registry * registry) :
    server_(def.server), tool_(def.name), def_(std::move(def)), registry_(registry) {
    name = server_ + "_" + tool_;
    display_name = name;
}

common_json server_mcp_tool::definition() {
    common_json function = common_json::empty_object();
    function["name"] = name;
    function["description"] = def_.description;
    function["parameters"] =
        def_.input_schema.is_object() ? common_json(def_.input_schema) : common_json::empty_object();
    common_json out = common_json::empty_object();
    out["type"] = "function";
    out["function"] = std::move(function);
    return out;
}

common_json server_mcp_tool::execute(common_json args, const server_tool_stream * stream,
                                     const std::function<bool()> & should_stop) {
    (void) stream;
    return mcp_call_tool(*registry_, server_, tool_, args, should_stop);
}

void server_mcp_tools_add(server_tools & tools, mcp_registry & registry) {
    if (mcp_registry_server_count(registry) == 0) {
        return;
    }
    std::set<std::string> taken;
    for (const auto & t : tools.tools) {
        taken.insert(t->name);
    }
    size_t added = 0;
    for (mcp_tool_def & def : mcp_registry_tools(registry)) {
        const std::string qualified = def.server + "_" + def.name;
        if (!taken.insert(qualified).second) {
            SRV_LOG_AS(LOG_WRN, "setup",
                       "MCP tool \"%s\" from server \"%s\" collides with an existing tool, skipping\n",
                       qualified.c_str(), def.server.c_str());
            continue;
        }
        tools.tools.push_back(std::make_unique<server_mcp_tool>(std::move(def), &registry));
        ++added;
    }
    if (added > 0) {
        SRV_LOG_AS(LOG_INF, "setup", "Added %zu MCP tools\n", added);
    }
}
