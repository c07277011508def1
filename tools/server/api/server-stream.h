// Resumable stream sessions: a streamed response sent with the header "x-conversation-id" is
// mirrored into a session that outlives the client's connection. The client can resume reading at
// any byte offset still held, list its sessions and cancel the generation. Each session belongs to
// the caller that made it (a digest of the API key it presented), and another caller's sessions
// are answered as absent.
#pragma once

#include "http/server-http.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One buffered stream. conv_id, owner and started_at never change; the rest is guarded by mutex.
struct stream_session {
    stream_session(std::string conv_id, std::string owner, uint64_t max_bytes);

    const std::string conv_id;
    const std::string owner;    // caller digest; empty for the shared caller
    const int64_t started_at;   // seconds since the epoch

    std::mutex mutex;
    std::condition_variable cv;   // notified on every write and on finish
    // The window is a ring of max_bytes once full: appends copy only the new bytes.
    std::vector<char> ring;
    size_t head = 0;   // ring index of the byte at base_offset
    size_t size = 0;   // bytes held
    uint64_t base_offset = 0;
    const uint64_t max_bytes;
    bool is_done = false;
    std::atomic<bool> cancelled{false};
    int64_t completed_at = 0;      // seconds since the epoch; 0 while not done
    int64_t completed_at_ms = 0;   // steady milliseconds, for the reaper

    uint64_t total() const { return base_offset + size; }
};

using stream_session_ptr = std::shared_ptr<stream_session>;

// Default window of every session.
constexpr uint64_t STREAM_SESSION_MAX_BYTES = 4194304;

struct stream_pipe {
    virtual ~stream_pipe() = default;
};

// Destroying it finishes the session.
struct stream_pipe_producer : stream_pipe {
    explicit stream_pipe_producer(stream_session_ptr s) : session(std::move(s)) {}
    ~stream_pipe_producer() override;
    stream_session_ptr session;
};

struct stream_pipe_consumer : stream_pipe {
    explicit stream_pipe_consumer(stream_session_ptr s) : session(std::move(s)) {}
    stream_session_ptr session;
};

// Registry settings; times in milliseconds so that tests can run the reaper quickly.
struct stream_registry_settings {
    int64_t reaper_period_ms = 60000;
    int64_t max_age_ms = 300000;   // a finished session is dropped this long after completion
    size_t max_sessions = 1024;    // live sessions over all callers; more are refused with 503
    bool keyed = false;            // API keys are configured: sessions are bound to the key used
    uint64_t max_bytes = STREAM_SESSION_MAX_BYTES;
};

void stream_registry_configure(const stream_registry_settings & settings);
stream_registry_settings stream_registry_get_settings();

// The value of the first header named "x-conversation-id" in any letter case, or "".
std::string get_conversation_id(const std::map<std::string, std::string> & headers);
// Who a request's sessions belong to: the SHA-256 (hex) of the API key it presented
// ("Authorization: Bearer <key>" or "X-Api-Key"), or "" when keys are not configured.
std::string stream_caller_digest(const std::map<std::string, std::string> & headers);

// A new session under (owner, id), replacing and cancelling an earlier one of the same caller;
// null when the live-session cap is reached.
stream_session_ptr stream_registry_create(const std::string & owner, const std::string & id);
// The caller's live session with that id, or null.
stream_session_ptr stream_registry_find(const std::string & owner, const std::string & id);
// Removes, cancels and finishes the caller's session; false when there was none.
bool evict_and_cancel(const std::string & owner, const std::string & id);
size_t stream_registry_size();

// False when the session is done (nothing is taken).
bool stream_session_write(stream_session & s, const char * bytes, size_t length);
void stream_session_finish(stream_session & s);
// Delivers [offset, total) in pieces to the callback (which returns whether to go on) as bytes
// arrive; true with nothing delivered when the offset is no longer held, false when the session
// is done and drained, the callback said stop, or the client (req may be null) went away.
bool stream_session_read(stream_session & s, uint64_t offset,
                         const std::function<bool(const char *, size_t)> & callback, const server_http_req * req);

// Creation status of a request's producer.
enum stream_spipe_status {
    STREAM_SPIPE_NONE,      // no conversation id: no session
    STREAM_SPIPE_CREATED,   // a session mirrors the response
    STREAM_SPIPE_REFUSED,   // the live-session cap is reached
};

// A producer on a new session for the request's conversation id, or null (see status).
std::unique_ptr<stream_pipe_producer> server_stream_create_spipe(const std::map<std::string, std::string> & headers,
                                                                 stream_spipe_status * status = nullptr);

// The stream-session side of a response generator.
struct server_res_spipe {
    std::unique_ptr<stream_pipe_producer> producer;
    const server_http_req * req = nullptr;
    std::function<bool(std::string &)> provider;   // the handler's chunk provider, kept for the drain
    bool done = false;                             // the provider has returned false
    std::string owner;
    std::string conv_id;

    virtual ~server_res_spipe() = default;
};

// Remembers the request and makes its producer; false when a session was asked for but the cap
// refuses it (the handler answers 503).
bool server_res_spipe_attach(server_res_spipe & sp, const server_http_req & req);
// Keeps the provider and installs in the response a wrapper that also writes every chunk into the
// session.
void server_res_spipe_set_provider(server_res_spipe & sp, server_http_res & res,
                                   std::function<bool(std::string &)> provider);
// With a session its cancelled flag (a vanished client does not stop generation); otherwise the
// client's disconnection.
bool effective_should_stop(const server_res_spipe & sp);
// The release hook: a streamed response cut short runs its generation to the end into the
// session; a response that was not streamed removes its session.
void server_res_spipe_release(server_res_spipe & sp);

void stream_registry_start_reaper();
// Stops the reaper and finishes and drops every session.
void stream_registry_stop();

server_http_res_ptr handle_stream_resume(const server_http_req & req);
server_http_res_ptr handle_stream_lookup(const server_http_req & req);
server_http_res_ptr handle_stream_delete(const server_http_req & req);

// {"error": server_error_json(message, type)} with the status of its "code".
server_http_res_ptr stream_error_response(int status, const std::string & message, int32_t type);
