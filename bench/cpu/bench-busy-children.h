#pragma once
// Busy processes beside a measurement: children that spin until killed, the way other programs
// that hold cores look to the CPU backend's team size.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace bench_busy {

// n child processes that spin until the object goes; they die with the benchmark too.
class children {
public:
    explicit children(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile uint64_t x = 0;
                for (;;) {
                    x = x + 1;
                }
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
        usleep(20000);   // let the scheduler place them
    }
    ~children() {
        for (pid_t p : pids_) {
            kill(p, SIGKILL);
        }
        for (pid_t p : pids_) {
            waitpid(p, nullptr, 0);
        }
    }
    children(const children &) = delete;
    children & operator=(const children &) = delete;

private:
    std::vector<pid_t> pids_;
};

}   // namespace bench_busy
