// Test helpers: records as the tests store and expect them, and sources of times, ids and keys
// that give the same values on every run.
#pragma once

#include <string>
#include <vector>

#include "core/operations.hpp"
#include "model/model.hpp"
#include "platform/time/time.hpp"

namespace corvane::testing_support {

inline platform::time::Timestamp At(const char* rfc3339) {
  return platform::time::ParseRfc3339(rfc3339).value;
}

// A server record with one range and made-up keys, created at `created`.
inline model::Server StoredServer(const char* created = "2024-03-03T08:00:00Z") {
  model::Server s;
  s.Address = std::vector<std::string>{"10.6.6.1/24"};
  s.ListenPort = 51820;
  s.PrivateKey = "server-private";
  s.PublicKey = "server-public";
  s.Endpoint = "198.51.100.7:51820";
  s.Created = At(created);
  s.Updated = s.Created;
  return s;
}

// An enabled client whose texts derive from its name.
inline model::Client StoredClient(const std::string& id, const std::string& name,
                                  const std::string& address = "10.6.6.2/32",
                                  const char* created = "2024-03-03T08:00:00Z") {
  model::Client c;
  c.Id = id;
  c.Name = name;
  c.Email = name + "@example.org";
  c.Enable = true;
  c.PresharedKey = name + "-psk";
  c.AllowedIPs = std::vector<std::string>{"0.0.0.0/0"};
  c.Address = std::vector<std::string>{address};
  c.PublicKey = name + "-public";
  c.Created = At(created);
  c.Updated = c.Created;
  return c;
}

// What a creation request carries.
inline model::Client NewClientInput(const std::string& name, std::vector<std::string> ranges) {
  model::Client c;
  c.Name = name;
  c.Enable = true;
  c.AllowedIPs = std::vector<std::string>{"0.0.0.0/0"};
  c.Address = std::move(ranges);
  return c;
}

// Ids "00000000-0000-4000-8000-00000000000N", keys "key-N-private" and so on, counting up from
// 1, and a clock that stands at `now`.
struct CountingSources {
  int ids = 0;
  int keys = 0;
  platform::time::Timestamp now = At("2024-03-03T08:00:00Z");

  core::Sources sources() {
    core::Sources s;
    s.now = [this] { return now; };
    s.new_id = [this]() -> Result<std::string> {
      std::string n = std::to_string(++ids);
      return {"00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n, {}};
    };
    s.new_key_pair = [this]() -> Result<core::KeyPair> {
      std::string n = std::to_string(++keys);
      return {{"key-" + n + "-private", "key-" + n + "-public"}, {}};
    };
    s.new_preshared_key = [this]() -> Result<std::string> {
      return {"psk-" + std::to_string(++keys), {}};
    };
    return s;
  }
};

}  // namespace corvane::testing_support
