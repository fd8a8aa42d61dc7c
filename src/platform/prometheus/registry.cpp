/*
 * Keeps collectors in order and runs them on a fresh Writer per call, so calls share no text.
 */
#include "platform/prometheus/registry.hpp"

namespace corvane::platform::prometheus {

void Registry::Add(Collector collector) { collectors_.push_back(std::move(collector)); }

std::string Registry::Collect() const {
  Writer writer;
  for (const Collector& collect : collectors_) collect(writer);
  return std::move(writer).Take();
}

}  // namespace corvane::platform::prometheus
