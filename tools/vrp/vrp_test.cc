// Black-box tests of the vrp tool: the real binary, its output and exit
// status.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libinstall/test_support.h"

namespace {

using vrptest::TempDir;

// What one run of the tool gave. The status is -1 when the process did not exit normally, for
// example when a signal ended it, so it matches none of the expected statuses.
struct Result {
  int status;
  std::string out, err;
};

// Gives each test a fresh work directory with a small tree, a metadata file and the path of a
// package that is not built yet. Setting a foreign owner on bin/tool needs root privileges, so all
// tests of this class do. Many expected strings depend on the sizes, modes and times chosen here.
class VrpToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = work_ / "tree";
    // The empty suffix creates the tree directory itself and must come first, before its
    // subdirectories.
    for (const char* d : {"", "/bin", "/etc"}) ASSERT_EQ(0, mkdir((tree_ + d).c_str(), 0755));
    vrptest::writeFile(tree_ + "/bin/tool", "#!/bin/sh\n");
    // The owner is set before the mode, because chown may clear the set-user-ID bit that chmod
    // then sets.
    ASSERT_EQ(0, chown((tree_ + "/bin/tool").c_str(), 12, 34));
    ASSERT_EQ(0, chmod((tree_ + "/bin/tool").c_str(), 04755));
    ASSERT_EQ(0, symlink("tool", (tree_ + "/bin/alias").c_str()));
    vrptest::writeFile(tree_ + "/etc/tool.conf", "x=1\n");
    // Set after the content is written, as writing would update the time. The tests look for this
    // value as 981158400 and as 2001-02-03 00:00:00.
    struct timespec times[2] = {{981158400, 0}, {981158400, 0}};  // 2001-02-03
    ASSERT_EQ(0, utimensat(AT_FDCWD, (tree_ + "/bin/tool").c_str(), times, 0));
    meta_ = work_ / "meta";
    vrptest::writeFile(meta_, "# demo\nname: demo\nversion: 1.0\ndescription: A demo\ndepends: base, libc\n");
    pkg_ = work_ / "demo.vrp";
  }

  // The command goes through the shell, so `args` may hold quotes and redirections such as "info -
  // < FILE". The output files are overwritten by each call; the Result holds copies, so earlier
  // results stay usable.
  Result vrp(const std::string& args) {
    std::string command = std::string(VRP_BINARY) + " " + args + " >" + work_ / "out" + " 2>" + work_ / "err";
    int status = system(command.c_str());
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, vrptest::readFile(work_ / "out"),
                  vrptest::readFile(work_ / "err")};
  }
  // A failed ASSERT here leaves build() but not the test that called it, so the test runs on with
  // the failure recorded.
  void build() { ASSERT_EQ(0, vrp("build " + tree_ + " " + meta_ + " -o " + pkg_).status); }

  TempDir work_;
  std::string tree_, meta_, pkg_;
};

// A usage mistake: one line that says what is wrong and a hint, on
// standard error, status 2.
TEST_F(VrpToolTest, UsageErrorsAreOneLineAndAHint) {
  // `hint` is the command the second line tells the user to try: "vrp help" when no valid command
  // was given, otherwise the help of that command.
  struct Case {
    const char* args;
    const char* message;
    const char* hint;
  };
  const std::vector<Case> cases = {
      {"", "no command given", "vrp help"},
      {"frobnicate", "no command \"frobnicate\"", "vrp help"},
      {"build a b", "build needs DIR, METADATA-FILE and -o OUT", "vrp help build"},
      {"build a b -o c --clamp-mtime soon", "--clamp-mtime needs a number of seconds", "vrp help build"},
      {"info", "info needs a FILE.vrp", "vrp help info"},
      {"list --bogus x", "unknown option --bogus", "vrp help list"},
      {"verify", "verify needs a FILE.vrp", "vrp help verify"},
      {"install x", "install needs --root DIR (--root / for this system)", "vrp help install"},
      {"install x --root", "--root needs a value", "vrp help install"},
      {"remove demo", "remove needs --root DIR (--root / for this system)", "vrp help remove"},
      {"files", "files needs one package NAME", "vrp help files"},
      {"owner --root /", "owner needs a PATH", "vrp help owner"},
      {"installed extra", "installed takes no arguments", "vrp help installed"},
      {"extract x", "extract needs FILE.vrp and DIR", "vrp help extract"},
      {"keygen", "keygen needs NAME and -o BASE", "vrp help keygen"},
      {"help frobnicate", "no command \"frobnicate\"", "vrp help help"},
  };
  for (const Case& c : cases) {
    Result r = vrp(c.args);
    EXPECT_EQ(2, r.status) << c.args;
    // The whole of standard error is compared, so an extra line fails the test as well.
    EXPECT_EQ(std::string("vrp: ") + c.message + "\nTry '" + c.hint + "'.\n", r.err) << c.args;
    EXPECT_EQ("", r.out) << c.args;
  }
}

// Each command's help, on standard output with status 0, both ways; the
// overview names every command; --version.
TEST_F(VrpToolTest, HelpForEveryCommand) {
  Result overview = vrp("help");
  EXPECT_EQ(0, overview.status);
  // Both spellings must give the same text, so the checks on `overview` hold for --help too.
  EXPECT_EQ(overview.out, vrp("--help").out);
  for (const char* command : {"build", "info", "list", "verify", "install", "remove", "installed", "files",
                              "owner", "extract", "keygen", "sign", "help"}) {
    Result help = vrp(std::string("help ") + command);
    EXPECT_EQ(0, help.status) << command;
    // Position 0 means the text starts with the usage line. The space after the command matters:
    // without it "install" would also match a line about "installed".
    EXPECT_EQ(0u, help.out.find(std::string("usage: vrp ") + command + " ")) << help.out;
    EXPECT_NE(std::string::npos, overview.out.find(std::string("vrp ") + command + " ")) << command;
    // "help" is left out of the second form, so "vrp help --help" is not compared.
    if (std::string(command) == "help") continue;
    // The same help must come from both ways of asking, byte for byte.
    Result asked = vrp(std::string(command) + " --help");
    EXPECT_EQ(0, asked.status) << command;
    EXPECT_EQ(help.out, asked.out) << command;
  }
  Result version = vrp("--version");
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.find("vrp "));
}

