// Decision models: the three prompt layouts whose scores are read at marked positions inside the
// prompt rather than from label logits at its end. The rendered text is cut at the separators
// only the template writes; the sections are tokenised, their roles or option positions recorded,
// and for two layouts fitted into a token budget.
#pragma once

#include "base/json.h"
#include "server-decision-config.h"
#include "server-decision-media.h"
#include "server-decision-request.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct server_task;
struct mtmd_context;
struct mtmd_helper_params;

// Positions in all of a d1omni prompt, and the most its text may take beside images or a clip.
constexpr size_t DECISION_D1OMNI_POSITIONS = 16384;
constexpr size_t DECISION_D1OMNI_TEXT_WITH_IMAGES = 896;
constexpr size_t DECISION_D1OMNI_TEXT_WITH_AUDIO = 15360;

// Token budgets of a d1omni prompt: the text, a question section and an option section.
struct decision_d1omni_budgets {
    size_t text = 0;
    size_t question = 0;
    size_t option = 0;
};

// The budgets when media take n_media_pos positions (has_media: any media at all) and the
// question has n_options options. Throws std::invalid_argument when the media leave under 64.
decision_d1omni_budgets decision_d1omni_budget(size_t n_media_pos, bool has_media, bool audio, size_t n_options);

// Marked layout (clef with every question, vllm-decision2 with one): a role per prompt entry.
void decision_build_prompt(const decision_model_config & config, const common_json & state,
                           const std::vector<decision_question> & questions, const decision_media & media,
                           mtmd_context * mctx, const mtmd_helper_params * media_params, server_task & task);

// d1omni layout (lfm2-d1-omni): media, then head, state and tail text within the budget; the
// options are the mask tokens.
void decision_build_d1omni_prompt(const decision_model_config & config, const common_json & state,
                                  const std::vector<decision_question> & questions, const decision_question & question,
                                  int32_t variant, const decision_media & media, mtmd_context * mctx,
                                  const mtmd_helper_params * media_params, server_task & task);

// Masked layout (laya): the option spans cut and the head shortened to fit max_head_tokens;
// rewrites tokens and records each option's position in the task.
void decision_fit_masked_options(const decision_model_config & config, std::vector<int32_t> & tokens,
                                 const decision_question & question, server_task & task);

// A span: [begin, begin + length) of some token list.
struct decision_span {
    size_t begin = 0;
    size_t length = 0;
};

// Cuts every span to at most cap entries; the sum of the kept lengths.
size_t decision_cap_spans(std::vector<decision_span> & spans, size_t cap);
