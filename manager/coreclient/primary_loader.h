// The loader of a partner's configuration into the local I/O core at a takeover, and its removal at a
// failback. Not built yet: addPrimary loads nothing and says so; quickRemovePrimary does only the steps
// that do not depend on a load (the notices around it and the dynamic cache), since nothing was added.
#pragma once

// Non-zero while a partner's configuration is being added; it never is.
extern int inAddPrimary;

// Reads the configuration (null: this server's file): -1 when it does not read; otherwise traces at
// level 0 "addPrimary: loading a partner's configuration is not built; nothing loaded (<file>)" and
// answers -38 (-ENOSYS), never success.
int addPrimary(const char *file);

// -1 for a null file, nothing sent. Otherwise "removePrimary <file> 507935", the configuration read, the
// dynamic cache of the "brevan.dat" beside the file synced (when the file names a folder), then
// "removePrimary <file> 0"; 0 when the configuration read, else -1. flag is the callers' and unused.
int quickRemovePrimary(const char *file, int flag);
