// SCSI device records and their small operations.
#include "scsi_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bv_hex.h"
#include "bvnmgr_trace.h"
#include "qxutil.h"

// The memory comes from calloc, so the caller releases it with free, not delete.
SCSIAddress *create_scsi_address(int adapter, int channel, int id, int lun) {
    auto *a = static_cast<SCSIAddress *>(calloc(1, sizeof(SCSIAddress)));
    if (a == nullptr) {
        BVNMGR_TRACE(0, "Can't allocate memory for SCSIAddress, %d:%d:%d:%d\n", adapter, channel, id, lun);
        return nullptr;
    }
    *a = {adapter, channel, id, lun};
    BVNMGR_TRACE(3, "Created SCSIAddress for %d:%d:%d:%d\n", adapter, channel, id, lun);
    return a;
}

ProcDevice *createProcDevice(int adapter, int channel, int id, int lun) {
    auto *d = static_cast<ProcDevice *>(calloc(1, sizeof(ProcDevice)));
    if (d == nullptr) {
        BVNMGR_TRACE(0, "Can't allocate memory for ProcDevice, %d:%d:%d:%d\n", adapter, channel, id, lun);
        return nullptr;
    }
    d->adapter = adapter;
    d->channel = channel;
    d->id = id;
    d->lun = lun;
    BVNMGR_TRACE(3, "Created ProcDevice for %d:%d:%d:%d\n", adapter, channel, id, lun);
    return d;
}

// Zero-filling leaves master 0 and lunType 0, which read as "record 0 is the master" and
// "generic". init_scsi_entry has to run before those fields mean "none".
SCSI_DEV *createSCSI_DEV(int adapter, int channel, int id, int lun) {
    auto *d = static_cast<SCSI_DEV *>(calloc(1, sizeof(SCSI_DEV)));
    if (d == nullptr) {
        BVNMGR_TRACE(0, "cannot allocate memory for SCSI_DEV");
        return nullptr;
    }
    d->adapter = adapter;
    d->channel = channel;
    d->id = id;
    d->lun = lun;
    return d;
}

// Leaves ddsList, guid and the other label texts in place; a caller that reads the label again
// must drop them itself, as read_some_partitions does.
void init_scsi_entry(SCSI_DEV *dev) {
    if (dev == nullptr) return;
    dev->category = SCSI_CATEGORY_UNASSIGNED;
    dev->scanMark = 1;
    dev->status = 0;
    snprintf(dev->owner, sizeof dev->owner, "*");
    dev->gotStorAttr = dev->supported = dev->gotInquiry = dev->gotCapacity = 0;
    // -1 rather than 0, because 0 is a valid record index.
    dev->master = -1;
    dev->isUNQSID = 0;
    dev->accepted = 0;
    dev->lunType = -1;
}

namespace {

// Signed differences, field by field, as the scans have always sorted.
int order(int a0, int a1, int a2, int a3, int b0, int b1, int b2, int b3) {
    // The first differing field decides. Values are signed, so adapter -1 sorts before adapter 0.
    if (a0 != b0) return a0 - b0;
    if (a1 != b1) return a1 - b1;
    if (a2 != b2) return a2 - b2;
    return a3 - b3;
}

template <class T>
const T *deref(const void *p) {
    // qsort passes the address of an array element, and the element is itself a pointer, hence the
    // extra step to the record.
    return *static_cast<T *const *>(p);
}

}  // namespace

int compare_SCSIAddress(const void *a, const void *b) {
    const SCSIAddress *x = deref<SCSIAddress>(a), *y = deref<SCSIAddress>(b);
    return order(x->adapter, x->channel, x->id, x->lun, y->adapter, y->channel, y->id, y->lun);
}

int compare_ProcDevice(const void *a, const void *b) {
    const ProcDevice *x = deref<ProcDevice>(a), *y = deref<ProcDevice>(b);
    return order(x->adapter, x->channel, x->id, x->lun, y->adapter, y->channel, y->id, y->lun);
}

int compare_ProcDevice_by_ID(const void *a, const void *b) {
    const ProcDevice *x = deref<ProcDevice>(a), *y = deref<ProcDevice>(b);
    // lun and id change places on both sides: 0-0-2-0 comes before 0-0-1-1 because LUN 0 is
    // compared before the id.
    return order(x->adapter, x->channel, x->lun, x->id, y->adapter, y->channel, y->lun, y->id);
}

int appendSCSIDev(SCSIDeviceList *list, SCSI_DEV *dev) {
    if (list == nullptr || dev == nullptr) return -1;
    // On success the list owns dev and emptySCSIDeviceList frees it; after -1 it still belongs to
    // the caller. There is no bound check at this point.
    list->devs[list->count++] = dev;
    return 0;
}

int get_scsi_by_acsl(SCSI_DEV *const *devs, int n, int adapter, int channel, int id, int lun) {
    if (devs == nullptr) return -1;
    for (int i = 0; i < n; ++i) {
        const SCSI_DEV *d = devs[i];
        // Null slots are skipped. With two records of one address the lower index is returned, and
        // n of 0 or less gives -1.
        if (d && d->adapter == adapter && d->channel == channel && d->id == id && d->lun == lun) return i;
    }
    return -1;
}

void emptyProcDevice(ProcDevice *dev) {
    if (dev == nullptr) return;
    // Walks the addresses of the owned text pointers so that each can be freed and nulled, which
    // makes a second call harmless. The record itself is not freed. A new owned text has to be
    // added to this list.
    for (char **t : {&dev->vendor, &dev->model, &dev->rev, &dev->type, &dev->scsi_level, &dev->spare_text}) {
        free(*t);
        *t = nullptr;
    }
}

