// The router's side of the line protocol: state lines from a scripted child double applied to the
// registry, malformed and oversized lines, the echo of standard error, exits and stop commands.
#include "common-log-file.h"
#include "router-test-kit.h"
#include "router/server-child-protocol.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using tarn_test::router_kit;

namespace {

// Feeds scripted child output to the router and checks what the registry makes of it: status,
// progress, ready report, memory breakdown and exit code. A script has to be set before load(),
// since the double runs it from its start. "wait-file goN" holds the script until go() writes that
// file, which lets a test inspect the registry between two lines. Lines are applied while the test
// goes on, so tests poll with until(), or call settle() where nothing is expected to change.
const std::string P = ROUTER_CMD_STATE_PREFIX;
// Has to stay below P, which it uses: constants in one file are initialised in the order they are
// written. The numbers all differ, so two fields swapped by the parser would be noticed.
const std::string READY_WITH_MEMORY =
    P + R"({"state":"ready","payload":{"model":"m","memory":{"n_ctx":512,"devices":[{"kind":"device","name":"GPU0",)"
        R"("model":10,"context":20,"compute":30,"total":1000,"free":500}]}}})";

class ChildProtocol : public ::testing::Test {
protected:
    router_kit & kit = router_kit::get();
    common_params params;
    std::unique_ptr<server_models> m;
    // Number of the next go file. Each test gets a new fixture, so the first go() of a test writes
    // go0 and the second go1.
    int step = 0;

    void SetUp() override {
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        const fs::path p = kit.fresh("presets") / "models.ini";
        router_kit::write_text(p, "[p]\nmodel = /p.nabf\nstop-timeout = 0\n\n[q]\nmodel = /q.nabf\n");
        params.models_preset = p.string();
        for (const char * name : {"p", "q"}) {
            kit.clear_child(name);
        }
        // A file left by an earlier test would let a script run straight through its wait. Only
        // go0 to go7 are removed, which is the range scripts may use. The error_code form keeps a
        // failed removal from throwing.
        for (int i = 0; i < 8; ++i) {
            std::error_code ec;
            fs::remove(kit.children() / ("go" + std::to_string(i)), ec);
        }
        m = tarn_test::router_make_models(params, ROUTER_CHILD_DOUBLE_BIN);
    }
    void TearDown() override { m->unload_all(); }

    server_model_meta meta(const std::string & name = "p") { return tarn_test::router_meta(*m, name); }
    // Reads the record anew on each poll, so the predicate sees the current state and not the one
    // at the time of the call.
    bool until(const std::function<bool(const server_model_meta &)> & pred, const std::string & name = "p") {
        return tarn_test::router_wait_until([&] { return pred(meta(name)); });
    }
    // lets the child double's script pass its next "wait-file goN"
    void go() { router_kit::write_text(kit.children() / ("go" + std::to_string(step++)), "go"); }
    // a short while for the watcher's next passes
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }
};

TEST_F(ChildProtocol, LoadingThenReadyWithMemoryGivesLoadedWithTheBreakdown) {
    kit.script("p", "out " + P + R"({"state":"loading","payload":{"stages":["model"],"current":"model","value":0.5}})" +
                        "\nwait-file go0\nout " + READY_WITH_MEMORY + "\nwait-exit\nexit 0\n");
    m->load("p");
    // Waits for progress and not for the status, because only the progress shows that the child's
    // line was applied. The script then stands at go0, so the ready line cannot overtake the two
    // checks that follow.
    ASSERT_TRUE(until([](const server_model_meta & x) { return !x.load_progress.is_null(); }));
    EXPECT_EQ(meta().status, SERVER_MODEL_STATUS_LOADING);
    EXPECT_EQ(meta().load_progress.dump(), R"({"stages":["model"],"current":"model","value":0.5})");
    go();
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_LOADED; }));
    // One copy for all the checks, so that they describe the same moment.
    const server_model_meta got = meta();
    EXPECT_EQ(got.ready_info.dump(), R"({"model":"m"})");   // without "memory"
    ASSERT_TRUE(got.memory.effective.has_value());
    EXPECT_EQ(got.memory.effective->n_ctx, 512u);
    ASSERT_EQ(got.memory.effective->devices.size(), 1u);
    EXPECT_EQ(got.memory.effective->devices[0].name, "GPU0");
    EXPECT_EQ(got.memory.effective->devices[0].compute, 30u);
    EXPECT_EQ(got.memory.effective->devices[0].free, 500u);
}