// Mistakes in a metadata file name the file, the line and the fault.
TEST_F(VrpToolTest, MetadataMistakesNameFileLineAndFault) {
  // `error` starts right after the file name: with ":2:" when one line is at fault, with ": " when
  // the fault is in the metadata as a whole, such as a missing name.
  struct Case {
    const char* text;
    const char* error;  // after "vrp: <file>"
  };
  const std::vector<Case> cases = {
      {"# demo\nName: demo\n", ":2: keys are lower-case: Name\n"},
      {"name: demo\ndepends: libc (>= 2.0)\n",
       ":2: versions are not supported in depends, only package names: libc (>= 2.0)\n"},
      {"name: demo\n\njust words\n", ":3: expected \"key: value\", not \"just words\"\n"},
      {"version: 1\n", ": metadata without a name\n"},
      // Unknown keys are refused, with the known key they are nearest to.
      {"name: demo\ndepend: system\n", ":2: unknown key \"depend\": did you mean depends?\n"},
      {"name: demo\nversoin: 1.0\n", ":2: unknown key \"versoin\": did you mean version?\n"},
      {"name: demo\nconfiles: /etc/tool.conf\n", ":2: unknown key \"confiles\": did you mean conffiles?\n"},
      {"name: demo\nhomepage: x\n",
       ":2: unknown key \"homepage\" (the keys are name, version, description, depends, conffiles, "
       "no-downgrade-below)\n"},
      {"name: demo\nversion: 1.0\nno-downgrade-below: 2.0\n",
       ": no-downgrade-below 2.0 is newer than the version 1.0\n"},
  };
  const std::string meta = work_ / "meta.bad";
  for (const Case& c : cases) {
    vrptest::writeFile(meta, c.text);
    Result r = vrp("build " + tree_ + " " + meta + " -o " + pkg_);
    // A bad metadata file is a failed step, status 1, not a usage mistake with status 2 and a
    // hint.
    EXPECT_EQ(1, r.status) << c.text;
    EXPECT_EQ("vrp: " + meta + c.error, r.err) << c.text;
  }
}

TEST_F(VrpToolTest, BuildInfoListVerify) {
  Result built = vrp("build " + tree_ + " " + meta_ + " -o " + pkg_);
  ASSERT_EQ(0, built.status) << built.err;
  // The numbers follow from SetUp: files bin/tool (10 bytes) and etc/tool.conf (4) make 14 bytes
  // of data, the directories are bin and etc, the link is bin/alias. The top of the tree is not
  // counted.
  EXPECT_EQ("Built demo-1.0: " + pkg_ + ", " + std::to_string(vrptest::readFile(pkg_).size()) +
                " bytes, 2 files, 2 directories, 1 link (14 bytes of file data)\n",
            built.out);
  // A configuration file must be a regular file of the tree.
  vrptest::writeFile(work_ / "meta.conf", "name: demo\nconffiles: /etc/tool.conf /etc/missing\n");
  // etc/tool.conf is a valid entry in the same list, so the failure must come from etc/missing.
  // The message names it without the leading slash of the metadata.
  Result missing = vrp("build " + tree_ + " " + work_ / "meta.conf" + " -o " + work_ / "c.vrp");
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("configuration file \"etc/missing\" is not a regular file"))
      << missing.err;
  Result info = vrp("info " + pkg_);
  EXPECT_EQ(0, info.status);
  // The installed size is the 14 bytes of file data, not the size of the package file. The comma
  // in the metadata's depends line does not appear in the output.
  EXPECT_EQ(
      "name: demo\nversion: 1.0\ndescription: A demo\ndepends: base libc\ninstalled-size: 14\nsigner: none\n",
      info.out);

  Result list = vrp("list " + pkg_);
  EXPECT_EQ(0, list.status) << list.err;
  // One line checks the set-user-ID bit (the s), owner 12/34, size 10 and the time from SetUp.
  EXPECT_NE(std::string::npos, list.out.find("-rwsr-xr-x 12/34 10 2001-02-03 00:00:00 bin/tool\n"))
      << list.out;
  EXPECT_NE(std::string::npos, list.out.find("lrwxrwxrwx 0/0 0 ")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find(" bin/alias -> tool\n")) << list.out;
  // A directory is listed with a slash at its end.
  EXPECT_NE(std::string::npos, list.out.find(" etc/\n")) << list.out;

  Result verify = vrp("verify " + pkg_);
  EXPECT_EQ(0, verify.status);
  EXPECT_EQ("OK demo-1.0\n", verify.out);

  // Standard tar reads it as it is.
  EXPECT_EQ(0, system(("tar tf " + pkg_ + " | grep -qx bin/tool").c_str()));
}

