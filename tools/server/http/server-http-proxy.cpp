// The relaying response: a client thread per request feeds the answer's headers and body pieces
// into a pipe, and the HTTP layer drains it through `next`.
#include "server-http-proxy.h"

#include "hub/http-client.h"
#include "base/server-log.h"

#include <atomic>
#include <cctype>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

namespace {

std::string lower(std::string s) {
    for (char & c : s) {
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

// Part headers must not be split or unquoted by what the client sent.
std::string header_safe(const std::string & s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c != '\n' && c != '\r' && c != '"') {
            out += c;
        }
    }
    return out;
}

// What the client thread and the response share; the last holder frees it.
struct proxy_shared {
    common_http_transport client;
    server_pipe<server_http_proxy::msg_t> pipe;
    std::atomic<bool> headers_received{false};

    proxy_shared(const std::string & scheme, const std::string & host, int port) : client(scheme, host, port) {}
};

// The status and the headers worth relaying: the router's own HTTP layer frames the body and
// answers cross-origin requests itself.
server_http_proxy::msg_t headers_message(const common_http_response & res) {
    server_http_proxy::msg_t msg;
    msg.status = res.status;
    for (const auto & h : res.headers) {
        const std::string name = lower(h.first);
        if (name == "server" || name == "transfer-encoding" || name == "content-length" || name == "keep-alive" ||
            name.compare(0, 15, "access-control-") == 0) {
            continue;
        }
        if (name == "content-type") {
            msg.content_type = h.second;
            continue;
        }
        msg.headers[h.first] = h.second;
    }
    return msg;
}

struct proxy_request_copy {
    std::string method;
    std::string path;
    common_http_headers headers;
    std::string body;
};

}   // namespace

std::string server_proxy_boundary() {
    static const char chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 35);
    std::string out = "----tarnkit-proxy-";
    for (int i = 0; i < 16; ++i) {
        out += chars[pick(rng)];
    }
    return out;
}

