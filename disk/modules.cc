// Driver module loading with init_module.
#include "disk/modules.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "disk/disk_calls.h"

const char* const diskModules[] = {
    "kernel/fs/ext2/ext2.ko",
    "kernel/fs/ext3/ext3.ko",
    "kernel/drivers/ide/ide-core.ko",
    "kernel/drivers/ide/ide-generic.ko",
    "kernel/drivers/ide/ide-disk.ko",
    "kernel/drivers/ide/pci/cmd64x.ko",
    "kernel/drivers/ide/pci/rz1000.ko",
    "kernel/drivers/ide/pci/via82cxxx.ko",
    "kernel/drivers/ide/pci/cs5530.ko",
    "kernel/drivers/ide/pci/piix.ko",
    "kernel/drivers/ide/pci/sc1200.ko",
    "kernel/drivers/ide/pci/ide-pci-generic.ko",
    "kernel/drivers/cdrom/cdrom.ko",
    "kernel/drivers/ide/ide-cd_mod.ko",
    "kernel/drivers/scsi/scsi_mod.ko",
    "kernel/drivers/scsi/scsi_wait_scan.ko",
    "kernel/drivers/scsi/sd_mod.ko",
    "kernel/drivers/ata/libata.ko",
    "kernel/drivers/ata/ahci.ko",
    "kernel/drivers/ata/ata_piix.ko",
    "kernel/drivers/ata/pata_mpiix.ko",
    "kernel/drivers/ata/pata_sis.ko",
    "kernel/drivers/ata/pdc_adma.ko",
    "kernel/drivers/ata/sata_mv.ko",
    "kernel/drivers/ata/sata_nv.ko",
    "kernel/drivers/ata/sata_promise.ko",
    "kernel/drivers/ata/sata_qstor.ko",
    "kernel/drivers/ata/sata_sil24.ko",
    "kernel/drivers/ata/sata_sil.ko",
    "kernel/drivers/ata/sata_sis.ko",
    "kernel/drivers/ata/sata_svw.ko",
    "kernel/drivers/ata/sata_sx4.ko",
    "kernel/drivers/ata/sata_uli.ko",
    "kernel/drivers/ata/sata_via.ko",
    "kernel/drivers/ata/sata_vsc.ko",
    "kernel/drivers/ata/pata_marvell.ko",
    "kernel/drivers/ata/pata_jmicron.ko",
    nullptr,
};

const char* const usbModules[] = {
    "kernel/drivers/usb/core/usbcore.ko",
    "kernel/drivers/usb/host/uhci-hcd.ko",
    "kernel/drivers/usb/host/ohci-hcd.ko",
    "kernel/drivers/usb/host/ehci-hcd.ko",
    "kernel/drivers/hid/usbhid/usbhid.ko",
    "kernel/drivers/usb/storage/usb-storage.ko",
    nullptr,
};

namespace {

// Room for "/lib/modules/", a release and the longest name with space to
// spare; a path that does not fit counts as a missing file.
constexpr int kModulePathSize = 256;

void loadModule(const char* name) {
  utsname system;
  memset(&system, 0, sizeof system);
  uname(&system);
  char path[kModulePathSize];
  int length = snprintf(path, sizeof path, "%s%s/%s", diskCalls.moduleRoot, system.release, name);
  int fd = length < int(sizeof path) ? open(path, O_RDONLY) : -1;
  if (fd < 0) {
    printf("ERROR: could not load module %s: file not found\n", name);
    return;
  }
  struct stat status;
  void* image = MAP_FAILED;
  // An empty file cannot be mapped (mmap of length 0 fails).
  if (fstat(fd, &status) == 0) {
    image = mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_SHARED, fd, 0);
  }
  if (image == MAP_FAILED) {
    printf("ERROR: could not load module %s\n", name);
    close(fd);
    return;
  }
  // Refusals (already loaded, no such hardware, a prerequisite missing) are
  // silent: whether the drives appeared shows in the drive search.
  diskCalls.initModule(image, static_cast<unsigned long>(status.st_size), "");
  munmap(image, size_t(status.st_size));
  close(fd);
}

}  // namespace

void loadModules(const char* const* names) {
  for (; *names != nullptr; ++names) loadModule(*names);
}
