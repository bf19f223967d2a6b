"""The installation image on Debian's kernel: its modules load at the paths
of the installer's lists, the extra ones come up from /init, and the disk
tools run with their libraries on real drives (AHCI disk, IDE CD, floppy).

A shell script stands in for the installer as /sbin/init, so that these
checks do not wait for the installation flows."""

import re
import subprocess

import vmharness
from vmharness import Drive, image

CHECK_SCRIPT = r"""#!/bb/busybox sh
# Stands in for the installer: loads the modules in the installer's order,
# then runs the image's tools on the drives.
PATH=/bb
mount -t proc proc /proc
echo "environment: $(tr '\0' ' ' </proc/1/environ)"
release=$(uname -r)
# Each line: the path in the installer's lists, the kernel's name for the
# module there. /init may have loaded it already as another's prerequisite;
# either way it must be in the kernel afterwards.
while read -r path name; do
  insmod "/lib/modules/$release/$path" 2>/tmp/insmod
  if [ -d "/sys/module/$name" ]; then echo "loaded: $path"
  else echo "FAILED: module $path: $(cat /tmp/insmod)"; fi
done </module-order
check() {
  if "$@" >/tmp/out 2>&1; then echo "ok: $*"; else echo "FAILED: $*"; fi
  cat /tmp/out
}
i=0
while ! grep -q ' sda$' /proc/partitions && [ $i -lt 30 ]; do sleep 1; i=$((i+1)); done
# The drive search's call: every drive's geometry.
check /sbin/sfdisk -g
echo ',,83,*' | check /sbin/sfdisk.util-linux -q /dev/sda
check /sbin/mke2fs -q -j /dev/sda1
check mount -t ext3 /dev/sda1 /mnt
check umount /mnt
check /sbin/mke2fs -q /dev/sda1
check mount -t ext2 /dev/sda1 /mnt
check umount /mnt
check mount -t iso9660 -o ro /dev/hda /floppy
check cat /floppy/hello.txt
check umount /floppy
check mount -t vfat /dev/fd0 /floppy
check cat /floppy/label.txt
echo CHECKS-DONE
reboot -f
"""


def make_media(tmp_path):
    disk = tmp_path / "disk.img"
    with open(disk, "wb") as f:
        f.truncate(64 << 20)
    (tmp_path / "cd").mkdir()
    (tmp_path / "cd" / "hello.txt").write_text("cd medium\n")
    cd = tmp_path / "cd.iso"
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-o", str(cd),
                    str(tmp_path / "cd")], check=True)
    floppy = tmp_path / "floppy.img"
    subprocess.run(["mkfs.vfat", "-C", str(floppy), "1440"], check=True,
                   capture_output=True)
    label = tmp_path / "label.txt"
    label.write_text("floppy medium\n")
    subprocess.run(["mcopy", "-i", str(floppy), str(label), "::label.txt"], check=True)
    return disk, cd, floppy


def test_image_modules_and_tools(boot, tmp_path):
    builder = vmharness.builder()
    names = builder.installer_module_lists(vmharness.INSTALLER)
    assert names, f"no module lists in {vmharness.INSTALLER}"
    tree = builder.ModuleTree(vmharness.DEBIAN_ROOT, vmharness.kernel_release())
    placed, _ = builder.plan_modules(tree, names)
    carried = [n for n in names if n in placed]
    assert carried, "the image carries none of the installer's modules"
    lists = tmp_path / "module-lists"
    lists.write_bytes(b"".join(n.encode() + b"\0" for n in names))
    order = tmp_path / "module-order"
    order.write_text("".join(f"{n} {builder.module_name(placed[n])}\n" for n in carried))
    script = tmp_path / "check"
    script.write_text(CHECK_SCRIPT)
    script.chmod(0o755)
    disk, cd, floppy = make_media(tmp_path)

    vm = boot(image(installer=script, module_lists=lists,
                    sfdisk_layer=vmharness.INSTALLER.parent / "sfdisk-layer",
                    files={"/module-order": order}),
              drives=[Drive(disk, bus="ahci", slot=0),
                      Drive(cd, bus="ide", slot=2, cdrom=True),
                      Drive(floppy, bus="floppy")])
    vm.expect("CHECKS-DONE", timeout=300)
    out = vm.output
    assert "FAILED" not in out
    assert re.findall(r"^loaded: (\S+)$", out, re.M) == carried
    # /init hands over the kernel's environment for init, nothing of its own.
    assert re.search(r"^environment: HOME=/ TERM=linux $", out, re.M)
    # What the drive search reads: "/dev/sda: C cylinders, H heads, S sectors/track".
    assert re.search(r"^/dev/sda: \d+ cylinders, \d+ heads, \d+ sectors/track$", out, re.M)
    assert "cd medium" in out and "floppy medium" in out
    vm.expect_reboot(60)


def test_an_installer_without_a_layer_beside_it_is_refused(tmp_path):
    """An installer of another build with no sfdisk layer beside it: the
    image would carry Debian's sfdisk, which does not speak the installer's
    cylinder units, so the builder names what is missing and makes nothing."""
    installer = tmp_path / "other-build" / "installer"
    installer.parent.mkdir()
    installer.write_bytes(vmharness.INSTALLER.read_bytes())
    cache = tmp_path / "cache"
    result = subprocess.run([str(vmharness.BUILDER), "--installer", str(installer),
                             "--type", "cdrom\n", "--cache-dir", str(cache)],
                            capture_output=True, text=True)
    assert result.returncode != 0
    assert f"no sfdisk layer at {installer.parent / 'sfdisk-layer'}" in result.stderr
    assert not cache.exists() or not list(cache.iterdir())
