// Memory rows of a context and their table.
#include "memory-breakdown.h"

#include "base/json.h"
#include "base/log.h"

#include <algorithm>
#include <array>

// Each prefix is tested once, in list order, against what is left at the front, so vendor names
// must stand before their product lines: "NVIDIA GeForce RTX 4090" loses "NVIDIA ", then "GeForce
// ", and ends as "RTX 4090". A prefix further inside the text stays.
std::string common_memory_short_description(const std::string & description) {
    static const char * const prefixes[] = {"NVIDIA ", "GeForce ", "Tesla ", "AMD ", "Radeon ", "Instinct "};
    std::string d = description;
    for (const char * p : prefixes) {
        const std::string pre = p;
        if (d.compare(0, pre.size(), pre) == 0) {
            d.erase(0, pre.size());
        }
    }
    return d;
}

// Sums the breakdown entries into one slot per device and one for the host, then joins them in the
// fixed order of devices, host, other buffer types. Row i therefore belongs to device i of the
// model, and the host row sits at index nd, even when nothing was allocated there.
std::vector<common_memory_row> common_device_memory_rows(const struct tarn_context * ctx) {
    const tarn_model * model = tarn_get_model(ctx);
    const size_t nd = tarn_model_n_devices(model);
    std::vector<nabla_backend_dev_t> devs(nd);
    for (size_t i = 0; i < nd; i++) {
        devs[i] = tarn_model_get_device(model, (int32_t) i);
    }
    // The call without a buffer only yields the number of entries to allocate; the second call
    // fills them, and its return value sets the final length.
    std::vector<tarn_memory_breakdown_entry> entries(tarn_memory_breakdown_list(ctx, nullptr, 0));
    entries.resize(tarn_memory_breakdown_list(ctx, entries.data(), entries.size()));

    std::vector<common_memory_row> dev_rows(nd);
    common_memory_row host;
    host.kind = COMMON_MEMORY_ROW_HOST;
    host.name = "Host";
    std::vector<common_memory_row> others;
    for (const tarn_memory_breakdown_entry & e : entries) {
        common_memory_row * sums = nullptr;
        // Host buffer types are sorted out before the device lookup, so memory the host can
        // address counts as host memory even if its buffer type names one of the model's devices.
        if (nabla_backend_buft_is_host(e.buft)) {
            sums = &host;
        } else {
            nabla_backend_dev_t dev = nabla_backend_buft_get_device(e.buft);
            const auto it = std::find(devs.begin(), devs.end(), dev);
            if (dev != nullptr && it != devs.end()) {
                sums = &dev_rows[(size_t) (it - devs.begin())];
            }
        }
        // Neither host nor a device of the model: the entry gets a row of its own, unmerged, and
        // its total and free stay 0.
        if (sums == nullptr) {
            common_memory_row r;
            r.kind = COMMON_MEMORY_ROW_BUFFER_TYPE;
            r.name = nabla_backend_buft_name(e.buft);
            r.model = e.model;
            r.context = e.context;
            r.compute = e.compute;
            others.push_back(r);
            continue;
        }
        sums->model += e.model;
        sums->context += e.context;
        sums->compute += e.compute;
    }

    std::vector<common_memory_row> rows;
    for (size_t i = 0; i < nd; i++) {
        common_memory_row r = dev_rows[i];
        r.kind = COMMON_MEMORY_ROW_DEVICE;
        r.name = nabla_backend_dev_name(devs[i]);
        r.description = common_memory_short_description(nabla_backend_dev_description(devs[i]));
        size_t free = 0;
        size_t total = 0;
        // Total and free are read from the device at this moment, so they also reflect whatever
        // else occupies it; the printed table shows that share as unaccounted.
        nabla_backend_dev_memory(devs[i], &free, &total);
        r.free = free;
        r.total = total;
        rows.push_back(r);
    }
    rows.push_back(host);
    rows.insert(rows.end(), others.begin(), others.end());
    return rows;
}

