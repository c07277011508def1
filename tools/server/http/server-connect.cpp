/*
 * Ties a tarn-connect child process to the life of the server. At start-up connect_validate and
 * connect_code_obtain settle the share code; start_program later spawns the helper with that code,
 * the address and the port. A reader thread then copies the helper's output to the log until the
 * stream ends. The stopping flag is shared by stop() and that thread, and tells an ordered end
 * from a helper that quit by itself.
 */
#include "server-connect.h"

#include "params/common-params.h"
#include "nabla.h"
#include "base/server-common.h"   // get_executable_path
#include "base/server-log.h"
#include "server-request-gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

const char * const connect_code_charset = "ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
const char * const connect_program_name = "tarn-connect";

std::string connect_code_normalize(const std::string & text) {
    std::string code;
    // Dropping white space first lets the grouped form be pasted back: 40 characters and 4 blanks
    // shrink to 40 again. Other lengths give the empty string that callers read as invalid.
    for (const char c : text) {
        if (!std::isspace((unsigned char) c)) {
            code += c;
        }
    }
    if (code.size() != CONNECT_CODE_LENGTH) {
        return "";
    }
    for (const char c : code) {
        if (std::strchr(connect_code_charset, c) == nullptr) {
            return "";
        }
    }
    return code;
}

std::string connect_code_generate() {
    std::random_device device;
    // The distribution includes both ends, so the upper bound is the last index, 53 for the 54
    // characters.
    std::uniform_int_distribution<size_t> pick(0, std::strlen(connect_code_charset) - 1);
    std::string code;
    for (size_t i = 0; i < CONNECT_CODE_LENGTH; i++) {
        code += connect_code_charset[pick(device)];
    }
    return code;
}

// A malformed code comes back empty, which is why server_prepare_params calls connect_validate
// first.
std::string connect_code_obtain(const std::string & code) {
    return code.empty() ? connect_code_generate() : connect_code_normalize(code);
}

std::string connect_code_group(const std::string & code) {
    std::string out;
    // substr stops at the end of the text, so a length that is no multiple of 8 just gives a
    // shorter last group: 20 characters become 8, 8 and 4.
    for (size_t i = 0; i < code.size(); i += 8) {
        if (i > 0) {
            out += ' ';
        }
        out += code.substr(i, 8);
    }
    return out;
}

std::string connect_choose_address(const std::vector<std::string> & hosts) {
    for (const auto & host : hosts) {
        if (is_unix_socket_address(host)) {
            continue;   // the helper dials TCP only
        }
        // Wildcards are addresses to listen on, not to dial. "::" has to be tested before the
        // colon test below, which would make it "[::]".
        if (host == "0.0.0.0") {
            return "127.0.0.1";
        }
        if (host == "::") {
            return "[::1]";
        }
        // The brackets part the colons of an IPv6 address from those before a port: "::1" becomes
        // "[::1]", and a host already in brackets passes unchanged.
        if (host.find(':') != std::string::npos && host[0] != '[') {
            return "[" + host + "]";
        }
        return host;
    }
    return "";
}

static bool is_runnable_file(const std::string & path) {
    struct stat st {};
    // A directory can pass the X_OK test too, hence the check for a regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The helper is looked for beside the program only, as the backend libraries are: never in PATH
// or the working directory, where another user or a download could have planted a program of
// that name that would then receive the share code.
std::string find_binary_in(const std::string & exe_path) {
    const size_t slash = exe_path.rfind('/');
    if (slash == std::string::npos) {
        return "";
    }
    std::string dir = exe_path.substr(0, slash);
    // Repeated slashes are trimmed, so "/opt/bin//tarn-server" gives "/opt/bin". For a program in
    // the root directory dir becomes empty and the result "/tarn-connect".
    while (!dir.empty() && dir.back() == '/') {
        dir.pop_back();
    }
    const std::string beside = dir + "/" + connect_program_name;
    return is_runnable_file(beside) ? beside : "";
}

std::string find_binary() {
    // A failed look-up of the program's own path is logged and then counts as a missing helper, so
    // callers handle just the empty string.
    try {
        return find_binary_in(get_executable_path());
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_WRN, "find_binary",
                   "could not resolve the tarn-server path (%s), cannot look for tarn-connect\n", e.what());
    }
    return "";
}

// Reports the first problem it meets. server_prepare_params calls it before the model is loaded,
// so a bad setting ends the start-up early.
std::string connect_validate(const common_params & params) {
    if (!params.connect_code.empty() && connect_code_normalize(params.connect_code).empty()) {
        return "--connect-code must be " + std::to_string(CONNECT_CODE_LENGTH) + " characters from '" +
               connect_code_charset + "'";
    }
    if (connect_choose_address(params.hosts).empty()) {
        return "tarn-connect reaches the server over TCP, add a TCP address to --host";
    }
    if (find_binary().empty()) {
        return std::string("could not find '") + connect_program_name + "' next to tarn-server.\n" +
               "    it is a separate binary: download it from the tarn-connect releases\n" +
               "    and place it next to tarn-server (PATH is not searched)";
    }
    return "";
}

