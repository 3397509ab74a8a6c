#pragma once

// The REST client's options for a client that talks to an emulator.

#include "discord/rest.hpp"
#include "support/fakediscord/fakediscord.hpp"

namespace resttest {

inline discord::RestOptions OptionsFor(const fakediscord::Server& server) {
  discord::RestOptions o;
  o.api_base = server.api_base();
  o.authorization = server.auth_header();
  o.user_agent = "DiscordBot (https://example.invalid, 1.0)";
  return o;
}

}  // namespace resttest