TEST_F(ChildProtocol, ALineSplitOverTwoWritesIsAppliedOnceWhenItsEndArrives) {
    // The break falls inside the word "loading": the first write ends after "load" without a line
    // end and the second starts with "ing". Neither half is valid JSON alone, so both have to be
    // joined before parsing.
    kit.script("p", "part " + P + R"({"state":"load)" + "\nwait-file go0\nout " + R"(ing","payload":{"k":1}})" +
                        "\nwait-file go1\nout " + READY_WITH_MEMORY + "\nwait-exit\nexit 0\n");
    tarn_test::common_log_file log(LOG_LEVEL_DEBUG);
    m->load("p");
    settle();
    EXPECT_TRUE(meta().load_progress.is_null());
    go();
    ASSERT_TRUE(until([](const server_model_meta & x) { return !x.load_progress.is_null(); }));
    go();
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_LOADED; }));
    // Counted only after the later ready line has taken effect, so a second application of the
    // joined line would already be in the log.
    EXPECT_EQ(
        log.count(
            R"(event 'status_change' for model 'p': {"model":"p","event":"status_change","data":{"status":"loading","progress":{"k":1}}})"),
        1u);
}

TEST_F(ChildProtocol, MalformedStateLinesAreLoggedAndIgnored) {
    // One line for each way to fail: broken JSON, nothing after the prefix, no state, a memory
    // state with an empty payload, and a state that is not a string. Each must give exactly one
    // warning, hence the comparison with bad.size().
    const std::vector<std::string> bad = {
        P + "{not json",
        P,
        P + R"({"payload":{"x":1}})",
        P + R"({"state":"memory","payload":{}})",
        P + R"({"state":7,"payload":null})",
    };
    std::string script;
    for (const auto & b : bad) {
        script += "out " + b + "\n";
    }
    // Has no state prefix, so it is reported as stray output and must not add to the parse
    // failures.
    script += "out some stray text\n";
    script += "out " + READY_WITH_MEMORY + "\nwait-exit\nexit 0\n";
    kit.script("p", script);
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    m->load("p");
    // the router stays up and applies the next good line
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_LOADED; }));
    EXPECT_EQ(log.count("failed to parse child state update for name=p"), bad.size());
    EXPECT_EQ(log.count("unexpected output on the command pipe: some stray text"), 1u);
}

TEST_F(ChildProtocol, MalformedMemoryReportStillMakesTheModelLoaded) {
    kit.script("p", "out " + P + R"({"state":"ready","payload":{"model":"m","memory":{"n_ctx":"big"}}})" +
                        "\nwait-exit\nexit 0\n");
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    m->load("p");
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_LOADED; }));
    // The bad report is dropped as a whole, and "memory" is still taken out of the ready report. A
    // model that works is not held back by its statistics.
    EXPECT_FALSE(meta().memory.effective.has_value());
    EXPECT_EQ(meta().ready_info.dump(), R"({"model":"m"})");
    EXPECT_EQ(log.count("malformed memory report from model name=p"), 1u);
}

TEST_F(ChildProtocol, PartialLineAboveOneMebibyteIsDropped) {
    // One byte more than the limit, the smallest size that has to be dropped.
    kit.script("p", "big " + std::to_string(ROUTER_LINE_MAX + 1) + "\nwait-file go0\nout " + P +
                        R"({"state":"loading","payload":{"after":1}})" + "\nwait-exit\nexit 0\n");
    tarn_test::common_log_file log(LOG_LEVEL_WARN);
    m->load("p");
    // Gives the router time to read and drop the long part before the state line follows it.
    settle();
    go();
    // the bytes after the dropped part start a new line, so the state line is applied
    ASSERT_TRUE(until([](const server_model_meta & x) { return !x.load_progress.is_null(); }));
    EXPECT_EQ(meta().load_progress.dump(), R"({"after":1})");
    EXPECT_EQ(log.count("unexpected output on the command pipe"), 0u);
}

