// The bodies of the device threads that ring creation starts: the drive emulation thread and the
// library emulation thread, each handed its device record.
//
// Until the drive and library emulations land these are placeholders: the thread names itself
// ("tde_%d" / "rae_%d"), signals its start condition and serves its ring: a SCSI request gets the
// illegal-request answer, a load, unload or drive-information command 102 and its sender woken, a
// terminate ends the thread after signalling its sender; other kinds are dropped.
#pragma once

void *TDEThread(void *drive);  // VIRTUAL_TAPE_DRIVE
void *RAEThread(void *lib);    // VIRTUAL_LIBRARY
