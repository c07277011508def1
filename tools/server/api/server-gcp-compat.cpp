/*
 * Turns one prediction request into a batch of calls to handlers already registered on the server,
 * and gathers their answers into one JSON reply. Registration takes a snapshot of the route names,
 * so it has to follow the routes that instances should reach by name. For each request, the batch
 * is checked as a whole, then each instance runs on its own thread, where its format name is
 * resolved to a route and the handler's response becomes a JSON value. The threads share the
 * server context, the outer request and the name map through const references. A malformed batch
 * gets a 400, while a failing instance only puts an error object in its own slot.
 */
#include "server-gcp-compat.h"

#include "nabla.h"
#include "base/server-common.h"
#include "base/server-log.h"
#include "server-route-table.h"

#include <cctype>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <vector>

// For "/v1/chat/completions" the version prefix and the next slash go first, leaving
// "chat/completions"; the inner slash is dropped and raises the following c. In "slots/:id_slot"
// the colon ends the loop, so the raise still pending from the slash has no effect.
std::string route_to_request_format(const std::string & path) {
    std::string rest = path;
    // The minimum of four characters leaves a bare "/v1" alone, which then gives the name "v1".
    if (rest.size() >= 4 && rest.compare(0, 3, "/v1") == 0) {
        rest.erase(0, 3);
    }
    if (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
    }
    std::string name;
    bool upper_next = false;
    for (const char c : rest) {
        if (c == ':') {
            break;
        }
        if (c == '-' || c == '/' || c == '_') {
            upper_next = true;
            continue;
        }
        // The cast matters because std::toupper is undefined for negative char values other than
        // EOF.
        name += upper_next ? (char) std::toupper((unsigned char) c) : c;
        upper_next = false;
    }
    return name;
}

static common_json error_object(const std::string & message, error_type type) {
    common_json out = common_json::object();
    out["error"] = server_error_json(message, type);
    return out;
}

static server_http_res_ptr answer(int status, const common_json & body) {
    auto res = std::make_unique<server_http_res>();
    res->status = status;
    res->data = json_dump_safe(body);
    return res;
}

// The exception type decides how predict_one_instance reports the failure: std::invalid_argument
// becomes an invalid-request error, anything else a server error. The status is not looked at, so
// an error body from a handler is passed on as that instance's prediction.
common_json response_to_prediction(const server_http_res_ptr & res) {
    if (!res) {
        throw std::runtime_error("empty response from internal handler");
    }
    if (res->next) {
        throw std::invalid_argument("predict route does not support streaming responses");
    }
    if (res->data.empty()) {
        return common_json();
    }
    try {
        return common_json::parse(res->data);
    } catch (const common_json_error &) {
        return common_json(res->data);
    }
}

// Failures inside the try block come back as values, because an exception would be rethrown by
// get() in handle_predict and cost the other instances their results.
common_json predict_one_instance(const server_http_context & http, const server_http_req & req,
                                 const gcp_format_map & formats, const common_json & instance) {
    if (!instance.is_object()) {
        return error_object("each instance must be a JSON object", ERROR_TYPE_INVALID_REQUEST);
    }
    if (!instance.contains("@requestFormat") || !instance.at("@requestFormat").is_string()) {
        return error_object("each instance must include a string @requestFormat", ERROR_TYPE_INVALID_REQUEST);
    }
    try {
        common_json body = instance;
        const std::string format = body.at("@requestFormat").get<std::string>();
        // The field only selects the route, so it is taken out of the copy before the handler sees
        // the body.
        body.erase("@requestFormat");
        // Any stream value, even false, is logged and overwritten; a missing field is not added.
        if (body.contains("stream")) {
            SRV_LOG_AS(LOG_WRN, "operator ()", "%s",
                       "ignoring client-provided stream field in instance, streaming is not supported in predict "
                       "route\n");
            body["stream"] = false;
        }

        std::string route;
        // A format name is tried first, then a literal route path, so "chatCompletions" and
        // "/v1/chat/completions" can both work. Only the second lookup has to exclude the predict
        // route, since the name map was built before that route existed.
        const auto named = formats.routes.find(format);
        if (named != formats.routes.end()) {
            route = named->second;
        } else if (http.handlers.count(format) != 0 && format != formats.predict_route) {
            route = format;
        } else {
            // the predict route itself is no target: nested batches would multiply the threads
            return error_object("no handler registered for @requestFormat: " + format, ERROR_TYPE_INVALID_REQUEST);
        }

        // Initialised by position, so the order must follow the fields of server_http_req. The
        // path carries the prefix, while the handler lookup below uses the bare route. Passing on
        // should_stop lets the inner handler see the outer request's stop condition.
        const server_http_req inner{
            req.params, req.headers, http.path_prefix + route, req.query_string, body.dump(), {}, req.should_stop,
        };
        // the answer never leaves the process, so its completion hook is not run
        const server_http_res_ptr res = http.handlers.at(route)(inner);
        return response_to_prediction(res);
    } catch (const std::invalid_argument & e) {
        // This handler must stay ahead of the std::exception one, which would also match
        // std::invalid_argument.
        return error_object(e.what(), ERROR_TYPE_INVALID_REQUEST);
    } catch (const std::exception & e) {
        return error_object(e.what(), ERROR_TYPE_SERVER);
    } catch (...) {
        return error_object("unknown error", ERROR_TYPE_SERVER);
    }
}

