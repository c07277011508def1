// The text-generation routes: six thin entries that bring their request into one form (a body with
// a "prompt", media files, a task kind, a response type and the prepared chat record) and the one
// body that tokenises, posts one task per prompt and answers whole or as an event stream; and the
// input-token count of chat and Responses requests.
#include "chat/chat-stream.h"
#include "nabla.h"
#include "base/server-common.h"
#include "base/server-log.h"
#include "base/server-json-value.h"
#include "server-prompt-formats.h"
#include "server-request-convert.h"
#include "server-res-generator.h"
#include "server-routes.h"
#include "server-schema.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The route handlers build one of these for its wait and to carry their own refusals;
// handle_completions_impl builds another, which carries the answer.
std::unique_ptr<server_res_generator> make_res(server_routes & r) {
    return std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
}

// One file per request, named by the process clock; failures are only logged.
void log_prompt(const std::string & dir, const common_json & prompt) {
    char name[40];
    // Zero padding to 12 digits makes the names sort by clock value: 1234567 becomes
    // 000001234567.txt.
    snprintf(name, sizeof(name), "%012lld.txt", (long long) nabla_time_ms());
    const std::string path = (std::filesystem::path(dir) / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        SRV_LOG_AS(LOG_ERR, "handle_completions_impl", "failed to create %s\n", path.c_str());
        return;
    }
    // A string prompt is written raw, without JSON quotes or escapes; token lists and other forms
    // are written as indented JSON.
    out << (prompt.is_string() ? prompt.get<std::string>() : prompt.dump(2));
}

// Several results of an OpenAI chat or text completion become one object: every choice in the
// first, completion tokens summed, and the prompt tokens summed over the request's prompts (the
// children of a prompt share it, so it counts once per prompt).
common_json merge_choices(std::vector<common_json> & arr, const std::vector<bool> & is_prompt_head) {
    // The fields outside choices and usage are those of the first result.
    common_json merged = std::move(arr[0]);
    for (size_t i = 1; i < arr.size(); ++i) {
        merged["choices"].push_back(arr[i]["choices"][0]);
    }
    int64_t n_completion = 0;
    int64_t n_prompt = 0;
    for (size_t i = 0; i < arr.size(); ++i) {
        // arr[0] has been moved from, so the first result's counts are read from merged. The
        // totals are written back only after this loop, or the first count would be lost.
        const auto & usage = i == 0 ? merged["usage"] : arr[i]["usage"];
        n_completion += usage.value("completion_tokens", (int64_t) 0);
        if (is_prompt_head[i]) {
            n_prompt += usage.value("prompt_tokens", (int64_t) 0);
        }
    }
    auto & usage = merged["usage"];
    usage["completion_tokens"] = n_completion;
    usage["prompt_tokens"] = n_prompt;
    usage["total_tokens"] = n_completion + n_prompt;
    return merged;
}

common_json body_json(const server_http_req & req) { return common_json::parse(req.body); }

// The parser returns the request in the common form and also fills files and chat_params; the
// three belong together and go on as one set. res_type decides only the form of the answer, so
// chat and Responses requests share this path.
server_http_res_ptr chat_completions(server_routes & r, const server_http_req & req, common_json & body,
                                     task_response_type res_type) {
    std::vector<std::vector<uint8_t>> files;
    common_chat_msg_stream chat_params;
    const common_json parsed =
        server_chat_request_parse(body, server_routes_meta(r).chat_options, r.ctx_server.vocab, files, chat_params);
    return handle_completions_impl(r, req, SERVER_TASK_TYPE_COMPLETION, parsed, files, res_type, chat_params);
}

void log_converted(const char * what, const common_json & converted) {
    SRV_LOG_AS(LOG_DBG, "operator ()", "%s\n", what);
    SRV_LOG_AS(LOG_DBG, "operator ()", "converted request: %s\n", converted.dump().c_str());
}

}   // namespace

