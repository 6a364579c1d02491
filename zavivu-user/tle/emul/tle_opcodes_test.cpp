// The drive's and the library's operation-code tables walked row by row: each code once, its trace
// name, and the handler its slot holds after the generic filler and after each personality's filler.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tle_drive_models.h"
#include "tle_lib_models.h"
#include "tle_log.h"
#include "tle_opcodes.h"

namespace {

// The handler a fill list puts into a slot, or null when it leaves the slot alone.
template <class Table, class Handler>
Handler fill_of(std::span<const TLESlotFill<Table, Handler>> fills, Handler Table::*slot) {
    for (const auto &f : fills)
        if (f.slot == slot) return f.handler;
    return nullptr;
}

// Every row's slot in a table the filler filled holds the override when the personality has one,
// else the generic handler; a filler that leaves a slot empty or wrong is caught here.
template <class Table, class Handler, size_t N>
void expect_rows(const TLEOpcodeRow<Table, Handler> (&rows)[N], const Table &t,
                 std::span<const TLESlotFill<Table, Handler>> generic,
                 std::span<const TLESlotFill<Table, Handler>> overrides, const char *who) {
    for (const auto &r : rows) {
        Handler want = fill_of(overrides, r.slot);
        if (want == nullptr) want = fill_of(generic, r.slot);
        ASSERT_NE(want, nullptr) << who << " code " << std::hex << int(r.code);
        EXPECT_EQ(t.*(r.slot), want) << who << " code " << std::hex << int(r.code);
    }
    // Overrides only touch slots a code reaches.
    for (const auto &o : overrides) {
        bool reached = false;
        for (const auto &r : rows) reached = reached || r.slot == o.slot;
        EXPECT_TRUE(reached) << who;
    }
}

template <class Row, size_t N>
void expect_codes_and_names(const Row (&rows)[N]) {
    std::set<int> seen;
    for (const Row &r : rows) {
        EXPECT_TRUE(seen.insert(r.code).second) << "code " << std::hex << int(r.code) << " twice";
        EXPECT_STREQ(GetSCSICmdText(r.code), r.name) << std::hex << int(r.code);
    }
}

TEST(tle_opcodes, EveryCodeOnceWithTheNameTheTraceGives) {
    expect_codes_and_names(kTLEDriveOpcodes);
    expect_codes_and_names(kTLELibOpcodes);
    // A code in neither table keeps the unknown answer.
    std::set<int> known;
    for (const auto &r : kTLEDriveOpcodes) known.insert(r.code);
    for (const auto &r : kTLELibOpcodes) known.insert(r.code);
    for (int op = 0; op < 256; ++op) {
        if (known.count(op)) continue;
        char want[16];
        snprintf(want, sizeof want, "Uknown-%xh", unsigned(op));
        EXPECT_STREQ(GetSCSICmdText(uint8_t(op)), want);
    }
}

TEST(tle_opcodes, DriveSlotsAfterTheGenericAndEachPersonalityFiller) {
    struct Case {
        const char *name;
        uint32_t (*filler)(void *);
        std::span<const TLEDriveSlotFill> (*overrides)();
    } cases[] = {
        {"generic", TLERegisterGenericDrive, nullptr},
        {"SeagateLTO", TLERegisterSeagateLTODrive, TLESeagateLTODriveOverrides},
        {"HARLANK310E", TLERegisterHARLANK310EDrive, TLEHARLANK310EDriveOverrides},
        {"HARLANK320", TLERegisterHARLANK320Drive, TLEHARLANK320DriveOverrides},
        {"SONYAIT1", TLERegisterSONYAIT1, TLESONYAIT1Overrides},
        {"HARLANK210", TLERegisterHARLANK210Drive, TLEHARLANK210DriveOverrides},
    };
    for (const Case &c : cases) {
        DRIVE_SCSI_CMD_HANDLER t{};
        ASSERT_EQ(c.filler(&t), 0u) << c.name;
        std::span<const TLEDriveSlotFill> over =
            c.overrides ? c.overrides() : std::span<const TLEDriveSlotFill>{};
        if (c.overrides) {
            EXPECT_FALSE(over.empty()) << c.name;
        }
        expect_rows(kTLEDriveOpcodes, t, TLEGenericDriveSlots(), over, c.name);
        // The slot no code reaches is still filled.
        EXPECT_EQ(t.Reserve, fill_of(TLEGenericDriveSlots(), &DRIVE_SCSI_CMD_HANDLER::Reserve)) << c.name;
        EXPECT_NE(t.Reserve, nullptr) << c.name;
    }
}

TEST(tle_opcodes, LibrarySlotsAfterTheGenericAndEachPersonalityFiller) {
    struct Case {
        const char *name;
        uint32_t (*filler)(PLIB_SCSI_CMD_HANDLER);
        std::span<const TLELibSlotFill> (*overrides)();
    } cases[] = {
        {"generic", TLERegisterGenericLib, nullptr},
        {"HARLANK240", TLERegisterHARLANK240Lib, TLEHARLANK240LibOverrides},
        {"HARLANK310", TLERegisterHARLANK310Lib, TLEHARLANK310LibOverrides},
        {"SONY", TLERegisterSONYLib, TLESONYLibOverrides},
        {"QUALSTAR", TLERegisterQUALSTARLib, TLEQUALSTARLibOverrides},
        {"HARLANK230", TLERegisterHARLANK230Lib, TLEHARLANK230LibOverrides},
    };
    for (const Case &c : cases) {
        LIB_SCSI_CMD_HANDLER t{};
        ASSERT_EQ(c.filler(&t), 0u) << c.name;
        std::span<const TLELibSlotFill> over =
            c.overrides ? c.overrides() : std::span<const TLELibSlotFill>{};
        if (c.overrides) {
            EXPECT_FALSE(over.empty()) << c.name;
        }
        expect_rows(kTLELibOpcodes, t, TLEGenericLibSlots(), over, c.name);
    }
}

}  // namespace
