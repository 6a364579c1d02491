// The other process of the cross-process tests: a client that runs one scenario and prints what it
// saw as "key value" lines, or ("serve") a server with the test handlers until its input ends.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "corelink_testrec.h"
#include "tle_ioctl_req.h"

namespace {

// Bytes come out as lowercase digit pairs with no separators, so a test can compare a whole buffer
// as one string.
void hex(const char *key, const void *p, size_t n) {
    printf("%s ", key);
    for (size_t i = 0; i < n; i++) printf("%02x", static_cast<const uint8_t *>(p)[i]);
    printf("\n");
}

void result(int rc) {
    // errno is read before printf runs, and only for a negative result; a positive handler answer
    // such as 2 prints errno 0.
    printf("result %d\nerrno %d\n", rc, rc < 0 ? errno : 0);
}

void cb(CLT_TLE_REQUEST *) {}

// The buffers hold known patterns so the output shows which bytes changed: in holds 0 to 99 (sum
// 4950), out is filled with 0xEE, and io holds 2 * i.
int mixed(bool null_list, bool direct) {
    uint8_t in[100], out[64], io[32];
    for (int i = 0; i < 100; i++) in[i] = static_cast<uint8_t>(i);
    memset(out, 0xEE, sizeof out);
    for (int i = 0; i < 32; i++) io[i] = static_cast<uint8_t>(2 * i);
    CLT_ENTRY list[4];
    // iAllocated admits 3 entries, so the fourth is a guard that must still read 7:mine
    // afterwards.
    for (auto &e : list) e = {7, "mine"};
    int ctx = 0;
    CLT_MIXED r{};
    r.iInLen = 100;
    r.iOutLen = 64;
    r.iIoLen = 32;
    r.iAllocated = 3;
    r.pIn = in;
    r.pOut = out;
    r.pInOut = io;
    r.pList = null_list ? nullptr : list;
    r.pCtx = &ctx;
    TLE_IOCTL_REQ env{CLT_CMD_MIXED, 0, &r};
    // The direct form hands over the bare record; the other wraps the same record in an envelope
    // under code 100.
    result(direct ? exec_tlecmd(CLT_CMD_MIXED, &r, sizeof r) : exec_mgtcmd(100, &env, sizeof env));
    // The call must leave the caller's own addresses in place, except that a null pList has to
    // come back as a new array.
    bool ptrs = env.pCmd == &r && r.pIn == in && r.pOut == out && r.pInOut == io && r.pCtx == &ctx &&
                (null_list ? r.pList != nullptr : r.pList == list);
    printf("ptrs_ok %d\nin_sum %u\nseen_null %d\nout_done %d\nreturned %d\n", ptrs, r.uiInSum, r.iSeenNull,
           r.iOutDone, r.iReturned);
    hex("out", out, sizeof out);
    hex("inout", io, sizeof io);
    printf("list");
    for (int i = 0; i < (null_list ? 3 : 4); i++) printf(" %u:%s", r.pList[i].uiId, r.pList[i].sName);
    printf("\n");
    // The array supplied for a null pList belongs to the caller, who releases it with free.
    if (null_list) free(r.pList);
    return 0;
}

// The range 10 to 14 asks for 4 entries while the array has 6, so the last two keep 0xFFFFFFFF and
// print as -1.
int pair() {
    uint32_t list[6];
    for (auto &v : list) v = 0xFFFFFFFF;
    char file[] = "abc";
    CLT_PAIR r{10, 14, list, 3, 0, file};
    TLE_IOCTL_REQ env{CLT_CMD_PAIR, 0, &r};
    result(exec_mgtcmd(100, &env, sizeof env));
    printf("ptrs_ok %d\nspare_zero %d\nlist", r.pList == list && r.Buff == file, r.iSpareZero);
    for (uint32_t v : list) printf(" %d", static_cast<int32_t>(v));
    printf("\n");
    return 0;
}

// Data-in and data-out differ in where the sense pointer leads: into the record itself, or to a
// separate buffer.
int scsi(bool data_out, bool sg) {
    uint8_t data[512], sense[32];
    memset(data, 0xEE, sizeof data);
    memset(sense, 0xEE, sizeof sense);
    CLT_SCSI_REQ r{};
    r.CDB[0] = data_out ? 0x0A : 0x08;
    r.Req.VID = 1;
    r.Req.CDB = r.CDB;
    r.Req.CDBLen = 6;
    r.Req.uiUseSG = sg;
    r.Req.uiDataLen = sizeof data;
    r.Req.DataPtr = data;
    r.Req.isDataOut = data_out;
    r.Req.CallBackFn = cb;
    r.Req.uiSenseDataLen = 32;
    r.Req.pSenseData = data_out ? sense : r.SenseData;  // the console points it into the record
    r.Req.param = &r;
    result(exec_mgtcmd(CLT_CODE_SCSI, &r, sizeof r));
    bool ptrs = r.Req.CDB == r.CDB && r.Req.DataPtr == data && r.Req.CallBackFn == cb && r.Req.param == &r &&
                r.Req.pSenseData == (data_out ? sense : r.SenseData);
    // Counting stops at the first 0xEE. The 100 bytes of a data-in answer run from 0x08 to 0x6B,
    // so none of them can be mistaken for the filler.
    int moved = 0;
    while (moved < 512 && data[moved] != 0xEE) moved++;
    bool data_ok = true;
    for (int i = 0; i < moved; i++) data_ok = data_ok && data[i] == static_cast<uint8_t>(r.CDB[0] + i);
    printf("ptrs_ok %d\ndatalen %u\nmoved %d\ndata_ok %d\n", ptrs, r.Req.uiDataLen, moved, data_ok);
    hex("sense", data_out ? sense : r.SenseData, 32);
    return 0;
}

int serve() {
    // The printed line tells the parent that a code 3 request is inside the handler. The hook then
    // never returns, and the loop is there because pause returns after a handled signal.
    clt_block_hook = [] {
        printf("in callback\n");
        fflush(stdout);
        for (;;) pause();
    };
    if (init_mgtcmd(clt_zavivu, clt_tle) != 0) {
        printf("init failed %d\n", errno);
        return 1;
    }
    // Printed only once init_mgtcmd has succeeded, so a parent that reads it may start calling.
    printf("ready\n");
    fflush(stdout);
    char buf[64];
    // Input is discarded; end of file or a read error ends the wait and leads to the shutdown.
    while (read(0, buf, sizeof buf) > 0) {
    }
    shutdown_mgtcmd();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The tables go in before any scenario runs, since client calls and the server both depend on
    // them.
    clt_install_tables();
    // Line buffering has to be set before the first output; a pipe would otherwise be fully
    // buffered.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string s = argc > 1 ? argv[1] : "";
    if (s == "serve") return serve();
    if (s == "flat5") {
        uint8_t rec[16];
        for (int i = 0; i < 16; i++) rec[i] = static_cast<uint8_t>(i);
        result(exec_mgtcmd(5, rec, sizeof rec));
        hex("record", rec, sizeof rec);
        return 0;
    }
    if (s == "call" && argc > 2) {
        uint8_t rec[12] = {};
        result(exec_mgtcmd(atoi(argv[2]), rec, sizeof rec));
        return 0;
    }
    if (s == "mixed") return mixed(false, false);
    if (s == "mixed_null_list") return mixed(true, false);
    if (s == "mixed_direct") return mixed(false, true);
    if (s == "pair") return pair();
    if (s == "scsi_in") return scsi(false, false);
    if (s == "scsi_out") return scsi(true, false);
    if (s == "scsi_sg") return scsi(false, true);
    fprintf(stderr,
            "usage: corelink_peer serve|flat5|call "
            "CODE|mixed|mixed_null_list|mixed_direct|pair|scsi_in|scsi_out|scsi_sg\n");
    return 2;
}
