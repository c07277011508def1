// The server's small HTTP library: listeners on TCP and UNIX sockets, a pre-routing hook,
// ":name" routes, whole, chunked and WebSocket answers, and the growable worker pool that serves
// every connection. Boost.Beast does the protocol work inside server-http-lib.cpp; nothing in
// this header exposes it, so route handlers and the rest of the server never see it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http_lib {

using header_list = std::vector<std::pair<std::string, std::string>>;

// One text field of a multipart form.
struct form_field {
    std::string name;
    std::string content;
};

// One file part of a multipart form.
struct form_file {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct request {
    std::string method;
    std::string target;   // as sent: path and query
    std::string path;     // without the query
    std::string body;
    std::string remote_addr;
    std::string local_addr;                           // this side's address of the connection; "" for a UNIX socket
    header_list headers;                              // in the order received, names as sent
    header_list params;                               // query parameters in the order sent, '+' and %XX decoded
    std::map<std::string, std::string> path_params;   // ":name" captures, not decoded
    std::vector<form_field> form_fields;              // multipart text fields, in order
    std::vector<form_file> form_files;                // multipart file parts, in order

    // True once the client has gone (or the server is stopping). Valid while the request lives;
    // copies stay safe to call after the connection has ended.
    std::function<bool()> is_connection_closed;

    bool has_header(const std::string & name) const;   // names compare without case
    std::string get_header_value(const std::string & name) const;
    bool is_multipart_form_data() const;
};

// Given to a chunked content provider.
struct data_sink {
    std::function<bool(const char * data, size_t size)> write;   // false: the client is gone
    std::function<void()> done;                                  // ends the stream cleanly
    std::function<bool()> is_writable;
};

// Called repeatedly until it calls done(); returning false aborts the transfer.
using content_provider = std::function<bool(data_sink & sink)>;
// Called once the transfer ended, whatever the outcome (true: completed with done()).
using content_releaser = std::function<void(bool success)>;

struct response {
    int status = -1;   // -1: not set; 200 when routed, 404 when not
    header_list headers;
    std::string body;
    std::string content_type;

    content_provider provider;   // set: the body is sent chunked
    content_releaser releaser;

    void set_header(const std::string & name, const std::string & value);   // replaces
    bool has_header(const std::string & name) const;
    std::string get_header_value(const std::string & name) const;
    void set_content(const std::string & data, const std::string & type);
    void set_chunked_content_provider(const std::string & type, content_provider p, content_releaser r);
};

enum class handler_result {
    handled,
    unhandled
};

using handler = std::function<void(const request &, response &)>;
using pre_routing_handler = std::function<handler_result(const request &, response &)>;
using exception_handler = std::function<void(const request &, response &, std::exception_ptr)>;
using error_handler = std::function<void(const request &, response &)>;
using socket_options = std::function<void(int fd)>;

// A WebSocket connection handed to a WebSocket route.
class websocket {
public:
    virtual ~websocket() = default;
    // Blocks for the next data message; false once the connection is closed or failed.
    virtual bool read(std::string & message, bool & binary) = 0;
    // One frame; not safe to call from two threads at once (callers serialise).
    virtual bool send(const std::string & data, bool binary) = 0;
    virtual void close(uint16_t code, const std::string & reason) = 0;
    virtual bool is_open() const = 0;
    // Whether the peer has left while nothing has been read yet: it reset the connection, shut
    // down its side, or a close frame waits behind the messages it sent. Consumes nothing, so later
    // reads still get every message; once reading has begun, read() reports the end instead.
    virtual bool peer_left() = 0;
};

using ws_handler = std::function<void(const request &, websocket &)>;

// Pool of worker threads: `n_base` threads always, more up to `n_max` while every thread is
// busy; threads above the base count end after `idle_ms` without work. Queued jobs are unbounded
// when `max_queued` is 0.
class thread_pool {
public:
    thread_pool(size_t n_base, size_t n_max, size_t max_queued, int64_t idle_ms);
    ~thread_pool();

    bool enqueue(std::function<void()> job);
    // Runs every queued job, then joins all threads. Later enqueues are refused.
    void shutdown();

    size_t n_base() const { return base; }
    size_t n_max() const { return max; }
    size_t n_threads() const;

private:
    void worker();
    void join_retired_locked(std::vector<std::thread> & out);

    const size_t base;
    const size_t max;
    const size_t max_queued;
    const int64_t idle_ms;

    mutable std::mutex mtx;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> retired;
    size_t n_idle = 0;
    bool stopping = false;
};

// Where a server hands its accepted connections.
class task_queue {
public:
    virtual ~task_queue() = default;
    virtual bool enqueue(std::function<void()> fn) = 0;
    virtual void shutdown() = 0;
    virtual void on_idle() {}
};

class server {
public:
    server();
    ~server();
    server(const server &) = delete;
    server & operator=(const server &) = delete;

    // ---- configuration, before listening ----
    void set_default_headers(header_list headers);
    void set_pre_routing_handler(pre_routing_handler h);
    void set_exception_handler(exception_handler h);
    void set_error_handler(error_handler h);
    void set_read_timeout(int seconds);
    void set_write_timeout(int seconds);
    // Largest request body read (0: no limit); a larger one is answered with 413 through the error
    // handler and the connection closed.
    void set_body_limit(uint64_t bytes);
    void set_socket_options(socket_options fn);
    void set_address_family(int family);   // AF_UNIX for a socket path, AF_UNSPEC otherwise
    void set_ipv6_v6only(bool on);
    void set_task_queue_factory(std::function<task_queue *()> factory);
    // Serves the files of `dir` under `prefix`; false when `dir` is not a directory.
    bool set_mount_point(const std::string & prefix, const std::string & dir);

    void get(const std::string & pattern, handler h);
    void post(const std::string & pattern, handler h);
    void del(const std::string & pattern, handler h);
    void websocket_route(const std::string & pattern, ws_handler h);

    // ---- running ----
    bool bind_to_port(const std::string & host, int port);
    int bind_to_any_port(const std::string & host);   // the port chosen, -1 on failure
    bool listen_after_bind();                         // blocks until stop(); false on failure
    bool is_running() const;
    void wait_until_ready() const;
    // Stops accepting and shuts every open connection; returns at once.
    void stop();

    struct impl;

private:
    std::unique_ptr<impl> p;
};

// Query-component encoding: letters, digits and ! ' ( ) * - . _ ~ kept, every other byte as "%"
// and two upper-case hexadecimal digits, except a space as "+" when `space_as_plus`.
std::string encode_query_component(const std::string & text, bool space_as_plus);
// Decodes %XX and, when `plus_as_space`, "+"; malformed sequences are copied unchanged.
std::string decode_url(const std::string & text, bool plus_as_space);

}   // namespace http_lib
