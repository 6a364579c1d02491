// A tape node of the bridge: the Linux st driver's interface (read/write of blocks, MTIOCTOP, MTIOCGET,
// MTIOCPOS) built on the SCSI commands of a sequential-access device reached over one of the roads.
// Writes are not buffered: each write() is one WRITE command. The driver's defaults hold: one file mark
// at close after a write, early warning reported as ENOSPC on the write after it, MTEOM counting the
// file marks it passes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "sgb_road.h"

// Runs one command on the drive.
using sgb_st_exec = std::function<void(const sgb_command &, sgb_result *)>;

// What the driver keeps per device: it outlives one open.
struct sgb_st_state {
    int blksize = -1;  // 0 variable; -1 not yet read from the drive
    int density = 0;
    int fileno = -1, blkno = -1;  // -1 unknown
    bool fm = false;              // GMT_EOF: just past a file mark
    bool eod = false;             // GMT_EOD
    bool eot = false;             // GMT_EOT: early warning or end of medium met
    bool wrprot = false;
    bool online = false;
    bool locked = false;
    bool two_marks = false;  // the driver's two-marks option; off by default
    int resid = 0;
    int sense_key = 0;
    uint32_t max_block = 0xFFFFFF, min_block = 1;
    // Reads and writes still owed an answer by the driver's rules.
    bool writing = false;     // the last operation was a write (a mark is due at close)
    bool eod_read = false;    // a read met end of data and returned 0: the next one fails
    int ew = 0;               // 1: the next write fails ENOSPC; 2: the one after goes through
    int64_t drive_pos = -1;   // READ POSITION at the last close, to check the state against at open
};

class sgb_st {
  public:
    sgb_st(sgb_st_exec exec, sgb_st_state *state, bool rewinding)
        : exec_(std::move(exec)), s_(*state), rewinding_(rewinding) {}

    // 0 or -errno. flags as open(2) gives them (O_ACCMODE, O_NONBLOCK).
    int open(int flags);
    // The byte count or -errno.
    ssize_t read(void *buf, size_t n);
    ssize_t write(const void *buf, size_t n);
    // The work of the last close: the due file mark, the rewind of a rewinding node.
    void close();
    // MTIOCTOP, MTIOCGET, MTIOCPOS: 0 or -errno; -ENOTTY for a request that is no tape ioctl.
    int ioctl(unsigned long req, void *arg);

  private:
    struct outcome {
        uint8_t status = 0, host = 0, key = 0, asc = 0, ascq = 0;
        bool fm = false, eom = false, ili = false, info_valid = false;
        int32_t info = 0;
        uint32_t in_bytes = 0;
        bool good() const { return host == 0 && status == 0; }
        bool check() const { return host == 0 && status == 0x02; }
    };
    outcome run(const uint8_t *cdb, uint8_t len, const uint8_t *out = nullptr, uint32_t out_len = 0,
                uint8_t *in = nullptr, uint32_t in_len = 0, uint32_t timeout_ms = 0);
    int op(int code, int count);
    int space(int code, int count);
    int weof(int count, bool immediate);
    int eom();
    bool read_position(int64_t *block, bool *bop);
    bool mode_sense_block();
    int mode_select_block(int density, int blksize);
    int compression(bool on);
    void fill_status(void *arg);
    void clear_flags() { s_.fm = s_.eod = s_.eot = false; s_.eod_read = false; }

    sgb_st_exec exec_;
    sgb_st_state &s_;
    bool rewinding_;
    int accmode_ = 0;
};
