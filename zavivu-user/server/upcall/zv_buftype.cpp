/*
 * Walks a scatter list with a cursor and copies each segment to or from flat memory at the same
 * running offset; a null list pointer leaves memory untouched and still returns 0.
 */
#include "zv_buftype.h"

#include <algorithm>
#include <cstring>

#include "siodatalist.h"

int convert_tofrom_buftype_memory(brevan_bufferdesc *bufdescr, void *memory, int to_memory) {
    if (!memory) return -1;
    auto *list = static_cast<SIODATALIST *>(bufdescr->bufptr);
    if (!list) return 0;
    SIODATAPTR cur;
    SIODATALIST_InitPointer(list, &cur);
    SIODATALIST_AdvancePointer(&cur, bufdescr->bufofs);
    auto *mem = static_cast<uint8_t *>(memory);
    uint32_t done = 0;
    while (done < bufdescr->buflen) {
        uint32_t len = 0;
        auto *seg = static_cast<uint8_t *>(SIODATALIST_GetPointer(&cur, &len));
        if (!seg || !len) break;
        // Cut to buflen: 1000 bytes over 600-byte segments copy 600, then 400.
        len = std::min(len, bufdescr->buflen - done);
        if (to_memory == 1)
            memcpy(mem + done, seg, len);
        else
            memcpy(seg, mem + done, len);
        SIODATALIST_AdvancePointer(&cur, len);
        done += len;
    }
    return 0;
}
