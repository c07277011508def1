// Built-in server tools: what the task and result code sees of them.
#pragma once

#include "engine/server-task-result.h"

// One chunk of a tool's output, streamed to waiting readers as a member of the result family.
// The tools give it its members and write its JSON.
struct server_tool_stream_result : server_task_result {
    common_json to_json() override;
};
