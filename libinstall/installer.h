// Installing one .vrp package below a root directory, and the package
// database there ("var/pdb"). Repo::installFrom runs this with the root
// "/" of an installer child that has changed its root; the vrp tool and the
// tests pass a descriptor of any directory.
//
// A package is staged first: its files go into "var/pdb/.staging-*" on the
// target while the stream is read (never more than the space left on the
// root, nor more file data than the package's installed-size), and only when the checksum at its end
// matched and every name was checked against what is already on the target
// are they renamed into place, a directory that the target lacks with all
// below it at once. A refused package leaves nothing behind: the staging
// area is removed and nothing outside it was touched.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "libinstall/database.h"
#include "libinstall/package.h"
#include "libinstall/vrp_stream.h"

namespace vrp {

// What an installation changed besides placing the package's files.
struct InstallReport {
  // A version of the package was recorded before, and which.
  bool replaced = false;
  std::string previousVersion;
  // Files, links and empty directories of the previous version that this
  // one lacks, removed.
  std::vector<std::string> removed;
  // With forceOverwrite: paths that another package owned, and that package.
  std::vector<std::pair<std::string, std::string>> takenOver;
  // Configuration files that were not replaced: the system's own version
  // stays. kBeside: the package's version was written beside it as
  // NAME.vrp-new; kKept: the package's version is the one installed before,
  // so nothing was written; kStaysRemoved: removed on the system, and it
  // stays so.
  enum class Conffile { kBeside, kKept, kStaysRemoved };
  std::vector<std::pair<std::string, Conffile>> conffiles;
  // Configuration files of the previous version that this one lacks, left
  // in place because they were changed on the system.
  std::vector<std::string> keptObsolete;
};

// Why a package was refused, where a caller may offer a way past it.
enum class Refusal { kNone, kSignature, kOwned, kDowngrade, kDowngradeFloor, kDependencies, kOther };

struct InstallOptions {
  // 0: nothing on success; 1: one line "Installed <name-version>";
  // 2: also one line per file, written to `progress` as the file is placed.
  // installPackage itself writes nothing anywhere else: the lines of level
  // 1 are the caller's (describeInstall).
  int verbosity = 1;
  std::ostream* progress = nullptr;
  // Read and check the whole package (names, types, checksum) and write
  // nothing; the target is not looked at.
  bool verifyOnly = false;
  // Leave files owned by the installing user instead of the package's
  // owners (for unprivileged use of the vrp tool).
  bool ignoreOwner = false;
  // When set, the package must carry a good signature by one of these keys
  // (an empty list refuses every package); it is checked once the whole
  // stream has been read, before anything is put in place.
  const std::vector<PublicKey>* trustedKeys = nullptr;
  // When set, gets the trusted key that signed the package.
  PublicKey* signer = nullptr;
  // A file or link that another installed package owns refuses the
  // package; with this the new package takes it over, and the other's
  // record no longer lists it.
  bool forceOverwrite = false;
  // Filled on success when given.
  InstallReport* report = nullptr;
  // When given, set to the kind of refusal on failure.
  Refusal* refusal = nullptr;
  // A version older than the installed one is refused unless this is set.
  // The installed package's downgrade floor ("no-downgrade-below", part of
  // its signed metadata) refuses older versions even then.
  bool allowDowngrade = false;
  // Refuses a package whose dependencies are not installed below the root,
  // before anything is staged.
  bool requireDependencies = false;
  // Unpacks below the root without the package database: nothing is
  // recorded and nobody's ownership checked; the staging area is a hidden
  // directory in the root itself. Otherwise as an installation: all or
  // nothing, never through a symbolic link.
  bool extractOnly = false;
};

// Installs the package read from `in` (to its end, also on failure) below
// the directory `rootFd`. `*info` gets the package's metadata as soon as it
// has been read, so that a message can name the package. False with
// `*error` (one line, without the package name) when the package was
// refused or could not be written.
bool installPackage(int rootFd, std::streambuf* in, const InstallOptions& options, PackageInfo* info,
                    std::string* error);

// Makes "var/pdb" below `rootFd` if needed and removes staging areas that a
// killed installation left there.
bool initDatabase(int rootFd, std::string* error);

// One line for the user: "Installed demo-1.0", "Upgraded demo from 1.0 to
// 2.0", "Downgraded demo from 2.0 to 1.0" or "Reinstalled demo-1.0".
std::string describeInstall(const PackageInfo& info, const InstallReport& report);

// Reads the rest of `in` and throws it away.
void drainStream(std::streambuf* in);

}  // namespace vrp
