#pragma once

#include <string>
#include <utility>

#include "discord/types.hpp"

namespace commands {

/// The definition of a command that takes no options.
inline discord::ApplicationCommand Definition(std::string name, std::string description) {
  discord::ApplicationCommand c;
  c.name = std::move(name);
  c.description = std::move(description);
  return c;
}

}  // namespace commands
