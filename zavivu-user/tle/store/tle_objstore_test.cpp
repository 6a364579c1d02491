// The object store on a repository device: first fit and its limits, deletion and its slots, reads
// and writes at the edges of an object, free-extent merges, stored stores out of bounds, write
// failures undone, and the management handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "corelink.h"
#include "tle_repo_fixture.h"

using namespace tlerepo;

namespace {

// Two views of one store: free_space() and names() walk the open store in memory, while
// stored_name() reads the device. The tests compare them to see whether a change, or its undoing,
// reached both.
class tle_objstore : public RepoDisk {
  protected:
    // Looked up again on each call because Obj_Initialize replaces the open store, which would
    // leave a kept pointer stale. free_space() and names() use the result unchecked, so they need
    // an open store.
    OBJ_CONTROL_BLOCK *store() { return LocObjMgmtFromRepID(kRepVID); }
    std::vector<std::pair<uint32_t, uint32_t>> free_space() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        OBJ_CONTROL_BLOCK *p = store();
        for (uint32_t i = 0; i < p->uiNoFreeSpace; ++i)
            out.push_back({p->FreeSpace[i].uiStartBlk, p->FreeSpace[i].uiEndBlk});
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // The cast takes the link pointer for the record itself, which holds only while List is
        // the first member of OBJ_INFO.
        for (OBJ_INFO *o = store()->pObjHdr; o; o = reinterpret_cast<OBJ_INFO *>(o->List.next))
            out.push_back(std::string(o->sobjectName, strnlen(o->sobjectName, 16)));
        return out;
    }
    // The name starts 4 bytes into the record: for slot 1 that is 0x1F400800 + 1024 + 4 =
    // 0x1F400C04. c_str() cuts the 16 bytes at the first zero.
    std::string stored_name(uint32_t slot) { return file_bytes(0x1F400800ull + 1024 * slot + 4, 16).c_str(); }
};

using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(tle_objstore, FirstFitUntilTheSpaceOrTheRecordsRunOut) {
    // Both ends of an extent are inclusive: 2048000 - 1024388 + 1 = 1023613 blocks.
    EXPECT_EQ((Extents{{1024388, 2048000}}), free_space());  // 1023613 blocks
    EXPECT_EQ(1u, store()->uiNoExtends);
    S_OBJ_HANDLER h1{}, again{};
    ASSERT_EQ(0u, Obj_Create("whole", 1023613, kRepVID, 0, &h1));
    // An extent used up completely leaves the table; no empty entry stays behind.
    EXPECT_EQ(Extents{}, free_space());
    EXPECT_EQ(198u, Obj_Create("more", 1, kRepVID, 0, &again));
    EXPECT_TRUE(traced("TLE_ERROR: OBJMGMT: no free space in the object mgmt"));
    // A name that exists answers its handle whatever the size.
    ASSERT_EQ(0u, Obj_Create("whole", 5, kRepVID, 0, &again));
    // The handle was zeroed and the failed create came before, so these fields show that the
    // existing-name path fills it in.
    EXPECT_EQ(kRepVID, again.RepID);
    EXPECT_STREQ("whole", again.sobjID);
    EXPECT_EQ(1023613u, store()->pObjHdr->uiNoBlocks);
    ASSERT_EQ(0u, Obj_Delete(&h1));
    EXPECT_EQ((Extents{{1024388, 2048000}}), free_space());

    // Sixty-four objects; the sixty-fifth finds no record and leaves the free space as it was.
    for (int i = 0; i < 64; ++i) {
        S_OBJ_HANDLER hi{};
        ASSERT_EQ(0u, Obj_Create(("o" + std::to_string(i)).c_str(), 2, kRepVID, 0, &hi)) << i;
    }
    // The 64 objects took 128 blocks from 1024388 on, so one extent from 1024516 to 2048000 is
    // left. Space is plentiful, and the next create can fail only for want of a record.
    Extents before = free_space();
    EXPECT_EQ(199u, Obj_Create("o64", 2, kRepVID, 0, &again));
    EXPECT_EQ(before, free_space());
    // The records are still all in use for the oversized request that follows, yet it answers 198
    // and not 199: the lack of space is reported ahead of the lack of a record.
    EXPECT_EQ(64u, store()->uiNoObjects);
    // Too large for any free extent; size 0; no store.
    EXPECT_EQ(198u, Obj_Create("big", 2000000, kRepVID, 0, &again));
    EXPECT_EQ(103u, Obj_Create("zero", 0, kRepVID, 0, &again));
    EXPECT_EQ(196u, Obj_Create("x", 1, 99, 0, &again));
    EXPECT_EQ(103u, Obj_Create(nullptr, 1, kRepVID, 0, &again));
}

