/*
 * Fills decision tasks with their tokens and with the layout of what is read from them. A single
 * question is rendered to text, given its labels and tokenized; a batch starts from the first
 * question's finished task and appends the others to it. Both write only to the tokens and the
 * decision layout of the task passed in. Grouping by shared prefix comes last, since it compares
 * finished tokens and read positions and copies the leader's id into its children.
 */
#include "server-decision-tasks.h"

#include "base/common-tokens.h"
#include "base/server-common.h"
#include "server-decision-layout.h"
#include "server-decision-prompt.h"
#include "server-decision-text.h"
#include "engine/tasks/server-queue.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace {

// Together with one marker per medium, this must match the start of the rendered batch prompt byte
// for byte, or bad_layout throws.
const char * const BATCH_PREFIX = "<|startoftext|><|im_start|>user\n";
// Added before each further question only when the request has a state, because question tails are
// rendered with a null state.
const char * const BATCH_HEADING = "QUESTION:\n";

// A runtime_error, unlike the invalid_argument of a failed request check: the rendered prompt
// broke an expectation of this code, not the client's input.
[[noreturn]] void bad_layout() { throw std::runtime_error("unexpected layout of the decision prompt"); }

bool is_lfm3(decision_type type) { return type == DECISION_TYPE_LFM3_D1 || type == DECISION_TYPE_LFM3_D1_OMNI; }

// Types whose labels are simply the first entries of config.label_tokens.
bool reads_label_tokens(decision_type type) {
    switch (type) {
        case DECISION_TYPE_OPENJEV:
        case DECISION_TYPE_LEV:
        case DECISION_TYPE_NIMBLE:
        case DECISION_TYPE_PPLX_DECIDER:
        case DECISION_TYPE_VLLM_D3:
        case DECISION_TYPE_GRANITE_SWITCH:
        case DECISION_TYPE_H2O_LIGHTNING: return true;
        default: return false;
    }
}

// Consulted only on the common path of decision_tokenize_prompt; the types that return early there
// deal with media themselves.
bool takes_media(decision_type type) {
    switch (type) {
        case DECISION_TYPE_OPENJEV:
        case DECISION_TYPE_LEV:
        case DECISION_TYPE_NIMBLE:
        case DECISION_TYPE_PPLX_DECIDER:
        case DECISION_TYPE_VLLM_D3:
        case DECISION_TYPE_LFM2_D1:
        case DECISION_TYPE_H2O_LIGHTNING:
        case DECISION_TYPE_LFM3_D1:
        case DECISION_TYPE_LFM3_D1_OMNI: return true;
        default: return false;
    }
}

// Flattens the groups and keeps their sizes so they can be split again. Groups {5, 6} and {7} at
// pos 41 append labels 5, 6, 7, sizes 2, 1 and positions 41, 41. A negative pos leaves label_pos
// to the caller.
void append_labels(const decision_labels & labels, decision_layout & d, int32_t pos) {
    for (const auto & group : labels.groups) {
        d.labels.insert(d.labels.end(), group.begin(), group.end());
        d.label_sizes.push_back((int32_t) group.size());
        if (pos >= 0) {
            d.label_pos.push_back(pos);
        }
    }
}

// The first prompt position whose output is read; -1 when none is.
int64_t first_read_position(const decision_layout & d) {
    int64_t m = -1;
    // Keeps the smallest position seen and skips negative ones, so an unset anchor of -1 does not
    // count.
    auto take = [&m](int64_t x) {
        if (x >= 0 && (m < 0 || x < m)) {
            m = x;
        }
    };
    take(d.anchor);
    for (const int32_t p : d.embd_pos) {
        take(p);
    }
    for (size_t i = 0; i < d.token_attrs.size(); i++) {
        if (d.token_attrs[i] != 0) {
            take((int64_t) i);
            // Indices rise, so the first nonzero entry is already the smallest.
            break;
        }
    }
    return m;
}

}   // namespace

