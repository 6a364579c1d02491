// Text and buffer helpers of configuration records.
#include "record_util.h"

#include <mutex>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cfg_trace.h"
#include "resgate_util.h"

namespace {

// Time and counter are taken together, so texts keep rising across threads and second boundaries.
std::mutex guidMu;
// Raised on every call and never reset, so the sum with the seconds keeps rising as long as the
// clock is not set back.
long guidCounter = 0;

// The cast keeps bytes above 127 from reaching isalnum as negative values, for which its behaviour
// is undefined.
bool name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
}

}  // namespace

int safe_strdup(char **field, const char *text) {
    if (text == nullptr || text[0] == '\0') return 0;
    if (field == nullptr) return -1;
    // Copied before the old text is freed, so text may point into *field itself, and a failed copy
    // leaves the field as it was.
    char *copy = strdup(text);
    if (copy == nullptr) return -1;
    free(*field);
    *field = copy;
    return 0;
}

char *gen_guid() {
    char *text = static_cast<char *>(calloc(1, 37));
    if (text == nullptr) return nullptr;
    long value;
    {
        std::lock_guard<std::mutex> g(guidMu);
        time_t now = time(nullptr);
        value = long(now) + guidCounter++;
        // -1 is the failure mark of time(). It is carried out of the locked block so that the free
        // and the trace happen without holding the mutex.
        if (now == time_t(-1)) value = -1;
    }
    if (value == -1) {
        free(text);
        CFG_TRACE(0, "ERROR: Cannot create timestamp for GUID\n");
        return nullptr;
    }
    snprintf(text, 37, "%ld", value);
    return text;
}

int gen_timestamp(char *buffer) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // tm_year counts from 1900, so 124 becomes 2024.
    int year = t.tm_year > 1999 ? t.tm_year : t.tm_year + 1900;
    return sprintf(buffer, "%d/%02d/%02d %02d:%02d:%02d.00", year, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                   t.tm_min, t.tm_sec);
}

void b2hstr(char *out, const unsigned char *bytes, int n) {
    if (out == nullptr) return;
    out[0] = '\0';
    strcpyHexEncode(out, bytes, n);
}

int bin2hex(int outSize, char *out, int n, const unsigned char *bytes) {
    // The needed size is computed as long so that doubling a large n does not overflow int. Four
    // bytes need 9: eight digits and the terminator.
    if (out == nullptr || n < 0 || (n > 0 && bytes == nullptr) || long(outSize) < 2L * n + 1) return 1;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    out[2 * n] = '\0';
    return 0;
}

char *mem2str(const void *bytes, int n) {
    if (bytes == nullptr || n < 1) return nullptr;
    char *s = static_cast<char *>(malloc(size_t(n) + 1));
    if (s == nullptr) return nullptr;
    memcpy(s, bytes, size_t(n));
    s[n] = '\0';
    return s;
}

void *str2mem(const char *text) {
    if (text == nullptr || text[0] == '\0') return nullptr;
    size_t n = strlen(text);
    void *m = malloc(n);
    if (m) memcpy(m, text, n);
    return m;
}

void *str2mem2(void *, int *size, const char *text) {
    void *m = str2mem(text);
    // m is non-null only when text was non-null and not empty, so strlen is never given a null
    // pointer.
    if (size) *size = m ? int(strlen(text)) : 0;
    return m;
}

void *str2mem3(void *context, int *size, const char *text) {
    return str2mem2(context, size, text);
}

void *int2mem(void *, int *size, int value) {
    void *m = malloc(sizeof value);
    if (m) memcpy(m, &value, sizeof value);
    if (size) *size = m ? int(sizeof value) : 0;
    return m;
}

void free_args(char **args, int count) {
    if (args == nullptr) return;
    // The pointers are left in the array after the free, so the caller must not use or free them
    // again.
    for (int i = 0; i < count; ++i) free(args[i]);
}

char *get_token(const char *text, const char *key) {
    if (text == nullptr || key == nullptr || key[0] == '\0') return nullptr;
    size_t klen = strlen(key);
    // Flips at each quote. Text between quotes is never matched, so in a="b" b="2" the first b is
    // skipped and the value found is 2.
    bool inValue = false;
    for (const char *p = text; *p; ++p) {
        if (*p == '"') {
            inValue = !inValue;
            continue;
        }
        if (inValue || strncmp(p, key, klen) != 0) continue;
        // The character before must not belong to a name: in ab="1" b="2" the b of ab is passed
        // over.
        if (p > text && name_char(p[-1])) continue;
        // The match guarantees klen characters, so p[klen] is at worst the terminator, and the
        // second test runs only after an equals sign. A key without =" does not end the search; a
        // later one may still fit.
        if (p[klen] != '=' || p[klen + 1] != '"') continue;
        const char *v = p + klen + 2;
        const char *end = strchr(v, '"');
        if (end == nullptr) return nullptr;
        // mem2str answers null for a length below 1, so an empty value is copied by strdup to keep
        // it apart from "not found".
        return end == v ? strdup("") : mem2str(v, int(end - v));
    }
    return nullptr;
}

void remove_trailing_newline(char *text) {
    if (text) text[strcspn(text, "\n")] = '\0';
}

void remove_trailing_space(char *text) {
    // Everything from the first blank on is dropped, not just blanks at the end: "first second"
    // becomes "first" and " lead" becomes empty. Without a blank, strcspn gives the length and the
    // terminator is written over itself.
    if (text) text[strcspn(text, " \t")] = '\0';
}
