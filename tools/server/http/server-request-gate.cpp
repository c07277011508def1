/*
 * Decides whether a request may go on to its route and writes the refusal itself when it may not.
 * make_request_gate binds a settled configuration and a pointer to the server context into one
 * handler, which calls request_gate for each request. There the checks form a chain: the first one
 * that refuses fills the response and ends it with `handled`, while `unhandled` lets routing
 * proceed. The checks share small text helpers that bring Host values, origins and listener
 * addresses into comparable form. The configuration stays as it was bound, but the readiness flag
 * is read afresh from the context.
 */
#include "server-request-gate.h"

#include "params/common-params.h"
#include "base/common.h"
#include "base/json.h"
#include "base/server-child-role.h"
#include "server-http.h"
#include "base/server-log.h"
#include "hub/sha256.h"

#include <cstdlib>
#include <cstring>

static const char * const GATE_JSON_TYPE = "application/json; charset=utf-8";

// The strings and lists are copied, so changing the parameter record later has no effect on a gate
// already built. The router-child flag is the one value that does not come from the record.
request_gate_config request_gate_config_from(const common_params & params) {
    request_gate_config cfg;
    cfg.cors_origins = params.cors_origins;
    cfg.cors_methods = params.cors_methods;
    cfg.cors_headers = params.cors_headers;
    cfg.cors_credentials = params.cors_credentials;
    cfg.is_router_child = is_router_child();
    cfg.api_keys = params.api_keys;
    cfg.hosts = params.hosts;
    cfg.allowed_hosts = params.allowed_hosts;
    return cfg;
}

// Membership has two effects: the path is served while the model loads, and a navigation from
// another site may open it.
const std::unordered_set<std::string> & ui_root_paths() {
    static const std::unordered_set<std::string> paths = {"/"};
    return paths;
}

// The root paths are copied in, so a path added there also stops needing an API key. The reverse
// does not hold: "/health" needs no key, yet check_model_ready still answers it with 503 during
// loading.
const std::unordered_set<std::string> & public_paths() {
    static const std::unordered_set<std::string> paths = [] {
        std::unordered_set<std::string> p = {"/health", "/v1/health"};
        p.insert(ui_root_paths().begin(), ui_root_paths().end());
        return p;
    }();
    return paths;
}

std::string string_to_lower(const std::string & text) {
    std::string out = text;
    for (auto & c : out) {
        // The explicit range keeps the result independent of the locale and leaves bytes above
        // 127, such as UTF-8 sequences, unchanged.
        if (c >= 'A' && c <= 'Z') {
            c = (char) (c - 'A' + 'a');
        }
    }
    return out;
}

// The gate's own error answers carry "message", "type", "code" in that order.
static void gate_error(http_lib::response & res, int status, const char * message, const char * type) {
    common_json err = common_json::object();
    err["message"] = message;
    err["type"] = type;
    err["code"] = status;
    common_json body = common_json::object();
    body["error"] = err;
    res.status = status;
    res.set_content(body.dump(), GATE_JSON_TYPE);
}

// Four decimal numbers separated by dots and nothing else.
bool is_ipv4_loopback(const std::string & text) {
    unsigned parts[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (int k = 0; k < 4; k++) {
        if (k > 0) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            i++;
        }
        size_t digits = 0;
        unsigned long v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // more digits than any byte value needs: not an address this test accepts
            if (++digits > 10) {
                return false;
            }
            v = v * 10 + (unsigned long) (text[i] - '0');
            i++;
        }
        // No digits means an empty part, as in "127..0.1". The upper bound keeps the cast below
        // from losing bits: with a 64-bit unsigned long, 4294967423 would otherwise turn into 127.
        if (digits == 0 || v > 0xffffffffUL) {
            return false;
        }
        parts[k] = (unsigned) v;
    }
    if (i != text.size()) {
        return false;
    }
    return parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
}

// The comparisons are case-sensitive and expect no port. Host values therefore go through
// host_name_of first, which lower-cases them and cuts the port off.
bool is_loopback_address(const std::string & text) {
    if (text == "localhost") {
        return true;
    }
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        const std::string inner = text.substr(1, text.size() - 2);
        // Brackets belong to address literals, so "[::1]" is accepted through the inner text while
        // "[localhost]" is not.
        return inner != "localhost" && is_loopback_address(inner);
    }
    static const std::string mapped = "::ffff:";
    if (text.compare(0, mapped.size(), mapped) == 0) {
        return is_ipv4_loopback(text.substr(mapped.size()));
    }
    return text == "::1" || is_ipv4_loopback(text);
}

