// The decision settings read at model load from a toy model's "<arch>.decision.*" keys and its
// "kairos" template: the type's own settings, temperatures and score biases, letter labels,
// special texts, every refusal (after which the type is 0), and the load hook failing the load.
#include "engine/decision/server-decision-config.h"

#include "chat/chat-templates.h"
#include "common-log-file.h"
#include "engine/tasks/server-dispatch.h"
#include "runtime/decision-types.h"
#include "server-tiny-models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

using namespace tarn_test;

namespace {

// The token list (texts, types, tokenizer flags) that the toy model writer takes.
template <typename F> struct writer_input;
template <typename R, typename T> struct writer_input<R(T)> { using type = std::decay_t<T>; };
using toy_vocab = writer_input<decltype(sampling_model_writer)>::type;

const std::string A = TOY_ARCH_NAME;
const std::string DEC = A + ".decision.";
const char * KAIROS = "{{ state }}";

// "<unk>", "▁" and every printable ASCII character as one token each, so that any ASCII text
// tokenises; rows add their own tokens after these.
toy_vocab base_vocab() {
    toy_vocab s;
    s.add("<unk>", SAMPLING_TOKEN_UNKNOWN);
    s.add("\xE2\x96\x81");
    for (char c = 0x21; c < 0x7F; c++) {
        s.add(std::string(1, c));
    }
    return s;
}

using key_writer = std::function<void(nabf_writer &)>;

// A toy model file with the decision keys a row writes; the model stays loaded while this lives.
class decision_model {
public:
    decision_model(const toy_vocab & s, const key_writer & keys) {
        tarn_log_capture quiet;
        nabf_writer w = sampling_model_writer(s);
        keys(w);
        const std::string path = dir_.write(w, "decision.nabf");
        model_.reset(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    }
    const tarn_model * get() const { return model_.get(); }

private:
    toy_arch arch_;
    model_dir dir_;
    toy_model_holder model_;
};

key_writer typed(const std::string & type, const key_writer & more) {
    return [type, more](nabf_writer & w) {
        w.add_str(DEC + "type", type);
        w.add_str("tokenizer.chat_template.kairos", KAIROS);
        more(w);
    };
}

key_writer typed(const std::string & type) {
    return typed(type, [](nabf_writer &) {});
}

// A config that is not fresh, so that a reset is visible.
decision_model_config used_config() {
    decision_model_config c;
    c.type = DECISION_TYPE_CLEF;
    c.max_options = 7;
    c.temperatures["x"] = 2.0f;
    c.special_texts = {"<x>"};
    return c;
}

void expect_fresh(const decision_model_config & c, const std::string & what) {
    EXPECT_EQ(c.type, 0) << what;
    EXPECT_EQ(c.vocab, nullptr) << what;
    EXPECT_EQ(c.chat_template, nullptr) << what;
    EXPECT_TRUE(c.temperatures.empty() && c.score_biases.empty() && c.label_tokens.empty()) << what;
    EXPECT_TRUE(c.special_texts.empty() && c.special_first_chars.empty()) << what;
    EXPECT_EQ(c.max_options, 0u) << what;
    EXPECT_EQ(c.mark_token, -1) << what;
    EXPECT_EQ(c.option_span_cap, 48u) << what;
}

tarn_token token_of(const tarn_model * m, const std::string & text) {
    const tarn_vocab * v = tarn_model_get_vocab(m);
    for (int32_t id = 0; id < tarn_vocab_n_tokens(v); id++) {
        if (text == tarn_vocab_get_text(v, id)) {
            return id;
        }
    }
    return -1;
}

std::vector<std::string> letters(const char * from) {
    std::vector<std::string> out;
    for (const char * p = from; *p; p++) {
        out.emplace_back(1, *p);
    }
    return out;
}

}   // namespace

TEST(DecisionConfig, ModelWithoutTypeKeyStaysFreshAndSilent) {
    decision_model m(base_vocab(), [](nabf_writer & w) { w.add_str("tokenizer.chat_template.kairos", KAIROS); });
    decision_model_config c = used_config();
    common_log_file log(5);
    decision_model_init(c, m.get());
    expect_fresh(c, "no type key");
    EXPECT_EQ(log.text(), "");
}

TEST(DecisionConfig, EachTypeSetsItsOwnSettings) {
    struct row {
        const char * type;
        std::function<void(toy_vocab &)> vocab;
        key_writer keys;
        std::function<void(const decision_model_config &, const tarn_model *)> check;
    };
    const auto none = [](toy_vocab &) {};
    const auto no_keys = [](nabf_writer &) {};
    const std::vector<row> rows = {
        {"openjev", none, no_keys,
         [](const decision_model_config & c, const tarn_model * m) {
             std::vector<int32_t> want;
             for (const std::string & l : letters("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) {
                 want.push_back(token_of(m, l));
             }
             EXPECT_EQ(c.label_tokens, want);
             EXPECT_TRUE(c.label_texts.empty());
             EXPECT_EQ(c.max_options, 52u);
             EXPECT_TRUE(c.noul_true_first);
         }},
        {"vllm-d3", none, no_keys,
         [](const decision_model_config & c, const tarn_model *) {
             EXPECT_EQ(c.label_texts, letters("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));   // no pair is one token
             EXPECT_EQ(c.max_options, 26u);
             EXPECT_TRUE(c.legend_as_text);
             EXPECT_FALSE(c.noul_true_first);
         }},
        {"granite-switch", none, no_keys,
         [](const decision_model_config & c, const tarn_model *) {
             EXPECT_EQ(c.max_options, 26u);
             EXPECT_TRUE(c.noul_true_first);
         }},
        {"kev", [](toy_vocab & s) { s.add("<|box_end|>", SAMPLING_TOKEN_CONTROL); }, no_keys,
         [](const decision_model_config & c, const tarn_model * m) {
             EXPECT_EQ(c.mark_token, token_of(m, "<|box_end|>"));
             EXPECT_EQ(c.max_options, 255u);
             EXPECT_TRUE(c.label_tokens.empty());
         }},
        {"laya",
         [](toy_vocab & s) {
             s.add("[MASK]", SAMPLING_TOKEN_CONTROL);
             s.add("[SEP]", SAMPLING_TOKEN_CONTROL);
         },
         [](nabf_writer & w) {
             w.add_u32("tokenizer.nabla.mask_token_id", 96);
             w.add_u32("tokenizer.nabla.seperator_token_id", 97);
             w.add_u32(DEC + "max_head_tokens", 300);
         },
         [](const decision_model_config & c, const tarn_model *) {
             EXPECT_EQ(c.mark_token, 96);
             EXPECT_EQ(c.sep_token, 97);
             EXPECT_EQ(c.mask_text, "[MASK]");
             EXPECT_EQ(c.max_head_tokens, 300u);
             EXPECT_EQ(c.option_span_cap, 48u);
             EXPECT_EQ(c.max_options, 255u);
         }},
        {"clef", none, no_keys,
         [](const decision_model_config & c, const tarn_model *) {
             EXPECT_TRUE(c.noul_true_first && c.sort_choice_options);
             EXPECT_FALSE(c.strict_checks || c.noul_client_order || c.legend_as_text);
             EXPECT_EQ(c.max_options, 255u);
         }},
        {"vllm-decision2", none, no_keys,
         [](const decision_model_config & c, const tarn_model *) {
             EXPECT_TRUE(c.noul_client_order && c.strict_checks && c.legend_as_text);
             EXPECT_FALSE(c.noul_true_first || c.sort_choice_options);
         }},
        {"lfm2-d1-omni", [](toy_vocab & s) { s.add("<mask>", SAMPLING_TOKEN_CONTROL); },
         [](nabf_writer & w) { w.add_u32("tokenizer.nabla.mask_token_id", 96); },
         [](const decision_model_config & c, const tarn_model *) {
             EXPECT_EQ(c.mark_token, 96);
             EXPECT_FALSE(c.noul_true_first);
         }},
        {"h2o-lightning",
         [](toy_vocab & s) {
             s.add("ye");   // so that SPM merges "yes" into one token
             s.add("yes");
             s.add("no");
             s.add("\x01", SAMPLING_TOKEN_CONTROL);
             s.add("<u>", SAMPLING_TOKEN_USER_DEFINED);
         },
         [](nabf_writer & w) {
             w.add_arr(DEC + "labels", std::vector<std::string>{"yes", "no"});
         },
         [](const decision_model_config & c, const tarn_model * m) {
             EXPECT_EQ(c.label_tokens, (std::vector<int32_t>{token_of(m, "yes"), token_of(m, "no")}));
             EXPECT_EQ(c.label_texts, (std::vector<std::string>{"yes", "no"}));
             EXPECT_EQ(c.max_options, 2u);
             EXPECT_TRUE(c.noul_true_first);
             // control and user-defined texts of any length
             EXPECT_EQ(c.special_texts, (std::vector<std::string>{"<u>", "\x01"}));
             EXPECT_EQ(c.special_first_chars, "<\x01");
         }},
        {"openbmb-minicpm-ocr-jev", none,
         [](nabf_writer & w) {
             w.add_arr(A + ".classifier.output_labels", std::vector<std::string>{"0", "1"});
             w.add_u32(A + ".embedding_length_out", 2);
         },
         [](const decision_model_config & c, const tarn_model *) {
             EXPECT_EQ(c.max_options, 2u);
             EXPECT_TRUE(c.sort_choice_options);
             EXPECT_TRUE(c.label_tokens.empty());
         }},
    };
    for (const row & r : rows) {
        toy_vocab s = base_vocab();
        r.vocab(s);
        decision_model m(s, typed(r.type, r.keys));
        ASSERT_NE(m.get(), nullptr) << r.type;
        decision_model_config c;
        common_log_file log(3);
        ASSERT_NO_THROW(decision_model_init(c, m.get())) << r.type;
        EXPECT_EQ(c.type, common_decision_type_from_name(r.type)) << r.type;
        EXPECT_EQ(c.vocab, tarn_model_get_vocab(m.get())) << r.type;
        ASSERT_NE(c.chat_template, nullptr) << r.type;
        EXPECT_EQ(c.chat_template->source, KAIROS) << r.type;
        EXPECT_EQ(log.count(std::string("init: decision model type: ") + r.type + "\n"), 1u) << log.text();
        SCOPED_TRACE(r.type);
        r.check(c, m.get());
    }
}

TEST(DecisionConfig, TemperaturesAndScoreBiases) {
    decision_model m(base_vocab(), typed("lfm2-d1", [](nabf_writer & w) {
                         w.add_str(DEC + "temperature.choice", "0.5");
                         w.add_f32(DEC + "temperature.choice.2", 0.25f);
                         w.add_str(DEC + "temperature.", "3");
                         w.add_str(DEC + "temperature.score", "1.5");
                         w.add_f32(DEC + "score_bias.3.2", -1.5f);
                         w.add_str(DEC + "score_bias.5.0", "2");
                         w.add_str(DEC + "score_bias.5.4", "0.75");
                     }));
    decision_model_config c;
    decision_model_init(c, m.get());
    EXPECT_EQ(c.temperatures,
              (std::map<std::string, float>{{"", 3.0f}, {"choice", 0.5f}, {"choice.2", 0.25f}, {"score", 1.5f}}));
    EXPECT_EQ(c.score_biases,
              (std::map<size_t, std::vector<float>>{{3, {0.0f, 0.0f, -1.5f}}, {5, {2.0f, 0.0f, 0.0f, 0.0f, 0.75f}}}));
}

TEST(DecisionConfig, RefusalsNameTheirCauseAndLeaveTypeZero) {
    struct row {
        const char * what;
        std::function<void(toy_vocab &)> vocab;
        key_writer keys;
        std::string message;
    };
    const auto none = [](toy_vocab &) {};
    const std::vector<row> rows = {
        {"no template", none, [](nabf_writer & w) { w.add_str(DEC + "type", "lev"); },
         "decision model has no \"kairos\" template"},
        {"zero temperature", none, typed("lev", [](nabf_writer & w) { w.add_str(DEC + "temperature.score", "0"); }),
         "invalid decision temperature: " + DEC + "temperature.score = 0"},
        {"negative temperature", none,
         typed("lev", [](nabf_writer & w) { w.add_str(DEC + "temperature.choice", "-2.5"); }),
         "invalid decision temperature: " + DEC + "temperature.choice = -2.5"},
        {"one level", none, typed("lev", [](nabf_writer & w) { w.add_str(DEC + "score_bias.1.0", "1"); }),
         "invalid decision score bias: " + DEC + "score_bias.1.0"},
        {"level not below count", none, typed("lev", [](nabf_writer & w) { w.add_str(DEC + "score_bias.3.3", "1"); }),
         "invalid decision score bias: " + DEC + "score_bias.3.3"},
        {"one piece", none, typed("lev", [](nabf_writer & w) { w.add_str(DEC + "score_bias.3", "1"); }),
         "invalid decision score bias: " + DEC + "score_bias.3"},
        {"three pieces", none, typed("lev", [](nabf_writer & w) { w.add_str(DEC + "score_bias.3.1.0", "1"); }),
         "invalid decision score bias: " + DEC + "score_bias.3.1.0"},
        {"too many levels", none, typed("lev", [](nabf_writer & w) { w.add_str(DEC + "score_bias.256.0", "1"); }),
         "invalid decision score bias: " + DEC + "score_bias.256.0"},
        // a bias error comes after every temperature was checked, whatever the key order
        {"bias before temperature", none,
         typed("lev",
               [](nabf_writer & w) {
                   w.add_str(DEC + "score_bias.3", "1");
                   w.add_str(DEC + "temperature.x", "0");
               }),
         "invalid decision temperature: " + DEC + "temperature.x = 0"},
        {"unknown name", none, typed("lev-9"), "unsupported decision model type: lev-9"},
        {"unknown name, bad temperature", none,
         typed("lev-9", [](nabf_writer & w) { w.add_str(DEC + "temperature.x", "0"); }),
         "invalid decision temperature: " + DEC + "temperature.x = 0"},
        {"unknown name, bad bias", none,
         typed("lev-9", [](nabf_writer & w) { w.add_str(DEC + "score_bias.2.2", "1"); }),
         "invalid decision score bias: " + DEC + "score_bias.2.2"},
        {"openjev letter of two tokens", [](toy_vocab & s) { s.add_space_prefix = true; }, typed("openjev"),
         "decision label 'A' is not a single token"},
        {"kev without box end", none, typed("kev"), "decision model has no <|box_end|> token"},
        {"laya without sep", [](toy_vocab & s) { s.add("[MASK]", SAMPLING_TOKEN_CONTROL); },
         typed("laya",
               [](nabf_writer & w) {
                   w.add_u32("tokenizer.nabla.mask_token_id", 96);
                   w.add_u32(DEC + "max_head_tokens", 3);
               }),
         "decision model has no mask or sep token"},
        {"laya head budget not a number",
         [](toy_vocab & s) {
             s.add("[MASK]", SAMPLING_TOKEN_CONTROL);
             s.add("[SEP]", SAMPLING_TOKEN_CONTROL);
         },
         typed("laya",
               [](nabf_writer & w) {
                   w.add_u32("tokenizer.nabla.mask_token_id", 96);
                   w.add_u32("tokenizer.nabla.seperator_token_id", 97);
                   w.add_str(DEC + "max_head_tokens", "many");
               }),
         "decision model has no valid max_head_tokens"},
        {"laya without head budget",
         [](toy_vocab & s) {
             s.add("[MASK]", SAMPLING_TOKEN_CONTROL);
             s.add("[SEP]", SAMPLING_TOKEN_CONTROL);
         },
         typed("laya",
               [](nabf_writer & w) {
                   w.add_u32("tokenizer.nabla.mask_token_id", 96);
                   w.add_u32("tokenizer.nabla.seperator_token_id", 97);
               }),
         "decision model has no valid max_head_tokens"},
        {"lfm2-d1-omni without mask", none, typed("lfm2-d1-omni"), "decision model has no mask token"},
        {"h2o repeated label",
         [](toy_vocab & s) {
             s.add("ye");
             s.add("yes");
         },
         typed("h2o-lightning",
               [](nabf_writer & w) {
                   w.add_arr(DEC + "labels", std::vector<std::string>{"yes", "yes"});
               }),
         "decision label \"yes\" is not a single distinct token"},
        {"h2o label of several tokens", none,
         typed("h2o-lightning", [](nabf_writer & w) { w.add_arr(DEC + "labels", std::vector<std::string>{"maybe"}); }),
         "decision label \"maybe\" is not a single distinct token"},
        {"h2o without labels", none, typed("h2o-lightning"), "decision model has no labels"},
        {"ocr with three labels", none,
         typed("openbmb-minicpm-ocr-jev",
               [](nabf_writer & w) {
                   w.add_arr(A + ".classifier.output_labels", std::vector<std::string>{"0", "1", "2"});
                   w.add_u32(A + ".embedding_length_out", 2);
               }),
         "decision model must have 2 classifier labels and output one score per class, got 3 labels and 2 scores"},
        {"ocr with one score", none,
         typed("openbmb-minicpm-ocr-jev",
               [](nabf_writer & w) {
                   w.add_arr(A + ".classifier.output_labels", std::vector<std::string>{"0", "1"});
                   w.add_u32(A + ".embedding_length_out", 1);
               }),
         "decision model must have 2 classifier labels and output one score per class, got 2 labels and 1 scores"},
    };
    for (const row & r : rows) {
        toy_vocab s = base_vocab();
        r.vocab(s);
        decision_model m(s, r.keys);
        ASSERT_NE(m.get(), nullptr) << r.what;
        decision_model_config c = used_config();
        common_log_file log(5);
        try {
            decision_model_init(c, m.get());
            ADD_FAILURE() << r.what << ": no error";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), r.message) << r.what;
        }
        expect_fresh(c, r.what);
        EXPECT_EQ(log.count("decision model type"), 0u) << r.what;
    }
}

TEST(DecisionConfig, LetterLabelsStopAt255InCandidateOrder) {
    // the letters and 300 pairs chosen at random are single tokens
    std::vector<std::string> pairs;
    for (char a = 'A'; a <= 'Z'; a++) {
        for (char b = 'A'; b <= 'Z'; b++) {
            pairs.push_back(std::string{a, b});
        }
    }
    std::vector<std::string> chosen = pairs;
    std::shuffle(chosen.begin(), chosen.end(), std::mt19937(17));
    chosen.resize(300);
    const std::set<std::string> single(chosen.begin(), chosen.end());
    toy_vocab s = base_vocab();
    for (const std::string & p : chosen) {
        s.add(p);
    }
    for (const char * type : {"lev", "nimble", "pplx-decider"}) {
        decision_model m(s, typed(type));
        decision_model_config c;
        decision_model_init(c, m.get());
        std::vector<std::string> want = letters("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        for (const std::string & p : pairs) {
            if (single.count(p) != 0 && want.size() < 255) {
                want.push_back(p);
            }
        }
        ASSERT_EQ(want.size(), 255u);
        EXPECT_EQ(c.label_texts, want) << type;
        ASSERT_EQ(c.label_tokens.size(), 255u) << type;
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(c.label_tokens[i], token_of(m.get(), want[i])) << want[i];
        }
        EXPECT_EQ(c.max_options, 255u) << type;
    }
}

TEST(DecisionConfig, SpecialTextsLongestFirstWithTheirFirstBytes) {
    toy_vocab s = base_vocab();
    s.add("<|im_end|>", SAMPLING_TOKEN_CONTROL);
    s.add("<s>", SAMPLING_TOKEN_CONTROL);
    s.add("<|im_start|>", SAMPLING_TOKEN_CONTROL);
    s.add("[x]", SAMPLING_TOKEN_CONTROL);
    s.add("\x01", SAMPLING_TOKEN_CONTROL);          // shorter than 2 bytes
    s.add("<user>", SAMPLING_TOKEN_USER_DEFINED);   // not a control token
    for (const char * type : {"lfm3-d1", "lfm3-d1-omni"}) {
        decision_model m(s, typed(type));
        decision_model_config c;
        decision_model_init(c, m.get());
        EXPECT_EQ(c.special_texts, (std::vector<std::string>{"<|im_start|>", "<|im_end|>", "<s>", "[x]"})) << type;
        EXPECT_EQ(c.special_first_chars, "<[") << type;
        EXPECT_TRUE(c.noul_true_first);
        EXPECT_EQ(c.max_options, 255u);
    }
}

TEST(DecisionConfig, ModelLoadRunsItAndFailsOnItsError) {
    struct row {
        std::vector<std::pair<std::string, std::string>> keys;
        bool loads;
        int32_t type;
        const char * log;
    };
    const std::vector<row> rows = {
        {{{DEC + "type", "clef"}, {"tokenizer.chat_template.kairos", KAIROS}},
         true,
         DECISION_TYPE_CLEF,
         "decision model type: clef"},
        {{{DEC + "type", "clef"}},
         false,
         0,
         "failed to init decision model: decision model has no \"kairos\" template"},
        {{{DEC + "type", "nope"}, {"tokenizer.chat_template.kairos", KAIROS}},
         false,
         0,
         "failed to init decision model: unsupported decision model type: nope"},
        {{}, true, 0, nullptr},
    };
    for (const row & r : rows) {
        server_tiny_model tiny(base_vocab(), r.keys);
        std::unique_ptr<server_context> ctx = server_context_create();
        common_params p = tiny.serving_params(256, 1);
        common_log_file log(3);
        bool ok = false;
        {
            tarn_log_capture quiet;
            ok = load_model(*ctx, p);
        }
        EXPECT_EQ(ok, r.loads) << log.text();
        EXPECT_EQ(ctx->decision_config.type, r.type);
        if (r.log != nullptr) {
            EXPECT_EQ(log.count(r.log), 1u) << log.text();
        } else {
            EXPECT_EQ(log.count("decision model"), 0u) << log.text();
        }
        ctx->slots.clear();
    }
}
