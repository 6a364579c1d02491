// The request table for the C check against the kernel's own ioctl macros.
#include "kbvconf_abi.h"

extern "C" unsigned long kbvconf_table_word(unsigned dir, unsigned nr, unsigned long len) {
    return kbvconf_word(dir, nr, len);
}

// Fixed forms below 16384 bytes, one per direction and length.
extern "C" int kbvconf_table_short_forms(void) {
    int n = 0;
    for (const kbvconf_form &f : kKbvconfForms) {
        if (f.kind != KBVCONF_FIXED) continue;
        int dirs = __builtin_popcount(f.dirs);
        n += dirs * (f.len < 16384) + (f.len2 ? dirs * (f.len2 < 16384) : 0);
    }
    return n;
}
