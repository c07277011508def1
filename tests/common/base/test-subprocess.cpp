// Child processes, driven against the subprocess-helper program built with the tests.
#include "base/subprocess.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef SUBPROCESS_HELPER_BIN
#error "SUBPROCESS_HELPER_BIN must name the helper program"
#endif

namespace {

// The object lives as long as the program, so the failure table further down can keep pointers
// from its c_str().
const std::string helper = SUBPROCESS_HELPER_BIN;

// Used in pairs, before and after an operation, to find leaked descriptors. The count covers the
// whole process, so nothing else may open or close one in between.
int count_open_fds() {
    int n = 0;
    DIR * d = opendir("/proc/self/fd");
    if (!d) {
        return -1;
    }
    while (dirent * ent = readdir(d)) {
        // Skips "." and "..", the two entries that are not descriptors.
        if (ent->d_name[0] != '.') {
            ++n;
        }
    }
    closedir(d);
    return n - 1;   // the directory's own descriptor
}

// On a pipe this returns only when every copy of the write end is closed, so a child that waits
// for input must have its stdin closed first.
std::string read_all(FILE * f) {
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    return out;
}

// The marker itself is left out, and empty lines are kept because an empty argument is printed as
// one. Without a marker all lines are returned.
std::vector<std::string> lines_until_marker(const std::string & text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line == "--") {
            break;
        }
        lines.push_back(line);
        // A last line without a newline must end the loop here: npos + 1 wraps to 0 and would
        // start again from the beginning.
        if (nl == std::string::npos) {
            break;
        }
        pos = nl + 1;
    }
    return lines;
}

// Runs the helper with the commands, closes its stdin and collects stdout; returns the exit code.
int run_helper(const std::vector<std::string> & commands, int32_t options, const std::vector<std::string> & env,
               std::string * out, const std::string & cwd = "") {
    std::vector<std::string> args = {helper};
    args.insert(args.end(), commands.begin(), commands.end());
    subprocess proc;
    if (!subprocess_create(proc, args, options, env, cwd)) {
        ADD_FAILURE() << "helper did not start";
        // A value no test expects as an exit code, so the caller's own comparison fails too.
        return INT_MIN;
    }
    // The order matters. Closing stdin gives the helper its end of file, and the output is read to
    // the end before joining, because a child blocked on a full pipe would never exit.
    subprocess_close_stdin(proc);
    *out = read_all(subprocess_stdout(proc));
    return subprocess_join(proc);
}

// The usual command-line splitting rules (the ones the quoting is written for).
std::vector<std::string> split_command_line(const std::string & line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string arg;
        bool in_quotes = false;
        while (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted first because their meaning depends on what follows the run.
            size_t n = 0;
            while (i < line.size() && line[i] == '\\') {
                ++n;
                ++i;
            }
            // Before a quote, each pair of backslashes stands for one, and an odd one left over
            // makes the quote literal. Three backslashes and a quote give one backslash and a
            // quote character; two and a quote give one backslash and toggle quoting.
            if (i < line.size() && line[i] == '"') {
                arg.append(n / 2, '\\');
                if (n % 2 == 1) {
                    arg += '"';
                } else {
                    in_quotes = !in_quotes;
                }
                ++i;
            } else {
                // Not followed by a quote, the backslashes are ordinary. The run may have stopped
                // at the end of the line or at an unquoted blank, so that is tested again before
                // another character is taken.
                arg.append(n, '\\');
                if (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
                    arg += line[i++];
                }
            }
        }
        // The argument is added even when empty: a lone pair of quotes toggles twice and yields
        // "".
        args.push_back(arg);
    }
    return args;
}

