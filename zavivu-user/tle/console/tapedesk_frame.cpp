// The console's frame: status FIFO, signals, the menu loop and its dispatch.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "bv_sysroot.h"
#include "tapedesk_items.h"

// The numbers shown here are the indexes of kItems, so text and table must change together. Items
// 41 and 100 can be selected but are not listed.
const char TAPEDESK_MENU[] =
    "\n"
    "\n"
    "\t1. Add Repository                19. Del PLib\n"
    "\t2. Add Lib                       20. Move Slot->Drv\n"
    "\t3. Add SA Drive                  21. Move Drv->Slot\n"
    "\t4. Del Repository                22. Move Slot->Slot\n"
    "\t5. Add Tape                      23. Del SA Drive\n"
    "\t6. Dec usage count               24. VImport to vdrive\n"
    "\t7. SCSI Cmd                      25. Snd Support File\n"
    "\t8. List Tapes In vault           26. Performance Test\n"
    "\t9. Import VTapes to Lib          27. List Tapes In Lib\n"
    "\t10.Assign Phys Lib               28. Auto Archive Policy\n"
    "\t11.Export to Phys Tape           29. Del Tape\n"
    "\t12.Import from Phys Tape         30. Auto Test\n"
    "\t13.Move tape to vault            31. Set Compression\n"
    "\t14.Inventory Phys lib/drive      32. Set VLib property\n"
    "\t15.Move Tape- Drv to Slot/drv    33. Enable K400 Physical Lib\n"
    "\t16.Del VDrive                    34. Inventory Enabled Lib\n"
    "\t17. Del VLib                     35. Assigne Phys Drv to Lib\n"
    "\t18. Del PDrive                   36. Get Enabled Lib Status\n"
    "\t                                 37. Assign device to local system\n"
    "\t38. UnAssign dev - local system  39. Update Replication Status\n"
    "\t40. Load Ejected tape\n"
    "\t42. Reinit PDevices\t\t    43. Initialize Object Manager\n"
    "\t44. Clean Up Object Manager\t    45. Create New Object\n"
    "\t46. Delete Object\t\t    47. Close Object\n"
    "\t48. Read from Object\t\t    49. Write into Object\n"
    "\t50. Performance Loop Test \n"
    "\t51. Move Tape from/to Slot to/from Drive Loop Test \n"
    "\t0. Exit\n"
    "\tEnter Selection: ";

namespace {

// A process exit status keeps only the low eight bits, so -1 arrives as 255.
constexpr int kExitInitFailed = 255;  // the documented exit(-1)
constexpr int kCloseObjectItem = 47;
constexpr int kAcslsItem = 41;
// Lies beyond the end of kItems, so tapedesk_select handles it apart from the table.
constexpr int kSaveRestoreItem = 100;

// A volatile sig_atomic_t is a type that a signal handler may write while the interrupted code
// reads it.
volatile sig_atomic_t g_signalled = 0;

// Only records the signal: the blocked read returns with EINTR and the loop ends the console.
void on_signal(int) {
    g_signalled = 1;
}

void install_signals(TAPEDESK *td) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocked read is not resumed after the handler, so the menu gets control
    // back and can end.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    g_signalled = 0;
    // Set only when signals are caught, which is why the loop checks the pointer before reading
    // through it.
    td->signalled = &g_signalled;
}

// Removes the status pipe directly instead of calling cleanup_mgtstatus. A failed unlink is only
// traced, and the console still ends with 0.
int end_by_signal(TAPEDESK *td) {
    td_trace("end: Calling unlink pipename(%s)\n", td->pipe);
    std::string path = bv_path(td->pipe);
    if (unlink(path.c_str()) < 0) {
        // Saved first, because later calls may change errno.
        int err = errno;
        td_trace("end: Unlink pipe (%s) failed : errno=(%d), Err=(%s)\n", td->pipe, err, strerror(err));
    }
    fflush(td->out);
    return 0;
}

typedef void (*td_item)(TAPEDESK *td);

