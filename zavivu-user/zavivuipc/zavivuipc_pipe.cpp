// The response FIFO: its reader thread "ipc", the record types, and the server's writers of records
// and management lines.
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "mgt_fifo.h"
#include "mgtpipe.h"
#include "zavivuipc_int.h"
#include "zv_thread.h"

namespace {

// Must not be smaller than ZAVIVUIPC_MAX_RECORD: read_records checks the length against that
// constant, not against this buffer size.
constexpr int kRecordBuf = 513;
// Type is read at offset 4 without a further check, so nothing shorter than 8 bytes may reach
// zvipc_exec_record.
constexpr int kMinRecord = 8;  // size and type: a flush

// Keeps management lines from different threads apart: zavivuipc__write_to_mgtpipe holds it for
// each write.
std::mutex pipe_mutex;

// The "ipc" thread's life, for init (wait until its FIFO is ready) and deinit (wait until it ended).
struct pipe_thread_state {
    // Guards running and ready; cv is signalled whenever the thread changes them.
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
    // Means that the start attempt is over, not that it worked; running tells which.
    bool ready = false;
    // Created by the first init and kept across deinit, so a later start uses the same descriptor.
    // -1 means not created yet.
    int stop_fd = -1;
};
pipe_thread_state g_pipe;

void pipe_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pipe_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tlog_vmsg(level, fmt, ap);
    va_end(ap);
}

// Writes whole bytes only: each step needs room for two digits and the NUL. Four bytes take 9
// characters, and a 16-byte buffer would hold at most 7 bytes.
void hex_prefix(const unsigned char *p, int n, char *out, size_t size) {
    out[0] = '\0';
    for (int i = 0; i < n && size_t(2 * i + 3) <= size; ++i) snprintf(out + 2 * i, 3, "%02x", p[i]);
}

// Sets both flags under one lock, so that init, once it sees ready, also sees the final value of
// running.
void set_ready(bool running) {
    std::lock_guard<std::mutex> g(g_pipe.m);
    g_pipe.ready = true;
    g_pipe.running = running;
    g_pipe.cv.notify_all();
}

// Reads records until told to stop. Returns when the FIFO cannot be read any more.
void read_records(mgt_fifo_reader *r, unsigned char *rec) {
    for (;;) {
        // size starts as 4 to collect the length word, then becomes the whole record's length,
        // which includes that word. Bytes 14 00 00 00 give 20, so 16 more are read. A length of
        // 0xFFFFFFFF turns into -1 and fails the minimum check.
        int got = 0, size = 4;
        while (got < size) {
            int c = mgt_fifo_reader_getchar(r);
            if (c < 0) {
                if (c != -ECANCELED) tlog_msg(0, "Failed to setup mgtcore pipe (%d)-- abort", c);
                return;
            }
            rec[got++] = uint8_t(c);
            if (got == 4) {
                size = int(load_le32(rec));
                // Bytes that cannot start a record: drop what is readable and look for a new start.
                if (size < kMinRecord || size > ZAVIVUIPC_MAX_RECORD) {
                    char hex[16];
                    hex_prefix(rec, 4, hex, sizeof hex);
                    tlog_msg(0, "Invalid/overflow command ignored: '%s'...", hex);
                    mgt_fifo_reader_discard(r);
                    got = 0;
                    size = 4;
                }
            }
        }
        tlog_msg(1, "Detected msg end at index=%d cmdsize=%d", size - 1, size);
        tlog_msg(3, "Rcv'd zavivuipc pipe cmd: size %d. calling exec_cmd", size);
        // Runs on this thread, one record at a time in order of arrival. rec is reused for the
        // next record, so its bytes are valid only during this call.
        zvipc_exec_record(rec, size);
    }
}

