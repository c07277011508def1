#include "server-stream.h"

#include "base/json.h"
#include "nabla.h"
#include "base/server-common.h"
#include "base/server-log.h"
#include "hub/sha256.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace {

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool iequals(const std::string & a, const char * b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        if (std::tolower((unsigned char) a[i]) != std::tolower((unsigned char) b[i])) {
            return false;
        }
    }
    return true;
}

struct stream_registry {
    std::shared_mutex lock;
    // keyed by owner + "\n" + conversation id, so that callers never meet each other's sessions
    std::unordered_map<std::string, stream_session_ptr> sessions;
    stream_registry_settings settings;

    std::mutex reaper_mutex;
    std::condition_variable reaper_cv;
    bool running = false;
    std::thread reaper;

    ~stream_registry() {
        {
            std::lock_guard<std::mutex> lk(reaper_mutex);
            running = false;
        }
        reaper_cv.notify_all();
        if (reaper.joinable()) {
            reaper.join();
        }
    }
};

stream_registry & registry() {
    static stream_registry r;
    return r;
}

std::string session_key(const std::string & owner, const std::string & id) { return owner + "\n" + id; }

void reaper_loop(stream_registry & reg) {
    std::unique_lock<std::mutex> lk(reg.reaper_mutex);
    while (reg.running) {
        int64_t period_ms;
        {
            std::shared_lock<std::shared_mutex> rl(reg.lock);
            period_ms = reg.settings.reaper_period_ms;
        }
        reg.reaper_cv.wait_for(lk, std::chrono::milliseconds(period_ms), [&] { return !reg.running; });
        if (!reg.running) {
            break;
        }
        lk.unlock();
        const int64_t now = steady_ms();
        std::vector<stream_session_ptr> expired;
        {
            std::unique_lock<std::shared_mutex> wl(reg.lock);
            const int64_t max_age = reg.settings.max_age_ms;
            for (auto it = reg.sessions.begin(); it != reg.sessions.end();) {
                int64_t done_ms;
                {
                    std::lock_guard<std::mutex> sl(it->second->mutex);
                    done_ms = it->second->is_done ? it->second->completed_at_ms : 0;
                }
                if (done_ms != 0 && done_ms <= now - max_age) {
                    expired.push_back(std::move(it->second));
                    it = reg.sessions.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (!expired.empty()) {
            SRV_DBG("reaped %zu finished stream sessions\n", expired.size());
        }
        for (auto & s : expired) {
            stream_session_finish(*s);
        }
        expired.clear();
        lk.lock();
    }
}

server_http_res_ptr json_response(int status, const common_json & body) {
    auto res = std::make_unique<server_http_res>();
    res->status = status;
    res->content_type = "application/json; charset=utf-8";
    res->data = json_dump_safe(body);
    return res;
}

}   // namespace

// ---- sessions ----

stream_session::stream_session(std::string id, std::string own, uint64_t max) :
    conv_id(std::move(id)), owner(std::move(own)), started_at(now_seconds()), max_bytes(max) {
    ring.reserve((size_t) std::min<uint64_t>(65536, max_bytes));
}

stream_pipe_producer::~stream_pipe_producer() {
    if (session) {
        stream_session_finish(*session);
    }
}

bool stream_session_write(stream_session & s, const char * bytes, size_t n) {
    if (n == 0) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        if (s.is_done) {
            return false;
        }
        const size_t max = (size_t) s.max_bytes;
        if (n >= max) {
            s.base_offset += s.size + n - max;
            s.ring.assign(bytes + (n - max), bytes + n);
            s.head = 0;
            s.size = max;
        } else if (s.head == 0 && s.size + n <= max && s.ring.size() < max) {
            // still filling the window for the first time: plain append
            s.ring.insert(s.ring.end(), bytes, bytes + n);
            s.size += n;
        } else {
            if (s.ring.size() < max) {
                // head is 0 here: growing keeps the held bytes at the front
                s.ring.resize(max);
            }
            if (s.size + n > max) {
                const size_t drop = s.size + n - max;
                s.head = (s.head + drop) % max;
                s.size -= drop;
                s.base_offset += drop;
            }
            const size_t tail = (s.head + s.size) % max;
            const size_t first = std::min(n, max - tail);
            std::memcpy(s.ring.data() + tail, bytes, first);
            std::memcpy(s.ring.data(), bytes + first, n - first);
            s.size += n;
        }
    }
    s.cv.notify_all();
    return true;
}

void stream_session_finish(stream_session & s) {
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        if (s.is_done) {
            return;
        }
        s.is_done = true;
        s.completed_at = now_seconds();
        s.completed_at_ms = steady_ms();
    }
    s.cv.notify_all();
}