TEST_F(VrpToolTest, BuildIsReproducibleAndCanForceRootOwnership) {
  build();
  // Kept in memory because the second build writes to the same path.
  const std::string first = vrptest::readFile(pkg_);
  build();
  EXPECT_EQ(first, vrptest::readFile(pkg_));
  ASSERT_EQ(0,
            vrp("build " + tree_ + " " + meta_ + " -o " + pkg_ + " --root-owner --clamp-mtime 100").status);
  // The time of bin/tool is later than 100, so it is lowered to 100 seconds after the epoch,
  // 00:01:40. The mode keeps its set-user-ID bit although the owner becomes 0/0.
  Result list = vrp("list " + pkg_);
  EXPECT_NE(std::string::npos, list.out.find("-rwsr-xr-x 0/0 10 1970-01-01 00:01:40 bin/tool\n")) << list.out;
}

TEST_F(VrpToolTest, BuildFailuresLeaveNoFile) {
  // A fifo is something a package cannot hold, so the build fails on the contents of the tree and
  // not on its arguments.
  ASSERT_EQ(0, mkfifo((tree_ + "/etc/fifo").c_str(), 0644));
  Result fifo = vrp("build " + tree_ + " " + meta_ + " -o " + pkg_);
  EXPECT_EQ(1, fifo.status);
  EXPECT_NE(std::string::npos, fifo.err.find("etc/fifo: not a regular file")) << fifo.err;
  // Shows that the snapshot does see the work directory; otherwise the count of 0 for demo.vrp
  // would prove nothing.
  EXPECT_EQ(1u, vrptest::snapshot(work_.path()).count("tree"));
  EXPECT_EQ(0u, vrptest::snapshot(work_.path()).count("demo.vrp"));
  // A tree that does not exist is a failed step as well, not a usage error.
  EXPECT_EQ(1, vrp("build " + work_ / "missing" + " " + meta_ + " -o " + pkg_).status);
}

TEST_F(VrpToolTest, DamagedPackagesFailWithOne) {
  build();
  std::string bytes = vrptest::readFile(pkg_);
  // Flips one bit in the middle. The length stays the same, so the damage has to be found from the
  // content.
  bytes[bytes.size() / 2] ^= 4;
  vrptest::writeFile(pkg_, bytes);
  // The space at the end separates the command from the path added below.
  for (const char* command : {"verify ", "list "}) {
    Result r = vrp(command + pkg_);
    EXPECT_EQ(1, r.status) << command;
    EXPECT_NE(std::string::npos, r.err.find(pkg_ + ": ")) << r.err;
  }
  // Four bytes are too few for any tar header, so this is no package at all rather than a damaged
  // one.
  vrptest::writeFile(work_ / "junk.vrp", "junk");
  EXPECT_EQ(1, vrp("info " + work_ / "junk.vrp").status);
  EXPECT_EQ(1, vrp("info " + work_ / "missing.vrp").status);
}

TEST_F(VrpToolTest, InstallRootRelativeAndChrooted) {
  build();
  // The same expectations are checked for both ways of installing, each in a root of its own, so
  // neither run can see what the other left.
  for (const char* mode : {"", " --chroot"}) {
    TempDir root;
    // demo depends on base and libc, which an empty root lacks, so without --force-depends the
    // install would be refused.
    Result r = vrp("install " + pkg_ + " --force-depends --root " + root.path() + mode);
    EXPECT_EQ(0, r.status) << mode << r.out << r.err;
    EXPECT_EQ("Installed demo-1.0\n", r.out) << mode;
    struct stat st;
    ASSERT_EQ(0, lstat((root / "bin/tool").c_str(), &st)) << mode;
    // 0104755 is a regular file (0100000) with the mode 04755 from SetUp. lstat is used so that a
    // link in its place would not pass.
    EXPECT_EQ(0104755u, st.st_mode);
    EXPECT_EQ(12u, st.st_uid);
    EXPECT_EQ(981158400, st.st_mtime);
    // The database lists an entry as a type letter, a space and the path without a leading slash.
    EXPECT_NE(std::string::npos, vrptest::readFile(root / "var/pdb/demo/files").find("l bin/alias\n"));
  }
}

TEST_F(VrpToolTest, RefusedInstallFailsWithOneAndLeavesNothing) {
  build();
  std::string bytes = vrptest::readFile(pkg_);
  // Cuts 600 bytes off the end. That is less than the 2048 bytes KeygenSignInfoVerify treats as
  // the signature part, so the files themselves are complete and the package must still be
  // refused.
  vrptest::writeFile(pkg_, bytes.substr(0, bytes.size() - 600));
  for (const char* mode : {"", " --chroot"}) {
    TempDir root;
    Result r = vrp("install " + pkg_ + " --force-depends --root " + root.path() + mode);
    EXPECT_EQ(1, r.status) << mode;
    // Both streams are searched, so the test does not depend on which one carries the message.
    EXPECT_NE(std::string::npos, (r.out + r.err).find("not installed: truncated package")) << r.out << r.err;
    auto left = vrptest::snapshot(root.path(), {"var/pdb"});
    // Just the names are compared: the database directory may have been created, but nothing of
    // the package may be left beside it.
    EXPECT_EQ((std::vector<std::string>{"var", "var/pdb"}), [&] {
      std::vector<std::string> names;
      for (const auto& e : left) names.push_back(e.first);
      return names;
    }()) << mode;
  }
}

