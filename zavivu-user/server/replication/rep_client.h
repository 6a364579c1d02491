// The primary's side of replication: the parts of a run that need no connection. The replica's address
// (four decimal parts, nothing else) and the count of changed blocks since a time stamp, taken from a
// device's change maps.
#pragma once

#include <cstdint>

#include "umap_area.h"

// Parses "a.b.c.d": exactly four parts of one to three decimal digits, each below 256, three dots, no
// other character ("010.001.002.003" is 10.1.2.3). Writes the address in host order (a in the top
// byte); 0 or -22.
int rep_parse_address(const char *text, uint32_t *addr);

// Changed blocks of the area since (tv_sec, tv_usec): the primary high-resolution map's bits_set when
// its from-time is that stamp; else the secondary's plus the primary's when the secondary's is; else
// -22. A stamp of 0 or 0xFFFFFFFF seconds is refused. A null area answers -22. The caller holds the
// maps still (event thread).
int rep_area_bitcount(const brevan_umap_area *area, int vdev, int tv_sec, int tv_usec, int *count);

// The event of a run's outcome message: id 0 for none (1092, a stop). Rescans (mode 2) use their own
// ids and texts where there are any; mode 3 always reports 1056; an unknown message reports 1022.
// %1 is the device, %2 the status text.
struct rep_event {
    int id;
    char type;
    const char *text;
};
rep_event rep_failure_event(int msg_id, int mode);

// Chooses the run's outcome once: the first message stays, later ones are dropped. Caller holds the
// transport's critical section. 1 when this one was chosen.
int rep_choose_message(rep_copy *copy, int msg_id, int status, int remote_error);
// A rescan that failed right after marking a range ends as a replica (1039) or transport (1034)
// failure, replacing the message chosen before.
void rep_rescan_failed_after_marking(rep_copy *copy);

// Asks a running run to stop: when no message is chosen yet, message 1092 with status 1; the run ends
// after its outstanding steps. Any thread. Returns copy.
rep_copy *brevan_replication_stop(rep_copy *copy);

// The client's entries (vdev_umap.h, sub5_services.h): brevan_get_bitcount looks the device up and counts on
// the event thread. Called once at start-up, after umap_install_hooks.
void rep_client_install_hooks();
