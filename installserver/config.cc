// Reading and checking the installation server's configuration file.
#include "installserver/config.h"
#include "netwire/payload.h"
#include "posix/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace installserver {

namespace {

// The client reads the announced size into a signed 32-bit number.
constexpr int64_t maxFileSize = INT32_MAX;

// The replies that send one file: its header, its chunks and the empty
// chunk that ends it.
uint64_t fileReplies(const ServedFile& file) {
  // Adding maxDataBytes - 1 before the division rounds the chunk count up, so a file of one byte
  // counts one chunk and three replies, and an empty file counts two.
  return 2 + (static_cast<uint64_t>(file.size) + maxDataBytes - 1) / maxDataBytes;
}

// The carriage return is in the set so that a file with CRLF line ends reads like any other; text
// of nothing but blanks comes back empty.
std::string trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// Reads one configuration text and is then done with. parse() splits the text into lines, line()
// picks the handler by keyword, and the handlers write straight into the caller's ServerConfig.
// The first handler that returns false ends the reading, so after a failure the configuration is
// left partly filled.
class Parser {
 public:
  Parser(const std::string& path, ServerConfig* config, FileCheck check)
      : path_(path), config_(config), check_(check) {
    // The folder keeps its trailing slash, so a relative path can simply be appended:
    // "/etc/srv/a.conf" gives "/etc/srv/". A bare "a.conf" gives "", and relative paths then start
    // at the working directory.
    size_t slash = path.rfind('/');
    folder_ = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  }

  bool parse(const std::string& text, std::string* error);

 private:
  bool line(const std::string& keyword, const std::string& value);
  bool startClient(const std::string& value);
  bool clientSetting(const std::string& keyword, const std::string& value);
  bool clientName(const std::string& value);
  bool driver(const std::string& value);
  bool setting(const std::string& keyword, const std::string& value);
  bool interfaceName(const std::string& value);
  bool unicastFrames(const std::string& value);
  bool offer(const std::string& value);
  bool user(const std::string& value);
  bool statusFile(const std::string& value);
  bool trustedKey(const std::string& value);
  bool file(const std::string& value, std::vector<ServedFile>* files);
  // Returns false in every case, so that a handler can end with `return fail(...)`. The message
  // takes its line number from line_, which must therefore stand on the line at fault.
  bool fail(const std::string& message) {
    error_ = path_ + ":" + std::to_string(line_) + ": " + message;
    return false;
  }
  // Notes the keyword before its value is looked at. The callers join it with && to the value's
  // handler, so a repeated keyword leaves the first value as it was.
  bool once(const std::string& keyword) {
    if (seen_.count(keyword))
      return fail("'" + keyword + "' is given twice (first on line " +
                  std::to_string(seen_[keyword]) + ")");
    seen_[keyword] = line_;
    return true;
  }
  bool servedFile(const std::string& value, ServedFile* file);
  bool webAddress(const std::string& value);
  bool yesNo(const std::string& keyword, const std::string& value, bool* flag);
  bool number(const std::string& keyword, const std::string& value, int low, int high,
              int* result);
  bool checkList(const std::vector<ServedFile>& files, bool install, const std::string& what);

