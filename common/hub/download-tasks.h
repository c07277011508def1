// A batch of file downloads collected first and then run all at once.
#pragma once

#include "download.h"
#include "hub-cache.h"

#include <functional>
#include <string>
#include <vector>

struct common_download_task {
    common_download_opts opts;   // token already scoped, callback set
    std::string url;
    std::string path;                      // the file the download writes
    std::function<void()> on_downloaded;   // run by the caller after the whole batch succeeded
    bool hub = false;                      // a file of a hub plan
    std::string lock_path;                 // hub files: the blob's lock file
    std::string final_path;                // hub files: the snapshot entry
};

// The task of one planned hub file.
common_download_task common_download_task_from_hub_file(const common_hub_file & file,
                                                        const common_download_opts & opts);

// Starts every task at once, then awaits them in order. Throws std::runtime_error "Download '<url>'
// failed with status code: <status>" for the first status outside 200-399 (or rethrows a task's
// exception), but only after every task has ended. Runs no on_downloaded action.
void common_download_tasks_run(const std::vector<common_download_task> & tasks);
