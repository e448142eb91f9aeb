// Errors as values.
//
// Every operation that can fail returns Result<T> (std::expected<T, Error>) or
// Status (std::expected<void, Error>). No exception crosses a package
// boundary. An Error carries the exact text that a caller may show; the few
// outcomes that callers compare by identity ("capture: screen unchanged",
// "codec: frame skipped", "this ID is blocked", ...) are ErrorTag constants
// defined once by the package that owns them, and compared with Error::is.
//
// Errors that carry data beyond their text (the ID server's error code and
// retry value, a peer link's end reason, a WebSocket close code) keep it in
// `code` and `value`, and are told apart by their tag.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tazu {

// A named error that callers compare by identity. Define one per outcome as a
// namespace-scope `inline constexpr ErrorTag` (or `extern const`) and never copy it:
// identity is the tag's address.
struct ErrorTag {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(const char* text) : text_(text) {}  // NOLINT: plain texts convert implicitly
  Error(const ErrorTag& tag) : text_(tag.text), tag_(&tag) {}  // NOLINT
  // A tagged error whose text differs from the tag's (for example the ID
  // server's "id server: busy" under the tag for server errors).
  Error(const ErrorTag& tag, std::string text, std::string code = {}, int64_t value = 0)
      : text_(std::move(text)), tag_(&tag), code_(std::move(code)), value_(value) {}

  const std::string& text() const { return text_; }
  // Whether this error is the named outcome `tag`.
  bool is(const ErrorTag& tag) const { return tag_ == &tag; }
  const ErrorTag* tag() const { return tag_; }
  // Extra data of tagged errors (a server's error code, an end reason).
  const std::string& code() const { return code_; }
  int64_t value() const { return value_; }

  // Equal when both text and tag are equal; tests compare errors this way.
  friend bool operator==(const Error& a, const Error& b) {
    return a.text_ == b.text_ && a.tag_ == b.tag_ && a.code_ == b.code_ && a.value_ == b.value_;
  }

 private:
  std::string text_;
  const ErrorTag* tag_ = nullptr;
  std::string code_;
  int64_t value_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands: `return fail("text");` and `return ok();`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status ok() { return {}; }

// The error of a wait or task that was stopped through its stop token (the
// cancellation token's own error).
inline constexpr ErrorTag kCanceled{"context canceled"};
// The error of a wait whose time limit passed.
inline constexpr ErrorTag kDeadline{"context deadline exceeded"};

}  // namespace tazu
