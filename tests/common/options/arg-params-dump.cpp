// Parses its command line and environment as the server program does and prints the parameter
// record as JSON on standard output (exit code 0), or ends as the parse ends it. With
// ARG_DUMP_FAKE_ACCEL set, a fake accelerator named FACC is registered first.
#include "options/arg.h"
#include "fake-accel-registry.h"
#include "base/log.h"
#include "params-json.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char ** argv) {
    if (std::getenv("ARG_DUMP_FAKE_ACCEL") != nullptr) {
        tarn_test::fake_accel_config config;
        config.name = "FACC";
        tarn_test::register_fake_accel(config);
    }
    common_params params;
    const bool ok = common_params_parse(argc, argv, params, COMMON_PROGRAM_SERVER, nullptr);
    common_logger_flush(common_logger_instance());   // the parse's warnings are queued
    if (!ok) {
        return 1;
    }
    std::printf("%s\n", params_json::dump(params).c_str());
    return 0;
}
