// Preset INI text: the grammar's cases as one table, the file errors, values given under a
// negated key, and the writer's text.
#include "options/arg.h"
#include "options/preset-ini.h"
#include "options/preset.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/preset-ini-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    // Opening the stream empties an existing file of that name, which lets GrammarCases reuse a
    // single path. The stream closes at the end of its statement, so the text can be read as soon
    // as the path is returned.
    std::string write(const std::string & name, const std::string & text) const {
        const std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

struct ini_case {
    const char * label;
    std::string text;
    // When this is false the text must be refused, and expected is not looked at; those rows leave
    // it empty.
    bool ok;
    common_preset_ini expected;
};

}   // namespace

TEST(PresetIni, GrammarCases) {
    // Some rules the rows fix: keys before any header go to "default". A ";" or "#" starts a
    // comment even without a blank before it, so "a;b" is read as "a". A repeated header starts
    // its section afresh: the second [s] leaves b = 2 only, and a = 1 is gone. In "[ a b ]" the
    // leading blank is dropped but the trailing one stays, giving "a b ". Quotes are ordinary
    // characters.
    const std::vector<ini_case> cases = {
        {"empty file", "", true, {}},
        {"key before any header", "a = 1\n", true, {{"default", {{"a", "1"}}}}},
        {"comment after blank", "[s]\nkey = value ; note\n", true, {{"s", {{"key", "value"}}}}},
        {"semicolon without blank", "[s]\nkey = a;b\n", true, {{"s", {{"key", "a"}}}}},
        {"hash without blank", "[s]\ntags = a#b\n", true, {{"s", {{"tags", "a"}}}}},
        {"inner blanks kept", "[s]\nkey =   two words   \n", true, {{"s", {{"key", "two words"}}}}},
        {"empty value", "[s]\nkey =\n", true, {{"s", {{"key", ""}}}}},
        {"second equals in value", "[s]\na = b = c\n", true, {{"s", {{"a", "b = c"}}}}},
        {"quotes kept", "[s]\na = \"x y\"\n", true, {{"s", {{"a", "\"x y\""}}}}},
        {"repeated header", "[s]\na = 1\n[t]\n[s]\nb = 2\n", true, {{"s", {{"b", "2"}}}, {"t", {}}}},
        {"repeated key", "[s]\na = 1\na = 2\n", true, {{"s", {{"a", "2"}}}}},
        {"empty header", "[]\na = 1\n", false, {}},
        {"blank then trailing blank in name", "[ a b ]\nk = v\n", true, {{"a b ", {{"k", "v"}}}}},
        {"text after header", "[s] x\n", false, {}},
        {"line without equals", "[s]\njust text\n", false, {}},
        {"dashed key", "--ctx-size = 1\n", false, {}},
        {"key starting with digit", "1x = 2\n", false, {}},
        {"key characters", "[s]\n_a.b-c9 = 1\n", true, {{"s", {{"_a.b-c9", "1"}}}}},
        {"comments and blank lines", "; top\n  # indented\n \t \n[s]\nk = v # c\n", true, {{"s", {{"k", "v"}}}}},
        {"LF", "[s]\na = 1\nb = 2\n", true, {{"s", {{"a", "1"}, {"b", "2"}}}}},
        {"CRLF", "[s]\r\na = 1\r\nb = 2\r\n", true, {{"s", {{"a", "1"}, {"b", "2"}}}}},
        {"CR", "[s]\ra = 1\rb = 2\r", true, {{"s", {{"a", "1"}, {"b", "2"}}}}},
        {"last line without break", "[s]\na = 1", true, {{"s", {{"a", "1"}}}}},
        {"byte-order mark", "\xEF\xBB\xBF[s]\na = 1\n", false, {}},
        {"invalid UTF-8 in value", "[s]\na = x\xFFy\n", false, {}},
        {"sections sorted", "[b]\nz = 1\ny = 2\n[a]\n", true, {{"a", {}}, {"b", {{"y", "2"}, {"z", "1"}}}}},
    };
    const temp_dir dir;
    for (const auto & c : cases) {
        const std::string path = dir.write("case.ini", c.text);
        if (!c.ok) {
            try {
                common_preset_read_ini(path);
                ADD_FAILURE() << c.label << ": parsed";
            } catch (const std::runtime_error & e) {
                // Each refused text must give this one message, which names the file but neither
                // the line nor the reason.
                EXPECT_EQ(std::string(e.what()), "failed to parse server config file: " + path) << c.label;
            }
            continue;
        }
        // Declared outside the macro, because EXPECT_NO_THROW runs its statement in a block of its
        // own and the result is needed afterwards.
        common_preset_ini got;
        EXPECT_NO_THROW(got = common_preset_read_ini(path)) << c.label;
        EXPECT_EQ(got, c.expected) << c.label;
    }
}

