// Routing instance requests to the model they name: name check, load on demand, the wait for the
// child, the conversation map and the forwarding through server_http_proxy.
#include "server-router-proxy.h"

#include "base/server-common.h"
#include "http/server-http-proxy.h"
#include "base/server-log.h"
#include "server-router-streams.h"
#include "api/server-stream.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

// ---- answers ----

void respond_error(server_http_res & res, const common_json & error) {
    int status = 500;
    // A code that is present but not an integer, such as the string "400", also leaves the status
    // at 500.
    if (error.is_object() && error.contains("code") && error.at("code").is_number_integer()) {
        status = error.at("code").get<int>();
    }
    res.status = status;
    res.data = json_dump_safe(common_json{{"error", error}});
}

void respond_ok(server_http_res & res, const common_json & value) {
    res.status = 200;
    res.data = json_dump_safe(value);
}

// ---- the name check ----

bool should_autoload(const server_models_routes & routes, const server_http_req & req) {
    const std::string value = req.get_param("autoload");
    if (!value.empty()) {
        return value == "true" || value == "1";
    }
    return routes.params.models_autoload;
}

bool validate_model_name(server_models & models, std::string & name, bool autoload, server_http_res & res) {
    if (name.empty()) {
        respond_error(res, server_error_json("model name is missing from the request", ERROR_TYPE_INVALID_REQUEST));
        return false;
    }
    // The lookup accepts aliases and may first run a pending reload, so it must not be made with
    // the registry mutex held.
    const std::optional<server_model_meta> meta = models.get_meta(name);
    if (!meta) {
        respond_error(res, server_error_json("model '" + name + "' not found", ERROR_TYPE_INVALID_REQUEST));
        return false;
    }
    // From here on the name is the registry's key. ensure_model_ready searches by key only, so
    // with an alias it would find no record in its loop and return without loading anything.
    name = meta->name;
    // Loading and sleeping models count as active too, so only a model without a running instance
    // is refused here.
    if (!autoload && !meta->is_active()) {
        respond_error(res, server_error_json("model is not loaded", ERROR_TYPE_INVALID_REQUEST));
        return false;
    }
    return true;
}

// ---- the wait for a model ----

static bool is_stopped(const std::function<bool()> & should_stop) { return should_stop && should_stop(); }

