// Taking over an existing WireGuard server: its interface file and its clients' own files
// become a server record and client records that keep every key, so the interface file
// Corvane renders from them loads into WireGuard as the original did. Pure: text in, records
// or located errors out; nothing here touches the file system or the clock.
#pragma once

#include <string>
#include <vector>

#include "importer/conf.hpp"
#include "model/model.hpp"

namespace corvane::importer {

// A file's name as the user gave it (it labels findings) and its text.
struct Source {
  std::string name;
  std::string text;
};

struct Options {
  // HOST:PORT at which clients reach the server; when empty, the client files name it.
  std::string endpoint;
};

struct ImportedClient {
  // Complete but for Id, Created and Updated, which the caller gives it when storing.
  model::Client record;
  int peer_line = 0;        // the line of its [Peer] head in the server file
  std::string client_file;  // the client file it was matched with; empty when none was
};

struct Plan {
  // Complete but for Created and Updated.
  model::Server server;
  std::string endpoint_from;            // "--endpoint" or the client file that named the endpoint
  std::vector<ImportedClient> clients;  // in the server file's order
  // What the administrator should know: hooks joined into one command, peers without their
  // client file, settings that are not imported.
  std::vector<Finding> notes;
};

struct Outcome {
  Plan plan;
  // Every problem found; when there is any, the plan must not be stored.
  std::vector<Finding> errors;
};

// Reads and checks the whole input. The client files are matched to the server file's peers
// by the public key of their private key.
Outcome Build(const Source& server_file, const std::vector<Source>& client_files,
              const Options& options);

// The client ranges that a peer without a client file is given: all traffic.
inline const std::vector<std::string> kDefaultAllowedIPs = {"0.0.0.0/0", "::/0"};

}  // namespace corvane::importer
