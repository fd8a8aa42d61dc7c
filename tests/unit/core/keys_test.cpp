#include "core/keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

constexpr const char* kServer = "VE+CU8KCxJtHAhj/R/UyGNGDzMNb9F3YNI5ZMlnGOWw=";
// The "High" keys are the same points with bit 255 (0x80 of the last byte) set.
constexpr const char* kServerHigh = "VE+CU8KCxJtHAhj/R/UyGNGDzMNb9F3YNI5ZMlnGOew=";
constexpr const char* kLaptop = "wQ5nL0p9QdtodZxPZ5jeU241AKRJZjx0vcse1NPhcXI=";
constexpr const char* kLaptopHigh = "wQ5nL0p9QdtodZxPZ5jeU241AKRJZjx0vcse1NPhcfI=";
constexpr const char* kFresh = "jTP3nj+MfgGfgkA/m8t/qwQkgggtkBnUvdpdIWMyo3k=";

TEST(OwnPublicKeyViolationTest, Table) {
  model::Client self;
  self.Id = "6f4b2a80-3f3b-4c55-9c62-1f0d7f2a1b10";
  self.PublicKey = kFresh;
  model::Client laptop;
  laptop.Id = "0b5e3d6c-7a41-4d2e-8f15-2c9a4b7e6d01";
  laptop.PublicKey = kLaptop;
  const std::vector<model::Client> clients = {self, laptop};
  struct Case {
    const char* key;
    const char* violation;  // nullptr: taken
  } cases[] = {
      {kFresh, nullptr},  // its own key again
      {"not a key", "publicKey is invalid"},
      // The all-zero key, 1, a point of order 8, p - 1, and one of them with bit 255 set.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "publicKey is invalid"},
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "publicKey is invalid"},
      {"4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA=", "publicKey is invalid"},
      {"7P///////////////////////////////////////38=", "publicKey is invalid"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=", "publicKey is invalid"},
      {kServer, "publicKey is already used"},
      {kServerHigh, "publicKey is already used"},
      {kLaptop, "publicKey is already used"},
      {kLaptopHigh, "publicKey is already used"},
  };
  for (const Case& c : cases) {
    const auto violation = OwnPublicKeyViolation(c.key, kServer, clients, self.Id);
    if (c.violation == nullptr) {
      EXPECT_FALSE(violation) << c.key;
    } else {
      EXPECT_EQ(violation.value_or("(taken)"), c.violation) << c.key;
    }
  }
}

}  // namespace
}  // namespace corvane::core
