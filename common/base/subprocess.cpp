/*
 * Starts child processes with pipes on their standard streams, then waits for, polls or kills them
 * through a record. subprocess_create fills the record and sets its created flag; the calls that
 * use the record test the flag first and do nothing if no child was started or it was already
 * joined or destroyed. The system hands out an exit status only once, so a poll that collects it
 * keeps it in the record for a later join. Separate helpers quote command lines, filter secrets
 * out of the environment and write to pipes without being ended by SIGPIPE.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>

extern char ** environ;

namespace {

// Exit code reported by join for a child ended through subprocess_terminate.
constexpr int SUBPROCESS_TERMINATED_EXIT_CODE = 99;

// Leaves -1 behind, so a second call cannot close a number that has since been reused.
void close_fd(int & fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Moves a descriptor above the three standard ones, so that the child's dup2 onto 0..2 never
// meets the same number (dup2 onto itself would keep close-on-exec set).
bool raise_above_std(int & fd) {
    if (fd > 2) {
        return true;
    }
    // Takes the lowest free number from 3 up. On failure fd becomes -1 with the original closed,
    // so nothing is left for the caller to close.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    close(fd);
    fd = moved;
    errno = err;
    return moved >= 0;
}

bool make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    // Low numbers turn up when this process has closed a standard stream: with 0 free, pipe2 can
    // return it as the read end.
    if (!raise_above_std(fds[0]) || !raise_above_std(fds[1])) {
        const int err = errno;
        close_fd(fds[0]);
        close_fd(fds[1]);
        errno = err;
        return false;
    }
    return true;
}

// Platform error to result code; `fallback` for the errors the table does not name.
int32_t map_errno(int err, int32_t fallback) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return SUBPROCESS_ERR_NOT_FOUND;
        case EACCES:
        case EPERM: return SUBPROCESS_ERR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case E2BIG: return SUBPROCESS_ERR_NO_RESOURCES;
        case EBADF: return SUBPROCESS_ERR_PIPE;
        default: return fallback;
    }
}

// Forgets the old contents without closing them, so a record that still owns a child or streams
// must be joined or destroyed before reuse. The created flag is left alone.
void reset_record(subprocess & proc) {
    proc.stdin_file = nullptr;
    proc.stdout_file = nullptr;
    proc.stderr_file = nullptr;
    proc.process = 0;
    proc.child_stdin = -1;
    proc.alive = 0;
    proc.reaped = false;
    proc.wait_status = 0;
    proc.terminate_sent = false;
    proc.own_group = false;
}

void close_streams(subprocess & proc) {
    if (proc.stdin_file) {
        fclose(proc.stdin_file);
        proc.stdin_file = nullptr;
    }
    // In combined mode both pointers name one stream, which may be closed only once.
    if (proc.stderr_file && proc.stderr_file != proc.stdout_file) {
        fclose(proc.stderr_file);
    }
    proc.stderr_file = nullptr;
    if (proc.stdout_file) {
        fclose(proc.stdout_file);
        proc.stdout_file = nullptr;
    }
    close_fd(proc.child_stdin);
}

// Opened pieces of a start in progress; whatever is still owned here is closed on failure.
struct spawn_parts {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    FILE * in_file = nullptr;
    FILE * out_file = nullptr;
    FILE * err_file = nullptr;

    ~spawn_parts() {
        // Closing may change errno, which tells the caller of a failed start the cause.
        const int saved = errno;
        // a wrapped end belongs to its stream
        if (in_file) {
            fclose(in_file);
            in[1] = -1;
        }
        if (out_file) {
            fclose(out_file);
            out[0] = -1;
        }
        if (err_file) {
            fclose(err_file);
            err[0] = -1;
        }
        for (int * p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        errno = saved;
    }
};

}   // namespace

// On failure the result gives the kind of error and errno the platform's own code. The created
// flag is not set here, so the other calls ignore the record until the caller sets it, as
// subprocess_create does.
int32_t subprocess_create_ex(const char * const * argv, int32_t options, const char * const * envp, const char * cwd,
                             subprocess * proc) {
    if (!proc) {
        errno = EINVAL;
        return SUBPROCESS_ERR_CREATE;
    }
    reset_record(*proc);
    if ((options & SUBPROCESS_OPTION_INHERIT_ENVIRONMENT) && envp) {
        errno = EINVAL;
        return SUBPROCESS_ERR_ENV_WITH_INHERIT;
    }
    if (!argv || !argv[0] || !argv[0][0]) {
        errno = ENOENT;
        return SUBPROCESS_ERR_NOT_FOUND;
    }
    const bool combined = (options & SUBPROCESS_OPTION_COMBINED_STDOUT_STDERR) != 0;

    spawn_parts parts;
    if (!make_pipe(parts.in) || !make_pipe(parts.out) || (!combined && !make_pipe(parts.err))) {
        return map_errno(errno, SUBPROCESS_ERR_PIPE);
    }
    // The parent writes to in[1] and reads from out[0] and err[0]; the opposite ends are for the
    // child.
    if (!(parts.in_file = fdopen(parts.in[1], "wb")) || !(parts.out_file = fdopen(parts.out[0], "rb")) ||
        (!combined && !(parts.err_file = fdopen(parts.err[0], "rb")))) {
        return map_errno(errno, SUBPROCESS_ERR_OTHER_PLATFORM);
    }

    // The child gets exactly its three standard descriptors: every pipe end is close-on-exec, and
    // everything above 2 is closed in the child as well.
    posix_spawn_file_actions_t actions;
    // The posix_spawn functions return their error number instead of setting errno, so rc is
    // carried through the steps and copied to errno on failure.
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return map_errno(rc, SUBPROCESS_ERR_CREATE);
    }
    // All sources are above 2, so no dup2 overwrites a descriptor that a later one needs. The
    // copies do not inherit close-on-exec and so stay open in the new program.
    rc = posix_spawn_file_actions_adddup2(&actions, parts.in[0], 0);
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, parts.out[1], 1);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, combined ? parts.out[1] : parts.err[1], 2);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (rc == 0) {
        // Must come after the dup2 actions: actions run in the order added, and this one closes
        // their sources.
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
#endif
    if (rc == 0 && cwd && cwd[0]) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
        rc = posix_spawn_file_actions_addchdir_np(&actions, cwd);
#else
        // Without a chdir action the start fails rather than run the child in the wrong directory.
        rc = ENOSYS;
#endif
    }

    // The child starts with an empty signal mask and the default SIGPIPE action, whatever this
    // process has set for itself.
    posix_spawnattr_t attr;
    // The attributes may be destroyed only if their init succeeded.
    bool attr_ready = false;
    if (rc == 0) {
        rc = posix_spawnattr_init(&attr);
        attr_ready = rc == 0;
    }
    if (rc == 0) {
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so without this the child could miss the
        // usual end by SIGPIPE.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (options & SUBPROCESS_OPTION_NEW_PROCESS_GROUP) {
            // group id 0: the child's own id
            flags |= POSIX_SPAWN_SETPGROUP;
            rc = posix_spawnattr_setpgroup(&attr, 0);
        }
        if (rc == 0) {
            // The mask, defaults and group set above take effect only through these flags.
            rc = posix_spawnattr_setflags(&attr, flags);
        }
    }

    static const char * const empty_env[] = {nullptr};
    // With neither the option nor a list, the child gets an empty environment.
    char * const * env = (options & SUBPROCESS_OPTION_INHERIT_ENVIRONMENT) ? environ
                         : envp                                            ? const_cast<char * const *>(envp)
                                                                           : const_cast<char * const *>(empty_env);
    pid_t pid = 0;
    if (rc == 0) {
        // A program name without a slash is searched for in PATH.
        rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char * const *>(argv), env);
    }
    if (attr_ready) {
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return map_errno(rc, SUBPROCESS_ERR_CREATE);
    }

    // The child's ends now live in the child only.
    close_fd(parts.in[0]);
    // If this process kept the write ends open, its readers would never see the end of the child's
    // output. In combined mode err[1] is -1 and is skipped.
    close_fd(parts.out[1]);
    close_fd(parts.err[1]);
    proc->stdin_file = parts.in_file;
    proc->stdout_file = parts.out_file;
    proc->stderr_file = combined ? parts.out_file : parts.err_file;
    // The record owns the streams now; clearing them keeps the destructor of parts from closing
    // them.
    parts.in_file = parts.out_file = parts.err_file = nullptr;
    parts.in[1] = parts.out[0] = parts.err[0] = -1;
    proc->process = pid;
    proc->alive = 1;
    proc->own_group = (options & SUBPROCESS_OPTION_NEW_PROCESS_GROUP) != 0;
    return SUBPROCESS_OK;
}

// An empty env is passed as null, which the inherit option accepts and which otherwise means an
// empty environment. Empty args give a null argv[0] and fail as not found.
bool subprocess_create(subprocess & proc, const std::vector<std::string> & args, int32_t options,
                       const std::vector<std::string> & env, const std::string & cwd) {
    std::vector<const char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto & a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    std::vector<const char *> envp;
    if (!env.empty()) {
        envp.reserve(env.size() + 1);
        for (const auto & e : env) {
            envp.push_back(e.c_str());
        }
        envp.push_back(nullptr);
    }
    const int32_t rc = subprocess_create_ex(argv.data(), options, env.empty() ? nullptr : envp.data(),
                                            cwd.empty() ? nullptr : cwd.c_str(), &proc);
    const bool ok = rc == SUBPROCESS_OK;
    // Stored on failure too, so a flag left from an earlier run cannot make this record look
    // started.
    proc.created.exchange(ok);
    return ok;
}

// Returns the exit code, 128 plus the signal number for a child ended by a signal (SIGSEGV, 11,
// gives 139), or -1 without a child or status. Read the output first: what is unread is lost, and
// a child blocked on a full pipe would never end.
int subprocess_join(subprocess & proc) {
    if (!proc.created.load()) {
        return -1;
    }
    // Closed before the wait, so that a child reading until end of file can finish; otherwise each
    // side would wait for the other.
    if (proc.stdin_file) {
        fclose(proc.stdin_file);
        proc.stdin_file = nullptr;
    }
    close_fd(proc.child_stdin);

    int code = -1;
    if (proc.process > 0) {
        // A status already collected by subprocess_alive is used, because a second waitpid would
        // not find the child.
        bool have_status = proc.reaped;
        int status = proc.wait_status;
        if (!have_status) {
            pid_t r;
            do {
                // A signal handler can interrupt the wait before the child has ended, so it is
                // repeated.
                r = waitpid(proc.process, &status, 0);
            } while (r < 0 && errno == EINTR);
            have_status = r == proc.process;
        }
        if (have_status) {
            if (WIFEXITED(status)) {
                code = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                // Both tests are needed: a child that died of another signal before the kill keeps
                // that code, and a SIGKILL from elsewhere gives 137.
                code = proc.terminate_sent && WTERMSIG(status) == SIGKILL ? SUBPROCESS_TERMINATED_EXIT_CODE
                                                                          : 128 + WTERMSIG(status);
            }
        }
        proc.alive = 0;
    }
    close_streams(proc);
    proc.process = 0;
    proc.reaped = false;
    proc.created.store(false);
    return code;
}

// Sends SIGKILL without waiting; the child still has to be collected by a join.
void subprocess_terminate(subprocess & proc) {
    // a reaped child's id may already belong to another process
    if (!proc.created.load() || proc.process <= 0 || proc.reaped) {
        return;
    }
    // The group keeps its id while any member lives (an unreaped leader included), so the
    // negative id cannot reach a stranger; a group already gone leaves the child alone to signal.
    if ((proc.own_group && kill(-proc.process, SIGKILL) == 0) || kill(proc.process, SIGKILL) == 0) {
        proc.terminate_sent = true;
    }
}

bool subprocess_alive(subprocess & proc) {
    if (!proc.created.load() || proc.alive == 0) {
        return false;
    }
    int status = 0;
    // WNOHANG returns 0 at once while the child runs. When it has ended, this call reaps it, so
    // the status must be saved for join.
    const pid_t r = waitpid(proc.process, &status, WNOHANG);
    if (r == proc.process) {
        proc.reaped = true;
        proc.wait_status = status;
        proc.alive = 0;
        return false;
    }
    return true;
}

// Does not kill: a child still running goes on, with the pipes closed at this end.
void subprocess_destroy(subprocess & proc) {
    if (!proc.created.load()) {
        return;
    }
    close_streams(proc);
    if (proc.process > 0 && !proc.reaped) {
        // no waiting: only collect a child that has already ended, so it leaves no zombie
        int status = 0;
        waitpid(proc.process, &status, WNOHANG);
    }
    proc.process = 0;
    proc.reaped = false;
    proc.created.store(false);
}

FILE * subprocess_stdin(const subprocess & proc) { return proc.created.load() ? proc.stdin_file : nullptr; }

FILE * subprocess_stdout(const subprocess & proc) { return proc.created.load() ? proc.stdout_file : nullptr; }

// Null in combined mode, where error output arrives on the stdout stream, so a caller does not
// take one stream for two.
FILE * subprocess_stderr(const subprocess & proc) {
    if (!proc.created.load() || proc.stderr_file == proc.stdout_file) {
        return nullptr;
    }
    return proc.stderr_file;
}

// The fclose writes out buffered data and then gives the child end of file, while its output stays
// readable.
void subprocess_close_stdin(subprocess & proc) {
    if (!proc.created.load() || !proc.stdin_file) {
        return;
    }
    fclose(proc.stdin_file);
    proc.stdin_file = nullptr;
}

// Joins arguments by the Windows convention, in which backslashes are special only in front of a
// double quote; other runs are copied unchanged.
std::string subprocess_command_line(const std::vector<std::string> & args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string & arg = args[i];
        if (i > 0) {
            out += ' ';
        }
        // An empty argument needs quotes too, or it would vanish from the line.
        const bool quote = arg.empty() || arg.find_first_of(" \t\v") != std::string::npos;
        if (quote) {
            out += '"';
        }
        size_t j = 0;
        while (j < arg.size()) {
            size_t n = 0;
            while (j < arg.size() && arg[j] == '\\') {
                ++n;
                ++j;
            }
            if (j == arg.size()) {
                // keep the closing quote a quote
                out.append(quote ? 2 * n : n, '\\');
            } else if (arg[j] == '"') {
                // The run is doubled and one more backslash escapes the quote, so one backslash
                // before a quote becomes three.
                out.append(2 * n + 1, '\\');
                out += '"';
                ++j;
            } else {
                out.append(n, '\\');
                out += arg[j];
                ++j;
            }
        }
        if (quote) {
            out += '"';
        }
    }
    return out;
}

// Compares whole words without regard to case: MY_TOKEN is secret, MAX_TOKENS is not. KEY counts
// only right after certain words, so API_KEY matches and SORT_KEY does not.
bool subprocess_env_name_is_secret(const std::string & name) {
    std::string upper(name);
    for (char & c : upper) {
        c = (char) toupper((unsigned char) c);
    }
    // mirrors of secret options whose names the word rules below do not catch
    static const char * const exact[] = {"TARN_ARG_API_KEY_FILE", "TARN_ARG_SSL_KEY_FILE", "TARN_ARG_CONNECT_CODE"};
    for (const char * e : exact) {
        if (upper == e) {
            return true;
        }
    }
    std::vector<std::string> words;
    size_t start = 0;
    // The <= lets an empty name or one ending in a separator yield a last empty word, which
    // matches no rule.
    while (start <= upper.size()) {
        const size_t end = upper.find_first_of("_-.", start);
        const size_t stop = end == std::string::npos ? upper.size() : end;
        words.push_back(upper.substr(start, stop - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    static const char * const secret_words[] = {"TOKEN",      "SECRET",     "SECRETS",     "PASSWORD", "PASSWD",
                                                "PASSPHRASE", "CREDENTIAL", "CREDENTIALS", "APIKEY"};
    for (size_t i = 0; i < words.size(); ++i) {
        for (const char * w : secret_words) {
            if (words[i] == w) {
                return true;
            }
        }
        // API_KEY, ACCESS_KEY, PRIVATE_KEY, SECRET_KEY and the like
        if (words[i] == "KEY" && i > 0 &&
            (words[i - 1] == "API" || words[i - 1] == "ACCESS" || words[i - 1] == "PRIVATE" ||
             words[i - 1] == "SIGNING" || words[i - 1] == "ENCRYPTION")) {
            return true;
        }
    }
    return false;
}

// The result can be passed as env to subprocess_create, but without the inherit option, which is
// refused together with a list.
std::vector<std::string> subprocess_environment_without_secrets() {
    std::vector<std::string> out;
    for (char ** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const size_t eq = entry.find('=');
        // Without an equals sign eq is npos, and the whole entry is tested as the name.
        if (!subprocess_env_name_is_secret(entry.substr(0, eq))) {
            out.push_back(entry);
        }
    }
    return out;
}

namespace {

// Runs `write` with SIGPIPE blocked on this thread; a SIGPIPE it raised is consumed, one that was
// already pending before stays pending for its owner.
template <typename F> auto with_sigpipe_held(F && write) -> decltype(write()) {
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // A failed write directs SIGPIPE at the writing thread, so blocking it on this thread is
    // enough.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const auto result = write();
    const int err = errno;
    if (!was_pending) {
        const struct timespec zero = {0, 0};
        // Must run before the mask is restored, since unblocking would deliver the signal. The
        // zero timeout makes it a poll, which fails at once if the write raised nothing.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    // The caller needs the errno of the write, such as EPIPE, not that of the cleanup.
    errno = err;
    return result;
}

}   // namespace

// The flush belongs inside the held section, because fputs may only fill the buffer and the signal
// comes when data reaches the pipe. No newline is added.
bool write_line_no_sigpipe(FILE * f, const char * text) {
    return with_sigpipe_held([&] { return std::fputs(text, f) >= 0 && std::fflush(f) == 0; });
}

// Like write itself, it may take fewer bytes than asked, and it returns -1 with EPIPE once the
// reader is gone.
ssize_t write_fd_no_sigpipe(int fd, const void * data, size_t size) {
    return with_sigpipe_held([&] { return ::write(fd, data, size); });
}
