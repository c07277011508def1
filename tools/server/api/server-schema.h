// The request schema: an ordered list of fields, each naming one request key (with aliases), the
// place it writes and how the value is checked. Completion-style bodies and speech-synthesis bodies
// enter the task parameters only through here.
#pragma once

#include "params/common-params.h"
#include "base/json.h"
#include "engine/tasks/server-queue.h"
#include "engine/tasks/server-task.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

struct tarn_vocab;

namespace server_schema {

struct field_eval_context {
    server_task_params * params = nullptr;
    const tarn_vocab * vocab = nullptr;                                      // may be null
    const std::vector<common_logit_bias_entry> * logit_bias_eog = nullptr;   // may be null
};

using handler_t = std::function<void(field_eval_context &, const common_json &)>;

struct field {
    std::vector<const char *> names;   // primary name first, then aliases
    std::string description;
    handler_t custom_handler;

    virtual ~field() = default;
    // Evaluates against the object that holds the key; failures leave as std::invalid_argument
    // "Field '<key>': <reason>".
    virtual void eval(field_eval_context & ctx, const common_json & obj) const;

protected:
    // The first name present with a non-null value, or null.
    const char * find_key(const common_json & obj) const;
    virtual void eval_value(field_eval_context & ctx, const common_json & obj, const common_json & value) const;
};

template <typename T> struct field_num : field {
    T * target = nullptr;
    T min = std::numeric_limits<T>::lowest();
    T max = std::numeric_limits<T>::max();
    bool strict = false;   // out of range: reject (true) or clamp (false)

protected:
    void eval_value(field_eval_context & ctx, const common_json & obj, const common_json & value) const override;
};

struct field_bool : field {
    bool * target = nullptr;

protected:
    void eval_value(field_eval_context & ctx, const common_json & obj, const common_json & value) const override;
};

// Text and JSON fields only exist through their handlers.
struct field_str : field {
protected:
    void eval_value(field_eval_context & ctx, const common_json & obj, const common_json & value) const override;
};

struct field_json : field {
protected:
    void eval_value(field_eval_context & ctx, const common_json & obj, const common_json & value) const override;
};

// A sub-object whose children are evaluated against it; a child's failure names its own key.
struct field_nested : field {
    std::vector<std::unique_ptr<field>> children;
    void eval(field_eval_context & ctx, const common_json & obj) const override;
};

using schema = std::vector<std::unique_ptr<field>>;

}   // namespace server_schema

// The completion schema; its fields point into target and capture the server settings.
server_schema::schema make_cmpl_schema(const common_params & params, server_task_params & target);

// A completion request body as task parameters: server defaults, then every field in order.
// Throws std::invalid_argument "Field '<key>': <reason>".
server_task_params eval_tarn_cmpl_schema(const tarn_vocab * vocab, const common_params & params,
                                         const std::vector<common_logit_bias_entry> * logit_bias_eog,
                                         const common_json & data);

server_schema::schema make_tts_schema(server_task & target);

// Fills a speech task's sampling and speech-generation settings from the request body.
void eval_tts_schema(const common_params & params, server_task & task, const common_json & data);
