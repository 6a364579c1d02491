// The WWPN assignment model.
#include "fc_wwpn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bv_byteorder.h"
#include "conf_fd.h"
#include "corelink.h"
#include "fc_target.h"
#include "mgr_trace.h"
#include "resgate.h"
#include "resgate_util.h"

namespace {

// Management codes of a device's client list.
constexpr int MGT_ADD_CLIENTS = 4;
constexpr int MGT_REMOVE_CLIENTS = 5;
// Four 32-bit fields of 4 bytes each make up the 16 bytes. client_list_cmd fills the fields at
// offsets 0, 4, 8 and 12, so a change here must be matched there.
constexpr int CLIENT_RECORD_LEN = 16;  // {vid, clientCount 1, id, attribute}

// Wildcard for the WWPN fields of a device entry. initiators_of and targets_of expand it to a
// list; other text stands for itself.
const char kAll[] = "*";
bool is_all(const char *t) {
    return t && strcmp(t, kAll) == 0;
}
bool empty(const char *t) {
    return !t || !*t;
}

// Code 4 or 5 for one client: exec_mgtcmd's result.
int client_list_cmd(int code, int vid, int clientId, int attribute) {
    // The buffer starts uninitialised, so the four stores below must cover it completely before it
    // is passed on. They fix the byte order as little-endian whatever the host uses.
    uint8_t rec[CLIENT_RECORD_LEN];
    store_le32(rec, uint32_t(vid));
    store_le32(rec + 4, 1);
    store_le32(rec + 8, uint32_t(clientId));
    store_le32(rec + 12, uint32_t(attribute));
    return exec_mgtcmd(code, rec, sizeof rec);
}

using Pairs = std::vector<std::pair<const char *, const char *>>;

// The returned pointers are borrowed from the client or the device entry, so the vector must not
// outlive them. A wildcard yields the client's non-null initiators in array order and may yield
// none.
std::vector<const char *> initiators_of(const SANClient *client, const FCDev *fcdev) {
    std::vector<const char *> v;
    if (!is_all(fcdev->initiatorWwpn)) {
        v.push_back(fcdev->initiatorWwpn);
        return v;
    }
    for (int i = 0; i < client->initiatorWwpnCount; ++i)
        if (client->initiatorWwpns && client->initiatorWwpns[i]) v.push_back(client->initiatorWwpns[i]);
    return v;
}

// Appends to the vector rather than replacing it, so targets_of can gather aliases from several
// adapters. A null list, null entries and blank texts add nothing.
void alias_texts(const AliasWWPNList *l, std::vector<const char *> *out) {
    if (!l) return;
    for (int i = 0; i < l->count; ++i)
        if (l->entries && l->entries[i] && !empty(l->entries[i]->wwpn)) out->push_back(l->entries[i]->wwpn);
}

// Picks the target side of the pairs. An explicit target wins regardless of takeover; a wildcard
// is resolved from the adapters of the configuration that is passed in. As with the initiators,
// the pointers are borrowed.
std::vector<const char *> targets_of(Tessel *tessel, const FCDev *fcdev, bool takeover) {
    std::vector<const char *> v;
    if (!is_all(fcdev->targetWwpn)) {
        v.push_back(fcdev->targetWwpn);
        return v;
    }
    const PhysicalResource &pr = tessel->physicalResource;
    for (int i = 0; i < pr.adapterCount; ++i) {
        const PhysicalAdapter *a = pr.adapters ? pr.adapters[i] : nullptr;
        if (!a) continue;
        // In takeover one adapter can add both kinds of address: an alias-capable adapter with a
        // passWwpn and two standby aliases adds three targets.
        if (takeover) {
            if (!empty(a->passWwpn)) v.push_back(a->passWwpn);
            // Outside takeover an alias-capable adapter adds just its aliases. Its own wwpn is not
            // used even when the alias list is empty, because the last branch is reached solely by
            // adapters that are not alias-capable.
            if (isAliasCapable(a)) alias_texts(a->StandbyAliasWWPNList, &v);
        } else if (isAliasCapable(a)) {
            alias_texts(a->AliasWWPNList, &v);
        } else if (a->mode == FC_MODE_TARGET && !empty(a->wwpn)) {
            v.push_back(a->wwpn);
        }
    }
    return v;
}

// Both conditions must hold: the configuration is not the local one and resources are being
// loaded. The result decides which adapter addresses targets_of uses, so assigning and unassigning
// agree on the pairs only while it stays the same.
bool takeover_rule(const Tessel *tessel) {
    return isLocalTessel(tessel) == 0 && isResLoading() == 1;
}

// Builds the full cross product with the initiator as the outer loop: 2 initiators and 3 targets
// give 6 pairs. If either side is empty there are no pairs, and callers that loop over the result
// then do nothing. The texts still belong to the configuration.
Pairs pairs_of(Tessel *tessel, const SANClient *client, const FCDev *fcdev, bool takeover) {
    Pairs p;
    std::vector<const char *> targets = targets_of(tessel, fcdev, takeover);
    for (const char *i : initiators_of(client, fcdev))
        for (const char *t : targets) p.emplace_back(i, t);
    return p;
}

// Both texts of a pair as bytes; false (traced) when either is not a WWPN.
bool pair_bytes(const char *i, const char *t, uint8_t *ib, uint8_t *tb) {
    // The target is not converted when the initiator fails, so the output bytes may be used only
    // after a true result.
    return fc_wwpn_from_text(i, ib) && fc_wwpn_from_text(t, tb);
}

// Expects exactly 16 readable bytes, the initiator followed by the target, as the update function
// lays them out.
std::string hex16(const uint8_t *b) {
    std::string s;
    // Room for two hex digits, the space and the terminating zero.
    char x[4];
    for (int i = 0; i < 16; ++i) {
        snprintf(x, sizeof x, "%02x ", b[i]);
        s += x;
    }
    return s;
}

}  // namespace

