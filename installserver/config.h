// The installation server's configuration file: which interface to serve
// on, the driver package per kernel release, the offer, the keep flag, the
// files in the order they are sent, and overrides per client hardware
// address. The format is in docs/install-server.md.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netwire/message.h"

namespace installserver {

// The client keeps the offer's text in a 512-byte buffer and a file name in
// a 32-byte one; longer texts would be refused or cut there.
constexpr size_t maxOfferText = 511;
constexpr size_t maxFileName = 31;
constexpr size_t maxClientName = 40;
// The client's sequence numbers are 16 bits and never wrap: one session
// (drivers, or the installation proper) carries at most this many replies.
constexpr uint32_t maxSessionReplies = 65535;
constexpr int maxSendAhead = 4;
// Threads by default: the cores, at most this many. Each reply is carried to
// the installer within its thread's send, so a fleet keeps every core busy.
constexpr int maxWorkers = 32;

// A served file's descriptor, opened once when the configuration is read
// and shared by every client that is sent the file: what is sent is the
// very file that was checked, whatever is later renamed, linked or swapped
// in at its path, and clients hold no descriptors of their own.
struct OpenedFile {
  int fd = -1;
  // The folder that held the path, opened with the file: the server looks
  // at the path again after it has given up root, and a folder above the
  // files that only root may search must not read as a file removed.
  int folderFd = -1;
  std::string lastName;  // the path's last part, looked up in folderFd
  dev_t entryDevice = 0;   // the folder's entry at load (a link itself, not followed)
  ino_t entryInode = 0;
  OpenedFile(int descriptor, const std::string& path);
  ~OpenedFile();
  // Whether the path now names another file, or nothing. False when it
  // still names this one, and when it cannot be looked at (no right to
  // search the folder).
  bool replacedAtPath() const;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
};

struct ServedFile {
  std::string path;  // as configured, for messages
  std::string name;  // as sent in the "FILE" header: the path's last part
  int64_t size = 0;  // when the configuration was read: the size announced
  int line = 0;      // where it was configured
  std::shared_ptr<const OpenedFile> opened;  // read through this only
};

struct ClientOverride {
  std::string name;  // the operator's name for the machine, "" for none
  bool hasKeep = false;
  bool keep = false;
  bool hasFiles = false;
  std::vector<ServedFile> files;
  int line = 0;
};

struct ServerConfig {
  std::string source;  // the configuration file, for messages
  std::string interface;
  std::map<std::string, ServedFile> drivers;  // kernel release -> package
  bool hasDefaultDriver = false;
  ServedFile defaultDriver;
  std::string offerText;
  bool keep = false;
  std::vector<ServedFile> files;
  std::map<MacAddress, ClientOverride> clients;
  int forgetAfterSeconds = 900;
  int replyCopies = 1;
  // Replies go in frames addressed to the client's card; with the
  // fallback (`unicast-frames auto`, the default) a client whose requests
  // keep coming again gets broadcast replies from then on. `yes` keeps the
  // frames for every client, `no` broadcasts every reply.
  bool unicastFrames = true;
  bool framesFallback = true;
  int sendAhead = 2;  // replies sent before they are asked for, inside files
  std::string user = "nobody";  // the server runs as this user once set up
  std::string statusFile;  // the fleet's status as JSON, rewritten each second
  std::vector<std::string> trustedKeys;  // public keys the packages must be signed by
  std::string webHost;     // the status page's address literal, "" for no page
  int webPort = 0;
  int workers = 0;  // threads serving the clients; 0: one a core, at most maxWorkers

  // The driver package for a kernel release: its own, else the default,
  // else none.
  const ServedFile* driverFor(const std::string& release) const;
  const std::vector<ServedFile>& filesFor(const MacAddress& mac) const;
  bool keepFor(const MacAddress& mac) const;
  // The operator's names of the clients that have one.
  std::map<MacAddress, std::string> clientNames() const;
};

// Reads configuration text that came from `path`. Every file named is
// opened and checked now (a readable regular file below 2 GiB, its name fit
// for the client) and stays open for serving; a path named twice is opened
// once. Relative paths are taken from the configuration file's folder.
// On failure returns false with "PATH:LINE: what is wrong" (or "PATH: ..."
// for what belongs to no line) in *error. With FileCheck::none the files
// are not looked at (their sizes stay 0): for reading the settings only.
enum class FileCheck { served, none };
bool parseConfig(const std::string& path, const std::string& text, ServerConfig* config,
                 std::string* error, FileCheck check = FileCheck::served);
// Reads the file at `path` and parses it as above.
bool loadConfig(const std::string& path, ServerConfig* config, std::string* error,
                FileCheck check = FileCheck::served);

// How many replies a session with these files takes, from the first
// reply to the broadcast to "TERM" (for drivers: to the end of the list).
uint32_t sessionReplies(const std::vector<ServedFile>& files, bool install);

}  // namespace installserver
