// Reservations between attachments of two or three hosts on one virtual disk.
#include <gtest/gtest.h>

#include <cstring>

#include "brevan_resv.h"
#include "bv_byteorder.h"
#include "bvtest_sysroot.h"
#include "memmgr.h"
#include "scsi_check.h"
#include "vdev.h"

namespace {

// Runs SCSI-2 and persistent reservation commands from three attachments against one virtual disk.
// The prout, prin and conflict helpers build the CDBs and call the reservation code; the tests
// then read the outcome from the return code and directly from the shared device (holder,
// registration count, generation) and the attachments (key, unit attention). A persistent
// reservation needs a registration first, so tests register a key, reserve with it, and only then
// check conflicts, release or preemption. Each test gets a fresh device and fresh attachments.
class scsi_resv : public ::testing::Test {
protected:
    BvTestSysroot root;
    brevan_vDevice *v = nullptr;
    brevan_t *a = nullptr, *b = nullptr, *c = nullptr;

    // The device has to exist before attach can refer to it by its number, 5. A failed ASSERT here
    // makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(0, qln_memmgr_init());
        ASSERT_EQ(0, brevan_rdev_startup());
        ASSERT_EQ(0, init_attachments());
        v = new_vdev(5);
        ASSERT_NE(nullptr, v);
        v->devType = VDEV_TYPE_VDISK;
        a = attach(1);
        b = attach(2);
        c = attach(3);
    }
    // Undoes SetUp's three startup calls in reverse order.
    void TearDown() override {
        shutdown_attachments();
        brevan_rdev_cleanup();
        qln_memmgr_deinit();
    }
    brevan_t *attach(int client) {
        // EXPECT instead of ASSERT, since gtest's fatal assertions can't be used in a function
        // that returns a value.
        EXPECT_NE(nullptr, brevan_new_client(v, client, 3));
        int h = brevan_vdev_attach(5, client, 3, nullptr, 0, 0, client, 0);
        EXPECT_GT(h, 0);
        brevan_t *t = get_attachment_from_handle(h);
        // Starts each attachment without a pending condition, so a later nonzero value comes from
        // a reservation command.
        t->unit_attention = 0;
        return t;
    }

    static void done(void *p, uint32_t code) { *static_cast<uint32_t *>(p) = code; }
    // PERSISTENT RESERVE OUT with the reservation key and the service action key.
    uint32_t prout(brevan_t *t, int sa, int type, uint64_t key, uint64_t sakey, uint8_t flags = 0) {
        // Byte 1 is the service action, byte 2 the type with scope 0, and bytes 5 to 8 the
        // parameter list length, 24.
        uint8_t cdb[10] = {0x5F, uint8_t(sa), uint8_t(type), 0, 0, 0, 0, 0, 24, 0};
        uint8_t p[24] = {};
        store_be64(p, key);
        store_be64(p + 8, sakey);
        p[20] = flags;
        // A start value that makes the comparison below fail if the completion never runs.
        uint32_t seen = 0xDEAD;
        uint32_t r = brevan_persistent_reserve_out(t, done, &seen, cdb, p, 24);
        EXPECT_EQ(r, seen);   // the completion runs before the return, with the same code
        return r;
    }
    uint32_t prin(brevan_t *t, int sa, uint32_t alloc, std::vector<uint8_t> *out) {
        uint8_t cdb[10] = {0x5E, uint8_t(sa), 0, 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc), 0};
        // alloc must not exceed these 4096 bytes. The 0xEE fill makes bytes that were counted but
        // never written stand out from zeros.
        std::vector<uint8_t> buf(4096, 0xEE);
        uint32_t len = alloc;
        // len goes in as the room available and comes back as the number of bytes returned, which
        // sets the size of out.
        uint32_t r = brevan_persistent_reserve_in(t, cdb, buf.data(), &len);
        out->assign(buf.begin(), buf.begin() + len);
        return r;
    }
    // Only the opcode is set. 1 means the command conflicts for this attachment, 0 that it may
    // proceed.
    int conflict(brevan_t *t, uint8_t op) {
        uint8_t cdb[16] = {op};
        return brevan_reservation_conflict(v, t, cdb);
    }
};

