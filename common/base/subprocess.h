// Child processes with their standard streams connected through pipes, each parent end wrapped
// as a C stream. Children are started from an argument array (never through a shell); the
// program is looked up through PATH when its name holds no slash.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Options (bit set).
enum : int32_t {
    SUBPROCESS_OPTION_COMBINED_STDOUT_STDERR = 0x1,   // stderr goes into the stdout pipe
    SUBPROCESS_OPTION_INHERIT_ENVIRONMENT = 0x2,      // child gets the parent's environment
    SUBPROCESS_OPTION_NO_WINDOW = 0x8,                // no console window (nothing to do here)
    // set by the MCP, tool and video callers; programs are always looked up through PATH here, so no effect
    SUBPROCESS_OPTION_SEARCH_USER_PATH = 0x10,
    // the child leads a process group of its own, and subprocess_terminate ends the whole group,
    // so programs it started in the background cannot outlive it
    SUBPROCESS_OPTION_NEW_PROCESS_GROUP = 0x20,
};

// Result codes of subprocess_create_ex.
enum : int32_t {
    SUBPROCESS_OK = 0,
    SUBPROCESS_ERR_OTHER_PLATFORM = -1,     // another platform error while wrapping a pipe
    SUBPROCESS_ERR_ENV_WITH_INHERIT = -3,   // an environment together with option 0x2
    SUBPROCESS_ERR_NOT_FOUND = -4,          // program, directory or path not found
    SUBPROCESS_ERR_ACCESS_DENIED = -5,
    SUBPROCESS_ERR_NO_RESOURCES = -6,   // out of memory, too many files, environment too large
    SUBPROCESS_ERR_PIPE = -7,           // a pipe could not be created or wrapped, bad descriptor
    SUBPROCESS_ERR_CREATE = -8,         // any other failure starting the child
};

// Callers embed the record and start from the default (zeroed) state; it may be created again
// after join or destroy. Only `created` is synchronised.
struct subprocess {
    FILE * stdin_file = nullptr;    // write end of the child's stdin; null after close_stdin or join
    FILE * stdout_file = nullptr;   // read end of the child's stdout
    FILE * stderr_file = nullptr;   // read end of the child's stderr, or stdout_file when combined
    pid_t process = 0;              // child process id, 0 when none
    // The child's end of the input pipe. The parent closes it right after the start so that
    // writing to a child that has ended fails as a broken pipe instead of blocking; always -1.
    int child_stdin = -1;
    int32_t alive = 0;   // 1 after a start; 0 once the child has been seen to end
    std::atomic<bool> created{false};

    // Exit status collected by subprocess_alive, kept for subprocess_join.
    bool reaped = false;
    int wait_status = 0;
    bool terminate_sent = false;   // subprocess_terminate signalled the child
    bool own_group = false;        // started with SUBPROCESS_OPTION_NEW_PROCESS_GROUP
};

// Starts the child; argument list program first, environment as NAME=value texts (empty: none),
// working directory empty for the current one. Returns whether the child started (also `created`).
bool subprocess_create(subprocess & proc, const std::vector<std::string> & args, int32_t options,
                       const std::vector<std::string> & env = {}, const std::string & cwd = "");

// Null-terminated argument and environment arrays; env and cwd may be null. Returns 0 or one of the
// negative codes above, with errno describing the cause. Does not set `created`.
int32_t subprocess_create_ex(const char * const * argv, int32_t options, const char * const * envp, const char * cwd,
                             subprocess * proc);

// Closes stdin, waits for the child, closes everything and returns the exit code (99 after
// subprocess_terminate, 128 + signal for another deadly signal); -1 when not created or the status
// could not be read.
int subprocess_join(subprocess & proc);
// Ends the child (exit code 99 as seen by join), with its whole process group when it has one of
// its own; the caller then joins or destroys.
void subprocess_terminate(subprocess & proc);
// Whether the child is still running (false when not created or seen to have ended).
bool subprocess_alive(subprocess & proc);
// Closes streams and handles without waiting for or ending the child.
void subprocess_destroy(subprocess & proc);

FILE * subprocess_stdin(const subprocess & proc);
FILE * subprocess_stdout(const subprocess & proc);
// Null when not created or when stderr shares the stdout stream.
FILE * subprocess_stderr(const subprocess & proc);
// The child then reads end of file.
void subprocess_close_stdin(subprocess & proc);

// Writes the text to the stream and flushes it. A reader that has gone makes the write fail
// (EPIPE) instead of raising a SIGPIPE that would end the process: the signal is held back on
// this thread for the write and one it raised is consumed.
bool write_line_no_sigpipe(FILE * f, const char * text);
// One write(2) on a descriptor with SIGPIPE held back the same way: the bytes written, or -1
// with errno set (EPIPE: the reader has gone; EAGAIN: a non-blocking pipe is full).
ssize_t write_fd_no_sigpipe(int fd, const void * data, size_t size);

// One command-line text for display (logs): arguments separated by spaces, quoted where empty or
// holding blanks, with backslashes before quotes doubled so that the usual splitting rules give
// the arguments back. Children are never started from it.
std::string subprocess_command_line(const std::vector<std::string> & args);

// Whether an environment variable name carries a secret (tokens, API keys, passwords, the
// TARN_ARG_ mirrors of secret options).
bool subprocess_env_name_is_secret(const std::string & name);
// The current environment as NAME=value texts without secret-bearing variables: what callers
// pass instead of option 0x2 to children that must not see credentials (MCP servers, tools, tunnel).
std::vector<std::string> subprocess_environment_without_secrets();
