// The HTTP layer over real sockets on 127.0.0.1 and UNIX sockets in a temporary directory.
#include "params/common-params.h"
#include "base/json.h"
#include "base/log.h"
#include "raw-http-client.h"
#include "http/server-http.h"
#include "server-test-client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using test_client::reply;

// mkdtemp overwrites the X's in place, so the template has to be a writable array. The path is
// copied into the returned string before that array goes out of scope. If no directory can be
// made, the result is /tmp itself.
std::string temp_dir() {
    char tmpl[] = "/tmp/tarn-http-XXXXXX";
    const char * d = ::mkdtemp(tmpl);
    return d ? d : "/tmp";
}

// Linux lists one entry per live thread of the process under /proc/self/task, so the number of
// entries is the thread count. Returns -1 when the directory cannot be opened.
int count_threads() {
    int n = 0;
    DIR * d = ::opendir("/proc/self/task");
    if (!d) {
        return -1;
    }
    while (dirent * e = ::readdir(d)) {
        // The comparison adds 1 for a thread entry and 0 for "." and "..".
        n += e->d_name[0] != '.';
    }
    ::closedir(d);
    return n;
}

// Port 0 lets the kernel pick a free port, so tests do not compete for a fixed one. The port
// really used is read back from ctx.port after start.
common_params local_params() {
    common_params p;
    p.hosts = {"127.0.0.1"};
    p.port = 0;
    p.threads_http = 4;
    p.n_parallel = 1;
    return p;
}

// Turns the request as the handler saw it into JSON, so that a test can check the parsing from the
// client's side. Files are keyed by the first element of each req.files entry, which for a form is
// the field name.
common_json req_to_json(const server_http_req & req) {
    common_json j = common_json::object();
    j["params"] = common_json(req.params);
    j["path"] = req.path;
    j["query_string"] = req.query_string;
    j["body"] = req.body;
    common_json files = common_json::object();
    for (const auto & f : req.files) {
        common_json e = common_json::object();
        e["filename"] = f.second.filename;
        e["content_type"] = f.second.content_type;
        e["data"] = std::string(f.second.data.begin(), f.second.data.end());
        files[f.first] = e;
    }
    j["files"] = files;
    return j;
}

server_http_res_ptr echo(const server_http_req & req) {
    auto res = std::make_unique<server_http_res>();
    res->data = req_to_json(req).dump();
    return res;
}

// A started context on 127.0.0.1 with a free port, routes added by the caller first.
struct running_server {
    server_http_context ctx;

    // The order matters: init first, then the routes, then the ready flag, and start last, so no
    // request can arrive before its route exists. The checks are EXPECT because gtest's ASSERT
    // macros return from the function and cannot be used in a constructor; a failed init is
    // therefore recorded and the remaining steps still run.
    explicit running_server(const std::function<void(server_http_context &)> & routes,
                            common_params p = local_params()) {
        EXPECT_TRUE(ctx.init(p));
        routes(ctx);
        ctx.is_ready = true;   // past the request gate's loading check
        EXPECT_TRUE(ctx.start());
    }

    // stop comes before join, since join waits for server work that stop brings to an end. State
    // that handlers capture by reference must be declared before the running_server, so that it is
    // destroyed only after this has finished.
    ~running_server() {
        ctx.stop();
        ctx.join();
    }
};

// Counts on_complete calls.
struct counted_res : server_http_res {
    // Borrowed, not owned: the counter must outlive every response that points to it. It is atomic
    // because the test thread polls it while the server may be completing a response.
    std::atomic<int> * count;
    explicit counted_res(std::atomic<int> * c) : count(c) {}
    void on_complete() override { (*count)++; }
};

}   // namespace

