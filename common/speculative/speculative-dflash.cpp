/*
 * Drafts a block of tokens in a single pass of a draft model that is conditioned on layer inputs
 * taken from the target model. Construction has two steps: the protected-style constructor reads
 * sizes from the metadata, then init() clamps the draft limits and configures both contexts.
 * process() feeds the target's features into the draft context, so it has to run after the target
 * decoded a batch and before the next draft(). draft() lays out the last token followed by mask
 * tokens, decodes them and samples position by position. The lattice walk and the ring of hidden
 * rows serve drafters that read a block differently.
 */
#include "speculative-dflash.h"

#include "base/log.h"
#include "nabla.h"
#include "sampling/sampling.h"
#include "speculative-draft.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

// An unchanged seed leaves the generator running, so successive drafts continue one stream instead
// of repeating the same draws.
void common_speculative_lattice_reseed(common_speculative_lattice_rng & r, uint32_t seed) {
    if ((uint64_t) seed == r.seed) {
        return;
    }
    r.seed = seed;
    // This seed value asks for a random start. The requested value is what was stored, so later
    // calls with it keep the stream drawn here.
    if (seed == 0xFFFFFFFFu) {
        std::random_device rd;
        r.rng.seed(rd());
    } else {
        r.rng.seed(seed ^ 0x85ebca6bu);
    }
}

// Builds a 53-bit integer from all 32 bits of b above the top 21 bits of a, then scales it into
// [0, 1). For a = 0 and b = 0x80000000 that is 2^52 / 2^53 = 0.5; the largest input still stays
// below 1.
double common_speculative_lattice_uniform(uint32_t a, uint32_t b) {
    const uint64_t bits = ((uint64_t) b << 21) + ((uint64_t) a >> 11);
    return (double) bits * (1.0 / 9007199254740992.0);   // 2^-53
}

void common_speculative_lattice_walk(const float * rows, int64_t row_stride, int32_t K, int32_t n_max, float p_min,
                                     bool probabilistic, float T, std::mt19937 * rng, std::vector<tarn_token> & result,
                                     std::vector<std::vector<tarn_token_candidate>> * probs) {
    if (K <= 0) {
        return;
    }
    probabilistic = probabilistic && rng != nullptr;
    std::vector<double> w((size_t) K);
    std::vector<int32_t> order((size_t) K);
    int32_t prev = 0;
    for (int32_t j = 1; j <= n_max; j++) {
        const float * row = rows + (int64_t) j * row_stride;
        const float * sc = row + K + (int64_t) prev * K;
        int32_t v = 0;
        for (int32_t k = 1; k < K; k++) {
            // The strict comparison keeps the lowest index among equal scores, so the greedy
            // choice is deterministic.
            v = sc[k] > sc[v] ? k : v;
        }
        int32_t choice = v;
        if (p_min > 0.0f || probabilistic) {
            double C = 0.0;
            for (int32_t k = 0; k < K; k++) {
                // Subtracting the best score makes its weight exactly 1 and the others at most 1
                // for a positive temperature, so the exponentials cannot overflow.
                w[(size_t) k] = std::exp(((double) sc[k] - (double) sc[v]) / (double) T);
                C += w[(size_t) k];
            }
            // As the best weight is 1, its probability is 1 / C: two equal scores give C = 2, and
            // a p_min of 0.6 stops here. The test looks at the best candidate even when sampling
            // could pick another, and it comes before any random draw.
            if ((double) p_min > 1.0 / C) {
                break;
            }
            for (double & x : w) {
                x /= C;
            }
        }
        if (probabilistic) {
            // Candidates are visited in order of token id, so the token picked for a given draw
            // depends on the probabilities and not on the lattice's candidate order.
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(),
                             [&](int32_t x, int32_t y) { return (int32_t) row[x] < (int32_t) row[y]; });
            // Two separate statements fix which draw becomes a and which b; inside one call's
            // arguments the order would be unspecified.
            const uint32_t a = (uint32_t) (*rng)();
            const uint32_t b = (uint32_t) (*rng)();
            double u = common_speculative_lattice_uniform(a, b);
            // Weights of 0.5, 0.3 and 0.2 in id order with u = 0.6 leave 0.1, then -0.2, so the
            // second is taken. If rounding keeps u from going below 0, the best candidate remains
            // the choice.
            for (int32_t k : order) {
                u -= w[(size_t) k];
                if (u < 0.0) {
                    choice = k;
                    break;
                }
            }
            if (probs != nullptr) {
                std::vector<tarn_token_candidate> cands((size_t) K);
                for (int32_t k = 0; k < K; k++) {
                    // The list stays in lattice order, with one entry for each token pushed to the
                    // result, so both grow in step.
                    cands[(size_t) k] = {(tarn_token) (int32_t) row[k], sc[k], (float) w[(size_t) k]};
                }
                probs->push_back(std::move(cands));
            }
        }
        result.push_back((tarn_token) (int32_t) row[choice]);
        // The candidate actually taken, sampled or greedy, selects the next score line.
        prev = choice;
    }
}

