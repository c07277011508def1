#pragma once
// A client for 127.0.0.1 that sends exactly the bytes it is given (broken requests, unfinished
// bodies, protocol garbage) and gathers whatever comes back until the peer closes or the time is
// up. Header-only, POSIX sockets.
#include "loopback-http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

namespace tarn_test {

// An open TCP connection to 127.0.0.1:port (fd -1 when it failed); closed when it goes.
struct raw_http_conn {
    int fd = -1;

    explicit raw_http_conn(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons((uint16_t) port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, (const sockaddr *) &addr, sizeof(addr)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~raw_http_conn() { close(); }
    raw_http_conn(const raw_http_conn &) = delete;
    raw_http_conn & operator=(const raw_http_conn &) = delete;

    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    // False when the peer stopped taking bytes (closed or reset).
    bool send(const std::string & bytes) { return loopback_send_all(fd, bytes); }

    // Everything received until the peer closes, `ms` pass, or `enough` says the text is complete.
    template <class Enough> std::string receive(int ms, Enough enough) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        char buf[16384];
        while (!enough(got)) {
            const int left =
                (int) std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) {
                break;
            }
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, (size_t) n);
        }
        return got;
    }

    std::string receive(int ms) {
        return receive(ms, [](const std::string &) { return false; });
    }
};

// The status code of the first answer in `text`, 0 when there is none.
inline int raw_http_status(const std::string & text) {
    if (text.compare(0, 9, "HTTP/1.1 ") != 0 && text.compare(0, 9, "HTTP/1.0 ") != 0) {
        return 0;
    }
    return std::atoi(text.c_str() + 9);
}

// The body of the first answer when it came whole with a Content-Length ("" otherwise).
inline std::string raw_http_body(const std::string & text) {
    const size_t end = text.find("\r\n\r\n");
    return end == std::string::npos ? "" : text.substr(end + 4);
}

// Whether `text` holds one whole answer: its head and a body of its Content-Length, or a chunked
// body up to its last chunk.
inline bool raw_http_answer_complete(const std::string & text) {
    const size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    std::string head = text.substr(0, end);
    for (auto & c : head) {
        c = (char) std::tolower((unsigned char) c);
    }
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
        return text.find("\r\n0\r\n\r\n", end) != std::string::npos;
    }
    const size_t cl = head.find("content-length:");
    const size_t length = cl == std::string::npos ? 0 : (size_t) std::strtoull(head.c_str() + cl + 15, nullptr, 10);
    return text.size() - (end + 4) >= length;
}

// Sends `bytes` on a fresh connection and returns what came back within `ms`: one whole answer, or
// what arrived before the peer closed or the time ran out.
inline std::string raw_http_exchange(int port, const std::string & bytes, int ms) {
    raw_http_conn c(port);
    if (c.fd < 0) {
        return "";
    }
    c.send(bytes);
    return c.receive(ms, raw_http_answer_complete);
}

}   // namespace tarn_test
