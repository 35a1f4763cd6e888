// kestrelane-api: the local HTTP API behind the browser console. Run without arguments it
// serves on the fixed address until the listener fails, then exits with status 1; --version
// and --help only print.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "build_config.hpp"
#include "log.hpp"
#include "server.hpp"

namespace {

constexpr std::string_view kUsage = "usage: kestrelane-api [--help | --version]\n";

constexpr std::string_view kHelp =
    "kestrelane-api: the local HTTP API behind the Kestrelane browser console.\n"
    "\n"
    "Run without arguments, it serves JSON on 127.0.0.1:8788 (the address is fixed): whether\n"
    "an access token is required, token reset, a health report of this machine and its six\n"
    "local services, the service list, a one-line metric and the portal catalogue. It logs to\n"
    "standard error and exits with status 1 when serving stops.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the name and version and exit\n"
    "\n"
    "Environment, read once at start:\n"
    "  ORVELLANE_AUTH_TOKEN, KESTRELANE_CONSOLE_AUTH_TOKEN, QUILLFERN_BRIDGE_AUTH_TOKEN,\n"
    "  BRIDGE_AUTH_TOKEN, BRIDGE_REVIEW_AUTH_TOKEN, INTERNAL_SERVICE_TOKEN\n"
    "             accepted access tokens; with none here and in the token files the API is open\n"
    "  KESTRELANE_PORTAL_SERVICES_FILE\n"
    "             the portal catalogue file\n"
    "             (default $HOME/.config/kestrelane/portal-services.json)\n"
    "  HOME       where the token files and the default catalogue live\n"
    "  PATH       where systemctl, pgrep, sh and launchctl are found\n"
    "\n"
    "Files:\n"
    "  $HOME/.orvellane_auth_token          an access token, read at start, rewritten by a reset\n"
    "  $HOME/.config/kestrelane/auth-token  the same\n"
    "  $HOME/.config/kestrelane/portal-services.json\n"
    "                                       the portal catalogue, read on every request\n";

void writeOut(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--version") {
      writeOut(STDOUT_FILENO, std::string("kestrelane-api ") + kestrelane::build::kVersion + "\n");
      return 0;
    }
    if (argc == 2 && arg == "--help") {
      writeOut(STDOUT_FILENO, kHelp);
      return 0;
    }
    writeOut(STDERR_FILENO, kUsage);
    return 2;
  }
  // A client that goes away mid-reply must not kill the process. Children get default
  // dispositions back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);
  kestrelane::logLine(std::string("kestrelane api listening on ") + kestrelane::kListenAddress);
  auto server = kestrelane::NewServer();
  const std::string failure = server->ListenAndServe(kestrelane::kListenAddress);
  kestrelane::logLine(failure);
  ::_exit(1);
}
