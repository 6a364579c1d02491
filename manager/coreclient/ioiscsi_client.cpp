// One client's or one target's iSCSI state in the target module, built from the module commands.
#include <strings.h>

#include "ioiscsi_internal.h"
#include "mgr_trace.h"

namespace {

// Both texts are macros so that they can stand as the format argument of the trace calls;
// NO_CLIENT needs the int client id as its argument.
#define NO_TESSEL "Abort because Tessel passed in is NULL."
#define NO_CLIENT "Abort because SANClient with id %d could not be found."

// Targets are picked by client id from the configuration passed in, so the update code must name
// the old or the new one deliberately. Loops over the result take their bound from iscsi_count and
// still check each entry for null.
IscsiBlock<ISCSITarget> targets_of(Tessel *t, int clientID) {
    return IscsiBlock<ISCSITarget>(XMLGetTargetIteratorByClientID(t, clientID));
}
IscsiBlock<SANClient> clients_of_target(Tessel *t, int targetID) {
    return IscsiBlock<SANClient>(XMLGetSANClientIteratorByISCSITargetID(t, targetID));
}

// Two null texts are equal, but a null text and an empty one differ. An address that goes from
// null to "" therefore counts as changed and is sent again.
bool same_text(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}
// iSCSI names do not depend on case, so "iqn.a:Disk" and "iqn.a:disk" are one target here and take
// the in-place update instead of removal and new creation. Null is handled as in same_text.
bool same_name(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return strcasecmp(a, b) == 0;
}

// Every device gets the target's own access mode, since access is stored per target and not per
// device. Null entries are skipped. The first refusal ends the loop: if the second of three
// devices is refused, the first stays assigned and the third is never tried.
int assign_all_devices(const ISCSITarget *t) {
    for (int d = 0; d < t->deviceCount; ++d) {
        ISCSIVirtualDevice *v = iscsi_at(t->devices, d);
        if (v)
            if (int rc = iscsi_assign_device(v, iscsi_module_name(t), t->access)) return rc;
    }
    return 0;
}

// One target unassigned from a client's initiators as its type addresses them; failures traced.
void unassign_target(const ISCSIProperties *p, const char *moduleName) {
    // The switch below must test the stored type, not this word: _getInitiatorType turns an
    // unknown value into 2, so a stored 7 would otherwise be handled as stationary. As written it
    // matches no case and nothing is sent.
    int type = _getInitiatorType(p->initiatorType);
    switch (p->initiatorType) {
        case ISCSI_TYPE_STATIONARY:
            // A failed command does not end the loop, so one refused initiator does not keep the
            // target assigned to the ones after it.
            for (int i = 0; i < p->initiatorCount; ++i) {
                ISCSIInitiator *in = iscsi_at(p->initiators, i);
                if (in && iscsiUnassignTargetFromInitiator(in->name, moduleName, type) != 0)
                    RESGATE_TRACE(3, "iSCSI target \"%s\" could not be unassigned from initiator \"%s\", type \"stationary\".",
                                  moduleName, iscsi_or_null(in->name));
            }
            break;
        case ISCSI_TYPE_MOBILE:
            // The whole users text is sent once as the initiator name; it is not split into single
            // users. It has to be the same text the assignment used, so callers pass the
            // properties of the configuration that was loaded.
            if (iscsiUnassignTargetFromInitiator(p->users, moduleName, type) != 0)
                RESGATE_TRACE(3, "iSCSI target \"%s\" could not unassigned from initiator user \"%s\", type \"%s\".",
                              moduleName, iscsi_or_null(p->users), "mobile");
            break;
        case ISCSI_TYPE_PUBLIC:
            if (iscsiUnassignTargetFromInitiator(nullptr, moduleName, type) != 0)
                RESGATE_TRACE(3, "iSCSI target \"%s\" could not unassigned from \"public\" initiator.", moduleName);
            break;
    }
}

// The mobile or public initiator's single assignment: 0 or ISCSI_ERR_TARGET_INIT (traced).
int assign_unnamed(const ISCSIProperties *p, const char *moduleName) {
    // Whatever is not mobile is sent as public with a null name. Callers therefore have to sort
    // out stationary and unknown types before they come here.
    int type = _getInitiatorType(p->initiatorType);
    bool mobile = p->initiatorType == ISCSI_TYPE_MOBILE;
    if (iscsiAssignTargetToInitiator(mobile ? p->users : nullptr, moduleName, type) == 0) return 0;
    if (mobile)
        RESGATE_TRACE(0, "Abort because iSCSI target \"%s\" could not assigned to mobile initiator user \"%s\".",
                      moduleName, iscsi_or_null(p->users));
    else
        RESGATE_TRACE(0, "Abort because iSCSI target \"%s\" could not assigned to public initiator.", moduleName);
    return ISCSI_ERR_TARGET_INIT;
}

// Separates the three real types from values that _getInitiatorType would quietly map to 2.
// Without this check, assignTargetToClient would pass a stored 7 on to assign_unnamed, which would
// send it without a name but with type word 2.
bool known_type(int stored) {
    return stored == ISCSI_TYPE_MOBILE || stored == ISCSI_TYPE_STATIONARY || stored == ISCSI_TYPE_PUBLIC;
}

}  // namespace

