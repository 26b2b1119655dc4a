// Any typed line: no crash, and a prepared file name within the limits the name rules promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transfer/name_preparation.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void checkTypedComponent(const kovran::Text& component) {
  require(component.size() <= 12);
  require(component.empty() || component.front() != '.');
  std::size_t dots = 0;
  for (char c : component) {
    require(static_cast<unsigned char>(c) >= 32);
    require(std::string_view("\"+,:;<=>[]|*?\\/").find(c) == std::string_view::npos);
    require(c < 'a' || c > 'z');
    dots += c == '.';
  }
  require(dots <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks whether the system can give the current directory.
  std::optional<kovran::Text> directory;
  if (data[0] & 1) directory = "/home/user";
  kovran::Text line(reinterpret_cast<const char*>(data + 1), size - 1);
  kovran::PreparedName prepared = kovran::prepareName(line, kovran::kOnlyDrive, directory);
  if (const auto* file = std::get_if<kovran::PreparedFile>(&prepared)) {
    require(file->name.size() <= kovran::kPreparedNameLimit);
    for (const kovran::Text& component : file->typedComponents) checkTypedComponent(component);
  }
  if (const auto* form = std::get_if<kovran::DeviceForm>(&prepared)) require(form->line == line);
  return 0;
}
