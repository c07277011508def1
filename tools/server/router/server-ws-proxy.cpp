// The router's WebSocket relay: the client's frames go to the child's WebSocket on one thread,
// the child's frames come back on the handler's thread, each kind kept, until either side ends.
#include "server-ws-proxy.h"

#include "base/log.h"
#include "base/server-common.h"
#include "base/server-log.h"
#include "server-router-proxy.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cctype>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

// ---- the client ----

// Every operation on the stream runs on one I/O thread of the client's own: Beast's stream may have
// one read and one write outstanding at a time only as asynchronous operations on one executor (a
// read answers pings and the close frame itself, through the same write state as the sends). The
// callers' threads post the operations and wait for them.
struct server_ws_client::impl {
    net::io_context ioc;
    bws::stream<net::ip::tcp::socket> ws{ioc};
    std::thread io;
    std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> work;
    std::mutex send_mutex;   // sends and the close frame, one at a time
    bool reading = false;    // a read is outstanding (I/O thread only)
    std::atomic<bool> closed{false};
    std::atomic<uint16_t> peer_code{0};

    // One data frame; false once closed or when the write fails.
    bool send(const std::string & data, bool binary) {
        // Held for the whole write, because the stream allows one write at a time. close() takes
        // the same mutex, so a close frame cannot land in the middle of a data frame. The data is
        // only borrowed, which is sound because run() returns after the write has completed.
        std::lock_guard<std::mutex> lock(send_mutex);
        if (closed || !io.joinable()) {
            return false;
        }
        beast::error_code result;
        run([this, &data, binary, &result](auto done) {
            ws.binary(binary);
            ws.async_write(net::buffer(data), [&result, done](beast::error_code ec, size_t) {
                result = ec;
                done();
            });
        });
        return !result;
    }

    // Runs `op` on the I/O thread and waits until it calls `done`.
    template <typename Op> void run(Op op) {
        // The promise is shared because the waiter may wake and return while set_value is still
        // finishing on the I/O thread. op can be captured by reference, as this call stays until
        // done has run. Calling run() on the I/O thread itself would block forever, since that
        // thread would be waiting for its own work.
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> f = finished->get_future();
        net::post(ioc, [&op, finished] { op([finished] { finished->set_value(); }); });
        f.wait();
    }
};

server_ws_client::server_ws_client() : impl_(std::make_unique<impl>()) {}

server_ws_client::~server_ws_client() {
    if (impl_->io.joinable()) {
        // The socket is closed on the I/O thread, which owns the stream, and an outstanding
        // operation then ends with an error. Dropping the work guard lets ioc.run() return when
        // nothing is left to do; without that the join would never finish.
        net::post(impl_->ioc, [this] {
            beast::error_code ec;
            impl_->ws.next_layer().close(ec);
        });
        impl_->work.reset();
        impl_->io.join();
    } else {
        // With no I/O thread, connect() was not called or did not succeed, so this thread may
        // touch the socket itself.
        beast::error_code ec;
        impl_->ws.next_layer().close(ec);
    }
}

bool server_ws_client::connect(const std::string & url,
                               const std::vector<std::pair<std::string, std::string>> & headers, std::string & error) {
    const std::string scheme = "ws://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        error = "not a ws:// address";
        return false;
    }
    const size_t path_at = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), path_at - scheme.size());
    const std::string target = path_at == std::string::npos ? "/" : url.substr(path_at);
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos) {
        error = "no port in the address";
        return false;
    }
    const std::string host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    try {
        net::ip::tcp::resolver resolver(impl_->ioc);
        net::connect(impl_->ws.next_layer(), resolver.resolve(host, port));
        // The decorator runs when the handshake builds its upgrade request, so it has to be set
        // before that. It keeps its own copy of the headers, and set() replaces an earlier field
        // of the same name.
        impl_->ws.set_option(bws::stream_base::decorator([headers](bws::request_type & req) {
            for (const auto & h : headers) {
                req.set(h.first, h.second);
            }
        }));
        // The limit is 67,108,864 bytes; a longer incoming message fails the read, which read()
        // reports as WS_END.
        impl_->ws.read_message_max(64 * 1024 * 1024);
        impl_->ws.handshake(authority, target);
    } catch (const std::exception & e) {
        error = e.what();
        return false;
    }
    // from here on the stream belongs to the I/O thread
    impl_->ioc.restart();
    // Without the guard run() would return at once for lack of work, and operations posted later
    // would never be carried out. It is therefore made before the thread starts.
    impl_->work =
        std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(net::make_work_guard(impl_->ioc));
    impl_->io = std::thread([this] { impl_->ioc.run(); });
    return true;
}

