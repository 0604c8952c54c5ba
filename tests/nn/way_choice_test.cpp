// The choice between the thread team and one thread for whole extractions,
// driven with made-up costs: it settles on the cheaper way, one unlucky try
// of the team does not keep it out for long, a team that keeps losing is
// tried rarely but still tried, and the choice follows load that comes and
// goes.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "way_choice.h"

namespace {

// The cost of extraction `run` on the team (team true) or on one thread.
using CostOf = std::function<float(int run, bool team, int team_run)>;

// Which runs used the team.
std::vector<bool> drive(int runs, const CostOf& cost) {
  ncnn::WayCosts costs;
  std::vector<bool> team;
  int team_runs = 0;
  for (int run = 0; run < runs; run++) {
    const ncnn::WayPlan plan = ncnn::planExtraction(costs);
    const float ns = cost(run, plan.team, plan.team ? team_runs++ : -1);
    ncnn::recordExtraction(costs, plan, ns);
    team.push_back(plan.team);
  }
  return team;
}

int teamRuns(const std::vector<bool>& team, int from, int to) {
  int n = 0;
  for (int run = from; run < to; run++) n += team[static_cast<size_t>(run)] ? 1 : 0;
  return n;
}

TEST(WayChoiceTest, FollowsTheCheaperWay) {
  struct Case {
    std::string name;
    CostOf cost;
    int from, to;  // runs looked at
    int min, max;  // team runs among them
  };
  const Case cases[] = {
      // The first team run, slowed by first touches, is not held against it.
      {"team faster from the start",
       [](int, bool team, int team_run) { return team ? team_run == 0 ? 30.f : 5.f : 10.f; }, 8, 200, 185,
       192},
      // A second slow team run, measured, loses; the next try wins it back.
      {"one unlucky measured team run",
       [](int, bool team, int team_run) { return team ? team_run < 2 ? 25.f : 5.f : 10.f; }, 20, 200, 175,
       180},
      // Every try pays at most about one run more; they thin out to every
      // 256th run but never stop.
      {"team always slower, first runs", [](int, bool team, int) { return team ? 20.f : 10.f; }, 0, 4000, 1,
       24},
      {"team always slower, later runs", [](int, bool team, int) { return team ? 20.f : 10.f; }, 3000, 4000,
       3, 5},
      // Other work takes the CPUs for a while, then leaves them.
      {"load comes, team given up",
       [](int run, bool team, int) { return team ? run >= 200 && run < 400 ? 25.f : 5.f : 10.f; }, 210, 400,
       1, 8},
      {"load goes, team back",
       [](int run, bool team, int) { return team ? run >= 200 && run < 400 ? 25.f : 5.f : 10.f; }, 530, 800,
       260, 270},
      {"team no cheaper than the margin", [](int, bool team, int) { return team ? 9.5f : 10.f; }, 0, 1000, 5,
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> team = drive(c.to, c.cost);
    const int n = teamRuns(team, c.from, c.to);
    EXPECT_GE(n, c.min);
    EXPECT_LE(n, c.max);
  }
}

TEST(WayChoiceTest, WarmUpRunsAreNotMeasured) {
  ncnn::WayCosts costs;
  // Two runs on one thread, unmeasured; one measured; then the team's first
  // run, unmeasured, and its second, measured.
  const bool team[] = {false, false, false, true, true};
  const bool measured[] = {false, false, true, false, true};
  for (int run = 0; run < 5; run++) {
    SCOPED_TRACE(run);
    const ncnn::WayPlan plan = ncnn::planExtraction(costs);
    EXPECT_EQ(plan.team, team[run]);
    EXPECT_EQ(plan.measured, measured[run]);
    EXPECT_FALSE(plan.probing);
    ncnn::recordExtraction(costs, plan, plan.team ? 1e9f : 10.f);
  }
  EXPECT_EQ(costs.single.load(), 10.f);
  EXPECT_EQ(costs.team.load(), 1e9f);
  EXPECT_FALSE(costs.team_preferred.load());
}

}  // namespace