// Menu numbers 1 to 51; 7, 26, 30 and the object store are the tests' items. 47 is a no-op.
const td_item kItems[] = {
    nullptr,  // 0 ends the console
    AttachRep, AddLib, AddSADrive, DelRep, AddTape, DecUsageCount, SCSICmd, ListTapesInVault, VImportTape,
    AssignPhysLibrary, ExportToPhysTape, ImportFromPhysTape, ExportToVault, Inventory, MoveFromDriveToSlot,
    DelVDrive, DelVLib, DelPDrive, DelPLib, MoveSlotToDrive, MoveDriveToSlot, MoveSlotToSlot, DelSADrive,
    VImportToVDrive, SendDevSupportFile, PerformanceTest, ListTapesInLib, AutoArchivePolicy, DeleteTape,
    AutoTest, SetCompression, SetVLibProperty, EnablePhysicalLib, InventoryEnabledPhysicalLib,
    AssignPhyDriveToLib, GetEnabledLibStatus, AssignDeviceToLocalSystem, UnAssignDeviceFromLocalSystem,
    UpdateReplicationStatus, LoadEjectedTape, AddACSLSPhysicalLib, CliReinitPhysicalDevices,
    InitializeObjMgmt, CleanUpObjMgmt, CreateNewObj, DeleteObj, nullptr /* 47 */, ReadObj, WriteObj,
    PerformanceTestLoop, LoopTest,
};
constexpr int kLastItem = int(sizeof kItems / sizeof kItems[0]) - 1;
// A table entry's position is its menu number, so one entry too many or too few would shift those
// after it. The check catches a wrong count, but not two entries in the wrong order.
static_assert(kLastItem == 51);

}  // namespace

// Returns false only for 0, which ends the menu loop. Failures inside an item are not passed on,
// because items return nothing.
bool tapedesk_select(TAPEDESK *td, int selection) {
    if (selection == 0) return false;
    // Returns before the lookup: the empty entry at 47 would otherwise be answered with "invalid
    // selection" and a pause.
    if (selection == kCloseObjectItem) return true;
    td_item item = nullptr;
    if (selection == kSaveRestoreItem)
        item = SaveRestoreFile;
    else if (selection == kAcslsItem || (selection > 0 && selection <= kLastItem))
        item = kItems[selection];
    // Still null for a negative number and for one above 51 other than 100.
    if (item)
        item(td);
    else
        td_line(td, "invalid selection");
    td_pause(td);
    return true;
}

// Runs the console from creating the status pipe to removing it, and returns the process exit
// status. The process id in the pipe name keeps consoles running at the same time apart.
int tapedesk_run(TAPEDESK *td, bool catch_signals) {
    snprintf(td->pipe, sizeof td->pipe, "/tmp/.bv/.qstapedesk%ld", long(getpid()));
    int len = int(strlen(td->pipe));
    td_print(td, "Calling init_mgtstatus for path=%s, size=%d\n", td->pipe, len);
    td_trace("Creating new init_statuspipe for TAPEDESK (%s) size=%d\n", td->pipe, len);
    // On failure the console stops before any handler is installed, and cleanup_mgtstatus is not
    // called.
    if (td->io.init_mgtstatus(td->io.ctx, td->pipe) != 0) {
        td_line(td, "Initialize Pipe failed: can't continue TAPEDESK processing");
        td_trace("Initialize Pipe failed: can't continue TAPEDESK processing\n");
        fflush(td->out);
        return kExitInitFailed;
    }
    // Done only after the pipe has been set up, so end_by_signal has something to remove.
    if (catch_signals) install_signals(td);
    for (;;) {
        td_clear_screen(td);
        fputs(TAPEDESK_MENU, td->out);
        int selection;
        if (!td_get_selection(td, &selection)) {
            // A failed read has three causes, and the order matters: a signal first, then the end
            // of the input, and only what is left is a mistyped selection that earns another try.
            if (td->signalled && *td->signalled) return end_by_signal(td);
            if (td->ended) break;
            // Not a number: the rest of its line is already dropped.
            td_line(td, "invalid selection");
            td_pause(td);
            continue;
        }
        if (!tapedesk_select(td, selection)) break;
        // A signal that arrives while an item runs is acted on here, once the item and its pause
        // have returned.
        if (td->signalled && *td->signalled) return end_by_signal(td);
        if (td->ended) break;
    }
    // Reached by selection 0 or the end of the input; the signal path has returned before this and
    // does its own removal.
    td->io.cleanup_mgtstatus(td->io.ctx, td->pipe);
    fflush(td->out);
    return 0;
}
