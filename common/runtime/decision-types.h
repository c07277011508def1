// Decision-model types: the table of known type names and readers of the type of a loaded model,
// of a name and of a model file (probed without loading the model).
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct tarn_model;

#define COMMON_DECISION_TYPE_NONE    0    // no decision-type key
#define COMMON_DECISION_TYPE_UNKNOWN 17   // a name outside the table, or a file that cannot be probed

// Id to name, ids 1 to 16 in ascending order.
const std::map<int32_t, std::string> & common_decision_type_names();

// Id of the row whose name equals the text exactly (case-sensitive), else 17.
int32_t common_decision_type_from_name(const std::string & name);

// What a quick read of a model file's metadata tells.
struct common_decision_probe {
    int32_t decision_type = COMMON_DECISION_TYPE_UNKNOWN;
    uint32_t n_ctx_train = 0;
    bool has_chat_template = false;
};

// Reads the decision type, the training context length and whether a chat template is present.
common_decision_probe common_decision_probe_file(const std::string & path);
