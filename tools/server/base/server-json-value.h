// Typed readers of optional JSON members, shared by every room of the server.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <string>
#include <vector>

// A missing, null or wrongly typed member gives the default (a wrong type also logs a warning),
// never an error.

int32_t json_value_or_default(const common_json & obj, const std::string & key, int32_t def);
float json_value_or_default(const common_json & obj, const std::string & key, float def);
double json_value_or_default(const common_json & obj, const std::string & key, double def);
uint64_t json_value_or_default(const common_json & obj, const std::string & key, uint64_t def);
bool json_value_or_default(const common_json & obj, const std::string & key, bool def);
std::string json_value_or_default(const common_json & obj, const std::string & key, const std::string & def);
// a string literal default reads a string (not a bool)
std::string json_value_or_default(const common_json & obj, const std::string & key, const char * def);
std::vector<std::string> json_value_or_default(const common_json & obj, const std::string & key,
                                               const std::vector<std::string> & def);
common_json json_value_or_default(const common_json & obj, const std::string & key, const common_json & def);