// Cell 0 of each table row holds its format string and cells 1 to 8 the texts. The three formats
// take the same nine strings and have separators of equal length (" + (" against four spaces),
// which keeps the columns aligned across row kinds.
void common_memory_rows_print(const std::vector<common_memory_row> & rows) {
    static const char * const fmt_header = "%s: | %s | %s   %s    %s   %s   %s   %s    %s |\n";
    static const char * const fmt_device = "%s: | %s | %s = %s + (%s = %s + %s + %s) + %s |\n";
    static const char * const fmt_host = "%s: | %s | %s   %s    %s = %s + %s + %s    %s |\n";
    using table_row = std::array<std::string, 9>;
    // Rounds down to whole MiB, so anything below 1 MiB shows as 0.
    auto mib = [](uint64_t bytes) { return std::to_string(bytes >> 20); };

    std::vector<table_row> table;
    table.push_back(
        {fmt_header, "memory breakdown [MiB]", "total", "free", "self", "model", "context", "compute", "unaccounted"});
    common_json records = common_json::array();
    for (const common_memory_row & r : rows) {
        // The bytes are added before rounding, so self can exceed the sum of the cells beside it:
        // three parts of 0.5 MiB print as 0 each, but self is 1.
        const uint64_t self = (r.model + r.context + r.compute) >> 20;
        common_json rec = common_json::object();
        if (r.kind == COMMON_MEMORY_ROW_DEVICE) {
            // Signed arithmetic, because free plus used can exceed total: with 1000 MiB total, 700
            // free and 320 used the result is -20, where unsigned values would wrap around. The
            // division rounds toward zero.
            const int64_t unaccounted =
                ((int64_t) r.total - (int64_t) r.free - (int64_t) r.model - (int64_t) r.context - (int64_t) r.compute) /
                1048576;
            table.push_back({fmt_device, "  - " + r.name + " (" + r.description + ")", mib(r.total), mib(r.free),
                             std::to_string(self), mib(r.model), mib(r.context), mib(r.compute),
                             std::to_string(unaccounted)});
            rec["kind"] = "device";
            rec["name"] = r.name;
            rec["description"] = r.description;
            rec["total"] = r.total >> 20;
            rec["free"] = r.free >> 20;
            rec["self"] = self;
            rec["model"] = r.model >> 20;
            rec["context"] = r.context >> 20;
            rec["compute"] = r.compute >> 20;
            rec["unaccounted"] = unaccounted;
        } else {
            // Total, free and unaccounted have no meaning without a device; the empty cells are
            // still padded to the column width below.
            table.push_back({fmt_host, "  - " + r.name, "", "", std::to_string(self), mib(r.model), mib(r.context),
                             mib(r.compute), ""});
            rec["kind"] = r.kind == COMMON_MEMORY_ROW_HOST ? "host" : "buffer_type";
            rec["name"] = r.name;
            rec["self"] = self;
            rec["model"] = r.model >> 20;
            rec["context"] = r.context >> 20;
            rec["compute"] = r.compute >> 20;
        }
        records.push_back(rec);
    }

    // names left-aligned, numbers right-aligned, every column as wide as its widest cell
    for (size_t col = 1; col < 9; col++) {
        // Starts at column 1, since padding cell 0 would alter the format string. The width is the
        // maximum over the header and all rows, so the subtraction below cannot wrap.
        size_t width = 0;
        for (const table_row & t : table) {
            width = std::max(width, t[col].size());
        }
        for (table_row & t : table) {
            const std::string pad(width - t[col].size(), ' ');
            t[col] = col == 1 ? t[col] + pad : pad + t[col];
        }
    }
    for (const table_row & t : table) {
        // The format comes from cell 0, while names go in as arguments, so a percent sign in a
        // device description prints as it is.
        LOG_TMPL(COMMON_LOG_LEVEL_INFO, LOG_LEVEL_TRACE, t[0].c_str(), "common_memory_breakdown_print", t[1].c_str(),
                 t[2].c_str(), t[3].c_str(), t[4].c_str(), t[5].c_str(), t[6].c_str(), t[7].c_str(), t[8].c_str());
    }
    // The record carries the numbers unpadded and as integers, collected in the same pass as the
    // table so both show the same values.
    if (common_log_jsonl_enabled()) {
        common_json data = common_json::object();
        data["unit"] = "MiB";
        data["rows"] = records;
        common_logger_write_json(common_logger_instance(), "fit_memory_breakdown", data);
    }
}

void common_memory_breakdown_print(const struct tarn_context * ctx) {
    common_memory_rows_print(common_device_memory_rows(ctx));
}
