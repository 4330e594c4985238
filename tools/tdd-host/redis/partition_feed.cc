/*
 * Turns input entries into output rows by way of the CSV line each stands for: the line is parsed
 * and checked, added to its key's chain, and the rows left in the shape's log are split into cells
 * again. Begin has to succeed first, from the first entry or from a restored form, because it
 * fixes the columns, the time form and the shape on which the chains are built. Keys fed since the
 * last save wait in a list that TakeChanged turns into bytes, while SavedForm writes the rest in
 * the order in which Restore reads it.
 */
#include "partition_feed.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "csv_input.h"
#include "na_tokens.h"
#include "run_setup.h"
#include "stream_layout.h"
#include "write_row.h"

namespace tdd::host {
namespace {

// Partitions begin and end on threads of their own; the managers of their
// shapes are made and ended through the module's factory one at a time.
std::mutex& ShapeMutex() {
  // A static of the function is made once, even when several threads arrive together, so feeds on
  // different threads share this one lock.
  static std::mutex mutex;
  return mutex;
}

// The saved form's layout: u32 count of strings, then each as a u32 length
// and its bytes: the settings text, the columns, the form's flags and
// origin. Little-endian, as the state file.
void PutU32(std::uint32_t v, std::string* out) {
  // The lowest byte goes first whatever the machine's own order: 258 is written as the bytes 2, 1,
  // 0, 0.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutString(std::string_view text, std::string* out) {
  PutU32(static_cast<std::uint32_t>(text.size()), out);
  out->append(text);
}
// Takes the number off the front of the view; with fewer than four bytes left it answers false and
// moves nothing.
bool TakeU32(std::string_view* in, std::uint32_t* v) {
  if (in->size() < 4) return false;
  *v = 0;
  // The step through unsigned char matters where char is signed: a byte 0xff would otherwise widen
  // with all its upper bits set and spoil the other bytes of the number.
  for (int i = 0; i < 4; ++i)
    *v |= static_cast<std::uint32_t>(static_cast<unsigned char>((*in)[i])) << (8 * i);
  in->remove_prefix(4);
  return true;
}
// The text is a view into the input's bytes, not a copy, so those bytes must outlive it. A length
// greater than what is left answers false, with the four length bytes already taken.
bool TakeString(std::string_view* in, std::string_view* text) {
  std::uint32_t size = 0;
  if (!TakeU32(in, &size) || in->size() < size) return false;
  *text = in->substr(0, size);
  in->remove_prefix(size);
  return true;
}

// Copies the bits as they stand, so a time comes back exactly equal, with no rounding on the way
// through text.
void PutDouble(double v, std::string* out) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out->append(bytes, sizeof v);
}
bool TakeDouble(std::string_view* in, double* v) {
  if (in->size() < sizeof *v) return false;
  std::memcpy(v, in->data(), sizeof *v);
  in->remove_prefix(sizeof *v);
  return true;
}

// The parser's message without its "input:line: " opening, which an entry
// has no use for.
std::string CellMessage(const std::string& message) {
  // In "in:7: bad cell" the first ": " is at 4, which leaves "bad cell". A message without one is
  // handed back whole.
  const std::size_t opening = message.find(": ");
  return opening == std::string::npos ? message : message.substr(opening + 2);
}

}  // namespace

// Walks the columns, not the fields, so that the line keeps the header's order whatever the
// entry's order is. On failure the line may be half made and is not to be used.
bool EntryToLine(const EntryFields& fields, const std::vector<std::string>& names,
                 std::string* line, std::string* error) {
  line->clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view* value = nullptr;
    // A producer writes the fields in the columns' order.
    if (i < fields.size() && fields[i].first == names[i]) {
      value = &fields[i].second;
    } else {
      // Reached when the entry is out of order or lacks the column. The search goes on after a
      // match, so of two fields with this name the later one is taken.
      for (const auto& field : fields) {
        if (field.first == names[i]) value = &field.second;
      }
    }
    if (value == nullptr) {
      *error = "the field \"" + names[i] + "\" is missing";
      return false;
    }
    if (i > 0) line->push_back(',');
    AppendCsvCell(*value, line);
  }
  // Every column has found its field by now, so with distinct column names a different count means
  // a surplus: a name that no column has, or a repeat. Columns a, b and fields a, b, a hold no
  // unknown name and so end as a field given twice.
  if (fields.size() != names.size()) {
    for (const auto& field : fields) {
      if (std::find(names.begin(), names.end(), field.first) == names.end()) {
        *error = "the field " + ShowCell(field.first) + " is no column of the stream";
        return false;
      }
    }
    *error = "a field is given twice";
    return false;
  }
  return true;
}

