// The request gate: runs before routing on every request of every listener. It keeps browsers
// away from a router's child, writes the CORS headers, answers preflight requests, refuses a
// Host header that does not name this server on the routes that act beyond the model, refuses
// cross-origin requests and Host headers that do not name this server, holds requests back while
// the model loads and checks API keys, in that order. Beside it, the one rule of which hosts are
// local and when the server is exposed, which every local-only gate uses.
#pragma once

#include "server-http-lib.h"

#include <string>
#include <unordered_set>
#include <vector>

struct common_params;
struct server_http_context;

// What the gate keeps of the settings when a listener is configured; fixed afterwards.
struct request_gate_config {
    std::string cors_origins = "*";   // "*", "localhost" or a comma-separated list of origins
    std::string cors_methods = "GET, POST, DELETE, OPTIONS";
    std::string cors_headers = "*";
    bool cors_credentials = false;
    bool is_router_child = false;             // TARN_SERVER_ROUTER_PORT was set
    std::vector<std::string> api_keys;        // empty: no key needed
    std::vector<std::string> hosts;           // --host: the addresses this server listens on
    std::vector<std::string> allowed_hosts;   // --allowed-hosts: more names that reach this server
};

// The settings the gate reads, taken from the parameter record and the environment.
request_gate_config request_gate_config_from(const common_params & params);

// Paths compared exactly as received (with any API prefix): the UI's root page, and the paths
// that need no API key. Built on first use, never changed afterwards.
const std::unordered_set<std::string> & ui_root_paths();
const std::unordered_set<std::string> & public_paths();

// The pre-routing handler: `handled` when the gate wrote the answer itself.
http_lib::handler_result request_gate(const request_gate_config & cfg, const server_http_context & ctx,
                                      const http_lib::request & req, http_lib::response & res);
// The gate bound to its settings and the context (which must outlive the listeners).
http_lib::pre_routing_handler make_request_gate(request_gate_config cfg, const server_http_context & ctx);

// named_only: "*" admits no browser request; only this server's own origin or one listed by name.
bool is_origin_allowed(const std::string & cors_origins, const http_lib::request & req, bool is_ui_root,
                       bool named_only = false);
// Whether the Host header names this server; always true on a non-loopback or UNIX listener.
bool is_host_allowed(const std::string & cors_origins, const http_lib::request & req);
// The routes that run programs, read or write files or reach other hosts for the caller: "/tools",
// "/cors-proxy", the slot actions, and a router's model download, load and removal. Paths carry
// the API prefix.
bool is_host_bound_route(const std::string & method, const std::string & path, const std::string & prefix);
// Whether the Host header names this server whatever the CORS settings: a loopback name or
// address ("localhost" itself, never a name under it), the connection's own address, a --host
// entry, or an --allowed-hosts entry (a name, or a name with its port). A page on a rebinding name
// sends its own name, so it never passes. Always true on a UNIX socket, which no browser reaches.
bool host_names_this_server(const request_gate_config & cfg, const http_lib::request & req);
// False after writing the 503 answer.
bool check_model_ready(const server_http_context & ctx, const http_lib::request & req, http_lib::response & res);
// False after writing the 401 answer. Keys are compared in constant time.
bool check_api_key(const std::vector<std::string> & api_keys, const http_lib::request & req, http_lib::response & res);

// Whether a host or address names this machine: 127.0.0.0/8 and ::1 as addresses (also
// IPv4-mapped, also in brackets), and "localhost" by its exact name. Never a prefix match: a
// host name such as "127.x.example" is not local.
bool is_loopback_address(const std::string & text);
bool is_ipv4_loopback(const std::string & text);
// A --host entry that is a UNIX socket path (it ends in ".sock").
bool is_unix_socket_address(const std::string & address);
// Whether every --host entry is a UNIX socket path or a loopback address; true for none.
bool all_hosts_loopback(const std::vector<std::string> & hosts);
// Whether callers from other machines can reach the server: a listener that is neither loopback
// nor a UNIX socket, or the tunnel, whose helper relays every remote caller from loopback.
// Every gate meant for the local machine alone asks this.
bool server_is_exposed(const common_params & params);
// Byte by byte, ASCII letters only.
std::string string_to_lower(const std::string & text);