// The module name is a parameter of its own because the devices are known to the module under the
// name they were assigned with. Failures are traced and the loop goes on, so as many devices as
// possible are released.
void iscsi_unassign_devices(const ISCSITarget *t, const char *moduleName) {
    for (int d = 0; d < t->deviceCount; ++d) {
        ISCSIVirtualDevice *v = iscsi_at(t->devices, d);
        if (v && iscsiUnassignDevFromTarget(v->vid, moduleName) != 0)
            RESGATE_TRACE(3, "vid %d of iSCSI target \"%s\" could not be unassigned.", v->vid, moduleName);
    }
}
// Devices are unassigned before the target itself goes, while its name can still be used to
// address them. Neither step reports failure to the caller, so a caller that creates the target
// again afterwards cannot tell from here whether the old one is gone.
void iscsi_remove_target(const ISCSITarget *t) {
    const char *name = iscsi_module_name(t);
    iscsi_unassign_devices(t, name);
    if (iscsiRemoveTarget(name) != 0) RESGATE_TRACE(3, "iSCSI target \"%s\" could not be removed.", name);
}

// Folds every command failure into ISCSI_ERR_DEV_ASSIGN, which callers hand on unchanged. The
// access argument is the stored mode; the LUN comes from the device entry.
int iscsi_assign_device(const ISCSIVirtualDevice *v, const char *moduleName, int access) {
    if (iscsiAssignDevToTarget(v->vid, moduleName, v->lun, access) != 0) {
        RESGATE_TRACE(0, "Error, vid %d of iSCSI target \"%s\" could not be set.", v->vid, moduleName);
        return ISCSI_ERR_DEV_ASSIGN;
    }
    return 0;
}
// Works in the order device access, initiators, target assignments, because an assignment names an
// initiator that must have been set before. Nothing is rolled back on an early return; a caller
// that needs a clean state has to call the removal functions itself.
int iscsiSetModuleByISCSIProperties(Tessel *tessel, int clientID) {
    RESGATE_TRACE(2, "Enter iscsiSetModuleByISCSIProperties, client id %d\n", clientID);
    if (!tessel) {
        RESGATE_TRACE(0, NO_TESSEL);
        return -1;
    }
    SANClient *client = getSANClient(tessel, clientID);
    if (!client) {
        RESGATE_TRACE(0, NO_CLIENT, clientID);
        return -1;
    }
    // Fetched once and used twice: first for the device access, then again for the assignments of
    // each initiator.
    IscsiBlock<ISCSITarget> targets = targets_of(tessel, clientID);
    int n = iscsi_count(targets);
    for (int i = 0; i < n; ++i) {
        ISCSITarget *t = targets->entries[i];
        if (!t) continue;
        for (int d = 0; d < t->deviceCount; ++d) {
            ISCSIVirtualDevice *v = iscsi_at(t->devices, d);
            if (!v) {
                RESGATE_TRACE(0, "Abort because an iSCSI VirtualDevice is NULL for client %d.", clientID);
                return ISCSI_ERR_VDEV_ENTRY;
            }
            // The client is added with the mode of the target that holds the device, so the same
            // target's mode is needed when the access is taken away later.
            if (iscsiAddClientToVdev(v->vid, iscsi_access_byte(t->access), clientID) != 0)
                RESGATE_TRACE(0, "ERROR - client %d could not be added to vid %d.", clientID, v->vid);
        }
    }
    // Tested only after the device loop, so a client without properties has already received its
    // device access when ISCSI_ERR_PROPERTIES is returned.
    ISCSIProperties *p = client->ISCSIProperties;
    if (!p) {
        RESGATE_TRACE(0, "Abort because ISCSIProperties is NULL for client %d.", clientID);
        return ISCSI_ERR_PROPERTIES;
    }
    int type = _getInitiatorType(p->initiatorType);
    switch (p->initiatorType) {
        case ISCSI_TYPE_STATIONARY:
            // Each initiator is set and then given every target before the next one starts. With 2
            // initiators and 3 targets this sends 2 set commands and 6 assignments; if the fifth
            // assignment is refused, both initiators and the first 4 assignments remain in the
            // module.
            for (int k = 0; k < p->initiatorCount; ++k) {
                ISCSIInitiator *in = iscsi_at(p->initiators, k);
                if (!in) {
                    RESGATE_TRACE(0, "Abort because an iSCSI initiator is NULL for client %d.", clientID);
                    return ISCSI_ERR_PROPERTIES;
                }
                if (iscsiSetInitiator(clientID, in->name, type, p->initiatorOption, p->users) != 0) {
                    RESGATE_TRACE(0, "Abort because iSCSI initiator \"%s\" could not be set for client %d.",
                                  iscsi_or_null(in->name), clientID);
                    return ISCSI_ERR_INITIATOR;
                }
                for (int i = 0; i < n; ++i) {
                    ISCSITarget *t = targets->entries[i];
                    if (t && iscsiAssignTargetToInitiator(in->name, iscsi_module_name(t), type) != 0) {
                        RESGATE_TRACE(0, "Abort because iSCSI target \"%s\" could not assigned to initiator \"%s\", type \"stationary\".",
                                      iscsi_or_null(iscsi_module_name(t)), iscsi_or_null(in->name));
                        return ISCSI_ERR_TARGET_INIT;
                    }
                }
            }
            return 0;
        case ISCSI_TYPE_MOBILE:
        case ISCSI_TYPE_PUBLIC: {
            bool mobile = p->initiatorType == ISCSI_TYPE_MOBILE;
            // The initiator is set without a name for both types, and the users text travels in
            // its own field. Only the later assignment and removal of a mobile initiator use that
            // text as the name.
            if (iscsiSetInitiator(clientID, nullptr, type, p->initiatorOption, p->users) != 0) {
                if (mobile)
                    RESGATE_TRACE(0, "Abort because mobile iSCSI initiator could not be set for client %d.", clientID);
                else
                    RESGATE_TRACE(0, "Abort because public iSCSI initiator could not be set for client %d.", clientID);
                return ISCSI_ERR_INITIATOR;
            }
            for (int i = 0; i < n; ++i) {
                ISCSITarget *t = targets->entries[i];
                if (t)
                    if (int rc = assign_unnamed(p, iscsi_module_name(t))) return rc;
            }
            return 0;
        }
    }
    // Reached only for a stored type outside 1 to 3: no initiator command has been sent, and the
    // result is 0.
    return 0;
}