TEST(SubprocessCommandLine, QuotingCases) {
    struct quoting_case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Quotes are put only around arguments that are empty or hold whitespace. A trailing backslash
    // is doubled inside quotes, where it would otherwise escape the closing one, and stays single
    // in the unquoted "x\". Two backslashes before a quote become five: both doubled, plus one for
    // the quote itself.
    const std::vector<quoting_case> cases = {
        {{"prog", "a b"}, R"(prog "a b")"},
        {{"prog", ""}, R"(prog "")"},
        {{"prog", "C:\\my dir\\"}, R"(prog "C:\my dir\\")"},
        {{"say\"hi"}, R"(say\"hi)"},
        {{"tab\there", "v\vt"}, "\"tab\there\" \"v\vt\""},
        {{"a\\\\\"b"}, R"(a\\\\\"b)"},
        {{"C:\\dir\\file", "x\\"}, R"(C:\dir\file x\)"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(subprocess_command_line(c.args), c.expected);
    }
}

TEST(SubprocessCommandLine, SplitsBackIntoTheArguments) {
    // The fixed seed gives the same 500 argument lists on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    // A braced list of characters has no terminating zero, so sizeof is exactly the number of
    // choices, 6.
    const char alphabet[] = {'a', ' ', '\t', '"', '\\', 'z'};
    for (int round = 0; round < 500; ++round) {
        // One to four arguments of zero to six characters each, so empty arguments and runs of
        // backslashes next to quotes come up often.
        std::vector<std::string> args(1 + rng() % 4);
        for (auto & a : args) {
            const size_t len = rng() % 7;
            for (size_t k = 0; k < len; ++k) {
                a += alphabet[rng() % sizeof(alphabet)];
            }
        }
        const std::string line = subprocess_command_line(args);
        EXPECT_EQ(split_command_line(line), args) << line;
    }
}

TEST(Subprocess, EchoesStdinAndReportsExitCode) {
    subprocess proc;
    ASSERT_TRUE(subprocess_create(proc, {helper, "echo", "exit", "7"}, 0));
    EXPECT_TRUE(proc.created.load());
    const std::string text = "hello\nworld\n";
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), subprocess_stdin(proc)), text.size());
    // The helper echoes until end of file, so without this close the read below would wait
    // forever.
    subprocess_close_stdin(proc);
    EXPECT_EQ(subprocess_stdin(proc), nullptr);
    EXPECT_EQ(read_all(subprocess_stdout(proc)), text);
    // Joining also clears the record: the created flag drops and the stdout stream is gone, so
    // output has to be read before this call.
    EXPECT_EQ(subprocess_join(proc), 7);
    EXPECT_FALSE(proc.created.load());
    EXPECT_EQ(subprocess_stdout(proc), nullptr);
}

