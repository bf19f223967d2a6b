// The package database below a root: one directory "var/pdb/<name>" per
// installed package, holding "info" (its metadata text as stored in the
// package), "files" (one line per entry: 'd', 'f' or 'l', a space, the
// path) and, for a package with configuration files, "conffiles" (one line
// per file: the SHA-256 of the version the package installed, as hex, a
// space, the path). The queries of the vrp tool, removing a package, and the owner
// index that keeps every file and link owned by one package at most.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "libinstall/package.h"

namespace vrp {

// Where the package database lives, relative to the root.
extern const char kDatabaseDir[];  // "var/pdb"

// One line of a package's file list: its type ('d', 'f', 'l') and path.
struct InstalledFile {
  char type;
  std::string path;
};

// The file list text and back; lines that are not well formed are skipped.
std::vector<InstalledFile> parseFileList(const std::string& text);
std::string formatFileList(const std::vector<InstalledFile>& files);

// True when `path` (canonical, relative) lies inside the package database.
bool isInsideDatabase(const std::string& path);

// A small file `name` in `dirFd`, whole, never through a symbolic link.
bool readSmallFile(int dirFd, const char* name, std::string* text);
// Creates `name` in `dirFd` (it must not exist) with mode 0644 and `text`.
bool writeSmallFile(int dirFd, const char* name, const std::string& text);

// The metadata text and file list recorded for package `name`; false when
// the package is not installed or its record cannot be read.
bool readInstalled(int rootFd, const std::string& name, std::string* metadata,
                   std::vector<InstalledFile>* files);

// The conffiles record: path -> SHA-256 hex of the package's version of the
// file. Lines that are not well formed are skipped.
using ConffileSums = std::map<std::string, std::string>;
ConffileSums parseConffileSums(const std::string& text);
std::string formatConffileSums(const ConffileSums& sums);
// The record of installed package `name`; empty when it has none.
ConffileSums readConffileSums(int rootFd, const std::string& name);
// The SHA-256 hex of the regular file `path` below `rootFd` as it is now;
// empty when it is missing, "-" when it is something else (a link, a
// directory) or cannot be read: either way not the package's version.
std::string currentSum(int rootFd, const std::string& path);
// The name beside a configuration file where the new version goes when the
// system's own is kept.
extern const char kNewConffileSuffix[];  // ".vrp-new"

// The names of the installed packages, sorted. False with `*error` when
// the database cannot be read; a root without a database has none.
bool listInstalled(int rootFd, std::vector<std::string>* names, std::string* error);

// Who owns what, from the records of every installed package but `except`.
// A file or link belongs to one package; directories are shared.
struct OwnerIndex {
  std::map<std::string, std::string> files;      // file or link path -> package name
  std::set<std::string> directories;             // directories some package lists
  std::map<std::string, std::string> fullNames;  // package name -> "name-version"
};
bool readOwnerIndex(int rootFd, const std::string& except, OwnerIndex* index, std::string* error);

// Replaces the file list of package `name` with `files` (written aside and
// renamed over the old list, so a reader sees one list or the other).
bool rewriteFileList(int rootFd, const std::string& name, const std::vector<InstalledFile>& files,
                     std::string* error);

// Removes the listed entries below `rootFd` that `others` does not claim:
// files and links first, then directories that are empty, deepest first.
// Entries inside the database and entries whose type on the disk is not the
// listed one are left alone; a missing entry counts as removed. The paths
// removed are appended to `*removed`, those that stay although they should
// have gone (a failed call) to `*kept`.
void removeEntries(int rootFd, const std::vector<InstalledFile>& entries, const OwnerIndex& others,
                   std::vector<std::string>* removed, std::vector<InstalledFile>* kept);

// Removes package `name`: its files and links, then its directories that
// are empty and that no other package lists, then its record. A
// configuration file that differs from the package's version stays (its
// path goes to `*keptConffiles`, may be null) unless `purge` is set; with
// `purge` the new versions left beside them (NAME.vrp-new) go too. The
// paths removed go to `*removed` (may be null). When a file cannot be
// removed the record stays with what is left, and the result is false with
// `*error`.
bool removePackage(int rootFd, const std::string& name, std::vector<std::string>* removed, std::string* error,
                   bool purge = false, std::vector<std::string>* keptConffiles = nullptr);

// The dependencies of `info` that are not installed below `rootFd`.
std::vector<std::string> missingDependencies(int rootFd, const PackageInfo& info);

// The installed packages that depend on package `name`.
std::vector<std::string> dependentsOf(int rootFd, const std::string& name);

}  // namespace vrp
