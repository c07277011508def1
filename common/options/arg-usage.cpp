// Usage screen, completion script, device listing and the value parsers shared by option rows.
#include "arg.h"

#include "nabla-backend-reg.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

// ---- usage ----

namespace {

// The groups hold pointers into the option table, so they are valid only while ctx.options is
// neither changed nor destroyed.
struct option_groups {
    std::vector<const common_option *> common, sampling, speculative, specific;
};

// Puts each row in exactly one group, keeping table order inside it. The sampling flag is tested
// first, so a row flagged both sampling and speculative counts as sampling, and the program only
// matters for rows with neither flag.
option_groups group_options(const common_options_context & ctx) {
    option_groups g;
    for (const auto & opt : ctx.options) {
        if (opt.is_sampling) {
            g.sampling.push_back(&opt);
        } else if (opt.is_speculative) {
            g.speculative.push_back(&opt);
        } else if (!opt.offered_to(ctx.program)) {
            // offered_to asks for the running program itself, so a row that entered the table only
            // because it is offered to the common program ends up here.
            g.common.push_back(&opt);
        } else {
            g.specific.push_back(&opt);
        }
    }
    return g;
}

// Names of up to 37 characters are padded to column 40, which leaves at least three blanks before
// the help. Help wraps at 70 characters, so a row normally ends by column 110. All widths count
// bytes.
const size_t usage_help_column = 40;
const size_t usage_names_max = 37;
const size_t usage_first_name_width = 7;
const size_t usage_help_width = 70;

}   // namespace

// Splits at the newlines first. A line that fits is kept as it is, with its indentation, and an
// empty line stays an empty entry. A longer line is rebuilt from its words, so its indentation and
// repeated blanks are lost.
std::vector<std::string> common_help_break_lines(const std::string & text, size_t width) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() <= width) {
            out.push_back(line);
            continue;
        }
        std::istringstream words(line);
        std::string word, current;
        while (words >> word) {
            // The 1 counts the joining blank: at width 10, "hello" and "world" need 11 and are
            // split. A word longer than the width is never cut; it gets a line of its own.
            if (!current.empty() && current.size() + 1 + word.size() > width) {
                out.push_back(current);
                current.clear();
            }
            if (!current.empty()) {
                current += ' ';
            }
            current += word;
        }
        if (!current.empty()) {
            out.push_back(current);
        }
    }
    return out;
}

// Builds the names column from plain and negated names, adds the value hints, then the wrapped
// help. A short first name is padded to 7 characters so that the second names line up: "-h" and
// "--help" give "-h, ", three more blanks and "--help".
std::string common_option::usage_entry() const {
    const std::vector<std::string> all = all_names();
    std::string text;
    for (size_t i = 0; i < all.size(); i++) {
        if (all.size() == 1) {
            text += all[i];
        } else if (i == 0) {
            std::string first = all[i] + ", ";
            if (first.size() < usage_first_name_width) {
                first.resize(usage_first_name_width, ' ');
            }
            text += first;
        } else {
            text += all[i];
            if (i + 1 < all.size()) {
                text += ", ";
            }
        }
    }
    if (value_hint) {
        text += std::string(" ") + value_hint;
    }
    if (value_hint_2) {
        text += std::string(" ") + value_hint_2;
    }
    // Because of this test the resize can only lengthen the text, never cut a name. A column of 38
    // characters or more keeps its own line and the help starts on the next one, at the same
    // indentation.
    if (text.size() <= usage_names_max) {
        text.resize(usage_help_column, ' ');
    } else {
        text += "\n" + std::string(usage_help_column, ' ');
    }
    const std::vector<std::string> lines = common_help_break_lines(help, usage_help_width);
    for (size_t i = 0; i < lines.size(); i++) {
        // The first help line follows the names column, which already ends at the help column;
        // only continuation lines need the indentation.
        if (i > 0) {
            text += std::string(usage_help_column, ' ');
        }
        text += lines[i] + "\n";
    }
    return text;
}