// Runs in three phases: attach and check the model, build and post one task per prompt, then
// either start a stream or wait for every result. The response is returned early from each phase
// that fails. Other task types than completion and infill are a programming error and stop at the
// assertion.
server_http_res_ptr handle_completions_impl(server_routes & r, const server_http_req & req, server_task_type type,
                                            const common_json & data, const std::vector<std::vector<uint8_t>> & files,
                                            task_response_type res_type, const common_chat_msg_stream & chat_params) {
    NABLA_ASSERT(type == SERVER_TASK_TYPE_COMPLETION || type == SERVER_TASK_TYPE_INFILL);
    auto res = make_res(r);
    // One id is made per request and given to every task, so all choices and chunks of the answer
    // carry the same one.
    const std::string completion_id = make_chatcmpl_id();
    // When attaching fails, the response goes back as it stands and no task is posted.
    if (!server_res_generator_attach(*res, req)) {
        return res;
    }
    const server_context_meta & meta = server_routes_meta(r);
    if (!meta.has_text_output) {
        res->res_err(server_error_json("this server does not support chat/completions", ERROR_TYPE_NOT_SUPPORTED));
        return res;
    }
    server_context & ctx = r.ctx_server;
    // Both outlive the try block because the answering code below reads them. The interval is
    // taken from the last task, which is as good as any since every task's parameters come from
    // the same data.
    int32_t ping_interval = 0;
    std::vector<bool> is_prompt_head;   // by result index
    try {
        // A request without a prompt throws here and is answered by the catch below.
        const common_json & prompt = data.at("prompt");
        if (!r.params.log_prompts_dir.empty()) {
            log_prompt(r.params.log_prompts_dir, prompt);
        }
        std::vector<server_tokens> inputs;
        // With a media model, the non-native response types take exactly one prompt, which must be
        // a string; another JSON type throws. The other branch accepts several prompts, each
        // becoming its own task, and does not use files.
        if (res_type != TASK_RESPONSE_TYPE_NATIVE && ctx.mctx.ptr != nullptr) {
            inputs.push_back(
                tokenize_prompt_with_media(ctx.mctx.ptr, prompt.get<std::string>(), files, &ctx.media_params, false));
        } else {
            inputs = tokenize_input_prompts(ctx.vocab, ctx.mctx.ptr, prompt, true, true, &ctx.media_params);
        }
        std::vector<server_task> tasks;
        tasks.reserve(inputs.size());
        for (auto & input : inputs) {
            server_task task(type);
            task.id = server_queue_get_new_id(r.task_queue);
            task.tokens = std::move(input);
            // This assignment replaces all parameters, so everything that adjusts them has to come
            // after it.
            task.params = eval_tarn_cmpl_schema(ctx.vocab, r.params, &meta.logit_bias_eog, data);
            // A prepared chat record adds its sampling settings and its stop strings to those of
            // the request. The stops are appended, so the caller's own remain in force. The marker
            // spans are searched in the task's tokens, which must therefore be set already.
            if (chat_params.prepared) {
                chat_params.apply_to_sampling(task.params.sampling);
                task.params.chat_format = (int32_t) chat_params.parser_params.format;
                task.params.stop.insert(task.params.stop.end(), chat_params.additional_stops.begin(),
                                        chat_params.additional_stops.end());
                task.params.marker_spans = server_tokens_find_marker_spans(task.tokens, chat_params.role_markers);
            }
            // Stays -1 when the request names no slot.
            task.id_slot = json_value_or_default(data, "id_slot", (int32_t) -1);
            task.params.res_type = res_type;
            task.params.completion_id = completion_id;
            task.params.model = meta.model_name;
            task.client_gone = req.should_stop;
            if (task.params.n_cmpl > 1) {
                server_task_add_children(task, r.task_queue, task.params.n_cmpl);
            }
            ping_interval = task.params.sse_ping_interval;
            // One true for the prompt's own task, then one false per child. Two prompts with two
            // children each give true, false, false, true, false, false. The children must be
            // counted before the task is moved into the list.
            is_prompt_head.push_back(true);
            is_prompt_head.resize(is_prompt_head.size() + task.child_tasks.size(), false);
            tasks.push_back(std::move(task));
        }
        res->rd.post_tasks(std::move(tasks), chat_params, false);
    } catch (const std::exception & e) {
        // Any exception from reading the prompt to posting the tasks becomes an invalid-request
        // answer here. Exceptions from parsing a body in the route handlers happen earlier and
        // leave the handler instead.
        res->res_err(server_error_json(e.what(), ERROR_TYPE_INVALID_REQUEST));
        return res;
    }

    if (json_value_or_default(data, "stream", false)) {
        // The first result is awaited before the status is set, so a failure that comes before any
        // output can still be answered as a plain error instead of inside a stream that began with
        // 200.
        server_task_result_ptr first = res->rd.next(req.should_stop);
        if (!first) {
            return res;   // the client has gone
        }
        if (first->is_error()) {
            res->res_err(first->to_json());
            return res;
        }
        NABLA_ASSERT(dynamic_cast<server_task_result_cmpl_partial *>(first.get()) != nullptr ||
                     dynamic_cast<server_task_result_cmpl_final *>(first.get()) != nullptr);
        // A result may have nothing to send and give null; the stream then starts with an empty
        // first chunk.
        const common_json j = first->to_json();
        std::string chunk;
        if (!j.is_null()) {
            chunk = res_type == TASK_RESPONSE_TYPE_OAI_RESPONSES ? server_stream_lines(j) : server_sse_data(j);
        }
        res->status = 200;
        // The first result has already been taken out of the reader, so its text must be passed on
        // here or the client would miss the start of the answer.
        server_res_generator_start_stream(*res, res_type, ping_interval, std::move(chunk));
        return res;
    }

    // Without streaming, nothing is sent until all tasks have finished. One failed task fails the
    // whole request, and the results of the others are dropped.
    server_response_reader::batch_res batch = res->rd.wait_for_all_results(req.should_stop);
    if (batch.is_terminated) {
        return res;
    }
    if (batch.error) {
        res->res_err(batch.error->to_json());
        return res;
    }
    std::vector<common_json> arr;
    arr.reserve(batch.results.size());
    for (auto & result : batch.results) {
        NABLA_ASSERT(dynamic_cast<server_task_result_cmpl_final *>(result.get()) != nullptr);
        arr.push_back(result->to_json());
    }
    NABLA_ASSERT(!arr.empty() && "empty results");
    // One result is answered as a bare object. Several become a single object with all choices for
    // the OpenAI chat and completion types, and a JSON array for the other types: a native request
    // with two prompts gets an array of two.
    if (arr.size() == 1) {
        res->res_ok(arr[0]);
    } else if (res_type != TASK_RESPONSE_TYPE_OAI_CHAT && res_type != TASK_RESPONSE_TYPE_OAI_COMPLETION) {
        res->res_ok(common_json(arr));
    } else {
        res->res_ok(merge_choices(arr, is_prompt_head));
    }
    return res;
}