// The row is split in full before a cell is appended, so a malformed row leaves the cells as they
// were. What the caller already put there stays in front.
bool RowToFields(std::string_view row, std::vector<std::string>* cells) {
  if (!row.empty() && row.back() == '\n') row.remove_suffix(1);
  std::vector<std::string_view> views;
  SplitError split;
  if (!SplitCells(row, &views, &split)) return false;
  for (const std::string_view cell : views) cells->push_back(Unquote(cell));
  return true;
}

PartitionFeed::PartitionFeed(ModuleHost* host, const Options& options, int partition,
                             int partitions)
    : host_(host), options_(options), partition_(partition), partitions_(partitions) {}

// The chains go before their shape's managers.
PartitionFeed::~PartitionFeed() {
  // Cleared by hand because the shape is reset in this body, before the members' own destructors
  // run, and the chains hold on to that shape from their construction.
  series_.clear();
  const std::lock_guard<std::mutex> lock(ShapeMutex());
  shape_.reset();
}

std::string PartitionFeed::SettingsText() const {
  std::string text;
  // Relies on value_names_, so the text is meaningful only after Begin has filled it. The length
  // before each name and value keeps two different lists of settings from giving the same bytes.
  for (const StateSetting& setting : StateSettings(options_, value_names_)) {
    PutString(setting.name, &text);
    PutString(setting.value, &text);
  }
  return text;
}

bool PartitionFeed::Begin(const std::vector<std::string>& names, std::string_view first_line,
                          bool iso, std::string* message, int* status) {
  // An entry's fields are cells, never split: the line made of them is
  // split at commas whatever delimiter the producer read.
  const ColumnChoice choice{options_.time_column, options_.columns, options_.key, ','};
  *status = LayOutColumns(names, choice, "the first entry", &layout_, message);
  // On this way out names_ has not been set, so the feed still counts as not begun.
  if (*status != kExitOk) return false;
  names_ = names;
  // A real first line decides the time form by its time cell; Restore passes an empty line, and
  // the saved iso stands.
  if (!first_line.empty()) iso = TimeColumnIsIso(first_line, layout_.time);
  value_names_ = {names_[static_cast<std::size_t>(layout_.time)]};
  for (const int column : layout_.values)
    value_names_.push_back(names_[static_cast<std::size_t>(column)]);
  iso_ = iso;
  // The times as a file run reads them: ISO times and epoch counts in
  // ticks of the chain's unit, --tz's zone.
  const bool counted = iso || options_.epoch_ns > 0;
  ticks_ = counted ? ChooseTimeTicks(options_.chain, options_.chain_unit_us) : TimeTicks{};
  if (!counted && options_.chain_has_durations) {
    *message =
        "--chain: a numeric time with durations and no --epoch: give --epoch "
        "s|ms|us|ns, the unit that the numbers count since 1970";
    *status = kExitUsage;
    return false;
  }
  setting_.epoch_ns = options_.epoch_ns;
  if (!options_.time_zone.empty() &&
      !ZoneClock::Find(options_.time_zone, &setting_.zone, message)) {
    *status = kExitUsage;
    return false;
  }
  // The first of value_names_ is the time column and is not a value: one time and two values give
  // 3 - 1 = 2.
  const Chain::Config config =
      ChainConfig(options_, ticks_, static_cast<int>(value_names_.size()) - 1, false);
  {
    // The lock covers only the making of the shape, so feeds on other threads wait no longer than
    // that.
    const std::lock_guard<std::mutex> lock(ShapeMutex());
    shape_ = ChainShape::Make(host_, config, message);
  }
  if (shape_ == nullptr) {
    *status = kExitModule;
    return false;
  }
  parser_ = std::make_unique<CsvLineParser>(names_, layout_, ticks_, iso, std::string(),
                                            NaTokens(options_.na_tokens),
                                            /*arrival_order=*/true);
  parser_->AdoptCodec(TimeCodec(ticks_, iso_, setting_));
  // The number of value cells to format in a row. With items it is columns times aggregations, so
  // two value columns and three aggregations give 6.
  columns_ = options_.emit == EmitMode::kItems ? config.value_count * shape_->aggregations()
                                               : shape_->aggregate_count();
  wanted_ = options_.emit == EmitMode::kItems ? RowLog::Kind::kItem : RowLog::Kind::kAggregate;
  written_.clear();
  if (!options_.levels.empty()) {
    // One mark for each level of the chain: levels 0 and 2 of a chain of three give 1, 0, 1. Left
    // empty, the marks let rows of every level through.
    written_.assign(options_.chain.size(), 0);
    for (const int level : options_.levels) written_[static_cast<std::size_t>(level)] = 1;
  }
  // The output entries' fields are the file mode's header, cell by cell.
  row_names_.clear();
  RowToFields(HeaderText(OutputNames(options_, value_names_), options_.emit,
                         shape_->aggregate_count(), options_.key),
              &row_names_);
  // Feed hands the parser bare pointers to these two arrays, so they must have their full size
  // before the first line is parsed.
  values_.resize(static_cast<std::size_t>(parser_->value_count()));
  set_.resize(values_.size());
  return true;
}

