#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace vlkr {

Error Error::make(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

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
  n->message += std::strerror(err);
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

int Error::sysErrno() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->errnum) return n->errnum;
  return 0;
}

bool Error::isNotFound() const {
  return sysErrno() == ENOENT;
}

}  // namespace vlkr
