// Sampler type names and letters, and the text that describes a sampling record in the logs.
#include "common-log-file.h"
#include "params/sampler-types.h"
#include "sampling/sampling.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// The name and the letter are what a type is printed as; the spellings are what the name parser
// must accept for it, the printed name among them.
struct name_row {
    common_sampler_type type;
    const char * name;
    const char * letter;
    std::vector<std::string> spellings;
};

// The table is built on the first call and shared by reference after that.
const std::vector<name_row> & name_rows() {
    static const std::vector<name_row> rows = {
        {COMMON_SAMPLER_TYPE_DRY, "dry", "d", {"dry"}},
        {COMMON_SAMPLER_TYPE_TOP_K, "top_k", "k", {"top_k", "top-k", "topk", "Top-K", "TOP_K"}},
        {COMMON_SAMPLER_TYPE_TOP_P, "top_p", "p", {"top_p", "top-p", "topp", "nucleus", "NUCLEUS"}},
        {COMMON_SAMPLER_TYPE_MIN_P, "min_p", "m", {"min_p", "min-p", "minp"}},
        {COMMON_SAMPLER_TYPE_TYPICAL_P, "typ_p", "y", {"typ_p", "typ-p", "typp", "typ"}},
        {COMMON_SAMPLER_TYPE_TEMPERATURE, "temperature", "t", {"temperature", "temp", "Temp"}},
        {COMMON_SAMPLER_TYPE_XTC, "xtc", "x", {"xtc"}},
        {COMMON_SAMPLER_TYPE_INFILL, "infill", "i", {"infill"}},
        {COMMON_SAMPLER_TYPE_PENALTIES, "penalties", "e", {"penalties"}},
        {COMMON_SAMPLER_TYPE_TOP_N_SIGMA, "top_n_sigma", "s", {"top_n_sigma", "top-n-sigma", "topnsigma"}},
        {COMMON_SAMPLER_TYPE_ADAPTIVE_P, "adaptive_p", "a", {"adaptive_p", "adaptive-p", "adaptivep"}},
    };
    return rows;
}

}   // namespace

TEST(SamplerNames, EveryCodeWithItsNameLetterAndSpellings) {
    for (const name_row & r : name_rows()) {
        EXPECT_EQ(common_sampler_type_to_name(r.type), r.name);
        EXPECT_EQ(common_sampler_type_to_char(r.type), r.letter);
        // The letter is parsed back to its type, so printing and parsing cannot drift apart
        // unnoticed.
        EXPECT_EQ(common_sampler_types_from_chars(r.letter), std::vector<common_sampler_type>{r.type}) << r.letter;
        // Spellings such as "Top-K" and "NUCLEUS" show that names match in any letter case.
        for (const std::string & s : r.spellings) {
            EXPECT_EQ(common_sampler_types_from_names({s}), std::vector<common_sampler_type>{r.type}) << s;
        }
    }
    // These codes belong to no sampler. They give an empty name and a question mark, so a caller
    // can print any code.
    for (int32_t code : {0, 5, 13, -1}) {
        EXPECT_EQ(common_sampler_type_to_name((common_sampler_type) code), "") << code;
        EXPECT_EQ(common_sampler_type_to_char((common_sampler_type) code), "?") << code;
    }
}