// First fit places a at 1024388 to 1024391, b at 1024392 to 1024399 and c at 1024400 to 1024415.
// Deleting a moves the records of b and c down one slot each, but their data blocks stay where
// they are.
TEST_F(tle_objstore, DeletingTheFirstOfThreeRewritesSlotsZeroAndOne) {
    S_OBJ_HANDLER a{}, b{}, c{};
    ASSERT_EQ(0u, Obj_Create("a", 4, kRepVID, 0, &a));
    ASSERT_EQ(0u, Obj_Create("b", 8, kRepVID, 0, &b));
    ASSERT_EQ(0u, Obj_Create("c", 16, kRepVID, 0, &c));
    std::vector<uint8_t> data(8 * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
    ASSERT_EQ(0u, Obj_Write(&b, 0, 8, data.data()));
    ASSERT_EQ(0u, Obj_Delete(&a));
    EXPECT_EQ("b", stored_name(0));
    EXPECT_EQ("c", stored_name(1));
    EXPECT_EQ("c", stored_name(2));  // stale: the count is 2
    // The object count is at byte 1064 of the control block, stored little-endian, so 2 reads as
    // 02000000.
    EXPECT_EQ("02000000", bvtest_hex(file_bytes(0x1F400000ull + 1064, 4)));
    EXPECT_EQ(103u, Obj_Delete(&a));

    // Opened again, the store holds b and c, and b's data; the open store was replaced.
    ASSERT_EQ(0u, Obj_Initialize(kRepVID, 0, rep));
    EXPECT_EQ(gpObject, store());
    // A store that was added without removing the old one would show up here as a second list
    // entry.
    EXPECT_EQ(nullptr, gpObject->List.next);
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), names());
    // The four blocks of a stay a separate extent because b lies between them and the free tail.
    EXPECT_EQ((Extents{{1024388, 1024391}, {1024416, 2048000}}), free_space());
    std::vector<uint8_t> got(8 * 512);
    // The handle dates from before the reopening. It still works because it carries the VID and
    // the name, by which the record is found again.
    ASSERT_EQ(0u, Obj_Read(&b, 0, 8, got.data()));
    EXPECT_EQ(data, got);
    // Starts at -1 so that a 0 has to come from the check itself.
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("\"names\": [\"b\", \"c\"]")) << out;
}

TEST_F(tle_objstore, ReadsAndWritesStayInsideTheObject) {
    S_OBJ_HANDLER h{};
    ASSERT_EQ(0u, Obj_Create("obj", 10, kRepVID, 0, &h));
    // Despite its name, zero holds 0xEE bytes: it is the untouched copy that buf is compared with
    // after the read that must move nothing.
    std::vector<uint8_t> buf(20 * 512, 0xEE), zero(20 * 512, 0xEE);
    struct Case {
        const char *what;
        bool write;
        uint32_t off, n, want;
    } cases[] = {
        {"read at the end", false, 10, 1, 0},       {"write at the end", true, 10, 1, 103},
        {"read of 0 blocks", false, 0, 0, 103},     {"write past the end", true, 5, 10, 103},
        {"read past the end", false, 9, 2, 103},    {"more than the object", false, 0, 11, 103},
        {"write of the last block", true, 9, 1, 0}, {"read of it", false, 9, 1, 0},
    };
    // The object has 10 blocks, so offsets 0 to 9 are valid and offset plus count may reach 10: 9
    // + 1 passes, 9 + 2 does not. The read at the end runs first, while buf still has its fill.
    for (const Case &c : cases) {
        uint32_t st = c.write ? Obj_Write(&h, c.off, c.n, buf.data()) : Obj_Read(&h, c.off, c.n, buf.data());
        EXPECT_EQ(c.want, st) << c.what;
        if (std::string(c.what) == "read at the end") {
            EXPECT_EQ(zero, buf) << "no data";
        }
    }
    EXPECT_TRUE(traced(
        "TLE_INFO: OBJMGMT: the BlockOffset exceed the no of blocks in the object: Indicates End of Data"));
    S_OBJ_HANDLER bad = h;
    set_text(bad.sobjID, 16, "nosuch");
    EXPECT_EQ(103u, Obj_Read(&bad, 0, 1, buf.data()));
    EXPECT_EQ(103u, Obj_Write(&h, 0, 1, nullptr));
    EXPECT_EQ(103u, Obj_Read(nullptr, 0, 1, buf.data()));
    // A repository without a store answers 103 when reached through a handle, whereas Obj_Create
    // and Obj_CleanUp answer 196 for it.
    bad.RepID = 99;
    EXPECT_EQ(103u, Obj_Write(&bad, 0, 1, buf.data()));
    EXPECT_EQ(0u, Obj_Close(&h));
    // A second close after a single create must leave the count at 0 and still answer 0.
    EXPECT_EQ(0u, Obj_Close(&h));
    EXPECT_EQ(0, atomic_read(&store()->pObjHdr->count));
}

