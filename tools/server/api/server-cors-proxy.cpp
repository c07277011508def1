// The CORS proxy: target checks, forwarded headers, the relayed answer and redirect rewriting.
#include "server-cors-proxy.h"

#include "http/server-http-lib.h"
#include "http/server-http-proxy.h"
#include "base/server-log.h"
#include "engine/server-media.h"
#include "hub/url.h"

#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>

const char * const SERVER_CORS_PROXY_HEADER_PREFIX = "x-tarn-server-proxy-header-";

namespace {

std::string ascii_lower(std::string s) {
    for (char & c : s) {
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

// Seconds the relayed exchange may wait for the target: MCP answers can be slow streams.
constexpr int32_t CORS_PROXY_TIMEOUT = 600;

}   // namespace

server_http_res_ptr server_cors_proxy_request(const server_http_req & req, const std::string & method,
                                              bool allow_private) {
    const std::string target = req.get_param("url");
    const parsed_url url = parse_url(target);
    if (url.host.empty()) {
        throw std::runtime_error("invalid target URL: missing host");
    }
    if (!url.password.empty()) {
        throw std::runtime_error("authentication in target URL is not supported");
    }

    SRV_LOG_AS(LOG_INF, "proxy_request", "proxying %s request to %s://%s:%i%s\n", method.c_str(), url.scheme.c_str(),
               bracket_ipv6_host(url.host).c_str(), url.port, url.path.c_str());

    // Only headers the UI named on purpose leave the server: cookies and credentials meant for
    // this server must never reach the target.
    const std::string prefix = SERVER_CORS_PROXY_HEADER_PREFIX;
    std::map<std::string, std::string> headers;
    for (const auto & h : req.headers) {
        if (h.first.size() <= prefix.size() || ascii_lower(h.first.substr(0, prefix.size())) != prefix) {
            continue;
        }
        headers[h.first.substr(prefix.size())] = h.second;
    }

    // The connection goes to the checked address, so a second look-up cannot redirect it.
    const std::string address = check_public_host(url.host, allow_private);

    auto res = std::make_unique<server_http_proxy>(method, url.scheme, url.host, url.port, url.path, headers, req.body,
                                                   req.files, req.should_stop, CORS_PROXY_TIMEOUT, CORS_PROXY_TIMEOUT,
                                                   address);

    if (res->status >= 300 && res->status <= 399) {
        for (auto & h : res->headers) {
            if (ascii_lower(h.first) == "location") {
                h.second = "?url=" + http_lib::encode_query_component(resolve_url(target, h.second), false);
            }
        }
    }
    return res;
}

server_http_context::handler_t make_cors_proxy_handler(const std::string & method, bool allow_private) {
    return [method, allow_private](const server_http_req & req) {
        return server_cors_proxy_request(req, method, allow_private);
    };
}