TEST_F(scsi_resv, Scsi2AgainstPersistent) {
    // RESERVE(6) while another host is registered conflicts even though nobody holds a reservation.
    ASSERT_EQ(0u, prout(b, 0, 0, 0, 0xB));
    EXPECT_EQ(-13, brevan_reserve_vdev(a, nullptr));
    ASSERT_EQ(0u, prout(b, 0, 0, 0xB, 0));   // unregister
    EXPECT_EQ(0u, v->num_persistent_registrations);

    // A SCSI-2 holder gets conflicts on PR IN and OUT; the other host conflicts on data commands.
    ASSERT_EQ(0, brevan_reserve_vdev(a, nullptr));
    std::vector<uint8_t> d;
    EXPECT_EQ(PR_CONFLICT, prin(a, 0, 64, &d));
    EXPECT_EQ(PR_CONFLICT, prout(a, 0, 0, 0, 0xA));
    EXPECT_EQ(0, conflict(a, 0x2A));
    EXPECT_EQ(1, conflict(b, 0x28));
    // INQUIRY and RELEASE(6) pass for a host that doesn't hold the reservation, unlike READ(10)
    // above. The release then succeeds without effect.
    EXPECT_EQ(0, conflict(b, 0x12));
    EXPECT_EQ(0, conflict(b, 0x17));
    EXPECT_EQ(-13, brevan_reserve_vdev(b, nullptr));
    EXPECT_EQ(0, brevan_release_vdev(b, nullptr));   // another's reservation stays
    EXPECT_EQ(a, v->reserved_by);
    EXPECT_EQ(0, brevan_release_vdev(a, nullptr));
    EXPECT_EQ(nullptr, v->reserved_by);

    // Third party: the named initiator may use the device, the reserving host may not.
    device_id tp{};
    // Matches the initiator id given to c, which is how the reservation made by a comes to admit
    // c.
    tp.id[7] = 3;
    c->initiator = tp;
    ASSERT_EQ(0, brevan_reserve_vdev(a, &tp));
    EXPECT_EQ(0, conflict(c, 0x2A));
    EXPECT_EQ(1, conflict(b, 0x2A));
    // RESERVE(6) passes this check even for an outsider; brevan_reserve_vdev itself refuses it, as
    // the -13 above shows.
    EXPECT_EQ(0, conflict(b, 0x16));
}

TEST_F(scsi_resv, RegisterKeysAndLimits) {
    EXPECT_EQ(0u, prout(a, 0, 0, 0, 0xA1));
    EXPECT_EQ(PR_CONFLICT, prout(a, 0, 0, 0x99, 0xA2));   // wrong reservation key
    EXPECT_EQ(0u, prout(a, 6, 0, 0x99, 0xA2));            // REGISTER AND IGNORE EXISTING KEY
    EXPECT_EQ(0xA2u, load_be64(a->reservation_key));
    v->devType = VDEV_TYPE_OTHER_VDISK;   // no persistence through power loss on this type
    // Flag 1 asks for persistence through power loss. The refusal must also leave b unregistered.
    EXPECT_EQ(PR_INVALID_PARAM, prout(b, 0, 0, 0, 0xB, 1));
    EXPECT_EQ(0, b->reservation_key_valid);
    v->devType = VDEV_TYPE_VDISK;
    EXPECT_EQ(0u, prout(c, 0, 0, 0, 0xC, 1));
    EXPECT_EQ(1, v->PTPL_A);
    uint8_t bad_prout[10] = {0x5F, 0, 0, 0, 0, 0, 0, 0, 20, 0};
    uint8_t p[24] = {};
    uint32_t seen = 0;
    // The CDB announces 20 parameter bytes where 24 are needed. The 24 passed as the last argument
    // doesn't make up for it, and the completion still runs with the error.
    EXPECT_EQ(PR_INVALID_FIELD, brevan_persistent_reserve_out(a, done, &seen, bad_prout, p, 24));
    EXPECT_EQ(PR_INVALID_FIELD, seen);

    // The 256th registration.
    v->num_persistent_registrations = 255;
    // The counter is set by hand instead of making 255 registrations, so this checks the limit
    // alone.
    EXPECT_EQ(PR_NO_REG_RESOURCES, prout(b, 0, 0, 0, 0xB));
}

