/*
 * Helpers for drafters that run a draft model in its own context, then the plain drafter built on
 * them. Host samplers and device chains are raw pointers in per-sequence vectors, so whoever fills
 * them must hand them back for freeing. The plain drafter works in two phases: process repeats a
 * target batch in the draft context, keeping positions level, and draft then decodes the last
 * token of the drafting sequences together and extends them one token per step. A sequence leaves
 * when its candidate is too weak or a limit is reached; drafts left too short are emptied.
 */
#include "speculative-draft.h"

#include "base/common-tokens.h"
#include "base/log.h"
#include "speculative-log.h"
#include "nabla-backend.h"
#include "nabla.h"
#include "sampling/sampling.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// An id without a name reads as "?", so the %s in the constructor's log line is not handed a null
// pointer.
const char * type_name(int32_t t) {
    const char * n = nabla_type_name((enum nabla_type) t);
    return n != nullptr ? n : "?";
}

}   // namespace

// The single-value checks come first and the loop over the texts last, so that loop runs only for
// vocabularies that already agree in type, special tokens and size.
bool common_speculative_are_compatible(const tarn_model * model_tgt, const tarn_model * model_dft) {
    const tarn_vocab * vt = tarn_model_get_vocab(model_tgt);
    const tarn_vocab * vd = tarn_model_get_vocab(model_dft);

    const int type_tgt = (int) tarn_vocab_type(vt);
    const int type_dft = (int) tarn_vocab_type(vd);
    DRAFT_DBG("vocab_type tgt: %d\n", type_tgt);
    DRAFT_DBG("vocab_type dft: %d\n", type_dft);
    if (type_tgt != type_dft) {
        DRAFT_WRN("draft model vocab type must match target model to use speculation but vocab_type_dft = %d while "
                  "vocab_type_tgt = %d\n",
                  type_dft, type_tgt);
        return false;
    }
    const bool bos_t = tarn_vocab_get_add_bos(vt);
    const bool bos_d = tarn_vocab_get_add_bos(vd);
    // The ids matter only when both sides add the token: flags 0 and 0 pass with ids 1 and 2,
    // flags 1 and 1 fail with them, and flags 1 and 0 fail whatever the ids.
    if (bos_t != bos_d || (bos_t && tarn_vocab_bos(vt) != tarn_vocab_bos(vd))) {
        DRAFT_WRN("draft model bos tokens must match target model to use speculation. add: %d - %d, id: %d - %d)\n",
                  bos_t, bos_d, tarn_vocab_bos(vt), tarn_vocab_bos(vd));
        return false;
    }
    const bool eos_t = tarn_vocab_get_add_eos(vt);
    const bool eos_d = tarn_vocab_get_add_eos(vd);
    if (eos_t != eos_d || (eos_t && tarn_vocab_eos(vt) != tarn_vocab_eos(vd))) {
        DRAFT_WRN("draft model eos tokens must match target model to use speculation. add: %d - %d, id: %d - %d)\n",
                  eos_t, eos_d, tarn_vocab_eos(vt), tarn_vocab_eos(vd));
        return false;
    }
    const int n_tgt = tarn_vocab_n_tokens(vt);
    const int n_dft = tarn_vocab_n_tokens(vd);
    const int max_diff = 128;
    // Sizes 32000 and 32128 pass, 32129 does not. The surplus ids of the larger vocabulary have no
    // counterpart and are not compared below.
    if (std::abs(n_tgt - n_dft) > max_diff) {
        DRAFT_DBG("draft model vocab must closely match target model to use speculation but target vocab size %d does "
                  "not match draft vocab size %d - difference %d, max allowed %d\n",
                  n_tgt, n_dft, std::abs(n_tgt - n_dft), max_diff);
        return false;
    }
    // the first ids hold special tokens whose texts may differ harmlessly
    for (int i = 5; i < std::min(n_tgt, n_dft); i++) {
        const char * a = tarn_vocab_get_text(vt, i);
        const char * b = tarn_vocab_get_text(vd, i);
        // A null text counts as empty, because building a std::string from a null pointer is
        // undefined.
        if (std::string(a ? a : "") != std::string(b ? b : "")) {
            DRAFT_DBG("draft model vocab must match target model to use speculation but token %d content differs - "
                      "target '%s', draft '%s'\n",
                      i, common_token_to_text(vt, i, true).c_str(), common_token_to_text(vd, i, true).c_str());
            return false;
        }
    }
    return true;
}

