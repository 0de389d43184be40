// ByteWriter and ByteReader: little-endian encoding of the small values a
// sampler file's metadata section is made of (fixed-width integers and
// length-prefixed strings).
//
// The reader never reads past its span: every read reports whether the
// value was there, and a string's length is checked against the bytes left
// before anything is allocated, so a damaged length cannot make it allocate
// gigabytes.
//
//   ByteWriter out;
//   out.U32(7);
//   out.String("paper");
//   ByteReader in(bytes);  // a span over what out.bytes() holds
//   uint32_t n; std::string name;
//   bool ok = in.U32(&n) && in.String(&name) && in.at_end();
#ifndef VORL_SRC_SAMPLING_STORED_BYTE_STREAM_H_
#define VORL_SRC_SAMPLING_STORED_BYTE_STREAM_H_

#include <cstdint>
#include <cstring>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/types/span.h"

namespace vorl::sampling::in_memory_sampler {

/// Appends little-endian values to a byte string. Relies on the host being
/// little-endian, which sampler_file_format.h asserts.
class ByteWriter {
 public:
  void U8(uint8_t value) { Append(value); }
  void U32(uint32_t value) { Append(value); }
  void I32(int32_t value) { Append(value); }
  void U64(uint64_t value) { Append(value); }
  /// A u32 length followed by the bytes.
  void String(absl::string_view value) {
    U32(static_cast<uint32_t>(value.size()));
    bytes_.append(value.data(), value.size());
  }

  const std::string& bytes() const { return bytes_; }

 private:
  template <typename T>
  void Append(T value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(value));
  }

  std::string bytes_;
};

/// Reads what ByteWriter wrote, front to back. Each read returns false,
/// leaving its output alone, when the span has too few bytes left.
class ByteReader {
 public:
  explicit ByteReader(absl::Span<const uint8_t> bytes) : bytes_(bytes) {}

  bool U8(uint8_t* value) { return Take(value); }
  bool U32(uint32_t* value) { return Take(value); }
  bool I32(int32_t* value) { return Take(value); }
  bool U64(uint64_t* value) { return Take(value); }
  bool String(std::string* value) {
    uint32_t size;
    if (!U32(&size) || size > bytes_.size()) return false;
    value->assign(reinterpret_cast<const char*>(bytes_.data()), size);
    bytes_.remove_prefix(size);
    return true;
  }

  /// Whether every byte has been read.
  bool at_end() const { return bytes_.empty(); }

 private:
  template <typename T>
  bool Take(T* value) {
    if (bytes_.size() < sizeof(T)) return false;
    std::memcpy(value, bytes_.data(), sizeof(T));
    bytes_.remove_prefix(sizeof(T));
    return true;
  }

  /// The bytes not read yet.
  absl::Span<const uint8_t> bytes_;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STORED_BYTE_STREAM_H_
