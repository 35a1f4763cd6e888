#include "server.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "build_config.hpp"
#include "http_server.hpp"
#include "json_decode.hpp"
#include "metric_probe.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "service_probe.hpp"

namespace kestrelane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kFallbackOrigin = "http://127.0.0.1:17000";
constexpr std::string_view kAllowMethods = "GET, OPTIONS";
constexpr std::string_view kAllowHeaders =
    "Authorization, Content-Type, X-Bridge-Token, X-Kestrelane-Token";
// The reset body is read up to this size; a first value that does not end within it is refused.
constexpr std::size_t kResetBodyLimit = 1 << 20;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#else
constexpr const char* kArch = "unknown";
#endif

#if defined(__linux__)
constexpr const char* kOS = "linux";
#elif defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(__FreeBSD__)
constexpr const char* kOS = "freebsd";
#else
constexpr const char* kOS = "unknown";
#endif

const std::int64_t kStartupProcessors = platform::processorCount();

// "&", "<", ">", '"' and "'" as HTML entities, for the link in a redirect body.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::int64_t startupProcessorCount() { return kStartupProcessors; }

bool allowedOrigin(std::string_view origin) {
  return origin == "http://127.0.0.1:3000" || origin == "http://127.0.0.1:17000" ||
         origin == "http://localhost:17000" || origin == build::kConsoleOrigin;
}

void writePlainError(Response& res, std::string_view message, http::status status) {
  res.headers.erase("Content-Length");
  res.headers.set("Content-Type", kPlainTextContentType);
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body.assign(message.data(), message.size());
  res.body += '\n';
}

void writeJSONError(Response& res, std::string_view message, http::status status) {
  res.headers.set("Content-Type", kJSONContentType);
  res.status = status;
  res.body = encodeErrorBody(message);
}

void Router::handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

asio::awaitable<void> Router::serve(Response& res, Request& req) const {
  if (req.target == "*") {
    res.status = http::status::bad_request;
    res.close = true;
    co_return;
  }
  const std::string cleaned = cleanRequestPath(req.path);
  if (cleaned != req.path) {
    std::string location = cleaned;
    if (!req.query.empty()) {
      location += '?';
      location += req.query;
    }
    res.status = http::status::temporary_redirect;
    res.headers.set("Location", location);
    // HEAD gets the body too, which the HTTP layer leaves off: its reply has the fields of the
    // GET reply, Content-Length included.
    if (req.method == "GET" || req.method == "HEAD") {
      res.headers.set("Content-Type", "text/html; charset=utf-8");
      res.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
    }
    co_return;
  }
  for (const auto& [path, handler] : routes_) {
    if (path == cleaned) {
      co_await handler(res, req);
      co_return;
    }
  }
  writePlainError(res, "404 page not found", http::status::not_found);
}

namespace {

// A plain coroutine rather than a capturing lambda one: its frame holds its own reference to the
// next handler, not one into a lambda object that GCC 12 may have copied wrongly.
asio::awaitable<void> serveWithCORS(std::shared_ptr<const Handler> next, Response& res,
                                    Request& req) {
  const std::string_view origin = req.header("Origin");
  // The outermost handler: the reply holds no field of these names yet, so they are added
  // without a search of the others.
  res.headers.add("Access-Control-Allow-Origin", allowedOrigin(origin) ? origin : kFallbackOrigin);
  res.headers.add("Access-Control-Allow-Methods", kAllowMethods);
  res.headers.add("Access-Control-Allow-Headers", kAllowHeaders);
  if (req.method == "OPTIONS") {
    res.status = http::status::no_content;
    co_return;
  }
  co_await (*next)(res, req);
}

}  // namespace

Handler Server::withCORS(Handler next) {
  return [next = std::make_shared<const Handler>(std::move(next))](Response& res, Request& req) {
    return serveWithCORS(next, res, req);
  };
}

Router Server::routes() {
  using Method = asio::awaitable<void> (Server::*)(Response&, Request&);
  const std::pair<const char*, Method> table[] = {
      {"/auth/status", &Server::authStatusHandler},
      {"/auth/reset", &Server::resetAuthHandler},
      {"/health", &Server::healthHandler},
      {"/services", &Server::servicesHandler},
      {"/portal/services", &Server::portalServicesHandler},
      {"/metrics/simple", &Server::metricsHandler},
  };
  Router router;
  for (const auto& [path, method] : table) {
    // Clang before 16 cannot capture a structured binding, hence the init-capture.
    router.handle(path, [this, method = method](Response& res, Request& req) {
      return (this->*method)(res, req);
    });
  }
  return router;
}

std::string Server::ListenAndServe(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  const auto port = static_cast<unsigned short>(std::stoul(address.substr(colon + 1)));
  return serveHttp(host, port, handlerChain(), static_cast<unsigned>(startupProcessorCount()));
}

