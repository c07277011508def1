// What serving costs per generated token: streamed greedy completions of 256 tokens over loopback
// HTTP against a loaded server (1 stream, or 8 streams at once, read by one client thread over
// connections kept open between rounds, as a load generator does), and the same sequences decoded
// with the model library directly (one token per sequence per step, argmax of each row) on the
// same model in the same run, on the server's loop thread. The model is a generated "tarn"
// decoder (n_embd 256, 4 layers, f16, 4 threads; and, for 1, 2, 4 and 8 streams and for four long
// streams after four short ones of 64 tokens, a 1B-shaped one on 16 threads). End-of-generation
// tokens are masked on both sides so every sequence runs its steps. The counters are tokens/s of
// each side and their ratio, the median and the lowest of the per-round ratios (a library round
// and a served round run back to back, each first in turn, so each pair sees the same load), each
// side's time per step outside its model calls and the mean compute team each side got (others'
// load shrinks it), the ratio of the fastest rounds of each side, the share of the served time spent
// inside the model call, the model calls per generation step (1: all streams share each decode),
// the median time between two model calls (the serving pass) and the served model call's time
// against the library's step. The shared-context rows run the library on the server's own context,
// so that what two contexts' buffers may differ in speed stays out of the comparison. Control
// rows run the library alone on each context, and the library's 8-sequence rounds alone and with
// readers woken after each step as the server's are (no serving work): the host's own cost of
// that wake structure. The worst round's own figures (`worst_*`) say what differed in it: both
// sides' teams, the served call against the library's step, and each side's time per step
// outside its model calls. The distinct-prompt rows run 1, 2, 4 and 8 streams of 128 tokens on the
// 1B-shaped model, each stream from a one-token prompt of its own (the library's sequences start
// from the same tokens), and add each side's speed-up over its own one-stream row. Every row
// gives the spread of its rounds: each side's median, lowest and highest tokens/s and the
// per-pair ratio's median, lowest and highest.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-arch-decode.h"
#include "bench-server-model.h"
#include "bench-server-serve.h"
#include "bench-tarn-1b-model.h"
#include "base/log.h"
#include "engine/tasks/server-queue.h"
#include "api/server-routes.h"
#include "cpu/vec/nabla-cpu-impl.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <boost/beast/http.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int32_t N_SEQ_MAX = 8;
constexpr int32_t N_PREDICT = 256;
constexpr int32_t N_SHORT = 64;               // the short streams of a round of long ones after short ones
constexpr int32_t N_PREDICT_DISTINCT = 128;   // the tokens of a stream in the rounds of distinct prompts

// What a round decodes: n streams (sequences) of n_predict tokens, n_short of them (the last ones)
// only N_SHORT; all from the same one-token prompt, or each from a one-token prompt of its own.
struct round_shape {
    int32_t n = 1;
    int32_t n_short = 0;
    int32_t n_predict = N_PREDICT;
    bool distinct = false;

    int32_t tokens_of(int32_t i) const { return i < n - n_short ? n_predict : N_SHORT; }
    int32_t tokens() const { return (n - n_short) * n_predict + n_short * N_SHORT; }
};

// The two model shapes: the small decoder, where serving's own cost shows most, and the 1B-shaped
// one of the decode benchmarks on 16 threads, the shape a user serves.
enum model_shape : int {
    SMALL = 0,
    ONE_B = 1
};

int threads_of(model_shape shape) { return shape == SMALL ? 4 : 16; }

// The f16 model file of a shape, in dir or (the 1B-shaped one) a temporary file removed at exit.
std::string model_path(model_shape shape, tarn_test::model_dir & dir) {
    if (shape == SMALL) {
        return dir.write(tarn_test::make_arch_fixture(bench_server_model::desc(), NABLA_TYPE_F16).w,
                         "bench-completions.nabf");
    }
    // kept on the heap: a handler registered while a static is being made runs after that
    // static's destructor, which would leave the 2 GB file behind
    static const std::string * path = [] {
        const std::string * p =
            new std::string(bench_tarn_1b::write_model(NABLA_TYPE_F16, "bench-completions-1b").path);
        std::atexit([] { std::remove(path->c_str()); });
        return p;
    }();
    return *path;
}

