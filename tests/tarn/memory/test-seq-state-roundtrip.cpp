// Sequence state of the toy decoder's KV cache carried through a caller's buffer, a file and
// device staging: a restored sequence goes on exactly like the one it was saved from.
#include "context/tarn-context.h"
#include "memory/tarn-kv-cache.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "toy-arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Holds one toy model per test, from which make() builds contexts with equal parameters. The tests
// decode two interleaved prompts, carry a sequence over, then feed the same next token to the
// source and the restored sequence and compare logits.
class SeqStateRoundTrip : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests use model_ without
    // checking it again.
    void SetUp() override {
        tarn_log_capture quiet;
        model_ = arch_.load();
        ASSERT_NE(model_, nullptr);
    }

    toy_context_holder make() {
        tarn_log_capture quiet;
        tarn_context_params p = tarn_context_default_params();
        p.n_ctx = 256;
        p.n_batch = 32;
        p.n_ubatch = 32;
        // The tests go up to sequence id 7, which needs room for eight sequences.
        p.n_seq_max = 8;
        p.n_threads = 2;
        p.n_threads_batch = 2;
        p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
        p.kv_unified = true;
        // tensor_bytes() counts every K and V element as nabla_fp16_t, so both cache types have to
        // stay F16 for its sizes to hold.
        p.type_k = NABLA_TYPE_F16;
        p.type_v = NABLA_TYPE_F16;
        return toy_context_holder(tarn_init_from_model(model_.get(), p));
    }

    // Two sequences decoded in one batch, their tokens alternating, so each one's cells alternate
    // with the other's.
    static void decode_interleaved(tarn_context * ctx, tarn_seq_id s0, const std::vector<tarn_token> & t0,
                                   tarn_seq_id s1, const std::vector<tarn_token> & t1) {
        tarn_batch_ext * b = tarn_batch_ext_init(ctx);
        // Runs to the longer prompt; the shorter one drops out when its tokens end. Prompts of 7
        // and 5 tokens give a0 b0 a1 b1 up to a4 b4, then a5 a6: 12 tokens, within the batch size
        // of 32.
        for (size_t i = 0; i < std::max(t0.size(), t1.size()); i++) {
            for (int k = 0; k < 2; k++) {
                const std::vector<tarn_token> & t = k == 0 ? t0 : t1;
                if (i < t.size()) {
                    const int32_t idx = tarn_batch_ext_add_token(b, k == 0 ? s0 : s1, t[i]);
                    // The position is the index within the token's own sequence, not within the
                    // batch, so both sequences start at 0.
                    const tarn_pos pos = (tarn_pos) i;
                    tarn_batch_ext_set_pos_multi(b, idx, &pos);
                }
            }
        }
        // A non-fatal check, so that the batch is freed even when processing fails.
        EXPECT_EQ(tarn_process(ctx, 1, b), 0);
        tarn_batch_ext_free(b);
    }

    // The logits of the next token of a sequence that holds positions 0 .. pos - 1.
    static std::vector<float> next(tarn_context * ctx, tarn_seq_id seq, tarn_pos pos) {
        // Decoding adds the token to the sequence: afterwards it holds positions 0 to pos, and a
        // second call with the same pos would not start from the same state.
        const auto l = toy_decode_run(ctx, seq, {NEXT_TOKEN}, pos);
        EXPECT_EQ(l.size(), 1u);
        // A failed decode yields an empty vector, which expect_same rejects through its check that
        // want is not empty.
        return l.empty() ? std::vector<float>() : l[0];
    }

    static void expect_same(const std::vector<float> & got, const std::vector<float> & want, const std::string & what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        ASSERT_FALSE(want.empty()) << what;
        for (size_t k = 0; k < want.size(); k++) {
            // The tolerance is 1e-5 absolute for values up to 1 in magnitude and relative above
            // that: a logit of 20 may differ by 2e-4.
            ASSERT_NEAR(got[k], want[k], 1e-5f * std::max(1.0f, std::fabs(want[k]))) << what << " at " << k;
        }
    }

    // Runs of consecutive cells that hold the sequence.
    static uint32_t ranges_of(tarn_context * ctx, tarn_seq_id seq) {
        // The cast yields null when the context's memory is of another type; the test is then
        // marked failed and 0 ranges are reported.
        const auto * kv = dynamic_cast<const tarn_kv_cache *>(tarn_get_memory(ctx));
        EXPECT_NE(kv, nullptr);
        if (kv == nullptr) {
            return 0;
        }
        const tarn_kv_cells & cells = kv->get_cells(seq);
        uint32_t ranges = 0;
        bool prev = false;
        for (uint32_t i = 0; i < cells.size(); i++) {
            const bool in = !cells.is_empty(i) && cells.seq_has(i, seq);
            // Counts a range at its first cell, where the sequence is present and was absent one
            // cell earlier. Cells held as 1 0 1 1 0 give 2.
            ranges += in && !prev;
            prev = in;
        }
        return ranges;
    }

    // Bytes of the K and V rows of n cells (F16, every layer).
    size_t tensor_bytes(size_t n_cells) const {
        const tarn_hparams & hp = model_->hparams;
        size_t per_cell = 0;
        for (uint32_t il = 0; il < hp.n_layer(); il++) {
            // Widths are summed layer by layer because the hyperparameters are asked per layer and
            // may differ between layers.
            per_cell += (hp.n_embd_k_gqa(il) + hp.n_embd_v_gqa(il)) * sizeof(nabla_fp16_t);
        }
        return n_cells * per_cell;
    }

    static constexpr tarn_token NEXT_TOKEN = 9;
    // Seven tokens here and five in prompt_b_ fill positions 0 to 6 and 0 to 4, so the tests pass
    // 7 and 5 to next() as the first free position.
    const std::vector<tarn_token> prompt_a_ = {3, 17, 5, 29, 8, 11, 36};
    const std::vector<tarn_token> prompt_b_ = {21, 4, 4, 30, 12};

    // Declared before model_, so the model is destroyed first and the architecture that loaded it
    // outlives it.
    toy_decoder_arch arch_;
    toy_model_holder model_;
};

}   // namespace