// Codes 3 and 4 share one attribute, so the difference between them is lost here. An unknown code
// falls back to exclusive access instead of reporting an error.
int access2attrib(int access) {
    switch (access) {
        case 1:
            return FC_ATTR_READONLY;
        case 2:
            return FC_ATTR_EXCLUSIVE;
        case 3:
        case 4:
            return FC_ATTR_SHARED;
    }
    return FC_ATTR_EXCLUSIVE;
}

// Used for trace text. The results are string literals and must not be freed. Unlike
// access2attrib, it keeps 3 and 4 apart and shows an unknown code as such.
const char *access2str(int access) {
    switch (access) {
        case 1:
            return "access_READONLY";
        case 2:
            return "access_WRITE";
        case 3:
            return "access_WRITEORREAD";
        case 4:
            return "access_WRITENONEXCL";
    }
    return "access_Unknown";
}

// Compares just the first three letters, so a module called "qla2xxx" qualifies. The driver name
// alone is not enough: the adapter must also allow at least one alias.
int isAliasCapable(const PhysicalAdapter *a) {
    return a && a->module && (strncmp(a->module, "mpt", 3) == 0 || strncmp(a->module, "qla", 3) == 0) &&
           a->maxAliasCount > 0;
}

// Looks at the first address and ignores later ones. The pointer belongs to the server record.
const char *fcFailoverAddress(const FailoverServer *s) {
    if (!s || s->addressCount < 1 || !s->addresses || !s->addresses[0]) return nullptr;
    return s->addresses[0]->address;
}