// Counts tokens without posting a task. The request goes through the same chat parser as a
// generation request, so the count covers the prompt built from the messages and not just their
// text. Only an unsuitable res_type is answered here; parse and tokenizer errors leave as
// exceptions.
server_http_res_ptr handle_input_tokens(server_routes & r, const server_http_req & req, task_response_type res_type) {
    auto res = make_res(r);
    common_json body = body_json(req);
    if (res_type != TASK_RESPONSE_TYPE_OAI_CHAT && res_type != TASK_RESPONSE_TYPE_OAI_RESPONSES) {
        res->res_err(server_error_json("invalid res_type", ERROR_TYPE_INVALID_REQUEST));
        return res;
    }
    // The chat parser reads the chat form, so a Responses body has to be converted first.
    if (res_type == TASK_RESPONSE_TYPE_OAI_RESPONSES) {
        body = server_chat_convert_responses(body);
    }
    std::vector<std::vector<uint8_t>> files;
    common_chat_msg_stream chat_params;
    const common_json parsed =
        server_chat_request_parse(body, server_routes_meta(r).chat_options, r.ctx_server.vocab, files, chat_params);
    const common_json & prompt = parsed.at("prompt");
    size_t count = 0;
    // With a media model the files are tokenised together with the text and count towards the
    // total, which requires a string prompt.
    if (r.ctx_server.mctx.ptr != nullptr) {
        if (!prompt.is_string()) {
            throw std::runtime_error("for mtmd, input prompt must be a string.");
        }
        count = server_tokens_size(tokenize_prompt_with_media(r.ctx_server.mctx.ptr, prompt.get<std::string>(), files,
                                                              &r.ctx_server.media_params, true));
    } else {
        count = tokenize_mixed(r.ctx_server.vocab, prompt, true, true).size();
    }
    res->res_ok({{"input_tokens", count}, {"object", "response.input_tokens"}});
    return res;
}

