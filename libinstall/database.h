// The package database below a root: one directory "var/pdb/<name>" per
// installed package, holding "info" (its metadata text as stored in the
// package) and "files" (one line per entry: 'd', 'f' or 'l', a space, the
// path). The queries of the vrp tool, removing a package, and the owner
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
// are empty and that no other package lists, then its record. The paths
// removed go to `*removed` (may be null). When a file cannot be removed the
// record stays with what is left, and the result is false with `*error`.
bool removePackage(int rootFd, const std::string& name, std::vector<std::string>* removed, std::string* error);

// The dependencies of `info` that are not installed below `rootFd`.
std::vector<std::string> missingDependencies(int rootFd, const PackageInfo& info);

// The installed packages that depend on package `name`.
std::vector<std::string> dependentsOf(int rootFd, const std::string& name);

}  // namespace vrp
