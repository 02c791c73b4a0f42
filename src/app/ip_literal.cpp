#include "app/ip_literal.h"

#include <algorithm>

namespace app {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The IPv6 text's groups, before and after its "::" if it has one, as 16-bit numbers.
struct Groups {
  uint8_t bytes[16] = {};
  size_t size = 0;            // bytes filled so far
  std::optional<size_t> gap;  // where "::" stands, in bytes
};

bool AppendGroup(Groups& groups, unsigned value) {
  if (groups.size + 2 > sizeof groups.bytes) return false;
  groups.bytes[groups.size++] = static_cast<uint8_t>(value >> 8);
  groups.bytes[groups.size++] = static_cast<uint8_t>(value & 0xFF);
  return true;
}

// An IPv4 address as the last 4 bytes of the groups; false when it does not fit or is none.
bool AppendIpv4(Groups& groups, std::string_view text) {
  if (groups.size + 4 > sizeof groups.bytes) return false;
  const std::optional<Ipv4Bytes> address = ParseIpv4(text);
  if (!address) return false;
  std::copy(address->begin(), address->end(), groups.bytes + groups.size);
  groups.size += 4;
  return true;
}

// Reads the groups of `text` (without a zone) into *groups; false when it is no IPv6 text.
bool ReadGroups(std::string_view text, Groups* groups) {
  if (text.empty()) return false;
  size_t i = 0;
  if (text[0] == ':' && (text.size() < 2 || text[1] != ':')) return false;  // ":1" is none
  if (text[0] == ':') i = 1;  // the first colon of a leading "::"
  size_t token = i;           // where the group being read began
  size_t digits = 0;          // of that group
  unsigned value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (const int digit = HexDigitValue(c); digit >= 0) {
      if (++digits > 4) return false;
      value = value << 4 | static_cast<unsigned>(digit);
    } else if (c == ':') {
      if (digits == 0) {  // the second colon of "::"
        if (groups->gap) return false;
        groups->gap = groups->size;
      } else if (i + 1 == text.size() || !AppendGroup(*groups, value)) {
        return false;  // a trailing single colon, or a ninth group
      }
      token = i + 1;
      digits = 0;
      value = 0;
    } else if (c == '.') {  // the group being read begins an IPv4 address: the rest is that
      return AppendIpv4(*groups, text.substr(token));
    } else {
      return false;
    }
  }
  return digits == 0 || AppendGroup(*groups, value);
}

}  // namespace

std::optional<Ipv4Bytes> ParseIpv4(std::string_view text) {
  Ipv4Bytes bytes{};
  size_t octets = 0;
  bool in_number = false;
  unsigned value = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (in_number && value == 0) return std::nullopt;  // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
      if (!in_number && ++octets > 4) return std::nullopt;
      in_number = true;
      bytes[octets - 1] = static_cast<uint8_t>(value);
    } else if (c == '.' && in_number && octets < 4) {
      in_number = false;
      value = 0;
    } else {
      return std::nullopt;
    }
  }
  if (octets < 4 || !in_number) return std::nullopt;
  return bytes;
}

std::optional<Ipv6Bytes> ParseIpv6(std::string_view text) {
  const std::string_view address = text.substr(0, text.find('%'));
  Groups groups;
  if (!ReadGroups(address, &groups)) return std::nullopt;
  Ipv6Bytes bytes{};
  if (groups.gap) {
    // "::" stands for at least one group of zeros.
    if (groups.size == bytes.size()) return std::nullopt;
    const size_t before = *groups.gap;
    const size_t after = groups.size - before;
    std::copy(groups.bytes, groups.bytes + before, bytes.begin());
    std::copy(groups.bytes + before, groups.bytes + groups.size, bytes.end() - after);
  } else {
    if (groups.size != bytes.size()) return std::nullopt;
    std::copy(groups.bytes, groups.bytes + groups.size, bytes.begin());
  }
  return bytes;
}

}  // namespace app