// Blocks until one whole message has arrived; Beast joins the fragments of a split message.
// message is left untouched when the result is WS_END.
server_ws_client::frame_kind server_ws_client::read(std::string & message) {
    if (impl_->closed || !impl_->io.joinable()) {
        return WS_END;
    }
    beast::flat_buffer buf;
    beast::error_code result;
    bool binary = false;
    impl * d = impl_.get();
    d->run([d, &buf, &result, &binary](auto done) {
        d->reading = true;
        d->ws.async_read(buf, [d, &result, &binary, done](beast::error_code ec, size_t) {
            d->reading = false;
            result = ec;
            binary = d->ws.got_binary();
            // The peer's code is stored only when the connection ended with a close frame; after a
            // plain connection failure it stays 0.
            if (ec == bws::error::closed) {
                d->peer_code = (uint16_t) d->ws.reason().code;
            }
            done();
        });
    });
    if (result) {
        return WS_END;
    }
    message = beast::buffers_to_string(buf.data());
    return binary ? WS_BINARY : WS_TEXT;
}

bool server_ws_client::send_text(const std::string & text) { return impl_->send(text, false); }

bool server_ws_client::send_binary(const std::string & bytes) { return impl_->send(bytes, true); }

void server_ws_client::close(uint16_t code, const std::string & reason) {
    impl & d = *impl_;
    std::lock_guard<std::mutex> lock(d.send_mutex);
    // The exchange lets only the first caller send a close frame, and from then on send() and
    // read() refuse new work.
    if (d.closed.exchange(true) || !d.io.joinable()) {
        return;
    }
    d.run([&d, code, &reason](auto done) {
        if (!d.reading) {
            d.ws.async_close(bws::close_reason((bws::close_code) code, reason), [done](beast::error_code) { done(); });
            return;
        }
        // A read is outstanding: the closing handshake would wait for the peer's answer, so the
        // close frame (masked, as a client's must be) is written directly and the socket shut;
        // the read then ends.
        const std::string payload =
            std::string(1, (char) (code >> 8)) + std::string(1, (char) (code & 0xff)) + reason.substr(0, 123);
        std::random_device rd;
        const uint32_t key = rd();
        // The frame is 0x88 (final frame, close opcode), the mask bit with the length, four key
        // bytes, then the payload XORed with the key. Code 1000 is 0x03E8, so with an empty reason
        // the payload is 03 E8 and the second byte is 0x82. Cutting the reason to 123 bytes keeps
        // the payload within 125, the most a control frame may carry.
        auto frame = std::make_shared<std::string>();
        *frame += (char) 0x88;
        *frame += (char) (0x80 | payload.size());
        for (int i = 0; i < 4; ++i) {
            *frame += (char) ((key >> (8 * i)) & 0xff);
        }
        for (size_t i = 0; i < payload.size(); ++i) {
            *frame += (char) (payload[i] ^ (char) ((key >> (8 * (i % 4))) & 0xff));
        }
        // The callback holds frame so that the buffer lives until the write completes. The socket
        // is shut down whether or not the write succeeded, which is what releases the blocked
        // read.
        net::async_write(d.ws.next_layer(), net::buffer(*frame), [&d, frame, done](beast::error_code, size_t) {
            beast::error_code ec;
            d.ws.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ec);
            done();
        });
    });
}

uint16_t server_ws_client::peer_close_code() const { return impl_->peer_code; }

// ---- the relay ----

void send_ws_error(server_http_context::ws_conn & conn, const std::string & message) {
    common_json err = common_json::object();
    err["type"] = "server_error";
    err["code"] = nullptr;
    err["message"] = message;
    err["param"] = nullptr;
    common_json frame = common_json::object();
    frame["type"] = "error";
    frame["error"] = std::move(err);
    conn.send_text(json_dump_safe(frame));
    conn.close();
}

