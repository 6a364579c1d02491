// The physical-device connection table.
#include "pdconn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "bvnmgr_trace.h"
#include "list_line.h"
#include "qlnxml.h"
#include "qxutil.h"

namespace {

// Loads a text table of name patterns and answers which connection type and check flag belong to a
// name. createPDConnectionTable reads the file line by line; split cuts a line into name and
// value, and keyword_type and check_flag turn the value into the fields of an entry. Look-ups go
// through PDCONNGetPDConnection, which tries matches on the entries in file order. The functions
// whose names end in 2 load the default file, ask once and free the table again, so a caller with
// several questions saves work by holding its own table.
constexpr int kStep = 16;
// Also sizes the buffer in matches, so the length check there must stay ahead of the copy.
constexpr size_t kMaxPattern = 80;

bool blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}

// Cuts trailing blanks and tabs.
void rtrim(char *s) {
    size_t n = strlen(s);
    while (n > 0 && blank_or_tab(s[n - 1])) s[--n] = '\0';
}

// Answers the word's place plus 1, so the order of words must follow the PDCONN_ numbers. Only a
// blank ends the keyword: "fc\tcheck" is one word of 8 characters and gives PDCONN_NONE. Comparing
// lengths as well keeps a shortened word such as "isc", or an empty value, from matching as a
// prefix.
int keyword_type(const char *value) {
    static const char *const words[] = {"fc", "scsi", "iscsi", "ipsan", "block", "ram", "stripe"};
    size_t n = strcspn(value, " ");
    for (int t = 0; t < 7; ++t)
        if (strlen(words[t]) == n && strncasecmp(value, words[t], n) == 0) return t + 1;
    return PDCONN_NONE;
}

unsigned char check_flag(const char *value) {
    // The tab counts only when the value holds no blank. "fc\tcheck" therefore sets the flag,
    // while a value of just "check" has no separator and does not.
    const char *last = strrchr(value, ' ');
    if (last == nullptr) last = strrchr(value, '\t');
    return last != nullptr && strcasecmp(last + 1, "check") == 0 ? 1 : 0;
}

// Splits one entry line into name and value (each at most 256 characters and a NUL).
void split(const char *line, char *name, char *value) {
    // The first '=' divides the line, so "a = b=c" has the value "b=c".
    const char *eq = strchr(line, '=');
    if (eq == nullptr) {
        // matches refuses an empty name, so the entry is kept and counted but never found.
        name[0] = '\0';
        snprintf(value, LIST_LINE_MAX + 1, "%s", line);
        return;
    }
    const char *p = line;
    while (p < eq && blank_or_tab(*p)) ++p;
    size_t n = size_t(eq - p) > 255 ? 255 : size_t(eq - p);
    memcpy(name, p, n);
    name[n] = '\0';
    rtrim(name);
    p = eq + 1;
    while (blank_or_tab(*p)) ++p;
    snprintf(value, LIST_LINE_MAX + 1, "%s", p);
    rtrim(value);
}

bool matches(const char *pattern, const char *name) {
    bool lead = pattern[0] == '*';
    const char *text = pattern + (lead ? 1 : 0);
    size_t n = strlen(text);
    // For a lone "*" the text is empty: n > 0 keeps the index from going below its start, and the
    // length check then refuses the pattern, as it also does "**".
    bool trail = n > 0 && text[n - 1] == '*';
    if (trail) --n;
    if (n < 1 || n > kMaxPattern) return false;
    if (!lead && !trail) return strlen(name) == n && strncmp(name, text, n) == 0;
    if (!lead) return strncmp(name, text, n) == 0;
    // Search for the text itself, not for the rest of the pattern with its trailing star.
    char want[kMaxPattern + 1];
    memcpy(want, text, n);
    want[n] = '\0';
    // Only the first occurrence counts: "*abc" finds abc at offset 1 of "xabcyabc", sees 'y'
    // behind it and answers false. With a trailing star the find alone is enough.
    const char *at = strstr(name, want);
    if (at == nullptr) return false;
    return trail || at[n] == '\0';
}

}  // namespace

const char *getConnectionStr(int type) {
    // Slot 0 is a filler that lets the type itself be the index.
    static const char *const texts[] = {"", "fc", "scsi", "iscsi", "ipsan", "block", "ram", "stripe"};
    return type >= 1 && type <= 7 ? texts[type] : "";
}