TEST_F(SeqStateRoundTrip, HostBufferIntoAnotherSequenceOfAnotherContext) {
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    decode_interleaved(a.get(), 2, prompt_a_, 3, prompt_b_);

    const size_t size = tarn_state_seq_get_size(a.get(), 2);
    // Strictly greater, since the state also carries its header and a description of the cells
    // besides the K and V rows.
    ASSERT_GT(size, tensor_bytes(prompt_a_.size()));
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(tarn_state_seq_get_data(a.get(), buf.data(), buf.size(), 2), size);
    EXPECT_EQ(tarn_state_seq_set_data(b.get(), buf.data(), buf.size(), 7), size);
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(b.get()), 7), 6);
    // The state was saved from sequence 2 but must land in 7 alone; -1 means that the sequence
    // holds no position.
    EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(b.get()), 2), -1);

    const auto want = next(a.get(), 2, 7);
    expect_same(next(b.get(), 7, 7), want, "sequence 7 of the second context");
    std::vector<tarn_token> all = prompt_a_;
    all.push_back(NEXT_TOKEN);
    // Comparing two contexts would miss an error they share, so the source's logits are also
    // checked against the reference run over the whole prompt plus the next token. Its last row
    // belongs to that token.
    const auto ref = toy_decoder_reference(*model_).logits(all).back();
    for (size_t k = 0; k < ref.size(); k++) {
        ASSERT_NEAR(want[k], ref[k], 1e-4f * std::max(1.0f, std::fabs(ref[k])));
    }
}

