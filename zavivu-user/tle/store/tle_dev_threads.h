// The loop every device thread runs, and the bodies of the device threads that ring creation starts
// when no other body is installed (TLESetDeviceThreadBodies), each handed its device record.
//
// The loop names the thread after its VID, signals the device's start condition and serves the
// ring: a terminate ends the thread after tracing and signalling its sender, a failed take ends it
// with the take's result, and every other command goes to the device type's dispatch. The bodies
// here serve a device whose emulation is not installed (the server installs the drive and library
// emulation's TDEThread and RAEThread at start-up): a SCSI request gets the illegal-request answer,
// a load, unload, drive-information or drive-record command 102 and its sender woken; other kinds
// are dropped.
#pragma once

#include "tle_cmdq.h"
#include "tle_records.h"

struct TLE_DEVICE_THREAD {
    void *device;    // the record dispatch gets
    VIRTUAL_ID vid;  // read before the loop: the record may go once a terminate is answered
    COMMAND_Q *pCmdQ;
    CONT_VAR_SEM *started;       // signalled once the thread has named itself
    const char *name_format;     // the thread's trace name, with the VID as its one %d
    const char *terminate_text;  // traced at a terminate, with the VID as its one %d
    // Runs one command other than a terminate (a null request is never handed over).
    void (*dispatch)(void *device, COMMAND *cmd);
};

// Runs the loop on the calling thread: null after a terminate, else the failed take's result.
void *TLERunDeviceThread(const TLE_DEVICE_THREAD &t);

void *TLEUninstalledDriveThread(void *drive);  // VIRTUAL_TAPE_DRIVE
void *TLEUninstalledLibThread(void *lib);      // VIRTUAL_LIBRARY
