// Decision task layouts over a toy vocabulary: the marked layout's roles and option count, the
// d1omni budgets and mask positions, the masked layout's cut spans and head, the tasks per
// question and variant (labels, box-end positions), batches of questions with their segments and
// label positions, and the grouping of tasks that share a prompt head.
#include "engine/decision/server-decision-layout.h"

#include "base/common-tokens.h"
#include "base/server-common.h"
#include "decision-test-model.h"
#include "engine/decision/server-decision-prompt.h"
#include "engine/decision/server-decision-tasks.h"
#include "engine/decision/server-decision-text.h"
#include "engine/tasks/server-queue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// The function-local static is built on the first call and then shared by the tests in this file,
// so token ids looked up in one place stay valid in another. It is const: a test that needs other
// tokens has to build its own model.
const decision_test_model & vocab() {
    static const decision_test_model m(
        {"\n", "ye", "Ye", "YE", "yes", "Yes", "YES", "no", "No", "NO", "AA", "AB"},
        {"<mask>", "<sep>", "<|box_end|>", "<|startoftext|>", "<|im_start|>", "<|im_end|>"});
    return m;
}

// Options get a null description, so tests built on this helper see option keys only. The default
// instructions are the single character "i", which keeps the expected prompts of the batch test
// short.
decision_question make_question(const std::string & id, decision_question_type type,
                                const std::vector<std::string> & keys, const common_json & instructions = "i") {
    decision_question q;
    q.id = id;
    q.type = type;
    q.instructions = instructions;
    for (const auto & k : keys) {
        q.options.push_back({k, nullptr});
    }
    return q;
}

// Expected ids come from the same vocabulary as the prompt under test, so a test states texts and
// leaves the ids to the tokenizer. Where a test joins several such lists, it also requires the
// prompt to be tokenized section by section in the same way.
std::vector<int32_t> tokens_of(const std::string & text) {
    return common_text_to_tokens(vocab().model().vocab(), text, false, true);
}

std::string text_of(const server_task & t) {
    return common_tokens_to_text(vocab().model().vocab(), server_tokens_get_text_tokens(t.tokens), true);
}

// The message of whatever f throws.
template <typename F> std::string message_of(F && f) {
    // Catches only what derives from std::exception; anything else leaves the helper and fails the
    // running test.
    try {
        f();
    } catch (const std::exception & e) {
        return e.what();
    }
    // Reached when f returns normally. The text equals none of the expected messages, so a call
    // that should have thrown shows up as a failed comparison instead of passing unnoticed.
    return "no error";
}

// Sections: state, then per question its instructions and one section per option key, then "END".
const char * CLEF_KAIROS = "{{ state }}{{ sep }}{% for q in questions %}{{ mark_question }}{{ q.instructions }}"
                           "{% for o in q.options %}{{ sep }}{{ mark_option }}{{ o.key }}{% endfor %}{{ sep }}"
                           "{% endfor %}END";

}   // namespace

