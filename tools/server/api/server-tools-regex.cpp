// PCRE2 (bytes) with the options that make its grammar the ECMAScript one the tools promise.
#include "server-tools-regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>

namespace {

// The machine-code matcher's stack grows to this; a line that needs more runs in the interpreter,
// whose backtracking state lives on the heap.
constexpr size_t JIT_STACK_START = 32 * 1024;
constexpr size_t JIT_STACK_MAX = 1024 * 1024;

std::string message_of(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
    return n < 0 ? "unknown error " + std::to_string(code) : std::string((const char *) buffer, (size_t) n);
}

}   // namespace

struct tools_regex::state {
    pcre2_code * code = nullptr;
    pcre2_match_data * match = nullptr;
    pcre2_match_context * mctx = nullptr;
    pcre2_jit_stack * jit_stack = nullptr;
    bool jit = false;

    ~state() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(mctx);
        pcre2_match_data_free(match);
        pcre2_code_free(code);
    }
};

tools_regex::tools_regex(const std::string & pattern, bool ignore_case, bool use_jit) : s_(new state) {
    uint32_t options = PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_UNSET_BACKREF | PCRE2_ALLOW_EMPTY_CLASS |
                       PCRE2_NO_AUTO_CAPTURE;
    if (ignore_case) {
        options |= PCRE2_CASELESS;
    }
    int err = 0;
    PCRE2_SIZE offset = 0;
    // only whether a line matches is asked, so groups need not capture; an expression that refers
    // back to a group is compiled again with captures
    s_->code = pcre2_compile((PCRE2_SPTR) pattern.data(), pattern.size(), options, &err, &offset, nullptr);
    if (s_->code == nullptr) {
        s_->code = pcre2_compile((PCRE2_SPTR) pattern.data(), pattern.size(), options & ~PCRE2_NO_AUTO_CAPTURE, &err,
                                 &offset, nullptr);
    }
    if (s_->code == nullptr) {
        error_ = message_of(err);
        return;
    }
    s_->match = pcre2_match_data_create(1, nullptr);
    s_->mctx = pcre2_match_context_create(nullptr);
    if (s_->match == nullptr || s_->mctx == nullptr) {
        throw std::bad_alloc();
    }
    pcre2_set_match_limit(s_->mctx, MATCH_LIMIT);
    pcre2_set_heap_limit(s_->mctx, HEAP_LIMIT_KIB);
    if (use_jit && pcre2_jit_compile(s_->code, PCRE2_JIT_COMPLETE) == 0) {
        s_->jit = true;
        s_->jit_stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
        if (s_->jit_stack != nullptr) {
            pcre2_jit_stack_assign(s_->mctx, nullptr, s_->jit_stack);
        }
    }
}

tools_regex::~tools_regex() = default;

bool tools_regex::uses_jit() const { return s_->jit; }

tools_regex::result tools_regex::search(const char * data, size_t size) {
    static const char empty = 0;
    const PCRE2_SPTR subject = (PCRE2_SPTR) (size == 0 ? &empty : data);
    const uint32_t options = s_->jit ? 0 : PCRE2_NO_JIT;
    int rc = pcre2_match(s_->code, subject, size, 0, options, s_->match, s_->mctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(s_->code, subject, size, 0, PCRE2_NO_JIT, s_->match, s_->mctx);
    }
    if (rc >= 0) {
        return MATCH;
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
        return NO_MATCH;
    }
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
        return LIMIT;
    }
    return FAILED;
}
