// The rules the SAN client operations share (resgate_sanclient.cpp, resgate_fcclient.cpp). Internal to
// manager/coreclient.
#pragma once

#include "qlnxml.h"

// Management codes of a device's client list.
inline constexpr int SANCLIENT_CODE_ADD = 4;
inline constexpr int SANCLIENT_CODE_REMOVE = 5;

// Code 4 or 5 {vid, 1, client id, attribute}: exec_mgtcmd's result.
int sanclient_list_cmd(int code, int vid, int clientId, int attribute);
// A replica device (types 5, 6, 24, 25) with a source server is attached only to the client named like
// that server (without regard to case): true when this client is another.
bool sanclient_replica_elsewhere(const VirtualDev *v, const SANClient *client);
// A Stillpoint-enabled device with its settings that the core reports in rollback (traced).
bool sanclient_in_rollback(const VirtualDev *v, int fd);
// Request 109 for every initiator WWPN of the client: 0, or SANCLIENT_WWPN_ASSIGN_FAILED at the first
// failure (traced).
int sanclient_assign_wwpns(Tessel *tessel, SANClient *client, int fd);
// The client named like the server itself, or null.
SANClient *sanclient_local(Tessel *tessel);
