// Results of the slots: errors, embeddings, rerank scores, decision scores, streamed pieces,
// final completions and speech audio, each built from the slot and posted to the result queue;
// and the JSON view of a slot.
#include "base/common-tokens.h"
#include "nabla.h"
#include "server-dispatch.h"
#include "base/server-log.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Built on first use and shared by every sender below that reads model outputs, so a function
// replaced through server_output_reader_current takes effect from the next result on.
server_output_reader & reader_storage() {
    static server_output_reader r = server_output_reader_default();
    return r;
}

// Used by send_final to count how many tokens a stop word takes. A missing vocabulary or an empty
// text gives an empty list without calling the tokenizer.
std::vector<tarn_token> tokenize_plain(const tarn_vocab * vocab, const std::string & text) {
    if (vocab == nullptr || text.empty()) {
        return {};
    }
    // A first guess of one cell per byte plus two: a text of 5 bytes starts with 7 cells.
    std::vector<tarn_token> out(text.size() + 2);
    int32_t n =
        tarn_tokenize(vocab, text.c_str(), (int32_t) text.size(), out.data(), (int32_t) out.size(), false, false);
    // A negative count is taken as the needed size with its sign flipped: -9 grows the buffer to 9
    // cells and the same call is made again.
    if (n < 0) {
        out.resize((size_t) -n);
        n = tarn_tokenize(vocab, text.c_str(), (int32_t) text.size(), out.data(), (int32_t) out.size(), false, false);
    }
    // Cuts the buffer down to the tokens really written. If the second call fails too, the count
    // is clamped to 0 and the list comes back empty instead of being resized to a huge size.
    out.resize((size_t) std::max(n, 0));
    return out;
}

// The senders need a slot that still holds its task, so a result has to be sent before the slot
// lets go of it; an empty slot aborts. The reference is valid only as long as slot.task keeps the
// same object.
const server_task & task_of(const server_slot & slot) {
    if (!slot.task) {
        NABLA_ABORT("slot.task");
    }
    return *slot.task;
}

}   // namespace

// Binds each function to the real library call. The senders go through these members instead of
// calling the library, so outputs can be supplied without a real context by replacing them.
server_output_reader server_output_reader_default() {
    server_output_reader r;
    r.embeddings_ith = [](tarn_context * c, int32_t i) { return (const float *) tarn_get_embeddings_ith(c, i); };
    r.embeddings_seq = [](tarn_context * c, int32_t s) { return (const float *) tarn_get_embeddings_seq(c, s); };
    r.logits_ith = [](tarn_context * c, int32_t i) { return (const float *) tarn_get_logits_ith(c, i); };
    r.pooling_type = [](tarn_context * c) { return tarn_pooling_type(c); };
    r.n_embd_out = [](const tarn_model * m) { return (int32_t) tarn_model_n_embd_out(m); };
    r.n_vocab = [](const tarn_model * m) { return tarn_vocab_n_tokens(tarn_model_get_vocab(m)); };
    return r;
}

server_output_reader & server_output_reader_current() { return reader_storage(); }

// The result queue drops the error when nobody awaits id_task any more, but the log line is
// written in any case. The two counts are passed on in the result.
void send_error(server_context & ctx, int32_t id_task, const std::string & message, error_type type,
                int32_t n_prompt_tokens, int32_t n_ctx) {
    SRV_ERR("task id = %d, error: %s\n", id_task, message.c_str());
    // A context overflow has to report both sizes, so this kind needs a positive prompt length and
    // a positive context size; the other kinds may pass zeros.
    if (type == ERROR_TYPE_EXCEED_CONTEXT_SIZE && !(n_ctx > 0 && n_prompt_tokens > 0)) {
        NABLA_ABORT("n_ctx > 0 && n_prompt_tokens > 0");
    }
    auto res = std::make_unique<server_task_result_error>();
    res->id = id_task;
    res->error_type = type;
    res->message = message;
    res->n_prompt_tokens = n_prompt_tokens;
    res->n_ctx = n_ctx;
    ctx.result_queue.send(std::move(res));
}

