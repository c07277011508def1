#pragma once
// Runs a program to its end as a child process with a chosen environment and returns its exit
// code, standard output and standard error. Header-only (POSIX).
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char ** environ;

namespace tarn_test {

struct child_result {
    int exit_code = -1;   // -2: ended by a signal
    std::string out;
    std::string err;
};

// env: variables set for the child (on top of this process's environment); variables whose name
// begins with one of drop_prefixes are removed from the inherited environment first.
inline child_result run_child(const std::string & program, const std::vector<std::string> & args,
                              const std::map<std::string, std::string> & env = {},
                              const std::vector<std::string> & drop_prefixes = {}) {
    std::vector<std::string> env_text;
    for (char ** e = environ; *e; e++) {
        const std::string kv = *e;
        const std::string name = kv.substr(0, kv.find('='));
        bool drop = env.count(name) != 0;
        for (const auto & p : drop_prefixes) {
            drop = drop || name.compare(0, p.size(), p) == 0;
        }
        if (!drop) {
            env_text.push_back(kv);
        }
    }
    for (const auto & kv : env) {
        env_text.push_back(kv.first + "=" + kv.second);
    }
    std::vector<char *> envp;
    for (auto & e : env_text) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const auto & a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    child_result r;
    int pout[2], perr[2];
    if (::pipe(pout) != 0 || ::pipe(perr) != 0) {
        return r;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pout[1], 1);
        ::dup2(perr[1], 2);
        for (int fd : {pout[0], pout[1], perr[0], perr[1]}) {
            ::close(fd);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pout[1]);
    ::close(perr[1]);
    pollfd fds[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
    int open = 2;
    // No time limit of its own: a child that is quiet for long on a loaded machine is still
    // running (closing its pipes early would kill it on its next write); the test runner's
    // time-out bounds a child that hangs.
    while (open > 0) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    (i == 0 ? r.out : r.err).append(buf, (size_t) n);
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    open--;
                }
            }
        }
    }
    for (auto & f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return r;
}

}   // namespace tarn_test
