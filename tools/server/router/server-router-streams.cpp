// Resumable streams in router mode: the conversation's owner is found in the conversation map and
// the call goes on to its child; lookups are grouped so that each owning child is asked once.
#include "server-router-streams.h"

#include "hub/http-client.h"
#include "base/log.h"
#include "http/server-http-proxy.h"
#include "base/server-log.h"
#include "server-router-proxy.h"
#include "hub/sha256.h"

#include <cctype>
#include <cstdio>
#include <unordered_map>

// The child calls of lookup and stop wait this long at most for each step.
static constexpr time_t CHILD_CALL_TIMEOUT_US = 250000;

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte. Conversation
// keys pass through here before they go into a child's query string, where a raw "&" or "=" in an
// id would be read as the start of another parameter.
std::string percent_encode(const std::string & text) {
    std::string out;
    for (const char ch : text) {
        // std::isalnum is undefined for negative values, which a plain char may hold for bytes
        // above 0x7F.
        const unsigned char c = (unsigned char) ch;
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            // Room for "%", two hex digits and the terminating null: a space (0x20) becomes "%20".
            char buf[4];
            std::snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

static std::string lower(std::string s) {
    for (char & c : s) {
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

std::string router_conv_key(const server_models_routes & routes, const std::map<std::string, std::string> & headers,
                            const std::string & id) {
    // An empty id must come back empty: with a prefix it would no longer be caught by the
    // empty-key test in find_conv_owner.
    if (routes.params.api_keys.empty() || id.empty()) {
        return id;
    }
    std::string key;
    // Header names are compared in lower case, since HTTP treats them as case-insensitive. A
    // bearer token wins over "x-api-key" in either order: the first overwrites whatever was found,
    // the second fills in only while the key is still empty.
    for (const auto & h : headers) {
        const std::string n = lower(h.first);
        // "Bearer " has 7 characters, so a longer value has at least one character of token:
        // "Bearer abc" yields "abc".
        if (n == "authorization" && h.second.size() > 7 && lower(h.second.substr(0, 7)) == "bearer ") {
            key = h.second.substr(7);
        } else if (n == "x-api-key" && key.empty()) {
            key = h.second;
        }
    }
    // The id stays unhashed at the end, behind 64 hex digits and a dot. router_streams_lookup
    // relies on this layout to cut the caller's part off again by length.
    return sha256_hex(key.data(), key.size()) + "." + id;
}

std::optional<std::string> find_conv_owner(server_models & models, const std::string & key) {
    if (key.empty()) {
        return std::nullopt;
    }
    // The name is copied out under the lock, so the caller holds no reference into the map. The
    // owner may change as soon as the lock is released.
    std::lock_guard<std::mutex> lock(models.conv_map.mutex);
    auto it = models.conv_map.owners.find(key);
    if (it == models.conv_map.owners.end()) {
        return std::nullopt;
    }
    return it->second.model;
}

std::optional<server_model_meta> find_loaded_owner(server_models & models, const std::string & key) {
    // The conversation map's lock is already released when the registry is asked, so the two steps
    // are not atomic and the record is a snapshot.
    const std::optional<std::string> owner = find_conv_owner(models, key);
    if (!owner) {
        return std::nullopt;
    }
    std::optional<server_model_meta> meta = models.get_meta(*owner);
    if (!meta || meta->status != SERVER_MODEL_STATUS_LOADED) {
        return std::nullopt;
    }
    return meta;
}

// The token the child asks of every caller, or "" when the model has no running child.
static std::string child_token(server_models & models, const std::string & name) {
    // std::mutex is not recursive, so a caller must not already hold models.mutex.
    std::lock_guard<std::mutex> lock(models.mutex);
    auto it = models.models.find(name);
    return it == models.models.end() ? "" : it->second.token;
}

static server_http_res_ptr error_answer(const std::string & message, error_type type) {
    auto res = std::make_unique<server_http_res>();
    respond_error(*res, server_error_json(message, type));
    return res;
}

// One short call to a child: its status (-1 without an answer) and body.
struct child_answer {
    // No HTTP status is negative, so a test such as `status != 200` also covers a child that gave
    // no answer.
    int status = -1;
    std::string body;
};

static child_answer call_child(int port, const std::string & token, const std::string & method,
                               const std::string & path, const std::string & body) {
    common_http_transport cli("http", "127.0.0.1", port);
    cli.set_connection_timeout(0, CHILD_CALL_TIMEOUT_US);
    cli.set_read_timeout(0, CHILD_CALL_TIMEOUT_US);
    cli.set_write_timeout(0, CHILD_CALL_TIMEOUT_US);
    common_http_headers headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) {
        headers.emplace_back("Content-Type", "application/json");
    }
    child_answer out;
    const common_http_result res = cli.Send(method, path, headers, body, nullptr, [&](const char * data, size_t size) {
        out.body.append(data, size);
        return true;
    });
    // Part of the body may have arrived before a failure, so callers should check the status
    // before using the body.
    if (res) {
        out.status = res->status;
    }
    return out;
}

server_http_res_ptr router_stream_resume(server_models_routes & routes, const server_http_req & req) {
    const std::string id = req.get_param("conv_id");
    if (id.empty()) {
        return error_answer("Missing conversation id in path", ERROR_TYPE_INVALID_REQUEST);
    }
    // the offset goes on to the child as it is: anything but digits could add parameters there
    const std::string from = req.get_param("from");
    // An empty offset passes, as nothing in it fails the test, and is then left out of the path.
    // "12" passes, while "-1" and "5&x=1" are refused.
    if (from.find_first_not_of("0123456789") != std::string::npos) {
        return error_answer("from must be a non-negative integer", ERROR_TYPE_INVALID_REQUEST);
    }
    const std::string key = router_conv_key(routes, req.headers, id);
    const std::optional<std::string> owner = find_conv_owner(routes.models, key);
    std::optional<server_model_meta> meta;
    if (owner) {
        meta = routes.models.get_meta(*owner);
    }
    if (meta && meta->status == SERVER_MODEL_STATUS_LOADED) {
        std::string path = "/v1/stream?conv_id=" + percent_encode(key);
        if (!from.empty()) {
            path += "&from=" + from;
        }
        SRV_LOG_AS(LOG_TRC, "operator ()", "proxying stream resume to model %s on port %d, path=%s\n",
                   meta->name.c_str(), meta->port, path.c_str());
        // as for any forwarded request: no browser markers, and the child's token in place of
        // the caller's credentials
        std::map<std::string, std::string> headers;
        for (const auto & h : req.headers) {
            const std::string n = lower(h.first);
            // The prefix has 10 characters, so "Sec-Fetch-Mode" and its siblings match once
            // lowered.
            if (n == "origin" || n.compare(0, 10, "sec-fetch-") == 0 || n == "authorization" || n == "x-api-key") {
                continue;
            }
            headers[h.first] = h.second;
        }
        // Set after the loop has dropped the caller's own header in any spelling. The map's keys
        // are case-sensitive, so "authorization" would otherwise remain as a second entry.
        headers["Authorization"] = "Bearer " + child_token(routes.models, meta->name);
        return std::make_unique<server_http_proxy>("GET", "http", "127.0.0.1", meta->port, path, headers, req.body,
                                                   req.files, req.should_stop, routes.params.timeout_read,
                                                   routes.params.timeout_write);
    }
    // Asks again because the map may have changed since the first lookup. An owner that is still
    // downloading, downloaded or loading gives a retryable answer, so that a client does not take
    // its stream for lost.
    const std::optional<std::string> again = find_conv_owner(routes.models, key);
    if (again) {
        const std::optional<server_model_meta> m = routes.models.get_meta(*again);
        if (m && (m->status == SERVER_MODEL_STATUS_DOWNLOADING || m->status == SERVER_MODEL_STATUS_DOWNLOADED ||
                  m->status == SERVER_MODEL_STATUS_LOADING)) {
            return error_answer("Stream owner model is loading, retry later", ERROR_TYPE_UNAVAILABLE);
        }
    }
    return error_answer("Stream not found or expired", ERROR_TYPE_NOT_FOUND);
}

server_http_res_ptr router_streams_lookup(server_models_routes & routes, const server_http_req & req) {
    const common_json body = common_json::parse(req.body);
    // Keyed by the child's port: with ids a and b on port 5001 and c on 5002, two calls are made,
    // the first carrying both a and b.
    std::unordered_map<int, common_json> groups;
    std::unordered_map<int, std::string> tokens;
    std::string caller_part;   // what the children's ids carry before the caller's own
    if (body.is_object() && body.contains("conversation_ids") && body.at("conversation_ids").is_array()) {
        for (const auto & v : body.at("conversation_ids")) {
            if (!v.is_string() || v.get<std::string>().empty()) {
                continue;
            }
            const std::string id = v.get<std::string>();
            const std::string key = router_conv_key(routes, req.headers, id);
            // Every id in one request gets the same prefix, since the headers are the same, so
            // keeping the last one is enough. It is empty when the router has no API keys.
            caller_part = key.substr(0, key.size() - id.size());
            const std::optional<server_model_meta> owner = find_loaded_owner(routes.models, key);
            if (!owner) {
                continue;
            }
            common_json & group = groups[owner->port];
            // operator[] creates a null value for a new port. That marks the child's first
            // conversation, when its array and its token are set up together, so each group has a
            // token below.
            if (group.is_null()) {
                group = common_json::array();
                tokens[owner->port] = child_token(routes.models, owner->name);
            }
            group.push_back(key);
        }
    }
    // Stays an empty array, not an error, when the body has no usable ids or no loaded owner is
    // found.
    common_json result = common_json::array();
    for (const auto & g : groups) {
        const common_json child_body = {{"conversation_ids", g.second}};
        // The children are asked one after another, so slow ones add up their waits. Entries
        // follow the map's iteration order, not the order of the ids in the request.
        const child_answer res = call_child(g.first, tokens[g.first], "POST", "/v1/streams/lookup", child_body.dump());
        // A child that fails or times out only leaves its conversations out; the others are still
        // reported.
        if (res.status != 200) {
            continue;
        }
        const common_json answer = common_json::parse(res.body);   // not JSON: 400 through the wrapper
        if (!answer.is_array()) {
            continue;
        }
        for (const auto & e : answer) {
            if (!e.is_object()) {
                continue;
            }
            common_json entry = e;
            // the caller gets its conversations under the ids it gave
            if (!caller_part.empty() && entry.contains("conversation_id") && entry["conversation_id"].is_string()) {
                const std::string cid = entry["conversation_id"].get<std::string>();
                // Only an id that starts with the caller's part is shortened; any other is passed
                // on as the child sent it.
                if (cid.compare(0, caller_part.size(), caller_part) == 0) {
                    entry["conversation_id"] = cid.substr(caller_part.size());
                }
            }
            result.push_back(std::move(entry));
        }
    }
    auto res = std::make_unique<server_http_res>();
    res->data = json_dump_safe(result);
    return res;
}

server_http_res_ptr router_stream_stop(server_models_routes & routes, const server_http_req & req) {
    const std::string id = req.get_param("conv_id");
    if (id.empty()) {
        return error_answer("Missing conversation id in path", ERROR_TYPE_INVALID_REQUEST);
    }
    const std::string key = router_conv_key(routes, req.headers, id);
    const std::string path = "/v1/stream?conv_id=" + percent_encode(key);
    const std::optional<std::string> owner = find_conv_owner(routes.models, key);
    std::optional<server_model_meta> meta;
    if (owner) {
        meta = routes.models.get_meta(*owner);
    }
    // The child's answer is ignored: the map entry is removed and the caller gets 204 whether or
    // not the call succeeded.
    if (meta && meta->status == SERVER_MODEL_STATUS_LOADED) {
        (void) call_child(meta->port, child_token(routes.models, meta->name), "DELETE", path, "");
    } else {
        // This second lookup only picks the log message; the removal below happens in either case.
        const std::optional<std::string> again = find_conv_owner(routes.models, key);
        if (again) {
            SRV_LOG_AS(LOG_INF, "operator ()",
                       "router stop for conv_id=%s while model name=%s is loading, cancelling the pending request\n",
                       id.c_str(), again->c_str());
        } else {
            SRV_LOG_AS(LOG_WRN, "operator ()", "router stop for unknown conv_id=%s, no owning child in the conv map\n",
                       id.c_str());
        }
    }
    {
        // Locked only now, so that other requests' lookups do not wait for the child call. Erasing
        // an absent key does nothing, so a repeated stop is harmless. Until an owner is recorded
        // again, a resume for this key finds none.
        std::lock_guard<std::mutex> lock(routes.models.conv_map.mutex);
        routes.models.conv_map.owners.erase(key);
    }
    auto res = std::make_unique<server_http_res>();
    res->status = 204;
    res->content_type = "application/json";
    return res;
}