// Labels from append_labels are added to what the layout holds, so task.decision must start out
// empty.
void decision_tokenize_prompt(const decision_model_config & config, const common_json & state,
                              const std::vector<decision_question> & questions, const decision_question & question,
                              int32_t variant, const decision_media & media, mtmd_context * mctx,
                              const mtmd_helper_params * media_params, server_task & task) {
    const decision_type type = config.type;
    if (type == DECISION_TYPE_VLLM_DECISION2) {
        decision_build_prompt(config, state, {question}, media, mctx, media_params, task);
        return;
    }
    if (type == DECISION_TYPE_LFM2_D1_OMNI) {
        decision_build_d1omni_prompt(config, state, questions, question, variant, media, mctx, media_params, task);
        return;
    }
    const std::string text = decision_render_prompt(config, state, questions, question, variant, media.size(), false);
    decision_layout & d = task.decision;
    // Returns before any labels are set, and tokenizes through mctx even when media is empty.
    if (type == DECISION_TYPE_OCR_JEV) {
        task.tokens = tokenize_prompt_with_media(mctx, text, media, media_params, false);
        d.class_scores = true;
        return;
    }
    // A copy, because the spoken instructions belong to this question alone and the caller's media
    // may serve other questions.
    decision_media task_media = media;
    if (is_input_audio_part(question.instructions)) {
        decision_append_audio_data(decision_audio_of(question.instructions.value("input_audio", common_json())),
                                   task_media);
    }
    if (reads_label_tokens(type)) {
        // A lev noul question needs nine labels although it has only two options.
        const bool lev_noul = type == DECISION_TYPE_LEV && question.type == DECISION_QUESTION_NOUL;
        const size_t n = lev_noul ? DECISION_LEV_NOUL_LEVELS : question.options.size();
        // Reading past the model's labels would score tokens that are not labels at all.
        if (config.label_tokens.size() < n) {
            throw decision_question_error(question.id, "the model has " + std::to_string(config.label_tokens.size()) +
                                                           " labels, the question needs " + std::to_string(n));
        }
        d.labels.assign(config.label_tokens.begin(), config.label_tokens.begin() + (std::ptrdiff_t) n);
    } else if (type == DECISION_TYPE_LFM2_D1 || is_lfm3(type)) {
        // No position yet: decision_check_prompt_layout fills label_pos once the prompt length is
        // known.
        append_labels(decision_assign_labels(config, question), d, -1);
        d.solo = is_lfm3(type);
    }
    // LAYA and KEV are not in takes_media, so this return cannot skip their work on the ids below.
    if (takes_media(type) && !task_media.empty()) {
        task.tokens = tokenize_prompt_with_media(mctx, text, task_media, media_params, false);
        return;
    }
    std::vector<int32_t> ids = common_text_to_tokens(config.vocab, text, false, true);
    if (type == DECISION_TYPE_LAYA) {
        decision_fit_masked_options(config, ids, question, task);
    } else if (type == DECISION_TYPE_KEV) {
        // Expects one mark token per option. With 3 options, 40 ids and marks at 12, 20 and 31,
        // embd_pos is {12, 20, 31} and anchor is 39. Any other number of marks would pair outputs
        // with the wrong options, so it throws.
        d.embd_pos.clear();
        for (size_t i = 0; i < ids.size(); i++) {
            if (ids[i] == config.mark_token) {
                d.embd_pos.push_back((int32_t) i);
            }
        }
        if (d.embd_pos.size() != question.options.size() || ids.empty()) {
            bad_layout();
        }
        d.anchor = (int32_t) ids.size() - 1;
    }
    task.tokens = server_tokens(ids, false);
}

std::string decision_question_tail(const decision_model_config & config, const std::vector<decision_question> & batch,
                                   const decision_question & question, size_t n_media, const std::string & prefix) {
    const std::string text = decision_render_prompt(config, common_json(), batch, question, 0, n_media, false);
    // A text shorter than the prefix also compares unequal, so substr below stays in range.
    if (text.compare(0, prefix.size(), prefix) != 0) {
        bad_layout();
    }
    return text.substr(prefix.size());
}

