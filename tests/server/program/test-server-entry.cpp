// The program entry: role choice, parameter fix-ups, the JSON field readers and the program as a
// child process (interrupts, exit codes, the router-child channel).
#include "options/arg.h"
#include "router/server-child-channel.h"
#include "base/log.h"
#include "router/server-models.h"
#include "server-process.h"
#include "server-program-model.h"
#include "server-test-client.h"
#include "entry/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

namespace {

// Runs the option parser on a command line given as one string.
bool parse(const std::vector<std::string> & args, common_params & p) {
    // The first element takes the place of the program's name, as in a real argv, so the options
    // begin at index 1.
    std::vector<std::string> all = {"tarn-server"};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of `all`, so they are collected only after it has its
    // final size; adding to it later could move the strings and leave the pointers dangling.
    std::vector<char *> argv;
    for (auto & a : all) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    return common_params_parse((int) argv.size(), argv.data(), p, COMMON_PROGRAM_SERVER, nullptr);
}

// Sets up the two environment variables for one role case. A null argument removes the variable,
// so a value from the calling shell cannot change the result. The destructor removes both and does
// not bring earlier values back.
struct env_guard {
    env_guard(const char * port, const char * role) {
        set("TARN_SERVER_ROUTER_PORT", port);
        set("TARN_SERVER_CHILD_ROLE", role);
    }
    ~env_guard() {
        ::unsetenv("TARN_SERVER_ROUTER_PORT");
        ::unsetenv("TARN_SERVER_CHILD_ROLE");
    }
    static void set(const char * name, const char * value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
};

}   // namespace

// Checks which role follows from the command line together with the environment.
TEST(ServerEntry, RoleTable) {
    struct role_case {
        std::vector<std::string> args;
        const char * router_port;
        const char * child_role;
        server_role want;
    };
    // A URL alone still gives the router, while a file, a Hugging Face repo or a Docker repo gives
    // the model role. A router port turns an empty command line from router into model, and the
    // child role then counts only in its exact lower-case spelling: "download" selects the
    // download role, "Download" falls back to model.
    const role_case cases[] = {
        {{}, nullptr, nullptr, SERVER_ROLE_ROUTER},
        {{"--model-url", "http://x/m.nabf"}, nullptr, nullptr, SERVER_ROLE_ROUTER},
        {{"-m", "m.nabf"}, nullptr, nullptr, SERVER_ROLE_MODEL},
        {{"-hf", "user/repo"}, nullptr, nullptr, SERVER_ROLE_MODEL},
        {{"--docker-repo", "ai/m"}, nullptr, nullptr, SERVER_ROLE_MODEL},
        {{}, "9000", nullptr, SERVER_ROLE_MODEL},
        {{}, "9000", "Download", SERVER_ROLE_MODEL},
        {{}, "9000", "MEASURE", SERVER_ROLE_MODEL},
        {{}, "9000", "download", SERVER_ROLE_DOWNLOAD},
        {{}, "9000", "measure", SERVER_ROLE_MEASURE},
    };
    for (const auto & c : cases) {
        // Comes before the parsing, so that both the parser and the role choice run with this
        // case's variables; they are removed again at the end of the iteration.
        env_guard env(c.router_port, c.child_role);
        common_params p;
        child_command_channel channel;
        ASSERT_TRUE(parse(c.args, p));
        EXPECT_EQ(server_select_role(p, channel), c.want) << (c.child_role ? c.child_role : "-");
    }
}

// Parses each command line, applies the fix-ups for the given role and compares the resulting
// fields and log lines.
TEST(ServerEntry, FixUpTable) {
    struct fix_case {
        std::vector<std::string> args;
        server_role role;
        int n_parallel, n_ctx, n_batch;
        bool kv_unified;
        std::vector<std::string> logged;
    };
    // A slot count left out or given as -1 becomes 4 with a unified cache for the model role,
    // while an explicit 2 stays 2 and is not unified. With 8192 per slot and 4 slots the context
    // becomes 4 * 8192 = 32768, but an explicit "-c 0" stays 0. Embeddings lower the batch from
    // 2048 to the micro-batch size of 512.
    const fix_case cases[] = {
        {{"-m", "m"}, SERVER_ROLE_MODEL, 4, 0, 2048, true, {}},
        {{"-m", "m", "-np", "-1"}, SERVER_ROLE_MODEL, 4, 0, 2048, true, {}},
        {{"-m", "m", "-np", "2"}, SERVER_ROLE_MODEL, 2, 0, 2048, false, {}},
        {{"-m", "m", "--kv-unified-per-slot", "8192", "-np", "4"},
         SERVER_ROLE_MODEL,
         4,
         32768,
         2048,
         false,
         {"sizing KV pool to n_parallel * kv_unified_per_slot = 4 * 8192 = 32768"}},
        {{"-m", "m", "--kv-unified-per-slot", "8192", "-np", "4", "-c", "0"}, SERVER_ROLE_MODEL, 4, 0, 2048, false, {}},
        {{"-m", "m", "--embedding"},
         SERVER_ROLE_MODEL,
         4,
         0,
         512,
         true,
         {"embeddings enabled with n_batch (2048) > n_ubatch (512)", "setting n_batch = n_ubatch = 512"}},
        // the router keeps its automatic slot count and batch; per-slot sizing waits for the instances
        {{"--embedding", "--kv-unified-per-slot", "8192"}, SERVER_ROLE_ROUTER, -1, 0, 2048, false, {}},
        {{"-m", "m", "--connect-code", "0123456789-0123456789-0123456789-0123456789"},
         SERVER_ROLE_MODEL,
         4,
         0,
         2048,
         true,
         {"--connect-code is ignored without --connect"}},
    };
    for (const auto & c : cases) {
        common_params p;
        ASSERT_TRUE(parse(c.args, p));
        testing::internal::CaptureStderr();
        // The result is only kept here and asserted after the capture has ended, so a failing case
        // does not return with stderr still redirected.
        const bool ok = server_prepare_params(p, c.role);
        // Pushes out lines the logger may still hold, so that they land in this case's captured
        // text.
        common_logger_flush(common_logger_instance());
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok);
        EXPECT_EQ(p.n_parallel, c.n_parallel) << c.args.back();
        EXPECT_EQ(p.n_ctx, c.n_ctx) << c.args.back();
        EXPECT_EQ(p.n_batch, c.n_batch) << c.args.back();
        EXPECT_EQ(p.kv_unified, c.kv_unified) << c.args.back();
        // Holds for the whole table: the one row that passes a code does so without --connect, and
        // the code is then cleared.
        EXPECT_TRUE(p.connect_code.empty());
        // The expected texts are searched for as parts of the output, so prefixes and other lines
        // do not matter, and an empty list asks nothing of the log.
        for (const auto & l : c.logged) {
            EXPECT_NE(err.find(l), std::string::npos) << l << "\n" << err;
        }
    }

