# XDR, record stream, RPC messages, the TCP client and its secure channel.

# No socket code here: the management library takes this part alone for its configuration archive.
bv_library(qlnrpc_xdr
  SOURCES qln_xdr.cpp qln_xdrmem.cpp qln_xdrrec.cpp
  LIBS bvbase)

bv_library(qlnrpc
  SOURCES qln_rpcmsg.cpp qln_authnone.cpp qln_clnttcp.cpp
          qln_secure_proto.cpp qln_secure.cpp qln_secure_auth.cpp
  LIBS qlnrpc_xdr qlncrypto bvbase)

bv_test(qlnrpc_xdr_test
  SOURCES qln_xdr_test.cpp
  LIBS qlnrpc_xdr)
target_compile_definitions(qlnrpc_xdr_test PRIVATE QLNRPC_XDR_LIB="$<TARGET_FILE:qlnrpc_xdr>")

bv_test(qlnrpc_xdrrec_test
  SOURCES qln_xdrrec_test.cpp
  LIBS qlnrpc_xdr qlnrpc_testkit)

bv_test(qlnrpc_clnt_test
  SOURCES qln_clnttcp_test.cpp
  LIBS qlnrpc qlnrpc_testkit bvbase)

bv_test(qlnrpc_secure_proto_test
  SOURCES qln_secure_proto_test.cpp
  LIBS qlnrpc)