// The served model calls, timed: their share of the served wall time is the part the library
// loop also pays; the rest is serving.
struct timed_ops : server_slot_ops {
    std::atomic<int64_t> ns_decode{0};
    std::atomic<int64_t> n_calls{0};
    // from the end of one model call to the start of the next, when that is under 5 ms (longer
    // ones fall between rounds): the serving work of one pass
    std::vector<double> gaps_us;
    std::chrono::steady_clock::time_point t_end{};
    int32_t process(server_context & ctx, int32_t off, int32_t n, bool any_output) override {
        n_calls++;
        const auto t0 = std::chrono::steady_clock::now();
        const double gap = std::chrono::duration<double, std::micro>(t0 - t_end).count();
        if (gap < 5000.0) {
            gaps_us.push_back(gap);
        }
        const int32_t ret = server_slot_ops::process(ctx, off, n, any_output);
        t_end = std::chrono::steady_clock::now();
        ns_decode += std::chrono::duration_cast<std::chrono::nanoseconds>(t_end - t0).count();
        return ret;
    }
};

namespace http = boost::beast::http;

[[noreturn]] void fail(const char * what) {
    fprintf(stderr, "stream client: %s\n", what);
    exit(1);
}

void send_all(int fd, const std::string & s) {
    for (size_t off = 0; off < s.size();) {
        const ssize_t k = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (k <= 0) {
            fail("send");
        }
        off += (size_t) k;
    }
}

// Streamed responses on keep-alive connections, all read by the calling thread: a thread per
// stream would put eight more threads to wake on every token beside the compute threads.
class stream_client {
public:
    stream_client(int port, const std::string & target, const std::string & body) :
        port(port), target(target), request(request_of(body)) {}
    ~stream_client() {
        for (int fd : fds) {
            close(fd);
        }
    }

    // n requests at once; each response's body, de-chunked. Exits on a connection error.
    std::vector<std::string> round(int32_t n) { return round(std::vector<std::string>((size_t) n, request)); }

    // The HTTP request of a body to the client's target.
    std::string request_of(const std::string & body) const {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // The given requests at once, one a connection.
    std::vector<std::string> round(const std::vector<std::string> & requests) {
        const int32_t n = (int32_t) requests.size();
        while ((int32_t) fds.size() < n) {
            fds.push_back(connect_one());
        }
        // the server closes a connection left idle for some seconds (while rounds of fewer
        // streams ran): nothing else can be pending on one between rounds
        for (int32_t i = 0; i < n; i++) {
            pollfd p = {fds[(size_t) i], POLLIN | POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0) {
                close(fds[(size_t) i]);
                fds[(size_t) i] = connect_one();
            }
        }
        std::vector<response> rs((size_t) n);
        std::vector<pollfd> pfds((size_t) n);
        for (int32_t i = 0; i < n; i++) {
            send_all(fds[(size_t) i], requests[(size_t) i]);
            pfds[(size_t) i] = {fds[(size_t) i], POLLIN, 0};
        }
        int32_t open = n;
        std::vector<char> buf(1 << 16);
        while (open > 0) {
            if (poll(pfds.data(), pfds.size(), -1) < 0) {
                fail("poll");
            }
            for (size_t i = 0; i < pfds.size(); i++) {
                if (pfds[i].fd < 0 || pfds[i].revents == 0) {
                    continue;
                }
                const ssize_t k = recv(pfds[i].fd, buf.data(), buf.size(), 0);
                if (k <= 0) {
                    fail("the server closed a stream");
                }
                if (rs[i].feed(buf.data(), (size_t) k)) {
                    pfds[i].fd = -1;
                    open--;
                }
            }
        }
        std::vector<std::string> bodies;
        for (response & r : rs) {
            bodies.push_back(std::move(r.parser.get().body()));
        }
        return bodies;
    }

private:
    // One streamed response as it arrives, parsed (and de-chunked) by the HTTP library the server
    // itself uses.
    struct response {
        http::response_parser<http::string_body> parser;
        std::string pending;   // bytes the parser has not taken yet

        // True once the whole response has arrived.
        bool feed(const char * data, size_t n) {
            pending.append(data, n);
            while (!pending.empty() && !parser.is_done()) {
                boost::beast::error_code ec;
                const size_t used = parser.put(boost::asio::buffer(pending), ec);
                pending.erase(0, used);
                if (ec == http::error::need_more) {
                    break;
                }
                if (ec) {
                    fail("not an HTTP response");
                }
            }
            if (parser.is_header_done() && (parser.get().result_int() != 200 || !parser.get().chunked())) {
                fail("not a streamed 200 response");
            }
            return parser.is_done();
        }
    };

    int connect_one() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t) port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, (const sockaddr *) &a, sizeof(a)) != 0) {
            fail("connect");
        }
        return fd;
    }

    int port;
    std::string target;
    std::string request;
    std::vector<int> fds;
};

