#include "api/api.hpp"

#include <string>
#include <utility>

#include "core/client.hpp"
#include "core/email.hpp"
#include "core/lock.hpp"
#include "core/server.hpp"
#include "model/model.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/prometheus/text.hpp"
#include "platform/qr/qr.hpp"
#include "util/util.hpp"

namespace corvane::api {
namespace {

namespace log = platform::log;
namespace web = platform::web;
using model::JsonLayout;

constexpr int kQrDownloadPixels = 250;
constexpr std::string_view kConfigContentType = "application/config";
constexpr std::string_view kConfigDisposition = "attachment; filename=wg0.conf";

// Logs the failure once, with the error as `err`, and answers a bare status.
void Fail(web::Context& c, int status, std::string_view message, const Error& err) {
  log::Error(message, {{"err", err.message()}});
  c.Status(status);
}

// Answers 200 with an encoded body, or the route's failure when encoding fails.
void SendJson(web::Context& c, Result<std::string> encoded, std::string_view failure) {
  if (encoded.err) return Fail(c, 500, failure, encoded.err);
  c.Json(200, std::move(encoded.value));
}

void SendConfigFile(web::Context& c, std::string text) {
  c.response().SetHeader("Content-Disposition", kConfigDisposition);
  c.Data(200, kConfigContentType, std::move(text));
}

// --- client group ---

void createClient(web::Context& c) {
  auto [client, bind_err] = model::BindClient(c.request().body);
  if (bind_err) return Fail(c, 422, "failed to bind", bind_err);
  auto [created, err] = core::CreateClient(std::move(client));
  if (err) return Fail(c, 500, "failed to create client", err);
  SendJson(c, model::ToJson(created, JsonLayout::kCompact), "failed to create client");
}

void readClient(web::Context& c) {
  auto [client, err] = core::ReadClient(c.Param("id"));
  if (err) return Fail(c, 500, "failed to read client", err);
  SendJson(c, model::ToJson(client, JsonLayout::kCompact), "failed to read client");
}

void updateClient(web::Context& c) {
  const std::string id(c.Param("id"));
  auto [client, bind_err] = model::BindClient(c.request().body);
  if (bind_err) return Fail(c, 422, "failed to bind", bind_err);
  auto [updated, err] = core::UpdateClient(id, std::move(client));
  if (err) return Fail(c, 500, "failed to update client", err);
  SendJson(c, model::ToJson(updated, JsonLayout::kCompact), "failed to update client");
}

void deleteClient(web::Context& c) {
  if (Error err = core::DeleteClient(c.Param("id"))) {
    return Fail(c, 500, "failed to remove client", err);
  }
  c.Json(200, "{}");
}

void readClients(web::Context& c) {
  auto [clients, err] = core::ReadClients();
  if (err) return Fail(c, 500, "failed to list clients", err);
  SendJson(c, model::ToJsonArray(std::move(clients)), "failed to list clients");
}

void configClient(web::Context& c) {
  auto [config, err] = core::ReadClientConfig(c.Param("id"));
  if (err) return Fail(c, 500, "failed to read client config", err);
  if (c.request().Query("qrcode").value_or("false") == "false") {
    return SendConfigFile(c, std::move(config));
  }
  auto [png, qr_err] = platform::qr::EncodePng(config, kQrDownloadPixels);
  if (qr_err) return Fail(c, 500, "failed to create qrcode", qr_err);
  c.Data(200, "image/png", std::move(png));
}

void emailClient(web::Context& c) {
  if (Error err = core::EmailClient(c.Param("id"))) {
    return Fail(c, 500, "failed to send email to client", err);
  }
  c.Json(200, "{}");
}

// --- server group ---

void readServer(web::Context& c) {
  auto [server, err] = core::ReadServer();
  if (err) return Fail(c, 500, "failed to read server", err);
  SendJson(c, model::ToJson(server, JsonLayout::kCompact), "failed to read server");
}

void updateServer(web::Context& c) {
  auto [server, bind_err] = model::BindServer(c.request().body);
  if (bind_err) return Fail(c, 422, "failed to bind", bind_err);
  auto [updated, err] = core::UpdateServer(std::move(server));
  if (err) return Fail(c, 500, "failed to update server", err);
  SendJson(c, model::ToJson(updated, JsonLayout::kCompact), "failed to update server");
}

void configServer(web::Context& c) {
  // The download rewrites the interface file, so it takes the lock like every other write.
  auto lock = core::LockChanges();
  auto [clients, list_err] = core::ReadClients();
  if (list_err) return Fail(c, 422, "failed to read clients", list_err);
  auto [server, server_err] = core::ReadServer();
  if (server_err) return Fail(c, 422, "failed to read server", server_err);
  auto [text, dump_err] = core::WriteInterfaceFile(clients, server);
  if (dump_err) return Fail(c, 422, "failed to dump wg config", dump_err);
  lock.unlock();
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

}  // namespace

void ApplyRoutes(web::Engine& engine) {
  // Handlers that read one or two small files run on the I/O threads. Those that read every
  // client record or wait for the change lock are heavy; the one that talks to another host
  // blocks. Neither kind may hold up other connections.
  constexpr auto kHeavy = web::Execution::kHeavy;
  web::RouterGroup client = engine.Group("/api/v1.0/client");
  client.POST("", "createClient", createClient, kHeavy);
  client.GET("/:id", "readClient", readClient);
  client.PATCH("/:id", "updateClient", updateClient, kHeavy);
  client.DELETE("/:id", "deleteClient", deleteClient, kHeavy);
  client.GET("", "readClients", readClients, kHeavy);
  client.GET("/:id/config", "configClient", configClient);
  client.GET("/:id/email", "emailClient", emailClient, web::Execution::kBlocking);

  web::RouterGroup server = engine.Group("/api/v1.0/server");
  server.GET("", "readServer", readServer);
  server.PATCH("", "updateServer", updateServer, kHeavy);
  server.GET("/config", "configServer", configServer, kHeavy);
  server.GET("/version", "version", version);
}

void ApplyDeviceRoutes(web::Engine& engine, device::Device& device,
                       const device::HttpStats& http_stats) {
  // Both may wait for wg, which has its own time limit.
  engine.Handle(
      "GET", "/api/v1.0/status", "readStatus",
      [&device](web::Context& c) { c.Json(200, device.StatusJson()); }, web::Execution::kBlocking);
  engine.Handle(
      "GET", "/metrics", "metrics",
      [&device, &http_stats](web::Context& c) {
        c.Data(200, platform::prometheus::kContentType, device.Metrics(http_stats));
      },
      web::Execution::kBlocking);
}

}  // namespace corvane::api