// Prints to standard output and skips empty groups. The flag follows the first heading really
// printed, not the first group, so no blank lines lead the output when the common group is empty.
void common_print_usage(const common_options_context & ctx) {
    const option_groups g = group_options(ctx);
    const std::pair<const char *, const std::vector<const common_option *> *> groups[] = {
        {"common params", &g.common},
        {"sampling params", &g.sampling},
        {"speculative params", &g.speculative},
        {"example-specific params", &g.specific},
    };
    bool first = true;
    for (const auto & group : groups) {
        if (group.second->empty()) {
            continue;
        }
        std::printf("%s----- %s -----\n\n", first ? "" : "\n\n", group.first);
        first = false;
        for (const common_option * opt : *group.second) {
            std::printf("%s", opt->usage_entry().c_str());
        }
    }
}

// ---- completion ----

// The programs of the family that share this table; the completion script covers all of them.
static const char * const completion_programs[] = {
    "tarn-server",
    "tarn-cli",
    "tarn-completion",
    "tarn-batched",
    "tarn-batched-bench",
    "tarn-bench",
    "tarn-cvector-generator",
    "tarn-debug",
    "tarn-diffusion-cli",
    "tarn-download",
    "tarn-embedding",
    "tarn-eval-callback",
    "tarn-export-lora",
    "tarn-finetune",
    "tarn-fit-params",
    "tarn-gen-docs",
    "tarn-imatrix",
    "tarn-lookahead",
    "tarn-lookup",
    "tarn-lookup-create",
    "tarn-lookup-merge",
    "tarn-lookup-stats",
    "tarn-mtmd-cli",
    "tarn-parallel",
    "tarn-passkey",
    "tarn-perplexity",
    "tarn-quantize",
    "tarn-results",
    "tarn-retrieval",
    "tarn-save-load-state",
    "tarn-simple",
    "tarn-simple-chat",
    "tarn-speculative",
    "tarn-speculative-simple",
    "tarn-tokenize",
    "tarn-tts",
    "tarn-nabf-split",
    "tarn-nabf-hash",
    "tarn-nabf-info",
    "tarn-run",
    "tarn-convert-lora",
    "tarn-idle",
    "tarn-vdot",
    "tarn-q8dot",
    "tarn-bench-matmul",
};
// Adding or removing a program stops the build until this number is changed as well.
static_assert(sizeof(completion_programs) / sizeof(completion_programs[0]) == 45, "45 programs");

// Writes a bash completion function to standard output, followed by one "complete" line for each
// program. The option words come from the table built for the running program, yet the function is
// registered for the whole family.
void common_print_completion(const common_options_context & ctx) {
    const option_groups g = group_options(ctx);
    std::printf("_tarn_completions() {\n");
    std::printf("    local cur prev opts\n");
    std::printf("    COMPREPLY=()\n");
    std::printf("    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n");
    std::printf("    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n\n");
    std::printf("    opts=\"");
    for (const auto * group : {&g.common, &g.sampling, &g.speculative, &g.specific}) {
        for (const common_option * opt : *group) {
            for (const char * name : opt->names) {
                std::printf("%s ", name);
            }
        }
    }
    std::printf("\"\n\n");
    std::printf("    case \"$prev\" in\n");
    const std::pair<const char *, const char *> file_kinds[] = {
        {"--model|-m", "*.nabf"},
        {"--grammar-file", "*.nbnf"},
        {"--chat-template-file", "*.jinja"},
    };
    for (const auto & kind : file_kinds) {
        std::printf("        %s)\n", kind.first);
        // The "!" inverts the compgen filter, so files that do not match the pattern are dropped.
        // The second compgen adds directories, without which the user could not descend into a
        // folder to reach a matching file.
        std::printf("            COMPREPLY=( $(compgen -f -X '!%s' -- \"$cur\") $(compgen -d -- \"$cur\") )\n",
                    kind.second);
        std::printf("            return 0\n");
        std::printf("            ;;\n");
    }
    // The catch-all has to come last, since a bash case runs the first pattern that matches.
    std::printf("        *)\n");
    std::printf("            COMPREPLY=( $(compgen -W \"${opts}\" -- \"$cur\") )\n");
    std::printf("            return 0\n");
    std::printf("            ;;\n");
    std::printf("    esac\n");
    std::printf("}\n\n");
    std::vector<std::string> programs(std::begin(completion_programs), std::end(completion_programs));
    std::sort(programs.begin(), programs.end());
    for (const auto & p : programs) {
        std::printf("complete -F _tarn_completions %s\n", p.c_str());
    }
}

// ---- devices and buffer types ----