// Every way out before the read loop must call set_ready, since init_zavivuipc waits for it
// without a timeout.
void *start_mgmt_zavivuipc__pipe(void *) {
    init_tlog("ipc");
    tlog_msg(1, "Starting zavivu pipe");
    auto *rec = static_cast<unsigned char *>(malloc(kRecordBuf));
    if (rec == nullptr) {
        tlog_msg(0, "!!!Failed to alloc memory in pipe_thread");
        set_ready(false);
        return reinterpret_cast<void *>(-1L);
    }
    mgt_fifo_reader r;
    r.log = pipe_log;
    r.wake_fd = g_pipe.stop_fd;
    int rc = mgt_fifo_reader_open(&r, bv_path("/tmp/.zavivuipc").c_str());
    if (rc < 0) {
        tlog_msg(0, "Failed to setup mgtcore pipe (%d)-- abort", rc);
        free(rec);
        set_ready(false);
        return nullptr;
    }
    // Comes only after the FIFO is open, so init does not return with running set before the
    // reader exists.
    set_ready(true);
    read_records(&r, rec);
    mgt_fifo_reader_close(&r);
    free(rec);
    // Cleared last, once the reader is closed and the buffer freed, so deinit's wait covers the
    // cleanup too. It also happens when reading ends on an error, which lets a later init start a
    // new thread.
    std::lock_guard<std::mutex> g(g_pipe.m);
    g_pipe.running = false;
    g_pipe.cv.notify_all();
    return nullptr;
}

}  // namespace

// Dispatches one complete record on its type. A type 3 or 5 record of the wrong size breaks out to
// the common log line at the end; type 6 logs its own message.
void zvipc_exec_record(const unsigned char *rec, int size) {
    uint32_t type = load_le32(rec + 4);
    uint32_t reqnum = size >= 12 ? load_le32(rec + 8) : 0;
    switch (type) {
        case 3:
            if (size < 16) break;
            tlog_msg(1, "putresult: Received response for req %d type %d size=%d", reqnum, type, size);
            // 16 is the 12-byte header plus 4 trailing bytes. A 20-byte record from
            // zvipc_send_result3 therefore yields 4 result bytes, starting at offset 12.
            zvipc_putresult(reqnum, rec + 12, size - 16);
            return;
        case 4:
            zvipc_flush_requests();
            return;
        case 5:
            if (size != 20) break;
            zvipc_extend_request(reqnum, load_le32(rec + 12));
            return;
        case 6: {
            uint32_t result_size = load_le32(rec + 12);
            // Accepts only the fixed 100-byte form that zavivuipc__post_reply builds. The
            // comparison is unsigned, so a negative size counts as huge and is refused.
            if (size != 100 || result_size > uint32_t(ZAVIVUIPC_MAX_RESULT)) {
                tlog_msg(0, "USER: Bad header provided to zavivuipc__ioctl_putresult_ex");
                return;
            }
            tlog_msg(1, "putresultex: Received response for req %d type %d ressize=%d", reqnum, type,
                     result_size);
            zvipc_putresult(reqnum, rec + 16, int(result_size));
            return;
        }
        default:
            break;
    }
    tlog_msg(0, "Invalid command received: type %d. size %d", type, size);
}

bool zavivuipc_engine_running() {
    std::lock_guard<std::mutex> g(g_pipe.m);
    return g_pipe.running;
}

// Returns 0 on every path, even if the thread or its FIFO could not be started;
// zavivuipc_engine_running gives the real outcome. A call while the thread is running changes
// nothing.
int init_zavivuipc() {
    std::unique_lock<std::mutex> lk(g_pipe.m);
    if (g_pipe.running) return 0;
    if (g_pipe.stop_fd < 0) g_pipe.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Clears the value left by an earlier run, which would otherwise end the wait below at once.
    g_pipe.ready = false;
    lk.unlock();
    if (CREATE_THRD(start_mgmt_zavivuipc__pipe, nullptr) != 0) return 0;
    lk.lock();
    // Waits for ready rather than running, because a failed start never sets running.
    g_pipe.cv.wait(lk, [] { return g_pipe.ready; });
    return 0;
}

void deinit_zavivuipc() {
    alt_context_shutdown();
    {
        std::unique_lock<std::mutex> lk(g_pipe.m);
        if (g_pipe.running) {
            uint64_t one = 1;
            if (write(g_pipe.stop_fd, &one, sizeof one) != sizeof one)
                tlog_msg(0, "zavivuipc: cannot stop ipc");
            // The wait releases the mutex, which the thread needs in order to clear running.
            g_pipe.cv.wait(lk, [] { return !g_pipe.running; });
            uint64_t drain;
            // Empties the eventfd so that the next thread does not find an old stop signal. The
            // descriptor is non-blocking, so the read returns at once even if the counter is
            // already zero.
            if (read(g_pipe.stop_fd, &drain, sizeof drain) < 0) drain = 0;
        }
    }
    // Done after the ipc thread has ended, so it can no longer deliver results while the requests
    // are flushed.
    zvipc_flush_requests();
    zavivuipc_set_request_num(0);
}