TEST(Subprocess, SeparateAndCombinedStderr) {
    {
        subprocess proc;
        ASSERT_TRUE(subprocess_create(proc, {helper, "out", "to-out", "err", "to-err"}, 0));
        ASSERT_NE(subprocess_stderr(proc), nullptr);
        // Reading one stream to its end before the other works because the few bytes on stderr fit
        // in the pipe. A child that filled stderr first would block.
        EXPECT_EQ(read_all(subprocess_stdout(proc)), "to-out\n");
        EXPECT_EQ(read_all(subprocess_stderr(proc)), "to-err\n");
        EXPECT_EQ(subprocess_join(proc), 0);
    }
    const int fds_before = count_open_fds();
    {
        subprocess proc;
        ASSERT_TRUE(subprocess_create(proc, {helper, "out", "to-out", "err", "to-err"},
                                      SUBPROCESS_OPTION_COMBINED_STDOUT_STDERR));
        // With combined output the accessor reports no separate stderr, although the record holds
        // the same stream in both fields. The descriptor count after the block checks that this
        // shared stream leaves nothing open.
        EXPECT_EQ(subprocess_stderr(proc), nullptr);
        EXPECT_EQ(proc.stderr_file, proc.stdout_file);
        // Both outputs go through one pipe, so the lines arrive in the order the helper wrote
        // them.
        EXPECT_EQ(read_all(subprocess_stdout(proc)), "to-out\nto-err\n");
        EXPECT_EQ(subprocess_join(proc), 0);
    }
    EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(Subprocess, ArgumentsArriveVerbatimWithoutAShell) {
    // A shell would expand "$HOME" and "*", cut at ";" and "|", and drop the empty argument. No
    // entry may contain a newline or be "--", since the output is read back line by line up to
    // that marker.
    const std::vector<std::string> odd = {"a b", "", "quote\"d", "back\\", "$HOME", "*", "a;b|c", "\xc3\xa9t\xc3\xa9"};
    std::vector<std::string> commands = {"args"};
    commands.insert(commands.end(), odd.begin(), odd.end());
    std::string out;
    EXPECT_EQ(run_helper(commands, 0, {}, &out), 0);
    EXPECT_EQ(lines_until_marker(out), odd);
}

TEST(Subprocess, EnvironmentChoices) {
    std::string out;
    // no 0x2 and no list: nothing at all
    EXPECT_EQ(run_helper({"env"}, 0, {}, &out), 0);
    EXPECT_TRUE(lines_until_marker(out).empty()) << out;

    EXPECT_EQ(run_helper({"env"}, 0, {"A=1", "B=two words"}, &out), 0);
    EXPECT_EQ(lines_until_marker(out), (std::vector<std::string>{"A=1", "B=two words"}));

    setenv("TARN_SUBPROCESS_TEST_MARK", "inherited", 1);
    EXPECT_EQ(run_helper({"env"}, SUBPROCESS_OPTION_INHERIT_ENVIRONMENT, {}, &out), 0);
    const auto lines = lines_until_marker(out);
    // The inherited environment holds whatever the test program was started with, so the mark is
    // searched for instead of comparing the whole list.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "TARN_SUBPROCESS_TEST_MARK=inherited"), lines.end());
    unsetenv("TARN_SUBPROCESS_TEST_MARK");
}

TEST(Subprocess, WorkingDirectory) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/subprocess-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string out;
    EXPECT_EQ(run_helper({"cwd"}, 0, {}, &out, tmpl), 0);
    EXPECT_EQ(out, std::string(tmpl) + "\n");
    rmdir(tmpl);

    subprocess proc;
    // The directory was removed just above, so this path cannot exist. The failure to enter it
    // must show up as a failed start, not as a child that exits with an error.
    EXPECT_FALSE(subprocess_create(proc, {helper, "cwd"}, 0, {}, std::string(tmpl) + "/gone"));
    EXPECT_FALSE(proc.created.load());
}

TEST(Subprocess, ProgramIsFoundThroughPath) {
    subprocess proc;
    // Options 0 with no list give the child an empty environment, so the name is found although
    // the child itself has no PATH.
    ASSERT_TRUE(subprocess_create(proc, {"true"}, 0));
    EXPECT_EQ(subprocess_join(proc), 0);
    ASSERT_TRUE(subprocess_create(proc, {"false"}, SUBPROCESS_OPTION_INHERIT_ENVIRONMENT));
    EXPECT_EQ(subprocess_join(proc), 1);
}

TEST(Subprocess, StartFailuresLeaveNothingOpen) {
    char noexec[] = "/tmp/subprocess-noexec-XXXXXX";
    const int tmpfd = mkstemp(noexec);
    ASSERT_GE(tmpfd, 0);
    close(tmpfd);
    // Mode 0644 has no execute bit for anyone, so starting the file is refused even for root.
    chmod(noexec, 0644);

    struct failure_case {
        const char * name;
        // The array goes to the call as a bare pointer, so each list must end with nullptr; a
        // non-empty env list ends the same way.
        std::vector<const char *> argv;
        int32_t options;
        std::vector<const char *> env;   // empty: none
        int32_t code;
    };
    const std::vector<failure_case> cases = {
        {"env with 0x2",
         {helper.c_str(), "env", nullptr},
         SUBPROCESS_OPTION_INHERIT_ENVIRONMENT,
         {"A=1", nullptr},
         SUBPROCESS_ERR_ENV_WITH_INHERIT},
        {"unknown program", {"tarn-no-such-program-here", nullptr}, 0, {}, SUBPROCESS_ERR_NOT_FOUND},
        {"unknown path",
         {"/nonexistent/dir/prog", nullptr},
         SUBPROCESS_OPTION_COMBINED_STDOUT_STDERR,
         {},
         SUBPROCESS_ERR_NOT_FOUND},
        {"not executable", {noexec, nullptr}, 0, {}, SUBPROCESS_ERR_ACCESS_DENIED},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const int before = count_open_fds();
        subprocess proc;
        // This form takes C arrays and returns the specific error code, while the list form below
        // only tells success from failure.
        EXPECT_EQ(
            subprocess_create_ex(c.argv.data(), c.options, c.env.empty() ? nullptr : c.env.data(), nullptr, &proc),
            c.code);
        EXPECT_EQ(proc.stdin_file, nullptr);
        EXPECT_EQ(proc.stdout_file, nullptr);
        EXPECT_EQ(proc.stderr_file, nullptr);
        EXPECT_EQ(count_open_fds(), before);

        // the list form stores the outcome in `created`
        std::vector<std::string> args;
        // Rebuilds the list form from the same row, leaving out the terminating nullptr.
        for (const char * a : c.argv) {
            if (a) {
                args.push_back(a);
            }
        }
        std::vector<std::string> env;
        for (const char * e : c.env) {
            if (e) {
                env.push_back(e);
            }
        }
        EXPECT_FALSE(subprocess_create(proc, args, c.options, env));
        EXPECT_FALSE(proc.created.load());
        EXPECT_EQ(count_open_fds(), before);
    }
    unlink(noexec);
}