bool stream_session_read(stream_session & s, uint64_t offset,
                         const std::function<bool(const char *, size_t)> & callback, const server_http_req * req) {
    std::unique_lock<std::mutex> lk(s.mutex);
    std::string copy;
    while (true) {
        if (req != nullptr && req->should_stop && req->should_stop()) {
            return false;
        }
        if (offset < s.base_offset) {
            return true;
        }
        if (offset >= s.total()) {
            if (s.is_done) {
                return false;
            }
            s.cv.wait_for(lk, std::chrono::milliseconds(200));
            continue;
        }
        // the held range from offset on, in at most two pieces of the ring
        const size_t skip = (size_t) (offset - s.base_offset);
        const size_t count = s.size - skip;
        copy.resize(count);
        const size_t cap = s.ring.size();
        const size_t start = (s.head + skip) % cap;
        const size_t first = std::min(count, cap - start);
        std::memcpy(&copy[0], s.ring.data() + start, first);
        std::memcpy(&copy[0] + first, s.ring.data(), count - first);
        offset += count;
        lk.unlock();
        if (!callback(copy.data(), copy.size())) {
            return false;
        }
        lk.lock();
    }
}

// ---- registry ----

void stream_registry_configure(const stream_registry_settings & settings) {
    auto & reg = registry();
    {
        std::unique_lock<std::shared_mutex> wl(reg.lock);
        reg.settings = settings;
    }
    reg.reaper_cv.notify_all();
}

stream_registry_settings stream_registry_get_settings() {
    auto & reg = registry();
    std::shared_lock<std::shared_mutex> rl(reg.lock);
    return reg.settings;
}

std::string get_conversation_id(const std::map<std::string, std::string> & headers) {
    for (const auto & h : headers) {
        if (iequals(h.first, "x-conversation-id")) {
            return h.second;
        }
    }
    return "";
}

std::string stream_caller_digest(const std::map<std::string, std::string> & headers) {
    if (!stream_registry_get_settings().keyed) {
        return "";
    }
    std::string key;
    for (const auto & h : headers) {
        if (iequals(h.first, "authorization")) {
            const std::string & v = h.second;
            if (v.size() > 7 && iequals(v.substr(0, 7), "bearer ")) {
                key = v.substr(7);
            }
        } else if (iequals(h.first, "x-api-key") && key.empty()) {
            key = h.second;
        }
    }
    // a request without a key cannot pass the gate; it still gets an owner nobody else matches
    return key.empty() ? std::string("-") : sha256_hex(key.data(), key.size());
}

stream_session_ptr stream_registry_create(const std::string & owner, const std::string & id) {
    auto & reg = registry();
    auto fresh = std::make_shared<stream_session>(id, owner, stream_registry_get_settings().max_bytes);
    stream_session_ptr old;
    {
        std::unique_lock<std::shared_mutex> wl(reg.lock);
        auto it = reg.sessions.find(session_key(owner, id));
        if (it == reg.sessions.end()) {
            if (reg.sessions.size() >= reg.settings.max_sessions) {
                SRV_WRN("stream session refused: %zu live sessions reach the cap\n", reg.sessions.size());
                return nullptr;
            }
            reg.sessions.emplace(session_key(owner, id), fresh);
        } else {
            old = std::move(it->second);
            it->second = fresh;
        }
    }
    if (old) {
        old->cancelled = true;
        stream_session_finish(*old);
    }
    return fresh;
}

stream_session_ptr stream_registry_find(const std::string & owner, const std::string & id) {
    auto & reg = registry();
    std::shared_lock<std::shared_mutex> rl(reg.lock);
    auto it = reg.sessions.find(session_key(owner, id));
    return it == reg.sessions.end() ? nullptr : it->second;
}

bool evict_and_cancel(const std::string & owner, const std::string & id) {
    auto & reg = registry();
    stream_session_ptr found;
    {
        std::unique_lock<std::shared_mutex> wl(reg.lock);
        auto it = reg.sessions.find(session_key(owner, id));
        if (it == reg.sessions.end()) {
            // counts only: ids belong to their callers
            SRV_WRN("stop on unknown stream session matched nothing, %zu live\n", reg.sessions.size());
            return false;
        }
        found = std::move(it->second);
        reg.sessions.erase(it);
    }
    found->cancelled = true;
    stream_session_finish(*found);
    return true;
}

