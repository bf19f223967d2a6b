// What the request handling tells the rest of the server about each
// client's session as it happens: the hook through which the fleet's status
// record (installserver/fleet_status.h) follows every installer. The
// request handling calls one method per event, with its own clock (the
// monotonic clock in µs that it is given with each datagram); the methods
// must be cheap and must not call back into the request handling.
#pragma once

#include <cstdint>
#include <string>

#include "netwire/message.h"

namespace installserver {

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;

  // Any request from a known client (the time of its last message).
  virtual void heard(int64_t /*now*/, const MacAddress& /*mac*/) {}
  // "DRVR" for `release`; `driver` is the file offered, "" when none is
  // configured (the request is not answered).
  virtual void driversAsked(int64_t /*now*/, const MacAddress& /*mac*/,
                            const std::string& /*release*/, const std::string& /*driver*/) {}
  // "DSCV": the installer's disk label and identity fields (as they came);
  // `fileCount` files of `totalBytes` together are offered.
  virtual void discovered(int64_t /*now*/, const MacAddress& /*mac*/,
                          const std::string& /*label*/, const std::string& /*identity1*/,
                          const std::string& /*identity2*/, size_t /*fileCount*/,
                          int64_t /*totalBytes*/) {}
  // "STRT": the file list begins.
  virtual void started(int64_t /*now*/, const MacAddress& /*mac*/) {}
  // A "FILE" header went out: file `index` (from 0) of the session's list,
  // `size` bytes. The driver package is file 0 of the driver session.
  virtual void fileStarted(int64_t /*now*/, const MacAddress& /*mac*/, size_t /*index*/,
                           const std::string& /*name*/, int64_t /*size*/) {}
  // Bytes of the current file sent so far (after every chunk).
  virtual void fileProgress(int64_t /*now*/, const MacAddress& /*mac*/, int64_t /*bytesSent*/) {}
  // The empty chunk that ends the current file went out.
  virtual void fileFinished(int64_t /*now*/, const MacAddress& /*mac*/) {}
  // The reply that ends the file list went out.
  virtual void listEnded(int64_t /*now*/, const MacAddress& /*mac*/) {}
  // "WTRM": the installer has run its post-install step and waits for "TERM".
  virtual void terminating(int64_t /*now*/, const MacAddress& /*mac*/) {}
  // The server stopped serving this client's session: `reason` says why
  // (a file that cannot be read, ...).
  virtual void failed(int64_t /*now*/, const MacAddress& /*mac*/,
                      const std::string& /*reason*/) {}
  // The client sent nothing for the configured time and is forgotten.
  virtual void forgotten(int64_t /*now*/, const MacAddress& /*mac*/) {}
};

}  // namespace installserver
