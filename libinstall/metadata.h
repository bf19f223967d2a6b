// The metadata of a .vrp package (its ".VRPINFO" member) and the rules for
// package names and the names inside a package. Pure functions; the format
// is written down in docs/vrp-format.md.
#pragma once

#include <cstddef>
#include <string>

#include "libinstall/package.h"

namespace vrp {

// Names of the two members that frame the payload of every package.
extern const char kInfoMember[];  // ".VRPINFO", the first member
extern const char kSumMember[];   // ".VRPSUM", the last member
// The first line of the metadata text; a reader refuses any other.
extern const char kFormatLine[];  // "vrp-format: 1"
constexpr size_t kMaxMetadataSize = 64 * 1024;
constexpr size_t kMaxPathSize = 4095;
constexpr size_t kMaxNameSize = 64;

// Package names: a letter or digit, then letters, digits and "._+-", at most
// 64 characters (a name becomes a directory of the package database).
bool isValidPackageName(const std::string& name);
// Versions: letters, digits and "._+~:-", at most 64 characters.
bool isValidVersion(const std::string& version);

// Orders two versions as Debian does: an optional numeric epoch before
// ":", then the rest, with the part after the last "-" as the revision;
// runs of digits compare as numbers, letters before other characters, and
// "~" before everything, even the end ("1.0~rc1" < "1.0"). Negative,
// zero or positive as `a` is older than, the same as or newer than `b`.
int compareVersions(const std::string& a, const std::string& b);

// Parses metadata text as stored in a package. Fills name, version,
// description, depends, conffiles, the downgrade floor and installed-size of
// `info`; keys it does not know are skipped, so later writers may add some. False, with `*error`, when the text is not
// valid metadata (then `info` is left unchanged).
bool parseMetadata(const std::string& text, PackageInfo* info, std::string* error);

// Turns a builder's metadata file ("key: value" lines, "#" comments, blank
// lines; depends separated by spaces or commas) into the stored metadata
// text, with "installed-size" set to `installedSize`. False, with `*error`
// naming the line, on a bad file; a key it does not know is such a mistake
// ("line 3: unknown key "depend": did you mean depends?").
bool metadataFromSource(const std::string& source, unsigned long long installedSize, std::string* text,
                        std::string* error);

// Checks a member name read from a package and returns its canonical form
// in `*path`: relative, "/"-separated, no "." or ".." components, no empty
// components, no control characters, not one of the two reserved members.
// A leading "./" is dropped, and for directories one trailing "/". False,
// with `*error`, when the name is not acceptable.
bool canonicalEntryPath(const std::string& name, bool isDirectory, std::string* path, std::string* error);

// Checks the target of a symbolic link at `path` (canonical). An absolute
// target names a path of the installed system and is accepted; a relative
// one must not climb above the root from the link's directory.
bool checkLinkTarget(const std::string& path, const std::string& target, std::string* error);

}  // namespace vrp