// Extents touch when one ends a block before the next begins, as 199 and 200 do. The table stays
// sorted by start block, so a returned extent that touches none goes in at its place in the order.
TEST_F(tle_objstore, ReturnedExtentsMergeWithTheirNeighbours) {
    struct Case {
        const char *what;
        Extents free;
        std::pair<uint32_t, uint32_t> back;
        Extents want;
        uint32_t st;
    } cases[] = {
        {"fills the gap: three become one", {{100, 199}, {300, 399}}, {200, 299}, {{100, 399}}, 0},
        {"joins the end of one", {{100, 199}, {500, 599}}, {200, 249}, {{100, 249}, {500, 599}}, 0},
        {"joins the front of one", {{100, 199}, {500, 599}}, {450, 499}, {{100, 199}, {450, 599}}, 0},
        {"between, touching none",
         {{100, 199}, {500, 599}},
         {300, 349},
         {{100, 199}, {300, 349}, {500, 599}},
         0},
        {"after all", {{100, 199}}, {300, 349}, {{100, 199}, {300, 349}}, 0},
        {"into an empty table", {}, {300, 349}, {{300, 349}}, 0},
    };
    for (const Case &c : cases) {
        // A zeroed control block outside the server's list is enough here, since the call works on
        // the in-memory table alone and needs no attached device.
        std::unique_ptr<OBJ_CONTROL_BLOCK> p(new OBJ_CONTROL_BLOCK());
        for (auto [s, e] : c.free) p->FreeSpace[p->uiNoFreeSpace++] = {s, e};
        OBJ_EXTEND x{c.back.first, c.back.second};
        EXPECT_EQ(c.st, DelObjFreeSpace(p.get(), &x)) << c.what;
        Extents got;
        for (uint32_t i = 0; i < p->uiNoFreeSpace; ++i)
            got.push_back({p->FreeSpace[i].uiStartBlk, p->FreeSpace[i].uiEndBlk});
        EXPECT_EQ(c.want, got) << c.what;
    }
    // Sixty-four free extents and one that touches none: refused, the table unchanged.
    std::unique_ptr<OBJ_CONTROL_BLOCK> p(new OBJ_CONTROL_BLOCK());
    // The extents run 1000 to 1004, 1010 to 1014 and so on up to 1630 to 1634, with gaps of five
    // blocks, so none touch and the table is full.
    for (uint32_t i = 0; i < 64; ++i) p->FreeSpace[p->uiNoFreeSpace++] = {1000 + 10 * i, 1004 + 10 * i};
    OBJ_EXTEND x{5000, 5001};
    EXPECT_EQ(103u, DelObjFreeSpace(p.get(), &x));
    EXPECT_EQ(64u, p->uiNoFreeSpace);
    // A full table does not stop a merge: 1005 follows 1004 and 1009 precedes 1010, so entries 0
    // and 1 become 1000 to 1014 and one entry is freed.
    OBJ_EXTEND touching{1005, 1009};  // joins 0 and 1
    EXPECT_EQ(0u, DelObjFreeSpace(p.get(), &touching));
    EXPECT_EQ(63u, p->uiNoFreeSpace);
    EXPECT_EQ(1014u, p->FreeSpace[0].uiEndBlk);
}