TEST_F(VrpToolTest, KeygenSignInfoVerify) {
  build();
  const std::string key = work_ / "release", other = work_ / "other";
  Result made = vrp("keygen delvarin-release -o " + key);
  ASSERT_EQ(0, made.status) << made.err;
  // The second pair gives a key that is valid but did not sign the package.
  ASSERT_EQ(0, vrp("keygen other -o " + other).status);
  struct stat st;
  ASSERT_EQ(0, stat((key + ".sec").c_str(), &st));
  // The mask keeps the permission bits and drops the file type.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  const std::string secret = vrptest::readFile(key + ".sec");
  // The secret is the last field of the file: 128 hex digits, which are the 64 bytes of an Ed25519
  // secret key.
  const std::string secretHex = secret.substr(secret.rfind(' ') + 1, 128);
  // The first 16 digits are enough to notice the secret in what the tool prints.
  EXPECT_EQ(std::string::npos, (made.out + made.err).find(secretHex.substr(0, 16)));
  // An existing key pair is never replaced.
  EXPECT_EQ(1, vrp("keygen again -o " + key).status);
  EXPECT_EQ(secret, vrptest::readFile(key + ".sec"));
  // "-bad" starts with a dash, so it is refused as an unknown option before the rule for key names
  // is reached.
  EXPECT_EQ(2, vrp("keygen -bad -o " + work_ / "x").status);
  // A refused name, and the help, say which characters a name may hold.
  Result spaced = vrp("keygen 'Admin Ops' -o " + work_ / "x");
  EXPECT_EQ(2, spaced.status);
  EXPECT_EQ(0u, spaced.err.find("vrp: bad key name \"Admin Ops\": a key name is a letter or digit, then letters, "
                                "digits and the characters . _ + @ - (no spaces), at most 64 in all\n"))
      << spaced.err;
  EXPECT_NE(std::string::npos, vrp("help keygen").out.find("digit, then letters, digits and the characters . _ + @ -"));

  // Saved before signing, since the package is signed in place below.
  const std::string unsignedBytes = vrptest::readFile(pkg_);
  Result plain = vrp("verify " + pkg_ + " --key " + key + ".pub");
  EXPECT_EQ(1, plain.status);
  // The text after the first space drops the "vrp:" in front, so the rest can be compared in full.
  EXPECT_EQ(pkg_ + ": not signed\n", plain.err.substr(plain.err.find(' ') + 1));

  Result sign = vrp("sign " + pkg_ + " --key " + key + ".sec");
  ASSERT_EQ(0, sign.status) << sign.err;
  EXPECT_EQ(std::string::npos, (sign.out + sign.err).find(secretHex.substr(0, 16)));
  Result info = vrp("info " + pkg_);
  // The id is the 16 characters after "(key ", which is 5 characters long. It is read from info
  // and then expected from verify, so both must agree.
  const std::string id = info.out.substr(info.out.find("(key ") + 5, 16);
  EXPECT_NE(std::string::npos, info.out.find("\nsigner: delvarin-release (key " + id + ")\n")) << info.out;
  // The key that does not match is given first: one matching key among several is enough, in any
  // position.
  EXPECT_EQ("OK demo-1.0, signed by delvarin-release (key " + id + ")\n",
            vrp("verify " + pkg_ + " --key " + other + ".pub --key " + key + ".pub").out);
  Result unknown = vrp("verify " + pkg_ + " --key " + other + ".pub");
  EXPECT_EQ(1, unknown.status);
  EXPECT_NE(std::string::npos, unknown.err.find("signed by an unknown key: delvarin-release")) << unknown.err;
  EXPECT_EQ(1, vrp("verify " + pkg_ + " --key " + key + ".sec").status) << "a secret key is no public key";

  // Signing again replaces the signature; the payload stays byte for byte.
  ASSERT_EQ(0, vrp("sign " + pkg_ + " --key " + other + ".sec -o " + work_ / "resigned.vrp").status);
  EXPECT_EQ(0, vrp("verify " + work_ / "resigned.vrp" + " --key " + other + ".pub").status);
  // The earlier signature must be gone, not kept beside the new one.
  EXPECT_EQ(1, vrp("verify " + work_ / "resigned.vrp" + " --key " + key + ".pub").status);
  const std::string resigned = vrptest::readFile(work_ / "resigned.vrp");
  // The same size shows that the trailer was replaced and nothing was appended.
  ASSERT_EQ(unsignedBytes.size(), resigned.size());
  // Signing may change the last 2048 bytes and nothing before them.
  EXPECT_EQ(unsignedBytes.substr(0, unsignedBytes.size() - 2048), resigned.substr(0, resigned.size() - 2048));

  // A damaged package is not signed, and stays as it was.
  std::string damaged = unsignedBytes;
  damaged[damaged.size() / 2] ^= 4;
  vrptest::writeFile(work_ / "damaged.vrp", damaged);
  // Without -o the input is also the output, so a failure after writing had begun would show in
  // the comparison below.
  EXPECT_EQ(1, vrp("sign " + work_ / "damaged.vrp --key " + key + ".sec").status);
  EXPECT_EQ(damaged, vrptest::readFile(work_ / "damaged.vrp"));
}

