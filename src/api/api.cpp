#include "api/api.hpp"

#include <string>
#include <utility>

#include "auth/access.hpp"
#include "core/client.hpp"
#include "core/email.hpp"
#include "core/lock.hpp"
#include "core/server.hpp"
#include "model/model.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/qr/qr.hpp"
#include "templates/wg.hpp"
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
  auto [text, dump_err] = templates::DumpServerWg(clients, server);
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

void ApplyRoutes(web::Engine& engine, const auth::Guard& guard) {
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
  route(client, "POST", "", "createClient", createClient, kHeavy, kChange);
  route(client, "GET", "/:id", "readClient", readClient, kInline, kRead);
  route(client, "PATCH", "/:id", "updateClient", updateClient, kHeavy, kChange);
  route(client, "DELETE", "/:id", "deleteClient", deleteClient, kHeavy, kChange);
  route(client, "GET", "", "readClients", readClients, kHeavy, kRead);
  route(client, "GET", "/:id/config", "configClient", configClient, kInline, kRead);
  // Sends mail: a change even though it is a GET.
  route(client, "GET", "/:id/email", "emailClient", emailClient, kBlocking, kChange);

  web::RouterGroup server = engine.Group("/api/v1.0/server");
  route(server, "GET", "", "readServer", readServer, kInline, kRead);
  route(server, "PATCH", "", "updateServer", updateServer, kHeavy, kChange);
  route(server, "GET", "/config", "configServer", configServer, kHeavy, kRead);
  // The web interface shows the version before anyone has signed in.
  server.GET("/version", "version", version);
}

}  // namespace corvane::api
