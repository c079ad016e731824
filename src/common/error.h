// Error values: a message with an optional wrapped cause. Nothing in this
// program throws across a module boundary; operations return an Error (empty
// when they succeed) or a Result<T> holding a value or an Error.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vlkr {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error without a cause.
  static Error make(std::string message);
  // "context: <cause text>", keeping the cause attached (the "%w" of the formats).
  static Error wrap(std::string context, Error cause);
  // A system error: "<op> <path>: <reason>" (or "<op>: <reason>" without a
  // path; the reason as systemReason gives it), remembering errno so that isNotFound() can see it
  // through wrapping.
  static Error fromErrno(int err, const std::string& op, const std::string& path = "");

  bool ok() const { return !node_; }
  explicit operator bool() const { return static_cast<bool>(node_); }

  // The whole chain of messages joined by ": ".
  std::string text() const;
  // This error's own message (for wrapped errors, the context only).
  const std::string& message() const;
  // The wrapped cause, or an empty Error.
  Error cause() const;
  // The errno of the innermost system error in the chain, 0 if there is none.
  int sysErrno() const;
  // True when some error in the chain is the system's ENOENT.
  bool isNotFound() const;

 private:
  struct Node {
    std::string message;
    bool wrapped = false;
    int errnum = 0;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// The system's text for errno value err. For want of descriptors it also
// names the limit that was met: "Too many open files (limit: 1024 open files,
// hard limit 1024; see ulimit -n)", or fs.file-max for the whole system.
std::string systemReason(int err);

// A value or an error. The value is meaningful only when err is empty.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  bool ok() const { return err.ok(); }
};

}  // namespace vlkr
