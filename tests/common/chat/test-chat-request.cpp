// Preparing chat requests on a vocabulary-only ChatML model: the prompt's segments, the generation
// prompt's token ids, role markers, preserved tokens and triggers with and without a vocabulary,
// continuation, the hand-off to the sampling settings, role segments of prompt tokens, and the
// token conversions underneath.
#include "chat/chat-request.h"

#include "abort-capture.h"
#include "chat/chat-apply.h"
#include "chat/chat-peg-parser.h"
#include "chat/chat-templates.h"
#include "params/common-params.h"
#include "base/common-tokens.h"
#include "nabf-writer.h"
#include "sampling/sampler-triggers.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "vocab-stand-in.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct model_deleter {
    // unique_ptr calls this only for a non-null pointer, so a failed load needs no extra check
    // when the fixture goes away.
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using model_ptr = std::unique_ptr<tarn_model, model_deleter>;

// The position in this list is the token id, so the constants below and the bare ids 1, 2, 12, 13
// and 14 used in the tests depend on the order. No token covers "~", which one test needs in order
// to get text that cannot be tokenized without loss.
const std::vector<std::string> TOKENS = {
    "<unk>",
    "<s>",
    "</s>",
    "<|im_start|>",
    "<|im_end|>",
    "user",
    "assistant",
    "\n",
    "H",
    "i",
    "<tool>",
    "call",
    "<think>",
    "</think>",
    "<|a_rather_long_special_token|>",
};
enum : int32_t {
    IM_START = 3,
    IM_END = 4,
    USER = 5,
    ASSISTANT = 6,
    LF = 7,
    TOOL = 10,
    CALL = 11
};

// A vocabulary-only model whose tokens are the texts above (BOS 1, EOS 2).
class ChatRequest : public ::testing::Test {
protected:
    // The model is written to a file and loaded through the public loader, so the tests use a real
    // vocabulary. vocab_only lets the load succeed with metadata alone: no tensor is written.
    void SetUp() override {
        nabf_writer w;
        w.add_str("general.architecture", "tarn");
        w.add_u32("tarn.context_length", 128);
        w.add_u32("tarn.embedding_length", 8);
        w.add_u32("tarn.block_count", 2);
        w.add_u32("tarn.attention.head_count", 2);
        w.add_arr("tokenizer.nabla.tokens", TOKENS);
        // greedy longest-match tokenization; the marker tokens are control tokens
        w.add_str("tokenizer.nabla.model", "rwkv");
        std::vector<int32_t> types(TOKENS.size(), 1);
        // These ids get the control type. user, assistant and call keep type 1, so they are
        // ordinary text to the tokenizer even where they follow a marker.
        for (int32_t id : std::vector<int32_t>{1, 2, IM_START, IM_END, TOOL, 12, 13, 14}) {
            types[(size_t) id] = 3;
        }
        w.add_arr("tokenizer.nabla.token_type", types);
        w.add_u32("tokenizer.nabla.bos_token_id", 1);
        w.add_u32("tokenizer.nabla.eos_token_id", 2);
        stand_in_classes classes({tarn_arch_from_string("tarn")});
        tarn_model_params p = tarn_model_default_params();
        p.vocab_only = true;
        model.reset(tarn_model_load_from_file(dir.write(w, "m.nabf").c_str(), p));
        // The assertion leaves SetUp when loading failed, so the vocabulary is not requested from
        // a null model.
        ASSERT_NE(model, nullptr);
        vocab = tarn_model_get_vocab(model.get());
    }

    // Members are destroyed in reverse order, so the model is freed before the directory object
    // its file was written through.
    model_dir dir;
    model_ptr model;
    // This pointer is borrowed from the model and is valid as long as the model lives; nothing
    // here frees it.
    const tarn_vocab * vocab = nullptr;
};

// The handler is a plain function without state of its own, so its answer is kept in a global.
// Each call of stubbed() overwrites it, and a template object stubbed earlier then returns the new
// answer too. Tests therefore call stubbed() again after changing their answer.
common_chat_params g_answer;   // what the stub handler returns besides the prompt

