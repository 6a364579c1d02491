// The Fibre Channel port passes of load, takeover and failback.
#include "fc_ports.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conf_fd.h"
#include "fc_target.h"
#include "fc_wwpn.h"
#include "mgr_trace.h"
#include "resgate_util.h"

namespace {

bool empty(const char *t) {
    return !t || !*t;
}
// A null text becomes "", because the %s of a trace format and strtoul both need a real string.
const char *txt(const char *t) {
    return t ? t : "";
}

// The adapters of the passes that are not the third: the iterator's, in mode 1 or 2 unless all.
std::vector<PhysicalAdapter *> iterated(Tessel *tessel, bool all) {
    // Holds borrowed pointers: the adapters stay part of the configuration, so a caller that
    // writes through one, as fc_takeover_activate does with the mode, changes the configuration
    // itself.
    std::vector<PhysicalAdapter *> v;
    // A null tessel or a null iterator yields an empty vector, so the passes then simply do
    // nothing.
    XMLAdapterIterator *it = tessel ? XMLGetPhysicalAdapterIterator(tessel, -1) : nullptr;
    for (int i = 0; it && i < it->count; ++i) {
        PhysicalAdapter *a = it->entries[i];
        if (a && (all || a->mode == FC_MODE_INITIATOR || a->mode == FC_MODE_TARGET)) v.push_back(a);
    }
    // Releases the iterator block only. The adapter pointers were copied out before this, and free
    // accepts the null case.
    free(it);
    return v;
}

// An alias entry with a WWPN, converted: false for an entry without one or one that does not convert.
bool alias_of(const AliasWWPN *e, uint8_t w[8], uint8_t *loop) {
    // An entry without a WWPN is passed over silently, while a malformed one is traced by
    // fc_wwpn_from_text.
    if (!e || empty(e->wwpn)) return false;
    if (!fc_wwpn_from_text(e->wwpn, w)) return false;
    const char *l = txt(e->loopAddress);
    char *end = nullptr;
    // strtoul reports an overflow only through errno and never clears it, so an old value would
    // make a good address look bad.
    errno = 0;
    unsigned long v = strtoul(l, &end, 16);
    // Each test catches a different case: an empty text, for which strtoul would give 0, trailing
    // characters, overflow, and a value wider than a byte. "1F" passes as 31, "1G" stops at the G,
    // and "100" is 256 and too large.
    if (!*l || *end || errno || v > 0xFF) {
        RESGATE_TRACE(0, "alias %s: loop address [%s] is not a hexadecimal byte", e->wwpn, l);
        return false;
    }
    *loop = uint8_t(v);
    return true;
}

// A WWPN text as bytes; false for an absent or empty text (silently) and for one that is not a WWPN.
bool port_wwpn(const char *text, uint8_t w[8]) {
    return !empty(text) && fc_wwpn_from_text(text, w);
}

// A list without entries counts as no list. The passes rely on this: a null result is what sends
// them on to passWwpn or standbyWwpn.
const AliasWWPNList *list_or_null(const AliasWWPNList *l) {
    return l && l->count > 0 && l->entries ? l : nullptr;
}

// The set-target-mode results that are not failures.
bool mode_ok(int rc) {
    return rc == 0 || rc == FC_MODE_LINK_BUSY;
}

// Adds every alias of a list; with the messages of the branch.
void add_aliases(const PhysicalAdapter *a, const uint8_t *port, const AliasWWPNList *l, const char *failFmt,
                 const char *doneFmt, int fd, void (*after)(const AliasWWPN *, const uint8_t *, void *), void *arg) {
    for (int i = 0; i < l->count; ++i) {
        uint8_t w[8], loop = 0;
        // Null entries and malformed ones are dropped here, so the traces below can print the
        // entry's wwpn without a check.
        if (!alias_of(l->entries[i], w, &loop)) continue;
        int rc = _io_fc_add_alias(port, w, loop, fd);
        if (rc != 0) RESGATE_TRACE(0, failFmt, txt(a->wwpn), l->entries[i]->wwpn, int(loop), rc);
        // Traced after a failure as well, where rc is the errno that _io_fc_add_alias returned.
        RESGATE_TRACE(2, doneFmt, txt(a->wwpn), l->entries[i]->wwpn, int(loop), rc);
        // The callback runs whatever the add returned, so a failed add does not keep the alias
        // from getting its port properties.
        if (after) after(l->entries[i], w, arg);
    }
}

// Activates or deactivates every alias of a list.
void switch_aliases(const PhysicalAdapter *a, const uint8_t *port, const AliasWWPNList *l, bool on,
                    const char *failFmt, const char *doneFmt, int fd) {
    for (int i = 0; i < l->count; ++i) {
        uint8_t w[8], loop = 0;
        // The loop address is not sent by these commands, but alias_of still demands a valid one.
        // The aliases that add_aliases skipped are therefore skipped here too.
        if (!alias_of(l->entries[i], w, &loop)) continue;
        int rc = on ? _io_fc_activate_alias(port, w, fd) : _io_fc_deactivate_alias(port, w, fd);
        if (rc != 0) RESGATE_TRACE(0, failFmt, txt(a->wwpn), l->entries[i]->wwpn, rc);
        RESGATE_TRACE(2, doneFmt, txt(a->wwpn), l->entries[i]->wwpn, rc);
    }
}

// What alias_props needs beyond the alias itself, handed through the void pointer of add_aliases.
// It lives on the caller's stack, which is enough because add_aliases keeps no pointer to it after
// returning.
struct PropsArg {
    const char *name;
    const char *host;
    // Must match failText: one %s when failText is set, as in kProps, and two, for the alias and
    // the server name, when it is null.
    const char *failFmt;
    const char *failText;  // the text the failure names; null: the alias
    int fd;
};
// Callback for add_aliases. The properties go to the alias WWPN in w, not to the physical port
// that carries it.
void alias_props(const AliasWWPN *e, const uint8_t *w, void *p) {
    auto *a = static_cast<PropsArg *>(p);
    // The host may be null, as with a missing failover address, and is then sent on as "". The
    // name needs no such guard, since both callers pass it through txt first.
    if (_io_fc_set_port_properties(w, a->name, txt(a->host), a->fd) != 0) {
        if (a->failText)
            RESGATE_TRACE(0, a->failFmt, a->failText);
        else
            RESGATE_TRACE(0, a->failFmt, e->wwpn, a->name);
    }
}

const char kProps[] = "addIOResource() _io_fc_set_port_properties(%s) fail\n";

}  // namespace

