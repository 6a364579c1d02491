/*
 * Formats the whole text before taking the trace library's lock, which then covers only the
 * writing of header and text.
 */
#include "mgr_trace.h"

#include <cstdio>
#include <string>

void mgr_vtrace(const char *ident, const char *file, const char *function, int line, const char *fmt,
                va_list ap) {
    char small[512];
    // vsnprintf uses up the list it is given, so the measuring pass takes a copy and leaves ap for
    // the second; 512 characters already need that pass.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string big;
    const char *text = small;
    if (n < 0) {
        text = fmt;
    } else if (size_t(n) >= sizeof small) {
        big.resize(size_t(n) + 1);
        vsnprintf(big.data(), big.size(), fmt, ap);
        text = big.c_str();
    }
    _bvn_dbglock();
    _bvn_dbghdr(ident, file, function, line);
    _bvn_dbgtxt("%s", text);
    _bvn_dbgunlock();
}

void mgr_trace(const char *ident, const char *file, const char *function, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    mgr_vtrace(ident, file, function, line, fmt, ap);
    va_end(ap);
}
