// KV cache construction: streams and tensor shapes, mirrors over a shared source, layer filter,
// reuse and sharing, latent attention, rotation block sizes and matrices, buffer sizes.
#include "kv-cache-fixtures.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace tarn_test;

namespace {

// Adds up the sizes a breakdown reports per buffer type, so that a cache spread over several
// buffer types can be held against one tensor total. An empty map gives 0.
size_t total_bytes(const std::map<nabla_backend_buffer_type_t, size_t> & m) {
    size_t n = 0;
    for (const auto & e : m) {
        n += e.second;
    }
    return n;
}

}   // namespace

TEST(KvCacheBuild, Streams) {
    struct row {
        bool unified;
        uint32_t n_seq_max;
        uint32_t n_stream;
    };
    // A unified cache keeps four sequences in one stream, a split one gives each sequence its own.
    // The last row is the edge between them: not unified, but with a single sequence, so it must
    // look like the unified case.
    for (const row & r : std::vector<row>{{true, 4, 1}, {false, 4, 4}, {false, 1, 1}}) {
        // Two KV heads of size 64 for K and 32 for V give the row widths checked below: 2 * 64 =
        // 128 and 2 * 32 = 64.
        kv_test_model tm(2, 2, 64, 32);
        kv_cache_opts o;
        o.unified = r.unified;
        o.n_seq_max = r.n_seq_max;
        o.kv_size = 512;
        auto kv = make_kv_cache(tm, o);
        ASSERT_EQ(kv->get_n_stream(), r.n_stream);
        EXPECT_EQ(kv->get_size(), 512u);
        const auto & s2s = kv->get_seq_to_stream();
        // With one stream the map has an entry for every possible sequence id, each pointing at
        // stream 0. With several streams it has just one entry per stream and is the identity, so
        // its length differs between the two cases.
        if (r.n_stream == 1) {
            EXPECT_EQ(s2s, std::vector<uint32_t>(TARN_MAX_SEQ, 0));
        } else {
            std::vector<uint32_t> expect;
            for (uint32_t s = 0; s < r.n_stream; s++) {
                expect.push_back(s);
            }
            EXPECT_EQ(s2s, expect);
        }
        ASSERT_EQ(kv->get_layers().size(), 2u);
        for (const auto & rec : kv->get_layers()) {
            EXPECT_EQ(rec.k->ne[0], 128);
            EXPECT_EQ(rec.k->ne[1], 512);
            EXPECT_EQ(rec.k->ne[2], (int64_t) r.n_stream);
            ASSERT_NE(rec.v, nullptr);
            EXPECT_EQ(rec.v->ne[0], 64);
            EXPECT_EQ(rec.k_stream.size(), r.n_stream);
            EXPECT_EQ(rec.v_stream.size(), r.n_stream);
            for (uint32_t s = 0; s < r.n_stream; s++) {
                // The per-stream tensors are views into the one K tensor, not separate storage.
                // Stream s starts s whole slabs of nb[2] bytes in, so stream 3 begins after 3 *
                // 512 rows.
                EXPECT_EQ((char *) rec.k_stream[s]->data, (char *) rec.k->data + s * rec.k->nb[2]);
                EXPECT_EQ(rec.k_stream[s]->ne[1], 512);
            }
        }
        EXPECT_STREQ(kv->get_layers()[1].k->name, "cache_k_l1");
        EXPECT_STREQ(kv->get_layers()[1].v->name, "cache_v_l1");
        for (uint32_t s = 0; s < r.n_stream; s++) {
            EXPECT_EQ(kv->get_head(s), 0u);
        }
    }
}

