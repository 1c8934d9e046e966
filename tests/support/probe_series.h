// Test support: health probes as an orchestrator sends them, each on a fresh
// connection, one every interval by the clock whatever the earlier ones are
// still waiting for, each with its latency from connecting to the last byte of
// the answer.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace mirabolte::testing {

struct ProbeOutcome {
  bool answered = false;  // the health answer, whole and correct
  std::chrono::microseconds latency{0};
  std::string failure;  // what came instead, when not answered
};

// Sends `count` probes to `port`, one each `interval`, on a thread of its
// own. A probe left without an answer for `patience` is given up on and
// counts as unanswered: far longer than an orchestrator waits, so it stands
// for a service that no longer answers, not for a slow one.
class ProbeSeries {
 public:
  ProbeSeries(int port, int count, std::chrono::milliseconds interval,
              std::chrono::milliseconds patience);
  ProbeSeries(const ProbeSeries&) = delete;
  ProbeSeries& operator=(const ProbeSeries&) = delete;
  ~ProbeSeries();

  // Waits until every probe has been sent and answered or given up on (at
  // most count * interval + patience after the start), then returns them in
  // the order they were sent.
  std::vector<ProbeOutcome> outcomes();

 private:
  void run(int port, int count, std::chrono::milliseconds interval,
           std::chrono::milliseconds patience);

  std::vector<ProbeOutcome> outcomes_;
  std::thread thread_;
};

// The latency below which `share` (0 to 1) of the answered probes fall.
std::chrono::microseconds latencyPercentile(const std::vector<ProbeOutcome>& outcomes,
                                            double share);

}  // namespace mirabolte::testing
