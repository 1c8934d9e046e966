// Test support: clients that make a server hold memory, all at once, on a
// thread of their own: clients that send most of a request head and never end
// it, clients that pipeline many requests and never read the answers, and
// clients that ask for paths that must be redirected to their clean form (an
// answer that carries the path twice) and read it slowly or not at all, and
// clients whose head declares a body they never send, for a path whose
// redirect is several times its size. Each sends as much as the server takes
// and waits; none closes before it is told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirabolte::testing {

struct HostileMix {
  int unfinishedHeads = 200;
  std::size_t headBytes = 1000000;
  int pipeliners = 100;
  int pipelinedRequests = 2000;
  int redirected = 20;  // half of them read slowly, half never
  std::size_t pathBytes = 1000000;
  // The unfinished heads each sent from a thread of its own, as fast as the
  // server reads, rather than all from one thread in turn: they then arrive
  // together, as from clients on many machines.
  bool headsOnOwnThreads = false;
  // Heads for a path of `quotedPathBytes` double quotes (each one five bytes
  // in the redirect's HTML) that declare a body of a few bytes and never send
  // it: the answer is ready before the request has ended. They never read.
  int awaitingBody = 0;
  std::size_t quotedPathBytes = 1000000;
};

// What the clients did, for the record.
struct HostileTally {
  int connected = 0;
  int notConnected = 0;
  int cutOff = 0;   // a send or read failed: the server closed or reset
  int sentAll = 0;  // clients whose bytes the server (or its kernel) took whole
  long long bytesSent = 0;
  long long bytesRead = 0;
};

class HostileClients {
 public:
  // Connects every client of `mix` to loopback `port` and starts sending.
  // The clients stop by themselves after `longest`, whatever happens.
  HostileClients(int port, HostileMix mix, std::chrono::seconds longest);
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;
  ~HostileClients();

  // Closes every connection and says what the clients did.
  HostileTally stop();

 private:
  void run(int port, const HostileMix& mix, std::chrono::seconds longest);
  // One unfinished head on this thread, until stopped or `deadline`.
  void sendHead(int port, const std::string& head, std::chrono::steady_clock::time_point deadline);

  std::atomic<bool> stopping_{false};
  std::mutex lock_;                  // guards tally_ while the head threads run
  std::condition_variable stopped_;  // stopping, or every head thread connected
  int headCount_ = 0;                // head threads, and how many have connected
  int headsConnecting_ = 0;
  HostileTally tally_;
  std::vector<std::thread> headThreads_;
  std::thread thread_;
};

}  // namespace mirabolte::testing