TEST(KvCacheBuild, MirrorTakesSourceSizeAndCells) {
    kv_test_model tm(2, 2, 64, 64);
    kv_cache_opts o;
    o.kv_size = 1024;
    auto src = make_kv_cache(tm, o);
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 5));
    slot_info si = src->find_slot(ub, false);
    src->apply_ubatch(si, ub);
    // Positions 0 to 4 are in the source before the mirror exists; without this check the -1
    // expected after construction would prove nothing.
    ASSERT_EQ(src->seq_pos_max(0), 4);

    // The capture has to start before the mirror is built, because the messages checked below are
    // logged during construction.
    tarn_log_capture log;
    kv_cache_opts m = o;
    m.kv_size = 2048;
    // The mirror gets a plain pointer to its source. src is declared first and is therefore
    // destroyed last, which keeps that pointer valid for the mirror's whole life.
    m.source = src.get();
    // The callback names the source layer whose tensors to take, or -1 for a layer that gets its
    // own.
    m.share = [](int32_t il) { return il == 1 ? 1 : -1; };
    auto mirror = make_kv_cache(tm, m);
    EXPECT_TRUE(log.contains("kv_size = 2048 overridden to 1024 to match the shared source cache"));
    EXPECT_EQ(mirror->get_size(), 1024u);
    // The shared cells were resized, which empties the source as documented.
    EXPECT_EQ(src->seq_pos_max(0), -1);
    // Addresses are compared, not contents: both caches must use the very same cells object,
    // otherwise a change made through the source would not show up in the mirror.
    EXPECT_EQ(&mirror->get_stream_cells(0), &src->get_stream_cells(0));
    // Layer 1 takes the source's tensors, layer 0 has its own.
    EXPECT_EQ(mirror->get_k_tensor(1), src->get_k_tensor(1));
    EXPECT_NE(mirror->get_k_tensor(0), src->get_k_tensor(0));
    EXPECT_TRUE(log.contains("layer   1: sharing with layer 1"));
    // A mirror leaves cell changes to its source and answers ranges from it.
    slot_info sm = mirror->find_slot(ub, false);
    mirror->apply_ubatch(sm, ub);
    EXPECT_EQ(mirror->seq_pos_max(0), -1);
    // The slot was found through the mirror but fits the source as well, since both look at the
    // same cells. After this single apply the mirror reports position 4 too.
    src->apply_ubatch(sm, ub);
    EXPECT_EQ(mirror->seq_pos_max(0), 4);
    // Removing the whole range through the mirror reports success yet changes nothing: the source
    // still ends at position 4 on the next line.
    EXPECT_TRUE(mirror->seq_rm(0, -1, -1));
    EXPECT_EQ(src->seq_pos_max(0), 4);
}

TEST(KvCacheBuild, FilterReuseAndKvSource) {
    kv_test_model tm(5, 1, 64, 64);
    tm.hp().kv_source_arr[3] = 1;   // layer 3 reads layer 1's cache
    kv_cache_opts o;
    o.filter = [](int32_t il) { return il != 2; };
    // Layer 3 is sent to layer 1 and layer 4 to layer 0; -1 leaves a layer with its own cache.
    o.reuse = [](int32_t il) { return il == 3 ? 1 : il == 4 ? 0 : -1; };
    tarn_log_capture log;
    auto kv = make_kv_cache(tm, o);
    // Layer 2 is dropped by the filter and layer 3 gets no record because it reads layer 1's
    // cache. Layer 4 keeps a record even though reuse redirects its reads, so a reused layer still
    // shows up here.
    EXPECT_EQ(kv->get_layer_ids(), (std::vector<uint32_t>{0, 1, 4}));
    const auto & map = kv->get_map_layer_ids();
    // A filtered layer has no map entry at all, which is why asking for its K tensor further down
    // throws instead of returning null.
    EXPECT_EQ(map.count(2), 0u);
    EXPECT_EQ(map.at(3), map.at(1));
    // Layer 4 holds a record of its own but reads layer 0's.
    EXPECT_EQ(map.at(4), map.at(0));
    EXPECT_EQ(kv->get_k_tensor(4), kv->get_k_tensor(0));
    // Records are indexed by their place in the list, not by layer number: with layers 0, 1 and 4
    // present, index 2 is layer 4, and the tensor name carries the layer number.
    EXPECT_STREQ(kv->get_layers()[2].k->name, "cache_k_l4");
    EXPECT_THROW(kv->get_k_tensor(2), std::out_of_range);
}

TEST(KvCacheBuild, LatentAttentionHasNoV) {
    kv_test_model tm(2, 1, 576, 512);
    // With both latent head sizes set, the cache creates no V tensors.
    tm.hp().n_embd_head_k_mla_impl = 192;
    tm.hp().n_embd_head_v_mla_impl = 128;
    tarn_log_capture log;
    kv_cache_opts o;
    o.prefix = "idx_";
    auto kv = make_kv_cache(tm, o);
    for (const auto & rec : kv->get_layers()) {
        EXPECT_EQ(rec.v, nullptr);
        // The per-stream list keeps its length of one and holds a null entry, so code that indexes
        // it by stream stays in range but must test for null.
        EXPECT_EQ(rec.v_stream, std::vector<struct nabla_tensor *>(1, nullptr));
    }
    EXPECT_STREQ(kv->get_layers()[0].k->name, "cache_idx_k_l0");
    EXPECT_TRUE(log.contains("V (f16):    0.00 MiB"));
    EXPECT_EQ(kv->get_n_embd_head_v_all(), 0);
}

