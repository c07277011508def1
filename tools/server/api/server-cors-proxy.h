// "/cors-proxy": fetches the web address named by the "url" query parameter and relays the answer,
// streaming, under the server's own origin, so that the browser UI can reach servers that send no
// CORS headers.
#pragma once

#include "http/server-http.h"

#include <string>

// Request headers whose lower-cased name begins with this reach the target under the rest of their
// name; no other request header does.
extern const char * const SERVER_CORS_PROXY_HEADER_PREFIX;

// Relays one request to the target of the "url" parameter. Throws std::runtime_error for a
// malformed target, one without host or with a password, and std::invalid_argument for a host
// that does not resolve or (unless `allow_private`) resolves to a loopback or private address.
// A redirect's location comes back as "?url=" + the encoded absolute address, so the browser's
// next request passes through the proxy (and its host check) again.
server_http_res_ptr server_cors_proxy_request(const server_http_req & req, const std::string & method,
                                              bool allow_private);

// The handler bound to GET or POST "/cors-proxy" (to be wrapped by make_error_wrapper).
server_http_context::handler_t make_cors_proxy_handler(const std::string & method, bool allow_private);