// Three questions of different types in one prompt show that the role of the instructions depends
// on the type: 1 for noul, 2 for choice, 3 for score. Option text has role 4 under each type, and
// the state and the closing text have role 0.
TEST(DecisionLayout, MarkedRolesAndOptions) {
    const decision_model_config c = vocab().config(DECISION_TYPE_CLEF, CLEF_KAIROS);
    const std::vector<decision_question> qs = {make_question("a", DECISION_QUESTION_CHOICE, {"x", "y", "z"}, "pick"),
                                               make_question("b", DECISION_QUESTION_SCORE, {"0", "1"}, "rate"),
                                               make_question("c", DECISION_QUESTION_NOUL, {"true", "false"}, "ok")};
    server_task t(SERVER_TASK_TYPE_DECISION);
    decision_build_prompt(c, "st", qs, {}, nullptr, nullptr, t);
    // the reference: each section's tokens with its role, in template order
    const std::vector<std::pair<std::string, int32_t>> sections = {
        {"st", 0}, {"pick", 2}, {"x", 4},  {"y", 4},    {"z", 4},     {"", 0}, {"rate", 3}, {"0", 4},
        {"1", 4},  {"", 0},     {"ok", 1}, {"true", 4}, {"false", 4}, {"", 0}, {"END", 0}};
    std::vector<int32_t> ids;
    std::vector<int32_t> roles;
    for (const auto & p : sections) {
        // The two lists grow together, one role per token, because token_attrs is compared index
        // by index with the prompt's tokens. An entry with empty text yields no token and so
        // leaves both lists as they are.
        for (const int32_t id : tokens_of(p.first)) {
            ids.push_back(id);
            roles.push_back(p.second);
        }
    }
    EXPECT_EQ(server_tokens_get_text_tokens(t.tokens), ids);
    EXPECT_EQ(t.decision.token_attrs, roles);
    // One row per option over all the questions: 3 + 2 + 2 = 7.
    EXPECT_EQ(t.decision.n_rows, 7);
    EXPECT_EQ(text_of(t), "stpickxyzrate01oktruefalseEND");
    // Counts tokens by role, with the role itself as the index (0 to 4). This repeats the check
    // without the section table, so a mistake in the table's order cannot hide a wrong role.
    size_t n_role[5] = {};
    for (const int32_t r : t.decision.token_attrs) {
        n_role[r]++;
    }
    EXPECT_EQ(n_role[1], tokens_of("ok").size());
    EXPECT_EQ(n_role[2], tokens_of("pick").size());
    EXPECT_EQ(n_role[3], tokens_of("rate").size());
    // The keys are joined before tokenizing, which gives the same count as tokenizing them one by
    // one only while no vocabulary entry spans two neighbouring keys. Adding a text such as "01"
    // to vocab() could break this line.
    EXPECT_EQ(n_role[4], tokens_of("xyz01truefalse").size());
}

TEST(DecisionLayout, MarkedRefusals) {
    // A single question with two options, so an accepted template has to yield one question
    // section and two option sections, all of them with text.
    const std::vector<decision_question> two = {make_question("a", DECISION_QUESTION_CHOICE, {"x", "y"})};
    struct row {
        const char * kairos;
        const char * message;
    };
    const std::vector<row> rows = {
        // an option section without text
        {"{{ sep }}{{ mark_question }}q{{ sep }}{{ mark_option }}{{ sep }}{{ mark_option }}y",
         "the instructions and the options of a question must not be empty"},
        // one option section short
        {"{{ sep }}{{ mark_question }}q{{ sep }}{{ mark_option }}x", "unexpected layout of the decision prompt"},
        // a question section too many
        {"{{ mark_question }}q{{ sep }}{{ mark_question }}q{{ sep }}{{ mark_option }}x{{ sep }}{{ mark_option }}y",
         "unexpected layout of the decision prompt"},
    };
    for (const auto & r : rows) {
        const decision_model_config c = vocab().config(DECISION_TYPE_CLEF, r.kairos);
        // A fresh task for each row keeps whatever a refused build left behind from reaching the
        // next one.
        server_task t(SERVER_TASK_TYPE_DECISION);
        EXPECT_EQ(message_of([&] { decision_build_prompt(c, "s", two, {}, nullptr, nullptr, t); }), r.message)
            << r.kairos;
    }
}

// Each row gives the positions taken by media, the media and audio flags and the number of
// options, then the three budgets expected for them. The cases cover no media, images alone,
// audio, and a prompt that media nearly fill.
TEST(DecisionLayout, D1omniBudgets) {
    struct row {
        size_t p;
        bool media;
        bool audio;
        size_t n;
        size_t text, question, option;
    };
    // In the last three rows the text budget is what the media leave of 16384, rounded down to a
    // multiple of 64: 1000 leaves 15384, which gives 15360. The first row has images without audio
    // and expects 896 although 16084 positions are left. The question budgets for 10, 3 and 4
    // options equal 32 + 24 per option (272, 104, 128); 2 and 40 options both expect 96.
    const std::vector<row> rows = {
        {300, true, false, 10, 896, 272, 24},  {0, false, false, 3, 16384, 104, 31},
        {1000, true, true, 4, 15360, 128, 29}, {16000, true, true, 2, 384, 96, 45},
        {16320, true, false, 40, 64, 96, 2},
    };
    for (const auto & r : rows) {
        const decision_d1omni_budgets b = decision_d1omni_budget(r.p, r.media, r.audio, r.n);
        EXPECT_EQ(b.text, r.text) << r.p;
        EXPECT_EQ(b.question, r.question) << r.p;
        EXPECT_EQ(b.option, r.option) << r.p;
    }
    // 16330 leaves 54 positions and is refused, while 16320 in the table leaves 64 and is still
    // accepted with a text budget of 64.
    EXPECT_EQ(message_of([] { decision_d1omni_budget(16330, true, false, 2); }),
              "the media take 16330 of the 16384 positions, send fewer images");
}

