// Finding the programs the server starts (MCP servers, the video decoder's ffmpeg and ffprobe)
// the way the shell would.
#pragma once

#include <string>

// Whether the path names a regular file this process may run.
bool server_is_executable_file(const std::string & path);

// The program's path as the shell would find it through PATH (an empty entry is the current
// folder; a relative hit is made absolute); empty when the name holds a slash or nothing is found.
std::string server_find_program(const std::string & name);
