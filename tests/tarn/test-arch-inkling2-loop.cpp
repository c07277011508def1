// Looped inkling2 against the scalar reference: "inkling2_loop" files and unrolled "inkling2"
// files with "num_loops" give the same logits, cache slots map to their stored layers with state of
// their own, and the layout checks refuse bad files with their messages.
#include "inkling2-fixtures.h"
#include "tarn-model-files.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Twelve tokens divide evenly by the batch sizes used below (1, 4 and 12), so no run here ends in
// a short batch.
const std::vector<int32_t> TOKENS = {3, 17, 5, 29, 11, 2, 38, 7, 23, 14, 0, 31};

// The layout flag changes only the architecture name and the unrolled switch, so a looped and an
// unrolled spec of the same size describe one network and can be held to one reference. Cache
// slots come to n_stored + (passes - 1) * (core_end - core_start): 8 + 2 * 4 = 16 for 8 stored
// layers, 20 for 12.
ink2_spec looped_spec(size_t n_stored, bool unrolled) {
    ink2_spec s;
    s.arch = unrolled ? "inkling2" : "inkling2_loop";
    s.unrolled = unrolled;
    s.swa.clear();
    for (size_t il = 0; il < n_stored; il++) {
        // Layers 0, 3, 6 and so on are false, which makes the core 4..7 true, true, false, true.
        // The period of 3 does not fit the core length of 4, so a repeated slot cannot get its
        // flag by continuing the pattern: slot 12 must take true from layer 4, although 12 % 3 is
        // 0.
        s.swa.push_back(il % 3 != 0);
    }
    s.block = 2;
    // The core is half-open, [4, 8), and both ends are multiples of the block size; the error
    // cases below break these rules one at a time.
    s.core_start = 4;
    s.core_end = 8;
    s.passes = 3;
    s.rank = 4;
    return s;
}

arch_context_ptr make_ctx(tarn_model * m, bool flash, arch_name_log * log = nullptr) {
    arch_ctx_options o = log != nullptr ? log->options(64) : arch_ctx_options{};
    // Set after the options are chosen, so the attention path is fixed with and without a log.
    o.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    return make_arch_context(m, o);
}

// Splits TOKENS into consecutive batches; a batch of 5 would give sizes 5, 5 and 2. The batch must
// be above zero, or the loop would not advance.
std::vector<std::vector<float>> decode_in(tarn_context * ctx, size_t batch, size_t width) {
    std::vector<size_t> sizes;
    for (size_t at = 0; at < TOKENS.size(); at += batch) {
        sizes.push_back(std::min(batch, TOKENS.size() - at));
    }
    return decode_rows(ctx, TOKENS, {}, sizes, width);
}

// Returns the load log on refusal and the word "loaded" on success. That word contains none of the
// expected messages, so a bad file that is accepted fails the search in LayoutErrors.
std::string load_log(const ink2_spec & s) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_ink2_fixture(s), dir, "ink2-loop-bad", &log);
    return m == nullptr ? log : std::string("loaded");
}

}   // namespace

