// The installer's entry point: it runs as the first program of an installation boot.
#include "core/startup.h"

int main(int argc, char** argv) { return installerMain(argc, argv); }
