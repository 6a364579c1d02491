// The console's throughput items (26, 50) and its object-store items (43 to 46, 48, 49 and CloseObj),
// whose results are only traced.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tapedesk_items.h"
#include "tle_ioctl_req.h"

namespace {

// The items here prompt the operator for values, fill a zeroed command record on the stack and
// hand it to td_exec. The throughput items send their record directly and print the figures that
// come back in it, while the object-store items go through send_obj, which wraps the record in an
// envelope. A prompt that returns false ends the item at once, before anything is sent, except for
// the output path in ReadObj, which is asked after the read has succeeded. The items share nothing
// with each other but the TAPEDESK passed in.
constexpr int kUs = 1000000, kMs = 1000;
constexpr int kMbPerGb = 1000;  // the loop test's alternative size
constexpr int kPathRoom = 4096;
constexpr int kAnswerRoom = 256;

// The four result lines of a finished test.
void perf_results(TAPEDESK *td, const IOCTL_PERF &p) {
    uint64_t bytes = p.ullTotalBytes;
    // Despite its name, the field is used as a count of microseconds: 5,000,000 prints as 5 Sec or
    // 5000 MilliSec.
    uint32_t us = p.ulTimeSec;
    td_line(td, "Performance Test completed successfull");
    td_print(td, "Transfered     : %ld MB\n", long(bytes / TD_MB));
    td_print(td, "Time           : %ld Sec OR %ld MilliSec\n", long(us / kUs), long(us / kMs));
    // Bytes per microsecond equal decimal megabytes per second, so no scaling is needed:
    // 1,000,000,000 bytes in 5,000,000 us give 200. The division drops the fraction, and a zero
    // time prints 0 instead of dividing by zero.
    td_print(td, "Throughput     : %ld MB/Sec\n", us == 0 ? 0L : long(bytes / us));
}

// Each send starts with the results cleared, so the record is what the item set and nothing else.
int send_perf(TAPEDESK *td, IOCTL_PERF *p) {
    p->ullTotalBytes = 0;
    p->ulTimeSec = 0;
    return td_exec(td, TLE_IOCTL_PERF, p, int(sizeof *p));
}

// Object-store commands travel as code 100 with an envelope of the item's own: the raw result.
int send_obj(TAPEDESK *td, int sub, void *record) {
    // The envelope holds only a pointer to the caller's record, so that record must stay alive
    // until td_exec returns. CreateNewObj relies on this sharing to read the new handle out of its
    // own record.
    TLE_IOCTL_REQ req{};
    req.iCmd = sub;
    req.pCmd = record;
    return td_exec(td, TLE_IOCTL_MGMT_CMD, &req, int(sizeof req));
}

// An object name of at most 15 characters into a handle.
bool ask_object(TAPEDESK *td, S_OBJ_HANDLER *h) {
    // The memcpy below copies the whole array, not just the typed characters, so it starts zeroed
    // to keep stray stack bytes out of the handle.
    char name[TLE_OBJ_NAME_LEN] = {};
    if (!td_ask_word(td, "Object Name(0-15 characters) : ", name, sizeof name)) return false;
    memcpy(h->sobjID, name, sizeof name);
    return td_ask_u32(td, "Repository ID : ", &h->RepID);
}

// The length is bounded by the array, so a name that fills it without a terminating zero is still
// read within its limits.
std::string object_name(const S_OBJ_HANDLER &h) {
    return std::string(h.sobjID, strnlen(h.sobjID, sizeof h.sobjID));
}

}  // namespace

void PerformanceTest(TAPEDESK *td) {
    IOCTL_PERF p{};
    int vid, unit;
    if (!td_ask_int(td, "VID of loaded drive: ", &vid)) return;
    td_line(td, "Enter to Write in MB/KB 1/0?");
    if (!td_get_int(td, &unit)) return;
    // Any number other than 1 selects KB. The size field that is not asked for stays zero from the
    // initialisation of the record.
    if (unit == 1) {
        if (!td_ask_int(td, "MB to test: ", &p.iMBToTest)) return;
    } else if (!td_ask_int(td, "KB to test: ", &p.iKBToTest)) {
        return;
    }
    p.VID = uint32_t(vid);
    p.iDisp_Direct = 1;
    td_print(td, "Sending Write Performance test to dev %d\n", vid);
    // The second send runs only if the first one fails, so a test gets one retry. Because
    // send_perf clears the results each time, the figures printed below belong to the send that
    // succeeded.
    if (send_perf(td, &p) != 0 && send_perf(td, &p) != 0) {
        td_line(td, "Performance Test failed");
        return;
    }
    perf_results(td, p);
}

