// A growable byte buffer that never clears what it hands out.
//
// std::vector zero-fills every byte it grows by; the encoders write hundreds of
// kilobytes a frame straight into their output buffers (a JPEG encoder into
// the room reserved for it, a colour converter into its planes), so that fill
// would be paid on every frame for nothing. ByteBuf grows geometrically,
// keeps its room across frames and only copies the bytes it already holds
// when it has to move. Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "base/endian.h"

namespace tazu::codec {

class ByteBuf {
 public:
  ByteBuf() = default;
  ByteBuf(const ByteBuf&) = delete;
  ByteBuf& operator=(const ByteBuf&) = delete;
  ByteBuf(ByteBuf&&) noexcept = default;
  ByteBuf& operator=(ByteBuf&&) noexcept = default;

  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {p_.get(), size_}; }

  void clear() { size_ = 0; }
  // Makes room for `n` bytes in all, keeping the current contents.
  void reserve(size_t n) {
    if (n <= cap_) return;
    size_t cap = cap_ ? cap_ : 4096;
    while (cap < n) cap *= 2;
    std::unique_ptr<uint8_t[]> q(new uint8_t[cap]);  // left uninitialised on purpose
    if (size_) std::memcpy(q.get(), p_.get(), size_);
    p_ = std::move(q);
    cap_ = cap;
  }
  // Sets the size; new bytes are left as they are (callers write them).
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }
  void append(const void* src, size_t n) {
    reserve(size_ + n);
    if (n) std::memcpy(p_.get() + size_, src, n);
    size_ += n;
  }
  // The free room after the contents, at least `n` bytes of it.
  uint8_t* tail(size_t n) {
    reserve(size_ + n);
    return p_.get() + size_;
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace tazu::codec
