"""What the media builders share: the packages they are given, checked as
the installer checks them, and the boot files a medium carries (Debian's
32-bit kernel, an installation image and the loader's configuration).
image/cd/build-cd, image/hdd/build-seeded-drive and image/netboot/build-netboot
import this module.
"""

import importlib.machinery
import os
import shutil
import subprocess
import sys
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
BUILD_INITRAMFS = REPO / "image" / "build-initramfs"
DEFAULT_VRP = REPO / "build" / "host" / "tools" / "vrp" / "vrp"
DEFAULT_INSTALLER = REPO / "build" / "i386" / "installer"
# Debian's boot loaders (packages isolinux, syslinux and syslinux-common).
ISOLINUX_BIN = Path("/usr/lib/ISOLINUX/isolinux.bin")
SYSLINUX_MODULES = Path(os.environ.get("DELVARIN_SYSLINUX_MODULES",
                                       "/usr/lib/syslinux/modules/bios"))
LDLINUX_C32 = SYSLINUX_MODULES / "ldlinux.c32"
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


_image_builder = None


def image_builder():
    """image/build-initramfs as a module: the kernel whose modules it puts
    into the image, and the arguments the image wants."""
    global _image_builder
    if _image_builder is None:
        loader = importlib.machinery.SourceFileLoader("build_initramfs", str(BUILD_INITRAMFS))
        module = types.ModuleType(loader.name)
        module.__file__ = str(BUILD_INITRAMFS)
        loader.exec_module(module)
        _image_builder = module
    return _image_builder


def kernel():
    """Debian's 32-bit kernel, from the tree that image/fetch unpacks: the
    one the installation image's modules are taken for."""
    try:
        return image_builder().kernel_path()
    except SystemExit as error:
        raise MediaError(str(error))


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
    return image_builder().KERNEL_ARGS


def serial_port(kernel_args):
    """(port number, speed) of the last console=ttySN[,SPEED...] among the
    kernel arguments, the console the installer will use; None without, or
    when it is no port the loader knows (ttyS0 to ttyS3, COM1 to COM4: to
    the loader a larger number is an I/O address)."""
    found = None
    for word in kernel_args.split():
        if word.startswith("console=ttyS"):
            port, _, options = word[len("console=ttyS"):].partition(",")
            # SPEED then parity, bits and flow control: 115200n8.
            digits = len(options) - len(options.lstrip("0123456789"))
            speed = options[:digits] or "9600"
            if port.isdigit():
                found = (int(port), int(speed)) if int(port) <= 3 else None
    return found


LOADER_COMMENT = ["The installation: the kernel and the installation image, straight away.",
                  "Holding Shift or Alt at the loader's banner gives its boot: prompt."]


def loader_config(directory, kernel_args, comment=LOADER_COMMENT, timeout=None, base=""):
    """The configuration of Debian's isolinux, syslinux or pxelinux: the one
    entry boots at once, with no prompt and no menu. The kernel and the
    image are in /directory, or with directory None at base: beside the
    loader when it is empty (on a TFTP server), under it when it is a URL
    ending in "/" (pxelinux fetching them by HTTP). With a serial console among the kernel arguments the
    loader talks on that port too, so that a machine without a screen shows
    it from power-on. comment: the configuration's opening lines;
    timeout: a TIMEOUT line too (0, the loader's default: a prompt, shown
    when Shift or Alt is held, waits for ever)."""
    lines = [f"# {line}" for line in comment]
    serial = serial_port(kernel_args)
    if serial:
        lines.append(f"SERIAL {serial[0]} {serial[1]}")
    lines += ["DEFAULT install", "PROMPT 0"]
    if timeout is not None:
        lines.append(f"TIMEOUT {timeout}")
    place = f"/{directory}/" if directory else base
    lines += [
        "LABEL install",
        f"  KERNEL {place}{KERNEL_NAME}",
        f"  INITRD {place}{IMAGE_NAME}",
        f"  APPEND {kernel_args}".rstrip(),
    ]
    return "\n".join(lines) + "\n"


def check_kernel_args(extra):
    """The user's extra kernel arguments stay one line of the loader's
    configuration: a line end would add lines of its own."""
    if any(ord(c) < 32 or ord(c) == 127 for c in extra):
        raise MediaError("the kernel arguments must be one line of printable text")
    return extra


def kernel_command_line(extra, quiet=True):
    """The medium's kernel command line: quiet (unless not wanted), what the
    image asks for, then the user's extra arguments."""
    check_kernel_args(extra)
    return " ".join(part for part in ("quiet" if quiet else "", image_kernel_args(),
                                      extra.strip()) if part)


def main_guard(program, function, *args):
    """Runs the builder's main, turning a refusal into its message and exit
    status 1."""
    try:
        return function(*args)
    except MediaError as error:
        print(f"{program}: {error}", file=sys.stderr)
        return 1
