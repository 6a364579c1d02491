// Server-wide settings handed to the running I/O core as management commands (exec_mgtcmd, each with
// its record of brevan_mgt_records.h at its exact length), the replication tuning arithmetic, and the
// parameter lines of the configuration node (request 31, the text itself as the record).
//
// Every failure is traced at level 0 with the command's own text and answers the command's fixed
// value; nothing is retried. A null argument answers its value without sending anything.
#pragma once

#include "qlnxml.h"

// Management codes sent here.
enum : int {
    BREVAN_RESYNC_MIRROR = 12,
    BREVAN_SET_SNMP_LEVEL = 18,
    BREVAN_SET_PARAMETER = 31,  // a configuration-node request
    BREVAN_SYNC_REPLICATION = 34,
    BREVAN_XML_LOADED = 35,
    BREVAN_FAILOVER_ID_RANGE = 36,
    BREVAN_IS_FAILOVER = 37,
    BREVAN_RESCAN_REPLICA = 38,
    BREVAN_SET_SERVER_OPTIONS = 41,
    BREVAN_NEW_PRIMARY_UMAP = 61,
};

// The failover id ranges of the configuration (code 36): the block of 10000 ids holding
// nextVirtualDevId - 1 for the virtual devices (id type 0), then the same for nextClientId (id type 1),
// the second sent even when the first failed. action 0 adds, 1 removes; the second argument plays no
// part. 0; -36 when either command failed; -1 for a null configuration.
int modifyResourceIDRanges(const Tessel *tessel, int ignored, int action);
int addResourceIDRange(const Tessel *tessel, int ignored);
int removeResourceIDRange(const Tessel *tessel, int ignored);
// A new primary change map for the device (code 61) at the current time; action is the code of the
// replication step asking for it (BREVAN_SYNC_REPLICATION or BREVAN_RESCAN_REPLICA). The descriptor
// plays no part. Answers exec_mgtcmd's result.
int write_primary_umap(int fd, int vid, int action);
// Resynchronises the device's mirror (code 12): 0 or 0x80140402.
inline constexpr int RESGATE_RESYNC_FAILED = int(0x80140402u);
int _sync_mirror(int vid);
// The stored configuration has been loaded (code 35): 0 or -35.
int notifyXMLLoaded();
// The snapshot time-out and notification (code 41): 0 or -41.
int setSnapshotOptions(int timeout, int notify);
// Whether the server runs in a failover pair (code 37, any non-zero flag sent as 1): 0 or -37.
int _setIOFailoverConfig(int flag);
// The configuration's SNMP trap level (code 18): 0; -18; -1 for a null configuration.
int setSNMPTrapLevel(const Tessel *tessel);

// Replication tuning, in extended precision from the record's link speed (decimal megabits per
// second), latency (ms), usage (percent) and window unit (bytes): the bytes in flight are
// speed x 131072 x usage / 100 x latency / 1000 x 1.2; commands out = in flight x 2 / 65536 and window
// = in flight x 2 / windowUnit, each truncated and bounded to 1..64 and 1..32767. Speed 1000 (as a
// decimal integer) with latency 0 and usage 100 gives 4 and 600. A speed that does not read counts as
// 0; a windowUnit of 0 or below gives the window 1. A null record gives 0.
int get_rep_cmdsout(const ReplicationTuning *tuning);
int get_window_size(const ReplicationTuning *tuning);
// low when value < low, high when value > high, else value.
int set_boundry(int value, int low, int high);

// --- Parameter lines ----------------------------------------------------------------------------------

// The longest line sent: an inqdata line of two 11-character numbers and a 255-byte page.
inline constexpr size_t PARAMETER_LINE_MAX = 32 + 2 * 255;
// Sends one text line to the core (request 31, direction write, the text without its NUL as the
// record). 0, also when the core refuses the line (traced "ioctl errno = %d"); -1 for a null or empty
// text, one longer than PARAMETER_LINE_MAX, or a failed open. Descriptor convention of resgate.h.
int ioSetParameter(const char *text, int fd);
// "inqdata <vid> <page> <hex>", or "inqdata <vid> <page>" for a null or empty hex text; page -1 is the
// standard inquiry data. Traced at level 3; answers ioSetParameter's result, -1 for a hex text of more
// than 510 characters (nothing sent).
int ioSetInquiry(int vid, int page, const char *hex, int fd);
// "replication-cmdsout <get_rep_cmdsout>" and "window-size <get_window_size>". 0, -1 when the node
// cannot be opened; a null record sends nothing and answers 0.
int set_rep_cmdsout(const ReplicationTuning *tuning, int fd);
int set_window_size(const ReplicationTuning *tuning, int fd);
