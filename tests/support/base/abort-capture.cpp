#include "abort-capture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn_test {

abort_result run_expect_abort(const std::function<void()> & fn) {
    abort_result res;
    int fds[2];
    if (pipe(fds) != 0) {
        return res;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return res;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        // restore the default action so that abort() ends the child with SIGABRT
        signal(SIGABRT, SIG_DFL);
        fn();
        fflush(stderr);
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        res.err.append(buf, (size_t) n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    res.aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    res.exited  = WIFEXITED(status);
    return res;
}

bool is_fatal_report(const std::string & err, const std::string & message) {
    // the report ends the output (warnings may precede it); the message may end in its own newline
    const std::string tail = ": " + message + "\n";
    if (err.size() < tail.size() || err.compare(err.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string head = err.substr(0, err.size() - tail.size());
    const std::string where = head.substr(head.rfind('\n') == std::string::npos ? 0 : head.rfind('\n') + 1);
    // "<path>:<line>": any non-empty path, so that moving a source file does not break the check
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
        return false;
    }
    for (size_t i = colon + 1; i < where.size(); i++) {
        if (where[i] < '0' || where[i] > '9') {
            return false;
        }
    }
    return true;
}

} // namespace tarn_test
