// Google Cloud Platform prediction settings from the "AIP_" environment, which the HTTP layer
// reads at start-up without taking in the prediction handler.
#pragma once

#include <string>

struct gcp_compat_config {
    bool enabled = false;                     // AIP_MODE is exactly "PREDICTION"
    std::string health_route;                 // AIP_HEALTH_ROUTE; empty: no extra health route
    std::string predict_route = "/predict";   // AIP_PREDICT_ROUTE
    int port = 8080;                          // AIP_HTTP_PORT
};

// Reads the environment on every call; a variable set to "" counts as unset. A non-numeric or
// out-of-range AIP_HTTP_PORT throws std::invalid_argument or std::out_of_range.
gcp_compat_config read_gcp_compat_config();

// The variable's value, or `def` when it is unset or empty; with `leading_slash`, a value that does
// not begin with "/" gets one in front.
std::string get_env_route(const char * name, const std::string & def, bool leading_slash);
