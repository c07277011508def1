// The exec_shell_command and get_info tools. The host is POSIX like the far side of a container or
// ssh runtime, so both run the same programs everywhere: "sh -c" and "uname -a".
#include "base/common.h"
#include "base/server-json-value.h"
#include "server-tools-builtin.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int DEFAULT_TIMEOUT_S = 10;
constexpr int MAX_TIMEOUT_S = 60;
constexpr uint64_t MAX_OUTPUT = 16384;
constexpr uint64_t PROBE_OUTPUT = 4096;
constexpr int PROBE_TIMEOUT_S = 5;

std::string exit_line(const tools_io_exec_result & r) {
    std::string line = string_format("\n[exit code: %d]", r.exit_code);
    if (r.timed_out) {
        line += " [exit due to timed out]";
    }
    return line;
}

// The trimmed output of a probe, "unknown" when it failed.
std::string probe(tools_io & io, const std::vector<std::string> & argv) {
    const tools_io_exec_result r = io.run(argv, PROBE_OUTPUT, PROBE_TIMEOUT_S, {});
    if (r.exit_code != 0 || r.timed_out) {
        return "unknown";
    }
    return string_trim_space(r.output);
}

std::string current_directory() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE || buf.size() > (1u << 20)) {
            return "unknown";
        }
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

}   // namespace

server_tool_exec_shell_command::server_tool_exec_shell_command() {
    name = "exec_shell_command";
    display_name = "Execute shell command";
    write = true;
    supports_stream = true;
    uses_cwd = true;
}

common_json server_tool_exec_shell_command::definition() {
    common_json props = common_json::object();
    props["command"] = server_tool_param("string", "Shell command to execute");
    props["timeout"] =
        server_tool_param("integer", string_format("Timeout in seconds (default 10, max %d)", MAX_TIMEOUT_S));
    props["max_output_size"] =
        server_tool_param("integer", string_format("Maximum output size in bytes (default %zu)", (size_t) MAX_OUTPUT));
    return server_tool_definition(name, "Execute a shell command and return its output (stdout and stderr combined).",
                                  std::move(props), {"command"});
}

common_json server_tool_exec_shell_command::execute(common_json args, const server_tool_stream * stream,
                                                    const std::function<bool()> & should_stop) {
    (void) should_stop;
    const std::string command = args.at("command").get<std::string>();
    int timeout = json_value_or_default(args, "timeout", (int32_t) DEFAULT_TIMEOUT_S);
    // read wide, so that a huge value is a huge cap and not a wrapped one; negative values and those
    // above the largest cap get the largest cap
    const double size_arg = std::trunc(json_value_or_default(args, "max_output_size", (double) MAX_OUTPUT));
    timeout = std::min(timeout, MAX_TIMEOUT_S);
    const uint64_t max_output = (size_arg >= 0 && size_arg < (double) MAX_OUTPUT) ? (uint64_t) size_arg : MAX_OUTPUT;

    const std::vector<std::string> argv = {"sh", "-c", command};
    std::unique_ptr<tools_io> io = tools_io_for_call(args);

    if (stream != nullptr) {
        const auto alive = [stream] { return !stream->client_alive || stream->client_alive(); };
        const tools_io_exec_result r = io->run(
            argv, max_output, timeout,
            [stream, &alive](const std::string & chunk) {
                stream->send_chunk(chunk);
                return alive();
            },
            alive);
        if (alive()) {
            stream->send_chunk(exit_line(r));
        }
        return common_json();
    }
    const tools_io_exec_result r = io->run(argv, max_output, timeout, {});
    common_json out = common_json::object();
    out["plain_text_response"] = r.output + exit_line(r);
    return out;
}

server_tool_get_info::server_tool_get_info() {
    name = "get_info";
    display_name = "Get Runtime Info";
    uses_cwd = true;
}

common_json server_tool_get_info::definition() {
    return server_tool_definition(name, "Returns runtime info: the OS name/version and the current working directory",
                                  common_json::object(), {});
}

common_json server_tool_get_info::execute(common_json args, const server_tool_stream * stream,
                                          const std::function<bool()> & should_stop) {
    (void) stream;
    (void) should_stop;
    std::unique_ptr<tools_io> io = tools_io_for_call(args);
    const std::string runtime = json_value_or_default(args, "runtime", std::string());
    const std::string os = probe(*io, {"uname", "-a"});
    std::string cwd = json_value_or_default(args, "cwd", std::string());
    if (cwd.empty()) {
        // the server's own directory on the host, the far side's as pwd prints it
        cwd = runtime.empty() ? current_directory() : probe(*io, {"pwd"});
    }
    common_json out = common_json::object();
    out["os"] = os;
    out["cwd"] = cwd;
    return out;
}
