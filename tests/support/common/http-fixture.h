/*
 * Runs a Python HTTP server as a child process and lets a test steer it through files in a
 * temporary directory. The constructor creates the directory, makes certificates if asked, starts
 * the child, waits for its ready file with the port numbers and then writes the route table. After
 * that, route() and file() change what is served, and requests() reads back what the child logged.
 * The child lives as long as the pipe to its standard input is open; the destructor closes it,
 * collects the child and deletes the directory.
 */
#pragma once
// Starts tests/support/common/http-fixture.py on loopback for one test suite: a temporary root for
// served files and routes, the request log, and (on request) a certificate authority and a
// server certificate made with the openssl program for the TLS listener. Header-only; the
// including test links the common library (JSON).
#include "base/json.h"
#include "outside-programs.h"
#include "test-source-dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Declared outside the namespace because it names the C library's variable; inside tarn_test it
// would be a different symbol. It hands the test's environment on to the programs started below.
extern char ** environ;

namespace tarn_test {

// Runs a program with its output discarded; true on exit code 0.
inline bool run_quiet(const std::string & program, const std::vector<std::string> & args) {
    // The array borrows the characters of program and args, which outlive the call. The casts are
    // there because execve takes pointers to non-const char.
    std::vector<char *> argv = {const_cast<char *>(program.c_str())};
    for (const auto & a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // The argument array is complete before the fork, so the child makes only system calls.
    // Allocating memory there could hang if another thread held the allocator's lock at that
    // moment.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Input is redirected as well, so a program that tries to prompt reads end of file instead
        // of waiting on the terminal.
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program that could not be executed exits with 127 and one killed by a signal has no exit
    // code; both count as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_text_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content. The parent directory must already exist, which is why file() creates
// it first.
inline void write_text_file(const std::string & path, const std::string & text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class http_fixture {
public:
    // with_tls: make a CA (ca.pem), a second unrelated CA (other-ca.pem) and a server
    // certificate for the names in `tls_names` signed by the first.
    explicit http_fixture(bool with_tls = false, const std::string & tls_names = "DNS:localhost") {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/http-fixture-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = tmpl;
        root_ = dir_ + "/root";
        std::filesystem::create_directories(root_);
        log_ = dir_ + "/requests.log";
        write_text_file(log_, "");
        // The script path comes first because start() puts the interpreter in front of it. The
        // ready path must match the one start() polls.
        std::vector<std::string> args = {script_path(), "--root", root_, "--log", log_, "--ready", dir_ + "/ready"};
        // The certificate files have to exist before the child starts, since it receives their
        // paths on its command line.
        if (with_tls) {
            make_certificates(tls_names);
            args.insert(args.end(), {"--cert", dir_ + "/server.pem", "--key", dir_ + "/server.key"});
        }
        start(args);
        routes_ = common_json::object();
        write_routes();
    }

    ~http_fixture() {
        if (stdin_fd_ >= 0) {
            ::close(stdin_fd_);   // the fixture ends when its input closes
        }
        if (pid_ > 0) {
            // Waits up to 50 times 50 ms, about 2.5 seconds, for the child to end by itself.
            // Setting pid_ to -1 records that it was collected, so the forced kill below is
            // skipped.
            for (int i = 0; i < 50; i++) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        // With an error code, a failed removal is reported there rather than thrown, which in a
        // destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A copy would close the same pipe and delete the same directory a second time.
    http_fixture(const http_fixture &) = delete;
    http_fixture & operator=(const http_fixture &) = delete;

    int port(const std::string & listener) const { return ports_.at(listener).get<int>(); }
    // "http://127.0.0.1:<port of the listener><path>"
    std::string url(const std::string & path, const std::string & listener = "http") const {
        // The scheme is http whichever listener is named, so a test of the TLS listener builds its
        // address from port().
        return "http://127.0.0.1:" + std::to_string(port(listener)) + path;
    }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port("proxy")); }
    const std::string & dir() const { return dir_; }
    const std::string & root() const { return root_; }
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }

    // Adds or replaces the route of one path (see the script's description of the fields).
    void route(const std::string & path, const common_json & spec) {
        // Other routes stay in place, because the full table is kept in memory and written out
        // again on every change.
        routes_[path] = spec;
        write_routes();
    }

    // A file under the root with the given bytes.
    void file(const std::string & name, const std::string & bytes) {
        const std::string full = root_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        write_text_file(full, bytes);
    }

    void clear_log() { write_text_file(log_, ""); }

    // A container registry on the same listener: the token service at "/token" answering
    // {"token": token}, the manifest of repo:tag listing `layers` ({"mediaType", "digest"} objects)
    // and each blob served as a file at "/v2/<repo>/blobs/<digest>".
    void registry_token(const std::string & token) { route("/token", {{"json", {{"token", token}}}}); }
    void registry_manifest(const std::string & repo, const std::string & tag, const common_json & layers) {
        route("/v2/" + repo + "/manifests/" + tag, {{"json", {{"schemaVersion", 2}, {"layers", layers}}}});
    }
    void registry_blob(const std::string & repo, const std::string & digest, const std::string & bytes) {
        // The digest is used as given and not computed from the bytes, so a test can also serve a
        // blob that does not match it. The file is written before its route, so the route does not
        // name a file that is still missing.
        const std::string name = "registry/" + repo + "/" + digest;
        file(name, bytes);
        route("/v2/" + repo + "/blobs/" + digest, {{"file", name}});
    }

    // Logged requests in arrival order.
    std::vector<common_json> requests() const {
        std::vector<common_json> out;
        std::stringstream ss(read_text_file(log_));
        std::string line;
        while (std::getline(ss, line)) {
            if (!line.empty()) {
                out.push_back(common_json::parse(line));
            }
        }
        return out;
    }

    // Requests of one listener (and method, when given) whose target begins with the prefix.
    std::vector<common_json> requests(const std::string & listener, const std::string & method,
                                      const std::string & target_prefix = "") const {
        std::vector<common_json> out;
        for (auto & r : requests()) {
            // An empty method matches every method and an empty prefix every target. A target
            // shorter than the prefix compares unequal: "/v2/" selects "/v2/a" but not "/v2".
            if (r["listener"] == listener && (method.empty() || r["method"] == method) &&
                r["target"].get<std::string>().compare(0, target_prefix.size(), target_prefix) == 0) {
                out.push_back(r);
            }
        }
        return out;
    }

private:
    static std::string script_path() {
        return std::string(TARN_TEST_SOURCE_DIR) + "/tests/support/common/http-fixture.py";
    }

    void make_certificates(const std::string & names) {
        const std::string openssl = find_program("openssl");
        if (openssl.empty()) {
            throw std::runtime_error("the openssl program is needed for the TLS fixture");
        }
        const std::string d = dir_ + "/";
        write_text_file(d + "server.ext",
                        "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        // Without -nodes, openssl would ask for a passphrase to encrypt the key.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        // Makes a self-signed certificate valid for two days, with the extensions that allow it to
        // sign others.
        auto make_ca = [&](const std::string & name, const std::string & cn) {
            std::vector<std::string> a = {"req", "-x509"};
            a.insert(a.end(), ec.begin(), ec.end());
            a.insert(a.end(), {"-keyout", d + name + ".key", "-out", d + name + ".pem", "-days", "2", "-subj",
                               "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                               "keyUsage=critical,keyCertSign,cRLSign"});
            return run_quiet(openssl, a);
        };
        std::vector<std::string> csr = {"req"};
        csr.insert(csr.end(), ec.begin(), ec.end());
        csr.insert(csr.end(), {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=fixture"});
        // The order matters: signing needs both the files of the first CA and the server's
        // request, and the chain stops at the first failure. The second CA signs nothing, so a
        // client that trusts only that one has no valid chain to the server.
        const bool ok = make_ca("ca", "fixture test CA") && make_ca("other-ca", "unrelated test CA") &&
                        run_quiet(openssl, csr) &&
                        run_quiet(openssl, {"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
                                            d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2",
                                            "-extfile", d + "server.ext"});
        if (!ok) {
            throw std::runtime_error("openssl could not make the test certificates");
        }
    }

    void start(const std::vector<std::string> & args) {
        const std::string python = find_program("python3");
        if (python.empty()) {
            throw std::runtime_error("python3 is needed for the HTTP fixture");
        }
        // The child reads from in[0] and the test keeps in[1]. If the test process dies, the
        // kernel closes its end and the child still sees end of input.
        int in[2];
        if (::pipe(in) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<char *> argv = {const_cast<char *>(python.c_str())};
        for (const auto & a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        const std::string err_path = dir_ + "/fixture.err";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            // Error output goes to a file so that the exception for a failed start can quote it.
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::close(in[0]);
            ::close(in[1]);
            ::execve(python.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ::close(in[0]);
        // The descriptor is then marked close-on-exec, so programs started later do not inherit
        // it. An inherited copy would keep the pipe open after the destructor closed this one.
        stdin_fd_ = in[1];
        ::fcntl(stdin_fd_, F_SETFD, FD_CLOEXEC);
        const std::string ready = dir_ + "/ready";
        // Polls 200 times at 25 ms, so a start may take about 5 seconds. The ready file is parsed
        // as soon as it can be read, so it must be complete when it appears.
        for (int i = 0; i < 200; i++) {
            if (::access(ready.c_str(), R_OK) == 0) {
                ports_ = common_json::parse(read_text_file(ready));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("the HTTP fixture did not start: " + read_text_file(err_path));
    }

    void write_routes() {
        // The table is written beside its final place and renamed over it. Within one directory
        // the rename is atomic, so a reader gets either the old table or the new one, not half of
        // one.
        const std::string tmp = root_ + "/routes.json.tmp";
        write_text_file(tmp, routes_.dump());
        std::filesystem::rename(tmp, root_ + "/routes.json");
    }

    std::string dir_;
    std::string root_;
    std::string log_;
    // A value of -1 here or in stdin_fd_ means there is nothing to collect or close.
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    // Maps listener names to port numbers, filled by start() from the ready file.
    common_json ports_;
    common_json routes_;
};

}   // namespace tarn_test