// Mirrors the second half of iscsiSetModuleByISCSIProperties in reverse: assignments first, then
// the initiator they belong to. The client's access to the devices is left alone. Command failures
// are traced only, so 0 means that the pass was completed, not that every command succeeded.
int iscsiRemoveByISCSIProperties(Tessel *tessel, int clientID) {
    RESGATE_TRACE(2, "Enter iscsiRemoveByISCSIProperties\n");
    if (!tessel) {
        RESGATE_TRACE(0, NO_TESSEL);
        return -1;
    }
    SANClient *client = getSANClient(tessel, clientID);
    if (!client) {
        RESGATE_TRACE(0, NO_CLIENT, clientID);
        return -1;
    }
    ISCSIProperties *p = client->ISCSIProperties;
    if (!p) {  // no caller passes one; nothing of it is in the module
        RESGATE_TRACE(0, "Abort because ISCSIProperties is NULL for client %d.", clientID);
        return -1;
    }
    IscsiBlock<ISCSITarget> targets = targets_of(tessel, clientID);
    int n = iscsi_count(targets);
    int type = _getInitiatorType(p->initiatorType);
    switch (p->initiatorType) {
        case ISCSI_TYPE_STATIONARY:
            for (int k = 0; k < p->initiatorCount; ++k) {
                ISCSIInitiator *in = iscsi_at(p->initiators, k);
                if (!in) continue;
                for (int i = 0; i < n; ++i) {
                    ISCSITarget *t = targets->entries[i];
                    if (t && iscsiUnassignTargetFromInitiator(in->name, iscsi_module_name(t), type) != 0)
                        RESGATE_TRACE(3, "iSCSI target \"%s\" could not be unassigned from initiator \"%s\", type \"stationary\".",
                                      iscsi_or_null(iscsi_module_name(t)), iscsi_or_null(in->name));
                }
                // Comes after the inner loop because the unassign commands still address this
                // initiator by its name.
                if (iscsiRemoveInitiator(in->name, type) != 0)
                    RESGATE_TRACE(3, "iSCSI initiator \"%s\" could not be removed.", iscsi_or_null(in->name));
            }
            break;
        case ISCSI_TYPE_MOBILE:
        case ISCSI_TYPE_PUBLIC: {
            bool mobile = p->initiatorType == ISCSI_TYPE_MOBILE;
            for (int i = 0; i < n; ++i)
                if (ISCSITarget *t = targets->entries[i]) unassign_target(p, iscsi_module_name(t));
            // A mobile initiator is removed under its users text although it was set with a null
            // name, the same addressing as in its target assignments. If the users text has
            // changed, the old configuration must be passed to reach the old entry.
            if (iscsiRemoveInitiator(mobile ? p->users : nullptr, type) != 0) {
                if (mobile)
                    RESGATE_TRACE(3, "iSCSI initiator type \"%s\" could not be removed.", "mobile");
                else
                    RESGATE_TRACE(3, "iSCSI initiator type \"public\" could not be removed.");
            }
            break;
        }
    }
    return 0;
}

