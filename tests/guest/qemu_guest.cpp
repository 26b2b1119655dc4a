/*
 * Runs one QEMU process for each object and lets a test watch and steer it. Construction empties
 * the run folder, makes a socket folder, spawns QEMU and polls its output until the expected ptys
 * have paths. From then on, what the guest reports is found by polling its console log, while each
 * command goes over its own connection to the monitor socket. pid_ is shared state: it becomes -1
 * once the process has been reaped or could not be spawned, and both stop() and waitForExit() rely
 * on that.
 */
#include "qemu_guest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kovran::guest {

namespace {

// Bounds the wait for QEMU to name its ptys, not the guest's boot.
constexpr milliseconds kStartLimit{20000};
constexpr milliseconds kMonitorLimit{10000};

// A file that cannot be opened reads as an empty string, so the polling callers may ask before
// QEMU has created it.
std::string readWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// "char device redirected to /dev/pts/3 (label term)"
std::string ptyOfLabel(const std::string& output, const std::string& label) {
  std::istringstream lines(output);
  std::string line;
  const std::string marker = "char device redirected to ";
  while (std::getline(lines, line)) {
    std::size_t at = line.find(marker);
    // The closing bracket is part of the search, so "data" does not match the line of "data2". As
    // the label comes after the path, a half-written line is passed over until its path is
    // complete.
    if (at == std::string::npos || line.find("(label " + label + ")") == std::string::npos) continue;
    std::size_t from = at + marker.size();
    return line.substr(from, line.find(' ', from) - from);
  }
  return "";
}

void add(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
}

void addUart(std::vector<std::string>& args, int index, const std::string& chardev) {
  add(args, {"-device", "isa-serial,chardev=" + chardev + ",index=" + std::to_string(index)});
}

// The pty chardevs QEMU names on its output, by label.
std::vector<std::string> ptyLabels(const GuestConfig& c) {
  // Has to agree with qemuArguments: a label listed here without a pty chardev there would keep
  // readPtyPaths waiting until it throws. A data line that takes breaks is a socket and so has no
  // label, but fourUarts comes first and makes both data lines ptys.
  std::vector<std::string> labels = {"term"};
  if (c.fourUarts) {
    labels.insert(labels.end(), {"data", "data2"});
  } else if (!c.dataLineTakesBreaks) {
    labels.push_back("data");
  }
  if (c.usbAdapters >= 1) labels.push_back("usbdata");
  if (c.usbAdapters >= 2) labels.push_back("usbdata2");
  return labels;
}

std::vector<std::string> qemuArguments(const GuestConfig& c, const std::filesystem::path& sockets) {
  std::string folder = c.folder.string();
  // These names follow the UART indices set below: with four UARTs the log is at index 0 and the
  // terminal at 3, otherwise at 2 and 1. Change one and the other must change too.
  std::string console = c.fourUarts ? "ttyS0" : "ttyS2";
  std::string terminal = c.fourUarts ? "ttyS3" : "ttyS1";
  // panic=-1 makes a panicking kernel reboot at once, and -no-reboot turns that reboot into QEMU's
  // exit, so a crashed guest ends instead of hanging. wait=off lets QEMU start before a client
  // connects to the monitor.
  std::vector<std::string> args = {
      "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-nodefaults", "-display", "none",
      "-no-reboot", "-kernel", c.kernel.string(), "-initrd", c.initramfs.string(),
      "-append", "console=" + console + " quiet panic=-1 kovran.scenario=" + c.scenario +
                     " kovran.term=" + terminal,
      "-chardev", "pty,id=term", "-chardev", "file,id=log,path=" + folder + "/console.log",
      "-monitor", "unix:" + (sockets / "monitor.sock").string() + ",server=on,wait=off"};
  if (c.fourUarts) {
    add(args, {"-chardev", "pty,id=data", "-chardev", "pty,id=data2"});
    addUart(args, 0, "log");
    addUart(args, 1, "data");
    addUart(args, 2, "data2");
    addUart(args, 3, "term");
  } else {
    // Telnet has a break command of its own, which lets the host end send a line break through the
    // socket.
    add(args, {"-chardev", c.dataLineTakesBreaks
                               ? "socket,id=data,path=" + (sockets / "data.sock").string() +
                                     ",server=on,wait=off,telnet=on"
                               : "pty,id=data"});
    addUart(args, 0, "data");
    addUart(args, 1, "term");
    addUart(args, 2, "log");
  }
  // The controller comes before the adapters because they name its bus, xhci.0.
  if (c.usbAdapters > 0) add(args, {"-device", "qemu-xhci,id=xhci"});
  // Fixed root ports, so the guest names each adapter by the port it sits on.
  for (int adapter = 1; adapter <= c.usbAdapters; ++adapter) {
    // The first adapter carries no number: adapter 1 is usbdata and usbser on port 1, adapter 2 is
    // usbdata2 and usbser2 on port 2. Tests use these names in ptyPath and in monitor commands.
    std::string suffix = adapter == 1 ? "" : std::to_string(adapter);
    add(args, {"-chardev", "pty,id=usbdata" + suffix, "-device",
               "usb-serial,bus=xhci.0,port=" + std::to_string(adapter) + ",chardev=usbdata" +
                   suffix + ",id=usbser" + suffix});
  }
  return args;
}

}  // namespace

