// libFuzzer target for the configuration file: the rest of the input after the first byte is the
// per-user config.ini, which the loader finds through $APPDATA and applies to the parameters of
// the program the first byte picks, as at start-up. Refusals are exceptions; a crash, a hang or a
// sanitizer report is a fault.
#include "options/config-file.h"
#include "fuzz-common.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct fixture {
    std::string path;

    fixture() {
        // the machine-wide folder holds no file; the per-user one holds the input
        const std::string dir = fuzz::temp_dir("fuzz-config");
        const std::string machine = dir + "/machine";
        const std::string user = dir + "/user";
        mkdir(machine.c_str(), 0700);
        mkdir(user.c_str(), 0700);
        mkdir((user + "/Tarnkit").c_str(), 0700);
        setenv("PROGRAMDATA", machine.c_str(), 1);
        setenv("APPDATA", user.c_str(), 1);
        path = user + "/Tarnkit/config.ini";
    }
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string & path = fuzz::once<fixture>().path;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write((const char *) data + 1, (std::streamsize)(size - 1));
    }
    const common_program_id programs[] = {COMMON_PROGRAM_SERVER, COMMON_PROGRAM_CLI, COMMON_PROGRAM_COMPLETION,
                                          COMMON_PROGRAM_EMBEDDING};
    common_params params;
    try {
        common_params_load_config(params, programs[data[0] % 4]);
    } catch (const std::exception &) {
        // a file that does not parse, or a value an option refuses, stops the start-up with a message
    }
    return 0;
}
