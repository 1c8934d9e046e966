#include "tests/support/hostile_clients.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/load_support.h"
#include "tests/support/service.h"

namespace mirabolte::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A slow reader takes this much of its answer each time it reads, through a
// receive buffer this small, so that the server must keep the rest.
constexpr std::size_t slowReadBytes = 4096;
constexpr auto slowReadInterval = 50ms;
constexpr int redirectedReceiveBuffer = 8192;
// One send takes at most this much, so that no client holds the others back.
constexpr std::size_t sendSlice = 256 * 1024;

enum class Reading { never, slowly };

struct Client {
  int fd = -1;
  const std::string* bytes = nullptr;
  std::size_t sent = 0;
  Reading reading = Reading::never;
  Clock::time_point nextRead{};
  bool cutOff = false;
};

// The first `size` bytes of a request head that never ends.
std::string unfinishedHead(std::size_t size) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  head.resize(std::max(size, head.size()), 'a');
  return head;
}

// A request for a path of about `size` bytes that is not in its clean form:
// long segments joined by runs of slashes, which the server answers with a
// redirect carrying the path with single slashes, in its Location and its body.
std::string redirectedRequest(std::size_t size) {
  std::string path = "/";
  while (path.size() + 64 <= size) path += std::string(62, 'p') + "//";
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// A head for a path of `quotes` double quotes that declares a body of ten
// bytes: the redirect is made at once, while the body is still to come.
std::string awaitingBodyRequest(std::size_t quotes) {
  return "GET /./" + std::string(quotes, '"') +
         " HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
}

void add(HostileTally& into, const HostileTally& from) {
  into.connected += from.connected;
  into.notConnected += from.notConnected;
  into.cutOff += from.cutOff;
  into.sentAll += from.sentAll;
  into.bytesSent += from.bytesSent;
  into.bytesRead += from.bytesRead;
}

std::string pipeline(int requests) {
  std::string bytes;
  for (int i = 0; i < requests; ++i) bytes += healthRequest;
  return bytes;
}

}  // namespace

HostileClients::HostileClients(int port, HostileMix mix, std::chrono::seconds longest)
    : thread_([=, this] { run(port, mix, longest); }) {}

HostileClients::~HostileClients() {
  stop();
}

HostileTally HostileClients::stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (std::thread& thread : headThreads_) thread.join();
  headThreads_.clear();
  std::lock_guard guard(lock_);
  return tally_;
}

void HostileClients::sendHead(int port, const std::string& head, Clock::time_point deadline) {
  HostileTally tally;
  const int fd = connectTo(port, 5s);
  {
    // All connect first, then all send at once (or after a bound).
    std::unique_lock guard(lock_);
    if (++headsConnecting_ == headCount_) stopped_.notify_all();
    stopped_.wait_until(guard, std::min(deadline, Clock::now() + 10s),
                        [this] { return stopping_.load() || headsConnecting_ == headCount_; });
  }
  if (fd < 0) {
    ++tally.notConnected;
  } else {
    ++tally.connected;
    std::size_t sent = 0;
    bool cutOff = false;
    while (!stopping_ && Clock::now() < deadline && sent < head.size() && !cutOff) {
      pollfd ready{fd, POLLOUT, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      const ssize_t count =
          send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) {
        sent += static_cast<std::size_t>(count);
        tally.bytesSent += count;
      } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
        cutOff = true;
      }
    }
    // The connection stays open until the clients are stopped.
    {
      std::unique_lock guard(lock_);
      stopped_.wait_until(guard, deadline, [this] { return stopping_.load(); });
    }
    if (cutOff) ++tally.cutOff;
    if (sent == head.size()) ++tally.sentAll;
    close(fd);
  }
  std::lock_guard guard(lock_);
  add(tally_, tally);
}

void HostileClients::run(int port, const HostileMix& mix, std::chrono::seconds longest) {
  const Clock::time_point deadline = Clock::now() + longest;
  const std::string head = unfinishedHead(mix.headBytes);
  const std::string pipelined = pipeline(mix.pipelinedRequests);
  const std::string redirected = redirectedRequest(mix.pathBytes);
  const std::string awaiting = awaitingBodyRequest(mix.quotedPathBytes);
  HostileTally tally;

  // Heads on threads of their own start first: they take a while to connect.
  // They may outlive this function, so they share the head.
  if (mix.headsOnOwnThreads) {
    const auto shared = std::make_shared<const std::string>(head);
    headCount_ = mix.unfinishedHeads;
    for (int i = 0; i < mix.unfinishedHeads; ++i) {
      headThreads_.emplace_back(
          [this, port, shared, deadline] { sendHead(port, *shared, deadline); });
    }
  }
  // The kinds take turns, so that each is among the first to arrive.
  std::vector<Client> clients;
  int heads = mix.headsOnOwnThreads ? mix.unfinishedHeads : 0;
  int pipeliners = 0, redirects = 0, awaitingBodies = 0;
  while (heads < mix.unfinishedHeads || pipeliners < mix.pipeliners || redirects < mix.redirected ||
         awaitingBodies < mix.awaitingBody) {
    if (heads < mix.unfinishedHeads) {
      clients.push_back({.bytes = &head});
      ++heads;
    }
    if (pipeliners < mix.pipeliners) {
      clients.push_back({.bytes = &pipelined});
      ++pipeliners;
    }
    if (redirects < mix.redirected) {
      clients.push_back(
          {.bytes = &redirected, .reading = redirects % 2 == 0 ? Reading::slowly : Reading::never});
      ++redirects;
    }
    if (awaitingBodies < mix.awaitingBody) {
      clients.push_back({.bytes = &awaiting});
      ++awaitingBodies;
    }
  }
  for (Client& client : clients) {
    if (stopping_ || Clock::now() >= deadline) break;
    const bool redirect = client.bytes == &redirected;
    client.fd = connectTo(port, 5s, redirect ? redirectedReceiveBuffer : 0);
    if (client.fd < 0) {
      ++tally.notConnected;
      continue;
    }
    ++tally.connected;
    client.nextRead = Clock::now();
  }

  std::vector<pollfd> watched;
  std::vector<Client*> sending;
  while (!stopping_ && Clock::now() < deadline) {
    watched.clear();
    sending.clear();
    for (Client& client : clients) {
      if (client.fd < 0 || client.cutOff || client.sent == client.bytes->size()) continue;
      watched.push_back({client.fd, POLLOUT, 0});
      sending.push_back(&client);
    }
    poll(watched.data(), watched.size(), 20);
    for (std::size_t i = 0; i < sending.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Client& client = *sending[i];
      const std::size_t size = std::min(sendSlice, client.bytes->size() - client.sent);
      const ssize_t count =
          send(client.fd, client.bytes->data() + client.sent, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count > 0) {
        client.sent += static_cast<std::size_t>(count);
        tally.bytesSent += count;
      } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
        client.cutOff = true;
      }
    }
    const Clock::time_point now = Clock::now();
    for (Client& client : clients) {
      if (client.fd < 0 || client.cutOff || client.reading != Reading::slowly ||
          now < client.nextRead) {
        continue;
      }
      client.nextRead = now + slowReadInterval;
      char buffer[slowReadBytes];
      const ssize_t count = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count > 0) {
        tally.bytesRead += count;
      } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
        client.cutOff = true;
      }
    }
  }

  for (Client& client : clients) {
    if (client.fd < 0) continue;
    if (client.cutOff) ++tally.cutOff;
    if (client.sent == client.bytes->size()) ++tally.sentAll;
    close(client.fd);
  }
  std::lock_guard guard(lock_);
  add(tally_, tally);
}

}  // namespace mirabolte::testing
