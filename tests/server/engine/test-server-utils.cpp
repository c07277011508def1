// Server utilities: base64, identifiers, UTF-8 checks, PCM, timings, model descriptions, the
// program's path, token probabilities, JSON field selection and LoRA list checks.
#include "loader/tarn-adapter.h"
#include "params/common-params.h"
#include "base/server-common.h"
#include "server-stand-ins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Charset 0 and 1 write "+" and "/" for the values 62 and 63, charset 2 writes "-" and "_". The
// size is passed along with the pointer, so zero bytes inside the text are encoded too.
std::string encode(const std::string & s, int32_t charset) {
    return base64_encode((const uint8_t *) s.data(), s.size(), charset);
}

std::string lenient(const std::string & s) {
    const auto bytes = base64_decode(s);
    return std::string(bytes.begin(), bytes.end());
}

// Returns only what this call decoded, because the decoder appends to a string that starts empty
// here. A base64_error passes through to the caller. Charset 0 takes either alphabet, 1 the
// standard one and 2 the URL-safe one; trailing 1 tolerates characters after the padding.
std::string strict(const std::string & s, int32_t charset, int32_t trailing) {
    std::string out;
    base64_decode_strict(s.data(), s.size(), charset, trailing, out);
    return out;
}

// Keeps the order in which the object is iterated, so comparing the result with a list checks the
// order of the fields as well as their presence.
std::vector<std::string> keys(const common_json & j) {
    std::vector<std::string> out;
    for (const auto & item : j.items()) {
        out.push_back(item.key());
    }
    return out;
}

}   // namespace

TEST(ServerBase64, Rfc4648Vectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto & [plain, coded] : vectors) {
        EXPECT_EQ(encode(plain, 0), coded);
        EXPECT_EQ(encode(plain, 2), coded);   // no 62/63 values in these
        EXPECT_EQ(lenient(coded), plain) << coded;
        // No coded text here uses 62 or 63 or goes on after its padding, so all six combinations
        // must accept it and agree.
        for (int32_t charset : {0, 1, 2}) {
            for (int32_t trailing : {0, 1}) {
                EXPECT_EQ(strict(coded, charset, trailing), plain) << coded << " " << charset << " " << trailing;
            }
        }
    }
}