size_t stream_registry_size() {
    auto & reg = registry();
    std::shared_lock<std::shared_mutex> rl(reg.lock);
    return reg.sessions.size();
}

void stream_registry_start_reaper() {
    auto & reg = registry();
    std::lock_guard<std::mutex> lk(reg.reaper_mutex);
    if (reg.running) {
        return;
    }
    reg.running = true;
    reg.reaper = std::thread(reaper_loop, std::ref(reg));
}

void stream_registry_stop() {
    auto & reg = registry();
    bool was_running;
    {
        std::lock_guard<std::mutex> lk(reg.reaper_mutex);
        was_running = reg.running;
        reg.running = false;
    }
    if (was_running) {
        reg.reaper_cv.notify_all();
        reg.reaper.join();
    }
    std::vector<stream_session_ptr> all;
    {
        std::unique_lock<std::shared_mutex> wl(reg.lock);
        for (auto & kv : reg.sessions) {
            all.push_back(std::move(kv.second));
        }
        reg.sessions.clear();
    }
    for (auto & s : all) {
        stream_session_finish(*s);
    }
}

// ---- the generator's side ----

std::unique_ptr<stream_pipe_producer> server_stream_create_spipe(const std::map<std::string, std::string> & headers,
                                                                 stream_spipe_status * status) {
    const std::string id = get_conversation_id(headers);
    SRV_DBG("stream session requested (empty=%d)\n", id.empty() ? 1 : 0);
    if (status != nullptr) {
        *status = STREAM_SPIPE_NONE;
    }
    if (id.empty()) {
        return nullptr;
    }
    auto session = stream_registry_create(stream_caller_digest(headers), id);
    if (!session) {
        if (status != nullptr) {
            *status = STREAM_SPIPE_REFUSED;
        }
        return nullptr;
    }
    if (status != nullptr) {
        *status = STREAM_SPIPE_CREATED;
    }
    return std::make_unique<stream_pipe_producer>(std::move(session));
}

bool server_res_spipe_attach(server_res_spipe & sp, const server_http_req & req) {
    sp.req = &req;
    stream_spipe_status status = STREAM_SPIPE_NONE;
    sp.producer = server_stream_create_spipe(req.headers, &status);
    if (sp.producer) {
        sp.owner = sp.producer->session->owner;
        sp.conv_id = sp.producer->session->conv_id;
    }
    return status != STREAM_SPIPE_REFUSED;
}

void server_res_spipe_set_provider(server_res_spipe & sp, server_http_res & res,
                                   std::function<bool(std::string &)> provider) {
    sp.provider = std::move(provider);
    server_res_spipe * self = &sp;
    res.next = [self](std::string & out) {
        const bool more = self->provider(out);
        if (self->producer && !out.empty()) {
            (void) stream_session_write(*self->producer->session, out.data(), out.size());
        }
        if (!more) {
            self->done = true;
        }
        return more;
    };
}

bool effective_should_stop(const server_res_spipe & sp) {
    if (sp.producer) {
        return sp.producer->session->cancelled.load();
    }
    NABLA_ASSERT(sp.req != nullptr);
    return sp.req->should_stop && sp.req->should_stop();
}

void server_res_spipe_release(server_res_spipe & sp) {
    if (!sp.producer || sp.done) {
        return;
    }
    stream_session & s = *sp.producer->session;
    if (sp.provider) {
        // the client went away mid-stream: the generation runs on into the session
        std::string chunk;
        while (!s.cancelled) {
            chunk.clear();
            const bool more = sp.provider(chunk);
            if (!chunk.empty()) {
                (void) stream_session_write(s, chunk.data(), chunk.size());
            }
            if (!more) {
                break;
            }
        }
        sp.done = true;
        return;
    }
    // not streamed: nothing to resume
    auto & reg = registry();
    stream_session_ptr removed;
    {
        std::unique_lock<std::shared_mutex> wl(reg.lock);
        auto it = reg.sessions.find(session_key(sp.owner, sp.conv_id));
        if (it != reg.sessions.end() && it->second.get() == &s) {
            removed = std::move(it->second);
            reg.sessions.erase(it);
        }
    }
    if (removed) {
        stream_session_finish(*removed);
    }
}

// ---- route handlers ----

server_http_res_ptr stream_error_response(int status, const std::string & message, int32_t type) {
    common_json err = server_error_json(message, (error_type) type);
    const int code = err.contains("code") && err["code"].is_number_integer() ? err["code"].get<int>() : status;
    common_json body = common_json::object();
    body["error"] = err;
    return json_response(code, body);
}

