/*
 * Turns a failure into one line of text that names its cause. The explainer first looks up what
 * the system knows of a device, such as its node, the process holding it and the user's name; the
 * wording is then built from the failure, the context and those findings, with no further lookup
 * of the device. The choice goes by the limit of open files first, then by the failure's subject,
 * and a failure without a subject is told as a fault on the line. Within a subject, a specific
 * finding or note comes before the errno, and the failure's own words are the last resort.
 */
#include "frontend/explanation.h"

#include <cerrno>

#include "common/error_text.h"
#include "common/port_description.h"
#include "common/text.h"
#include "transfer/name_preparation.h"

namespace kovran {

namespace {

// The first letter is lowered because these words follow a colon in the middle of a line.
Text systemWords(int error) { return lowerFirst(errorText(error)); }

// The file part of a typed name, as the name rules would see it before shaping.
Text typedFilePart(const Text& typed) {
  // A slash, a backslash and a colon all end the directory part, so "b:\logs\data.txt " gives
  // "DATA.TXT". A name that ends in a separator, or has nothing but spaces after it, gives an
  // empty text.
  std::size_t separator = typed.find_last_of("/\\:");
  Text part = separator == Text::npos ? typed : typed.substr(separator + 1);
  std::size_t end = part.find_last_not_of(' ');
  return end == Text::npos ? Text() : upperCased(part.substr(0, end + 1));
}

// The words for the name rule that refused a typed name.
Text refusedNameReason(const Text& typed) {
  std::optional<NameRefusal> refusal = nameRefusal(typed);
  // The name was refused, yet no rule on its characters or shape is found, so the path as a whole
  // is blamed, in the same words as for the two path rules below.
  if (!refusal) return "a path that is too long or climbs above the root";
  switch (refusal->rule) {
    case NameRule::ControlCharacter:
      return "a control character";
    case NameRule::Wildcard:
      return "a wildcard";
    case NameRule::RefusedCharacter:
      return Text("the character ") + refusal->character;
    case NameRule::StartsWithDot:
      return "a name that starts with a dot";
    case NameRule::TwoDots:
      return "two dots in one name";
    case NameRule::LongBeforeExtension:
      return "a name longer than 8 characters before its extension; typed names are cut to 8+3";
    case NameRule::AboveRoot:
    case NameRule::TooLong:
      break;
  }
  return "a path that is too long or climbs above the root";
}

// A lock held elsewhere is reported as EWOULDBLOCK, a device opened for exclusive use as EBUSY.
// The explainer uses this same test to decide whether to look for a holder, so the lookup and the
// words agree.
bool isInUse(int error) { return error == EWOULDBLOCK || error == EBUSY; }
bool isRefused(int error) { return error == EACCES || error == EPERM; }

// Running out of descriptors is the limit's doing, not the file's or the device's that met it.
std::optional<Text> descriptorLimitWords(int error) {
  if (error == EMFILE) return Text("the limit of open files (ulimit -n) is reached");
  if (error == ENFILE) return Text("the system's limit of open files is reached");
  return std::nullopt;
}

// Advice is added when the node's facts give some, as in "permission denied: only root may open
// the device"; without it the bare reason stands.
Text permissionReason(const DeviceFindings& findings) {
  Text advice = accessAdvice(findings.node, findings.userName);
  return advice.empty() ? Text("permission denied") : "permission denied: " + advice;
}

Text deviceExplanation(const Failure& failure, const ExplainContext& context,
                       const DeviceFindings& findings) {
  const FailureDetail& detail = failure.detail();
  // The explainer picks its path for the lookup by this same rule. The two must stay alike, or the
  // findings would describe another node than the one named here.
  Text path = detail.name.empty() ? context.devicePath : detail.name;
  // COM1 on /dev/ttyS0 becomes "COM1: /dev/ttyS0", while a port that was named by its path has
  // that path as its label too and is named once.
  Text label = context.portLabel == path || context.portLabel.empty()
                   ? path
                   : context.portLabel + ": " + path;
  if (detail.refusal == DeviceRefusal::OwnTerminal) {
    return label + " is a terminal of this program, not a serial port";
  }
  if (detail.refusal == DeviceRefusal::SystemConsole) {
    return label + " is the system console, not a serial port";
  }
  if (!detail.note.empty()) return label + ": " + detail.note;
  int error = detail.systemError;
  if (isInUse(error)) {
    // The holder may be impossible to find, and its command may be unknown even when its process
    // number is not, so the sentence gets shorter with what is missing.
    if (!findings.holder) return label + " is in use by another program";
    Text holder = label + " is in use by process " + std::to_string(findings.holder->pid);
    return findings.holder->command.empty() ? holder
                                            : holder + " (" + findings.holder->command + ")";
  }
  if (isRefused(error)) return label + ": " + permissionReason(findings);
  if (isMissingDevice(error)) return label + ": no such device";
  if (error == ENOTTY) return label + ": not a serial device";
  if (error != 0) return label + ": " + systemWords(error);
  return label + ": " + lowerFirst(failure.words());
}

// A server's address, with what the connection ran into: the server's own words, or the errno.
Text networkExplanation(const Failure& failure, const ExplainContext& context) {
  const FailureDetail& detail = failure.detail();
  Text label = context.portLabel.empty() || context.portLabel == detail.name
                   ? detail.name
                   : context.portLabel + ": " + detail.name;
  if (!detail.note.empty()) return label + ": " + detail.note;
  if (detail.systemError != 0) return label + ": " + systemWords(detail.systemError);
  return label + ": " + lowerFirst(failure.words());
}

Text notFound(const Text& name, const Text& missingName) {
  // The missing name is compared in upper case and without the directory. If "data.text" was
  // looked for as "DATA.TEX", the two differ and the cut is explained; for "data.txt" and
  // "DATA.TXT" a plain "not found" is enough.
  if (missingName.empty() || typedFilePart(name) == missingName) return name + ": not found";
  return name + ": not found; typed names are cut to 8+3, and " + missingName + " does not exist";
}

Text fileExplanation(const Failure& failure, const ExplainContext& context) {
  const FailureDetail& detail = failure.detail();
  // Only a read names no file: the open before it did.
  if (detail.name.empty()) {
    return context.fileName + ": the file could not be read after " +
           std::to_string(context.bytesSent) + " bytes";
  }
  const Text& name = detail.name;
  int error = detail.systemError;
  if (isRefused(error)) return name + ": permission denied";
  // A missing file can show as an errno or as an error number without one, and both get the same
  // words.
  if (error == ENOENT || failure.number() == static_cast<int>(ErrorNumber::FileNotFound)) {
    return notFound(name, detail.missingName);
  }
  if (error == EISDIR) return name + ": is a directory";
  if (error == ESPIPE) return name + ": not a regular file";
  if (error != 0) return name + ": " + systemWords(error);
  // Reached with no errno set, so the error number is all that is left to tell the cause.
  switch (static_cast<ErrorNumber>(failure.number())) {
    case ErrorNumber::PathNotFound:
      return name + ": a directory in the path does not exist";
    case ErrorNumber::BadFileName:
      return name + ": the name rules refuse " + refusedNameReason(name);
    default:
      return name + ": " + lowerFirst(failure.words());
  }
}

// The port as the explanation names it when nothing more fitting is known.
Text labelOf(const ExplainContext& context) {
  return context.portLabel.empty() ? Text("the port") : context.portLabel;
}

// A description that does not parse counts as local, so a hang-up there is told as the device's.
bool overNetwork(const Text& description) {
  auto parsed = parsePortDescription(description);
  const auto* port = std::get_if<PortDescription>(&parsed);
  return port != nullptr && port->onNetwork();
}

Text lineExplanation(const Failure& failure, const ExplainContext& context) {
  Text after = " after " + std::to_string(context.bytesSent) + " bytes";
  Text label = labelOf(context);
  // A note is the most exact cause known, so it goes before the hang-up and the error number.
  if (!failure.detail().note.empty()) return label + ": " + failure.detail().note + after;
  if (context.hungUp && overNetwork(context.devicePath)) {
    return label + ": the server closed the connection" + after;
  }
  if (context.hungUp) return label + ": the device hung up" + after;
  switch (static_cast<ErrorNumber>(failure.number())) {
    case ErrorNumber::DeviceIoError:
      // Parity is named as a possible cause when the line checks it; otherwise a parity error
      // could not have been the fault.
      return label +
             (context.parityChecked ? ": line fault (overrun, parity or framing error, or break)"
                                    : ": line fault (overrun, framing error or break)") +
             after;
    case ErrorNumber::CommunicationBufferOverflow:
      return label + ": more bytes arrived than the receive buffer holds" + after;
    default:
      return label + ": " + lowerFirst(failure.words());
  }
}

}  // namespace

// EIO counts as missing too, since a terminal whose device has gone away can answer with it.
bool isMissingDevice(int error) {
  return error == ENOENT || error == ENODEV || error == ENXIO || error == EIO;
}

Text accessAdvice(const NodeFacts& node, const Text& userName) {
  // Joining the group helps when the group may both read and write the node. An unknown user name
  // leaves the word USER in the command for the reader to replace.
  if (node.groupMayReadWrite) {
    Text user = userName.empty() ? Text("USER") : userName;
    return "the device belongs to group " + node.ownerGroup + " (sudo usermod -aG " +
           node.ownerGroup + " " + user + ", then log in again)";
  }
  if (node.ownerUser.empty()) return {};
  // Joining the group would not help: only the owner may read and write it.
  return "only " + node.ownerUser + " may open the device";
}

Text explanationOf(const Failure& failure, const ExplainContext& context,
                   const DeviceFindings& findings) {
  // This must precede the choice by subject, which would otherwise put the errno down to the
  // device, file or server named in the failure.
  if (std::optional<Text> limit = descriptorLimitWords(failure.detail().systemError)) {
    return labelOf(context) + ": out of file descriptors: " + *limit;
  }
  switch (failure.detail().subject) {
    case FailureSubject::Device:
      return deviceExplanation(failure, context, findings);
    case FailureSubject::File:
      return fileExplanation(failure, context);
    case FailureSubject::Network:
      return networkExplanation(failure, context);
    case FailureSubject::Unknown:
      break;
  }
  // A fatal failure keeps its words as they are, with no port label or byte count, because it need
  // not concern the line.
  if (failure.kind() == FailureKind::Fatal) return failure.words();
  return lineExplanation(failure, context);
}

// With 512 bytes sent of a file that had 2048 when opened, the text reads "cut to 512 of 2048
// bytes".
Text cutFileExplanation(const Text& fileName, std::uint64_t sent, std::uint64_t sizeAtOpen) {
  return fileName + ": the file was cut to " + std::to_string(sent) + " of " +
         std::to_string(sizeAtOpen) + " bytes while it was sent";
}

Text discardedAtCloseExplanation(const Text& portLabel, std::uint64_t discarded) {
  return portLabel + ": the device never took the last " + std::to_string(discarded) +
         " bytes; they were discarded when the port was closed";
}

// A lock file names the holder; otherwise the system's lock table may.
std::optional<LockHolder> FailureExplainer::holderOf(const FailureDetail& detail,
                                                     const Text& path) {
  if (detail.holderPid == 0) return facts_.lockHolder(path);
  // The process number is already known here, so just its command is looked up.
  return LockHolder{detail.holderPid, facts_.commandOf(detail.holderPid)};
}

Text FailureExplainer::explain(const Failure& failure, const ExplainContext& context) {
  DeviceFindings findings;
  // Other subjects are explained without findings, so they cost no lookup and the findings stay
  // empty.
  if (failure.detail().subject == FailureSubject::Device) {
    Text path = failure.detail().name.empty() ? context.devicePath : failure.detail().name;
    findings.node = facts_.node(path);
    if (isInUse(failure.detail().systemError)) findings.holder = holderOf(failure.detail(), path);
    findings.userName = facts_.userName();
  }
  return explanationOf(failure, context, findings);
}

}  // namespace kovran
