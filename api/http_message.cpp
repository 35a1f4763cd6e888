/*
 * Keeps header fields as text appended to one buffer, with entries that hold offsets and lengths
 * into it. Offsets stay right when the buffer moves as it grows; a view from a lookup may not, so
 * use it before the next add or set. Replacing or erasing a field frees no text, which gathers
 * until the list is cleared.
 */
#include "http_message.hpp"

#include <algorithm>
#include <cstring>

#include "text.hpp"

namespace kestrelane {

void HeaderList::reserve(std::size_t fields, std::size_t bytes) {
  entries_.reserve(fields);
  storage_.reserve(bytes);
}

// A reply sets about ten fields, each looked up among the others: the length and the first
// letter rule out nearly every other name before the full comparison runs.
bool HeaderList::named(const Entry& e, std::string_view name) const {
  if (e.nameSize != name.size()) return false;
  if (name.empty()) return true;
  // Setting bit 0x20 turns 'H' (0x48) into 'h' (0x68). It also merges some non-letters, such as
  // '@' and '`', which the full comparison then tells apart.
  const auto fold = [](char c) { return static_cast<char>(c | 0x20); };
  if (fold(storage_[e.name]) != fold(name[0])) return false;
  return equalFoldAscii(nameOf(e), name);
}

std::size_t HeaderList::append(std::string_view text) {
  const std::size_t at = storage_.size();
  storage_.append(text.data(), text.size());
  return at;
}

void HeaderList::add(std::string_view name, std::string_view value) {
  const std::size_t nameAt = storage_.size();
  // One append for both, so that the buffer is checked for room once.
  storage_.resize(nameAt + name.size() + value.size());
  char* at = storage_.data() + nameAt;
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!name.empty()) std::memcpy(at, name.data(), name.size());
  if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
  // In an empty list, "Host" and "a" give {0, 4, 4, 1}.
  entries_.push_back({nameAt, name.size(), nameAt + name.size(), value.size()});
}

void HeaderList::set(std::string_view name, std::string_view value) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!named(*it, name)) continue;
    // The old bytes stay in the buffer unused until clear().
    const std::size_t valueAt = append(value);
    it->value = valueAt;
    it->valueSize = value.size();
    const auto later =
        std::remove_if(it + 1, entries_.end(), [&](const Entry& e) { return named(e, name); });
    entries_.erase(later, entries_.end());
    return;
  }
  add(name, value);
}

void HeaderList::erase(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return named(e, name); });
}

void HeaderList::clear() {
  storage_.clear();
  entries_.clear();
}

void HeaderList::clearWithin(std::size_t bytes) {
  // Capacity counts here, not size, because clear() keeps it.
  if (storage_.capacity() + entries_.capacity() * sizeof(Entry) > bytes) {
    std::string().swap(storage_);
    std::vector<Entry>().swap(entries_);
  } else {
    clear();
  }
}

std::string_view HeaderList::get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (named(e, name)) return valueOf(e);
  }
  // A missing field looks like one with an empty value; count() tells them apart.
  return {};
}

std::string HeaderList::joined(std::string_view name) const {
  std::string out;
  bool first = true;
  for (const Entry& e : entries_) {
    if (!named(e, name)) continue;
    // Testing `out` for emptiness would lose a comma: values "" and "b" give ",b".
    if (!first) out += ',';
    out += valueOf(e);
    first = false;
  }
  return out;
}

std::size_t HeaderList::count(std::string_view name) const {
  std::size_t n = 0;
  for (const Entry& e : entries_) n += named(e, name) ? 1 : 0;
  return n;
}

std::string_view Request::header(std::string_view name) const { return headers.get(name); }

}  // namespace kestrelane
