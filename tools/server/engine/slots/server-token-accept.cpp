// Every accepted token of a generating slot: which part of the generated text may be released
// now, the stop conditions (stop strings, budget, context, indentation, time, end of generation),
// the token probabilities reported with it, and the timing lines of a slot's task.
#include "chat/chat-request.h"
#include "base/common-tokens.h"
#include "nabla.h"
#include "sampling/sampling.h"
#include "base/server-log.h"
#include "server-update-slots.h"
#include "speculative/speculative.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// The earliest complete stop string in the unsent tail s; only where the new piece can have
// completed it. On a tie the earlier stop string wins.
bool find_full_stop(const std::vector<std::string> & stops, const std::string & s, size_t n_piece, size_t & start,
                    const std::string *& word) {
    bool found = false;
    for (const std::string & w : stops) {
        if (w.empty() || w.size() > s.size()) {
            continue;
        }
        // A stop string that the new piece completes must end inside that piece, so older text is
        // searched only as far back as the string's own length. With a 20-byte tail, a 3-byte
        // piece and a 4-byte stop string, the search starts at byte 13.
        const size_t from = s.size() > n_piece + w.size() ? s.size() - n_piece - w.size() : 0;
        const size_t p = s.find(w, from);
        if (p != std::string::npos && (!found || p < start)) {
            found = true;
            start = p;
            word = &w;
        }
    }
    return found;
}

