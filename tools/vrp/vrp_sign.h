// The signing commands of the vrp tool: keygen, sign, verify (with or
// without trusted keys) and the signer line of info. Each takes the whole
// command line (argv[1] is the command) and returns the exit status:
// 0 success, 1 a bad package or a failed step, 2 a usage error.
#pragma once

#include <string>

int cmdKeygen(int argc, char** argv);
int cmdSign(int argc, char** argv);
int cmdVerify(int argc, char** argv);
// "signer: NAME (key ID)" or "signer: none" for the package file at
// `path`, read from its last bytes and not checked; empty when the file
// has no readable trailer.
std::string signerLine(const std::string& path);
