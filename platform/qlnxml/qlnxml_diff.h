// Differences between two versions of a configuration file's records, as trees of element
// differences (the management RPC's XMLNode and XMLAttr records), and their application.
//
// Both work on the library's canonical XML of the records (serialised in memory, parsed with the
// reader's safe options); elements of one parent are matched by name and by the identity key of
// their record type (an element without a key by its place among the same-named keyless siblings,
// named by the pseudo-attribute "#n"); attributes are compared by name.
//
// Operation codes (XMLNode_diff::op):
//   XD_OP_INSERT   a new element: every attribute in attrs, its place among its parent's children in
//                  the pseudo-attribute "#pos", its subtree as inserts in children
//   XD_OP_DELETE   an element that goes: its identity in attrs
//   XD_OP_MODIFY   identity in attrs; new or changed attributes in attrs2, removed ones in attrs2 with
//                  the value XD_ATTR_REMOVED (a text XML cannot carry); changes inside in children
//   XD_OP_DESCEND  identity in attrs; changes inside in children
// A top-level difference names the document's root element.
//
// The diff forms fill *list (count and entries, malloc'ed; release with diffEmptyCmd on each entry
// and free the array) with the differences that turn b into a, and answer non-zero when there are
// any (0 with an empty list when none, -1 when a record does not serialise or out of memory). The
// insert forms describe a whole record as one insert of its root. The patch forms apply one top-level
// difference to the record's tree and read the records of the result with every check of the reader
// (what its parser would refuse in a file's text, the result's size included, is refused as the tree
// is changed): 0, or -1 (nothing changed) when the difference does not apply or its result would not
// read. patch(b, diff(a, b)) gives a.
//
// Thread-safe: no state between calls.
#pragma once

#include <cstdint>

#include "TesselRPC.h"
#include "qlnxml.h"

using XMLAttr_diff = mgmtrpc::XMLAttr;
using XMLNode_diff = mgmtrpc::XMLNode;

inline constexpr int32_t XD_OP_INSERT = 1;
inline constexpr int32_t XD_OP_DELETE = 2;
inline constexpr int32_t XD_OP_MODIFY = 3;
inline constexpr int32_t XD_OP_DESCEND = 4;
inline constexpr const char *XD_ATTR_REMOVED = "\x01";
inline constexpr const char *XD_ATTR_POS = "#pos";
inline constexpr const char *XD_ATTR_NTH = "#n";

struct XMLDiffList {
    uint32_t count = 0;
    XMLNode_diff *nodes = nullptr;
};

int xdDiffTessel(const Tessel *a, const Tessel *b, XMLDiffList *list);
int xdInsertTessel(const Tessel *a, XMLDiffList *list);
int xdDiffNASConfig(const NASConfig *a, const NASConfig *b, XMLDiffList *list);
int xdInsertNASConfig(const NASConfig *a, XMLDiffList *list);
int xdDiffWindowsClientList(const WindowsClientList *a, const WindowsClientList *b, XMLDiffList *list);
int xdInsertWindowsClientList(const WindowsClientList *a, XMLDiffList *list);
int diffDTessel(const DynamicInfo *a, const DynamicInfo *b, XMLDiffList *list);
int insertDTessel(const DynamicInfo *a, XMLDiffList *list);

int xdPatchDiffTessel(Tessel *tessel, const XMLNode_diff *node);
int xdPatchDiffNASConfig(NASConfig *config, const XMLNode_diff *node);
int xdPatchDiffWindowsClientList(WindowsClientList *list, const XMLNode_diff *node);
int xdPatchDiffDTessel(DynamicInfo *info, const XMLNode_diff *node);

// Frees what a node owns (its texts, lists and children) and zeroes it; not the node itself.
void diffEmptyCmd(XMLNode_diff *node);
// Releases every entry of a list and the array; the list is left empty.
void xdFreeDiffList(XMLDiffList *list);
