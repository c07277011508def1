// The checkpoint and draft appendices of slot state files, written and read on real files after a
// real first section: round trips, the edge cases of the format as one table, write failures, and
// damaged appendices (truncated, bits flipped) that must never crash nor spoil the first section.
#include "common-log-file.h"
#include "server-decoder-kit.h"
#include "engine/slots/server-slot-files.h"
#include "speculative/speculative.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A file that cannot be opened reads as an empty vector, so callers notice it through the size.
std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

// Leaves the bytes already in the file alone, which is how a hand-made appendix lands right behind
// a real first section.
void append(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

// Little-endian field builders for hand-made appendices.
struct bytes_out {
    std::vector<uint8_t> b;
    // Writes the low n bytes of v, lowest first: u(1, 4) adds 1, 0, 0, 0. n may be at most 8, the
    // width of v. Returning the builder lets the fields of a header be chained in file order.
    bytes_out & u(uint64_t v, int n) {
        for (int i = 0; i < n; i++) {
            b.push_back((uint8_t) (v >> (8 * i)));
        }
        return *this;
    }
    // A block is its length in eight bytes followed by the data, so an empty block still takes
    // eight zero bytes.
    bytes_out & blk(const std::vector<uint8_t> & d) {
        u(d.size(), 8);
        b.insert(b.end(), d.begin(), d.end());
        return *this;
    }
};

// A speculative decoder part that keeps one state blob per sequence.
struct blob_drafter : common_speculative_impl {
    // What save_state hands out. While it is empty, save_state returns false and there is no
    // speculative state to write.
    std::vector<uint8_t> saved;
    // One element per restore_state call, in order, so that tests can check both the number of
    // calls and their data.
    std::vector<std::vector<uint8_t>> restored;
    blob_drafter() : common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE, 4, 4) {}
    void begin(tarn_seq_id, const std::vector<tarn_token> &) override {}
    void draft(std::vector<common_speculative_request> &) override {}
    bool save_state(tarn_seq_id, std::vector<uint8_t> & out) override {
        out = saved;
        return !saved.empty();
    }
    void restore_state(tarn_seq_id, const std::vector<uint8_t> & data) override { restored.push_back(data); }
};

toy_decoder_shape windowed() {
    toy_decoder_shape s;
    s.n_swa = 4;
    return s;
}

// Ten different tokens, so a lost, repeated or swapped one shows up when the restored prompt is
// compared.
const std::vector<tarn_token> PROMPT = {3, 17, 5, 29, 8, 11, 36, 2, 14, 9};

class SlotFiles : public ::testing::Test {
protected:
    // Slot 0 is the one saved and slot 1 the one restored into, both on the same contexts. The
    // limit of 32 checkpoints is above what the tests here take, so trimming happens just where a
    // test lowers it.
    SlotFiles() : kit_(2, true, windowed()) {
        auto * spec = new common_speculative();
        auto d = std::make_unique<blob_drafter>();
        // Taken before the move: the speculative object owns the drafter from then on, and this
        // pointer is for looking at it.
        drafter_ = d.get();
        spec->impls.push_back(std::move(d));
        kit_.srv->spec.reset(spec);
        kit_.srv->params_base.ctx_checkpoints = 32;
        path_ = dir_.path("slot.bin");
    }

    server_context & srv() { return *kit_.srv; }