// sampler_params[seq_id] remembers what the sampler was last built for. Only temperature and seed
// are compared, so a sequence must be given the same top_k on each call.
void common_speculative_draft_sampler_update(std::vector<common_sampler *> & samplers,
                                             std::vector<common_sampling_params> & sampler_params,
                                             const tarn_model * model, int32_t seq_id, float temperature, uint32_t seed,
                                             int32_t top_k) {
    if (sampler_params.size() != samplers.size()) {
        common_sampling_params never;
        // NaN is unequal to every number, so the first request of a sequence builds its sampler
        // whatever temperature it asks for.
        never.temp = std::numeric_limits<float>::quiet_NaN();
        sampler_params.resize(samplers.size(), never);
    }
    common_sampling_params & e = sampler_params[(size_t) seq_id];
    if (e.temp == temperature && e.seed == seed) {
        return;
    }
    e.temp = temperature;
    // The raw seed is remembered, not the mixed one below, because the test above compares it with
    // the raw seed of the next request.
    e.seed = seed;
    common_sampling_params sp;
    sp.no_perf = false;
    sp.top_k = top_k;
    sp.temp = temperature;
    // decorrelates the draft's draws from the target sampler's stream of the same seed
    sp.seed = seed == 0xFFFFFFFF ? seed : (seed ^ 0x85EBCA6Bu);
    sp.samplers = {COMMON_SAMPLER_TYPE_TEMPERATURE};
    // With top_k 10 the list becomes top-k, then temperature; with top_k 0 it stays temperature
    // alone.
    if (top_k > 0) {
        sp.samplers.insert(sp.samplers.begin(), COMMON_SAMPLER_TYPE_TOP_K);
    }
    common_sampler * fresh = common_sampler_init(model, sp);
    common_sampler * old = samplers[(size_t) seq_id];
    samplers[(size_t) seq_id] = fresh;
    if (old != nullptr) {
        common_sampler_free(old);
    }
}

void common_speculative_draft_request_begin(common_speculative_request & dp, std::vector<common_sampler *> & samplers,
                                            std::vector<common_sampling_params> & sampler_params,
                                            const tarn_model * model, int32_t seq_id, bool sampling) {
    // Clearing probs in the request itself also switches common_speculative_draft_take to its
    // greedy path, since that function decides by the same pointer.
    if (!sampling) {
        dp.probs = nullptr;
    }
    if (dp.probs != nullptr) {
        // The limit of 10 equals the one the greedy samplers get in
        // common_speculative_draft_samplers_init.
        common_speculative_draft_sampler_update(samplers, sampler_params, model, seq_id, dp.temperature, dp.seed, 10);
    } else {
        common_sampler_reset(samplers[(size_t) seq_id]);
    }
}

bool common_speculative_draft_take(common_sampler * smpl, tarn_context * ctx, int32_t idx,
                                   common_speculative_request & dp, float p_min, int32_t seq_id, int32_t r,
                                   bool usable) {
    const tarn_token id = common_sampler_sample(smpl, ctx, idx, true);
    const tarn_candidate_array * cur = common_sampler_get_candidates(smpl, true);
    // Testing the threshold first spares the vocabulary lookup and the token text conversion on
    // each step when debug output is off.
    if (common_log_threshold() >= LOG_LEVEL_DEBUG) {
        const tarn_vocab * vocab = tarn_model_get_vocab(tarn_get_model(ctx));
        for (size_t k = 0; k < std::min<size_t>(3, cur->size); k++) {
            DRAFT_DBG(" - seq_id %d, draft candidate %3d, pos %3d: %6d (%8.3f) '%s'\n", seq_id, (int) k, r,
                      cur->data[k].id, cur->data[k].prob, common_token_to_text(vocab, cur->data[k].id, true).c_str());
        }
    }
    // The size test must come first because data[0] does not exist in an empty list. The best
    // candidate is judged even when another one was drawn: with p_min 0.75 a best of 0.6 ends the
    // draft, while exactly 0.75 goes on.
    if (cur->size == 0 || cur->data[0].prob < p_min || !usable) {
        return false;
    }
    // A greedy draft ignores the drawn id and takes the head of the list. The sampler then accepts
    // tok rather than id, so its history matches the draft.
    const tarn_token tok = dp.probs != nullptr ? id : cur->data[0].id;
    common_sampler_accept(smpl, tok, true);
    dp.result->push_back(tok);
    // One candidate list is added per token taken here, copied out of the sampler's array, which
    // the next sampling call may change.
    if (dp.probs != nullptr) {
        dp.probs->emplace_back(cur->data, cur->data + cur->size);
    }
    return true;
}