static std::string lower(std::string s) {
    for (char & c : s) {
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

void router_proxy_websocket(server_models_routes & routes, const server_http_req & req,
                            server_http_context::ws_conn & conn) {
    std::string name = req.get_param("model");
    const bool autoload = should_autoload(routes, req);
    server_http_res res;
    if (!validate_model_name(routes.models, name, autoload, res)) {
        // The name check writes its refusal as an HTTP response; the body is parsed back so that
        // "type" can be added and the document sent as a frame.
        common_json doc = common_json::parse(res.data);
        doc["type"] = "error";
        conn.send_text(json_dump_safe(doc));
        conn.close();
        return;
    }
    if (autoload) {
        ensure_model_ready(routes.models, name, req.should_stop);
    }
    proxy_ws(routes, req, conn, name);
}

void proxy_ws(server_models_routes & routes, const server_http_req & req, server_http_context::ws_conn & conn,
              const std::string & name) {
    server_models & models = routes.models;
    const std::optional<server_model_meta> meta = models.get_meta(name);
    if (!meta || !meta->is_active()) {
        send_ws_error(conn, "model name=" + name + " is not running");
        return;
    }
    std::string token;
    {
        std::lock_guard<std::mutex> lock(models.mutex);
        // meta is a copy taken before this lock, so the entry may have gone since and is looked up
        // again. The count raised here is lowered at the end of the function, also when the child
        // cannot be reached.
        auto it = models.models.find(name);
        if (it == models.models.end()) {
            send_ws_error(conn, "model name=" + name + " is not running");
            return;
        }
        it->second.meta.last_used = server_time_ms();
        it->second.active_requests++;
        token = it->second.token;
    }
    SRV_LOG_AS(LOG_TRC, "proxy_ws", "proxying websocket to model %s on port %d\n", name.c_str(), meta->port);

    std::string url = "ws://127.0.0.1:" + std::to_string(meta->port) + req.path;
    if (!req.query_string.empty()) {
        url += "?" + req.query_string;
    }
    // the handshake's own headers are the client's business; the caller's credentials are the
    // router's, the child asks for its own token
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto & h : req.headers) {
        const std::string n = lower(h.first);
        if (n == "host" || n == "connection" || n == "upgrade" || n.compare(0, 14, "sec-websocket-") == 0 ||
            n == "origin" || n.compare(0, 10, "sec-fetch-") == 0 || n == "authorization") {
            continue;
        }
        headers.emplace_back(h.first, h.second);
    }
    headers.emplace_back("Authorization", "Bearer " + token);

    {
        // This scope ends the client and its I/O thread before the registry mutex is taken again
        // below.
        server_ws_client child;
        std::string error;
        if (!child.connect(url, headers, error)) {
            SRV_LOG_AS(LOG_WRN, "proxy_ws", "cannot reach model %s: %s\n", name.c_str(), error.c_str());
            send_ws_error(conn, "failed to connect to model name=" + name);
        } else {
            // This thread alone receives from the client: kind 0 ends the loop, 2 is binary and
            // the rest is sent as text. Closing the child afterwards ends the read that the
            // handler's thread is blocked in, so that loop finishes too.
            std::thread to_child([&conn, &child] {
                std::string msg;
                for (;;) {
                    const int kind = conn.receive(msg);
                    if (kind == 0) {
                        break;
                    }
                    if (!(kind == 2 ? child.send_binary(msg) : child.send_text(msg))) {
                        break;
                    }
                }
                child.close(1000, "");
            });
            std::string msg;
            for (;;) {
                const server_ws_client::frame_kind kind = child.read(msg);
                if (kind == server_ws_client::WS_END) {
                    break;
                }
                if (!(kind == server_ws_client::WS_BINARY ? conn.send_binary(msg) : conn.send_text(msg))) {
                    break;
                }
            }
            // The client's side is closed before the join, because to_child may still be waiting
            // in conn.receive and the join lasts until its loop ends.
            conn.close();
            to_child.join();
        }
    }

    std::unique_lock<std::mutex> lock(models.mutex);
    auto it = models.models.find(name);
    // The entry may have been removed during the relay, and the check keeps the count from falling
    // below zero. The scheduler is ticked, with the lock held, only when the last active request
    // ends.
    if (it != models.models.end() && it->second.active_requests > 0) {
        if (--it->second.active_requests == 0) {
            models.sched->tick(lock);
        }
    }
}