// Whether the tail s ends with the beginning of some stop string (which a later token may finish).
bool ends_with_stop_start(const std::vector<std::string> & stops, const std::string & s) {
    for (const std::string & w : stops) {
        if (w.empty()) {
            continue;
        }
        // Tries the longest overlap first and shortens it. For the stop string "</end>" and the
        // tail "foo</e", k runs 6, 5, 4 and matches at 3. An empty tail starts at k = 0 and skips
        // the loop, and the test k >= 1 ends it before the unsigned counter can wrap.
        for (size_t k = std::min(w.size(), s.size()); k >= 1; k--) {
            if (s.compare(s.size() - k, k, w, 0, k) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Without a vocabulary no token counts as end of generation.
bool is_eog(const server_context & ctx, int32_t tok) {
    return ctx.vocab != nullptr && tarn_vocab_is_eog(ctx.vocab, tok);
}

// Microsecond timestamps to milliseconds; 0 while t_prompt_last is unset.
double prompt_ms(const server_timings & t) { return t.t_prompt_last > 0 ? (t.t_prompt_last - t.t_start) / 1e3 : 0.0; }

// Measured from t_prompt_last, so the prompt's time is not counted. The floor of 1 µs keeps a
// first token stamped at the same instant from giving zero, which print_timings would show as a
// rate of 0.
double gen_ms(const server_timings & t) {
    return t.t_gen_last > 0 ? (double) std::max<int64_t>(1, t.t_gen_last - t.t_prompt_last) / 1e3 : 0.0;
}

}   // namespace

// Appends one token to the slot's text, settles how much unsent text may leave, then tests the
// stop conditions. The slot must hold a task. out.text comes in as the token's piece and, once the
// character is complete, goes out as the released text, which is empty while held back. Several
// tests overwrite stop_type, so their order decides what is reported: end of generation comes last
// and wins over a stop string or a limit matched by the same token.
bool process_token(server_context & ctx, token_output & out, server_slot & slot) {
    const server_task & task = *slot.task;
    const server_task_params & params = task.params;
    const std::string piece = out.text;

    slot.sampled = out.tok;
    if (slot.generated.text.empty()) {
        // a new task: the line position of the slot's previous task must not carry over
        slot.last_nl_pos = 0;
    }
    common_token_text_append(slot.generated, piece, out.tok);
    if (params.return_tokens) {
        slot.generated_token_ids.push_back(out.tok);
    }
    // Set before the tests below, which can only clear it.
    slot.has_next_token = true;

    // an unfinished UTF-8 character is neither released nor kept nor sent until it completes
    const bool incomplete = utf8_complete_prefix_len(slot.generated.text) < slot.generated.text.size();
    if (incomplete && params.stream) {
        // its id goes with the event of the token that completes the character
        slot.unsent_token_ids.push_back(out.tok);
    }
    if (!incomplete) {
        // A truncation can leave the text shorter than the count of bytes already released;
        // without the clamp, substr would throw.
        const size_t pos = std::min(slot.n_sent_text, slot.generated.text.size());
        // The tail also contains text held back on earlier tokens, so a stop string spread over
        // several tokens is matched as a whole.
        const std::string tail = slot.generated.text.substr(pos);
        size_t release_pos = pos;
        bool hold = false;

        size_t start = 0;
        const std::string * word = nullptr;
        if (find_full_stop(params.stop, tail, piece.size(), start, word)) {
            slot.stop_type = STOP_TYPE_WORD;
            slot.stopping_word = *word;
            slot.has_next_token = false;
            // Cuts off the stop string and whatever follows it, while the text before it still
            // goes out. With 10 bytes sent, the tail "ok</s>!" and the stop string "</s>", the
            // text is cut to 12 bytes and "ok" is released.
            slot.generated.truncate(pos + start);
            release_pos = std::min(slot.generated.text.size(), slot.n_sent_text);
        } else if (!is_eog(ctx, out.tok) && ends_with_stop_start(params.stop, tail)) {
            // An end-of-generation token never holds text back, since no later token could finish
            // the stop string.
            hold = true;
        }

        if (hold) {
            // The whole tail waits, not just the part resembling a stop string, and n_sent_text
            // stays put so the next token sees it again. With the stop string "END" and nothing
            // sent, "the E" is held; if "at" follows, "the Eat" is released at once.
            out.text.clear();
        } else {
            out.text = slot.generated.text.substr(release_pos);
            slot.n_sent_text += out.text.size();
        }

        // Held tokens are recorded too, with empty text, so their ids and probabilities still
        // reach the final result.
        add_token(slot, out);
        if (params.stream && ctx.slot_env.send_partial_token) {
            ctx.slot_env.send_partial_token(slot, out);
        }
    }

    // Without the context shift nothing makes room later, so the generation ends one entry short
    // of the limit: with n_ctx = 4096 it stops once 4095 entries are cached.
    if (!ctx.params_base.ctx_shift && (int32_t) server_tokens_size(slot.prompt.tokens) + 1 >= slot.n_ctx) {
        slot.truncated = true;
        slot.stop_type = STOP_TYPE_LIMIT;
        slot.has_next_token = false;
        SLT_LOG(LOG_DBG, "process_token", slot,
                "stopped due to running out of context capacity, prompt.n_tokens() = %d, task.n_tokens = %d, n_gen = "
                "%d, n_ctx = %d\n",
                (int) server_tokens_size(slot.prompt.tokens), slot.n_prompt_tokens(), (int) slot.t.predicted_n,
                slot.n_ctx);
    }

    // An n_predict of -1 means no budget. The has_next_token test keeps the stop reason of an
    // earlier match from being replaced here.
    if (slot.t.predicted_n > 0 && slot.has_next_token && slot.n_predict != -1 && slot.n_predict <= slot.t.predicted_n) {
        slot.stop_type = STOP_TYPE_LIMIT;
        slot.has_next_token = false;
        SLT_LOG(LOG_DBG, "process_token", slot, "stopped by limit, n_gen = %d, n_predict = %d\n",
                (int) slot.t.predicted_n, params.n_predict);
    }

    // has_new_line is set further down, so this block first runs on the token after the one that
    // released a line break.
    if (slot.has_new_line && params.n_indent > 0) {
        const std::string & text = slot.generated.text;
        if (slot.last_nl_pos > 0) {
            size_t p = slot.last_nl_pos;
            int32_t n_indent = 0;
            // Spaces and tabs each count as one. With params.n_indent = 4, the line "  x" measures
            // 2, so the generation ends and the text is cut just before the x.
            while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) {
                n_indent++;
                p++;
            }
            // only a line with real content is measured
            if (p < text.size() && n_indent < params.n_indent) {
                slot.stop_type = STOP_TYPE_LIMIT;
                slot.has_next_token = false;
                slot.generated.truncate(p);
                SLT_LOG(LOG_DBG, "process_token", slot, "stopped by indentation limit, n_gen = %d, n_indent = %d\n",
                        (int) slot.t.predicted_n, n_indent);
            }
        }
        // Moves on after the measurement and by at most one line break per token, so the line
        // found here is measured on a later token.
        const size_t nl = slot.generated.text.find('\n', slot.last_nl_pos);
        if (nl != std::string::npos) {
            slot.last_nl_pos = nl + 1;
        }
    }

    if (!out.text.empty() && out.text.find('\n') != std::string::npos) {
        slot.has_new_line = true;
        // The time limit is tested only when released text contains a line break, so a generation
        // that is over time still runs to the end of its line. Zero or a negative value turns the
        // limit off.
        if (params.t_max_predict_ms > 0) {
            const int64_t t_gen =
                slot.t.t_gen_last > 0 ? std::max<int64_t>(1, slot.t.t_gen_last - slot.t.t_prompt_last) : 0;
            // Whole milliseconds are compared: with a limit of 500, 500999 µs continues and 501000
            // µs stops.
            if (t_gen / 1000 > params.t_max_predict_ms) {
                slot.stop_type = STOP_TYPE_LIMIT;
                slot.has_next_token = false;
                SLT_LOG(LOG_DBG, "process_token", slot, "stopped by time limit, n_gen = %d, t_max_predict_ms = %d ms\n",
                        (int) slot.t.predicted_n, (int) params.t_max_predict_ms);
            }
        }
    }

    if (is_eog(ctx, out.tok)) {
        slot.stop_type = STOP_TYPE_EOS;
        slot.has_next_token = false;
        SLT_LOG(LOG_DBG, "process_token", slot, "%s", "stopped by EOS\n");
    }

    SLT_LOG(LOG_DBG, "process_token", slot, "n_gen = %d, n_remaining = %d, next token: %5d '%s'\n",
            (int) slot.t.predicted_n, slot.n_predict == -1 ? -1 : (int) (slot.n_predict - slot.t.predicted_n), out.tok,
            piece.c_str());
    return slot.has_next_token;
}

void add_token(server_slot & slot, const token_output & out) {
    // A record for an idle slot is dropped with a warning, as no running task would report it.
    if (!slot.is_processing()) {
        SLT_LOG(LOG_WRN, "add_token", slot, "%s", "slot is not processing\n");
        return;
    }
    slot.generated_token_probs.push_back(out);
}

// Fills out.prob for the chosen token and up to n_probs candidates, either from the sampler's list
// or from the context's output row idx. out.tok must be set before the call, and out.prob keeps
// its old value when the token is not found.
void populate_token_probs(server_context & ctx, const server_slot & slot, token_output & out, bool post_sampling,
                          bool special, int32_t idx) {
    const size_t n_probs = (size_t) std::max(slot.task ? slot.task->params.sampling.n_probs : 0, 0);
    if (post_sampling) {
        const tarn_candidate_array * cur = common_sampler_get_candidates(slot.smpl.get(), true);
        if (cur == nullptr) {
            return;
        }
        // Searches the full list, because the chosen token may lie outside the first n_probs.
        for (size_t i = 0; i < cur->size; i++) {
            if (cur->data[i].id == out.tok) {
                out.prob = cur->data[i].prob;
                break;
            }
        }
        const size_t n = std::min(n_probs, (size_t) cur->size);
        out.candidates.reserve(n);
        // Stops at the first zero probability, so fewer than n_probs candidates may be reported.
        for (size_t i = 0; i < n && cur->data[i].prob != 0.0f; i++) {
            const tarn_token id = cur->data[i].id;
            out.candidates.push_back({id, common_token_to_text(ctx.ctx, id, special), cur->data[i].prob});
        }
        return;
    }
    // every entry comes back (softmax over all), the first n_probs sorted
    const std::vector<server_token_prob> probs = get_token_probabilities(ctx.ctx, idx, n_probs);
    // With n_probs = 5 and the chosen token ranked 40th, out.prob is still set although the token
    // is not among the candidates.
    for (const server_token_prob & p : probs) {
        if (p.id == out.tok) {
            out.prob = p.prob;
            break;
        }
    }
    for (size_t i = 0; i < std::min(n_probs, probs.size()); i++) {
        out.candidates.push_back({probs[i].id, common_token_to_text(ctx.ctx, probs[i].id, special), probs[i].prob});
    }
}

void print_timings(server_context & ctx, const server_slot & slot) {
    const server_timings & t = slot.t;
    const double t_prompt = prompt_ms(t);
    const double t_prompt_per_token = t.prompt_n > 0 ? t_prompt / (double) t.prompt_n : 0.0;
    const double prompt_per_second = t_prompt > 0 ? 1e3 / t_prompt * (double) t.prompt_n : 0.0;

    const double t_gen = gen_ms(t);
    // N tokens span N - 1 steps, because the clock starts at t_prompt_last. For example, 101
    // tokens in 2000 ms are 100 steps: 20 ms per token and 50 tokens per second.
    const int64_t n_steps = t.predicted_n > 0 ? t.predicted_n - 1 : 0;
    const double t_gen_per_token = t.predicted_n >= 2 ? t_gen / (double) n_steps : 0.0;
    const double gen_per_second = t_gen > 0 ? 1e3 / t_gen * (double) n_steps : 0.0;

    SLT_LOG(LOG_INF, "print_timings", slot,
            "prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", t_prompt,
            (int) t.prompt_n, t_prompt_per_token, prompt_per_second);
    SLT_LOG(LOG_INF, "print_timings", slot,
            "       eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", t_gen,
            (int) t.predicted_n, t_gen_per_token, gen_per_second);
    SLT_LOG(LOG_INF, "print_timings", slot, "      total time = %10.2f ms / %5d tokens\n", t_prompt + t_gen,
            (int) (t.predicted_n + (int64_t) t.prompt_n));
    const tarn_perf_context_data perf = tarn_perf_context(ctx.ctx);
    SLT_LOG(LOG_INF, "print_timings", slot, "   graphs reused = %10d\n", perf.n_reused);
    SLT_LOG(LOG_INF, "print_timings", slot, "  graph reallocs = %10d    / %5d        (same size) / (changed size)\n",
            perf.n_realloc_same, perf.n_realloc_diff);

    if (t.draft_n > 0) {
        const float ratio = (float) t.draft_n_accepted / (float) t.draft_n;
        // Each check yields one token of its own besides the accepted draft tokens, hence the + 1:
        // 30 accepted over 10 checks give a mean length of 4.
        const double mean_len =
            t.n_spec_checks == 0 ? 1.0 : (double) t.draft_n_accepted / (double) t.n_spec_checks + 1.0;
        SLT_LOG(LOG_INF, "print_timings", slot,
                "draft acceptance = %0.5f (%5d accepted / %5d generated), mean len = %5.2f\n", (double) ratio,
                (int) t.draft_n_accepted, (int) t.draft_n, mean_len);
        std::string per_pos;
        if (t.n_spec_checks > 0) {
            // Each count is divided by the number of checks: counts of 8 and 5 over 10 checks
            // print as "0.800, 0.500".
            for (size_t i = 0; i < slot.spec_accept_counts.size(); i++) {
                char buf[32];
                snprintf(buf, sizeof(buf), "%s%.3f", i == 0 ? "" : ", ",
                         (double) slot.spec_accept_counts[i] / (double) t.n_spec_checks);
                per_pos += buf;
            }
        }
        SLT_LOG(LOG_TRC, "print_timings", slot, "     acc per pos = (%s)\n", per_pos.c_str());
    }

    // The drafter belongs to the context, so these statistics are not limited to this slot.
    if (ctx.spec) {
        common_speculative_print_stats(ctx.spec.get());
    }
}

// Progress line of a running generation. It is called for each token that lets the generation go
// on, and returns early until there are 100 tokens and 3 seconds have passed since the last
// report.
void print_timings_tg(server_slot & slot) {
    const int64_t now = nabla_time_us();
    if (slot.t.predicted_n < 100 || now - slot.t_last_report < 3000000) {
        return;
    }
    const double t_gen = gen_ms(slot.t);
    const double tg = t_gen > 0 ? 1e3 / t_gen * (double) (slot.t.predicted_n - 1) : 0.0;
    // Rate since the last report, whereas tg covers the whole generation: 120 new tokens in
    // 3000000 µs give 40 t/s.
    const double tg_3s = 1e6 / (double) std::max<int64_t>(now - slot.t_last_report, 1) *
                         (double) (slot.t.predicted_n - slot.n_last_report);
    slot.t_last_report = now;
    slot.n_last_report = slot.t.predicted_n;
    SLT_LOG(LOG_INF, "print_timings_tg", slot, "n_gen = %6d, tg = %6.2f t/s, tg_3s = %6.2f t/s\n",
            (int) slot.t.predicted_n, tg, tg_3s);
}

// Installs the acceptance and probability callbacks. They keep a raw pointer to ctx, so it must
// stay at the same address for as long as they can be called.
void server_token_accept_bind(server_context & ctx) {
    server_context * c = &ctx;
    ctx.slot_env.add_token = [c](server_slot & slot, const token_output & in) {
        // process_token rewrites the text, so it works on a copy and the caller's record stays
        // unchanged.
        token_output out = in;
        const bool go = process_token(*c, out, slot);
        if (go) {
            print_timings_tg(slot);
        } else {
            print_timings(*c, slot);
        }
        return go;
    };
    ctx.slot_env.populate_probs = [c](server_slot & slot, token_output & out, int32_t idx, bool post_sampling) {
        // Decided by the chosen token alone, then applied to the text of all its reported
        // candidates.
        const bool special =
            c->params_base.special || (slot.task && slot.task->params.sampling.preserved_tokens.count(out.tok) > 0);
        populate_token_probs(*c, slot, out, post_sampling, special, idx);
    };
}
