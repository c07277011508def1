// The grep_search tool: one file, or the listed files under a directory, searched line by line,
// each match printed with its path, optionally its number and its context lines, up to 100 matches.
#include "base/common.h"
#include "base/server-json-value.h"
#include "server-tools-builtin.h"
#include "server-tools-regex.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr size_t MATCH_LIMIT = 100;
const char * const regex_meta_chars = "\\^$.|?*+()[]{}";

struct grep_target {
    std::string read_path;
    std::string display_path;
};

struct line_ref {
    size_t begin;
    size_t length;
};

// Lines without their '\n' (a '\r' before it stays); a '\n' at the very end opens no line.
std::vector<line_ref> cut_lines(const std::string & text) {
    std::vector<line_ref> lines;
    size_t at = 0;
    while (at < text.size()) {
        const void * nl = memchr(text.data() + at, '\n', text.size() - at);
        const size_t end = nl == nullptr ? text.size() : (size_t) ((const char *) nl - text.data());
        lines.push_back({at, end - at});
        at = end + 1;
    }
    return lines;
}

std::string escape_literal(const std::string & text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        if (std::strchr(regex_meta_chars, c) != nullptr && c != 0) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}   // namespace

server_tool_grep_search::server_tool_grep_search() {
    name = "grep_search";
    display_name = "Grep search";
    uses_cwd = true;
}

common_json server_tool_grep_search::definition() {
    common_json props = common_json::object();
    props["path"] = server_tool_param("string", "File or directory to search in");
    props["pattern"] = server_tool_param("string", "Pattern to search for (regular expression unless literal is true)");
    props["include"] = server_tool_param("string", "Glob pattern to filter files (default: **)");
    props["exclude"] = server_tool_param("string", "Glob pattern to exclude files");
    props["return_line_numbers"] = server_tool_param("boolean", "If true, include line numbers in results");
    props["literal"] = server_tool_param(
        "boolean", "Treat pattern as a literal string instead of a regular expression (default: false)");
    props["ignore_case"] = server_tool_param("boolean", "Case-insensitive search (default: false)");
    props["context_lines"] =
        server_tool_param("integer", "Number of lines of context to show before and after each match (default: 0)");
    return server_tool_definition(
        name,
        "Search for a pattern in files under a path. Returns matching lines with file paths (and, unless searching a "
        "single file, paths relative to the given directory). Automatically skips files ignored by .gitignore (when "
        "the directory is inside a git repo) and common junk directories (.git, node_modules, build, dist, etc.) "
        "otherwise. include/exclude: a pattern with no '/' matches the basename at any depth; a pattern containing "
        "'/' matches the full relative path (auto-anchored with \"**/\" unless already anchored).",
        std::move(props), {"path", "pattern"});
}

common_json server_tool_grep_search::execute(common_json args, const server_tool_stream * stream,
                                             const std::function<bool()> & should_stop) {
    (void) stream;
    (void) should_stop;
    const std::string path = args.at("path").get<std::string>();
    const std::string pattern = args.at("pattern").get<std::string>();
    const std::string include = json_value_or_default(args, "include", "**");
    const std::string exclude = json_value_or_default(args, "exclude", "");
    const bool line_numbers = json_value_or_default(args, "return_line_numbers", false);
    const bool literal = json_value_or_default(args, "literal", false);
    const bool ignore_case = json_value_or_default(args, "ignore_case", false);
    const size_t context = (size_t) std::max(json_value_or_default(args, "context_lines", (int32_t) 0), (int32_t) 0);

    tools_regex regex(literal ? escape_literal(pattern) : pattern, ignore_case);
    if (!regex.error().empty()) {
        return server_tool_error("invalid regex: " + regex.error());
    }

    std::unique_ptr<tools_io> io = tools_io_for_call(args);
    const std::string resolved = io->resolve_path(path);
    std::vector<grep_target> targets;
    if (io->file_exists(resolved)) {
        targets.push_back({resolved, path});
    } else if (io->dir_exists(resolved)) {
        const tools_io_listing listing = io->list_files(resolved, 0, TOOLS_IO_LIST_FILES);
        if (!listing.error.empty()) {
            return server_tool_error(listing.error + ": " + path);
        }
        const std::string prefix = !resolved.empty() && resolved.back() == '/' ? resolved : resolved + "/";
        for (const tools_io_entry & e : listing.entries) {
            if (glob_path_match(include, e.path) && (exclude.empty() || !glob_path_match(exclude, e.path))) {
                targets.push_back({prefix + e.path, e.path});
            }
        }
    } else {
        return server_tool_error("path does not exist: " + path);
    }

    const bool numbered = line_numbers || context > 0;
    std::string text;
    size_t matches = 0;
    bool limit_reached = false;
    std::string content;
    for (const grep_target & t : targets) {
        content.clear();
        if (!io->read_all(t.read_path, content)) {
            continue;
        }
        const std::vector<line_ref> lines = cut_lines(content);
        for (size_t j = 0; j < lines.size(); ++j) {
            if (matches >= MATCH_LIMIT) {
                limit_reached = true;
                break;
            }
            const tools_regex::result r = regex.search(content.data() + lines[j].begin, lines[j].length);
            if (r == tools_regex::LIMIT) {
                return server_tool_error(
                    string_format("regex too complex: the match step limit was reached on line %zu of %s", j + 1,
                                  t.display_path.c_str()));
            }
            if (r == tools_regex::FAILED) {
                return server_tool_error(
                    string_format("regex match failed on line %zu of %s", j + 1, t.display_path.c_str()));
            }
            if (r != tools_regex::MATCH) {
                continue;
            }
            const size_t first = context == 0 ? j : j - std::min(j, context);
            const size_t last = context == 0 ? j : std::min(j + std::min(context, lines.size()), lines.size() - 1);
            for (size_t m = first; m <= last; ++m) {
                const char sep = m == j ? ':' : '-';
                text += t.display_path;
                text += sep;
                if (numbered) {
                    text += std::to_string(m + 1);
                    text += sep;
                }
                text.append(content, lines[m].begin, lines[m].length);
                text += '\n';
            }
            if (context > 0) {
                text += "--\n";
            }
            ++matches;
        }
        if (limit_reached) {
            break;
        }
    }
    text += "\n---\nTotal matches: " + std::to_string(matches) + "\n";
    if (limit_reached) {
        text +=
            string_format("[%zu matches limit reached. Narrow the path/pattern/include to see more.]\n", MATCH_LIMIT);
    }
    common_json out = common_json::object();
    out["plain_text_response"] = text;
    return out;
}
