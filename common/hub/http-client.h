// HTTP access of the downloader: a small client over Boost.Beast/Asio with OpenSSL (plain HTTP
// and HTTPS with verified certificates and host names, proxies by absolute-form requests or
// CONNECT tunnels, bounded redirect following, time-outs, streamed bodies), and on top of it the
// client factory that reads the proxy environment, the whole-body GET and the masked URL text.
// Nothing in this header exposes Beast or Asio.
#pragma once

#include "url.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using common_http_headers = std::vector<std::pair<std::string, std::string>>;

// One answer: status line, headers in the order received, and the body when it was collected.
struct common_http_response {
    int status = -1;
    std::string reason;
    common_http_headers headers;
    std::string body;

    bool has_header(const std::string & name) const;                // names compare without case
    std::string get_header_value(const std::string & name) const;   // first value, "" when absent
};

// Why a request got no response.
enum class common_http_error {
    success = 0,
    connection,           // name resolution or connect failed
    connection_timeout,   // connect took longer than the connection time-out
    read,                 // reading the answer failed or the peer closed early
    read_timeout,         // no byte arrived within the read time-out
    write,                // sending the request failed
    ssl_connection,       // the TLS handshake failed
    ssl_verification,     // the certificate chain or the host name did not verify
    proxy_connection,     // the proxy refused the CONNECT tunnel
    canceled,             // a response handler or content receiver stopped the transfer
    too_many_redirects,   // the redirect limit of the client was reached
    redirect_refused,     // a redirect from https to http
    invalid_response,     // the answer was not HTTP
};

const char * common_http_error_text(common_http_error error);

// The response of a request, or the reason there is none.
class common_http_result {
public:
    common_http_result() = default;
    common_http_result(std::unique_ptr<common_http_response> res, common_http_error error, std::string detail) :
        res_(std::move(res)), error_(error), detail_(std::move(detail)) {}

    explicit operator bool() const { return res_ != nullptr; }
    const common_http_response * operator->() const { return res_.get(); }
    const common_http_response & value() const { return *res_; }
    common_http_error error() const { return error_; }
    // The error's text, with the system's detail when there is one.
    std::string error_text() const;

private:
    std::unique_ptr<common_http_response> res_;
    common_http_error error_ = common_http_error::success;
    std::string detail_;
};

// Sees the status line and headers before the body; false stops the transfer.
using common_http_response_handler = std::function<bool(const common_http_response & res)>;
// Gets the body chunk by chunk; false stops the transfer.
using common_http_content_receiver = std::function<bool(const char * data, size_t size)>;

// A client bound to one origin. Each request opens its own connection. Credentials (basic
// authentication and any "Authorization" header) are sent only over TLS or to a loopback host,
// and never to another origin reached by a redirect.
class common_http_transport {
public:
    common_http_transport(const std::string & scheme, const std::string & host, int port);
    ~common_http_transport();
    common_http_transport(const common_http_transport &) = delete;
    common_http_transport & operator=(const common_http_transport &) = delete;

    void set_basic_auth(const std::string & user, const std::string & password);
    void set_proxy(const std::string & host, int port);
    void set_proxy_basic_auth(const std::string & user, const std::string & password);
    void set_follow_location(bool on);
    void set_default_headers(common_http_headers headers);
    void set_connection_timeout(time_t sec, time_t usec = 0);
    void set_read_timeout(time_t sec, time_t usec = 0);
    // Connect to the given address whenever the named host is the target.
    void set_hostname_addr_map(std::map<std::string, std::string> map);
    // Time allowed for sending the request; the read time-out when never set.
    void set_write_timeout(time_t sec, time_t usec = 0);
    // Hand each body piece to the receiver as soon as it is read (a relayed stream) instead of
    // gathering up to 1 MiB first.
    void set_relay_pieces(bool on);
    // Callable from any thread: the request in progress, and every later one, ends at once with
    // `canceled`.
    void stop();

    // Whole body in the response.
    common_http_result Get(const std::string & path, const common_http_headers & headers = {});
    // Body fed to the receiver; the response carries status and headers only.
    common_http_result Get(const std::string & path, const common_http_headers & headers,
                           common_http_response_handler response_handler, common_http_content_receiver receiver);
    common_http_result Head(const std::string & path);
    // Any method with a body. A "Host" header among `headers` replaces the one made from the
    // origin. Body and headers as for the streamed Get; a 303 redirect (and a 301 or 302 of a
    // POST) goes on as a GET without body.
    common_http_result Send(const std::string & method, const std::string & path, const common_http_headers & headers,
                            const std::string & body, common_http_response_handler response_handler,
                            common_http_content_receiver receiver);

    // Redirects followed by one request at most when following is on.
    static constexpr int max_redirects = 10;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// ---- the downloader's access ----

// A transport for the URL's origin with its credentials, redirect following on and the proxy of
// the environment, together with the parsed URL (requests use its path).
struct common_http_client_pair {
    std::unique_ptr<common_http_transport> client;
    parsed_url parts;
};

// Throws the exceptions of parse_url, and std::runtime_error "error: invalid URL format" for an
// empty host.
common_http_client_pair common_http_client(const std::string & url);

// localhost, ::1, 0.0.0.0, *.localhost and 127.x.x.x dotted quads; never proxied.
bool common_http_is_local_host(const std::string & host);

// Whether a NO_PROXY-style list ("*", names, ".suffix" entries) names the host.
bool common_http_no_proxy_match(const std::string & list, const std::string & host);

// scheme://[****:****@]host/path: credentials hidden, port left out.
std::string common_http_mask_url(const parsed_url & url);

// "tarnkit/" + the build string.
std::string common_http_user_agent();

struct common_http_get_params {
    common_http_headers headers;
    int32_t timeout = 0;    // seconds for connect and read when > 0
    int32_t max_size = 0;   // body limit in bytes when non-zero (negative: never reached)
    // Chooses the address to connect to for a host; may throw. When set, redirects are followed
    // here (five at most), each hop with a new call.
    std::function<std::string(const std::string & host)> resolve;
};

struct common_http_get_result {
    int32_t status = 0;
    std::vector<uint8_t> body;
};

// Whole-body GET with the default user agent. Any status is returned; no response throws
// "error: cannot make GET request", a sixth redirect with `resolve` "error: too many redirects".
common_http_get_result common_http_get(const std::string & url, const common_http_get_params & params = {});
