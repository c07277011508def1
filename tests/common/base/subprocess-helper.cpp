// Child program for the child-process tests. Runs its arguments as a list of commands:
//   echo            copy standard input to standard output until end of file
//   out TEXT        write TEXT and a line feed to standard output
//   err TEXT        write TEXT and a line feed to standard error
//   env             print the environment, one NAME=value per line, then "--" alone
//   cwd             print the working directory
//   args            print every argument after this one on its own line, then "--" alone
//   fds             print the open descriptor numbers, one per line, then "--" alone
//   bytes N         write N bytes to standard output: the letters a to z over and over
//   sleep MS        sleep MS milliseconds
//   exit N          exit with code N (the default exit code is 0)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char ** environ;

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const char * arg = i + 1 < argc ? argv[i + 1] : "";
        if (cmd == "echo") {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), stdin)) > 0) {
                fwrite(buf, 1, n, stdout);
                fflush(stdout);
            }
        } else if (cmd == "out") {
            printf("%s\n", arg);
            ++i;
        } else if (cmd == "err") {
            fprintf(stderr, "%s\n", arg);
            ++i;
        } else if (cmd == "env") {
            for (char ** e = environ; e && *e; ++e) {
                printf("%s\n", *e);
            }
            printf("--\n");
        } else if (cmd == "cwd") {
            char buf[4096];
            printf("%s\n", getcwd(buf, sizeof(buf)) ? buf : "?");
        } else if (cmd == "args") {
            for (int j = i + 1; j < argc; ++j) {
                printf("%s\n", argv[j]);
            }
            printf("--\n");
            break;
        } else if (cmd == "fds") {
            std::vector<int> fds;
            if (DIR * d = opendir("/proc/self/fd")) {
                const int own = dirfd(d);
                while (dirent * ent = readdir(d)) {
                    if (ent->d_name[0] != '.' && atoi(ent->d_name) != own) {
                        fds.push_back(atoi(ent->d_name));
                    }
                }
                closedir(d);
            }
            for (int fd : fds) {
                printf("%d\n", fd);
            }
            printf("--\n");
        } else if (cmd == "bytes") {
            const unsigned long long total = strtoull(arg, nullptr, 10);
            std::vector<char> block(65536);
            unsigned long long sent = 0;
            while (sent < total) {
                const size_t n = (size_t) std::min<unsigned long long>(block.size(), total - sent);
                for (size_t j = 0; j < n; ++j) {
                    block[j] = (char) ('a' + (sent + j) % 26);
                }
                if (fwrite(block.data(), 1, n, stdout) != n) {
                    return 3;
                }
                sent += n;
            }
            fflush(stdout);
            ++i;
        } else if (cmd == "sleep") {
            const long ms = atol(arg);
            timespec ts{ms / 1000, (ms % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
            ++i;
        } else if (cmd == "exit") {
            fflush(stdout);
            return atoi(arg);
        } else {
            fprintf(stderr, "unknown command %s\n", cmd.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
