// The fleet's status record: per installer what the request handling
// reported (hardware address, the operator's name for it, disk label,
// identity, step, current file, bytes and rate, the time of its last
// message, the result), as JSON for the status file and the web page, and
// the table that `install-server --status` prints from that JSON. The
// schema is in docs/install-server.md.
//
// The result is "installed" only when "WTRM" arrives after the file list
// ended: the installer sends it after its post-install step. It is
// "failed", with the reason, when the server could not serve the session,
// when the installer ended its list early, or when it went silent where it
// never waits: inside a file or between files it asks again every second
// and gives up after 30 tries, so silence longer than that means it
// stopped. Silence after the offer is normal (the installer prepares its
// disk then); there the result waits for the server to forget the client.
//
// The request handling calls the hooks from its loop while the web page
// reads the record from a thread of its own: every method takes the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "installserver/session_events.h"
#include "netwire/message.h"

namespace installserver {

// The installer gives up on a file after 30 requests a second apart; a
// little more than that without a word means it stopped.
constexpr int64_t stoppedAfterUsec = 35 * 1000000LL;
// Records kept: the forgotten clients stay listed with their results, up
// to this many in all; the one heard from longest ago goes first.
constexpr size_t maxStatusRecords = 8192;
// An address that broadcast and then asked nothing for this long is not
// listed (only counted): a real installer answers an offer at once and
// broadcasts again every second while it has none, so such an address is
// most likely forged.
constexpr int64_t unlistedAfterUsec = 5 * 1000000LL;

class FleetStatus : public SessionEvents {
 public:
  // `names`: the operator's names for hardware addresses (may change on a
  // reload, see setNames). `interface` and `mac`: the server's own.
  FleetStatus(const std::string& interface, const MacAddress& mac,
              std::map<MacAddress, std::string> names);

  void setNames(std::map<MacAddress, std::string> names);

  void heard(int64_t now, const MacAddress& mac) override;
  void driversAsked(int64_t now, const MacAddress& mac, const std::string& release,
                    const std::string& driver) override;
  void discovered(int64_t now, const MacAddress& mac, const std::string& label,
                  const std::string& identity1, const std::string& identity2,
                  size_t fileCount, int64_t totalBytes) override;
  void started(int64_t now, const MacAddress& mac) override;
  void fileStarted(int64_t now, const MacAddress& mac, size_t index, const std::string& name,
                   int64_t size) override;
  void fileProgress(int64_t now, const MacAddress& mac, int64_t bytesSent) override;
  void fileFinished(int64_t now, const MacAddress& mac) override;
  void listEnded(int64_t now, const MacAddress& mac) override;
  void terminating(int64_t now, const MacAddress& mac) override;
  void failed(int64_t now, const MacAddress& mac, const std::string& reason) override;
  void forgotten(int64_t now, const MacAddress& mac) override;

  // The whole fleet as JSON text (one line), at `now` on the hooks' clock
  // and `wallUsec` on the wall clock (µs since 1970, for the times shown).
  std::string toJson(int64_t now, int64_t wallUsec) const;

  size_t size() const;

 private:
  enum class Step { drivers, offered, files, postInstall, ended };
  enum class Result { installing, installed, failed };
  struct Record {
    MacAddress mac{};
    std::string release;
    std::string driver;
    std::string label;
    std::string identity1;
    std::string identity2;
    Step step = Step::drivers;
    Result result = Result::installing;
    std::string reason;
    size_t fileCount = 0;   // in this session (1 for drivers)
    size_t filesDone = 0;
    int64_t totalBytes = 0;  // of every file in the list, as configured
    int64_t doneBytes = 0;   // of the files finished
    bool inFile = false;
    size_t fileIndex = 0;  // in the list, from 0
    std::string fileName;
    int64_t fileSize = 0;
    int64_t fileBytes = 0;
    int64_t fileStartUsec = 0;
    double fileRate = 0;  // bytes/s of the current or last file
    int64_t lastHeardUsec = 0;
    bool requested = false;  // it sent a request after its broadcast
  };

  Record& record(int64_t now, const MacAddress& mac);
  Record* find(const MacAddress& mac);
  void fail(Record& record, const std::string& reason);

  mutable std::mutex mutex_;
  std::string interface_;
  MacAddress mac_;
  std::map<MacAddress, std::string> names_;
  std::map<MacAddress, Record> records_;
};

// The table that `install-server --status` prints, made from the JSON of
// FleetStatus::toJson: a row per client and a line of totals. False, with
// the reason in *error, when the text is not such JSON.
bool statusTable(const std::string& json, std::string* table, std::string* error);

}  // namespace installserver
