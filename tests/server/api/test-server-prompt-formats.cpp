// Infill prompts (trimming to the batch, extra context within the context size, file markers,
// suffix-first order), rerank prompts and template substitution, and the rerank and embeddings
// answers.
#include "api/server-prompt-formats.h"

#include "base/common-tokens.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Checks the text and token sequences built for infill and rerank prompts, and the JSON bodies
// built from rerank and embedding results. Small vocabularies give the control tokens and the
// letters a, b and c known ids, so an expected prompt can be written out id by id and compared
// whole. The infill tests share two models, one with the repository and file-separator tokens and
// one without; the rerank prompt test builds its own. The answer tests need no model: they feed
// finished result objects to the formatter and compare the dumped JSON text, so member order
// counts too.
struct fim_ids {
    tarn_token pre = -1, suf = -1, mid = -1, rep = -1, sep = -1, a = -1, b = -1, c = -1;
};

// Records the new ids in `t` as a side effect while building the spec, so `t` is usable once this
// has returned. Without the repository and separator tokens, `rep` and `sep` keep what they held
// before, which is -1 for a fresh table.
sampling_model_spec fim_spec(fim_ids & t, bool with_repo_and_sep) {
    sampling_model_spec s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    s.eos = s.add("</s>", SAMPLING_TOKEN_CONTROL);
    t.pre = s.add("<|fim_prefix|>", SAMPLING_TOKEN_CONTROL);
    t.suf = s.add("<|fim_suffix|>", SAMPLING_TOKEN_CONTROL);
    t.mid = s.add("<|fim_middle|>", SAMPLING_TOKEN_CONTROL);
    if (with_repo_and_sep) {
        t.rep = s.add("<|fim_repo|>", SAMPLING_TOKEN_CONTROL);
        t.sep = s.add("<|file_sep|>", SAMPLING_TOKEN_CONTROL);
    }
    t.a = s.add("a");
    t.b = s.add("b");
    t.c = s.add("c");
    s.add_bytes();
    return s;
}

// Passing a prefix or suffix as ids instead of text fixes its token count exactly, which the
// trimming limits depend on.
common_json ids_json(size_t n, tarn_token id) {
    common_json arr = common_json::array();
    for (size_t i = 0; i < n; i++) {
        arr.push_back(id);
    }
    return arr;
}

size_t count_of(const std::vector<tarn_token> & v, tarn_token id) {
    return (size_t) std::count(v.begin(), v.end(), id);
}

// Joins the parts in the order given, so an expected prompt reads as its sections.
std::vector<tarn_token> cat(std::initializer_list<std::vector<tarn_token>> parts) {
    std::vector<tarn_token> out;
    for (const auto & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

class Infill : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // `fim_spec` fills the id table before the model is built from the spec. The tables are
        // separate because leaving out two tokens changes the ids of the letters added after them.
        full_ = new server_tiny_model(fim_spec(f_, true));
        plain_ = new server_tiny_model(fim_spec(p_, false));
    }
    static void TearDownTestSuite() {
        delete full_;
        delete plain_;
    }
    // Adds no special tokens and does not parse them, so the result is the ids of the text alone
    // and can be spliced into the middle of an expected prompt.
    static std::vector<tarn_token> tok(const server_tiny_model * m, const std::string & text) {
        return common_text_to_tokens(m->vocab(), text, false, false);
    }
    static fim_ids f_, p_;
    static server_tiny_model * full_;
    static server_tiny_model * plain_;
};

fim_ids Infill::f_, Infill::p_;
server_tiny_model * Infill::full_ = nullptr;
server_tiny_model * Infill::plain_ = nullptr;

}   // namespace

