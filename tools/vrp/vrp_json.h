// vrp's machine-readable output (--json): one JSON document per command, of
// the one schema that docs/vrp-json.schema.json describes and docs/vrp.md
// explains. A document is an object with "vrp-json" (1), "command", the
// "packages" the command is about and the "errors" it met on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libinstall/package.h"
#include "libinstall/signature.h"
#include "libinstall/vrp_stream.h"

// A string as JSON text, quoted. Bytes that are not UTF-8 become U+FFFD;
// control characters are escaped.
std::string jsonString(const std::string& text);

// A JSON object built member by member, in the order given.
class JsonObject {
 public:
  JsonObject& raw(const std::string& key, const std::string& json);
  JsonObject& text(const std::string& key, const std::string& value) { return raw(key, jsonString(value)); }
  JsonObject& number(const std::string& key, long long value) { return raw(key, std::to_string(value)); }
  JsonObject& flag(const std::string& key, bool value) { return raw(key, value ? "true" : "false"); }
  std::string str() const { return "{" + members_ + "}"; }

 private:
  std::string members_;
};

// "[a,b]" of JSON texts.
std::string jsonArray(const std::vector<std::string>& items);

// A package's metadata as the members of a package object: name, version
// (null without one), description, depends, conffiles (as paths of the
// system), no-downgrade-below and installed-size (null when not given).
JsonObject jsonPackage(const PackageInfo& info);
// A signer: {"name": ..., "key-id": ...}.
std::string jsonSigner(const std::string& name, const std::string& keyId);
// An entry of a package (list): path, type, mode, uid, gid, size, mtime
// and target for links.
std::string jsonEntry(const vrp::Entry& entry);
// An entry of an installed package (files): path and type.
std::string jsonInstalledEntry(char type, const std::string& path);

// Collects a command's packages and errors and prints the document.
class JsonDocument {
 public:
  explicit JsonDocument(const std::string& command) : command_(command) {}
  void add(const JsonObject& package) { packages_.push_back(package.str()); }
  void error(const std::string& what, const std::string& message);
  // Writes the document and a newline to standard output.
  void print() const;

 private:
  std::string command_;
  std::vector<std::string> packages_, errors_;
};
