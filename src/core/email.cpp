/*
 * Mails one client its WireGuard configuration as an HTML message with an inline QR code and the
 * configuration attached. EmailClient reads the record and its configuration text, writes that
 * text and its QR image to temporary files, renders the HTML, opens an SMTP session, and only then
 * composes and sends the message. Compose takes both the contents and the names of the two file
 * parts from the temporary files, so these must exist until it returns. The first failing step
 * before QUIT ends the call with its error.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/service.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/mail/mime.hpp"
#include "platform/mail/smtp.hpp"
#include "platform/qr/qr.hpp"
#include "platform/time/time.hpp"
#include "templates/email.hpp"

namespace corvane::core {
namespace {

namespace fs = platform::fs;
namespace mail = platform::mail;

constexpr int kQrcodeSizePx = 280;
constexpr std::string_view kSubject = "WireGuard VPN Configuration";
// Bounds the retries on a taken name, so repeated clashes end in an error, not an endless loop.
constexpr int kMaxNameClashes = 10000;

// A file of this call only, created exclusively with mode 0600 and removed when the object
// goes, on every path.
class TempFile {
 public:
  TempFile() = default;
  // A copy would unlink the same path, perhaps while the other object still needs the file.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Creates "<prefix><random u32><suffix>" in the temporary directory and writes the content.
  Error Create(const std::string& dir, std::string_view prefix, std::string_view suffix,
               std::string_view content) {
    for (int attempt = 0; attempt < kMaxNameClashes; ++attempt) {
      auto [number, err] = platform::crypto::RandomUint32();
      if (err) return err;
      std::string name = std::string(prefix) + std::to_string(number) + std::string(suffix);
      std::string path = fs::JoinPath({dir, name});
      // O_EXCL makes the open fail when the name exists, so a file already there is neither reused
      // nor truncated.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        // Only a taken name is worth another number; an error such as a missing directory would
        // just repeat.
        if (errno == EEXIST) continue;
        return Error(fs::ErrnoText("open", path, errno));
      }
      // Set once the file exists and before it is written: the destructor then removes a
      // half-written file, but never one this object failed to create.
      path_ = std::move(path);
      name_ = std::move(name);
      // WriteAll hands back the error number itself, so the close below cannot overwrite it.
      if (const int write_errno = fs::WriteAll(fd, content); write_errno != 0) {
        ::close(fd);
        return Error(fs::ErrnoText("write", path_, write_errno));
      }
      if (::close(fd) != 0) return Error(fs::ErrnoText("close", path_, errno));
      return {};
    }
    return Error("open " + fs::JoinPath({dir, std::string(prefix) + "*" + std::string(suffix)}) +
                 ": too many name clashes");
  }

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

 private:
  std::string path_;
  std::string name_;
};

Result<std::string> Compose(std::string_view from, std::string_view to, const std::string& html,
                            const TempFile& image, const TempFile& config,
                            const platform::time::Timestamp& now) {
  // The image and the attachment are read back from their files as the message is written.
  auto [png, png_err] = fs::ReadFile(image.path());
  if (png_err) return {{}, png_err};
  auto [conf, conf_err] = fs::ReadFile(config.path());
  if (conf_err) return {{}, conf_err};

  // The image's bare file name is also its Content-ID, and EmailClient gives the template the same
  // name. For qrcode-42.png the Content-ID is that name in angle brackets.
  const std::string& image_name = image.name();
  const std::string& config_name = config.name();
  mail::Entity html_part{
      .headers = {{"Content-Type", "text/html; charset=UTF-8"}},
      .encoding = mail::TransferEncoding::kQuotedPrintable,
      .content = html,
  };
  mail::Entity image_part{
      .headers = {{"Content-Disposition", "inline; filename=\"" + image_name + "\""},
                  {"Content-ID", "<" + image_name + ">"},
                  {"Content-Type", "image/png; name=\"" + image_name + "\""}},
      .encoding = mail::TransferEncoding::kBase64,
      .content = std::move(png),
  };
  mail::Entity attachment{
      .headers = {{"Content-Disposition", "attachment; filename=\"" + config_name + "\""},
                  {"Content-Type",
                   mail::MediaTypeByExtension("conf") + "; name=\"" + config_name + "\""}},
      .encoding = mail::TransferEncoding::kBase64,
      .content = std::move(conf),
  };
  // The related group ties the image to the HTML it belongs with; the mixed group around it keeps
  // the configuration a separate attachment.
  mail::Entity related{.multipart = "related",
                       .parts = {std::move(html_part), std::move(image_part)}};
  mail::Entity body{.multipart = "mixed", .parts = {std::move(related), std::move(attachment)}};

  const std::vector<mail::Header> headers = {
      {"Mime-Version", "1.0"},
      {"Date", platform::time::FormatRfc5322Local(now)},
      {"From", mail::EncodeHeaderText(from)},
      {"To", std::string(to)},
      {"Subject", std::string(kSubject)},
  };
  return mail::WriteMessage(headers, body);
}

}  // namespace

Error Service::EmailClient(std::string_view id) {
  auto [client, client_err] = ReadClient(id);
  if (client_err) return client_err;
  auto [config, config_err] = ReadClientConfig(id);
  if (config_err) return config_err;

  // Declared in this order so that the image goes first, then the configuration, and both
  // only after the session has said QUIT.
  TempFile config_file;
  if (Error err = config_file.Create(config_.temp_dir, "wireguard-vpn-", ".conf", config))
    return err;
  auto [png, qr_err] = platform::qr::EncodePng(config, kQrcodeSizePx);
  if (qr_err) return qr_err;
  TempFile image_file;
  if (Error err = image_file.Create(config_.temp_dir, "qrcode-", ".png", png)) return err;

  // Must follow the creation of the image file, whose random name goes into the HTML.
  auto [html, html_err] = templates::DumpEmail(client, image_file.name());
  if (html_err) return html_err;

  const config::Smtp& smtp = config_.smtp;
  auto [port, port_err] = smtp.Port();
  if (port_err) return port_err;
  mail::SmtpOptions options{
      .host = smtp.host,
      .port = port,
      .username = smtp.username,
      .password = smtp.password,
  };
  auto [session, smtp_err] = mail::SmtpSession::Open(options);
  // Wiped before the error check, so the copy in options is cleared whether or not the session
  // opened; config_ keeps its own.
  OPENSSL_cleanse(options.password.data(), options.password.size());
  // Session and send failures get kUpstream, which sets them apart from local errors, such as one
  // from Port, that are returned as they are.
  if (smtp_err) return smtp_err.WithKind(ErrorKind::kUpstream);

  const std::string& from = smtp.from;
  const std::string to = mail::FormatMailbox(client.Name, client.Email);
  auto [message, compose_err] = Compose(from, to, html, image_file, config_file, sources_.now());
  if (compose_err) return compose_err;
  if (Error err = session->Send(from, to, message)) return err.WithKind(ErrorKind::kUpstream);
  session->Quit();
  return {};
}

}  // namespace corvane::core
