#pragma once
// Fake "docker", "podman" and "ssh" programs for the tool access tests, written into a scratch
// folder put first on PATH (a machine may have the real ones). Each records its argv as one line of
// the log (arguments ended by \037) and runs the far-side command locally: "exec [-i] ID ARGV..."
// runs ARGV, ssh runs its last argument through sh. "run ... --cidfile F ..." writes an id into F
// (none with TARN_FAKE_NO_ID set, that variable's value with TARN_FAKE_BAD_ID; with TARN_FAKE_NOISY set,
// after 300 kB of messages on standard error), notes its pid and the mode of F's folder, and lives until its
// standard input closes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// A temporary folder removed with everything in it.
class scratch_dir {
public:
    scratch_dir() {
        char tmpl[] = "/tmp/tarn-tools-test-XXXXXX";
        const char * made = mkdtemp(tmpl);
        if (made == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        dir_ = made;
    }
    ~scratch_dir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir & operator=(const scratch_dir &) = delete;

    const std::string & dir() const { return dir_; }
    std::string path(const std::string & name) const { return dir_ + "/" + name; }

    // Writes the bytes, creating the folders on the way.
    std::string write(const std::string & name, const std::string & bytes, bool executable = false) const {
        const std::string p = path(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        if (executable) {
            chmod(p.c_str(), 0755);
        }
        return p;
    }

private:
    std::string dir_;
};

// Sets (or, with null, unsets) an environment variable for its own life, then puts it back.
class scoped_env {
public:
    scoped_env(const char * name, const char * value) : name_(name) {
        const char * old = std::getenv(name);
        had_ = old != nullptr;
        old_ = old ? old : "";
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~scoped_env() { had_ ? setenv(name_.c_str(), old_.c_str(), 1) : unsetenv(name_.c_str()); }
    scoped_env(const scoped_env &) = delete;
    scoped_env & operator=(const scoped_env &) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

inline std::string read_text(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class fake_tool_programs {
public:
    fake_tool_programs() {
        const char * const record = "{ printf '%s\\037' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '%s\\037' "
                                    "\"$a\"; done; printf '\\n'; } >> \"$TARN_FAKE_LOG\"\n";
        const std::string engine =
            std::string("#!/bin/sh\n") + record +
            "case \"$1\" in\n"
            "exec)\n"
            "  shift\n"
            "  if [ \"$1\" = \"-i\" ]; then shift; shift; exec \"$@\"; fi\n"
            "  shift; exec \"$@\" < /dev/null ;;\n"
            "run)\n"
            "  cid=\"\"\n"
            "  while [ $# -gt 0 ]; do\n"
            "    case \"$1\" in --cidfile) cid=\"$2\"; shift 2 ;; *) shift ;; esac\n"
            "  done\n"
            "  echo $$ > \"$TARN_FAKE_DIR/run.pid\"\n"
            "  if [ -n \"$TARN_FAKE_NOISY\" ]; then head -c 300000 /dev/zero | tr '\\0' x >&2; fi\n"
            "  stat -c %a \"$(dirname \"$cid\")\" > \"$TARN_FAKE_DIR/cid-dir.mode\"\n"
            "  if [ -n \"$TARN_FAKE_BAD_ID\" ]; then echo \"$TARN_FAKE_BAD_ID\" > \"$cid\";\n"
            "  elif [ -z \"$TARN_FAKE_NO_ID\" ]; then echo \"fake$$\" > \"$cid\"; fi\n"
            "  exec cat > /dev/null ;;\n"
            "esac\n"
            "exit 125\n";
        const std::string ssh = std::string("#!/bin/sh\n") + record +
                                "nostdin=0\n"
                                "while [ $# -gt 0 ]; do\n"
                                "  case \"$1\" in -o) shift 2 ;; -n) nostdin=1; shift ;; *) break ;; esac\n"
                                "done\n"
                                "shift\n"
                                "if [ $nostdin = 1 ]; then exec sh -c \"$1\" < /dev/null; fi\n"
                                "exec sh -c \"$1\"\n";
        dir_.write("bin/docker", engine, true);
        dir_.write("bin/podman", engine, true);
        dir_.write("bin/ssh", ssh, true);
    }
    fake_tool_programs(const fake_tool_programs &) = delete;
    fake_tool_programs & operator=(const fake_tool_programs &) = delete;

    std::string log_path() const { return dir_.path("calls.log"); }
    const scratch_dir & dir() const { return dir_; }

    // Every recorded call, oldest first, as its argv.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        const std::string text = read_text(log_path());
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t nl = text.find('\n', pos);
            const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            std::vector<std::string> argv;
            size_t a = 0;
            while (a < line.size()) {
                const size_t end = line.find('\037', a);
                argv.push_back(line.substr(a, end - a));
                a = end == std::string::npos ? line.size() : end + 1;
            }
            out.push_back(argv);
        }
        return out;
    }
    void clear_calls() const { std::ofstream(log_path(), std::ios::trunc); }

private:
    static std::string path_with(const std::string & dir) {
        const char * path = std::getenv("PATH");
        return dir + ":" + (path ? path : "");
    }

    scratch_dir dir_;
    scoped_env path_{"PATH", path_with(dir_.path("bin")).c_str()};
    scoped_env log_{"TARN_FAKE_LOG", dir_.path("calls.log").c_str()};
    scoped_env fake_dir_{"TARN_FAKE_DIR", dir_.dir().c_str()};
};

}   // namespace tarn_test
