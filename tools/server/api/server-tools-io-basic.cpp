// Tool file and process access on the server's own machine.
#include "server-tools-io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

std::string expand_home(const std::string & path, const std::string & home) {
    if (home.empty() || path.empty() || path[0] != '~') {
        return path;
    }
    if (path.size() == 1 || path[1] == '/' || path[1] == '\\') {
        return home + path.substr(1);
    }
    return path;   // "~user/...": not this user's home
}

// Read once: later changes of the environment are not seen.
const std::string & process_home() {
    static const std::string home = tools_home_from_env();
    return home;
}

bool stat_path(const std::string & path, struct stat & st) { return ::stat(path.c_str(), &st) == 0; }

bool write_fd_all(int fd, const std::string & content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += (size_t) n;
    }
    return true;
}

}   // namespace

std::string tools_home_from_env() {
    for (const char * name : {"HOME", "USERPROFILE"}) {
        const char * v = std::getenv(name);
        if (v && v[0]) {
            return v;
        }
    }
    return "";
}

std::string tools_resolve_local_path(const std::string & path, const std::string & cwd, const std::string & home) {
    const std::string expanded = expand_home(path, home);
    fs::path p(expanded);
    if (!p.is_absolute()) {
        fs::path base;
        if (!cwd.empty()) {
            base = cwd;
        } else {
            std::error_code ec;
            base = fs::current_path(ec);
            if (ec) {
                return expanded;
            }
        }
        p = base / p;
    }
    // lexical: ".." never climbs above the root, and links are not looked at
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

std::string tools_io_basic::resolve_path(const std::string & path) {
    return tools_resolve_local_path(path, cwd, process_home());
}

bool tools_io_basic::dir_exists(const std::string & path) {
    struct stat st;
    return stat_path(resolve_path(path), st) && S_ISDIR(st.st_mode);
}

bool tools_io_basic::file_exists(const std::string & path) {
    struct stat st;
    return stat_path(resolve_path(path), st) && S_ISREG(st.st_mode);
}

bool tools_io_basic::file_size(const std::string & path, uint64_t & size) {
    struct stat st;
    if (!stat_path(resolve_path(path), st) || !S_ISREG(st.st_mode)) {
        size = UINT64_MAX;
        return false;
    }
    size = (uint64_t) st.st_size;
    return true;
}

namespace {

// Reads a regular file in blocks of 64 KiB until its end or until `take` answers false; false when
// it cannot be opened, is not a regular file or a read fails. O_NONBLOCK: opening a FIFO must not
// wait for a writer.
bool read_file_blocks(const std::string & resolved, const std::function<bool(const char *, size_t)> & take) {
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!take(buf, (size_t) n)) {
            break;
        }
    }
    ::close(fd);
    return ok;
}

}   // namespace

bool tools_io_basic::read_all(const std::string & path, std::string & content) {
    std::string data;
    const bool ok = read_file_blocks(resolve_path(path), [&](const char * p, size_t n) {
        data.append(p, n);
        return true;
    });
    if (ok) {
        content = std::move(data);
    }
    return ok;
}

bool tools_io_basic::read_lines(const std::string & path, int64_t first, int64_t last, uint64_t max_bytes,
                                std::string & out) {
    std::string text;
    int64_t line = 1;
    const bool wanted = last == -1 || last >= first;   // else only the file's presence is checked
    const bool ok = read_file_blocks(resolve_path(path), [&](const char * buf, size_t got) {
        if (!wanted) {
            return false;
        }
        size_t at = 0;
        while (at < got) {
            const char * nl = (const char *) memchr(buf + at, '\n', got - at);
            const size_t end = nl ? (size_t) (nl - buf) + 1 : got;
            if (line >= first) {
                text.append(buf + at, end - at);
            }
            at = end;
            if (nl) {
                ++line;
            }
            if ((last != -1 && line > last) || text.size() > max_bytes) {
                return false;
            }
        }
        return true;
    });
    if (ok) {
        out = std::move(text);
    }
    return ok;
}

// The bytes go to a new file beside the target, which then replaces it in one rename: a failed or
// cut-off write leaves the previous content in place.
bool tools_io_basic::write_all(const std::string & path, const std::string & content) {
    fs::path target(resolve_path(path));
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        // written through the link, which stays a link
        const fs::path real = fs::weakly_canonical(target, ec);
        if (!ec) {
            target = real;
        }
    }
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            return false;
        }
    }
    struct stat st;
    const bool existed = stat_path(target.string(), st);
    if (existed && !S_ISREG(st.st_mode)) {
        return false;
    }

    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = target.string() + ".tarn-tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return false;
        }
    }
    if (fd < 0) {
        return false;
    }
    bool ok = write_fd_all(fd, content);
    if (ok && existed) {
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    }
    ok = ::close(fd) == 0 && ok;
    if (ok) {
        ok = ::rename(tmp.c_str(), target.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
    }
    return ok;
}

tools_io_exec_result tools_io_basic::run(const std::vector<std::string> & argv, uint64_t max_output, int timeout_s,
                                         const tools_io_chunk_fn & on_chunk, const tools_io_alive_fn & keep_going) {
    return run_process(argv, max_output, timeout_s, on_chunk, true, cwd, nullptr, keep_going);
}
