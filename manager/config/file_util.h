// Copying a file and removing a tree, in process (no command interpreter, no outside tool).
#pragma once

// Copies src to dest (created with mode 0600, or truncated) in blocks of 256 bytes, each written
// completely before the next is read: 0, or -1 with " open errno = %d", "creat errno = %d",
// "read errno = %d" or "write errno = %d". Both files are closed on every path.
int cp_file(const char *dest, const char *src);

// Removes the tree at path as a recursive forced remove would: depth first, symbolic links removed
// themselves and never followed, what cannot be removed left. Always 0.
int rm_dir(const char *path);