TEST(DecisionLayout, D1omniTextPrompt) {
    const char * kairos = "{{ sep }}head {{ id }}{{ sep }}{{ mark_state }}{{ state }}{{ sep }}{{ mark_question }}"
                          "{{ instructions }}{% for o in options %}{{ sep }}{{ mark_option }}<mask>{{ o.key }}"
                          "{% endfor %}{{ sep }}tail";
    decision_model_config c = vocab().config(DECISION_TYPE_LFM2_D1_OMNI, kairos);
    c.mark_token = vocab().token("<mask>");
    const decision_question q = make_question("q", DECISION_QUESTION_SCORE, {"0", "1", "2"}, "rate");
    server_task t(SERVER_TASK_TYPE_DECISION);
    // The question is passed twice: in the list of the request's questions and as the one this
    // prompt asks.
    decision_build_d1omni_prompt(c, "st", {q}, q, 0, {}, nullptr, nullptr, t);
    EXPECT_EQ(text_of(t), "head qstrate<mask>0<mask>1<mask>2tail");
    const std::vector<int32_t> ids = server_tokens_get_text_tokens(t.tokens);
    std::vector<int32_t> masks;
    // Finds the masks by scanning the finished prompt, so the expected positions do not depend on
    // how many tokens the head, the state or the instructions take. The order is prompt order,
    // which is also option order.
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] == c.mark_token) {
            masks.push_back((int32_t) i);
        }
    }
    EXPECT_EQ(t.decision.embd_pos, masks);
    // This layout expects column 1, where the masked layout in MaskedOptionsFit expects 0.
    EXPECT_EQ(t.decision.column, 1);
    // the first section must be the media markers (none here), and a state section must be there
    const decision_model_config no_state = vocab().config(DECISION_TYPE_LFM2_D1_OMNI, "{{ sep }}x{{ sep }}y");
    // The task is the one already filled above; only the message counts here, not what the refused
    // build leaves in it.
    EXPECT_EQ(message_of([&] { decision_build_d1omni_prompt(no_state, "s", {q}, q, 0, {}, nullptr, nullptr, t); }),
              "unexpected layout of the decision prompt");
    // Here a state section is present, but "x" stands before the first separator, in the section
    // kept for media markers.
    const decision_model_config lead = vocab().config(DECISION_TYPE_LFM2_D1_OMNI, "x{{ sep }}{{ mark_state }}y");
    EXPECT_EQ(message_of([&] { decision_build_d1omni_prompt(lead, "s", {q}, q, 0, {}, nullptr, nullptr, t); }),
              "unexpected layout of the decision prompt");
}

