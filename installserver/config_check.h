// The warnings of `install-server --check`: what a configuration that
// reads well may still get wrong when the routers come. Each warning is one
// line, naming the configuration's file and line where it has one:
//   - no default driver package: installers of other kernel releases get
//     no answer;
//   - a package that `vrp verify` refuses, or that no key named with
//     `trusted-key` signed;
//   - a package whose dependency is missing from a file list it is in;
//   - the interface missing or down.
#pragma once

#include <string>
#include <vector>

#include "installserver/config.h"

namespace installserver {

// What --check asks of the system, one call each; a test gives a fake.
class CheckCalls {
 public:
  virtual ~CheckCalls() = default;
  // "" when the interface is there and up; else what is wrong with it.
  virtual std::string interfaceProblem(const std::string& name) = 0;
  // Runs `vrp verify PATH [--key KEY]...`: true when it accepts the
  // package; else false with what it said in *output.
  virtual bool verifyPackage(const std::string& path, const std::vector<std::string>& keys,
                             std::string* output) = 0;
  // The package's name and the names it depends on; false when its
  // metadata cannot be read (verifyPackage then tells why).
  virtual bool packageDepends(const std::string& path, std::string* name,
                              std::vector<std::string>* depends) = 0;
};

// The real calls: SIOCGIFFLAGS, the vrp program found on PATH, and the
// package library's metadata reader.
class SystemCheckCalls : public CheckCalls {
 public:
  std::string interfaceProblem(const std::string& name) override;
  bool verifyPackage(const std::string& path, const std::vector<std::string>& keys,
                     std::string* output) override;
  bool packageDepends(const std::string& path, std::string* name,
                      std::vector<std::string>* depends) override;
};

// Every warning for `config`, in the order of the configuration.
std::vector<std::string> configWarnings(const ServerConfig& config, CheckCalls& calls);

}  // namespace installserver
