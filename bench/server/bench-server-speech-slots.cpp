// Two speech requests on one served context against one alone, over loopback HTTP: the server
// program on two slots with the qwen3tts pair of the test support (its backbone, and a projector
// whose codec transformer is widened to 256 values as in bench-speech-streams), asked on
// /v1/audio/speech. Side A is one request alone; side B is two requests at once, each on its own
// connection, which the server steps together (generators at the same time, backbone rows in one
// decode). Each request is 144 frames (two codec chunks of 72), the length of the library's
// bench-speech-streams and of a few seconds of real speech: the tiny backbone would sample its end
// token after a few dozen frames, so the server is started with the end tokens (and the two ids
// below the codec range) banned from its sampler ("--logit-bias") and every request runs to its own
// frame limit ("max_tokens"). The sides run in turn (A B A B ..., 9 rounds); each round's ratio is
// B's audio rate (the samples of both requests over B's wall time) over A's. Counters: the ratio's
// median, lowest and highest round (goal: median at least 1.6), both audio rates in samples per
// second and the samples of one request; the machine's load average before and after goes to
// standard error. Arguments: the server's threads.
#include "arch-fixtures/arch-fixture-base.h"
#include "bench-interleave.h"
#include "qwen3tts-fixtures.h"
#include "qwen3tts-projector-fixture.h"
#include "raw-http-client.h"
#include "tarn-model-files.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace tarn_test;

namespace {

// A free port of 127.0.0.1 at the time of asking.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = 0;
    if (fd >= 0 && bind(fd, (sockaddr *) &a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *) &a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

std::string post(int port, const std::string & body) {
    const std::string req = "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    return raw_http_exchange(port, req, 120000);
}

// The samples of a WAVE answer; 0 for an error.
size_t samples_of(const std::string & answer) {
    if (raw_http_status(answer) != 200) {
        return 0;
    }
    const std::string wav = raw_http_body(answer);
    return wav.size() > 44 ? (wav.size() - 44) / 2 : 0;
}

constexpr int N_FRAMES = 144;

std::string body_of(int seed) {
    return R"({"model":"qwen3tts","input":"hallo","seed":)" + std::to_string(seed) + R"(,"max_tokens":)" +
           std::to_string(N_FRAMES) + "}";
}

// "--logit-bias" arguments holding out of reach the tokens that would end a request early: the
// end tokens, and "<unk>" and "<s>", which lie below the first codec token and fail a frame.
std::vector<std::string> end_tokens_banned() {
    std::vector<std::string> out;
    for (const int32_t id : {0, 1, 2, q3_id("<|codec_eos_token|>"), q3_id("<|im_end|>")}) {
        out.push_back("--logit-bias");
        out.push_back(std::to_string(id) + "-inf");
    }
    return out;
}

// The program on the pair, its output thrown away; stopped with the object.
class served_pair {
public:
    explicit served_pair(int n_threads) {
        q3_dims dims = q3_file_dims(16, (int64_t) q3_backbone_desc().n_vocab);
        dims.tfm_head_dim = 16;
        dims.tfm_ffn = 512;
        model_ = dir_.write(make_arch_fixture(q3_backbone_desc()).w, "qwen3tts-backbone.nabf");
        proj_ = dir_.write(q3_projector_file(dims).writer(), "qwen3tts.nabf");
        port = free_port();
        std::vector<std::string> args = {TARN_SERVER_BIN,
                                         "-m",
                                         model_,
                                         "--mmproj",
                                         proj_,
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(port),
                                         "-c",
                                         "2048",
                                         "-np",
                                         "2",
                                         "-t",
                                         std::to_string(n_threads),
                                         "--no-mmproj-offload"};
        for (const std::string & a : end_tokens_banned()) {
            args.push_back(a);
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::vector<char *> argv;
            for (const std::string & a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string r =
                raw_http_exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2000);
            if (raw_http_status(r) == 200) {
                ready = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~served_pair() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    int port = 0;
    bool ready = false;

private:
    model_dir dir_;
    std::string model_;
    std::string proj_;
    pid_t pid_ = -1;
};

void BM_two_served_speech_slots(benchmark::State & state) {
    const std::string load_before = bench_interleave::loadavg();
    const served_pair pair((int) state.range(0));
    if (!pair.ready) {
        state.SkipWithError("the server does not start");
        return;
    }
    const int seed = 2;
    const std::string body = body_of(seed);
    size_t n_one = 0;
    const auto one = [&]() -> size_t { return n_one = samples_of(post(pair.port, body)); };
    const auto two = [&]() -> size_t {
        size_t a = 0;
        std::thread other([&] { a = samples_of(post(pair.port, body)); });
        const size_t b = samples_of(post(pair.port, body));
        other.join();
        return a != 0 && b != 0 ? a + b : 0;
    };
    if (!bench_interleave::run_rates(state, 9, one, two, "one_samples_per_s", "two_samples_per_s")) {
        return;
    }
    state.counters["samples_per_request"] = (double) n_one;
    state.counters["seed"] = seed;
    fprintf(stderr, "load average before: %s, after: %s\n", load_before.c_str(), bench_interleave::loadavg().c_str());
}

}   // namespace

BENCHMARK(BM_two_served_speech_slots)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
