// The fleet's status record and its two forms, JSON and the table.
#include "installserver/fleet_status.h"
#include "netwire/payload.h"
#include "posix/io.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace installserver {

namespace {

using nlohmann::json;

// The installer's own limits: identity fields of 9 and 511 characters, a
// disk label of 31. Texts from the installer are kept printable (\xNN),
// so the JSON is plain ASCII and the table never carries a control
// character to the terminal.
constexpr size_t maxIdentity1 = 9;
constexpr size_t maxIdentity2 = 511;
constexpr size_t maxLabel = 31;
constexpr size_t maxRelease = 64;

// The names stand in the order of Step's values, since toJson casts a Step to the index; step must
// be 0 to 4. A new Step needs its name at the same place.
const char* stepName(int step) {
  static const char* const names[] = {"drivers", "offered", "files", "post-install", "ended"};
  return names[step];
}

// Same order as Result, which toJson also relies on when it reads its counts as installing,
// installed and failed.
const char* resultName(int result) {
  static const char* const names[] = {"installing", "installed", "failed"};
  return names[result];
}

// "2026-12-19T04:40:00.123Z"
std::string utcText(int64_t wallUsec) {
  time_t seconds = static_cast<time_t>(wallUsec / 1000000);
  tm parts;
  // gmtime_r fills the caller's own tm, so threads do not share a static buffer as they would with
  // gmtime.
  gmtime_r(&seconds, &parts);
  char text[40];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // strftime's return value is where the milliseconds are appended. For 5,123,456 the seconds are
  // 5 and 5123 % 1000 gives 123, so the text ends in "00:00:05.123Z".
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(wallUsec / 1000 % 1000));
  return text;
}

// Decimal units, rounded: 5000 gives "5 kB" and 1,500,000 gives "1.5 MB".
std::string sizeText(double bytes) {
  char text[32];
  if (bytes < 1e6)
    std::snprintf(text, sizeof text, "%.0f kB", bytes / 1e3);
  else
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  return text;
}

// A text of the status file for the terminal: it holds printable texts
// (see printable) when this server wrote it, but the file is outside input
// to --status, so any other control character or non-ASCII byte becomes
// "?"; cut to `limit` characters.
std::string shown(const std::string& text, size_t limit) {
  std::string out = text.substr(0, limit);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return out;
}

}  // namespace

FleetStatus::FleetStatus(const std::string& interface, const MacAddress& mac,
                         std::map<MacAddress, std::string> names)
    : interface_(interface), mac_(mac), names_(std::move(names)) {}

// Names are kept apart from the records and joined in toJson, so a new set shows in the next
// status without touching any client's progress. The lock is needed because toJson reads the map.
void FleetStatus::setNames(std::map<MacAddress, std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_ = std::move(names);
}

// Counts the records that toJson leaves out as unlisted too.
size_t FleetStatus::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

// Takes no lock: the caller must hold mutex_, and may use the pointer only until the record is
// erased. Unlike record(), it neither creates a client nor marks it as heard.
FleetStatus::Record* FleetStatus::find(const MacAddress& mac) {
  auto it = records_.find(mac);
  return it == records_.end() ? nullptr : &it->second;
}

// The client's record, made when it is new; when the table is full the
// record heard from longest ago makes room.
FleetStatus::Record& FleetStatus::record(int64_t now, const MacAddress& mac) {
  auto it = records_.find(mac);
  if (it == records_.end()) {
    // Room is made before the insertion, so the table never grows past maxStatusRecords. That
    // limit must be above zero, because the scan starts from an existing record.
    if (records_.size() >= maxStatusRecords) {
      auto oldest = records_.begin();
      for (auto other = records_.begin(); other != records_.end(); ++other)
        if (other->second.lastHeardUsec < oldest->second.lastHeardUsec) oldest = other;
      records_.erase(oldest);
    }
    it = records_.emplace(mac, Record()).first;
    it->second.mac = mac;
  }
  // Callers that use record() thereby restart the client's silence. fileProgress and fileFinished
  // use find() instead, so the server's own sending does not make a silent client look alive.
  it->second.lastHeardUsec = now;
  return it->second;
}

// The first outcome stands: a later failure neither replaces an earlier reason nor turns an
// installed client into a failed one. The caller holds mutex_.
void FleetStatus::fail(Record& record, const std::string& reason) {
  if (record.result != Result::installing) return;
  record.result = Result::failed;
  record.reason = reason;
}