void fc_load_port_properties(Tessel *tessel, int local, int fd) {
    if (!tessel) return;
    ConfFd f(fd);
    const char *name = txt(tessel->name);
    // Passing true takes in adapters of every mode. The mode is tested only further down, for the
    // server's own announcement.
    for (PhysicalAdapter *a : iterated(tessel, true)) {
        // In the two takeover cases an alias-capable adapter with aliases gets its properties per
        // alias instead, from alias_props in fc_load_aliases.
        if (isAliasCapable(a)) continue;
        uint8_t w[8];
        if (!port_wwpn(a->wwpn, w)) continue;
        // Covers FC_PASS_OWN as well as FC_PASS_NOT_LOCAL. Only a port with a passWwpn is
        // announced, under the tessel's name with the primary's address, and without such an
        // address nothing is sent.
        if (local != FC_PASS_LOCAL) {
            const char *addr = fcFailoverAddress(tessel->failoverPrimary);
            if (!empty(a->passWwpn) && addr && _io_fc_set_port_properties(w, name, addr, f.get()) != 0)
                RESGATE_TRACE(0, kProps, a->wwpn);
            continue;
        }
        // The server's own name and address go only to ports already in target mode.
        if (a->mode == FC_MODE_TARGET && _io_fc_set_port_properties(w, name, txt(tessel->ipAddress), f.get()) != 0)
            RESGATE_TRACE(0, kProps, a->wwpn);
        const FailoverServer *sec = tessel->failoverSecondary;
        const char *addr = fcFailoverAddress(sec);
        // Independent of the mode test above: a port with a passWwpn is announced for the
        // secondary, provided that server has both a name and an address.
        if (!empty(a->passWwpn) && sec && !empty(sec->name) && addr &&
            _io_fc_set_port_properties(w, sec->name, addr, f.get()) != 0)
            RESGATE_TRACE(0, kProps, a->passWwpn);
    }
}

