/*
 * Implements the functions of outside.hpp on one shared object that logs calls and looks up
 * replies. Each coroutine takes its arguments by value, suspends once in yield(), and only then
 * reaches run() or connect(). A call is therefore logged and matched against the tables when it
 * resumes, not when it is made.
 */
#include "fake_outside.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "outside.hpp"

namespace kestrelane {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> yield() {
  // post() never completes inline, so the caller suspends even though the answer is ready.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OutsideCall.
void PrintTo(const OutsideCall& call, std::ostream* out) {
  *out << call.entry << "(";
  const char* separator = "";
  for (const std::string& arg : call.argv) {
    *out << separator << '"' << arg << '"';
    separator = ", ";
  }
  *out << ")";
}

// Assigning a fresh object also clears any field added later.
void FakeOutside::reset() { *this = FakeOutside(); }

void FakeOutside::answer(std::vector<std::string> argv, std::string result) {
  // A second answer for the same argv replaces the first.
  answers_[std::move(argv)] = std::move(result);
}

void FakeOutside::openPort(std::string host, std::int64_t port) {
  openPorts_.emplace(std::move(host), port);
}

std::string FakeOutside::run(const char* entry, std::vector<std::string> argv) {
  calls_.push_back(OutsideCall{entry, argv});
  // The entry is not part of the key: commandOutput and commandState share answers.
  const auto found = answers_.find(argv);
  return found == answers_.end() ? std::string() : found->second;
}

bool FakeOutside::connect(std::string host, std::int64_t port) {
  calls_.push_back(OutsideCall{"isPortOpen", {host, std::to_string(port)}});
  return openPorts_.count({std::move(host), port}) > 0;
}

FakeOutside& fakeOutside() {
  static FakeOutside instance;
  return instance;
}

asio::awaitable<std::string> commandOutput(std::string name, std::vector<std::string> args,
                                           std::optional<std::chrono::milliseconds>, CommandKind) {
  // Name "git" with args {"status"} is logged and looked up as {"git", "status"}.
  args.insert(args.begin(), std::move(name));
  co_await yield();
  co_return fakeOutside().run("commandOutput", std::move(args));
}

asio::awaitable<std::string> commandState(std::string name, std::vector<std::string> args) {
  args.insert(args.begin(), std::move(name));
  co_await yield();
  co_return fakeOutside().run("commandState", std::move(args));
}

asio::awaitable<UnitProbe> probeUnitAndPort(std::string name,
                                            std::vector<std::vector<std::string>> argLists,
                                            bool (*counts)(const std::string& answer),
                                            std::string host, std::int64_t port) {
  // The chain's commandState calls, then the isPortOpen call, in the order the runner makes
  // them; one suspension for the whole, as the real runner takes it in one run.
  co_await yield();
  UnitProbe found{firstCountingAnswer(argLists, counts,
                                      [&name](std::vector<std::string> argv) {
                                        // The name is copied, not moved, because the chain may
                                        // call this more than once.
                                        argv.insert(argv.begin(), name);
                                        return fakeOutside().run("commandState", std::move(argv));
                                      }),
                  false};
  // Runs whatever the chain answered; a port of 0 or less logs no isPortOpen call.
  if (port > 0) found.portOpen = fakeOutside().connect(std::move(host), port);
  co_return found;
}

asio::awaitable<bool> isPortOpen(std::string host, std::int64_t port) {
  co_await yield();
  co_return fakeOutside().connect(std::move(host), port);
}

}  // namespace kestrelane