PDConnectionTable *createPDConnectionTable(const char *path) {
    // Declared outside the branch because path points into it until fopen.
    std::string file;
    if (path == nullptr) {
        char etc[512];
        if (XML_BREVAN_SUBDIR("etc", etc, sizeof etc) == nullptr) return nullptr;
        file = std::string(etc) + "/" + "pdconn.tbl";
        path = file.c_str();
    }
    FILE *f = fopen(path, "re");
    if (f == nullptr) return nullptr;
    auto *t = static_cast<PDConnectionTable *>(calloc(1, sizeof(PDConnectionTable)));
    if (t) t->entries = reinterpret_cast<PDConnection **>(allocPtrArray(kStep));
    if (t == nullptr || t->entries == nullptr) {
        BVNMGR_TRACE(0, "Failed to malloc PDConnectionTable");
        free(t);
        fclose(f);
        return nullptr;
    }
    char line[LIST_LINE_MAX + 1], name[LIST_LINE_MAX + 1], value[LIST_LINE_MAX + 1];
    for (int n; (n = list_read_line(f, line)) >= 0;) {
        if (n == 0 || line[0] == '#') continue;
        BVNMGR_TRACE(3, "parse line %s.\n", line);
        if (strchr(line, '=')) BVNMGR_TRACE(3, "begin parsing\n");
        split(line, name, value);
        BVNMGR_TRACE(3, "parsed name %s, value %s\n", name, value);
        auto *e = static_cast<PDConnection *>(calloc(1, sizeof(PDConnection)));
        if (e) e->name = strdup(name);
        // Room is asked for before the entry is stored, and t->entries changes only after the null
        // check. When memory fails, this line is dropped and reading goes on, so a table can come
        // back with fewer entries than the file states.
        void **grown =
            e && e->name ? reallocPtrArray(reinterpret_cast<void **>(t->entries), t->count, kStep) : nullptr;
        if (grown == nullptr) {
            BVNMGR_TRACE(0, "Failed to malloc PDConnection");
            if (e) free(e->name);
            free(e);
            continue;
        }
        t->entries = reinterpret_cast<PDConnection **>(grown);
        e->connectionType = keyword_type(value);
        e->checkAlias = check_flag(value);
        t->entries[t->count++] = e;
    }
    fclose(f);
    return t;
}

PDConnectionTable *PDCONNGetTable(const char *path) {
    return createPDConnectionTable(path);
}

PDConnection *PDCONNGetPDConnection(const PDConnectionTable *table, const char *name) {
    if (table == nullptr || name == nullptr) return nullptr;
    for (int i = 0; i < table->count; ++i)
        if (table->entries[i] && matches(table->entries[i]->name, name)) return table->entries[i];
    return nullptr;
}

int PDCONNGetConnectionInt(const PDConnectionTable *table, const char *name) {
    const PDConnection *e = PDCONNGetPDConnection(table, name);
    return e ? e->connectionType : PDCONN_NONE;
}

const char *PDCONNGetConnectionStr(const PDConnectionTable *table, const char *name) {
    return getConnectionStr(PDCONNGetConnectionInt(table, name));
}

int PDCONNCheckAlias(const PDConnectionTable *table, const char *name) {
    const PDConnection *e = PDCONNGetPDConnection(table, name);
    return e ? e->checkAlias : 0;
}

void PDCONNFreeTable(PDConnectionTable *table) {
    if (table == nullptr) return;
    if (table->entries) {
        // Works from the inside out: names and entries are reached through the array, and the
        // array through the table.
        for (int i = 0; i < table->count; ++i) {
            if (table->entries[i]) free(table->entries[i]->name);
            free(table->entries[i]);
        }
        freePtrArray(reinterpret_cast<void **>(table->entries));
    }
    free(table);
}

int PDCONNGetConnectionInt2(const char *name) {
    PDConnectionTable *t = PDCONNGetTable(nullptr);
    // 0 is also PDCONN_NONE, so the caller cannot tell a table that did not load from a name
    // without a match.
    if (t == nullptr) return 0;
    int r = PDCONNGetConnectionInt(t, name);
    PDCONNFreeTable(t);
    return r;
}

const char *PDCONNGetConnectionStr2(const char *name) {
    PDConnectionTable *t = PDCONNGetTable(nullptr);
    if (t == nullptr) return nullptr;
    // The text is a static string and not part of the table, so r stays valid after the table is
    // freed. Unlike the numeric variants, null for no table differs from "" for no match.
    const char *r = PDCONNGetConnectionStr(t, name);
    PDCONNFreeTable(t);
    return r;
}

int PDCONNCheckAlias2(const char *name) {
    PDConnectionTable *t = PDCONNGetTable(nullptr);
    if (t == nullptr) return 0;
    int r = PDCONNCheckAlias(t, name);
    PDCONNFreeTable(t);
    return r;
}
