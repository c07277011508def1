// The turn-based realtime slot: queued conversation input decoded at consecutive positions,
// streamed audio encoded and decoded as it arrives, and replies generated one token per pass.
#include "server-realtime-slot.h"

#include "base/common-tokens.h"
#include "base/server-log.h"
#include "chat/chat-request.h"
#include "engine/tasks/server-dispatch.h"
#include "engine/tasks/server-task.h"

#include "nabla.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace {

// Embedding output for the speech pipeline's decoding only: with it on the context makes every
// input entry an output, which the conversation's long inputs would not fit.
class embeddings_on {
public:
    // The destructor switches the output off on every way out of the scope, early returns
    // included. It sets false and does not restore an earlier value, so scopes must not be nested.
    explicit embeddings_on(tarn_context * ctx) : ctx_(ctx) { tarn_set_embeddings(ctx_, true); }
    ~embeddings_on() { tarn_set_embeddings(ctx_, false); }
    embeddings_on(const embeddings_on &) = delete;
    embeddings_on & operator=(const embeddings_on &) = delete;

private:
    tarn_context * ctx_;
};

// Built on first use and handed out by reference, so a field assigned through
// server_realtime_slot_services_current is seen by the next stream that is opened.
server_realtime_slot_services & slot_services_storage() {
    static server_realtime_slot_services s = server_realtime_slot_services_default();
    return s;
}

}   // namespace

server_realtime_slot_services server_realtime_slot_services_default() {
    server_realtime_slot_services s;
    // the multimodal library offers no streaming encoder to this server yet
    s.open_audio_stream = [](mtmd_context *) { return std::unique_ptr<server_audio_stream>(); };
    return s;
}

server_realtime_slot_services & server_realtime_slot_services_current() { return slot_services_storage(); }

// The result queue is kept by reference and the contexts as plain pointers, so they must outlive
// the slot. The speech pipeline may come back null; turn-based replies are then text sampled
// directly from the model.
server_realtime_slot::server_realtime_slot(tarn_context * ctx, mtmd_context * mctx, int32_t seq, int32_t n_ctx,
                                           const common_sampling_params & sampling, server_response & results,
                                           int32_t task_id, uint64_t task_index, bool duplex) :
    ctx_(ctx),
    model_(tarn_get_model(ctx)), vocab_(tarn_model_get_vocab(tarn_get_model(ctx))), mctx_(mctx), seq_(seq),
    n_ctx_(n_ctx), session_sampling_(sampling), results_(results), task_id_(task_id), task_index_(task_index),
    batch_(std::make_unique<common_batch>(ctx)), speech_(server_speech_services_current().open_pipeline(ctx, mctx)),
    duplex_(duplex) {}

server_realtime_slot::~server_realtime_slot() = default;

void server_realtime_slot::push_control(server_realtime_control && msg) { queue_.push_back(std::move(msg)); }

// Turn-based mode only raises a flag, which generate() reads after its current token. Copying
// responding_ means a cancel with no reply running leaves the flag false and cannot end a later
// reply.
void server_realtime_slot::cancel() {
    if (duplex_) {
        // seen in order with the audio queued before it
        server_realtime_control msg;
        msg.kind = CONTROL_CANCEL;
        queue_.push_back(std::move(msg));
        return;
    }
    cancelled_ = responding_;
}

bool server_realtime_slot::is_idle() const {
    if (!queue_.empty()) {
        return false;
    }
    // A turn-based reply has work in every pass until it ends. A duplex reply stays open between
    // audio chunks, so it counts as idle once the stream has no frame ready.
    return duplex_ ? !responding_ || !audio_pending_ : !responding_;
}

// Returns false so that callers can record the error and leave in one statement.
bool server_realtime_slot::fail(const std::string & message, error_type type) {
    error_message_ = message;
    error_kind_ = type;
    return false;
}

