// Failed restores of the paired memories, one table over all of them (the sliding-window cache
// pair, the DSA and MSA caches with their indexer cache, the DSA caches beside a window cache, the
// hybrid, the hybrid with a window pair, and the index-pool hybrid built on the hybrid pair): a
// saved sequence cut short anywhere, the second member's part included, is refused, and every
// member keeps what it held. A destination that was free is exactly as before (positions of every
// member and a saved blob of the whole memory byte for byte); one that held a sequence is dropped
// by every member alike; a failed restore of the whole memory leaves every member empty. The
// uncut stream still restores afterwards, to the byte.
#include "kv-cache-fixtures.h"
#include "memory/tarn-kv-cache-dsa.h"
#include "memory/tarn-kv-cache-iswa.h"
#include "memory/tarn-kv-cache-msa.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-index-pool.h"
#include "memory/tarn-state-io.h"
#include "tarn-log-capture.h"
#include "vocab/tarn-vocab.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

constexpr uint32_t N_SEQ = 3;
constexpr tarn_seq_id SRC_SEQ = 0;    // the saved sequence
constexpr tarn_seq_id FREE_SEQ = 0;   // free in the destination memory
constexpr tarn_seq_id HELD_SEQ = 2;   // held by the destination memory

// A paired memory over its own model, with the caches and recurrent memories it is made of.
struct built_pair {
    std::unique_ptr<kv_test_model> tm;
    std::unique_ptr<tarn_memory_i> mem;
    const tarn_memory_i * first = nullptr;    // its part opens the stream
    const tarn_memory_i * second = nullptr;   // its part follows
    std::vector<tarn_kv_cache *> caches;
    std::vector<tarn_memory_recurrent *> recurrent;
};

struct pair_row {
    const char * name;
    std::function<built_pair()> make;
};

// Layer 1 a window layer.
void with_window(tarn_hparams & hp, uint32_t il) {
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    hp.n_swa = 4;
    hp.swa_layers[il] = 1;
}

// Layer 0 recurrent.
void with_recurrent(tarn_hparams & hp) {
    hp.n_embd_r_fixed = 6;
    hp.ssm_d_state = 2;
    hp.ssm_d_inner = 2;
    hp.recurrent_layer_arr[0] = 1;
}

void with_indexer(tarn_hparams & hp) {
    hp.indexer_head_size = 8;
    hp.rope_layers.fill(1);
    hp.kv_source_arr[1] = 0;   // the main cache's own sharing must not reach the indexer
}

built_pair make_iswa() {
    built_pair b;
    b.tm = std::make_unique<kv_test_model>(2, 2, 4, 4);
    const tarn_hparams & hp = b.tm->hp();
    with_window(b.tm->hp(), 1);
    kv_cache_opts o;
    o.n_seq_max = N_SEQ;
    o.kv_size = 64;
    o.filter = [&hp](int32_t il) { return !hp.is_swa((uint32_t) il); };
    auto base = make_kv_cache(*b.tm, o);
    o.filter = [&hp](int32_t il) { return hp.is_swa((uint32_t) il); };
    o.n_swa = hp.n_swa;
    o.swa_type = TARN_SWA_TYPE_STANDARD;
    auto swa = make_kv_cache(*b.tm, o);
    auto pair = std::make_unique<tarn_kv_cache_iswa>(true, std::move(base), std::move(swa));
    b.first = pair->get_base();
    b.second = pair->get_swa();
    b.caches = {pair->get_base(), pair->get_swa()};
    b.mem = std::move(pair);
    return b;
}

template <typename Indexed> built_pair make_indexed() {
    built_pair b;
    b.tm = std::make_unique<kv_test_model>(2, 2, 8, 8);
    with_indexer(b.tm->hp());
    auto pair = std::make_unique<Indexed>(b.tm->model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, true, 256,
                                          N_SEQ, 0, TARN_SWA_TYPE_NONE, tarn_memory_layer_filter_cb(),
                                          tarn_memory_layer_filter_cb(), tarn_memory_layer_reuse_cb());
    b.first = pair->get_main();
    b.second = pair->get_idx();
    b.caches = {pair->get_main(), pair->get_idx()};
    b.mem = std::move(pair);
    return b;
}

