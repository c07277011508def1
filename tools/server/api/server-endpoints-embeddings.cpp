// The embedding and rerank routes: every input of the request becomes one task, all results are
// awaited and answered as one document (never streamed).
#include "nabla.h"
#include "base/server-common.h"
#include "base/server-log.h"
#include "engine/server-media.h"
#include "base/server-json-value.h"
#include "server-prompt-formats.h"
#include "server-res-generator.h"
#include "server-routes.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The pooling type that scores query-document pairs.
constexpr int32_t POOLING_TYPE_RANK = 4;
// Embeddings without pooling are served in the native form only; the OpenAI form is refused for
// them.
constexpr int32_t POOLING_TYPE_NONE = 0;

// The final false is bypass_sleep: unlike the health and metrics routes, these need the model, so
// they wait until a sleeping server is awake.
std::unique_ptr<server_res_generator> make_res(server_routes & r) {
    return std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
}

// An object with "content" is read as a chat-style content array, which may mix text and media.
// Any other value goes to the general prompt parser.
server_tokens tokenize_embd_input(const server_routes & r, const common_json & value) {
    const server_context & ctx = r.ctx_server;
    if (value.is_object() && value.contains("content")) {
        return parse_content_array(ctx.vocab, ctx.mctx.ptr, ctx.chat_options, value.at("content"), true, true,
                                   &ctx.media_params);
    }
    return parse_prompt_input(ctx.vocab, ctx.mctx.ptr, value, true, true, &ctx.media_params);
}

// Posts the tasks and waits for every result in index order; false when the answer is already
// set (client gone, or an error result).
bool run_tasks(server_res_generator & res, const server_http_req & req, std::vector<server_task> && tasks,
               std::vector<server_task_result_ptr> & out) {
    res.rd.post_tasks(std::move(tasks), common_chat_msg_stream(), false);
    server_response_reader::batch_res batch = res.rd.wait_for_all_results(req.should_stop);
    // Checked before the error, as a wait that was cut short has no complete batch. `res` is left
    // without a body then, and the caller returns it as it is.
    if (batch.is_terminated) {
        return false;
    }
    if (batch.error) {
        res.res_err(batch.error->to_json());
        return false;
    }
    // `out` is written only on success, so callers must not read it after a false return.
    out = std::move(batch.results);
    return true;
}

// One string or an array of strings, appended to `out` one by one.
template <typename Each>
void read_strings(const nlohmann::ordered_json & v, const char * elem_msg, const char * type_msg, Each each) {
    // Null stands for an absent member: `each` is not called and nothing is refused.
    if (v.is_null()) {
        return;
    }
    if (v.is_string()) {
        each(v.get<std::string>());
        return;
    }
    if (!v.is_array()) {
        throw std::invalid_argument(type_msg);
    }
    // All elements are checked before the first is handed on. For images `each` loads the file, so
    // a list such as ["a", 5] is refused without loading "a".
    for (const auto & e : v) {
        if (!e.is_string()) {
            throw std::invalid_argument(elem_msg);
        }
    }
    for (const auto & e : v) {
        each(e.get<std::string>());
    }
}

