// The HTTP client transport over Boost.Beast/Asio and OpenSSL. Every request runs its own
// connection on a private io_context; asynchronous operations with deadlines give the connect
// and read time-outs, and the caller's thread runs them to completion.

#include "http-client.h"
#include "base/log.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The size test comes first because the three-iterator std::equal reads b as far as a goes;
// without it a shorter b would be read past its end.
static bool iequals(const std::string & a, const std::string & b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower((unsigned char) x) == std::tolower((unsigned char) y);
           });
}

bool common_http_response::has_header(const std::string & name) const {
    for (const auto & h : headers) {
        if (iequals(h.first, name)) {
            return true;
        }
    }
    return false;
}

// With repeated headers the first one received wins. An absent header and an empty one both give
// "", so has_header is needed to tell them apart.
std::string common_http_response::get_header_value(const std::string & name) const {
    for (const auto & h : headers) {
        if (iequals(h.first, name)) {
            return h.second;
        }
    }
    return "";
}

const char * common_http_error_text(common_http_error error) {
    switch (error) {
        case common_http_error::success: return "Success";
        case common_http_error::connection: return "Could not establish connection";
        case common_http_error::connection_timeout: return "Connection timed out";
        case common_http_error::read: return "Failed to read connection";
        case common_http_error::read_timeout: return "Read timed out";
        case common_http_error::write: return "Failed to write connection";
        case common_http_error::ssl_connection: return "SSL connection failed";
        case common_http_error::ssl_verification: return "SSL server verification failed";
        case common_http_error::proxy_connection: return "Proxy connection failed";
        case common_http_error::canceled: return "Connection handling canceled";
        case common_http_error::too_many_redirects: return "Exceeded maximum redirect count";
        case common_http_error::redirect_refused: return "Redirect from https to http refused";
        case common_http_error::invalid_response: return "Invalid HTTP response";
    }
    return "Unknown error";
}

std::string common_http_result::error_text() const {
    std::string text = common_http_error_text(error_);
    if (!detail_.empty()) {
        text += ": " + detail_;
    }
    return text;
}

namespace {

// One hop's address: where to connect and what to ask for. perform starts from the client's origin
// and replaces it at each redirect; the path takes no part in same_origin.
struct origin_target {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;

