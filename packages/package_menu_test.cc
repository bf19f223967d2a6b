// The package menu as the user sees it: the menu runs in a child process on
// a pseudo-terminal, the test types keys into it, and libvterm turns what
// the menu prints into the 80×25 screen of a terminal, attributes and all.
#include "packages/package_selector.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "packages/test_catalogue.h"

namespace {

constexpr int kLines = 25;
constexpr int kColumns = 80;
const char kHeading[] = "Welcome to Delvarin Router Software installation";

// A terminal screen fed with the menu's output. Lines are numbered as the
// menu addresses them (1 is the top line), columns from 0.
class Screen {
 public:
  Screen() : vt_(vterm_new(kLines, kColumns)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.settermprop = &Screen::onProperty;
    callbacks_.sb_pushline = &Screen::onScroll;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(const char* bytes, size_t length) { vterm_input_write(vt_, bytes, length); }

  // `length` cells from `column` of `line`, empty cells as blanks.
  std::string text(int line, int column, int length) const {
    std::string result;
    for (int c = column; c < column + length && c < kColumns; ++c)
      result += cell(line, c).chars[0] ? char(cell(line, c).chars[0]) : ' ';
    return result;
  }
  // The whole line without its trailing blanks.
  std::string line(int line) const {
    std::string result = text(line, 0, kColumns);
    result.erase(result.find_last_not_of(' ') + 1);
    return result;
  }
  std::string dump() const {
    std::string result;
    for (int l = 1; l <= kLines; ++l) {
      result += text(l, 0, kColumns);
      for (int c = 0; c < kColumns; ++c)
        result += cell(l, c).attrs.reverse ? 'R' : cell(l, c).attrs.bold ? 'B' : '.';
      result += '\n';
    }
    return result;
  }
  bool reverse(int line, int column) const { return cell(line, column).attrs.reverse; }
  bool bold(int line, int column) const { return cell(line, column).attrs.bold; }
  // The terminal cursor as (line, column).
  std::pair<int, int> cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.row + 1, pos.col};
  }

  bool cursorVisible = true;
  int scrolledLines = 0;

 private:
  VTermScreenCell cell(int line, int column) const {
    VTermScreenCell result = {};
    vterm_screen_get_cell(screen_, VTermPos{line - 1, column}, &result);
    return result;
  }
  static int onProperty(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) static_cast<Screen*>(user)->cursorVisible = value->boolean;
    return 1;
  }
  static int onScroll(int, const VTermScreenCell*, void* user) {
    ++static_cast<Screen*>(user)->scrolledLines;
    return 1;
  }

  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_ = {};
};

// What the menu left behind: its answer, the marks and the chosen list.
struct Outcome {
  bool ended = false;    // the child ended by itself
  std::string answer;    // "install" or "cancel"
  std::string selected;  // names of the marked packages, each followed by a blank
  std::string chosen;    // getChosen after "install", the same way
};

// runMenu in a child process whose standard output is the slave side of an
// 80×25 pseudo-terminal; its standard input is the same terminal, or a pipe
// for the tests that end the input.
class MenuRun {
 public:
  enum class Input { kTerminal, kPipe };
  using Setup = std::function<void(PackageSelector&)>;

