// The package catalogue of an installation medium and its selection menu: the
// .vrp files of one directory in catalogue order, which of them are chosen,
// and the full-screen page on which the user chooses them.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "libinstall/package.h"

// A package file of the catalogue with its mark in the menu.
class SelectablePackage : public PackageFile {
 public:
  bool selected = false;
};

// True for a directory entry name that the catalogue tries as a package: at
// least 4 characters, the last four exactly ".vrp" (so ".vrp" itself counts;
// "x.VRP" and "x.vrp.bak" do not).
bool isPackageFileName(const char* name);

class PackageSelector {
 public:
  PackageSelector() = default;
  PackageSelector(const PackageSelector&) = delete;
  PackageSelector& operator=(const PackageSelector&) = delete;

  // Builds the catalogue from the package files of `dir` (called once, on a
  // fresh selector). True when at least one package was read and none failed.
  // On failure prints "FATAL ERROR: No packages found" (directory unreadable
  // or without package files) or "FATAL ERROR: Bad package <full name>" (a
  // file the package library rejects; no further file is read) and returns
  // false; the caller then abandons the selector.
  bool scanDirectory(const char* dir);
  // Sorts `packages` by name (equal names keep their order) and moves
  // "system", "ppp" and "dhcp" to the indices 0, 1 and 2. Part of
  // scanDirectory; public so that a catalogue filled in memory gets the same order.
  void orderCatalogue();
  // Marks the first package of every name listed in the file at `path`
  // (names separated by white space); a missing file or an unknown name is
  // no error. Part of scanDirectory, which passes "<dir>/defpacks".
  void markDefaults(const std::string& path);

  // Index of the first package whose name is exactly `name`, or -1.
  int findByName(const std::string& name) const;
  // Marks every package; with `redraw` the menu's items are drawn again.
  void selectAll(bool redraw);
  // Replaces the content of `chosen` with the marked packages in the order
  // the package library installs them in.
  void getChosen(std::list<PackageFile*>& chosen);

  // The menu: shows the catalogue on the console, opening with only
  // "system" marked, and lets the user change the marks. True when the user
  // pressed "i" (install), false for "q" (cancel) and at the end of input.
  bool runMenu();
  // Marks package `index` and, through the catalogue, everything it depends
  // on; or, when it is marked, clears it and every package that depends on
  // it directly. A marked "system" is left alone.
  void toggle(size_t index);
  // Marks exactly the packages named "system", then drawAll.
  void selectMinimum();
  void drawItem(size_t index);
  void drawAll();
  // The dependency line and the description of the package at `cursor`.
  void drawInfo();
  void moveUp();
  void moveDown();
  void moveLeft();
  void moveRight();

  // The catalogue in menu order. The selector owns the records; the lists
  // of getChosen point into them.
  std::vector<std::unique_ptr<SelectablePackage>> packages;
  // Index of the highlighted menu item.
  unsigned cursor = 0;
  // Menu items per column; set by runMenu. While it is 0 nothing is drawn.
  unsigned rows = 0;

 private:
  // Redraws the old and the new item and the information area after a move.
  void moveTo(unsigned newCursor);
};

// Prints `length` characters of `text` and a line feed; when `centred`,
// first (80 - length) / 2 blanks (none for a line of 80 or more).
void printLine(const char* text, size_t length, bool centred);
// printLine for every piece of `text` between line feeds, the piece after the
// last one included (empty when the text ends with a line feed).
void printLines(const char* text, bool centred);
// Word-wraps `text` (words end at blanks and line feeds) so that a word goes
// on the next line when it would reach past column 77, and prints every line,
// each ending in a blank, with printLine; an empty text prints one empty
// line. A word of 78 or 79 characters gets a line of its own; a longer one is
// cut into pieces of 77.
void printWrapped(const char* text, bool centred);
