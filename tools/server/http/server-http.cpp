/*
 * Binds TCP and UNIX socket listeners, runs a listener thread for each, and serves their requests
 * from a single thread pool. A library request is copied into a plain record and passed to the
 * route handler, whose answer goes back whole or as a chunked stream. Listeners, host names and
 * published addresses are matched by index. The order of calls is init, route registration, start,
 * stop, join; start builds the pool before a listener can take work, and join ends the listeners
 * before dropping it.
 */
#include "server-http.h"

#include "base/common.h"
#include "base/json.h"
#include "server-gcp-config.h"
#include "server-http-lib.h"
#include "base/server-log.h"
#include "server-request-gate.h"
#include "params/common-params.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

unsigned server_http_context::hardware_threads_override = 0;

// Threads the pool may add above its base count while every thread is busy.
static constexpr int SERVER_HTTP_EXTRA_THREADS = 1024;
// Extra threads retire after this long without work.
static constexpr long SERVER_HTTP_IDLE_MS = 3000;

// The shared pool seen through the library's task-queue interface. Shutting one server's queue
// down must not stop the pool the other servers still use, so shutdown does nothing here.
struct server_http_task_queue : http_lib::task_queue {
    // Refers to the owning pointer rather than to the pool, because init installs the queue
    // factory while start builds the pool later.
    explicit server_http_task_queue(std::unique_ptr<http_lib::thread_pool> & pool) : pool(pool) {}

    // Without a pool, before start or after join, work is refused with false.
    bool enqueue(std::function<void()> fn) override { return pool && pool->enqueue(std::move(fn)); }

    void shutdown() override {}

    void on_idle() override {}

    std::unique_ptr<http_lib::thread_pool> & pool;
};

// The listener threads hold raw pointers to the servers, so join must have emptied
// listener_threads before this is destroyed; destroying a joinable std::thread ends the process.
struct server_http_context::Impl {
    std::vector<std::unique_ptr<http_lib::server>> servers;
    std::vector<std::string> hostnames;
    std::vector<std::thread> listener_threads;
    std::unique_ptr<http_lib::thread_pool> pool;
    int n_threads_http = 0;
};

int server_http_n_threads(int n_threads_http, int n_parallel, unsigned hardware_threads) {
    if (n_threads_http >= 1) {
        return n_threads_http;
    }
    // The cast comes before the subtraction, so a count of 0 gives -1 and not a huge unsigned
    // number. With 8 hardware threads and 4 slots the result is max(7, 8) = 8; with 16 and 1 it is
    // max(15, 5) = 15.
    return std::max((int) hardware_threads - 1, n_parallel + 4);
}

std::string url_decode(const std::string & text) { return http_lib::decode_url(text, false); }