TEST_F(scsi_resv, ConflictTableByType) {
    ASSERT_EQ(0u, prout(a, 0, 0, 0, 0xA));
    // Types 1 and 3 are write exclusive and exclusive access for the holder; 5 and 6 are the same
    // for all registrants. So b may write under type 5 once registered, while INQUIRY and
    // PERSISTENT RESERVE IN pass even under type 6.
    struct {
        int type;
        bool b_registered;
        uint8_t op;
        int expect;
    } cases[] = {
        {1, false, 0x28, 0}, {1, false, 0x2A, 1}, {1, false, 0x25, 0}, {3, false, 0x28, 1},
        {5, false, 0x2A, 1}, {5, true, 0x2A, 0},  {6, false, 0x28, 1}, {6, true, 0x28, 0},
        {6, false, 0x12, 0}, {6, false, 0x5E, 0},
    };
    for (auto &cs : cases) {
        if (cs.b_registered) {
            ASSERT_EQ(0u, prout(b, 6, 0, 0, 0xB));
        }
        ASSERT_EQ(0u, prout(a, 1, cs.type, 0xA, 0)) << cs.type;
        EXPECT_EQ(cs.expect, conflict(b, cs.op)) << "type " << cs.type << " op " << std::hex << int(cs.op);
        EXPECT_EQ(0, conflict(a, cs.op));
        EXPECT_EQ(1, conflict(a, 0x16));   // the holder conflicts only on SCSI-2 commands
        // The release names the same type as the reservation. With b's key set back to 0 below,
        // the next row starts with only a registered.
        ASSERT_EQ(0u, prout(a, 2, cs.type, 0xA, 0));
        if (cs.b_registered) {
            ASSERT_EQ(0u, prout(b, 6, 0, 0, 0));
        }
    }
}

TEST_F(scsi_resv, ReadKeysReservationAndCapabilities) {
    ASSERT_EQ(0u, prout(a, 0, 0, 0, 0x1111));
    ASSERT_EQ(0u, prout(b, 0, 0, 0, 0x2222));
    ASSERT_EQ(0u, prout(c, 0, 0, 0, 0x3333));
    std::vector<uint8_t> d;
    ASSERT_EQ(0u, prin(a, 0, 12, &d));
    auto m = scsi_decode("prin-keys", d.data(), d.size(), root.sub("/tmp"));
    EXPECT_EQ("12", m["len"]);
    // The full answer is an 8-byte header and 3 * 8 = 24 bytes of keys. Cutting it to 12 bytes
    // must not change the announced length, from which a host learns how much room to offer.
    EXPECT_EQ("24", m["additional"]);
    EXPECT_EQ("3", m["generation"]);
    ASSERT_EQ(0u, prin(a, 0, 64, &d));
    m = scsi_decode("prin-keys", d.data(), d.size(), root.sub("/tmp"));
    EXPECT_EQ("0000000000001111,0000000000002222,0000000000003333", m["keys"]);
    // Less than the 8-byte header is refused rather than cut.
    EXPECT_EQ(PR_NO_RESOURCES, prin(a, 0, 7, &d));

    ASSERT_EQ(0u, prin(a, 1, 64, &d));
    // Without a reservation the answer is the header alone; with one, 8 + 16 = 24 bytes.
    EXPECT_EQ(8u, d.size());
    ASSERT_EQ(0u, prout(b, 1, 6, 0x2222, 0));
    ASSERT_EQ(0u, prin(a, 1, 64, &d));
    m = scsi_decode("prin-resv", d.data(), d.size(), root.sub("/tmp"));
    EXPECT_EQ("24", m["len"]);
    EXPECT_EQ("16", m["additional"]);
    EXPECT_EQ("0000000000002222", m["key"]);
    EXPECT_EQ("6", m["type"]);
    ASSERT_EQ(0u, prin(a, 1, 12, &d));
    EXPECT_EQ(12u, d.size());

    ASSERT_EQ(0u, prin(a, 2, 64, &d));
    m = scsi_decode("prin-caps", d.data(), d.size(), root.sub("/tmp"));
    EXPECT_EQ("1", m["ptpl_c"]);
    EXPECT_EQ("1", m["tmv"]);
    // In the first byte, 0x6A, bits 1, 3, 5 and 6 are set, one for each type that
    // ConflictTableByType tries.
    EXPECT_EQ("0x6a00", m["types"]);
    EXPECT_EQ(PR_INVALID_FIELD, prin(a, 3, 64, &d));
}

