#include "api/api.hpp"

#include <string>
#include <utility>

#include "model/model.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/qr/qr.hpp"
#include "util/messages.hpp"
#include "util/util.hpp"

namespace corvane::api {
namespace {

namespace log = platform::log;
namespace web = platform::web;
using model::JsonLayout;

constexpr int kQrDownloadPixels = 250;

// Every status a failure is answered with, by kind. A missing record is 500 like any other
// failure, and the download answers 422 whatever failed: clients depend on both.
struct StatusRow {
  ErrorKind kind;
  int operation;
  int download;
};
constexpr StatusRow kStatuses[] = {
    {ErrorKind::kUndecodable, 422, 422},  {ErrorKind::kInvalidInput, 500, 422},
    {ErrorKind::kNotFound, 500, 422},     {ErrorKind::kIo, 500, 422},
    {ErrorKind::kNotRendered, 500, 422},  {ErrorKind::kUpstream, 500, 422},
    {ErrorKind::kInternal, 500, 422},
};
constexpr std::string_view kConfigContentType = "application/config";
constexpr std::string_view kConfigDisposition = "attachment; filename=wg0.conf";

// Logs the failure once, with the error as `err`, and answers a bare status.
void Fail(web::Context& c, std::string_view message, const Error& err,
          FailureAnswers answers = FailureAnswers::kOperation) {
  log::Error(message, {{"err", err.message()}});
  c.Status(StatusOf(err.kind(), answers));
}

// Answers 200 with an encoded body, or the route's failure when encoding fails.
void SendJson(web::Context& c, Result<std::string> encoded, std::string_view failure) {
  if (encoded.err) return Fail(c, failure, encoded.err);
  c.Json(200, std::move(encoded.value));
}

void SendConfigFile(web::Context& c, std::string text) {
  c.response().SetHeader("Content-Disposition", kConfigDisposition);
  c.Data(200, kConfigContentType, std::move(text));
}

// --- client group ---

void createClient(core::Service& service, web::Context& c) {
  auto [client, bind_err] = model::BindClient(c.request().body);
  if (bind_err) return Fail(c, util::kLogBind, bind_err);
  auto [created, err] = service.CreateClient(std::move(client));
  if (err) return Fail(c, util::kLogCreateClient, err);
  SendJson(c, model::ToJson(created, JsonLayout::kCompact), util::kLogCreateClient);
}

void readClient(core::Service& service, web::Context& c) {
  auto [client, err] = service.ReadClient(c.Param("id"));
  if (err) return Fail(c, util::kLogReadClient, err);
  SendJson(c, model::ToJson(client, JsonLayout::kCompact), util::kLogReadClient);
}

void updateClient(core::Service& service, web::Context& c) {
  const std::string id(c.Param("id"));
  auto [client, bind_err] = model::BindClient(c.request().body);
  if (bind_err) return Fail(c, util::kLogBind, bind_err);
  auto [updated, err] = service.UpdateClient(id, std::move(client));
  if (err) return Fail(c, util::kLogUpdateClient, err);
  SendJson(c, model::ToJson(updated, JsonLayout::kCompact), util::kLogUpdateClient);
}

void deleteClient(core::Service& service, web::Context& c) {
  if (Error err = service.DeleteClient(c.Param("id"))) {
    return Fail(c, util::kLogRemoveClient, err);
  }
  c.Json(200, "{}");
}

void readClients(core::Service& service, web::Context& c) {
  SendJson(c, service.ListClientsJson(), util::kLogListClients);
}

void configClient(core::Service& service, web::Context& c) {
  auto [config, err] = service.ReadClientConfig(c.Param("id"));
  if (err) return Fail(c, util::kLogReadClientConfig, err);
  if (c.request().Query("qrcode").value_or("false") == "false") {
    return SendConfigFile(c, std::move(config));
  }
  auto [png, qr_err] = platform::qr::EncodePng(config, kQrDownloadPixels);
  if (qr_err) return Fail(c, util::kLogCreateQrcode, qr_err);
  c.Data(200, "image/png", std::move(png));
}

void emailClient(core::Service& service, web::Context& c) {
  if (Error err = service.EmailClient(c.Param("id"))) {
    return Fail(c, util::kLogEmailClient, err);
  }
  c.Json(200, "{}");
}

// --- server group ---

void readServer(core::Service& service, web::Context& c) {
  auto [server, err] = service.ReadServer();
  if (err) return Fail(c, util::kLogReadServer, err);
  SendJson(c, model::ToJson(server, JsonLayout::kCompact), util::kLogReadServer);
}

void updateServer(core::Service& service, web::Context& c) {
  auto [server, bind_err] = model::BindServer(c.request().body);
  if (bind_err) return Fail(c, util::kLogBind, bind_err);
  auto [updated, err] = service.UpdateServer(std::move(server));
  if (err) return Fail(c, util::kLogUpdateServer, err);
  SendJson(c, model::ToJson(updated, JsonLayout::kCompact), util::kLogUpdateServer);
}

// The download renders and rewrites the interface file, like every change does.
void configServer(core::Service& service, web::Context& c) {
  core::RenderStage stage = core::RenderStage::kRenderAndWrite;
  auto [text, err] = service.UpdateServerConfigWg(&stage);
  if (err) {
    const std::string_view message = stage == core::RenderStage::kListClients ? util::kLogReadClients
                                     : stage == core::RenderStage::kReadServer ? util::kLogReadServer
                                                                               : util::kLogDumpWgConfig;
    return Fail(c, message, err, FailureAnswers::kDownload);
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

// The handler bound to the service.
web::Handler On(core::Service& service, void (*handler)(core::Service&, web::Context&)) {
  return [&service, handler](web::Context& c) { handler(service, c); };
}

}  // namespace

int StatusOf(ErrorKind kind, FailureAnswers answers) {
  for (const StatusRow& row : kStatuses) {
    if (row.kind == kind) return answers == FailureAnswers::kDownload ? row.download : row.operation;
  }
  return answers == FailureAnswers::kDownload ? 422 : 500;
}

void ApplyRoutes(web::Engine& engine, core::Service& service) {
  // Handlers that read one or two small files run on the I/O threads. Those that read every
  // client record or wait for the change lock are heavy; the one that talks to another host
  // blocks. Neither kind may hold up other connections.
  constexpr auto kHeavy = web::Execution::kHeavy;
  web::RouterGroup client = engine.Group("/api/v1.0/client");
  client.POST("", "createClient", On(service, createClient), kHeavy);
  client.GET("/:id", "readClient", On(service, readClient));
  client.PATCH("/:id", "updateClient", On(service, updateClient), kHeavy);
  client.DELETE("/:id", "deleteClient", On(service, deleteClient), kHeavy);
  client.GET("", "readClients", On(service, readClients), kHeavy);
  client.GET("/:id/config", "configClient", On(service, configClient));
  client.GET("/:id/email", "emailClient", On(service, emailClient), web::Execution::kBlocking);

  web::RouterGroup server = engine.Group("/api/v1.0/server");
  server.GET("", "readServer", On(service, readServer));
  server.PATCH("", "updateServer", On(service, updateServer), kHeavy);
  server.GET("/config", "configServer", On(service, configServer), kHeavy);
  server.GET("/version", "version", version);
}

}  // namespace corvane::api
