// The download and measure children. The progress state is driven as a downloader would drive it;
// the roles run as the program itself (a router child by its environment) against a loopback file
// server and a tiny model, with the test playing the router on the child's standard streams.
#include "child-run.h"
#include "http-fixture.h"
#include "router/server-child-channel.h"
#include "router-test-kit.h"
#include "router/server-child-protocol.h"
#include "router/server-child-run.h"
#include "router/server-models-sched.h"
#include "server-program-model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// A state line is this marker followed at once by a JSON object and a newline; the helpers below
// use its length to cut the JSON out.
const std::string PREFIX = ROUTER_CMD_STATE_PREFIX;

// The state lines a channel wrote to its file: {"state", "payload"} each.
std::vector<common_json> channel_lines(FILE * f) {
    // The channel writes through this same stream, and the C library needs a flush or a reposition
    // between writing and reading; the rewind also brings the position back to the first line.
    std::fflush(f);
    std::rewind(f);
    std::vector<common_json> out;
    char buf[4096];
    // At most 4095 characters are taken at a time, so a longer line would arrive in pieces and its
    // second piece would fail the prefix check. The lines of these tests are far shorter.
    while (std::fgets(buf, sizeof(buf), f) != nullptr) {
        std::string line = buf;
        // A line that two threads had mixed together would fail here, at the newline check or in
        // the parser, so callers also learn that each line was written whole.
        EXPECT_EQ(line.compare(0, PREFIX.size(), PREFIX), 0) << line;
        EXPECT_EQ(line.back(), '\n');
        out.push_back(common_json::parse(line.substr(PREFIX.size())));
    }
    return out;
}

common_download_progress progress(const std::string & url, uint64_t downloaded, uint64_t total = 1000) {
    common_download_progress p;
    p.url = url;
    p.downloaded = downloaded;
    p.total = total;
    return p;
}

TEST(DownloadState, ProgressLinesAreLimitedPerUrlAndStartAndDoneAlwaysGo) {
    child_command_channel channel;
    channel.out = std::tmpfile();
    ASSERT_NE(channel.out, nullptr);
    server_download_state state(channel);
    state.on_start(progress("u1", 0));
    // Sent although the start line went out just before: a start does not use up the time limit of
    // its url.
    state.on_update(progress("u1", 10));
    state.on_update(progress("u1", 20));         // within 100 ms of the last: dropped
    state.on_update(progress("u2", 5));          // another file has its own limit
    state.on_done(progress("u1", 1000), true);   // within 100 ms, still sent
    // 110 ms is just over the limit, counted from the last line sent for u1, so the next update
    // passes again.
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    state.on_update(progress("u1", 30));
    const std::vector<common_json> lines = channel_lines(channel.out);
    std::vector<std::string> got;
    for (const common_json & l : lines) {
        EXPECT_EQ(l.at("state").get<std::string>(), "downloading");
        got.push_back(l.at("payload").dump());
    }
    // Six reports within the first 100 ms and one after the pause would be seven; one of the first
    // five calls is dropped and five lines remain, in the order of the calls. Comparing the dumped
    // text checks the key order too.
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"({"url":"u1","downloaded":0,"total":1000})", R"({"url":"u1","downloaded":10,"total":1000})",
                       R"({"url":"u2","downloaded":5,"total":1000})", R"({"url":"u1","downloaded":1000,"total":1000})",
                       R"({"url":"u1","downloaded":30,"total":1000})"}));
}