// A message from an unknown address is ignored and creates no record. The requested flag set here
// is what later keeps a client listed and saves its record in forgotten().
void FleetStatus::heard(int64_t now, const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Record* known = find(mac)) {
    known->lastHeardUsec = now;
    known->requested = true;
  }
}

// An empty driver means that no package matched. The reason is then set without fail(), so it is
// shown as a note while the result is not marked failed.
void FleetStatus::driversAsked(int64_t now, const MacAddress& mac, const std::string& release,
                               const std::string& driver) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record& r = record(now, mac);
  // A new installation run begins with the driver request: what an
  // earlier run of this machine left is over.
  Record fresh;
  fresh.mac = mac;
  fresh.lastHeardUsec = now;
  // The release comes from the installer, so it is made printable and cut before it is stored or
  // quoted in the reason.
  fresh.release = printable(release, maxRelease);
  fresh.driver = driver;
  fresh.fileCount = 1;
  if (driver.empty())
    fresh.reason = "no driver package for kernel release " + fresh.release + " (not answered)";
  r = fresh;
}

// Restarts the record for the file list: progress, result and reason of the driver step are
// dropped. Release and driver are carried over, and must be copied before fresh overwrites r,
// which refers to the record in the table.
void FleetStatus::discovered(int64_t now, const MacAddress& mac, const std::string& label,
                             const std::string& identity1, const std::string& identity2,
                             size_t fileCount, int64_t totalBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record& r = record(now, mac);
  Record fresh;
  fresh.mac = mac;
  fresh.lastHeardUsec = now;
  fresh.release = r.release;
  fresh.driver = r.driver;
  fresh.label = printable(label, maxLabel);
  fresh.identity1 = printable(identity1, maxIdentity1);
  fresh.identity2 = printable(identity2, maxIdentity2);
  fresh.step = Step::offered;
  fresh.fileCount = fileCount;
  fresh.totalBytes = totalBytes;
  r = fresh;
}

void FleetStatus::started(int64_t now, const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record& r = record(now, mac);
  // Only an offered client moves on, so a repeated start cannot pull a later step back.
  if (r.step == Step::offered) r.step = Step::files;
}

void FleetStatus::fileStarted(int64_t now, const MacAddress& mac, size_t index,
                              const std::string& name, int64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record& r = record(now, mac);
  r.inFile = true;
  // Indexes count from 0, so starting file 2 means that files 0 and 1 are done. Setting the count
  // from the index also corrects it if an earlier finish was never reported.
  r.filesDone = index;
  r.fileIndex = index;
  r.fileName = name;
  r.fileSize = size;
  r.fileBytes = 0;
  r.fileStartUsec = now;
  r.fileRate = 0;
}

void FleetStatus::fileProgress(int64_t now, const MacAddress& mac, int64_t bytesSent) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record* r = find(mac);
  if (!r || !r->inFile) return;
  r->fileBytes = bytesSent;
  // An average since the file began: 3,000,000 bytes in 2,000,000 microseconds give 1,500,000
  // bytes a second. The test avoids dividing by zero, and the rate then stays at the 0 set by
  // fileStarted.
  if (now > r->fileStartUsec) r->fileRate = bytesSent * 1e6 / (now - r->fileStartUsec);
}

void FleetStatus::fileFinished(int64_t now, const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record* r = find(mac);
  // Once inFile is cleared a second call does nothing, so a file's bytes and its place in
  // filesDone are counted once.
  if (!r || !r->inFile) return;
  r->inFile = false;
  r->fileBytes = r->fileSize;
  if (now > r->fileStartUsec) r->fileRate = r->fileSize * 1e6 / (now - r->fileStartUsec);
  // The driver package is not part of the offered list, so its bytes stay out of the sum that is
  // shown against totalBytes.
  if (r->step != Step::drivers) r->doneBytes += r->fileSize;
  r->filesDone += 1;
}

void FleetStatus::listEnded(int64_t now, const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record& r = record(now, mac);
  if (r.step == Step::files) r.step = Step::postInstall;
}

void FleetStatus::terminating(int64_t now, const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record& r = record(now, mac);
  // Success needs both the end of the list, which listEnded records as postInstall, and every file
  // done. With 2 of 3 files the client fails with "after 2 of 3 files". A failure noted earlier
  // stands, and a repeat after the step is ended changes nothing.
  if (r.step == Step::postInstall && r.filesDone == r.fileCount) {
    if (r.result == Result::installing) r.result = Result::installed;
  } else if (r.step != Step::ended) {
    fail(r, "ended its file list after " + std::to_string(r.filesDone) + " of " +
                std::to_string(r.fileCount) + " files");
  }
  r.step = Step::ended;
}

