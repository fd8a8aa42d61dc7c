// Operations on client peers. Every change ends with a re-render of the interface file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "platform/result.hpp"

namespace corvane::core {

// Every readable client record, newest Created first.
Result<std::vector<model::Client>> ReadClients();

Result<model::Client> CreateClient(model::Client client);
Result<model::Client> ReadClient(std::string_view id);
Result<model::Client> UpdateClient(std::string_view id, model::Client client);
Error DeleteClient(std::string_view id);
Result<std::string> ReadClientConfig(std::string_view id);

}  // namespace corvane::core
