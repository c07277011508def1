// Tool runtimes: the per-call access object, and the runtime fixed by the server's option,
// including the container the server runs itself.
#include "server-tools-runtime.h"

#include "base/server-json-value.h"
#include "base/server-log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

const char * const container_engines[2] = {"docker", "podman"};

namespace {

// How long the engine gets to report the started container's id.
constexpr int ID_ATTEMPTS = 100;
constexpr auto ID_WAIT = std::chrono::milliseconds(100);

bool starts_with(const std::string & s, const std::string & prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_container_id(const std::string & id) {
    if (id.empty() || !is_alnum(id[0])) {
        return false;
    }
    for (char c : id) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '_') {
            return false;
        }
    }
    return true;
}

// No port, no path, no spaces, and nothing ssh could take for an option.
bool valid_ssh_target(const std::string & target) {
    if (target.empty() || target[0] == '-') {
        return false;
    }
    for (char c : target) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '@' && c != '_') {
            return false;
        }
    }
    return true;
}

// 64-bit FNV-1a over the calling thread's id, lowest byte first.
uint64_t thread_id_hash() {
    const uint32_t tid = (uint32_t) syscall(SYS_gettid);
    uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < 4; ++i) {
        h ^= (tid >> (8 * i)) & 0xFF;
        h *= 1099511628211ULL;
    }
    return h;
}

std::string temp_base_dir() {
    const char * t = std::getenv("TMPDIR");
    return t && t[0] ? t : "/tmp";
}

std::string read_first_line(const std::string & path) {
    std::ifstream in(path);
    std::string line;
    if (in) {
        std::getline(in, line);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

}   // namespace

bool parse_container_runtime(const std::string & value, container_runtime_value & out) {
    for (const char * engine : container_engines) {
        const std::string running = std::string(engine) + "-container:";
        const std::string image = std::string(engine) + ":";
        if (starts_with(value, running)) {
            out = {engine, value.substr(running.size()), true};
            return true;
        }
        if (starts_with(value, image)) {
            out = {engine, value.substr(image.size()), false};
            return true;
        }
    }
    return false;
}

std::unique_ptr<tools_io> tools_io_for_call(const common_json & args) {
    const std::string cwd = json_value_or_default(args, "cwd", std::string());
    const std::string runtime = json_value_or_default(args, "runtime", std::string());
    if (runtime.empty()) {
        return std::make_unique<tools_io_basic>(cwd);
    }
    container_runtime_value c;
    if (parse_container_runtime(runtime, c)) {
        if (!c.running) {
            throw std::runtime_error("tool runtime must name a running container: " + runtime);
        }
        if (!valid_container_id(c.rest)) {
            throw std::runtime_error("invalid container id: " + c.rest);
        }
        return std::make_unique<tools_io_container>(cwd, c.engine, c.rest);
    }
    if (runtime.size() > 3 && starts_with(runtime, "ssh:")) {
        const std::string target = runtime.substr(4);
        if (!valid_ssh_target(target)) {
            throw std::runtime_error("invalid ssh target: " + target);
        }
        return std::make_unique<tools_io_ssh>(cwd, target);
    }
    throw std::runtime_error("unknown tool runtime: " + runtime);
}

std::unique_ptr<server_tools_runtime> make_tools_runtime(const std::string & value) {
    container_runtime_value c;
    if (!parse_container_runtime(value, c) || c.running) {
        common_json args = common_json::object();
        args["runtime"] = value;
        tools_io_for_call(args);   // only its checks
        return std::make_unique<server_tools_static_runtime>(value);
    }
    return std::make_unique<server_tools_container_runtime>(value);
}

server_tools_container_runtime::server_tools_container_runtime(const std::string & value) {
    container_runtime_value c;
    parse_container_runtime(value, c);
    engine = c.engine;
    image = c.rest;
    if (image.empty()) {
        throw std::runtime_error("--tools-runtime " + engine + ":<image> requires an image name");
    }
    spawn_container();
}

server_tools_container_runtime::~server_tools_container_runtime() {
    subprocess_close_stdin(process);
    subprocess_join(process);
    subprocess_destroy(process);
}

// The engine writes the container's id into a file it creates; the file lives in a directory of
// this process's own, so no other user can plant or read it.
void server_tools_container_runtime::spawn_container() {
    subprocess_join(process);
    container_id.clear();

    std::string dir = temp_base_dir() + "/tarn-tools-runtime-XXXXXX";
    if (!mkdtemp(&dir[0])) {
        throw std::runtime_error("failed to create a temporary directory for the " + engine +
                                 " container id: " + std::strerror(errno));
    }
    const std::string id_file = dir + "/tarn-tools-runtime-cid-" + std::to_string(thread_id_hash()) + ".tmp";
    const std::vector<std::string> args = {engine, "run", "--rm", "-i", "--cidfile", id_file, image, "sh"};
    // the container's commands come from the model: no tokens or keys of the server
    if (!subprocess_create(process, args, SUBPROCESS_OPTION_NO_WINDOW, subprocess_environment_without_secrets())) {
        rmdir(dir.c_str());
        throw std::runtime_error("failed to spawn " + engine + " container for tools runtime (image: " + image + ")");
    }
    // The engine's messages while it starts (an image pull's progress, for one) are read and
    // dropped, so that a full pipe cannot hold it up before it writes the id.
    for (FILE * f : {subprocess_stdout(process), subprocess_stderr(process)}) {
        if (f) {
            const int flags = fcntl(fileno(f), F_GETFL);
            fcntl(fileno(f), F_SETFL, flags | O_NONBLOCK);
        }
    }
    const auto drain = [this] {
        char buf[4096];
        for (FILE * f : {subprocess_stdout(process), subprocess_stderr(process)}) {
            while (f && ::read(fileno(f), buf, sizeof(buf)) > 0) {
            }
        }
    };
    std::string id;
    for (int attempt = 0; attempt < ID_ATTEMPTS; ++attempt) {
        drain();
        id = read_first_line(id_file);
        // an engine that has already given up writes nothing more
        if (!id.empty() || !subprocess_alive(process)) {
            break;
        }
        std::this_thread::sleep_for(ID_WAIT);
    }
    if (id.empty()) {
        id = read_first_line(id_file);
    }
    unlink(id_file.c_str());
    rmdir(dir.c_str());
    if (id.empty()) {
        subprocess_terminate(process);
        subprocess_join(process);
        throw std::runtime_error("timed out waiting for " + engine + " container to start (image: " + image + ")");
    }
    if (!valid_container_id(id)) {
        subprocess_terminate(process);
        subprocess_join(process);
        throw std::runtime_error("invalid container id: " + id);
    }
    container_id = id;
}

std::string server_tools_container_runtime::spec() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!subprocess_alive(process)) {
        SRV_WRN("%s tools runtime container \"%s\" died, respawning\n", engine.c_str(), container_id.c_str());
        spawn_container();
    }
    return engine + "-container:" + container_id;
}
