// The DSV4 compressed cache: construction of its members and storage maps, batch preparation
// with coupled raw writes, rollback budgets, sequence operations and the state stream.
#include "kv-cache-fixtures.h"
#include "dsv4-plan-sim.h"
#include "host-tensors.h"
#include "nabla-backend.h"
#include "memory/tarn-kv-cache-dsv4-inputs.h"
#include "memory/tarn-kv-cache-dsv4.h"
#include "tarn-log-capture.h"
#include "memory/tarn-state-io.h"
#include "vocab/tarn-vocab.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

constexpr uint32_t HK = 16;   // key head size
constexpr uint32_t IK = 8;    // indexer key length

// Five layers: 0 without compression, 1 and 3 CSA, 2 HCA, 4 CSA.
struct dsv4_model {
    kv_test_model tm{5, 1, HK, HK};
    // The flag switches the architecture and the ratios together. With v41 the blocks are 2 and 1
    // tokens long, otherwise 4 and 128, and the expected row counts in the tests follow from these
    // numbers.
    explicit dsv4_model(bool v41 = false) {
        tm.m->arch = v41 ? LLM_ARCH_DEEPSEEK41 : LLM_ARCH_DEEPSEEK4;
        tarn_hparams & hp = tm.hp();
        hp.indexer_head_size = IK;
        hp.n_swa = 8;
        hp.swa_type = TARN_SWA_TYPE_STANDARD;
        for (uint32_t il = 0; il < 5; il++) {
            hp.swa_layers[il] = 1;
        }
        const uint32_t csa = v41 ? 2 : 4;
        const uint32_t hca = v41 ? 1 : 128;
        hp.compress_ratios[1] = csa;
        hp.compress_ratios[2] = hca;
        hp.compress_ratios[3] = csa;
        hp.compress_ratios[4] = csa;
    }
};

// With n_rs_seq = 4 a state tensor holds five planes, the live one and four snapshots, each with
// one slice per stream.
struct mem_opts {
    uint32_t kv_size = 64;
    uint32_t n_seq_max = 2;
    uint32_t n_ubatch = 16;
    uint32_t n_rs_seq = 4;
};

std::unique_ptr<tarn_kv_cache_dsv4> make_mem(dsv4_model & m, const mem_opts & o = {}) {
    // Swallows the construction log while the cache is built; the test that checks the log builds
    // its cache itself.
    tarn_log_capture quiet;
    return std::make_unique<tarn_kv_cache_dsv4>(m.tm.model(), false, NABLA_TYPE_F32, NABLA_TYPE_F32, false, false,
                                                false, true, o.kv_size, o.n_seq_max, o.n_ubatch, o.n_rs_seq,
                                                tarn_memory_layer_filter_cb(), tarn_memory_layer_reuse_cb());
}

// Lists model layer numbers in storage order. A slot in layers is not a layer number: in the
// default model slot 0 is layer 1.
std::vector<uint32_t> state_layers(const tarn_dsv4_comp_state & st) {
    std::vector<uint32_t> r;
    for (const auto & l : st.layers) {
        r.push_back(l.il);
    }
    return r;
}

struct btok {
    tarn_pos pos;
    std::vector<tarn_seq_id> seqs;
    tarn_token tok = -1;   // -1: 100 + pos
};

// Turns the short token list into a batch with every token marked as output. The largest id built
// in these tests is 500 + 20 = 520, below the n_vocab set here.
tarn_batch_ext make_batch(const std::vector<btok> & toks, uint32_t n_seq_max) {
    tarn_batch_ext b;
    b.capacity = toks.size();
    b.n_embd = 4;
    b.n_embd_alt = 4;
    b.n_seq_max = n_seq_max;
    b.n_vocab = 1000;
    b.n_pos_per_embd = 1;
    for (size_t i = 0; i < toks.size(); i++) {
        tarn_batch_ext_entry e;
        // Tying the default id to the position lets a test name the token it expects at a
        // position, such as 108 for position 8.
        e.token = toks[i].tok >= 0 ? toks[i].tok : (tarn_token) (100 + toks[i].pos);
        e.pos[0] = toks[i].pos;
        e.seq_ids = toks[i].seqs;
        e.output = true;
        b.entries.push_back(e);
    }
    return b;
}

// Leaves tok at -1, so the ids are 100 + position.
std::vector<btok> run_of(tarn_seq_id s, tarn_pos p0, int n) {
    std::vector<btok> r;
    for (int i = 0; i < n; i++) {
        r.push_back({p0 + i, {s}});
    }
    return r;
}

