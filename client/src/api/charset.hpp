// Text of a reply body from its bytes and its Content-Type, as browsers decode it.
//
// The charset parameter of the media type names the encoding (UTF-8 when there is none,
// when the header is unusable or when the label is unknown); labels are looked up as the
// WHATWG Encoding Standard lists them; a byte-order mark overrides the label and is dropped;
// malformed input becomes U+FFFD. UTF-8, UTF-16 and windows-1252 (which also serves every
// ISO-8859-1 and ASCII label) are decoded here; the other legacy encodings go through iconv.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The canonical encoding name for a label ("latin1" → "windows-1252"), or none.
std::optional<std::string> encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, when the value is printable ASCII and
// parses as a media type.
std::optional<std::string> charset_of(std::string_view content_type);

// The bytes decoded as UTF-8 text under the rules above.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// Decoding with a given canonical encoding name (after the byte-order-mark check).
std::string decode_with(std::string_view bytes, std::string_view encoding);

}  // namespace ostrel