// The handler keeps a reference to the routes, which must outlive it. The body already has the
// common form, so it goes on unchanged, with no media files and a default chat record.
server_routes::handler_t server_route_completions(server_routes & r, task_response_type res_type) {
    return [&r, res_type](const server_http_req & req) -> server_http_res_ptr {
        auto own = make_res(r);   // waits for a sleeping server before the body is read
        const common_json body = body_json(req);
        return handle_completions_impl(r, req, SERVER_TASK_TYPE_COMPLETION, body, {}, res_type,
                                       common_chat_msg_stream());
    };
}

server_routes::handler_t server_route_chat_completions(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto own = make_res(r);
        // Not const, because chat_completions takes the body by mutable reference.
        common_json body = body_json(req);
        return chat_completions(r, req, body, TASK_RESPONSE_TYPE_OAI_CHAT);
    };
}

// The request is rewritten as a chat request, but the Responses type is kept, so the answer and
// its stream events come back in the form the caller used.
server_routes::handler_t server_route_responses(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto own = make_res(r);
        common_json converted = server_chat_convert_responses(body_json(req));
        log_converted("Request converted: OpenAI Responses -> OpenAI Chat Completions", converted);
        return chat_completions(r, req, converted, TASK_RESPONSE_TYPE_OAI_RESPONSES);
    };
}

server_routes::handler_t server_route_transcriptions(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto own = make_res(r);
        const server_context_meta & meta = server_routes_meta(r);
        // Checked before the form is parsed, so a model without audio support gives the same
        // answer whatever the upload holds.
        if (!meta.has_mtmd || !meta.chat_options.allow_audio) {
            own->res_err(
                server_error_json("The current model does not support audio input.", ERROR_TYPE_NOT_SUPPORTED));
            return own;
        }
        const common_json form = body_json(req);
        std::vector<std::vector<uint8_t>> files;
        common_json converted;
        try {
            // req.files are the uploads as received; files is filled with the media that the
            // converted chat request refers to and must be passed to both the parser and the
            // completion.
            converted = convert_transcription_to_chat(form, meta.chat_options.tmpls, req.files, files);
        } catch (const std::out_of_range & e) {
            // a form number past its type's range is the caller's mistake, answered like a malformed one
            throw std::invalid_argument(e.what());
        }
        log_converted("Request converted: OpenAI Transcriptions -> OpenAI Chat Completions", converted);
        common_chat_msg_stream chat_params;
        const common_json parsed =
            server_chat_request_parse(converted, meta.chat_options, r.ctx_server.vocab, files, chat_params);
        return handle_completions_impl(r, req, SERVER_TASK_TYPE_COMPLETION, parsed, files,
                                       TASK_RESPONSE_TYPE_OAI_TRANSCRIPTION, chat_params);
    };
}

