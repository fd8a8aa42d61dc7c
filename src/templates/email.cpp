/*
 * Builds an HTML message from one fixed page and the values of a single client. DumpEmail packs
 * the client and the image name into a data record and passes it, with RenderEmail, to the shared
 * Dump step. RenderEmail walks the page from left to right, copying plain text and putting a
 * field's escaped value in place of each marker. A failure part way leaves unfinished text in the
 * buffer, which Dump drops by returning only the error. The page is constant, so calls share no
 * changing state.
 */
#include "templates/email.hpp"

#include "platform/time/time.hpp"
#include "templates/templates.hpp"

namespace corvane::templates {

// Each double opening brace in this text starts an insertion, and the name up to the double
// closing brace must equal one of RenderEmail's field names exactly, without spaces, or rendering
// fails. Single braces, as in the style rules, are plain text. The raw literal lets the page hold
// quotes and line breaks unescaped.
const std::string_view emailTpl =
    R"html(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" xmlns:w="urn:schemas-microsoft-com:office:word" lang="fr">
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />
<meta name="viewport" content="width=device-width, initial-scale=1.0" />
<meta http-equiv="X-UA-Compatible" content="IE=edge" />
<meta name="x-apple-disable-message-reformatting" />
<title>WireGuard VPN Configuration</title>
<!--[if gte mso 9]>
<xml>
<o:OfficeDocumentSettings>
<o:AllowPNG/>
<o:PixelsPerInch>96</o:PixelsPerInch>
</o:OfficeDocumentSettings>
</xml>
<![endif]-->
<!--[if !mso]><!-->
<link href="https://fonts.googleapis.com/css?family=Muli:400,700,800&amp;display=swap" rel="stylesheet" type="text/css" />
<link href="https://fonts.googleapis.com/icon?family=Material+Icons" rel="stylesheet" type="text/css" />
<!--<![endif]-->
<style type="text/css">
body { margin: 0; padding: 0; width: 100% !important; background-color: #0a1931; -webkit-text-size-adjust: 100%; -ms-text-size-adjust: 100%; }
table, td { border-collapse: collapse; mso-table-lspace: 0pt; mso-table-rspace: 0pt; }
img { border: 0; outline: none; text-decoration: none; -ms-interpolation-mode: bicubic; }
p { margin: 0 0 16px 0; }
a { color: #7cc4ff; }
.material-icons { font-family: 'Material Icons'; font-weight: normal; font-style: normal; font-size: 22px; line-height: 1; letter-spacing: normal; text-transform: none; display: inline-block; white-space: nowrap; word-wrap: normal; direction: ltr; vertical-align: middle; -webkit-font-smoothing: antialiased; }
.button a { text-decoration: none; }
@media only screen and (max-width: 480px) {
  .wrapper { width: 100% !important; }
  .column { display: block !important; width: 100% !important; max-width: 100% !important; box-sizing: border-box; }
  .qrcode { width: 100% !important; max-width: 100% !important; height: auto !important; }
  .text-cell { padding: 24px 20px !important; }
  .block { padding-left: 20px !important; padding-right: 20px !important; }
  h1 { font-size: 26px !important; }
}
</style>
<!--[if mso]>
<style type="text/css">
body, table, td, p, a, h1, h2, span { font-family: Arial, Helvetica, sans-serif !important; }
</style>
<![endif]-->
</head>
<body style="margin: 0; padding: 0; background-color: #0a1931;">
<table role="presentation" border="0" cellpadding="0" cellspacing="0" width="100%" style="background-color: #0a1931;" bgcolor="#0a1931">
<tr>
<td align="center" valign="top" style="padding: 32px 10px;">
<!--[if mso]>
<table role="presentation" border="0" cellpadding="0" cellspacing="0" width="650" align="center"><tr><td>
<![endif]-->
<table role="presentation" class="wrapper" border="0" cellpadding="0" cellspacing="0" width="650" style="width: 650px; max-width: 650px;">

<!-- Introduction: the QR code and what it is -->
<tr>
<td style="background-color: #ffffff; border-radius: 6px 6px 0 0;" bgcolor="#ffffff">
<table role="presentation" border="0" cellpadding="0" cellspacing="0" width="100%">
<tr>
<td class="column" width="300" valign="top" align="center" style="width: 300px; padding: 10px;">
<img class="qrcode" src="cid:{{QrcodePngName}}" width="280" height="210" alt="QR code de la configuration" style="display: block; width: 280px; height: 210px; border: 0;" />
</td>
<td class="column text-cell" width="350" valign="middle" style="width: 350px; padding: 24px 30px 24px 10px; font-family: 'Muli', Arial, Helvetica, sans-serif; color: #1f2a44;">
<h1 style="margin: 0 0 16px 0; font-family: 'Muli', Arial, Helvetica, sans-serif; font-size: 30px; font-weight: 800; line-height: 36px; color: #0a1931;">Hello there!</h1>
<p style="margin: 0; font-size: 16px; line-height: 24px;">Vous avez demandé une configuration VPN&nbsp;: la voici. Elle s'appelle <strong>{{Client.Name}}</strong> et a été créée le <strong>{{Client.Created}}</strong>. Scannez le code QR ci-contre ou ouvrez le fichier de configuration joint à ce message dans votre client VPN.</p>
</td>
</tr>
</table>
</td>
</tr>

<!-- About WireGuard -->
<tr>
<td class="block" style="background-color: #f2f5fb; padding: 32px 40px; font-family: 'Muli', Arial, Helvetica, sans-serif; color: #1f2a44;" bgcolor="#f2f5fb">
<h2 style="margin: 0 0 12px 0; font-family: 'Muli', Arial, Helvetica, sans-serif; font-size: 22px; font-weight: 700; line-height: 28px; color: #0a1931;">À propos de WireGuard</h2>
<p style="margin: 0 0 24px 0; font-size: 15px; line-height: 23px;">WireGuard est un VPN extrêmement simple, rapide et moderne, qui s'appuie sur une cryptographie de pointe. Il se veut plus rapide, plus simple et plus léger qu'IPsec, et nettement plus performant qu'OpenVPN.</p>
<table role="presentation" class="button" border="0" cellpadding="0" cellspacing="0" align="left">
<tr>
<td align="center" style="border-radius: 4px; background-color: #88171a;" bgcolor="#88171a">
<!--[if mso]>
<v:roundrect xmlns:v="urn:schemas-microsoft-com:vml" href="https://www.wireguard.com/install/" style="height:44px;v-text-anchor:middle;width:320px;" arcsize="10%" stroke="f" fillcolor="#88171a">
<w:anchorlock/>
<center style="color:#ffffff;font-family:Arial,sans-serif;font-size:15px;font-weight:bold;">Télécharger le client VPN WireGuard</center>
</v:roundrect>
<![endif]-->
<!--[if !mso]><!-->
<a href="https://www.wireguard.com/install/" target="_blank" style="display: inline-block; padding: 12px 24px; font-family: 'Muli', Arial, Helvetica, sans-serif; font-size: 15px; font-weight: 700; line-height: 20px; color: #ffffff; text-decoration: none; border-radius: 4px;">Télécharger le client VPN WireGuard</a>
<!--<![endif]-->
</td>
</tr>
</table>
</td>
</tr>

<!-- Footer -->
<tr>
<td class="block" align="center" style="background-color: #13264d; border-radius: 0 0 6px 6px; padding: 24px 40px; font-family: 'Muli', Arial, Helvetica, sans-serif; font-size: 13px; line-height: 20px; color: #c9d4ea;" bgcolor="#13264d">
<p style="margin: 0 0 8px 0;"><strong style="color: #ffffff;">Corvane</strong> - Un outil web simple pour créer vos configurations WireGuard</p>
<p style="margin: 0;"><a href="https://github.com/corvane/corvane" target="_blank" style="color: #7cc4ff; text-decoration: underline;">Plus d'informations sur GitHub</a></p>
</td>
</tr>

</table>
<!--[if mso]>
</td></tr></table>
<![endif]-->
</td>
</tr>
</table>
</body>
</html>
)html";

namespace {

// RenderEmail takes its offsets from the sizes of these two markers, so changing them also means
// changing every insertion in emailTpl, but not the arithmetic.
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// Record texts are the client's own: in the HTML body they must show as text, never as
// markup (a name holding a link would be mailed as a working link).
void AppendEscaped(std::string& out, std::string_view text) {
  // One pass over the input, writing to a separate string, so the ampersands that the escapes
  // bring in are not escaped again: R&D becomes R&amp;D. The bytes of multi-byte UTF-8 characters
  // match none of the cases and pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // The image name lands inside a double-quoted src attribute, where a bare quote would end
      // the attribute early.
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// Consumes the template through a shrinking view: each round copies the text before a marker, adds
// the field's value and cuts both off the front. Every round removes at least the two markers, so
// the loop ends.
Error RenderEmail(const EmailData& data, std::string& out) {
  std::string_view rest = emailTpl;
  while (true) {
    const size_t open = rest.find(kOpen);
    if (open == std::string_view::npos) break;
    // The search starts after the opening marker, so close is at least open + 2 and the unsigned
    // length computed below cannot wrap. A closing marker that stands earlier in the text is
    // ignored.
    const size_t close = rest.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return Error("template: email: unclosed action");
    out.append(rest.substr(0, open));
    // For a rest of cid:{{QrcodePngName}} open is 4 and close is 19, so the field starts at 6 and
    // has 19 - 4 - 2 = 13 characters.
    const std::string_view field = rest.substr(open + kOpen.size(), close - open - kOpen.size());
    if (field == "QrcodePngName") {
      AppendEscaped(out, data.QrcodePngName);
    } else if (field == "Client.Name") {
      AppendEscaped(out, data.Client.Name);
    } else if (field == "Client.Created") {
      AppendEscaped(out, platform::time::FormatLong(data.Client.Created));
    } else {
      // All three names in emailTpl have a branch above, so this is reached only after a marker is
      // added or renamed there without its branch here. Failing keeps a raw marker out of the
      // message.
      return Error("template: email: unknown field \"" + std::string(field) + "\"");
    }
    // Only the template is scanned, since inserted values go straight to out. A client named
    // {{Client.Created}} therefore appears under that literal name instead of being expanded.
    rest.remove_prefix(close + kClose.size());
  }
  // No marker is left, so the remainder is the page's tail after the last insertion.
  out.append(rest);
  return {};
}

}  // namespace

// The image name becomes the target of the page's cid: reference, so a mail program shows the QR
// code only if the message has a part with the matching Content-ID.
Result<std::string> DumpEmail(const model::Client& client, std::string_view qrcode_png_name) {
  // The record holds its own copies of the client and the name, filled in the order in which
  // EmailData declares them.
  const EmailData data{client, std::string(qrcode_png_name)};
  return Dump<EmailData>(RenderEmail, data);
}

}  // namespace corvane::templates
