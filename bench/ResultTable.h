#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavro::bench {

// The figures of one benchmark run, by home (a sample database size) and figure, and the
// markdown table they make: each figure's median, its ratio to the same home's floor figure, the
// peak resident set size while it ran, and whether it meets its goal.
//
// Not thread-safe.
class ResultTable {
 public:
  enum class Goal {
    floor,           // the reference every ratio divides by
    ratioBelow,      // median / floor below the goal value
    millisecondsBelow,
    none,
  };
  static constexpr double kPeakRSSGoalMiB = 64;

  // Figures appear in the order they are declared; a figure id is declared once.
  void declareFigure(const std::string& id, const std::string& title, Goal goal, double goalValue = 0);
  // Holds `figure` to a goal against `reference`, another figure of the same home, rather than
  // the open floor: listed under the table per home as figure / reference, a miss at or above
  // `goalValue` in homes where the reference takes at least `minimumReferenceMilliseconds` (below
  // that the ratio is listed without a goal). Declared once per pair; both figures must be
  // declared.
  void declareRelativeGoal(const std::string& figure, const std::string& reference, double goalValue,
                           double minimumReferenceMilliseconds);
  // Homes appear as column groups in the order they are added.
  void addHome(const std::string& label, const std::string& description);

  void recordMedian(const std::string& home, const std::string& figure, double milliseconds);
  // Keeps the largest value recorded for the figure.
  void recordPeakRSS(const std::string& home, const std::string& figure, long kibibytes);
  // Shown in place of a figure that could not be measured.
  void recordNote(const std::string& home, const std::string& figure, const std::string& note);

  // The table and a short legend, in markdown.
  std::string markdown() const;
  // Figures that miss their goal, one line each ("10k: search ...: 0.31x floor (goal < 0.10)").
  std::vector<std::string> misses() const;

 private:
  struct FigureSpec {
    std::string id;
    std::string title;
    Goal goal;
    double goalValue;
  };
  struct Cell {
    std::optional<double> milliseconds;
    std::optional<long> peakRSSKiB;
    std::string note;
  };
  struct RelativeGoal {
    std::string figure;
    std::string reference;
    double goalValue;
    double minimumReferenceMilliseconds;
  };
  std::optional<double> floorOf(const std::string& home) const;
  std::optional<double> relativeRatio(const std::string& home, const RelativeGoal& goal) const;
  bool relativeMisses(const std::string& home, const RelativeGoal& goal) const;
  const FigureSpec* spec(const std::string& id) const;
  std::optional<double> ratioOf(const std::string& home, const FigureSpec& figure) const;
  bool timeMisses(const std::string& home, const FigureSpec& figure) const;
  const Cell* cell(const std::string& home, const std::string& figure) const;

  std::vector<FigureSpec> figures_;
  std::vector<RelativeGoal> relativeGoals_;
  std::vector<std::pair<std::string, std::string>> homes_;
  std::map<std::pair<std::string, std::string>, Cell> cells_;
};

}  // namespace tavro::bench
