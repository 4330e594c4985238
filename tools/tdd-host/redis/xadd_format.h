// The producer's XADD commands written straight in the wire format, the
// bytes hiredis's own formatter makes for the same arguments, without a
// string or an argument vector a line.
#ifndef TDD_HOST_REDIS_XADD_FORMAT_H_
#define TDD_HOST_REDIS_XADD_FORMAT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis_client.h"

namespace tdd::host {

// A stream entry's id "ms-seq".
struct EntryId {
  std::int64_t ms = 0;
  std::int64_t seq = 0;

  std::string text() const { return std::to_string(ms) + "-" + std::to_string(seq); }
};

// XADD KEY ID NAME1 VALUE1 NAME2 VALUE2 ... for entries whose fields are
// always the same names, in the same order.
class XaddFormat {
 public:
  explicit XaddFormat(const std::vector<std::string>& names);

  // The start of every XADD to /*in*/ key, made once a stream.
  std::string Head(std::string_view key) const;
  // Appends XADD to the stream of /*in*/ head with /*in*/ id and /*in*/
  // values, one a name, to /*out*/ commands as one command. Answers false,
  // appending nothing, when there are not as many values as names.
  bool Append(std::string_view head, EntryId id, std::span<const std::string_view> values,
              FormattedCommands* commands) const;
  std::size_t fields() const { return fields_; }

 private:
  std::size_t fields_;
  std::vector<std::string> names_;  // each name's bulk string, whole
};

// Appends the command of /*in*/ arguments, whatever it is, to /*out*/
// commands as one command, as hiredis's formatter writes it.
void AppendCommand(std::span<const std::string_view> arguments, FormattedCommands* commands);

}  // namespace tdd::host

#endif  // TDD_HOST_REDIS_XADD_FORMAT_H_