PartitionFeed::Series* PartitionFeed::Find(std::string_view key, std::string* message) {
  // The hash and the comparison both take a string_view, so a known key is found without making a
  // string.
  if (const auto found = series_.find(key); found != series_.end()) return &found->second;
  const auto made = series_.try_emplace(std::string(key), shape_.get()).first;
  Series& series = made->second;
  // Both this pointer and the Series pointers kept in changed_ stay good as the map grows, since
  // an unordered_map does not move its elements when it rehashes.
  series.key = &made->first;
  if (!series.chain.Build(message)) {
    // A chain that could not be built must not stay in the map, or the next entry of the key would
    // find it and use it.
    series_.erase(series_.find(key));
    return nullptr;
  }
  return &series;
}

PartitionFeed::Fed PartitionFeed::Feed(const EntryFields& fields,
                                       std::vector<std::vector<std::string>>* rows,
                                       std::string* message) {
  if (names_.empty()) {
    std::vector<std::string> names;
    for (const auto& field : fields) names.emplace_back(field.first);
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line.push_back(',');
      AppendCsvCell(fields[i].second, &line);
    }
    int status = kExitOk;
    if (!Begin(names, line, false, message, &status)) {
      // Begin may have set names_ before it failed. Emptied again, they make the next entry start
      // over as the first one.
      names_.clear();
      // A column that the command line names wrongly is no fault of the
      // entry: the worker stops.
      failed_status_ = status;
      return status == kExitInput ? Fed::kBad : Fed::kFail;
    }
  }
  if (!EntryToLine(fields, names_, &line_, message)) return Fed::kBad;
  double time = 0;
  if (!parser_->Parse(line_, 0, &time, values_.data(), set_.data(), message)) {
    *message = CellMessage(*message);
    return Fed::kBad;
  }
  const std::string_view key = parser_->key();
  // Checked before Find, so that a key of another partition leaves no chain behind here.
  if (const int owner = PartitionOfKey(key, partitions_); owner != partition_) {
    *message = "the key " + ShowCell(key) + " belongs to partition " + std::to_string(owner);
    return Fed::kBad;
  }
  Series* series = Find(key, message);
  if (series == nullptr) return Fed::kFail;
  // Compares only within one key, and equal times pass: after 10 another 10 is taken and 9 is
  // refused. The check comes before the chain is touched, so a refused entry changes neither the
  // chain nor its saved state.
  if (options_.order != TimeOrder::kArrival && series->fed && time < series->previous_time) {
    char previous[TimeCodec::kMaxTimeLength];
    *message = "column " + std::to_string(layout_.time + 1) + " (" +
               names_[static_cast<std::size_t>(layout_.time)] +
               "): earlier than the key's time before, " +
               std::string(previous, parser_->codec().Format(series->previous_time, previous));
    return Fed::kBad;
  }
  series->previous_time = time;
  // With entries in order of arrival the time may step back, so the newest is kept apart from the
  // previous: times 10 and then 8 leave previous 8 and newest 10.
  series->newest = series->fed ? std::max(series->newest, time) : time;
  series->fed = true;
  // The flag keeps a key from being listed twice, however many entries it gets between two saves.
  if (!series->changed) {
    series->changed = true;
    changed_.push_back(series);
  }
  RowLog& log = shape_->rows();
  const bool taken = series->chain.Add(time, values_.data(), set_.data());
  log.ForEach([&](const RowLog::Row& row) {
    if (row.kind != wanted_ ||
        (!written_.empty() && written_[static_cast<std::size_t>(row.level)] == 0))
      return;
    // FormatRow writes through a bare pointer, so the buffer gets the greatest length of a row
    // beforehand; the returned end tells how much was used.
    row_text_.resize(MaxRowLength(columns_));
    char* end = FormatRow(row, columns_, parser_->codec(), options_.precision, row_text_.data());
    std::vector<std::string>& cells = rows->emplace_back();
    cells.emplace_back(key);
    RowToFields(
        std::string_view(row_text_.data(), static_cast<std::size_t>(end - row_text_.data())),
        &cells);
  });
  // The log belongs to the shape that all keys share. It is emptied even when the chain refused
  // the item, or these rows would come out again under the next entry's key.
  log.Clear();
  if (!taken) {
    *message = "the module did not take the item made from the entry";
    return Fed::kFail;
  }
  if (series->chain.lost_rows()) {
    *message = "the module reported an update of a window without its aggregate";
    return Fed::kFail;
  }
  return Fed::kRows;
}

