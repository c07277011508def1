// Tool runtimes: the runtime values of a call and of the server's option, and the container the
// server runs itself, through a fake container program.
#include "api/server-tools-runtime.h"

#include "fake-tool-programs.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

using tarn_test::fake_tool_programs;
using tarn_test::read_text;
using tarn_test::scoped_env;
using tarn_test::scratch_dir;

namespace {

// What tools_io_for_call should do with a value: return an object of one of three classes, told
// apart by dynamic_cast, or throw a std::runtime_error.
enum class made {
    basic,
    container,
    ssh,
    error
};

struct call_row {
    const char * runtime;
    made kind;
    const char * detail;   // engine + " " + id, the target, or the error text
};

// An empty result means that nothing was thrown, which OptionValues uses as the expected text of
// its good rows. Exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// Tells the pid of the latest fake engine start. A respawn puts a new number in the file, so read
// it after the start it is meant for and before the next one.
pid_t fake_run_pid(const fake_tool_programs & fakes) {
    return (pid_t) std::atol(read_text(fakes.dir().path("run.pid")).c_str());
}

// Signal 0 delivers nothing and only asks whether the pid exists. The loop asks 200 times, 10 ms
// apart, so it gives up after about 2 s. A zombie still exists for kill, so a true answer also
// needs the parent to have collected the process.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (kill(pid, 0) != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}   // namespace

TEST(ToolsRuntime, CallRuntimes) {
    // An id may hold letters, digits, dots, underscores and dashes but not begin with a dash,
    // which a command line would take for an option. The ssh target has the same rule for its
    // first character, and blanks and colons are refused too. Prefixes are case-sensitive and need
    // their colon, so "ssh" alone is unknown. Image values such as "docker:alpine:3" are refused
    // for a call, though the server's option takes them.
    const call_row rows[] = {
        {"", made::basic, ""},
        {"docker-container:abc-1.x_y", made::container, "docker abc-1.x_y"},
        {"podman-container:Z9", made::container, "podman Z9"},
        {"docker-container:-rm", made::error, "invalid container id: -rm"},
        {"docker-container:", made::error, "invalid container id: "},
        {"docker-container:a b", made::error, "invalid container id: a b"},
        {"docker-container:a;rm", made::error, "invalid container id: a;rm"},
        {"podman:alpine", made::error, "tool runtime must name a running container: podman:alpine"},
        {"docker:alpine:3", made::error, "tool runtime must name a running container: docker:alpine:3"},
        {"ssh:user@host.example", made::ssh, "user@host.example"},
        {"ssh:-oProxyCommand=x", made::error, "invalid ssh target: -oProxyCommand=x"},
        {"ssh:host:22", made::error, "invalid ssh target: host:22"},
        {"ssh:a host", made::error, "invalid ssh target: a host"},
        {"ssh:", made::error, "invalid ssh target: "},
        {"ssh", made::error, "unknown tool runtime: ssh"},
        {"local", made::error, "unknown tool runtime: local"},
        {"Docker-container:abc", made::error, "unknown tool runtime: Docker-container:abc"},
    };
    for (const call_row & r : rows) {
        SCOPED_TRACE(r.runtime);
        common_json args = {{"runtime", r.runtime}, {"cwd", "/w"}};
        if (r.kind == made::error) {
            // The message is compared whole, including the offending value at its end, which is
            // empty for "ssh:" and "docker-container:".
            EXPECT_EQ(error_of([&] { tools_io_for_call(args); }), r.detail);
            continue;
        }
        const std::unique_ptr<tools_io> io = tools_io_for_call(args);
        if (r.kind == made::basic) {
            auto * b = dynamic_cast<tools_io_basic *>(io.get());
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->cwd, "/w");
        } else if (r.kind == made::container) {
            auto * c = dynamic_cast<tools_io_container *>(io.get());
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->engine + " " + c->container_id, r.detail);
            EXPECT_EQ(c->cwd, "/w");
        } else {
            auto * s = dynamic_cast<tools_io_ssh *>(io.get());
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->target, r.detail);
            EXPECT_EQ(s->cwd, "/w");
        }
    }
    // missing or mistyped arguments count as empty
    EXPECT_NE(dynamic_cast<tools_io_basic *>(tools_io_for_call(common_json::object()).get()), nullptr);
    // The returned unique_ptr is a temporary that lives until the end of the statement, long
    // enough for the null check on the cast.
    EXPECT_NE(dynamic_cast<tools_io_basic *>(tools_io_for_call({{"runtime", 5}, {"cwd", nullptr}}).get()), nullptr);
}

TEST(ToolsRuntime, ContainerValueOrder) {
    // One variable serves all the calls, so each successful parse has to overwrite what the last
    // one left: running goes from true to false at "docker:img".
    container_runtime_value c;
    ASSERT_TRUE(parse_container_runtime("podman-container:x", c));
    EXPECT_EQ(c.engine, "podman");
    EXPECT_EQ(c.rest, "x");
    EXPECT_TRUE(c.running);
    // The longer prefix has to win and only that prefix is cut off: the rest keeps its own
    // "docker:" and is not parsed again.
    ASSERT_TRUE(parse_container_runtime("docker-container:docker:y", c));
    EXPECT_EQ(c.engine, "docker");
    EXPECT_EQ(c.rest, "docker:y");
    EXPECT_TRUE(c.running);
    ASSERT_TRUE(parse_container_runtime("docker:img", c));
    EXPECT_FALSE(c.running);
    EXPECT_FALSE(parse_container_runtime("ssh:h", c));
}