    // Without an alias the repo name becomes the alias, even when a model file is named as well.
    common_params p;
    ASSERT_TRUE(parse({"--hf-repo", "user/repo", "--model", "/m/file.nabf"}, p));
    ASSERT_TRUE(server_prepare_params(p, SERVER_ROLE_MODEL));
    EXPECT_EQ(p.alias, std::set<std::string>{"user/repo"});

    // An alias given by the user is kept as it is.
    common_params given;
    ASSERT_TRUE(parse({"-m", "m", "--alias", "mine"}, given));
    ASSERT_TRUE(server_prepare_params(given, SERVER_ROLE_MODEL));
    EXPECT_EQ(given.alias, std::set<std::string>{"mine"});

    // Zero slots are refused by the parser itself, unlike -1, which the table shows to mean
    // automatic.
    common_params zero;
    EXPECT_FALSE(parse({"-np", "0"}, zero));
}

TEST(ServerEntry, JsonValueOrDefaultTable) {
    // One field for each kind of value or edge. "huge" and "low" are numbers that int32_t cannot
    // hold, as -3e9 lies below its minimum of about -2.1e9.
    const common_json obj = common_json::parse(
        R"({"null":null,"digits":"12","f":2.9,"t":true,"one":1,"neg":-1,"mixed":["a",1],"empty":[],"strs":["a","b"],"s":"x","o":{"k":[1]},"huge":1e100,"low":-3e9,"edge":-0.5})");

    // The value check sits inside a function because the rows read different types; `warns` tells
    // whether reading the field must also log a complaint.
    struct warn_check {
        std::function<void()> run;
        bool warns;
    };
    // A null or missing field gives the default silently, a field of the wrong type gives it with
    // a warning. Numbers convert by truncation: 2.9 becomes 2, and -0.5 becomes 0 even for an
    // unsigned type, while 1e100 fits no integer and falls back. The integer -1 read as uint64_t
    // wraps to UINT64_MAX. A bool is accepted as int32_t or float but not as uint64_t or double.
    // Reading from an array instead of an object gives the default without a warning.
    const warn_check checks[] = {
        {[&] { EXPECT_EQ(json_value_or_default(obj, "null", (int32_t) 5), 5); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "missing", (int32_t) 5), 5); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "digits", (int32_t) 5), 5); }, true},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "f", (int32_t) 5), 2); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "t", (int32_t) 5), 1); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "t", 0.5), 0.5); }, true},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "t", 0.5f), 1.0f); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "one", false), false); }, true},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "t", false), true); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "neg", (uint64_t) 3), UINT64_MAX); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "t", (uint64_t) 3), 3u); }, true},
        // fractions beyond an integer type's range (a child's download report of 1e100 bytes)
        {[&] { EXPECT_EQ(json_value_or_default(obj, "huge", (uint64_t) 3), 3u); }, true},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "huge", (int32_t) 5), 5); }, true},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "low", (int32_t) 5), 5); }, true},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "edge", (uint64_t) 3), 0u); }, false},
        {[&] {
             // One element of the wrong type rejects the whole array; the "a" before it is not
             // returned on its own.
             EXPECT_EQ(json_value_or_default(obj, "mixed", std::vector<std::string>{"d"}),
                       std::vector<std::string>{"d"});
         },
         true},
        {[&] { EXPECT_TRUE(json_value_or_default(obj, "empty", std::vector<std::string>{"d"}).empty()); }, false},
        {[&] {
             // The parentheses around the expected vector keep the macro from splitting its
             // argument at the comma between "a" and "b".
             EXPECT_EQ(json_value_or_default(obj, "strs", std::vector<std::string>{}),
                       (std::vector<std::string>{"a", "b"}));
         },
         false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "s", "d"), "x"); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "one", "d"), "d"); }, true},
        {[&] { EXPECT_EQ(json_value_or_default(obj, "o", common_json()), obj["o"]); }, false},
        {[&] { EXPECT_EQ(json_value_or_default(common_json::parse("[1]"), "one", (int32_t) 7), 7); }, false},
    };
    for (size_t i = 0; i < sizeof(checks) / sizeof(checks[0]); i++) {
        // The capture spans one row only, so a warning is charged to the row that caused it.
        testing::internal::CaptureStderr();
        checks[i].run();
        common_logger_flush(common_logger_instance());
        const std::string err = testing::internal::GetCapturedStderr();
        // Compares "was found" with "should be found", so an unexpected warning fails as well as a
        // missing one.
        EXPECT_EQ(err.find("Wrong type supplied for parameter") != std::string::npos, checks[i].warns)
            << i << ": " << err;
    }
}