// P 8, B 2, core [4, 8), 3 passes: 16 cache slots in both layouts, the same logits, equal to the
// reference one-shot and token by token.
TEST(ArchInkling2Loop, LoopedAndUnrolledFilesAgree) {
    model_dir dir;
    const ink2_spec ls = looped_spec(8, false);
    const ink2_spec us = looped_spec(8, true);
    const arch_fixture lf = make_ink2_fixture(ls);
    const arch_fixture uf = make_ink2_fixture(us);
    arch_model_ptr lm = load_arch_fixture(lf, dir, "ink2-looped");
    arch_model_ptr um = load_arch_fixture(uf, dir, "ink2-unrolled");
    ASSERT_NE(lm, nullptr);
    ASSERT_NE(um, nullptr);
    // Both files end up under the loop architecture, although the unrolled one names "inkling2".
    EXPECT_EQ(lm->arch, LLM_ARCH_INKLING2_LOOP);
    EXPECT_EQ(um->arch, LLM_ARCH_INKLING2_LOOP);
    for (tarn_model * m : {lm.get(), um.get()}) {
        EXPECT_EQ(m->hparams.n_layer(), 16u);
        EXPECT_EQ(m->n_weight_layers(), 8u);
    }
    // Built from the looped file alone; the unrolled model is tied to it by the exact comparison
    // of the two below.
    ink2_reference ref(ls, lf);
    const auto want = ref.run(TOKENS);
    // with flash attention the relative-bias mask is rounded to f16
    const struct {
        bool flash;
        size_t batch;
        double tol;
    } runs[] = {{false, TOKENS.size(), 2e-3}, {false, 1, 2e-3}, {true, TOKENS.size(), 1e-2}};
    for (const auto & r : runs) {
        // New contexts for each run, so no cache or convolution state carries over from the
        // previous batch size.
        arch_context_ptr lc = make_ctx(lm.get(), r.flash);
        arch_context_ptr uc = make_ctx(um.get(), r.flash);
        const auto lg = decode_in(lc.get(), r.batch, ls.unpadded);
        const auto ug = decode_in(uc.get(), r.batch, us.unpadded);
        ASSERT_EQ(lg.size(), TOKENS.size());
        // Exactly zero rather than a tolerance: the layouts must compute the same thing, and only
        // the comparison with the reference allows rounding.
        EXPECT_EQ(max_abs_diff(lg, ug), 0.0) << r.batch << " " << r.flash;
        EXPECT_LT(max_abs_diff(lg, want), r.tol) << r.batch << " " << r.flash;
    }
}

// P 12: slots 12..15 and 16..19 run layers 4..7 again, each with its own KV layer and convolution
// state; token-by-token decoding matches the reference, which keeps every slot's state apart.
TEST(ArchInkling2Loop, SlotsMapToCoreLayers) {
    model_dir dir;
    const ink2_spec s = looped_spec(12, false);
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-p12");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->hparams.n_layer(), 20u);
    for (uint32_t il = 0; il < 20; il++) {
        // Slot 14 gives 4 + 2 % 4 = 6, and slot 16 wraps back to 4 + 4 % 4 = 4.
        const uint32_t want = il < 12 ? il : 4 + (il - 12) % 4;
        EXPECT_EQ(m->weight_layer(il), want) << il;
        EXPECT_EQ(m->hparams.is_swa(il), m->hparams.is_swa(want)) << il;
        // Compares addresses, not contents: a repeated slot must share the stored tensor instead
        // of holding a copy.
        EXPECT_EQ(m->layers[il].wq->data, m->layers[want].wq->data) << il;
    }
    arch_name_log log;
    for (uint32_t il = 0; il < 20; il++) {
        log.watch.insert("Kcur-" + std::to_string(il));
    }
    arch_context_ptr ctx = make_ctx(m.get(), false, &log);
    ink2_reference ref(s, f);
    const auto want = ref.run(TOKENS);
    const auto got = decode_in(ctx.get(), 1, s.unpadded);
    EXPECT_LT(max_abs_diff(got, want), 5e-3);
    for (uint32_t il = 0; il < 20; il++) {
        // Slots 4, 12 and 16 share weights but are compared under their own numbers, so a mix-up
        // between passes shows at the slot where it happens.
        const auto & k = log.values["Kcur-" + std::to_string(il)];
        const auto & e = ref.seen["Kcur-" + std::to_string(il)];
        ASSERT_EQ(k.size(), e.size()) << il;
        for (size_t i = 0; i < k.size(); i++) {
            EXPECT_NEAR(k[i], e[i], 1e-4) << il;
        }
    }
}