// Queues the caller with the scheduler, then loops over the model's status under the registry
// mutex until the wait is over; the request that gets admitted does the load itself, the others
// just watch the status change. The name must be a registry key, not an alias.
bool ensure_model_ready(server_models & models, const std::string & name, const std::function<bool()> & should_stop) {
    // Done before the mutex is taken, because get_meta locks the same non-recursive mutex.
    if (!models.get_meta(name)) {
        throw std::runtime_error("model name=" + name + " is not found");
    }
    std::unique_lock<std::mutex> lock(models.mutex);
    {
        auto it = models.models.find(name);
        // A model being stopped can still show as loaded, so the stopping set is checked as well;
        // its child is about to go away.
        if (it != models.models.end() && models.stopping.count(name) == 0 &&
            (it->second.meta.status == SERVER_MODEL_STATUS_LOADED ||
             it->second.meta.status == SERVER_MODEL_STATUS_SLEEPING)) {
            return false;
        }
    }

    // Remembers whether this call stands in the scheduler's queue. Each join needs exactly one
    // leave, on the normal way out and on a throw.
    bool joined = false;
    {
        auto it = models.models.find(name);
        if (it != models.models.end() && it->second.meta.status == SERVER_MODEL_STATUS_UNLOADED) {
            models.sched->join(lock, name);
            models.sched->tick(lock);
            joined = true;
        }
    }
    SRV_LOG_AS(LOG_INF, "ensure_model_ready", "waiting until model name=%s is fully loaded...\n", name.c_str());

    const auto cancelled = [&name] {
        return std::runtime_error("request cancelled while waiting for model name=" + name);
    };
    // Waiting releases the mutex. The 200 ms limit is there because a client that leaves does not
    // signal the condition variable, so should_stop has to be polled.
    const auto wait_a_little = [&] { models.cv.wait_for(lock, std::chrono::milliseconds(200)); };

    // These two tell an unloaded model that has yet to start from one whose load has already
    // ended, since both have the same status.
    bool loaded_here = false;
    bool seen_loading = false;
    try {
        for (;;) {
            // Looked up anew on each pass: the mutex was released in between, and a reload may
            // have erased the record. In that case the loop ends and proxy_request reports the
            // unknown name.
            auto it = models.models.find(name);
            if (it == models.models.end()) {
                break;
            }
            if (models.stopping.count(name) != 0) {
                // the old child has to be gone before a new one starts
                if (!joined) {
                    models.sched->join(lock, name);
                    models.sched->tick(lock);
                    joined = true;
                }
                if (is_stopped(should_stop)) {
                    throw cancelled();
                }
                wait_a_little();
                continue;
            }
            const int32_t status = it->second.meta.status;
            // Download states end the wait as well, because waiting here cannot start the model;
            // proxy_request then refuses it as not running.
            if (status == SERVER_MODEL_STATUS_LOADED || status == SERVER_MODEL_STATUS_DOWNLOADING ||
                status == SERVER_MODEL_STATUS_DOWNLOADED || status == SERVER_MODEL_STATUS_SLEEPING) {
                break;
            }
            if (status == SERVER_MODEL_STATUS_LOADING) {
                seen_loading = true;
            }
            if (status == SERVER_MODEL_STATUS_UNLOADED) {
                // The load was started or seen and the model is unloaded again. Exit code 1 is
                // reported as a failed load; exit code 0 just ends the wait, and proxy_request
                // finds the model not running.
                if (loaded_here || seen_loading) {
                    if (it->second.meta.exit_code != 0) {
                        throw std::runtime_error("model name=" + name + " failed to load");
                    }
                    break;
                }
                // A caller outside the queue does not ask for admission.
                if (!joined) {
                    break;
                }
            }
            // Checked before the admission, so that a cancelled request does not start a load
            // nobody waits for.
            if (is_stopped(should_stop)) {
                throw cancelled();
            }
            if (status == SERVER_MODEL_STATUS_UNLOADED && models.sched->try_admit(lock, name)) {
                // The load runs without the mutex, so that status updates and other requests can
                // go on meanwhile.
                lock.unlock();
                SRV_LOG_AS(LOG_INF, "ensure_model_ready", "slot available, loading queued model name=%s\n",
                           name.c_str());
                bool ok = false;
                try {
                    models.load(name);
                    loaded_here = true;
                    ok = true;
                } catch (const std::exception & e) {
                    SRV_LOG_AS(LOG_WRN, "ensure_model_ready", "queued load of name=%s did not go through: %s\n",
                               name.c_str(), e.what());
                }
                lock.lock();
                // Every successful try_admit is paired with this call, whether or not the load
                // went through, and the tick after it lets the scheduler act on the new state.
                models.sched->unadmit(lock, name, ok);
                models.sched->tick(lock);
                if (!ok) {
                    // a refused load is tried again at the next wake-up, not in a busy loop
                    wait_a_little();
                }
                continue;
            }
            wait_a_little();
        }
    } catch (...) {
        // Takes the caller out of the queue before the exception goes on; the cancel and failure
        // throws above happen with the mutex held, as leave expects.
        if (joined) {
            models.sched->leave(lock, name);
        }
        throw;
    }
    if (joined) {
        models.sched->leave(lock, name);
    }
    // True says only that the model was not ready at once. It does not promise a running child,
    // which proxy_request checks again.
    return true;
}

// ---- forwarding ----

static std::string lower(std::string s) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    for (char & c : s) {
        c = (char) std::tolower((unsigned char) c);
    }
    return s;
}

// Takes the port and state from a copy of the record, then raises the active count and reads the
// token under the mutex. The count is given back exactly once: by the catch block if the proxy
// cannot be built, otherwise by the proxy's on_release.
server_http_res_ptr proxy_request(server_models_routes & routes, const server_http_req & req,
                                  const std::string & method, const std::string & name, bool update_last_used,
                                  bool ignore_disconnect) {
    server_models & models = routes.models;
    const std::optional<server_model_meta> meta = models.get_meta(name);
    if (!meta) {
        throw std::runtime_error("model name=" + name + " is not found");
    }
    if (!meta->is_active()) {
        throw std::invalid_argument("model name=" + name + " is not running");
    }

    std::string token;
    {
        std::lock_guard<std::mutex> lock(models.mutex);
        // Searches by the record's own name, since `name` may be an alias, and checks again
        // because the record can vanish between the two locks.
        auto it = models.models.find(meta->name);
        if (it == models.models.end()) {
            throw std::runtime_error("model name=" + name + " is not found");
        }
        if (update_last_used) {
            it->second.meta.last_used = server_time_ms();
        }
        it->second.active_requests++;
        token = it->second.token;
    }
    const std::string canonical = meta->name;
    server_models * owner = &models;
    // Captures a pointer and a copy of the name because it runs after this function has returned.
    // It finds the record again instead of keeping a reference, and the check for a positive count
    // protects a record that was replaced meanwhile. With two requests, going from 2 to 1 does
    // nothing and going from 1 to 0 wakes the scheduler.
    auto release = [owner, canonical] {
        std::unique_lock<std::mutex> lock(owner->mutex);
        auto it = owner->models.find(canonical);
        if (it != owner->models.end() && it->second.active_requests > 0) {
            if (--it->second.active_requests == 0) {
                // an idle model may now be evicted for a waiting one
                owner->sched->tick(lock);
            }
        }
    };

    std::unique_ptr<server_http_proxy> proxy;
    try {
        if (models.fake_timing) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        SRV_LOG_AS(LOG_TRC, "proxy_request", "proxying request to model %s on port %d\n", name.c_str(), meta->port);

        std::string path = req.path;
        if (!req.query_string.empty()) {
            path += "?" + req.query_string;
        }
        // a request that looks like a browser's would be refused by the child; the caller's own
        // credentials are the router's business, the child asks for its token
        std::map<std::string, std::string> headers;
        for (const auto & h : req.headers) {
            const std::string n = lower(h.first);
            // Names are compared in lower case, as HTTP header names ignore case. The prefix
            // "sec-fetch-" is 10 characters long, so "Sec-Fetch-Mode" is dropped too.
            if (n == "origin" || n.compare(0, 10, "sec-fetch-") == 0 || n == "authorization") {
                continue;
            }
            // the child sees every caller as the router: the conversation carries the caller's part
            headers[h.first] = n == "x-conversation-id" ? router_conv_key(routes, req.headers, h.second) : h.second;
        }
        // The map's keys are case-sensitive, so a caller's "authorization" left in place would be
        // sent beside this one.
        headers["Authorization"] = "Bearer " + token;

        std::function<bool()> should_stop;
        // With ignore_disconnect the forwarding goes on even when the client has left.
        if (ignore_disconnect) {
            should_stop = [] { return false; };
        } else {
            should_stop = req.should_stop;
        }
        proxy = std::make_unique<server_http_proxy>(method, "http", "127.0.0.1", meta->port, path, headers, req.body,
                                                    req.files, should_stop, routes.params.timeout_read,
                                                    routes.params.timeout_write);
    } catch (...) {
        release();
        throw;
    }
    proxy->on_release = release;
    return proxy;
}

