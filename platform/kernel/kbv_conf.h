// The configuration node /dev/bvdev/kbvconf: one generic handler. Every request is checked against
// the documented forms (kbvconf_abi.h) before anything reads its record: an undocumented number
// answers -ENOTTY, a direction or length that is not documented (or a list whose count disagrees with
// its length, a text with a NUL inside) -EINVAL, a null record -EFAULT; such a request runs nothing.
// A documented request goes to the model registered for its number; one that no model serves answers
// 0 and leaves the record as sent, as the loaded module accepts every documented command. Scripted
// answers (the rules file, below) come before any model. Thread-safe; the node opens while
// /dev/bvdev/kbvconf exists under the system root.
//
// Built-in models, on this process's SAN (san_process) and the SCSI layer's trees (san_tree.h):
//   70  (read-write, 8 + 8n) physical-device statistics: word 0 in is the room n, out the entries
//       filled (at most n); 4 bytes zero; then per attached disk path in description order {host,
//       channel, id, lun as bytes (the LUN cut to 8 bits); queue depth u32}.
//   104 (read, 4) the number of Fibre Channel target ports (<fcport> elements of the description).
//   105 (read-write, 4 + 84n) n in; min(n, ports) 84-byte entries out (current WWPN in wire order at
//       0, host i32 at 16, state i32 at 20, mode i32 at 48, the rest zero); word 0 out = entries filled.
//   101 to 142: the Fibre Channel target driver's model (kbv_fcport.h).
//   46 to 57, 59, 63: the snapshot driver's model (kbv_stillpoint.h).
//   16, 17, 66 to 68: the cache drivers' model (kbv_cache.h).
// All words little-endian.
//
// State of every process that opens the node, in $BVROOT/var/lib/kbv/conf/ (folder 0700, files 0600,
// never used when another user owns them or group or others may write them):
//
// journal  Every open and every request, appended as one record each (the format of bv_journal.h):
//            KJ1 time pid open  <flags> <result>
//            KJ1 time pid ioctl <word 0x%08lx> <nr> <dir W|R|RW|-> <len> <result> <sent> <answered>
//          word: as sent (more than 8 digits when bits above 31 are set); nr, dir and len are its
//          fields. result: the answer (>= 0) or minus the errno. sent: the record's bytes as sent, "-" when a
//          refused request's record was not read; answered: the record after the request for the
//          read directions, else "-". Request 39's replication secret (48 bytes at 89) is withheld.
//
// rules    Scripted answers, read afresh at every open and request, so that a test scripts the node
//          that another process opens. One rule a line, '#' comments and blank lines ignored; the
//          first rule that applies wins:
//            open errno <E> [<limit>]               the open fails with E
//            request <nr> errno <E> [<limit>]       the request answers -1 with errno E
//            request <nr> reply <hex> [<limit>]     a read-direction request answers 0 with the bytes
//                                                   copied to the start of its record (cut to its
//                                                   length); write-only requests pass this rule by
//          E: a decimal errno (the kernel's own 2002, 2004, 2027, 2041, 2049 included) or a name
//          (EPERM ENOENT EIO EAGAIN ENOMEM EACCES EFAULT EBUSY EEXIST ENODEV EINVAL ENOSPC ETIMEDOUT).
//          <limit>: "count N" (the next N times, then the rule is gone), "for MS" (for MS milliseconds
//          on the clock seam's monotonic clock; rewritten to "until" when first read), "until US"
//          (until that monotonic time in microseconds); none: until cleared. A malformed line is
//          traced with its file and line and ignored. The node rewrites the file as rules are used up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct kbv_node_ops;
const kbv_node_ops *kbv_conf_node();

// A model: rec holds len bytes (a documented form of nr). Answers >= 0 or -errno.
typedef int (*kbv_conf_fn)(unsigned nr, uint8_t *rec, uint32_t len);
// Registers the model of a documented number; dir must be one of its documented directions, and the
// model serves them all. -1 for an undocumented number or direction, or a number another function
// serves.
int kbv_conf_register(unsigned nr, unsigned dir, kbv_conf_fn fn);

// In-process test surface: the next n well-formed requests of command nr answer -EBUSY (the node or its
// request is busy), checked before the rules file and journaled like any answer.
void kbv_conf_test_busy(unsigned nr, int n);

// The state folder, $BVROOT/var/lib/kbv/conf.
std::string kbvconf_dir();

// Appends a rule line (checked as the node reads it; "for" becomes "until" now). 0, -EINVAL for a
// malformed line, or -errno.
int kbvconf_rule_add(const std::string &line);
// Removes every rule. 0 or -errno.
int kbvconf_rules_clear();

// One journal record, read back.
struct kbvconf_jrec {
    int64_t time_us = 0;
    int pid = 0;
    std::string kind;  // "open" or "ioctl"
    int flags = 0;     // open
    unsigned long word = 0;
    unsigned nr = 0, dir = 0;
    unsigned long len = 0;
    long result = 0;                                  // >= 0, or minus the errno
    std::string sent, answered;                       // the fields as journaled ("-": none)
    std::vector<uint8_t> sent_bytes, answered_bytes;  // withheld bytes read as 0
    size_t withheld = 0;                              // bytes withheld from sent
};
// Every record in order. 0 or -errno (-EPERM: the journal may not be used; -EBADMSG: malformed).
int kbvconf_journal_read(std::vector<kbvconf_jrec> *out);
int kbvconf_journal_clear();