TEST(KvCacheBuild, RotationBlockSizes) {
    struct row {
        uint32_t head_full;
        uint32_t head_swa;
        const char * layers;   // per layer: F full, S window (its own head size), N reads another's cache
        uint32_t n_rot_k;
        int32_t head_all;
        std::vector<uint64_t> matrices;
    };
    // The block size is the largest power of two that divides the head size: 192 = 3 * 64 gives
    // 64, while 128 and 256 give themselves. The matrices run through the powers of two from 64 up
    // to the head size, so 192 has 64 and 128. When window layers have another head size there is
    // no common one, reported as -1, and rotation stays off with no matrices.
    const std::vector<row> rows = {
        {128, 128, "FF", 128, 128, {64, 128}},
        {192, 192, "FF", 64, 192, {64, 128}},
        {256, 256, "FF", 256, 256, {64, 128, 256}},
        {128, 64, "FSFN", 0, -1, {}},
        {256, 128, "SFSN", 0, -1, {}},
    };
    for (const row & r : rows) {
        const uint32_t n_layer = (uint32_t) strlen(r.layers);
        kv_test_model tm(n_layer, 2, r.head_full, 128);
        tm.hp().n_embd_head_k_swa = r.head_swa;
        for (uint32_t il = 0; il < n_layer; il++) {
            tm.hp().swa_layers[il] = r.layers[il] == 'S' ? 1 : 0;
            if (r.layers[il] == 'N') {
                // Any N layer reads layer 0, so it adds no head size of its own to the comparison
                // between layers.
                tm.hp().kv_source_arr[il] = 0;
            }
        }
        kv_cache_opts o;
        // Just K is quantized here. V keeps its default type, which is why the V block size is 0
        // and rot_v is null in every row, even though its head size of 128 would allow rotation.
        o.type_k = NABLA_TYPE_Q4_0;
        auto kv = make_kv_cache(tm, o);
        EXPECT_EQ(kv->get_n_rot_k(), r.n_rot_k) << r.layers << " " << r.head_full;
        EXPECT_EQ(kv->get_n_rot_v(), 0u);
        EXPECT_EQ(kv->get_n_embd_head_k_all(), r.head_all);
        std::vector<uint64_t> sizes;
        for (const auto & e : kv->get_rot_matrices()) {
            sizes.push_back(e.first);
        }
        // Sorting makes the comparison independent of the order in which the matrix map is walked.
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, r.matrices);
        for (const auto & rec : kv->get_layers()) {
            if (r.n_rot_k == 0) {
                EXPECT_EQ(rec.rot_k, nullptr);
                continue;
            }
            ASSERT_NE(rec.rot_k, nullptr);
            EXPECT_EQ(rec.rot_k->ne[0], (int64_t) r.n_rot_k);
            EXPECT_EQ(std::string(rec.rot_k->name), "cache_k_rot_l" + std::to_string(rec.il));
            EXPECT_EQ(rec.rot_v, nullptr);
            // The uploaded matrix is the host copy.
            const auto & host = kv->get_rot_matrices().at(r.n_rot_k);
            // The read below copies nabla_nbytes bytes into this vector, so the device tensor must
            // not hold more than host.size() floats.
            std::vector<float> dev(host.size());
            nabla_backend_tensor_get(rec.rot_k, dev.data(), 0, nabla_nbytes(rec.rot_k));
            EXPECT_EQ(dev, host);
        }
    }
}