void common_print_device_list() {
    // Backends are loaded before the devices are counted, so that devices these backends bring are
    // part of the listing.
    nabla_backend_load_all();
    std::vector<nabla_backend_dev_t> devices;
    for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
        nabla_backend_dev_t dev = nabla_backend_dev_get(i);
        // CPU devices are left out here because common_option_device_list refuses them as a value.
        if (nabla_backend_dev_type(dev) != NABLA_BACKEND_DEVICE_TYPE_CPU) {
            devices.push_back(dev);
        }
    }
    std::printf("Available devices:\n");
    if (devices.empty()) {
        std::printf("  (none)\n");
    }
    for (nabla_backend_dev_t dev : devices) {
        size_t free = 0, total = 0;
        nabla_backend_dev_memory(dev, &free, &total);
        // Bytes are divided by 1048576 as integers, so sizes are rounded down: 1572864 bytes print
        // as 1 MiB.
        std::printf("  %s: %s (%zu MiB, %zu MiB free)\n", nabla_backend_dev_name(dev),
                    nabla_backend_dev_description(dev), total / 1048576, free / 1048576);
    }
}

// Turns a comma-separated list of device names into handles followed by a null entry that marks
// the end. An empty text, an unknown name or a CPU device throws, so a returned list always has at
// least the null entry.
std::vector<nabla_backend_dev_t> common_option_device_list(const std::string & text) {
    if (text.empty()) {
        throw std::invalid_argument("no devices specified");
    }
    const std::vector<std::string> names = string_split_char(text, ',');
    std::vector<nabla_backend_dev_t> devices;
    // "none" is special only when it stands alone and gives a list holding just the null entry. In
    // a longer list it is looked up like a device name.
    if (names.size() == 1 && names[0] == "none") {
        devices.push_back(nullptr);
        return devices;
    }
    nabla_backend_load_all();
    for (const auto & name : names) {
        nabla_backend_dev_t dev = nabla_backend_dev_by_name(name.c_str());
        if (dev == nullptr || nabla_backend_dev_type(dev) == NABLA_BACKEND_DEVICE_TYPE_CPU) {
            throw std::invalid_argument(string_format("invalid device: %s", name.c_str()));
        }
        devices.push_back(dev);
    }
    devices.push_back(nullptr);
    return devices;
}

// Pattern texts referenced by override entries; a list node never moves, so its text stays put.
static const char * keep_pattern(std::list<std::string> & store, std::mutex & mutex, std::string pattern) {
    // The lock covers both the insertion and the read of back(); otherwise another thread could
    // insert in between and this caller would get the wrong text.
    std::lock_guard<std::mutex> lock(mutex);
    store.push_back(std::move(pattern));
    return store.back().c_str();
}

// Reads "pattern=buffer type" pieces separated by commas and appends them to out. Entries are
// added as they are read, so those before a bad piece are already in out when the exception
// leaves.
void common_option_buft_overrides(const std::string & text, std::vector<tarn_model_tensor_buft_override> & out) {
    // The override entries carry only a raw character pointer. Static storage keeps the texts
    // alive after this call, and nothing is removed from the list.
    static std::list<std::string> patterns;
    static std::mutex patterns_mutex;

    nabla_backend_load_all();
    std::map<std::string, nabla_backend_buffer_type_t> bufts;
    for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
        nabla_backend_buffer_type_t buft = nabla_backend_dev_buffer_type(nabla_backend_dev_get(i));
        if (buft != nullptr) {
            // Keyed by name, so devices that report the same buffer type name share one entry, and
            // the listing below comes out sorted.
            bufts[nabla_backend_buft_name(buft)] = buft;
        }
    }
    for (const auto & piece : string_split_char(text, ',')) {
        // The first "=" separates the two parts, so a pattern cannot contain "=" and, because of
        // the split before it, no comma either.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            throw std::invalid_argument("invalid value");
        }
        const std::string pattern = piece.substr(0, eq);
        const std::string name = piece.substr(eq + 1);
        auto it = bufts.find(name);
        if (it == bufts.end()) {
            std::printf("Available buffer types:\n");
            for (const auto & b : bufts) {
                std::printf("  %s\n", b.first.c_str());
            }
            throw std::invalid_argument("unknown buffer type");
        }
        out.push_back({keep_pattern(patterns, patterns_mutex, pattern), it->second});
    }
}