common_chat_params stub_handler(const common_chat_template & tmpl, const common_chat_render_params & params) {
    // The stored answer is copied and just the prompt is replaced by the rendered one, so each
    // test decides on the grammar, triggers, markers and parser that preparation gets to see.
    common_chat_params r = g_answer;
    r.prompt = common_chat_template_render(tmpl, params);
    return r;
}

common_chat_templates_ptr stubbed(const common_chat_params & answer) {
    g_answer = answer;
    // A built-in template is loaded by name without a model, and then the format handler of the
    // default template is swapped. Rendering still goes through ChatML.
    auto t = common_chat_templates_init(nullptr, "chatml");
    t->template_default->format_handler = stub_handler;
    return t;
}

common_chat_inputs user_says(const std::string & text) {
    common_chat_inputs in;
    common_chat_message m;
    m.role = "user";
    m.content = text;
    in.messages.push_back(m);
    return in;
}

common_grammar_trigger word(const std::string & w) {
    common_grammar_trigger t;
    t.type = 1;
    t.value = w;
    return t;
}

// This builds the id list that runs parallel to the bytes of a text: a token's id stands at its
// first byte and -1 at the others. {IM_START, 12} gives 3 followed by eleven times -1. Each length
// must be at least 1, because len - 1 is unsigned and would wrap around at 0.
std::vector<int32_t> ids_of(std::initializer_list<std::pair<int32_t, size_t>> pieces) {
    std::vector<int32_t> out;
    for (const auto & [id, len] : pieces) {
        out.push_back(id);
        out.insert(out.end(), len - 1, -1);
    }
    return out;
}

}   // namespace

TEST_F(ChatRequest, ChatMLPromptAndGenerationPromptIds) {
    auto t = common_chat_templates_init(model.get(), "");
    common_chat_inputs in = user_says("Hi");
    in.force_pure_content = true;
    const common_chat_msg_stream s = common_chat_prepare_request(t.get(), vocab, in, {});
    EXPECT_TRUE(s.prepared);
    EXPECT_FALSE(s.finished);
    EXPECT_EQ(s.message.role, "assistant");
    EXPECT_EQ(s.prompt.str(), "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
    // Text from the caller, here the role name and the content, is marked as input, and text from
    // the template is not. Neighbouring template pieces are joined, which is why the last segment
    // runs from the end of the user turn to the start of the answer.
    const std::vector<std::pair<std::string, bool>> expected = {{"<|im_start|>", false},
                                                                {"user", true},
                                                                {"\n", false},
                                                                {"Hi", true},
                                                                {"<|im_end|>\n<|im_start|>assistant\n", false}};
    ASSERT_EQ(s.prompt.parts.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.prompt.parts[i].text, expected[i].first) << i;
        EXPECT_EQ(s.prompt.parts[i].is_input, expected[i].second) << i;
    }
    EXPECT_EQ(s.generation_prompt, "<|im_start|>assistant\n");
    EXPECT_EQ(s.parser_params.generation_prompt.text, "<|im_start|>assistant\n");
    // The ids follow the bytes of the generation prompt: 12 for <|im_start|>, 9 for assistant and
    // 1 for the line feed, 22 in all.
    EXPECT_EQ(s.parser_params.generation_prompt.tokens, ids_of({{IM_START, 12}, {ASSISTANT, 9}, {LF, 1}}));
    EXPECT_EQ(s.parser_params.format, COMMON_CHAT_FORMAT_PEG_NATIVE);

    // without a vocabulary every byte has -1
    const common_chat_msg_stream plain = common_chat_prepare_request(t.get(), nullptr, in, {});
    // The list keeps its 22 entries, one for each byte, so code that walks text and ids together
    // works the same without a vocabulary.
    EXPECT_EQ(plain.parser_params.generation_prompt.tokens, std::vector<int32_t>(22, -1));
}

