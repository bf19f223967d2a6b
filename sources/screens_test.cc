// The flows' fixed screens and questions on a pseudo-terminal and on pipes.
#include "sources/screens.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "console/console_input.h"
#include "console/console_test_support.h"
#include "console/terminal.h"

namespace {

using Kind = ConsoleChild::Kind;

TEST(Screen, WelcomeAndTheTwoQuestions) {
  ConsoleChild welcome(Kind::kPty, [] {
    mainTerminal = new Terminal;
    showWelcome("remote installation");
    fflush(stdout);
    return isRaw(settingsOf(0)) ? 0 : 1;
  });
  EXPECT_EQ(0, welcome.wait());
  EXPECT_EQ("\033[?25l\033[H\033[2JWelcome to Delvarin Router Software remote installation\r\n"
            "Press Ctrl-Alt-Delete to abort\r\n",
            welcome.output());

  struct Case {
    bool keep;
    std::string keys;
    int code;
    std::string expected;
  } cases[] = {
      {true, "y", 1, "Do you want to keep old configuration?  [y/n]:y\n\n"},
      {true, "n", 0, "Do you want to keep old configuration?  [y/n]:n\n\n"},
      {false, "y", 1, "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:y\n\n"},
      {false, "n", 0, "Warning: all data on the disk will be erased!\n\nContinue? [y/n]:n\n"},
  };
  for (const Case& c : cases) {
    ConsoleChild child(Kind::kPipes, [&c] {
      mainTerminal = new Terminal;
      return (c.keep ? askKeepConfig() : confirmErase()) ? 1 : 0;
    });
    child.send(c.keys);
    EXPECT_EQ(c.code, child.wait());
    EXPECT_EQ(c.expected, child.output());
  }
}

// "iyy" in one burst: "i" ends the menu and the first "y" keeps, but the
// second one, read into the stream's buffer with them, must not erase the
// disk; nor may a key that waits in the kernel's queue when the question
// comes. Only the key after "Continue? [y/n]:" answers.
TEST(Screen, KeysTypedAheadDoNotAnswerTheEraseQuestion) {
  ConsoleChild child(Kind::kPty, [] {
    mainTerminal = new Terminal;
    mainTerminal->enterRawMode();
    printf("raw\n");
    fflush(stdout);
    if (readKey() != 'i' || !askKeepConfig()) return 2;
    printf("kept\n");
    fflush(stdout);
    usleep(500000);  // the test types another "y" meanwhile
    return confirmErase() ? 1 : 0;
  });
  child.readUntil("raw");
  child.send("iyy");
  child.readUntil("kept");
  child.send("y");
  child.readUntil("Continue? [y/n]:");
  child.send("n");
  EXPECT_EQ(0, child.wait());
  std::string output = child.output();
  EXPECT_NE(std::string::npos, output.find("Continue? [y/n]:n")) << output;
}

}  // namespace
