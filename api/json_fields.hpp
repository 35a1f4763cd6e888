// The JSON members of each record, in one table per record: the key, the record's member and
// whether an empty value is left out. The writer (json_writer.cpp) writes a record's members in
// the table's order; the decoder (json_decode.cpp) finds the member for a key in the same table.
// A key is so spelt once, for both directions.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "types.hpp"

namespace kestrelane {

// A member name spelt out in the program. It must be printable ASCII that needs no escape, which
// the compiler checks; the writer copies it whole in its written form, `"name": `, padded with
// blanks to a fixed size so that the copy takes a few instructions.
class KeyLiteral {
 public:
  static constexpr std::size_t kPadded = 32;

  template <std::size_t N>
  consteval KeyLiteral(const char (&name)[N]) : size_(N - 1 + 4) {
    static_assert(N - 1 + 4 <= kPadded, "a key literal must fit its padded form");
    written_.fill(' ');
    written_[0] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const char c = name[i];
      // Reaching a throw while evaluating a constant fails the build.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        throw "a key literal must need no escape";
      }
      written_[i + 1] = c;
    }
    written_[N] = '"';
    written_[N + 1] = ':';
  }

  // `"name": ` and blanks after it; the compact form leaves out the blank after the colon.
  const std::array<char, kPadded>& padded() const { return written_; }
  std::size_t size(bool indent) const { return indent ? size_ : size_ - 1; }
  // The name itself, as a decoder matches it.
  constexpr std::string_view name() const { return {written_.data() + 1, size_ - 4}; }

 private:
  std::array<char, kPadded> written_{};
  std::size_t size_;
};

// How the writer treats a member: always written, or left out when it holds the empty text, 0,
// or an absent or empty list. The decoder takes both alike.
struct Always {};
struct OmitEmpty {};

// One member of `Record`: its key and where its value lives.
template <class Record, class Member, class Rule>
struct JsonField {
  using Type = Member;
  static constexpr bool kOmitEmpty = std::is_same_v<Rule, OmitEmpty>;
  KeyLiteral key;
  Member Record::*member;
};

template <class Record, class Member, class Rule = Always, std::size_t N>
consteval JsonField<Record, Member, Rule> field(const char (&key)[N], Member Record::*member,
                                                Rule = {}) {
  return {key, member};
}

// The table of a record: `kFields`, a tuple of its JsonFields in the order they are written.
template <class Record>
struct JsonFields;

template <>
struct JsonFields<Service> {
  static constexpr std::tuple kFields{
      field("name", &Service::Name),
      field("state", &Service::State),
      field("unit", &Service::Unit),  // written even when empty
      field("detail", &Service::Detail, OmitEmpty{}),
      field("port", &Service::Port, OmitEmpty{}),
      field("url", &Service::URL, OmitEmpty{}),
  };
};

template <>
struct JsonFields<Metrics> {
  static constexpr std::tuple kFields{
      field("activeSessions", &Metrics::ActiveSessions),
      field("connectedAgents", &Metrics::ConnectedAgents),
      field("activeModels", &Metrics::ActiveModels),
      field("skillsAvailable", &Metrics::SkillsAvailable),
      field("workers", &Metrics::Workers),
  };
};

template <>
struct JsonFields<HealthResponse> {
  static constexpr std::tuple kFields{
      field("status", &HealthResponse::Status),
      field("arch", &HealthResponse::Arch),
      field("os", &HealthResponse::OS),
      field("cpu", &HealthResponse::CPU),
      field("memory", &HealthResponse::Memory),
      field("disk", &HealthResponse::Disk),
      field("services", &HealthResponse::Services),  // the list, then the counters from it
      field("metrics", &HealthResponse::Metrics),
  };
};

template <>
struct JsonFields<PortalService> {
  static constexpr std::tuple kFields{
      field("key", &PortalService::Key),
      field("name", &PortalService::Name),
      field("url", &PortalService::URL),
      field("openMode", &PortalService::OpenMode),
      field("healthUrl", &PortalService::HealthURL, OmitEmpty{}),
      field("description", &PortalService::Description, OmitEmpty{}),
      field("icon", &PortalService::Icon, OmitEmpty{}),
      field("match", &PortalService::Match, OmitEmpty{}),
      field("port", &PortalService::Port, OmitEmpty{}),
      field("role", &PortalService::Role, OmitEmpty{}),
  };
};

template <>
struct JsonFields<PortalServicesResponse> {
  // An absent list is written null.
  static constexpr std::tuple kFields{
      field("services", &PortalServicesResponse::Services),
  };
};

template <>
struct JsonFields<AuthStatusResponse> {
  static constexpr std::tuple kFields{
      field("required", &AuthStatusResponse::Required),
  };
};

template <>
struct JsonFields<ResetAuthRequest> {
  static constexpr std::tuple kFields{
      field("currentToken", &ResetAuthRequest::CurrentToken),
  };
};

}  // namespace kestrelane