// One pass with "loop.varying" loads with as many slots as stored layers and no repetition.
TEST(ArchInkling2Loop, SinglePassWithVarying) {
    model_dir dir;
    ink2_spec s = looped_spec(8, false);
    // With one pass nothing is added: 8 + 0 * 4 = 8 slots. LayoutErrors has the counterpart, one
    // pass refused without varying.
    s.passes = 1;
    s.varying = true;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-varying");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hparams.n_layer(), 8u);
    arch_context_ptr ctx = make_ctx(m.get(), false);
    ink2_reference ref(s, f);
    EXPECT_LT(max_abs_diff(decode_in(ctx.get(), 4, s.unpadded), ref.run(TOKENS)), 2e-3);
}

// The layout checks with their messages.
TEST(ArchInkling2Loop, LayoutErrors) {
    struct layout_case {
        const char * what;
        ink2_spec spec;
        std::string message;
    };
    std::vector<layout_case> cases;
    // The edit is a plain function pointer, so the lambdas passed in cannot capture. It runs last
    // and can override any default set here.
    auto looped = [](void (*edit)(ink2_spec &)) {
        ink2_spec s = looped_spec(8, false);
        s.with_tensors = false;
        edit(s);
        return s;
    };
    auto unrolled = [](void (*edit)(ink2_spec &)) {
        ink2_spec s = looped_spec(8, true);
        s.with_tensors = false;
        edit(s);
        return s;
    };
    // One message covers several conditions, so the printed values tell the cases apart.
    const std::string core = "inkling2_loop: invalid loop core ";
    cases.push_back({"core start 0", looped([](ink2_spec & s) { s.core_start = 0; }),
                     core + "[0, 8) with block size 2, 3 passes or gate rank 4 for 8 layers"});
    cases.push_back({"core end off the block size", looped([](ink2_spec & s) { s.core_end = 7; }),
                     core + "[4, 7) with block size 2, 3 passes or gate rank 4 for 8 layers"});
    cases.push_back({"rank 0", looped([](ink2_spec & s) { s.rank = 0; }),
                     core + "[4, 8) with block size 2, 3 passes or gate rank 0 for 8 layers"});
    cases.push_back({"one pass without varying", looped([](ink2_spec & s) { s.passes = 1; }),
                     core + "[4, 8) with block size 2, 1 passes or gate rank 4 for 8 layers"});
    // Every printed value is that of the accepted spec, so the next-n layer is the sole reason for
    // refusal.
    cases.push_back({"next-n layers", looped([](ink2_spec & s) { s.nextn = 1; }),
                     core + "[4, 8) with block size 2, 3 passes or gate rank 4 for 8 layers"});
    // 40 stored layers plus 31 further passes over 16 core layers make 40 + 496 = 536. The core
    // stays aligned to the block size, so the slot limit is what refuses the file.
    cases.push_back({"536 slots", looped([](ink2_spec & s) {
                         s.swa.assign(40, true);
                         s.core_start = 8;
                         s.core_end = 24;
                         s.passes = 32;
                     }),
                     "inkling2_loop: 536 cache slots exceed the maximum of 512"});
    // The layout needs 8 + 2 * 4 = 16 blocks, so 15 cannot hold three whole passes.
    cases.push_back({"unrolled N 15", unrolled([](ink2_spec & s) { s.file_layers = 15; }),
                     "inkling2: invalid looped layout, core [4, 8) with 3 passes for 15 blocks"});
    cases.push_back({"unrolled next-n layers", unrolled([](ink2_spec & s) { s.nextn = 1; }),
                     "inkling2: invalid looped layout, core [4, 8) with 3 passes for 16 blocks"});
    cases.push_back({"layer 9 differs", unrolled([](ink2_spec & s) {
                         // An unrolled file has an entry for each of its 16 blocks. Block 9 is the
                         // second of the first repeat, 4 + (9 - 8) % 4 = 5, and only its value
                         // departs from that of its core layer.
                         s.head_kv_arr.assign(16, 1);
                         s.head_kv_arr[9] = 2;
                     }),
                     "inkling2: looped layout block 9 differs from its core layer 5"});
    for (const layout_case & c : cases) {
        const std::string log = load_log(c.spec);
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }
}