template <typename F> double seconds_of(F && f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct bench_server : bench_server_serve::served_context {
    tarn_context * lib_ctx = nullptr;
    std::mutex lib_mutex;
    std::condition_variable lib_cv;
    int32_t lib_request = 0;   // sequences of the library round the loop is to run (0: none)
    round_shape lib_request_shape;
    // the context it decodes on
    tarn_context * lib_request_ctx = nullptr;
    double lib_seconds = 0.0;
    double lib_process_seconds = 0.0;   // of the last library round, in its model calls
    std::vector<tarn_token> eog;
    common_json request;               // the completion request but its prompt and length
    std::vector<tarn_token> prompts;   // the first tokens of the streams of distinct prompts
    // run after each library step (set between rounds)
    std::function<void()> lib_after_step;
    std::shared_ptr<timed_ops> ops;
    std::unique_ptr<stream_client> client;

    explicit bench_server(model_shape shape) {
        bench_server_model::quiet_logs();
        const int n_threads = threads_of(shape);
        common_params p;
        p.model.path = model_path(shape, dir);
        p.fit = false;
        p.n_ctx = N_SEQ_MAX * 512;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.n_parallel = N_SEQ_MAX;
        p.cpu_params.n_threads = n_threads;
        p.cpu_params_batch.n_threads = n_threads;
        p.warmup = false;
        p.cache_idle_slots = false;
        p.cache_ram = 0;
        p.hosts = {"127.0.0.1"};
        p.port = 0;
        p.threads_http = N_SEQ_MAX + 2;
        bench_server_serve::load(*ctx, routes, p);
        ops = std::make_shared<timed_ops>();
        ctx->slot_ops = ops;
        // The library rounds run inside a pass of the server's loop: the CPU backend's OpenMP team
        // belongs to the thread that starts it, so both sides then compute on the same threads
        // (on a virtual machine, two teams can differ in speed for a whole run).
        std::function<void()> pass = ctx->task_queue.callback_update_slots;
        ctx->task_queue.callback_update_slots = [this, pass] {
            int32_t n = 0;
            round_shape shape;
            tarn_context * on = nullptr;
            {
                std::lock_guard<std::mutex> lock(lib_mutex);
                n = lib_request;
                shape = lib_request_shape;
                on = lib_request_ctx;
            }
            if (n > 0) {
                double in_calls = 0.0;
                const double t = seconds_of([&] { in_calls = library_steps(on, shape); });
                std::lock_guard<std::mutex> lock(lib_mutex);
                lib_request = 0;
                lib_seconds = t;
                lib_process_seconds = in_calls;
                lib_cv.notify_all();
            }
            pass();
        };
        bench_server_serve::serve(*ctx, *routes, http, loop);

        const tarn_vocab * vocab = tarn_model_get_vocab(ctx->model);
        common_json bias = common_json::array();
        for (int32_t v = 0; v < tarn_vocab_n_tokens(vocab); v++) {
            if (tarn_vocab_is_eog(vocab, v)) {
                eog.push_back(v);
                bias.push_back(common_json::array({v, false}));
            }
        }
        // distinct prompts: tokens spread over the vocabulary, none an end of generation
        const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
        for (int32_t v = 2; v < n_vocab && (int32_t) prompts.size() < N_SEQ_MAX; v += 1 + n_vocab / (2 * N_SEQ_MAX)) {
            if (!tarn_vocab_is_eog(vocab, v)) {
                prompts.push_back(v);
            }
        }
        if ((int32_t) prompts.size() < N_SEQ_MAX) {
            fprintf(stderr, "too few tokens for distinct prompts\n");
            exit(1);
        }
        request = common_json::object();
        request["stream"] = true;
        request["temperature"] = 0.0;
        request["cache_prompt"] = false;
        request["logit_bias"] = bias;
        client = std::make_unique<stream_client>(http.port, "/completion", body_of(1, N_PREDICT));

        lib_ctx = bench_server_model::library_context(ctx->model, N_SEQ_MAX * 512, N_SEQ_MAX, n_threads);
    }
    ~bench_server() {
        client.reset();
        tarn_free(lib_ctx);
        bench_server_serve::stop(*ctx, http, loop);
    }

    // The completion request of one stream: the prompt the single token `first`, n_predict tokens.
    std::string body_of(tarn_token first, int32_t n_predict) const {
        common_json req = request;
        req["prompt"] = common_json::array({first});
        req["n_predict"] = n_predict;
        return req.dump();
    }

    // The first token (the prompt) of stream i of a round.
    tarn_token first_token(const round_shape & shape, int32_t i) const {
        return shape.distinct ? prompts[(size_t) i] : 1;
    }

    // The round's sequences decoded together by the library, on the loop's thread; its seconds.
    // On the server's own context (idle between rounds: with prompt caching off every request
    // evaluates its prompt afresh) both sides also share the cache and compute buffers, so what
    // remains between them is serving alone.
    double library_round(const round_shape & shape, bool on_server_context = false) {
        {
            std::lock_guard<std::mutex> lock(lib_mutex);
            lib_request = shape.n;
            lib_request_shape = shape;
            lib_request_ctx = on_server_context ? ctx->ctx : lib_ctx;
        }
        server_queue_post_next_response(ctx->task_queue);   // wakes the idle loop for a pass
        std::unique_lock<std::mutex> lock(lib_mutex);
        lib_cv.wait(lock, [&] { return lib_request == 0; });
        return lib_seconds;
    }

    // The library's round; the seconds of its model calls. The sequences that end early are the
    // last ones, whose cache stays, as a finished slot's does. Each sequence's first step decodes
    // its prompt token at position 0, as the server's prompt pass does.
    double library_steps(tarn_context * lctx, const round_shape & shape) {
        const int32_t n = shape.n, n_short = shape.n_short;
        const int32_t n_vocab = tarn_vocab_n_tokens(tarn_model_get_vocab(ctx->model));
        tarn_memory_clear(tarn_get_memory(lctx), true);
        tarn_batch_ext * b = tarn_batch_ext_init(lctx);
        std::vector<tarn_token> last((size_t) n);
        for (int32_t i = 0; i < n; i++) {
            last[(size_t) i] = first_token(shape, i);
        }
        std::vector<bool> masked((size_t) n_vocab, false);
        for (tarn_token v : eog) {
            masked[(size_t) v] = true;
        }
        double in_calls = 0.0;
        const int32_t first = n_short > 0 ? N_SHORT : shape.n_predict;
        bench_server_model::greedy_steps(lctx, b, last, first, masked, lib_after_step, 0, &in_calls);
        if (n_short > 0) {
            last.resize((size_t) (n - n_short));
            bench_server_model::greedy_steps(lctx, b, last, shape.n_predict - N_SHORT, masked, lib_after_step, N_SHORT,
                                             &in_calls);
        }
        tarn_batch_ext_free(b);
        return in_calls;
    }

    // The round's streamed completions at once; fails the run unless every stream generated
    // every token.
    void server_round(const round_shape & shape) {
        std::vector<std::string> requests;
        for (int32_t i = 0; i < shape.n; i++) {
            requests.push_back(client->request_of(body_of(first_token(shape, i), shape.tokens_of(i))));
        }
        const std::vector<std::string> replies = client->round(requests);
        for (size_t i = 0; i < replies.size(); i++) {
            const std::string & events = replies[i];
            const int32_t want = shape.tokens_of((int32_t) i);
            const size_t last = events.rfind("data: {");
            const size_t end = last == std::string::npos ? last : events.find('\n', last);
            if (end == std::string::npos ||
                common_json::parse(events.substr(last + 6, end - last - 6)).value("tokens_predicted", 0) != want) {
                fprintf(stderr, "stream ended early: %s\n", last == std::string::npos ? "" : events.c_str() + last);
                exit(1);
            }
        }
    }
};

bench_server & shared_server(model_shape shape = SMALL) {
    if (shape == ONE_B) {
        static bench_server large(ONE_B);
        return large;
    }
    static bench_server small(SMALL);
    return small;
}

// The mean team of the computations f runs (the whole process's, which only f computes meanwhile).
template <typename F> void team_of(F && f, int64_t & sizings, int64_t & threads) {
    int64_t c0 = 0, t0 = 0, c1 = 0, t1 = 0;
    nabla_cpu_team_totals(&c0, &t0);
    f();
    nabla_cpu_team_totals(&c1, &t1);
    sizings += c1 - c0;
    threads += t1 - t0;
}

// The round pairs of a row: the library's round of the shape and the served one, back to back.
// Returns the median tokens/s of each side's rounds.
std::pair<double, double> streamed_completions(benchmark::State & state, bench_server & s, const round_shape & shape,
                                               bool on_server_context) {
    const int32_t n_predict = shape.n_predict;
    s.library_round(shape, on_server_context);   // warm-up of both (graph allocation, caches)
    s.server_round(shape);
    double lib = 0.0, srv = 0.0, lib_calls = 0.0;
    double lib_best = 1e30, srv_best = 1e30;   // the rounds least disturbed by other load
    int64_t lib_sizings = 0, lib_threads = 0, srv_sizings = 0, srv_threads = 0;
    std::vector<double> ratios;
    // one pair of rounds: both sides' seconds, seconds in model calls, calls and mean team
    struct pair_figures {
        double lib = 0.0, lib_calls = 0.0, srv = 0.0, srv_calls = 0.0, n_srv_calls = 0.0;
        double lib_team = 0.0, srv_team = 0.0;
    };
    std::vector<pair_figures> pairs;
    s.ops->ns_decode = 0;
    s.ops->n_calls = 0;
    s.ops->gaps_us.clear();
    for (auto _ : state) {
        double l = 0.0, r = 0.0;
        pair_figures pf;
        const int64_t ls0 = lib_sizings, lt0 = lib_threads, ss0 = srv_sizings, st0 = srv_threads;
        const int64_t ns0 = s.ops->ns_decode.load(), nc0 = s.ops->n_calls.load();
        // the pair's order alternates, so that load rising or falling over the run favours neither side
        double l_calls = 0.0;
        const auto library = [&] {
            team_of([&] { l = s.library_round(shape, on_server_context); }, lib_sizings, lib_threads);
            l_calls = s.lib_process_seconds;
        };
        const auto served = [&] {
            team_of([&] { r = seconds_of([&] { s.server_round(shape); }); }, srv_sizings, srv_threads);
        };
        if (pairs.size() % 2 == 0) {
            library();
            served();
        } else {
            served();
            library();
        }
        lib_calls += l_calls;
        lib += l;
        srv += r;
        lib_best = std::min(lib_best, l);
        srv_best = std::min(srv_best, r);
        ratios.push_back(l / r);
        pf.lib = l;
        pf.lib_calls = l_calls;
        pf.srv = r;
        pf.srv_calls = (double) (s.ops->ns_decode.load() - ns0) * 1e-9;
        pf.n_srv_calls = (double) (s.ops->n_calls.load() - nc0);
        pf.lib_team = lib_sizings > ls0 ? (double) (lib_threads - lt0) / (double) (lib_sizings - ls0) : 0.0;
        pf.srv_team = srv_sizings > ss0 ? (double) (srv_threads - st0) / (double) (srv_sizings - ss0) : 0.0;
        pairs.push_back(pf);
    }
    const double steps = (double) state.iterations() * (double) n_predict;
    // per step, outside the model calls: on the server everything from the requests' sending to
    // the last event's arrival but the calls (the pass, sampling, results, events, the client)
    state.counters["server_outside_decode_us"] = (srv - (double) s.ops->ns_decode.load() * 1e-9) / steps * 1e6;
    state.counters["library_outside_decode_us"] = (lib - lib_calls) / steps * 1e6;
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    {
        const pair_figures & w = pairs[(size_t) (std::min_element(ratios.begin(), ratios.end()) - ratios.begin())];
        state.counters["worst_library_team"] = w.lib_team;
        state.counters["worst_server_team"] = w.srv_team;
        state.counters["worst_call_vs_library_step"] =
            w.n_srv_calls > 0 ? (w.srv_calls / w.n_srv_calls) / (w.lib / (double) n_predict) : 0.0;
        state.counters["worst_server_outside_decode_us"] = (w.srv - w.srv_calls) / (double) n_predict * 1e6;
        state.counters["worst_library_outside_decode_us"] = (w.lib - w.lib_calls) / (double) n_predict * 1e6;
    }
    state.counters["library_team"] = lib_sizings > 0 ? (double) lib_threads / (double) lib_sizings : 0.0;
    state.counters["server_team"] = srv_sizings > 0 ? (double) srv_threads / (double) srv_sizings : 0.0;
    state.counters["pass_gap_us_median"] = bench_arch::median_of(s.ops->gaps_us);
    // the served model call against the library's whole step (batch building and argmax included)
    state.counters["call_vs_library_step"] =
        ((double) s.ops->ns_decode.load() * 1e-9 / (double) s.ops->n_calls.load()) / (lib / steps);
    state.counters["ratio_median"] = bench_arch::median_of(ratios);
    state.counters["ratio_best"] = lib_best / srv_best;
    state.counters["served_model_share"] = (double) s.ops->ns_decode.load() * 1e-9 / srv;
    // the prompt's decode gives a stream's first token, each later step one more
    state.counters["decodes_per_step"] =
        (double) s.ops->n_calls.load() / ((double) state.iterations() * (double) n_predict);
    const double tokens = (double) shape.tokens() * (double) state.iterations();
    state.counters["library_tok/s"] = tokens / lib;
    state.counters["server_tok/s"] = tokens / srv;
    state.counters["ratio"] = lib / srv;   // server speed relative to the library's
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    // each side's rounds alone: the median round's rate and the spread of the rates
    std::vector<double> lib_rates, srv_rates;
    for (const pair_figures & pf : pairs) {
        lib_rates.push_back((double) shape.tokens() / pf.lib);
        srv_rates.push_back((double) shape.tokens() / pf.srv);
    }
    const double lib_median = bench_arch::median_of(lib_rates), srv_median = bench_arch::median_of(srv_rates);
    state.counters["library_tok/s_median"] = lib_median;
    state.counters["library_tok/s_min"] = *std::min_element(lib_rates.begin(), lib_rates.end());
    state.counters["library_tok/s_max"] = *std::max_element(lib_rates.begin(), lib_rates.end());
    state.counters["server_tok/s_median"] = srv_median;
    state.counters["server_tok/s_min"] = *std::min_element(srv_rates.begin(), srv_rates.end());
    state.counters["server_tok/s_max"] = *std::max_element(srv_rates.begin(), srv_rates.end());
    // serving n streams should keep the library's speed-up of n sequences over one
    state.counters["goal"] = 0.95;
    return {lib_median, srv_median};
}

// A row of (streams, model shape, short streams): 256 tokens a stream, all from the same prompt.
void streamed_completions(benchmark::State & state, bool on_server_context) {
    round_shape shape;
    shape.n = (int32_t) state.range(0);
    shape.n_short = (int32_t) state.range(2);
    streamed_completions(state, shared_server(state.range(1) == ONE_B ? ONE_B : SMALL), shape, on_server_context);
}

void BM_streamed_completions(benchmark::State & state) { streamed_completions(state, false); }

void BM_streamed_completions_shared_context(benchmark::State & state) { streamed_completions(state, true); }

// n streams of 128 tokens on the 1B-shaped model, each from a prompt of its own, against the
// library's batch decode of the same n sequences. Besides each row's own ratio, each side's median
// rate against its median of one stream (the row of one stream run first in the same program):
// the speed-up of n over one that serving should keep.
void BM_distinct_streams(benchmark::State & state) {
    static double lib_one = 0.0, srv_one = 0.0;
    round_shape shape;
    shape.n = (int32_t) state.range(0);
    shape.n_predict = N_PREDICT_DISTINCT;
    shape.distinct = true;
    const std::pair<double, double> rates = streamed_completions(state, shared_server(ONE_B), shape, false);
    if (shape.n == 1) {
        lib_one = rates.first;
        srv_one = rates.second;
    }
    if (lib_one > 0.0 && srv_one > 0.0) {
        state.counters["library_vs_one"] = rates.first / lib_one;
        state.counters["server_vs_one"] = rates.second / srv_one;
    }
}

// What a streamed token needs beside the model however lean serving is: threads woken on other
// cores after each step, each writing an event-sized chunk to its socket, read by a client thread
// that polls them all. As in the server, the step only marks that results are there; a thread
// polling at idle priority wakes the first reader, and the readers wake one another in a chain.
class step_readers {
public:
    explicit step_readers(int32_t n) : links((size_t) n) {
        for (link & l : links) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                fail("socketpair");
            }
            l.out = sv[0];
            l.in = sv[1];
        }
        for (size_t i = 0; i < links.size(); i++) {
            links[i].thread = std::thread([this, i] { run(i); });
        }
        client = std::thread([this] { drain(); });
        waker = std::thread([this] { poll_steps(); });
    }
    ~step_readers() {
        stop = true;
        waker.join();
        for (link & l : links) {
            std::lock_guard<std::mutex> lock(l.m);
            l.cv.notify_one();
        }
        for (link & l : links) {
            l.thread.join();
        }
        client.join();
        for (link & l : links) {
            close(l.out);
            close(l.in);
        }
    }
    // called by the stepping thread
    void step_done() { steps.fetch_add(1, std::memory_order_release); }

