// Loading the iSCSI configuration into the target module, and the five-phase update of one client
// from an old configuration to a new one with the undo of a failed update.
#include "ioiscsi_internal.h"
#include "mgr_trace.h"

namespace {

// A user list of XMLGetISCSIUserList, freed with its texts.
struct UserList {
    char **list = nullptr;
    // The -1 stands until the call writes the count. The loop in the destructor then runs zero
    // times, as it does for a null list.
    int count = -1;
    explicit UserList(const ISCSIProperties *p) { list = XMLGetISCSIUserList(p, &count); }
    ~UserList() {
        for (int i = 0; list && i < count; ++i) free(list[i]);
        free(list);
    }
    // The object owns the array and its texts, so a copy would free both a second time.
    UserList(const UserList &) = delete;
    UserList &operator=(const UserList &) = delete;
};

// A null list counts as empty, so a client that is absent from one configuration needs no test of
// its own in the callers.
bool list_holds(const ISCSITargetIDList *l, int id) {
    for (int i = 0; l && i < l->count; ++i) {
        ISCSITargetID *e = iscsi_at(l->ids, i);
        if (e && e->id == id) return true;
    }
    return false;
}

// One update call: the client K in both configurations.
struct Update {
    // The pointers are borrowed from the two configurations, and this struct frees none of them.
    Tessel *nt, *ot;
    int K;
    SANClient *nc, *oc;
    // np is set whenever a phase runs, because the caller returns early without it. op may be null
    // for a stationary client that had no iSCSI properties before.
    ISCSIProperties *np, *op;
    ISCSITargetIDList *nl, *ol;
    int type;  // the type word of the new properties

    int new_count() const { return nl ? nl->count : 0; }
    // Reads nl without a null test, so it may only be called with an index below new_count(),
    // which is 0 for a null list.
    ISCSITargetID *new_entry(int i) const { return iscsi_at(nl->ids, i); }
    bool in_old_list(int id) const { return list_holds(ol, id); }
    // The lookup is given no client, so a name is searched for in the old configuration as such
    // and not only under client K.
    bool known_old(const char *name) const { return XMLGetISCSIClientByInitiatorName(ot, name) != nullptr; }
    bool settings_differ() const {
        // Both property sets are dereferenced here, which is why callers test op first.
        return np->initiatorOption != op->initiatorOption || doesUsersNeedUpdate(np, op);
    }
    // Phase 1 made the target of this entry: new to the client and to the server.
    bool created(const ISCSITargetID *e) const {
        // With old list {1, 2}, old server targets {1, 2, 3} and new list {2, 3, 4}, only 4
        // passes. Target 3 is new to the client alone, so phase 1 and its undo leave it untouched
        // and phase 3 handles it.
        return e && !in_old_list(e->id) && !XMLGetISCSITargetByID(ot, e->id);
    }

    // The limit of the three undo methods is exclusive. A caller passes the index of the failed
    // entry when it has cleaned up that entry itself or the entry left nothing behind, and one
    // more when the entry must go too.
    void undo_targets(int limit);
    void undo_initiators(int limit);
    void undo_client_targets(int limit);
    int assignTargetsToInitiator(const char *name);
    int assignVdevsToClient(int i);
    int unassignVdevsFromClient(Tessel *cfg, Tessel *otherCfg, SANClient *other, SANClient *self, int i);