TEST_F(SeqStateRoundTrip, EverySequenceAtOnce) {
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    decode_interleaved(a.get(), 2, prompt_a_, 3, prompt_b_);

    const size_t size = tarn_state_seq_get_size(a.get(), -1);
    ASSERT_GT(size, tensor_bytes(prompt_a_.size() + prompt_b_.size()));
    std::vector<uint8_t> buf(size);
    EXPECT_EQ(tarn_state_seq_get_data(a.get(), buf.data(), buf.size(), -1), size);
    // With -1 on both sides the sequences keep their own ids, which is why the checks below look
    // for 2 and 3 again in the second context.
    EXPECT_EQ(tarn_state_seq_set_data(b.get(), buf.data(), buf.size(), -1), size);
    expect_same(next(b.get(), 2, 7), next(a.get(), 2, 7), "sequence 2");
    expect_same(next(b.get(), 3, 5), next(a.get(), 3, 5), "sequence 3");
}

TEST_F(SeqStateRoundTrip, File) {
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    decode_interleaved(a.get(), 2, prompt_a_, 3, prompt_b_);

    model_dir dir;
    const std::string path = dir.path("seq.nbsq");
    const size_t written = tarn_state_seq_save_file(a.get(), path.c_str(), 2, prompt_a_.data(), prompt_a_.size());
    // The file replaces the buffer's two header words (magic and sequence id) with its own three
    // and the tokens. For 7 tokens that is 12 + 28 - 8, so the file is 32 bytes longer than the
    // buffer.
    EXPECT_EQ(written, 3 * sizeof(uint32_t) + prompt_a_.size() * sizeof(tarn_token) +
                           tarn_state_seq_get_size(a.get(), 2) - 2 * sizeof(uint32_t));

    // Room for more tokens than were stored: n reports the 7 that were read, and the resize cuts
    // the rest before the comparison.
    std::vector<tarn_token> toks(16);
    size_t n = 0;
    EXPECT_EQ(tarn_state_seq_load_file(b.get(), path.c_str(), 7, toks.data(), toks.size(), &n), written);
    toks.resize(n);
    EXPECT_EQ(toks, prompt_a_);
    expect_same(next(b.get(), 7, 7), next(a.get(), 2, 7), "sequence 7 from the file");
}

// The streamed form hands over exactly the buffer's bytes and restores from them; a failing
// callback, a limit one byte short, a foreign byte stream and device staging all fail with 0 and
// leave the destination sequence empty.
TEST_F(SeqStateRoundTrip, Streamed) {
    auto a = make();
    auto b = make();
    ASSERT_TRUE(a && b);
    decode_interleaved(a.get(), 2, prompt_a_, 3, prompt_b_);

    const size_t size = tarn_state_seq_get_size(a.get(), 2);
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(tarn_state_seq_get_data(a.get(), buf.data(), buf.size(), 2), size);

    struct sink {
        std::vector<uint8_t> bytes;
        size_t fail_at = SIZE_MAX;   // fails the call that would pass this many bytes
    };
    // The lambda captures nothing, so it can be passed as a plain function pointer; its state
    // travels through user. It refuses a piece that would pass fail_at as a whole, so bytes does
    // not take in part of it.
    const auto put = [](const void * src, size_t n, void * user) {
        sink & k = *static_cast<sink *>(user);
        if (k.bytes.size() + n > k.fail_at) {
            return false;
        }
        k.bytes.insert(k.bytes.end(), (const uint8_t *) src, (const uint8_t *) src + n);
        return true;
    };
    sink out;
    EXPECT_EQ(tarn_state_seq_write_ext(a.get(), 2, 0, put, &out), size);
    EXPECT_EQ(out.bytes, buf);

    struct source {
        const std::vector<uint8_t> * bytes;
        size_t pos = 0;
    };
    const auto get = [](void * dst, size_t n, void * user) {
        source & k = *static_cast<source *>(user);
        // A piece that would run past the end is refused before anything is copied, and pos stays
        // where it was.
        if (k.pos + n > k.bytes->size()) {
            return false;
        }
        std::copy_n(k.bytes->data() + k.pos, n, (uint8_t *) dst);
        k.pos += n;
        return true;
    };
    std::vector<uint8_t> foreign = buf;
    foreign[0] ^= 0xff;
    tarn_log_capture quiet;
    sink broken;
    broken.fail_at = size / 2;
    EXPECT_EQ(tarn_state_seq_write_ext(a.get(), 2, 0, put, &broken), 0u);
    EXPECT_EQ(tarn_state_seq_write_ext(a.get(), 2, TARN_STATE_SEQ_FLAGS_DEVICE_STAGING, put, &broken), 0u);
    struct refused {
        size_t limit;
        const std::vector<uint8_t> * bytes;
        uint32_t flags;
    };
    // Each row spoils one thing: a limit one byte short, a changed first byte of the magic, or the
    // staging flag on otherwise good input.
    for (const refused & r : {refused{size - 1, &buf, 0}, refused{size, &foreign, 0},
                              refused{size, &buf, TARN_STATE_SEQ_FLAGS_DEVICE_STAGING}}) {
        // A fresh source per row, because reading moves pos forward and the next attempt has to
        // start at byte 0.
        source in{r.bytes};
        EXPECT_EQ(tarn_state_seq_read_ext(b.get(), 7, r.flags, r.limit, get, &in), 0u);
        EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(b.get()), 7), -1);
    }

    // This read follows three refused ones on the same context and sequence, so it also shows that
    // they left nothing behind that hinders a good restore.
    source in{&out.bytes};
    EXPECT_EQ(tarn_state_seq_read_ext(b.get(), 7, 0, size, get, &in), size);
    expect_same(next(b.get(), 7, 7), next(a.get(), 2, 7), "sequence 7 from the stream");
}

