// The vrp commands on a root's package database (installed, files, owner,
// remove) and extract, which unpacks a package without a database. Each
// takes the whole command line (argv[1] is the command) and returns the
// exit status (tools/vrp/cli.h).
#pragma once

int cmdInstalled(int argc, char** argv);
int cmdFiles(int argc, char** argv);
int cmdOwner(int argc, char** argv);
int cmdRemove(int argc, char** argv);
int cmdExtract(int argc, char** argv);