// Appends a zeroed pair and returns it for the caller to fill; the list owns it. No capacity is
// stored: it follows from the count, and the array grows whenever the count is a multiple of the
// step. Lowering the count without freeing the array would break that rule. On failure the count
// is unchanged.
WWPNPair *reallocWWPNPairList(WWPNPairList *list) {
    if (!list) return nullptr;
    if (list->count % WWPN_PAIR_LIST_STEP == 0) {
        size_t room = size_t(list->count) + WWPN_PAIR_LIST_STEP;
        // The result goes into a separate pointer first, since a failed realloc leaves the old
        // array valid and still owned by the list.
        auto *p = static_cast<WWPNPair **>(realloc(list->pairs, room * sizeof(WWPNPair *)));
        if (!p) return nullptr;
        list->pairs = p;
    }
    auto *pair = static_cast<WWPNPair *>(calloc(1, sizeof(WWPNPair)));
    if (!pair) return nullptr;
    list->pairs[list->count++] = pair;
    return pair;
}

// Frees the pairs and the array but not the list structure, so it serves both stack and heap
// lists; owners of a heap list must also free the structure. Half-filled pairs are fine because
// free accepts null.
void freeWWPNPairList(WWPNPairList *list) {
    if (!list) return;
    for (int i = 0; i < list->count; ++i) {
        if (!list->pairs[i]) continue;
        free(list->pairs[i]->initiator);
        free(list->pairs[i]->target);
        free(list->pairs[i]);
    }
    free(list->pairs);
    // Resetting both fields lets the list be filled again and makes a second call harmless.
    list->pairs = nullptr;
    list->count = 0;
}

// An empty list is a head linked to itself. This must run before the head is used by the other
// list functions, which follow its links without a null check.
void init_bin_wwpn_list(BinWWPNNode *head) {
    head->next = head->prev = head;
}

// Appends a node at the tail, so assignments later run in pair order. Both texts are converted
// before the allocation, and a bad text leaves the list untouched.
int bin_wwpn_for_target(BinWWPNNode *head, const char *initiator, const char *target) {
    uint8_t ib[8], tb[8];
    if (!head || !pair_bytes(initiator, target, ib, tb)) return -EINVAL;
    auto *n = static_cast<BinWWPNNode *>(calloc(1, sizeof(BinWWPNNode)));
    if (!n) return -ENOMEM;
    memcpy(n->initiator, ib, 8);
    memcpy(n->target, tb, 8);
    // The old tail is read from head->prev here and again two lines below, so head->prev has to be
    // overwritten last.
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
    return 0;
}

// Frees the nodes but not the head, which callers may keep on the stack, and leaves an empty list
// ready for reuse.
void free_bin_wwpn_list(BinWWPNNode *head) {
    if (!head) return;
    for (BinWWPNNode *n = head->next; n != head;) {
        // The link must be read before the node is freed.
        BinWWPNNode *next = n->next;
        free(n);
        n = next;
    }
    init_bin_wwpn_list(head);
}

