// Decodes JSON text into this program's records.
//
// Keys match a field exactly or, failing that, without regard to ASCII letter case; when a key
// occurs more than once the last occurrence wins; keys that match no field are skipped at every
// level (their values must still be valid JSON); null leaves a field empty; a value of the wrong
// type (including a fraction, an exponent or an out-of-range number for an integer field) fails
// the whole decode. Bytes that are not valid UTF-8 inside strings are passed through; an escaped
// UTF-16 surrogate without its pair ("\ud800") decodes as U+FFFD.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace kestrelane {

// The catalogue file in its wrapped shape: one object with a "services" list. The whole text
// must be that one value and white space. A top-level null gives an empty record.
std::optional<PortalServicesResponse> decodePortalServicesWrapped(std::string_view text);

// The catalogue file in its bare shape: one list of entries (a top-level null gives an absent
// list). The whole text must be that one value and white space.
std::optional<std::optional<std::vector<PortalService>>> decodePortalServicesBare(
    std::string_view text);

// The body of a token reset: only the first JSON value counts (leading white space allowed) and
// nothing after it is looked at. `truncated` says that `body` is only a prefix of a longer body;
// a first value that does not end within the prefix then fails. A top-level null gives an empty
// record; any top-level value but an object or null fails.
std::optional<ResetAuthRequest> decodeResetAuthRequest(std::string_view body, bool truncated);

}  // namespace kestrelane
