// Remote access through the separate "tarn-connect" program: the share code, finding the program,
// starting it as a child with the address the server listens on, relaying its output into the
// log, and stopping it at shutdown.
#pragma once

#include "base/subprocess.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct common_params;

// The 54 characters of a share code: letters and digits without I, L, O, i, l, o, 0 and 1.
extern const char * const connect_code_charset;
// The helper's file name (no ".exe" suffix on this platform).
extern const char * const connect_program_name;
constexpr size_t CONNECT_CODE_LENGTH = 40;

// An error text, empty when the tunnel can start.
std::string connect_validate(const common_params & params);
// The normalized code, or a fresh one when `code` is empty.
std::string connect_code_obtain(const std::string & code);
// White space removed; the 40 characters when all are in the charset, else "".
std::string connect_code_normalize(const std::string & text);
std::string connect_code_generate();
// Five groups of 8 characters separated by one blank.
std::string connect_code_group(const std::string & code);
// The address the child dials: first host that is not a ".sock" path, loopback for the wildcard
// addresses, IPv6 in brackets; "" when there is none.
std::string connect_choose_address(const std::vector<std::string> & hosts);
// The helper next to the running program; "" when missing. PATH is not searched.
std::string find_binary();
// The same search from a given program path, for tests.
std::string find_binary_in(const std::string & exe_path);

struct server_connect {
    std::unique_ptr<subprocess> child;
    std::thread reader;
    std::atomic<bool> stopping{false};

    server_connect() = default;
    server_connect(const server_connect &) = delete;
    server_connect & operator=(const server_connect &) = delete;
    ~server_connect();

    // Spawns the helper found by `find_binary` for the listening port; false (logged) when it
    // cannot be found or started. The share code goes to standard error, not to the log.
    bool start(const common_params & params, int port);
    // The same with the helper's path given.
    bool start_program(const std::string & program, const common_params & params, int port);
    // Closes the helper's input, terminates it after 3 s if it is still running, joins the reader.
    void stop();
};
