// Copies between the server's buffer descriptors and flat memory.
//
// Threads: a descriptor and its buffer belong to the caller while it copies.
#pragma once

#include "kbv_abi.h"

// Copies the buffer's buflen bytes between a scatter-list buffer (type 2, an SIODATALIST walked from
// bufofs) and flat memory: into memory when to_memory is 1, into the list otherwise. A list shorter
// than bufofs + buflen is copied as far as it goes. -1 when memory is null, else 0.
int convert_tofrom_buftype_memory(brevan_bufferdesc *bufdescr, void *memory, int to_memory);