bool is_unix_socket_address(const std::string & address) {
    // The length test has to come first: for a shorter string the unsigned subtraction would wrap
    // and compare would throw std::out_of_range.
    return address.size() >= 5 && address.compare(address.size() - 5, 5, ".sock") == 0;
}

bool all_hosts_loopback(const std::vector<std::string> & hosts) {
    for (const std::string & h : hosts) {
        if (!is_unix_socket_address(h) && !is_loopback_address(h)) {
            return false;
        }
    }
    return true;
}

bool server_is_exposed(const common_params & params) { return params.connect || !all_hosts_loopback(params.hosts); }

// The text after the first "://"; false when there is none.
static bool after_scheme(const std::string & text, std::string & out) {
    const size_t p = text.find("://");
    if (p == std::string::npos) {
        return false;
    }
    out = text.substr(p + 3);
    return true;
}

// The host name of a Host value, lower-cased: the text inside the brackets of an IPv6 literal
// (empty without the closing one), else the text before the port.
static std::string host_name_of(const std::string & host_value) {
    std::string name;
    if (!host_value.empty() && host_value[0] == '[') {
        const size_t close = host_value.find(']');
        // For "[::1]:9931" the bracket closes at index 4, so three characters from index 1 give
        // "::1". Cutting at the first colon, as below, would leave only "[".
        name = close == std::string::npos ? "" : host_value.substr(1, close - 1);
    } else {
        name = host_value.substr(0, host_value.find(':'));
    }
    return string_to_lower(name);
}

bool is_host_allowed(const std::string & cors_origins, const http_lib::request & req) {
    if (!is_loopback_address(req.local_addr)) {
        return true;
    }
    const std::string host_value = req.get_header_value("Host");
    const std::string name = host_name_of(host_value);
    // The two wildcard addresses are not loopback to is_loopback_address, so they have to be
    // listed here to be accepted.
    if (name == "0.0.0.0" || name == "::" || is_loopback_address(name)) {
        return true;
    }
    // This setting is a keyword rather than a list of origins, so there is nothing further to
    // search.
    if (cors_origins == "localhost") {
        return false;
    }
    const std::string host_lower = string_to_lower(host_value);
    for (const auto & piece : string_split_char(cors_origins, ',')) {
        std::string rest;
        if (after_scheme(string_trim_space(piece), rest) && string_to_lower(rest) == host_lower) {
            return true;
        }
    }
    return false;
}

namespace {

// Method and path must both match. is_prefix loosens only the path, so "/slots/" covers "/slots/0"
// but not "/slots".
struct host_bound_route {
    const char * method;   // empty: every method
    const char * path;
    bool is_prefix;   // the path begins with it
};

// Kept beside the locality rule so that a new route of this kind is added in one place.
const host_bound_route HOST_BOUND_ROUTES[] = {
    {"", "/tools", false},      {"", "/cors-proxy", false},      {"POST", "/slots/", true},
    {"POST", "/models", false}, {"POST", "/models/load", false}, {"DELETE", "/models", false},
};

// An address without the IPv6 brackets and the IPv4-mapped prefix, lower-cased.
std::string plain_address(const std::string & address) {
    std::string a = string_to_lower(address);
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') {
        a = a.substr(1, a.size() - 2);
    }
    static const std::string mapped = "::ffff:";
    if (a.compare(0, mapped.size(), mapped) == 0 && a.find('.') != std::string::npos) {
        a = a.substr(mapped.size());
    }
    return a;
}

}   // namespace

bool is_host_bound_route(const std::string & method, const std::string & path, const std::string & prefix) {
    // With the prefix "/api", "/api/tools" is looked up as "/tools", and a path outside the prefix
    // is never host-bound. An empty prefix passes this test for every path.
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string rest = path.substr(prefix.size());
    for (const auto & r : HOST_BOUND_ROUTES) {
        if (r.method[0] != '\0' && method != r.method) {
            continue;
        }
        if (r.is_prefix ? rest.compare(0, std::strlen(r.path), r.path) == 0 : rest == r.path) {
            return true;
        }
    }
    return false;
}

