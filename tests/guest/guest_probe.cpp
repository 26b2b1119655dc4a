// Runs inside the guest beside kovran and reports, one "KOVRAN-PROBE name=value" line each,
// what the kernel's drivers show of the port kovran holds. Static: the guest has no libraries
// of its own.
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kWaitLimitMs = 120000;

void report(const std::string& name, const std::string& value) {
  std::printf("KOVRAN-PROBE %s=%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

void report(const std::string& name, long value) { report(name, std::to_string(value)); }

bool waitUntil(const std::function<bool()>& condition, int limitMs = kWaitLimitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<pid_t> processes() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid > 0 && pid != ::getpid()) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

std::optional<pid_t> processNamed(const std::string& name) {
  for (pid_t pid : processes()) {
    if (firstLine(readFile("/proc/" + std::to_string(pid) + "/comm")) == name) return pid;
  }
  return std::nullopt;
}

// Open descriptors of pid that name the device (a removed node reads "... (deleted)").
int descriptorsOn(pid_t pid, const std::string& device) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return 0;
  int count = 0;
  while (dirent* entry = ::readdir(fds)) {
    char target[256] = {};
    std::string link = folder + "/" + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target).rfind(device, 0) == 0) ++count;
  }
  ::closedir(fds);
  return count;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool exists(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// The 8250 driver's own line for the port, as in "0: uart:16550A ... tx:12 rx:3 RTS|DTR".
std::string uartLine(int index) {
  std::istringstream lines(readFile("/proc/tty/driver/serial"));
  std::string line;
  std::string prefix = std::to_string(index) + ":";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

long uartCount(int index, const std::string& field) {
  std::string line = uartLine(index);
  std::size_t at = line.find(" " + field + ":");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + field.size() + 2);
}

bool uartLineOn(int index, const std::string& signal) {
  std::string line = uartLine(index);
  std::size_t flags = line.rfind(' ');
  return ("|" + line.substr(flags + 1) + "|").find("|" + signal + "|") != std::string::npos;
}

std::string triggerLevel(const std::string& name) {
  return firstLine(readFile("/sys/class/tty/" + name + "/rx_trig_bytes"));
}

int openPort(const std::string& device) {
  return ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Opening raises DTR and RTS on most drivers: read the lines before calling this.
long lowLatencyFlag(const std::string& device) {
  int fd = openPort(device);
  if (fd < 0) return -errno;
  serial_struct serial{};
  long flag = ::ioctl(fd, TIOCGSERIAL, &serial) == 0 ? (serial.flags & ASYNC_LOW_LATENCY) != 0 : -errno;
  ::close(fd);
  return flag;
}

// What a second, unprivileged program gets when it opens the port.
std::string secondOpenError(const std::string& device) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(254);
    int fd = openPort(device);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  int error = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  return error == 0 ? "none" : error == EBUSY ? "EBUSY" : std::to_string(error);
}

// Root passes TIOCEXCL, so root can see whether the holder has the port locked.
std::string lockState(const std::string& device) {
  int fd = openPort(device);
  if (fd < 0) return "open-failed-" + std::to_string(errno);
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held ? "held" : "free";
}

void reportPortState(const std::string& phase, const std::string& device, int index,
                     const std::string& name) {
  report(phase + ".dtr", uartLineOn(index, "DTR"));
  report(phase + ".rts", uartLineOn(index, "RTS"));
  report(phase + ".trigger", triggerLevel(name));
  if (phase == "during") {
    report("during.second_open", secondOpenError(device));
    report("during.lock", lockState(device));
  }
  report(phase + ".low_latency", lowLatencyFlag(device));
}

// Samples an 8250 port before kovran opens it, while it sends, and after it gave it back.
// The first sample is taken in the foreground, so the caller may start kovran after it.
int watchUart(const std::string& device) {
  std::string name = device.substr(device.rfind('/') + 1);
  int index = std::atoi(name.c_str() + name.find_first_of("0123456789"));
  reportPortState("before", device, index, name);
  long sentBefore = uartCount(index, "tx");
  if (::fork() != 0) return 0;
  std::optional<pid_t> holder;
  bool sending = waitUntil([&] {
    holder = processNamed("kovran");
    return holder && descriptorsOn(*holder, device) > 0 && uartCount(index, "tx") > sentBefore;
  });
  report("during.seen", sending);
  if (!sending) return 1;
  reportPortState("during", device, index, name);
  bool givenBack = waitUntil([&] { return descriptorsOn(*holder, device) == 0; });
  report("after.descriptors", descriptorsOn(*holder, device));
  report("after.kovran_running", alive(*holder) && givenBack);
  reportPortState("after", device, index, name);
  return 0;
}

// Runs kovran on the port through a node of its own for the same device, as a second root
// program could; reports its exit status and its last line of output.
void reportSecondNode(const std::string& device, const std::string& phase) {
  struct stat info{};
  std::string alias = "/tmp/" + device.substr(device.rfind('/') + 1) + "-alias";
  if (::stat(device.c_str(), &info) != 0 ||
      ::mknod(alias.c_str(), S_IFCHR | 0600, info.st_rdev) != 0) {
    report(phase + ".alias.exit", "mknod-failed-" + std::to_string(errno));
    return;
  }
  int output[2];
  if (::pipe(output) != 0) return;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::close(output[0]);
    ::execl("/bin/kovran", "kovran", "--port", alias.c_str(), "--timeout", "1",
            "/data/SMALL.BIN", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = ::read(output[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  ::close(output[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  report(phase + ".alias.exit", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  report(phase + ".alias.said", text.substr(text.rfind('\n') + 1));
}

// Kills kovran with SIGKILL once it sends on the 8250 port, after a second node for the same
// device has been tried; reports what the kill left. In the foreground, so that the caller
// starts the next run only after the report.
int killMidTransfer(const std::string& device, const std::string& record) {
  std::string name = device.substr(device.rfind('/') + 1);
  int index = std::atoi(name.c_str() + name.find_first_of("0123456789"));
  long sentBefore = uartCount(index, "tx");
  std::optional<pid_t> holder;
  bool sending = waitUntil([&] {
    holder = processNamed("kovran");
    return holder && descriptorsOn(*holder, device) > 0 && uartCount(index, "tx") > sentBefore;
  });
  report("crash.seen", sending);
  if (!sending) return 1;
  report("crash.holder", *holder);
  report("crash.during.trigger", triggerLevel(name));
  reportSecondNode(device, "crash");
  ::kill(*holder, SIGKILL);
  // Until the shell reaps it, the killed program is a zombie that holds no descriptors.
  waitUntil([&] { return descriptorsOn(*holder, device) == 0; });
  report("crash.killed.record", exists(record));
  reportPortState("crash.killed", device, index, name);
  return 0;
}

// Kills kovran with SIGKILL once it holds the device and has lowered its low-latency flag, or
// two seconds after it holds it without; reports whether it lowered it and what the kill left.
int killOnceLowered(const std::string& device, const std::string& phase,
                    const std::string& record) {
  std::optional<pid_t> holder;
  bool held = waitUntil([&] {
    holder = processNamed("kovran");
    return holder && descriptorsOn(*holder, device) > 0;
  });
  report(phase + ".held", held);
  if (!held) return 1;
  report(phase + ".lowered", waitUntil([&] { return lowLatencyFlag(device) == 1; }, 2000));
  ::kill(*holder, SIGKILL);
  waitUntil([&] { return descriptorsOn(*holder, device) == 0; });
  report(phase + ".record", exists(record));
  report(phase + ".low_latency", lowLatencyFlag(device));
  return 0;
}

// The port's state at one point of a scenario, and whether a tuning record is left.
int reportPortNow(const std::string& device, const std::string& phase, const std::string& record) {
  std::string name = device.substr(device.rfind('/') + 1);
  int index = std::atoi(name.c_str() + name.find_first_of("0123456789"));
  report(phase + ".record", exists(record));
  reportPortState(phase, device, index, name);
  return 0;
}

long cpuTicks(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// Reports the adapter's low-latency flag before and during kovran's first transfer and after
// it; then kovran's CPU time over 5 s while the adapter is gone, and the node the adapter gets
// when it comes back. Backgrounds itself after the first report.
int watchUnplug(const std::string& device) {
  report("usb.before.low_latency", lowLatencyFlag(device));
  if (::fork() != 0) return 0;
  std::optional<pid_t> holder;
  bool opened = waitUntil([&] {
    holder = processNamed("kovran");
    return holder && descriptorsOn(*holder, device) > 0;
  });
  if (!opened) return 1;
  // A transfer can be over in well under a second: a reading counts only while the port is
  // still held after it, and the first reading that shows the flag set ends the look.
  long during = -1;
  waitUntil([&] {
    long flag = lowLatencyFlag(device);
    if (descriptorsOn(*holder, device) == 0) return true;
    during = flag;
    return flag == 1;
  });
  report("usb.during.low_latency", during);
  waitUntil([&] { return descriptorsOn(*holder, device) == 0; });
  report("usb.after.low_latency", lowLatencyFlag(device));
  if (!waitUntil([&] { return !exists(device); }, 300000)) return 1;
  long before = cpuTicks(*holder);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  report("unplugged.cpu_ticks", cpuTicks(*holder) - before);
  report("unplugged.descriptors", descriptorsOn(*holder, device));
  report("unplugged.kovran_running", alive(*holder));
  if (!waitUntil([&] { return exists(device); })) return 1;
  report("replugged.node", device);
  return 0;
}

int modemLines(int fd) {
  int bits = 0;
  return ::ioctl(fd, TIOCMGET, &bits) == 0 ? bits : 0;
}

void reportLines(const std::string& phase, int fd) {
  int bits = modemLines(fd);
  report(phase + ".dtr", (bits & TIOCM_DTR) != 0);
  report(phase + ".rts", (bits & TIOCM_RTS) != 0);
}

void lowerLines(int fd) {
  int bits = TIOCM_DTR | TIOCM_RTS;
  ::ioctl(fd, TIOCMBIC, &bits);
}

// A TCP connection to 127.0.0.1:port, once something listens there.
int connectLocal(int port) {
  int fd = -1;
  waitUntil([&] {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  });
  return fd;
}

bool ser2netHolds(const std::string& device) {
  std::optional<pid_t> server = processNamed("ser2net");
  return server && descriptorsOn(*server, device) > 0;
}

// True once DTR and RTS are both seen low while ser2net still holds the port. Sampled
// often: ser2net puts back the lines it found at its open as it lets the port go, a few
// milliseconds after the client's last commands.
bool linesLoweredBeforeRelease(int fd, const std::string& device) {
  for (int sample = 0;; ++sample) {
    if ((modemLines(fd) & (TIOCM_DTR | TIOCM_RTS)) == 0) return true;
    if (sample % 64 == 0 && !ser2netHolds(device)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Holds the 8250 port open all along, so that ser2net's close is never the last one, which
// would drop DTR and RTS by itself. First a raw TCP client that sets nothing comes and goes,
// to show what ser2net alone does to the lines; then they are lowered, and the probe
// backgrounds itself to watch the next transfer that ser2net carries to the port.
int watchFarLines(const std::string& device, int rawPort) {
  std::string name = device.substr(device.rfind('/') + 1);
  int index = std::atoi(name.c_str() + name.find_first_of("0123456789"));
  int fd = openPort(device);
  if (fd < 0) return 1;
  // Raw, or requests would be echoed back while no connection has the port set up.
  termios raw{};
  ::tcgetattr(fd, &raw);
  ::cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL;
  ::tcsetattr(fd, TCSANOW, &raw);
  lowerLines(fd);
  int client = connectLocal(rawPort);
  bool served = waitUntil([&] { return ser2netHolds(device); });
  reportLines("plain.during", fd);
  ::close(client);
  report("plain.lowered", served && linesLoweredBeforeRelease(fd, device));
  waitUntil([&] { return !ser2netHolds(device); });
  lowerLines(fd);
  reportLines("before", fd);
  if (::fork() != 0) return 0;
  long sentBefore = uartCount(index, "tx");
  bool sending =
      waitUntil([&] { return ser2netHolds(device) && uartCount(index, "tx") > sentBefore; });
  report("during.seen", sending);
  if (!sending) return 1;
  reportLines("during", fd);
  report("after.lowered", linesLoweredBeforeRelease(fd, device));
  report("after.released", waitUntil([&] { return !ser2netHolds(device); }));
  for (;;) ::pause();  // the port stays held until the guest powers off
}

// Returns once ser2net takes connections, checked on its raw accepter, and holds the device no
// longer for that check.
int waitForSer2net(int rawPort, const std::string& device) {
  ::close(connectLocal(rawPort));
  return waitUntil([&] { return !ser2netHolds(device); }) ? 0 : 1;
}

// Reports once kovran holds every one of the devices, so the host starts asking only when
// no open can drop its requests any more.
int waitHeld(const std::string& name, const std::vector<std::string>& devices) {
  bool held = waitUntil([&] {
    std::optional<pid_t> holder = processNamed("kovran");
    return holder && std::all_of(devices.begin(), devices.end(), [&](const std::string& device) {
             return descriptorsOn(*holder, device) > 0;
           });
  });
  report("held." + name, held);
  return held ? 0 : 1;
}

int waitForNode(const std::string& device, int limitMs) {
  bool found = waitUntil([&] { return exists(device); }, limitMs);
  report("node", found ? device : "missing");
  return found ? 0 : 1;
}

// The speed a termios code stands for; 0 for one this probe does not know.
long speedOfCode(speed_t code) {
  constexpr std::pair<speed_t, long> kCodes[] = {{B1200, 1200},     {B9600, 9600},
                                                 {B115200, 115200}, {B460800, 460800}};
  for (const auto& [known, speed] : kCodes) {
    if (known == code) return speed;
  }
  return 0;
}

// The line as the driver holds it: "115200 8N1", "115200 8E1 rtscts".
std::string lineOf(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios line{};
  bool read = fd >= 0 && ::tcgetattr(fd, &line) == 0;
  if (fd >= 0) ::close(fd);
  if (!read) return "unreadable";
  int bits = (line.c_cflag & CSIZE) == CS7 ? 7 : (line.c_cflag & CSIZE) == CS8 ? 8 : 0;
  const char* parity = (line.c_cflag & PARENB) == 0 ? "N" : (line.c_cflag & PARODD) ? "O" : "E";
  return std::to_string(speedOfCode(cfgetospeed(&line))) + " " + std::to_string(bits) + parity +
         ((line.c_cflag & CSTOPB) != 0 ? "2" : "1") +
         ((line.c_cflag & CRTSCTS) != 0 ? " rtscts" : "");
}

// Reports the line once kovran runs and the driver holds `speed`, or what it holds when that
// never comes. The device may be held by ser2net on kovran's behalf.
// A server sets the speed and the framing one command at a time: with a framing given, the
// line is read once it has both.
int waitLine(const std::string& name, const std::string& device, long speed,
             const std::string& framing = {}) {
  std::string wanted = std::to_string(speed) + " " + framing;
  bool set = waitUntil([&] {
    std::string line = lineOf(device);
    return processNamed("kovran") && (framing.empty() ? line.starts_with(wanted) : line == wanted);
  });
  report(name + ".line", lineOf(device));
  return set ? 0 : 1;
}

// Runs a program without root's rights, as a user whom sysfs attributes refuse.
int runAsNobody(char** argv) {
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 1;
  ::execv(argv[0], argv);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "watch-uart" && argc == 3) return watchUart(argv[2]);
  if (command == "watch-unplug" && argc == 3) return watchUnplug(argv[2]);
  if (command == "watch-far-lines" && argc == 4) return watchFarLines(argv[2], std::atoi(argv[3]));
  if (command == "wait-held" && argc > 3) {
    return waitHeld(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (command == "wait-node" && argc == 4) return waitForNode(argv[2], std::atoi(argv[3]));
  if (command == "as-nobody" && argc > 2) return runAsNobody(argv + 2);
  if (command == "wait-ser2net" && argc == 4) return waitForSer2net(std::atoi(argv[2]), argv[3]);
  if (command == "line-of" && argc == 3) return std::printf("%s\n", lineOf(argv[2]).c_str()) < 0;
  if (command == "wait-line" && (argc == 5 || argc == 6)) {
    return waitLine(argv[2], argv[3], std::atol(argv[4]), argc == 6 ? argv[5] : "");
  }
  if (command == "kill-mid-transfer" && argc == 4) return killMidTransfer(argv[2], argv[3]);
  if (command == "kill-once-lowered" && argc == 5) {
    return killOnceLowered(argv[2], argv[3], argv[4]);
  }
  if (command == "port-now" && argc == 5) return reportPortNow(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: kovran-guest-probe watch-uart DEVICE | watch-unplug DEVICE |\n"
               "       wait-node DEVICE MS | wait-held NAME DEVICE... |\n"
               "       as-nobody PROGRAM [ARG]... | wait-line NAME DEVICE SPEED [FRAMING] |\n"
               "       line-of DEVICE | wait-ser2net RAW_TCP_PORT DEVICE |\n"
               "       kill-mid-transfer DEVICE RECORD | port-now DEVICE PHASE RECORD |\n"
               "       kill-once-lowered DEVICE PHASE RECORD |\n"
               "       watch-far-lines DEVICE RAW_TCP_PORT\n");
  return 2;
}
