// Driver module loading: the kernel of the installation boot starts without
// drivers for disks, file systems and USB; two fixed lists of modules are put
// straight into it with init_module, without a module loader.
#pragma once

// Paths relative to "/lib/modules/<release>/", in load order: a module's
// prerequisites stand before it (dependencies are not resolved). Each list
// ends with a null.
extern const char* const diskModules[];  // 37 disk and file-system modules
extern const char* const usbModules[];   // 6 USB modules

// Loads each module of the null-terminated list in order. A missing file
// prints "ERROR: could not load module <name>: file not found", one that
// cannot be sized or mapped (an empty file) "ERROR: could not load module
// <name>"; neither stops the list. Whether the kernel accepts a module is not
// looked at: already loaded or absent hardware is no error.
void loadModules(const char* const* names);
