// Decision models: the DECISION tasks of a request. Each task gets its prompt and the layout that
// tells the slot how to decode it and which outputs are the option scores: one task per question
// and variant, batches of questions over one shared head, and the grouping of consecutive tasks
// so that one slot decodes a shared prompt head once for several of them.
#pragma once

#include "base/json.h"
#include "server-decision-config.h"
#include "server-decision-media.h"
#include "server-decision-request.h"

#include <cstdint>
#include <string>
#include <vector>

struct server_task;
struct mtmd_context;
struct mtmd_helper_params;

// Labels a lev noul question is scored on: a nine-level scale from false to true.
constexpr size_t DECISION_LEV_NOUL_LEVELS = 9;

// The prompt and layout of one question's task for the variant (0, or 1 for reversed options).
void decision_tokenize_prompt(const decision_model_config & config, const common_json & state,
                              const std::vector<decision_question> & questions, const decision_question & question,
                              int32_t variant, const decision_media & media, mtmd_context * mctx,
                              const mtmd_helper_params * media_params, server_task & task);

// One task for a batch of questions (lfm3-d1, lfm3-d1-omni): the first question's whole prompt,
// then each further question's own text as a segment of its own, scored at its last entry.
void decision_check_prompt_layout(const decision_model_config & config, const common_json & state,
                                  const std::vector<decision_question> & questions, const decision_media & media,
                                  mtmd_context * mctx, const mtmd_helper_params * media_params, server_task & task);

// A question's own text in a batched prompt: its text after the shared prefix.
std::string decision_question_tail(const decision_model_config & config, const std::vector<decision_question> & batch,
                                   const decision_question & question, size_t n_media, const std::string & prefix);

// Groups every group_size consecutive tasks under their first when they share a prompt head
// that ends before any position whose output is read; the tasks to post.
std::vector<server_task> decision_share_prefixes(std::vector<server_task> tasks, int32_t group_size);