TEST_F(tle_objstore, StoredStoreOutOfBoundsIsNeitherOpenedNorRewritten) {
    S_OBJ_HANDLER keep{};
    ASSERT_EQ(0u, Obj_Create("keep", 3, kRepVID, 0, &keep));
    std::string good = file_bytes(0x1F400000ull, 2048);
    struct Case {
        const char *what;
        // Byte offset in the control block. The extents begin at 32 and the free extents at 544,
        // 64 entries of 8 bytes each (start, then end), followed by the counts from 1056 on. So 32
        // + 4 is the end of the first extent.
        size_t at;
        uint32_t value;
    } cases[] = {
        {"65 objects", 1064, 65},
        {"65 extents", 1060, 65},
        {"65 free extents", 1056, 65},
        {"an extent past the area", 32 + 4, 2048001},
        {"a free extent inside the information area", 544, 1024100},
    };
    for (const Case &c : cases) {
        // Each case starts from the good copy, so exactly one field is wrong at a time.
        std::string bad = good;
        store_le32(&bad[c.at], c.value);
        patch(0x1F400000ull, bad);
        EXPECT_EQ(197u, Obj_Initialize(kRepVID, 0, rep)) << c.what;
        EXPECT_EQ(bad, file_bytes(0x1F400000ull, 2048)) << c.what << ": nothing written";
        // The stored store has to be checked before the open one is replaced; otherwise a refused
        // open would lose the working store.
        EXPECT_EQ((std::vector<std::string>{"keep"}), names()) << c.what << ": the open store stays";
    }
    // An object record whose extent leaves the data area.
    patch(0x1F400000ull, good);
    std::string rec = file_bytes(0x1F400800ull, 1024);
    // 1024000 is the control block's own block, below the data area that begins at 1024388. The
    // control block is good again, so the refusal comes from the record.
    store_le32(&rec[28], 1024000);
    patch(0x1F400800ull, rec);
    EXPECT_EQ(197u, Obj_Initialize(kRepVID, 0, rep));
    // A store without a signature is made anew (its objects are gone).
    patch(0x1F400000ull + 12, "X");
    // Slot 0 still carries the bad extent from above, and that does not matter: without a
    // signature the store starts with no objects.
    ASSERT_EQ(0u, Obj_Initialize(kRepVID, 0, rep));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(0u, Obj_CleanUp(kRepVID));
    EXPECT_EQ(196u, Obj_CleanUp(kRepVID));
    EXPECT_EQ(108u, Obj_Initialize(99, 0, nullptr));
    // A device handle must be at least 1, so both 0 and a negative value are refused before the
    // store is touched.
    rep->hAttach = 0;
    EXPECT_EQ(103u, Obj_Initialize(kRepVID, 0, rep));
    rep->hAttach = -3;
    EXPECT_EQ(103u, Obj_Initialize(kRepVID, 0, rep));
    rep->hAttach = h;
}

TEST_F(tle_objstore, FailedWritesUndoCreationAndDeletion) {
    S_OBJ_HANDLER a{}, b{}, c{};
    ASSERT_EQ(0u, Obj_Create("a", 4, kRepVID, 0, &a));
    ASSERT_EQ(0u, Obj_Create("b", 8, kRepVID, 0, &b));
    Extents before = free_space();
    // The information slot of a third object cannot be written.
    int f = medium_error(1024004 + 4, 1024004 + 5);
    // Space and a record are available, so the create gets as far as the write. Its failure must
    // give back the extent and take the record off the list again.
    EXPECT_EQ(115u, Obj_Create("c", 2, kRepVID, 0, &c));
    EXPECT_EQ(before, free_space());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names());
    kbv_test_fault_clear(f);
    // The same create succeeds once the fault is gone, so the failed attempt left nothing behind.
    ASSERT_EQ(0u, Obj_Create("c", 2, kRepVID, 0, &c));
    // Slot 1 cannot be rewritten: the deletion of a is undone in memory and the slots restored.
    before = free_space();
    // A record is two blocks, so slot k starts at block 1024004 + 2k and slot 1 covers 1024006 and
    // 1024007.
    f = medium_error(1024004 + 2, 1024004 + 3);
    EXPECT_EQ(115u, Obj_Delete(&a));
    EXPECT_TRUE(traced("TLE_ERROR: OBJMGMT: flush obj info failed"));
    // The record of a must return to the head of the list and not its end, because slots are
    // written in list order.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names());
    EXPECT_EQ(before, free_space());
    EXPECT_EQ(3u, store()->uiNoObjects);
    // Slot 0 can be written during the fault, so the deletion may already have put b there. The
    // undo has to write a back.
    EXPECT_EQ("a", stored_name(0));
    kbv_test_fault_clear(f);
    // The control block cannot be written.
    f = medium_error(1024000, 1024003);
    EXPECT_EQ(115u, Obj_Delete(&a));
    kbv_test_fault_clear(f);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names());
    // The stored control block could not change and still counts three objects, so the slots must
    // again match that count and order.
    EXPECT_EQ("a", stored_name(0));
    EXPECT_EQ("b", stored_name(1));
    ASSERT_EQ(0u, Obj_Delete(&a));
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), names());
    // A failed data write answers 115, a failed read 107.
    f = medium_error(1024388, 2048000);
    std::vector<uint8_t> buf(512);
    // The fault covers the data area only. The record of b is still found, and just the transfer
    // fails.
    EXPECT_EQ(115u, Obj_Write(&b, 0, 1, buf.data()));
    EXPECT_EQ(107u, Obj_Read(&b, 0, 1, buf.data()));
    kbv_test_fault_clear(f);
}

