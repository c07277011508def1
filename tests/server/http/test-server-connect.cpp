// The remote-access tunnel: share codes, the address the helper dials, where the helper is found
// (beside the program only), stand-in "tarn-connect" scripts started, relayed into the log and
// stopped, and the share code kept out of the log.
#include "http/server-connect.h"

#include "common-log-file.h"
#include "params/common-params.h"
#include "base/log.h"
#include "poll-until.h"
#include "router-process.h"
#include "server-process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string CODE = "ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrst";   // 40 characters of the charset

std::string read_file(const std::string & path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string & path, const std::string & text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// A fresh directory, removed with its files at the end.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/tarn-connect-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~temp_dir() { (void) !std::system(("rm -rf '" + path + "'").c_str()); }
    std::string operator/(const std::string & name) const { return path + "/" + name; }
};

// Sets an environment variable for its lifetime and restores the previous value.
struct scoped_env {
    std::string name;
    bool had;
    std::string old;
    scoped_env(const std::string & n, const std::string & value) : name(n) {
        const char * v = std::getenv(n.c_str());
        had = v != nullptr;
        old = v ? v : "";
        setenv(n.c_str(), value.c_str(), 1);
    }
    ~scoped_env() {
        if (had) {
            setenv(name.c_str(), old.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

// The process logger into a file, with level letters and without colours.
struct log_capture {
    tarn_test::common_log_file file{LOG_LEVEL_DEBUG};
    log_capture() {
        common_logger_set_colors(common_logger_instance(), false);
        common_logger_set_prefix(common_logger_instance(), true);
    }
    ~log_capture() { common_logger_set_prefix(common_logger_instance(), false); }
    std::string text() const { return file.text(); }
};

// A stand-in helper in a directory of its own, started by its path.
struct helper {
    temp_dir dir;
    explicit helper(const std::string & body) {
        write_file(dir / "tarn-connect", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n" + body, 0755);
    }
    std::string program() const { return dir / "tarn-connect"; }
};

common_params tunnel_params(const std::vector<std::string> & hosts = {"0.0.0.0"}) {
    common_params p;
    p.connect = true;
    p.hosts = hosts;
    p.connect_code = CODE;
    return p;
}

}   // namespace

TEST(Connect, ShareCodes) {
    struct code_case {
        std::string input;
        std::string want;   // "" refused
    };
    std::string with_o = CODE;
    with_o[3] = 'O';
    std::string with_zero = CODE;
    with_zero[39] = '0';
    const code_case cases[] = {
        {CODE, CODE},
        {"ABCDEFGH JKMNPQRS TUVWXYZa bcdefghj kmnpqrst", CODE},             // display form
        {" ABCDEFGH\nJKMNPQRS\r\nTUVWXYZa\tbcdefghj\vkmnpqrst\f ", CODE},   // any C white space
        {with_o, ""},
        {with_zero, ""},
        {CODE.substr(0, 39), ""},
        {CODE + "u", ""},
        {"ABCDEFGH-JKMNPQRS-TUVWXYZa-bcdefghj-kmnpqrst", ""},   // dashes are not white space
        {"", ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(connect_code_normalize(c.input), c.want) << c.input;
    }
    EXPECT_EQ(connect_code_group(CODE), "ABCDEFGH JKMNPQRS TUVWXYZa bcdefghj kmnpqrst");
    EXPECT_EQ(connect_code_obtain(connect_code_group(CODE)), CODE);

    EXPECT_EQ(std::strlen(connect_code_charset), 54u);
    const std::string a = connect_code_generate();
    const std::string b = connect_code_obtain("");
    EXPECT_EQ(connect_code_normalize(a), a);   // 40 characters of the charset
    EXPECT_EQ(connect_code_normalize(b), b);
    EXPECT_NE(a, b);
}

TEST(Connect, AddressTheHelperDials) {
    struct address_case {
        std::vector<std::string> hosts;
        std::string want;
    };
    const address_case cases[] = {
        {{"/tmp/tarn.sock", "0.0.0.0"}, "127.0.0.1"},
        {{"::"}, "[::1]"},
        {{"fe80::1"}, "[fe80::1]"},
        {{"[::1]"}, "[::1]"},
        {{"example.lan", "0.0.0.0"}, "example.lan"},
        {{"192.168.1.7"}, "192.168.1.7"},
        {{"/a.sock", "/b.sock"}, ""},
        {{}, ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(connect_choose_address(c.hosts), c.want) << (c.hosts.empty() ? "(none)" : c.hosts[0]);
    }
}

TEST(Connect, HelperSearch) {
    temp_dir beside, not_runnable, is_dir, empty;
    write_file(beside / "tarn-connect", "#!/bin/sh\n", 0755);
    write_file(not_runnable / "tarn-connect", "#!/bin/sh\n", 0644);
    ::mkdir((is_dir / "tarn-connect").c_str(), 0755);   // a directory of that name
    struct search_case {
        std::string exe;
        std::string want;
    };
    const search_case cases[] = {
        {beside / "tarn-server", beside / "tarn-connect"},
        {beside.path + "//tarn-server", beside / "tarn-connect"},   // trailing separators cut off
        {not_runnable / "tarn-server", ""},
        {is_dir / "tarn-server", ""},
        {empty / "tarn-server", ""},
        {"tarn-server", ""},   // no directory: the working directory is not searched
        {"", ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(find_binary_in(c.exe), c.want) << c.exe;
    }
    // a helper in PATH is never the one found
    scoped_env path("PATH", beside.path + ":/usr/bin:/bin");
    EXPECT_NE(find_binary(), beside / "tarn-connect");
}

// Passing validation needs a helper beside the program: ProgramShowsTheShareCodeOnStandardErrorOnly
// covers it.
TEST(Connect, ValidateMessages) {
    helper on_path("exit 0\n");
    scoped_env path("PATH", on_path.dir.path + ":/usr/bin:/bin");   // not searched
    struct validate_case {
        common_params params;
        std::string want;
    };
    common_params bad_code = tunnel_params();
    bad_code.connect_code = CODE.substr(0, 39) + "O";
    const validate_case cases[] = {
        {bad_code, "--connect-code must be 40 characters from "
                   "'ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789'"},
        {tunnel_params({"/tmp/only.sock"}), "tarn-connect reaches the server over TCP, add a TCP address to --host"},
        {tunnel_params(), "could not find 'tarn-connect' next to tarn-server.\n"
                          "    it is a separate binary: download it from the tarn-connect releases\n"
                          "    and place it next to tarn-server (PATH is not searched)"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(connect_validate(c.params), c.want) << c.want;
    }
}

TEST(Connect, StartRelaysOutputAndStopEndsTheHelper) {
    helper h(R"(printf '%s\n' "$@" > args
env > environment
echo "[WARN] relay is slow"
echo "[ERROR] pairing failed"
echo "[INFO] paired"
echo "[DEBUG] dbg line"
echo "[TRACE] trc line"
echo "plain line"
echo "[WARN]no blank after the prefix" >&2
cat > /dev/null
echo "[INFO] bye"
)");
    scoped_env secret("TARN_ARG_API_KEY", "sk-server-key");
    scoped_env plain("TARN_CONNECT_TEST_PLAIN", "visible");
    log_capture log;
    {
        server_connect conn;
        ASSERT_TRUE(conn.start_program(h.program(), tunnel_params({"/tmp/x.sock", "::"}), 8123));
        EXPECT_TRUE(conn.child != nullptr);
        conn.stop();
        EXPECT_TRUE(conn.child == nullptr);
        conn.stop();   // a second stop has nothing to do
    }
    EXPECT_EQ(read_file(h.dir / "args"), "--host\n[::1]\n--port\n8123\n--code\n" + CODE + "\n--exit-on-stdin-eof\n");
    const std::string env = read_file(h.dir / "environment");
    EXPECT_NE(env.find("TARN_CONNECT_TEST_PLAIN=visible"), std::string::npos);
    EXPECT_EQ(env.find("sk-server-key"), std::string::npos);   // credentials stay with the server

    const std::string text = log.text();
    const char * const lines[] = {
        "I srv         start: remote access is enabled via tarn-connect\n",
        "W srv         start: anyone with this code can use this server, do not share it publicly\n",
        "W srv   operator (): connect | relay is slow\n",
        "E srv   operator (): connect | pairing failed\n",
        "I srv   operator (): connect | paired\n",
        "D srv   operator (): connect | dbg line\n",
        "D srv   operator (): connect | trc line\n",
        "I srv   operator (): connect | plain line\n",
        "I srv   operator (): connect | [WARN]no blank after the prefix\n",
        "I srv          stop: stopping tarn-connect...\n",
        "I srv   operator (): connect | bye\n",
    };
    for (const char * line : lines) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- log:\n" << text;
    }
    EXPECT_EQ(text.find("exited on its own"), std::string::npos);
    // the code goes to standard error, never through the logger
    EXPECT_EQ(text.find(CODE), std::string::npos);
    EXPECT_EQ(text.find("ABCDEFGH JKMNPQRS"), std::string::npos);
    EXPECT_EQ(text.find("share code"), std::string::npos);
}

TEST(Connect, HelperIgnoringClosedInputIsTerminated) {
    helper h("echo $$ > pid\nexec sleep 600\n");
    log_capture log;
    server_connect conn;
    ASSERT_TRUE(conn.start_program(h.program(), tunnel_params(), 8123));
    // the script has started once it wrote its id (a minute at most: a loaded test machine can
    // take seconds to start a shell)
    std::string pid_text;
    for (int i = 0; i < 12000 && pid_text.empty(); i++) {
        pid_text = read_file(h.dir / "pid");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(pid_text.empty());
    const pid_t pid = (pid_t) std::stol(pid_text);
    conn.stop();
    EXPECT_TRUE(conn.child == nullptr);
    // killed and reaped: the id is gone
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(log.text().find("exited on its own"), std::string::npos);
}

TEST(Connect, HelperEndingOnItsOwnIsReported) {
    helper h("echo '[INFO] giving up'\nexit 3\n");
    log_capture log;
    server_connect conn;
    ASSERT_TRUE(conn.start_program(h.program(), tunnel_params(), 8123));
    const std::string lost =
        "E srv   operator (): tarn-connect exited on its own, remote access is no longer available";
    std::string text;
    // a minute at most: a loaded test machine can take seconds to start and end a shell
    for (int i = 0; i < 12000 && text.find(lost) == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        text = log.text();
    }
    EXPECT_NE(text.find("I srv   operator (): connect | giving up\n"), std::string::npos) << text;
    EXPECT_NE(text.find(lost), std::string::npos) << text;
    conn.stop();   // still cleans up
    EXPECT_TRUE(conn.child == nullptr);
}

TEST(Connect, StartFailures) {
    log_capture log;
    {
        // none beside the program; the one in PATH is not started
        helper on_path("touch started\n");
        scoped_env path("PATH", on_path.dir.path + ":/usr/bin:/bin");
        server_connect conn;
        EXPECT_FALSE(conn.start(tunnel_params(), 8123));
        EXPECT_TRUE(conn.child == nullptr);
        EXPECT_NE(log.text().find("E srv         start: tarn-connect binary not found\n"), std::string::npos);
        EXPECT_FALSE(std::ifstream(on_path.dir / "started").good());
    }
    {
        // found, but the file cannot be run
        helper h("");
        write_file(h.dir / "tarn-connect", "#!/nonexistent/interpreter\n", 0755);
        server_connect conn;
        EXPECT_FALSE(conn.start_program(h.program(), tunnel_params(), 8123));
        EXPECT_TRUE(conn.child == nullptr);
        EXPECT_NE(log.text().find("failed to spawn '" + (h.dir / "tarn-connect") + "'"), std::string::npos)
            << log.text();
    }
}

#ifdef TARN_SERVER_BIN
namespace {

// A copy of the program in a directory of its own, beside `helper_body` as its "tarn-connect"
// when that is not empty.
void place_program(const temp_dir & dir, const std::string & helper_body) {
    ASSERT_EQ(std::system(("cp '" + std::string(TARN_SERVER_BIN) + "' '" + (dir / "tarn-server") + "'").c_str()), 0);
    if (!helper_body.empty()) {
        write_file(dir / "tarn-connect", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n" + helper_body, 0755);
    }
}

}   // namespace

// The program itself, copied beside a stand-in helper: it finds the helper there, hands it the
// port it listens on, relays its output and stops it on Ctrl-C.
TEST(Connect, ProgramStartsAndStopsTheHelperBesideIt) {
    temp_dir dir, models, empty_path;
    place_program(dir, "printf '%s\\n' \"$@\" > args.tmp\nmv args.tmp args\necho '[INFO] tunnel up'\ncat > /dev/null\n"
                       "echo '[WARN] closing'\n");
    // no helper on PATH: the one beside the program is found
    scoped_env path("PATH", empty_path.path + ":/usr/bin:/bin");
    tarn_test::router_process server({dir / "tarn-server", "--models-dir", models.path, "--host", "127.0.0.1", "--port",
                                      "0", "--connect", "--connect-code", connect_code_group(CODE)});
    std::string args;
    for (int i = 0; i < 6000 && args.empty(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        args = read_file(dir / "args");
    }
    ASSERT_FALSE(args.empty()) << server.text();
    std::vector<std::string> argv;
    std::stringstream ss(args);
    for (std::string line; std::getline(ss, line);) {
        argv.push_back(line);
    }
    ASSERT_EQ(argv.size(), 7u) << args;
    EXPECT_EQ(argv[0], "--host");
    EXPECT_EQ(argv[1], "127.0.0.1");
    EXPECT_EQ(argv[2], "--port");
    EXPECT_GT(std::stoi(argv[3]), 0);   // the port the system chose
    EXPECT_EQ(argv[4], "--code");
    EXPECT_EQ(argv[5], CODE);
    EXPECT_EQ(argv[6], "--exit-on-stdin-eof");
    // the server's log is written by a thread of its own and read here through a pipe: the line
    // may come after the helper has already written its arguments
    const std::string listening = "listening on http://127.0.0.1:" + argv[3];
    EXPECT_TRUE(tarn_test::poll_until([&] { return server.text().find(listening) != std::string::npos; }, 30000))
        << server.text();

    ::kill(server.proc.process, SIGINT);
    EXPECT_EQ(server.wait(), 0);
    const std::string out = server.text();
    EXPECT_NE(out.find("connect | tunnel up"), std::string::npos) << out;
    EXPECT_NE(out.find("stopping tarn-connect..."), std::string::npos) << out;
    EXPECT_NE(out.find("connect | closing"), std::string::npos) << out;
    EXPECT_EQ(out.find("exited on its own"), std::string::npos) << out;
    EXPECT_EQ(out.find(CODE), std::string::npos);   // shown once, in groups
}

// With --log-file, the generated share code is shown once on standard error and reaches neither
// the log file nor standard output; the helper still gets it on its command line.
TEST(Connect, ProgramShowsTheShareCodeOnStandardErrorOnly) {
    temp_dir dir, models;
    place_program(dir,
                  "printf '%s\\n' \"$@\" > args.tmp\nmv args.tmp args\necho '[INFO] tunnel up'\ncat > /dev/null\n");
    scoped_env endpoint("MODEL_ENDPOINT", "http://127.0.0.1:9");
    const std::string log_file = dir / "server.log";
    tarn_test::server_process server(
        dir / "tarn-server",
        {"--models-dir", models.path, "--host", "127.0.0.1", "--port", "0", "--connect", "--log-file", log_file},
        false);
    const std::string shown = "share code (enter it in Tarn Chat under Settings -> Remote Access): ";
    // a minute at most: a loaded test machine can take seconds to start the program and a shell
    ASSERT_TRUE(server.wait_for(shown, 60000)) << server.err_text;
    ASSERT_TRUE(server.wait_for("connect | tunnel up", 60000)) << server.err_text;
    const size_t at = server.err_text.find(shown);
    const std::string grouped = server.err_text.substr(at + shown.size(), 44);
    const std::string code = connect_code_normalize(grouped);
    ASSERT_EQ(code.size(), CONNECT_CODE_LENGTH) << grouped;
    EXPECT_EQ(connect_code_group(code), grouped);
    EXPECT_EQ(server.err_text.find(shown, at + 1), std::string::npos);   // once

    ::kill(server.pid, SIGINT);
    EXPECT_EQ(server.wait_exit(60000), 0) << server.err_text;
    EXPECT_NE(read_file(dir / "args").find("--code\n" + code + "\n"), std::string::npos);
    const std::string logged = read_file(log_file);
    EXPECT_NE(logged.find("remote access is enabled via tarn-connect"), std::string::npos) << logged;
    EXPECT_NE(logged.find("connect | tunnel up"), std::string::npos) << logged;
    EXPECT_NE(logged.find("stopping tarn-connect..."), std::string::npos) << logged;
    for (const std::string & part : {code, grouped, code.substr(0, 8), std::string("share code")}) {
        EXPECT_EQ(logged.find(part), std::string::npos) << part << "\n--- log file:\n" << logged;
        EXPECT_EQ(server.out_text.find(part), std::string::npos) << part;
    }
}

// A helper in PATH but not beside the program is not started: start-up ends with the message
// that it is missing.
TEST(Connect, ProgramIgnoresAHelperInPath) {
    temp_dir dir, models, on_path;
    place_program(dir, "");
    write_file(on_path / "tarn-connect", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\ncat > /dev/null\n", 0755);
    scoped_env path("PATH", on_path.path + ":/usr/bin:/bin");
    scoped_env endpoint("MODEL_ENDPOINT", "http://127.0.0.1:9");
    tarn_test::server_process server(
        dir / "tarn-server", {"--models-dir", models.path, "--host", "127.0.0.1", "--port", "0", "--connect"}, false);
    EXPECT_EQ(server.wait_exit(60000), 1) << server.err_text;
    EXPECT_NE(server.err_text.find("--connect is not available: could not find 'tarn-connect' next to tarn-server.\n"),
              std::string::npos)
        << server.err_text;
    EXPECT_FALSE(std::ifstream(on_path / "started").good());
}
#endif