// The prompts are built from bare token ids, without a template or tokenizer, so each length is
// exact. The function must shorten option spans and head to fit max_head_tokens, keep the closing
// tokens, and report where each mask ends up.
TEST(DecisionLayout, MaskedOptionsFit) {
    // Both ids lie above the plain tokens, which are taken modulo 500 below, so filler can never
    // be mistaken for a mask or a separator.
    const int32_t M = 1000;
    const int32_t S = 1001;
    struct row {
        size_t max_head;
        size_t n_head;   // plain tokens before the sep in front of the first option
        size_t n_options;
        size_t option_len;   // the mask token and this many - 1 text tokens
        size_t kept_span;    // what each span keeps
        size_t kept_head;
    };
    // The kept lengths satisfy head = max_head - options * span + 1 when something is cut: 512 - 4
    // * 49 + 1 = 317 and 128 - 10 * 11 + 1 = 19. Spans of 49 are what the first row keeps, yet the
    // second cuts them to 11, because ten of them (490 tokens) cannot fit in 128. The third row is
    // short enough to stay whole.
    const std::vector<row> rows = {
        {512, 600, 4, 100, 49, 317},
        {128, 50, 10, 49, 11, 19},
        {512, 10, 2, 5, 5, 10},
    };
    for (const auto & r : rows) {
        decision_model_config c;
        c.type = DECISION_TYPE_LAYA;
        c.mark_token = M;
        c.sep_token = S;
        c.max_head_tokens = r.max_head;
        std::vector<int32_t> t;
        for (size_t i = 0; i < r.n_head; i++) {
            t.push_back((int32_t) i % 500);
        }
        t.push_back(S);
        for (size_t o = 0; o < r.n_options; o++) {
            t.push_back(M);
            for (size_t k = 1; k < r.option_len; k++) {
                // The offset of 100 per option gives neighbouring options different filler, so a
                // span copied from the option next to it fails the comparison.
                t.push_back((int32_t) (o * 100 + k) % 500);
            }
        }
        // The first separator closes the last option, 7 and 8 stand for the text that follows, and
        // the last separator ends the prompt. None of these four tokens may be cut.
        const std::vector<int32_t> end = {S, 7, 8, S};
        t.insert(t.end(), end.begin(), end.end());
        decision_question q = make_question("q", DECISION_QUESTION_CHOICE, std::vector<std::string>(r.n_options, "k"));
        server_task task(SERVER_TASK_TYPE_DECISION);
        // The function rewrites t in place, so the expectation needs a copy of the uncut tokens.
        const std::vector<int32_t> before = t;
        decision_fit_masked_options(c, t, q, task);
        // the reference: head cut from its end, the sep, every span cut, then the closing tokens
        std::vector<int32_t> expected(before.begin(), before.begin() + (std::ptrdiff_t) r.kept_head);
        expected.push_back(S);
        std::vector<int32_t> pos;
        for (size_t o = 0; o < r.n_options; o++) {
            // Taken before the span is added, so it is the index of the option's mask in the
            // shortened prompt, not in the uncut one.
            pos.push_back((int32_t) expected.size());
            // Start of option o in the uncut tokens: the plain head, one separator, then o full
            // spans. In the first row option 2 starts at 600 + 1 + 2 * 100 = 801. The cut keeps
            // the front of the span, so the mask survives.
            const size_t at = r.n_head + 1 + o * r.option_len;
            expected.insert(expected.end(), before.begin() + (std::ptrdiff_t) at,
                            before.begin() + (std::ptrdiff_t)(at + r.kept_span));
        }
        expected.insert(expected.end(), end.begin(), end.end());
        EXPECT_EQ(t, expected) << r.max_head;
        EXPECT_EQ(task.decision.embd_pos, pos) << r.max_head;
        EXPECT_EQ(task.decision.column, 0);
    }
    decision_model_config c;
    c.mark_token = M;
    c.sep_token = S;
    // The prompts below have at most ten tokens, far under this limit, so a refusal comes from
    // their layout and not from their length.
    c.max_head_tokens = 64;
    const decision_question q = make_question("q", DECISION_QUESTION_CHOICE, {"a", "b"});
    const std::vector<std::vector<int32_t>> bad = {
        {1, 2, S, M, 3, M, 4, S, 5},      // last token not the sep
        {1, 2, S, M, 3, 4, S, 5, S},      // one mask for two options
        {1, 2, 3, M, 3, M, 4, S, 5, S},   // no sep before the first option
        {S, M, 3, M, 4, S, 5, S},         // the first option at position 1
        {1, 2, S, M, 3, M, 4, S},         // nothing after the closing sep
    };
    // Copied by value because the function takes the tokens to modify them, and the list is const.
    for (auto t : bad) {
        server_task task(SERVER_TASK_TYPE_DECISION);
        EXPECT_EQ(message_of([&] { decision_fit_masked_options(c, t, q, task); }),
                  "unexpected layout of the decision prompt");
    }
}