// A repeated name stays repeated: (a, "b c") and (a, "d") give "a=b+c&a=d".
std::string build_query_string(const std::vector<std::pair<std::string, std::string>> & params) {
    std::string out;
    for (const auto & kv : params) {
        if (!out.empty()) {
            out += '&';
        }
        out += http_lib::encode_query_component(kv.first, true);
        out += '=';
        out += http_lib::encode_query_component(kv.second, true);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// fixed answers of every server: not found, exceptions, the service worker

static const char * SERVICE_WORKER_JS =
    "\nself.addEventListener('install', () => self.skipWaiting());\n"
    "self.addEventListener('activate', (e) => e.waitUntil((async () => {\n"
    "    await self.registration.unregister();\n"
    "    for (const key of await caches.keys()) await caches.delete(key);\n"
    "    for (const c of await self.clients.matchAll({ type: 'window' })) c.navigate(c.url);\n"
    "})()));\n";

// Copies res.status into the "code" field, so the status must be set before the call.
static void set_error_content(http_lib::response & res, const std::string & message, const char * type) {
    common_json err = common_json::object();
    err["message"] = message;
    err["type"] = type;
    err["code"] = res.status;
    common_json body = common_json::object();
    body["error"] = err;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

// The answers the HTTP layer gives by itself: no route (404) and a body over the limit (413).
static http_lib::error_handler make_error_answers(int32_t max_body_mib) {
    return [max_body_mib](const http_lib::request &, http_lib::response & res) {
        if (res.status == 404) {
            set_error_content(res, "File Not Found", "not_found_error");
        } else if (res.status == 413) {
            set_error_content(res, string_format("request body is larger than %d MiB", max_body_mib),
                              "invalid_request_error");
        }
    };
}

// An exception_ptr can only be examined by throwing it again. A thrown value not derived from
// std::exception carries no readable text, hence the fixed message.
static void answer_exception(const http_lib::request &, http_lib::response & res, std::exception_ptr ep) {
    std::string message;
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception & e) {
        message = e.what();
    } catch (...) {
        message = "Unknown Exception";
    }
    SRV_LOG_AS(LOG_ERR, "operator ()", "got exception: %s\n", message.c_str());
    res.status = 500;
    // Headers set before the throw belong to an answer that is no longer sent.
    res.headers.clear();
    res.set_content(message, "text/plain");
}

// The script replaces a worker the browser still runs, unregisters itself, deletes the caches and
// reloads open windows, so that pages come from the server again. "no-cache" makes the browser
// revalidate a stored copy of it.
static void answer_service_worker(const http_lib::request &, http_lib::response & res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(SERVICE_WORKER_JS, "application/javascript");
    res.status = 200;
}

// ---------------------------------------------------------------------------------------------

server_http_context::server_http_context() : impl(new Impl) {}

// The servers are stopped first, or join would wait forever for their threads. join can throw, and
// an exception leaving a destructor would end the process.
server_http_context::~server_http_context() {
    for (auto & s : impl->servers) {
        if (s) {
            s->stop();
        }
    }
    try {
        join();
    } catch (const std::exception & e) {
        SRV_ERR("failed to stop HTTP server: %s\n", e.what());
    } catch (...) {
        SRV_ERR("%s", "failed to stop HTTP server\n");
    }
}

int server_http_context::n_threads_base() const { return impl->n_threads_http; }

int server_http_context::n_threads_max() const { return impl->n_threads_http + SERVER_HTTP_EXTRA_THREADS; }

bool server_http_context::init(const common_params & params) {
    gcp_compat_config gcp;
    try {
        gcp = read_gcp_compat_config();
    } catch (const std::exception & e) {
        SRV_ERR("invalid AIP_HTTP_PORT: %s\n", e.what());
        return false;
    }
    path_prefix = params.api_prefix;
    port = params.port;
    // The override comes before the port 0 check below, which must see the port that will really
    // be bound.
    if (gcp.enabled) {
        SRV_INF("Google Cloud Platform compat: health route = %s, predict route = %s, port = %d\n",
                gcp.health_route.c_str(), gcp.predict_route.c_str(), gcp.port);
        if (gcp.port != port) {
            SRV_WRN("Google Cloud Platform compat: overriding server port %d with AIP_HTTP_PORT %d\n", port, gcp.port);
        }
        port = gcp.port;
    }
    impl->hostnames = params.hosts;

    // Socket paths have no port and are not counted. With port 0 the system chooses a number for
    // the first TCP address, and a second address would then need that same number, which may be
    // taken there.
    int n_tcp = 0;
    for (const auto & h : impl->hostnames) {
        n_tcp += is_unix_socket_address(h) ? 0 : 1;
    }
    if (port == 0 && n_tcp >= 2) {
        SRV_ERR("%s", "--port 0 is not supported with multiple TCP addresses\n");
        return false;
    }

    for (size_t i = 0; i < impl->hostnames.size(); i++) {
        // The entry starts out null and init_listener fills it. A failure before that leaves the
        // null behind, which is why stop and the destructor test each pointer.
        impl->servers.emplace_back();
        if (!init_listener(params)) {
            return false;
        }
        if (n_tcp >= 2) {
            // "::" must not also take the IPv4 port that another address binds
            impl->servers.back()->set_ipv6_v6only(true);
        }
    }

    // hardware_concurrency may return 0 when the count is unknown, so it is raised to 1.
    const unsigned hw =
        hardware_threads_override ? hardware_threads_override : std::max(1u, std::thread::hardware_concurrency());
    impl->n_threads_http = server_http_n_threads(params.threads_http, params.n_parallel, hw);
    SRV_TRC("using %d threads for HTTP server\n", impl->n_threads_http);
    return true;
}

bool server_http_context::init_listener(const common_params & params) {
    if (!params.ssl_key_file.empty() && !params.ssl_cert_file.empty()) {
        SRV_ERR("%s", "the server is built without SSL support\n");
        return false;
    }

    auto & srv = impl->servers.back();
    srv.reset(new http_lib::server());

    srv->set_default_headers({{"Server", "Tarnkit"}});
    srv->set_error_handler(make_error_answers(params.max_body_size));
    srv->set_exception_handler(answer_exception);
    srv->set_read_timeout(params.timeout_read);
    srv->set_write_timeout(params.timeout_write);
    // Widening before the multiplication keeps large limits from overflowing: 4096 MiB is
    // 4294967296 bytes, one more than 32 bits can hold.
    srv->set_body_limit((uint64_t) params.max_body_size * 1024 * 1024);

    const bool reuse_port = params.reuse_port;
    // SO_REUSEADDR lets a restarted server bind its port while old connections are still in
    // TIME_WAIT. The flag is captured by value because the callback can run after params has gone.
    srv->set_socket_options([reuse_port](int fd) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (reuse_port) {
            SRV_LOG_AS(LOG_WRN, "operator ()", "%s", "SO_REUSEPORT is not supported\n");
        }
    });

    // Only the count: even a few characters of a key help someone guessing it.
    if (!params.api_keys.empty()) {
        SRV_TRC("api_keys: %zu keys loaded\n", params.api_keys.size());
    }

    // Origin, CORS, loading state and API keys are checked before any route runs.
    srv->set_pre_routing_handler(make_request_gate(request_gate_config_from(params), *this));

    srv->set_task_queue_factory([this]() -> http_lib::task_queue * { return new server_http_task_queue(impl->pool); });

    if (params.ui && !params.path.empty()) {
        if (!srv->set_mount_point(path_prefix + "/", params.path)) {
            SRV_ERR("static assets path not found: %s\n", params.path.c_str());
            return false;
        }
    } else if (!params.ui) {
        SRV_INF("%s", "The UI is disabled\n");
        SRV_INF("%s", "Use --ui/--no-ui (or deprecated --webui/--no-webui) to enable/disable\n");
    }
    // With the UI on and no asset path, neither the mount above nor these two routes are
    // registered here.
    if (!params.ui || !params.path.empty()) {
        srv->get(path_prefix + "/sw.js", answer_service_worker);
        srv->get(path_prefix + "/service-worker.js", answer_service_worker);
    }
    return true;
}

// Needs a successful init, since stop_all uses the servers without a null test. All addresses are
// bound before any thread starts, so a failed bind has no thread to join. On failure the published
// addresses are cleared and false is returned.
bool server_http_context::start() {
    listening_addresses.clear();

    auto stop_all = [this] {
        for (auto & s : impl->servers) {
            s->stop();
        }
    };

    for (size_t i = 0; i < impl->servers.size(); i++) {
        auto & srv = impl->servers[i];
        const std::string & host = impl->hostnames[i];
        bool ok = false;
        if (is_unix_socket_address(host)) {
            SRV_TRC("%s", "setting address family to AF_UNIX\n");
            srv->set_address_family(AF_UNIX);
            ok = srv->bind_to_port(host, 8080);
        } else if (port != 0) {
            ok = srv->bind_to_port(host, port);
        } else {
            const int chosen = srv->bind_to_any_port(host);
            ok = chosen > 0;
            if (ok) {
                // Stores the real port, so the address published below and later readers of port
                // see it instead of 0.
                port = chosen;
            }
        }
        if (!ok) {
            SRV_ERR("couldn't bind HTTP server socket, hostname: %s, port: %d\n", host.c_str(), port);
            stop_all();
            listening_addresses.clear();
            return false;
        }
        if (is_unix_socket_address(host)) {
            listening_addresses.push_back(string_format("unix://%s", host.c_str()));
        } else {
            // An IPv6 host needs brackets, or its colons would run into the one before the port.
            listening_addresses.push_back(string_format("%s://%s:%d", "http", bracket_ipv6_host(host).c_str(), port));
        }
    }

    // Must come before the listener threads, whose queues refuse work while the pool is null.
    impl->pool.reset(
        new http_lib::thread_pool((size_t) impl->n_threads_http, (size_t) n_threads_max(), 0, SERVER_HTTP_IDLE_MS));

    for (size_t i = 0; i < impl->servers.size(); i++) {
        http_lib::server * srv = impl->servers[i].get();
        const std::string address = listening_addresses[i];
        // The address is captured by value because the loop's local ends with each round, while
        // the thread runs on.
        impl->listener_threads.emplace_back([srv, address] {
            if (!srv->listen_after_bind()) {
                SRV_LOG_AS(LOG_ERR, "operator ()", "listener on %s stopped unexpectedly\n", address.c_str());
            }
        });
        // Waiting here means that start returns true only after each listener has come up. If one
        // has not, those already running are stopped before the join, which would otherwise never
        // return.
        srv->wait_until_ready();
        if (!srv->is_running()) {
            SRV_ERR("couldn't start HTTP listener on %s\n", address.c_str());
            stop_all();
            join();
            listening_addresses.clear();
            return false;
        }
    }
    return true;
}

// Only tells the listeners to end and leaves the pool alone; join must follow to wait for the
// threads and release it.
void server_http_context::stop() {
    for (auto & s : impl->servers) {
        if (s) {
            s->stop();
        }
    }
}

// The listeners are joined before the pool shuts down, because until then they can still hand it
// work. A second call finds no threads and no pool and does nothing. A listener thread must not
// call this: it would wait for itself, so that case throws.
void server_http_context::join() {
    for (auto & t : impl->listener_threads) {
        if (t.joinable()) {
            if (t.get_id() == std::this_thread::get_id()) {
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
            }
            t.join();
        }
    }
    impl->listener_threads.clear();
    if (impl->pool) {
        impl->pool->shutdown();
        impl->pool.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// adapters

static server_http_req_ptr make_request(const http_lib::request & lr, std::string body,
                                        std::map<std::string, server_http_file> files) {
    std::map<std::string, std::string> params;
    // For a repeated query name the last value wins here, while query_string keeps them all:
    // "a=1&a=2" gives a = "2".
    for (const auto & kv : lr.params) {
        params[kv.first] = kv.second;
    }
    // Coming second, a path parameter replaces a query parameter of the same name, so a client
    // cannot override part of the route through the query. "x%2Fy" is stored as "x/y".
    for (const auto & kv : lr.path_params) {
        params[kv.first] = url_decode(kv.second);
    }
    std::map<std::string, std::string> headers;
    for (const auto & kv : lr.headers) {
        headers[kv.first] = kv.second;
    }
    // should_stop is a reference to the library request's own function, so it may be called only
    // while that request lives.
    return server_http_req_ptr(new server_http_req{std::move(params), std::move(headers), lr.path,
                                                   build_query_string(lr.params), std::move(body), std::move(files),
                                                   lr.is_connection_closed});
}

// A set next selects streaming: status and headers are fixed now, and the body is produced later,
// when the library calls the provider. Otherwise the body is handed over at once. Both unique
// pointers are consumed by the streaming path.
void write_response(server_http_req_ptr && req, server_http_res_ptr && res, http_lib::response & out) {
    out.status = res->status;
    if (res->next) {
        // Asks a reverse proxy that honours this header to pass chunks on as they come instead of
        // collecting them.
        res->headers["X-Accel-Buffering"] = "no";
        for (const auto & h : res->headers) {
            out.set_header(h.first, h.second);
        }
        // The provider and the completion callback both need the two records after this function
        // returns, and std::function requires copyable captures, so ownership becomes shared.
        std::shared_ptr<server_http_req> sreq(std::move(req));
        std::shared_ptr<server_http_res> sres(std::move(res));
        const std::string type = sres->content_type;
        out.set_chunked_content_provider(
            type,
            [sres, sreq](http_lib::data_sink & sink) {
                std::string chunk;
                // The last call may return false and still fill a chunk, so data is written before
                // the end is signalled. An empty chunk with more to follow writes nothing and
                // waits for the next call. A failed write ends the stream without calling done.
                const bool more = sres->next(chunk);
                if (!chunk.empty()) {
                    if (!sink.write(chunk.data(), chunk.size())) {
                        return false;
                    }
                    SRV_LOG_AS(LOG_DBG, "operator ()", "http: streamed chunk: %s\n", chunk.c_str());
                }
                if (!more) {
                    sink.done();
                    SRV_LOG_AS(LOG_DBG, "operator ()", "%s", "http: stream ended\n");
                }
                return true;
            },
            [sres, sreq](bool) mutable {
                // on_complete needs the response, so it runs before the release. The response is
                // dropped ahead of the request, which it may still refer to.
                sres->on_complete();
                sres.reset();
                sreq.reset();
            });
        return;
    }
    for (const auto & h : res->headers) {
        out.set_header(h.first, h.second);
    }
    out.set_content(res->data, res->content_type);
    res->on_complete();
}

static void handle_plain(const server_http_context::handler_t & handler, const http_lib::request & lr,
                         http_lib::response & out) {
    auto req = make_request(lr, lr.body, {});
    auto res = handler(*req);
    write_response(std::move(req), std::move(res), out);
}

// A multipart body is rebuilt as a JSON object of its text fields, so handlers parse JSON for
// forms too; files travel separately. Any other body passes through unchanged.
static void handle_post(const server_http_context::handler_t & handler, const http_lib::request & lr,
                        http_lib::response & out) {
    std::string body = lr.body;
    std::map<std::string, server_http_file> files;
    if (lr.is_multipart_form_data()) {
        common_json obj = common_json::object();
        for (const auto & f : lr.form_fields) {
            if (!obj.contains(f.name)) {
                obj[f.name] = f.content;
                continue;
            }
            // The second value of a name turns the stored string into an array and later ones are
            // appended: a=1, b=x, a=2 gives a = ["1", "2"] and b = "x". Values stay strings, so an
            // array here can only come from repetition.
            auto & v = obj[f.name];
            if (!v.is_array()) {
                common_json arr = common_json::array();
                arr.push_back(v);
                v = std::move(arr);
            }
            v.push_back(f.content);
        }
        body = obj.dump();
        for (const auto & f : lr.form_files) {
            // Of several files under one field name, the last is kept.
            files[f.name] =
                server_http_file{std::vector<uint8_t>(f.content.begin(), f.content.end()), f.filename, f.content_type};
        }
    }
    auto req = make_request(lr, std::move(body), std::move(files));
    auto res = handler(*req);
    write_response(std::move(req), std::move(res), out);
}

namespace {

// The library WebSocket allows one write at a time: every send and the close take `send_mtx`.
class conn_impl : public server_http_context::ws_conn {
public:
    explicit conn_impl(http_lib::websocket & ws) : ws(ws) {}

    // Takes no lock, so a read waiting for the peer does not hold up sends from other threads.
    int receive(std::string & message) override {
        bool binary = false;
        if (!ws.read(message, binary)) {
            return 0;
        }
        return binary ? 2 : 1;
    }

    bool send_text(const std::string & text) override {
        std::lock_guard<std::mutex> lk(send_mtx);
        return ws.send(text, false);
    }

    bool send_binary(const std::string & bytes) override {
        std::lock_guard<std::mutex> lk(send_mtx);
        return ws.send(bytes, true);
    }

    // A handler that waits before its first read (a session queued for a slot) learns here that
    // the client has gone.
    bool is_open() override { return ws.is_open() && !ws.peer_left(); }

    void close() override {
        std::lock_guard<std::mutex> lk(send_mtx);
        ws.close(1000, "");
    }

private:
    http_lib::websocket & ws;
    std::mutex send_mtx;
};

}   // namespace

static void handle_websocket(const server_http_context::ws_handler_t & handler, const http_lib::request & lr,
                             http_lib::websocket & ws) {
    conn_impl conn(ws);
    // The request record keeps only a reference to this function, so it must be a named local that
    // outlives the handler call. The handler in turn must not keep the request or the connection
    // after it returns.
    const std::function<bool()> closed = [&conn] { return !conn.is_open(); };
    std::map<std::string, std::string> params;
    for (const auto & kv : lr.params) {
        params[kv.first] = kv.second;
    }
    for (const auto & kv : lr.path_params) {
        params[kv.first] = url_decode(kv.second);
    }
    std::map<std::string, std::string> headers;
    for (const auto & kv : lr.headers) {
        headers[kv.first] = kv.second;
    }
    const server_http_req req{
        std::move(params), std::move(headers), lr.path, build_query_string(lr.params), lr.body, {}, closed};
    handler(req, conn);
}

// The route reaches only servers that init has already created. handlers is keyed by the path
// without prefix or method, and emplace keeps the first entry, so a later registration of the same
// path under another method leaves the map unchanged.
void server_http_context::get(const std::string & path, const handler_t & handler) {
    handlers.emplace(path, handler);
    for (auto & s : impl->servers) {
        s->get(path_prefix + path,
               [handler](const http_lib::request & req, http_lib::response & res) { handle_plain(handler, req, res); });
    }
}

void server_http_context::post(const std::string & path, const handler_t & handler) {
    handlers.emplace(path, handler);
    for (auto & s : impl->servers) {
        s->post(path_prefix + path,
                [handler](const http_lib::request & req, http_lib::response & res) { handle_post(handler, req, res); });
    }
}

void server_http_context::del(const std::string & path, const handler_t & handler) {
    handlers.emplace(path, handler);
    for (auto & s : impl->servers) {
        s->del(path_prefix + path,
               [handler](const http_lib::request & req, http_lib::response & res) { handle_plain(handler, req, res); });
    }
}

// Unlike the other registrations, this one adds nothing to handlers, whose type cannot hold a
// WebSocket handler.
void server_http_context::websocket(const std::string & path, const ws_handler_t & handler) {
    for (auto & s : impl->servers) {
        s->websocket_route(path_prefix + path, [handler](const http_lib::request & req, http_lib::websocket & ws) {
            handle_websocket(handler, req, ws);
        });
    }
}
