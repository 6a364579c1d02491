// SCSI reservations of virtual devices: the parts the device layer calls.
#pragma once

struct brevan_t;

// Drops what the attachment holds of the device's reservations; called when it is released, with
// the memory manager's lock held.
void brevan_cleanup_reservation(brevan_t *attachp);
