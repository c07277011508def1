// Library-wide public entry points of the model library.
#include "tarn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// ---- split file naming ----

int tarn_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no, int split_count) {
    static const char * const SPLIT_PATH_FORMAT = "%s-%05d-of-%05d.nabf";
    const int n = snprintf(split_path, maxlen, SPLIT_PATH_FORMAT, path_prefix, split_no + 1, split_count);
    if (n >= 0 && (size_t) n < maxlen) {
        return n;
    }
    return 0;
}

int tarn_split_prefix(char * split_prefix, size_t maxlen, const char * split_path, int split_no, int split_count) {
    char postfix[32];
    snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.nabf", split_no + 1, split_count);
    const size_t postfix_len = strlen(postfix);
    const size_t path_len = strlen(split_path);
    if (path_len <= postfix_len || strcmp(split_path + path_len - postfix_len, postfix) != 0) {
        return 0;
    }
    const size_t prefix_len = path_len - postfix_len;
    snprintf(split_prefix, std::min(maxlen, prefix_len + 1), "%.*s", (int) prefix_len, split_path);
    return (int) prefix_len;
}