// A running turn-based reply takes the whole pass and queued input waits, which keeps later input
// from landing between the reply's positions. Otherwise the queue is worked off in order until it
// is empty or a response request starts a reply.
bool server_realtime_slot::update() {
    if (duplex_) {
        return duplex_update();
    }
    if (responding_) {
        return generate();
    }
    while (!queue_.empty() && !responding_) {
        server_realtime_control msg = std::move(queue_.front());
        queue_.pop_front();
        switch (msg.kind) {
            case CONTROL_AUDIO_APPEND:
                // The stream is opened by the first audio chunk and dropped after a flush or
                // commit, so the next utterance begins with a new one.
                if (!stream_) {
                    stream_ = slot_services_storage().open_audio_stream(mctx_);
                    if (!stream_) {
                        return fail("failed to initialize the audio stream", ERROR_TYPE_SERVER);
                    }
                }
                stream_->add_samples(msg.samples);
                if (!drain_audio()) {
                    return false;
                }
                break;
            case CONTROL_AUDIO_FLUSH:
            case CONTROL_AUDIO_COMMIT:
                if (stream_) {
                    stream_->flush(true);
                    // The result is held back so that the stream is dropped even when decoding its
                    // last rows failed.
                    const bool ok = drain_audio();
                    stream_.reset();
                    if (!ok) {
                        return false;
                    }
                }
                break;
            case CONTROL_TEXT: {
                const std::vector<tarn_token> tokens = common_text_to_tokens(vocab_, msg.text, false, true);
                if (!tokens.empty() && !decode(tokens.data(), nullptr, (int32_t) tokens.size(), false)) {
                    return false;
                }
                break;
            }
            case CONTROL_RESPONSE:
                if (!start_response(msg)) {
                    return false;
                }
                break;
            case CONTROL_RESET:
                // Memory, stream and position are reset together; with the old position_ the next
                // input would start far into an empty sequence.
                tarn_memory_seq_rm(tarn_get_memory(ctx_), seq_, -1, -1);
                stream_.reset();
                position_ = 0;
                break;
            default: break;
        }
    }
    return true;
}

// Pulls rows from the stream and decodes them until it has none ready. A step result of -2 is an
// error, any other value of 0 or below means more samples are needed, and a positive value is the
// number of rows.
bool server_realtime_slot::drain_audio() {
    const int32_t width = (int32_t) tarn_model_n_embd_inp(model_);
    while (true) {
        const int32_t n = stream_->step(-1);
        if (n == -2) {
            return fail("audio stream error", ERROR_TYPE_SERVER);
        }
        if (n <= 0) {
            return true;
        }
        const float * rows = stream_->embd();
        if (rows == nullptr || width <= 0) {
            return fail("audio stream error", ERROR_TYPE_SERVER);
        }
        if (!decode(nullptr, rows, n, false)) {
            return false;
        }
    }
}

bool server_realtime_slot::decode(const tarn_token * tokens, const float * rows, int32_t n, bool want_output) {
    // The sum is taken in 64 bits so it cannot overflow, and one position must stay free. With
    // n_ctx_ 4096 and position_ 4000, 95 entries fit and 96 are refused. Duplex mode is exempt
    // because duplex_step drops old positions as it goes.
    if (!duplex_ && (int64_t) position_ + n >= (int64_t) n_ctx_) {
        n_failed_tokens_ = std::max<int32_t>(1, position_ + std::max<int32_t>(n, 0));
        return fail("the conversation does not fit in the context", ERROR_TYPE_EXCEED_CONTEXT_SIZE);
    }
    if (n <= 0) {
        return true;
    }
    const size_t width = (size_t) tarn_model_n_embd_inp(model_);
    const int32_t n_batch = std::max<int32_t>(1, (int32_t) tarn_n_batch(ctx_));
    // Splits the input by the context's batch size: 1200 entries with a batch of 512 go in as 512,
    // 512 and 176. Output is requested for entry 1199 alone, since sampling reads just the last
    // one.
    for (int32_t off = 0; off < n; off += n_batch) {
        const int32_t m = std::min(n_batch, n - off);
        batch_->clear();
        for (int32_t i = 0; i < m; i++) {
            const int32_t k = off + i;
            const bool out = want_output && k == n - 1;
            const tarn_pos pos = position_ + k;
            if (tokens != nullptr) {
                batch_->add_token(tokens[k], pos, seq_, out);
            } else {
                const tarn_embd_view row = {rows + (size_t) k * width, 1, width};
                batch_->add_embd(row, &pos, seq_, out);
            }
        }
        if (tarn_process(ctx_, 1, batch_->get_sub_batch(0, m)) != 0) {
            return fail("failed to decode the conversation", ERROR_TYPE_SERVER);
        }
    }
    // Advances only after every batch succeeded, because the loop computes positions from the old
    // value plus k.
    position_ += n;
    return true;
}

