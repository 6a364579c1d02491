// The repository store on a real repository device (SCSI execution on the kernel stand-in's SAN): a
// scenario that fills every area, read back by the independent reader and spot-checked with xxd, dd
// and cmp; injected medium errors; the saved file's edges; removals; and the reader's own teeth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tle_repo_fixture.h"

using namespace tlerepo;

namespace {

// Adds to the formatted repository a set of devices that the tests share, with helpers that follow
// the order of calls a store user has to keep. The records are members, so they last for the whole
// test body, and start zero-filled: a field that no helper sets is stored as zero.
class tle_repo : public RepoDisk {
  protected:
    // The devices the scenario adds, in the order it adds them.
    Rec<VIRTUAL_LIBRARY> libA, libB;
    // A library record points to its drive table and does not own it. This one serves libA; libB
    // has none, so add_vdrive must not be given libB.
    std::vector<VIRTUAL_TAPE_DRIVE *> tableA = std::vector<VIRTUAL_TAPE_DRIVE *>(TLE_LIB_MAX_DRIVES);
    Rec<VIRTUAL_TAPE_DRIVE> sa, d202, d203;
    Rec<_LCB> plib;
    std::vector<_DCB *> ptable = std::vector<_DCB *>(TLE_PLIB_MAX_DRIVES);
    Rec<_DCB> pd402, pd403;

