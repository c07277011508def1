// Library-internal services shared by every unit of the model library: the logger, printf-style
// formatting into strings, and texts for shapes, metadata values and file types.
#pragma once

#include "tarn.h"
#include "nabf.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#ifdef __GNUC__
#define TARN_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define TARN_ATTRIBUTE_FORMAT(...)
#endif

// Continuation of the previous line without a new prefix.
#define TARN_LOG_LEVEL_CONT ((enum nabla_log_level) 5)

// Formats the message (any length) and hands it with its level to the installed callback.
void tarn_log_internal(enum nabla_log_level level, const char * format, ...) TARN_ATTRIBUTE_FORMAT(2, 3);

#define TARN_LOG(...)       tarn_log_internal(NABLA_LOG_LEVEL_NONE, __VA_ARGS__)
#define TARN_LOG_DEBUG(...) tarn_log_internal(NABLA_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define TARN_LOG_INFO(...)  tarn_log_internal(NABLA_LOG_LEVEL_INFO, __VA_ARGS__)
#define TARN_LOG_WARN(...)  tarn_log_internal(NABLA_LOG_LEVEL_WARN, __VA_ARGS__)
#define TARN_LOG_ERROR(...) tarn_log_internal(NABLA_LOG_LEVEL_ERROR, __VA_ARGS__)
#define TARN_LOG_CONT(...)  tarn_log_internal(TARN_LOG_LEVEL_CONT, __VA_ARGS__)

// printf into a new string; fatal when the length cannot be represented.
std::string tarn_format(const char * fmt, ...) TARN_ATTRIBUTE_FORMAT(1, 2);

// "%6lld" per size joined by ", " (at most 255 characters); an empty list throws std::out_of_range.
std::string tarn_format_shape(const std::vector<int64_t> & ne);
std::string tarn_format_shape(const struct nabla_tensor * t);
inline std::string tarn_format_tensor_shape(const struct nabla_tensor * t) { return tarn_format_shape(t); }

// Text of element i of a metadata value of the given type.
std::string tarn_metadata_scalar_str(enum nabf_type type, const void * data, int i);
// Text of a metadata value; arrays are cut after the element that passes `limit` characters.
std::string tarn_metadata_value_str(const struct nabf_context * ctx, int64_t key_id, uint64_t limit = UINT64_MAX);

// Writes zeros into [offset, offset + size) of a backend tensor.
void tarn_tensor_zero_range(struct nabla_tensor * tensor, uint64_t offset, uint64_t size);
// Name of a model file type; bit 0x400 marks a guessed type.
const char * tarn_model_ftype_name(uint32_t ftype);