TEST(ToolsRuntime, OptionValues) {
    const std::pair<const char *, const char *> rows[] = {
        {"ssh:me@host", ""},
        {"docker-container:abc", ""},
        {"docker:", "--tools-runtime docker:<image> requires an image name"},
        {"podman:", "--tools-runtime podman:<image> requires an image name"},
        {"ssh:", "invalid ssh target: "},
        {"podman-container:-x", "invalid container id: -x"},
        {"elsewhere", "unknown tool runtime: elsewhere"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.first);
        std::unique_ptr<server_tools_runtime> rt;
        // When make_tools_runtime throws, the assignment doesn't happen and rt stays null, so only
        // rows with an empty expected text go on to use it.
        EXPECT_EQ(error_of([&] { rt = make_tools_runtime(r.first); }), r.second);
        if (r.second[0] == 0) {
            ASSERT_NE(rt, nullptr);
            // A value that names something already running comes back unchanged; only an image
            // value turns into the id of a started container.
            EXPECT_EQ(rt->spec(), r.first);
        }
    }
}

TEST(ToolsRuntime, ContainerStartsRespawnsAndEnds) {
    fake_tool_programs fakes;
    scratch_dir tmp;
    // Points temporary files at a folder of the test's own, so the check that it is empty
    // afterwards sees nothing but what the runtime left.
    scoped_env tmpdir("TMPDIR", tmp.dir().c_str());
    // the engine's start-up messages fill more than a pipe
    scoped_env noisy("TARN_FAKE_NOISY", "1");

    std::unique_ptr<server_tools_runtime> rt = make_tools_runtime("docker:alpine:3");
    ASSERT_NE(dynamic_cast<server_tools_container_runtime *>(rt.get()), nullptr);
    // Read before the first spec(), so the container must already be started by
    // make_tools_runtime.
    const pid_t first = fake_run_pid(fakes);
    EXPECT_EQ(rt->spec(), "docker-container:fake" + std::to_string(first));
    EXPECT_EQ(rt->spec(), "docker-container:fake" + std::to_string(first));   // alive: the same

    auto calls = fakes.calls();
    // One recorded call after two spec() calls shows that a living container is reused. The sizes
    // are asserted because the lines below index into the call.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 8u);
    EXPECT_EQ(calls[0][0], "docker");
    EXPECT_EQ(calls[0][1], "run");
    EXPECT_EQ(calls[0][2], "--rm");
    EXPECT_EQ(calls[0][3], "-i");
    EXPECT_EQ(calls[0][4], "--cidfile");
    EXPECT_EQ(calls[0][6], "alpine:3");
    EXPECT_EQ(calls[0][7], "sh");
    // the id file lay in a private folder under TMPDIR, removed afterwards
    const std::string id_file = calls[0][5];
    EXPECT_EQ(id_file.compare(0, tmp.dir().size() + 1, tmp.dir() + "/"), 0);
    // The folder is gone by now, so its mode comes from a note the fake program made while it ran.
    EXPECT_EQ(read_text(fakes.dir().path("cid-dir.mode")), "700\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.dir()));

    // the container dies: the next call starts a new one
    kill(first, SIGKILL);
    // the runtime is the killed process's parent: it stays a zombie until the runtime collects it
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This spec() has to notice the dead child and start the replacement before it answers, since
    // the pid file is read right after it.
    const std::string respawned = rt->spec();
    const pid_t second = fake_run_pid(fakes);
    EXPECT_NE(second, first);
    EXPECT_EQ(respawned, "docker-container:fake" + std::to_string(second));

    // the value names a container that calls reach
    common_json args = {{"runtime", respawned}};
    // Feeds the runtime's value back in as a call's runtime, the way both halves are meant to
    // meet.
    auto io = tools_io_for_call(args);
    const tools_io_exec_result r = io->run({"echo", "inside"}, 100, 5, {});
    EXPECT_EQ(r.output, "inside\n");

    // destroying the runtime closes the shell's input, which ends the container
    rt.reset();
    EXPECT_TRUE(process_gone(second));
}

TEST(ToolsRuntime, ContainerStartFailures) {
    fake_tool_programs fakes;
    {
        scoped_env no_id("TARN_FAKE_NO_ID", "1");
        const auto t0 = std::chrono::steady_clock::now();
        // The fake engine reports no id here, so the start must give up by itself. The bounds of 9
        // s and 15 s put the wait at about ten seconds, which this test really spends.
        EXPECT_EQ(error_of([] { make_tools_runtime("podman:img"); }),
                  "timed out waiting for podman container to start (image: img)");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GT(took, 9.0);
        EXPECT_LT(took, 15.0);
        // the engine that never reported was ended
        EXPECT_TRUE(process_gone(fake_run_pid(fakes)));
    }
    {
        // an id that is no container id is refused, and the engine ended
        scoped_env bad_id("TARN_FAKE_BAD_ID", "-x;rm");
        // The id the engine reports passes the same check as one named in a call, with the same
        // message.
        EXPECT_EQ(error_of([] { make_tools_runtime("docker:img"); }), "invalid container id: -x;rm");
        EXPECT_TRUE(process_gone(fake_run_pid(fakes)));
    }
    // no engine program at all
    scoped_env path("PATH", "/nonexistent-tarn-dir");
    // With PATH pointing nowhere neither the fake nor an installed engine is found, so the failure
    // is the spawn's and not the wait for an id.
    EXPECT_EQ(error_of([] { make_tools_runtime("docker:img"); }),
              "failed to spawn docker container for tools runtime (image: img)");
}
