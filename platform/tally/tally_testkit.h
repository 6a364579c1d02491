// Tests' read-back of the list-library stand-in's store.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "tally.h"

// Rows of a query on the store, each "a|b|c"; none when the store cannot be opened.
inline std::vector<std::string> tally_store_rows(const std::string &sql) {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(tally_store_path(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                std::string r;
                for (int i = 0; i < sqlite3_column_count(st); ++i) {
                    if (i) r += "|";
                    const unsigned char *t = sqlite3_column_text(st, i);
                    r += t ? reinterpret_cast<const char *>(t) : "";
                }
                out.push_back(r);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}
