// Directory listings for the search tools: what git tracks and does not ignore when files are
// asked for, else a walk that never enters the usual junk directories, within a time budget.
#include "server-tools-io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint64_t LISTING_CAP = 8388608;
constexpr int LISTING_TIMEOUT_S = 15;
const char * const NOT_A_DIRECTORY = "path does not exist or is not a directory";

// Directories that hold tools' output, caches or other repositories' data, never sources.
const char * const JUNK_DIRS[] = {".git", ".svn",  ".hg",    "node_modules", "__pycache__", ".venv",  "venv",
                                  "dist", "build", "target", ".cache",       ".idea",       ".vscode"};

bool is_junk_dir(const std::string & name) {
    std::string lower(name);
    for (char & c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = (char) (c - 'A' + 'a');
        }
    }
    for (const char * j : JUNK_DIRS) {
        if (lower == j) {
            return true;
        }
    }
    return false;
}

int path_depth(const std::string & rel) {
    int depth = 1;
    for (char c : rel) {
        depth += c == '/';
    }
    return depth;
}

// Lines of a listing command's standard output. Output cut at the cap loses its marker and its cut
// last line, and marks the listing truncated.
std::vector<std::string> listing_lines(const tools_io_exec_result & r, bool strip_dot_slash, tools_io_listing & out) {
    if (!r.truncated) {
        return split_listing_lines(r.output, strip_dot_slash);
    }
    out.truncated = true;
    std::string text = r.output.substr(0, r.output.size() - std::string(TOOLS_IO_TRUNCATION_MARKER).size());
    const size_t last_nl = text.rfind('\n');
    text.resize(last_nl == std::string::npos ? 0 : last_nl + 1);
    return split_listing_lines(text, strip_dot_slash);
}

// One find over the far-side directory "$1", junk directories pruned.
void find_entries(tools_io_isolate & io, const std::string & dir, int max_depth, bool dirs, tools_io_listing & out) {
    std::string script = "cd \"$1\" && find . -mindepth 1";
    if (max_depth > 0) {
        script += " -maxdepth " + std::to_string(max_depth);
    }
    script += " \\( ";
    bool first = true;
    for (const char * j : JUNK_DIRS) {
        script += first ? "" : " -o ";
        script += std::string("-name ") + j;
        first = false;
    }
    script += " \\) -prune";
    script += dirs ? " -print -o -type d -print" : " -o -type f -print";
    // standard output only: messages of find or the shell are no entries
    const tools_io_exec_result r = io.run_script({"sh", "-c", script, "_", dir}, LISTING_CAP, false);
    if (r.timed_out) {
        out.truncated = true;
    }
    if (r.exit_code == -1 && !r.timed_out) {
        out.truncated = true;   // nothing ran: the output is the spawn failure's text
        return;
    }
    for (std::string & line : listing_lines(r, true, out)) {
        out.entries.push_back({std::move(line), dirs});
    }
}

struct walk_item {
    int depth;
    std::string rel;
    std::string full;
};

}   // namespace

