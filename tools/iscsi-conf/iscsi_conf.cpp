// Sends the iSCSI target-module commands on /dev/bvdev/kbvconf, for the demo and tests.
//   iscsi-conf target NAME CLIENT                       151
//   iscsi-conf initiator CLIENT TYPE NAME|- USERS|-     152 (TYPE 1 mobile, 2 stationary, 3 public)
//   iscsi-conf assign-dev TARGET VID LUN ATTR           153
//   iscsi-conf unassign-dev TARGET VID                  154
//   iscsi-conf allow INITIATOR|- TARGET TYPE            155
//   iscsi-conf deny INITIATOR|- TARGET TYPE             156
//   iscsi-conf remove-initiator INITIATOR|- TYPE        157
//   iscsi-conf remove-target TARGET                     158
//   iscsi-conf portal ADDRESS PORT                      the stand-in's listening setting
//   iscsi-conf limits SESSIONS CONNECTIONS LOGIN_S      the target's limits (64 128 15 unless set)
//   iscsi-conf secret USER                              a mobile user's CHAP secret, read from stdin
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "kbv_iscsi.h"
#include "kbv_node.h"
#include "tool_help.h"

namespace {

// Turns one verb and its words into a configuration request for the iSCSI target module. Most
// verbs fill a zeroed record at fixed offsets and hand it to send, which passes it to the
// configuration node by ioctl; portal, limits and secret call a library function instead. main
// tests the verb together with its word count, so a command that matches no branch falls through
// to the error messages at the end.
const char kUsage[] =
    "usage: iscsi-conf target NAME CLIENT | initiator CLIENT TYPE NAME|- USERS|- |\n"
    "                  assign-dev TARGET VID LUN ATTR | unassign-dev TARGET VID |\n"
    "                  allow INITIATOR|- TARGET TYPE | deny INITIATOR|- TARGET TYPE |\n"
    "                  remove-initiator INITIATOR|- TYPE | remove-target TARGET |\n"
    "                  portal ADDRESS PORT | limits SESSIONS CONNECTIONS LOGIN_S |\n"
    "                  secret USER (secret on stdin)\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

// A request record of fixed size that starts as zeros, so what a verb does not fill goes out as
// zero. The caller picks the offsets, and neither method checks them against the size.
struct rec {
    std::vector<uint8_t> b;
    explicit rec(size_t n) : b(n, 0) {}
    void text(size_t at, const std::string &s) {
        // "-" leaves the field at zero, which reads as an empty name. Copying at most
        // KISCSI_NAME_LEN - 1 bytes leaves the last byte of the field as its NUL, and longer text
        // is cut there.
        if (s != "-") memcpy(b.data() + at, s.data(), std::min<size_t>(s.size(), KISCSI_NAME_LEN - 1));
    }
    // Base 0 takes decimal, 0x and leading-0 octal, so "010" is stored as the bytes 08 00 00 00.
    void word(size_t at, const char *s) { store_le32(b.data() + at, uint32_t(strtol(s, nullptr, 0))); }
};

int send(unsigned nr, rec &r) {
    int fd = bv_open("/dev/bvdev/kbvconf", O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "iscsi-conf: /dev/bvdev/kbvconf: %s\n", strerror(errno));
        return 1;
    }
    // The record's length is part of the request number, so the size given to rec has to be the
    // one that the command expects.
    int rc = bv_ioctl(fd, kiscsi_request(nr, unsigned(r.b.size())), r.b.data());
    // Saved before bv_close, which may change errno, so that the message names the reason of the
    // ioctl.
    int err = errno;
    bv_close(fd);
    if (rc < 0) {
        fprintf(stderr, "iscsi-conf: command %u: %s\n", nr, strerror(err));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "iscsi-conf", kUsage); rc >= 0) return rc;
    kiscsi_conf_register();
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    int n = argc - 2;
    char **a = argv + 2;
    if (cmd == "target" && n == 2) {
        // Names are laid out 224 bytes apart and words take 4: one name and one word make 224 + 4
        // = 228.
        rec r(228);
        r.text(0, a[0]);
        r.word(224, a[1]);
        return send(ISCSI_SET_TARGET, r);
    }
    if (cmd == "initiator" && n == 4) {
        // Here the two words come first, so the name starts at 8 and the users at 8 + 224 = 232.
        rec r(464);
        r.word(0, a[0]);
        r.word(4, a[1]);
        r.text(8, a[2]);
        r.text(232, a[3]);
        return send(ISCSI_SET_INITIATOR, r);
    }
    if (cmd == "assign-dev" && n == 4) {
        // 224 for the target's name and three words of 4 make 236.
        rec r(236);
        r.text(0, a[0]);
        r.word(224, a[1]);
        r.word(228, a[2]);
        r.word(232, a[3]);
        return send(ISCSI_ASSIGN_DEV_TO_TARGET, r);
    }
    if (cmd == "unassign-dev" && n == 2) {
        rec r(228);
        r.text(0, a[0]);
        r.word(224, a[1]);
        return send(ISCSI_UNASSIGN_DEV_FROM_TARGET, r);
    }
    if ((cmd == "allow" || cmd == "deny") && n == 3) {
        // Two names and a word make 2 * 224 + 4 = 452. allow and deny share this layout and differ
        // in the command number alone.
        rec r(452);
        r.text(0, a[0]);
        r.text(224, a[1]);
        r.word(448, a[2]);
        return send(cmd == "allow" ? ISCSI_ASSIGN_TARGET_TO_INITIATOR : ISCSI_UNASSIGN_TARGET_FROM_INITIATOR, r);
    }
    if (cmd == "remove-initiator" && n == 2) {
        rec r(228);
        r.text(0, a[0]);
        r.word(224, a[1]);
        return send(ISCSI_REMOVE_INITIATOR, r);
    }
    if (cmd == "remove-target" && n == 1) {
        rec r(224);
        r.text(0, a[0]);
        return send(ISCSI_REMOVE_TARGET, r);
    }
    if (cmd == "portal" && n == 2) {
        // The library calls answer a negative errno value, hence strerror(-rc).
        int rc = kiscsi_set_portal(a[0], atoi(a[1]));
        if (rc) fprintf(stderr, "iscsi-conf: portal: %s\n", strerror(-rc));
        return rc ? 1 : 0;
    }
    if (cmd == "limits" && n == 3) {
        int rc = kiscsi_set_limits(atoi(a[0]), atoi(a[1]), atoi(a[2]));
        if (rc) fprintf(stderr, "iscsi-conf: limits: %s\n", strerror(-rc));
        return rc ? 1 : 0;
    }
    if (cmd == "secret" && n == 1) {
        std::string s;
        // Reading from standard input keeps the secret out of the process list, where other users
        // could see an argument. getline takes the first line and drops its newline.
        std::getline(std::cin, s);
        int rc = kiscsi_set_secret(a[0], s);
        if (rc) fprintf(stderr, "iscsi-conf: secret: %s\n", strerror(-rc));
        return rc ? 1 : 0;
    }
    // Reached when no branch matched both verb and count. A known verb is told its count, as in
    // "target: wrong number of words (1)" for "target a"; other verbs get the message below.
    for (const char *verb : {"target", "initiator", "assign-dev", "unassign-dev", "allow", "deny", "remove-initiator",
                             "remove-target", "portal", "limits", "secret"})
        if (cmd == verb) return tool_usage_error(2, "iscsi-conf", "%s: wrong number of words (%d)", verb, n);
    return tool_usage_error(2, "iscsi-conf", "unknown verb '%s'", cmd.c_str());
}