// Malformed escapes pass through unchanged: "100%" and "%4" lack digits, and "%zz" has none that
// are hexadecimal. url_decode also leaves "+" alone, while query parameters read by the server
// turn it into a space, as RequestRecordsTable checks.
TEST(ServerHttpText, UrlDecodeQueryStringAndHostTable) {
    const std::pair<std::string, std::string> decode_cases[] = {
        {"a%2Fb", "a/b"},
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"a+b", "a+b"},
        {"%41%62", "Ab"},
        {"%e2%82%ac", "\xe2\x82\xac"},
    };
    for (const auto & c : decode_cases) {
        EXPECT_EQ(url_decode(c.first), c.second) << c.first;
    }
    EXPECT_EQ(build_query_string({}), "");
    EXPECT_EQ(build_query_string({{"x", "1"}, {"x", "2"}}), "x=1&x=2");
    // Inside a value, "&" and "=" must be escaped, or "c&d=e" would read back as two parameters.
    // The space becomes "+", and the characters ~!*'() stay as they are.
    EXPECT_EQ(build_query_string({{"a b", "c&d=e"}, {"k", "~!*'()"}}), "a+b=c%26d%3De&k=~!*'()");
    EXPECT_EQ(bracket_ipv6_host("::1"), "[::1]");
    EXPECT_EQ(bracket_ipv6_host("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(bracket_ipv6_host("localhost"), "localhost");
}

// The arguments are the requested size, the slots and the hardware threads. A positive request is
// taken as it is, while zero or less sizes the pool automatically: with four slots, 16 hardware
// threads give 15 and 4 hardware threads give 8.
TEST(ServerHttpSetup, PoolSizeFromHardwareThreadsAndSlots) {
    EXPECT_EQ(server_http_n_threads(-1, 4, 16), 15);
    EXPECT_EQ(server_http_n_threads(0, 4, 4), 8);
    EXPECT_EQ(server_http_n_threads(3, 4, 16), 3);

    // The override is static and so shared by every context in the process. It is set before init
    // and put back to 0 right after, which also shows that the pool size is fixed during init and
    // not worked out again when it is queried.
    server_http_context::hardware_threads_override = 16;
    common_params p = local_params();
    p.threads_http = 0;
    p.n_parallel = 4;
    server_http_context ctx;
    ASSERT_TRUE(ctx.init(p));
    server_http_context::hardware_threads_override = 0;
    EXPECT_EQ(ctx.n_threads_base(), 15);
    // The upper bound lies 1024 above the base: 15 + 1024 = 1039.
    EXPECT_EQ(ctx.n_threads_max(), 1039);
}

TEST(ServerHttpSetup, TcpAndUnixListenersBothAnswer) {
    const std::string dir = temp_dir();
    const std::string sock = dir + "/a.sock";
    common_params p = local_params();
    // One list carries both kinds of listener: an IP address and a file system path. The listening
    // addresses are expected in the same order as these hosts.
    p.hosts = {"127.0.0.1", sock};
    {
        // The inner block destroys the server before rmdir runs, because rmdir removes only an
        // empty directory and the socket lives inside it.
        running_server s([](server_http_context & ctx) { ctx.get("/echo", echo); }, p);
        ASSERT_NE(s.ctx.port, 0);
        // This has to be an ASSERT, as the next lines index both elements.
        ASSERT_EQ(s.ctx.listening_addresses.size(), 2u);
        EXPECT_EQ(s.ctx.listening_addresses[0], "http://127.0.0.1:" + std::to_string(s.ctx.port));
        EXPECT_EQ(s.ctx.listening_addresses[1], "unix://" + sock);

        const reply a = test_client::request(s.ctx.port, "GET", "/echo");
        const reply b = test_client::request_unix(sock, "GET", "/echo");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(b.status, 200);
        // The path in the answer shows that the request over the UNIX socket reached the same echo
        // route, not merely some handler answering 200.
        EXPECT_EQ(common_json::parse(b.body)["path"], "/echo");
    }
    ::rmdir(dir.c_str());
}

// With port 0 each TCP bind could be given a different port, while ctx.port holds a single number.
// The combination is refused in init, before anything is started.
TEST(ServerHttpSetup, TwoTcpAddressesWithPortZeroFailInit) {
    common_params p = local_params();
    p.hosts = {"127.0.0.1", "::1"};
    server_http_context ctx;
    EXPECT_FALSE(ctx.init(p));
}

// The same params object is used twice. The first init sees only the key and succeeds; the key is
// still set when the certificate is added, so the second init sees both and fails.
TEST(ServerHttpSetup, BothTlsFilesFailInitOneIsIgnored) {
    common_params p = local_params();
    p.ssl_key_file = "key.pem";
    {
        server_http_context ctx;
        EXPECT_TRUE(ctx.init(p));
    }
    p.ssl_cert_file = "cert.pem";
    server_http_context ctx;
    EXPECT_FALSE(ctx.init(p));
}

// A plain socket occupies a port first, so that start meets a real bind conflict. The test then
// checks that the failed start leaves neither threads nor a listed address behind.
TEST(ServerHttpSetup, TakenPortFailsStartWithoutLeftoverThreads) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero from the initializer, so the kernel chooses the port, and getsockname below
    // writes the chosen one back into addr.
    ASSERT_EQ(::bind(holder, (sockaddr *) &addr, sizeof(addr)), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(holder, (sockaddr *) &addr, &len);

    common_logger_instance();   // its writer thread is not ours to count
    const int before = count_threads();
    {
        common_params p = local_params();
        p.port = ntohs(addr.sin_port);
        server_http_context ctx;
        // init accepts the port even though it is taken; the conflict shows only in start.
        ASSERT_TRUE(ctx.init(p));
        EXPECT_FALSE(ctx.start());
        EXPECT_TRUE(ctx.listening_addresses.empty());
        // Counted while ctx is still alive. After the block its destructor could have ended
        // leftover threads and hidden them.
        EXPECT_EQ(count_threads(), before);
    }
    ::close(holder);
}

TEST(ServerHttpAdapters, RequestRecordsTable) {
    running_server s([](server_http_context & ctx) {
        ctx.get("/echo/:id", echo);
        ctx.post("/echo", echo);
        // Sends the body back without JSON around it, so bytes such as NUL and 0xff can be
        // compared exactly.
        ctx.post("/raw", [](const server_http_req & req) {
            auto res = std::make_unique<server_http_res>();
            res->data = req.body;
            return res;
        });
    });
    const int port = s.ctx.port;

    struct get_case {
        std::string target, key, want;
    };
    // When a query key is repeated the last value wins, so x=1&x=2 gives "2". In the query "+"
    // decodes to a space and %21 to "!", and a broken escape in the path is kept as it was sent.
    const get_case gets[] = {
        {"/echo/0?id_slot=7&id=7", "id", "0"},   // the path parameter wins
        {"/echo/a%2Fb", "id", "a/b"},          {"/echo/100%", "id", "100%"},      {"/echo/%zz", "id", "%zz"},
        {"/echo/1?x=1&x=2", "x", "2"},         {"/echo/1?q=a+b%21", "q", "a b!"},
    };
    for (const auto & c : gets) {
        const reply r = test_client::request(port, "GET", c.target);
        ASSERT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(common_json::parse(r.body)["params"][c.key], c.want) << c.target;
    }
    // The query string keeps both x values, although params holds only the last one.
    EXPECT_EQ(common_json::parse(test_client::request(port, "GET", "/echo/1?x=1&x=2").body)["query_string"], "x=1&x=2");

    const std::string boundary = "XyZ";
    // Builds one form field with its leading delimiter but without the closing one. Each body must
    // therefore end with "--XyZ--", or the form is incomplete.
    auto part = [&](const std::string & name, const std::string & value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::map<std::string, std::string> mp = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};

    struct post_case {
        std::string body, want_body;
        std::map<std::string, std::string> headers;
    };
    const std::string file_part = "--" + boundary +
                                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                                  "Content-Type: audio/wav\r\n\r\nRIFF\x01\x02\r\n";
    // The explicit length of 12 is needed because the literal contains a NUL; without it the
    // string would end after the 9 characters of "not json ".
    const std::string raw = std::string("not json \x00\xff{", 12) + "\r\n";
    // A form arrives as a JSON object in the body: a field sent once is a string, and a repeated
    // one becomes an array in order of arrival, even when another field stands between. A file
    // part adds nothing to it, hence "{}". A JSON body is passed on as text, with its space kept.
    const post_case posts[] = {
        {part("a", "1") + part("b", "2") + part("a", "3") + "--" + boundary + "--\r\n", R"({"a":["1","3"],"b":"2"})",
         mp},
        {part("n", "1") + part("n", "2") + part("n", "3") + "--" + boundary + "--\r\n", R"({"n":["1","2","3"]})", mp},
        {file_part + "--" + boundary + "--\r\n", "{}", mp},
        {R"({"x": 1})", R"({"x": 1})", {{"Content-Type", "application/json"}}},
    };
    for (const auto & c : posts) {
        const reply r = test_client::request(port, "POST", "/echo", c.body, c.headers);
        ASSERT_EQ(r.status, 200);
        const common_json j = common_json::parse(r.body);
        EXPECT_EQ(j["body"].get<std::string>(), c.want_body);
    }
    // a non-multipart body arrives byte for byte
    EXPECT_EQ(test_client::request(port, "POST", "/raw", raw, {{"Content-Type", "application/octet-stream"}}).body,
              raw);
    const common_json f = common_json::parse(
        test_client::request(port, "POST", "/echo", file_part + "--" + boundary + "--\r\n", mp).body);
    ASSERT_EQ(f["files"].size(), 1u);
    EXPECT_EQ(f["files"]["file"]["filename"], "a.wav");
    EXPECT_EQ(f["files"]["file"]["content_type"], "audio/wav");
    // The data is six bytes long. The CRLF after them belongs to the next delimiter and must not
    // end up in the file.
    EXPECT_EQ(f["files"]["file"]["data"], "RIFF\x01\x02");
}

TEST(ServerHttpAdapters, FixedAnswersNotFoundAndException) {
    running_server s([](server_http_context & ctx) {
        // The return type is spelled out because a lambda that only throws would otherwise be
        // deduced to return void.
        ctx.get("/throw", [](const server_http_req &) -> server_http_res_ptr { throw std::runtime_error("boom"); });
        // An int is not a std::exception and has no what() text, so it must be caught separately
        // and is answered with a fixed message.
        ctx.get("/throw-other", [](const server_http_req &) -> server_http_res_ptr { throw 42; });
    });
    const reply nf = test_client::request(s.ctx.port, "GET", "/nothing-here");
    EXPECT_EQ(nf.status, 404);
    // Compared as a string rather than as parsed JSON, so the order of the keys is part of what is
    // checked.
    EXPECT_EQ(nf.body, R"({"error":{"message":"File Not Found","type":"not_found_error","code":404}})");
    EXPECT_EQ(nf.headers.at("server"), "Tarnkit");

    const reply ex = test_client::request(s.ctx.port, "GET", "/throw");
    EXPECT_EQ(ex.status, 500);
    EXPECT_EQ(ex.body, "boom");
    EXPECT_EQ(ex.headers.at("content-type"), "text/plain");
    EXPECT_EQ(test_client::request(s.ctx.port, "GET", "/throw-other").body, "Unknown Exception");
}

TEST(ServerHttpAdapters, BodiesOverTheLimitAre413AndTheServerGoesOn) {
    common_params p = local_params();
    // The limit counts in MiB, so 1 means 1048576 bytes. A body of exactly that size is accepted
    // and one byte more is refused.
    p.max_body_size = 1;
    running_server s(
        [](server_http_context & ctx) {
            ctx.post("/size", [](const server_http_req & req) {
                auto res = std::make_unique<server_http_res>();
                res->data = std::to_string(req.body.size());
                return res;
            });
        },
        p);
    const int port = s.ctx.port;
    const size_t mib = 1024 * 1024;
    // The blank line that ends the headers is left out, so that each case can add its own framing
    // header first.
    const std::string head = "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string chunk = std::string(64 * 1024, 'c');
    std::string chunked_over = head + "Transfer-Encoding: chunked\r\n\r\n";
    // The condition includes equality, so the loop runs for sent = 0, 65536, ... 1048576. That is
    // 17 chunks or 1114112 bytes, one chunk over the limit, and no length is declared in advance.
    for (size_t sent = 0; sent <= mib; sent += chunk.size()) {
        // Chunk sizes are written in hexadecimal: 10000 is 65536, the length of chunk. Both have
        // to change together.
        chunked_over += "10000\r\n" + chunk + "\r\n";
    }
    chunked_over += "0\r\n\r\n";
    struct body_case {
        const char * name;
        std::string bytes;
        int status;
        std::string body;
    };
    const std::string refused =
        R"({"error":{"message":"request body is larger than 1 MiB","type":"invalid_request_error","code":413}})";
    const body_case cases[] = {
        {"at the limit", head + "Content-Length: 1048576\r\n\r\n" + std::string(mib, 'a'), 200, "1048576"},
        {"one byte over", head + "Content-Length: 1048577\r\n\r\n" + std::string(mib + 1, 'a'), 413, refused},
        // refused from the declared length alone, before any of the body is sent
        {"declared far over", head + "Content-Length: 99999999999\r\n\r\n", 413, refused},
        {"chunked over", chunked_over, 413, refused},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes are written by hand because the cases depend on exact framing, such as a
        // declared length with no body behind it.
        const std::string got = tarn_test::raw_http_exchange(port, c.bytes, 10000);
        EXPECT_EQ(tarn_test::raw_http_status(got), c.status) << got.substr(0, 200);
        EXPECT_EQ(tarn_test::raw_http_body(got), c.body);
    }
    // An ordinary request after the refusals shows that they did not harm the server.
    EXPECT_EQ(test_client::request(port, "POST", "/size", "small").body, "5");
}

TEST(ServerHttpAdapters, StreamsWholeAnswersAndOnCompleteOnce) {
    std::atomic<int> completed{0};
    running_server s([&](server_http_context & ctx) {
        ctx.get("/whole", [&](const server_http_req &) {
            auto res = std::make_unique<counted_res>(&completed);
            // Both routes set this header to "yes". The whole answer keeps it, while for the
            // stream the server replaces it with "no".
            res->headers["X-Accel-Buffering"] = "yes";
            res->data = "whole";
            return server_http_res_ptr(std::move(res));
        });
        // the producer reads the request on every call: the request must outlive the handler
        ctx.post("/stream", [&](const server_http_req & req) {
            auto res = std::make_unique<counted_res>(&completed);
            res->headers["X-Accel-Buffering"] = "yes";
            res->content_type = "text/event-stream";
            // The counter is shared with the producer because it has to live on after the handler
            // returns; a captured reference to a local would dangle.
            auto n = std::make_shared<int>(0);
            res->next = [&req, n](std::string & chunk) {
                // For the body "ab" the calls yield "ab0", "ab1" and "ab2". The third raises the
                // counter to 3 and returns false, yet its chunk must still be sent, which makes
                // "ab0ab1ab2".
                chunk = req.body + std::to_string((*n)++);
                return *n < 3;   // the last call still brings a chunk
            };
            return server_http_res_ptr(std::move(res));
        });
    });

    const reply w = test_client::request(s.ctx.port, "GET", "/whole");
    EXPECT_EQ(w.body, "whole");
    EXPECT_EQ(w.headers.at("x-accel-buffering"), "yes");
    EXPECT_EQ(completed.load(), 1);

    const reply st = test_client::request(s.ctx.port, "POST", "/stream", "ab");
    EXPECT_TRUE(st.chunked);
    EXPECT_EQ(st.body, "ab0ab1ab2");
    EXPECT_EQ(st.headers.at("x-accel-buffering"), "no");
    EXPECT_EQ(st.headers.at("content-type"), "text/event-stream");
    // the end of the stream reaches the client just before the server's release runs
    for (int i = 0; i < 200 && completed.load() < 2; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop above stops as soon as the count reaches 2. This extra pause gives a wrong second
    // completion time to show up as 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(completed.load(), 2);
}

TEST(ServerHttpAdapters, ClientGoneMidStreamStopsAndCompletesOnce) {
    std::atomic<int> completed{0};
    std::mutex m;
    std::condition_variable cv;
    // saw_stop and t_stop are written on a server thread and read by the test, both under m.
    bool saw_stop = false;
    std::chrono::steady_clock::time_point t_stop;

    running_server s([&](server_http_context & ctx) {
        ctx.get("/forever", [&](const server_http_req & req) {
            auto res = std::make_unique<counted_res>(&completed);
            res->next = [&](std::string & chunk) {
                // Asked before each chunk. Returning false ends the stream, which is what leads to
                // on_complete.
                if (req.should_stop()) {
                    std::lock_guard<std::mutex> lk(m);
                    saw_stop = true;
                    t_stop = std::chrono::steady_clock::now();
                    cv.notify_all();
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                chunk = "x";
                return true;
            };
            return server_http_res_ptr(std::move(res));
        });
    });

    std::chrono::steady_clock::time_point t_close;
    {
        namespace net = boost::asio;
        net::io_context ioc;
        net::ip::tcp::socket sock(ioc);
        sock.connect({net::ip::make_address("127.0.0.1"), (unsigned short) s.ctx.port});
        const std::string req = "GET /forever HTTP/1.1\r\nHost: x\r\n\r\n";
        net::write(sock, net::buffer(req));
        char buf[256];
        sock.read_some(net::buffer(buf));   // the stream is running
        // Taken just before the close, so the difference measured below covers the whole time
        // until the producer notices it.
        t_close = std::chrono::steady_clock::now();
        sock.close();
    }
    std::unique_lock<std::mutex> lk(m);
    // The predicate covers the case where the producer saw the stop before this wait began and its
    // notification was missed.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return saw_stop; }));
    // the stream runs until it is stopped: a missed close would never be seen
    EXPECT_LT(t_stop - t_close, std::chrono::seconds(5));
    lk.unlock();
    // The response completes only after the producer has returned false, so the count may lag
    // behind saw_stop. The loop allows it about two seconds.
    for (int i = 0; i < 200 && completed.load() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(completed.load(), 1);
}

TEST(ServerHttpAdapters, StopEndsOpenStreamsSoJoinReturns) {
    std::atomic<bool> streaming{false};
    // Held by pointer so that the test can destroy the server at a chosen moment and from another
    // thread.
    auto s = std::make_unique<running_server>([&](server_http_context & ctx) {
        ctx.get("/forever", [&](const server_http_req & req) {
            auto res = std::make_unique<server_http_res>();
            res->next = [&](std::string & chunk) {
                streaming = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                chunk = "x";
                // The only way out of this stream: the client never leaves by itself, so
                // should_stop has to turn true because the server is stopping.
                return !req.should_stop();
            };
            return server_http_res_ptr(std::move(res));
        });
    });
    const int port = s->ctx.port;
    // The request cannot finish while the stream runs, so it needs its own thread. Exceptions are
    // dropped because the shutdown may cut the answer short, and only the shutdown is judged here.
    auto client = std::async(std::launch::async, [port] {
        try {
            test_client::request(port, "GET", "/forever");
        } catch (...) {
        }
    });
    // Stopping earlier could miss the case, since the server might have no open stream yet.
    while (!streaming) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Runs the destructor, which is stop and then join, on another thread. If join hangs, the
    // timed wait below records a failure.
    auto stopped = std::async(std::launch::async, [&] { s.reset(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    client.wait();
}

TEST(ServerHttpWebSocket, EchoKeepsKindsAndConcurrentSendsNeverInterleave) {
    running_server s([](server_http_context & ctx) {
        ctx.websocket("/ws", [](const server_http_req &, server_http_context::ws_conn & conn) {
            std::string msg;
            for (;;) {
                // receive returns 0 once the connection has ended and 2 for a binary message; here
                // any other value is echoed as text.
                const int kind = conn.receive(msg);
                if (kind == 0) {
                    return;
                }
                if (msg == "burst") {
                    auto sender = [&conn](char c) {
                        for (int i = 0; i < 200; i++) {
                            conn.send_text(std::string(8192, c));
                        }
                    };
                    // Two threads send 200 messages each over the same connection without a lock
                    // of their own, so keeping frames whole is up to conn.
                    std::thread a(sender, 'A');
                    std::thread b(sender, 'B');
                    // Both joins must come before the close: the senders use conn by reference,
                    // and all 400 messages have to go out ahead of the close frame.
                    a.join();
                    b.join();
                    conn.close();
                    return;
                }
                if (kind == 2) {
                    conn.send_binary(msg);
                } else {
                    conn.send_text(msg);
                }
            }
        });
    });

    namespace net = boost::asio;
    net::io_context ioc;
    test_client::ws_stream ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), (unsigned short) s.ctx.port});
    ws.handshake("127.0.0.1", "/ws");

    // The second message contains a NUL and so needs its explicit length. The last one is over
    // 65535 bytes and therefore uses the longest WebSocket length form.
    const std::pair<std::string, bool> msgs[] = {
        {"hello", false}, {std::string("\x00\x01\xff", 3), true}, {std::string(100000, 'z'), false}};
    for (const auto & m : msgs) {
        ws.binary(m.second);
        ws.write(net::buffer(m.first));
        boost::beast::flat_buffer buf;
        ws.read(buf);
        EXPECT_EQ(ws.got_binary(), m.second);
        EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), m.first);
    }

    ws.text(true);
    ws.write(net::buffer(std::string("burst")));
    int counts[2] = {0, 0};
    // Reads until the server's close arrives as an error; the totals after the loop show whether
    // anything was lost before it.
    for (;;) {
        boost::beast::flat_buffer buf;
        boost::beast::error_code ec;
        ws.read(buf, ec);
        if (ec) {
            break;
        }
        const std::string m = boost::beast::buffers_to_string(buf.data());
        ASSERT_EQ(m.size(), 8192u);
        // A message holds 8192 copies of a single letter, so any other character in it means that
        // two sends were mixed. The size check before this also guarantees that m[0] exists.
        ASSERT_EQ(m.find_first_not_of(m[0]), std::string::npos);
        counts[m[0] == 'B']++;
    }
    EXPECT_EQ(counts[0], 200);
    EXPECT_EQ(counts[1], 200);
}

// The handler closes while its reader thread is between two reads and the client has stopped
// reading: the close must not wait out the read time-out for the client's answer, and the reader's
// next read sees the end.
TEST(ServerHttpWebSocket, CloseBetweenAnotherThreadsReadsEndsWithoutThePeersAnswer) {
    std::promise<void> handler_done;
    // Starts at -1 so that a second read that never happened cannot be mistaken for the 0 that
    // marks the end.
    std::atomic<int> second_read{-1};
    common_params p = local_params();
    // Long on purpose: a close that waited for this time-out would not be done within the wait for
    // handler_done below.
    p.timeout_read = 60;
    running_server s(
        [&](server_http_context & ctx) {
            ctx.websocket("/ws", [&](const server_http_req &, server_http_context::ws_conn & conn) {
                // The two promises fix the order across the threads: first read done, then close,
                // then second read. Without them the close could fall inside a read, which is a
                // different case.
                std::promise<void> got_first;
                std::promise<void> closed;
                std::thread reader([&] {
                    std::string msg;
                    conn.receive(msg);
                    got_first.set_value();
                    closed.get_future().wait();
                    second_read = conn.receive(msg);
                });
                got_first.get_future().wait();
                conn.close();
                closed.set_value();
                reader.join();
                handler_done.set_value();
            });
        },
        p);

    namespace net = boost::asio;
    net::io_context ioc;
    test_client::ws_stream ws(ioc);
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), (unsigned short) s.ctx.port});
    ws.handshake("127.0.0.1", "/ws");
    ws.write(net::buffer(std::string("one")));
    // The client does not read until the handler is done. Beast answers a close frame only while
    // reading, so the server cannot have had an answer by this point.
    ASSERT_EQ(handler_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(second_read.load(), 0);

    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws.read(buf, ec);
    EXPECT_TRUE(ec);   // the server has gone by now, so the client's own closing may fail too
    EXPECT_EQ(ws.reason().code, boost::beast::websocket::close_code::normal);
}

