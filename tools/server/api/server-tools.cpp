// The tools object's "/tools" handlers, streamed calls on a thread of their own (as many calls at
// once as the limit allows), and the start-up that fills the tool list.
#include "server-tools.h"

#include "base/common.h"
#include "base/log.h"
#include "base/server-common.h"
#include "base/server-log.h"
#include "server-tools-builtin.h"
#include "server-mcp-registry.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

// A final result is rendered without its chunk, so text set on the same object as done would not
// reach the client. The last piece of output has to go out as a chunk of its own first.
common_json server_tool_stream_result::to_json() {
    common_json out = common_json::object();
    if (done) {
        out["done"] = true;
        if (!error.empty()) {
            out["error"] = error;
        }
    } else {
        out["chunk"] = chunk;
    }
    return out;
}

// The result is tagged with the call's id, which is how the reader set up in handle_post picks out
// the output of its own call from the queue all streamed calls share. Empty text is dropped, so a
// tool may pass on whatever it has read without testing it.
void server_tool_stream::send_chunk(const std::string & text) const {
    if (text.empty()) {
        return;
    }
    auto r = std::make_unique<server_tool_stream_result>();
    r->id = id;
    r->chunk = text;
    results->send(std::move(r));
}

common_json server_tool_param(const char * type, const std::string & description) {
    common_json p = common_json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

common_json server_tool_error(const std::string & message) {
    common_json out = common_json::object();
    out["error"] = message;
    return out;
}

// "required" is left out altogether when the list is empty, rather than written as an empty array.
common_json server_tool_definition(const std::string & name, const std::string & description, common_json properties,
                                   const std::vector<std::string> & required) {
    common_json parameters = common_json::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    if (!required.empty()) {
        common_json names = common_json::array();
        for (const auto & r : required) {
            names.push_back(r);
        }
        parameters["required"] = std::move(names);
    }
    common_json function = common_json::object();
    function["name"] = name;
    function["description"] = description;
    function["parameters"] = std::move(parameters);
    common_json def = common_json::object();
    def["type"] = "function";
    def["function"] = std::move(function);
    return def;
}

// hardware_concurrency() may return 0 when the number of cores is unknown; the max with 1 keeps at
// least one call possible. With max_concurrent at 0 or below, a machine reporting 8 gives a limit
// of 8.
int32_t server_tools::call_limit() const {
    return max_concurrent > 0 ? max_concurrent : (int32_t) std::max(1u, std::thread::hardware_concurrency());
}

// Runs from on_complete() and again from the destructor, so it must bear being repeated: a joined
// thread is no longer joinable and results is null after the first pass. The join comes first
// because the worker still sends under this id and still reads the request. It waits until the
// tool has returned, so a tool that ignores should_stop holds up the end of the answer.
void server_tools_res::finish() {
    if (worker.joinable()) {
        worker.join();
    }
    if (results != nullptr) {
        results->remove_waiting_task_id(id);   // also drops what is still queued for it
        results = nullptr;
    }
}

namespace {

// The first header whose name equals `name` in ASCII letters whatever their case; empty when none.
std::string get_header_ci(const server_http_req & req, const std::string & name) {
    for (const auto & h : req.headers) {
        if (h.first.size() != name.size()) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            char a = h.first[i];
            char b = name[i];
            // The folding is done by hand on A to Z, so the match does not depend on the process
            // locale.
            a = (a >= 'A' && a <= 'Z') ? (char) (a - 'A' + 'a') : a;
            b = (b >= 'A' && b <= 'Z') ? (char) (b - 'A' + 'a') : b;
            same = a == b;
        }
        if (same) {
            return h.second;
        }
    }
    return "";
}

// The HTTP status is the caller's, while the "code" in the body follows from the error type. The
// two can differ: an unknown tool is answered with status 404 and a body code of 400.
void set_error(server_http_res & res, int status, const std::string & message, error_type type) {
    res.status = status;
    res.content_type = "application/json; charset=utf-8";
    res.data = json_dump_safe(server_error_json(message, type));
}

// One of the calls the limit allows, held while the call runs (by the worker of a streamed call).
class call_permit {
public:
    // Counting first and testing the old value makes taking a place one atomic step, so two racing
    // calls cannot both get the last one. With a limit of 2, the first two calls see 0 and 1 and
    // are granted; a third sees 2 and takes its count back. running may therefore stand above the
    // limit for a moment.
    explicit call_permit(server_tools & tools) {
        if (tools.running.fetch_add(1) < tools.call_limit()) {
            running_ = &tools.running;
        } else {
            tools.running.fetch_sub(1);
        }
    }
    // The source gives up its pointer, so one destructor alone lowers the count. This move is what
    // lets handle_post hand the permit to the worker's lambda.
    call_permit(call_permit && other) noexcept : running_(other.running_) { other.running_ = nullptr; }
    call_permit(const call_permit &) = delete;
    call_permit & operator=(const call_permit &) = delete;
    call_permit & operator=(call_permit &&) = delete;
    ~call_permit() {
        if (running_ != nullptr) {
            running_->fetch_sub(1);
        }
    }

    bool granted() const { return running_ != nullptr; }

private:
    std::atomic<int32_t> * running_ = nullptr;
};

// 429: the client may try again once a running call has ended.
void set_busy(server_http_res & res, int32_t limit) {
    // ERROR_TYPE_UNAVAILABLE supplies the error word but also the code 503, which is overwritten
    // below so that the body agrees with the 429 status.
    common_json err =
        server_error_json(string_format("too many tool calls at once (at most %d, see --tools-max-concurrent)", limit),
                          ERROR_TYPE_UNAVAILABLE);
    err["code"] = 429;
    res.status = 429;
    res.content_type = "application/json; charset=utf-8";
    res.headers["Retry-After"] = "1";
    res.data = json_dump_safe(err);
}

// Body of the worker thread. Both handlers are needed: an exception that leaves a thread's
// function ends the whole process. Whatever happens in the tool, a final result with done set is
// sent, and the response's next() relies on it to end the stream.
void run_tool_streamed(server_tools & tools, int id, const server_http_req & req, server_tool & tool,
                       common_json args) {
    server_tool_stream stream;
    stream.results = &tools.results;
    stream.id = id;
    // The request is captured by reference, so it has to outlive the worker; finish() joins the
    // worker for that reason.
    stream.client_alive = [&req] { return !req.should_stop(); };
    auto final_result = std::make_unique<server_tool_stream_result>();
    try {
        tool.execute(std::move(args), &stream, req.should_stop);
    } catch (const std::exception & e) {
        final_result->error = e.what();
    } catch (...) {
        final_result->error = "An unknown error occurred";
    }
    final_result->id = id;
    final_result->done = true;
    tools.results.send(std::move(final_result));
}

// The list is built in registration order and assigned to the answer only when complete. If one
// definition() throws, the client gets a 500 and no partial list.
server_http_res_ptr handle_get(server_tools & tools) {
    auto res = std::make_unique<server_http_res>();
    try {
        common_json list = common_json::array();
        for (const auto & t : tools.tools) {
            common_json entry = common_json::object();
            entry["display_name"] = t->display_name;
            entry["tool"] = t->name;
            entry["type"] = t->provider();
            common_json permissions = common_json::object();
            permissions["write"] = t->write;
            entry["permissions"] = std::move(permissions);
            entry["uses_cwd"] = t->uses_cwd;
            entry["definition"] = t->definition();
            list.push_back(std::move(entry));
        }
        res->data = json_dump_safe(list);
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "operator ()", "got exception: %s\n", e.what());
        set_error(*res, 500, e.what(), ERROR_TYPE_SERVER);
    }
    return res;
}

