// The shared rendering step of every text template and the one function the WireGuard
// templates use.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::templates {

// A template prepared in code: appends its rendering of the data to the buffer, or fails.
template <typename Data>
using Template = Error (*)(const Data& data, std::string& out);

// Renders into a buffer of its own: the whole text, or the error and no text at all.
template <typename Data>
Result<std::string> Dump(Template<Data> tpl, const Data& data) {
  std::string out;
  if (Error err = tpl(data, out)) return {{}, err};
  return {std::move(out), {}};
}

// The entries in order with the separator between them; "" for an empty or absent list.
std::string StringsJoin(const model::TextList& list, std::string_view separator);

}  // namespace corvane::templates