server_routes::handler_t server_route_infill(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        auto own = make_res(r);
        const tarn_vocab * vocab = r.ctx_server.vocab;
        // All three tokens are checked before answering, so a single error names every one the
        // model lacks; -1 means the vocabulary has none.
        std::string missing;
        if (tarn_vocab_fim_pre(vocab) == -1) {
            missing += "prefix token is missing. ";
        }
        if (tarn_vocab_fim_suf(vocab) == -1) {
            missing += "suffix token is missing. ";
        }
        if (tarn_vocab_fim_mid(vocab) == -1) {
            missing += "middle token is missing. ";
        }
        if (!missing.empty()) {
            own->res_err(
                server_error_json("Infill is not supported by this model: " + missing, ERROR_TYPE_NOT_SUPPORTED));
            return own;
        }
        common_json data = body_json(req);
        // Moves own into the return value and leaves it empty, so each call must be returned at
        // once and own not touched afterwards.
        const auto refuse = [&](const char * message) {
            own->res_err(server_error_json(message, ERROR_TYPE_INVALID_REQUEST));
            return std::move(own);
        };
        // The prompt is optional, but the two fields checked next are not. Checking them here
        // gives a clear message where data.at() below would throw a general one.
        if (data.contains("prompt") && !data.at("prompt").is_string()) {
            return refuse("\"prompt\" must be a string");
        }
        if (!data.contains("input_prefix")) {
            return refuse("\"input_prefix\" is required");
        }
        if (!data.contains("input_suffix")) {
            return refuse("\"input_suffix\" is required");
        }
        if (data.contains("input_extra") && !data.at("input_extra").is_array()) {
            return refuse("\"input_extra\" must be an array of {\"filename\": string, \"text\": string}");
        }
        const common_json extra = json_value_or_default(data, "input_extra", common_json(common_json::array()));
        // Each chunk needs a string "text"; "filename" may be left out but must be a string when
        // given. An omitted list is empty and passes.
        for (const auto & chunk : extra) {
            if (!chunk.is_object() || !chunk.contains("text") || !chunk.at("text").is_string()) {
                return refuse("extra_context chunk must contain a \"text\" field with a string value");
            }
            if (chunk.contains("filename") && !chunk.at("filename").is_string()) {
                return refuse("extra_context chunk's \"filename\" field must be a string");
            }
        }
        // Written back so that the data.at("input_extra") below also finds a list when the request
        // had none.
        data["input_extra"] = extra;
        // The caller's prompt must be tokenised before data["prompt"] is overwritten below. A
        // missing one counts as an empty string, and a single string gives a single entry, which
        // is why only prompts[0] is used.
        const std::vector<server_tokens> prompts = tokenize_input_prompts(
            vocab, r.ctx_server.mctx.ptr, json_value_or_default(data, "prompt", std::string()), false, true, nullptr);
        SRV_LOG_AS(LOG_DBG, "operator ()", "creating infill tasks, n_prompts = %d\n", (int) prompts.size());
        // The assembled infill prompt takes the place of the caller's text, so the shared body
        // finds it under the key it reads for every request.
        data["prompt"] =
            format_prompt_infill(vocab, data.at("input_prefix"), data.at("input_suffix"), data.at("input_extra"),
                                 r.params.n_batch, r.params.n_predict, server_routes_meta(r).n_ctx, r.params.spm_infill,
                                 server_tokens_get_text_tokens(prompts[0]));
        // The native type makes the shared body use the general tokenizer branch, even with a
        // media model.
        return handle_completions_impl(r, req, SERVER_TASK_TYPE_INFILL, data, {}, TASK_RESPONSE_TYPE_NATIVE,
                                       common_chat_msg_stream());
    };
}

// Adds no error handling of its own: what handle_input_tokens throws goes on to the handler's
// caller.
server_routes::handler_t server_route_input_tokens(server_routes & r, task_response_type res_type) {
    return [&r, res_type](const server_http_req & req) { return handle_input_tokens(r, req, res_type); };
}
