// Disks on LUNs of an iSCSI array (libiscsi). Each path of such a disk is its own session (its own
// I_T nexus, so the array's reservations tell the paths apart), logged in at the path's first command
// and again, after a lost connection, with a back-off: while a session is down its commands get the
// host status of a path that is down, so the I/O core's path failover works across portals. A command
// goes to the LUN as it stands and its status, sense and residual come back unchanged.
//
// A session serves one command at a time; sessions of different paths run in parallel. The CHAP secret
// is read from its file at each log-in and kept nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "san.h"

// What the LUN says of itself at load.
struct san_iscsi_ident {
    std::string vendor, product, revision, serial;
    std::vector<san_designator> designators;
    uint32_t blksize = 0;
    uint64_t blocks = 0;
};

// Checks a CHAP secret file (resolved path): a regular file of mode 0600 owned by root or by this
// process's user. -1 with err.
int san_iscsi_secret_check(const std::string &path, std::string *err);

// Logs in to the unit's LUN (its own portal), reads its identity and capacity and logs out. -1 with err.
int san_iscsi_probe(const san_unit &u, san_iscsi_ident *out, std::string *err);

struct san_iscsi_session;
// A session of one path of an iSCSI disk; nothing is sent before its first command.
san_iscsi_session *san_iscsi_session_new(const san_unit &u, int unit, int path);
void san_iscsi_session_free(san_iscsi_session *s);
// Runs one command on the LUN; out_len is the data-out length the CDB moves (data-out only).
void san_iscsi_exec(san_iscsi_session *s, const uint8_t *cdb, uint32_t cdblen, const san_io &io, size_t out_len,
                    san_status *st);
// The session's last log-in or connection error ("" when none).
std::string san_iscsi_last_error(san_iscsi_session *s);
