// SCSI helpers of tests: CDBs, sense in short form, and the bytes handed to sg3-utils' readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A READ(10), WRITE(10) or VERIFY(10) style CDB: the opcode, the block address and the block count.
std::vector<uint8_t> bvtest_rw10(uint8_t op, uint32_t lba, uint16_t count);

// "key/asc/ascq" of fixed-format sense, as "5/24/00".
std::string bvtest_sense_kcq(const uint8_t *sense);

// Writes the bytes in the text form of sg3-utils' --inhex readers, 16 a line; returns the path.
std::string bvtest_hexfile(const std::string &path, const uint8_t *p, size_t n);

// sg_decode_sense's reading of the sense bytes.
std::string bvtest_sense_text(const uint8_t *sense, size_t n);
