// The native, text-completion, transcription and embedding writers: each answers
// {"writer": its name}, so that tests see which one a result chose.
#include "server-task-result.h"

namespace {
common_json writer(const char * name) {
    common_json j = common_json::object();
    j["writer"] = name;
    return j;
}
}   // namespace

common_json server_task_result_cmpl_final::to_json_native() { return writer("final_native"); }
common_json server_task_result_cmpl_final::to_json_text_completion() { return writer("final_text_completion"); }
common_json server_task_result_cmpl_final::to_json_transcription() { return writer("final_transcription"); }
common_json server_task_result_cmpl_partial::to_json_native() { return writer("partial_native"); }
common_json server_task_result_cmpl_partial::to_json_text_completion() { return writer("partial_text_completion"); }
common_json server_task_result_cmpl_partial::to_json_transcription() { return writer("partial_transcription"); }
common_json server_task_result_embd::to_json_native() { return writer("embd_native"); }
common_json server_task_result_embd::to_json_oai() { return writer("embd_oai"); }
