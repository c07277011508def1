/*
 * Answers questions about the process and machine, with no state shared between calls. The core
 * count walks a topology directory and falls back to a guess from the thread count when no entry
 * can be read; the timer reads the clock at both ends of a scope.
 */
#include "system-info.h"

#include "nabla.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <unistd.h>
#include <utility>

std::string common_getenv(const char * name) {
    const char * v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

bool common_is_tty(FILE * stream) { return stream != nullptr && isatty(fileno(stream)) != 0; }

static bool read_first_line(const std::string & path, std::string & line) {
    std::ifstream f(path);
    return f && std::getline(f, line) && !line.empty();
}

// Example for the fallback: 0 gives 4, 4 stays 4, 5 gives 2 and 16 gives 8.
int32_t common_cpu_physical_cores_from(const std::string & cpu_dir, int32_t n_hw_threads) {
    int32_t fallback = n_hw_threads;
    if (fallback <= 0) {
        fallback = 4;
    } else if (fallback > 4) {
        fallback /= 2;
    }
    DIR * dir = opendir(cpu_dir.c_str());
    if (dir == nullptr) {
        return fallback;
    }
    // Hyper-threads of one core share the core id within their package.
    std::set<std::pair<std::string, std::string>> cores;
    while (dirent * e = readdir(dir)) {
        const std::string name = e->d_name;
        // Accepts cpu0 or cpu12, but not cpufreq or a bare cpu.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos) {
            continue;
        }
        const std::string topo = cpu_dir + "/" + name + "/topology/";
        std::string core;
        if (!read_first_line(topo + "core_id", core)) {
            continue;
        }
        std::string package;
        // The result is ignored on purpose: with no readable package id the package stays empty
        // and cores are told apart by core id alone.
        read_first_line(topo + "physical_package_id", package);
        cores.emplace(package, core);
    }
    closedir(dir);
    return cores.empty() ? fallback : (int32_t) cores.size();
}

// A start of -1 marks a disabled timer, whose counter pointer is then never dereferenced.
common_scoped_timer::common_scoped_timer(int64_t * acc, bool disabled) :
    t_start_us(disabled ? -1 : nabla_time_us()), t_acc(acc) {}

common_scoped_timer::~common_scoped_timer() {
    if (t_start_us >= 0) {
        *t_acc += nabla_time_us() - t_start_us;
    }
}
