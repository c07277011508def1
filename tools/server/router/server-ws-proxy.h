// WebSockets of a router: a blocking WebSocket client (towards a child instance) and the relay of
// a client's realtime WebSocket to the child that serves the model it names.
#pragma once

#include "server-router-routes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A plain ("ws://") WebSocket client. One thread may read while another sends or closes: the stream
// itself is only ever touched by the client's own I/O thread.
class server_ws_client {
public:
    enum frame_kind {
        WS_END = 0,
        WS_TEXT = 1,
        WS_BINARY = 2
    };

    server_ws_client();
    ~server_ws_client();
    server_ws_client(const server_ws_client &) = delete;
    server_ws_client & operator=(const server_ws_client &) = delete;

    // Connects to "ws://host:port/path?query" sending the extra headers with the upgrade
    // request; false (with the reason in `error`) when the connection or the handshake fails.
    bool connect(const std::string & url, const std::vector<std::pair<std::string, std::string>> & headers,
                 std::string & error);
    // The next data frame's kind and contents; WS_END once the connection is closed or failed.
    frame_kind read(std::string & message);
    bool send_text(const std::string & text);
    bool send_binary(const std::string & bytes);
    // Sends the close frame once; a read blocked in another thread then ends.
    void close(uint16_t code, const std::string & reason);
    // The close code the peer sent (0 when none arrived).
    uint16_t peer_close_code() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// The route error document of a failed name check with "type": "error" added, as one text frame,
// then the close.
void send_ws_error(server_http_context::ws_conn & conn, const std::string & message);

// The realtime route of a router: checks the model named by the "model" parameter, loads it when
// autoload is on, then relays frames both ways until either side closes.
void router_proxy_websocket(server_models_routes & routes, const server_http_req & req,
                            server_http_context::ws_conn & conn);
void proxy_ws(server_models_routes & routes, const server_http_req & req, server_http_context::ws_conn & conn,
              const std::string & name);