    // Decodes the prompt in slot 0, taking a checkpoint after each of the first n_ckpt tokens.
    void fill(size_t n_ckpt) {
        server_slot & s = kit_.slot(0);
        for (size_t i = 0; i < PROMPT.size(); i++) {
            ASSERT_FALSE(server_decoder_kit::feed(s, {PROMPT[i]}).empty());
            if (i < n_ckpt) {
                auto c = std::make_shared<common_prompt_checkpoint>();
                // A task id that the restored checkpoints must not bring back; the round trip
                // expects -1 in its place.
                c->task_id = 7;
                // After token i the checkpoint covers i + 1 tokens at positions 0 to i: the third
                // one has 3 tokens and positions 0 to 2.
                c->set_range((int64_t) i + 1, 0, (int32_t) i);
                c->save_tgt(s.ctx_tgt, s.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
                c->save_dft(s.ctx_dft, s.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
                // The first byte differs per checkpoint, so entries restored in the wrong order
                // would not compare equal.
                c->data_spec = {uint8_t(i), 1, 2};
                s.prompt.checkpoints.push_back(c);
            }
        }
    }

    // Section 1 as the slot actions write it: the sequence state with the tokens-state blob.
    uint64_t write_section1(const server_slot & s) {
        const std::vector<uint8_t> blob = server_tokens_state_write(s.prompt.tokens);
        // The state file stores tokens, so the blob travels as four-byte words. Its size has to be
        // a multiple of four, because the copy below moves all of its bytes into size / 4 words.
        std::vector<tarn_token> words(blob.size() / 4);
        memcpy(words.data(), blob.data(), blob.size());
        return tarn_state_seq_save_file(s.ctx_tgt, path_.c_str(), s.id, words.data(), words.size());
    }

    // The whole save of slot 0; sizes of the three sections (0 for an absent appendix).
    std::array<uint64_t, 3> save_all() {
        const server_slot & s = kit_.slot(0);
        std::array<uint64_t, 3> n = {0, 0, 0};
        // The first section has to come first: writing it replaces the whole file, while the two
        // appendices are added at its end. The checkpoints go before the draft state, the order in
        // which restore_all reads them.
        n[0] = write_section1(s);
        EXPECT_GT(n[0], 0u);
        EXPECT_TRUE(save_slot_checkpoints(srv(), path_, s, n[1]));
        EXPECT_TRUE(save_slot_draft(srv(), path_, s, n[2]));
        return n;
    }

    // Section 1 into slot 1; the bytes it consumed (0 on failure).
    uint64_t restore_section1() {
        server_slot & s = kit_.slot(1);
        // Room for more words than the prompt needs; the load reports how many it filled and the
        // vector is cut to that before it is parsed.
        std::vector<tarn_token> words(4096);
        size_t n_words = 0;
        const uint64_t n =
            tarn_state_seq_load_file(s.ctx_tgt, path_.c_str(), s.id, words.data(), words.size(), &n_words);
        if (n > 0) {
            words.resize(n_words);
            // Slot 1 is restored into many times by some tests, so what the previous round left in
            // its prompt goes first. After a failed load the prompt is left untouched.
            s.prompt.clear();
            s.prompt.tokens = server_tokens_state_read(words, false);
        }
        return n;
    }

    // The chain of the slot actions' restore: section 1, then each appendix where the previous ended.
    std::array<uint64_t, 3> restore_all() {
        std::array<uint64_t, 3> n = {0, 0, 0};
        n[0] = restore_section1();
        if (n[0] == 0) {
            return n;
        }
        // Each reader returns the bytes it consumed, and the sum is where the next one starts. A
        // checkpoint reader that returns 0 leaves the draft reader at the end of section 1, which
        // is right when the file has no checkpoint appendix.
        n[1] = load_slot_checkpoints(srv(), path_, n[0], kit_.slot(1));
        n[2] = load_slot_draft(srv(), path_, n[0] + n[1], kit_.slot(1));
        return n;
    }

    server_decoder_kit kit_;
    // Not owned: the drafter lives in the speculative object of the server context.
    blob_drafter * drafter_ = nullptr;
    model_dir dir_;
    std::string path_;
};

}   // namespace

TEST_F(SlotFiles, RoundTripRestoresPromptCheckpointsDraftAndSpeculativeState) {
    fill(2);
    drafter_->saved = {9, 8, 7, 6, 5};
    const auto written = save_all();
    EXPECT_EQ(read_file(path_).size(), written[0] + written[1] + written[2]);
    EXPECT_GT(written[1], 12u);
    // The fixed part is 24 bytes: magic 4, version 4, and two lengths of 8. The draft state of
    // sequence 0 and the five saved bytes make up the rest.
    EXPECT_EQ(written[2], 24u + tarn_state_seq_get_size_ext(kit_.dft(), 0, 0) + 5u);

    // Opened after the save, so the counts below cover messages of the restore alone.
    common_log_file log(3);
    const auto got = restore_all();
    EXPECT_EQ(got, written);
    EXPECT_EQ(log.count("restored 2 context checkpoint(s) from '" + path_ + "'"), 1u);
    EXPECT_EQ(log.count("restored the draft state ("), 1u);

    const server_slot & a = kit_.slot(0);
    const server_slot & b = kit_.slot(1);
    EXPECT_EQ(server_tokens_get_text_tokens(b.prompt.tokens), PROMPT);
    ASSERT_EQ(b.prompt.checkpoints.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const common_prompt_checkpoint & x = *a.prompt.checkpoints[i];
        const common_prompt_checkpoint & y = *b.prompt.checkpoints[i];
        EXPECT_EQ(y.n_tokens, x.n_tokens);
        EXPECT_EQ(y.pos_min, x.pos_min);
        EXPECT_EQ(y.pos_max, x.pos_max);
        EXPECT_EQ(y.data_tgt, x.data_tgt);
        EXPECT_EQ(y.data_dft, x.data_dft);
        EXPECT_EQ(y.data_spec, x.data_spec);
        EXPECT_EQ(y.task_id, -1);
    }
    // One call with the saved bytes: neither skipped nor repeated for each checkpoint.
    EXPECT_EQ(drafter_->restored, std::vector<std::vector<uint8_t>>{drafter_->saved});

    // both restored sequences continue like the originals
    const tarn_pos n = (tarn_pos) PROMPT.size();
    // Equal bytes do not prove a usable state, so the same token is decoded at position 10 in the
    // saved and in the restored sequence, on the target and on the draft context.
    for (tarn_context * c : {kit_.tgt(), kit_.dft()}) {
        const auto want = toy_decode_run(c, 0, {22}, n);
        const auto got_rows = toy_decode_run(c, 1, {22}, n);
        ASSERT_EQ(want.size(), 1u);
        ASSERT_EQ(got_rows.size(), 1u);
        for (size_t k = 0; k < want[0].size(); k++) {
            // The tolerance grows with the value: 0.0001 for logits up to 1 in size, 0.005 for one
            // of 50.
            ASSERT_NEAR(got_rows[0][k], want[0][k], 1e-4f * std::max(1.0f, std::fabs(want[0][k])));
        }
    }
}

TEST_F(SlotFiles, SavingAgainReplacesTheFirstSectionAndAppendsAnew) {
    fill(1);
    const auto first = save_all();
    const auto second = save_all();
    EXPECT_EQ(first, second);
    // Had the second save added to the old file, the size would be the sum of both saves.
    EXPECT_EQ(read_file(path_).size(), second[0] + second[1] + second[2]);
}

TEST_F(SlotFiles, CheckpointsKeepTheNewestWithinTheLimit) {
    // Saved under the limit of 32, so the file holds five checkpoints of 1 to 5 tokens. The lower
    // limit set afterwards acts on the restore, which keeps those of 3, 4 and 5 tokens.
    fill(5);
    const auto written = save_all();
    srv().params_base.ctx_checkpoints = 3;
    const auto got = restore_all();
    // The count covers dropped entries too, since the draft appendix is looked for right after it.
    EXPECT_EQ(got[1], written[1]);   // all five entries were read
    const auto & list = kit_.slot(1).prompt.checkpoints;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->n_tokens, 3);
    EXPECT_EQ(list[2]->n_tokens, 5);
}