  explicit MenuRun(const std::vector<TestPackage>& catalogue, Input input = Input::kTerminal,
                   const Setup& setup = nullptr) {
    winsize size = {kLines, kColumns, 0, 0};
    EXPECT_EQ(0, openpty(&master_, &slave_, nullptr, nullptr, &size));
    int keysIn = slave_;
    keysOut_ = master_;
    if (input == Input::kPipe) {
      int keys[2];
      EXPECT_EQ(0, pipe(keys));
      keysIn = keys[0];
      keysOut_ = keys[1];
    }
    int report[2];
    EXPECT_EQ(0, pipe(report));
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) runChild(keysIn, report[1], catalogue, setup);
    close(report[1]);
    report_ = report[0];
    if (keysIn != slave_) close(keysIn);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    settle();
  }

  ~MenuRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (keysOut_ != master_ && keysOut_ >= 0) close(keysOut_);
    if (master_ >= 0) close(master_);
    close(slave_);
    close(report_);
  }

  // Types `keys` and waits until the menu has acted on all of them.
  void press(const std::string& keys) {
    ASSERT_EQ(ssize_t(keys.size()), write(keysOut_, keys.data(), keys.size()));
    sent_ += keys.size();
    settle();
  }

  // Ends the menu's input: closes the pipe, or hangs the terminal up by
  // closing its master side (after which nothing more reaches the screen).
  void endInput() {
    if (keysOut_ == master_) {
      close(master_);
      master_ = -1;
    } else {
      close(keysOut_);
    }
    keysOut_ = -1;
  }

  // Waits (10 s at most) for the menu to end and reads its report.
  Outcome finish() {
    Outcome outcome;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
      drain();
      usleep(1000);
    }
    outcome.ended = exited();
    if (!outcome.ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    drain();
    std::string report;
    char buffer[512];
    ssize_t n;
    while ((n = read(report_, buffer, sizeof buffer)) > 0) report.append(buffer, size_t(n));
    size_t first = report.find('\n'), second = report.find('\n', first + 1);
    if (second != std::string::npos) {
      outcome.answer = report.substr(0, first);
      outcome.selected = report.substr(first + 1, second - first - 1);
      outcome.chosen = report.substr(second + 1, report.find('\n', second + 1) - second - 1);
    }
    return outcome;
  }

  termios terminalSettings() const {
    termios settings = {};
    tcgetattr(slave_, &settings);
    return settings;
  }

  Screen screen;

 private:
  [[noreturn]] void runChild(int keysIn, int reportFd, const std::vector<TestPackage>& catalogue,
                             const Setup& setup) {
    dup2(keysIn, 0);
    dup2(slave_, 1);
    dup2(reportFd, 3);
    for (int fd = 4; fd < 256; ++fd) close(fd);
    clearerr(stdin);
    PackageSelector selector;
    fillCatalogue(selector, catalogue);
    if (setup) setup(selector);
    bool install = selector.runMenu();
    std::list<PackageFile*> chosen;
    if (install) selector.getChosen(chosen);
    std::string report = install ? "install\n" : "cancel\n";
    for (auto& package : selector.packages)
      if (package->selected) report += package->name + " ";
    report += "\n";
    for (PackageFile* package : chosen) report += package->name + " ";
    report += "\n";
    fflush(stdout);
    ssize_t ignored = write(3, report.data(), report.size());
    (void)ignored;
    _exit(0);
  }

  bool exited() {
    if (status_ >= 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    return true;
  }

  // Everything the menu has written so far onto the screen. Once the child
  // is blocked reading its input, a non-blocking read of the master side
  // waits for the terminal's buffered output to arrive before it gives up.
  void drain() {
    if (master_ < 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master_, buffer, sizeof buffer)) > 0) screen.feed(buffer, size_t(n));
  }

  // True when the child has read every key sent and waits in read(2) on
  // descriptor 0: it then has acted on them and flushed its output.
  bool waitingForKey() {
    std::string pid = std::to_string(pid_);
    std::ifstream io("/proc/" + pid + "/io");
    std::string label;
    size_t readBytes = 0;
    io >> label >> readBytes;
    if (label != "rchar:" || readBytes < sent_) return false;
    std::ifstream syscall("/proc/" + pid + "/syscall");
    std::string number, fd;
    syscall >> number >> fd;
    // The number is that of the calling architecture: 0 on x86-64, 3 on i386.
    return number == std::to_string(SYS_read) && fd == "0x0";
  }

  void settle() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      drain();
      if (exited() || waitingForKey()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the menu neither waits for a key nor ends";
        break;
      }
      usleep(200);
    }
    drain();
  }

  int master_ = -1;
  int slave_ = -1;
  int keysOut_ = -1;
  int report_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  size_t sent_ = 0;
};

std::vector<TestPackage> namedPackages(const std::vector<std::string>& names) {
  std::vector<TestPackage> catalogue;
  for (const std::string& name : names) catalogue.push_back({name});
  return catalogue;
}

std::vector<TestPackage> numberedPackages(int count) {
  std::vector<TestPackage> catalogue;
  for (int i = 0; i < count; ++i) catalogue.push_back({"pkg" + std::to_string(i)});
  return catalogue;
}