TEST(DecisionTasks, LabelsPerQuestionAndVariant) {
    const char * kairos = "{{ instructions }}:{% for o in options %} {{ o.label }}={{ o.key }}{% endfor %}";
    decision_model_config lev = vocab().config(DECISION_TYPE_LEV, kairos);
    for (const char * l : {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}) {
        // Token and text of a label share an index in the two lists, so they must be filled in the
        // same order.
        lev.label_tokens.push_back(vocab().token(l));
        lev.label_texts.emplace_back(l);
    }
    const decision_question q = make_question("q", DECISION_QUESTION_CHOICE, {"a", "b", "c"}, "pick");
    // An assertion rather than an expectation: variant 1, used below, exists only if the count is
    // 2.
    ASSERT_EQ(decision_variant_count(lev, q), 2);
    server_task t0(SERVER_TASK_TYPE_DECISION);
    server_task t1(SERVER_TASK_TYPE_DECISION);
    decision_tokenize_prompt(lev, "s", {q}, q, 0, {}, nullptr, nullptr, t0);
    decision_tokenize_prompt(lev, "s", {q}, q, 1, {}, nullptr, nullptr, t1);
    EXPECT_EQ(text_of(t0), "pick: A=a B=b C=c");
    // Variant 1 reverses the options but not the labels: A now stands before option c. Both
    // variants therefore read the same label tokens in the same order, and whoever combines them
    // has to map the second one back to the options.
    EXPECT_EQ(text_of(t1), "pick: A=c B=b C=a");
    const std::vector<int32_t> abc = {vocab().token("A"), vocab().token("B"), vocab().token("C")};
    // Only the first three of the ten labels are used, one per option.
    EXPECT_EQ(t0.decision.labels, abc);
    EXPECT_EQ(t1.decision.labels, abc);

    // a noul question reads nine labels whatever its options; fewer than nine is a refused request
    const decision_question noul = make_question("n", DECISION_QUESTION_NOUL, {"true", "false"});
    server_task tn(SERVER_TASK_TYPE_DECISION);
    decision_tokenize_prompt(lev, "s", {noul}, noul, 0, {}, nullptr, nullptr, tn);
    EXPECT_EQ(tn.decision.labels, std::vector<int32_t>(lev.label_tokens.begin(), lev.label_tokens.begin() + 9));
    // Only the tokens are shortened; ten label texts remain. The message below still speaks of 8
    // labels, so the count that matters is that of label_tokens.
    lev.label_tokens.resize(8);
    server_task short_labels(SERVER_TASK_TYPE_DECISION);
    try {
        decision_tokenize_prompt(lev, "s", {noul}, noul, 0, {}, nullptr, nullptr, short_labels);
        ADD_FAILURE() << "eight labels were read as nine";
    } catch (const std::invalid_argument & e) {
        // The exception type is part of the check, which is why message_of is not used here. The
        // text names the question by its id, so the sender can tell which one was refused.
        EXPECT_STREQ(e.what(), "questions.n: the model has 8 labels, the question needs 9");
    }

    // assigned labels: groups of the letter and its blank-prefixed form when that is one token
    const decision_model_config lfm2 = vocab().config(DECISION_TYPE_LFM2_D1, kairos);
    server_task t2(SERVER_TASK_TYPE_DECISION);
    decision_tokenize_prompt(lfm2, "s", {q}, q, 0, {}, nullptr, nullptr, t2);
    EXPECT_EQ(t2.decision.labels, (std::vector<int32_t>{vocab().token("a"), vocab().token("b"), vocab().token("c")}));
    // labels is a flat list, and label_sizes tells how many neighbouring entries belong to each
    // option. Three groups of one token each cover the three entries.
    EXPECT_EQ(t2.decision.label_sizes, (std::vector<int32_t>{1, 1, 1}));
    EXPECT_FALSE(t2.decision.solo);
}

TEST(DecisionTasks, KevBoxEnds) {
    const char * kairos = "{{ state }}{% for o in options %}[{{ o.key }}]<|box_end|>{% endfor %}{{ extra }}?";
    decision_model_config c = vocab().config(DECISION_TYPE_KEV, kairos);
    // The mark token is the one the template writes after each option; its positions are what
    // embd_pos has to hold.
    c.mark_token = vocab().token("<|box_end|>");
    const decision_question q = make_question("q", DECISION_QUESTION_CHOICE, {"a", "b"});
    server_task t(SERVER_TASK_TYPE_DECISION);
    decision_tokenize_prompt(c, "s", {q}, q, 0, {}, nullptr, nullptr, t);
    const std::vector<int32_t> ids = server_tokens_get_text_tokens(t.tokens);
    std::vector<int32_t> ends;
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] == c.mark_token) {
            ends.push_back((int32_t) i);
        }
    }
    // Without this count the next comparison would also pass if both lists were empty.
    EXPECT_EQ(ends.size(), 2u);
    EXPECT_EQ(t.decision.embd_pos, ends);
    // The anchor is the index of the prompt's last token, here the one that ends with the question
    // mark.
    EXPECT_EQ(t.decision.anchor, (int32_t) ids.size() - 1);
    EXPECT_TRUE(t.decision.labels.empty());

    const decision_model_config extra = vocab().config(
        DECISION_TYPE_KEV, "{{ state }}{% for o in options %}[{{ o.key }}]<|box_end|>{% endfor %}<|box_end|>?");
    decision_model_config e = extra;
    // The same mark token is needed for the refusal to be about the count: this template writes a
    // third box end after those of the two options.
    e.mark_token = c.mark_token;
    server_task t2(SERVER_TASK_TYPE_DECISION);
    EXPECT_EQ(message_of([&] { decision_tokenize_prompt(e, "s", {q}, q, 0, {}, nullptr, nullptr, t2); }),
              "unexpected layout of the decision prompt");
}

