/*
 * Reads and writes files with plain system calls, tests for a process by its pid, and splits text
 * into lines and words. Both readers return nullopt when opening or reading fails and an empty
 * string for an empty file. The splitters copy nothing: their views point into the caller's text,
 * which must outlive them.
 */
#include "serial/local/small_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kovran {

namespace {

constexpr std::size_t kReadChunk = 4096;

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A single read fills the result, so it holds at most the first 256 bytes.
  std::array<char, 256> text{};
  ssize_t got;
  do {
    got = ::read(fd, text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 0) return std::nullopt;
  return std::string(text.data(), static_cast<std::size_t>(got));
}

std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  ssize_t got;
  do {
    std::size_t had = text.size();
    // Room for a chunk is added before each read and cut back to what arrived. A short read does
    // not end the loop, only 0 or an error does: 5000 bytes may come as 4096, 904 and 0.
    text.resize(had + kReadChunk);
    do {
      got = ::read(fd, text.data() + had, kReadChunk);
    } while (got < 0 && errno == EINTR);
    text.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  } while (got > 0);
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

bool writeSmallFile(const std::string& path, const std::string& text, int flags, unsigned mode) {
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ssize_t put;
  do {
    put = ::write(fd, text.data(), text.size());
  } while (put < 0 && errno == EINTR);
  ::close(fd);
  return put == static_cast<ssize_t>(text.size());
}

bool processAlive(int pid) {
  // To kill(), 0 and negative numbers mean process groups, not one process.
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    // The line end is dropped with its line, and min keeps the cut in range when the last line has
    // none: "a\n\nb" gives "a", "" and "b".
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::vector<std::string_view> wordsOf(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n";
  std::vector<std::string_view> words;
  std::size_t start = text.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    std::size_t end = std::min(text.find_first_of(kBlanks, start), text.size());
    words.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kBlanks, end);
  }
  return words;
}

}  // namespace kovran
