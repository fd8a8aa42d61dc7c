// One exposition gathered from the parts of a program that own its families: each part adds
// a collector once, before serving, which writes its families whenever the exposition is
// asked for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/prometheus/text.hpp"

namespace corvane::platform::prometheus {

class Registry {
 public:
  using Collector = std::function<void(Writer&)>;

  // Collectors write in the order they were added. Not to be called once Collect may run.
  void Add(Collector collector);
  // The whole exposition; any number of threads at once.
  std::string Collect() const;

 private:
  std::vector<Collector> collectors_;
};

}  // namespace corvane::platform::prometheus
