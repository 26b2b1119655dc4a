/*
 * Packs a bootable root filesystem for the guest into one archive file. writeInitramfs drives it
 * all: it writes the fixed folders first, then the programs, the host libraries those programs
 * need, the USB serial modules that match the kernel and last the data files. All entries pass
 * through one CpioWriter, which streams them in call order and needs finish() as its last call. A
 * shared set of folder names keeps a folder from being written twice.
 */
#include "guest_image.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kovran::guest {

namespace {

namespace fs = std::filesystem;

// In the order insmod must load them.
constexpr std::array<const char*, 6> kUsbSerialModules = {
    "kernel/drivers/usb/common/usb-common.ko", "kernel/drivers/usb/core/usbcore.ko",
    "kernel/drivers/usb/host/xhci-hcd.ko",     "kernel/drivers/usb/host/xhci-pci.ko",
    "kernel/drivers/usb/serial/usbserial.ko",  "kernel/drivers/usb/serial/ftdi_sio.ko"};

std::string readWhole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

class CpioWriter {
 public:
  explicit CpioWriter(const fs::path& path) : out_(path, std::ios::binary) {
    if (!out_) throw std::runtime_error("cannot write " + path.string());
  }

  void directory(const std::string& name) { entry(name, S_IFDIR | 0755, ""); }
  void file(const std::string& name, const std::string& bytes, unsigned mode) {
    entry(name, S_IFREG | mode, bytes);
  }
  // A failed write leaves the stream in a failed state, so this one check after the flush also
  // catches errors from earlier entries.
  void finish() {
    entry("TRAILER!!!", 0, "");
    if (!out_.flush()) throw std::runtime_error("initramfs not written");
  }

 private:
  // The header is a 6-character magic and 13 fields of 8 hex digits, 110 bytes in all; the 111th
  // holds snprintf's terminator and is not written. The name's size counts its closing zero byte.
  void entry(const std::string& name, unsigned mode, const std::string& bytes) {
    char header[111];
    std::snprintf(header, sizeof header,
                  "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ++inode_,
                  mode, 0u, 0u, 1u, 0u, bytes.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
    out_.write(header, 110);
    out_.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
    // Header and name are padded together: "init" gives 110 + 5 = 115, so one zero byte follows
    // and the contents start at 116.
    pad(110 + name.size() + 1);
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    pad(bytes.size());
  }
  void pad(std::size_t written) {
    static const char zeros[4] = {};
    // The outer remainder turns 4 into 0, so a length that is already a multiple of four gets no
    // padding.
    out_.write(zeros, static_cast<std::streamsize>((4 - written % 4) % 4));
  }

  std::ofstream out_;
  unsigned inode_ = 0;
};

// The shared libraries ldd names for a program, the loader included.
std::set<fs::path> librariesOf(const fs::path& program) {
  std::string command = "ldd '" + program.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run ldd");
  std::set<fs::path> libraries;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      // A line such as "libc.so.6 => /lib/libc.so.6 (0x7f00)" yields just its path; lines without
      // an absolute path add nothing.
      if (word.front() == '/') libraries.insert(word);
    }
  }
  return libraries;
}

// Parents come before children, since the kernel cannot create a file in a folder it has not yet
// unpacked: /usr/lib/a.so gives usr, then usr/lib.
void addDirectoriesOf(CpioWriter& cpio, const fs::path& file, std::set<std::string>& made) {
  fs::path partial;
  for (const fs::path& part : file.parent_path().relative_path()) {
    partial /= part;
    if (made.insert(partial.string()).second) cpio.directory(partial.string());
  }
}

}  // namespace

fs::path kernelOf(const fs::path& packageRoot) {
  for (const fs::directory_entry& entry : fs::directory_iterator(packageRoot / "boot")) {
    if (entry.path().filename().string().rfind("vmlinuz-", 0) == 0) return entry.path();
  }
  throw std::runtime_error("no vmlinuz under " + (packageRoot / "boot").string());
}

void writeInitramfs(const ImageParts& parts, const fs::path& image) {
  CpioWriter cpio(image);
  std::set<std::string> made;
  for (const char* folder : {"bin", "proc", "sys", "dev", "tmp", "data", "lib", "lib/modules"}) {
    cpio.directory(folder);
    // Seeds the set, so that a library under /lib does not write that folder again.
    made.insert(folder);
  }
  cpio.file("init", readWhole(parts.init), 0755);
  cpio.file("bin/busybox", readWhole(parts.packageRoot / "bin/busybox"), 0755);
  cpio.file("bin/kovran", readWhole(parts.kovran), 0755);
  cpio.file("bin/kovran-guest-probe", readWhole(parts.probe), 0755);
  cpio.file("bin/strace", readWhole(parts.strace), 0755);
  std::set<fs::path> libraries = librariesOf(parts.kovran);
  libraries.merge(librariesOf(parts.strace));
  for (const fs::path& file : parts.hostFiles) {
    libraries.insert(file);
    libraries.merge(librariesOf(file));
  }
  for (const fs::path& library : libraries) {
    addDirectoriesOf(cpio, library, made);
    // The entry keeps the path the loader will look up, while the bytes come from the file behind
    // any symlinks.
    cpio.file(library.relative_path().string(), readWhole(fs::canonical(library)), 0755);
  }
  // Dropping the 8 characters of "vmlinuz-" leaves the release that names the modules folder:
  // vmlinuz-6.1.0 leads to lib/modules/6.1.0.
  fs::path modules = kernelOf(parts.packageRoot).filename().string().substr(8);
  modules = parts.packageRoot / "lib/modules" / modules;
  for (const char* module : kUsbSerialModules) {
    cpio.file("lib/modules/" + fs::path(module).filename().string(),
              readWhole(modules / module), 0644);
  }
  for (const auto& [name, bytes] : parts.dataFiles) cpio.file("data/" + name, bytes, 0644);
  cpio.finish();
}

}  // namespace kovran::guest
