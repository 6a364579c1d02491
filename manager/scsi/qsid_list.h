// The QSID and UNQSID inquiry lists: text files of one inquiry string (vendor, product, revision as
// the scan formats them) a line, "qsid.dat" and "unqsid.dat" in the product home's etc folder. The scan
// keeps the UNQSID list of models for which the I/O core derives no identity; the QSID list has the same
// operations. Lines are read as list_line.h says; '#' in the first column makes a comment; entries are
// compared without regard to case.
//
// Writers of a default file (a null path, or the default path itself) in any process are serialised
// by a System V semaphore keyed by ftok(file, 'R'): tried every 50 ms (on the clock seam) for 30
// seconds, after which the writer goes on unlocked and releases nothing. A set still at 0 and never
// locked 5 seconds after it was made lost its maker before it was set free: a writer removes it and
// makes the key's set anew. A removal writes the lines it
// keeps to a temporary file beside the list and renames it over the list, so a reader sees the old or
// the new list whole and a crash loses neither; the semaphore that the old file's key named is then
// removed, and writers that waited on it move on to the new file's. A path given by the caller is used
// unchanged and not locked.
//
// Tables are snapshots owned by their caller. Thread-safe: the default paths are formed once per
// process; a lock taken with lock*File belongs to the thread that took it.
#pragma once

#include <cstdio>

struct UNQSIDTable {
    int count;
    char **lines;  // pointer array of owned copies, file order
};

// Reads an open file into a new table; with skipComments, empty and comment lines are left out. Null
// for a null file or when the table cannot be had ("Failed to malloc UNQSIDTable").
UNQSIDTable *createUNQSIDTable(FILE *file, int skipComments);

// The UNQSID family.
// Loads the list without comments and empty lines; null when the file does not open.
UNQSIDTable *UNQSIDGetTable(const char *path);
// 1 when a line of the table that is no comment equals text, without regard to case; else 0.
int UNQSIDIsFound(const UNQSIDTable *table, const char *text);
// Loads, looks up and releases: 0 when the file cannot be loaded.
int UNQSIDIsFoundEx(const char *path, const char *text);
// Adds text to the caller's table (when given; with unique, only when not there) and appends it to the
// file (with unique, only when the file does not list it): 0, or -1 for a null text or when the file
// cannot be opened or written.
int UNQSIDAddInquiryStr(const char *path, UNQSIDTable *table, const char *text, int unique);
// Drops every line equal to text (comment lines too) and replaces the file: 0 (also when nothing
// matched, leaving the file untouched), or -1 when the file cannot be read or replaced (it keeps its
// bytes).
int UNQSIDRemoveInquiryStr(const char *path, const char *text);
void UNQSIDFreeTable(UNQSIDTable *table);
// The default path; copied into buffer (512 bytes) when one is given.
const char *getUNQSIDFilePath(char *buffer);
// fopen of path, or of the default file when it is null.
FILE *openUNQSIDfile(const char *path, const char *mode);
// Takes the writer lock of the default file: the semaphore set (also when the wait ran out, when this
// thread holds nothing), or -1 when no set can be had (the caller then writes unlocked).
int lockUNQSIDFile();
// Gives back the lock this thread took on set; a set it does not hold is left alone.
void unlockUNQSIDFile(int set);

// The QSID family: the same operations on "qsid.dat".
UNQSIDTable *QSIDGetTable(const char *path);
int QSIDIsFound(const UNQSIDTable *table, const char *text);
int QSIDIsFoundEx(const char *path, const char *text);
int QSIDAddInquiryStr(const char *path, UNQSIDTable *table, const char *text, int unique);
int QSIDRemoveInquiryStr(const char *path, const char *text);
void QSIDFreeTable(UNQSIDTable *table);
const char *getQSIDFilePath(char *buffer);
FILE *openQSIDfile(const char *path, const char *mode);
int lockQSIDFile();
void unlockQSIDFile(int set);
