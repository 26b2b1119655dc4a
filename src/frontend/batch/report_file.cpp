/*
 * Writes lines to one file descriptor under a mutex. The first write that fails is kept as an
 * errno, later lines are then dropped, and the loss is told only when the report is closed.
 */
#include "frontend/batch/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/text.h"

namespace kovran {

std::unique_ptr<ReportFile> ReportFile::open(const Text& path, bool appends) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (appends ? O_APPEND : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return std::unique_ptr<ReportFile>(new ReportFile(path, fd));
  std::fprintf(stderr, "kovran: cannot write the report %s: %s\n", quoted(path).c_str(),
               std::strerror(errno));
  return nullptr;
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportFile::writeLine(const Text& line) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || lostError_ != 0) return;
  std::size_t done = 0;
  // A regular file takes the line in one write; the loop is for a disk that fills meanwhile.
  while (done < line.size()) {
    ssize_t put = ::write(fd_, line.data() + done, line.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that takes nothing sets no errno, so ENOSPC stands in for it.
      lostError_ = put < 0 ? errno : ENOSPC;
      return;
    }
    done += static_cast<std::size_t>(put);
  }
}

bool ReportFile::close() {
  std::lock_guard lock(mutex_);
  // Taking the descriptor out first keeps the destructor, a second close and late lines off a
  // number the system may have given to another file. An earlier write error outranks one from
  // closing.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && lostError_ == 0) lostError_ = errno;
  if (lostError_ == 0) return true;
  std::fprintf(stderr, "kovran: write error on the report %s: %s\n", quoted(path_).c_str(),
               std::strerror(lostError_));
  return false;
}

}  // namespace kovran
