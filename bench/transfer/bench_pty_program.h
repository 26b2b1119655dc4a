#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kovran::bench {

// A program under a pseudo-terminal, driven by its raw output; answers its cursor query.
class PtyProgram {
 public:
  PtyProgram(const std::string& path, const std::string& workingDirectory,
             const std::vector<std::string>& environment,
             const std::vector<std::string>& arguments = {});
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  pid_t pid() const { return pid_; }
  void type(std::string_view keys);
  // Waits until text appears in the output after the last mark; false at the timeout or the end.
  bool waitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Later waits look only at output after this point.
  void mark() { searchFrom_ = output_.size(); }
  bool waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void readOutput();

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string output_;
  std::size_t searchFrom_ = 0;
  std::size_t queriesAnswered_ = 0;
};

}  // namespace kovran::bench
