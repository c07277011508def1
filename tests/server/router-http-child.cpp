// Plays a model instance that answers HTTP, for the routing tests. It takes its model name after
// "--alias" and its port after "--port", and runs <dir>/<name>.script (dir from
// ROUTER_CHILD_DOUBLE_DIR), one command a line:
//   serve                 starts answering HTTP on 127.0.0.1:<port>
//   loading | ready       that state line on standard output
//   sleep MS
//   wait-file NAME        waits until <dir>/NAME exists
//   wait-exit             reads standard input until the exit command (exit 0) or its end (exit 1)
//   exit CODE
// Without a script: serve, loading, ready, wait-exit.
// A request without "Authorization: Bearer <TARN_SERVER_CHILD_TOKEN>" gets 401. Otherwise a POST
// whose body has "stream":true gets server-sent events ("events":N of them, "delay_ms":D apart,
// defaults 3 and 20), anything else {"model", "method", "target", "body_size"}.
#include "child-script.h"
#include "loopback-http.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

static std::string file_name_of(const std::string & name) {
    std::string out;
    for (const char c : name) {
        out += (std::isalnum((unsigned char) c) || c == '-' || c == '.') ? c : '_';
    }
    return out;
}

static int int_member(const std::string & body, const std::string & key, int def) {
    const std::string pat = "\"" + key + "\":";
    const size_t at = body.find(pat);
    return at == std::string::npos ? def : std::atoi(body.c_str() + at + pat.size());
}

static void state_line(const std::string & state, const std::string & name) {
    std::printf("cmd_child_to_router:state:{\"state\":\"%s\",\"payload\":{\"model\":\"%s\"}}\n", state.c_str(),
                name.c_str());
    std::fflush(stdout);
}

int main(int argc, char ** argv) {
    std::string name = "unnamed";
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--alias" || a == "-a") {
            name = argv[i + 1];
        } else if (a == "--port") {
            port = std::atoi(argv[i + 1]);
        }
    }
    const char * dir_env = std::getenv("ROUTER_CHILD_DOUBLE_DIR");
    const std::string dir = dir_env ? dir_env : "/tmp";
    const char * token_env = std::getenv("TARN_SERVER_CHILD_TOKEN");
    const std::string auth = std::string("Bearer ") + (token_env ? token_env : "");

    std::ifstream script_file(dir + "/" + file_name_of(name) + ".script");
    std::string script;
    if (script_file) {
        script.assign(std::istreambuf_iterator<char>(script_file), std::istreambuf_iterator<char>());
    } else {
        script = "serve\nloading\nready\nwait-exit\n";
    }

    std::unique_ptr<tarn_test::loopback_http_server> server;
    auto handler = [&](const tarn_test::loopback_http_request & req, tarn_test::loopback_http_conn & c) {
        if (token_env == nullptr || req.header("authorization") != auth) {
            c.send(tarn_test::loopback_http_answer(401, {{"Content-Type", "application/json"}},
                                                   R"({"error":"unauthorized"})"));
            return;
        }
        if (req.method == "POST" && req.body.find("\"stream\":true") != std::string::npos) {
            const int events = int_member(req.body, "events", 3);
            const int delay = int_member(req.body, "delay_ms", 20);
            c.send(tarn_test::loopback_http_chunked_head(200, {{"Content-Type", "text/event-stream"}}));
            for (int i = 0; i < events && !c.server_stopping(); ++i) {
                if (!c.send_chunk("data: {\"model\":\"" + name + "\",\"i\":" + std::to_string(i) + "}\n\n")) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            }
            c.end_chunks();
            return;
        }
        c.send(tarn_test::loopback_http_answer(200, {{"Content-Type", "application/json"}},
                                               "{\"model\":\"" + name + "\",\"method\":\"" + req.method +
                                                   "\",\"target\":\"" + req.target +
                                                   "\",\"body_size\":" + std::to_string(req.body.size()) + "}"));
    };

    size_t at = 0;
    std::string cmd, arg;
    while (tarn_test::next_script_command(script, at, cmd, arg)) {
        if (cmd == "serve") {
            server = std::make_unique<tarn_test::loopback_http_server>(handler, port);
            if (!server->ok()) {
                std::fprintf(stderr, "cannot listen on port %d\n", port);
                return 2;
            }
        } else if (cmd == "loading" || cmd == "ready") {
            state_line(cmd, name);
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
        } else if (cmd == "wait-file") {
            while (!std::ifstream(dir + "/" + arg)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (cmd == "wait-exit") {
            std::string in;
            while (std::getline(std::cin, in)) {
                if (in.find("cmd_router_to_child:exit") != std::string::npos) {
                    return 0;
                }
            }
            return 1;
        } else if (cmd == "exit") {
            return std::stoi(arg);
        }
    }
    return 0;
}
