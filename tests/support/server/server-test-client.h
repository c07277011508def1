// Blocking HTTP and WebSocket clients for server tests, over TCP on 127.0.0.1 or a UNIX socket.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <string>

namespace test_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct reply {
    int status = 0;
    std::map<std::string, std::string> headers;   // names lower-cased
    std::string body;
    bool chunked = false;
};

// A field sent more than once keeps only its last value, since each assignment to the map replaces
// the one before.
inline reply to_reply(http::response<http::string_body> & res) {
    reply r;
    r.status = (int) res.result_int();
    r.chunked = res.chunked();
    for (const auto & f : res) {
        std::string name(f.name_string());
        for (auto & c : name) {
            // The cast to unsigned char comes first because std::tolower is undefined for negative
            // values, which a plain char may hold.
            c = (char) std::tolower((unsigned char) c);
        }
        r.headers[name] = std::string(f.value());
    }
    r.body = res.body();
    return r;
}

// Works on a connected stream of either socket kind. The Beast calls take no error_code, so a
// failed write or a reply cut short throws.
template <class Stream>
inline reply exchange(Stream & s, const std::string & method, const std::string & target, const std::string & body,
                      const std::map<std::string, std::string> & headers) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto & h : headers) {
        // set replaces a field of the same name, so a caller's "Host" wins over the default above.
        req.set(h.first, h.second);
    }
    req.body() = body;
    // Must follow the body assignment: it derives Content-Length from the body's size.
    req.prepare_payload();
    http::write(s, req);
    // Bytes read past the response are dropped with this buffer, so a connection serves one
    // exchange.
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return to_reply(res);
}

// One request on a fresh TCP connection to 127.0.0.1:port.
inline reply request(int port, const std::string & method, const std::string & target, const std::string & body = "",
                     const std::map<std::string, std::string> & headers = {}) {
    // Declared before the socket so that it outlives it. The calls are synchronous, so run() is
    // not needed.
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), (unsigned short) port});
    return exchange(s, method, target, body, headers);
}

// One request on a fresh connection to a UNIX socket.
inline reply request_unix(const std::string & path, const std::string & method, const std::string & target,
                          const std::string & body = "") {
    net::io_context ioc;
    net::local::stream_protocol::socket s(ioc);
    s.connect(net::local::stream_protocol::endpoint(path));
    return exchange(s, method, target, body, {});
}

using ws_stream = beast::websocket::stream<net::ip::tcp::socket>;

}   // namespace test_client
