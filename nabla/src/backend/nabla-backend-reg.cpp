// Backend registry: the process-wide list of backend registries and their devices, with the
// built-in CUDA and CPU registries and backend libraries loaded at run time.
#include "nabla-backend-reg.h"
#include "nabla-backend-impl.h"
#include "nabla-cpu.h"
#include "base/nabla-impl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

//
// Dynamic libraries
//

nabla_dl_handle nabla_dl_load(const char * path) {
    // RTLD_NOW resolves the library's undefined symbols during the load, so a library with a
    // missing dependency fails here with a null handle and not at a later call. RTLD_LOCAL keeps
    // its symbols out of the lookups of other libraries, so several backends can each export the
    // same entry point names.
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

// A null handle gives null, so a lookup can follow a load without a check in between.
void * nabla_dl_get_sym(nabla_dl_handle handle, const char * name) {
    return handle ? dlsym(handle, name) : NULL;
}

// Accepts null, which lets register_backend treat built-in registries and loaded ones alike. Once
// the last reference to a library is gone, function pointers and registries obtained from it must
// not be used.
void nabla_dl_unload(nabla_dl_handle handle) {
    if (handle) {
        dlclose(handle);
    }
}

// dlerror clears the message it returns, so this is called once, right after the call that failed.
// Gives an empty string when no error is pending.
static std::string nabla_dl_error() {
    const char * e = dlerror();
    return e ? e : "";
}

// Signatures of the two symbols a backend library exports. dlsym returns an untyped pointer and
// nothing checks the cast, so a library must match these exactly.
typedef nabla_backend_reg_t (*nabla_backend_init_fn)(void);
typedef int (*nabla_backend_score_fn)(void);

//
// Registry
//

namespace {

struct nabla_backend_reg_entry {
    nabla_backend_reg_t reg;
    nabla_dl_handle     handle;   // null for built-in registries
};

// Both lists only grow, in order of registration, and an index into either keeps its meaning once
// given out. The device list is flat: the devices of the first registry come first, then those of
// the second.
struct nabla_backend_registry {
    std::vector<nabla_backend_reg_entry> backends;
    std::vector<nabla_backend_dev_t>     devices;

    nabla_backend_registry() {
        // CUDA first, so that its devices precede the CPU in the device list
        register_backend(nabla_backend_cuda_reg(), NULL);
        register_backend(nabla_backend_cpu_reg(), NULL);
    }

    // Handles are dropped without unloading: registries and devices handed out stay valid until
    // the process ends.
    ~nabla_backend_registry() = default;

    // Takes over the handle: it is either stored with the entry or unloaded here, so the caller
    // must not unload it afterwards.
    void register_backend(nabla_backend_reg_t reg, nabla_dl_handle handle) {
        if (reg == NULL) {
            nabla_dl_unload(handle);
            return;
        }
        for (const auto & e : backends) {
            // The same registry again usually means the same library was opened twice. dlopen
            // counts references, so this unload drops only the extra one and the first entry stays
            // usable.
            if (e.reg == reg) {
                nabla_dl_unload(handle);
                return;
            }
        }
        backends.push_back({ reg, handle });
        const size_t n = nabla_backend_reg_dev_count(reg);
        for (size_t i = 0; i < n; i++) {
            nabla_backend_dev_t dev = nabla_backend_reg_dev_get(reg, i);
            if (std::find(devices.begin(), devices.end(), dev) == devices.end()) {
                devices.push_back(dev);
            }
        }
    }

    // Loads one library in a fixed order: open, score, init, version check, registration. Each
    // failure before registration unloads the library and returns null. The silent flag mutes the
    // failure messages but not the line that reports a successful load.
    nabla_backend_reg_t load_backend(const char * path, bool silent) {
        nabla_dl_handle handle = nabla_dl_load(path);
        if (handle == NULL) {
            if (!silent) {
                NABLA_LOG_ERROR("%s: failed to load %s: %s\n", "load_backend", path, nabla_dl_error().c_str());
            }
            return NULL;
        }
        nabla_backend_score_fn score = (nabla_backend_score_fn) nabla_dl_get_sym(handle, "nabla_backend_score");
        // The score function is optional here: a library without one is accepted, and only a score
        // of exactly 0 rejects it.
        if (score != NULL && score() == 0) {
            if (!silent) {
                NABLA_LOG_INFO("%s: backend %s is not supported on this system\n", "load_backend", path);
            }
            nabla_dl_unload(handle);
            return NULL;
        }
        nabla_backend_init_fn init = (nabla_backend_init_fn) nabla_dl_get_sym(handle, "nabla_backend_init");
        if (init == NULL) {
            if (!silent) {
                NABLA_LOG_ERROR("%s: failed to find nabla_backend_init in %s\n", "load_backend", path);
            }
            nabla_dl_unload(handle);
            return NULL;
        }
        nabla_backend_reg_t reg = init();
        if (reg == NULL) {
            if (!silent) {
                NABLA_LOG_ERROR("%s: failed to initialize backend from %s: nabla_backend_init returned NULL\n", "load_backend", path);
            }
            nabla_dl_unload(handle);
            return NULL;
        }
        // Compared before the registry's function table is used, since a library built for another
        // API version may lay that table out differently.
        if (reg->api_version != NABLA_BACKEND_API_VERSION) {
            if (!silent) {
                NABLA_LOG_ERROR("%s: failed to initialize backend from %s: incompatible API version (backend: %d, current: %d)\n",
                                "load_backend", path, reg->api_version, NABLA_BACKEND_API_VERSION);
            }
            nabla_dl_unload(handle);
            return NULL;
        }
        NABLA_LOG_INFO("%s: loaded %s backend from %s\n", "load_backend", nabla_backend_reg_name(reg), path);
        register_backend(reg, handle);
        // Still valid when register_backend found a duplicate, because the earlier entry holds its
        // own reference to the library.
        return reg;
    }
};

// Built on the first call, with the built-in registries already in place. As a function-local
// static it does not depend on the order in which the globals of other files are initialized.
nabla_backend_registry & get_reg() {
    static nabla_backend_registry reg;
    return reg;
}

// Null matches nothing, not even another null. The loop stops at the end of the shorter string, so
// "cpu" against "CPU0" gets through it and is refused by the final check that both have ended.
bool equals_ignore_case(const char * a, const char * b) {
    if (a == NULL || b == NULL) {
        return false;
    }
    for (; *a && *b; a++, b++) {
        if (tolower((unsigned char) *a) != tolower((unsigned char) *b)) {
            return false;
        }
    }
    return *a == '\0' && *b == '\0';
}

// Directory of the running program, with a trailing '/'; empty when it cannot be read.
std::string program_dir() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so one byte is held back for the one added below.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) {
        return "";
    }
    buf[n] = '\0';
    std::string path(buf);
    const size_t slash = path.find_last_of('/');
    // Keeps the slash: "/opt/app/bin/tool" gives "/opt/app/bin/".
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string join_path(const std::string & dir, const std::string & name) {
    if (!dir.empty() && dir.back() == '/') {
        return dir + name;
    }
    return dir + "/" + name;
}

// stat follows symbolic links, so a link to a library file counts as a regular file.
bool is_regular_file(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void nabla_backend_register(nabla_backend_reg_t reg) {
    get_reg().register_backend(reg, NULL);
}

size_t nabla_backend_reg_count(void) {
    return get_reg().backends.size();
}

nabla_backend_reg_t nabla_backend_reg_get(size_t index) {
    NABLA_ASSERT(index < nabla_backend_reg_count());
    return get_reg().backends[index].reg;
}

// The first match in registration order wins, ignoring case; null when there is none.
nabla_backend_reg_t nabla_backend_reg_by_name(const char * name) {
    for (size_t i = 0; i < nabla_backend_reg_count(); i++) {
        nabla_backend_reg_t reg = nabla_backend_reg_get(i);
        if (equals_ignore_case(nabla_backend_reg_name(reg), name)) {
            return reg;
        }
    }
    return NULL;
}

size_t nabla_backend_dev_count(void) {
    return get_reg().devices.size();
}

nabla_backend_dev_t nabla_backend_dev_get(size_t index) {
    NABLA_ASSERT(index < nabla_backend_dev_count());
    return get_reg().devices[index];
}

nabla_backend_dev_t nabla_backend_dev_by_name(const char * name) {
    for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
        nabla_backend_dev_t dev = nabla_backend_dev_get(i);
        if (equals_ignore_case(nabla_backend_dev_name(dev), name)) {
            return dev;
        }
    }
    return NULL;
}

// Returns the first device of the type in registration order, so with several of one type the
// earliest registered is chosen.
nabla_backend_dev_t nabla_backend_dev_by_type(enum nabla_backend_dev_type type) {
    for (size_t i = 0; i < nabla_backend_dev_count(); i++) {
        nabla_backend_dev_t dev = nabla_backend_dev_get(i);
        if (nabla_backend_dev_type(dev) == type) {
            return dev;
        }
    }
    return NULL;
}

nabla_backend_t nabla_backend_init_by_type(enum nabla_backend_dev_type type, const char * params) {
    nabla_backend_dev_t dev = nabla_backend_dev_by_type(type);
    if (dev == NULL) {
        return NULL;
    }
    return nabla_backend_dev_init(dev, params);
}

//
// Loading
//

nabla_backend_reg_t nabla_backend_load(const char * path) {
    return get_reg().load_backend(path, false);
}

// Tries each library named libnabla-<name>-*.so, asks it for a score and loads the highest. With
// scores 0, 3 and 5 the third is loaded; if no score is above 0, the plain libnabla-<name>.so is
// tried instead.
nabla_backend_reg_t nabla_backend_load_best(const char * name, bool silent, const char * dir) {
    const std::string prefix = std::string("libnabla-") + name + "-";
    const std::string ext = ".so";

    // Libraries are looked for only where the operator put them: the given directory, or the
    // program's own. Never the working directory, since loading runs code from the library.
    std::vector<std::string> search_paths;
    if (dir != NULL) {
        search_paths.push_back(dir);
    } else {
        const std::string exe_dir = program_dir();
        if (!exe_dir.empty()) {
            search_paths.push_back(exe_dir);
        }
    }

    int best_score = 0;
    std::string best_path;
    for (const std::string & search_path : search_paths) {
        DIR * d = opendir(search_path.c_str());
        if (d == NULL) {
            NABLA_LOG_DEBUG("%s: failed to enumerate %s: %s\n", "nabla_backend_load_best", search_path.c_str(), strerror(errno));
            continue;
        }
        std::vector<std::string> names;
        // Names are collected and the directory closed before any library is opened.
        for (struct dirent * e = readdir(d); e != NULL; e = readdir(d)) {
            names.push_back(e->d_name);
        }
        closedir(d);
        for (const std::string & file : names) {
            if (file.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            // Only the last extension counts: "libnabla-cpu-x.so.1" ends in ".1" and is skipped.
            const size_t dot = file.find_last_of('.');
            if (dot == std::string::npos || file.substr(dot) != ext) {
                continue;
            }
            const std::string path = join_path(search_path, file);
            if (!is_regular_file(path)) {
                continue;
            }
            // A trial load, just to read the score. It already runs the library's initializers,
            // and the winner is opened again by load_backend.
            nabla_dl_handle handle = nabla_dl_load(path.c_str());
            if (handle == NULL) {
                if (!silent) {
                    NABLA_LOG_ERROR("%s: failed to load %s: %s\n", "nabla_backend_load_best", path.c_str(), nabla_dl_error().c_str());
                }
                continue;
            }
            nabla_backend_score_fn score_fn = (nabla_backend_score_fn) nabla_dl_get_sym(handle, "nabla_backend_score");
            if (score_fn != NULL) {
                const int score = score_fn();
                // A strict comparison: scores of 0 or less are never chosen, and a tie keeps the
                // file read first, in whatever order readdir gave.
                if (score > best_score) {
                    best_score = score;
                    best_path = path;
                }
            } else if (!silent) {
                NABLA_LOG_INFO("%s: failed to find nabla_backend_score in %s\n", "nabla_backend_load_best", path.c_str());
            }
            nabla_dl_unload(handle);
        }
    }

    if (best_score > 0) {
        return get_reg().load_backend(best_path.c_str(), silent);
    }

    // no scored variant: the plain library of the backend
    for (const std::string & search_path : search_paths) {
        const std::string path = join_path(search_path, std::string("libnabla-") + name + ext);
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            // The first existing file decides: if it fails to load, the remaining directories are
            // not tried.
            return get_reg().load_backend(path.c_str(), silent);
        }
        // A missing file is the ordinary case and is not logged.
        if (errno != ENOENT) {
            NABLA_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", "nabla_backend_load_best", path.c_str(), strerror(errno));
        }
    }
    return NULL;
}

void nabla_backend_load_all(void) {
    // The order of this list is the order in which the loaded registries and their devices are
    // appended, and so which device the lookups above meet first.
    static const char * const names[] = {
        "blas", "zendnn", "zdnn", "cann", "cuda", "hip", "metal", "rpc", "sycl", "vulkan",
        "virtgpu", "opencl", "hexagon", "musa", "openvino", "cpu",
    };
    for (const char * name : names) {
        nabla_backend_load_best(name, true, NULL);
    }
    const char * path = getenv("NABLA_BACKEND_PATH");
    if (path != NULL && path[0] != '\0') {
        // the operator's explicit choice, used exactly as given
        NABLA_LOG_INFO("%s: loading backend library from NABLA_BACKEND_PATH: %s\n", "nabla_backend_load_all", path);
        nabla_backend_load(path);
    }
}
