// A context's memory per device, for the host and for every other buffer type, and its aligned
// table (plus one JSON-lines record when the logger writes JSON lines).
#pragma once

#include "tarn.h"

#include <cstdint>
#include <string>
#include <vector>

enum common_memory_row_kind : int32_t {
    COMMON_MEMORY_ROW_DEVICE = 0,
    COMMON_MEMORY_ROW_HOST = 1,
    COMMON_MEMORY_ROW_BUFFER_TYPE = 2,   // a buffer type of no device the model uses
};

struct common_memory_row {
    int32_t kind = COMMON_MEMORY_ROW_DEVICE;
    std::string name;          // device name, "Host" or buffer-type name
    std::string description;   // shortened device description; empty for the other kinds
    uint64_t total = 0;        // device memory; 0 for the other kinds
    uint64_t free = 0;
    uint64_t model = 0;
    uint64_t context = 0;
    uint64_t compute = 0;
};

// The description without the vendor and product-line prefixes.
std::string common_memory_short_description(const std::string & description);

// One row per device of the context's model in device order, one host row, then one row per
// remaining buffer type in the breakdown's order.
std::vector<common_memory_row> common_device_memory_rows(const struct tarn_context * ctx);

// Logs the rows as a table (verbosity 4 and above) and, in JSON-lines mode, as one
// "fit_memory_breakdown" record.
void common_memory_rows_print(const std::vector<common_memory_row> & rows);
void common_memory_breakdown_print(const struct tarn_context * ctx);
