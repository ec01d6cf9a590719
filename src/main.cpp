// korvel-egress-relay: the loopback HTTP proxy of a browser sandbox. Start-up
// reads the command line and the environment, listens, logs one line and
// hands the listener to the accept loop, which runs for the life of the process.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "buildinfo/build_values.hpp"
#include "buildinfo/buildinfo.hpp"
#include "log/logger.hpp"
#include "metrics/report.hpp"
#include "net/activation.hpp"
#include "net/event_loops.hpp"
#include "net/listener.hpp"
#include "net/service_notify.hpp"
#include "net/socket_options.hpp"
#include "relay/metrics_endpoint.hpp"
#include "relay/out_of_memory.hpp"
#include "relay/relay.hpp"
#include "relay/task_end.hpp"

namespace {

constexpr std::string_view kHelp =
    "korvel-egress-relay - localhost egress proxy of browser sandboxes (F-19)\n"
    "\n"
    "Usage:\n"
    "  korvel-egress-relay              serve (configured by environment)\n"
    "  korvel-egress-relay --version    print the version\n"
    "  korvel-egress-relay --help       this help\n"
    "\n"
    "Environment:\n"
    "  KORVEL_EGRESS_RELAY_LISTEN  listen address (default 127.0.0.1:3128)\n"
    "  KORVEL_EGRESS_PROXY_URL     gateway base URL (http:// or https://), required\n"
    "  KORVEL_TOKEN_FILE           session token file, re-read per connection, required\n"
    "  KORVEL_EGRESS_CA_FILE       optional CA bundle for an https gateway\n";

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "--version" || arg == "-version" || arg == "version") {
      writeStdout(std::string(build::version) + "\n");
      return 0;
    }
    if (arg == "--help" || arg == "-help" || arg == "-h" || arg == "help") {
      writeStdout(kHelp);
      return 0;
    }
  }

  // A peer that goes away must cost us a write error, never the process.
  // This sets a disposition, not a handler.
  std::signal(SIGPIPE, SIG_IGN);
  net::raiseFileLimit();

  log::Logger logger(STDERR_FILENO);
  exitWhenOutOfMemory(logger);
  // Logs the failure's line and gives the exit status it ends the process with.
  auto fail = [&](Failure f, const Error& e) {
    logFailure(logger, f, e.text);
    return ruleFor(f).exitStatus;
  };

  auto config = fromEnv(logger);
  if (!config) return fail(Failure::config, config.error());
  const relay& r = config->r;

  // Under socket activation the service manager holds the listening socket,
  // and the configured listen address is not used. Checked before the loops
  // are made, so that a rejected configuration is always the one reported.
  auto passed = net::passedListener(clientKeepAlive);
  if (!passed) return fail(Failure::config, passed.error());
  const bool inherited = passed->has_value();

  // As many loops as asked for, or as the limit on open files leaves room
  // for; without a single one there is nothing to listen with.
  net::EventLoops loops(net::loopsThatFit(config->eventLoops, net::spareDescriptors()));
  if (loops.size() == 0) return fail(Failure::listen, loops.setUpError());

  Result<net::tcp::acceptor> listener = Error{};
  if (inherited) {
    auto adopted = net::adoptListener(loops.first(), **passed);
    if (!adopted) return fail(Failure::config, adopted.error());
    listener = std::move(adopted->listener);
  } else {
    listener = net::listen(loops.first(), config->listenAddress, clientKeepAlive);
  }
  if (!listener) return fail(Failure::listen, listener.error());
  // The metrics endpoint, when asked for, on a listener of its own.
  std::optional<net::tcp::acceptor> metricsListener;
  if (!config->metricsListen.empty()) {
    auto m = net::listen(loops.first(), config->metricsListen, clientKeepAlive);
    if (!m) return fail(Failure::listen, m.error());
    metricsListener.emplace(std::move(*m));
  }

  const buildinfo::Info info = buildinfo::New("egress-relay", build::version, build::commit, build::date);
  std::string version = info.String();
  std::string gateway = r.gateway.toString(/*maskPassword=*/true);
  const std::string& addr = inherited ? (*passed)->address : config->listenAddress;
  logger.info(kListeningMessage, {{"addr", addr}, {"gateway", gateway}, {"version", version}});
  // Units ordered after ours wait for this rather than for the start of the
  // process. A failed notification is said once and not acted on: the relay
  // serves all the same, and a service manager that waits for it times the
  // start out and says so.
  // Lines are written by the logger's own thread; the start-up line is out
  // before the service manager hears that we are ready.
  logger.flush(std::chrono::seconds(2));
  if (auto told = net::notifyServiceManager("READY=1\nSTATUS=listening on " + addr + ", gateway " + gateway);
      !told) {
    logFailure(logger, Failure::notifyFailed, told.error().text);
  }

  if (metricsListener) {
    // Each scrape sums every loop's counts as they stand; the loops go on
    // counting meanwhile, each on its own.
    auto report = std::make_shared<const std::function<std::string()>>([&loops, &logger, version,
                                                                        commit = info.Commit,
                                                                        ready = r.readyPools != nullptr] {
      std::vector<const metrics::Counts*> counts;
      for (std::size_t i = 0; i < loops.size(); ++i) counts.push_back(&loops.at(i).counts());
      return metrics::report({counts, metrics::readProcess(), version, commit, logger.droppedLines(), ready});
    });
    asio::co_spawn(loops.first(), serveMetrics(*metricsListener, std::move(report)),
                   [](std::exception_ptr) noexcept {});
  }
  asio::co_spawn(loops.first(), r.serve(*listener, loops), [&](std::exception_ptr thrown, Status status) {
    status = serveOutcome(thrown, std::move(status));
    int exitStatus = status ? 0 : fail(Failure::serve, status.error());
    // Without an error the listener was closed: nothing is left to accept.
    // The logger's thread gets a moment to write its last lines, as _exit
    // does not wait for it.
    logger.flush(std::chrono::seconds(2));
    _exit(exitStatus);
  });
  loops.run();
  return 0;
}
