// A configured physical device with its disk's segment table loaded into it.
#include "qlnxml_partition.h"

#include <atomic>
#include <cstdlib>

#include "bvntrace.h"
#include "qlnxml.h"
#include "qxutil.h"

namespace {
std::atomic<XMLPartitionReader> tableReader{nullptr};
}

void XMLSetPartitionReader(XMLPartitionReader reader) {
    tableReader.store(reader);
}

void XMLSetPartitionReaderOnce(XMLPartitionReader reader) {
    XMLPartitionReader none = nullptr;
    tableReader.compare_exchange_strong(none, reader);
}

PhysicalDev *XMLGetPhysicalDevWithPartition(Tessel *tessel, const char *guid) {
    PhysicalDev *pdev = getPhysicalDevByGuid(tessel, guid);
    if (pdev == nullptr) return nullptr;
    XMLPartitionReader reader = tableReader.load();
    DynamicDiskSegmentList *list = reader ? reader(pdev) : nullptr;
    if (list == nullptr) {
        tlog_msg(1, "XMLGetPhysicalDevWithPartition: segment table of %s cannot be read", guid);
        return nullptr;
    }
    for (int i = 0; pdev->segments && i < pdev->segmentCount; ++i) {
        emptyDynamicDiskSegment(pdev->segments[i]);
        free(pdev->segments[i]);
    }
    freePtrArray(reinterpret_cast<void **>(pdev->segments));
    // The list's array is made with the pointer-array calls, as the configuration's own arrays are.
    pdev->segments = list->segments;
    pdev->segmentCount = list->count;
    free(list);
    return pdev;
}
