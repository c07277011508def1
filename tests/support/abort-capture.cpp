/*
 * Runs a callback in a forked child whose stderr goes into a pipe, so that the parent can report
 * the printed text and whether SIGABRT or an exit ended the child, and checks that such text ends
 * in a "path:line: message" line for an expected file and message.
 */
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
    // Text still buffered here would be copied into the child, whose own flush would then send it
    // into the captured output.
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
    // read() reports end of file only once no write end is open, this copy included. Reading to
    // the end before waitpid keeps the child from blocking on a full pipe.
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

bool is_fatal_report(const std::string & err, const std::string & file, const std::string & message) {
    // the report is the last line of the output (warnings may precede it)
    if (err.empty() || err.back() != '\n') {
        return false;
    }
    const std::string body = err.substr(0, err.size() - 1);
    const size_t line_start = body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1;
    const std::string line = body.substr(line_start);

    const std::string tail = ": " + message;
    if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string head = line.substr(0, line.size() - tail.size());   // "<path>:<line>"
    const size_t colon = head.rfind(':');
    if (colon == std::string::npos || colon + 1 == head.size()) {
        return false;
    }
    for (size_t i = colon + 1; i < head.size(); i++) {
        if (head[i] < '0' || head[i] > '9') {
            return false;
        }
    }
    const std::string path = head.substr(0, colon);
    // The reported path may have leading directories: file "a/b.cpp" matches "/src/a/b.cpp".
    return path.size() >= file.size() && path.compare(path.size() - file.size(), file.size(), file) == 0;
}

} // namespace tarn_test
