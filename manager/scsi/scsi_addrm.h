// Adding and removing SCSI devices: the kernel requests that make the Linux SCSI layer add or forget
// one device, remove every device of the virtual host adapter "rozadi", and probe ranges of adapters,
// channels, ids and LUNs so that newly presented LUNs appear.
//
// The requests are written to the kernel's own files, never through a shell: "scsi add-single-device
// H C I L" to /proc/scsi/scsi, "remove" to /sys/class/scsi_device/H:C:I:L/device/delete, "C I L" to
// /sys/class/scsi_host/host<H>/scan. Only the superuser may make them: every other caller gets 1 and
// nothing is sent. Whether a probe found something is judged only by exist_acsl.
//
// Probe bounds: channels 0 to maxChannel (-1: 0 only); ids idStart to idEnd (a start of -1 is 0, an end
// of -1 is 15); LUNs lunStart to lunEnd (lunStart -1: LUN 0 only; an end of -1 is the start). On an
// aic79xx adapter (/proc/scsi/aic79xx/<H> exists) the LUN bound is at most 7 and the adapter's own SCSI
// id is never probed.
//
// Runs in the caller's process, one request at a time; the caller serialises probes.
#pragma once

// Asks the kernel to add, or to delete, one device: 0 when the request was written, -1 (traced) when
// its file could not be opened or written, 1 when the caller is not the superuser.
int add_scsi(int adapter, int channel, int id, int lun);
int remove_scsi(int adapter, int channel, int id, int lun);
// Deletes adapters 0 to 7, channel 0, ids 0 to 15, LUN 0: 0, or 1 when not the superuser.
int remove_all_scsi();
// Deletes every device sysfs shows on the first host of the driver "rozadi". Failures are traced.
void remove_scsi_rozadi();
// 1 when the device answers an INQUIRY through the pass-through node, else 0.
int exist_acsl(int adapter, int channel, int id, int lun);

// Probes LUN by LUN. adapters: -1 every adapter, 0 to 65535 that one, else (first + 1) << 16 | last. A
// first adapter above the last is traced and taken as every adapter. Adapter 8 is left out when the
// company name (BVCOMP) holds "Ostrin". With stopAtMissing, an id whose probed LUN does not appear is
// not probed further. 0, or 1 when not the superuser.
int add_all_scsi(int adapters, int maxChannel, int idStart, int idEnd, int lunStart, int lunEnd,
                 int stopAtMissing);
// The same over firstAdapter to lastAdapter (firstAdapter -1: every adapter); with useLunReport, LUN 0
// of each id is probed and then exactly the LUNs its REPORT LUNS answer lists (up to 7 on aic79xx,
// else 255), whatever the LUN bounds.
int add_all_scsiEx(int firstAdapter, int lastAdapter, int maxChannel, int idStart, int idEnd, int lunStart,
                   int lunEnd, int stopAtMissing, int useLunReport);
