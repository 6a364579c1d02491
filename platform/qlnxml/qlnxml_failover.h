// The configuration files of a takeover and a failback, merged from two stored configurations.
//
// mergeFailoverTemplateEx(new, first, second, variant) reads both files and writes to `new` a deep copy
// of the second file's configuration (its name, options, virtual devices, tapes, clients, iSCSI
// targets, failover-primary record: everything logical) in which
//   - every physical device is the first file's device with the same GUID (compared without regard to
//     case), so its paths and addresses are those of the first file's server; a device the first file
//     lacks stays as the second file has it;
//   - variant 0 takes the physical adapters from the first file, variant 1 keeps the second file's;
//   - the failover-secondary section and the quorum-disk entries are the second file's.
// mergeFailbackTemplate(new, secondary's file, primary's file) is variant 0 of the same.
//
// What the monitor makes of them: brevan.conf.FCconf (secondary, primary's copy, 0) is the primary's
// configuration on the secondary's disks and ports, which a takeover loads; brevan.conf.tmp (the same
// with 1) keeps the primary's own adapters, which the standby-port check reads; brevan.conf.mrg (the
// failback template) is what the secondary holds, which a failback removes; brevan.conf.rcv and .stg
// (the primary's original, the working copy, 0) put the working copy back on the primary's disks and
// ports.
//
// The result is checked with the reader's rules and written atomically: 0, or -1 when either file does
// not read, the variant is neither 0 nor 1, memory is short or the write fails, and then `new` is as it
// was (absent when it was). Re-entrant.
#pragma once

int mergeFailoverTemplateEx(const char *newPath, const char *first, const char *second, int variant);
int mergeFailbackTemplate(const char *newPath, const char *secondary, const char *primary);