TEST_F(ChildProtocol, SleepingAndReadyAgainAfterAReload) {
    kit.script("p", "out " + READY_WITH_MEMORY + "\nout " + P + R"({"state":"sleeping","payload":null})" +
                        "\nwait-file go0\nout " + P + R"({"state":"ready","payload":null})" + "\nwait-exit\nexit 0\n");
    m->load("p");
    // The ready and sleeping lines come back to back, so the loaded status may pass unseen. Once
    // sleeping has been seen, the loaded status awaited below can only come from the second ready
    // line.
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_SLEEPING; }));
    go();
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_LOADED; }));
    EXPECT_EQ(meta().ready_info.dump(), R"({"model":"m"})");   // a null report keeps the last one
}

TEST_F(ChildProtocol, ExitStatusesBecomeTheUnloadedModelsExitCode) {
    struct row {
        const char * script;
        int exit_code;
    };
    const row rows[] = {
        {"exit 3\n", 3},
        {"exit 0\n", 0},
        {"wait-exit\nexit 0\n", 1},   // the router's end of the input closes: end of file
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.script);
        kit.clear_child("q");
        kit.script("q", "out " + READY_WITH_MEMORY + "\n" + r.script);
        m->load("q");
        // Only the last row needs help to end; the other scripts exit by themselves. Its exit code
        // 1 differs from the script's "exit 0", which shows that the end of input ended the child
        // and not an exit command.
        if (r.exit_code == 1) {
            ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_LOADED; }, "q"));
            std::lock_guard<std::mutex> lock(m->mutex);
            server_subproc & p = *m->models.at("q").process;
            // The registry's mutex is taken first and the process's second. Both are held while
            // the input is closed, since the process is reached through the registry.
            std::lock_guard<std::mutex> plock(p.mtx);
            subprocess_close_stdin(p.proc);
        }
        // A model that has never run is unloaded too, so the wait also asks for a last use.
        ASSERT_TRUE(until(
            [](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_UNLOADED && x.last_used > 0; },
            "q"));
        EXPECT_EQ(meta("q").exit_code, r.exit_code);
        EXPECT_EQ(meta("q").has_failed(), r.exit_code != 0);
    }
}

TEST_F(ChildProtocol, LastUnterminatedErrorLineIsEchoed) {
    kit.script("p", "err first line\nerrpart tail-without-end\nexit 0\n");
    tarn_test::common_log_file log(LOG_LEVEL_OUTPUT);
    m->load("p");
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_UNLOADED; }));
    // The record still holds the port after the child has gone, and each echoed line carries it
    // right before the bracket.
    const std::string port = std::to_string(meta().port);
    EXPECT_EQ(log.count("] first line\n"), 1u);
    // Searched without a line end, as the child never wrote one. The text must still come out once
    // the stream closes.
    EXPECT_EQ(log.count("] tail-without-end"), 1u);
    EXPECT_EQ(log.count(port + "] tail-without-end"), 1u);
}

TEST_F(ChildProtocol, StopCommands) {
    // no watched child of that name: nothing happens
    m->watcher->stop_child("nobody", 0, true);
    // without the exit line: nothing is written, the deadline still kills the child
    kit.script("p", "out " + READY_WITH_MEMORY + "\nwait-exit\nexit 0\n");
    m->load("p");
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_LOADED; }));
    m->watcher->stop_child("p", 0, false);
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_UNLOADED; }));
    // The script would have ended with 0, so 99 shows that the child was killed at its deadline.
    EXPECT_EQ(meta().exit_code, 99);
    EXPECT_FALSE(kit.got_exit("p"));
}

TEST_F(ChildProtocol, ExitOfAReplacedProcessOnlyClearsStopping) {
    kit.script("p", "out " + READY_WITH_MEMORY + "\nwait-exit\nexit 0\n");
    m->load("p");
    ASSERT_TRUE(until([](const server_model_meta & x) { return x.status == SERVER_MODEL_STATUS_LOADED; }));
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        m->stopping.insert("p");
    }
    // The process passed here is a new object and not the one the registry holds for "p", so this
    // exit must not touch the model: it stays loaded, and only the mark in stopping goes away.
    m->on_child_exit("p", std::make_shared<server_subproc>(), 1, 5);
    EXPECT_EQ(meta().status, SERVER_MODEL_STATUS_LOADED);
    std::lock_guard<std::mutex> lock(m->mutex);
    EXPECT_EQ(m->stopping.count("p"), 0u);
}

}   // namespace