std::vector<std::string> split_listing_lines(const std::string & output, bool strip_dot_slash) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        if (strip_dot_slash && line.size() > 1 && line[0] == '.' && line[1] == '/') {
            line.erase(0, 2);
            if (line.empty()) {
                continue;
            }
        }
        for (char & c : line) {
            if (c == '\\') {
                c = '/';
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

void walk_directory(const std::string & dir, int max_depth, int kind, clock_type::time_point deadline,
                    const tools_io_clock_fn & now, tools_io_listing & out) {
    const bool want_dirs = kind == TOOLS_IO_LIST_DIRS || kind == TOOLS_IO_LIST_ALL;
    const bool want_files = kind == TOOLS_IO_LIST_FILES || kind == TOOLS_IO_LIST_ALL;
    std::vector<walk_item> stack;
    stack.push_back({0, "", dir});
    while (!stack.empty()) {
        if (now() >= deadline) {
            out.truncated = true;
            return;
        }
        const walk_item item = std::move(stack.back());
        stack.pop_back();
        DIR * d = opendir(item.full.c_str());
        if (!d) {
            // a directory closed to this user counts as empty
            if (errno != EACCES && errno != EPERM) {
                out.truncated = true;
            }
            continue;
        }
        const int dfd = dirfd(d);
        const std::string prefix = item.full.empty() || item.full.back() == '/' ? item.full : item.full + "/";
        while (true) {
            if (now() >= deadline) {
                out.truncated = true;
                closedir(d);
                return;
            }
            errno = 0;
            const dirent * e = readdir(d);
            if (!e) {
                if (errno != 0) {
                    out.truncated = true;
                }
                break;
            }
            const char * name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) {
                continue;
            }
            // The entry's own type usually comes with it; a link or an unknown type is looked up,
            // and a link is taken for what it points to.
            bool is_link = e->d_type == DT_LNK;
            bool is_dir = e->d_type == DT_DIR;
            bool is_file = e->d_type == DT_REG;
            if (e->d_type == DT_UNKNOWN || is_link) {
                struct stat st;
                if (e->d_type == DT_UNKNOWN) {
                    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                        continue;
                    }
                    is_link = S_ISLNK(st.st_mode);
                }
                if (fstatat(dfd, name, &st, 0) != 0) {
                    continue;
                }
                is_dir = S_ISDIR(st.st_mode);
                is_file = S_ISREG(st.st_mode);
            }
            if (is_dir) {
                std::string rel = item.depth == 0 ? std::string(name) : item.rel + "/" + name;
                const bool descend = !is_link && !is_junk_dir(name) && !(max_depth > 0 && item.depth + 1 >= max_depth);
                if (descend) {
                    stack.push_back({item.depth + 1, rel, prefix + name});
                }
                if (want_dirs) {
                    out.entries.push_back({std::move(rel), true});
                }
            } else if (is_file && want_files) {
                out.entries.push_back({item.depth == 0 ? std::string(name) : item.rel + "/" + name, false});
            }
        }
        closedir(d);
    }
}

tools_io_listing tools_io_basic::list_files(const std::string & path, int max_depth, int kind) {
    tools_io_listing out;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out.error = NOT_A_DIRECTORY;
        return out;
    }
    const auto start = clock_type::now();
    if (kind == TOOLS_IO_LIST_FILES) {
        // git -C names the directory, so no working directory is needed (a missing cwd must not
        // turn a repository into a walk); standard output only, so messages are no entries
        const tools_io_exec_result r =
            run_process({"git", "-C", path, "ls-files", "--cached", "--others", "--exclude-standard"}, LISTING_CAP,
                        LISTING_TIMEOUT_S, {}, false, "");
        if (r.exit_code == 0 && !r.timed_out) {
            const std::string prefix = path.back() == '/' ? path : path + "/";
            for (std::string & line : listing_lines(r, false, out)) {
                if (max_depth > 0 && path_depth(line) > max_depth) {
                    continue;
                }
                // tracked files deleted from disk, and lines that are no file names, drop out
                if (file_exists(prefix + line)) {
                    out.entries.push_back({std::move(line), false});
                }
            }
            return out;
        }
    }
    walk_directory(path, max_depth, kind, start + std::chrono::seconds(LISTING_TIMEOUT_S), clock_type::now, out);
    return out;
}

tools_io_listing tools_io_isolate::list_files(const std::string & path, int max_depth, int kind) {
    tools_io_listing out;
    const std::string dir = resolve_path(path);
    if (!dir_exists(dir)) {
        out.error = NOT_A_DIRECTORY;
        return out;
    }
    if (kind == TOOLS_IO_LIST_FILES) {
        const tools_io_exec_result r =
            run_script({"sh", "-c", "cd \"$1\" && git ls-files --cached --others --exclude-standard", "_", dir},
                       LISTING_CAP, false);
        if (r.exit_code == 0 && !r.timed_out) {
            for (std::string & line : listing_lines(r, false, out)) {
                if (max_depth <= 0 || path_depth(line) <= max_depth) {
                    out.entries.push_back({std::move(line), false});
                }
            }
            return out;
        }
    }
    if (kind == TOOLS_IO_LIST_DIRS || kind == TOOLS_IO_LIST_ALL) {
        find_entries(*this, dir, max_depth, true, out);
        if (kind == TOOLS_IO_LIST_DIRS) {
            return out;
        }
    }
    find_entries(*this, dir, max_depth, false, out);
    return out;
}