int assignTargetToClient(Tessel *tessel, SANClient *client, int targetID) {
    if (!tessel || !client || !client->ISCSIProperties) return -1;
    ISCSITarget *t = XMLGetISCSITargetByID(tessel, targetID);
    ISCSIProperties *p = client->ISCSIProperties;
    // An unknown target id and an unknown initiator type both end here before any command is sent.
    if (!t || !known_type(p->initiatorType)) return -1;
    const char *name = iscsi_module_name(t);
    // Mobile and public clients need a single command, so there is nothing to undo for them when
    // it fails.
    if (p->initiatorType != ISCSI_TYPE_STATIONARY) return assign_unnamed(p, name);
    int type = _getInitiatorType(p->initiatorType);
    for (int k = 0; k < p->initiatorCount; ++k) {
        ISCSIInitiator *in = iscsi_at(p->initiators, k);
        if (!in) return ISCSI_ERR_PROPERTIES;
        if (iscsiAssignTargetToInitiator(in->name, name, type) == 0) continue;
        RESGATE_TRACE(0, "Abort because iSCSI target \"%s\" could not assigned to initiator \"%s\", type \"stationary\".",
                      iscsi_or_null(name), iscsi_or_null(in->name));
        // Only the entries before k are taken back, since entry k itself was refused. If entry 2
        // fails, entries 0 and 1 are unassigned again. A failure during this undo is traced and
        // does not change the result.
        for (int j = 0; j < k; ++j) {
            ISCSIInitiator *e = iscsi_at(p->initiators, j);
            if (e && iscsiUnassignTargetFromInitiator(e->name, name, type) != 0)
                RESGATE_TRACE(3, "iSCSI target \"%s\" could not be unassigned from initiator \"%s\", type \"stationary\".",
                              iscsi_or_null(name), iscsi_or_null(e->name));
        }
        return ISCSI_ERR_TARGET_INIT;
    }
    return 0;
}

// Returns 0 even when single unassign commands fail; -1 is given only when an argument, the
// properties, the target or a known type is lacking, and then nothing was sent.
int unassignTargetFromClient(Tessel *tessel, SANClient *client, int targetID) {
    if (!tessel || !client || !client->ISCSIProperties) return -1;
    ISCSITarget *t = XMLGetISCSITargetByID(tessel, targetID);
    if (!t || !known_type(client->ISCSIProperties->initiatorType)) return -1;
    unassign_target(client->ISCSIProperties, iscsi_module_name(t));
    return 0;
}