const std::vector<std::string> kSeven = {"system", "ppp", "dhcp", "a", "b", "c", "d"};

unsigned rowsFor(size_t count) { return unsigned((count + 2) / 3); }
// Where item i sits: its line, and the column where " [X] name " begins.
// The blank drawn in front of the item lies one column to the left; a
// cursor address of column 0 lands on the first column like column 1.
int itemLine(size_t i, unsigned rows) { return int(7 + i % rows); }
int itemColumn(size_t i, unsigned rows) { return std::max(int(26 * (i / rows)), 1); }

std::string itemText(const std::string& name, bool marked) {
  return std::string(" [") + (marked ? 'X' : ' ') + "] " + name + " ";
}

// The mark of every item as shown: "X" or "." each, in catalogue order.
std::string shownMarks(const Screen& screen, size_t count) {
  std::string marks;
  unsigned rows = rowsFor(count);
  for (size_t i = 0; i < count; ++i)
    marks += screen.text(itemLine(i, rows), itemColumn(i, rows) + 2, 1) == "X" ? 'X' : '.';
  return marks;
}

// The index of the one highlighted item, -1 when none or several are.
int highlightedItem(const Screen& screen, size_t count) {
  unsigned rows = rowsFor(count);
  int found = -1;
  for (size_t i = 0; i < count; ++i) {
    if (!screen.reverse(itemLine(i, rows), itemColumn(i, rows) + 1)) continue;
    if (found >= 0) return -1;
    found = int(i);
  }
  return found;
}

bool isRaw(const termios& settings) { return (settings.c_lflag & (ICANON | ECHO)) == 0; }

// Nothing has scrolled: the heading is still on line 1.
void expectPageInPlace(const Screen& screen) {
  EXPECT_EQ(0, screen.scrolledLines);
  EXPECT_EQ(std::string(16, ' ') + kHeading, screen.line(1));
}

// The information area of "system" (description "Base."), the rest cleared.
void expectSystemInfo(const Screen& screen) {
  EXPECT_EQ("system (depends on nothing):", screen.line(21));
  EXPECT_EQ("Base.", screen.line(22));
  EXPECT_EQ("", screen.line(23));
  EXPECT_EQ("", screen.line(24));
}

}  // namespace

TEST(PackageMenu, OpensWithHeadingHelpTextItemsAndOnlySystemMarked) {
  std::vector<TestPackage> catalogue = namedPackages(kSeven);
  catalogue[0].description = "The base of every router.";
  // Marks from before the menu do not survive its opening.
  MenuRun menu(catalogue, MenuRun::Input::kTerminal, [](PackageSelector& s) { s.selectAll(false); });
  const Screen& screen = menu.screen;

  EXPECT_EQ(std::string(16, ' ') + kHeading, screen.line(1));
  EXPECT_TRUE(screen.bold(1, 16));
  EXPECT_TRUE(screen.bold(1, 63));
  EXPECT_FALSE(screen.bold(3, 0));
  EXPECT_EQ("", screen.line(2));
  EXPECT_EQ("Move around menu using 'p' and 'n' or arrow keys, select with 'spacebar'.", screen.line(3));
  EXPECT_EQ("Select all with 'a', minimum with 'm'. Press 'i' to install locally or 'q' to", screen.line(4));
  EXPECT_EQ("cancel and reboot.", screen.line(5));
  EXPECT_EQ("", screen.line(6));

  // Seven packages: three rows, columns of 3, 3 and 1 items.
  EXPECT_EQ("  [X] system               [ ] a                     [ ] d", screen.line(7));
  EXPECT_EQ("  [ ] ppp                  [ ] b", screen.line(8));
  EXPECT_EQ("  [ ] dhcp                 [ ] c", screen.line(9));
  EXPECT_EQ("", screen.line(10));
  EXPECT_EQ("X......", shownMarks(screen, 7));

  // The highlight covers the item text, not the blank in front of it.
  EXPECT_FALSE(screen.reverse(7, 0));
  for (int column = 1; column <= 12; ++column) EXPECT_TRUE(screen.reverse(7, column)) << column;
  EXPECT_FALSE(screen.reverse(7, 13));
  EXPECT_EQ(0, highlightedItem(screen, 7));

  EXPECT_EQ("system (depends on nothing):", screen.line(21));
  EXPECT_EQ("The base of every router.", screen.line(22));
  EXPECT_EQ("", screen.line(23));

  EXPECT_TRUE(isRaw(menu.terminalSettings()));
  EXPECT_FALSE(screen.cursorVisible);
  menu.press("q");
  Outcome outcome = menu.finish();
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ("cancel", outcome.answer);
  // The menu leaves the terminal as it found it, cursor shown, on line 25.
  EXPECT_FALSE(isRaw(menu.terminalSettings()));
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(std::make_pair(25, 0), screen.cursor());
  EXPECT_EQ(0, screen.scrolledLines);
}