// Decodes the reply's prompt, builds a sampler for this reply and samples the first token, which
// generate() consumes in the next pass. With a speech pipeline the prompt goes through it;
// otherwise the text is decoded like other input, with output on its last token.
bool server_realtime_slot::start_response(server_realtime_control & msg) {
    common_sampling_params sp = msg.sampling;
    max_output_tokens_ = msg.max_output_tokens;
    n_decoded_ = 0;
    cancelled_ = false;

    if (speech_) {
        server_speech_request req;
        req.seq = seq_;
        req.text = msg.text;
        req.pos = position_;
        req.output_modalities = msg.output_modalities;
        req.language = msg.language;
        req.seed = session_sampling_.seed;
        // a voice name means nothing to a speech model without built-in voices
        if (!msg.voice.empty() && speech_->n_voices() > 0) {
            req.voice = speech_->find_voice(msg.voice);
            if (!req.voice) {
                return fail("unknown voice \"" + msg.voice + "\"", ERROR_TYPE_INVALID_REQUEST);
            }
        }
        // Must stay on through the prompt decoding and the read of the last embedding below.
        const embeddings_on embd_on(ctx_);
        if (speech_->start(req) != 0) {
            return fail("failed to start the response", ERROR_TYPE_SERVER);
        }
        // The pipeline's biases go into the local copy of the sampling settings, so they last for
        // this reply only.
        for (const server_token_bias & b : speech_->codes()) {
            sp.logit_bias.push_back({b.token, b.bias});
        }
        const int32_t n_batch = std::max<int32_t>(1, (int32_t) tarn_n_batch(ctx_));
        int32_t rc = 0;
        // Each call decodes up to one batch; a positive result asks for another call, 0 means the
        // prompt is complete and a negative one is a failure.
        while ((rc = speech_->decode_prompt(n_batch)) > 0) {
        }
        if (rc < 0) {
            return fail("failed to start the response", ERROR_TYPE_SERVER);
        }
        const float * embd = server_output_reader_current().embeddings_ith(ctx_, -1);
        const size_t n_embd = (size_t) tarn_model_n_embd(model_);
        if (embd == nullptr) {
            return fail("failed to start the response", ERROR_TYPE_SERVER);
        }
        // Copied because later decoding may overwrite the context's output. The length set here is
        // also the length generate() copies from each step's result.
        feedback_.assign(embd, embd + n_embd);
    } else {
        const std::vector<tarn_token> tokens = common_text_to_tokens(vocab_, msg.text, false, true);
        // Without a prompt token there would be no fresh output to sample from.
        if (tokens.empty()) {
            return fail("failed to start the response", ERROR_TYPE_SERVER);
        }
        if (!decode(tokens.data(), nullptr, (int32_t) tokens.size(), true)) {
            return false;
        }
    }
    sampler_.reset(common_sampler_init(model_, sp));
    if (!sampler_) {
        return fail("failed to start the response", ERROR_TYPE_SERVER);
    }
    preserved_ = sp.preserved_tokens;
    sample_next();
    responding_ = true;
    return true;
}

// Leaves the next token in last_token_, with -1 meaning none was sampled. Accepting the token
// updates the sampler's history, so it is done once per sampled token.
void server_realtime_slot::sample_next() {
    last_token_ = -1;
    if (speech_ && !speech_->query_cap()) {
        return;   // the pipeline opens the reply itself on the next step
    }
    last_token_ = common_sampler_sample(sampler_.get(), ctx_, -1);
    common_sampler_accept(sampler_.get(), last_token_, true);
}

// Preserved tokens are rendered even when they are control tokens, so that check comes first.
// Other control tokens give an empty string and so add no text.
std::string server_realtime_slot::token_piece(tarn_token token) const {
    if (preserved_.count(token) != 0) {
        return common_token_to_text(vocab_, token, true);
    }
    if (tarn_vocab_is_control(vocab_, token)) {
        return std::string();
    }
    return common_token_to_text(vocab_, token, false);
}