// Once the batch is accepted the status is 200, even if every instance failed; an empty instances
// array gives an empty predictions array.
server_http_res_ptr handle_predict(const server_http_context & http, const gcp_format_map & formats,
                                   const server_http_req & req) {
    common_json body;
    try {
        body = common_json::parse(req.body);
    } catch (const common_json_error & e) {
        return answer(400, error_object(e.what(), ERROR_TYPE_INVALID_REQUEST));
    }
    if (!body.is_object()) {
        return answer(400, error_object("request body must be a JSON object", ERROR_TYPE_INVALID_REQUEST));
    }
    if (!body.contains("instances") || !body.at("instances").is_array()) {
        return answer(
            400, error_object("request body must include an array field named instances", ERROR_TYPE_INVALID_REQUEST));
    }
    const common_json & instances = body.at("instances");
    // 128 instances pass and 129 are refused, which also bounds the threads one request can start.
    if (instances.size() > GCP_MAX_INSTANCES) {
        return answer(400, error_object("instances array exceeds maximum size of " + std::to_string(GCP_MAX_INSTANCES),
                                        ERROR_TYPE_INVALID_REQUEST));
    }

    // every instance on its own thread, so the instances reach the server context side by side
    std::vector<std::future<common_json>> tasks;
    tasks.reserve(instances.size());
    for (size_t i = 0; i < instances.size(); i++) {
        // Without std::launch::async the library may defer a task until get(), which would run the
        // instances one after another. The references stay valid because each future is waited for
        // before this function returns; the instance itself is copied.
        tasks.push_back(std::async(std::launch::async, predict_one_instance, std::cref(http), std::cref(req),
                                   std::cref(formats), common_json(instances.at(i))));
    }
    common_json predictions = common_json::array();
    for (auto & t : tasks) {
        // Results are taken in start order, not finishing order, so predictions[i] always belongs
        // to instances[i].
        predictions.push_back(t.get());
    }
    common_json out = common_json::object();
    out["predictions"] = std::move(predictions);
    return answer(200, out);
}

void register_gcp_compat(server_http_context & http) {
    const gcp_compat_config cfg = read_gcp_compat_config();
    if (!cfg.enabled) {
        return;
    }
    // Checked before the health route or the predict route is added.
    if (http.handlers.count(cfg.predict_route) != 0) {
        SRV_LOG_AS(LOG_ERR, "register_gcp_compat",
                   "AIP_PREDICT_ROUTE=%s conflicts with an existing tarn-server route\n", cfg.predict_route.c_str());
        common_logger_flush(common_logger_instance());
        std::exit(1);
    }

    // Filled before the two routes below are added, so neither of them gets a format name.
    gcp_format_map formats;
    formats.predict_route = cfg.predict_route;
    for (const auto & entry : http.handlers) {
        formats.routes.emplace(route_to_request_format(entry.first), entry.first);   // the first route met keeps a name
    }

    if (!cfg.health_route.empty()) {
        const auto health_handler = http.handlers.find("/health");
        // The health route reuses the "/health" handler, so that one must already be registered.
        NABLA_ASSERT(health_handler != http.handlers.end());
        const server_http_context::handler_t health = health_handler->second;
        http.get(cfg.health_route, health);
    }

    const server_http_context * ctx = &http;
    // The map is captured by value because the local one ends with this function, whereas the
    // context is held by pointer and must outlive the handler.
    http.post(cfg.predict_route, make_error_wrapper([ctx, formats](const server_http_req & req) {
                  return handle_predict(*ctx, formats, req);
              }));
}
