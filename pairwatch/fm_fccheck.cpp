/*
 * Keeps a table of the local Fibre Channel target ports with their standby WWPNs and uses it to
 * decide whether a link-down on the primary should be left without a takeover. The check reads the
 * core's port list, rebuilds the table from the local configuration once a down port turns up, and
 * weighs each down port against the entries. The table, its counts and bFCEnabled are process-wide
 * and are rewritten in place without a lock.
 */
#include "fm_fccheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coreclient.h"
#include "fm_events.h"
#include "fm_globals.h"
#include "fm_trace.h"
#include "qlnxml.h"
#include "record_util.h"
#include "resgate_util.h"

FmFCAEntry aryFCA[FM_MAX_FCA];
int numFCA = 0;
int numPassive = 0;
// Ports 0, 1, 2, 6 and 10 share bit 0; port 5, for instance, maps to 3 and so is tested with 1 <<
// 3 = 8.
const int fc_mapping[FM_OSTRIN_PORTS] = {0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7};

namespace {

constexpr int kPathChars = 512;
// It differs from 0 and 1 and stays inside the check: the summary after the loop replaces it.
constexpr int kUndecided = -2;  // no port has decided the answer yet

bool present(const uint8_t *w) {
    return w[0] != 0;
}
bool has_text(const char *t) {
    return t != nullptr && t[0] != '\0';
}
bool same(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, FM_WWPN_BYTES) == 0;
}

bool target_mode(uint8_t mode) {
    return mode >= 1 && mode <= 3;
}

// The standby WWPN text of an adapter: a standby-capable driver's first standby-list entry, else the
// adapter's own standby field.
const char *standby_text(const PhysicalAdapter *a) {
    // Only the first three letters count, so "qla2xxx" qualifies. When the list has no entry with
    // text, the adapter's own field is still used.
    const char *m = a->module;
    bool capable = m && (strncmp(m, "qla", 3) == 0 || strncmp(m, "mpt", 3) == 0);
    const AliasWWPNList *l = a->StandbyAliasWWPNList;
    if (capable && l && l->count > 0) {
        for (int i = 0; i < l->count; i++)
            if (l->entries[i] && has_text(l->entries[i]->wwpn)) return l->entries[i]->wwpn;
    }
    return has_text(a->standbyWwpn) ? a->standbyWwpn : nullptr;
}

}  // namespace

void printwwpn(const uint8_t wwpn[FM_WWPN_BYTES], char *text) {
    snprintf(text, FM_WWPN_TEXT_CHARS, "WWPN %02x%02x%02x%02x%02x%02x%02x%02x", wwpn[0], wwpn[1], wwpn[2],
             wwpn[3], wwpn[4], wwpn[5], wwpn[6], wwpn[7]);
}

int shift_fc(int port) {
    if (!bIsOstrin || port < 0 || port >= FM_OSTRIN_PORTS) return 0;
    return fc_mapping[port];
}

void RefreshFCOptionConfigFM(const char *path) {
    Tessel *t = readTessel(path);
    if (t == nullptr) return;
    // Cleared before the option is looked at, so a configuration with the option off leaves no
    // standby count, although the old table and numFCA remain.
    numPassive = 0;
    if (!t->fcEnabled) {
        bFCEnabled = 0;
        freeTessel(t);
        return;
    }
    bFCEnabled = 1;
    numFCA = 0;
    // Zeroing makes a missing second or standby WWPN read as absent, because present() looks at
    // the first byte.
    memset(aryFCA, 0, sizeof aryFCA);
    const PhysicalResource &pr = t->physicalResource;
    for (int i = 0; i < pr.adapterCount && numFCA < FM_MAX_FCA; i++) {
        const PhysicalAdapter *a = pr.adapters ? pr.adapters[i] : nullptr;
        // Skipped adapters take no slot, so an entry's index counts accepted target ports and not
        // adapters. That index later selects the Ostrin bit and is the event's parameter.
        if (a == nullptr || !target_mode(a->mode) || !has_text(a->wwpn)) continue;
        FmFCAEntry &e = aryFCA[numFCA];
        memcpyHex(e.target, a->wwpn, FM_WWPN_BYTES);
        if (has_text(a->passWwpn)) memcpyHex(e.second, a->passWwpn, FM_WWPN_BYTES);
        if (const char *s = standby_text(a)) {
            memcpyHex(e.standby, s, FM_WWPN_BYTES);
            numPassive++;
        }
        numFCA++;
    }
    freeTessel(t);
}

