/*
 * Takes one response body from the transfer's callbacks to a finished but uncommitted file.
 * onStatus makes the temporary, onBody hashes and gathers the bytes, onRestart brings file and
 * digest to the point where a new attempt begins, and finish writes the tail and picks the error
 * to report. While writes succeed, received_ is written_ plus the bytes still gathered.
 */
#include "patch/file_receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/files.h"

namespace vlkr::patch {

namespace {
constexpr mode_t kFileMode = 0666;
}  // namespace

// shown_ reads the member file_, not the moved-from parameter, so file_ must stay declared before
// shown_.
FileReceiver::FileReceiver(const ConfinedDir& dir, BelowPath file)
    : dir_(dir), file_(std::move(file)), shown_(file_.shown()) {}

bool FileReceiver::onStatus(const net::Response& response) {
  if (response.status != 200) return false;  // an existing file stays untouched
  if (stored_) return true;                  // a body that started over
  auto created = dir_.createFile(file_, kFileMode);
  if (!created.ok()) {
    // The bool result cannot carry the reason, so it is kept for finish().
    createErr_ = created.err;
    return false;
  }
  stored_.emplace(std::move(created.value));
  return true;
}

Error FileReceiver::onBody(std::string_view chunk) {
  digest_.update(chunk);
  received_ += chunk.size();
  // Eight pieces of 16384 bytes fill the 131072-byte buffer exactly; the ninth has it written out
  // first.
  if (gathered_.size() + chunk.size() > kWriteSize)
    if (Error e = writeGathered()) return e;
  // The buffer is empty by now, since any gathered bytes would have passed the limit above, so
  // writing directly keeps the order.
  if (chunk.size() >= kWriteSize) return writeOut(chunk);
  if (gathered_.capacity() < kWriteSize) gathered_.reserve(kWriteSize);
  gathered_.append(chunk);
  return {};
}

Error FileReceiver::onRestart(uint64_t from) {
  if (from == 0) {
    gathered_.clear();
    digest_.reset();
    received_ = written_ = writtenBack_ = 0;
    if (!stored_) return {};
    const int fd = stored_->file.fd();
    // Truncating does not move the file offset; without the seek the new body would land after a
    // gap of zeros.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
      return Error::fromErrno(errno, "truncate", shown_);
    return {};
  }
  // The rest follows what arrived, all of it on disk first.
  if (!stored_ || from != received_)
    return Error::make("cannot resume " + shown_ + " at byte " + std::to_string(from));
  return writeGathered();
}

Error FileReceiver::writeGathered() {
  if (gathered_.empty()) return {};
  Error e = writeOut(gathered_);
  // Emptied even after a failed write, so the same bytes are not written twice.
  gathered_.clear();
  return e;
}

Error FileReceiver::writeOut(std::string_view data) {
  if (Error e = writeAllTo(stored_->file.fd(), data, shown_)) return e;
  written_ += data.size();
  // With full writes of 131072 bytes, every 32nd reaches the 4194304-byte step.
  if (written_ - writtenBack_ >= kWriteBackStep) startWriteBack(stored_->file.fd());
  return {};
}

// Only a hint to start writing: a failure shows at the flush.
void FileReceiver::startWriteBack(int fd) {
  (void)::sync_file_range(fd, static_cast<off64_t>(writtenBack_),
                          static_cast<off64_t>(written_ - writtenBack_), SYNC_FILE_RANGE_WRITE);
  writtenBack_ = written_;
}

Error FileReceiver::attemptError(const net::HttpsClient::Outcome& outcome) {
  using Failure = net::HttpsClient::Failure;
  // Tested before the status, which says nothing when no response came.
  if (outcome.failure == Failure::kNoResponse || outcome.failure == Failure::kCancelled)
    return Error::wrap("HTTP GET failed", outcome.err);
  if (outcome.response.status != 200)
    return Error::make("server returned status " + std::to_string(outcome.response.status));
  return Error::wrap("failed to write file", outcome.err);
}

Result<ConfinedFile> FileReceiver::finish(const net::HttpsClient::Outcome& outcome) {
  // Every way out but the last drops the temporary with stored.
  Error tail;
  if (stored_ && !outcome.err) tail = writeGathered();
  gathered_ = std::string();
  std::optional<ConfinedFile> stored = std::move(stored_);
  // A moved-from optional still counts as holding a value, hence the explicit reset.
  stored_.reset();
  using Failure = net::HttpsClient::Failure;
  if (outcome.failure == Failure::kNoResponse || outcome.failure == Failure::kCancelled ||
      outcome.response.status != 200)
    return attemptError(outcome);
  // Comes before outcome.err so that the reason the file could not be created is the one reported.
  if (createErr_) return Error::wrap("failed to create file", createErr_);
  if (outcome.err) return attemptError(outcome);
  if (tail) return Error::wrap("failed to write file", tail);
  // The tail goes on its way to the disk before the file waits for its flush.
  if (written_ > writtenBack_) startWriteBack(stored->file.fd());
  return std::move(*stored);
}

}  // namespace vlkr::patch
