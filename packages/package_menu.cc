// The package selection menu: a full-screen page on the console with the
// catalogue in three columns, the keys that move and mark, the propagation of
// marks along the dependencies, and the word-wrapped text output it draws with.
#include <cstdio>
#include <string>
#include <vector>

#include "console/console_input.h"
#include "console/install_log.h"
#include "console/terminal.h"
#include "packages/package_selector.h"

namespace {

constexpr char kHeading[] = "Welcome to Delvarin Router Software installation\n";
constexpr char kHelpText[] =
    "Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'. "
    "Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' to cancel and reboot.";
constexpr char kSystemName[] = "system";

constexpr int kScreenWidth = 80;
// Text lines are wrapped before this many characters, leaving room for the
// blank behind the last word.
constexpr size_t kWrapWidth = 77;
// The longest word that still fits an 80-column line together with its blank.
constexpr size_t kLongestWord = 79;
constexpr unsigned kColumns = 3;
constexpr unsigned kColumnWidth = 26;
constexpr unsigned kFirstItemRow = 7;
constexpr int kInfoRow = 21;
// The description may use the rows up to this one: a line feed below it
// would scroll the whole page up by a line.
constexpr int kLastInfoRow = 24;
constexpr int kExitRow = 25;
constexpr int kEscape = 0x1b;

enum class MenuEnd { kNone, kInstall, kCancel };

// Splits `text` into the lines that printWrapped prints, each ending in a blank.
std::vector<std::string> wrapWords(const char* text) {
  std::vector<std::string> lines;
  std::string line;
  auto addWord = [&](const char* word, size_t length) {
    if (length + line.size() > kWrapWidth) {
      lines.push_back(line);
      line.clear();
    }
    line.append(word, length);
    line += ' ';
  };
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\n') ++p;
    if (*p == '\0') break;
    const char* word = p;
    while (*p != '\0' && *p != ' ' && *p != '\n') ++p;
    size_t length = size_t(p - word);
    // A word too long for any line is cut into pieces of the wrap width, so
    // that no line grows past the screen.
    while (length > kLongestWord) {
      addWord(word, kWrapWidth);
      word += kWrapWidth;
      length -= kWrapWidth;
    }
    addWord(word, length);
  }
  lines.push_back(line);
  return lines;
}

// What one key (or arrow key) does to the menu.
MenuEnd handleKey(PackageSelector& menu, int key) {
  switch (key) {
    case 'p':
    case 'P':
      menu.moveUp();
      break;
    case 'n':
    case 'N':
      menu.moveDown();
      break;
    case ' ':
      menu.toggle(menu.cursor);
      menu.drawAll();
      break;
    case 'a':
    case 'A':
      menu.selectAll(true);
      break;
    case 'm':
    case 'M':
      menu.selectMinimum();
      break;
    case 'i':
    case 'I':
      return MenuEnd::kInstall;
    case 'q':
    case 'Q':
    // End of input is no key: reading again would only give it once more,
    // so the menu ends there as if cancelled.
    case EOF:
      return MenuEnd::kCancel;
    default:
      break;
  }
  return MenuEnd::kNone;
}

// The third byte of escape "[" x: an arrow for "A" to "D"; anything else
// drops the whole sequence.
MenuEnd handleArrow(PackageSelector& menu, int key) {
  switch (key) {
    case 'A':
      menu.moveUp();
      break;
    case 'B':
      menu.moveDown();
      break;
    case 'C':
      menu.moveRight();
      break;
    case 'D':
      menu.moveLeft();
      break;
    case EOF:
      return MenuEnd::kCancel;
    default:
      break;
  }
  return MenuEnd::kNone;
}

// Reads and acts on keys until the user installs or cancels.
bool readMenuKeys(PackageSelector& menu) {
  for (;;) {
    // The page is drawn with few line feeds, so the stream has to be
    // flushed before every wait for a key.
    fflush(stdout);
    int key = readKey();
    bool arrow = false;
    if (key == kEscape) {
      key = readKey();
      // Escape "O" x (application cursor keys) is no arrow here: the
      // escape is dropped and "O" and x are keys of their own.
      if (key == '[') {
        arrow = true;
        key = readKey();
      }
    }
    MenuEnd end = arrow ? handleArrow(menu, key) : handleKey(menu, key);
    if (end != MenuEnd::kNone) return end == MenuEnd::kInstall;
  }
}

}  // namespace