built_pair make_dsa_iswa() {
    built_pair b;
    b.tm = std::make_unique<kv_test_model>(2, 2, 8, 8);
    with_indexer(b.tm->hp());
    b.tm->hp().kv_source_arr[1] = 1;
    with_window(b.tm->hp(), 1);
    auto pair = std::make_unique<tarn_kv_cache_dsa_iswa>(
        b.tm->model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, false, true, 256, N_SEQ, 8,
        tarn_memory_layer_filter_cb(), tarn_memory_layer_filter_cb(), tarn_memory_layer_reuse_cb());
    b.first = pair->get_dsa();
    b.second = pair->get_swa();
    b.caches = {pair->get_dsa()->get_main(), pair->get_dsa()->get_idx(), pair->get_swa()};
    b.mem = std::move(pair);
    return b;
}

built_pair make_hybrid() {
    built_pair b;
    b.tm = std::make_unique<kv_test_model>(2, 2, 4, 4);
    with_recurrent(b.tm->hp());
    auto pair = std::make_unique<tarn_memory_hybrid>(
        b.tm->model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, 256, 0, TARN_SWA_TYPE_NONE, NABLA_TYPE_F32,
        NABLA_TYPE_F32, N_SEQ, N_SEQ, 0, false, true, tarn_memory_layer_filter_cb(), tarn_memory_layer_filter_cb());
    b.first = pair->get_mem_attn();
    b.second = pair->get_mem_recr();
    b.caches = {pair->get_mem_attn()};
    b.recurrent = {pair->get_mem_recr()};
    b.mem = std::move(pair);
    return b;
}

built_pair make_hybrid_iswa() {
    built_pair b;
    b.tm = std::make_unique<kv_test_model>(3, 2, 4, 4);
    with_recurrent(b.tm->hp());
    with_window(b.tm->hp(), 2);
    auto pair = std::make_unique<tarn_memory_hybrid_iswa>(
        b.tm->model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false, 256, 8, NABLA_TYPE_F32, NABLA_TYPE_F32,
        N_SEQ, N_SEQ, 0, false, true, tarn_memory_layer_filter_cb(), tarn_memory_layer_filter_cb());
    b.first = pair->get_mem_attn();
    b.second = pair->get_mem_recr();
    b.caches = {pair->get_mem_attn()->get_base(), pair->get_mem_attn()->get_swa()};
    b.recurrent = {pair->get_mem_recr()};
    b.mem = std::move(pair);
    return b;
}

// The hybrid pair with an indexer cache after it: the second member's part is the recurrent one.
built_pair make_index_pool() {
    built_pair b;
    b.tm = std::make_unique<kv_test_model>(2, 2, 4, 4);
    with_recurrent(b.tm->hp());
    b.tm->hp().indexer_head_size = 4;
    b.tm->hp().indexer_kpool = 4;
    auto attn = [](int32_t il) { return il == 1; };
    auto recr = [](int32_t il) { return il == 0; };
    auto pair = std::make_unique<tarn_memory_hybrid_idx>(b.tm->model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false,
                                                         256, 0, TARN_SWA_TYPE_NONE, NABLA_TYPE_F32, NABLA_TYPE_F32,
                                                         N_SEQ, N_SEQ, 0, false, true, attn, recr, attn);
    b.first = pair->get_mem_attn();
    b.second = pair->get_mem_recr();
    b.caches = {pair->get_mem_attn(), pair->get_mem_idx()};
    b.recurrent = {pair->get_mem_recr()};
    b.mem = std::move(pair);
    return b;
}

const std::vector<pair_row> & pair_rows() {
    static const std::vector<pair_row> rows = {
        {"sliding-window pair", make_iswa},
        {"DSA caches", make_indexed<tarn_kv_cache_dsa>},
        {"MSA caches", make_indexed<tarn_kv_cache_msa>},
        {"DSA caches with a window cache", make_dsa_iswa},
        {"hybrid", make_hybrid},
        {"hybrid with a window pair", make_hybrid_iswa},
        {"index-pool hybrid", make_index_pool},
    };
    return rows;
}

