// The decision route: the questions of a request become one or more decision tasks (one for all
// questions, one per group of questions, or one or two per question), posted together; their
// scores are cut back into per-question slices for the answer.
#include "chat/chat-stream.h"
#include "base/server-common.h"
#include "engine/decision/server-decision-answer.h"
#include "engine/decision/server-decision-layout.h"
#include "engine/decision/server-decision-model.h"
#include "engine/decision/server-decision-prompt.h"
#include "engine/decision/server-decision-tasks.h"
#include "engine/decision/server-decision-text.h"
#include "server-res-generator.h"
#include "server-routes.h"
#include "engine/tasks/server-task-result.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Listed kinds turn down a request that carries media before any task is built. Other kinds,
// unlisted numbers included, accept it as long as the server's meta allows images.
bool kind_refuses_media(int32_t kind) {
    switch (kind) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 8:
        case 12: return true;
        default: return false;
    }
}

// Kinds listed here have their finished task list passed through share_prefixes before posting;
// for the rest the tasks go out as built. The list is independent of the media one: kind 2 is in
// both, kind 1 only here, kind 5 only there.
bool kind_shares_prefixes(int32_t kind) {
    switch (kind) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 7:
        case 8:
        case 10:
        case 12:
        case 13: return true;
        default: return false;
    }
}

// A result that does not hold the scores its questions need: the request fails, the server goes on.
[[noreturn]] void short_result() { throw std::runtime_error("decision result does not match the number of options"); }

}   // namespace

// The handler keeps a reference to `r`, so the routes object must outlive it. Each call works out
// how the questions map to tasks, posts them, then walks the questions again in the same order to
// pick up their scores.
server_routes::handler_t server_route_decision(server_routes & r) {
    return [&r](const server_http_req & req) -> server_http_res_ptr {
        // Built before the context is read, with bypass_sleep false, so a sleeping server is awake
        // again before its configuration and vocabulary are used.
        auto res =
            std::make_unique<server_res_generator>(r.task_queue, r.result_queue, r.params.sleep_idle_seconds, false);
        server_context & ctx = r.ctx_server;
        const decision_model_config & config = ctx.decision_config;
        const int32_t kind = config.type;
        if (kind == 0) {
            res->res_err(server_error_json("This model is not a decision model", ERROR_TYPE_NOT_SUPPORTED));
            return res;
        }
        server_decision_services & svc = server_decision_services_current();
        const common_json body = common_json::parse(req.body);
        const std::vector<decision_question> questions = svc.parse_request(ctx, body, ctx.caps.audio);
        // parse_media fills `media` and hands back the state that prepare_state then rewrites. The
        // order matters: the task builders below expect both the collected media and the prepared
        // state.
        decision_media media;
        common_json state = svc.parse_media(ctx, body, media);
        state = svc.prepare_state(ctx, state);

        // Without meta, images count as unsupported, so a request with media is refused and one
        // without media goes on.
        const bool image_in = r.meta != nullptr && r.meta->allow_image;
        if (!media.empty() && (kind_refuses_media(kind) || !image_in)) {
            res->res_err(server_error_json("This server does not support image input for decisions. For a model that "
                                           "supports it, start it with `--mmproj`",
                                           ERROR_TYPE_NOT_SUPPORTED));
            return res;
        }

        // Above zero, this is the largest number of questions one task may hold; otherwise
        // questions get tasks of their own, one per variant.
        const int32_t group = decision_questions_per_task(config, questions);
        // Packed means that one result carries the scores of several questions back to back, so
        // the answer loop has to cut them apart by option count.
        const bool scores_packed = kind == 6 || group > 0;

        std::vector<server_task> tasks;
        // The returned reference points into `tasks` and may dangle after the next call, because
        // emplace_back can move the elements. Each use below therefore fills its task in the same
        // statement.
        auto new_task = [&]() -> server_task & {
            tasks.emplace_back(SERVER_TASK_TYPE_DECISION);
            tasks.back().id = server_queue_get_new_id(r.task_queue);
            return tasks.back();
        };
        // Tested ahead of `group`, so this kind puts all questions into a single task whatever the
        // group size is.
        if (kind == 6) {
            svc.build_prompt(ctx, new_task(), state, media, questions);
        } else if (group > 0) {
            // The last run may be shorter. Seven questions with a group of 3 give the runs 0 to 2,
            // 3 to 5 and 6 alone, hence three tasks; std::min keeps the third from reaching past
            // the end.
            for (size_t i = 0; i < questions.size(); i += (size_t) group) {
                const size_t end = std::min(questions.size(), i + (size_t) group);
                const std::vector<decision_question> run(questions.begin() + (std::ptrdiff_t) i,
                                                         questions.begin() + (std::ptrdiff_t) end);
                svc.check_prompt_layout(ctx, new_task(), state, media, run);
            }
        } else {
            // Tasks are laid out question by question, and variant by variant within a question.
            // The answer loop counts through the results in this same order, so changing one loop
            // means changing the other.
            for (const auto & q : questions) {
                const int32_t n = decision_variant_count(config, q);
                for (int32_t i = 0; i < n; i++) {
                    svc.tokenize_prompt(ctx, new_task(), state, media, questions, q, i);
                }
            }
        }
        // Has to happen before posting, since the list is moved away there. A parallel setting of
        // zero or less is passed on as one slot.
        if (kind_shares_prefixes(kind)) {
            const int32_t n_slots = r.params.n_parallel > 0 ? r.params.n_parallel : 1;
            svc.share_prefixes(ctx, tasks, n_slots);
        }

        res->rd.post_tasks(std::move(tasks), common_chat_msg_stream(), false);
        server_response_reader::batch_res all = res->rd.wait_for_all_results(req.should_stop);
        // The wait was cut short through should_stop, so there is nobody to answer and `res` goes
        // back without a body. This comes before the error check because the results may be
        // incomplete.
        if (all.is_terminated) {
            return res;
        }
        if (all.error) {
            res->res_err(all.error->to_json());
            return res;
        }

        common_json answers = common_json::object();
        // `i` is the current result and `i_score` the offset of the next unread score inside it;
        // the offset is used only for packed scores.
        size_t i = 0;
        size_t i_score = 0;
        int64_t total = 0;
        for (const auto & question : questions) {
            std::vector<std::vector<float>> slices;
            if (scores_packed) {
                auto * result = i < all.results.size()
                                    ? dynamic_cast<server_task_result_decision *>(all.results[i].get())
                                    : nullptr;
                // Guards the iterator arithmetic below: a missing result, one of another type, or
                // one with too few scores left ends the request here instead of reading past the
                // vector.
                if (result == nullptr || i_score + question.options.size() > result->scores.size()) {
                    short_result();
                }
                // With questions of 3 and 2 options in one task, the result holds 5 scores: the
                // first question takes 0 to 2 and the second 3 and 4. The offset is then 5, equal
                // to the size, so reading moves to the next result at offset 0.
                slices.emplace_back(result->scores.begin() + (std::ptrdiff_t) i_score,
                                    result->scores.begin() + (std::ptrdiff_t)(i_score + question.options.size()));
                // The token count belongs to the whole task, so it is added with the first slice
                // and not again for the questions that share the result.
                if (i_score == 0) {
                    total += result->n_tokens;
                }
                i_score += question.options.size();
                if (i_score == result->scores.size()) {
                    i += 1;
                    i_score = 0;
                }
            } else {
                // Must give the same count as when the tasks were built, or later questions would
                // read their neighbours' results. With counts of 2 and 1, results 0 and 1 go to
                // the first question and result 2 to the second.
                const int32_t n = decision_variant_count(config, question);
                for (int32_t t = 0; t < n; t++) {
                    auto * result = i < all.results.size()
                                        ? dynamic_cast<server_task_result_decision *>(all.results[i].get())
                                        : nullptr;
                    if (result == nullptr) {
                        short_result();
                    }
                    // Here a result belongs to one question alone, so its scores are taken whole,
                    // one slice per variant, and combining them is left to result_json.
                    slices.push_back(result->scores);
                    total += result->n_tokens;
                    i += 1;
                }
            }
            // Answers are keyed by question id, so a repeated id would keep only the last answer.
            answers[question.id] = svc.result_json(ctx, question, slices, !media.empty());
        }

        common_json out = common_json::object();
        out["model"] = r.meta != nullptr ? common_json(r.meta->model_name) : common_json(ctx.model_name);
        out["answers"] = std::move(answers);
        // Decisions are read from scores and no text is generated, hence the fixed zero for output
        // tokens.
        out["usage"] = common_json{{"input_tokens", total}, {"output_tokens", 0}};
        res->res_ok(out);
        return res;
    };
}

