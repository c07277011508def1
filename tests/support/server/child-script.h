#pragma once
// The scripts that drive the stand-in child programs of the router tests: one command per line,
// the command word, a blank, then its argument.
#include <string>

namespace tarn_test {

// The next command of the script from `at` on (which moves past it); false at the end.
inline bool next_script_command(const std::string & script, size_t & at, std::string & cmd, std::string & arg) {
    if (at >= script.size()) {
        return false;
    }
    size_t nl = script.find('\n', at);
    if (nl == std::string::npos) {
        nl = script.size();
    }
    const std::string line = script.substr(at, nl - at);
    at = nl + 1;
    const size_t sp = line.find(' ');
    cmd = line.substr(0, sp);
    arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    return true;
}

}   // namespace tarn_test
