# The cryptographic base of the secure channel: RC4, MD5, SHA-1, the SSL 3.0 MAC, the random pool,
# Diffie-Hellman and password hashing.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_library(QLN_CRYPT_LIB crypt REQUIRED)

bv_library(qlncrypto
  SOURCES crypto.cpp dh.cpp passwd.cpp
  LIBS bvbase OpenSSL::Crypto ${QLN_CRYPT_LIB} Threads::Threads)

bv_test(qlncrypto_test
  SOURCES crypto_test.cpp dh_test.cpp passwd_test.cpp
  LIBS qlncrypto)
