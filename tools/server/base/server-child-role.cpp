// Whether this process runs under a router, and in which role: a unit of its own, so that the
// request gate can ask without linking the channel and what it uses.
#include "server-child-role.h"

#include <cstdlib>
#include <string>

bool is_router_child() { return std::getenv("TARN_SERVER_ROUTER_PORT") != nullptr; }

int get_child_role() {
    const char * role = std::getenv("TARN_SERVER_CHILD_ROLE");
    const std::string r = role != nullptr ? role : "";
    if (r == "download") {
        return 2;
    }
    if (r == "measure") {
        return 3;
    }
    return 1;
}