// Handles the token sampled in the previous pass: it is turned into text and decoded, then the
// next one is sampled unless the reply is finished. An end token produces no text.
bool server_realtime_slot::generate() {
    common_token_text text;
    bool end = false;
    if (speech_) {
        server_gen_audio_step st;
        {
            const embeddings_on embd_on(ctx_);
            st = speech_->step(last_token_, feedback_.data());
        }
        if (st.rc != 0) {
            return fail("response generation failed", ERROR_TYPE_SERVER);
        }
        end = st.end;
        if (last_token_ != -1 && !end) {
            common_token_text_append(text, token_piece(last_token_), last_token_);
        }
        if (st.next != nullptr) {
            feedback_.assign(st.next, st.next + feedback_.size());
        }
    } else {
        end = tarn_vocab_is_eog(vocab_, last_token_);
        if (!end) {
            common_token_text_append(text, token_piece(last_token_), last_token_);
            // Output is requested so that sample_next() has logits for the following token.
            if (!decode(&last_token_, nullptr, 1, true)) {
                return false;
            }
        }
    }
    // Counts passes, so the pass that meets the end token is included.
    n_decoded_ += 1;
    tarn_memory_t mem = tarn_get_memory(ctx_);
    // the pipeline decodes the reply into the sequence itself
    const int32_t next_pos = speech_ ? (int32_t) tarn_memory_seq_pos_max(mem, seq_) + 2 : position_ + 1;
    // A limit of 0 or below means no limit on the reply's length.
    const bool finished =
        end || cancelled_ || next_pos >= n_ctx_ || (max_output_tokens_ > 0 && n_decoded_ >= max_output_tokens_);
    if (!finished) {
        sample_next();
    }
    std::vector<float> samples;
    if (speech_) {
        // The pipeline is finished before its audio is taken, so that the last result can carry
        // what finishing produced.
        if (finished && !speech_->finish()) {
            return fail("response generation failed", ERROR_TYPE_SERVER);
        }
        if (!take_audio(samples)) {
            return false;
        }
    }
    // Nothing is sent for a pass without visible text or audio, such as one that handled a control
    // token.
    if (!text.text.empty() || !samples.empty()) {
        send_result(text, std::move(samples), false);
    }
    if (finished) {
        if (speech_) {
            // The pipeline wrote the reply without touching position_, so it is read back from
            // memory; otherwise the next input would reuse occupied positions.
            position_ = (int32_t) tarn_memory_seq_pos_max(mem, seq_) + 1;
        }
        // Sent before the flags are cleared, because send_result() reads cancelled_ to mark the
        // final result.
        send_result(common_token_text(), {}, true);
        responding_ = false;
        cancelled_ = false;
        sampler_.reset();
    }
    return true;
}

bool server_realtime_slot::take_audio(std::vector<float> & samples) {
    if (!speech_->output(samples)) {
        return fail("response generation failed", ERROR_TYPE_SERVER);
    }
    return true;
}

// Empties the queue first, then runs at most one frame. The first audio chunk starts the reply, a
// cancel ends it, and audio queued behind the cancel starts a new one in the same pass.
bool server_realtime_slot::duplex_update() {
    while (!queue_.empty()) {
        server_realtime_control msg = std::move(queue_.front());
        queue_.pop_front();
        if (msg.kind == CONTROL_AUDIO_APPEND) {
            if (!responding_ && !duplex_start()) {
                return false;
            }
            stream_->add_samples(msg.samples);
            audio_pending_ = true;
        } else if (msg.kind == CONTROL_CANCEL && responding_) {
            stream_.reset();
            speech_->reset();
            audio_pending_ = false;
            // Raised just for the final result, which reports the cancellation, and cleared again
            // afterwards.
            cancelled_ = true;
            send_result(common_token_text(), {}, true);
            responding_ = false;
            cancelled_ = false;
        }
        // text, commits and reply requests have no meaning while the model listens and answers
    }
    if (responding_ && audio_pending_) {
        return duplex_step();
    }
    return true;
}