TEST(PackageMenu, ItemsFillColumnsTopToBottomForOneSevenAndFortyThreePackages) {
  struct Case {
    int count;
    unsigned rows;
  };
  for (const Case& c : {Case{1, 1}, Case{7, 3}, Case{43, 15}}) {
    SCOPED_TRACE(c.count);
    MenuRun menu(numberedPackages(c.count));
    const Screen& screen = menu.screen;
    ASSERT_EQ(c.rows, rowsFor(size_t(c.count)));
    for (int i = 0; i < c.count; ++i) {
      int line = itemLine(size_t(i), c.rows);
      // Items on line 21 lie under the information area, which is drawn last.
      if (line >= 21) continue;
      std::string expected = itemText("pkg" + std::to_string(i), false);
      EXPECT_EQ(expected, screen.text(line, itemColumn(size_t(i), c.rows), int(expected.size()))) << i;
    }
    EXPECT_EQ(0, highlightedItem(screen, size_t(c.count)));
    EXPECT_EQ("pkg0 (depends on nothing):", screen.line(21));
    menu.press("q");
  }
}

TEST(PackageMenu, FortyThirdPackageSitsInTheThirdColumn) {
  MenuRun menu(numberedPackages(43));
  EXPECT_EQ(" [ ] pkg42 ", menu.screen.text(19, 52, 11));
  EXPECT_EQ("  [ ] pkg12                [ ] pkg27                 [ ] pkg42", menu.screen.line(19));
  EXPECT_EQ("  [ ] pkg13                [ ] pkg28", menu.screen.line(20));
  menu.press("q");
}

TEST(PackageMenu, OnePackageIgnoresEveryMove) {
  MenuRun menu(namedPackages({"system"}));
  std::string before = menu.screen.dump();
  menu.press("pnPN\033[A\033[B\033[C\033[D");
  EXPECT_EQ(before, menu.screen.dump());
  menu.press("q");
  EXPECT_EQ("cancel", menu.finish().answer);
}

TEST(PackageMenu, CursorMovesThroughSevenPackages) {
  struct Step {
    const char* keys;
    int cursor;
  };
  // clang-format off
  const Step steps[] = {
      {"n", 1},
      {"n", 2},
      {"n", 3},       // down from the bottom of a column: top of the next
      {"\033[C", 6},  // right from 3 to 6
      {"\033[C", 6},  // nothing right of the last column
      {"n", 6},       // nothing after the last package
      {"\033[D", 3},
      {"\033[B", 4},
      {"\033[C", 4},  // 4 + 3 is past the end
      {"\033[D", 1},
      {"\033[D", 1},  // nothing left of the first column
      {"p", 0},
      {"p", 0},
      {"\033[A", 0},
      {"N", 1},
      {"P", 0},
  };
  // clang-format on
  MenuRun menu(namedPackages(kSeven));
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("after ") +
                 (step.keys[0] == '\033' ? std::string("arrow ") + step.keys[2] : step.keys));
    menu.press(step.keys);
    EXPECT_EQ(step.cursor, highlightedItem(menu.screen, 7));
    EXPECT_EQ(kSeven[size_t(step.cursor)] + " (depends on nothing):", menu.screen.line(21));
  }
  menu.press("q");
}

