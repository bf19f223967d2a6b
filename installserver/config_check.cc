// The warnings of install-server --check, and the system calls they need.
#include "installserver/config_check.h"

#include <cstring>
#include <map>
#include <net/if.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "libinstall/package.h"
#include "netwire/payload.h"
#include "posix/child.h"
#include "posix/io.h"

namespace installserver {

namespace {

// The length test keeps the subtraction from wrapping below zero and leaves out a file called just
// ".vrp". The ending must be in lower case.
bool isPackage(const ServedFile& file) {
  return file.name.size() > 4 && file.name.compare(file.name.size() - 4, 4, ".vrp") == 0;
}

std::string where(const ServerConfig& config, const ServedFile& file) {
  return config.source + ":" + std::to_string(file.line) + ": ";
}

// The last line that a program printed, for a warning of one line.
std::string lastLine(const std::string& output) {
  std::string text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The line ends at the tail are gone by now, otherwise the last line would be empty: "a\nb\n"
  // gives "b".
  size_t end = text.rfind('\n');
  return printable(end == std::string::npos ? text : text.substr(end + 1), 200);
}

// What is known of one package. While `read` is false, because the package was refused or could
// not be read, missingDependencies() uses neither the name nor the dependencies.
struct Facts {
  bool read = false;
  std::string name;
  std::vector<std::string> depends;
};

// Dependencies of the packages of one list that the list does not hold.
void missingDependencies(const ServerConfig& config, const std::vector<ServedFile>& list,
                         const std::string& whose, const std::map<std::string, Facts>& facts,
                         std::vector<std::string>* warnings) {
  // The names are gathered in a pass of their own, so a package may stand before the one it
  // depends on. One that was not read adds no name, and those depending on it are warned about.
  std::set<std::string> held;
  for (const ServedFile& file : list) {
    auto it = facts.find(file.path);
    if (it != facts.end() && it->second.read) held.insert(it->second.name);
  }
  std::set<std::string> told;
  for (const ServedFile& file : list) {
    auto it = facts.find(file.path);
    if (it == facts.end() || !it->second.read) continue;
    for (const std::string& needed : it->second.depends) {
      // Dependencies are matched by name alone. The set `told` holds path and dependency together,
      // so a file listed twice, or a dependency named twice, gives one warning.
      if (held.count(needed) || !told.insert(file.path + "\n" + needed).second) continue;
      warnings->push_back(where(config, file) + file.name + " (" +
                          printable(it->second.name) + ") depends on " + printable(needed) +
                          ", which " + whose + " does not hold");
    }
  }
}

}  // namespace

// Collects warnings without stopping at the first. The system is reached through `calls`, and the
// facts learned about each package are shared by the dependency checks of the general list and the
// clients' lists.
std::vector<std::string> configWarnings(const ServerConfig& config, CheckCalls& calls) {
  std::vector<std::string> warnings;
  std::string problem = calls.interfaceProblem(config.interface);
  if (!problem.empty())
    warnings.push_back(config.source + ": interface " + config.interface + " " + problem);

  if (!config.hasDefaultDriver) {
    std::string releases;
    for (const auto& driver : config.drivers)
      releases += (releases.empty() ? "" : ", ") + driver.first;
    warnings.push_back(config.source + ": no 'driver default': " +
                       (releases.empty()
                            ? std::string("no installer gets a driver package from this server")
                            : "an installer running a kernel release other than " + releases +
                                  " gets no driver package from this server"));
  }

  // Every package once, in the order of the configuration's lines.
  std::map<int, const ServedFile*> byLine;
  // A configuration line names at most one file, so the line number serves as a key without
  // clashes and the map's order is that of the file. The pointers lead into `config`, which must
  // not change meanwhile.
  for (const auto& driver : config.drivers) byLine[driver.second.line] = &driver.second;
  if (config.hasDefaultDriver) byLine[config.defaultDriver.line] = &config.defaultDriver;
  for (const ServedFile& file : config.files) byLine[file.line] = &file;
  for (const auto& client : config.clients)
    for (const ServedFile& file : client.second.files) byLine[file.line] = &file;
  std::map<std::string, Facts> facts;
  for (const auto& entry : byLine) {
    const ServedFile& file = *entry.second;
    // A path named on several lines is verified once, and a refusal is reported at the first of
    // them.
    if (!isPackage(file) || facts.count(file.path)) continue;
    // The entry is made before the verification, so that a refused package also counts as seen and
    // is not tried again.
    Facts& known = facts[file.path];
    std::string output;
    if (!calls.verifyPackage(file.path, config.trustedKeys, &output)) {
      warnings.push_back(where(config, file) + "vrp verify refuses " + file.path + ": " +
                         lastLine(output));
      continue;
    }
    known.read = calls.packageDepends(file.path, &known.name, &known.depends);
  }
  if (config.trustedKeys.empty())
    warnings.push_back(config.source +
                       ": no 'trusted-key': the packages' signatures were not checked");

  missingDependencies(config, config.files, "the file list", facts, &warnings);
  // Clients without files of their own are sent the general list, which has just been checked.
  for (const auto& client : config.clients)
    if (client.second.hasFiles)
      missingDependencies(config, client.second.files,
                          "the file list of client " + macText(client.first), facts, &warnings);
  return warnings;
}

// Returns the end of a sentence that configWarnings() starts with the interface's name, or "" when
// the interface is there and up. The socket carries no traffic; ioctl() merely needs one to ask
// through.
std::string SystemCheckCalls::interfaceProblem(const std::string& name) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return "cannot be looked at: " + errnoText();
  ifreq request;
  std::memset(&request, 0, sizeof request);
  // Copying one byte less than the field holds leaves the last zero from memset() in place, since
  // strncpy() does not end a name that fills its limit.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  std::string problem;
  if (ioctl(sock, SIOCGIFFLAGS, &request) != 0)
    problem = errno == ENODEV ? "is not there" : "cannot be looked at: " + errnoText();
  else if (!(request.ifr_flags & IFF_UP))
    problem = "is down";
  // Closed after the message is made, because close() may change errno.
  close(sock);
  return problem;
}