// Staged rows stay on the device: the buffer lacks exactly the rows (and carries the save
// generation); saving again reuses the staging buffer; the restore lands in cells laid out
// differently from the saved ones (one range instead of alternating cells).
TEST_F(SeqStateRoundTrip, DeviceStaging) {
    auto a = make();
    ASSERT_TRUE(a);
    decode_interleaved(a.get(), 2, prompt_a_, 3, prompt_b_);

    const size_t size_host = tarn_state_seq_get_size(a.get(), 2);
    const size_t size_dev = tarn_state_seq_get_size_ext(a.get(), 2, TARN_STATE_SEQ_FLAGS_DEVICE_STAGING);
    // Both sizes share the header and the cell description. The host form adds the rows, the
    // staged form an eight-byte generation, so the difference is the rows less those eight bytes.
    EXPECT_EQ(size_host - size_dev, tensor_bytes(prompt_a_.size()) - sizeof(uint64_t));

    std::vector<uint8_t> buf(size_dev);
    tarn_log_capture log;
    // Every pass overwrites buf, which therefore ends up with the newest generation, the one a
    // staged restore accepts.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(tarn_state_seq_get_data_ext(a.get(), buf.data(), buf.size(), 2, TARN_STATE_SEQ_FLAGS_DEVICE_STAGING),
                  size_dev);
    }
    int allocated = 0;
    for (const std::string & l : log.lines()) {
        allocated += l.find("allocated '") != std::string::npos;
    }
    EXPECT_EQ(allocated, 1);

    EXPECT_GT(ranges_of(a.get(), 2), 1u);
    // Taken after the save, so position 7 is not part of the staged state; it is removed again
    // below before the restore.
    const auto want = next(a.get(), 2, 7);
    // back to the saved state: the next token goes again
    ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(a.get()), 2, 7, -1));
    EXPECT_EQ(tarn_state_seq_set_data_ext(a.get(), buf.data(), buf.size(), 7, TARN_STATE_SEQ_FLAGS_DEVICE_STAGING),
              size_dev);
    EXPECT_EQ(ranges_of(a.get(), 7), 1u);
    expect_same(next(a.get(), 7, 7), want, "sequence 7 restored from the device");
}