// A client that leaves before the handler's first read is seen by is_open without reading: a close
// frame alone or behind whole messages of each length form, a reset, a shutdown; a client that
// stays is not taken for gone. Nothing is consumed: the messages are still read whole afterwards.
TEST(ServerHttpWebSocket, APeerThatLeavesBeforeTheFirstReadIsSeenWithoutReading) {
    namespace net = boost::asio;
    enum class leave_by {
        staying,
        close_frame,
        reset,
        shutdown
    };
    struct row {
        const char * name;
        std::vector<std::string> messages;
        leave_by leave;
    };
    // The sizes 1, 1000 and 100000 fall into the three WebSocket length forms: up to 125 bytes in
    // the short field, up to 65535 in 16 bits, and above that in 64 bits.
    const std::vector<row> rows = {
        {"stays, messages sent", {"a", std::string(1000, 'm')}, leave_by::staying},
        {"close frame alone", {}, leave_by::close_frame},
        {"close frame behind messages", {"a", std::string(1000, 'm'), std::string(100000, 'z')}, leave_by::close_frame},
        {"reset", {}, leave_by::reset},
        {"shutdown", {}, leave_by::shutdown},
    };
    for (const row & r : rows) {
        // Holds the handler back until the client has sent its messages and begun to leave. The
        // promises are declared before the server, so they are still alive while its handler
        // finishes.
        std::promise<void> go;
        std::shared_future<void> go_f = go.get_future().share();
        std::promise<bool> left_p;
        std::promise<std::vector<std::string>> read_p;
        running_server s([&](server_http_context & ctx) {
            ctx.websocket("/ws", [&](const server_http_req & req, server_http_context::ws_conn & conn) {
                go_f.wait();
                bool left = !conn.is_open();
                // bounded: the client's leaving may still be on its way
                for (int i = 0; !left && r.leave != leave_by::staying && i < 20000; i++) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    left = !conn.is_open();
                }
                // The request's should_stop has to agree with is_open, for a client that left as
                // well as for one that stayed.
                EXPECT_EQ(req.should_stop(), left) << r.name;
                left_p.set_value(left);
                std::vector<std::string> got;
                std::string msg;
                // Only now is anything read. What was sent before the client left must still come
                // out whole, followed by 0 for the end.
                while (conn.receive(msg) != 0) {
                    got.push_back(msg);
                }
                read_p.set_value(got);
            });
        });
        net::io_context ioc;
        test_client::ws_stream ws(ioc);
        ws.next_layer().connect({net::ip::make_address("127.0.0.1"), (unsigned short) s.ctx.port});
        ws.handshake("127.0.0.1", "/ws");
        for (const std::string & m : r.messages) {
            ws.write(net::buffer(m));
        }
        // the client's close waits for the server's answer, which comes once the handler reads
        const auto close_in_background = [&ws] {
            return std::async(std::launch::async, [&ws] {
                boost::beast::error_code ec;
                ws.close(boost::beast::websocket::close_code::normal, ec);
            });
        };
        std::future<void> closing;
        if (r.leave == leave_by::close_frame) {
            closing = close_in_background();
        } else if (r.leave == leave_by::reset) {
            // Lingering with a zero time-out makes close send a TCP reset instead of an orderly
            // end.
            ws.next_layer().set_option(net::socket_base::linger(true, 0));
            ws.next_layer().close();
        } else if (r.leave == leave_by::shutdown) {
            // Closes only the sending side: the server sees the end of the TCP stream without a
            // WebSocket close frame, while the client's socket stays open for receiving.
            ws.next_layer().shutdown(net::ip::tcp::socket::shutdown_send);
        }
        go.set_value();
        std::future<bool> left_f = left_p.get_future();
        ASSERT_EQ(left_f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << r.name;
        EXPECT_EQ(left_f.get(), r.leave != leave_by::staying) << r.name;
        // The client that stayed has to close now, or the handler's receive loop would keep
        // waiting for another message.
        if (r.leave == leave_by::staying) {
            closing = close_in_background();
        }
        std::future<std::vector<std::string>> read_f = read_p.get_future();
        ASSERT_EQ(read_f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << r.name;
        EXPECT_EQ(read_f.get(), r.messages) << r.name;
        // The reset and shutdown rows never start a background close, so their future is empty and
        // must not be waited on.
        if (closing.valid()) {
            EXPECT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << r.name;
        }
    }
}
