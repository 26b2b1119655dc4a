#include "transfer/shared_reading.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "byte_source_test_support.h"
#include "fake_file_system.h"
#include "recording_serial_check.h"
#include "support/temp_directory.h"
#include "transfer/posix_file_system.h"

namespace kovran {
namespace {

Bytes numbered(std::size_t length) {
  Bytes bytes(length);
  for (std::size_t index = 0; index < length; ++index) bytes[index] = static_cast<std::uint8_t>(index * 5 + 1);
  return bytes;
}

// Sources over one shared reading, each opened on the same file as a port of a gang run would.
struct Ports {
  Ports(FileSystem& files, std::size_t count, const Text& path, std::size_t waiting) {
    for (std::size_t index = 0; index < count; ++index) {
      sources.push_back(std::make_unique<WordByteSource>(files, check));
      sources.back()->reset();
      sources.back()->openPath(path);
      sources.back()->expectRequests(waiting);
    }
  }
  // Every source a byte in turn, as ports at one pace.
  std::vector<Bytes> drainInTurn() {
    std::vector<Bytes> got(sources.size());
    for (bool any = true; any;) {
      any = false;
      for (std::size_t index = 0; index < sources.size(); ++index) {
        if (sources[index]->atEnd()) continue;
        got[index].push_back(sources[index]->nextByte());
        any = true;
      }
    }
    return got;
  }
  RecordingSerialCheck check;
  std::vector<std::unique_ptr<WordByteSource>> sources;
};

// Ports at one pace read each block once; a port that comes long after the others finds the
// blocks gone from a small cache and reads them again.
TEST(SharedReading, ReadsEachBlockOnceForPortsThatKeepTogether) {
  struct Case {
    const char* name;
    std::size_t blocksKept;
    bool inTurn;
    std::vector<std::size_t> delivered;
  };
  const Case cases[] = {
      {"in turn", 8, true, {16, 16, 8}},
      {"one after another, all kept", 8, false, {16, 16, 8}},
      {"one after another, two kept", 2, false, {16, 16, 8, 16, 16, 8, 16, 16, 8}},
  };
  const Bytes file = numbered(40);
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    FakeFileSystem files;
    files.addFile("/FW.BIN", file);
    SharedReading shared(files, 16, each.blocksKept);
    Ports ports(shared, 3, "/FW.BIN", 6);
    std::vector<Bytes> got;
    if (each.inTurn) got = ports.drainInTurn();
    for (std::size_t index = 0; !each.inTurn && index < ports.sources.size(); ++index) {
      got.push_back(drain(*ports.sources[index]));
    }
    for (const Bytes& bytes : got) EXPECT_EQ(bytes, file);
    EXPECT_EQ(files.deliveredCounts(), each.delivered);
  }
}

// Blocks read before the file was cut are not handed to a port that reads after the cut.
TEST(SharedReading, APortAfterACutGetsNothingPastIt) {
  FakeFileSystem files;
  const Bytes file = numbered(40);
  files.addFile("/FW.BIN", file);
  SharedReading shared(files, 16, 8);
  Ports ports(shared, 2, "/FW.BIN", 6);
  EXPECT_EQ(drain(*ports.sources[0]), file);
  files.setContent("/FW.BIN", Bytes(file.begin(), file.begin() + 10));
  EXPECT_EQ(drain(*ports.sources[1]), Bytes(file.begin(), file.begin() + 10));
}

// A failed read is the failure of the port that made it, at the byte it failed for (the run
// that reached into the failing block first hands out the bytes before it); the next port reads
// the block itself.
TEST(SharedReading, AFailedReadFailsOnlyThePortThatMadeIt) {
  FakeFileSystem files;
  const Bytes file = numbered(40);
  files.addFile("/FW.BIN", file);
  files.failRead("/FW.BIN", FileError::InputOutput, 2);
  files.failRead("/FW.BIN", FileError::InputOutput, 3);
  SharedReading shared(files, 16, 8);
  Ports ports(shared, 2, "/FW.BIN", 6);
  EXPECT_EQ(drain(*ports.sources[0], 16), Bytes(file.begin(), file.begin() + 16));
  EXPECT_FALSE(ports.sources[0]->atEnd());
  EXPECT_EQ(failureNumber([&] { ports.sources[0]->nextByte(); }), 75);
  EXPECT_EQ(drain(*ports.sources[1]), file);
}

std::uint64_t bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  return 0;
}

// Ports in threads of their own over the real file system: each gets the whole file, and the
// file is read about once, not once per port.
TEST(SharedReading, PortsInThreadsReadTheFileOnceBetweenThem) {
  TempDirectory directory;
  const Bytes file = numbered(256 * 1024 + 3);
  const Text path = (directory.path() / "fw.bin").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  PosixFileSystem posixFiles;
  SharedReading shared(posixFiles);
  constexpr std::size_t kPorts = 8;
  Ports ports(shared, kPorts, path, 256);
  std::vector<Bytes> got(kPorts);
  std::uint64_t readBefore = bytesReadByThisProcess();
  {
    std::vector<std::jthread> threads;
    for (std::size_t index = 0; index < kPorts; ++index) {
      threads.emplace_back([&, index] { got[index] = drain(*ports.sources[index]); });
    }
  }
  std::uint64_t read = bytesReadByThisProcess() - readBefore;
  for (const Bytes& bytes : got) EXPECT_EQ(bytes, file);
  EXPECT_GE(read, file.size());
  EXPECT_LT(read, 2 * file.size());
}

}  // namespace
}  // namespace kovran
