// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial value and
// final xor all ones): the checksum of stored sampler files.
//
// The same function as the iSCSI / ext4 / SSE4.2 CRC32 instruction, so any
// standard CRC-32C tool reproduces a file's checksums. Uses the processor's
// CRC32 instruction when it has one and a table otherwise; both give the same
// values. Crc32cCombine lets a long buffer be checked in pieces on several
// threads and the pieces' values joined afterwards.
//
// Thread safety: pure functions.
//
//   uint32_t crc = Crc32cExtend(0, "1234", 4);
//   crc = Crc32cExtend(crc, "56789", 5);   // == Crc32c("123456789") == 0xE3069283
#ifndef VORL_SRC_SAMPLING_STORED_CRC32C_H_
#define VORL_SRC_SAMPLING_STORED_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace vorl::sampling::in_memory_sampler {

/// The CRC-32C of (the bytes `crc` is the CRC-32C of) followed by `size`
/// bytes at `data`. Crc32cExtend(0, data, size) is the CRC-32C of the bytes.
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size);

/// Crc32cExtend computed with the table only, whatever the processor: what
/// Crc32cExtend falls back to, exposed so that tests compare the two.
uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t size);

/// The CRC-32C of A followed by B, given crc_a of A, crc_b of B and B's size.
uint32_t Crc32cCombine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STORED_CRC32C_H_
