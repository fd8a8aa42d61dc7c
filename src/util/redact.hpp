// The one rule for hiding what may be key material in a text meant for a person (a log
// field, an error header): every run of 40 or more Base64 characters ("=" included), every
// text that wg quotes between ` and ', and every occurrence of the secrets
// given, each replaced by `marker`.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane::util {

std::string HideKeys(std::string_view text, std::string_view marker,
                     std::initializer_list<std::string_view> secrets = {});

}  // namespace corvane::util
