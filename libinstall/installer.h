// Installing one .vrp package below a root directory, and the package
// database there ("var/pdb"). Repo::installFrom runs this with the root
// "/" of an installer child that has changed its root; the vrp tool and the
// tests pass a descriptor of any directory.
//
// A package is staged first: its files go into "var/pdb/.staging-*" on the
// target while the stream is read, and only when the checksum at its end
// matched and every name was checked against what is already on the target
// are they renamed into place. A refused package leaves nothing behind: the
// staging area is removed and nothing outside it was touched.
#pragma once

#include <string>
#include <vector>

#include "libinstall/package.h"
#include "libinstall/vrp_stream.h"

namespace vrp {

// Where the package database lives, relative to the root.
extern const char kDatabaseDir[];  // "var/pdb"

struct InstallOptions {
  // 0: nothing on success; 1: one line "Installed <name-version>";
  // 2: also one line per file.
  int verbosity = 1;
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

// One line of a package's file list in the database: its type ('d', 'f',
// 'l') and path.
struct InstalledFile {
  char type;
  std::string path;
};

// The metadata text and file list recorded for package `name`; false when
// the package is not installed or its record cannot be read.
bool readInstalled(int rootFd, const std::string& name, std::string* metadata,
                   std::vector<InstalledFile>* files);

// Reads the rest of `in` and throws it away.
void drainStream(std::streambuf* in);

}  // namespace vrp
