// The built-in tools: reading, writing, editing and searching files, running shell commands and
// reporting the runtime.
// Each reaches files and programs only through the access object of its call.
#pragma once

#include "server-tools.h"

class server_tool_read_file : public server_tool {
public:
    server_tool_read_file();
    common_json definition() override;
    common_json execute(common_json args, const server_tool_stream * stream,
                        const std::function<bool()> & should_stop) override;
};

class server_tool_write_file : public server_tool {
public:
    server_tool_write_file();
    common_json definition() override;
    common_json execute(common_json args, const server_tool_stream * stream,
                        const std::function<bool()> & should_stop) override;
};

class server_tool_exec_shell_command : public server_tool {
public:
    server_tool_exec_shell_command();
    common_json definition() override;
    common_json execute(common_json args, const server_tool_stream * stream,
                        const std::function<bool()> & should_stop) override;
};

class server_tool_get_info : public server_tool {
public:
    server_tool_get_info();
    common_json definition() override;
    common_json execute(common_json args, const server_tool_stream * stream,
                        const std::function<bool()> & should_stop) override;
};

class server_tool_edit_file : public server_tool {
public:
    server_tool_edit_file();
    common_json definition() override;
    common_json execute(common_json args, const server_tool_stream * stream,
                        const std::function<bool()> & should_stop) override;
};

class server_tool_file_glob_search : public server_tool {
public:
    server_tool_file_glob_search();
    common_json definition() override;
    common_json execute(common_json args, const server_tool_stream * stream,
                        const std::function<bool()> & should_stop) override;
};

class server_tool_grep_search : public server_tool {
public:
    server_tool_grep_search();
    common_json definition() override;
    common_json execute(common_json args, const server_tool_stream * stream,
                        const std::function<bool()> & should_stop) override;
};

// Whether a listed entry (a "/"-separated path relative to the search base) matches a search
// tool's glob. A pattern without "/" matches the entry's last component; one with "/" matches the
// whole path and is anchored anywhere ("**/" is put in front) unless it starts with "**/", or with
// "/", which anchors it at the base. A "**/" also matches no directory at all, so "src/**/*.cpp"
// matches src/a.cpp.
bool glob_path_match(const std::string & pattern, const std::string & path);

// The normalised form edit_file compares in its tolerant mode: each line without its trailing
// spaces, tabs and carriage returns, typographic quotes, dashes and special spaces as ASCII.
std::string normalize_line_for_match(const std::string & line);
std::string normalize_text_for_match(const std::string & text);
