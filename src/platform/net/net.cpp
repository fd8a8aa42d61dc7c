/*
 * Turns address and CIDR text into byte arrays, most significant byte first, and back into text.
 * ParseAddress picks the parser by whether the text holds a colon, and ParseCidr runs it on the
 * part before the slash, then derives mask and network from the bit count. Both parsers move one
 * position through the text and must end exactly at its end. ParseV6 fills a local buffer and
 * hands it over only on success, while ParseV4 writes each field as it goes, so its output counts
 * only when it returns true.
 */
#include "platform/net/net.hpp"

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>

namespace corvane::platform::net {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The whole text as an unsigned number in the base; nullopt for anything else (signs too).
std::optional<unsigned> WholeNumber(std::string_view text, int base) {
  unsigned value = 0;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(text.data(), last, value, base);
  // An empty text or a number too large for unsigned sets ec; a stop before the end means stray
  // characters, such as the "x" in "12x".
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

// Four decimal fields 0..255 without leading zeros, written into out[0..3].
bool ParseV4(std::string_view text, uint8_t* out) {
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) ++pos;
    const size_t digits = pos - start;
    if (digits == 0) return false;
    // The text is one to three digits here, so the parse cannot fail and the dereference needs no
    // test.
    const unsigned value = *WholeNumber(text.substr(start, digits), 10);
    if (value > 255) return false;
    // "0" passes, while "00" and "01" do not.
    if (digits > 1 && text[start] == '0') return false;
    out[field] = static_cast<uint8_t>(value);
  }
  // A field stops after three digits, so the "4" of "1.2.3.1234" is left over and refused here.
  if (pos != text.size()) return false;
  return true;
}

// RFC 4291 text: hexadecimal groups of 1..4 digits, at most one "::" standing for one or more
// zero groups, and optionally a dotted IPv4 tail in place of the last two groups.
bool ParseV6(std::string_view text, std::array<uint8_t, 16>& out) {
  std::array<uint8_t, 16> bytes{};
  int filled = 0;  // bytes written so far
  int gap = -1;    // byte index at which "::" stands
  size_t pos = 0;

  if (text.substr(0, 2) == "::") {
    gap = 0;
    pos = 2;
    if (pos == text.size()) {
      out = bytes;
      return true;
    }
  } else if (!text.empty() && text[0] == ':') {
    return false;
  }

  while (pos < text.size()) {
    // Groups add two bytes and a dotted tail ends the loop, so filled is even here and 16 means
    // full; a ninth group would write past the array.
    if (filled == 16) return false;
    // A dotted tail runs to the end of the text and takes four bytes.
    const size_t next_colon = text.find(':', pos);
    const std::string_view field = text.substr(
        pos, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - pos);
    if (next_colon == std::string_view::npos && field.find('.') != std::string_view::npos) {
      // The tail needs four free bytes, so at most six groups may stand before it.
      if (filled > 12) return false;
      if (!ParseV4(field, bytes.data() + filled)) return false;
      filled += 4;
      pos = text.size();
      break;
    }
    // The empty field also catches a third colon, as in "1:::2".
    if (field.empty() || field.size() > 4) return false;
    const std::optional<unsigned> group = WholeNumber(field, 16);
    if (!group) return false;
    const unsigned value = *group;
    bytes[filled] = static_cast<uint8_t>(value >> 8);
    bytes[filled + 1] = static_cast<uint8_t>(value & 0xff);
    filled += 2;
    pos += field.size();
    if (pos == text.size()) break;
    ++pos;
    // The colon after the group is already skipped, so another one here makes "::". The gap is
    // noted as a byte index, and a second gap is refused because the split of zeros between the
    // two would be ambiguous.
    if (pos < text.size() && text[pos] == ':') {
      if (gap >= 0) return false;
      gap = filled;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return false;  // a single trailing colon
    }
  }

  if (gap < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    const int tail = filled - gap;
    std::array<uint8_t, 16> expanded{};
    for (int i = 0; i < gap; ++i) expanded[i] = bytes[i];
    // Bytes after the gap move to the end and the middle stays zero. For "fe80::1:2", gap is 2 and
    // filled is 6, so tail is 4 and bytes 2..5 land at 12..15.
    for (int i = 0; i < tail; ++i) expanded[16 - tail + i] = bytes[gap + i];
    bytes = expanded;
  }
  out = bytes;
  return true;
}

// Sets the leading bits and leaves the other bytes at their initial zero. With 20 bits and size 4,
// left runs 20, 12, 4, -4, which gives ff ff f0 00; the cast drops what the shift pushed above the
// low byte.
Address MakeMask(int bits, uint8_t size) {
  Address mask;
  mask.size = size;
  for (int i = 0; i < size; ++i) {
    const int left = bits - i * 8;
    if (left >= 8) {
      mask.bytes[i] = 0xff;
    } else if (left > 0) {
      mask.bytes[i] = static_cast<uint8_t>(0xff << (8 - left));
    }
  }
  return mask;
}

}  // namespace

bool Address::IsV4Mapped() const {
  if (size != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

std::optional<Address> ParseAddress(std::string_view text) {
  Address address;
  if (text.find(':') == std::string_view::npos) {
    if (!ParseV4(text, address.bytes.data())) return std::nullopt;
    address.size = 4;
    return address;
  }
  if (!ParseV6(text, address.bytes)) return std::nullopt;
  address.size = 16;
  return address;
}

std::string FormatAddress(const Address& address) {
  if (address.IsV4() || address.IsV4Mapped()) {
    const int offset = address.IsV4() ? 0 : 12;
    std::string text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      text += std::to_string(address.bytes[offset + i]);
    }
    return text;
  }

  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = address.bytes[2 * i] << 8 | address.bytes[2 * i + 1];

  // The longest run of two or more zero groups; the first one wins a tie.
  int best_start = -1;
  // Starting at 1 keeps a single zero group from being shortened, and the strict comparison below
  // keeps the first of equal runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // The loop's own ++i makes the last step past the run. Since the text now ends with a colon,
      // the next group adds none: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    const int group = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (group >> shift) & 0xf;
      // Leading zeros are skipped, so 0x0db8 gives "db8"; the last digit is written regardless, so
      // a zero group gives "0".
      if (digit != 0 || started || shift == 0) {
        text += kHex[digit];
        started = true;
      }
    }
  }
  return text;
}

Result<Prefix> ParseCidr(std::string_view text) {
  const Error invalid("invalid CIDR address: " + std::string(text));
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {{}, invalid};
  const std::optional<Address> address = ParseAddress(text.substr(0, slash));
  if (!address) return {{}, invalid};

  const std::string_view length = text.substr(slash + 1);
  if (length.empty()) return {{}, invalid};
  const int max_bits = address->size * 8;
  const std::optional<unsigned> parsed = WholeNumber(length, 10);
  // The bound is tested while the value is still unsigned, so the cast to int below cannot
  // overflow.
  if (!parsed || *parsed > static_cast<unsigned>(max_bits)) return {{}, invalid};
  const int bits = static_cast<int>(*parsed);

  Prefix prefix;
  prefix.address = *address;
  prefix.bits = bits;
  prefix.mask = MakeMask(bits, address->size);
  prefix.network = *address;
  for (int i = 0; i < address->size; ++i) prefix.network.bytes[i] &= prefix.mask.bytes[i];
  return {prefix, {}};
}

}  // namespace corvane::platform::net