void common_speculative_draft_drop_short(std::vector<common_speculative_request> & dparams, int32_t n_min) {
    for (common_speculative_request & dp : dparams) {
        // With n_min 3 a draft of 2 tokens is emptied and one of 3 stays. Requests that are not
        // drafting keep whatever result they hold.
        if (dp.drafting && dp.result != nullptr && !dp.result->empty() && (int32_t) dp.result->size() < n_min) {
            dp.result->clear();
        }
    }
}

// Both vectors are overwritten without freeing their old entries, so they must not own samplers on
// entry.
void common_speculative_draft_samplers_init(std::vector<common_sampler *> & smpls,
                                            std::vector<tarn_sampler *> & smpls_backend, tarn_context * ctx_dft,
                                            int32_t n_seq, bool backend_sampling) {
    const tarn_model * model_dft = tarn_get_model(ctx_dft);
    smpls.assign((size_t) n_seq, nullptr);
    // Each sequence gets a host sampler even if a device chain follows, because
    // common_speculative_draft_take samples through this one.
    for (common_sampler *& s : smpls) {
        common_sampling_params sp;
        sp.top_k = 10;
        sp.samplers = {COMMON_SAMPLER_TYPE_TOP_K};
        s = common_sampler_init(model_dft, sp);
    }
    smpls_backend.assign((size_t) n_seq, nullptr);
    for (int32_t s = 0; s < n_seq && backend_sampling; s++) {
        tarn_sampler * chain = tarn_sampler_chain_init({true});
        tarn_sampler_chain_add(chain, tarn_sampler_init_top_k(10));
        // An attached chain is still freed by this module, so it is recorded for
        // common_speculative_draft_samplers_free. A refused one is recorded nowhere and has to be
        // freed at once.
        if (tarn_set_sampler(ctx_dft, s, chain)) {
            smpls_backend[(size_t) s] = chain;
        } else {
            DRAFT_WRN("backend offload failed for seq_id=%d; using CPU sampler\n", s);
            tarn_sampler_free(chain);
        }
    }
}

void common_speculative_draft_samplers_free(std::vector<common_sampler *> & smpls,
                                            std::vector<tarn_sampler *> & smpls_backend, tarn_context * ctx_dft) {
    for (size_t s = 0; s < smpls_backend.size(); s++) {
        if (smpls_backend[s] != nullptr) {
            // Detach before freeing, or the context would keep a pointer to a dead chain. The
            // context is touched only for recorded chains, and the nulled entries make a second
            // call do nothing.
            tarn_set_sampler(ctx_dft, (tarn_seq_id) s, nullptr);
            tarn_sampler_free(smpls_backend[s]);
            smpls_backend[s] = nullptr;
        }
    }
    for (common_sampler *& s : smpls) {
        if (s != nullptr) {
            common_sampler_free(s);
            s = nullptr;
        }
    }
}

void common_speculative_require_contexts(const common_speculative_draft_params & params, const char * drafter) {
    if (params.ctx_tgt == nullptr || params.ctx_dft == nullptr) {
        nabla_abort(__FILE__, __LINE__,
                    "NABLA_ASSERT(ctx_tgt && ctx_dft && \"%s requires ctx_tgt and ctx_dft to be set\") failed",
                    drafter);
    }
}

// For sequence ids 0, 0, 1, 0 and n_seq 3 this gives first = {0, 2, -1} and last = {3, 2, -1}. The
// range first..last can therefore enclose entries of another sequence; a caller walking it needs
// each sequence's entries to be contiguous.
void common_speculative_batch_spans(const common_batch & batch, int32_t n_seq, std::vector<int32_t> & first,
                                    std::vector<int32_t> & last) {
    first.assign((size_t) n_seq, -1);
    last.assign((size_t) n_seq, -1);
    for (size_t i = 0; i < batch.size(); i++) {
        const tarn_seq_id s = batch.entries[i].seq_id;
        if (s < 0 || s >= n_seq) {
            continue;
        }
        last[(size_t) s] = (int32_t) i;
        if (first[(size_t) s] < 0) {
            first[(size_t) s] = (int32_t) i;
        }
    }
}

