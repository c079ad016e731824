/*
 * Builds errors as chains of nodes linked by cause and reads them back. make and fromErrno create
 * a last link, wrap puts a new node in front, and text and sysErrno walk from the outermost node
 * inwards. Nodes are shared through pointers to const, so copies of an Error see the same chain.
 */
#include "common/error.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace vlkr {

namespace {

// RLIM_INFINITY is a huge number in rlim_t, which would tell a reader nothing.
std::string limitText(rlim_t n) {
  return n == RLIM_INFINITY ? "unlimited" : std::to_string(n);
}

}  // namespace

std::string systemReason(int err) {
  std::string reason = std::strerror(err);
  if (err == EMFILE) {
    // Read when the error is made: the limit this process has now.
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
      reason += " (limit: " + limitText(lim.rlim_cur) + " open files, hard limit " +
                limitText(lim.rlim_max) + "; see ulimit -n)";
  } else if (err == ENFILE) {
    // Its figure would take one more descriptor to read.
    reason += " (the system-wide limit, fs.file-max, is reached)";
  }
  return reason;
}

Error Error::make(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

// An empty cause still gives an error, with the context alone as its text.
Error Error::wrap(std::string context, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(context);
  n->wrapped = true;
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::fromErrno(int err, const std::string& op, const std::string& path) {
  auto n = std::make_shared<Node>();
  n->message = op;
  if (!path.empty()) n->message += " " + path;
  n->message += ": ";
  n->message += systemReason(err);
  n->errnum = err;
  return Error(std::move(n));
}

std::string Error::text() const {
  std::string out;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (!out.empty()) out += ": ";
    out += n->message;
    if (n->wrapped && !n->cause) break;
  }
  return out;
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const {
  return node_ ? Error(node_->cause) : Error();
}

// Only fromErrno sets errnum, on a node without a cause, so a chain holds at most one.
int Error::sysErrno() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->errnum) return n->errnum;
  return 0;
}

bool Error::isNotFound() const {
  return sysErrno() == ENOENT;
}

}  // namespace vlkr
