// deepseek4's next-n block: fed the trunk's "h_nextn" streams it equals a scalar head (with the
// block's own embeddings, head norm and head, and with the trunk's), and it refuses the files and
// models it cannot run.
#include "arch-fixtures/arch-fixture-base.h"
#include "deepseek4-fixture.h"
#include "context/tarn-context.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;
using namespace d4_test;

namespace {

// One window trunk layer (token-routed) and the next-n block after it.
d4_spec mtp_spec() {
    d4_spec s;
    // Only the trunk layer gets an entry here, while ratio_key on the next line has two, one for
    // the trunk layer and one for the next-n block.
    s.ratios = {0};
    s.ratio_key = {0, 0};
    // Covers block 0 alone, so the next-n block at index 1 is not token-routed; a value of 2 would
    // reach it, which RefusedBlocks relies on.
    s.n_hash = 1;
    s.n_nextn = 1;
    return s;
}

// The block's input streams: eh_proj [enorm(token row); hnorm(stream row)] for every stream.
std::vector<std::vector<vecd>> mtp_streams(const arch_fixture & f, const std::string & p, const std::string & table,
                                           const std::vector<int32_t> & toks,
                                           const std::vector<std::vector<float>> & h) {
    // Indexed as X[token][stream], each entry E wide.
    std::vector<std::vector<vecd>> X;
    for (size_t t = 0; t < toks.size(); t++) {
        // The token half does not depend on the stream, so it is normalised once and reused for
        // all HC streams.
        const vecd en = rms_of(row_of(f.at(table), E, toks[t]), &f.at(p + "nextn.enorm.weight"), 1e-6);
        std::vector<vecd> streams;
        for (int64_t k = 0; k < HC; k++) {
            // A row of h holds its HC streams end to end: stream k is the range from k * E up to
            // (k + 1) * E.
            const vecd hk(h[t].begin() + k * E, h[t].begin() + (k + 1) * E);
            vecd c = en;
            const vecd hn = rms_of(hk, &f.at(p + "nextn.hnorm.weight"), 1e-6);
            // The token half stays in front: eh_proj takes 2 * E inputs and its weights depend on
            // their position, so swapping the halves would change the result.
            c.insert(c.end(), hn.begin(), hn.end());
            streams.push_back(mat_rows(f.at(p + "nextn.eh_proj.weight"), (size_t) (2 * E), 0, (size_t) E, c));
        }
        X.push_back(streams);
    }
    return X;
}

}   // namespace