server_http_res_ptr handle_stream_resume(const server_http_req & req) {
    auto it = req.params.find("conv_id");
    const std::string id = it == req.params.end() ? "" : it->second;
    if (id.empty()) {
        return stream_error_response(400, "Missing conversation id in path", ERROR_TYPE_INVALID_REQUEST);
    }
    stream_session_ptr s = stream_registry_find(stream_caller_digest(req.headers), id);
    if (!s) {
        return stream_error_response(404, "Stream not found or expired", ERROR_TYPE_NOT_FOUND);
    }
    uint64_t from = 0;
    auto f = req.params.find("from");
    if (f != req.params.end() && !f->second.empty()) {
        const std::string & text = f->second;
        size_t i = 0;
        bool overflow = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            const uint64_t d = (uint64_t) (text[i] - '0');
            if (from > (UINT64_MAX - d) / 10) {
                overflow = true;
            }
            from = from * 10 + d;
            i++;
        }
        if (i == 0 || overflow) {
            return stream_error_response(400, "Invalid 'from' offset", ERROR_TYPE_INVALID_REQUEST);
        }
    }
    {
        std::lock_guard<std::mutex> lk(s->mutex);
        if (from < s->base_offset) {
            return stream_error_response(400, "Stream offset lost, please restart", ERROR_TYPE_INVALID_REQUEST);
        }
    }
    auto res = std::make_unique<server_http_res>();
    res->status = 200;
    res->content_type = "text/event-stream";
    auto consumer = std::make_shared<stream_pipe_consumer>(s);
    auto offset = std::make_shared<uint64_t>(from);
    const server_http_req * rq = &req;
    res->next = [consumer, offset, rq](std::string & out) {
        bool delivered = false;
        stream_session_read(
            *consumer->session, *offset,
            [&](const char * bytes, size_t n) {
                out.append(bytes, n);
                *offset += n;
                delivered = true;
                return false;
            },
            rq);
        return delivered;
    };
    return res;
}

server_http_res_ptr handle_stream_lookup(const server_http_req & req) {
    common_json body;
    try {
        body = common_json::parse(req.body);
    } catch (const std::exception & e) {
        common_json err = common_json::object();
        err["message"] = std::string("invalid body: ") + e.what();
        err["type"] = "invalid_request_error";
        common_json wrap = common_json::object();
        wrap["error"] = err;
        return json_response(400, wrap);
    }
    std::vector<std::string> ids;
    if (body.is_object() && body.contains("conversation_ids") && body["conversation_ids"].is_array()) {
        for (const auto & v : body["conversation_ids"]) {
            if (v.is_string() && !v.get<std::string>().empty()) {
                ids.push_back(v.get<std::string>());
            }
        }
    }
    common_json out = common_json::array();
    if (ids.empty()) {
        return json_response(200, out);
    }
    const std::string owner = stream_caller_digest(req.headers);
    std::vector<stream_session_ptr> live;
    {
        auto & reg = registry();
        std::shared_lock<std::shared_mutex> rl(reg.lock);
        for (const auto & kv : reg.sessions) {
            if (kv.second->owner == owner) {
                live.push_back(kv.second);
            }
        }
    }
    for (const auto & id : ids) {
        for (const auto & s : live) {
            const std::string & c = s->conv_id;
            const bool match = c == id || (c.size() > id.size() + 2 && c.compare(0, id.size(), id) == 0 &&
                                           c.compare(id.size(), 2, "::") == 0);
            if (!match) {
                continue;
            }
            common_json j = common_json::object();
            j["conversation_id"] = c;
            std::lock_guard<std::mutex> lk(s->mutex);
            j["is_done"] = s->is_done;
            j["total_bytes"] = (uint64_t) s->total();
            j["started_at"] = s->started_at;
            j["completed_at"] = s->completed_at;
            out.push_back(std::move(j));
        }
    }
    return json_response(200, out);
}

server_http_res_ptr handle_stream_delete(const server_http_req & req) {
    auto it = req.params.find("conv_id");
    const std::string id = it == req.params.end() ? "" : it->second;
    if (id.empty()) {
        return stream_error_response(400, "Missing conversation id in path", ERROR_TYPE_INVALID_REQUEST);
    }
    SRV_LOG_AS(LOG_DBG, "operator ()", "%s", "DELETE /v1/stream -> evict_and_cancel\n");
    (void) evict_and_cancel(stream_caller_digest(req.headers), id);
    auto res = std::make_unique<server_http_res>();
    res->status = 204;
    res->content_type = "application/json";
    return res;
}
