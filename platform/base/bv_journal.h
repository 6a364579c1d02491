// Journals and rules files of the test equipment under the system root: the configuration node's
// request journal and the recording core's command journal share this format and these checks.
//
// A journal is a text file of records, one a line, fields separated by tabs:
//   KJ1 <tab> <seconds>.<microseconds> <tab> <pid> <tab> <kind> <tab> <field> ...
// The time is the wall clock of the clock seam, the pid the writer's. What follows the kind is the
// kind's own (its writer's header says). Backslash, tab, line feed and carriage return inside a field
// are written \\, \t, \n, \r. A field of record bytes is lower-case hex, two digits a byte; a span of
// bytes not recorded (a secret) stands as "[withheld N]" in place of its 2N digits; "-" is a field
// with no value.
//
// Each record is appended with one write(2) while an exclusive flock(2) on the journal is held, so
// records of several processes never mix. Journals and rules files live in a folder of mode 0700 and
// are files of mode 0600; a folder or file that another user owns, that group or others may write, or
// that is not a plain folder or file (a link included) is never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Makes the folder (mode 0700, its parents as bv_mkdirs does) or checks an existing one, tightening
// its mode to 0700 when it is ours. 0, or -errno (-EPERM: not ours, or group or others may write).
int bv_private_dir(const std::string &dir);

// Whether an existing file may be used: a plain file (not a link) owned by the effective user that
// group and others cannot write. *why says why not ("" when the file does not exist).
bool bv_private_file_ok(const std::string &path, std::string *why);

// The start of a record: "KJ1\t<sec>.<usec>\t<pid>\t<kind>".
std::string bv_journal_head(const char *kind);
// The time field back in microseconds; false when malformed.
bool bv_journal_time(const std::string &field, int64_t *us);
// A field escaped as above.
std::string bv_journal_escape(const std::string &text);
// Record bytes as hex, bytes [wh_off, wh_off + wh_len) withheld (cut to the bytes there are).
std::string bv_journal_hex(const uint8_t *p, size_t n, size_t wh_off = 0, size_t wh_len = 0);
// Back from such a field: the bytes, withheld ones as 0, and how many were withheld. False for a
// malformed field; "-" gives no bytes.
bool bv_journal_unhex(const std::string &field, std::vector<uint8_t> *bytes, size_t *withheld = nullptr);

// Appends one record (the line feed is added) to the journal, made 0600 when missing. 0 or -errno
// (-EPERM when the file may not be used).
int bv_journal_append(const std::string &path, const std::string &record);

// Every record of a journal, its fields unescaped (KJ1 first). A missing journal has none. 0 or -errno
// (-EPERM when the file may not be used, -EBADMSG for a line that is not a record).
int bv_journal_records(const std::string &path, std::vector<std::vector<std::string>> *out);

// Empties the journal (a missing one stays missing). 0 or -errno.
int bv_journal_clear(const std::string &path);