private:
    struct link {
        int out = -1, in = -1;
        std::thread thread;
        std::mutex m;
        std::condition_variable cv;
        int32_t pending = 0;
    };
    std::vector<link> links;
    std::thread client;
    std::thread waker;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> steps{0};

    void wake(size_t i) {
        std::lock_guard<std::mutex> lock(links[i].m);
        links[i].pending++;
        links[i].cv.notify_one();
    }
    void poll_steps() {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        int64_t seen = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const int64_t now = steps.load(std::memory_order_acquire);
            if (now != seen) {
                seen = now;
                wake(0);
            }
            __builtin_ia32_pause();
        }
    }

    void run(size_t i) {
        const std::string chunk(300, 'x');
        link & l = links[i];
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(l.m);
                l.cv.wait(lock, [&] { return l.pending > 0 || stop; });
                if (stop) {
                    return;
                }
                l.pending--;
            }
            if (i + 1 < links.size()) {
                wake(i + 1);
            }
            send_all(l.out, chunk);
        }
    }
    void drain() {
        std::vector<pollfd> p;
        for (const link & l : links) {
            p.push_back({l.in, POLLIN, 0});
        }
        std::vector<char> buf(1 << 16);
        while (!stop) {
            if (poll(p.data(), p.size(), 20) <= 0) {
                continue;
            }
            for (const pollfd & q : p) {
                if (q.revents != 0 && recv(q.fd, buf.data(), buf.size(), 0) < 0) {
                    fail("recv");
                }
            }
        }
    }
};

