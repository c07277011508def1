// libFuzzer target for preset INI files: the first byte picks strict or lenient keys and whether
// the file came from a model hub; the rest is the file text, parsed, loaded as presets of the
// server's options and written back as command lines and INI text. Refusals are exceptions; a
// crash, a hang or a sanitizer report is a fault.
#include "fuzz-common.h"
#include "options/preset-ini.h"
#include "options/preset.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct fixture {
    common_preset_context strict{COMMON_PROGRAM_SERVER};
    common_preset_context lenient{COMMON_PROGRAM_SERVER};
    std::string path;

    fixture() {
        lenient.lenient = true;
        const std::string dir = fuzz::temp_dir("fuzz-preset");
        path = dir + "/models.ini";
    }
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    fixture & f = fuzz::once<fixture>();
    const std::string text((const char *) data + 1, size - 1);
    common_preset_ini ini;
    (void) common_preset_parse_ini_text(text, ini);
    {
        std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    try {
        common_preset global;
        const auto presets =
            common_presets_load_file((data[0] & 1) ? f.lenient : f.strict, f.path, global, (data[0] & 2) != 0);
        std::vector<std::string> secrets;
        (void) global.to_args("tarn-server", &secrets);
        for (const auto & p : presets) {
            common_preset merged = global;
            merged.merge(p.second);
            (void) merged.to_args("tarn-server", &secrets);
            (void) common_preset_to_ini(merged);
        }
    } catch (const std::exception &) {
        // a file that does not parse, or names an unknown key, is refused
    }
    return 0;
}