// For errors raised without a slot. It passes 0 for both counts, so ERROR_TYPE_EXCEED_CONTEXT_SIZE
// must not be sent through it: the check in the full form would abort.
void send_error(server_context & ctx, const server_task & task, const std::string & message, error_type type) {
    send_error(ctx, task.id, message, type, 0, 0);
}

// Takes the prompt length from the task and the context size from the slot, which is what a
// context overflow error has to carry.
void send_error_for_slot(server_context & ctx, const server_slot & slot, const std::string & message, error_type type) {
    const server_task & task = task_of(slot);
    send_error(ctx, task.id, message, type, (int32_t) server_tokens_size(task.tokens), slot.n_ctx);
}

// With pooling the result holds one vector for the whole sequence; without it, one vector per
// output entry of this slot, in batch order. The view must be the batch just decoded, because the
// position of an entry in it is the index used to read its row.
void send_embedding(server_context & ctx, const server_slot & slot, const server_batch & view) {
    const server_output_reader & rd = reader_storage();
    const server_task & task = task_of(slot);
    auto res = std::make_unique<server_task_result_embd>();
    res->id = task.id;
    res->index = task.index;
    res->n_tokens = (int32_t) server_tokens_size(task.tokens);
    res->res_type = task.params.res_type;

    const int32_t n_embd = rd.n_embd_out(ctx.model);
    // Pooling type 0 means that no pooling is done, so rows are read per token; any other type is
    // read per sequence.
    const bool pooled = rd.pooling_type(ctx.ctx) != 0;
    for (size_t i = 0; i < view.entries.size(); i++) {
        const server_batch_entry & e = view.entries[i];
        // A batch can mix entries of several slots, and only those flagged for output have a row
        // to read.
        if (!e.output || e.seq_id != slot.id) {
            continue;
        }
        const float * row = pooled ? rd.embeddings_seq(ctx.ctx, e.seq_id) : rd.embeddings_ith(ctx.ctx, (int32_t) i);
        // Starts as zeros and stays so when the row can't be read: the failure is logged, and the
        // result still goes out with a vector of the expected length.
        std::vector<float> v((size_t) n_embd, 0.0f);
        if (row == nullptr) {
            SRV_ERR("failed to get embeddings, token = %d, seq_id = %d\n", e.token, e.seq_id);
        } else {
            v.assign(row, row + n_embd);
        }
        if (pooled) {
            // Only pooled vectors are normalised, in place and by the mode the request chose;
            // per-token rows are sent as the model gave them.
            if (row != nullptr) {
                common_embedding_normalize(v.data(), v.data(), n_embd, task.params.embd_normalize);
            }
            // Further output entries of the slot would read the same sequence row again, so the
            // first one ends the loop.
            res->embedding.push_back(std::move(v));
            break;
        }
        res->embedding.push_back(std::move(v));
    }
    SRV_DBG("%s", "sending embeddings\n");
    ctx.result_queue.send(std::move(res));
}

// Sends a single score, the first value of the row. The sequence's pooled row is preferred, with
// the entry's own row as the fallback. The loop doesn't stop at the first match, so the last
// output entry of the slot decides: with fallback rows starting 0.2 and then 0.7, the score is
// 0.7.
void send_rerank(server_context & ctx, const server_slot & slot, const server_batch & view) {
    const server_output_reader & rd = reader_storage();
    const server_task & task = task_of(slot);
    auto res = std::make_unique<server_task_result_rerank>();
    res->id = task.id;
    res->index = task.index;
    res->n_tokens = (int32_t) server_tokens_size(task.tokens);
    // The score that remains when the slot has no output entry in this batch or its last one can't
    // be read; it ranks the document far below ordinary scores.
    res->score = -1e6f;
    for (size_t i = 0; i < view.entries.size(); i++) {
        const server_batch_entry & e = view.entries[i];
        if (!e.output || e.seq_id != slot.id) {
            continue;
        }
        const float * row = rd.embeddings_seq(ctx.ctx, slot.id);
        if (row == nullptr) {
            row = rd.embeddings_ith(ctx.ctx, (int32_t) i);
        }
        if (row == nullptr) {
            SRV_ERR("failed to get embeddings, token = %d, seq_id = %d\n", e.token, e.seq_id);
            res->score = -1e6f;
            continue;
        }
        res->score = row[0];
    }
    SRV_DBG("sending rerank result, res.score = %f\n", (double) res->score);
    ctx.result_queue.send(std::move(res));
}

