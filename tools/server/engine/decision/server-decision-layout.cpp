/*
 * Builds the token lists of prompts whose options are scored at marked positions, and records in
 * the task where or under which role those positions lie. Two builders render the template, split
 * the text at its separators, tokenise each section by itself and assemble the result, one tagging
 * every entry with a role, the other cutting sections to budgets and noting the mask tokens. The
 * third function reworks a token list that already exists. Text or tokens of an unexpected shape
 * throw std::runtime_error; requests that cannot be fitted throw std::invalid_argument.
 */
#include "server-decision-layout.h"

#include "base/common-tokens.h"
#include "base/common.h"
#include "base/server-common.h"
#include "server-decision-prompt.h"
#include "engine/tasks/server-queue.h"

#include "mtmd.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void bad_layout() { throw std::runtime_error("unexpected layout of the decision prompt"); }

// rest receives the text behind the prefix, so the mark itself is not tokenised; without a match
// rest keeps its old value.
bool starts_with(const std::string & s, const char * prefix, std::string & rest) {
    const std::string p(prefix);
    if (s.compare(0, p.size(), p) != 0) {
        return false;
    }
    rest = s.substr(p.size());
    return true;
}

// Called once per section, so no token spans the border between two sections and a section's role
// or cut applies to whole tokens.
std::vector<int32_t> prompt_tokens(const decision_model_config & config, const std::string & text) {
    return common_text_to_tokens(config.vocab, text, false, true);
}

}   // namespace

// Only the ends move: a cut span keeps its first entries. Lengths never grow, so a second call
// with a smaller cap can tighten the result of the first.
size_t decision_cap_spans(std::vector<decision_span> & spans, size_t cap) {
    size_t total = 0;
    for (auto & s : spans) {
        s.length = std::min(s.length, cap);
        total += s.length;
    }
    return total;
}

// Example with images taking 1000 positions and 4 options: text is min(15384, 896) = 896, question
// is min(448, 24 * 4 + 32) = 128, and option is (128 - 12) / 4 = 29. With 200 options, 3 * 200
// exceeds the question budget of 448, so each option gets the floor of 2.
decision_d1omni_budgets decision_d1omni_budget(size_t n_media_pos, bool has_media, bool audio, size_t n_options) {
    decision_d1omni_budgets b;
    b.text = DECISION_D1OMNI_POSITIONS;
    if (has_media) {
        // The inner min stops the unsigned subtraction from wrapping when the media need more than
        // all positions.
        b.text = std::min(DECISION_D1OMNI_POSITIONS - std::min(n_media_pos, DECISION_D1OMNI_POSITIONS),
                          audio ? DECISION_D1OMNI_TEXT_WITH_AUDIO : DECISION_D1OMNI_TEXT_WITH_IMAGES);
    }
    if (b.text < 64) {
        char buf[128];
        snprintf(buf, sizeof(buf), "the media take %zu of the %zu positions, send fewer images", n_media_pos,
                 DECISION_D1OMNI_POSITIONS);
        throw std::invalid_argument(buf);
    }
    const size_t n = n_options;
    // The floor of 96 can exceed a small text budget; the final cut in
    // decision_build_d1omni_prompt still keeps the whole text within b.text.
    b.question = std::max<size_t>(96, std::min(b.text / 2, 24 * n + 32));
    // a negative share (more than a third of the budget per option) counts as the floor
    b.option = n == 0 ? 2 : std::max<size_t>(2, (b.question - std::min(b.question, 3 * n)) / n);
    return b;
}