// The buffer must hold BIN_WWPN_STR_LEN + 1 bytes. The text takes 39 characters: 3 for "<I:", 16
// digits, 3 for "-T:", 16 digits and the closing bracket.
char *bin_wwpn2str(const BinWWPNNode *node, char *buffer) {
    if (!node || !buffer) return nullptr;
    const uint8_t *i = node->initiator, *t = node->target;
    snprintf(buffer, BIN_WWPN_STR_LEN + 1,
             "<I:%02X%02X%02X%02X%02X%02X%02X%02X-T:%02X%02X%02X%02X%02X%02X%02X%02X>", i[0], i[1], i[2], i[3],
             i[4], i[5], i[6], i[7], t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
    return buffer;
}

// Stops at the first pair that fails. Nodes added before it stay on the list, so the caller has to
// free the list on failure too.
int build_wwpn_for_client(Tessel *tessel, const SANClient *client, const FCDev *fcdev, BinWWPNNode *head) {
    for (auto &p : pairs_of(tessel, client, fcdev, takeover_rule(tessel)))
        if (int rc = bin_wwpn_for_target(head, p.first, p.second)) return rc;
    return 0;
}

// Copies the pairs into a heap list that the caller releases with freeWWPNPairList and then free.
// Null means a missing argument, a client without initiators or no memory; an empty list means
// that no pair resulted.
WWPNPairList *_fcGetAssignedWWPNList(Tessel *tessel, const SANClient *client, const FCDev *fcdev) {
    if (!tessel || !client || !fcdev || client->initiatorWwpnCount <= 0) return nullptr;
    auto *list = static_cast<WWPNPairList *>(calloc(1, sizeof(WWPNPairList)));
    if (!list) return nullptr;
    // Passes false for takeover, so wildcard targets here always come from the normal addresses,
    // unlike in build_wwpn_for_client.
    for (auto &p : pairs_of(tessel, client, fcdev, false)) {
        WWPNPair *pair = reallocWWPNPairList(list);
        if (pair) {
            pair->initiator = strdup(p.first);
            pair->target = strdup(p.second);
        }
        // The new pair is already counted in the list, so freeing the list also releases a pair
        // with just one text copied.
        if (!pair || !pair->initiator || !pair->target) {
            RESGATE_TRACE(0, "cannot allocate memory");
            freeWWPNPairList(list);
            free(list);
            return nullptr;
        }
    }
    return list;
}

// Compares the texts exactly: the same address written in a different letter case counts as a
// different pair. A pair with a missing text never matches.
int is_wwpn_map_in_the_list(const WWPNPair *pair, const WWPNPairList *list) {
    if (!pair || !list) return 0;
    for (int i = 0; i < list->count; ++i) {
        const WWPNPair *o = list->pairs[i];
        if (o && o->initiator && o->target && pair->initiator && pair->target &&
            strcmp(o->initiator, pair->initiator) == 0 && strcmp(o->target, pair->target) == 0)
            return 1;
    }
    return 0;
}

// Appends copies of the pairs in the first list that are absent from the second: with {A, B, C}
// against {B}, out receives A and C. A null second list matches nothing, so the whole first list
// is copied. After an error out may be partly filled and still needs freeing.
int get_diff_wwpn_map(const WWPNPairList *from, const WWPNPairList *other, WWPNPairList *out) {
    if (!out) return -1;
    if (!from || from->count == 0) return 0;
    for (int i = 0; i < from->count; ++i) {
        const WWPNPair *p = from->pairs[i];
        if (!p || is_wwpn_map_in_the_list(p, other)) continue;
        WWPNPair *c = reallocWWPNPairList(out);
        if (!c) return -2;
        c->initiator = p->initiator ? strdup(p->initiator) : nullptr;
        c->target = p->target ? strdup(p->target) : nullptr;
        if ((p->initiator && !c->initiator) || (p->target && !c->target)) return -3;
    }
    return 0;
}

// Moves a device entry from the old configuration to the new one by applying the difference. If
// the LUN is unchanged and the pairs go from {A, B} to {B, C}, A is removed, C is added and B is
// left alone. Removals come first.
int _fcUpdateAssginedWWPNs(Tessel *oldTessel, Tessel *newTessel, int clientId, int vid, int fd) {
    FCDev *oldDev = XMLGetFCDev(oldTessel, clientId, vid);
    FCDev *newDev = XMLGetFCDev(newTessel, clientId, vid);
    if (!oldDev && !newDev) return -1;
    WWPNPairList *oldList = oldDev ? _fcGetAssignedWWPNList(oldTessel, getSANClient(oldTessel, clientId), oldDev)
                                   : nullptr;
    WWPNPairList *newList = newDev ? _fcGetAssignedWWPNList(newTessel, getSANClient(newTessel, clientId), newDev)
                                   : nullptr;
    // An entry missing on one side also counts as changed. Going from LUN 3 to 4 with the same two
    // pairs gives two removals and two additions.
    bool lunChanged = !oldDev || !newDev || oldDev->lun != newDev->lun;
    WWPNPairList del{0, nullptr}, add{0, nullptr};
    // With a changed LUN every pair goes and comes back: a difference against nothing copies the list.
    get_diff_wwpn_map(oldList, lunChanged ? nullptr : newList, &del);
    get_diff_wwpn_map(newList, lunChanged ? nullptr : oldList, &add);
    RESGATE_TRACE(2, "lunChanged=%d, deleteList=%d, addList=%d\n", lunChanged ? 1 : 0, del.count, add.count);
    int rc = 0;
    bool deleteFailed = false;
    {
        ConfFd f(fd);
        for (int i = 0; i < del.count && !deleteFailed; ++i) {
            // The initiator takes the first 8 bytes and the target the last 8, so one hex16 call
            // can trace both.
            uint8_t b[16] = {};
            rc = pair_bytes(del.pairs[i]->initiator, del.pairs[i]->target, b, b + 8)
                     ? _io_fc_unassign_device(b, b + 8, vid, f.get())
                     : -1;
            RESGATE_TRACE(2, "delete list, rc=%d\n", rc);
            RESGATE_TRACE(2, "%s", hex16(b).c_str());
            deleteFailed = rc != 0;
        }
        VirtualDev *vdev = getVirtualDev(newTessel, vid);
        // Additions wait until the removals have succeeded, so a failed removal ends the update
        // with its own code. Without a new entry there is nothing to add.
        if (!deleteFailed && newDev && vdev) {
            int direct = XMLIsVDevDirect(newTessel, vdev);
            for (int i = 0; i < add.count; ++i) {
                uint8_t b[16] = {};
                rc = pair_bytes(add.pairs[i]->initiator, add.pairs[i]->target, b, b + 8)
                         ? _io_fc_assign_device(b, b + 8, vdev, direct, newDev->lun,
                                                access2attrib(newDev->access), f.get())
                         : -1;
                RESGATE_TRACE(2, "add list, rc=%d\n", rc);
                if (rc != 0) break;
            }
        }
    }
    // Either list may be null here; both calls accept that. The two difference lists below live on
    // the stack, so just their contents are freed.
    for (WWPNPairList *l : {oldList, newList}) {
        freeWWPNPairList(l);
        free(l);
    }
    freeWWPNPairList(&del);
    freeWWPNPairList(&add);
    return rc;
}

int _fcAssignDeviceInfo(Tessel *oldTessel, Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd) {
    if (!client || !fcdev) return -4;
    RESGATE_TRACE(2, "client id=%d, vid=%d, lun=%d\n", client->id, fcdev->vid, fcdev->lun);
    VirtualDev *vdev = tessel ? getVirtualDev(tessel, fcdev->vid) : nullptr;
    if (!vdev) return -4;
    // A device that the old configuration already gave to this client is updated by difference.
    // That path returns here and sends no add-clients command.
    if (oldTessel && XMLGetFCDev(oldTessel, client->id, fcdev->vid))
        return _fcUpdateAssginedWWPNs(oldTessel, tessel, client->id, fcdev->vid, fd);
    int attribute = access2attrib(fcdev->access);
    // The client is put on the device's list before its pairs are assigned; if that fails, no pair
    // is attempted.
    if (client_list_cmd(MGT_ADD_CLIENTS, fcdev->vid, client->id, attribute) < 0) {
        RESGATE_TRACE(0, "ioctl add-clients errno = %d", errno);
        return -4;
    }
    int direct = XMLIsVDevDirect(tessel, vdev);
    int result = 0;
    ConfFd f(fd);
    for (auto &p : pairs_of(tessel, client, fcdev, takeover_rule(tessel))) {
        uint8_t b[16] = {};
        int rc = pair_bytes(p.first, p.second, b, b + 8)
                     ? _io_fc_assign_device(b, b + 8, vdev, direct, fcdev->lun, attribute, f.get())
                     : -1;
        // Keeps the first failure but still tries the remaining pairs: results of 0, -1 and -7
        // return -1.
        if (result == 0) result = rc;
    }
    return result;
}

// Works in the reverse order of _fcAssignDeviceInfo: the pairs go first, then the client leaves
// the device's list.
int _fcUnassignDeviceInfo(Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd) {
    if (!tessel || !client || !fcdev) return -5;
    RESGATE_TRACE(2, "wwpn = %s wwpn = %s\n", fcdev->initiatorWwpn ? fcdev->initiatorWwpn : "",
                  fcdev->targetWwpn ? fcdev->targetWwpn : "");
    int result = 0;
    {
        ConfFd f(fd);
        for (auto &p : pairs_of(tessel, client, fcdev, takeover_rule(tessel))) {
            uint8_t b[16] = {};
            int rc = pair_bytes(p.first, p.second, b, b + 8) ? _io_fc_unassign_device(b, b + 8, fcdev->vid, f.get())
                                                             : -1;
            if (result == 0) result = rc;
        }
    }
    // Sent even when some pairs failed above, so one bad pair does not keep the client on the
    // list.
    if (client_list_cmd(MGT_REMOVE_CLIENTS, fcdev->vid, client->id, FC_ATTR_REMOVE) < 0) {
        // Saved at once because the trace call may change errno before it is tested.
        int err = errno;
        RESGATE_TRACE(0, "ioctl remove-clients errno = %d", err);
        // EINVAL from the removal is traced but not returned as a failure, and an earlier pair
        // error takes precedence over this one.
        if (result == 0 && err != EINVAL) result = -5;
    }
    return result;
}

// Assigns the pairs as a unit. Pairs wait on one list and move to a second once assigned, so a
// failure can undo exactly those that succeeded. Texts are converted before the device is opened,
// and a malformed WWPN ends the call with nothing assigned.
int io_assign_fc_wwpn(Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd) {
    if (!tessel || !client || !fcdev) {
        RESGATE_TRACE(0, "io_assign_fc_wwpn: a required argument was null\n");
        return -EINVAL;
    }
    RESGATE_TRACE(3, "io_assign_fc_wwpn( tsl:%p, WWPN<I:%s-T:%s>, vid:%d, access:%s, fd:%d )\n",
                  static_cast<void *>(tessel), fcdev->initiatorWwpn ? fcdev->initiatorWwpn : "",
                  fcdev->targetWwpn ? fcdev->targetWwpn : "", fcdev->vid, access2str(fcdev->access), fd);
    VirtualDev *vdev = getVirtualDev(tessel, fcdev->vid);
    if (!vdev) {
        RESGATE_TRACE(0, "io_assign_fc_wwpn: failed to find vid %d in XML\n", fcdev->vid);
        return -2;
    }
    BinWWPNNode todo, done;
    init_bin_wwpn_list(&todo);
    init_bin_wwpn_list(&done);
    if (int rc = build_wwpn_for_client(tessel, client, fcdev, &todo)) {
        free_bin_wwpn_list(&todo);
        return rc;
    }
    ConfFd f(fd);
    if (!f.ok()) {
        int err = errno;
        RESGATE_TRACE(0, "io_assign_fc_wwpn: failed to open ZAVIVU (%d)\n", err);
        free_bin_wwpn_list(&todo);
        return -err;
    }
    int direct = XMLIsVDevDirect(tessel, vdev);
    int attribute = access2attrib(fcdev->access);
    int result = 0;
    char text[BIN_WWPN_STR_LEN + 1];
    // Takes the first node each time until the head links to itself. A node that fails stays on
    // this list and is therefore left out of the undo.
    while (todo.next != &todo) {
        BinWWPNNode *n = todo.next;
        int rc = _io_fc_assign_device(n->initiator, n->target, vdev, direct, fcdev->lun, attribute, f.get());
        // Read straight after the call, before formatting and tracing can change errno.
        int err = errno;
        bin_wwpn2str(n, text);
        RESGATE_TRACE(6, "io_assign_fc_wwpn(%s): wwpn:%s, vid:%d, access:%s = %d\n", client->name ? client->name : "",
                      text, fcdev->vid, access2str(fcdev->access), rc);
        if (rc != 0) {
            result = -err;
            RESGATE_TRACE(0, "io_assign_fc_wwpn: failed wwpn %s to vid %d on client %s (%d)\n", text, fcdev->vid,
                          client->name ? client->name : "", result);
            break;
        }
        // Move the node to the done list.
        n->prev->next = n->next;
        n->next->prev = n->prev;
        // Inserts at the tail of the done list; done.prev is needed for two links before it is
        // replaced.
        n->prev = done.prev;
        n->next = &done;
        done.prev->next = n;
        done.prev = n;
    }
    // If the third of three pairs fails, the first two are unassigned here. The results of the
    // undo are ignored so that the caller sees the original error.
    if (result != 0)
        for (BinWWPNNode *n = done.next; n != &done; n = n->next)
            _io_fc_unassign_device(n->initiator, n->target, fcdev->vid, f.get());
    // Each node is on exactly one of the two lists, so freeing both releases it once.
    free_bin_wwpn_list(&todo);
    free_bin_wwpn_list(&done);
    return result;
}

// Unlike io_assign_fc_wwpn, it carries on after a failed pair and undoes nothing, removing as much
// as it can and returning the first error.
int io_unassign_fc_wwpn(Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd) {
    if (!tessel || !client || !fcdev) {
        RESGATE_TRACE(0, "io_unassign_fc_wwpn: a required argument was null\n");
        return -EINVAL;
    }
    RESGATE_TRACE(3, "io_unassign_fc_wwpn( tsl:%p, WWPN<I:%s-T:%s>, vid:%d, fd:%d )\n",
                  static_cast<void *>(tessel), fcdev->initiatorWwpn ? fcdev->initiatorWwpn : "",
                  fcdev->targetWwpn ? fcdev->targetWwpn : "", fcdev->vid, fd);
    if (!getVirtualDev(tessel, fcdev->vid)) {
        RESGATE_TRACE(0, "io_unassign_fc_wwpn: failed to find vid %d in XML\n", fcdev->vid);
        return -2;
    }
    BinWWPNNode todo;
    init_bin_wwpn_list(&todo);
    if (int rc = build_wwpn_for_client(tessel, client, fcdev, &todo)) {
        free_bin_wwpn_list(&todo);
        return rc;
    }
    ConfFd f(fd);
    if (!f.ok()) {
        int err = errno;
        RESGATE_TRACE(0, "io_unassign_fc_wwpn: failed to open ZAVIVU (%d)\n", err);
        free_bin_wwpn_list(&todo);
        return -err;
    }
    int result = 0;
    char text[BIN_WWPN_STR_LEN + 1];
    for (BinWWPNNode *n = todo.next; n != &todo; n = n->next) {
        int rc = _io_fc_unassign_device(n->initiator, n->target, fcdev->vid, f.get());
        int err = errno;
        bin_wwpn2str(n, text);
        if (rc != 0) {
            RESGATE_TRACE(0, "io_unassign_fc_wwpn: failed wwpn %s to vid %d on client %s (%d)\n", text, fcdev->vid,
                          client->name ? client->name : "", -err);
            if (result == 0) result = -err;
        }
        RESGATE_TRACE(6, "io_unassign_fc_wwpn(%s): wwpn:%s, vid:%d = %d\n", client->name ? client->name : "", text,
                      fcdev->vid, rc);
    }
    free_bin_wwpn_list(&todo);
    return result;
}

namespace {

// The walk of both target operations over the clients' "*" entries.
int target_walk(Tessel *tessel, const uint8_t *target, int fd, bool assign) {
    // Lets callers tell a missing configuration from the plain -1 used for a null target or a
    // failed open.
    if (!tessel) return FC_NO_CONFIGURATION;
    if (!target) return -1;
    ConfFd f(fd);
    if (!f.ok()) return -1;
    int rc = 0;
    for (int c = 0; c < tessel->sanClientCount; ++c) {
        const SANClient *client = tessel->sanClients ? tessel->sanClients[c] : nullptr;
        if (!client || !client->fcClient) continue;
        for (int g = 0; g < client->fcDeviceInfoCount; ++g) {
            const FCDeviceInfo *info = client->fcDeviceInfo ? client->fcDeviceInfo[g] : nullptr;
            for (int d = 0; info && d < info->devCount; ++d) {
                const FCDev *dev = info->devs ? info->devs[d] : nullptr;
                // Entries that name a single target are skipped, as their pairs do not depend on
                // which targets exist. The wildcard entries are the ones that must follow a target
                // when it comes or goes.
                if (!dev || !is_all(dev->targetWwpn)) continue;
                VirtualDev *vdev = getVirtualDev(tessel, dev->vid);
                if (!vdev) continue;
                int direct = XMLIsVDevDirect(tessel, vdev);
                for (const char *i : initiators_of(client, dev)) {
                    uint8_t ib[8];
                    // An unreadable initiator is passed over and the walk continues with the next
                    // one.
                    if (!fc_wwpn_from_text(i, ib)) {
                        rc = -1;
                        continue;
                    }
                    rc = assign ? _io_fc_assign_device(ib, target, vdev, direct, dev->lun, FC_ATTR_READONLY, f.get())
                                : _io_fc_unassign_device(ib, target, dev->vid, f.get());
                }
            }
        }
    }
    return rc;
}

}  // namespace

// The target is given as raw bytes, not text, and is combined with the initiators of each matching
// entry.
int _fcAssignTargetToAllClients(Tessel *tessel, const uint8_t *target, int fd) {
    return target_walk(tessel, target, fd, true);
}
int _fcUnassignTargetFromAllClients(Tessel *tessel, const uint8_t *target, int fd) {
    return target_walk(tessel, target, fd, false);
}

// Works per initiator and does not look at the entry's target, so no pairs are built. It continues
// after a failure and returns the first one.
int _fcDetachDevice(Tessel *tessel, const SANClient *client, const FCDev *fcdev, int fd) {
    if (!tessel || !client || !fcdev) return -1;
    int result = 0;
    ConfFd f(fd);
    for (const char *i : initiators_of(client, fcdev)) {
        RESGATE_TRACE(2, "initiator wwpn = %s\n", i);
        uint8_t ib[8];
        int rc = fc_wwpn_from_text(i, ib) ? _io_fc_detach_device(ib, fcdev->vid, f.get()) : -1;
        if (result == 0) result = rc;
    }
    return result;
}

int _fcDetachClient(Tessel *tessel, const SANClient *client, int fd) {
    if (!tessel || !client) return -1;
    // With Fibre Channel turned off there is nothing to detach, which counts as success.
    if (!tessel->fcEnabled) return 0;
    int result = 0;
    ConfFd f(fd);
    for (int g = 0; g < client->fcDeviceInfoCount; ++g) {
        const FCDeviceInfo *info = client->fcDeviceInfo ? client->fcDeviceInfo[g] : nullptr;
        for (int d = 0; info && d < info->devCount; ++d) {
            if (!info->devs || !info->devs[d]) continue;
            // Passes on the descriptor held by this function, so the whole walk works with the
            // same one.
            if (_fcDetachDevice(tessel, client, info->devs[d], f.get()) != 0) {
                RESGATE_TRACE(0, "ioctl fc-detach-device-info errno = %d", errno);
                // A failing device's own code is replaced by this fixed value, and the remaining
                // devices are still detached.
                if (result == 0) result = -114;
            }
        }
    }
    return result;
}
