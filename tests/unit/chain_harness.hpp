// The whole handler chain of one Server (handlerChain(): the cross-origin wrapper over the route
// table, as ListenAndServe serves it) behind the HTTP layer's connection loop, over an in-memory
// stream (beast::test::stream), with probes that answer at once from fixed records. The handler
// tests and the connection fuzzer both drive it; neither needs a socket, a process or a child.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_connection.hpp"
#include "server.hpp"
#include "text.hpp"

namespace kestrelane::testing_support {

// Gives the services it holds, at once.
class FixedServiceProbe final : public ServiceProbe {
 public:
  explicit FixedServiceProbe(std::vector<Service> services) : services_(std::move(services)) {}
  boost::asio::awaitable<std::vector<Service>> Probe() override { co_return services_; }

 private:
  std::vector<Service> services_;
};

// Counts the services it is given as connected agents; the other counters stay 0.
class FixedMetricProbe final : public MetricProbe {
 public:
  boost::asio::awaitable<Metrics> Probe(const std::vector<Service>& services) override {
    co_return Metrics{.ConnectedAgents = static_cast<std::int64_t>(services.size())};
  }
};

// The one service the fixed probe gives unless told otherwise.
inline std::vector<Service> oneActiveService() {
  return {
      {"bridge", "active", "bridge.service", "systemd + port open", 8080, "http://127.0.0.1:8080"}};
}

// What one connection got.
struct ChainServed {
  std::string wire;                  // all that the server wrote
  std::vector<std::string> methods;  // the method of each request the chain saw, in order
  bool finished = false;             // the connection ended once the client had stopped sending
  bool threw = false;                // serving it threw
};

// One Server with fixed probes, the catalogue of `portal` and the token list `tokens`, and the
// event loop its connections run on. The loop goes first, before the server and its pools: work
// handed to a pool keeps nothing of the loop once its result is posted back. Its destruction
// drops the restart that a successful reset schedules on it, which never runs here: a connection
// is served in far less than the second the restart waits.
class ChainHarness {
 public:
  explicit ChainHarness(TokenList tokens, std::vector<Service> services = oneActiveService(),
                        PortalServiceProvider portal = PortalServiceProvider(""))
      : server_(std::make_unique<FixedServiceProbe>(std::move(services)),
                std::make_unique<FixedMetricProbe>(), std::move(portal),
                AuthConfig(std::move(tokens))),
        chain_(server_.handlerChain()) {}

  Server& server() { return server_; }

  // Serves `input` as one connection whose client then stops sending; `readSize` bounds each read
  // of the server (0: no bound). Connections are served one after another, on one record.
  ChainServed serve(std::string_view input, std::size_t readSize = 0) {
    namespace beast = boost::beast;
    ChainServed served;
    const auto handler = std::make_shared<const Handler>([&](Response& res, Request& req) {
      served.methods.emplace_back(req.method);
      return chain_(res, req);
    });
    ioc_.restart();
    beast::test::stream client(ioc_);
    beast::test::stream end(ioc_);
    end.connect(client);
    if (readSize != 0) end.read_size(readSize);
    end.append(input);
    client.close();  // the server reads end-of-stream after the input
    boost::asio::co_spawn(ioc_, detail::serveStream(std::move(end), handler, "192.0.2.1:4242"),
                          [&](std::exception_ptr error) {
                            served.threw = error != nullptr;
                            served.finished = true;
                            ioc_.stop();
                          });
    ioc_.run();
    served.wire = client.str();
    return served;
  }

 private:
  Server server_;
  Handler chain_;
  boost::asio::io_context ioc_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The bytes of one HTTP/1.1 request: "Host: 127.0.0.1:8788" first unless `fields` name a Host,
// then `fields` in order, then Content-Length when there is a body and no framing field.
inline std::string httpRequest(std::string_view method, std::string_view target,
                               const Fields& fields = {}, std::string_view body = {},
                               std::string_view version = "HTTP/1.1") {
  std::string out;
  out.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  bool host = false;
  bool framed = false;
  for (const auto& [name, value] : fields) {
    host = host || equalFoldAscii(name, "Host");
    framed = framed || equalFoldAscii(name, "Content-Length") ||
             equalFoldAscii(name, "Transfer-Encoding");
  }
  if (!host) out += "Host: 127.0.0.1:8788\r\n";
  for (const auto& [name, value] : fields) out.append(name).append(": ").append(value) += "\r\n";
  if (!body.empty() && !framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

}  // namespace kestrelane::testing_support
