// E-mails a client its configuration: the QR code inline and the file attached.
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace corvane::core {

Error EmailClient(std::string_view id);

}  // namespace corvane::core
