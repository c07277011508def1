// The server's HTTP layer: listeners on TCP addresses and UNIX socket paths, one worker pool
// shared by all of them, route registration and the request and response records that route
// handlers see instead of the HTTP library.
#pragma once

#include "hub/url.h"   // bracket_ipv6_host

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct common_params;

namespace http_lib {
class server;
struct request;
struct response;
}   // namespace http_lib

struct server_http_file {
    std::vector<uint8_t> data;
    std::string filename;
    std::string content_type;
};

struct server_http_req {
    std::map<std::string, std::string> params;   // query, then decoded path parameters
    std::map<std::string, std::string> headers;
    std::string path;
    std::string query_string;
    std::string body;
    std::map<std::string, server_http_file> files;
    const std::function<bool()> & should_stop;   // true once the client has gone

    // A copy of the parameter's value, or of `def` when the request does not carry it.
    std::string get_param(const std::string & key, const std::string & def = "") const {
        const auto it = params.find(key);
        return it == params.end() ? def : it->second;
    }
};

struct server_http_res {
    std::string content_type = "application/json; charset=utf-8";
    int status = 200;
    std::string data;
    std::map<std::string, std::string> headers;
    // Set for a stream: each call fills the next chunk and returns whether more will follow.
    std::function<bool(std::string &)> next;

    // Once the answer has been handed over, or once the stream has ended (whatever the outcome).
    virtual void on_complete() {}
    virtual ~server_http_res() = default;
};

using server_http_res_ptr = std::unique_ptr<server_http_res>;
using server_http_req_ptr = std::unique_ptr<server_http_req>;

struct server_http_context {
    // A WebSocket as its route handler sees it.
    class ws_conn {
    public:
        // 1 text, 2 binary, 0 closed or failed
        virtual int receive(std::string & message) = 0;
        virtual bool send_text(const std::string & text) = 0;
        virtual bool send_binary(const std::string & bytes) = 0;
        // False once closed, and also once the peer has left before the first receive (a reset,
        // its shutdown, or a close frame among what it sent), which consumes nothing.
        virtual bool is_open() = 0;
        virtual void close() = 0;   // status 1000, empty reason
        virtual ~ws_conn() = default;
    };

    using handler_t = std::function<server_http_res_ptr(const server_http_req &)>;
    using ws_handler_t = std::function<void(const server_http_req &, ws_conn &)>;

    struct Impl;
    std::unique_ptr<Impl> impl;

    std::atomic<bool> is_ready{false};
    std::unordered_map<std::string, handler_t> handlers;
    std::string path_prefix;
    int port = 9931;
    std::vector<std::string> listening_addresses;

    server_http_context();
    ~server_http_context();
    server_http_context(const server_http_context &) = delete;
    server_http_context & operator=(const server_http_context &) = delete;

    bool init(const common_params & params);
    bool start();
    void stop();
    void join();

    // Registration: after init, before start.
    void get(const std::string & path, const handler_t & handler);
    void post(const std::string & path, const handler_t & handler);
    void del(const std::string & path, const handler_t & handler);
    void websocket(const std::string & path, const ws_handler_t & handler);

    // Pool bounds computed by init (base threads) and applied by start (base + 1024 at most).
    int n_threads_base() const;
    int n_threads_max() const;

    // Hardware threads used when --threads-http is automatic; 0 asks the system. For tests.
    static unsigned hardware_threads_override;

private:
    bool init_listener(const common_params & params);
};

// Base pool size: the configured value, or when it is below 1 the larger of (hardware threads - 1)
// and (slots + 4).
int server_http_n_threads(int n_threads_http, int n_parallel, unsigned hardware_threads);

// Fills the library response from the handler's answer; a stream takes shared ownership of both.
void write_response(server_http_req_ptr && req, server_http_res_ptr && res, http_lib::response & out);

// key=value pairs joined by "&", each side query-encoded with spaces as "+".
std::string build_query_string(const std::vector<std::pair<std::string, std::string>> & params);

// "%" and two hexadecimal digits become that byte; anything else (and "+") is copied.
std::string url_decode(const std::string & text);
