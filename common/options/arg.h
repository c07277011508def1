// The option table shared by the programs of the family: one row per option with its names,
// value hints, environment mirror, help text, program set and handler; its registration for one
// running program; the usage screen, the completion script and the value parsers shared by the
// rows; and the parsing of the command line and the environment into the parameter record.
#pragma once

#include "params/common-params.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct common_option {
    std::set<common_program_id> programs = {COMMON_PROGRAM_COMMON};
    std::set<common_program_id> excluded_programs;
    std::vector<const char *> names;           // string literals, in declaration order
    std::vector<const char *> negated_names;   // boolean rows only
    const char * value_hint = nullptr;
    const char * value_hint_2 = nullptr;
    const char * env = nullptr;
    std::string help;
    bool is_sampling = false;
    bool is_speculative = false;
    bool is_preset_only = false;   // router-only preset keys; never on the command line

    // Exactly one is set. Handlers hold no state; they throw on a bad value.
    void (*handler_void)(common_params &) = nullptr;
    void (*handler_string)(common_params &, const std::string &) = nullptr;
    void (*handler_str_str)(common_params &, const std::string &, const std::string &) = nullptr;
    void (*handler_int)(common_params &, int32_t) = nullptr;
    void (*handler_bool)(common_params &, bool) = nullptr;

    common_option(std::initializer_list<const char *> names, const std::string & help,
                  void (*handler)(common_params &));
    common_option(std::initializer_list<const char *> names, std::initializer_list<const char *> negated_names,
                  const std::string & help, void (*handler)(common_params &, bool));
    common_option(std::initializer_list<const char *> names, const char * value_hint, const std::string & help,
                  void (*handler)(common_params &, const std::string &));
    common_option(std::initializer_list<const char *> names, const char * value_hint, const std::string & help,
                  void (*handler)(common_params &, int32_t));
    common_option(std::initializer_list<const char *> names, const char * value_hint, const char * value_hint_2,
                  const std::string & help, void (*handler)(common_params &, const std::string &, const std::string &));

    // Stores the variable and appends "\n(env: NAME)" to the help.
    common_option & set_env(const char * name);
    common_option & set_programs(std::initializer_list<common_program_id> ids);
    common_option & set_excluded_programs(std::initializer_list<common_program_id> ids);

    bool offered_to(common_program_id id) const;

    // Byte order of the first names; an option without names is never less nor greater.
    bool operator<(const common_option & other) const;

    std::vector<std::string> all_names() const;   // names, then negated names
    std::vector<std::string> env_names() const;   // env, then its "TARN_ARG_NO_" form for boolean rows

    // The environment value: "0" when the negated variable is present, else env's value.
    bool read_env_value(std::string & value) const;
    bool env_is_set() const;

    // Names, hints and the wrapped help, ending with a line break.
    std::string usage_entry() const;
};

struct common_options_context {
    common_program_id program;
    common_params & params;
    std::vector<common_option> options;   // registration order
    void (*print_usage)(int, char **) = nullptr;
    bool keep_every_row = false;   // table checks: the rows of every program, none filtered

    common_options_context(common_program_id program, common_params & params, void (*print_usage)(int, char **)) :
        program(program), params(params), print_usage(print_usage) {}
};

// Applies the per-program defaults and the colour detection to params, then registers the rows
// that the program offers, in table order.
common_options_context common_options_build(common_params & params, common_program_id program,
                                            void (*print_usage)(int, char **));

// Keeps the option when its program set holds the running program, or (except for the download
// program) the common id, and its excluded set does not hold the running program.
void common_options_add(common_options_context & ctx, common_option option);

// Registers the rows in table order (called by common_options_build after the defaults).
void common_options_register_rows(common_options_context & ctx, const std::string & sampler_chars,
                                  const std::string & sampler_names);

// The default sampler order as letter codes ("edskypmxt") and as names joined by ";".
void common_sampler_order_texts(const common_sampling_params & sampling, std::string & chars, std::string & names);

bool common_option_value_is_on(const std::string & value);    // "on", "enabled", "true", "1"
bool common_option_value_is_off(const std::string & value);   // "off", "disabled", "false", "0"

// Throws std::invalid_argument "the argument has been removed. " + hint.
[[noreturn]] void common_option_removed(const char * hint);

// ---- usage, completion and value parsers ----

void common_print_usage(const common_options_context & ctx);
std::vector<std::string> common_help_break_lines(const std::string & text, size_t width);
void common_print_completion(const common_options_context & ctx);
// "Available devices:" and every non-CPU device, to standard output.
void common_print_device_list();

// Devices named in a comma-separated list, ending with a null entry; "none" gives only the null.
std::vector<nabla_backend_dev_t> common_option_device_list(const std::string & text);
// Appends "pattern=buffer type" pairs; pattern texts live for the whole process.
void common_option_buft_overrides(const std::string & text, std::vector<tarn_model_tensor_buft_override> & out);
// Appends n overrides "blk\.<i><suffix>" that keep those weights on the CPU.
void common_option_cpu_moe_overrides(int32_t n, const char * suffix,
                                     std::vector<tarn_model_tensor_buft_override> & out);
nabla_type common_option_cache_type(const std::string & name);
std::string common_option_cache_type_names();
std::string common_option_template_names();
// Comma-separated pieces; a piece may be double-quoted (commas kept, "" for a quote).
std::vector<std::string> common_option_split_list(const std::string & text);
// Whole file; "\r\n" is read as "\n". Throws std::runtime_error when it cannot be opened.
std::string common_option_read_file(const std::string & path);
std::vector<int32_t> common_option_int_list(const std::string & text, char separator);
std::string common_option_breakers_text(const std::vector<std::string> & breakers);

// ---- parsing ----

// Name of every option (positive and negated) to {option, positive}; a later row wins.
using common_option_lookup = std::unordered_map<std::string, std::pair<common_option *, bool>>;
common_option_lookup common_options_lookup(common_options_context & ctx);

// Integer values as strtol reads them: leading space and sign accepted, trailing text ignored;
// "invalid stoi argument" without digits, "stoi argument out of range" outside 32 bits.
int32_t common_option_parse_int(const std::string & text);

// Fills params from the sources in order. False (message on standard error, params restored) on a
// usage error; does not return for help, completion, version and device listing (exit code 0) nor
// for other failures (exit code 1).
bool common_params_parse(int argc, char ** argv, common_params & params, common_program_id program,
                         void (*print_usage)(int, char **));
bool common_params_apply_sources(int argc, char ** argv, common_options_context & ctx);
void common_params_apply_argv(int argc, char ** argv, const common_option_lookup & lookup, common_params & params);
void common_params_validate(common_options_context & ctx);

// Argument vector to option values without running handlers or reading the environment.
bool common_params_parse_argv(int argc, char ** argv, common_program_id program,
                              std::map<common_option, std::string> & out);