TEST(PresetIni, FileErrors) {
    const temp_dir dir;
    const std::string missing = dir.path + "/none.ini";
    // The second path is the temporary folder itself: it passes the check for existence but cannot
    // be read as a file, so the other message appears.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {missing, "preset file does not exist: " + missing},
        {dir.path, "failed to open server preset file: " + dir.path},
    };
    for (const auto & c : cases) {
        try {
            common_preset_read_ini(c.first);
            ADD_FAILURE() << c.first;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), c.second);
        }
    }
}

TEST(PresetIni, NegatedKeys) {
    const common_preset_context ctx(COMMON_PROGRAM_SERVER);
    const common_option & opt = ctx.key_map.at("cache-prompt");
    // Each row holds the key, the value given and the value to store under the plain option. A
    // negated key turns the value round: "true" becomes "false" and "0" becomes "true". "On" is
    // not an on-word, so it counts as off and turns into "true" too. Under the plain key the text
    // passes through unchanged, so "yes" stays "yes" and is not made "true".
    const std::vector<std::array<std::string, 3>> cases = {
        {"no-cache-prompt", "true", "false"},
        {"no-cache-prompt", "0", "true"},
        {"no-cache-prompt", "On", "true"},   // on-words are case-sensitive
        {"TARN_ARG_NO_CACHE_PROMPT", "on", "false"},
        {"TARN_ARG_NO_CACHE_PROMPT", "off", "true"},
        {"cache-prompt", "yes", "yes"},
        {"TARN_ARG_CACHE_PROMPT", "0", "0"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(common_preset_value_for_key(opt, c[0], c[1]), c[2]) << c[0] << " = " << c[1];
    }
}

TEST(PresetIni, WriterText) {
    const common_preset_context ctx(COMMON_PROGRAM_SERVER);
    common_preset preset;
    preset.name = "m";
    preset.set_option(ctx, "TARN_ARG_CTX_SIZE", "4096");
    // The option was set by its variable but is written by its long name, and an empty line closes
    // the section.
    EXPECT_EQ(common_preset_to_ini(preset), "[m]\nctx-size = 4096\n\n");

    // option order, last name without dashes, line feeds escaped, credentials masked
    preset.set_option(ctx, "TARN_ARG_ALIAS", "a\nb");
    preset.set_option(ctx, "TARN_API_KEY", "sk-secret");
    preset.set_option(ctx, "HF_TOKEN", "hf_secret");
    preset.set_option(ctx, "TARN_ARG_CONNECT_CODE", "code-secret");
    const std::string text = common_preset_to_ini(preset);
    // In the file this is a backslash followed by a real line feed, not the letter n, so the value
    // runs over two lines.
    EXPECT_NE(text.find("alias = a\\\nb\n"), std::string::npos) << text;
    EXPECT_NE(text.find("api-key = ****\n"), std::string::npos) << text;
    EXPECT_NE(text.find("hf-token = ****\n"), std::string::npos) << text;
    // All three credentials contain the word "secret", so one search covers them, including the
    // connect code, which has no line checked above.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // by first names: "--api-key" < "-a" (alias) < "-c" (ctx-size)
    EXPECT_LT(text.find("api-key"), text.find("alias"));
    EXPECT_LT(text.find("alias"), text.find("ctx-size"));
}
