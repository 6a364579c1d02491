// Small helpers on the text fields of configuration records. Texts are heap copies owned by their
// record. Re-entrant.
#pragma once

// Replaces the text held in *field by a copy of text and frees the old one: 0. A null or empty text
// leaves the field as it is and answers 0; -1 (field unchanged) for a null field or when memory is
// short.
int safe_strdup(char **field, const char *text);