    int new_targets();
    int initiators();
    int client_targets();
    void lost_targets();
    void lost_initiators();
};

// U3: the targets phase 1 created, among the entries before limit.
void Update::undo_targets(int limit) {
    for (int j = 0; j < limit && j < new_count(); ++j) {
        ISCSITargetID *e = new_entry(j);
        // What was created is worked out again from the old configuration, not recorded. A target
        // the server already had is skipped, since its removal would take it from the whole
        // server.
        if (!created(e)) continue;
        if (ISCSITarget *t = XMLGetISCSITargetByID(nt, e->id)) iscsi_remove_target(t);
    }
}

// U2: the initiator entries before limit brought back to the old configuration. Phase 2 runs for a
// stationary client only, so only such a client has anything to undo.
void Update::undo_initiators(int limit) {
    if (np->initiatorType != ISCSI_TYPE_STATIONARY) return;
    for (int j = 0; j < limit && j < np->initiatorCount; ++j) {
        ISCSIInitiator *in = iscsi_at(np->initiators, j);
        if (!in) continue;
        if (!known_old(in->name)) {
            // A name unknown to the old configuration was added by phase 2, so its targets are
            // taken off first and then the initiator itself is removed.
            unassignTargetsFromInitiator(nt, nc, in->name);
            if (iscsiRemoveInitiator(in->name, type) != 0)
                RESGATE_TRACE(3, "stationary iSCSI initiator \"%s\" could not be removed.", iscsi_or_null(in->name));
        } else if (op && settings_differ()) {
            // The initiator existed before and phase 2 overwrote its option and users, so the old
            // values are written over the new ones. With equal settings phase 2 made no call and
            // there is nothing to restore.
            if (iscsiSetInitiator(K, in->name, type, op->initiatorOption, op->users) != 0)
                RESGATE_TRACE(0, "Error - rollback iSCSI initiator \"%s\" could not be set for client %d.",
                              iscsi_or_null(in->name), K);
        }
    }
}

// U1: the targets phase 3 gave the client, among the entries before limit.
void Update::undo_client_targets(int limit) {
    for (int j = 0; j < limit && j < new_count(); ++j) {
        ISCSITargetID *e = new_entry(j);
        // The same test as in phase 3, so that a target the client already had stays assigned.
        if (!e || in_old_list(e->id)) continue;
        if (unassignTargetFromClient(nt, nc, e->id) < 0)
            RESGATE_TRACE(0, "Error - iSCSI target id %d could not unassigned from client %d.", e->id, K);
        // The old client is the other side here, so a device it reached before the update is kept.
        // The loop must go upwards, because the call takes it that entries before j have already
        // given up the devices they share with j.
        if (unassignVdevsFromClient(nt, ot, oc, nc, j) != 0)
            RESGATE_TRACE(0, "Error - could not unassign the client %d from vdevs of target %d", K, e->id);
    }
}

// Every target of the new list to one new stationary initiator; on a failure the ones assigned here
// are taken back. 0 or -1.
int Update::assignTargetsToInitiator(const char *name) {
    int i = 0;
    bool failed = false;
    for (; i < new_count(); ++i) {
        ISCSITargetID *e = new_entry(i);
        ISCSITarget *t = e ? XMLGetISCSITargetByID(nt, e->id) : nullptr;
        if (!t) {
            failed = true;
            break;
        }
        if (iscsiAssignTargetToInitiator(name, iscsi_module_name(t), type) != 0) {
            RESGATE_TRACE(0, "Abort because iSCSI target \"%s\" could not assigned to initiator \"%s\", type \"stationary\".",
                          iscsi_or_null(iscsi_module_name(t)), iscsi_or_null(name));
            failed = true;
            break;
        }
    }
    if (!failed) return 0;
    // Entries before i passed the null test above, so their ids can be read directly. Entry i
    // itself was not assigned and is left out.
    for (int j = 0; j < i; ++j) {
        ISCSITarget *t = XMLGetISCSITargetByID(nt, new_entry(j)->id);
        if (iscsiUnassignTargetFromInitiator(name, iscsi_module_name(t), type) != 0)
            RESGATE_TRACE(0, "Rollback Error - iSCSI target \"%s\" could not be unassigned from initiator \"%s\", type \"stationary\".",
                          iscsi_or_null(iscsi_module_name(t)), iscsi_or_null(name));
    }
    return -1;
}

// The client's access to the devices of new-list entry i that it cannot reach already through an old
// target or an earlier new one. 0 or -1 (the devices added here taken back).
int Update::assignVdevsToClient(int i) {
    if (i < 0 || i >= new_count()) {
        RESGATE_TRACE(0, "Abort, target ID index %d is out of bound\n", i);
        return -1;
    }
    ISCSITargetID *e = new_entry(i);
    ISCSITarget *t = e ? XMLGetISCSITargetByID(nt, e->id) : nullptr;
    if (!t) return -1;
    // 1: reachable (via *by), 0: not, -1: a null entry on the way.
    auto reachable = [&](int vid, int *by) {
        // Old targets count even if the client is about to lose them. With old list {1}, new list
        // {2} and both exporting vid 7 in the new configuration, 7 is found through target 1 and
        // not added again. Phase 4 then finds 7 reachable through target 2 and keeps it, so access
        // is never interrupted.
        for (int j = 0; ol && j < ol->count; ++j) {
            ISCSITargetID *o = iscsi_at(ol->ids, j);
            if (!o) return -1;
            // The comma expression stores the id for the trace and returns 1. Equal ids settle the
            // matter without a device lookup.
            if (o->id == t->id || doesTargetHaveVdev(nt, o->id, vid)) return *by = o->id, 1;
        }
        // When new entries 0 and 1 both export vid 7, entry 0 adds the client and entry 1 finds it
        // here, so the client is added once.
        for (int j = 0; j < i; ++j) {
            ISCSITargetID *o = new_entry(j);
            if (!o) return -1;
            if (o->id == t->id || doesTargetHaveVdev(nt, o->id, vid)) return *by = o->id, 1;
        }
        return 0;
    };
    for (int d = 0; d < t->deviceCount; ++d) {
        ISCSIVirtualDevice *v = iscsi_at(t->devices, d);
        if (!v) continue;
        int by = 0, r = reachable(v->vid, &by);
        if (r < 0) return -1;
        if (r > 0) {
            RESGATE_TRACE(3, "client %d was already added to vid %d, by target id %d", K, v->vid, by);
            continue;
        }
        if (iscsiAddClientToVdev(v->vid, iscsi_access_byte(t->access), K) == 0) {
            RESGATE_TRACE(3, "Successfully added client %d to vid %d.", K, v->vid);
            continue;
        }
        RESGATE_TRACE(0, "Abort because client %d could not be added to vid %d.", K, v->vid);
        // Devices before d were either added in this call or skipped as reachable. Asking
        // reachable again tells them apart.
        for (int b = 0; b < d; ++b) {
            ISCSIVirtualDevice *w = iscsi_at(t->devices, b);
            // A skipped device must not be deleted, because the client has it through another
            // target that stays assigned.
            if (!w || reachable(w->vid, &by) != 0) continue;
            if (iscsiDeleteClientFromVdev(w->vid, iscsi_access_byte(t->access), K) != 0)
                RESGATE_TRACE(0, "Rollback Error -  client %d could not be removed from vid %d.", K, w->vid);
        }
        return -1;
    }
    return 0;
}

// The client's access to the devices of entry i of self's list (self as cfg has it), unless other
// (as otherCfg has it) still reaches them or an earlier entry that other lost took them already.
// Other's targets are looked up in other's own configuration: a target new to the server exports its
// devices only in the new one, and the client keeps the access it gives. 0, -1 or
// ISCSI_ERR_CLIENT_VDEV.
int Update::unassignVdevsFromClient(Tessel *cfg, Tessel *otherCfg, SANClient *other, SANClient *self, int i) {
    if (!cfg || !self || !self->targetIDList) return -1;
    ISCSITargetIDList *sl = self->targetIDList;
    if (i < 0 || i >= sl->count) {
        RESGATE_TRACE(0, "Abort, target ID index %d is out of bound\n", i);
        return -1;
    }
    ISCSITargetID *e = iscsi_at(sl->ids, i);
    ISCSITarget *t = e ? XMLGetISCSITargetByID(cfg, e->id) : nullptr;
    if (!t) return -1;
    // Without another client nothing can hold a device back, and each device depends only on the
    // earlier entries of self's own list.
    ISCSITargetIDList *olist = other ? other->targetIDList : nullptr;
    for (int d = 0; d < t->deviceCount; ++d) {
        ISCSIVirtualDevice *v = iscsi_at(t->devices, d);
        if (!v) continue;
        bool kept = false;
        for (int j = 0; olist && j < olist->count && !kept; ++j) {
            ISCSITargetID *o = iscsi_at(olist->ids, j);
            if (!o) return -1;
            // A target that both sides list keeps all its devices without a lookup.
            if (o->id == t->id || doesTargetHaveVdev(otherCfg, o->id, v->vid)) {
                RESGATE_TRACE(3, "client %d is still assigned to vid %d through target id %d", K, v->vid, o->id);
                kept = true;
            }
        }
        if (kept) continue;
        // If entries 0 and 1 are both lost and both export vid 7, entry 0 deletes the client from
        // 7 and entry 1 skips it here. A second delete could fail and be reported as an error.
        for (int j = 0; j < i && !kept; ++j) {
            ISCSITargetID *o = iscsi_at(sl->ids, j);
            if (!o) return -1;
            // An earlier entry that other still lists was never processed for removal, so it
            // cannot have taken the device.
            if (list_holds(olist, o->id) || !doesTargetHaveVdev(cfg, o->id, v->vid)) continue;
            RESGATE_TRACE(3, "client %d has already been removed from vid %d, by target id %d", K, v->vid, o->id);
            kept = true;
        }
        if (kept) continue;
        if (iscsiDeleteClientFromVdev(v->vid, iscsi_access_byte(t->access), K) != 0) {
            RESGATE_TRACE(0, "Abort because client %d could not removed from vid %d.", K, v->vid);
            return ISCSI_ERR_CLIENT_VDEV;
        }
        RESGATE_TRACE(3, "Successfully removed client %d from vid %d.", K, v->vid);
    }
    return 0;
}

// Phase 1: targets new to the server.
int Update::new_targets() {
    for (int i = 0; i < new_count(); ++i) {
        ISCSITargetID *e = new_entry(i);
        if (!e) return -1;
        // Targets that the server or this client already had are not set again.
        if (!created(e)) continue;
        ISCSITarget *t = XMLGetISCSITargetByID(nt, e->id);
        if (!t) {
            RESGATE_TRACE(0, "Abort because iSCSI target id %d, in client id %d, could not be found in the ISCSITargetList of XML.",
                          e->id, K);
            undo_targets(i);
            return ISCSI_ERR_TARGET;
        }
        const char *name = iscsi_module_name(t);
        if (iscsiSetTarget(K, name, t->ipAddress) != 0) {
            RESGATE_TRACE(0, "Abort because iSCSI target \"%s\" could not be set for client %d.", iscsi_or_null(name), K);
            // Target i could not be set, so only the entries before it are undone.
            undo_targets(i);
            return ISCSI_ERR_TARGET;
        }
        for (int d = 0; d < t->deviceCount; ++d) {
            ISCSIVirtualDevice *v = iscsi_at(t->devices, d);
            int rc = 0;
            if (!v) {
                RESGATE_TRACE(0, "Abort because an iSCSI VirtualDevice is NULL for client %d.", K);
                rc = ISCSI_ERR_VDEV_ENTRY;
            } else {
                rc = iscsi_assign_device(v, name, t->access);
            }
            if (rc == 0) continue;
            // If the device at index 2 fails, those at 0 and 1 are taken off the target again
            // before the target is removed.
            for (int b = 0; b < d; ++b) {
                ISCSIVirtualDevice *w = iscsi_at(t->devices, b);
                if (w && iscsiUnassignDevFromTarget(w->vid, name) != 0)
                    RESGATE_TRACE(3, "vid %d of iSCSI target \"%s\" could not be unassigned.", w->vid, name);
            }
            // Target i was already set when its device failed, so the limit includes it, unlike in
            // the two cases above.
            undo_targets(i + 1);
            return rc;
        }
    }
    return 0;
}

// Phase 2: the initiators of a stationary client.
int Update::initiators() {
    for (int i = 0; i < np->initiatorCount; ++i) {
        ISCSIInitiator *in = iscsi_at(np->initiators, i);
        if (!in) {
            RESGATE_TRACE(0, "Abort because iSCSI initiator index at %d could not be set for client %d.", i, K);
            undo_initiators(i);
            // Phase 1 is complete by now, so its undo covers the whole new list.
            undo_targets(new_count());
            return ISCSI_ERR_INITIATOR;
        }
        const char *name = in->name;
        bool isNew = !known_old(name);
        // A known initiator with unchanged option and users needs no module call. Its new targets
        // come in phase 3.
        if (!isNew && !(op && settings_differ())) continue;
        if (iscsiSetInitiator(K, name, type, np->initiatorOption, np->users) != 0) {
            RESGATE_TRACE(0, "Abort because iSCSI initiator \"%s\" could not be set for client %d.", iscsi_or_null(name), K);
            undo_initiators(i);
            undo_targets(new_count());
            return ISCSI_ERR_INITIATOR;
        }
        // Only a new initiator gets the whole target list here, which includes targets made in
        // phase 1. That is why phase 1 has to run first.
        if (isNew && assignTargetsToInitiator(name) != 0) {
            RESGATE_TRACE(0, "Abort because iSCSI targets could not assigned to client %d, initiator \"%s\"", K,
                          iscsi_or_null(name));
            // The undo below stops before entry i, so this initiator is removed here. Its targets
            // were already taken back by the failed call.
            if (iscsiRemoveInitiator(name, type) != 0)
                RESGATE_TRACE(3, "stationary iSCSI initiator \"%s\" could not be removed.", iscsi_or_null(name));
            undo_initiators(i);
            undo_targets(new_count());
            return ISCSI_ERR_TARGET_INIT;
        }
    }
    return 0;
}

// Phase 3: targets new to the client, and its access to their devices.
int Update::client_targets() {
    // The initiator phase has finished, so its undo covers all entries. For a client that is not
    // stationary that undo returns at once.
    int all = np->initiatorCount;
    for (int i = 0; i < new_count(); ++i) {
        ISCSITargetID *e = new_entry(i);
        int rc = 0;
        if (!e) {
            RESGATE_TRACE(0, "Abort because client %d tid is NULL at index %d.", K, i);
            rc = ISCSI_ERR_TARGET_INIT;
        } else if (in_old_list(e->id)) {
            // The client keeps this target, and its devices are not compared with those of the old
            // configuration.
            continue;
        } else if (assignTargetToClient(nt, nc, e->id) < 0) {
            RESGATE_TRACE(0, "Abort because iSCSI target id %d could not assigned to client %d.", e->id, K);
            rc = ISCSI_ERR_TARGET_INIT;
        } else if (assignVdevsToClient(i) != 0) {
            RESGATE_TRACE(0, "Abort because client %d could not be added target id %d, virtual devices.", K, e->id);
            // The assignment had succeeded before the devices failed, and the undo below does not
            // reach entry i, so it is taken back here.
            if (unassignTargetFromClient(nt, nc, e->id) < 0)
                RESGATE_TRACE(0, "Error - iSCSI target id %d could not unassigned from client %d.", e->id, K);
            rc = ISCSI_ERR_CLIENT_VDEV;
        }
        if (rc == 0) continue;
        // The undo runs in reverse order of the phases: access and client assignments first, then
        // initiators, and last the targets that both of them refer to.
        undo_client_targets(i);
        undo_initiators(all);
        undo_targets(new_count());
        return rc;
    }
    return 0;
}

// Phase 4: targets the client lost; failures traced, the phase goes on.
void Update::lost_targets() {
    for (int i = 0; ol && i < ol->count; ++i) {
        ISCSITargetID *e = iscsi_at(ol->ids, i);
        // A null new list holds nothing, so every target of the old list is then lost.
        if (!e || list_holds(nl, e->id)) continue;
        // The lost target's devices are read from the old configuration, while the client's
        // remaining targets are looked up in the new one. The result is not used, so the target is
        // unassigned even if a device could not be released.
        unassignVdevsFromClient(ot, nt, nc, oc, i);
        if (unassignTargetFromClient(ot, nc, e->id) < 0)
            RESGATE_TRACE(3, "iSCSI target %d could not be unassigned from client %d.", e->id, K);
    }
}

// Phase 5: stationary initiators the new configuration no longer knows.
void Update::lost_initiators() {
    // The old type decides, so this phase also clears initiators of a client that has changed from
    // stationary to another type.
    if (!op || op->initiatorType != ISCSI_TYPE_STATIONARY) return;
    for (int k = 0; k < op->initiatorCount; ++k) {
        ISCSIInitiator *in = iscsi_at(op->initiators, k);
        // The search covers the new configuration and not only this client, so an initiator that
        // has moved to another client is not removed.
        if (!in || XMLGetISCSIClientByInitiatorName(nt, in->name)) continue;
        for (int i = 0; i < new_count(); ++i) {
            ISCSITargetID *e = new_entry(i);
            ISCSITarget *t = e ? XMLGetISCSITargetByID(nt, e->id) : nullptr;
            // The type is given as a constant because the type field describes the new properties,
            // which may no longer be stationary.
            if (t && iscsiUnassignTargetFromInitiator(in->name, iscsi_module_name(t), ISCSI_TYPE_STATIONARY) != 0)
                RESGATE_TRACE(3, "iSCSI target \"%s\" could not be unassigned from initiator \"%s\".",
                              iscsi_or_null(iscsi_module_name(t)), iscsi_or_null(in->name));
        }
        if (iscsiRemoveInitiator(in->name, ISCSI_TYPE_STATIONARY) != 0)
            RESGATE_TRACE(3, "stationary iSCSI initiator \"%s\" could not be removed.", iscsi_or_null(in->name));
    }
}

}  // namespace

