/*
 * Answers a command line that has arguments with a fixed text and an exit status. A single
 * argument is matched against two options, and whatever else comes ends in the usage line. The
 * texts go straight to the file descriptors through writeAll, whose result does not affect the
 * status.
 */
#include "command_line.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "build_config.hpp"
#include "write_all.hpp"

namespace kestrelane {
namespace {

constexpr std::string_view kUsage = "usage: kestrelane-api [--help | --version]\n";

// Written by hand, so it must be kept in step with the code: the variables repeat kTokenVariables,
// and the token file paths repeat homeTokenFile and configTokenFile.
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

}  // namespace

int answerCommandLine(int argc, const char* const* argv) {
  // Any other count becomes empty text, which matches neither option: "--help --version" makes
  // argc 3 and gets the usage.
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "--version") {
    writeAll(STDOUT_FILENO, std::string("kestrelane-api ") + build::kVersion + "\n");
    return 0;
  }
  if (arg == "--help") {
    writeAll(STDOUT_FILENO, kHelp);
    return 0;
  }
  writeAll(STDERR_FILENO, kUsage);
  // Differs from the 1 that the help text gives for serving that stops, so a caller can tell the
  // two apart.
  return 2;
}

}  // namespace kestrelane
