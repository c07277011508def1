/*
 * Turns planned hub files into download tasks and runs a batch with one asynchronous call per
 * task. Results are collected in task order, and the first failure in that order is thrown once
 * the whole batch has ended.
 */
#include "download-tasks.h"

#include "base/common.h"

#include <exception>
#include <future>
#include <stdexcept>

common_download_task common_download_task_from_hub_file(const common_hub_file & file,
                                                        const common_download_opts & opts) {
    common_download_task t;
    t.opts = opts;
    t.url = file.url;
    t.path = file.local_path;
    t.hub = true;
    t.lock_path = common_hub_lock_path(file.repo, file.oid);
    t.final_path = file.final_path;
    return t;
}

void common_download_tasks_run(const std::vector<common_download_task> & tasks) {
    std::vector<std::future<int>> running;
    running.reserve(tasks.size());
    for (const common_download_task & t : tasks) {
        // The captured reference stays valid because the tasks belong to the caller and every
        // future is awaited before the return.
        running.push_back(std::async(std::launch::async, [&t]() {
            return common_download_file_single(t.url, t.path, t.opts, t.hub, t.lock_path, t.final_path);
        }));
    }
    // Every task is awaited before the first failure leaves, so no download outlives the call.
    std::exception_ptr first;
    for (size_t i = 0; i < running.size(); ++i) {
        try {
            // get() rethrows what the task threw, so the catch below records it like a bad status.
            const int status = running[i].get();
            if ((status < 200 || status >= 400) && !first) {
                first = std::make_exception_ptr(std::runtime_error(
                    string_format("Download '%s' failed with status code: %d", tasks[i].url.c_str(), status)));
            }
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}
