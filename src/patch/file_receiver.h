// The receiving end of one download: the body streamed into a temporary
// below a ConfinedDir (created only once the final status is 200), its MD5
// taken as the bytes arrive, and the disk's write-back started every few MiB
// so that the flush before the file takes its name finds little left to do.
// The pieces are gathered into writes of kWriteSize (TLS hands them over a
// record of 16 KiB at a time): nothing more is held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/https_client.h"
#include "patch/below_path.h"
#include "patch/confined_dir.h"
#include "patch/md5_digest.h"

namespace vlkr::patch {

class FileReceiver {
 public:
  // Write-back is started after each this many bytes.
  static constexpr uint64_t kWriteBackStep = 4 << 20;
  // Bytes gathered before they are written.
  static constexpr size_t kWriteSize = 128 << 10;

  // dir must outlive the receiver.
  FileReceiver(const ConfinedDir& dir, BelowPath file);

  // The transfer's callbacks (see HttpsClient::get and net::Sink). A
  // restart at 0 empties the temporary and the digest; one at the bytes
  // received so far keeps both, and the rest follows them. A second 200
  // keeps the temporary.
  bool onStatus(const net::Response& response);
  Error onBody(std::string_view chunk);
  Error onRestart(uint64_t from);

  // After the transfer: the whole body in its temporary, not yet committed,
  // or the error of the "[ERROR] Download failed" line. On an error the
  // temporary is gone and whatever has the file's name stays as it was.
  Result<ConfinedFile> finish(const net::HttpsClient::Outcome& outcome);
  // The body's MD5 as 32 lowercase hex digits ("error" when it could not be made).
  std::string md5() { return digest_.hex(); }

  // What an attempt that ended without a whole body failed with, in the
  // words of the "[ERROR] Download failed" line.
  static Error attemptError(const net::HttpsClient::Outcome& outcome);

 private:
  Error writeOut(std::string_view data);
  Error writeGathered();
  void startWriteBack(int fd);

  const ConfinedDir& dir_;
  BelowPath file_;
  std::string shown_;
  std::optional<ConfinedFile> stored_;
  Error createErr_;
  Md5Digest digest_;
  std::string gathered_;
  uint64_t received_ = 0;  // body bytes given to the digest
  uint64_t written_ = 0;
  uint64_t writtenBack_ = 0;
};

}  // namespace vlkr::patch
