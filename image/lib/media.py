"""What the media builders share: the packages they are given, checked as
the installer checks them, and the boot files a medium carries (Debian's
32-bit kernel, an installation image and the loader's configuration).
image/cd/build-cd and image/hdd/build-seeded-drive import this module.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
BUILD_INITRAMFS = REPO / "image" / "build-initramfs"
DEFAULT_VRP = REPO / "build" / "host" / "tools" / "vrp" / "vrp"
DEFAULT_INSTALLER = REPO / "build" / "i386" / "installer"
CACHE = Path(os.environ.get("DELVARIN_CACHE", "/var/cache/delvarin-installer"))
DEBIAN_ROOT = CACHE / "i386-root"
# Debian's boot loaders (packages isolinux, syslinux and syslinux-common).
ISOLINUX_BIN = Path("/usr/lib/ISOLINUX/isolinux.bin")
LDLINUX_C32 = Path("/usr/lib/syslinux/modules/bios/ldlinux.c32")
SYSLINUX = shutil.which("syslinux") or "/usr/bin/syslinux"
# Where the loader finds the kernel and the image on a medium: names of at
# most eight and three characters, which ISO 9660 and FAT hold as they are.
KERNEL_NAME = "vmlinuz"
IMAGE_NAME = "initrd.img"


class MediaError(Exception):
    """A refusal, with the message for the user."""


def package_files(arguments):
    """The .vrp files named, and those of the directories named, as pairs
    (name on the medium, the file to read). A symbolic link stands for the
    file it leads to, under the link's own name: the medium carries the
    package's bytes, never the link."""
    files = []
    for argument in arguments:
        path = Path(argument)
        if path.is_dir():
            found = sorted(path.glob("*.vrp"))
            if not found:
                raise MediaError(f"no .vrp files in {path}")
        elif path.name.endswith(".vrp"):
            found = [path]
        elif path.exists():
            raise MediaError(f"not a package file (.vrp) or a directory of them: {path}")
        else:
            raise MediaError(f"no such file or directory: {path}")
        for package in found:
            real = Path(os.path.realpath(package))
            if not real.is_file():
                raise MediaError(f"{package}: no such file" if not real.exists()
                                 else f"{package}: not a file")
            files.append((package.name, real))
    names = [name for name, _ in files]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise MediaError(f"two packages of the same file name: {', '.join(twice)}")
    return files


def vrp_tool(given=None):
    if given:
        return Path(given)
    if os.environ.get("VRP"):
        return Path(os.environ["VRP"])
    if DEFAULT_VRP.exists():
        return DEFAULT_VRP
    found = shutil.which("vrp")
    if not found:
        raise MediaError(f"no vrp tool: build it (./run build makes {DEFAULT_VRP}) "
                         "or give --vrp")
    return Path(found)


def verify(vrp, packages, keys=()):
    """Every package whole, as the installer reads it (`vrp verify`), and
    signed by one of the keys when any are given: the first that fails is
    refused with its file's name and vrp's reason."""
    key_options = [option for key in keys for option in ("--key", str(key))]
    for shown, real in packages:
        result = subprocess.run([str(vrp), "verify", str(real), *key_options],
                                capture_output=True, text=True)
        if result.returncode != 0:
            reason = (result.stderr or result.stdout).strip().replace(str(real), shown)
            raise MediaError(f"{shown}: refused by vrp verify: {reason}")


def trusted_key_files(keys):
    for key in keys:
        if not Path(key).is_file():
            raise MediaError(f"no such key file: {key}")
    return [Path(key) for key in keys]


def kernel():
    """Debian's 32-bit kernel, from the tree that image/fetch unpacks."""
    kernels = sorted((DEBIAN_ROOT / "boot").glob("vmlinuz-*"))
    if len(kernels) != 1:
        raise MediaError(f"expected one kernel in {DEBIAN_ROOT}/boot, found "
                         f"{len(kernels)}: image/fetch (./run deps) fetches it")
    return kernels[0]


def installation_image(installer=None, type_text=None, args=(), keys=()):
    """The installation image for the medium (image/build-initramfs, which
    caches it); returns its path."""
    installer = Path(installer or DEFAULT_INSTALLER)
    if not installer.is_file():
        raise MediaError(f"no installer at {installer}: ./run build makes it "
                         "(or give --installer)")
    command = [str(BUILD_INITRAMFS), "--installer", str(installer)]
    if type_text is not None:
        command += ["--type", type_text]
    command += [f"--arg={a}" for a in args]
    command += [f"--trust-key={key}" for key in keys]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise MediaError(f"the installation image could not be made:\n{result.stderr.strip()}")
    return Path(result.stdout.strip().splitlines()[-1])


def image_kernel_args():
    """What the installation image wants on the kernel command line."""
    result = subprocess.run([str(BUILD_INITRAMFS), "--print-kernel-args"],
                            capture_output=True, text=True, check=True)
    return result.stdout.strip()


def serial_port(kernel_args):
    """(port number, speed) of the last console=ttySN[,SPEED] among the
    kernel arguments, the console the installer will use; None without."""
    found = None
    for word in kernel_args.split():
        if word.startswith("console=ttyS"):
            port, _, options = word[len("console=ttyS"):].partition(",")
            speed = "".join(c for c in options if c.isdigit()) or "9600"
            if port.isdigit():
                found = (int(port), int(speed))
    return found


def loader_config(directory, kernel_args):
    """The configuration of Debian's isolinux or syslinux: the one entry
    boots at once, with no prompt and no menu. With a serial console among
    the kernel arguments the loader talks on that port too, so that a
    machine without a screen shows it from power-on."""
    lines = ["# The installation: the kernel and the installation image, straight away.",
             "# Holding Shift or Alt at the loader's banner gives its boot: prompt."]
    serial = serial_port(kernel_args)
    if serial:
        lines.append(f"SERIAL {serial[0]} {serial[1]}")
    lines += [
        "DEFAULT install",
        "PROMPT 0",
        "LABEL install",
        f"  KERNEL /{directory}/{KERNEL_NAME}",
        f"  INITRD /{directory}/{IMAGE_NAME}",
        f"  APPEND {kernel_args}",
    ]
    return "\n".join(lines) + "\n"


def check_kernel_args(extra):
    """The user's extra kernel arguments stay one line of the loader's
    configuration: a line end would add lines of its own."""
    if any(ord(c) < 32 or ord(c) == 127 for c in extra):
        raise MediaError("the kernel arguments must be one line of printable text")
    return extra


def kernel_command_line(extra):
    """The medium's kernel command line: quiet, what the image asks for,
    then the user's extra arguments."""
    check_kernel_args(extra)
    return " ".join(part for part in ("quiet", image_kernel_args(), extra.strip()) if part)


def main_guard(program, function, *args):
    """Runs the builder's main, turning a refusal into its message and exit
    status 1."""
    try:
        return function(*args)
    except MediaError as error:
        print(f"{program}: {error}", file=sys.stderr)
        return 1