TEST(DownloadState, TwoDownloadThreadsEachGetAtMostOneLinePerTenthOfASecond) {
    child_command_channel channel;
    channel.out = std::tmpfile();
    ASSERT_NE(channel.out, nullptr);
    server_download_state state(channel);
    // Both threads measure from this one moment, so they feed at the same time and compete for the
    // channel.
    const auto start = std::chrono::steady_clock::now();
    auto feed = [&](const std::string & url) {
        // Each thread reports at most every 200 microseconds for 350 ms, far more often than the
        // limit lets through, so the counts below come from the limit and not from the feeding.
        for (uint64_t i = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(350); ++i) {
            state.on_update(progress(url, i));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::thread a(feed, "a");
    std::thread b(feed, "b");
    a.join();
    b.join();
    // Taken after both joins, so it is never shorter than the time spent feeding, and a slow
    // machine gets a higher upper bound instead of a false failure.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::map<std::string, int> per_url;
    for (const common_json & l : channel_lines(channel.out)) {   // every line whole
        per_url[l.at("payload").at("url").get<std::string>()]++;
    }
    for (const char * url : {"a", "b"}) {
        SCOPED_TRACE(url);
        // The first update goes at once and at least one more must follow in 350 ms; two is a low
        // bound that a badly delayed thread should still reach.
        EXPECT_GE(per_url[url], 2);
        // One line at the start and one for each full 100 ms: at 360 ms the bound is 3 + 1 = 4,
        // for lines near 0, 100, 200 and 300 ms.
        EXPECT_LE(per_url[url], (int) (ms / 100.0) + 1);
    }
}

TEST(DownloadState, CancelledOnlyThroughItsStopCallback) {
    child_command_channel channel;
    server_download_state state(channel);
    // With no callback set the state counts as not cancelled.
    EXPECT_FALSE(state.is_cancelled());
    bool stop = false;
    // The lambda holds a reference to the local flag, so the state must ask it anew on each call;
    // a remembered answer would miss the change below.
    state.stop = [&] { return stop; };
    EXPECT_FALSE(state.is_cancelled());
    stop = true;
    EXPECT_TRUE(state.is_cancelled());
}

// ---- the roles as the program runs them ----

// The program as a router child of the given role. Its standard output (the state lines) and its
// standard error (the log) are read apart, as the router reads them: log lines are not written
// whole in one piece, and must not split a state line.
struct role_child {
    subprocess proc;
    // One thread for each stream. They are joinable until wait() has run, which is how the
    // destructor knows whether the child still has to be ended.
    std::thread readers[2];
    // Guards output and log, which the readers append to while the test thread searches them.
    std::mutex mtx;
    std::string output;   // standard output
    std::string log;      // standard error

    role_child(const std::string & role, const std::vector<std::string> & args, const std::string & cache) {
        std::vector<std::string> env;
        for (const std::string & e : capture_environment()) {
            // Inherited settings of the program are left out, so that the environment of the test
            // run can neither change the child nor give a variable twice. 12 and 11 are the
            // lengths of the two texts.
            if (e.compare(0, 12, "TARN_SERVER_") != 0 && e.compare(0, 11, "TARN_CACHE=") != 0) {
                env.push_back(e);
            }
        }
        env.push_back("TARN_SERVER_ROUTER_PORT=1");
        env.push_back("TARN_SERVER_CHILD_ROLE=" + role);
        env.push_back("TARN_CACHE=" + cache);
        std::vector<std::string> argv = {TARN_SERVER_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        // Failure is thrown before a reader thread starts, so nothing is left to join when the
        // constructor is abandoned.
        if (!subprocess_create(proc, argv, 0, env)) {
            throw std::runtime_error("cannot start the program");
        }
        // Both pipes are drained at the same time. If only one were read, a child that filled the
        // other would block in its write and never finish.
        for (int i = 0; i < 2; ++i) {
            FILE * f = i == 0 ? proc.stdout_file : proc.stderr_file;
            std::string & into = i == 0 ? output : log;
            readers[i] = std::thread([this, f, &into] {
                char buf[4096];
                ssize_t n;
                // The descriptor is read directly to get bytes as soon as they arrive, without
                // waiting for a stdio buffer to fill. An interrupted read is repeated and appends
                // nothing; end of file or another error ends the thread.
                while ((n = ::read(fileno(f), buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
                    std::lock_guard<std::mutex> lock(mtx);
                    into.append(buf, n > 0 ? (size_t) n : 0);
                }
            });
        }
    }
    ~role_child() {
        // Reached with joinable readers when a test stopped early, for example at a failed ASSERT.
        // Ending the child closes its pipes, which lets the readers finish; destroying a joinable
        // thread would abort the whole test program.
        if (readers[0].joinable()) {
            subprocess_terminate(proc);
            wait();
        }
    }
    // Returns the exit status once both streams have been read to their end, so states() and
    // text() are complete afterwards. It does not make the child exit, and it can be called only
    // once, since a second join of a thread throws.
    int wait() {
        for (std::thread & t : readers) {
            t.join();
        }
        return subprocess_join(proc);
    }
    void send(const std::string & text) {
        FILE * in = subprocess_stdin(proc);
        ASSERT_NE(in, nullptr);
        std::fputs(text.c_str(), in);
        // Without the flush the command could stay in the stdio buffer and the child would never
        // see it. The caller supplies the newline that ends a command.
        std::fflush(in);
    }
    // The payloads of the state lines written so far.
    std::vector<common_json> states(const std::string & state) {
        std::lock_guard<std::mutex> lock(mtx);
        std::vector<common_json> out;
        size_t at = 0;
        // Only text up to a newline is examined; an unfinished last line is left for a later call,
        // so a half-received JSON object is never parsed.
        for (size_t nl = output.find('\n'); nl != std::string::npos; at = nl + 1, nl = output.find('\n', at)) {
            const size_t p = output.find(PREFIX, at);
            // Covers both a line without the marker and one where it stands further on, in this
            // line or a later one: only a marker at the start of the line counts.
            if (p != at) {
                continue;
            }
            const common_json msg = common_json::parse(output.substr(p + PREFIX.size(), nl - p - PREFIX.size()));
            if (msg.at("state").get<std::string>() == state) {
                out.push_back(msg.at("payload"));
            }
        }
        return out;
    }
    // The predicate runs without the mutex held, because states() and text() lock it themselves.
    bool until(const std::function<bool()> & pred, int timeout_ms = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last try, for a condition that came true during the final sleep.
        return pred();
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mtx);
        // The two streams are joined one after the other, so the order of the text says nothing
        // about the order in time between state lines and log lines.
        return output + log;
    }
};

// A payload with "result" closes a role's report; progress payloads carry "url", "downloaded" and
// "total" instead.
bool has_result(const std::vector<common_json> & payloads) {
    return std::any_of(payloads.begin(), payloads.end(), [](const common_json & p) { return p.contains("result"); });
}

bool has_progress(const std::vector<common_json> & payloads) {
    return std::any_of(payloads.begin(), payloads.end(), [](const common_json & p) {
        // The start report has "downloaded" 0 and does not count, so a true answer means that
        // bytes have really arrived.
        return p.contains("downloaded") && p.at("downloaded").get<uint64_t>() > 0;
    });
}

class ChildRoles : public ::testing::Test {
protected:
    static tarn_test::http_fixture & fx() {
        // Built on first use and shared by the tests of this fixture, so the files and routes are
        // simply set again in each SetUp.
        static tarn_test::http_fixture fixture;
        return fixture;
    }
    std::string cache;

    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array. A
        // new cache for each test keeps an earlier download from being found instead of fetched.
        char tmpl[] = "/tmp/child-run-XXXXXX";
        const char * made = mkdtemp(tmpl);
        ASSERT_NE(made, nullptr);
        cache = made;
        // the client hands the body on in pieces of about 1 MiB: eight progress reports over 4 s
        fx().file("slow.nabf", std::string(8 << 20, 'm'));
        // 8 MiB over 4 seconds is one piece of 1 MiB about every half second, which leaves time to
        // act in the middle of the download.
        fx().route("/slow.nabf", {{"file", "slow.nabf"}, {"throttle", 4.0}});
        fx().file("quick.nabf", std::string(4096, 'q'));
        fx().route("/quick.nabf", {{"file", "quick.nabf"}});
    }
    void TearDown() override {
        std::error_code ec;
        // With an error code a directory that cannot be removed does not throw out of the
        // clean-up.
        std::filesystem::remove_all(cache, ec);
    }
};

TEST_F(ChildRoles, ExitCommandMidDownloadGivesDownloadFailedAndZero) {
    role_child child("download", {"-mu", fx().url("/slow.nabf")}, cache);
    // Waiting for real progress makes sure that the command arrives during the transfer and not
    // before it.
    ASSERT_TRUE(child.until([&] { return has_progress(child.states("downloading")); })) << child.text();
    child.send(std::string(ROUTER_CMD_EXIT) + "\n");
    EXPECT_EQ(child.wait(), 0) << child.text();
    const std::vector<common_json> lines = child.states("downloading");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().dump(), R"({"result":"download_failed"})") << child.text();
    EXPECT_NE(child.text().find("download completed with errors"), std::string::npos);
    // The result must be the last line and the only one of its kind: a second would report the end
    // of one download twice.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const common_json & p) { return p.contains("result"); }), 1);
}

TEST_F(ChildRoles, ClosedInputMidDownloadEndsAtOnceWithOneAndNoResult) {
    // the slow body, stopped for five minutes half-way: a child that waited for the end would
    // wait them out
    fx().route("/paused.nabf",
               {{"file", "slow.nabf"}, {"throttle", 4.0}, {"pause", {{"at", 4 << 20}, {"seconds", 300}}}});
    role_child child("download", {"-mu", fx().url("/paused.nabf")}, cache);
    ASSERT_TRUE(child.until([&] { return has_progress(child.states("downloading")); })) << child.text();
    const auto t0 = std::chrono::steady_clock::now();
    // Closing the pipe is what the child sees when its router is gone; no exit command is sent.
    subprocess_close_stdin(child.proc);
    EXPECT_EQ(child.wait(), 1);
    // the bound leaves room for a loaded machine under a sanitizer
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));   // not the download's end
    // There is nobody left to report to, so the progress lines stay without a closing result.
    EXPECT_FALSE(has_result(child.states("downloading")));
}

