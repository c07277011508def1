// Where a tool call touches files and runs programs: the host, a running container, a container the
// server starts from an image, or an ssh host.
#pragma once

#include "base/json.h"
#include "base/subprocess.h"
#include "server-tools-io.h"

#include <memory>
#include <mutex>
#include <string>

// The container engines, in the order runtime values are matched against them.
extern const char * const container_engines[2];

struct container_runtime_value {
    std::string engine;
    std::string rest;       // what follows "<engine>-container:" or "<engine>:"
    bool running = false;   // "<engine>-container:<id>"
};
// Whether the runtime value names a container (running or an image), and which.
bool parse_container_runtime(const std::string & value, container_runtime_value & out);

// The access object of one call, from its "cwd" and "runtime" arguments; throws std::runtime_error
// for a runtime value that is unknown, malformed or an image.
std::unique_ptr<tools_io> tools_io_for_call(const common_json & args);

// The runtime fixed by the server's option: the runtime value every call then uses.
class server_tools_runtime {
public:
    virtual ~server_tools_runtime() = default;
    virtual std::string spec() = 0;
};

// A running container or an ssh host the server neither starts nor stops.
class server_tools_static_runtime : public server_tools_runtime {
public:
    explicit server_tools_static_runtime(std::string value) : value(std::move(value)) {}
    std::string spec() override { return value; }

private:
    std::string value;
};

// A container the server runs from an image for its whole life: an interactive shell that lives as
// long as its standard input stays open, restarted from the image when it has died.
class server_tools_container_runtime : public server_tools_runtime {
public:
    // value: "<engine>:<image>"; throws std::runtime_error when no container could be started
    explicit server_tools_container_runtime(const std::string & value);
    // closing the shell's input ends the container, which the engine then removes
    ~server_tools_container_runtime() override;
    server_tools_container_runtime(const server_tools_container_runtime &) = delete;
    server_tools_container_runtime & operator=(const server_tools_container_runtime &) = delete;

    // "<engine>-container:<id>"; respawns a dead container first (its errors propagate)
    std::string spec() override;

    std::string engine;
    std::string image;
    std::string container_id;

private:
    void spawn_container();

    subprocess process;
    std::mutex mutex;
};

// The runtime of the --tools-runtime value; throws std::runtime_error for an invalid one.
std::unique_ptr<server_tools_runtime> make_tools_runtime(const std::string & value);