// Binds each entry to its decision_ function, mostly by adding the configuration and media context
// taken from `ctx`. Argument order differs between the two sides, so check both when changing a
// signature.
server_decision_services server_decision_services_default() {
    server_decision_services s;
    s.parse_request = [](server_context & ctx, const common_json & body, bool audio_input) {
        return decision_parse_request(ctx.decision_config, body, audio_input);
    };
    s.parse_media = [](server_context & ctx, const common_json & body, decision_media & media) {
        return decision_parse_media(ctx.decision_config, body, media);
    };
    s.prepare_state = [](server_context & ctx, const common_json & state) {
        return decision_prepare_state(ctx.decision_config, state);
    };
    s.build_prompt = [](server_context & ctx, server_task & task, const common_json & state,
                        const decision_media & media, const std::vector<decision_question> & questions) {
        decision_build_prompt(ctx.decision_config, state, questions, media, ctx.mctx.ptr, &ctx.media_params, task);
    };
    s.check_prompt_layout = [](server_context & ctx, server_task & task, const common_json & state,
                               const decision_media & media, const std::vector<decision_question> & questions) {
        decision_check_prompt_layout(ctx.decision_config, state, questions, media, ctx.mctx.ptr, &ctx.media_params,
                                     task);
    };
    s.tokenize_prompt = [](server_context & ctx, server_task & task, const common_json & state,
                           const decision_media & media, const std::vector<decision_question> & questions,
                           const decision_question & question, int32_t variant) {
        decision_tokenize_prompt(ctx.decision_config, state, questions, question, variant, media, ctx.mctx.ptr,
                                 &ctx.media_params, task);
    };
    // The function takes the list by value and returns a new one. Moving it in and assigning the
    // return value replaces the caller's vector in place, so references to old tasks must not be
    // kept across this call.
    s.share_prefixes = [](server_context &, std::vector<server_task> & tasks, int32_t n_slots) {
        tasks = decision_share_prefixes(std::move(tasks), n_slots);
    };
    s.result_json = [](server_context & ctx, const decision_question & question,
                       const std::vector<std::vector<float>> & variants, bool has_media) {
        return decision_result_json(ctx.decision_config, question, variants, has_media);
    };
    return s;
}

// The table is created on the first call and shared by the whole process. It is returned as a
// mutable reference, so replacing an entry affects later requests too, and nothing here locks it
// against requests that are running.
server_decision_services & server_decision_services_current() {
    static server_decision_services current = server_decision_services_default();
    return current;
}