TEST_F(ChatRequest, TokenTextFromText) {
    EXPECT_EQ(common_token_text_from_text(vocab, "<|im_start|>user").tokens, ids_of({{IM_START, 12}, {USER, 4}}));
    // a byte no token covers: the pieces do not rebuild the text
    const common_token_text lost = common_token_text_from_text(vocab, "<|im_start|>~");
    EXPECT_EQ(lost.text, "<|im_start|>~");
    // All 13 entries are -1, including the twelve of <|im_start|>, which has a token of its own.
    // The ids are kept for the whole text or not at all, as a partial match could place them at
    // the wrong bytes.
    EXPECT_EQ(lost.tokens, std::vector<int32_t>(13, -1));

    // a first piece of white space the text does not start with is left out
    EXPECT_EQ(common_token_text_from_pieces("<|im_start|>", {99, IM_START}, {" ", "<|im_start|>"}).tokens,
              ids_of({{IM_START, 12}}));
    // ... as a whole, so a piece carrying more than the space cannot rebuild the text
    EXPECT_EQ(common_token_text_from_pieces("ab", {1, 2}, {" a", "b"}).tokens, std::vector<int32_t>(2, -1));
    // a text that starts with white space keeps it
    EXPECT_EQ(common_token_text_from_pieces(" a", {1, 2}, {" ", "a"}).tokens, (std::vector<int32_t>{1, 2}));

    common_token_text r;
    common_token_text_append(r, "", 5);
    // An empty piece has no first byte that could carry its id, so nothing is added and the id 5
    // is lost.
    EXPECT_TRUE(r.text.empty() && r.tokens.empty());
    common_token_text_append(r, "abc", 5);
    EXPECT_EQ(r.tokens, (std::vector<int32_t>{5, -1, -1}));
}

TEST_F(ChatRequest, RoleMarkersGetTheirTokens) {
    common_chat_params answer;
    // The handler supplies a role and a text for each marker and leaves the token list empty.
    // Preparation fills the list, because that takes the vocabulary.
    answer.role_markers = {{2, "<|im_start|>assistant", {}}, {3, "<|im_start|>user", {}}};
    auto t = stubbed(answer);
    const auto s = common_chat_prepare_request(t.get(), vocab, user_says("Hi"), {});
    ASSERT_EQ(s.role_markers.size(), 2u);
    EXPECT_EQ(s.role_markers[0].tokens, (std::vector<int32_t>{IM_START, ASSISTANT}));
    EXPECT_EQ(s.role_markers[1].tokens, (std::vector<int32_t>{IM_START, USER}));
    // Without a vocabulary the markers are still returned, but their token lists stay empty, and
    // such markers match nothing when role segments are searched.
    EXPECT_TRUE(common_chat_prepare_request(t.get(), nullptr, user_says("Hi"), {}).role_markers[0].tokens.empty());
}

