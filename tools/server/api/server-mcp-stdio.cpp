// The MCP transport over a child's standard streams: the child's start, the three threads that
// move lines, one request and its reply, cancellation and the orderly stop.
#include "server-mcp.h"

#include "base/server-log.h"
#include "base/server-program-path.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t k_read_chunk = 4096;
constexpr size_t k_max_line_bytes = 8388608;   // a line longer than this is dropped
constexpr size_t k_stderr_tail_bytes = 4096;
constexpr int k_poll_ms = 50;
constexpr auto k_write_retry = std::chrono::milliseconds(10);
constexpr auto k_queue_wait = std::chrono::milliseconds(500);

common_json transport_error(const char * message) {
    common_json reply = common_json::empty_object();
    common_json error = common_json::empty_object();
    error["code"] = -32603;
    error["message"] = message;
    reply["error"] = std::move(error);
    return reply;
}

}   // namespace

//
// Line queue
//

bool mcp_line_queue::push(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusing_) {
        return false;
    }
    if (capacity_ != 0) {
        while (lines_.size() >= capacity_) {
            lines_.pop_front();
        }
    }
    lines_.push_back(std::move(line));
    cv_.notify_one();
    return true;
}

bool mcp_line_queue::pop(std::string & line, const mcp_stop_check & stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!lines_.empty()) {
            line = std::move(lines_.front());
            lines_.pop_front();
            return true;
        }
        if (closed_) {
            return false;
        }
        if (stop && stop()) {
            return false;
        }
        cv_.wait_for(lock, k_queue_wait);
    }
}

void mcp_line_queue::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

void mcp_line_queue::refuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    refusing_ = true;
    cv_.notify_all();
}

void mcp_line_queue::set_capacity(size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity;
}

//
// Start-up pieces
//

std::string mcp_resolve_command(const std::string & command) {
    const std::string found = server_find_program(command);
    return found.empty() ? command : found;
}

std::vector<std::string> mcp_child_environment(const std::map<std::string, std::string> & env) {
    std::vector<std::string> out;
    for (std::string & entry : subprocess_environment_without_secrets()) {
        const std::string name = entry.substr(0, entry.find('='));
        if (env.count(name) == 0) {
            out.push_back(std::move(entry));
        }
    }
    for (const auto & kv : env) {   // std::map: ascending byte order of the keys
        out.push_back(kv.first + "=" + kv.second);
    }
    return out;
}

void mcp_pump_ndjson(int fd, const std::atomic<bool> & alive, const std::function<bool(std::string)> & on_line) {
    if (fd < 0) {
        return;
    }
    std::string pending;
    bool discarding = false;
    char buf[k_read_chunk];
    while (alive.load()) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, k_poll_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (ready == 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        const char * chunk = buf;
        size_t chunk_size = (size_t) n;
        if (discarding) {
            // what came before the next line end belongs to the dropped line
            const void * nl = std::memchr(chunk, '\n', chunk_size);
            if (nl == nullptr) {
                continue;
            }
            const size_t skip = (size_t) (static_cast<const char *>(nl) - chunk) + 1;
            chunk += skip;
            chunk_size -= skip;
            discarding = false;
        }
        // only the new bytes can hold a line end: the rest was searched before
        const size_t scan_from = pending.size();
        pending.append(chunk, chunk_size);
        if (std::memchr(chunk, '\n', chunk_size) != nullptr) {
            size_t from = 0;
            for (size_t nl; (nl = pending.find('\n', from == 0 ? scan_from : from)) != std::string::npos;
                 from = nl + 1) {
                std::string line = pending.substr(from, nl - from);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (line.empty()) {
                    continue;
                }
                if (!on_line(std::move(line))) {
                    return;
                }
            }
            pending.erase(0, from);
        }

        if (pending.size() > k_max_line_bytes) {
            SRV_WRN("MCP: dropping oversized line (> %zu bytes) from child pipe\n", k_max_line_bytes);
            pending.clear();
            discarding = true;
        }
    }
}

//
// Requests
//

std::string server_mcp_transport::last_error() {
    std::lock_guard<std::mutex> lock(request_mutex_);
    return last_error_;
}

common_json server_mcp_transport::send_request(const common_json & request, const mcp_stop_check & stop) {
    if (!outgoing_.push(request.dump())) {
        return transport_error("transport closed");
    }
    const bool has_id = request.is_object() && request.contains("id");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    const auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
    const mcp_stop_check give_up = [&] { return (stop && stop()) || expired(); };

    std::string line;
    while (incoming_.pop(line, give_up)) {
        common_json message;
        try {
            message = common_json::parse(line);
        } catch (const std::exception &) {
            if (expired()) {
                break;
            }
            continue;
        }
        if (!has_id) {
            return message;
        }
        if (message.is_object() && message.contains("id") && message["id"] == request["id"]) {
            return message;
        }
        // a notification, a request of the server's own or a late reply to an earlier request
        if (expired()) {
            break;
        }
    }

    if (stop && stop()) {
        send_cancel(request, "cancelled");
        return transport_error("cancelled");
    }
    if (!expired()) {
        return transport_error("transport closed");   // the child is gone; nobody to tell
    }
    send_cancel(request, "request timed out");
    return transport_error("request timed out");
}

