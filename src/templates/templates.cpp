/*
 * Builds one delimited text from an optional list.
 */
#include "templates/templates.hpp"

namespace corvane::templates {

std::string StringsJoin(const model::TextList& list, std::string_view separator) {
  std::string joined;
  // An absent list must be caught before the loop dereferences it.
  if (!list) return joined;
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) joined.append(separator);
    joined.append((*list)[i]);
  }
  return joined;
}

}  // namespace corvane::templates