// Parses the body, settles the reserved arguments from headers, finds the tool, takes a permit,
// then runs the tool here or on a worker. A failure before the worker starts becomes an HTTP
// error; once a call streams, the status is already 200 and a tool's exception travels in the
// final result's "error" instead.
server_http_res_ptr handle_post(server_tools & tools, const server_http_req & req) {
    auto res = std::make_unique<server_tools_res>();
    try {
        const common_json body = common_json::parse(req.body);
        const std::string name = body.at("tool").get<std::string>();
        common_json args = body.contains("params") ? common_json(body.at("params")) : common_json::object();
        const bool stream = body.contains("stream") ? body.at("stream").get<bool>() : false;

        // only the HTTP client sets these, never the model's arguments
        if (args.is_object()) {
            args.erase("cwd");
        }
        const std::string cwd = get_header_ci(req, "x-tool-cwd");
        if (!cwd.empty()) {
            args["cwd"] = cwd;
        }
        if (args.is_object()) {
            args.erase("runtime");
        }
        const std::string runtime = get_header_ci(req, "x-tool-runtime");
        // With a fixed runtime a client's header is refused outright, not ignored. spec() is
        // called for each request that gets this far, before the tool is looked up, and may
        // restart a dead container; an exception from it is answered by the handlers at the end.
        if (tools.runtime) {
            if (!runtime.empty()) {
                set_error(*res, 403, "x-tool-runtime is not allowed when --tools-runtime is set",
                          ERROR_TYPE_PERMISSION);
                return res;
            }
            args["runtime"] = tools.runtime->spec();
        } else if (!runtime.empty()) {
            args["runtime"] = runtime;
        }
        if (args.is_object()) {
            args.erase("resp_type");
        }
        const std::string resp_type = get_header_ci(req, "x-resp-type");
        if (!resp_type.empty()) {
            args["resp_type"] = resp_type;
        }

        // The first match in registration order wins, so of two tools with the same name only the
        // earlier one can be called.
        server_tool * tool = nullptr;
        for (const auto & t : tools.tools) {
            if (t->name == name) {
                tool = t.get();
                break;
            }
        }
        if (tool == nullptr) {
            set_error(*res, 404, string_format("unknown tool \"%s\"", name.c_str()), ERROR_TYPE_INVALID_REQUEST);
            return res;
        }

        if (stream && !tool->supports_stream) {
            set_error(*res, 404, string_format("tool \"%s\" does not support stream = true", name.c_str()),
                      ERROR_TYPE_INVALID_REQUEST);
            return res;
        }
        // Taken after the checks above, so a request refused by them does not use up a place. For
        // a call that is not streamed the permit lives until this function returns, which covers
        // the whole of execute().
        call_permit permit(tools);
        if (!permit.granted()) {
            set_busy(*res, tools.call_limit());
            return res;
        }
        if (!stream) {
            res->data = json_dump_safe(tool->execute(std::move(args), nullptr, req.should_stop));
            return res;
        }
        // The id is registered before the worker exists, so the first chunk already has a waiting
        // reader. results and id are stored in the answer before the thread is created as well: if
        // creating it throws, finish() still drops the id.
        const int id = tools.next_id.fetch_add(1);
        tools.results.add_waiting_task_id(id);
        res->results = &tools.results;
        res->id = id;
        server_tools * owner_tools = &tools;
        server_tool * chosen = tool;
        const server_http_req * request = &req;
        // the permit ends with the worker, when the tool has finished
        res->worker = std::thread([owner_tools, id, request, chosen, args, held = std::move(permit)]() mutable {
            (void) held;
            run_tool_streamed(*owner_tools, id, *request, *chosen, std::move(args));
        });
        res->content_type = "text/event-stream";
        res->status = 200;
        server_tools * owner = &tools;
        // Each call takes one result and turns it into one event, for example data: {"chunk":"hi"}
        // followed by a blank line. Returning false after the final result ends the stream. The id
        // is dropped here, and finish() later repeats the removal for streams that were cut short
        // before this point.
        res->next = [owner, id](std::string & out) {
            server_task_result_ptr result = owner->results.recv(id);
            auto * r = dynamic_cast<server_tool_stream_result *>(result.get());
            NABLA_ASSERT(r != nullptr);
            out = "data: " + json_dump_safe(r->to_json()) + "\n\n";
            if (r->done) {
                owner->results.remove_waiting_task_id(id);
                return false;
            }
            return true;
        };
    } catch (const common_json_error & e) {
        // Listed before std::exception so that a malformed body, a missing "tool" or a field of
        // the wrong type gives 400 and not 500. A JSON error thrown by a tool that runs without
        // streaming ends here too.
        set_error(*res, 400, e.what(), ERROR_TYPE_INVALID_REQUEST);
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "operator ()", "got exception: %s\n", e.what());
        set_error(*res, 500, e.what(), ERROR_TYPE_SERVER);
    }
    return res;
}

}   // namespace

