/*
 * Tests whether the local network works by running gping on known addresses, and offers a single
 * ping as well. CheckNetworkConnection has fm_gping_slots turn the monitor addresses and the
 * primary's client list into fixed-size texts, passes them as arguments and returns the child's
 * result unchanged, tracing any nonzero one. Client texts and CallPing's argument must pass
 * CheckIPAddr before they reach a command line.
 */
#include "fm_netcheck.h"

#include <cstdio>

#include "fm_child.h"
#include "fm_config.h"
#include "fm_globals.h"
#include "fm_trace.h"
#include "qlnxml.h"

namespace {

constexpr int kPathChars = 512;
constexpr int kSkippedShown = 64;  // characters of a refused client text in the trace

// A slot holds at most 19 characters; a longer text is cut there.
void put(char *slot, char letter, const char *address) {
    constexpr int room = FM_GPING_SLOT_CHARS - 1;
    if (letter)
        snprintf(slot, FM_GPING_SLOT_CHARS, "%c%.*s", letter, room - 1, address);
    else
        snprintf(slot, FM_GPING_SLOT_CHARS, "%.*s", room, address);
}

}  // namespace

void fm_gping_slots(char slots[FM_GPING_SLOTS][FM_GPING_SLOT_CHARS]) {
    for (int i = 0; i < FM_GPING_SLOTS; i++) put(slots[i], 'h', aryMIP[0]);
    int n = 0;
    for (int i = 0; i < mipCount && i < FM_MAX_IP && n < FM_GPING_SLOTS; i++) put(slots[n++], 'h', aryMIP[i]);
    for (int i = 0; i < mipCount && i < FM_MAX_IP && n < FM_GPING_SLOTS; i++) put(slots[n++], 'g', aryMIP[i]);
    // Three monitors already fill the slots (three h, three g), and then the client file is not
    // read.
    if (n >= FM_GPING_SLOTS) return;

    char path[kPathChars];
    char home[kPathChars];
    if (XML_BREVAN_HOME_DIR(home, sizeof home) == nullptr) return;
    int len = snprintf(path, sizeof path, "%s/etc/%s/brevan.conf", home, szPrimary);
    if (len < 0 || size_t(len) >= sizeof path) return;
    XMLRemoteClientIPList *list = XMLGetRemoteClientIPList(path);
    if (list == nullptr) return;
    for (int i = 0; i < list->count && n < FM_GPING_SLOTS; i++) {
        const char *a = list->addresses[i];
        if (a == nullptr || !CheckIPAddr(a, nullptr)) {
            myprinttrace("gping: skip client address %.*s\n", kSkippedShown, a ? a : "(null)");
            continue;
        }
        put(slots[n++], 0, a);
    }
    // put has copied the texts into the slots, so nothing points into the list any more.
    XMLFreeRemoteClientIPList(list);
}

int CheckNetworkConnection() {
    if (nonetworkcheck) {
        myprinttrace(" user set no network check %d , always retrn slefconnection ok", nonetworkcheck);
        return 0;
    }
    char s[FM_GPING_SLOTS][FM_GPING_SLOT_CHARS];
    fm_gping_slots(s);
    char path[kPathChars];
    if (XML_BREVAN_SUBDIR_FILE("bin", "gping", path, sizeof path) == nullptr) return -1;
    const char *argv[] = {"gping", s[0], s[1], s[2], s[3], s[4], s[5], nullptr};
    myprinttrace("> %s %s %s %s %s %s %s\n", path, s[0], s[1], s[2], s[3], s[4], s[5]);
    int rc = fm_run_program(path, argv);
    fm_dtrace("gping %s %s %s %s %s %s (result %d) (status %d)\n", s[0], s[1], s[2], s[3], s[4], s[5], rc,
              rc);
    if (rc == FM_CHILD_SIGNALLED)
        myprinttrace("gping %s %s %s %s %s %s (Do not exited normally) \n", s[0], s[1], s[2], s[3], s[4],
                     s[5]);
    else if (rc != 0)
        myprinttrace("gping %s %s %s %s %s %s (exit with %d) \n", s[0], s[1], s[2], s[3], s[4], s[5], rc);
    return rc;
}

int CallPing(const char *address) {
    if (address == nullptr || !CheckIPAddr(address, nullptr)) return -1;
    const char *argv[] = {"ping", "-c1", "-i1", "-w1", address, nullptr};
    return fm_run_program("/bin/ping", argv);
}