Handler Server::handlerChain() {
  auto router = std::make_shared<Router>(routes());
  Handler dispatch = [router](Response& res, Request& req) { return router->serve(res, req); };
  return withCORS(std::move(dispatch));
}

bool Server::requireAuth(Response& res, const Request& req) {
  if (auth.Authorize(req)) return true;
  writeJSONError(res, "unauthorized", http::status::unauthorized);
  return false;
}

asio::awaitable<void> Server::authStatusHandler(Response& res, Request&) {
  writeJSON(res, AuthStatusResponse{auth.Required()});
  co_return;
}

asio::awaitable<void> Server::resetAuthHandler(Response& res, Request& req) {
  if (req.method != "POST") {
    writePlainError(res, "Method not allowed", http::status::method_not_allowed);
    co_return;
  }
  const BodyPrefix body = co_await req.body.read(kResetBodyLimit);
  const auto decoded =
      body.failed ? std::nullopt : decodeResetAuthRequest(body.data, body.truncated);
  if (!decoded) {
    writePlainError(res, "Invalid request body", http::status::bad_request);
    co_return;
  }
  // The steps of a reset that block run on the reset thread; the restart task on this request's
  // event loop. `auth` belongs to the Server, whose reset pool is declared after it and so is
  // joined before `auth` goes away; everything else is taken by value, since this request may be
  // gone before the reset ends.
  asio::any_io_executor restartExecutor = co_await asio::this_coro::executor;
  auto reset = [&auth = auth, currentToken = decoded->CurrentToken,
                restartExecutor = std::move(restartExecutor)] {
    return auth.ResetAuthToken(currentToken, restartExecutor);
  };
  ResetOutcome outcome = co_await runOn(resetWork_, std::move(reset), asio::use_awaitable);
  if (!outcome.token) {
    writeJSONError(res, outcome.error, http::status::unauthorized);
    co_return;
  }
  writeJSON(res, std::map<std::string, std::string>{{"token", *outcome.token}});
}

asio::awaitable<void> Server::healthHandler(Response& res, Request& req) {
  if (!requireAuth(res, req)) co_return;
  HealthResponse health;
  health.Status = "ok";
  health.Arch = kArch;
  health.OS = kOS;
  health.CPU = startupProcessorCount();
  health.Memory = "unknown";
  health.Disk = "unknown";
  // One probe run feeds both the list and the connected-agents counter.
  health.Services = co_await serviceProbe->Probe();
  health.Metrics = co_await metricProbe->Probe(health.Services);
  writeJSON(res, health);
}

asio::awaitable<void> Server::servicesHandler(Response& res, Request& req) {
  if (!requireAuth(res, req)) co_return;
  const std::vector<Service> services = co_await serviceProbe->Probe();
  writeJSON(res, services);
}

asio::awaitable<void> Server::portalServicesHandler(Response& res, Request& req) {
  if (!requireAuth(res, req)) co_return;
  res.headers.set("Content-Type", kJSONContentType);
  // The file's presence is looked at on every request. Where it is surely missing, which is
  // known without waiting on a disk or a network, the built-in reply goes from this loop at once;
  // otherwise, and whenever that cannot be told, the file is looked for, read, decoded and
  // encoded off the event loops, from a copy of the provider.
  if (portalServices.surelyWithoutFile()) {
    res.body = builtInServicesDocument();
    co_return;
  }
  auto document = [provider = portalServices] { return provider.ServicesDocument(); };
  try {
    // The whole document is ready before anything of it reaches the reply, as writeJSON does.
    res.body = co_await runOn(catalogueWork_, std::move(document), asio::use_awaitable);
  } catch (const std::exception& e) {
    writePlainError(res, e.what(), http::status::internal_server_error);
  }
}

asio::awaitable<void> Server::metricsHandler(Response& res, Request& req) {
  if (!requireAuth(res, req)) co_return;
  const std::vector<Service> services = co_await serviceProbe->Probe();
  const std::size_t count = services.size();
  res.headers.set("Content-Type", kPlainTextContentType);
  res.body = "kestrelane_systemd_services " + std::to_string(count) + "\n";
}

std::size_t catalogueThreads() {
  // Enough for a few large catalogues at once without letting them take every processor; each
  // thread holds at most one file and its reply.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(startupProcessorCount(), 2, 4));
}

std::unique_ptr<Server> NewServer() {
  auto services = NewServiceProbe();
  auto portal = NewPortalServiceProvider();
  AuthConfig authConfig = NewAuthConfig();
  // A temporary file of a token write that a crash interrupted is never read; it goes now.
  if (auto home = homeDirectory()) removeInterruptedTokenWrites(*home);
  return std::make_unique<Server>(std::move(services), std::make_unique<SystemMetricProbe>(),
                                  std::move(portal), std::move(authConfig), catalogueThreads());
}

}  // namespace kestrelane