namespace {

// A metadata value of the draft model as text; `found` tells whether the key exists.
std::string meta_text(const tarn_model * model, const char * key, bool * found) {
    char buf[256];
    const int32_t n = tarn_model_meta_val_str(model, key, buf, sizeof(buf));
    if (found != nullptr) {
        *found = n >= 0;
    }
    return n >= 0 ? std::string(buf) : std::string();
}

}   // namespace

// Places the layers side by side in each output row, reading the source from row0 on. With 3
// layers of width 4, layer 2 of output row 1 starts at float 1 * 12 + 8 = 20.
void common_speculative_dflash_copy_features(const float * const * layer_rows, int32_t n_layers, int32_t n_embd,
                                             int64_t row0, int32_t m, float * out) {
    const size_t row_bytes = (size_t) n_embd * sizeof(float);
    const int64_t width = (int64_t) n_layers * n_embd;
    // output-major: every destination row is written once, front to back
    for (int32_t k = 0; k < m; k++) {
        float * dst = out + (int64_t) k * width;
        for (int32_t c = 0; c < n_layers; c++) {
            std::memcpy(dst + (int64_t) c * n_embd, layer_rows[c] + (row0 + k) * n_embd, row_bytes);
        }
    }
}

// The layer list must be strictly ascending, so 3, 3, 7 is refused whatever the variable says. An
// unset variable allows the device path; "0" or text that does not start with a number disables
// it.
bool common_speculative_dflash_device_allowed(const char * env, const int32_t * layers, int32_t n_layers) {
    for (int32_t c = 1; c < n_layers; c++) {
        if (layers[c] <= layers[c - 1]) {
            return false;
        }
    }
    return env == nullptr || std::atoi(env) != 0;
}

// Leaves the object unfinished on purpose of its callers: each concrete constructor must call
// init() afterwards, with the limits that fit how it reads a block.
common_speculative_impl_draft_dflash::common_speculative_impl_draft_dflash(const common_speculative_params & config,
                                                                           int32_t n_seq,
                                                                           common_speculative_type type) :
    common_speculative_impl(type, n_seq, config.draft.n_max),
    params(config.draft), batch(new common_batch()), batch_feat(new common_batch()) {
    common_speculative_require_contexts(params, "DFlash");
    const tarn_model * model_dft = tarn_get_model(params.ctx_dft);
    const tarn_model * model_tgt = tarn_get_model(params.ctx_tgt);
    target_layers = tarn_model_dflash_target_layers(model_dft);
    n_target_layers = target_layers != nullptr ? (int32_t) tarn_model_n_dflash_target_layers(model_dft) : 0;
    if (n_target_layers <= 0) {
        throw std::runtime_error("DFlash model has no target_layer_ids");
    }
    n_embd_tgt = (int32_t) tarn_model_n_embd(model_tgt);
    n_embd_dft = (int32_t) tarn_model_n_embd(model_dft);
    // One feature row joins all target layers: 3 layers of width 1024 give 3072 floats.
    n_feat = n_target_layers * n_embd_tgt;
    bool found = false;
    const std::string bs = meta_text(model_dft, "dflash.block_size", &found);
    block_size = found ? std::atoi(bs.c_str()) : 16;
    causal = meta_text(model_dft, "dflash.attention.causal", nullptr) == "true";
    mask_token_id = tarn_vocab_mask(tarn_model_get_vocab(model_dft));

    LOG_INF("%s: adding speculative implementation '%s'\n", "common_speculative_impl_draft_dflash",
            common_speculative_type_to_name(type));
    LOG_INF("%s: - n_max=%d, n_min=%d, p_min=%.2f\n", "common_speculative_impl_draft_dflash", params.n_max,
            params.n_min, params.p_min);
    LOG_INF("%s: - block_size=%d, mask_token_id=%d, n_extract=%u\n", "common_speculative_impl_draft_dflash", block_size,
            mask_token_id, (unsigned) n_target_layers);
}