TEST(ServerBase64, PartCases) {
    EXPECT_EQ(encode("abc", 0), "YWJj");
    // The bits 11111011 11111111 split into 111110, 111111 and 1111 padded with 00, which are the
    // values 62, 63 and 60. The first two are where the alphabets differ; 60 is "8" in both.
    EXPECT_EQ(encode("\xFB\xFF", 2), "-_8=");
    EXPECT_EQ(encode("\xFB\xFF", 1), "+/8=");
    EXPECT_EQ(encode("\xFB\xFF", 0), "+/8=");

    // lenient: cut at the first bad character, a lone leftover character gives nothing
    EXPECT_EQ(lenient("YWJj!!!"), "abc");
    // Two characters carry 12 bits, enough for one byte even without padding. A single one carries
    // 6 bits, too few for a byte.
    EXPECT_EQ(lenient("YQ"), "a");
    EXPECT_EQ(lenient("Y"), "");
    EXPECT_EQ(lenient("+/8="), "\xFB\xFF");
    EXPECT_EQ(lenient("-_8="), "");   // the URL-safe characters end the input
    // The first "=" ends the input, so the second, well-formed group is dropped.
    EXPECT_EQ(lenient("YWJj=YWJj"), "abc");

    // strict
    EXPECT_EQ(strict("YQ==", 0, 0), "a");
    // Text after the padding is an error with trailing 0, while trailing 1 stops at the padding
    // and ignores the rest.
    EXPECT_THROW(strict("YQ=Y", 0, 0), base64_error);
    EXPECT_EQ(strict("YQ=Y", 0, 1), "a");
    EXPECT_THROW(strict("+-AA", 0, 0), base64_error);   // the two sets mixed
    EXPECT_THROW(strict("-+AA", 0, 1), base64_error);
    // Even the strict decoder does not demand padding; it only rejects wrong characters and, with
    // trailing 0, text after the padding.
    EXPECT_EQ(strict("YQ", 0, 0), "a");
    EXPECT_EQ(strict("-_8=", 0, 0), "\xFB\xFF");
    EXPECT_EQ(strict("+/8=", 1, 0), "\xFB\xFF");
    EXPECT_THROW(strict("-_8=", 1, 0), base64_error);
    EXPECT_THROW(strict("+/8=", 2, 0), base64_error);
    EXPECT_THROW(strict("YW Jj", 0, 0), base64_error);
    try {
        strict("Y!", 0, 0);
        ADD_FAILURE() << "no exception";
    } catch (const base64_error & e) {
        EXPECT_STREQ(e.what(), "invalid base64 character.");
    }
    // output is appended
    std::string out = "x";
    base64_decode_strict("YQ", 2, 0, 0, out);
    EXPECT_EQ(out, "xa");
    EXPECT_EQ(base64_chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(ServerBase64, RandomRoundTrip) {
    // The fixed seed makes every run test the same 200 inputs, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int iter = 0; iter < 200; ++iter) {
        // Lengths run from 0 to 96, which takes in the empty input and all three remainders modulo
        // 3, and so each form of padding.
        std::string bytes(rng() % 97, '\0');
        for (char & c : bytes) {
            c = (char) (rng() & 0xFF);
        }
        const std::string standard = encode(bytes, 1);
        const std::string url = encode(bytes, 2);
        // The integer division rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3
        // = 2 groups, or 8 characters.
        EXPECT_EQ(standard.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(lenient(standard), bytes);
        EXPECT_EQ(strict(standard, 0, 0), bytes);
        EXPECT_EQ(strict(standard, 1, 0), bytes);
        EXPECT_EQ(strict(url, 0, 0), bytes);
        EXPECT_EQ(strict(url, 2, 0), bytes);
        // the two texts differ only in the characters for 62 and 63
        std::string mapped = url;
        for (char & c : mapped) {
            c = c == '-' ? '+' : c == '_' ? '/' : c;
        }
        EXPECT_EQ(mapped, standard);
    }
}

TEST(ServerUtils, Identifiers) {
    const std::string set = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string s = random_string();
        ASSERT_EQ(s.size(), 32u);
        EXPECT_EQ(s.find_first_not_of(set), std::string::npos);
        seen.insert(s);
    }
    // A set drops duplicates, so a size of 20 proves that all 20 strings differ.
    EXPECT_EQ(seen.size(), 20u);
    // every thread draws its seeds from its own device: no two threads repeat each other
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    for (auto & out : made) {
        // Each thread appends only to its own vector, and the outer vector is not resized after
        // this point, so the captured references stay valid and no lock is needed.
        threads.emplace_back([&out] {
            for (int i = 0; i < 8; ++i) {
                out.push_back(random_string());
            }
        });
    }
    // All threads must be joined before their vectors are read below; reading earlier would be a
    // data race.
    for (auto & t : threads) {
        t.join();
    }
    for (const auto & out : made) {
        seen.insert(out.begin(), out.end());
    }
    EXPECT_EQ(seen.size(), 20u + 4u * 8u);
    const std::string id = make_chatcmpl_id();
    // rfind with position 0 can match only at the start, so this is a prefix test. The prefix has
    // 9 characters and a 32-character random part follows.
    EXPECT_EQ(id.rfind("chatcmpl-", 0), 0u);
    EXPECT_EQ(id.size(), 9u + 32u);
}

TEST(ServerUtils, Utf8) {
    // The last text is written as two literals because the escape \xA9 would otherwise swallow the
    // hex digits "a" and "b" that follow it.
    const struct {
        std::string text;
        // The length left after cutting an unfinished sequence off the end. It is not a validity
        // check: a lone \x80 keeps its 1 byte and still counts as invalid.
        size_t complete;
        bool valid;
    } cases[] = {
        {"", 0, true},
        {"ab\xE2\x82", 2, false},
        {"ab\xE2\x82\xAC", 5, true},
        {"ab\xC3", 2, false},
        {"\xC0\x80", 2, true},       // overlong forms are not rejected
        {"\xED\xA0\x80", 3, true},   // nor surrogates
        {"a\xF0\x9F\x98", 1, false},
        {"a\xF0\x9F\x98\x80", 5, true},
        {"\x80", 1, false},
        {"\xF8\x80\x80\x80", 4, false},
        {"\xC3\xA9"
         "ab",
         4, true},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(utf8_complete_prefix_len(c.text), c.complete) << c.text;
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    }
}

TEST(ServerUtils, Pcm16) {
    const float samples[] = {1.5f, -2.0f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 1e-5f};
    // Samples are clamped to -1..1, scaled by 32767 and rounded: 0.5 gives 16383.5 and so 16384,
    // and 1e-5 gives about 0.33 and so 0. The lower end is therefore -32767, not -32768, and NaN
    // comes out as the upper limit.
    const int16_t expected[] = {32767, -32767, 16384, -16384, 32767, 0, 0};
    const std::string pcm = float_to_pcm16(samples, 7);
    ASSERT_EQ(pcm.size(), 14u);
    for (size_t i = 0; i < 7; ++i) {
        // Rebuilds each sample from its low byte first. The casts to uint8_t stop a byte above
        // 0x7F from being sign-extended and overwriting the other half.
        const int16_t v = (int16_t) ((uint8_t) pcm[2 * i] | (uint16_t) ((uint8_t) pcm[2 * i + 1]) << 8);
        EXPECT_EQ(v, expected[i]) << i;
    }
    EXPECT_EQ(float_to_pcm16(samples, 0), "");
}

TEST(ServerUtils, Timings) {
    server_timings t;
    t.cache_n = 3;
    t.prompt_n = 10;
    // Times are in microseconds. The prompt took 51000 - 1000 = 50000, or 50 ms, which over 10
    // tokens is 5 ms each and 200 per second.
    t.t_start = 1000;
    t.t_prompt_last = 51000;   // 50 ms
    t.t_gen_last = 251000;     // 200 ms later
    // The rates count the steps between tokens, one fewer than the tokens: 200 ms over 10 steps is
    // 20 ms each, or 50 per second.
    t.predicted_n = 11;
    common_json j = server_timings_to_json(t);
    // The draft fields are absent here; they appear further down, once draft counts are set.
    EXPECT_EQ(keys(j), (std::vector<std::string>{"cache_n", "prompt_n", "prompt_ms", "prompt_per_token_ms",
                                                 "prompt_per_second", "predicted_n", "predicted_ms",
                                                 "predicted_per_token_ms", "predicted_per_second"}));
    EXPECT_EQ(j["cache_n"].get<uint64_t>(), 3u);
    EXPECT_DOUBLE_EQ(j["prompt_ms"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(j["prompt_per_token_ms"].get<double>(), 5.0);
    EXPECT_DOUBLE_EQ(j["prompt_per_second"].get<double>(), 200.0);
    EXPECT_DOUBLE_EQ(j["predicted_ms"].get<double>(), 200.0);
    EXPECT_DOUBLE_EQ(j["predicted_per_token_ms"].get<double>(), 20.0);
    EXPECT_DOUBLE_EQ(j["predicted_per_second"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(server_timings_gen_speed(t), 50.0);

    // the one-microsecond floor, and no rates for a single token
    t.t_gen_last = t.t_prompt_last;
    // One token leaves zero steps to divide by, so both rates must be reported as 0 while the
    // elapsed time of 0 is raised to 0.001 ms.
    t.predicted_n = 1;
    t.draft_n = 4;
    t.draft_n_accepted = 2;
    j = server_timings_to_json(t);
    EXPECT_DOUBLE_EQ(j["predicted_ms"].get<double>(), 0.001);
    EXPECT_EQ(j["predicted_per_token_ms"].get<double>(), 0.0);
    EXPECT_EQ(j["predicted_per_second"].get<double>(), 0.0);
    EXPECT_EQ(j["draft_n"].get<uint64_t>(), 4u);
    EXPECT_EQ(j["draft_n_accepted"].get<uint64_t>(), 2u);
    EXPECT_EQ(keys(j).back(), "draft_n_accepted");

    // nothing measured yet
    j = server_timings_to_json(server_timings{});
    for (const char * k : {"prompt_ms", "prompt_per_token_ms", "prompt_per_second", "predicted_ms",
                           "predicted_per_token_ms", "predicted_per_second"}) {
        // Unset marks give plain zeros, with no division by zero, and the 0.001 ms floor does not
        // apply to predicted_ms.
        EXPECT_EQ(j[k].get<double>(), 0.0) << k;
    }
}

TEST(ServerUtils, TimingMarks) {
    nabla_time_init();
    // Zero stands for a mark not yet set, so a start mark taken at clock value 0 would fail the
    // checks below.
    usleep(10);   // the clock counts from its initialisation
    server_timings t;
    server_timings_mark_prompt_start(t);
    EXPECT_GT(t.t_start, 0);
    server_timings_mark_prompt_end(t);
    // Equality is allowed because two marks can fall within the same microsecond.
    EXPECT_GE(t.t_prompt_last, t.t_start);
    server_timings_mark_token(t);
    EXPECT_GE(t.t_gen_last, t.t_prompt_last);
    // The death tests fix the order of calls: one prompt start, then prompt end, then tokens. Each
    // statement runs in a child process, so the abort does not end this test. The pattern is a
    // regular expression, hence the escaped parentheses.
    EXPECT_DEATH(server_timings_mark_prompt_start(t), "NABLA_ASSERT\\(t_start == 0\\) failed");
    EXPECT_DEATH(
        [] {
            server_timings u;
            server_timings_mark_prompt_end(u);
        }(),
        "NABLA_ASSERT\\(t_start > 0\\) failed");
    EXPECT_DEATH(
        [] {
            server_timings u;
            server_timings_mark_token(u);
        }(),
        "NABLA_ASSERT\\(t_prompt_last > 0\\) failed");
}

TEST(ServerUtils, ModelDescription) {
    // The flags stand for image, audio and video in that order; "text" is listed as an input
    // without a flag.
    const common_json info = server_model_info_json(true, false, true, {"text", "audio"});
    EXPECT_EQ(info.dump(), R"({"input_modalities":["text","image","video"],"output_modalities":["text","audio"]})");
    EXPECT_EQ(server_model_info_json(false, true, false, {}).dump(),
              R"({"input_modalities":["text","audio"],"output_modalities":[]})");

    using caps = std::vector<std::string>;
    // Type 17 follows the two flags. Type 12 lists text whether or not its flag is set, while type
    // 3 leaves it out even with the flag on. Type 0 with both flags off still yields text rather
    // than an empty list.
    const struct {
        int32_t type;
        bool text, audio;
        caps expected;
    } cases[] = {
        {17, false, true, {"audio"}},
        {12, false, true, {"text", "decisions", "audio"}},
        {12, true, false, {"text", "decisions"}},
        {3, true, false, {"decisions"}},
        {16, false, true, {"decisions", "audio"}},
        {0, false, false, {"text"}},
        {17, true, true, {"text", "audio"}},
        {17, true, false, {"text"}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(server_model_capabilities(c.type, c.text, c.audio), c.expected) << c.type;
    }
    EXPECT_EQ(server_model_capabilities_for(nullptr, true, false), caps{"text"});
}

TEST(ServerUtils, ExecutablePath) {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    // readlink returns -1 on failure, which would turn into a huge length below. It also writes no
    // terminating zero, so the string has to be built from the returned count.
    ASSERT_GT(n, 0);
    EXPECT_EQ(get_executable_path(), std::string(buf, (size_t) n));
    EXPECT_NE(get_executable_path().find("test-server-utils"), std::string::npos);
}

TEST(ServerUtils, TokenProbabilities) {
    const std::vector<float> logits = {1.0f, 3.0f, 2.0f, 0.0f, 2.5f};
    double sum = 0;
    for (float l : logits) {
        // Subtracting the largest logit, 3.0, keeps every exponent at or below zero and cancels
        // out in the division by the sum.
        sum += std::exp((double) l - 3.0);
    }
    auto ref = [&](float l) { return std::exp((double) l - 3.0) / sum; };

    // k sets only how many leading entries are sorted, and all five entries come back each time.
    // The values cover no sorting, a partial sort, a full one and a k beyond the number of logits.
    for (size_t k : {0, 2, 5, 9}) {
        const auto probs = get_token_probabilities(logits.data(), nullptr, logits.size(), k);
        ASSERT_EQ(probs.size(), logits.size());
        double total = 0;
        for (const auto & p : probs) {
            // Sorting moves the entries, so the expected value is looked up by id rather than by
            // position.
            EXPECT_NEAR(p.prob, ref(logits[p.id]), 1e-6) << k;
            EXPECT_EQ(p.logit, logits[p.id]);
            total += p.prob;
        }
        EXPECT_NEAR(total, 1.0, 1e-6);
        const std::vector<tarn_token> order = {1, 4, 2, 0, 3};
        for (size_t i = 0; i < std::min<size_t>(k, logits.size()); ++i) {
            EXPECT_EQ(probs[i].id, order[i]) << k;
        }
    }

    // ids from a candidate list (as a backend sampler leaves them in the output row)
    const float row[] = {0.5f, -1.0f, 4.0f};
    const tarn_token candidates[] = {70, 71, 72};
    const auto probs = get_token_probabilities(row, candidates, 3, 1);
    ASSERT_EQ(probs.size(), 3u);
    // The largest logit, 4.0, is at position 2, and the id is taken from the same position in the
    // candidate list.
    EXPECT_EQ(probs[0].id, 72);
    EXPECT_EQ(probs[0].logit, 4.0f);
    EXPECT_TRUE(get_token_probabilities(nullptr, nullptr, 0, 1).empty());
}

TEST(ServerUtils, JsonHelpers) {
    const common_json v = common_json::parse(R"({"a": {"b": 1, "c": [1, 2]}, "d": "x", "e": null})");
    // A path becomes one flat key, "a/b", and the output follows the order of the request. Missing
    // paths are skipped, as is "a/c/0", since array elements are not reached by index. A null that
    // is present is kept.
    const common_json sel = json_select_fields({"d", "a/b", "a/x", "a/c/0", "e", "a", "q/r"}, v);
    EXPECT_EQ(sel.dump(), R"({"d":"x","a/b":1,"e":null,"a":{"b":1,"c":[1,2]}})");
    EXPECT_TRUE(json_select_fields({}, v).is_object());

    EXPECT_TRUE(json_array_has_integer(common_json::parse("[\"a\", 3]")));
    // This is the largest unsigned 64-bit value; it is beyond the signed range and must still
    // count as an integer.
    EXPECT_TRUE(json_array_has_integer(common_json::parse("[18446744073709551615]")));
    EXPECT_FALSE(json_array_has_integer(common_json::parse("[1.5, \"x\"]")));
    EXPECT_FALSE(json_array_has_integer(common_json::parse("[]")));
    EXPECT_FALSE(json_array_has_integer(common_json::parse("3")));
}

TEST(ServerUtils, LoraLists) {
    // adapter records without a model or weights: the lists only read their invocation tokens
    tarn_adapter_lora plain_rec(nullptr), alora_rec(nullptr), other_rec(nullptr);
    // A non-empty list of invocation tokens is what makes a record count as an alora; the other
    // two records keep theirs empty.
    alora_rec.invocation_tokens = {5, 6, 7};
    auto * plain = &plain_rec;
    auto * alora = &alora_rec;
    auto * other = &other_rec;
    auto spec = [](tarn_adapter_lora * p, float scale) {
        common_lora_spec s;
        s.ptr = p;
        s.scale = scale;
        return s;
    };
    using list = std::vector<common_lora_spec>;
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // Only scales above zero are listed, so the entries at 0.0 and -1.0 drop out and the indices 0
    // and 3 remain.
    EXPECT_EQ(lora_active_indices({spec(plain, 0.5f), spec(alora, 0.0f), spec(other, -1.0f), spec(other, 2.0f)}),
              (std::vector<size_t>{0, 3}));
    EXPECT_FALSE(lora_only_alora_active({}));
    EXPECT_FALSE(lora_only_alora_active({spec(alora, 0.0f)}));
    EXPECT_TRUE(lora_only_alora_active({spec(alora, 1.0f), spec(plain, 0.0f)}));
    EXPECT_FALSE(lora_only_alora_active({spec(alora, 1.0f), spec(plain, nan)}));   // NaN counts as active
    // Here any scale other than zero counts as active, unlike in lora_active_indices, which leaves
    // negative scales out.
    EXPECT_TRUE(lora_only_alora_active({spec(alora, -1.0f)}));

    const list a = {spec(plain, 1.0f), spec(alora, 0.5f)};
    EXPECT_FALSE(lora_cache_incompatible(a, a));
    EXPECT_FALSE(
        lora_cache_incompatible({spec(plain, 0.0f), spec(alora, 0.0f)}, {spec(plain, 0.0f), spec(alora, 1.0f)}));
    // The plain adapters decide: switching one off makes the cache unusable, while the change of
    // an alora's scale in the case above does not.
    EXPECT_TRUE(
        lora_cache_incompatible({spec(plain, 1.0f), spec(alora, 0.0f)}, {spec(plain, 0.0f), spec(alora, 0.0f)}));
    // The scales are equal but the adapters are not, so the pointers are compared too.
    EXPECT_TRUE(lora_cache_incompatible({spec(plain, 1.0f)}, {spec(other, 1.0f)}));
    EXPECT_FALSE(lora_cache_incompatible({spec(alora, 1.0f)}, {spec(alora, 2.0f)}));
    EXPECT_TRUE(lora_cache_incompatible({}, {spec(plain, 1.0f)}));
    // Lists of different length are still compatible when the extra entry is an alora; an extra
    // active plain adapter, as in the line above, is not.
    EXPECT_FALSE(lora_cache_incompatible({}, {spec(alora, 1.0f)}));
}
