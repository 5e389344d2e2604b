/*
 * Collects benchmark measurements in cells keyed by (home, figure) and renders them as a markdown
 * table or as a list of goal misses. The declare and add calls fix the order of rows, column
 * groups and relative-goal lines. The record calls fill cells in any order and create a cell on
 * first touch. Floors, ratios and misses are worked out anew on each render by `floorOf`,
 * `ratioOf`, `timeMisses` and `relativeMisses`, so `markdown` and `misses` always agree and
 * reflect every recording made before the call.
 */
#include "bench/ResultTable.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace tavro::bench {

namespace {

// Output longer than 63 characters is cut off by snprintf; `pattern` must consume exactly one
// double.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Wraps in markdown bold markers only when `miss` is true.
std::string bold(const std::string& text, bool miss) { return miss ? "**" + text + "**" : text; }

}  // namespace

// A repeated id is ignored, so the first title, goal and goal value win.
void ResultTable::declareFigure(const std::string& id, const std::string& title, Goal goal, double goalValue) {
  for (const FigureSpec& figure : figures_) {
    if (figure.id == id) return;
  }
  figures_.push_back(FigureSpec{id, title, goal, goalValue});
}

// A repeated (figure, reference) pair is ignored; the first goal value and minimum stay.
void ResultTable::declareRelativeGoal(const std::string& figure, const std::string& reference, double goalValue,
                                      double minimumReferenceMilliseconds) {
  for (const RelativeGoal& goal : relativeGoals_) {
    if (goal.figure == figure && goal.reference == reference) return;
  }
  relativeGoals_.push_back(RelativeGoal{figure, reference, goalValue, minimumReferenceMilliseconds});
}

void ResultTable::addHome(const std::string& label, const std::string& description) {
  homes_.emplace_back(label, description);
}

void ResultTable::recordMedian(const std::string& home, const std::string& figure, double milliseconds) {
  // operator[] creates the cell if absent; a second call replaces the median.
  cells_[{home, figure}].milliseconds = milliseconds;
}

void ResultTable::recordPeakRSS(const std::string& home, const std::string& figure, long kibibytes) {
  std::optional<long>& peak = cells_[{home, figure}].peakRSSKiB;
  // value_or(0) means a negative first value is stored as 0; recording 500 then 300 keeps 500.
  peak = std::max(peak.value_or(0), kibibytes);
}

void ResultTable::recordNote(const std::string& home, const std::string& figure, const std::string& note) {
  // A note does not clear a median; markdown shows the note only when no median exists.
  cells_[{home, figure}].note = note;
}

const ResultTable::Cell* ResultTable::cell(const std::string& home, const std::string& figure) const {
  const auto it = cells_.find({home, figure});
  return it == cells_.end() ? nullptr : &it->second;
}

// Takes the first floor figure in declaration order whose median is positive, so a floor with a
// zero or missing median falls through to the next one.
std::optional<double> ResultTable::floorOf(const std::string& home) const {
  for (const FigureSpec& figure : figures_) {
    if (figure.goal != Goal::floor) continue;
    const Cell* found = cell(home, figure.id);
    if (found != nullptr && found->milliseconds && *found->milliseconds > 0) return found->milliseconds;
  }
  return std::nullopt;
}

// Only the reference must be positive; a zero measured median gives ratio 0.
std::optional<double> ResultTable::relativeRatio(const std::string& home, const RelativeGoal& goal) const {
  const Cell* measured = cell(home, goal.figure);
  const Cell* reference = cell(home, goal.reference);
  if (measured == nullptr || reference == nullptr || !measured->milliseconds || !reference->milliseconds ||
      *reference->milliseconds <= 0) {
    return std::nullopt;
  }
  return *measured->milliseconds / *reference->milliseconds;
}

// Example: measured 30, reference 100, goal 0.25, minimum 50 gives ratio 0.3, a miss; with
// reference 40 the ratio 0.75 is shown but not a miss. Dereferencing `reference` is sound because
// a ratio implies both cells exist.
bool ResultTable::relativeMisses(const std::string& home, const RelativeGoal& goal) const {
  const std::optional<double> ratio = relativeRatio(home, goal);
  const Cell* reference = cell(home, goal.reference);
  return ratio && *ratio >= goal.goalValue && *reference->milliseconds >= goal.minimumReferenceMilliseconds;
}

const ResultTable::FigureSpec* ResultTable::spec(const std::string& id) const {
  for (const FigureSpec& figure : figures_) {
    if (figure.id == id) return &figure;
  }
  return nullptr;
}

// Computed for every goal kind, so the chosen floor figure shows 1.000 and `none` figures still
// get a ratio.
std::optional<double> ResultTable::ratioOf(const std::string& home, const FigureSpec& figure) const {
  const Cell* found = cell(home, figure.id);
  const std::optional<double> floor = floorOf(home);
  if (found == nullptr || !found->milliseconds || !floor) return std::nullopt;
  return *found->milliseconds / *floor;
}

// Floor and `none` figures never miss; reaching the goal value exactly counts as a miss.
bool ResultTable::timeMisses(const std::string& home, const FigureSpec& figure) const {
  const Cell* found = cell(home, figure.id);
  if (found == nullptr || !found->milliseconds) return false;
  if (figure.goal == Goal::millisecondsBelow) return *found->milliseconds >= figure.goalValue;
  if (figure.goal == Goal::ratioBelow) {
    const std::optional<double> ratio = ratioOf(home, figure);
    return ratio && *ratio >= figure.goalValue;
  }
  return false;
}

