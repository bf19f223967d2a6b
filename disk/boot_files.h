// What the target drive needs to start the installed system: the file-system
// table, the boot loader configuration, the ".nofsck" marker, and the boot
// code of the drive's first sector, which starts the active partition.
#pragma once

#include <cstddef>
#include <cstdint>

struct TargetDisk;

constexpr size_t kBootSectorSize = 512;
// The boot code block fills bytes 0 to 183 of sector 0; the rest up to the
// partition table at 446 is zeroed.
constexpr size_t kBootCodeSize = 184;
constexpr size_t kPartitionTableOffset = 446;
// Paths below the root are formed in buffers of this size.
constexpr size_t kBootPathSize = 80;

// The boot program, assembled from disk/boot_code.asm at build time: code in
// bytes 0 to 123, "Error loading operating system" at 124, "Missing operating
// system" at 155, each NUL-terminated, zeros at 180 to 183.
extern const uint8_t bootCode[kBootCodeSize];

// Writes "<root>/etc/fstab" (0644), creating "<root>/etc" (0755) if needed,
// and, when disk.over40MiB (ext3 root), the empty marker "<root>/.nofsck".
// Returns false only when the table cannot be opened (a path that does not fit
// in kBootPathSize counts as that); failed writes and a missing marker are not
// reported.
bool writeFstab(const TargetDisk& disk, const char* root);

// Writes "<root>/etc/lilo.conf" (0644), creating "<root>/etc" if needed: the
// loader in partition 1's boot sector, the kernel /boot/vmlinuz, root on
// partition 2 in the two-partition layout, else on 1. Returns false only when
// the file cannot be opened (or its path does not fit).
bool writeLiloConf(const TargetDisk& disk, const char* root);

// True when we run as an unprivileged Xen guest: "<procXen>" is a directory
// and "<procXen>/xsd_kva" does not exist. Such a guest may not touch sector 0.
// procXen is there for tests; the installer always asks "/proc/xen".
bool isXenGuest(const char* procXen = "/proc/xen");

// Reads sector 0 of the device into sector (kBootSectorSize bytes). On a Xen guest
// fills it with zeros and returns false without touching the drive. Failures
// are reported through perror as "could not open MBR" or "could not read MBR".
bool readBootSector(const char* devicePath, uint8_t* sector);

// Writes sector (kBootSectorSize bytes) to sector 0 of the device, which must
// exist (it is never created or truncated). On a Xen guest returns false
// silently. Failures are reported through perror as "could not open MBR" or
// "could not write MBR".
bool writeBootSector(const char* devicePath, const uint8_t* sector);

// Puts bootCode into bytes 0 to 183 of the sector image and zeros into 184 to
// 445; the partition table and the signature (446 to 511) stay as they are.
void putBootCode(uint8_t* sector);

// Reads sector 0 of disk.devicePath and, if that worked, puts the boot code in
// and writes it back. Failures show only as the messages of the read and the
// write; a sector whose read failed is never written.
void installBootCode(const TargetDisk& disk);
