// What the decision endpoint needs of the decision model's own logic: reading the questions,
// media and state of a request, filling the prompts of its tasks, sharing prompt prefixes between
// tasks, and shaping a question's answer from its scores. The services are replaceable (tests
// install fakes); the defaults are the decision model code itself.
#pragma once

#include "base/json.h"
#include "engine/server-context.h"
#include "server-decision-media.h"
#include "server-decision-request.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct server_decision_services {
    // The questions of the body; audio_in: the server takes audio input.
    std::function<std::vector<decision_question>(server_context &, const common_json &, bool)> parse_request;
    // Collects the request's media and gives the state value.
    std::function<common_json(server_context &, const common_json &, decision_media &)> parse_media;
    std::function<common_json(server_context &, const common_json &)> prepare_state;
    // Prompt builders, each filling one task's prompt tokens and decision layout.
    std::function<void(server_context &, server_task &, const common_json &, const decision_media &,
                       const std::vector<decision_question> &)>
        build_prompt;
    std::function<void(server_context &, server_task &, const common_json &, const decision_media &,
                       const std::vector<decision_question> &)>
        check_prompt_layout;
    // One question's task for a variant; the request's whole question list comes with it.
    std::function<void(server_context &, server_task &, const common_json &, const decision_media &,
                       const std::vector<decision_question> &, const decision_question &, int32_t)>
        tokenize_prompt;
    // Groups consecutive tasks into families (children inside their parent, shared prefix length).
    std::function<void(server_context &, std::vector<server_task> &, int32_t)> share_prefixes;
    // The question's answer from its score slices; has_media: the request carried media.
    std::function<common_json(server_context &, const decision_question &, const std::vector<std::vector<float>> &,
                              bool)>
        result_json;
};

server_decision_services server_decision_services_default();
// The services in use; tests assign fields and put the defaults back.
server_decision_services & server_decision_services_current();