// Prepares the continuous reply: a new audio stream, the speech pipeline, a sampler with the
// session's settings and positions from 0. responding_ is set last, so a failed start is never
// taken for a running reply.
bool server_realtime_slot::duplex_start() {
    const int32_t w = (int32_t) tarn_model_n_swa(model_);
    if (n_ctx_ < w) {
        return fail("the context of a slot (" + std::to_string(n_ctx_) +
                        ") must hold the attention window of the model (" + std::to_string(w) + "), see -c and -np",
                    ERROR_TYPE_SERVER);
    }
    stream_ = slot_services_storage().open_audio_stream(mctx_);
    if (!stream_) {
        return fail("failed to initialize the audio stream", ERROR_TYPE_SERVER);
    }
    server_speech_request req;
    req.seq = seq_;
    req.pos = 0;
    req.seed = session_sampling_.seed;
    const int32_t n_batch = std::max<int32_t>(1, (int32_t) tarn_n_batch(ctx_));
    // Unlike start_response(), the prompt must be complete after a single call; a positive result
    // is a failure here too.
    if (!speech_ || speech_->start(req) != 0 || speech_->decode_prompt(n_batch) != 0) {
        return fail("failed to start the response", ERROR_TYPE_SERVER);
    }
    tarn_memory_seq_rm(tarn_get_memory(ctx_), seq_, -1, -1);
    position_ = 0;
    n_decoded_ = 0;
    last_token_ = -1;
    // Zeros make the first frame pass through unchanged when the feedback is added. The size fixes
    // the row width that duplex_step() reads and copies.
    feedback_.assign((size_t) tarn_model_n_embd_inp(model_), 0.0f);
    sampler_.reset(common_sampler_init(model_, session_sampling_));
    if (!sampler_) {
        return fail("failed to start the response", ERROR_TYPE_SERVER);
    }
    preserved_ = session_sampling_.preserved_tokens;
    responding_ = true;
    cancelled_ = false;
    return true;
}

// Runs one audio frame: take its row from the stream, make room in the window, add the feedback,
// decode, sample one token and let the pipeline turn it into audio. The previous token is handed
// to the stream, -1 on the first frame.
bool server_realtime_slot::duplex_step() {
    const int32_t n = stream_->step(last_token_);
    if (n == -2) {
        return fail("audio stream error", ERROR_TYPE_SERVER);
    }
    if (n <= 0) {
        // No frame is ready, so the slot turns idle until more samples are queued.
        audio_pending_ = false;
        return true;
    }
    // The code below decodes one row at one position and samples one token for it.
    NABLA_ASSERT(n == 1);
    const int32_t w = (int32_t) tarn_model_n_swa(model_);
    tarn_memory_t mem = tarn_get_memory(ctx_);
    if (w > 0 && position_ >= w && tarn_memory_can_shift(mem)) {
        // keep the first positions and drop a sixth of the window after them
        const int32_t keep = 3;
        // With a window of 3000, d is 500: positions 3 to 502 are removed, those from 503 on move
        // down by 500, and position_ goes from 3000 to 2500. This happens before decode(), which
        // places the new frame at position_.
        const int32_t d = w / 6;
        tarn_memory_seq_rm(mem, seq_, keep, keep + d);
        tarn_memory_seq_add(mem, seq_, keep + d, -1, -d);
        position_ -= d;
    }
    const float * row = stream_->embd();
    if (row == nullptr) {
        return fail("audio stream error", ERROR_TYPE_SERVER);
    }
    std::vector<float> input(row, row + feedback_.size());
    for (size_t i = 0; i < input.size(); i++) {
        // Each frame is the encoder's row plus the vector the pipeline returned for the previous
        // step, which carries the model's own answer into its next input.
        input[i] += feedback_[i];
    }
    server_gen_audio_step st;
    {
        // The scope spans decoding, reading the hidden row and the pipeline's step, all of which
        // need the embedding output.
        const embeddings_on embd_on(ctx_);
        if (!decode(nullptr, input.data(), 1, true)) {
            return false;
        }
        last_token_ = common_sampler_sample(sampler_.get(), ctx_, -1);
        common_sampler_accept(sampler_.get(), last_token_, true);
        const float * hidden = server_output_reader_current().embeddings_ith(ctx_, -1);
        // The pipeline gets the hidden row of the frame just decoded, while generate() passes the
        // stored feedback instead.
        st = speech_->step(last_token_, hidden);
    }
    if (st.rc != 0 || st.next == nullptr) {
        return fail("response generation failed", ERROR_TYPE_SERVER);
    }
    feedback_.assign(st.next, st.next + feedback_.size());
    n_decoded_ += 1;
    common_token_text text;
    common_token_text_append(text, token_piece(last_token_), last_token_);
    std::vector<float> samples;
    if (!take_audio(samples)) {
        return false;
    }
    if (!text.text.empty() || !samples.empty()) {
        send_result(text, std::move(samples), false);
    }
    return true;
}

