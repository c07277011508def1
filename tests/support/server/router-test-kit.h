#pragma once
// The router tests' fixtures: one temporary tree per test program (hub cache, models folder,
// preset files, the child double's scripts and records), registries built over it whose children
// are the child double, and waiting for what the watcher thread does. Header-only; the hub cache
// directory is fixed for the process on first use, so every registry of a program shares it.
#include "nabf-writer.h"
#include "poll-until.h"
#include "http/server-http.h"
#include "router/server-models.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarn_test {

struct router_kit {
    std::filesystem::path root;

    router_kit() {
        char tmpl[] = "/tmp/router-kit-XXXXXX";
        const char * made = mkdtemp(tmpl);
        root = made ? made : "/tmp/router-kit";
        std::filesystem::create_directories(cache());
        std::filesystem::create_directories(children());
        setenv("TARN_CACHE", cache().c_str(), 1);
        setenv("ROUTER_CHILD_DOUBLE_DIR", children().c_str(), 1);
    }
    ~router_kit() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // one kit per program: the cache directory is read once
    static router_kit & get() {
        static router_kit kit;
        return kit;
    }

    std::filesystem::path cache() const { return root / "hub"; }
    std::filesystem::path children() const { return root / "children"; }

    // A fresh folder under the kit for one test.
    std::filesystem::path fresh(const std::string & name) const {
        const std::filesystem::path p = root / name;
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
        std::filesystem::create_directories(p);
        return p;
    }

    static void write_text(const std::filesystem::path & path, const std::string & text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    static std::string read_text(const std::filesystem::path & path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // A tiny model file (metadata only) at path.
    static void write_model(const std::filesystem::path & path) {
        std::filesystem::create_directories(path.parent_path());
        nabf_writer w;
        w.add_str("general.architecture", "toy");
        w.add_u32("toy.context_length", 256);
        w.write(path.string());
    }

    // The child double's file stem for a model name.
    std::filesystem::path child_file(const std::string & name, const std::string & ext) const {
        std::string out;
        for (const char c : name) {
            out += (std::isalnum((unsigned char) c) || c == '-' || c == '.') ? c : '_';
        }
        return children() / (out + ext);
    }
    void script(const std::string & name, const std::string & text) const {
        write_text(child_file(name, ".script"), text);
    }
    void clear_child(const std::string & name) const {
        for (const char * ext : {".script", ".record", ".gotexit"}) {
            std::error_code ec;
            std::filesystem::remove(child_file(name, ext), ec);
        }
    }
    // The "arg:" and "env:" entries of the child's last start.
    std::vector<std::string> record(const std::string & name, const std::string & kind) const {
        std::vector<std::string> out;
        std::istringstream in(read_text(child_file(name, ".record")));
        std::string line;
        while (std::getline(in, line)) {
            if (line == "start") {
                out.clear();
            } else if (line.compare(0, kind.size() + 1, kind + ":") == 0) {
                out.push_back(line.substr(kind.size() + 1));
            }
        }
        return out;
    }
    size_t starts(const std::string & name) const {
        std::istringstream in(read_text(child_file(name, ".record")));
        std::string line;
        size_t n = 0;
        while (std::getline(in, line)) {
            n += line == "start";
        }
        return n;
    }
    bool got_exit(const std::string & name) const { return std::filesystem::exists(child_file(name, ".gotexit")); }
};

// A registry over the given parameters whose children are the child double.
inline std::unique_ptr<server_models> router_make_models(common_params params, const std::string & child_bin) {
    router_kit::get();
    static char arg0[] = "tarn-server";
    char * argv[] = {arg0, nullptr};
    auto models = std::make_unique<server_models>(params, 1, argv);
    models->program_path = child_bin;
    return models;
}

// The router's routes over the given parameters whose children are child_bin.
inline std::unique_ptr<server_models_routes> router_make_routes(const common_params & params,
                                                                const std::string & child_bin) {
    static char arg0[] = "tarn-server";
    char * argv[] = {arg0, nullptr};
    auto routes = std::make_unique<server_models_routes>(params, 1, argv);
    routes->models.program_path = child_bin;
    return routes;
}

// An HTTP server on params' host and port with the routes add_routes registers, started; null when
// it cannot listen.
inline std::unique_ptr<server_http_context> router_serve(
    const common_params & params, const std::function<void(server_http_context &)> & add_routes) {
    auto http = std::make_unique<server_http_context>();
    if (!http->init(params)) {
        return nullptr;
    }
    add_routes(*http);
    http->is_ready = true;
    if (!http->start()) {
        return nullptr;
    }
    return http;
}

// Stops the server (when started), then the routes' children.
inline void router_stop(std::unique_ptr<server_http_context> & http, std::unique_ptr<server_models_routes> & routes) {
    if (http) {
        http->stop();
        http->join();
    }
    if (routes) {
        routes->models.unload_all();
    }
}

inline bool router_wait_until(const std::function<bool()> & pred, int timeout_ms = 10000) {
    return tarn_test::poll_until(pred, timeout_ms);
}

inline server_model_meta router_meta(server_models & m, const std::string & name) {
    auto meta = m.get_meta(name);
    return meta ? *meta : server_model_meta();
}

}   // namespace tarn_test