// The keys an installation trusts: those given with --key and those in the
// root's key folder, which only --insecure gets past.
TEST_F(VrpToolTest, InstallChecksSignaturesAgainstGivenAndRootKeys) {
  // No depends line here, so a refused install can be put down to signatures rather than missing
  // packages.
  vrptest::writeFile(meta_, "name: demo\nversion: 1.0\n");
  build();
  const std::string trusted = work_ / "trusted", unknown = work_ / "unknown";
  ASSERT_EQ(0, vrp("keygen trusted -o " + trusted).status);
  ASSERT_EQ(0, vrp("keygen unknown -o " + unknown).status);
  const std::string byTrusted = work_ / "t.vrp", byUnknown = work_ / "u.vrp";
  ASSERT_EQ(0, vrp("sign " + pkg_ + " --key " + trusted + ".sec -o " + byTrusted).status);
  ASSERT_EQ(0, vrp("sign " + pkg_ + " --key " + unknown + ".sec -o " + byUnknown).status);
  // The message begins with the path of the root, which differs for every case, so this holds just
  // the part after it.
  const std::string folderNote = "/etc/vrp/trusted-keys holds the keys this root trusts; only --insecure installs it";
  struct Case {
    // An empty `err` is found in any text, so for those cases the status and the database check
    // below decide.
    std::string package, options;
    bool folder;  // the root trusts `trusted` in its key folder
    int status;
    std::string err;  // within standard error
  };
  // Two groups: without the key folder, the keys given with --key decide; with it, the keys of the
  // root count as well. The last case has status 2 because --insecure and --key contradict each
  // other.
  const std::vector<Case> cases = {
      {pkg_, "", false, 0, ""},  // no keys anywhere: as before signatures
      {byTrusted, " --key " + trusted + ".pub", false, 0, ""},
      {byUnknown, " --key " + trusted + ".pub", false, 1, "signed by an unknown key: unknown (key "},
      {pkg_, " --key " + trusted + ".pub", false, 1, "not installed: not signed (not signed by a key given with --key)"},
      {byTrusted, "", true, 0, ""},
      {pkg_, "", true, 1, "ROOT" + folderNote},
      {byUnknown, "", true, 1, "signed by an unknown key: unknown (key "},
      {byUnknown, " --chroot", true, 1, folderNote},
      {pkg_, " --insecure", true, 0, "vrp: warning: --insecure: no signature is checked\n"},
      // A key given on the command line is trusted besides the root's.
      {byUnknown, " --key " + unknown + ".pub", true, 0, ""},
      {pkg_, " --insecure --key " + trusted + ".pub", true, 2, "--insecure checks no signature"},
  };
  for (const Case& c : cases) {
    TempDir root;
    if (c.folder) {
      ASSERT_EQ(0, system(("mkdir -p " + root / "etc/vrp/trusted-keys").c_str()));
      // The public key file is copied as keygen wrote it, so the folder takes the same format as
      // --key.
      vrptest::writeFile(root / "etc/vrp/trusted-keys/trusted.pub", vrptest::readFile(trusted + ".pub"));
    }
    Result r = vrp("install " + c.package + " --root " + root.path() + c.options);
    std::string err = c.err;
    // "ROOT" is a mark for the root's path, which is not known until the case runs. Its four
    // characters are replaced by the real path.
    if (err.compare(0, 4, "ROOT") == 0) err = root.path() + err.substr(4);
    EXPECT_EQ(c.status, r.status) << c.package << c.options << " folder " << c.folder << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(err)) << c.package << c.options << "\n" << r.err;
    struct stat st;
    // The package must have its database entry exactly when the install succeeded: a refusal
    // leaves none, and a success without one is an error too.
    EXPECT_EQ(c.status == 0, lstat((root / "var/pdb/demo").c_str(), &st) == 0) << c.package << c.options;
  }
}

// A version older than the installed one needs --allow-downgrade; below
// the installed package's signed floor not even that installs it.
TEST_F(VrpToolTest, DowngradesNeedTheFlagAndNeverGoBelowTheFloor) {
  // `floor` becomes the no-downgrade-below line; an empty string means the package has none.
  struct Version {
    const char* version;
    const char* floor;
  };
  std::map<std::string, std::string> packages;
  for (const Version& v : {Version{"1.0", ""}, Version{"1.5", ""}, Version{"2.0", "1.5"}, Version{"3.0", ""}}) {
    // *v.floor is the terminating zero for an empty string, which counts as false, so the line is
    // left out.
    vrptest::writeFile(meta_, std::string("name: demo\nversion: ") + v.version + "\n" +
                                  (*v.floor ? std::string("no-downgrade-below: ") + v.floor + "\n" : ""));
    packages[v.version] = work_ / (std::string(v.version) + ".vrp");
    ASSERT_EQ(0, vrp("build " + tree_ + " " + meta_ + " -o " + packages[v.version]).status);
  }
  TempDir root;
  // The steps share one root, and each starts from the version the last successful step left
  // installed. Their order is therefore part of the test.
  struct Step {
    std::string version, options;
    int status;
    std::string said;  // within standard output or error
  };
  // The two refusals leave 2.0 in place. The floor itself is allowed: 2.0 has the floor 1.5, so
  // 1.0 is refused even with the flag while 1.5 goes in.
  const std::vector<Step> steps = {
      {"2.0", "", 0, "Installed demo-2.0\n"},
      {"1.5", "", 1, "older than the installed demo-2.0 (--allow-downgrade installs it)"},
      {"1.0", " --allow-downgrade", 1, "older than 1.5, below which the installed demo-2.0 allows no downgrade"},
      {"1.5", " --allow-downgrade", 0, "Downgraded demo from 2.0 to 1.5\n"},
      // 1.5 sets no floor of its own: the one of 2.0 went with it.
      {"1.0", " --allow-downgrade", 0, "Downgraded demo from 1.5 to 1.0\n"},
      {"3.0", "", 0, "Upgraded demo from 1.0 to 3.0\n"},
      {"3.0", "", 0, "Reinstalled demo-3.0\n"},
  };
  for (const Step& step : steps) {
    Result r = vrp("install " + packages[step.version] + " --root " + root.path() + step.options);
    EXPECT_EQ(step.status, r.status) << step.version << step.options << "\n" << r.err;
    // Both streams are searched, because successes and refusals are told on different ones.
    EXPECT_NE(std::string::npos, (r.out + r.err).find(step.said)) << step.version << step.options << "\n"
                                                                  << r.out << r.err;
  }
}

