// Text fields of configuration records.
#include "record_util.h"

#include <cstdlib>
#include <cstring>

int safe_strdup(char **field, const char *text) {
    if (text == nullptr || text[0] == '\0') return 0;
    if (field == nullptr) return -1;
    char *copy = strdup(text);
    if (copy == nullptr) return -1;
    free(*field);
    *field = copy;
    return 0;
}