TEST_F(scsi_resv, ClearPreemptAndRelease) {
    ASSERT_EQ(0u, prout(a, 0, 0, 0, 0xA));
    ASSERT_EQ(0u, prout(b, 0, 0, 0, 0xB));
    ASSERT_EQ(0u, prout(a, 1, 5, 0xA, 0));

    // Releasing type 5 tells the other registered attachments only.
    ASSERT_EQ(0u, prout(a, 2, 5, 0xA, 0));
    // The low byte is the ASC and the high byte the ASCQ: 0x42A is 2Ah/04h, reservations released.
    // c isn't registered and a sent the command, so neither is told.
    EXPECT_EQ(0x42A, b->unit_attention);
    EXPECT_EQ(0, c->unit_attention);
    EXPECT_EQ(0, a->unit_attention);
    b->unit_attention = 0;

    // PREEMPT naming the holder's key moves the reservation and unregisters the old holder.
    ASSERT_EQ(0u, prout(a, 1, 1, 0xA, 0));
    uint32_t gen = v->generation;
    // The first key is b's own, the second that of the registration to remove; type 3 replaces the
    // old type 1.
    ASSERT_EQ(0u, prout(b, 4, 3, 0xB, 0xA));
    EXPECT_EQ(b, v->reserved_by);
    EXPECT_EQ(0, a->reservation_key_valid);
    EXPECT_EQ(0x52A, a->unit_attention);
    EXPECT_EQ(gen + 1, v->generation);
    EXPECT_EQ(1u, v->num_persistent_registrations);
    EXPECT_EQ(PR_CONFLICT, prout(b, 4, 3, 0xB, 0x77));   // nothing to preempt

    // CLEAR unregisters everybody and zeroes the page.
    ASSERT_EQ(0u, prout(a, 0, 0, 0, 0xA));
    ASSERT_EQ(0u, prout(c, 0, 0, 0, 0xC));
    gen = v->generation;
    // c is registered but doesn't hold the reservation, which is enough for CLEAR.
    ASSERT_EQ(0u, prout(c, 3, 0, 0xC, 0));
    EXPECT_EQ(gen + 1, v->generation);
    EXPECT_EQ(0u, v->num_persistent_registrations);
    EXPECT_EQ(nullptr, v->reserved_by);
    // 2Ah/03h, reservations preempted, takes the place of the 0x52A that PREEMPT left on a.
    EXPECT_EQ(0x32A, a->unit_attention);
    EXPECT_EQ(0x32A, b->unit_attention);
    EXPECT_EQ(0, c->unit_attention);
    static const uint8_t zero[4096] = {};
    EXPECT_EQ(0, memcmp(zero, v->pr_page, 4096));
}

TEST_F(scsi_resv, CleanupAndReset) {
    ASSERT_EQ(0, brevan_reserve_vdev(a, nullptr));
    // A SCSI-2 reservation is dropped by a reset, unlike the persistent one below.
    brevan_reset_reservation(v);
    EXPECT_EQ(nullptr, v->reserved_by);
    ASSERT_EQ(0u, prout(a, 0, 0, 0, 0xA));
    ASSERT_EQ(0u, prout(a, 1, 1, 0xA, 0));
    brevan_reset_reservation(v);   // persistent state survives a reset
    EXPECT_EQ(a, v->reserved_by);
    uint32_t gen = v->generation;
    brevan_cleanup_reservation(a);
    EXPECT_EQ(nullptr, v->reserved_by);
    EXPECT_EQ(0u, v->num_persistent_registrations);
    // Losing the reservation and the registration together counts as one generation step.
    EXPECT_EQ(gen + 1, v->generation);
}

}  // namespace
