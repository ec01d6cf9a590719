// Name resolution off the event loops. getaddrinfo blocks, for as long as
// the system's resolver takes, so lookups run on a few threads of their own,
// fed by a bounded queue: with a resolver that has stopped answering, new
// lookups are refused at once instead of piling up behind the stuck ones,
// and a lookup whose dial has already given up is dropped before it runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/asio.hpp"

namespace korvel::net {

struct Lookup {
  int gaiError = 0;  // getaddrinfo's result
  int sysError = 0;  // errno, for EAI_SYSTEM
  std::vector<tcp::endpoint> endpoints;
};

// getaddrinfo for a TCP connection to host:port, IPv4 and IPv6 addresses in
// the system's order.
Lookup lookup(const std::string& host, const std::string& port);

class LookupQueue {
 public:
  using LookupFn = std::function<Lookup(const std::string& host, const std::string& port)>;
  // Called with the result, or with nothing when the deadline had passed
  // before the lookup could start. It runs on one of the queue's threads.
  using Done = std::function<void(std::optional<Lookup>)>;

  LookupQueue(unsigned threads, std::size_t maxWaiting, LookupFn fn = lookup);
  // Waits for lookups in progress; those still waiting are answered with nothing.
  ~LookupQueue();
  LookupQueue(const LookupQueue&) = delete;
  LookupQueue& operator=(const LookupQueue&) = delete;

  // False, and done is not called, when maxWaiting lookups wait already, or
  // when not one of the threads could be started.
  bool submit(std::string host, std::string port, Clock::time_point deadline, Done done);

 private:
  struct Job {
    std::string host, port;
    Clock::time_point deadline;
    Done done;
  };
  void work();

  const std::size_t maxWaiting_;
  const LookupFn fn_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvel::net
