// Device classes: the masks that select virtual devices, for the configuration library's iterators
// (XMLGetVDevIterator) and for the list library's device iterator, so that one mask selects the same
// devices everywhere. A mask is a set of class bits, not of type numbers: each bit stands for the device
// types the table gives it, and a device is selected when the bit of its type is in the mask.
//
// The masks the callers pass, and what the table makes of them:
//   0x7ffff  every device
//   0x5e0    the NAS devices (types 2, 6, 11), which a configuration without nasEnabled never loads
//   0x7fa1f  every device but the NAS ones (0x7ffff without 0x5e0)
//   0x44     what an import loads first (type 11 and the resource devices 9, 12, 13); 0x7ffbb the rest
//   0x1000   the tapes of type 16, loaded after the repository; 0x20000 the tapes of type 17
//   0x7da1f  a partner's devices with the repository's tapes, 0x5ca1f without them (they differ by
//            0x1000 and 0x20000); 0x5da1f the first pass of a takeover
//   0x2000   the replicas 5 and 24, which a failover primary loads first and no partner mask holds
//   0x8000   virtual drives, 0x10000 virtual libraries, 0x18000 both
// Physical devices are selected by category instead: bit (category - 1), so 1 selects the virtualized
// devices and 0x3f all six categories.
#pragma once

#include <cstdint>

struct XMLDeviceClass {
    uint32_t bit;
    uint8_t types[3];  // the device types of the class; 0 ends the list
};

// The class table, one class a line (tests/checkers/qlnxml_mask_check.py reads it from here).
// clang-format off
inline constexpr XMLDeviceClass kXMLDeviceClasses[] = {
    {0x00001, {1}},
    {0x00002, {7}},
    {0x00004, {9, 12, 13}},  // the resource devices
    {0x00008, {10}},
    {0x00010, {15}},
    {0x00020, {2}},
    {0x00040, {11}},
    {0x00080, {6}},
    {0x00200, {22}},
    {0x00800, {23}},
    {0x01000, {16}},
    {0x02000, {5, 24}},
    {0x04000, {25}},
    {0x08000, {21}},
    {0x10000, {20}},
    {0x20000, {17}},
};
// clang-format on
// 0x100, 0x400 and 0x40000 stand for no type; 0x100 and 0x400 belong to the NAS mask.

enum : uint32_t {
    XML_MASK_ALL = 0x7ffff,
    XML_MASK_NAS = 0x5e0,
    XML_MASK_NOT_NAS = 0x7fa1f,
    XML_MASK_IMPORT_FIRST = 0x44,
    XML_MASK_IMPORT_REST = 0x7ffbb,
    XML_MASK_TAPES = 0x1000,
    XML_MASK_TAPES17 = 0x20000,
    XML_MASK_PARTNER = 0x7da1f,
    XML_MASK_PARTNER_NO_TAPES = 0x5ca1f,
    XML_MASK_TAKEOVER_FIRST = 0x5da1f,
    XML_MASK_REPLICAS = 0x2000,
    XML_MASK_DRIVES = 0x8000,
    XML_MASK_LIBRARIES = 0x10000,
    XML_MASK_LIBRARIES_AND_DRIVES = 0x18000,
    XML_PDEV_MASK_ALL = 0x3f,
};

// The class bit of a device type; 0 for a type that belongs to no class (no mask selects it).
constexpr uint32_t XMLDeviceClassOf(int type) {
    for (const XMLDeviceClass &c : kXMLDeviceClasses)
        for (uint8_t t : c.types)
            if (t != 0 && t == type) return c.bit;
    return 0;
}

// Whether a mask selects a device of the type.
constexpr bool XMLMaskSelectsType(uint32_t mask, int type) {
    return (mask & XMLDeviceClassOf(type)) != 0;
}

// Whether a physical-device mask selects a device of the category; -1 selects every category.
constexpr bool XMLPDevMaskSelects(int mask, int category) {
    if (mask == -1) return true;
    return category >= 1 && category <= 32 && (uint32_t(mask) >> (category - 1) & 1) != 0;
}
