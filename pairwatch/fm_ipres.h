// The partner's virtual (service) addresses and the failover states of both servers. While the
// secondary holds the primary's addresses the marker <home>/etc/brevan.fo exists (empty); the states are
// the secondary's own in the local configuration folder (0 normal, 1 holds the partner's role) and the
// primary's in <home>/etc/<primary> (0 normal, 2 taken over). Addresses are taken and released through
// <home>/bin/IPaddr ADDR start|stop|status, whose exit code 0 alone means success.
#pragma once

inline constexpr char FM_MARKER_FILE[] = "brevan.fo";
inline constexpr int FM_FO_STATE_NORMAL = 0;
inline constexpr int FM_FO_STATE_HOLDS_PARTNER = 1;  // the secondary's state while it holds the role
inline constexpr int FM_FO_STATE_TAKEN_OVER = 2;     // the primary's state while taken over

// Takes (start non-zero) or releases the first count addresses of aryIP, each with up to retries + 1
// IPaddr runs and a 1-second pause (clock seam) after each failed one; a run ended by a signal or one
// that could not be started is a failed run. Taking creates the marker and, with updateStates, records
// the states 1 and 2; releasing removes the marker. Marker errors (13306, 13305) do not stop the
// addresses; an address that failed every run records 13316 or 13317. Answers the number of failed
// addresses.
int ManageIPResources(int start, int count, int updateStates, int retries);

// IPaddr ADDR status over aryIP in order: 0 at the first exit code 0, -1 at the first other answer or
// when there is no address (traced when printErrors).
int CheckIPResources(int printErrors);

// The secondary's state in the local configuration folder (nothing when it has none) and the
// primary's in <home>/etc/<primary>, through the management library's failover-state writers.
void setSecondaryFOState(int state);
void setPrimaryFOState(int state);