TEST(SamplerNames, UnknownEntriesAreSkippedWithAWarning) {
    common_log_file log(2);
    // An unmatched entry is dropped without ending the parse. The rest keep the order of the input
    // and repeats are kept, so "dry" comes out twice. A space is not taken as a separator, which
    // is why "Top K" fails where "Top-K" works.
    EXPECT_EQ(common_sampler_types_from_names({"Top K", "dry", "top_k", "dry"}),
              (std::vector<common_sampler_type>{COMMON_SAMPLER_TYPE_DRY, COMMON_SAMPLER_TYPE_TOP_K,
                                                COMMON_SAMPLER_TYPE_DRY}));
    // Unlike names, letters are case sensitive: k is top_k, while K matches nothing and is
    // skipped.
    EXPECT_EQ(common_sampler_types_from_chars("kpKt"),
              (std::vector<common_sampler_type>{COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TOP_P,
                                                COMMON_SAMPLER_TYPE_TEMPERATURE}));
    EXPECT_TRUE(common_sampler_types_from_names({"foo", "bar"}).empty());
    const std::string text = log.text();
    // The warning shows the name in lower case, 'top k', not as it was passed in.
    EXPECT_NE(text.find("common_sampler_types_from_names: unable to match sampler by name 'top k'\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("common_sampler_types_from_chars: unable to match sampler by char 'K'\n"), std::string::npos)
        << text;
    // The three are "Top K", "foo" and "bar"; the warning for the letter K has a different wording
    // and is not counted.
    EXPECT_EQ(log.count("unable to match sampler by name"), 3u);
}

TEST(SamplerNames, FirstUseFromManyThreadsAgrees) {
    std::vector<std::thread> threads;
    std::vector<std::vector<common_sampler_type>> got(8);
    for (size_t i = 0; i < got.size(); ++i) {
        // The results vector has its full size before the first thread starts, and each thread
        // writes only its own element, so the writes need no lock. The index is captured by value
        // because the loop goes on changing it.
        threads.emplace_back([&got, i] { got[i] = common_sampler_types_from_names({"nucleus", "typ", "minp"}); });
    }
    for (auto & t : threads) {
        // All threads must be joined before the results are read below.
        t.join();
    }
    for (const auto & g : got) {
        EXPECT_EQ(g, (std::vector<common_sampler_type>{COMMON_SAMPLER_TYPE_TOP_P, COMMON_SAMPLER_TYPE_TYPICAL_P,
                                                       COMMON_SAMPLER_TYPE_MIN_P}));
    }
}

TEST(SamplingParamsPrint, DefaultsAndEveryField) {
    common_sampling_params p;
    // The whole text is compared, so a changed default, label or number format has to be changed
    // here as well.
    EXPECT_EQ(common_sampling_params_print(p),
              "\trepeat_last_n = 64, repeat_penalty = 1.000, frequency_penalty = 0.000, presence_penalty = 0.000\n"
              "\tdry_multiplier = 0.000, dry_base = 1.750, dry_allowed_length = 2, dry_penalty_last_n = 64\n"
              "\ttop_k = 40, top_p = 0.950, min_p = 0.050, xtc_probability = 0.000, xtc_threshold = 0.100, "
              "typical_p = 1.000, top_n_sigma = -1.000, temp = 0.800\n"
              "\tmirostat = 0, mirostat_lr = 0.100, mirostat_ent = 5.000, adaptive_target = -1.000, "
              "adaptive_decay = 0.900");

    // distinct values show that every field lands in its own place (eta as lr, tau as ent)
    p.penalty_last_n = 1;
    p.penalty_repeat = 2.0f;
    p.penalty_freq = 3.0f;
    p.penalty_present = 4.0f;
    p.dry_multiplier = 5.0f;
    p.dry_base = 6.0f;
    p.dry_allowed_length = 7;
    p.dry_penalty_last_n = 8;
    p.top_k = 9;
    p.top_p = 10.0f;
    p.min_p = 11.0f;
    p.xtc_probability = 12.0f;
    p.xtc_threshold = 13.0f;
    p.typ_p = 14.0f;
    p.top_n_sigma = 15.0f;
    p.temp = 16.0f;
    p.mirostat = 17;
    p.mirostat_eta = 18.0f;
    p.mirostat_tau = 19.0f;
    p.adaptive_target = 20.0f;
    p.adaptive_decay = 21.0f;
    // Values far outside their usual range, such as top_p = 10, come out unchanged: printing
    // neither clamps nor checks them.
    EXPECT_EQ(common_sampling_params_print(p),
              "\trepeat_last_n = 1, repeat_penalty = 2.000, frequency_penalty = 3.000, presence_penalty = 4.000\n"
              "\tdry_multiplier = 5.000, dry_base = 6.000, dry_allowed_length = 7, dry_penalty_last_n = 8\n"
              "\ttop_k = 9, top_p = 10.000, min_p = 11.000, xtc_probability = 12.000, xtc_threshold = 13.000, "
              "typical_p = 14.000, top_n_sigma = 15.000, temp = 16.000\n"
              "\tmirostat = 17, mirostat_lr = 18.000, mirostat_ent = 19.000, adaptive_target = 20.000, "
              "adaptive_decay = 21.000");
}

TEST(SamplingParamsPrint, CutAt1023Characters) {
    common_sampling_params p;
    p.penalty_repeat = 3.0e38f;   // every %.3f of it is 43 characters
    // All sixteen float fields have to be this long. They take 16 * 43 = 688 characters and the
    // labels and integers 357, which makes 1045, just 22 over the limit. With a single field left
    // at its default the text would fit and nothing would be cut.
    p.penalty_freq = p.penalty_present = p.dry_multiplier = p.dry_base = p.top_p = p.min_p = p.penalty_repeat;
    p.xtc_probability = p.xtc_threshold = p.typ_p = p.top_n_sigma = p.temp = p.penalty_repeat;
    p.mirostat_eta = p.mirostat_tau = p.adaptive_target = p.adaptive_decay = p.penalty_repeat;
    const std::string text = common_sampling_params_print(p);
    EXPECT_EQ(text.size(), 1023u);
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix: the cut takes the end of the text and leaves its beginning intact.
    EXPECT_EQ(text.rfind("\trepeat_last_n = 64, repeat_penalty = 3", 0), 0u);
}
