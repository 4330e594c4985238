/*
 * Encodes Redis commands as arrays of length-prefixed strings, straight into the caller's byte
 * buffer. Field names are encoded once by the constructor and the start of a command once by Head,
 * so Append only joins these ready pieces with the id and the values. EndCommand closes each
 * command after its last byte.
 */
#include "xadd_format.h"

#include <charconv>
#include <cstring>

namespace tdd::host {
namespace {

// Appends "$LENGTH\r\nBYTES\r\n".
void AppendBulk(std::string_view bytes, std::string* out) {
  char length[24];
  char* const end = std::to_chars(length, length + sizeof length, bytes.size()).ptr;
  const std::size_t length_size = static_cast<std::size_t>(end - length);
  const std::size_t at = out->size();
  // One resize to the exact final size, then plain writes: "XADD" takes 1 + 1 + 2 + 4 + 2 = 10
  // bytes.
  out->resize(at + 1 + length_size + 2 + bytes.size() + 2);
  char* to = out->data() + at;
  *to++ = '$';
  std::memcpy(to, length, length_size);
  to += length_size;
  *to++ = '\r';
  *to++ = '\n';
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  to += bytes.size();
  *to++ = '\r';
  *to = '\n';
}

}  // namespace

XaddFormat::XaddFormat(const std::vector<std::string>& names) : fields_(names.size()) {
  for (const std::string& name : names) AppendBulk(name, &names_.emplace_back());
}

std::string XaddFormat::Head(std::string_view key) const {
  // The command word, the key and the id make three, and each field adds a name and a value: two
  // fields give "*7".
  std::string head = "*" + std::to_string(3 + 2 * fields_) + "\r\n";
  AppendBulk("XADD", &head);
  AppendBulk(key, &head);
  return head;
}

bool XaddFormat::Append(std::string_view head, EntryId id, std::span<const std::string_view> values,
                        FormattedCommands* commands) const {
  if (values.size() != fields_) return false;
  std::string& out = commands->bytes;
  out.append(head);
  char text[48];
  // The longest 64-bit number has 20 characters with its sign, so both numbers and the dash need
  // at most 41 of the 48.
  char* end = std::to_chars(text, text + 20, id.ms).ptr;
  *end++ = '-';
  end = std::to_chars(end, text + sizeof text, id.seq).ptr;
  AppendBulk(std::string_view(text, static_cast<std::size_t>(end - text)), &out);
  for (std::size_t i = 0; i < fields_; ++i) {
    out.append(names_[i]);
    AppendBulk(values[i], &out);
  }
  commands->EndCommand();
  return true;
}

void AppendCommand(std::span<const std::string_view> arguments, FormattedCommands* commands) {
  std::string& out = commands->bytes;
  out.push_back('*');
  out.append(std::to_string(arguments.size()));
  out.append("\r\n");
  for (const std::string_view argument : arguments) AppendBulk(argument, &out);
  commands->EndCommand();
}

}  // namespace tdd::host
