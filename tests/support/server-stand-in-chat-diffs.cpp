// The completion results' update step: it only marks the result updated (no parsing, no diffs).
#include "server-task-result.h"

void server_task_result_cmpl_final::update(task_result_state & state) {
    (void) state;
    is_updated = true;
}

void server_task_result_cmpl_partial::update(task_result_state & state) {
    (void) state;
    is_updated = true;
}