// Scores come from one of three sources, chosen by the layout: the sequence row as class scores,
// logits of label tokens, or values computed from output rows. Each failure path sends an error
// and returns, so the scores gathered so far are dropped and the task gets one result, not two.
// i_out is the batch index of the last prompt token and is used only for labels.
void send_decision(server_context & ctx, const server_slot & slot, const server_batch & view, int32_t i_out) {
    const server_output_reader & rd = reader_storage();
    const server_task & task = task_of(slot);
    const decision_layout & d = task.decision;
    const int32_t n_prompt = (int32_t) server_tokens_size(task.tokens);
    auto res = std::make_unique<server_task_result_decision>();
    res->id = task.id;
    res->index = task.index;
    res->n_tokens = n_prompt;

    // The whole output row of the sequence is the answer, one score per output dimension.
    if (d.class_scores) {
        const float * row = rd.embeddings_seq(ctx.ctx, slot.id);
        if (row == nullptr) {
            send_error_for_slot(ctx, slot, "failed to get the class scores", ERROR_TYPE_SERVER);
            return;
        }
        const int32_t n = rd.n_embd_out(ctx.model);
        res->scores.assign(row, row + n);
    } else if (!d.labels.empty()) {
        // Without label_sizes each label is an output of its own. With them, labels is a flat list
        // cut into groups: sizes 2 and 1 over three labels give two outputs, the first covering
        // labels 0 and 1, the second label 2.
        const size_t n_out = d.label_sizes.empty() ? d.labels.size() : d.label_sizes.size();
        if (!(d.label_pos.empty() || d.label_pos.size() == n_out)) {
            NABLA_ABORT("decision.label_pos.empty() || decision.label_pos.size() == n_out");
        }
        const int32_t n_vocab = rd.n_vocab(ctx.model);
        size_t i = 0;
        for (size_t j = 0; j < n_out; j++) {
            // Turns a prompt position into a batch index by counting back from the last prompt
            // token. With 10 prompt tokens and i_out 25, position 9 maps to 25 and position 7 to
            // 23. This relies on the prompt tokens lying side by side in the batch. Without
            // positions, all outputs read the logits at i_out.
            const int32_t idx = d.label_pos.empty() ? i_out : d.label_pos[j] + i_out - n_prompt + 1;
            const float * logits = rd.logits_ith(ctx.ctx, idx);
            if (logits == nullptr) {
                send_error_for_slot(ctx, slot, "failed to get logits", ERROR_TYPE_SERVER);
                return;
            }
            const size_t n = d.label_sizes.empty() ? 1 : (size_t) d.label_sizes[j];
            // Checked before the labels are read: a group has to be non-empty and must end inside
            // the flat list. A negative size is caught by the first test, before its converted
            // value could matter.
            if (!(d.label_sizes.empty() || d.label_sizes[j] > 0) || !(i + n <= d.labels.size())) {
                NABLA_ABORT("n > 0 && i + n <= decision.labels.size()");
            }
            // A group scores as its best label. Starting at minus infinity lets the first logit
            // replace it even when all logits are negative.
            float best = -std::numeric_limits<float>::infinity();
            for (size_t k = i; k < i + n; k++) {
                // The label is used directly as an index into the logits row, so an id outside the
                // vocabulary would read past its end.
                if (!(d.labels[k] >= 0 && d.labels[k] < n_vocab)) {
                    NABLA_ABORT("decision.labels[j] >= 0 && decision.labels[j] < n_vocab");
                }
                best = std::max(best, logits[d.labels[k]]);
            }
            res->scores.push_back(best);
            i += n;
        }
    } else {
        // Batch indices of this slot's output entries, in batch order; the offsets below count
        // within this list, not within the batch.
        std::vector<int32_t> rows;
        for (size_t i = 0; i < view.entries.size(); i++) {
            if (view.entries[i].output && view.entries[i].seq_id == slot.id) {
                rows.push_back((int32_t) i);
            }
        }
        // Prompt position of the first output row, taking the outputs to be the last tokens of the
        // prompt. With 12 prompt tokens and 8 rows, base is 4, so position 6 is row 2, while
        // position 3 gives offset -1 and has no row.
        const int32_t base = n_prompt - (int32_t) rows.size();
        // Gives null for a position outside this batch, which the callers turn into an error for
        // the request.
        auto row_at = [&](int32_t off) -> const float * {
            if (off < 0 || off >= (int32_t) rows.size()) {
                return nullptr;
            }
            return rd.embeddings_ith(ctx.ctx, rows[(size_t) off]);
        };
        // The leading rows each give their first value as a score. The loop also ends with the
        // rows at hand, so fewer outputs than n_rows give fewer scores.
        for (int32_t r = 0; r < d.n_rows && r < (int32_t) rows.size(); r++) {
            const float * row = row_at(r);
            if (row == nullptr) {
                send_error_for_slot(ctx, slot, "failed to get embeddings", ERROR_TYPE_SERVER);
                return;
            }
            res->scores.push_back(row[0]);
        }
        const int32_t n_embd_out = rd.n_embd_out(ctx.model);
        // A negative anchor means that the layout has none. One that lies outside the batch also
        // gives null, so the loop below tests d.anchor as well to tell the two apart.
        const float * anchor = d.anchor >= 0 ? row_at(d.anchor - base) : nullptr;
        // Tested whether or not the column is read later, so a layout that uses an anchor needs a
        // valid column too.
        if (!(d.column >= 0 && d.column < n_embd_out)) {
            NABLA_ABORT("decision.column >= 0 && decision.column < n_embd_out");
        }
        // With an anchor, a row is treated as two halves: the anchor gives the first half and each
        // scored position the second.
        const int32_t h = n_embd_out / 2;
        for (const int32_t p : d.embd_pos) {
            const float * row = row_at(p - base);
            if (row == nullptr || (d.anchor >= 0 && anchor == nullptr)) {
                send_error_for_slot(ctx, slot,
                                    "failed to get embeddings, the question and its options must fit in one batch",
                                    ERROR_TYPE_SERVER);
                return;
            }
            if (d.anchor < 0) {
                res->scores.push_back(row[d.column]);
            } else {
                // A dot product scaled by the square root of its length: with 8 output dimensions,
                // h is 4 and the sum is divided by 2.
                float dot = 0.0f;
                for (int32_t k = 0; k < h; k++) {
                    dot += anchor[k] * row[h + k];
                }
                res->scores.push_back(dot / std::sqrt((float) h));
            }
        }
    }
    SRV_DBG("%s", "sending decision result\n");
    ctx.result_queue.send(std::move(res));
}