TEST_F(tle_objstore, HandlersStoreTheirStatus) {
    S_INIT_OBJ_MGMT init{};
    init.RepID = kRepVID;
    init.ucCreateNew = 1;
    EXPECT_EQ(0u, M_InitializeObjMgmt(&init));
    EXPECT_EQ(0u, init.uiStatus);
    S_CREATE_OBJ cr{};
    set_text(cr.name, sizeof cr.name, "report");
    cr.sizeBLock = 4;
    cr.RepID = kRepVID;
    EXPECT_EQ(0u, M_CreateNewObj(&cr));
    EXPECT_STREQ("report", cr.Handle.sobjID);
    std::vector<uint8_t> data(4 * 512, 0x3C), got(4 * 512);
    // The 99 is a preset status; the 0 expected afterwards shows that the handler stored its own.
    // The 77 and 5 in later records serve the same end.
    S_WRITE_OBJ w{0, 4, data.data(), 99, cr.Handle};
    EXPECT_EQ(0u, M_WriteObj(&w));
    EXPECT_EQ(0u, w.uiStatus);
    S_READ_OBJ r{0, 4, got.data(), 99, cr.Handle};
    EXPECT_EQ(0u, M_ReadObj(&r));
    EXPECT_EQ(data, got);
    // Two blocks in, four blocks would end at 6 in an object of 4.
    r.uiBlockOffset = 2;
    EXPECT_EQ(103u, M_ReadObj(&r));
    EXPECT_EQ(103u, r.uiStatus);
    S_CLOSE_OBJ cl{77, cr.Handle};
    EXPECT_EQ(0u, M_CloseObj(&cl));
    EXPECT_EQ(0u, cl.uiStatus);
    S_DELETE_OBJ del{77, cr.Handle};
    EXPECT_EQ(0u, M_DeleteObj(&del));
    EXPECT_EQ(103u, M_DeleteObj(&del));
    EXPECT_EQ(103u, del.uiStatus);
    S_CLEANUP_OBJ_MGMT cu{kRepVID, 5};
    EXPECT_EQ(0u, M_CleanUpObjMgmt(&cu));
    EXPECT_EQ(196u, M_CleanUpObjMgmt(&cu));
    EXPECT_EQ(196u, cu.uiStatus);
    init.RepID = 99;
    EXPECT_EQ(108u, M_InitializeObjMgmt(&init));
    EXPECT_EQ(108u, init.uiStatus);
    EXPECT_TRUE(traced("TLE_ERROR: OBJMGMT: InitializeObjMgmt failed RepID 99 Status 108"));
}

// The store's commands as a management client sends them: each record through the command IPC with
// the buffers its marshalling line names.
int store_commands(ioctllib_msg *m) {
    // The handler's answer is passed on as the result of the command, so a status such as 103
    // reaches the sender both as the return value and in the record.
    switch (m->function_code) {
        case 35:
            return int(M_GetVaultInfo(m->buffer));
        case 71:
            return int(Rep_SaveFile(static_cast<S_SAVE_FILE *>(m->buffer)));
        case 72:
            return int(Rep_RestoreFile(static_cast<S_RESTORE_FILE *>(m->buffer)));
        case 112:
            return int(M_InitializeObjMgmt(m->buffer));
        case 113:
            return int(M_CleanUpObjMgmt(m->buffer));
        case 114:
            return int(M_CreateNewObj(m->buffer));
        case 115:
            return int(M_DeleteObj(m->buffer));
        case 116:
            return int(M_CloseObj(m->buffer));
        case 117:
            return int(M_ReadObj(m->buffer));
        case 118:
            return int(M_WriteObj(m->buffer));
    }
    // A code not listed gets a negative answer, which cannot be mistaken for one of the store's
    // statuses.
    return -25;
}
int no_codes(ioctllib_msg *) {
    return -25;
}