void fc_load_aliases(Tessel *tessel, int local, int fd) {
    if (!tessel) return;
    if (local == FC_PASS_OWN && tessel->failoverPrimary) return;
    ConfFd f(fd);
    const char *name = txt(tessel->name);
    for (PhysicalAdapter *a : iterated(tessel, false)) {
        bool capable = isAliasCapable(a);
        uint8_t w[8];
        if (local == FC_PASS_OWN) {
            // An own load only registers aliases. It sends no properties for them and leaves the
            // identities of all ports alone, so an adapter without a usable list is skipped.
            const AliasWWPNList *l = capable ? list_or_null(a->AliasWWPNList) : nullptr;
            if (!l || !port_wwpn(a->wwpn, w)) continue;
            RESGATE_TRACE(3, "add alias for adapter %d\n", a->number);
            add_aliases(a, w, l, "addIOResource() _io_fc_add_alias(%s, %s , %d) fail,rc=%d\n",
                        "addIOResource() _io_fc_add_alias(%s, %s , %d) ,rc=%d\n", f.get(), nullptr, nullptr);
        } else if (local == FC_PASS_NOT_LOCAL) {
            // The standby aliases take precedence: passWwpn is looked at only when the adapter is
            // not alias-capable or its standby list is empty.
            const AliasWWPNList *l = capable ? list_or_null(a->StandbyAliasWWPNList) : nullptr;
            if (l) {
                if (!port_wwpn(a->wwpn, w)) continue;
                PropsArg p{name, fcFailoverAddress(tessel->failoverPrimary),
                           "addIOResource() _io_fc_set_port_properties(%s, %s) fail\n", nullptr, f.get()};
                add_aliases(a, w, l, "addIOResource() _io_fc_add_alias(%s, %s , %d) fail ,rc =%d\n",
                            "addIOResource() _io_fc_add_alias(%s, %s , %d) ,rc =%d\n", f.get(), alias_props, &p);
            } else if (!empty(a->passWwpn)) {
                uint8_t pass[8];
                // Both texts must convert before the port is touched, as the command needs the
                // current and the new WWPN.
                if (!port_wwpn(a->wwpn, w) || !port_wwpn(a->passWwpn, pass)) continue;
                RESGATE_TRACE(2, "(%s pass %s)\n", a->wwpn, a->passWwpn);
                // From here on the port answers to passWwpn. fc_takeover_activate depends on this
                // and addresses the port by that WWPN when it sets the mode.
                if (_io_fc_change_target_wwpn(w, pass, f.get()) != 0)
                    RESGATE_TRACE(0, "addIOResource() io_fc_change_target_wwpn(%s pass %s) fail\n", a->wwpn,
                                  a->passWwpn);
            }
        } else {
            const AliasWWPNList *l = capable ? list_or_null(a->AliasWWPNList) : nullptr;
            if (l) {
                if (!port_wwpn(a->wwpn, w)) continue;
                // kProps has a single %s, so failText is set and a failure names the port instead
                // of the alias.
                PropsArg p{name, tessel->ipAddress, kProps, a->wwpn, f.get()};
                add_aliases(a, w, l, "addIOResource() _io_fc_add_alias(%s, %s , %d) fail,rc=%d\n",
                            "addIOResource() _io_fc_add_alias(%s, %s , %d) ,rc=%d\n", f.get(), alias_props, &p);
            } else if (!empty(a->standbyWwpn)) {
                uint8_t stdby[8];
                if (!port_wwpn(a->standbyWwpn, stdby) || !port_wwpn(a->wwpn, w)) continue;
                // The port goes from its standby WWPN back to its own, the reverse of the change
                // in the local branch of fc_failback_ports.
                if (_io_fc_change_target_wwpn(stdby, w, f.get()) != 0)
                    RESGATE_TRACE(0, "addIOResource() io_fc_change_target_wwpn(stdby %s %s) fail\n", a->standbyWwpn,
                                  a->wwpn);
            }
        }
    }
}

