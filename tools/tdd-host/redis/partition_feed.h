// One partition's readings through its keys' chains: an input entry (its
// fields the CSV's columns) becomes the CSV line it stands for, is parsed
// and checked as the file mode parses and checks a line, and feeds its
// key's chain; the rows come out as output entries, one field a cell, the
// same rows and cells as the file mode writes for the partition's lines.
// Each partition has its own chains, so that it commits on its own.
#ifndef TDD_HOST_REDIS_PARTITION_FEED_H_
#define TDD_HOST_REDIS_PARTITION_FEED_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain.h"
#include "line_parser.h"
#include "module_host.h"
#include "options.h"
#include "row_log.h"
#include "state_file.h"
#include "time_ticks.h"

namespace tdd::host {

// An entry's fields in their order: name, value.
using EntryFields = std::vector<std::pair<std::string_view, std::string_view>>;

// The CSV line that /*in*/ fields stand for, cells in the order of /*in*/
// names (the header's columns), into /*out*/ line. Answers false with
// /*out*/ error naming a field that is missing, or one that no column has.
bool EntryToLine(const EntryFields& fields, const std::vector<std::string>& names,
                 std::string* line, std::string* error);

// Appends the cells of /*in*/ row, one CSV row (its line break optional),
// to /*out*/ cells, a quoted one unquoted; answers false for a malformed row.
bool RowToFields(std::string_view row, std::vector<std::string>* cells);

class PartitionFeed {
 public:
  // /*in*/ host, options and settings (StateSettings of the run without the
  // columns) outlive the feed. partition of partitions: a key of another is
  // a bad entry.
  PartitionFeed(ModuleHost* host, const Options& options, int partition, int partitions);
  ~PartitionFeed();
  PartitionFeed(const PartitionFeed&) = delete;
  PartitionFeed& operator=(const PartitionFeed&) = delete;

  enum class Fed {
    kRows,  // taken; its rows appended
    kBad,   // refused, with a message: the entry goes to the bad stream
    kFail,  // the module failed (exit status 3), with a message
  };
  // Takes the entry /*in*/ fields; appends its rows' fields to /*out*/ rows.
  // kFail ends the worker with failed_status().
  Fed Feed(const EntryFields& fields, std::vector<std::vector<std::string>>* rows,
           std::string* message);

  // What a commit saves besides the chains: the input's columns, the time
  // column's form and the settings, as bytes; empty before the first entry.
  std::string SavedForm() const;
  // The saved state of every key fed since the last call, as (key, bytes)
  // into /*out*/ states; answers false with /*out*/ error when the module
  // does not save a chain.
  bool TakeChanged(std::vector<std::pair<std::string, std::string>>* states, std::string* error);
  // Restores the form and then every key's state; answers false with
  // /*out*/ error (and /*out*/ status 1, or 2 for other settings) and the
  // feed unusable.
  bool Restore(std::string_view form,
               const std::vector<std::pair<std::string_view, std::string_view>>& states,
               std::string* error, int* status);

  // The output entries' field names, once the first entry is taken.
  const std::vector<std::string>& row_names() const { return row_names_; }
  int failed_status() const { return failed_status_; }
  std::int64_t keys() const { return static_cast<std::int64_t>(series_.size()); }

 private:
  struct Series {
    explicit Series(ChainShape* shape) : chain(shape) {}
    Chain chain;
    double previous_time = 0;
    double newest = 0;
    bool fed = false;                  // a line taken (or restored)
    bool changed = false;              // fed since the last TakeChanged
    const std::string* key = nullptr;  // the map's
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>()(key);
    }
  };

  // Fixes the columns from the first entry's /*in*/ field names, and the
  // time form from its /*in*/ first_line, or iso when that is empty (a
  // restored form); answers false with /*out*/ message and exit
  // /*out*/ status (1: the entry's fields make no columns; 2: the command
  // line names a column they lack; 3: the module made no manager).
  bool Begin(const std::vector<std::string>& names, std::string_view first_line, bool iso,
             std::string* message, int* status);
  Series* Find(std::string_view key, std::string* message);
  std::string SettingsText() const;

  ModuleHost* host_;
  const Options& options_;
  int partition_;
  int partitions_;
  std::vector<std::string> names_;        // the input's columns; empty until the first entry
  std::vector<std::string> value_names_;  // the time column, then the value columns
  std::vector<std::string> row_names_;    // the output entries' fields
  ColumnLayout layout_;
  bool iso_ = false;
  TimeTicks ticks_;
  TimeSetting setting_;  // --epoch and --tz
  std::unique_ptr<ChainShape> shape_;
  std::unique_ptr<CsvLineParser> parser_;
  int columns_ = 0;
  RowLog::Kind wanted_ = RowLog::Kind::kAggregate;
  int failed_status_ = kExitModule;
  std::vector<unsigned char> written_;  // by level, whether its rows are; empty: all
  std::unordered_map<std::string, Series, Hash, std::equal_to<>> series_;
  std::vector<Series*> changed_;
  std::string line_;
  std::vector<double> values_;
  std::vector<unsigned char> set_;
  std::string row_text_;
  std::vector<unsigned char> buffer_;
};

}  // namespace tdd::host

#endif  // TDD_HOST_REDIS_PARTITION_FEED_H_
