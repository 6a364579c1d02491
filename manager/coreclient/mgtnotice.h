// Notices to the management daemon: one text line each on the management FIFO (write_mgtpipe_cmd of
// mgtpipe.h), best effort. Every call answers 0, whatever the writer did; a text that does not fit
// the FIFO's 511 characters is not sent at all. Thread-safe (the writer locks the FIFO).
#pragma once

// "deletetape <vid>"
int notifyInvalidTape(int tape_vid);
// "invalidateStillpoint <vid> <time stamp>"
int notifyInvalidStillpoint(int vid, long stamp);
// "invalidateStillglass <vid> <time stamp>"
int notifyInvalidStillglass(int vid, long stamp);
// "removePrimary <configuration file> <number>" and "addPrimary ..."; the number is the caller's.
int notifyRemovePrimary(const char *conf_file, int number);
int notifyAddPrimary(const char *conf_file, int number);