int zavivuipc__write_to_mgtpipe(const char *text, int length) {
    tlog_msg(5, "Calling write_mgtpipe_cmd before lock in mgtcore for msglen=%d", length);
    int rc;
    {
        std::lock_guard<std::mutex> g(pipe_mutex);
        rc = write_mgtpipe_cmd(text, length);
    }
    tlog_msg(5, "Calling write_mgtpipe_cmd after unlock in mgtcore for msglen=%d", length);
    return rc;
}

// Returns -22 for a null record, -7 for a bad length, and 0 for an empty one without opening the
// FIFO. Otherwise the result is that of the single write.
int write_zavivuipc_d_pipe(const void *record, int length) {
    if (record == nullptr) {
        tlog_msg(0, "cmd is NULL");
        return -22;
    }
    if (length > ZAVIVUIPC_MAX_RECORD || length < 0) {
        tlog_msg(0, "Attempt to write %d mgtpipe message; max is %d", length, int(MGT_FIFO_MAX_WRITE));
        return -7;
    }
    if (length == 0) return 0;
    mgt_fifo_stage stage;
    int lock_err;
    int rc =
        mgt_fifo_write_once(bv_path("/tmp/.zavivuipc").c_str(), record, size_t(length), &stage, &lock_err);
    // A failed lock is only a warning; the returned result is still rc.
    if (lock_err != 0) tlog_msg(0, "Warning: failed to lock mgtpipe (%d)", lock_err);
    if (stage == MGT_FIFO_OPEN) tlog_msg(0, "Failed to open mgtpipe (%d)", rc);
    if (stage == MGT_FIFO_WRITE) tlog_msg(0, "Failed to write to mgtpipe (%d)", rc);
    return rc;
}

// Builds a type 6 record: 16 header bytes, then the reply, zero fill, and 0xFF in byte 99. That
// leaves 83 bytes for the reply before the last byte would be overwritten, so ZAVIVUIPC_MAX_RESULT
// must not exceed that. A null reply is accepted only with size 0.
int zavivuipc__post_reply(uint32_t reqnum, const void *reply, int reply_size) {
    if (reply_size < 0 || reply_size > ZAVIVUIPC_MAX_RESULT || (reply_size > 0 && reply == nullptr)) {
        tlog_msg(0, "zavivuipc__post_reply: bad reply size %d for req %u", reply_size, reqnum);
        return -22;
    }
    unsigned char rec[100] = {0};
    store_le32(rec, 100);
    store_le32(rec + 4, 6);
    store_le32(rec + 8, reqnum);
    store_le32(rec + 12, uint32_t(reply_size));
    if (reply_size > 0) memcpy(rec + 16, reply, size_t(reply_size));
    rec[99] = 0xFF;
    tlog_msg(0, "zavivuipc__post_reply:  req %d. size %d.", reqnum, reply_size);
    return write_zavivuipc_d_pipe(rec, sizeof rec);
}

// The result sits at offset 12 with no size word before it, unlike type 6. The reader works its
// length out from the record size, so the 20 bytes here must stay in step with the type 3 case of
// zvipc_exec_record.
int zvipc_send_result3(uint32_t reqnum, int32_t result) {
    unsigned char rec[20] = {0};
    store_le32(rec, 20);
    store_le32(rec + 4, 3);
    store_le32(rec + 8, reqnum);
    store_le32(rec + 12, uint32_t(result));
    rec[19] = 0xFF;
    return write_zavivuipc_d_pipe(rec, sizeof rec);
}

// Sends the status as a 4-byte little-endian reply in a type 6 record, so it takes the path of
// zavivuipc__post_reply, not that of zvipc_send_result3.
int zvipc_answer_status(uint32_t reqnum, int32_t status) {
    unsigned char word[4];
    store_le32(word, uint32_t(status));
    return zavivuipc__post_reply(reqnum, word, 4);
}