// The name comes from the caller and is not looked up among the client's initiators, so it also
// works for an initiator the configuration no longer lists. The targets come from the client's own
// id list.
int unassignTargetsFromInitiator(Tessel *tessel, SANClient *client, const char *initiatorName) {
    if (!tessel || !client || !initiatorName || !client->ISCSIProperties) return -1;
    ISCSITargetIDList *list = client->targetIDList;
    // A client without a target list has nothing to unassign and gives 0 whatever its type,
    // because this test stands before the type check.
    if (!list) return 0;
    if (client->ISCSIProperties->initiatorType != ISCSI_TYPE_STATIONARY) return -1;
    int type = _getInitiatorType(client->ISCSIProperties->initiatorType);
    for (int i = 0; i < list->count; ++i) {
        ISCSITargetID *id = iscsi_at(list->ids, i);
        ISCSITarget *t = id ? XMLGetISCSITargetByID(tessel, id->id) : nullptr;
        // An id that leads to no target ends the loop with -1; the targets before it have already
        // been unassigned.
        if (!t) return -1;
        if (iscsiUnassignTargetFromInitiator(initiatorName, iscsi_module_name(t), type) != 0)
            RESGATE_TRACE(0, "Error - iSCSI target \"%s\" could not be unassigned from initiator \"%s\", type \"stationary\".",
                          iscsi_or_null(iscsi_module_name(t)), initiatorName);
    }
    return 0;
}

int iscsiRemoveFromModule(Tessel *tessel) {
    RESGATE_TRACE(2, "Enter iscsiRemoveFromModule\n");
    if (!tessel) {
        RESGATE_TRACE(0, NO_TESSEL);
        return -1;
    }
    // All clients go before any target, so that the assignments, which carry target names, are
    // taken out while the targets still exist. Clients without iSCSI properties are passed over,
    // as iscsiRemoveByISCSIProperties would only refuse them.
    IscsiBlock<SANClient> clients(XMLGetSANClientIterator(tessel, 4));
    for (int i = 0; i < iscsi_count(clients); ++i) {
        SANClient *c = clients->entries[i];
        if (!c || !c->ISCSIProperties) continue;
        RESGATE_TRACE(3, "Unloading from iSCSI module client %d, \"%s\"", c->id, iscsi_or_null(c->name));
        iscsiRemoveByISCSIProperties(tessel, c->id);
    }
    const ISCSITargetList &l = tessel->ISCSITargetList;
    for (int i = 0; i < l.count; ++i)
        if (ISCSITarget *t = iscsi_at(l.targets, i)) iscsi_remove_target(t);
    return 0;
}