void decision_build_prompt(const decision_model_config & config, const common_json & state,
                           const std::vector<decision_question> & questions, const decision_media & media,
                           mtmd_context * mctx, const mtmd_helper_params * media_params, server_task & task) {
    const std::string text = decision_render_marked_prompt(config, state, questions, media.size());
    const std::vector<std::string> sections = string_split_on(text, DECISION_CLEF_SEP);
    decision_layout & d = task.decision;
    // Cleared first and n_rows set last, so a throw on the way leaves n_rows at 0.
    task.tokens = server_tokens();
    d.token_attrs.clear();
    d.n_rows = 0;
    size_t next = 0;
    if (!media.empty()) {
        const std::string & marker = server_media_marker();
        std::string head;
        // Joins sections until the first media marker appears, because the media tokeniser needs
        // the marker together with the text before it.
        while (next < sections.size() && head.find(marker) == std::string::npos) {
            head += sections[next++];
        }
        if (head.find(marker) == std::string::npos || head.find(DECISION_CLEF_PREFIX) != std::string::npos) {
            bad_layout();
        }
        task.tokens = tokenize_prompt_with_media(mctx, head, media, media_params, false);
        // token_attrs runs parallel to task.tokens, so the head's entries, media positions
        // included, get role 0.
        d.token_attrs.assign(server_tokens_size(task.tokens), 0);
    }
    size_t n_question_sections = 0;
    size_t n_options = 0;
    for (; next < sections.size(); next++) {
        std::string section;
        int32_t role = 0;
        if (starts_with(sections[next], DECISION_CLEF_QUESTION, section)) {
            if (n_question_sections >= questions.size()) {
                bad_layout();
            }
            // Question sections are matched to questions by order alone. Roles: 0 plain text, 1
            // any other question type, 2 choice, 3 score, 4 option.
            const decision_question_type t = questions[n_question_sections++].type;
            role = t == DECISION_QUESTION_CHOICE ? 2 : t == DECISION_QUESTION_SCORE ? 3 : 1;
        } else if (starts_with(sections[next], DECISION_CLEF_OPTION, section)) {
            n_options++;
            role = 4;
        } else {
            section = sections[next];
        }
        const std::vector<int32_t> ids = prompt_tokens(config, section);
        // A marked section without tokens would leave no entry carrying its role, so its question
        // or option could not be found by role.
        if (role > 0 && ids.empty()) {
            throw std::invalid_argument("the instructions and the options of a question must not be empty");
        }
        for (const int32_t id : ids) {
            server_tokens_push_back(task.tokens, id);
            d.token_attrs.push_back(role);
        }
    }
    size_t n_expected = 0;
    for (const auto & q : questions) {
        n_expected += q.options.size();
    }
    // Option sections are counted over the whole prompt and compared with the sum over all
    // questions.
    if (n_question_sections != questions.size() || n_options != n_expected) {
        bad_layout();
    }
    d.n_rows = (int32_t) n_options;
    d.n_attrs = 5;
}

void decision_build_d1omni_prompt(const decision_model_config & config, const common_json & state,
                                  const std::vector<decision_question> & questions, const decision_question & question,
                                  int32_t variant, const decision_media & media, mtmd_context * mctx,
                                  const mtmd_helper_params * media_params, server_task & task) {
    std::string marks;
    server_tokens prefix;
    bool audio = false;
    if (!media.empty()) {
        for (size_t i = 0; i < media.size(); i++) {
            marks += server_media_marker();
        }
        // The media are tokenised before the text is rendered, since the template call needs to
        // know whether they are audio.
        prefix = tokenize_prompt_with_media(mctx, marks, media, media_params, false);
        const size_t n = server_tokens_size(prefix);
        for (size_t i = 0; i < n;) {
            // Media positions hold -1. Each chunk is looked up at its first entry and then skipped
            // whole; the minimum step of 1 keeps the loop moving if a chunk reports no tokens.
            if (prefix.tokens[i] != -1) {
                i++;
                continue;
            }
            const mtmd_input_chunk * chunk = server_tokens_find_chunk(prefix, i).get();
            audio = audio || mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_AUDIO;
            i += std::max<size_t>(1, mtmd_input_chunk_get_n_tokens(chunk));
        }
        // This refuses two audio clips as well as a clip beside images.
        if (audio && media.size() > 1) {
            throw std::invalid_argument("a request has images or one audio clip, not both");
        }
    }
    const size_t p = server_tokens_size(prefix);
    const std::string text = decision_render_prompt(config, state, questions, question, variant, media.size(), audio);
    const std::vector<std::string> sections = string_split_on(text, DECISION_D1OMNI_SEP);
    // The first section must be exactly the markers tokenised above (empty without media), because
    // prefix stands in for it and the loop below starts at section 1.
    if (sections.empty() || sections[0] != marks) {
        bad_layout();
    }
    const size_t n = question.options.size();
    const decision_d1omni_budgets b = decision_d1omni_budget(p, !media.empty(), audio, n);
    const size_t budget = b.text;
    const size_t q_budget = b.question;
    const size_t o_budget = b.option;
    if (sections.size() < 2) {
        bad_layout();
    }
    std::vector<int32_t> head;
    std::vector<int32_t> state_ids;
    std::vector<int32_t> tail;
    bool seen_state = false;
    for (size_t i = 1; i < sections.size(); i++) {
        std::string section;
        size_t keep = SIZE_MAX;
        bool is_state = false;
        if (starts_with(sections[i], DECISION_D1OMNI_STATE, section)) {
            is_state = true;
        } else if (starts_with(sections[i], DECISION_D1OMNI_QUESTION, section)) {
            keep = q_budget;
        } else if (starts_with(sections[i], DECISION_D1OMNI_OPTION, section)) {
            keep = o_budget;
        } else {
            section = sections[i];
        }
        std::vector<int32_t> ids = prompt_tokens(config, section);
        // Keeps the start of a question or option section; state and unmarked sections have no
        // limit of their own here.
        ids.resize(std::min(ids.size(), keep));
        if (is_state) {
            if (seen_state) {
                bad_layout();
            }
            seen_state = true;
            state_ids = std::move(ids);
        } else {
            // The single state section divides the rest: what comes before it is head, what
            // follows is tail.
            std::vector<int32_t> & to = seen_state ? tail : head;
            to.insert(to.end(), ids.begin(), ids.end());
        }
    }
    if (!seen_state) {
        bad_layout();
    }
    // The state gives way first and keeps its beginning: with a budget of 896, a head of 100 and a
    // tail of 300, at most 496 state tokens remain.
    state_ids.resize(std::min(state_ids.size(), budget - std::min(head.size() + tail.size(), budget)));
    std::vector<int32_t> ids = head;
    ids.insert(ids.end(), state_ids.begin(), state_ids.end());
    ids.insert(ids.end(), tail.begin(), tail.end());
    // Takes effect only when head and tail alone exceed the budget. It then cuts the end of the
    // tail, and mask tokens lost that way show up in the count below.
    ids.resize(std::min(ids.size(), budget));
    decision_layout & d = task.decision;
    d.embd_pos.clear();
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] == config.mark_token) {
            // p shifts the index past the media entries, giving the position in the whole prompt.
            d.embd_pos.push_back((int32_t) (p + i));
        }
    }
    if (d.embd_pos.size() != n) {
        throw std::invalid_argument("the options do not fit in the context");
    }
    d.column = (int32_t) question.type;
    task.tokens = std::move(prefix);
    if (!task.tokens.has_mtmd) {
        task.tokens = server_tokens(ids, false);
    } else {
        for (const int32_t id : ids) {
            server_tokens_push_back(task.tokens, id);
        }
    }
}

