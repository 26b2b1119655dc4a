/*
 * Reads files, directories, FIFOs and terminals through Linux system calls, with errno turned into
 * FileError; handles are plain descriptors the caller must close.
 */
#pragma once

#include <termios.h>

#include <map>

#include "transfer/file_system.h"

namespace kovran {

class PosixFileSystem final : public FileSystem {
 public:
  PosixFileSystem() = default;
  // Gives terminals still raw their settings back, but closes no descriptor.
  ~PosixFileSystem() override;
  PosixFileSystem(const PosixFileSystem&) = delete;
  PosixFileSystem& operator=(const PosixFileSystem&) = delete;

  DirectoryResult currentDirectory() override;
  ListResult listDirectory(const Text& path) override;
  OpenResult openReadOnly(const Text& path) override;
  // Redirected input is duplicated, so closing the handle leaves standard input open.
  OpenResult openKeyboard() override;
  FileFacts describe(FileHandle handle) override;
  // Switching a handle twice keeps the settings saved first.
  FileError switchToRaw(FileHandle handle) override;
  ReadResult readAt(FileHandle handle, std::uint64_t position,
                    std::span<std::uint8_t> into) override;
  // Non-blocking for this call only, so an empty FIFO cannot stall the caller.
  ReadResult readNext(FileHandle handle, std::span<std::uint8_t> into) override;
  WaitHandle waitHandle(FileHandle handle) const override;
  void close(FileHandle handle) noexcept override;

 private:
  // Settings of the terminals switched to raw, given back when their handle closes.
  std::map<FileHandle, termios> savedSettings_;
};

}  // namespace kovran
