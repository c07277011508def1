// The Responses writers: each answers {"writer": its name}, so that tests see which one a result
// chose.
#include "server-task-result.h"

namespace {
common_json writer(const char * name) {
    common_json j = common_json::object();
    j["writer"] = name;
    return j;
}
}   // namespace

common_json server_task_result_cmpl_final::to_json_responses() { return writer("final_responses"); }
common_json server_task_result_cmpl_final::to_json_responses_events() { return writer("final_responses_events"); }
common_json server_task_result_cmpl_partial::to_json_responses_events() { return writer("partial_responses_events"); }
