// Small helpers on the texts and buffers of configuration records: text fields, identifier and time
// stamp texts, hexadecimal texts, heap copies of texts and numbers, and token look-up. Heap results are
// the caller's (free). Re-entrant; gen_guid's counter is the only state (under a mutex).
#pragma once

#include <cstddef>

// Replaces the text held in *field by a copy of text and frees the old one: 0. A null or empty text
// leaves the field as it is and answers 0; -1 (field unchanged) for a null field or when memory is
// short.
int safe_strdup(char **field, const char *text);

// A new 37-byte text holding, in decimal, the time in seconds plus a per-process counter that goes up
// by one on every call, so two calls in one second differ; null when the clock cannot be read
// ("ERROR: Cannot create timestamp for GUID\n") or memory is short.
char *gen_guid();

// Local time as "YYYY/MM/DD hh:mm:ss.00" into buffer (at least 23 bytes): the length written.
int gen_timestamp(char *buffer);

// Two lower-case digits per byte and a terminator into out (2n + 1 bytes); out, when not null, is
// emptied first, so n = 0 gives an empty text.
void b2hstr(char *out, const unsigned char *bytes, int n);
// Two upper-case digits per byte and a terminator into out (outSize bytes): 0, or 1 writing nothing when
// outSize is below 2n + 1.
int bin2hex(int outSize, char *out, int n, const unsigned char *bytes);

// A new terminated copy of n bytes; null when n is below 1, bytes is null or memory is short.
char *mem2str(const void *bytes, int n);
// A new buffer with the text's bytes, no terminator; null for a null or empty text or short memory.
void *str2mem(const char *text);
// The same, the byte count stored through size (0 on failure); the context is not used.
void *str2mem2(void *context, int *size, const char *text);
void *str2mem3(void *context, int *size, const char *text);
// A new 4-byte buffer holding value in host order, 4 through size; null and 0 when memory is short.
void *int2mem(void *context, int *size, int value);
// Frees every non-null entry of args (not the array itself).
void free_args(char **args, int count);

// The value of key="value" in text, as a new text: the first occurrence of key that stands as a name of
// its own (at the start or after a character that cannot be part of a name, and not inside a quoted
// value) and is followed by =". Null when there is none or the closing quote is missing.
char *get_token(const char *text, const char *key);

// Cut text at its first newline, or at its first blank (space or tab).
void remove_trailing_newline(char *text);
void remove_trailing_space(char *text);
