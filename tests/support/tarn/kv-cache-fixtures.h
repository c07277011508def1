#pragma once
// Fixtures for KV cache tests: a small model (the stand-in class with hyper-parameters set in
// code), micro-batches built token by token, and full dumps of a cache's cell bookkeeping for
// before/after comparisons. Header-only: only programs linked with the model library use it.
#include "memory/tarn-kv-cache.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tarn_test {

// One token of a micro-batch: main position, sequence ids, token id, and 2-D components.
struct kv_tok {
    tarn_pos pos = 0;
    std::vector<tarn_seq_id> seqs = {0};
    tarn_token token = -1;
    tarn_pos y = 0;
    tarn_pos x = 0;
};

struct kv_ubatch_opts {
    bool tokens = true;   // carries token ids
    uint32_t n_pos = 1;   // position components (3 or more: 2-D)
    bool equal_seqs = false;
    uint32_t n_seqs = 0;   // 0: the number of distinct first sequences
};

// A micro-batch whose data block holds the given tokens; seq_id_unq lists the distinct ids in
// order of first appearance.
inline tarn_ubatch make_kv_ubatch(const std::vector<kv_tok> & toks, const kv_ubatch_opts & o = {}) {
    auto d = std::make_shared<tarn_ubatch::data_t>();
    const uint32_t n = (uint32_t) toks.size();
    d->token.resize(n);
    d->pos.assign((size_t) n * std::max<uint32_t>(o.n_pos, 1), 0);
    d->n_seq_id.resize(n);
    d->output.assign(n, 1);
    d->seq_idx.assign(TARN_MAX_SEQ, -1);
    size_t n_ids = 0;
    for (const auto & t : toks) {
        n_ids += t.seqs.size();
    }
    d->seq_id_data.reserve(n_ids);
    for (uint32_t i = 0; i < n; i++) {
        d->token[i] = toks[i].token >= 0 ? toks[i].token : (tarn_token) (1000 + toks[i].pos);
        d->pos[i] = toks[i].pos;
        if (o.n_pos >= 3) {
            d->pos[i + n] = toks[i].y;
            d->pos[i + 2 * n] = toks[i].x;
        }
        d->n_seq_id[i] = (int32_t) toks[i].seqs.size();
        for (tarn_seq_id s : toks[i].seqs) {
            d->seq_id_data.push_back(s);
            if (s >= 0 && s < TARN_MAX_SEQ && d->seq_idx[s] < 0) {
                d->seq_idx[s] = (int32_t) d->seq_id_unq.size();
                d->seq_id_unq.push_back(s);
            }
        }
    }
    size_t off = 0;
    for (uint32_t i = 0; i < n; i++) {
        d->seq_id.push_back(d->seq_id_data.data() + off);
        off += toks[i].seqs.size();
    }
    tarn_ubatch u;
    u.b_equal_seqs = o.equal_seqs ? 1 : 0;
    u.n_tokens = n;
    u.n_seqs_unq = (uint32_t) d->seq_id_unq.size();
    u.n_seqs = o.n_seqs != 0 ? o.n_seqs : u.n_seqs_unq;
    u.n_seq_tokens = u.n_seqs != 0 ? n / u.n_seqs : n;
    u.n_pos = o.n_pos;
    u.token = o.tokens ? d->token.data() : nullptr;
    u.pos = d->pos.data();
    u.n_seq_id = d->n_seq_id.data();
    u.seq_id = d->seq_id.data();
    u.seq_id_unq = d->seq_id_unq.data();
    u.seq_idx = d->seq_idx.data();
    u.output = d->output.data();
    u.data = d;
    return u;
}

// Tokens of one sequence at positions p0 .. p0 + n - 1.
inline std::vector<kv_tok> kv_run(tarn_seq_id s, tarn_pos p0, int n) {
    std::vector<kv_tok> t;
    for (int i = 0; i < n; i++) {
        t.push_back({p0 + i, {s}});
    }
    return t;
}

