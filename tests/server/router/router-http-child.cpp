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
// defaults 3 and 20), a POST to "/v1/streams/lookup" [{"model", "asked": its body,
// "conversation_id": the first id asked for + "::1"}, 7], anything
// else {"model", "method", "target", "body_size"}. Each request's method and target are appended
// to <dir>/<name>.requests. An upgrade to a WebSocket is served as serve_websocket says.
#include "child-script.h"
#include "loopback-http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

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

static std::string lower_text(std::string s) {
    for (char & ch : s) {
        ch = (char) std::tolower((unsigned char) ch);
    }
    return s;
}

// The realtime WebSocket: the upgrade's request line and headers go to <base>.ws-headers, then every frame is
// noted in <base>.frames ("text:" or "binary:" and its contents) and sent back in its kind; a
// text frame "bye" makes the child close with 1000 instead.
static void serve_websocket(const tarn_test::loopback_http_request & req, tarn_test::loopback_http_conn & c,
                            const std::string & base) {
    namespace net = boost::asio;
    namespace http = boost::beast::http;
    namespace bws = boost::beast::websocket;
    {
        std::ofstream out(base + ".ws-headers");
        out << req.method << " " << req.target << "\n";
        for (const auto & h : req.raw_headers) {
            out << h.first << ": " << h.second << "\n";
        }
    }
    http::request<http::string_body> up;
    up.method_string(req.method);
    up.target(req.target);
    up.version(11);
    for (const auto & h : req.raw_headers) {
        up.insert(h.first, h.second);
    }
    try {
        net::io_context ioc;
        net::ip::tcp::socket sock(ioc);
        sock.assign(net::ip::tcp::v4(), ::dup(c.fd));
        bws::stream<net::ip::tcp::socket> ws(std::move(sock));
        ws.accept(up);
        for (;;) {
            boost::beast::flat_buffer buf;
            ws.read(buf);
            const std::string msg = boost::beast::buffers_to_string(buf.data());
            const bool binary = ws.got_binary();
            std::ofstream(base + ".frames", std::ios::app) << (binary ? "binary:" : "text:") << msg << "\n";
            if (!binary && msg == "bye") {
                ws.close(bws::close_code::normal);
                return;
            }
            ws.binary(binary);
            ws.write(net::buffer(msg));
        }
    } catch (const std::exception &) {
        // the peer went away
    }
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
        if (lower_text(req.header("upgrade")) == "websocket") {
            serve_websocket(req, c, dir + "/" + file_name_of(name));
            return;
        }
        // stream routes: every call is noted in <name>.requests; a lookup answers an array
        std::ofstream(dir + "/" + file_name_of(name) + ".requests", std::ios::app)
            << req.method << " " << req.target << "\n";
        if (req.method == "POST" && req.target == "/v1/streams/lookup") {
            // the first id asked for comes back as a conversation of its own
            const std::string ids = "\"conversation_ids\":[\"";
            const size_t at = req.body.find(ids);
            const std::string first =
                at == std::string::npos
                    ? ""
                    : req.body.substr(at + ids.size(), req.body.find('"', at + ids.size()) - at - ids.size());
            c.send(tarn_test::loopback_http_answer(200, {{"Content-Type", "application/json"}},
                                                   "[{\"model\":\"" + name + "\",\"asked\":" + req.body +
                                                       ",\"conversation_id\":\"" + first + "::1\"},7]"));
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
