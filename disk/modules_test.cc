// Module loading from a module directory in a temporary place, with the
// init_module call faked.
#include "disk/modules.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "disk/disk_test_support.h"

namespace {

// Counts the names before the closing null, which the list must have: without it the loop would
// run past the array.
int count(const char* const* names) {
  int n = 0;
  while (names[n] != nullptr) ++n;
  return n;
}

// loadModules below the module directory moduleRoot; returns what it printed.
std::string load(const char* const* names, const std::string& moduleRoot) {
  // loadModule puts the kernel release directly behind this prefix, so moduleRoot has to end with
  // a slash.
  diskCalls.moduleRoot = moduleRoot.c_str();
  testing::internal::CaptureStdout();
  loadModules(names);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(ModuleLists, LengthsAndEnds) {
  // A lost comma would join two names silently.
  EXPECT_EQ(37, count(diskModules));
  EXPECT_STREQ("kernel/fs/ext2/ext2.ko", diskModules[0]);
  EXPECT_STREQ("kernel/drivers/ata/pata_jmicron.ko", diskModules[36]);
  EXPECT_EQ(6, count(usbModules));
  EXPECT_STREQ("kernel/drivers/usb/core/usbcore.ko", usbModules[0]);
  EXPECT_STREQ("kernel/drivers/usb/storage/usb-storage.ko", usbModules[5]);
  for (const char* const* list : {diskModules, usbModules}) {
    for (int i = 0; list[i] != nullptr; ++i) {
      std::string name = list[i];
      // Searching backwards from position 0 can match only at the very start of the name.
      EXPECT_EQ(0u, name.rfind("kernel/", 0)) << name;
      // Two joined names would still start with "kernel/" and end with ".ko", so these checks
      // cannot replace the counts above.
      EXPECT_EQ(name.size() - 3, name.rfind(".ko")) << name;
    }
  }
}

TEST(LoadModules, ReportsMissingAndEmptyFilesAndGoesOn) {
  TempDir dir;
  utsname system = {};
  // loadModule builds its path from the same uname release, so the files must lie under the
  // running kernel's name.
  ASSERT_EQ(0, uname(&system));
  std::string release = std::string(system.release) + "/";
  // The literal is split because "E" is a hex digit and would otherwise become part of the \x
  // escape. The image has 1 + 16 = 17 bytes, the size expected in the init_module calls below.
  dir.write(release + "kernel/fs/ext2/ext2.ko", "\x7f" "ELF module image");
  dir.write(release + "kernel/empty.ko", "");
  // Writing a file below it makes a-directory.ko a directory: it opens for reading but cannot be
  // mapped, so its message lacks "file not found".
  dir.write(release + "kernel/a-directory.ko/x", "");
  dir.write("other-release/kernel/missing.ko", "\x7f" "ELF");

  FakeDiskCalls fake;
  // The kernel refuses the second load (already loaded): no message.
  int loads = 0;
  fake.answer = [&](const std::string&) { return ++loads == 2 ? -1 : 0; };
  const char* const list[] = {"kernel/fs/ext2/ext2.ko", "kernel/missing.ko",      "kernel/empty.ko",
                              "kernel/a-directory.ko",  "kernel/fs/ext2/ext2.ko", nullptr};
  EXPECT_EQ(
      "ERROR: could not load module kernel/missing.ko: file not found\n"
      "ERROR: could not load module kernel/empty.ko\n"
      "ERROR: could not load module kernel/a-directory.ko\n",
      load(list, dir.path() + "/"));
  // Of the five names only the two with a mappable image reach init_module, and the refused second
  // call adds no message to the output.
  EXPECT_EQ(std::vector<std::string>({"init_module 17 \"\"", "init_module 17 \"\""}), fake.calls);
}

TEST(LoadModules, AModuleDirectoryOfAnotherReleaseFindsNothing) {
  TempDir dir;
  dir.write("0.0.0-other/kernel/fs/ext2/ext2.ko", "\x7f" "ELF");
  FakeDiskCalls fake;
  std::string printed = load(usbModules, dir.path() + "/");
  // One message per module in list order, which also shows that a missing prerequisite does not
  // end the loop.
  std::string expected;
  for (int i = 0; usbModules[i] != nullptr; ++i) {
    expected += std::string("ERROR: could not load module ") + usbModules[i] + ": file not found\n";
  }
  EXPECT_EQ(expected, printed);
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
