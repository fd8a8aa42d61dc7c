#include "api/api.hpp"

#include <iterator>
#include <string>
#include <utility>

#include "api/openapi.hpp"
#include "auth/access.hpp"
#include "auth/gate.hpp"
#include "model/model.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/prometheus/text.hpp"
#include "platform/qr/qr.hpp"
#include "util/messages.hpp"
#include "util/redact.hpp"
#include "util/util.hpp"

namespace corvane::api {
namespace {

namespace log = platform::log;
namespace web = platform::web;
using model::JsonLayout;

constexpr int kQrDownloadPixels = 250;

// Which answers a route gives for its failures.
enum class FailureAnswers {
  kOperation,  // a body that cannot be decoded is 422, every other failure 500
  kDownload,   // the interface-file download: every failure is 422
};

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
    {ErrorKind::kRangeFull, "range-full", 500, 422},
    // Last: the answer for any kind without a row of its own.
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
void Fail(const core::Service& service, web::Context& c, std::string_view message, const Error& err,
          FailureAnswers answers = FailureAnswers::kOperation) {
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

// Each failed id's reason is cleaned as a failure header's is.
void bulkClients(core::Service& service, web::Context& c) {
  auto [request, bind_err] = core::BindBulkRequest(c.request().body);
  if (bind_err) return Fail(service, c, util::kLogBind, bind_err);
  auto [outcome, err] = service.BulkClients(request);
  if (err) return Fail(service, c, util::kLogBulkClients, err);
  const std::string_view password = service.config().smtp.password;
  c.Json(200, core::BulkAnswerJson(outcome, [password](const Error& failure) {
           const std::string& reason =
               failure.detail().empty() ? failure.message() : failure.detail();
           return util::HideKeys(reason, "[hidden]", {password});
         }));
}

void readClients(core::Service& service, web::Context& c) {
  // The answer stays counted against the heavy-memory budget until it has been written.
  SendJson(service, c, service.ListClientsJson(&c.response().retain), util::kLogListClients);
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
    const std::string_view message =
        stage == core::RenderStage::kListClients  ? util::kLogReadClients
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

// --- session group: without access control each answers that it is off ---

constexpr std::string_view kSessionOff = R"({"enabled":false,"signedIn":false})";

void readSession(const Parts& parts, web::Context& c) {
  if (parts.access == nullptr) return c.Json(200, std::string(kSessionOff));
  parts.access->ReadSession(c);
}

void signIn(const Parts& parts, web::Context& c) {
  if (parts.access == nullptr) return c.Json(200, std::string(kSessionOff));
  parts.access->SignIn(c);
}

void signOut(const Parts& parts, web::Context& c) {
  if (parts.access == nullptr) return c.Json(200, std::string(kSessionOff));
  parts.access->SignOut(c);
}

// --- the running device ---

void readStatus(const Parts& parts, web::Context& c) { c.Json(200, parts.device->StatusJson()); }

void metrics(const Parts& parts, web::Context& c) {
  c.Data(200, platform::prometheus::kContentType, parts.metrics->Collect());
}

template <void (*handler)(core::Service&, web::Context&)>
void OnService(const Parts& parts, web::Context& c) {
  handler(*parts.service, c);
}

void OnVersion(const Parts&, web::Context& c) { version(c); }

// This API's description, public like the version: client generators and the reference page
// read it before anyone has signed in.
void openApi(const Parts&, web::Context& c) { c.Json(200, std::string(kOpenApiJson)); }

// Handlers that read one or two small files run on the I/O threads. Those that read every
// client record or wait for the change lock are heavy; those that talk to another host or
// wait for wg block. Neither kind may hold up other connections. Sign-ins wait for their
// password verification on a queue of their own.
constexpr auto kInline = web::Execution::kInline;
constexpr auto kHeavy = web::Execution::kHeavy;
constexpr auto kBlocking = web::Execution::kBlocking;
constexpr auto kQueued = web::Execution::kQueued;
constexpr auto kPublic = auth::Access::kPublic;
constexpr auto kRead = auth::Access::kRead;
constexpr auto kAdmin = auth::Access::kAdmin;
constexpr auto kNothing = Needs::kNothing;
constexpr auto kService = Needs::kService;
constexpr auto kDevice = Needs::kDevice;

constexpr Route kRoutes[] = {
    {"POST", "/api/v1.0/client", "createClient", kAdmin, kHeavy, kService, OnService<createClient>},
    {"GET", "/api/v1.0/client/:id", "readClient", kRead, kInline, kService, OnService<readClient>},
    {"PATCH", "/api/v1.0/client/:id", "updateClient", kAdmin, kHeavy, kService,
     OnService<updateClient>},
    {"DELETE", "/api/v1.0/client/:id", "deleteClient", kAdmin, kHeavy, kService,
     OnService<deleteClient>},
    // One change for many clients: one write of the interface file, one apply.
    {"POST", "/api/v1.0/clients/bulk", "bulkClients", kAdmin, kHeavy, kService,
     OnService<bulkClients>},
    {"GET", "/api/v1.0/client", "readClients", kRead, kHeavy, kService, OnService<readClients>},
    {"GET", "/api/v1.0/client/:id/config", "configClient", kRead, kInline, kService,
     OnService<configClient>},
    // Sends mail: a change even though it is a GET.
    {"GET", "/api/v1.0/client/:id/email", "emailClient", kAdmin, kBlocking, kService,
     OnService<emailClient>},
    {"POST", "/api/v1.0/client/:id/keys", "replaceClientKeys", kAdmin, kHeavy, kService,
     OnService<replaceClientKeys>},
    {"GET", "/api/v1.0/server", "readServer", kRead, kInline, kService, OnService<readServer>},
    {"PATCH", "/api/v1.0/server", "updateServer", kAdmin, kHeavy, kService,
     OnService<updateServer>},
    {"GET", "/api/v1.0/server/config", "configServer", kRead, kHeavy, kService,
     OnService<configServer>},
    // The web interface shows the version before anyone has signed in.
    {"GET", "/api/v1.0/server/version", "version", kPublic, kInline, kNothing, OnVersion},
    {"GET", "/api/v1.0/openapi.json", "openApi", kPublic, kInline, kNothing, openApi},
    {"GET", "/api/v1.0/server/features", "features", kRead, kInline, kService,
     OnService<features>},
    // Signing in is what a caller without credentials does; each checks what it needs itself.
    {"GET", "/api/v1.0/session", "readSession", kPublic, kInline, kNothing, readSession},
    {"POST", "/api/v1.0/session", "signIn", kPublic, kQueued, kNothing, signIn},
    {"DELETE", "/api/v1.0/session", "signOut", kPublic, kInline, kNothing, signOut},
    // Both may wait for wg, which has its own time limit.
    {"GET", "/api/v1.0/status", "readStatus", kRead, kBlocking, kDevice, readStatus},
    {"GET", "/metrics", "metrics", kRead, kBlocking, kDevice, metrics},
};

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

const Route* FindRoute(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

std::string ErrorHeaderValue(std::string_view reason, std::string_view password) {
  constexpr size_t kMaxReasonBytes = 300;
  // Nothing secret is meant to be in an error's text; a key or the SMTP password that got
  // there all the same is hidden rather than sent.
  std::string text = util::HideKeys(reason, "[hidden]", {password});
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

void Register(web::Engine& engine, const Parts& parts, const auth::Guard& guard) {
  const auth::Guard apply = guard ? guard : parts.access ? parts.access->guard() : auth::Guard();
  for (const Route& route : kRoutes) {
    if (route.needs == Needs::kService && parts.service == nullptr) continue;
    if (route.needs == Needs::kDevice && (parts.device == nullptr || parts.metrics == nullptr)) {
      continue;
    }
    web::Handler handler = [fn = route.handler, parts](web::Context& c) { fn(parts, c); };
    if (apply && route.access != auth::Access::kPublic) {
      handler = apply(route.access, std::move(handler));
    }
    if (route.execution == web::Execution::kQueued) {
      if (parts.access != nullptr) {
        engine.Handle(route.method, std::string(route.path), std::string(route.name),
                      std::move(handler), parts.access->SignInQueue());
        continue;
      }
      // Nothing to wait for without access control.
      engine.Handle(route.method, std::string(route.path), std::string(route.name),
                    std::move(handler), web::Execution::kInline);
      continue;
    }
    engine.Handle(route.method, std::string(route.path), std::string(route.name),
                  std::move(handler), route.execution);
  }
}

HeadAccess::HeadAccess(const web::Engine& engine) : engine_(engine) {
  for (const web::RouteInfo& route : engine.Routes()) {
    const Route* row = FindRoute(route.method, route.path);
    // A route registered outside the table asks the most of its callers.
    by_route_.push_back(row != nullptr ? row->access : auth::Access::kAdmin);
  }
}

std::optional<auth::Access> HeadAccess::Of(const web::Request& head) const {
  const int route = engine_.Match(head.method, head.path);
  if (route < 0 || static_cast<size_t>(route) >= by_route_.size()) return std::nullopt;
  return by_route_[static_cast<size_t>(route)];
}

void ApplyRoutes(web::Engine& engine, core::Service& service, const auth::Guard& guard) {
  Register(engine, Parts{.service = &service}, guard);
}

}  // namespace corvane::api