TEST(PackageMenu, InformationAreaShowsDependenciesAndWrappedDescription) {
  auto words = [](int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) text += (i > first ? " w" : "w") + std::to_string(100 + i).substr(1);
    return text;
  };
  // 3-character words: 19 of them fill a line of 76 characters.
  std::vector<TestPackage> catalogue = {
      {"system", {}, "Base."},
      {"web", {"ppp", "dhcp"}, words(1, 30)},
      {"long", {"system"}, words(1, 19 * 6)},
  };
  MenuRun menu(catalogue);
  const Screen& screen = menu.screen;
  menu.press("n");
  EXPECT_EQ("web (depends on ppp, dhcp):", screen.line(21));
  EXPECT_EQ(words(1, 19), screen.line(22));
  EXPECT_EQ(words(20, 30), screen.line(23));
  EXPECT_EQ("", screen.line(24));

  // A description longer than the area is cut at line 24 instead of
  // scrolling the page.
  menu.press("n");
  EXPECT_EQ("long (depends on system):", screen.line(21));
  EXPECT_EQ(words(1, 19), screen.line(22));
  EXPECT_EQ(words(20, 38), screen.line(23));
  EXPECT_EQ(words(39, 57), screen.line(24));
  EXPECT_EQ("", screen.line(25));
  expectPageInPlace(screen);

  menu.press("pp");
  expectSystemInfo(screen);
  menu.press("q");
}

// Long dependency names make the dependency line itself wrap: the rows it
// takes come off the description, and the page never scrolls.
TEST(PackageMenu, AWrappingDependencyLineLeavesThePageInPlace) {
  auto words = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += (i > 0 ? " w" : "w") + std::to_string(100 + i).substr(1);
    return text;
  };
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'z'; ++c) names.push_back(std::string(26, c));
  auto deps = [&](size_t count) { return std::vector<std::string>(names.begin(), names.begin() + long(count)); };
  auto dependencyLine = [&](const std::string& name, size_t count) {
    std::string line = name + " (depends on " + names[0];
    for (size_t i = 1; i < count; ++i) line += ", " + names[i];
    return line + "):";
  };
  auto rowOf = [](const std::string& line, size_t row) {
    std::string text = line.substr(80 * row, 80);
    return text.substr(0, text.find_last_not_of(' ') + 1);
  };
  std::string line5 = dependencyLine("five", 5);
  ASSERT_GT(line5.size(), 80u);
  ASSERT_LE(line5.size(), 160u);
  std::vector<TestPackage> catalogue = {
      {"system", {}, "Base."},
      {"five", deps(5), words(19 * 4)},
      {"many", deps(26), words(19 * 4)},
  };
  MenuRun menu(catalogue);
  const Screen& screen = menu.screen;
  menu.press("n");
  EXPECT_EQ(line5.substr(0, 80), screen.line(21));
  EXPECT_EQ(line5.substr(80), screen.line(22));
  EXPECT_EQ(words(19), screen.line(23));
  EXPECT_EQ(words(38).substr(words(19).size() + 1), screen.line(24));
  expectPageInPlace(screen);

  // A dependency line longer than the whole area fills it and nothing more.
  menu.press("n");
  std::string many = dependencyLine("many", 26);
  ASSERT_GT(many.size(), 4 * 80u);
  for (size_t row = 0; row < 4; ++row) EXPECT_EQ(rowOf(many, row), screen.line(21 + int(row))) << row;
  expectPageInPlace(screen);

  // Back to a short line: every row of the area is cleared.
  menu.press("pp");
  expectSystemInfo(screen);
  menu.press("q");
}

TEST(PackageMenu, KeysAndEscapeSequences) {
  struct Case {
    const char* keys;
    const char* answer;
    const char* selected;
  };
  const Case cases[] = {
      {"i", "install", "system "},
      {"I", "install", "system "},
      {"q", "cancel", "system "},
      {"Q", "cancel", "system "},
      {"\033i", "install", "system "},  // the escape is dropped, "i" stays
      {"\033q", "cancel", "system "},
      {"\033[xi", "install", "system "},  // escape "[" "x" is dropped whole
      {"ai", "install", "system ppp dhcp a b c d "},
      {"Ai", "install", "system ppp dhcp a b c d "},
      {"ami", "install", "system "},
      {"AMi", "install", "system "},
      // Application-mode up arrow: "O" is ignored and "A" selects all.
      {"\033OAi", "install", "system ppp dhcp a b c d "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys[0] == '\033' ? std::string("escape ") + (c.keys + 1) : std::string(c.keys));
    MenuRun menu(namedPackages(kSeven));
    menu.press(c.keys);
    Outcome outcome = menu.finish();
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(c.answer, outcome.answer);
    EXPECT_EQ(c.selected, outcome.selected);
  }
}