// The condition is tried before the clock is read, so it runs at least once even with a limit of
// 0, and once more after the last sleep. A slow condition can overrun the limit.
bool waitUntil(const std::function<bool()>& condition, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

QemuGuest::QemuGuest(GuestConfig config) : config_(std::move(config)) {
  // Logs left by an earlier run of the same name must go, or polling could take that run's probe
  // values for this one's.
  std::filesystem::remove_all(config_.folder);
  std::filesystem::create_directories(config_.folder);
  // A Unix socket path has to fit in sun_path, 108 bytes on Linux, and this folder stays short
  // however long the run folder's path is. mkdtemp replaces the X's in place.
  std::string pattern = "/tmp/kovran-qemu-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  sockets_ = pattern;
  try {
    start();
    readPtyPaths();
  } catch (...) {
    stop();  // no destructor runs for a guest that never finished starting
    throw;
  }
}

QemuGuest::~QemuGuest() { stop(); }

void QemuGuest::stop() noexcept {
  // The guard matters: kill with a pid of -1 would signal every process the user may signal.
  // Waiting after the kill leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The overload with an error code does not throw on a failed removal, as this function is
  // noexcept. The run folder stays, so its logs outlive the guest.
  std::error_code ignored;
  std::filesystem::remove_all(sockets_, ignored);
}

void QemuGuest::start() {
  std::vector<std::string> args = qemuArguments(config_, sockets_);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged and alive until the spawn
  // has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string output = (config_.folder / "qemu.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of descriptor 1, so error messages land in qemu.out as well and show up
  // in evidence().
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int error = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    // A failed spawn leaves the pid unspecified; -1 keeps stop() from killing some other process.
    pid_ = -1;
    throw std::runtime_error(std::string("cannot start qemu-system-x86_64: ") + std::strerror(error));
  }
}

void QemuGuest::readPtyPaths() {
  auto output = config_.folder / "qemu.out";
  std::vector<std::string> labels = ptyLabels(config_);
  bool ready = waitUntil(
      [&] {
        std::string text = readWhole(output);
        // Each poll reads the file afresh and looks up all labels again, so a path not yet printed
        // stays empty and is filled in by a later round.
        for (const std::string& label : labels) ptys_[label] = ptyOfLabel(text, label);
        return std::all_of(labels.begin(), labels.end(),
                           [&](const std::string& label) { return !ptys_[label].empty(); });
      },
      kStartLimit);
  if (!ready) throw std::runtime_error("qemu named no pty:\n" + evidence());
}

std::string QemuGuest::ptyPath(const std::string& label) const {
  auto found = ptys_.find(label);
  if (found == ptys_.end()) throw std::runtime_error("this guest has no pty labelled " + label);
  return found->second;
}

std::string QemuGuest::consoleLog() const { return readWhole(config_.folder / "console.log"); }

bool QemuGuest::waitForConsole(std::string_view text, milliseconds limit) const {
  return waitUntil([&] { return consoleLog().find(text) != std::string::npos; }, limit);
}

std::optional<std::string> QemuGuest::probeValue(const std::string& name, milliseconds limit) const {
  std::string marker = "KOVRAN-PROBE " + name + "=";
  std::optional<std::string> value;
  waitUntil(
      [&] {
        std::string log = consoleLog();
        std::size_t at = log.find(marker);
        // A value counts once its line has ended, so one still being written is not cut short. The
        // first line with the name wins. An empty value gives an empty string, while running out
        // of time gives nullopt.
        std::size_t end = at == std::string::npos ? at : log.find_first_of("\r\n", at);
        if (end == std::string::npos) return false;
        value = log.substr(at + marker.size(), end - at - marker.size());
        return true;
      },
      limit);
  return value;
}

std::string QemuGuest::monitor(const std::string& command) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (sockets_ / "monitor.sock").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("no monitor at " + path);
  }
  std::string line = command + "\n";
  std::string answer;
  bool sent = false;
  auto deadline = std::chrono::steady_clock::now() + kMonitorLimit;
  // The monitor greets with a prompt; the command's output ends at the next one.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    // Waits in slices of 100 ms, so the deadline is still checked while QEMU is silent.
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[1024];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    std::size_t prompts = 0;
    // Counts over the whole answer, as a prompt may be split between two reads.
    for (std::size_t at = answer.find("(qemu)"); at != std::string::npos;
         at = answer.find("(qemu)", at + 1)) {
      ++prompts;
    }
    // The command waits for the greeting's prompt, so the second prompt marks the end of its
    // output. The returned text includes the greeting and the prompts.
    if (!sent && prompts >= 1) {
      sent = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    } else if (sent && prompts >= 2) {
      break;
    }
  }
  ::close(fd);
  return answer;
}

bool QemuGuest::waitForExit(milliseconds limit) {
  // A process already reaped cannot be waited for again: waitpid would fail and the wait would run
  // to its limit.
  if (pid_ <= 0) return true;
  bool ended = waitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
  // Forgetting the pid keeps stop() from signalling a process that has since been given the same
  // number. The exit status is not kept: true means ended, not succeeded.
  if (ended) pid_ = -1;
  return ended;
}

std::string QemuGuest::evidence() const {
  return "--- qemu output (" + (config_.folder / "qemu.out").string() + ")\n" +
         readWhole(config_.folder / "qemu.out") + "--- guest console (" +
         (config_.folder / "console.log").string() + ")\n" + consoleLog();
}

}  // namespace kovran::guest
