/*
 * Turns the source of a chat template into the handler for its output format. One table, generated
 * from the format list, keeps label, test and handler at the index of the format's enum value.
 * Detection walks it in list order and stops at the first test that holds; the lookups then use
 * the result as an index.
 */
#include "chat-format-dispatch.h"

#include "base/log.h"

namespace {

struct specialized_record {
    const char * label;
    bool (*holds)(const std::string & source);
    common_chat_format_handler handler;
};

#define COMMON_CHAT_SPECIALIZED_RECORD(id, test, label, handler) {label, common_chat_template_is_##test, handler},
// The empty first entry stands for "none" and keeps index and enum value equal.
const specialized_record records[COMMON_CHAT_SPECIALIZED_COUNT] = {
    {"", nullptr, nullptr},   // none
    COMMON_CHAT_SPECIALIZED_FORMATS(COMMON_CHAT_SPECIALIZED_RECORD)};
#undef COMMON_CHAT_SPECIALIZED_RECORD

}   // namespace

const char * common_chat_specialized_format_label(common_chat_specialized_format format) {
    if (format <= COMMON_CHAT_SPECIALIZED_NONE || format >= COMMON_CHAT_SPECIALIZED_COUNT) {
        return "";
    }
    return records[format].label;
}

common_chat_specialized_format common_chat_detect_specialized_format(const std::string & source) {
    // Starts past "none", whose test is a null pointer.
    for (int32_t k = COMMON_CHAT_SPECIALIZED_NONE + 1; k < COMMON_CHAT_SPECIALIZED_COUNT; ++k) {
        if (records[k].holds(source)) {
            return static_cast<common_chat_specialized_format>(k);
        }
    }
    return COMMON_CHAT_SPECIALIZED_NONE;
}

common_chat_format_handler common_chat_specialized_handler(common_chat_specialized_format format) {
    // Rejects "none" and values outside the table before indexing.
    if (format <= COMMON_CHAT_SPECIALIZED_NONE || format >= COMMON_CHAT_SPECIALIZED_COUNT) {
        return nullptr;
    }
    return records[format].handler;
}

common_chat_format_handler common_chat_detect_format_handler(const std::string & source) {
    const common_chat_specialized_format format = common_chat_detect_specialized_format(source);
    if (format == COMMON_CHAT_SPECIALIZED_NONE) {
        return nullptr;
    }
    if (common_log_threshold() > 4) {
        common_logger_write(common_logger_instance(), COMMON_LOG_LEVEL_DEBUG, "Using specialized template: %s\n",
                            common_chat_specialized_format_label(format));
    }
    return common_chat_specialized_handler(format);
}
