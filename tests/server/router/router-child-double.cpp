// Plays a model instance for the router tests. It finds its model name after "--alias", appends
// its arguments and environment to <dir>/<name>.record (dir from ROUTER_CHILD_DOUBLE_DIR) and runs
// <dir>/<name>.script, one command a line:
//   out TEXT | part TEXT        TEXT and a line feed, or TEXT alone, on standard output
//   err TEXT | errpart TEXT     the same on standard error
//   big N                       N bytes 'x' on standard output, no line feed
//   sleep MS
//   wait-file NAME              waits until <dir>/NAME exists
//   wait-exit                   reads standard input until the exit command (then <name>.gotexit is
//                               created and the script goes on) or end of file (exit code 1)
//   hang                        sleeps until killed, whatever arrives on standard input
//   spy-exit                    a helper process, which outlives a kill of this one, watches standard
//                               input for the exit command (creates <name>.gotexit)
//   exit CODE
// Without a script it reports loading, then ready with a memory report, and obeys the exit command.
// Started as a measure child (TARN_SERVER_CHILD_ROLE=measure) it runs <name>.measure instead.
#include "child-script.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

extern char ** environ;

static std::string file_name_of(const std::string & name) {
    std::string out;
    for (const char c : name) {
        out += (std::isalnum((unsigned char) c) || c == '-' || c == '.') ? c : '_';
    }
    return out;
}

static void write_out(FILE * f, const std::string & text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

int main(int argc, char ** argv) {
    std::string name = "unnamed";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--alias" || std::string(argv[i]) == "-a") {
            name = argv[i + 1];
        }
    }
    const char * dir_env = std::getenv("ROUTER_CHILD_DOUBLE_DIR");
    const std::string dir = dir_env ? dir_env : "/tmp";
    const std::string base = dir + "/" + file_name_of(name);
    {
        std::ofstream rec(base + ".record", std::ios::app);
        rec << "start\n";
        for (int i = 0; i < argc; ++i) {
            rec << "arg:" << argv[i] << "\n";
        }
        for (char ** e = environ; *e; ++e) {
            rec << "env:" << *e << "\n";
        }
    }

    // a measure child runs <name>.measure (nothing without one), so that it never plays the instance
    const char * role = std::getenv("TARN_SERVER_CHILD_ROLE");
    const bool measure = role != nullptr && std::string(role) == "measure";
    std::ifstream script_file(base + (measure ? ".measure" : ".script"));
    std::string script;
    if (measure && !script_file) {
        script = "exit 1\n";
    } else if (script_file) {
        script.assign(std::istreambuf_iterator<char>(script_file), std::istreambuf_iterator<char>());
    } else {
        script = "out cmd_child_to_router:state:{\"state\":\"loading\",\"payload\":{\"stage\":\"mmproj_model\"}}\n"
                 "out cmd_child_to_router:state:{\"state\":\"ready\",\"payload\":{\"model\":\"m\",\"memory\":"
                 "{\"n_ctx\":512,\"devices\":[{\"kind\":\"host\",\"name\":\"CPU\",\"model\":1,\"context\":2,"
                 "\"compute\":3}]}}}\n"
                 "wait-exit\nexit 0\n";
    }

    size_t at = 0;
    std::string cmd, arg;
    while (tarn_test::next_script_command(script, at, cmd, arg)) {
        if (cmd == "out") {
            write_out(stdout, arg + "\n");
        } else if (cmd == "part") {
            write_out(stdout, arg);
        } else if (cmd == "err") {
            write_out(stderr, arg + "\n");
        } else if (cmd == "errpart") {
            write_out(stderr, arg);
        } else if (cmd == "big") {
            write_out(stdout, std::string(std::stoul(arg), 'x'));
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
        } else if (cmd == "wait-file") {
            while (access((dir + "/" + arg).c_str(), F_OK) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (cmd == "wait-exit") {
            std::string in;
            bool got = false;
            while (std::getline(std::cin, in)) {
                if (in.find("cmd_router_to_child:exit") != std::string::npos) {
                    got = true;
                    break;
                }
            }
            if (!got) {
                return 1;
            }
            std::ofstream(base + ".gotexit") << "exit\n";
        } else if (cmd == "spy-exit") {
            if (fork() == 0) {
                const int null_fd = open("/dev/null", O_WRONLY);
                dup2(null_fd, 1);
                dup2(null_fd, 2);
                std::string in;
                while (std::getline(std::cin, in)) {
                    if (in.find("cmd_router_to_child:exit") != std::string::npos) {
                        std::ofstream(base + ".gotexit") << "exit\n";
                        break;
                    }
                }
                _exit(0);
            }
        } else if (cmd == "hang") {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        } else if (cmd == "exit") {
            return std::stoi(arg);
        }
    }
    return 0;
}