// Queues one piece of the reply under the session's task id. A partial result is never marked
// cancelled, even when a cancel is already noted; only the final one reports it.
void server_realtime_slot::send_result(const common_token_text & text, std::vector<float> && samples, bool final) {
    auto res = std::make_unique<server_task_result_realtime>();
    res->id = task_id_;
    res->index = task_index_;
    res->text = text;
    res->samples = std::move(samples);
    res->response_done = final;
    res->cancelled = final && cancelled_;
    res->n_decoded = n_decoded_;
    results_.send(std::move(res));
}

namespace {

// The slot's own target context wins over the server's shared one.
tarn_context * slot_context(const server_context & ctx, const server_slot & slot) {
    return slot.ctx_tgt != nullptr ? slot.ctx_tgt : ctx.ctx;
}

// A failure of one realtime slot ends only its session.
void fail_session(server_context & ctx, server_slot & slot, const std::string & message, error_type type,
                  int32_t n_tokens) {
    SLT_LOG(LOG_ERR, "realtime", slot, "%s\n", message.c_str());
    if (slot.task) {
        // The token count is reported for a context-size failure only and is 0 for other errors.
        send_error(ctx, slot.task->id, message, type, type == ERROR_TYPE_EXCEED_CONTEXT_SIZE ? n_tokens : 0,
                   std::max<int32_t>(1, slot.n_ctx));
    }
    server_slot_release(slot, ctx.slot_env);
    // Must come last, because message can refer to the string held inside this object.
    slot.realtime.reset();
}

// Creates the session's object from the slot's context, id and size. The model's realtime speech
// capability selects duplex mode for the session's whole life.
void start_realtime_slot(server_context & ctx, server_slot & slot) {
    const server_task & task = *slot.task;
    slot.realtime = std::make_shared<server_realtime_slot>(slot_context(ctx, slot), slot.mctx, slot.id, slot.n_ctx,
                                                           task.params.sampling, ctx.result_queue, task.id, task.index,
                                                           ctx.caps.realtime_speech);
}

void realtime_step(server_context & ctx, server_slot & slot) {
    server_realtime_slot * rt = slot.realtime.get();
    if (rt == nullptr) {
        return;
    }
    tarn_context * lctx = slot_context(ctx, slot);
    // the slot reads logits only outside its speech pipeline's calls; the pass's record of the
    // context's settings stays true
    if (ctx.applied.ctx != lctx || ctx.applied.embeddings) {
        tarn_set_embeddings(lctx, false);
        if (ctx.applied.ctx == lctx) {
            ctx.applied.embeddings = false;
        }
    }
    try {
        if (!rt->update()) {
            fail_session(ctx, slot, rt->error_message(), rt->error_kind(), rt->n_failed_tokens());
            return;
        }
        slot.rt_idle = rt->is_idle();
    } catch (const std::exception & e) {
        fail_session(ctx, slot, std::string("got exception: ") + e.what(), ERROR_TYPE_SERVER, 0);
    }
}

}   // namespace

// Connects the slot engine's start and step calls and the control hooks to this code. The session
// action uses the slot's realtime object directly, so has_session must hold before it is called.
void server_realtime_slots_install(server_context & ctx) {
    ctx.slot_realtime_start = start_realtime_slot;
    ctx.slot_realtime_step = realtime_step;
    server_control_hooks & hk = server_control_hooks_current();
    hk.has_session = [](const server_slot & s) { return s.realtime != nullptr; };
    hk.session_action = [](server_slot & s, server_task & task) {
        server_control_request & req = task.params.control;
        // Cancel skips push_control() because update() does not read the queue while a turn-based
        // reply runs; a queued cancel would wait for the very reply it should end.
        if (req.action == CONTROL_CANCEL) {
            s.realtime->cancel();
            return;
        }
        server_realtime_control msg;
        msg.kind = req.action;
        // Text, samples, language and voice are moved out, so the task's request must not be read
        // for them afterwards.
        msg.text = std::move(req.text);
        msg.samples = std::move(req.samples);
        msg.output_modalities = req.value;
        msg.sampling = req.response_sampling;
        msg.max_output_tokens = req.value2;
        msg.language = std::move(req.text2);
        msg.voice = std::move(req.text3);
        s.realtime->push_control(std::move(msg));
    };
}
