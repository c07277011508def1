// libFuzzer target for the router's line protocol with its children: the input is what a child
// writes on its command pipe, cut into lines as the watcher does and applied to a router registry
// that lists one model (state lines with their payloads: progress, download results, measured
// sizes, memory reports). A malformed line is logged and dropped; nothing may crash.
#include "fuzz-common.h"
#include "router/server-child-protocol.h"
#include "router/server-models.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct fixture {
    server_models * models = nullptr;
    watched_child child;

    fixture() {
        const std::string dir = fuzz::temp_dir("fuzz-child-protocol");
        // nothing may reach the network, and the hub cache is an empty folder of its own
        setenv("MODEL_ENDPOINT", "http://127.0.0.1:9", 1);
        setenv("TARN_CACHE", dir.c_str(), 1);
        const std::string preset = dir + "/models.ini";
        std::ofstream(preset) << "[m]\nmodel = /m.nabf\n";
        common_params params;
        params.models_preset = preset;
        static char arg0[] = "tarn-server";
        char * argv[] = {arg0, nullptr};
        models = new server_models(params, 1, argv);
        child.name = "m";
        child.port = 1;
    }
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    fixture & f = fuzz::once<fixture>();
    const std::string out((const char *) data, size);
    size_t start = 0;
    for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
        f.models->watcher->on_line(f.child, 0, out.substr(start, nl + 1 - start));
        start = nl + 1;
    }
    if (start < out.size()) {
        // the rest of the output at the end of the stream
        f.models->watcher->on_line(f.child, 0, out.substr(start));
    }
    return 0;
}