std::string server_proxy_multipart(const std::string & boundary, const common_json & fields,
                                   const std::map<std::string, server_http_file> & files) {
    std::string out;
    auto text_part = [&](const std::string & name, const common_json & value) {
        if (!value.is_string()) {
            throw std::invalid_argument("expected string");
        }
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + header_safe(name) + "\"\r\n";
        out += "\r\n";
        out += value.get<std::string>();
        out += "\r\n";
    };
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            if (it->is_array()) {
                for (const auto & v : *it) {
                    text_part(it.key(), v);
                }
            } else {
                text_part(it.key(), *it);
            }
        }
    }
    for (const auto & f : files) {
        out += "--" + boundary + "\r\n";
        out += "Content-Disposition: form-data; name=\"" + header_safe(f.first) + "\"";
        if (!f.second.filename.empty()) {
            out += "; filename=\"" + header_safe(f.second.filename) + "\"";
        }
        out += "\r\n";
        out += "Content-Type: " +
               (f.second.content_type.empty() ? std::string("application/octet-stream")
                                              : header_safe(f.second.content_type)) +
               "\r\n";
        out += "\r\n";
        out.append(f.second.data.begin(), f.second.data.end());
        out += "\r\n";
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

server_http_proxy::server_http_proxy(const std::string & method, const std::string & scheme, const std::string & host,
                                     int port, const std::string & path,
                                     const std::map<std::string, std::string> & headers, const std::string & body,
                                     const std::map<std::string, server_http_file> & files,
                                     const std::function<bool()> & should_stop, int32_t timeout_read,
                                     int32_t timeout_write, const std::string & host_address) {
    status = 500;
    auto shared = std::make_shared<proxy_shared>(scheme, host, port);

    if (scheme == "https") {
        throw std::runtime_error("HTTPS requested but CPPHTTPLIB_OPENSSL_SUPPORT is not defined");
    }

    common_http_transport & client = shared->client;
    if (!host_address.empty()) {
        client.set_hostname_addr_map({{host, host_address}});
    }
    client.set_follow_location(host_address.empty());
    // crossed on purpose: the connection and the sending wait as long as a read, the reading as
    // long as a write
    client.set_connection_timeout(timeout_read, 0);
    client.set_write_timeout(timeout_read, 0);
    client.set_read_timeout(timeout_write, 0);
    client.set_relay_pieces(true);

    stop_transfer = [shared] {
        shared->pipe.close_read();
        shared->pipe.close_write();
        shared->client.stop();
    };

    next = [shared, should_stop](std::string & out) {
        msg_t msg;
        const bool ok = shared->pipe.read(msg, should_stop, true);
        if (ok && !msg.data.empty()) {
            out = std::move(msg.data);
        }
        return ok;
    };

    proxy_request_copy req;
    req.method = method;
    req.path = path;
    std::string content_type_override;
    if (!files.empty()) {
        common_json fields;
        try {
            fields = common_json::parse(body);
        } catch (const std::exception &) {
            throw std::runtime_error("failed to parse multipart form fields JSON");
        }
        const std::string boundary = server_proxy_boundary();
        req.body = server_proxy_multipart(boundary, fields, files);
        content_type_override = "multipart/form-data; boundary=" + boundary;
    } else {
        req.body = body;
    }

    for (const auto & h : headers) {
        const std::string name = lower(h.first);
        if (name == "accept-encoding" || name == "transfer-encoding" || name == "content-length") {
            continue;
        }
        if (name == "content-type") {
            if (!files.empty()) {
                continue;
            }
            if (h.second.find("multipart/form-data") != std::string::npos) {
                // the fields travel as the JSON body the HTTP layer made of them
                content_type_override = "application/json; charset=utf-8";
                continue;
            }
        }
        if (name == "host") {
            req.headers.emplace_back(h.first, bracket_ipv6_host(host) + (port == 80 ? "" : ":" + std::to_string(port)));
            continue;
        }
        req.headers.emplace_back(h.first, h.second);
    }
    if (!content_type_override.empty()) {
        req.headers.emplace_back("Content-Type", content_type_override);
    }

    SRV_LOG_AS(LOG_DBG, "server_http_proxy", "start proxy thread %s %s\n", method.c_str(), path.c_str());

    client_thread = std::thread([shared, req = std::move(req)] {
        auto on_headers = [&shared](const common_http_response & res) {
            shared->headers_received = true;
            return shared->pipe.write(headers_message(res));
        };
        auto on_body = [&shared](const char * data, size_t size) {
            msg_t msg;
            msg.data.assign(data, size);
            return shared->pipe.write(std::move(msg));
        };
        const common_http_result result =
            shared->client.Send(req.method, req.path, req.headers, req.body, on_headers, on_body);
        if (!result) {
            const std::string text = result.error_text();
            SRV_LOG_AS(LOG_ERR, "operator ()", "http client error: %s\n", text.c_str());
            msg_t status_msg;
            status_msg.status = 500;
            shared->pipe.write(std::move(status_msg));
            msg_t text_msg;
            text_msg.data = "proxy error: " + text;
            shared->pipe.write(std::move(text_msg));
        } else if (!shared->headers_received) {
            shared->pipe.write(headers_message(result.value()));
        }
        shared->pipe.close_write();
        SRV_LOG_AS(LOG_DBG, "operator ()", "%s", "client request thread ended\n");
    });
    client_thread.detach();

    msg_t first;
    if (shared->pipe.read(first, should_stop, true)) {
        SRV_LOG_AS(LOG_DBG, "server_http_proxy", "%s", "received response headers\n");
        status = first.status;
        this->headers = std::move(first.headers);   // the member, not the argument
        if (!first.content_type.empty()) {
            content_type = first.content_type;
        }
    } else {
        SRV_LOG_AS(LOG_DBG, "server_http_proxy", "%s", "no response headers received (request cancelled?)\n");
    }
}

server_http_proxy::~server_http_proxy() {
    if (stop_transfer) {
        stop_transfer();
    }
    if (on_release) {
        on_release();
    }
}
