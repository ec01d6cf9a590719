#include "net/resolver.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace korvel::net {

Lookup lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  Lookup result;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    result.gaiError = rc;
    result.sysError = rc == EAI_SYSTEM ? errno : 0;
    return result;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    result.endpoints.push_back(ep);
  }
  freeaddrinfo(list);
  return result;
}

LookupQueue::LookupQueue(unsigned threads, std::size_t maxWaiting, LookupFn fn)
    : maxWaiting_(maxWaiting), fn_(std::move(fn)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // Past the system's limit on threads, fewer look names up; with none,
    // every lookup is refused (submit) instead of waiting for a thread.
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

LookupQueue::~LookupQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool LookupQueue::submit(std::string host, std::string port, Clock::time_point deadline, Done done) {
  {
    std::lock_guard lock(mu_);
    if (threads_.empty() || waiting_.size() >= maxWaiting_) return false;
    waiting_.push_back(Job{std::move(host), std::move(port), deadline, std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void LookupQueue::work() {
  for (;;) {
    Job job;
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopping, and nothing is left
      job = std::move(waiting_.front());
      waiting_.pop_front();
      stopping = stop_;
    }
    // done is always called, also for a dropped job, so that the dial that
    // waits on it always hears back. The job, with whatever its done still
    // holds, is destroyed here on this thread at the end of the turn: a done
    // hands what belongs to an event loop on to that loop (the dialer moves
    // its state into what it posts) rather than leave it to be let go here.
    std::optional<Lookup> result;
    if (!stopping && Clock::now() < job.deadline) result = fn_(job.host, job.port);
    job.done(std::move(result));
  }
}

}  // namespace korvel::net