bool PackageSelector::runMenu() {
  size_t count = packages.size();
  rows = unsigned(count / kColumns + (count % kColumns != 0 ? 1 : 0));
  bool install;
  {
    // Its screens, redrawn at every key, would bury the installation log.
    InstallLogPause quiet;
    // The menu's own terminal saves the mode found at entry (normally
    // already raw) and puts it back when it goes out of scope.
    Terminal terminal;
    terminal.enterRawMode();
    clearScreen();
    setCursorHidden(true);
    setTextAttributes(ATTR_BOLD);
    printLines(kHeading, true);
    setTextAttributes(0);
    printWrapped(kHelpText, false);
    drawAll();
    selectMinimum();
    drawInfo();
    install = readMenuKeys(*this);
    moveCursor(0, kExitRow);
  }
  fflush(stdout);
  return install;
}

void PackageSelector::toggle(size_t index) {
  if (index >= packages.size()) return;
  SelectablePackage& package = *packages[index];
  if (package.selected) {
    if (package.name == kSystemName) return;
    package.selected = false;
    // One pass only: what depends on the dependents of this package keeps
    // its mark, "system" included.
    for (auto& other : packages)
      if (other->requires(package)) other->selected = false;
    return;
  }
  // Marked before its dependencies are visited, so that cycles end.
  package.selected = true;
  for (const PackageDep& dep : package.depends) {
    int found = findByName(dep.name);
    if (found >= 0 && !packages[size_t(found)]->selected) toggle(size_t(found));
  }
}

void PackageSelector::selectMinimum() {
  for (auto& package : packages) package->selected = package->name == kSystemName;
  drawAll();
}

void PackageSelector::drawItem(size_t index) {
  // rows is 0 until runMenu has laid out the columns.
  if (rows == 0 || index >= packages.size()) return;
  moveCursor(int(kColumnWidth * (index / rows)), int(kFirstItemRow + index % rows));
  putchar(' ');
  bool highlighted = index == cursor;
  if (highlighted) setTextAttributes(ATTR_REVERSE);
  const SelectablePackage& package = *packages[index];
  printf(" [%c] %s ", package.selected ? 'X' : ' ', package.name.c_str());
  if (highlighted) setTextAttributes(0);
}

void PackageSelector::drawAll() {
  for (size_t i = 0; i < packages.size(); ++i) drawItem(i);
}

void PackageSelector::drawInfo() {
  if (cursor >= packages.size()) return;
  for (int row = kInfoRow; row <= kLastInfoRow; ++row) {
    moveCursor(0, row);
    clearLine();
  }
  moveCursor(0, kInfoRow);
  const SelectablePackage& package = *packages[cursor];
  std::string line = package.name + " (depends on ";
  if (package.depends.empty()) line += "nothing";
  for (size_t i = 0; i < package.depends.size(); ++i) {
    if (i > 0) line += ", ";
    line += package.depends[i].name;
  }
  line += "):";
  // The dependency line is not wrapped: the console breaks it every 80
  // columns, and each row it takes is a row less for the description. Both
  // are cut at the last row they may use rather than scrolling the page (the
  // line feed behind a full last row only moves to the exit row).
  const size_t area = size_t(kLastInfoRow - kInfoRow + 1);
  const size_t width = size_t(kScreenWidth);
  if (line.size() > area * width) line.resize(area * width);
  size_t dependencyRows = line.empty() ? 1 : (line.size() + width - 1) / width;
  puts(line.c_str());
  std::vector<std::string> lines = wrapWords(package.description.c_str());
  size_t room = area - dependencyRows;
  if (lines.size() > room) lines.resize(room);
  for (const std::string& text : lines) printLine(text.data(), text.size(), false);
}

void PackageSelector::moveUp() {
  if (cursor > 0) moveTo(cursor - 1);
}

void PackageSelector::moveDown() {
  // "<" rather than "!=": the same for a cursor inside the catalogue, and
  // safe in an empty one.
  if (cursor + 1 < packages.size()) moveTo(cursor + 1);
}

void PackageSelector::moveLeft() {
  if (rows > 0 && cursor >= rows) moveTo(cursor - rows);
}

void PackageSelector::moveRight() {
  if (rows > 0 && cursor + rows < packages.size()) moveTo(cursor + rows);
}

void PackageSelector::moveTo(unsigned newCursor) {
  unsigned old = cursor;
  cursor = newCursor;
  drawItem(old);
  drawItem(newCursor);
  drawInfo();
}

void printLine(const char* text, size_t length, bool centred) {
  if (centred && length < size_t(kScreenWidth)) printf("%*s", int((size_t(kScreenWidth) - length) / 2), "");
  fwrite(text, 1, length, stdout);
  putchar('\n');
}

void printLines(const char* text, bool centred) {
  const char* piece = text;
  for (const char* p = text;; ++p) {
    if (*p == '\n' || *p == '\0') {
      printLine(piece, size_t(p - piece), centred);
      if (*p == '\0') return;
      piece = p + 1;
    }
  }
}

void printWrapped(const char* text, bool centred) {
  for (const std::string& line : wrapWords(text)) printLine(line.data(), line.size(), centred);
}