// Configuration files through a package's life: replaced while unchanged
// on the system; kept when changed, with the new version beside; kept
// without a word when only the system changed it; left out once removed
// by the user; kept by remove, and gone with --purge.
TEST_F(VrpToolTest, ConffilesKeepWhatTheUserChanged) {
  TempDir root;
  const std::string conf = root / "etc/tool.conf", beside = conf + ".vrp-new";
  // One stage in the life of the file, on a root shared by all steps. `before` runs first, then
  // the command, then both files are checked, so each step relies on the state the last one left.
  struct Step {
    std::string command;  // "install VERSION CONTENT" or a remove command
    std::function<void()> before;  // what the user does first
    std::string said;              // within standard output
    const char* content;           // of /etc/tool.conf afterwards; null: missing
    const char* besideContent;     // of /etc/tool.conf.vrp-new; null: missing
  };
  // `text` is captured by value because the returned function outlives the call to edit. `conf`
  // can be a reference, as it lives until the test ends.
  auto edit = [&](const char* text) { return [&conf, text] { vrptest::writeFile(conf, text); }; };
  auto nothing = [] {};
  // The number after the version is the content of the packaged file. Following it against the
  // last two columns shows which side won: in 1.2 the user has 60 and the package 30, so 60 stays
  // and 30 goes beside it.
  const std::vector<Step> steps = {
      {"install 1.0 15", nothing, "Installed demo-1.0\n", "15\n", nullptr},
      {"install 1.1 20", nothing, "Upgraded demo from 1.0 to 1.1\n", "20\n", nullptr},
      {"install 1.2 30", edit("60\n"),
       "Kept /etc/tool.conf (changed here); the new version is /etc/tool.conf.vrp-new\n", "60\n", "30\n"},
      {"install 1.3 30", nothing, "Kept /etc/tool.conf (changed here; the package's version is unchanged)\n",
       "60\n", "30\n"},
      // The same change here and in the package: nothing to keep.
      {"install 1.4 45", edit("45\n"), "Upgraded demo from 1.3 to 1.4\n", "45\n", "30\n"},
      {"install 1.5 50", [&conf] { unlink(conf.c_str()); }, "Left out /etc/tool.conf (removed here)\n", nullptr,
       "30\n"},
      {"remove demo", edit("61\n"), "Kept /etc/tool.conf (changed here; --purge removes it)\n", "61\n", "30\n"},
      // A file that no package owns, and that differs, is kept too.
      {"install 1.5 50", nothing, "Kept /etc/tool.conf (changed here); the new version is", "61\n", "50\n"},
      {"remove --purge demo", nothing, "Removed demo-1.5\n", nullptr, nullptr},
      {"install 1.5 50", nothing, "Installed demo-1.5\n", "50\n", nullptr},
      {"remove demo", nothing, "Removed demo-1.5\n", nullptr, nullptr},
  };
  for (const Step& step : steps) {
    step.before();
    std::string args = step.command;
    if (step.command.compare(0, 8, "install ") == 0) {
      // "install " is 8 characters long. In "install 1.2 30" the next space is at 11, so the
      // version is the 3 characters from 8, "1.2", and the content is what follows the last space,
      // "30".
      const std::string version = step.command.substr(8, step.command.find(' ', 8) - 8);
      // The tree is rewritten and the package built again for each install step, so pkg_ holds the
      // version of the current step.
      vrptest::writeFile(tree_ + "/etc/tool.conf", step.command.substr(step.command.rfind(' ') + 1) + "\n");
      vrptest::writeFile(meta_, "name: demo\nversion: " + version + "\nconffiles: /etc/tool.conf\n");
      ASSERT_EQ(0, vrp("build " + tree_ + " " + meta_ + " -o " + pkg_).status);
      args = "install " + pkg_ + " --allow-downgrade";
    }
    Result r = vrp(args + " --root " + root.path());
    EXPECT_EQ(0, r.status) << step.command << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.out.find(step.said)) << step.command << "\n" << r.out;
    struct stat st;
    // Checks the file itself and the new version beside it in the same way.
    for (const auto& expected : {std::make_pair(conf, step.content), std::make_pair(beside, step.besideContent)}) {
      // A null pointer means the file must not exist, which differs from an empty file; lstat
      // tells the two apart.
      if (expected.second == nullptr)
        EXPECT_NE(0, lstat(expected.first.c_str(), &st)) << step.command << ": " << expected.first;
      else
        EXPECT_EQ(expected.second, vrptest::readFile(expected.first)) << step.command << ": " << expected.first;
    }
    // The rest of the package never waits on its configuration.
    EXPECT_EQ(step.command.compare(0, 7, "install") == 0, lstat((root / "bin/tool").c_str(), &st) == 0)
        << step.command;
  }
}