// Ends a completion. The slot is not const because its unsent token ids are moved out and its text
// may be kept for the slot view.
void send_final(server_context & ctx, server_slot & slot) {
    const server_task & task = task_of(slot);
    auto res = std::make_unique<server_task_result_cmpl_final>();
    res->id = task.id;
    res->id_slot = slot.id;
    res->index = task.index;
    // Kept so that slot_to_json can still show the last text once the slot's generated text is
    // empty.
    if (ctx.slots_debug != 0) {
        slot.generated_text_last = slot.generated.text;
    }
    // A streaming client already got the text through send_partial, so only a request without
    // streaming receives all of it here.
    if (!task.params.stream) {
        res->content = slot.generated;
        res->tokens = slot.generated_token_ids;
    } else {
        // a generation that stopped inside a character: its last tokens had no event of their own
        res->tokens.swap(slot.unsent_token_ids);
    }
    res->stream = task.params.stream;
    res->include_usage = task.params.include_usage;
    res->timings = slot.t;
    // Turned back into text from the task's tokens; without a context the prompt stays empty.
    res->prompt = ctx.ctx != nullptr ? server_tokens_detokenize(task.tokens, ctx.ctx, true) : std::string();
    res->response_fields = task.params.response_fields;
    res->truncated = slot.truncated;
    res->n_decoded = (int32_t) slot.t.predicted_n;
    res->n_prompt_tokens = (int32_t) server_tokens_size(task.tokens);
    res->n_prompt_tokens_cache = (int32_t) slot.t.cache_n;
    res->n_tokens_cached = (int32_t) server_tokens_size(slot.prompt.tokens);
    res->has_new_line = slot.has_new_line;
    res->stopping_word = slot.stopping_word;
    res->stop_type = slot.stop_type;
    res->post_sampling_probs = task.params.post_sampling_probs;
    res->verbose = task.params.verbose;
    res->res_type = task.params.res_type;
    res->model = task.params.model;
    res->completion_id = task.params.completion_id;
    res->generation_settings = task.params;

    if (task.params.sampling.n_probs > 0) {
        const auto & all = slot.generated_token_probs;
        size_t n_keep = all.size();
        // The stop word's tokens at the end lose their probabilities. Their number comes from
        // tokenising the word on its own: with 10 entries and a word of 2 tokens, 8 are kept. The
        // minimum keeps the unsigned subtraction from wrapping when the word has more tokens than
        // there are entries.
        if (!task.params.stream && slot.stop_type == STOP_TYPE_WORD) {
            const size_t n_stop = tokenize_plain(ctx.vocab, slot.stopping_word).size();
            n_keep = all.size() - std::min(all.size(), n_stop);
        }
        res->probs_output.assign(all.begin(), all.begin() + (std::ptrdiff_t) n_keep);
    }
    ctx.result_queue.send(std::move(res));
}

