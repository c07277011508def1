// A generation state takes its voice reference from the context's last encode: after encoding a
// voice that carries reference data the state gets a copy of its tokens, features and speaker
// vector; any other encode in between leaves nothing to take.
#include "context/mtmd-chunks.h"
#include "context/mtmd-context.h"
#include "speech/mtmd-gen-audio.h"

#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "soprano-projector-fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

// GoogleTest takes ownership of the registered environment and deletes it, so the bare new needs
// no matching delete. Binding the result to a namespace-scope constant is what makes the
// registration run during static initialisation, before the tests start.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// Releases a state through the library's own free function, also when an ASSERT returns early.
// Each test declares its state after the context it was made from, so the state is destroyed
// first.
struct state_free {
    void operator()(mtmd_gen_state * s) const { mtmd_gen_state_free(s); }
};
using state_ptr = std::unique_ptr<mtmd_gen_state, state_free>;

// Builds a CPU context without warm-up from the fixture's file. The result can be null, which is
// why callers assert on it before use.
std::unique_ptr<mtmd_context> gen_context(const soprano_projector & proj) {
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.warmup = false;
    p.n_threads = 2;
    return mtmd_context_build(proj.path().c_str(), nullptr, p, false);
}

// A voice chunk whose rows are known, with the reference data given (none when null).
std::unique_ptr<mtmd_input_chunk> voice_chunk(std::shared_ptr<const mtmd_gen_ref> ref) {
    auto track = std::make_shared<mtmd_audio_track>();
    track->n_tokens_total = 3;
    // 3 tokens of 4 values each make 12 floats of 0.5, the exact output the first test compares
    // with after encoding.
    track->embd_cache.assign(3 * 4, 0.5f);
    track->ref = std::move(ref);
    std::unique_ptr<mtmd_input_chunk> c(new mtmd_input_chunk);
    c->type = MTMD_INPUT_CHUNK_TYPE_AUDIO;
    c->tokens_audio = std::make_unique<mtmd_audio_tokens>();
    c->tokens_audio->n_tokens = 3;
    c->tokens_audio->audio_track = std::move(track);
    return c;
}

std::unique_ptr<mtmd_input_chunk> text_chunk() {
    std::unique_ptr<mtmd_input_chunk> c(new mtmd_input_chunk);
    c->tokens_text = {1, 2};
    return c;
}

// All three parts derive from the argument, so references cannot be confused: reference(10) holds
// tokens 10, 11, 12, features of 2.5 and speaker values of -5, while reference(20) holds 20, 21,
// 22, 5 and -10.
std::shared_ptr<const mtmd_gen_ref> reference(int32_t first) {
    auto r = std::make_shared<mtmd_gen_ref>();
    r->tokens = {first, first + 1, first + 2};
    r->prompt_feat.assign(160 * 3, 0.25f * (float) first);
    r->xvec.assign(192, -0.5f * (float) first);
    return r;
}

// An ASSERT in this helper returns from the helper only. A state without a reference object is
// reported once and the calling test goes on.
void expect_ref(const mtmd_gen_state * st, const mtmd_gen_ref & want) {
    const mtmd_gen_ref * got = mtmd_gen_state_get_ref(st);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->tokens, want.tokens);
    EXPECT_EQ(got->prompt_feat, want.prompt_feat);
    EXPECT_EQ(got->xvec, want.xvec);
}

const std::string k_no_ref = "mtmd_gen_state_set_ref: the last encode produced no reference data\n";

TEST(GenStateRef, TheLastEncodesReferenceIsCopied) {
    soprano_projector proj;
    std::unique_ptr<mtmd_context> ctx = gen_context(proj);
    ASSERT_NE(ctx, nullptr);
    state_ptr st(mtmd_gen_state_init(ctx.get(), 7));
    ASSERT_NE(st, nullptr);
    // A fresh state already has a reference object, only an empty one; null is the answer for a
    // null state.
    EXPECT_TRUE(mtmd_gen_state_get_ref(st.get())->tokens.empty());

    const std::shared_ptr<const mtmd_gen_ref> first = reference(10);
    // The chunk is a temporary that is gone before the next statement, so the reference must
    // outlive it inside the context.
    ASSERT_EQ(mtmd_encode_chunk(ctx.get(), voice_chunk(first).get()), 0);
    EXPECT_EQ(ctx->output_embd, std::vector<float>(12, 0.5f));
    ASSERT_EQ(mtmd_gen_state_set_ref(ctx.get(), st.get()), 0);
    expect_ref(st.get(), *first);

    // each of these encodes leaves nothing to take; the state keeps what it had
    const struct {
        const char * what;
        std::unique_ptr<mtmd_input_chunk> chunk;
    } between[] = {{"a text chunk", text_chunk()}, {"a voice without reference data", voice_chunk(nullptr)}};
    for (const auto & b : between) {
        SCOPED_TRACE(b.what);
        // A voice with reference 20 is encoded first so there is something to lose. If the next
        // encode left it in place, set_ref would return 0 and the state would hold 20, 21, 22
        // instead of 10, 11, 12.
        ASSERT_EQ(mtmd_encode_chunk(ctx.get(), voice_chunk(reference(20)).get()), 0);
        ASSERT_EQ(mtmd_encode_chunk(ctx.get(), b.chunk.get()), 0);
        mtmd_log_lines log;
        EXPECT_EQ(mtmd_gen_state_set_ref(ctx.get(), st.get()), 1);
        EXPECT_TRUE(log.has(k_no_ref, NABLA_LOG_LEVEL_ERROR));
        expect_ref(st.get(), *first);
    }

    // a later voice replaces the first
    const std::shared_ptr<const mtmd_gen_ref> second = reference(30);
    ASSERT_EQ(mtmd_encode_chunk(ctx.get(), voice_chunk(second).get()), 0);
    ASSERT_EQ(mtmd_gen_state_set_ref(ctx.get(), st.get()), 0);
    expect_ref(st.get(), *second);
}

TEST(GenStateRef, NullAndForeignStatesAreRefused) {
    soprano_projector proj;
    std::unique_ptr<mtmd_context> ctx = gen_context(proj);
    std::unique_ptr<mtmd_context> other = gen_context(proj);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(other, nullptr);
    state_ptr foreign(mtmd_gen_state_init(other.get(), 7));
    ASSERT_NE(foreign, nullptr);
    // The context has a reference ready, so the refusals below cannot come from having nothing to
    // take. That case also returns 1, and only the logged message tells the two apart.
    ASSERT_EQ(mtmd_encode_chunk(ctx.get(), voice_chunk(reference(1)).get()), 0);
    mtmd_log_lines log;
    EXPECT_EQ(mtmd_gen_state_set_ref(ctx.get(), nullptr), 1);
    EXPECT_EQ(mtmd_gen_state_set_ref(ctx.get(), foreign.get()), 1);
    EXPECT_EQ(mtmd_gen_state_set_ref(nullptr, foreign.get()), 1);
    EXPECT_EQ(log.count("mtmd_gen_state_set_ref: invalid gen state\n", NABLA_LOG_LEVEL_ERROR), 3u);
    EXPECT_TRUE(mtmd_gen_state_get_ref(foreign.get())->tokens.empty());
    EXPECT_EQ(mtmd_gen_state_get_ref(nullptr), nullptr);
}

}   // namespace
