/*
 * Compares the nodes behind names by the identities handed in, opening nothing itself, and words
 * the first clash found as a refusal; no value means no objection.
 */
#include "frontend/batch/run_checks.h"

namespace kovran {

namespace {

using Kind = NodeIdentity::Kind;

bool sameNode(const NodeIdentity& a, const NodeIdentity& b) {
  // Without this, two missing names would match on their zeroed default fields.
  if (a.kind == Kind::Missing || b.kind == Kind::Missing) return false;
  // Two device nodes with different inodes still reach one device when their numbers agree.
  if (a.kind == Kind::CharacterDevice && b.kind == Kind::CharacterDevice) {
    return a.number == b.number;
  }
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

std::optional<Text> sameDeviceTwice(const std::vector<NamedNode>& ports) {
  for (std::size_t later = 1; later < ports.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (!sameNode(ports[earlier].node, ports[later].node)) continue;
      return "port " + quoted(ports[later].name) + " is the same device as " +
             quoted(ports[earlier].name);
    }
  }
  return std::nullopt;
}

std::optional<Text> reportRefusal(const NamedNode& report, const std::vector<NamedNode>& files,
                                  const std::vector<NamedNode>& ports) {
  Text named = "the report " + quoted(report.name);
  for (const NamedNode& file : files) {
    if (sameNode(report.node, file.node)) {
      return named + " is the file to send " + quoted(file.name);
    }
  }
  for (const NamedNode& port : ports) {
    if (sameNode(report.node, port.node)) return named + " is the port " + quoted(port.name);
  }
  // Tested last, so that a terminal that is also a listed port is refused by that port's name.
  if (report.node.terminal) return named + " is a terminal";
  return std::nullopt;
}

}  // namespace kovran
