// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace quindle::encoding {

// Padded, without line breaks.
std::string Base64Encode(std::string_view data);

// '\r' and '\n' are skipped anywhere. Any other byte outside the alphabet,
// missing or misplaced padding, text after the padding or an incomplete
// final group fails with "illegal base64 data at input byte N", N being
// the offset in text. Unused bits of the last group are not checked.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace quindle::encoding
