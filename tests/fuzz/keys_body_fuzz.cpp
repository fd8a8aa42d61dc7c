// The body of the client keys route through the real routes (socket-free) over a scratch
// configuration directory: once the input itself, once the input as the "publicKey" of a
// well-formed body. Nothing may crash; a failure is 422 (undecodable) or 500 with the kind
// invalid-input, and leaves the record and the interface file byte for byte as they were; a
// success stores the key asked for (with no private key) or a new key pair, a new preshared
// key and nothing else changed, and renders an interface file that wg reads to the new keys;
// a key that is not one, or that the server or another client has, is refused.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "config/config.hpp"
#include "core/service.hpp"
#include "device/strip.hpp"
#include "model/model.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/web/web.hpp"
#include "storage/file.hpp"
#include "wg_reader.hpp"

namespace {

namespace model = corvane::model;
namespace web = corvane::platform::web;

constexpr const char* kSeedId = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
constexpr const char* kOtherId = "0f0e8b7a-5c1d-4e2f-9a3b-7c6d5e4f3a2b";
// Another client's public key: no one else may take it.
constexpr const char* kOtherPublicKey = "AarOac3sA+Z3hx6WIlS09Bv7FDxc85F/8PAtsEi3T2A=";

std::string root, conf_dir;
corvane::core::Service* service = nullptr;
web::Engine* engine = nullptr;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "keys_body: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

model::Client Seed() {
  model::Client c;
  c.Id = kSeedId;
  c.Name = "laptop";
  c.Email = "laptop@example.org";
  c.Enable = true;
  c.PresharedKey = "5u2k7B2E/iS54zv6mfPRKd57Vf9jPPc7n/ESwxA/qSw=";
  c.AllowedIPs = std::vector<std::string>{"0.0.0.0/0"};
  c.Address = std::vector<std::string>{"10.6.6.2/32"};
  c.PrivateKey = "MJ+mjI5fvdwkhnUF4APnLYUfElPLSqutaNSeteFAmEU=";
  c.PublicKey = "IruAHZXR6CRvHQWM+nN+jyX39Lakq7TCAtmvXvki0Vo=";
  return c;
}

void Store(const model::Client& c) {
  if (corvane::Error err = service->store().Write(c.Id, c)) Fail("store", err.message());
}

std::string ReadOrEmpty(const std::string& name) {
  return corvane::platform::fs::ReadFile(conf_dir + "/" + name).value;
}

std::string PublicOf(const std::string& private_key) {
  namespace crypto = corvane::platform::crypto;
  auto [key, err] = crypto::KeyFromText(private_key);
  if (err) return {};
  return crypto::KeyText(crypto::PublicKey(key).value);
}

// A key that can never work here: a point of small order, or the point another peer holds
// (the top bit of a key's text does not change its point).
bool Unusable(const std::string& key_text, std::initializer_list<std::string_view> held) {
  auto parsed = corvane::platform::crypto::KeyFromText(key_text);
  if (parsed.err) return false;
  if (corvane::platform::crypto::IsLowOrderPoint(parsed.value)) return true;
  for (std::string_view other : held) {
    auto other_key = corvane::platform::crypto::KeyFromText(other);
    if (!other_key.err && corvane::platform::crypto::SamePoint(parsed.value, other_key.value)) {
      return true;
    }
  }
  return false;
}

// Sends the body; `asked` is the key a well-formed body asks for (nullopt when unknown).
void Check(const std::string& body, const std::optional<std::string>& asked) {
  const model::Client seed = Seed();
  const std::string record_before = ReadOrEmpty(kSeedId);
  const std::string interface_before = ReadOrEmpty("wg0.conf");
  const std::string server_public = service->ReadServer().value.PublicKey;

  web::Request request;
  request.method = "POST";
  request.target = std::string("/api/v1.0/client/") + kSeedId + "/keys";
  request.remote_address = "192.0.2.7";
  request.headers = {{"Host", "vpn.example.org"}};
  request.body = body;
  const web::Response response = engine->ServeForTest(std::move(request));

  const bool refusal_expected =
      asked && !asked->empty() &&
      (!fuzz_wg::IsKey(*asked) || Unusable(*asked, {kOtherPublicKey, server_public}));
  if (response.status != 200) {
    const std::string_view kind = response.GetHeader("X-Corvane-Error-Kind");
    if (!(response.status == 422 && kind == "undecodable") &&
        !(response.status == 500 && kind == "invalid-input")) {
      Fail("a failure of an unexpected kind",
           std::to_string(response.status) + " " + std::string(kind));
    }
    if (asked && !refusal_expected) Fail("a well-formed body refused", body);
    if (ReadOrEmpty(kSeedId) != record_before) Fail("a refused body changed the record");
    if (ReadOrEmpty("wg0.conf") != interface_before) Fail("a refused body changed the file");
    return;
  }
  if (refusal_expected) Fail("a key taken that must be refused", *asked);

  auto [stored, err] = service->store().ReadClient(kSeedId);
  if (err) Fail("the record does not read", err.message());
  // The owner may give the key the record has; a new pair is always new.
  if (stored.PresharedKey == seed.PresharedKey || !fuzz_wg::IsKey(stored.PresharedKey) ||
      !fuzz_wg::IsKey(stored.PublicKey) ||
      (!stored.PrivateKey.empty() && stored.PublicKey == seed.PublicKey)) {
    Fail("keys not replaced");
  }
  if (stored.PrivateKey.empty()) {
    if (asked && *asked != stored.PublicKey) Fail("another key stored than asked");
    if (stored.PublicKey == kOtherPublicKey || stored.PublicKey == server_public) {
      Fail("a key stored that another peer has");
    }
  } else {
    if (asked && !asked->empty()) Fail("a new pair where a key was given");
    if (PublicOf(stored.PrivateKey) != stored.PublicKey) Fail("a key pair that does not match");
  }
  model::Client same = stored;
  same.PrivateKey = seed.PrivateKey;
  same.PublicKey = seed.PublicKey;
  same.PresharedKey = seed.PresharedKey;
  same.Created = seed.Created;
  same.Updated = seed.Updated;
  if (model::ToJson(same, model::JsonLayout::kStored).value !=
      model::ToJson(seed, model::JsonLayout::kStored).value) {
    Fail("more than the keys changed");
  }

  const auto file =
      fuzz_wg::Read(corvane::device::ReadInterfaceFile(ReadOrEmpty("wg0.conf")).stripped);
  if (!file) Fail("wg would refuse the rendered interface file");
  bool found = false;
  for (const fuzz_wg::Peer& peer : file->peers) {
    if (peer.public_key == seed.PublicKey && seed.PublicKey != stored.PublicKey)
      Fail("the old key is still in the interface file");
    if (peer.public_key == stored.PublicKey) {
      found = peer.preshared_key == stored.PresharedKey;
    }
  }
  if (!found) Fail("the interface file lacks the new keys");
  Store(seed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/dev/shm/corvane-fuzz-keys-XXXXXX";
  char* made = ::mkdtemp(templ);
  if (made == nullptr) {
    char fallback[] = "/tmp/corvane-fuzz-keys-XXXXXX";
    made = ::mkdtemp(fallback);
    if (made == nullptr) Fail("cannot make a directory");
  }
  root = made;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  conf_dir = root;
  corvane::config::Config config;
  config.conf_dir = conf_dir;
  config.interface_name = "wg0.conf";
  auto [store, store_err] = corvane::storage::Store::Open(conf_dir);
  if (store_err) Fail("store", store_err.message());
  service =
      new corvane::core::Service(std::move(config), std::move(store), corvane::core::SystemClock());
  if (auto [server, err] = service->ReadServer(); err) Fail("server record", err.message());
  Store(Seed());
  model::Client other = Seed();
  other.Id = kOtherId;
  other.Name = "phone";
  other.Address = std::vector<std::string>{"10.6.6.3/32"};
  other.PrivateKey.clear();
  other.PresharedKey.clear();
  other.PublicKey = kOtherPublicKey;
  Store(other);
  if (corvane::Error err = service->UpdateServerConfigWg().err) Fail("render", err.message());

  // The request log goes to standard output, the service's own lines to the sink.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  corvane::platform::log::SetSinkForTest([](std::string_view) {});
  engine = new web::Engine(web::Mode::kRelease);
  corvane::api::ApplyRoutes(*engine, *service);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Check(input, std::nullopt);
  const std::string body = R"({"publicKey":)" + corvane::platform::json::Quote(input) + "}";
  Check(body, corvane::platform::json::ToValidUtf8(input));
  return 0;
}
