#pragma once
// The router as a program in tests: the process with its combined output collected on a thread,
// and the processes it started, found through /proc. Header-only.
#include "router/server-models.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarn_test {

// The router process with its combined output collected on a thread.
struct router_process {
    subprocess proc;
    std::thread reader;
    std::mutex mtx;
    std::string output;

    // The hub address is the given one (by default a port where nothing answers).
    explicit router_process(const std::vector<std::string> & args,
                            const std::string & model_endpoint = "http://127.0.0.1:9") {
        std::vector<std::string> env;
        for (const auto & e : capture_environment()) {
            if (e.compare(0, 24, "TARN_SERVER_ROUTER_PORT=") != 0 && e.compare(0, 15, "MODEL_ENDPOINT=") != 0) {
                env.push_back(e);
            }
        }
        env.push_back("MODEL_ENDPOINT=" + model_endpoint);
        if (!subprocess_create(proc, args, SUBPROCESS_OPTION_COMBINED_STDOUT_STDERR, env)) {
            throw std::runtime_error("cannot start the router");
        }
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fileno(proc.stdout_file), buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
                std::lock_guard<std::mutex> lock(mtx);
                output.append(buf, n > 0 ? (size_t) n : 0);
            }
        });
    }
    ~router_process() {
        if (reader.joinable()) {
            subprocess_terminate(proc);
            wait();
        }
    }
    int wait() {
        reader.join();
        return subprocess_join(proc);
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mtx);
        return output;
    }
};

// Process ids whose parent is pid.
inline std::vector<int> children_of(int pid) {
    std::vector<int> out;
    DIR * d = opendir("/proc");
    if (d == nullptr) {
        return out;
    }
    while (dirent * e = readdir(d)) {
        const int child = std::atoi(e->d_name);
        if (child <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
            out.push_back(child);
        }
    }
    closedir(d);
    return out;
}

inline bool process_gone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}   // namespace tarn_test