TEST_F(SlotFiles, WithoutCheckpointsAndDraftTheFileEndsWithSectionOne) {
    // The prompt goes in at once without any checkpoint, and the drafter has nothing saved, so the
    // draft context is the one remaining reason for an appendix.
    server_slot & s = kit_.slot(0);
    server_decoder_kit::feed(s, PROMPT);
    // a draft context always has a state: drop it to have neither appendix
    srv().ctx_dft = nullptr;
    const auto written = save_all();
    EXPECT_EQ(written[1], 0u);
    EXPECT_EQ(written[2], 0u);
    EXPECT_EQ(read_file(path_).size(), written[0]);

    common_log_file log(3);
    const auto got = restore_all();
    EXPECT_EQ(got[0], written[0]);
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[2], 0u);
    EXPECT_TRUE(kit_.slot(1).prompt.checkpoints.empty());
    EXPECT_EQ(log.count("slot load_slot_"), 0u);
}

// Hand-made appendices after a real first section, read into slot 1.
TEST_F(SlotFiles, EdgeCases) {
    server_slot & s0 = kit_.slot(0);
    server_decoder_kit::feed(s0, PROMPT);
    // A real target block taken from slot 0, so that a hand-made entry is refused for the defect
    // its row puts in and not for its target data.
    std::vector<uint8_t> tgt;
    {
        auto c = std::make_shared<common_prompt_checkpoint>();
        c->save_tgt(s0.ctx_tgt, s0.id, TARN_STATE_SEQ_FLAGS_PARTIAL_ONLY);
        tgt.assign(c->data_tgt.begin(), c->data_tgt.end());
    }
    ASSERT_FALSE(tgt.empty());
    // The full draft state of sequence 0, which fits the draft context; rows damage its length or
    // replace it.
    std::vector<uint8_t> dft_state(tarn_state_seq_get_size_ext(kit_.dft(), 0, 0));
    tarn_state_seq_get_data_ext(kit_.dft(), dft_state.data(), dft_state.size(), 0, 0);

    // Writes one checkpoint entry: token count in 8 bytes, lowest and highest position in 4 each,
    // then the target, draft and speculative blocks. With n = 3 the fixed fields are 3, 0 and 2.
    auto entry = [&](bytes_out & o, int64_t n, const std::vector<uint8_t> & t, const std::vector<uint8_t> & d,
                     const std::vector<uint8_t> & p) {
        o.u((uint64_t) n, 8).u(0, 4).u((uint64_t) n - 1, 4).blk(t).blk(d).blk(p);
    };
    // The 12-byte header of a checkpoint appendix. The count is whatever the row asks for and need
    // not match the entries added after it.
    auto sckp = [](uint32_t count, uint32_t version = 1) {
        bytes_out o;
        o.u(0x504B4353u, 4).u(version, 4).u(count, 4);
        return o;
    };
    // Builds a whole draft appendix. The extra amounts raise a stated length without adding bytes:
    // three speculative bytes with p_extra 1 claim to be four.
    auto sdft = [](const std::vector<uint8_t> & d, const std::vector<uint8_t> & p, int64_t d_extra = 0,
                   int64_t p_extra = 0, uint32_t version = 1) {
        bytes_out o;
        o.u(0x54464453u, 4).u(version, 4).u(d.size() + d_extra, 8);
        o.b.insert(o.b.end(), d.begin(), d.end());
        o.u(p.size() + p_extra, 8);
        o.b.insert(o.b.end(), p.begin(), p.end());
        return o.b;
    };

    struct row {
        const char * name;
        std::function<std::vector<uint8_t>()> appendices;
        // False takes the draft context away from the server for this row, as when no draft model
        // is loaded.
        bool has_draft_context;
        uint64_t want_ckpt;     // bytes consumed by the checkpoint reader
        uint64_t want_draft;    // by the draft reader, at the offset after the checkpoints
        size_t n_ckpt;          // checkpoints the slot has afterwards (it held one before the reader ran)
        const char * warning;   // expected once; null: no warning
        // How often the drafter's restore_state must have been called.
        size_t n_spec_restores;
    };
    const std::vector<uint8_t> spec = {1, 2, 3};
    // The size of an entry with just a target block: 16 bytes of fixed fields, three lengths of 8,
    // and the data.
    const uint64_t e_size = 16 + 24 + tgt.size();
    // Two outcomes must be kept apart. A rejected appendix consumes 0 bytes and leaves the slot's
    // one checkpoint in place, while an accepted one reports its full span even if part of its
    // data is dropped: an empty list consumes its 12 header bytes, and a draft appendix with three
    // speculative bytes alone consumes 24 + 3 = 27.
    const std::vector<row> rows = {
        {"count 0 clears the list and spans the header", [&] { return sckp(0).b; }, true, 12, 0, 0, nullptr, 0},
        {"other magic: no appendix, silently", [&] { return bytes_out().u(0x12345678u, 4).u(1, 4).u(0, 4).b; }, true, 0,
         0, 1, nullptr, 0},
        {"a few bytes short of a magic",
         [&] {
             return std::vector<uint8_t>{'S', 'C'};
         },
         true, 0, 0, 1, nullptr, 0},
        {"checkpoint version 2", [&] { return sckp(0, 2).b; }, true, 0, 0, 1, "invalid context checkpoint appendix", 0},
        {"count without its bytes", [&] { return bytes_out().u(0x504B4353u, 4).u(1, 4).u(0, 2).b; }, true, 0, 0, 1,
         "invalid context checkpoint appendix", 0},
        {"an empty target block rejects the whole appendix",
         [&] {
             // The first entry is good and the second is not. Keeping just the good one would also
             // leave one checkpoint in the slot, so it is the consumed count of 0 that shows the
             // appendix was refused as a whole.
             auto o = sckp(2);
             entry(o, 3, tgt, {}, {});
             entry(o, 4, {}, {}, {});
             return o.b;
         },
         true, 0, 0, 1, "invalid context checkpoint appendix", 0},
        {"a length one byte too long",
         [&] {
             auto o = sckp(1);
             entry(o, 3, tgt, {}, {});
             // Cuts off the eight-byte length of the empty speculative block and writes it again
             // as 1, with no data behind it.
             o.b.resize(o.b.size() - 8);
             o.u(1, 8);   // the speculative block claims one byte the file does not have
             return o.b;
         },
         true, 0, 0, 1, "truncated context checkpoint appendix", 0},
        {"fewer entries than the count",
         [&] {
             auto o = sckp(2);
             entry(o, 3, tgt, {}, {});
             return o.b;
         },
         true, 0, 0, 1, "truncated context checkpoint appendix", 0},
        {"draft checkpoint data that does not fit is dropped, targets stay",
         [&] {
             auto o = sckp(1);
             // Four draft bytes and one speculative byte, the 5 in the expected size. They are
             // consumed although both blocks are dropped from the checkpoint.
             entry(o, 3, tgt, {1, 2, 3, 4}, {5});
             return o.b;
         },
         true, 12 + e_size + 5, 0, 1, "draft context checkpoint data in", 0},
        {"a rejected checkpoint appendix hides the draft appendix",
         [&] {
             // A version the reader refuses, followed by a good draft appendix. As the refusal
             // consumes nothing, the draft reader starts at the checkpoint header and does not
             // find its own magic there.
             auto o = sckp(1, 9);
             auto d = sdft({}, spec);
             o.b.insert(o.b.end(), d.begin(), d.end());
             return o.b;
         },
         true, 0, 0, 1, "invalid context checkpoint appendix", 0},
        {"draft length one byte too long", [&] { return sdft(dft_state, spec, 0, 1); }, true, 0, 0, 1,
         "invalid draft state", 0},
        {"draft block longer than the file", [&] { return sdft(dft_state, {}, 1000); }, true, 0, 0, 1,
         "invalid draft state", 0},
        {"draft version 0", [&] { return sdft({}, spec, 0, 0, 0); }, true, 0, 0, 1, "invalid draft state", 0},
        {"draft state without a draft model is dropped but spanned", [&] { return sdft(dft_state, spec); }, false, 0,
         24 + dft_state.size() + 3, 1, "does not match the draft context - dropped", 0},
        {"draft state that does not fit the draft context",
         [&] {
             // Three draft bytes cannot be a state of this context. The span is still 24 + 3 + 3 =
             // 30, and the speculative state is not restored without its draft state.
             return sdft({1, 2, 3}, spec);
         },
         true, 0, 30, 1, "does not match the draft context - dropped", 0},
        {"speculative state alone needs no draft model", [&] { return sdft({}, spec); }, false, 0, 27, 1, nullptr, 1},
        {"draft and speculative state", [&] { return sdft(dft_state, spec); }, true, 0, 24 + dft_state.size() + 3, 1,
         nullptr, 1},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // Replaces the file, and with it the appendix of the previous row.
        ASSERT_GT(write_section1(s0), 0u);
        const std::vector<uint8_t> extra = r.appendices();
        append(path_, extra);
        drafter_->restored.clear();
        srv().ctx_dft = r.has_draft_context ? kit_.dft() : nullptr;

        // A new log for each row keeps the warning counts from adding up.
        common_log_file log(3);
        std::array<uint64_t, 3> got = {restore_section1(), 0, 0};
        // a list the reader must either replace or leave alone
        kit_.slot(1).prompt.checkpoints = {std::make_shared<common_prompt_checkpoint>()};
        got[1] = load_slot_checkpoints(srv(), path_, got[0], kit_.slot(1));
        got[2] = load_slot_draft(srv(), path_, got[0] + got[1], kit_.slot(1));
        EXPECT_GT(got[0], 0u);
        EXPECT_EQ(server_tokens_get_text_tokens(kit_.slot(1).prompt.tokens), PROMPT);
        EXPECT_EQ(got[1], r.want_ckpt);
        EXPECT_EQ(got[2], r.want_draft);
        EXPECT_LE(got[0] + got[1] + got[2], read_file(path_).size());
        EXPECT_EQ(kit_.slot(1).prompt.checkpoints.size(), r.n_ckpt);
        for (const auto & c : kit_.slot(1).prompt.checkpoints) {
            // Picks out the row with unusable draft data by its warning; the target data must
            // survive there while the other two blocks are empty.
            if (r.warning != nullptr && std::string(r.warning) == "draft context checkpoint data in") {
                EXPECT_FALSE(c->data_tgt.empty());
                EXPECT_TRUE(c->data_dft.empty());
                EXPECT_TRUE(c->data_spec.empty());
            }
        }
        EXPECT_EQ(drafter_->restored.size(), r.n_spec_restores);
        const std::string text = log.text();
        if (r.warning != nullptr) {
            EXPECT_EQ(log.count(r.warning), 1u) << text;
        } else {
            EXPECT_EQ(log.count("- ignored"), 0u) << text;
            EXPECT_EQ(log.count("dropped"), 0u) << text;
        }
        // a dropped draft state leaves the draft memory of the slot empty
        if (r.has_draft_context && r.warning != nullptr &&
            std::string(r.warning).find("dropped") != std::string::npos) {
            // A highest position of -1 means that the sequence has no cells.
            EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(kit_.dft()), 1), -1);
        }
        srv().ctx_dft = kit_.dft();
    }
}

