// The chat completion writers: each answers {"writer": its name}, so that tests see which one a
// result chose.
#include "server-task-result.h"

namespace {
common_json writer(const char * name) {
    common_json j = common_json::object();
    j["writer"] = name;
    return j;
}
}   // namespace

common_json server_task_result_cmpl_final::to_json_chat_final() { return writer("chat_final"); }
common_json server_task_result_cmpl_final::to_json_chat_stream_final() { return writer("chat_stream_final"); }
common_json server_task_result_cmpl_final::usage_json() { return writer("usage"); }
common_json server_task_result_cmpl_partial::to_json_chat_partial() { return writer("chat_partial"); }