TEST(PackageMenu, IgnoredSequencesLeaveTheScreenAlone) {
  MenuRun menu(namedPackages(kSeven));
  std::string before = menu.screen.dump();
  menu.press("\033[x");
  menu.press("\033[1");
  menu.press("xz0\n\t");
  EXPECT_EQ(before, menu.screen.dump());
  // Application-mode up arrow: no move, but everything is marked.
  menu.press("\033OA");
  EXPECT_EQ(0, highlightedItem(menu.screen, 7));
  EXPECT_EQ("XXXXXXX", shownMarks(menu.screen, 7));
  menu.press("q");
}

TEST(PackageMenu, MarksFollowTheDependencies) {
  const std::vector<TestPackage> catalogue = {
      {"system", {"base"}},     // 0
      {"base"},                 // 1
      {"a", {"b"}},             // 2
      {"b", {"c"}},             // 3
      {"c"},                    // 4
      {"d", {"c", "missing"}},  // 5
      {"x", {"y"}},             // 6
      {"y", {"x"}},             // 7
      {"needs", {"dup"}},       // 8
      {"dup", {}, "first"},     // 9
      {"dup", {}, "second"},    // 10
  };
  struct Step {
    const char* keys;
    const char* marks;
  };
  const Step steps[] = {
      {"", "X.........."},           // only "system", without its dependency
      {" ", "X.........."},          // a marked "system" stays marked
      {"nn ", "X.XXX......"},        // a pulls in b, and b pulls in c
      {"nn ", "X.X........"},        // clearing c clears b, which requires it, not a
      {" ", "X.X.X......"},          // c alone again
      {"n ", "X.X.XX....."},         // d: c is marked already, "missing" is skipped
      {"p ", "X.X........"},         // clearing c clears d
      {"ppp ", "XXX........"},       // base
      {" ", "..X........"},          // clearing base clears "system", which requires it
      {"nnnnn ", "..X...XX..."},     // x and y require each other
      {"nn ", "..X...XXXX."},        // only the first "dup" is found
      {"pppppppp ", "XXX...XXXX."},  // "system" again, and with it base
      {"m", "X.........."},          // the minimum: "system" alone
  };
  MenuRun menu(catalogue);
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string("after \"") + step.keys + "\"");
    menu.press(step.keys);
    EXPECT_EQ(step.marks, shownMarks(menu.screen, catalogue.size()));
  }
  menu.press("nn i");
  Outcome outcome = menu.finish();
  EXPECT_EQ("install", outcome.answer);
  EXPECT_EQ("system a b c ", outcome.selected);
}