// ---- the handlers ----

server_http_res_ptr router_proxy_get(server_models_routes & routes, const server_http_req & req) {
    std::string name = req.get_param("model");
    const bool autoload = should_autoload(routes, req);
    auto res = std::make_unique<server_http_res>();
    if (!validate_model_name(routes.models, name, autoload, *res)) {
        return res;
    }
    if (autoload) {
        ensure_model_ready(routes.models, name, req.should_stop);
    }
    // GET requests do not refresh last_used, so merely querying a model does not make it look
    // recently used.
    return proxy_request(routes, req, "GET", name, false, false);
}

server_http_res_ptr router_proxy_post(server_models_routes & routes, const server_http_req & req) {
    const common_json body = common_json::parse(req.body);   // bad JSON: 400 through the wrapper
    std::string name = json_value_or_default(body, "model", std::string());
    const bool autoload = should_autoload(routes, req);
    auto res = std::make_unique<server_http_res>();
    if (!validate_model_name(routes.models, name, autoload, *res)) {
        return res;
    }

    server_conv_map & conv = routes.models.conv_map;
    const std::string conv_raw_id = get_conversation_id(req.headers);
    const std::string conv_id = router_conv_key(routes, req.headers, conv_raw_id);
    int64_t seq = 0;
    if (!conv_id.empty() && !name.empty()) {
        std::lock_guard<std::mutex> lock(conv.mutex);
        // Taken before the wait for the model, so that a stop arriving during the load has an
        // entry to remove. The number 0 means not registered, so next_seq has to start above 0.
        seq = conv.next_seq++;
        // A newer request of the same conversation takes the entry over. If the first got 7 and
        // the second 8, the first finds 8 after its wait and gives up.
        conv.owners[conv_id] = {name, seq};
    }
    const bool registered = seq != 0;

    // a registered request is cancelled by the stop route only, not by its client leaving
    std::function<bool()> should_stop;
    if (!registered) {
        should_stop = req.should_stop;
    }
    bool waited = false;
    if (autoload) {
        waited = ensure_model_ready(routes.models, name, should_stop);
    }

    if (registered) {
        bool current = false;
        {
            // The map was unlocked during the wait, so the entry may by now be gone or belong to
            // another request; only an entry with this request's number lets it go on.
            std::lock_guard<std::mutex> lock(conv.mutex);
            auto it = conv.owners.find(conv_id);
            current = it != conv.owners.end() && it->second.seq == seq;
        }
        if (!current) {
            SRV_LOG_AS(LOG_INF, "operator ()", "request for conv_id=%s cancelled while model name=%s was loading\n",
                       conv_raw_id.c_str(), name.c_str());
            respond_error(*res, server_error_json("request cancelled by a stop while the model was loading",
                                                  ERROR_TYPE_INVALID_REQUEST));
            return res;
        }
    }
    // The client's leaving is ignored only for a registered request that had to wait; one that
    // found its model ready is forwarded with the request's own should_stop.
    return proxy_request(routes, req, "POST", name, true, waited && registered);
}