// Repeats the test, counting iCount down in the record itself, so each round sends the number of
// rounds left. A count of 0 or 1 gives a single round. With 500 MB, 2 GB and a count of 3, the
// rounds use 500, 2000 and 500 MB.
void PerformanceTestLoop(TAPEDESK *td) {
    IOCTL_PERF p{};
    int vid;
    if (!td_ask_int(td, "VID of loaded drive: ", &vid) || !td_ask_int(td, "MB to test: ", &p.iMBToTest) ||
        !td_ask_int(td, "Gb to test: ENTER 0 if not required ", &p.iGBToTest) ||
        !td_ask_int(td, "No of times to loop: ENTER 0 if not required ", &p.iCount))
        return;
    p.VID = uint32_t(vid);
    p.iDisp_Direct = 1;
    const int typedMb = p.iMBToTest;
    // The product is formed in 64 bits so that a large GB figure can't overflow. If the result
    // doesn't fit the int field, alternation is off and each round uses the typed MB.
    const int64_t altMb = int64_t(p.iGBToTest) * kMbPerGb;
    const bool alternate = p.iGBToTest != 0 && altMb <= INT_MAX && altMb >= INT_MIN;
    td_print(td, "Sending Write Performance test to dev %d\n", vid);
    // The flag is set outside the loop and never reset, so the one resend is shared by all rounds:
    // a second failure ends the item, even in a later round.
    bool resent = false, useAlt = false;
    for (;;) {
        p.iMBToTest = useAlt ? int(altMb) : typedMb;
        while (send_perf(td, &p) != 0) {
            if (resent) {
                td_line(td, "Performance Test failed");
                return;
            }
            resent = true;
        }
        perf_results(td, p);
        // The stop conditions are checked only between rounds, after the results are printed. The
        // signalled pointer may be null, so it is tested before it is read.
        if (p.iCount <= 1 || td->ended || (td->signalled && *td->signalled)) return;
        --p.iCount;
        if (alternate) useAlt = !useAlt;
    }
}

void InitializeObjMgmt(TAPEDESK *td) {
    td_trace("Enter function InitializeObjMgmt inside tapedesk\n");
    S_INIT_OBJ_MGMT r{};
    if (!td_ask_u32(td, "Repository ID : ", &r.RepID)) return;
    for (;;) {
        char yn[kAnswerRoom];
        if (!td_ask_word(td, "Create New Object Mgmt? y/n: ", yn, sizeof yn)) return;
        // Only an exact lower-case y or n is accepted; an answer such as "yes" brings the question
        // back.
        if (strcmp(yn, "y") == 0 || strcmp(yn, "n") == 0) {
            r.ucCreateNew = yn[0] == 'y' ? 1 : 0;
            break;
        }
    }
    td_trace("user entered: RepID %d, ucCreateNew %d\n", int(r.RepID), int(r.ucCreateNew));
    int rc = send_obj(td, TLE_INIT_OBJ_MGMT, &r);
    if (rc == 0)
        td_trace("Initialize object manager success, ret= %d", rc);
    else
        td_trace("Initialize object manager failed, ret = %d\n", rc);
}

void CleanUpObjMgmt(TAPEDESK *td) {
    td_trace("Enter function CleanUpObjMgmt\n");
    S_CLEANUP_OBJ_MGMT r{};
    if (!td_ask_u32(td, "Repository ID : ", &r.RepID)) return;
    td_trace("user entered: RepID %d\n", int(r.RepID));
    int rc = send_obj(td, TLE_CLEANUP_OBJ_MGMT, &r);
    if (rc == 0)
        td_trace("Cleanup object manager success, ret %d", rc);
    else
        td_trace("Cleanup object manager failed, ret = %d\n", rc);
}

void CreateNewObj(TAPEDESK *td) {
    td_trace("Enter funtion CreateNewObj");
    S_CREATE_OBJ r{};
    char name[TLE_OBJ_NAME_LEN] = {};
    if (!td_ask_word(td, "Object Name(0-15 characters) : ", name, sizeof name) ||
        !td_ask_u32(td, "No of blocks : ", &r.sizeBLock) || !td_ask_u32(td, "Repository ID : ", &r.RepID))
        return;
    memcpy(r.name, name, sizeof name);
    td_trace("user  input Object Name :%s, No of blocks :%d,Repository ID :%d\n", name, int(r.sizeBLock),
             int(r.RepID));
    int rc = send_obj(td, TLE_CREATE_OBJ, &r);
    if (rc != 0) {
        td_trace("Create new object failed, ret = %d\n", rc);
        return;
    }
    td_trace("Create new object success, ret = %d\n", rc);
    // The handle is read from the same record that was sent, and only after success, since on
    // failure it may still hold its initial zeros.
    td_trace("New handle is: [%d, %s]", int(r.Handle.RepID), object_name(r.Handle).c_str());
}

void DeleteObj(TAPEDESK *td) {
    td_trace("Enter function DeleteObj\n");
    S_DELETE_OBJ r{};
    if (!ask_object(td, &r.Handle)) return;
    int rc = send_obj(td, TLE_DELETE_OBJ, &r);
    if (rc == 0)
        td_trace("Delete object success, ret = %d\n", rc);
    else
        td_trace("Delete object failed, ret = %d\n", rc);
}

