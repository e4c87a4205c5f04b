#include "helper_environment.h"

#include <string_view>

namespace iidcc {

std::vector<std::string> helper_environment(const char* const* inherited,
                                            const std::vector<std::string>& settings) {
  std::vector<std::string> environment;
  for (const char* const* entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("XFEROUT_") || variable.starts_with("XFERIN_")) continue;
    environment.emplace_back(variable);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  return environment;
}

std::vector<std::string> sender_settings(const Options& options) {
  std::vector<std::string> settings;
  if (options.send_ahead > 0)
    settings.push_back("XFEROUT_SEND_AHEAD=" + std::to_string(options.send_ahead));
  if (!options.ports.empty()) settings.push_back("XFEROUT_PORTS=" + options.ports);
  return settings;
}

}  // namespace iidcc