std::vector<std::unique_ptr<server_tool>> server_tools_builtins() {
    std::vector<std::unique_ptr<server_tool>> out;
    out.push_back(std::make_unique<server_tool_read_file>());
    out.push_back(std::make_unique<server_tool_file_glob_search>());
    out.push_back(std::make_unique<server_tool_grep_search>());
    out.push_back(std::make_unique<server_tool_exec_shell_command>());
    out.push_back(std::make_unique<server_tool_write_file>());
    out.push_back(std::make_unique<server_tool_edit_file>());
    out.push_back(std::make_unique<server_tool_get_info>());
    return out;
}

// An unknown name throws before tools.tools is touched, though the runtime has been installed by
// then. With no names given, the MCP tools and the two handlers are still installed.
void server_tools_setup(server_tools & tools, const std::vector<std::string> & names, mcp_registry & mcp,
                        const std::string & runtime_value) {
    if (!runtime_value.empty()) {
        tools.runtime = make_tools_runtime(runtime_value);
    }
    if (!names.empty()) {
        const std::set<std::string> requested(names.begin(), names.end());
        std::vector<std::unique_ptr<server_tool>> candidates = server_tools_builtins();
        std::vector<std::string> available;
        for (const auto & c : candidates) {
            available.push_back(c->name);
        }
        for (const auto & n : names) {
            // "all" is skipped here rather than ending the check, so a misspelt name beside it is
            // still reported.
            if (n == "all") {
                continue;
            }
            bool known = false;
            for (const auto & a : available) {
                known = known || a == n;
            }
            if (!known) {
                throw std::runtime_error(string_format("unknown tool \"%s\". available tools: %s", n.c_str(),
                                                       string_join_sep(available, ", ").c_str()));
            }
        }
        tools.tools.clear();
        const bool all = requested.count("all") > 0;
        // Walking the candidates instead of the names keeps the built-in order and installs a tool
        // once even if its name was given twice.
        for (auto & c : candidates) {
            if (all || requested.count(c->name) > 0) {
                tools.tools.push_back(std::move(c));
            }
        }
    }
    server_mcp_tools_add(tools, mcp);
    // Both handlers keep this raw pointer, so the tools object must stay at its address for as
    // long as they can be called.
    server_tools * owner = &tools;
    tools.get_tools = [owner](const server_http_req &) { return handle_get(*owner); };
    tools.post_tools = [owner](const server_http_req & req) { return handle_post(*owner, req); };
}