void FleetStatus::failed(int64_t now, const MacAddress& mac, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  // record() makes an entry even for an unknown client, so the failure is listed.
  fail(record(now, mac), reason);
}

void FleetStatus::forgotten(int64_t /*now*/, const MacAddress& mac) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_.find(mac);
  if (it == records_.end()) return;
  Record* r = &it->second;
  // Never a word after its broadcast: nothing to tell the operator.
  if (!r->requested) {
    records_.erase(it);
    return;
  }
  // The record itself stays, so the operator can still see how the client ended. One that reached
  // the ended step already has its outcome and is left alone.
  if (r->step == Step::offered)
    fail(*r, "went silent after the offer and was forgotten");
  else if (r->step != Step::ended)
    fail(*r, "went silent and was forgotten");
}

// Takes two clocks: now is compared with the times in the records, while wallUsec serves only for
// dates. Subtracting the silence from wallUsec turns a record's time into a calendar time.
std::string FleetStatus::toJson(int64_t now, int64_t wallUsec) const {
  std::lock_guard<std::mutex> lock(mutex_);
  json clients = json::array();
  size_t counts[3] = {0, 0, 0};
  size_t unlisted = 0;
  int64_t bytesSent = 0;
  double rate = 0;
  for (const auto& entry : records_) {
    const Record& r = entry.second;
    int64_t silent = now - r.lastHeardUsec;
    if (!r.requested && r.result == Result::installing && silent > unlistedAfterUsec) {
      ++unlisted;
      continue;
    }
    // The verdict of a stopped client is made on copies and not stored, so a client that speaks
    // again is shown as installing in the next status.
    Result result = r.result;
    std::string reason = r.reason;
    // Where the installer never waits, long silence means it stopped.
    bool busy = r.step == Step::files || (r.step == Step::drivers && r.inFile);
    if (result == Result::installing && busy && silent > stoppedAfterUsec) {
      result = Result::failed;
      // Three cases: inside a file, before the first file, or between files. A client in the
      // driver step gets here only while inFile, so the last two always speak of the file list.
      reason = r.inFile ? "stopped in " + r.fileName + " at byte " +
                              std::to_string(r.fileBytes) + " of " + std::to_string(r.fileSize)
               : r.filesDone == 0 ? "stopped at the start of its file list"
                                  : "stopped after " + std::to_string(r.filesDone) + " of " +
                                        std::to_string(r.fileCount) + " files";
    }
    ++counts[static_cast<int>(result)];
    // Finished files plus the part sent of the current one: 5000 done and 1200 of the next give
    // 6200. It is 0 in the driver step, where no list has been offered yet.
    int64_t sent = r.step == Step::drivers ? 0 : r.doneBytes + (r.inFile ? r.fileBytes : 0);
    bytesSent += sent;
    // Without the two-second limit a stalled client's last average would keep counting in the
    // fleet's rate.
    bool moving = r.inFile && result == Result::installing && silent < 2000000;
    if (moving) rate += r.fileRate;
    auto name = names_.find(r.mac);
    // Stays null until a file has started. Afterwards the name remains, so between files the last
    // one is shown with finished true.
    json file = nullptr;
    if (r.inFile || !r.fileName.empty())
      file = {{"name", r.fileName},     {"index", r.fileIndex},  {"size", r.fileSize},
              {"bytes", r.fileBytes},   {"rate", r.fileRate},    {"finished", !r.inFile}};
    clients.push_back({
        {"mac", macText(r.mac)},
        {"name", name == names_.end() ? json(nullptr) : json(name->second)},
        {"label", r.label},
        {"identity", {r.identity1, r.identity2}},
        {"kernel_release", r.release},
        {"driver", r.driver},
        {"step", stepName(static_cast<int>(r.step))},
        {"file", file},
        {"files_done", r.step == Step::drivers ? 0 : r.filesDone},
        {"files_total", r.step == Step::drivers ? 0 : r.fileCount},
        {"bytes_sent", sent},
        {"bytes_total", r.totalBytes},
        {"rate", moving ? r.fileRate : 0.0},
        {"last_message", utcText(wallUsec - silent)},
        {"silent_seconds", silent / 1e6},
        {"result", resultName(static_cast<int>(result))},
        {"reason", reason},
    });
  }
  // Clients here is the number of listed ones, so it equals the sum of the three counts and the
  // length of the clients array.
  json status = {
      {"server", {{"interface", interface_}, {"mac", macText(mac_)}, {"time", utcText(wallUsec)}}},
      {"totals",
       {{"clients", records_.size() - unlisted},
        {"unlisted", unlisted},
        {"installing", counts[0]},
        {"installed", counts[1]},
        {"failed", counts[2]},
        {"bytes_sent", bytesSent},
        {"rate", rate}}},
      {"clients", clients},
  };
  return status.dump();
}