TEST(DecisionTasks, BatchedQuestions) {
    const char * kairos = "<|startoftext|><|im_start|>user\n{% if state is not none %}S={{ state }};{% endif %}"
                          "Q{{ id }}:{{ instructions }}{% for o in options %},{{ o.label }}{% endfor %}<|im_end|>";
    decision_model_config c = vocab().config(DECISION_TYPE_LFM3_D1, kairos);
    // The special texts are listed on the config by hand and are the three that the template
    // itself writes.
    decision_set_special_texts(c, {"<|startoftext|>", "<|im_start|>", "<|im_end|>"});
    std::vector<decision_question> qs;
    for (int i = 0; i < 20; i++) {
        qs.push_back(make_question(std::to_string(i), DECISION_QUESTION_CHOICE, {"x", "y"}, "i"));
    }
    // Twenty questions are more than one task takes, so they split into 16 and 4, the two batch
    // sizes tried below.
    ASSERT_EQ(decision_questions_per_task(c, qs), 16);
    std::vector<decision_question> spoken = qs;
    spoken[3].instructions = common_json{{"type", "input_audio"}};
    EXPECT_EQ(decision_questions_per_task(c, spoken), 0);   // one task per question then

    for (const size_t n_batch : {16, 4}) {
        const std::vector<decision_question> batch(qs.begin(), qs.begin() + (std::ptrdiff_t) n_batch);
        server_task t(SERVER_TASK_TYPE_DECISION);
        decision_check_prompt_layout(c, "st", batch, {}, nullptr, nullptr, t);
        // the reference: the first prompt whole, then "QUESTION:\n" and each further question's own text
        std::vector<int32_t> ids = tokens_of("<|startoftext|><|im_start|>user\nS=st;Q0:i,x,y<|im_end|>");
        // The shared head runs up to the end of the state. Its tokens are group 0, the first
        // question's are group 1, and question q of the batch gets group q + 1.
        const size_t head = tokens_of("<|startoftext|><|im_start|>user\nS=st;").size();
        std::vector<int32_t> groups(head, 0);
        groups.resize(ids.size(), 1);
        // One entry per label, and both labels of a question are read at the same place, the last
        // token of its segment.
        std::vector<int32_t> label_pos = {(int32_t) ids.size() - 1, (int32_t) ids.size() - 1};
        for (size_t q = 1; q < n_batch; q++) {
            // The opening tokens and the state are not repeated: the template skips "S=" when the
            // state is none, and the text up to "user\n" gives way to "QUESTION:\n".
            for (const int32_t id : tokens_of("QUESTION:\nQ" + std::to_string(q) + ":i,x,y<|im_end|>")) {
                ids.push_back(id);
                groups.push_back((int32_t) q + 1);
            }
            label_pos.push_back((int32_t) ids.size() - 1);
            label_pos.push_back((int32_t) ids.size() - 1);
        }
        EXPECT_EQ(server_tokens_get_text_tokens(t.tokens), ids);
        EXPECT_EQ(t.decision.token_groups, groups);
        EXPECT_EQ(t.decision.label_pos, label_pos);
        // Two options per question with one token each make both lists equally long: 32 entries
        // for the batch of 16 and 8 for the batch of 4.
        EXPECT_EQ(t.decision.label_sizes.size(), 2 * n_batch);
        EXPECT_EQ(t.decision.labels.size(), 2 * n_batch);
        EXPECT_TRUE(t.decision.solo);
    }
    // a template whose questions do not start with the shared prefix
    const decision_model_config bad = vocab().config(DECISION_TYPE_LFM3_D1, "Q{{ id }}");
    server_task t(SERVER_TASK_TYPE_DECISION);
    EXPECT_EQ(message_of([&] { decision_check_prompt_layout(bad, "st", qs, {}, nullptr, nullptr, t); }),
              "unexpected layout of the decision prompt");
}