// Prepares a batch; computes it (apply, next) unless told not to. Returns the context.
tarn_memory_context_ptr decode(tarn_kv_cache_dsv4 & mem, const std::vector<btok> & toks, uint32_t n_ubatch,
                               bool compute = true) {
    // The batch, vocabulary and allocator end with this call, yet callers go on reading
    // micro-batches and plans from the returned context.
    tarn_vocab vocab;
    tarn_batch_ext b = make_batch(toks, mem.get_n_seq_max());
    tarn_batch_allocr a(1, false);
    EXPECT_TRUE(a.init(b, vocab, false));
    auto ctx = mem.init_batch(a, n_ubatch, false);
    EXPECT_EQ(ctx->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    if (compute && ctx->get_status() == TARN_MEMORY_STATUS_SUCCESS) {
        // Each micro-batch is applied before next() moves on, and next() returns false after the
        // last. With compute off the context stays at its first micro-batch, and the cache's
        // rollback counters stay as they were.
        do {
            EXPECT_TRUE(ctx->apply());
        } while (ctx->next());
    }
    return ctx;
}

// ---- construction ----

TEST(Dsv4Cache, CompressedCacheSizes) {
    struct row {
        uint32_t kv_size, csa, hca;
        const char * log_csa;
    };
    // Cells are kv_size / ratio rounded up, at least 1, then padded to a multiple of 256. So 1025
    // / 4 gives 257 and takes 512, while 1025 / 128 gives 9 and takes 256. The log shows the count
    // before padding.
    for (const row & r : std::vector<row>{{1000, 256, 256, "size = 250 cells"},
                                          {1025, 512, 256, "size = 257 cells"},
                                          {0, 256, 256, "size = 1 cells"}}) {
        SCOPED_TRACE(r.kv_size);
        dsv4_model m;
        tarn_log_capture log;
        auto mem = std::make_unique<tarn_kv_cache_dsv4>(m.tm.model(), true, NABLA_TYPE_F32, NABLA_TYPE_F32, false,
                                                        false, false, false, r.kv_size, 1, 16, 0,
                                                        tarn_memory_layer_filter_cb(), tarn_memory_layer_reuse_cb());
        EXPECT_EQ(mem->get_csa()->get_size(), r.csa);
        EXPECT_EQ(mem->get_lid()->get_size(), r.csa);
        EXPECT_EQ(mem->get_hca()->get_size(), r.hca);
        EXPECT_TRUE(log.contains(std::string("creating DSV4 CSA compressed KV cache, ") + r.log_csa));
    }
}

TEST(Dsv4Cache, MembersOfDeepseek4) {
    dsv4_model m;
    mem_opts o;
    // Three snapshot planes plus the live one, times two streams, give the 4 * 2 slices checked
    // below.
    o.n_rs_seq = 3;
    auto mem = make_mem(m, o);
    EXPECT_EQ(mem->get_csa()->get_layer_ids(), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(mem->get_hca()->get_layer_ids(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(mem->get_lid()->get_layer_ids(), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(state_layers(*mem->get_comp_csa()), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(state_layers(*mem->get_comp_hca()), (std::vector<uint32_t>{2}));
    EXPECT_EQ(state_layers(*mem->get_comp_lid()), (std::vector<uint32_t>{1, 3, 4}));
    // Layer 0 has no ratio and so no compressed source, shown as -1; the other layers read their
    // own storage.
    EXPECT_EQ(mem->get_layer_comp_src(), (std::vector<int32_t>{-1, 1, 2, 3, 4}));

    struct shape {
        const tarn_dsv4_comp_state * st;
        uint32_t ratio, rows, width;
    };
    // CSA and LID keep two blocks of rows per stream, 2 * 4 = 8, while HCA keeps one block of 128.
    for (const shape & s : std::vector<shape>{{mem->get_comp_csa(), 4, 8, 2 * HK},
                                              {mem->get_comp_hca(), 128, 128, HK},
                                              {mem->get_comp_lid(), 4, 8, 2 * IK}}) {
        EXPECT_EQ(s.st->ratio, s.ratio);
        const nabla_tensor * t = s.st->layers[0].kv;
        EXPECT_EQ(t->type, NABLA_TYPE_F32);
        EXPECT_EQ(t->ne[0], s.width);
        EXPECT_EQ(t->ne[1], s.rows);
        EXPECT_EQ(t->ne[2], 4 * 2);   // (rs_seq + 1) * streams
        // Counts the rows of one plane over both streams. This is the H by which plans step from
        // one plane to the next.
        EXPECT_EQ(s.st->get_n_rows(), 2 * s.rows);
    }
    // Tensor names carry the model layer, not the slot: slot 0 is l1 and slot 1 is l3.
    EXPECT_STREQ(mem->get_comp_csa()->layers[0].kv->name, "dsv4_csa_state_kv_l1");
    EXPECT_STREQ(mem->get_comp_lid()->layers[1].score->name, "dsv4_lid_state_score_l3");
    // Members hold keys only; the LID cache has one head of the indexer width.
    EXPECT_EQ(mem->get_lid()->get_k_tensor(1)->ne[0], IK);
    EXPECT_EQ(mem->get_csa()->get_k_tensor(1)->ne[0], HK);
    // get_layer takes the model layer number, so 3 finds the entry stored in slot 1.
    EXPECT_EQ(mem->get_comp_csa()->get_layer(3).il, 3u);
}

TEST(Dsv4Cache, Deepseek41HasNoIndexerStorageAndSharesKeys) {
    dsv4_model m(true);
    // Has to be set before the cache is built, since the constructor derives the layer maps and
    // the storage from it.
    m.tm.hp().kv_source_arr[3] = 1;   // layer 3 reads layer 1's compressed keys
    auto mem = make_mem(m);
    EXPECT_TRUE(mem->get_lid()->get_layer_ids().empty());
    EXPECT_TRUE(mem->get_comp_lid()->layers.empty());
    EXPECT_EQ(mem->get_comp_csa()->ratio, 2u);
    // Two rows at ratio 2 are a single block, unlike the two blocks kept by the default model.
    EXPECT_EQ(mem->get_comp_csa()->n_state_rows, 2u);
    EXPECT_EQ(mem->get_comp_hca()->ratio, 1u);
    // Layer 3 reads layer 1's keys, so it gets neither state nor compressed storage of its own,
    // and both maps send it to 1.
    EXPECT_EQ(state_layers(*mem->get_comp_csa()), (std::vector<uint32_t>{1, 4}));
    EXPECT_EQ(mem->get_layer_kv_src(), (std::vector<int32_t>{0, 1, 2, 1, 4}));
    EXPECT_EQ(mem->get_layer_comp_src(), (std::vector<int32_t>{-1, 1, 2, 1, 4}));
    EXPECT_EQ(mem->get_csa()->get_layer_ids(), (std::vector<uint32_t>{1, 4}));
    // The compressed caches of deepseek41 hold indexer plus head keys.
    EXPECT_EQ(mem->get_csa()->get_k_tensor(1)->ne[0], IK + HK);
}

TEST(Dsv4Cache, MirrorsOnAnotherDevice) {
    // Layers 1..4 read layer 1's keys; 0, 1 and 4 sit on device A, 2 and 3 on device B.
    static const int dev_a = 0, dev_b = 0;
    const void * dev[] = {&dev_a, &dev_a, &dev_b, &dev_b, &dev_a};
    auto key_source = [](uint32_t il) { return il == 0 ? 0 : 1; };
    auto ratio = [](uint32_t) { return 4u; };
    // Without a device callback no mirrors are made, and layers 1..4 all use layer 1's state.
    const dsv4_layer_maps off = dsv4_build_layer_maps(5, key_source, ratio, nullptr);
    EXPECT_EQ(off.comp_src, (std::vector<int32_t>{0, 1, 1, 1, 1}));
    const dsv4_layer_maps on =
        dsv4_build_layer_maps(5, key_source, ratio, [&](uint32_t il) -> const void * { return dev[il]; });
    EXPECT_EQ(on.kv_src, (std::vector<int32_t>{0, 1, 1, 1, 1}));
    // Layer 2 becomes the mirror on B, layer 3 uses it; layer 4 is back on the source's device.
    EXPECT_EQ(on.comp_src, (std::vector<int32_t>{0, 1, 2, 2, 1}));
    // A ratio of 0 means no compression, so every layer maps to -1.
    const dsv4_layer_maps none = dsv4_build_layer_maps(
        2, key_source, [](uint32_t) { return 0u; }, nullptr);
    EXPECT_EQ(none.comp_src, (std::vector<int32_t>{-1, -1}));
}

TEST(Dsv4Cache, PositionsComeFromTheRawCache) {
    dsv4_model m;
    auto mem = make_mem(m);
    decode(*mem, run_of(1, 0, 5), 16);
    EXPECT_EQ(mem->seq_pos_max(1), 4);
    // The minimum equals the maximum although 0..4 were decoded: the compressed state cannot go
    // back to an arbitrary earlier position.
    EXPECT_EQ(mem->seq_pos_min(1), 4);
    EXPECT_EQ(mem->seq_pos_max(0), -1);
    // Sequence 2 is beyond the two configured and -1 is no sequence; both read as empty instead of
    // failing.
    EXPECT_EQ(mem->seq_pos_max(2), -1);
    EXPECT_EQ(mem->seq_pos_min(-1), -1);
    EXPECT_FALSE(mem->get_can_shift());
}

// ---- batches ----

TEST(Dsv4Batch, Errors) {
    struct row {
        const char * name;
        std::function<void()> run;
        const char * error;
    };
    const std::vector<row> rows = {
        {"coupled embeddings",
         [] {
             // A token that lists two sequences is what makes a micro-batch coupled, and the
             // embedding pointer then has to be refused. The array is static so that the pointer
             // stays valid for the call.
             tarn_ubatch ub = make_kv_ubatch({{0, {0, 1}}, {1, {0, 1}}});
             static float embd[8] = {};
             ub.embd = embd;
             dsv4_raw_write_ubatch(ub);
         },
         "DSV4 coupled embedding ubatches are not supported"},
        {"coupled mixed entries",
         [] {
             tarn_ubatch ub = make_kv_ubatch({{0, {0, 1}}, {1, {0, 1}}});
             static int8_t type[2] = {0, 1};
             ub.type = type;
             dsv4_raw_write_ubatch(ub);
         },
         "mixed token/embd ubatch is not supported here"},
        {"unequal coupled lengths",
         [] {
             // Sequence 0 has two tokens and sequence 1 only one, so the copies per sequence
             // cannot have equal length.
             dsv4_raw_write_ubatch(make_kv_ubatch({{0, {0, 1}}, {1, {0}}}));
         },
         "DSV4 coupled raw writes require equal sequence lengths"},
        {"non-contiguous streams",
         [] {
             kv_ubatch_opts o;
             o.equal_seqs = true;
             // Sequences 0 and 2 both fit into three streams but skip stream 1, and a slot needs a
             // gapless range of streams.
             dsv4_comp_sinfo(make_kv_ubatch({{0, {0}}, {0, {2}}}, o), 3);
         },
         "DSV4 compressed streams are not contiguous in ubatch"},
        {"single stream, two sequences",
         [] {
             dsv4_comp_sinfo(make_kv_ubatch({{0, {0}}, {0, {1}}}), 1);
         },
         "DSV4 single compressed stream cannot serve multiple sequences"},
        {"sequence beyond the streams",
         [] {
             dsv4_comp_sinfo(make_kv_ubatch({{0, {3}}}), 2);
         },
         "DSV4 sequence id out of stream range"},
        {"read stream missing",
         [] {
             slot_info w;
             // The slot covers stream 1 only, while the shared token is to be read through stream
             // 0.
             w.strm = {1};
             w.idxs = {{0, 1}};
             dsv4_coupled_read_sinfo(make_kv_ubatch({{0, {0, 1}}}), w);
         },
         "DSV4 raw write stream not found for coupled read"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        try {
            r.run();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), r.error);
        }
    }
}

// Coupled tokens are written once per sequence so that the sequences can part later, but read from
// one stream, as the copies are equal. Three shared tokens become six raw tokens.
TEST(Dsv4Batch, SharedPromptIsWrittenPerSequenceAndReadOnce) {
    dsv4_model m;
    auto mem = make_mem(m);
    auto ctx = decode(*mem, {{0, {0, 1}}, {1, {0, 1}}, {2, {0, 1}}}, 16, false);
    auto * dctx = dynamic_cast<tarn_kv_cache_dsv4_context *>(ctx.get());
    ASSERT_NE(dctx, nullptr);
    // Applied by hand without next(), so that the context still points at this micro-batch for the
    // checks below.
    ASSERT_TRUE(dctx->apply());
    const auto * raw = dctx->get_raw();
    ASSERT_NE(raw->get_ubatch_raw(), nullptr);
    const tarn_ubatch & ur = *raw->get_ubatch_raw();
    ASSERT_EQ(ur.n_tokens, 6u);
    for (uint32_t i = 0; i < 6; i++) {
        // The raw micro-batch is grouped by sequence: positions 0, 1, 2 for sequence 0 and then
        // the same for sequence 1.
        EXPECT_EQ(ur.seq_id[i][0], (tarn_seq_id) (i / 3));
        EXPECT_EQ(ur.pos[i], (tarn_pos) (i % 3));
    }
    EXPECT_EQ(raw->get_sinfo_read().n_stream(), 1u);
    EXPECT_EQ(raw->get_sinfo_write().n_stream(), 2u);
    EXPECT_EQ(raw->get_n_tokens(), 6u);

    nabla_init_params ip = {16 * 1024 * 1024, nullptr, true};
    nabla_context * g = nabla_init(ip);
    nabla_tensor * idxs = raw->build_input_k_idxs(g, dctx->get_ubatch());
    EXPECT_EQ(nabla_nelements(idxs), 6);
    // Keys for three tokens only, although the index input has six entries: the same keys go to
    // both streams.
    nabla_tensor * k_cur = nabla_new_tensor_3d(g, NABLA_TYPE_F32, HK, 1, 3);
    nabla_tensor * out = raw->cpy_k(g, k_cur, idxs, 1);
    nabla_cgraph * gf = nabla_new_graph(g);
    nabla_graph_expand(gf, out);
    // The graph is built and its nodes counted, but it is never computed. There has to be one row
    // write per write stream, hence two.
    int n_set_rows = 0;
    for (int i = 0; i < nabla_graph_n_nodes(gf); i++) {
        n_set_rows += nabla_graph_node(gf, i)->op == NABLA_OP_SET_ROWS ? 1 : 0;
    }
    EXPECT_EQ(n_set_rows, 2);
    nabla_free(g);
    // Both sequences hold the prompt in the raw cache.
    EXPECT_EQ(mem->seq_pos_max(0), 2);
    EXPECT_EQ(mem->seq_pos_max(1), 2);
}

TEST(Dsv4Batch, NgramHistoryReadsExactPositions) {
    // Tokens 100 + pos for positions 0..9 of sequence 0; position 7 then leaves the window cache.
    dsv4_model m(true);
    auto mem = make_mem(m);
    decode(*mem, run_of(0, 0, 10), 16);
    // Goes to the raw cache directly, because the outer seq_rm takes open-ended ranges only and
    // would refuse to cut out a single position.
    ASSERT_TRUE(mem->get_raw()->seq_rm(0, 7, 8));
    struct hist_case {
        const char * what;
        std::vector<btok> toks;
        uint32_t n;
        std::vector<int32_t> want;
    };
    const std::vector<hist_case> cases = {
        // a missing position reads -1, never the token of an older one
        {"gap three back, then none", run_of(0, 10, 2), 3, {-1, 108, 109, 108, 109, 110}},
        {"start of a sequence", run_of(1, 0, 2), 2, {-1, -1, -1, 100}},
    };
    for (const hist_case & c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = decode(*mem, c.toks, 16, false);
        auto * dctx = dynamic_cast<tarn_kv_cache_dsv4_context *>(ctx.get());
        ASSERT_NE(dctx, nullptr);
        ASSERT_TRUE(dctx->apply());
        std::vector<int32_t> got;
        dctx->get_raw()->get_ngram_history(dctx->get_ubatch(), c.n, got);
        EXPECT_EQ(got, c.want);
    }
}

TEST(Dsv4Batch, RollbackBudgetIsCommittedByComputedMicroBatches) {
    dsv4_model m;
    auto mem = make_mem(m);
    // The split keeps at least n_rs_seq + 1 tokens in a sequence's last micro-batch.
    auto ctx = decode(*mem, run_of(0, 0, 12), 8);
    const auto * dctx = dynamic_cast<const tarn_kv_cache_dsv4_context *>(ctx.get());
    ASSERT_EQ(dctx->get_n_ubatches(), 2u);
    // The depth is the size of the last computed micro-batch, capped by the number of snapshot
    // planes: min(5, 4) = 4.
    EXPECT_EQ(mem->get_rs_depth()[0], 4u);
    decode(*mem, run_of(0, 12, 2), 8);
    EXPECT_EQ(mem->get_rs_depth()[0], 2u);   // the last micro-batch held 2 tokens
    EXPECT_EQ(mem->get_rs_depth()[1], 0u);

    // Positions 11, 12 and 13 would go, but the snapshots reach back only over the two tokens of
    // the last micro-batch.
    EXPECT_FALSE(mem->seq_rm(0, 11, -1));   // 3 > rs_depth
    // The range 12..13 is exactly the tail, yet a closed end is refused even then.
    EXPECT_FALSE(mem->seq_rm(0, 12, 14));   // only open-ended removals
    EXPECT_TRUE(mem->seq_rm(0, 12, -1));
    EXPECT_EQ(mem->get_rs_pending()[0], 2u);
    // The live rows still hold the state from before the rollback until a micro-batch restores
    // them, so a second rollback has nothing to count from.
    EXPECT_FALSE(mem->seq_rm(0, 11, -1));   // one rollback at a time
    EXPECT_EQ(mem->seq_pos_max(0), 11);

    // Prepared but never computed: the rollback stays pending for the next batch.
    {
        auto dropped = decode(*mem, run_of(0, 12, 1), 8, false);
        EXPECT_EQ(mem->get_rs_pending()[0], 2u);
    }
    auto again = decode(*mem, run_of(0, 12, 1), 8, false);
    const auto * actx = dynamic_cast<const tarn_kv_cache_dsv4_context *>(again.get());
    const dsv4_comp_plan & p = actx->get_csa_plan(actx->get_ubatch());
    // Eight rows for each of two streams make H = 16, so plane 2 starts at row 32.
    const int32_t H = (int32_t) mem->get_comp_csa()->get_n_rows();
    ASSERT_FALSE(p.state_restore_src_idxs.empty());
    EXPECT_EQ(p.state_restore_src_idxs[0], 2 * H);   // restored from snapshot plane 2
    ASSERT_TRUE(again->apply());
    again->next();
    // Computing the micro-batch uses up the rollback, and its single token sets the new depth to
    // 1.
    EXPECT_EQ(mem->get_rs_pending()[0], 0u);
    EXPECT_EQ(mem->get_rs_depth()[0], 1u);
}

TEST(Dsv4Batch, NoRollbackPlanesLeaveTheBudgetAlone) {
    dsv4_model m;
    mem_opts o;
    o.n_rs_seq = 0;
    auto mem = make_mem(m, o);
    decode(*mem, run_of(0, 0, 5), 16);
    EXPECT_EQ(mem->get_rs_depth()[0], 0u);
    // Without snapshot planes even one token cannot be taken back.
    EXPECT_FALSE(mem->seq_rm(0, 4, -1));
}

TEST(Dsv4Batch, FullAndUpdateContexts) {
    dsv4_model m;
    auto mem = make_mem(m);
    auto full = mem->init_full();
    EXPECT_EQ(full->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    const auto * f = dynamic_cast<const tarn_kv_cache_dsv4_context *>(full.get());
    const tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 8));
    // Positions 0..7 close only two blocks, so the third entry shows that the full context uses
    // the reserve sizes and not a real plan.
    EXPECT_EQ(f->get_csa_plan(ub).state_write_idxs.size(), 3u);   // 8 / 4 + 1, zero-filled
    EXPECT_NE(f->get_csa(), nullptr);

    auto upd = mem->init_update(nullptr, false);
    // Nothing is queued yet, so there is no update to run. The copy between streams below is what
    // creates one.
    EXPECT_EQ(upd->get_status(), TARN_MEMORY_STATUS_NO_UPDATE);
    decode(*mem, run_of(0, 0, 4), 16);
    mem->seq_cp(0, 1, -1, -1);
    auto upd2 = mem->init_update(nullptr, false);
    EXPECT_EQ(upd2->get_status(), TARN_MEMORY_STATUS_SUCCESS);
    // Making the update context takes over the queued copies, so a later update does not repeat
    // them.
    EXPECT_TRUE(mem->get_comp_csa()->copy_src.empty());
}

// ---- rollback through the module, checked with the host simulator ----

// Feeds every micro-batch of a batch through the module and its CSA plan through the simulator.
void decode_sim(tarn_kv_cache_dsv4 & mem, comp_sim & sim, const std::vector<btok> & toks) {
    // Prepared without computing, so that the plan can be handed to the simulator between apply()
    // and next(); after next() the context describes the following micro-batch.
    auto ctx = decode(mem, toks, 8, false);
    auto * d = dynamic_cast<tarn_kv_cache_dsv4_context *>(ctx.get());
    ASSERT_NE(d, nullptr);
    do {
        ASSERT_TRUE(d->apply());
        sim.apply(d->get_csa_plan(d->get_ubatch()), d->get_ubatch());
    } while (d->next());
}

// The same position with another base is a different token, which makes rows built from wrong ids
// distinguishable from right ones.
std::vector<btok> ids_from(tarn_pos p0, int n, tarn_token base) {
    std::vector<btok> r = run_of(0, p0, n);
    for (auto & t : r) {
        t.tok = base + t.pos;
    }
    return r;
}

// For each allowed rollback length, one cache decodes wrong tokens, takes them back and goes on,
// while the other never sees the removed ones. Equal simulator results mean that the restored
// plane and the rewritten cells leave no trace of them.
TEST(Dsv4Batch, RollbackThenRedecodeEqualsNeverDecoded) {
    for (uint32_t e = 1; e <= 4; e++) {
        SCOPED_TRACE(e);
        dsv4_model m;
        auto sim_mem = make_mem(m);
        auto ref_mem = make_mem(m);
        const tarn_dsv4_comp_state * st = sim_mem->get_comp_csa();
        // The simulator takes its sizes from the module, so its row numbers match those in the
        // module's plans.
        comp_sim sim(st->ratio, st->n_state_rows, st->n_stream, st->rs_seq, sim_mem->get_csa()->get_size(), true, true);
        // Copied before anything is applied, so both simulators start from the same empty state.
        comp_sim ref = sim;

        // Decoded 0..16, then 17..20 with other token ids; e of those are taken back.
        decode_sim(*sim_mem, sim, ids_from(0, 17, 1));
        decode_sim(*sim_mem, sim, ids_from(17, 4, 500));
        // The first position taken back: 20 for e = 1 and 17 for e = 4. In the latter case block
        // 16..19 had already been written with wrong ids, and its cell has to be overwritten.
        const tarn_pos keep = 21 - (tarn_pos) e;
        EXPECT_FALSE(sim_mem->seq_rm(0, 16, -1));   // 5 > the 4 tokens of the last micro-batch
        ASSERT_TRUE(sim_mem->seq_rm(0, keep, -1));
        EXPECT_FALSE(sim_mem->seq_rm(0, keep - 1, -1));   // a second pending rollback
        decode_sim(*sim_mem, sim, ids_from(keep, 25 - keep, 1));

        // Never decoded: the wrong ids that were kept, then the same continuation.
        decode_sim(*ref_mem, ref, ids_from(0, 17, 1));
        // For e = 4 none of the wrong tokens is kept, and the empty batch is skipped.
        if (keep > 17) {
            decode_sim(*ref_mem, ref, ids_from(17, keep - 17, 500));
        }
        decode_sim(*ref_mem, ref, ids_from(keep, 25 - keep, 1));
        EXPECT_EQ(sim.result(0, 25), ref.result(0, 25));
        EXPECT_EQ(sim_mem->seq_pos_max(0), 24);
    }
}

// ---- sequence operations and state ----

// Fills every state plane and compressed-cache tensor with values that depend on the position.
void fill_members(tarn_kv_cache_dsv4 & mem, float base) {
    // Writes straight into the tensors, since these tests never compute a graph. Within a tensor
    // each element differs from its neighbours, so a copy from a wrong plane or stream changes the
    // comparison.
    for (tarn_dsv4_comp_state * st : {mem.get_comp_csa(), mem.get_comp_hca(), mem.get_comp_lid()}) {
        for (auto & l : st->layers) {
            for (nabla_tensor * t : {l.kv, l.score}) {
                std::vector<float> v(nabla_nelements(t));
                for (size_t i = 0; i < v.size(); i++) {
                    v[i] = base + (float) i * 0.5f + (float) l.il;
                }
                nabla_backend_tensor_set(t, v.data(), 0, nabla_nbytes(t));
            }
        }
    }
    for (tarn_kv_cache * kv : {mem.get_csa(), mem.get_hca(), mem.get_lid()}) {
        for (uint32_t il : kv->get_layer_ids()) {
            nabla_tensor * t = kv->get_k_tensor((int32_t) il);
            // Sized in floats, which fits the byte count only because make_mem asks for F32 keys.
            std::vector<float> v(nabla_nelements(t));
            for (size_t i = 0; i < v.size(); i++) {
                v[i] = base - (float) i;
            }
            nabla_backend_tensor_set(t, v.data(), 0, nabla_nbytes(t));
        }
    }
}

// Reads one slice of the third dimension. Slice p belongs to stream p % S of plane p / S, so
// slices 0..S-1 are the live state.
std::vector<float> plane(const nabla_tensor * t, uint32_t p) {
    std::vector<float> v(t->nb[2] / sizeof(float));
    nabla_backend_tensor_get(t, v.data(), (size_t) p * t->nb[2], t->nb[2]);
    return v;
}

// Streams lie one after another with get_size() rows each, so a stream's first row is stream *
// size. The result is in floats and needs F32 keys.
std::vector<float> k_rows(const tarn_kv_cache & kv, int32_t il, uint32_t stream, uint32_t rows) {
    const nabla_tensor * t = kv.get_k_tensor(il);
    const size_t row = nabla_row_size(t->type, t->ne[0]);
    std::vector<float> v(rows * row / sizeof(float));
    nabla_backend_tensor_get(t, v.data(), (size_t) stream * kv.get_size() * row, rows * row);
    return v;
}

// Runs the writer twice: first to count the bytes, then into a buffer of exactly that size. Both
// passes have to produce the same stream.
std::vector<uint8_t> save(const tarn_kv_cache_dsv4 & mem, tarn_seq_id s, uint32_t flags) {
    tarn_io_write_dummy count(false);
    mem.state_write(count, s, flags);
    std::vector<uint8_t> buf(count.n_bytes());
    {
        tarn_io_write_host w(buf.data(), buf.size());
        mem.state_write(w, s, flags);
    }
    return buf;
}

// Errors raised while reading pass through to the caller, which the error cases rely on.
void load(tarn_kv_cache_dsv4 & mem, const std::vector<uint8_t> & buf, tarn_seq_id s, uint32_t flags) {
    tarn_io_read_host r(buf.data(), buf.size());
    mem.state_read(r, s, flags);
}

TEST(Dsv4Seq, RemoveCopyKeep) {
    dsv4_model m;
    auto mem = make_mem(m);
    decode(*mem, run_of(0, 0, 6), 16);
    decode(*mem, run_of(1, 0, 6), 16);
    fill_members(*mem, 100.0f);
    const tarn_dsv4_comp_state * csa = mem->get_comp_csa();
    // Removing beyond the end touches no compressed row.
    const auto before = k_rows(*mem->get_csa(), 1, 0, 2);
    // Position 200 lies past the end, so the call succeeds with nothing to remove and the rollback
    // limits do not matter.
    EXPECT_TRUE(mem->seq_rm(0, 200, -1));
    EXPECT_EQ(k_rows(*mem->get_csa(), 1, 0, 2), before);
    // Removing a whole sequence zeroes its compressed stream and all its state planes.
    EXPECT_TRUE(mem->seq_rm(0, 0, -1));
    EXPECT_EQ(mem->seq_pos_max(0), -1);
    // The bound is inclusive: plane 0 is live and 1..rs_seq are snapshots. With two streams,
    // sequence 0 owns slices 0, 2, 4, 6 and 8.
    for (uint32_t i = 0; i <= csa->rs_seq; i++) {
        EXPECT_EQ(plane(csa->layers[0].kv, 0 + i * 2), std::vector<float>(8 * 2 * HK, 0.0f));
    }
    // Slice 1 is the live state of sequence 1 and has to survive the removal of its neighbour.
    EXPECT_NE(plane(csa->layers[0].kv, 1), std::vector<float>(8 * 2 * HK, 0.0f));
    EXPECT_EQ(k_rows(*mem->get_csa(), 1, 0, 2), std::vector<float>(2 * HK, 0.0f));
    EXPECT_EQ(mem->get_rs_depth()[0], 0u);

    // A copy to another stream zeroes it and queues a live-plane copy for the next update.
    const auto live1 = plane(csa->layers[0].kv, 1);
    // Copying a sequence onto itself stays in one stream, so nothing may be queued.
    mem->seq_cp(1, 1, -1, -1);
    EXPECT_TRUE(csa->copy_src.empty());
    mem->seq_cp(1, 0, -1, -1);
    // The target is cleared at once, and its state arrives only when the update is applied. Until
    // then stream 0 reads as zeros.
    EXPECT_EQ(plane(csa->layers[0].kv, 0), std::vector<float>(8 * 2 * HK, 0.0f));
    auto upd = mem->init_update(nullptr, false);
    ASSERT_TRUE(upd->apply());
    EXPECT_EQ(plane(csa->layers[0].kv, 0), live1);
    EXPECT_EQ(mem->seq_pos_max(0), 5);

    mem->seq_keep(0);
    EXPECT_EQ(mem->seq_pos_max(1), -1);
    EXPECT_EQ(plane(csa->layers[0].kv, 1), std::vector<float>(8 * 2 * HK, 0.0f));
    EXPECT_EQ(mem->seq_pos_max(0), 5);
}

// Holds the live state slices, all compressed rows and the last positions. Snapshot planes are
// left out, so the round trip below makes no claim about them.
struct snapshot_of {
    std::vector<std::vector<float>> planes;
    std::vector<std::vector<float>> rows;
    tarn_pos pos_max[2];
};

snapshot_of take(const tarn_kv_cache_dsv4 & mem) {
    snapshot_of s;
    for (const tarn_dsv4_comp_state * st : {mem.get_comp_csa(), mem.get_comp_hca(), mem.get_comp_lid()}) {
        for (const auto & l : st->layers) {
            // Slices below n_stream are the live plane.
            for (uint32_t p = 0; p < st->n_stream; p++) {
                s.planes.push_back(plane(l.kv, p));
                s.planes.push_back(plane(l.score, p));
            }
        }
    }
    for (const tarn_kv_cache * kv : {mem.get_csa(), mem.get_hca(), mem.get_lid()}) {
        for (uint32_t il : kv->get_layer_ids()) {
            for (uint32_t st = 0; st < kv->get_n_stream(); st++) {
                s.rows.push_back(k_rows(*kv, (int32_t) il, st, kv->get_size()));
            }
        }
    }
    s.pos_max[0] = mem.seq_pos_max(0);
    s.pos_max[1] = mem.seq_pos_max(1);
    return s;
}

TEST(Dsv4State, FullRoundTrip) {
    dsv4_model m;
    auto a = make_mem(m);
    decode(*a, run_of(0, 0, 9), 16);
    decode(*a, run_of(1, 0, 5), 16);
    fill_members(*a, 7.0f);
    // Sequence -1 selects all streams, so one buffer carries both sequences.
    const auto buf = save(*a, -1, 0);
    auto b = make_mem(m);
    load(*b, buf, -1, 0);
    const snapshot_of sa = take(*a), sb = take(*b);
    EXPECT_EQ(sa.planes, sb.planes);
    EXPECT_EQ(sa.rows, sb.rows);
    EXPECT_EQ(sb.pos_max[0], 8);
    EXPECT_EQ(sb.pos_max[1], 4);
}

TEST(Dsv4State, OneSequenceAndPartialRoundTrips) {
    for (uint32_t flags : {0u, (uint32_t) TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY}) {
        SCOPED_TRACE(flags);
        dsv4_model m;
        auto a = make_mem(m);
        decode(*a, run_of(1, 0, 9), 16);
        fill_members(*a, 3.0f);
        const auto buf = save(*a, 1, flags);
        auto b = make_mem(m);
        // Filled with other values, so that data left untouched by the load can be told apart from
        // data it wrote.
        fill_members(*b, -50.0f);
        const auto rows_before = k_rows(*b->get_csa(), 1, 1, 2);
        load(*b, buf, 1, flags);
        EXPECT_EQ(b->seq_pos_max(1), 8);
        const tarn_dsv4_comp_state * sa = a->get_comp_csa();
        const tarn_dsv4_comp_state * sb = b->get_comp_csa();
        EXPECT_EQ(plane(sb->layers[0].kv, 1), plane(sa->layers[0].kv, 1));
        // Slot 2 is layer 4, the last CSA layer, so the whole list of layers has been read and not
        // just its start.
        EXPECT_EQ(plane(sb->layers[2].score, 1), plane(sa->layers[2].score, 1));
        EXPECT_EQ(plane(b->get_comp_hca()->layers[0].kv, 1), plane(a->get_comp_hca()->layers[0].kv, 1));
        if (flags == 0) {
            // Positions 0..8 fill two CSA rows; the one-sequence stream writes only those.
            EXPECT_EQ(k_rows(*b->get_csa(), 1, 1, 2), k_rows(*a->get_csa(), 1, 1, 2));
            // Neither side had a zero here before, so the load clears the stream first and then
            // writes the 9 / 4 = 2 rows it carries.
            EXPECT_EQ(k_rows(*b->get_csa(), 1, 1, 3)[2 * HK], 0.0f);
            EXPECT_EQ(k_rows(*b->get_lid(), 1, 1, 2), k_rows(*a->get_lid(), 1, 1, 2));
        } else {
            // Partial streams carry no compressed rows.
            EXPECT_EQ(k_rows(*b->get_csa(), 1, 1, 2), rows_before);
        }
    }
}

TEST(Dsv4State, PendingRollbackIsSavedAsItsSnapshot) {
    dsv4_model m;
    auto a = make_mem(m);
    decode(*a, run_of(0, 0, 4), 16);
    fill_members(*a, 11.0f);
    // Keeping position 0 of 0..3 leaves a rollback of three pending. The planes were filled with
    // different values, so the test can tell which one gets saved.
    ASSERT_TRUE(a->seq_rm(0, 1, -1));   // three tokens taken back: snapshot plane 3
    const auto buf = save(*a, 0, 0);
    auto b = make_mem(m);
    load(*b, buf, 0, 0);
    const uint32_t S = a->get_comp_csa()->n_stream;
    // Plane 3 of stream 0 is slice 3 * S. It arrives as the live plane of the new cache, which is
    // why nothing is pending there.
    EXPECT_EQ(plane(b->get_comp_csa()->layers[0].kv, 0), plane(a->get_comp_csa()->layers[0].kv, 0 + 3 * S));
    EXPECT_EQ(b->get_rs_pending()[0], 0u);
    EXPECT_EQ(b->seq_pos_max(0), 0);
}

TEST(Dsv4State, ReadErrors) {
    dsv4_model m;
    auto a = make_mem(m);
    decode(*a, run_of(0, 0, 9), 16);
    fill_members(*a, 5.0f);
    const auto full = save(*a, 0, 0);
    const auto part = save(*a, 0, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
    // Where the raw pair's state ends in each stream.
    tarn_io_write_dummy raw_full(false), raw_part(false);
    // Measuring the raw part alone gives its length, and the 12 bytes added below are the header
    // in front of it.
    a->get_raw()->state_write(raw_full, 0, 0);
    a->get_raw()->state_write(raw_part, 0, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
    const size_t kf = 12 + raw_full.n_bytes();   // CSA K-cache section
    // A partial stream has no compressed rows, so the state section follows the raw part directly.
    const size_t sp = 12 + raw_part.n_bytes();   // CSA state section of the partial stream

    struct row {
        const char * name;
        bool partial;
        size_t off;
        uint32_t value;
        const char * error;
    };
    const std::vector<row> rows = {
        {"magic", false, 0, 0x12345678, "DSV4 state magic mismatch"},
        {"version", false, 4, 2, "DSV4 state version mismatch"},
        {"mode", false, 8, 2, "DSV4 state mode mismatch"},
        {"flags", false, 8, 1, "DSV4 state flags mismatch"},
        {"K-cache version", false, kf, 3, "DSV4 K-cache state version mismatch"},
        {"K-cache size v1", false, kf, 1, "DSV4 K-cache state size mismatch"},
        {"K-cache rows", false, kf + 4, 9999, "DSV4 K-cache state size mismatch"},
        {"K-cache streams", false, kf + 8, 2, "DSV4 sequence state stream count mismatch"},
        {"K-cache layer count", false, kf + 12, 7, "DSV4 K-cache layer count mismatch"},
        {"K-cache layer id", false, kf + 16, 3, "DSV4 K-cache layer id mismatch"},
        {"tensor metadata", false, kf + 20, 99, "DSV4 state tensor metadata mismatch"},
        {"state version", true, sp, 2, "DSV4 compressor state version mismatch"},
        {"state ratio", true, sp + 4, 5, "DSV4 compressor state metadata mismatch"},
        {"state streams", true, sp + 16, 3, "DSV4 sequence state stream count mismatch"},
        {"state layer count", true, sp + 20, 9, "DSV4 compressor state layer count mismatch"},
        {"state layer id", true, sp + 24, 0, "DSV4 compressor state layer id mismatch"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> buf = r.partial ? part : full;
        // Overwrites a single word in a fresh copy, so each case differs from a valid stream in
        // one place. The copy by bytes needs no alignment at the offset.
        std::memcpy(buf.data() + r.off, &r.value, sizeof(uint32_t));
        auto b = make_mem(m);
        // Sequence 1 has contents of its own, so the test can show that a failed load of sequence
        // 0 leaves them alone.
        decode(*b, run_of(1, 0, 3), 16);
        fill_members(*b, -1.0f);
        const auto other = plane(b->get_comp_csa()->layers[0].kv, 1);
        try {
            tarn_log_capture quiet;
            load(*b, buf, 0, r.partial ? TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY : 0);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), r.error);
        }
        // Whatever was read of the sequence is gone from every member; header errors read nothing.
        EXPECT_EQ(b->seq_pos_max(0), -1);
        EXPECT_EQ(b->seq_pos_max(1), 2);
        // The header is 12 bytes long. An error past it comes after reading has begun, so stream 0
        // has to be zeroed; an error within it leaves the filled values in place.
        if (r.off >= 12) {
            EXPECT_EQ(plane(b->get_comp_csa()->layers[0].kv, 0), std::vector<float>(8 * 2 * HK, 0.0f));
            EXPECT_EQ(plane(b->get_comp_csa()->layers[0].kv, 1), other);
        } else {
            EXPECT_NE(plane(b->get_comp_csa()->layers[0].kv, 0), std::vector<float>(8 * 2 * HK, 0.0f));
        }
    }
    // A one-stream save may go into any existing stream, here 2 of 4. The two calls below ask for
    // all four streams from a single saved one, and for stream 5 of 4.
    EXPECT_EQ(dsv4_read_stream(4, 2, 1), 2u);
    for (auto bad : {std::make_pair(-1, "DSV4 full state stream count mismatch"),
                     std::make_pair(5, "DSV4 state sequence id out of stream range")}) {
        try {
            dsv4_read_stream(4, bad.first, 1);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), bad.second);
        }
    }
}

// ---- graph inputs ----

dsv4_comp_plan plan_at(const std::vector<kv_tok> & toks, bool pad_each, uint32_t S = 1) {
    // Fixes ratio 4, four rows per stream, 256 cells and no snapshot planes, so the tests vary
    // only tokens and padding.
    kv_ubatch_opts o;
    return dsv4_build_comp_plan(make_kv_ubatch(toks, o), 4, false, pad_each, 4, 256, S, 0, {});
}

TEST(Dsv4Inputs, TensorsExistForNonEmptyListsAndMasksArePrefixes) {
    const dsv4_comp_plan p = plan_at(kv_run(0, 0, 8), true);
    host_tensors h;
    dsv4_comp_inputs in;
    tarn_cparams cp;
    dsv4_build_comp_inputs(h.ctx.get(), in, p, "csa", cp, 1);
    EXPECT_NE(in.state_pos, nullptr);
    EXPECT_NE(in.state_read_idxs, nullptr);
    EXPECT_EQ(in.state_write_idxs->type, NABLA_TYPE_I64);
    EXPECT_STREQ(in.state_write_pos->name, "dsv4_csa_state_write_pos");
    EXPECT_EQ(in.state_restore_src_idxs, nullptr);   // no rollback planes: empty lists
    EXPECT_EQ(in.state_snapshot_dst_idxs, nullptr);
    ASSERT_NE(in.kq_mask, nullptr);
    EXPECT_EQ(in.kq_mask->type, NABLA_TYPE_F32);
    EXPECT_EQ(in.kq_mask->ne[0], 256);
    EXPECT_EQ(in.kq_mask->ne[1], 8);
    // Tensors have no storage until this call, so it has to come between building the inputs and
    // setting them.
    h.alloc();
    dsv4_set_comp_inputs(in, p, "csa", false, 8, 1);
    EXPECT_EQ(read_tensor<int64_t>(in.state_write_idxs), (std::vector<int64_t>{0, 1}));
    const std::vector<float> m = read_tensor<float>(in.kq_mask);
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 4; j++) {
            const float v = m[i * 256 + j];
            // Cells are filled in block order, so a token sees a prefix of them: token 3 sees cell
            // 0, token 7 sees cells 0 and 1. Visible is 0 and hidden is minus infinity.
            if (j < p.n_visible[i]) {
                EXPECT_EQ(v, 0.0f) << i << "," << j;
            } else {
                EXPECT_TRUE(std::isinf(v) && v < 0) << i << "," << j;
            }
        }
    }
    EXPECT_TRUE(std::isinf(m[0]));   // a token that sees nothing

    // Equal sizes with other contents reuse; a plan that gains writes does not.
    EXPECT_TRUE(dsv4_can_reuse_comp_inputs(in, plan_at(kv_run(0, 8, 8), true), 8, 1));
    // Tokens without positions leave the lists empty, and no tensors are made for them.
    const dsv4_comp_plan none = plan_at({{-1, {0}}, {-1, {0}}}, false);
    host_tensors h2;
    dsv4_comp_inputs in2;
    dsv4_build_comp_inputs(h2.ctx.get(), in2, none, "hca", cp, 1);
    EXPECT_EQ(in2.state_read_idxs, nullptr);
    EXPECT_EQ(in2.state_write_idxs, nullptr);
    EXPECT_EQ(in2.state_write_pos, nullptr);
    EXPECT_TRUE(dsv4_can_reuse_comp_inputs(in2, none, 2, 1));
    // Positions 0 and 1 close no block, but the placeholder write still needs one entry, for which
    // these inputs have no tensor.
    EXPECT_FALSE(dsv4_can_reuse_comp_inputs(in2, plan_at(kv_run(0, 0, 2), false), 2, 1));
}

TEST(Dsv4Inputs, MaskTypeAndStreams) {
    std::vector<kv_tok> toks = kv_run(0, 0, 3);
    for (const auto & t : kv_run(1, 0, 3)) {
        toks.push_back(t);
    }
    kv_ubatch_opts o;
    o.equal_seqs = true;
    const dsv4_comp_plan p = dsv4_build_comp_plan(make_kv_ubatch(toks, o), 4, true, true, 8, 256, 2, 0, {});
    ASSERT_EQ(p.n_stream, 2u);
    host_tensors h;
    dsv4_comp_inputs in;
    tarn_cparams cp;
    dsv4_build_comp_inputs(h.ctx.get(), in, p, "lid", cp, 2);
    // With the same default parameters the csa mask above was F32, so a reader must not assume one
    // element type for all masks.
    EXPECT_EQ(in.kq_mask->type, NABLA_TYPE_F16);
    // Tokens are counted per stream, 6 / 2 = 3, and the streams take the last dimension.
    EXPECT_EQ(in.kq_mask->ne[1], 3);
    EXPECT_EQ(in.kq_mask->ne[3], 2);
    h.alloc();
    dsv4_fill_comp_mask(in.kq_mask, p, 6, 2);
    const auto m = read_tensor<nabla_fp16_t>(in.kq_mask);
    // Row 5 is the third token of the second stream: position 2, nothing visible yet.
    EXPECT_TRUE(std::isinf(nabla_fp16_to_fp32(m[5 * 256])));
}

TEST(Dsv4Inputs, GraphInputReuse) {
    dsv4_model m;
    auto mem = make_mem(m);
    // Nothing is computed, so all three contexts are prepared against the same empty cache. The
    // first two have equal sizes, and the third has one token more.
    auto c1 = decode(*mem, run_of(0, 0, 4), 16, false);
    auto c2 = decode(*mem, run_of(0, 4, 4), 16, false);
    auto c3 = decode(*mem, run_of(0, 0, 5), 16, false);
    const auto * d1 = dynamic_cast<const tarn_kv_cache_dsv4_context *>(c1.get());
    // Room for tensor headers only, 64 of them for the three input sets; no data is stored because
    // the test only compares shapes.
    nabla_init_params ip = {64 * nabla_tensor_overhead(), nullptr, true};
    nabla_context * g = nabla_init(ip);
    tarn_cparams cp;
    llm_graph_input_dsv4 inp(cp, d1);
    const tarn_ubatch & u1 = d1->get_ubatch();
    dsv4_build_comp_inputs(g, inp.csa, d1->get_csa_plan(u1), "csa", cp, 1);
    dsv4_build_comp_inputs(g, inp.hca, d1->get_hca_plan(u1), "hca", cp, 1);
    dsv4_build_comp_inputs(g, inp.lid, d1->get_lid_plan(u1), "lid", cp, 1);
    llm_graph_params gp;
    // The context and the micro-batch have to be switched together, since the plans to compare
    // with are looked up in this context for this micro-batch.
    gp.mctx = c2.get();
    gp.ubatch = c2->get_ubatch();
    // Positions 4..7 close one block, as 0..3 did, so the inputs fit although every position
    // differs.
    EXPECT_TRUE(inp.can_reuse(gp));
    gp.mctx = c3.get();
    gp.ubatch = c3->get_ubatch();
    // A fifth token changes the length of the per-token lists, so the graph has to be built again.
    EXPECT_FALSE(inp.can_reuse(gp));
    nabla_free(g);
}

}   // namespace