TEST_F(SlotFiles, WriteFailures) {
    // Both writers need something to write, or they would have nothing to fail on.
    fill(2);
    drafter_->saved = {1};
    const server_slot & s = kit_.slot(0);
    struct row {
        const char * name;
        std::string path;
        const char * ckpt_warning;
        const char * draft_warning;
        // Whether the reported size goes beyond the fixed header although the write failed.
        bool counts_bytes;
    };
    // The first path lies in a directory that does not exist, so opening fails. On Linux /dev/full
    // opens normally and refuses the data with a no-space error, which a writer can miss unless it
    // checks the stream after writing.
    const std::vector<row> rows = {
        {"cannot open", dir_.path("missing/slot.bin"), "failed to append context checkpoints to '",
         "failed to append the draft state to '", false},
        {"device full", "/dev/full", "the appendix is incomplete", "the draft state is incomplete", true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        common_log_file log(3);
        // Starts above both header sizes, so a writer that fails to open the file must set its
        // count; a leftover 99 would pass for written bytes and fail the first row.
        uint64_t n_ckpt = 99;
        uint64_t n_draft = 99;
        EXPECT_FALSE(save_slot_checkpoints(srv(), r.path, s, n_ckpt));
        EXPECT_FALSE(save_slot_draft(srv(), r.path, s, n_draft));
        EXPECT_EQ(log.count(r.ckpt_warning), 1u);
        EXPECT_EQ(log.count(r.draft_warning), 1u);
        EXPECT_EQ(n_ckpt > 12, r.counts_bytes);
        EXPECT_EQ(n_draft > 24, r.counts_bytes);
    }
}

// Damaged appendices: whatever the bytes, the readers return within the file and section 1 restores.
TEST_F(SlotFiles, TruncationsAndBitFlipsNeverCrash) {
    fill(3);
    drafter_->saved = {4, 5, 6, 7};
    const auto written = save_all();
    const std::vector<uint8_t> good = read_file(path_);
    ASSERT_EQ(good.size(), written[0] + written[1] + written[2]);

    // With a fixed seed the same build repeats the same damage, so the iteration number in a
    // failure trace is enough to find it again.
    std::mt19937 rng(20261218);
    tarn_log_capture quiet_library;
    common_log_file log(1);
    for (int iter = 0; iter < 300; iter++) {
        std::vector<uint8_t> bad = good;
        // The damage stays within the two appendices. Section 1 is kept whole, which is why its
        // restore can be required to succeed each time.
        const size_t n_app = good.size() - written[0];
        if (iter % 3 == 0) {
            // Keeps between none and all but the last of the appendix bytes; a cut at 0 leaves a
            // plain file without appendices.
            bad.resize(written[0] + rng() % n_app);
        } else {
            // one to four flipped bits, mostly in the headers and lengths where they matter most
            const int flips = 1 + (int) (rng() % 4);
            for (int f = 0; f < flips; f++) {
                size_t at = written[0] + rng() % n_app;
                if (rng() % 2 == 0) {
                    // The starts of the two appendices. Forty bytes from the first cover its
                    // 12-byte header, the 16 fixed bytes of the first entry and its first block
                    // length.
                    const size_t heads[] = {written[0], written[0] + written[1]};
                    at = heads[rng() % 2] + rng() % 40;
                    // The draft appendix may end before those forty bytes do, so the position is
                    // held at the last byte of the file.
                    at = std::min(at, bad.size() - 1);
                }
                // Two flips may hit the same bit and cancel out; the checks below hold for an
                // undamaged file as well.
                bad[at] ^= (uint8_t) (1u << (rng() % 8));
            }
        }
        write_whole(path_, bad);
        SCOPED_TRACE(iter);
        const auto got = restore_all();
        ASSERT_EQ(got[0], written[0]);
        EXPECT_EQ(server_tokens_get_text_tokens(kit_.slot(1).prompt.tokens), PROMPT);
        EXPECT_LE(got[0] + got[1] + got[2], bad.size());
        // Three were saved, and damage must not create more. A count flipped from 3 to 7 asks for
        // entries the file does not have, and one flipped from 3 to 2 loads fewer.
        EXPECT_LE(kit_.slot(1).prompt.checkpoints.size(), 3u);
    }
}