void decision_fit_masked_options(const decision_model_config & config, std::vector<int32_t> & tokens,
                                 const decision_question & question, server_task & task) {
    // t refers to tokens itself, so the new list is built in out and tokens is replaced only at
    // the end.
    const std::vector<int32_t> & t = tokens;
    const size_t n_tok = t.size();
    std::vector<size_t> marks;
    for (size_t i = 0; i < n_tok; i++) {
        if (t[i] == config.mark_token) {
            marks.push_back(i);
        }
    }
    const size_t n = question.options.size();
    if (n == 0 || marks.size() != n) {
        bad_layout();
    }
    const size_t a = marks[0];
    // Expected order: head, separator, the options each opened by a mask token, separator, further
    // text, and a separator as the last token.
    if (a <= 1 || t[a - 1] != config.sep_token || t[n_tok - 1] != config.sep_token) {
        bad_layout();
    }
    const size_t h = a - 1;
    // e becomes the first separator behind the last mask token, which is where the last option
    // ends.
    size_t e = marks[n - 1];
    while (e < n_tok && t[e] != config.sep_token) {
        e++;
    }
    if (!(e + 1 < n_tok)) {
        bad_layout();
    }
    std::vector<decision_span> spans(n);
    for (size_t i = 0; i < n; i++) {
        spans[i].begin = marks[i];
        spans[i].length = (i + 1 < n ? marks[i + 1] : e) - marks[i];
    }
    const size_t max_head = config.max_head_tokens;
    // The extra 1 is for the mask token that opens each span.
    size_t s = decision_cap_spans(spans, config.option_span_cap + 1);
    // Shrinks the options further when they would leave the head under 16 tokens. With max_head
    // 256 and ten spans of 30, 300 + 16 is too much, so the cap becomes 240 / 10 = 24 and s
    // becomes 240.
    if (max_head < s + 16) {
        s = decision_cap_spans(spans, std::max<size_t>(4, (max_head - std::min<size_t>(max_head, 16)) / n));
    }
    // In that example the head may keep 16 + 1 = 17 tokens. The floors, 8 here and 4 per span
    // above, apply however small max_head is.
    const size_t head = std::max<size_t>(8, max_head - std::min(s, max_head)) + 1;
    std::vector<int32_t> out(t.begin(), t.begin() + (std::ptrdiff_t) std::min(head, h));
    out.push_back(config.sep_token);
    decision_layout & d = task.decision;
    d.embd_pos.clear();
    for (const auto & sp : spans) {
        // Taken before the span is appended, so it is the mask token's index in the rewritten
        // list; both caps are at least 1, so that token is never cut.
        d.embd_pos.push_back((int32_t) out.size());
        out.insert(out.end(), t.begin() + (std::ptrdiff_t) sp.begin,
                   t.begin() + (std::ptrdiff_t)(sp.begin + sp.length));
    }
    // Everything from the closing separator on is copied uncut.
    out.insert(out.end(), t.begin() + (std::ptrdiff_t) e, t.end());
    d.column = (int32_t) question.type;
    tokens = std::move(out);
}