// Cells a .. a + n - 1.
inline std::vector<uint32_t> kv_cell_range(uint32_t a, uint32_t n) {
    std::vector<uint32_t> r;
    for (uint32_t i = 0; i < n; i++) {
        r.push_back(a + i);
    }
    return r;
}

// Writes the tokens into the given cells of stream 0 (the head moves behind the last one).
inline void kv_place_cells(tarn_kv_cache & kv, const std::vector<kv_tok> & toks, const std::vector<uint32_t> & cells) {
    slot_info si;
    si.strm = {0};
    si.idxs = {cells};
    kv.apply_ubatch(si, make_kv_ubatch(toks));
}

// A model whose hyper-parameters the test sets; every layer has heads KV heads of head_k/head_v.
struct kv_test_model {
    std::unique_ptr<stand_in_arch_model> m;

    explicit kv_test_model(uint32_t n_layer = 2, uint32_t n_head_kv = 2, uint32_t head_k = 64, uint32_t head_v = 64) {
        m = std::make_unique<stand_in_arch_model>(tarn_model_default_params());
        tarn_hparams & hp = m->hparams;
        hp.n_layer_all = n_layer;
        hp.n_embd_head_k_full = head_k;
        hp.n_embd_head_v_full = head_v;
        hp.n_embd_head_k_swa = head_k;
        hp.n_embd_head_v_swa = head_v;
        for (uint32_t il = 0; il < n_layer; il++) {
            hp.n_head_arr[il] = n_head_kv;
            hp.n_head_kv_arr[il] = n_head_kv;
        }
        m->layers.resize(n_layer);
    }
    tarn_model & model() { return *m; }
    tarn_hparams & hp() { return m->hparams; }
};

struct kv_cache_opts {
    nabla_type type_k = NABLA_TYPE_F16;
    nabla_type type_v = NABLA_TYPE_F16;
    bool v_trans = false;
    bool unified = true;
    uint32_t kv_size = 256;
    uint32_t n_seq_max = 1;
    uint32_t n_swa = 0;
    tarn_swa_type swa_type = TARN_SWA_TYPE_NONE;
    bool no_alloc = false;
    tarn_kv_cache * source = nullptr;
    tarn_memory_layer_filter_cb filter;
    tarn_memory_layer_reuse_cb reuse;
    tarn_memory_layer_share_cb share;
    const char * prefix = "";
};

inline std::unique_ptr<tarn_kv_cache> make_kv_cache(kv_test_model & tm, const kv_cache_opts & o) {
    return std::make_unique<tarn_kv_cache>(tm.model(), o.no_alloc, tm.hp(), o.type_k, o.type_v, o.v_trans, false,
                                           o.unified, o.kv_size, o.n_seq_max, o.n_swa, o.swa_type, o.source, o.filter,
                                           o.reuse, o.share, o.prefix, false);
}

// Everything observable of a cache's cells and heads, one line per used cell and sequence.
inline std::string dump_kv_cache(const tarn_kv_cache & kv) {
    std::ostringstream os;
    for (uint32_t s = 0; s < kv.get_n_stream(); s++) {
        const tarn_kv_cells & c = kv.get_stream_cells(s);
        os << "stream " << s << " head " << kv.get_head(s) << " used " << c.get_used() << " max " << c.used_max_p1()
           << "\n";
        for (uint32_t i = 0; i < c.size(); i++) {
            if (c.is_empty(i)) {
                continue;
            }
            os << " cell " << i << " pos " << c.pos_get(i) << " seqs " << c.seq[i].to_string().substr(240) << " ext "
               << c.ext[i].x << "," << c.ext[i].y << "," << c.ext[i].tok << "\n";
        }
        for (int q = 0; q < TARN_MAX_SEQ; q++) {
            if (c.seq_pos_min(q) >= 0) {
                os << " seq " << q << " [" << c.seq_pos_min(q) << ", " << c.seq_pos_max(q) << "] n "
                   << c.seq_pos[q].size() << "\n";
            }
        }
    }
    return os.str();
}

}   // namespace tarn_test
