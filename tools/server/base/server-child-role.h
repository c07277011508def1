// Whether this process runs under a router, and in which role, read from the environment the
// router starts its children with.
#pragma once

// TARN_SERVER_ROUTER_PORT is set.
bool is_router_child();
// 2 for "download", 3 for "measure", 1 for anything else (exact comparison).
int get_child_role();