// Relays the helper's output into the log, at the level its line prefix names.
static void server_connect_reader(server_connect & conn) {
    FILE * out = subprocess_stdout(*conn.child);
    if (!out) {
        SRV_LOG_AS(LOG_ERR, "operator ()", "%s", "failed to get stdout of the tarn-connect process\n");
        return;
    }
    enum class level {
        error,
        warn,
        info,
        debug
    };
    struct prefix {
        const char * text;
        level lvl;
    };
    static const prefix prefixes[] = {
        {"[ERROR] ", level::error}, {"[WARN] ", level::warn},   {"[INFO] ", level::info},
        {"[DEBUG] ", level::debug}, {"[TRACE] ", level::debug},
    };
    char buf[4096];
    // fgets returns at most 4095 characters, so a longer line arrives in pieces, and a piece
    // without a prefix is logged as info. The loop ends when the helper's output closes.
    while (std::fgets(buf, sizeof(buf), out) != nullptr) {
        // "[WARN] retrying" is logged as "connect | retrying" at warning level. Without a known
        // prefix the line stays whole.
        const char * rest = buf;
        level lvl = level::info;
        for (const auto & p : prefixes) {
            const size_t n = std::strlen(p.text);
            if (std::strncmp(buf, p.text, n) == 0) {
                rest = buf + n;
                lvl = p.lvl;
                break;
            }
        }
        switch (lvl) {
            case level::error: SRV_LOG_AS(LOG_ERR, "operator ()", "connect | %s", rest); break;
            case level::warn: SRV_LOG_AS(LOG_WRN, "operator ()", "connect | %s", rest); break;
            case level::info: SRV_LOG_AS(LOG_INF, "operator ()", "connect | %s", rest); break;
            case level::debug: SRV_LOG_AS(LOG_DBG, "operator ()", "connect | %s", rest); break;
        }
    }
    // stop() sets the flag before it closes the helper's input, so an unset flag here means that
    // the helper was not asked to end.
    if (!conn.stopping.load()) {
        SRV_LOG_AS(LOG_ERR, "operator ()", "%s",
                   "tarn-connect exited on its own, remote access is no longer available\n");
    }
}

// The share code is a credential: it is shown once on the terminal and never goes through the
// logger, so no log file or log sink holds it. The logger is flushed first to keep the order of
// the lines around it.
static void show_share_code(const std::string & code) {
    common_logger_flush(common_logger_instance());
    std::fprintf(stderr, "share code (enter it in Tarn Chat under Settings -> Remote Access): %s\n",
                 connect_code_group(code).c_str());
    std::fflush(stderr);
}

bool server_connect::start(const common_params & params, int port) {
    const std::string program = find_binary();
    if (program.empty()) {
        SRV_LOG_AS(LOG_ERR, "start", "%s", "tarn-connect binary not found\n");
        return false;
    }
    return start_program(program, params, port);
}

// params.connect_code must already be normalized, as it goes to the helper unchanged. One object
// runs at most one helper at a time.
bool server_connect::start_program(const std::string & program, const common_params & params, int port) {
    const std::string & code = params.connect_code;
    NABLA_ASSERT(!code.empty());

    // a second start must not leave the first child and its reader behind
    stop();
    // An earlier stop() may have left the flag set; it is cleared before the reader starts, or an
    // unexpected end would go unreported.
    stopping = false;

    // The helper takes the code on its command line (its fixed interface), which other local users
    // can read; its environment is the server's without the variables that carry credentials.
    const std::vector<std::string> args = {
        program,
        "--host",
        connect_choose_address(params.hosts),
        "--port",
        std::to_string(port),
        "--code",
        code,
        "--exit-on-stdin-eof",
    };
    child = std::make_unique<subprocess>();
    // Both output streams are combined, so the single reader thread sees error output too.
    if (!subprocess_create(*child, args, SUBPROCESS_OPTION_COMBINED_STDOUT_STDERR | SUBPROCESS_OPTION_NO_WINDOW,
                           subprocess_environment_without_secrets())) {
        SRV_LOG_AS(LOG_ERR, "start", "failed to spawn '%s'\n", program.c_str());
        // With no child left, stop() and the destructor have nothing to do.
        child.reset();
        return false;
    }
    // The thread refers to this object and to child, so it starts only after the spawn and must be
    // joined before either goes away.
    reader = std::thread(server_connect_reader, std::ref(*this));

    SRV_LOG_AS(LOG_INF, "start", "%s", "-----------------\n");
    SRV_LOG_AS(LOG_INF, "start", "%s", "remote access is enabled via tarn-connect\n");
    show_share_code(code);
    SRV_LOG_AS(LOG_WRN, "start", "%s", "anyone with this code can use this server, do not share it publicly\n");
    SRV_LOG_AS(LOG_INF, "start", "%s", "-----------------\n");
    return true;
}

void server_connect::stop() {
    if (!child) {
        return;
    }
    SRV_LOG_AS(LOG_INF, "stop", "%s", "stopping tarn-connect...\n");
    // Order matters: the flag first, then the closed input, which --exit-on-stdin-eof makes a
    // request to leave. Up to 30 checks, 100 ms apart, give the helper time before it is ended by
    // force.
    stopping = true;
    subprocess_close_stdin(*child);
    for (int step = 0; step < 30 && subprocess_alive(*child); step++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    subprocess_terminate(*child);   // nothing happens when it has ended already
    // The helper has been told to end by now, so its output closes and the reader's loop can
    // finish. child is reset only after the join because the reader uses it.
    if (reader.joinable()) {
        try {
            reader.join();
        } catch (const std::system_error & e) {
            SRV_LOG_AS(LOG_ERR, "stop", "failed to join the tarn-connect log thread: %s\n", e.what());
            reader.detach();
        }
    }
    subprocess_join(*child);
    child.reset();
}

server_connect::~server_connect() {
    // An exception leaving a destructor would end the process, so failures are only logged.
    try {
        stop();
    } catch (const std::exception & e) {
        SRV_LOG_AS(LOG_ERR, "~server_connect", "failed to stop tarn-connect: %s\n", e.what());
    } catch (...) {
        SRV_LOG_AS(LOG_ERR, "~server_connect", "%s", "failed to stop tarn-connect\n");
    }
    // Already empty unless stop() threw before its last step.
    child.reset();
}
