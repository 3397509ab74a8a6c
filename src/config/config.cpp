#include "config/config.hpp"

#include <array>

namespace config {

common::Result<Config> LoadConfigFrom(std::string_view dotenv_text, dotenv::Environment& env) {
  if (auto st = dotenv::Apply(dotenv_text, env); !st.ok()) return st.error();

  Config cfg;
  // Read in this order and stop at the first gap, so the error always names the first missing
  // variable whatever else is missing.
  const std::array<std::pair<const char*, std::string*>, 4> fields = {{
      {"BOT_TOKEN", &cfg.BotToken},
      {"APP_ID", &cfg.AppID},
      {"GUILD_ID", &cfg.GuildID},
      {"DB_HOST", &cfg.DBHost},
  }};
  for (const auto& [name, field] : fields) {
    std::optional<std::string> value = env.Get(name);
    if (!value.has_value() || value->empty()) {
      return common::Error(std::string(name) + " is not set");
    }
    *field = std::move(*value);
  }
  return cfg;
}

common::Result<Config> LoadConfig() {
  auto text = dotenv::ReadFile(".env");
  if (!text.ok()) return text.error();
  return LoadConfigFrom(text.value(), dotenv::ProcessEnvironment());
}

}  // namespace config
