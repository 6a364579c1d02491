// The Fibre Channel target driver's requests of the configuration node: numbers, record lengths and
// the offsets inside the records (all words little-endian, WWPNs 8 bytes in wire order). The forms
// (directions, lengths) are kbvconf_abi.h's; the management library builds the records, the model
// (kbv_fcport.h) reads them.
#pragma once

#include <cstdint>

#include "kbvconf_abi.h"

enum {
    KBVCONF_NR_FC_SET_TARGET_MODE = 101,  // {port, mode} 12
    KBVCONF_NR_FC_ASSIGN_DEVICE = 102,    // 140, below
    KBVCONF_NR_FC_UNASSIGN_DEVICE = 103,  // {initiator, target, 0, vid} 24
    KBVCONF_NR_FC_INITIATOR_COUNT = 106,  // {initiator, count out} 12
    KBVCONF_NR_FC_INITIATOR_LIST = 107,   // {initiator, n, n x 292} 12 + 292n
    KBVCONF_NR_FC_CLIENT_AUTH = 108,      // {client id, option bits} 8
    KBVCONF_NR_FC_ASSIGN_CLIENT = 109,    // 288, below
    KBVCONF_NR_FC_UNASSIGN_CLIENT = 110,  // {initiator} 8
    KBVCONF_NR_FC_CHANGE_WWPN = 113,      // {current, new} 16
    KBVCONF_NR_FC_DETACH_DEVICE = 114,    // {initiator, vid} 12
    KBVCONF_NR_FC_PORT_PROPERTIES = 119,  // {port, server name 128, IPv4 4} 140
    KBVCONF_NR_FC_SNS_COUNT = 126,        // {port, count out} 12
    KBVCONF_NR_FC_SNS_LIST = 127,         // {port, total out, n, n x 16} 16 + 16n
    KBVCONF_NR_FC_RESYNC = 135,           // {port} 8
    KBVCONF_NR_FC_ADD_ALIAS = 136,        // {port, alias, loop byte} 17
    KBVCONF_NR_FC_PORT_LOOP = 138,        // {port; loop byte at 8, max aliases at 16 out} 180
    KBVCONF_NR_FC_CLIENT_OPTION = 139,    // {client id, block size} 8
    KBVCONF_NR_FC_REMOVE_ALIAS = 140,     // {port, alias} 16
    KBVCONF_NR_FC_ACTIVATE_ALIAS = 141,
    KBVCONF_NR_FC_DEACTIVATE_ALIAS = 142,
};

enum {
    KBVCONF_FC_WWPN = 8,
    // 102
    KBVCONF_FC_ASSIGN_LEN = 140,
    KBVCONF_FC_ASSIGN_VID_AT = 20,
    KBVCONF_FC_ASSIGN_LUN_AT = 24,
    KBVCONF_FC_ASSIGN_ATTR_AT = 28,
    KBVCONF_FC_ASSIGN_DIRECT_AT = 32,
    KBVCONF_FC_ASSIGN_INQ_AT = 33,
    KBVCONF_FC_INQ_LEN = 36,
    KBVCONF_FC_ASSIGN_NAME_AT = 69,
    KBVCONF_FC_NAME_LEN = 64,
    KBVCONF_FC_ASSIGN_WORD_AT = 136,
    // 103
    KBVCONF_FC_UNASSIGN_LEN = 24,
    KBVCONF_FC_UNASSIGN_VID_AT = 20,
    // 106, 107
    KBVCONF_FC_INITIATOR_ENTRY = 292,
    KBVCONF_FC_INITIATOR_HDR = 12,
    // 109
    KBVCONF_FC_CLIENT_LEN = 288,
    KBVCONF_FC_CLIENT_NAME_AT = 8,
    KBVCONF_FC_SERVER_NAME_LEN = 128,
    KBVCONF_FC_CLIENT_SERVER_AT = 136,
    KBVCONF_FC_CLIENT_ID_AT = 264,
    KBVCONF_FC_CLIENT_OPTIONS_AT = 268,
    // 119
    KBVCONF_FC_PROPS_LEN = 140,
    KBVCONF_FC_PROPS_IP_AT = 136,
    // 127
    KBVCONF_FC_SNS_HDR = 16,
    KBVCONF_FC_SNS_ENTRY = 16,
    KBVCONF_FC_SNS_TOTAL_AT = 8,
    KBVCONF_FC_SNS_N_AT = 12,
    // 136
    KBVCONF_FC_ALIAS_LEN = 17,
    // 138
    KBVCONF_FC_LOOP_LEN = 180,
    KBVCONF_FC_LOOP_AT = 8,
    KBVCONF_FC_MAXALIAS_AT = 16,
    // 105's entry: the port's mode
    KBVCONF_FC_PORT_MODE_AT = 48,
};

// The driver's own errno values.
enum {
    KBVCONF_FC_EMODE_SAME = 2002,   // the port is in that mode already
    KBVCONF_FC_ESNS = 2004,         // name-server query failed
    KBVCONF_FC_EMODE_LINK = 2027,   // the mode cannot be changed now
    KBVCONF_FC_EASSIGNED = 2041,    // the pair is assigned already
};

// Option bits of 108.
enum { KBVCONF_FC_OPT_AUTH = 1, KBVCONF_FC_OPT_VSA = 2, KBVCONF_FC_OPT_THIRD = 4 };

static_assert(kbvconf_word(KBV_DIR_WRITE, 101, 12) == 0x400C0065UL);
static_assert(kbvconf_word(KBV_DIR_WRITE, 103, 24) == 0x40180067UL);
static_assert(kbvconf_word(KBV_DIR_WRITE, 109, 288) == 0x4120006DUL);
static_assert(kbvconf_word(KBV_DIR_RW, 138, 180) == 0xC0B4008AUL);
static_assert(kbvconf_word(KBV_DIR_RW, 140, 16) == 0xC010008CUL);
