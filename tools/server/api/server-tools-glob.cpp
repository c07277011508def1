// The file_glob_search tool and the path rule of both search tools' include and exclude globs.
#include "base/common.h"
#include "base/server-json-value.h"
#include "server-tools-builtin.h"

#include <algorithm>
#include <set>
#include <utility>

namespace {

constexpr int32_t MAX_RESULTS = 100;

// The pattern cut at each "**/" that stands for whole directories (at its start or after a "/"):
// runs[0] (**/ runs[1]) (**/ runs[2]) ...; every run but the last is empty or ends in "/".
std::vector<std::string> split_at_globstars(const std::string & pattern) {
    std::vector<std::string> runs(1);
    size_t i = 0;
    while (i < pattern.size()) {
        const bool at_boundary = i == 0 || pattern[i - 1] == '/';
        if (at_boundary && pattern.compare(i, 3, "**/") == 0) {
            runs.emplace_back();
            i += 3;
            continue;
        }
        runs.back() += pattern[i++];
    }
    return runs;
}

// Whether runs[k..] match path[start..]. Runs begin only at the path's start or just after a
// "/", so the states are few; failed ones are remembered, which keeps the search polynomial.
bool runs_match(const std::vector<std::string> & runs, size_t k, const std::string & path, size_t start,
                std::set<std::pair<size_t, size_t>> & failed) {
    if (k + 1 == runs.size()) {
        return glob_match(runs[k], path.substr(start));
    }
    if (failed.count({k, start}) > 0) {
        return false;
    }
    const std::string & run = runs[k];
    for (size_t end = start; end <= path.size(); ++end) {
        // the run is empty or ends in "/": it ends where a component begins
        if (run.empty() ? end != start : (end == start || path[end - 1] != '/')) {
            continue;
        }
        if (!glob_match(run, path.substr(start, end - start))) {
            continue;
        }
        // the "**/" after it: nothing, or any run of whole components
        for (size_t next = end; next <= path.size(); ++next) {
            if ((next == end || path[next - 1] == '/') && runs_match(runs, k + 1, path, next, failed)) {
                return true;
            }
        }
    }
    failed.insert({k, start});
    return false;
}

}   // namespace

bool glob_path_match(const std::string & pattern, const std::string & path) {
    if (pattern.find('/') == std::string::npos) {
        const size_t slash = path.rfind('/');
        return glob_match(pattern, slash == std::string::npos ? path : path.substr(slash + 1));
    }
    std::string anchored;
    if (pattern[0] == '/') {
        anchored = pattern.substr(1);
    } else if (pattern.compare(0, 3, "**/") == 0) {
        anchored = pattern;
    } else {
        anchored = "**/" + pattern;
    }
    const std::vector<std::string> runs = split_at_globstars(anchored);
    std::set<std::pair<size_t, size_t>> failed;
    return runs_match(runs, 0, path, 0, failed);
}

server_tool_file_glob_search::server_tool_file_glob_search() {
    name = "file_glob_search";
    display_name = "File search";
    uses_cwd = true;
}

common_json server_tool_file_glob_search::definition() {
    common_json props = common_json::object();
    props["path"] = server_tool_param("string", "Base directory to search in");
    props["include"] = server_tool_param(
        "string", "Glob pattern for files to include (e.g. \"*.cpp\" or \"src/**/*.cpp\"). Default: **");
    props["exclude"] = server_tool_param("string", "Glob pattern for files to exclude");
    props["type"] = server_tool_param("string", "Entry type to return: \"file\" (default), \"dir\" or \"all\"");
    props["max_depth"] = server_tool_param(
        "integer", "Maximum depth to descend into subdirectories (default: 0 = unlimited; 1 = direct children only)");
    props["limit"] =
        server_tool_param("integer", string_format("Maximum number of results to return, capped at %d (default %d)",
                                                   MAX_RESULTS, MAX_RESULTS));
    return server_tool_definition(
        name,
        "Recursively search for files matching a glob pattern under a directory. Automatically skips files ignored "
        "by .gitignore (when the directory is inside a git repo) and common junk directories (.git, node_modules, "
        "build, dist, etc.) otherwise. A pattern with no '/' (e.g. \"*.cpp\") matches the file's basename at any "
        "depth. A pattern containing '/' matches the full relative path; unless already anchored with \"**/\" or a "
        "leading '/', it is automatically prefixed with \"**/\". Use type=\"dir\" or \"all\" to also list "
        "directories; directory entries are suffixed with '/' in the output. Note: directory listings do not apply "
        ".gitignore filtering.",
        std::move(props), {"path"});
}

common_json server_tool_file_glob_search::execute(common_json args, const server_tool_stream * stream,
                                                  const std::function<bool()> & should_stop) {
    (void) stream;
    (void) should_stop;
    std::unique_ptr<tools_io> io = tools_io_for_call(args);
    const std::string path = args.at("path").get<std::string>();
    const std::string base = io->resolve_path(path);
    const std::string include = json_value_or_default(args, "include", "**");
    const std::string exclude = json_value_or_default(args, "exclude", "");
    const std::string type = json_value_or_default(args, "type", "file");
    const int32_t max_depth = json_value_or_default(args, "max_depth", (int32_t) 0);
    int32_t limit = json_value_or_default(args, "limit", (int32_t) MAX_RESULTS);

    if (limit < 1) {
        return server_tool_error(string_format("invalid limit: %d (expected 1 or more)", limit));
    }
    limit = std::min(limit, MAX_RESULTS);
    int kind = TOOLS_IO_LIST_FILES;
    if (type == "dir") {
        kind = TOOLS_IO_LIST_DIRS;
    } else if (type == "all") {
        kind = TOOLS_IO_LIST_ALL;
    } else if (type != "file") {
        return server_tool_error("invalid type: " + type + " (expected \"file\", \"dir\" or \"all\")");
    }

    const tools_io_listing listing = io->list_files(base, std::max(max_depth, (int32_t) 0), kind);
    if (!listing.error.empty()) {
        return server_tool_error(listing.error + ": " + path);
    }
    std::vector<const tools_io_entry *> matches;
    for (const tools_io_entry & e : listing.entries) {
        if (glob_path_match(include, e.path) && (exclude.empty() || !glob_path_match(exclude, e.path))) {
            matches.push_back(&e);
        }
    }
    const size_t total = matches.size();
    const size_t shown = std::min(total, (size_t) limit);

    std::string text;
    common_json entries = common_json::array();
    for (size_t i = 0; i < shown; ++i) {
        const tools_io_entry & e = *matches[i];
        text += e.path + (e.is_dir ? "/" : "") + "\n";
        common_json entry = common_json::object();
        entry["path"] = e.path;
        entry["type"] = e.is_dir ? "dir" : "file";
        entries.push_back(std::move(entry));
    }
    text += "\n---\nTotal matches: " + std::to_string(total) + "\n";
    if (shown < total) {
        text += string_format(
            "[%zu results limit reached (%zu total matches). Refine the glob pattern to narrow the search.]\n", shown,
            total);
    }
    if (listing.truncated) {
        text += "[results truncated: time budget or unreadable directory]\n";
    }
    common_json out = common_json::object();
    out["plain_text_response"] = text;
    out["entries"] = std::move(entries);
    out["base"] = base;
    return out;
}
