// Tests of the fleet's status record: the result that each course of a
// session ends in, the texts kept printable, and the table made from the
// JSON.
#include "installserver/fleet_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace installserver {
namespace {

using nlohmann::json;

// A text that parseMac does not take is not reported here, so a new literal in these tests has to
// be a well-formed address.
MacAddress mac(const char* text) {
  MacAddress result{};
  parseMac(text, &result);
  return result;
}

const MacAddress router = mac("52:54:00:00:00:07");
constexpr int64_t second = 1000000;
// The wall clock stays at this instant whatever `now` a test passes to toJson, so a time shown is
// this one less the client's silence up to `now`.
constexpr int64_t wall = 1797655200LL * second;  // 2026-12-19 04:40:00 UTC

// One client's session up to `upTo` steps: drivers, offer and its
// acknowledgement, start, two
// files (the second of 10,000 bytes cut at 4,076), end of list, WTRM. Each
// step but the two broadcasts answers a request, which the record hears of
// first, as the request handling tells it.
void session(FleetStatus& status, int upTo) {
  // `at` is in whole seconds, while `event` gets microseconds; `request` says whether heard()
  // comes before the event.
  struct Step {
    int64_t at;
    bool request;
    std::function<void(int64_t)> event;
  };
  // The tests cut the session by position in this list: 2 is inside the driver package, 5 after
  // the offer's acknowledgement, 8 between the two files, 10 inside ppp.vrp, 12 after the list, 13
  // the whole run. A step put in between shifts all of those counts.
  std::vector<Step> steps = {
      {1, false, [&](int64_t t) { status.driversAsked(t, router, "6.1.0-28-686", "drivers.vrp"); }},
      {1, true, [&](int64_t t) { status.fileStarted(t, router, 0, "drivers.vrp", 500); }},
      {2, true, [&](int64_t t) { status.fileFinished(t, router); }},
      {3, false, [&](int64_t t) { status.discovered(t, router, "lab7", "v1", "hw", 2, 10100); }},
      {3, true, [](int64_t) {}},  // "YACK"
      {60, true, [&](int64_t t) { status.started(t, router); }},
      {60, true, [&](int64_t t) { status.fileStarted(t, router, 0, "system.vrp", 100); }},
      {61, true, [&](int64_t t) { status.fileFinished(t, router); }},
      {61, true, [&](int64_t t) { status.fileStarted(t, router, 1, "ppp.vrp", 10000); }},
      {62, true, [&](int64_t t) { status.fileProgress(t, router, 4076); }},
      {63, true, [&](int64_t t) { status.fileFinished(t, router); }},
      {63, true, [&](int64_t t) { status.listEnded(t, router); }},
      {90, true, [&](int64_t t) { status.terminating(t, router); }},
  };
  for (int i = 0; i < upTo && i < static_cast<int>(steps.size()); ++i) {
    // The request and its event carry the same time, so after a cut at 10 steps the client was
    // last heard at 62 s, and silence counts from there.
    if (steps[i].request) status.heard(steps[i].at * second, router);
    steps[i].event(steps[i].at * second);
  }
}

// The size check does not end the test, and with nlohmann's non-const access a missing client
// reads as null, so the caller's own comparisons then fail as well. `now` is on the hooks' clock,
// in microseconds.
json clientAt(const FleetStatus& status, int64_t now) {
  json all = json::parse(status.toJson(now, wall));
  EXPECT_EQ(all["clients"].size(), 1u);
  return all["clients"][0];
}

TEST(FleetStatus, EachCourseOfASessionEndsInItsResult) {
  // `steps` is the cut given to session(), and `at` is when the JSON is asked for. No hook runs in
  // between, so a "stopped" result has to come from `now` alone.
  struct Case {
    int steps;
    int64_t at;  // seconds
    const char* step;
    const char* result;
    const char* reason;
  } cases[] = {
      // WTRM after the list ended: the post-install step ran.
      {13, 91, "ended", "installed", ""},
      {12, 64, "post-install", "installing", ""},
      // Quiet after the offer: the installer prepares its disk.
      {5, 3 + 600, "offered", "installing", ""},
      // Quiet inside a file or between files: it gave up.
      {10, 62 + 30, "files", "installing", ""},
      {10, 62 + 36, "files", "failed", "stopped in ppp.vrp at byte 4076 of 10000"},
      {6, 60 + 36, "files", "failed", "stopped at the start of its file list"},
      {8, 61 + 36, "files", "failed", "stopped after 1 of 2 files"},
      {2, 1 + 36, "drivers", "failed", "stopped in drivers.vrp at byte 0 of 500"},
  };
  // The limit is 35 s of silence. With 10 steps the last message is at 62 s: at 92 s, 30 s have
  // passed and the client is still installing; at 98 s it is 36 s and it has failed. After the
  // offer even 600 s change nothing.
  for (const Case& c : cases) {
    FleetStatus status("eth1", mac("02:00:00:00:00:01"), {{router, "lab-7"}});
    session(status, c.steps);
    json client = clientAt(status, c.at * second);
    EXPECT_EQ(client["step"], c.step) << c.steps;
    EXPECT_EQ(client["result"], c.result) << c.steps;
    EXPECT_EQ(client["reason"], c.reason) << c.steps;
    EXPECT_EQ(client["name"], "lab-7");
  }
}

TEST(FleetStatus, ProgressBytesAndRateOfTheCurrentFile) {
  FleetStatus status("eth1", mac("02:00:00:00:00:01"), {});
  session(status, 10);
  json client = clientAt(status, 62 * second);
  EXPECT_EQ(client["name"], nullptr);
  EXPECT_EQ(client["label"], "lab7");
  EXPECT_EQ(client["identity"], json::array({"v1", "hw"}));
  EXPECT_EQ(client["kernel_release"], "6.1.0-28-686");
  EXPECT_EQ(client["file"]["name"], "ppp.vrp");
  EXPECT_EQ(client["file"]["index"], 1);
  EXPECT_EQ(client["file"]["bytes"], 4076);
  EXPECT_EQ(client["file"]["size"], 10000);
  // The file started at 61 s and 4,076 bytes were out at 62 s, hence 4,076 bytes a second.
  EXPECT_DOUBLE_EQ(client["file"]["rate"].get<double>(), 4076.0);
  EXPECT_EQ(client["files_done"], 1);
  EXPECT_EQ(client["files_total"], 2);
  // The finished system.vrp (100 bytes) plus the current part of ppp.vrp. The 500 bytes of the
  // driver package came before the offer and do not count, nor does that package count in
  // files_done.
  EXPECT_EQ(client["bytes_sent"], 100 + 4076);
  EXPECT_EQ(client["bytes_total"], 10100);
  EXPECT_EQ(client["last_message"], "2026-12-19T04:40:00.000Z");
}

TEST(FleetStatus, FailuresAndTheirReasons) {
  FleetStatus status("eth1", mac("02:00:00:00:00:01"), {});
  session(status, 9);
  status.failed(61 * second, router, "cannot read /srv/ppp.vrp: No such file or directory");
  // The installer then ends its list and sends "WTRM": still failed, and
  // for the first reason.
  status.terminating(70 * second, router);
  json client = clientAt(status, 70 * second);
  EXPECT_EQ(client["result"], "failed");
  EXPECT_EQ(client["reason"], "cannot read /srv/ppp.vrp: No such file or directory");

  FleetStatus early("eth1", mac("02:00:00:00:00:01"), {});
  // Eight steps finish system.vrp and never start ppp.vrp, so one of two files is done.
  session(early, 8);
  // "WTRM" while files are left: the installer took something for the end.
  early.terminating(62 * second, router);
  EXPECT_EQ(clientAt(early, 62 * second)["reason"], "ended its file list after 1 of 2 files");

  FleetStatus forgotten("eth1", mac("02:00:00:00:00:01"), {});
  session(forgotten, 5);
  // Silence alone leaves an offered client "installing"; it is this call, 900 s after its last
  // message, that turns it into a failure. The record stays listed because the client had
  // acknowledged its offer.
  forgotten.forgotten(903 * second, router);
  EXPECT_EQ(clientAt(forgotten, 903 * second)["reason"],
            "went silent after the offer and was forgotten");
}

TEST(FleetStatus, ANewRunOfTheSameMachineStartsAfresh) {
  FleetStatus status("eth1", mac("02:00:00:00:00:01"), {});
  session(status, 13);
  status.driversAsked(200 * second, router, "6.1.0-28-686", "drivers.vrp");
  json client = clientAt(status, 200 * second);
  EXPECT_EQ(client["result"], "installing");
  EXPECT_EQ(client["step"], "drivers");
  // The finished run left ppp.vrp as its last file, so null shows that the new broadcast cleared
  // the old session's fields.
  EXPECT_EQ(client["file"], nullptr);
}

TEST(FleetStatus, TextsFromTheInstallerStayPrintable) {
  FleetStatus status("eth1", mac("02:00:00:00:00:01"), {});
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's default dump throws on such text, so the
  // escaping has to come before the JSON is written.
  status.discovered(1, router, "lab\x1b[2J\xff", "v1\n", std::string(600, 'x'), 0, 0);
  json client = clientAt(status, 1);
  EXPECT_EQ(client["label"], "lab\\x1B[2J\\xFF");
  EXPECT_EQ(client["identity"][0], "v1\\x0A");
  EXPECT_EQ(client["identity"][1].get<std::string>().size(), 511u + 3);  // and "..."
}

TEST(FleetStatus, TheTableShowsARowPerClientAndTheTotals) {
  FleetStatus status("eth1", mac("02:00:00:00:00:01"), {{router, "lab-7"}});
  session(status, 13);
  MacAddress other = mac("52:54:00:00:00:08");
  status.discovered(3 * second, other, "lab8", "", "", 1, 50);
  // Without a request after its broadcast this client would be left out of the table at 91 s, long
  // past the 5 s limit, and the totals would count one client.
  status.heard(4 * second, other);
  status.started(4 * second, other);
  status.failed(4 * second, other, "cannot read /srv/x.vrp: Permission denied");
  std::string table, error;
  ASSERT_TRUE(statusTable(status.toJson(91 * second, wall), &table, &error)) << error;
  EXPECT_NE(table.find("52:54:00:00:00:07  lab-7"), std::string::npos) << table;
  // The JSON counts files from 0 and the table from 1: index 1 of 2 files shows as 2/2.
  EXPECT_NE(table.find("ppp.vrp (2/2)"), std::string::npos) << table;
  EXPECT_NE(table.find("installed"), std::string::npos) << table;
  EXPECT_NE(table.find("52:54:00:00:00:08  -"), std::string::npos) << table;
  EXPECT_NE(table.find("failed: cannot read /srv/x.vrp: Permission denied"), std::string::npos)
      << table;
  EXPECT_NE(table.find("2 clients: 1 installed, 1 failed, 0 installing"), std::string::npos)
      << table;
  // A status file written by someone else cannot drive the terminal.
  json tampered = json::parse(status.toJson(91 * second, wall));
  // This goes in after toJson has escaped its texts, so only statusTable's own replacement of
  // control characters by "?" can catch it.
  tampered["clients"][0]["label"] = "\x1b]0;owned\x07";
  ASSERT_TRUE(statusTable(tampered.dump(), &table, &error)) << error;
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_NE(table.find("?]0;owned?"), std::string::npos) << table;
  EXPECT_FALSE(statusTable("{\"clients\": 3}", &table, &error));
  EXPECT_FALSE(statusTable("not json", &table, &error));
  // Valid JSON with a field of the wrong type must also come back as false; an exception from the
  // JSON library would fail the test.
  EXPECT_FALSE(statusTable("{\"clients\": [{\"mac\": 1}]}", &table, &error));
}

TEST(FleetStatus, AddressesThatOnlyBroadcastAreCountedNotListed) {
  FleetStatus status("eth1", mac("02:00:00:00:00:01"), {});
  session(status, 13);
  for (uint8_t n = 0; n < 3; ++n) {
    MacAddress forged = mac("02:00:00:00:01:00");
    forged[5] = n;
    status.discovered(95 * second, forged, "", "", "", 2, 10100);
    // The third address never sent a request, so forgetting it erases its record instead of
    // keeping it with a result.
    if (n == 2) status.forgotten(96 * second, forged);
  }
  json all = json::parse(status.toJson(97 * second, wall));
  EXPECT_EQ(all["clients"].size(), 3u);  // shown while they may still answer
  // The two remaining addresses have now been silent for 6 s, over the 5 s limit. They leave the
  // list but keep their records, which is why size() below still counts them.
  all = json::parse(status.toJson(101 * second, wall));
  ASSERT_EQ(all["clients"].size(), 1u);
  EXPECT_EQ(all["clients"][0]["mac"], "52:54:00:00:00:07");
  EXPECT_EQ(all["totals"]["clients"], 1);
  EXPECT_EQ(all["totals"]["unlisted"], 2);
  EXPECT_EQ(status.size(), 3u);  // the forgotten one is gone for good
}

TEST(FleetStatus, TheRecordsStayBounded) {
  FleetStatus status("eth1", mac("02:00:00:00:00:01"), {});
  MacAddress forged = mac("02:00:00:00:00:00");
  // 8,292 different addresses, each heard one microsecond after the one before, so there is a
  // single oldest record to drop whenever the table is full.
  for (size_t n = 0; n < maxStatusRecords + 100; ++n) {
    forged[4] = static_cast<uint8_t>(n >> 8);
    forged[5] = static_cast<uint8_t>(n);
    forged[3] = static_cast<uint8_t>(n >> 16);
    status.discovered(static_cast<int64_t>(n), forged, "", "", "", 0, 0);
  }
  EXPECT_EQ(status.size(), maxStatusRecords);
}

}  // namespace
}  // namespace installserver
