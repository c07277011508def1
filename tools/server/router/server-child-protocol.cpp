#include "server-child-protocol.h"

#include "base/server-log.h"
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// ---- pipes ----

int pipe_read_available(int fd, char * buf, size_t cap) {
    if (fd < 0) {
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    for (;;) {
        const ssize_t n = ::read(fd, buf, cap);
        if (n > 0) {
            return (int) n;
        }
        if (n == 0) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

static int stream_fd(const server_subproc & p, int stream) {
    FILE * f = stream == 0 ? p.proc.stdout_file : p.proc.stderr_file;
    return f != nullptr ? ::fileno(f) : -1;
}

bool send_exit_command(server_subproc & process) {
    std::lock_guard<std::mutex> lock(process.mtx);
    FILE * in = subprocess_stdin(process.proc);
    if (in == nullptr || !process.proc.created.load()) {
        return false;
    }
    return write_line_no_sigpipe(in, ROUTER_CMD_EXIT "\n");
}

void server_child_take_token(common_params & params) {
    const char * token = std::getenv("TARN_SERVER_CHILD_TOKEN");
    if (token == nullptr) {
        return;
    }
    const std::string value = token;
    ::unsetenv("TARN_SERVER_CHILD_TOKEN");
    if (!value.empty()) {
        params.api_keys.push_back(value);
    }
}

// ---- watcher ----

server_child_watcher::~server_child_watcher() {
    if (thread.joinable()) {
        watcher_command cmd;
        cmd.type = WATCHER_CMD_SHUTDOWN;
        push_command(std::move(cmd));
        thread.join();
    }
}

void server_child_watcher::start() {
    thread = std::thread([this] { run(); });
}

void server_child_watcher::push_command(watcher_command && cmd) {
    std::lock_guard<std::mutex> lock(mtx);
    queue.push_back(std::move(cmd));
}

void server_child_watcher::watch(const std::string & name, const server_subproc_ptr & process, int kind, int port,
                                 int timeout_seconds) {
    watcher_command cmd;
    cmd.type = WATCHER_CMD_ADD;
    cmd.child.name = name;
    cmd.child.process = process;
    cmd.child.kind = kind;
    cmd.child.port = port;
    cmd.child.kill_deadline = timeout_seconds > 0 ? server_time_ms() + (int64_t) timeout_seconds * 1000 : 0;
    if (!process || stream_fd(*process, 0) < 0 || stream_fd(*process, 1) < 0) {
        SRV_LOG_AS(LOG_ERR, "watch", "failed to get stdout/stderr of child process for name=%s\n", name.c_str());
        cmd.child.outputs_closed = true;
        cmd.child.eof[0] = cmd.child.eof[1] = true;
    }
    push_command(std::move(cmd));
}

void server_child_watcher::stop_child(const std::string & name, int timeout_seconds, bool send_exit) {
    watcher_command cmd;
    cmd.type = WATCHER_CMD_STOP;
    cmd.name = name;
    cmd.timeout_seconds = timeout_seconds;
    cmd.send_exit = send_exit;
    push_command(std::move(cmd));
}

bool server_child_watcher::drain_commands() {
    std::deque<watcher_command> cmds;
    {
        std::lock_guard<std::mutex> lock(mtx);
        cmds.swap(queue);
    }
    for (auto & cmd : cmds) {
        switch (cmd.type) {
            case WATCHER_CMD_ADD: children.push_back(std::move(cmd.child)); break;
            case WATCHER_CMD_STOP: {
                for (auto it = children.rbegin(); it != children.rend(); ++it) {
                    if (it->name != cmd.name || it->kind == 3 /* measure */) {
                        continue;
                    }
                    if (cmd.send_exit && !it->outputs_closed && it->process) {
                        send_exit_command(*it->process);
                    }
                    it->kill_deadline = server_time_ms() + (int64_t) cmd.timeout_seconds * 1000;
                    break;
                }
                break;
            }
            case WATCHER_CMD_SHUTDOWN: return false;
            default: break;
        }
    }
    return true;
}

void server_child_watcher::on_line(watched_child & child, int stream, const std::string & line) {
    if (stream == 1) {
        LOG("[%5d] %s", child.port, line.c_str());
        return;
    }
    if (line.compare(0, std::strlen(ROUTER_CMD_STATE_PREFIX), ROUTER_CMD_STATE_PREFIX) == 0) {
        LOG_DBG("[%5d] %s", child.port, line.c_str());
        owner.handle_child_state(child.name, line);
        return;
    }
    SRV_LOG_AS(LOG_WRN, "on_line", "[%5d] unexpected output on the command pipe: %s", child.port, line.c_str());
}

void server_child_watcher::read_stream(watched_child & child, int stream) {
    if (child.eof[stream]) {
        return;
    }
    const int fd = stream_fd(*child.process, stream);
    char chunk[4096];
    std::string & buf = child.buf[stream];
    for (;;) {
        const int n = pipe_read_available(fd, chunk, sizeof(chunk));
        if (n == 0) {
            return;
        }
        if (n < 0) {
            child.eof[stream] = true;
            if (!buf.empty()) {
                const std::string rest = std::move(buf);
                buf.clear();
                on_line(child, stream, rest);
            }
            return;
        }
        buf.append(chunk, (size_t) n);
        size_t start = 0;
        for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n', start)) {
            on_line(child, stream, buf.substr(start, nl + 1 - start));
            start = nl + 1;
        }
        buf.erase(0, start);
        if (buf.size() > ROUTER_LINE_MAX) {
            buf.clear();
        }
    }
}

void server_child_watcher::run() {
    for (;;) {
        if (!drain_commands()) {
            return;
        }
        int64_t now = server_time_ms();
        int timeout = -1;
        for (const auto & c : children) {
            if (c.outputs_closed) {
                timeout = timeout < 0 ? 50 : std::min(timeout, 50);
            }
            if (c.kill_deadline > 0) {
                const int left = (int) std::max<int64_t>(0, c.kill_deadline - now);
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
        }
        // never sleep above 50 ms, so that queued commands take effect promptly
        timeout = timeout < 0 ? 50 : std::min(timeout, 50);

        std::vector<struct pollfd> fds;
        std::vector<size_t> owners;
        for (size_t i = 0; i < children.size(); ++i) {
            watched_child & c = children[i];
            if (c.outputs_closed) {
                continue;
            }
            for (int s = 0; s < 2; ++s) {
                if (!c.eof[s]) {
                    fds.push_back({stream_fd(*c.process, s), POLLIN, 0});
                    owners.push_back(i);
                }
            }
        }
        if (fds.empty()) {
            if (timeout > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            }
        } else {
            ::poll(fds.data(), fds.size(), timeout);
        }
        std::vector<bool> ready(children.size(), false);
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents != 0) {
                ready[owners[k]] = true;
            }
        }
        for (size_t i = 0; i < children.size(); ++i) {
            if (!ready[i]) {
                continue;
            }
            watched_child & c = children[i];
            read_stream(c, 0);
            read_stream(c, 1);
            c.outputs_closed = c.eof[0] && c.eof[1];
        }

        now = server_time_ms();
        for (auto it = children.begin(); it != children.end();) {
            watched_child & c = *it;
            server_subproc & p = *c.process;
            if (c.kill_deadline > 0 && now >= c.kill_deadline) {
                std::lock_guard<std::mutex> lock(p.mtx);
                if (!p.reaped) {
                    SRV_LOG_AS(LOG_WRN, "run", "force-killing child process for name=%s after timeout\n",
                               c.name.c_str());
                    subprocess_terminate(p.proc);
                    c.kill_deadline = 0;
                }
            }
            bool exited = false;
            int status = 0;
            if (c.outputs_closed) {
                std::lock_guard<std::mutex> lock(p.mtx);
                if (!subprocess_alive(p.proc)) {
                    status = subprocess_join(p.proc);
                    p.reaped = true;
                    exited = true;
                }
            }
            if (!exited) {
                ++it;
                continue;
            }
            const std::string name = c.name;
            const server_subproc_ptr proc = c.process;
            const int kind = c.kind;
            it = children.erase(it);
            owner.on_child_exit(name, proc, kind, status);
            SRV_LOG_AS(LOG_INF, "run", "instance name=%s exited with status %d\n", name.c_str(), status);
        }
    }
}

// ---- applying what children report ----

static const char * const known_states[] = {"downloading", "measuring", "loading", "ready", "sleeping"};

void server_models::handle_child_state(const std::string & name, const std::string & line) {
    std::string state;
    common_json payload;
    try {
        const common_json msg = common_json::parse(line.substr(std::strlen(ROUTER_CMD_STATE_PREFIX)));
        // a missing or unknown state is a malformed line, never a reason to stop the router
        if (!msg.is_object() || !msg.contains("state") || !msg.at("state").is_string()) {
            throw std::runtime_error("invalid server_state string");
        }
        state = msg.at("state").get<std::string>();
        if (std::find(std::begin(known_states), std::end(known_states), state) == std::end(known_states)) {
            throw std::runtime_error("invalid server_state string");
        }
        payload = msg.contains("payload") ? msg.at("payload") : common_json();
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "handle_child_state", "failed to parse child state update for name=%s: %s\n", name.c_str(),
                   e.what());
        return;
    }

    if (state == "downloading") {
        const std::string result = json_value_or_default(payload, "result", std::string());
        if (result == "download_finished" || result == "download_failed") {
            on_download_event(name, common_download_progress(), true, result == "download_finished");
            send_exit_to_model(name);
            return;
        }
        common_download_progress progress;
        progress.url = json_value_or_default(payload, "url", std::string());
        progress.downloaded = json_value_or_default(payload, "downloaded", (uint64_t) 0);
        progress.total = json_value_or_default(payload, "total", (uint64_t) 0);
        if (!progress.url.empty()) {
            on_download_event(name, progress, false, false);
        }
        return;
    }
    if (state == "measuring") {
        sched->handle_measured(name, payload);
        return;
    }
    server_status_update up;
    if (state == "loading") {
        up.status = SERVER_MODEL_STATUS_LOADING;
        up.progress = payload;
    } else if (state == "ready") {
        if (payload.is_object() && payload.contains("memory")) {
            try {
                up.memory = memory_breakdown_from_json(payload.at("memory"));
            } catch (const std::exception & e) {
                SRV_LOG_AS(LOG_WRN, "handle_child_state", "malformed memory report from model name=%s: %s\n",
                           name.c_str(), e.what());
            }
            payload.erase("memory");
        }
        up.status = SERVER_MODEL_STATUS_LOADED;
        up.info = payload.is_null() || payload.empty() ? common_json() : payload;
    } else {
        up.status = SERVER_MODEL_STATUS_SLEEPING;
    }
    update_status(name, up);
}

void server_models::on_child_exit(const std::string & name, const server_subproc_ptr & process, int kind, int status) {
    if (kind == 3 /* measure */) {
        sched->on_measure_exit(name, process, status);
        return;
    }
    bool download_lost = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = models.find(name);
        if (it == models.end() || it->second.process != process) {
            stopping.erase(name);
            cv.notify_all();
            return;
        }
        if (kind == 2 /* download */) {
            stopping.erase(name);
            // a download child that ends without its result would leave the model downloading
            // and every wait for it hanging: its exit counts as a failed download
            if (it->second.meta.status == SERVER_MODEL_STATUS_DOWNLOADING) {
                it->second.meta.exit_code = status;
                download_lost = true;
            }
            cv.notify_all();
            if (!download_lost) {
                return;
            }
        }
    }
    if (download_lost) {
        on_download_event(name, common_download_progress(), true, false);
        return;
    }
    server_status_update up;
    up.status = SERVER_MODEL_STATUS_UNLOADED;
    up.exit_code = status;
    update_status(name, up);
}

void server_models::send_exit_to_model(const std::string & name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = models.find(name);
    if (it != models.end() && it->second.process) {
        send_exit_command(*it->second.process);
    }
}
