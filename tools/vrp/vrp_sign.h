// The signing commands of the vrp tool: keygen, sign, verify (with or
// without trusted keys) and the signer line of info. Each takes the whole
// command line (argv[1] is the command) and returns the exit status:
// 0 success, 1 a bad package or a failed step, 2 a usage error.
#pragma once

#include <string>
#include <vector>

#include "libinstall/signature.h"

int cmdKeygen(int argc, char** argv);
int cmdSign(int argc, char** argv);
int cmdVerify(int argc, char** argv);
// Reads the public key files named by --key and starts the signature
// library (before a root is changed). kExitOk, or the status of the
// failure it reported ("vrp: FILE: reason").
int readPublicKeys(const std::vector<std::string>& paths, std::vector<vrp::PublicKey>* keys);
// "NAME (key ID)".
std::string describeKey(const vrp::PublicKey& key);
// The checksum member of the package file at `path`, read from its last
// bytes and not checked; false when the file has no readable trailer.
bool readSigner(const std::string& path, vrp::PackageSum* sum);
// "signer: NAME (key ID)" or "signer: none".
std::string signerLine(const vrp::PackageSum& sum);
