// Fibre Channel port names and persistent bindings from the QLogic drivers' text files: the first of
// /proc/scsi/qla2x00, /proc/scsi/qla2300 and /proc/scsi/qla2200 that opens (below the system root) is
// the driver folder, and <folder>/<host number> the adapter's file. Lines are read in pieces of at most
// 255 characters. Re-entrant; every call opens and closes its own file.
#pragma once

// One persistent binding (zero-filled, owned by the caller of get_target_binding).
struct TargetBinding {
    int driverId;   // instance number of the driver that wrote the line
    int targetId;   // target id the port is bound to
    char wwpn[20];  // remote port name: up to 16 characters, the rest zero
};

// The adapter's own port name from its first "-adapter-port" line into wwpn (17 bytes: 16 characters
// after the line's first '=', fewer when the line ends sooner, and a NUL) and that line's driver
// instance number as the answer. -1 when no QLogic folder exists, the host's file does not open, or it
// has no port line; a port line without '=' gives no name (wwpn untouched) and -1.
int get_adapter_wwpn(int hostNumber, char *wwpn);

// The bindings of every "-target-" line, in file order, stored from bindings[0] on, at most capacity
// of them (the rest traced, not stored): the number stored; 0 when no QLogic folder exists; -1 when the
// file does not open or a record cannot be had (those stored stay the caller's). A line without a driver
// instance number or without '=' is skipped.
int get_target_binding(int hostNumber, TargetBinding **bindings, int capacity);

// The decimal number that starts at the first digit from the line's second character on, within
// length characters; -1 when there is none.
int get_driver_id(const char *line, int length);