common_speculative_impl_draft_dflash::common_speculative_impl_draft_dflash(const common_speculative_params & config,
                                                                           int32_t n_seq) :
    common_speculative_impl_draft_dflash(config, n_seq, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH) {
    init({block_size - 1, true, true, true});
}

common_speculative_impl_draft_dflash::~common_speculative_impl_draft_dflash() {
    common_speculative_draft_samplers_free(smpls, smpls_backend, params.ctx_dft);
}

void common_speculative_impl_draft_dflash::init(const common_speculative_dflash_init_opts & opts) {
    const int32_t n = opts.n_block_max;
    // Either limit can trigger the clamp, and min() leaves one that already fits unchanged. Later
    // reads of a block rely on n_max staying within it.
    if (n < params.n_max || n < params.n_min) {
        LOG_WRN("%s: requested draft size (n_max=%d, n_min=%d) exceeds the trained block size %d -- clamping to %d\n",
                "init", params.n_max, params.n_min, block_size, n);
        params.n_max = std::min(n, params.n_max);
        params.n_min = std::min(n, params.n_min);
    }
    // The base class was given the unclamped value from the config and has to follow.
    n_max = params.n_max;

    batch.reset(new common_batch(params.ctx_dft));
    batch_feat.reset(new common_batch(params.ctx_dft));
    common_speculative_draft_samplers_init(smpls, smpls_backend, params.ctx_dft, n_seq,
                                           params.backend_sampling && opts.backend_samplers);

    for (int32_t c = 0; c < n_target_layers; c++) {
        tarn_set_embeddings_layer_inp(params.ctx_tgt, target_layers[c], true);
    }
    feat_on_device = false;
    if (opts.features_on_device &&
        common_speculative_dflash_device_allowed(std::getenv("TARN_DFLASH_DEV"), target_layers, n_target_layers)) {
        // The device path is requested on the target first, then the draft context is asked
        // whether it can use it. On refusal the request is undone, and process() takes host copies
        // instead.
        tarn_set_embeddings_layer_inp_dev(params.ctx_tgt, true);
        feat_on_device = tarn_draft_target_on_device(params.ctx_dft);
        if (!feat_on_device) {
            tarn_set_embeddings_layer_inp_dev(params.ctx_tgt, false);
        }
    }
    LOG_INF("%s: DFlash target features via %s\n", "init", feat_on_device ? "device buffer" : "host copies");

    tarn_set_embeddings_nextn(params.ctx_dft, true, opts.nextn_masked);
    tarn_set_causal_attn(params.ctx_dft, causal);
}

void common_speculative_impl_draft_dflash::init_ring() {
    // One slot more than the block size matches the range process() keeps, from L - block_size to
    // L inclusive. A position of -1 marks a slot not yet written.
    ring_stride = (int64_t) block_size + 1;
    ring_rows.assign((size_t) (n_seq * ring_stride * n_embd_dft), 0.0f);
    ring_pos.assign((size_t) (n_seq * ring_stride), -1);
}

const float * common_speculative_impl_draft_dflash::ring_row(tarn_seq_id s, tarn_pos pos) const {
    if (ring_stride <= 0 || pos < 0 || s < 0 || s >= n_seq) {
        return nullptr;
    }
    // Positions wrap within the sequence's own slots: with a stride of 9, position 20 uses slot 2,
    // as do 11 and 29. Callers should ask only for a recent position, since an older one has given
    // its slot to a newer one.
    const int64_t slot = (int64_t) s * ring_stride + (int64_t) pos % ring_stride;
    return ring_rows.data() + slot * n_embd_dft;
}