std::string ResultTable::markdown() const {
  std::ostringstream out;
  out << "| figure | goal |";
  for (const auto& [label, description] : homes_) out << " " << label << " ms | " << label << " × floor | " << label << " peak RSS MiB |";
  out << "\n|---|---|";
  for (std::size_t i = 0; i < homes_.size(); ++i) out << "--:|--:|--:|";
  out << "\n";
  for (const FigureSpec& figure : figures_) {
    std::string goal;
    switch (figure.goal) {
      case Goal::floor: goal = "reference"; break;
      case Goal::ratioBelow: goal = format("< %.2f × floor", figure.goalValue); break;
      case Goal::millisecondsBelow: goal = format("< %.0f ms", figure.goalValue); break;
      case Goal::none: goal = "—"; break;
    }
    out << "| " << figure.title << " | " << goal << " |";
    for (const auto& [label, description] : homes_) {
      const Cell* found = cell(label, figure.id);
      // A cell holding only a peak RSS also prints as three dashes.
      if (found == nullptr || (!found->milliseconds && found->note.empty())) {
        out << " — | — | — |";
        continue;
      }
      // The note replaces the median and dashes out the ratio and RSS columns, even if a peak was
      // recorded.
      if (!found->milliseconds) {
        out << " " << found->note << " | — | — |";
        continue;
      }
      const bool miss = timeMisses(label, figure);
      // Below 10 ms two decimals, else one: 9.876 prints "9.88", 12.34 prints "12.3".
      out << " " << bold(format(*found->milliseconds < 10 ? "%.2f" : "%.1f", *found->milliseconds), miss) << " |";
      const std::optional<double> ratio = ratioOf(label, figure);
      out << " " << (ratio ? bold(format("%.3f", *ratio), miss) : std::string("—")) << " |";
      if (found->peakRSSKiB) {
        // KiB to MiB, bolded apart from the time goal: 70000 KiB is 68.4 MiB, at or above 64, so
        // it is bold.
        const double mib = static_cast<double>(*found->peakRSSKiB) / 1024.0;
        out << " " << bold(format("%.1f", mib), mib >= kPeakRSSGoalMiB) << " |";
      } else {
        out << " — |";
      }
    }
    out << "\n";
  }
  for (const RelativeGoal& goal : relativeGoals_) {
    const FigureSpec* figure = spec(goal.figure);
    const FigureSpec* reference = spec(goal.reference);
    // Relative goals naming an undeclared figure are skipped without output.
    if (figure == nullptr || reference == nullptr) continue;
    out << "\n" << figure->title << " ÷ " << reference->title << " (goal < " << format("%.2f", goal.goalValue)
        << " where the reference takes " << format("%.0f", goal.minimumReferenceMilliseconds) << " ms or more):";
    for (const auto& [label, description] : homes_) {
      const std::optional<double> ratio = relativeRatio(label, goal);
      out << " " << label << " " << (ratio ? bold(format("%.3f", *ratio), relativeMisses(label, goal)) : "—") << ";";
    }
    out << "\n";
  }
  out << "\nColumns per database: " ;
  for (std::size_t i = 0; i < homes_.size(); ++i) out << (i ? "; " : "") << homes_[i].first << " = " << homes_[i].second;
  out << ".\nBold: misses its goal (or peak RSS ≥ " << format("%.0f", kPeakRSSGoalMiB) << " MiB).\n";
  return out.str();
}

// Home-major order; one figure can add both a time line and an RSS line.
std::vector<std::string> ResultTable::misses() const {
  std::vector<std::string> lines;
  for (const auto& [label, description] : homes_) {
    for (const FigureSpec& figure : figures_) {
      const Cell* found = cell(label, figure.id);
      if (found == nullptr) continue;
      if (timeMisses(label, figure)) {
        const std::optional<double> ratio = ratioOf(label, figure);
        // `timeMisses` returned true only for a cell with a median, so the dereference holds.
        lines.push_back(label + ": " + figure.title + ": " + format("%.1f ms", *found->milliseconds) +
                        (ratio ? format(" = %.3f × floor", *ratio) : std::string()));
      }
      if (found->peakRSSKiB && static_cast<double>(*found->peakRSSKiB) / 1024.0 >= kPeakRSSGoalMiB) {
        lines.push_back(label + ": " + figure.title + ": peak RSS " +
                        format("%.1f MiB", static_cast<double>(*found->peakRSSKiB) / 1024.0));
      }
    }
  }
  for (const auto& [label, description] : homes_) {
    for (const RelativeGoal& goal : relativeGoals_) {
      const std::optional<double> ratio = relativeRatio(label, goal);
      const FigureSpec* figure = spec(goal.figure);
      const FigureSpec* reference = spec(goal.reference);
      // `relativeMisses` true implies `ratio` is set, which makes the later `*ratio` valid.
      if (!relativeMisses(label, goal) || figure == nullptr || reference == nullptr) continue;
      lines.push_back(label + ": " + figure->title + ": " + format("%.3f", *ratio) + " × " + reference->title);
    }
  }
  return lines;
}

}  // namespace tavro::bench
