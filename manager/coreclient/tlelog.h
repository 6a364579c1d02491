// The emulation job log <home>/log/tle/tlejob.log: a plain sequence of 164-byte little-endian records
// without header, one per job, identified by (job id, repository VID), the first in file order.
//   0 mark 1          4 start time     8 end time (0 open)   12 job id        16 repository VID
//  20 type           24 status        28 MB moved            32 elapsed s     36 virtual barcode (12)
//  48 physical barcode (12)           60 tape VID            64 physical library
//  68 physical drive 72 virtual library                      76 virtual slot  80 physical slot
//  84 description (80)
// Times are 32-bit seconds since 1970. Records are never removed.
//
// Several writers: every add or complete holds an exclusive open-file-description lock on the log
// from its search to its write, and writes the record with one pwrite at its offset, synced; two
// processes adding at once both keep their records. The directory is made 0700, the file 0600.
#pragma once

#include <cstdint>
#include <sys/types.h>

inline constexpr size_t TLE_JOB_REC_SIZE = 164;
inline constexpr uint32_t TLE_JOB_REC_MARK = 1;

// One record, decoded.
struct TLEJobRec {
    uint32_t mark, start, end, job_id, rep_vid, type, status, mb, elapsed;
    char vbarcode[12], pbarcode[12];  // not terminated
    uint32_t tape_vid, plib_vid, pdrive_vid, vlib_vid, vslot, pslot;
    char desc[80];
};
void tleJobRecEncode(const TLEJobRec &r, uint8_t out[TLE_JOB_REC_SIZE]);
void tleJobRecDecode(const uint8_t in[TLE_JOB_REC_SIZE], TLEJobRec *r);

// The log, open and locked, positioned at a record.
struct TLEJobLog {
    int fd = -1;
    off_t pos = 0;
};

// Adds (or rewrites) the job's record from the emulation's job list (commands 51 and 52): 0 when the
// log could be opened, also when the emulation does not list the job (nothing written); -1 when not.
int tleLogAddJob(int job_id, int rep_vid);
// Stamps the job's end: end time now, status, MB moved, elapsed from its start. 0 when the log could
// be opened (a job without a record writes nothing and is traced); -1 when not.
int tleLogCompleteJob(int job_id, int rep_vid, int status, int mb);
// Deletes the log file.
void removeTLEJobLog();

// Internal steps, exposed for tests. seekJobRec opens, creating the directory and the file when
// missing, locks the log and positions it at the pair's record (*found 1, rec holding it) or at the
// end (*found 0, rec zeroed). 0, or -1 with nothing open. Release with tleJobLogClose.
int seekJobRec(int job_id, int rep_vid, uint8_t rec[TLE_JOB_REC_SIZE], TLEJobLog *log, int *found);
// Writes one record at the log's position, synced. 0 or -1.
int writeJobRec(TLEJobLog *log, const uint8_t rec[TLE_JOB_REC_SIZE]);
void tleJobLogClose(TLEJobLog *log);