    // Fills in the stored fields but leaves pDrives null. A library takes 2 blocks and one more
    // for each slot, so 100 slots make a run of 102.
    void make_lib(VIRTUAL_LIBRARY *l, uint32_t vid, int slots) {
        l->VID = vid;
        l->iLibType = 3;
        l->iNoSlots = slots;
        l->iFirstSlotEleAddr = 1000;
        l->uiRepVersion = 4;
        set_text(l->sVendorID, sizeof l->sVendorID, "ACMEVTL");
        set_text(l->sProductID, sizeof l->sProductID, "LIBRARY-EIGHT");
        set_text(l->sName, sizeof l->sName, vid == 101 ? "empty library" : "hundred slots");
    }
    void make_drive(VIRTUAL_TAPE_DRIVE *d, uint32_t vid) {
        d->VID = vid;
        d->iDriveType = 3;
        d->iDriveStatus = 1;
        d->uiRepVersion = 4;
        set_text(d->sVendorID, sizeof d->sVendorID, "ACMEVTL");
        set_text(d->sSerialNumber, sizeof d->sSerialNumber, ("SN" + std::to_string(vid)).c_str());
    }
    // A library or stand-alone drive as the creation commands store it.
    void add_vlib(VIRTUAL_LIBRARY *l) {
        // Rep_AddVLib leaves both counts to its caller. They are raised once it has succeeded, and
        // the control block is then written so that the stored count covers the new entry.
        ASSERT_EQ(0u, Rep_AddVLib(rep, l));
        rep->ulNoLibs++;
        rep->ulTotalDevices++;
        ASSERT_EQ(0u, WriteRepository(rep));
    }
    // Adds a drive to library l, or a stand-alone one when l is null. The drive joins the
    // library's table and count first, because the call also rewrites the library's record. The
    // answer is the first failing status, or that of the final control block write.
    uint32_t add_vdrive(VIRTUAL_LIBRARY *l, VIRTUAL_TAPE_DRIVE *d) {
        if (l) l->pDrives[l->iDrivesInLib++] = d;
        uint32_t st = Rep_AddVDrive(rep, l, d);
        if (st) {
            // Takes the drive back out, so that the library in memory again matches its stored
            // record and the same addition can be tried later.
            if (l) l->pDrives[--l->iDrivesInLib] = nullptr;
            return st;
        }
        rep->ulTotalDevices++;
        return WriteRepository(rep);
    }
    // The runs are handed out first fit in the order of the calls: 101 gets bits 0 and 1, 102 gets
    // 2 to 103, 201 gets 104, 202 and 203 get 105 and 106, 401 gets 107 and 108, 402 and 403 get
    // 109 and 110. Later tests use these positions, so a change of order here moves their block
    // numbers.
    void devices() {
        make_lib(libA.get(), 101, 0);
        libA->pDrives = tableA.data();
        make_lib(libB.get(), 102, 100);
        for (int i = 0; i < 16; ++i) libB->ucKeyBuf[i] = uint8_t(0xA0 + i);
        set_text(reinterpret_cast<char *>(libB->ucKeyName), sizeof libB->ucKeyName, "lib-key");
        add_vlib(libA.get());
        add_vlib(libB.get());
        make_drive(sa.get(), 201);
        ASSERT_EQ(0u, add_vdrive(nullptr, sa.get()));
        make_drive(d202.get(), 202);
        make_drive(d203.get(), 203);
        ASSERT_EQ(0u, add_vdrive(libA.get(), d202.get()));
        ASSERT_EQ(0u, add_vdrive(libA.get(), d203.get()));
        plib->VID = 401;
        plib->pDrives = ptable.data();
        set_text(plib->sName, sizeof plib->sName, "robot");
        // Unlike the virtual devices, physical ones are counted by the store: nothing here raises
        // ulTotalDevices, yet the scenario ends with 8.
        ASSERT_EQ(0u, Rep_AddPhysLib(rep, plib.get()));
        for (_DCB *pd : {pd402.get(), pd403.get()}) {
            pd->VID = pd == pd402.get() ? 402 : 403;
            pd->iACSID = 1, pd->iLSMID = 2, pd->iPanelID = 3, pd->iDeviceID = int32_t(pd->VID);
            pd->hLib = plib.get();
            // As with virtual drives, the drive is in the library's table and count before the
            // store is called.
            plib->pDrives[plib->iDrivesInLib++] = pd;
            ASSERT_EQ(0u, Rep_AddPhysDrive(rep, plib.get(), pd));
        }
    }
    // Runs the independent reader over the backing file and expects exit status 0 and no error
    // line. rc starts at -1, so a status that was not filled in fails too. The output is returned
    // for callers to search.
    std::string checked() {
        int rc = -1;
        std::string out = check(&rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_EQ(std::string::npos, out.find("ERROR:")) << out;
        return out;
    }
};

// Fills a tape record as the slot and vault tests need it. Every keyed tape gets the same 16
// bytes, so in the reader's output it is the name, such as key-301, and the place that tell the
// keys apart.
void make_tape(VIRTUAL_TAPE *t, uint32_t vid, const char *barcode, bool key) {
    // The reader reports a slot's tape copy without this signature as an error.
    memcpy(t->ucSig, kTLETapeSig, sizeof t->ucSig);
    t->VID = vid;
    set_text(t->sBarCode, sizeof t->sBarCode, barcode);
    // 100 GiB. The shift needs a 64-bit operand, as the result does not fit in 32 bits.
    t->ullMaxCapacityB = 100ull << 30;
    t->ullAllocatedSizeB = 100ull << 30;
    t->ulTapeHdrSize512B = 327680;
    t->bTapeHasVarBlocks = 1;
    t->bReplicationActive = 1;  // never survives into a stored copy
    t->ullFirstFileMarkLoc = ~0ull;
    t->handle = -1;
    if (key) {
        for (int i = 0; i < 16; ++i) t->ucKeyBuf[i] = uint8_t(0x31 + 7 * i);
        set_text(reinterpret_cast<char *>(t->ucKeyName), sizeof t->ucKeyName,
                 ("key-" + std::to_string(vid)).c_str());
    }
}

// Builds one key entry as the reader prints it. The result is searched for as plain text, so
// spacing and member order must match exactly. A null name leaves that member out, as for jobs.
std::string key_json(const uint8_t *key, const char *name, const std::string &where) {
    std::string s = "{\"key\": \"" + bvtest_hex(key, 16) + "\", ";
    if (name) s += "\"name\": \"" + std::string(name) + "\", ";
    return s + "\"where\": \"" + where + "\"}";
}

// Reads n bytes as plain hex with a tool that shares no code with the store. xxd breaks long plain
// output into lines, so the newlines are removed before comparing.
std::string xxd(const std::string &file, uint64_t at, int n) {
    return bvtest_output("xxd -s " + std::to_string(at) + " -l " + std::to_string(n) + " -p " + file +
                         " | tr -d '\\n'");
}

// Puts something in each area of the repository, including deletions and both full and empty
// slots, then has three parties look at the disk: the independent reader, command line tools on
// fixed offsets, and the store's own decoders filling a second control block.
TEST_F(tle_repo, ScenarioIsWhatTheIndependentReaderFinds) {
    gbEnableDebug = 1;  // the placeholder notice traces without the TLE_ prefix
    devices();
    // Tapes with devices of their own (for their GUIDs), in two slots of the hundred-slot library.
    const uint8_t g301[16] = {0x30, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x31};
    const uint8_t g302[16] = {0x30, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0x32};
    // Both disks lie on the same unit behind the repository's 2050048 blocks and end before the
    // unit's 2097152, so they cannot overlap it or each other.
    ASSERT_EQ(0, add_disk(301, 2048, 2060000, g301));
    ASSERT_EQ(0, add_disk(302, 2048, 2070000, g302));
    Rec<VIRTUAL_TAPE> t301, t302;
    make_tape(t301.get(), 301, "SLOT3TAPE", true);
    make_tape(t302.get(), 302, "SLOT7TAPE", false);
    // The fourth member is the slot's VID, given wrong on purpose: 0 for the full slots and a
    // left-over 555 for the empty one. The update must replace it with the tape's VID, or with
    // TLE_NO_VID where there is no tape.
    SLOT s3{3, 1, 1003, 0, t301.get()}, s7{7, 1, 1007, 0, t302.get()}, s9{9, 0, 0, 555, nullptr};
    ASSERT_EQ(0u, Rep_UpdateSlotInfo(libB.get(), &s3));
    ASSERT_EQ(0u, Rep_UpdateSlotInfo(libB.get(), &s7));
    ASSERT_EQ(0u, Rep_UpdateSlotInfo(libB.get(), &s9));
    EXPECT_EQ(301u, s3.VID);
    EXPECT_EQ(TLE_NO_VID, s9.VID);
    EXPECT_EQ(1, t301->bReplicationActive);  // the copy's flag is cleared, not the record's

    // 127 jobs, the first index that has one each; a 128th finds no room and writes nothing.
    std::vector<Rec<_JOB>> jobs(128);
    for (int i = 0; i < 128; ++i) {
        jobs[i]->ulJobID = uint32_t(1000 + i);
        set_text(jobs[i]->sVBarCode, 13, "SLOT3TAPE");
    }
    // Job 5 alone gets a key, so it is the one job expected in the reader's key list.
    for (int i = 0; i < 16; ++i) jobs[5]->ucKeyBuf[i] = uint8_t(0xC0 | i);
    for (int i = 0; i < 127; ++i) {
        // The last argument marks a new job, which takes the lowest free index. With nothing
        // deleted in between, job i gets index i, from 0 to 126.
        ASSERT_EQ(0u, Rep_AddUpdateJob(rep, jobs[i].get(), true)) << i;
        EXPECT_EQ(uint32_t(i), jobs[i]->ulJobIndex);
    }
    // The request count is taken just before the call, so an equal count afterwards proves that
    // the refusal needed no device access.
    uint64_t io = kbv_test_requests(RDEV_IO);
    EXPECT_EQ(118u, Rep_AddUpdateJob(rep, jobs[127].get(), true));
    EXPECT_EQ(io, kbv_test_requests(RDEV_IO));
    EXPECT_TRUE(traced("TLE_ERROR: Job area full"));
    EXPECT_EQ(-1, GetFreeJobQEntry(rep));

    // Vault entries with and without a key; one deleted again.
    Rec<VIRTUAL_TAPE> v501, v502, v503;
    make_tape(v501.get(), 501, "VAULT501", true);
    make_tape(v502.get(), 502, "VAULT502", false);
    make_tape(v503.get(), 503, "VAULT503", false);
    for (VIRTUAL_TAPE *t : {v501.get(), v502.get(), v503.get()}) ASSERT_EQ(0u, _AddTapeToVault(rep, t));
    // Deleting the middle entry leaves a gap in the vault, so the reader and the later InitVault
    // must both find 503 behind it.
    ASSERT_EQ(0u, DelTapeFromVault(502));
    EXPECT_EQ(2u, rep->pVault->ulTapesInVault);
    EXPECT_TRUE(traced("TapeLocUpCall: TapeVId 503, BC VAULT503 Loc 3"));

    // Three objects, the first deleted.
    S_OBJ_HANDLER ha{}, hb{}, hc{};
    // The three objects are laid end to end: alpha takes 1024388 to 1024397, beta the next 20
    // blocks and gamma the next 30, up to 1024447. Deleting alpha must give its 10 blocks back as
    // a free range of their own, ahead of the one that starts at 1024448.
    ASSERT_EQ(0u, Obj_Create("alpha", 10, kRepVID, 0, &ha));
    ASSERT_EQ(0u, Obj_Create("beta", 20, kRepVID, 0, &hb));
    ASSERT_EQ(0u, Obj_Create("gamma", 30, kRepVID, 0, &hc));
    std::vector<uint8_t> obj(20 * 512, 0x6B);
    ASSERT_EQ(0u, Obj_Write(&hb, 0, 20, obj.data()));
    ASSERT_EQ(0u, Obj_Delete(&ha));

    // The saved file at its largest; one byte more is refused before any I/O.
    std::vector<uint8_t> data(TLE_SAVE_FILE_MAX);
    // i * 7 alone repeats every 256 bytes. The second term shifts the pattern from one 4 KB piece
    // to the next, so swapped neighbouring pieces do not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 4096);
    S_SAVE_FILE sf{};
    sf.RepID = kRepVID;
    set_text(sf.sFileName, sizeof sf.sFileName, "configs.tar");
    sf.iInstance = 3;
    sf.uiFileSizeB = TLE_SAVE_FILE_MAX;
    sf.ucFileData = data.data();
    ASSERT_EQ(0u, Rep_SaveFile(&sf));
    io = kbv_test_requests(RDEV_IO);
    sf.uiFileSizeB = TLE_SAVE_FILE_MAX + 1;
    EXPECT_EQ(103u, Rep_SaveFile(&sf));
    EXPECT_EQ(io, kbv_test_requests(RDEV_IO));

    std::string out = checked();
    EXPECT_NE(std::string::npos, out.find("\"devices\": 8")) << out;
    // A library's drives stand directly behind it in the table, so 202 and 203 come before 102 and
    // 201 although they were added after them.
    EXPECT_NE(
        std::string::npos,
        out.find(
            "\"entries\": [[1, 101], [2, 202], [2, 203], [1, 102], [3, 201], [4, 401], [5, 402], [5, 403]]"))
        << out;
    EXPECT_NE(std::string::npos, out.find("\"bits\": 111")) << out;  // 2 + 102 + 1 + 1 + 1 + 2 + 1 + 1
    EXPECT_NE(std::string::npos, out.find("\"slots\": 100")) << out;
    // Slots 3 and 7 hold tapes; slot 9 was written too, but as empty.
    EXPECT_NE(std::string::npos, out.find("\"full_slots\": 2")) << out;
    std::string all_jobs = "\"jobs\": [0";
    for (int i = 1; i < 127; ++i) all_jobs += ", " + std::to_string(i);
    EXPECT_NE(std::string::npos, out.find(all_jobs + "]")) << out;
    EXPECT_NE(std::string::npos, out.find("\"vault\": {\"count\": 2, \"vids\": [501, 503]}")) << out;
    EXPECT_NE(std::string::npos,
              out.find("\"objects\": {\"count\": 2, \"free\": [[1024388, 1024397], [1024448, 2048000]], "
                       "\"names\": [\"beta\", \"gamma\"]}"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("\"saved_file\": {\"name\": \"configs.tar\", \"repid\": 12, \"size\": 20971520}"))
        << out;
    // Keys are listed by place: libraries, slots, jobs, then the vault. Records without a key,
    // such as tape 302, must be absent. The reader prints the key as it was set, so it has undone
    // the wrapping with code of its own.
    std::string keys = "\"keys\": [" + key_json(libB->ucKeyBuf, "lib-key", "library 102") + ", " +
                       key_json(t301->ucKeyBuf, "key-301", "slot 102/3") + ", " +
                       key_json(jobs[5]->ucKeyBuf, nullptr, "job 5") + ", " +
                       key_json(v501->ucKeyBuf, "key-501", "vault 501") + "]";
    EXPECT_NE(std::string::npos, out.find(keys)) << out << "\n" << keys;

    // Spot checks of the areas with xxd, and of the saved bytes with dd and cmp.
    EXPECT_EQ(bvtest_hex(std::string("~~~TLE-REP~~~")), xxd(backing(), 12, 13));
    // 127 bits are 15 full bytes and seven bits of the next, hence 30 digits f and then fe, most
    // significant bit first.
    EXPECT_EQ(std::string(30, 'f') + "fe", xxd(backing(), 4160ull * 512, 16));    // 127 job bits
    // 111 = 13 * 8 + 7, so 13 full bytes, fe, and a clear byte behind them.
    EXPECT_EQ(std::string(26, 'f') + "fe00", xxd(backing(), 4288ull * 512, 15));  // 111 device bits
    // The second little-endian word is the vault's count, 2 after the deletion.
    EXPECT_EQ("010000000200000010000000", xxd(backing(), 819200ull * 512, 12));
    EXPECT_EQ(bvtest_hex(std::string("~~~TLE-OBJ~~~")), xxd(backing(), 0x1F400000ull + 12, 13));
    // Library 102 starts at block 4354, its slot records follow 2 blocks later, and slot 3 is
    // therefore block 4359.
    EXPECT_EQ(bvtest_hex(g301, 16), xxd(backing(), (4354ull + 2 + 3) * 512 + 20, 16));  // slot 3's tape GUID
    std::string saved = root_.sub("/tmp/saved.bin");
    bvtest_write_file(saved, std::string(data.begin(), data.end()));
    int rc = -1;
    // The saved file's data starts one block after its header at 307456. 40960 blocks of 512 bytes
    // are the full 20971520, so cmp sees neither missing nor extra bytes.
    std::string cmp = bvtest_run(
        "dd if=" + backing() + " bs=512 skip=307457 count=40960 status=none | cmp - " + saved, &rc);
    EXPECT_EQ(0, rc) << cmp;

    // What a later attach reads back: the table and the vault with its keys in the clear.
    std::string img = file_bytes(0, TLE_REP_CB_BYTES);
    ASSERT_EQ(size_t(TLE_REP_CB_BYTES), img.size());
    // A second control block filled from the file alone, so nothing still held in rep can hide a
    // field that was not stored.
    std::unique_ptr<REP_CONTROL_BLOCK> back(new REP_CONTROL_BLOCK());
    ASSERT_EQ(0u, TLEDecodeRepControlBlock(reinterpret_cast<const uint8_t *>(img.data()), back.get()));
    EXPECT_EQ(8u, back->ulTotalDevices);
    EXPECT_EQ(2u, back->ulNoLibs);
    EXPECT_EQ(0, memcmp(back->DevLoc, rep->DevLoc, sizeof(REP_DEV_LOC) * 8));
    EXPECT_EQ(0, memcmp(back->DevLoc[0].GUID, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));  // no device 101
    back->hAttach = h;
    ASSERT_EQ(0u, InitVault(h, back->ucImage, back.get()));
    ASSERT_NE(nullptr, back->pVault->pTapeList);
    VAULT_ENTRY *e = back->pVault->pTapeList;
    EXPECT_EQ(501u, e->VID);
    EXPECT_EQ(0, memcmp(e->ucKeyBuf, v501->ucKeyBuf, 16));
    EXPECT_STREQ("key-501", reinterpret_cast<char *>(e->ucKeyName));
    // TearDown frees the vault of rep, not this one, so it has to be released here.
    CleanupVault(back.get());
}

// Fails one chosen area at a time, clears the fault and lets the reader judge what is left. The
// step that failed must hand back its own status, and what had been done before it must be undone
// on disk as well as in memory.
TEST_F(tle_repo, InjectedMediumErrorsAnswerTheFailingStepAndLeaveTheImageConsistent) {
    gbEnableDebug = 1;
    make_lib(libA.get(), 101, 0);
    libA->pDrives = tableA.data();
    make_drive(d202.get(), 202);

    // The device bitmap cannot be read: the library is not added.
    int f = medium_error(4288, 4351);
    ASSERT_GE(f, 0);
    uint32_t st = Rep_AddVLib(rep, libA.get());
    EXPECT_EQ(0x603u, st);  // CHECK CONDITION, medium error
    EXPECT_TRUE(traced("TLE_ERROR: Read dev bit map failed " + std::to_string(int(st))));
    kbv_test_fault_clear(f);
    std::string out = checked();
    EXPECT_NE(std::string::npos, out.find("\"bits\": 0")) << out;

    // The library's record block fails: its drive's addition is undone, the record keeps its count.
    add_vlib(libA.get());
    // These two blocks are library 101's run. The drive's own record would go to 4354, which
    // works, so the failure falls on the update of the library's record.
    f = medium_error(4352, 4353);
    st = add_vdrive(libA.get(), d202.get());
    EXPECT_EQ(0x603u, st);
    EXPECT_TRUE(traced("TLE_ERROR: UpdateLibInfo Failed " + std::to_string(int(st))));
    EXPECT_NE(std::string::npos, events().find(event('E', 40087, "Write to repository failed"))) << events();
    EXPECT_EQ(1u, rep->ulTotalDevices);
    kbv_test_fault_clear(f);
    out = checked();
    // Two bits are the library's own run; a third would mean that the drive's bit had stayed set.
    EXPECT_NE(std::string::npos, out.find("\"bits\": 2")) << out;
    EXPECT_NE(std::string::npos, out.find("\"entries\": [[1, 101]]")) << out;
    ASSERT_EQ(0u, add_vdrive(libA.get(), d202.get()));  // the same addition goes once the block is readable

    // The vault bitmap fails: no entry on disk or in memory.
    Rec<VIRTUAL_TAPE> t;
    make_tape(t.get(), 501, "VAULT501", true);
    // The vault's bitmap blocks. The block before them, 819200, holds the count and stays
    // readable.
    f = medium_error(819201, 819216);
    EXPECT_EQ(0x603u, _AddTapeToVault(rep, t.get()));
    EXPECT_EQ(nullptr, rep->pVault->pTapeList);
    kbv_test_fault_clear(f);
    out = checked();
    EXPECT_NE(std::string::npos, out.find("\"vault\": {\"count\": 0, \"vids\": []}")) << out;

    // The sense of the failed reads, as the trace dumped it, decodes as a medium error.
    std::string tr = trace();
    // The first dump in the trace belongs to the first injected fault, the read of the device
    // bitmap, which is why the sense must name block 4288.
    size_t at = tr.find("[READ: ] (--------hexdump");
    ASSERT_NE(std::string::npos, at);
    at = tr.find(" 0000:  ", at);
    ASSERT_NE(std::string::npos, at);
    // Skips the 8 characters of the offset label and takes 16 bytes at three characters each.
    std::string line = tr.substr(at + 8, 48);
    std::string dec = bvtest_run("sg_decode_sense " + line);
    EXPECT_NE(std::string::npos, dec.find("Medium Error")) << line << "\n" << dec;
    EXPECT_NE(std::string::npos, dec.find("Unrecovered read error")) << dec;
    EXPECT_NE(std::string::npos, dec.find("Info fld=0x10c0 [4288]"))
        << dec;  // the device bitmap's first block
}

// Saves a file with a tiny transfer buffer and restores it into buffers shorter, equal and longer
// than what is stored. 100000 bytes are no multiple of 512 or 4096, so the last piece is a partial
// one and its padding must not reach the caller.
TEST_F(tle_repo, SavedFileRestoresAsStoredWhateverTheBufferSize) {
    gbEnableDebug = 1;
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
    S_SAVE_FILE sf{};
    sf.RepID = kRepVID;
    set_text(sf.sFileName, sizeof sf.sFileName, "ha.conf");
    sf.iInstance = -4;
    sf.uiFileSizeB = uint32_t(data.size());
    sf.ucFileData = data.data();
    // Only 4 KB can be had: the save halves its way down to it.
    static int calls;
    calls = 0;
    TLESetSaveBufferAlloc([](size_t n) -> void * {
        ++calls;
        return n <= 4096 ? malloc(n) : nullptr;
    });
    ASSERT_EQ(0u, Rep_SaveFile(&sf));
    EXPECT_EQ(5, calls);  // 64, 32, 16, 8, 4 KB
    TLESetSaveBufferAlloc(nullptr);

    struct Case {
        const char *what;
        const char *name;
        bool null_data;
        uint32_t len;
        uint32_t want;
    } cases[] = {
        {"whole", "ha.conf", false, 100000, 0},
        {"shorter than stored", "ha.conf", false, 1000, 0},
        {"longer than stored", "ha.conf", false, 200000, 0},
        {"null pointer: the stored header", "ha.conf", true, 0, 0},
        {"another name", "hb.conf", false, 100000, 103},
    };
    for (const Case &c : cases) {
        // The buffer has 16 bytes more than the length given to the call, all marked 0xEE, to
        // catch writes past the end.
        std::vector<uint8_t> got(c.len + 16, 0xEE);
        // iInstance stays 0 in the request while -4 is stored, and the restores below still
        // succeed.
        S_RESTORE_FILE r{};
        r.RepID = kRepVID;
        set_text(r.sFileName, sizeof r.sFileName, c.name);
        r.uiFileSizeB = c.len;
        r.ucFileData = c.null_data ? nullptr : got.data();
        ASSERT_EQ(c.want, Rep_RestoreFile(&r)) << c.what;
        if (c.want) continue;
        // With no data buffer the call fills in the stored size, instance and name, which lets a
        // caller learn how much room to provide.
        if (c.null_data) {
            EXPECT_EQ(100000u, r.uiFileSizeB) << c.what;
            EXPECT_EQ(-4, r.iInstance) << c.what;
            EXPECT_STREQ("ha.conf", r.sFileName) << c.what;
            EXPECT_EQ(nullptr, r.ucFileData) << c.what;
            continue;
        }
        // The shorter of the two lengths is copied. For 200000 asked and 100000 stored, bytes
        // 100000 to 200015 must keep their mark.
        size_t n = std::min<size_t>(c.len, data.size());
        EXPECT_EQ(0, memcmp(got.data(), data.data(), n)) << c.what;
        for (size_t i = n; i < got.size(); ++i) ASSERT_EQ(0xEE, got[i]) << c.what << " byte " << i;
    }
    EXPECT_TRUE(traced("RestoreFile: Restoring File [hb.conf] Saved File name [ha.conf]"));

    // No buffer at all: 100 before any I/O; an unknown repository: 103.
    TLESetSaveBufferAlloc([](size_t) -> void * { return nullptr; });
    uint64_t io = kbv_test_requests(RDEV_IO);
    EXPECT_EQ(100u, Rep_SaveFile(&sf));
    EXPECT_EQ(io, kbv_test_requests(RDEV_IO));
    TLESetSaveBufferAlloc(nullptr);
    sf.RepID = 99;
    EXPECT_EQ(103u, Rep_SaveFile(&sf));
    sf.RepID = kRepVID;
    sf.uiFileSizeB = 0;
    EXPECT_EQ(103u, Rep_SaveFile(&sf));
}

// Removes virtual and physical devices and checks that the remaining entries close up in their old
// order and that exactly their bits stay set. At the end a new library is added to show that the
// freed run can be used again.
TEST_F(tle_repo, RemovalsTakeEntriesAndBitsAndKeepTheOrder) {
    devices();
    // A drive entry the physical library's table no longer lists.
    Rec<_DCB> orphan;
    orphan->VID = 404;
    // The drive is in the library's table just for the call and is taken out again afterwards,
    // which leaves a stored entry that the library no longer knows.
    plib->pDrives[plib->iDrivesInLib++] = orphan.get();
    ASSERT_EQ(0u, Rep_AddPhysDrive(rep, plib.get(), orphan.get()));
    plib->pDrives[--plib->iDrivesInLib] = nullptr;

    ASSERT_EQ(0u, Rep_DelVDrive(rep, d202.get()));  // the caller counts it out and writes the block
    // Closes the gap in the library's table before its record is rewritten. The record holds the
    // drive count, and the reader reports a count that differs from the device table.
    libA->pDrives[0] = d203.get();
    libA->pDrives[1] = nullptr;
    libA->iDrivesInLib = 1;
    rep->ulTotalDevices--;
    ASSERT_EQ(0u, Rep_UpdateLibInfo(libA.get()));
    ASSERT_EQ(0u, WriteRepository(rep));
    std::string out = checked();
    EXPECT_NE(
        std::string::npos,
        out.find(
            "\"entries\": [[1, 101], [2, 203], [1, 102], [3, 201], [4, 401], [5, 402], [5, 403], [5, 404]]"))
        << out;

    ASSERT_EQ(0u, Rep_DelPLib(rep, plib.get()));  // its two drives, itself, and the orphan
    ASSERT_EQ(0u, Rep_DelVLib(rep, libB.get()));
    // Accounts for library 102 alone; Rep_DelPLib has already counted out the four physical
    // devices.
    rep->ulTotalDevices--;
    rep->ulNoLibs--;
    ASSERT_EQ(0u, WriteRepository(rep));
    out = checked();
    EXPECT_NE(std::string::npos, out.find("\"entries\": [[1, 101], [2, 203], [3, 201]]")) << out;
    // Library 101 keeps 2 bits, drives 203 and 201 one each.
    EXPECT_NE(std::string::npos, out.find("\"bits\": 4")) << out;
    EXPECT_EQ(103u, Rep_DelPDrive(rep, pd402.get()));
    EXPECT_EQ(103u, Rep_DelVLib(rep, libB.get()));

    // The freed blocks are taken again first fit: a library of 100 slots fits in the hole at bit 2.
    Rec<VIRTUAL_LIBRARY> libC;
    make_lib(libC.get(), 103, 100);
    add_vlib(libC.get());
    // The hole left by library 102 is bits 2 to 103, exactly the 102 that libC needs, so it starts
    // at 4352 + 2. Three entries remain before it, which makes it entry 3.
    EXPECT_EQ(4354u, rep->DevLoc[3].ulFirstBlock);
    checked();
}

// Each call must be turned away with its own status: 117 for a VID already listed, 118 for lack of
// room, 103 for something unknown or out of range. The reader's output before and after must be
// the same text.
TEST_F(tle_repo, RefusalsWriteNothing) {
    devices();
    Rec<VIRTUAL_LIBRARY> dup;
    make_lib(dup.get(), 102, 5);
    Rec<VIRTUAL_TAPE_DRIVE> orphan_drive;
    make_drive(orphan_drive.get(), 299);
    Rec<VIRTUAL_LIBRARY> unknown;
    make_lib(unknown.get(), 199, 0);
    std::vector<VIRTUAL_TAPE_DRIVE *> t(TLE_LIB_MAX_DRIVES);
    unknown->pDrives = t.data();
    Rec<VIRTUAL_LIBRARY> huge;
    // 262143 slots need 262145 blocks, one more than the whole device area.
    make_lib(huge.get(), 104, 262143);
    struct Case {
        const char *what;
        std::function<uint32_t()> call;
        uint32_t want;
    } cases[] = {
        {"a listed library", [&] { return Rep_AddVLib(rep, dup.get()); }, 117},
        {"a listed drive", [&] { return Rep_AddVDrive(rep, nullptr, sa.get()); }, 117},
        {"a listed physical drive", [&] { return Rep_AddPhysDrive(rep, nullptr, pd402.get()); }, 117},
        {"a drive of a library without an entry",
         [&] { return Rep_AddVDrive(rep, unknown.get(), orphan_drive.get()); }, 103},
        {"no room for the library's run", [&] { return Rep_AddVLib(rep, huge.get()); }, 118},
        {"the table full",
         [&] {
             // The count is raised to the table's size just for the call and put back before
             // anything can write the control block with it.
             uint32_t n = rep->ulTotalDevices;
             rep->ulTotalDevices = TLE_REP_DEVLOC_ENTRIES;
             uint32_t st = Rep_AddVDrive(rep, nullptr, orphan_drive.get());
             rep->ulTotalDevices = n;
             return st;
         },
         118},
        {"a slot outside the library",
         [&] {
             // Library 102 has slots 0 to 99, so 100 is the first number outside.
             SLOT s{100, 0, 0, 0, nullptr};
             return Rep_UpdateSlotInfo(libB.get(), &s);
         },
         103},
        {"a job index outside the job area",
         [&] {
             Rec<_JOB> j;
             // Job indexes run from 0 to 126. The false marks an update of an existing job, which
             // uses the index given instead of looking for a free one.
             j->ulJobIndex = 127;
             return Rep_AddUpdateJob(rep, j.get(), false);
         },
         103},
        {"a run outside the device bitmap", [&] { return ClearBitsInDevInfoBitMap(rep, 262143, 2); }, 103},
    };
    std::string before = check();
    for (const Case &c : cases) {
        uint64_t writes = kbv_test_requests(RDEV_IO);
        EXPECT_EQ(c.want, c.call()) << c.what;
        // Finding no room for a run takes a read of the device bitmap, so that case may cause
        // requests. The full table also answers 118 but is noticed without touching the device, so
        // it is held to the strict rule.
        if (c.want != 118 || std::string(c.what) == "the table full") {
            EXPECT_EQ(writes, kbv_test_requests(RDEV_IO)) << c.what;
        }
    }
    EXPECT_TRUE(traced("TLE_ERROR: Device location table full"));
    EXPECT_TRUE(traced("TLE_ERROR: !!!!! Critical Error!!!! Not enough space in repository"));
    EXPECT_EQ(before, check());

    // A control block whose signature was damaged in memory is never written.
    rep->ucSig[3] = 'X';
    uint64_t writes = kbv_test_requests(RDEV_IO);
    EXPECT_EQ(1u, WriteRepository(rep));
    EXPECT_EQ(writes, kbv_test_requests(RDEV_IO));
    EXPECT_NE(std::string::npos,
              events().find(event('E', 40003, "Corrypt Repository") + "1|" + bvtest_hex(std::string("12"))))
        << events();
    EXPECT_TRUE(traced("TLE_ERROR: !!!! Corrupt Repository!!!! "));
}

// Tests the reader itself: it damages one spot of a good image at a time and expects exit status 1
// and the matching message. Without this, a reader that accepted everything would let the other
// tests pass.
TEST_F(tle_repo, IndependentReaderReportsBrokenImages) {
    devices();
    Rec<VIRTUAL_TAPE> t301;
    make_tape(t301.get(), 301, "SLOT3TAPE", false);
    SLOT s3{3, 1, 1003, 0, t301.get()};
    ASSERT_EQ(0u, Rep_UpdateSlotInfo(libB.get(), &s3));
    Rec<VIRTUAL_TAPE> v;
    make_tape(v.get(), 501, "VAULT501", false);
    ASSERT_EQ(0u, _AddTapeToVault(rep, v.get()));
    // The image must be clean before the first patch, so that a reported error can be put down to
    // that patch.
    checked();
    // Byte positions on the unit. Slot 3 of library 102 is block 4354 + 2 + 3 = 4359, and its tape
    // copy begins 36 bytes into that block.
    uint64_t devbm = 4288ull * 512, libB_first = 4354, slot3 = (libB_first + 2 + 3) * 512;
    struct Case {
        const char *what;
        uint64_t at;
        // Written over the old bytes, not merged with them. In the device bitmap 01 at byte 20
        // sets bit 20 * 8 + 7 = 167, and 7f at byte 0 clears bit 0, which belongs to library 101.
        std::string bytes;
        const char *reported;
    } cases[] = {
        {"a set bit without an entry", devbm + 20, "\x01", "device bitmap: bit 167 set without an entry"},
        {"an entry whose run is clear", devbm, "\x7f", "entry 0 (VID 101): bit 0 of its run is clear"},
        {"a slot copy with a bad signature", slot3 + 36 + 4, "#",
         "library 102 slot 3: tape copy without its signature"},
        {"a vault count that disagrees with its bitmap", 819200ull * 512 + 4, "\x05",
         "vault: count 5, bitmap holds 1"},
        {"a job bit above 126", 4160ull * 512 + 15, "\x01", "job bitmap: bit 127 beyond the 127 job records"},
        {"a drive count that disagrees with the table", (4352ull) * 512 + 124, "\x03",
         "library 101: record counts 3 drives, the table lists 2"},
    };
    for (const Case &c : cases) {
        // As many bytes as the patch will cover are saved and put back after the check, so the
        // cases do not add up.
        std::string keep = file_bytes(c.at, c.bytes.size());
        patch(c.at, c.bytes);
        int rc = 0;
        std::string out = check(&rc);
        EXPECT_EQ(1, rc) << c.what;
        EXPECT_NE(std::string::npos, out.find(std::string("ERROR: ") + c.reported)) << c.what << "\n" << out;
        patch(c.at, keep);
    }
    // Shows that every patch was undone and that the errors came from the patches alone.
    checked();
}

}  // namespace