// ---- the program as a child process ----

namespace {

// A model file the program can load, written once for the whole run (the program runs it on one
// thread: a pool of busy threads would slow its start on a loaded machine).
const std::string & program_model() {
    // Built on the first call and kept until the test program ends, so all the child processes
    // load the same file. The directory comes first because the model is written into it, and as
    // statics are destroyed in reverse order, it also outlives the path.
    static const tarn_test::model_dir dir;
    static const std::string path = tarn_test::write_server_program_model(dir);
    return path;
}

// The program under test, with or without the router-child environment.
struct child : tarn_test::server_process {
    child(const std::vector<std::string> & args, bool router_child) :
        tarn_test::server_process(TARN_SERVER_BIN, args, router_child) {}
};

}   // namespace

// The plain case: without a router, one interrupt is enough for a clean exit with code 0.
TEST(ServerProcess, InterruptCleansUpAndExitsZero) {
    child c({"-m", program_model(), "--port", "0", "-t", "1"}, false);
    ASSERT_TRUE(c.wait_for("listening on"));
    // The command line asked for port 0, so the real port is known only once the program reports
    // that it listens.
    EXPECT_GT(c.port(), 0);
    // Asked once and without a retry, so the program must be able to serve as soon as it has
    // printed that line.
    EXPECT_EQ(test_client::request(c.port(), "GET", "/health").status, 200);
    ::kill(c.pid, SIGINT);
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_NE(c.err_text.find("cleaning up before exit..."), std::string::npos) << c.err_text;
}