int isStandybyBeingUsed(const uint8_t wwpn[FM_WWPN_BYTES]) {
    char home[kPathChars], path[kPathChars];
    if (XML_BREVAN_HOME_DIR(home, sizeof home) == nullptr) return 0;
    // A path that would be cut off counts as not used, so a wrong file is never read.
    int n = snprintf(path, sizeof path, "%s/etc/%s/brevan.conf", home, szPrimary);
    if (n < 0 || size_t(n) >= sizeof path) return 0;
    Tessel *t = readTessel(path);
    if (t == nullptr) return 0;
    char digits[2 * FM_WWPN_BYTES + 1];
    b2hstr(digits, wwpn, FM_WWPN_BYTES);
    int used = XMLIsTargetWWPNUsed(t, digits);
    myprinttrace("WWPN %s %p check %d \n", digits, static_cast<void *>(t), used);
    freeTessel(t);
    return used;
}

// Looks for a first down port that settles the answer, or with bFCFO_ALL counts the down ports and
// compares at the end. The port list belongs to this function and is freed on each path after a
// successful read.
int fc_standby_link_down(int linkDownBits) {
    FCTargetPortList list{};
    int rc = io_fc_get_target_info(&list);
    if (rc < 0) return rc;
    if (list.count < 0 || (list.count > 0 && list.ports_val == nullptr)) {
        free(list.ports_val);
        return -1;
    }
    bool refreshed = false;
    int matched = 0, covered = 0;
    int result = kUndecided;
    for (int p = 0; p < list.count && result == kUndecided; p++) {
        const FCTargetPortInfo &port = list.ports_val[p];
        char text[FM_WWPN_TEXT_CHARS];
        printwwpn(port.wwpn, text);
        myprinttrace("fc_standby_link_down() WWPN %s status %02x \n", text, unsigned(port.state));
        if (port.state != FM_FC_PORT_LINK_DOWN) continue;
        // The configuration is read at most once per call, and not at all while no port is down.
        // If it cannot be read, the previous table is used.
        if (!refreshed) {
            refreshed = true;
            char conf[kPathChars];
            if (XMLGetConfFilename(conf, sizeof conf)) RefreshFCOptionConfigFM(conf);
            // With no standby port configured, one down port is enough for 1, even when bFCFO_ALL
            // is set.
            if (numPassive == 0) {
                result = 1;
                break;
            }
        }
        bool port_matched = false, port_covered = false;
        for (int i = 0; i < numFCA && i < FM_MAX_FCA && result == kUndecided; i++) {
            const FmFCAEntry &e = aryFCA[i];
            bool by_target = same(port.wwpn, e.target);
            // A port that is an entry's target but has no standby there is matched without being
            // covered, which is what makes the bFCFO_ALL comparison fail.
            bool hit = by_target ? present(e.standby) : (present(e.standby) && same(port.wwpn, e.standby));
            if (by_target || hit) port_matched = true;
            if (!hit) continue;
            myprinttrace("WWPN %s LOOP DOWN\n", text);
            port_covered = true;
            if (bFCFO_ALL) continue;
            if (!bIsOstrin) {
                // The number printed is the table index for a target match, but the position in
                // the core's list for a standby match.
                myprinttrace("Coresponding target port %d  also LOOP DOWN\n", by_target ? i : p);
                result = 1;
                break;
            }
            int bit = 1 << shift_fc(i);
            if (by_target)
                myprinttrace("target port %d  %d %d also LOOP DOWN\n", i, bit, linkDownBits);
            else
                myprinttrace(" target port %d  %d link status %d also LOOP DOWN\n", i, bit, linkDownBits);
            // Either sign is enough: the primary reports this port's bit as down, or its
            // configuration already uses the standby WWPN as a target. If neither holds, the
            // search goes on with the next entry.
            if ((linkDownBits & bit) || isStandybyBeingUsed(e.standby) == 1) {
                myprinttrace(
                    "Coresponding target port %d  %llu %d also LOOP DOWN, failover will not happened\n", i,
                    1ULL << i, linkDownBits);
                char index[16];
                snprintf(index, sizeof index, "%d", i);
                fm_event(FM_EV_STANDBY_LINK_DOWN, {index});
                result = 1;
                break;
            }
            myprinttrace("stand by port down but target still on , ignore it\n");
        }
        // Each port adds at most one to either count, however many entries name it.
        matched += port_matched;
        covered += port_covered;
    }
    free(list.ports_val);
    if (result != kUndecided) return result;
    if (!bFCFO_ALL) return 0;
    if (covered > 0) myprinttrace("Total of %d target LOOP DOWN(%d)\n", covered, matched);
    // With two matched down ports and one covered, 1 == 2 fails and the answer is 0. Down ports
    // that no entry names are in neither count.
    return covered > 0 && covered == matched ? 1 : 0;
}