    bool same_origin(const origin_target & o) const { return scheme == o.scheme && host == o.host && port == o.port; }
    // The port is written out even when it is the default one; the result serves as the base
    // against which a relative Location is resolved.
    std::string url() const { return scheme + "://" + bracket_ipv6_host(host) + ":" + std::to_string(port) + path; }
};

// Outcome of one request on one connection.
struct exchange_outcome {
    // Left at success, with res set, when an answer is complete. A followed redirect has neither
    // an error nor res: location alone tells perform to go on.
    common_http_error error = common_http_error::success;
    std::string detail;
    std::unique_ptr<common_http_response> res;
    std::string location;   // set when a redirect is to be followed
    int redirect_status = 0;
};

// EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL, hence
// the + 1. The 3 bytes a:b need 4 * ((3 + 2) / 3) + 1 = 5; the call returns 4, and resize cuts the
// NUL off.
std::string base64(const std::string & text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock((unsigned char *) out.data(), (const unsigned char *) text.data(), (int) text.size());
    out.resize(n > 0 ? (size_t) n : 0);
    return out;
}

// Decides how the certificate is checked, as an IP address or as a DNS name. IPv6 is expected
// without brackets, the form make_address parses.
bool is_ip_literal(const std::string & host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Runs one asynchronous operation to completion on the caller's thread.
template <class Start> beast::error_code run_op(asio::io_context & ioc, Start && start) {
    // would_block remains only if the context runs out of work without calling the handler, so an
    // operation that never finished does not pass for success.
    beast::error_code result = asio::error::would_block;
    start([&result](beast::error_code ec, auto &&...) { result = ec; });
    // run returns when no work is left and leaves the context stopped; without restart the next
    // run would return at once and the handler would not be called. The operation is started first
    // so that run finds work.
    ioc.restart();
    ioc.run();
    return result;
}

// The same for a read or write that reports its byte count.
template <class Start> beast::error_code run_io(asio::io_context & ioc, size_t & bytes, Start && start) {
    beast::error_code result = asio::error::would_block;
    bytes = 0;
    start([&result, &bytes](beast::error_code ec, std::size_t n) {
        result = ec;
        // The count is kept along with an error, since the caller adds it to its totals before it
        // looks at the error.
        bytes = n;
    });
    ioc.restart();
    ioc.run();
    return result;
}

// Deadlines, the socket and close belong to the TCP layer; this reaches it through a TLS stream
// and returns a plain one as it is, so talk can serve both.
template <class Stream> beast::tcp_stream & lowest(Stream & s) { return beast::get_lowest_layer(s); }

// beast reports its own timeout error when a deadline set with expires_after passes; other
// failures, an early close included, count as read.
common_http_error read_error_kind(const beast::error_code & ec) {
    return ec == beast::error::timeout ? common_http_error::read_timeout : common_http_error::read;
}

}   // namespace

// Settings, which the setters write without a lock, and the stop fields, which stop_mtx guards
// because stop may come from another thread. Call the setters before a request, not beside one.
// The connection itself lives in locals of exchange; only a pointer to its context and a closer
// are lent to this object.
struct common_http_transport::impl {
    origin_target origin;
    std::string user;
    std::string password;
    bool basic_auth = false;
    std::string proxy_host;
    int proxy_port = 0;
    std::string proxy_user;
    std::string proxy_password;
    bool proxy_auth = false;
    bool follow = false;
    common_http_headers default_headers;
    std::chrono::microseconds connect_timeout = std::chrono::seconds(300);
    std::chrono::microseconds read_timeout = std::chrono::seconds(300);
    std::map<std::string, std::string> addr_map;
    // Makes the plain-HTTP warning appear once per client, not once per request or hop.
    std::atomic<bool> warned_plain{false};
    // Empty until set, so send_timeout follows the read time-out even when that is changed later.
    std::optional<std::chrono::microseconds> write_timeout;
    bool relay_pieces = false;

    // stop(): the connection in progress is closed on its own io_context (its operations run on
    // the requesting thread only), and later requests do not start.
    std::mutex stop_mtx;
    // Never set back: a stopped client stays stopped, and further requests need a new one.
    bool stopped = false;
    // Set between attach and detach only. The context is a local of exchange, so the pointer must
    // not be used outside the lock.
    asio::io_context * active_ioc = nullptr;
    std::function<void()> active_close;

    bool is_stopped() {
        std::lock_guard<std::mutex> lock(stop_mtx);
        return stopped;
    }
    // Registers the connection's closer; false when a stop came first.
    bool attach(asio::io_context & ioc, std::function<void()> close) {
        // The closer is stored and the flag read under one lock, so a stop is either seen here or
        // finds the context and posts to it; none falls in between. A TLS connection calls this
        // twice, the second call replacing the closer.
        std::lock_guard<std::mutex> lock(stop_mtx);
        active_ioc = &ioc;
        active_close = std::move(close);
        return !stopped;
    }
    void detach() {
        std::lock_guard<std::mutex> lock(stop_mtx);
        active_ioc = nullptr;
        active_close = nullptr;
    }
    std::chrono::microseconds send_timeout() const { return write_timeout ? *write_timeout : read_timeout; }

    common_http_result perform(http::verb method, const std::string & path, const common_http_headers & headers,
                               const std::string & body, const common_http_response_handler & handler,
                               const common_http_content_receiver & receiver);

    exchange_outcome exchange(http::verb method, const origin_target & t, const common_http_headers & headers,
                              const std::string & body, const common_http_response_handler & handler,
                              const common_http_content_receiver & receiver, bool with_credentials);

