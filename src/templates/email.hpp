// The HTML body of the e-mail that carries a client its configuration.
#pragma once

#include <string>
#include <string_view>

#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::templates {

// The template text. It names its three insertions {{QrcodePngName}} (the inline image's
// file name, after "cid:"), {{Client.Name}} and {{Client.Created}} (the long date form); each
// is inserted HTML-escaped (& < > " ').
extern const std::string_view emailTpl;

struct EmailData {
  model::Client Client;
  std::string QrcodePngName;
};

// emailTpl rendered for the client, whole, or an error and no text.
Result<std::string> DumpEmail(const model::Client& client, std::string_view qrcode_png_name);

}  // namespace corvane::templates