// Per iteration a round of each kind, back to back, alternating which goes first so that neither
// always follows the other; `round(first_kind)` runs one and gives its seconds.
template <typename Round>
void alternating_rounds(benchmark::State & state, Round round, std::vector<double> & first_kind,
                        std::vector<double> & second_kind) {
    bool first_kind_first = false;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            const bool is_first_kind = (k == 0) == first_kind_first;
            (is_first_kind ? first_kind : second_kind).push_back(round(is_first_kind));
        }
        first_kind_first = !first_kind_first;
    }
}

// The host's share of the served gap: the library's 8-sequence rounds alone and with n readers
// woken after each step. On a machine whose idle cores wake at no cost to the busy ones the ratio
// is 1; the served ratio at 8 streams cannot exceed it.
void BM_library_beside_readers(benchmark::State & state) {
    const int32_t n = (int32_t) state.range(0);
    bench_server & s = shared_server();
    s.library_round(round_shape{N_SEQ_MAX});
    std::vector<double> alone, beside;
    alternating_rounds(
        state,
        [&](bool with_readers) {
            if (!with_readers) {
                return s.library_round(round_shape{N_SEQ_MAX});
            }
            step_readers readers(n);
            s.lib_after_step = [&readers] { readers.step_done(); };
            const double t = s.library_round(round_shape{N_SEQ_MAX});
            s.lib_after_step = nullptr;
            return t;
        },
        beside, alone);
    state.counters["library_alone_tok/s"] = N_SEQ_MAX * N_PREDICT / bench_arch::median_of(alone);
    state.counters["library_beside_tok/s"] = N_SEQ_MAX * N_PREDICT / bench_arch::median_of(beside);
    state.counters["beside_vs_alone"] = bench_arch::median_of(alone) / bench_arch::median_of(beside);
}

