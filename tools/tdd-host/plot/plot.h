// The picture: a value column of the input and every level's aggregate of
// it over time, drawn by gnuplot from data files in a private temporary
// directory, each series reduced to the picture's pixel columns first.
#ifndef TDD_HOST_PLOT_H_
#define TDD_HOST_PLOT_H_

#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "output_file.h"
#include "plot_reduce.h"
#include "signals.h"

namespace tdd::host {

class Plot {
 public:
  // Checks that /*in*/ target ends in .svg or .png, opens it as an
  // OutputFile and makes the temporary directory. Answers null and sets
  // /*out*/ error when any of that fails.
  static std::unique_ptr<Plot> Create(const std::string& target, std::string* error);
  // Removes the temporary directory and everything in it, and the drawing
  // unless Commit moved it into place.
  ~Plot();
  Plot(const Plot&) = delete;
  Plot& operator=(const Plot&) = delete;

  // Adds a series drawn as a line with this title; answers its index, or -1
  // and sets /*out*/ error when its data file cannot be made.
  int AddSeries(const std::string& title, std::string* error);
  // Adds the point (x, y) to a series; a NaN y leaves a gap.
  void AddPoint(int series, double x, double y) {
    series_[static_cast<std::size_t>(series)]->reduced.Add(x, y);
  }

  // The width of the picture in pixels: no series is drawn with more than
  // two points per pixel column.
  static constexpr int kWidth = 1200;
  static constexpr int kHeight = 600;

  // Writes the script and runs gnuplot on it, found on PATH. time_axis: x
  // is seconds since the epoch on the clocks of the time zone /*in*/ zone,
  // which the axis names. Answers false and sets /*out*/ error on failure;
  // the target is left as it was.
  bool Render(const std::string& title, const std::string& y_label, bool time_axis,
              const std::string& zone, std::string* error);
  // Puts the drawing in place (see OutputFile::Commit).
  bool Commit(std::string* error) { return target_file_.Commit(error); }

 private:
  struct Data {
    RemovedOnSignal file;
    int fd = -1;
    std::unique_ptr<OutputBuffer> out;
    std::string title;
    ColumnReducer reduced{kWidth};
    long points = 0;
    bool in_gap = true;  // no point since the last gap: a gap adds nothing
  };

  Plot(std::string target, bool png);
  // Appends the point (x, y) to the series' data file; a NaN y leaves a gap.
  static void WritePoint(Data* data, double x, double y);

  std::string target_;
  OutputFile target_file_;
  RemovedOnSignal dir_;
  RemovedOnSignal script_;
  bool png_;
  std::vector<std::unique_ptr<Data>> series_;
};

// text as a gnuplot single-quoted string.
std::string GnuplotQuote(const std::string& text);

}  // namespace tdd::host

#endif  // TDD_HOST_PLOT_H_
