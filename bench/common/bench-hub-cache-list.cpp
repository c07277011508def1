// The router's start-up path over the model cache: common_hub_cache_list and
// common_hub_files_of_other_variants over a generated cache of 100 repositories of 50 files each
// (real links to real blobs), against a bare recursive walk of the same tree measured in the same
// run. Each repository holds ten tags of four split parts, five projectors and five other files.
// The tree is deleted at the end.
#include "hub/hub-cache-models.h"
#include "hub/hub-cache.h"
#include "hub-cache-script.h"
#include "base/log.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr int N_REPOS = 100;
constexpr int N_TAGS = 10;
constexpr int N_PARTS = 4;

const char * const tags[N_TAGS] = {"Q2_K", "Q3_K_M", "Q4_0", "Q4_K_M", "Q5_0", "Q5_K_M", "Q6_K", "Q8_0", "F16", "BF16"};

std::string repo_name(int r) { return "owner" + std::to_string(r) + "/model" + std::to_string(r); }

struct bench_cache {
    fs::path root;

    bench_cache() {
        char tmpl[] = "/tmp/bench-hub-cache-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("TARN_CACHE", root.c_str(), 1);
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);   // plans stay offline
        common_log_set_threshold(0);                         // plans of a cache log nothing useful here
        const tarn_test::hub_cache_script cache(root);
        size_t oid = 0;
        for (int r = 0; r < N_REPOS; r++) {
            const std::string repo = repo_name(r);
            for (const char * tag : tags) {
                for (int p = 1; p <= N_PARTS; p++) {
                    cache.link(repo,
                               std::string(tag) + "/m-" + tag + "-0000" + std::to_string(p) + "-of-0000" +
                                   std::to_string(N_PARTS) + ".nabf",
                               tarn_test::hub_oid(++oid), "w");
                }
            }
            for (const char * tag : {"F16", "Q8_0", "Q4_K_M", "Q6_K", "BF16"}) {
                cache.link(repo, std::string("mmproj-m-") + tag + ".nabf", tarn_test::hub_oid(++oid), "p");
            }
            for (int f = 0; f < 5; f++) {
                cache.link(repo, "docs/file" + std::to_string(f) + ".md", tarn_test::hub_oid(++oid), "d");
            }
        }
    }
    ~bench_cache() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const bench_cache & cache() {
    static bench_cache c;
    return c;
}

void BM_walk_tree(benchmark::State & state) {
    const fs::path root = cache().root;
    for (auto _ : state) {
        size_t n = 0;
        for (const auto & e : fs::recursive_directory_iterator(root)) {
            n += e.is_symlink() ? 1 : 0;
        }
        benchmark::DoNotOptimize(n);
    }
}

// The same walk over one repository's folder: the peer of the per-repository operations.
void BM_walk_repo(benchmark::State & state) {
    const fs::path dir = tarn_test::hub_cache_script(cache().root).repo_dir(repo_name(N_REPOS / 2));
    for (auto _ : state) {
        size_t n = 0;
        for (const auto & e : fs::recursive_directory_iterator(dir)) {
            n += e.is_symlink() ? 1 : 0;
        }
        benchmark::DoNotOptimize(n);
    }
}

// One repository's snapshot read back, which every offline plan does first.
void BM_cached_files_of_repo(benchmark::State & state) {
    cache();
    const std::string repo = repo_name(N_REPOS / 2);
    for (auto _ : state) {
        const auto files = get_cached_files(repo);
        benchmark::DoNotOptimize(files.data());
    }
}

void BM_cache_list(benchmark::State & state) {
    cache();
    for (auto _ : state) {
        const auto list = common_hub_cache_list();
        if (list.size() != (size_t) N_REPOS * N_TAGS) {
            state.SkipWithError("unexpected list size");
            break;
        }
        benchmark::DoNotOptimize(list.data());
    }
}

// One repository's other tags, as a removal computes them.
void BM_files_of_other_variants(benchmark::State & state) {
    cache();
    const common_hub_repo_tag rt{repo_name(N_REPOS / 2), "Q4_K_M"};
    for (auto _ : state) {
        const auto keep = common_hub_files_of_other_variants(rt, "Q4_K_M");
        if (keep.size() < (N_TAGS - 1) * N_PARTS) {   // every part of the other tags, and their projectors
            state.SkipWithError("unexpected keep-set size");
            break;
        }
        benchmark::DoNotOptimize(keep.size());
    }
}

}   // namespace

BENCHMARK(BM_walk_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_walk_repo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cached_files_of_repo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cache_list)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_files_of_other_variants)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