TEST_F(Infill, TrimsPrefixAndSuffixToTheBatch) {
    // The layout checks below mean nothing if the vocabulary has not recognised its prefix marker;
    // -1 stands for a missing one.
    ASSERT_NE(tarn_vocab_fim_pre(full_->vocab()), -1);
    // 3,000 prefix ids: 1,464 "a" then 1,536 "b"; the last 1,536 are kept
    common_json prefix = ids_json(1464, f_.a);
    for (const auto & id : ids_json(1536, f_.b)) {
        prefix.push_back(id);
    }
    const std::vector<tarn_token> prompt(5, f_.c);
    // The batch is 2,048, and the 1,536 prefix ids that survive are three quarters of it. The
    // prompt and the suffix have to fit in the remaining 512.
    const auto out = format_prompt_infill(full_->vocab(), prefix, ids_json(10, f_.a), common_json::array(), 2048, 0, 0,
                                          false, prompt);
    // Prefix marker, kept prefix, prompt, suffix marker, suffix, middle marker: 1,554 ids in
    // total.
    ASSERT_EQ(out.size(), 1u + 1536 + 5 + 1 + 10 + 1);
    EXPECT_EQ(out.front(), f_.pre);
    EXPECT_EQ(count_of(out, f_.b), 1536u);
    EXPECT_EQ(out[1 + 1536], f_.c);
    EXPECT_EQ(out[1 + 1536 + 5], f_.suf);
    // The suffix alone accounts for these ten, so none of the 1,464 "a" ids at the front of the
    // prefix got through.
    EXPECT_EQ(count_of(out, f_.a), 10u);
    EXPECT_EQ(out.back(), f_.mid);

    // a 600-id prompt leaves no room for the suffix
    const auto long_prompt =
        format_prompt_infill(full_->vocab(), ids_json(4, f_.b), ids_json(10, f_.a), common_json::array(), 2048, 0, 0,
                             false, std::vector<tarn_token>(600, f_.c));
    // The 600 prompt ids exceed the 512 left beside the prefix share, so the suffix shrinks to
    // nothing, yet its marker stays and the prompt itself is not cut.
    EXPECT_EQ(long_prompt,
              cat({{f_.pre}, std::vector<tarn_token>(4, f_.b), std::vector<tarn_token>(600, f_.c), {f_.suf, f_.mid}}));
}

TEST_F(Infill, ExtraContextAndFileMarkers) {
    // The second entry has no filename, which exercises the fallback name "tmp".
    const common_json extra = common_json::parse(R"([{"text": "ab", "filename": "f.c"}, {"text": "c"}])");
    const std::vector<tarn_token> prompt = {f_.c};
    // room for all of it: n_ctx - n_batch - 2 * n_predict > 0
    const auto out =
        format_prompt_infill(full_->vocab(), common_json("a"), common_json("b"), extra, 64, 4, 4096, false, prompt);
    // The extra context opens with the repository header, then gives a separator, name and text
    // per entry. It closes with a separator and the literal "filename", which introduces the file
    // being completed.
    const auto expect_extra = cat({{f_.rep},
                                   tok(full_, "myproject\n"),
                                   {f_.sep},
                                   tok(full_, "f.c\n"),
                                   tok(full_, "ab"),
                                   {f_.sep},
                                   tok(full_, "tmp\n"),
                                   tok(full_, "c"),
                                   {f_.sep},
                                   tok(full_, "filename\n")});
    // The extra context goes before the prefix marker, outside the infill sections. Here 4096 - 64
    // - 2 * 4 leaves room for 4,024 ids, far more than it needs.
    EXPECT_EQ(out, cat({expect_extra, {f_.pre, f_.a, f_.c}, {f_.suf, f_.b}, {f_.mid}}));

    // without the repository and file-separator tokens: snippet separators, no header, no marker
    const auto plain =
        format_prompt_infill(plain_->vocab(), common_json("a"), common_json("b"), extra, 64, 4, 4096, false, {p_.c});
    const auto plain_extra = cat({tok(plain_, "\n\n--- snippet ---\n\n"), tok(plain_, "ab"),
                                  tok(plain_, "\n\n--- snippet ---\n\n"), tok(plain_, "c")});
    EXPECT_EQ(plain, cat({plain_extra, {p_.pre, p_.a, p_.c}, {p_.suf, p_.b}, {p_.mid}}));
    // A missing token has id -1, which must be left out of the prompt and not be pushed as if it
    // were a real id.
    EXPECT_EQ(count_of(plain, -1), 0u);

    // no room: n_ctx - n_batch - 2 * n_predict <= 0 uses none of it
    for (int32_t n_ctx : {72, 64, 10}) {
        const auto none = format_prompt_infill(full_->vocab(), common_json("a"), common_json("b"), extra, 64, 4, n_ctx,
                                               false, prompt);
        EXPECT_EQ(none, (std::vector<tarn_token>{f_.pre, f_.a, f_.c, f_.suf, f_.b, f_.mid})) << n_ctx;
    }
    // a little room: the last ids of the extra context
    const auto some =
        format_prompt_infill(full_->vocab(), common_json("a"), common_json("b"), extra, 64, 4, 75, false, prompt);
    // 75 - 64 - 8 leaves 3 ids. The cut is made at the front, so what stays is the part next to
    // the code being completed.
    EXPECT_EQ(some, cat({std::vector<tarn_token>(expect_extra.end() - 3, expect_extra.end()),
                         {f_.pre, f_.a, f_.c, f_.suf, f_.b, f_.mid}}));
}

