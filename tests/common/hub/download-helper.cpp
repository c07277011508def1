// A second downloading process for the download tests: downloads one URL to one path with the
// given lock and hub setting, then prints "result=<status>" on standard output.
//   download-helper <url> <path> <lock path> <hub: 0|1>
#include "hub/download.h"
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class quiet_callback : public common_download_callback {
public:
    void on_start(const common_download_progress &) override {}
    void on_update(const common_download_progress &) override {}
    void on_done(const common_download_progress &, bool) override {}
    bool is_cancelled() const override { return false; }
};

}   // namespace

int main(int argc, char ** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s url path lock_path hub\n", argv[0]);
        return 2;
    }
    quiet_callback cb;
    common_download_opts opts;
    opts.callback = &cb;
    const int result = common_download_file_single(argv[1], argv[2], opts, std::atoi(argv[4]) != 0, argv[3]);
    common_logger_flush(common_logger_instance());
    std::printf("result=%d\n", result);
    return 0;
}