void CloseObj(TAPEDESK *td) {
    S_CLOSE_OBJ r{};
    if (!ask_object(td, &r.Handle)) return;
    int rc = send_obj(td, TLE_CLOSE_OBJ, &r);
    if (rc == 0)
        td_trace("CloseObj object success, ret = %d\n", rc);
    else
        td_trace("Close object failed, ret = %d\n", rc);
}

void ReadObj(TAPEDESK *td) {
    td_trace("Enter function ReadObj\n");
    S_READ_OBJ r{};
    if (!ask_object(td, &r.Handle) || !td_ask_u32(td, "Object offset block : ", &r.uiBlockOffset) ||
        !td_ask_u32(td, "no of blocks to read :", &r.uiSizeInBlocks))
        return;
    td_trace("user input: object handle [%d, %s], offset %d, no of blocks %d", int(r.Handle.RepID),
             object_name(r.Handle).c_str(), int(r.uiBlockOffset), int(r.uiSizeInBlocks));
    // The cast comes before the multiplication so that the byte count is worked out in size_t and
    // not in the 32 bits of the block count.
    size_t size = size_t(r.uiSizeInBlocks) * TD_OBJ_BLOCK;
    // At least one byte is requested because calloc may return null for size zero, which would
    // look like lack of memory. The pointer frees the buffer on each return path, and r.buf only
    // borrows it.
    std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t *>(calloc(size ? size : 1, 1)), free);
    if (!buf) {
        td_trace("malloc space for ReadObj.buf failed\n");
        return;
    }
    r.buf = buf.get();
    int rc = send_obj(td, TLE_READ_OBJ, &r);
    if (rc != 0) {
        td_trace("Read object failed, ret = %d\n", rc);
        return;
    }
    td_trace("Read object success, ret = %d\n", rc);
    char path[kPathRoom];
    if (!td_ask_word(td, "output file : ", path, sizeof path)) return;
    // The file must exist: it is written over from its start and never created or emptied.
    FILE *f = fopen(path, "r+");
    // The buffer is written as one item of size bytes, so the result is 1 for a complete write and
    // 0 for a partial one or a file that didn't open.
    size_t items = f ? fwrite(buf.get(), size, 1, f) : 0;
    // Buffered data may reach the file only at the close, so a failed close turns an apparently
    // complete write into a failure.
    if (f && fclose(f) != 0) items = 0;
    if (items == 1)
        td_trace("write %d bytes into file /tmp/debug.txt\n", int(items));
    else
        td_trace("write to file /tmp/debug.txt failed\n");
}

// Unlike ReadObj, this asks for the path and loads the file before it sends the command, so an
// unreadable or too short file leaves the object store untouched.
void WriteObj(TAPEDESK *td) {
    td_trace("Enter function WriteObj\n");
    S_WRITE_OBJ r{};
    if (!ask_object(td, &r.Handle) || !td_ask_u32(td, "Object offset block : ", &r.uiBlockOffset) ||
        !td_ask_u32(td, "no of blocks to write : ", &r.uiSizeInBlocks))
        return;
    td_trace("user input handler [%d, %s], offset %d, no of blocks: %d", int(r.Handle.RepID),
             object_name(r.Handle).c_str(), int(r.uiBlockOffset), int(r.uiSizeInBlocks));
    size_t size = size_t(r.uiSizeInBlocks) * TD_OBJ_BLOCK;
    std::unique_ptr<uint8_t, decltype(&free)> buf(static_cast<uint8_t *>(calloc(size ? size : 1, 1)), free);
    if (!buf) {
        td_trace("malloc space for WriteObj.buf failed\n");
        return;
    }
    char path[kPathRoom];
    if (!td_ask_word(td, "input file : ", path, sizeof path)) return;
    // The "r+" mode needs a file that already exists and may also be written, although it is only
    // read here.
    FILE *f = fopen(path, "r+");
    if (!f) {
        td_trace("opened file %s failed", path);
        return;
    }
    size_t items = fread(buf.get(), size, 1, f);
    fclose(f);
    // The read is a single item, so a file shorter than the requested blocks fails, while extra
    // bytes in a longer one are ignored. For zero blocks fread returns 0, and the size test lets
    // that case through to the send.
    if (size > 0 && items != 1) {
        td_trace("read file %s failed", path);
        return;
    }
    td_trace("read %d item of %d bytes from file\n", int(items), int(size));
    r.buf = buf.get();
    int rc = send_obj(td, TLE_WRITE_OBJ, &r);
    if (rc == 0)
        td_trace("Write object success, ret = %d\n", rc);
    else
        td_trace("Write object failed, ret = %d\n", rc);
}