// What install says, step by step on one root: a new package and the
// dependencies it lacks, an upgrade with what it removed, a downgrade, a
// package that wants another's file, and forcing it.
TEST_F(VrpToolTest, InstallTellsWhatHappened) {
  // demo 1.0 is built while the tree still has etc/tool.conf. The two packages below are built
  // after it is deleted, so an upgrade to 2.0 has a file to remove.
  build();
  const std::string v2 = work_ / "demo2.vrp", other = work_ / "other.vrp";
  vrptest::writeFile(work_ / "meta2", "name: demo\nversion: 2.0\n");
  ASSERT_EQ(0, unlink((tree_ + "/etc/tool.conf").c_str()));
  ASSERT_EQ(0, vrp("build " + tree_ + " " + work_ / "meta2" + " -o " + v2).status);
  // `other` is packed from the same tree, so its paths clash with those of demo.
  vrptest::writeFile(work_ / "meta3", "name: other\nversion: 1\n");
  ASSERT_EQ(0, vrp("build " + tree_ + " " + work_ / "meta3" + " -o " + other).status);
  TempDir root;
  // An empty `out` or `err` is found in any text, so it sets no expectation for that stream.
  struct Step {
    std::string args;
    int status;
    std::string out, err;  // expected within standard output and error
  };
  // Each refused step leaves the root as it was for the next one. The 2.0 and other packages name
  // no dependencies, so they need no --force-depends.
  const std::vector<Step> steps = {
      {pkg_, 1, "",
       "vrp: " + pkg_ + ": not installed: depends on base, libc, not installed in " + root.path() +
           " (--force-depends installs it anyway)\n"},
      {pkg_ + " --force-depends", 0, "Installed demo-1.0\n",
       "vrp: warning: demo-1.0 depends on base, libc, not installed in " + root.path() + "\n"},
      {v2 + " -v --chroot", 0, "  removed etc/tool.conf\nUpgraded demo from 1.0 to 2.0\n", ""},
      {pkg_ + " --force-depends", 1, "",
       "vrp: " + pkg_ + ": not installed: older than the installed demo-2.0 (--allow-downgrade installs it)\n"},
      {pkg_ + " --force-depends --allow-downgrade", 0, "Downgraded demo from 2.0 to 1.0\n", ""},
      {other, 1, "",
       "vrp: " + other + ": not installed: \"bin/alias\" belongs to package demo-1.0 (--force-overwrite takes it over)\n"},
      {other + " --force-overwrite", 0, "Installed other-1\n", "\"bin/tool\" taken over from package demo\n"},
  };
  for (const Step& step : steps) {
    // --root stands before the package here and after it in other tests; both orders must work.
    Result r = vrp("install --root " + root.path() + " " + step.args);
    EXPECT_EQ(step.status, r.status) << step.args << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(step.out)) << step.args << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.err.find(step.err)) << step.args << "\n" << r.err;
  }
  // A file taken over changes owner in the database: its line leaves the list of demo and appears
  // in the list of other. If both kept it, two packages would claim the same path.
  EXPECT_EQ(std::string::npos, vrptest::readFile(root / "var/pdb/demo/files").find("bin/tool\n"));
  EXPECT_NE(std::string::npos, vrptest::readFile(root / "var/pdb/other/files").find("f bin/tool\n"));
}

// Standard input as "-", several files at once, the output file inside the
// tree, SOURCE_DATE_EPOCH and an output directory.
TEST_F(VrpToolTest, BuildAndReadLikeAUnixTool) {
  // "-" in place of the metadata file reads it from standard input.
  ASSERT_EQ(0, vrp("build " + tree_ + " - -o " + pkg_ + " < " + meta_).status);
  const std::string bytes = vrptest::readFile(pkg_);
  Result info = vrp("info - < " + pkg_);
  EXPECT_EQ(0, info.status) << info.err;
  EXPECT_EQ(0u, info.out.find("name: demo\n")) << info.out;
  EXPECT_EQ("OK demo-1.0\n", vrp("verify - < " + pkg_).out);

  vrptest::writeFile(work_ / "junk.vrp", "junk");
  Result several = vrp("info " + pkg_ + " " + work_ / "junk.vrp");
  EXPECT_EQ(1, several.status);
  // With more than one file, each gets a heading with its name, and a blank line separates them.
  // The bad file has its heading on standard output and its message on standard error.
  EXPECT_EQ(0u, several.out.find("==> " + pkg_ + " <==\nname: demo\n")) << several.out;
  EXPECT_NE(std::string::npos, several.out.find("\n\n==> " + work_ / "junk.vrp" + " <==\n")) << several.out;
  EXPECT_NE(std::string::npos, several.err.find("vrp: " + work_ / "junk.vrp" + ": ")) << several.err;
  Result verified = vrp("verify " + pkg_ + " " + work_ / "junk.vrp" + " " + pkg_);
  EXPECT_EQ(1, verified.status);
  // The bad file stands between two good ones: both good ones are still reported, and the status
  // stays 1 although the last one succeeds.
  EXPECT_EQ("OK demo-1.0\nOK demo-1.0\n", verified.out);

  // Into the tree itself, twice: the package never holds itself, so the
  // second build gives the same bytes.
  const std::string inside = tree_ + "/demo.vrp";
  ASSERT_EQ(0, vrp("build " + tree_ + " " + meta_ + " -o " + inside).status);
  ASSERT_EQ(0, vrp("build " + tree_ + " " + meta_ + " -o " + inside).status);
  // `bytes` came from a build to another place with the metadata on standard input, so neither the
  // output path nor the source of the metadata may reach the package.
  EXPECT_EQ(bytes, vrptest::readFile(inside));
  // Removed so that the builds below do not pack it as a file of the tree.
  ASSERT_EQ(0, unlink(inside.c_str()));

  const std::string out = work_ / "packages";
  ASSERT_EQ(0, mkdir(out.c_str(), 0755));
  ASSERT_EQ(0, vrp("build " + tree_ + " " + meta_ + " -o " + out + " --root-owner").status);
  // When -o names a directory, the file name is made from the package: demo and 1.0 give
  // demo_1.0.vrp.
  Result clamped = vrp("list " + out + "/demo_1.0.vrp");
  // --root-owner alone changes the owner and leaves the time as it was.
  EXPECT_NE(std::string::npos, clamped.out.find("-rwsr-xr-x 0/0 10 2001-02-03 00:00:00 bin/tool\n")) << clamped.out;
  // SOURCE_DATE_EPOCH clamps like --clamp-mtime; the option wins.
  setenv("SOURCE_DATE_EPOCH", "100", 1);
  // The child process inherits the variable, so no option is needed: 100 seconds after the epoch
  // is 00:01:40.
  ASSERT_EQ(0, vrp("build " + tree_ + " " + meta_ + " -o " + pkg_).status);
  EXPECT_NE(std::string::npos, vrp("list " + pkg_).out.find(" 1970-01-01 00:01:40 bin/tool\n"));
  ASSERT_EQ(0, vrp("build " + tree_ + " " + meta_ + " -o " + pkg_ + " --clamp-mtime 200").status);
  // 200 seconds is 00:03:20, so the option was used and not the 100 still in the environment.
  EXPECT_NE(std::string::npos, vrp("list " + pkg_).out.find(" 1970-01-01 00:03:20 bin/tool\n"));
  setenv("SOURCE_DATE_EPOCH", "soon", 1);
  Result bad = vrp("build " + tree_ + " " + meta_ + " -o " + pkg_);
  // Unset before the checks, so that later builds in this test process do not inherit the bad
  // value.
  unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(2, bad.status);
  // The message names the variable, not --clamp-mtime, as that is where the bad value came from.
  EXPECT_EQ("vrp: SOURCE_DATE_EPOCH needs a number of seconds, not \"soon\"\nTry 'vrp help build'.\n", bad.err);
}