bool statusTable(const std::string& text, std::string* table, std::string* error) {
  // The false turns exceptions off: text that is not JSON yields a discarded value, tested next,
  // instead of a throw.
  json status = json::parse(text, nullptr, false);
  if (status.is_discarded() || !status.is_object() || !status.contains("clients") ||
      !status["clients"].is_array()) {
    *error = "not a status file of install-server";
    return false;
  }
  // at() and get() throw when a key is missing or has another type; the handler below makes that
  // an error text. *table is written only when the whole text was read, so a failure leaves it as
  // it was.
  try {
    std::string out;
    char line[512];
    // The widths must match the row format below. They pad but do not cut, so a longer text shifts
    // the rest of its row.
    std::snprintf(line, sizeof line, "%-17s  %-12s  %-12s  %-12s  %-24s  %-16s  %-10s  %-8s  %s\n",
                  "CLIENT", "NAME", "LABEL", "STEP", "FILE", "PROGRESS", "RATE", "SILENT",
                  "RESULT");
    out += line;
    for (const json& c : status.at("clients")) {
      std::string fileText = "-";
      std::string progress = "-";
      if (c.at("file").is_object()) {
        const json& f = c.at("file");
        fileText = f.at("name").get<std::string>() + " (" +
                   std::to_string(f.at("index").get<int64_t>() + 1) + "/" +
                   std::to_string(c.at("files_total").get<int64_t>()) + ")";
        int64_t size = f.at("size").get<int64_t>();
        int64_t bytes = f.at("bytes").get<int64_t>();
        // Whole percent, rounded down: 1200 of 5000 bytes is 24%. An empty file counts as 100%,
        // which also avoids dividing by zero.
        progress = sizeText(bytes) + " " +
                   std::to_string(size > 0 ? bytes * 100 / size : 100) + "%";
      }
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.2f MB/s", c.at("rate").get<double>() / 1e6);
      char silent[32];
      std::snprintf(silent, sizeof silent, "%.0f s", c.at("silent_seconds").get<double>());
      std::string result = c.at("result").get<std::string>();
      std::string reason = c.at("reason").get<std::string>();
      // Joined before shown() is applied, so the limit of 200 covers the result and its reason
      // together.
      if (!reason.empty()) result += ": " + reason;
      std::string name =
          c.at("name").is_string() ? shown(c.at("name").get<std::string>(), 40) : "-";
      std::snprintf(line, sizeof line, "%-17s  %-12s  %-12s  %-12s  %-24s  %-16s  %-10s  %-8s  ",
                    shown(c.at("mac").get<std::string>(), 17).c_str(),
                    name.c_str(),
                    shown(c.at("label").get<std::string>(), 40).c_str(),
                    shown(c.at("step").get<std::string>(), 12).c_str(),
                    shown(fileText, 60).c_str(), progress.c_str(), rate, silent);
      // The result is appended as a string and not formatted into line, so its length does not
      // press on that fixed buffer.
      out += line + shown(result, 200) + "\n";
    }
    const json& t = status.at("totals");
    std::snprintf(line, sizeof line,
                  "%" PRId64 " clients: %" PRId64 " installed, %" PRId64 " failed, %" PRId64
                  " installing; %s sent, %.2f MB/s now\n",
                  t.at("clients").get<int64_t>(), t.at("installed").get<int64_t>(),
                  t.at("failed").get<int64_t>(), t.at("installing").get<int64_t>(),
                  sizeText(t.at("bytes_sent").get<double>()).c_str(),
                  t.at("rate").get<double>() / 1e6);
    out += line;
    // value() takes 0 when the key is absent, so a status without it is still accepted and just
    // gets no extra line.
    int64_t unlisted = t.value("unlisted", int64_t{0});
    if (unlisted > 0)
      out += std::to_string(unlisted) + " more addresses only broadcast (not listed)\n";
    *table = out;
    return true;
  } catch (const json::exception& e) {
    *error = std::string("not a status file of install-server: ") + e.what();
    return false;
  }
}

}  // namespace installserver
