// Split-file names and the names of the built-in chat formats.
#include "vocab/tarn-chat.h"
#include "tarn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// Checks exact results for split-file names and for the table of chat format names. The split-name
// tests form a name from prefix, index and count, then take the prefix back out of it. The chat
// tests look names up in the map and list them through a caller's array. Both expect 54 names, so
// adding a format means changing both tests.
TEST(SplitNames, FormingNames) {
    struct {
        const char * prefix;
        int no, count;
        size_t maxlen;
        int expected;
        const char * text;   // null: not checked
    } cases[] = {
        {"m", 0, 3, 64, 21, "m-00001-of-00003.nabf"},
        {"m", 0, 3, 22, 21, "m-00001-of-00003.nabf"},
        {"m", 0, 3, 21, 0, nullptr},   // cut short
        {"m", 0, 3, 0, 0, nullptr},
        {"/a/b/model", 99998, 99999, 64, 30, "/a/b/model-99999-of-99999.nabf"},
        {"", 4, 5, 64, 20, "-00005-of-00005.nabf"},
        {"x", 123455, 123456, 64, 23, "x-123456-of-123456.nabf"},
    };
    for (const auto & c : cases) {
        std::vector<char> buf(64, '#');
        // The index counts from zero but the name from one, so 0 of 3 gives 00001. The result
        // excludes the terminator: 1 for "m" plus 20 for the postfix is 21, which fits in 22 bytes
        // but not in 21.
        EXPECT_EQ(tarn_split_path(c.maxlen ? buf.data() : nullptr, c.maxlen, c.prefix, c.no, c.count), c.expected)
            << c.prefix << " " << c.maxlen;
        if (c.text != nullptr) {
            EXPECT_STREQ(buf.data(), c.text);
        }
    }
}

TEST(SplitNames, TakingThePrefixBack) {
    struct {
        const char * path;
        int no, count;
        size_t maxlen;
        int expected;
        const char * prefix;   // what the buffer holds afterwards; null: untouched
    } cases[] = {
        {"m-00001-of-00003.nabf", 0, 3, 64, 1, "m"},
        {"m-00001-of-00003.nabf", 1, 3, 64, 0, nullptr},
        {"m-00001-of-00003.nabf", 0, 4, 64, 0, nullptr},
        {"-00001-of-00003.nabf", 0, 3, 64, 0, nullptr},   // a bare postfix is no split path
        {"dir/model-00002-of-00002.nabf", 1, 2, 64, 9, "dir/model"},
        {"dir/model-00002-of-00002.nabf", 1, 2, 4, 9, "dir"},   // cut, the full length is returned
        {"model-00002-of-00002.nabf.part", 1, 2, 64, 0, nullptr},
        {"model.nabf", 0, 1, 64, 0, nullptr},
    };
    for (const auto & c : cases) {
        char buf[64];
        memset(buf, '#', sizeof(buf));
        buf[63] = 0;
        // A match returns the length of the whole prefix, not of the part copied: with 4 bytes,
        // "dir/model" is stored as "dir" and a terminator, yet 9 comes back.
        EXPECT_EQ(tarn_split_prefix(buf, c.maxlen, c.path, c.no, c.count), c.expected) << c.path;
        if (c.prefix != nullptr) {
            EXPECT_STREQ(buf, c.prefix) << c.path;
        } else {
            EXPECT_EQ(buf[0], '#') << c.path;
        }
    }
    // The two functions are inverse to each other.
    char path[128];
    char prefix[128];
    // ASSERT, because the next call reads the path this one fills in.
    ASSERT_GT(tarn_split_path(path, sizeof(path), "some/dir/name", 6, 12), 0);
    EXPECT_EQ(tarn_split_prefix(prefix, sizeof(prefix), path, 6, 12), 13);
    EXPECT_STREQ(prefix, "some/dir/name");
}

TEST(ChatTemplateNames, LookupsByName) {
    // Values run from 0 to 54, and 45 is kept for the unnamed format, which leaves 54 that can
    // have a name.
    EXPECT_EQ(tarn_chat_templates.size(), 54u);
    struct {
        const char * name;
        int value;   // -1: a miss
    } cases[] = {
        {"chatml", 0},
        {"Chatml", -1},
        {" chatml", -1},
        {"chatml\n", -1},
        {"granite-4.0", 35},
        {"granite", 34},
        {"granite-4.1", 36},
        {"tarn2-sys-strip", 4},
        {"mistral-v7-tekken", 9},
        {"smolvlm", 44},
        {"hunyuan-moe", 46},
        {"solar-open", 54},
        {"", -1},
        {"zephyr", 13},
        {"bailing-think", 41},
    };
    for (const auto & c : cases) {
        if (c.value < 0) {
            // Keys match byte for byte: a capital letter, a leading space or a trailing newline is
            // a miss.
            EXPECT_THROW(tarn_chat_templates.at(c.name), std::out_of_range) << c.name;
        } else {
            EXPECT_EQ((int) tarn_chat_templates.at(c.name), c.value) << c.name;
        }
    }
    for (const auto & e : tarn_chat_templates) {
        EXPECT_NE(e.second, LLM_CHAT_TEMPLATE_UNNAMED) << e.first;
        EXPECT_NE(e.second, LLM_CHAT_TEMPLATE_UNKNOWN) << e.first;
    }
    EXPECT_EQ((int) LLM_CHAT_TEMPLATE_UNNAMED, 45);
    EXPECT_EQ((int) LLM_CHAT_TEMPLATE_UNKNOWN, 55);
}

TEST(ChatTemplateNames, Listing) {
    struct {
        size_t len;
        std::vector<std::string> first;
    } cases[] = {
        {0, {}},
        {3, {"bailing", "bailing-think", "bailing2"}},
        {1, {"bailing"}},
    };
    for (const auto & c : cases) {
        std::vector<const char *> out(c.len + 1, nullptr);
        // The total comes back whatever the length, so a null array of length 0 can be used to ask
        // for the size.
        EXPECT_EQ(tarn_chat_builtin_templates(c.len ? out.data() : nullptr, c.len), 54);
        for (size_t i = 0; i < c.len; i++) {
            EXPECT_EQ(out[i], c.first[i]);
        }
        EXPECT_EQ(out[c.len], nullptr) << "nothing written past the array";
    }
    std::vector<const char *> all(60, nullptr);
    EXPECT_EQ(tarn_chat_builtin_templates(all.data(), all.size()), 54);
    EXPECT_STREQ(all[53], "zephyr");
    EXPECT_EQ(all[54], nullptr);
    for (size_t i = 1; i < 54; i++) {
        // Strictly less also rules out duplicates. By bytes '-' (45) comes before '2' (50), which
        // puts "bailing-think" ahead of "bailing2".
        EXPECT_LT(strcmp(all[i - 1], all[i]), 0) << "byte order";
    }
}