void emptyProcDeviceList(ProcDeviceList *list) {
    if (list == nullptr) return;
    if (list->items) {
        for (int i = 0; i < list->count; ++i) {
            emptyProcDevice(list->items[i]);
            free(list->items[i]);
        }
        // The item array comes from the utility library's pointer-array functions and goes back
        // through freePtrArray, while the entries, made by calloc, go through free.
        freePtrArray(reinterpret_cast<void **>(list->items));
    }
    list->items = nullptr;
    list->count = 0;
}

void freeProcDeviceList(ProcDeviceList *list) {
    // Null is fine here: the call above returns early and free ignores null.
    emptyProcDeviceList(list);
    free(list);
}

void emptySCSI_DEV(SCSI_DEV **devs, int n) {
    if (devs == nullptr) return;
    for (int i = 0; i < n; ++i) {
        SCSI_DEV *d = devs[i];
        if (d) {
            // These four pointers are what a record owns; a new owned field must be freed here
            // too.
            free(d->ddsList);
            free(d->lunId1);
            free(d->lunId2);
            free(d->error);
            free(d);
        }
        // Nulling the slot keeps a repeated release over the same n from freeing a record twice.
        devs[i] = nullptr;
    }
}

// The list structure itself is not freed, and its range and flags stay, so it can be filled again
// from count 0.
void emptySCSIDeviceList(SCSIDeviceList *list) {
    if (list == nullptr) return;
    freeProcDeviceList(list->procDeviceList);
    list->procDeviceList = nullptr;
    emptySCSI_DEV(list->devs, list->count);
    list->count = 0;
}

void emptySCSIDevices(SCSIDevices *) {}

char *format_acsl_str(const SCSIAddress *acsl, char *buf) {
    if (acsl == nullptr || buf == nullptr) return nullptr;
    // The longest 32-bit int text is 11 characters, so 4 x 11 plus 3 dashes and the NUL make
    // exactly 48 bytes.
    sprintf(buf, "%d-%d-%d-%d", acsl->adapter, acsl->channel, acsl->id, acsl->lun);
    return buf;
}

char *cnvt_byte16_to_hexstr32(const unsigned char *bytes) {
    if (bytes == nullptr) return nullptr;
    char *text = static_cast<char *>(malloc(33));
    if (text == nullptr) {
        BVNMGR_TRACE(0, "cannot allocate memory\n");
        return nullptr;
    }
    // 33 bytes are the 32 digits and the NUL that c_str() supplies. The temporary string lives
    // until the end of this statement, long enough for the copy.
    memcpy(text, bv_hex_encode(bytes, 16).c_str(), 33);
    return text;
}

char *format_lun_type_str(const SCSI_DEV *dev, char *buf) {
    if (buf == nullptr) return nullptr;
    if (dev == nullptr) {
        buf[0] = '\0';
        return buf;
    }
    // A missing identifier prints as empty text, since a null must not reach %s.
    const char *id1 = dev->lunId1 ? dev->lunId1 : "", *id2 = dev->lunId2 ? dev->lunId2 : "";
    switch (dev->lunType) {
        case 0:
            snprintf(buf, LUN_TYPE_STR_LEN, "generic");
            break;
        case 1:
            snprintf(buf, LUN_TYPE_STR_LEN, "LSI, controller serial #'s primary:%s, alternate:%s", id1, id2);
            break;
        case 2:
            snprintf(buf, LUN_TYPE_STR_LEN, "Vantrix, ieee external id:%s", id1);
            break;
        case 3:
            snprintf(buf, LUN_TYPE_STR_LEN, "T300, ieee external id:%s", id1);
            break;
        case 4:
            snprintf(buf, LUN_TYPE_STR_LEN, "HSG80, ieee external id:%s", id1);
            break;
        case 5:
            snprintf(buf, LUN_TYPE_STR_LEN, "MSA1000, ieee external id:%s", id1);
            break;
        case 6:
            snprintf(buf, LUN_TYPE_STR_LEN, "MYLEX");
            break;
        case 255:
            snprintf(buf, LUN_TYPE_STR_LEN, "customize");
            break;
        // Catches -1, the value after a reset, as well as codes without a case, such as 7.
        default:
            snprintf(buf, LUN_TYPE_STR_LEN, "unknown");
            break;
    }
    return buf;
}

int cnvt_inquiry(char *text, const unsigned char *inquiry) {
    if (text == nullptr || inquiry == nullptr) return -1;
    std::string head = bv_hex_encode(inquiry, 8);
    memcpy(text, head.data(), 16);
    for (int i = 8; i < 36; ++i) {
        unsigned char c = inquiry[i];
        // The 8 leading bytes take 16 characters, so byte 8 lands at position 16 and byte 35 at
        // 43; the NUL follows at 44.
        text[16 + i - 8] = (c < 0x20 || c >= 0x80) ? '_' : char(c);
    }
    text[44] = '\0';
    return 0;
}

char *trim_string(char *text) {
    if (text == nullptr) return nullptr;
    size_t start = 0, len = strlen(text);
    while (start < len && text[start] == ' ') ++start;
    // The ranges overlap, hence memmove, and the + 1 carries the NUL along. For "  ARRAYCO " start
    // is 2 and len 10: 9 bytes move, len becomes 8, and the last blank is then cut to leave 7
    // characters. A text of blanks moves just its NUL.
    memmove(text, text + start, len - start + 1);
    len -= start;
    while (len > 0 && text[len - 1] == ' ') text[--len] = '\0';
    return text;
}