std::string common_speculative_devices_str(const std::vector<nabla_backend_dev_t> & devices) {
    std::string out;
    for (nabla_backend_dev_t dev : devices) {
        if (dev == nullptr) {
            continue;
        }
        // The separator depends on the text so far, not on the index, so a skipped null device in
        // front leaves no leading comma.
        out += (out.empty() ? "" : ", ") + std::string(nabla_backend_dev_name(dev));
    }
    return out.empty() ? "default" : out;
}

common_speculative_impl_draft_simple::common_speculative_impl_draft_simple(const common_speculative_params & config,
                                                                           int32_t n_seq) :
    common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, n_seq, config.draft.n_max),
    params(config.draft), batch(new common_batch()) {
    const char * fn = "common_speculative_impl_draft_simple";
    // This test precedes every use of the draft context, which is also why the log line below can
    // print a fixed "yes" for it.
    if (params.ctx_dft == nullptr) {
        throw std::runtime_error("draft-simple requires a draft context");
    }
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);
    // The size of this row doubles as the draft's input width, against which process measures
    // incoming embeddings.
    zero_row.assign(tarn_model_n_embd_inp(model_dft), 0.0f);

    LOG_TRC("spec %12.*s: adding speculative implementation 'draft-simple'\n", 12, fn);
    LOG_TRC("spec %12.*s: - n_max=%d, n_min=%d, p_min=%f\n", 12, fn, params.n_max, params.n_min, params.p_min);
    LOG_TRC("spec %12.*s: - gpu_layers=%d, cache_k=%s, cache_v=%s, ctx_tgt=%s, ctx_dft=%s, devices=[%s]\n", 12, fn,
            params.n_gpu_layers, type_name(params.cache_type_k), type_name(params.cache_type_v),
            params.ctx_tgt != nullptr ? "yes" : "no", "yes", common_speculative_devices_str(params.devices).c_str());

    batch.reset(new common_batch(params.ctx_dft));

    std::vector<struct tarn_sampler *> no_device_chains;   // this drafter samples on the host only
    common_speculative_draft_samplers_init(smpls, no_device_chains, params.ctx_dft, n_seq, false);

    // A missing target context counts as incompatible and ends in the throw below; the short
    // circuit keeps its model from being looked up.
    const bool vocab_cmpt =
        params.ctx_tgt != nullptr && common_speculative_are_compatible(tarn_get_model(params.ctx_tgt), model_dft);
    LOG_DBG("spec %12.*s: vocab_cmpt = %d\n", 12, fn, vocab_cmpt);
    if (!vocab_cmpt) {
        LOG_ERR("spec %12.*s: the target and draft vocabs are not compatible\n", 12, fn);
        free_samplers();   // the destructor does not run for a constructor that throws
        throw std::runtime_error("draft model vocab type must match target model to use speculation");
    }
    const int32_t n_seq_dft = (int32_t) tarn_n_seq_max(params.ctx_dft);
    // Target sequence ids are reused unchanged in the draft context, and the counts must be equal:
    // a larger draft capacity is refused too.
    if (n_seq_dft != n_seq) {
        LOG_ERR("spec %12.*s: n_seq mismatch: %d != %d\n", 12, fn, n_seq, n_seq_dft);
        free_samplers();
        throw std::runtime_error("the draft model number of sequences is incompatible with the speculative n_seq");
    }
}

common_speculative_impl_draft_simple::~common_speculative_impl_draft_simple() { free_samplers(); }

// No device chains exist for this drafter, so an empty list is passed and just the host samplers
// are released.
void common_speculative_impl_draft_simple::free_samplers() {
    std::vector<struct tarn_sampler *> no_device_chains;
    common_speculative_draft_samplers_free(smpls, no_device_chains, params.ctx_dft);
}

// The prompt is not needed here: its tokens reach the draft context through process.
void common_speculative_impl_draft_simple::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & /*prompt*/) {
    common_sampler_reset(smpls[(size_t) seq_id]);
}