void server_mcp_transport::send_cancel(const common_json & request, const std::string & reason) {
    if (!request.is_object() || !request.contains("id")) {
        return;
    }
    if (request.contains("method") && request["method"].is_string() &&
        request["method"].get<std::string>() == "initialize") {
        return;
    }
    common_json params = common_json::empty_object();
    params["requestId"] = request["id"];
    params["reason"] = reason;
    common_json note = common_json::empty_object();
    note["jsonrpc"] = "2.0";
    note["method"] = "notifications/cancelled";
    note["params"] = std::move(params);
    outgoing_.push(note.dump());
}

//
// The stdio transport
//

server_mcp_stdio::server_mcp_stdio(const mcp_server_config & config) :
    server_mcp_transport(config.name), config_(config) {
    timeout_ms_ = config.timeout_ms;
}

server_mcp_stdio::~server_mcp_stdio() { shutdown(); }

bool server_mcp_stdio::start() {
    std::vector<std::string> args;
    args.push_back(mcp_resolve_command(config_.command));
    args.insert(args.end(), config_.args.begin(), config_.args.end());

    auto proc = std::make_unique<subprocess>();
    // Never the server's whole environment: it holds the hub token and API keys.
    const std::vector<std::string> env = mcp_child_environment(config_.env);
    if (!subprocess_create(*proc, args, SUBPROCESS_OPTION_NO_WINDOW | SUBPROCESS_OPTION_SEARCH_USER_PATH, env,
                           config_.cwd)) {
        SRV_WRN("MCP '%s': failed to spawn '%s'\n", name_.c_str(), config_.command.c_str());
        // nobody will answer: a request on this object must fail at once, not wait out its time
        outgoing_.refuse();
        incoming_.close();
        return false;
    }
    process_ = std::move(proc);
    alive_.store(true);
    stdout_thread_ = std::thread([this] { stdout_reader(); });
    stdin_thread_ = std::thread([this] { stdin_writer(); });
    stderr_thread_ = std::thread([this] { stderr_reader(); });
    return true;
}

void server_mcp_stdio::stdout_reader() {
    FILE * out = subprocess_stdout(*process_);
    mcp_pump_ndjson(out != nullptr ? ::fileno(out) : -1, alive_,
                    [this](std::string line) { return incoming_.push(std::move(line)); });
    alive_.store(false);
    outgoing_.close();
    incoming_.close();
}

void server_mcp_stdio::stderr_reader() {
    FILE * err = subprocess_stderr(*process_);
    mcp_pump_ndjson(err != nullptr ? ::fileno(err) : -1, alive_, [this](std::string line) {
        SRV_DBG("MCP '%s' stderr: %s\n", name_.c_str(), line.c_str());
        std::lock_guard<std::mutex> lock(stderr_mutex_);
        stderr_tail_ += line;
        stderr_tail_ += '\n';
        if (stderr_tail_.size() > k_stderr_tail_bytes) {
            stderr_tail_.erase(0, stderr_tail_.size() - k_stderr_tail_bytes);
        }
        return true;
    });
}

void server_mcp_stdio::stdin_writer() {
    FILE * in = subprocess_stdin(*process_);
    const int fd = in != nullptr ? ::fileno(in) : -1;
    if (fd >= 0) {
        // never block on a child that stops reading: shutdown must stay prompt
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    const mcp_stop_check gone = [this] { return !alive_.load(); };
    std::string line;
    while (fd >= 0 && outgoing_.pop(line, gone)) {
        line += '\n';
        size_t done = 0;
        bool failed = false;
        while (done < line.size()) {
            if (!alive_.load()) {
                failed = true;
                break;
            }
            const ssize_t n = write_fd_no_sigpipe(fd, line.data() + done, line.size() - done);
            if (n > 0) {
                done += (size_t) n;
                continue;
            }
            if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                std::this_thread::sleep_for(k_write_retry);
                continue;
            }
            failed = true;   // EPIPE: the child has gone
            break;
        }
        if (failed) {
            break;
        }
    }
    alive_.store(false);
    outgoing_.refuse();
    incoming_.close();
}

void server_mcp_stdio::shutdown() {
    if (!process_) {
        return;
    }
    alive_.store(false);
    outgoing_.close();
    incoming_.close();
    subprocess_terminate(*process_);
    if (stdin_thread_.joinable()) {
        stdin_thread_.join();
    }
    if (stdout_thread_.joinable()) {
        stdout_thread_.join();
    }
    if (stderr_thread_.joinable()) {
        stderr_thread_.join();
    }
    subprocess_join(*process_);
    process_.reset();
}

std::string server_mcp_stdio::last_error() {
    std::string text = server_mcp_transport::last_error();
    std::lock_guard<std::mutex> lock(stderr_mutex_);
    if (!stderr_tail_.empty()) {
        if (!text.empty()) {
            text += "; ";
        }
        text += "last stderr: ";
        text += stderr_tail_;
    }
    return text;
}
