// A response that relays another HTTP server's answer (a child instance on loopback, or an outside
// URL): the request is sent from a thread of its own, the status and headers are copied once they
// have arrived, and the body streams through a pipe as it comes in.
#pragma once

#include "base/json.h"
#include "server-http.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// First-in first-out hand-over between one writer thread and one reader thread.
template <typename T> struct server_pipe {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    bool writer_closed = false;
    bool reader_closed = false;
    size_t max_size = 0;   // 0: unbounded

    // False (the message dropped) once the reader has gone.
    bool write(T && msg) {
        std::lock_guard<std::mutex> lock(mutex);
        if (reader_closed) {
            return false;
        }
        if (max_size > 0) {
            while (!queue.empty() && queue.size() >= max_size) {
                queue.pop_front();
            }
        }
        queue.push_back(std::move(msg));
        cv.notify_one();
        return true;
    }

    // The next message; false at the end of the stream, or when should_stop fired first (then,
    // with close_reader_on_stop, the writer's next write is refused). Queued messages always come
    // out before the end is reported.
    bool read(T & out, const std::function<bool()> & should_stop, bool close_reader_on_stop) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!queue.empty()) {
                out = std::move(queue.front());   // the queue drops it next: no copy needed
                queue.pop_front();
                return true;
            }
            if (writer_closed) {
                return false;
            }
            if (should_stop && should_stop()) {
                if (close_reader_on_stop) {
                    reader_closed = true;
                    cv.notify_all();
                }
                return false;
            }
            cv.wait_for(lock, std::chrono::milliseconds(500));
        }
    }

    void close_write() {
        std::lock_guard<std::mutex> lock(mutex);
        writer_closed = true;
        cv.notify_all();
    }

    void close_read() {
        std::lock_guard<std::mutex> lock(mutex);
        reader_closed = true;
        cv.notify_all();
    }
};

struct server_http_proxy : server_http_res {
    struct msg_t {
        std::map<std::string, std::string> headers;
        int32_t status = 0;
        std::string data;
        std::string content_type;
    };

    std::function<void()> on_release;      // set by the creator; runs at destruction
    std::function<void()> stop_transfer;   // closes both pipe ends and stops the client
    std::thread client_thread;             // detached at construction

    // Sends the request and returns once the answer's status and headers are here (or the
    // caller's client has gone: status 500). Throws std::runtime_error for "https", malformed
    // multipart fields and thread failures, std::invalid_argument "expected string" for a
    // multipart field that is not text; nothing is sent then.
    server_http_proxy(const std::string & method, const std::string & scheme, const std::string & host, int port,
                      const std::string & path, const std::map<std::string, std::string> & headers,
                      const std::string & body, const std::map<std::string, server_http_file> & files,
                      const std::function<bool()> & should_stop, int32_t timeout_read, int32_t timeout_write,
                      const std::string & host_address = "");
    ~server_http_proxy() override;

    server_http_proxy(const server_http_proxy &) = delete;
    server_http_proxy & operator=(const server_http_proxy &) = delete;
};

// "----tarnkit-proxy-" and 16 random characters of [0-9a-z].
std::string server_proxy_boundary();

// multipart/form-data of the text fields (an array repeats its field) and then the files, closed by
// the final boundary line. std::invalid_argument "expected string" for a value that is not text.
std::string server_proxy_multipart(const std::string & boundary, const common_json & fields,
                                   const std::map<std::string, server_http_file> & files);
