// The read_file and write_file tools.
#include "base/common.h"
#include "base/server-common.h"
#include "base/server-json-value.h"
#include "server-tools-builtin.h"

#include <algorithm>

namespace {

// Largest file read whole as text, and largest text reply before the truncation mark.
constexpr uint64_t TEXT_LIMIT = 16384;
constexpr uint64_t BASE64_LIMIT = 33554432;
const char * const REPLY_TRUNCATED = "[output truncated]";
const char * const LINE_ARROW = "\xe2\x86\x92";

}   // namespace

server_tool_read_file::server_tool_read_file() {
    name = "read_file";
    display_name = "Read file";
    uses_cwd = true;
}

common_json server_tool_read_file::definition() {
    common_json props = common_json::object();
    props["path"] = server_tool_param("string", "Path to the file");
    props["start_line"] = server_tool_param("integer", "First line to read, 1-based (default: 1)");
    props["end_line"] = server_tool_param("integer", "Last line to read, 1-based inclusive (default: end of file)");
    props["append_loc"] = server_tool_param("boolean", "Prefix each line with its line number");
    return server_tool_definition(
        name,
        "Read the contents of a file. Optionally specify a 1-based line range. If "
        "append_loc is true, each line is prefixed with its line number (e.g. \"1\xe2\x86\x92...\").",
        std::move(props), {"path"});
}

common_json server_tool_read_file::execute(common_json args, const server_tool_stream * stream,
                                           const std::function<bool()> & should_stop) {
    (void) stream;
    (void) should_stop;
    const std::string path = args.at("path").get<std::string>();
    const int32_t start_line = json_value_or_default(args, "start_line", (int32_t) 1);
    const int32_t end_line = json_value_or_default(args, "end_line", (int32_t) -1);
    const bool append_loc = json_value_or_default(args, "append_loc", false);
    const std::string resp_type = json_value_or_default(args, "resp_type", std::string());
    const bool base64 = resp_type == "base64";

    std::unique_ptr<tools_io> io = tools_io_for_call(args);
    uint64_t size = 0;
    if (!io->file_size(path, size)) {
        return server_tool_error("cannot stat file: " + path);
    }

    if (base64) {
        if (size > BASE64_LIMIT) {
            return server_tool_error(
                string_format("file too large (%zu bytes, max %zu)", (size_t) size, (size_t) BASE64_LIMIT));
        }
        std::string bytes;
        if (!io->read_all(path, bytes)) {
            return server_tool_error("failed to open file: " + path);
        }
        common_json out = common_json::object();
        out["base64"] = base64_encode((const uint8_t *) bytes.data(), bytes.size(), 1);
        out["size_bytes"] = (uint64_t) bytes.size();
        return out;
    }

    if (size > TEXT_LIMIT && end_line == -1) {
        return server_tool_error(
            string_format("file too large (%zu bytes, max %zu). Use start_line/end_line to read a portion.",
                          (size_t) size, (size_t) TEXT_LIMIT));
    }
    // only the lines asked for are read, and no more than the reply can hold
    const int64_t first = std::max<int64_t>(start_line, 1);
    std::string bytes;
    if (!io->read_lines(path, first, end_line, TEXT_LIMIT, bytes)) {
        return server_tool_error("failed to open file: " + path);
    }

    std::string text;
    int64_t number = first;
    size_t at = 0;
    while (at < bytes.size()) {
        if (end_line != -1 && number > end_line) {
            break;
        }
        const size_t nl = bytes.find('\n', at);
        const size_t end = nl == std::string::npos ? bytes.size() : nl;
        std::string entry;
        if (append_loc) {
            entry = std::to_string(number) + LINE_ARROW;
        }
        entry.append(bytes, at, end - at);
        entry += '\n';
        if (text.size() + entry.size() > TEXT_LIMIT) {
            text += REPLY_TRUNCATED;
            break;
        }
        text += entry;
        at = nl == std::string::npos ? bytes.size() : nl + 1;
        ++number;
    }
    common_json out = common_json::object();
    out["plain_text_response"] = text;
    return out;
}

server_tool_write_file::server_tool_write_file() {
    name = "write_file";
    display_name = "Write file";
    write = true;
    uses_cwd = true;
}

common_json server_tool_write_file::definition() {
    common_json props = common_json::object();
    props["path"] = server_tool_param("string", "Path of the file to write");
    props["content"] = server_tool_param("string", "Content to write");
    return server_tool_definition(name,
                                  "Write content to a file, creating it (including parent directories) if it does "
                                  "not exist. May use with edit_file for more complex edits.",
                                  std::move(props), {"path", "content"});
}

common_json server_tool_write_file::execute(common_json args, const server_tool_stream * stream,
                                            const std::function<bool()> & should_stop) {
    (void) stream;
    (void) should_stop;
    const std::string path = args.at("path").get<std::string>();
    const std::string content = args.at("content").get<std::string>();
    std::unique_ptr<tools_io> io = tools_io_for_call(args);
    if (!io->write_all(path, content)) {
        return server_tool_error("failed to write file: " + path);
    }
    common_json out = common_json::object();
    out["result"] = "file written successfully";
    out["path"] = path;
    out["bytes"] = (uint64_t) content.size();
    return out;
}