bool host_names_this_server(const request_gate_config & cfg, const http_lib::request & req) {
    if (req.local_addr.empty()) {
        return true;
    }
    // `value` keeps the port and `name` drops it; the --allowed-hosts comparison below needs both.
    const std::string value = string_to_lower(req.get_header_value("Host"));
    const std::string name = host_name_of(value);
    // A missing Host header and an IPv6 literal without its closing bracket both end up here as an
    // empty name.
    if (name.empty()) {
        return false;
    }
    // "localhost" by its exact name only: names under it are anyone's to resolve
    if (name == "localhost" || is_loopback_address(name)) {
        return true;
    }
    const std::string plain = plain_address(name);
    if (plain == plain_address(req.local_addr)) {
        return true;
    }
    for (const auto & h : cfg.hosts) {
        if (!is_unix_socket_address(h) && plain_address(h) == plain) {
            return true;
        }
    }
    for (const auto & a : cfg.allowed_hosts) {
        const std::string entry = string_to_lower(string_trim_space(a));
        // For Host "box.lan:9931", the entry "box.lan" matches the name on whatever port, while
        // "box.lan:9931" matches only with that port.
        if (!entry.empty() && (entry == name || entry == value)) {
            return true;
        }
    }
    return false;
}

bool is_origin_allowed(const std::string & cors_origins, const http_lib::request & req, bool is_ui_root,
                       bool named_only) {
    if (cors_origins == "*") {
        // With named_only the code goes on to the Origin tests without is_host_allowed.
        // request_gate sets it only for "/tools", a host-bound route whose Host has been checked
        // by then.
        if (!named_only) {
            return true;
        }
    } else if (!is_host_allowed(cors_origins, req)) {
        return false;
    }
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty()) {
        const std::string host = req.get_header_value("Host");
        std::string rest;
        if (!host.empty() && after_scheme(origin, rest) && string_to_lower(rest) == string_to_lower(host)) {
            return true;
        }
        if (cors_origins == "localhost") {
            return false;
        }
        for (const auto & piece : string_split_char(cors_origins, ',')) {
            if (string_trim_space(piece) == origin) {
                return true;
            }
        }
        return false;
    }
    // Reached only without an Origin header, as with a browser's plain GET for a link or an image.
    // Clients that send no Sec-Fetch-Site either, such as command-line tools, pass here.
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "cross-site" && site != "same-site") {
        return true;
    }
    // only a top-level navigation to the UI's root page may come from another site
    return req.method == "GET" && req.get_header_value("Sec-Fetch-Mode") == "navigate" && is_ui_root;
}

bool check_model_ready(const server_http_context & ctx, const http_lib::request & req, http_lib::response & res) {
    if (ctx.is_ready.load() || ui_root_paths().count(req.path) > 0) {
        return true;
    }
    gate_error(res, 503, "Loading model", "unavailable_error");
    return false;
}

// Digests first, so that neither the contents nor the lengths of the configured keys show in
// the time a comparison takes; every key is compared, without stopping at a match.
static bool api_key_matches(const std::vector<std::string> & api_keys, const std::string & key) {
    uint8_t given[SHA256_DIGEST_SIZE];
    sha256_digest(key.data(), key.size(), given);
    unsigned found = 0;
    for (const auto & k : api_keys) {
        uint8_t want[SHA256_DIGEST_SIZE];
        sha256_digest(k.data(), k.size(), want);
        // The XORs are gathered with OR, so `diff` stays 0 only if all the bytes agree; a single
        // 0x5a against 0x5b leaves 1 in it for good.
        unsigned diff = 0;
        for (size_t i = 0; i < SHA256_DIGEST_SIZE; i++) {
            diff |= (unsigned) (given[i] ^ want[i]);
        }
        found |= (unsigned) (diff == 0);
    }
    return found != 0;
}

