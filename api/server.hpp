// The one Server record of the process: the probes, the catalogue, the token list, the route
// table, the cross-origin wrapper, the request gate and the handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.hpp"
#include "http_message.hpp"
#include "json_writer.hpp"
#include "portal_services.hpp"
#include "types.hpp"
#include "worker_threads.hpp"

namespace kestrelane {

inline constexpr const char* kListenAddress = "127.0.0.1:8788";
inline constexpr const char* kJSONContentType = "application/json; charset=utf-8";

// Exact, case-sensitive paths; a request path that cleaning changes is redirected instead.
class Router {
 public:
  void handle(std::string path, Handler handler);
  boost::asio::awaitable<void> serve(Response& res, Request& req) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// True when `origin` equals one of the allowed origins byte for byte.
bool allowedOrigin(std::string_view origin);

// Sets the JSON content type and the indented document as the body; the status stays.
template <class T>
void writeJSON(Response& res, const T& value);

// The plain-text error reply: "message\n", text/plain, nosniff, no stale Content-Length.
void writePlainError(Response& res, std::string_view message, http::status status);

// The compact JSON error reply: {"error":"message"} and a newline.
void writeJSONError(Response& res, std::string_view message, http::status status);

class Server {
 public:
  Server(std::unique_ptr<ServiceProbe> services, std::unique_ptr<MetricProbe> metrics,
         PortalServiceProvider portal, AuthConfig authConfig, std::size_t catalogueThreads = 2)
      : serviceProbe(std::move(services)),
        metricProbe(std::move(metrics)),
        portalServices(std::move(portal)),
        auth(std::move(authConfig)),
        catalogueWork_(catalogueThreads) {}

  std::unique_ptr<ServiceProbe> serviceProbe;
  std::unique_ptr<MetricProbe> metricProbe;
  PortalServiceProvider portalServices;
  AuthConfig auth;

  // Serves until the listener fails; gives the failure's text.
  std::string ListenAndServe(const std::string& address);
  Router routes();
  Handler withCORS(Handler next);
  // What ListenAndServe serves: the cross-origin wrapper over the route table. It refers to this
  // record, which must outlive it.
  Handler handlerChain();

  // The request gate: true when the request may go on; otherwise the 401 reply is written.
  bool requireAuth(Response& res, const Request& req);

  boost::asio::awaitable<void> authStatusHandler(Response& res, Request& req);
  boost::asio::awaitable<void> resetAuthHandler(Response& res, Request& req);
  boost::asio::awaitable<void> healthHandler(Response& res, Request& req);
  boost::asio::awaitable<void> servicesHandler(Response& res, Request& req);
  boost::asio::awaitable<void> portalServicesHandler(Response& res, Request& req);
  boost::asio::awaitable<void> metricsHandler(Response& res, Request& req);

 private:
  // Declared after the records they use, so that they are joined before those go away.
  // Token resets write files and sync them, one after another; they run here, never on an event
  // loop.
  WorkerPool resetWork_{1};
  // The catalogue file is read, decoded and encoded here: a large file must not hold up an event
  // loop, and a reset waiting for the restart of this process must not hold up the catalogue.
  // Its threads have the deep stack that decoding a deeply nested file needs.
  WorkerPool catalogueWork_;
};

// Builds the Server: the service probe, the catalogue provider, the token list, then the record.
std::unique_ptr<Server> NewServer();

// Logical processors in this process's affinity mask, counted once at start.
std::int64_t startupProcessorCount();

// Threads of the catalogue pool: a few, fewer on a small machine.
std::size_t catalogueThreads();

template <class T>
void writeJSON(Response& res, const T& value) {
  res.headers.set("Content-Type", kJSONContentType);
  try {
    res.body = encodeIndented(value);
  } catch (const std::exception& e) {
    writePlainError(res, e.what(), http::status::internal_server_error);
  }
}

}  // namespace kestrelane