// A target that is not found gives 0 just like a missing device, so callers need no separate check
// of the target.
int doesTargetHaveVdev(Tessel *tessel, int targetID, int vid) {
    return XMLGetISCSIVirtualDeviceByID(tessel, targetID, vid) != nullptr;
}

// Compares whole names with case. A null list, null name or null entry never matches.
int isUserListed(char **list, int count, const char *name) {
    for (int i = 0; list && name && i < count; ++i)
        if (list[i] && strcmp(list[i], name) == 0) return 1;
    return 0;
}

// Compares the two user lists as sets of texts, so a changed order alone needs no update.
int doesUsersNeedUpdate(const ISCSIProperties *a, const ISCSIProperties *b) {
    UserList la(a), lb(b);
    if (la.count != lb.count) return 1;
    for (int i = 0; i < la.count; ++i)
        if (!isUserListed(lb.list, lb.count, la.list[i])) return 1;
    // Equal counts and one direction are not enough when a name occurs twice. With {x, x} against
    // {x, y} the first loop finds every name, and only this one notices that y is missing.
    for (int i = 0; i < lb.count; ++i)
        if (!isUserListed(la.list, la.count, lb.list[i])) return 1;
    return 0;
}

// Targets and their devices are loaded first, then the clients. A failed target or device ends the
// load with its error code, while a failed client is only traced and the next one is tried.
int iscsiInitModule(Tessel *tessel) {
    RESGATE_TRACE(2, "Enter iscsiInitModule\n");
    if (!tessel) {
        RESGATE_TRACE(0, "Abort because Tessel passed in is NULL.");
        return -1;
    }
    RESGATE_TRACE(3, "iscsiInitModule: Set port %d\n", tessel->iscsiPort);
    const ISCSITargetList &l = tessel->ISCSITargetList;
    for (int i = 0; i < l.count; ++i) {
        ISCSITarget *t = iscsi_at(l.targets, i);
        if (!t) continue;
        const char *name = iscsi_module_name(t);
        if (iscsiSetTarget(0, name, t->ipAddress) != 0) {
            RESGATE_TRACE(0, "Error, iSCSI target \"%s\" could not be set.", iscsi_or_null(name));
            return ISCSI_ERR_TARGET;
        }
        for (int d = 0; d < t->deviceCount; ++d) {
            ISCSIVirtualDevice *v = iscsi_at(t->devices, d);
            if (v)
                if (int rc = iscsi_assign_device(v, name, t->access)) return rc;
        }
    }
    IscsiBlock<SANClient> clients(XMLGetSANClientIterator(tessel, 4));
    for (int i = 0; i < iscsi_count(clients); ++i) {
        SANClient *c = clients->entries[i];
        if (c && c->ISCSIProperties && iscsiSetModuleByISCSIProperties(tessel, c->id) != 0)
            RESGATE_TRACE(0, "ERROR - iSCSI properties could not be set for client %d.", c->id);
    }
    return 0;
}