TEST(PackageMenu, InstallHandsTheMarkedPackagesToGetChosen) {
  struct Case {
    std::vector<std::string> names;
    const char* keys;
    const char* marked;
  };
  const Case cases[] = {
      {kSeven, "n nn i", "system ppp a "},
      // Nothing marked (no "system" to start with): an empty chosen list.
      {{"a", "b"}, "i", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    MenuRun menu(namedPackages(c.names));
    menu.press(c.keys);
    Outcome outcome = menu.finish();
    EXPECT_EQ("install", outcome.answer);
    EXPECT_EQ(c.marked, outcome.selected);
    EXPECT_EQ(c.marked, outcome.chosen);
  }
}

TEST(PackageMenu, EndOfInputEndsTheMenuAsACancel) {
  for (const char* keys : {"", "n ", "\033", "\033["}) {
    SCOPED_TRACE(std::string("after ") +
                 (keys[0] == '\033' ? "escape" + std::string(keys + 1) : "\"" + std::string(keys) + "\""));
    MenuRun menu(namedPackages(kSeven), MenuRun::Input::kPipe);
    menu.press(keys);
    menu.endInput();
    Outcome outcome = menu.finish();
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ("cancel", outcome.answer);
    EXPECT_EQ(std::make_pair(25, 0), menu.screen.cursor());
    EXPECT_TRUE(menu.screen.cursorVisible);
  }
}

TEST(PackageMenu, HangUpOfTheTerminalEndsTheMenuAsACancel) {
  MenuRun menu(namedPackages(kSeven));
  menu.press("a");
  menu.endInput();
  Outcome outcome = menu.finish();
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ("cancel", outcome.answer);
}

TEST(PackageMenu, SelectAllWithoutMenuDrawsNothing) {
  PackageSelector selector;
  fillCatalogue(selector, namedPackages({"a", "b"}));
  testing::internal::CaptureStdout();
  selector.selectAll(false);
  selector.selectAll(true);  // rows is 0 until the menu lays out the columns
  fflush(stdout);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(selector.packages[0]->selected && selector.packages[1]->selected);
}

TEST(TextOutput, PrintLineCentresInEightyColumns) {
  struct Case {
    const char* text;
    size_t length;
    bool centred;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 3, false, "abc\n"},
      {"abcdef", 3, false, "abc\n"},
      {"abc", 3, true, std::string(38, ' ') + "abc\n"},
      {"ab", 2, true, std::string(39, ' ') + "ab\n"},
      {"", 0, true, std::string(40, ' ') + "\n"},
      {"", 0, false, "\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    printLine(c.text, c.length, c.centred);
    fflush(stdout);
    EXPECT_EQ(c.expected, testing::internal::GetCapturedStdout()) << c.text << " " << c.centred;
  }
  std::string eighty(80, 'x');
  testing::internal::CaptureStdout();
  printLine(eighty.c_str(), 80, true);
  fflush(stdout);
  EXPECT_EQ(eighty + "\n", testing::internal::GetCapturedStdout());
}

TEST(TextOutput, PrintLinesPrintsEveryPieceBetweenLineFeeds) {
  struct Case {
    const char* text;
    bool centred;
    std::string expected;
  };
  const Case cases[] = {
      {"a\nbc\n", false, "a\nbc\n\n"},
      {"a\n\nb", false, "a\n\nb\n"},
      {"", false, "\n"},
      {"ab\n", true, std::string(39, ' ') + "ab\n" + std::string(40, ' ') + "\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    printLines(c.text, c.centred);
    fflush(stdout);
    EXPECT_EQ(c.expected, testing::internal::GetCapturedStdout()) << c.text;
  }
}

TEST(TextOutput, PrintWrappedBreaksBefore77Columns) {
  std::string w77(77, 'a'), w78(78, 'b'), w79(79, 'c');
  std::string w80 = std::string(77, 'd') + "eee";
  std::string w200 = std::string(77, 'f') + std::string(77, 'g') + std::string(46, 'h');
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "\n"},
      {"  \n ", "\n"},
      {"one two", "one two \n"},
      // Runs of blanks and line feeds are one separator; line feeds do not break.
      {" one \n\n  two\nthree ", "one two three \n"},
      {w77, w77 + " \n"},
      {"x " + w77, "x \n" + w77 + " \n"},
      // A one-letter word still fits behind 75 characters and a blank, not behind 76.
      {std::string(75, 'y') + " z", std::string(75, 'y') + " z \n"},
      {std::string(76, 'y') + " z", std::string(76, 'y') + " \nz \n"},
      // Words of 78 and 79 characters get a line of their own, even after an empty one.
      {w78, "\n" + w78 + " \n"},
      {w79 + " k", "\n" + w79 + " \nk \n"},
      // Longer words are cut at the wrap width.
      {w80, std::string(77, 'd') + " \neee \n"},
      {"x " + w80, "x \n" + std::string(77, 'd') + " \neee \n"},
      {w200, std::string(77, 'f') + " \n" + std::string(77, 'g') + " \n" + std::string(46, 'h') + " \n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    printWrapped(c.text.c_str(), false);
    fflush(stdout);
    EXPECT_EQ(c.expected, testing::internal::GetCapturedStdout()) << '"' << c.text << '"';
  }
  testing::internal::CaptureStdout();
  printWrapped("ab cd", true);
  fflush(stdout);
  EXPECT_EQ(std::string(37, ' ') + "ab cd \n", testing::internal::GetCapturedStdout());
}