TEST_F(tle_objstore, CommandsTravelWithTheirBuffers) {
    // The first callback refuses whatever it gets, so a command that answers 0 below was served by
    // store_commands.
    ASSERT_EQ(0, init_mgtcmd(no_codes, store_commands));
    S_INIT_OBJ_MGMT init{kRepVID, 1, 99};
    EXPECT_EQ(0, exec_tlecmd(112, &init, sizeof init));
    EXPECT_EQ(0u, init.uiStatus);
    S_CREATE_OBJ cr{};
    set_text(cr.name, sizeof cr.name, "cfg");
    cr.sizeBLock = 3;
    cr.RepID = kRepVID;
    EXPECT_EQ(0, exec_tlecmd(114, &cr, sizeof cr));
    EXPECT_STREQ("cfg", cr.Handle.sobjID);
    // The 0xEE fill differs from the data, so equality after the read proves that the blocks came
    // back to the sender's buffer.
    std::vector<uint8_t> data(3 * 512), got(3 * 512, 0xEE);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3);
    S_WRITE_OBJ w{0, 3, data.data(), 99, cr.Handle};
    EXPECT_EQ(0, exec_tlecmd(118, &w, sizeof w));
    // The record is copied back after the command, and its pointer must still be the sender's own,
    // not one used along the way.
    EXPECT_EQ(data.data(), w.buf);
    S_READ_OBJ r{0, 3, got.data(), 99, cr.Handle};
    EXPECT_EQ(0, exec_tlecmd(117, &r, sizeof r));
    EXPECT_EQ(data, got);
    EXPECT_EQ(got.data(), r.buf);
    r.uiBlockOffset = 1;
    // Offset 1 plus 3 blocks passes the end of the 3-block object. The status must travel back in
    // the record on failure as well.
    EXPECT_EQ(103, exec_tlecmd(117, &r, sizeof r));
    EXPECT_EQ(103u, r.uiStatus);
    S_CLOSE_OBJ cl{99, cr.Handle};
    EXPECT_EQ(0, exec_tlecmd(116, &cl, sizeof cl));
    S_DELETE_OBJ del{99, cr.Handle};
    EXPECT_EQ(0, exec_tlecmd(115, &del, sizeof del));
    S_GET_VAULT_INFO vi{kRepVID, {}};
    // A preset 7 that has to be overwritten by the answer, which counts no tapes.
    vi.VaultInfo.iNoTapesInVault = 7;
    EXPECT_EQ(0, exec_tlecmd(35, &vi, sizeof vi));
    EXPECT_EQ(0, vi.VaultInfo.iNoTapesInVault);

    // 5000 bytes are nine blocks of 512 and 392 bytes more, so the size must be kept in bytes. The
    // pattern repeats every 251 bytes, out of step with the blocks, so a misplaced block would
    // show.
    std::vector<uint8_t> file(5000);
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i % 251);
    S_SAVE_FILE sf{kRepVID, {}, 2, uint32_t(file.size()), file.data()};
    set_text(sf.sFileName, sizeof sf.sFileName, "system.cfg");
    EXPECT_EQ(0, exec_tlecmd(71, &sf, sizeof sf));
    S_RESTORE_FILE rs{kRepVID, {}, 0, 0, nullptr};  // a null pointer carries nothing: the header comes back
    set_text(rs.sFileName, sizeof rs.sFileName, "system.cfg");
    EXPECT_EQ(0, exec_tlecmd(72, &rs, sizeof rs));
    EXPECT_EQ(5000u, rs.uiFileSizeB);
    EXPECT_EQ(2, rs.iInstance);
    EXPECT_EQ(nullptr, rs.ucFileData);
    // Restoring takes two calls: the first, without a buffer, reports the size, and the second
    // fills a buffer of that size. rs keeps the size and instance from the first call.
    std::vector<uint8_t> back(rs.uiFileSizeB);
    rs.ucFileData = back.data();
    EXPECT_EQ(0, exec_tlecmd(72, &rs, sizeof rs));
    EXPECT_EQ(file, back);

    S_CLEANUP_OBJ_MGMT cu{kRepVID, 99};
    EXPECT_EQ(0, exec_tlecmd(113, &cu, sizeof cu));
    EXPECT_EQ(0u, cu.uiStatus);
    shutdown_mgtcmd();
}

}  // namespace
