// Tool file and process access inside a container or on an ssh host: each operation is one local
// child (the container program or the ssh client) running a fixed far-side script.
#include "server-tools-io.h"

#include <algorithm>
#include <climits>

namespace {

// Time allowed to a far-side file operation.
constexpr int FILE_OP_TIMEOUT_S = 15;
// The local watchdog gives the far side's own time-out this long to act first.
constexpr int FAR_SIDE_GRACE_S = 5;
// A far-side read longer than this fails rather than pass for the whole file.
constexpr uint64_t READ_CAP = 67108864;

bool succeeded(const tools_io_exec_result & r) { return r.exit_code == 0 && !r.timed_out; }

// Digits after leading white space, as wc prints them; no digits or an overflow is no number.
bool parse_size(const std::string & text, uint64_t & out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        const uint64_t d = (uint64_t) (text[i] - '0');
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    if (digits == 0) {
        return false;
    }
    out = v;
    return true;
}

}   // namespace

std::string shell_quote_argv(const std::vector<std::string> & argv) {
    std::string out;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += '\'';
        for (char c : argv[i]) {
            if (c == '\'') {
                out += "'\\''";
            } else {
                out += c;
            }
        }
        out += '\'';
    }
    return out;
}

std::vector<std::string> with_cwd(const std::vector<std::string> & argv, const std::string & cwd) {
    if (cwd.empty()) {
        return argv;
    }
    std::vector<std::string> out = {"sh", "-c", "cd \"$1\" || exit 127; shift; exec \"$@\"", "_", cwd};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<std::string> tools_io_container::build_argv(const std::vector<std::string> & argv, bool keep_stdin) {
    std::vector<std::string> out = {engine, "exec"};
    if (keep_stdin) {
        out.push_back("-i");
    }
    out.push_back(container_id);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<std::string> tools_io_ssh::build_argv(const std::vector<std::string> & argv, bool keep_stdin) {
    std::vector<std::string> out = {"ssh",
                                    "-o",
                                    "BatchMode=yes",
                                    "-o",
                                    "PasswordAuthentication=no",
                                    "-o",
                                    "KbdInteractiveAuthentication=no",
                                    "-o",
                                    "StrictHostKeyChecking=yes"};
    if (!keep_stdin) {
        out.push_back("-n");
    }
    out.push_back(target);
    // the remote side runs one command line through its shell
    out.push_back(shell_quote_argv(argv));
    return out;
}

tools_io_exec_result tools_io_isolate::run_script(const std::vector<std::string> & argv, uint64_t max_output,
                                                  bool merge_stderr) {
    return run_process(build_argv(argv, false), max_output, FILE_OP_TIMEOUT_S, {}, merge_stderr, "");
}

std::string tools_io_isolate::resolve_path(const std::string & path) {
    if (cwd.empty() || (!path.empty() && path[0] == '/')) {
        return path;
    }
    return cwd + "/" + path;
}

bool tools_io_isolate::dir_exists(const std::string & path) {
    return succeeded(run_script({"sh", "-c", "[ -d \"$1\" ]", "_", resolve_path(path)}, 4096, true));
}

bool tools_io_isolate::file_exists(const std::string & path) {
    return succeeded(run_script({"sh", "-c", "[ -f \"$1\" ]", "_", resolve_path(path)}, 4096, true));
}

bool tools_io_isolate::file_size(const std::string & path, uint64_t & size) {
    const tools_io_exec_result r = run_script({"sh", "-c", "wc -c < \"$1\"", "_", resolve_path(path)}, 64, true);
    uint64_t v = 0;
    if (!succeeded(r) || r.truncated || !parse_size(r.output, v)) {
        return false;
    }
    size = v;
    return true;
}

bool tools_io_isolate::read_all(const std::string & path, std::string & content) {
    tools_io_exec_result r = run_script({"cat", "--", resolve_path(path)}, READ_CAP, false);
    // a cut read would be written back whole by an editing caller
    if (!succeeded(r) || r.truncated) {
        return false;
    }
    content = std::move(r.output);
    return true;
}

// The far side writes a file beside the target and moves it over the target only once all bytes
// have arrived, so a write stopped halfway leaves the previous content. A directory is refused
// first: mv would move the file into it.
bool tools_io_isolate::write_all(const std::string & path, const std::string & content) {
    static const char * const script =
        "[ -d \"$1\" ] && exit 1; mkdir -p \"$(dirname \"$1\")\" || exit 1; t=\"$1.tarn-tmp.$$\"; "
        "if cat > \"$t\"; then "
        "if [ -e \"$1\" ]; then chmod --reference=\"$1\" \"$t\" 2>/dev/null; fi; "
        "mv -f \"$t\" \"$1\" && exit 0; fi; rm -f \"$t\"; exit 1";
    const tools_io_exec_result r = run_process(build_argv({"sh", "-c", script, "_", resolve_path(path)}, true), 4096,
                                               FILE_OP_TIMEOUT_S, {}, true, "", &content);
    return succeeded(r);
}

// The far side selects the lines and cuts them at the cap, so that only what the caller keeps
// crosses over; head and tail copy the bytes as they are and stop reading once done.
bool tools_io_isolate::read_lines(const std::string & path, int64_t first, int64_t last, uint64_t max_bytes,
                                  std::string & out) {
    const char * select = last == -1     ? "tail -n \"+$2\" < \"$1\" | head -c \"$4\""
                          : last < first ? "head -c 0 < \"$1\""
                                         : "head -n \"$3\" < \"$1\" | tail -n \"+$2\" | head -c \"$4\"";
    const std::string script = std::string("[ -f \"$1\" ] && [ -r \"$1\" ] || exit 1; ") + select;
    const uint64_t cap = max_bytes + 1;
    tools_io_exec_result r = run_script(
        {"sh", "-c", script, "_", resolve_path(path), std::to_string(first), std::to_string(last), std::to_string(cap)},
        cap + 1, false);
    if (!succeeded(r) || r.truncated) {
        return false;
    }
    out = std::move(r.output);
    return true;
}

tools_io_exec_result tools_io_isolate::run(const std::vector<std::string> & argv, uint64_t max_output, int timeout_s,
                                           const tools_io_chunk_fn & on_chunk, const tools_io_alive_fn & keep_going) {
    // "timeout 0s" would mean no limit at all on the far side
    const int far_s = std::max(timeout_s, 1);
    std::vector<std::string> far = {"timeout", std::to_string(far_s) + "s"};
    far.insert(far.end(), argv.begin(), argv.end());
    const int local_s =
        timeout_s <= 0 ? 0 : (timeout_s > INT_MAX - FAR_SIDE_GRACE_S ? INT_MAX : timeout_s + FAR_SIDE_GRACE_S);
    return run_process(build_argv(with_cwd(far, cwd), true), max_output, local_s, on_chunk, true, "", nullptr,
                       keep_going);
}