TEST_F(ChildRoles, FinishedDownloadWaitsForTheExitCommand) {
    role_child child("download", {"-mu", fx().url("/quick.nabf")}, cache);
    ASSERT_TRUE(child.until([&] { return has_result(child.states("downloading")); })) << child.text();
    const std::vector<common_json> lines = child.states("downloading");
    EXPECT_EQ(lines.back().dump(), R"({"result":"download_finished"})");
    EXPECT_EQ(lines.front().at("url").get<std::string>(), fx().url("/quick.nabf"));
    // Time for a child that wrongly ends by itself after the result to do so, before it is checked
    // to be still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(subprocess_alive(child.proc));
    child.send(std::string(ROUTER_CMD_EXIT) + "\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(child.text().find("download completed successfully"), std::string::npos);
}

TEST_F(ChildRoles, MeasureChildReportsMinAndMax) {
    static const tarn_test::model_dir files;
    const std::string model = tarn_test::write_server_program_model(files, "measure.nabf");
    role_child child("measure", {"-m", model, "--offline"}, cache);
    // No command is sent: unlike a download child, a measure child exits by itself after its
    // report.
    EXPECT_EQ(child.wait(), 0) << child.text();
    const std::vector<common_json> lines = child.states("measuring");
    ASSERT_EQ(lines.size(), 1u) << child.text();
    const common_json & p = lines[0];
    ASSERT_EQ(p.at("result").get<std::string>(), "measured") << p.dump();
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "n_ctx_train", "min", "max"}));
    const server_memory_breakdown min = memory_breakdown_from_json(p.at("min"));
    const server_memory_breakdown max = memory_breakdown_from_json(p.at("max"));
    EXPECT_GT(p.at("n_ctx_train").get<uint32_t>(), 0u);
    EXPECT_GT(min.n_ctx, 0u);
    EXPECT_LE(min.n_ctx, max.n_ctx);
    EXPECT_FALSE(max.devices.empty());
    // The sum runs over rows of every kind, so the check also holds on a machine where the weights
    // lie in host memory.
    uint64_t weights = 0;
    for (const server_memory_device & d : max.devices) {
        weights += d.model;
    }
    EXPECT_GT(weights, 0u);
}