// Entries keep their order, positions and sequence ids. An empty batch is a success; false means
// the draft context failed to decode.
bool common_speculative_impl_draft_simple::process(const common_batch & tgt) {
    batch->clear();
    const size_t n = tgt.size();
    for (size_t i = 0; i < n; i++) {
        const common_batch_entry & e = tgt.entries[i];
        const bool last = i + 1 == n;
        if (e.token != -1) {
            // Just the final entry asks for an output, since draft decodes id_last itself before
            // it samples anything.
            const int32_t idx = batch->add_token(e.token, e.pos[0], e.seq_id, last);
            if (e.embd.data != nullptr) {
                batch->attach_a(idx, e.embd);
            }
            continue;
        }
        // The total number of floats decides, so 4 rows of 1024 fit an input width of 4096 as well
        // as 1 row of 4096 does.
        const size_t size = (size_t) (e.embd.rows * e.embd.width);
        if (size == zero_row.size()) {
            batch->add_embd(e.embd, e.pos, e.seq_id, last);
            continue;
        }
        // a row the draft cannot read: keep the positions level with a neutral row
        batch->add_embd(tarn_embd_view{zero_row.data(), 1, (uint64_t) zero_row.size()}, e.pos, e.seq_id, last);
        // Nothing here resets the flag, so media input with many such rows gives one warning per
        // drafter.
        if (!warned_width) {
            DRAFT_WRN("target embeddings of size %zu do not fit the draft input width %zu, the draft receives zero "
                      "rows for them and drafts after multimodal input will be poor\n",
                      size, zero_row.size());
            warned_width = true;
        }
    }
    if (batch->size() == 0) {
        return true;
    }
    const int32_t ret = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
    if (ret != 0) {
        DRAFT_ERR("failed to decode draft batch, ret = %d\n", ret);
        return false;
    }
    return true;
}

// id_last goes to position n_past and the token of step r to n_past + 1 + r: with n_past 10 the
// last token sits at 10 and the first drafted one at 11. dparams must hold at least n_seq
// requests, or at() throws.
void common_speculative_impl_draft_simple::draft(std::vector<common_speculative_request> & dparams) {
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);

    batch->clear();
    std::vector<bool> active((size_t) n_seq, false);
    int32_t n_active = 0;
    for (int32_t s = 0; s < n_seq; s++) {
        common_speculative_request & dp = dparams.at((size_t) s);
        if (!dp.drafting) {
            continue;
        }
        active[(size_t) s] = true;
        n_active++;
        common_speculative_draft_request_begin(dp, smpls, smpl_params, model_dft, s, params.sampling);
        batch->add_token(dp.id_last, dp.n_past, s, true);
    }

    bool ok = true;
    if (batch->size() > 0) {
        const int32_t ret = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
        if (ret != 0) {
            DRAFT_ERR("tarn_process returned %d\n", ret);
            ok = false;
        }
    }

    for (int32_t r = 0; ok && n_active > 0; r++) {
        batch->clear();
        // Rows are added in ascending sequence order, all with outputs, so the k-th active
        // sequence owns output row k. With sequences 0 and 2 active they read rows 0 and 1; if 0
        // stops here, its row is still counted, and 2 reads row 0 in the next step.
        int32_t out = 0;
        for (int32_t s = 0; s < n_seq; s++) {
            if (!active[(size_t) s]) {
                continue;
            }
            common_speculative_request & dp = dparams.at((size_t) s);
            if (!common_speculative_draft_take(smpls[(size_t) s], params.ctx_dft, out++, dp, params.p_min, s, r,
                                               true)) {
                active[(size_t) s] = false;
                n_active--;
                continue;
            }
            const tarn_token tok = dp.result->back();
            const int32_t n_res = (int32_t) dp.result->size();
            // With params.n_max 8 and a request limit of 3, the third token is kept but not
            // decoded, as nothing would be sampled after it. A request limit below 1 means none.
            if (n_res < params.n_max && (dp.n_max < 1 || n_res < dp.n_max)) {
                batch->add_token(tok, r + dp.n_past + 1, s, true);
            } else {
                active[(size_t) s] = false;
                n_active--;
            }
        }
        if (batch->size() == 0) {
            break;
        }
        const int32_t ret = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
        if (ret != 0) {
            // Tokens already taken came from decodes that succeeded, so they stay in the result
            // and still face the n_min test below.
            DRAFT_ERR("tarn_process[%d] returned %d\n", r, ret);
            break;
        }
    }

    common_speculative_draft_drop_short(dparams, params.n_min);
}