// Why the shared-context rows exist: the same library loop, no serving at all, on the server's
// context and on the library's own.
void BM_library_two_contexts(benchmark::State & state) {
    bench_server & s = shared_server();
    s.library_round(round_shape{N_SEQ_MAX}, true);
    s.library_round(round_shape{N_SEQ_MAX}, false);
    std::vector<double> on_server, on_own;
    alternating_rounds(
        state, [&](bool on_server_context) { return s.library_round(round_shape{N_SEQ_MAX}, on_server_context); },
        on_server, on_own);
    // the speed on the server's context relative to the speed on the library's own
    state.counters["server_context_vs_own"] = bench_arch::median_of(on_own) / bench_arch::median_of(on_server);
}

}   // namespace

// a fixed number of round pairs, so that the median stands on enough of them
// (streams, model shape, streams of those that end after N_SHORT tokens)
BENCHMARK(BM_streamed_completions)->Args({1, SMALL, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(31);
BENCHMARK(BM_streamed_completions)->Args({8, SMALL, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
// a 1B-shaped round takes seconds: fewer pairs (--benchmark_filter=/1/ runs the five 1B rows)
BENCHMARK(BM_streamed_completions)
    ->Args({1, ONE_B, 0})
    ->Args({2, ONE_B, 0})
    ->Args({4, ONE_B, 0})
    ->Args({8, ONE_B, 0})
    ->Args({8, ONE_B, 4})   // four long streams after four short ones
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(7);
// distinct prompts, 128 tokens a stream (--benchmark_filter=BM_distinct_streams)
BENCHMARK(BM_distinct_streams)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(7);
BENCHMARK(BM_streamed_completions_shared_context)
    ->Args({1, SMALL, 0})
    ->Args({8, SMALL, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);
BENCHMARK(BM_library_two_contexts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_library_beside_readers)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

BENCHMARK_MAIN();