bool SystemCheckCalls::verifyPackage(const std::string& path, const std::vector<std::string>& keys,
                                     std::string* output) {
  // The arguments go to execvp() as they are, without a shell, so blanks in a path do no harm. One
  // key gives: vrp verify a.vrp --key k.pub.
  std::vector<std::string> args = {"vrp", "verify", path};
  for (const std::string& key : keys) {
    args.push_back("--key");
    args.push_back(key);
  }
  FILE* stream = openChildStream(ChildPipe::kFromOutput, [&args] {
    dup2(1, 2);  // its complaints too
    std::vector<char*> argv;
    // The loop takes references because argv must point into the strings of `args` themselves;
    // pointers into copies would dangle by the time of execvp(), which also needs the null at the
    // end.
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // Comes back only on failure. The message printed next then travels through the pipe as if it
    // were vrp's own output and ends up in the warning.
    execvp("vrp", argv.data());
    std::printf("cannot run vrp (is it on PATH?): %s\n", std::strerror(errno));
    // _exit() does not flush stdio, so without this the message would be lost. The status 127
    // makes verifyPackage() return false.
    std::fflush(stdout);
    _exit(127);
  });
  if (!stream) {
    *output = systemError("cannot start vrp");
    return false;
  }
  char block[512];
  size_t got;
  output->clear();
  // Stops gathering once 65536 bytes are held, so a program that prints without end cannot fill
  // the memory.
  while ((got = std::fread(block, 1, sizeof block, stream)) > 0 && output->size() < 65536)
    output->append(block, got);
  return exitedWithZero(closeChildPipe(stream));
}

bool SystemCheckCalls::packageDepends(const std::string& path, std::string* name,
                                      std::vector<std::string>* depends) {
  PackageFile package;
  // On failure *name and *depends are left untouched. On success the list is emptied first and
  // holds names only.
  if (!package.readFrom(path)) return false;
  *name = package.name;
  depends->clear();
  for (const PackageDep& dep : package.depends) depends->push_back(dep.name);
  return true;
}

}  // namespace installserver
