// The built-in tools: reading and writing files, running shell commands and reporting the runtime.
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