  std::string path_;
  std::string folder_;
  ServerConfig* config_;
  FileCheck check_;
  ClientOverride* client_ = nullptr;  // the client section being read, if any
  std::map<std::string, int> seen_;
  // The keywords met in the current client section; startClient() empties it, while seen_ lasts
  // for the whole file.
  std::map<std::string, int> clientSeen_;
  // Counts from 1. checkList() moves it back to an earlier line once the reading is over.
  int line_ = 0;
  std::string error_;
  // The key is the path as text after folder_ is put in front, so two spellings of one path are
  // opened separately. The ServedFile entries share the ownership, which keeps the descriptors
  // open after the parser is gone.
  std::map<std::string, std::shared_ptr<const OpenedFile>> opened_;  // by path
};

bool Parser::parse(const std::string& text, std::string* error) {
  std::istringstream input(text);
  std::string raw;
  bool ok = true;
  while (ok && std::getline(input, raw)) {
    // Counted before blank lines and comments are skipped, so that messages give the line number
    // an editor shows.
    ++line_;
    std::string content = trim(raw);
    // A '#' starts a comment at the beginning of a line only; further on it belongs to the value.
    if (content.empty() || content[0] == '#') continue;
    size_t blank = content.find_first_of(" \t");
    std::string keyword = content.substr(0, blank);
    // A keyword that stands alone gets an empty value, which its handler accepts or refuses.
    // Without the test for npos, substr() would throw for such a line.
    std::string value = blank == std::string::npos ? "" : trim(content.substr(blank));
    ok = line(keyword, value);
  }
  // A missing line has no number to report, so the message is written directly instead of through
  // fail().
  if (ok && config_->interface.empty()) {
    error_ = path_ + ": no 'interface' line: name the network interface to serve on";
    ok = false;
  }
  if (ok) {
    // The session limit is checked once the text is read to its end. Clients without files of
    // their own are passed over, as filesFor() gives them the general list checked here.
    ok = checkList(config_->files, true, "the file list");
    for (auto it = config_->clients.begin(); ok && it != config_->clients.end(); ++it) {
      if (it->second.hasFiles) ok = checkList(it->second.files, true, "this client's file list");
    }
    // A driver session sends the one package that driverFor() picks, so each package is measured
    // in a list by itself.
    for (auto it = config_->drivers.begin(); ok && it != config_->drivers.end(); ++it) {
      ok = checkList({it->second}, false, "this driver package");
    }
    if (ok && config_->hasDefaultDriver)
      ok = checkList({config_->defaultDriver}, false, "this driver package");
  }
  if (!ok) *error = error_;
  return ok;
}

// One line of the file, by its keyword: a client section's start, a line
// inside one, or a setting of the whole server.
bool Parser::line(const std::string& keyword, const std::string& value) {
  // Tested before client_, so that a further 'client' line ends the section being read and starts
  // the next.
  if (keyword == "client") return startClient(value);
  if (client_) return clientSetting(keyword, value);
  if (keyword == "driver") return driver(value);
  if (keyword == "file") return file(value, &config_->files);
  return setting(keyword, value);
}

bool Parser::startClient(const std::string& value) {
  MacAddress mac;
  if (!parseMac(value, &mac))
    return fail("'client' needs a hardware address such as 52:54:00:12:34:56, not '" + value +
                "'");
  // Looked up with count() first, because operator[] would create the entry and make the address
  // look as if it had been given.
  if (config_->clients.count(mac))
    return fail("client " + macText(mac) + " is given twice (first on line " +
                std::to_string(config_->clients[mac].line) + ")");
  // The pointer stays good while more clients are added, since a std::map does not move its
  // elements. Nothing sets it back to null: a section runs to the next 'client' line or the end of
  // the file, which is why the server's settings must come first.
  client_ = &config_->clients[mac];
  client_->line = line_;
  clientSeen_.clear();
  return true;
}

bool Parser::clientSetting(const std::string& keyword, const std::string& value) {
  if (keyword == "keep") {
    if (clientSeen_.count("keep")) return fail("'keep' is given twice for this client");
    clientSeen_["keep"] = line_;
    // Records that the line was there at all, so that keepFor() can tell a client's own "keep no"
    // from a client without the line, which follows the server's setting.
    client_->hasKeep = true;
    return yesNo(keyword, value, &client_->keep);
  }
  if (keyword == "name") {
    if (clientSeen_.count("name")) return fail("'name' is given twice for this client");
    clientSeen_["name"] = line_;
    return clientName(value);
  }
  if (keyword == "file") {
    if (!file(value, &client_->files)) return false;
    // From the first 'file' line on, the client's list replaces the general one instead of adding
    // to it; see filesFor().
    client_->hasFiles = true;
    return true;
  }
  return fail("'" + keyword +
              "' cannot stand in a client section (only 'name', 'keep' and 'file' can); put it "
              "above the first 'client' line");
}

bool Parser::clientName(const std::string& value) {
  if (value.empty() || value.size() > maxClientName)
    return fail("'name' needs a name of 1 to " + std::to_string(maxClientName) + " characters");
  // The name is the whole rest of the line, so spaces inside it pass: "rack 4" is one name. Bytes
  // of 0x80 and above, as in UTF-8 letters, are refused.
  for (unsigned char c : value)
    if (c < 0x20 || c >= 0x7f)
      return fail("the name '" + printable(value) +
                  "' holds a character other than printable ASCII");
  client_->name = value;
  return true;
}

bool Parser::driver(const std::string& value) {
  // The release ends at the first blank and the rest is the path, which may hold blanks itself. As
  // the value is already trimmed, having no blank means that one of the two is missing.
  size_t blank = value.find_first_of(" \t");
  if (blank == std::string::npos)
    return fail("'driver' needs a kernel release (or 'default') and a package path");
  std::string release = value.substr(0, blank);
  ServedFile file;
  // The package is opened before the release is checked for a duplicate, so a bad path is what
  // gets reported when both are wrong.
  if (!servedFile(trim(value.substr(blank)), &file)) return false;
  if (release == "default") {
    if (config_->hasDefaultDriver)
      return fail("the default driver package is given twice (first on line " +
                  std::to_string(config_->defaultDriver.line) + ")");
    config_->hasDefaultDriver = true;
    config_->defaultDriver = file;
    return true;
  }
  if (config_->drivers.count(release))
    return fail("a driver package for kernel release " + release +
                " is given twice (first on line " + std::to_string(config_->drivers[release].line) +
                ")");
  config_->drivers[release] = file;
  return true;
}

// The settings of the whole server, above the client sections; all but
// 'trusted-key' are given at most once.
bool Parser::setting(const std::string& keyword, const std::string& value) {
  if (keyword == "interface") return once(keyword) && interfaceName(value);
  if (keyword == "offer") return once(keyword) && offer(value);
  if (keyword == "keep") return once(keyword) && yesNo(keyword, value, &config_->keep);
  if (keyword == "unicast-frames") return once(keyword) && unicastFrames(value);
  if (keyword == "send-ahead")
    return once(keyword) && number(keyword, value, 0, maxSendAhead, &config_->sendAhead);
  if (keyword == "forget-after")
    return once(keyword) && number(keyword, value, 10, 86400, &config_->forgetAfterSeconds);
  // The range starts at 1, so "workers 0" is refused; 0 remains the mark of a configuration
  // without this line.
  if (keyword == "workers")
    return once(keyword) && number(keyword, value, 1, 64, &config_->workers);
  if (keyword == "user") return once(keyword) && user(value);
  if (keyword == "reply-copies")
    return once(keyword) && number(keyword, value, 1, 4, &config_->replyCopies);
  if (keyword == "status-file") return once(keyword) && statusFile(value);
  if (keyword == "web") return once(keyword) && webAddress(value);
  if (keyword == "trusted-key") return trustedKey(value);
  return fail("unknown keyword '" + printable(keyword) + "'");
}

bool Parser::interfaceName(const std::string& value) {
  // The kernel's interface names take 16 bytes with the ending zero, which leaves 15 characters.
  if (value.empty() || value.size() >= 16 || value.find_first_of(" \t/") != std::string::npos)
    return fail("'interface' needs an interface name of at most 15 characters");
  config_->interface = value;
  return true;
}

bool Parser::unicastFrames(const std::string& value) {
  // Three words are turned into two flags: "auto" sets both, "yes" sets unicastFrames alone and
  // "no" clears both.
  config_->framesFallback = value == "auto";
  if (config_->framesFallback) {
    config_->unicastFrames = true;
    return true;
  }
  if (value == "yes" || value == "no")
    return yesNo("unicast-frames", value, &config_->unicastFrames);
  return fail("'unicast-frames' takes auto, yes or no, not '" + printable(value) + "'");
}

bool Parser::offer(const std::string& value) {
  if (value.size() > maxOfferText)
    return fail("the offer text is longer than " + std::to_string(maxOfferText) +
                " characters, which the installer refuses");
  config_->offerText = value;
  return true;
}

bool Parser::user(const std::string& value) {
  // getpwnam() returns null for an unknown name and for a failed lookup alike, so either stops the
  // reading, with FileCheck::none too.
  if (value.empty() || value == "root" || getpwnam(value.c_str()) == nullptr)
    return fail("'user' needs an unprivileged user of this system to run as, not '" +
                printable(value) + "'");
  config_->user = value;
  return true;
}

bool Parser::statusFile(const std::string& value) {
  if (value.empty()) return fail("'status-file' needs a path");
  // The path is just recorded here, not opened; a relative one is taken from the configuration's
  // folder.
  config_->statusFile = value[0] == '/' ? value : folder_ + value;
  return true;
}

bool Parser::trustedKey(const std::string& value) {
  if (value.empty()) return fail("'trusted-key' needs the path of a public key (BASE.pub)");
  // Each line adds one key, in the order given. The key file itself is not opened here.
  config_->trustedKeys.push_back(value[0] == '/' ? value : folder_ + value);
  return true;
}

bool Parser::file(const std::string& value, std::vector<ServedFile>* files) {
  ServedFile file;
  if (!servedFile(value, &file)) return false;
  files->push_back(file);
  return true;
}

// Fills in one ServedFile for the 'file' and 'driver' lines. The name is checked in both modes;
// opening and measuring the file is left out with FileCheck::none.
bool Parser::servedFile(const std::string& value, ServedFile* file) {
  if (value.empty()) return fail("a file path is missing");
  file->path = value[0] == '/' ? value : folder_ + value;
  file->line = line_;
  size_t slash = value.rfind('/');
  file->name = slash == std::string::npos ? value : value.substr(slash + 1);
  // A path such as "packages/" has nothing after its last slash and is caught here as an empty
  // name.
  if (file->name.empty() || file->name == "." || file->name == "..")
    return fail("'" + value + "' does not end in a file name");
  if (file->name.size() > maxFileName)
    return fail("the file name '" + printable(file->name) + "' is longer than " +
                std::to_string(maxFileName) + " characters, which the installer cuts");
  // Unlike a client's name, a file name may hold bytes of 0x80 and above, so UTF-8 names pass.
  for (unsigned char c : file->name)
    if (c < 0x20 || c == 0x7f)
      return fail("the file name '" + printable(file->name) + "' holds a control character");
  // The size stays 0 and `opened` stays null. checkList() still counts two replies for such a
  // file.
  if (check_ == FileCheck::none) return true;
  auto known = opened_.find(file->path);
  if (known != opened_.end()) {
    file->opened = known->second;
  } else {
    // Non-blocking, so that a FIFO at the path cannot hold the server up;
    // for the regular file that it must be the flag changes nothing.
    int fd = open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail("cannot read " + file->path + ": " + errnoText());
    // From here on the OpenedFile owns the descriptor and closes it with its last user, so the
    // failures below need not close it.
    file->opened = std::make_shared<const OpenedFile>(fd, file->path);
    opened_[file->path] = file->opened;
  }
  struct stat info;
  // Asks the descriptor, not the path, so the file examined is the one that will be sent. A folder
  // opens for reading without complaint and is refused by this test.
  if (fstat(file->opened->fd, &info) != 0 || !S_ISREG(info.st_mode))
    return fail(file->path + " is not a regular file");
  // A size of 2147483647 bytes still passes; one byte more is refused.
  if (info.st_size > maxFileSize)
    return fail(file->path + " is larger than the installer can take (2 GiB less one byte)");
  file->size = info.st_size;
  return true;
}

// "127.0.0.1:8080" or "[::1]:8080": an address literal, never a name to
// look up, so the page listens exactly where the operator says.
bool Parser::webAddress(const std::string& value) {
  std::string host, port;
  size_t colon = value.rfind(':');
  if (!value.empty() && value[0] == '[') {
    // In "[::1]:8080" the "]:" is found at index 4, so the host is the three characters from index
    // 1, "::1", and the port starts at index 6.
    size_t close = value.find("]:");
    if (close != std::string::npos) {
      host = value.substr(1, close - 1);
      port = value.substr(close + 2);
    }
  } else if (colon != std::string::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  in6_addr address;
  // The bracket alone decides the family. "::1:8080" without brackets is split at its last colon,
  // and its host "::1" then fails as an IPv4 address.
  int family = value.size() > 0 && value[0] == '[' ? AF_INET6 : AF_INET;
  // An empty host also covers a value without a colon or without "]:", since neither branch above
  // filled it. The converted address is thrown away; the conversion serves as the check, and
  // in6_addr has room for both families.
  if (host.empty() || inet_pton(family, host.c_str(), &address) != 1)
    return fail("'web' takes an address and a port such as 127.0.0.1:8080 or [::1]:8080, not '" +
                printable(value) + "'");
  // Stored without the brackets, as the bare literal.
  config_->webHost = host;
  return number("web", port, 1, 65535, &config_->webPort);
}

bool Parser::yesNo(const std::string& keyword, const std::string& value, bool* flag) {
  if (value == "yes" || value == "no") {
    *flag = value == "yes";
    return true;
  }
  return fail("'" + keyword + "' takes yes or no, not '" + printable(value) + "'");
}

bool Parser::number(const std::string& keyword, const std::string& value, int low, int high,
                    int* result) {
  char* end = nullptr;
  // strtol() sets errno when the number overflows but does not clear it otherwise, so an older
  // error would make a good number fail.
  errno = 0;
  long parsed = value.empty() ? -1 : std::strtol(value.c_str(), &end, 10);
  // The empty value must be tested first, because `end` is still null then. Text after the digits,
  // as in "10x", leaves `end` short of the final zero and is refused.
  if (value.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high)
    return fail("'" + keyword + "' takes a number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not '" + printable(value) + "'");
  *result = static_cast<int>(parsed);
  return true;
}

// Adds up the replies file by file, starting from the fixed ones of the session. A sum of exactly
// maxSessionReplies passes. The number in the message covers the files up to the one named, not
// the whole list.
bool Parser::checkList(const std::vector<ServedFile>& files, bool install,
                       const std::string& what) {
  // Name the line of the first file that takes the session past the limit.
  uint64_t replies = sessionReplies({}, install);
  for (const ServedFile& file : files) {
    replies += fileReplies(file);
    if (replies <= maxSessionReplies) continue;
    // The reading is over when this runs, so line_ is free to be pointed at the file's own line
    // for fail().
    line_ = file.line;
    return fail(what + " needs " + std::to_string(std::min<uint64_t>(replies, UINT32_MAX)) +
                " messages in one session up to here; the installer takes at most " +
                std::to_string(maxSessionReplies) + " (about 260 MB)");
  }
  return true;
}

}  // namespace

// Takes over the descriptor. "/srv/a.vrp" is split into "/srv" and "a.vrp", "/a.vrp" into "/" and
// "a.vrp", and a bare "a.vrp" gets "." as its folder.
OpenedFile::OpenedFile(int descriptor, const std::string& path) : fd(descriptor) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  lastName = slash == std::string::npos ? path : path.substr(slash + 1);
  // O_PATH gives a handle for lookups without needing the right to read the folder. If it cannot
  // be opened, folderFd stays -1 and replacedAtPath() answers false.
  folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat entry;
  if (folderFd >= 0 && fstatat(folderFd, lastName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    entryDevice = entry.st_dev;
    entryInode = entry.st_ino;
  }
}

OpenedFile::~OpenedFile() {
  if (fd >= 0) close(fd);
  if (folderFd >= 0) close(folderFd);
}

bool OpenedFile::replacedAtPath() const {
  struct stat opened, atPath;
  // Inode and device are compared, not content: a file rewritten in place counts as the same one.
  if (fstat(fd, &opened) != 0) return false;
  if (folderFd < 0) return false;
  // The entry itself first: a link swapped in for the file reads as
  // replaced even where its target lies beyond what this user may search.
  if (fstatat(folderFd, lastName.c_str(), &atPath, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  if (atPath.st_ino != entryInode || atPath.st_dev != entryDevice) return true;
  // Now the link is followed: the entry may be the same symbolic link as at load while its target
  // has been exchanged. Errors other than a missing entry say nothing about the file and count as
  // not replaced.
  if (fstatat(folderFd, lastName.c_str(), &atPath, 0) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  return atPath.st_ino != opened.st_ino || atPath.st_dev != opened.st_dev;
}

// The pointer leads into this configuration and lasts no longer than it does; null means that
// there is no package for the release.
const ServedFile* ServerConfig::driverFor(const std::string& release) const {
  auto it = drivers.find(release);
  if (it != drivers.end()) return &it->second;
  return hasDefaultDriver ? &defaultDriver : nullptr;
}

// Returns a reference into this configuration, so it must outlive the caller's use of the list.
const std::vector<ServedFile>& ServerConfig::filesFor(const MacAddress& mac) const {
  auto it = clients.find(mac);
  return it != clients.end() && it->second.hasFiles ? it->second.files : files;
}

bool ServerConfig::keepFor(const MacAddress& mac) const {
  auto it = clients.find(mac);
  return it != clients.end() && it->second.hasKeep ? it->second.keep : keep;
}

std::map<MacAddress, std::string> ServerConfig::clientNames() const {
  std::map<MacAddress, std::string> names;
  for (const auto& client : clients)
    if (!client.second.name.empty()) names[client.first] = client.second.name;
  return names;
}

uint32_t sessionReplies(const std::vector<ServedFile>& files, bool install) {
  // Install: the offer, the replies to "YACK" and "STRT", the end of the
  // list and "TERM". Drivers: the driver offer only.
  uint64_t replies = install ? 5 : 1;
  for (const ServedFile& file : files) replies += fileReplies(file);
  // The sum is kept in 64 bits and capped here, so a huge list cannot wrap round to a small count.
  // With install set, no files give 5 and one empty file gives 7.
  return replies > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(replies);
}

bool parseConfig(const std::string& path, const std::string& text, ServerConfig* config,
                 std::string* error, FileCheck check) {
  *config = ServerConfig();
  // The configuration has just been reset, so nothing from an earlier reading is left in it,
  // whether this one succeeds or not.
  config->source = path;
  Parser parser(path, config, check);
  return parser.parse(text, error);
}

bool loadConfig(const std::string& path, ServerConfig* config, std::string* error,
                FileCheck check) {
  // If the file cannot be opened, *config keeps its old contents, whereas a failure in
  // parseConfig() has already replaced them.
  std::ifstream input(path);
  if (!input) {
    *error = path + ": cannot read: " + errnoText();
    return false;
  }
  std::ostringstream text;
  // An empty file yields empty text, which parse() then refuses for want of an 'interface' line.
  text << input.rdbuf();
  return parseConfig(path, text.str(), config, error, check);
}

}  // namespace installserver