std::string PartitionFeed::SavedForm() const {
  if (names_.empty()) return {};
  std::string form;
  PutString(SettingsText(), &form);
  PutU32(static_cast<std::uint32_t>(names_.size()), &form);
  for (const std::string& name : names_) PutString(name, &form);
  const TimeCodec::Origin origin = parser_->codec().origin();
  // Four flags of one byte each, then the origin's microseconds as decimal text. Restore reads
  // them by position, so a change here needs the same change there.
  form.push_back(iso_ ? 1 : 0);
  form.push_back(origin.fixed ? 1 : 0);
  form.push_back(origin.date_only ? 1 : 0);
  form.push_back(origin.zoned ? 1 : 0);
  PutString(std::to_string(origin.micros), &form);
  return form;
}

bool PartitionFeed::TakeChanged(std::vector<std::pair<std::string, std::string>>* states,
                                std::string* error) {
  for (Series* series : changed_) {
    std::size_t size = 0;
    // The buffer is reused from key to key; size tells how many of its bytes belong to this chain.
    if (!SaveChain(series->chain, &buffer_, &size, error)) return false;
    std::string bytes;
    PutDouble(series->previous_time, &bytes);
    PutDouble(series->newest, &bytes);
    bytes.append(reinterpret_cast<const char*>(buffer_.data()), size);
    series->changed = false;
    states->emplace_back(*series->key, std::move(bytes));
  }
  changed_.clear();
  return true;
}

bool PartitionFeed::Restore(
    std::string_view form, const std::vector<std::pair<std::string_view, std::string_view>>& states,
    std::string* error, int* status) {
  *status = kExitInput;
  std::string_view in = form;
  std::string_view settings;
  std::uint32_t count = 0;
  // Each name takes at least its four length bytes, so a count greater than the number of bytes
  // left cannot be true and is refused before the loop.
  if (!TakeString(&in, &settings) || !TakeU32(&in, &count) || count > in.size()) {
    *error = "the saved form is damaged";
    return false;
  }
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name;
    if (!TakeString(&in, &name)) {
      *error = "the saved form is damaged";
      return false;
    }
    names.emplace_back(name);
  }
  std::string_view micros;
  if (in.size() < 4) {
    *error = "the saved form is damaged";
    return false;
  }
  const bool iso = in[0] != 0;
  TimeCodec::Origin origin;
  origin.fixed = in[1] != 0;
  origin.date_only = in[2] != 0;
  origin.zoned = in[3] != 0;
  in.remove_prefix(4);
  if (!TakeString(&in, &micros) || !in.empty()) {
    *error = "the saved form is damaged";
    return false;
  }
  origin.micros = std::stoll(std::string(micros));
  if (!Begin(names, {}, iso, error, status)) return false;
  *status = kExitInput;
  // Can be compared only now, since SettingsText needs the column names that Begin has just laid
  // out.
  if (settings != SettingsText()) {
    *error =
        "the partition was worked with other options (--chain, --unit, --agg, --manager, "
        "--emit, --order or --key): give those of its first worker";
    *status = kExitUsage;
    return false;
  }
  // Begin gave the parser a new codec without the saved origin. This one replaces it before an
  // entry is parsed, so that new times are read against the same origin as those before the
  // restart.
  TimeCodec codec(ticks_, iso_, setting_);
  codec.set_origin(origin);
  parser_->AdoptCodec(codec);
  // Undoes the layout of TakeChanged: the previous time, the newest time, and what remains is the
  // chain's own bytes.
  for (const auto& [key, bytes] : states) {
    std::string_view rest = bytes;
    double previous_time = 0, newest = 0;
    if (!TakeDouble(&rest, &previous_time) || !TakeDouble(&rest, &newest)) {
      *error = "the saved state of the key " + ShowCell(key) + " is damaged";
      return false;
    }
    Series* series = Find(key, error);
    if (series == nullptr) {
      *status = kExitModule;
      return false;
    }
    if (!RestoreChain(series->chain, rest)) {
      *error = "the module refused the saved chain of the key " + ShowCell(key);
      return false;
    }
    series->previous_time = previous_time;
    series->newest = newest;
    // Makes the next entry's time be compared with the restored one. The changed flag stays false,
    // so a restored key is not saved again until it is fed.
    series->fed = true;
  }
  return true;
}

}  // namespace tdd::host