void fc_load_activate(Tessel *tessel, int, int fd) {
    if (!tessel) return;
    ConfFd f(fd);
    PhysicalResource &pr = tessel->physicalResource;
    for (int i = 0; i < pr.adapterCount; ++i) {
        // This pass reads the array directly, so the checks for a missing array, null entries and
        // the mode, which iterated makes for the other passes, are repeated here.
        PhysicalAdapter *a = pr.adapters ? pr.adapters[i] : nullptr;
        if (!a || (a->mode != FC_MODE_INITIATOR && a->mode != FC_MODE_TARGET)) continue;
        uint8_t w[8];
        if (!port_wwpn(a->wwpn, w)) continue;
        // Alias-capable adapters get their aliases activated and no mode command. The others get
        // the configured mode, and each one set to target holds up the pass for the wait inside
        // _io_fc_set_target_mode.
        if (isAliasCapable(a)) {
            const AliasWWPNList *l = list_or_null(a->AliasWWPNList);
            if (!l) continue;
            RESGATE_TRACE(3, "add alias for adapter %d\n", a->number);
            switch_aliases(a, w, l, true, "addIOResource() _io_fc_alias(%s, %s ) fail,rc=%d\n",
                           "addIOResource() _io_fc_activate_alias(%s, %s) ,rc=%d\n", f.get());
        } else if (!mode_ok(_io_fc_set_target_mode(w, a->mode, f.get()))) {
            RESGATE_TRACE(0, "wwpn %s fail\n", a->wwpn);
        }
    }
}

void fc_takeover_activate(Tessel *tessel, int local, int fd) {
    if (!tessel) return;
    ConfFd f(fd);
    for (PhysicalAdapter *a : iterated(tessel, false)) {
        bool capable = isAliasCapable(a);
        uint8_t w[8];
        if (local != FC_PASS_LOCAL) {
            const AliasWWPNList *l = capable ? list_or_null(a->StandbyAliasWWPNList) : nullptr;
            if (l) {
                if (port_wwpn(a->wwpn, w))
                    switch_aliases(a, w, l, true, "addIOResource() _io_fc_activate_alias(%s, %s ) fail , rc=%d\n",
                                   "addIOResource() _io_fc_activate_alias(%s, %s ) , rc=%d\n", f.get());
            } else if (!empty(a->passWwpn) && port_wwpn(a->passWwpn, w)) {
                // Changes the caller's configuration before the command is sent, and the new mode
                // stays even if the command fails. The adapters of this loop were already
                // selected, so the change does not affect which are visited.
                a->mode = FC_MODE_TARGET;
                RESGATE_TRACE(2, "WWPN (%02x%02x%02x%02x%02x%02x%02x%02x)\n", w[0], w[1], w[2], w[3], w[4], w[5], w[6],
                              w[7]);
                // Addressed by the passWwpn in w, because fc_load_aliases has already moved the
                // port to that identity.
                if (!mode_ok(_io_fc_set_target_mode(w, FC_MODE_TARGET, f.get())))
                    RESGATE_TRACE(0, "Set Target WWPN (%s) fail", a->passWwpn);
            }
        } else {
            const AliasWWPNList *l = capable ? list_or_null(a->AliasWWPNList) : nullptr;
            // Both branches below address the port by its own WWPN, so an adapter without a valid
            // one is left out altogether.
            if (!port_wwpn(a->wwpn, w)) continue;
            if (l) {
                switch_aliases(a, w, l, true, "addIOResource() _io_fc_activate_alias(%s, %s) fail,rc=%d\n",
                               "addIOResource() _io_fc_activate_alias(%s, %s) ,rc=%d\n", f.get());
            } else if (!empty(a->standbyWwpn)) {
                RESGATE_TRACE(2, "wwpn (%02x%02x%02x%02x%02x%02x%02x%02x)\n", w[0], w[1], w[2], w[3], w[4], w[5], w[6],
                              w[7]);
                // Uses the configured mode rather than forcing target mode, so a port configured
                // as initiator returns as initiator.
                if (!mode_ok(_io_fc_set_target_mode(w, a->mode, f.get())))
                    RESGATE_TRACE(0, "wwpn (%s) fail\n", a->wwpn);
            }
        }
    }
}