// The database of a real root: installed, files, owner, remove.
TEST_F(VrpToolTest, QueriesAndRemoveOnARoot) {
  build();
  // lib shares just the directory etc with demo, which gives one path with two owners and a
  // directory that has to outlive the removal of demo.
  vrptest::writeFile(work_ / "lib.meta", "name: lib\nversion: 2\ndescription: Shared\n");
  const std::string libTree = work_ / "libtree";
  ASSERT_EQ(0, mkdir(libTree.c_str(), 0755));
  ASSERT_EQ(0, mkdir((libTree + "/etc").c_str(), 0755));
  vrptest::writeFile(libTree + "/etc/lib.conf", "l");
  ASSERT_EQ(0, vrp("build " + libTree + " " + work_ / "lib.meta" + " -o " + work_ / "lib.vrp").status);
  TempDir root;
  const std::string at = " --root " + root.path();
  ASSERT_EQ(0, vrp("install " + pkg_ + " --force-depends" + at).status);
  ASSERT_EQ(0, vrp("install " + work_ / "lib.vrp" + at).status);

  EXPECT_EQ("demo 1.0 A demo\nlib 2 Shared\n", vrp("installed" + at).out);
  // Directories end in a slash, and the paths have the leading slash that the database leaves out.
  EXPECT_EQ("/bin/\n/bin/alias\n/bin/tool\n/etc/\n/etc/tool.conf\n", vrp("files demo" + at).out);
  // Three spellings in one call: an absolute path, a relative one with a slash at its end, and one
  // without an owner. "etc/" is answered as /etc with both owners, and the unknown path makes the
  // status 1 without stopping the others.
  Result owner = vrp("owner /bin/tool etc/ /nothing" + at);
  EXPECT_EQ(1, owner.status);
  EXPECT_EQ("demo: /bin/tool\ndemo, lib: /etc\n", owner.out);
  EXPECT_EQ("vrp: /nothing: no installed package owns it\n", owner.err);
  EXPECT_EQ(1, vrp("files nothing" + at).status);

  Result removed = vrp("remove demo -v" + at);
  EXPECT_EQ(0, removed.status) << removed.err;
  // The reverse of the order that files prints, so bin is empty by the time it is removed. etc is
  // missing from the list because lib still has a file in it.
  EXPECT_EQ("  removed etc/tool.conf\n  removed bin/tool\n  removed bin/alias\n  removed bin\nRemoved demo-1.0\n",
            removed.out);
  struct stat st;
  EXPECT_NE(0, lstat((root / "bin").c_str(), &st));
  // The file of lib must survive the removal of demo.
  EXPECT_EQ(0, lstat((root / "etc/lib.conf").c_str(), &st));
  EXPECT_EQ("lib 2 Shared\n", vrp("installed" + at).out);
  Result again = vrp("remove demo" + at);
  EXPECT_EQ(1, again.status);
  EXPECT_EQ("vrp: demo: package demo is not installed\n", again.err);
}

// extract unpacks without a database, and a damaged package puts nothing
// in place.
TEST_F(VrpToolTest, ExtractUnpacksWithoutInstalling) {
  build();
  const std::string dir = work_ / "x";
  // The directory does not exist yet; extract creates it.
  Result r = vrp("extract " + pkg_ + " " + dir);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("x=1\n", vrptest::readFile(dir + "/etc/tool.conf"));
  struct stat st;
  ASSERT_EQ(0, lstat((dir + "/bin/tool").c_str(), &st));
  // The set-user-ID bit is kept when unpacking, just as when installing.
  EXPECT_EQ(0104755u, st.st_mode);
  // An install would have created var for the database; extract must not.
  EXPECT_NE(0, lstat((dir + "/var").c_str(), &st));
  std::string bytes = vrptest::readFile(pkg_);
  // 1100 bytes before the end lies within the last 2048 bytes, behind the file data. The damage is
  // therefore met after all files were read, and still none of them may appear.
  bytes[bytes.size() - 1100] ^= 1;
  vrptest::writeFile(work_ / "bad.vrp", bytes);
  const std::string empty = work_ / "y";
  EXPECT_EQ(1, vrp("extract " + work_ / "bad.vrp" + " " + empty).status);
  // The target directory may exist, but it must be empty.
  EXPECT_EQ((std::map<std::string, std::string>{}), vrptest::snapshot(empty));
}

}  // namespace