TEST_F(ChildRoles, MeasureChildOfAnUnresolvableModelSendsNothingAndExitsWithOne) {
    // The address is a loopback port where no server is expected, so the model cannot be fetched
    // and the test needs no network.
    role_child child("measure", {"-mu", "http://127.0.0.1:9/missing.nabf"}, cache);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(child.states("measuring").empty());
    // Not a single state line may appear on either stream; the reason is only in the log.
    EXPECT_EQ(child.text().find(PREFIX), std::string::npos);
    EXPECT_NE(child.text().find("failed to resolve model:"), std::string::npos) << child.text();
}

// The router's side with the program as its measure child: the report is read into the record.
TEST(RouterMeasure, TheProgramMeasuresARegistryModel) {
    tarn_test::router_kit & kit = tarn_test::router_kit::get();
    static const tarn_test::model_dir files;
    const std::filesystem::path dir = kit.fresh("measure-models");
    std::filesystem::copy_file(tarn_test::write_server_program_model(files, "tiny.nabf"), dir / "tiny.nabf");
    setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
    common_params params;
    params.models_dir = dir.string();
    // built without the memory rules: the registry would measure at once, with this test program
    auto m = tarn_test::router_make_models(params, TARN_SERVER_BIN);
    {
        std::unique_lock<std::mutex> lk(m->mutex);
        ASSERT_EQ(m->models.count("tiny"), 1u);
        // A margin above zero turns the memory rules on; the record's arguments are then built
        // again before the child is started with them.
        m->base_params.models_memory_margin = 1;
        update_args(m->models.at("tiny").meta, *m->preset_ctx, m->program_path);
        m->sched->measure_all(lk);
        // The child was started inside measure_all. The lock ends with this block, so that its
        // report can be stored while the test waits.
        EXPECT_EQ(m->sched->measuring, "tiny");
    }
    ASSERT_TRUE(tarn_test::router_wait_until(
        [&] { return tarn_test::router_meta(*m, "tiny").memory.status != SERVER_MODEL_MEMORY_MEASURING; }, 30000));
    const server_model_memory mem = tarn_test::router_meta(*m, "tiny").memory;
    EXPECT_EQ(mem.status, SERVER_MODEL_MEMORY_MEASURED);
    EXPECT_EQ(mem.attempts, 1);
    ASSERT_TRUE(mem.min && mem.max);
    EXPECT_LE(mem.min->n_ctx, mem.max->n_ctx);
    // The record changes when the report is read, which can be before the process has ended, so
    // the end of the measurement is awaited separately.
    ASSERT_TRUE(tarn_test::router_wait_until([&] {
        std::unique_lock<std::mutex> lk(m->mutex);
        return !m->sched->is_measuring(lk);
    }));
    m->unload_all();
}

}   // namespace
