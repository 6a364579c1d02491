// The physical-device connection table: the optional text file pdconn.tbl in the product home's etc
// folder, in which the site states how the storage behind each host adapter driver (and, on block
// adapters, each device model) is connected, and whether path aliases are checked on it.
//
// Line rules: a line ends at a line feed or the end of the file and holds at most 256 characters (a
// longer one goes on as the next line); NUL reads as a blank; an empty line or one with '#' in its first
// column is skipped. "name = value": the name runs from the first character that is neither blank nor
// tab to the first '=', the value from the first such character after it, both without trailing blanks
// and tabs. The value's first word (up to its first blank) is the connection keyword, its last word
// (after its last blank, or without a blank after its last tab) the check word "check"; both are read
// without regard to case. A line without '=' is an entry with an empty name that never matches.
//
// Names are patterns: "text" equals, "text*" begins, "*text" ends (at the first occurrence of text),
// "*text*" contains; the text between the stars has 1 to 80 characters, else the entry never matches.
// The first matching entry in file order wins.
//
// The file is read afresh at every load, without a lock. Tables belong to their caller. Re-entrant.
#pragma once

// Connection types (SCSIAdapter::connectionType).
enum {
    PDCONN_NONE = 0,
    PDCONN_FC = 1,
    PDCONN_SCSI = 2,
    PDCONN_ISCSI = 3,
    PDCONN_IPSAN = 4,
    PDCONN_BLOCK = 5,
    PDCONN_RAM = 6,
    PDCONN_STRIPE = 7,
};

struct PDConnection {
    char *name;  // the pattern as written; owned
    int connectionType;
    unsigned char checkAlias;
};
struct PDConnectionTable {
    int count;
    PDConnection **entries;  // pointer array, file order
};

// "fc", "scsi", "iscsi", "ipsan", "block", "ram", "stripe" for 1 to 7; "" for any other number.
const char *getConnectionStr(int type);

// Loads the file at path (null: the default file). Null when it cannot be opened or memory is short.
PDConnectionTable *createPDConnectionTable(const char *path);
PDConnectionTable *PDCONNGetTable(const char *path);
// The first entry whose pattern matches name (it belongs to the table), or null (also for nulls).
PDConnection *PDCONNGetPDConnection(const PDConnectionTable *table, const char *name);
// The matching entry's type, its keyword text, its check flag; 0, "" and 0 when none matches.
int PDCONNGetConnectionInt(const PDConnectionTable *table, const char *name);
const char *PDCONNGetConnectionStr(const PDConnectionTable *table, const char *name);
int PDCONNCheckAlias(const PDConnectionTable *table, const char *name);
void PDCONNFreeTable(PDConnectionTable *table);

// The same on the default file, loaded and released for the one answer: 0, null and 0 without a file.
int PDCONNGetConnectionInt2(const char *name);
const char *PDCONNGetConnectionStr2(const char *name);
int PDCONNCheckAlias2(const char *name);
