#!/usr/bin/python3
"""What a kernel module or a program needs from Debian's i386 tree, for
the two builders that take files from it: the installation image
(image/build-initramfs imports this module) and the sample packages
(samples/build runs it).

    closure.py modules ROOT RELEASE NAME...   the modules, with all they
        need, in load order: one path below ROOT/lib/modules/RELEASE a line
    closure.py libraries ROOT FILE...         the shared libraries the ELF
        files need: one path below ROOT a line

The module dependencies are kmod's answer (`modprobe --show-depends`) from
the modules.dep that image/fetch makes with `depmod -b`; the libraries are
found by following NEEDED entries the way the dynamic loader does.
"""

import re
import shutil
import subprocess
import sys
from pathlib import Path

# Where the dynamic loader of Debian's i386 libc looks without an
# ld.so.cache, in its own order.
LIBRARY_DIRS = ["lib/i386-linux-gnu", "usr/lib/i386-linux-gnu", "lib", "usr/lib"]


# kmod's modprobe lives in /usr/sbin, which a user's PATH may lack.
MODPROBE = shutil.which("modprobe") or "/usr/sbin/modprobe"


class ClosureError(Exception):
    pass


# ---------------------------------------------------------------- modules


def module_name(path):
    """The kernel's name of a module file: base name without .ko*, - as _."""
    base = Path(path).name
    return base[:base.index(".ko")].replace("-", "_")


def module_dir(root, release):
    base = Path(root) / "lib" / "modules" / release
    if not (base / "modules.dep").is_file():
        raise ClosureError(f"no modules.dep in {base} (image/fetch makes it with depmod)")
    return base


def load_order(root, release, names, warn=False):
    """The module files for the names (module names or aliases) with every
    module they need, each after the modules it needs, as paths below the
    module directory. Names the kernel has no module for (unknown, or
    built in) add nothing.

    A module's own soft dependencies are left out: between drivers they
    only order probing (uhci-hcd after ehci-pci). Those of its
    prerequisites stay, which brings the checksum algorithm that jbd2
    asks the crypto layer for at run time. Of an algorithm modprobe names
    every implementation; only the generic one is taken, since a
    CPU-specific one (crc32c-intel) is refused by a CPU without its
    instructions. With warn, modprobe's warnings (a name it does not
    know) go to standard error."""
    if not names:
        return []
    base = module_dir(root, release)
    result = subprocess.run(
        [MODPROBE, "--show-depends", "--ignore-install", "--all", *([] if warn else ["--quiet"]),
         "--dirname", str(root), "--set-version", release, "--", *names],
        capture_output=True, text=True)
    if warn:
        sys.stderr.write(result.stderr)
    order = []
    prefix = str(base) + "/"
    for line in result.stdout.splitlines():
        fields = line.split()
        if len(fields) < 2 or fields[0] != "insmod":
            continue  # "builtin NAME": nothing to load
        if not fields[1].startswith(prefix):
            raise ClosureError(f"modprobe named a module outside {base}: {fields[1]}")
        path = fields[1][len(prefix):]
        if path.startswith("kernel/arch/") and "/crypto/" in path:
            continue
        if path not in order:
            order.append(path)
    if not order and result.returncode != 0 and result.stderr.strip():
        # Every name unknown is an answer; modprobe itself failing is not.
        if not re.search(r"not found", result.stderr):
            raise ClosureError(f"modprobe: {result.stderr.strip()}")
    return order


def module_path(root, release, name):
    """The module file of a module name, below the module directory, or
    None when the kernel has no module of that name."""
    order = load_order(root, release, [name])
    return order[-1] if order and module_name(order[-1]) == name.replace("-", "_") else None


# ---------------------------------------------------------------- libraries


def needed_libraries(path):
    """The NEEDED entries of an ELF file's dynamic section (none if static)."""
    result = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True)
    if result.returncode != 0:
        raise ClosureError(f"readelf cannot read {path}: {result.stderr.strip()}")
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", result.stdout)


def find_library(root, name):
    for directory in LIBRARY_DIRS:
        if (Path(root) / directory / name).exists():
            return f"{directory}/{name}"
    raise ClosureError(f"library {name} is not in the Debian tree {root}")


def library_closure(root, files):
    """Every shared library that the ELF files need, directly or through
    another library, as paths below root in the order first needed."""
    found = []
    pending = [Path(f) for f in files]
    while pending:
        for name in needed_libraries(pending.pop(0)):
            library = find_library(root, name)
            if library not in found:
                found.append(library)
                pending.append(Path(root) / library)
    return found


# ---------------------------------------------------------------- command line


def main(argv):
    try:
        if len(argv) >= 3 and argv[0] == "modules":
            lines = load_order(argv[1], argv[2], argv[3:], warn=True)
        elif len(argv) >= 2 and argv[0] == "libraries":
            lines = library_closure(argv[1], argv[2:])
        else:
            print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
            return 2
    except ClosureError as error:
        print(f"closure.py: {error}", file=sys.stderr)
        return 1
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