// The scalar head is fed the very rows the trunk produced, so the comparison measures the next-n
// block alone and not the trunk's own rounding.
TEST(Deepseek4Mtp, HeadFedTheTrunkStreamsEqualsScalarHead) {
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own embeddings, head norm and head" : "token_embd, output_norm and output");
        d4_spec s = mtp_spec();
        s.nextn_own_head = own;
        const arch_fixture f = d4_fixture(s);
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, own ? "mtp-own" : "mtp", &log, true);
        ASSERT_TRUE(m) << log;
        ASSERT_EQ(m->hparams.n_layer_nextn, 1u);

        const std::vector<int32_t> toks = {5, 17, 42, 63, 0, 9, 33, 21, 8, 50, 11};
        arch_context_ptr trunk = d4_context(m.get(), 64);
        ASSERT_TRUE(trunk);
        // Has to come before the decode that produces the rows; with masking off there is one for
        // each token, which the loop below reads by index.
        tarn_set_embeddings_nextn(trunk.get(), true, false);
        ASSERT_EQ(decode_rows(trunk.get(), toks, {}, {toks.size()}, NV).size(), toks.size());
        std::vector<std::vector<float>> h;
        for (size_t t = 0; t < toks.size(); t++) {
            const float * r = tarn_get_embeddings_nextn_ith(trunk.get(), (int32_t) t);
            ASSERT_NE(r, nullptr);
            h.emplace_back(r, r + E * HC);
        }

        // Row t is paired with the token after it: the row for 5 goes with 17, the row for 17 with
        // 42. The last row has no successor in toks, so 3 is appended to keep both lists at 11.
        std::vector<int32_t> next(toks.begin() + 1, toks.end());
        next.push_back(3);
        arch_name_log names;
        arch_context_ptr mtp = d4_context(m.get(), 64, names.options(), TARN_CONTEXT_TYPE_MTP);
        ASSERT_TRUE(mtp);
        // Drops anything recorded while the context was created, so the "h_nextn" check at the end
        // can only be met by the decode.
        names.shapes.clear();
        const std::vector<std::vector<float>> got = decode_mtp_rows(mtp.get(), next, h, NV);
        ASSERT_EQ(got.size(), next.size());

        const std::string p = "blk.1.";
        d4_ref_layer lr;
        lr.prefix = p;
        lr.hashed = false;
        // Without its own tensors the block falls back on the trunk's norm, output and embedding
        // table, and the reference must switch all three together.
        lr.norm = own ? p + "nextn.shared_head_norm.weight" : "output_norm.weight";
        lr.head = own ? p + "nextn.shared_head_head.weight" : "output.weight";
        const std::string table = own ? p + "nextn.embed_tokens.weight" : "token_embd.weight";
        const std::vector<vecd> want = d4_layer_reference(f, s, next, mtp_streams(f, p, table, next, h), lr);
        EXPECT_LT(max_abs_diff(got, want), 1e-4);

        // the block hands on its own selected streams for a further step
        ASSERT_EQ(names.shapes.count("h_nextn"), 1u);
        // The streams stay flattened in one row, E * HC wide, with one row for each of the 11
        // tokens.
        EXPECT_EQ(names.shapes["h_nextn"], (std::vector<int64_t>{E * HC, (int64_t) next.size(), 1, 1}));
    }
}

// These models load without error; the refusal comes when the next-n context is created, which
// then yields null and logs the reason.
TEST(Deepseek4Mtp, RefusedBlocks) {
    struct row {
        const char * what;
        std::function<void(d4_spec &)> edit_file;
        std::function<void(tarn_model &)> edit_model;
        const char * error;
    };
    // The first row changes the spec before the file is written, the second the loaded model, one
    // stream short of E * HC; a null function means no edit.
    const std::vector<row> rows = {
        {"token-routed block", [](d4_spec & s) { s.n_hash = 2; }, nullptr,
         "DEEPSEEK4 MTP does not support hash-routed MTP blocks"},
        {"hidden width other than n_embd x hc", nullptr,
         [](tarn_model & m) { m.hparams.n_embd_out_fixed = (uint32_t) (E * HC - E); },
         "DEEPSEEK4 MTP hidden width mismatch"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        d4_spec s = mtp_spec();
        if (r.edit_file) {
            r.edit_file(s);
        }
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "mtp-refused", &log, true);
        ASSERT_TRUE(m) << log;
        if (r.edit_model) {
            r.edit_model(*m);
        }
        // Clears the load messages so that the search below sees only what context creation
        // logged.
        log.clear();
        EXPECT_FALSE(d4_context(m.get(), 64, {}, TARN_CONTEXT_TYPE_MTP, &log));
        EXPECT_NE(log.find(r.error), std::string::npos) << log;
    }
}

// The block's own head is a plain product too: a scale on it is warned about.
TEST(Deepseek4Mtp, ScaledOwnHeadIsWarnedAbout) {
    // The unscaled run is the control: it shows that the warning comes from the scale and not from
    // the own head itself.
    for (bool scaled : {false, true}) {
        SCOPED_TRACE(scaled);
        d4_spec s = mtp_spec();
        s.nextn_own_head = true;
        s.nextn_head_scale = scaled;
        model_dir dir;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(d4_fixture(s), dir, "mtp-scaled", &log, true);
        ASSERT_TRUE(m) << log;
        // Compares presence with the flag, so a missing warning and a needless one both fail; no
        // context is made, so the text must come from loading.
        EXPECT_EQ(log.find("this graph multiplies those weights without them") != std::string::npos, scaled);
    }
}
