#pragma once
// Calls server route handlers the way the HTTP layer does, without sockets: a request record
// with a client that can be made to go away, and a response read whole, chunk by chunk, or
// dropped part-way, with the release hook and the destruction the HTTP layer performs.
#include "http/server-http.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace tarn_test {

struct handler_request {
    std::atomic<bool> gone{false};   // the client went away
    std::function<bool()> should_stop = [this] { return gone.load(); };
    server_http_req req{{}, {}, "", "", "", {}, should_stop};

    handler_request() = default;
    handler_request(const std::map<std::string, std::string> & params,
                    const std::map<std::string, std::string> & headers, const std::string & body = "") {
        req.params = params;
        req.headers = headers;
        req.body = body;
    }
};

// Pulls chunks until the provider ends (or max_chunks have been read), then releases and
// destroys the response like the HTTP layer. Returns everything written.
inline std::string drive_response(server_http_res_ptr res, size_t max_chunks = (size_t) -1,
                                  const std::function<void(const std::string &)> & on_chunk = nullptr) {
    std::string all;
    if (!res->next) {
        all = res->data;
    } else {
        for (size_t i = 0; i < max_chunks; ++i) {
            std::string chunk;
            const bool more = res->next(chunk);
            all += chunk;
            if (on_chunk) {
                on_chunk(chunk);
            }
            if (!more) {
                break;
            }
        }
    }
    res->on_complete();
    res.reset();
    return all;
}

}   // namespace tarn_test
