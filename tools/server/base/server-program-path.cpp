/*
 * Resolves a bare program name by trying the PATH folders in order; the first candidate that
 * passes server_is_executable_file wins.
 */
#include "server-program-path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

bool server_is_executable_file(const std::string & path) {
    struct stat st;
    // A folder can pass the X_OK test as well, hence the check for a regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string server_find_program(const std::string & name) {
    if (name.empty() || name.find('/') != std::string::npos) {
        return "";
    }
    const char * path = std::getenv("PATH");
    if (path == nullptr) {
        return "";
    }
    const std::string dirs(path);
    size_t start = 0;
    // The <= lets a trailing colon count as an empty last entry: for "/bin:" start reaches 5, the
    // size, and "." is tried.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string dir = end == start ? "." : dirs.substr(start, end - start);
        const std::string candidate = dir + "/" + name;
        if (server_is_executable_file(candidate)) {
            if (candidate[0] == '/') {
                return candidate;
            }
            // With a null buffer realpath allocates the result, which must be freed here.
            char * full = ::realpath(candidate.c_str(), nullptr);
            if (full != nullptr) {
                std::string out(full);
                std::free(full);
                return out;
            }
            return candidate;
        }
        start = end + 1;
    }
    return "";
}