void common_speculative_impl_draft_dflash::begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) {
    const int32_t N = (int32_t) prompt.size();
    if (seq_id < 0 || seq_id >= n_seq || N <= 0) {
        return;
    }
    const tarn_pos pos_max = tarn_memory_seq_pos_max(tarn_get_memory(params.ctx_dft), seq_id);
    // Only a check, nothing is changed: a prompt of 100 tokens needs draft positions up to 99.
    if (pos_max < N - 1) {
        LOG_WRN("%s: ctx_dft pos_max=%d < N-1=%d - process() did not run on every prefill ubatch. Drafts may "
                "degrade.\n",
                "begin", (int) pos_max, N - 1);
    }
}

bool common_speculative_impl_draft_dflash::process(const common_batch & tgt) {
    const int32_t n = (int32_t) tgt.size();
    if (n == 0) {
        return true;
    }
    // The first entry decides for the whole batch. Batches that are empty or of neither kind are
    // skipped and still count as success.
    const common_batch_entry & e0 = tgt.entries[0];
    const bool is_token = e0.token != -1 && e0.embd.data == nullptr;
    const bool media = e0.token == -1 && e0.embd.data != nullptr;
    if (!is_token && !media) {
        return true;
    }
    std::vector<int32_t> first;
    std::vector<int32_t> last;
    common_speculative_batch_spans(tgt, n_seq, first, last);
    // The lower bound of 1 keeps the chunk loop below advancing.
    const int32_t u = std::max<int32_t>(1, (int32_t) tarn_n_ubatch(params.ctx_dft));

    std::vector<const float *> layer_rows;
    if (!feat_on_device) {
        layer_rows.resize((size_t) n_target_layers);
        for (int32_t c = 0; c < n_target_layers; c++) {
            layer_rows[(size_t) c] = tarn_get_embeddings_layer_inp(params.ctx_tgt, target_layers[c]);
            if (layer_rows[(size_t) c] == nullptr) {
                nabla_abort(__FILE__, __LINE__, "DFlash: target layer %d input not extracted.", target_layers[c]);
            }
        }
    }

    for (int32_t s = 0; s < n_seq; s++) {
        const int32_t a = first[(size_t) s];
        const int32_t b = last[(size_t) s];
        if (a < 0) {
            continue;
        }
        // Both span ends are inclusive. The loops below treat everything between them as this
        // sequence's entries, so its rows must be contiguous in the batch.
        const int32_t c = b - a + 1;
        if (media && c > 1 && tgt.entries[(size_t) a].pos[0] == tgt.entries[(size_t) b].pos[0]) {
            continue;   // an image's rows sharing one position carry no token features
        }
        for (int32_t offset = 0; offset < c; offset += u) {
            // A span of 1000 rows with a micro-batch of 512 is fed as 512 and then 488.
            const int32_t m = std::min(u, c - offset);
            batch_feat->clear();
            if (feat_on_device) {
                for (int32_t j = 0; j < m; j++) {
                    const tarn_pos p = tgt.entries[(size_t) (a + offset + j)].pos[0];
                    const tarn_pos pos[4] = {p, p, p, 0};
                    // On the device path the entry carries only the row's index in the target
                    // batch, not the feature data.
                    batch_feat->add_embd_at(a + offset + j, pos, s, false);
                }
            } else {
                // Resized before the views below are taken, because a reallocation afterwards
                // would leave them dangling.
                feat.resize((size_t) m * (size_t) n_feat);
                common_speculative_dflash_copy_features(layer_rows.data(), n_target_layers, n_embd_tgt,
                                                        (int64_t) a + offset, m, feat.data());
                for (int32_t j = 0; j < m; j++) {
                    const tarn_pos p = tgt.entries[(size_t) (a + offset + j)].pos[0];
                    const tarn_pos pos[4] = {p, p, p, 0};
                    batch_feat->add_embd(tarn_embd_view{feat.data() + (size_t) j * n_feat, 1, (uint64_t) n_feat}, pos,
                                         s, false);
                }
            }
            const int32_t rc = tarn_process(params.ctx_dft, 1, batch_feat->get_sub_batch(0, m));
            if (rc != 0) {
                LOG_ERR("%s: tarn_process(ctx_dft) failed rc=%d (n_tokens=%d, offset=%d)\n", "process", rc, m, offset);
                return false;
            }
            if (ring_stride <= 0) {
                continue;
            }
            // Rows are read after each chunk and are counted from the chunk's start, hence the
            // index j rather than the offset in the span.
            const float * h = tarn_get_embeddings_nextn(params.ctx_dft);
            if (h == nullptr) {
                continue;
            }
            const tarn_pos L = batch_feat->entries[(size_t) m - 1].pos[0];
            for (int32_t j = 0; j < m; j++) {
                const tarn_pos p = batch_feat->entries[(size_t) j].pos[0];
                // Only rows that can stay in the ring are copied. For L = 100 and a block size of
                // 8 these are positions 92 to 100, nine rows for nine slots.
                if (p < std::max<tarn_pos>(0, L - block_size)) {
                    continue;
                }
                const int64_t slot = (int64_t) s * ring_stride + (int64_t) p % ring_stride;
                std::memcpy(ring_rows.data() + slot * n_embd_dft, h + (int64_t) j * n_embd_dft,
                            (size_t) n_embd_dft * sizeof(float));
                ring_pos[(size_t) slot] = p;
            }
        }
    }
    return true;
}

