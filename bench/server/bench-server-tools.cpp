// The tools' process runner and directory walk against their plain peers, each pair run in
// alternation (A B A B ...) so that both see the same machine load; the figures are the medians of
// the per-pair ratios, with their spread.
//   run_process: 256 MiB of output captured (cap 256 MiB) against a raw read(2) loop on the pipe of
//   the same producer ("head -c 268435456 /dev/zero"), which only counts the bytes; the peer's pipe
//   either as the subprocess layer makes it or deepened like run_process's own.
//   walk: walk_directory over a generated tree of 50,000 files (500 folders) against
//   "find DIR -type f" with its output read and dropped; both with the tree in the page cache.
//   grep: grep_search over a generated 50 MB tree of text (1,000 files of 50 kB in 50 folders, a few
//   dozen matching lines) against "grep -rE" with the same expression (C locale, its output read and
//   dropped); the figure is grep_search's throughput as a share of grep's.
#include "bench-interleave.h"
#include "api/server-tools-builtin.h"
#include "api/server-tools-io.h"
#include "base/subprocess.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t OUTPUT_BYTES = 268435456;
constexpr int TREE_DIRS = 500;
constexpr int FILES_PER_DIR = 100;

std::string g_tree;
std::string g_text_tree;

constexpr int TEXT_DIRS = 50;
constexpr int TEXT_FILES_PER_DIR = 20;
constexpr size_t TEXT_FILE_BYTES = 50000;
const char * const GREP_EXPRESSION = "needle[0-9]{3}x";

using bench_interleave::seconds_since;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void report(benchmark::State & state, const char * a, const std::vector<double> & as, const char * b,
            const std::vector<double> & bs, const std::vector<double> & ratios) {
    state.counters[a] = median(as);
    state.counters[b] = median(bs);
    state.counters["ratio median"] = median(ratios);
    state.counters["ratio min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["pairs"] = (double) ratios.size();
}

const std::vector<std::string> producer = {"head", "-c", std::to_string(OUTPUT_BYTES), "/dev/zero"};

// Seconds for run_process to capture the whole output.
double time_run_process() {
    const auto t0 = std::chrono::steady_clock::now();
    const tools_io_exec_result r = run_process(producer, OUTPUT_BYTES, 60, {}, false, "");
    const double s = seconds_since(t0);
    if (r.output.size() != OUTPUT_BYTES || r.exit_code != 0) {
        fprintf(stderr, "run_process gave %zu bytes, exit %d\n", r.output.size(), r.exit_code);
        exit(1);
    }
    return s;
}

// Seconds for a raw read loop over the same producer's pipe, into one buffer that stays in cache;
// deep: the pipe deepened to 1 MiB as run_process does with its own, and read in 256 KiB requests.
double time_raw_read(std::vector<char> & buf, bool deep) {
    const auto t0 = std::chrono::steady_clock::now();
    subprocess proc;
    if (!subprocess_create(proc, producer, SUBPROCESS_OPTION_INHERIT_ENVIRONMENT)) {
        exit(1);
    }
    subprocess_close_stdin(proc);
    const int fd = fileno(subprocess_stdout(proc));
    if (deep) {
        fcntl(fd, F_SETPIPE_SZ, 1048576);
    }
    uint64_t got = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), deep ? buf.size() : 65536);
        if (n <= 0) {
            break;
        }
        got += (uint64_t) n;
    }
    subprocess_join(proc);
    const double s = seconds_since(t0);
    if (got != OUTPUT_BYTES) {
        exit(1);
    }
    return s;
}

void BM_run_process_vs_raw_read(benchmark::State & state) {
    const int pairs = (int) state.range(0);
    const bool deep = state.range(1) != 0;
    std::vector<char> buf(262144);
    (void) time_raw_read(buf, deep);
    (void) time_run_process();
    std::vector<double> rp, raw, ratios;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            const double mb = (double) OUTPUT_BYTES / 1e6;
            const double a = mb / time_run_process();
            const double b = mb / time_raw_read(buf, deep);
            rp.push_back(a);
            raw.push_back(b);
            ratios.push_back(a / b);   // throughput share of the raw loop's
        }
    }
    report(state, "run_process MB/s", rp, "raw read MB/s", raw, ratios);
}

void make_tree() {
    char tmpl[] = "/tmp/bench-server-tools-XXXXXX";
    g_tree = mkdtemp(tmpl);
    for (int d = 0; d < TREE_DIRS; ++d) {
        const std::string dir = g_tree + "/top" + std::to_string(d % 20) + "/sub" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < FILES_PER_DIR; ++f) {
            std::ofstream(dir + "/file" + std::to_string(f) + ".txt") << "x";
        }
    }
}

double time_walk(size_t & count) {
    const auto t0 = std::chrono::steady_clock::now();
    tools_io_listing out;
    walk_directory(g_tree, 0, TOOLS_IO_LIST_FILES, std::chrono::steady_clock::now() + std::chrono::hours(1),
                   std::chrono::steady_clock::now, out);
    count = out.entries.size();
    return seconds_since(t0);
}