TEST(KvCacheBuild, RotationMatricesAreSymmetricAndOrthogonal) {
    kv_test_model tm(1, 1, 256, 256);
    kv_cache_opts o;
    o.type_k = NABLA_TYPE_Q8_0;
    o.type_v = NABLA_TYPE_Q8_0;
    auto kv = make_kv_cache(tm, o);
    // V has the same head size as K, 256, but is rotated in blocks of 64, so the K rule does not
    // carry over to V.
    EXPECT_EQ(kv->get_n_rot_v(), 64u);
    ASSERT_EQ(kv->get_rot_matrices().size(), 3u);
    for (const auto & [n, m] : kv->get_rot_matrices()) {
        // The scale makes the rows unit length: for n = 64 each entry is 0.125 in size, and 64 *
        // 0.125 * 0.125 = 1.
        const float scale = 1.0f / std::sqrt((float) n);
        for (uint64_t i = 0; i < n; i++) {
            for (uint64_t j = 0; j < n; j++) {
                // Sylvester's construction: the sign is the parity of the common bits.
                const float expect = (__builtin_popcountll(i & j) % 2 == 0 ? 1.0f : -1.0f) * scale;
                // For n = 64, i = 3 and j = 1 share one bit, so the entry is -0.125; i = 2 and j =
                // 1 share none, giving +0.125.
                ASSERT_FLOAT_EQ(m[i * n + j], expect);
                // Symmetry together with orthogonality makes each matrix its own inverse, so
                // applying the same matrix twice restores the input.
                ASSERT_EQ(m[i * n + j], m[j * n + i]);
                // The sum is kept in double so that rounding over up to 256 products stays well
                // inside the 1e-5 tolerance.
                double dot = 0;
                for (uint64_t k = 0; k < n; k++) {
                    dot += (double) m[i * n + k] * m[j * n + k];
                }
                ASSERT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-5);
            }
        }
    }
}

TEST(KvCacheBuild, RotationDisabled) {
    struct row {
        bool model_switch;
        const char * env;
        const char * cause;
    };
    // Either switch alone turns rotation off, and the log must name the one responsible. The last
    // row shows that the variable's value counts, not its presence: "0" leaves rotation on.
    for (const row & r : std::vector<row>{
             {false, nullptr, "tarn_model_set_attn_rot"}, {true, "1", "TARN_ATTN_ROT_DISABLE"}, {true, "0", nullptr}}) {
        kv_test_model tm(1, 1, 128, 128);
        tm.model().attn_rot = r.model_switch;
        if (r.env != nullptr) {
            setenv("TARN_ATTN_ROT_DISABLE", r.env, 1);
        }
        tarn_log_capture log;
        kv_cache_opts o;
        o.type_k = NABLA_TYPE_Q4_0;
        auto kv = make_kv_cache(tm, o);
        // Cleared straight after construction, so that the setting cannot leak into the next row
        // or into other tests in the same process.
        unsetenv("TARN_ATTN_ROT_DISABLE");
        if (r.cause != nullptr) {
            EXPECT_TRUE(log.contains(std::string("attention rotation force disabled (") + r.cause + ")"));
            EXPECT_EQ(kv->get_n_rot_k(), 0u);
        } else {
            EXPECT_EQ(kv->get_n_rot_k(), 128u);
        }
    }
}

TEST(KvCacheBuild, NoAllocBreakdownEqualsAllocation) {
    // Three sequences mean one stream when unified and three otherwise, so the size prediction is
    // checked for both layouts.
    for (bool unified : {true, false}) {
        kv_test_model tm(3, 2, 128, 64);
        kv_cache_opts o;
        o.type_k = NABLA_TYPE_Q8_0;
        o.unified = unified;
        o.n_seq_max = 3;
        o.kv_size = 768;
        auto real = make_kv_cache(tm, o);
        // The second cache differs from the first in this flag alone, so any difference between
        // the breakdowns comes from skipping the allocation.
        o.no_alloc = true;
        auto placeholder = make_kv_cache(tm, o);
        const auto a = real->memory_breakdown();
        const auto b = placeholder->memory_breakdown();
        // The maps are compared whole, so the sizes must agree for each buffer type, not just in
        // total.
        EXPECT_EQ(a, b);
        size_t tensors = 0;
        for (const auto & rec : real->get_layers()) {
            tensors += nabla_nbytes(rec.k) + nabla_nbytes(rec.v) + nabla_nbytes(rec.rot_k);
        }
        // Not an equality, because a buffer may be larger than its tensors through alignment. The
        // rotation matrices count as well: leaving them out of the breakdown could make it fall
        // short.
        EXPECT_GE(total_bytes(a), tensors);
        EXPECT_GT(real->get_n_rot_k(), 0u);
    }
}