bool check_api_key(const std::vector<std::string> & api_keys, const http_lib::request & req, http_lib::response & res) {
    if (api_keys.empty() || public_paths().count(req.path) > 0) {
        return true;
    }
    // Authorization wins over X-Api-Key when both are sent. "Bearer " is cut off if present but
    // not required, and with neither header the empty string is compared like any other key.
    std::string key = req.get_header_value("Authorization");
    if (key.empty()) {
        key = req.get_header_value("X-Api-Key");
    }
    static const std::string bearer = "Bearer ";
    if (key.compare(0, bearer.size(), bearer) == 0) {
        key = key.substr(bearer.size());
    }
    if (api_key_matches(api_keys, key)) {
        return true;
    }
    gate_error(res, 401, "Invalid API Key", "authentication_error");
    SRV_LOG_AS(LOG_WRN, "operator ()", "%s", "unauthorized: Invalid API Key\n");
    return false;
}

http_lib::handler_result request_gate(const request_gate_config & cfg, const server_http_context & ctx,
                                      const http_lib::request & req, http_lib::response & res) {
    using http_lib::handler_result;

    if (cfg.is_router_child &&
        (req.has_header("Origin") || req.has_header("Sec-Fetch-Site") || req.has_header("Sec-Fetch-Mode"))) {
        SRV_LOG_AS(LOG_WRN, "operator ()", "rejected browser request on router child: %s %s\n", req.method.c_str(),
                   req.path.c_str());
        gate_error(res, 403, "Browser requests must go through the router", "permission_error");
        return handler_result::handled;
    }

    // Browsers refuse a literal "*" on requests with credentials, so the caller's own origin is
    // echoed instead. As this precedes the checks, the refusals below carry the header too.
    if (cfg.cors_credentials && cfg.cors_origins == "*") {
        res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    } else if (cfg.cors_origins != "localhost") {
        res.set_header("Access-Control-Allow-Origin", cfg.cors_origins);
    }

    // Browsers send a preflight without the API key, so it has to be answered before check_api_key
    // could refuse it.
    if (req.method == "OPTIONS") {
        res.set_header("Access-Control-Allow-Credentials", cfg.cors_credentials ? "true" : "false");
        res.set_header("Access-Control-Allow-Methods", cfg.cors_methods);
        res.set_header("Access-Control-Allow-Headers", cfg.cors_headers);
        res.set_content("", "text/html");
        return handler_result::handled;
    }

    // before any same-origin test: a page on a rebinding name sends an Origin equal to its Host,
    // and only the Host shows that the name is not this server's
    if (is_host_bound_route(req.method, req.path, ctx.path_prefix) && !host_names_this_server(cfg, req)) {
        SRV_LOG_AS(LOG_WRN, "operator ()", "rejected request for another host: %s %s, host = '%s', origin = '%s'\n",
                   req.method.c_str(), req.path.c_str(), req.get_header_value("Host").c_str(),
                   req.get_header_value("Origin").c_str());
        gate_error(res, 403, "Host header does not name this server (see --allowed-hosts)", "permission_error");
        return handler_result::handled;
    }

    // "/tools" runs programs: a browser page reaches it only from this server's own origin or one
    // listed by name, whatever "*" allows elsewhere
    const bool named_only = req.path == ctx.path_prefix + "/tools";
    if (!is_origin_allowed(cfg.cors_origins, req, ui_root_paths().count(req.path) > 0, named_only)) {
        SRV_LOG_AS(LOG_WRN, "operator ()",
                   "(CORS) rejected cross-origin request: %s %s, host = '%s', origin = '%s', sec-fetch-site = '%s'\n",
                   req.method.c_str(), req.path.c_str(), req.get_header_value("Host").c_str(),
                   req.get_header_value("Origin").c_str(), req.get_header_value("Sec-Fetch-Site").c_str());
        gate_error(res, 403, "Cross-origin request not allowed (see --cors-origins)", "permission_error");
        return handler_result::handled;
    }

    // Readiness comes before the key, so during loading a caller with a wrong key gets 503 rather
    // than 401.
    if (!check_model_ready(ctx, req, res)) {
        return handler_result::handled;
    }
    if (!check_api_key(cfg.api_keys, req, res)) {
        return handler_result::handled;
    }
    return handler_result::unhandled;
}

http_lib::pre_routing_handler make_request_gate(request_gate_config cfg, const server_http_context & ctx) {
    // Only the address is captured, so each request sees the current readiness; the settings are
    // moved into the handler and belong to it.
    const server_http_context * c = &ctx;
    public_paths();   // both path sets exist before the first request
    return [cfg = std::move(cfg), c](const http_lib::request & req, http_lib::response & res) {
        return request_gate(cfg, *c, req, res);
    };
}