// Puts the blocks of all drafting sequences into one batch and returns where each begins, or -1
// for a sequence that sits out. Two drafting sequences with 5 entries each start at 0 and 5.
std::vector<int32_t> common_speculative_impl_draft_dflash::fill_blocks(
    const std::vector<common_speculative_request> & dparams, int32_t n_entries, bool outputs) {
    batch->clear();
    std::vector<int32_t> start((size_t) n_seq, -1);
    for (int32_t s = 0; s < n_seq && s < (int32_t) dparams.size(); s++) {
        const common_speculative_request & dp = dparams[(size_t) s];
        if (!dp.drafting) {
            continue;
        }
        // Clears what the sampler kept from the previous draft before a new block is read.
        common_sampler_reset(smpls[(size_t) s]);
        start[(size_t) s] = (int32_t) batch->size();
        batch->add_token(dp.id_last, dp.n_past, s, outputs);
        for (int32_t j = 1; j < n_entries; j++) {
            batch->add_token(mask_token_id, dp.n_past + j, s, outputs);
        }
    }
    return start;
}

bool common_speculative_impl_draft_dflash::decode_blocks() {
    // Nothing to draft is reported like a failure, but silently; callers return in both cases.
    if (batch->size() == 0) {
        return false;
    }
    const int32_t rc = tarn_process(params.ctx_dft, 1, batch->get_sub_batch(0, (int32_t) batch->size()));
    if (rc != 0) {
        LOG_WRN("%s: tarn_process returned %d\n", "draft", rc);
        return false;
    }
    return true;
}

void common_speculative_impl_draft_dflash::draft(std::vector<common_speculative_request> & dparams) {
    const std::vector<int32_t> start = fill_blocks(dparams, params.n_max + 1, true);
    if (!decode_blocks()) {
        return;
    }
    for (int32_t s = 0; s < n_seq; s++) {
        if (start[(size_t) s] < 0) {
            continue;
        }
        common_speculative_request & dp = dparams[(size_t) s];
        // greedy: the candidates are not handed out
        std::vector<std::vector<tarn_token_candidate>> * probs = dp.probs;
        dp.probs = nullptr;
        // Starts at 1 because the output at the last accepted token is not used; entry j yields
        // the draft token at index j - 1. The first refused position ends the draft and keeps the
        // earlier tokens.
        for (int32_t j = 1; j <= params.n_max; j++) {
            if (!common_speculative_draft_take(smpls[(size_t) s], params.ctx_dft, start[(size_t) s] + j, dp,
                                               params.p_min, s, j - 1, true)) {
                break;
            }
        }
        dp.probs = probs;
        // A draft below n_min is dropped whole; no candidates need clearing, as the list was
        // detached during the loop.
        if (!dp.result->empty() && (int32_t) dp.result->size() < params.n_min) {
            dp.result->clear();
        }
    }
}
