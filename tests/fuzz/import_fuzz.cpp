// The whole import decision on untrusted files: the input is the server's interface file and
// the clients' files, one after the other, each after a NUL byte; a part that starts with
// "--endpoint " gives that option instead. Nothing may crash, every finding must name one of
// the files (or the option) and a line it has, no finding may repeat a private or preshared
// key, and every accepted import must render an interface file that wg reads back, after
// `wg-quick strip`, to exactly the peers of the records (and of the original file, where wg
// would read that one), which the device's own reader must read the same; each client's
// configuration must carry the keys of its file.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device/plan.hpp"
#include "device/strip.hpp"
#include "importer/conf.hpp"
#include "importer/importer.hpp"
#include "model/model.hpp"
#include "platform/crypto/crypto.hpp"
#include "templates/wg.hpp"
#include "wg_reader.hpp"

namespace {

namespace importer = corvane::importer;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "import: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

size_t LineCount(std::string_view text) {
  size_t lines = 0;
  for (size_t start = 0; start < text.size(); ++lines) {
    const size_t end = text.find('\n', start);
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string PublicOf(const std::string& private_key) {
  namespace crypto = corvane::platform::crypto;
  auto [key, err] = crypto::KeyFromText(private_key);
  if (err) return {};
  auto [public_key, pub_err] = crypto::PublicKey(key);
  return pub_err ? std::string() : crypto::KeyText(public_key);
}

// The private and preshared keys of the inputs that appear nowhere else in them (nor as the
// public key of a private key there): a finding that holds one has repeated a secret.
std::vector<std::string> Secrets(const std::vector<importer::Source>& files,
                                 const importer::Options& options) {
  std::map<std::string, size_t> entries;
  // The option is the caller's own text and its error quotes it.
  std::string all = options.endpoint + '\n';
  for (const importer::Source& file : files) {
    all += file.text;
    all += '\n';
    std::vector<importer::Finding> ignored;
    for (const importer::Section& section :
         importer::ReadConf(file.name, file.text, ignored).sections) {
      for (const importer::Entry& entry : section.entries) {
        if ((entry.key == "PrivateKey" || entry.key == "PresharedKey") &&
            fuzz_wg::IsKey(entry.value)) {
          ++entries[entry.value];
        }
      }
    }
  }
  std::set<std::string> derived;
  for (const auto& [value, count] : entries) derived.insert(PublicOf(value));
  std::vector<std::string> secrets;
  for (const auto& [value, count] : entries) {
    if (Occurrences(all, value) == count && !derived.contains(value)) secrets.push_back(value);
  }
  return secrets;
}

void CheckFindings(const std::vector<importer::Finding>& findings,
                   const std::vector<importer::Source>& files,
                   const std::vector<std::string>& secrets) {
  for (const importer::Finding& finding : findings) {
    const std::string text = finding.Text();
    if (finding.file == "--endpoint") {
      if (finding.line != 0) Fail("an option's finding with a line", text);
    } else {
      const importer::Source* file = nullptr;
      for (const importer::Source& f : files) {
        if (f.name == finding.file) file = &f;
      }
      if (file == nullptr) Fail("a finding that names no input", text);
      if (finding.line < 0 || static_cast<size_t>(finding.line) > LineCount(file->text)) {
        Fail("a finding beyond its file's lines", text);
      }
    }
    for (const std::string& secret : secrets) {
      if (text.find(secret) != std::string::npos) Fail("a finding repeats a key", text);
    }
  }
}

// The reader's own promises: sections and entries in line order, each entry below its head,
// keys in their canonical spelling, values trimmed and free of comments and line ends.
void CheckConf(const importer::Source& file) {
  std::vector<importer::Finding> errors;
  const importer::Conf conf = importer::ReadConf(file.name, file.text, errors);
  const size_t lines = LineCount(file.text);
  int last = 0;
  for (const importer::Section& section : conf.sections) {
    if (section.line <= last || static_cast<size_t>(section.line) > lines) {
      Fail("a section out of line order");
    }
    last = section.line;
    for (const std::string& comment : section.comments_above) {
      if (comment.find('\n') != std::string::npos) Fail("a comment with a line end");
    }
    if (section.head_comment.find('\n') != std::string::npos) Fail("a comment with a line end");
    for (const importer::Entry& entry : section.entries) {
      if (entry.line <= last || static_cast<size_t>(entry.line) > lines) {
        Fail("an entry out of line order");
      }
      last = entry.line;
      if (importer::CanonicalKey(section.kind, entry.key) != entry.key) {
        Fail("a key not in its canonical spelling", entry.key);
      }
      const std::string_view value = entry.value;
      if (value.find_first_of("#\n") != std::string_view::npos ||
          (!value.empty() && (std::isspace(static_cast<unsigned char>(value.front())) ||
                              std::isspace(static_cast<unsigned char>(value.back()))))) {
        Fail("a value with a comment, a line end or blanks around it", value);
      }
    }
  }
  for (const importer::Finding& error : errors) {
    if (error.file != file.name || error.line < 1 || static_cast<size_t>(error.line) > lines) {
      Fail("a reading error that names no line of its file", error.Text());
    }
  }
}

// The file as wg takes it after `wg-quick strip`, or nullopt where wg would refuse it.
std::optional<fuzz_wg::File> AsWgReadsIt(std::string_view text) {
  return fuzz_wg::Read(corvane::device::ReadInterfaceFile(text).stripped);
}

std::set<fuzz_wg::Range> RangesOf(const corvane::model::TextList& list, std::string_view what) {
  std::set<fuzz_wg::Range> ranges;
  if (!list) return ranges;
  for (const std::string& entry : *list) {
    const auto range = fuzz_wg::ParseRange(entry);
    if (!range) Fail("a stored range wg would refuse:", std::string(what) + " " + entry);
    ranges.insert(*range);
  }
  return ranges;
}

void CheckAccepted(const importer::Plan& plan, const importer::Source& server_file,
                   const std::vector<importer::Source>& client_files) {
  std::vector<corvane::model::Client> records;
  for (const importer::ImportedClient& imported : plan.clients) {
    records.push_back(imported.record);
    if (!corvane::model::IsValid(imported.record).empty()) Fail("an invalid client record");
  }
  if (!corvane::model::IsValid(plan.server).empty()) Fail("an invalid server record");

  auto [rendered, render_err] = corvane::templates::DumpServerWg(records, plan.server);
  if (render_err) Fail("the interface file does not render", render_err.message());
  const auto read = AsWgReadsIt(rendered);
  if (!read) Fail("wg would refuse the rendered interface file", rendered);
  if (read->private_key != plan.server.PrivateKey) Fail("the rendered private key differs");
  if (read->listen_port != plan.server.ListenPort) Fail("the rendered listen port differs");
  if (read->peers.size() != records.size()) Fail("the rendered file has other peers", rendered);
  for (size_t i = 0; i < records.size(); ++i) {
    const corvane::model::Client& record = records[i];
    const fuzz_wg::Peer& peer = read->peers[i];
    if (peer.public_key != record.PublicKey) Fail("a rendered peer's public key differs");
    if (peer.preshared_key.value_or("") != record.PresharedKey) {
      Fail("a rendered peer's preshared key differs");
    }
    if (peer.AllowedSet() != RangesOf(record.Address, "address")) {
      Fail("a rendered peer's ranges differ", rendered);
    }
  }

  // The original, where wg reads it: the same interface and the same peers.
  if (const auto original = AsWgReadsIt(server_file.text)) {
    if (original->private_key != read->private_key) Fail("the private key is not the original");
    if (original->peers.size() != read->peers.size()) Fail("peers lost or added");
    for (size_t i = 0; i < read->peers.size(); ++i) {
      const fuzz_wg::Peer& a = original->peers[i];
      const fuzz_wg::Peer& b = read->peers[i];
      if (a.public_key != b.public_key || a.preshared_key != b.preshared_key ||
          a.AllowedSet() != b.AllowedSet()) {
        Fail("a peer is not the original's", rendered);
      }
    }
  }

  // What the device's apply reads of the same file.
  const std::string stripped = corvane::device::ReadInterfaceFile(rendered).stripped;
  const auto wanted = corvane::device::ReadWanted(stripped);
  if (!wanted) Fail("the device's reader gives the rendered file up", stripped);
  if (wanted->private_key != plan.server.PrivateKey || wanted->peers.size() != records.size()) {
    Fail("the device's reader reads the interface otherwise");
  }
  for (size_t i = 0; i < records.size(); ++i) {
    const corvane::device::WantedPeer& peer = wanted->peers[i];
    std::set<fuzz_wg::Range> ranges;
    for (const std::string& entry : peer.allowed_ips) ranges.insert(*fuzz_wg::ParseRange(entry));
    if (peer.public_key != records[i].PublicKey || peer.preshared_key != records[i].PresharedKey ||
        ranges != read->peers[i].AllowedSet()) {
      Fail("the device's reader reads a peer otherwise");
    }
  }

  // Each client's configuration, from the record that its own file gave.
  for (const importer::ImportedClient& imported : plan.clients) {
    if (imported.client_file.empty()) continue;
    const importer::Source* file = nullptr;
    for (const importer::Source& f : client_files) {
      if (f.name == imported.client_file) file = &f;
    }
    if (file == nullptr) Fail("a client matched with a file not given");
    auto [config, err] = corvane::templates::DumpClientWg(imported.record, plan.server);
    if (err) Fail("a client configuration does not render", err.message());
    const auto client = AsWgReadsIt(config);
    if (!client) Fail("wg would refuse a client configuration", config);
    const auto original = AsWgReadsIt(file->text);
    if (client->private_key != imported.record.PrivateKey || client->peers.size() != 1 ||
        client->peers[0].public_key != plan.server.PublicKey ||
        client->peers[0].preshared_key.value_or("") != imported.record.PresharedKey) {
      Fail("a client configuration carries other keys", config);
    }
    if (original && original->peers.size() == 1 &&
        (original->private_key != client->private_key ||
         original->peers[0].preshared_key != client->peers[0].preshared_key)) {
      Fail("a client configuration's keys are not its file's", config);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  importer::Options options;
  std::vector<importer::Source> files;
  for (std::string_view part : parts) {
    constexpr std::string_view kOption = "--endpoint ";
    if (part.starts_with(kOption)) {
      options.endpoint = std::string(part.substr(kOption.size()));
    } else {
      const std::string name =
          files.empty() ? "wg0.conf" : "client" + std::to_string(files.size()) + ".conf";
      files.push_back({name, std::string(part)});
    }
  }
  if (files.empty()) files.push_back({"wg0.conf", ""});
  const importer::Source server_file = files.front();
  const std::vector<importer::Source> client_files(files.begin() + 1, files.end());

  for (const importer::Source& file : files) CheckConf(file);
  const importer::Outcome outcome = importer::Build(server_file, client_files, options);
  const std::vector<std::string> secrets = Secrets(files, options);
  CheckFindings(outcome.errors, files, secrets);
  CheckFindings(outcome.plan.notes, files, secrets);
  if (outcome.errors.empty()) CheckAccepted(outcome.plan, server_file, client_files);
  return 0;
}
