// Test and benchmark driver of the configuration loads against a running tapecore (the server of the
// current system root): each verb runs one operation and prints its result.
//
//   resgate-load-e2e load CONF TAKEOVER       addIOResource: "rc N"
//   resgate-load-e2e remove CONF PARTNER      removeIOResource: "rc N"
//   resgate-load-e2e primary CONF             addPrimary: "rc N"
//   resgate-load-e2e quickremove CONF CMD     quickRemovePrimary: "rc N"
//   resgate-load-e2e nas-add CONF             addNASResource: "rc N"
//   resgate-load-e2e nas-remove CONF CMD      removeNASResource: "rc N"
//   resgate-load-e2e rebuild LOCAL REMOTE OUT the configuration a partner would receive: REMOTE's
//                                             element differences against LOCAL, as one stream of
//                                             records after byte 2, read back with getRemoteTessel
//                                             and written to OUT: "rc N" (0, or -1)
//   resgate-load-e2e merge NEW SECONDARY PRIMARY  the takeover's file: mergeFailoverTemplateEx
//                                             variant 0, "rc N"
//   resgate-load-e2e view CONF                code 11 of every device of the configuration: "vdev VID
//                                             clients ID,ID..." for each the core has, then "devices N"
//                                             and "assignments N" (the clients the core lists in all)
// The driver serves the iSCSI target module's node commands itself (kbv_iscsi.h). Every verb prints "ms N", the milliseconds the operation took. Exit 0, 1 when the configuration
// does not read (view), 2 for bad usage.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "corelink.h"
#include "kbv_iscsi.h"
#include "primary_loader.h"
#include "qlnxml.h"
#include "qlnxml_diff.h"
#include "qlnxml_failover.h"
#include "qlnxml_lookup.h"
#include "qln_xdrrec.h"
#include "qxdiffarc.h"
#include "resgate_load.h"
#include "resgate_mirror.h"
#include "resgate_remove_conf.h"

namespace {

constexpr int kMaskAll = 0x7ffff;

int view(const char *conf) {
    Tessel *t = readTessel(conf);
    if (!t) return 1;
    XMLVDevIterator *it = XMLGetVDevIterator(t, kMaskAll);
    int devices = 0, assignments = 0;
    for (int i = 0; it && i < it->count; ++i) {
        std::vector<uint8_t> rec(sizeof(vdev_info), 0);
        store_le32(rec.data(), uint32_t(it->entries[i]->id));
        if (exec_mgtcmd(BREVAN_GET_VDEV_INFO, rec.data(), int(rec.size())) < 0) continue;
        ++devices;
        const uint32_t n = load_le32(&rec[offsetof(vdev_info, clntCount)]);
        std::string ids;
        for (uint32_t c = 0; c < n && c < uint32_t(VDEV_INFO_MAX_ENTRIES); ++c)
            ids += (c ? "," : "") + std::to_string(load_le32(&rec[offsetof(vdev_info, clientList) + c * sizeof(client_info)]));
        assignments += int(n);
        printf("vdev %d clients %s\n", it->entries[i]->id, ids.empty() ? "-" : ids.c_str());
    }
    printf("devices %d\nassignments %d\n", devices, assignments);
    free(it);
    freeTessel(t);
    return 0;
}

int rebuild(const char *localPath, const char *remotePath, const char *out) {
    Tessel *local = readTessel(localPath), *remote = readTessel(remotePath);
    XMLDiffList list;
    int rc = -1;
    if (local && remote && xdDiffTessel(remote, local, &list) >= 0) {
        std::vector<char> bytes(size_t(1) << 24);
        QxdiffarcBuf buf{bytes.data(), bytes.size(), 0};
        mgmtrpc::XDR x{};
        bool ok = qlnrpc::qln_xdrrec_create(&x, QXDIFFARC_SEND_SIZE, 0, &buf, nullptr, writebuf);
        x.x_op = qlnrpc::XDR_ENCODE;
        for (uint32_t i = 0; ok && i < list.count; ++i)
            ok = xdr_XMLNode_diff(&x, &list.nodes[i]) && qlnrpc::qln_xdrrec_endofrecord(&x, 1);
        if (ok) qlnrpc::xdr_destroy(&x);
        std::string received = std::string(1, char(QXDIFFARC_DIFF_MARK)) + std::string(bytes.data(), buf.at);
        Tessel *t = ok ? getRemoteTessel(localPath, received.data(), long(received.size())) : nullptr;
        if (t && writeTessel(out, t) == 0) rc = 0;
        if (t) freeTessel(t);
        printf("differences %u\n", list.count);
        xdFreeDiffList(&list);
    }
    if (local) freeTessel(local);
    if (remote) freeTessel(remote);
    return rc;
}

int usage() {
    fprintf(stderr, "usage: resgate-load-e2e load CONF TAKEOVER | remove CONF PARTNER | primary CONF |"
                    " quickremove CONF CMD | nas-add CONF | nas-remove CONF CMD | merge NEW SECONDARY PRIMARY |"
                    " rebuild LOCAL REMOTE OUT | view CONF\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    const char *conf = argv[2];
    const int arg = argc > 3 ? atoi(argv[3]) : 0;
    // The iSCSI target module's commands on the configuration node, as in a process of the appliance.
    kiscsi_conf_register();
    const auto start = std::chrono::steady_clock::now();
    int rc = 0;
    if (cmd == "load" && argc == 4) {
        rc = addIOResource(conf, arg);
    } else if (cmd == "remove" && argc == 4) {
        rc = removeIOResource(conf, arg);
    } else if (cmd == "primary" && argc == 3) {
        rc = addPrimary(conf);
    } else if (cmd == "quickremove" && argc == 4) {
        rc = quickRemovePrimary(conf, arg);
    } else if (cmd == "nas-add" && argc == 3) {
        rc = addNASResource(conf);
    } else if (cmd == "nas-remove" && argc == 4) {
        rc = removeNASResource(conf, arg);
    } else if (cmd == "merge" && argc == 5) {
        rc = mergeFailoverTemplateEx(conf, argv[3], argv[4], 0);
    } else if (cmd == "rebuild" && argc == 5) {
        rc = rebuild(conf, argv[3], argv[4]);
    } else if (cmd == "view" && argc == 3) {
        rc = view(conf);
        if (rc) return rc;
    } else {
        return usage();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (cmd != "view") printf("rc %d\n", rc);
    printf("ms %lld\n", static_cast<long long>(ms.count()));
    return 0;
}