// Places n tokens of sequence s from position 0, as a decode would.
void decode(tarn_memory_i & mem, tarn_seq_id s, int n) {
    tarn_batch_ext b;
    b.capacity = (size_t) n;
    b.n_embd = 4;
    b.n_embd_alt = 4;
    b.n_seq_max = N_SEQ;
    b.n_vocab = 1000;
    b.n_pos_per_embd = 1;
    for (int i = 0; i < n; i++) {
        tarn_batch_ext_entry e;
        e.token = (tarn_token) (100 + 10 * s + i);
        e.pos[0] = i;
        e.seq_ids = {s};
        e.output = true;
        b.entries.push_back(e);
    }
    tarn_vocab vocab;
    tarn_batch_allocr a(1, false);
    ASSERT_TRUE(a.init(b, vocab, false));
    tarn_memory_context_ptr ctx = mem.init_batch(a, 8, false);
    ASSERT_EQ(ctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    do {
        ASSERT_TRUE(ctx->apply());
    } while (ctx->next());
}

// Every byte of every tensor of the members, so that saved rows tell one memory from another.
void fill_rows(const built_pair & b, uint8_t seed) {
    std::vector<struct nabla_tensor *> tensors;
    for (const tarn_kv_cache * kv : b.caches) {
        for (const auto & layer : kv->get_layers()) {
            for (struct nabla_tensor * t : {layer.k, layer.v}) {
                if (t != nullptr) {
                    tensors.push_back(t);
                }
            }
        }
    }
    for (const tarn_memory_recurrent * rs : b.recurrent) {
        for (const auto * list : {&rs->r_l, &rs->s_l, &rs->ple_r_l}) {
            for (struct nabla_tensor * t : *list) {
                if (t != nullptr) {
                    tensors.push_back(t);
                }
            }
        }
    }
    ASSERT_FALSE(tensors.empty());
    for (size_t k = 0; k < tensors.size(); k++) {
        std::vector<uint8_t> bytes(nabla_nbytes(tensors[k]));
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = (uint8_t) (seed * 31 + k * 17 + i * 7 + i / 251);
        }
        nabla_backend_tensor_set(tensors[k], bytes.data(), 0, bytes.size());
    }
}

std::vector<uint8_t> save(const tarn_memory_i & mem, tarn_seq_id seq_id) {
    tarn_io_write_dummy count(false);
    mem.state_write(count, seq_id);
    std::vector<uint8_t> buf(count.n_bytes());
    {
        tarn_io_write_host w(buf.data(), buf.size());
        mem.state_write(w, seq_id);
    }
    return buf;
}

size_t state_size(const tarn_memory_i & mem, tarn_seq_id seq_id) {
    tarn_io_write_dummy count(false);
    mem.state_write(count, seq_id);
    return count.n_bytes();
}

// The first and last position of every sequence in every cache and recurrent memory of the pair.
struct held_range {
    std::string member;
    tarn_seq_id seq;
    tarn_pos min, max;
    bool operator==(const held_range & o) const {
        return member == o.member && seq == o.seq && min == o.min && max == o.max;
    }
};

std::ostream & operator<<(std::ostream & os, const held_range & r) {
    return os << r.member << " seq " << r.seq << " [" << r.min << ", " << r.max << "]";
}

std::vector<held_range> positions(const built_pair & b) {
    std::vector<const tarn_memory_i *> members(b.caches.begin(), b.caches.end());
    members.insert(members.end(), b.recurrent.begin(), b.recurrent.end());
    std::vector<held_range> out;
    for (size_t m = 0; m < members.size(); m++) {
        for (tarn_seq_id s = 0; s < (tarn_seq_id) N_SEQ; s++) {
            out.push_back({"member " + std::to_string(m), s, members[m]->seq_pos_min(s), members[m]->seq_pos_max(s)});
        }
    }
    return out;
}

