#include "api/api.hpp"

#include <iterator>
#include <string>
#include <utility>

#include "api/openapi.hpp"
#include "auth/access.hpp"
#include "model/model.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/prometheus/text.hpp"
#include "platform/qr/qr.hpp"
#include "util/messages.hpp"
#include "util/util.hpp"

namespace corvane::api {
namespace {

namespace log = platform::log;
namespace web = platform::web;
using model::JsonLayout;

constexpr int kQrDownloadPixels = 250;

// Every status a failure is answered with, by kind, and the kind's name as the failure
// answer carries it (X-Corvane-Error-Kind). A missing record is 500 like any other failure,
// and the download answers 422 whatever failed: clients depend on both.
struct StatusRow {
  ErrorKind kind;
  std::string_view name;
  int operation;
  int download;
};
constexpr StatusRow kStatuses[] = {
    {ErrorKind::kUndecodable, "undecodable", 422, 422},
    {ErrorKind::kInvalidInput, "invalid-input", 500, 422},
    {ErrorKind::kNotFound, "not-found", 500, 422},
    {ErrorKind::kIo, "io", 500, 422},
    {ErrorKind::kNotRendered, "not-rendered", 500, 422},
    {ErrorKind::kUpstream, "upstream", 500, 422},
    {ErrorKind::kInternal, "internal", 500, 422},
};
// A failure answer stays a bare status with an empty body; these two headers only add the
// reason for a person to read (the web interface shows it beside the field or action).
constexpr std::string_view kErrorKindHeader = "X-Corvane-Error-Kind";
constexpr std::string_view kErrorHeader = "X-Corvane-Error";
constexpr std::string_view kConfigContentType = "application/config";
constexpr std::string_view kConfigDisposition = "attachment; filename=wg0.conf";

const StatusRow& RowOf(ErrorKind kind) {
  for (const StatusRow& row : kStatuses) {
    if (row.kind == kind) return row;
  }
  return kStatuses[std::size(kStatuses) - 1];
}

// Logs the failure once, with the error as `err`, and answers a bare status with the
// failure's kind and reason in two headers.
void Fail(const core::Service& service, web::Context& c, std::string_view message,
          const Error& err, FailureAnswers answers = FailureAnswers::kOperation) {
  log::Error(message, {{"err", err.message()}});
  const StatusRow& row = RowOf(err.kind());
  c.Status(answers == FailureAnswers::kDownload ? row.download : row.operation);
  const std::string& reason = err.detail().empty() ? err.message() : err.detail();
  c.response().SetHeader(kErrorKindHeader, row.name);
  c.response().SetHeader(kErrorHeader, ErrorHeaderValue(reason, service.config().smtp.password));
}

// Answers 200 with an encoded body, or the route's failure when encoding fails.
void SendJson(const core::Service& service, web::Context& c, Result<std::string> encoded,
              std::string_view failure) {
  if (encoded.err) return Fail(service, c, failure, encoded.err);
  c.Json(200, std::move(encoded.value));
}

void SendConfigFile(web::Context& c, std::string text) {
  c.response().SetHeader("Content-Disposition", kConfigDisposition);
  c.Data(200, kConfigContentType, std::move(text));
}

// --- client group ---

void createClient(core::Service& service, web::Context& c) {
  auto [client, bind_err] = model::BindClient(c.request().body);
  if (bind_err) return Fail(service, c, util::kLogBind, bind_err);
  auto [created, err] = service.CreateClient(std::move(client));
  if (err) return Fail(service, c, util::kLogCreateClient, err);
  SendJson(service, c, model::ToJson(created, JsonLayout::kCompact), util::kLogCreateClient);
}

void readClient(core::Service& service, web::Context& c) {
  auto [client, err] = service.ReadClient(c.Param("id"));
  if (err) return Fail(service, c, util::kLogReadClient, err);
  SendJson(service, c, model::ToJson(client, JsonLayout::kCompact), util::kLogReadClient);
}

void updateClient(core::Service& service, web::Context& c) {
  const std::string id(c.Param("id"));
  auto [client, bind_err] = model::BindClient(c.request().body);
  if (bind_err) return Fail(service, c, util::kLogBind, bind_err);
  auto [updated, err] = service.UpdateClient(id, std::move(client));
  if (err) return Fail(service, c, util::kLogUpdateClient, err);
  SendJson(service, c, model::ToJson(updated, JsonLayout::kCompact), util::kLogUpdateClient);
}

void deleteClient(core::Service& service, web::Context& c) {
  if (Error err = service.DeleteClient(c.Param("id"))) {
    return Fail(service, c, util::kLogRemoveClient, err);
  }
  c.Json(200, "{}");
}

void readClients(core::Service& service, web::Context& c) {
  SendJson(service, c, service.ListClientsJson(), util::kLogListClients);
}

void configClient(core::Service& service, web::Context& c) {
  auto [config, err] = service.ReadClientConfig(c.Param("id"));
  if (err) return Fail(service, c, util::kLogReadClientConfig, err);
  if (c.request().Query("qrcode").value_or("false") == "false") {
    return SendConfigFile(c, std::move(config));
  }
  auto [png, qr_err] = platform::qr::EncodePng(config, kQrDownloadPixels);
  if (qr_err) return Fail(service, c, util::kLogCreateQrcode, qr_err);
  c.Data(200, "image/png", std::move(png));
}

// New keys for a client. An empty body (or one without "publicKey") asks for a new key
// pair; {"publicKey": "..."} gives the owner's own public key.
void replaceClientKeys(core::Service& service, web::Context& c) {
  const std::string id(c.Param("id"));
  std::string public_key;
  const std::string_view body = c.request().body;
  if (body.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto [keys, bind_err] = model::BindClient(body);
    if (bind_err) return Fail(service, c, util::kLogBind, bind_err);
    public_key = std::move(keys.PublicKey);
  }
  auto [client, err] = service.ReplaceClientKeys(id, std::move(public_key));
  if (err) return Fail(service, c, util::kLogReplaceClientKeys, err);
  SendJson(service, c, model::ToJson(client, JsonLayout::kCompact), util::kLogReplaceClientKeys);
}

void emailClient(core::Service& service, web::Context& c) {
  if (Error err = service.EmailClient(c.Param("id"))) {
    return Fail(service, c, util::kLogEmailClient, err);
  }
  c.Json(200, "{}");
}

// --- server group ---

void readServer(core::Service& service, web::Context& c) {
  auto [server, err] = service.ReadServer();
  if (err) return Fail(service, c, util::kLogReadServer, err);
  SendJson(service, c, model::ToJson(server, JsonLayout::kCompact), util::kLogReadServer);
}

void updateServer(core::Service& service, web::Context& c) {
  auto [server, bind_err] = model::BindServer(c.request().body);
  if (bind_err) return Fail(service, c, util::kLogBind, bind_err);
  auto [updated, err] = service.UpdateServer(std::move(server));
  if (err) return Fail(service, c, util::kLogUpdateServer, err);
  SendJson(service, c, model::ToJson(updated, JsonLayout::kCompact), util::kLogUpdateServer);
}

// The download renders and rewrites the interface file, like every change does.
void configServer(core::Service& service, web::Context& c) {
  core::RenderStage stage = core::RenderStage::kRenderAndWrite;
  auto [text, err] = service.UpdateServerConfigWg(&stage);
  if (err) {
    const std::string_view message = stage == core::RenderStage::kListClients ? util::kLogReadClients
                                     : stage == core::RenderStage::kReadServer ? util::kLogReadServer
                                                                               : util::kLogDumpWgConfig;
    return Fail(service, c, message, err, FailureAnswers::kDownload);
  }
  SendConfigFile(c, std::move(text));
}

void version(web::Context& c) {
  // The version is fixed at build time; its JSON text is made once.
  static const std::string body = [] {
    std::string out = "{\"version\":";
    out += platform::json::Quote(util::Version);
    out += "}";
    return out;
  }();
  c.Json(200, body);
}

// What this service offers beyond the basic routes, for the web interface to show what
// works before it is tried. Says whether mail is set up, never how.
void features(core::Service& service, web::Context& c) {
  const config::Smtp& smtp = service.config().smtp;
  const bool email = !smtp.host.empty() && !smtp.from.empty() && smtp.port.has_value() &&
                     *smtp.port > 0 && *smtp.port <= 65535;
  std::string body = "{\"emailConfigured\":";
  body += email ? "true" : "false";
  body += ",\"clientKeys\":true}";
  c.Json(200, body);
}

// The handler bound to the service.
web::Handler On(core::Service& service, void (*handler)(core::Service&, web::Context&)) {
  return [&service, handler](web::Context& c) { handler(service, c); };
}

bool IsBase64Char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '/';
}

}  // namespace

