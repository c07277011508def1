/*
 * The constructor binds to the loopback address, listens and starts an accepting thread, which
 * hands every connection to a new thread. That thread parses the request, counts it, gives it to
 * the handler together with a loopback_http_conn for the answer, and closes the socket once the
 * handler returns. Overlapping connections run the handler at the same time, so state it shares
 * needs its own locking. The destructor stops accepting and then waits for running handlers, so a
 * handler that streams for long has to watch server_stopping().
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that need a peer with full control over the
// bytes it answers (headers the server layer would add or drop, slow or broken streams). One
// thread per connection, one request per connection; the handler writes the raw answer.
// Header-only, POSIX sockets, no library beyond the standard one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarn_test {

struct loopback_http_request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;                     // names lower-cased, a repeated one keeps the last
    std::vector<std::pair<std::string, std::string>> raw_headers;   // as received
    std::string body;

    std::string header(const std::string & lower_name) const {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? "" : it->second;
    }
};

// Writes all of `bytes` to a socket; false when the peer stopped taking them (closed or reset).
inline bool loopback_send_all(int fd, const std::string & bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // send may take only part of the bytes, so each round goes on from `at`. MSG_NOSIGNAL
        // turns a write to a closed peer into an error here; without it SIGPIPE could end the
        // whole test process.
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        at += (size_t) n;
    }
    return true;
}

// The answering end of one connection.
struct loopback_http_conn {
    int fd = -1;
    // Points at the server's own flag, which outlives the connection because the destructor joins
    // its thread; null counts as not stopping.
    const std::atomic<bool> * stopping = nullptr;

    bool send(const std::string & bytes) { return loopback_send_all(fd, bytes); }
    // One piece of a chunked body; an empty piece is skipped (it would end the body).
    bool send_chunk(const std::string & data) {
        if (data.empty()) {
            return true;
        }
        char size[32];
        // The size line is in hexadecimal and counts the data alone, without the line break after
        // it: 26 bytes give "1a\r\n".
        std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
        return send(size + data + "\r\n");
    }
    bool end_chunks() { return send("0\r\n\r\n"); }
    bool server_stopping() const { return stopping != nullptr && stopping->load(); }
};

// Status line, the given headers, Content-Length and the body.
inline std::string loopback_http_answer(int status, const std::vector<std::pair<std::string, std::string>> & headers,
                                        const std::string & body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto & h : headers) {
        out += h.first + ": " + h.second + "\r\n";
    }
    // The length is that of the body as given, so the headers passed in should not bring a
    // Content-Length of their own. "Connection: close" matches serve(), which ends the connection
    // after one answer.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

// Status line and headers of a chunked answer; the body follows with send_chunk and end_chunks.
inline std::string loopback_http_chunked_head(int status,
                                              const std::vector<std::pair<std::string, std::string>> & headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto & h : headers) {
        out += h.first + ": " + h.second + "\r\n";
    }
    return out + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

class loopback_http_server {
public:
    using handler_t = std::function<void(const loopback_http_request &, loopback_http_conn &)>;

    // port 0: a free one
    explicit loopback_http_server(handler_t handler, int port = 0) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((uint16_t) port);
        socklen_t len = sizeof(addr);
        // getsockname writes the port the system chose back into addr, which is how port 0 becomes
        // a real number. If one of the three calls fails, no thread starts and port_ stays 0, so
        // ok() is false.
        if (::bind(listen_fd_, (sockaddr *) &addr, sizeof(addr)) != 0 || ::listen(listen_fd_, 64) != 0 ||
            ::getsockname(listen_fd_, (sockaddr *) &addr, &len) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        port_ = ntohs(addr.sin_port);
        // Started in the body, not the initializer list: mtx_ and conns_ are declared after
        // acceptor_ and must exist before the thread uses them.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~loopback_http_server() {
        // Set before the shutdown that wakes the blocked accept: accept_loop leaves on a failed
        // accept only if it sees this flag, and would otherwise try again.
        stopping_ = true;
        if (listen_fd_ >= 0) {
            ::shutdown(listen_fd_, SHUT_RDWR);
        }
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        // With the acceptor joined, no connection thread can be added any more, so this takes them
        // all.
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> lock(mtx_);
            conns.swap(conns_);
        }
        for (auto & t : conns) {
            t.join();
        }
        // Closed only after the acceptor has ended, so that accept is never called on a descriptor
        // number already reused elsewhere.
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
        }
    }

    // The running threads hold `this`, so the server must stay at one address.
    loopback_http_server(const loopback_http_server &) = delete;
    loopback_http_server & operator=(const loopback_http_server &) = delete;

    int port() const { return port_; }
    bool ok() const { return port_ > 0; }
    size_t requests() const { return requests_.load(); }

private:
    handler_t handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Raised before the handler runs, so a client that has its answer finds its request counted;
    // one that broke off while sending is not.
    std::atomic<size_t> requests_{0};
    std::thread acceptor_;
    std::mutex mtx_;
    // Finished threads stay here, still joinable, until the destructor joins them.
    std::vector<std::thread> conns_;

    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            // Sends small pieces at once instead of holding them back to be merged, so a handler's
            // chunks leave when it writes them.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            std::lock_guard<std::mutex> lock(mtx_);
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static bool read_request(int fd, loopback_http_request & req) {
        std::string buf;
        char tmp[65536];
        size_t head_end = std::string::npos;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
            if (n <= 0) {
                return false;
            }
            buf.append(tmp, (size_t) n);
        }
        const std::string head = buf.substr(0, head_end);
        // One recv can bring the start of the body along with the head; those bytes are kept here
        // and count towards the length below.
        std::string rest = buf.substr(head_end + 4);
        size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const size_t sp1 = first.find(' ');
        const size_t sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters from
        // position 4, "/a".
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // line_end is the break before the next header line. The head was cut ahead of its final
        // break, so the search finds none on the last line and the loop ends after it.
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.erase(0, 1);
            }
            req.raw_headers.emplace_back(name, value);
            for (auto & c : name) {
                c = (char) std::tolower((unsigned char) c);
            }
            req.headers[name] = value;
        }
        // Without this header the body is taken as empty; a chunked request body is not decoded.
        const size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        while (rest.size() < length) {
            const ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
            if (n <= 0) {
                return false;
            }
            rest.append(tmp, (size_t) n);
        }
        req.body = rest.substr(0, length);
        return true;
    }

    void serve(int fd) {
        loopback_http_request req;
        if (read_request(fd, req)) {
            requests_++;
            loopback_http_conn conn;
            conn.fd = fd;
            conn.stopping = &stopping_;
            handler_(req, conn);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
};

}   // namespace tarn_test
