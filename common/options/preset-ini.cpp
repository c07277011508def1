/*
 * Turns INI text into sorted section maps with a PEG grammar, and converts single values between
 * their file form and their option form. A file is read whole, parsed against a grammar built
 * once, and its syntax tree is walked to collect keys and values under the current section. The
 * remaining functions serve the preset code: they invert values given under negated names, mask
 * credentials and write a preset back as text.
 */
#include "preset-ini.h"

#include "arg.h"
#include "grammar/peg-parser.h"
#include "preset.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

common_peg_parser common_preset_ini_grammar(common_peg_parser_builder & b) {
    // Choices are tried in order, so "\r\n" must come before "\r"; otherwise one Windows line
    // break would count as two.
    const auto newline = b.rule("newline", b.choice({b.literal("\r\n"), b.literal("\n"), b.literal("\r")}));
    const auto ws = b.rule("ws", b.chars("[ \t]", 0, -1));
    const auto comment =
        b.rule("comment", b.seq({b.chars("[;#]", 1, 1), b.zero_or_more(b.seq({b.negate(newline), b.any()}))}));
    const auto eol = b.rule("eol", b.seq({ws, b.optional(comment), b.choice({newline, b.end()})}));
    const auto ident = b.rule("ident", b.seq({b.chars("[a-zA-Z_]", 1, 1), b.chars("[a-zA-Z0-9_.-]", 0, -1)}));
    // Marks where a value stops: optional blanks, then a comment sign, a line break or the end. "a
    // b  ; note" gives "a b", and "a#b" gives "a", since no blank is needed before the sign.
    const auto eol_start = b.rule("eol-start", b.seq({ws, b.choice({b.chars("[;#]", 1, 1), newline, b.end()})}));
    const auto value = b.rule("value", b.zero_or_more(b.seq({b.negate(eol_start), b.any()})));
    const auto header_line =
        b.rule("header-line",
               b.seq({b.literal("["), ws, b.tag("section-name", b.chars("[^]]", 1, -1)), ws, b.literal("]"), eol}));
    // No blanks are accepted before the key, so an indented key line matches none of the line
    // rules.
    const auto kv_line =
        b.rule("kv-line", b.seq({b.tag("key", ident), ws, b.literal("="), ws, b.tag("value", value), eol}));
    const auto comment_line = b.rule("comment-line", b.seq({ws, comment, b.choice({newline, b.end()})}));
    const auto blank_line = b.rule("blank-line", b.seq({ws, b.choice({newline, b.end()})}));
    const auto line = b.rule("line", b.choice({header_line, kv_line, comment_line, blank_line}));
    // Requiring the end of input makes one malformed line fail the whole text, where the
    // repetition alone would stop there and drop the rest.
    return b.rule("ini", b.seq({b.zero_or_more(line), b.end()}));
}

// Built once; read-only afterwards, so concurrent parses share it.
static const common_peg_arena & ini_arena() {
    static const common_peg_arena arena = common_peg_build(common_preset_ini_grammar);
    return arena;
}

bool common_preset_parse_ini_text(const std::string & text, common_preset_ini & out) {
    common_peg_parse_context ctx(text, {}, COMMON_PEG_PARSE_FLAG_INPUT_COMPLETE);
    const common_peg_parse_result result = ini_arena().parse(ctx, 0);
    if (!result.success()) {
        return false;
    }
    // Results are collected locally and moved out last, so a failed parse leaves the caller's map
    // as it was.
    common_preset_ini parsed;
    // Keys before the first header belong to "default": "a=1", "[m]", "b=2" gives default {a: 1}
    // and m {b: 2}.
    std::string section = "default";
    std::string key;
    ctx.ast.visit(result, [&](const common_peg_ast_node & node) {
        if (node.tag == "section-name") {
            section = std::string(node.text);
            parsed[section].clear();   // a repeated header keeps only its last keys
        } else if (node.tag == "key") {
            // The key is held until its value node arrives, so the walk has to visit nodes in text
            // order.
            key = std::string(node.text);
        } else if (node.tag == "value") {
            if (!key.empty() && !section.empty()) {
                parsed[section][key] = std::string(node.text);
            }
            key.clear();
        }
    });
    out = std::move(parsed);
    return true;
}

common_preset_ini common_preset_read_ini(const std::string & path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(path), ec)) {
        throw std::runtime_error("preset file does not exist: " + path);
    }
    // Binary mode hands line breaks to the grammar unchanged.
    std::ifstream file(path, std::ios::binary);
    // A directory opens as a stream on this platform but cannot be read.
    if (!file.good() || std::filesystem::is_directory(std::filesystem::path(path), ec)) {
        throw std::runtime_error("failed to open server preset file: " + path);
    }
    std::ostringstream text;
    text << file.rdbuf();
    common_preset_ini out;
    if (!common_preset_parse_ini_text(text.str(), out)) {
        throw std::runtime_error("failed to parse server config file: " + path);
    }
    return out;
}

static std::string without_leading_dashes(const std::string & name) {
    const size_t at = name.find_first_not_of('-');
    return at == std::string::npos ? std::string() : name.substr(at);
}

std::string common_preset_value_for_key(const common_option & option, const std::string & key,
                                        const std::string & value) {
    bool negated = false;
    for (const char * name : option.negated_names) {
        negated = negated || key == without_leading_dashes(name);
    }
    const std::vector<std::string> envs = option.env_names();
    // The second variable name is the negated form and exists for boolean rows only, hence the
    // size check.
    negated = negated || (envs.size() > 1 && key == envs[1]);
    if (!negated) {
        return value;
    }
    // For a negated name "no-x", "no-x = 1" is stored as "false" and "no-x = off" as "true", so
    // later code sees only the positive meaning.
    return common_option_value_is_on(value) ? "false" : "true";
}

// Logs, INI text and child command lines all rely on this list, so a new credential option must
// have an environment variable and be added here.
bool common_preset_option_is_secret(const common_option & option) {
    if (option.env == nullptr) {
        return false;
    }
    const std::string env = option.env;
    return env == "TARN_API_KEY" || env == "HF_TOKEN" || env == "TARN_ARG_CONNECT_CODE";
}

std::string common_preset_shown_value(const common_option & option, const std::string & value) {
    // The mask has a fixed length and so does not reveal how long the value is.
    return common_preset_option_is_secret(option) ? std::string("****") : value;
}

std::string common_preset_to_ini(const common_preset & preset) {
    std::string out = "[" + preset.name + "]\n";
    for (const auto & entry : preset.options) {
        const common_option & opt = entry.first;
        std::string value = common_preset_shown_value(opt, entry.second);
        string_replace_each(value, "\n", "\\\n");
        // Uses the last declared name, as to_args does, so an option in a preset needs at least
        // one name.
        out += without_leading_dashes(opt.names.back()) + " = " + value + "\n";
    }
    out += "\n";
    return out;
}