// Compares the target in both configurations and sends what the difference needs. A changed access
// mode first takes the old clients off the old devices and, at the very end, puts the new clients
// on the new devices. Between the two, the target is either adjusted in place (same name) or
// removed and built again (new name). An error return in the middle leaves the steps already done
// as they are.
int iscsiUpdateTargetProperties(Tessel *newTessel, Tessel *oldTessel, int targetID) {
    RESGATE_TRACE(2, "Enter iscsiUpdateTargetProperties, target id %d\n", targetID);
    if (!newTessel || !oldTessel) {
        RESGATE_TRACE(0, NO_TESSEL);
        return -1;
    }
    ISCSITarget *nt = XMLGetISCSITargetByID(newTessel, targetID);
    if (!nt) {
        RESGATE_TRACE(0, "Abort because ISCSITarget with id %d could not be found.", targetID);
        return -1;
    }
    const char *newName = iscsi_module_name(nt);
    ISCSITarget *ot = XMLGetISCSITargetByID(oldTessel, targetID);
    // With no old target there is nothing to compare, so only the target itself is set; its
    // devices and clients are not handled on this path.
    if (!ot) return iscsiSetTarget(targetID, newName, nt->ipAddress);
    RESGATE_TRACE(2, " iscsiUpdateTargetProperties, old target id %d\n", targetID);
    const char *oldName = iscsi_module_name(ot);
    // Compares the stored modes, not the attribute words made from them. A change from 3 to 4
    // therefore runs the full access pass although both stand for attribute 2.
    bool accessChanged = nt->access != ot->access;
    if (accessChanged) {
        RESGATE_TRACE(2, " iscsiUpdateTargetProperties, target access changed ");
        // Clients, devices and access mode are all taken from the old configuration, because that
        // is what the existing access was granted with.
        IscsiBlock<SANClient> clients = clients_of_target(oldTessel, targetID);
        for (int i = 0; i < iscsi_count(clients); ++i) {
            SANClient *c = clients->entries[i];
            if (!c) continue;
            for (int d = 0; d < ot->deviceCount; ++d)
                if (ISCSIVirtualDevice *v = iscsi_at(ot->devices, d))
                    iscsiDeleteClientFromVdev(v->vid, iscsi_access_byte(ot->access), c->id);
        }
    }
    // Holds the outcome of a changed address until the end, so that a failure there does not skip
    // giving the clients their access back.
    int result = 0;
    if (same_name(newName, oldName)) {
        if (accessChanged) {
            // The access mode is part of each device assignment, so every device is released and
            // assigned again, even when its LUN is unchanged.
            iscsi_unassign_devices(ot, oldName);
            if (int rc = assign_all_devices(nt)) return rc;
        } else {
            // Only differences are sent. If vid 7 moves from LUN 0 to LUN 2, it is unassigned and
            // assigned with 2; vid 9 with the same LUN on both sides is skipped; vid 11, new in
            // this configuration, is assigned straight away.
            for (int d = 0; d < nt->deviceCount; ++d) {
                ISCSIVirtualDevice *v = iscsi_at(nt->devices, d);
                if (!v) continue;
                ISCSIVirtualDevice *was = XMLGetISCSIVirtualDeviceByID(oldTessel, targetID, v->vid);
                if (was && was->lun == v->lun) continue;
                if (was && iscsiUnassignDevFromTarget(v->vid, oldName) != 0)
                    RESGATE_TRACE(3, "vid %d of iSCSI target \"%s\" could not be unassigned.", v->vid, oldName);
                if (int rc = iscsi_assign_device(v, newName, nt->access)) return rc;
            }
        }
        // The clients removed for an access change come back below also after a new address.
        if (!same_text(nt->ipAddress, ot->ipAddress)) result = iscsiSetTarget(targetID, newName, nt->ipAddress);
    } else {
        RESGATE_TRACE(2, " iscsiUpdateTargetProperties, target name changed ");
        // Teardown uses the old configuration throughout, because the module knows the target only
        // under its old name. The clients are unassigned first, then iscsi_remove_target releases
        // the devices and the target.
        IscsiBlock<SANClient> oldClients = clients_of_target(oldTessel, targetID);
        for (int i = 0; i < iscsi_count(oldClients); ++i)
            if (SANClient *c = oldClients->entries[i]) unassignTargetFromClient(oldTessel, c, targetID);
        iscsi_remove_target(ot);
        if (iscsiSetTarget(0, newName, nt->ipAddress) != 0) {
            RESGATE_TRACE(0, "Error, iSCSI target \"%s\" could not be set.", iscsi_or_null(newName));
            return ISCSI_ERR_TARGET;
        }
        // The devices are in place before the new configuration's clients are assigned to the
        // target below.
        if (int rc = assign_all_devices(nt)) return rc;
        IscsiBlock<SANClient> newClients = clients_of_target(newTessel, targetID);
        for (int i = 0; i < iscsi_count(newClients); ++i)
            if (SANClient *c = newClients->entries[i]) assignTargetToClient(newTessel, c, targetID);
    }
    if (accessChanged) {
        // Uses the new client and device lists, so a client or device that came with this change
        // gets access too, and one that was dropped does not get it back. A failed add is traced
        // and the remaining pairs are still tried.
        IscsiBlock<SANClient> clients = clients_of_target(newTessel, targetID);
        for (int i = 0; i < iscsi_count(clients); ++i) {
            SANClient *c = clients->entries[i];
            if (!c) continue;
            for (int d = 0; d < nt->deviceCount; ++d) {
                ISCSIVirtualDevice *v = iscsi_at(nt->devices, d);
                if (!v) continue;
                if (iscsiAddClientToVdev(v->vid, iscsi_access_byte(nt->access), c->id) == 0)
                    RESGATE_TRACE(3, "Successfully added client %d to vid %d.", c->id, v->vid);
                else
                    RESGATE_TRACE(0, "Client %d could not be added to vid %d.", c->id, v->vid);
            }
        }
    }
    return result;
}
