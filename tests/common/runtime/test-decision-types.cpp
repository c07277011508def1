// Decision-model types: the name table, the type of a loaded model and the quick file probe.
#include "arch-fixtures/arch-fixture-base.h"
#include "base/common.h"
#include "runtime/decision-types.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarn_test;

TEST(DecisionTypes, NameTable) {
    const auto & names = common_decision_type_names();
    // Sixteen distinct integer keys from 1 to 16 leave no gap in the ids.
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.begin()->first, 1);
    EXPECT_EQ(names.rbegin()->first, 16);
    struct case_ {
        const char * name;
        int32_t id;
    };
    // Names match exactly: another case, a trailing space, a mere prefix or an empty name all give
    // 17, one past the last real id.
    const case_ cases[] = {
        {"openjev", 1},
        {"kev", 3},
        {"pplx-decider", 7},
        {"openbmb-minicpm-ocr-jev", 14},
        {"lfm3-d1-omni", 16},
        {"KEV", 17},
        {"", 17},
        {"kev ", 17},
        {"lfm3", 17},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_decision_type_from_name(c.name), c.id) << c.name;
    }
    // The round trip also proves the names distinct, because two ids sharing a name could not both
    // come back.
    for (const auto & row : names) {
        EXPECT_EQ(common_decision_type_from_name(row.second), row.first);
    }
}

TEST(DecisionTypes, TypeOfModel) {
    struct case_ {
        const char * value;   // null: no decision key
        int32_t id;
    };
    // 0 means the model has no decision key, while 17 means the key is there with an unknown name.
    const case_ cases[] = {{nullptr, 0}, {"kev", 3}, {"KEV", 17}, {"lfm3-d1", 15}};
    real_kv_cache_class kv;
    for (const auto & c : cases) {
        model_dir dir;
        arch_desc spec;
        arch_fixture f = make_arch_fixture(spec);
        // Must happen before load_arch_fixture, which takes the writer's contents; a null value
        // leaves the key out altogether.
        if (c.value != nullptr) {
            f.w.add_str("tarn.decision.type", c.value);
        }
        arch_model_ptr model;
        {
            tarn_log_capture quiet;
            model = load_arch_fixture(f, dir, "m");
        }
        ASSERT_TRUE(model);
        EXPECT_EQ(common_decision_type_of_model(model.get()), c.id) << (c.value ? c.value : "none");
    }
}

TEST(DecisionTypes, FileProbe) {
    struct case_ {
        const char * what;
        std::function<void(nabf_writer &)> fill;
        int32_t type;
        // 0 when the key is absent or not of the expected type.
        uint32_t n_ctx_train;
        bool has_template;
    };
    const case_ cases[] = {
        {"decision model",
         [](nabf_writer & w) {
             // The architecture's value is the prefix of the other keys, so this file is read
             // through lfm2.decision.type and lfm2.context_length.
             w.add_str("general.architecture", "lfm2");
             w.add_str("lfm2.decision.type", "lfm2-d1");
             w.add_u32("lfm2.context_length", 4096);
             w.add_str("tokenizer.chat_template", "{{ x }}");
         },
         10, 4096, true},
        {"no decision key",
         [](nabf_writer & w) {
             w.add_str("general.architecture", "tarn");
             w.add_u32("tarn.context_length", 128);
         },
         0, 128, false},
        {"numeric decision key",
         [](nabf_writer & w) {
             w.add_str("general.architecture", "tarn");
             // The number 3 is not taken as the id of kev; a key that is not a string counts as an
             // unknown type.
             w.add_u32("tarn.decision.type", 3);
             w.add_u32("tarn.context_length", 512);
             w.add_u32("tokenizer.chat_template", 1);   // any type counts
         },
         17, 512, true},
        {"context length of another type",
         [](nabf_writer & w) {
             w.add_str("general.architecture", "tarn");
             w.add_str("tarn.decision.type", "kev");
             // The string is not converted to 512. The decision type is still read, so one bad key
             // does not spoil the rest.
             w.add_str("tarn.context_length", "512");
         },
         3, 0, false},
        {"no architecture",
         [](nabf_writer & w) {
             // Without an architecture there is no prefix to look under, and the result is 17
             // rather than 0. The template is reported as absent too, although the file has one.
             w.add_str("tarn.decision.type", "kev");
             w.add_str("tokenizer.chat_template", "t");
         },
         17, 0, false},
        {"empty architecture",
         [](nabf_writer & w) {
             w.add_str("general.architecture", "");
             // This is the key an empty prefix would spell. Getting 17 and not 3 shows that the
             // lookup is not tried.
             w.add_str(".decision.type", "kev");
         },
         17, 0, false},
        {"architecture not a string",
         [](nabf_writer & w) {
             w.add_u32("general.architecture", 5);
             w.add_str("tokenizer.chat_template", "t");
         },
         17, 0, false},
    };
    for (const auto & c : cases) {
        model_dir dir;
        nabf_writer w;
        c.fill(w);
        const common_decision_probe r = common_decision_probe_file(dir.write(w, "m.nabf"));
        EXPECT_EQ(r.decision_type, c.type) << c.what;
        EXPECT_EQ(r.n_ctx_train, c.n_ctx_train) << c.what;
        EXPECT_EQ(r.has_chat_template, c.has_template) << c.what;
    }
    tarn_log_capture quiet;
    // A file that cannot be opened gives the same result as one without an architecture, with no
    // exception for the caller to handle.
    const common_decision_probe missing = common_decision_probe_file("/nonexistent/model.nabf");
    EXPECT_EQ(missing.decision_type, 17);
    EXPECT_EQ(missing.n_ctx_train, 0u);
    EXPECT_FALSE(missing.has_chat_template);
}
