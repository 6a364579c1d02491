// The recording core: test equipment that stands where tapecore stands for the command IPC
// (corelink.h), so that a management client's exact transcript can be asserted on. It serves only the
// socket under its own system root and refuses to start when BVROOT is unset (or "/"), so it can never
// stand in for a real server.
//
// Every command is journaled and answered by rules, else by the model registered for its code, else
// with 0 and the record as it came. The emulation model (fake_emulation.h) is code 100's. Rules, one a line ('#' comments and blank lines ignored):
//   code <N>: <action>...     a management command of code N (exec_mgtcmd)
//   tle <N>: <action>...      an emulation command N, sent by exec_tlecmd or inside code 100's envelope
//                             (whose own "code 100" rule it then overrides)
//   action: <result>          the result word, decimal (default 0); a negative one reaches the client as
//                             its result and errno
//           bytes <hex> [at <offset>]   written into the record (for a tle rule, the command's own
//                             record), cut to its length
//           delay <ms>        waits that long on the clock seam before answering
//           status <n>, list <off> <hex>,...   the record's last word, a list (fake_rules.h)
// The rules of $BVROOT/var/lib/fake-core/rules (read afresh for every command) come first, then those
// given to fake_core_rule, each in order; the first rule of the command's code applies. A malformed
// line is traced with its file and line and ignored; a rules file another user owns or that group or
// others may write is ignored.
//
// Journal $BVROOT/var/lib/fake-core/journal (folder 0700, file 0600; format of bv_journal.h), one
// record per command:
//   KJ1 time pid <cmd|tle> <code> <len> <result> <fifo> <sent> <answered> <sub> <sub sent> <sub answered>
// cmd: exec_mgtcmd, tle: exec_tlecmd. pid is the core's; fifo the base name of the sender's status FIFO
// ("-" without one). sent and answered are the record's bytes as it came and as it went back ("-" for
// no record), pointer fields written as zeros. For code 100, sub is the envelope's emulation command and
// the sub fields that command's record; else all three are "-". The replication secret of codes 26, 34
// and 38 (`szShareSecret`) is withheld.
//
// All calls are thread-safe; commands are served concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corelink.h"

// Starts serving: 0, or -errno (-EPERM without a private system root; init_mgtcmd's errors).
int fake_core_start();
// Stops serving (waits for commands being answered) and forgets fake_core_rule's rules.
void fake_core_stop();

// A model for a management code, run when no rule applies; its result is the answer. -1 when the code
// has another model.
typedef int (*fake_core_model)(ioctllib_msg *msg);
int fake_core_register(int code, fake_core_model fn);

// Adds a rule line after those of the rules file, until fake_core_stop. 0, or -EINVAL for a malformed
// line.
int fake_core_rule(const std::string &line);

// The state folder, $BVROOT/var/lib/fake-core.
std::string fake_core_dir();

// One journal record, read back.
struct fake_core_jrec {
    int64_t time_us = 0;
    int pid = 0;
    std::string kind;  // "cmd" or "tle"
    int code = 0;
    int len = 0;
    int result = 0;
    std::string fifo;            // "" without one
    std::string sent, answered;  // the fields as journaled
    std::vector<uint8_t> sent_bytes, answered_bytes;
    int sub = -1;  // code 100: the emulation command
    std::string sub_sent, sub_answered;
    std::vector<uint8_t> sub_sent_bytes, sub_answered_bytes;
    size_t withheld = 0;  // bytes withheld from sent
};
// Every record in order. 0 or -errno (-EPERM: the journal may not be used; -EBADMSG: malformed).
int fake_core_journal_read(std::vector<fake_core_jrec> *out);
int fake_core_journal_clear();
