// The two failover states the failover monitor records in a dynamic configuration: the primary side's
// (SM) in the copy of the partner's file it keeps, and its own side's (FM) in the local file.
//
// Each call reads <directory>/brevan.dat, sets the one state, and hands the file to the cache writer
// (cacheDynamicInfo), holding the file's lock (qxLockDXML(path, 15)) from the read to the write, since
// the file has other writers that take it and a change of theirs made in between would be lost. A
// caller must not hold that lock itself. Traced at level 0 "Update dynamic configuration <path>(SM|FM)
// failoverState <state>". 0 on success; -1 when the file does not read ("MGT_ERROR: cannot parse
// dynamic configuration <path>"), nothing written. Thread-safe (the lock also serialises threads).
#pragma once

int dupdate_fo_stateSM(int state, const char *directory);
int dupdate_fo_stateFM(int state, const char *directory);
