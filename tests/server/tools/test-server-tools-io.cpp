// Tool file and process access: local, and through fake container and ssh programs that run the
// far side locally, checked against the local answers; and the listings.
#include "api/server-tools-io.h"

#include "fake-tool-programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef SUBPROCESS_HELPER_BIN
#error "SUBPROCESS_HELPER_BIN must name the helper program"
#endif

using tarn_test::fake_tool_programs;
using tarn_test::read_text;
using tarn_test::scoped_env;
using tarn_test::scratch_dir;

namespace {

// Path of the helper program, set by the build; the #error above stops a build that leaves it out.
const std::string helper = SUBPROCESS_HELPER_BIN;

// Returning a set makes comparisons independent of listing order, but it also hides duplicates, so
// tests that care about the number of entries look at entries.size().
std::set<std::string> paths_of(const tools_io_listing & l, bool dirs) {
    std::set<std::string> out;
    for (const auto & e : l.entries) {
        if (e.is_dir == dirs) {
            out.insert(e.path);
        }
    }
    return out;
}

// ASSERT_EQ needs a function returning void, which this is. A failure is recorded and leaves this
// helper, not the calling test, which carries on.
void sh(const std::string & command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}   // namespace

TEST(ToolsIoBasic, ResolvePath) {
    struct row {
        const char * path;
        const char * cwd;
        const char * home;
        const char * want;
    };
    // A tilde stands for home when alone or before a slash; "~x" is an ordinary name under cwd.
    // Dots are resolved in the text, and ".." at the root stays there: "../../../y" from /w uses
    // its first ".." to reach "/" and the other two change nothing, giving "/y".
    const row rows[] = {
        {"~", "/w", "/h", "/h"},
        {"~/a/../b", "/w", "/h", "/h/b"},
        {"~x/y", "/w", "/h", "/w/~x/y"},
        {"~/a", "/w", "", "/w/~/a"},   // no home: a relative path named ~/a
        {"", "/w", "/h", "/w"},
        {"a/b/", "/w", "/h", "/w/a/b"},
        {"a//b/./c", "/w/", "/h", "/w/a/b/c"},
        {"/../../x", "/w", "/h", "/x"},
        {"../../../y", "/w", "/h", "/y"},
        {"/", "/w", "/h", "/"},
        {"/abs/path", "/w", "/h", "/abs/path"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(tools_resolve_local_path(r.path, r.cwd, r.home), r.want);
    }
    // no cwd: the current directory
    char buf[4096];
    // Asserted, not just expected, because the next line reads the buffer.
    ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
    EXPECT_EQ(tools_resolve_local_path("q", "", "/h"), std::string(buf) + "/q");
}

TEST(ToolsIoBasic, HomeFromEnvironment) {
    const char * h = std::getenv("HOME");
    const char * u = std::getenv("USERPROFILE");
    // Copied before the loop, since setenv and unsetenv may invalidate the pointers getenv
    // returned.
    const std::string old_home = h ? h : "";
    const std::string old_profile = u ? u : "";
    // The copies alone can't tell an unset variable from an empty one, and the restore at the end
    // needs that difference.
    const bool had_home = h != nullptr;
    const bool had_profile = u != nullptr;
    struct row {
        const char * home;   // null: unset
        const char * profile;
        const char * want;
    };
    // An empty HOME counts as unset, so {"", "/p"} gives "/p". With neither variable usable the
    // answer is an empty string.
    const row rows[] = {
        {"/home/a", "/p", "/home/a"}, {nullptr, "/p", "/p"}, {"", "/p", "/p"}, {nullptr, nullptr, ""}, {"", "", ""},
    };
    for (const row & r : rows) {
        r.home ? setenv("HOME", r.home, 1) : unsetenv("HOME");
        r.profile ? setenv("USERPROFILE", r.profile, 1) : unsetenv("USERPROFILE");
        EXPECT_EQ(tools_home_from_env(), r.want);
    }
    // The environment belongs to the process, so later tests would see the last row's values
    // without this. The loop uses EXPECT and not ASSERT, so a failed row still gets here.
    had_home ? setenv("HOME", old_home.c_str(), 1) : unsetenv("HOME");
    had_profile ? setenv("USERPROFILE", old_profile.c_str(), 1) : unsetenv("USERPROFILE");
}

TEST(ToolsIoBasic, FileOperations) {
    scratch_dir d;
    tools_io_basic io(d.dir());
    d.write("f.txt", "hello");
    // The explicit length is needed because the first byte is zero; built from the plain literal,
    // the string would be empty.
    d.write("sub/g.bin", std::string("\x00\xff\x01", 3));

    EXPECT_TRUE(io.dir_exists("sub"));
    EXPECT_FALSE(io.file_exists("sub"));
    EXPECT_TRUE(io.file_exists("f.txt"));
    EXPECT_FALSE(io.dir_exists("f.txt"));
    EXPECT_FALSE(io.file_exists("missing"));
    EXPECT_FALSE(io.dir_exists("missing"));

    // A start value that is neither expected result, so both the 5 on success and the value after
    // a failure must have been written by the call.
    uint64_t size = 7;
    EXPECT_TRUE(io.file_size("f.txt", size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(io.file_size("missing", size));
    // Local failure sets the size to UINT64_MAX. The far-side classes differ here: they leave the
    // variable alone, as OperationsMatchTheLocalAnswers checks.
    EXPECT_EQ(size, UINT64_MAX);

    // Reading a missing file and reading a directory must both fail without touching the caller's
    // string.
    std::string content = "untouched";
    EXPECT_FALSE(io.read_all("missing", content));
    EXPECT_FALSE(io.read_all("sub", content));
    EXPECT_EQ(content, "untouched");
    EXPECT_TRUE(io.read_all("sub/g.bin", content));
    EXPECT_EQ(content, std::string("\x00\xff\x01", 3));

    // parents created; empty content gives an empty file
    EXPECT_TRUE(io.write_all("new/deeper/h.txt", "data"));
    EXPECT_EQ(read_text(d.path("new/deeper/h.txt")), "data");
    EXPECT_TRUE(io.write_all("f.txt", ""));
    EXPECT_TRUE(io.file_size("f.txt", size));
    EXPECT_EQ(size, 0u);

    // replaced whole, keeping the file's mode; no temporary file left beside it
    chmod(d.path("f.txt").c_str(), 0751);
    EXPECT_TRUE(io.write_all("f.txt", "again"));
    struct stat st;
    ASSERT_EQ(stat(d.path("f.txt").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(read_text(d.path("f.txt")), "again");
    // a directory or a parent that is a file cannot be written; the old content stays
    EXPECT_FALSE(io.write_all("sub", "x"));
    EXPECT_FALSE(io.write_all("f.txt/inner", "x"));
    EXPECT_EQ(read_text(d.path("f.txt")), "again");
    // written through a link, which stays one
    ASSERT_EQ(symlink("f.txt", d.path("link.txt").c_str()), 0);
    EXPECT_TRUE(io.write_all("link.txt", "via link"));
    EXPECT_EQ(read_text(d.path("f.txt")), "via link");
    // lstat looks at the link itself. stat would follow it and report a regular file even while
    // the link is intact.
    ASSERT_EQ(lstat(d.path("link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Depth 0 means no limit, so the search for leftovers also covers sub and new/deeper, after
    // both the successful and the failed writes.
    const tools_io_listing all = io.list_files(d.dir(), 0, TOOLS_IO_LIST_FILES);
    for (const auto & e : all.entries) {
        EXPECT_EQ(e.path.find("tarn-tmp"), std::string::npos) << e.path;
    }
}

TEST(ToolsIoBasic, RunInCwdAndMissingCwd) {
    scratch_dir d;
    tools_io_basic io(d.dir());
    // Both lines must arrive in the one output string, in the order the helper was asked for them.
    tools_io_exec_result r = io.run({helper, "cwd", "err", "merged"}, 1000, 5, {});
    EXPECT_EQ(r.output, d.dir() + "\nmerged\n");
    EXPECT_EQ(r.exit_code, 0);

    // A missing directory is reported locally as a failed spawn with exit code -1, with the reason
    // in the output. The far-side classes give 127 for the same mistake.
    tools_io_basic missing(d.path("no/such/dir"));
    r = missing.run({helper, "cwd"}, 1000, 5, {});
    EXPECT_EQ(r.output, "failed to spawn process");
    EXPECT_EQ(r.exit_code, -1);
}

TEST(ToolsIoIsolate, QuotingAndCwdWrapping) {
    struct row {
        std::vector<std::string> argv;
        const char * want;
    };
    // A single quote can't appear inside single quotes, so it is written as: close, escaped quote,
    // reopen. An empty argument must become '' or it would vanish from the command line, and $HOME
    // stays literal because single quotes stop expansion.
    const row rows[] = {
        {{"echo", "it's"}, "'echo' 'it'\\''s'"},
        {{""}, "''"},
        {{"a b", "$HOME", "\"q\""}, "'a b' '$HOME' '\"q\"'"},
    };
    for (const row & r : rows) {
        EXPECT_EQ(shell_quote_argv(r.argv), r.want);
    }
    // Without a directory the command is passed through with no shell around it.
    EXPECT_EQ(with_cwd({"ls"}, ""), std::vector<std::string>{"ls"});
    // In the script "_" fills $0 and "/w" is $1. After the shift "$@" holds just the command, so
    // directory and arguments are never parsed as shell text. exec puts the command in the shell's
    // place, so its exit status is the one returned, and a failed cd gives 127.
    EXPECT_EQ(with_cwd({"ls"}, "/w"),
              (std::vector<std::string>{"sh", "-c", "cd \"$1\" || exit 127; shift; exec \"$@\"", "_", "/w", "ls"}));

    // Far-side paths are joined as text: no tilde expansion and no removal of dots, unlike
    // tools_resolve_local_path. An empty path therefore gives "/w/", and with an empty cwd the
    // path comes back unchanged.
    tools_io_container c("/w", "docker", "abc");
    EXPECT_EQ(c.resolve_path("a"), "/w/a");
    EXPECT_EQ(c.resolve_path("/x"), "/x");
    EXPECT_EQ(c.resolve_path(""), "/w/");
    EXPECT_EQ(c.resolve_path("~/f"), "/w/~/f");
    tools_io_ssh s("", "me@host");
    EXPECT_EQ(s.resolve_path("rel/../p"), "rel/../p");
}

// Every operation through each transport gives the answer of the same operation done locally.
TEST(ToolsIoIsolate, OperationsMatchTheLocalAnswers) {
    fake_tool_programs fakes;
    scratch_dir d;
    // The name holds a space, both kinds of quote, a dollar sign and backticks, so a path that
    // reaches a shell unquoted at any step changes or splits.
    const std::string odd = "it's a \"q\" $HOME `x`.txt";
    d.write(odd, "odd content");
    // The count of 12 takes in the literal's closing zero byte, so the data both starts and ends
    // with one.
    d.write("sub dir/bin.dat", std::string("\x00\xff\xfe latin \xe9", 12));
    d.write("empty", "");

    tools_io_basic local(d.dir());
    std::vector<std::unique_ptr<tools_io_isolate>> far;
    far.push_back(std::make_unique<tools_io_container>(d.dir(), "docker", "c0ffee"));
    far.push_back(std::make_unique<tools_io_container>(d.dir(), "podman", "pod_1"));
    far.push_back(std::make_unique<tools_io_ssh>(d.dir(), "me@example"));
    for (auto & io : far) {
        // The first element is the program, which tells in a failure message which transport was
        // in use.
        SCOPED_TRACE(io->build_argv({}, false)[0]);
        // A regular file, a directory, a name that does not exist and a file of size zero; the
        // last must not be mistaken for a missing one.
        for (const std::string & p : {odd, std::string("sub dir"), std::string("missing"), std::string("empty")}) {
            SCOPED_TRACE(p);
            EXPECT_EQ(io->dir_exists(p), local.dir_exists(p));
            EXPECT_EQ(io->file_exists(p), local.file_exists(p));
            // Both start at 42, but b is compared only after success, because a local failure
            // overwrites it.
            uint64_t a = 42, b = 42;
            const bool ok = io->file_size(p, a);
            EXPECT_EQ(ok, local.file_size(p, b));
            if (ok) {
                EXPECT_EQ(a, b);
            } else {
                EXPECT_EQ(a, 42u);   // written only on success
            }
        }
        for (const std::string & p : {odd, std::string("sub dir/bin.dat"), std::string("empty")}) {
            std::string x, y;
            EXPECT_TRUE(io->read_all(p, x));
            EXPECT_TRUE(local.read_all(p, y));
            EXPECT_EQ(x, y);
        }
        std::string kept = "kept";
        EXPECT_FALSE(io->read_all("missing", kept));
        EXPECT_EQ(kept, "kept");

        const std::string payload = std::string("new $1 'bytes'\n\x00\xff", 17);
        // For the first transport the directory "made" does not exist and has to be created; the
        // later ones find it there, since all of them share the same disk.
        EXPECT_TRUE(io->write_all("made/for " + odd, payload));
        EXPECT_EQ(read_text(d.path("made/for " + odd)), payload);
        // Writing nothing must still empty the file, not leave the earlier payload in place.
        EXPECT_TRUE(io->write_all("made/for " + odd, ""));
        EXPECT_EQ(read_text(d.path("made/for " + odd)), "");
        EXPECT_FALSE(io->write_all("sub dir", "x"));   // a directory

        // pwd shows that the command starts in the working directory, and printing $1 shows that
        // the argument arrives unchanged through every layer of quoting.
        tools_io_exec_result r = io->run({"sh", "-c", "pwd; printf '%s\\n' \"$1\"", "_", odd}, 1000, 5, {});
        EXPECT_EQ(r.output, d.dir() + "\n" + odd + "\n");
        EXPECT_EQ(r.exit_code, 0);
        // The far command's own status has to come through the transport.
        r = io->run({"sh", "-c", "exit 7"}, 1000, 5, {});
        EXPECT_EQ(r.exit_code, 7);
        // the far side's time-out stops the command; the local watchdog has not fired
        r = io->run({"sleep", "30"}, 1000, 1, {});
        EXPECT_EQ(r.exit_code, 124);
        EXPECT_FALSE(r.timed_out);
    }
    // a working directory that does not exist
    tools_io_ssh gone_ssh(d.path("no such dir"), "me@example");
    tools_io_container gone_box(d.path("no such dir"), "docker", "box");
    // The casts give the list one element type, as pointers to two different classes would not
    // deduce to a common one.
    for (tools_io * io : {(tools_io *) &gone_ssh, (tools_io *) &gone_box}) {
        const tools_io_exec_result r = io->run({"echo", "never"}, 1000, 5, {});
        EXPECT_EQ(r.exit_code, 127);
        // The command must not run in some other directory when the cd fails, so its text may not
        // show up in the output.
        EXPECT_EQ(r.output.find("never"), std::string::npos);
    }
}

TEST(ToolsIoIsolate, TransportArgv) {
    fake_tool_programs fakes;
    scratch_dir d;
    d.write("f", "x");
    // These options keep ssh from asking anything: no password or keyboard prompts, and a host
    // whose key is not already known is refused.
    const std::vector<std::string> ssh_prefix = {"ssh",
                                                 "-o",
                                                 "BatchMode=yes",
                                                 "-o",
                                                 "PasswordAuthentication=no",
                                                 "-o",
                                                 "KbdInteractiveAuthentication=no",
                                                 "-o",
                                                 "StrictHostKeyChecking=yes"};
    struct op {
        const char * name;
        // The two transports express this in opposite ways: ssh gets -n when standard input is not
        // needed, the container program gets -i when it is.
        bool keeps_stdin;
        std::function<void(tools_io &)> call;
    };
    // With an empty cwd the paths have to be absolute, hence d.path. write_all needs standard
    // input to carry the content.
    const std::vector<op> ops = {
        {"file_exists", false, [&](tools_io & io) { io.file_exists(d.path("f")); }},
        {"read_all", false,
         [&](tools_io & io) {
             std::string s;
             io.read_all(d.path("f"), s);
         }},
        {"write_all", true, [&](tools_io & io) { io.write_all(d.path("g"), "y"); }},
        {"run", true, [&](tools_io & io) { io.run({"true"}, 10, 5, {}); }},
    };
    for (const op & o : ops) {
        SCOPED_TRACE(o.name);
        tools_io_ssh s("", "u@h");
        // Clearing first makes the count below cover this one operation, which must start exactly
        // one process.
        fakes.clear_calls();
        o.call(s);
        auto calls = fakes.calls();
        ASSERT_EQ(calls.size(), 1u);
        std::vector<std::string> want = ssh_prefix;
        if (!o.keeps_stdin) {
            want.push_back("-n");
        }
        want.push_back("u@h");
        // The whole remote command is a single argument after the host. For "run" that makes 9
        // prefix words, the host and the command, 11 in all; for "read_all" the extra -n makes 12.
        ASSERT_EQ(calls[0].size(), want.size() + 1);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), calls[0].begin()));

        tools_io_container c("", "podman", "box");
        fakes.clear_calls();
        o.call(c);
        calls = fakes.calls();
        ASSERT_EQ(calls.size(), 1u);
        want = {"podman", "exec"};
        if (o.keeps_stdin) {
            want.push_back("-i");
        }
        want.push_back("box");
        // A container program takes the command as separate arguments, so the length varies and
        // just has to exceed the prefix. The assertion also keeps std::equal from reading past the
        // end of the recorded call.
        ASSERT_GT(calls[0].size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), calls[0].begin()));
    }
}

// A far-side read cut at its cap must not pass for the whole file.
TEST(ToolsIoIsolate, ReadPastTheCapFails) {
    fake_tool_programs fakes;
    scratch_dir d;
    // 64 MiB and one byte, the smallest file that doesn't fit under the cap.
    d.write("big", std::string(67108864 + 1, 'z'));
    tools_io_container c(d.dir(), "docker", "box");
    std::string content = "before";
    EXPECT_FALSE(c.read_all("big", content));
    // The bytes read before the cut must not reach the caller.
    EXPECT_EQ(content, "before");
}

TEST(ToolsIoListing, SplitLines) {
    // With the flag set, carriage returns, empty lines and a leading "./" go and backslashes
    // become slashes. The lines "." and "./" together yield a single ".".
    EXPECT_EQ(split_listing_lines("a\r\n\n./b\nc\\d\n.\n./\n", true), (std::vector<std::string>{"a", "b", "c/d", "."}));
    // With the flag clear, a leading "./" is kept.
    EXPECT_EQ(split_listing_lines("./a\nb", false), (std::vector<std::string>{"./a", "b"}));
}

TEST(ToolsIoListing, GitRepository) {
    fake_tool_programs fakes;
    scratch_dir d;
    d.write(".gitignore", "*.log\n");
    d.write("tracked.txt", "t");
    d.write("deleted.txt", "d");
    d.write("sub/deep.txt", "s");
    // The identity is given on the command line, so the commit works on a machine without any Git
    // configuration. The single quotes around the path hold as long as it has no quote in it.
    sh("cd '" + d.dir() + "' && git init -q . && git add . && git -c user.email=t@t -c user.name=t commit -qm init");
    d.write("ignored.log", "i");
    d.write("untracked.txt", "u");
    // Removed from disk but not from the index, so Git goes on naming it as a tracked file.
    unlink(d.path("deleted.txt").c_str());

    tools_io_basic local("");
    tools_io_ssh far("", "me@host");
    for (tools_io * io : {(tools_io *) &local, (tools_io *) &far}) {
        const bool is_local = io == &local;
        SCOPED_TRACE(is_local ? "local" : "ssh");
        const tools_io_listing l = io->list_files(d.dir(), 0, TOOLS_IO_LIST_FILES);
        // The ignored file is absent and the untracked one present: the listing follows
        // .gitignore, not just what has been committed.
        std::set<std::string> want = {".gitignore", "tracked.txt", "sub/deep.txt", "untracked.txt"};
        if (!is_local) {
            want.insert("deleted.txt");   // the far side does not check lines against the disk
        }
        EXPECT_EQ(paths_of(l, false), want);
        EXPECT_TRUE(paths_of(l, true).empty());
        EXPECT_FALSE(l.truncated);
        EXPECT_EQ(l.error, "");
        // Depth 1 means direct children. The limit has to apply to Git's listing too, which names
        // sub/deep.txt although sub is one level down.
        const tools_io_listing shallow = io->list_files(d.dir(), 1, TOOLS_IO_LIST_FILES);
        EXPECT_EQ(paths_of(shallow, false).count("sub/deep.txt"), 0u);
        EXPECT_EQ(paths_of(shallow, false).count("tracked.txt"), 1u);
    }
}

// The scratch directory must lie outside any Git work tree, or the listing could come from Git and
// follow other rules.
TEST(ToolsIoListing, WalkOutsideARepository) {
    fake_tool_programs fakes;
    scratch_dir d;
    // Junk directories appear twice under different cases, node_modules and Node_Modules, because
    // the local walk and the far-side find treat the second one differently.
    for (const char * f : {".hidden", "a.txt", "node_modules/x.js", "build/out.o", "Node_Modules/y.txt", ".svn/e",
                           "sub/b.txt", "sub/inner/c.txt", "sub/inner/deeper/e.txt"}) {
        d.write(f, "x");
    }
    ASSERT_EQ(symlink("sub", d.path("dirlink").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", d.path("filelink").c_str()), 0);
    tools_io_basic local("");
    tools_io_ssh far("", "me@host");

    struct row {
        bool local;
        int kind;
        int max_depth;
        std::set<std::string> files;
        std::set<std::string> dirs;
    };
    // Depth counts path components: sub/b.txt is at 2 and sub/inner/c.txt at 3. Junk directories
    // are still listed by name; it is their contents that are left out.
    const std::vector<row> rows = {
        {true,
         TOOLS_IO_LIST_FILES,
         0,
         {".hidden", "a.txt", "filelink", "sub/b.txt", "sub/inner/c.txt", "sub/inner/deeper/e.txt"},
         {}},
        {true, TOOLS_IO_LIST_FILES, 1, {".hidden", "a.txt", "filelink"}, {}},
        {true, TOOLS_IO_LIST_FILES, 2, {".hidden", "a.txt", "filelink", "sub/b.txt"}, {}},
        {true,
         TOOLS_IO_LIST_DIRS,
         0,
         {},
         {"node_modules", "build", "Node_Modules", ".svn", "sub", "sub/inner", "sub/inner/deeper", "dirlink"}},
        {true,
         TOOLS_IO_LIST_ALL,
         2,
         {".hidden", "a.txt", "filelink", "sub/b.txt"},
         {"node_modules", "build", "Node_Modules", ".svn", "sub", "sub/inner", "dirlink"}},
        // find: junk names match case-sensitively and links are neither files nor directories
        {false,
         TOOLS_IO_LIST_FILES,
         0,
         {".hidden", "a.txt", "Node_Modules/y.txt", "sub/b.txt", "sub/inner/c.txt", "sub/inner/deeper/e.txt"},
         {}},
        {false, TOOLS_IO_LIST_FILES, 2, {".hidden", "a.txt", "Node_Modules/y.txt", "sub/b.txt"}, {}},
        {false,
         TOOLS_IO_LIST_DIRS,
         0,
         {},
         {"node_modules", "build", "Node_Modules", ".svn", "sub", "sub/inner", "sub/inner/deeper"}},
        {false, TOOLS_IO_LIST_ALL, 1, {".hidden", "a.txt"}, {"node_modules", "build", "Node_Modules", ".svn", "sub"}},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.local ? "local" : "ssh") + " kind " + std::to_string(r.kind) + " depth " +
                     std::to_string(r.max_depth));
        tools_io & io = r.local ? (tools_io &) local : (tools_io &) far;
        const tools_io_listing l = io.list_files(d.dir(), r.max_depth, r.kind);
        EXPECT_EQ(paths_of(l, false), r.files);
        EXPECT_EQ(paths_of(l, true), r.dirs);
        EXPECT_FALSE(l.truncated);
        EXPECT_EQ(l.error, "");
    }
    // A regular file and a missing path get the same message from both sides, and an error comes
    // with no entries.
    for (tools_io * io : {(tools_io *) &local, (tools_io *) &far}) {
        for (const std::string & p : {d.path("a.txt"), d.path("missing")}) {
            const tools_io_listing l = io->list_files(p, 0, TOOLS_IO_LIST_ALL);
            EXPECT_EQ(l.error, "path does not exist or is not a directory");
            EXPECT_TRUE(l.entries.empty());
        }
    }
}

TEST(ToolsIoListing, ClockEndsTheWalkTruncated) {
    scratch_dir d;
    // Twenty files, five in each of four directories, so the walk has several directories to get
    // through.
    for (int i = 0; i < 20; ++i) {
        d.write("dir" + std::to_string(i % 4) + "/f" + std::to_string(i), "x");
    }
    const auto t0 = std::chrono::steady_clock::now();
    tools_io_listing full;
    // The clock is passed in as a function. Here it stands still with the deadline an hour away,
    // so the walk must finish, which gives the full count to compare the cut one with.
    walk_directory(
        d.dir(), 0, TOOLS_IO_LIST_FILES, t0 + std::chrono::hours(1), [t0] { return t0; }, full);
    EXPECT_EQ(full.entries.size(), 20u);
    EXPECT_FALSE(full.truncated);

    // each look at the clock moves it on by a second
    int ticks = 0;
    tools_io_listing cut;
    // The eleven looks return t0 plus 0 to 10 seconds. The last one equals the deadline, so
    // reaching it is enough to stop. No real time passes, which keeps the result the same on a
    // slow machine.
    walk_directory(
        d.dir(), 0, TOOLS_IO_LIST_FILES, t0 + std::chrono::seconds(10),
        [&] { return t0 + std::chrono::seconds(ticks++); }, cut);
    EXPECT_TRUE(cut.truncated);
    EXPECT_LT(cut.entries.size(), 20u);
    EXPECT_EQ(ticks, 11);   // stopped at the first look past the deadline
}

// Listing output cut at its cap: no cut line and no marker among the entries, and truncated set.
TEST(ToolsIoListing, FarSideListingAtTheCap) {
    fake_tool_programs fakes;
    scratch_dir tools;
    // a git that fails and a find that prints 9 MB of entries, plus a message on standard error
    tools.write("git", "#!/bin/sh\necho 'fatal: not a git repository' >&2\nexit 128\n", true);
    // The script ignores its arguments and prints 9,000,000 bytes, more than the cap of 8,388,608.
    tools.write("find", "#!/bin/sh\necho 'find: warning' >&2\nyes ./entry-name | head -c 9000000\n", true);
    // The scripts' directory goes first so that they win over the real programs. The rest of PATH
    // stays because they still need yes and head.
    const scoped_env path("PATH", (tools.dir() + ":" + std::getenv("PATH")).c_str());
    tools_io_ssh far("", "me@host");
    const tools_io_listing l = far.list_files(tools.dir(), 0, TOOLS_IO_LIST_FILES);
    EXPECT_TRUE(l.truncated);
    ASSERT_FALSE(l.entries.empty());
    // Each line has 13 bytes, so 645277 of them fit in 8,388,601 bytes and the 7 bytes of the cut
    // line are dropped. The messages on standard error take no room: the 14 bytes of the find
    // warning alone would cost one entry.
    EXPECT_EQ(l.entries.size(), 8388608u / 13);   // whole "./entry-name\n" lines within the cap
    // All entries are equal, so the set has one member; a cut line, a marker or a warning taken
    // for an entry would add a second.
    EXPECT_EQ(paths_of(l, false), std::set<std::string>{"entry-name"});
}

// A far-side write that fails partway leaves the previous content and no stray file.
TEST(ToolsIoIsolate, FailedWriteKeepsTheOldContent) {
    fake_tool_programs fakes;
    scratch_dir d;
    d.write("keep.txt", "old content");
    // Kept apart from d so that the script is not counted among the files below.
    scratch_dir tools;
    // This cat emits some bytes and then fails. Written straight to the target, they would have
    // replaced the old content with "partial".
    tools.write("cat", "#!/bin/sh\nprintf partial\nexit 1\n", true);
    const scoped_env path("PATH", (tools.dir() + ":" + std::getenv("PATH")).c_str());
    tools_io_ssh far(d.dir(), "me@host");
    EXPECT_FALSE(far.write_all("keep.txt", "new content"));
    EXPECT_EQ(read_text(d.path("keep.txt")), "old content");
    size_t files = 0;
    // The iterator also returns names that start with a dot, so a hidden temporary file would
    // raise the count.
    for (const auto & e : std::filesystem::directory_iterator(d.dir())) {
        (void) e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

namespace {

// Lines first..last of the bytes, split once up front: the plain model of read_lines.
std::string reference_lines(const std::string & bytes, int64_t first, int64_t last) {
    std::string out;
    int64_t n = 1;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t nl = bytes.find('\n', at);
        const size_t end = nl == std::string::npos ? bytes.size() : nl + 1;
        if (n >= first && (last == -1 || n <= last)) {
            out.append(bytes, at, end - at);
        }
        at = end;
        ++n;
    }
    return out;
}

}   // namespace

TEST(ToolsIo, ReadLinesEverywhereAgainstTheWholeFile) {
    fake_tool_programs fakes;
    scratch_dir d;
    std::string many;
    // Every seventh row ends in CRLF, so a reader that changed line endings would differ from the
    // model.
    for (int i = 1; i <= 5000; ++i) {
        many += "row " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
    }
    d.write("many", many);
    d.write("short", "one\ntwo\nthree");
    d.write("empty", "");
    d.write("long line", std::string(200000, 'z') + "\nafter\n");
    struct row {
        const char * file;
        int64_t first;
        int64_t last;
        uint64_t max_bytes;
    };
    // The "many" file has 44607 bytes, so reading it whole goes past 16384. Its rows 4990 to 5000
    // take 11 times 9 bytes plus 2 carriage returns, 101 in all and one over the limit of 100. The
    // range up to 6000 ends beyond the last line, and the long line is 200001 bytes without a
    // break to stop at.
    const std::vector<row> rows = {
        {"short", 1, -1, 16384}, {"short", 2, 3, 16384},  {"short", 3, 3, 16384},     {"short", 4, -1, 16384},
        {"short", 3, 2, 16384},  {"empty", 1, -1, 16384}, {"many", 1, -1, 16384},     {"many", 4000, 4010, 16384},
        {"many", 4990, -1, 100}, {"many", 2, 6000, 1000}, {"long line", 1, 1, 16384}, {"long line", 2, 2, 16384},
    };
    tools_io_basic local(d.dir());
    tools_io_container box(d.dir(), "docker", "box");
    tools_io_ssh ssh(d.dir(), "me@example");
    for (tools_io * io : {(tools_io *) &local, (tools_io *) &box, (tools_io *) &ssh}) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.first) + ".." + std::to_string(r.last));
            const std::string want = reference_lines(read_text(d.path(r.file)), r.first, r.last);
            // A start value that matches no expected text, so a range without lines must actively
            // set the string to empty and still report success.
            std::string got = "unset";
            ASSERT_TRUE(io->read_lines(r.file, r.first, r.last, r.max_bytes, got));
            if (want.size() <= r.max_bytes) {
                EXPECT_EQ(got, want);
            } else {
                // cut once past the cap: a prefix that shows there is more
                EXPECT_GT(got.size(), r.max_bytes);
                EXPECT_EQ(want.compare(0, got.size(), got), 0);
            }
        }
        std::string kept = "kept";
        EXPECT_FALSE(io->read_lines("missing", 1, -1, 100, kept));
        EXPECT_FALSE(io->read_lines(".", 1, -1, 100, kept));   // a directory
        // Neither failure may touch the string, so a caller can tell it from an empty range.
        EXPECT_EQ(kept, "kept");
    }
}