// Sends a prompt progress report, an event without output, or a piece of text. is_empty wins over
// the text, and neither of the first two touches the unsent token ids, which wait for the next
// piece.
void send_partial(server_context & ctx, server_slot & slot, const token_output & tkn, bool is_progress, bool is_empty) {
    const server_task & task = task_of(slot);
    auto res = std::make_unique<server_task_result_cmpl_partial>();
    res->id = task.id;
    res->index = task.index;
    if (is_progress) {
        res->is_progress = true;
        res->progress.total = (int32_t) server_tokens_size(task.tokens);
        res->progress.cache = (int32_t) slot.t.cache_n;
        res->progress.processed = (int32_t) server_tokens_size(slot.prompt.tokens);
        // t_start is in microseconds and the report in milliseconds; 0 stands for a start time not
        // set yet.
        res->progress.time_ms = slot.t.t_start > 0 ? (nabla_time_us() - slot.t.t_start) / 1000 : 0;
    }
    if (is_empty) {
        res->no_output = true;
    } else if (!is_progress) {
        // The piece is the end of the text counted as sent, so n_sent_text has to include it
        // before this call. With 12 bytes sent and a piece of 5, bytes 7 to 12 go out. Both
        // minimums keep the range inside the text, so a piece longer than what was sent starts at
        // 0.
        const size_t len = tkn.text.size();
        const size_t end = std::min(slot.n_sent_text, slot.generated.text.size());
        const size_t start = end - std::min(len, end);
        res->content.text = slot.generated.text.substr(start, end - start);
        // Cut with the same byte offsets as the text, so generated.tokens must hold one entry per
        // byte of it.
        res->content.tokens.assign(slot.generated.tokens.begin() + (std::ptrdiff_t) start,
                                   slot.generated.tokens.begin() + (std::ptrdiff_t) end);
        // the tokens of a character that took several are all sent with the one that completed it
        res->tokens.swap(slot.unsent_token_ids);
        // Added after the swap to keep generation order: waiting ids 7 and 8 followed by token 9
        // are sent as 7, 8, 9.
        res->tokens.push_back(tkn.tok);
    }
    res->n_decoded = (int32_t) slot.t.predicted_n;
    res->n_prompt_tokens = (int32_t) server_tokens_size(task.tokens);
    res->n_prompt_tokens_cache = (int32_t) slot.t.cache_n;
    res->post_sampling_probs = task.params.post_sampling_probs;
    res->verbose = task.params.verbose;
    res->res_type = task.params.res_type;
    res->model = task.params.model;
    res->completion_id = task.params.completion_id;
    if (task.params.sampling.n_probs > 0) {
        res->prob_output = tkn;
    }
    // Timings go with the last piece, or with every event when the request asked for them per
    // token.
    if (!slot.has_next_token || task.params.timings_per_token) {
        res->timings = slot.t;
    }
    ctx.result_queue.send(std::move(res));
}