// Chooses between removing the client, setting it up from nothing and the phased update. Phases 1
// to 3 add or overwrite, and phases 4 and 5 remove. A failure in the first three therefore returns
// while the client still has its old targets, and no undo needs to recreate a removed one.
int iscsiUpdateModuleBySANClientID(Tessel *newTessel, Tessel *oldTessel, int clientID) {
    RESGATE_TRACE(2, "Enter iscsiUpdateModuleBySANClientID, client id %d\n", clientID);
    if (!newTessel || !oldTessel) {
        RESGATE_TRACE(0, "Abort because Tessel passed in is NULL.");
        return -1;
    }
    Update u{};
    u.nt = newTessel;
    u.ot = oldTessel;
    u.K = clientID;
    u.nc = getSANClient(newTessel, clientID);
    u.oc = getSANClient(oldTessel, clientID);
    u.np = u.nc ? u.nc->ISCSIProperties : nullptr;
    u.op = u.oc ? u.oc->ISCSIProperties : nullptr;
    if (!u.np && !u.op) {
        RESGATE_TRACE(0, "Abort because SANClient id %d, old and currently do not have valid ISCSI properties.",
                      clientID);
        return -1;
    }
    // Properties exist only in the old configuration, so everything the client had is removed by
    // way of that configuration.
    if (!u.np) return iscsiRemoveByISCSIProperties(oldTessel, clientID);
    bool stationary = u.np->initiatorType == ISCSI_TYPE_STATIONARY;
    // A stationary client without old properties does not take this shortcut. It goes through the
    // phases, where a missing old client makes each new target count as new to it.
    if (!u.op && !stationary) {
        if (!u.oc)
            RESGATE_TRACE(3, "Non-stationary client %d is not in old xml, going to call iscsiSetModuleByISCSIProperties",
                          clientID);
        else
            RESGATE_TRACE(3, "Non-stationary client %d iSCSI properties was not set before, going to call iscsiSetModuleByISCSIProperties",
                          clientID);
        return iscsiSetModuleByISCSIProperties(newTessel, clientID);
    }
    // nc cannot be null here, because np was read through it.
    u.nl = u.nc->targetIDList;
    u.ol = u.oc ? u.oc->targetIDList : nullptr;
    u.type = _getInitiatorType(u.np->initiatorType);
    RESGATE_TRACE(3, "client %d initiator type is %d", clientID, u.type);
    if (int rc = u.new_targets()) return rc;
    if (stationary)
        if (int rc = u.initiators()) return rc;
    if (int rc = u.client_targets()) return rc;
    // From here on failures no longer change the result. The new state is in place, and what could
    // not be removed is only traced.
    u.lost_targets();
    u.lost_initiators();
    return 0;
}