TEST_F(Infill, SuffixFirstOrder) {
    const auto out = format_prompt_infill(full_->vocab(), common_json("a"), common_json("b"), common_json::array(), 64,
                                          0, 0, true, {f_.c});
    // Just the two sections swap places: the prompt still follows the prefix, and the middle
    // marker still comes last.
    EXPECT_EQ(out, (std::vector<tarn_token>{f_.suf, f_.b, f_.pre, f_.a, f_.c, f_.mid}));
}

TEST(Rerank, TemplateSubstitution) {
    EXPECT_EQ(rerank_template_substitute("Q {query} D {document}", "x", "y"), "Q x D y");
    // Inserted text is not scanned again, so a query that contains a placeholder stays as the user
    // wrote it.
    EXPECT_EQ(rerank_template_substitute("Q {query} D {document}", "{document}", "y"), "Q {document} D y");
    // A placeholder without its closing brace is copied through as plain text.
    EXPECT_EQ(rerank_template_substitute("{query}{query", "1", "2"), "1{query");
    EXPECT_EQ(rerank_template_substitute("", "1", "2"), "");
}

TEST(Rerank, PromptsWithAndWithoutTemplate) {
    fim_ids t;
    server_tiny_model plain(fim_spec(t, false));
    const std::vector<uint8_t> png = {1, 2, 3};
    try {
        // The three bytes are no real image; the refusal comes from the absent multimodal context,
        // before their content could matter.
        server_rerank_prompt(plain.get(), plain.vocab(), nullptr, "a", "b", {png}, {}, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "multimodal rerank input requires --mmproj");
    }
    // no template: query ids then document ids (this vocabulary adds no end or separator tokens)
    server_tokens bare = server_rerank_prompt(plain.get(), plain.vocab(), nullptr, "ab", "c", {}, {}, nullptr);
    EXPECT_EQ(server_tokens_get_text_tokens(bare), (std::vector<tarn_token>{t.a, t.b, t.c}));

    // The rerank template is read from the model's metadata, so giving a model this key is enough
    // to switch the prompt form.
    server_tiny_model templated(fim_spec(t, false), {{"tokenizer.chat_template.rerank", "<s>{query}|{document}"}});
    server_tokens with = server_rerank_prompt(templated.get(), templated.vocab(), nullptr, "a", "b", {}, {}, nullptr);
    EXPECT_EQ(server_tokens_get_text_tokens(with), common_text_to_tokens(templated.vocab(), "<s>a|b", false, true));
    // "<s>" is the second token added to the vocabulary, hence id 1. Left unparsed, it would come
    // out as ordinary text ids.
    EXPECT_EQ(server_tokens_get_text_tokens(with).front(), 1);   // the special token is parsed
}