// Appends one CPU entry for each block from 0 to n - 1. With n = 2 the patterns are "blk\.0" and
// "blk\.1", each followed by the suffix; the doubled backslash in the source is a single one in
// the text. Zero or a negative n adds nothing.
void common_option_cpu_moe_overrides(int32_t n, const char * suffix,
                                     std::vector<tarn_model_tensor_buft_override> & out) {
    static std::list<std::string> patterns;
    static std::mutex patterns_mutex;
    for (int32_t i = 0; i < n; i++) {
        const char * p = keep_pattern(patterns, patterns_mutex, string_format("blk\\.%d%s", i, suffix));
        out.push_back({p, nabla_backend_cpu_buffer_type()});
    }
}

// ---- cache types, templates ----

static const nabla_type kv_cache_types[] = {
    NABLA_TYPE_F32,  NABLA_TYPE_F16,  NABLA_TYPE_BF16,   NABLA_TYPE_F8_E4M3, NABLA_TYPE_Q8_0,
    NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1, NABLA_TYPE_IQ4_NL, NABLA_TYPE_Q5_0,    NABLA_TYPE_Q5_1,
};

// Accepts only the types in the table above, by their exact library name.
// common_option_cache_type_names reads the same table, so the names it lists are the names
// accepted here.
nabla_type common_option_cache_type(const std::string & name) {
    for (nabla_type t : kv_cache_types) {
        if (name == nabla_type_name(t)) {
            return t;
        }
    }
    throw std::runtime_error("Unsupported cache type: " + name);
}

std::string common_option_cache_type_names() {
    std::vector<std::string> names;
    for (nabla_type t : kv_cache_types) {
        names.push_back(nabla_type_name(t));
    }
    return string_join_sep(names, ", ");
}

std::string common_option_template_names() {
    // The first call passes no buffer and only asks for the number of templates; the second fills
    // an array of that size. A negative result is raised to 0, as the cast to size_t would
    // otherwise request a huge vector.
    const int32_t n = tarn_chat_builtin_templates(nullptr, 0);
    std::vector<const char *> names((size_t) std::max(n, 0));
    tarn_chat_builtin_templates(names.data(), names.size());
    return string_join_sep(std::vector<std::string>(names.begin(), names.end()), ", ");
}

// ---- lists and files ----

std::vector<std::string> common_option_split_list(const std::string & text) {
    // Splits at commas with double quotes protecting a piece: a,"b,c" gives a and b,c. Empty
    // pieces are kept, so an empty text gives one empty entry and a trailing comma adds another.
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote stands for one quote character, so "x""y" gives
                // x"y. The extra step over the second quote keeps it from closing the piece.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    current += '"';
                    i++;
                } else {
                    quoted = false;
                }
            } else {
                current += c;
            }
        } else if (c == ',') {
            out.push_back(current);
            current.clear();
        } else if (c == '"' && current.empty()) {
            // A quote opens a protected piece only while the piece is still empty; in a"b it is an
            // ordinary character.
            quoted = true;
        } else {
            current += c;
        }
    }
    // The last piece has no comma behind it and is stored here, as is a piece whose closing quote
    // is absent.
    out.push_back(current);
    return out;
}

std::string common_option_read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error(string_format("error: failed to open file '%s'\n", path.c_str()));
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    // text mode of the original platform: CR LF pairs read as LF
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        // Only the CR is dropped; the LF is added by the next round. A CR without an LF directly
        // after it stays in the text.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

// An empty text gives an empty list and one trailing separator is ignored, but an empty piece in
// the middle, as in "1,,2", throws.
std::vector<int32_t> common_option_int_list(const std::string & text, char separator) {
    std::vector<int32_t> out;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, separator)) {
        std::istringstream num(piece);
        int32_t v = 0;
        // The extraction also fails for numbers outside the 32-bit range, so these are refused
        // along with pieces that do not start with a number.
        if (!(num >> v)) {
            throw std::invalid_argument("invalid value: \"" + piece + "\"");
        }
        out.push_back(v);
    }
    return out;
}

std::string common_option_breakers_text(const std::vector<std::string> & breakers) {
    if (breakers.empty()) {
        return "none";
    }
    std::string out;
    for (size_t i = 0; i < breakers.size(); i++) {
        if (i > 0) {
            out += ", ";
        }
        // A breaker that is just a newline is shown as backslash and n, so that the list stays on
        // one line of the help.
        out += "'" + (breakers[i] == "\n" ? std::string("\\n") : breakers[i]) + "'";
    }
    return out;
}
