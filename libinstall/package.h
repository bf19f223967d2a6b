// The package library: package metadata, .vrp package files and the
// repository that orders and installs them. The installer only calls it;
// the vrp tool is built on the same code (installer.h, vrp_stream.h). The
// file format is in docs/vrp-format.md.
#pragma once

#include <istream>
#include <list>
#include <ostream>
#include <map>
#include <string>
#include <vector>

#include "libinstall/signature.h"

// One dependency of a package, by the name of the required package.
struct PackageDep {
  std::string name;
};

// Package metadata.
class PackageInfo {
 public:
  PackageInfo() = default;
  virtual ~PackageInfo();

  std::string name;
  std::string version;
  std::string description;
  std::vector<PackageDep> depends;
  // Configuration files ("conffiles"): paths of regular files of the
  // package, relative to the root, that an upgrade keeps when they were
  // changed on the system (see docs/vrp-format.md).
  std::vector<std::string> conffiles;
  // "no-downgrade-below": once this package is installed, no version older
  // than this one replaces it, even when downgrades are allowed. Empty when
  // the package sets none.
  std::string downgradeFloor;
  // "installed-size": bytes of regular-file data; -1 when not given.
  long long installedSize = -1;
  // Where the record came from (the file path for a PackageFile); named by
  // getFullName while the record has no name, as after a failed read.
  std::string source;

  // A display text for messages: "name-version", or the name alone when
  // there is no version, or `source` when there is no name, or
  // "(unnamed package)" when the record is empty.
  std::string getFullName() const;
  // True when this package depends directly on `other` (by name).
  bool requires(const PackageInfo& other) const;
};

// The metadata of one .vrp file, with the path it was read from.
class PackageFile : public PackageInfo {
 public:
  std::string path;

  // Reads the metadata of the package file at `path` (never its payload)
  // and stores the path. False when the file is not a valid package, with
  // the metadata fields cleared; `path` and `source` are stored in any case,
  // so getFullName can name it. The reason of a failure is in readError.
  bool readFrom(const std::string& path);

  // Why the last readFrom failed.
  std::string readError;
};

class Repo {
 public:
  // The one repository object of the process.
  static Repo& getRepo();

  // Where the repository's lines for the user go: a refused package, a
  // package installed, a database or key file it cannot use. The library
  // never prints on its own; with no sink (the start) those lines are
  // dropped. The installer child and vrp give standard output.
  void reportTo(std::ostream* sink) { report_ = sink; }

  // Prepares the repository below the current root directory (the package
  // database under /var/pdb). `ownRoot` is true when installing into the
  // installer's own running system rather than a new root.
  bool init(bool ownRoot);

  // Reorders `packages` in place so that every package comes after the
  // packages it depends on, keeping the given order otherwise; ends on
  // dependency cycles. `reverse` (the first flag): dependents first instead,
  // the order for removing. `byDependencies` (the second flag): when false
  // the list is left as it is.
  // The call keeps the library's two-flag form; these name the flags.
  void sortPackages(std::list<PackageInfo*>& packages, bool reverse, bool byDependencies);
  static constexpr bool kInstallOrder = false;  // reverse: dependencies first
  static constexpr bool kByDependencies = true;

  // Reads one package file from `in` to its end and installs it below the
  // current root directory. Returns 0 on success, -1 on failure (after one
  // line to the reportTo sink naming the package and the reason); a refused
  // package leaves nothing of itself behind. The lines below go to that
  // sink as well.
  // `verbosity`: 0 prints only the failure line, 1 also "Installed
  // <name-version>" (or "Upgraded", "Downgraded", "Reinstalled" when a
  // version was recorded before), 2 also each file placed and each file of
  // the previous version removed. `options` (missing keys are false):
  // "verify-only" checks the whole package and writes nothing,
  // "ignore-owner" leaves files owned by the installing user,
  // "force-overwrite" takes over files that another package owns (which
  // otherwise refuse the package), "allow-downgrade" installs a version
  // older than the installed one (which is otherwise refused).
  // This form (a stream, a number, a map of named flags) is the library's
  // interface to the installer and stays; vrp::InstallOptions (installer.h)
  // is the typed form that installFrom fills from it.
  int installFrom(std::istream& in, int verbosity, std::map<std::string, bool>& options);

  // The flag init was given: true when installing into the installer's own
  // running system.
  bool ownRoot() const { return ownRoot_; }

  // Reads the public keys to trust from `dir` (an installation image keeps
  // them in vrp::kTrustedKeysDir); called before the root is changed. When
  // the directory holds key files, installFrom from then on installs only
  // packages with a good signature by one of those keys. Prints one line
  // for each key file it cannot use.
  void trustKeysIn(const std::string& dir);
  // True once trustKeysIn found key files.
  bool requiresSignatures() const { return requireSigned_; }

 private:
  Repo() = default;
  bool ownRoot_ = false;
  std::ostream* report_ = nullptr;
  bool requireSigned_ = false;
  std::vector<vrp::PublicKey> trusted_;
};