    template <class Stream>
    void talk(asio::io_context & ioc, Stream & s, http::verb method, const origin_target & t,
              const std::string & target, const common_http_headers & headers, const std::string & body,
              const common_http_response_handler & handler, const common_http_content_receiver & receiver,
              exchange_outcome & out);

    // Credentials leave the machine only encrypted.
    bool credentials_safe(const origin_target & t) const {
        if (t.scheme == "https" || common_http_is_local_host(t.host)) {
            return true;
        }
        const auto it = addr_map.find(t.host);
        return it != addr_map.end() && common_http_is_local_host(it->second);
    }
};

common_http_transport::common_http_transport(const std::string & scheme, const std::string & host, int port) :
    impl_(new impl) {
    impl_->origin.scheme = scheme;
    impl_->origin.host = host;
    impl_->origin.port = port;
}

// Defined here, where impl is complete: the header only declares it, and unique_ptr needs the full
// type to delete it.
common_http_transport::~common_http_transport() = default;

void common_http_transport::set_basic_auth(const std::string & user, const std::string & password) {
    impl_->user = user;
    impl_->password = password;
    impl_->basic_auth = true;
}

void common_http_transport::set_proxy(const std::string & host, int port) {
    impl_->proxy_host = host;
    impl_->proxy_port = port;
}

void common_http_transport::set_proxy_basic_auth(const std::string & user, const std::string & password) {
    impl_->proxy_user = user;
    impl_->proxy_password = password;
    impl_->proxy_auth = true;
}

void common_http_transport::set_follow_location(bool on) { impl_->follow = on; }

void common_http_transport::set_default_headers(common_http_headers headers) {
    impl_->default_headers = std::move(headers);
}

void common_http_transport::set_connection_timeout(time_t sec, time_t usec) {
    impl_->connect_timeout = std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

void common_http_transport::set_read_timeout(time_t sec, time_t usec) {
    impl_->read_timeout = std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

void common_http_transport::set_hostname_addr_map(std::map<std::string, std::string> map) {
    impl_->addr_map = std::move(map);
}

void common_http_transport::set_write_timeout(time_t sec, time_t usec) {
    impl_->write_timeout = std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

void common_http_transport::set_relay_pieces(bool on) { impl_->relay_pieces = on; }

void common_http_transport::stop() {
    // Held until the handler is queued: detach takes the same lock, so the io_context cannot be
    // destroyed in the meantime.
    std::lock_guard<std::mutex> lock(impl_->stop_mtx);
    impl_->stopped = true;
    if (impl_->active_ioc != nullptr) {
        // runs on the requesting thread, at once when it waits in the io_context, else before its
        // next operation; the closer is looked up then, as the stream may have been wrapped in TLS
        impl * owner = impl_.get();
        // A handler still queued when the context is destroyed is dropped without running, so it
        // does not reach a closer whose stream is gone.
        asio::post(*impl_->active_ioc, [owner] {
            std::function<void()> close;
            {
                std::lock_guard<std::mutex> lock(owner->stop_mtx);
                close = owner->active_close;
            }
            if (close) {
                close();
            }
        });
    }
}

common_http_result common_http_transport::Get(const std::string & path, const common_http_headers & headers) {
    return impl_->perform(http::verb::get, path, headers, "", nullptr, nullptr);
}

common_http_result common_http_transport::Get(const std::string & path, const common_http_headers & headers,
                                              common_http_response_handler response_handler,
                                              common_http_content_receiver receiver) {
    return impl_->perform(http::verb::get, path, headers, "", response_handler, receiver);
}

common_http_result common_http_transport::Head(const std::string & path) {
    return impl_->perform(http::verb::head, path, {}, "", nullptr, nullptr);
}

common_http_result common_http_transport::Send(const std::string & method, const std::string & path,
                                               const common_http_headers & headers, const std::string & body,
                                               common_http_response_handler response_handler,
                                               common_http_content_receiver receiver) {
    // The match is case-sensitive: GET is known, get is not. An unknown name fails before any
    // connection is made.
    const http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown) {
        return common_http_result(nullptr, common_http_error::write, "unsupported method " + method);
    }
    return impl_->perform(verb, path, headers, body, response_handler, receiver);
}

// Runs one exchange per hop until one leaves location empty, and returns that one's response or
// error. The handler and receiver see only the final answer, since talk reports a followed
// redirect before calling either. Method, body and the credentials switch carry over from hop to
// hop.
common_http_result common_http_transport::impl::perform(http::verb method, const std::string & path,
                                                        const common_http_headers & headers, const std::string & body,
                                                        const common_http_response_handler & handler,
                                                        const common_http_content_receiver & receiver) {
    origin_target t = origin;
    t.path = path.empty() ? "/" : path;
    // Only ever switched off: once a redirect has left the first origin, a later one back to it
    // still goes without credentials.
    bool with_credentials = true;
    std::string current_body = body;
    for (int redirects = 0;; redirects++) {
        if (is_stopped()) {
            return common_http_result(nullptr, common_http_error::canceled, "");
        }
        exchange_outcome out = exchange(method, t, headers, current_body, handler, receiver, with_credentials);
        if (out.location.empty()) {
            return common_http_result(std::move(out.res), out.error, std::move(out.detail));
        }
        // redirects counts those already followed: ten are followed, so at most eleven exchanges
        // run, and an eleventh redirect ends in the error.
        if (redirects >= max_redirects) {
            return common_http_result(nullptr, common_http_error::too_many_redirects, "");
        }
        parsed_url next;
        // The peer chooses this text, so one that does not parse becomes an error result instead
        // of an exception out of the request.
        try {
            next = parse_url(resolve_url(t.url(), out.location));
        } catch (const std::exception & e) {
            return common_http_result(nullptr, common_http_error::invalid_response,
                                      std::string("bad redirect location: ") + e.what());
        }
        // Checked before the next connection is opened, so nothing of the request goes out over
        // plain HTTP after an https hop.
        if (t.scheme == "https" && next.scheme == "http") {
            return common_http_result(nullptr, common_http_error::redirect_refused, "");
        }
        origin_target n{next.scheme, next.host, next.port, next.path};
        // The comparison is with the first origin, not the previous hop, and scheme and port count
        // too: moving from http to https on one host also drops the credentials.
        if (!n.same_origin(origin)) {
            // the credentials were given for the first origin only
            with_credentials = false;
        }
        // 307 and 308 keep method and body, as do 301 and 302 for anything but POST.
        if (out.redirect_status == 303 ||
            (method == http::verb::post && (out.redirect_status == 301 || out.redirect_status == 302))) {
            method = http::verb::get;
            current_body.clear();
        }
        t = n;
    }
}

// Makes one connection, sends one request and reads one answer, all held in locals. The order of
// the steps matters: headers and credentials, name lookup, TCP connect, then for https the CONNECT
// tunnel if there is a proxy and the TLS handshake, and talk last. A step that fails returns at
// once with its error kind and the system's detail.
exchange_outcome common_http_transport::impl::exchange(http::verb method, const origin_target & t,
                                                       const common_http_headers & headers, const std::string & body,
                                                       const common_http_response_handler & handler,
                                                       const common_http_content_receiver & receiver,
                                                       bool with_credentials) {
    exchange_outcome out;

    // headers: the request's, then the defaults it does not name
    common_http_headers hs = headers;
    // hs grows inside the loop, so of two defaults with the same name only the first is kept.
    for (const auto & d : default_headers) {
        const bool named = std::any_of(hs.begin(), hs.end(), [&](const auto & h) { return iequals(h.first, d.first); });
        if (!named) {
            hs.push_back(d);
        }
    }
    bool has_auth = basic_auth ||
                    std::any_of(hs.begin(), hs.end(), [](const auto & h) { return iequals(h.first, "Authorization"); });
    if (has_auth && with_credentials && !credentials_safe(t)) {
        // exchange returns the old value, so only the first request that gets here logs.
        if (!warned_plain.exchange(true)) {
            LOG_WRN("%s: not sending credentials over plain HTTP to %s\n", "common_http_transport",
                    bracket_ipv6_host(t.host).c_str());
        }
        // Changes this call's copy only: perform's switch stays as it was, and each hop is judged
        // by its own target.
        with_credentials = false;
    }
    if (!with_credentials) {
        hs.erase(std::remove_if(hs.begin(), hs.end(), [](const auto & h) { return iequals(h.first, "Authorization"); }),
                 hs.end());
    } else if (basic_auth &&
               !std::any_of(hs.begin(), hs.end(), [](const auto & h) { return iequals(h.first, "Authorization"); })) {
        // Reached only when no Authorization header was given: an explicit one, such as a bearer
        // token, takes precedence over basic authentication.
        hs.emplace_back("Authorization", "Basic " + base64(user + ":" + password));
    }

    const bool via_proxy = !proxy_host.empty();
    const bool tls = t.scheme == "https";
    std::string target = t.path;
    // A proxy for plain HTTP reads the destination from the request line, so it gets the whole
    // URL; an https request travels through a tunnel and keeps the bare path.
    if (via_proxy && !tls) {
        target = "http://" + bracket_ipv6_host(t.host) + ":" + std::to_string(t.port) + t.path;
        // Proxy credentials join this request only because the proxy itself reads it. For https
        // they go into the CONNECT request instead, so the target does not receive them.
        if (proxy_auth) {
            hs.emplace_back("Proxy-Authorization", "Basic " + base64(proxy_user + ":" + proxy_password));
        }
    }

    // connect to the proxy or the target (or the address chosen for the target's host)
    asio::io_context ioc;
    std::string connect_host = via_proxy ? proxy_host : t.host;
    const int connect_port = via_proxy ? proxy_port : t.port;
    if (!via_proxy) {
        // Only the address to connect to changes: the Host header, the server name in the
        // handshake and the certificate check keep using t.host.
        const auto it = addr_map.find(t.host);
        if (it != addr_map.end()) {
            connect_host = it->second;
        }
    }
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    // The lookup blocks and no closer is registered yet; a stop during it takes effect at attach
    // below.
    const auto endpoints = resolver.resolve(connect_host, std::to_string(connect_port), ec);
    if (ec) {
        out.error = common_http_error::connection;
        out.detail = ec.message();
        return out;
    }
    beast::tcp_stream stream(ioc);
    // Declared after ioc and stream, so it is destroyed before them on every return: active_ioc is
    // cleared while the context still exists.
    struct detach_on_exit {
        impl & owner;
        ~detach_on_exit() { owner.detach(); }
    } detach_guard{*this};
    // The closure keeps a reference, so the stream must stay where it is; a new closer is needed
    // once stream has been moved into the TLS stream.
    const auto closer = [](beast::tcp_stream & st) {
        return [&st] {
            // Errors are ignored: the socket may not be connected yet, and close, which ends the
            // pending operations, has to follow in any case.
            beast::error_code ignored;
            st.socket().shutdown(tcp::socket::shutdown_both, ignored);
            st.close();
        };
    };
    if (!attach(ioc, closer(stream))) {
        out.error = common_http_error::canceled;
        return out;
    }
    // One deadline for the whole connect, across the addresses tried in turn.
    stream.expires_after(connect_timeout);
    ec = run_op(ioc, [&](auto && h) { stream.async_connect(endpoints, h); });
    if (ec) {
        // Closing the socket makes the connect fail with an error of its own, so the stop is asked
        // about first.
        out.error = is_stopped()                  ? common_http_error::canceled
                    : ec == beast::error::timeout ? common_http_error::connection_timeout
                                                  : common_http_error::connection;
        out.detail = ec.message();
        return out;
    }
    // Small writes go out at once instead of waiting to fill a segment. A failure here has no
    // effect: ec is assigned again before it is next tested.
    stream.socket().set_option(tcp::no_delay(true), ec);

    if (!tls) {
        talk(ioc, stream, method, t, target, hs, body, handler, receiver, out);
        return out;
    }

    if (via_proxy) {
        const std::string authority = bracket_ipv6_host(t.host) + ":" + std::to_string(t.port);
        http::request<http::empty_body> creq{http::verb::connect, authority, 11};
        creq.set(http::field::host, authority);
        if (proxy_auth) {
            creq.set(http::field::proxy_authorization, "Basic " + base64(proxy_user + ":" + proxy_password));
        }
        stream.expires_after(read_timeout);
        ec = run_op(ioc, [&](auto && h) { http::async_write(stream, creq, h); });
        if (ec) {
            out.error = common_http_error::write;
            out.detail = ec.message();
            return out;
        }
        http::response_parser<http::empty_body> cp;
        // A successful answer to CONNECT has no body, whatever its headers say; skip ends the
        // message with the header, and what follows on the stream belongs to the tunnel.
        cp.skip(true);
        beast::flat_buffer cbuf;
        stream.expires_after(read_timeout);
        ec = run_op(ioc, [&](auto && h) { http::async_read_header(stream, cbuf, cp, h); });
        // Any 2xx opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and is reported as
        // "status 407".
        if (ec || cp.get().result_int() / 100 != 2) {
            out.error = common_http_error::proxy_connection;
            out.detail = ec ? ec.message() : "status " + std::to_string(cp.get().result_int());
            return out;
        }
    }

    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3);
    // The options above still leave TLS 1.0 and 1.1 possible; this rules them out.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // the system's trust store, or SSL_CERT_FILE / SSL_CERT_DIR when they are set
    ctx.set_default_verify_paths(ec);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> ss(std::move(stream), ctx);
    // stream is moved-from now, and the first closer still refers to it; registering again points
    // a stop at the socket inside ss.
    if (!attach(ioc, closer(lowest(ss)))) {
        out.error = common_http_error::canceled;
        return out;
    }
    SSL * ssl = ss.native_handle();
    // Server name indication carries DNS names only, so none is sent for an IP address, and the
    // certificate must list the address itself. For a name both calls are needed: one tells the
    // server which certificate to present, the other makes verification compare the name, since a
    // valid chain alone does not say whose certificate it is.
    if (is_ip_literal(t.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, t.host.c_str());
        SSL_set1_host(ssl, t.host.c_str());
    }
    lowest(ss).expires_after(read_timeout);
    ec = run_op(ioc, [&](auto && h) { ss.async_handshake(asio::ssl::stream_base::client, h); });
    if (ec) {
        // A rejected certificate also ends the handshake with a general TLS error; the verify
        // result tells the cases apart and gives the more telling text.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            out.error = common_http_error::ssl_verification;
            out.detail = X509_verify_cert_error_string(verify);
        } else {
            out.error =
                ec == beast::error::timeout ? common_http_error::read_timeout : common_http_error::ssl_connection;
            out.detail = ec.message();
        }
        return out;
    }
    talk(ioc, ss, method, t, target, hs, body, handler, receiver, out);
    return out;
}

// Sends the request over a connected stream, plain or TLS, and reads the answer into out. A body
// of known length bypasses the parser; a chunked one, or one that ends with the connection, goes
// through it. out.res is set only at the very end, so a failed transfer yields an error and no
// response. t supplies the Host header and target the request line, which differ behind a proxy.
template <class Stream>
void common_http_transport::impl::talk(asio::io_context & ioc, Stream & s, http::verb method, const origin_target & t,
                                       const std::string & target, const common_http_headers & headers,
                                       const std::string & body, const common_http_response_handler & handler,
                                       const common_http_content_receiver & receiver, exchange_outcome & out) {
    http::request<http::string_body> req{method, target, 11};
    // The port is left out of Host when the scheme implies it: https on 443 sends the bare host,
    // https on 8443 sends host:8443.
    const bool default_port = (t.scheme == "https" && t.port == 443) || (t.scheme == "http" && t.port == 80);
    req.set(http::field::host, bracket_ipv6_host(t.host) + (default_port ? "" : ":" + std::to_string(t.port)));
    for (const auto & h : headers) {
        if (iequals(h.first, "Host")) {
            req.set(http::field::host, h.second);
        } else {
            // insert keeps several headers of one name, where set would replace the earlier one.
            req.insert(h.first, h.second);
        }
    }
    // Placed after the loop so that it overrides a Connection header from the caller: the
    // connection is not reused, and a body without a length ends where the peer closes.
    req.set(http::field::connection, "close");
    // prepare_payload adds the Content-Length; POST and PUT get one even for an empty body, so the
    // server need not guess whether a body follows.
    if (!body.empty() || method == http::verb::post || method == http::verb::put || method == http::verb::patch) {
        req.body() = body;
        req.prepare_payload();
    }

    // a failure after a stop is the stop's doing
    auto fail = [&](common_http_error kind, const beast::error_code & ec) {
        out.error = is_stopped() ? common_http_error::canceled : kind;
        out.detail = ec.message();
    };

    // A single deadline covers sending the whole request, a large body included, not each piece of
    // it.
    lowest(s).expires_after(send_timeout());
    beast::error_code ec = run_op(ioc, [&](auto && h) { http::async_write(s, req, h); });
    if (ec) {
        fail(ec == beast::error::timeout ? common_http_error::read_timeout : common_http_error::write, ec);
        return;
    }

    http::response_parser<http::buffer_body> p;
    // beast's parser has a default body limit, which would make large downloads fail.
    p.body_limit(boost::none);
    p.header_limit(64 * 1024);
    // A HEAD answer may carry the Content-Length of the body it leaves out; without skip the
    // parser would wait for that body.
    if (method == http::verb::head) {
        p.skip(true);
    }
    beast::flat_buffer buf;
    lowest(s).expires_after(read_timeout);
    ec = run_op(ioc, [&](auto && h) { http::async_read_header(s, buf, p, h); });
    if (ec) {
        // A parser error in the header means that the answer was not HTTP. End of stream and
        // partial message share that category but mean that the peer closed, so they count as read
        // failures.
        fail(ec.category() == http::make_error_code(http::error::bad_version).category() &&
                     ec != http::error::end_of_stream && ec != http::error::partial_message
                 ? common_http_error::invalid_response
                 : read_error_kind(ec),
             ec);
        return;
    }

    auto res = std::make_unique<common_http_response>();
    res->status = (int) p.get().result_int();
    res->reason = std::string(p.get().reason());
    for (const auto & f : p.get()) {
        res->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }

    const int st = res->status;
    // The redirect's own body is left unread, which does no harm because the connection is dropped
    // when exchange returns.
    if (follow && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && res->has_header("Location")) {
        out.location = res->get_header_value("Location");
        out.redirect_status = st;
        return;
    }
    if (handler && !handler(*res)) {
        out.error = common_http_error::canceled;
        return;
    }

    // the body, in large pieces; the read time-out applies to each wait for more bytes
    // A relayed piece goes on once no further byte is ready to read: a burst travels as one
    // piece, a lone event at once.
    // (Bytes the parser already holds do not count: they may be framing only, and reading on
    // would wait for the peer.)
    auto nothing_waiting = [&] {
        beast::error_code aec;
        const size_t ready = lowest(s).socket().available(aec);
        return aec || ready == 0;
    };
    std::vector<char> chunk(method == http::verb::head ? 0 : 1 << 20);
    auto deliver = [&](size_t n) {
        if (n == 0) {
            return true;
        }
        if (receiver) {
            return receiver(chunk.data(), n);
        }
        res->body.append(chunk.data(), n);
        return true;
    };
    // After a HEAD answer or a Content-Length of 0 the parser is done already, and neither of the
    // two body loops runs.
    if (!p.is_done() && p.content_length() && !p.chunked()) {
        // A body of known length is read straight into the chunk, past the parser: large reads,
        // one copy less. The parser may already hold the first bytes after the header.
        uint64_t left = *p.content_length();
        // filled counts bytes waiting in chunk, left those still to come from the peer. Without
        // relaying, a body of 2.5 MiB whose first 4000 bytes came with the header starts at filled
        // 4000 and left 2617440, and is delivered as pieces of 1 MiB, 1 MiB and 0.5 MiB.
        size_t filled = 0;
        // (a header read takes at most 64 KiB, well below the chunk)
        const size_t early = (size_t) std::min<uint64_t>({asio::buffer_size(buf.data()), left, chunk.size()});
        asio::buffer_copy(asio::buffer(chunk.data(), early), buf.data());
        buf.consume(early);
        filled = early;
        left -= early;
        if (left == 0) {
            if (!deliver(filled)) {
                out.error = common_http_error::canceled;
                return;
            }
            filled = 0;
        }
        while (left > 0) {
            // Asks for no more than the free room and the rest of the body, so filled cannot pass
            // the chunk's end and left cannot wrap below 0.
            const size_t want = (size_t) std::min<uint64_t>(chunk.size() - filled, left);
            size_t n = 0;
            // Set again for each read: a long transfer may take any time as long as bytes keep
            // coming.
            lowest(s).expires_after(read_timeout);
            ec = run_io(ioc, n, [&](auto && h) { s.async_read_some(asio::buffer(chunk.data() + filled, want), h); });
            filled += n;
            left -= n;
            // A short read alone does not trigger a delivery; gathering bytes first keeps the
            // receiver's calls few and its pieces large.
            if (ec || filled == chunk.size() || left == 0 || (relay_pieces && nothing_waiting())) {
                const bool go_on = deliver(filled);
                filled = 0;
                if (ec) {
                    // bytes that arrived before a failure are handed on too: a resumed download keeps them
                    fail(read_error_kind(ec), ec);
                    // The socket reports an early close as eof, while the parser path gets beast's
                    // partial message error; this keeps the texts alike.
                    if (ec == asio::error::eof && !is_stopped()) {
                        out.detail = "partial message";
                    }
                    return;
                }
                if (!go_on) {
                    out.error = common_http_error::canceled;
                    return;
                }
            }
        }
        out.res = std::move(res);
        return;
    }
    // room for large socket reads (the parser reads at most what the buffer can take)
    buf.reserve(64 * 1024);
    while (!p.is_done()) {
        // The parser advances data and shrinks size as it writes, so both are set anew for each
        // chunk.
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        while (!p.is_done() && p.get().body().size > 0) {
            lowest(s).expires_after(read_timeout);
            ec = run_op(ioc, [&](auto && h) { http::async_read_some(s, buf, p, h); });
            // The chunk is full, which is no failure: clearing ec lets the bytes be delivered and
            // the outer loop go on.
            if (ec == http::error::need_buffer) {
                ec = {};
                break;
            }
            // The size test keeps a relayed stream reading when only chunk framing has arrived and
            // there is no body byte to hand on yet.
            if (ec || (relay_pieces && p.get().body().size < chunk.size() && nothing_waiting())) {
                break;
            }
        }
        // bytes that arrived before a failure are handed on too: a resumed download keeps them
        const size_t n = chunk.size() - p.get().body().size;
        if (n > 0) {
            if (receiver) {
                // When the read failed as well, the receiver's refusal is passed over and the read
                // error below is the one reported.
                if (!receiver(chunk.data(), n) && !ec) {
                    out.error = common_http_error::canceled;
                    return;
                }
            } else {
                res->body.append(chunk.data(), n);
            }
        }
        if (ec) {
            fail(read_error_kind(ec), ec);
            return;
        }
    }
    out.res = std::move(res);
}