// Where the stream is cut, from the lengths of the first and second member's parts and the whole.
struct cut_row {
    const char * where;
    std::function<size_t(size_t first, size_t second, size_t total)> at;
};

const std::vector<cut_row> & cut_rows() {
    static const std::vector<cut_row> rows = {
        {"inside the first member's part", [](size_t first, size_t, size_t) { return first / 2; }},
        {"in the second member's first value", [](size_t first, size_t, size_t) { return first + 2; }},
        {"inside the second member's part", [](size_t first, size_t second, size_t) { return first + second / 2; }},
        {"at the last byte", [](size_t, size_t, size_t total) { return total - 1; }},
    };
    return rows;
}

enum class dest_kind {
    free_seq,
    held_seq,
    whole
};

// The destination: sequences 1 and 2 held, sequence 0 free; its rows differ from the source's.
built_pair make_destination(const pair_row & row) {
    built_pair dst = row.make();
    decode(*dst.mem, 1, 5);
    decode(*dst.mem, HELD_SEQ, 3);
    fill_rows(dst, 2);
    return dst;
}

}   // namespace

TEST(MemoryPairRestore, CutStreamLeavesEveryMemberAsItWas) {
    tarn_log_capture quiet;
    for (const pair_row & row : pair_rows()) {
        SCOPED_TRACE(row.name);
        built_pair src = row.make();
        decode(*src.mem, SRC_SEQ, 6);
        fill_rows(src, 1);
        const std::vector<uint8_t> blob = save(*src.mem, SRC_SEQ);
        const size_t len_first = state_size(*src.first, SRC_SEQ);
        const size_t len_second = state_size(*src.second, SRC_SEQ);
        ASSERT_GT(len_first, 8u);
        ASSERT_GT(len_second, 8u);
        ASSERT_LE(len_first + len_second, blob.size());

        for (const cut_row & cut : cut_rows()) {
            const size_t n = cut.at(len_first, len_second, blob.size());
            ASSERT_LT(n, blob.size()) << cut.where;
            for (dest_kind kind : {dest_kind::free_seq, dest_kind::held_seq, dest_kind::whole}) {
                const tarn_seq_id dest = kind == dest_kind::free_seq   ? FREE_SEQ
                                         : kind == dest_kind::held_seq ? HELD_SEQ
                                                                       : -1;
                SCOPED_TRACE(std::string(cut.where) + ", into sequence " + std::to_string(dest));
                built_pair dst = make_destination(row);
                const std::vector<held_range> before = positions(dst);
                const std::vector<uint8_t> whole_before = save(*dst.mem, -1);
                const std::vector<uint8_t> seq1_before = save(*dst.mem, 1);
                {
                    tarn_io_read_host r(blob.data(), n);
                    EXPECT_ANY_THROW(dst.mem->state_read(r, dest));
                    r.discard();
                }
                const std::vector<held_range> after = positions(dst);
                if (kind == dest_kind::free_seq) {
                    EXPECT_EQ(after, before);
                    EXPECT_TRUE(save(*dst.mem, -1) == whole_before);
                    continue;
                }
                for (const held_range & h : after) {
                    if (kind == dest_kind::whole || h.seq == dest) {
                        EXPECT_EQ(h.max, -1) << h;   // no member keeps what the others dropped
                        EXPECT_EQ(h.min, -1) << h;
                    }
                }
                if (kind == dest_kind::held_seq) {
                    for (size_t i = 0; i < after.size(); i++) {
                        if (after[i].seq != dest) {
                            EXPECT_EQ(after[i], before[i]);
                        }
                    }
                    EXPECT_TRUE(save(*dst.mem, 1) == seq1_before);
                }
            }
        }

        // the uncut stream still restores, and saves again to the byte
        built_pair dst = make_destination(row);
        {
            tarn_io_read_host r(blob.data(), blob.size());
            dst.mem->state_read(r, FREE_SEQ);
        }
        EXPECT_TRUE(save(*dst.mem, FREE_SEQ) == blob);
        EXPECT_EQ(dst.mem->seq_pos_max(FREE_SEQ), src.mem->seq_pos_max(SRC_SEQ));
    }
}