// Marks the end of an item inside a running task: a partial result with no output, so the reader
// can go on waiting for more results with the same id.
void send_item_end(server_context & ctx, server_slot & slot) {
    const server_task & task = task_of(slot);
    auto res = std::make_unique<server_task_result_cmpl_partial>();
    res->id = task.id;
    res->id_slot = slot.id;
    res->index = task.index;
    res->no_output = true;
    res->item_end = true;
    res->n_decoded = (int32_t) slot.t.predicted_n;
    res->res_type = task.params.res_type;
    res->model = task.params.model;
    res->completion_id = task.params.completion_id;
    ctx.result_queue.send(std::move(res));
}

// The bytes are copied into the result, so the caller may reuse its buffer at once. Null or
// zero-length audio is allowed and leaves the audio empty, which lets a call carry nothing but the
// final flag.
void send_tts(server_context & ctx, const server_slot & slot, int32_t sample_rate, const uint8_t * audio, size_t n,
              bool final) {
    const server_task & task = task_of(slot);
    auto res = std::make_unique<server_task_result_tts>();
    res->id = task.id;
    res->index = task.index;
    res->sample_rate = sample_rate;
    if (audio != nullptr && n > 0) {
        res->audio.assign(reinterpret_cast<const char *>(audio), n);
    }
    res->final = final;
    ctx.result_queue.send(std::move(res));
}

// The prompt and the generated text are left out when only_metrics is set, and the flag is passed
// on to the parameters' own JSON.
common_json slot_to_json(const server_context & ctx, const server_slot & slot, bool only_metrics) {
    common_json j = common_json::object();
    j["id"] = slot.id;
    j["n_ctx"] = slot.n_ctx;
    j["speculative"] = slot.can_speculate();
    j["is_processing"] = slot.is_processing();
    // An idle slot shows its previous task; one that has neither leaves out the task fields
    // altogether.
    const server_task * task = slot.task ? slot.task.get() : slot.task_prev.get();
    if (task != nullptr) {
        j["id_task"] = task->id;
        // Counts the tokens the slot holds at this moment, not those of the task's prompt.
        j["n_prompt_tokens"] = (uint64_t) server_tokens_size(slot.prompt.tokens);
        j["n_prompt_tokens_processed"] = slot.t.prompt_n;
        j["n_prompt_tokens_cache"] = slot.t.cache_n;
        j["params"] = task->params.to_json(only_metrics);
        // A limit of -1 means no limit and is passed on as it is; otherwise a limit of 128 with 40
        // tokens generated leaves 88.
        const int64_t n_remain = slot.n_predict == -1 ? -1 : (int64_t) slot.n_predict - slot.t.predicted_n;
        j["next_token"] = common_json::array({common_json{{"has_next_token", slot.has_next_token},
                                                          {"has_new_line", slot.has_new_line},
                                                          {"n_remain", n_remain},
                                                          {"n_decoded", slot.t.predicted_n}}});
    }
    if (!only_metrics) {
        j["prompt"] = task != nullptr && ctx.ctx != nullptr ? server_tokens_detokenize(task->tokens, ctx.ctx, true)
                                                            : std::string();
        // The fallback text is stored by send_final only when slots_debug is on.
        j["generated"] = slot.generated.text.empty() ? slot.generated_text_last : slot.generated.text;
    }
    return j;
}
