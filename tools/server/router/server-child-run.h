// The two short-lived roles a router starts besides model instances: the download child, which
// fetches a model's files into the cache and reports its progress, and the measure child, which
// reports the memory a model needs at its smallest and largest context. Both report through
// state lines on the command channel only.
#pragma once

#include "hub/download-progress.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

struct common_params;
struct common_model_plans;
struct child_command_channel;

// The downloader's progress interface for a download child: "downloading" state lines, at most one
// progress line per URL every 100 ms (start and end lines always), and cancellation through the
// stop callback.
class server_download_state : public common_download_callback {
public:
    explicit server_download_state(child_command_channel & channel) : channel(channel) {}

    void on_start(const common_download_progress & progress) override;
    void on_update(const common_download_progress & progress) override;
    void on_done(const common_download_progress & progress, bool success) override;
    bool is_cancelled() const override;

    // Fetches the model's hub metadata and downloads its files; the outcome, also kept in `result`.
    bool run(common_params & params);
    // One "downloading" line {"url", "downloaded", "total"}.
    void send_progress(const common_download_progress & progress);

    std::function<bool()> stop;   // answers is_cancelled; empty: never cancelled
    bool result = false;

private:
    child_command_channel & channel;
    std::mutex mtx;                                       // guards last_sent
    std::unordered_map<std::string, int64_t> last_sent;   // URL -> ms of its last progress line
};

// Downloads, sends the result line, then waits for the router's exit command; always 0.
int server_run_download(common_params & params, child_command_channel & channel);
// Measures and sends one report line; 0 after the report, 1 when the model cannot be resolved.
int server_run_measure(common_params & params, child_command_channel & channel, const common_model_plans & meta);