// Checks run from cheap to costly: server settings, then the body's shape, then tokenizing, and
// only then are tasks created. `res_type` is a by-value parameter that the body may change, so a
// switch to the native form lasts for this request only.
server_http_res_ptr handle_embeddings_impl(server_routes & r, const server_http_req & req,
                                           task_response_type res_type) {
    auto res = make_res(r);
    // Moves `res` out, so it is null afterwards; the result has to be returned at once, as every
    // caller here does.
    const auto refuse = [&](const char * message, error_type type) {
        res->res_err(server_error_json(message, type));
        return std::move(res);
    };
    const server_context_meta & meta = server_routes_meta(r);
    if (!r.params.embedding) {
        return refuse("This server does not support embeddings. Start it with `--embeddings`",
                      ERROR_TYPE_NOT_SUPPORTED);
    }
    // This looks at the form the route was registered with. A "content" body switches to the
    // native form further down, too late to get past this check.
    if (res_type != TASK_RESPONSE_TYPE_NATIVE && meta.pooling_type == POOLING_TYPE_NONE) {
        return refuse("Pooling type 'none' is not OAI compatible. Please use a different pooling type",
                      ERROR_TYPE_INVALID_REQUEST);
    }
    const common_json body = common_json::parse(req.body);
    common_json prompt;
    // "input" wins when both members are present, and the response then keeps the route's form.
    if (body.contains("input")) {
        prompt = body.at("input");
    } else if (body.contains("content")) {
        prompt = body.at("content");
        res_type = TASK_RESPONSE_TYPE_NATIVE;   // not part of the OpenAI form
    } else {
        return refuse("\"input\" or \"content\" must be provided", ERROR_TYPE_INVALID_REQUEST);
    }
    // Only the OpenAI response uses this flag. The native form ignores it, although an unknown
    // format is refused for both.
    bool use_base64 = false;
    if (body.contains("encoding_format")) {
        const std::string format = body.at("encoding_format").get<std::string>();
        if (format == "base64") {
            use_base64 = true;
        } else if (format != "float") {
            return refuse("The format to return the embeddings in. Can be either float or base64",
                          ERROR_TYPE_INVALID_REQUEST);
        }
    }
    std::vector<server_tokens> inputs;
    // An array holding integers is a single prompt made of token ids, so [1, 2, 3] is one input
    // while ["a", "b"] is two. A value that is not an array is one input as well.
    if (!prompt.is_array() || json_array_has_integer(prompt)) {
        inputs.push_back(tokenize_embd_input(r, prompt));
    } else {
        for (const auto & p : prompt) {
            inputs.push_back(tokenize_embd_input(r, p));
        }
    }
    // Reached with an empty array, for which the loop above adds nothing.
    if (inputs.empty()) {
        return refuse("\"input\" must not be empty", ERROR_TYPE_INVALID_REQUEST);
    }
    // One input without tokens refuses the whole request, and does so before any task id is drawn.
    for (const auto & in : inputs) {
        if (server_tokens_size(in) == 0) {
            return refuse("Input content cannot be empty", ERROR_TYPE_INVALID_REQUEST);
        }
    }
    // The server's setting is the default and the request may override it. Without pooling the
    // override is only logged at debug level; the value is still copied into the tasks.
    int32_t normalise = r.params.embd_normalize;
    if (body.contains("embd_normalize")) {
        normalise = body.at("embd_normalize").get<int32_t>();
        if (meta.pooling_type == POOLING_TYPE_NONE) {
            SRV_LOG_AS(LOG_DBG, "handle_embeddings_impl",
                       "embd_normalize is not supported by pooling type %d, ignoring it\n", meta.pooling_type);
        }
    }
    std::vector<server_task> tasks;
    // One task per input, in input order, which is also the order of the rows in the answer. The
    // tokens are moved out, so `inputs` must not be read after this loop.
    for (auto & in : inputs) {
        server_task task(SERVER_TASK_TYPE_EMBEDDING);
        task.id = server_queue_get_new_id(r.task_queue);
        task.tokens = std::move(in);
        task.params.res_type = res_type;
        task.params.embd_normalize = normalise;
        tasks.push_back(std::move(task));
    }
    std::vector<server_task_result_ptr> results;
    // On false, `res` already holds the error or the client has gone, so it is returned untouched.
    if (!run_tasks(*res, req, std::move(tasks), results)) {
        return res;
    }
    std::vector<common_json> rows;
    for (auto & result : results) {
        // Only embedding tasks were posted, so another result type would be a programming error
        // and not something the client caused.
        NABLA_ASSERT(dynamic_cast<server_task_result_embd *>(result.get()) != nullptr);
        rows.push_back(result->to_json());
    }
    // Tests the possibly changed form: a request that used "content" gets the bare array of rows,
    // even on an OpenAI route.
    if (res_type == TASK_RESPONSE_TYPE_OAI_EMBD) {
        res->res_ok(server_embeddings_response_json(body, meta.model_name, rows, use_base64));
    } else {
        res->res_ok(common_json(rows));
    }
    return res;
}

}   // namespace

// Adds to `text` and `media` for the object form, so callers pass them in empty. For {"text":
// ["a", "b"], "image": "x"} the text becomes "ab", joined without a separator, and media gets one
// entry. Malformed input is reported as std::invalid_argument, which the rerank route turns into a
// refusal.
void parse_rerank_input(const server_routes & r, const common_json & value, std::string & text,
                        std::vector<std::vector<uint8_t>> & media) {
    if (value.is_string()) {
        text = value.get<std::string>();
        return;
    }
    if (!value.is_object()) {
        throw std::invalid_argument(
            "rerank input must be a string or an object of the form {\"text\": ..., \"image\": ...}");
    }
    // Presence alone is enough to refuse, even if the value is null.
    if (value.contains("video") || value.contains("fps") || value.contains("max_frames")) {
        throw std::invalid_argument("video/fps/max_frames are not supported for rerank input");
    }
    // Declared outside the lambda because `member` returns a reference to it for a missing key; a
    // null local to the lambda would dangle.
    const nlohmann::ordered_json null_value;
    const auto member = [&](const char * key) -> const nlohmann::ordered_json & {
        return value.contains(key) ? value.at(key) : null_value;
    };
    read_strings(member("text"), "\"text\" array elements must be strings",
                 "\"text\" must be a string or an array of strings", [&](const std::string & s) { text += s; });
    read_strings(member("image"), "\"image\" array elements must be strings",
                 "\"image\" must be a string or an array of strings", [&](const std::string & ref) {
                     // The rerank route catches only invalid_argument. A runtime_error raised
                     // while loading an image is therefore rewrapped with its message, so the
                     // client gets an invalid-request answer naming the cause.
                     try {
                         media.push_back(handle_media(ref, r.params.media_path, r.params.media_allow_private_urls));
                     } catch (const std::invalid_argument &) {
                         throw;
                     } catch (const std::runtime_error & e) {
                         throw std::invalid_argument(e.what());
                     }
                 });
}