TEST(Rerank, RankingAndTopN) {
    const std::vector<common_json> results = {
        common_json::parse(R"({"index": 0, "score": 0.1, "tokens_evaluated": 3})"),
        common_json::parse(R"({"index": 1, "score": 0.9, "tokens_evaluated": 4})"),
        common_json::parse(R"({"index": 2, "score": 0.5, "tokens_evaluated": 5})"),
    };
    const std::vector<std::string> docs = {"d0", "d1", "d2"};
    const common_json req = common_json::object();
    // Results are sorted by falling score, while `index` keeps the document's place in the
    // request. A limit of 10 with three results returns the three.
    EXPECT_EQ(server_rerank_response_json(req, "m", results, false, docs, 10).dump(),
              R"({"model":"m","object":"list","usage":{"prompt_tokens":12,"total_tokens":12},"results":[)"
              R"({"index":1,"relevance_score":0.9},{"index":2,"relevance_score":0.5},)"
              R"({"index":0,"relevance_score":0.1}]})");
    // The usage still counts 3 + 4 + 5 = 12 tokens although one result is cut, because that
    // document was evaluated as well. A model named in the request wins over the argument.
    EXPECT_EQ(server_rerank_response_json(common_json::parse(R"({"model": "r"})"), "m", results, false, docs, 2).dump(),
              R"({"model":"r","object":"list","usage":{"prompt_tokens":12,"total_tokens":12},"results":[)"
              R"({"index":1,"relevance_score":0.9},{"index":2,"relevance_score":0.5}]})");
    // The text is looked up by the original index, not by rank: the best result has index 1 and so
    // carries "d1".
    EXPECT_EQ(
        server_rerank_response_json(common_json::parse(R"({"return_text": true})"), "m", results, true, docs, 1).dump(),
        R"([{"index":1,"score":0.9,"text":"d1"}])");
    // texts only in the bare-array form
    EXPECT_EQ(server_rerank_response_json(common_json::parse(R"({"return_text": true})"), "m", results, false, docs,
                                          1)["results"]
                  .dump(),
              R"([{"index":1,"relevance_score":0.9}])");
}

TEST(Embeddings, ResponseForms) {
    const std::vector<common_json> results = {
        common_json::parse(R"({"embedding": [1.0], "tokens_evaluated": 2})"),
        common_json::parse(R"({"embedding": [0.5, -2.0], "tokens_evaluated": 3})"),
    };
    // Four bytes per value make eight base64 characters for the one-value vector and twelve for
    // the two-value one. Token counts are summed over the inputs, 2 + 3 = 5.
    EXPECT_EQ(server_embeddings_response_json(common_json::object(), "m", results, true).dump(),
              R"({"model":"m","object":"list","usage":{"prompt_tokens":5,"total_tokens":5},"data":[)"
              R"({"embedding":"AACAPw==","index":0,"object":"embedding","encoding_format":"base64"},)"
              R"({"embedding":"AAAAPwAAAMA=","index":1,"object":"embedding","encoding_format":"base64"}]})");
    EXPECT_EQ(server_embeddings_response_json(common_json::parse(R"({"model": "e"})"), "m", results, false).dump(),
              R"({"model":"e","object":"list","usage":{"prompt_tokens":5,"total_tokens":5},"data":[)"
              R"({"embedding":[1.0],"index":0,"object":"embedding"},)"
              R"({"embedding":[0.5,-2.0],"index":1,"object":"embedding"}]})");
    // An embedding that is not an array of numbers must raise an error and not be passed on as if
    // it were already encoded.
    EXPECT_THROW(server_embeddings_response_json(common_json::object(), "m",
                                                 {common_json::parse(R"({"embedding": "x"})")}, true),
                 common_json_error);
}