TEST(DecisionTasks, SharePrefixes) {
    // Builds only what the grouping looks at: id, tokens, the read position (-1 for none) and the
    // option positions. Roles are left unset and are added by the last case.
    auto task = [](int32_t id, const std::vector<int32_t> & ids, int32_t anchor, std::vector<int32_t> marks) {
        server_task t(SERVER_TASK_TYPE_DECISION);
        t.id = id;
        t.tokens = server_tokens(ids, false);
        t.decision.anchor = anchor;
        t.decision.embd_pos = std::move(marks);
        return t;
    };
    struct row {
        const char * name;
        std::vector<std::vector<int32_t>> prompts;
        std::vector<int32_t> anchors;
        int32_t group;
        std::vector<int32_t> leaders;   // ids posted
        std::vector<int32_t> shared;    // n_tokens_shared of each posted task
        std::vector<size_t> children;
    };
    // A group shares the longest head common to all its tasks, but stops before a position that is
    // read: anchor 2 lowers a common head of 3 to 2, and anchor 0 leaves nothing to share. Equal
    // prompts of 3 tokens share 2, so each task keeps a token of its own. A task without partners
    // has 0 shared tokens and no children.
    const std::vector<row> rows = {
        {"common head", {{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 9, 9, 9}}, {-1, -1, -1}, 4, {0}, {2}, {2}},
        {"groups of two", {{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 9, 9}}, {-1, -1, -1}, 2, {0, 2}, {3, 0}, {1, 0}},
        {"no common token", {{1, 2}, {3, 4}}, {-1, -1}, 4, {0, 1}, {0, 0}, {0, 0}},
        {"read position first", {{1, 2, 3, 4}, {1, 2, 3, 5}}, {2, -1}, 4, {0}, {2}, {1}},
        {"read at position 0", {{1, 2, 3, 4}, {1, 2, 3, 5}}, {-1, 0}, 4, {0, 1}, {0, 0}, {0, 0}},
        {"same prompt", {{1, 2, 3}, {1, 2, 3}}, {-1, -1}, 4, {0}, {2}, {1}},
        {"one slot", {{1, 2, 3}, {1, 2, 3}}, {-1, -1}, 1, {0, 1}, {0, 0}, {0, 0}},
    };
    for (const auto & r : rows) {
        std::vector<server_task> tasks;
        for (size_t i = 0; i < r.prompts.size(); i++) {
            tasks.push_back(task((int32_t) i, r.prompts[i], r.anchors[i], {}));
        }
        const std::vector<server_task> out = decision_share_prefixes(std::move(tasks), r.group);
        // Has to stop the test on a mismatch, since the loop indexes the row's lists by the number
        // of returned tasks.
        ASSERT_EQ(out.size(), r.leaders.size()) << r.name;
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(out[i].id, r.leaders[i]) << r.name;
            EXPECT_EQ(out[i].n_tokens_shared, r.shared[i]) << r.name;
            ASSERT_EQ(out[i].child_tasks.size(), r.children[i]) << r.name;
            for (size_t k = 0; k < out[i].child_tasks.size(); k++) {
                EXPECT_EQ(out[i].child_tasks[k].id_parent, out[i].id) << r.name;
                // Children follow their leader in request order with consecutive ids, so a group
                // is always a run of neighbouring tasks.
                EXPECT_EQ(out[i].child_tasks[k].id, out[i].id + 1 + (int32_t) k) << r.name;
            }
        }
    }
    // an option position or a role limits the head too
    std::vector<server_task> tasks;
    tasks.push_back(task(0, {1, 2, 3, 4, 5}, -1, {3}));
    tasks.push_back(task(1, {1, 2, 3, 4, 6}, -1, {}));
    // The prompts have 4 tokens in common, the option position of the first task allows 3, and the
    // role at index 1 of the second allows 1. The smallest limit wins, whichever task it comes
    // from.
    tasks[1].decision.token_attrs = {0, 4, 0, 0, 0};
    const std::vector<server_task> out = decision_share_prefixes(std::move(tasks), 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].n_tokens_shared, 1);
}