TEST_F(ChatRequest, TriggersAndPreservedTokens) {
    common_chat_params answer;
    answer.grammar = "root ::= \"x\"";
    answer.grammar_lazy = true;
    // "<tool>" is a single token of this vocabulary, while "<tool>call" takes two. That difference
    // decides how each word is treated below.
    answer.grammar_triggers = {word("<tool>"), word("<tool>call")};
    auto t = stubbed(answer);
    // a single-token word that is not preserved
    try {
        // A word that is one token can be matched by its id, but then the token has to be
        // preserved so that its text is not lost from the output. Preparation refuses the request
        // rather than leave a trigger that might not fire.
        common_chat_prepare_request(t.get(), vocab, user_says("Hi"), {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Grammar trigger word should be marked as preserved token: <tool>");
    }
    // without a vocabulary the words stay words
    const auto plain = common_chat_prepare_request(t.get(), nullptr, user_says("Hi"), {});
    ASSERT_EQ(plain.grammar_triggers.size(), 2u);
    EXPECT_EQ(plain.grammar_triggers[0].type, 1);
    EXPECT_TRUE(plain.preserved_tokens.empty());

    answer.preserved_tokens = {"<tool>", "<tool>call", "<think>"};
    t = stubbed(answer);
    const auto s = common_chat_prepare_request(t.get(), vocab, user_says("Hi"), {});
    // "<tool>call" is missing from the set because it is not a single token, and just single
    // tokens can be preserved by id. 12 is the id of <think>.
    EXPECT_EQ(s.preserved_tokens, (std::set<int32_t>{TOOL, 12}));
    ASSERT_EQ(s.grammar_triggers.size(), 2u);
    // The one-token word has become a token trigger that carries its id. The two-token word below
    // keeps type 1 and the token value -1, and is matched as text.
    EXPECT_EQ(s.grammar_triggers[0].type, 0);
    EXPECT_EQ(s.grammar_triggers[0].value, "<tool>");
    EXPECT_EQ(s.grammar_triggers[0].token, TOOL);
    EXPECT_EQ(s.grammar_triggers[1].type, 1);
    EXPECT_EQ(s.grammar_triggers[1].token, -1);

    // a lazy grammar without triggers fails only with a vocabulary
    answer.grammar_triggers.clear();
    t = stubbed(answer);
    try {
        common_chat_prepare_request(t.get(), vocab, user_says("Hi"), {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Error: no triggers set for lazy grammar!");
    }
    // The check belongs to resolving triggers, which is skipped without a vocabulary, so the same
    // answer passes here.
    EXPECT_NO_THROW(common_chat_prepare_request(t.get(), nullptr, user_says("Hi"), {}));
}

TEST_F(ChatRequest, ResolversNeedAVocabulary) {
    const auto r = run_expect_abort([] {
        common_sampling_params sp;
        common_preserved_tokens_resolve(sp, nullptr, {"x"});
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(vocab != nullptr) failed"), std::string::npos) << r.err;
    // The trigger list is empty and the call aborts all the same, so the vocabulary is checked
    // before the triggers are looked at.
    const auto g = run_expect_abort([] {
        common_sampling_params sp;
        common_grammar_triggers_resolve(sp, nullptr, {});
    });
    EXPECT_TRUE(g.aborted);
    const auto n = run_expect_abort([] { common_chat_prepare_request(nullptr, nullptr, {}, {}); });
    EXPECT_TRUE(n.aborted);
    EXPECT_NE(n.err.find("NABLA_ASSERT(tmpls != nullptr) failed"), std::string::npos) << n.err;

    // triggers are appended after those already there; other types pass unchanged
    common_sampling_params sp;
    sp.grammar_triggers = {word("old")};
    common_grammar_trigger pattern;
    pattern.type = 2;
    pattern.value = ".*";
    // A trigger of another type is copied as it is. Its value is a pattern and not a word, so it
    // is not looked up in the vocabulary.
    common_grammar_triggers_resolve(sp, vocab, {pattern});
    ASSERT_EQ(sp.grammar_triggers.size(), 2u);
    EXPECT_EQ(sp.grammar_triggers[1].type, 2);
    EXPECT_EQ(sp.grammar_triggers[1].value, ".*");
}

TEST_F(ChatRequest, ContinuationParsesTheGenerationPromptUnlessEchoed) {
    common_chat_params answer;
    answer.format = COMMON_CHAT_FORMAT_PEG_NATIVE;
    // The generation prompt already contains the start of the answer. The parser below expects
    // <think> first, so it can read the model's output only together with this prompt.
    answer.generation_prompt = "<think>half a thought";
    common_chat_peg_builder b;
    b.set_root(b.seq({b.literal("<think>"), b.reasoning(b.until("</think>")), b.literal("</think>"),
                      b.content(b.until()), b.end()}));
    answer.parser = b.build();
    auto t = stubbed(answer);
    common_chat_inputs in = user_says("Hi");
    common_chat_message prior;
    prior.role = "assistant";
    prior.reasoning_content = "half a thought";
    in.messages.push_back(prior);
    in.continue_final = COMMON_CHAT_CONTINUE_FINAL_AUTO;
    const auto s = common_chat_prepare_request(t.get(), vocab, in, {});
    // Parsing the generation prompt alone fills the message with the reasoning already present. No
    // output has arrived yet, so the accumulated text stays empty.
    EXPECT_EQ(s.message.reasoning_content, "half a thought");
    EXPECT_TRUE(s.accumulated.text.empty());

    common_chat_prepare_options echo;
    echo.echo = true;
    const auto e = common_chat_prepare_request(t.get(), vocab, in, echo);
    EXPECT_EQ(e.message.role, "assistant");
    // With echo the message starts empty except for its role, so the prior reasoning can come out
    // as part of the reply instead of being taken as already known.
    EXPECT_TRUE(e.message.reasoning_content.empty());

    // the stream continues from there
    common_chat_msg_stream live = s;
    // The new bytes are parsed behind the generation prompt, as <think>half a thought
    // more</think>Done. The reasoning therefore grows from its first half, and the content begins
    // after the closing tag.
    EXPECT_EQ(live.feed(common_token_text(" more</think>Done")).content, "Done");
    EXPECT_EQ(live.message.reasoning_content, "half a thought more");
}

TEST_F(ChatRequest, HandOffToSampling) {
    common_chat_params answer;
    answer.grammar = "root ::= \"x\"";
    answer.grammar_lazy = true;
    answer.generation_prompt = "<think>";
    answer.preserved_tokens = {"<tool>"};
    answer.grammar_triggers = {word("<tool>")};
    auto t = stubbed(answer);
    const auto s = common_chat_prepare_request(t.get(), vocab, user_says("Hi"), {});

    common_sampling_params sp;
    // The settings start with a trigger and a preserved token of their own, to show which fields
    // are extended and which are replaced.
    sp.grammar_triggers = {word("existing")};
    sp.preserved_tokens = {1};
    s.apply_to_sampling(sp);
    EXPECT_EQ(sp.grammar.type, 3);
    EXPECT_EQ(sp.grammar.text, "root ::= \"x\"");
    EXPECT_TRUE(sp.grammar_lazy);
    EXPECT_EQ(sp.generation_prompt, "<think>");
    // The preserved tokens are merged as a set, and the triggers are appended behind the existing
    // one. The grammar, its lazy flag and the generation prompt are overwritten.
    EXPECT_EQ(sp.preserved_tokens, (std::set<int32_t>{1, TOOL}));
    ASSERT_EQ(sp.grammar_triggers.size(), 2u);
    EXPECT_EQ(sp.grammar_triggers[0].value, "existing");
    EXPECT_EQ(sp.grammar_triggers[1].token, TOOL);

    // an empty grammar leaves the sampling grammar as it was
    common_chat_msg_stream no_grammar = s;
    no_grammar.grammar.clear();
    common_sampling_params user;
    user.grammar.type = 1;
    user.grammar.text = "root ::= \"u\"";
    // A request without a grammar must not erase one the user has set, so both the type and the
    // text are left alone.
    no_grammar.apply_to_sampling(user);
    EXPECT_EQ(user.grammar.type, 1);
    EXPECT_EQ(user.grammar.text, "root ::= \"u\"");

    // a record preparation did not fill changes nothing
    common_chat_msg_stream unprepared = s;
    // Only the flag is changed and the grammar, triggers and tokens are still filled in, so it is
    // the flag alone that keeps them from being applied.
    unprepared.prepared = false;
    common_sampling_params untouched;
    unprepared.apply_to_sampling(untouched);
    EXPECT_EQ(untouched.grammar.type, 0);
    EXPECT_FALSE(untouched.grammar_lazy);
    EXPECT_TRUE(untouched.generation_prompt.empty());
    EXPECT_TRUE(untouched.grammar_triggers.empty());
    EXPECT_TRUE(untouched.preserved_tokens.empty());
}

TEST(ChatRoleSegments, Rows) {
    // The texts are empty because segments are found by token ids. The two markers share token 2,
    // which makes it possible for them to overlap.
    const std::vector<common_chat_role_marker> markers = {{2, "", {1, 2}}, {3, "", {2, 3}}};
    struct row {
        std::vector<int32_t> tokens;
        // A media entry maps the start of a chunk to its length in tokens, so {3, 2} covers
        // positions 3 and 4.
        std::map<size_t, size_t> media;
        std::vector<std::array<size_t, 3>> expected;   // role, start, length
    };
    // A segment runs from its marker to the next one, or to the end. In the first row the markers
    // start at 1 and 2, so the lengths are 1 and 3, and the search has to go on at the very next
    // token instead of behind the whole marker. In the second row the segments start at 2 and 5
    // and have lengths 3 and 2.
    const std::vector<row> rows = {
        // overlapping markers: both found, the first ends where the second starts
        {{0, 1, 2, 3, 4}, {}, {{2, 1, 1}, {3, 2, 3}}},
        // tokens before the first marker belong to no segment
        {{9, 9, 1, 2, 9, 2, 3}, {}, {{2, 2, 3}, {3, 5, 2}}},
        // a media chunk equal to a marker is jumped over
        {{1, 2, 5, 1, 2, 6}, {{3, 2}}, {{2, 0, 6}}},
        {{5, 6}, {}, {}},
        {{}, {}, {}},
        // a marker cut by the end does not match
        {{7, 1}, {}, {}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto segs = common_chat_role_segments(markers, rows[i].tokens, rows[i].media);
        // The sizes must agree before the inner loop starts, because it uses the same index for
        // both lists.
        ASSERT_EQ(segs.size(), rows[i].expected.size()) << i;
        for (size_t k = 0; k < segs.size(); ++k) {
            EXPECT_EQ((size_t) segs[k].role, rows[i].expected[k][0]) << i;
            EXPECT_EQ(segs[k].start, rows[i].expected[k][1]) << i;
            EXPECT_EQ(segs[k].length, rows[i].expected[k][2]) << i;
        }
    }
    // markers without tokens (prepared without a vocabulary) match nothing
    EXPECT_TRUE(common_chat_role_segments({{2, "x", {}}}, {1, 2, 3}, {}).empty());
}

TEST_F(ChatRequest, TokenConversions) {
    EXPECT_TRUE(common_text_to_tokens(vocab, "", false, true).empty());
    // The marker comes back as its single token rather than as separate characters, so control
    // tokens written in the text are recognized with these flags.
    EXPECT_EQ(common_text_to_tokens(vocab, "<|im_start|>user\n", false, true),
              (std::vector<tarn_token>{IM_START, USER, LF}));
    // 45 bytes of text from 5 tokens: more than the first 15-byte buffer (a hand-made vocabulary
    // that has its tokenizer object)
    stand_in_vocab_spec spec;
    spec.texts = TOKENS;
    const auto hand_made = make_stand_in_vocab(spec);
    // Five times the nine bytes of "assistant" make 45, so the first buffer is too small and the
    // conversion has to run again with a larger one.
    const std::vector<tarn_token> five(5, ASSISTANT);
    EXPECT_EQ(common_tokens_to_text(hand_made.get(), five, true), "assistantassistantassistantassistantassistant");
    EXPECT_EQ(common_tokens_to_text(hand_made.get(), {}, true), "");
    char direct[64];
    const int32_t n = tarn_detokenize(hand_made.get(), five.data(), 5, direct, sizeof(direct), false, true);
    // This assertion also protects the next line: a negative count would become a huge length when
    // cast to size_t.
    ASSERT_EQ(n, 45);
    EXPECT_EQ(common_tokens_to_text(hand_made.get(), five, true), std::string(direct, (size_t) n));

    // a piece longer than the first 15-byte buffer; the library's own piece is the reference
    EXPECT_EQ(common_token_to_text(vocab, 14, true), "<|a_rather_long_special_token|>");
    const int32_t m = tarn_token_to_piece(vocab, 14, direct, sizeof(direct), 0, true);
    // The reference piece must be longer than 15 bytes, or the comparison would not reach the case
    // in which the buffer has to grow. Token 14 has 31.
    ASSERT_GT(m, 15);
    EXPECT_EQ(common_token_to_text(vocab, 14, true), std::string(direct, (size_t) m));
    EXPECT_EQ(common_token_to_text(vocab, USER, true), "user");
}