TEST(ServerProcess, InterruptWithOpenRequestStillExitsPromptly) {
    // a stop that waited for the open read would take the read time-out: an hour, named here so
    // the bound below stays far from it
    child c({"-m", program_model(), "--port", "0", "-t", "1", "--timeout", "3600"}, false);
    ASSERT_TRUE(c.wait_for("listening on"));
    // a request whose body never completes holds its worker in a read
    namespace net = boost::asio;
    net::io_context ioc;
    // The socket stays open to the end of the test, so the program cannot finish merely because
    // its client hung up.
    net::ip::tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), (unsigned short) c.port()});
    // Announces 1000 body bytes and sends 3, which leaves the server waiting for another 997.
    const std::string partial = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc";
    net::write(sock, net::buffer(partial));
    // Gives the server time to accept the connection and start reading; without the pause the
    // interrupt could come before there is an open read to deal with.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(c.pid, SIGINT);
    // The wait allows 60 seconds, twice the bound checked below, so an exit that is merely too
    // slow is still seen and reported by its time.
    EXPECT_EQ(c.wait_exit(60000), 0);
    // well under a second alone; the bound leaves room for a loaded machine under a sanitizer
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// Under a router the first interrupt cleans up but does not end the process. The two blocks each
// start a new child and finish it in a different way: by a second interrupt, with code 1, and by
// the router's command, with code 0.
TEST(ServerProcess, RouterChildSecondInterruptExitsOneAndStdoutHoldsOnlyStateLines) {
    {
        child c({"-m", program_model(), "--port", "0", "-t", "1"}, true);
        ASSERT_TRUE(c.wait_for("listening on"));
        ::kill(c.pid, SIGINT);
        // the clean-up is done; the child now waits for the router's exit command
        ASSERT_TRUE(c.wait_for("cleaning up before exit..."));
        ::kill(c.pid, SIGINT);
        EXPECT_EQ(c.wait_exit(), 1);
        EXPECT_NE(c.err_text.find("Received second interrupt, terminating immediately."), std::string::npos);
    }
    {
        child c({"-m", program_model(), "--port", "0", "-t", "1"}, true);
        ASSERT_TRUE(c.wait_for("listening on"));
        ::kill(c.pid, SIGINT);
        // Waits until the child has handled the interrupt, so that the command reaches it in the
        // state where it expects one.
        ASSERT_TRUE(c.wait_for("cleaning up before exit..."));
        // The channel works in lines, so the newline is part of the command.
        const std::string cmd = "cmd_router_to_child:exit\n";
        ASSERT_EQ(::write(c.in, cmd.data(), cmd.size()), (ssize_t) cmd.size());
        EXPECT_EQ(c.wait_exit(), 0);
        ASSERT_FALSE(c.out_text.empty());
        size_t n_lines = 0;
        // Walks the child's whole standard output line by line; any other text there, such as a
        // log line, fails the check.
        for (size_t pos = 0; pos < c.out_text.size();) {
            const size_t eol = c.out_text.find('\n', pos);
            // A last line without a newline stops the test here. Going on would set pos to npos +
            // 1, which is 0, and start the loop over without end.
            ASSERT_NE(eol, std::string::npos);
            // 26 is the length of "cmd_child_to_router:state:", so only the start of the line is
            // compared and the JSON after it is free to vary.
            EXPECT_EQ(c.out_text.compare(pos, 26, "cmd_child_to_router:state:"), 0)
                << c.out_text.substr(pos, eol - pos);
            pos = eol + 1;
            n_lines++;
        }
        EXPECT_NE(c.out_text.find("\"state\":\"ready\""), std::string::npos);
        EXPECT_GE(n_lines, 1u);
    }
}

// A child whose input closes has lost its router, so it must end by itself, without a signal, and
// with code 1 where the exit command gives 0.
TEST(ServerProcess, EndOfInputEndsRouterChildWithOne) {
    child c({"-m", program_model(), "--port", "0", "-t", "1"}, true);
    ASSERT_TRUE(c.wait_for("listening on"));
    ::close(c.in);
    // The system may hand the closed number out again, so the old value must not be kept and used
    // as if it were still this pipe.
    c.in = -1;
    EXPECT_EQ(c.wait_exit(), 1);
}