TEST(Subprocess, TerminateThenJoinGives99) {
    subprocess proc;
    ASSERT_TRUE(subprocess_create(proc, {helper, "sleep", "60000"}, 0));
    EXPECT_TRUE(subprocess_alive(proc));
    subprocess_terminate(proc);
    // 99 is what joining reports for a child ended by subprocess_terminate. The long sleep keeps
    // the child from finishing by itself first.
    EXPECT_EQ(subprocess_join(proc), 99);
    EXPECT_FALSE(subprocess_alive(proc));
}

// Whether the stream reaches end of file within the time, reading whatever comes before it.
bool reaches_eof_within(FILE * f, int ms) {
    // Reads the descriptor directly, past the stream's buffer. The content is thrown away, so
    // bytes already buffered by an earlier fgets do not matter.
    const int fd = fileno(f);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        // The short wait lets the loop look at the deadline every 20 ms. A closed write end also
        // wakes poll, and the read then returns 0.
        if (poll(&p, 1, 20) > 0) {
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) {
                return true;
            }
        }
    }
    return false;
}

// A background program of the child holds the output pipe: only terminating the child's own group
// ends it too.
TEST(Subprocess, TerminateEndsTheOwnProcessGroup) {
    struct row {
        int32_t options;
        bool group_ends;
    };
    for (const row & r : {row{SUBPROCESS_OPTION_NEW_PROCESS_GROUP, true}, row{0, false}}) {
        SCOPED_TRACE(r.options);
        subprocess proc;
        // The shell starts a sleep in the background, prints its process id and waits. The sleep
        // inherits stdout, so the pipe stays open for as long as it lives.
        ASSERT_TRUE(subprocess_create(proc, {"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, r.options));
        // A process that leads its own group has a group id equal to its process id.
        EXPECT_EQ(getpgid(proc.process) == proc.process, r.group_ends);
        char line[64] = {0};
        // Reading this line also guarantees that the background program exists before the
        // terminate below.
        ASSERT_NE(fgets(line, sizeof(line), subprocess_stdout(proc)), nullptr);
        const pid_t background = (pid_t) atol(line);
        // Must be positive: kill with 0 or a negative number would signal whole process groups,
        // the test's own among them.
        ASSERT_GT(background, 0);
        subprocess_terminate(proc);
        // 5000 ms is only an upper bound, since the call returns at end of file. In the other case
        // the full 300 ms pass while the sleep still holds the pipe.
        EXPECT_EQ(reaches_eof_within(subprocess_stdout(proc), r.group_ends ? 5000 : 300), r.group_ends);
        if (!r.group_ends) {
            // Here the background program survives and would otherwise run on for up to 30
            // seconds.
            kill(background, SIGKILL);
        }
        EXPECT_EQ(subprocess_join(proc), 99);
    }
}

TEST(Subprocess, AliveTurnsFalseAndKeepsTheExitCode) {
    subprocess proc;
    ASSERT_TRUE(subprocess_create(proc, {helper, "exit", "5"}, 0));
    bool alive = true;
    for (int i = 0; i < 2000 && alive; ++i) {   // at most ~10 s
        alive = subprocess_alive(proc);
        if (alive) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_FALSE(alive);
    // Asks again after the child has been collected: the answer must come from the record, as a
    // process can be waited for only once.
    EXPECT_FALSE(subprocess_alive(proc));
    EXPECT_EQ(proc.alive, 0);
    // terminating a collected child must not signal whatever process reuses its id
    subprocess_terminate(proc);
    // The exit code was kept when the child was collected, so the terminate call in between does
    // not turn it into 99.
    EXPECT_EQ(subprocess_join(proc), 5);
}

TEST(Subprocess, NeverCreatedRecordDoesNothing) {
    subprocess proc;
    // A record that never started a child joins as -1, and the calls below must do nothing with
    // it.
    EXPECT_EQ(subprocess_join(proc), -1);
    EXPECT_FALSE(subprocess_alive(proc));
    EXPECT_EQ(subprocess_stdin(proc), nullptr);
    EXPECT_EQ(subprocess_stdout(proc), nullptr);
    EXPECT_EQ(subprocess_stderr(proc), nullptr);
    subprocess_terminate(proc);
    subprocess_close_stdin(proc);
    subprocess_destroy(proc);
    EXPECT_FALSE(proc.created.load());
}

TEST(Subprocess, DestroyLeavesTheChildRunning) {
    const int before = count_open_fds();
    subprocess proc;
    ASSERT_TRUE(subprocess_create(proc, {helper, "sleep", "60000"}, 0));
    // Taken before the destroy, because the test still has to find the child afterwards.
    const pid_t pid = proc.process;
    subprocess_destroy(proc);
    EXPECT_FALSE(proc.created.load());
    EXPECT_EQ(count_open_fds(), before);
    EXPECT_EQ(kill(pid, 0), 0);   // still there
    kill(pid, SIGKILL);
    int status = 0;
    // The process is still a child of the test program, so it must be waited for here or it would
    // remain as a zombie.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);

    // the record can be used again
    std::string out;
    ASSERT_TRUE(subprocess_create(proc, {helper, "out", "again"}, 0));
    EXPECT_EQ(read_all(subprocess_stdout(proc)), "again\n");
    EXPECT_EQ(subprocess_join(proc), 0);
}

TEST(Subprocess, ConcurrentStartsInheritNoOtherPipeEnds) {
    const int before = count_open_fds();
    for (int round = 0; round < 30; ++round) {
        // Each worker counts itself in and spins until both are there, so the two starts overlap
        // as closely as possible. The rounds are repeated because the overlap depends on timing.
        std::atomic<int> ready{0};
        std::string fds_seen[2];
        std::string echoed[2];
        // -100 stays in place when a worker returns early, so a failed start shows up in the exit
        // code check. Each thread writes only its own index and the arrays are read after both
        // joins, so no lock is needed.
        int codes[2] = {-100, -100};
        auto worker = [&](int k) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            subprocess proc;
            if (!subprocess_create(proc, {helper, "fds", "echo"}, 0)) {
                return;
            }
            // the listing ends with its marker line; then the child echoes until end of file
            std::string listing;
            char line[64];
            while (fgets(line, sizeof(line), subprocess_stdout(proc))) {
                listing += line;
                // Reading must stop at the marker: the child is now waiting for input and keeps
                // its output open, so reading on would block both sides.
                if (std::string(line) == "--\n") {
                    break;
                }
            }
            fds_seen[k] = listing;
            if (listing != "0\n1\n2\n--\n") {
                // an inherited pipe end would keep the other child from ever seeing end of file
                subprocess_terminate(proc);
                codes[k] = subprocess_join(proc);
                return;
            }
            fputs("ping\n", subprocess_stdin(proc));
            subprocess_close_stdin(proc);
            echoed[k] = read_all(subprocess_stdout(proc));
            codes[k] = subprocess_join(proc);
        };
        std::thread a(worker, 0), b(worker, 1);
        a.join();
        b.join();
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(fds_seen[k], "0\n1\n2\n--\n") << "round " << round;
            EXPECT_EQ(echoed[k], "ping\n");
            EXPECT_EQ(codes[k], 0);
        }
    }
    EXPECT_EQ(count_open_fds(), before);
}

TEST(SubprocessEnvironment, SecretNames) {
    // Plain substring search would fail this table: KEYBOARD contains KEY, and the batch setting
    // ends in TOKENS, which contains TOKEN. The github_token row requires lower case to count as
    // well.
    const std::vector<std::pair<const char *, bool>> cases = {
        {"HF_TOKEN", true},
        {"TARN_API_KEY", true},
        {"TARN_ARG_API_KEY_FILE", true},
        {"TARN_ARG_SSL_KEY_FILE", true},
        {"TARN_ARG_CONNECT_CODE", true},
        {"TARN_ARG_HF_TOKEN", true},
        {"OPENAI_API_KEY", true},
        {"AWS_SECRET_ACCESS_KEY", true},
        {"github_token", true},
        {"DB_PASSWORD", true},
        {"TARN_ARG_MTMD_BATCH_MAX_TOKENS", false},
        {"TARN_ARG_CTX_SIZE", false},
        {"TARN_ARG_HF_REPO", false},
        {"PATH", false},
        {"HOME", false},
        {"KEYBOARD", false},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(subprocess_env_name_is_secret(c.first), c.second) << c.first;
    }
}

TEST(SubprocessEnvironment, SecretsDoNotReachTheChild) {
    const std::vector<std::string> secrets = {
        "HF_TOKEN",       "TARN_API_KEY",         "TARN_ARG_API_KEY_FILE", "TARN_ARG_CONNECT_CODE",
        "OPENAI_API_KEY", "TARN_ARG_SSL_KEY_FILE"};
    for (const auto & s : secrets) {
        // All secrets share one value, so a single search of the output covers them all.
        setenv(s.c_str(), "s3cr3t-value", 1);
    }
    setenv("TARN_ARG_CTX_SIZE", "4096", 1);
    std::string out;
    // The list is built while the variables are set, and is passed with options 0 because
    // inheriting would bring them back.
    EXPECT_EQ(run_helper({"env"}, 0, subprocess_environment_without_secrets(), &out), 0);
    for (const auto & s : secrets) {
        unsetenv(s.c_str());
    }
    unsetenv("TARN_ARG_CTX_SIZE");

    EXPECT_EQ(out.find("s3cr3t-value"), std::string::npos) << out;
    const auto lines = lines_until_marker(out);
    // Harmless variables must survive, otherwise an empty environment would pass the check above.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "TARN_ARG_CTX_SIZE=4096"), lines.end());
    // rfind with position 0 tests only the start of the line, so a variable whose name merely ends
    // in PATH does not count.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string & l) { return l.rfind("PATH=", 0) == 0; }),
              lines.end());
}

}   // namespace

// Writing to a pipe whose reader has gone fails with EPIPE; the default SIGPIPE would end the test
// program, and one that was pending before stays pending.
TEST(SubprocessWrites, GoneReaderGivesEpipeNotSigpipe) {
    for (const bool descriptor : {true, false}) {
        SCOPED_TRACE(descriptor ? "descriptor" : "stream");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ::close(fds[0]);
        if (descriptor) {
            // Cleared first so that EPIPE can only come from this write.
            errno = 0;
            EXPECT_EQ(write_fd_no_sigpipe(fds[1], "x\n", 2), -1);
            EXPECT_EQ(errno, EPIPE);
            ::close(fds[1]);
        } else {
            // The stream takes over the descriptor, so fclose closes it and this branch has no
            // separate close.
            FILE * f = fdopen(fds[1], "w");
            ASSERT_NE(f, nullptr);
            EXPECT_FALSE(write_line_no_sigpipe(f, "x\n"));
            std::fclose(f);
        }
        sigset_t pending;
        sigpending(&pending);
        // Blocking the signal during the write is not enough: one left pending would strike as
        // soon as it is unblocked, so none may remain.
        EXPECT_NE(sigismember(&pending, SIGPIPE), 1);
    }
}