void fc_failback_ports(Tessel *tessel, int local, int fd) {
    if (!tessel) return;
    ConfFd f(fd);
    for (PhysicalAdapter *a : iterated(tessel, false)) {
        bool capable = isAliasCapable(a);
        uint8_t w[8];
        // The port's own WWPN is needed in each branch, as the alias carrier, the identity to
        // return to, or the one to give up.
        if (!port_wwpn(a->wwpn, w)) continue;
        if (local != FC_PASS_LOCAL) {
            const AliasWWPNList *l = capable ? list_or_null(a->StandbyAliasWWPNList) : nullptr;
            uint8_t pass[8];
            if (l) {
                // The aliases are only deactivated; this pass does not remove them from the port.
                switch_aliases(a, w, l, false, "quickRemoveIOResource() _io_fc_deactivate_alias(%s, %s ) fail, rc=%d\n",
                               "quickRemoveIOResource() _io_fc_deactivate_alias(%s, %s ), rc=%d\n", f.get());
            } else if (!empty(a->passWwpn) && port_wwpn(a->passWwpn, pass)) {
                RESGATE_TRACE(2, "Set passive(target)(%s) to wwpn(init)(%s)\n", a->passWwpn, a->wwpn);
                // The order matters: the port first gets its own WWPN back, and the mode command
                // below then addresses it by that WWPN.
                if (_io_fc_change_target_wwpn(pass, w, f.get()) != 0)
                    RESGATE_TRACE(0, "Set (passive %s %s) fail\n", a->passWwpn, a->wwpn);
                // Sent even if the change of identity failed. Unlike the takeover, any nonzero
                // result is traced here, a busy link included.
                if (_io_fc_set_target_mode(w, FC_MODE_INITIATOR, f.get()) != 0)
                    RESGATE_TRACE(0, "Set (%s) initiator fail\n", a->wwpn);
            }
        } else {
            const AliasWWPNList *l = capable ? list_or_null(a->AliasWWPNList) : nullptr;
            uint8_t s[8];
            if (l) {
                switch_aliases(a, w, l, false, "quickRemoveIOResource() _io_fc_deactivate_alias(%s, %s) fail, rc=%d\n",
                               "quickRemoveIOResource() _io_fc_deactivate_alias(%s, %s) rc=%d\n", f.get());
            } else if (!empty(a->standbyWwpn) && port_wwpn(a->standbyWwpn, s)) {
                RESGATE_TRACE(2, "wwpn(target)(%s) to standby(init)(%s)\n", a->wwpn, a->standbyWwpn);
                // The port gives up its own WWPN for the standby one, so the monitor command that
                // follows has to address it by s.
                if (_io_fc_change_target_wwpn(w, s, f.get()) != 0)
                    RESGATE_TRACE(0, "Change target WWPN (%s) to monitor (%s) fail", a->wwpn, a->standbyWwpn);
                RESGATE_TRACE(2, "Set Target WWPN (%02x%02x%02x%02x%02x%02x%02x%02x)", s[0], s[1], s[2], s[3], s[4],
                              s[5], s[6], s[7]);
                if (_io_fc_set_target_mode(s, FC_MODE_MONITOR, f.get()) != 0)
                    RESGATE_TRACE(0, "Set Target WWPN (%s) initiator fail\n", a->wwpn);
            }
        }
    }
}