double time_find(std::vector<char> & buf) {
    const auto t0 = std::chrono::steady_clock::now();
    subprocess proc;
    if (!subprocess_create(proc, {"find", g_tree, "-type", "f"}, SUBPROCESS_OPTION_INHERIT_ENVIRONMENT)) {
        exit(1);
    }
    subprocess_close_stdin(proc);
    const int fd = fileno(subprocess_stdout(proc));
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    subprocess_join(proc);
    return seconds_since(t0);
}

void BM_walk_vs_find(benchmark::State & state) {
    const int pairs = (int) state.range(0);
    std::vector<char> buf(65536);
    size_t count = 0;
    (void) time_find(buf);
    (void) time_walk(count);
    if (count != (size_t) TREE_DIRS * FILES_PER_DIR) {
        fprintf(stderr, "walk found %zu files\n", count);
        exit(1);
    }
    std::vector<double> walk, find, ratios;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            const double w = time_walk(count);
            const double f = time_find(buf);
            walk.push_back(w * 1e3);
            find.push_back(f * 1e3);
            ratios.push_back(w / f);   // time of the walk over the time of find
        }
    }
    report(state, "walk ms", walk, "find ms", find, ratios);
}

// Lines of words from a small fixed vocabulary, drawn by a fixed generator; every 25,000th line holds
// a match of GREP_EXPRESSION.
void make_text_tree() {
    static const char * const words[] = {"alpha", "beta", "gamma", "delta", "value",  "return", "const",
                                         "int",   "for",  "while", "std",   "string", "needle", "x1",
                                         "{",     "}",    "(",     ")",     "=",      ";",      "+="};
    char tmpl[] = "/tmp/bench-server-grep-XXXXXX";
    g_text_tree = mkdtemp(tmpl);
    uint64_t state = 88172645463325252ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    size_t line_no = 0;
    for (int d = 0; d < TEXT_DIRS; ++d) {
        const std::string dir = g_text_tree + "/dir" + std::to_string(d);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < TEXT_FILES_PER_DIR; ++f) {
            std::string text;
            while (text.size() < TEXT_FILE_BYTES) {
                std::string line;
                if (++line_no % 25000 == 0) {
                    line = "    found needle" + std::to_string(100 + line_no % 900) + "x here";
                } else {
                    while (line.size() < 60) {
                        line += words[next() % (sizeof(words) / sizeof(words[0]))];
                        line += ' ';
                    }
                }
                text += line + "\n";
            }
            std::ofstream(dir + "/src" + std::to_string(f) + ".cpp", std::ios::binary) << text;
        }
    }
}

double text_tree_mb() { return (double) TEXT_DIRS * TEXT_FILES_PER_DIR * TEXT_FILE_BYTES / 1e6; }

double time_grep_search(size_t & matches) {
    server_tool_grep_search tool;
    const auto t0 = std::chrono::steady_clock::now();
    const common_json reply = tool.execute({{"path", g_text_tree}, {"pattern", GREP_EXPRESSION}}, nullptr, {});
    const double s = seconds_since(t0);
    const std::string text = reply.at("plain_text_response").get<std::string>();
    const size_t at = text.rfind("Total matches: ");
    matches = at == std::string::npos ? 0 : (size_t) std::stoul(text.substr(at + 15));
    return s;
}

double time_grep(std::vector<char> & buf, size_t & lines) {
    const auto t0 = std::chrono::steady_clock::now();
    subprocess proc;
    if (!subprocess_create(proc, {"env", "LC_ALL=C", "grep", "-rE", GREP_EXPRESSION, g_text_tree},
                           SUBPROCESS_OPTION_INHERIT_ENVIRONMENT)) {
        exit(1);
    }
    subprocess_close_stdin(proc);
    const int fd = fileno(subprocess_stdout(proc));
    lines = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) {
            break;
        }
        lines += (size_t) std::count(buf.data(), buf.data() + n, '\n');
    }
    subprocess_join(proc);
    return seconds_since(t0);
}

void BM_grep_search_vs_grep(benchmark::State & state) {
    const int pairs = (int) state.range(0);
    std::vector<char> buf(65536);
    size_t ours = 0;
    size_t theirs = 0;
    (void) time_grep(buf, theirs);
    (void) time_grep_search(ours);
    if (ours != theirs || ours == 0 || ours >= 100) {
        fprintf(stderr, "grep_search found %zu lines, grep %zu\n", ours, theirs);
        exit(1);
    }
    std::vector<double> tool_mbs, grep_mbs, ratios;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            const double a = text_tree_mb() / time_grep_search(ours);
            const double b = text_tree_mb() / time_grep(buf, theirs);
            tool_mbs.push_back(a);
            grep_mbs.push_back(b);
            ratios.push_back(a / b);   // throughput share of grep's
        }
    }
    report(state, "grep_search MB/s", tool_mbs, "grep -rE MB/s", grep_mbs, ratios);
}

}   // namespace

// second argument 0: the peer reads the pipe as the subprocess layer makes it (64 KiB deep, 64 KiB
// reads); 1: deepened to 1 MiB like run_process's own and read in 256 KiB requests
BENCHMARK(BM_run_process_vs_raw_read)
    ->Args({15, 0})
    ->Args({15, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_walk_vs_find)->Arg(15)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_grep_search_vs_grep)->Arg(15)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    make_tree();
    make_text_tree();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_tree, ec);
    std::filesystem::remove_all(g_text_tree, ec);
    return 0;
}
