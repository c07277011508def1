#pragma once
// The client side of the realtime WebSocket route for tests: 16-bit PCM as the base64 text the
// append events carry, and a client that speaks JSON events over a real socket.
#include "base/server-common.h"
#include "server-test-client.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn_test {

// Little-endian 16-bit samples in standard base64.
inline std::string pcm16_base64(const std::vector<int16_t> & samples) {
    std::string bytes;
    for (const int16_t v : samples) {
        bytes.push_back((char) (v & 0xFF));
        bytes.push_back((char) (((uint16_t) v >> 8) & 0xFF));
    }
    return base64_encode((const uint8_t *) bytes.data(), bytes.size(), 1);
}

// A realtime WebSocket client on 127.0.0.1: events out, events in, each frame parsed as JSON.
struct realtime_ws_client {
    boost::asio::io_context ioc;
    test_client::ws_stream ws{ioc};

    explicit realtime_ws_client(int port, const std::string & target = "/v1/realtime") {
        ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), (unsigned short) port});
        ws.handshake("127.0.0.1:" + std::to_string(port), target);
        ws.text(true);
    }
    void send(const std::string & text) { ws.write(boost::asio::buffer(text)); }
    void send(const common_json & event) { send(event.dump()); }
    std::string read_text() {
        boost::beast::flat_buffer buf;
        ws.read(buf);
        return boost::beast::buffers_to_string(buf.data());
    }
    common_json read() { return common_json::parse(read_text()); }
    // Reads until an event of the type arrives.
    common_json read_until(const std::string & type) {
        while (true) {
            common_json ev = read();
            if (ev.value("type", std::string()) == type) {
                return ev;
            }
        }
    }
    void append(const std::vector<int16_t> & samples) {
        send(common_json{{"type", "input_audio_buffer.append"}, {"audio", pcm16_base64(samples)}});
    }
    void update_rate(int32_t rate) {
        send(R"({"type":"session.update","session":{"audio":{"input":{"format":{"rate":)" + std::to_string(rate) +
             "}}}}}");
    }
    // The reader handles events in order: once "cleared" is back, everything before it is done.
    void sync() {
        send(common_json{{"type", "input_audio_buffer.clear"}});
        read_until("input_audio_buffer.cleared");
    }
};

}   // namespace tarn_test