// The response form is captured by value and the routes object by reference, so `r` must outlive
// the handler.
server_routes::handler_t server_route_embeddings(server_routes & r, task_response_type res_type) {
    return [&r, res_type](const server_http_req & req) { return handle_embeddings_impl(r, req, res_type); };
}

server_routes::handler_t server_route_rerank(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto res = make_res(r);
        // Takes a std::string so that exception messages can be passed too. It moves `res` out, so
        // its result must be returned immediately.
        const auto refuse = [&](const std::string & message, error_type type) {
            res->res_err(server_error_json(message, type));
            return std::move(res);
        };
        // Both settings are needed: embedding mode alone, with another pooling type, does not
        // produce pair scores.
        if (!r.params.embedding || r.params.pooling != POOLING_TYPE_RANK) {
            return refuse("This server does not support reranking. Start it with `--reranking`",
                          ERROR_TYPE_NOT_SUPPORTED);
        }
        const server_context_meta & meta = server_routes_meta(r);
        const common_json body = common_json::parse(req.body);
        // The mere presence of "texts" selects this response form, even if "documents" is also
        // given and supplies the list.
        const bool bare = body.contains("texts");
        if (!body.contains("query")) {
            return refuse("\"query\" must be provided", ERROR_TYPE_INVALID_REQUEST);
        }
        std::string query;
        std::vector<std::vector<uint8_t>> query_media;
        try {
            parse_rerank_input(r, body.at("query"), query, query_media);
        } catch (const std::invalid_argument & e) {
            return refuse(e.what(), ERROR_TYPE_INVALID_REQUEST);
        }
        // "documents" is looked up first, then "texts", then an empty array, which the next check
        // refuses.
        const common_json documents = json_value_or_default(
            body, "documents", json_value_or_default(body, "texts", common_json(common_json::array())));
        if (!documents.is_array() || documents.empty()) {
            return refuse("\"documents\" must be a non-empty array of strings or objects", ERROR_TYPE_INVALID_REQUEST);
        }
        // Sized up front so that one index ties a document's text, its media and its task
        // together. The texts are kept because the response builder needs them as well.
        std::vector<std::string> texts(documents.size());
        std::vector<std::vector<std::vector<uint8_t>>> media(documents.size());
        // Every document is parsed, and its images loaded, before any task exists, so one bad
        // document refuses the request without leaving work in the queue.
        for (size_t i = 0; i < documents.size(); ++i) {
            try {
                parse_rerank_input(r, documents[i], texts[i], media[i]);
            } catch (const std::invalid_argument & e) {
                return refuse(e.what(), ERROR_TYPE_INVALID_REQUEST);
            }
        }
        // Defaults to all documents; zero is accepted. The limit only reaches the response
        // builder: with 5 documents and a top_n of 2, all 5 are still scored, since the best two
        // are unknown until then.
        const int32_t top_n = json_value_or_default(body, "top_n", (int32_t) documents.size());
        if (top_n < 0) {
            return refuse("\"top_n\" must be >= 0", ERROR_TYPE_INVALID_REQUEST);
        }
        const server_context & ctx = r.ctx_server;
        std::vector<server_task> tasks;
        for (size_t j = 0; j < documents.size(); ++j) {
            server_task task(SERVER_TASK_TYPE_RERANK);
            task.id = server_queue_get_new_id(r.task_queue);
            // Each prompt pairs the same query and query media with one document, so the query is
            // processed anew in every task's prompt.
            task.tokens = server_rerank_prompt(ctx.model, ctx.vocab, ctx.mctx.ptr, query, texts[j], query_media,
                                               media[j], &ctx.media_params);
            tasks.push_back(std::move(task));
        }
        std::vector<server_task_result_ptr> results;
        if (!run_tasks(*res, req, std::move(tasks), results)) {
            return res;
        }
        std::vector<common_json> scores;
        for (auto & result : results) {
            NABLA_ASSERT(dynamic_cast<server_task_result_rerank *>(result.get()) != nullptr);
            scores.push_back(result->to_json());
        }
        // `scores` is in document order, matching `texts`, so position j in both refers to
        // document j.
        res->res_ok(server_rerank_response_json(body, meta.model_name, scores, bare, texts, top_n));
        return res;
    };
}