int StatusOf(ErrorKind kind, FailureAnswers answers) {
  for (const StatusRow& row : kStatuses) {
    if (row.kind == kind) return answers == FailureAnswers::kDownload ? row.download : row.operation;
  }
  return answers == FailureAnswers::kDownload ? 422 : 500;
}

std::string ErrorHeaderValue(std::string_view reason, std::string_view password) {
  constexpr size_t kMaxReasonBytes = 300;
  constexpr std::string_view kHidden = "[hidden]";
  // Nothing secret is meant to be in an error's text; a key or the SMTP password that got
  // there all the same is hidden rather than sent.
  std::string text;
  for (size_t i = 0; i < reason.size();) {
    if (!password.empty() && reason.compare(i, password.size(), password) == 0) {
      text += kHidden;
      i += password.size();
      continue;
    }
    size_t run = i;
    while (run < reason.size() && IsBase64Char(reason[run])) ++run;
    if (run - i >= 43 && run < reason.size() && reason[run] == '=') {
      text += kHidden;
      i = run + 1;
      while (i < reason.size() && reason[i] == '=') ++i;
      continue;
    }
    if (run > i) {
      text.append(reason, i, run - i);
      i = run;
    } else {
      text += reason[i++];
    }
  }
  // Cut at a character boundary, then percent-encode every byte that is not printable ASCII
  // (and "%" itself): the value can never break the header apart.
  if (text.size() > kMaxReasonBytes) {
    size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F && byte != '%') {
      out += ch;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

void ApplyRoutes(web::Engine& engine, core::Service& service, const auth::Guard& guard) {
  // Handlers that read one or two small files run on the I/O threads. Those that read every
  // client record or wait for the change lock are heavy; the one that talks to another host
  // blocks. Neither kind may hold up other connections.
  constexpr auto kInline = web::Execution::kInline;
  constexpr auto kHeavy = web::Execution::kHeavy;
  constexpr auto kBlocking = web::Execution::kBlocking;
  // Every route says what it asks of the caller once access control is on.
  constexpr auto kRead = auth::Access::kRead;
  constexpr auto kChange = auth::Access::kChange;
  auto route = [&guard](web::RouterGroup& group, std::string_view method, std::string_view path,
                        std::string name, web::Handler handler, web::Execution execution,
                        auth::Access access) {
    group.Handle(method, path, std::move(name), guard ? guard(access, std::move(handler)) : handler,
                 execution);
  };

  web::RouterGroup client = engine.Group("/api/v1.0/client");
  route(client, "POST", "", "createClient", On(service, createClient), kHeavy, kChange);
  route(client, "GET", "/:id", "readClient", On(service, readClient), kInline, kRead);
  route(client, "PATCH", "/:id", "updateClient", On(service, updateClient), kHeavy, kChange);
  route(client, "DELETE", "/:id", "deleteClient", On(service, deleteClient), kHeavy, kChange);
  route(client, "GET", "", "readClients", On(service, readClients), kHeavy, kRead);
  route(client, "GET", "/:id/config", "configClient", On(service, configClient), kInline, kRead);
  // Sends mail: a change even though it is a GET.
  route(client, "GET", "/:id/email", "emailClient", On(service, emailClient), kBlocking, kChange);
  route(client, "POST", "/:id/keys", "replaceClientKeys", On(service, replaceClientKeys), kHeavy,
        kChange);

  web::RouterGroup server = engine.Group("/api/v1.0/server");
  route(server, "GET", "", "readServer", On(service, readServer), kInline, kRead);
  route(server, "PATCH", "", "updateServer", On(service, updateServer), kHeavy, kChange);
  route(server, "GET", "/config", "configServer", On(service, configServer), kHeavy, kRead);
  // The web interface shows the version before anyone has signed in.
  server.GET("/version", "version", version);
  route(server, "GET", "/features", "features", On(service, features), kInline, kRead);

  // The description of these routes, public like the version: client generators and the
  // reference page read it before anyone has signed in.
  engine.Handle("GET", "/api/v1.0/openapi.json", "openApi",
                [](web::Context& c) { c.Json(200, std::string(kOpenApiJson)); });
}

void ApplyDeviceRoutes(web::Engine& engine, device::Device& device,
                       const device::HttpStats& http_stats, const auth::Guard& guard) {
  auto read = [&guard](web::Handler handler) {
    return guard ? guard(auth::Access::kRead, std::move(handler)) : handler;
  };
  // Both may wait for wg, which has its own time limit.
  engine.Handle(
      "GET", "/api/v1.0/status", "readStatus",
      read([&device](web::Context& c) { c.Json(200, device.StatusJson()); }),
      web::Execution::kBlocking);
  engine.Handle(
      "GET", "/metrics", "metrics",
      read([&device, &http_stats](web::Context& c) {
        c.Data(200, platform::prometheus::kContentType, device.Metrics(http_stats));
      }),
      web::Execution::kBlocking);
}

}  // namespace corvane::api
