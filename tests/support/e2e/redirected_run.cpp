/*
 * Runs one program to its end over pipes: it starts the child, then feeds stdin and collects
 * stdout and stderr in a single poll loop, and last asks for the exit status. One deadline, set
 * once the child has started, bounds both the loop and the final wait. A pipe end that is finished
 * is closed and set to -1, which poll() skips, so the loop needs no other record of which streams
 * are still alive.
 */
#include "redirected_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace kovran::e2e {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

void readSome(Pipe& from, std::string& into) {
  char buffer[4096];
  ssize_t got = ::read(from.read, buffer, sizeof buffer);
  if (got > 0) into.append(buffer, static_cast<std::size_t>(got));
  // End of file or a real error closes the end, which is what lets the loop in runRedirected()
  // finish; EINTR and EAGAIN leave it for the next poll.
  if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) from.closeRead();
}

void writeSome(Pipe& to, std::string_view& pending) {
  ssize_t put = ::write(to.write, pending.data(), pending.size());
  if (put > 0) pending.remove_prefix(static_cast<std::size_t>(put));
  if (put < 0 && errno != EINTR && errno != EAGAIN) pending = {};  // the reader has gone
  if (pending.empty()) to.closeWrite();
}

int openInputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  return fd;
}

}  // namespace

RedirectedResult runRedirected(const std::string& program, const RedirectedOptions& options) {
  ignoreBrokenPipes();
  Pipe input, output, errors;
  int inputFile = options.inputFile ? openInputFile(*options.inputFile) : -1;
  ChildSetup setup{program, options.args, options.environment,
                   inputFile >= 0 ? inputFile : input.read, output.write, errors.write, -1,
                   options.workingDirectory};
  if (options.standardStreamsClosed) {
    setup.stdinFd = setup.stdoutFd = setup.stderrFd = kClosedDescriptor;
  }
  ChildProcess child(setup);
  if (inputFile >= 0) ::close(inputFile);
  // The parent must drop its copies of the child's ends: while it held a write end, the output
  // pipes could not reach end of file.
  input.closeRead();
  output.closeWrite();
  errors.closeWrite();
  // A blocking write into a full stdin pipe could deadlock with a program that is itself blocked
  // on a full stdout pipe.
  for (int fd : {input.write, output.read, errors.read}) setNonBlocking(fd);
  std::string_view pending = options.input;
  if (pending.empty() || inputFile >= 0) input.closeWrite();

  RedirectedResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Both output pipes reach end of file once the program and anything it started have ended.
  while ((output.read >= 0 || errors.read >= 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd sources[3] = {{output.read, POLLIN, 0}, {errors.read, POLLIN, 0}, {input.write, POLLOUT, 0}};
    if (::poll(sources, 3, millisecondsUntil(deadline)) <= 0) continue;
    if (sources[0].revents != 0) readSome(output, result.output);
    if (sources[1].revents != 0) readSome(errors, result.errors);
    if (sources[2].revents != 0) writeSome(input, pending);
  }
  input.closeWrite();
  pollfd exited{child.exitFd(), POLLIN, 0};
  ::poll(&exited, 1, millisecondsUntil(deadline));
  if (child.hasExited()) result.status = child.status();
  return result;
}

}  // namespace kovran::e2e