void decision_check_prompt_layout(const decision_model_config & config, const common_json & state,
                                  const std::vector<decision_question> & questions, const decision_media & media,
                                  mtmd_context * mctx, const mtmd_helper_params * media_params, server_task & task) {
    NABLA_ASSERT(!questions.empty());
    std::string prefix = BATCH_PREFIX;
    for (size_t i = 0; i < media.size(); i++) {
        prefix += server_media_marker();
    }
    // Must come first: it creates the tokens and the first question's labels that everything below
    // extends.
    decision_tokenize_prompt(config, state, questions, questions[0], 0, media, mctx, media_params, task);
    decision_layout & d = task.decision;
    const size_t n = server_tokens_size(task.tokens);
    const std::string tail = decision_question_tail(config, questions, questions[0], media.size(), prefix);
    // The tail is tokenized only to count it; the last m entries of the full prompt are taken as
    // the first question's own text. With m >= n there would be no shared head.
    const size_t m = common_text_to_tokens(config.vocab, tail, false, true).size();
    if (m >= n) {
        bad_layout();
    }
    // Group 0 is the shared head, group 1 the first question. With n = 100 and m = 30, entries 0
    // to 69 get 0 and 70 to 99 get 1.
    d.token_groups.assign(n - m, 0);
    d.token_groups.resize(n, 1);
    // Must run before more tokens are appended, while n - 1 is still the first question's last
    // entry.
    d.label_pos.assign(d.label_sizes.size(), (int32_t) n - 1);
    for (size_t q = 1; q < questions.size(); q++) {
        std::string section = decision_question_tail(config, questions, questions[q], media.size(), prefix);
        if (!state.is_null()) {
            section = BATCH_HEADING + section;
        }
        // Tokens and groups grow together, one group entry per token. After the 100 entries above,
        // a second question of 25 tokens fills 100 to 124 with group 2.
        for (const int32_t id : common_text_to_tokens(config.vocab, section, false, true)) {
            server_tokens_push_back(task.tokens, id);
            d.token_groups.push_back((int32_t) q + 1);
        }
        // Called after the section is appended, so the position is this question's last entry, 124
        // in that example.
        append_labels(decision_assign_labels(config, questions[q]), d, (int32_t) server_tokens_size(task.tokens) - 1);
    }
}

std::vector<server_task> decision_share_prefixes(std::vector<server_task> tasks, int32_t group_size) {
    // A group_size of zero or less means groups of one, which leaves the tasks unshared.
    const size_t g = group_size > 0 ? (size_t) group_size : 1;
    std::vector<server_task> out;
    for (size_t start = 0; start < tasks.size(); start += g) {
        const size_t end = std::min(tasks.size(), start + g);
        server_task & leader = tasks[start];
        // One less than the length, so that every task keeps at least one token of its own to
        // decode.
        const size_t n_leader = server_tokens_size(leader.tokens);
        // Unsigned, so that a task with no read position (-1) sets no limit.
        uint64_t shared = n_leader > 0 ? (uint64_t) n_leader - 1 : 0;
        const uint64_t mark_leader = (uint64_t) first_read_position(leader.decision);
        // The limit is the minimum over the whole group. With a leader of 50 tokens, a second task
        // of 48, a common prefix of 40 and a first read position of 35, shared is 35: positions 0
        // to 34 are shared and 35 is decoded per task. One task with nothing in common brings it
        // to 0 for the whole group.
        for (size_t f = start + 1; f < end; f++) {
            const size_t n_f = server_tokens_size(tasks[f].tokens);
            shared = std::min<uint64_t>(shared, server_tokens_common_prefix(leader.tokens, tasks[f].tokens));
            shared = std::min<uint64_t>(shared, n_f > 0 ? (uint64_t) n_f - 1 : 0);
            shared = std::min<uint64_t>(shared, mark_leader);
            shared = std::min<uint64_t>(shared, (uint64_t) first_read_position(tasks[f].decision));
        }
        // The size test is needed because a group of one skips the loop and still has a positive
        // shared.
        if (end - start > 1 && shared > 0) {
            leader.n_tokens_shared = (int32_t) shared;
            for (size_t f = start + 1; f < end; f++) {
                tasks[f].id_parent = leader.id;
                leader.child_tasks.push_back(std::move(tasks[f]));
            }
            out.push_back(std::move(leader));
        } else {
            // Without a shared head, the tasks are posted one by one in their old order.
            for (size_t f = start; f < end; f++) {
                out.push_back(std::move(tasks[f]));
            }
        }
    }
    return out;
}
